#pragma once

#include <cstdint>

#include "pelko/engine/level.hpp"

namespace pelko::engine {

// The raw processor report that the level is decided from.
struct CpuFeatures {
  std::uint32_t max_basic_leaf = 0;  // CPUID leaf 0, EAX
  std::uint32_t leaf1_ecx = 0;       // CPUID leaf 1, ECX
  std::uint32_t leaf7_ebx = 0;  // CPUID leaf 7 sub-leaf 0, EBX (read only when the leaf exists)
  std::uint32_t leaf7_ecx = 0;  // CPUID leaf 7 sub-leaf 0, ECX
  std::uint64_t xcr0 = 0;       // XGETBV(0), read only when the OS enabled XSAVE
};

// The two environment switches: SLM_PLAIN and SLM_AVX2, each set to valid Unicode text.
struct LevelSwitches {
  bool plain = false;
  bool avx2 = false;
};

// This processor's report; queried once per process and then kept.
const CpuFeatures& cpu_features();

// The environment switches as they are now.
LevelSwitches level_switches();

// The level for a given report and switches: the whole decision, free of the hardware.
KernelLevel decide_kernel_level(const CpuFeatures& cpu, LevelSwitches switches);

// The level for this PC now: reads the environment on every call and keeps nothing.
KernelLevel kernel_level();

// A process-wide copy of kernel_level(), computed on the first read and never changed.
KernelLevel cached_kernel_level();

}  // namespace pelko::engine
