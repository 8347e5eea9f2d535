#include "pelko/os/fakes/temp_folder.hpp"

#include <array>
#include <cstdint>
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

}  // namespace pelko::os
