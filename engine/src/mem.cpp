/*
 * Splits a cache's token history into blocks of kBlockTokens and keeps up to `capacity` of them
 * per layer in row slots; with a shelf attached, the other blocks can be read back from it.
 * block_prefix_reuse cuts the state back to what a new prompt shares with it, block_memorise
 * closes blocks as tokens are added, and block_recall picks per layer which blocks occupy the
 * slots. All of them work on one Notes: slot s covers the 64 rows from 64 × s, each layer's slot
 * list names the block in each slot, and the unfinished rows start at 64 × resident. Rows come
 * back through block_restore, which leaves the slot lists to its callers.
 */
#include "pelko/engine/mem.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "le_bytes.hpp"
#include "pelko/engine/fault.hpp"
#include "recall_kernels.hpp"

namespace pelko::engine {
namespace {

constexpr std::uint64_t kSummaryRows = 12;  // per record and block: 4 groups × max, min, mean
constexpr std::uint64_t kIdBytes = 4 * kBlockTokens;
constexpr std::uint64_t kScalesOffset = kIdBytes;
// Upper limit of parallel shelf reads. Each task index owns one entry of read_buffers, so raising
// this also raises the number of buffers attached_shelf demands.
constexpr std::size_t kRestoreTasks = 4;
constexpr float kMax = std::numeric_limits<float>::max();

// True when slot s holds block s in every layer and no block lacks a slot. Row numbers then equal
// token positions, so a cut at block b only has to shorten the lists: the rows of block b already
// lie at 64 × b, where the unfinished rows belong.
bool slots_in_block_order(const Notes& notes) {
  if (notes.capacity < notes.blocks.size()) return false;
  return std::all_of(notes.slot_lists.begin(), notes.slot_lists.end(), [](const auto& list) {
    for (std::size_t s = 0; s < list.size(); ++s) {
      if (list[s] != s) return false;
    }
    return true;
  });
}

std::uint64_t record_count(const Notes& notes) { return notes.layers * notes.heads; }

// The attached shelf, after checking that its sizes and the buffers hold a shelf record of this
// cache's shape.
const Shelf& attached_shelf(const Notes& notes) {
  if (!notes.shelf) engine_fail("block memory: no shelf attached");
  const Shelf& shelf = *notes.shelf;
  const std::uint64_t records = record_count(notes);
  const std::uint64_t header = kShelfSummaryOffset + shelf.summary_bytes;
  // The same buffers serve two kinds of read, the header in read_header and one layer's stride in
  // block_restore, so each must hold the larger of the two.
  const std::uint64_t reads = std::max(shelf.layer_stride, header);
  const bool fits = kScalesOffset + 4 * kSummaryRows * records <= kShelfSummaryOffset &&
                    shelf.summary_bytes >= kSummaryRows * notes.key_width * records &&
                    shelf.layer_stride >= notes.heads * block_part_size(notes.key_width) &&
                    shelf.record_size >= header + notes.layers * shelf.layer_stride &&
                    notes.image.size() == shelf.record_size &&
                    notes.read_buffers.size() >= kRestoreTasks &&
                    std::all_of(notes.read_buffers.begin(), notes.read_buffers.end(),
                                [&](const PageBuffer& buffer) { return buffer.size() >= reads; });
  if (!fits) engine_fail("block memory: the shelf does not fit the cache");
  return shelf;
}

// Summary row quantisation: one scale per row, codes rounded half away from zero.
float quantise_summary_row(std::span<const float> row, std::int8_t* codes) {
  float m = 0.0F;
  for (const float v : row) {
    if (std::fabs(v) > m) m = std::fabs(v);  // NaN is skipped
  }
  const float scale = m / 127.0F;
  // A row of zeros gives scale 0; multiplier 0 then avoids a division by zero and makes every code
  // 0.
  const float multiplier = scale > 0.0F ? 1.0F / scale : 0.0F;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const float t = std::round(row[i] * multiplier);
    // The NaN test and the clamp come before the cast, because converting a NaN or an out-of-range
    // float to int8 is undefined. Example: with m = 2.54 the scale is 0.02, and the value 1.0
    // becomes code 50.
    codes[i] = std::isnan(t) ? 0 : static_cast<std::int8_t>(std::clamp(t, -128.0F, 127.0F));
  }
  return scale;
}

// The 12 summary rows of every record over rows q … q + 63, in record order.
void summarise_block(const Notes& notes, std::uint64_t q, BlockRecord& block) {
  const std::size_t w = notes.key_width;
  const std::size_t records = record_count(notes);
  std::vector<float> rows(kSummaryRows * w);
  block.summary.resize(records * kSummaryRows * w);
  block.summary_scales.resize(records * kSummaryRows);
  for (std::size_t r = 0; r < records; ++r) {
    block_summary(notes.records[r], q, rows);
    for (std::size_t j = 0; j < kSummaryRows; ++j) {
      // Summary rows are numbered across the whole cache: record r owns rows 12r to 12r + 11.
      // recall_head_scores and the shelf record rely on the same numbering.
      const std::size_t row = r * kSummaryRows + j;
      block.summary_scales[row] =
          quantise_summary_row(std::span(rows).subspan(j * w, w), block.summary.data() + row * w);
    }
  }
}

// Builds the shelf record of a block whose rows start at q in `image`.
void build_image(Notes& notes, const Shelf& shelf, std::uint64_t q, const BlockRecord& block) {
  std::uint8_t* image = notes.image.data();
  for (std::size_t i = 0; i < kBlockTokens; ++i) put_le<std::uint32_t>(image + 4 * i, block.ids[i]);
  for (std::size_t i = 0; i < block.summary_scales.size(); ++i) {
    put_le<std::uint32_t>(image + kScalesOffset + 4 * i,
                          std::bit_cast<std::uint32_t>(block.summary_scales[i]));
  }
  std::copy(block.summary.begin(), block.summary.end(),
            reinterpret_cast<std::int8_t*>(image + kShelfSummaryOffset));
  const std::size_t part = block_part_size(notes.key_width);
  for (std::size_t layer = 0; layer < notes.layers; ++layer) {
    for (std::size_t c = 0; c < notes.heads; ++c) {
      // The parts of all heads of one layer lie side by side, so block_restore can fetch a layer
      // with a single read. It computes the same offsets, and the two must change together.
      const std::uint64_t at =
          kShelfSummaryOffset + shelf.summary_bytes + shelf.layer_stride * layer + part * c;
      block_export(notes.records[layer * notes.heads + c], q,
                   std::span(notes.image).subspan(at, part));
    }
  }
}

// The slot whose block came earliest, block 0 aside (it starts the context); slot 0 when there
// is only one.
std::size_t oldest_slot(const std::vector<std::uint32_t>& list, std::uint64_t capacity) {
  if (capacity == 1) return 0;
  // list.size() stands for "none found yet". Block numbers grow with time, so the smallest nonzero
  // one is the oldest: for {0, 5, 3} the result is slot 2.
  std::size_t oldest = list.size();
  for (std::size_t s = 0; s < capacity && s < list.size(); ++s) {
    if (list[s] != 0 && (oldest == list.size() || list[s] < list[oldest])) oldest = s;
  }
  if (oldest == list.size()) engine_fail("block memory: no slot to evict");
  return oldest;
}

// Block m, whose rows start at q = 64 × C, replaces the oldest block of every layer; the rows of
// the next, unfinished block move down after it.
void evict_into_oldest(Notes& notes, std::uint32_t m) {
  const std::uint64_t q = kBlockTokens * notes.capacity;
  for (std::size_t layer = 0; layer < notes.layers; ++layer) {
    std::vector<std::uint32_t>& list = notes.slot_lists[layer];
    const std::size_t s = oldest_slot(list, notes.capacity);
    list[s] = m;
    for (std::size_t c = 0; c < notes.heads; ++c) {
      CacheRecord& record = notes.records[layer * notes.heads + c];
      // The order of the two moves matters: block m must leave rows q onward before the rows
      // behind it are copied there. Afterwards the unfinished rows start at 64 × capacity again,
      // so `resident` stays as it is.
      block_move(record, q, kBlockTokens * s);
      block_move(record, q + kBlockTokens, q);
    }
  }
}

// Runs `task` for t = 0 … count − 1, on the pool when `parallel` and it has workers.
template <class Body>
void run_tasks(WorkerPool& pool, std::size_t count, bool parallel, Body&& body) {
  if (parallel && pool.worker_count() > 0) {
    pool_run(pool, body, count);
  } else {
    for (std::size_t t = 0; t < count; ++t) body(t);
  }
}

// After an eviction the slots are out of block order: keeps the blocks below b in every layer
// (filling holes from the last slot), brings back from the shelf the newest blocks below b that
// fit, and block b itself as the start of the unfinished rows when c is inside it.
void cut_evicted_slots(Notes& notes, std::uint64_t b, std::uint64_t c, WorkerPool& pool) {
  // The slot count after the cut, the same for every layer: b blocks remain, of which at most
  // `capacity` fit.
  const std::uint64_t d = std::min(notes.capacity, b);
  std::vector<RestoreJob> jobs;
  for (std::size_t layer = 0; layer < notes.layers; ++layer) {
    std::vector<std::uint32_t>& list = notes.slot_lists[layer];
    std::size_t i = 0;
    while (i < list.size()) {
      if (list[i] < b) {
        ++i;
        continue;
      }
      // The block moved in from the last slot may itself be at or above b, so i does not advance
      // and the slot is tested again. Example with b = 5 and capacity 4: {0, 7, 3, 9} becomes {0,
      // 9, 3}, then {0, 3}; the loop further down then appends blocks 4 and 2, giving {0, 3, 4,
      // 2}.
      const std::size_t last = list.size() - 1;
      if (i != last) {
        for (std::size_t h = 0; h < notes.heads; ++h) {
          block_move(notes.records[layer * notes.heads + h], kBlockTokens * last, kBlockTokens * i);
        }
        list[i] = list[last];
      }
      list.pop_back();
    }
    std::vector<bool> held(b, false);
    for (const std::uint32_t k : list) held[k] = true;
    for (std::uint64_t k = b; k-- > 0 && list.size() < d;) {
      if (held[k]) continue;
      jobs.push_back({.layer = layer, .slot = notes.blocks[k].slot, .target = list.size()});
      list.push_back(static_cast<std::uint32_t>(k));
    }
  }
  notes.resident = d;
  block_restore(notes, jobs, pool);
  // The tokens from 64 × b up to c are still valid, but after an eviction their rows need not be
  // in any slot. The whole block is read back behind the last slot; its rows from c on are
  // leftovers that lie past the new position. This needs blocks[b], so the caller drops that entry
  // only afterwards.
  if (c % kBlockTokens != 0) {
    jobs.clear();
    for (std::size_t layer = 0; layer < notes.layers; ++layer) {
      jobs.push_back({.layer = layer, .slot = notes.blocks[b].slot, .target = notes.resident});
    }
    block_restore(notes, jobs, pool);
  }
}

// Fills a block's ids, summary scales and summary from the header of its shelf record, read
// through `buffer`.
void read_header(const Notes& notes, const Shelf& shelf, std::size_t task,
                 std::span<std::uint8_t> buffer, BlockRecord& block) {
  const std::uint64_t records = record_count(notes);
  // summary_bytes may exceed what the summary needs; the whole region is read, and only the rows
  // in use are copied out below. The copies are needed because the task reuses its buffer for the
  // next header.
  const std::span<std::uint8_t> header = buffer.first(kShelfSummaryOffset + shelf.summary_bytes);
  shelf_get(shelf, task, block.slot, 0, header);
  block.ids.resize(kBlockTokens);
  for (std::size_t i = 0; i < kBlockTokens; ++i)
    block.ids[i] = get_le<std::uint32_t>(header.data() + 4 * i);
  block.summary_scales.resize(kSummaryRows * records);
  for (std::size_t i = 0; i < block.summary_scales.size(); ++i) {
    block.summary_scales[i] =
        std::bit_cast<float>(get_le<std::uint32_t>(header.data() + kScalesOffset + 4 * i));
  }
  const auto* summary = reinterpret_cast<const std::int8_t*>(header.data() + kShelfSummaryOffset);
  block.summary.assign(summary, summary + kSummaryRows * notes.key_width * records);
}

// Looks up the prompt's next blocks on the shelf by their chained keys and takes over those whose
// stored ids match the prompt: the newest that fit get slots, the others wait for recall. Returns
// the number of prompt tokens the cache then holds.
std::uint64_t reuse_stored_blocks(Notes& notes, std::span<const std::uint32_t> prompt,
                                  std::uint64_t reused, WorkerPool& pool) {
  const Shelf& shelf = attached_shelf(notes);
  const std::uint64_t n = prompt.size();
  const std::uint64_t k0 = notes.blocks.size();
  // Keys are chained, so the search continues from the last block still held, or from the shelf's
  // seed when there is none.
  std::uint64_t state = notes.blocks.empty() ? shelf.seed : notes.blocks.back().key;
  std::vector<BlockRecord> noted;
  // Only whole blocks that leave at least one prompt token over are looked up: 129 tokens allow
  // two blocks, 128 only one. Testing n >= 1 first keeps the unsigned n - 1 from wrapping.
  for (std::uint64_t k = k0; n >= 1 && kBlockTokens * (k + 1) <= n - 1 && !shelf.key_slots.empty();
       ++k) {
    state = block_key(state, prompt.subspan(kBlockTokens * k, kBlockTokens));
    const auto found = shelf.key_slots.find(state);
    // The first miss ends the search, since the cache can only take over an unbroken run of
    // blocks.
    if (found == shelf.key_slots.end()) break;
    BlockRecord& block = noted.emplace_back();
    block.key = state;
    block.slot = found->second;
  }
  if (noted.empty()) return reused;

  const std::size_t tasks = std::min<std::size_t>(noted.size(), kRestoreTasks);
  run_tasks(pool, tasks, noted.size() > 1, [&](std::size_t t) {
    // Tasks take every tasks-th block, so no two write the same entry or share a buffer: with 10
    // blocks and 4 tasks, task 1 reads blocks 1, 5 and 9.
    for (std::size_t j = t; j < noted.size(); j += tasks) {
      read_header(notes, shelf, t, notes.read_buffers[t], noted[j]);
    }
  });

  std::size_t accepted = 0;
  while (accepted < noted.size()) {
    const auto expected = prompt.subspan(kBlockTokens * (k0 + accepted), kBlockTokens);
    const std::vector<std::uint32_t>& ids = noted[accepted].ids;
    // Different tokens can hash to the same 64-bit key, so the stored ids decide. Everything from
    // the first mismatch on is dropped.
    if (ids.size() != kBlockTokens || !std::equal(ids.begin(), ids.end(), expected.begin())) break;
    ++accepted;
  }
  if (accepted == 0) return reused;

  noted.resize(accepted);
  for (BlockRecord& block : noted) notes.blocks.push_back(std::move(block));
  const std::uint64_t total = notes.blocks.size();
  const std::uint64_t v = notes.resident;
  notes.resident = std::min(notes.capacity, total);
  // First block that gets a slot; the free slots go to the newest blocks. Example: capacity 4, v =
  // 2 and total = 7 give resident = 4 and a = 5, so blocks 5 and 6 go to slots 2 and 3, while 2, 3
  // and 4 stay on the shelf.
  const std::uint64_t a = total - (notes.resident - v);
  std::vector<RestoreJob> jobs;
  for (std::size_t layer = 0; layer < notes.layers; ++layer) {
    for (std::uint64_t k = a; k < total; ++k) {
      jobs.push_back({.layer = layer, .slot = notes.blocks[k].slot, .target = v + (k - a)});
      notes.slot_lists[layer].push_back(static_cast<std::uint32_t>(k));
    }
  }
  block_restore(notes, jobs, pool);
  return kBlockTokens * total;
}

// Order-preserving integer image of a float in the IEEE total order.
std::int32_t total_order(float x) {
  // For negative floats the 31 lower bits are flipped, because a larger magnitude must compare as
  // smaller. This gives -2 < -1 < -0 < +0 < 1 and ranks NaNs too, so the sort in block_recall has
  // a consistent order for any input.
  const auto i = std::bit_cast<std::int32_t>(x);
  return i ^ ((i >> 31) & 0x7FFFFFFF);
}

// Adds head c's softmax weights of the blocks, one per query vector of its run, to `scores`.
void recall_head_scores(const Notes& notes, std::uint64_t layer, std::size_t c,
                        std::span<const float> run, GroupBound group_bound,
                        std::span<float> scores) {
  const std::size_t w = notes.key_width;
  const std::size_t r = layer * notes.heads + c;
  const std::vector<float>& channel_scale = notes.records[r].channel_scale;
  const float inv_sqrt = 1.0F / std::sqrt(static_cast<float>(w));
  const std::size_t blocks = notes.blocks.size();
  std::array<float, kMaxKeyWidth> u;
  std::vector<float> best(blocks);
  for (std::size_t at = 0; at + w <= run.size(); at += w) {
    for (std::size_t i = 0; i < w; ++i) u[i] = run[at + i] * channel_scale[i] * inv_sqrt;
    for (std::size_t k = 0; k < blocks; ++k) {
      const BlockRecord& block = notes.blocks[k];
      float top = -kMax;
      for (std::size_t n = 0; n < 4; ++n) {
        // Each group has three rows: the maximum at `high`, the minimum after it, then the mean,
        // which is not used here. A block counts with the best bound among its four groups.
        const std::size_t high = kSummaryRows * r + 3 * n;
        const float bound =
            group_bound(u.data(), block.summary.data() + high * w, block.summary_scales[high],
                        block.summary.data() + (high + 1) * w, block.summary_scales[high + 1], w);
        if (bound > top) top = bound;
      }
      best[k] = top;
    }
    float mu = -kMax;
    for (const float b : best) {
      if (b > mu) mu = b;  // NaN is skipped
    }
    float sum = 0.0F;
    for (float& b : best) {
      // Subtracting the largest bound first keeps exp at or below 1 for finite bounds, so it
      // cannot overflow. Bounds of 100 and 98 become 1 and 0.135, hence weights of about 0.88 and
      // 0.12. The weights of one query vector add up to 1, so each vector has equal say in the
      // scores.
      b = std::exp(b - mu);
      sum += b;
    }
    for (std::size_t k = 0; k < blocks; ++k) scores[k] += best[k] / sum;
  }
}

}  // namespace

