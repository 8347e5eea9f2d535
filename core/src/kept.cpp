#include "pelko/core/kept.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "pelko/base/json.hpp"
#include "pelko/os/files.hpp"

namespace pelko::core {
namespace {

// Reads a Kept from nlohmann SAX events, handing the events of each "phones" element to a
// PhoneReader of its own.
class KeptReader {
 public:
  using json = nlohmann::json;
  // Stands for a scalar that is no non-negative integer; like any value above 255, no byte.
  static constexpr std::uint64_t kNoByte = UINT64_MAX;

  bool null() {
    return phone_event([](PhoneReader& r) { return r.null(); }, kNoByte);
  }
  bool boolean(bool value) {
    return phone_event([&](PhoneReader& r) { return r.boolean(value); }, kNoByte);
  }
  bool number_integer(json::number_integer_t value) {
    const std::uint64_t natural = value < 0 ? kNoByte : static_cast<std::uint64_t>(value);
    return phone_event([&](PhoneReader& r) { return r.number_integer(value); }, natural);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return phone_event([&](PhoneReader& r) { return r.number_unsigned(value); }, value);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return phone_event([&](PhoneReader& r) { return r.number_float(value, text); }, kNoByte);
  }
  bool string(json::string_t& value) {
    return phone_event([&](PhoneReader& r) { return r.string(value); }, kNoByte);
  }
  bool binary(json::binary_t& value) {
    return phone_event([&](PhoneReader& r) { return r.binary(value); }, kNoByte);
  }
  bool key(json::string_t& name);
  bool start_object(std::size_t size) {
    if (in_phone_list()) return forward([&](PhoneReader& r) { return r.start_object(size); });
    return open(false);
  }
  bool end_object() {
    if (in_phone_list()) return forward([](PhoneReader& r) { return r.end_object(); });
    return close(false);
  }
  bool start_array(std::size_t size) {
    if (in_phone_list()) return forward([&](PhoneReader& r) { return r.start_array(size); });
    return open(true);
  }
  bool end_array() {
    // Between phones, the bracket closes the list itself.
    if (in_phone_list() && phone_) return forward([](PhoneReader& r) { return r.end_array(); });
    return close(true);
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return fail(); }

  bool done() const { return state_ == State::done; }
  Kept take() { return std::move(kept_); }

 private:
  enum class State : std::uint8_t {
    start,
    in_object,
    in_array,
    field,
    in_pc,
    in_phones,
    skipping,
    done,
    failed
  };
  enum class Field : std::uint8_t { pc, phones };

  bool in_phone_list() const { return state_ == State::in_phones; }

  // A scalar event: inside the phone list it belongs to a phone, elsewhere it may be a byte
  // of "pc" (`natural`: the value of a non-negative integer, kNoByte for anything else).
  template <class Event>
  bool phone_event(Event&& event, std::uint64_t natural) {
    if (in_phone_list()) return forward(std::forward<Event>(event));
    return scalar(natural);
  }

  template <class Event>
  bool forward(Event&& event) {
    if (!phone_) phone_.emplace();
    if (!event(*phone_)) return fail();
    if (phone_->done()) {
      kept_.phones.push_back(phone_->phone());
      phone_.reset();
    }
    return true;
  }

  bool scalar(std::uint64_t natural);
  bool open(bool array);
  bool close(bool array);
  bool begin_element();
  bool field_done();
  bool fail() {
    state_ = State::failed;
    return false;
  }

