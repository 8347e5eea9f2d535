#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelko/base/clock.hpp"
#include "pelko/core/names.hpp"
#include "pelko/os/copies.hpp"
#include "pelko/os/dialogs.hpp"
#include "pelko/os/file_steps.hpp"
#include "pelko/os/folders.hpp"
#include "pelko/os/process.hpp"
#include "pelko/os/shortcuts.hpp"
#include "pelko/os/uninstall_store.hpp"

// Installing the running program file for the current user, and removing it again.
namespace pelko::core {

// What installing and uninstalling touch.
struct InstallPlatform {
  const os::Folders& folders;
  os::FileSteps& files;
  os::Dialogs& dialogs;
  os::UninstallStore& store;
  os::Shortcuts& shortcuts;
  os::ProgramCopies& copies;
  os::Launcher& launcher;
  base::Clock& clock;
};

// The real platform of this process.
InstallPlatform system_install_platform();

// Where an install goes, worked out afresh on every run and stored nowhere.
struct InstallPaths {
  std::filesystem::path install_folder;  // local folder / "Programs" / "Pelko"
  std::filesystem::path program;         // install folder / the program's file name
  std::filesystem::path staging;         // install folder / "Pelko.new"
  std::filesystem::path shortcut;        // roaming folder / "applications" / "Pelko.desktop"
  std::filesystem::path entry;           // roaming folder / "Pelko.uninstall.json"
  std::filesystem::path data_folder;     // local folder / the identifier
};

// Nothing when the local or the roaming folder is unusable.
std::optional<InstallPaths> install_paths(const os::Folders& folders,
                                          std::string_view program_file);

// The first step of the program's main. `arguments` is the whole argument list, the program
// path included: "--quiet" and "--uninstall" count wherever they stand. True: start the
// application in this process. False: end now (this process installed and started the
// installed copy, uninstalled, or the user declined). `program_file` is the installed program's
// file name, and the name of the copies ended on the way.
bool setup_main(std::string_view version, std::span<const std::string> arguments,
                std::string_view program_file = names::kProgramFile);
bool setup_main(std::string_view version, std::span<const std::string> arguments,
                const InstallPlatform& platform,
                std::string_view program_file = names::kProgramFile);

// Shows `text` in a box titled "Pelko" with the buttons of `style` (os::kDialogOk or
// os::kDialogOkCancel), kept on top and brought forward, and returns the answer (os::kAnswerOk
// is 1). An empty text shows an empty box.
int message_box(std::string_view text, std::uint32_t style);
int message_box(os::Dialogs& dialogs, std::string_view text, std::uint32_t style);

}  // namespace pelko::core
