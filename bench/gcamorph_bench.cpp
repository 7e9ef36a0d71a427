// A 128^3-node warp (node spacing 2) over a 256^3 image: sampling the warp
// at every voxel of the image (GCAMwriteWarpToMRI with a volume) on 1 and 8
// threads, and inverting it into the image's index maps (GCAMinvert).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>

#include "gcamorph.h"
#include "mri.h"

namespace {

const int kNodes = 128, kVoxels = 256;

// The warp and image are made once: the warp alone holds 2M nodes.
GCA_MORPH *warp() {
  static GCA_MORPH *g = [] {
    GCA_MORPH *w = GCAMalloc(kNodes, kNodes, kNodes);
    w->spacing = 2;
    w->image.width = w->image.height = w->image.depth = kVoxels;
    for (int x = 0; x < kNodes; x++)
      for (int y = 0; y < kNodes; y++)
        for (int z = 0; z < kNodes; z++) {
          GCA_MORPH_NODE &n = w->nodes[x][y][z];
          n.origx = 2 * x, n.origy = 2 * y, n.origz = 2 * z;
          // A smooth displacement of up to 1.5 voxels.
          n.x = n.origx + 1.5 * std::sin(x * 0.05) * std::cos(z * 0.04);
          n.y = n.origy + 1.0 * std::sin(y * 0.07 + x * 0.01);
          n.z = n.origz - 0.75 * std::cos(z * 0.03 + y * 0.02);
        }
    return w;
  }();
  return g;
}

MRI *image(int frames) {
  static MRI *one = nullptr, *three = nullptr;
  MRI *&m = frames == 1 ? one : three;
  if (!m)
    m = MRIallocSequence(kVoxels, kVoxels, kVoxels, MRI_FLOAT, frames);
  return m;
}

void BM_SampleWarpIntoVolume(benchmark::State &state) {
  GCA_MORPH *g = warp();
  MRI *out = image(3);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(GCAMwriteWarpToMRI(g, out));
  omp_set_num_threads(saved);
  state.SetItemsProcessed(state.iterations() * int64_t(kVoxels) * kVoxels * kVoxels);
}
BENCHMARK(BM_SampleWarpIntoVolume)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InvertWarp(benchmark::State &state) {
  GCA_MORPH *g = warp();
  MRI *target = image(1);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    GCAMfreeInverse(g);
    GCAMinvert(g, target);
  }
  omp_set_num_threads(saved);
  state.SetItemsProcessed(state.iterations() * int64_t(kNodes) * kNodes * kNodes);
}
BENCHMARK(BM_InvertWarp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
