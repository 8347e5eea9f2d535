/*
 * Builds a small or full-size GGUF model with made-up weights from a ModelSpec. synthetic_model
 * writes the hyper-parameters, then the vocabulary, then registers tensors, each with a fill
 * callback that produces its bytes. Each fill owns a seed mixed from the spec's seed and the
 * tensor's position, so equal specs give equal contents, and adding or reordering tensors changes
 * those that follow. Impossible sizes and unsupported types throw std::invalid_argument while the
 * model is being described, before a fill runs.
 */
#include "pelko/engine/testkit/synthetic_model.hpp"

#include <bit>
#include <cstring>
#include <set>
#include <stdexcept>

#include "pelko/engine/gguf.hpp"
#include "pelko/engine/testkit/half.hpp"

namespace pelko::engine::testkit {
namespace {

// splitmix64: fast, and the same sequence on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi).
  float uniform(float lo, float hi) {
    // The top 24 bits fit a float exactly, so unit runs from 0 to 1 - 2^-24 without rounding.
    const float unit = static_cast<float>(next() >> 40) * 0x1.0p-24f;
    return lo + (hi - lo) * unit;
  }

 private:
  std::uint64_t state_;
};

// Stores the low byte first whatever the host's byte order: 1.0 is 0x3C00 and becomes 00 3C.
void put_half(std::span<std::uint8_t> out, std::size_t at, float value) {
  const std::uint16_t h = float_to_half(value);
  out[at] = static_cast<std::uint8_t>(h & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>(h >> 8);
}

void fill_random_bytes(Rng& rng, std::span<std::uint8_t> out) {
  std::size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t r = rng.next();
    std::memcpy(out.data() + i, &r, 8);
  }
  // A tail shorter than 8 bytes costs one more draw, so 20 bytes take three. Draws made after this
  // call depend on the span's length.
  if (i < out.size()) {
    const std::uint64_t r = rng.next();
    std::memcpy(out.data() + i, &r, out.size() - i);
  }
}

// The number of consecutive elements coded together. A row must hold whole blocks, so
// synthetic_model checks column counts against it; random_tensor_fill calls it just for the throw.
std::uint64_t block_elements(std::uint32_t ggml_type) {
  switch (ggml_type) {
    case kGgmlF32:
    case kGgmlF16:
      return 1;
    case kGgmlQ5_0:
    case kGgmlQ8_0:
      return 32;
    case kGgmlQ4_K:
    case kGgmlQ6_K:
      return 256;
    default:
      throw std::invalid_argument("unsupported tensor type " + std::to_string(ggml_type));
  }
}

// Multiplying by an odd constant maps distinct indices to distinct values modulo 2^64, and the xor
// and the generator's mixing keep them distinct, so no two tensors of a model share a seed.
std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t index) {
  return Rng(seed ^ (index * 0xD1B54A32D192ED03ULL)).next();
}

}  // namespace

MatrixTypes uniform_types(std::uint32_t ggml_type) {
  return [ggml_type](std::uint64_t, std::string_view) { return ggml_type; };
}

// Even blocks give attn_v and ffn_down the 6-bit type: attn_v is Q6_K in block 0 and Q4_K in block
// 1. The names must match the short ones synthetic_model passes, without prefix or ".weight";
// others fall to Q4_K.
MatrixTypes common_4bit_types() {
  return [](std::uint64_t block, std::string_view name) {
    const bool strong = (name == "attn_v" || name == "ffn_down") && block % 2 == 0;
    return strong ? kGgmlQ6_K : kGgmlQ4_K;
  };
}

// Column counts here are 1024, 3072 and 16 * 128 = 2048, all multiples of 256, so both type mixes
// pass the block check. Fields not set keep ModelSpec's defaults.
ModelSpec full_size_spec(bool common_4bit) {
  ModelSpec spec;
  spec.block_count = 28;
  spec.embedding_length = 1024;
  spec.head_count = 16;
  spec.head_count_kv = 8;
  spec.key_length = 128;
  spec.feed_forward_length = 3072;
  spec.vocab_size = 151936;
  spec.token_embd_type = common_4bit ? kGgmlQ6_K : kGgmlQ8_0;
  spec.matrix_types = common_4bit ? common_4bit_types() : uniform_types(kGgmlQ8_0);
  return spec;
}

