#include "mrisurf_topology.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <queue>
#include <set>
#include <vector>

#include "log.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_test_meshes.h"

namespace {

meshes::Mesh tetraMesh() {
  meshes::Mesh m;
  m.pos = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  m.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  return m;
}

TEST(mrisurf_topology, TetrahedronRings) {
  MRIS *mris = meshes::surface(tetraMesh());
  ASSERT_NE(mris, nullptr);
  for (int vno = 0; vno < 4; vno++) {
    SCOPED_TRACE(vno);
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    EXPECT_EQ(vt.num, 3);
    EXPECT_EQ(vt.vnum, 3);
    EXPECT_EQ(vt.vtotal, 3);
    EXPECT_EQ(vt.nsizeMax, 1);
    EXPECT_EQ(vt.nsizeCur, 1);
  }
  EXPECT_FLOAT_EQ(mris->avg_nbrs, 3.0f);
  // Vertex 0 sits at corner 0 of its first face (0, 2, 1): the list begins 1, 2.
  EXPECT_EQ(mris->vertices_topology[0].v[0], 1);
  EXPECT_EQ(mris->vertices_topology[0].v[1], 2);
  EXPECT_TRUE(mrisCheckVertexVertexTopologyWkr(__FILE__, __LINE__, mris, true));
  EXPECT_EQ(MRISvalidVertices(mris), 4);
  mris->faces[1].ripflag = 1;
  mris->vertices[3].ripflag = 1;
  EXPECT_EQ(MRISvalidVertices(mris), 3);
  EXPECT_EQ(mrisValidFaces(mris), 3);
}

TEST(mrisurf_topology, AvgNbrsZeroWithoutUnrippedVertices) {
  MRIS *empty = MRISalloc(0, 0);
  EXPECT_EQ(mrisCompleteTopology(empty), ERROR_OK);
  EXPECT_EQ(empty->avg_nbrs, 0.0f);
  MRIS *mris = MRISalloc(4, 4);
  const meshes::Mesh m = tetraMesh();
  for (int f = 0; f < 4; f++)
    for (int k = 0; k < 3; k++) mris->faces[f].v[k] = m.faces[f][k];
  ASSERT_EQ(mrisBuildFaceLists(mris), ERROR_OK);
  for (int v = 0; v < 4; v++) mris->vertices[v].ripflag = 1;
  EXPECT_EQ(mrisCompleteTopology(mris), ERROR_OK);
  EXPECT_EQ(mris->avg_nbrs, 0.0f);
  EXPECT_EQ(mris->vertices_topology[0].vnum, 3);  // ripped vertices get their lists too
}

TEST(mrisurf_topology, AttachmentFormMatchesFaceListBuilder) {
  // On a stored, listed surface only missing edges are added: the same
  // neighbour sets as the face-list builder.
  MRIS *a = meshes::surface(meshes::icosphere(2, 10.0));
  MRIS *b = meshes::surface(meshes::icosphere(2, 10.0));
  ASSERT_EQ(mrisCompleteTopology_new(b), ERROR_OK);
  for (int vno = 0; vno < a->nvertices; vno++) {
    const VERTEX_TOPOLOGY &ta = a->vertices_topology[vno], &tb = b->vertices_topology[vno];
    ASSERT_EQ(ta.vnum, tb.vnum);
    EXPECT_EQ(std::set<int>(ta.v, ta.v + ta.vnum), std::set<int>(tb.v, tb.v + tb.vnum));
  }
  EXPECT_EQ(a->avg_nbrs, b->avg_nbrs);
  EXPECT_TRUE(mrisCheckVertexVertexTopologyWkr(__FILE__, __LINE__, b, true));
}

TEST(mrisurf_topology, AttachFaces) {
  MRIS *mris = MRISalloc(4, 3);
  // Blank faces: edges and face lists are added.
  mrisAttachFaceToVertices(mris, 1, 0, 1, 2);
  EXPECT_EQ(mris->faces[1].v[2], 2);
  EXPECT_EQ(mris->vertices_topology[0].num, 1);
  EXPECT_EQ(mris->vertices_topology[2].n[0], 2);
  EXPECT_EQ(mris->vertices_topology[0].vnum, 2);
  EXPECT_EQ(mrisCountAttachedFaces(mris, 0, 1), 1);
  mrisAttachFaceToVertices(mris, 2, 1, 3, 2);
  EXPECT_EQ(mris->vertices_topology[1].vnum, 3);
  EXPECT_EQ(mris->vertices_topology[3].num, 1);
  // A face whose corners are already stored adds edges but no list entries.
  mris->faces[0].v[0] = 0;
  mris->faces[0].v[1] = 3;
  mris->faces[0].v[2] = 1;
  mrisAttachFaceToVertices(mris, 0, 0, 3, 1);
  EXPECT_EQ(mris->vertices_topology[0].vnum, 3);
  EXPECT_EQ(mris->vertices_topology[3].num, 1);
  // Edge (1, 2) now borders two faces: a third is refused.
  EXPECT_FALSE(mrisCanAttachFaceToVertices(mris, 1, 2, 0));
  EXPECT_TRUE(mrisCanAttachFaceToVertices(mris, 0, 3, 2));
  // Corner bookkeeping.
  mris->vertices_topology[2].n[0] = 0;
  mrisSetVertexFaceIndex(mris, 2, 1);
  EXPECT_EQ(mris->vertices_topology[2].n[0], 2);
  EXPECT_EQ(modVnum(mris, 0, 0, true), 0);
  EXPECT_EQ(mris->vertices_topology[0].vnum, 0);
}

TEST(mrisurf_topology, AttachAssertions) {
  // A fresh process per death test: a forked child of a process holding
  // OpenMP threads can hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MRIS *mris = MRISalloc(4, 2);
  EXPECT_DEATH(mrisAttachFaceToVertices(mris, 0, 0, 1, 4), "vno2 < mris->nvertices");
  EXPECT_DEATH(mrisAttachFaceToVertices(mris, 2, 0, 1, 2), "fno < mris->nfaces");
  EXPECT_DEATH(mrisCanAttachFaceToVertices(mris, 0, 0, 1), "vno0 != vno1");
  EXPECT_DEATH(mrisSetVertexFaceIndex(mris, 3, 0), "n < VERTICES_PER_FACE");
}

TEST(mrisurf_topology, RefusesFaceVertexOutOfRange) {
  const int bad[] = {-1, 4, 1000000};
  for (int b : bad) {
    SCOPED_TRACE(b);
    MRIS *mris = MRISalloc(4, 4);
    const meshes::Mesh m = tetraMesh();
    for (int f = 0; f < 4; f++)
      for (int k = 0; k < 3; k++) mris->faces[f].v[k] = m.faces[f][k];
    ASSERT_EQ(mrisBuildFaceLists(mris), ERROR_OK);
    mris->faces[3].v[1] = b;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mrisBuildFaceLists(mris), ERROR_BAD_ARGUMENT);
    EXPECT_EQ(mrisCompleteTopology_old(mris), ERROR_BAD_ARGUMENT);
    EXPECT_EQ(mrisCompleteTopology_new(mris), ERROR_BAD_ARGUMENT);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("outside 0..3"), std::string::npos) << err;
    EXPECT_EQ(mris->vertices_topology[0].vnum, 0);  // nothing was built
  }
}

