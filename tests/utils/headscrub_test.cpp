// HeadScrub on a synthetic head: a ball-shaped head mask inside a template
// sphere whose front cap is the face label.
#include "headscrub.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri2.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_test_meshes.h"
#include "talairachex.h"
#include "transform.h"

namespace {

// With 1 mm voxels the grid spans about 20 mm on each side of its centre, so the head (radius 12)
// and the template (radius 15) both fit with a 3 mm gap between them. That gap is what the inward
// distances, the band codes and their tolerances below are built on; changing one radius shifts
// those expectations.
constexpr int kSize = 40;
constexpr double kHeadRadius = 12;
constexpr double kTemplateRadius = 15;

// Surface coordinates of a voxel centre.
std::array<double, 3> surfacePoint(const MATRIX *vox2ras, int c, int r, int s) {
  // MATRIX indices start at 1, hence the k + 1. The fourth column is the translation, so calling
  // this with voxel 0, 0, 0 returns that column alone, which codeAt relies on.
  std::array<double, 3> p{};
  for (int k = 0; k < 3; k++)
    p[k] = vox2ras->rptr[k + 1][1] * c + vox2ras->rptr[k + 1][2] * r + vox2ras->rptr[k + 1][3] * s +
           vox2ras->rptr[k + 1][4];
  return p;
}

double norm(const std::array<double, 3> &p) { return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]); }

class HeadScrubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three frames against the masks' single one: fills have to cover each frame, while the
    // statistics are expected from frame 0 alone.
    invol = MRIallocSequence(kSize, kSize, kSize, MRI_FLOAT, 3);
    headmask = MRIallocSequence(kSize, kSize, kSize, MRI_UCHAR, 1);
    MATRIX *v2r = MRIxfmCRS2XYZvwreg(headmask);
    for (int c = 0; c < kSize; c++)
      for (int r = 0; r < kSize; r++)
        for (int s = 0; s < kSize; s++) {
          const bool inside = norm(surfacePoint(v2r, c, r, s)) < kHeadRadius;
          MRIsetVoxVal(headmask, c, r, s, 0, inside ? 1 : 0);
          // Frame f holds 100 + f in the head and 7 + f outside it. Each region is constant within
          // a frame, so means and modes can be checked exactly, and a value taken from the wrong
          // frame shows up.
          for (int f = 0; f < 3; f++) MRIsetVoxVal(invol, c, r, s, f, inside ? 100 + f : 7 + f);
        }
    MatrixFree(&v2r);
    surf = meshes::surface(meshes::icosphere(3, kTemplateRadius));
    // The normals nx, ny, nz must exist before anything moves a vertex along them, so this runs
    // before the surface is cloned and before any HeadScrub step.
    MRIScomputeMetricProperties(surf);
    // The face: the cap of vertices in front (y > 10).
    label = static_cast<LABEL *>(calloc(1, sizeof(LABEL)));
    // Room for every vertex of the template, not just the cap, so tests can append points or
    // refill the label without reallocating. The zeroed LABEL makes n_points start at 0 for the
    // loop below.
    label->points = static_cast<LABEL_VERTEX *>(calloc(surf->nvertices, sizeof(LABEL_VERTEX)));
    for (int vno = 0; vno < surf->nvertices; vno++)
      if (surf->vertices[vno].y > 10) label->points[label->n_points++].vno = vno;
    label->max_points = surf->nvertices;
    hs.invol = invol;
    hs.headmask = headmask;
    hs.tempsurf = surf;
    hs.templabel = label;
    // The two bounds surfaces are separate copies because DistanceBounds moves their vertices,
    // while the template must stay in place for comparison.
    hs.minsurf = MRISclone(surf);
    hs.maxsurf = MRISclone(surf);
    hs.DistInMax = 20;
    hs.Pad[0] = hs.Pad[1] = hs.Pad[2] = 2;
    // Needs headmask set, since the step sizes come from its voxel size. Voxels of 1 mm give
    // DeltaDist 1/3 and dL 1/9, which the marching, FillBand and genericBand then use.
    ASSERT_EQ(hs.ComputeStepSizes(), 0);
  }
  void TearDown() override {
    MRIfree(&invol);
    MRIfree(&headmask);
    // Only some tests allocate outvol and xmask, so these may still be null here.
    if (hs.outvol) MRIfree(&hs.outvol);
    if (hs.xmask) MRIfree(&hs.xmask);
    meshes::discard(hs.minsurf);
    meshes::discard(hs.maxsurf);
    meshes::discard(surf);
    free(label->points);
    free(label);
  }
  // Face-mask code at the voxel nearest a surface point.
  int codeAt(const std::array<double, 3> &p) {
    // Applies the inverse transform by hand: v is its translation column and the loop adds the
    // rotated point. The casts drop the fraction, so a voxel coordinate of 20.7 reads voxel 20.
    // SegFace must have made the face mask first.
    MATRIX *v2r = MRIxfmCRS2XYZvwreg(hs.facemask);
    MATRIX *r2v = MatrixInverse(v2r, nullptr);
    const std::array<double, 3> v = surfacePoint(r2v, 0, 0, 0);
    double vox[3];
    for (int k = 0; k < 3; k++)
      vox[k] = v[k] + r2v->rptr[k + 1][1] * p[0] + r2v->rptr[k + 1][2] * p[1] + r2v->rptr[k + 1][3] * p[2];
    MatrixFree(&v2r);
    MatrixFree(&r2v);
    return static_cast<int>(MRIgetVoxVal(hs.facemask, static_cast<int>(vox[0]), static_cast<int>(vox[1]),
                                         static_cast<int>(vox[2]), 0));
  }
  int countCode(int code) {
    int n = 0;
    for (int c = 0; c < kSize; c++)
      for (int r = 0; r < kSize; r++)
        for (int s = 0; s < kSize; s++) n += static_cast<int>(MRIgetVoxVal(hs.facemask, c, r, s, 0)) == code;
    return n;
  }

  MRI *invol = nullptr, *headmask = nullptr;
  MRIS *surf = nullptr;
  LABEL *label = nullptr;
  HeadScrub hs;
};

