/*
 * Downloads a table of files through a curl child process, verifies each one and moves it into
 * place. fetch_download claims the slot, then download_table takes the rows in order: run_curl
 * fills a ".part" file, its SHA-256 is compared, and only then is it renamed to its final name.
 * Other threads share the slot: its state is read and written under its mutex, while the cancel
 * flag is read without it. fetch_file uses the same curl loop for a single file, without the size
 * limit, hash or progress.
 */
#include "pelko/core/fetch.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "download_percent.hpp"
#include "pelko/base/hex.hpp"
#include "pelko/os/files.hpp"
#include "pelko/os/process.hpp"

namespace pelko::core {

const std::string_view kScreenModelBase = PELKO_SCREEN_MODEL_BASE;

// The array is static, so the returned span stays valid for the whole run. Size and hash must both
// match the file served, or its download ends as damaged.
std::span<const ModelFile> screen_model_files() {
  static const std::array<ModelFile, 2> files{{
      {"UI-Venus-1.5-2B.Q4_K_M.gguf", 1'282'440'864, PELKO_SCREEN_MODEL_SHA256},
      {"UI-Venus-1.5-2B.mmproj-Q8_0.gguf", 445'053'344, PELKO_SCREEN_PROJECTOR_SHA256},
  }};
  return files;
}

std::span<const ModelFile> tool_model_files() {
  static const std::array<ModelFile, 1> files{{
      {"Fawnlet-ToolCalling.Q4_K_M.gguf", 237'866'336, PELKO_TOOL_MODEL_SHA256},
  }};
  return files;
}

namespace {

// Doubles as a signal: download_table compares an error with this text to tell an oversized file
// from any other stop.
constexpr std::string_view kDamaged = "The download arrived damaged. Please try again.";
constexpr std::string_view kStopped =
    "The download stopped. Check the internet connection and free disk space, then try again. "
    "It carries on where it was.";
constexpr std::string_view kCouldNotStart = "The download couldn't start: ";

constexpr auto kPoll = std::chrono::milliseconds(300);
constexpr std::size_t kHashPiece = std::size_t{1} << 20;

// Fail on HTTP errors, print nothing, follow redirects over HTTPS only, retry transient
// failures, give up below 1 byte/s for a minute, and resume at the output's current size.
constexpr std::array<std::string_view, 16> kCurlArguments{"--fail",     "--silent",
                                                          "--location", "--proto",
                                                          "=https",     "--proto-redir",
                                                          "=https",     "--retry",
                                                          "5",          "--speed-limit",
                                                          "1",          "--speed-time",
                                                          "60",         "-C",
                                                          "-",          "-o"};

// The size of a file; nothing when it is missing or cannot be read.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// Closes the file on every way out of sha256_file; unique_ptr does not call it for a null pointer.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The SHA-256 of a file as lower-case hex, read in 1 MiB pieces through one buffer.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  // Cleared first so that an old errno is not reported; EIO stands in when the failing call sets
  // none.
  errno = 0;
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(errno_text(ENOMEM));
  }
  std::vector<std::uint8_t> piece(kHashPiece);
  while (true) {
    errno = 0;
    const std::size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
    if (got > 0 && EVP_DigestUpdate(context.get(), piece.data(), got) != 1) {
      return std::unexpected(errno_text(ENOMEM));
    }
    // A short read means the end or an error, and ferror tells which. A file of exactly 2 MiB
    // takes two full reads and a third of 0 bytes.
    if (got < piece.size()) {
      if (std::ferror(file.get())) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
      break;
    }
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::unexpected(errno_text(ENOMEM));
  }
  return base::hex_encode(digest);
}

// What a look at a running download decides besides the child's own end.
enum class Look { go_on, oversized };
using LookFunction = std::function<Look()>;

// Runs curl for `address` into `output`, tied to this thread, and looks at it every 300 ms:
// its end, the cancel flag, then `look`. A child that fails, is cancelled or is found
// oversized is killed and reaped before this returns.
std::expected<void, std::string> run_curl(DownloadSlot& slot, const std::filesystem::path& output,
                                          std::string_view address, const Curl& curl,
                                          const LookFunction& look) {
  os::ChildSpec spec;
  spec.program = curl.program;
  spec.arguments.assign(kCurlArguments.begin(), kCurlArguments.end());
  // The fixed arguments end in "-o", so the output path has to come directly after them.
  spec.arguments.push_back(output.string());
  spec.arguments.emplace_back(address);
  spec.tied = true;
  auto started = os::spawn(spec);
  if (!started) return std::unexpected(std::string(kCouldNotStart) + started.error());
  os::Child& child = *started;

  // The wait after the kill reaps the child and makes sure that it no longer writes to the output
  // when the caller goes on to remove that file.
  auto stop = [&](std::string_view text) -> std::expected<void, std::string> {
    (void)child.kill();
    (void)child.wait();
    return std::unexpected(std::string(text));
  };
  while (true) {
    // Two layers: the outer one fails when the child cannot be queried, the inner one stays empty
    // while it is still running.
    const auto ended = child.try_wait();
    if (!ended) return stop(kStopped);
    if (ended->has_value()) {
      if ((*ended)->success()) return {};
      return stop(kStopped);
    }
    // Checked after the child's end, so a download that has just finished counts as a success.
    // Otherwise a cancel is noticed after at most about one pause.
    if (slot.cancel.load()) return stop(kStopped);
    if (look && look() == Look::oversized) return stop(kDamaged);
    curl.clock->sleep_for(kPoll);
  }
}

std::expected<void, std::string> download_table(
    DownloadSlot& slot, const std::filesystem::path& folder, std::string_view base,
    const AddressFunction& address, std::span<const ModelFile> table, const Curl& curl) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());

  std::uint64_t total = 0;
  // Finished files count towards the total too, so a resumed table starts at the percentage it had
  // reached.
  for (const ModelFile& row : table) total = saturating_add(total, row.size);
  std::uint64_t done = 0;

  for (const ModelFile& row : table) {
    const std::filesystem::path finished = folder / row.name;
    const std::filesystem::path part = folder / (row.name + ".part");
    // A missing file has no size and never equals the row's. Size alone decides here, which spares
    // hashing large files again on each run.
    if (size_of(finished) == row.size) {
      done = saturating_add(done, row.size);
      continue;
    }
    std::optional<std::uint64_t> part_size = size_of(part);
    // Resuming can only append, so a part that is already too long has to be started afresh.
    if (part_size && *part_size > row.size) {
      remove_quietly(part);
      part_size.reset();
    }
    // A part of exactly the right size, left by a run that ended before the rename, skips curl and
    // goes straight to the hash.
    if (!part_size || *part_size < row.size) {
      auto look = [&] {
        const std::uint64_t now = size_of(part).value_or(0);
        // Bytes past the row's size mean a wrong file; curl would go on filling the disk.
        if (now > row.size) return Look::oversized;
        const std::uint8_t percent = download_percent(now, done, total);
        std::lock_guard lock(slot.mutex);
        slot.state = DownloadGetting{percent};
        return Look::go_on;
      };
      auto ran = run_curl(slot, part, address(base, row.name), curl, look);
      if (!ran) {
        // After a cancel or a lost connection the part is kept, and curl's "-C -" continues from
        // its size next time.
        if (ran.error() == kDamaged) remove_quietly(part);
        return ran;
      }
    }
    auto digest = sha256_file(part);
    if (!digest) return std::unexpected(std::move(digest.error()));
    // Wrong bytes cannot be mended by resuming, so the part goes and the next try starts from
    // zero.
    if (*digest != row.sha256) {
      remove_quietly(part);
      return std::unexpected(std::string(kDamaged));
    }
    // The rename comes last because both models_present and the next run take a file of the right
    // name and size as finished.
    if (auto moved = os::replace_file(part, finished); !moved) return moved;
    done = saturating_add(done, row.size);
  }
  return {};
}

}  // namespace

