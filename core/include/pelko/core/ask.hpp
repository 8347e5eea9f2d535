#pragma once

// The request a phone sends inside a sealed link message, and its strict JSON reader.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "pelko/core/button.hpp"

namespace pelko::core {

// The kinds of request; fields keep their wire names.
namespace ask {
// The next screen frame, `w` pixels wide.
struct Next {
  std::uint32_t w = 0;
  bool operator==(const Next&) const = default;
};
// Press and release `b` at (`x`, `y`), fractions of the display's width and height.
struct Tap {
  double x = 0;
  double y = 0;
  Button b = Button::left;
  bool operator==(const Tap&) const = default;
};
// Scroll by `d` at (`x`, `y`).
struct Scroll {
  double x = 0;
  double y = 0;
  std::int32_t d = 0;
  bool operator==(const Scroll&) const = default;
};
// Type the text `v`.
struct Text {
  std::string v;
  bool operator==(const Text&) const = default;
};
// Press the key or key combination `k`.
struct Key {
  std::string k;
  bool operator==(const Key&) const = default;
};
// Find `q` on the screen.
struct Find {
  std::string q;
  bool operator==(const Find&) const = default;
};
// Hand the task `v` to the assistant.
struct Task {
  std::string v;
  bool operator==(const Task&) const = default;
};
// The phone has received job record `n`.
struct Heard {
  std::uint64_t n = 0;
  bool operator==(const Heard&) const = default;
};
}  // namespace ask

// The variant order is fixed: its index is what the service loop switches on.
using Ask = std::variant<ask::Next, ask::Tap, ask::Scroll, ask::Text, ask::Key, ask::Find,
                         ask::Task, ask::Heard>;

// Reads a request from a whole link message object. "t" selects the kind by its exact text;
// every field of that kind must be present with its JSON type (integers as integer literals in
// range, floats as any number, texts as strings, the button as "left"/"right" or a one-member
// object of that name holding null or {}); other members are skipped. Nullopt on any failure,
// which carries nothing: the caller drops the message.
std::optional<Ask> ask_read(const nlohmann::json& value);

}  // namespace pelko::core
