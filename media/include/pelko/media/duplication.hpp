#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelko/media/display_source.hpp"
#include "pelko/media/error.hpp"
#include "pelko/media/gpu.hpp"

// The desktop-duplication layer: the system's display outputs and, for one of them, a stream of
// desktop images. A backend that keeps the desktop in system memory (a screen grab into shared
// memory, say) reports that in the duplication's description and serves map_desktop_surface; one
// that keeps it on the graphics device hands out textures instead.
//
// Threads and ownership as in gpu.hpp: one thread at a time, each object owned by its receiver.
// A duplication must be destroyed before the device it was made with.
namespace pelko::media {

// Rotation of a display's mode (the system's values). A desktop image of a display turned a
// quarter turn either way is delivered sideways: its width is the upright height.
inline constexpr std::uint32_t kModeRotationUnspecified = 0;
inline constexpr std::uint32_t kModeRotationIdentity = 1;
inline constexpr std::uint32_t kModeRotation90 = 2;
inline constexpr std::uint32_t kModeRotation180 = 3;
inline constexpr std::uint32_t kModeRotation270 = 4;

struct DuplicationDesc {
  // The display mode's size, upright.
  std::uint32_t mode_width = 0;
  std::uint32_t mode_height = 0;
  // One of kModeRotation*; other values count as no rotation.
  std::uint32_t rotation = kModeRotationIdentity;
  // Images are read with map_desktop_surface rather than as textures.
  bool desktop_in_system_memory = false;
};

// The resource of an acquired frame. Must be destroyed before release_frame.
class DesktopResource {
 public:
  virtual ~DesktopResource() = default;
  // The desktop image as a texture, owned by the resource. A failure means the resource is no
  // texture (the frame cannot be read that way). Not asked of system-memory desktops, whose
  // image is read with map_desktop_surface; their resources may answer kStatusNoInterface.
  virtual std::expected<Texture*, OsFault> texture() = 0;
};

struct AcquiredFrame {
  // When the desktop image last changed; 0 when only the pointer moved since the last frame.
  std::int64_t last_present_time = 0;
  // Present on every success with a new image; a success without one has nothing to read.
  std::unique_ptr<DesktopResource> resource;
};

// A duplication of one output: at most one acquired frame at a time, held from a successful
// acquire until release_frame.
class Duplication {
 public:
  virtual ~Duplication() = default;
  virtual DuplicationDesc desc() const = 0;
  // Waits up to `timeout_ms` milliseconds (0xFFFFFFFF: no limit) for a new desktop image or
  // pointer update. kStatusWaitTimeout when none came. kStatusAccessLost, kStatusInvalidCall,
  // kStatusAccessDenied, kStatusSessionDisconnected: the duplication is gone (a mode change, the
  // secure desktop, a session switch); kStatusDeviceRemoved, kStatusDeviceReset: the device is
  // gone too. Anything else is an error of this frame.
  virtual std::expected<AcquiredFrame, OsFault> acquire_next_frame(std::uint32_t timeout_ms) = 0;
  // Gives the acquired frame back; its images must no longer be mapped or used.
  virtual std::expected<void, OsFault> release_frame() = 0;
  // Maps the acquired frame's image, as delivered (sideways for a quarter-turned display); only
  // for system-memory desktops.
  virtual std::expected<MappedImage, OsFault> map_desktop_surface() = 0;
  virtual std::expected<void, OsFault> unmap_desktop_surface() = 0;
};

struct OutputDesc {
  // The output's device name as the system fills its fixed array of 32 UTF-16 units (NUL-padded
  // or unterminated).
  std::u16string device_name;
  // Where the output lies on the virtual desktop, upright, physical pixels.
  MonitorRect desktop;
};

enum class DuplicateForm : std::uint8_t {
  // The newer call that names the one format wanted (BGRA); kStatusNoInterface where the system
  // lacks it.
  BgraOnly,
  // The original call, which delivers the desktop in its own format.
  Any,
};

// One display output of an adapter.
class DisplayOutput {
 public:
  virtual ~DisplayOutput() = default;
  virtual std::expected<OutputDesc, OsFault> desc() = 0;
  // Starts duplicating this output on the device. kStatusNotCurrentlyAvailable, kStatusUnsupported,
  // kStatusAccessLost, kStatusAccessDenied, kStatusInvalidCall, kStatusSessionDisconnected: not
  // possible now (the secure desktop, a full-screen exclusive program, a locked session), try
  // later; kStatusDeviceRemoved, kStatusDeviceReset: the device is gone.
  virtual std::expected<std::unique_ptr<Duplication>, OsFault> duplicate(GpuDevice& device,
                                                                         DuplicateForm form) = 0;
};

// One output as enumerated: adapter by adapter, output by output, in the system's order.
struct OutputEntry {
  std::uint32_t adapter = 0;
  std::uint32_t output = 0;
  // As in OutputDesc; absent when the output's description could not be read.
  std::optional<std::u16string> device_name;
};

// The system's adapters and outputs. Enumerated afresh on every call.
class GraphicsSystem {
 public:
  virtual ~GraphicsSystem() = default;
  // Every output of every adapter. A failure means the adapters cannot be listed at all.
  virtual std::expected<std::vector<OutputEntry>, OsFault> list_outputs() = 0;
  // The output of an entry that list_outputs returned, in the form duplication needs.
  virtual std::expected<std::unique_ptr<DisplayOutput>, OsFault> open_output(
      const OutputEntry& entry) = 0;
  // A device on the adapter that accepts BGRA surfaces; with `video_support` it also offers the
  // video processor (a device that cannot refuses, and the caller asks again without).
  virtual std::expected<std::unique_ptr<GpuDevice>, OsFault> create_device(std::uint32_t adapter,
                                                                           bool video_support) = 0;
};

}  // namespace pelko::media
