#include "pelko/os/fakes/test_files.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "pelko/base/hex.hpp"
#include "pelko/base/random.hpp"

namespace pelko::os {

TempFolder::TempFolder() {
  // Random names keep tests that run in parallel, in any process, apart.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 12> name{};
    base::system_random().fill(name);
    path_ = std::filesystem::temp_directory_path() / ("pelko-os-" + base::hex_encode(name));
    if (std::filesystem::create_directory(path_)) return;
  }
  throw std::runtime_error("could not make a temporary folder");
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string file_text(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> bytes = file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void put_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  put_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) throw std::runtime_error("could not write " + path.string());
}

unsigned file_mode(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions() &
                               std::filesystem::perms::mask);
}

}  // namespace pelko::os
