#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::base {

// The logger for a target such as "media::windows::capture", made on first use and shared
// afterwards. Every logger writes through one process-wide sink list whose default member is
// standard error. Safe from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// One recorded log event.
struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// While alive, records every event of every logger (and keeps standard error quiet), so tests can
// check what was logged. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records of one target only.
  std::vector<LogRecord> records(std::string_view target) const;
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace pelko::base
