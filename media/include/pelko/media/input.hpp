#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "pelko/media/injector.hpp"
#include "pelko/media/input_sink.hpp"
#include "pelko/media/keymap.hpp"
#include "pelko/media/platform.hpp"

namespace pelko::media {

// The injector over the system's input queue (the platform's references are copied and must
// outlive it). It remembers what it pressed, so that inject_release_all can let go of it; dropping
// it sends nothing (held keys stay down).
class SendInputInjector final : public Injector {
 public:
  explicit SendInputInjector(const MediaPlatform& platform);

  std::expected<void, MediaError> inject_mouse_move(const Display& display, float x,
                                                    float y) override;
  std::expected<void, MediaError> inject_mouse_button(std::uint8_t button, bool pressed) override;
  std::expected<void, MediaError> inject_scroll(float dx, float dy) override;
  std::expected<void, MediaError> inject_key(std::string_view code, bool pressed) override;
  std::expected<void, MediaError> inject_text(std::string_view text) override;
  std::expected<void, MediaError> inject_release_all() override;
  std::expected<void, MediaError> inject_ctrl_alt_del() override;

  // Keys pressed and not released since, in pressing order, each at most once.
  const std::vector<KeyValue>& held_keys() const { return held_keys_; }
  // Buttons pressed and not released since, in pressing order, each at most once.
  const std::vector<std::uint8_t>& held_buttons() const { return held_buttons_; }
  // Wheel amounts not yet sent (x horizontal, y vertical).
  float scroll_remainder_x() const { return scroll_remainder_x_; }
  float scroll_remainder_y() const { return scroll_remainder_y_; }

 private:
  struct Sent {
    std::uint32_t taken = 0;
    std::expected<void, MediaError> result;
  };
  // The one way out to the input sink: all records, retried once on the input desktop.
  Sent send_inputs(std::span<const InputRecord> records);
  std::expected<void, MediaError> send_button(std::uint8_t button, bool pressed);

  MediaPlatform platform_;
  std::vector<KeyValue> held_keys_;
  std::vector<std::uint8_t> held_buttons_;
  float scroll_remainder_x_ = 0.0f;
  float scroll_remainder_y_ = 0.0f;
};

}  // namespace pelko::media