TEST(mrisurf_topology, RefusesFaceListEntriesOutOfRange) {
  MRIS *mris = meshes::surface(tetraMesh());
  mris->vertices_topology[2].f[1] = 9;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mrisCompleteTopology(mris), ERROR_BAD_ARGUMENT);
  testing::internal::GetCapturedStderr();
  mris->vertices_topology[2].f[1] = 0;
  mris->vertices_topology[2].n[1] = 3;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mrisCompleteTopology(mris), ERROR_BAD_ARGUMENT);
  testing::internal::GetCapturedStderr();
}

TEST(mrisurf_topology, RefusesMoreFacesThanTheCountHolds) {
  // A fan of 256 triangles around vertex 0: one more than its face count holds.
  const int n = MRIS_MAX_VERTEX_FACES + 1;
  MRIS *mris = MRISalloc(n + 1, n);
  for (int i = 0; i < n; i++) {
    mris->faces[i].v[0] = 0;
    mris->faces[i].v[1] = 1 + i;
    mris->faces[i].v[2] = 1 + (i + 1) % n;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(mrisBuildFaceLists(mris), ERROR_BAD_ARGUMENT);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("vertex 0 is in more than 255 faces"), std::string::npos) << err;
  EXPECT_EQ(mris->vertices_topology[0].f, nullptr);
  // 255 faces fit.
  MRISreallocFaces(mris, n, n - 1);
  mris->faces[n - 2].v[2] = 1;
  EXPECT_EQ(mrisBuildFaceLists(mris), ERROR_OK);
  EXPECT_EQ(mris->vertices_topology[0].num, 255);
  EXPECT_EQ(mrisCompleteTopology(mris), ERROR_OK);
  EXPECT_EQ(mris->vertices_topology[0].vnum, 255);
}

