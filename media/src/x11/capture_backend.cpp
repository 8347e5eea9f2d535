/*
 * Implements the capture interfaces on an X server, with plain memory in place of a graphics
 * device. X11GraphicsSystem lists the monitors and opens one as an X11Output, which in turn opens
 * a DesktopStream and wraps it in an X11Duplication. Monitor queries go through one shared, locked
 * Connection, while a stream is opened from the display name. Failures are reported as the status
 * codes that the interfaces' callers expect. MemoryDevice keeps textures as byte buffers, and
 * X11CursorSource supplies the pointer's position and shape.
 */
#include "capture_backend.hpp"

#include <algorithm>
#include <cstring>

#include "desktop_stream.hpp"
#include "monitors.hpp"
#include "text_units.hpp"

namespace pelko::media::x11 {

namespace {

constexpr std::string_view kNoServer = "cannot connect to the X server";
constexpr std::string_view kMonitorGone = "the monitor is no longer on the X screen";

OsFault fault(std::uint32_t code, std::string_view message) {
  return OsFault{code, std::string(message)};
}

std::optional<std::vector<Monitor>> monitors_of(Connection& connection) {
  // Held until the function returns, so that reading, syncing and draining are not interleaved
  // with another user of the shared connection.
  auto lock = connection.lock();
  ::Display* display = connection.display();
  if (!display) return std::nullopt;
  auto monitors = read_monitors(display);
  connection.sync();
  connection.drain_events();
  // Checked last, because the connection may break during the read. A list obtained that way is
  // discarded instead of passing for the real set of monitors.
  if (!connection.connected()) return std::nullopt;
  return monitors;
}

// The desktop image of an acquired frame lies in system memory: it is read by mapping the
// duplication's surface, not as a texture.
class SystemMemoryResource final : public DesktopResource {
 public:
  std::expected<Texture*, OsFault> texture() override {
    return std::unexpected(fault(kStatusNoInterface, "the desktop image lies in system memory"));
  }
};

// Tracks one frame at a time with two flags. A frame must be held before it can be mapped, and it
// must be released before the next one is acquired.
class X11Duplication final : public Duplication {
 public:
  explicit X11Duplication(std::unique_ptr<DesktopStream> stream) : stream_(std::move(stream)) {}

  DuplicationDesc desc() const override {
    const MonitorRect& r = stream_->rect();
    // The server turns the screen itself, so its pictures are always upright.
    return {static_cast<std::uint32_t>(r.right - r.left),
            static_cast<std::uint32_t>(r.bottom - r.top), kModeRotationIdentity, true};
  }

  std::expected<AcquiredFrame, OsFault> acquire_next_frame(std::uint32_t timeout_ms) override {
    // Refused before the stream is waited on, so the stream does not move on while a caller still
    // holds its picture.
    if (held_) return std::unexpected(fault(kStatusInvalidCall, "the last frame is still held"));
    switch (stream_->wait(timeout_ms)) {
      case DesktopStream::Change::Image:
        // Only this outcome takes hold of a frame. After a timeout or an error there is nothing to
        // release, and presented_ does not advance.
        held_ = true;
        return AcquiredFrame{++presented_, std::make_unique<SystemMemoryResource>()};
      case DesktopStream::Change::Timeout:
        return std::unexpected(fault(kStatusWaitTimeout, "no change on the monitor"));
      case DesktopStream::Change::Moved:
        return std::unexpected(fault(kStatusAccessLost, "the monitor changed place or size"));
      case DesktopStream::Change::Gone:
        break;
    }
    return std::unexpected(fault(kStatusDeviceRemoved, "the monitor or the X server went away"));
  }

  std::expected<void, OsFault> release_frame() override {
    if (!held_) return std::unexpected(fault(kStatusInvalidCall, "no frame is held"));
    held_ = false;
    // Releasing also ends a mapping that is still open, so a later unmap is refused with
    // kStatusInvalidCall.
    mapped_ = false;
    return {};
  }

  std::expected<MappedImage, OsFault> map_desktop_surface() override {
    // One mapping at a time: a second map needs an unmap first.
    if (!held_ || mapped_) {
      return std::unexpected(fault(kStatusInvalidCall, "no frame to map"));
    }
    mapped_ = true;
    return MappedImage{stream_->image().bytes(), stream_->image().pitch()};
  }

  std::expected<void, OsFault> unmap_desktop_surface() override {
    if (!mapped_) return std::unexpected(fault(kStatusInvalidCall, "nothing is mapped"));
    // The frame stays held, so it can be mapped again until release_frame.
    mapped_ = false;
    return {};
  }

