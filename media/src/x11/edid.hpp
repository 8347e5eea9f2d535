#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pelko::media::x11 {

// What a monitor's EDID block says about it.
struct EdidNames {
  // The monitor name descriptor (ASCII, without its padding); empty when there is none.
  std::string monitor_name;
  // Manufacturer, product code and serial number as 16 hexadecimal digits: the same for the same
  // monitor on any port.
  std::string identity;
};

// Reads the base block (128 bytes with the fixed header); nothing when the bytes are no EDID.
std::optional<EdidNames> read_edid(std::span<const std::uint8_t> edid);

}  // namespace pelko::media::x11
