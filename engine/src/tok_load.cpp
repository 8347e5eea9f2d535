// Building the tokenizer from a model file's metadata.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pelko/base/utf8.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/tok.hpp"

namespace pelko::engine {
namespace {

constexpr std::uint32_t kTypeControl = 3;
constexpr std::uint32_t kTypeUserDefined = 4;

// The printable character of each byte value, and the way back.
struct SymbolTable {
  // The two maps are exact inverses: the 256 characters are all different, so no emplace into
  // byte_of is dropped.
  std::array<char32_t, 256> char_of{};
  std::unordered_map<char32_t, std::uint8_t> byte_of;

  SymbolTable() {
    // Bytes without a printable character of their own take code points from U+0100 up, in byte
    // order: byte 0 becomes U+0100 and the space, byte 32, becomes U+0120.
    char32_t spare = 0x100;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
      char_of[b] = printable ? static_cast<char32_t>(b) : spare++;
      byte_of.emplace(char_of[b], static_cast<std::uint8_t>(b));
    }
  }

  // The bytes a vocabulary entry stands for; characters outside the table become "?".
  std::string bytes_of(std::string_view text) const {
    std::string bytes;
    bytes.reserve(text.size());
    while (!text.empty()) {
      const base::Utf8Char c = base::utf8_decode(text);
      const auto found = c.valid ? byte_of.find(c.value) : byte_of.end();
      bytes.push_back(found == byte_of.end() ? '?' : static_cast<char>(found->second));
      // Progress depends on utf8_decode giving a length of at least 1 for invalid input too.
      text.remove_prefix(c.length);
    }
    return bytes;
  }
};

const GgufValue::Array& array_at(const GgufFile& file, std::string_view key) {
  const GgufValue::Array* array = gguf_get(file, key).array();
  if (array == nullptr) engine_fail(std::string(key) + " is not an array");
  return *array;
}

// A numeric token type as u32: negative gives 0, too large the maximum, fractions are dropped.
std::uint32_t saturate_u32(double value) {
  // Written as a negation so that NaN also gives 0; casting NaN to an integer is undefined.
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Works in dependency order: the token loop fills id_of_text and byte_ids, the merges are resolved
// through the first and byte_table through the second. A token's id is its index in the tokens
// array.
Tokenizer tokenizer_from_gguf(const GgufFile& file) {
  const GgufNumbers* types = gguf_get(file, "tokenizer.ggml.token_type").numbers();
  if (types == nullptr) engine_fail("tokenizer.ggml.token_type is not an array of numbers");
  const GgufValue::Array& tokens = array_at(file, "tokenizer.ggml.tokens");
  // The largest id is thus 0xFFFFFFFE, which leaves 0xFFFFFFFF free as the encoder's kNone mark.
  if (tokens.size() > std::numeric_limits<std::uint32_t>::max()) engine_fail("too many tokens");

  const SymbolTable symbols;
  Tokenizer t;
  // The keys are views of strings owned by `file`, so they hold only while it is unchanged.
  std::unordered_map<std::string_view, std::uint32_t> id_of_text;
  id_of_text.reserve(tokens.size());
  t.decode.resize(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string* text = tokens[i].text();
    if (text == nullptr) engine_fail("token is not text");
    if (i >= types->size()) engine_fail("token type missing");
    const auto id = static_cast<std::uint32_t>(i);
    const std::uint32_t type = saturate_u32((*types)[i]);
    // When a text occurs twice, the later id wins.
    id_of_text.insert_or_assign(*text, id);
    if (type == kTypeControl || type == kTypeUserDefined) {
      // Special tokens keep their text verbatim and stay out of byte_ids, so they can't serve as
      // the token of a single byte below.
      t.specials.emplace_back(*text, id);
      t.decode[i] = *text;
    } else {
      t.decode[i] = symbols.bytes_of(*text);
      t.byte_ids.insert_or_assign(t.decode[i], id);
    }
  }

  const GgufValue::Array& merges = array_at(file, "tokenizer.ggml.merges");
  std::string joined;
  for (std::size_t r = 0; r < merges.size(); ++r) {
    const std::string* entry = merges[r].text();
    if (entry == nullptr) engine_fail("merge is not text");
    // Splits at the first space: "th e" gives "th" and "e", and joined becomes "the".
    const std::size_t space = entry->find(' ');
    if (space == std::string::npos) engine_fail("merge without a space");
    const std::string_view left(entry->data(), space);
    const std::string_view right(entry->data() + space + 1, entry->size() - space - 1);
    joined.assign(left).append(right);
    const auto l = id_of_text.find(left);
    const auto rt = id_of_text.find(right);
    const auto m = id_of_text.find(joined);
    // A skipped merge leaves a gap in the ranks, which does no harm because only their order
    // counts.
    if (l == id_of_text.end() || rt == id_of_text.end() || m == id_of_text.end()) continue;
    t.merges.insert(l->second, rt->second, {static_cast<std::uint32_t>(r), m->second});
  }

  // Encoding starts from one token per byte, so a vocabulary that lacks any byte is refused here.
  for (int b = 0; b < 256; ++b) {
    const auto found = t.byte_ids.find(std::string(1, static_cast<char>(b)));
    if (found == t.byte_ids.end()) engine_fail("no token for byte " + std::to_string(b));
    t.byte_table[b] = found->second;
  }
  // tokenize takes the first special that matches, so longer ones must come before their own
  // prefixes. Equal lengths stay in id order.
  std::stable_sort(t.specials.begin(), t.specials.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return t;
}

}  // namespace pelko::engine
