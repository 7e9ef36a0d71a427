/*
 * Builds small synthetic surfaces (icospheres, a cube, flat grids), runs the metric-property
 * computation on them and compares areas, normals, angles, distances and bounding boxes with
 * closed-form values. Two code paths, chosen by environment variables, and several OpenMP thread
 * counts must give the same bits, which expectSameSurface checks on whole surfaces. The fixtures
 * depend on the order of their steps: roughening first, then the degenerate vertex, then the
 * neighbourhoods and distances, because each step relies on the positions or topology left by the
 * one before. Later tests cover saved position sets, moves while distances are attached, the
 * average radius, canonical coordinates and cloning.
 */
#include "mrisurf_metricProperties.h"

#include <gtest/gtest.h>

#include "test_files.h"
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "mrisurf_test_meshes.h"
#include "mrisurf_topology.h"

namespace {

// Sets or clears an environment variable for the life of the object.
using EnvVar = kqtest::ScopedEnv;

// Runs f with the OpenMP thread count set to n.
template <class F>
void withThreads(int n, F f) {
  // The thread count is global to the process, so the old maximum is put back for the tests that
  // follow. A failed ASSERT inside a lambda passed as f returns only from that lambda, so the
  // restoring call below still runs.
  const int old = omp_get_max_threads();
  omp_set_num_threads(n);
  f();
  omp_set_num_threads(old);
}

// Deterministic radial noise, so that areas and distances differ per face.
void roughen(MRIS *mris, double amount) {
  for (int vno = 0; vno < mris->nvertices; vno++) {
    vertex_type_ &v = mris->vertices[vno];
    // The factor depends on the vertex number alone, so two equal surfaces roughened alike stay
    // equal bit for bit. It stays within 1 - amount and 1 + amount; vertex 0 gets sin(0) = 0 and
    // does not move. Positions are written directly, so attached distance lists go stale: callers
    // build the lists afterwards or free them first.
    const double s = 1.0 + amount * std::sin(vno * 12.9898) * std::cos(vno * 0.7);
    v.x = static_cast<float>(v.x * s);
    v.y = static_cast<float>(v.y * s);
    v.z = static_cast<float>(v.z * s);
  }
}

// Adds a vertex on top of a corner of face 0 whose only face is collapsed onto
// an edge: its normal is degenerate. Returns the new vertex number.
int addDegenerateVertex(MRIS *mris) {
  const int a = mris->faces[0].v[0], b = mris->faces[0].v[1];
  // The old counts become the numbers of the new vertex and the new face, so they are read before
  // the arrays grow.
  const int nv = mris->nvertices, nf = mris->nfaces;
  MRISreallocVertices(mris, nv + 1, nv + 1);
  MRISreallocFaces(mris, nf + 1, nf + 1);
  // References are bound only after the reallocation, which may move the vertex array.
  vertex_type_ &v = mris->vertices[nv];
  const vertex_type_ &va = mris->vertices[a], &vb = mris->vertices[b];
  (void)vb;
  v.x = va.x;  // on a corner: the face is collapsed exactly
  v.y = va.y;
  v.z = va.z;
  v.origarea = -1;
  FACE &f = mris->faces[nf];
  // Corners a and nv coincide, so one side of the new face has length zero and its area is zero.
  // As this is the new vertex's only face, no other face can give it a normal.
  f.v[0] = a;
  f.v[1] = nv;
  f.v[2] = b;
  // The face lists are rebuilt before the topology is completed, which gives the new vertex one
  // face and two neighbours, a and b. Neighbourhoods and distances have to be set up after this,
  // since they follow the topology.
  mrisBuildFaceLists(mris);
  mrisCompleteTopology(mris);
  return nv;
}

// The jitter of the repair, computed independently: FNV-1a over k, V, c.
float expectedJitter(int k, int V, int c) {
  // These are the 32-bit FNV-1a offset basis and, below, its prime. The unsigned product wraps
  // modulo 2^32, which the hash relies on.
  uint32_t h = 2166136261u;
  unsigned char bytes[12];
  const int32_t vals[3] = {k, V, c};
  std::memcpy(bytes, vals, sizeof(bytes));  // little-endian on this platform
  for (unsigned char byte : bytes) {
    h ^= byte;
    h *= 16777619u;
  }
  // Maps the hash linearly onto -0.001 to 0.001: h = 0 gives -0.001 and h = 4294967295 gives
  // 0.001. The sum is done in double and rounded to float once, at the end, because callers
  // compare the moved positions for exact equality.
  return static_cast<float>(double(h) / 4294967295.0 * 0.002 - 0.001);
}

// Every float, int and flag of the two surfaces, the distance lists by value.
void expectSameSurface(const MRIS *a, const MRIS *b, bool skipNegAreas = false) {
  // The counts are checked first since the loops below index both surfaces by a's counts. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(a->nvertices, b->nvertices);
  ASSERT_EQ(a->nfaces, b->nfaces);
  for (int vno = 0; vno < a->nvertices; vno++) {
    // Copies, not references: the pointers are cleared below before the whole records are
    // compared, and the surfaces themselves must keep their lists.
    vertex_type_ va = a->vertices[vno], vb = b->vertices[vno];
    ASSERT_EQ(va.dist != nullptr, vb.dist != nullptr) << vno;
    const int vtotal = a->vertices_topology[vno].vtotal;
    if (va.dist) {
      // A bitwise comparison is stricter than == in one way and looser in another: 0 and -0
      // differ, while two NaNs with the same bits count as equal. Tests that care about NaN check
      // for it separately.
      ASSERT_EQ(std::memcmp(va.dist, vb.dist, sizeof(float) * vtotal), 0) << "dist of " << vno;
    }
    // Two surfaces hold their lists at different addresses and perhaps with different capacities,
    // so these members would differ even when the values agree. The values of dist were compared
    // above; dist_orig is left out of the comparison.
    va.dist = vb.dist = nullptr;
    va.dist_orig = vb.dist_orig = nullptr;
    va.dist_capacity = vb.dist_capacity = 0;
    va.dist_orig_capacity = vb.dist_orig_capacity = 0;
    ASSERT_EQ(std::memcmp(&va, &vb, sizeof(va)), 0) << "vertex " << vno;
  }
  for (int fno = 0; fno < a->nfaces; fno++) {
    ASSERT_EQ(std::memcmp(&a->faces[fno], &b->faces[fno], sizeof(FACE)), 0) << "face " << fno;
    ASSERT_EQ(std::memcmp(&a->faceNormCacheEntries[fno], &b->faceNormCacheEntries[fno], sizeof(FaceNormCacheEntry)), 0)
        << "face normal " << fno;
  }
  // The summary values are gathered field by field, because the surface record also holds pointers
  // that differ between two surfaces.
  const float fa[] = {a->xlo, a->ylo, a->zlo, a->xhi, a->yhi, a->zhi, a->xctr, a->yctr, a->zctr, a->total_area};
  const float fb[] = {b->xlo, b->ylo, b->zlo, b->xhi, b->yhi, b->zhi, b->xctr, b->yctr, b->zctr, b->total_area};
  EXPECT_EQ(std::memcmp(fa, fb, sizeof(fa)), 0);
  const double da[] = {a->avg_vertex_area, a->avg_vertex_dist, a->std_vertex_dist};
  const double db[] = {b->avg_vertex_area, b->avg_vertex_dist, b->std_vertex_dist};
  EXPECT_EQ(std::memcmp(da, db, sizeof(da)), 0);
  EXPECT_EQ(a->dist_nsize, b->dist_nsize);
  // The two code paths agree on the negative areas only for oriented statuses, so comparisons of
  // the paths on other statuses skip them.
  if (!skipNegAreas) {
    EXPECT_EQ(a->neg_area, b->neg_area);
    EXPECT_EQ(a->neg_orig_area, b->neg_orig_area);
  }
}

// A subdivision level with the vertex count expected from it, 10 * 4^level + 2: level 4 gives 10 *
// 256 + 2 = 2562 and level 7 gives 10 * 16384 + 2 = 163842.
struct SphereCase {
  int level;
  int nvertices;
};

class SphereMetrics : public testing::TestWithParam<SphereCase> {};

TEST_P(SphereMetrics, AreaNormalsAnglesMatchTheSphere) {
  const double r = 100.0;
  MRIS *mris = meshes::surface(meshes::icosphere(GetParam().level, r));
  ASSERT_EQ(mris->nvertices, GetParam().nvertices);
  MRISsetNeighborhoodSizeAndDist(mris, 1);
  MRIScomputeMetricProperties(mris);
  const double area = 4 * M_PI * r * r;
  EXPECT_NEAR(mris->total_area, area, 0.005 * area);
  EXPECT_LT(mris->total_area, area);  // inscribed triangles
  // The expected quotient is formed in float and only then widened, so it carries the same
  // rounding as the stored value; a division in double would differ in the later digits.
  EXPECT_DOUBLE_EQ(mris->avg_vertex_area, double(mris->total_area / float(mris->nvertices)));
  double vertexAreaSum = 0;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const vertex_type_ &v = mris->vertices[vno];
    const double len = std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
    // On a sphere about the origin the exact normal is the position divided by its length. The
    // length of the difference vector bounds the angle between the two, about 0.005 radians here.
    const double dx = v.nx - v.x / len, dy = v.ny - v.y / len, dz = v.nz - v.z / len;
    ASSERT_LT(std::sqrt(dx * dx + dy * dy + dz * dz), 0.005) << vno;
    ASSERT_NEAR(std::sqrt(v.nx * v.nx + v.ny * v.ny + v.nz * v.nz), 1.0, 1e-5);
    vertexAreaSum += v.area;
  }
  // Each face's area is shared out among its corners, so the vertex areas have to add up to the
  // total. The tolerance covers the rounding of many float additions.
  EXPECT_NEAR(vertexAreaSum, mris->total_area, 1e-4 * area);
  for (int fno = 0; fno < mris->nfaces; fno++) {
    const FACE &f = mris->faces[fno];
    const FaceNormCacheEntry *n = getFaceNorm(mris, fno);
    const vertex_type_ &p = mris->vertices[f.v[0]];
    // The mesh is centred on the origin, so a face normal points outwards exactly when its dot
    // product with a corner of the face is positive.
    ASSERT_GT(n->nx * p.x + n->ny * p.y + n->nz * p.z, 0.0f) << fno;
    ASSERT_NEAR(std::sqrt(n->nx * n->nx + n->ny * n->ny + n->nz * n->nz), 1.0, 1e-5);
    ASSERT_GT(f.area, 0.0f);
    ASSERT_NEAR(f.angle[0] + f.angle[1] + f.angle[2], M_PI, 1e-4) << fno;
  }
  EXPECT_NEAR(mris->xhi, r, 1e-3);
  EXPECT_NEAR(mris->zlo, -r, 1e-3);
  EXPECT_NEAR(mris->xctr, 0.0, 1e-3);
  EXPECT_EQ(mris->dist_nsize, 1);
  EXPECT_GT(mris->avg_vertex_dist, 0.0);
  EXPECT_GT(mris->std_vertex_dist, 0.0);
  EXPECT_LT(mris->std_vertex_dist, mris->avg_vertex_dist);
  meshes::discard(mris);
}