// A surface with the mesh's faces and no lists yet.
MRIS *unbuilt(const meshes::Mesh &m) {
  MRIS *mris = MRISalloc(static_cast<int>(m.pos.size()), static_cast<int>(m.faces.size()));
  for (size_t i = 0; i < m.faces.size(); i++)
    for (int k = 0; k < 3; k++) mris->faces[i].v[k] = m.faces[i][k];
  return mris;
}

// Face lists, 1-rings and their counts, at any thread count, equal the
// one-thread build, down to the order of each list; a face naming one vertex
// twice puts it in that vertex's list twice, corner by corner.
TEST(mrisurf_topology, FaceListsAndOneRingsDoNotDependOnTheThreadCount) {
  meshes::Mesh m = meshes::icosphere(4, 100.0);  // 5120 faces: the threads share them
  m.faces[4000] = {m.faces[4000][0], m.faces[4000][0], m.faces[4000][2]};
  const int old = omp_get_max_threads();
  omp_set_num_threads(1);
  MRIS *ref = unbuilt(m);
  ASSERT_EQ(mrisBuildFaceLists(ref), ERROR_OK);
  ASSERT_EQ(mrisCompleteTopology(ref), ERROR_OK);
  for (int threads : {3, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    MRIS *mris = unbuilt(m);
    ASSERT_EQ(mrisBuildFaceLists(mris), ERROR_OK);
    ASSERT_EQ(mrisCompleteTopology(mris), ERROR_OK);
    for (int vno = 0; vno < ref->nvertices; vno++) {
      const VERTEX_TOPOLOGY &a = ref->vertices_topology[vno], &b = mris->vertices_topology[vno];
      ASSERT_EQ(a.num, b.num) << vno;
      ASSERT_EQ(std::vector<int>(a.f, a.f + a.num), std::vector<int>(b.f, b.f + b.num)) << vno;
      ASSERT_EQ(std::vector<int>(a.n, a.n + a.num), std::vector<int>(b.n, b.n + b.num)) << vno;
      ASSERT_EQ(a.vnum, b.vnum) << vno;
      ASSERT_EQ(std::vector<int>(a.v, a.v + a.vnum), std::vector<int>(b.v, b.v + b.vnum)) << vno;
    }
    EXPECT_EQ(ref->avg_nbrs, mris->avg_nbrs);
    meshes::discard(mris);
  }
  const int v = m.faces[4000][0];
  const VERTEX_TOPOLOGY &t = ref->vertices_topology[v];
  EXPECT_EQ(std::count(t.f, t.f + t.num, 4000), 2);
  omp_set_num_threads(old);
  meshes::discard(ref);
}

// Bad faces in a surface the threads share are reported as one thread
// reports them: the first in face order, and nothing is built.
TEST(mrisurf_topology, ThreadsReportTheFirstBadFace) {
  const meshes::Mesh ico = meshes::icosphere(4, 100.0);
  const int old = omp_get_max_threads();
  omp_set_num_threads(8);
  {
    MRIS *mris = unbuilt(ico);
    mris->faces[3000].v[2] = -5;
    mris->faces[200].v[1] = mris->nvertices;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mrisBuildFaceLists(mris), ERROR_BAD_ARGUMENT);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("face 200 corner 1 names vertex 2562"), std::string::npos) << err;
    EXPECT_EQ(err.find("face 3000"), std::string::npos) << err;
    EXPECT_EQ(mris->vertices_topology[0].f, nullptr);
    meshes::discard(mris);
  }
  {
    // Vertex 7 in 256 faces of a fan, after 5000 faces of an unrelated strip.
    const int fan = MRIS_MAX_VERTEX_FACES + 1, strip = 5000;
    MRIS *mris = MRISalloc(fan + 1 + strip + 2, strip + fan);
    for (int i = 0; i < strip; i++)
      for (int k = 0; k < 3; k++) mris->faces[i].v[k] = fan + 1 + i + k;
    for (int i = 0; i < fan; i++) {
      FACE &f = mris->faces[strip + i];
      f.v[0] = 7;
      f.v[1] = i == 7 ? fan : i;
      f.v[2] = (i + 1) % (fan + 1) == 7 ? fan : (i + 1) % (fan + 1);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(mrisBuildFaceLists(mris), ERROR_BAD_ARGUMENT);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vertex 7 is in more than 255 faces"), std::string::npos) << err;
    EXPECT_EQ(mris->vertices_topology[7].f, nullptr);
    meshes::discard(mris);
  }
  omp_set_num_threads(old);
}

