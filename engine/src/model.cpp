/*
 * Builds a Model from an opened GGUF file. model_configure reads the architecture name, uses it as
 * the prefix of the hyper-parameter keys and checks those numbers against one another before it
 * loads weights. Each tensor is then looked up by name and its size compared with those numbers,
 * so a file that disagrees with itself ends in engine_fail. The kernel level, worker pool and
 * context limit are filled in last.
 */
#include "pelko/engine/model.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/kernel_level.hpp"

namespace pelko::engine {
namespace {

// Widest head the cache and attention kernels take; heads are whole 16-channel tiles.
constexpr std::uint64_t kMaxHeadWidth = 256;

// Truncation toward zero, NaN and negatives giving 0, values past the range the largest value.
std::uint64_t count_of(double value) {
  // The negated test also catches NaN, for which value <= 0 would be false.
  if (!(value > 0)) return 0;
  // The literal is 2^64, the first double past the range. Casting such a value, or infinity, would
  // be undefined behaviour, so this test has to precede the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Block 3 with "attn_q" gives "blk.3.attn_q.weight".
std::string layer_tensor(std::uint64_t block, std::string_view name) {
  return "blk." + std::to_string(block) + "." + std::string(name) + ".weight";
}

// Checks the matrix's shape against the model before reading or repacking any of it; rows 0
// takes any positive row count.
PackedMatrix read_matrix(GgufFile& file, const std::string& name, std::uint64_t rows,
                         std::uint64_t cols) {
  const auto info = file.tensors.find(name);
  if (info == file.tensors.end()) engine_fail("no " + name);
  const std::vector<std::uint64_t>& dims = info->second.dims;
  // The file lists the row length first, so dims[0] is compared with cols and dims[1] with rows.
  // The size test must stay in front because it guards both index accesses.
  if (dims.size() < 2 || dims[0] == 0 || dims[0] != cols || dims[1] == 0 ||
      (rows != 0 && dims[1] != rows)) {
    engine_fail(name + " has the wrong shape");
  }
  TensorData data = gguf_read_tensor(file, name);
  // A repacking fault is raised again with the tensor's name in front.
  try {
    return repack_tensor(data.bytes, data.dims, data.ggml_type);
  } catch (const EngineFault& fault) {
    engine_fail(name + ": " + fault.what());
  }
}

std::vector<float> read_vector(GgufFile& file, const std::string& name, std::uint64_t length) {
  std::vector<float> values = gguf_tensor_f32(file, name);
  if (values.size() != length) engine_fail(name + " has the wrong length");
  return values;
}

// Needs dimensions that check_dimensions has accepted, since that is what keeps h * d and g * d
// from wrapping. With e = 1024, h = 16, g = 8 and d = 64, attn_q must have 1024 rows but attn_k
// and attn_v only 512, all with 1024 columns.
LayerWeights read_layer(GgufFile& file, std::uint64_t b, std::uint64_t e, std::uint64_t h,
                        std::uint64_t g, std::uint64_t d) {
  LayerWeights w;
  w.attn_norm = read_vector(file, layer_tensor(b, "attn_norm"), e);
  w.ffn_norm = read_vector(file, layer_tensor(b, "ffn_norm"), e);
  w.attn_q_norm = read_vector(file, layer_tensor(b, "attn_q_norm"), d);
  w.attn_k_norm = read_vector(file, layer_tensor(b, "attn_k_norm"), d);
  w.attn_q = read_matrix(file, layer_tensor(b, "attn_q"), h * d, e);
  w.attn_k = read_matrix(file, layer_tensor(b, "attn_k"), g * d, e);
  w.attn_v = read_matrix(file, layer_tensor(b, "attn_v"), g * d, e);
  w.attn_output = read_matrix(file, layer_tensor(b, "attn_output"), e, h * d);
  // The feed-forward width is the gate's row count.
  w.ffn_gate = read_matrix(file, layer_tensor(b, "ffn_gate"), 0, e);
  // The gate has to be loaded before the other two feed-forward matrices, whose expected shapes
  // use f.
  const std::uint64_t f = w.ffn_gate.rows;
  w.ffn_up = read_matrix(file, layer_tensor(b, "ffn_up"), f, e);
  w.ffn_down = read_matrix(file, layer_tensor(b, "ffn_down"), e, f);
  return w;
}

// The forward pass relies on these relations between the hyper-parameters.
void check_dimensions(std::uint64_t e, std::uint64_t h, std::uint64_t g, std::uint64_t d) {
  // Zeros are refused first because the tests below divide by g and d.
  if (e == 0 || h == 0 || g == 0 || d == 0) engine_fail("a model dimension is 0");
  if (h % g != 0) engine_fail("key/value heads do not divide the query heads");
  // A multiple of 16 is also even, which rope_frequencies needs to halve the length exactly.
  if (d % 16 != 0 || d > kMaxHeadWidth) engine_fail("unsupported key length");
  // Dividing the maximum by d tests h * d without computing a product that could wrap. As g
  // divides h it is no larger, so g * d fits too.
  if (h > std::numeric_limits<std::uint64_t>::max() / d) engine_fail("heads too wide");
}

// Entry i is freq_base^(-2i / key_length). With base 10000 and key length 64 there are 32 entries:
// entry 0 is 1 and entry 16 is 10000^-0.5 = 0.01.
std::vector<float> rope_frequencies(float freq_base, std::uint64_t key_length) {
  std::vector<float> freqs(key_length / 2);
  for (std::size_t i = 0; i < freqs.size(); ++i) {
    const float exponent = (static_cast<float>(i) * -2.0f) / static_cast<float>(key_length);
    freqs[i] = std::pow(freq_base, exponent);
  }
  return freqs;
}

}  // namespace

double model_key(const GgufFile& file, std::string_view architecture, std::string_view suffix) {
  const std::string key = std::string(architecture) + "." + std::string(suffix);
  const double* value = gguf_get(file, key).number();
  if (value == nullptr) engine_fail(key + " is not a number");
  return *value;
}

Model model_configure(GgufFile& file, std::uint64_t threads, std::uint64_t context_limit) {
  const std::string* architecture = gguf_get(file, "general.architecture").text();
  if (architecture == nullptr) engine_fail("general.architecture is not text");
  const std::string& arch = *architecture;

  Model m;
  const std::uint64_t blocks = count_of(model_key(file, arch, "block_count"));
  m.embedding_length = count_of(model_key(file, arch, "embedding_length"));
  m.head_count = count_of(model_key(file, arch, "attention.head_count"));
  m.head_count_kv = count_of(model_key(file, arch, "attention.head_count_kv"));
  m.key_length = count_of(model_key(file, arch, "attention.key_length"));
  const auto freq_base = static_cast<float>(model_key(file, arch, "rope.freq_base"));
  m.rms_epsilon = static_cast<float>(model_key(file, arch, "attention.layer_norm_rms_epsilon"));
  check_dimensions(m.embedding_length, m.head_count, m.head_count_kv, m.key_length);

  // Every block has at least its tensor infos in the file, so a larger count cannot be real.
  if (blocks > file.tensors.size()) engine_fail("more blocks than tensors");
  // count_of can return the largest 64-bit value, so the block count must be bounded before it
  // reaches reserve.
  m.layers.reserve(blocks);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    m.layers.push_back(
        read_layer(file, b, m.embedding_length, m.head_count, m.head_count_kv, m.key_length));
  }
  m.rope_freqs = rope_frequencies(freq_base, m.key_length);

  // No hyper-parameter gives the row count, so 0 accepts what the file has and the vocabulary is
  // compared with it next. Surplus rows are accepted, and without a token array the comparison is
  // skipped.
  m.token_embd = read_matrix(file, "token_embd.weight", 0, m.embedding_length);
  const auto vocabulary = file.metadata.find("tokenizer.ggml.tokens");
  if (vocabulary != file.metadata.end() && vocabulary->second.array() != nullptr &&
      vocabulary->second.array()->size() > m.token_embd.rows) {
    engine_fail("token_embd has fewer rows than the vocabulary");
  }
  m.output_norm = read_vector(file, "output_norm.weight", m.embedding_length);

  m.kernel_level = cached_kernel_level();
  m.pool = pool_new(threads);
  m.context_limit = context_limit;
  return m;
}

}  // namespace pelko::engine
