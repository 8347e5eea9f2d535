/*
 * Runs attention of a batch of query rows over one cache record, in chunks of at most
 * kChunkQueries. For each chunk it asks the caller for every query's visible row count, borrows
 * scratch buffers, hands raw pointers to the kernel for the level, then passes each result row
 * back through the caller's output call. The two multiplier functions give float-to-integer scales
 * that fall back to 0.
 */
#include "pelko/engine/attend.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "attend_kernels.hpp"
#include "pelko/engine/buf.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

// A buffer from the calling thread's scratch pool, given back when the chunk is done.
template <ScratchElement T>
class Scratch {
 public:
  explicit Scratch(std::size_t n) : buffer_(scratch_take<T>(n)) {}
  // Also runs when an exception unwinds the chunk, so the buffer still goes back.
  ~Scratch() { scratch_give(buffer_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  T* data() noexcept { return buffer_.data(); }

 private:
  std::vector<T> buffer_;
};

}  // namespace

float query_multiplier(float u) {
  // The negated test catches NaN as well as zero and negative values.
  if (!(u > 0.0F)) return 0.0F;
  const float f = kQueryCodeMax / u;
  return std::isfinite(f) ? f : 0.0F;
}

float weight_multiplier(float u_max, float u_sum) {
  if (!(u_max > 0.0F)) return 0.0F;
  // The first bound keeps the largest weight within int16, the second limits the weights' total.
  // With u_max = 1 and u_sum = 1000 the second wins: min(32767, 16000) = 16000.
  const float w = std::fmin(32767.0F / u_max, 16000000.0F / u_sum);
  return std::isfinite(w) ? w : 0.0F;
}

void cache_attend(const CacheRecord& record, std::span<const float> queries, AttendCalls& calls,
                  KernelLevel level) {
  const std::size_t w = record.width;
  // Rejecting zero here also protects the modulo and division by w below.
  if (w == 0 || w % 16 != 0 || w > kMaxKeyWidth) engine_fail("attention: unsupported key width");
  if (queries.size() % w != 0) engine_fail("attention: queries are not whole rows");
  const std::size_t count = queries.size() / w;

  for (std::size_t first = 0; first < count; first += kChunkQueries) {
    const std::size_t n = std::min(kChunkQueries, count - first);
    std::array<std::uint64_t, kChunkQueries> extents{};
    std::uint64_t widest = 0;
    for (std::size_t m = 0; m < n; ++m) {
      extents[m] = calls.extent(first + m);
      // A fault in a later chunk comes after earlier chunks have already delivered their output.
      if (extents[m] == 0 || extents[m] > record.rows()) {
        engine_fail("attention: visible rows outside the record");
      }
      widest = std::max(widest, extents[m]);
    }
    // Whole 16-row key tiles: a widest extent of 17 gives 32.
    const std::size_t r16 = (widest + 15) / 16 * 16;

    const bool wide = level == kLevelAvx512;
    Scratch<std::int16_t> codes(wide ? 0 : n * w);
    Scratch<std::int32_t> dots(n * r16);
    Scratch<float> probs(r16);
    Scratch<std::int16_t> weights(n * r16);
    Scratch<std::int32_t> sums(n * w);
    Scratch<std::int32_t> tiles(wide ? n * (r16 / 16) : 0);
    Scratch<float> out(n * w);
    const AttendChunk chunk{.keys = record.keys.data(),
                            .values = record.values.data(),
                            .key_scales = record.key_scales.data(),
                            .value_scales = record.value_scales.data(),
                            .channel_scale = record.channel_scale.data(),
                            .w = w,
                            .n = n,
                            .queries = queries.data() + first * w,
                            .extents = extents.data(),
                            .r16 = r16,
                            .codes = codes.data(),
                            .dots = dots.data(),
                            .probs = probs.data(),
                            .weights = weights.data(),
                            .sums = sums.data(),
                            .tiles = tiles.data(),
                            .out = out.data()};
    switch (level) {
      case kLevelAvx512:
        attend_chunk_avx512(chunk);
        break;
      case kLevelAvx2:
        attend_chunk_avx2(chunk);
        break;
      default:
        attend_chunk_plain(chunk);
        break;
    }
    for (std::size_t m = 0; m < n; ++m) {
      // The span points into scratch memory, so it is valid only during this call.
      calls.output(first + m, std::span<const float>(out.data() + m * w, w));
    }
  }
}

}  // namespace pelko::engine
