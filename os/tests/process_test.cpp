#include "pelko/os/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "pelko/os/fakes/eventually.hpp"
#include "pelko/os/fakes/recording_launcher.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::os {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

bool process_exists(long long pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Neither running nor stopped: gone, or dead and waiting for a parent that is not this test to
// reap it.
bool process_running(long long pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
         stat[end + 2] != 'X';
}

// True when no child of this process is left, running or unreaped.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class ProcessTest : public testing::Test {
 protected:
  // /bin/sh running `script` with the output file as $1.
  ChildSpec shell(const std::string& script) const {
    return {.program = "/bin/sh", .arguments = {"-c", script, "sh", output().string()}};
  }
  fs::path output() const { return folder_ / "out"; }

  // Runs the child to its end; its output file.
  std::string run_for_output(const ChildSpec& spec) const {
    auto child = spawn(spec);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) return {};
    auto status = child->wait();
    EXPECT_TRUE(status.has_value() && status->success());
    return read_text(output());
  }

  const TempFolder temp_;
  // As the children's pwd -P gives it.
  const fs::path folder_ = fs::canonical(temp_.path());
};

TEST_F(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0, .signal = std::nullopt}},
      {"exit 3", {.code = 3, .signal = std::nullopt}},
      {"kill -9 $$", {.code = std::nullopt, .signal = 9}},
  };
  for (const Case& c : cases) {
    auto child = spawn(shell(c.script));
    ASSERT_TRUE(child.has_value()) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(*status, c.status) << c.script;
    EXPECT_EQ(status->success(), c.status.code == 0) << c.script;
    EXPECT_EQ(child->try_wait().value(), c.status) << "the status stays once collected";
  }
}

TEST_F(ProcessTest, EnvironmentOverridesAndInherits) {
  ASSERT_EQ(::setenv("PELKO_INHERITED", "kept", 1), 0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      {"set", {{"PELKO_SET", "one"}}, "printf %s \"$PELKO_SET\" > \"$1\"", "one"},
      {"inherited", {}, "printf %s \"$PELKO_INHERITED\" > \"$1\"", "kept"},
      {"replaced", {{"PELKO_INHERITED", "new"}}, "printf %s \"$PELKO_INHERITED\" > \"$1\"", "new"},
      {"replaced once",
       {{"PELKO_INHERITED", "new"}},
       "env | grep -c '^PELKO_INHERITED=' > \"$1\"",
       "1\n"},
      {"PATH", {{"PATH", "/nowhere"}}, "printf %s \"$PATH\" > \"$1\"", "/nowhere"},
      {"empty value", {{"PELKO_EMPTY", ""}}, "printf %s \"${PELKO_EMPTY-unset}\" > \"$1\"", ""},
      {"last of a name given twice",
       {{"PELKO_TWICE", "a"}, {"PELKO_TWICE", "b"}},
       "printf %s \"$PELKO_TWICE\" > \"$1\"",
       "b"},
      {"value with = and spaces",
       {{"PELKO_SET", "a=b c"}},
       "printf %s \"$PELKO_SET\" > \"$1\"",
       "a=b c"},
  };
  for (const Case& c : cases) {
    ChildSpec spec = shell(c.script);
    spec.environment = c.environment;
    EXPECT_EQ(run_for_output(spec), c.expected) << c.name;
  }
  ::unsetenv("PELKO_INHERITED");
}

TEST_F(ProcessTest, ArgumentsArriveAsGivenWithoutAShell) {
  ChildSpec spec = shell("printf '%s|' \"$0\" \"$2\" \"$3\" > \"$1\"");
  spec.arguments.push_back("two words; $(touch made) `touch made`");
  spec.arguments.push_back("");
  spec.working_folder = folder_;
  EXPECT_EQ(run_for_output(spec), "sh|two words; $(touch made) `touch made`||");
  EXPECT_FALSE(fs::exists(folder_ / "made"));
}

TEST_F(ProcessTest, RunsInTheWorkingFolder) {
  fs::create_directory(folder_ / "work");
  ChildSpec spec = shell("pwd -P > \"$1\"");
  spec.working_folder = folder_ / "work";
  EXPECT_EQ(run_for_output(spec), (folder_ / "work").string() + "\n");
}

