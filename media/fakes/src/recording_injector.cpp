#include "pelko/media/fakes/recording_injector.hpp"

#include <fmt/format.h>

namespace pelko::media {

namespace {

const char* direction(bool pressed) { return pressed ? "down" : "up"; }

}  // namespace

void RecordingInjector::fail_call(std::size_t index, MediaError error) {
  failures_.insert_or_assign(index, std::move(error));
}

void RecordingInjector::fail_from(std::size_t index, MediaError error) {
  fail_from_.emplace(index, std::move(error));
}

std::expected<void, MediaError> RecordingInjector::record(std::string line) {
  const std::size_t index = calls.size();
  calls.push_back(std::move(line));
  if (auto failure = failures_.find(index); failure != failures_.end()) {
    return std::unexpected(failure->second);
  }
  if (fail_from_ && index >= fail_from_->first) return std::unexpected(fail_from_->second);
  return {};
}

std::expected<void, MediaError> RecordingInjector::inject_mouse_move(const Display& display,
                                                                     float x, float y) {
  return record(fmt::format("move {} {} {}", display.id, x, y));
}

std::expected<void, MediaError> RecordingInjector::inject_mouse_button(std::uint8_t button,
                                                                       bool pressed) {
  return record(fmt::format("button {} {}", button, direction(pressed)));
}

std::expected<void, MediaError> RecordingInjector::inject_scroll(float dx, float dy) {
  return record(fmt::format("scroll {} {}", dx, dy));
}

std::expected<void, MediaError> RecordingInjector::inject_key(std::string_view code, bool pressed) {
  return record(fmt::format("key {} {}", code, direction(pressed)));
}

std::expected<void, MediaError> RecordingInjector::inject_text(std::string_view text) {
  return record(fmt::format("text {}", text));
}

std::expected<void, MediaError> RecordingInjector::inject_release_all() {
  return record("release_all");
}

std::expected<void, MediaError> RecordingInjector::inject_ctrl_alt_del() {
  return record("ctrl_alt_del");
}

}  // namespace pelko::media
