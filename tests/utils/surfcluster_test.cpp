// Surface clusters on chains of vertices: threshold tests, growth, minimum
// areas, sorting and renumbering, summaries and their area rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "matrix.h"
#include "mrisurf_base.h"
#include "surfcluster.h"

namespace {

// A chain of vertices: vertex i neighbours i-1 and i+1, sits at (i, 0, 0)
// and has the given value and area 1.
struct Chain {
  explicit Chain(const std::vector<float> &values) : mris(MRISalloc(static_cast<int>(values.size()), 0)) {
    const int n = mris->nvertices;
    for (int i = 0; i < n; i++) {
      VERTEX_TOPOLOGY &vt = mris->vertices_topology[i];
      // Two slots are enough because a chain vertex has at most two neighbours. The two ends fill
      // one slot and a chain of one vertex fills none, so vnum, not the slot count, says how many
      // entries are valid.
      vt.v = static_cast<int *>(std::malloc(2 * sizeof(int)));
      vt.vnum = 0;
      if (i > 0) vt.v[vt.vnum++] = i - 1;
      if (i + 1 < n) vt.v[vt.vnum++] = i + 1;
      VERTEX &v = mris->vertices[i];
      v.val = values[i];
      v.area = 1;
      v.x = static_cast<float>(i);
    }
    // This agrees with the unit vertex areas, so the average vertex area is 1 until a test
    // overrides it.
    mris->total_area = static_cast<float>(n);
  }
  ~Chain() {
    for (int i = 0; i < mris->nvertices; i++) std::free(mris->vertices_topology[i].v);
  }
  // MapSurfaceClusters leaves each vertex's cluster number in undefval, with 0 for a vertex in no
  // cluster.
  std::vector<int> labels() const {
    std::vector<int> out;
    for (int i = 0; i < mris->nvertices; i++) out.push_back(mris->vertices[i].undefval);
    return out;
  }
  MRIS *mris;
};

}  // namespace

// With the lower threshold fixed at 2, sign 0 compares magnitudes, a positive sign the value
// itself and a negative sign the negated value. An upper threshold of 0 or -1 sets no limit; with
// 4, the value 4.0 still passes and 4.5 fails.
TEST(SurfCluster, ThresholdTest) {
  const struct {
    int sign;
    float value, thmax;
    bool pass;
  } cases[] = {
      {0, -2.5f, 0, true}, {0, 3, 0, true},     {1, -2.5f, 0, false}, {1, 3, 0, true},
      {-1, -2.5f, 0, true}, {-1, 3, 0, false},  {7, 3, 0, true},      {1, 4.5f, 4, false},
      {1, 4.5f, -1, true},  {1, 4.0f, 4, true}, {1, 1.9f, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.sign) + " " + std::to_string(c.value) + " " + std::to_string(c.thmax));
    EXPECT_EQ(ValueInClusterRange(c.sign, c.value, 2, c.thmax), c.pass);
  }
}

// Passing runs split by a failing vertex are separate clusters; sorting puts
// the larger area first and, for equal areas, the larger peak magnitude.
TEST(SurfCluster, ClustersAreSortedAndRenumbered) {
  // Vertices 5, 18 and 31 stay at 0, which splits the chain into the runs 0-4, 6-17 and 19-30.
  std::vector<float> values(32, 0);
  for (int i = 0; i < 5; i++) values[i] = 3;             // area 5
  for (int i = 6; i < 18; i++) values[i] = i == 9 ? 4 : 2.5f;   // area 12, peak 4
  for (int i = 19; i < 31; i++) values[i] = i == 25 ? -6 : -2.5f;  // area 12, peak -6
  Chain c(values);
  int count = 0;
  SurfClusterSum *list = MapSurfaceClusters(c.mris, 2, 0, 0, 0, &count, nullptr, nullptr);
  ASSERT_EQ(count, 3);
  // Both larger runs have area 12, so the peak decides: magnitude 6 beats 4, while the reported
  // peak keeps its sign.
  EXPECT_EQ(list[0].peakValue, -6);
  EXPECT_EQ(list[0].peakVertex, 25);
  EXPECT_EQ(list[1].peakValue, 4);
  EXPECT_EQ(list[2].area, 5);
  for (int i = 0; i < 3; i++) EXPECT_EQ(list[i].clusterNumber, i + 1);
  // The labels on the vertices must follow the sorted order, so run 19-30 carries 1, run 6-17
  // carries 2 and run 0-4 carries 3.
  const std::vector<int> l = c.labels();
  EXPECT_EQ(l[0], 3);
  EXPECT_EQ(l[5], 0);
  EXPECT_EQ(l[6], 2);
  EXPECT_EQ(l[20], 1);
  EXPECT_EQ(l[31], 0);
  EXPECT_DOUBLE_EQ(LargestClusterArea(list, count), 12);
  // The centroid of vertices 0 to 4 is (0+1+2+3+4)/5 = 2. The value sum is 5 * 3 = 15, and unit
  // areas make the area-weighted sum the same.
  EXPECT_FLOAT_EQ(list[2].centroidX, 2);
  EXPECT_FLOAT_EQ(list[2].valueSum, 15);
  EXPECT_FLOAT_EQ(list[2].valueAreaSum, 15);
  std::free(list);

  // Only the positive ones with sign 1.
  list = MapSurfaceClusters(c.mris, 2, 0, 1, 0, &count, nullptr, nullptr);
  EXPECT_EQ(count, 2);
  std::free(list);
  // No magnitude reaches 7, so the result is a null list with count 0, and the labels left by the
  // calls above must be cleared as well.
  EXPECT_EQ(MapSurfaceClusters(c.mris, 7, 0, 0, 0, &count, nullptr, nullptr), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(MaxClusterLabel(c.mris), 0);
}

TEST(SurfCluster, MinimumAreaClearsSmallClustersAndReusesTheirNumber) {
  Chain c({3, 3, 0, 3, 0, 3, 3, 3});
  int count = 0;
  SurfClusterSum *list = MapSurfaceClusters(c.mris, 2, 0, 0, 2, &count, nullptr, nullptr);
  ASSERT_EQ(count, 2);  // area 2 kept, area 1 cleared, area 3 kept
  // The run of area 2 just meets the minimum and stays. Vertex 3 goes back to 0, and the run of
  // area 3 sorts first, so the numbers are 1 and 2 without a gap.
  EXPECT_EQ(c.labels(), (std::vector<int>{2, 2, 0, 0, 0, 1, 1, 1}));
  std::free(list);
}

TEST(SurfCluster, PeakTieKeepsTheFirstVertex) {
  Chain c({3, -3, 2});
  int count = 0;
  // With sign 0 the opposite signs join into one cluster, and 3 and -3 tie in magnitude. A later
  // vertex must be strictly larger to take over the peak.
  SurfClusterSum *list = MapSurfaceClusters(c.mris, 1, 0, 0, 0, &count, nullptr, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].peakVertex, 0);
  EXPECT_EQ(list[0].peakValue, 3);
  std::free(list);
}

