/*
 * Checks and repairs UTF-8 with one scanner that measures the sequence at a position or reports
 * how many bytes to give up. Validation stops at the first malformed sequence, while the lossy
 * conversion replaces it and goes on behind it.
 */
#include "utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace pelko::engine {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at `at`, or 0 when it is malformed; `bad` then
// holds the length of its maximal subpart (at least 1), which one U+FFFD replaces.
std::size_t sequence_length(std::string_view s, std::size_t at, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // These bounds are narrowed for the first continuation byte only: after E0 and F0 to refuse
  // overlong forms, after ED surrogates, after F4 values above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) return 0;
    const std::uint8_t next = byte(at + k);
    if (next < lo || next > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    // The bytes accepted so far form the bad part if the next one fails: E2 82 41 ends with bad =
    // 2, so one replacement is written and 41 is read afresh as "A".
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(bytes, at, bad);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  // The extra room is only a guess, as a single bad byte grows to three.
  out.reserve(bytes.size() + 16);
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(bytes, at, bad);
    if (n == 0) {
      out += kReplacement;
      at += bad;
    } else {
      out.append(bytes.substr(at, n));
      at += n;
    }
  }
  return out;
}

}  // namespace pelko::engine
