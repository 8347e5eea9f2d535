#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pelko/media/injector.hpp"

namespace pelko::media {

// An injector that sends nothing: it writes each call down as one line of text and fails the
// calls a test names. For tests of the code that drives an injector.
//
// Lines: "move <display id> <x> <y>", "button <code> down|up", "scroll <dx> <dy>",
// "key <code> down|up", "text <text>", "release_all", "ctrl_alt_del"; numbers as the shortest
// text that reads back the same value (0.5, -100, 1).
class RecordingInjector final : public Injector {
 public:
  // Every call made, failed ones included, in order.
  std::vector<std::string> calls;

  // Makes the call with this index (0 = the first call on this injector) return `error`.
  void fail_call(std::size_t index, MediaError error);
  // Makes every call from this index on return `error`.
  void fail_from(std::size_t index, MediaError error);

  std::expected<void, MediaError> inject_mouse_move(const Display& display, float x,
                                                    float y) override;
  std::expected<void, MediaError> inject_mouse_button(std::uint8_t button, bool pressed) override;
  std::expected<void, MediaError> inject_scroll(float dx, float dy) override;
  std::expected<void, MediaError> inject_key(std::string_view code, bool pressed) override;
  std::expected<void, MediaError> inject_text(std::string_view text) override;
  std::expected<void, MediaError> inject_release_all() override;
  std::expected<void, MediaError> inject_ctrl_alt_del() override;

 private:
  std::expected<void, MediaError> record(std::string line);

  std::map<std::size_t, MediaError> failures_;
  std::optional<std::pair<std::size_t, MediaError>> fail_from_;
};

}  // namespace pelko::media