INSTANTIATE_TEST_SUITE_P(mrisurf_metricProperties, SphereMetrics,
                         testing::Values(SphereCase{4, 2562}, SphereCase{7, 163842}));

// Twelve right triangles of area s * s / 2 = 2 make a total of 24, and over 8 vertices the average
// is 3. These numbers are exact in float, so the checks can be tight.
TEST(mrisurf_metricProperties, CubeAreasNormalsAndBox) {
  const float s = 2.0f;
  MRIS *mris = meshes::surface(meshes::cube(s));
  MRIScomputeMetricProperties(mris);
  EXPECT_FLOAT_EQ(mris->total_area, 6 * s * s);
  EXPECT_FLOAT_EQ(mris->xlo, 0.0f);
  EXPECT_FLOAT_EQ(mris->yhi, s);
  EXPECT_FLOAT_EQ(mris->zctr, s / 2);
  EXPECT_DOUBLE_EQ(mris->avg_vertex_area, 6 * s * s / 8);
  for (int fno = 0; fno < mris->nfaces; fno++) {
    SCOPED_TRACE(fno);
    const FACE &f = mris->faces[fno];
    EXPECT_FLOAT_EQ(f.area, s * s / 2);
    const FaceNormCacheEntry *n = getFaceNorm(mris, fno);
    // Outward: along the axis on which all three corners share 0 or s.
    float c[3] = {0, 0, 0};
    for (int k = 0; k < 3; k++) {
      c[0] += mris->vertices[f.v[k]].x / 3;
      c[1] += mris->vertices[f.v[k]].y / 3;
      c[2] += mris->vertices[f.v[k]].z / 3;
    }
    // Moves the face centroid into coordinates about the cube's centre. With s = 2 the axis across
    // the face gives -1 or 1. Along the other two axes the corner mean is 2/3 or 4/3, which
    // becomes -1/3 or 1/3, so the test against s / 2 - 1e-4 picks out just the axis of the normal.
    for (float &ci : c) ci -= s / 2;
    const float nn[3] = {n->nx, n->ny, n->nz};
    for (int a = 0; a < 3; a++) {
      if (std::fabs(c[a]) > s / 2 - 1e-4f)
        EXPECT_FLOAT_EQ(nn[a], c[a] > 0 ? 1.0f : -1.0f);
      else
        EXPECT_FLOAT_EQ(nn[a], 0.0f);
    }
    EXPECT_NEAR(f.angle[0] + f.angle[1] + f.angle[2], M_PI, 1e-4);
  }
  for (int vno = 0; vno < 8; vno++) {
    const vertex_type_ &v = mris->vertices[vno];
    // Every vertex normal points away from the centre.
    EXPECT_GT(v.nx * (v.x - s / 2) + v.ny * (v.y - s / 2) + v.nz * (v.z - s / 2), 0.0f);
  }
}

