// The vertex target search on surfaces and volumes built here: the sample
// table, kernels, the walks and their stop codes, the chosen maximum, the
// thread-count independence and the point-set dump.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "diag.h"
#include "log.h"
#include "mriBSpline.h"
#include "mrisurf_mri.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_test_meshes.h"
#include "phantom.h"
#include "surfplace_target.h"
#include "test_files.h"

namespace {

// Goes through MRIsetVoxVal, so the same loop serves integer label volumes and float masks. Only
// frame 0 is written.
void fill(MRI *mri, float value) {
  for (int s = 0; s < mri->depth; s++)
    for (int r = 0; r < mri->height; r++)
      for (int c = 0; c < mri->width; c++) MRIsetVoxVal(mri, c, r, s, 0, value);
}

// The caller owns the returned surface and gives it back with meshes::discard. The metric
// properties are computed here, before a search is handed the surface.
MRIS *sphere(int level, double radius) {
  MRIS *mris = meshes::surface(meshes::icosphere(level, radius));
  MRIScomputeMetricProperties(mris);
  return mris;
}

// A search object on a sphere of the given radius inside the phantom with
// its border at 20 mm, thresholds as for the demo.
struct Search {
  // The destructor body releases surf and vol before this member is destroyed, so the cleanup of
  // sp must not reach through its vol or surf pointers.
  SURFPLACE sp;
  MRIS *surf;
  MRI *vol;
  // vol, surf and interptype are set before InitSampleDist and alloc, because those calls prepare
  // the sample table, kernels, profile volumes and, for the cubic method, the B-spline. gtest
  // permits one stdout capture at a time, so a Search must not be constructed while a test is
  // already capturing.
  explicit Search(double radius, int level = 3, int interp = 1) {
    vol = phantom::headVolume(64, 20);
    surf = sphere(level, radius);
    sp.vol = vol;
    sp.surf = surf;
    sp.interptype = interp;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sp.InitSampleDist(), 0);
    EXPECT_EQ(sp.alloc(), 0);
    testing::internal::GetCapturedStdout();
    sp.InwardThresh = 100;
    sp.OutwardThresh = 50;
  }
  ~Search() {
    meshes::discard(surf);
    MRIfree(&vol);
  }
};

}  // namespace

