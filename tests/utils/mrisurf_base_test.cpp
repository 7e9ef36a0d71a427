#include "mrisurf_base.h"

#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
