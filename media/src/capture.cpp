#include "pelko/media/capture.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "capture_state.hpp"
#include "frame_assembly.hpp"
#include "pelko/base/log.hpp"
#include "pelko/media/display.hpp"
#include "pelko/media/input_desktop.hpp"
#include "text_units.hpp"

namespace pelko::media {
namespace detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::size_t kOutputNameWidth = 32;
constexpr milliseconds kRetryDelay{250};
constexpr milliseconds kNotAvailableWait{50};
constexpr seconds kLookUpAgainAfter{2};

auto capture_log() { return base::logger("media::windows::capture"); }

// Interruptions of duplicating an output that pass by themselves.
bool duplication_unavailable(std::uint32_t code) {
  switch (code) {
    case kStatusInvalidCall:
    case kStatusUnsupported:
    case kStatusNotCurrentlyAvailable:
    case kStatusAccessLost:
    case kStatusSessionDisconnected:
    case kStatusAccessDenied:
      return true;
    default:
      return false;
  }
}

bool device_gone(std::uint32_t code) {
  return code == kStatusDeviceRemoved || code == kStatusDeviceReset;
}

// Acquire failures after which the duplication has to be made anew.
bool duplication_lost(std::uint32_t code) {
  switch (code) {
    case kStatusInvalidCall:
    case kStatusDeviceRemoved:
    case kStatusDeviceReset:
    case kStatusAccessLost:
    case kStatusSessionDisconnected:
    case kStatusAccessDenied:
      return true;
    default:
      return false;
  }
}

std::uint32_t side(std::int32_t low, std::int32_t high) {
  return high > low ? static_cast<std::uint32_t>(std::int64_t{high} - low) : 0;
}

// Whole milliseconds left, truncated; 0xFFFFFFFF (no limit) at most.
std::uint32_t milliseconds_left(nanoseconds left) {
  if (left <= nanoseconds::zero()) return 0;
  const auto ms = std::chrono::duration_cast<milliseconds>(left).count();
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

nanoseconds saturating_add(nanoseconds at, nanoseconds duration) {
  if (duration <= nanoseconds::zero()) return at;
  if (at > nanoseconds::max() - duration) return nanoseconds::max();
  return at + duration;
}

void sleep_for(base::Clock& clock, nanoseconds duration) {
  if (duration > nanoseconds::zero()) clock.sleep_for(duration);
}

struct NotAvailable {
  std::uint32_t code = 0;
};

// Opens the duplication of the display; nothing when it opened. The display (and then the output)
// is looked up again when the device objects were given up.
std::expected<std::optional<NotAvailable>, MediaError> dxgi_duplicate_output(CaptureState& state) {
  if (!state.gpu) {
    // The display itself gone: the caller must start over with a new capturer.
    auto display = display_by_id(state.platform, state.display_id);
    if (!display) return std::unexpected(std::move(display.error()));
    state.device_name = display->device_name;
    auto found = dxgi_find_output(state.capture.graphics, state.device_name);
    if (!found) {
      capture_log()->debug("{}", found.error().text());
      return NotAvailable{kStatusNotFound};
    }
    state.gpu = std::move(*found);
  }
  attach_input_desktop(state.platform.desktops);
  GpuOutput& gpu = *state.gpu;
  auto dup = gpu.output->duplicate(*gpu.device, DuplicateForm::BgraOnly);
  if (!dup) dup = gpu.output->duplicate(*gpu.device, DuplicateForm::Any);
  if (!dup) {
    const std::uint32_t code = dup.error().code;
    if (duplication_unavailable(code)) return NotAvailable{code};
    if (device_gone(code)) {
      close_duplication(state);
      state.gpu.reset();
      return NotAvailable{code};
    }
    return std::unexpected(os_error("DuplicateOutput", dup.error()));
  }
  const DuplicationDesc dup_desc = (*dup)->desc();
  const auto output_desc = gpu.output->desc();
  if (!output_desc) return std::unexpected(os_error("GetDesc", output_desc.error()));

  const MonitorRect& rect = output_desc->desktop;
  state.origin_x = rect.left;
  state.origin_y = rect.top;
  state.display_width = side(rect.left, rect.right);
  state.display_height = side(rect.top, rect.bottom);
  const FrameSize out = output_size(state.display_width, state.display_height, state.max_width);
  state.out_width = out.width;
  state.out_height = out.height;

  close_duplication(state);
  Opened opened;
  opened.dup = std::move(*dup);
  opened.desktop_in_system_memory = dup_desc.desktop_in_system_memory;
  opened.rotation = rotation_code(dup_desc.rotation);
  state.duplication = std::move(opened);
  state.delivered = false;
  return std::nullopt;
}

std::expected<FrameOutcome, MediaError> next_frame(CaptureState& state, nanoseconds timeout) {
  DpiAwarenessScope aware(state.platform.dpi);
  base::Clock& clock = state.platform.clock;
  unmap_held_texture(state);

  nanoseconds now = clock.monotonic_now();
  const nanoseconds deadline = saturating_add(now, timeout);
  if (now < state.next_due) {
    if (deadline < state.next_due) {
      sleep_for(clock, deadline - now);
      return Nothing{};
    }
    sleep_for(clock, state.next_due - now);
  }

  if (!state.duplication) {
    now = clock.monotonic_now();
    if (state.retry_at && now < *state.retry_at) {
      sleep_for(clock, std::min(deadline, *state.retry_at) - now);
      return Nothing{};
    }
    auto opened = dxgi_duplicate_output(state);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened) {
      now = clock.monotonic_now();
      if (!state.lost_since) state.lost_since = now;
      if (now - *state.lost_since > kLookUpAgainAfter) {
        // Long enough: the display or its adapter may have changed under us.
        state.gpu.reset();
        state.lost_since = now;
      }
      state.retry_at = now + kRetryDelay;
      sleep_for(clock, std::min<nanoseconds>(deadline - now, kNotAvailableWait));
      return Nothing{};
    }
    state.retry_at.reset();
    state.lost_since.reset();
  }

  Duplication& dup = *state.duplication->dup;
  AcquiredFrame acquired;
  for (;;) {
    auto result = dup.acquire_next_frame(milliseconds_left(deadline - clock.monotonic_now()));
    if (!result) {
      const std::uint32_t code = result.error().code;
      if (code == kStatusWaitTimeout) return Nothing{};
      if (duplication_lost(code)) {
        capture_log()->debug("desktop duplication lost (0x{:08X}), re-creating", code);
        close_duplication(state);
        if (device_gone(code)) state.gpu.reset();
        return Nothing{};
      }
      return std::unexpected(os_error("AcquireNextFrame", result.error()));
    }
    if (result->last_present_time != 0) {
      acquired = std::move(*result);
      break;
    }
    // Only the pointer moved.
    result->resource.reset();
    (void)dup.release_frame();
    if (state.delivered) return Unchanged{};
    if (clock.monotonic_now() >= deadline) return Nothing{};
  }

  now = clock.monotonic_now();
  state.next_due =
      std::clamp(state.next_due + state.interval, now + state.interval / 2, now + state.interval);
  if (!acquired.resource) {
    (void)dup.release_frame();
    return Nothing{};
  }
  auto outcome = state.duplication->desktop_in_system_memory
                     ? frame_from_system_memory(state, acquired, now)
                     : frame_from_texture(state, acquired, now);
  if (outcome && std::holds_alternative<Frame>(*outcome)) state.delivered = true;
  return outcome;
}

}  // namespace