TEST(SurfplaceSampleTable, DistancesCountAndZeroSample) {
  // n is the number of whole steps plus one, and zero is the index of the sample nearest distance
  // 0. For -4 to 6 by 0.3, 33 steps fit, giving 34 samples that end at -4 + 33 * 0.3 = 5.9. Index
  // 13 lies at -0.1, nearer to 0 than index 14 at 0.2. A range that misses 0, such as 0.5 to 2,
  // takes its closest end, index 0.
  struct Case {
    double min, max, delta;
    int n, zero;
    double lastDist;
    const char *out;
  } cases[] = {
      {-4, 6, 0.1, 101, 40, 6, "101 -4 6 0.1 0 40\n"},
      {-4, 6, 0.3, 34, 13, 5.9, "INFO: resetting MaxSampleDist from 6 to 5.9\n34 -4 5.9 0.3 0.1 13\n"},
      {0.5, 2, 0.5, 4, 0, 2, "4 0.5 2 0.5 0.5 0\n"},
      {1, 1, 0.1, 1, 0, 1, "1 1 1 0.1 1 0\n"},
      // As many samples as the search takes, at a step of 2^-9 mm.
      {-4, 5.763671875, 0.001953125, SURFPLACE::kMaxSamples, 2048, 5.763671875,
       "5000 -4 5.76367 0.00195312 0 2048\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    SURFPLACE sp;
    sp.MinSampleDist = c.min;
    sp.MaxSampleDist = c.max;
    sp.DeltaSampleDist = c.delta;
    testing::internal::CaptureStdout();
    ASSERT_EQ(sp.InitSampleDist(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(sp.nSampleDist, c.n);
    EXPECT_EQ(sp.ZeroSample, c.zero);
    // The last distance is allowed rounding error from the step arithmetic, while the first must
    // equal the requested minimum.
    EXPECT_NEAR(sp.SampleDist[c.n - 1], c.lastDist, 1e-12);
    EXPECT_DOUBLE_EQ(sp.SampleDist[0], c.min);
  }
}

// The rows cover different ways to fail. A NAN step makes ordinary comparisons false, 2e300 /
// 1e-300 overflows a double to infinity, and 10 / 1e-9 exceeds the range of int, so the count has
// to be judged before it is converted to an integer.
TEST(SurfplaceSampleTable, RefusesUnusableDistances) {
  // Also one sample more than the search takes (10 / 0.002 + 1).
  const double bad[][3] = {{-4, 6, 0},    {-4, 6, -0.1},         {6, -4, 0.1},        {-4, 6, NAN},
                           {-1e300, 1e300, 1e-300}, {-4, 6, 1e-9}, {-4, 6, 1e-3}, {-4, 6, 0.002}};
  for (const auto &b : bad) {
    SURFPLACE sp;
    sp.MinSampleDist = b[0];
    sp.MaxSampleDist = b[1];
    sp.DeltaSampleDist = b[2];
    testing::internal::CaptureStderr();
    EXPECT_EQ(sp.InitSampleDist(), ERROR_BAD_ARGUMENT);
    testing::internal::GetCapturedStderr();
    // A refused request leaves no table behind, so a null SampleDist goes together with the error
    // status.
    EXPECT_EQ(sp.SampleDist, nullptr);
  }
}

TEST(SurfplaceKernels, RowsAreRenormalisedGaussiansAtFourScales) {
  Search s(17);
  ASSERT_EQ(s.sp.nsigmas, 4);
  const int n = s.sp.nSampleDist;
  for (int k = 0; k < 4; k++) {
    EXPECT_DOUBLE_EQ(s.sp.sigmas[k], 0.2 * (1 << k));
    const MATRIX *m = s.sp.kernels[k];
    ASSERT_EQ(m->rows, n);
    // Rows near either end lose part of their Gaussian beyond the matrix edge. Their sum is still
    // 1 only because each row is divided by what remains. MATRIX indices start at 1.
    for (int r = 1; r <= n; r++) {
      double sum = 0;
      for (int c = 1; c <= n; c++) sum += m->rptr[r][c];
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
    // An interior row is the Gaussian of the scale in samples, up to its sum.
    const double sd = s.sp.sigmas[k] / 0.1;
    const int r = n / 2;
    // Dividing two neighbouring entries of one row cancels the row's normalisation. At the first
    // scale sd = 0.2 / 0.1 = 2 samples, so the ratio is exp(-1/8), about 0.8825.
    const double ratio = m->rptr[r][r + 1] / m->rptr[r][r];
    EXPECT_NEAR(ratio, std::exp(-1 / (2 * sd * sd)), 1e-5);
  }
  // The profile volumes hold one column per vertex and one frame per sample
  // and carry the volume's geometry.
  EXPECT_EQ(s.sp.proj->width, s.surf->nvertices);
  EXPECT_EQ(s.sp.projsmgrad->nframes, n);
  EXPECT_FLOAT_EQ(s.sp.proj->x_r, s.vol->x_r);
}

TEST(SurfplaceTarget, FindsTheBorderFromInsideAndOutside) {
  // The two radii test both signs of d, which is measured along the vertex normal: +3 mm from the
  // 17 mm sphere and -2 mm from the 22 mm one.
  for (double radius : {17.0, 22.0}) {
    SCOPED_TRACE(radius);
    Search s(radius, 3, INTERP_CUBIC_BSPLINE);
    s.sp.RunVertexLoop();
    double sum2 = 0;
    for (int vno = 0; vno < s.surf->nvertices; vno++) {
      const vertex_type_ &v = s.surf->vertices[vno];
      ASSERT_EQ(v.marked, 1) << vno;
      const double r = std::sqrt(double(v.targetx) * v.targetx + double(v.targety) * v.targety +
                                 double(v.targetz) * v.targetz);
      sum2 += (r - 20) * (r - 20);
      // The tolerance is one and a half steps of the 0.1 mm sample table, since a target is one of
      // the samples. The RMS check after the loop is tighter and catches a general offset that
      // each vertex alone could hide.
      EXPECT_NEAR(v.d, 20 - radius, 0.15);
      // The value at the target is the raw profile there.
      EXPECT_NEAR(v.val, phantom::intensity(20, 20), 3);
      // mean holds the gradient at the chosen peak and stays -1 when none is found; marked2 counts
      // the local peaks in the bracket.
      EXPECT_GT(v.mean, 0);
      EXPECT_GE(v.marked2, 1);
    }
    EXPECT_LT(std::sqrt(sum2 / s.surf->nvertices), 0.1);
  }
}

TEST(SurfplaceTarget, RippedVertexKeepsItsPositionAndOtherFields) {
  Search s(17);
  vertex_type_ &v = s.surf->vertices[5];
  v.ripflag = 1;
  // The fields start with recognisable values, so the checks can tell those that a ripped vertex
  // has reset (target, d, val, marked) from those left as they were.
  v.d = 3, v.val = 4, v.marked = 1, v.val2 = 7, v.mean = 8, v.marked2 = 9, v.marked3 = 10, v.undefval = 11;
  v.targetx = v.targety = v.targetz = 99;
  // The return value 1 means the vertex was skipped as ripped. A vertex that is searched without
  // success returns 0 and is told apart by marked.
  EXPECT_EQ(s.sp.GetVertexTarget(5), 1);
  EXPECT_EQ(v.targetx, v.x);
  EXPECT_EQ(v.targety, v.y);
  EXPECT_EQ(v.targetz, v.z);
  EXPECT_EQ(v.d, 0);
  EXPECT_EQ(v.val, 0);
  EXPECT_EQ(v.marked, 0);
  EXPECT_EQ(v.val2, 7);
  EXPECT_EQ(v.mean, 8);
  EXPECT_EQ(v.marked2, 9);
  EXPECT_EQ(v.marked3, 10);
  EXPECT_EQ(v.undefval, 11);
}

TEST(SurfplaceTarget, FlatProfileRunsBothWalksToTheirEnds) {
  Search s(17);
  // The search limit of -5 lies beyond the first sample at -4, so the inward walk can run out of
  // samples before it meets the limit.
  s.sp.MinSearchDist = -5;
  // 75 lies between the outward threshold 50 and the inward threshold 100, so neither walk is
  // stopped by a value.
  fill(s.vol, 75);
  vertex_type_ &v = s.surf->vertices[0];
  // A walk writes its stop code only when it breaks off early. These two values must therefore
  // survive: marked3 belongs to the outward walk and undefval to the inward one.
  v.marked3 = 77;
  v.undefval = 78;
  EXPECT_EQ(s.sp.GetVertexTarget(0), 0);
  // Valid bracket at the first scale, no strict maximum in a flat gradient.
  EXPECT_FLOAT_EQ(v.val2, 0.2f);
  EXPECT_EQ(v.marked2, 0);
  EXPECT_EQ(v.mean, -1);
  EXPECT_EQ(v.marked, 0);
  EXPECT_EQ(v.marked3, 77);
  EXPECT_EQ(v.undefval, 78);
  EXPECT_EQ(v.targetx, v.x);
}

TEST(SurfplaceTarget, VertexOutsideTheVolumeHasNoBracket) {
  Search s(17);
  vertex_type_ &v = s.surf->vertices[0];
  v.x += 200;  // every sample lies outside the 64 mm volume
  EXPECT_EQ(s.sp.GetVertexTarget(0), 0);
  EXPECT_EQ(v.marked3, 2);    // raw value 0 lies below the outward threshold
  EXPECT_EQ(v.undefval, 4);   // an unsampled point ends the inward walk
  // The scale doubles from 0.2 after each failed bracket, so val2 ends at the fourth and last one,
  // 0.2 * 8 = 1.6.
  EXPECT_FLOAT_EQ(v.val2, 1.6f);  // every scale was tried
  EXPECT_EQ(v.mean, -1);
  EXPECT_EQ(v.marked2, 0);
  EXPECT_EQ(v.marked, 0);
  EXPECT_EQ(v.d, 0);
  for (int i = 0; i < s.sp.nSampleDist; i++) EXPECT_EQ(MRIgetVoxVal(s.sp.proj, 0, 0, 0, i), 0);
}

TEST(SurfplaceTarget, MaskAndOtherHemisphereLabelsSkipSamples) {
  Search s(17);
  MRI *seg = MRIalloc(64, 64, 64, MRI_INT);
  // The header is copied so that label voxels and image voxels cover the same places; the mask
  // below needs the same.
  MRIcopyHeader(s.vol, seg);
  fill(seg, 41);  // right-hemisphere white matter everywhere
  s.sp.seg = seg;
  s.surf->hemisphere = 0;
  s.sp.GetVertexTarget(0);
  EXPECT_EQ(s.surf->vertices[0].marked, 0);
  // A skipped sample is stored as 0 in the profile, although the volume itself is bright at this
  // position.
  EXPECT_EQ(MRIgetVoxVal(s.sp.proj, 0, 0, 0, s.sp.ZeroSample), 0);
  // The same labels belong to this hemisphere of a right surface.
  s.surf->hemisphere = 1;
  s.sp.GetVertexTarget(0);
  EXPECT_EQ(s.surf->vertices[0].marked, 1);
  // The search holds only a plain pointer to the labels. It is cleared before they are freed, and
  // also so that the mask checks below are not affected by them.
  s.sp.seg = nullptr;

  MRI *mask = MRIalloc(64, 64, 64, MRI_FLOAT);
  MRIcopyHeader(s.vol, mask);
  s.sp.mask = mask;  // all 0: every sample masked out
  s.sp.GetVertexTarget(0);
  EXPECT_EQ(s.surf->vertices[0].marked, 0);
  fill(mask, 1);
  s.sp.GetVertexTarget(0);
  EXPECT_EQ(s.surf->vertices[0].marked, 1);
  s.sp.mask = nullptr;
  MRIfree(&seg);
  MRIfree(&mask);
}

TEST(SurfplaceTarget, CubicSamplesTheBSpline) {
  Search s(17, 2, INTERP_CUBIC_BSPLINE);
  ASSERT_NE(s.sp.bspline, nullptr);
  s.sp.GetVertexTarget(3);
  const vertex_type_ &v = s.surf->vertices[3];
  // Seven steps out from the vertex, 0.7 mm along its normal, the position generally falls between
  // voxel centres, where interpolation methods give different values.
  const int i = s.sp.ZeroSample + 7;
  const double t = s.sp.SampleDist[i];
  double c, r, sl, expected = 0, nearest = 0;
  MRIS_useRAS2VoxelMap(s.sp.ras2vox, s.vol, v.x + v.nx * t, v.y + v.ny * t, v.z + v.nz * t, &c, &r, &sl);
  MRIsampleBSpline(s.sp.bspline, c, r, sl, 0, &expected);
  MRIsampleVolumeType(s.vol, c, r, sl, &nearest, INTERP_NEAREST);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(s.sp.proj, 3, 0, 0, i), static_cast<float>(expected));
  // This is the counter-check: if the position happened to give the same value by nearest
  // neighbour, the equality above would not show which method was used.
  EXPECT_NE(MRIgetVoxVal(s.sp.proj, 3, 0, 0, i), static_cast<float>(nearest));
}

TEST(SurfplaceTarget, ResultsDoNotDependOnTheThreadCount) {
  // The results are flattened to raw bytes, so the comparison is bitwise: it separates 0 from -0
  // and does not fail on identical NaNs. The chosen fields are copied through plain arrays of one
  // type, which have no padding. The thread count goes back to 1 for the tests that follow.
  auto run = [](int threads) {
    Search s(17, 4);
    omp_set_num_threads(threads);
    s.sp.RunVertexLoop();
    omp_set_num_threads(1);
    std::vector<unsigned char> bytes;
    for (int vno = 0; vno < s.surf->nvertices; vno++) {
      const vertex_type_ &v = s.surf->vertices[vno];
      const float f[] = {v.targetx, v.targety, v.targetz, v.d, v.val, v.val2, v.mean};
      const int i[] = {v.marked, v.marked2, v.marked3, v.undefval};
      bytes.insert(bytes.end(), reinterpret_cast<const unsigned char *>(f),
                   reinterpret_cast<const unsigned char *>(f) + sizeof f);
      bytes.insert(bytes.end(), reinterpret_cast<const unsigned char *>(i),
                   reinterpret_cast<const unsigned char *>(i) + sizeof i);
      for (MRI *m : {s.sp.proj, s.sp.projsm, s.sp.projsmgrad})
        for (int k = 0; k < s.sp.nSampleDist; k++) {
          const float x = MRIgetVoxVal(m, vno, 0, 0, k);
          bytes.insert(bytes.end(), reinterpret_cast<const unsigned char *>(&x),
                       reinterpret_cast<const unsigned char *>(&x) + sizeof x);
        }
    }
    return bytes;
  };
  const auto one = run(1);
  EXPECT_EQ(one, run(3));
  EXPECT_EQ(one, run(8));
}

// The float trilinear road and the stack conversion give the library's own
// values bit for bit: at random positions, whole and half positions, the
// last voxel of every axis and inside a volume with unequal sides.
TEST(SurfplaceTarget, FloatSamplerAndConversionMatchTheLibraryBitForBit) {
  MRI *vol = MRIalloc(23, 17, 11, MRI_FLOAT);
  unsigned seed = 5;
  for (int s = 0; s < 11; s++)
    for (int r = 0; r < 17; r++)
      for (int c = 0; c < 23; c++) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on each
        // run and platform with a 32-bit unsigned.
        seed = seed * 1103515245u + 12345u;
        MRIsetVoxVal(vol, c, r, s, 0, static_cast<float>((seed >> 8) % 100000) / 7.0f - 3000.0f);
      }
  // At (22, 16, 10) the upper neighbour on each axis would lie outside the volume, so the sampler
  // has to stay on the last voxel. The near-whole positions test how the fraction is rounded.
  std::vector<std::array<double, 3>> at = {{0, 0, 0}, {22, 16, 10}, {22, 0.5, 10}, {11.5, 8, 5.25},
                                           {3, 4, 5.0000000001}, {21.999999, 15.9999999, 9.9999}};
  for (int i = 0; i < 2000; i++) {
    seed = seed * 1103515245u + 12345u;
    // The shift leaves 24 bits, so dividing by 2^24 gives a value from 0 up to but not including
    // 1, and u * 22 stays within the last column.
    const double u = (seed >> 8) / double(1 << 24);
    seed = seed * 1103515245u + 12345u;
    const double w = (seed >> 8) / double(1 << 24);
    seed = seed * 1103515245u + 12345u;
    at.push_back({u * 22, w * 16, ((seed >> 8) / double(1 << 24)) * 10});
  }
  for (const auto &p : at) {
    double want = 0;
    MRIsampleVolumeType(vol, p[0], p[1], p[2], &want, INTERP_TRILINEAR);
    const double got = SurfPlaceFloatTrilinear(vol, p[0], p[1], p[2]);
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << p[0] << " " << p[1] << " " << p[2];
  }
  MRIS *surf = sphere(1, 10);
  MRIS_SurfRAS2VoxelMap *map = MRIS_makeRAS2VoxelMap(vol, surf);
  for (const auto &p : at) {
    double c0, r0, s0, c1, r1, s1;
    MRIS_useRAS2VoxelMap(map, vol, p[0] - 7.3, p[1] * 1.7, -p[2], &c0, &r0, &s0);
    SurfPlaceToVoxel(map, p[0] - 7.3, p[1] * 1.7, -p[2], &c1, &r1, &s1);
    ASSERT_TRUE(c0 == c1 && r0 == r1 && s0 == s1);
  }
  MRIS_freeRAS2VoxelMap(&map);
  meshes::discard(surf);
  MRIfree(&vol);
}

// The batched roads of the search give the one-at-a-time values bit for bit:
// the four-lane sampler (whole positions mixed in, counts that are no
// multiple of four), the profile's voxel positions, and the blocked kernels
// at every scale against MatrixMultiplyD (profile lengths that are no
// multiple of eight, negative values and zeros); the spatial order visits
// every vertex once.
TEST(SurfplaceTarget, BatchedSamplingAndSmoothingMatchOneAtATime) {
  MRI *vol = MRIalloc(23, 17, 11, MRI_FLOAT);
  unsigned seed = 9;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) / double(1 << 24);
  };
  for (int s = 0; s < 11; s++)
    for (int r = 0; r < 17; r++)
      for (int c = 0; c < 23; c++) MRIsetVoxVal(vol, c, r, s, 0, static_cast<float>(next() * 6000 - 3000));
  std::vector<float> cs, rs, ss;
  for (int i = 0; i < 203; i++) {
    // Every seventh position is whole on its axes, where the fractions are 0. Entry 50 is not one
    // of these; it is put on the last slice, 10, with fractional column and row.
    const bool whole = i % 7 == 3;
    cs.push_back(whole ? float(i % 23) : float(next() * 22));
    rs.push_back(whole ? float(i % 17) : float(next() * 16));
    ss.push_back(i == 50 ? 10.0f : whole ? float(i % 11) : float(next() * 10));
  }
  // The counts surround the lane width of four: nothing, less than one group, exactly one, and
  // groups with a remainder, such as 203 = 50 * 4 + 3.
  for (int m : {0, 1, 3, 4, 5, 101, 203}) {
    std::vector<int> idx;
    // 37 and 203 share no factor, so the indices do not repeat. They run 0, 37, 74 and so on,
    // which shows up a sampler that reads consecutive positions instead of following idx.
    for (int i = 0; i < m; i++) idx.push_back((i * 37) % 203);
    std::vector<double> got(static_cast<size_t>(std::max(m, 1)));
    SurfPlaceFloatTrilinearAt(vol, cs.data(), rs.data(), ss.data(), idx.data(), m, got.data());
    for (int j = 0; j < m; j++) {
      const int i = idx[static_cast<size_t>(j)];
      const double want = SurfPlaceFloatTrilinear(vol, cs[i], rs[i], ss[i]);
      ASSERT_EQ(std::memcmp(&got[static_cast<size_t>(j)], &want, sizeof want), 0) << m << " " << j;
    }
  }

  MRIS *surf = sphere(2, 10);
  MRIS_SurfRAS2VoxelMap *map = MRIS_makeRAS2VoxelMap(vol, surf);
  std::vector<double> t;
  for (int i = 0; i < 101; i++) t.push_back(i * 0.1 - 4);
  std::vector<float> c(101), r(101), sl(101);
  for (int vno = 0; vno < surf->nvertices; vno++) {
    const vertex_type_ &v = surf->vertices[vno];
    SurfPlaceProfileVoxels(map, v, t.data(), 101, c.data(), r.data(), sl.data());
    for (int i = 0; i < 101; i++) {
      double c0, r0, s0;
      SurfPlaceToVoxel(map, v.x + v.nx * t[i], v.y + v.ny * t[i], v.z + v.nz * t[i], &c0, &r0, &s0);
      // c0, r0 and s0 are doubles compared with floats, so equality also requires SurfPlaceToVoxel
      // to return values already rounded to float.
      ASSERT_TRUE(c0 == c[i] && r0 == r[i] && s0 == sl[i]) << vno << " " << i;
    }
  }
  MRIS_freeRAS2VoxelMap(&map);
  meshes::discard(surf);
  MRIfree(&vol);

  // Lengths just below, at and above the block width of eight, and 101 = 12 * 8 + 5, the length of
  // the default sample table.
  for (int n : {1, 7, 8, 9, 101}) {
    MATRIX *x = MatrixAlloc(n, 1, MATRIX_TYPE_REAL), *want = MatrixAlloc(n, 1, MATRIX_TYPE_REAL),
           *got = MatrixAlloc(n, 1, MATRIX_TYPE_REAL);
    for (int i = 1; i <= n; i++) x->rptr[i][1] = i % 5 == 0 ? 0.0f : static_cast<float>(next() * 300 - 100);
    for (float sigma : {2.0f, 4.0f, 8.0f, 16.0f}) {
      MATRIX *k = GaussianMatrix(n, sigma, 0, nullptr);
      const SurfPlaceKernel blocks(k);
      MatrixMultiplyD(k, x, want);
      // MATRIX counts from 1, so each pointer is set one element before the first and index 1
      // reaches the first sample. This relies on the rows of an n x 1 matrix lying next to each
      // other in memory.
      blocks.apply(&x->rptr[1][1] - 1, &got->rptr[1][1] - 1);
      for (int i = 1; i <= n; i++)
        ASSERT_EQ(std::memcmp(&got->rptr[i][1], &want->rptr[i][1], sizeof(float)), 0) << n << " " << sigma << " " << i;
      MatrixFree(&k);
    }
    MatrixFree(&x);
    MatrixFree(&want);
    MatrixFree(&got);
  }

  // Profiles running out of the grid: the branch-free test of the grid's
  // bounds keeps the samples that the full test (here through a mask of
  // ones) keeps.
  auto targets = [](bool masked) {
    // The volume reaches 32 mm from its centre, while samples from a 29 mm sphere extend up to 6
    // mm outwards, to 35 mm, so profiles leave the grid.
    Search s(29, 3);
    MRI *ones = MRIalloc(64, 64, 64, MRI_FLOAT);
    MRIcopyHeader(s.vol, ones);
    fill(ones, 1);
    if (masked) s.sp.mask = ones;
    s.sp.RunVertexLoop();
    s.sp.mask = nullptr;
    MRIfree(&ones);
    std::vector<float> out;
    int outside = 0;
    for (int vno = 0; vno < s.surf->nvertices; vno++) {
      const vertex_type_ &v = s.surf->vertices[vno];
      out.insert(out.end(), {v.targetx, v.targety, v.targetz, v.d, v.val, v.val2, v.mean, float(v.marked),
                             float(v.marked2), float(v.marked3), float(v.undefval)});
      for (int i = 0; i < s.sp.nSampleDist; i++)
        if (MRIgetVoxVal(s.sp.proj, vno, 0, 0, i) == 0) outside++;
    }
    // Guards the comparison: without a single zero sample, no profile would have left the grid and
    // equal results would prove nothing about the bounds test.
    EXPECT_GT(outside, 0);
    return out;
  };
  EXPECT_EQ(targets(false), targets(true));

  Search search(17, 3);
  std::vector<int> order = search.sp.SpatialOrder();
  ASSERT_EQ(order.size(), static_cast<size_t>(search.surf->nvertices));
  // Sorting and comparing with 0, 1, 2 and so on, after the size check, proves a permutation: a
  // vertex missing or visited twice would shift an entry.
  std::sort(order.begin(), order.end());
  for (int vno = 0; vno < search.surf->nvertices; vno++) ASSERT_EQ(order[static_cast<size_t>(vno)], vno);
}

