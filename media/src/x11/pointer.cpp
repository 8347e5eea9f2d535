#include "pointer.hpp"

#include <X11/extensions/Xfixes.h>

#include <algorithm>

namespace pelko::media::x11 {

void straight_bgra_from_argb(std::span<const unsigned long> argb, std::span<std::uint8_t> bgra) {
  const std::size_t count = std::min(argb.size(), bgra.size() / 4);
  for (std::size_t i = 0; i < count; ++i) {
    const auto word = static_cast<std::uint32_t>(argb[i]);
    const std::uint32_t a = word >> 24;
    std::uint8_t* out = bgra.data() + i * 4;
    if (a == 0) {
      out[0] = out[1] = out[2] = out[3] = 0;
      continue;
    }
    // Rounded division; a channel above its alpha (an ill-formed premultiplied pixel) saturates.
    const auto undo = [a](std::uint32_t c) {
      return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    out[0] = undo(word & 0xFF);
    out[1] = undo((word >> 8) & 0xFF);
    out[2] = undo((word >> 16) & 0xFF);
    out[3] = static_cast<std::uint8_t>(a);
  }
}

PointerReader::PointerReader(std::string display_name) : connection_(std::move(display_name)) {}

bool PointerReader::prepare(::Display* display) {
  if (prepared_for_ == display) return has_fixes_;
  prepared_for_ = display;
  serial_ = 0;
  last_.reset();
  int error_base = 0;
  has_fixes_ = XFixesQueryExtension(display, &fixes_event_, &error_base);
  if (has_fixes_) {
    XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
  }
  return has_fixes_;
}

void PointerReader::drain(::Display* display) {
  while (connection_.connected() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == fixes_event_ + XFixesCursorNotify) {
      serial_ = reinterpret_cast<const XFixesCursorNotifyEvent&>(event).cursor_serial;
    }
  }
}

void PointerReader::read_image(::Display* display) {
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (!image) return;
  PointerShape shape;
  shape.serial = image->cursor_serial;
  shape.width = image->width;
  shape.height = image->height;
  shape.hotspot_x = image->xhot;
  shape.hotspot_y = image->yhot;
  const std::size_t pixels = std::size_t{shape.width} * shape.height;
  shape.bgra.resize(pixels * 4);
  straight_bgra_from_argb({image->pixels, pixels}, shape.bgra);
  XFree(image);
  shape.blank = true;
  for (std::size_t i = 3; i < shape.bgra.size() && shape.blank; i += 4) {
    shape.blank = shape.bgra[i] == 0;
  }
  serial_ = shape.serial;
  last_ = std::move(shape);
}

std::optional<PointerPosition> PointerReader::position() {
  auto lock = connection_.lock();
  ::Display* display = connection_.display();
  if (!display || !prepare(display)) return std::nullopt;
  drain(display);
  if (serial_ == 0 || !last_ || last_->serial != serial_) read_image(display);
  Window root = None;
  Window child = None;
  int x = 0;
  int y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned mask = 0;
  const bool on_screen = XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y,
                                       &window_x, &window_y, &mask);
  if (!connection_.connected()) return std::nullopt;
  const bool blank = last_ && last_->serial == serial_ && last_->blank;
  return PointerPosition{serial_, x, y, on_screen && !blank};
}

std::optional<PointerShape> PointerReader::shape(std::uint64_t serial) {
  auto lock = connection_.lock();
  if (!last_ || last_->serial != serial) {
    ::Display* display = connection_.display();
    if (!display || !prepare(display)) return std::nullopt;
    read_image(display);
  }
  if (!last_ || last_->serial != serial) return std::nullopt;
  return last_;
}

}  // namespace pelko::media::x11
