// The flat-array metric-property calculator: agreement with the sphere and
// the classic path, the degenerate-normal jitter, plane orientation, and
// results that do not depend on the thread count.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mrisurf_metricProperties.h"
#include "mrisurf_metricProperties_faster.h"
#include "mrisurf_test_meshes.h"
#include "mrisurf_topology.h"

namespace {

// An n x n grid of unit squares in z = 0, faces counter-clockwise seen from +z.
meshes::Mesh grid(int n) {
  meshes::Mesh m;
  for (int j = 0; j <= n; j++)
    for (int i = 0; i <= n; i++) m.pos.push_back({float(i), float(j), 0});
  const auto at = [n](int i, int j) { return j * (n + 1) + i; };
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      m.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      m.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  return m;
}

MRIS *sphere(MRIS_Status status) {
  MRIS *s = meshes::surface(meshes::icosphere(3, 100), status);
  MRISsetNeighborhoodSizeAndDist(s, 2);
  s->radius = MRISaverageRadius(s);
  return s;
}

// Every float the calculator writes, for bitwise comparisons.
std::vector<float> fields(const MRIS *s) {
  std::vector<float> out = {s->total_area, s->neg_area, s->xlo, s->xhi, s->zctr,
                            static_cast<float>(s->avg_vertex_dist), static_cast<float>(s->std_vertex_dist),
                            static_cast<float>(s->avg_vertex_area)};
  for (int vno = 0; vno < s->nvertices; vno++) {
    const VERTEX &v = s->vertices[vno];
    out.insert(out.end(), {v.x, v.y, v.z, v.nx, v.ny, v.nz, v.area, v.origarea});
    for (int k = 0; k < s->vertices_topology[vno].vtotal; k++) out.push_back(v.dist[k]);
  }
  for (int fno = 0; fno < s->nfaces; fno++) {
    const FACE &f = s->faces[fno];
    out.insert(out.end(), {f.area, f.angle[0], f.angle[1], f.angle[2], getFaceNorm(s, fno)->nz});
  }
  return out;
}

}  // namespace

TEST(MrisurfMetricFaster, SphereMatchesTheClassicPath) {
  MRIS *fast = sphere(MRIS_SPHERE), *classic = sphere(MRIS_SPHERE);
  MRIScomputeMetricPropertiesFaster(fast);
  MRIScomputeMetricProperties(classic);
  EXPECT_FLOAT_EQ(fast->total_area, static_cast<float>(4 * M_PI * fast->radius * fast->radius));
  EXPECT_NEAR(fast->avg_vertex_dist, classic->avg_vertex_dist, 1e-4 * classic->avg_vertex_dist);
  for (int vno = 0; vno < fast->nvertices; vno++) {
    const VERTEX &a = fast->vertices[vno], &b = classic->vertices[vno];
    ASSERT_NEAR(a.nx, b.nx, 1e-3);
    ASSERT_NEAR(a.nz, b.nz, 1e-3);
    ASSERT_NEAR(a.area, b.area, 1e-3 * b.area);
    ASSERT_EQ(a.x, b.x);  // nothing degenerate: positions untouched
    for (int k = 0; k < fast->vertices_topology[vno].vtotal; k++) ASSERT_NEAR(a.dist[k], b.dist[k], 1e-3 * b.dist[k]);
  }
  EXPECT_EQ(fast->dist_nsize, fast->nsize);
  for (MRIS *s : {fast, classic}) meshes::discard(s);
}

TEST(MrisurfMetricFaster, ResultsDoNotDependOnTheThreadCount) {
  std::vector<float> reference;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    MRIS *s = sphere(MRIS_SURFACE);
    MRIScomputeMetricPropertiesFaster(s);
    const std::vector<float> f = fields(s);
    if (reference.empty()) reference = f;
    ASSERT_EQ(f.size(), reference.size());
    EXPECT_EQ(std::memcmp(f.data(), reference.data(), f.size() * sizeof(float)), 0);
    meshes::discard(s);
  }
  omp_set_num_threads(1);
}

