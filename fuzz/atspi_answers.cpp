// Answers of other programs' accessibility trees as the names read gets them: bytes that libdbus
// takes for a message, read by every reader. Beyond not crashing: a reader gives a value only
// for its own signature; children are in order, each with a valid bus name and never the null
// object, and a read of the first K is the first K of the whole read; a rectangle's sides are
// the 32-bit sizes it came with; a state set read from any other signature is empty.
#include <dbus/dbus.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "linux/atspi_messages.hpp"

namespace {

using namespace pelko::core::linux_backend;

bool signed_as(const Message& message, const char* signature) {
  return dbus_message_has_signature(message.get(), signature);
}

void check_children(const Message& message) {
  const auto all = children_in(message, SIZE_MAX);
  PELKO_FUZZ_CHECK(!all || signed_as(message, "a(so)"));
  if (!all) return;
  for (const ChildName& child : *all) {
    PELKO_FUZZ_CHECK(dbus_validate_bus_name(child.bus_name.c_str(), nullptr));
    PELKO_FUZZ_CHECK(dbus_validate_path(child.path.c_str(), nullptr));
    PELKO_FUZZ_CHECK(child.path != "/org/a11y/atspi/null");
    PELKO_FUZZ_CHECK(method_call({nullptr, child.bus_name, child.path}, kAccessibleInterface,
                                 "GetRole") != nullptr);
  }
  const std::size_t n = all->size();
  for (const std::size_t most : {std::size_t{0}, std::size_t{1}, n / 2, n > 0 ? n - 1 : 0, n}) {
    if (most > n) continue;
    const auto first = children_in(message, most);
    PELKO_FUZZ_CHECK(first && first->size() == most);
    for (std::size_t i = 0; i < most; ++i) {
      PELKO_FUZZ_CHECK((*first)[i].bus_name == (*all)[i].bus_name);
      PELKO_FUZZ_CHECK((*first)[i].path == (*all)[i].path);
    }
  }
}

void check_rect(const Message& message) {
  const auto rect = rect_in(message);
  PELKO_FUZZ_CHECK(!rect || signed_as(message, "(iiii)"));
  if (!rect) return;
  for (const std::int64_t side : {rect->right - rect->left, rect->bottom - rect->top}) {
    PELKO_FUZZ_CHECK(side >= INT32_MIN && side <= INT32_MAX);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  const Message message(dbus_message_demarshal(reinterpret_cast<const char*>(data),
                                               static_cast<int>(size), nullptr));
  if (!message) return 0;
  PELKO_FUZZ_CHECK(!role_in(message) || signed_as(message, "u"));
  PELKO_FUZZ_CHECK(states_in(message) == 0 || signed_as(message, "au"));
  PELKO_FUZZ_CHECK(!name_in(message) || signed_as(message, "v"));
  check_children(message);
  check_rect(message);
  return 0;
}
