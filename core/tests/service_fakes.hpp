#pragma once

// Stand-ins for the phone service's relay and screen in its tests: a relay whose reads follow a
// script and advance a manual clock by the read wait, and a screen whose capturers see a picture
// that changes when the test says so.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelko/base/clock.hpp"
#include "pelko/core/relay_port.hpp"
#include "pelko/media/capturer.hpp"

namespace pelko::core::testing {

using Bytes = std::vector<std::uint8_t>;

class ScriptedRelay final : public RelayPort {
 public:
  explicit ScriptedRelay(base::ManualClock& clock) : clock_(clock) {}

  struct Attempt {
    std::chrono::nanoseconds at;
    std::string base;
    std::string token;
    std::string id;
  };
  struct Sent {
    std::size_t line;  // which connection, counted from 0
    Bytes frame;
  };

  // Outcomes of the next connects; once used up every connect succeeds.
  std::deque<std::expected<void, ConnectError>> outcomes;
  // Called after each connect attempt with its number (from 0), on the loop's thread.
  std::function<void(std::size_t attempt)> after_connect;
  // Each read of an open line takes the next step. When none is left, `out_of_steps` runs
  // (which usually ends the loop) and the read times out.
  std::deque<std::function<RelayMessage()>> steps;
  std::function<void()> out_of_steps;
  // Decides each send of an open line; false breaks the line. Every send is kept in `sent`.
  std::function<bool(const Bytes& frame)> send_ok;

  std::vector<Attempt> attempts;
  std::vector<Sent> sent;
  std::size_t lines_opened = 0;
  std::size_t lines_dropped = 0;
  std::size_t reads = 0;

  std::expected<std::unique_ptr<RelayLine>, ConnectError> connect(std::string_view base,
                                                                  std::string_view token,
                                                                  std::string_view id) override;

 private:
  friend class ScriptedLine;
  base::ManualClock& clock_;
};

// A screen whose picture has a version; a capturer delivers one frame per new version, at its
// width and 8 rows high, and nothing while the version stays.
class FakeScreen {
 public:
  std::uint64_t version = 1;
  // The next capture fails (once).
  bool fail_next = false;
  // Capturer builds that give nothing, counted down.
  int refuse_builds = 0;

  std::vector<std::uint32_t> built;  // the width of every capturer made
  int alive = 0;
  int captures = 0;

  std::unique_ptr<media::Capturer> make(std::uint32_t width);
};

}  // namespace pelko::core::testing
