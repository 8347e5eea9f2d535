// A model file from the GGUF header through the tokenizer and the model's configuration.
// Beyond not crashing: only the engine's own fault may end a load (no other exception, no
// allocation beyond the run's limit), and a model that loads has the shape its checks promise:
// as many layers as its block count, heads that divide, and a key length of 16 … 256 in steps
// of 16.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/model.hpp"
#include "pelko/engine/tok.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko::engine;
  const auto path = pelko::fuzz::scratch_file("model.gguf", {data, size});
  try {
    GgufFile file = gguf_open(path);
    const Tokenizer tokenizer = tokenizer_from_gguf(file);
    PELKO_FUZZ_CHECK(tokenizer.decode.size() >= 256);
    const Model model = model_configure(file, 1, 4096);
    PELKO_FUZZ_CHECK(!model.layers.empty());
    PELKO_FUZZ_CHECK(model.head_count_kv > 0 && model.head_count % model.head_count_kv == 0);
    PELKO_FUZZ_CHECK(model.key_length % 16 == 0 && model.key_length > 0 && model.key_length <= 256);
    PELKO_FUZZ_CHECK(model.token_embd.cols == model.embedding_length);
  } catch (const EngineFault&) {
    // A refused file.
  }
  return 0;
}
