#include "pelko/engine/mem.hpp"

#include <algorithm>

#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

bool slots_in_block_order(const Notes& notes) {
  if (notes.capacity < notes.blocks.size()) return false;
  return std::all_of(notes.slot_lists.begin(), notes.slot_lists.end(), [](const auto& list) {
    for (std::size_t s = 0; s < list.size(); ++s) {
      if (list[s] != s) return false;
    }
    return true;
  });
}

}  // namespace

void block_memorise(Notes& notes, std::span<const std::uint32_t> ids) {
  if (notes.position != notes.history.size() ||
      notes.blocks.size() > notes.position / kBlockTokens) {
    engine_fail("block memory: position, history and blocks disagree");
  }
  notes.position += ids.size();
  notes.history.insert(notes.history.end(), ids.begin(), ids.end());

  while (notes.position - kBlockTokens * notes.blocks.size() >= kBlockTokens) {
    const std::uint64_t m = notes.blocks.size();
    BlockRecord block;
    const auto first = notes.history.begin() + static_cast<std::ptrdiff_t>(kBlockTokens * m);
    block.ids.assign(first, first + kBlockTokens);
    // Without a shelf the block keeps key 0, no shelf slot and no summary.
    notes.blocks.push_back(std::move(block));

    if (notes.resident >= notes.capacity) engine_fail("too long");
    // The block's rows are the first unmemorised rows, 64 × resident on: they become the next slot.
    for (auto& list : notes.slot_lists) list.push_back(static_cast<std::uint32_t>(m));
    ++notes.resident;
  }
}

std::uint64_t block_prefix_reuse(Notes& notes, std::span<const std::uint32_t> prompt,
                                 WorkerPool& /*pool*/) {
  const std::size_t n = prompt.size();
  const std::size_t shorter = std::min(notes.history.size(), n);
  std::uint64_t c =
      std::mismatch(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(shorter),
                    notes.history.begin())
          .first -
      prompt.begin();
  c = n == 0 ? 0 : std::min<std::uint64_t>(c, n - 1);

  const std::uint64_t b = c / kBlockTokens;
  if (b < notes.blocks.size()) {
    // Slots out of block order only arise from an eviction, and evicting takes a shelf.
    if (!slots_in_block_order(notes)) engine_fail("block memory: slots out of order");
    for (auto& list : notes.slot_lists) list.resize(b);
    notes.resident = b;
    notes.blocks.resize(b);
  }

  notes.position = c;
  notes.history.resize(c);
  return c;
}

void block_reset(Notes& notes) {
  notes.position = 0;
  notes.history.clear();
  notes.blocks.clear();
  for (auto& list : notes.slot_lists) list.clear();
  notes.resident = 0;
}

void block_recall(Notes& notes, std::uint64_t /*layer*/, std::span<const float> /*queries*/,
                  WorkerPool& /*pool*/) {
  if (notes.capacity >= notes.blocks.size()) return;
  // More blocks than slots needs a shelf to recall them from.
  engine_fail("block memory: more blocks than slots");
}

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
