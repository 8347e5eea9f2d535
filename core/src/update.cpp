#include "pelko/core/update.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "pelko/base/base64.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/core/names.hpp"

namespace pelko::core {

const std::string_view kUpdateBase = PELKO_UPDATE_BASE;

namespace {

constexpr std::string_view kUnsigned = "The update isn't signed by Pelko, so it wasn't used.";
constexpr std::string_view kNewest = "This is already the newest Pelko.";
constexpr std::string_view kCouldNotStart = "The update couldn't start: ";
constexpr std::string_view kStopped = "The download stopped.";
constexpr std::string_view kProductTag = "pelko-update";

// A manifest is two short lines; anything larger is not one of ours and is never parsed.
constexpr std::size_t kManifestCap = 64 * 1024;
constexpr std::uint64_t kProgramCap = 209'715'200;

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

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct SignatureFree {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct OpensslFree {
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// The public key from its coordinates, only when it is a valid point of P-256.
Pkey import_p256(std::span<const std::uint8_t, 64> key_xy) {
  std::array<unsigned char, 65> point{};
  point[0] = 0x04;  // uncompressed: X then Y
  std::copy(key_xy.begin(), key_xy.end(), point.begin() + 1);
  char group[] = "prime256v1";
  const std::array<OSSL_PARAM, 3> params{
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};

  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY,
                        const_cast<OSSL_PARAM*>(params.data())) != 1) {
    return nullptr;
  }
  Pkey key(raw);
  PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// r‖s as the DER form OpenSSL verifies; r and s are taken as they are, range checks included
// in the verification.
std::vector<unsigned char> der_signature(std::span<const std::uint8_t> sig_rs) {
  std::unique_ptr<BIGNUM, BignumFree> r(BN_bin2bn(sig_rs.data(), 32, nullptr));
  std::unique_ptr<BIGNUM, BignumFree> s(BN_bin2bn(sig_rs.data() + 32, 32, nullptr));
  std::unique_ptr<ECDSA_SIG, SignatureFree> signature(ECDSA_SIG_new());
  if (!r || !s || !signature) return {};
  if (ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) return {};
  (void)r.release();  // now owned by the signature
  (void)s.release();
  unsigned char* raw = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &raw);
  if (length <= 0) return {};
  std::unique_ptr<unsigned char, OpensslFree> der(raw);
  return std::vector<unsigned char>(raw, raw + length);
}

// Digits with an optional leading "+", nothing else, within the type.
template <typename Number>
std::optional<Number> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool valid_version(std::string_view text) {
  const auto parts = split(text, '.');
  return parts.size() == 3 && std::ranges::all_of(parts, [](std::string_view part) {
           return read_unsigned<std::uint32_t>(part).has_value();
         });
}

// The fields of a signed line, when it has exactly the four and each passes its rule.
std::optional<UpdateManifest> read_fields(std::string_view line) {
  const auto fields = split(line, ' ');
  if (fields.size() != 4 || fields[0] != kProductTag || !valid_version(fields[1])) {
    return std::nullopt;
  }
  const auto size = read_unsigned<std::uint64_t>(fields[2]);
  if (!size || *size > kProgramCap || fields[3].size() != 64) return std::nullopt;
  return UpdateManifest{std::string(fields[1]), *size, std::string(fields[3])};
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    digest.fill(0);  // matches no signature a key made
  }
  return digest;
}

// The manifest file's text, refused unread beyond the cap.
std::expected<std::string, std::string> read_manifest(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  std::string text(kManifestCap + 1, '\0');
  errno = 0;
  const std::size_t got = std::fread(text.data(), 1, text.size(), file.get());
  if (std::ferror(file.get())) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  if (got > kManifestCap) return std::unexpected(std::string(kUnsigned));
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

bool ecdsa_p256_verify(std::span<const std::uint8_t, 64> key_xy,
                       std::span<const std::uint8_t, 32> digest,
                       std::span<const std::uint8_t> sig_rs) {
  if (sig_rs.size() != 64) return false;
  const Pkey key = import_p256(key_xy);
  if (!key) return false;
  const std::vector<unsigned char> der = der_signature(sig_rs);
  if (der.empty()) return false;
  PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    return false;
  }
  // 0 is a wrong signature and a negative value an error: both refuse.
  return EVP_PKEY_verify(context.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

std::expected<UpdateManifest, std::string> update_manifest_check(std::string_view text,
                                                                 const UpdateKey& key) {
  const auto refuse = [] { return std::unexpected(std::string(kUnsigned)); };
  const std::string_view trimmed = base::utf8_trim(text);
  const std::size_t feed = trimmed.find('\n');
  if (feed == std::string_view::npos) return refuse();
  const std::string_view line = base::utf8_trim_end(trimmed.substr(0, feed));
  const std::string_view signature_text = base::utf8_trim(trimmed.substr(feed + 1));

  const auto signature = base::base64_decode(signature_text);
  if (!signature || signature->size() != 64) return refuse();
  if (!ecdsa_p256_verify(key, sha256(line), *signature)) return refuse();

  auto manifest = read_fields(line);
  if (!manifest) return refuse();
  return std::move(*manifest);
}

std::strong_ordering update_version_compare(std::string_view a, std::string_view b) {
  const auto numbers = [](std::string_view text) {
    std::vector<std::uint32_t> parts;
    for (std::string_view part : split(text, '.')) {
      parts.push_back(read_unsigned<std::uint32_t>(part).value_or(0));
    }
    return parts;
  };
  const std::vector<std::uint32_t> left = numbers(a);
  const std::vector<std::uint32_t> right = numbers(b);
  return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(),
                                                right.end());
}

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