TEST(mrisurf_metricProperties, SphereStatusAreaIsAnalytic) {
  MRIS *mris = meshes::surface(meshes::icosphere(2, 50.0), MRIS_SPHERE);
  // The radius has to be set before the computation, because for a sphere the total area comes
  // from it and not from the triangles.
  mris->radius = 50.0;
  MRIScomputeMetricProperties(mris);
  EXPECT_EQ(mris->total_area, static_cast<float>(4.0 * M_PI * 50.0 * 50.0));
  // The average vertex area keeps the summed face areas.
  EXPECT_LT(mris->avg_vertex_area, 4.0 * M_PI * 2500.0 / mris->nvertices);
}

TEST(mrisurf_metricProperties, SphereDistancesAreGreatCircleArcs) {
  const double r = 80.0;
  MRIS *mris = meshes::surface(meshes::icosphere(4, r), MRIS_SPHERE);
  MRISsetNeighborhoodSizeAndDist(mris, 3);
  ASSERT_EQ(mris->dist_nsize, 3);
  double worst = 0;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const vertex_type_ &v = mris->vertices[vno];
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    for (int j = 0; j < vt.vtotal; j++) {
      const vertex_type_ &n = mris->vertices[vt.v[j]];
      const double dot = (double(v.x) * n.x + double(v.y) * n.y + double(v.z) * n.z);
      const double lv = std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
      const double ln = std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
      // Rounding can push the cosine of two nearly parallel vectors just above 1, where acos
      // returns NaN; min keeps it in range.
      const double arc = lv * std::acos(std::min(1.0, dot / (lv * ln)));
      const double chord = std::sqrt(std::pow(v.x - n.x, 2) + std::pow(v.y - n.y, 2) + std::pow(v.z - n.z, 2));
      // The error is relative to the arc, so short and long distances weigh alike, and the largest
      // one over the whole 3-ring is tested after the loop.
      worst = std::max(worst, std::fabs(v.dist[j] - arc) / arc);
      // Short arcs are measured as chords (the small-angle form), so allow
      // for the difference between chord and arc.
      ASSERT_GE(v.dist[j], chord * (1 - 1e-4));
    }
  }
  EXPECT_LT(worst, 1.5e-3);
  EXPECT_TRUE(mrisCheckDist(mris));
  // Straight lines for an ordinary surface.
  mris->status = MRIS_SURFACE;
  // The lists still hold arcs, while the check now measures straight lines as the new status asks.
  // It fails until mrisComputeVertexDistances rewrites them.
  EXPECT_FALSE(mrisCheckDist(mris));
  mrisComputeVertexDistances(mris);
  const vertex_type_ &v = mris->vertices[10];
  const vertex_type_ &n = mris->vertices[mris->vertices_topology[10].v[0]];
  EXPECT_FLOAT_EQ(v.dist[0], std::sqrt((v.x - n.x) * (v.x - n.x) + (v.y - n.y) * (v.y - n.y) + (v.z - n.z) * (v.z - n.z)));
}