// Without the profile volumes (the program without dumps) the search finds
// the same targets.
TEST(SurfplaceTarget, SearchWithoutProfileVolumesFindsTheSameTargets) {
  auto targets = [](bool keep) {
    Search s(17, 3);
    if (!keep) {
      // alloc has already made these volumes, so they are freed here and the flag is cleared as
      // well; the search must then neither write to them nor need them.
      for (MRI **m : {&s.sp.proj, &s.sp.projsm, &s.sp.projsmgrad}) MRIfree(m);
      s.sp.keepProfiles = false;
    }
    s.sp.RunVertexLoop();
    std::vector<float> out;
    for (int vno = 0; vno < s.surf->nvertices; vno++) {
      const vertex_type_ &v = s.surf->vertices[vno];
      out.insert(out.end(), {v.targetx, v.targety, v.targetz, v.d, v.val, v.val2, v.mean,
                             float(v.marked), float(v.marked2), float(v.marked3), float(v.undefval)});
    }
    return out;
  };
  const auto with = targets(true);
  EXPECT_EQ(targets(false), with);
  Search s(17, 2);
  s.sp.keepProfiles = false;
  testing::internal::CaptureStdout();
  // Shares the volume and surface that s owns. Being declared later, it is destroyed first, while
  // both still exist. keepProfiles is cleared before alloc, which then leaves the profile pointers
  // null.
  SURFPLACE fresh;
  fresh.vol = s.vol;
  fresh.surf = s.surf;
  fresh.keepProfiles = false;
  EXPECT_EQ(fresh.InitSampleDist(), 0);
  EXPECT_EQ(fresh.alloc(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(fresh.proj, nullptr);
  EXPECT_EQ(fresh.projsmgrad, nullptr);
}

TEST(SurfplaceTarget, DebugVertexNarratesItsSearch) {
  kqtest::TempDir dir;
  ASSERT_FALSE(dir.dir().empty());
  Search s(17, 2);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The narrated search writes its matrix and data files into the current directory, so it runs in
  // the temporary one. The old directory and Gdiag_no are restored before the output is checked.
  ASSERT_EQ(chdir(dir.dir().c_str()), 0);
  Gdiag_no = 2;
  testing::internal::CaptureStdout();
  s.sp.GetVertexTarget(2);
  const std::string out = testing::internal::GetCapturedStdout();
  Gdiag_no = -1;
  ASSERT_EQ(chdir(old), 0);
  const vertex_type_ &v = s.surf->vertices[2];
  // Sample n lies at -4 + 0.1 * n mm. The vertex at n=40 is already bright, so the inward walk
  // stops at once; the outward walk stops at n=89, 4.9 mm. The bracket leaves out both stopping
  // samples, giving 41 to 88, and the peak at 70 is 3 mm out, the gap from 17 to 20.
  EXPECT_NE(out.find("vno=2 s= 0.2 breaking inward loop code=2, d=0 n=40 val="), std::string::npos) << out;
  EXPECT_NE(out.find("vno=2 s= 0.2 breaking outward loop code=2, d=4.9 n=89 val="), std::string::npos) << out;
  EXPECT_NE(out.find("vno=2 ValidBracket=1   41 88  0.1 4.8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("vno=2 Found local peak at 70 3 grad="), std::string::npos) << out;
  char last[200];
  snprintf(last, sizeof last, "vno=2 marked 1  d=3 sigma=0.2 val=%g grad=%g nlocal=%d nI=41 nO=88\n", v.val, v.mean,
           v.marked2);
  EXPECT_NE(out.find(last), std::string::npos) << out;
  EXPECT_NE(kqtest::readText(dir.file("ipsmgrad.mtx")), "");
  EXPECT_NE(kqtest::readText(dir.file("ip.dat")), "");
}

TEST(SurfplacePointSet, LargestDistancesFirstWithTrailer) {
  MRIS *mris = sphere(0, 10);  // 12 vertices
  const float d[12] = {0.5f, -3, 2, 0, 1, -0.25f, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 12; i++) mris->vertices[i].d = d[i];
  mris->vertices[1].ripflag = 1;  // its -3 is not a candidate
  kqtest::TempDir dir;
  auto line = [&](int vno) {
    char buf[100];
    snprintf(buf, sizeof buf, "%g %g %g\n", mris->vertices[vno].x, mris->vertices[vno].y, mris->vertices[vno].z);
    return std::string(buf);
  };
  ASSERT_EQ(SavePointSet(dir.file("a.ps").c_str(), mris, 3), 0);
  // Ranked by absolute distance, the first three unripped vertices are 2, 4 and 0 with 2, 1 and
  // 0.5.
  EXPECT_EQ(kqtest::readText(dir.file("a.ps")), line(2) + line(4) + line(0) + "info\nnumpoints 3\nuseRealRAS 0\n");
  ASSERT_EQ(SavePointSet(dir.file("b.ps").c_str(), mris, 50), 0);
  const std::string all = kqtest::readText(dir.file("b.ps"));
  // A request for 50 points is cut to the 11 unripped vertices, and the trailer reports the number
  // written, not the number asked for.
  EXPECT_NE(all.find("numpoints 11\n"), std::string::npos);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 11 + 3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SavePointSet((dir.file("missing") + "/c.ps").c_str(), mris, 3), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: could not open "), std::string::npos);
  meshes::discard(mris);
}

TEST(SurfplacePointSet, FloatIntOrdersByAbsoluteValue) {
  const FloatInt a{-2, 0}, b{1, 1}, c{2, 2};
  // The smaller magnitude compares as less, so 1 comes before -2 and the order is ascending,
  // whereas SavePointSet writes the largest first. Equal magnitudes give 0 whatever their sign or
  // index.
  EXPECT_EQ(FloatInt::compare(&b, &a), -1);
  EXPECT_EQ(FloatInt::compare(&a, &b), 1);
  EXPECT_EQ(FloatInt::compare(&a, &c), 0);
}

// Local gradient maxima inside a bracket: strict single peaks as before, and
// a run of equal values bounded by strictly smaller neighbours as one peak
// at its middle (the lower middle for an even run).
TEST(SurfplaceTarget, GradientPeaksCountFlatToppedPeaksOnceAtTheirMiddle) {
  // Indices count from 0, and nI and nO are both inside the bracket. For the even run 5 5 5 5 at
  // indices 2 to 5 the peak is (2 + 5) / 2 = 3, rounded down. A run must lie wholly in the
  // bracket, but its bounding neighbours may lie just outside, so g needs a sample on either side.
  struct Case {
    const char *what;
    std::vector<float> g;
    int nI, nO;
    std::vector<int> peaks;
  };
  const Case cases[] = {
      {"strict peaks", {0, 1, 3, 2, 4, 1, 0}, 1, 5, {2, 4}},
      {"odd run", {0, 1, 5, 5, 5, 2, 0}, 1, 5, {3}},
      {"even run: lower middle", {0, 1, 5, 5, 5, 5, 2, 0}, 1, 6, {3}},
      {"run of two", {0, 5, 5, 1, 0}, 1, 3, {1}},
      {"plateau on a rising slope", {0, 1, 4, 4, 6, 2, 0}, 1, 5, {4}},
      {"plateau on a falling slope", {0, 6, 4, 4, 2, 1, 0}, 1, 5, {1}},
      {"flat throughout", {3, 3, 3, 3, 3, 3}, 1, 4, {}},
      {"run leaving the bracket", {0, 1, 5, 5, 5, 5, 0}, 1, 3, {}},
      {"run ending on the bracket's edge", {0, 1, 5, 5, 2, 0}, 1, 3, {2}},
      {"neighbours outside the bracket", {0, 7, 7, 0}, 1, 2, {1}},
      {"two flat peaks", {0, 2, 2, 2, 1, 3, 3, 0, 0}, 1, 7, {2, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MATRIX *g = MatrixAlloc(static_cast<int>(c.g.size()), 1, MATRIX_TYPE_REAL);
    // The table counts from 0 and MATRIX from 1, hence the shift by one.
    for (size_t i = 0; i < c.g.size(); i++) g->rptr[i + 1][1] = c.g[i];
    std::vector<int> peaks(c.g.size(), -1);
    const int n = GradientPeaks(g, c.nI, c.nO, peaks.data());
    peaks.resize(static_cast<size_t>(std::max(n, 0)));
    EXPECT_EQ(peaks, c.peaks);
    MatrixFree(&g);
  }
}

// Without equal neighbours the peaks are exactly the strict local maxima,
// so results without flat runs do not change.
TEST(SurfplaceTarget, GradientPeaksWithoutRunsAreTheStrictMaxima) {
  const int n = 101;
  MATRIX *g = MatrixAlloc(n, 1, MATRIX_TYPE_REAL);
  unsigned state = 12345;
  for (int trial = 0; trial < 200; trial++) {
    for (int i = 1; i <= n; i++) {
      state = state * 1103515245u + 12345u;
      // Distinct values, so no two neighbours are equal.
      g->rptr[i][1] = static_cast<float>((state >> 8) % 1000) + 0.001f * static_cast<float>(i);
    }
    // nI runs from 1 to 7 and nO from 95 to 99, so the strict comparison below reads at most
    // rptr[101] and at least rptr[1], the two ends of the matrix.
    const int nI = 1 + trial % 7, nO = n - 2 - trial % 5;
    std::vector<int> want;
    for (int i = nI; i <= nO; i++)
      if (g->rptr[i + 1][1] > g->rptr[i][1] && g->rptr[i + 1][1] > g->rptr[i + 2][1]) want.push_back(i);
    std::vector<int> peaks(n);
    // The buffer has room for n peaks during the call and is then cut to the returned count, so
    // the comparison covers the number of peaks as well as their positions.
    peaks.resize(static_cast<size_t>(GradientPeaks(g, nI, nO, peaks.data())));
    ASSERT_EQ(peaks, want) << "trial " << trial;
  }
  MatrixFree(&g);
}