TEST_F(ProcessTest, RelativeProgramIsTakenFromTheCallersFolder) {
  fs::create_directory(folder_ / "bin");
  fs::create_directory(folder_ / "work");
  put_file(folder_ / "bin" / "prog", "#!/bin/sh\npwd -P > \"$1\"\n");
  fs::permissions(folder_ / "bin" / "prog", fs::perms::owner_all);
  const fs::path before = fs::current_path();
  fs::current_path(folder_ / "bin");
  auto child =
      spawn({.program = "prog", .arguments = {output().string()}, .working_folder = "../work"});
  fs::current_path(before);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_TRUE(child->wait().value().success());
  EXPECT_EQ(read_text(output()), (folder_ / "work").string() + "\n");
}

TEST_F(ProcessTest, StandardStreamsAreTheNullDevice) {
  EXPECT_EQ(
      run_for_output(shell(
          "printf '%s\\n' \"$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\" > \"$1\"")),
      "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(ProcessTest, DescriptorsOfTheCallerDoNotReachTheChild) {
  const int inheritable = ::fcntl(STDERR_FILENO, F_DUPFD, 50);
  ASSERT_GE(inheritable, 50);
  const std::string script = "if [ -e /proc/$$/fd/" + std::to_string(inheritable) +
                             " ]; then echo open; else echo closed; fi > \"$1\"";
  EXPECT_EQ(run_for_output(shell(script)), "closed\n");
  ::close(inheritable);
}

TEST_F(ProcessTest, SignalMaskAndIgnoredSignalsAreNotInherited) {
  sigset_t term;
  sigset_t old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  // Read by the shell's own builtins: a command it forked could catch the shell while it blocks
  // every signal around that fork.
  const std::string status = run_for_output(shell(
      "while read -r line; do case $line in Sig[BI]*) echo \"$line\";; esac; done"
      " < /proc/$$/status > \"$1\""));

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ProcessTest, FailuresToRunComeBackFromSpawnAndLeaveNoChild) {
  put_file(folder_ / "not-executable", "#!/bin/sh\n");
  fs::permissions(folder_ / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    ChildSpec spec;
    std::string error;
  };
  const Case cases[] = {
      {"missing file", {.program = folder_ / "missing"}, "No such file or directory"},
      {"no execute right", {.program = folder_ / "not-executable"}, "Permission denied"},
      {"missing folder",
       {.program = "/bin/true", .working_folder = folder_ / "missing"},
       "No such file or directory"},
      {"empty program", {.program = ""}, "No such file or directory"},
      {"NUL in an argument",
       {.program = "/bin/true", .arguments = {std::string("a\0b", 3)}},
       "A NUL character cannot be passed to a program."},
      {"NUL in the program",
       {.program = std::string("/bin/true\0x", 11)},
       "A NUL character cannot be passed to a program."},
      {"NUL in a value",
       {.program = "/bin/true", .environment = {{"PELKO_X", std::string("a\0b", 3)}}},
       "A NUL character cannot be passed to a program."},
      {"NUL in the folder",
       {.program = "/bin/true", .working_folder = std::string("/tmp\0x", 6)},
       "A NUL character cannot be passed to a program."},
      {"= in a name",
       {.program = "/bin/true", .environment = {{"A=B", "c"}}},
       "A variable name must not be empty or hold \"=\": \"A=B\"."},
      {"empty name",
       {.program = "/bin/true", .environment = {{"", "c"}}},
       "A variable name must not be empty or hold \"=\": \"\"."},
  };
  for (const Case& c : cases) {
    auto child = spawn(c.spec);
    ASSERT_FALSE(child.has_value()) << c.name;
    EXPECT_EQ(child.error(), c.error) << c.name;
    EXPECT_TRUE(no_children()) << c.name;
  }
}

TEST_F(ProcessTest, KilledChildEndsBySignalNineAndIsGone) {
  auto child = spawn({.program = "/bin/sleep", .arguments = {"1000"}});
  ASSERT_TRUE(child.has_value()) << child.error();
  const long long pid = child->id();
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait().value(), (ExitStatus{.code = std::nullopt, .signal = 9}));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_TRUE(child->kill().has_value()) << "killing a reaped child does nothing";
}

TEST_F(ProcessTest, DroppingARunningChildKillsAndReapsIt) {
  long long pid = 0;
  {
    auto child = spawn({.program = "/bin/sleep", .arguments = {"1000"}});
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->id();
    Child moved = std::move(*child);
    EXPECT_EQ(child->id(), 0);
  }
  EXPECT_FALSE(process_exists(pid));
  EXPECT_TRUE(no_children());
}

