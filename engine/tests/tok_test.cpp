/*
 * Tests the whole tokenizer: loading it from a model file, encoding text to ids and decoding them
 * back. Small vocabularies are described by a TokenizerFile, written to a temporary file by load
 * and read again by the engine, so they take the same path as a real model. The fixture tests
 * share one tokenizer made from the default synthetic model and check special tokens and round
 * trips. The others use the 256 byte tokens plus a few extras, which makes the first extra token
 * id 256.
 */
#include "pelko/engine/tok.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pelko/base/utf8.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/testkit/gguf_writer.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::engine {
namespace {

using testkit::GgufWriter;
using testkit::MetaType;
using testkit::MetaValue;

// A model file holding only the three tokenizer keys.
struct TokenizerFile {
  std::vector<std::string> tokens;
  MetaValue types = MetaValue::i32s({});
  std::vector<std::string> merges;
  // Switching a flag off leaves the key out of the file, which is a different case from a key with
  // an empty list.
  bool with_types = true;
  bool with_merges = true;
};

Tokenizer load(const TokenizerFile& spec) {
  testkit::TempDir dir;
  GgufWriter writer;
  writer.add_metadata("tokenizer.ggml.tokens", MetaValue::texts(spec.tokens));
  if (spec.with_types) writer.add_metadata("tokenizer.ggml.token_type", spec.types);
  if (spec.with_merges) writer.add_metadata("tokenizer.ggml.merges", MetaValue::texts(spec.merges));
  writer.write_file(dir.file("tok.gguf"));
  const GgufFile file = gguf_open(dir.file("tok.gguf"));
  // The folder, the writer and the open file go away when this returns, so the tokenizer must hold
  // its own copies of the texts.
  return tokenizer_from_gguf(file);
}

// The 256 byte tokens, then `extra` tokens of type 1.
TokenizerFile byte_vocabulary(std::vector<std::string> extra = {}) {
  TokenizerFile f;
  // Token b is the symbol of byte b, so character literals can serve as expected ids in the tests.
  for (int b = 0; b < 256; ++b)
    f.tokens.push_back(testkit::byte_symbol(static_cast<std::uint8_t>(b)));
  for (auto& t : extra) f.tokens.push_back(std::move(t));
  // The count must match the tokens. A test that changes the number of tokens afterwards has to
  // set the types again.
  f.types = MetaValue::i32s(std::vector<std::int32_t>(f.tokens.size(), 1));
  return f;
}

std::string decode_all(const Tokenizer& t, const std::vector<std::uint32_t>& ids) {
  std::string bytes;
  // An id outside the vocabulary throws here and does not read past the table.
  for (auto id : ids) bytes += t.decode.at(id);
  return bytes;
}

class SyntheticTokenizer : public ::testing::Test {
 protected:
  // Building the synthetic model is shared by the suite: it is done once before its first test and
  // released after its last. The tests bind the tokenizer to a const reference, so none of them
  // changes it for the next.
  static void SetUpTestSuite() {
    testkit::TempDir dir;
    testkit::synthetic_model(testkit::ModelSpec{}).write_file(dir.file("m.gguf"));
    tokenizer_ = new Tokenizer(tokenizer_from_gguf(gguf_open(dir.file("m.gguf"))));
  }
  static void TearDownTestSuite() { delete tokenizer_; }
  static std::uint32_t special(std::string_view text) {
    for (const auto& [t, id] : tokenizer_->specials) {
      if (t == text) return id;
    }
    // ADD_FAILURE records the failure and goes on, so a value still has to be returned. The ASSERT
    // macros cannot be used in a function that returns one.
    ADD_FAILURE() << "no special " << text;
    return 0;
  }
  static inline Tokenizer* tokenizer_ = nullptr;
};

TEST_F(SyntheticTokenizer, BytesMapToTheirTokensAndSpecialsComeLongestFirst) {
  const Tokenizer& t = *tokenizer_;
  for (int b = 0; b < 256; ++b) EXPECT_EQ(t.byte_table[b], static_cast<std::uint32_t>(b));
  ASSERT_FALSE(t.specials.empty());
  for (std::size_t i = 1; i < t.specials.size(); ++i) {
    // Longest first matters when one special begins with another: tried in this order, the longer
    // text is not cut short. Specials of equal length may come in either order.
    EXPECT_GE(t.specials[i - 1].first.size(), t.specials[i].first.size());
  }
  EXPECT_EQ(t.decode[special("<|im_start|>")], "<|im_start|>");
}

TEST_F(SyntheticTokenizer, RecognisesSpecialsOnlyWhereTheyAre) {
  const Tokenizer& t = *tokenizer_;
  const auto ids = tokenize(t, "<|im_start|>user");
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], special("<|im_start|>"));
  EXPECT_EQ(decode_all(t, {ids.begin() + 1, ids.end()}), "user");
  EXPECT_EQ(ids.size(), 2u) << "\"user\" is one merged token in the synthetic vocabulary";

  // These are near misses: an unknown tag, a special without its end, lone opening brackets and
  // the empty text. They must come out as ordinary tokens and still decode to the same bytes.
  for (const char* plain : {"<foo>", "<|im_start", "<<", "a<b", ""}) {
    const auto plain_ids = tokenize(t, plain);
    for (const auto& [text, id] : t.specials) {
      EXPECT_EQ(std::count(plain_ids.begin(), plain_ids.end(), id), 0) << plain;
    }
    EXPECT_EQ(decode_all(t, plain_ids), plain);
  }
  const auto both = tokenize(t, "x<|im_end|><|im_end|>\n<think>");
  EXPECT_EQ(decode_all(t, both), "x<|im_end|><|im_end|>\n<think>");
  EXPECT_EQ(std::count(both.begin(), both.end(), special("<|im_end|>")), 2);
  EXPECT_EQ(both.back(), special("<think>"));
}

