// The per-level builds of attention over one chunk of at most 16 queries. The driver (attend.cpp)
// asks the extents, takes the buffers and hands the outputs on; a build computes, from the record
// and the chunk's queries, every step in between. Raw pointers and counts only, so that no inline
// or template code is shared between the instruction-set units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelko/engine/notes.hpp"  // kMaxKeyWidth and the plane layouts

namespace pelko::engine {

inline constexpr std::size_t kChunkQueries = 16;
inline constexpr std::size_t kSpanRows = 128;
// Query codes are scaled so that the largest magnitude codes as this.
inline constexpr float kQueryCodeMax = 8000.0F;
// A weight of at least this (1/16) is large and kept as f32; since a query's weights sum to 1,
// it has at most kMaxLarge of them.
inline constexpr float kLargeWeight = 0.0625F;
inline constexpr std::size_t kMaxLarge = 16;
// The AVX-512 build gives no weight to a 16-row tile whose every score lies this far or more
// below the query's largest score.
inline constexpr float kTileScoreDrop = 13.0F;

// One chunk's view of the record (its planes and vectors, as laid out in CacheRecord), its queries
// and its buffers.
struct AttendChunk {
  const std::uint8_t* keys;      // key plane: 16-row tiles of 4-channel groups, codes + 128
  const std::int8_t* values;     // value plane: row pairs
  const float* key_scales;       // per row
  const float* value_scales;     // per row
  const float* channel_scale;    // per channel
  std::size_t w;                 // key width, a multiple of 16, at most 256
  std::size_t n;                 // queries in the chunk, 1 ... 16
  const float* queries;          // n rows of w
  const std::uint64_t* extents;  // n visible row counts, each 1 ... rows
  std::size_t r16;               // the largest extent rounded up to a multiple of 16
  std::int16_t* codes;           // n x w quantised queries (plain and AVX2; AVX-512 splits them)
  std::int32_t* dots;            // n x r16 dot products
  float* probs;                  // r16 probabilities, reused per query
  std::int16_t* weights;         // n x r16 quantised small weights
  std::int32_t* sums;            // n x w value sums
  std::int32_t* tiles;           // n x r16 / 16 tile numbers that carry weight (AVX-512 only)
  float* out;                    // n x w outputs
};

// Shared scalar steps, built once in the plain unit.
// kQueryCodeMax / u for a positive u, and 0 when u is 0 or the quotient overflows.
float query_multiplier(float u);
// The weight multiplier W = min(32767 / u_max, 16000000 / u_sum), and 0 when u_max is 0 or W is not
// finite (one score dominates so much that the small weights vanish): the small weights and their
// factor are then all 0.
float weight_multiplier(float u_max, float u_sum);

void attend_chunk_plain(const AttendChunk& chunk);
void attend_chunk_avx2(const AttendChunk& chunk);
void attend_chunk_avx512(const AttendChunk& chunk);

}  // namespace pelko::engine
