// The fake curl program: checks the download command's fixed arguments, then serves the route
// of its address from the map named by PELKO_FAKE_CURL_MAP, appending to the output from its
// current size, and logs the run beside the map.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::array<std::string_view, 16> kFixed{"--fail",     "--silent",
                                                  "--location", "--proto",
                                                  "=https",     "--proto-redir",
                                                  "=https",     "--retry",
                                                  "5",          "--speed-limit",
                                                  "1",          "--speed-time",
                                                  "60",         "-C",
                                                  "-",          "-o"};

struct Route {
  std::string address;
  std::string source;
  int exit_code = 0;
  std::optional<std::uint64_t> limit;
  std::uint64_t chunk = 1;
  std::string gate;
  std::uint64_t gate_at = 0;
  bool ignore_term = false;
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

std::optional<Route> find_route(const std::string& map, const std::string& address) {
  std::ifstream in(map);
  std::string line;
  while (std::getline(in, line)) {
    const auto f = split_tabs(line);
    if (f.size() != 8 || f[0] != address) continue;
    Route r;
    r.address = f[0];
    r.source = f[1];
    r.exit_code = std::stoi(f[2]);
    if (f[3] != "-") r.limit = std::stoull(f[3]);
    r.chunk = std::max<std::uint64_t>(1, std::stoull(f[4]));
    if (f[5] != "-") r.gate = f[5];
    r.gate_at = std::stoull(f[6]);
    r.ignore_term = f[7] == "1";
    return r;
  }
  return std::nullopt;
}

void log_run(const std::string& map, std::string_view what, std::uint64_t from) {
  std::ofstream(map + ".log", std::ios::app) << what << '\t' << from << '\n';
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  const char* map_variable = std::getenv("PELKO_FAKE_CURL_MAP");
  if (map_variable == nullptr) return 2;
  const std::string map = map_variable;

  bool fixed_ok = argc == static_cast<int>(kFixed.size()) + 3;
  for (std::size_t i = 0; fixed_ok && i < kFixed.size(); ++i) fixed_ok = argv[i + 1] == kFixed[i];
  if (!fixed_ok) {
    log_run(map, "bad arguments", 0);
    return 2;
  }
  const std::filesystem::path output = argv[argc - 2];
  const std::string address = argv[argc - 1];
  const std::uint64_t from = size_or_zero(output);
  log_run(map, address, from);

  const auto route = find_route(map, address);
  if (!route) return 22;
  if (route->ignore_term) std::signal(SIGTERM, SIG_IGN);

  std::ifstream source(route->source, std::ios::binary);
  if (!source) return route->exit_code;
  source.seekg(static_cast<std::streamoff>(from));
  std::ofstream out(output, std::ios::binary | std::ios::app);
  std::uint64_t position = from;
  std::uint64_t left = route->limit.value_or(UINT64_MAX);
  std::vector<char> chunk;
  while (left > 0 && source) {
    if (!route->gate.empty() && position >= route->gate_at) {
      while (!std::filesystem::exists(route->gate)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    chunk.resize(static_cast<std::size_t>(std::min(left, route->chunk)));
    source.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::uint64_t>(source.gcount());
    if (got == 0) break;
    out.write(chunk.data(), static_cast<std::streamsize>(got));
    out.flush();
    position += got;
    left -= got;
  }
  return route->exit_code;
}
