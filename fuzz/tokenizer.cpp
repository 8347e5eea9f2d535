// The tokenizer over a vocabulary of the input's making.
// Input: vocabulary lines separated by '\n' up to the first 0 byte, then the text to encode. A
// line "n…" is an ordinary token, "c…" a control token, "u…" a user-defined one, "m…" a merge
// ("left right", in byte symbols); the 256 byte tokens come first, as every model has them.
// Beyond not crashing: every id lies inside the vocabulary and the tokens spell the text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/testkit/gguf_writer.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/tok.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko::engine;
  using testkit::MetaValue;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return 0;
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
  std::vector<std::string> merges;
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(testkit::byte_symbol(static_cast<std::uint8_t>(b)));
    types.push_back(testkit::kTokenNormal);
  }
  std::string_view lines = input.substr(0, cut);
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    if (line.empty()) continue;
    const std::string rest(line.substr(1));
    switch (line.front()) {
      case 'n':
        tokens.push_back(rest), types.push_back(testkit::kTokenNormal);
        break;
      case 'c':
        tokens.push_back(rest), types.push_back(testkit::kTokenControl);
        break;
      case 'u':
        tokens.push_back(rest), types.push_back(testkit::kTokenUserDefined);
        break;
      case 'm':
        merges.push_back(rest);
        break;
      default:
        break;
    }
  }
  testkit::GgufWriter writer;
  writer.add_metadata("tokenizer.ggml.tokens", MetaValue::texts(tokens));
  writer.add_metadata("tokenizer.ggml.token_type", MetaValue::i32s(types));
  writer.add_metadata("tokenizer.ggml.merges", MetaValue::texts(merges));
  const std::string file_bytes = writer.to_bytes();
  const auto path = pelko::fuzz::scratch_file(
      "vocabulary.gguf",
      {reinterpret_cast<const std::uint8_t*>(file_bytes.data()), file_bytes.size()});
  Tokenizer tokenizer;
  try {
    GgufFile file = gguf_open(path);
    tokenizer = tokenizer_from_gguf(file);
  } catch (const EngineFault&) {
    return 0;  // a refused vocabulary
  }
  const std::string_view text = input.substr(cut + 1);
  std::string spelled;
  for (const std::uint32_t id : tokenize(tokenizer, text)) {
    PELKO_FUZZ_CHECK(id < tokenizer.decode.size());
    spelled += tokenizer.decode[id];
  }
  PELKO_FUZZ_CHECK(spelled == text);
  return 0;
}