TEST(HeadScrubSteps, StepSizesFollowTheSmallestVoxel) {
  MRI *mask = MRIallocSequence(4, 4, 4, MRI_UCHAR, 1);
  // The smallest side is 1, so DeltaDist is 1/3 and dL a third of that, 1/9. The 1.2 mm side must
  // not influence either.
  mask->xsize = 1, mask->ysize = 1, mask->zsize = 1.2;
  HeadScrub hs;
  hs.headmask = mask;
  testing::internal::CaptureStdout();
  ASSERT_EQ(hs.ComputeStepSizes(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DeltaDist = 0.333333, dL = 0.111111\n");
  EXPECT_NEAR(hs.DeltaDist, 1.0 / 3, 1e-12);
  EXPECT_NEAR(hs.dL, 1.0 / 9, 1e-12);
  hs.headmask = nullptr;
  // A zero voxel side would give a zero step, with which a march could not advance, so it has to
  // be refused.
  mask->zsize = 0;
  hs.headmask = mask;
  EXPECT_NE(hs.ComputeStepSizes(), 0);
  MRIfree(&mask);
}

TEST(HeadScrubSteps, NearEdgeUsesThePadOnEveryAxis) {
  MRI *vol = MRIallocSequence(20, 30, 40, MRI_UCHAR, 1);
  HeadScrub hs;
  hs.invol = vol;
  // No pad is set here, so the cases pin the default of 5 on a 20 x 30 x 40 volume. An index is
  // near the edge below 5 or from size - 5 on: column 14 is clear and 15 is not, and the same
  // limit falls at row 25 and slice 35.
  struct Case {
    int c, r, s, expect;
  } cases[] = {{5, 5, 5, 0}, {4, 10, 10, 1}, {15, 10, 10, 1}, {14, 24, 34, 0}, {10, 25, 10, 1}, {10, 10, 35, 1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.c << " " << k.r << " " << k.s);
    EXPECT_EQ(hs.NearEdge(k.c, k.r, k.s), k.expect);
  }
  MRIfree(&vol);
}

TEST_F(HeadScrubTest, DistanceBoundsMeasuresTheGapToTheHead) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(hs.DistanceBounds(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The template lies 3 mm outside the head: inward distances about 3,
  // outward 0 (reset to the minimum).
  for (int i = 0; i < label->n_points; i++) {
    // The true gap is 15 - 12 = 3 mm. The band of 1 mm either way allows for the march moving in
    // steps of 1/3 mm and for the head mask being made of whole voxels.
    EXPECT_GE(hs.DistInPerPoint[i], 2.0);
    EXPECT_LE(hs.DistInPerPoint[i], 4.0);
    EXPECT_EQ(hs.DistOutPerPoint[i], 0);
  }
  EXPECT_NEAR(hs.DistInRaw, 3.3, 0.7);
  EXPECT_EQ(hs.DistOutRaw, 0);
  // The raw outward distance of 0 is kept in DistOutRaw, while the distance in use is raised to
  // the minimum of 2; the printed message reports the same reset.
  EXPECT_EQ(hs.DistOut, 2);
  EXPECT_NE(out.find("DistOut=0 < DistOutMin=2, resetting\n"), std::string::npos);
  EXPECT_NE(out.find("PostMinCheck DistIn = "), std::string::npos);
  // The bounds surfaces: label vertices moved in and out, others kept.
  for (int i = 0; i < label->n_points; i++) {
    const int vno = label->points[i].vno;
    const VERTEX &v = surf->vertices[vno];
    // After DistanceBounds, val holds a label vertex's inward distance and valbak its outward one,
    // neither below the overall distance or minimum. The small slack covers rounding in the float
    // fields.
    EXPECT_GE(v.val, hs.DistIn - 1e-5);
    EXPECT_GE(v.valbak, 2 - 1e-5);
    const VERTEX &mn = hs.minsurf->vertices[vno];
    // The inner bound moves against the normal by val and the outer bound along it by valbak. One
    // coordinate of each is enough to catch a swapped sign or field.
    EXPECT_NEAR(mn.x, v.x - v.nx * v.val, 1e-4);
    const VERTEX &mx = hs.maxsurf->vertices[vno];
    EXPECT_NEAR(mx.z, v.z + v.nz * v.valbak, 1e-4);
  }
  // The label only takes vertices with y > 10, so the back half must match the template exactly,
  // without tolerance.
  for (int vno = 0; vno < surf->nvertices; vno++)
    if (surf->vertices[vno].y < 0) {
      EXPECT_EQ(hs.minsurf->vertices[vno].x, surf->vertices[vno].x);
    }
}

TEST_F(HeadScrubTest, SkippedMarchAndPercentiles) {
  // A maximum of 0 leaves no distance to march, so the raw result is 0 and the minimum of 4
  // decides DistIn.
  hs.DistInMax = 0;
  hs.DistInMin = 4;
  ASSERT_EQ(hs.DistanceBounds(), 0);
  EXPECT_EQ(hs.DistInRaw, 0);
  EXPECT_EQ(hs.DistIn, 4);
  // A march that reaches the margin stops there: with a pad as wide as the
  // volume nothing is marched at all.
  hs.DistInMax = 20;
  // With a row pad of 40 on a 40-row volume every row counts as near the edge, so each march ends
  // before its first step and the distances stay 0 despite the maximum of 20.
  hs.Pad[1] = kSize;
  ASSERT_EQ(hs.DistanceBounds(), 0);
  for (int i = 0; i < label->n_points; i++) EXPECT_EQ(hs.DistInPerPoint[i], 0);
}

TEST_F(HeadScrubTest, PercentilesPickFromTheSortedDistances) {
  // Eleven points at different heights of the cap, so their gaps differ.
  label->n_points = 0;
  // Starting at y > 0 instead of 10 brings in vertices nearer the cap's rim. Eleven points make
  // the expected positions easy to name: fraction 0.5 is index 5, 0.9 is index 9, and 1.0 must
  // stay on the last index, 10, rather than run past the end.
  for (int vno = 0; vno < surf->nvertices && label->n_points < 11; vno++)
    if (surf->vertices[vno].y > 0) label->points[label->n_points++].vno = vno;
  ASSERT_EQ(label->n_points, 11);
  hs.DistInMin = 0;
  struct Case {
    double frac;
    int index;
  } cases[] = {{0.9, 9}, {1.0, 10}, {0.0, 0}, {0.5, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.frac);
    hs.DistInFrac = c.frac;
    ASSERT_EQ(hs.DistanceBounds(), 0);
    // Sorts a copy, as DistInPerPoint is in label order. The comparison below is exact because the
    // percentile has to be one of the measured distances, not an interpolation between two.
    std::vector<float> sorted(hs.DistInPerPoint, hs.DistInPerPoint + 11);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(hs.DistInRaw, sorted[c.index]);
  }
}

TEST_F(HeadScrubTest, BadLabelsAreRefused) {
  // Valid vertex numbers run from 0 to nvertices - 1, so this is the first one past the end. Each
  // entry point that looks up vertices through the label has to reject it, as well as the negative
  // number below; DistanceBounds also rejects an empty label, which has no percentile to take.
  label->points[0].vno = surf->nvertices;
  EXPECT_NE(hs.DistanceBounds(), 0);
  EXPECT_EQ(hs.FillBand(nullptr, 2, 1), nullptr);
  EXPECT_NE(hs.ApplyWatermark(label, 1), 0);
  label->points[0].vno = -1;
  EXPECT_NE(hs.DistanceBounds(), 0);
  label->n_points = 0;
  EXPECT_NE(hs.DistanceBounds(), 0);
}

TEST_F(HeadScrubTest, FillBandRefusesBandsItCannotFinish) {
  // A 100 mm band in steps of 1e-9 mm would take 1e11 layers, so FillBand must return null instead
  // of starting the loop.
  hs.DeltaDist = 1e-9;
  EXPECT_EQ(hs.FillBand(nullptr, 100, 1), nullptr);
  hs.DeltaDist = 1.0 / 3;
  // One slice fewer than the fixture's volumes: a given mask has to match their size. A null mask
  // is different, as FillBand then creates one, checked by its width below.
  MRI *other = MRIallocSequence(kSize, kSize, kSize - 1, MRI_UCHAR, 1);
  EXPECT_EQ(hs.FillBand(other, 2, 1), nullptr);
  MRIfree(&other);
  MRI *band = hs.FillBand(nullptr, 2, 4);
  ASSERT_NE(band, nullptr);
  EXPECT_EQ(band->width, kSize);
  MRIfree(&band);
}

TEST_F(HeadScrubTest, SegFaceCodesTheTwoBands) {
  // DistanceBounds has to come before SegFace, which needs the distances it sets.
  ASSERT_EQ(hs.DistanceBounds(), 0);
  ASSERT_EQ(hs.SegFace(), 0);
  ASSERT_NE(hs.facemask, nullptr);
  // Outer band just outside the template, inner band between template and
  // head, nothing at the back of the head.
  EXPECT_EQ(codeAt({0, kTemplateRadius + 1, 0}), 4);
  EXPECT_EQ(codeAt({0, kTemplateRadius - 1.5, 0}), 2);
  EXPECT_EQ(codeAt({0, -kTemplateRadius - 1, 0}), 0);
  EXPECT_EQ(codeAt({0, 0, 0}), 0);
  EXPECT_GT(countCode(4), 0);
  EXPECT_EQ(countCode(3), 0);  // the outer band never reaches the head
}

TEST_F(HeadScrubTest, ExclusionMaskClearsAndCounts) {
  hs.xmask = MRIallocSequence(kSize, kSize, kSize, MRI_UCHAR, 1);
  // A mask of all ones excludes the whole volume, so no code may survive and nxmask must hold the
  // number of voxels that were cleared.
  MRIsetAllVoxels(hs.xmask, 1);
  ASSERT_EQ(hs.DistanceBounds(), 0);
  ASSERT_EQ(hs.SegFace(), 0);
  const int first = hs.nxmask;
  EXPECT_GT(first, 0);
  for (int code = 1; code <= 4; code++) EXPECT_EQ(countCode(code), 0);
  // A second label over the same voxels counts them again.
  ASSERT_EQ(hs.SegFace(), 0);
  EXPECT_EQ(hs.nxmask, 2 * first);
}

TEST_F(HeadScrubTest, StatsAndConstantFillOverAllFrames) {
  // The inner band then runs from radius 15 down to about 7, some 5 mm past the head surface at
  // 12. Without this no voxel would get code 1 and the first class would be empty.
  hs.DistInMin = 8;  // inner band reaches into the head
  ASSERT_EQ(hs.DistanceBounds(), 0);
  ASSERT_EQ(hs.SegFace(), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(hs.FaceIntensityStats(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GT(hs.nface1vox, 0);
  EXPECT_EQ(hs.gmean1, 100);
  EXPECT_EQ(hs.min1, 0);  // minima start at 0
  EXPECT_EQ(hs.max1, 100);
  // The second class is measured on code 4 voxels, which lie outside the head where frame 0 is 7
  // throughout. Mean and mode are therefore both 7 and the spread is 0.
  EXPECT_EQ(hs.gmean2, 7);
  EXPECT_EQ(hs.gstddev2, 0);
  EXPECT_EQ(hs.mode2, 7);
  EXPECT_NE(out.find("Mode2 7 7  "), std::string::npos);

  hs.outvol = MRIallocSequence(kSize, kSize, kSize, MRI_FLOAT, 3);
  hs.FillType = 2;
  // Deface stores absolute values, so a constant of -5 must come out as 5 in every coded voxel and
  // frame, while voxels of code 0 keep their input.
  hs.FillConstIn = -5;
  hs.FillConstOut = -5;
  ASSERT_EQ(hs.Deface(), 0);
  for (int c = 0; c < kSize; c++)
    for (int r = 0; r < kSize; r++)
      for (int s = 0; s < kSize; s++)
        for (int f = 0; f < 3; f++) {
          const int code = static_cast<int>(MRIgetVoxVal(hs.facemask, c, r, s, 0));
          const float expect = code ? 5 : MRIgetVoxVal(invol, c, r, s, f);
          ASSERT_EQ(MRIgetVoxVal(hs.outvol, c, r, s, f), expect);
        }
}

TEST_F(HeadScrubTest, NoiseFillIsReproducibleAndFramesDiffer) {
  ASSERT_EQ(hs.DistanceBounds(), 0);
  ASSERT_EQ(hs.SegFace(), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(hs.FaceIntensityStats(), 0);
  testing::internal::GetCapturedStdout();
  // The measured spread is 0 because the background is constant, which would make the noise
  // constant too. With 4 the fill is (u - 0.5) * 4 + 7 for u in [0, 1), hence the limits 5 and 9
  // checked below.
  hs.gstddev2 = 4;
  hs.outvol = MRIallocSequence(kSize, kSize, kSize, MRI_FLOAT, 3);
  srand48(53);
  ASSERT_EQ(hs.Deface(), 0);
  MRI *first = MRIcopy(hs.outvol, nullptr);
  // Restarting the generator with the same seed must reproduce the first output in every voxel and
  // frame.
  srand48(53);
  ASSERT_EQ(hs.Deface(), 0);
  bool framesDiffer = false;
  for (int c = 0; c < kSize; c++)
    for (int r = 0; r < kSize; r++)
      for (int s = 0; s < kSize; s++) {
        for (int f = 0; f < 3; f++) ASSERT_EQ(MRIgetVoxVal(first, c, r, s, f), MRIgetVoxVal(hs.outvol, c, r, s, f));
        if (static_cast<int>(MRIgetVoxVal(hs.facemask, c, r, s, 0)) == 4) {
          const float v = MRIgetVoxVal(hs.outvol, c, r, s, 0);
          EXPECT_GE(v, 5);
          EXPECT_LE(v, 9);
          // One differing voxel is enough: it shows that each frame gets its own random number
          // instead of a copy of frame 0's.
          framesDiffer |= v != MRIgetVoxVal(hs.outvol, c, r, s, 1);
        }
      }
  EXPECT_TRUE(framesDiffer);
  MRIfree(&first);
  MRI *wrong = MRIallocSequence(kSize, kSize, kSize, MRI_FLOAT, 1);
  // Puts a one-frame output in place of the three-frame one, which Deface must refuse. The second
  // swap gives the right volume back to hs, so TearDown and the call below each free their own.
  std::swap(wrong, hs.outvol);
  EXPECT_NE(hs.Deface(), 0);
  std::swap(wrong, hs.outvol);
  MRIfree(&wrong);
}

// A fill the face mask asks for that would not be a finite number is
// refused before any voxel is written: a band whose class is empty (its
// mean and spread 0/0), noise from non-finite input values, a non-finite
// constant. A band no voxel asks for needs no class. A class of one
// intensity whose variance rounds below 0 has spread 0, not NaN.
TEST_F(HeadScrubTest, FillsThatWouldNotBeFiniteAreRefused) {
  // The mask is written by hand instead of by SegFace, so the test controls exactly which classes
  // are empty.
  hs.facemask = MRIallocSequence(kSize, kSize, kSize, MRI_UCHAR, 1);
  hs.outvol = MRIallocSequence(kSize, kSize, kSize, MRI_FLOAT, 3);
  // Class 1: 1000 voxels of 7.3, whose variance rounds to -7.7e-13.
  int placed = 0;
  // Fills column 0 row by row: 25 slices of 40 rows make the 1000 voxels.
  for (int s = 0; s < kSize && placed < 1000; s++)
    for (int r = 0; r < kSize && placed < 1000; r++, placed++) {
      MRIsetVoxVal(hs.facemask, 0, r, s, 0, 1);
      MRIsetVoxVal(invol, 0, r, s, 0, 7.3f);
    }
  // Code 3 is filled from the second class, but that class is measured on code 4 voxels only. The
  // band therefore asks for a fill whose statistics are 0/0.
  MRIsetVoxVal(hs.facemask, 5, 5, 5, 0, 3);  // outer band, no class-2 voxel
  const auto deface = [&] {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = hs.Deface();
    testing::internal::GetCapturedStdout();
    return std::make_pair(rc, testing::internal::GetCapturedStderr());
  };
  testing::internal::CaptureStdout();
  ASSERT_EQ(hs.FaceIntensityStats(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(hs.nface1vox, 1000);
  EXPECT_EQ(hs.gstddev1, 0);
  EXPECT_EQ(hs.nface2vox, 0);
  EXPECT_TRUE(std::isnan(hs.gstddev2));
  // A marker value in the voxel the refused fill would have hit; finding it unchanged shows the
  // check comes before any writing.
  MRIsetVoxVal(hs.outvol, 5, 5, 5, 0, 42);
  auto r = deface();
  EXPECT_EQ(r.first, ERROR_BAD_ARGUMENT);
  EXPECT_NE(r.second.find("the outer band has no voxel of face class 2"), std::string::npos) << r.second;
  EXPECT_EQ(MRIgetVoxVal(hs.outvol, 5, 5, 5, 0), 42);  // nothing written
  // Without the outer band the inner fill alone is finite: defaced.
  MRIsetVoxVal(hs.facemask, 5, 5, 5, 0, 0);
  r = deface();
  ASSERT_EQ(r.first, 0) << r.second;
  // Frame 2 held 9 here. It becomes 7.3 because the fill uses the mean of frame 0 in each frame,
  // and with spread 0 the noise term vanishes.
  EXPECT_FLOAT_EQ(MRIgetVoxVal(hs.outvol, 0, 0, 0, 2), 7.3f);
  // Noise from an infinite input value.
  MRIsetVoxVal(invol, 0, 0, 0, 0, INFINITY);
  testing::internal::CaptureStdout();
  ASSERT_EQ(hs.FaceIntensityStats(), 0);
  testing::internal::GetCapturedStdout();
  r = deface();
  EXPECT_EQ(r.first, ERROR_BAD_ARGUMENT);
  EXPECT_NE(r.second.find("the inner band's noise is not finite"), std::string::npos) << r.second;
  // Constants: the one asked for must be finite.
  hs.FillType = 2;
  hs.FillConstIn = NAN;
  r = deface();
  EXPECT_EQ(r.first, ERROR_BAD_ARGUMENT);
  EXPECT_NE(r.second.find("the inner band's fill nan is not finite"), std::string::npos) << r.second;
  hs.FillConstIn = 3;
  // The only outer voxel was cleared above, so this constant is never used and must not cause a
  // refusal.
  hs.FillConstOut = NAN;  // no voxel of the outer band asks for it
  r = deface();
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_EQ(MRIgetVoxVal(hs.outvol, 0, 0, 0, 1), 3);
}

// The band drawn one label point at a time, each face of each label vertex
// with MRIfillTriangle: a face shared by label vertices is drawn once per
// vertex, a label point listed twice twice over.
void genericBand(const HeadScrub &hs, MRI *mask, double dist, double value) {
  MATRIX *v2r = MRIxfmCRS2XYZvwreg(mask);
  MATRIX *r2v = MatrixInverse(v2r, nullptr);
  const double dmin = std::min(0.0, dist), dmax = std::max(0.0, dist);
  for (int i = 0; i < hs.templabel->n_points; i++) {
    const VERTEX_TOPOLOGY &vt = hs.tempsurf->vertices_topology[hs.templabel->points[i].vno];
    for (int k = 0; k < vt.num; k++) {
      const FACE &f = hs.tempsurf->faces[vt.f[k]];
      // The step is added up repeatedly, so rounding decides whether a layer lands on dmax.
      // FillBand has to arrive at the same layers for the byte comparison to hold.
      for (double d = dmin; d <= dmax; d += hs.DeltaDist) {
        double vox[3][3];
        for (int corner = 0; corner < 3; corner++) {
          const VERTEX &v = hs.tempsurf->vertices[f.v[corner]];
          const double p[3] = {v.x + v.nx * d, v.y + v.ny * d, v.z + v.nz * d};
          for (int r = 0; r < 3; r++)
            vox[corner][r] = r2v->rptr[r + 1][1] * p[0] + r2v->rptr[r + 1][2] * p[1] +
                             r2v->rptr[r + 1][3] * p[2] + r2v->rptr[r + 1][4];
        }
        MRIfillTriangle(mask, vox[0], vox[1], vox[2], hs.dL, value);
      }
    }
  }
  MatrixFree(&v2r);
  MatrixFree(&r2v);
}

// Voxels of frame 0 whose bytes differ between a and b.
int differingVoxels(const MRI *a, const MRI *b) {
  int n = 0;
  for (int s = 0; s < a->depth; s++)
    for (int r = 0; r < a->height; r++)
      for (int c = 0; c < a->width; c++)
        n += std::memcmp(kq::detail::mriVoxel(a, c, r, s, 0), kq::detail::mriVoxel(b, c, r, s, 0),
                         a->bytes_per_voxel) != 0;
  return n;
}

int voxelsOf(const MRI *mri, float value) {
  int n = 0;
  for (int s = 0; s < mri->depth; s++)
    for (int r = 0; r < mri->height; r++)
      for (int c = 0; c < mri->width; c++) n += MRIgetVoxVal(mri, c, r, s, 0) == value;
  return n;
}

// The thread counts the parallel loops are tried with.
const int kThreadCounts[] = {1, 3, 8};

// Runs fn on threads OpenMP threads, then restores the previous count.
template <typename Fn>
auto onThreads(int threads, Fn fn) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  auto result = fn();
  omp_set_num_threads(saved);
  return result;
}

TEST_F(HeadScrubTest, FillBandMarksWhatTheGenericFillMarks) {
  // With created set, FillBand gets a null mask and allocates its own; otherwise it draws into a
  // copy of a prefilled one. The shift moves the template along x: by 9 it reaches x = 24, past
  // the border at about 20, and by 22 it spans 7 to 37, so most of it lies outside.
  struct Case {
    const char *what;
    int type;
    bool slabs, created;
    double dist, value, shift;
  };
  // Bands of 12 mm and shifted templates run off the 40 mm grid: faces
  // across its border and wholly outside it.
  const Case cases[] = {
      {"float, outer band leaving the grid", MRI_FLOAT, false, false, 12, 4, 0},
      {"new mask (zeros from the allocator)", MRI_FLOAT, false, true, 12, 4, 0},
      {"bytes, inner band", MRI_UCHAR, false, false, -6, 1, 0},
      {"16-bit, value rounded on storing", MRI_INT16, false, false, 3, 2.5, 0},
      {"64-bit", MRI_INT64, false, false, 5, 7, 0},
      {"float in slice slabs", MRI_FLOAT, true, false, 12, 4, 0},
      {"template across a face of the grid", MRI_UCHAR, false, false, 4, 3, 9},
      {"template mostly outside the grid", MRI_FLOAT, false, false, -8, 1, 22},
  };
  // A label point listed twice.
  label->points[label->n_points++] = label->points[0];
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Only positions move. The normals stay valid under a translation, so the metric properties
    // need no recomputing; the shift is undone after the thread loop.
    for (int vno = 0; vno < surf->nvertices; vno++) surf->vertices[vno].x += static_cast<float>(k.shift);
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(threads);
      // Switched on for this single allocation and off again at once, so the other volumes keep
      // the default layout.
      kq::detail::mriForceSlabs = k.slabs;
      MRI *expect = MRIallocSequence(kSize, kSize, kSize, k.type, 1);
      kq::detail::mriForceSlabs = false;
      MRIcopyHeader(invol, expect);
      // What a mask holds already is kept outside the band.
      if (!k.created)
        for (int s = 0; s < kSize; s++)
          for (int r = 0; r < kSize; r++)
            for (int c = 0; c < kSize; c++)
              if ((c + 2 * r + 3 * s) % 7 == 0) MRIsetVoxVal(expect, c, r, s, 0, 9);
      // Copied before genericBand draws into expect, so that both fills start from identical
      // contents.
      MRI *given = k.created ? nullptr : MRIcopy(expect, nullptr);
      MRI *got = onThreads(threads, [&] { return hs.FillBand(given, k.dist, k.value); });
      ASSERT_NE(got, nullptr);
      genericBand(hs, expect, k.dist, k.value);
      ASSERT_EQ(got->type, k.type);
      EXPECT_EQ(differingVoxels(got, expect), 0);
      // Integer types round when storing, so 2.5 is looked for as 3 in the 16-bit case. Requiring
      // more than 20 such voxels keeps two empty bands from passing as equal.
      const float stored = k.type == MRI_FLOAT ? static_cast<float>(k.value) : std::round(k.value);
      EXPECT_GT(voxelsOf(got, stored), 20);
      MRIfree(&got);
      MRIfree(&expect);
    }
    for (int vno = 0; vno < surf->nvertices; vno++) surf->vertices[vno].x -= static_cast<float>(k.shift);
  }
}

// The statistics and the noise fill against the plain loops over columns,
// rows and slices (sums in that order, one random number per face voxel and
// frame in that order), on input values whose sums depend on their order.
TEST_F(HeadScrubTest, StatsAndNoiseMatchThePlainLoopsOnAnyThreadCount) {
  for (int c = 0; c < kSize; c++)
    for (int r = 0; r < kSize; r++)
      for (int s = 0; s < kSize; s++)
        for (int f = 0; f < 3; f++)
          MRIsetVoxVal(invol, c, r, s, f, static_cast<float>((c * 7 + r * 3 + s * 5 + f) % 23 + 0.1 * (c % 3)));
  hs.DistInMin = 8;  // the inner band reaches into the head
  ASSERT_EQ(hs.DistanceBounds(), 0);
  ASSERT_EQ(hs.SegFace(), 0);
  // A voxel of every code, one that is not a code, and a second band.
  MRIsetVoxVal(hs.facemask, 1, 1, 1, 0, 7);
  MRIsetVoxVal(hs.facemask, 2, 1, 1, 0, 3);
  MRIsetVoxVal(hs.facemask, 3, 1, 1, 0, 2);

  int n1 = 0, n2 = 0;
  double sum1 = 0, sumsq1 = 0, sum2 = 0, sumsq2 = 0;
  for (int c = 0; c < kSize; c++)
    for (int r = 0; r < kSize; r++)
      for (int s = 0; s < kSize; s++) {
        const int m = static_cast<int>(MRIgetVoxVal(hs.facemask, c, r, s, 0));
        const double v = MRIgetVoxVal(invol, c, r, s, 0);
        if (m == 1) n1++, sum1 += v, sumsq1 += v * v;
        if (m == 4) n2++, sum2 += v, sumsq2 += v * v;
      }
  ASSERT_GT(n1, 100);
  ASSERT_GT(n2, 100);
  const double mean1 = sum1 / n1, mean2 = sum2 / n2;
  // The spread divides by n, not n - 1. The results are later compared with ==, so the formula and
  // the order of the additions both matter.
  const double sd1 = std::sqrt(sumsq1 / n1 - mean1 * mean1), sd2 = std::sqrt(sumsq2 / n2 - mean2 * mean2);

  hs.outvol = MRIallocSequence(kSize, kSize, kSize, MRI_FLOAT, 3);
  MRI *expect = MRIallocSequence(kSize, kSize, kSize, MRI_FLOAT, 3);
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    testing::internal::CaptureStdout();
    const int rc = onThreads(threads, [&] { return hs.FaceIntensityStats(); });
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(hs.nface1vox, n1);
    EXPECT_EQ(hs.nface2vox, n2);
    EXPECT_EQ(hs.gmean1, mean1);
    EXPECT_EQ(hs.gmean2, mean2);
    EXPECT_EQ(hs.gstddev1, sd1);
    EXPECT_EQ(hs.gstddev2, sd2);
    // Deface and the reference loop below each start from this seed, so their random streams line
    // up only if both draw in the same voxel and frame order.
    srand48(53);
    testing::internal::CaptureStdout();
    const int defaced = onThreads(threads, [&] { return hs.Deface(); });
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(defaced, 0);

    srand48(53);
    for (int c = 0; c < kSize; c++)
      for (int r = 0; r < kSize; r++)
        for (int s = 0; s < kSize; s++) {
          const int b = static_cast<int>(MRIgetVoxVal(hs.facemask, c, r, s, 0));
          for (int f = 0; f < 3; f++) {
            double v = 0;
            // Unmasked voxels draw no random number; drawing one would shift the noise of all
            // later voxels. Inner codes are centred on the class mean, outer codes on the mode.
            if (b == 0) v = MRIgetVoxVal(invol, c, r, s, f);
            else if (b == 1 || b == 2) v = (drand48() - 0.5) * hs.gstddev1 + hs.gmean1;
            else if (b == 3 || b == 4) v = (drand48() - 0.5) * hs.gstddev2 + hs.mode2;
            MRIsetVoxVal(expect, c, r, s, f, std::fabs(static_cast<float>(v)));
          }
        }
    int differ = 0;
    for (int f = 0; f < 3; f++)
      for (int s = 0; s < kSize; s++)
        for (int r = 0; r < kSize; r++)
          differ += std::memcmp(kq::detail::mriVoxel(expect, 0, r, s, f), kq::detail::mriVoxel(hs.outvol, 0, r, s, f),
                                kSize * sizeof(float)) != 0;
    EXPECT_EQ(differ, 0);
  }
  MRIfree(&expect);
}

TEST(HeadScrubMarker, EmbedAndFindInEveryOrientation) {
  HeadScrub hs;
  const int n = hs.EmbedLength();
  // Exactly as wide as the marker needs, so the last character falls in the last column. The code
  // text fills columns 0 to L - 1 and the separator sits at L, in both frames.
  MRI *vol = MRIallocSequence(n, 3, 2, MRI_UCHAR, 2);
  ASSERT_EQ(hs.EmbedCode(vol, vol), vol);
  EXPECT_EQ(hs.EmbedCodeCheck(vol), 1);
  const int L = static_cast<int>(hs.embedCode.size());
  for (int f = 0; f < 2; f++) {
    EXPECT_EQ(MRIgetVoxVal(vol, L, 0, 0, f), '-');
    EXPECT_EQ(MRIgetVoxVal(vol, n - 1, 0, 0, f), '1');
  }
  // Flipped left-right: read backwards from the last column.
  MRI *flipped = MRIallocSequence(n, 3, 2, MRI_UCHAR, 1);
  // Mirrors the first row, so the marker's first character ends up in column n - 1. Clearing that
  // one voxel below must be enough to make the check fail.
  for (int c = 0; c < n; c++) MRIsetVoxVal(flipped, n - 1 - c, 0, 0, 0, MRIgetVoxVal(vol, c, 0, 0, 0));
  EXPECT_EQ(hs.EmbedCodeCheck(flipped), 1);
  MRIsetVoxVal(flipped, n - 1, 0, 0, 0, 0);
  EXPECT_EQ(hs.EmbedCodeCheck(flipped), 0);
  MRIfree(&flipped);

  // One column too short. Embedding must fail with a message, and the check must answer 0 for a
  // row that cannot hold the marker.
  MRI *narrow = MRIallocSequence(n - 1, 3, 2, MRI_UCHAR, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hs.EmbedCode(narrow, narrow), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: HeadScrub::EmbedCode() dimension not long enough\n");
  EXPECT_EQ(hs.EmbedCodeCheck(narrow), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hs.EmbedCode(vol, narrow), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: HeadScrub::EmbedCode() dimension mismatch\n");
  MRIfree(&narrow);
  MRIfree(&vol);
}

TEST_F(HeadScrubTest, WatermarkAndRippleMoveVertices) {
  // A copy, not a reference: the watermark moves the template's own vertices, and the old position
  // and normal are needed afterwards.
  const VERTEX before = surf->vertices[label->points[0].vno];
  ASSERT_EQ(hs.ApplyWatermark(label, 2), 0);
  const VERTEX &after = surf->vertices[label->points[0].vno];
  EXPECT_NEAR(after.x, before.x + 2 * before.nx, 1e-5);
  EXPECT_NEAR(after.y, before.y + 2 * before.ny, 1e-5);

  EXPECT_NE(hs.ApplyRipple(nullptr), 0);  // no volume geometry yet
  VOL_GEOM vg;
  getVolGeom(invol, &vg);
  surf->vg = &vg;
  // With no amplitude the vertices still go through the ripple's coordinate conversions and back,
  // so this checks that the round trip returns them to their place.
  hs.RippleAmp = 0;
  const VERTEX v0 = surf->vertices[5];
  ASSERT_EQ(hs.ApplyRipple(nullptr), 0);
  EXPECT_NEAR(surf->vertices[5].x, v0.x, 1e-4);
  EXPECT_NEAR(surf->vertices[5].z, v0.z, 1e-4);
  // Centred at the origin of a geometry whose surface and scanner
  // coordinates agree: the radius grows by sin(2 pi r theta / period).
  hs.RippleAmp = 1;
  const VERTEX &v5 = surf->vertices[5];
  // v5 refers to the live vertex, so radius and angles must be taken before the ripple moves it.
  // At radius 15, theta pi/2 and period 20, the arc is 23.56 mm and the sine about 0.90, which
  // would give a radius near 15.9.
  const double r0 = std::sqrt(v5.x * v5.x + v5.y * v5.y + v5.z * v5.z);
  const double theta = std::acos(v5.z / r0), phi = std::atan2(v5.y, v5.x);
  const double r1 = r0 + std::sin(2 * M_PI * r0 * theta / hs.RipplePeriod);
  ASSERT_EQ(hs.ApplyRipple(nullptr), 0);
  EXPECT_NEAR(surf->vertices[5].x, r1 * std::sin(theta) * std::cos(phi), 1e-3);
  EXPECT_NEAR(surf->vertices[5].y, r1 * std::sin(theta) * std::sin(phi), 1e-3);
  EXPECT_NEAR(surf->vertices[5].z, r1 * std::cos(theta), 1e-3);
  hs.RippleAxis = 3;
  EXPECT_NE(hs.ApplyRipple(nullptr), 0);
  // vg is a local variable, so the surface must let go of it before the test returns and TearDown
  // discards the surface.
  surf->vg = nullptr;
}

TEST(HeadScrubShapes, BasicSphere) {
  BasicSpherePVF s;
  EXPECT_EQ(s.name, "BasicSphere");
  // The radius is 25 whatever the angles. The normal at theta pi/2 and phi 0 lies on the x axis,
  // which shows that theta is measured from z.
  EXPECT_EQ(s.radiusAt(0.3, 1.2), 25.0);
  const auto n = s.unitNormal(M_PI / 2, 0);
  EXPECT_NEAR(n[0], 1, 1e-12);
  EXPECT_NEAR(n[2], 0, 1e-12);
  EXPECT_NEAR(s.volume(), 25.0 * 25 * 25 * 4 * M_PI / 3, 1e-9);
}

TEST_F(HeadScrubTest, Reports) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  hs.WriteStats(fp);
  // The memory stream's buffer and length are only settled once it is flushed or closed, and the
  // buffer then belongs to the caller, who frees it.
  fclose(fp);
  // No SegFace has run in this test, so the count still has its starting value of -1.
  EXPECT_NE(std::string(buf).find("nxmask     -1\n"), std::string::npos);
  free(buf);
  fp = open_memstream(&buf, &len);
  hs.DoRipple = 1;
  hs.WriteParams(fp);
  fclose(fp);
  const std::string params = buf;
  free(buf);
  // rfind with start position 0 can only match at the beginning, so this checks that the parameter
  // report opens with these three lines in this order.
  EXPECT_EQ(params.rfind("DistInMin   2\nDistInMax   20\nDistInFrac  0.9\n", 0), 0u);
  EXPECT_NE(params.find("Pad 2 2 2\n"), std::string::npos);
  EXPECT_NE(params.find("RipplePeriod 20\n"), std::string::npos);
}

}  // namespace
