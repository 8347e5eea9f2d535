#pragma once

#include <string_view>
#include <vector>

namespace pelko::engine {

// Splits plain text into the pieces that BPE encodes one by one: contractions, words, single
// digits, punctuation runs and white-space runs. Invalid UTF-8 bytes count as punctuation, one
// character each, so every byte of the text lands in exactly one piece.
void split_pieces(std::string_view text, std::vector<std::string_view>& pieces);

}  // namespace pelko::engine
