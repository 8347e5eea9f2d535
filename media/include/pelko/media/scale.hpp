#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelko::media {

// Four consecutive taps starting at source index `first`; unused taps weigh 0.
struct PackedWindow {
  std::uint32_t first;
  std::uint16_t weights[4];
};

// The sampling plan of one axis: destination index d averages `counts[d]` source indices from
// `starts[d]`, with weights (in units of 1/16384, summing to 16384) at `weights[offsets[d]]`.
struct AxisTable {
  std::vector<std::uint32_t> starts;
  std::vector<std::uint16_t> counts;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint16_t> weights;
  // The same taps as four-tap windows; present when the source has at least 4 pixels and no
  // destination index has more than 4 taps.
  std::optional<std::vector<PackedWindow>> packed;
};

// Area averaging when shrinking, nearest neighbour when enlarging. Throws std::invalid_argument
// for a source size of 0 or a shrink so steep that a destination index would need more than
// 65535 taps.
AxisTable axis_weights(std::uint32_t src_size, std::uint32_t dst_size);

// A resampling plan for one pair of sizes, built once and used for many frames. Made by
// scaler_new and not changed afterwards (except `threads`, which a caller may set); any number of
// threads may run it at once.
struct Scaler {
  std::uint32_t src_w = 0;
  std::uint32_t src_h = 0;
  std::uint32_t dst_w = 0;
  std::uint32_t dst_h = 0;
  AxisTable horizontal;
  AxisTable vertical;
  // How many bands a run is split into at most (1 to 4).
  unsigned threads = 1;
  // Exactly half the size on both axes: the 2x2 average fast path.
  bool halving = false;
};

// Source sizes must be at least 1 (std::invalid_argument otherwise).
Scaler scaler_new(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w,
                  std::uint32_t dst_h);

// Scales BGRA pixels (bytes 0-2 filtered, byte 3 of every output pixel set to 255) from `src` to
// `dst`, writing dst_h rows of dst_w pixels and nothing past each row's end. Large frames are
// split over up to `threads` band threads, all joined before the call returns. Throws
// std::invalid_argument, before writing anything, when a stride is shorter than its row or a
// buffer is too short for its rows. A destination of zero pixels returns at once.
void scaler_run(const Scaler& scaler, std::span<const std::uint8_t> src, std::size_t src_stride,
                std::span<std::uint8_t> dst, std::size_t dst_stride);

// Copies `rows` rows of `width` BGRA pixels and sets byte 3 of every copied pixel to 255. Throws
// std::invalid_argument, before writing anything, when a row does not lie wholly inside its
// buffer.
void copy_rows(std::span<const std::uint8_t> src, std::size_t src_stride,
               std::span<std::uint8_t> dst, std::size_t dst_stride, std::uint32_t width,
               std::uint32_t rows);

namespace detail {

// The resampler's builds, for tests and benchmarks that compare them; scaler_run chooses AVX2
// wherever it is usable.
enum class Build { plain, avx2 };

bool avx2_usable();

// scaler_run with a chosen build.
void scaler_run_build(const Scaler& scaler, std::span<const std::uint8_t> src,
                      std::size_t src_stride, std::span<std::uint8_t> dst, std::size_t dst_stride,
                      Build build);

}  // namespace detail
}  // namespace pelko::media
