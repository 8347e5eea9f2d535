#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "pelko/media/error.hpp"

// The graphics-device layer the capturer runs on: textures, copies, CPU mapping and the video
// processor. A backend implements these interfaces over its system's facilities and reports every
// failure as an OsFault whose code is one of the status codes below where one fits (a backend
// without a video processor answers kStatusNoInterface to the video queries, for example).
//
// Threads: every object here is used by one thread at a time, the capturer's. Ownership: each
// object belongs to whoever received it; destroying it releases it. The device must outlive every
// texture, view and video object made on it, and a texture every view made on it.
namespace pelko::media {

// Status codes, in the HRESULT form. A backend maps its own failures onto them, so that the
// capturer tells an interruption (retry later) from a broken device (look it up again) from a
// real error the same way for every backend.
inline constexpr std::uint32_t kStatusNoInterface = 0x80004002;
inline constexpr std::uint32_t kStatusPointer = 0x80004003;
inline constexpr std::uint32_t kStatusFail = 0x80004005;
inline constexpr std::uint32_t kStatusAccessDenied = 0x80070005;
inline constexpr std::uint32_t kStatusInvalidCall = 0x887A0001;
inline constexpr std::uint32_t kStatusNotFound = 0x887A0002;
inline constexpr std::uint32_t kStatusUnsupported = 0x887A0004;
inline constexpr std::uint32_t kStatusDeviceRemoved = 0x887A0005;
inline constexpr std::uint32_t kStatusDeviceReset = 0x887A0007;
inline constexpr std::uint32_t kStatusNotCurrentlyAvailable = 0x887A0022;
inline constexpr std::uint32_t kStatusAccessLost = 0x887A0026;
inline constexpr std::uint32_t kStatusWaitTimeout = 0x887A0027;
inline constexpr std::uint32_t kStatusSessionDisconnected = 0x887A0028;

// Pixel formats (the system's format numbers). Every format is 4 bytes per pixel here.
inline constexpr std::uint32_t kFormatBgra = 87;
inline constexpr std::uint32_t kFormatBgraSrgb = 91;
// Two formats a desktop may have besides BGRA (wide gamut, high dynamic range).
inline constexpr std::uint32_t kFormatRgb10A2 = 24;
inline constexpr std::uint32_t kFormatRgba16Float = 10;

enum class TextureUsage : std::uint8_t {
  Default,  // device memory, no CPU access
  Staging,  // a copy target the CPU can map for reading
};

// Bind and CPU-access flags (the system's values).
inline constexpr std::uint32_t kBindShaderResource = 0x8;
inline constexpr std::uint32_t kBindRenderTarget = 0x20;
inline constexpr std::uint32_t kCpuAccessRead = 0x20000;

// A 2-D texture of one mip level, one array slice, one sample.
struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = kFormatBgra;
  TextureUsage usage = TextureUsage::Default;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access = 0;
  bool operator==(const TextureDesc&) const = default;
};

// A texture of a device. Must not be destroyed while mapped.
class Texture {
 public:
  virtual ~Texture() = default;
  virtual TextureDesc desc() const = 0;
};

// An image mapped for reading: rows `row_pitch` bytes apart from the first byte of `bytes`, which
// covers everything readable (at least row_pitch × (height − 1) + width × 4 bytes for a whole
// image; the reader checks). Valid until the matching unmap.
struct MappedImage {
  std::span<const std::uint8_t> bytes;
  std::size_t row_pitch = 0;
};

// The rates, frame format and use of the content description are fixed (progressive frames at
// 60/1 in and out, optimised for speed); only the sizes vary.
struct VideoContentDesc {
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool operator==(const VideoContentDesc&) const = default;
};

// Format support flags of check_format and the rotation bit of feature_caps.
inline constexpr std::uint32_t kVideoFormatSupportInput = 0x1;
inline constexpr std::uint32_t kVideoFormatSupportOutput = 0x2;
inline constexpr std::uint32_t kVideoFeatureCapsRotation = 0x40;

