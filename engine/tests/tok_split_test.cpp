/*
 * Tests how text is cut into the pieces that are encoded separately, using a table of inputs with
 * their expected pieces and one check that no byte is lost. Words, contractions, single digits,
 * punctuation and whitespace are covered, along with non-Latin scripts and broken UTF-8.
 */
#include "tok_split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelko::engine {
namespace {

std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<std::string_view> views;
  split_pieces(text, views);
  // The views point into the caller's text, so they are copied into strings that can outlive it.
  return {views.begin(), views.end()};
}

struct SplitCase {
  const char* text;
  std::vector<std::string> pieces;
};

// A run of spaces before a word gives its last space to the word, so three spaces split into two
// and one; at the end of the text the run stays whole. Digits do not take a space, so " 42" makes
// three pieces.
TEST(SplitPieces, FollowsTheFiveRules) {
  const SplitCase cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"I'm", {"I", "'m"}},
      {"don't", {"don", "'t"}},
      {"WE'RE", {"WE", "'RE"}},
      {"'hello", {"'hello"}},
      {"12345", {"1", "2", "3", "4", "5"}},
      {" 42", {" ", "4", "2"}},
      {"a   b", {"a", "  ", " b"}},
      {"a   ", {"a", "   "}},
      {"a\n\n\nb", {"a", "\n\n\n", "b"}},
      {"x \n  y", {"x", " \n", " ", " y"}},
      {"!!!\n\nabc", {"!!!\n\n", "abc"}},
      {"a, b", {"a", ",", " b"}},
      {"", {}},
      {"we'll they've", {"we", "'ll", " they", "'ve"}},
      {"'", {"'"}},
      {"'s", {"'s"}},
      {"x'S", {"x", "'S"}},
      {"'x", {"'x"}},
      {"'12", {"'", "1", "2"}},
      {"ça va?", {"ça", " va", "?"}},
      {"Ωμέγα ٣", {"Ωμέγα", " ", "٣"}},  // Greek letters; an Arabic-Indic digit
      {"x\u00a0y", {"x", "\u00a0y"}},    // no-break space starts a word
      // Letters are general category L: vowel signs and viramas (Mn, Mc) are not.
      {"हिन्दी", {"ह", "िन", "्द", "ी"}},
      {"सवाल हिन्दी में", {"सव", "ाल", " ह", "िन", "्द", "ी", " म", "ें"}},
      {"কথা বলা", {"কথ", "া", " বল", "া"}},
      {"สวัสดี", {"สว", "ัสด", "ี"}},
      {"ภาษาไทย", {"ภาษาไทย"}},
      {"xⅫ", {"x", "Ⅻ"}},  // a letter number is a number
      {"Ⅻ1", {"Ⅻ", "1"}},
      {" !?\n", {" !?\n"}},
      {"\t\tx", {"\t", "\tx"}},
      {"ab\xff"
       "cd",
       {"ab",
        "\xff"
        "cd"}},  // a stray byte behaves like punctuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pieces_of(c.text), c.pieces) << "text: " << c.text;
  }
}

TEST(SplitPieces, EveryByteLandsInExactlyOnePiece) {
  // The text ends with the first byte of a two-byte character, which must come out like the rest.
  const std::string text = "Mixed: caf\xc3\xa9 'll 42\r\n\t \xe2\x80\x83z \xf0\x9f\x98\x80!! \xc3";
  std::string joined;
  for (const auto& piece : pieces_of(text)) {
    EXPECT_FALSE(piece.empty());
    joined += piece;
  }
  EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace pelko::engine
