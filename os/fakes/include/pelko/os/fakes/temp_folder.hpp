#pragma once

#include <filesystem>
#include <string_view>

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

}  // namespace pelko::os