TEST_F(ProcessTest, AssigningOverARunningChildKillsAndReapsIt) {
  auto first = spawn({.program = "/bin/sleep", .arguments = {"1000"}});
  auto second = spawn({.program = "/bin/true"});
  ASSERT_TRUE(first.has_value() && second.has_value());
  const long long pid = first->id();
  *first = std::move(*second);
  EXPECT_FALSE(process_exists(pid));
  EXPECT_TRUE(first->wait().value().success());
}

TEST_F(ProcessTest, KillTakesTheChildsOwnChildrenToo) {
  auto child = spawn(shell("/bin/sleep 1000 & echo $! > \"$1.part\"; mv \"$1.part\" \"$1\"; wait"));
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(output()); }));
  const long long helper = std::stoll(read_text(output()));
  ASSERT_TRUE(process_exists(helper));
  ASSERT_TRUE(child->kill().has_value());
  child->wait().value();
  EXPECT_TRUE(eventually([&] { return !process_running(helper); }));
}

TEST_F(ProcessTest, ManySpawnsLeaveNoDescriptorBehind) {
  const int before = open_descriptor_count();
  for (int i = 0; i < 200; ++i) {
    auto child = spawn({.program = i % 2 == 0 ? "/bin/true" : "/nonexistent"});
    if (child) {
      ASSERT_TRUE(child->wait().has_value());
    }
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(ProcessTest, TiedChildDiesWithItsSpawningThread) {
  Child child;
  std::thread spawner([&] {
    auto started = spawn({.program = "/bin/sleep", .arguments = {"1000"}, .tied = true});
    if (started) child = std::move(*started);
  });
  spawner.join();
  ASSERT_NE(child.id(), 0);
  std::optional<ExitStatus> status;
  EXPECT_TRUE(eventually([&] { return (status = child.try_wait().value()).has_value(); }));
  EXPECT_EQ(status, (ExitStatus{.code = std::nullopt, .signal = 9}));
}

// The test process adopts orphans while alive, so it can collect a killed helper's children.
class Subreaper {
 public:
  Subreaper() { ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST_F(ProcessTest, TiedChildDiesWhenItsParentIsKilled) {
  const Subreaper subreaper;
  ASSERT_TRUE(subreaper.ok());
  auto helper = spawn({.program = PELKO_OS_CHILD_HELPER, .arguments = {"tied", output().string()}});
  ASSERT_TRUE(helper.has_value()) << helper.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(output()); }));
  const int sleeper = std::stoi(read_text(output()));
  ASSERT_TRUE(helper->kill().has_value());
  EXPECT_EQ(helper->wait().value().signal, 9);

  int raw_status = 0;
  const bool reaped =
      eventually([&] { return ::waitpid(sleeper, &raw_status, WNOHANG) == sleeper; });
  if (!reaped) ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(reaped) << "the tied child outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(raw_status) && WTERMSIG(raw_status) == SIGKILL);
}

TEST_F(ProcessTest, DetachedProgramOutlivesItsStarterInASessionOfItsOwn) {
  auto helper =
      spawn({.program = PELKO_OS_CHILD_HELPER, .arguments = {"detach", output().string()}});
  ASSERT_TRUE(helper.has_value()) << helper.error();
  EXPECT_TRUE(helper->wait().value().success());
  ASSERT_TRUE(eventually([&] { return fs::exists(output()); }));
  const int detached = std::stoi(read_text(output()));
  EXPECT_TRUE(process_exists(detached));
  EXPECT_NE(::getsid(detached), ::getsid(0));
  ::kill(detached, SIGKILL);
}

TEST_F(ProcessTest, DetachedStartLeavesNothingToReapAndReportsFailures) {
  EXPECT_TRUE(start_detached({.program = "/bin/true"}).has_value());
  EXPECT_TRUE(no_children());
  auto missing = system_launcher().start_detached({.program = folder_ / "missing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_TRUE(no_children());
}

TEST(RecordingLauncher, RecordsStartsAndFailsWithTheGivenText) {
  fakes::RecordingLauncher launcher;
  Launcher& as_launcher = launcher;
  EXPECT_TRUE(as_launcher.start_detached({.program = "/a", .arguments = {"--quiet"}}).has_value());
  launcher.fail_with("Access is denied.");
  EXPECT_EQ(as_launcher.start_detached({.program = "/b"}).error(), "Access is denied.");
  launcher.fail_with(std::nullopt);
  EXPECT_TRUE(as_launcher.start_detached({.program = "/c"}).has_value());
  const auto starts = launcher.starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].program, "/a");
  EXPECT_EQ(starts[0].arguments, std::vector<std::string>{"--quiet"});
  EXPECT_EQ(starts[1].program, "/b");
}

}  // namespace
}  // namespace pelko::os
