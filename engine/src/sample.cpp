/*
 * Picks a token id from logits, either greedily or by a pseudo-random draw. Both paths order
 * floats through an integer key, so ties and NaNs have a fixed place. The draw takes the top
 * candidates in falling order, then cuts them by cumulative and by relative probability. The
 * repeat penalty edits the logits in place, so it has to run before the choice to affect it.
 */
#include "sample.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

struct Candidate {
  std::uint32_t id;
  float logit;
};

// exp(l_i - l_0) over the candidates, divided by their sum.
std::vector<float> softmax_from_top(std::span<const Candidate> c, float divisor) {
  std::vector<float> p(c.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < c.size(); ++i) {
    // Subtracting the top logit keeps the exponents at or below 0 for a positive divisor, so exp
    // cannot overflow.
    p[i] = std::exp((c[i].logit - c[0].logit) / divisor);
    sum += p[i];
  }
  for (float& v : p) v /= sum;
  return p;
}

}  // namespace

std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // For a negative float the shift gives all ones, so the lower 31 bits flip and larger magnitudes
  // sort lower: -0.0f becomes -1, just under the 0 of +0.0f.
  return bits ^ ((bits >> 31) & 0x7FFFFFFF);
}

// A state of 0 stays 0 for good, so the generator needs a nonzero seed.
std::uint64_t xorshift_next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

void apply_repeat_penalty(std::span<float> logits, std::span<const std::uint32_t> ids,
                          std::uint64_t window, float penalty) {
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(window, ids.size()));
  std::vector<std::uint32_t> recent(ids.end() - static_cast<std::ptrdiff_t>(take), ids.end());
  std::sort(recent.begin(), recent.end());
  recent.erase(std::unique(recent.begin(), recent.end()), recent.end());
  for (std::uint32_t id : recent) {
    if (id >= logits.size()) engine_fail("token id outside the logits");
    float& l = logits[id];
    // With penalty 2, a logit of 4 falls to 2 and one of -4 to -8; dividing the negative one would
    // raise it.
    l = l <= 0.0f ? l * penalty : l / penalty;
  }
}

std::uint32_t choose_greedy(std::span<const float> logits) {
  if (logits.empty()) engine_fail("no logits");
  std::uint32_t best = 0;
  std::int32_t best_key = total_order_key(logits[0]);
  for (std::uint32_t id = 1; id < logits.size(); ++id) {
    const std::int32_t key = total_order_key(logits[id]);
    if (key >= best_key) {
      best = id;
      best_key = key;
    }
  }
  return best;
}

namespace {

// The `count` largest words, highest first.
std::vector<std::uint32_t> best_of(std::vector<std::uint64_t>& words, std::size_t count) {
  const auto nth = words.begin() + static_cast<std::ptrdiff_t>(count);
  if (count < words.size()) std::nth_element(words.begin(), nth, words.end(), std::greater<>{});
  std::sort(words.begin(), nth, std::greater<>{});
  std::vector<std::uint32_t> ids(count);
  for (std::size_t i = 0; i < count; ++i) ids[i] = static_cast<std::uint32_t>(words[i]);
  return ids;
}

}  // namespace

// A sample of every 32nd id gives a threshold that about twice `count` ids reach; only those are
// selected and sorted. Should fewer reach it, the whole vocabulary is selected instead, so the
// result is always exact.
std::vector<std::uint32_t> top_ids(std::span<const float> logits, std::size_t count) {
  constexpr std::size_t kStride = 32;
  const std::size_t n = logits.size();
  if (count > 0 && count * kStride * 4 <= n) {
    std::vector<std::uint64_t> sample;
    sample.reserve(n / kStride + 1);
    for (std::size_t id = 0; id < n; id += kStride) {
      sample.push_back(rank_word(logits, static_cast<std::uint32_t>(id)));
    }
    // For 32000 logits and count 40 the sample holds 1000 words and rank is 4, so the fifth
    // largest becomes the threshold. The guard above gives the sample at least 4 × count words,
    // which keeps rank inside it.
    const std::size_t rank = 2 * count / kStride + 2;
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(rank),
                     sample.end(), std::greater<>{});
    const std::uint64_t threshold = sample[rank];
    std::vector<std::uint64_t> reached;
    reached.reserve(4 * count);
    for (std::uint32_t id = 0; id < n; ++id) {
      const std::uint64_t word = rank_word(logits, id);
      if (word >= threshold) reached.push_back(word);
    }
    if (reached.size() >= count) return best_of(reached, count);
  }
  std::vector<std::uint64_t> words(n);
  for (std::uint32_t id = 0; id < n; ++id) words[id] = rank_word(logits, id);
  return best_of(words, count);
}

std::uint32_t choose_sampled(std::span<const float> logits, const SamplerSettings& settings,
                             std::uint64_t& rng) {
  if (logits.empty()) engine_fail("no logits");
  const std::size_t k =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(settings.top_k, 1, logits.size()));
  std::vector<Candidate> c;
  c.reserve(k);
  for (std::uint32_t id : top_ids(logits, k)) c.push_back({id, logits[id]});

  std::vector<float> p = softmax_from_top(c, 1.0f);
  float running = 0.0f;
  for (std::size_t j = 0; j < c.size(); ++j) {
    running += p[j];
    // The candidate that crosses top_p stays: with 0.5, 0.3, 0.2 and top_p 0.7 the sum reaches 0.8
    // at the second, so two remain.
    if (running >= settings.top_p) {
      c.resize(j + 1);
      break;
    }
  }
  p = softmax_from_top(c, 1.0f);
  std::size_t keep = 1;
  while (keep < c.size() && p[keep] >= p[0] * settings.min_p) ++keep;
  c.resize(keep);

  // Temperature enters only here, so it reshapes the draw but not the set of survivors.
  const std::vector<float> q = softmax_from_top(c, settings.temperature);
  const float u = static_cast<float>(xorshift_next(rng) >> 11) * 0x1p-53f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < c.size(); ++i) {
    sum += q[i];
    if (sum > u) return c[i].id;
  }
  // Rounding can leave the sum at or below u, which may itself round up to 1 as a float; the last
  // candidate then takes the draw.
  return c.back().id;
}

}  // namespace pelko::engine
