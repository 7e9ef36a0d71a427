// Byte reversal of voxel blocks and the table arctangent of the metric loops.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bfileio.h"
#include "utils.h"

// Two separate timings. One reverses the bytes of a 64 MiB buffer for item sizes of 2, 4 and 8;
// the other sums an arctangent over 4096 fixed pairs, taking the function as an argument so that
// the table version and std::atan2 run the same loop.
static void BM_ByteSwap(benchmark::State &state) {
  const int itemSize = static_cast<int>(state.range(0));
  std::vector<unsigned char> buf(size_t(64) << 20, 0x5A);
  for (auto _ : state) {
    ByteSwapBuf(buf.data(), static_cast<long>(buf.size()), itemSize);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_ByteSwap)->Arg(2)->Arg(4)->Arg(8);

static void BM_Atan2(benchmark::State &state, float (*fn)(float, float)) {
  std::vector<float> y(4096), x(4096);
  for (size_t i = 0; i < y.size(); ++i) {
    // The sine makes about 6.5 turns and the cosine about 8.5, so the pairs fall in all four
    // quadrants.
    y[i] = std::sin(0.01f * i);
    x[i] = std::cos(0.013f * i);
  }
  for (auto _ : state) {
    float sum = 0;
    for (size_t i = 0; i < y.size(); ++i)
      sum += fn(y[i], x[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(y.size()));
}
BENCHMARK_CAPTURE(BM_Atan2, table, fastApproxAtan2f);
BENCHMARK_CAPTURE(BM_Atan2, libm, [](float y, float x) { return std::atan2(y, x); });
