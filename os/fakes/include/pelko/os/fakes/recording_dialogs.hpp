#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "pelko/os/dialogs.hpp"
#include "pelko/os/fakes/call_log.hpp"

namespace pelko::os::fakes {

// Dialogs that show nothing: each box is recorded (and logged as "ask <text>" for OK/Cancel
// boxes, "tell <text>" for the others) and answered from a queue, then with `fallback_answer`.
// Safe from any thread.
class RecordingDialogs final : public Dialogs {
 public:
  struct Box {
    std::string title;
    std::string text;
    std::uint32_t style;
    bool operator==(const Box&) const = default;
  };

  explicit RecordingDialogs(CallLog* log = nullptr, int fallback_answer = kAnswerOk)
      : log_(log), fallback_answer_(fallback_answer) {}

  void answer_next(int answer);
  std::vector<Box> boxes() const;

  int show(std::string_view title, std::string_view text, std::uint32_t style) override;

 private:
  CallLog* log_;
  int fallback_answer_;
  mutable std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<Box> boxes_;
};

}  // namespace pelko::os::fakes