TEST(mrisurf_metricProperties, DistanceCheckAndOriginalDistances) {
  MRIS *mris = meshes::surface(meshes::icosphere(2, 10.0));
  EXPECT_TRUE(mrisCheckDist(mris));  // nothing stored
  MRISsetNeighborhoodSizeAndDist(mris, 2);
  EXPECT_TRUE(mrisCheckDist(mris));
  // Writing x directly leaves the stored lists as they were, so the check must notice that they no
  // longer match the positions.
  mris->vertices[5].x += 0.5f;
  EXPECT_FALSE(mrisCheckDist(mris));
  MRISsetOriginalXYZfromXYZ(mris);
  mrisComputeOriginalVertexDistances(mris);
  EXPECT_EQ(mris->dist_orig_nsize, 2);
  EXPECT_TRUE(mrisCheckDistOrig(mris));
  // The flags are bits: 1 stands for the dist lists and 2 for the dist_orig lists. Both kinds are
  // attached here, hence 3.
  EXPECT_EQ(mris->dist_alloced_flags, 3);
  // The original lists follow the original positions and status alone.
  mris->vertices[5].x += 0.5f;
  mris->status = MRIS_SPHERE;
  mrisComputeOriginalVertexDistances(mris);
  EXPECT_TRUE(mrisCheckDistOrig(mris));
  {
    // The original positions were saved while the surface had straight-line distances, so the
    // original list is still a plain Euclidean length although the current status is a sphere and
    // vertex 5 has moved.
    const vertex_type_ &o = mris->vertices[5];
    const vertex_type_ &n = mris->vertices[mris->vertices_topology[5].v[0]];
    const float dx = o.origx - n.origx, dy = o.origy - n.origy, dz = o.origz - n.origz;
    EXPECT_FLOAT_EQ(o.dist_orig[0], std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  mris->status = MRIS_SURFACE;
  // A ripped vertex's list is neither made nor changed.
  MRIS *r = meshes::surface(meshes::icosphere(2, 10.0));
  r->vertices[3].ripflag = 1;
  mrisComputeVertexDistances(r);
  EXPECT_EQ(r->vertices[3].dist, nullptr);
  EXPECT_NE(r->vertices[r->vertices_topology[3].v[0]].dist, nullptr);
}

// A flat surface in the y-z plane: every x is 0.
void distancesOfFlatSurface() {
  setenv("KORTIQ_reportLogicErrors", "1", 1);
  // Sends standard output to standard error, the stream whose text EXPECT_EXIT matches.
  dup2(2, 1);
  meshes::Mesh m;
  m.pos = {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 1}};
  m.faces = {{0, 1, 2}, {1, 3, 2}};
  MRIS *mris = meshes::surface(m, MRIS_PATCH);
  mrisComputeVertexDistances(mris);
  std::fflush(stdout);
  // Vertex 0 lies in the first face only, so its neighbours are 1 and 2, both one unit away;
  // whichever comes first in the list, dist[0] is 1. The exit code carries the result to the
  // parent, which cannot see the child's memory.
  std::exit(mris->vertices[0].dist[0] == 1.0f && mris->dist_nsize == 1 ? 0 : 1);
}

TEST(mrisurf_metricProperties, AllZeroXIsReportedAndComputed) {
  // A fresh process per death test: a forked child of a process holding
  // OpenMP threads can hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The reporter reads KORTIQ_reportLogicErrors once per process: run in a
  // fresh child, whose standard output goes to its standard error.
  EXPECT_EXIT(distancesOfFlatSurface(), testing::ExitedWithCode(0),
              "mrisComputeVertexDistancesWkr - probable logic error: all xyz inputs zero - cant fix");
}

// One counter runs through all the coordinates moved for a vertex: the vertex itself takes 0, 1
// and 2 for x, y and z, its first neighbour 3 to 5 and its second 6 to 8. The y of the second
// neighbour is therefore checked against 3 + 3 + 1 = 7.
TEST(mrisurf_metricProperties, DegenerateVertexIsJitteredDeterministically) {
  MRIS *mris = meshes::surface(meshes::icosphere(2, 20.0));
  const int V = addDegenerateVertex(mris);
  const VERTEX_TOPOLOGY &vt = mris->vertices_topology[V];
  ASSERT_EQ(vt.num, 1);
  ASSERT_EQ(vt.vnum, 2);
  // Copies of the three vertices, since the computation moves them in place.
  const vertex_type_ before = mris->vertices[V];
  const vertex_type_ n0 = mris->vertices[vt.v[0]], n1 = mris->vertices[vt.v[1]];
  MRIScomputeMetricProperties(mris);
  const vertex_type_ &v = mris->vertices[V];
  EXPECT_EQ(v.x, before.x + expectedJitter(0, V, 0));
  EXPECT_EQ(v.y, before.y + expectedJitter(0, V, 1));
  EXPECT_EQ(v.z, before.z + expectedJitter(0, V, 2));
  EXPECT_EQ(mris->vertices[vt.v[0]].x, n0.x + expectedJitter(0, V, 3));
  EXPECT_EQ(mris->vertices[vt.v[0]].z, n0.z + expectedJitter(0, V, 5));
  EXPECT_EQ(mris->vertices[vt.v[1]].y, n1.y + expectedJitter(0, V, 7));
  EXPECT_LE(std::fabs(v.x - before.x), 0.001f);
  EXPECT_NEAR(std::sqrt(v.nx * v.nx + v.ny * v.ny + v.nz * v.nz), 1.0, 1e-5);
  EXPECT_GT(v.area, 0.0f);
}

// In a patch whose vertices all share one z, the jitter moves x and y only. The shared z must come
// back exactly, while the changed x shows that the repair did take place.
TEST(mrisurf_metricProperties, PlanarPatchKeepsItsZ) {
  meshes::Mesh m;
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) m.pos.push_back({float(i), float(j), 3.0f});
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 3; i++) {
      const int a = j * 4 + i;
      m.faces.push_back({a, a + 1, a + 5});
      m.faces.push_back({a, a + 5, a + 4});
    }
  MRIS *mris = meshes::surface(m, MRIS_PATCH);
  const int V = addDegenerateVertex(mris);
  const float x0 = mris->vertices[V].x;
  MRIScomputeMetricProperties(mris);
  EXPECT_NE(mris->vertices[V].x, x0);
  for (int vno = 0; vno < mris->nvertices; vno++) EXPECT_EQ(mris->vertices[vno].z, 3.0f) << vno;
  EXPECT_EQ(mris->neg_area, 0.0f);
}

// With every face around vertex 50 ripped there is nothing to sum, so its normal and area become
// zero. It and its neighbours, being corners of ripped faces, are marked as border, whereas vertex
// 0, away from them, is not.
TEST(mrisurf_metricProperties, RippedFacesMarkBordersAndEmptyVertices) {
  MRIS *mris = meshes::surface(meshes::icosphere(2, 10.0));
  const int vno = 50;
  const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  for (int i = 0; i < vt.num; i++) mris->faces[vt.f[i]].ripflag = 1;
  MRIScomputeNormals(mris);
  EXPECT_EQ(mris->vertices[vno].nx, 0.0f);
  EXPECT_EQ(mris->vertices[vno].ny, 0.0f);
  EXPECT_EQ(mris->vertices[vno].nz, 0.0f);
  EXPECT_EQ(mris->vertices[vno].area, 0.0f);
  EXPECT_EQ(mris->vertices[vno].border, 1);
  for (int j = 0; j < vt.vnum; j++) EXPECT_EQ(mris->vertices[vt.v[j]].border, 1);
  EXPECT_EQ(mris->vertices[0].border, 0);
  // The raw normal of an unripped face points inwards and is twice its area.
  const FACE &f = mris->faces[0];
  const FaceNormCacheEntry *n = getFaceNorm(mris, 0);
  const vertex_type_ &p = mris->vertices[f.v[0]];
  EXPECT_LT(n->nx * p.x + n->ny * p.y + n->nz * p.z, 0.0f);
  MRIScomputeTriangleProperties(mris);
  // n points into the cache of face normals, so it shows the values just rewritten by
  // MRIScomputeTriangleProperties without being fetched again.
  EXPECT_NEAR(std::sqrt(n->nx * n->nx + n->ny * n->ny + n->nz * n->nz), 1.0, 1e-5);
}

// The grid has 8 triangles of area 0.5, all facing down. Their normals are turned up and the turn
// is recorded as a negative sign on area and angles. So neg_area is 8 * 0.5 = 4, while total_area
// counts only unturned faces and is 0.
TEST(mrisurf_metricProperties, PlaneFacesAreTurnedUp) {
  meshes::Mesh m;
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 3; i++) m.pos.push_back({float(i), float(j), 0.0f});
  for (int j = 0; j < 2; j++)
    for (int i = 0; i < 2; i++) {
      const int a = j * 3 + i;
      m.faces.push_back({a, a + 4, a + 1});  // facing -z
      m.faces.push_back({a, a + 3, a + 4});
    }
  for (const char *old : {static_cast<const char *>(nullptr), "1"}) {
    SCOPED_TRACE(old ? "record path" : "array path");
    // A null value clears the variable, so the first round takes the default path. The object
    // lives for one round of the loop and must exist before the computation, which picks its path
    // from the environment.
    EnvVar path("KORTIQ_OLD_MRIScomputeMetricProperties", old);
    MRIS *mris = meshes::surface(m, MRIS_PLANE);
    MRIScomputeMetricProperties(mris);
    for (int fno = 0; fno < mris->nfaces; fno++) {
      EXPECT_GT(getFaceNorm(mris, fno)->nz, 0.0f);
      EXPECT_EQ(mris->faces[fno].area, -0.5f);  // flipped faces carry a negative area
      EXPECT_LT(mris->faces[fno].angle[0], 0.0f);
    }
    EXPECT_EQ(mris->neg_area, 4.0f);
    EXPECT_EQ(mris->total_area, 0.0f);
    for (int vno = 0; vno < mris->nvertices; vno++) {
      EXPECT_GE(mris->vertices[vno].nz, 0.0f);
      EXPECT_EQ(mris->vertices[vno].neg, 1);
      EXPECT_LT(mris->vertices[vno].area, 0.0f);
    }
  }
}

