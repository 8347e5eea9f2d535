#include "pelko/media/fakes/fake_screen_grabber.hpp"

#include <cstddef>

namespace pelko::media {

std::array<std::uint8_t, 4> FakeScreenGrabber::pixel_at(std::int32_t x, std::int32_t y) {
  const auto ux = static_cast<std::uint32_t>(x);
  const auto uy = static_cast<std::uint32_t>(y);
  return {static_cast<std::uint8_t>(ux), static_cast<std::uint8_t>(uy),
          static_cast<std::uint8_t>(((ux >> 8) & 0x0F) | ((uy >> 4) & 0xF0)),
          static_cast<std::uint8_t>(ux & 0x7F)};
}

std::optional<std::vector<std::uint8_t>> FakeScreenGrabber::grab_screen(std::int32_t left,
                                                                        std::int32_t top,
                                                                        std::uint32_t width,
                                                                        std::uint32_t height) {
  requests.push_back({left, top, width, height});
  if (outcome == Outcome::Failure) return std::nullopt;
  std::vector<std::uint8_t> picture;
  picture.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto pixel = pixel_at(static_cast<std::int32_t>(left + static_cast<std::int64_t>(x)),
                                  static_cast<std::int32_t>(top + static_cast<std::int64_t>(y)));
      picture.insert(picture.end(), pixel.begin(), pixel.end());
    }
  }
  if (outcome == Outcome::ShortPicture && !picture.empty()) picture.resize(picture.size() - 4);
  return picture;
}

}  // namespace pelko::media
