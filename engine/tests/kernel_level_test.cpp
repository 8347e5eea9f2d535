/*
 * Tests how the engine picks its kernel level, from the pure decision up to the live processor.
 * Hand-built feature words go through decide_kernel_level, so the table gives the same answers on
 * any machine. The switch tests set real environment variables and read them back through
 * level_switches. The last tests call kernel_level on the processor at hand and use the compiler's
 * own feature test as a second opinion. The environment is shared by the whole process, so each
 * change is made through a ScopedEnv that undoes it.
 */
#include "pelko/engine/kernel_level.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace pelko::engine {
namespace {

// Builds a register word from bit positions, so bits({5, 16}) is 0x10020. Positions must stay
// below 32, since a wider shift of a 32-bit value is undefined.
constexpr std::uint32_t bits(std::initializer_list<unsigned> list) {
  std::uint32_t word = 0;
  for (unsigned n : list) word |= 1U << n;
  return word;
}

// A processor with everything the AVX-512 level needs, on an OS that saves all of its state.
CpuFeatures avx512_machine() {
  // Leaf 0x16 lies above 7, so the leaf 7 words count. 0xE7 sets XCR0 bits 0, 1, 2, 5, 6 and 7:
  // x87, SSE, AVX, opmask, upper zmm halves and zmm16-31.
  return CpuFeatures{
      .max_basic_leaf = 0x16,
      .leaf1_ecx = bits({12, 26, 27, 29}),     // FMA, XSAVE, OSXSAVE, F16C
      .leaf7_ebx = bits({5, 16, 17, 30, 31}),  // AVX2, AVX512F, DQ, BW, VL
      .leaf7_ecx = bits({11}),                 // AVX512-VNNI
      .xcr0 = 0xE7,
  };
}

struct LevelCase {
  const char* name;
  CpuFeatures cpu;
  LevelSwitches switches;
  KernelLevel expected;
};

// The features arrive by value, so a change touches a copy and the shared starting machine stays
// complete for the next row.
CpuFeatures with(CpuFeatures cpu, void (*change)(CpuFeatures&)) {
  change(cpu);
  return cpu;
}

TEST(KernelLevel, DecisionTable) {
  const CpuFeatures full = avx512_machine();
  // Most rows take one thing away from the full machine. Clearing 0x20 turns XCR0 from 0xE7 into
  // 0xC7, which loses the opmask state and drops the level from 5 to 2; losing something AVX2
  // needs as well drops it to 0.
  const LevelCase cases[] = {
      {"all AVX-512 features", full, {}, 5},
      {"SLM_PLAIN on AVX-512", full, {.plain = true}, 0},
      {"SLM_AVX2 on AVX-512", full, {.avx2 = true}, 2},
      {"both switches", full, {.plain = true, .avx2 = true}, 0},
      {"no VNNI", with(full, [](CpuFeatures& c) { c.leaf7_ecx &= ~bits({11}); }), {}, 2},
      {"no BW", with(full, [](CpuFeatures& c) { c.leaf7_ebx &= ~bits({30}); }), {}, 2},
      {"no DQ", with(full, [](CpuFeatures& c) { c.leaf7_ebx &= ~bits({17}); }), {}, 2},
      {"no VL", with(full, [](CpuFeatures& c) { c.leaf7_ebx &= ~bits({31}); }), {}, 2},
      {"no F16C", with(full, [](CpuFeatures& c) { c.leaf1_ecx &= ~bits({29}); }), {}, 2},
      {"XCR0 without AVX-512 state", with(full, [](CpuFeatures& c) { c.xcr0 = 0x07; }), {}, 2},
      {"XCR0 without opmask", with(full, [](CpuFeatures& c) { c.xcr0 &= ~0x20ULL; }), {}, 2},
      {"XCR0 without upper zmm halves",
       with(full, [](CpuFeatures& c) { c.xcr0 &= ~0x40ULL; }),
       {},
       2},
      {"XCR0 without zmm16-31", with(full, [](CpuFeatures& c) { c.xcr0 &= ~0x80ULL; }), {}, 2},
      {"XCR0 without AVX state", with(full, [](CpuFeatures& c) { c.xcr0 &= ~0x04ULL; }), {}, 0},
      {"XCR0 without SSE state", with(full, [](CpuFeatures& c) { c.xcr0 &= ~0x02ULL; }), {}, 0},
      {"no OSXSAVE", with(full, [](CpuFeatures& c) { c.leaf1_ecx &= ~bits({27}); }), {}, 0},
      {"no XSAVE", with(full, [](CpuFeatures& c) { c.leaf1_ecx &= ~bits({26}); }), {}, 0},
      {"no FMA", with(full, [](CpuFeatures& c) { c.leaf1_ecx &= ~bits({12}); }), {}, 0},
      {"leaf 7 not reported", with(full, [](CpuFeatures& c) { c.max_basic_leaf = 6; }), {}, 0},
      {"AVX2 and FMA only",
       with(full, [](CpuFeatures& c) { c.leaf7_ebx = bits({5}), c.leaf7_ecx = 0; }),
       {},
       2},
      {"AVX2 without FMA",
       with(full,
            [](CpuFeatures& c) {
              c.leaf7_ebx = bits({5});
              c.leaf1_ecx &= ~bits({12});
            }),
       {},
       0},
      {"nothing reported", CpuFeatures{}, {}, 0},
  };
  for (const LevelCase& c : cases) {
    EXPECT_EQ(decide_kernel_level(c.cpu, c.switches), c.expected) << c.name;
  }
}

// Sets or clears an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old text is copied before apply runs, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  // An empty old_ unsets the variable, so one that was absent does not come back as an empty
  // string, which would count as a switch.
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Holds the caller's pointer without copying the text, so the name must outlive the object; the
  // tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KernelLevel, SwitchesCountWhenSetToTextWhateverTheValue) {
  struct Case {
    std::optional<std::string> plain, avx2;
    LevelSwitches expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {"", std::nullopt, {.plain = true}},
      {"0", std::nullopt, {.plain = true}},
      {"1", "1", {.plain = true, .avx2 = true}},
      {std::nullopt, "", {.avx2 = true}},
      {"\xff", std::nullopt, {}},   // not valid Unicode: counts as unset
      {std::nullopt, "a\xc3", {}},  // truncated sequence
      {"\xc3\xa9t\xc3\xa9", std::nullopt, {.plain = true}},
  };
  for (const Case& c : cases) {
    // Both objects die at the end of each pass, so no row sees the values of the row before.
    ScopedEnv plain("SLM_PLAIN", c.plain);
    ScopedEnv avx2("SLM_AVX2", c.avx2);
    const LevelSwitches got = level_switches();
    EXPECT_EQ(got.plain, c.expected.plain) << c.plain.value_or("(unset)");
    EXPECT_EQ(got.avx2, c.expected.avx2) << c.avx2.value_or("(unset)");
  }
}