std::string byte_symbol(std::uint8_t byte) {
  // Printable bytes stand for themselves; the other 68, in order, for U+0100 onwards.
  const auto printable = [](unsigned b) {
    return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
  };
  unsigned code = byte;
  if (!printable(byte)) {
    unsigned index = 0;
    // Counts the unprintable bytes below this one. A space (32) has 32 of them, giving U+0120; a
    // newline (10) gives U+010A.
    for (unsigned b = 0; b < byte; ++b) index += printable(b) ? 0 : 1;
    code = 0x100 + index;
  }
  std::string out;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else {
    // Two UTF-8 bytes are enough, since the highest code is 0x100 + 67 = U+0143. U+0120 becomes C4
    // A0.
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return out;
}

std::string byte_symbols(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += byte_symbol(static_cast<std::uint8_t>(c));
  return out;
}

// The order matters: synthetic_vocabulary appends these last, so they take the highest ids. With
// 151936 tokens, the first of the seven has id 151929.
const std::vector<std::pair<std::string, std::int32_t>>& special_tokens() {
  static const std::vector<std::pair<std::string, std::int32_t>> specials = {
      {"<|endoftext|>", kTokenControl},    {"<|im_start|>", kTokenControl},
      {"<|im_end|>", kTokenControl},       {"<think>", kTokenUserDefined},
      {"</think>", kTokenUserDefined},     {"<tool_call>", kTokenUserDefined},
      {"</tool_call>", kTokenUserDefined},
  };
  return specials;
}

namespace {

// Byte tokens and the tokens and merges that spell a few common words left to right.
Vocabulary merged_vocabulary() {
  static const char* const kWords[] = {"he",   "hello",  " world",    " the", "the",
                                       "user", "system", "assistant", "ing",  " and",
                                       "\n\n", "  ",     "think"};
  Vocabulary v;
  std::set<std::string> known;
  for (unsigned b = 0; b < 256; ++b) {
    v.tokens.push_back(byte_symbol(static_cast<std::uint8_t>(b)));
    v.types.push_back(kTokenNormal);
    known.insert(v.tokens.back());
  }
  std::set<std::string> merges;
  for (std::string_view word : kWords) {
    std::string left = byte_symbol(static_cast<std::uint8_t>(word[0]));
    for (std::size_t k = 1; k < word.size(); ++k) {
      const std::string right = byte_symbol(static_cast<std::uint8_t>(word[k]));
      // The space can separate the two halves because byte_symbol never yields one; a space byte
      // appears as U+0120.
      const std::string merge = left + " " + right;
      // Words share prefixes, so a merge is listed once, at its first use. After "he", the word
      // "hello" adds only "he l", "hel l" and "hell o". List order is merge priority in byte-pair
      // encoding, so reordering kWords can change how text is split.
      if (merges.insert(merge).second) v.merges.push_back(merge);
      left += right;
      // Each prefix becomes a token as its merge is listed, so both halves and the result of a
      // merge are always in the vocabulary.
      if (known.insert(left).second) {
        v.tokens.push_back(left);
        v.types.push_back(kTokenNormal);
      }
    }
  }
  return v;
}

}  // namespace

std::uint64_t min_vocab_size() {
  return merged_vocabulary().tokens.size() + special_tokens().size();
}

// Ids run through the 256 byte tokens, the merged tokens, the fillers and the special tokens. No
// merge produces a filler, and a size equal to min_vocab_size() gives none.
Vocabulary synthetic_vocabulary(std::uint64_t size) {
  Vocabulary v = merged_vocabulary();
  const std::uint64_t fixed = v.tokens.size() + special_tokens().size();
  if (size < fixed) throw std::invalid_argument("vocabulary smaller than its fixed tokens");
  v.tokens.reserve(size);
  v.types.reserve(size);
  for (std::uint64_t i = 0; v.tokens.size() + special_tokens().size() < size; ++i) {
    v.tokens.push_back("filler" + std::to_string(i));
    v.types.push_back(kTokenNormal);
  }
  for (const auto& [text, type] : special_tokens()) {
    v.tokens.push_back(text);
    v.types.push_back(type);
  }
  return v;
}

TensorFill random_tensor_fill(std::uint32_t ggml_type, std::uint64_t seed) {
  block_elements(ggml_type);  // refuses unsupported types now rather than at write time
  // The generator restarts from the seed on each call, so a repeated call gives the same bytes.
  // The span must therefore cover the whole tensor: filling it in pieces would repeat the sequence
  // from its start.
  return [ggml_type, seed](std::span<std::uint8_t> out) {
    Rng rng(seed);
    switch (ggml_type) {
      case kGgmlF32:
        for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
          const std::uint32_t bits = std::bit_cast<std::uint32_t>(rng.uniform(0.75f, 1.25f));
          for (int k = 0; k < 4; ++k) out[i + k] = static_cast<std::uint8_t>(bits >> (8 * k));
        }
        return;
      case kGgmlF16:
        for (std::size_t i = 0; i + 2 <= out.size(); i += 2) put_half(out, i, rng.uniform(-1, 1));
        return;
      default:
        break;
    }
    // Codes are any bytes; only the f16 factors of each block need finite values.
    fill_random_bytes(rng, out);
    // This must follow the random fill, which would otherwise overwrite the factors. Random factor
    // bits could have an all-ones exponent, meaning infinity or NaN.
    switch (ggml_type) {
      case kGgmlQ8_0:
        for (std::size_t b = 0; b + 34 <= out.size(); b += 34) {
          // A block is a 2-byte factor and 32 signed codes, so weights stay within about 128 *
          // 6e-4 = 0.077.
          put_half(out, b, rng.uniform(0.5f, 1.5f) * 4e-4f);
        }
        break;
      case kGgmlQ5_0:
        for (std::size_t b = 0; b + 22 <= out.size(); b += 22) {
          put_half(out, b, rng.uniform(0.5f, 1.5f) * 3e-3f);
        }
        break;
      case kGgmlQ4_K:
        for (std::size_t b = 0; b + 144 <= out.size(); b += 144) {
          // The two factors scale the block's values and its minimums. The smallest, 5e-5, is a
          // subnormal half of about 839 units of 2^-24, so it doesn't round to zero.
          put_half(out, b, rng.uniform(0.5f, 1.5f) * 1e-4f);
          put_half(out, b + 2, rng.uniform(0.5f, 1.5f) * 1e-4f);
        }
        break;
      case kGgmlQ6_K:
        for (std::size_t b = 0; b + 210 <= out.size(); b += 210) {
          // In this type the factor comes last, after 208 bytes of scales and codes.
          put_half(out, b + 208, rng.uniform(0.5f, 1.5f) * 1e-4f);
        }
        break;
      default:
        break;
    }
  };
}

