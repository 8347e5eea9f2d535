#pragma once

// Finding a phone's query among the names of the elements on the screen. Runs on the look
// worker thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/media/display.hpp"

namespace pelko::core {

// The words of `text` in order: maximal runs of alphanumeric characters (ASCII letters and
// digits, and from U+00AA on the Alphabetic characters and the numbers). Invalid UTF-8 separates
// words. The text is not lower-cased here.
std::vector<std::string> text_words(std::string_view text);

// The word lists a query is tried as, in order: none (no words), one or two.
std::vector<std::vector<std::string>> query_variants(std::string_view query);

// One element kept by a names read.
struct UiElement {
  std::string name;  // as the element gives it, not trimmed
  // Centre as fractions of the first display's width and height, each in [0, 1).
  double x = 0.0;
  double y = 0.0;
  bool interactive = false;
};

// Where a names read starts: the foreground window, or the taskbar.
enum class ElementRoot { foreground, taskbar };

// An element's rectangle in physical pixels of the virtual desktop.
struct ElementRect {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
};

// One element as the platform reports it. An empty optional is a property whose fetch failed.
struct RawElement {
  std::optional<std::string> name;
  std::optional<ElementRect> rect;
  std::optional<bool> interactive;  // from the element's role or control type
  std::optional<bool> off_screen;
  std::optional<bool> enabled;
};

// The platform's element tree. Called on the look thread only.
class ElementSource {
 public:
  virtual ~ElementSource() = default;
  // At most `limit` elements below the root, in tree order; nullopt when the read failed (no
  // root, a failing call, a failing child).
  virtual std::optional<std::vector<RawElement>> read(ElementRoot root, std::size_t limit) = 0;
};

// The most elements one read looks at.
inline constexpr std::size_t kMaxElementsRead = 4000;

// The named, enabled, on-screen elements of the foreground window (or the taskbar) whose centre
// lies on `display`, in tree order; nullopt when the read failed.
std::optional<std::vector<UiElement>> ui_automation_read(ElementSource& source,
                                                         const media::Display& display,
                                                         bool taskbar);

// The element the query names best, or none when nothing matches or two places tie.
std::optional<UiElement> find_by_name(const std::vector<UiElement>& elements,
                                      std::string_view query);

}  // namespace pelko::core
