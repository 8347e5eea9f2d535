#include "pelko/media/x11test/painter.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>

namespace pelko::media::x11test {

std::uint32_t pattern(int x, int y) {
  return static_cast<std::uint32_t>(((x >> 8) & 0x0F) | ((y >> 8) & 0x0F) << 4) << 16 |
         static_cast<std::uint32_t>(y & 0xFF) << 8 | static_cast<std::uint32_t>(x & 0xFF);
}

struct Painter::State {
  ::Display* display = nullptr;
  Window root() const { return DefaultRootWindow(display); }
};

Painter::Painter(const std::string& display_name) : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(display_name.c_str());
}

Painter::~Painter() {
  if (state_->display) XCloseDisplay(state_->display);
}

bool Painter::connected() const { return state_->display != nullptr; }

std::uint32_t Painter::window(int x, int y, int width, int height, std::uint32_t colour) {
  ::Display* d = state_->display;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = colour;
  const Window w = XCreateWindow(d, state_->root(), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapWindow(d, w);
  XSync(d, False);
  return static_cast<std::uint32_t>(w);
}

void Painter::draw_pattern(std::uint32_t window) {
  ::Display* d = state_->display;
  XWindowAttributes where{};
  XGetWindowAttributes(d, window, &where);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(where.width) * where.height);
  for (int j = 0; j < where.height; ++j) {
    for (int i = 0; i < where.width; ++i) {
      pixels[static_cast<std::size_t>(j) * where.width + i] = pattern(where.x + i, where.y + j);
    }
  }
  XImage* image =
      XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                   reinterpret_cast<char*>(pixels.data()), where.width, where.height, 32, 0);
  const GC gc = XCreateGC(d, window, 0, nullptr);
  XPutImage(d, window, gc, image, 0, 0, 0, 0, where.width, where.height);
  XFreeGC(d, gc);
  image->data = nullptr;
  XDestroyImage(image);
  XSync(d, False);
}

void Painter::fill(std::uint32_t window, std::uint32_t colour) {
  XSetWindowBackground(state_->display, window, colour);
  XClearWindow(state_->display, window);
  XSync(state_->display, False);
}

void Painter::destroy(std::uint32_t window) {
  XDestroyWindow(state_->display, window);
  XSync(state_->display, False);
}

void Painter::set_cursor(std::uint32_t window, const std::vector<std::uint32_t>& argb, int width,
                         int height, int hotspot_x, int hotspot_y) {
  ::Display* d = state_->display;
  const Pixmap pixmap = XCreatePixmap(d, state_->root(), static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 32);
  std::vector<std::uint32_t> copy = argb;
  XImage* image = XCreateImage(d, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(copy.data()),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  const GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  XFreeGC(d, gc);
  image->data = nullptr;
  XDestroyImage(image);
  const Picture picture =
      XRenderCreatePicture(d, pixmap, XRenderFindStandardFormat(d, PictStandardARGB32), 0, nullptr);
  const Cursor cursor = XRenderCreateCursor(d, picture, static_cast<unsigned>(hotspot_x),
                                            static_cast<unsigned>(hotspot_y));
  XDefineCursor(d, window, cursor);
  XRenderFreePicture(d, picture);
  XFreePixmap(d, pixmap);
  XFreeCursor(d, cursor);
  XSync(d, False);
}

void Painter::set_font_cursor(std::uint32_t window, unsigned glyph) {
  ::Display* d = state_->display;
  const Cursor cursor = XCreateFontCursor(d, glyph);
  XDefineCursor(d, window, cursor);
  XFreeCursor(d, cursor);
  XSync(d, False);
}

void Painter::warp_pointer(int x, int y) {
  XWarpPointer(state_->display, None, state_->root(), 0, 0, 0, 0, x, y);
  XSync(state_->display, False);
}

std::pair<int, int> Painter::pointer() {
  Window root = None;
  Window child = None;
  int x = 0;
  int y = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  XQueryPointer(state_->display, state_->root(), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

void Painter::set_monitor(const std::string& name, int x, int y, int width, int height,
                          bool primary, bool with_output) {
  ::Display* d = state_->display;
  const Atom atom = XInternAtom(d, name.c_str(), False);
  int count = 0;
  XRRMonitorInfo* existing = XRRGetMonitors(d, state_->root(), False, &count);
  for (int i = 0; existing && i < count; ++i) {
    if (existing[i].name == atom) XRRDeleteMonitor(d, state_->root(), atom);
  }
  if (existing) XRRFreeMonitors(existing);
  XRRMonitorInfo* m = XRRAllocateMonitor(d, with_output ? 1 : 0);
  m->name = atom;
  m->primary = primary;
  m->x = x;
  m->y = y;
  m->width = width;
  m->height = height;
  m->mwidth = width / 4;
  m->mheight = height / 4;
  if (with_output) {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, state_->root());
    m->outputs[0] = resources && resources->noutput > 0 ? resources->outputs[0] : 0;
    if (resources) XRRFreeScreenResources(resources);
  }
  XRRSetMonitor(d, state_->root(), m);
  XRRFreeMonitors(m);
  XSync(d, False);
}

void Painter::delete_monitor(const std::string& name) {
  XRRDeleteMonitor(state_->display, state_->root(),
                   XInternAtom(state_->display, name.c_str(), False));
  XSync(state_->display, False);
}

}  // namespace pelko::media::x11test
