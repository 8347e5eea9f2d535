#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/base/clock.hpp"

// A stand-in for the curl program in tests of downloads: it checks the download command's fixed
// arguments, serves files by address, resumes like "-C -" and logs every run.
namespace pelko::core::fakecurl {

// What the fake does for one address.
struct Route {
  std::string address;
  // The file served; one that is missing serves nothing.
  std::filesystem::path source;
  // The exit code after writing (22 is curl's code for an HTTP error).
  int exit_code = 0;
  // At most this many bytes per run.
  std::optional<std::uint64_t> limit;
  std::uint64_t chunk = 64 * 1024;
  // When set, before each chunk that starts at or past byte `gate_at` of the source, waits
  // until this file exists, so a test can hold a download mid-way.
  std::filesystem::path gate;
  std::uint64_t gate_at = 0;
  // Ignores SIGTERM, so only a kill that cannot be ignored ends it while it waits.
  bool ignore_term = false;
};

// One run as the fake logged it.
struct CurlRun {
  std::string address;     // "bad arguments" when the fixed arguments were wrong
  std::uint64_t from = 0;  // the output's size when it started, where it resumed
  bool operator==(const CurlRun&) const = default;
};

// Puts the fake in place for the life of the object: its map and log lie in `folder`, and the
// environment variable PELKO_FAKE_CURL_MAP names the map to every child started meanwhile. Make
// it before any thread starts and keep one at a time. An address without a route exits 22.
class FakeCurl {
 public:
  explicit FakeCurl(std::filesystem::path folder);
  ~FakeCurl();
  FakeCurl(const FakeCurl&) = delete;
  FakeCurl& operator=(const FakeCurl&) = delete;

  // The fake program's path.
  static std::filesystem::path program();
  // Adds a route, replacing one of the same address; later runs see it.
  void serve(const Route& route);
  // Every run so far, in order.
  std::vector<CurlRun> runs() const;

 private:
  void write_map() const;

  std::filesystem::path folder_;
  std::vector<Route> routes_;
};

// A clock whose sleeps are short real sleeps (1 ms), counted, with a hook after each, so a test
// checks "within one poll" by the count and never by wall time. Monotonic and wall time, waits
// and watches are the system clock's.
// The SHA-256 of `bytes` as 64 lower-case hex characters, for the digests of test tables.
std::string sha256_hex(std::string_view bytes);

class PollClock final : public base::Clock {
 public:
  // Called on the sleeping thread after sleep number `count` (from 1). Set it before use.
  std::function<void(int count)> on_sleep;

  int sleeps() const { return sleeps_.load(); }

  std::chrono::nanoseconds monotonic_now() const override;
  std::int64_t wall_now_ns() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::nanoseconds deadline) const override;
  base::ClockWatch watch(std::function<void()> wake) override;

 private:
  std::atomic<int> sleeps_{0};
};

}  // namespace pelko::core::fakecurl
