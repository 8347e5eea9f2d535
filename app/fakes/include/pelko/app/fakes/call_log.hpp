#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelko/app/shell.hpp"

namespace pelko::app {

// A fake's record of the calls made on it, one line each ("<kind>" or "<kind> <detail>"), that
// can make chosen calls fail. Safe to use from any thread.
class CallLog {
 public:
  // Makes the nth call of `kind` (1 = the first one) fail with `error`.
  void fail_call(std::string_view kind, std::size_t nth, std::string error);
  // Every call so far, failed ones included, in order.
  std::vector<std::string> calls() const;

 protected:
  // Writes the call down and gives the failure set for it, if any.
  ShellResult record(std::string_view kind, std::string_view detail = {});

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::map<std::pair<std::string, std::size_t>, std::string, std::less<>> failures_;
};

}  // namespace pelko::app
