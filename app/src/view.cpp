#include "pelko/app/view.hpp"

#include <algorithm>

#include "pelko/base/hex.hpp"

namespace pelko::app {

PhoneRow phone_row(const core::Phone& phone) {
  return {.id = base::hex_encode(phone.id), .added = phone.added};
}

std::optional<core::PhoneId> phone_id_parse(std::string_view text) {
  core::PhoneId id{};
  // Checked before decoding, so a long text is refused without a copy.
  if (text.size() != id.size() * 2) return std::nullopt;
  const auto bytes = base::hex_decode(text);
  if (!bytes) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

}  // namespace pelko::app