// Appends ids to the history and closes each block that becomes full. The rows of these tokens
// must already be in the records, because closing a block summarises and exports them.
void block_memorise(Notes& notes, std::span<const std::uint32_t> ids) {
  if (notes.position != notes.history.size() ||
      notes.blocks.size() > notes.position / kBlockTokens) {
    engine_fail("block memory: position, history and blocks disagree");
  }
  notes.position += ids.size();
  notes.history.insert(notes.history.end(), ids.begin(), ids.end());

  // One call can close several blocks: at position 200 with one block closed, blocks 1 and 2
  // follow and 8 tokens stay unfinished.
  while (notes.position - kBlockTokens * notes.blocks.size() >= kBlockTokens) {
    const std::uint64_t m = notes.blocks.size();
    const std::uint64_t q = kBlockTokens * notes.resident;
    BlockRecord block;
    const auto first = notes.history.begin() + static_cast<std::ptrdiff_t>(kBlockTokens * m);
    block.ids.assign(first, first + kBlockTokens);
    // Without a shelf the block keeps key 0, no shelf slot and no summary.
    if (notes.shelf) {
      const Shelf& shelf = attached_shelf(notes);
      // The key continues from the previous block's key and so depends on all tokens up to here,
      // not just these 64. It has to be taken before the block is appended to notes.blocks.
      block.key = block_key(notes.blocks.empty() ? shelf.seed : notes.blocks.back().key, block.ids);
      summarise_block(notes, q, block);
      if (const auto found = shelf.key_slots.find(block.key); found != shelf.key_slots.end()) {
        block.slot = found->second;
      } else {
        build_image(notes, shelf, q, block);
        block.slot = shelf_put(*notes.shelf, block.key, notes.image);
      }
    }
    notes.blocks.push_back(std::move(block));

    if (notes.resident < notes.capacity) {
      // The block's rows are the first unmemorised rows, 64 × resident on: they become the next
      // slot.
      for (auto& list : notes.slot_lists) list.push_back(static_cast<std::uint32_t>(m));
      ++notes.resident;
    } else if (notes.shelf) {
      // The new block's record was dealt with above, before any rows move; build_image reads them
      // at q.
      evict_into_oldest(notes, static_cast<std::uint32_t>(m));
    } else {
      engine_fail("too long");
    }
  }
}

