#include "screen_image.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

namespace pelko::media::x11 {

namespace {

// Runs a request that the server may refuse and reports whether it took it without an error.
template <typename Request>
bool without_error(Connection& connection, Request request) {
  connection.sync();
  const bool answered = request();
  return connection.sync() && answered;
}

}  // namespace

ScreenImage::~ScreenImage() { close(); }

bool ScreenImage::bgra_layout(::Display* display) {
  const int screen = DefaultScreen(display);
  const Visual* visual = DefaultVisual(display, screen);
  const int depth = DefaultDepth(display, screen);
  if (visual->c_class != TrueColor || (depth != 24 && depth != 32)) return false;
  if (visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    return false;
  }
  if (ImageByteOrder(display) != LSBFirst) return false;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool four_bytes = false;
  for (int i = 0; formats && i < count; ++i) {
    if (formats[i].depth == depth) four_bytes = formats[i].bits_per_pixel == 32;
  }
  if (formats) XFree(formats);
  return four_bytes;
}

bool ScreenImage::open(Connection& connection, std::uint32_t width, std::uint32_t height,
                       bool allow_shm) {
  close();
  ::Display* display = connection.connected() ? connection.display() : nullptr;
  if (!display || width == 0 || height == 0 || width > 32767 || height > 32767) return false;
  connection_ = &connection;
  width_ = width;
  height_ = height;
  if (allow_shm && open_shared(display)) return true;
  if (open_request(display)) return true;
  close();
  return false;
}

bool ScreenImage::open_shared(::Display* display) {
  if (!XShmQueryExtension(display)) return false;
  const int screen = DefaultScreen(display);
  image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                           ZPixmap, nullptr, &shm_, width_, height_);
  if (!image_) return false;
  const std::size_t size = static_cast<std::size_t>(image_->bytes_per_line) * height_;
  shm_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shm_.shmid < 0) {
    XDestroyImage(image_);
    image_ = nullptr;
    return false;
  }
  void* address = shmat(shm_.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    XDestroyImage(image_);
    image_ = nullptr;
    return false;
  }
  shm_.shmaddr = image_->data = static_cast<char*>(address);
  shm_.readOnly = False;
  // A server on another machine (or in another IPC namespace) cannot attach the segment.
  shm_attached_ = without_error(*connection_, [&] { return XShmAttach(display, &shm_) != 0; });
  // The segment goes once both sides have detached.
  shmctl(shm_.shmid, IPC_RMID, nullptr);
  if (!shm_attached_) {
    shmdt(shm_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    shm_ = {};
    return false;
  }
  return true;
}

bool ScreenImage::open_request(::Display* display) {
  const int screen = DefaultScreen(display);
  const std::size_t pitch = std::size_t{width_} * 4;
  own_.assign(pitch * height_, 0);
  image_ = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                        ZPixmap, 0, reinterpret_cast<char*>(own_.data()), width_, height_, 32,
                        static_cast<int>(pitch));
  if (!image_ || image_->bits_per_pixel != 32 ||
      static_cast<std::size_t>(image_->bytes_per_line) != pitch) {
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    return false;
  }
  return true;
}

bool ScreenImage::grab(std::int32_t x, std::int32_t y) {
  if (!image_ || !connection_->connected()) return false;
  ::Display* display = connection_->display();
  const Window root = DefaultRootWindow(display);
  if (shm_attached_) {
    return without_error(*connection_,
                         [&] { return XShmGetImage(display, root, image_, x, y, AllPlanes) != 0; });
  }
  return without_error(*connection_, [&] {
    return XGetSubImage(display, root, x, y, width_, height_, AllPlanes, ZPixmap, image_, 0, 0) !=
           nullptr;
  });
}

std::span<const std::uint8_t> ScreenImage::bytes() const {
  if (!image_) return {};
  return {reinterpret_cast<const std::uint8_t*>(image_->data),
          static_cast<std::size_t>(image_->bytes_per_line) * height_};
}

std::size_t ScreenImage::pitch() const {
  return image_ ? static_cast<std::size_t>(image_->bytes_per_line) : 0;
}

void ScreenImage::close() {
  if (image_) {
    if (shm_attached_) {
      if (connection_->connected()) {
        XShmDetach(connection_->display(), &shm_);
        connection_->sync();
      }
      shmdt(shm_.shmaddr);
    }
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }
  shm_ = {};
  shm_attached_ = false;
  own_.clear();
  connection_ = nullptr;
  width_ = 0;
  height_ = 0;
}

}  // namespace pelko::media::x11
