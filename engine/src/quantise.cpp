/*
 * Turns rows of floats into signed 8-bit values in blocks of 32, each with its own scale and
 * precomputed sums. quantise_rows borrows scratch buffers for the whole record, then lets the
 * caller's callback prepare each row in place before quantising it, on the pool when there are
 * enough rows. Rows write to disjoint slices, so they need no locking among themselves. The record
 * owns its buffers and hands them back to the scratch store when destroyed or overwritten.
 */
#include "pelko/engine/quantise.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "pelko/engine/buf.hpp"
#include "pelko/engine/fault.hpp"
#include "quantise_isa.hpp"

namespace pelko::engine {
namespace {

constexpr std::size_t kBlock = 32;

// The plain build, the reference for the other two: every step a single f32 or integer operation.
// (The SIMD builds spread several blocks over their lanes; the arithmetic is the same.)
void quantise_blocks_plain(const float* x, std::size_t blocks, std::int8_t* values, float* scales,
                           std::int32_t* sums, float* scaled_sums, float* half_sums) {
  for (std::size_t i = 0; i < blocks; ++i) {
    const float* in = x + kBlock * i;
    float clean[kBlock];
    float a = 0.0f;
    for (std::size_t j = 0; j < kBlock; ++j) {
      // A non-finite value counts as 0, so that one NaN or infinity cannot poison its block.
      clean[j] = std::isfinite(in[j]) ? in[j] : 0.0f;
      const float magnitude = std::fabs(clean[j]);
      a = magnitude > a ? magnitude : a;
    }
    // The largest magnitude maps to 127, so values span -127 to 127 and -128 does not occur. An
    // all-zero block gets scale 0 and values 0.
    const float scale = a / 127.0f;
    float inv = a > 0.0f ? 127.0f / a : 0.0f;
    if (!std::isfinite(inv)) inv = 0.0f;  // a so small that 127 / a overflows
    std::int32_t half[2] = {0, 0};
    for (std::size_t j = 0; j < kBlock; ++j) {
      const float v = clean[j] * inv;
      // Adding a signed half before truncation rounds ties away from zero. With a = 2, inv is
      // 63.5, so 1.0 becomes 64 and -1.0 becomes -64.
      const auto q = static_cast<std::int32_t>(v + std::copysign(0.5f, v));
      values[kBlock * i + j] = static_cast<std::int8_t>(q);
      half[j / 16] += q;
    }
    scales[i] = scale;
    // Each half sums 16 values, at most 2032 in magnitude, so the integers convert to float
    // exactly and only the multiplication by scale rounds.
    sums[i] = half[0] + half[1];
    scaled_sums[i] = static_cast<float>(half[0] + half[1]) * scale;
    half_sums[2 * i] = static_cast<float>(half[0]) * scale;
    half_sums[2 * i + 1] = static_cast<float>(half[1]) * scale;
  }
}

template <class T>
void give_back(std::vector<T>& buffer) {
  // A buffer without storage, such as one never taken, is not passed to the scratch store.
  if (buffer.capacity() != 0) scratch_give(buffer);
}

template <class T>
std::span<T> slice(std::vector<T>& buffer, std::size_t start, std::size_t length) {
  // Comparing by subtraction avoids the overflow that start + length could cause.
  if (start > buffer.size() || buffer.size() - start < length) {
    engine_fail("activation record shorter than its rows");
  }
  return std::span<T>(buffer).subspan(start, length);
}

}  // namespace

QuantisedActivations& QuantisedActivations::operator=(QuantisedActivations&& other) noexcept {
  if (this != &other) {
    // The old buffers move into a local whose destructor returns them to the scratch store at the
    // end of this scope; plain vector assignment would free them instead. Without the self-check,
    // assigning a record to itself would lose its contents.
    QuantisedActivations old = std::move(*this);
    values = std::move(other.values);
    scales = std::move(other.scales);
    sums = std::move(other.sums);
    scaled_sums = std::move(other.scaled_sums);
    half_sums = std::move(other.half_sums);
  }
  return *this;
}

QuantisedActivations::~QuantisedActivations() {
  give_back(values);
  give_back(scales);
  give_back(sums);
  give_back(scaled_sums);
  give_back(half_sums);
}

// Cuts row t out of every array. With k = 64 and t = 2, values start at 128, the per-block arrays
// at 4 and half_sums, which has two entries per block, at 8.
ActivationRow activation_row(QuantisedActivations& record, std::size_t t, std::size_t k) {
  const std::size_t q = k / kBlock;
  return ActivationRow{
      .values = slice(record.values, t * k, k),
      .scales = slice(record.scales, t * q, q),
      .sums = slice(record.sums, t * q, q),
      .scaled_sums = slice(record.scaled_sums, t * q, q),
      .half_sums = slice(record.half_sums, 2 * t * q, 2 * q),
  };
}

QuantisedActivations activation_scratch_take(std::size_t n) {
  const std::size_t blocks = n / kBlock;
  // Should a take fail, the record's destructor hands back the buffers already taken.
  QuantisedActivations record;
  record.values = scratch_take<std::int8_t>(n);
  record.scales = scratch_take<float>(blocks);
  record.sums = scratch_take<std::int32_t>(blocks);
  record.scaled_sums = scratch_take<float>(blocks);
  record.half_sums = scratch_take<float>(2 * blocks);
  return record;
}

void quantise_activations(KernelLevel level, std::span<const float> x, std::size_t k,
                          const ActivationRow& out) {
  // Only whole blocks are quantised, so k must be a multiple of 32 for every value to be covered.
  const std::size_t blocks = k / kBlock;
  if (x.size() < k) engine_fail("activation row shorter than its length");
  // The builds receive bare pointers without lengths, so the sizes have to be checked before the
  // switch.
  if (out.values.size() < blocks * kBlock || out.scales.size() < blocks ||
      out.sums.size() < blocks || out.scaled_sums.size() < blocks ||
      out.half_sums.size() < 2 * blocks) {
    engine_fail("activation output shorter than the row's blocks");
  }
  switch (level) {
    case kLevelAvx2:
      isa::quantise_blocks_avx2(x.data(), blocks, out.values.data(), out.scales.data(),
                                out.sums.data(), out.scaled_sums.data(), out.half_sums.data());
      break;
    case kLevelAvx512:
      isa::quantise_blocks_avx512(x.data(), blocks, out.values.data(), out.scales.data(),
                                  out.sums.data(), out.scaled_sums.data(), out.half_sums.data());
      break;
    // Any level other than the two SIMD ones uses the plain build.
    default:
      quantise_blocks_plain(x.data(), blocks, out.values.data(), out.scales.data(), out.sums.data(),
                            out.scaled_sums.data(), out.half_sums.data());
  }
}

QuantisedActivations quantise_rows(std::span<float> x, std::size_t k, KernelLevel level,
                                   WorkerPool& pool, const RowPrepare& prepare) {
  if (k == 0) engine_fail("activation rows of length 0");
  const std::size_t m = x.size() / k;
  QuantisedActivations record = activation_scratch_take(x.size());
  // Each row writes only its own part of x and of the record, so rows may run concurrently.
  const auto handle_row = [&](std::size_t t) {
    const std::span<float> row = x.subspan(t * k, k);
    // The callback may change the row, so it has to finish before the row is quantised. It can run
    // on several threads at once for different t.
    prepare(t, row);
    quantise_activations(level, row, k, activation_row(record, t, k));
  };
  // Up to three rows run on the calling thread, without waking the pool.
  if (m <= 3) {
    for (std::size_t t = 0; t < m; ++t) handle_row(t);
    return record;
  }
  // Rounding up limits the work to 16 tasks. For m = 40, chunk is 3 and there are 14 tasks, the
  // last holding only row 39.
  const std::size_t chunk = (m + 15) / 16;
  const std::size_t tasks = (m + chunk - 1) / chunk;
  const auto run_task = [&](std::size_t task) {
    const std::size_t end = std::min((task + 1) * chunk, m);
    for (std::size_t t = task * chunk; t < end; ++t) handle_row(t);
  };
  if (pool.worker_count() >= 1 && tasks >= 2) {
    // pool_run returns or rethrows only once its workers have left the job, so the lambdas may
    // capture locals by reference.
    pool_run(pool, run_task, tasks);
  } else {
    for (std::size_t task = 0; task < tasks; ++task) run_task(task);
  }
  return record;
}

}  // namespace pelko::engine
