/*
 * Checks that model_configure turns a GGUF file into a Model with the expected sizes and rotary
 * frequencies, and that it throws EngineFault when metadata and tensors disagree. The tests build
 * a model with GgufWriter and hand it to configure, which sends it through a real file on disk. A
 * refusal test usually starts from a valid synthetic model and adds a second entry under an
 * existing key or tensor name; the reader takes the later entry, so one property changes and the
 * rest stays valid.
 */
#include "pelko/engine/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::engine {
namespace {

using testkit::MetaValue;

// The file and its directory are destroyed on return while the Model lives on, so the tests read
// only what the Model itself holds. The context limit is fixed at 4096, which the first test
// expects back.
Model configure(const testkit::GgufWriter& writer, std::uint64_t threads = 2) {
  testkit::TempDir dir;
  writer.write_file(dir.file("m.gguf"));
  GgufFile file = gguf_open(dir.file("m.gguf"));
  return model_configure(file, threads, 4096);
}

TEST(ModelConfigure, ReadsHyperParametersWeightsAndFrequencies) {
  testkit::ModelSpec spec;
  spec.rope_freq_base = 10000.0f;
  const Model m = configure(testkit::synthetic_model(spec));
  EXPECT_EQ(m.layers.size(), spec.block_count);
  EXPECT_EQ(m.embedding_length, spec.embedding_length);
  EXPECT_EQ(m.head_count, spec.head_count);
  EXPECT_EQ(m.head_count_kv, spec.head_count_kv);
  EXPECT_EQ(m.key_length, spec.key_length);
  EXPECT_EQ(m.context_limit, 4096u);
  EXPECT_EQ(m.rms_epsilon, spec.rms_epsilon);
  EXPECT_EQ(m.token_embd.rows, spec.vocab_size);
  EXPECT_EQ(m.token_embd.cols, spec.embedding_length);
  EXPECT_EQ(m.output_norm.size(), spec.embedding_length);
  EXPECT_EQ(m.layers[1].ffn_down.cols, spec.feed_forward_length);
  EXPECT_EQ(m.layers[0].attn_q.rows, spec.head_count * spec.key_length);
  // The default of 2 threads gives 1 pool worker, and 1 thread gives 0: the pool holds one fewer
  // than the count asked for.
  EXPECT_EQ(m.pool.worker_count(), 1u);

  ASSERT_EQ(m.rope_freqs.size(), spec.key_length / 2);
  EXPECT_EQ(m.rope_freqs[0], 1.0f);
  for (std::size_t i = 0; i < m.rope_freqs.size(); ++i) {
    // Frequency i is base^(-2i / key length), with 64 written out for the spec's key length. For i
    // = 16 that is 10000^-0.5 = 0.01. The tolerance is relative, because the values shrink by
    // orders of magnitude along the vector.
    const double want = std::pow(10000.0, -2.0 * static_cast<double>(i) / 64.0);
    EXPECT_NEAR(m.rope_freqs[i], want, want * 1e-6) << i;
  }
}

TEST(ModelConfigure, EdgeShapesThatAreValid) {
  testkit::ModelSpec no_layers;
  no_layers.block_count = 0;
  EXPECT_TRUE(configure(testkit::synthetic_model(no_layers)).layers.empty());

  EXPECT_EQ(configure(testkit::synthetic_model({}), 1).pool.worker_count(), 0u);

  // Metadata keys begin with the architecture name, so a name that itself holds a dot and a hyphen
  // must still lead to the right keys.
  testkit::ModelSpec dotted;
  dotted.architecture = "test.arch-2";
  EXPECT_EQ(configure(testkit::synthetic_model(dotted)).layers.size(), 2u);

  testkit::ModelSpec odd_vocab;
  // 517 is not a multiple of any block or tile size, and the row count must come back as 517
  // rather than rounded up.
  odd_vocab.vocab_size = 517;
  odd_vocab.head_count_kv = 1;
  EXPECT_EQ(configure(testkit::synthetic_model(odd_vocab)).token_embd.rows, 517u);
}

TEST(ModelConfigure, RefusesInconsistentModels) {
  struct Case {
    const char* name;
    std::string key;
    MetaValue value;
  };
  const Case cases[] = {
      {"kv heads do not divide heads", "testarch.attention.head_count_kv", MetaValue::u32(3)},
      {"no kv heads", "testarch.attention.head_count_kv", MetaValue::u32(0)},
      {"key length not a multiple of 16", "testarch.attention.key_length", MetaValue::u32(40)},
      {"key length above 256", "testarch.attention.key_length", MetaValue::u32(512)},
      {"heads do not match attn_q", "testarch.attention.head_count", MetaValue::u32(8)},
      {"width does not match the norms", "testarch.embedding_length", MetaValue::u32(128)},
      {"more blocks than in the file", "testarch.block_count", MetaValue::u32(3)},
      {"absurd block count", "testarch.block_count", MetaValue::f64(1e30)},
      {"architecture not text", "general.architecture", MetaValue::u32(1)},
      {"count not a number", "testarch.block_count", MetaValue::text("2")},
      {"vocabulary larger than the embedding", "tokenizer.ggml.tokens",
       MetaValue::texts(std::vector<std::string>(600, "x"))},
  };
  for (const auto& c : cases) {
    testkit::GgufWriter writer = testkit::synthetic_model({});
    writer.add_metadata(c.key, c.value);  // a repeated key: the reader keeps this one
    EXPECT_THROW(configure(writer), EngineFault) << c.name;
  }
}

TEST(ModelConfigure, RefusesMatricesOfTheWrongShapeBeforeRepackingThem) {
  // A matrix of 0 columns holds no bytes whatever its row count, so only its shape can refuse it.
  const std::uint64_t huge = std::uint64_t{1} << 56;
  // Dimensions are listed columns first, so {256, 128} means 128 rows of 256 columns.
  struct Case {
    const char* name;
    std::string tensor;
    std::vector<std::uint64_t> dims;
  };
  const Case cases[] = {
      {"no columns and 2^56 rows", "blk.0.attn_q.weight", {0, huge}},
      {"gate of no columns", "blk.1.ffn_gate.weight", {0, huge}},
      {"embedding of no columns", "token_embd.weight", {0, huge}},
      {"embedding of no rows", "token_embd.weight", {256, 0}},
      {"one dimension", "blk.0.attn_k.weight", {256}},
  };
  for (const auto& c : cases) {
    testkit::GgufWriter writer = testkit::synthetic_model({});
    writer.add_tensor_bytes(c.tensor, c.dims, kGgmlQ8_0, {});  // a repeated name: this one is read
    EXPECT_THROW(configure(writer), EngineFault) << c.name;
  }
  // Whole data, but rows or columns other than the hyper-parameters and the gate give.
  const Case whole[] = {
      {"query rows", "blk.0.attn_q.weight", {256, 128}},
      {"key rows", "blk.0.attn_k.weight", {256, 64}},
      {"value rows", "blk.1.attn_v.weight", {256, 256}},
      {"output rows", "blk.0.attn_output.weight", {256, 128}},
      {"output columns", "blk.0.attn_output.weight", {512, 256}},
      {"up rows", "blk.0.ffn_up.weight", {256, 256}},
      {"down columns", "blk.1.ffn_down.weight", {256, 256}},
      {"embedding columns", "token_embd.weight", {512, 512}},
  };
  for (const auto& c : whole) {
    testkit::GgufWriter writer = testkit::synthetic_model({});
    // The fill supplies data for the full new shape, so the byte count agrees with the dimensions
    // and the mismatch with the other sizes is what remains to be refused.
    writer.add_tensor(c.tensor, c.dims, kGgmlQ8_0, testkit::random_tensor_fill(kGgmlQ8_0, 5));
    EXPECT_THROW(configure(writer), EngineFault) << c.name;
  }
}

TEST(ModelConfigure, KeyLengthsAreMultiplesOf16UpTo256) {
  // Models whose tensors all agree with the key length, so that only the length itself decides.
  const auto with_key_length = [](std::uint64_t key_length) {
    testkit::ModelSpec spec;
    spec.key_length = key_length;
    return testkit::synthetic_model(spec);
  };
  EXPECT_EQ(configure(with_key_length(256)).key_length, 256u);
  EXPECT_EQ(configure(with_key_length(16)).key_length, 16u);
  // 272 is a multiple of 16 but above 256, while 24 and 8 are below the limit but not multiples of
  // 16. The message is compared as well as the type, since a fault raised for some other reason
  // would otherwise pass.
  for (const std::uint64_t refused : {272u, 24u, 8u}) {
    try {
      configure(with_key_length(refused));
      ADD_FAILURE() << refused << " was accepted";
    } catch (const EngineFault& fault) {
      EXPECT_STREQ(fault.what(), "unsupported key length") << refused;
    }
  }
}

TEST(ModelConfigure, RefusesAMissingKeyOrTensorAndF32Norms) {
  // Only the architecture is present, so the hyper-parameters that depend on it cannot be found.
  testkit::GgufWriter missing_key;
  missing_key.add_metadata("general.architecture", MetaValue::text("testarch"));
  EXPECT_THROW(configure(missing_key), EngineFault);

  testkit::ModelSpec q8_norm_spec;
  testkit::GgufWriter norm_not_f32 = testkit::synthetic_model(q8_norm_spec);
  // The length is still 256, so it is the Q8_0 type that makes this norm unacceptable.
  norm_not_f32.add_tensor("output_norm.weight", {256}, kGgmlQ8_0,
                          testkit::random_tensor_fill(kGgmlQ8_0, 3));
  EXPECT_THROW(configure(norm_not_f32), EngineFault);
}

}  // namespace
}  // namespace pelko::engine
