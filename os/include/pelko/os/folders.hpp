#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Where the program and its per-user files live, and what a path resolves to.
namespace pelko::os {

// Reads one environment variable: nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvironmentLookup process_environment();

// A per-user data folder: the variable `override_name` when it is set (absolute, or else there
// is no usable folder), otherwise XDG_DATA_HOME when it is absolute, otherwise HOME (absolute)
// joined with ".local/share".
std::optional<std::filesystem::path> user_data_folder(std::string_view override_name,
                                                      const EnvironmentLookup& environment);

class Folders {
 public:
  virtual ~Folders() = default;
  // The per-user folder for this machine's files (LOCALAPPDATA, else the data-folder rule);
  // nothing when there is no usable one.
  virtual std::optional<std::filesystem::path> local_folder() const = 0;
  // The per-user folder for files that follow the user (APPDATA, else the same rule).
  virtual std::optional<std::filesystem::path> roaming_folder() const = 0;
  // The folder for temporary files.
  virtual std::filesystem::path temporary_folder() const = 0;
  // The path of the running program file.
  virtual std::expected<std::filesystem::path, std::string> running_program() const = 0;
  // The absolute path with every link and "." or ".." resolved; the file must exist.
  virtual std::expected<std::filesystem::path, std::string> canonical(
      const std::filesystem::path& path) const = 0;
};

// The real folders of this process. Safe from any thread.
const Folders& system_folders();

}  // namespace pelko::os
