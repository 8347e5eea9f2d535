#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Figures of the machine that decide whether and how heavy work may run here.
namespace pelko::os {

struct MemoryStatus {
  std::uint64_t available_bytes = 0;  // what can be had without swapping
  std::uint64_t total_bytes = 0;

  bool operator==(const MemoryStatus&) const = default;
};

class SystemFigures {
 public:
  virtual ~SystemFigures() = default;
  // Available and total physical memory from one query; nothing when it cannot be had.
  virtual std::optional<MemoryStatus> memory_status() const = 0;
  // The logical processors online; 0 when unknown.
  virtual unsigned processor_count() const = 0;
};

// The process-wide real figures. Safe from any thread.
const SystemFigures& system_figures();

// The memory figures of a /proc/meminfo text (MemAvailable and MemTotal in kB); nothing when
// either is missing or unreadable.
std::optional<MemoryStatus> parse_meminfo(std::string_view text);

}  // namespace pelko::os
