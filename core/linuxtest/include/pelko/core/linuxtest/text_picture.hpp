#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelko::core::linuxtest {

// A word drawn on a text picture, and where its ink lies in pixels.
struct DrawnWord {
  std::string text;
  int line = 0;
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
};

// One line of words at a pixel size, its layout box starting at `top`.
struct DrawnLine {
  std::vector<std::string> words;
  int pixel_size = 14;
  int top = 0;
};

// A B, G, R, A picture of lines of words in DejaVu Sans.
struct TextPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
  std::vector<DrawnWord> words;
};

// Dark text on a light background, or light text on a dark one.
TextPicture draw_text_picture(int width, int height, const std::vector<DrawnLine>& lines,
                              bool dark = false);

// A screen-sized picture of rows of short UI labels, like a busy window.
TextPicture draw_ui_text_screen(int width, int height);

}  // namespace pelko::core::linuxtest
