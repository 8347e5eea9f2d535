#include "pelko/media/display.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "pelko/media/fakes/fake_platform.hpp"

namespace pelko::media {
namespace {

RawMonitor monitor(std::u16string device, std::int32_t left, std::int32_t top,
                   bool primary = false) {
  return FakeDisplaySource::monitor(std::move(device), left, top, 1920, 1080, primary);
}

std::vector<DisplayInfo> listed(FakePlatform& fake) {
  auto list = list_displays(fake.platform());
  EXPECT_TRUE(list.has_value()) << list.error();
  return list.value_or(std::vector<DisplayInfo>{});
}

std::vector<std::string> names_of(const std::vector<DisplayInfo>& list) {
  std::vector<std::string> names;
  for (const auto& info : list) names.push_back(info.display.name);
  return names;
}

struct OrderCase {
  const char* name;
  std::vector<std::optional<RawMonitor>> monitors;
  std::vector<std::string> order;
};

TEST(ListDisplays, PrimaryComesFirstThenLeftThenTopThenEnumerationOrder) {
  const OrderCase cases[] = {
      {"one monitor", {monitor(u"\\\\.\\DISPLAY1", 0, 0, true)}, {"Display 1"}},
      {"primary on the right",
       {monitor(u"\\\\.\\DISPLAY1", -1920, 0), monitor(u"\\\\.\\DISPLAY2", 0, 0, true)},
       {"Display 2", "Display 1"}},
      {"same left: smaller top first",
       {monitor(u"\\\\.\\DISPLAY1", 0, 0, true), monitor(u"\\\\.\\DISPLAY2", 1920, 1080),
        monitor(u"\\\\.\\DISPLAY3", 1920, -1080)},
       {"Display 1", "Display 3", "Display 2"}},
      {"same left and top: enumeration order",
       {monitor(u"\\\\.\\DISPLAY5", 1920, 0), monitor(u"\\\\.\\DISPLAY4", 1920, 0),
        monitor(u"\\\\.\\DISPLAY6", 1920, 0)},
       {"Display 5", "Display 4", "Display 6"}},
      {"no primary at all",
       {monitor(u"\\\\.\\DISPLAY2", 10, 0), monitor(u"\\\\.\\DISPLAY1", -10, 0)},
       {"Display 1", "Display 2"}},
      {"a monitor whose details cannot be read is left out",
       {std::nullopt, monitor(u"\\\\.\\DISPLAY2", 0, 0, true)},
       {"Display 2"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.displays.monitor_list = c.monitors;
    EXPECT_EQ(names_of(listed(fake)), c.order) << c.name;
  }
}

TEST(ListDisplays, NegativeCoordinatesAreKept) {
  FakePlatform fake;
  fake.displays.monitor_list = {
      monitor(u"\\\\.\\DISPLAY1", 0, 0, true),
      FakeDisplaySource::monitor(u"\\\\.\\DISPLAY2", -1280, -1024, 1280, 1024)};
  const auto list = listed(fake);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].display.left, -1280);
  EXPECT_EQ(list[1].display.top, -1024);
  EXPECT_EQ(list[1].display.width, 1280u);
  EXPECT_EQ(list[1].display.height, 1024u);
}

struct NameCase {
  const char* name;
  std::u16string device;
  std::optional<DisplayPathNames> path;
  std::string expected;
};

TEST(ListDisplays, NameIsFriendlyNameElseDisplayNumberElseDeviceName) {
  const NameCase cases[] = {
      {"friendly name", u"\\\\.\\DISPLAY1",
       DisplayPathNames{u"\\\\.\\DISPLAY1", u"DELL U2720Q", u"p"}, "DELL U2720Q"},
      {"empty friendly name (a laptop panel)", u"\\\\.\\DISPLAY2",
       DisplayPathNames{u"\\\\.\\DISPLAY2", u"", u"p"}, "Display 2"},
      {"no path for the device", u"\\\\.\\DISPLAY3",
       DisplayPathNames{u"\\\\.\\DISPLAY9", u"Other", u"p"}, "Display 3"},
      {"repeated prefix", u"\\\\.\\DISPLAY\\\\.\\DISPLAY7", std::nullopt, "Display 7"},
      {"leading plus", u"\\\\.\\DISPLAY+8", std::nullopt, "Display 8"},
      {"largest number", u"\\\\.\\DISPLAY4294967295", std::nullopt, "Display 4294967295"},
      {"number too large", u"\\\\.\\DISPLAY4294967296", std::nullopt, "\\\\.\\DISPLAY4294967296"},
      {"nothing after the prefix", u"\\\\.\\DISPLAY", std::nullopt, "\\\\.\\DISPLAY"},
      {"trailing letter", u"\\\\.\\DISPLAY1x", std::nullopt, "\\\\.\\DISPLAY1x"},
      {"minus sign", u"\\\\.\\DISPLAY-1", std::nullopt, "\\\\.\\DISPLAY-1"},
      {"two plus signs", u"\\\\.\\DISPLAY++1", std::nullopt, "\\\\.\\DISPLAY++1"},
      {"another device name", u"HDMI-1", std::nullopt, "HDMI-1"},
      {"a bare number", u"12", std::nullopt, "Display 12"},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.displays.monitor_list = {monitor(c.device, 0, 0, true)};
    if (c.path) fake.displays.paths = std::vector{*c.path};
    const auto list = listed(fake);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].display.name, c.expected) << c.name;
  }
}

