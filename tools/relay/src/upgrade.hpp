#pragma once

// What a WebSocket upgrade request names: the link it asks for (from its target) and the sign-in
// token it carries (in its protocol header).

#include <optional>
#include <string>
#include <string_view>

namespace pelko::relay {

// The desktop link of a PC or the phone link of a (PC, phone); ids are 16 lower-case hex digits.
struct LinkTarget {
  bool desktop = true;
  std::string pc;
  std::string phone;  // phone links only

  bool operator==(const LinkTarget&) const = default;
};

// "/api/desktop/link?role=desktop&id=PC" or "/api/phone/link?pc=PC&phone=PHONE" exactly; none
// for any other target.
std::optional<LinkTarget> parse_link_target(std::string_view target);

// The token of a protocol header "bearer, TOKEN" (blanks after the comma optional); none for any
// other form.
std::optional<std::string_view> bearer_token(std::string_view protocols);

}  // namespace pelko::relay
