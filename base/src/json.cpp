/*
 * Writes and parses JSON through nlohmann-json with settings that turn bad input into a
 * replacement or an empty result. Parsing sends the SAX events through the depth cap into the
 * library's own tree builder.
 */
#include "pelko/base/json.hpp"

#include <fmt/format.h>

#include "pelko/base/utf8.hpp"

namespace pelko::base {
namespace {

// The unit must not exceed 0xffff, or the escape would grow past four digits.
void append_escape(std::string& out, char32_t unit) {
  out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(unit));
}

}  // namespace

std::string json_ascii_string(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Utf8Char c = utf8_decode(text);
    text.remove_prefix(c.length);
    const char32_t value = c.valid ? c.value : kReplacementChar;
    if (value == U'"' || value == U'\\') {
      out += '\\';
      out += static_cast<char>(value);
    } else if (value >= 0x20 && value < 0x7f) {
      out += static_cast<char>(value);
    } else if (value > 0xffff) {
      const char32_t v = value - 0x10000;
      append_escape(out, 0xd800 + (v >> 10));
      append_escape(out, 0xdc00 + (v & 0x3ff));
    } else {
      append_escape(out, value);
    }
  }
  out += '"';
  return out;
}

std::string json_write(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_write(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<nlohmann::json> json_parse(std::string_view text, std::size_t max_depth) {
  nlohmann::json value;
  // With false the builder reports a parse error through its return value instead of throwing.
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(value, false);
  JsonDepthCap capped(builder, max_depth);
  // The last two arguments refuse trailing content and comments.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &capped,
                                 nlohmann::json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace pelko::base