TEST(MrisurfMetricFaster, EnvironmentSwitchSelectsTheCalculator) {
  MRIS *direct = sphere(MRIS_SURFACE), *switched = sphere(MRIS_SURFACE);
  MRIScomputeMetricPropertiesFaster(direct);
  setenv("KQ_FASTER_MP", "1", 1);
  MRIScomputeMetricProperties(switched);
  unsetenv("KQ_FASTER_MP");
  EXPECT_EQ(fields(direct), fields(switched));
  for (MRIS *s : {direct, switched}) meshes::discard(s);
}

// Two faces over the same triangle in opposite orders: their normals cancel
// at every corner, so the corners are jittered, alike on every run, by at
// most 0.001; on a plane z stays.
TEST(MrisurfMetricFaster, CancellingNormalsAreJitteredDeterministically) {
  meshes::Mesh fold;
  fold.pos = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  fold.faces = {{0, 1, 2}, {0, 2, 1}};
  for (MRIS_Status status : {MRIS_SURFACE, MRIS_PLANE}) {
    SCOPED_TRACE(status == MRIS_PLANE ? "plane" : "surface");
    std::vector<float> first;
    for (int run = 0; run < 2; run++) {
      MRIS *s = meshes::surface(fold, status);
      MetricPropertiesCalculator calc(s, 0.001);
      calc.init();
      calc.compute();
      calc.transfer();
      EXPECT_TRUE(calc.positionsMoved);
      EXPECT_EQ(calc.jitterInZ, status != MRIS_PLANE);
      std::vector<float> pos;
      for (int vno = 0; vno < 3; vno++) {
        const VERTEX &v = s->vertices[vno];
        EXPECT_NEAR(v.x, fold.pos[vno][0], 5 * 0.001 + 1e-6);
        EXPECT_NEAR(v.y, fold.pos[vno][1], 5 * 0.001 + 1e-6);
        if (status == MRIS_PLANE) {
          EXPECT_EQ(v.z, 0);
        }
        pos.insert(pos.end(), {v.x, v.y, v.z});
      }
      EXPECT_NE(pos[0], 0.0f);
      if (run == 0) {
        first = pos;
      } else {
        EXPECT_EQ(pos, first);
      }
      meshes::discard(s);
    }
  }
}

TEST(MrisurfMetricFaster, JitterIsTheHashedOffset) {
  MRIS *s = meshes::surface(grid(1));
  MetricPropertiesCalculator calc(s, 0.001);
  calc.init();
  int counter = 0;
  calc.moveVertexRandomly(0, 0, &counter);
  EXPECT_EQ(counter, 3);
  calc.transfer();  // positions are written back only after a real jitter
  EXPECT_EQ(s->vertices[0].x, 0);
  calc.jitterInZ = false;
  calc.moveVertexRandomly(0, 1, &counter);
  EXPECT_EQ(counter, 5);
  meshes::discard(s);
}

// One face of a plane turned over: its area counts as negative, its cached
// original area as negative original area, and its corners' neg follows
// their normals.
TEST(MrisurfMetricFaster, PlaneOrientationCountsTurnedFaces) {
  MRIS *s = meshes::surface(grid(2), MRIS_PLANE);
  // Face 3 (corners 1, 5, 4) shares every corner with unturned faces, so no
  // normal cancels.
  std::swap(s->faces[3].v[1], s->faces[3].v[2]);
  for (int fno = 0; fno < s->nfaces; fno++) setFaceOrigArea(s, fno, 0.25f * (fno + 1));
  s->vertices[4].origarea = 7;
  MRIScomputeMetricPropertiesFaster(s);
  EXPECT_FLOAT_EQ(s->neg_area, 0.5f);
  EXPECT_FLOAT_EQ(s->neg_orig_area, 1.0f);
  EXPECT_FLOAT_EQ(s->total_area, 3.5f);
  EXPECT_FLOAT_EQ(s->faces[3].area, -0.5f);
  EXPECT_FLOAT_EQ(getFaceNorm(s, 3)->nz, 1);
  for (int vno = 0; vno < s->nvertices; vno++) {
    const VERTEX &v = s->vertices[vno];
    EXPECT_GE(v.nz, 0);
    if (vno != 4) {
      EXPECT_EQ(v.origarea, std::fabs(v.area)) << vno;
    }
  }
  EXPECT_EQ(s->vertices[4].origarea, 7);
  meshes::discard(s);
}
