#include "pelko/media/error.hpp"

#include <fmt/format.h>

namespace pelko::media {

std::uint32_t code_from_error_number(std::uint32_t value) {
  if (value == 0) return kGenericFailureCode;
  return 0x80070000u | (value & 0xFFFFu);
}

MediaError::Kind MediaError::kind() const { return static_cast<Kind>(value_.index()); }

std::string_view MediaError::detail() const {
  if (auto* p = std::get_if<PermissionMissing>(&value_)) return p->text;
  if (auto* n = std::get_if<NotSupported>(&value_)) return n->text;
  if (auto* o = std::get_if<Os>(&value_)) return o->message;
  return {};
}

std::uint32_t MediaError::display_id() const {
  auto* d = std::get_if<DisplayNotFound>(&value_);
  return d ? d->id : 0;
}

std::string MediaError::text() const {
  switch (kind()) {
    case Kind::PermissionMissing:
      return fmt::format("permission missing: {}", detail());
    case Kind::NotSupported:
      return fmt::format("not supported on this system: {}", detail());
    case Kind::DisplayNotFound:
      return fmt::format("display {} not found", display_id());
    case Kind::Os:
      break;
  }
  return std::string(detail());
}

MediaError permission_missing(std::string_view static_text) {
  return MediaError(MediaError::PermissionMissing{static_text});
}

MediaError not_supported(std::string_view static_text) {
  return MediaError(MediaError::NotSupported{static_text});
}

MediaError display_not_found(std::uint32_t id) {
  return MediaError(MediaError::DisplayNotFound{id});
}

MediaError os_message(std::string_view text) {
  return MediaError(MediaError::Os{std::string(text)});
}

std::string os_fault_text(const OsFault& fault) {
  if (fault.code == 0) return fmt::format("0x{:08X}", kGenericFailureCode);
  std::string_view message = fault.message;
  const auto last = message.find_last_not_of(" \t\r\n");
  message = last == std::string_view::npos ? std::string_view{} : message.substr(0, last + 1);
  if (message.empty()) return fmt::format("0x{:08X}", fault.code);
  return fmt::format("{} (0x{:08X})", message, fault.code);
}

MediaError os_error(std::string_view context, const OsFault& fault) {
  return os_message(fmt::format("{}: {}", context, os_fault_text(fault)));
}

MediaError dxgi_output_error(std::string_view device_name) {
  return os_message(fmt::format("no DXGI output for {}", device_name));
}

MediaError send_input_error(const OsFault& fault) { return os_error("SendInput", fault); }

std::ostream& operator<<(std::ostream& out, const MediaError& error) { return out << error.text(); }

}  // namespace pelko::media
