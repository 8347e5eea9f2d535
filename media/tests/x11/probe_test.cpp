#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "need_server.hpp"
#include "pelko/media/x11test/painter.hpp"

extern char** environ;

namespace pelko::media::x11 {
namespace {

using x11test::Painter;
using x11test::XvfbServer;

struct ProbeRun {
  int status = -1;
  std::string out;
};

// Runs media-probe with DISPLAY set to `display` and collects what it prints (both streams).
ProbeRun probe(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), PELKO_MEDIA_PROBE);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings{"DISPLAY=" + display};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("DISPLAY=")) env_strings.emplace_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ProbeRun run;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
  close(fds[0]);
  if (spawned != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(MediaProbe, ListsGrabsMovesClicksAndTypesOnTheDesktop) {
  XvfbServer server({.screens = {"800x600x24"}});
  PELKO_NEED_X_SERVER(server);
  Painter painter(server.name());
  ASSERT_TRUE(painter.connected());

  const ProbeRun listed = probe(server.name(), {"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("screen  800x600+0+0  scale 1.00  primary"), std::string::npos)
      << listed.out;

  const auto picture =
      std::filesystem::temp_directory_path() / ("media-probe-" + std::to_string(getpid()) + ".ppm");
  const ProbeRun grabbed = probe(server.name(), {"grab", "--max-width", "400", picture.string()});
  EXPECT_EQ(grabbed.status, 0) << grabbed.out;
  std::ifstream in(picture, std::ios::binary);
  std::string magic;
  int width = 0;
  int height = 0;
  int depth = 0;
  in >> magic >> width >> height >> depth;
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(width, 400);
  EXPECT_EQ(height, 300);
  EXPECT_EQ(depth, 255);
  EXPECT_EQ(std::filesystem::file_size(picture), 15u + 400u * 300u * 3u);
  std::filesystem::remove(picture);

  EXPECT_EQ(probe(server.name(), {"move", "123", "456"}).status, 0);
  EXPECT_EQ(painter.pointer(), std::make_pair(123, 456));
  EXPECT_EQ(probe(server.name(), {"move", "800", "0"}).status, 1);
  EXPECT_EQ(probe(server.name(), {"click", "right"}).status, 0);
  EXPECT_EQ(probe(server.name(), {"type", "a\xE2\x82\xAC"}).status, 0);
  EXPECT_EQ(probe(server.name(), {"grab"}).status, 2);
  EXPECT_EQ(probe(server.name(), {"click", "sideways"}).status, 2);
  EXPECT_EQ(probe(server.name(), {"grab", "--display", "7", picture.string()}).status, 1);

  // A picture that cannot be put in place (a folder has the name) leaves no temporary behind.
  const auto folder = picture.parent_path() / ("media-probe-" + std::to_string(getpid()) + ".d");
  std::filesystem::create_directory(folder);
  const ProbeRun blocked = probe(server.name(), {"grab", folder.string()});
  EXPECT_EQ(blocked.status, 1) << blocked.out;
  EXPECT_NE(blocked.out.find("could not write " + folder.string()), std::string::npos)
      << blocked.out;
  EXPECT_FALSE(std::filesystem::exists(folder.string() + ".part"));
  std::filesystem::remove(folder);
}

TEST(MediaProbe, SaysWhichXServerItCouldNotReach) {
  int n = 64000;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  const std::string name = ":" + std::to_string(n);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"grab", "out.ppm"}}) {
    const ProbeRun run = probe(name, args);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("cannot open X display '" + name + "' (is DISPLAY set?)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("media-probe: "), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace pelko::media::x11