TEST(mrisurf_metricProperties, EllipsoidInwardFaceIsFlipped) {
  meshes::Mesh m = meshes::icosphere(2, 30.0);
  // Swapping two corners reverses the winding of face 7 without moving a vertex, so this face
  // alone points inwards.
  std::swap(m.faces[7][1], m.faces[7][2]);
  for (const char *old : {static_cast<const char *>(nullptr), "1"}) {
    SCOPED_TRACE(old ? "record path" : "array path");
    EnvVar path("KORTIQ_OLD_MRIScomputeMetricProperties", old);
    MRIS *mris = meshes::surface(m, MRIS_ELLIPSOID);
    MRIScomputeMetricProperties(mris);
    const FaceNormCacheEntry *n = getFaceNorm(mris, 7);
    const vertex_type_ &p = mris->vertices[mris->faces[7].v[0]];
    EXPECT_GT(n->nx * p.x + n->ny * p.y + n->nz * p.z, 0.0f);
    EXPECT_LT(mris->faces[7].area, 0.0f);
    EXPECT_EQ(mris->neg_area, -mris->faces[7].area);
    float others = 0;
    for (int fno = 0; fno < mris->nfaces; fno++)
      if (fno != 7) others += mris->faces[fno].area;
    // Level 2 has 320 faces, so one face is roughly 0.3% of the area. The tolerance of 0.1% is
    // narrow enough to show whether face 7 was counted in the total.
    EXPECT_NEAR(mris->total_area, others, 1e-3 * others);
  }
}

// The search starts with the low bounds at 10000 and the high bounds at -10000, and only vertices
// beyond these move them. An x of 20000 is not below 10000, so xlo stays; a y of -19999 is not
// above -10000, so yhi stays. With no vertices both starting values remain and their middle, 0, is
// the centre.
TEST(mrisurf_metricProperties, BoundingBoxStartsAtTenThousand) {
  meshes::Mesh m;
  m.pos = {{20000, -20000, 1}, {20001, -20000, 1}, {20000, -19999, 1}};
  m.faces = {{0, 1, 2}};
  MRIS *mris = meshes::surface(m);
  mrisComputeSurfaceDimensions(mris);
  EXPECT_EQ(mris->xlo, 10000.0f);
  EXPECT_EQ(mris->xhi, 20001.0f);
  EXPECT_EQ(mris->yhi, -10000.0f);
  EXPECT_EQ(mris->zlo, 1.0f);
  MRIS *empty = MRISalloc(0, 0);
  mrisComputeSurfaceDimensions(empty);
  EXPECT_EQ(empty->xlo, 10000.0f);
  EXPECT_EQ(empty->xctr, 0.0f);
}

// A sphere of 40962 vertices with roughness and a degenerate vertex, as a
// fixture for the thread-count and path comparisons.
MRIS *bigTestSurface(MRIS_Status status) {
  // The mesh is built on the first call and shared by later ones, while each call makes its own
  // surface from it. Two calls with the same status therefore give surfaces that can be compared
  // bit for bit.
  static const meshes::Mesh mesh = meshes::icosphere(6, 100.0);
  MRIS *mris = meshes::surface(mesh, status);
  roughen(mris, 0.02);
  // Has to follow the roughening: that scales each vertex by a factor of its own number, which
  // would pull the new vertex off the corner it must coincide with.
  addDegenerateVertex(mris);
  mris->radius = 100.0;
  MRISsetNeighborhoodSizeAndDist(mris, 2);
  return mris;
}

TEST(mrisurf_metricProperties, SameBitsOnOneFourAndEightThreads) {
  for (const char *old : {static_cast<const char *>(nullptr), "1"}) {
    SCOPED_TRACE(old ? "record path" : "array path");
    EnvVar path("KORTIQ_OLD_MRIScomputeMetricProperties", old);
    // An oriented status is used so that neg_area and neg_orig_area can be compared as well. The
    // one-thread result is the reference for the other counts.
    MRIS *ref = bigTestSurface(MRIS_ELLIPSOID);
    withThreads(1, [&] { MRIScomputeMetricProperties(ref); });
    for (int threads : {4, 8}) {
      SCOPED_TRACE(threads);
      MRIS *other = bigTestSurface(MRIS_ELLIPSOID);
      withThreads(threads, [&] { MRIScomputeMetricProperties(other); });
      expectSameSurface(ref, other);
      meshes::discard(other);
    }
    meshes::discard(ref);
  }
  // The average radius, and the positions the surface saves, alike.
  MRIS *s = bigTestSurface(MRIS_SURFACE);
  double radius[3];
  const int counts[3] = {1, 4, 8};
  for (int i = 0; i < 3; i++)
    withThreads(counts[i], [&] {
      radius[i] = MRISaverageRadius(s);
      MRISstoreCurrentPositions(s);
    });
  // Exact equality of doubles is intended: the sum must be formed in an order that does not depend
  // on how the vertices are split among threads.
  EXPECT_EQ(radius[0], radius[1]);
  EXPECT_EQ(radius[0], radius[2]);
  for (int vno = 0; vno < s->nvertices; vno++) {
    const vertex_type_ &v = s->vertices[vno];
    ASSERT_TRUE(v.tx == v.x && v.ty == v.y && v.tz == v.z) << vno;
  }
  meshes::discard(s);
}

TEST(mrisurf_metricProperties, BothPathsGiveTheSameSurface) {
  const MRIS_Status statuses[] = {MRIS_SURFACE, MRIS_SPHERE, MRIS_ELLIPSOID, MRIS_PLANE};
  for (MRIS_Status st : statuses) {
    SCOPED_TRACE(st);
    MRIS *a = bigTestSurface(st);
    MRIS *b = bigTestSurface(st);
    withThreads(4, [&] {
      {
        // The inner block ends this setting before the OLD variable is set below. With both set at
        // once the call would compare the two paths instead of running one.
        EnvVar path("KORTIQ_NEW_MRIScomputeMetricProperties", "1");  // NEW alone is the default path
        MRIScomputeMetricProperties(a);
        MRIScomputeMetricProperties(a);  // a second call reuses the distance blocks
      }
      EnvVar path("KORTIQ_OLD_MRIScomputeMetricProperties", "1");
      MRIScomputeMetricProperties(b);
      MRIScomputeMetricProperties(b);
    });
    // neg_area and neg_orig_area differ only for statuses that are not oriented.
    const bool oriented = st == MRIS_PLANE || st == MRIS_ELLIPSOID;
    expectSameSurface(a, b, !oriented);
    meshes::discard(a);
    meshes::discard(b);
  }
}

