#include "pelko/os/folders.hpp"

#include <cstdlib>
#include <system_error>

namespace pelko::os {
namespace {

std::optional<std::filesystem::path> absolute_value(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

class SystemFolders final : public Folders {
 public:
  std::optional<std::filesystem::path> local_folder() const override {
    return user_data_folder("LOCALAPPDATA", process_environment());
  }
  std::optional<std::filesystem::path> roaming_folder() const override {
    return user_data_folder("APPDATA", process_environment());
  }
  std::filesystem::path temporary_folder() const override {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : folder;
  }
  std::expected<std::filesystem::path, std::string> running_program() const override {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(error.message());
    return program;
  }
  std::expected<std::filesystem::path, std::string> canonical(
      const std::filesystem::path& path) const override {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) return std::unexpected(error.message());
    return resolved;
  }
};

}  // namespace

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> user_data_folder(std::string_view override_name,
                                                      const EnvironmentLookup& environment) {
  // A set override is taken as it is: a relative one makes the folder unusable rather than
  // quietly choosing another place.
  if (const std::optional<std::string> chosen = environment(override_name)) {
    return absolute_value(chosen);
  }
  if (auto xdg = absolute_value(environment("XDG_DATA_HOME"))) return xdg;
  if (auto home = absolute_value(environment("HOME"))) return *home / ".local/share";
  return std::nullopt;
}

const Folders& system_folders() {
  static const SystemFolders folders;
  return folders;
}

}  // namespace pelko::os
