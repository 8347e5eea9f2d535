#include "pelko/core/jobs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "pelko/base/clock.hpp"
#include "pelko/base/json.hpp"
#include "pelko/base/utf8.hpp"

namespace pelko::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The first job id on a fresh ManualClock: its wall clock in whole milliseconds.
constexpr std::uint64_t T0 = 1'700'000'000'000;

const PhoneId kPhones[] = {
    {1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2}, {3, 3, 3, 3, 3, 3, 3, 3}};

std::string phone_name(const PhoneId& phone) {
  for (int i = 0; i < 3; ++i) {
    if (kPhones[i] == phone) return fmt::format("phone {}", i);
  }
  return "an unknown phone";
}

std::string describe(const std::optional<JobMessage>& sent) {
  if (!sent) return "nothing";
  return phone_name(sent->phone) + " " + base::json_write(sent->message);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// One report or clock move of a sequence, with what it must give.
struct Call {
  enum class Op {
    kTask,
    kReply,
    kStep,
    kJob,
    kMessages,
    kHeard,
    kForget,
    kAdvance,
    kSetWall,
    kHeld
  };
  Op op;
  int phone = 0;
  std::uint64_t n = 0;
  std::string text{};
  std::chrono::nanoseconds by{};
  std::int64_t wall_ns = 0;
  // kTask: the id; kReply, kStep, kJob: "phone I {json}" or "nothing"; kMessages: the JSON array
  // of the phone's messages; kHeld: the JSON array of the held jobs' ids.
  std::string expect{};
};

std::string to(int phone, std::string_view json) { return fmt::format("phone {} {}", phone, json); }
const std::string nothing = "nothing";

Call task(int phone, std::uint64_t id) {
  return {.op = Call::Op::kTask, .phone = phone, .expect = std::to_string(id)};
}
Call reply(std::uint64_t n, std::string text, std::string expect) {
  return {.op = Call::Op::kReply, .n = n, .text = std::move(text), .expect = std::move(expect)};
}
Call step(std::uint64_t n, std::string text, std::string expect) {
  return {.op = Call::Op::kStep, .n = n, .text = std::move(text), .expect = std::move(expect)};
}
Call job(std::uint64_t n, std::string text, std::string expect) {
  return {.op = Call::Op::kJob, .n = n, .text = std::move(text), .expect = std::move(expect)};
}
Call messages(int phone, std::string expect) {
  return {.op = Call::Op::kMessages, .phone = phone, .expect = std::move(expect)};
}
Call heard(int phone, std::uint64_t n) { return {.op = Call::Op::kHeard, .phone = phone, .n = n}; }
Call forget(int phone) { return {.op = Call::Op::kForget, .phone = phone}; }
Call advance(std::chrono::nanoseconds by) { return {.op = Call::Op::kAdvance, .by = by}; }
Call set_wall(std::int64_t wall_ns) { return {.op = Call::Op::kSetWall, .wall_ns = wall_ns}; }
Call held(std::string ids) { return {.op = Call::Op::kHeld, .expect = std::move(ids)}; }

std::string run(RecentJobs& jobs, base::ManualClock& clock, const Call& call) {
  switch (call.op) {
    case Call::Op::kTask:
      return std::to_string(jobs.new_task(kPhones[call.phone]));
    case Call::Op::kReply:
      return describe(jobs.set_reply(call.n, call.text));
    case Call::Op::kStep:
      return describe(jobs.step_message(call.n, call.text));
    case Call::Op::kJob:
      return describe(jobs.add_job(call.n, call.text));
    case Call::Op::kMessages:
      return base::json_write(nlohmann::json(jobs.messages_for(kPhones[call.phone])));
    case Call::Op::kHeard:
      jobs.heard(kPhones[call.phone], call.n);
      return "";
    case Call::Op::kForget:
      jobs.forget_phone(kPhones[call.phone]);
      return "";
    case Call::Op::kAdvance:
      clock.advance(call.by);
      return "";
    case Call::Op::kSetWall:
      clock.set_wall_ns(call.wall_ns);
      return "";
    case Call::Op::kHeld: {
      auto ids = nlohmann::json::array();
      for (const Job& held : jobs.jobs()) ids.push_back(held.id);
      return base::json_write(ids);
    }
  }
  return "";
}

struct Sequence {
  const char* name;
  std::vector<Call> calls;
};

std::vector<Call> ten_jobs_then_none() {
  std::vector<Call> calls = {task(0, T0)};
  for (std::uint64_t i = 1; i <= 10; ++i) {
    calls.push_back(
        job(T0, "part",
            to(0, fmt::format(R"({{"job":{},"n":{},"t":"reply","v":"part"}})", T0, T0 + i))));
  }
  calls.push_back(job(T0, "part", nothing));
  return calls;
}

std::vector<Call> ticket_gone_after_fifty_newer_tasks() {
  std::vector<Call> calls = {task(0, T0)};
  for (std::uint64_t i = 1; i <= 50; ++i) calls.push_back(task(1, T0 + i));
  calls.push_back(job(T0, "x", nothing));
  calls.push_back(
      job(T0 + 1, "x",
          to(1, fmt::format(R"({{"job":{},"n":{},"t":"reply","v":"x"}})", T0 + 1, T0 + 51))));
  return calls;
}

std::vector<Call> oldest_dropped_at_twenty() {
  std::vector<Call> calls;
  std::string ids;
  for (std::uint64_t i = 0; i <= 20; ++i) {
    calls.push_back(task(static_cast<int>(i % 3), T0 + i));
    if (i > 0) ids += fmt::format("{}{}", i > 1 ? "," : "", T0 + i);
  }
  calls.push_back(held("[" + ids + "]"));
  calls.push_back(reply(T0, "late", nothing));
  calls.push_back(
      reply(T0 + 1, "ok", to(1, fmt::format(R"({{"n":{},"t":"reply","v":"ok"}})", T0 + 1))));
  return calls;
}

const std::vector<Sequence>& sequences() {
  static const std::vector<Sequence> table = {
      {"a second reply for the same n gives nothing",
       {task(0, T0), reply(T0, "  ok \n", to(0, R"({"n":1700000000000,"t":"reply","v":"ok"})")),
        reply(T0, "again", nothing), messages(0, R"([{"n":1700000000000,"t":"reply","v":"ok"}])")}},
      {"a step while the task waits is passed on and stored nowhere; after the answer it is not",
       {task(0, T0),
        step(T0, "  looking ", to(0, R"({"n":1700000000000,"t":"step","v":"looking"})")),
        messages(0, "[]"),
        reply(T0, "done", to(0, R"({"n":1700000000000,"t":"reply","v":"done"})")),
        step(T0, "late", nothing)}},
      {"a reply of white space alone is stored and sent as empty",
       {task(0, T0), reply(T0, " \t\u3000\n", to(0, R"({"n":1700000000000,"t":"reply","v":""})")),
        messages(0, R"([{"n":1700000000000,"t":"reply","v":""}])"), reply(T0, "more", nothing)}},
      {"the first ten jobs of a task get their own ids and the eleventh nothing",
       ten_jobs_then_none()},
      {"a job for an unknown n or for a job that is not a task gives nothing",
       {task(0, T0), job(T0 + 1, "x", nothing), job(0, "x", nothing),
        job(T0, " x ", to(0, R"({"job":1700000000000,"n":1700000000001,"t":"reply","v":"x"})")),
        job(T0 + 1, "x", nothing)}},
      {"after fifty newer tasks a task's ticket is gone", ticket_gone_after_fifty_newer_tasks()},
      {"two tasks in one millisecond differ by 1, and the wall clock moves later ids on",
       {task(0, T0), task(1, T0 + 1), advance(milliseconds(1)), task(0, T0 + 2),
        advance(milliseconds(5)), task(0, T0 + 6)}},
      {"ids still grow when the wall clock is set back",
       {task(0, T0), set_wall(1'600'000'000'000'000'000), task(0, T0 + 1), set_wall(-5),
        task(0, T0 + 2)}},
      {"a wall clock before 1970 reads as 0", {set_wall(-1'000'000'000), task(0, 1), task(0, 2)}},
      {"an answer is re-sent until the task is 43,200 s old, then removed at the next addition",
       {task(0, T0), advance(seconds(43'000)),
        reply(T0, "late answer", to(0, R"({"n":1700000000000,"t":"reply","v":"late answer"})")),
        advance(seconds(199)),
        messages(0, R"([{"n":1700000000000,"t":"reply","v":"late answer"}])"),
        advance(milliseconds(999)),
        messages(0, R"([{"n":1700000000000,"t":"reply","v":"late answer"}])"),
        advance(milliseconds(1)), messages(0, "[]"), held("[1700000000000]"),
        task(1, T0 + 43'200'000), held("[1700043200000]")}},
      {"an expired task that was never removed is still answered",
       {task(0, T0), advance(seconds(43'200)),
        reply(T0, "x", to(0, R"({"n":1700000000000,"t":"reply","v":"x"})")), messages(0, "[]"),
        step(T0, "x", nothing)}},
      {"an expired task's ticket still starts jobs, whose answers are new",
       {task(0, T0), advance(seconds(43'200)),
        job(T0, "x", to(0, R"({"job":1700000000000,"n":1700043200000,"t":"reply","v":"x"})")),
        held("[1700043200000]"),
        messages(0, R"([{"job":1700000000000,"n":1700043200000,"t":"reply","v":"x"}])")}},
      {"with twenty jobs held a new task drops the oldest, answered or not",
       oldest_dropped_at_twenty()},
      {"heard removes only the job of that phone",
       {task(0, T0), reply(T0, "a", to(0, R"({"n":1700000000000,"t":"reply","v":"a"})")),
        task(0, T0 + 1), reply(T0 + 1, "b", to(0, R"({"n":1700000000001,"t":"reply","v":"b"})")),
        heard(1, T0),
        messages(
            0,
            R"([{"n":1700000000000,"t":"reply","v":"a"},{"n":1700000000001,"t":"reply","v":"b"}])"),
        heard(0, T0), messages(0, R"([{"n":1700000000001,"t":"reply","v":"b"}])"),
        held("[1700000000001]")}},
      {"a forgotten phone's jobs and tickets are gone",
       {task(0, T0), task(1, T0 + 1),
        reply(T0 + 1, "kept", to(1, R"({"n":1700000000001,"t":"reply","v":"kept"})")),
        job(T0, "one", to(0, R"({"job":1700000000000,"n":1700000000002,"t":"reply","v":"one"})")),
        forget(0), held("[1700000000001]"), job(T0, "two", nothing), reply(T0, "x", nothing),
        messages(0, "[]"),
        job(T0 + 1, "y", to(1, R"({"job":1700000000001,"n":1700000000003,"t":"reply","v":"y"})"))}},
      {"a phone gets its answered jobs in list order and nothing of another phone's",
       {task(0, T0), task(1, T0 + 1), task(0, T0 + 2),
        reply(T0 + 2, "second", to(0, R"({"n":1700000000002,"t":"reply","v":"second"})")),
        reply(T0 + 1, "other", to(1, R"({"n":1700000000001,"t":"reply","v":"other"})")),
        job(T0, "extra",
            to(0, R"({"job":1700000000000,"n":1700000000003,"t":"reply","v":"extra"})")),
        task(0, T0 + 4),
        messages(0, R"([{"n":1700000000002,"t":"reply","v":"second"},)"
                    R"({"job":1700000000000,"n":1700000000003,"t":"reply","v":"extra"}])"),
        messages(1, R"([{"n":1700000000001,"t":"reply","v":"other"}])"), messages(2, "[]")}},
      {"texts are cut by characters: 2000 for answers and jobs, 120 for steps",
       {task(0, T0),
        step(T0, repeat("s", 121),
             to(0, R"({"n":1700000000000,"t":"step","v":")" + repeat("s", 120) + "\"}")),
        reply(T0, repeat("é", 2001),
              to(0, R"({"n":1700000000000,"t":"reply","v":")" + repeat("é", 2000) + "\"}")),
        job(T0, " " + repeat("\u3042", 2000) + "x",
            to(0, R"({"job":1700000000000,"n":1700000000001,"t":"reply","v":")" +
                      repeat("\u3042", 2000) + "\"}"))}},
  };
  return table;
}

TEST(RecentJobs, ReportSequencesGiveTheirMessages) {
  for (const Sequence& sequence : sequences()) {
    SCOPED_TRACE(sequence.name);
    base::ManualClock clock;
    RecentJobs jobs(clock);
    for (std::size_t i = 0; i < sequence.calls.size(); ++i) {
      SCOPED_TRACE(fmt::format("call {}", i));
      EXPECT_EQ(run(jobs, clock, sequence.calls[i]), sequence.calls[i].expect);
    }
  }
}

TEST(RecentJobs, CutTextsKeepWholeCharacters) {
  base::ManualClock clock;
  RecentJobs jobs(clock);
  const std::uint64_t n = jobs.new_task(kPhones[0]);
  ASSERT_TRUE(jobs.set_reply(n, repeat("é", 2001)));
  EXPECT_EQ(jobs.jobs().back().text->size(), 4000u);
}

// A clock whose monotonic time can be set back, which ManualClock never does.
class RewindClock final : public base::Clock {
 public:
  std::chrono::nanoseconds monotonic_now() const override { return now; }
  std::int64_t wall_now_ns() const override { return 0; }
  void sleep_for(std::chrono::nanoseconds duration) override { now += duration; }
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&,
                  std::chrono::nanoseconds) const override {}
  base::ClockWatch watch(std::function<void()>) override { return nullptr; }

  std::chrono::nanoseconds now = seconds(100'000);
};

TEST(RecentJobs, AnEntryNewerThanTheClockIsNotExpired) {
  RewindClock clock;
  RecentJobs jobs(clock);
  const std::uint64_t n = jobs.new_task(kPhones[0]);
  ASSERT_TRUE(jobs.set_reply(n, "answer"));
  clock.now = seconds(1);
  EXPECT_EQ(jobs.messages_for(kPhones[0]).size(), 1u);
  jobs.new_task(kPhones[1]);
  EXPECT_EQ(jobs.jobs().size(), 2u);
}

// Random reports from three phones, with random bytes as texts and clock moves that reach past
// the age limit: the bounds hold, ids only grow, and every message goes to its job's phone.
TEST(RecentJobs, RandomReportsKeepTheBoundsAndTheOwners) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    auto below = [&rng](std::uint64_t bound) { return rng() % bound; };
    base::ManualClock clock;
    RecentJobs jobs(clock);
    std::map<std::uint64_t, PhoneId> owner;
    std::vector<std::uint64_t> tasks;
    std::uint64_t last = 0;

    auto random_text = [&] {
      std::string text(below(4) == 0 ? 1900 + below(300) : below(12), '\0');
      for (char& c : text)
        c = static_cast<char>(below(3) == 0 ? below(256) : "a \xC3\xA9"[below(4)]);
      return text;
    };
    auto some_n = [&]() -> std::uint64_t {
      if (tasks.empty() || below(5) == 0) return last + below(3);
      return tasks[below(tasks.size())];
    };
    auto check_sent = [&](const std::optional<JobMessage>& sent, std::size_t max_chars) {
      if (!sent) return;
      const std::uint64_t n = sent->message.at("n").get<std::uint64_t>();
      ASSERT_TRUE(owner.contains(n));
      EXPECT_EQ(sent->phone, owner[n]);
      EXPECT_LE(base::utf8_count(sent->message.at("v").get<std::string>()), max_chars);
      EXPECT_FALSE(base::json_write(sent->message).empty());
    };
    auto issued = [&](std::uint64_t id, const PhoneId& phone) {
      EXPECT_GT(id, last);
      last = id;
      owner[id] = phone;
    };

    for (int step = 0; step < 300; ++step) {
      const PhoneId& phone = kPhones[below(3)];
      switch (below(9)) {
        case 0:
        case 1: {
          const std::uint64_t id = jobs.new_task(phone);
          issued(id, phone);
          tasks.push_back(id);
          break;
        }
        case 2:
          check_sent(jobs.set_reply(some_n(), random_text()), kJobTextChars);
          break;
        case 3:
          check_sent(jobs.step_message(some_n(), random_text()), kStepTextChars);
          break;
        case 4: {
          const std::uint64_t n = some_n();
          const auto sent = jobs.add_job(n, random_text());
          if (sent) {
            EXPECT_EQ(sent->message.at("job").get<std::uint64_t>(), n);
            issued(sent->message.at("n").get<std::uint64_t>(), owner.at(n));
          }
          check_sent(sent, kJobTextChars);
          break;
        }
        case 5:
          for (const auto& message : jobs.messages_for(phone)) {
            EXPECT_EQ(owner.at(message.at("n").get<std::uint64_t>()), phone);
          }
          break;
        case 6:
          jobs.heard(phone, some_n());
          break;
        case 7:
          if (below(10) == 0) jobs.forget_phone(phone);
          break;
        case 8:
          if (below(4) == 0) {
            clock.set_wall_ns(clock.wall_now_ns() -
                              static_cast<std::int64_t>(below(std::uint64_t{1} << 40)));
          } else {
            clock.advance(below(8) == 0 ? seconds(43'200) : milliseconds(below(5'000'000)));
          }
          break;
      }
      ASSERT_LE(jobs.jobs().size(), kMaxJobs);
      ASSERT_LE(jobs.tickets().size(), kMaxTickets);
      EXPECT_EQ(jobs.last_id(), last);
      for (std::size_t i = 1; i < jobs.jobs().size(); ++i) {
        EXPECT_LT(jobs.jobs()[i - 1].id, jobs.jobs()[i].id);
      }
      for (const Job& held : jobs.jobs()) EXPECT_EQ(held.phone, owner.at(held.id));
      for (const JobTicket& ticket : jobs.tickets()) {
        EXPECT_EQ(ticket.phone, owner.at(ticket.id));
        EXPECT_LE(ticket.uses_left, kTicketUses);
      }
    }
  }
}

}  // namespace
}  // namespace pelko::core
