// Metric properties and ring building on a 163842-vertex sphere, on 1 and 8
// threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include "../tests/utils/mrisurf_test_meshes.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_topology.h"

namespace {

// Built on the first call and then shared, so subdividing the icosphere is not repeated for each
// surface made from it.
const meshes::Mesh &sphereMesh() {
  static const meshes::Mesh mesh = meshes::icosphere(7, 100.0);
  return mesh;
}

// A surface as the reader leaves it: rings 1-3 with distances, 1-ring in use.
MRIS *readySurface() {
  MRIS *mris = meshes::surface(sphereMesh());
  MRISsetNeighborhoodSizeAndDist(mris, 3);
  MRISresetNeighborhoodSize(mris, 1);
  return mris;
}

void BM_MRIScomputeMetricProperties(benchmark::State &state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  // Static, so the surface is built once, outside the timed loop, and the runs at both thread
  // counts recompute the same one.
  static MRIS *mris = readySurface();
  for (auto _ : state) {
    MRIScomputeMetricProperties(mris);
    benchmark::DoNotOptimize(mris->total_area);
  }
  state.counters["vertices"] = mris->nvertices;
}
BENCHMARK(BM_MRIScomputeMetricProperties)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building the rings is the work measured, so every iteration needs a surface that does not have
// them yet; creating it is kept off the clock.
void BM_MRISsetNeighborhoodSizeAndDist3(benchmark::State &state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    MRIS *mris = meshes::surface(sphereMesh());  // surfaces are never freed
    state.ResumeTiming();
    MRISsetNeighborhoodSizeAndDist(mris, 3);
    benchmark::DoNotOptimize(mris->vertices_topology[0].v3num);
  }
}
// The fixed count bounds memory, as each iteration leaves one more surface allocated.
BENCHMARK(BM_MRISsetNeighborhoodSizeAndDist3)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_FindNeighborsCached(benchmark::State &state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  static MRIS *mris = readySurface();
  for (auto _ : state) {
    long total = 0;
#pragma omp parallel reduction(+ : total)
    {
      // Declared inside the parallel region so that each thread fills its own buffers. Three hops
      // on this mesh reach at most 6 + 12 + 18 = 36 neighbours, well under 1024.
      int vlist[1024], hops[1024];
#pragma omp for schedule(static)
      for (int vno = 0; vno < mris->nvertices; vno++)
        total += MRISfindNeighborsAtVertex(mris, vno, 3, 1024, vlist, hops);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_FindNeighborsCached)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
