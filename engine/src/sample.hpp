#pragma once

// The choice of the next token from its logits: repetition penalty, greedy choice and top-k /
// top-p / min-p sampling with temperature.

#include <cstdint>
#include <span>
#include <vector>

namespace pelko::engine {

struct SamplerSettings {
  std::uint64_t penalty_window = 64;
  std::uint64_t top_k = 40;
  float temperature = 0.0f;
  float repeat_penalty = 1.0f;
  float top_p = 0.95f;
  float min_p = 0.05f;
};

// A key whose signed order is the IEEE 754 total order of the float (a positive NaN above +inf).
std::int32_t total_order_key(float value);

// Advances a 64-bit xorshift generator and returns the new state.
std::uint64_t xorshift_next(std::uint64_t& state);

// Divides positive logits by the penalty and multiplies the others, once for each distinct id
// among the last `window` ids. Throws EngineFault for an id outside the logits.
void apply_repeat_penalty(std::span<float> logits, std::span<const std::uint32_t> ids,
                          std::uint64_t window, float penalty);

// The id of the largest logit by total order; the highest id among equal logits.
std::uint32_t choose_greedy(std::span<const float> logits);

// Top-k, top-p, min-p and temperature, then one draw from `rng`. logits must not be empty.
std::uint32_t choose_sampled(std::span<const float> logits, const SamplerSettings& settings,
                             std::uint64_t& rng);

// The ranking word of an id: its unsigned order is the total order of the logit, then the id.
inline std::uint64_t rank_word(std::span<const float> logits, std::uint32_t id) {
  const auto key = static_cast<std::uint32_t>(total_order_key(logits[id])) ^ 0x80000000u;
  return std::uint64_t{key} << 32 | id;
}

// The ids of the `count` largest logits, highest first (count is at most logits.size()).
std::vector<std::uint32_t> top_ids(std::span<const float> logits, std::size_t count);

}  // namespace pelko::engine
