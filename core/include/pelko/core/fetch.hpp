#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pelko/base/clock.hpp"

// Large downloads (the models, the update's installer) run by the system's curl program into a
// ".part" file that the next run resumes, checked by SHA-256 before they take their name. One
// slot per kind of download reports progress and failure and carries the cancel flag.
namespace pelko::core {

// One expected file of a download table.
struct ModelFile {
  std::string name;        // file name inside the target folder
  std::uint64_t size = 0;  // exact size in bytes
  std::string sha256;      // 64 lower-case hex characters

  bool operator==(const ModelFile&) const = default;
};

// The screen model: its weights, then its image projector.
std::span<const ModelFile> screen_model_files();
// Where the screen model's files are downloaded from (`download_url` with a row's name).
extern const std::string_view kScreenModelBase;
// The tool-calling model.
std::span<const ModelFile> tool_model_files();

struct DownloadIdle {
  bool operator==(const DownloadIdle&) const = default;
};
struct DownloadGetting {
  std::uint8_t percent = 0;  // of all bytes of the table
  bool operator==(const DownloadGetting&) const = default;
};
struct DownloadFailed {
  std::string text;  // a finished sentence for the user
  bool operator==(const DownloadFailed&) const = default;
};
// What a slot reports: idle also after a success and after a cancelled download.
using DownloadState = std::variant<DownloadIdle, DownloadGetting, DownloadFailed>;

// One per kind of download, shared by the download's thread and its readers.
struct DownloadSlot {
  std::mutex mutex;
  DownloadState state;  // guarded by mutex, held only for a copy or a store
  // Set to true (one store, from any thread) to cancel the running download; the download
  // notices it at its next look at the child, within 300 ms. Cleared when a download starts.
  std::atomic<bool> cancel{false};
};

// The curl program by absolute path, never looked up in PATH.
inline constexpr std::string_view kCurlProgram = "/usr/bin/curl";

// What runs a download: the program and the clock the watch sleeps on. Tests put a fake program
// and a clock of their own here.
struct Curl {
  std::filesystem::path program{kCurlProgram};
  base::Clock* clock = &base::system_clock();
};

// Given the base address and a file name, that file's address.
using AddressFunction = std::function<std::string(std::string_view base, std::string_view name)>;

// Downloads every missing file of `table` into `folder` (made with its parents) on the calling
// thread, blocking until it ends. The outcome is the slot's final state: idle on success or
// cancel, failed with its sentence otherwise. Returns at once when the slot's download already
// runs. The curl child is tied to the calling thread.
void fetch_download(DownloadSlot& slot, const std::filesystem::path& folder, std::string_view base,
                    const AddressFunction& address, std::span<const ModelFile> table,
                    const Curl& curl = {});

// Fetches one small file to `output` with the same command: no ".part", no digest, no progress.
// The slot's state is left alone; only its cancel flag is watched.
std::expected<void, std::string> fetch_file(DownloadSlot& slot, std::string_view address,
                                            const std::filesystem::path& output,
                                            const Curl& curl = {});

// base + "/" + name, nothing trimmed.
std::string download_url(std::string_view base, std::string_view name);

// True when every file of `table` lies in `folder` with exactly its size (a missing file counts
// as size 0). No digest is computed.
bool models_present(const std::filesystem::path& folder, std::span<const ModelFile> table);

// A copy of the slot's state.
DownloadState download_state(DownloadSlot& slot);

}  // namespace pelko::core
