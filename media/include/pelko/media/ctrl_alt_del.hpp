#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "pelko/media/error.hpp"

namespace pelko::media {

// What the secure attention sequence (Ctrl+Alt+Del) needs of the system. A program can raise it
// only as a service of the system account, with the policy allowing services, through the system
// library's entry point. Calls may come from any thread.
class CtrlAltDelGate {
 public:
  virtual ~CtrlAltDelGate() = default;
  // Whether this process runs as the system account; false when its account cannot be read.
  virtual bool running_as_local_system() = 0;
  // The software SAS generation policy value (a 32-bit number); nothing when it is missing, not a
  // 32-bit number, or unreadable.
  virtual std::optional<std::uint32_t> software_sas_policy() = 0;
  // Loads the system library that raises the sequence (it stays loaded) and reports whether it
  // has the entry point. The error is the failed load's.
  virtual std::expected<bool, OsFault> load_send_sas() = 0;
  // Raises the sequence; only after load_send_sas found the entry point. `as_user` false means
  // raised by a service.
  virtual void send_sas(bool as_user) = 0;
};

}  // namespace pelko::media
