// The server's life cycle against the stand-in server program, on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "pelko/base/clock.hpp"
#include "pelko/base/random.hpp"
#include "pelko/core/server.hpp"
#include "pelko/os/fakes/fixed_figures.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os::fakes::FixedFigures;

// One MiB in bytes; the memory cases multiply it to land exactly on a limit or one byte under it.
constexpr std::uint64_t kMiB = 1 << 20;

std::string text_of(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = os::file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Polls until `done` holds; the bound only keeps a broken build from hanging.
template <typename Condition>
bool eventually(Condition done) {
  // Two thousand rounds of 10 ms give at least 20 seconds of real time; the call after the loop
  // checks once more after the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// True while the process runs (not ended, whether reaped or not).
bool running(std::int64_t pid) {
  const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  // The program's name is the second field, in parentheses, and may itself hold spaces or
  // parentheses, so the search runs from the end. In "42 (a) b) S 1" the last parenthesis is the
  // one after b, and the state letter S stands two characters further. Z marks a process that
  // ended but wasn't reaped, X a dead one.
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
         stat[end + 2] != 'X';
}

// Stricter than !running: an ended process keeps its /proc entry until it is reaped, so this also
// proves the reaping.
bool gone(std::int64_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The extra pair of braces makes "choices" an array with one object. For "[5, 5]" the text is
// {"choices":[{"message":{"content":"[5, 5]"}}]}.
std::string chat_answer(std::string_view content) {
  return nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
}

// A manual clock that, whenever its time is read, first waits in real time until the server being
// started listens or has ended: each round of the readiness loop then sees the server as it will
// be, however slowly the program starts on a busy machine.
class SettlingClock final : public base::Clock {
 public:
  SettlingClock(base::ManualClock& manual, std::function<void()> settle)
      : manual_(manual), settle_(std::move(settle)) {}
  // Settles first and reads second, so the reading is taken when the start is already decided. The
  // real waiting doesn't move the manual time, which lets the tests check exact durations.
  std::chrono::nanoseconds monotonic_now() const override {
    settle_();
    return manual_.monotonic_now();
  }
  std::int64_t wall_now_ns() const override { return manual_.wall_now_ns(); }
  void sleep_for(std::chrono::nanoseconds duration) override { manual_.sleep_for(duration); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::nanoseconds deadline) const override {
    manual_.wait_until(cv, lock, deadline);
  }
  base::ClockWatch watch(std::function<void()> wake) override {
    return manual_.watch(std::move(wake));
  }

 private:
  // Held by reference, so a test can read the same time from the manual clock directly, without
  // settling.
  base::ManualClock& manual_;
  std::function<void()> settle_;
};

// Gives 0, 1, 2 and so on, starting over at 0 after 255, so a key drawn from these bytes can be
// written down in advance.
std::vector<std::uint8_t> counting_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

class ServerLife : public testing::Test {
 protected:
  ServerLife() {
    fs::create_directories(paths_.server_folder);
    fs::copy_file(PELKO_FAKE_SCREEN_MODEL_SERVER, paths_.server_folder / "llama-server");
    fs::permissions(paths_.server_folder / "llama-server", fs::perms::owner_all);
    os::put_file(paths_.model, "weights");
    os::put_file(paths_.projector, "projector");
    script({});
    ::setenv("PELKO_FAKE_SERVER_SCRIPT", script_path().c_str(), 1);
    ::setenv("PELKO_FAKE_INHERITED", "yes", 1);
  }
  ~ServerLife() override {
    // Stops the server while the temporary folder still exists, then checks that each noted
    // process was reaped. A reused server's pid is noted more than once, which does no harm here.
    stop_server(server_);
    for (const std::int64_t pid : pids_) EXPECT_TRUE(gone(pid)) << "left behind: " << pid;
    ::unsetenv("PELKO_FAKE_SERVER_SCRIPT");
    ::unsetenv("PELKO_FAKE_INHERITED");
  }

  // The stand-in's script: answers [512, 340] at once unless told otherwise.
  void script(nlohmann::json plan) {
    // An empty plan arrives as a null value: contains is false for it, and the assignment turns it
    // into an object. A plan with its own chat replaces the whole default, mode included. Tests
    // also rewrite the script while a server runs, to change how it treats the next request.
    if (!plan.contains("chat")) {
      plan["chat"] = {{"mode", "answer"}, {"status", 200}, {"body", chat_answer("[512, 340]")}};
    }
    os::put_file(script_path(), plan.dump());
  }
  fs::path script_path() const { return temp_ / "script.json"; }
  fs::path runs() const { return temp_ / "runs"; }
  // The starts of the stand-in, by key.
  std::vector<std::string> started_keys() const {
    std::vector<std::string> keys;
    // Iterating over a missing folder throws, and before the first start there may be none.
    if (!fs::exists(runs())) return keys;
    for (const auto& entry : fs::directory_iterator(runs())) {
      if (entry.path().extension() == ".json") keys.push_back(entry.path().stem().string());
    }
    return keys;
  }
  nlohmann::json record(const std::string& key) const {
    return nlohmann::json::parse(text_of(runs() / (key + ".json")));
  }

  LocateResult locate(const ServerEnvironment& environment) {
    LocateResult result = screen_model_locate(server_, paths_, jpeg_, "OK button", environment);
    if (server_) pids_.push_back(server_->process.id());
    return result;
  }
  LocateResult locate() { return locate(environment_); }

  // Runs on each monotonic reading of clock_. With an empty slot it returns at once; otherwise it
  // waits for the listening file or for the end of the process, since a program told to exit may
  // not get as far as listening. A failed ASSERT leaves this function but not the test.
  void settle() {
    if (!server_) return;
    const fs::path listening = runs() / (server_->key + ".listening");
    const std::int64_t pid = server_->process.id();
    ASSERT_TRUE(eventually([&] { return fs::exists(listening) || !running(pid); }));
    // Noted here, as a start that fails leaves no slot to read it from afterwards.
    if (pids_.empty() || pids_.back() != pid) pids_.push_back(pid);
  }

  // Declared first, so the folder is removed after the other members are destroyed.
  const os::TempFolder temp_;
  const ScreenModelPaths paths_{.server_folder = temp_ / "server",
                                .model = temp_ / "UI-Venus-1.5-2B.Q4_K_M.gguf",
                                .projector = temp_ / "UI-Venus-1.5-2B.mmproj-Q8_0.gguf"};
  const std::vector<std::uint8_t> jpeg_ = {0xff, 0xd8, 0xff, 0xd9};
  base::ManualClock manual_;
  // The lambda uses server_ and pids_, which are constructed later, so the clock must not be read
  // before the fixture is complete.
  SettlingClock clock_{manual_, [this] { settle(); }};
  // These are 96 bytes: the first 24 become kFirstKey, and a later start finds other bytes left
  // for a different key.
  base::ScriptedRandom random_{counting_bytes(24 * 4)};
  FixedFigures figures_;
  ServerEnvironment environment_{.clock = clock_,
                                 .random = random_,
                                 .figures = figures_,
                                 .health_timeout = 10s,
                                 .answer_timeout = 10s};
  std::optional<ServerChild> server_;
  std::vector<std::int64_t> pids_;
};

// The bytes 0x00 to 0x17, written as two hex digits each, which makes 48 characters.
const std::string kFirstKey = "000102030405060708090a0b0c0d0e0f1011121314151617";

// Three 503 answers cause three waits and the fourth health request succeeds, hence a health count
// of 4. The answer [512, 340] is divided by 1000 to give the point. The remaining checks cover
// what the started program received.
TEST_F(ServerLife, StartsWaitsForHealthAndAnswersAPoint) {
  script({{"health_503", 3}});
  const auto started = manual_.monotonic_now();
  EXPECT_EQ(locate(), (ScreenPoint{0.512, 0.34}));
  EXPECT_EQ(manual_.monotonic_now() - started, 900ms) << "three waits of 300 ms";
  EXPECT_EQ(text_of(runs() / (kFirstKey + ".health")), "4");

  ASSERT_TRUE(server_.has_value());
  EXPECT_EQ(server_->key, kFirstKey);
  EXPECT_EQ(started_keys(), std::vector<std::string>{kFirstKey});
  const nlohmann::json run = record(kFirstKey);
  const std::string folder = paths_.server_folder.string();
  // The port is chosen for each start, so the expected list takes it from the slot.
  const std::vector<std::string> argv = {folder + "/llama-server",
                                         "-m",
                                         paths_.model.string(),
                                         "--mmproj",
                                         paths_.projector.string(),
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(server_->port),
                                         "-ngl",
                                         "99",
                                         "-c",
                                         "2048",
                                         "-b",
                                         "512",
                                         "-ub",
                                         "128",
                                         "-np",
                                         "1",
                                         "-t",
                                         "4",
                                         "-cram",
                                         "0",
                                         "--temp",
                                         "0",
                                         "--sleep-idle-seconds",
                                         "120",
                                         "--reasoning-budget",
                                         "0"};
  EXPECT_EQ(run["argv"].get<std::vector<std::string>>(), argv);
  // The key goes through the environment instead, as LLAMA_API_KEY, because on Linux a process's
  // arguments can normally be read by other users.
  EXPECT_EQ(run["argv"].dump().find(kFirstKey), std::string::npos);

  // getenv gives null for an unset variable, and building a string from null is undefined, hence
  // the test first.
  const std::string own_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* own_libraries = std::getenv("LD_LIBRARY_PATH");
  const nlohmann::json& env = run["env"];
  EXPECT_EQ(env["LLAMA_API_KEY"], kFirstKey);
  EXPECT_EQ(env["PATH"],
            folder + ":" + folder + "/vulkan" + (own_path.empty() ? "" : ":" + own_path));
  // No colon is added when there is nothing to append: an empty entry in this list would make the
  // loader search the current folder.
  EXPECT_EQ(env["LD_LIBRARY_PATH"],
            folder + ":" + folder + "/vulkan" +
                (own_libraries && *own_libraries ? std::string(":") + own_libraries : ""));
  EXPECT_EQ(env["GGML_BACKEND_PATH"], folder + "/vulkan/libggml-vulkan.so");
  EXPECT_EQ(env["PELKO_FAKE_INHERITED"], "yes");

  EXPECT_EQ(text_of(runs() / (kFirstKey + ".chat")), locate_request_body(jpeg_, "OK button"));
  // A request with another key gets the sentence for a status other than 200, so the running
  // server does check the key.
  EXPECT_EQ(local_http_request(server_->port, "wrong", "GET", "/health", "", 10s),
            std::unexpected(std::string("The screen model couldn't answer.")));
}

TEST_F(ServerLife, ASecondFindReusesTheRunningServer) {
  ASSERT_TRUE(locate().has_value());
  const std::int64_t pid = server_->process.id();
  // With 1 MiB free a new start would be refused, as it needs 1500 MiB. The find still succeeds
  // without asking for the figures, so the memory check belongs to starting and not to reuse.
  const FixedFigures low(os::MemoryStatus{.available_bytes = kMiB, .total_bytes = 2 * kMiB});
  ServerEnvironment environment{.clock = clock_, .random = random_, .figures = low};
  EXPECT_EQ(locate(environment), (ScreenPoint{0.512, 0.34}));
  EXPECT_EQ(low.memory_queries(), 0);
  EXPECT_EQ(server_->process.id(), pid);
  EXPECT_EQ(started_keys().size(), 1u);
}

TEST_F(ServerLife, AServerClosedFromOutsideIsStartedAgain) {
  ASSERT_TRUE(locate().has_value());
  const std::int64_t first_pid = server_->process.id();
  script({{"chat", {{"mode", "exit"}}}});
  EXPECT_EQ(locate(), std::unexpected(std::string("The screen model gave no answer.")));
  // Without this wait the next find could meet a process that is still on its way out.
  ASSERT_TRUE(eventually([&] { return !running(first_pid); }));

  // The script is shared by all starts, so the exit mode must be taken back or the new server
  // would end on its first chat too.
  script({});
  EXPECT_EQ(locate(), (ScreenPoint{0.512, 0.34}));
  ASSERT_TRUE(server_.has_value());
  EXPECT_NE(server_->process.id(), first_pid);
  EXPECT_NE(server_->key, kFirstKey);
  EXPECT_EQ(started_keys().size(), 2u);
  // Argument 8 is the value after --port, counting the program itself as 0.
  EXPECT_EQ(record(server_->key)["argv"][8], std::to_string(server_->port));
  EXPECT_TRUE(gone(first_pid));
}

// More 503 answers are scripted than the loop will ask for. At 300 ms a round, 300 health requests
// fill the 90 seconds, and the count in the .health file confirms it.
TEST_F(ServerLife, AServerThatNeverGetsHealthyIsStoppedAfterNinetySeconds) {
  script({{"health_503", 1'000'000}});
  const auto started = manual_.monotonic_now();
  EXPECT_EQ(locate(), std::unexpected(std::string("The screen model took too long to start.")));
  EXPECT_EQ(manual_.monotonic_now() - started, 90s);
  EXPECT_EQ(text_of(runs() / (kFirstKey + ".health")), "300");
  EXPECT_FALSE(server_.has_value());
  // The slot is empty by now; this pid was noted by settle during the start.
  ASSERT_FALSE(pids_.empty());
  EXPECT_TRUE(gone(pids_.back()));
}

TEST_F(ServerLife, AServerThatEndsWhileStartingIsReported) {
  script({{"start", "exit"}});
  EXPECT_EQ(locate(), std::unexpected(std::string("The screen model stopped while starting.")));
  EXPECT_FALSE(server_.has_value());
  EXPECT_EQ(started_keys().size(), 1u);
}

TEST_F(ServerLife, NothingStartsWithoutTheFilesOrEnoughMemory) {
  const std::string not_installed =
      "I couldn't find that by its name or words, and the screen model isn't installed on this PC.";
  struct Case {
    const char* name;
    // The file to take away for this case, or null when the case is about memory.
    const fs::path* missing;
    // An empty value makes the memory query fail, which the sentence reports as 0 MB free.
    std::optional<os::MemoryStatus> memory;
    std::string sentence;
  };
  // Far above the limit, so the missing file is the sole reason for a refusal in the first two
  // cases.
  const os::MemoryStatus plenty{.available_bytes = 8192 * kMiB, .total_bytes = 16384 * kMiB};
  const Case cases[] = {
      {"no weights", &paths_.model, plenty, not_installed},
      {"no projector", &paths_.projector, plenty, not_installed},
      {"1,499 MiB free", nullptr,
       os::MemoryStatus{.available_bytes = 1500 * kMiB - 1, .total_bytes = plenty.total_bytes},
       "I couldn't find that by its name or words, and your PC is too low on memory to look "
       "closer (1499 MB free, 1500 needed)."},
      {"memory query failed", nullptr, std::nullopt,
       "I couldn't find that by its name or words, and your PC is too low on memory to look "
       "closer (0 MB free, 1500 needed)."},
  };
  for (const Case& c : cases) {
    // The content is kept and put back after the case, so that the next one doesn't fail for this
    // file's absence.
    const std::string kept = c.missing ? text_of(*c.missing) : "";
    if (c.missing) fs::remove(*c.missing);
    const FixedFigures figures(c.memory);
    const ServerEnvironment environment{.clock = clock_, .random = random_, .figures = figures};
    EXPECT_EQ(locate(environment), std::unexpected(c.sentence)) << c.name;
    EXPECT_FALSE(server_.has_value()) << c.name;
    EXPECT_TRUE(started_keys().empty()) << c.name;
    if (c.missing) os::put_file(*c.missing, kept);
  }
  // Exactly 1500 MiB is enough, while one byte less was refused above and shown rounded down as
  // 1499 MB.
  const FixedFigures enough(
      os::MemoryStatus{.available_bytes = 1500 * kMiB, .total_bytes = plenty.total_bytes});
  EXPECT_TRUE(locate({.clock = clock_, .random = random_, .figures = enough}).has_value());
}

// Unlike a missing model file, a missing program isn't reported as "not installed": the start
// itself fails and its sentence ends with the system's error text.
TEST_F(ServerLife, AMissingProgramCannotStart) {
  fs::remove(paths_.server_folder / "llama-server");
  EXPECT_EQ(
      locate(),
      std::unexpected(std::string("The screen model couldn't start: No such file or directory")));
  EXPECT_FALSE(server_.has_value());
}

// One server serves the whole table. Each case rewrites its script, and neither a useless answer,
// a time-out nor a broken connection may empty the slot or change the pid.
TEST_F(ServerLife, AnswersWithoutAPointLeaveTheServerRunning) {
  ASSERT_TRUE(locate().has_value());
  const std::int64_t pid = server_->process.id();
  const std::string not_found = "I couldn't find \u201cOK button\u201d on the screen.";
  struct Case {
    const char* name;
    nlohmann::json chat;
    LocateResult result;
  };
  const Case cases[] = {
      {"not JSON", {{"body", "[512, 340"}}, std::unexpected("The screen model gave no answer.")},
      {"no choices", {{"body", "{\"content\":\"[512, 340]\"}"}}, std::unexpected(not_found)},
      {"no point", {{"body", chat_answer("It is at the top.")}}, std::unexpected(not_found)},
      {"status 500",
       {{"status", 500}, {"body", "{}"}},
       std::unexpected("The screen model couldn't answer.")},
      {"silence", {{"mode", "silence"}}, std::unexpected("The screen model stopped answering.")},
      {"early close", {{"mode", "close"}}, std::unexpected("The screen model gave no answer.")},
      {"over 8 MiB", {{"mode", "huge"}}, std::unexpected("The screen model gave no answer.")},
      {"a delay within the time-out",
       {{"delay_ms", 20}, {"body", chat_answer("[100, 200, 300, 400]")}},
       ScreenPoint{0.2, 0.3}},
  };
  // 200 ms keeps the silent case short and still leaves room for the answer delayed by 20 ms.
  ServerEnvironment environment = {.clock = clock_,
                                   .random = random_,
                                   .figures = figures_,
                                   .health_timeout = 10s,
                                   .answer_timeout = 200ms};
  for (const Case& c : cases) {
    nlohmann::json chat = c.chat;
    // script fills in a default only when chat is missing altogether, so the mode has to be added
    // here.
    if (!chat.contains("mode")) chat["mode"] = "answer";
    script({{"chat", chat}});
    const LocateResult result = locate(environment);
    // Points are compared with a small tolerance, as a box's center is computed: (100 + 300) / 2 /
    // 1000 gives 0.2.
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_DOUBLE_EQ(result->x, c.result->x) << c.name;
      EXPECT_DOUBLE_EQ(result->y, c.result->y) << c.name;
    } else {
      EXPECT_EQ(result, c.result) << c.name;
    }
    ASSERT_TRUE(server_.has_value()) << c.name;
    EXPECT_EQ(server_->process.id(), pid) << c.name;
  }
  EXPECT_EQ(started_keys().size(), 1u);
}

TEST_F(ServerLife, StopServerLeavesNoProcess) {
  ASSERT_TRUE(locate().has_value());
  const std::int64_t pid = server_->process.id();
  stop_server(server_);
  EXPECT_FALSE(server_.has_value());
  EXPECT_TRUE(gone(pid));
  // Stopping an empty slot must be harmless; the fixture's destructor relies on this as well.
  stop_server(server_);
}

}  // namespace
}  // namespace pelko::core
