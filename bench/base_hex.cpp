#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "pelko/base/hex.hpp"

namespace {

void BM_HexEncode(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(pelko::base::hex_encode(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HexEncode)->Arg(32)->Arg(4096);

}  // namespace
