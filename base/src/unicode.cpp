/*
 * Looks up character properties and lower-cases text by binary search in sorted tables. UTF-8 text
 * is converted to UTF-32 and back, so the sigma rule can inspect neighbours by index. That rule
 * must run before lower_char, which sees one character alone.
 */
#include "pelko/base/unicode.hpp"

#include <algorithm>
#include <span>

#include "pelko/base/utf8.hpp"
#include "unicode_tables.hpp"

namespace pelko::base {
namespace {

namespace tables = unicode_tables;

bool in_ranges(std::span<const tables::Range> ranges, char32_t c) {
  // The first range that ends at or after c is the only one that can hold it.
  const auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                                   [](const tables::Range& r, char32_t v) { return r.last < v; });
  // For ranges 10-20 and 30-40, the value 25 finds 30-40, whose first is larger, so the answer is
  // false.
  return it != ranges.end() && it->first <= c;
}

constexpr char32_t kCapitalSigma = U'\u03A3';
constexpr char32_t kFinalSigma = U'\u03C2';

bool is_cased(char32_t c) { return in_ranges(tables::kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(tables::kCaseIgnorable, c); }

// Final_Sigma: a cased character, then any case-ignorable ones, come before position i, and no
// case-ignorable run followed by a cased character comes after it.
bool is_final_sigma(std::u32string_view text, std::size_t i) {
  bool cased_before = false;
  // Tests k before lowering it, so the loop visits i - 1 down to 0 and is skipped when i is 0.
  for (std::size_t k = i; k-- > 0;) {
    // Tested before case-ignorable because a character such as U+02B0 is both.
    if (is_cased(text[k])) {
      cased_before = true;
      break;
    }
    if (!is_case_ignorable(text[k])) break;
  }
  if (!cased_before) return false;
  // U+0391 U+03A3 ends in a final sigma; another U+0391 after it makes the answer false.
  for (std::size_t k = i + 1; k < text.size(); ++k) {
    if (is_cased(text[k])) return false;
    if (!is_case_ignorable(text[k])) break;
  }
  return true;
}

}  // namespace

namespace unicode_detail {
bool is_alphabetic_table(char32_t c) { return in_ranges(tables::kAlphabetic, c); }
bool is_letter_table(char32_t c) { return in_ranges(tables::kLetter, c); }
bool is_number_table(char32_t c) { return in_ranges(tables::kNumber, c); }
bool is_white_space_table(char32_t c) { return in_ranges(tables::kWhiteSpace, c); }
}  // namespace unicode_detail

std::string_view unicode_version() { return tables::kVersion; }

LowerChar lower_char(char32_t c) {
  // Unsigned subtraction wraps below "A", so one comparison checks both ends of the range.
  if (c < 0x80) return {{c - U'A' < 26 ? static_cast<char32_t>(c + 32) : c}, 1};
  // Searched first, because a run holds one delta and cannot express a longer result.
  const auto special =
      std::lower_bound(tables::kLowerSpecials.begin(), tables::kLowerSpecials.end(), c,
                       [](const tables::LowerSpecial& s, char32_t v) { return s.code < v; });
  if (special != tables::kLowerSpecials.end() && special->code == c) {
    return {{special->lower[0], special->lower[1], special->lower[2]}, special->size};
  }
  const auto run =
      std::lower_bound(tables::kLowerRuns.begin(), tables::kLowerRuns.end(), c,
                       [](const tables::LowerRun& r, char32_t v) { return r.last < v; });
  // The stride skips characters between the mapped ones: in a run from U+0100 with stride 2,
  // U+0101 has remainder 1 and stays as it is.
  if (run != tables::kLowerRuns.end() && run->first <= c && (c - run->first) % run->stride == 0) {
    // Computed as signed, since delta may be negative.
    return {{static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta)}, 1};
  }
  return {{c}, 1};
}

std::u32string to_lower(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Looks at the input, not the output, so neighbours are judged before they are lower-cased.
    if (text[i] == kCapitalSigma && is_final_sigma(text, i)) {
      out.push_back(kFinalSigma);
      continue;
    }
    for (const char32_t c : lower_char(text[i])) out.push_back(c);
  }
  return out;
}

std::string to_lower(std::string_view text) { return u32_to_utf8(to_lower(utf8_to_u32(text))); }

}  // namespace pelko::base
