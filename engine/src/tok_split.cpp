/*
 * Cuts text into pieces in two passes: the text is first decoded into classified characters with
 * their byte offsets, then a cursor moves from one piece end to the next. The rules for a piece
 * end are tried in a fixed order, and the first that applies decides. Pieces are views into the
 * caller's text, whose storage must outlive them.
 */
#include "tok_split.hpp"

#include <cstdint>

#include "pelko/base/unicode.hpp"
#include "pelko/base/utf8.hpp"

namespace pelko::engine {
namespace {

// Bit flags, so one mask can test several classes. A line break also carries kSpace.
enum Class : std::uint8_t { kOther = 0, kLetter = 1, kNumber = 2, kSpace = 4, kLineBreak = 8 };

struct Char {
  std::uint32_t offset;  // byte offset in the text
  char32_t cp;           // the scalar value; kInvalid for a stray byte
  std::uint8_t cls;
};

// Lies above U+10FFFF, so no real character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

std::uint8_t classify(char32_t cp) {
  if (cp < 0x80) {
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61, while '@' (0x40)
    // becomes 0x60 and stays outside the range.
    if ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') return kLetter;
    if (cp >= '0' && cp <= '9') return kNumber;
    if (cp == '\n' || cp == '\r') return kSpace | kLineBreak;
    if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D)) return kSpace;
    return kOther;
  }
  if (cp == kInvalid) return kOther;
  if (base::is_letter(cp)) return kLetter;
  if (base::is_number(cp)) return kNumber;
  if (base::is_white_space(cp)) return kSpace;
  return kOther;
}

void decode_chars(std::string_view text, std::vector<Char>& chars) {
  chars.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = base::utf8_decode(text.substr(i));
    const char32_t cp = step.valid ? step.value : kInvalid;
    chars.push_back({static_cast<std::uint32_t>(i), cp, classify(cp)});
    i += step.length;
  }
  // Lets piece_end read c[d + 1] at the last character, and gives a piece that ends the text its
  // end offset.
  chars.push_back({static_cast<std::uint32_t>(text.size()), kInvalid, kOther});  // end marker
}

base::LowerChar lower(char32_t cp) {
  if (cp == kInvalid) return {{cp}, 1};
  return base::lower_char(cp);
}

bool lower_is(char32_t cp, char32_t want) {
  const auto low = lower(cp);
  return low.size == 1 && low.chars[0] == want;
}

// Length in characters of the contraction at d ("'s", "'re", ...), or 0.
std::size_t contraction_length(const std::vector<Char>& c, std::size_t d, std::size_t n) {
  if (c[d].cp != U'\'' || d + 1 >= n) return 0;
  const auto first = lower(c[d + 1].cp);
  if (first.size == 0) return 0;
  if (d + 2 < n && first.size == 1) {
    const char32_t a = first.chars[0];
    if ((a == U'r' && lower_is(c[d + 2].cp, U'e')) || (a == U'v' && lower_is(c[d + 2].cp, U'e')) ||
        (a == U'l' && lower_is(c[d + 2].cp, U'l'))) {
      return 3;
    }
  }
  const char32_t a = first.chars[0];
  return (a == U's' || a == U't' || a == U'm' || a == U'd') ? 2 : 0;
}

// End (character index) of the piece that starts at d.
std::size_t piece_end(const std::vector<Char>& c, std::size_t d, std::size_t n) {
  // Comes before the word rule, which would take the apostrophe with all the letters: "'sun"
  // splits into "'s" and "un".
  if (std::size_t len = contraction_length(c, d, n)) return d + len;

  const std::uint8_t here = c[d].cls;
  // One leading character that is not a letter, digit or line break joins the word, so " cat" is a
  // single piece.
  const bool word_start =
      (here & kLetter) || (!(here & (kLetter | kNumber | kLineBreak)) && (c[d + 1].cls & kLetter));
  if (word_start) {
    std::size_t e = d + 1;
    while (e < n && (c[e].cls & kLetter)) ++e;
    return e;
  }
  if (here & kNumber) return d + 1;

  // One space may lead a punctuation run, and line breaks after the run belong to it: " !!\n" is
  // one piece.
  const std::size_t s = c[d].cp == U' ' ? d + 1 : d;
  constexpr std::uint8_t kNotPunct = kSpace | kLetter | kNumber;
  if (s < n && !(c[s].cls & kNotPunct)) {
    std::size_t e = s + 1;
    while (e < n && !(c[e].cls & kNotPunct)) ++e;
    while (e < n && (c[e].cls & kLineBreak)) ++e;
    return e;
  }

  if (here & kSpace) {
    std::size_t e = d + 1;
    // 0 means no line break seen; a real value is at least 1.
    std::size_t after_break = (here & kLineBreak) ? d + 1 : 0;
    while (e < n && (c[e].cls & kSpace)) {
      if (c[e].cls & kLineBreak) after_break = e + 1;
      ++e;
    }
    // The run ends after its last line break. Without one, its last space is left to lead what
    // follows: " \n  x" gives " \n", " " and " x".
    if (after_break) return after_break;
    if (e - d > 1 && e != n) return e - 1;
    return e;
  }
  return d + 1;
}

}  // namespace

void split_pieces(std::string_view text, std::vector<std::string_view>& pieces) {
  thread_local std::vector<Char> chars;
  decode_chars(text, chars);
  const std::size_t n = chars.size() - 1;
  std::size_t d = 0;
  while (d < n) {
    // piece_end returns more than d, so the loop advances.
    const std::size_t e = piece_end(chars, d, n);
    pieces.push_back(text.substr(chars[d].offset, chars[e].offset - chars[d].offset));
    d = e;
  }
}

}  // namespace pelko::engine
