#include "pelko/os/copies.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "pelko/base/hex.hpp"
#include "pelko/base/random.hpp"
#include "pelko/os/fakes/eventually.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "pelko/os/process.hpp"

namespace pelko::os {
namespace {

namespace fs = std::filesystem;

TEST(StatusRealUid, ReadsTheFirstFigureOfTheUidLine) {
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"Name:\tx\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\n", 1000},
      {"Uid:\t0\t0\t0\t0\n", 0},
      {"Uid: 4294967295 1", 4294967295u},
      {"Name:\tUid:\t7\nUid:\t8\t8\t8\t8\n", 8},
      {"Uid:\t4294967296\t1\n", std::nullopt},
      {"Uid:\t-1\t1\n", std::nullopt},
      {"Uid:\t12a\t1\n", std::nullopt},
      {"Uid:\t\n", std::nullopt},
      {"Gid:\t5\n", std::nullopt},
      {"", std::nullopt},
      {" Uid:\t5\n", std::nullopt},
  };
  for (const auto& [status, uid] : cases) {
    EXPECT_EQ(parse_status_real_uid(status), uid) << status;
  }
}

TEST(StatusRealUid, RandomAndTruncatedTextNeverCrashes) {
  const std::string valid =
      "Name:\tcat\nUmask:\t0022\nState:\tR (running)\nUid:\t1000\t1000\t1000"
      "\t1000\nGid:\t1000\t1000\t1000\t1000\n";
  for (std::size_t length = 0; length <= valid.size(); ++length) {
    const std::string cut = valid.substr(0, length);
    const auto uid = parse_status_real_uid(cut);
    // A cut inside the figure reads a shorter figure; before the figure there is none.
    if (length < valid.find("1000")) {
      EXPECT_FALSE(uid) << length;
    }
  }
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = round % 2 == 0 ? std::string("Uid:") : std::string();
    bytes.resize(bytes.size() + random() % 48);
    for (std::size_t i = round % 2 == 0 ? 4 : 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>(random());
    }
    (void)parse_status_real_uid(bytes);
  }
}

std::string unique_name(std::string_view prefix) {
  std::array<std::uint8_t, 6> bytes{};
  base::system_random().fill(bytes);
  return std::string(prefix) + base::hex_encode(bytes);
}

bool killed(Child& child) {
  auto status = child.try_wait();
  return status && *status && (*status)->signal == SIGKILL;
}

bool running(Child& child) {
  auto status = child.try_wait();
  return status && !*status;
}

TEST(SystemProgramCopies, EndsCopiesOfTheNameAlsoReplacedOnesAndSparesOthersAndItself) {
  TempFolder temp;
  const std::string name = unique_name("pelko-copy-");
  for (const char* folder : {"a", "b", "c", "other"}) fs::create_directory(temp / folder);
  for (const char* folder : {"a", "b", "c"})
    fs::copy_file(PELKO_OS_COPIES_HELPER, temp / folder / name);
  fs::copy_file(PELKO_OS_COPIES_HELPER, temp / "other" / (name + "-x"));

  auto idle = [](const fs::path& program) {
    return spawn(ChildSpec{.program = program, .arguments = {"idle"}, .tied = true});
  };
  auto first = idle(temp / "a" / name);
  auto replaced = idle(temp / "b" / name);
  auto other = idle(temp / "other" / (name + "-x"));
  ASSERT_TRUE(first && replaced && other);
  // The file the second copy runs from is replaced, as an update does.
  fs::copy_file(PELKO_OS_COPIES_HELPER, temp / "b/new");
  fs::rename(temp / "b/new", temp / "b" / name);
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(replaced->id()) + "/exe", error)
        .native()
        .ends_with(" (deleted)");
  }));

  const fs::path marker = temp / "ended";
  auto ender = spawn(
      ChildSpec{.program = temp / "c" / name, .arguments = {"end", marker.native()}, .tied = true});
  ASSERT_TRUE(ender);
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  EXPECT_TRUE(eventually([&] { return killed(*first); }));
  EXPECT_TRUE(eventually([&] { return killed(*replaced); }));
  EXPECT_TRUE(running(*other));
  EXPECT_TRUE(running(*ender));
}

}  // namespace
}  // namespace pelko::os