std::uint64_t block_prefix_reuse(Notes& notes, std::span<const std::uint32_t> prompt,
                                 WorkerPool& pool) {
  const std::size_t n = prompt.size();
  const std::size_t shorter = std::min(notes.history.size(), n);
  std::uint64_t c =
      std::mismatch(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(shorter),
                    notes.history.begin())
          .first -
      prompt.begin();
  // At least the last prompt token is left out of the reuse. Repeating a 128-token prompt gives c
  // = 127 and b = 1: block 1 is reopened and its first 63 rows count as unfinished.
  c = n == 0 ? 0 : std::min<std::uint64_t>(c, n - 1);

  const std::uint64_t b = c / kBlockTokens;
  // When b equals the number of blocks, the cut falls into the unfinished rows: no slot changes,
  // and the smaller position alone discards the rest.
  if (b < notes.blocks.size()) {
    if (slots_in_block_order(notes)) {
      for (auto& list : notes.slot_lists) list.resize(b);
      notes.resident = b;
    } else {
      // Slots out of block order only arise from an eviction, and evicting takes a shelf.
      if (!notes.shelf) engine_fail("block memory: slots out of order");
      cut_evicted_slots(notes, b, c, pool);
    }
    notes.blocks.resize(b);
  }

  // Runs after the cut, since it extends the blocks and slots that are left. The result is never
  // below c, because every accepted block ends past c; the history insert below depends on that.
  const std::uint64_t r = notes.shelf ? reuse_stored_blocks(notes, prompt, c, pool) : c;
  // The history agrees with the prompt up to c; blocks found on the shelf extend it.
  notes.history.resize(c);
  notes.history.insert(notes.history.end(), prompt.begin() + static_cast<std::ptrdiff_t>(c),
                       prompt.begin() + static_cast<std::ptrdiff_t>(r));
  notes.position = r;
  return r;
}