TEST(ListDisplays, SystemTextsAreCutAtTheirWidthOrFirstNulAndConverted) {
  FakePlatform fake;
  const std::u16string long_device = u"\\\\.\\DISPLAY1" + std::u16string(40, u'9');
  std::u16string friendly(70, u'a');
  std::u16string padded = u"\\\\.\\DISPLAY2";
  padded.resize(32, u'\0');
  padded[20] = u'x';  // after the first NUL: not part of the name
  fake.displays.monitor_list = {monitor(long_device, 0, 0, true), monitor(padded, 1920, 0),
                                monitor(u"\\\\.\\DISPLAY3", 3840, 0)};
  fake.displays.paths = std::vector<DisplayPathNames>{
      {long_device, friendly, u""},
      {padded, u"", u""},
      {u"\\\\.\\DISPLAY3", std::u16string(u"Caf\u00e9 ") + u'\xD800' + u"!", u""},
  };
  const auto list = listed(fake);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].device_name, "\\\\.\\DISPLAY1" + std::string(20, '9'));
  EXPECT_EQ(list[0].display.name, std::string(64, 'a'));
  EXPECT_EQ(list[1].device_name, "\\\\.\\DISPLAY2");
  EXPECT_EQ(list[1].display.name, "Display 2");
  EXPECT_EQ(list[2].display.name, "Caf\xC3\xA9 \xEF\xBF\xBD!");
}

TEST(ListDisplays, ClonedDisplaysTakeTheNamesOfTheFirstPath) {
  FakePlatform fake;
  fake.displays.monitor_list = {monitor(u"\\\\.\\DISPLAY1", 0, 0, true)};
  fake.displays.paths = std::vector<DisplayPathNames>{
      {u"\\\\.\\DISPLAY1", u"Projector", u"a"},
      {u"\\\\.\\DISPLAY1", u"Panel", u"foobar"},
  };
  const auto list = listed(fake);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].display.name, "Projector");
  EXPECT_EQ(list[0].display.id, 0x8601EC8Cu);  // FNV-1a of "a", low 32 bits
}

struct IdCase {
  const char* name;
  std::vector<std::u16string> device_paths;  // one monitor each; empty: no path entry
  std::vector<std::uint32_t> ids;            // in enumeration order
};