// Successive calls reuse the record's arrays (kept between calls, also across
// surfaces of other sizes) and each vertex's distance block; a surface moved
// and recomputed must equal a fresh surface at the new positions.
TEST(mrisurf_metricProperties, RepeatedCallsAfterMovesEqualAFreshSurface) {
  const MRIS_Status statuses[] = {MRIS_SURFACE, MRIS_SPHERE, MRIS_PLANE};
  for (MRIS_Status st : statuses) {
    SCOPED_TRACE(st);
    withThreads(4, [&] {
      MRIS *moved = bigTestSurface(st);
      MRIScomputeMetricProperties(moved);
      std::vector<const float *> blocks(moved->nvertices);
      // Remembers the address of each distance block, to be compared at the end; the addresses are
      // never followed.
      for (int vno = 0; vno < moved->nvertices; vno++) blocks[vno] = moved->vertices[vno].dist;
      // A smaller surface in between takes and gives back the kept arrays.
      MRIS *small = meshes::surface(meshes::icosphere(2, 10.0), st);
      small->radius = 10.0;
      MRISsetNeighborhoodSizeAndDist(small, 1);
      MRIScomputeMetricProperties(small);
      EXPECT_GT(small->total_area, 0.0f);
      // The lists must be detached before the vertices move, since they describe the old
      // positions. The blocks are kept for the next computation, which the count at the end of the
      // test checks.
      MRISfreeDistsButNotOrig(moved);
      roughen(moved, 0.03);
      MRIScomputeMetricProperties(moved);

      // The first call repaired the degenerate vertex and set the original
      // areas: the fresh surface starts from those.
      MRIS *fresh = bigTestSurface(st);
      // MRISsetXYZ reports a move made while distances are attached, so the fresh surface gives up
      // its lists before taking the new positions.
      MRISfreeDistsButNotOrig(fresh);
      for (int vno = 0; vno < fresh->nvertices; vno++) {
        const vertex_type_ &v = moved->vertices[vno];
        MRISsetXYZ(fresh, vno, v.x, v.y, v.z);
        fresh->vertices[vno].origarea = v.origarea;
      }
      MRIScomputeMetricProperties(fresh);
      expectSameSurface(fresh, moved);
      int kept = 0;
      for (int vno = 0; vno < moved->nvertices; vno++) kept += moved->vertices[vno].dist == blocks[vno];
      EXPECT_EQ(kept, moved->nvertices) << "every vertex keeps its distance block";
      meshes::discard(small);
      meshes::discard(moved);
      meshes::discard(fresh);
    });
  }
}

// The distance statistics are summed with the distances in the default path
// and afterwards in the classic one; ripped vertices and faces and a 2-ring
// neighbourhood must not make them differ.
TEST(mrisurf_metricProperties, PathsAgreeWithRippedVerticesAndTwoRings) {
  const MRIS_Status statuses[] = {MRIS_SURFACE, MRIS_SPHERE};
  for (MRIS_Status st : statuses) {
    SCOPED_TRACE(st);
    MRIS *surfaces[2];
    for (MRIS *&m : surfaces) {
      m = bigTestSurface(st);
      // Vertices 5, 106, 207 and so on are ripped. This comes before the distances are rebuilt
      // below, so that ripped vertices end up without lists on both surfaces.
      for (int vno = 5; vno < m->nvertices; vno += 101) m->vertices[vno].ripflag = 1;
      // Ripped faces only among unripped vertices: the default path does not
      // write back the border marks of ripped vertices.
      for (int fno = 3; fno < m->nfaces; fno += 203) {
        const int *v = m->faces[fno].v;
        if (!m->vertices[v[0]].ripflag && !m->vertices[v[1]].ripflag && !m->vertices[v[2]].ripflag)
          m->faces[fno].ripflag = 1;
      }
      // Only the unripped vertices keep distance lists, as the default path leaves them.
      MRISfreeDistsButNotOrig(m);
      MRISsetNeighborhoodSizeAndDist(m, 2);
    }
    withThreads(8, [&] {
      MRIScomputeMetricProperties(surfaces[0]);
      EnvVar path("KORTIQ_OLD_MRIScomputeMetricProperties", "1");
      MRIScomputeMetricProperties(surfaces[1]);
    });
    EXPECT_EQ(surfaces[0]->nsize, 2);
    // Needed beside the bitwise comparison, which would accept the same NaN on both surfaces.
    EXPECT_TRUE(std::isfinite(surfaces[0]->std_vertex_dist));
    expectSameSurface(surfaces[0], surfaces[1], true);
    for (MRIS *m : surfaces) meshes::discard(m);
  }
}

// With both variables set, each call runs both paths and prints the differences it finds, so empty
// output means that they agree. The second call repeats this on a surface whose distance blocks
// already exist.
TEST(mrisurf_metricProperties, CompareModeIsSilentOnAnUndamagedSurface) {
  MRIS *mris = bigTestSurface(MRIS_SPHERE);
  EnvVar o("KORTIQ_OLD_MRIScomputeMetricProperties", "1");
  EnvVar n("KORTIQ_NEW_MRIScomputeMetricProperties", "1");
  testing::internal::CaptureStdout();
  MRIScomputeMetricProperties(mris);
  MRIScomputeMetricProperties(mris);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  meshes::discard(mris);
}

TEST(mrisurf_metricProperties, ComparisonPrintsElevenVertexDifferences) {
  MRIS *mris = meshes::surface(meshes::icosphere(3, 40.0));
  MRISsetNeighborhoodSizeAndDist(mris, 1);
  MRIScomputeMetricProperties(mris);
  MRIS_MP mp;
  MRISMP_ctr(&mp);
  MRISMP_load(&mp, mris);
  MRIScomputeMetricProperties(&mp);
  // The record was loaded before this change and still holds 0, so exactly these 20 vertices
  // differ when the unload compares the two. The report stops after 11 lines for them.
  for (int vno = 0; vno < 20; vno++) mris->vertices[vno].curv = 1.0f;
  testing::internal::CaptureStdout();
  MRISMP_unload(mris, &mp, true);
  const std::string out = testing::internal::GetCapturedStdout();
  MRISMP_dtr(&mp);
  // Searching backwards from position 0 can match only there, so this tests that the output starts
  // with the line.
  EXPECT_EQ(out.rfind("b mrisurf_metricProperties_fast:335  needed\n", 0), 0u) << out;
  size_t lines = 0;
  for (size_t p = out.find("v->curv"); p != std::string::npos; p = out.find("v->curv", p + 1)) lines++;
  EXPECT_EQ(lines, 11u) << out;
  EXPECT_NE(out.find("no:0  v->curv  1.000000 != 0.000000  during count_MRIScomputeMetricProperties_calls:"),
            std::string::npos)
      << out;
}

