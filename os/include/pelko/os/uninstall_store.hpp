#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The entry that tells the desktop how to remove an installed program: named values kept in the
// order they were first written. Errors are the system's texts.
namespace pelko::os {

class UninstallStore {
 public:
  virtual ~UninstallStore() = default;
  // Sets one value of the entry at `entry`, creating the entry when it is missing. Values set
  // before stay; a value set again keeps its place.
  virtual std::expected<void, std::string> set_text(const std::filesystem::path& entry,
                                                    std::string_view name,
                                                    std::string_view value) = 0;
  virtual std::expected<void, std::string> set_number(const std::filesystem::path& entry,
                                                      std::string_view name,
                                                      std::uint32_t value) = 0;
  // Removes the entry with all its values.
  virtual std::expected<void, std::string> remove(const std::filesystem::path& entry) = 0;
};

// Entries as JSON objects in files, each value written through a temporary sibling renamed into
// place. Safe from any thread for different entries.
UninstallStore& system_uninstall_store();

}  // namespace pelko::os