TEST(mrisurf_topology, MissingFaceInCornerListEndsTheProcess) {
  // A fresh process per death test: a forked child of a process holding
  // OpenMP threads can hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MRIS *mris = meshes::surface(tetraMesh());
  mris->vertices_topology[3].f[0] = mris->vertices_topology[3].f[1];
  EXPECT_EXIT(mrisCompleteTopology_old(mris), testing::ExitedWithCode(252), "not in vertex 3 face list");
}

TEST(mrisurf_topology, CheckReportsBrokenLists) {
  // A fresh process per death test: a forked child of a process holding
  // OpenMP threads can hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MRIS *mris = meshes::surface(tetraMesh());
  mris->vertices_topology[1].v[0] = 1;  // a vertex listing itself, missing from its neighbour
  // Problems are only counted once the reporter prints them.
  EXPECT_EXIT(
      {
        setenv("KORTIQ_reportLogicErrors", "1", 1);
        const bool ok = mrisCheckVertexVertexTopologyWkr(__FILE__, __LINE__, mris, true);
        std::fflush(stdout);
        std::exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(3), "");
}

// Graph distance of every vertex from the nearest 5-valent vertex.
std::vector<int> distanceToFiveValent(const MRIS *mris) {
  std::vector<int> d(mris->nvertices, -1);
  std::queue<int> q;
  for (int v = 0; v < mris->nvertices; v++)
    if (mris->vertices_topology[v].vnum == 5) {
      d[v] = 0;
      q.push(v);
    }
  while (!q.empty()) {
    const int v = q.front();
    q.pop();
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[v];
    for (int j = 0; j < vt.vnum; j++)
      if (d[vt.v[j]] < 0) {
        d[vt.v[j]] = d[v] + 1;
        q.push(vt.v[j]);
      }
  }
  return d;
}

TEST(mrisurf_topology, IcosahedronRingSizes) {
  MRIS *mris = meshes::surface(meshes::icosphere(4, 100.0));
  ASSERT_EQ(mris->nvertices, 2562);
  MRISsetNeighborhoodSizeAndDist(mris, 3);
  EXPECT_EQ(mris->max_nsize, 3);
  EXPECT_EQ(mris->nsize, 3);
  EXPECT_EQ(mris->dist_nsize, 3);
  const std::vector<int> d = distanceToFiveValent(mris);
  int fives = 0, sixes = 0;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    SCOPED_TRACE(vno);
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    EXPECT_EQ(vt.nsizeMax, 3);
    EXPECT_EQ(vt.vtotal, vt.v3num);
    if (d[vno] == 0) {
      fives++;
      EXPECT_EQ(vt.vnum, 5);
      EXPECT_EQ(vt.v2num, 15);
      EXPECT_EQ(vt.v3num, 30);
    } else if (d[vno] >= 3) {
      sixes++;
      EXPECT_EQ(vt.vnum, 6);
      EXPECT_EQ(vt.v2num, 18);
      EXPECT_EQ(vt.v3num, 36);
    }
    // No vertex appears twice, and the vertex itself is not listed.
    std::set<int> seen(vt.v, vt.v + vt.v3num);
    EXPECT_EQ(static_cast<int>(seen.size()), vt.v3num);
    EXPECT_EQ(seen.count(vno), 0u);
  }
  EXPECT_EQ(fives, 12);
  EXPECT_GT(sixes, 2000);
  EXPECT_TRUE(mrisCheckVertexVertexTopologyWkr(__FILE__, __LINE__, mris, true));
  EXPECT_TRUE(mrisCheckDist(mris));

  MRISresetNeighborhoodSize(mris, 1);
  EXPECT_EQ(mris->nsize, 1);
  EXPECT_EQ(mris->vertices_topology[0].vtotal, 5);
  const double avg = (12 * 5.0 + (2562 - 12) * 6.0) / 2562;
  EXPECT_NEAR(mris->avg_nbrs, avg, 1e-5);
}