// ---------------------------------------------------------------------------
// Position sets, moves, radius and clone.

TEST(mrisurf_metricProperties, SavedSetsAreCopies) {
  // A fresh process per death test: a forked child of a process holding
  // OpenMP threads can hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MRIS *mris = meshes::surface(meshes::icosphere(1, 10.0));
  // Each row pairs a set's number with pointers to the members that hold its x and z, so one loop
  // can check all the sets.
  const struct {
    int which;
    float vertex_type_::*x, vertex_type_::*z;
  } sets[] = {{TMP_VERTICES, &vertex_type_::tx, &vertex_type_::tz},
              {SET5_VERTICES, &vertex_type_::set5x, &vertex_type_::set5z},
              {SET6_VERTICES, &vertex_type_::set6x, &vertex_type_::set6z},
              {PIAL_VERTICES, &vertex_type_::pialx, &vertex_type_::pialz},
              {SET8_VERTICES, &vertex_type_::set8x, &vertex_type_::set8z},
              {WHITE_VERTICES, &vertex_type_::whitex, &vertex_type_::whitez},
              {TARGET_VERTICES, &vertex_type_::targetx, &vertex_type_::targetz},
              {SET11_VERTICES, &vertex_type_::set11x, &vertex_type_::set11z}};
  for (const auto &s : sets) {
    SCOPED_TRACE(s.which);
    EXPECT_EQ(MRISsaveVertexPositions(mris, s.which), 0);
    const float x = mris->vertices[3].x, z = mris->vertices[3].z;
    // Moves the vertex after the save: the saved members must keep the old values. The move back
    // below restores x and z but leaves y at 0, which is the value expected in ty after the loop.
    MRISsetXYZ(mris, 3, x + 1, 0, z - 1);
    EXPECT_EQ(mris->vertices[3].*(s.x), x);
    EXPECT_EQ(mris->vertices[3].*(s.z), z);
    MRISsetXYZ(mris, 3, x, 0, z);
  }
  MRISstoreCurrentPositions(mris);
  EXPECT_EQ(mris->vertices[3].ty, 0.0f);
  EXPECT_DEATH(MRISsaveVertexPositions(mris, 4), "ASSERTION FAILED.*false");
  EXPECT_DEATH(MRISsaveVertexPositions(mris, 1), "ASSERTION FAILED.*false");
  EXPECT_DEATH(MRISsetXYZ(mris, mris->nvertices, 0, 0, 0), "vno < mris->nvertices");
  MRIS *empty = MRISalloc(0, 0);
  // The number 4 is refused above on a surface with vertices, yet with none there is nothing to
  // save and the call succeeds.
  EXPECT_EQ(MRISsaveVertexPositions(empty, 4), 0);
}

// Saving new original positions makes the old dist_orig lists stale, so they are detached, bit 2
// of the flags is cleared and orig_status takes the current status. The status is changed between
// the two saves to make that visible.
TEST(mrisurf_metricProperties, OriginalPositionsDetachOriginalDistances) {
  MRIS *mris = meshes::surface(meshes::icosphere(1, 10.0));
  mris->status = MRIS_PARAMETERIZED_SPHERE;
  MRISsetOriginalXYZfromXYZ(mris);
  mrisComputeOriginalVertexDistances(mris);
  ASSERT_NE(mris->vertices[0].dist_orig, nullptr);
  mris->status = MRIS_SPHERE;
  MRISsaveVertexPositions(mris, ORIGINAL_VERTICES);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    EXPECT_EQ(mris->vertices[vno].dist_orig, nullptr);
    EXPECT_EQ(mris->vertices[vno].origx, mris->vertices[vno].x);
  }
  EXPECT_EQ(mris->orig_status, MRIS_SPHERE);
  EXPECT_EQ(mris->dist_alloced_flags & 2, 0);
}

TEST(mrisurf_metricProperties, MovingWithAttachedDistancesIsReported) {
  // A fresh process per death test: a forked child of a process holding
  // OpenMP threads can hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KORTIQ_reportLogicErrors", "1", 1);
        MRIS *mris = meshes::surface(meshes::icosphere(1, 10.0));
        MRISsetNeighborhoodSizeAndDist(mris, 1);
        bool reported = false;
        MRISsetXYZwkr(mris, 2, 1, 2, 3, "caller.cpp", 77, &reported);
        std::fflush(stdout);
        std::exit(reported && mris->vertices[2].y == 2.0f ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  MRIS *mris = meshes::surface(meshes::icosphere(1, 10.0));
  // Starts as true so that a false afterwards proves the function wrote it. No distances are
  // attached to this surface, so the move is nothing to report.
  bool reported = true;
  MRISsetXYZwkr(mris, 2, 1, 2, 3, "caller.cpp", 77, &reported);
  EXPECT_FALSE(reported);
}

TEST(mrisurf_metricProperties, CanonicalCoordinatesAndRadius) {
  MRIS *mris = meshes::surface(meshes::icosphere(3, 100.4));
  MRISsaveVertexPositions(mris, CANONICAL_VERTICES);
  // The stored radius is a whole number: the mesh radius of 100.4 becomes 100.
  EXPECT_EQ(mris->radius, 100.0);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const vertex_type_ &v = mris->vertices[vno];
    ASSERT_GE(v.theta, 0.0f);
    // The margin is needed because the float nearest to 2 pi is slightly larger than the double it
    // is compared with; the same holds for pi below.
    ASSERT_LE(v.theta, 2 * M_PI + 1e-6);
    ASSERT_GE(v.phi, 0.0f);
    ASSERT_LE(v.phi, M_PI + 1e-6);
  }
  // A vertex on the +z axis has phi 0; one of |cz| > r gets 0 or pi.
  mris->vertices[0].cx = 0;
  mris->vertices[0].cy = 0;
  mris->vertices[0].cz = 100.4f;
  mris->vertices[1].cx = 0;
  mris->vertices[1].cy = 0;
  mris->vertices[1].cz = -100.4f;
  MRIScomputeCanonicalCoordinates(mris);
  EXPECT_EQ(mris->vertices[0].phi, 0.0f);
  EXPECT_FLOAT_EQ(mris->vertices[1].phi, static_cast<float>(M_PI));

  MRIS *shifted = meshes::surface(meshes::icosphere(3, 1.0, {5, 5, 5}));
  // The centre is at (5, 5, 5), so a radius of 1 shows that distances are taken from the middle of
  // the surface and not from the origin. An empty surface has no average and gives NaN.
  EXPECT_NEAR(MRISaverageRadius(shifted), 1.0, 1e-3);
  MRIS *empty = MRISalloc(0, 0);
  EXPECT_TRUE(std::isnan(MRISaverageRadius(empty)));
  EXPECT_TRUE(std::isnan(MRISaverageCanonicalRadius(empty)));
}

