#pragma once

// JSON conventions on nlohmann-json. Run-time objects (nlohmann::json) keep their members in
// ascending byte order of the names; records with declared fields use nlohmann::ordered_json.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::base {

// How deep arrays and objects may nest in JSON that comes from outside.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Compact JSON text (no white space). Never throws on invalid UTF-8 in strings or names: each
// ill-formed sequence is written as U+FFFD. Non-ASCII text is written as UTF-8, not escaped.
std::string json_write(const nlohmann::json& value);
std::string json_write(const nlohmann::ordered_json& value);

// `text` as a quoted JSON string of printable ASCII alone, for text put into a script: every
// other character as \uXXXX (a surrogate pair beyond U+FFFF), so line and paragraph separators
// cannot end the script's line; each ill-formed UTF-8 sequence as \ufffd.
std::string json_ascii_string(std::string_view text);

// Parses exactly one JSON value, optionally followed by JSON white space (space, tab, line feed,
// carriage return). Arrays and objects may nest at most `max_depth` deep; deeper input is
// refused as soon as it is seen, before anything below the limit is built. Nullopt on any
// failure. Facts later readers rely on: a repeated member name keeps its last value; a number
// with a fraction or an exponent (1.0, 1e2) and an integer outside the 64-bit ranges (2^64) is
// a float, never an integer; a number beyond the range of a double (1e400) fails the parse.
std::optional<nlohmann::json> json_parse(std::string_view text,
                                         std::size_t max_depth = kJsonMaxDepth);

// A SAX handler that passes every event to `inner` and fails the parse when arrays and objects
// nest deeper than `max_depth`. For strict readers that need the SAX events themselves, e.g.
// nlohmann::json::sax_parse(begin, end, &capped, nlohmann::json::input_format_t::json, true).
template <class Sax>
class JsonDepthCap {
 public:
  using json = nlohmann::json;

  explicit JsonDepthCap(Sax& inner, std::size_t max_depth = kJsonMaxDepth)
      : inner_(inner), max_depth_(max_depth) {}

  bool null() { return inner_.null(); }
  bool boolean(bool value) { return inner_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return inner_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return inner_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return inner_.number_float(value, text);
  }
  bool string(json::string_t& value) { return inner_.string(value); }
  bool binary(json::binary_t& value) { return inner_.binary(value); }
  bool key(json::string_t& name) { return inner_.key(name); }
  bool start_object(std::size_t size) { return enter() && inner_.start_object(size); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && inner_.start_array(size); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const json::exception& error) {
    return inner_.parse_error(position, token, error);
  }

 private:
  bool enter() { return ++depth_ <= max_depth_; }

  Sax& inner_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

}  // namespace pelko::base
