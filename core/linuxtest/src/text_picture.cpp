/*
 * Renders words with Pango and Cairo into a packed pixel buffer and notes the box of each word's
 * ink, so the caller knows which text is where. One function draws the lines it is given; the
 * other makes up rows of labels and passes them to it.
 */
#include "pelko/core/linuxtest/text_picture.hpp"

#include <pango/pangocairo.h>

#include <array>

namespace pelko::core::linuxtest {

TextPicture draw_text_picture(int width, int height, const std::vector<DrawnLine>& lines,
                              bool dark) {
  TextPicture picture{width, height, {}, {}};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  const double bg = dark ? 0.12 : 0.96;
  const double fg = dark ? 0.95 : 0.08;
  cairo_set_source_rgb(cr, bg, bg, bg);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, fg, fg, fg);
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const DrawnLine& line = lines[l];
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    // An absolute size is in pixels, so the result does not depend on a screen resolution as
    // points would.
    pango_font_description_set_absolute_size(font, line.pixel_size * PANGO_SCALE);
    // Nothing wraps: a word past the right edge is cut off in the pixels but still listed in
    // words.
    int x = 20;
    for (const std::string& text : line.words) {
      PangoLayout* layout = pango_cairo_create_layout(cr);
      pango_layout_set_font_description(layout, font);
      pango_layout_set_text(layout, text.c_str(), -1);
      PangoRectangle ink, logical;
      pango_layout_get_pixel_extents(layout, &ink, &logical);
      cairo_move_to(cr, x, line.top);
      pango_cairo_show_layout(cr, layout);
      // The ink box is relative to the layout's origin. With x 20, ink.x 1 and ink.width 30 the
      // word spans 21 to 51, the end being exclusive.
      picture.words.push_back({text, static_cast<int>(l), x + ink.x, line.top + ink.y,
                               x + ink.x + ink.width, line.top + ink.y + ink.height});
      x += logical.width + line.pixel_size;
      g_object_unref(layout);
    }
    pango_font_description_free(font);
  }
  // Cairo requires a flush before the pixels are read directly.
  cairo_surface_flush(surface);
  // ARGB32 in memory order on a little-endian machine is B, G, R, A.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  picture.bgra.reserve(static_cast<std::size_t>(width) * height * 4);
  // Copied row by row because a stride may be longer than width * 4; the result has no padding.
  for (int y = 0; y < height; ++y) {
    picture.bgra.insert(picture.bgra.end(), data + y * stride, data + y * stride + width * 4);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return picture;
}

TextPicture draw_ui_text_screen(int width, int height) {
  static constexpr std::array<const char*, 12> kLabels = {
      "File",   "Edit",  "View", "Settings", "Save",      "Open",
      "Cancel", "Apply", "Help", "Search",   "Downloads", "Documents"};
  std::vector<DrawnLine> lines;
  std::size_t next = 0;
  // Tops run 10, 46, 82 and so on. As 46 % 72 is 46 and 82 % 72 is 10, the rows alternate between
  // 14 and 18 pixels.
  for (int top = 10; top + 30 < height; top += 36) {
    DrawnLine line{{}, top % 72 == 10 ? 14 : 18, top};
    // One label per 110 pixels: a width of 1920 gives 17. The counter runs on across rows, so the
    // second row then starts at label 17 % 12 = 5, "Open".
    for (int i = 0; i < width / 110; ++i) line.words.emplace_back(kLabels[next++ % kLabels.size()]);
    lines.push_back(std::move(line));
  }
  return draw_text_picture(width, height, lines);
}

}  // namespace pelko::core::linuxtest
