#include "linux/atspi_messages.hpp"

#include <atspi/atspi-constants.h>

#include <string_view>

namespace pelko::core::linux_backend {
namespace {

bool has_signature(const Message& answer, const char* signature) {
  return answer && dbus_message_has_signature(answer.get(), signature);
}

}  // namespace

// libdbus aborts the program on a malformed name or path, so they are checked first.
Message method_call(const ObjectRef& object, const char* interface, const char* method) {
  if (!dbus_validate_bus_name(object.bus_name.c_str(), nullptr) ||
      !dbus_validate_path(object.path.c_str(), nullptr)) {
    return Message();
  }
  return Message(dbus_message_new_method_call(object.bus_name.c_str(), object.path.c_str(),
                                              interface, method));
}

Message name_call(const ObjectRef& object) {
  Message call = method_call(object, "org.freedesktop.DBus.Properties", "Get");
  const char* interface = kAccessibleInterface;
  const char* property = "Name";
  if (call && !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                                        &property, DBUS_TYPE_INVALID)) {
    call.reset();
  }
  return call;
}

Message extents_call(const ObjectRef& object) {
  Message call = method_call(object, "org.a11y.atspi.Component", "GetExtents");
  const dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
  if (call && !dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID)) {
    call.reset();
  }
  return call;
}

std::optional<std::uint32_t> role_in(const Message& answer) {
  if (!has_signature(answer, "u")) return std::nullopt;
  dbus_uint32_t role = 0;
  if (!dbus_message_get_args(answer.get(), nullptr, DBUS_TYPE_UINT32, &role, DBUS_TYPE_INVALID)) {
    return std::nullopt;
  }
  return role;
}

// A state set is two 32-bit words, the first holding states 0 to 31.
std::uint64_t states_in(const Message& answer) {
  if (!has_signature(answer, "au")) return 0;
  DBusMessageIter top;
  DBusMessageIter words;
  dbus_message_iter_init(answer.get(), &top);
  dbus_message_iter_recurse(&top, &words);
  std::uint64_t states = 0;
  for (int shift = 0; shift < 64 && dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32;
       shift += 32) {
    dbus_uint32_t word = 0;
    dbus_message_iter_get_basic(&words, &word);
    states |= static_cast<std::uint64_t>(word) << shift;
    dbus_message_iter_next(&words);
  }
  return states;
}

bool has_state(std::uint64_t states, unsigned state) {
  return state < 64 && ((states >> state) & 1U);
}

std::optional<std::vector<ChildName>> children_in(const Message& answer, std::size_t most) {
  if (!has_signature(answer, "a(so)")) return std::nullopt;
  DBusMessageIter top;
  DBusMessageIter items;
  dbus_message_iter_init(answer.get(), &top);
  dbus_message_iter_recurse(&top, &items);
  std::vector<ChildName> children;
  while (children.size() < most && dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
    DBusMessageIter fields;
    dbus_message_iter_recurse(&items, &fields);
    const char* bus_name = nullptr;
    const char* path = nullptr;
    dbus_message_iter_get_basic(&fields, &bus_name);
    dbus_message_iter_next(&fields);
    dbus_message_iter_get_basic(&fields, &path);
    if (std::string_view(path) == ATSPI_DBUS_PATH_NULL ||
        !dbus_validate_bus_name(bus_name, nullptr)) {
      return std::nullopt;
    }
    children.push_back({bus_name, path});
    dbus_message_iter_next(&items);
  }
  return children;
}

std::optional<std::string> name_in(const Message& answer) {
  if (!has_signature(answer, "v")) return std::nullopt;
  DBusMessageIter top;
  DBusMessageIter value;
  dbus_message_iter_init(answer.get(), &top);
  dbus_message_iter_recurse(&top, &value);
  if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRING) return std::nullopt;
  const char* name = nullptr;
  dbus_message_iter_get_basic(&value, &name);
  return std::string(name);
}

std::optional<ElementRect> rect_in(const Message& answer) {
  if (!has_signature(answer, "(iiii)")) return std::nullopt;
  DBusMessageIter top;
  DBusMessageIter fields;
  dbus_message_iter_init(answer.get(), &top);
  dbus_message_iter_recurse(&top, &fields);
  dbus_int32_t values[4] = {};
  for (dbus_int32_t& value : values) {
    dbus_message_iter_get_basic(&fields, &value);
    dbus_message_iter_next(&fields);
  }
  const auto [x, y, width, height] = values;
  return ElementRect{x, y, static_cast<std::int64_t>(x) + width,
                     static_cast<std::int64_t>(y) + height};
}

}  // namespace pelko::core::linux_backend
