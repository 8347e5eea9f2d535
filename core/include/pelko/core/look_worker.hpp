#pragma once

// What the phone service and the look worker hand each other: the finds the phones ask for and
// the answers that go back to them, over two unbounded channels.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "pelko/base/channel.hpp"
#include "pelko/core/ids.hpp"

namespace pelko::core {

// A find a phone asked for; the query is already cut to its length limit.
struct LookRequest {
  PhoneId phone{};
  std::string query;
};

// The answer to one LookRequest: a JSON object that the service seals for that phone.
struct LookResult {
  PhoneId phone{};
  nlohmann::json message;
};

// The look worker as the phone service starts it. The service shares it with the shell, which
// may read and change its settings from other threads; the implementation guards those itself.
class LookWorker {
 public:
  virtual ~LookWorker() = default;
  // Runs on the look thread only, once. Answers the requests one after another in the order
  // received, one result each, until `requests` has no sender left or `results` no receiver;
  // then frees what it holds and returns. It may throw; the look thread catches everything.
  virtual void look_worker(base::Receiver<LookRequest> requests,
                           base::Sender<LookResult> results) = 0;
};

// The look thread's body: runs the worker and drops its share of it when the worker returns or
// throws (which is written to standard error).
void look_thread(std::shared_ptr<LookWorker> look, base::Receiver<LookRequest> requests,
                 base::Sender<LookResult> results);

}  // namespace pelko::core