GgufWriter synthetic_model(const ModelSpec& spec) {
  GgufWriter w;
  const std::string& arch = spec.architecture;
  const auto u32 = [](std::uint64_t v) {
    // Throws rather than letting the cast drop the high bits.
    if (v > 0xFFFFFFFFULL) throw std::invalid_argument("hyper-parameter beyond 32 bits");
    return MetaValue::u32(static_cast<std::uint32_t>(v));
  };
  w.add_metadata("general.architecture", MetaValue::text(arch));
  w.add_metadata(arch + ".block_count", u32(spec.block_count));
  w.add_metadata(arch + ".embedding_length", u32(spec.embedding_length));
  w.add_metadata(arch + ".attention.head_count", u32(spec.head_count));
  w.add_metadata(arch + ".attention.head_count_kv", u32(spec.head_count_kv));
  w.add_metadata(arch + ".attention.key_length", u32(spec.key_length));
  w.add_metadata(arch + ".rope.freq_base", MetaValue::f32(spec.rope_freq_base));
  w.add_metadata(arch + ".attention.layer_norm_rms_epsilon", MetaValue::f32(spec.rms_epsilon));

  const Vocabulary vocab = synthetic_vocabulary(spec.vocab_size);
  w.add_metadata("tokenizer.ggml.tokens", MetaValue::texts(vocab.tokens));
  w.add_metadata("tokenizer.ggml.token_type", MetaValue::i32s(vocab.types));
  w.add_metadata("tokenizer.ggml.merges", MetaValue::texts(vocab.merges));

  std::uint64_t index = 0;
  const auto tensor = [&](std::string name, std::vector<std::uint64_t> dims, std::uint32_t type) {
    // dims[0] is the row length, the dimension that blocks divide. For example, 100 columns of
    // Q8_0 leave 100 % 32 = 4 and throw.
    if (dims[0] % block_elements(type) != 0) {
      throw std::invalid_argument(name + ": columns not a multiple of the type's block");
    }
    TensorFill fill = random_tensor_fill(type, mix_seed(spec.seed, index++));
    w.add_tensor(std::move(name), std::move(dims), type, std::move(fill));
  };

  const std::uint64_t e = spec.embedding_length;
  // The heads' total width need not equal the embedding length: the full-size spec has q = 2048
  // against e = 1024, and attn_output maps it back.
  const std::uint64_t q = spec.head_count * spec.key_length;
  const std::uint64_t kv = spec.head_count_kv * spec.key_length;
  const std::uint64_t f = spec.feed_forward_length;
  tensor("token_embd.weight", {e, spec.vocab_size}, spec.token_embd_type);
  for (std::uint64_t b = 0; b < spec.block_count; ++b) {
    const std::string prefix = "blk." + std::to_string(b) + ".";
    const auto matrix = [&](const char* name, std::uint64_t cols, std::uint64_t rows) {
      tensor(prefix + name + ".weight", {cols, rows}, spec.matrix_types(b, name));
    };
    tensor(prefix + "attn_norm.weight", {e}, kGgmlF32);
    tensor(prefix + "ffn_norm.weight", {e}, kGgmlF32);
    // These cover a single head's width, not q or kv.
    tensor(prefix + "attn_q_norm.weight", {spec.key_length}, kGgmlF32);
    tensor(prefix + "attn_k_norm.weight", {spec.key_length}, kGgmlF32);
    matrix("attn_q", e, q);
    matrix("attn_k", e, kv);
    matrix("attn_v", e, kv);
    matrix("attn_output", q, e);
    matrix("ffn_gate", e, f);
    matrix("ffn_up", e, f);
    matrix("ffn_down", f, e);
  }
  tensor("output_norm.weight", {e}, kGgmlF32);
  return w;
}

}  // namespace pelko::engine::testkit
