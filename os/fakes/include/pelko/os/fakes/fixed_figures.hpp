#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "pelko/os/figures.hpp"

namespace pelko::os::fakes {

// Figures of fixed values. A memory status of nothing is a failed query. Safe from any thread.
class FixedFigures final : public SystemFigures {
 public:
  static constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

  explicit FixedFigures(std::optional<MemoryStatus> memory = MemoryStatus{8 * kGiB, 16 * kGiB},
                        unsigned processors = 8)
      : memory_(memory), processors_(processors) {}

  std::optional<MemoryStatus> memory_status() const override {
    memory_queries_.fetch_add(1);
    return memory_;
  }
  unsigned processor_count() const override { return processors_; }

  // How often memory_status() was called.
  int memory_queries() const { return memory_queries_.load(); }

 private:
  const std::optional<MemoryStatus> memory_;
  const unsigned processors_;
  mutable std::atomic<int> memory_queries_ = 0;
};

}  // namespace pelko::os::fakes
