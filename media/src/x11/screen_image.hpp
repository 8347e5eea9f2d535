#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "connection.hpp"

namespace pelko::media::x11 {

// A rectangle of the root window read into memory the server can write to directly (MIT-SHM) or,
// where it cannot (a remote server, no extension), through ordinary image requests. Pixels are
// BGRX: 4 bytes each, blue first, the fourth byte undefined. Made for one connection, which must
// outlive it and whose lock the caller holds around every call (the destructor included).
class ScreenImage {
 public:
  ScreenImage() = default;
  ~ScreenImage();
  ScreenImage(const ScreenImage&) = delete;
  ScreenImage& operator=(const ScreenImage&) = delete;

  enum class Method { SharedMemory, Request };

  // Whether the root's pixels are 32-bit BGRX (a 24- or 32-bit true-colour visual, least
  // significant byte first): the only layout handed out as it is.
  static bool bgra_layout(::Display* display);

  // Prepares an image of width × height (both at least 1), with shared memory when `allow_shm`
  // and the server attaches it. False when no image could be made.
  bool open(Connection& connection, std::uint32_t width, std::uint32_t height, bool allow_shm);

  // Reads the rectangle of the image's size at (x, y) of the root. False when the server refused
  // (a rectangle that leaves the root, a broken connection).
  bool grab(std::int32_t x, std::int32_t y);

  // The pixels of the last grab: rows `pitch` bytes apart.
  std::span<const std::uint8_t> bytes() const;
  std::size_t pitch() const;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  Method method() const { return shm_attached_ ? Method::SharedMemory : Method::Request; }

  // Frees the image (detaching the shared memory from a server that is still there).
  void close();

 private:
  bool open_shared(::Display* display);
  bool open_request(::Display* display);

  Connection* connection_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  std::vector<std::uint8_t> own_;  // the request image's pixels
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace pelko::media::x11
