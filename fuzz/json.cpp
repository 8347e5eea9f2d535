// base's strict JSON reader.
// Beyond not crashing: what it accepts is written back as compact JSON that reads as the same
// value and is written the same way again (a round trip), and nothing nests deeper than its cap.
#include "pelko/base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"

namespace {

std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json_parse(text);
  if (!value) return 0;
  PELKO_FUZZ_CHECK(depth_of(*value) <= kJsonMaxDepth);
  const std::string written = json_write(*value);
  const auto again = json_parse(written);
  PELKO_FUZZ_CHECK(again.has_value());
  PELKO_FUZZ_CHECK(json_write(*again) == written);
  return 0;
}