// Compared before adding, since UINT64_MAX - b cannot wrap while a + b can.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint8_t download_percent(std::uint64_t part_size, std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const std::uint64_t have = saturating_add(part_size, done);
  // Returning here keeps the quotient below 100, so it fits the 8-bit result.
  if (have >= total) return 100;
  __extension__ using Wide = unsigned __int128;
  // The product is taken in 128 bits because have * 100 could exceed 64. With the first screen
  // model file done and the second not begun, 1282440864 * 100 / 1727494208 gives 74.
  return static_cast<std::uint8_t>(static_cast<Wide>(have) * 100 / total);
}

void fetch_download(DownloadSlot& slot, const std::filesystem::path& folder, std::string_view base,
                    const AddressFunction& address, std::span<const ModelFile> table,
                    const Curl& curl) {
  {
    std::lock_guard lock(slot.mutex);
    // Test and claim happen under one lock, so two callers cannot both start; the later one
    // returns without doing anything. Clearing cancel here keeps an old request from stopping the
    // new run.
    if (std::holds_alternative<DownloadGetting>(slot.state)) return;
    slot.state = DownloadGetting{0};
    slot.cancel.store(false);
  }
  // Run without the mutex, which the progress updates and download_state need in the meantime.
  auto outcome = download_table(slot, folder, base, address, table, curl);
  // run_curl reports a cancel with the same text as a lost connection, so the flag tells them
  // apart: a cancelled download ends idle, not failed.
  const bool cancelled = slot.cancel.load();
  std::lock_guard lock(slot.mutex);
  if (outcome || cancelled) {
    slot.state = DownloadIdle{};
  } else {
    slot.state = DownloadFailed{std::move(outcome.error())};
  }
}

std::expected<void, std::string> fetch_file(DownloadSlot& slot, std::string_view address,
                                            const std::filesystem::path& output, const Curl& curl) {
  // Only the slot's cancel flag is used. It is not cleared here, so one that is already set stops
  // the child at the first look unless it has ended by then.
  return run_curl(slot, output, address, curl, nullptr);
}

std::string download_url(std::string_view base, std::string_view name) {
  std::string url;
  url.reserve(base.size() + 1 + name.size());
  // The slash is added unconditionally and nothing is escaped, so the base comes without a final
  // slash and the name ready for use in a URL.
  url.append(base).append("/").append(name);
  return url;
}

// Looks at sizes only, which makes it cheap to call; an empty table counts as present.
bool models_present(const std::filesystem::path& folder, std::span<const ModelFile> table) {
  for (const ModelFile& row : table) {
    if (size_of(folder / row.name).value_or(0) != row.size) return false;
  }
  return true;
}

DownloadState download_state(DownloadSlot& slot) {
  // The state is copied under the lock, so the caller gets a consistent value that later progress
  // does not change.
  std::lock_guard lock(slot.mutex);
  return slot.state;
}

}  // namespace pelko::core
