#pragma once

// Reading a page command's arguments: the body as one JSON object, then each argument by key,
// in the order of the command's parameters. Errors are the refusal texts the page receives.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::app {

template <class T>
using ArgResult = std::expected<T, std::string>;

// The argument object of a call: an empty body is {}; a body over kMaxArgumentBytes, or one that
// is not exactly one JSON object (nested at most 128 deep), is refused.
ArgResult<nlohmann::json> args_object(std::string_view command, std::string_view body);

// The arguments of one call of `command`.
class Args {
 public:
  Args(std::string_view command, nlohmann::json object)
      : command_(command), object_(std::move(object)) {}

  ArgResult<std::string> text(std::string_view key) const;
  // Absent or null: none.
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  // An integer from 0 to 2^64 - 1; negative, fractional and larger numbers are refused.
  ArgResult<std::uint64_t> unsigned64(std::string_view key) const;
  ArgResult<nlohmann::json::array_t> array(std::string_view key) const;

  // The refusal for a present value of the wrong type or value: "expected <what>, found <kind>".
  std::string mismatch(std::string_view key, std::string_view what,
                       const nlohmann::json& found) const;

 private:
  // The value of `key`, or the refusal for a missing required key.
  ArgResult<const nlohmann::json*> required(std::string_view key) const;
  std::string refusal(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  nlohmann::json object_;
};

}  // namespace pelko::app
