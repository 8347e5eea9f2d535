#include "pelko/os/fakes/fake_data_protector.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace pelko::os {
namespace {

// A blob: the mark, the account, a zero byte, the plain bytes.
constexpr std::string_view kMark = "fake-protected:";

}  // namespace

FakeDataProtector::FakeDataProtector(std::string account) : account_(std::move(account)) {}

void FakeDataProtector::fail_protect(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  protect_error_ = std::move(text);
}

std::expected<std::vector<std::uint8_t>, std::string> FakeDataProtector::protect(
    std::span<const std::uint8_t> plain) const {
  {
    std::lock_guard lock(mutex_);
    if (protect_error_) return std::unexpected(*protect_error_);
  }
  std::vector<std::uint8_t> blob(kMark.begin(), kMark.end());
  blob.insert(blob.end(), account_.begin(), account_.end());
  blob.push_back(0);
  blob.insert(blob.end(), plain.begin(), plain.end());
  return blob;
}

std::optional<std::vector<std::uint8_t>> FakeDataProtector::unprotect(
    std::span<const std::uint8_t> blob) const {
  const std::size_t header = kMark.size() + account_.size() + 1;
  if (blob.size() < header || !std::equal(kMark.begin(), kMark.end(), blob.begin()) ||
      !std::equal(account_.begin(), account_.end(), blob.begin() + kMark.size()) ||
      blob[header - 1] != 0) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(blob.begin() + header, blob.end());
}

}  // namespace pelko::os
