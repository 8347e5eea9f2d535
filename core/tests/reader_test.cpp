#include "pelko/core/reader.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pelko::core {
namespace {

TextWord word(std::string text, double x0, double y0, double x1, double y1) {
  return {std::move(text), x0, y0, x1, y1};
}

// A line of words laid out left to right at height y.
TextLine line(std::initializer_list<const char*> words, double y) {
  TextLine out;
  double x = 0.0;
  for (const char* w : words) {
    out.push_back(word(w, x, y, x + 0.1, y + 0.02));
    x += 0.12;
  }
  return out;
}

std::string describe(const WordsMatch& m) {
  if (const auto* f = std::get_if<WordsFound>(&m)) {
    return "found " + std::to_string(f->x) + "," + std::to_string(f->y);
  }
  if (const auto* s = std::get_if<WordsInSeveralPlaces>(&m)) {
    return "several " + std::to_string(s->count);
  }
  return "none";
}

TEST(WordsMatch, ScoresLinesAndCountsPlaces) {
  struct Case {
    const char* what;
    std::vector<TextLine> lines;
    const char* query;
    std::string expected;
  };
  const Case cases[] = {
      {"a line of just the words beats a longer one",
       {line({"Save", "your", "work"}, 0.1), line({"Save"}, 0.5)},
       "save",
       "found 0.050000,0.510000"},
      {"the same word on two lines",
       {line({"Save"}, 0.1), line({"Save"}, 0.5)},
       "save",
       "several 2"},
      {"twice on one line counts twice", {line({"Save", "Save"}, 0.1)}, "save", "several 2"},
      {"3 words more still score 1 and tie with another 1",
       {line({"Save", "a", "b", "c"}, 0.1), line({"Save", "d"}, 0.5)},
       "save",
       "several 2"},
      {"4 words more score 0 and lose to a 1",
       {line({"Save", "a", "b", "c", "d"}, 0.1), line({"Save", "d"}, 0.5)},
       "save",
       "found 0.050000,0.510000"},
      {"the kind flag scores every line 0",
       {line({"Name"}, 0.1), line({"Your", "name", "here", "please", "now"}, 0.5)},
       "name field",
       "several 2"},
      {"a run over two recognised words",
       {{word("Save", 0.1, 0.2, 0.2, 0.3), word("as", 0.25, 0.2, 0.3, 0.3)}},
       "save as",
       "found 0.200000,0.250000"},
      {"a hyphenated word gives two words of one box",
       {{word("Save-as", 0.1, 0.2, 0.3, 0.4)}},
       "save as",
       "found 0.200000,0.300000"},
      {"a hyphenated word is found by its first part",
       {{word("Save-as", 0.1, 0.2, 0.3, 0.4)}},
       "save",
       "found 0.200000,0.300000"},
      {"the second variant", {line({"Settings"}, 0.1)}, "open settings", "found 0.050000,0.110000"},
      {"a shorter line gives nothing", {line({"open"}, 0.1)}, "open settings now", "none"},
      {"punctuation only", {line({"Save"}, 0.1)}, "...", "none"},
      {"no lines", {}, "save", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(words_match(c.lines, c.query)), c.expected) << c.what;
  }
}

class FakeRecogniser : public TextRecogniser {
 public:
  std::optional<std::vector<std::vector<RecognisedWord>>> lines;
  std::optional<std::vector<std::vector<RecognisedWord>>> recognise(const PixelView&) override {
    return lines;
  }
};

TEST(ScreenTextRead, GivesBoxesAsFractionsAndFailsWithTheRecogniser) {
  const std::vector<std::uint8_t> pixels(200 * 100 * 4, 255);
  const PixelView picture{pixels, 200, 100};
  FakeRecogniser recogniser;
  recogniser.lines = std::vector<std::vector<RecognisedWord>>{
      {{"Save", 20, 10, 40, 5}, {"bad\xff", 100, 50, 100, 50}}};
  const auto read = screen_text_read(recogniser, picture);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1u);
  ASSERT_EQ((*read)[0].size(), 2u);
  const TextWord& w = (*read)[0][0];
  EXPECT_EQ(w.text, "Save");
  EXPECT_DOUBLE_EQ(w.x0, 0.1);
  EXPECT_DOUBLE_EQ(w.y0, 0.1);
  EXPECT_DOUBLE_EQ(w.x1, 0.3);
  EXPECT_DOUBLE_EQ(w.y1, 0.15);
  EXPECT_EQ((*read)[0][1].text, "bad\uFFFD") << "text is made valid UTF-8";
  EXPECT_DOUBLE_EQ((*read)[0][1].x1, 1.0);

  recogniser.lines.reset();
  EXPECT_FALSE(screen_text_read(recogniser, picture).has_value());
  recogniser.lines.emplace();
  EXPECT_FALSE(screen_text_read(recogniser, PixelView{{}, 0, 0}).has_value());
}

TEST(WordsMatch, RandomRecognisedTextNeverCrashes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::vector<TextLine> lines(rng() % 4);
    for (TextLine& l : lines) {
      for (unsigned i = rng() % 5; i > 0; --i) {
        std::string text;
        for (unsigned j = rng() % 8; j > 0; --j) text.push_back("Sav e-\xff\xc3"[rng() % 8]);
        l.push_back(word(text, 0.1, 0.1, 0.2, 0.2));
      }
    }
    std::string query;
    for (unsigned j = rng() % 10; j > 0; --j) query.push_back("Sav e-\xff\xc3"[rng() % 8]);
    for (std::size_t cut = 0; cut <= query.size(); ++cut) {
      const WordsMatch m = words_match(lines, std::string_view(query).substr(0, cut));
      if (const auto* s = std::get_if<WordsInSeveralPlaces>(&m)) {
        ASSERT_GE(s->count, 2u);
      }
    }
  }
}

}  // namespace
}  // namespace pelko::core
