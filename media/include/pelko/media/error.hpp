#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pelko::media {

// A failed system call as a backend hands it over: a 32-bit error code in the HRESULT form
// (0x8007xxxx for plain system error numbers) and the system's description of it, which may be
// empty. Backends fill both right after the failure.
struct OsFault {
  std::uint32_t code = 0;
  std::string message;
};

// Code of a failed call that reports a plain error number (a last-error value, errno): a value
// above zero becomes 0x80070000 plus its low 16 bits; zero (a failure that gave no reason) becomes
// 0x80004005, the generic failure code.
std::uint32_t code_from_error_number(std::uint32_t value);

// The generic failure code, used where a failed call reports code 0.
inline constexpr std::uint32_t kGenericFailureCode = 0x80004005;

// The error of every capture, display and input operation. Its text is a short technical
// sentence for logs, not for the user.
class MediaError {
 public:
  enum class Kind { PermissionMissing, NotSupported, DisplayNotFound, Os };

  Kind kind() const;
  // The static text of PermissionMissing and NotSupported, the message of Os; empty for
  // DisplayNotFound.
  std::string_view detail() const;
  // The display id asked for (DisplayNotFound only; 0 otherwise).
  std::uint32_t display_id() const;
  // "permission missing: …", "not supported on this system: …", "display N not found", or the
  // message of Os alone.
  std::string text() const;

  friend bool operator==(const MediaError&, const MediaError&) = default;

 private:
  struct PermissionMissing {
    std::string_view text;
    bool operator==(const PermissionMissing&) const = default;
  };
  struct NotSupported {
    std::string_view text;
    bool operator==(const NotSupported&) const = default;
  };
  struct DisplayNotFound {
    std::uint32_t id;
    bool operator==(const DisplayNotFound&) const = default;
  };
  struct Os {
    std::string message;
    bool operator==(const Os&) const = default;
  };
  using Value = std::variant<PermissionMissing, NotSupported, DisplayNotFound, Os>;

  template <typename Alternative>
  explicit MediaError(Alternative alternative)
      : value_(std::in_place_type<Alternative>, std::move(alternative)) {}

  friend MediaError permission_missing(std::string_view);
  friend MediaError not_supported(std::string_view);
  friend MediaError display_not_found(std::uint32_t);
  friend MediaError os_message(std::string_view);

  Value value_;
};

// PermissionMissing / NotSupported with a string constant of the program (not copied: the text
// must outlive every error that carries it).
MediaError permission_missing(std::string_view static_text);
MediaError not_supported(std::string_view static_text);

MediaError display_not_found(std::uint32_t id);

// Os with the text unchanged ("CreateTexture2D returned nothing", "cursor bitmap").
MediaError os_message(std::string_view text);

// Os with the context (the failed call's name or a short noun), ": " and the system error text:
// the fault's message without trailing blanks, then " (0x%08X)"; the bare code when the message is
// empty. A code of 0 is reported as 0x80004005 without the message, since a success text would
// hide the failure.
MediaError os_error(std::string_view context, const OsFault& fault);

// Os with "no DXGI output for " and the display's device name.
MediaError dxgi_output_error(std::string_view device_name);

// Os with "SendInput: " and the system error text (as os_error).
MediaError send_input_error(const OsFault& fault);

// The system error text alone, as os_error appends it.
std::string os_fault_text(const OsFault& fault);

std::ostream& operator<<(std::ostream& out, const MediaError& error);

}  // namespace pelko::media