TEST(mrisurf_metricProperties, CloneCopiesGeometryTopologyAndSummary) {
  MRIS *src = meshes::surface(meshes::icosphere(3, 25.0), MRIS_SPHERE);
  src->radius = 25;
  src->hemisphere = 1;
  src->file_kind = 3;
  MRISsetNeighborhoodSizeAndDist(src, 3);
  // Shrinks the active neighbourhood to one ring while the lists keep entries for three. So nsize
  // is 1 and max_nsize 3, vtotal counts the first ring only, and v still has v3num entries.
  MRISresetNeighborhoodSize(src, 1);
  MRISsetOriginalXYZfromXYZ(src);
  mrisComputeOriginalVertexDistances(src);
  MRIScomputeMetricProperties(src);
  // Set after the computation, so that these values are in the source when it is cloned and
  // nothing rewrites them in between.
  src->vertices[4].ripflag = 1;
  src->vertices[6].curv = 0.25f;

  MRIS *c = MRISclone(src);
  EXPECT_EQ(c->nvertices, src->nvertices);
  EXPECT_EQ(c->max_vertices, src->nvertices);
  EXPECT_EQ(c->status, MRIS_SPHERE);
  EXPECT_EQ(c->file_kind, 3);
  EXPECT_EQ(c->hemisphere, 1);
  EXPECT_EQ(c->nsize, 1);
  EXPECT_EQ(c->max_nsize, 3);
  EXPECT_EQ(c->dist_nsize, 0);
  EXPECT_EQ(c->dist_orig_nsize, 0);
  EXPECT_EQ(c->total_area, src->total_area);
  EXPECT_EQ(c->avg_vertex_dist, src->avg_vertex_dist);
  EXPECT_EQ(c->std_vertex_dist, src->std_vertex_dist);
  EXPECT_EQ(c->radius, 25.0);
  EXPECT_EQ(c->xhi, src->xhi);
  EXPECT_EQ(c->avg_nbrs, 0.0f);
  for (int vno = 0; vno < src->nvertices; vno++) {
    const vertex_type_ &a = src->vertices[vno], &b = c->vertices[vno];
    const VERTEX_TOPOLOGY &ta = src->vertices_topology[vno], &tb = c->vertices_topology[vno];
    ASSERT_EQ(b.x, a.x);
    ASSERT_EQ(b.nz, a.nz);
    ASSERT_EQ(b.area, a.area);
    ASSERT_EQ(b.curv, a.curv);
    ASSERT_EQ(b.ripflag, a.ripflag);
    ASSERT_EQ(b.origx, 0.0f);  // saved sets are not copied
    ASSERT_EQ(tb.num, ta.num);
    ASSERT_EQ(tb.vnum, ta.vnum);
    ASSERT_EQ(tb.v3num, ta.v3num);
    ASSERT_EQ(tb.vtotal, ta.vtotal);
    ASSERT_EQ(tb.nsizeMax, ta.nsizeMax);
    // The addresses must differ while the contents agree: the clone owns its lists, and changing
    // or discarding one surface leaves the other whole.
    ASSERT_NE(tb.v, ta.v);
    ASSERT_EQ(std::memcmp(tb.v, ta.v, sizeof(int) * ta.v3num), 0);
    ASSERT_EQ(std::memcmp(tb.f, ta.f, sizeof(int) * ta.num), 0);
    ASSERT_EQ(std::memcmp(tb.n, ta.n, ta.num), 0);
    ASSERT_NE(b.dist, nullptr);
    // Compared over vtotal, the active ring, while dist_orig below is compared over v3num since it
    // was made for the lists of the full neighbourhood.
    ASSERT_EQ(std::memcmp(b.dist, a.dist, sizeof(float) * ta.vtotal), 0);
    ASSERT_NE(b.dist_orig, nullptr);
    ASSERT_EQ(std::memcmp(b.dist_orig, a.dist_orig, sizeof(float) * ta.v3num), 0);
  }
  for (int fno = 0; fno < src->nfaces; fno++) {
    ASSERT_EQ(std::memcmp(&c->faces[fno], &src->faces[fno], sizeof(FACE)), 0);
    // Face normals are not carried over; they stay zero until the clone is computed itself.
    ASSERT_EQ(c->faceNormCacheEntries[fno].nx, 0.0f);
  }
  // Recomputing the clone gives the source's normals back.
  c->vertices[4].ripflag = 0;
  // Vertex 4 is unripped on both surfaces, so that both recomputations start from the same state.
  src->vertices[4].ripflag = 0;
  MRISfreeDistsButNotOrig(c);
  MRIScomputeMetricProperties(c);
  MRIScomputeMetricProperties(src);
  for (int fno = 0; fno < src->nfaces; fno++)
    ASSERT_EQ(c->faceNormCacheEntries[fno].nx, src->faceNormCacheEntries[fno].nx);
}

// The cube has 12 edges and 6 face diagonals, and each is seen from both ends, which makes n = 36.
// The mean is (24 + 12 * sqrt(2)) / 36, about 1.138.
TEST(mrisurf_metricProperties, AverageInterVertexDistance) {
  MRIS *mris = meshes::surface(meshes::cube(1.0f));
  MRISsetNeighborhoodSizeAndDist(mris, 1);
  double std = -1;
  const double mean = MRIScomputeAvgInterVertexDist(mris, &std);
  // Cube edges 1 and face diagonals sqrt(2).
  double sum = 0, sumsq = 0, n = 0;
  for (int vno = 0; vno < 8; vno++) {
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    for (int j = 0; j < vt.vnum; j++) {
      const double d = mris->vertices[vno].dist[j];
      EXPECT_TRUE(std::fabs(d - 1.0) < 1e-6 || std::fabs(d - std::sqrt(2.0)) < 1e-6);
      sum += d;
      sumsq += d * d;
      n++;
    }
  }
  EXPECT_NEAR(mean, sum / n, 1e-12);
  // The deviation is that of a sample: the mean square less the squared mean is scaled by n / (n -
  // 1). Here 48 / 36 - 1.2952 = 0.0381, times 36 / 35 is 0.0392, whose root is about 0.198.
  EXPECT_NEAR(std, std::sqrt((sumsq / n - mean * mean) * n / (n - 1)), 1e-9);
  EXPECT_EQ(mris->avg_vertex_dist, mean);
}

}  // namespace
