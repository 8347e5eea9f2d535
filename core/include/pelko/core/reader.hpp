#pragma once

// Finding a phone's query among the words recognised on a screenshot. Runs on the look worker
// thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelko::core {

// One recognised word; its box in fractions of the screenshot's width and height.
struct TextWord {
  std::string text;
  double x0 = 0.0;
  double y0 = 0.0;
  double x1 = 0.0;
  double y1 = 0.0;
};

// One recognised line: its words in reading order.
using TextLine = std::vector<TextWord>;

// A picture to recognise: rows top to bottom, each pixel B, G, R, A.
struct PixelView {
  std::span<const std::uint8_t> bgra;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// A word as the recogniser reports it, its box in pixels of the picture.
struct RecognisedWord {
  std::string text;
  double left = 0.0;
  double top = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// The platform's text recognition. Called on the look thread only.
class TextRecogniser {
 public:
  virtual ~TextRecogniser() = default;
  // The lines of words in the picture, in reading order; nullopt when recognition failed (no
  // language, a failing call).
  virtual std::optional<std::vector<std::vector<RecognisedWord>>> recognise(
      const PixelView& picture) = 0;
};

// The recognised lines of a picture with boxes as fractions of its size; nullopt on failure.
std::optional<std::vector<TextLine>> screen_text_read(TextRecogniser& recogniser,
                                                      const PixelView& picture);

// The outcomes of words_match.
struct WordsFound {
  double x = 0.0;
  double y = 0.0;
};
struct WordsInSeveralPlaces {
  std::size_t count = 0;
};
struct NoWordsMatch {};
using WordsMatch = std::variant<NoWordsMatch, WordsFound, WordsInSeveralPlaces>;

// Where the recognised lines show the query: one place, several, or none.
WordsMatch words_match(const std::vector<TextLine>& lines, std::string_view query);

}  // namespace pelko::core