bool cpu_has_avx512_level() {
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}

bool cpu_has_avx2_level() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

TEST(KernelLevel, ThisProcessorAndTheEnvironmentSwitches) {
  ScopedEnv plain("SLM_PLAIN", std::nullopt);
  ScopedEnv avx2("SLM_AVX2", std::nullopt);
  // The skip returns from the test body, and the two destructors above still restore the
  // environment.
  if (!cpu_has_avx512_level()) {
    GTEST_SKIP() << "this processor lacks AVX-512 BW/DQ/VL/VNNI";
  }
  EXPECT_EQ(kernel_level(), kLevelAvx512);
  {
    // The outer object has already cleared the variable, so this one records it as unset and
    // clears it again at the closing brace. The final check relies on that.
    ScopedEnv set("SLM_AVX2", "1");
    EXPECT_EQ(kernel_level(), kLevelAvx2);
  }
  {
    ScopedEnv set("SLM_PLAIN", "");
    EXPECT_EQ(kernel_level(), kLevelPlain);
  }
  EXPECT_EQ(kernel_level(), kLevelAvx512);
}

TEST(KernelLevel, AgreesWithTheCompilersFeatureTest) {
  ScopedEnv plain("SLM_PLAIN", std::nullopt);
  ScopedEnv avx2("SLM_AVX2", std::nullopt);
  const KernelLevel expected = cpu_has_avx512_level() ? kLevelAvx512
                               : cpu_has_avx2_level() ? kLevelAvx2
                                                      : kLevelPlain;
  EXPECT_EQ(kernel_level(), expected);
}

TEST(KernelLevel, CachedCopyIgnoresLaterEnvironmentChanges) {
  // Read before the variable changes, so the cache is filled under the original environment at the
  // latest by this call.
  const KernelLevel before = cached_kernel_level();
  ScopedEnv plain("SLM_PLAIN", "1");
  EXPECT_EQ(kernel_level(), kLevelPlain);
  EXPECT_EQ(cached_kernel_level(), before);
}

}  // namespace
}  // namespace pelko::engine
