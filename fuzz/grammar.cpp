// A grammar text, then an answer followed through it token by token.
// Input: the grammar, a 0 byte, then the answer's tokens separated by 0x01 bytes.
// Beyond not crashing: the prefix rule of following an answer: when a token is allowed, every
// split of it into two tokens is allowed and reaches the same state, and a token that is refused
// is refused whatever comes after it.
#include "pelko/engine/grammar.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "check.hpp"

namespace {

using namespace pelko::engine;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const auto grammar = grammar_parse(input.substr(0, cut));
  if (!grammar) {
    PELKO_FUZZ_CHECK(!grammar.error().empty());
    return 0;
  }
  if (cut == std::string_view::npos) return 0;
  std::string_view answer = input.substr(cut + 1);
  GrammarState state = grammar_initial_state(*grammar);
  while (!answer.empty()) {
    const std::size_t end = answer.find('\x01');
    const std::string_view token = answer.substr(0, end);
    answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
    const auto next = grammar_advance(*grammar, state, bytes_of(token));
    for (std::size_t split = 1; split < token.size(); ++split) {
      const auto first = grammar_advance(*grammar, state, bytes_of(token.substr(0, split)));
      if (next) {
        PELKO_FUZZ_CHECK(first.has_value());
        const auto both = grammar_advance(*grammar, *first, bytes_of(token.substr(split)));
        PELKO_FUZZ_CHECK(both.has_value() && *both == *next);
      } else if (first) {
        PELKO_FUZZ_CHECK(!grammar_advance(*grammar, *first, bytes_of(token.substr(split))));
      }
    }
    if (!next) return 0;
    state = *next;
  }
  (void)grammar_complete(state);
  return 0;
}
