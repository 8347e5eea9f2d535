#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::os {

// A new, empty folder of a test's own under the system's temporary folder, removed with all it
// holds when dropped.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path);
// The whole content of a file as text; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);
// Makes `bytes` the whole content of a file, creating it with the default mode.
void put_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void put_file(const std::filesystem::path& path, std::string_view bytes);
// The permission bits of a file or folder, e.g. 0600.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace pelko::os
