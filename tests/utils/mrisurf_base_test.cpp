#include "mrisurf_base.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "mrisurf_metricProperties.h"
#include "mrisurf_test_meshes.h"
#include "mrisurf_topology.h"

namespace {

TEST(mrisurf_base, EmptySurface) {
  MRIS *mris = MRISalloc(0, 0);
  ASSERT_NE(mris, nullptr);
  EXPECT_EQ(mris->nvertices, 0);
  EXPECT_EQ(mris->nfaces, 0);
  EXPECT_EQ(mris->nsize, 1);
  EXPECT_EQ(mris->max_nsize, 1);
  EXPECT_EQ(mris->status, MRIS_SURFACE);
  EXPECT_EQ(mris->dist_alloced_flags, 0);
  EXPECT_EQ(mris->dist_nsize, 0);
}

TEST(mrisurf_base, OverAllocKeepsSpareCapacityZeroed) {
  MRIS *mris = MRISoverAlloc(10, 20, 4, 5);
  EXPECT_EQ(mris->max_vertices, 10);
  EXPECT_EQ(mris->max_faces, 20);
  EXPECT_EQ(mris->nvertices, 4);
  EXPECT_EQ(mris->nfaces, 5);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(mris->vertices[i].x, 0.0f);
    EXPECT_EQ(mris->vertices_topology[i].v, nullptr);
    EXPECT_EQ(mris->dist_storage[i], nullptr);
  }
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(mris->faces[i].v[0], 0);
    EXPECT_EQ(mris->faceNormDeferredEntries[i], 0);
  }
}

TEST(mrisurf_base, VertexCapacityNeverShrinksFaceCapacityMay) {
  MRIS *mris = MRISalloc(8, 8);
  ASSERT_EQ(MRISreallocVertices(mris, 4, 4), 1);
  EXPECT_EQ(mris->max_vertices, 8);
  EXPECT_EQ(mris->nvertices, 4);
  ASSERT_EQ(MRISreallocFaces(mris, 3, 2), 1);
  EXPECT_EQ(mris->max_faces, 3);
  EXPECT_EQ(mris->nfaces, 2);
  MRISgrowNFaces(mris, 3);
  EXPECT_EQ(mris->nfaces, 3);
}

TEST(mrisurf_base, GrowingZeroesNewRecordsShrinkingKeepsOld) {
  MRIS *mris = MRISalloc(4, 0);
  for (int i = 0; i < 4; i++) mris->vertices[i].x = 1.0f + i;
  // Shrink the count: records 2 and 3 keep their contents.
  MRISreallocVertices(mris, 4, 2);
  EXPECT_EQ(mris->vertices[3].x, 4.0f);
  // Grow past the capacity: the records from the old count on are zero.
  MRISreallocVertices(mris, 16, 16);
  EXPECT_EQ(mris->vertices[1].x, 2.0f);
  for (int i = 2; i < 16; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mris->vertices[i].x, 0.0f);
    EXPECT_EQ(mris->vertices_topology[i].vnum, 0);
  }
}

TEST(mrisurf_base, AllocationAssertions) {
  // A fresh process per death test: a forked child of a process holding
  // OpenMP threads can hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MRIS *mris = MRISalloc(2, 2);
  EXPECT_DEATH(MRISgrowNFaces(mris, 3), "nfaces <= mris->max_faces");
  EXPECT_DEATH(MRISreallocFaces(mris, 1, 2), "max_faces >= nfaces");
  EXPECT_DEATH(MRISreallocVertices(mris, 2, -1), "nvertices >= 0");
  mris->nverticesFrozen = 1;
  EXPECT_DEATH(MRISreallocVertices(mris, 4, 4), "nverticesFrozen");
}

TEST(mrisurf_base, DistanceFormulaByStatus) {
  // A fresh process per death test: a forked child of a process holding
  // OpenMP threads can hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    MRIS_Status status;
    int formula;
  } cases[] = {{MRIS_SURFACE, 0},  {MRIS_PATCH, 0},       {MRIS_PLANE, 0},
               {MRIS_ELLIPSOID, 0}, {MRIS_SPHERE, 1},     {MRIS_PARAMETERIZED_SPHERE, 1},
               {MRIS_RIGID_BODY, 0}, {MRIS_SPHERICAL_PATCH, 0}, {MRIS_UNORIENTED_SPHERE, 0},
               {MRIS_PIAL_SURFACE, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(MRIS_Status_distanceFormula(c.status), c.formula);
  }
  EXPECT_DEATH(MRIS_Status_distanceFormula(static_cast<MRIS_Status>(10)), "ASSERTION FAILED");
  EXPECT_EQ(MRISgetFixVertexAreaValue(), 1);
}

// A tetrahedron whose vertices hold 1-rings of 3.
MRIS *tetrahedron() {
  meshes::Mesh m;
  m.pos = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  m.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  return meshes::surface(m);
}

