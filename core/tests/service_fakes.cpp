/*
 * Plays back a scripted relay and a fake screen, so that service tests need no network or display.
 * A connect takes the next outcome and may open a line; the lines share the relay's steps, its
 * record of sends and its counters. Capturers made by FakeScreen compare its version with the one
 * they last delivered. Lines and capturers hold plain references, so the relay or screen must
 * outlive them.
 */
#include "service_fakes.hpp"

#include <utility>

namespace pelko::core::testing {

class ScriptedLine final : public RelayLine {
 public:
  ScriptedLine(ScriptedRelay& relay, std::size_t index) : relay_(relay), index_(index) {}
  ~ScriptedLine() override { ++relay_.lines_dropped; }

  RelayMessage read() override {
    ++relay_.reads;
    // Time moves before the step runs, even if a message is ready, so the step sees the later
    // time.
    relay_.clock_.advance(kRelayReadWait);
    if (relay_.steps.empty()) {
      if (relay_.out_of_steps) relay_.out_of_steps();
      return RelayTimedOut{};
    }
    // The step leaves the queue before it runs, so it may add further steps itself.
    auto step = std::move(relay_.steps.front());
    relay_.steps.pop_front();
    return step();
  }

  bool send(std::vector<std::uint8_t> frame) override {
    // Asked before the frame is moved away; a refused frame is recorded too.
    const bool ok = !relay_.send_ok || relay_.send_ok(frame);
    relay_.sent.push_back({index_, std::move(frame)});
    return ok;
  }

 private:
  ScriptedRelay& relay_;
  std::size_t index_;
};

std::expected<std::unique_ptr<RelayLine>, ConnectError> ScriptedRelay::connect(
    std::string_view base, std::string_view token, std::string_view id) {
  attempts.push_back(
      {clock_.monotonic_now(), std::string(base), std::string(token), std::string(id)});
  std::expected<void, ConnectError> outcome;
  if (!outcomes.empty()) {
    outcome = outcomes.front();
    outcomes.pop_front();
  }
  if (after_connect) after_connect(attempts.size() - 1);
  if (!outcome) return std::unexpected(outcome.error());
  // Counts successful connects, so a line's index can be lower than its attempt number.
  return std::make_unique<ScriptedLine>(*this, lines_opened++);
}

namespace {

class FakeCapturer final : public media::Capturer {
 public:
  FakeCapturer(FakeScreen& screen, std::uint32_t width) : screen_(screen), width_(width) {
    ++screen_.alive;
  }
  ~FakeCapturer() override { --screen_.alive; }

  std::uint32_t capture_display_id() const override { return 1; }
  media::FrameSize capture_size() const override { return {width_, kHeight}; }

  std::expected<media::FrameOutcome, media::MediaError> dxgi_next_frame(
      std::chrono::nanoseconds) override {
    ++screen_.captures;
    // Clears the flag but leaves seen_ alone, so the next capture can still deliver this version.
    if (std::exchange(screen_.fail_next, false)) return std::unexpected(media::os_message("lost"));
    if (seen_ == screen_.version) return media::Nothing{};
    seen_ = screen_.version;
    pixels_.assign(std::size_t{width_} * kHeight * 4, static_cast<std::uint8_t>(seen_ * 40));
    return media::Frame{{}, pixels_, std::uint64_t{width_} * 4, width_, kHeight};
  }

 private:
  static constexpr std::uint32_t kHeight = 8;
  FakeScreen& screen_;
  std::uint32_t width_;
  std::uint64_t seen_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace

std::unique_ptr<media::Capturer> FakeScreen::make(std::uint32_t width) {
  if (refuse_builds > 0) {
    --refuse_builds;
    return nullptr;
  }
  built.push_back(width);
  return std::make_unique<FakeCapturer>(*this, width);
}

}  // namespace pelko::core::testing