// What the video processor can do for one content description. Only needed during set-up.
class VideoProcessorEnumerator {
 public:
  virtual ~VideoProcessorEnumerator() = default;
  // The format's support flags (kVideoFormatSupport*). A failure means the check itself failed.
  virtual std::expected<std::uint32_t, OsFault> check_format(std::uint32_t format) = 0;
  // The processor's feature capabilities (kVideoFeatureCaps*).
  virtual std::expected<std::uint32_t, OsFault> feature_caps() = 0;
};

// A video processor and the views of its input and output textures; opaque handles. A processor
// does not depend on the enumerator it was made from staying alive; a view needs its texture.
class VideoProcessor {
 public:
  virtual ~VideoProcessor() = default;
};
class VideoInputView {
 public:
  virtual ~VideoInputView() = default;
};
class VideoOutputView {
 public:
  virtual ~VideoOutputView() = default;
};

// The device's video interface. Each call makes a new object owned by the caller; a failure means
// the object could not be made (the capturer then scales on the CPU).
class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  virtual std::expected<std::unique_ptr<VideoProcessorEnumerator>, OsFault> create_enumerator(
      const VideoContentDesc& content) = 0;
  virtual std::expected<std::unique_ptr<VideoProcessor>, OsFault> create_processor(
      VideoProcessorEnumerator& enumerator, std::uint32_t rate_conversion_index) = 0;
  // A view of texture 2-D, mip slice 0, array slice 0 (input: no FourCC).
  virtual std::expected<std::unique_ptr<VideoInputView>, OsFault> create_input_view(
      Texture& texture, VideoProcessorEnumerator& enumerator) = 0;
  virtual std::expected<std::unique_ptr<VideoOutputView>, OsFault> create_output_view(
      Texture& texture, VideoProcessorEnumerator& enumerator) = 0;
};

// Stream 0 of one processor: the whole input into the whole output, progressive frames,
// full-range RGB in and out, automatic processing off, and `rotation` quarter turns (1 = 90°,
// 2 = 180°, 3 = 270°; 0 leaves rotation off).
struct VideoStreamSettings {
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t dest_width = 0;
  std::uint32_t dest_height = 0;
  std::uint8_t rotation = 0;
  bool operator==(const VideoStreamSettings&) const = default;
};

// The immediate context's video interface.
class VideoContext {
 public:
  virtual ~VideoContext() = default;
  // Sets stream 0 of the processor and its output target rectangle; cannot fail.
  virtual void set_stream(VideoProcessor& processor, const VideoStreamSettings& settings) = 0;
  // Runs the processor for output frame 0 with one enabled stream and no past or future frames.
  // A failure leaves the output undefined.
  virtual std::expected<void, OsFault> blt(VideoProcessor& processor, VideoOutputView& output,
                                           VideoInputView& input) = 0;
};

// A graphics device and its immediate context.
class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  // A new texture with no initial data. A success may carry no texture (a null pointer); the
  // caller treats that as a failure of its own kind.
  virtual std::expected<std::unique_ptr<Texture>, OsFault> create_texture(
      const TextureDesc& desc) = 0;
  // Copies all of `src` into `dst`, which has the same size and a compatible format. Queued work
  // on a real device; a later map waits for it. Cannot fail.
  virtual void copy_resource(Texture& dst, Texture& src) = 0;
  // Maps subresource 0 of a staging texture for reading. A failure leaves it unmapped.
  virtual std::expected<MappedImage, OsFault> map(Texture& texture) = 0;
  // Ends a successful map; the mapped bytes are gone afterwards.
  virtual void unmap(Texture& texture) = 0;
  // The video interfaces; kStatusNoInterface where the device has none. A success with a null
  // pointer counts as kStatusPointer.
  virtual std::expected<std::unique_ptr<VideoDevice>, OsFault> video_device() = 0;
  virtual std::expected<std::unique_ptr<VideoContext>, OsFault> video_context() = 0;
};

}  // namespace pelko::media
