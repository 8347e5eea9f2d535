#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pelko/os/copies.hpp"
#include "pelko/os/fakes/call_log.hpp"
#include "pelko/os/shortcuts.hpp"
#include "pelko/os/uninstall_store.hpp"

namespace pelko::os::fakes {

// Entries in memory. Logged as "set <name>=<value>" and "forget <entry>"; each of set_text,
// set_number ("set") and remove ("forget") fails when its plan says so. Safe from any thread.
class RecordingUninstallStore final : public UninstallStore {
 public:
  explicit RecordingUninstallStore(CallLog* log = nullptr) : log_(log) {}

  FailurePlan<std::string>& failures() { return failures_; }
  // The values of an entry in the order they were first set, each written as text.
  std::vector<std::pair<std::string, std::string>> values(const std::filesystem::path& entry) const;
  bool has(const std::filesystem::path& entry) const;

  std::expected<void, std::string> set_text(const std::filesystem::path& entry,
                                            std::string_view name, std::string_view value) override;
  std::expected<void, std::string> set_number(const std::filesystem::path& entry,
                                              std::string_view name, std::uint32_t value) override;
  std::expected<void, std::string> remove(const std::filesystem::path& entry) override;

 private:
  std::expected<void, std::string> set(const std::filesystem::path& entry, std::string_view name,
                                       std::string value);

  CallLog* log_;
  FailurePlan<std::string> failures_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::vector<std::pair<std::string, std::string>>> entries_;
};

// Saves nothing; logged as "shortcut <link> <name> <target> <folder>"; fails ("save") when its
// plan says so. Safe from any thread.
class RecordingShortcuts final : public Shortcuts {
 public:
  explicit RecordingShortcuts(CallLog* log = nullptr) : log_(log) {}

  FailurePlan<std::string>& failures() { return failures_; }

  std::expected<void, std::string> save(const std::filesystem::path& link, std::string_view name,
                                        const std::filesystem::path& target,
                                        const std::filesystem::path& working_folder) override;

 private:
  CallLog* log_;
  FailurePlan<std::string> failures_;
};

// Kills nothing; logged as "end <file name>".
class RecordingCopies final : public ProgramCopies {
 public:
  explicit RecordingCopies(CallLog* log = nullptr) : log_(log) {}
  void end_others(std::string_view file_name) override;

 private:
  CallLog* log_;
};

}  // namespace pelko::os::fakes