TEST(ListDisplays, IdsAreHashesOfDevicePathsWithCollisionsMovedOn) {
  // Low 32 bits of FNV-1a: "a" 0x8601EC8C, "foobar" 0xF73967E8, "bcmN6x" 0xFFFFFFFF,
  // "d1nnpv" 0; "\\.\DISPLAYn" for a monitor without a path.
  const IdCase cases[] = {
      {"device paths", {u"a", u"foobar"}, {0x8601EC8Cu, 0xF73967E8u}},
      {"collision takes the next free id",
       {u"a", u"a", u"a"},
       {0x8601EC8Cu, 0x8601EC8Du, 0x8601EC8Eu}},
      {"collision at the top wraps to 1, skipping 0", {u"bcmN6x", u"bcmN6x"}, {0xFFFFFFFFu, 1u}},
      {"a hash of 0 becomes 1", {u"d1nnpv", u"d1nnpv"}, {1u, 2u}},
      {"without a path the device name is hashed", {u""}, {0x9EE19EEAu}},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    std::vector<std::optional<RawMonitor>> monitors;
    std::vector<DisplayPathNames> paths;
    for (std::size_t i = 0; i < c.device_paths.size(); ++i) {
      // Monitors left to right, so the sorted list keeps enumeration order.
      const std::u16string device =
          u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'1' + i));
      monitors.push_back(monitor(device, static_cast<std::int32_t>(i) * 1920, 0));
      if (!c.device_paths[i].empty()) paths.push_back({device, u"", c.device_paths[i]});
    }
    fake.displays.monitor_list = monitors;
    fake.displays.paths = paths;
    std::vector<std::uint32_t> ids;
    for (const auto& info : listed(fake)) ids.push_back(info.display.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(ListDisplays, IdsAreStableAndFallBackToDeviceNamesWithoutConfiguration) {
  FakePlatform fake;
  fake.displays.monitor_list = {monitor(u"\\\\.\\DISPLAY1", 0, 0, true)};
  fake.displays.paths = std::vector<DisplayPathNames>{{u"\\\\.\\DISPLAY1", u"Panel", u"a"}};
  EXPECT_EQ(listed(fake)[0].display.id, 0x8601EC8Cu);
  EXPECT_EQ(listed(fake)[0].display.id, 0x8601EC8Cu);  // the same on the next enumeration

  fake.displays.paths = std::nullopt;
  const auto list = listed(fake);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].display.id, 0x9EE19EEAu);
  EXPECT_EQ(list[0].display.name, "Display 1");
}

struct GeometryCase {
  const char* name;
  MonitorRect rect;
  std::optional<DisplayMode> mode;
  std::optional<std::uint32_t> dpi;
  Display expected;  // only left, top, width, height and scale are compared
  std::optional<std::uint32_t> refresh_hz;
};

TEST(ListDisplays, GeometryComesFromTheCurrentModeElseTheMonitorRectangle) {
  const MonitorRect rect{100, 200, 1380, 1224};
  const GeometryCase cases[] = {
      {"mode", rect, DisplayMode{0, 0, 2560, 1440, 144}, 96, {"", 0, 2560, 1440, 1.0f, 0, 0}, 144},
      {"mode at 2 Hz",
       rect,
       DisplayMode{0, 0, 2560, 1440, 2},
       96,
       {"", 0, 2560, 1440, 1.0f, 0, 0},
       2},
      {"mode at the hardware default 1",
       rect,
       DisplayMode{0, 0, 2560, 1440, 1},
       96,
       {"", 0, 2560, 1440, 1.0f, 0, 0},
       std::nullopt},
      {"mode at 0 Hz",
       rect,
       DisplayMode{0, 0, 2560, 1440, 0},
       96,
       {"", 0, 2560, 1440, 1.0f, 0, 0},
       std::nullopt},
      {"no mode", rect, std::nullopt, 96, {"", 0, 1280, 1024, 1.0f, 100, 200}, std::nullopt},
      {"zero-width mode",
       rect,
       DisplayMode{0, 0, 0, 1440, 60},
       96,
       {"", 0, 1280, 1024, 1.0f, 100, 200},
       std::nullopt},
      {"zero-height mode",
       rect,
       DisplayMode{0, 0, 2560, 0, 60},
       96,
       {"", 0, 1280, 1024, 1.0f, 100, 200},
       std::nullopt},
      {"inverted rectangle",
       MonitorRect{10, 20, 5, 19},
       std::nullopt,
       96,
       {"", 0, 0, 0, 1.0f, 10, 20},
       std::nullopt},
      {"widest rectangle",
       MonitorRect{std::numeric_limits<std::int32_t>::min(), 0,
                   std::numeric_limits<std::int32_t>::max(), 1},
       std::nullopt,
       96,
       {"", 0, 0xFFFFFFFFu, 1, 1.0f, std::numeric_limits<std::int32_t>::min(), 0},
       std::nullopt},
      {"144 DPI", rect, std::nullopt, 144, {"", 0, 1280, 1024, 1.5f, 100, 200}, std::nullopt},
      {"120 DPI", rect, std::nullopt, 120, {"", 0, 1280, 1024, 1.25f, 100, 200}, std::nullopt},
      {"DPI 0", rect, std::nullopt, 0, {"", 0, 1280, 1024, 1.0f, 100, 200}, std::nullopt},
      {"DPI unreadable",
       rect,
       std::nullopt,
       std::nullopt,
       {"", 0, 1280, 1024, 1.0f, 100, 200},
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    RawMonitor m{u"\\\\.\\DISPLAY1", c.rect, true, c.mode, c.dpi};
    fake.displays.monitor_list = {m};
    const auto list = listed(fake);
    ASSERT_EQ(list.size(), 1u) << c.name;
    const Display& d = list[0].display;
    EXPECT_EQ(d.left, c.expected.left) << c.name;
    EXPECT_EQ(d.top, c.expected.top) << c.name;
    EXPECT_EQ(d.width, c.expected.width) << c.name;
    EXPECT_EQ(d.height, c.expected.height) << c.name;
    EXPECT_EQ(d.scale, c.expected.scale) << c.name;
    EXPECT_TRUE(d.primary) << c.name;
    EXPECT_EQ(list[0].refresh_hz, c.refresh_hz) << c.name;
  }
}

TEST(ListDisplays, FailedEnumerationIsAnOsErrorAndLeavesTheThreadAsItWas) {
  FakePlatform fake;
  fake.displays.monitor_list = std::nullopt;
  const auto list = list_displays(fake.platform());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), MediaError::Kind::Os);
  EXPECT_EQ(list.error().text(), "EnumDisplayMonitors failed");
  EXPECT_EQ(fake.dpi.current, DpiContext{0x11});
  EXPECT_EQ(fake.dpi.restored, std::vector<DpiContext>{0x11});
}

