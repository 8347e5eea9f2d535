#include "pelko/media/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace pelko::media {
namespace {

struct TextCase {
  const char* name;
  MediaError error;
  MediaError::Kind kind;
  const char* text;
};

TEST(MediaError, EveryKindReadsAsItsSentence) {
  using Kind = MediaError::Kind;
  const OsFault lost{0x887A0026, "The keyed mutex was abandoned.\r\n"};
  const TextCase cases[] = {
      {"permission", permission_missing("input desktop"), Kind::PermissionMissing,
       "permission missing: input desktop"},
      {"rotation", not_supported("video processor rotation"), Kind::NotSupported,
       "not supported on this system: video processor rotation"},
      {"format", not_supported("desktop format other than BGRA without a video processor"),
       Kind::NotSupported,
       "not supported on this system: desktop format other than BGRA without a video processor"},
      {"sas", not_supported("SendSAS not available on this Windows edition"), Kind::NotSupported,
       "not supported on this system: SendSAS not available on this Windows edition"},
      {"display 0", display_not_found(0), Kind::DisplayNotFound, "display 0 not found"},
      {"display max", display_not_found(4294967295u), Kind::DisplayNotFound,
       "display 4294967295 not found"},
      {"with message", os_error("AcquireNextFrame", lost), Kind::Os,
       "AcquireNextFrame: The keyed mutex was abandoned. (0x887A0026)"},
      {"bare code", os_error("DuplicateOutput", {0x887A0027, ""}), Kind::Os,
       "DuplicateOutput: 0x887A0027"},
      {"blank message", os_error("Map", {0x80070005, " \t\r\n"}), Kind::Os, "Map: 0x80070005"},
      {"trailing blanks", os_error("GetDesc", {0x1, "Incorrect function. \t\n"}), Kind::Os,
       "GetDesc: Incorrect function. (0x00000001)"},
      {"inner blanks kept", os_error("sas.dll", {0x8007007E, "  not\tfound  "}), Kind::Os,
       "sas.dll:   not\tfound (0x8007007E)"},
      {"code 0 is a failure", os_error("SetThreadDesktop", {0, "The operation completed."}),
       Kind::Os, "SetThreadDesktop: 0x80004005"},
      {"send input", send_input_error({0x80070005, "Access is denied."}), Kind::Os,
       "SendInput: Access is denied. (0x80070005)"},
      {"send input bare", send_input_error({0x80070057, ""}), Kind::Os, "SendInput: 0x80070057"},
      {"dxgi output", dxgi_output_error("\\\\.\\DISPLAY2"), Kind::Os,
       "no DXGI output for \\\\.\\DISPLAY2"},
      {"plain texture", os_message("CreateTexture2D returned nothing"), Kind::Os,
       "CreateTexture2D returned nothing"},
      {"plain cursor", os_message("cursor bitmap"), Kind::Os, "cursor bitmap"},
      {"plain braces", os_message("EnumDisplayMonitors failed {}"), Kind::Os,
       "EnumDisplayMonitors failed {}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_EQ(c.error.text(), c.text) << c.name;
    std::ostringstream printed;
    printed << c.error;
    EXPECT_EQ(printed.str(), c.text) << c.name;
  }
}

TEST(MediaError, ErrorNumbersBecomeSystemCodes) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0x80004005}, {5, 0x80070005}, {0x57, 0x80070057}, {0x12345, 0x80072345}};
  for (auto [value, code] : cases) EXPECT_EQ(code_from_error_number(value), code) << value;
}

TEST(MediaError, PartsAreReadable) {
  const auto missing = display_not_found(7);
  EXPECT_EQ(missing.display_id(), 7u);
  EXPECT_EQ(missing.detail(), "");
  EXPECT_EQ(not_supported("video processor format").detail(), "video processor format");
  EXPECT_EQ(os_message("cursor bitmap").display_id(), 0u);
  EXPECT_EQ(os_message("cursor bitmap"), os_message("cursor bitmap"));
  EXPECT_NE(os_message("cursor bitmap"), not_supported("cursor bitmap"));
}

}  // namespace
}  // namespace pelko::media
