#include "instance.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <random>

#include "pelko/core/names.hpp"
#include "requests.hpp"

namespace pelko::app::gtk {
namespace {

// Runs posted jobs on the test's thread when asked.
class TestQueue final : public MainQueue {
 public:
  bool post(std::move_only_function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_all();
    return true;
  }
  // Waits for one job and runs it.
  void run_one() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !jobs_.empty(); });
    auto job = std::move(jobs_.front());
    jobs_.erase(jobs_.begin());
    lock.unlock();
    job();
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::move_only_function<void()>> jobs_;
};

struct TempFolder {
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pelko-instance-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

int second_start(const std::string& folder, std::vector<std::string> args) {
  std::vector<std::string> argv{PELKO_SECOND_START, folder};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string socket_path(const std::string& folder) {
  return folder + "/" + std::string(core::names::kIdentifier) + ".sock";
}

// Sends raw bytes to the instance socket and gives what came back.
std::string send_raw(const std::string& folder, std::string_view bytes) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path(folder);
  std::memcpy(address.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "no connection";
  }
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  char answer[16];
  const ssize_t got = recv(fd, answer, sizeof answer, 0);
  close(fd);
  return std::string(answer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

TEST(SingleInstance, ASecondProcessHandsOverItsStartAndExitsZero) {
  TempFolder folder;
  TestQueue queue;
  SocketInstance first(queue, folder.path);
  std::vector<std::vector<std::string>> seen_args;
  std::vector<std::string> seen_cwd;
  const auto claim = first.claim({}, "/", [&](std::vector<std::string> args, std::string cwd) {
    seen_args.push_back(std::move(args));
    seen_cwd.push_back(std::move(cwd));
  });
  ASSERT_EQ(claim, InstanceClaim::first);
  struct stat info {};
  ASSERT_EQ(stat(socket_path(folder.path).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);

  EXPECT_EQ(second_start(folder.path, {"--quiet", "two words"}), 0);
  queue.run_one();
  ASSERT_EQ(seen_args.size(), 1u);
  EXPECT_EQ(seen_args[0], (std::vector<std::string>{"--quiet", "two words"}));
  EXPECT_EQ(seen_cwd[0], std::filesystem::current_path().string());
  EXPECT_EQ(queue.size(), 0u);
}

TEST(SingleInstance, AStaleSocketIsTakenOver) {
  TempFolder folder;
  {
    // A socket bound and left behind, as by an instance that crashed.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path(folder.path);
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  TestQueue queue;
  SocketInstance first(queue, folder.path);
  EXPECT_EQ(first.claim({}, "/", [](auto, auto) {}), InstanceClaim::first);
  EXPECT_EQ(second_start(folder.path, {}), 0);
}

TEST(SingleInstance, BadMessagesAreIgnoredAndTheInstanceRunsOn) {
  TempFolder folder;
  TestQueue queue;
  SocketInstance first(queue, folder.path);
  int calls = 0;
  ASSERT_EQ(first.claim({}, "/", [&](auto, auto) { ++calls; }), InstanceClaim::first);
  std::mt19937 random(3);
  for (int round = 0; round < 40; ++round) {
    std::string bytes(random() % 200, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    EXPECT_EQ(send_raw(folder.path, bytes), "");
  }
  const std::string valid = write_instance_message({{"x"}, "/"});
  for (std::size_t n = 0; n < valid.size(); n += 3)
    EXPECT_EQ(send_raw(folder.path, valid.substr(0, n)), "");
  EXPECT_EQ(
      send_raw(folder.path, write_instance_message({{std::string(kInstanceMessageCap, 'a')}, "/"})),
      "");
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(send_raw(folder.path, valid), "ok");
  queue.run_one();
  EXPECT_EQ(calls, 1);
}

TEST(SingleInstance, TheFallbackFolderMustBeOurs) {
  const std::string folder =
      "/tmp/" + std::string(core::names::kIdentifier) + "-" + std::to_string(getuid());
  std::filesystem::remove_all(folder);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);  // open to others: refused
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved != nullptr ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(instance_folder(""));
  chmod(folder.c_str(), 0700);
  EXPECT_EQ(instance_folder(""), folder);
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace pelko::app::gtk
