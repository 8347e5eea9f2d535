#pragma once

// Tables written by base/gen_unicode_tables.py into unicode_tables.cpp.

#include <cstdint>
#include <span>
#include <string_view>

namespace pelko::base::unicode_tables {

// Inclusive range of code points, sorted and disjoint within a table.
struct Range {
  char32_t first;
  char32_t last;
};

// first, first + stride, ..., last each lower-case to itself plus delta.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::uint8_t stride;
  std::int32_t delta;
};

// A character whose lower-case form is more than one character.
struct LowerSpecial {
  char32_t code;
  char32_t lower[3];
  std::uint8_t size;
};

extern const std::string_view kVersion;
extern const std::span<const Range> kAlphabetic;
extern const std::span<const Range> kLetter;  // general categories Lu, Ll, Lt, Lm, Lo
extern const std::span<const Range> kNumber;  // general categories Nd, Nl, No
extern const std::span<const Range> kWhiteSpace;
extern const std::span<const Range> kCased;
extern const std::span<const Range> kCaseIgnorable;
extern const std::span<const LowerRun> kLowerRuns;          // sorted by first
extern const std::span<const LowerSpecial> kLowerSpecials;  // sorted by code

}  // namespace pelko::base::unicode_tables
