#include <cstring>

#include "monitors.hpp"
#include "screen_image.hpp"
#include "x11_platform.hpp"

namespace pelko::media {

namespace x11 {

X11ScreenGrabber::X11ScreenGrabber(std::string display_name)
    : connection_(std::move(display_name)) {}

std::optional<std::vector<std::uint8_t>> X11ScreenGrabber::grab_screen(std::int32_t left,
                                                                       std::int32_t top,
                                                                       std::uint32_t width,
                                                                       std::uint32_t height) {
  const auto lock = connection_.lock();
  ::Display* display = connection_.display();
  if (!display || !ScreenImage::bgra_layout(display)) return std::nullopt;
  // The server refuses a rectangle that leaves the root; asking first keeps the error out of the
  // connection's log of protocol errors.
  const auto root = root_size(display);
  if (!root || left < 0 || top < 0 || width == 0 || height == 0 ||
      std::uint64_t{static_cast<std::uint32_t>(left)} + width > root->width ||
      std::uint64_t{static_cast<std::uint32_t>(top)} + height > root->height) {
    return std::nullopt;
  }
  // Declared after the lock, so that it closes while the lock is still held.
  ScreenImage image;
  if (!image.open(connection_, width, height, true) || !image.grab(left, top)) {
    return std::nullopt;
  }
  const std::size_t row = std::size_t{width} * 4;
  const std::span<const std::uint8_t> bytes = image.bytes();
  if (image.pitch() < row || bytes.size() < image.pitch() * (height - 1) + row) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> packed(row * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(packed.data() + row * y, bytes.data() + image.pitch() * y, row);
  }
  return packed;
}

}  // namespace x11

ScreenGrabber& system_screen_grabber() {
  // A connection of its own, so that the still pictures never wait for the capturer's or the
  // input's.
  static x11::X11ScreenGrabber grabber("");
  return grabber;
}

}  // namespace pelko::media