TEST(ListDisplays, RunsPerMonitorAwareAndRestoresThePreviousAwareness) {
  FakePlatform fake;
  fake.displays.monitor_list = {monitor(u"\\\\.\\DISPLAY1", 0, 0, true)};
  listed(fake);
  EXPECT_EQ(fake.displays.aware_at_call, (std::vector<bool>{true, true}));
  EXPECT_EQ(fake.dpi.current, DpiContext{0x11});
  EXPECT_EQ(fake.dpi.restored, std::vector<DpiContext>{0x11});

  // A system that gives no previous setting back: nothing to restore.
  fake.dpi.current = std::nullopt;
  fake.dpi.restored.clear();
  listed(fake);
  EXPECT_TRUE(fake.dpi.restored.empty());
}

TEST(DisplayById, ZeroIsThePrimaryOtherIdsMustMatch) {
  FakePlatform fake;
  fake.displays.monitor_list = {monitor(u"\\\\.\\DISPLAY1", -1920, 0),
                                monitor(u"\\\\.\\DISPLAY2", 0, 0, true)};
  const auto list = listed(fake);
  ASSERT_EQ(list.size(), 2u);

  const auto primary = display_by_id(fake.platform(), 0);
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(*primary, list[0]);
  EXPECT_TRUE(primary->display.primary);

  const auto other = display_by_id(fake.platform(), list[1].display.id);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, list[1]);

  const std::uint32_t missing = list[0].display.id ^ list[1].display.id ^ 1u;
  const auto none = display_by_id(fake.platform(), missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), display_not_found(missing));
}

TEST(DisplayById, EmptyListAndEnumerationFailure) {
  FakePlatform fake;
  const auto empty = display_by_id(fake.platform(), 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "display 0 not found");

  fake.displays.monitor_list = std::nullopt;
  const auto failed = display_by_id(fake.platform(), 7);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "EnumDisplayMonitors failed");
}

TEST(DisplaysCollect, KeepsTheDisplayPartsInOrder) {
  FakePlatform fake;
  fake.displays.monitor_list = {monitor(u"\\\\.\\DISPLAY1", 1920, 0),
                                monitor(u"\\\\.\\DISPLAY2", 0, 0, true)};
  auto list = listed(fake);
  const std::vector<Display> expected{list[0].display, list[1].display};
  EXPECT_EQ(displays_collect(std::move(list)), expected);
  EXPECT_TRUE(displays_collect({}).empty());
}

}  // namespace
}  // namespace pelko::media
