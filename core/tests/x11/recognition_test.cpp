/*
 * Covers text recognition from the choice of languages to the words read. The first tests turn
 * locale variables into language codes and drop those without installed data. The others draw
 * pictures with known words and boxes, run the Tesseract recogniser on them and compare, or give
 * it languages and pictures it must refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "linux/recognition_languages.hpp"
#include "linux/tesseract_recogniser.hpp"
#include "pelko/base/unicode.hpp"
#include "pelko/core/linuxtest/text_picture.hpp"

namespace pelko::core::linux_backend {
namespace {

using linuxtest::DrawnLine;
using linuxtest::DrawnWord;
using linuxtest::TextPicture;

TextPicture draw(const std::vector<DrawnLine>& lines, bool dark = false) {
  return linuxtest::draw_text_picture(1100, 260, lines, dark);
}

TEST(RecognitionLanguages, ComeFromTheLocaleInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> codes;
  };
  // LC_ALL goes before LC_MESSAGES, and that before LANG, while a LANGUAGE list goes before LANG.
  // In "de_AT:en_GB:de:xx" the first two give deu and eng, the second German entry adds nothing,
  // the unknown xx is dropped, and LANG isn't consulted. English is the fallback when no language
  // is named (nothing set, C, POSIX or "::"), but not for an unknown one: "xx_YY" gives an empty
  // list.
  const Case cases[] = {
      {{}, {"eng"}},
      {{{"LANG", "C.UTF-8"}}, {"eng"}},
      {{{"LANG", "POSIX"}}, {"eng"}},
      {{{"LANG", "de_DE.UTF-8"}}, {"deu"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}}, {"fra"}},
      {{{"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "sv_SE@euro"}}, {"swe"}},
      {{{"LANGUAGE", "de_AT:en_GB:de:xx"}, {"LANG", "fr_FR"}}, {"deu", "eng"}},
      {{{"LANGUAGE", ""}, {"LANG", "nb_NO.UTF-8"}}, {"nor"}},
      {{{"LANG", "zh_TW.UTF-8"}}, {"chi_tra"}},
      {{{"LANG", "zh_CN.UTF-8"}}, {"chi_sim"}},
      {{{"LANG", "xx_YY"}}, {}},
      {{{"LANGUAGE", "::"}}, {"eng"}},
  };
  for (const Case& c : cases) {
    // Tells an unset variable from one set to "", which the case with an empty LANGUAGE needs:
    // there LANG must decide.
    const auto env = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::string described;
    for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
    EXPECT_EQ(recognition_languages(env), c.codes) << described;
  }
}

TEST(RecognitionLanguages, KeepOnlyThoseWithData) {
  const std::string dir = recognition_data_dir();
  // Holds on a machine whose data folder has eng but not deu; installing German data would change
  // the result.
  EXPECT_EQ(installed_languages({"deu", "eng", "xyz"}, dir), std::vector<std::string>{"eng"});
  EXPECT_TRUE(installed_languages({"eng"}, "/nonexistent").empty());
}

void expect_read_back(TextRecogniser& recogniser, const TextPicture& d) {
  const auto lines = recogniser.recognise(
      {d.bgra, static_cast<std::uint64_t>(d.width), static_cast<std::uint64_t>(d.height)});
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 4u);
  // The drawn words are one flat list in reading order, so this counter runs on across lines: the
  // first word of the second line is `words[3]`. The fatal checks for 4 lines of 3 words keep it
  // within the 12 drawn.
  std::size_t next = 0;
  for (std::size_t l = 0; l < lines->size(); ++l) {
    const auto& line = (*lines)[l];
    ASSERT_EQ(line.size(), 3u) << "line " << l;
    for (const RecognisedWord& got : line) {
      const DrawnWord& want = d.words[next++];
      // Case is ignored, while each edge of the box may be off by 3 pixels at most.
      EXPECT_EQ(base::to_lower(got.text), base::to_lower(want.text));
      EXPECT_NEAR(got.left, want.x0, 3) << want.text;
      EXPECT_NEAR(got.top, want.y0, 3) << want.text;
      EXPECT_NEAR(got.left + got.width, want.x1, 3) << want.text;
      EXPECT_NEAR(got.top + got.height, want.y1, 3) << want.text;
    }
  }
}

TEST(TesseractRecogniser, ReadsDrawnWordsWithTheirBoxesLineByLine) {
  const std::vector<DrawnLine> lines = {
      {{"Save", "your", "work"}, 14, 20},
      {{"Open", "settings", "folder"}, 24, 60},
      {{"Cancel", "upload", "now"}, 14, 130},
      {{"Apply", "changes", "later"}, 24, 190},
  };
  // One engine for both pictures: it is started once and kept.
  TesseractRecogniser recogniser({"eng"}, recognition_data_dir());
  {
    SCOPED_TRACE("dark on light");
    expect_read_back(recogniser, draw(lines));
  }
  {
    SCOPED_TRACE("light on dark");
    expect_read_back(recogniser, draw(lines, true));
  }
}

TEST(TesseractRecogniser, FailsWithoutALanguageOrAPicture) {
  const TextPicture d = draw({{{"Save"}, 24, 20}});
  // Built over the bytes of `d`, which must therefore outlive it.
  const PixelView picture{d.bgra, static_cast<std::uint64_t>(d.width),
                          static_cast<std::uint64_t>(d.height)};
  TesseractRecogniser none({}, recognition_data_dir());
  EXPECT_FALSE(none.recognise(picture).has_value());
  TesseractRecogniser unknown({"xyz"}, recognition_data_dir());
  EXPECT_FALSE(unknown.recognise(picture).has_value());
  EXPECT_FALSE(unknown.recognise(picture).has_value()) << "a failed start stays failed";
  TesseractRecogniser english({"eng"}, recognition_data_dir());
  // One byte fewer than the stated size needs. The engine has a valid language here, so the
  // refusal comes from the picture alone.
  const PixelView short_pixels{std::span(d.bgra).first(d.bgra.size() - 1), picture.width,
                               picture.height};
  EXPECT_FALSE(english.recognise(short_pixels).has_value());
  EXPECT_FALSE(english.recognise({{}, 0, 0}).has_value());
}

}  // namespace
}  // namespace pelko::core::linux_backend
