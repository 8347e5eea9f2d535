#include "pelko/os/figures.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pelko/os/fakes/fixed_figures.hpp"

namespace pelko::os {
namespace {

constexpr const char* kMeminfo =
    "MemTotal:       16318852 kB\n"
    "MemFree:         1034532 kB\n"
    "MemAvailable:    9876543 kB\n"
    "Buffers:          356124 kB\n"
    "HugePages_Total:       0\n";

TEST(Meminfo, ReadsAvailableAndTotalInBytes) {
  EXPECT_EQ(parse_meminfo(kMeminfo), (MemoryStatus{.available_bytes = 9876543ull * 1024,
                                                   .total_bytes = 16318852ull * 1024}));
}

TEST(Meminfo, RefusesWhatItCannotReadWhole) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"fields in another order, tabs, no final line feed", "MemAvailable:\t1 kB\nMemTotal: 2 kB",
       true},
      {"largest value that fits", "MemTotal: 18014398509481983 kB\nMemAvailable: 0 kB\n", true},
      {"first of a repeated field", "MemTotal: 2 kB\nMemAvailable: 1 kB\nMemTotal: x\n", true},
      {"no available", "MemTotal: 2 kB\n", false},
      {"no total", "MemAvailable: 1 kB\n", false},
      {"empty", "", false},
      {"no unit", "MemTotal: 2\nMemAvailable: 1 kB\n", false},
      {"another unit", "MemTotal: 2 MB\nMemAvailable: 1 kB\n", false},
      {"unit glued to the number", "MemTotal: 2kB\nMemAvailable: 1 kB\n", false},
      {"junk after the unit", "MemTotal: 2 kB x\nMemAvailable: 1 kB\n", false},
      {"junk for the number", "MemTotal: abc kB\nMemAvailable: 1 kB\n", false},
      {"negative number", "MemTotal: -2 kB\nMemAvailable: 1 kB\n", false},
      {"bytes overflow", "MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\n", false},
      {"number overflows", "MemTotal: 99999999999999999999999 kB\nMemAvailable: 1 kB\n", false},
      {"name with a prefix only", "XMemTotal: 2 kB\nMemAvailable: 1 kB\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_meminfo(c.text).has_value(), c.readable) << c.name;
  }
}

TEST(Meminfo, TruncatedAndRandomTextNeverGivesWrongFigures) {
  const std::string whole = kMeminfo;
  const MemoryStatus right = *parse_meminfo(whole);
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const auto got = parse_meminfo(whole.substr(0, length));
    if (got) {
      EXPECT_EQ(*got, right) << length;
    }
  }
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text = whole;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) text[random() % text.size()] = static_cast<char>(random());
    (void)parse_meminfo(text);
    std::string noise(random() % 200, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    EXPECT_FALSE(parse_meminfo(noise).has_value());
  }
}

TEST(SystemFigures, RealFiguresAreSensible) {
  const auto memory = system_figures().memory_status();
  ASSERT_TRUE(memory.has_value());
  EXPECT_GT(memory->available_bytes, 0u);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
  EXPECT_GT(system_figures().processor_count(), 0u);
}

TEST(SystemFigures, FixedFiguresGiveTheirValuesOrFail) {
  const fakes::FixedFigures low(MemoryStatus{.available_bytes = 1 << 20, .total_bytes = 2 << 20},
                                3);
  const fakes::FixedFigures failing(std::nullopt, 0);
  const SystemFigures& figures = low;
  EXPECT_EQ(figures.memory_status()->available_bytes, 1u << 20);
  EXPECT_EQ(figures.processor_count(), 3u);
  EXPECT_EQ(low.memory_queries(), 1);
  EXPECT_FALSE(failing.memory_status().has_value());
}

}  // namespace
}  // namespace pelko::os