  State state_ = State::start;
  bool array_form_ = false;
  Field field_ = Field::pc;
  std::uint8_t seen_ = 0;             // object form: one bit per field met
  std::size_t elements_ = 0;          // array form: fields read
  std::size_t pc_bytes_ = 0;          // bytes of "pc" read
  std::size_t skip_depth_ = 0;        // open arrays and objects inside a dropped member's value
  std::optional<PhoneReader> phone_;  // the phone being read, between its first and last event
  Kept kept_;
};

bool KeptReader::key(json::string_t& name) {
  if (in_phone_list()) return forward([&](PhoneReader& r) { return r.key(name); });
  if (state_ == State::skipping && skip_depth_ > 0) return true;
  if (state_ != State::in_object) return fail();
  if (name == "pc") {
    field_ = Field::pc;
  } else if (name == "phones") {
    field_ = Field::phones;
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

bool KeptReader::scalar(std::uint64_t natural) {
  if (state_ == State::in_array && !begin_element()) return false;
  switch (state_) {
    case State::skipping:
      if (skip_depth_ == 0) state_ = State::in_object;
      return true;
    case State::in_pc:
      if (natural > 255 || pc_bytes_ == kept_.pc.size()) return fail();
      kept_.pc[pc_bytes_++] = static_cast<std::uint8_t>(natural);
      return true;
    default:
      return fail();
  }
}

bool KeptReader::open(bool array) {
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
      if (!array) return fail();
      pc_bytes_ = 0;
      state_ = field_ == Field::pc ? State::in_pc : State::in_phones;
      return true;
    default:
      return fail();
  }
}

bool KeptReader::close(bool array) {
  switch (state_) {
    case State::skipping:
      if (skip_depth_ == 0) return fail();
      if (--skip_depth_ == 0) state_ = State::in_object;
      return true;
    case State::in_pc:
      if (!array || pc_bytes_ != kept_.pc.size()) return fail();
      return field_done();
    case State::in_phones:
      return array ? field_done() : fail();
    case State::in_object:
      if (array || seen_ != 0b11) return fail();
      state_ = State::done;
      return true;
    case State::in_array:
      if (!array || elements_ != 2) return fail();
      state_ = State::done;
      return true;
    default:
      return fail();
  }
}

// In the array form an element's position names its field.
bool KeptReader::begin_element() {
  if (elements_ == 2) return fail();
  field_ = static_cast<Field>(elements_);
  state_ = State::field;
  return true;
}

bool KeptReader::field_done() {
  if (array_form_) {
    ++elements_;
    state_ = State::in_array;
  } else {
    state_ = State::in_object;
  }
  return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string kept_write(const Kept& kept) {
  std::string out = R"({"pc":)";
  out += base::json_write(nlohmann::json(kept.pc));
  out += R"(,"phones":[)";
  for (std::size_t i = 0; i < kept.phones.size(); ++i) {
    if (i != 0) out += ',';
    phone_write(out, kept.phones[i]);
  }
  out += "]}";
  return out;
}

std::optional<Kept> kept_read(std::string_view text) {
  KeptReader reader;
  base::JsonDepthCap capped(reader);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &capped,
                                                nlohmann::json::input_format_t::json, true, false);
  if (!parsed || !reader.done()) return std::nullopt;
  return reader.take();
}

Kept kept_load(const std::filesystem::path& path, const os::DataProtector& protector,
               base::Random& random) {
  if (const auto blob = os::read_file(path, kKeptMaxFileBytes)) {
    if (const auto plain = protector.unprotect(*blob)) {
      const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
      if (auto kept = kept_read(text)) return std::move(*kept);
    }
  }
  Kept fresh;
  random.fill(fresh.pc);
  return fresh;
}

std::expected<void, std::string> kept_save(const std::filesystem::path& path, const Kept& kept,
                                           const os::DataProtector& protector) {
  const auto blob = protector.protect(bytes_of(kept_write(kept)));
  if (!blob) return std::unexpected(blob.error());
  if (auto made = os::make_private_folders(path.parent_path()); !made) return made;
  std::filesystem::path part = path;
  part.replace_extension("part");
  if (auto wrote = os::write_private_file(part, *blob); !wrote) return wrote;
  return os::replace_file(part, path);
}

void save_phones(const std::filesystem::path& path, Kept& kept, std::span<const Phone> phones,
                 const os::DataProtector& protector) {
  // A copy first: `phones` may be the record's own list.
  std::vector<Phone> copy(phones.begin(), phones.end());
  kept.phones = std::move(copy);
  if (const auto saved = kept_save(path, kept, protector); !saved) {
    std::fputs(fmt::format("could not save paired phones: {}\n", saved.error()).c_str(), stderr);
  }
}

}  // namespace pelko::core
