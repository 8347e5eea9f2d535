#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelko::engine {

struct GgufFile;

// One merge rule: its rank (lower merges first) and the id of the joined token.
struct MergeRule {
  std::uint32_t rank;
  std::uint32_t merged;
};

// Open-addressing map from an adjacent (left, right) id pair to its merge rule. BPE does one
// lookup per candidate pair, so this stays a flat table of 64-bit keys.
class MergeTable {
 public:
  void insert(std::uint32_t left, std::uint32_t right, MergeRule rule);
  const MergeRule* find(std::uint32_t left, std::uint32_t right) const;
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint64_t key;
    MergeRule rule;
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  void grow();

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// Byte-level BPE vocabulary of a model.
struct Tokenizer {
  std::vector<std::string> decode;                              // id -> bytes it stands for
  std::vector<std::pair<std::string, std::uint32_t>> specials;  // longest text first
  std::unordered_map<std::string, std::uint32_t> byte_ids;      // bytes of ordinary tokens -> id
  MergeTable merges;
  std::array<std::uint32_t, 256> byte_table{};  // id of the one-byte token of each byte value
};

// Builds the tokenizer from the file's "tokenizer.ggml.*" metadata; throws EngineFault when a key
// is missing or malformed or a byte value has no token of its own.
Tokenizer tokenizer_from_gguf(const GgufFile& file);

// Token ids of `text`, with special tokens recognised where they start with "<".
std::vector<std::uint32_t> tokenize(const Tokenizer& tokenizer, std::string_view text);

// Pre-tokenises text that holds no special tokens and appends the ids of every piece to `out`.
void encode_plain(const Tokenizer& tokenizer, std::string_view text,
                  std::vector<std::uint32_t>& out);

// BPE of one piece: lowest-rank merge first, leftmost on ties; appends the ids to `out`.
void bpe_encode_piece(const Tokenizer& tokenizer, std::string_view piece,
                      std::vector<std::uint32_t>& out);

}  // namespace pelko::engine
