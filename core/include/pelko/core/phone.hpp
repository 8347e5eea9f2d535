#pragma once

// The record of one paired phone, its compact JSON form and its strict reader.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pelko/core/ids.hpp"

namespace pelko::core {

struct Phone {
  PhoneId id{};
  PhoneKey key{};
  // When the pairing completed, in whole seconds since 1970-01-01 UTC (0 for earlier clocks).
  std::uint64_t added = 0;
  bool operator==(const Phone&) const = default;
};

// Appends {"id":[...8...],"key":[...32...],"added":N} with no white space.
void phone_write(std::string& out, const Phone& phone);

// Reads one Phone from nlohmann SAX events, for a reader of a larger value that hands it the
// events of one element. Accepts an object with "id", "key" and "added" each exactly once in
// any order (other members skipped, their values unchecked), or the array [id, key, added];
// "id" and "key" are arrays of exactly 8 and 32 integers 0..255, "added" an integer
// 0..2^64-1. Every event returns false once the input breaks a rule, and any event after the
// phone's value has ended is refused. Nesting depth is the caller's to bound.
class PhoneReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(json::number_integer_t value);
  bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(std::nullopt); }
  bool string(json::string_t&) { return scalar(std::nullopt); }
  bool binary(json::binary_t&) { return scalar(std::nullopt); }
  bool key(json::string_t& name);
  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(true); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return fail(); }

  // True once the phone's whole value has been read and accepted.
  bool done() const { return state_ == State::done; }
  // The phone read; complete only when done().
  const Phone& phone() const { return phone_; }

 private:
  enum class State : std::uint8_t {
    start,
    in_object,
    in_array,
    field,
    in_bytes,
    skipping,
    done,
    failed
  };
  enum class Field : std::uint8_t { id, key, added };

  bool scalar(std::optional<std::uint64_t> natural);
  bool open(bool array);
  bool close(bool array);
  bool begin_element();
  bool field_done();
  bool fail();

  State state_ = State::start;
  bool array_form_ = false;
  Field field_ = Field::id;
  std::uint8_t seen_ = 0;       // object form: one bit per field met
  std::size_t elements_ = 0;    // array form: fields read
  std::size_t bytes_ = 0;       // bytes read of the id or key array
  std::size_t skip_depth_ = 0;  // open arrays and objects inside a skipped member's value
  Phone phone_;
};

// Reads a whole text holding one Phone (white space around it allowed, nesting at most 128).
std::optional<Phone> phone_read(std::string_view text);

}  // namespace pelko::core
