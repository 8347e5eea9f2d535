/*
 * Tests the helpers that other engine tests build their model files with: half-float conversion,
 * the synthetic vocabulary and the synthetic model. The model tests go through the engine's own
 * reader: a ModelSpec becomes a GgufWriter, the writer's output goes to a temporary file, and
 * gguf_open reads it back for comparison. Keys, tensor names, shapes, types and bytes are
 * compared, so a writer and a reader that disagree are caught here. A full-size model is checked
 * through its header alone, which avoids writing its tensor data.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/testkit/gguf_writer.hpp"
#include "pelko/engine/testkit/half.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::engine {
namespace {

using namespace testkit;

// A half has 10 fraction bits, and a value exactly between two halves goes to the one whose last
// bit is 0. The table pairs values at, just below or just above such midpoints, at both ends of
// the range.
TEST(Half, ConvertsWithRoundingSubnormalsInfinityAndNan) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},  // below the halfway point
      {65520.0f, 0x7C00},  // halfway rounds to even: infinity
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {0x1p-14f, 0x0400},         // smallest normal
      {0x1p-24f, 0x0001},         // smallest subnormal
      {0x1p-25f, 0x0000},         // halfway to it rounds to even: 0
      {0x1.8p-25f, 0x0001},       // above halfway
      {0x3p-25f, 0x0002},         // 1.5 units rounds to even: 2
      {0x1.ffcp-15f, 0x0400},     // largest subnormal rounds up to normal
      {1.0f + 0x1p-11f, 0x3C00},  // halfway between 1 and next: even
      {1.0f + 0x3p-11f, 0x3C02},  // halfway, odd below: rounds up
      {0.1f, 0x2E66},
  };
  for (const Case& c : cases) {
    // Comparing bits and not floats tells −0 from 0, which are equal as numbers.
    EXPECT_EQ(float_to_half(c.value), c.bits) << c.value;
  }
  const std::uint16_t nan = float_to_half(std::numeric_limits<float>::quiet_NaN());
  // A NaN has many encodings, so the test asks for what defines one: all exponent bits set and a
  // fraction that is not zero.
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x03FF, 0);
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  EXPECT_TRUE(std::isnan(half_to_float(0xFC01)));
  // Every finite half survives the round trip exactly.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    // NaNs are left out because their fraction bits need not survive the conversion. The two
    // infinities have a zero fraction and stay in. The counter is 32 bits wide since a 16-bit one
    // would wrap before reaching 0x10000 and the loop would not end.
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) continue;
    ASSERT_EQ(float_to_half(half_to_float(static_cast<std::uint16_t>(h))), h) << h;
  }
  EXPECT_EQ(half_to_float(0x0001), 0x1p-24f);
  // The largest subnormal: 1023 units of 2^-24.
  EXPECT_EQ(half_to_float(0x03FF), 0x1.ff8p-15f);
  EXPECT_EQ(half_to_float(0xC000), -2.0f);
}

TEST(SyntheticVocabulary, ByteTokensMergesAndSpecials) {
  const Vocabulary v = synthetic_vocabulary(400);
  ASSERT_EQ(v.tokens.size(), 400u);
  ASSERT_EQ(v.types.size(), 400u);
  // The id of a byte's token is the byte value. Bytes without a printable form of their own take
  // code points from U+0100 upwards in byte order; 0 to 32 are the first 33 of them, so the space
  // gets 0x100 + 32 = U+0120.
  EXPECT_EQ(v.tokens[' '], "\xc4\xa0");   // U+0120
  EXPECT_EQ(v.tokens['\n'], "\xc4\x8a");  // U+010A
  EXPECT_EQ(v.tokens[0], "\xc4\x80");     // U+0100
  EXPECT_EQ(v.tokens[173], "\xc5\x83");   // U+0143, the last of the 68
  EXPECT_EQ(v.tokens['A'], "A");
  // Byte 0xE9 is printable in Latin-1 and stands for itself, but the token is UTF-8 text and so
  // takes two bytes.
  EXPECT_EQ(v.tokens[0xE9], "\xc3\xa9");
  // The set drops duplicates, so equal sizes mean that no token text occurs twice.
  EXPECT_EQ(std::set<std::string>(v.tokens.begin(), v.tokens.end()).size(), v.tokens.size());

  // Every merge joins two tokens into a third.
  const std::set<std::string> known(v.tokens.begin(), v.tokens.end());
  for (const std::string& m : v.merges) {
    const auto space = m.find(' ');
    // This has to stop the test. With no space found, space + 1 wraps to 0 and both substr calls
    // would return the whole merge.
    ASSERT_NE(space, std::string::npos) << m;
    EXPECT_TRUE(known.contains(m.substr(0, space))) << m;
    EXPECT_TRUE(known.contains(m.substr(space + 1))) << m;
    EXPECT_TRUE(known.contains(m.substr(0, space) + m.substr(space + 1))) << m;
  }
  EXPECT_TRUE(known.contains(byte_symbols(" world")));

  const auto& specials = special_tokens();
  for (std::size_t i = 0; i < specials.size(); ++i) {
    // The specials fill the last ids in the order of the list, so entry i sits at size − count + i
    // and the last one at id 399.
    const std::size_t id = v.tokens.size() - specials.size() + i;
    EXPECT_EQ(v.tokens[id], specials[i].first);
    EXPECT_EQ(v.types[id], specials[i].second);
  }
  EXPECT_THROW(synthetic_vocabulary(min_vocab_size() - 1), std::invalid_argument);
  // The smallest size is itself accepted, which fixes the limit from both sides.
  EXPECT_EQ(synthetic_vocabulary(min_vocab_size()).tokens.size(), min_vocab_size());
}

// Whether every block's f16 factors are finite.
bool blocks_valid(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
  // Halves are stored low byte first. The caller must make sure that at + 1 is inside the bytes.
  const auto half_at = [&](std::size_t at) {
    return half_to_float(static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8));
  };
  struct Layout {
    // The size of one block in bytes, and the offsets within it at which a half starts.
    std::size_t block;
    std::vector<std::size_t> halves;
  };
  Layout layout;
  switch (type) {
    case kGgmlQ8_0:
      layout = {34, {0}};
      break;
    case kGgmlQ5_0:
      layout = {22, {0}};
      break;
    case kGgmlQ4_K:
      layout = {144, {0, 2}};
      break;
    case kGgmlQ6_K:
      // In this type the factor comes last: 210 − 2 = 208.
      layout = {210, {208}};
      break;
    default:
      return false;
  }
  // A partial block at the end would make half_at read past the vector. An empty tensor passes
  // this test and the loop, and counts as valid.
  if (bytes.size() % layout.block != 0) return false;
  for (std::size_t b = 0; b < bytes.size(); b += layout.block) {
    for (std::size_t h : layout.halves) {
      // Zero and negative factors are refused too, which is stricter than being finite. NaN fails
      // the isfinite test.
      if (!std::isfinite(half_at(b + h)) || half_at(b + h) <= 0) return false;
    }
  }
  return true;
}

TEST(SyntheticModel, HasExactlyTheKeysAndTensorsTheEngineReads) {
  ModelSpec spec;
  // Four types are mixed, and attn_v changes between blocks, so a generator that ignored either
  // the block number or the name would be caught below.
  spec.matrix_types = [](std::uint64_t block, std::string_view name) -> std::uint32_t {
    if (name == "attn_q") return kGgmlQ5_0;
    if (name == "attn_v") return block == 0 ? kGgmlQ6_K : kGgmlQ4_K;
    if (name == "ffn_down") return kGgmlQ4_K;
    return kGgmlQ8_0;
  };
  const GgufWriter writer = synthetic_model(spec);
  TempDir dir;
  writer.write_file(dir.file("model.gguf"));
  // No partial file may remain next to the finished one.
  EXPECT_FALSE(std::filesystem::exists(dir.file("model.gguf.part")));
  GgufFile file = gguf_open(dir.file("model.gguf"));

  std::set<std::string> keys;
  for (const auto& [key, value] : file.metadata) keys.insert(key);
  // Comparing whole sets fails on an extra key as well as on a missing one.
  EXPECT_EQ(keys, (std::set<std::string>{
                      "general.architecture", "testarch.block_count", "testarch.embedding_length",
                      "testarch.attention.head_count", "testarch.attention.head_count_kv",
                      "testarch.attention.key_length", "testarch.rope.freq_base",
                      "testarch.attention.layer_norm_rms_epsilon", "tokenizer.ggml.tokens",
                      "tokenizer.ggml.token_type", "tokenizer.ggml.merges"}));
  EXPECT_EQ(*gguf_get(file, "general.architecture").text(), "testarch");
  EXPECT_EQ(*gguf_get(file, "testarch.block_count").number(), 2);
  EXPECT_EQ(*gguf_get(file, "testarch.attention.key_length").number(), 64);
  EXPECT_EQ(*gguf_get(file, "testarch.rope.freq_base").number(), 1e6);
  // The value is stored as a 32-bit float, and 1e-6 has no exact float form, so the expected
  // number takes the same rounding. 1e6 above is exact and needs no cast.
  EXPECT_EQ(*gguf_get(file, "testarch.attention.layer_norm_rms_epsilon").number(),
            static_cast<double>(1e-6f));
  const auto& tokens = *gguf_get(file, "tokenizer.ggml.tokens").array();
  const auto& types = *gguf_get(file, "tokenizer.ggml.token_type").numbers();
  ASSERT_EQ(tokens.size(), 512u);
  ASSERT_EQ(types.size(), 512u);
  EXPECT_EQ(*tokens[511].text(), "</tool_call>");
  EXPECT_EQ(types[511], kTokenUserDefined);
  EXPECT_FALSE(gguf_get(file, "tokenizer.ggml.merges").array()->empty());

  struct Expected {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type;
  };
  std::vector<Expected> expected = {{"token_embd.weight", {256, 512}, kGgmlQ8_0},
                                    {"output_norm.weight", {256}, kGgmlF32}};
  for (std::uint64_t b = 0; b < 2; ++b) {
    const std::string p = "blk." + std::to_string(b) + ".";
    // The first dimension is the input width and the second the output width. That is why ffn_down
    // has 512 and 256 the other way round from ffn_up.
    const std::vector<Expected> layer = {
        {p + "attn_norm.weight", {256}, kGgmlF32},
        {p + "ffn_norm.weight", {256}, kGgmlF32},
        {p + "attn_q_norm.weight", {64}, kGgmlF32},
        {p + "attn_k_norm.weight", {64}, kGgmlF32},
        {p + "attn_q.weight", {256, 256}, kGgmlQ5_0},
        {p + "attn_k.weight", {256, 128}, kGgmlQ8_0},
        {p + "attn_v.weight", {256, 128}, b == 0 ? kGgmlQ6_K : kGgmlQ4_K},
        {p + "attn_output.weight", {256, 256}, kGgmlQ8_0},
        {p + "ffn_gate.weight", {256, 512}, kGgmlQ8_0},
        {p + "ffn_up.weight", {256, 512}, kGgmlQ8_0},
        {p + "ffn_down.weight", {512, 256}, kGgmlQ4_K},
    };
    expected.insert(expected.end(), layer.begin(), layer.end());
  }
  // The names in the list are distinct, so equal counts together with finding each name below mean
  // that the file has no other tensor.
  EXPECT_EQ(file.tensors.size(), expected.size());
  for (const Expected& e : expected) {
    ASSERT_TRUE(file.tensors.contains(e.name)) << e.name;
    const TensorData t = gguf_read_tensor(file, e.name);
    EXPECT_EQ(t.dims, e.dims) << e.name;
    EXPECT_EQ(t.ggml_type, e.type) << e.name;
    // These bytes went through the file and back, so a wrong offset or alignment shows up here
    // even if the shape and type are right.
    EXPECT_EQ(t.bytes, writer.tensor_bytes(e.name)) << e.name;
    if (e.type == kGgmlF32) {
      for (float v : gguf_tensor_f32(file, e.name)) {
        EXPECT_TRUE(v >= 0.75f && v <= 1.25f) << e.name;
      }
    } else {
      EXPECT_TRUE(blocks_valid(e.type, t.bytes)) << e.name;
    }
  }
}

TEST(SyntheticModel, DottedArchitectureIsUsedVerbatimAsThePrefix) {
  ModelSpec spec;
  spec.architecture = "test.arch-2";
  // With no blocks just the token embedding and the output norm are left, which gives the 2
  // tensors expected at the end.
  spec.block_count = 0;
  spec.vocab_size = min_vocab_size();
  TempDir dir;
  synthetic_model(spec).write_file(dir.file("dotted.gguf"));
  const GgufFile file = gguf_open(dir.file("dotted.gguf"));
  EXPECT_EQ(*gguf_get(file, "general.architecture").text(), "test.arch-2");
  EXPECT_EQ(*gguf_get(file, "test.arch-2.block_count").number(), 0);
  EXPECT_EQ(*gguf_get(file, "test.arch-2.attention.head_count_kv").number(), 2);
  EXPECT_EQ(file.tensors.size(), 2u);
}

TEST(SyntheticModel, SameSpecGivesTheSameBytes) {
  ModelSpec spec;
  spec.block_count = 1;
  const std::string a = synthetic_model(spec).to_bytes();
  EXPECT_EQ(a, synthetic_model(spec).to_bytes());
  // Nothing but the seed changes, so the difference must come from the generated data.
  spec.seed = 2;
  EXPECT_NE(a, synthetic_model(spec).to_bytes());
}

TEST(SyntheticModel, RefusesTypesThatDoNotFitTheColumns) {
  ModelSpec spec;
  spec.embedding_length = 96;  // a multiple of 32 but not of 256
  spec.head_count = 3;
  spec.head_count_kv = 1;
  spec.key_length = 32;
  // The same shape works with the default types, so the failure below is due to the block size: 96
  // is 3 × 32, but a Q4_K block covers 256 values.
  EXPECT_NO_THROW(synthetic_model(spec));
  spec.matrix_types = uniform_types(kGgmlQ4_K);
  EXPECT_THROW(synthetic_model(spec), std::invalid_argument);
}

TEST(SyntheticModel, FullSizeTableWithTheCommon4BitMix) {
  const ModelSpec spec = full_size_spec(true);
  const GgufWriter writer = synthetic_model(spec);
  // The header alone: the table names data past its end, which only a tensor read refuses.
  TempDir dir;
  write_bytes(dir.file("header.gguf"), writer.header());
  GgufFile file = gguf_open(dir.file("header.gguf"));
  EXPECT_EQ(file.data_offset, writer.data_offset());
  EXPECT_EQ(gguf_get(file, "tokenizer.ggml.tokens").array()->size(), 151936u);
  EXPECT_EQ(*gguf_get(file, "testarch.block_count").number(), 28);
  EXPECT_EQ(*gguf_get(file, "testarch.embedding_length").number(), 1024);
  EXPECT_EQ(*gguf_get(file, "testarch.attention.head_count").number(), 16);
  EXPECT_EQ(*gguf_get(file, "testarch.attention.head_count_kv").number(), 8);
  // A block has 4 norms and 7 matrices, 11 tensors, so the table lists 2 + 28 × 11 = 310.
  EXPECT_EQ(file.tensors.size(), 2u + 28u * 11u);

  const auto& embd = file.tensors.at("token_embd.weight");
  EXPECT_EQ(embd.dims, (std::vector<std::uint64_t>{1024, 151936}));
  EXPECT_EQ(embd.ggml_type, kGgmlQ6_K);
  EXPECT_EQ(file.tensors.at("blk.0.attn_q.weight").dims, (std::vector<std::uint64_t>{1024, 2048}));
  EXPECT_EQ(file.tensors.at("blk.27.ffn_down.weight").dims,
            (std::vector<std::uint64_t>{3072, 1024}));
  int strong = 0;
  for (int b = 0; b < 28; ++b) {
    const std::string p = "blk." + std::to_string(b) + ".";
    const std::uint32_t v = file.tensors.at(p + "attn_v.weight").ggml_type;
    // attn_v and ffn_down change type together: Q6_K in 14 of the 28 blocks, while the other
    // matrices checked here stay Q4_K.
    EXPECT_EQ(file.tensors.at(p + "ffn_down.weight").ggml_type, v);
    EXPECT_EQ(file.tensors.at(p + "attn_q.weight").ggml_type, kGgmlQ4_K);
    EXPECT_EQ(file.tensors.at(p + "ffn_up.weight").ggml_type, kGgmlQ4_K);
    strong += v == kGgmlQ6_K ? 1 : 0;
  }
  EXPECT_EQ(strong, 14);
  EXPECT_THROW(gguf_read_tensor(file, "token_embd.weight"), EngineFault);

  const ModelSpec q8 = full_size_spec(false);
  EXPECT_EQ(q8.token_embd_type, kGgmlQ8_0);
  EXPECT_EQ(q8.matrix_types(5, "ffn_down"), kGgmlQ8_0);
}

}  // namespace
}  // namespace pelko::engine
