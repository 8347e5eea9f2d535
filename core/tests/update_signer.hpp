#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/core/update.hpp"

// Signs update manifests in tests with a fresh P-256 key of the test's own.
namespace pelko::core::testing {

std::array<std::uint8_t, 32> sha256_of(std::string_view bytes);

class UpdateSigner {
 public:
  UpdateSigner();
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  // X then Y of the public key.
  UpdateKey public_key() const;
  // A signature of the digest as OpenSSL makes it (DER), and as r‖s.
  std::vector<std::uint8_t> sign_der(std::span<const std::uint8_t, 32> digest) const;
  std::array<std::uint8_t, 64> sign_rs(std::span<const std::uint8_t, 32> digest) const;
  // The signed line, a line feed, the signature of the line in base64 and a line feed.
  std::string manifest(std::string_view line) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// r‖s from a DER signature; throws when it is not one.
std::array<std::uint8_t, 64> rs_of_der(std::span<const std::uint8_t> der);

}  // namespace pelko::core::testing
