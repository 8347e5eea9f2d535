// Quantisation of f32 activation rows into int8 blocks of 32 values with one f32 scale per block
// and the block sums that the matrix products use to apply the weights' offsets. The plain, AVX2
// and AVX-512 builds give identical results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "pelko/engine/level.hpp"
#include "pelko/engine/pool.hpp"

namespace pelko::engine {

// m rows of K values, Q = K / 32 blocks per row; value c of row t stands for
// scales[t × Q + c / 32] × values[t × K + c]. Every buffer comes from the calling thread's
// scratch pools and goes back to the pools of the thread that drops the record.
struct QuantisedActivations {
  std::vector<std::int8_t> values;  // m × K, each in −127 ... 127
  std::vector<float> scales;        // m × Q: the block's largest magnitude / 127
  std::vector<std::int32_t> sums;   // m × Q: sum of the block's 32 values
  std::vector<float> scaled_sums;   // m × Q: f32(sum) × scale
  std::vector<float> half_sums;     // 2 × m × Q: f32(sum of values 0-15) × scale, then 16-31

  QuantisedActivations() = default;
  QuantisedActivations(QuantisedActivations&& other) noexcept = default;
  QuantisedActivations& operator=(QuantisedActivations&& other) noexcept;
  QuantisedActivations(const QuantisedActivations&) = delete;
  QuantisedActivations& operator=(const QuantisedActivations&) = delete;
  ~QuantisedActivations();
};

// One row's slices of a record.
struct ActivationRow {
  std::span<std::int8_t> values;
  std::span<float> scales;
  std::span<std::int32_t> sums;
  std::span<float> scaled_sums;
  std::span<float> half_sums;
};

// Row t of a record whose rows have k values; throws EngineFault when the record is too short.
ActivationRow activation_row(QuantisedActivations& record, std::size_t t, std::size_t k);

// Takes a record's buffers for n values: values n; scales, sums and scaled_sums n / 32 each;
// half_sums 2 × (n / 32). Contents are stale. A failure hands back what was already taken.
QuantisedActivations activation_scratch_take(std::size_t n);

// Quantises the whole blocks of the k values of x (values past the last whole block are ignored
// and nothing is written for them) into out. Level 2 runs the AVX2 build, level 5 the AVX-512
// build, anything else the plain build. A non-finite value counts as 0. Throws EngineFault when x
// holds fewer than k values or out is shorter than the blocks need.
void quantise_activations(KernelLevel level, std::span<const float> x, std::size_t k,
                          const ActivationRow& out);

// A step that rewrites row t of the activations in place before it is quantised. It refers to a
// callable without owning it; a default-constructed one does nothing. It may be called for
// different rows on several threads at once.
class RowPrepare {
 public:
  RowPrepare() = default;

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, RowPrepare> &&
           std::is_invocable_v<const std::remove_reference_t<F>&, std::size_t, std::span<float>>)
      RowPrepare(F&& step)
  noexcept  // implicit, so that a lambda can be passed as it stands
      : context_(static_cast<const void*>(std::addressof(step))),
        call_([](const void* context, std::size_t t, std::span<float> row) {
          (*static_cast<const std::remove_reference_t<F>*>(context))(t, row);
        }) {}

  void operator()(std::size_t t, std::span<float> row) const {
    if (call_ != nullptr) call_(context_, t, row);
  }

 private:
  const void* context_ = nullptr;
  void (*call_)(const void* context, std::size_t t, std::span<float> row) = nullptr;
};

// Quantises the m = |x| / k rows of x after prepare has rewritten each: three rows or fewer on
// the calling thread, more as up to 16 tasks of consecutive rows on the pool. The record's
// buffers are sized for |x| values and taken from the calling thread's pools. k = 0, or a
// failure in prepare or a quantisation, throws.
QuantisedActivations quantise_rows(std::span<float> x, std::size_t k, KernelLevel level,
                                   WorkerPool& pool, const RowPrepare& prepare);

}  // namespace pelko::engine
