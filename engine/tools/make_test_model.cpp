// pelko-test-model: writes a small synthetic model file (random weights, byte-level vocabulary)
// for smoke runs of the engine.
#include <charconv>
#include <iostream>
#include <string_view>

#include "pelko/engine/gguf.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"

// Exits with 2 for a wrong command line and 1 when building or writing the model throws.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: pelko-test-model OUT.gguf [SEED]\n";
    return 2;
  }
  pelko::engine::testkit::ModelSpec spec;
  if (argc == 3) {
    const std::string_view seed = argv[2];
    // Without a SEED the spec keeps its own default. The end check makes the whole argument count:
    // "12x" parses as 12 but stops before the x, so it is refused.
    const auto [end, error] = std::from_chars(seed.data(), seed.data() + seed.size(), spec.seed);
    if (error != std::errc() || end != seed.data() + seed.size()) {
      std::cerr << "usage: pelko-test-model OUT.gguf [SEED]\n";
      return 2;
    }
  }
  try {
    pelko::engine::testkit::synthetic_model(spec).write_file(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "could not write " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
