#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/base/clock.hpp"
#include "pelko/media/cursor_source.hpp"
#include "pelko/media/duplication.hpp"
#include "pelko/media/fakes/fake_platform.hpp"
#include "pelko/media/gpu.hpp"

namespace pelko::media {

// The calls of the fake capture layer that a test can make fail.
enum class FakeStep {
  ListOutputs,
  OpenOutput,
  CreateDeviceWithVideo,
  CreateDevice,
  OutputDesc,
  DuplicateBgraOnly,
  Duplicate,
  ReleaseFrame,
  MapDesktopSurface,
  UnmapDesktopSurface,
  DesktopTexture,
  CreateTexture,
  Map,
  VideoDevice,
  VideoContext,
  CreateEnumerator,
  CheckFormat,
  FeatureCaps,
  CreateProcessor,
  CreateInputView,
  CreateOutputView,
  Blt,
};

// The step's name as it stands above; a failed call's message is the name and " failed".
std::string_view fake_step_name(FakeStep step);

// One display output of the fake and the picture on it.
struct FakeDesktop {
  std::uint32_t adapter = 0;
  // As the system fills its 32-unit array; may be NUL-padded.
  std::u16string device_name = u"\\\\.\\DISPLAY1";
  // False: the output's entry comes without a name (its description cannot be read).
  bool name_readable = true;
  // Upright, on the virtual desktop.
  MonitorRect rect{0, 0, 64, 48};
  // kModeRotation*: a quarter-turned display delivers its image sideways.
  std::uint32_t rotation = kModeRotationIdentity;
  // The desktop's format. The fake keeps 4 bytes per pixel in every format and lets the video
  // processor convert by copying them.
  std::uint32_t format = kFormatBgra;
  bool in_system_memory = false;
  // The upright picture: rect width × height pixels, BGRA, packed.
  std::vector<std::uint8_t> upright;

  std::uint32_t width() const;
  std::uint32_t height() const;
  // Fills `upright` with a pattern that differs from pixel to pixel (and is not opaque).
  void fill_pattern(std::uint8_t seed = 0);
  // The image as the duplication delivers it (sideways for quarter turns), packed.
  std::vector<std::uint8_t> delivered() const;
  std::uint32_t delivered_width() const;
  std::uint32_t delivered_height() const;
};

// What one acquire does.
struct FakeAcquire {
  enum class Kind {
    NewImage,     // a new desktop image
    PointerOnly,  // only the pointer moved (present time 0)
    NoResource,   // success that carries no resource
    Fail,         // fails with `code`; a wait time-out first waits the whole time-out
  };
  Kind kind = Kind::NewImage;
  std::uint32_t code = 0;

  static FakeAcquire fail(std::uint32_t code) { return {Kind::Fail, code}; }
};

// An in-memory graphics system: adapters with outputs, devices with textures that hold their
// pixels, duplications that deliver the outputs' pictures, and a video processor that rotates and
// scales exactly (the resampler's arithmetic) unless told to distort. Every call can be made to
// fail; every misuse of the layer's contracts (mapping twice, copying between sizes, releasing a
// frame not held, destroying a device before its objects, ...) is written down in `violations`.
// Time passes on the clock only where the real system would block: a wait time-out and a
// pointer-only update.
class FakeGraphics final : public GraphicsSystem {
 public:
  explicit FakeGraphics(base::ManualClock& clock);
  ~FakeGraphics() override;
  FakeGraphics(const FakeGraphics&) = delete;
  FakeGraphics& operator=(const FakeGraphics&) = delete;

  std::vector<FakeDesktop> desktops{FakeDesktop{}};
  FakeDesktop& desktop() { return desktops.front(); }

  // Acquires in order; `idle` once they are used up.
  std::deque<FakeAcquire> acquires;
  FakeAcquire idle;
  // How long a pointer-only update takes to come.
  std::chrono::nanoseconds pointer_interval = std::chrono::milliseconds(1);
  // Devices with video support can be made.
  bool video_support = true;
  // The newer, BGRA-only duplication call exists.
  bool bgra_only_form = true;
  // Extra bytes at the end of every row of every mapped image (filled with 0xCD).
  std::size_t pitch_padding = 0;
  // Bytes every mapping falls short of pitch × height (a broken system's mapping).
  std::size_t mapping_shortfall = 0;

  // The video processor: formats it takes as input (it always writes BGRA), whether it rotates,
  // and a distortion applied to each output (BGRA, width, height) after the exact result.
  std::set<std::uint32_t> video_input_formats{kFormatBgra, kFormatBgraSrgb, kFormatRgb10A2,
                                              kFormatRgba16Float};
  bool video_rotation = true;
  std::function<void(std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t)> video_distortion;

  // The next `after` calls of the step succeed, then `times` calls fail with `code` (times < 0:
  // every call from then on). Plans of one step are used up in the order they were added.
  void fail(FakeStep step, std::uint32_t code, int times = 1, int after = 0);
  // Calls that make an object succeed without one.
  void give_nothing(FakeStep step, int times = 1, int after = 0);
  // Drops the step's plans: its calls succeed again.
  void clear(FakeStep step);
  // Calls made of each step so far (failed ones included).
  int calls(FakeStep step) const;

  // What happened.
  std::vector<std::uint32_t> acquire_timeouts;
  std::vector<TextureDesc> textures_made;
  std::vector<VideoContentDesc> enumerators_made;
  std::vector<VideoStreamSettings> streams_set;
  std::vector<DuplicateForm> duplications_made;
  std::vector<bool> devices_made;  // video support of each
  int processors_made = 0;
  std::vector<std::string> violations;

  // Objects alive now.
  int live_devices() const;
  int live_duplications() const;
  int live_textures() const;
  int mapped_textures() const;
  int live_video_objects() const;
  bool frame_held() const;

  // GraphicsSystem
  std::expected<std::vector<OutputEntry>, OsFault> list_outputs() override;
  std::expected<std::unique_ptr<DisplayOutput>, OsFault> open_output(
      const OutputEntry& entry) override;
  std::expected<std::unique_ptr<GpuDevice>, OsFault> create_device(std::uint32_t adapter,
                                                                   bool video_support) override;

  // The fake's bookkeeping, shared with the objects it made. The fake must outlive them.
  struct World;

 private:
  std::unique_ptr<World> world_;
};

// A pointer whose position, visibility and shapes a test sets.
class FakeCursorSource final : public CursorSource {
 public:
  // Nothing: the query fails.
  std::optional<CursorInfo> info = CursorInfo{};
  // Shapes by handle; a handle not listed fails to describe.
  std::map<CursorHandle, std::expected<CursorShape, OsFault>> shapes;

  int info_calls = 0;
  std::vector<CursorHandle> shape_reads;
  // When set: whether the calling thread was per-monitor aware at each query.
  const FakeDpiAwareness* dpi = nullptr;
  std::vector<bool> aware_at_call;

  // Shows the pointer with this handle at (x, y).
  void show(CursorHandle handle, std::int32_t x, std::int32_t y);

  std::optional<CursorInfo> cursor_info() override;
  std::expected<CursorShape, OsFault> cursor_shape(CursorHandle handle) override;

  // A colour shape of one BGRA value with alpha (no mask).
  static CursorShape solid(std::uint32_t width, std::uint32_t height, std::uint8_t b,
                           std::uint8_t g, std::uint8_t r, std::uint8_t a,
                           std::uint32_t hotspot_x = 0, std::uint32_t hotspot_y = 0);
};

}  // namespace pelko::media