TEST_F(SyntheticTokenizer, DecodingInvertsEncodingOnRandomText) {
  const Tokenizer& t = *tokenizer_;
  std::mt19937 rng(11);
  const char32_t alphabet[] = {U'a', U'e', U'h', U'l', U'o',  U' ',          U'\n', U'\'',
                               U'1', U'<', U'é', U'Ω', U'中', U'\U0001F600', U'\t', U'!'};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    std::string bytes;
    const int length = static_cast<int>(rng() % 60);
    for (int i = 0; i < length; ++i) {
      base::utf8_append(text, alphabet[rng() % std::size(alphabet)]);
      // Random bytes are mostly not valid UTF-8, so this second string checks that broken input
      // survives as well. The fixed seed makes a failure repeatable.
      bytes.push_back(static_cast<char>(rng()));
    }
    ASSERT_EQ(decode_all(t, tokenize(t, text)), text);
    ASSERT_EQ(decode_all(t, tokenize(t, bytes)), bytes);
  }
}

TEST(TokenizerFromGguf, MergesNeedAllThreePartsAndLaterEntriesWin) {
  TokenizerFile f = byte_vocabulary({"ab", "abc"});
  f.merges = {"a b", "ab c", "x y", "a b"};  // "x y" has no joined token; "a b" twice
  const Tokenizer t = load(f);
  EXPECT_EQ(t.merges.size(), 2u);
  ASSERT_NE(t.merges.find('a', 'b'), nullptr);
  // The rank is the position in the list, and the later of the two equal entries wins, so it is 3
  // and not 0. The skipped "x y" still takes up position 2.
  EXPECT_EQ(t.merges.find('a', 'b')->rank, 3u);
  EXPECT_EQ(t.merges.find('a', 'b')->merged, 256u);
  EXPECT_EQ(t.merges.find(256, 'c')->merged, 257u);
  // "ab c" has the better rank, 1 against 3, but cannot apply until "a b" has made token 256. Then
  // 256 and c join into 257.
  EXPECT_EQ(tokenize(t, "abc"), (std::vector<std::uint32_t>{257}));
}

