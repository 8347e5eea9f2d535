#include "pelko/core/install.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace pelko::core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kQuiet = "--quiet";
constexpr std::string_view kUninstall = "--uninstall";
// Topmost and brought to the foreground, on top of the caller's buttons.
constexpr std::uint32_t kBoxOnTop = 0x50000;
// Retried file steps: at most this many attempts, this far apart.
constexpr int kAttempts = 21;
constexpr auto kRetryWait = 250ms;
// The program file is read whole; anything larger is not this program.
constexpr std::size_t kMaxProgramBytes = std::size_t{512} << 20;

constexpr std::string_view kInstallQuestion =
    "Install Pelko on this PC?\n\nIt's added to your applications menu, for your account only.";
constexpr std::string_view kUninstallQuestion =
    "Remove Pelko from this PC?\n\nPhones you paired will need a new code if you install it "
    "again.";
constexpr std::string_view kInstallFailed = "Pelko couldn't be installed.\n\n";

// The deletion waits for the ending copies to let go; the paths come in as arguments, so no
// path is ever read as shell text.
constexpr std::string_view kCleanupScript = "sleep 2; rm -f -- \"$1\"; rmdir -- \"$2\"";

bool has_flag(std::span<const std::string> arguments, std::string_view flag) {
  return std::ranges::find(arguments, flag) != arguments.end();
}

void start_installed(const InstallPlatform& platform, const InstallPaths& paths) {
  (void)platform.launcher.start_detached(
      os::ChildSpec{.program = paths.program, .working_folder = paths.install_folder});
}

bool is_installed_copy(const InstallPlatform& platform, const std::filesystem::path& running,
                       const InstallPaths& paths) {
  auto own = platform.folders.canonical(running);
  auto installed = platform.folders.canonical(paths.program);
  return own && installed && *own == *installed;
}

std::expected<void, std::string> rename_with_retries(const InstallPlatform& platform,
                                                     const InstallPaths& paths) {
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto renamed = platform.files.rename(paths.staging, paths.program);
    if (renamed) return {};
    last_error = renamed.error().text;
    if (attempt < kAttempts) platform.clock.sleep_for(kRetryWait);
  }
  (void)platform.files.remove(paths.staging);
  return std::unexpected(last_error);
}

std::expected<void, std::string> write_entry(const InstallPlatform& platform,
                                             const InstallPaths& paths, std::string_view version,
                                             std::size_t program_bytes) {
  const std::string program = paths.program.native();
  const std::string quoted = "\"" + program + "\"";
  const std::pair<std::string_view, std::string> texts[] = {
      {"DisplayName", std::string(names::kProgramName)},
      {"DisplayVersion", std::string(version)},
      {"Publisher", std::string(names::kProgramName)},
      {"DisplayIcon", program},
      {"InstallLocation", paths.install_folder.native()},
      {"UninstallString", quoted + " --uninstall"},
      {"QuietUninstallString", quoted + " --uninstall --quiet"},
  };
  for (const auto& [name, value] : texts) {
    if (auto set = platform.store.set_text(paths.entry, name, value); !set) return set;
  }
  const std::pair<std::string_view, std::uint32_t> numbers[] = {
      {"EstimatedSize", static_cast<std::uint32_t>(program_bytes >> 10)},
      {"NoModify", 1},
      {"NoRepair", 1},
  };
  for (const auto& [name, value] : numbers) {
    if (auto set = platform.store.set_number(paths.entry, name, value); !set) return set;
  }
  return {};
}

// Steps that may fail the install, each failure the text the user is shown.
std::expected<void, std::string> install_steps(const InstallPlatform& platform,
                                               const InstallPaths& paths,
                                               const std::filesystem::path& running,
                                               std::string_view version,
                                               std::string_view program_file) {
  auto bytes = platform.files.read(running, kMaxProgramBytes);
  if (!bytes) return std::unexpected(bytes.error().text);
  if (auto made = platform.files.create_folders(paths.install_folder); !made) {
    return std::unexpected(made.error().text);
  }
  platform.copies.end_others(program_file);
  if (auto wrote = platform.files.write(paths.staging, *bytes, 0755); !wrote) {
    return std::unexpected(wrote.error().text);
  }
  if (auto renamed = rename_with_retries(platform, paths); !renamed) return renamed;
  (void)platform.files.create_folders(paths.shortcut.parent_path());
  if (auto saved = platform.shortcuts.save(paths.shortcut, names::kProgramName, paths.program,
                                           paths.install_folder);
      !saved) {
    return saved;
  }
  return write_entry(platform, paths, version, bytes->size());
}