TEST(mrisurf_base, DistListsAreMadeDetachedAndReused) {
  MRIS *mris = tetrahedron();
  ASSERT_NE(mris, nullptr);
  MRISmakeDist(mris, 0);
  vertex_type_ &v = mris->vertices[0];
  ASSERT_NE(v.dist, nullptr);
  EXPECT_EQ(v.dist_capacity, 3);
  EXPECT_EQ(mris->dist_alloced_flags & 1, 1);
  for (int i = 0; i < 3; i++) v.dist[i] = 7.0f;
  float *block = v.dist;

  MRISfreeDistsButNotOrig(mris);
  EXPECT_EQ(v.dist, nullptr);
  EXPECT_EQ(v.dist_capacity, 0);
  EXPECT_EQ(mris->dist_alloced_flags & 1, 0);
  EXPECT_EQ(mris->dist_storage[0], block);

  MRISmakeDist(mris, 0);
  EXPECT_EQ(v.dist, mris->dist_storage[0]);  // backed by the retained block
  block = v.dist;
  for (int i = 0; i < 3; i++) EXPECT_EQ(v.dist[i], 0.0f);

  // Growing below the capacity keeps the block and zeroes only from vtotal on.
  for (int i = 0; i < 3; i++) v.dist[i] = 5.0f;
  mris->vertices_topology[0].vtotal = 2;
  MRISgrowDist(mris, 0, 2);
  EXPECT_EQ(v.dist, block);
  EXPECT_EQ(v.dist[0], 5.0f);
  EXPECT_EQ(v.dist[1], 5.0f);
  EXPECT_EQ(v.dist[2], 0.0f);
  MRISgrowDist(mris, 0, 10);
  EXPECT_EQ(v.dist_capacity, 10);
  EXPECT_EQ(v.dist[1], 5.0f);
  for (int i = 2; i < 10; i++) EXPECT_EQ(v.dist[i], 0.0f);

  MRISmakeDistOrig(mris, 1);
  EXPECT_EQ(mris->dist_alloced_flags, 3);
  MRISfreeDistOrigs(mris);
  EXPECT_EQ(mris->vertices[1].dist_orig, nullptr);
  EXPECT_EQ(mris->dist_alloced_flags, 1);
}

TEST(mrisurf_base, StealAndSetDist) {
  MRIS *mris = tetrahedron();
  MRISmakeDist(mris, 2);
  float *block = mris->vertices[2].dist;
  block[0] = 3.0f;
  MRISfreeDistsButNotOrig(mris);
  float *stolen = mrisStealDistStore(mris, 2, 3);
  EXPECT_EQ(mris->dist_storage[2], nullptr);
  EXPECT_EQ(stolen[0], 3.0f);  // the old contents stay
  mrisSetDist(mris, 2, stolen, 3);
  EXPECT_EQ(mris->vertices[2].dist, stolen);
  EXPECT_EQ(mris->dist_storage[2], stolen);
  EXPECT_EQ(mris->dist_alloced_flags & 1, 1);
  // A vertex with a list gets a fresh block.
  float *fresh = mrisStealDistStore(mris, 2, 4);
  EXPECT_NE(fresh, stolen);
  mrisSetDist(mris, 2, fresh, 4);
  EXPECT_EQ(mris->vertices[2].dist_capacity, 4);
}

// Lists cut from the arena and heap blocks go through the same calls; an
// arena piece that grows moves to the heap (or, moved, to a new piece) with
// its contents.
TEST(mrisurf_base, ArenaPiecesAndHeapBlocksFreeAndResizeAlike) {
  MRIS *mris = tetrahedron();
  ASSERT_NE(mris, nullptr);
  VERTEX_TOPOLOGY &vt = mris->vertices_topology[0];
  ASSERT_EQ(vt.num, 3);
  EXPECT_TRUE(mrisListIsArenaPiece(mris, vt.f));
  EXPECT_TRUE(mrisListIsArenaPiece(mris, vt.v));
  EXPECT_EQ(mrisListCapacity(mris, vt.f), 3 * sizeof(int));
  EXPECT_GT(mrisListArenaBytes(mris), 0u);
  const std::vector<int> faces(vt.f, vt.f + 3);

  int *grown = static_cast<int *>(mrisListRealloc(mris, vt.f, 100 * sizeof(int)));
  ASSERT_NE(grown, nullptr);
  EXPECT_FALSE(mrisListIsArenaPiece(mris, grown));
  EXPECT_TRUE(std::equal(faces.begin(), faces.end(), grown));
  EXPECT_GE(mrisListCapacity(mris, grown), 100 * sizeof(int));
  int *moved = static_cast<int *>(mrisListMove(mris, grown, 2 * sizeof(int)));
  EXPECT_TRUE(mrisListIsArenaPiece(mris, moved));
  EXPECT_EQ(moved[0], faces[0]);
  EXPECT_EQ(moved[1], faces[1]);
  vt.f = moved;

  int *heap = static_cast<int *>(std::malloc(4 * sizeof(int)));
  EXPECT_FALSE(mrisListIsArenaPiece(mris, heap));
  mrisListFree(mris, heap);
  mrisListFree(mris, nullptr);
  EXPECT_EQ(mrisListAlloc(mris, 0), nullptr);
  // A surface without an arena answers for heap blocks only.
  MRIS *bare = MRISalloc(1, 0);
  EXPECT_FALSE(mrisListIsArenaPiece(bare, vt.v));
  EXPECT_EQ(mrisListArenaBytes(bare), 0u);

  mrisReleaseVertexLists(mris);
  EXPECT_EQ(mris->vertices_topology[0].f, nullptr);
  EXPECT_EQ(mris->listArena, nullptr);
  EXPECT_EQ(mrisListArenaBytes(mris), 0u);
}