 private:
  std::unique_ptr<DesktopStream> stream_;
  std::int64_t presented_ = 0;
  bool held_ = false;
  bool mapped_ = false;
};

// Identifies its monitor by device name and not by list position, so it still finds the monitor
// after others are added or removed.
class X11Output final : public DisplayOutput {
 public:
  X11Output(std::string display_name, std::string device_name, bool allow_shm,
            std::shared_ptr<Connection> connection)
      : display_name_(std::move(display_name)),
        device_name_(std::move(device_name)),
        allow_shm_(allow_shm),
        connection_(std::move(connection)) {}

  std::expected<OutputDesc, OsFault> desc() override {
    // The list is read anew on each call, so the rectangle is the current one even if the monitor
    // has moved since it was opened.
    const auto monitors = monitors_of(*connection_);
    if (!monitors) return std::unexpected(fault(kStatusDeviceRemoved, kNoServer));
    for (const Monitor& m : *monitors) {
      if (m.device_name == device_name_) return OutputDesc{utf8_to_utf16(m.device_name), m.rect};
    }
    return std::unexpected(fault(kStatusNotFound, kMonitorGone));
  }

  std::expected<std::unique_ptr<Duplication>, OsFault> duplicate(GpuDevice&,
                                                                 DuplicateForm) override {
    // Neither the device nor the requested form affects the stream, which is opened from the names
    // and the shared-memory setting alone.
    auto stream = DesktopStream::open(display_name_, device_name_, allow_shm_);
    if (stream) return std::make_unique<X11Duplication>(std::move(*stream));
    // Each reason gets its own message, and the status code separates a vanished monitor from one
    // that is currently not capturable. NoImage leaves the switch for the return below it.
    switch (stream.error()) {
      case DesktopStream::OpenFailure::Gone:
        return std::unexpected(fault(kStatusDeviceRemoved, "the monitor or the X server is gone"));
      case DesktopStream::OpenFailure::NotBgra:
        return std::unexpected(
            fault(kStatusFail, "the X screen's pixels are not 32-bit BGRA (use a depth of 24)"));
      case DesktopStream::OpenFailure::OffScreen:
        return std::unexpected(
            fault(kStatusNotCurrentlyAvailable, "the monitor reaches beyond the X screen"));
      case DesktopStream::OpenFailure::NoImage:
        break;
    }
    return std::unexpected(
        fault(kStatusFail, "the X server gives no screen image (it needs XDamage and XFIXES)"));
  }

