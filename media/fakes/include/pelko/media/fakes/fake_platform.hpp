#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pelko/base/clock.hpp"
#include "pelko/media/platform.hpp"

namespace pelko::media {

// DPI awareness of one thread that remembers its setting and every switch.
class FakeDpiAwareness final : public DpiAwareness {
 public:
  // The setting the system reports for per-monitor aware version 2.
  static constexpr DpiContext kPerMonitorV2 = static_cast<DpiContext>(-4);

  // The thread's setting now; nothing stands for a system that gives no setting back (a switch
  // then returns nothing, so nothing is restored).
  std::optional<DpiContext> current = DpiContext{0x11};
  int switches = 0;
  std::vector<DpiContext> restored;

  bool per_monitor_aware() const { return current == kPerMonitorV2; }

  std::optional<DpiContext> set_per_monitor_aware_v2() override;
  void restore(DpiContext previous) override;
};

// Monitors and display-configuration paths as a test sets them. Texts are UTF-16 as the system
// fills its arrays: a test may leave them unterminated or put unpaired surrogates in.
class FakeDisplaySource final : public DisplaySource {
 public:
  // Nothing: the enumeration fails. An absent entry: a monitor whose details cannot be read.
  std::optional<std::vector<std::optional<RawMonitor>>> monitor_list =
      std::vector<std::optional<RawMonitor>>{};
  // Nothing: the display configuration cannot be read.
  std::optional<std::vector<DisplayPathNames>> paths = std::vector<DisplayPathNames>{};

  int monitor_calls = 0;
  int path_calls = 0;
  // When set: whether the calling thread was per-monitor aware at each call of either kind.
  const FakeDpiAwareness* dpi = nullptr;
  std::vector<bool> aware_at_call;

  std::optional<std::vector<std::optional<RawMonitor>>> monitors() override;
  std::optional<std::vector<DisplayPathNames>> display_paths() override;

  // A monitor at (left, top) of size width × height whose current mode agrees with its rectangle,
  // at 60 Hz and 96 DPI.
  static RawMonitor monitor(std::u16string device_name, std::int32_t left, std::int32_t top,
                            std::int32_t width, std::int32_t height, bool primary = false);
};

// An input queue that takes every record unless told to refuse one.
class FakeInputSink final : public InputSink {
 public:
  VirtualScreen screen{0, 0, 1920, 1080};
  bool swapped = false;

  // Every record that went in, in order, and the size of each batch offered.
  std::vector<InputRecord> inserted;
  std::vector<std::size_t> batches;
  // When set: whether the calling thread was per-monitor aware at each send.
  const FakeDpiAwareness* dpi = nullptr;
  std::vector<bool> aware_at_send;

  // Refuses the record with this index in the stream of inserted records (0 = the first record
  // that goes in), in `times` calls: each such call inserts the records before it and reports
  // `fault`. Refusals are used up in the order they were added.
  void refuse_at(std::size_t record, OsFault fault, int times = 1);

  SendResult send(std::span<const InputRecord> records) override;
  VirtualScreen virtual_screen() override { return screen; }
  bool buttons_swapped() override { return swapped; }

 private:
  struct Refusal {
    std::size_t record;
    OsFault fault;
  };
  std::deque<Refusal> refusals_;
};

// Desktops of one thread: it starts on a desktop named `thread_name`; the input desktop, when it
// can be opened, is named `input_name`.
class FakeInputDesktops final : public InputDesktops {
 public:
  static constexpr DesktopHandle kThreadDesktop = 1;

  bool input_opens = true;
  std::optional<std::u16string> input_name = u"Default";
  bool thread_known = true;
  std::optional<std::u16string> thread_name = u"Default";
  bool set_succeeds = true;

  int opened = 0;
  std::vector<DesktopHandle> closed;
  // Handles the thread was moved to, in order; the last one is in the thread's slot.
  std::vector<DesktopHandle> switched_to;

  // Handles opened and neither closed nor kept in the thread's slot.
  std::size_t open_handles() const;

  std::optional<DesktopHandle> open_input_desktop() override;
  std::optional<DesktopHandle> thread_desktop() override;
  std::optional<std::u16string> desktop_name(DesktopHandle desktop) override;
  bool set_thread_desktop(DesktopHandle desktop) override;
  void close_desktop(DesktopHandle desktop) override;

 private:
  DesktopHandle next_handle_ = 100;
  DesktopHandle current_ = kThreadDesktop;
  std::map<DesktopHandle, std::optional<std::u16string>> open_;
  std::optional<DesktopHandle> slot_;
};

// A Ctrl+Alt+Del gate whose answers a test sets.
class FakeCtrlAltDelGate final : public CtrlAltDelGate {
 public:
  bool local_system = false;
  std::optional<std::uint32_t> policy;
  std::expected<bool, OsFault> loaded = true;
  // The `as_user` argument of every sequence raised.
  std::vector<bool> raised;

  bool running_as_local_system() override { return local_system; }
  std::optional<std::uint32_t> software_sas_policy() override { return policy; }
  std::expected<bool, OsFault> load_send_sas() override { return loaded; }
  void send_sas(bool as_user) override { raised.push_back(as_user); }
};

// One fake of each facility, wired together, with a manual clock.
class FakePlatform {
 public:
  FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  FakeDisplaySource displays;
  FakeInputSink input;
  FakeInputDesktops desktops;
  FakeCtrlAltDelGate ctrl_alt_del;
  FakeDpiAwareness dpi;
  base::ManualClock clock;

  const MediaPlatform& platform() const { return platform_; }

 private:
  MediaPlatform platform_;
};

}  // namespace pelko::media
