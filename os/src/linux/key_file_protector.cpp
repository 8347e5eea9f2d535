#include "key_file_protector.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "fd.hpp"

namespace pelko::os {
namespace {

constexpr std::size_t kHeaderSize =
    KeyFileProtector::kBlobTag.size() + KeyFileProtector::kNonceSize;

// A key that is wiped from memory with every copy of it.
class Key {
 public:
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::span<std::uint8_t, KeyFileProtector::kKeySize> bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, KeyFileProtector::kKeySize> bytes_{};
};

struct KeyFile {
  // kMalformed: present but not exactly one key long, which counts as no key.
  enum class State { kReady, kMissing, kMalformed, kFailed };
  State state = State::kFailed;
  Key key;
  int error = 0;
};

KeyFile read_key(const std::filesystem::path& path) {
  KeyFile file;
  auto bytes = posix::read_at_most(path, KeyFileProtector::kKeySize);
  if (!bytes) {
    file.state = bytes.error() == ENOENT ? KeyFile::State::kMissing : KeyFile::State::kFailed;
    file.error = bytes.error();
    return file;
  }
  if (bytes->size() == KeyFileProtector::kKeySize) {
    std::copy(bytes->begin(), bytes->end(), file.key.bytes().begin());
    file.state = KeyFile::State::kReady;
  } else {
    file.state = KeyFile::State::kMalformed;
  }
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return file;
}

// Removes a temporary file on every way out unless told it has been put in place.
class TempName {
 public:
  explicit TempName(std::string name) : name_(std::move(name)) {}
  ~TempName() {
    if (!kept_) ::unlink(name_.c_str());
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  const char* c_str() const { return name_.c_str(); }
  void keep() { kept_ = true; }

 private:
  std::string name_;
  bool kept_ = false;
};

// Puts a new key at `path`: over the file there when `replace`, otherwise only if nothing is
// there yet. Nothing (and no error) when another maker got there first.
std::expected<std::optional<Key>, std::string> install_key(const std::filesystem::path& path,
                                                           bool replace, base::Random& random) {
  const std::filesystem::path folder = path.parent_path();
  if (const int error = posix::make_folders(folder); error != 0) {
    return std::unexpected(posix::error_text(error));
  }
  Key key;
  try {
    random.fill(key.bytes());
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // mkostemp fills in the X's and creates the file with mode 0600.
  std::string pattern = path.string() + ".XXXXXX";
  posix::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(posix::error_text(errno));
  TempName temp(std::move(pattern));
  int error = posix::write_all(fd.get(), key.bytes());
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (const int closed = fd.close(); error == 0) error = closed;
  if (error != 0) return std::unexpected(posix::error_text(error));
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(posix::error_text(errno));
    temp.keep();
  } else if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return std::optional<Key>{};
    return std::unexpected(posix::error_text(errno));
  }
  if (const int synced = posix::sync_folder(folder); synced != 0) {
    return std::unexpected(posix::error_text(synced));
  }
  return std::optional<Key>{std::move(key)};
}

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the cipher failed";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A context set up for one blob: the key, the nonce and the blob tag as additional data.
CipherContext start_gcm(const Key& key, std::span<const std::uint8_t> nonce, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto& tag = KeyFileProtector::kBlobTag;
  int length = 0;
  if (!context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(context.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(tag.data()),
                       static_cast<int>(tag.size())) != 1) {
    context.reset();
  }
  return context;
}

// Runs the cipher over `in` into `out` (the same size), in pieces that fit its int lengths.
bool gcm_update(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> in,
                std::span<std::uint8_t> out) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t piece = std::min(kPiece, in.size() - done);
    int length = 0;
    if (EVP_CipherUpdate(context, out.data() + done, &length, in.data() + done,
                         static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(length) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

std::expected<std::vector<std::uint8_t>, std::string> seal(const Key& key,
                                                           std::span<const std::uint8_t> plain,
                                                           base::Random& random) {
  const auto& tag = KeyFileProtector::kBlobTag;
  std::vector<std::uint8_t> blob(kHeaderSize + plain.size() + KeyFileProtector::kTagSize);
  std::copy(tag.begin(), tag.end(), blob.begin());
  const std::span<std::uint8_t> nonce =
      std::span(blob).subspan(tag.size(), KeyFileProtector::kNonceSize);
  try {
    random.fill(nonce);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  ERR_clear_error();
  CipherContext context = start_gcm(key, nonce, true);
  const std::span<std::uint8_t> body = std::span(blob).subspan(kHeaderSize, plain.size());
  int length = 0;
  if (!context || !gcm_update(context.get(), plain, body) ||
      EVP_EncryptFinal_ex(context.get(), body.data() + body.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG,
                          static_cast<int>(KeyFileProtector::kTagSize),
                          blob.data() + kHeaderSize + plain.size()) != 1) {
    return std::unexpected(openssl_error());
  }
  return blob;
}

}  // namespace

KeyFileProtector::KeyFileProtector(std::filesystem::path key_path, base::Random& random)
    : key_path_(std::move(key_path)), random_(random) {}

std::expected<std::vector<std::uint8_t>, std::string> KeyFileProtector::protect(
    std::span<const std::uint8_t> plain) const {
  // Each round either seals or makes a key; a key made by someone else is read in the next.
  for (int round = 0; round < 4; ++round) {
    KeyFile file = read_key(key_path_);
    switch (file.state) {
      case KeyFile::State::kReady:
        return seal(file.key, plain, random_);
      case KeyFile::State::kFailed:
        return std::unexpected(posix::error_text(file.error));
      case KeyFile::State::kMissing:
      case KeyFile::State::kMalformed: {
        auto made = install_key(key_path_, file.state == KeyFile::State::kMalformed, random_);
        if (!made) return std::unexpected(std::move(made.error()));
        if (*made) return seal(**made, plain, random_);
        break;
      }
    }
  }
  return std::unexpected(std::string("the key file keeps changing"));
}

std::optional<std::vector<std::uint8_t>> KeyFileProtector::unprotect(
    std::span<const std::uint8_t> blob) const {
  if (blob.size() < kHeaderSize + kTagSize ||
      !std::equal(kBlobTag.begin(), kBlobTag.end(), blob.begin())) {
    return std::nullopt;
  }
  const KeyFile file = read_key(key_path_);
  if (file.state != KeyFile::State::kReady) return std::nullopt;

  const std::size_t size = blob.size() - kHeaderSize - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy_n(blob.end() - kTagSize, kTagSize, tag.begin());
  std::vector<std::uint8_t> plain(size);
  int length = 0;
  CipherContext context = start_gcm(file.key, blob.subspan(kBlobTag.size(), kNonceSize), false);
  const bool opened = context &&
                      gcm_update(context.get(), blob.subspan(kHeaderSize, size), plain) &&
                      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                          static_cast<int>(kTagSize), tag.data()) == 1 &&
                      EVP_DecryptFinal_ex(context.get(), plain.data() + size, &length) == 1;
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return std::nullopt;
  }
  return plain;
}

std::unique_ptr<DataProtector> user_data_protector(const std::filesystem::path& data_folder) {
  // Beside the data it protects, so removing the data folder removes the key too.
  return std::make_unique<KeyFileProtector>(data_folder / "protect.key");
}

}  // namespace pelko::os
