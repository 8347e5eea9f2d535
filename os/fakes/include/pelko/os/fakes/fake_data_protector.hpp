#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "pelko/os/protect.hpp"

namespace pelko::os {

// Protection bound to an account name: a blob opens only under the account that made it, so a
// test can play another user. Its blobs carry the plain bytes as they are. Safe from any thread.
class FakeDataProtector final : public DataProtector {
 public:
  explicit FakeDataProtector(std::string account);

  // Every later `protect` fails with `text`, or succeeds again when `text` is nothing.
  void fail_protect(std::optional<std::string> text);

  std::expected<std::vector<std::uint8_t>, std::string> protect(
      std::span<const std::uint8_t> plain) const override;
  std::optional<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> blob) const override;

 private:
  std::string account_;
  mutable std::mutex mutex_;
  std::optional<std::string> protect_error_;
};

}  // namespace pelko::os
