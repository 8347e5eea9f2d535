/*
 * Checks how text is read off pictures on Linux, from choosing languages out of the locale
 * variables to the words and boxes the Tesseract recogniser returns. The function draw paints
 * known words with pango and notes where each one's ink lands; expect_read_back hands those pixels
 * to a recogniser and compares the result with the notes, word by word in drawing order. The tests
 * that expect a reading need English data in the folder that recognition_data_dir gives.
 */
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "linux/recognition_languages.hpp"
#include "linux/tesseract_recogniser.hpp"
#include "pelko/base/unicode.hpp"

namespace pelko::core::linux_backend {
namespace {

TEST(RecognitionLanguages, ComeFromTheLocaleInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> codes;
  };
  // The rows fix the order of precedence: LC_ALL beats LC_MESSAGES, LC_MESSAGES beats LANG, and a
  // LANGUAGE with entries beats LANG. LANGUAGE may give several codes: de_AT:en_GB:de:xx becomes
  // deu, eng, since the second German entry repeats the first and xx has no code. No locale at
  // all, C and POSIX fall back to eng, but a named locale without a code, xx_YY, gives an empty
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
    // An unset variable is nullopt and an empty one is an empty string, so the row with an empty
    // LANGUAGE really tests a variable that is set.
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
  // This holds where the data folder has eng and lacks deu; installing German data there changes
  // the result.
  EXPECT_EQ(installed_languages({"deu", "eng", "xyz"}, dir), std::vector<std::string>{"eng"});
  EXPECT_TRUE(installed_languages({"eng"}, "/nonexistent").empty());
}

// A picture of words drawn with pango, and where each word's ink lies.
struct DrawnWord {
  std::string text;
  int line;
  // The right and bottom edges are exclusive: x1 is x0 plus the ink's width, y1 is y0 plus its
  // height.
  int x0, y0, x1, y1;
};

struct Drawing {
  int width = 1100;
  int height = 260;
  // Rows from top to bottom, four bytes a pixel, with no padding between rows.
  std::vector<std::uint8_t> bgra;
  std::vector<DrawnWord> words;
};

struct DrawnLine {
  std::vector<const char*> words;
  int pixel_size;
  int top;
};

// Dark text on a light screen, or light text on a dark one.
Drawing draw(const std::vector<DrawnLine>& lines, bool dark = false) {
  Drawing d;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, d.width, d.height);
  cairo_t* cr = cairo_create(surface);
  const double bg = dark ? 0.12 : 0.96;
  const double fg = dark ? 0.95 : 0.08;
  cairo_set_source_rgb(cr, bg, bg, bg);
  cairo_paint(cr);
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const DrawnLine& line = lines[l];
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    // An absolute size is in device units, so pixel_size means pixels whatever the screen's
    // resolution setting.
    pango_font_description_set_absolute_size(font, line.pixel_size * PANGO_SCALE);
    int x = 20;
    for (const char* text : line.words) {
      PangoLayout* layout = pango_cairo_create_layout(cr);
      pango_layout_set_font_description(layout, font);
      pango_layout_set_text(layout, text, -1);
      PangoRectangle ink, logical;
      // The ink rectangle is relative to the layout's origin, so the word's place is added to it
      // below. The logical width, which includes the side bearings, moves x on to the next word.
      pango_layout_get_pixel_extents(layout, &ink, &logical);
      cairo_set_source_rgb(cr, fg, fg, fg);
      cairo_move_to(cr, x, line.top);
      pango_cairo_show_layout(cr, layout);
      d.words.push_back({text, static_cast<int>(l), x + ink.x, line.top + ink.y,
                         x + ink.x + ink.width, line.top + ink.y + ink.height});
      x += logical.width + line.pixel_size;
      g_object_unref(layout);
    }
    pango_font_description_free(font);
  }
  // Drawing may still be pending until the flush, so the pixels must not be read before it.
  cairo_surface_flush(surface);
  // ARGB32 in memory order on this machine is B, G, R, A.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < d.height; ++y) {
    // Cairo may pad its rows, so the source steps by the stride while only width * 4 bytes of each
    // row are copied.
    d.bgra.insert(d.bgra.end(), data + y * stride, data + y * stride + d.width * 4);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return d;
}

// Fits only drawings of four lines with three words each. Boxes may be off by 3 pixels at each
// edge and letter case is ignored. A failed ASSERT leaves this helper, not the test that called
// it.
void expect_read_back(TextRecogniser& recogniser, const Drawing& d) {
  const auto lines = recogniser.recognise(
      {d.bgra, static_cast<std::uint64_t>(d.width), static_cast<std::uint64_t>(d.height)});
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 4u);
  std::size_t next = 0;
  for (std::size_t l = 0; l < lines->size(); ++l) {
    const auto& line = (*lines)[l];
    ASSERT_EQ(line.size(), 3u) << "line " << l;
    for (const RecognisedWord& got : line) {
      const DrawnWord& want = d.words[next++];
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
  const Drawing d = draw({{{"Save"}, 24, 20}});
  const PixelView picture{d.bgra, static_cast<std::uint64_t>(d.width),
                          static_cast<std::uint64_t>(d.height)};
  // The constructor has no way to report a missing language here; the failure shows when a picture
  // is recognised.
  TesseractRecogniser none({}, recognition_data_dir());
  EXPECT_FALSE(none.recognise(picture).has_value());
  TesseractRecogniser unknown({"xyz"}, recognition_data_dir());
  EXPECT_FALSE(unknown.recognise(picture).has_value());
  EXPECT_FALSE(unknown.recognise(picture).has_value()) << "a failed start stays failed";
  TesseractRecogniser english({"eng"}, recognition_data_dir());
  // One byte less than width * height * 4, so the size check has to be exact to catch it.
  const PixelView short_pixels{std::span(d.bgra).first(d.bgra.size() - 1), picture.width,
                               picture.height};
  EXPECT_FALSE(english.recognise(short_pixels).has_value());
  EXPECT_FALSE(english.recognise({{}, 0, 0}).has_value());
}

}  // namespace
}  // namespace pelko::core::linux_backend
