#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::os::fakes {

// The calls several fakes received, in the order they came, one text each. Safe from any thread.
class CallLog {
 public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Failures planned per operation: calls `skip` + 1 to `skip` + `count` of an operation (counted
// from 1 over the fake's life) fail with the planned error. Safe from any thread.
template <typename Error>
class FailurePlan {
 public:
  void fail(std::string operation, Error error, int count = 1, int skip = 0) {
    const std::lock_guard lock(mutex_);
    plans_.push_back(Plan{std::move(operation), std::move(error), skip + 1, skip + count});
  }

  // Counts one call of `operation`; the planned error when that call is to fail.
  std::optional<Error> next(std::string_view operation) {
    const std::lock_guard lock(mutex_);
    const int call = ++counts_[std::string(operation)];
    for (const Plan& plan : plans_) {
      if (plan.operation == operation && call >= plan.first && call <= plan.last) return plan.error;
    }
    return std::nullopt;
  }

 private:
  struct Plan {
    std::string operation;
    Error error;
    int first;
    int last;
  };
  std::mutex mutex_;
  std::vector<Plan> plans_;
  std::map<std::string, int, std::less<>> counts_;
};

}  // namespace pelko::os::fakes