// Forgets the context but keeps one (empty) list per layer, which the other functions index by
// layer. The shelf is untouched, so its blocks can still be found by a later block_prefix_reuse.
void block_reset(Notes& notes) {
  notes.position = 0;
  notes.history.clear();
  notes.blocks.clear();
  for (auto& list : notes.slot_lists) list.clear();
  notes.resident = 0;
}

void block_restore(Notes& notes, std::span<const RestoreJob> jobs, WorkerPool& pool) {
  if (jobs.empty()) return;
  const Shelf& shelf = attached_shelf(notes);
  const std::size_t part = block_part_size(notes.key_width);
  for (const RestoreJob& job : jobs) {
    // All jobs are checked before the first row is written. Target `capacity` is allowed: it is
    // the space of the unfinished rows behind the last slot, used by cut_evicted_slots.
    if (job.layer >= notes.layers || job.target >= notes.capacity + 1 || job.slot == kNoShelfSlot) {
      engine_fail("block memory: a restore outside the cache or without a stored block");
    }
  }
  // Tasks draw job numbers from this counter, so each job runs once and a slow read does not hold
  // up the others. Without workers, task 0 does every job and the remaining tasks find none. Jobs
  // of one call must differ in layer or target, as they write rows concurrently.
  std::atomic<std::size_t> next{0};
  run_tasks(pool, kRestoreTasks, true, [&](std::size_t t) {
    const std::span<std::uint8_t> buffer =
        std::span(notes.read_buffers[t]).first(shelf.layer_stride);
    for (std::size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
      const RestoreJob& job = jobs[i];
      shelf_get(shelf, t, job.slot,
                kShelfSummaryOffset + shelf.summary_bytes + shelf.layer_stride * job.layer, buffer);
      for (std::size_t c = 0; c < notes.heads; ++c) {
        block_import(notes.records[job.layer * notes.heads + c], kBlockTokens * job.target,
                     buffer.subspan(part * c, part));
      }
    }
  });
}

