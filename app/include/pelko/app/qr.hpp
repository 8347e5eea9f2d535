#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelko::app {

// The QR code of `text` (error correction M, the smallest version that holds it) as SVG markup
// of fixed element names and numbers only, so the pages may insert it as markup: about 260
// pixels a side with a 4-module quiet zone. Nothing when the text does not fit a QR code or holds
// a NUL byte.
std::optional<std::string> qr_svg(std::string_view text);

}  // namespace pelko::app
