#pragma once

// What the shell knows of the phones, as the phone service last told it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/core/ids.hpp"
#include "pelko/core/phone.hpp"

namespace pelko::app {

// A paired phone as the pages see it.
struct PhoneRow {
  // The phone's 8-byte id as 16 lower-case hex digits.
  std::string id{};
  // The pairing time, in seconds since 1970-01-01 UTC.
  std::uint64_t added = 0;
  friend bool operator==(const PhoneRow&, const PhoneRow&) = default;
};

struct AppView {
  // In the order of the service's last list.
  std::vector<PhoneRow> phones{};
  // The pairing QR code as SVG markup, while one is shown.
  std::optional<std::string> code{};
  // Live phone sessions.
  std::uint64_t connected = 0;
  // The relay connection is up.
  bool online = false;
  // The page has handed over a usable sign-in token.
  bool signed_in = false;
  friend bool operator==(const AppView&, const AppView&) = default;
};

PhoneRow phone_row(const core::Phone& phone);

// The phone id that a row id names: exactly 16 hex digits in either case, each pair one byte,
// high digit first. Nothing for any other text.
std::optional<core::PhoneId> phone_id_parse(std::string_view text);

}  // namespace pelko::app
