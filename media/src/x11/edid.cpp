#include "edid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace pelko::media::x11 {

namespace {

constexpr std::array<std::uint8_t, 8> kHeader{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t kBaseBlock = 128;
constexpr std::size_t kDescriptors[] = {54, 72, 90, 108};
constexpr std::uint8_t kMonitorNameTag = 0xFC;

}  // namespace

std::optional<EdidNames> read_edid(std::span<const std::uint8_t> edid) {
  if (edid.size() < kBaseBlock || !std::equal(kHeader.begin(), kHeader.end(), edid.begin())) {
    return std::nullopt;
  }
  EdidNames names;
  for (std::size_t offset : kDescriptors) {
    const auto d = edid.subspan(offset, 18);
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != kMonitorNameTag) continue;
    // Up to 13 characters, ended by a line feed and padded with spaces.
    for (std::size_t i = 5; i < d.size() && d[i] != 0x0A; ++i) {
      names.monitor_name.push_back(d[i] >= 0x20 && d[i] < 0x7F ? static_cast<char>(d[i]) : '?');
    }
    while (names.monitor_name.ends_with(' ')) names.monitor_name.pop_back();
    break;
  }
  for (std::size_t i = 8; i < 16; ++i) names.identity += fmt::format("{:02x}", edid[i]);
  return names;
}

}  // namespace pelko::media::x11
