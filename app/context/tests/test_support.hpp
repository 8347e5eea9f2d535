#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::app::testing_support {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// The standard output of a shell command, or nothing when it does not end with status 0.
inline std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, got);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

inline bool tool_runs(const std::string& check) {
  return run_command(check + " >/dev/null 2>&1").has_value();
}

// A fresh folder for one test, removed with it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "pelko-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The page sources the build embeds (the build passes their paths).
inline std::vector<std::filesystem::path> page_sources() {
  std::vector<std::filesystem::path> paths;
  std::string_view list = PELKO_PAGE_SOURCES;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    paths.emplace_back(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return paths;
}

// A shell word that stands for `text` exactly.
inline std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace pelko::app::testing_support

// Skips the test when a tool it needs cannot run here, and fails it instead under CI.
#define PELKO_REQUIRE_TOOL(check)                                                      \
  do {                                                                                 \
    if (!::pelko::app::testing_support::tool_runs(check)) {                            \
      if (::pelko::app::testing_support::under_ci()) FAIL() << "cannot run " << check; \
      GTEST_SKIP() << "cannot run " << check;                                          \
    }                                                                                  \
  } while (false)
