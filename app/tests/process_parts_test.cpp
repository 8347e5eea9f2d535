#include "process_parts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace pelko::app {
namespace {

std::string run_probe(const std::string& environment) {
  const std::string command = "env -u OMP_THREAD_LIMIT -u PELKO_THREAD_LIMIT_RESTART " +
                              environment + " " PELKO_THREAD_LIMIT_PROBE;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "cannot start";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

TEST(ThreadLimit, AnUnsetLimitRestartsWithItForThisProcessAlone) {
  EXPECT_EQ(run_probe(""), "started limited, now unset, mark unset, name pelko_thread_li\n");
}

TEST(ThreadLimit, AGivenLimitIsKeptWithoutARestart) {
  EXPECT_EQ(run_probe("OMP_THREAD_LIMIT=4"),
            "started unlimited, now 4, mark unset, name pelko_thread_li\n");
}

TEST(StopSignals, SigtermAndSigintRunTheStopInsteadOfEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          watch_stop_signals([] { _exit(7); });
          std::raise(signal);
          for (;;) pause();
        },
        testing::ExitedWithCode(7), "");
  }
}

TEST(ProcessEnvironment, ReadsTheProcesssVariables) {
  ASSERT_EQ(setenv("PELKO_ENTRY_TEST_VAR", "v\xff", 1), 0);
  EXPECT_EQ(process_environment()("PELKO_ENTRY_TEST_VAR"), "v\xff");
  ASSERT_EQ(unsetenv("PELKO_ENTRY_TEST_VAR"), 0);
  EXPECT_EQ(process_environment()("PELKO_ENTRY_TEST_VAR"), std::nullopt);
}

}  // namespace
}  // namespace pelko::app
