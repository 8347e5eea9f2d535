/*
 * Finds the one element on a display that a phrase names. ui_automation_read reduces raw elements
 * to a name and a centre, given as fractions of the display's size. find_by_name compares such
 * names with the phrase as lists of lower-case words, which query_variants first strips of words
 * that describe the target rather than name it. If the best match is shared by elements in
 * different places, the result is nothing rather than a guess.
 */
#include "pelko/core/finder.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "pelko/base/unicode.hpp"
#include "pelko/base/utf8.hpp"

namespace pelko::core {
namespace {

using Words = std::vector<std::string>;

bool is_alphanumeric(char32_t c, bool valid) {
  if (!valid) return false;
  // ASCII is settled first. From U+0080 up to U+00A9 there are no letters or numbers, so the
  // lookup resumes at U+00AA.
  if (c < 0x80) return base::is_alphabetic(c) || base::is_number(c);
  return c >= 0xAA && (base::is_alphabetic(c) || base::is_number(c));
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 4> kStopWords = {"a", "an", "the", "please"};
constexpr std::array<std::string_view, 4> kPlacePrepositions = {"in", "on", "at", "of"};
constexpr std::array<std::string_view, 16> kPlaceWords = {
    "bar",    "top",    "page",   "menu",   "left",   "side",    "right",   "window",
    "screen", "header", "footer", "corner", "bottom", "sidebar", "taskbar", "toolbar"};
constexpr std::array<std::string_view, 10> kTrailingKindWords = {
    "tab", "box", "link", "menu", "icon", "item", "field", "button", "option", "checkbox"};
constexpr std::array<std::string_view, 18> kLeadingWords = {
    "on",    "tap",   "red",   "big",   "open",  "find",  "blue",   "grey",   "gray",
    "click", "press", "green", "black", "white", "small", "orange", "yellow", "purple"};

void drop_stop_words(Words& words) {
  // A phrase of stop words alone is kept whole, since dropping them would leave nothing to search
  // for.
  const bool all_stop =
      std::all_of(words.begin(), words.end(), [](const auto& w) { return listed(kStopWords, w); });
  if (all_stop) return;
  std::erase_if(words, [](const auto& w) { return listed(kStopWords, w); });
}

// "save button in the toolbar": a last preposition followed only by place words goes, with them.
void drop_trailing_place(Words& words) {
  const auto last = std::find_if(words.rbegin(), words.rend(),
                                 [](const auto& w) { return listed(kPlacePrepositions, w); });
  if (last == words.rend()) return;
  // A reverse iterator's base() lies one past its element, so it is advanced first to land on the
  // preposition itself.
  const auto at = std::next(last).base();
  // "on top" stays because nothing would be left before the preposition, and "log in" because
  // nothing follows it.
  if (at == words.begin() || std::next(at) == words.end()) return;
  const bool only_places =
      std::all_of(std::next(at), words.end(), [](const auto& w) { return listed(kPlaceWords, w); });
  if (only_places) words.erase(at, words.end());
}

// "save icon button" becomes "save", but the last word is never dropped: "menu button" becomes
// "menu".
void drop_trailing_kinds(Words& words) {
  while (words.size() > 1 && listed(kTrailingKindWords, words.back())) words.pop_back();
}

// Only counts, and leaves at least one word over: "click blue save" gives 2, "open" alone gives 0.
std::size_t leading_count(const Words& words) {
  std::size_t n = 0;
  while (n + 1 < words.size() && listed(kLeadingWords, words[n])) ++n;
  return n;
}

// For the wanted word "save", the name "save" scores 30, "save as" 20 for starting with it, and
// "quick save" 10 for holding it anywhere. Names with many more words than wanted score 0, so long
// sentences do not match.
int name_score(const Words& name, const Words& wanted) {
  if (name == wanted) return 30;
  // The lower size bound also keeps std::equal from reading past the end of the name.
  if (name.size() <= wanted.size() + 3 && name.size() >= wanted.size() &&
      std::equal(wanted.begin(), wanted.end(), name.begin())) {
    return 20;
  }
  const bool all_in = std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) {
    return std::find(name.begin(), name.end(), w) != name.end();
  });
  if (!name.empty() && all_in && name.size() <= wanted.size() + 4) return 10;
  return 0;
}

// Positions are fractions of the display, so 0.02 is about 38 pixels across a width of 1920.
bool same_place(const UiElement& a, const UiElement& b) {
  return std::abs(a.x - b.x) <= 0.02 && std::abs(a.y - b.y) <= 0.02;
}

// Written so that NaN (a display of width 0) is refused.
bool in_unit(double v) { return v >= 0.0 && v < 1.0; }

}  // namespace

