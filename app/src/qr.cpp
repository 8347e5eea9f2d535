#include "pelko/app/qr.hpp"

#include <qrencode.h>

#include <memory>

namespace pelko::app {
namespace {

constexpr int kQuietZone = 4;
constexpr int kTargetSize = 260;

struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// One run of dark modules in a row, as a path segment: move, then a box of `run` modules.
void append_run(std::string& d, int x, int y, int run, int module) {
  const int left = (x + kQuietZone) * module;
  const int top = (y + kQuietZone) * module;
  d += 'M' + std::to_string(left) + ' ' + std::to_string(top) + 'h' + std::to_string(run * module) +
       'v' + std::to_string(module) + 'h' + std::to_string(-run * module) + 'z';
}

}  // namespace

std::optional<std::string> qr_svg(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  // Case-sensitive: upper-casing would change the base64url code inside a pairing link.
  const std::unique_ptr<QRcode, FreeCode> code(
      QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return std::nullopt;
  const int n = code->width;
  const int module = std::max(1, (kTargetSize + n + 2 * kQuietZone - 1) / (n + 2 * kQuietZone));
  const std::string size = std::to_string((n + 2 * kQuietZone) * module);
  std::string d;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n;) {
      if (!(code->data[y * n + x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < n && (code->data[y * n + x + run] & 1)) ++run;
      append_run(d, x, y, run, module);
      x += run;
    }
  }
  return "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
         size + "\" height=\"" + size + "\" viewBox=\"0 0 " + size + " " + size +
         "\" shape-rendering=\"crispEdges\">\n<rect width=\"" + size + "\" height=\"" + size +
         "\" fill=\"#fff\"/>\n<path fill=\"#000\" d=\"" + d + "\"/>\n</svg>\n";
}

}  // namespace pelko::app
