#include "pelko/media/scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "scale_kernels.hpp"

namespace pelko::media {
namespace {

constexpr double kUnit = 16384.0;

std::uint32_t clamp_to_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Round half away from zero, clamped to the u16 range.
std::uint16_t weight_units(double value) {
  const double rounded = std::round(value);
  if (!(rounded > 0)) return 0;
  if (rounded >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(rounded);
}

// a * b + c of sizes, or false when it does not fit in 64 bits.
bool mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) {
  std::uint64_t product = 0;
  return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(product, c, &out);
}

// Whether `available` bytes hold `rows` rows of `row_bytes` bytes, `stride` apart.
bool rows_fit(std::uint64_t stride, std::uint32_t rows, std::uint64_t row_bytes,
              std::size_t available) {
  if (rows == 0) return true;
  std::uint64_t needed = 0;
  return mul_add(stride, rows - 1, row_bytes, needed) && needed <= available;
}

// Many small taps, each rounded up, can overshoot 16384 by more than the heaviest tap weighs.
// Taking it all from that tap would wrap it past zero; take one unit at a time from the heaviest
// taps instead, first to last.
void take_excess(std::uint16_t* taps, std::uint32_t count, std::uint32_t excess) {
  while (excess > 0) {
    const std::uint16_t heaviest = *std::max_element(taps, taps + count);
    for (std::uint32_t k = 0; k < count && excess > 0; ++k) {
      if (taps[k] == heaviest) {
        --taps[k];
        --excess;
      }
    }
  }
}

detail::AxisView view(const AxisTable& table) {
  return {table.starts.data(), table.counts.data(), table.offsets.data(), table.weights.data(),
          table.packed ? table.packed->data() : nullptr};
}

unsigned processor_count() { return std::thread::hardware_concurrency(); }

}  // namespace

AxisTable axis_weights(std::uint32_t src_size, std::uint32_t dst_size) {
  if (src_size == 0) throw std::invalid_argument("axis_weights: the source size is 0");
  AxisTable table;
  if (dst_size == 0) return table;
  const double size = src_size;
  const double ratio = size / dst_size;
  table.starts.reserve(dst_size);
  table.counts.reserve(dst_size);
  table.offsets.reserve(dst_size);
  bool at_most_four = true;
  for (std::uint32_t d = 0; d < dst_size; ++d) {
    double lo;
    double hi;
    if (ratio >= 1) {
      lo = d * ratio;
      hi = std::min((d + 1.0) * ratio, size);
    } else {
      const double centre = std::floor((d + 0.5) * ratio);
      lo = std::min(centre, size - 1);
      hi = lo + 1;
    }
    const std::uint32_t start = clamp_to_u32(std::floor(lo));
    if (start >= src_size) throw std::logic_error("axis_weights: tap start past the source");
    const std::uint32_t end = std::clamp(clamp_to_u32(std::ceil(hi)), start + 1, src_size);
    const std::uint32_t count = end - start;
    if (count > std::numeric_limits<std::uint16_t>::max()) {
      throw std::invalid_argument("axis_weights: shrinking too far");
    }

    const std::size_t offset = table.weights.size();
    std::uint32_t sum = 0;
    for (std::uint32_t j = start; j < end; ++j) {
      const double overlap = std::max(0.0, std::min(hi, j + 1.0) - std::max(lo, double(j)));
      const std::uint16_t w = weight_units(overlap / (hi - lo) * kUnit);
      table.weights.push_back(w);
      sum += w;
    }
    std::uint16_t* taps = table.weights.data() + offset;
    std::uint16_t& heaviest = *std::max_element(taps, taps + count);
    if (sum <= 16384u + heaviest) {
      heaviest = static_cast<std::uint16_t>(heaviest + 16384u - sum);
    } else {
      take_excess(taps, count, sum - 16384u);
    }
    table.starts.push_back(start);
    table.counts.push_back(static_cast<std::uint16_t>(count));
    table.offsets.push_back(static_cast<std::uint32_t>(offset));
    at_most_four = at_most_four && count <= 4;
  }

  if (src_size >= 4 && at_most_four) {
    auto& packed = table.packed.emplace();
    packed.reserve(dst_size);
    for (std::uint32_t d = 0; d < dst_size; ++d) {
      const std::uint32_t first = std::min(table.starts[d], src_size - 4);
      PackedWindow window{first, {0, 0, 0, 0}};
      for (std::uint32_t k = 0; k < table.counts[d]; ++k) {
        window.weights[table.starts[d] - first + k] = table.weights[table.offsets[d] + k];
      }
      packed.push_back(window);
    }
  }
  return table;
}

Scaler scaler_new(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w,
                  std::uint32_t dst_h) {
  if (src_w == 0 || src_h == 0) throw std::invalid_argument("scaler_new: a source size is 0");
  Scaler scaler;
  scaler.src_w = src_w;
  scaler.src_h = src_h;
  scaler.dst_w = dst_w;
  scaler.dst_h = dst_h;
  scaler.horizontal = axis_weights(src_w, dst_w);
  scaler.vertical = axis_weights(src_h, dst_h);
  scaler.halving = std::uint64_t{src_w} == 2ull * dst_w && std::uint64_t{src_h} == 2ull * dst_h;
  const unsigned processors = processor_count();
  if (std::uint64_t{src_w} * src_h >= 1500000 && processors > 0) {
    scaler.threads = std::min(processors, 4u);
  }
  return scaler;
}

namespace detail {

std::uint32_t band_rows(std::uint32_t dst_h, unsigned threads) {
  if (threads < 2) return dst_h;
  if (dst_h < threads) return 1;
  return (dst_h + threads - 1) / threads;
}

void scaler_run_build(const Scaler& scaler, std::span<const std::uint8_t> src,
                      std::size_t src_stride, std::span<std::uint8_t> dst, std::size_t dst_stride,
                      Build build) {
  if (scaler.dst_w == 0 || scaler.dst_h == 0) return;
  const std::uint64_t src_row = std::uint64_t{scaler.src_w} * 4;
  const std::uint64_t dst_row = std::uint64_t{scaler.dst_w} * 4;
  if (src_stride < src_row || dst_stride < dst_row) {
    throw std::invalid_argument("scaler_run: a stride is shorter than its row of pixels");
  }
  if (!rows_fit(src_stride, scaler.src_h, src_row, src.size())) {
    throw std::invalid_argument("scaler_run: the source is shorter than its rows");
  }
  if (!rows_fit(dst_stride, scaler.dst_h, dst_row, dst.size())) {
    throw std::invalid_argument("scaler_run: the destination is shorter than its rows");
  }

  const bool avx2 = build == Build::avx2;
  void (*kernel)(const Band&) = avx2 ? band_avx2 : band_plain;
  const Band whole{scaler.src_w,
                   scaler.dst_w,
                   view(scaler.horizontal),
                   view(scaler.vertical),
                   scaler.halving,
                   src.data(),
                   src_stride,
                   dst.data(),
                   dst_stride,
                   0,
                   scaler.dst_h,
                   nullptr};
  const std::size_t scratch = avx2 ? band_scratch_avx2(whole) : band_scratch_plain(whole);

  const std::uint32_t per_band = band_rows(scaler.dst_h, scaler.threads);
  const std::uint32_t count = (scaler.dst_h + per_band - 1) / per_band;
  std::vector<Band> bands(count, whole);
  std::vector<std::unique_ptr<std::byte[]>> scratches(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Band& band = bands[i];
    band.first_row = i * per_band;
    band.rows = std::min(per_band, scaler.dst_h - band.first_row);
    band.dst = dst.data() + std::size_t{band.first_row} * dst_stride;
    if (scratch > 0) {
      scratches[i] = std::make_unique_for_overwrite<std::byte[]>(scratch);
      band.scratch = scratches[i].get();
    }
  }
  if (count == 1) {
    kernel(bands[0]);
    return;
  }

  std::vector<std::thread> workers;
  workers.reserve(count);
  for (const Band& band : bands) {
    try {
      workers.emplace_back(kernel, std::cref(band));
    } catch (const std::system_error&) {
      kernel(band);  // no thread to spare: this band runs here
    }
  }
  for (auto& worker : workers) worker.join();
}

bool avx2_usable() {
  static const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                             __builtin_cpu_supports("bmi2");
  return usable;
}

}  // namespace detail

void scaler_run(const Scaler& scaler, std::span<const std::uint8_t> src, std::size_t src_stride,
                std::span<std::uint8_t> dst, std::size_t dst_stride) {
  detail::scaler_run_build(scaler, src, src_stride, dst, dst_stride,
                           detail::avx2_usable() ? detail::Build::avx2 : detail::Build::plain);
}

void copy_rows(std::span<const std::uint8_t> src, std::size_t src_stride,
               std::span<std::uint8_t> dst, std::size_t dst_stride, std::uint32_t width,
               std::uint32_t rows) {
  if (width == 0 || rows == 0) return;
  const std::uint64_t row_bytes = std::uint64_t{width} * 4;
  if (!rows_fit(src_stride, rows, row_bytes, src.size())) {
    throw std::invalid_argument("copy_rows: the source is shorter than its rows");
  }
  if (!rows_fit(dst_stride, rows, row_bytes, dst.size())) {
    throw std::invalid_argument("copy_rows: the destination is shorter than its rows");
  }
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t* in = src.data() + std::size_t{r} * src_stride;
    std::uint8_t* out = dst.data() + std::size_t{r} * dst_stride;
    std::memmove(out, in, static_cast<std::size_t>(row_bytes));
    for (std::uint32_t x = 0; x < width; ++x) out[x * 4 + 3] = 255;
  }
}

}  // namespace pelko::media
