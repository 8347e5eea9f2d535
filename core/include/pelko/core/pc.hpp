#pragma once

// The PC side of phone control: input from a phone's requests and pictures of the screen. Every
// position a phone sends is relative to the first display (the first of the display list,
// which puts the primary first); no other monitor is shown or touched. Nothing here keeps state,
// logs or keeps an error: each call runs on its caller's thread and reads the display list
// afresh.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pelko/core/button.hpp"
#include "pelko/core/screen_image.hpp"
#include "pelko/media/capture.hpp"
#include "pelko/media/capturer.hpp"
#include "pelko/media/display.hpp"
#include "pelko/media/injector.hpp"
#include "pelko/media/platform.hpp"
#include "pelko/media/screen_grabber.hpp"

namespace pelko::core {

// The first display of the list; nothing when there is none or the list cannot be read.
std::optional<media::Display> first_display(const media::MediaPlatform& platform);

// A capturer of the first display at most `max_width` pixels wide (0: the display's width), at
// 10 frames a second with the pointer drawn in. Null when there is no display or the capturer
// cannot be built. The caller owns it.
std::unique_ptr<media::Capturer> capturer_new(const media::MediaPlatform& platform,
                                              const media::CapturePlatform& capture,
                                              std::uint32_t max_width);

// Why screenshot_jpeg gave no picture although one was due.
enum class ScreenshotFailure : std::uint8_t {
  capture,  // the capturer failed
  frame,    // the frame's rows do not fit its stride or its bytes
  encode,   // the encoder refused the frame
};

// The capturer's next frame as JPEG at `quality` (1-100), waiting at most about `wait`; nothing
// when no new frame came. After a failure the caller drops the capturer.
std::expected<std::optional<std::vector<std::uint8_t>>, ScreenshotFailure> screenshot_jpeg(
    media::Capturer& capturer, std::chrono::nanoseconds wait, int quality);

// The four actions. Each ends by releasing every key and button the injector holds, and is true
// only when every injector call it made worked. Without a first display each is false and calls
// nothing.

// Clicks `button` at fractions x, y of the first display (clamped to 0..1, NaN as 0).
bool pc_tap(const media::MediaPlatform& platform, media::Injector& injector, double x, double y,
            Button button);
// Moves there and turns the wheel `d` notches (clamped to -20..20), positive away from the user.
bool pc_scroll(const media::MediaPlatform& platform, media::Injector& injector, double x, double y,
               std::int32_t d);
// Presses 1 to 3 keys named in lower case and joined by "+" ("ctrl+shift+z"), then lets them go
// in reverse. A text with an unknown name, an empty name or more than 3 keys sends nothing.
bool pc_key_press(const media::MediaPlatform& platform, media::Injector& injector,
                  std::string_view keys);
// Types the first 5000 characters of the text.
bool pc_type_text(const media::MediaPlatform& platform, media::Injector& injector,
                  std::string_view text);

// A still picture of the first display; nothing without a display or when the grab fails. Makes
// the calling thread per-monitor DPI aware and leaves it so.
std::optional<ScreenImage> gdi_capture(const media::MediaPlatform& platform,
                                       media::ScreenGrabber& grabber);

// The picture for the screen model: shrunk by a box average to `max_width` pixels wide when it is
// wider, as JPEG at quality 85. Nothing when the picture's size and bytes disagree, when a side
// exceeds 2^22 pixels, or when the encoder fails.
std::optional<std::vector<std::uint8_t>> model_screenshot_jpeg(const ScreenImage& image,
                                                               std::uint32_t max_width);

// Packed B, G, R, A rows (A ignored) as JPEG. Nothing unless width and height are 1-65535, the
// quality is 1-100 and `pixels` holds width × height × 4 bytes exactly; nothing also when the
// encoder fails (it takes at most 65500 a side).
std::optional<std::vector<std::uint8_t>> jpeg_encode(std::span<const std::uint8_t> pixels,
                                                     std::uint32_t width, std::uint32_t height,
                                                     int quality);

}  // namespace pelko::core
