// The block memory: the bookkeeping that Notes keeps over its cached rows in units of 64 tokens.
// It remembers which token ids the cache holds, so that a prompt that starts like the previous
// conversation reuses the cached rows, cuts the stream into complete 64-token blocks and records
// which block occupies which block slot of every layer's records. With a shelf attached it also
// stores every complete block on disk under its chained key, evicts the oldest block when the
// slots are full, and brings stored blocks back for prefix reuse and recall.
#pragma once

#include <cstdint>
#include <span>

#include "pelko/engine/level.hpp"
#include "pelko/engine/notes.hpp"
#include "pelko/engine/pool.hpp"

namespace pelko::engine {

// Tokens per block, and so rows per block slot of a cache record.
inline constexpr std::uint64_t kBlockTokens = 64;

// Copies shelf record `slot`'s block of layer `layer` into block slot `target` (rows 64 × target
// on) of every record of that layer.
struct RestoreJob {
  std::uint64_t layer = 0;
  std::uint32_t slot = kNoShelfSlot;
  std::uint64_t target = 0;
};

// Appends the ids of a chunk that the forward pass has just stored, advances `position` by their
// count and memorises every block that becomes complete: it gets a BlockRecord and, while slots
// are free, the next slot of every layer (its rows stay where they are). With a shelf the record
// carries the block's key, summary and shelf slot (the block is written unless its key is already
// stored), and a block that completes with every slot in use replaces the oldest block of every
// layer but block 0. Without a shelf that block throws EngineFault("too long"), after its record
// was appended. Shelf failures throw EngineFault.
void block_memorise(Notes& notes, std::span<const std::uint32_t> ids);

// How many leading tokens of `prompt` the cache holds now: the common prefix of the history and
// the prompt, never the whole prompt (at least its last token is processed again). Cuts the
// history, the blocks and the slot lists to that prefix and sets `position` to it; the caller runs
// the forward pass over the rest. With a shelf, blocks cut after an eviction are brought back
// from it, and the prompt's following blocks found there under their keys (with matching ids)
// are taken over too.
std::uint64_t block_prefix_reuse(Notes& notes, std::span<const std::uint32_t> prompt,
                                 WorkerPool& pool);

// Empties the block memory: no history, blocks or slots, `position` 0. Cache rows stay as they are.
void block_reset(Notes& notes);

// Reads each job's layer part from the shelf into its target slot, in four tasks on the pool.
// Throws EngineFault without a shelf (for a non-empty list) or when a read fails.
void block_restore(Notes& notes, std::span<const RestoreJob> jobs, WorkerPool& pool);

// Brings the blocks that layer `layer` should attend to into its slots, chosen by the layer's
// queries (for each key/value head in order, a run of queries.size() / heads floats holding query
// vectors of key width): the first and the newest block, then those whose summaries promise the
// largest attention. Only needed when more blocks were memorised than a record has slots, which
// takes a shelf; otherwise it returns at once. `level` picks the build of the scoring kernel.
void block_recall(Notes& notes, std::uint64_t layer, std::span<const float> queries,
                  WorkerPool& pool, KernelLevel level);

// The chained block key: folds the ids into `state` one at a time.
std::uint64_t block_key(std::uint64_t state, std::span<const std::uint32_t> ids);

}  // namespace pelko::engine