TEST(mrisurf_topology, TwoLinkSearchExtendsTheCache) {
  MRIS *mris = meshes::surface(meshes::icosphere(3, 50.0));
  const std::vector<int> d = distanceToFiveValent(mris);
  const int five = 0;  // the first icosahedron corner
  int six = -1;
  for (int v = 0; v < mris->nvertices && six < 0; v++)
    if (d[v] >= 3) six = v;
  ASSERT_GE(six, 0);
  const struct {
    int vno, ring1, ring2;
  } cases[] = {{five, 5, 10}, {six, 6, 12}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.vno);
    int vlist[1024], hops[1024];
    const int n = MRISfindNeighborsAtVertex(mris, c.vno, 2, 1024, vlist, hops);
    ASSERT_EQ(n, c.ring1 + c.ring2);
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[c.vno];
    for (int i = 0; i < n; i++) EXPECT_EQ(hops[i], i < c.ring1 ? 1 : 2);
    for (int i = 0; i < c.ring1; i++) EXPECT_EQ(vlist[i], vt.v[i]);
    EXPECT_EQ(vt.v2num, n);
    EXPECT_EQ(vt.nsizeMax, 2);
    EXPECT_EQ(vt.vtotal, c.ring1);  // still using the 1-ring
    for (int i = 0; i < n; i++) EXPECT_EQ(vt.v[i], vlist[i]);
  }
}

TEST(mrisurf_topology, SearchesWithinAndBeyondTheCache) {
  MRIS *mris = meshes::surface(meshes::icosphere(3, 50.0));
  MRISsetNeighborhoodSizeAndDist(mris, 3);
  MRISresetNeighborhoodSize(mris, 1);
  const int vno = 100;
  VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  const std::vector<int> cached(vt.v, vt.v + vt.v3num);
  int vlist[1024], hops[1024];
  // One link on a 3-ring cache: the 1-ring, cache unchanged.
  EXPECT_EQ(MRISfindNeighborsAtVertex(mris, vno, 1, 1024, vlist, hops), vt.vnum);
  EXPECT_EQ(std::vector<int>(vt.v, vt.v + vt.v3num), cached);
  EXPECT_EQ(vt.nsizeMax, 3);
  // Five links: the extra rings come back but at most 3 are cached.
  const int n5 = MRISfindNeighborsAtVertex(mris, vno, 5, 1024, vlist, hops);
  EXPECT_GT(n5, vt.v3num);
  EXPECT_EQ(hops[n5 - 1], 5);
  EXPECT_EQ(vt.nsizeMax, 3);
  EXPECT_EQ(std::vector<int>(vt.v, vt.v + vt.v3num), cached);
  // The mark-based search gives the same lists.
  int olist[1024], ohops[1024];
  const int o = MRISfindNeighborsAtVertex_old(mris, vno, 3, 1024, olist, ohops);
  const int c = MRISfindNeighborsAtVertex_new(mris, vno, 3, 1024, vlist, hops, false);
  ASSERT_EQ(o, c);
  for (int i = 0; i < c; i++) {
    EXPECT_EQ(olist[i], vlist[i]);
    EXPECT_EQ(ohops[i], hops[i]);
  }
  for (int v = 0; v < mris->nvertices; v++) ASSERT_EQ(mris->vertices[v].marked, 0);
}

