#include "pelko/engine/kernel_level.hpp"

#include <cstdlib>
#include <string_view>

#include "pelko/base/utf8.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace pelko::engine {
namespace {

constexpr bool bit(std::uint64_t word, unsigned n) { return ((word >> n) & 1U) != 0; }

CpuFeatures query_cpu() {
  CpuFeatures cpu;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) return cpu;
  cpu.max_basic_leaf = a;
  if (a >= 1 && __get_cpuid(1, &a, &b, &c, &d) != 0) cpu.leaf1_ecx = c;
  if (cpu.max_basic_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) {
    cpu.leaf7_ebx = b;
    cpu.leaf7_ecx = c;
  }
  // XGETBV faults unless the OS enabled XSAVE, which OSXSAVE reports.
  if (bit(cpu.leaf1_ecx, 27)) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    cpu.xcr0 = (std::uint64_t{hi} << 32) | lo;
  }
#endif
  return cpu;
}

// Set, and set to valid Unicode text; a value that is not text counts as unset.
bool switch_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && base::utf8_valid(value);
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures cpu = query_cpu();
  return cpu;
}

LevelSwitches level_switches() {
  return LevelSwitches{.plain = switch_set("SLM_PLAIN"), .avx2 = switch_set("SLM_AVX2")};
}

KernelLevel decide_kernel_level(const CpuFeatures& cpu, LevelSwitches switches) {
  if (switches.plain) return kLevelPlain;

  const bool has_leaf7 = cpu.max_basic_leaf >= 7;
  const auto leaf7_ebx = [&](unsigned n) { return has_leaf7 && bit(cpu.leaf7_ebx, n); };
  const auto leaf7_ecx = [&](unsigned n) { return has_leaf7 && bit(cpu.leaf7_ecx, n); };

  // XSAVE and OSXSAVE reported, and XCR0 saves the SSE (bit 1) and AVX (bit 2) state.
  const bool avx_state =
      bit(cpu.leaf1_ecx, 26) && bit(cpu.leaf1_ecx, 27) && bit(cpu.xcr0, 1) && bit(cpu.xcr0, 2);
  const bool fma_reported = bit(cpu.leaf1_ecx, 12);
  const bool f16c_reported = bit(cpu.leaf1_ecx, 29);
  // Opmask, upper halves of zmm0-15 and zmm16-31 saved as well.
  const bool avx512_state = avx_state && bit(cpu.xcr0, 5) && bit(cpu.xcr0, 6) && bit(cpu.xcr0, 7) &&
                            fma_reported && f16c_reported;

  if (!switches.avx2) {
    const bool bw = avx512_state && leaf7_ebx(30);
    const bool vl = avx512_state && leaf7_ebx(31);
    const bool dq = avx512_state && leaf7_ebx(17);
    const bool vnni = avx512_state && leaf7_ecx(11);
    if (bw && vl && dq && vnni) return kLevelAvx512;
  }

  const bool avx2 = avx_state && leaf7_ebx(5);
  const bool fma = avx_state && fma_reported;
  if (avx2 && fma) return kLevelAvx2;
  return kLevelPlain;
}

KernelLevel kernel_level() { return decide_kernel_level(cpu_features(), level_switches()); }

KernelLevel cached_kernel_level() {
  // A function-local static is initialised once; concurrent first readers wait for it.
  static const KernelLevel level = kernel_level();
  return level;
}

}  // namespace pelko::engine