// "Wi-Fi 2" gives "Wi", "Fi" and "2". Case is kept, so callers that compare lower it first.
std::vector<std::string> text_words(std::string_view text) {
  Words words;
  std::string word;
  while (!text.empty()) {
    const base::Utf8Char c = base::utf8_decode(text);
    if (is_alphanumeric(c.value, c.valid)) {
      word.append(text.substr(0, c.length));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    text.remove_prefix(c.length);
  }
  // A word at the very end has no separator after it to push it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::vector<std::string>> query_variants(std::string_view query) {
  Words words = text_words(base::to_lower(query));
  if (words.empty()) return {};
  // The order matters. "save button in the toolbar" must lose "the" before "in toolbar" is seen as
  // a place, and the place must go before "button" is last and can be dropped, leaving "save".
  drop_stop_words(words);
  drop_trailing_place(words);
  drop_trailing_kinds(words);
  const std::size_t n = leading_count(words);
  if (n == 0) return {words};
  Words rest(words.begin() + static_cast<std::ptrdiff_t>(n), words.end());
  // "open file" gives "open file" and then "file": the full wording goes first, so an element
  // called "Open file" is preferred to "File".
  return {std::move(words), std::move(rest)};
}

std::optional<std::vector<UiElement>> ui_automation_read(ElementSource& source,
                                                         const media::Display& display,
                                                         bool taskbar) {
  auto raw =
      source.read(taskbar ? ElementRoot::taskbar : ElementRoot::foreground, kMaxElementsRead);
  // Nothing means that the source could not be read; an empty list means that no element
  // qualified.
  if (!raw) return std::nullopt;
  std::vector<UiElement> kept;
  const std::size_t count = std::min(raw->size(), kMaxElementsRead);
  for (std::size_t i = 0; i < count; ++i) {
    const RawElement& e = (*raw)[i];
    // An unknown enabled state counts as disabled, an unknown off_screen as visible. interactive
    // only has to be known: an element where it is false is kept and scores lower later.
    if (!e.rect || !e.interactive || !e.enabled.value_or(false) || e.off_screen.value_or(false)) {
      continue;
    }
    const std::string name = e.name.value_or("");
    const ElementRect& r = *e.rect;
    if (base::utf8_trim(name).empty() || r.right <= r.left || r.bottom <= r.top) continue;
    // In double, so that left + right cannot overflow.
    const double cx = (static_cast<double>(r.left) + static_cast<double>(r.right)) / 2.0;
    const double cy = (static_cast<double>(r.top) + static_cast<double>(r.bottom)) / 2.0;
    // On a display with left 1920 and width 1920, a centre at 2640 gives (2640 - 1920) / 1920 =
    // 0.375. A centre on another display falls outside 0 to 1 and is dropped below.
    const double x = (cx - display.left) / static_cast<double>(display.width);
    const double y = (cy - display.top) / static_cast<double>(display.height);
    if (!in_unit(x) || !in_unit(y)) continue;
    kept.push_back({name, x, y, *e.interactive});
  }
  return kept;
}

std::optional<UiElement> find_by_name(const std::vector<UiElement>& elements,
                                      std::string_view query) {
  for (const Words& wanted : query_variants(query)) {
    std::vector<const UiElement*> best;
    int best_score = 0;
    for (const UiElement& element : elements) {
      int score = name_score(text_words(base::to_lower(element.name)), wanted);
      if (score == 0) continue;
      // Smaller than the gap of 10 between match levels, so it decides between equal matches but
      // never lifts a weaker one: 10 + 5 stays below 20.
      if (element.interactive) score += 5;
      if (best.empty() || score > best_score) {
        best = {&element};
        best_score = score;
      } else if (score == best_score &&
                 std::none_of(best.begin(), best.end(),
                              [&](const UiElement* b) { return same_place(*b, element); })) {
        best.push_back(&element);
      }
    }
    if (best.size() == 1) return *best.front();
    // A tie ends the search; the shorter variant is tried only when this one matched nothing at
    // all.
    if (!best.empty()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace pelko::core
