#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/base/clock.hpp"
#include "pelko/core/ids.hpp"

namespace pelko::core {

inline constexpr std::size_t kMaxJobs = 20;
inline constexpr std::size_t kMaxTickets = 50;
inline constexpr std::uint8_t kTicketUses = 10;
inline constexpr std::size_t kJobTextChars = 2000;
inline constexpr std::size_t kStepTextChars = 120;
// A job this old, in whole seconds, is expired.
inline constexpr std::chrono::seconds kJobMaxAge{43'200};

// A task handed over by a phone, or a further job that the task started.
struct Job {
  std::optional<std::uint64_t> task;  // the starting task's id; absent for a task itself
  std::optional<std::string> text;    // the answer or the job's text; absent while a task waits
  std::chrono::nanoseconds created;   // Clock::monotonic_now() when the entry was made
  std::uint64_t id;
  PhoneId phone;
};

// Allows one task to start further jobs.
struct JobTicket {
  std::uint64_t id;
  PhoneId phone;
  std::uint8_t uses_left = kTicketUses;
};

// A message for one phone: a "reply" or "step" object, sealed and sent by the caller.
struct JobMessage {
  PhoneId phone;
  nlohmann::json message;
};

// The recent jobs of the phone service: hands out job ids, remembers whose they are and keeps
// answers for twelve hours until the phone has heard them. Memory only. Used on one thread
// (the service loop's); `clock` must outlive it.
class RecentJobs {
 public:
  explicit RecentJobs(const base::Clock& clock);

  // A phone handed over a task: makes its job (waiting for an answer) and its ticket, and returns
  // the new job id.
  std::uint64_t new_task(const PhoneId& phone);
  // The answer to task `n`: stores it on the waiting job and gives its reply message. Nothing when
  // no job `n` waits.
  std::optional<JobMessage> set_reply(std::uint64_t n, std::string_view text);
  // A progress note of task `n`, passed on only while the task waits; nothing is stored.
  std::optional<JobMessage> step_message(std::uint64_t n, std::string_view text);
  // A further job started by task `n`: uses one of the task's tickets and gives the new job's
  // reply message. Nothing when the task has no ticket with uses left.
  std::optional<JobMessage> add_job(std::uint64_t n, std::string_view text);
  // The reply messages of the phone's answered jobs that have not expired, in list order.
  std::vector<nlohmann::json> messages_for(const PhoneId& phone) const;
  // The phone has received the message of job `n`: its copy is dropped.
  void heard(const PhoneId& phone, std::uint64_t n);
  // The phone was removed: all its jobs and tickets go.
  void forget_phone(const PhoneId& phone);

  // Oldest first.
  const std::vector<Job>& jobs() const { return jobs_; }
  const std::vector<JobTicket>& tickets() const { return tickets_; }
  std::uint64_t last_id() const { return last_id_; }

 private:
  std::uint64_t next_id();
  bool expired(const Job& job) const;
  void add(Job job);
  Job* waiting(std::uint64_t n);

  const base::Clock& clock_;
  std::vector<Job> jobs_;
  std::vector<JobTicket> tickets_;
  std::uint64_t last_id_ = 0;
};

}  // namespace pelko::core
