#include "command_args.hpp"

#include <fmt/format.h>

#include "pelko/app/command_limits.hpp"
#include "pelko/base/json.hpp"

namespace pelko::app {
namespace {

using json = nlohmann::json;

// The value's kind as the JSON reader sees it: a number with a fraction or an exponent, or beyond
// the 64-bit integers, is a float; a parsed integer that is not negative is unsigned.
std::string_view kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
      return "a negative integer";
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::number_float:
      return "a float";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "a value of no JSON type";
  }
}

}  // namespace

ArgResult<json> args_object(std::string_view command, std::string_view body) {
  if (body.size() > kMaxArgumentBytes) return std::unexpected(std::string(kTooLarge));
  if (body.empty()) return json::object();
  auto parsed = base::json_parse(body);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(
        fmt::format("invalid args for command `{}`: not a JSON object", command));
  }
  return std::move(*parsed);
}

std::string Args::refusal(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string Args::mismatch(std::string_view key, std::string_view what, const json& found) const {
  return refusal(key, fmt::format("expected {}, found {}", what, kind(found)));
}

ArgResult<const json*> Args::required(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end()) {
    return std::unexpected(
        refusal(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  return &*found;
}

ArgResult<std::string> Args::text(std::string_view key) const {
  const auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(mismatch(key, "a string", **value));
  return (*value)->get<std::string>();
}

ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return std::unexpected(mismatch(key, "a string or null", *found));
  return std::optional<std::string>(found->get<std::string>());
}

ArgResult<std::uint64_t> Args::unsigned64(std::string_view key) const {
  const auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number_unsigned()) {
    return std::unexpected(mismatch(key, "an integer from 0 to 2^64 - 1", **value));
  }
  return (*value)->get<std::uint64_t>();
}

ArgResult<json::array_t> Args::array(std::string_view key) const {
  const auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) return std::unexpected(mismatch(key, "an array", **value));
  return (*value)->get<json::array_t>();
}

}  // namespace pelko::app