void block_recall(Notes& notes, std::uint64_t layer, std::span<const float> queries,
                  WorkerPool& pool, KernelLevel level) {
  const std::size_t blocks = notes.blocks.size();
  const std::uint64_t capacity = notes.capacity;
  // Every block has a slot, so there is nothing to choose.
  if (capacity >= blocks) return;
  // More blocks than slots needs a shelf to recall them from.
  if (!notes.shelf) engine_fail("block memory: more blocks than slots");
  const std::size_t heads = notes.heads;
  if (heads == 0) engine_fail("block memory: no key/value heads");
  if (layer >= notes.layers) engine_fail("block memory: no such layer");
  const std::size_t summary_rows = kSummaryRows * record_count(notes);
  for (const BlockRecord& block : notes.blocks) {
    if (block.summary_scales.size() < summary_rows ||
        block.summary.size() < summary_rows * notes.key_width) {
      engine_fail("block memory: a block without its summary");
    }
  }
  std::vector<std::uint32_t>& list = notes.slot_lists[layer];
  if (list.size() != capacity ||
      std::any_of(list.begin(), list.end(), [&](std::uint32_t k) { return k >= blocks; })) {
    engine_fail("block memory: slots and blocks disagree");
  }

  // queries holds one run of equal length per head, back to back.
  const std::size_t run = queries.size() / heads;
  std::vector<float> scores(heads * blocks, 0.0F);
  const GroupBound group_bound = group_bound_for(level);
  // Each head writes only its own row of `scores`, so the tasks need no lock. The rows are added
  // up afterwards in head order, which keeps the totals independent of scheduling.
  run_tasks(pool, heads, heads != 1, [&](std::size_t c) {
    recall_head_scores(notes, layer, c, queries.subspan(c * run, run), group_bound,
                       std::span(scores).subspan(c * blocks, blocks));
  });

  struct Pair {
    float total;
    std::uint32_t block;
  };
  std::vector<Pair> pairs(blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    // Negative zero is the exact neutral element of float addition: starting from +0 would turn a
    // sum of -0 into +0, which total_order ranks differently.
    float total = -0.0F;
    for (std::size_t c = 0; c < heads; ++c) total += scores[c * blocks + k];
    pairs[k] = {total, static_cast<std::uint32_t>(k)};
  }
  // The start of the context and the newest block are always kept.
  pairs.front().total = kMax;
  pairs.back().total = kMax;
  // Stable sorting resolves ties in favour of the older block. With capacity 1 this keeps block 0
  // and not the newest, as both carry kMax.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
    return total_order(x.total) > total_order(y.total);
  });
  pairs.resize(capacity);

  std::vector<bool> chosen(blocks, false);
  for (const Pair& p : pairs) chosen[p.block] = true;
  std::vector<bool> held(blocks, false);
  std::vector<std::size_t> free_slots;
  for (std::size_t s = 0; s < capacity; ++s) {
    held[list[s]] = true;
    // Chosen blocks that already have a slot stay where they are; only slots of unchosen blocks
    // are refilled. Example: slots {0, 4, 5} with blocks 0, 2 and 5 chosen free slot 1, block 2 is
    // read into it, and the list becomes {0, 2, 5}.
    if (!chosen[list[s]]) free_slots.push_back(s);
  }
  std::vector<RestoreJob> jobs;
  for (const Pair& p : pairs) {
    if (held[p.block]) continue;
    // With distinct blocks in the list there are as many free slots as missing blocks. A duplicate
    // breaks this: {0, 3, 3} with 0, 3 and 6 chosen has no free slot for 6.
    if (free_slots.empty()) engine_fail("block memory: a block held in two slots");
    const std::size_t s = free_slots.back();
    free_slots.pop_back();
    list[s] = p.block;
    jobs.push_back({.layer = layer, .slot = notes.blocks[p.block].slot, .target = s});
  }
  block_restore(notes, jobs, pool);
}

// Folds the ids into `state` one by one, so their order matters and an empty span returns the
// state unchanged. The unsigned products wrap modulo 2^64 by design of the type. Shelf blocks are
// found by this value alone, so a change here makes blocks stored under the former keys
// unreachable.
std::uint64_t block_key(std::uint64_t state, std::span<const std::uint32_t> ids) {
  for (const std::uint32_t id : ids) {
    std::uint64_t x = (state ^ id) * 0x100000001b3ULL;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    state = x ^ (x >> 32);
  }
  return state;
}

}  // namespace pelko::engine
