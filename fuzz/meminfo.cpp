// A /proc/meminfo text, read for the memory figures.
// Beyond not crashing: figures come only from a text that names both fields, each a whole
// number of kB (so a multiple of 1024 bytes); written back as a meminfo text they read back the
// same; later lines never change figures already read; text before the first field line that
// names neither field changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "pelko/os/figures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pelko::os::parse_meminfo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto figures = parse_meminfo(text);
  if (!figures) return 0;
  PELKO_FUZZ_CHECK(text.find("MemAvailable:") != std::string_view::npos &&
                   text.find("MemTotal:") != std::string_view::npos);
  PELKO_FUZZ_CHECK(figures->available_bytes % 1024 == 0 && figures->total_bytes % 1024 == 0);

  const std::string written =
      "MemTotal:       " + std::to_string(figures->total_bytes / 1024) +
      " kB\nMemFree:  1 kB\nMemAvailable:   " + std::to_string(figures->available_bytes / 1024) +
      " kB\n";
  PELKO_FUZZ_CHECK(parse_meminfo(written) == figures);
  const std::string later = std::string(text) + "\nMemTotal: 1 kB\nMemAvailable: 2 kB\n";
  PELKO_FUZZ_CHECK(parse_meminfo(later) == figures);
  const std::string earlier = "Buffers:  12 kB\nno colon here\n" + std::string(text);
  PELKO_FUZZ_CHECK(parse_meminfo(earlier) == figures);
  return 0;
}
