#include "pelko/core/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "pelko/base/utf8.hpp"
#include "pelko/core/names.hpp"
#include "update_unsigned.hpp"

namespace pelko::core {

const std::string_view kUpdateBase = PELKO_UPDATE_BASE;

namespace {

constexpr std::string_view kNewest = "This is already the newest Pelko.";
constexpr std::string_view kCouldNotStart = "The update couldn't start: ";
constexpr std::string_view kStopped = "The download stopped.";

// A manifest is two short lines; anything larger is not one of ours and is never parsed.
constexpr std::size_t kManifestCap = 64 * 1024;

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key setting is checked when the program is built, so a bad one never ships.
consteval UpdateKey key_from_hex(std::string_view text) {
  if (text.size() != 128) throw "the update key must be 128 hex digits";
  UpdateKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) throw "the update key must be 128 hex digits";
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

constexpr UpdateKey kBuiltInKey = key_from_hex(PELKO_UPDATE_KEY);

std::string errno_text(int error) { return std::generic_category().message(error); }

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The manifest file's text, refused unread beyond the cap.
std::expected<std::string, std::string> read_manifest(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  std::string text(kManifestCap + 1, '\0');
  errno = 0;
  const std::size_t got = std::fread(text.data(), 1, text.size(), file.get());
  if (std::ferror(file.get())) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  if (got > kManifestCap) return std::unexpected(std::string(kUpdateUnsigned));
  text.resize(got);
  if (!base::utf8_valid(text)) return std::unexpected(errno_text(EILSEQ));
  return text;
}

void set_state(Updater& updater, UpdateState state) {
  std::lock_guard lock(updater.mutex);
  updater.state = std::move(state);
}

// Starts the verified new program file to install itself; it outlives this program.
std::expected<void, std::string> start_program(Updater& updater,
                                               const std::filesystem::path& program) {
  std::error_code error;
  std::filesystem::permissions(program, std::filesystem::perms(0755),
                               std::filesystem::perm_options::replace, error);
  if (error) return std::unexpected(error.message());
  os::ChildSpec spec;
  spec.program = program;
  spec.arguments = {"--quiet"};
  spec.working_folder = updater.folder;
  return updater.launcher->start_detached(spec);
}

}  // namespace

const UpdateKey& update_public_key() { return kBuiltInKey; }

std::expected<std::filesystem::path, std::string> update_check(Updater& updater,
                                                               std::string_view running_version) {
  std::error_code error;
  std::filesystem::remove_all(updater.folder, error);
  error.clear();
  std::filesystem::create_directories(updater.folder, error);
  if (error) return std::unexpected(error.message());

  const std::int64_t seconds =
      std::max<std::int64_t>(0, updater.clock->wall_now_ns() / 1'000'000'000);
  const std::string manifest_address =
      fmt::format(fmt::runtime(names::kUpdateManifestAddress), updater.base, seconds);
  const std::filesystem::path manifest_path = updater.folder / names::kUpdateManifest;
  if (auto fetched = fetch_file(updater.slot, manifest_address, manifest_path, updater.curl);
      !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  auto text = read_manifest(manifest_path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = update_manifest_check(*text, updater.key);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (update_version_compare(manifest->version, running_version) != std::strong_ordering::greater) {
    return std::unexpected(std::string(kNewest));
  }

  const std::array<ModelFile, 1> table{
      ModelFile{fmt::format(fmt::runtime(names::kUpdateProgramFile), manifest->version),
                manifest->size, manifest->sha256}};
  const std::string installer_address =
      fmt::format(fmt::runtime(names::kUpdateInstallerAddress), updater.base, manifest->version);
  const AddressFunction address = [&](std::string_view, std::string_view) {
    return installer_address;
  };
  fetch_download(updater.slot, updater.folder, updater.base, address, table, updater.curl);

  if (auto state = download_state(updater.slot);
      auto* failed = std::get_if<DownloadFailed>(&state)) {
    return std::unexpected(std::move(failed->text));
  }
  if (!models_present(updater.folder, table)) return std::unexpected(std::string(kStopped));
  return updater.folder / table[0].name;
}

void update_run(Updater& updater, std::string_view running_version) {
  {
    std::lock_guard lock(updater.mutex);
    if (std::holds_alternative<UpdateGetting>(updater.state) ||
        std::holds_alternative<UpdateInstalling>(updater.state)) {
      return;
    }
    updater.state = UpdateGetting{0};
  }
  auto program = update_check(updater, running_version);
  if (!program) {
    set_state(updater, UpdateFailed{std::move(program.error())});
    return;
  }
  if (auto started = start_program(updater, *program); !started) {
    set_state(updater, UpdateFailed{std::string(kCouldNotStart) + started.error()});
    return;
  }
  set_state(updater, UpdateInstalling{});
}

UpdateState update_state_get(Updater& updater) {
  std::lock_guard lock(updater.mutex);
  if (std::holds_alternative<UpdateGetting>(updater.state)) {
    std::lock_guard slot_lock(updater.slot.mutex);
    if (const auto* getting = std::get_if<DownloadGetting>(&updater.slot.state)) {
      return UpdateGetting{getting->percent};
    }
  }
  return updater.state;
}

}  // namespace pelko::core
