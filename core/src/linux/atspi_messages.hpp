#pragma once

// The accessibility calls a names read makes, and readers of their answers. Answers come from
// other programs: each reader checks the answer's signature and gives none for anything else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "linux/atspi_calls.hpp"
#include "pelko/core/finder.hpp"

namespace pelko::core::linux_backend {

// An object of a program's tree as D-Bus names it, and the connection its calls go over.
struct ObjectRef {
  DBusConnection* connection = nullptr;
  std::string bus_name;
  std::string path;
};

inline constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";

// Null when the object's bus name or path is malformed.
Message method_call(const ObjectRef& object, const char* interface, const char* method);
// The Name property, and the rectangle in screen coordinates.
Message name_call(const ObjectRef& object);
Message extents_call(const ObjectRef& object);

std::optional<std::uint32_t> role_in(const Message& answer);
// The state set as one word, bit N for state N; empty when the answer is malformed (which
// excludes the element, as an empty set would).
std::uint64_t states_in(const Message& answer);
bool has_state(std::uint64_t states, unsigned state);

// A child as its answer names it: bus name and object path.
struct ChildName {
  std::string bus_name;
  std::string path;
};
// The children in order, at most `most` of them; none when the answer is missing or malformed,
// names no object or a malformed bus name.
std::optional<std::vector<ChildName>> children_in(const Message& answer, std::size_t most);
std::optional<std::string> name_in(const Message& answer);
std::optional<ElementRect> rect_in(const Message& answer);

}  // namespace pelko::core::linux_backend
