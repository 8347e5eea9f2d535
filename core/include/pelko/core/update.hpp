#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pelko/base/clock.hpp"
#include "pelko/core/fetch.hpp"
#include "pelko/os/process.hpp"

// The program's self-update: a small manifest signed with ECDSA P-256 names the new version,
// its size and SHA-256; once the signature and every field pass, the new program file is
// downloaded, checked by its digest and started with "--quiet" to install itself.
namespace pelko::core {

struct UpdateIdle {
  bool operator==(const UpdateIdle&) const = default;
};
struct UpdateGetting {
  std::uint8_t percent = 0;  // of the new program file; 0 while the manifest is handled
  bool operator==(const UpdateGetting&) const = default;
};
struct UpdateInstalling {
  bool operator==(const UpdateInstalling&) const = default;
};
struct UpdateFailed {
  std::string text;  // a finished sentence for the user
  bool operator==(const UpdateFailed&) const = default;
};
// Idle until the first update; installing is final for the life of the process.
using UpdateState = std::variant<UpdateIdle, UpdateGetting, UpdateInstalling, UpdateFailed>;

// An ECDSA P-256 public key as its two coordinates, X then Y, 32 big-endian bytes each.
using UpdateKey = std::array<std::uint8_t, 64>;

// The key that signs the maker's manifests, and the downloads address (both build settings).
const UpdateKey& update_public_key();
extern const std::string_view kUpdateBase;

// The self-update record, shared by the shell and the update thread. Set the settings before
// the first update and leave them alone afterwards.
struct Updater {
  explicit Updater(std::filesystem::path update_folder) : folder(std::move(update_folder)) {}
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Everything an update writes goes here; it is emptied at the start of every update.
  const std::filesystem::path folder;

  // Settings: the manifest's key, the downloads address, how downloads run, what starts the
  // new program file, and the clock whose wall time goes into the manifest's address.
  UpdateKey key = update_public_key();
  std::string base{kUpdateBase};
  Curl curl{};
  os::Launcher* launcher = &os::system_launcher();
  base::Clock* clock = &base::system_clock();

  std::mutex mutex;
  UpdateState state;  // guarded by mutex, held only to test and set it or to copy it
  DownloadSlot slot;  // the manifest's and the new program file's downloads
};

// Runs one whole update on the calling thread and leaves its outcome in the state. Returns at
// once while another update runs or after one reached installing.
void update_run(Updater& updater, std::string_view running_version);

// The fetching, checking and downloading steps of an update: the path of the verified new
// program file, or the sentence that says why there is none. Nothing is downloaded before the
// manifest's signature and all its fields have passed.
std::expected<std::filesystem::path, std::string> update_check(Updater& updater,
                                                               std::string_view running_version);

// A copy of the state; while the new program file downloads, with the download's percent.
UpdateState update_state_get(Updater& updater);

// What a verified manifest offers.
struct UpdateManifest {
  std::string version;  // three decimal parts, as written in the manifest
  std::uint64_t size = 0;
  std::string sha256;  // 64 bytes, as written: only lower-case hex matches a download
  bool operator==(const UpdateManifest&) const = default;
};

// Checks a manifest's text (already known to be UTF-8): the signature over its first line by
// `key` first, then the line's four fields. Any failure is the one sentence for an unsigned
// update.
std::expected<UpdateManifest, std::string> update_manifest_check(std::string_view text,
                                                                 const UpdateKey& key);

// Orders version texts by their "."-separated parts as unsigned 32-bit numbers (a part that
// does not read counts as 0); of two lists where one starts the other, the longer is greater.
std::strong_ordering update_version_compare(std::string_view a, std::string_view b);

// True only when `sig_rs` is a 64-byte r‖s signature of `digest` (a SHA-256) that verifies
// with the P-256 public key `key_xy`, which must be a valid point of the curve.
bool ecdsa_p256_verify(std::span<const std::uint8_t, 64> key_xy,
                       std::span<const std::uint8_t, 32> digest,
                       std::span<const std::uint8_t> sig_rs);

}  // namespace pelko::core
