#pragma once

#include <optional>
#include <string_view>

// Running copies of a program.
namespace pelko::os {

class ProgramCopies {
 public:
  virtual ~ProgramCopies() = default;
  // Kills at once every process of this user, except the calling one, whose program file is
  // named `file_name`, also when that file has been replaced or deleted since it started.
  // Processes that cannot be looked at are left alone; nothing is waited for.
  virtual void end_others(std::string_view file_name) = 0;
};

// The real uid of a /proc/PID/status text (its "Uid:" line); nothing when it has none.
std::optional<unsigned> parse_status_real_uid(std::string_view status);

// The processes of this machine. Safe from any thread.
ProgramCopies& system_program_copies();

}  // namespace pelko::os
