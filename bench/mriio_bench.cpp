// Read and write of a 256^3 float native volume in its gzip form, with
// zlib's own streaming of the same bytes as the yardstick.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mriio.h"

namespace {

const int kSize = 256;

std::string scratch(const char *name) {
  const char *tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/mriio_bench_" + std::to_string(getpid()) +
         "_" + name;
}

// A head-like volume: smooth blobs plus a little noise, so the data
// compress about as real images do.
MRI *makeVolume() {
  MRI *m = MRIallocSequence(kSize, kSize, kSize, MRI_FLOAT, 1);
  unsigned seed = 12345;
  for (int s = 0; s < kSize; s++)
    for (int r = 0; r < kSize; r++) {
      float *row = reinterpret_cast<float *>(m->rows[s][r]);
      for (int c = 0; c < kSize; c++) {
        const double dx = c - 128.0, dy = r - 120.0, dz = s - 130.0;
        const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        seed = seed * 1103515245u + 12345u;
        const double noise = ((seed >> 16) & 0xff) / 32.0;
        row[c] = d < 90 ? static_cast<float>(80 + 30 * std::sin(d / 7) + noise) : 0.0f;
      }
    }
  return m;
}

struct Fixture {
  MRI *mri = makeVolume();
  std::string file = scratch("vol.qvz");
  Fixture() { MRIwrite(mri, file.c_str()); }
  ~Fixture() {
    MRIfree(&mri);
    // KQ_BENCH_KEEP leaves the file for a comparison with the gzip tool.
    if (!std::getenv("KQ_BENCH_KEEP"))
      std::remove(file.c_str());
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void BM_QvzRead(benchmark::State &state) {
  Fixture &f = fixture();
  for (auto _ : state) {
    MRI *m = qvxRead(f.file.c_str(), 1);
    benchmark::DoNotOptimize(m);
    MRIfree(&m);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kSize) * kSize * kSize * 4);
}
BENCHMARK(BM_QvzRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QvzWrite(benchmark::State &state) {
  Fixture &f = fixture();
  const std::string out = scratch("out.qvz");
  for (auto _ : state)
    benchmark::DoNotOptimize(qvxWrite(f.mri, out.c_str(), -1));
  std::remove(out.c_str());
  state.SetBytesProcessed(state.iterations() * int64_t(kSize) * kSize * kSize * 4);
}
BENCHMARK(BM_QvzWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The full read road: identification, the reader and the non-finite pass.
void BM_MRIreadQvz(benchmark::State &state) {
  Fixture &f = fixture();
  for (auto _ : state) {
    MRI *m = MRIread(f.file.c_str());
    benchmark::DoNotOptimize(m);
    MRIfree(&m);
  }
}
BENCHMARK(BM_MRIreadQvz)->Unit(benchmark::kMillisecond)->UseRealTime();

// zlib alone: the whole file inflated into memory, as gzip -dc does.
void BM_ZlibInflateSameFile(benchmark::State &state) {
  Fixture &f = fixture();
  std::vector<unsigned char> buf(size_t(1) << 20);
  for (auto _ : state) {
    gzFile gz = gzopen(f.file.c_str(), "rb");
    while (gzread(gz, buf.data(), static_cast<unsigned>(buf.size())) > 0) {
    }
    gzclose(gz);
  }
}
BENCHMARK(BM_ZlibInflateSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// zlib alone: the same byte count deflated at the writer's level.
void BM_ZlibDeflateSameBytes(benchmark::State &state) {
  Fixture &f = fixture();
  const std::string out = scratch("raw.gz");
  const int64_t total = f.mri->total_bytes;
  for (auto _ : state) {
    gzFile gz = gzopen(out.c_str(), "wb");
    for (int64_t off = 0; off < total; off += 1 << 20)
      gzwrite(gz, static_cast<unsigned char *>(f.mri->voxels) + off,
              static_cast<unsigned>(std::min<int64_t>(1 << 20, total - off)));
    gzclose(gz);
  }
  std::remove(out.c_str());
}
BENCHMARK(BM_ZlibDeflateSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