TEST(mrisurf_topology, RippedNeighbourIsLeftOutAndTheCacheRewritten) {
  MRIS *mris = meshes::surface(meshes::icosphere(3, 50.0));
  MRISsetNeighborhoodSizeAndDist(mris, 2);
  const int vno = 200;
  VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  const int ripped = vt.v[2];
  const int oldV2 = vt.v2num;
  mris->vertices[ripped].ripflag = 1;
  int vlist[1024], hops[1024];
  const int n = MRISfindNeighborsAtVertex(mris, vno, 2, 1024, vlist, hops);
  for (int i = 0; i < n; i++) EXPECT_NE(vlist[i], ripped);
  EXPECT_EQ(vt.vnum, 5);  // the 1-ring was rewritten without the ripped vertex
  EXPECT_EQ(vt.v2num, n);
  EXPECT_LT(n, oldV2);
  for (int i = 0; i < n; i++) EXPECT_EQ(vt.v[i], vlist[i]);
}

TEST(mrisurf_topology, ResetSizeTwoLeavesRippedVerticesAlone) {
  MRIS *mris = meshes::surface(meshes::icosphere(2, 10.0));
  MRISsetNeighborhoodSizeAndDist(mris, 3);
  MRISresetNeighborhoodSize(mris, 1);
  mris->vertices[7].ripflag = 1;
  MRISresetNeighborhoodSize(mris, 2);
  EXPECT_EQ(mris->nsize, 2);
  for (int v = 0; v < mris->nvertices; v++) {
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[v];
    if (v == 7) {
      EXPECT_EQ(vt.nsizeCur, 1);
      EXPECT_EQ(vt.vtotal, vt.vnum);
    } else {
      EXPECT_EQ(vt.vtotal, vt.v2num);
    }
  }
  // Already built and measured for three rings: nothing is rebuilt.
  const int8_t distBefore = mris->dist_nsize;
  MRISsetNeighborhoodSizeAndDist(mris, 2);
  EXPECT_EQ(mris->dist_nsize, distBefore);
  EXPECT_EQ(mris->max_nsize, 3);
}

TEST(mrisurf_topology, ListOverflowStopsTheProcess) {
  // A fresh process per death test: a forked child of a process holding
  // OpenMP threads can hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MRIS *mris = meshes::surface(meshes::icosphere(2, 10.0));
  int vlist[4], hops[4];
  EXPECT_DEATH(MRISfindNeighborsAtVertex_new(mris, 0, 2, 4, vlist, hops, false), "ASSERTION FAILED");
}

TEST(mrisurf_topology, SearchAssertions) {
  // A fresh process per death test: a forked child of a process holding
  // OpenMP threads can hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MRIS *mris = meshes::surface(meshes::icosphere(1, 10.0));
  int vlist[1024], hops[1024];
  EXPECT_DEATH(MRISfindNeighborsAtVertex_new(mris, 0, 51, 1024, vlist, hops, false), "MRIS_MAX_NEIGHBORHOOD_LINKS");
  EXPECT_DEATH(MRISfindNeighborsAtVertex_new(mris, 0, 0, 1024, vlist, hops, false), "ringLinks >= 2");
  mris->vertices[0].ripflag = 1;
  EXPECT_DEATH(MRISfindNeighborsAtVertex_new(mris, 0, 1, 1024, vlist, hops, false), "!v->ripflag");
  EXPECT_DEATH(MRISsetNeighborhoodSizeAndDist(mris, 4), "1 <= nsize && nsize < 4");
  EXPECT_DEATH(MRIS_setNsizeCur(mris, 1, 2), "nsize <= vt->nsizeMax");
}

