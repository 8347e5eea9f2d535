/*
 * Keeps a call history and per-kind counters behind one mutex; record logs a call, counts it and
 * answers with the failure fail_call set for that count.
 */
#include "pelko/app/fakes/call_log.hpp"

namespace pelko::app {

void CallLog::fail_call(std::string_view kind, std::size_t nth, std::string error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign({std::string(kind), nth}, std::move(error));
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

ShellResult CallLog::record(std::string_view kind, std::string_view detail) {
  std::lock_guard lock(mutex_);
  std::string line(kind);
  if (!detail.empty()) line.append(" ").append(detail);
  calls_.push_back(std::move(line));
  auto count = counts_.find(kind);
  if (count == counts_.end()) count = counts_.emplace(std::string(kind), 0).first;
  // Counted per kind from 1: after two show calls and one hide, the next show is 3.
  const std::size_t nth = ++count->second;
  if (auto failure = failures_.find(std::pair{std::string(kind), nth});
      failure != failures_.end()) {
    return std::unexpected(failure->second);
  }
  return {};
}

}  // namespace pelko::app