 private:
  std::string display_name_;
  std::string device_name_;
  bool allow_shm_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

// The parameter has been moved from by the time connection_ is built, so connection_ reads the
// member. This requires display_name_ to be declared before connection_ in the class.
X11GraphicsSystem::X11GraphicsSystem(std::string display_name, bool allow_shm)
    : display_name_(std::move(display_name)),
      allow_shm_(allow_shm),
      connection_(std::make_shared<Connection>(display_name_)) {}

std::expected<std::vector<OutputEntry>, OsFault> X11GraphicsSystem::list_outputs() {
  const auto monitors = monitors_of(*connection_);
  if (!monitors) return std::unexpected(fault(kStatusFail, kNoServer));
  std::vector<OutputEntry> entries;
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    // The adapter is always 0 and the output is the position in this list, the same pair that
    // open_output checks.
    entries.push_back(
        OutputEntry{0, static_cast<std::uint32_t>(i), utf8_to_utf16((*monitors)[i].device_name)});
  }
  return entries;
}

std::expected<std::unique_ptr<DisplayOutput>, OsFault> X11GraphicsSystem::open_output(
    const OutputEntry& entry) {
  // The entry's index is looked up in a fresh list, so one past the present end is refused. From
  // here on the output goes by the device name found.
  const auto monitors = monitors_of(*connection_);
  if (!monitors) return std::unexpected(fault(kStatusDeviceRemoved, kNoServer));
  if (entry.adapter != 0 || entry.output >= monitors->size()) {
    return std::unexpected(fault(kStatusNotFound, kMonitorGone));
  }
  return std::make_unique<X11Output>(display_name_, (*monitors)[entry.output].device_name,
                                     allow_shm_, connection_);
}

std::expected<std::unique_ptr<GpuDevice>, OsFault> X11GraphicsSystem::create_device(
    std::uint32_t adapter, bool video_support) {
  if (adapter != 0) return std::unexpected(fault(kStatusNotFound, "the X server has one adapter"));
  // Asking for video support is an error and not silently ignored, so a device can be had only
  // without it.
  if (video_support) {
    return std::unexpected(fault(kStatusUnsupported, "no video processor on an X server"));
  }
  return std::make_unique<MemoryDevice>();
}

MemoryTexture::MemoryTexture(const TextureDesc& desc)
    : desc_(desc), bytes_(std::size_t{desc.width} * desc.height * 4) {}

std::expected<std::unique_ptr<Texture>, OsFault> MemoryDevice::create_texture(
    const TextureDesc& desc) {
  // Every format here has 4 bytes per pixel; a side beyond the system's limit is refused.
  constexpr std::uint32_t kMaxSide = 16384;
  if (desc.width == 0 || desc.height == 0 || desc.width > kMaxSide || desc.height > kMaxSide) {
    return std::unexpected(fault(kStatusFail, "texture size out of range"));
  }
  return std::make_unique<MemoryTexture>(desc);
}

void MemoryDevice::copy_resource(Texture& dst, Texture& src) {
  // The casts require both textures to come from a MemoryDevice.
  auto& to = static_cast<MemoryTexture&>(dst);
  auto& from = static_cast<MemoryTexture&>(src);
  // The copy returns nothing, so a size mismatch is remembered in the destination and reported by
  // the next map. The old bytes stay in place, and a later copy of matching size clears the flag.
  to.copy_refused = to.desc().width != from.desc().width || to.desc().height != from.desc().height;
  if (!to.copy_refused) to.bytes() = from.bytes();
}

std::expected<MappedImage, OsFault> MemoryDevice::map(Texture& texture) {
  auto& memory = static_cast<MemoryTexture&>(texture);
  if (memory.desc().usage != TextureUsage::Staging) {
    return std::unexpected(fault(kStatusInvalidCall, "only staging textures can be mapped"));
  }
  if (memory.copy_refused) {
    return std::unexpected(fault(kStatusInvalidCall, "copy between textures of different sizes"));
  }
  // Rows are stored without padding, so the pitch is exactly width * 4.
  return MappedImage{memory.bytes(), std::size_t{memory.desc().width} * 4};
}

std::expected<std::unique_ptr<VideoDevice>, OsFault> MemoryDevice::video_device() {
  // Matches create_device, which refuses to make a device with video support.
  return std::unexpected(fault(kStatusNoInterface, "no video processor on an X server"));
}

std::expected<std::unique_ptr<VideoContext>, OsFault> MemoryDevice::video_context() {
  return std::unexpected(fault(kStatusNoInterface, "no video processor on an X server"));
}

X11CursorSource::X11CursorSource(std::string display_name) : reader_(std::move(display_name)) {}

std::optional<CursorInfo> X11CursorSource::cursor_info() {
  const auto position = reader_.position();
  if (!position) return std::nullopt;
  // The cursor's serial serves as its handle, which cursor_shape passes back to the reader. Serial
  // 0 is reported as not visible, whatever the position says.
  return CursorInfo{static_cast<CursorHandle>(position->serial),
                    position->visible && position->serial != 0, position->x, position->y};
}

std::expected<CursorShape, OsFault> X11CursorSource::cursor_shape(CursorHandle handle) {
  auto shape = reader_.shape(handle);
  // The reader has only the shape on display, so a handle from an earlier cursor_info can fail
  // once the pointer has changed.
  if (!shape) {
    return std::unexpected(fault(kStatusFail, "the pointer shows another shape by now"));
  }
  CursorShape out;
  out.hotspot_x = shape->hotspot_x;
  out.hotspot_y = shape->hotspot_y;
  // The mask has the same size and layout as the colour bitmap and starts out all zero.
  CursorBitmap mask{shape->width, shape->height, std::vector<std::uint8_t>(shape->bgra.size())};
  // i steps over the alpha bytes. For the third pixel i is 11, and an alpha of 0 there sets mask
  // byte 8, the pixel's first; its other three bytes stay 0.
  for (std::size_t i = 3; i < shape->bgra.size(); i += 4) {
    if (shape->bgra[i] == 0) mask.pixels[i - 3] = 0xFF;
  }
  // The pixels are moved only now, because the mask above needs both their size and their alpha
  // bytes.
  out.colour = CursorBitmap{shape->width, shape->height, std::move(shape->bgra)};
  out.mask = std::move(mask);
  return out;
}

}  // namespace pelko::media::x11