bool install(const InstallPlatform& platform, const InstallPaths& paths,
             const std::filesystem::path& running, std::string_view version, bool quiet,
             std::string_view program_file) {
  if (is_installed_copy(platform, running, paths)) return true;
  if (!quiet &&
      message_box(platform.dialogs, kInstallQuestion, os::kDialogOkCancel) != os::kAnswerOk) {
    return false;
  }
  auto installed = install_steps(platform, paths, running, version, program_file);
  if (!installed) {
    if (platform.files.exists(paths.program)) start_installed(platform, paths);
    message_box(platform.dialogs, std::string(kInstallFailed) + installed.error(), os::kDialogOk);
    return false;
  }
  start_installed(platform, paths);
  return false;
}

void remove_data_folder(const InstallPlatform& platform, const InstallPaths& paths) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto removed = platform.files.remove_all(paths.data_folder);
    if (removed || removed.error().missing) return;
    if (attempt < kAttempts) platform.clock.sleep_for(kRetryWait);
  }
}

bool uninstall(const InstallPlatform& platform, const InstallPaths& paths, bool quiet,
               std::string_view program_file) {
  if (!quiet &&
      message_box(platform.dialogs, kUninstallQuestion, os::kDialogOkCancel) != os::kAnswerOk) {
    return false;
  }
  platform.copies.end_others(program_file);
  (void)platform.files.remove(paths.shortcut);
  (void)platform.store.remove(paths.entry);
  remove_data_folder(platform, paths);
  // Run from the temporary folder, so the install folder is not in use when it goes.
  (void)platform.launcher.start_detached(os::ChildSpec{
      .program = "/bin/sh",
      .arguments = {"-c", std::string(kCleanupScript), "pelko-cleanup", paths.program.native(),
                    paths.install_folder.native()},
      .working_folder = platform.folders.temporary_folder(),
  });
  return false;
}

}  // namespace

InstallPlatform system_install_platform() {
  return InstallPlatform{
      .folders = os::system_folders(),
      .files = os::system_file_steps(),
      .dialogs = os::system_dialogs(),
      .store = os::system_uninstall_store(),
      .shortcuts = os::system_shortcuts(),
      .copies = os::system_program_copies(),
      .launcher = os::system_launcher(),
      .clock = base::system_clock(),
  };
}

std::optional<InstallPaths> install_paths(const os::Folders& folders,
                                          std::string_view program_file) {
  const std::optional<std::filesystem::path> local = folders.local_folder();
  const std::optional<std::filesystem::path> roaming = folders.roaming_folder();
  if (!local || !roaming) return std::nullopt;
  const std::string name(names::kProgramName);
  InstallPaths paths;
  paths.install_folder = *local / "Programs" / name;
  paths.program = paths.install_folder / program_file;
  paths.staging = paths.install_folder / (name + ".new");
  paths.shortcut = *roaming / "applications" / (name + ".desktop");
  paths.entry = *roaming / (name + ".uninstall.json");
  paths.data_folder = *local / names::kIdentifier;
  return paths;
}

bool setup_main(std::string_view version, std::span<const std::string> arguments,
                std::string_view program_file) {
  return setup_main(version, arguments, system_install_platform(), program_file);
}

bool setup_main(std::string_view version, std::span<const std::string> arguments,
                const InstallPlatform& platform, std::string_view program_file) {
  auto running = platform.folders.running_program();
  const std::optional<InstallPaths> paths = install_paths(platform.folders, program_file);
  if (!running || !paths) return true;
  const bool quiet = has_flag(arguments, kQuiet);
  if (has_flag(arguments, kUninstall)) return uninstall(platform, *paths, quiet, program_file);
  return install(platform, *paths, *running, version, quiet, program_file);
}

int message_box(std::string_view text, std::uint32_t style) {
  return message_box(os::system_dialogs(), text, style);
}

int message_box(os::Dialogs& dialogs, std::string_view text, std::uint32_t style) {
  return dialogs.show(names::kProgramName, text, style | kBoxOnTop);
}

}  // namespace pelko::core
