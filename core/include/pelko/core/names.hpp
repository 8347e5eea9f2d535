#pragma once

#include <string_view>

// Names and numbers the service, the shell and their tests share. Code takes them from here and
// never writes them out again.
namespace pelko::core::names {

// The program's identifier (folders, settings, the shell's single-instance name).
inline constexpr std::string_view kIdentifier = "cc.pelko.desktop";
// The version this build reports.
inline constexpr std::string_view kVersion = "0.3.7";

// The screen-model server: its program in the server folder, the server folder's subfolder with
// the GPU backend, and that backend's library, named to the server whether or not it exists.
inline constexpr std::string_view kServerProgram = "llama-server";
inline constexpr std::string_view kServerGpuFolder = "vulkan";
inline constexpr std::string_view kServerGpuBackend = "libggml-vulkan.so";

// The self-update: the manifest's file name and address (the downloads address, then the time in
// whole seconds since 1970), the new program file's name in the update folder (with the offered
// version) and its address (the downloads address, then the version).
inline constexpr std::string_view kUpdateManifest = "update.txt";
inline constexpr std::string_view kUpdateManifestAddress = "{}/update.txt?t={}";
inline constexpr std::string_view kUpdateProgramFile = "Pelko-{}";
inline constexpr std::string_view kUpdateInstallerAddress = "{}/Pelko-Setup.exe?v={}";

// The program's name as the user sees it: box titles, the menu entry, the uninstall entry.
inline constexpr std::string_view kProgramName = "Pelko";
// The installed program's file name, in the install folder.
inline constexpr std::string_view kProgramFile = "Pelko";

}  // namespace pelko::core::names