// Rings of a surface built vertex by vertex with the single-vertex search, in
// vertex order, as the surface-wide build must give them.
void buildRingsVertexByVertex(MRIS *mris, int nsize) {
  int vlist[1024], hops[1024];
  for (int vno = 0; vno < mris->nvertices; vno++)
    if (!mris->vertices[vno].ripflag) MRISfindNeighborsAtVertex(mris, vno, nsize, 1024, vlist, hops);
  MRISresetNeighborhoodSize(mris, nsize);
  mris->max_nsize = static_cast<int8_t>(nsize);
  mrisComputeVertexDistances(mris);
}

void expectSameRings(const MRIS *a, const MRIS *b) {
  ASSERT_EQ(a->nvertices, b->nvertices);
  EXPECT_EQ(a->nsize, b->nsize);
  EXPECT_EQ(a->avg_nbrs, b->avg_nbrs);
  for (int vno = 0; vno < a->nvertices; vno++) {
    SCOPED_TRACE(vno);
    const VERTEX_TOPOLOGY &ta = a->vertices_topology[vno], &tb = b->vertices_topology[vno];
    ASSERT_EQ(ta.vnum, tb.vnum);
    ASSERT_EQ(ta.v2num, tb.v2num);
    ASSERT_EQ(ta.v3num, tb.v3num);
    ASSERT_EQ(ta.vtotal, tb.vtotal);
    ASSERT_EQ(ta.nsizeMax, tb.nsizeMax);
    ASSERT_EQ(ta.nsizeCur, tb.nsizeCur);
    const int n = mrisVertexVSize(a, vno);
    ASSERT_EQ(n, mrisVertexVSize(b, vno));
    EXPECT_EQ(std::vector<int>(ta.v, ta.v + n), std::vector<int>(tb.v, tb.v + n));
    const vertex_type_ &va = a->vertices[vno], &vb = b->vertices[vno];
    ASSERT_EQ(va.dist != nullptr, vb.dist != nullptr);
    if (va.dist) {
      EXPECT_EQ(std::vector<float>(va.dist, va.dist + ta.vtotal), std::vector<float>(vb.dist, vb.dist + tb.vtotal));
    }
  }
}

// The surface-wide build runs its searches in parallel and installs the rings
// afterwards; on any thread count it must equal the vertex-by-vertex build,
// also where ripped vertices sit in cached 1-rings (which are rewritten) and
// where distance lists are attached while the rings grow.
TEST(mrisurf_topology, SurfaceWideRingsEqualVertexByVertexSearches) {
  const meshes::Mesh mesh = meshes::icosphere(4, 100.0);
  auto ripped = [&] {
    MRIS *mris = meshes::surface(mesh);
    for (int vno = 0; vno < mris->nvertices; vno += 97) mris->vertices[vno].ripflag = 1;
    return mris;
  };
  MRIS *ref = ripped();
  buildRingsVertexByVertex(ref, 2);
  buildRingsVertexByVertex(ref, 3);
  const int old = omp_get_max_threads();
  for (int threads : {1, 4, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    MRIS *mris = ripped();
    MRISsetNeighborhoodSizeAndDist(mris, 2);
    MRISsetNeighborhoodSizeAndDist(mris, 3);
    expectSameRings(ref, mris);
    EXPECT_TRUE(mrisCheckVertexVertexTopologyWkr(__FILE__, __LINE__, mris, true));
    meshes::discard(mris);
  }
  omp_set_num_threads(old);
  meshes::discard(ref);
}

}  // namespace
