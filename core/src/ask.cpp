/*
 * Turns a JSON object into an Ask. The string member "t" picks the kind, and with it the reader
 * that fetches the members this kind needs. A missing member, a wrong type or an unknown kind
 * gives nothing, never a half-filled Ask, while extra members are ignored. The field readers take
 * a null pointer as a missing member, so what member() returns can be passed straight on.
 */
#include "pelko/core/ask.hpp"

#include <string_view>
#include <utility>

#include "json_integer.hpp"

namespace pelko::core {
namespace {

using nlohmann::json;

// The member's value, or null when the object lacks it.
const json* member(const json& object, std::string_view name) {
  // The pointer leads into the object and holds only while that is alive and unchanged. A member
  // holding JSON null gives a pointer to that null, not nullptr.
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Integers are accepted too, so 3 reads as 3.0, but the string "3" is refused.
std::optional<double> number_field(const json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> text_field(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

template <std::integral T>
std::optional<T> integer_field(const json* value) {
  // T sets the integer type the ask carries; which JSON values fit it is decided by json_integer.
  if (value == nullptr) return std::nullopt;
  return json_integer<T>(*value);
}

std::optional<Button> button_name(std::string_view name) {
  if (name == "left") return Button::left;
  if (name == "right") return Button::right;
  return std::nullopt;
}

// "left" or "right", or an object whose single member has that name and holds null or {}.
std::optional<Button> button_field(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return button_name(value->get_ref<const std::string&>());
  if (!value->is_object() || value->size() != 1) return std::nullopt;
  const auto only = value->begin();
  // {"right": null} and {"right": {}} both read as right, while {"right": 1} is refused. The size
  // check above makes it valid to look at the first member.
  const bool empty = only->is_null() || (only->is_object() && only->empty());
  if (!empty) return std::nullopt;
  return button_name(only.key());
}

std::optional<Ask> read_next(const json& o) {
  const auto w = integer_field<std::uint32_t>(member(o, "w"));
  if (!w) return std::nullopt;
  return ask::Next{*w};
}

std::optional<Ask> read_tap(const json& o) {
  const auto x = number_field(member(o, "x"));
  const auto y = number_field(member(o, "y"));
  const auto b = button_field(member(o, "b"));
  // There is no default button: a tap without a valid "b" is refused like one without a position.
  if (!x || !y || !b) return std::nullopt;
  return ask::Tap{*x, *y, *b};
}

std::optional<Ask> read_scroll(const json& o) {
  const auto x = number_field(member(o, "x"));
  const auto y = number_field(member(o, "y"));
  const auto d = integer_field<std::int32_t>(member(o, "d"));
  if (!x || !y || !d) return std::nullopt;
  return ask::Scroll{*x, *y, *d};
}

// The four kinds that carry one text field.
template <class Kind, std::string Kind::*field>
std::optional<Ask> read_text_kind(const json& o, std::string_view name) {
  // The member pointer says where the text goes: with ask::Key and &ask::Key::k, the member "k"
  // fills Key::k. An empty string is accepted.
  auto text = text_field(member(o, name));
  if (!text) return std::nullopt;
  Kind kind;
  kind.*field = std::move(*text);
  return kind;
}

std::optional<Ask> read_heard(const json& o) {
  const auto n = integer_field<std::uint64_t>(member(o, "n"));
  if (!n) return std::nullopt;
  return ask::Heard{*n};
}

}  // namespace

std::optional<Ask> ask_read(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* tag = member(value, "t");
  if (tag == nullptr || !tag->is_string()) return std::nullopt;
  // get_ref throws on a wrong type, which the string check above rules out.
  const std::string& t = tag->get_ref<const std::string&>();
  // Tags match exactly, case included. {"t": "tap", "x": 0.5, "y": 0.25, "b": "left"} becomes
  // Tap{0.5, 0.25, Button::left}.
  if (t == "next") return read_next(value);
  if (t == "tap") return read_tap(value);
  if (t == "scroll") return read_scroll(value);
  if (t == "text") return read_text_kind<ask::Text, &ask::Text::v>(value, "v");
  if (t == "key") return read_text_kind<ask::Key, &ask::Key::k>(value, "k");
  if (t == "find") return read_text_kind<ask::Find, &ask::Find::q>(value, "q");
  if (t == "task") return read_text_kind<ask::Task, &ask::Task::v>(value, "v");
  if (t == "heard") return read_heard(value);
  return std::nullopt;
}

}  // namespace pelko::core
