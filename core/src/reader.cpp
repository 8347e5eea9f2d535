#include "pelko/core/reader.hpp"

#include <algorithm>

#include "pelko/base/unicode.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/core/finder.hpp"

namespace pelko::core {
namespace {

// A word of a line, with the recognised word it came from.
struct LineWord {
  std::string word;
  const TextWord* from;
};

struct Candidate {
  double x;
  double y;
};

std::vector<LineWord> line_words(const TextLine& line) {
  std::vector<LineWord> words;
  for (const TextWord& recognised : line) {
    for (std::string& w : text_words(base::to_lower(recognised.text))) {
      words.push_back({std::move(w), &recognised});
    }
  }
  return words;
}

int line_score(bool kind, std::size_t line_size, std::size_t wanted) {
  if (kind) return 0;
  if (line_size == wanted) return 2;
  if (line_size > wanted && line_size <= wanted + 3) return 1;
  return 0;
}

bool has_kind_word(std::string_view query) {
  const auto words = text_words(base::to_lower(query));
  return std::any_of(words.begin(), words.end(),
                     [](const auto& w) { return w == "field" || w == "box"; });
}

}  // namespace

std::optional<std::vector<TextLine>> screen_text_read(TextRecogniser& recogniser,
                                                      const PixelView& picture) {
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  auto lines = recogniser.recognise(picture);
  if (!lines) return std::nullopt;
  const double w = static_cast<double>(picture.width);
  const double h = static_cast<double>(picture.height);
  std::vector<TextLine> out;
  out.reserve(lines->size());
  for (const auto& line : *lines) {
    TextLine& words = out.emplace_back();
    for (const RecognisedWord& r : line) {
      words.push_back({base::utf8_lossy(r.text), r.left / w, r.top / h, (r.left + r.width) / w,
                       (r.top + r.height) / h});
    }
  }
  return out;
}

WordsMatch words_match(const std::vector<TextLine>& lines, std::string_view query) {
  const bool kind = has_kind_word(query);
  for (const auto& wanted : query_variants(query)) {
    const std::size_t e = wanted.size();
    std::vector<Candidate> matches;
    int matches_score = 0;
    for (const TextLine& line : lines) {
      const std::vector<LineWord> words = line_words(line);
      const int s = line_score(kind, words.size(), e);
      for (std::size_t at = 0; at + e <= words.size(); ++at) {
        const bool equal = std::equal(wanted.begin(), wanted.end(), words.begin() + at,
                                      [](const auto& w, const LineWord& l) { return w == l.word; });
        if (!equal) continue;
        const TextWord& first = *words[at].from;
        const TextWord& last = *words[at + e - 1].from;
        const Candidate c{(first.x0 + last.x1) / 2.0, (first.y0 + first.y1) / 2.0};
        if (matches.empty() || s > matches_score) {
          matches = {c};
          matches_score = s;
        } else if (s == matches_score) {
          matches.push_back(c);
        }
      }
    }
    if (matches.size() == 1) return WordsFound{matches[0].x, matches[0].y};
    if (matches.size() > 1) return WordsInSeveralPlaces{matches.size()};
  }
  return NoWordsMatch{};
}

}  // namespace pelko::core
