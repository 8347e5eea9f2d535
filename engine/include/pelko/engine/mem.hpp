// The block memory: the bookkeeping that Notes keeps over its cached rows in units of 64 tokens.
// It remembers which token ids the cache holds, so that a prompt that starts like the previous
// conversation reuses the cached rows, cuts the stream into complete 64-token blocks and records
// which block occupies which block slot of every layer's records.
#pragma once

#include <cstdint>
#include <span>

#include "pelko/engine/notes.hpp"
#include "pelko/engine/pool.hpp"

namespace pelko::engine {

// Tokens per block, and so rows per block slot of a cache record.
inline constexpr std::uint64_t kBlockTokens = 64;

// Appends the ids of a chunk that the forward pass has just stored, advances `position` by their
// count and memorises every block that becomes complete: it gets a BlockRecord and, while slots
// are free, the next slot of every layer (its rows stay where they are). A block that completes
// with every slot in use throws EngineFault("too long"), after its record was appended.
void block_memorise(Notes& notes, std::span<const std::uint32_t> ids);

// How many leading tokens of `prompt` the cache holds now: the common prefix of the history and
// the prompt, never the whole prompt (at least its last token is processed again). Cuts the
// history, the blocks and the slot lists to that prefix and sets `position` to it; the caller runs
// the forward pass over the rest.
std::uint64_t block_prefix_reuse(Notes& notes, std::span<const std::uint32_t> prompt,
                                 WorkerPool& pool);

// Empties the block memory: no history, blocks or slots, `position` 0. Cache rows stay as they are.
void block_reset(Notes& notes);

// Brings the blocks that layer `layer` should attend to into its slots, chosen by the layer's
// queries. Only needed when more blocks were memorised than a record has slots, which takes a
// shelf; without one it returns at once.
void block_recall(Notes& notes, std::uint64_t layer, std::span<const float> queries,
                  WorkerPool& pool);

// The chained block key: folds the ids into `state` one at a time.
std::uint64_t block_key(std::uint64_t state, std::span<const std::uint32_t> ids);

}  // namespace pelko::engine
