#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "connection.hpp"

namespace pelko::media::x11 {

// Where the pointer is and which shape it shows (by the server's serial number of the shape).
struct PointerPosition {
  std::uint64_t serial = 0;
  // The hot spot on the root window.
  std::int32_t x = 0;
  std::int32_t y = 0;
  // False when the pointer is on another screen of the server, or its shape is entirely
  // transparent (the way programs hide it).
  bool visible = true;
};

// A pointer shape: width × height pixels B, G, R, A with straight alpha, rows packed.
struct PointerShape {
  std::uint64_t serial = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
  std::vector<std::uint8_t> bgra;
  // Every pixel's alpha is 0.
  bool blank = false;
};

// Straight-alpha B, G, R, A bytes of premultiplied ARGB words (the server's cursor images, one
// pixel in the low 32 bits of each word). `bgra` holds 4 bytes per word.
void straight_bgra_from_argb(std::span<const unsigned long> argb, std::span<std::uint8_t> bgra);

// The pointer through XFIXES: shape changes arrive as events, so a position costs one request
// and a shape is read once per change (at the first position after it). Reconnects after the server
// went away. Any thread, one at a time.
class PointerReader {
 public:
  explicit PointerReader(std::string display_name);

  // Nothing when the server cannot be reached or lacks XFIXES.
  std::optional<PointerPosition> position();
  // The shape with this serial: the one read last when it has it, else the one shown now when
  // that has it; nothing otherwise (the pointer moved on to another shape, or none can be read).
  std::optional<PointerShape> shape(std::uint64_t serial);

 private:
  bool prepare(::Display* display);
  void drain(::Display* display);
  void read_image(::Display* display);

  Connection connection_;
  ::Display* prepared_for_ = nullptr;
  bool has_fixes_ = false;
  int fixes_event_ = 0;
  std::uint64_t serial_ = 0;  // shown now as far as the events tell; 0 before the first read
  std::optional<PointerShape> last_;
};

}  // namespace pelko::media::x11
