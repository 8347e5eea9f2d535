#include "pelko/core/fakecurl/fake_curl.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "pelko/base/hex.hpp"

namespace pelko::core::fakecurl {
namespace {

constexpr const char* kMapVariable = "PELKO_FAKE_CURL_MAP";

std::filesystem::path map_path(const std::filesystem::path& folder) {
  return folder / "routes.map";
}

}  // namespace

FakeCurl::FakeCurl(std::filesystem::path folder) : folder_(std::move(folder)) {
  write_map();
  if (::setenv(kMapVariable, map_path(folder_).c_str(), 1) != 0) {
    throw std::runtime_error("cannot set the fake curl's map variable");
  }
}

FakeCurl::~FakeCurl() { ::unsetenv(kMapVariable); }

std::filesystem::path FakeCurl::program() { return PELKO_FAKE_CURL_PROGRAM; }

void FakeCurl::serve(const Route& route) {
  std::erase_if(routes_, [&](const Route& r) { return r.address == route.address; });
  routes_.push_back(route);
  write_map();
}

// One route a line, its fields separated by tabs, "-" for no gate and no limit.
void FakeCurl::write_map() const {
  std::ofstream out(map_path(folder_), std::ios::trunc);
  for (const Route& r : routes_) {
    out << r.address << '\t' << r.source.string() << '\t' << r.exit_code << '\t'
        << (r.limit ? std::to_string(*r.limit) : "-") << '\t' << r.chunk << '\t'
        << (r.gate.empty() ? "-" : r.gate.string()) << '\t' << r.gate_at << '\t'
        << (r.ignore_term ? 1 : 0) << '\n';
  }
  if (!out.flush()) throw std::runtime_error("cannot write the fake curl's map");
}

std::vector<CurlRun> FakeCurl::runs() const {
  std::vector<CurlRun> runs;
  std::ifstream in(map_path(folder_).string() + ".log");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.rfind('\t');
    CurlRun run;
    run.address = line.substr(0, tab);
    if (tab != std::string::npos) run.from = std::stoull(line.substr(tab + 1));
    runs.push_back(std::move(run));
  }
  return runs;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return base::hex_encode(digest);
}

std::chrono::nanoseconds PollClock::monotonic_now() const {
  return base::system_clock().monotonic_now();
}

std::int64_t PollClock::wall_now_ns() const { return base::system_clock().wall_now_ns(); }

void PollClock::sleep_for(std::chrono::nanoseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int count = ++sleeps_;
  if (on_sleep) on_sleep(count);
}

void PollClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::chrono::nanoseconds deadline) const {
  base::system_clock().wait_until(cv, lock, deadline);
}

base::ClockWatch PollClock::watch(std::function<void()> wake) {
  return base::system_clock().watch(std::move(wake));
}

}  // namespace pelko::core::fakecurl