CaptureState::~CaptureState() { close_duplication(*this); }

}  // namespace detail

std::expected<GpuOutput, MediaError> dxgi_find_output(GraphicsSystem& graphics,
                                                      std::string_view device_name) {
  const auto outputs = graphics.list_outputs();
  if (!outputs) return std::unexpected(os_error("CreateDXGIFactory1", outputs.error()));
  for (const OutputEntry& entry : *outputs) {
    if (!entry.device_name) continue;
    if (utf16_to_utf8(fixed_text(*entry.device_name, detail::kOutputNameWidth)) != device_name) {
      continue;
    }
    auto output = graphics.open_output(entry);
    if (!output) return std::unexpected(os_error("IDXGIOutput1", output.error()));
    if (!*output) return std::unexpected(os_error("IDXGIOutput1", OsFault{kStatusPointer, ""}));
    GpuOutput gpu;
    gpu.output = std::move(*output);
    auto device = graphics.create_device(entry.adapter, true);
    gpu.video_device_created = device && *device;
    if (!gpu.video_device_created) device = graphics.create_device(entry.adapter, false);
    if (!device) return std::unexpected(os_error("D3D11CreateDevice", device.error()));
    if (!*device) {
      return std::unexpected(os_error("D3D11CreateDevice", OsFault{kStatusPointer, ""}));
    }
    gpu.device = std::move(*device);
    return gpu;
  }
  return std::unexpected(dxgi_output_error(device_name));
}

DxgiCapture::DxgiCapture(std::unique_ptr<detail::CaptureState> state) : state_(std::move(state)) {}

DxgiCapture::~DxgiCapture() = default;

std::uint32_t DxgiCapture::capture_display_id() const { return state_->display_id; }

FrameSize DxgiCapture::capture_size() const { return {state_->out_width, state_->out_height}; }

std::expected<FrameOutcome, MediaError> DxgiCapture::dxgi_next_frame(
    std::chrono::nanoseconds timeout) {
  return detail::next_frame(*state_, timeout);
}

bool DxgiCapture::gpu_scale_allowed() const { return state_->gpu_scale_allowed; }

std::expected<std::unique_ptr<DxgiCapture>, MediaError> dxgi_capture_new(
    const MediaPlatform& platform, const CapturePlatform& capture, const CaptureOptions& options) {
  auto display = display_by_id(platform, options.display);
  if (!display) return std::unexpected(std::move(display.error()));
  DpiAwarenessScope aware(platform.dpi);

  auto state = std::make_unique<detail::CaptureState>(platform, capture);
  state->device_name = display->device_name;
  state->display_id = display->display.id;
  state->origin_x = display->display.left;
  state->origin_y = display->display.top;
  state->display_width = display->display.width;
  state->display_height = display->display.height;
  state->max_width = options.max_width;
  state->draw_cursor = options.draw_cursor;
  state->interval = options.fps == 0
                        ? std::chrono::nanoseconds::zero()
                        : std::chrono::nanoseconds(std::chrono::seconds(1)) / options.fps;
  state->next_due = platform.clock.monotonic_now();
  const FrameSize out =
      detail::output_size(state->display_width, state->display_height, options.max_width);
  state->out_width = out.width;
  state->out_height = out.height;
  if (options.draw_cursor) state->cursor_cache.emplace();
  // Only the variable's presence counts, whatever its value.
  state->gpu_scale_allowed = std::getenv("PELKO_DXGI_CPU_SCALE") == nullptr;

  auto gpu = dxgi_find_output(capture.graphics, state->device_name);
  if (!gpu) return std::unexpected(std::move(gpu.error()));
  state->gpu = std::move(*gpu);

  auto opened = detail::dxgi_duplicate_output(*state);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (*opened) {
    detail::capture_log()->info(
        "desktop duplication not available yet (0x{:08X}), retrying while capturing",
        (*opened)->code);
  }
  return std::unique_ptr<DxgiCapture>(new DxgiCapture(std::move(state)));
}

}  // namespace pelko::media
