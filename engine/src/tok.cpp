#include "pelko/engine/tok.hpp"

#include <algorithm>
#include <cstring>

#include "tok_split.hpp"

namespace pelko::engine {
namespace {

std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
  return std::uint64_t{left} << 32 | right;
}

std::size_t slot_of(std::uint64_t key, std::size_t mask) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return static_cast<std::size_t>(key) & mask;
}

// A candidate merge of the symbols at `left` and `right` (indices into the piece's byte
// positions), with the ids they had when it was found.
struct Candidate {
  std::uint32_t rank;
  std::uint32_t left;
  std::uint32_t right;
  std::uint32_t left_id;
  std::uint32_t right_id;
  std::uint32_t merged;
  bool operator>(const Candidate& other) const {
    return rank != other.rank ? rank > other.rank : left > other.left;
  }
};

struct Symbol {
  std::uint32_t id;
  std::uint32_t prev;  // index of the previous live symbol, kNone at the start
  std::uint32_t next;  // index of the next live symbol, kNone at the end
};

constexpr std::uint32_t kNone = 0xFFFFFFFF;

}  // namespace

void MergeTable::insert(std::uint32_t left, std::uint32_t right, MergeRule rule) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t key = pair_key(left, right);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
    if (slots_[i].key == key) {
      slots_[i].rule = rule;
      return;
    }
    if (slots_[i].key == kEmpty) {
      slots_[i] = {key, rule};
      ++count_;
      return;
    }
  }
}

const MergeRule* MergeTable::find(std::uint32_t left, std::uint32_t right) const {
  if (slots_.empty()) return nullptr;
  const std::uint64_t key = pair_key(left, right);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
    if (slots_[i].key == key) return &slots_[i].rule;
    if (slots_[i].key == kEmpty) return nullptr;
  }
}

void MergeTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(16, old.size() * 2), Slot{kEmpty, {}});
  count_ = 0;
  for (const Slot& s : old) {
    if (s.key != kEmpty)
      insert(static_cast<std::uint32_t>(s.key >> 32), static_cast<std::uint32_t>(s.key), s.rule);
  }
}

// Merges with a heap of candidate pairs ordered by (rank, position): the lowest rank first and
// the leftmost among equal ranks, as a rescan of the whole piece after every merge would choose,
// in O(n log n). A candidate is stale once either symbol has merged since it was found.
void bpe_encode_piece(const Tokenizer& tokenizer, std::string_view piece,
                      std::vector<std::uint32_t>& out) {
  const std::size_t n = piece.size();
  if (n == 0) return;
  if (n == 1) {
    out.push_back(tokenizer.byte_table[static_cast<unsigned char>(piece[0])]);
    return;
  }
  thread_local std::vector<Symbol> symbols;
  thread_local std::vector<Candidate> heap;
  symbols.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    symbols[i] = {tokenizer.byte_table[static_cast<unsigned char>(piece[i])],
                  i == 0 ? kNone : static_cast<std::uint32_t>(i - 1),
                  i + 1 == n ? kNone : static_cast<std::uint32_t>(i + 1)};
  }
  heap.clear();
  auto consider = [&](std::uint32_t left) {
    const std::uint32_t right = symbols[left].next;
    if (right == kNone) return;
    if (const MergeRule* rule = tokenizer.merges.find(symbols[left].id, symbols[right].id)) {
      heap.push_back({rule->rank, left, right, symbols[left].id, symbols[right].id, rule->merged});
      std::push_heap(heap.begin(), heap.end(), std::greater<>{});
    }
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) consider(i);

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
    const Candidate top = heap.back();
    heap.pop_back();
    Symbol& left = symbols[top.left];
    // Stale when a side was merged away or changed since the candidate was found.
    if (left.id != top.left_id || left.next != top.right || symbols[top.right].id != top.right_id) {
      continue;
    }
    left.id = top.merged;
    left.next = symbols[top.right].next;
    symbols[top.right].id = kNone;
    if (left.next != kNone) symbols[left.next].prev = top.left;
    if (left.prev != kNone) consider(left.prev);
    consider(top.left);
  }
  for (std::uint32_t i = 0; i != kNone; i = symbols[i].next) out.push_back(symbols[i].id);
}

void encode_plain(const Tokenizer& tokenizer, std::string_view text,
                  std::vector<std::uint32_t>& out) {
  thread_local std::vector<std::string_view> pieces;
  pieces.clear();
  split_pieces(text, pieces);
  for (std::string_view piece : pieces) bpe_encode_piece(tokenizer, piece, out);
}

std::vector<std::uint32_t> tokenize(const Tokenizer& tokenizer, std::string_view text) {
  std::vector<std::uint32_t> ids;
  std::size_t start = 0;
  std::size_t at = text.find('<');
  while (at != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    const auto special = std::find_if(
        tokenizer.specials.begin(), tokenizer.specials.end(),
        [&](const auto& entry) { return !entry.first.empty() && rest.starts_with(entry.first); });
    if (special == tokenizer.specials.end()) {
      at = text.find('<', at + 1);
      continue;
    }
    encode_plain(tokenizer, text.substr(start, at - start), ids);
    ids.push_back(special->second);
    start = at + special->first.size();
    at = text.find('<', start);
  }
  encode_plain(tokenizer, text.substr(start), ids);
  return ids;
}

}  // namespace pelko::engine
