#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/engine/testkit/gguf_writer.hpp"

// Synthetic models: the metadata keys and tensors the engine reads, with random but valid
// quantised blocks, for tests and benchmarks.
namespace pelko::engine::testkit {

// Chooses the GGML type of a layer matrix from its block index and short name ("attn_q", ...).
using MatrixTypes = std::function<std::uint32_t(std::uint64_t block, std::string_view name)>;

// Every layer matrix of the one type.
MatrixTypes uniform_types(std::uint32_t ggml_type);
// The mix of a common 4-bit file: Q6_K for attn_v and ffn_down in every other block (the even
// ones), Q4_K for everything else.
MatrixTypes common_4bit_types();

struct ModelSpec {
  std::string architecture = "testarch";  // prefix of the hyper-parameter keys, used verbatim
  std::uint64_t block_count = 2;
  std::uint64_t embedding_length = 256;
  std::uint64_t head_count = 4;
  std::uint64_t head_count_kv = 2;
  std::uint64_t key_length = 64;
  std::uint64_t feed_forward_length = 512;  // not a key: the row count of ffn_gate
  std::uint64_t vocab_size = 512;           // at least synthetic_vocabulary's minimum
  float rope_freq_base = 1000000.0f;
  float rms_epsilon = 1e-6f;
  std::uint32_t token_embd_type = 8;  // Q8_0
  MatrixTypes matrix_types = uniform_types(8);
  std::uint64_t seed = 1;  // the same spec always gives the same bytes
};

// The dimensions of the full-size tool-calling model: 28 layers, 1024 wide, 16 heads, 8 KV heads,
// key length 128, feed-forward 3072, 151,936 tokens. `common_4bit` selects the common 4-bit mix
// (token_embd Q6_K); otherwise everything is Q8_0.
ModelSpec full_size_spec(bool common_4bit);

// The tokenizer arrays: byte tokens at ids 0..255 (id b for byte b, spelled with the byte-level
// symbol table), tokens made by the merges, filler tokens, and the special tokens last.
struct Vocabulary {
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;  // 1 normal, 3 control, 4 user-defined
  std::vector<std::string> merges;  // "left right", rank = index
};

inline constexpr std::int32_t kTokenNormal = 1;
inline constexpr std::int32_t kTokenControl = 3;
inline constexpr std::int32_t kTokenUserDefined = 4;

// The control and user-defined tokens the synthetic vocabulary ends with, in id order.
const std::vector<std::pair<std::string, std::int32_t>>& special_tokens();

// The printable symbol (UTF-8) that stands for one byte in vocabulary entries.
std::string byte_symbol(std::uint8_t byte);
// A byte string spelled with byte symbols.
std::string byte_symbols(std::string_view bytes);

// Smallest vocabulary size synthetic_vocabulary accepts.
std::uint64_t min_vocab_size();
// A vocabulary of exactly `size` tokens (std::invalid_argument below the minimum).
Vocabulary synthetic_vocabulary(std::uint64_t size);

// Fills a tensor's data with random blocks of its type whose f16 factors are finite; F32 data
// gets values around 1 (norm weights). Deterministic for a seed.
TensorFill random_tensor_fill(std::uint32_t ggml_type, std::uint64_t seed);

// Builds the whole model file: general.architecture, the seven hyper-parameters, the three
// tokenizer arrays, token_embd, output_norm and per block the four norms and seven matrices.
// Throws std::invalid_argument when a matrix type does not fit its column count.
GgufWriter synthetic_model(const ModelSpec& spec);

}  // namespace pelko::engine::testkit
