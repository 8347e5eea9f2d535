/*
 * Converts desktop textures with the graphics device's video processor and falls back to the CPU
 * when that fails. A yes from video_processor_wanted is the case for video_processor_setup, whose
 * objects then serve one frame after another in video_processor_frame. Each frame is copied into
 * the input texture, converted into the output texture and copied on to the staging texture, from
 * which it is read. The first frame for which a reference copy can be made is also scaled on the
 * CPU and compared. A failed conversion or comparison clears gpu_scale_allowed and drops the
 * conversion in the shared CaptureState.
 */
#include "video_processor.hpp"

#include <cstdlib>
#include <cstring>

#include "frame_assembly.hpp"
#include "image_rows.hpp"
#include "pelko/base/log.hpp"

namespace pelko::media::detail {
namespace {

// The object a step made, or its error with the step's name; a success without an object counts
// as an invalid pointer.
template <typename T>
std::expected<std::unique_ptr<T>, MediaError> made(
    std::expected<std::unique_ptr<T>, OsFault> result, std::string_view context) {
  if (!result) return std::unexpected(os_error(context, result.error()));
  // Turning a null object into an error here lets the setup steps dereference each result after a
  // single check.
  if (!*result) return std::unexpected(os_error(context, OsFault{kStatusPointer, ""}));
  return std::move(*result);
}

// Reads width × height pixels of a staging texture into a packed buffer.
std::optional<std::vector<std::uint8_t>> read_packed(GpuDevice& device, Texture& texture,
                                                     std::uint32_t width, std::uint32_t height) {
  auto mapped = device.map(texture);
  if (!mapped) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> packed;
  // The pitch may be larger than width * 4, so the mapped size is checked before the copy loop
  // steps through it by row_pitch. An image that does not fit leaves packed empty.
  if (image_fits(mapped->row_pitch, width, height, mapped->bytes.size())) {
    const std::size_t row = std::size_t{width} * 4;
    packed.emplace(row * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(packed->data() + y * row, mapped->bytes.data() + y * mapped->row_pitch, row);
    }
  }
  // Reached whether or not the image fitted, so each successful map is paired with an unmap.
  device.unmap(texture);
  return packed;
}

// Gives the video processor up for this capturer: later conversions scale on the CPU.
void fall_back_to_cpu(CaptureState& state) {
  state.gpu_scale_allowed = false;
  // The callers hold references into the conversion, so they return right after this call without
  // using them again.
  drop_conversion(state);
}

}  // namespace

bool video_processor_wanted(const VideoChoice& choice) {
  const bool bgra = is_bgra(choice.format);
  const bool work =
      choice.rotation != 0 || !bgra ||
      choice.out != FrameSize{make_even(choice.upright.width), make_even(choice.upright.height)};
  return work && !choice.desktop_in_system_memory && choice.video_device_created &&
         (choice.gpu_scale_allowed || !bgra);
}

std::expected<VideoObjects, MediaError> video_processor_setup(
    GpuDevice& device, std::uint32_t width, std::uint32_t height, std::uint32_t format,
    std::uint8_t rotation, FrameSize out) {
  auto video_device = made(device.video_device(), "ID3D11VideoDevice");
  if (!video_device) return std::unexpected(std::move(video_device.error()));
  auto context = made(device.video_context(), "ID3D11VideoContext");
  if (!context) return std::unexpected(std::move(context.error()));

  // The input size is that of the desktop as delivered, before rotation, while the output size is
  // that of the finished frame.
  auto enumerator = made((*video_device)->create_enumerator({width, height, out.width, out.height}),
                         "CreateVideoProcessorEnumerator");
  if (!enumerator) return std::unexpected(std::move(enumerator.error()));
  const auto input_support = (*enumerator)->check_format(format);
  if (!input_support)
    return std::unexpected(os_error("CheckVideoProcessorFormat", input_support.error()));
  const auto output_support = (*enumerator)->check_format(kFormatBgra);
  if (!output_support)
    return std::unexpected(os_error("CheckVideoProcessorFormat", output_support.error()));
  // Each format is tested for its own direction only: the desktop's format must be usable as input
  // and BGRA as output.
  if (!(*input_support & kVideoFormatSupportInput) ||
      !(*output_support & kVideoFormatSupportOutput)) {
    return std::unexpected(not_supported("video processor format"));
  }
  // The rotation capability is queried only when it is needed, so a processor without it still
  // serves unrotated desktops.
  if (rotation != 0) {
    const auto caps = (*enumerator)->feature_caps();
    if (!caps) return std::unexpected(os_error("GetVideoProcessorCaps", caps.error()));
    if (!(*caps & kVideoFeatureCapsRotation)) {
      return std::unexpected(not_supported("video processor rotation"));
    }
  }
  auto processor = made((*video_device)->create_processor(**enumerator, 0), "CreateVideoProcessor");
  if (!processor) return std::unexpected(std::move(processor.error()));

  constexpr std::uint32_t kBind = kBindShaderResource | kBindRenderTarget;
  // The processor gets its own input texture, so one input view made here serves all frames.
  // video_processor_frame copies each desktop texture into it.
  auto input = create_texture(device, {width, height, format, TextureUsage::Default, kBind, 0});
  if (!input) return std::unexpected(std::move(input.error()));
  auto output =
      create_texture(device, {out.width, out.height, kFormatBgra, TextureUsage::Default, kBind, 0});
  if (!output) return std::unexpected(std::move(output.error()));
  auto input_view = made((*video_device)->create_input_view(**input, **enumerator),
                         "CreateVideoProcessorInputView");
  if (!input_view) return std::unexpected(std::move(input_view.error()));
  auto output_view = made((*video_device)->create_output_view(**output, **enumerator),
                          "CreateVideoProcessorOutputView");
  if (!output_view) return std::unexpected(std::move(output_view.error()));

  (*context)->set_stream(**processor, {width, height, out.width, out.height, rotation});

  // The objects are gathered only after every step has succeeded. On an early return the local
  // owners free whatever was made so far.
  VideoObjects objects;
  objects.context = std::move(*context);
  objects.processor = std::move(*processor);
  objects.input = std::move(*input);
  objects.input_view = std::move(*input_view);
  objects.output = std::move(*output);
  objects.output_view = std::move(*output_view);
  return objects;
}

std::expected<FrameOutcome, MediaError> video_processor_frame(CaptureState& state, Texture& desktop,
                                                              const std::function<void()>& release,
                                                              std::chrono::nanoseconds at) {
  // The duplication, its conversion, the conversion's video objects and the device must all exist
  // by now, as they are dereferenced unchecked.
  Opened& opened = *state.duplication;
  Conversion& conversion = *opened.conversion;
  VideoObjects& video = *conversion.video;
  GpuDevice& device = *state.gpu->device;

  // The first frame of a BGRA desktop is kept as delivered, to check the processor against.
  std::unique_ptr<Texture> reference;
  if (!conversion.cpu_compared) {
    // If this texture cannot be created, the frame goes out uncompared. cpu_compared then stays
    // false and the next frame tries again.
    if (auto copy =
            create_texture(device, staging_desc(conversion.src_width, conversion.src_height))) {
      reference = std::move(*copy);
      device.copy_resource(*reference, desktop);
    }
  }
  device.copy_resource(*video.input, desktop);
  if (auto blt = video.context->blt(*video.processor, *video.output_view, *video.input_view);
      !blt) {
    base::logger("media::windows::capture")
        ->warn("video processor failed, scaling on the CPU from now on: {}",
               os_error("VideoProcessorBlt", blt.error()).text());
    // The desktop texture is no longer needed on this path, and the acquired frame has to be given
    // back here too.
    release();
    fall_back_to_cpu(state);
    return Nothing{};
  }
  device.copy_resource(*conversion.staging, *video.output);
  // The picture now lies in the staging texture and nothing below reads desktop, so the frame can
  // go back before any mapping starts.
  release();
  if (reference && !dxgi_check_video_processor(device, conversion, *reference, opened.rotation)) {
    fall_back_to_cpu(state);
    // The converted picture is discarded along with the conversion, so this frame yields Nothing
    // instead of a doubtful image.
    return Nothing{};
  }
  return frame_from_staging(state, at);
}

bool dxgi_check_video_processor(GpuDevice& device, Conversion& conversion, Texture& reference,
                                std::uint8_t rotation) {
  // Set before anything can fail, so that a failed read also counts as this conversion's one
  // comparison.
  conversion.cpu_compared = true;
  const std::uint32_t out_w = conversion.out_width;
  const std::uint32_t out_h = conversion.out_height;
  const auto gpu = read_packed(device, *conversion.staging, out_w, out_h);
  if (!gpu) return false;
  auto delivered = read_packed(device, reference, conversion.src_width, conversion.src_height);
  if (!delivered) return false;

  std::vector<std::uint8_t> upright_pixels;
  // The processor's output is already rotated, so the reference has to be turned upright before it
  // is scaled to the same size.
  FrameSize upright{conversion.src_width, conversion.src_height};
  if (rotation != 0) {
    upright =
        *frame_copy_rotated(*delivered, std::size_t{conversion.src_width} * 4, conversion.src_width,
                            conversion.src_height, rotation, upright_pixels);
  } else {
    upright_pixels = std::move(*delivered);
  }
  const Scaler scaler = scaler_new(upright.width, upright.height, out_w, out_h);
  std::vector<std::uint8_t> cpu(std::size_t{out_w} * 4 * out_h, 0);
  scaler_run(scaler, upright_pixels, std::size_t{upright.width} * 4, cpu, std::size_t{out_w} * 4);

  // 64 bits are needed: at 3840x2160 the largest possible sum is 3840 * 2160 * 3 * 255 =
  // 6345216000, which exceeds 32 bits.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < cpu.size(); i += 4) {
    // Only the three colour bytes are compared; the fourth byte of each pixel is left out.
    for (std::size_t c = 0; c < 3; ++c) {
      sum += static_cast<std::uint64_t>(std::abs(int{cpu[i + c]} - int{(*gpu)[i + c]}));
    }
  }
  // The mean is taken per colour byte. For a 2x1 output, differences adding up to 30 give 30 / 6 =
  // 5.0 and pass, while 42 gives 7.0 and fails; exactly 6.0 still passes.
  const double d = static_cast<double>(sum) / (static_cast<double>(out_w) * out_h * 3.0);
  auto log = base::logger("media::windows::capture");
  if (d > kVideoProcessorTolerance) {
    log->warn("video processor output differs from the CPU path ({:.1f}), scaling on the CPU", d);
    return false;
  }
  log->debug("video processor matches the CPU path ({:.2f})", d);
  return true;
}

}  // namespace pelko::media::detail
