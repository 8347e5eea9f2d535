#include "pelko/media/fakes/fake_platform.hpp"

#include <algorithm>
#include <utility>

namespace pelko::media {

std::optional<DpiContext> FakeDpiAwareness::set_per_monitor_aware_v2() {
  ++switches;
  if (!current) return std::nullopt;
  return std::exchange(current, kPerMonitorV2);
}

void FakeDpiAwareness::restore(DpiContext previous) {
  restored.push_back(previous);
  current = previous;
}

std::optional<std::vector<std::optional<RawMonitor>>> FakeDisplaySource::monitors() {
  ++monitor_calls;
  if (dpi) aware_at_call.push_back(dpi->per_monitor_aware());
  return monitor_list;
}

std::optional<std::vector<DisplayPathNames>> FakeDisplaySource::display_paths() {
  ++path_calls;
  if (dpi) aware_at_call.push_back(dpi->per_monitor_aware());
  return paths;
}

RawMonitor FakeDisplaySource::monitor(std::u16string device_name, std::int32_t left,
                                      std::int32_t top, std::int32_t width, std::int32_t height,
                                      bool primary) {
  RawMonitor m;
  m.device_name = std::move(device_name);
  m.rect = {left, top, left + width, top + height};
  m.primary = primary;
  m.mode = DisplayMode{left, top, static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height), 60};
  m.dpi_x = 96;
  return m;
}

void FakeInputSink::refuse_at(std::size_t record, OsFault fault, int times) {
  for (int i = 0; i < times; ++i) refusals_.push_back({record, fault});
}

SendResult FakeInputSink::send(std::span<const InputRecord> records) {
  batches.push_back(records.size());
  if (dpi) aware_at_send.push_back(dpi->per_monitor_aware());
  SendResult result;
  for (const InputRecord& record : records) {
    if (!refusals_.empty() && refusals_.front().record <= inserted.size()) {
      result.fault = refusals_.front().fault;
      refusals_.pop_front();
      return result;
    }
    inserted.push_back(record);
    ++result.inserted;
  }
  return result;
}

std::size_t FakeInputDesktops::open_handles() const {
  return static_cast<std::size_t>(std::count_if(
      open_.begin(), open_.end(), [&](const auto& entry) { return entry.first != slot_; }));
}

std::optional<DesktopHandle> FakeInputDesktops::open_input_desktop() {
  if (!input_opens) return std::nullopt;
  ++opened;
  const DesktopHandle handle = next_handle_++;
  open_.emplace(handle, input_name);
  return handle;
}

std::optional<DesktopHandle> FakeInputDesktops::thread_desktop() {
  if (!thread_known) return std::nullopt;
  return current_;
}

std::optional<std::u16string> FakeInputDesktops::desktop_name(DesktopHandle desktop) {
  std::optional<std::u16string> name;
  if (desktop == kThreadDesktop) {
    name = thread_name;
  } else if (auto found = open_.find(desktop); found != open_.end()) {
    name = found->second;
  }
  // The system writes the name into a zeroed buffer of 128 units.
  if (name && name->size() < 128) name->resize(128, u'\0');
  return name;
}

bool FakeInputDesktops::set_thread_desktop(DesktopHandle desktop) {
  if (!set_succeeds) return false;
  switched_to.push_back(desktop);
  current_ = desktop;
  if (slot_) close_desktop(*slot_);
  slot_ = desktop;
  return true;
}

void FakeInputDesktops::close_desktop(DesktopHandle desktop) {
  closed.push_back(desktop);
  open_.erase(desktop);
}

FakePlatform::FakePlatform() : platform_{displays, input, desktops, ctrl_alt_del, dpi, clock} {
  displays.dpi = &dpi;
  input.dpi = &dpi;
}

}  // namespace pelko::media
