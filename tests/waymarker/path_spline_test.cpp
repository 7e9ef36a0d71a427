// The waypoint spline: tangents of the chord-ratio system, sample counts and
// spacing, and the voxel writer.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <algorithm>
#include <limits>
#include <vector>

#include "mri.h"
#include "path_spline.h"

namespace {

void setPoints(PathSpline3D &s, const std::vector<std::array<float, 3>> &p) {
  for (size_t i = 0; i < p.size(); i++)
    for (int k = 0; k < 3; k++) s.knots[k][i] = p[i][k];
}

std::vector<float> sample(PathSpline3D &s, float step, int *count) {
  s.Prepare();
  const long n = s.CountSamples(step);
  EXPECT_GT(n, 0);
  std::vector<float> out(3 * static_cast<size_t>(n) + 3, -999.0f);
  *count = s.Sample(out.data(), step);
  EXPECT_LE(*count, n);
  EXPECT_EQ(out[3 * n], -999.0f);  // nothing beyond the counted room
  return out;
}

}  // namespace

// Two points: the system [2 1; 1 2] with equal sides 3D; ten Jacobi sweeps
// from D * 3/2 leave D * (1 + 2^-11), and the path is the straight segment.
TEST(PathSpline, TwoPointsGiveAStraightSegment) {
  PathSpline3D s(2);
  ASSERT_TRUE(s.ok());
  setPoints(s, {{0, 0, 0}, {10.5f, 0, 0}});
  int count = 0;
  const std::vector<float> out = sample(s, 1.0f, &count);
  EXPECT_FLOAT_EQ(s.ratios[0], 1);
  EXPECT_FLOAT_EQ(s.tangents[0][0], 10.5f * (1 + std::ldexp(1.0f, -11)));
  EXPECT_FLOAT_EQ(s.endTangents[0][0], s.tangents[0][1]);
  ASSERT_EQ(count, 11);  // the start and ten steps of 1.05
  for (int i = 0; i < count; i++) {
    EXPECT_NEAR(out[3 * i], 1.05 * i, 2e-3) << i;
    EXPECT_EQ(out[3 * i + 1], 0);
    EXPECT_EQ(out[3 * i + 2], 0);
  }
  EXPECT_FLOAT_EQ(out[3 * 10], 10.5f);
}

TEST(PathSpline, ShortChordsGetOneStep) {
  PathSpline3D s(2);
  setPoints(s, {{1, 1, 1}, {1.4f, 1, 1}});
  int count = 0;
  const std::vector<float> out = sample(s, 1.0f, &count);
  ASSERT_EQ(count, 2);
  EXPECT_FLOAT_EQ(out[0], 1);
  EXPECT_FLOAT_EQ(out[3], 1.4f);
}

// Through several waypoints the path meets each of them, a segment's start
// does not repeat the previous end, and it bends smoothly.
TEST(PathSpline, PathPassesThroughEveryWaypoint) {
  const std::vector<std::array<float, 3>> p = {{0, 0, 0}, {4, 3, 0}, {8, 3, 2}, {10, -1, 2}};
  PathSpline3D s(4);
  setPoints(s, p);
  int count = 0;
  const std::vector<float> out = sample(s, 0.5f, &count);
  int expected = 1;
  for (int j = 0; j < 3; j++) expected += static_cast<int>(std::max({std::fabs(s.chords[0][j]), std::fabs(s.chords[1][j]),
                                                                      std::fabs(s.chords[2][j])}) / 0.5f);
  EXPECT_EQ(count, expected);
  size_t next = 0;
  for (int i = 0; i < count && next < p.size(); i++)
    if (std::fabs(out[3 * i] - p[next][0]) < 1e-5 && std::fabs(out[3 * i + 1] - p[next][1]) < 1e-5 &&
        std::fabs(out[3 * i + 2] - p[next][2]) < 1e-5)
      next++;
  EXPECT_EQ(next, p.size());
  for (int i = 0; i + 1 < count; i++) {
    const float dx = out[3 * i + 3] - out[3 * i], dy = out[3 * i + 4] - out[3 * i + 1],
                dz = out[3 * i + 5] - out[3 * i + 2];
    EXPECT_LT(std::sqrt(dx * dx + dy * dy + dz * dz), 2 * 0.5f * std::sqrt(3.0f)) << i;
  }
}

// Coinciding waypoints make the solve divide by zero: whatever comes out, the
// samples stay within the counted room.
TEST(PathSpline, CoincidingWaypointsStayInBounds) {
  PathSpline3D s(3);
  setPoints(s, {{0, 0, 0}, {0, 0, 0}, {5, 0, 0}});
  s.Prepare();
  const long n = s.CountSamples(1.0f);
  if (n > 0) {
    std::vector<float> out(3 * static_cast<size_t>(n));
    EXPECT_LE(s.Sample(out.data(), 1.0f), n);
  }
  PathSpline3D far(2);
  setPoints(far, {{0, 0, 0}, {3e9f, 0, 0}});
  far.Prepare();
  EXPECT_EQ(far.CountSamples(1.0f), -1);
  EXPECT_EQ(AllocIntRows(0, 4), nullptr);
  PathSpline3D one(1);
  EXPECT_FALSE(one.ok());
}

TEST(PathSpline, VoxelWriterRoundsAndStaysInTheGrid) {
  MRI *u = MRIallocSequence(4, 4, 4, MRI_UCHAR, 1);
  EXPECT_EQ(SetVoxelRounded(u, 1.4, 2.5, 3.5, 300), 0);  // 3.5 rounds to 4: outside
  EXPECT_EQ(SetVoxelRounded(u, 1.4, 2.5, 2.5, 300), 1);
  EXPECT_EQ(MRIgetVoxVal(u, 1, 2, 2, 0), 44);  // low 8 bits of 300
  EXPECT_EQ(SetVoxelRounded(u, 0, 0, 0, 256), 1);
  EXPECT_EQ(MRIgetVoxVal(u, 0, 0, 0, 0), 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto &p : std::vector<std::array<double, 3>>{{-0.6, 0, 0}, {3.6, 0, 0}, {0, 4, 0}, {nan, 0, 0}})
    EXPECT_EQ(SetVoxelRounded(u, p[0], p[1], p[2], 5), 0);
  MRIfree(&u);
  const struct {
    int type;
    float expect;
  } types[] = {{MRI_INT, 70000}, {MRI_FLOAT, 70000}, {MRI_INT16, 70000 - 65536}, {MRI_UINT16, 70000 - 65536},
               {MRI_INT64, 70000}};
  for (const auto &t : types) {
    SCOPED_TRACE(t.type);
    MRI *m = MRIallocSequence(3, 3, 3, t.type, 1);
    EXPECT_EQ(SetVoxelRounded(m, 1, 1, 1, 70000), 1);
    EXPECT_EQ(MRIgetVoxVal(m, 1, 1, 1, 0), t.expect);
    MRIfree(&m);
  }
}
