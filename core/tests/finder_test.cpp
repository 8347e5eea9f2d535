/*
 * Checks the finder stage by stage: text is split into words, a query becomes word variants, raw
 * screen elements are filtered and reduced to centres, and element names are scored against the
 * variants in turn. Tables of cases fix the rules at their edges, and FakeElements supplies
 * scripted elements in place of a real tree. The last test feeds random and broken UTF-8 through
 * splitting and matching, with a fixed seed so that a failure can be repeated.
 */
#include "pelko/core/finder.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pelko/base/unicode.hpp"
#include "pelko/base/utf8.hpp"

namespace pelko::core {
namespace {

using Words = std::vector<std::string>;

// Splitting keeps the case of letters, as "Save" shows; lower-casing is a separate step that comes
// first where it is wanted.
TEST(TextWords, SplitsIntoRunsOfAlphanumerics) {
  struct Case {
    const char* text;
    Words words;
  };
  // The literal with \xff is broken in two because "cd" are hex digits too and would otherwise be
  // read as part of the escape.
  const Case cases[] = {
      {"Save-as", {"Save", "as"}},
      {"page 12 of 3a", {"page", "12", "of", "3a"}},
      {"\u00aa x", {"\u00aa", "x"}},   // first non-ASCII alphanumeric
      {"\u00a9x\u00a8y", {"x", "y"}},  // U+00A9 and U+00A8 are separators
      {"x\u00b2", {"x\u00b2"}},        // a superscript digit is a number
      {"\u03c3\u03bf\u03c2", {"\u03c3\u03bf\u03c2"}},
      {"\u2164 IV", {"\u2164", "IV"}},  // a letter number
      {"...!?  ,", {}},
      {"", {}},
      {"ab\xff"
       "cd",
       {"ab", "cd"}},  // invalid UTF-8 separates
  };
  for (const Case& c : cases) EXPECT_EQ(text_words(c.text), c.words) << c.text;
}

TEST(TextWords, LowerCasingFirstGivesFullMappings) {
  // U+0130 lower-cases to "i" and a combining dot, which is not alphanumeric.
  EXPECT_EQ(text_words(base::to_lower("\u0130stanbul")), (Words{"i", "stanbul"}));
  // Capital sigma lower-cases by position: to U+03C2 at the end of a word and to U+03C3 elsewhere.
  // The second word has one of each.
  EXPECT_EQ(text_words(base::to_lower("\u039f\u03a3 \u03a3\u039f\u03a3")),
            (Words{"\u03bf\u03c2", "\u03c3\u03bf\u03c2"}));
}

TEST(QueryVariants, FollowsTheWordRules) {
  struct Case {
    const char* query;
    // In the order they are tried: the full wording first, then, where it applies, the one without
    // its leading words.
    std::vector<Words> variants;
  };
  // "Click the Save button" loses "the" and the trailing "button", which gives "click save";
  // dropping the leading "click" gives the second variant, "save". No rule may remove everything:
  // "the a please" stays whole and "button" stays "button". A tail after the last preposition goes
  // only if its words merely name a place, so "of window" is cut but "in my window" is kept. Text
  // without any word gives no variants, not an empty one.
  const Case cases[] = {
      {"Click the Save button", {{"click", "save"}, {"save"}}},
      {"save button in the toolbar", {{"save"}}},
      {"menu at the top", {{"menu"}}},
      {"photo of my dog", {{"photo", "of", "my", "dog"}}},
      {"open settings", {{"open", "settings"}, {"settings"}}},
      {"the", {{"the"}}},
      {"the a please", {{"the", "a", "please"}}},
      {"button", {{"button"}}},
      {"red blue", {{"red", "blue"}, {"blue"}}},
      {"in the toolbar", {{"in", "toolbar"}}},             // preposition first: nothing cut
      {"save in", {{"save", "in"}}},                       // preposition last: nothing cut
      {"save on top of window", {{"save", "on", "top"}}},  // only the last preposition counts
      {"save in my window", {{"save", "in", "my", "window"}}},
      {"search field box button", {{"search"}}},
      {"link button", {{"link"}}},
      {"open red tap", {{"open", "red", "tap"}, {"tap"}}},  // at most n - 1 leading words
      {"click open find settings", {{"click", "open", "find", "settings"}, {"settings"}}},
      {"!!!", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(query_variants(c.query), c.variants) << c.query;
}

// A scripted element tree.
class FakeElements : public ElementSource {
 public:
  // No value stands for a read that failed, which differs from a tree with no elements.
  std::optional<std::vector<RawElement>> elements;
  ElementRoot asked_root = ElementRoot::foreground;
  std::size_t asked_limit = 0;

  // Records what was asked for but ignores the limit, so the caller under test has to hold to it
  // by itself.
  std::optional<std::vector<RawElement>> read(ElementRoot root, std::size_t limit) override {
    asked_root = root;
    asked_limit = limit;
    return elements;
  }
};

// Left and top are signed because a monitor to the left of or above the main one has negative
// coordinates.
media::Display display_at(std::int32_t left, std::int32_t top, std::uint32_t w, std::uint32_t h) {
  media::Display d;
  d.id = 1;
  d.left = left;
  d.top = top;
  d.width = w;
  d.height = h;
  return d;
}

// Makes an element that passes every filter by default, so that each case below spoils just one
// thing.
RawElement element(std::string name, ElementRect rect, bool interactive = true) {
  return {std::move(name), rect, interactive, false, true};
}

TEST(UiAutomationRead, KeepsNamedEnabledOnScreenElementsWithTheirCentres) {
  FakeElements source;
  source.elements = std::vector<RawElement>{
      element("Save ", {100, 200, 300, 400}),
      element("Label", {0, 0, 2, 2}, false),
  };
  // The last argument chooses the root: true reads the taskbar.
  const auto read = ui_automation_read(source, display_at(0, 0, 1000, 800), true);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(source.asked_root, ElementRoot::taskbar);
  EXPECT_EQ(source.asked_limit, 4000u);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].name, "Save ") << "names are kept untrimmed";
  // Centres are fractions of the display: (100 + 300) / 2 / 1000 = 0.2 across and (200 + 400) / 2
  // / 800 = 0.375 down.
  EXPECT_DOUBLE_EQ((*read)[0].x, 0.2);
  EXPECT_DOUBLE_EQ((*read)[0].y, 0.375);
  EXPECT_TRUE((*read)[0].interactive);
  EXPECT_FALSE((*read)[1].interactive);
}

TEST(UiAutomationRead, LeavesOutWhatCannotBeTapped) {
  struct Case {
    const char* why;
    RawElement raw;
    media::Display display;
  };
  // Covers x from -1000 up to but not including 0, which tests that the display's origin is
  // subtracted.
  const media::Display d = display_at(-1000, 0, 1000, 1000);
  RawElement failed_name = element("x", {-900, 0, -800, 10});
  // An empty optional means that this property could not be read from the element.
  failed_name.name.reset();
  RawElement failed_rect = element("x", {});
  failed_rect.rect.reset();
  RawElement failed_type = element("x", {-900, 0, -800, 10});
  failed_type.interactive.reset();
  RawElement failed_enabled = element("x", {-900, 0, -800, 10});
  failed_enabled.enabled.reset();
  RawElement disabled = element("x", {-900, 0, -800, 10});
  disabled.enabled = false;
  RawElement off_screen = element("x", {-900, 0, -800, 10});
  off_screen.off_screen = true;
  // The centre decides, and the right and bottom edges lie outside. The rectangle from -10 to 10
  // has its centre at 0, the next monitor's first column; the one from 999 to 1001 has it at 1000,
  // just below the last row. Displays of width or height 0 must yield nothing, as there is no
  // fraction to compute.
  const Case cases[] = {
      {"blank name", element(" \t\u3000", {-900, 0, -800, 10}), d},
      {"failed name", failed_name, d},
      {"failed rectangle", failed_rect, d},
      {"failed control type", failed_type, d},
      {"failed enabled", failed_enabled, d},
      {"disabled", disabled, d},
      {"off screen", off_screen, d},
      {"zero width", element("x", {-900, 0, -900, 10}), d},
      {"zero height", element("x", {-900, 5, -800, 5}), d},
      {"centre on the next monitor", element("x", {-10, 0, 10, 10}), d},
      {"centre left of the display", element("x", {-1002, 0, -1000, 10}), d},
      {"centre below the display", element("x", {-900, 999, -800, 1001}), d},
      {"display of width 0", element("x", {-900, 0, -800, 10}), display_at(-1000, 0, 0, 1000)},
      {"display of height 0", element("x", {-900, 0, -800, 10}), display_at(-1000, 0, 1000, 0)},
  };
  for (const Case& c : cases) {
    FakeElements source;
    source.elements = std::vector<RawElement>{c.raw};
    const auto read = ui_automation_read(source, c.display, false);
    // Leaving out the only element still counts as a successful read with an empty list.
    ASSERT_TRUE(read.has_value()) << c.why;
    EXPECT_TRUE(read->empty()) << c.why;
  }
  // The edges that stay: a failed off-screen flag, the display's first pixel column.
  RawElement failed_off_screen = element("x", {-1001, 0, -999, 10});
  // Unlike the other properties, an unreadable off-screen flag does not exclude the element. Its
  // centre is (-1001 - 999) / 2 = -1000, the display's left edge, so x comes out as 0.
  failed_off_screen.off_screen.reset();
  FakeElements source;
  source.elements = std::vector<RawElement>{failed_off_screen};
  const auto read = ui_automation_read(source, d, false);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_DOUBLE_EQ((*read)[0].x, 0.0);
}

TEST(UiAutomationRead, LooksAtNoMoreThanItsLimitAndFailsWithItsSource) {
  FakeElements source;
  // One more than the limit of 4000. The odd name on the last element would show if it slipped
  // through.
  std::vector<RawElement> many(4001, element("a", {0, 0, 10, 10}));
  many.back().name = "last";
  source.elements = many;
  const auto read = ui_automation_read(source, display_at(0, 0, 100, 100), false);
  ASSERT_EQ(read->size(), 4000u);
  EXPECT_EQ(read->back().name, "a");
  // A failed source must be reported as a failure, not as an empty screen.
  source.elements.reset();
  EXPECT_FALSE(ui_automation_read(source, display_at(0, 0, 100, 100), false).has_value());
}

UiElement ui(std::string name, double x, double y, bool interactive = true) {
  return {std::move(name), x, y, interactive};
}

TEST(FindByName, ScoresTiesAndFallbacks) {
  struct Case {
    const char* what;
    std::vector<UiElement> elements;
    const char* query;
    std::optional<std::string> found;
  };
  // The case names give the scores: 35 for an exact interactive name, 20 for a name that starts
  // with the query and adds at most 3 words, 10 for one that holds the words anywhere with at most
  // 4 others. If the best score is shared by elements in different places, nothing is returned.
  // Closeness is measured on each axis: 0.50, 0.50 and 0.515, 0.485 are one place, though the
  // straight distance is about 0.021.
  const Case cases[] = {
      {"button 35 beats menu item 25 and text 10",
       {ui("Don't save", 0.1, 0.1, false), ui("Save as", 0.2, 0.2, false), ui("Save", 0.3, 0.3)},
       "save",
       "Save"},
      {"two Saves far apart", {ui("Save", 0.1, 0.1), ui("Save", 0.5, 0.5)}, "save", std::nullopt},
      {"two OKs within 0.02 are one place: the first",
       {ui("OK", 0.50, 0.50), ui("ok", 0.515, 0.485)},
       "ok",
       "OK"},
      {"exactly 0.02 apart is still one place",
       {ui("OK", 0.0, 0.5), ui("OK", 0.02, 0.5)},
       "ok",
       "OK"},
      {"an exact name beats an interactive longer one",
       {ui("Save", 0.1, 0.1, false), ui("Save as", 0.5, 0.5)},
       "save",
       "Save"},
      {"just over 0.02 apart are two places",
       {ui("OK", 0.50, 0.50), ui("OK", 0.5201, 0.50)},
       "ok",
       std::nullopt},
      {"4 words more scores 10",
       {ui("Save changes to document now", 0.1, 0.1)},
       "save",
       "Save changes to document now"},
      {"5 words more does not match",
       {ui("Save all changes to document now", 0.1, 0.1)},
       "save",
       std::nullopt},
      {"3 words more after the words scores 20 over a 10",
       {ui("now Save", 0.1, 0.1, false), ui("Save all the things", 0.2, 0.2, false)},
       "save",
       "Save all the things"},
      {"4 words more after the words is only a 10, tying with another 10",
       {ui("now Save", 0.1, 0.1, false), ui("Save all the things now", 0.2, 0.2, false)},
       "save",
       std::nullopt},
      {"interactive breaks a tie",
       {ui("Save", 0.1, 0.1, false), ui("Save", 0.5, 0.5)},
       "save",
       "Save"},
      {"a higher score later replaces a tie",
       {ui("Save it", 0.1, 0.1), ui("Save me", 0.5, 0.5), ui("Save", 0.9, 0.9)},
       "save",
       "Save"},
      {"the second variant when the first finds nothing",
       {ui("Settings", 0.1, 0.1)},
       "open the settings",
       "Settings"},
      {"the first variant decides when it finds something",
       {ui("Open settings", 0.1, 0.1), ui("Settings", 0.5, 0.5)},
       "open settings",
       "Open settings"},
      {"a tie in the first variant tries no second",
       {ui("Open settings", 0.1, 0.1), ui("open settings", 0.5, 0.5), ui("Settings", 0.9, 0.9)},
       "open settings",
       std::nullopt},
      {"every word somewhere",
       {ui("Files to save now", 0.1, 0.1)},
       "now save",
       "Files to save now"},
      {"punctuation only finds nothing", {ui("Save", 0.1, 0.1)}, "?!", std::nullopt},
      {"an element without words never matches", {ui("!!", 0.1, 0.1)}, "the", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_by_name(c.elements, c.query);
    // Stops at the first mismatch. A tie and a query that matches nothing look the same here, as
    // both give no element.
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.what;
    EXPECT_EQ(found ? found->name : "", c.found.value_or("")) << c.what;
  }
}

std::string random_text(std::mt19937& rng) {
  // Mixes words the query rules treat specially, characters whose lower case is unusual, and
  // broken UTF-8 sequences.
  static const std::string_view pieces[] = {
      "a",           "Save",   " ",      "-",      "\xff",
      "\xe2\x82",    "\u00e9", "\u0130", "\u03a3", "\xf0\x9f\x98\x80",
      "1",           "of",     "the",    "button", "\xc0\xaf",
      "\xed\xa0\x80"};
  std::string text;
  // Between 0 and 11 pieces, so empty text comes up as well.
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
  // About one text in four also gets six arbitrary bytes, which may include zero bytes.
  if (rng() % 4 == 0) {
    for (int i = 0; i < 6; ++i) text.push_back(static_cast<char>(rng()));
  }
  return text;
}

void expect_alphanumeric_runs(const Words& words) {
  for (const std::string& w : words) {
    ASSERT_FALSE(w.empty());
    // Checked before decoding, so that the loop below only sees well-formed text.
    ASSERT_TRUE(base::utf8_valid(w));
    for (char32_t c : base::utf8_to_u32(w)) {
      const bool alphanumeric = base::is_alphabetic(c) || base::is_number(c);
      // No letter or number lies between U+0080 and U+00A9, so a word holding one of those would
      // mean a wrong split.
      ASSERT_TRUE(alphanumeric && (c < 0x80 || c >= 0xAA));
    }
  }
}

TEST(FindByName, RandomAndTruncatedTextsGiveOnlyWordsAndNeverCrash) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = random_text(rng);
    // Cuts at every byte, from nothing to the whole text, so multi-byte characters are broken at
    // each possible place. The view has no terminator at the cut, so the code must go by its
    // length.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string_view part(text.data(), cut);
      expect_alphanumeric_runs(text_words(part));
      for (const Words& v : query_variants(part)) {
        // An empty variant would ask for no words at all, so none may be produced.
        ASSERT_FALSE(v.empty());
        expect_alphanumeric_runs(v);
      }
    }
    // For these the result does not matter; the call only has to return.
    const std::vector<UiElement> elements = {ui(random_text(rng), 0.1, 0.1),
                                             ui(random_text(rng), 0.5, 0.5)};
    (void)find_by_name(elements, text);
  }
}

}  // namespace
}  // namespace pelko::core
