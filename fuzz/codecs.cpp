// base's strict decoders: base64 (url and standard), hex and UTF-8.
// Beyond not crashing: every text a strict decoder accepts is the encoding of what it decoded
// (so no two texts decode alike), and UTF-8 that reads as valid converts to code points and back
// unchanged, while the lossy reading of any bytes is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "pelko/base/base64.hpp"
#include "pelko/base/hex.hpp"
#include "pelko/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = base64url_decode(text)) PELKO_FUZZ_CHECK(base64url_encode(*bytes) == text);
  if (const auto bytes = base64_decode(text)) PELKO_FUZZ_CHECK(base64_encode(*bytes) == text);
  if (const auto bytes = hex_decode(text)) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    PELKO_FUZZ_CHECK(hex_encode(*bytes) == lower);
  }
  if (utf8_valid(text)) {
    PELKO_FUZZ_CHECK(u32_to_utf8(utf8_to_u32(text)) == text);
    PELKO_FUZZ_CHECK(utf8_lossy(text) == text);
  }
  PELKO_FUZZ_CHECK(utf8_valid(utf8_lossy(text)));
  return 0;
}
