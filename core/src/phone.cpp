#include "pelko/core/phone.hpp"

#include <span>

#include "pelko/base/json.hpp"

namespace pelko::core {
namespace {

void write_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

}  // namespace

void phone_write(std::string& out, const Phone& phone) {
  out += R"({"id":)";
  write_bytes(out, phone.id);
  out += R"(,"key":)";
  write_bytes(out, phone.key);
  out += R"(,"added":)";
  out += std::to_string(phone.added);
  out += '}';
}

bool PhoneReader::number_integer(json::number_integer_t value) {
  // The SAX parser reports non-negative literals as unsigned; a DOM replay may not.
  if (value < 0) return scalar(std::nullopt);
  return scalar(static_cast<std::uint64_t>(value));
}

bool PhoneReader::key(json::string_t& name) {
  if (state_ == State::skipping && skip_depth_ > 0) return true;
  if (state_ != State::in_object) return fail();
  if (name == "id") {
    field_ = Field::id;
  } else if (name == "key") {
    field_ = Field::key;
  } else if (name == "added") {
    field_ = Field::added;
  } else {
    state_ = State::skipping;
    skip_depth_ = 0;
    return true;
  }
  const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(field_));
  if ((seen_ & bit) != 0) return fail();
  seen_ |= bit;
  state_ = State::field;
  return true;
}

bool PhoneReader::scalar(std::optional<std::uint64_t> natural) {
  if (state_ == State::in_array && !begin_element()) return false;
  switch (state_) {
    case State::skipping:
      if (skip_depth_ == 0) state_ = State::in_object;
      return true;
    case State::field:
      if (field_ != Field::added || !natural) return fail();
      phone_.added = *natural;
      return field_done();
    case State::in_bytes: {
      const std::span<std::uint8_t> bytes =
          field_ == Field::id ? std::span<std::uint8_t>(phone_.id) : std::span(phone_.key);
      if (!natural || *natural > 255 || bytes_ == bytes.size()) return fail();
      bytes[bytes_++] = static_cast<std::uint8_t>(*natural);
      return true;
    }
    default:
      return fail();
  }
}

bool PhoneReader::open(bool array) {
  if (state_ == State::in_array && !begin_element()) return false;
  switch (state_) {
    case State::start:
      array_form_ = array;
      state_ = array ? State::in_array : State::in_object;
      return true;
    case State::skipping:
      ++skip_depth_;
      return true;
    case State::field:
      if (!array || field_ == Field::added) return fail();
      bytes_ = 0;
      state_ = State::in_bytes;
      return true;
    default:
      return fail();
  }
}

bool PhoneReader::close(bool array) {
  switch (state_) {
    case State::skipping:
      if (skip_depth_ == 0) return fail();
      if (--skip_depth_ == 0) state_ = State::in_object;
      return true;
    case State::in_bytes: {
      const std::size_t size = field_ == Field::id ? phone_.id.size() : phone_.key.size();
      if (!array || bytes_ != size) return fail();
      return field_done();
    }
    case State::in_object:
      if (array || seen_ != 0b111) return fail();
      state_ = State::done;
      return true;
    case State::in_array:
      if (!array || elements_ != 3) return fail();
      state_ = State::done;
      return true;
    default:
      return fail();
  }
}

// In the array form an element's position names its field.
bool PhoneReader::begin_element() {
  if (elements_ == 3) return fail();
  field_ = static_cast<Field>(elements_);
  state_ = State::field;
  return true;
}

bool PhoneReader::field_done() {
  if (array_form_) {
    ++elements_;
    state_ = State::in_array;
  } else {
    state_ = State::in_object;
  }
  return true;
}

bool PhoneReader::fail() {
  state_ = State::failed;
  return false;
}

std::optional<Phone> phone_read(std::string_view text) {
  PhoneReader reader;
  base::JsonDepthCap capped(reader);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &capped,
                                                nlohmann::json::input_format_t::json, true, false);
  if (!parsed || !reader.done()) return std::nullopt;
  return reader.phone();
}

}  // namespace pelko::core
