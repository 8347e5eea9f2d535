// Scaled dot-product attention of query rows over one cache record, computed on its 8-bit planes:
// 16-bit query codes against the key bytes and 16-bit weights against the value codes, summed
// exactly in 32-bit integers, with the few weights of at least 1/16 applied in f32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pelko/engine/level.hpp"
#include "pelko/engine/notes.hpp"

namespace pelko::engine {

// What cache_attend asks of its caller, on the calling thread.
class AttendCalls {
 public:
  // The number of record rows query i sees (rows 0 ... V - 1); asked once per query, in index
  // order. An answer outside 1 ... rows() is a fault.
  virtual std::uint64_t extent(std::size_t query) = 0;
  // Receives query i's output row of w floats, once per query, in index order. The row is valid
  // only during the call.
  virtual void output(std::size_t query, std::span<const float> row) = 0;

 protected:
  ~AttendCalls() = default;
};

// Attends every query row of w = record.width floats (queries holds a whole number of rows) over
// the record, in chunks of 16 queries, and hands each result to calls.output. Reads the record
// only; its temporaries come from the calling thread's scratch pools.
void cache_attend(const CacheRecord& record, std::span<const float> queries, AttendCalls& calls,
                  KernelLevel level);

}  // namespace pelko::engine
