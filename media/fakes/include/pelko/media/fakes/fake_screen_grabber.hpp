#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pelko/media/screen_grabber.hpp"

namespace pelko::media {

// One rectangle a grabber was asked for.
struct GrabRequest {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const GrabRequest&) const = default;
};

// A grabber over a virtual desktop whose every pixel says where it is (pixel_at), that can also
// fail or hand back a picture one pixel short, as a broken system might.
class FakeScreenGrabber final : public ScreenGrabber {
 public:
  enum class Outcome { Picture, Failure, ShortPicture };
  Outcome outcome = Outcome::Picture;
  // Every rectangle asked for, in order.
  std::vector<GrabRequest> requests;

  // The pixel of the fake desktop at (x, y), B, G, R, then a fourth byte that is never 255.
  static std::array<std::uint8_t, 4> pixel_at(std::int32_t x, std::int32_t y);

  std::optional<std::vector<std::uint8_t>> grab_screen(std::int32_t left, std::int32_t top,
                                                       std::uint32_t width,
                                                       std::uint32_t height) override;
};

}  // namespace pelko::media
