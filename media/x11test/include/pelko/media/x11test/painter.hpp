#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelko::media::x11test {

// A pixel that says where it is on the screen: blue and green the low bits of x and y, red their
// high bits (0x00RRGGBB).
std::uint32_t pattern(int x, int y);

// A client of an X server that draws what tests and benchmarks look at and changes monitors and
// the pointer, each call finished (synchronised) before it returns. Window ids are the server's.
class Painter {
 public:
  // Connects to `display_name`; connected() tells whether that worked.
  explicit Painter(const std::string& display_name);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool connected() const;

  // A mapped window at (x, y) that no window manager moves, filled with `colour` (0x00RRGGBB).
  std::uint32_t window(int x, int y, int width, int height, std::uint32_t colour = 0);
  // Fills the window with pattern() of each pixel's screen position.
  void draw_pattern(std::uint32_t window);
  void fill(std::uint32_t window, std::uint32_t colour);
  void destroy(std::uint32_t window);

  // Shows a cursor of width × height ARGB pixels (premultiplied, 0xAARRGGBB) over the window.
  void set_cursor(std::uint32_t window, const std::vector<std::uint32_t>& argb, int width,
                  int height, int hotspot_x, int hotspot_y);
  // Shows one of the server's standard cursors (a glyph of the cursor font) over the window.
  void set_font_cursor(std::uint32_t window, unsigned glyph);
  void warp_pointer(int x, int y);
  std::pair<int, int> pointer();

  // Defines a RandR monitor over the first output or over none (a name in use is deleted first:
  // the server does not redefine one in place).
  void set_monitor(const std::string& name, int x, int y, int width, int height, bool primary,
                   bool with_output);
  void delete_monitor(const std::string& name);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelko::media::x11test
