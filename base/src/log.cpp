/*
 * Hands out named spdlog loggers that share one distributing sink, so changing that sink's members
 * redirects them all at once. A capture puts its recording sink in place of standard error and its
 * destructor puts standard error back. Loggers made before or during a capture follow both
 * switches, because they hold the distributor and not its members.
 */
#include "pelko/base/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>

namespace pelko::base {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() const {
    std::lock_guard lock(records_mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(records_mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(records_mutex_);
    // Copies the name and text, because the message only refers to memory that is valid during
    // this call.
    records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  // The base class locks only around logging and flushing, so reading and clearing the records
  // need this lock.
  mutable std::mutex records_mutex_;
  std::vector<LogRecord> records_;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = make_sinks();
  // Initialised from sinks, so it must stay declared after it.
  std::shared_ptr<spdlog::sinks::sink> standard_error = sinks->sinks().front();
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  static std::shared_ptr<spdlog::sinks::dist_sink_mt> make_sinks() {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return dist;
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.loggers.find(target);
  if (found != reg.loggers.end()) return found->second;
  auto made = std::make_shared<spdlog::logger>(std::string(target), reg.sinks);
  // The default level would drop debug and trace events before they reach a sink.
  made->set_level(spdlog::level::trace);
  reg.loggers.emplace(std::string(target), made);
  return made;
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  Registry& reg = registry();
  reg.sinks->set_sinks({sink_});
}

LogCapture::~LogCapture() {
  Registry& reg = registry();
  // Restores standard error alone, so ending one capture would also end another still alive.
  reg.sinks->set_sinks({reg.standard_error});
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

std::vector<LogRecord> LogCapture::records(std::string_view target) const {
  std::vector<LogRecord> mine;
  // Works on a copy, so moving records out leaves the stored ones intact.
  for (auto& r : sink_->records()) {
    if (r.target == target) mine.push_back(std::move(r));
  }
  return mine;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace pelko::base
