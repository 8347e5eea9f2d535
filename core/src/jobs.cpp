#include "pelko/core/jobs.hpp"

#include <algorithm>
#include <utility>

#include "pelko/base/utf8.hpp"

namespace pelko::core {
namespace {

std::string trim_and_cut(std::string_view text, std::size_t max_chars) {
  return std::string(base::utf8_cut(base::utf8_trim(text), max_chars));
}

nlohmann::json reply_message(const Job& job) {
  nlohmann::json message = {{"t", "reply"}, {"n", job.id}, {"v", job.text.value_or("")}};
  if (job.task) message["job"] = *job.task;
  return message;
}

}  // namespace

RecentJobs::RecentJobs(const base::Clock& clock) : clock_(clock) {}

std::uint64_t RecentJobs::next_id() {
  const std::int64_t wall_ns = clock_.wall_now_ns();
  const std::uint64_t wall_ms = wall_ns > 0 ? static_cast<std::uint64_t>(wall_ns / 1'000'000) : 0;
  last_id_ = std::max(wall_ms, last_id_ + 1);
  return last_id_;
}

bool RecentJobs::expired(const Job& job) const {
  const auto now = clock_.monotonic_now();
  // A clock that reads earlier than the entry gives no age, and such an entry is kept.
  if (now < job.created) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - job.created) >= kJobMaxAge;
}

void RecentJobs::add(Job job) {
  std::erase_if(jobs_, [this](const Job& held) { return expired(held); });
  if (jobs_.size() >= kMaxJobs) jobs_.erase(jobs_.begin());
  jobs_.push_back(std::move(job));
}

Job* RecentJobs::waiting(std::uint64_t n) {
  const auto found =
      std::ranges::find_if(jobs_, [n](const Job& job) { return job.id == n && !job.text; });
  return found == jobs_.end() ? nullptr : &*found;
}

std::uint64_t RecentJobs::new_task(const PhoneId& phone) {
  const std::uint64_t id = next_id();
  if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin());
  tickets_.push_back({.id = id, .phone = phone});
  add({.task = std::nullopt,
       .text = std::nullopt,
       .created = clock_.monotonic_now(),
       .id = id,
       .phone = phone});
  return id;
}

std::optional<JobMessage> RecentJobs::set_reply(std::uint64_t n, std::string_view text) {
  Job* job = waiting(n);
  if (!job) return std::nullopt;
  job->text = trim_and_cut(text, kJobTextChars);
  return JobMessage{job->phone, reply_message(*job)};
}

std::optional<JobMessage> RecentJobs::step_message(std::uint64_t n, std::string_view text) {
  const Job* job = waiting(n);
  if (!job) return std::nullopt;
  return JobMessage{job->phone,
                    {{"t", "step"}, {"n", n}, {"v", trim_and_cut(text, kStepTextChars)}}};
}

std::optional<JobMessage> RecentJobs::add_job(std::uint64_t n, std::string_view text) {
  const auto ticket = std::ranges::find_if(
      tickets_, [n](const JobTicket& held) { return held.id == n && held.uses_left > 0; });
  if (ticket == tickets_.end()) return std::nullopt;
  --ticket->uses_left;
  const PhoneId phone = ticket->phone;
  add({.task = n,
       .text = trim_and_cut(text, kJobTextChars),
       .created = clock_.monotonic_now(),
       .id = next_id(),
       .phone = phone});
  return JobMessage{phone, reply_message(jobs_.back())};
}

std::vector<nlohmann::json> RecentJobs::messages_for(const PhoneId& phone) const {
  std::vector<nlohmann::json> messages;
  for (const Job& job : jobs_) {
    if (job.phone == phone && job.text && !expired(job)) messages.push_back(reply_message(job));
  }
  return messages;
}

void RecentJobs::heard(const PhoneId& phone, std::uint64_t n) {
  std::erase_if(jobs_, [&](const Job& job) { return job.id == n && job.phone == phone; });
}

void RecentJobs::forget_phone(const PhoneId& phone) {
  std::erase_if(jobs_, [&](const Job& job) { return job.phone == phone; });
  std::erase_if(tickets_, [&](const JobTicket& ticket) { return ticket.phone == phone; });
}

}  // namespace pelko::core
