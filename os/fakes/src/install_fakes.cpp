#include <fmt/format.h>

#include <algorithm>

#include "pelko/os/fakes/call_log.hpp"
#include "pelko/os/fakes/fake_file_steps.hpp"
#include "pelko/os/fakes/recording_desktop.hpp"
#include "pelko/os/fakes/recording_dialogs.hpp"

namespace pelko::os::fakes {
namespace {

void log_to(CallLog* log, std::string call) {
  if (log != nullptr) log->add(std::move(call));
}

FileError missing_error() {
  return FileError{.text = "No such file or directory", .missing = true};
}

bool is_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

}  // namespace

void CallLog::add(std::string call) {
  const std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

void CallLog::clear() {
  const std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeFileSteps::put(const std::filesystem::path& path, std::vector<std::uint8_t> bytes,
                        unsigned mode) {
  put_folder(path.parent_path());
  const std::lock_guard lock(mutex_);
  files_[path] = File{std::move(bytes), mode};
}

void FakeFileSteps::put_folder(const std::filesystem::path& folder) {
  const std::lock_guard lock(mutex_);
  for (std::filesystem::path at = folder; !at.empty() && at != at.root_path();
       at = at.parent_path()) {
    folders_.insert(at);
  }
}

std::optional<FakeFileSteps::File> FakeFileSteps::file(const std::filesystem::path& path) const {
  const std::lock_guard lock(mutex_);
  const auto found = files_.find(path);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

bool FakeFileSteps::has_folder(const std::filesystem::path& folder) const {
  const std::lock_guard lock(mutex_);
  return folders_.contains(folder);
}

std::optional<FileError> FakeFileSteps::step(std::string call, std::string_view operation) {
  log_to(log_, std::move(call));
  return failures_.next(operation);
}

bool FakeFileSteps::exists_locked(const std::filesystem::path& path) const {
  return files_.contains(path) || folders_.contains(path) || path == path.root_path();
}

std::expected<std::vector<std::uint8_t>, FileError> FakeFileSteps::read(
    const std::filesystem::path& path, std::size_t max_bytes) {
  if (auto failure = step("read " + path.native(), "read")) return std::unexpected(*failure);
  const std::lock_guard lock(mutex_);
  const auto found = files_.find(path);
  if (found == files_.end()) return std::unexpected(missing_error());
  if (found->second.bytes.size() > max_bytes) {
    return std::unexpected(FileError{.text = "File too large"});
  }
  return found->second.bytes;
}

std::expected<void, FileError> FakeFileSteps::create_folders(const std::filesystem::path& folder) {
  if (auto failure = step("create_folders " + folder.native(), "create_folders")) {
    return std::unexpected(*failure);
  }
  put_folder(folder);
  return {};
}

std::expected<void, FileError> FakeFileSteps::write(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes,
                                                    unsigned mode) {
  if (auto failure = step(fmt::format("write {} {:o}", path.native(), mode), "write")) {
    return std::unexpected(*failure);
  }
  const std::lock_guard lock(mutex_);
  if (!folders_.contains(path.parent_path())) return std::unexpected(missing_error());
  files_[path] = File{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), mode};
  return {};
}

std::expected<void, FileError> FakeFileSteps::rename(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  if (auto failure = step("rename " + from.native() + " " + to.native(), "rename")) {
    return std::unexpected(*failure);
  }
  const std::lock_guard lock(mutex_);
  const auto found = files_.find(from);
  if (found == files_.end() || !folders_.contains(to.parent_path())) {
    return std::unexpected(missing_error());
  }
  File moved = std::move(found->second);
  files_.erase(found);
  files_[to] = std::move(moved);
  return {};
}

std::expected<void, FileError> FakeFileSteps::remove(const std::filesystem::path& path) {
  if (auto failure = step("remove " + path.native(), "remove")) return std::unexpected(*failure);
  const std::lock_guard lock(mutex_);
  if (files_.erase(path) == 1) return {};
  if (!folders_.contains(path)) return std::unexpected(missing_error());
  for (const auto& [file, unused] : files_) {
    if (file.parent_path() == path)
      return std::unexpected(FileError{.text = "Directory not empty"});
  }
  for (const auto& folder : folders_) {
    if (folder.parent_path() == path)
      return std::unexpected(FileError{.text = "Directory not empty"});
  }
  folders_.erase(path);
  return {};
}

std::expected<void, FileError> FakeFileSteps::remove_all(const std::filesystem::path& path) {
  if (auto failure = step("remove_all " + path.native(), "remove_all")) {
    return std::unexpected(*failure);
  }
  const std::lock_guard lock(mutex_);
  if (!exists_locked(path)) return std::unexpected(missing_error());
  std::erase_if(files_, [&](const auto& item) { return is_under(item.first, path); });
  std::erase_if(folders_, [&](const auto& folder) { return is_under(folder, path); });
  return {};
}

bool FakeFileSteps::exists(const std::filesystem::path& path) {
  const std::lock_guard lock(mutex_);
  return exists_locked(path);
}

std::expected<std::filesystem::path, std::string> FakeFolders::canonical(
    const std::filesystem::path& path) const {
  std::filesystem::path resolved = path.lexically_normal();
  for (const auto& [link, target] : links) {
    if (!is_under(resolved, link)) continue;
    std::filesystem::path rest = resolved.lexically_relative(link);
    resolved = (rest == "." ? target : target / rest).lexically_normal();
    break;
  }
  if (files != nullptr && !files->file(resolved)) {
    return std::unexpected(std::string("No such file or directory"));
  }
  return resolved;
}

void RecordingDialogs::answer_next(int answer) {
  const std::lock_guard lock(mutex_);
  answers_.push_back(answer);
}

std::vector<RecordingDialogs::Box> RecordingDialogs::boxes() const {
  const std::lock_guard lock(mutex_);
  return boxes_;
}

int RecordingDialogs::show(std::string_view title, std::string_view text, std::uint32_t style) {
  log_to(log_,
         std::string((style & 0xF) == kDialogOkCancel ? "ask " : "tell ") + std::string(text));
  const std::lock_guard lock(mutex_);
  boxes_.push_back(Box{std::string(title), std::string(text), style});
  if (answers_.empty()) return fallback_answer_;
  const int answer = answers_.front();
  answers_.pop_front();
  return answer;
}

std::vector<std::pair<std::string, std::string>> RecordingUninstallStore::values(
    const std::filesystem::path& entry) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(entry);
  if (found == entries_.end()) return {};
  return found->second;
}

bool RecordingUninstallStore::has(const std::filesystem::path& entry) const {
  const std::lock_guard lock(mutex_);
  return entries_.contains(entry);
}

std::expected<void, std::string> RecordingUninstallStore::set(const std::filesystem::path& entry,
                                                              std::string_view name,
                                                              std::string value) {
  log_to(log_, fmt::format("set {}={}", name, value));
  if (auto failure = failures_.next("set")) return std::unexpected(*failure);
  const std::lock_guard lock(mutex_);
  auto& values = entries_[entry];
  for (auto& [existing, old] : values) {
    if (existing == name) {
      old = std::move(value);
      return {};
    }
  }
  values.emplace_back(std::string(name), std::move(value));
  return {};
}

std::expected<void, std::string> RecordingUninstallStore::set_text(
    const std::filesystem::path& entry, std::string_view name, std::string_view value) {
  return set(entry, name, std::string(value));
}

std::expected<void, std::string> RecordingUninstallStore::set_number(
    const std::filesystem::path& entry, std::string_view name, std::uint32_t value) {
  return set(entry, name, std::to_string(value));
}

std::expected<void, std::string> RecordingUninstallStore::remove(
    const std::filesystem::path& entry) {
  log_to(log_, "forget " + entry.native());
  if (auto failure = failures_.next("forget")) return std::unexpected(*failure);
  const std::lock_guard lock(mutex_);
  if (entries_.erase(entry) == 0) return std::unexpected(std::string("No such file or directory"));
  return {};
}

std::expected<void, std::string> RecordingShortcuts::save(
    const std::filesystem::path& link, std::string_view name, const std::filesystem::path& target,
    const std::filesystem::path& working_folder) {
  log_to(log_, fmt::format("shortcut {} {} {} {}", link.native(), name, target.native(),
                           working_folder.native()));
  if (auto failure = failures_.next("save")) return std::unexpected(*failure);
  return {};
}

void RecordingCopies::end_others(std::string_view file_name) {
  log_to(log_, "end " + std::string(file_name));
}

}  // namespace pelko::os::fakes