TEST(TokenizerFromGguf, TokenTypesSaturateAndSelectSpecials) {
  TokenizerFile f = byte_vocabulary({"<a>", "<b>", "<c>", "<d>", "plain"});
  // The types are stored as floats to show how they are turned into integers. The five after the
  // byte tokens belong to ids 256 to 260.
  std::vector<MetaValue> types(256, MetaValue::f32(1.0f));
  types.push_back(MetaValue::f32(3.9f));   // fractions dropped: control
  types.push_back(MetaValue::f32(-4.0f));  // negative: 0, an ordinary token
  types.push_back(MetaValue::f32(1e12f));  // saturates, ordinary
  types.push_back(MetaValue::f32(4.0f));   // user-defined
  types.push_back(MetaValue::f32(3.0f));   // control, but never found in text (no "<")
  // The text is replaced in place, so tokens and types still line up. It is a special without an
  // opening bracket.
  f.tokens.back() = "abc";
  f.types = MetaValue::array(MetaType::kFloat32, types);
  const Tokenizer t = load(f);
  std::vector<std::string> special_texts;
  for (const auto& [text, id] : t.specials) special_texts.push_back(text);
  // The three texts have the same length and come out in id order.
  EXPECT_EQ(special_texts, (std::vector<std::string>{"<a>", "<d>", "abc"}));
  EXPECT_EQ(t.byte_ids.at("<b>"), 257u);
  // <b> ended up with type 0, so it is not matched as a special, and with no merges in this file
  // it falls apart into its bytes.
  EXPECT_EQ(tokenize(t, "<a><b>"), (std::vector<std::uint32_t>{256, '<', 'b', '>'}));
  EXPECT_EQ(tokenize(t, "abc"), (std::vector<std::uint32_t>{'a', 'b', 'c'}));
}

TEST(TokenizerFromGguf, CharactersOutsideTheSymbolTableDecodeAsQuestionMarks) {
  const Tokenizer t = load(byte_vocabulary({"x\u20acy", "\u0100\u0120"}));
  // The euro sign is three bytes long in UTF-8 but gives a single question mark: the replacement
  // is per character.
  EXPECT_EQ(t.decode[256], "x?y");
  // The length is given because the first byte is zero and would end a plain C string.
  EXPECT_EQ(t.decode[257], std::string("\x00\x20", 2));  // the symbols of bytes 0 and 32
}

TEST(TokenizerFromGguf, AnEmptySpecialNeverMatches) {
  TokenizerFile f = byte_vocabulary({""});
  std::vector<std::int32_t> types(257, 1);
  // Type 3 makes the empty token a special. An empty text matches anywhere and moves forward by
  // nothing, so it must be passed over; "<<" gives two places where a special could start.
  types[256] = 3;
  f.types = MetaValue::i32s(types);
  const Tokenizer t = load(f);
  EXPECT_EQ(tokenize(t, "<<"), (std::vector<std::uint32_t>{'<', '<'}));
}

TEST(TokenizerFromGguf, RefusesMalformedVocabularies) {
  struct Case {
    const char* name;
    TokenizerFile file;
  };
  std::vector<Case> cases;
  {
    TokenizerFile f = byte_vocabulary();
    f.tokens.erase(f.tokens.begin() + 'q');
    // The types are rebuilt for 255 tokens, so the missing byte is the one thing wrong. Each case
    // here breaks a single point of a vocabulary that otherwise loads.
    f.types = MetaValue::i32s(std::vector<std::int32_t>(f.tokens.size(), 1));
    cases.push_back({"a byte value without a token", f});
  }
  {
    TokenizerFile f = byte_vocabulary();
    f.types = MetaValue::i32s(std::vector<std::int32_t>(100, 1));
    cases.push_back({"fewer types than tokens", f});
  }
  {
    TokenizerFile f = byte_vocabulary();
    // There are 256 texts for 256 tokens, so the count is right and the kind of value must be what
    // is refused.
    f.types = MetaValue::texts(std::vector<std::string>(256, "1"));
    cases.push_back({"types that are not numbers", f});
  }
  {
    TokenizerFile f = byte_vocabulary();
    f.merges = {"ab"};
    cases.push_back({"a merge without a space", f});
  }
  {
    TokenizerFile f = byte_vocabulary();
    f.with_merges = false;
    cases.push_back({"no merges key", f});
  }
  {
    TokenizerFile f = byte_vocabulary();
    f.with_types = false;
    cases.push_back({"no token types key", f});
  }
  {
    TokenizerFile f = byte_vocabulary();
    // A single number where a list is expected.
    f.types = MetaValue::u32(1);
    cases.push_back({"types not an array", f});
  }
  for (const auto& c : cases) {
    EXPECT_THROW(load(c.file), EngineFault) << c.name;
  }
}

}  // namespace
}  // namespace pelko::engine
