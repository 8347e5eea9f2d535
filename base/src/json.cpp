#include "pelko/base/json.hpp"

namespace pelko::base {

std::string json_write(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_write(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<nlohmann::json> json_parse(std::string_view text, std::size_t max_depth) {
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(value, false);
  JsonDepthCap capped(builder, max_depth);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &capped,
                                 nlohmann::json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace pelko::base
