// GGUF writing and reading at full model size: the synthetic tool-calling-sized model (28 layers,
// 1024 wide, 151,936 tokens) in the common 4-bit mix (arg 1) or all Q8_0 (arg 0).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "pelko/engine/gguf.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace {

using namespace pelko::engine;

testkit::TempDir& folder() {
  static testkit::TempDir dir;
  return dir;
}

std::filesystem::path model_path(bool common_4bit) {
  return folder().file(common_4bit ? "full-4bit.gguf" : "full-q8.gguf");
}

// The model file, written on first use.
const std::filesystem::path& full_model(bool common_4bit) {
  // The first call writes both files, whichever mix it asks for, because the whole array is
  // initialised at once.
  static const std::filesystem::path paths[2] = {
      [] {
        testkit::synthetic_model(testkit::full_size_spec(false)).write_file(model_path(false));
        return model_path(false);
      }(),
      [] {
        testkit::synthetic_model(testkit::full_size_spec(true)).write_file(model_path(true));
        return model_path(true);
      }(),
  };
  return paths[common_4bit ? 1 : 0];
}

void BM_WriteFullSizeModel(benchmark::State& state) {
  const bool common_4bit = state.range(0) != 0;
  const auto path = folder().file("written.gguf");
  for (auto _ : state) {
    // The model is also built inside the loop, so the time covers generating it as well as writing
    // it.
    testkit::synthetic_model(testkit::full_size_spec(common_4bit)).write_file(path);
  }
  // Each pass overwrites the same path, so the size of the last file times the iterations gives
  // the bytes written. It has to be read before the file is removed.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_WriteFullSizeModel)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_GgufOpen(benchmark::State& state) {
  // Fetched before the loop, so that writing the files on first use is not timed.
  const auto& path = full_model(state.range(0) != 0);
  for (auto _ : state) {
    GgufFile file = gguf_open(path);
    benchmark::DoNotOptimize(file.metadata.size());
  }
}
BENCHMARK(BM_GgufOpen)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GgufReadAllTensors(benchmark::State& state) {
  const auto& path = full_model(state.range(0) != 0);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // Opening the file again in each pass makes the header parsing part of the measured read.
    GgufFile file = gguf_open(path);
    for (const auto& [name, info] : file.tensors) {
      bytes += static_cast<std::int64_t>(gguf_read_tensor(file, name).bytes.size());
    }
  }
  // The sum already runs over all iterations, so unlike in the write benchmark it is not
  // multiplied by their number.
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_GgufReadAllTensors)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