// Threads cut pieces side by side: every piece is the arena's, none overlaps
// another, and each keeps what its thread wrote.
TEST(mrisurf_base, ArenaPiecesFromManyThreadsAreDisjoint) {
  MRIS *mris = MRISalloc(1, 0);
  const int perThread = 20000, threads = 8;
  std::vector<std::pair<char *, size_t>> pieces(static_cast<size_t>(perThread) * threads);
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int t = 0; t < threads; t++)
    for (int i = 0; i < perThread; i++) {
      const size_t bytes = 1 + static_cast<size_t>((i * 7 + t) % 200);
      char *p = static_cast<char *>(mrisListAlloc(mris, bytes));
      std::memset(p, (t * 31 + i) & 0xff, bytes);
      pieces[static_cast<size_t>(t) * perThread + i] = {p, bytes};
    }
  size_t total = 0;
  for (int t = 0; t < threads; t++)
    for (int i = 0; i < perThread; i++) {
      const auto &piece = pieces[static_cast<size_t>(t) * perThread + i];
      ASSERT_TRUE(mrisListIsArenaPiece(mris, piece.first));
      ASSERT_EQ(mrisListCapacity(mris, piece.first), piece.second);
      const char mark = static_cast<char>((t * 31 + i) & 0xff);
      ASSERT_EQ(piece.first[0], mark);
      ASSERT_EQ(piece.first[piece.second - 1], mark);
      total += piece.second;
    }
  std::sort(pieces.begin(), pieces.end());
  for (size_t k = 1; k < pieces.size(); k++)
    ASSERT_LE(pieces[k - 1].first + pieces[k - 1].second, pieces[k].first);
  // Headers and each thread's unused chunk ends are all the arena adds.
  EXPECT_LT(mrisListArenaBytes(mris), 2 * total + threads * (size_t(64) << 20));
  mrisReleaseVertexLists(mris);
}

// A surface's first lists come from its arena; lists made again come from the
// heap, so repeated work on a surface does not grow the arena. A clone has
// lists of its own, in its own arena.
TEST(mrisurf_base, RepeatedWorkOnASurfaceDoesNotGrowItsArena) {
  MRIS *mris = meshes::surface(meshes::icosphere(3, 50.0));
  ASSERT_NE(mris, nullptr);
  MRISsetNeighborhoodSizeAndDist(mris, 3);
  MRIScomputeMetricProperties(mris);
  MRISstoreMetricProperties(mris);
  const size_t settled = mrisListArenaBytes(mris);
  ASSERT_GT(settled, 0u);
  for (int round = 0; round < 5; round++) {
    ASSERT_EQ(mrisBuildFaceLists(mris), 0);
    MRISfreeDistsButNotOrig(mris);
    MRIScomputeMetricProperties(mris);
    MRISstoreMetricProperties(mris);
    MRISsetNeighborhoodSizeAndDist(mris, 1 + round % 3);
  }
  EXPECT_EQ(mrisListArenaBytes(mris), settled);

  MRISsetNeighborhoodSizeAndDist(mris, 3);
  MRIS *clone = MRISclone(mris);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX_TOPOLOGY &a = mris->vertices_topology[vno], &b = clone->vertices_topology[vno];
    const int s = mrisVertexVSize(mris, vno);
    ASSERT_TRUE(mrisListIsArenaPiece(clone, b.v));
    ASSERT_FALSE(mrisListIsArenaPiece(mris, b.v));
    ASSERT_TRUE(std::equal(a.f, a.f + a.num, b.f));
    ASSERT_TRUE(std::equal(a.v, a.v + s, b.v));
    ASSERT_TRUE(std::equal(mris->vertices[vno].dist, mris->vertices[vno].dist + s, clone->vertices[vno].dist));
  }
  // Work on the clone frees and grows its lists through its own arena.
  MRIScomputeMetricProperties(clone);
  ASSERT_EQ(mrisBuildFaceLists(clone), 0);
  for (int vno = 0; vno < clone->nvertices; vno++)
    ASSERT_EQ(clone->vertices[vno].dist[0], mris->vertices[vno].dist[0]);
  mrisReleaseVertexLists(clone);
  mrisReleaseVertexLists(mris);
}

}  // namespace