TEST(SurfCluster, AreaRules) {
  Chain c(std::vector<float>(20, 0));
  for (int i = 0; i < 10; i++) {
    c.mris->vertices[i].val = 5;
    c.mris->vertices[i].area = 0.1f * (i + 1);
  }
  c.mris->total_area = 40;  // average vertex area 2
  // ClusterArea scales by group area over total area, so 5.5 * 80 / 40 gives 11.
  c.mris->group_avg_surface_area = 80;
  int count = 0, nv = 0;
  for (const char *env : {"", "0", "1"}) {
    SCOPED_TRACE(env);
    if (*env)
      setenv("KQ_CLUSTER_USE_AVG_VERTEX_AREA", env, 1);
    else
      unsetenv("KQ_CLUSTER_USE_AVG_VERTEX_AREA");
    SurfClusterSum *list = MapSurfaceClusters(c.mris, 1, 0, 0, 0, &count, nullptr, nullptr);
    ASSERT_EQ(count, 1);
    // Only the value 1 switches to average areas: 10 vertices * 40 / 20 = 20. Otherwise the
    // vertices' own areas, 0.1 up to 1.0, add up to 5.5.
    EXPECT_NEAR(list[0].area, std::string(env) == "1" ? 20 : 5.5, 1e-5);
    std::free(list);
  }
  unsetenv("KQ_CLUSTER_USE_AVG_VERTEX_AREA");
  // The minimum-area test scales to the group's size; the summary does not.
  EXPECT_NEAR(ClusterArea(1, c.mris, &nv), 11, 1e-5);
  EXPECT_EQ(nv, 10);
  // Once group areas are loaded, the per-vertex ones are summed without further scaling: 10 * 1 =
  // 10, not 20.
  c.mris->group_avg_area_loaded = 1;
  for (int i = 0; i < 10; i++) c.mris->vertices[i].group_avg_area = 1;
  EXPECT_NEAR(ClusterArea(1, c.mris, &nv), 10, 1e-5);
}

TEST(SurfCluster, SummariesMapPositionsAndPrint) {
  Chain c({0, 3, 4, 0});
  MATRIX *xfm = MatrixIdentity(4, nullptr);
  // Matrix indices start at 1, so this is the x translation. The peak at x = 2 moves to 12 and the
  // centroid (1 + 2) / 2 = 1.5 moves to 11.5.
  xfm->rptr[1][4] = 10;
  int count = 0;
  SurfClusterSum *list = MapSurfaceClusters(c.mris, 1, 0, 0, 0, &count, xfm, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].peakXfmX, 12);
  EXPECT_EQ(list[0].centroidXfmX, 11.5f);
  char *text = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&text, &size);
  PrintClusterSummaries(fp, list, count);
  // The text pointer and size are only settled once the stream is flushed or closed, and the
  // buffer then belongs to the caller.
  std::fclose(fp);
  EXPECT_STREQ(text, "   0     1    4.0000       2      2.00     2     2.0   0.0   0.0    12.0   0.0   0.0\n");
  std::free(text);
  std::free(list);
  MatrixFree(&xfm);

  testing::internal::CaptureStdout();
  // Number 0 marks vertices without a cluster, so growing a cluster under it is refused with a
  // return of 1.
  EXPECT_EQ(clustGrowSurfCluster(0, 1, c.mris, 0, 1, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: clustGrowSurfCluster(): ClusterNo is 0\n");
}

// A cluster of a few hundred thousand vertices grows without deep recursion.
TEST(SurfCluster, LargeClustersGrow) {
  // On a chain each vertex leads on to one new neighbour, so a call per vertex would nest 300000
  // deep.
  Chain c(std::vector<float>(300000, 2));
  int count = 0;
  SurfClusterSum *list = MapSurfaceClusters(c.mris, 1, 0, 0, 0, &count, nullptr, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].vertexCount, 300000);
  std::free(list);
}
