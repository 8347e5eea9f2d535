#include "desktop_stream.hpp"

#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "monitors.hpp"

namespace pelko::media::x11 {

namespace {

constexpr std::uint32_t kNoLimit = 0xFFFFFFFF;

std::optional<Monitor> find_monitor(::Display* display, const std::string& device_name) {
  auto monitors = read_monitors(display);
  if (!monitors) return std::nullopt;
  for (Monitor& m : *monitors) {
    if (m.device_name == device_name) return std::move(m);
  }
  return std::nullopt;
}

// Whether the rectangle lies within the root window as it is now.
bool on_screen(::Display* display, const MonitorRect& r) {
  const auto root = root_size(display);
  return root && r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
         std::int64_t{r.right} <= root->width && std::int64_t{r.bottom} <= root->height;
}

bool intersects(const XRectangle& r, const MonitorRect& m) {
  const std::int64_t right = std::int64_t{r.x} + r.width;
  const std::int64_t bottom = std::int64_t{r.y} + r.height;
  return r.x < m.right && right > m.left && r.y < m.bottom && bottom > m.top;
}

}  // namespace

DesktopStream::DesktopStream(const std::string& display_name, std::string device_name)
    : connection_(display_name), device_name_(std::move(device_name)) {}

DesktopStream::~DesktopStream() {
  auto lock = connection_.lock();
  image_.close();
  if (connection_.connected()) {
    ::Display* display = connection_.display();
    if (damage_) XDamageDestroy(display, damage_);
    if (damaged_region_) XFixesDestroyRegion(display, damaged_region_);
    connection_.sync();
  }
}

std::expected<std::unique_ptr<DesktopStream>, DesktopStream::OpenFailure> DesktopStream::open(
    const std::string& display_name, const std::string& device_name, bool allow_shm) {
  std::unique_ptr<DesktopStream> stream(new DesktopStream(display_name, device_name));
  auto lock = stream->connection_.lock();
  ::Display* display = stream->connection_.display();
  if (!display) return std::unexpected(OpenFailure::Gone);
  const auto monitor = find_monitor(display, device_name);
  if (!monitor) return std::unexpected(OpenFailure::Gone);
  if (!ScreenImage::bgra_layout(display)) return std::unexpected(OpenFailure::NotBgra);
  if (!on_screen(display, monitor->rect)) return std::unexpected(OpenFailure::OffScreen);
  stream->rect_ = monitor->rect;
  const auto width =
      static_cast<std::uint32_t>(std::max(0, monitor->rect.right - monitor->rect.left));
  const auto height =
      static_cast<std::uint32_t>(std::max(0, monitor->rect.bottom - monitor->rect.top));

  int error_base = 0;
  int fixes_event = 0;
  if (!XDamageQueryExtension(display, &stream->damage_event_, &error_base) ||
      !XFixesQueryExtension(display, &fixes_event, &error_base)) {
    return std::unexpected(OpenFailure::NoImage);
  }
  const Window root = DefaultRootWindow(display);
  stream->damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
  stream->damaged_region_ = XFixesCreateRegion(display, nullptr, 0);
  if (const auto randr = randr_event_base(display)) {
    stream->randr_event_ = *randr;
    XRRSelectInput(display, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  } else {
    stream->randr_event_ = -1;
  }
  if (!stream->connection_.sync()) return std::unexpected(OpenFailure::NoImage);
  if (!stream->image_.open(stream->connection_, width, height, allow_shm)) {
    return std::unexpected(stream->connection_.connected() ? OpenFailure::NoImage
                                                           : OpenFailure::Gone);
  }
  lock.unlock();
  return stream;
}

DesktopStream::Change DesktopStream::check_geometry(::Display* display) {
  const auto monitor = find_monitor(display, device_name_);
  if (!connection_.connected()) return Change::Gone;
  if (!monitor) return Change::Gone;
  return monitor->rect == rect_ ? Change::Image : Change::Moved;
}

void DesktopStream::drain(::Display* display) {
  while (connection_.connected() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == damage_event_ + XDamageNotify) {
      damaged_ = true;
    } else if (randr_event_ >= 0 && (event.type == randr_event_ + RRScreenChangeNotify ||
                                     event.type == randr_event_ + RRNotify)) {
      XRRUpdateConfiguration(&event);
      recheck_ = true;
    }
  }
}

bool DesktopStream::take_damage(::Display* display) {
  XDamageSubtract(display, damage_, None, damaged_region_);
  int count = 0;
  XRectangle bounds{};
  XRectangle* rects = XFixesFetchRegionAndBounds(display, damaged_region_, &count, &bounds);
  bool ours = false;
  for (int i = 0; rects && i < count && !ours; ++i) ours = intersects(rects[i], rect_);
  if (rects) XFree(rects);
  return ours;
}

DesktopStream::Change DesktopStream::wait(std::uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  auto lock = connection_.lock();
  if (!connection_.connected()) return Change::Gone;
  ::Display* display = connection_.display();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Monitors set by a client change without any event: look each time.
  if (const Change now = check_geometry(display); now != Change::Image) return now;
  while (true) {
    drain(display);
    if (!connection_.connected()) return Change::Gone;
    if (recheck_) {
      recheck_ = false;
      if (const Change now = check_geometry(display); now != Change::Image) return now;
    }
    bool changed = fresh_;
    if (damaged_) {
      damaged_ = false;
      changed = take_damage(display) || changed;
    }
    if (changed) {
      fresh_ = false;
      if (image_.grab(rect_.left, rect_.top)) return Change::Image;
      // The rectangle left the screen while the geometry looked unchanged.
      if (!connection_.connected()) return Change::Gone;
      return Change::Moved;
    }
    // Replies read since the last drain may have brought events along.
    if (XPending(display) > 0) continue;
    int wait_ms = -1;
    if (timeout_ms != kNoLimit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Change::Timeout;
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    poll(&ready, 1, wait_ms);
  }
}

}  // namespace pelko::media::x11
