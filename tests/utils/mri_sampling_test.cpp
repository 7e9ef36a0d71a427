/*
 * Checks how an MRI volume is read and written at fractional voxel positions: nearest, trilinear,
 * cubic and sinc sampling, spreading a value onto neighbouring voxels, and a directional
 * derivative. Expected values come largely from two synthetic volumes, a linear ramp known in
 * closed form between voxels and a constant field. The samplers return a status code and deliver
 * the value through an output argument, so some tests preload that argument to see whether a
 * refused call wrote to it. A position outside the volume is not an error: it gives outside_value
 * with status 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "log.h"
#include "mri.h"
#include "test_files.h"

namespace {

// Unequal sizes make a swapped axis read a different voxel. They are also odd, so size - 0.5, such
// as 22.5, rounds to even onto the last voxel.
constexpr int W = 23, H = 17, D = 11, F = 3;

using Volume = kqtest::Owned<MRI, MRIfree>;

// v = 2x - 3y + z + 7 + 100 f: a different slope on every axis.
double ramp(double x, double y, double z, int f) { return 2 * x - 3 * y + z + 7 + 100 * f; }

// The added 60 keeps voxels positive: the lowest ramp value is -48 + 7 = -41 at row 16, stored as
// 19. Values at centres are whole numbers, so integer types hold them exactly up to their range;
// the highest is 321, in frame 2.
MRI *rampVolume(int type) {
  MRI *m = MRIallocSequence(W, H, D, type, F);
  for (int f = 0; f < F; f++)
    for (int s = 0; s < D; s++)
      for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++)
          MRIsetVoxVal(m, c, r, s, f, static_cast<float>(ramp(c, r, s, f) + 60));
  return m;
}

// Returns a single-frame volume that the caller must free; the tests hand it to a Volume.
MRI *constantVolume(int type, float value, int w = W, int h = H, int d = D) {
  MRI *m = MRIallocSequence(w, h, d, type, 1);
  MRIsetAllVoxels(m, value);
  return m;
}

// The callback may use EXPECT macros, but must not capture stderr itself, because GoogleTest
// permits one stderr capture at a time.
std::string captureStderr(const std::function<void()> &f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(mri, InterpCodeNames) {
  // The table fits a case-blind match on the first three letters: "neat" counts as nearest and
  // "cubes" as cubic, while "ne" is too short. Unknown or empty names give -1.
  const struct {
    const char *name;
    int code;
  } cases[] = {{"nearest", 0}, {"trilinear", 1}, {"tli", 1},     {"TLI", 1},  {"sinc", 2},
               {"Sinc", 2},    {"cubic", 5},     {"ne", -1},     {"neat", 0}, {"NEAt", 0},
               {"sinister", 2}, {"cubes", 5},    {"linear", -1}, {"", -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MRIinterpCode(c.name), c.code);
  }
}

// 0 means inside the grid, -1 within the half-voxel border, 1 outside. Halves round to even: on
// the even width 4, x = 3.5 rounds to 4 and is outside, while on the odd height 5, y = 4.5 rounds
// to 4 and is border. NaN counts as outside.
TEST(mri, IndexNotInVolume) {
  Volume even(MRIalloc(4, 5, 6, MRI_UCHAR));
  const struct {
    double x, y, z;
    int want;
  } cases[] = {{0, 0, 0, 0},        {3, 4, 5, 0},       {-0.5, 0, 0, -1}, {-0.51, 0, 0, 1},
               {3.5, 0, 0, 1},       {3.4, 0, 0, -1},    {0, 4.5, 0, -1},  {0, 0, 5.5, 1},
               {0, 0, 6.5, 1},       {std::nan(""), 0, 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " " + std::to_string(c.y) + " " + std::to_string(c.z));
    EXPECT_EQ(MRIindexNotInVolume(even, c.x, c.y, c.z), c.want);
  }
}

// A linear field is reproduced exactly by trilinear interpolation anywhere
// inside the grid, in every frame and every scalar type that holds it.
TEST(mri, TrilinearReproducesALinearRamp) {
  // The fixed seed makes failures repeatable. Random positions practically never hit a voxel
  // centre, which matters for MRI_INT64: MRIsampleVolume refuses that type exactly at centres, as
  // RefusedTypes shows.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> ux(0, W - 1), uy(0, H - 1), uz(0, D - 1);
  for (int type : {MRI_FLOAT, MRI_INT, MRI_INT64, MRI_INT16, MRI_UINT16}) {
    SCOPED_TRACE(type);
    Volume v(rampVolume(type));
    for (int i = 0; i < 200; i++) {
      const double x = ux(gen), y = uy(gen), z = uz(gen);
      const int f = i % F;
      double got = 0;
      ASSERT_EQ(MRIsampleVolumeFrame(v, x, y, z, f, &got), 0);
      EXPECT_NEAR(got, ramp(x, y, z, f) + 60, 1e-9 * 1000);
      if (f == 0) {
        ASSERT_EQ(MRIsampleVolume(v, x, y, z, &got), 0);
        EXPECT_NEAR(got, ramp(x, y, z, 0) + 60, 1e-9 * 1000);
      }
      // The frame range is inclusive, hence F - 1. The results are floats, so the tolerance is
      // looser than for the double outputs above.
      float seq[F];
      ASSERT_EQ(MRIsampleSeqVolume(v, x, y, z, seq, 0, F - 1), 0);
      for (int g = 0; g < F; g++) EXPECT_NEAR(seq[g], ramp(x, y, z, g) + 60, 1e-3);
    }
  }
}

TEST(mri, TrilinearOutsideValueAndHalfVoxelBorder) {
  Volume v(rampVolume(MRI_FLOAT));
  v->outside_value = -7;
  double got = 0;
  // -0.51 lies just past the half-voxel border, so nothing is blended and the outside value is
  // returned with status 0.
  EXPECT_EQ(MRIsampleVolume(v, -0.51, 3, 3, &got), 0);
  EXPECT_EQ(got, -7);
  EXPECT_EQ(MRIsampleVolumeFrame(v, 2, 3, 4, F, &got), 0);  // frame beyond the count
  EXPECT_EQ(got, -7);
  // Within half a voxel beyond an edge: the edge voxel, no blending outward.
  MRIsampleVolume(v, W - 0.7, 3.25, 4, &got);
  // W - 0.7 is 22.3, still in the border. Extending the ramp outward would add 2 * 0.3 = 0.6, so
  // the check tells clamping from extrapolation.
  EXPECT_NEAR(got, ramp(W - 1, 3.25, 4, 0) + 60, 1e-9);
  MRIsampleVolume(v, -0.3, 3.25, 4, &got);
  EXPECT_NEAR(got, ramp(0, 3.25, 4, 0) + 60, 1e-9);
  // Frames 1 to 2 fill seq[1] and seq[2]: slots are indexed by frame number, not from the start of
  // the range. The ones around them expose stray writes.
  float seq[F + 2] = {1, 1, 1, 1, 1};
  EXPECT_EQ(MRIsampleSeqVolume(v, 100, 3, 3, seq, 1, 2), 0);
  EXPECT_EQ(seq[0], 1);
  EXPECT_EQ(seq[1], -7);
  EXPECT_EQ(seq[2], -7);
  EXPECT_EQ(seq[3], 1);
  // A range whose end precedes its start is accepted and returns 0.
  EXPECT_EQ(MRIsampleSeqVolume(v, 1.5, 3, 3, seq, 2, 1), 0);
  EXPECT_EQ(seq[3], 1);
}

// x = width - 0.5 lies inside the half-voxel border only when the width is
// odd (rounding ties to even).
TEST(mri, HalfVoxelBeyondTheLastColumn) {
  Volume odd(constantVolume(MRI_FLOAT, 5, 5, 4, 3));
  Volume even(constantVolume(MRI_FLOAT, 5, 6, 4, 3));
  // A value unlike the field's 5 makes an outside read visible.
  even->outside_value = -1;
  double got = 0;
  // With width 5, 4.5 rounds to column 4 and stays in the border; with width 6, 5.5 rounds to 6
  // and falls outside. At the low end -0.5 rounds to 0, so it is in the border even for the even
  // width.
  MRIsampleVolume(odd, 4.5, 1.5, 1, &got);
  EXPECT_EQ(got, 5);
  MRIsampleVolume(even, 5.5, 1.5, 1, &got);
  EXPECT_EQ(got, -1);
  MRIsampleVolume(even, -0.5, 1.5, 1, &got);
  EXPECT_EQ(got, 5);
}

TEST(mri, ConstantFieldBySincAndCubic) {
  Volume v(constantVolume(MRI_FLOAT, 3.5f));
  double got = 0;
  // The positions cover a centre, the interior and both borders. Sinc weights must add up to 1
  // even where the window is cut off by an edge, or the constant would change.
  for (double x : {0.0, 0.25, 5.3, W - 1.0, W - 0.6, -0.4}) {
    SCOPED_TRACE(x);
    ASSERT_EQ(MRIsincSampleVolume(v, x, 7.7, 2.2, 5, &got), 0);
    EXPECT_NEAR(got, 3.5, 1e-12);
    ASSERT_EQ(MRIsampleVolume(v, x, 7.7, 2.2, &got), 0);
    EXPECT_NEAR(got, 3.5, 1e-12);
  }
  ASSERT_EQ(MRIcubicSampleVolume(v, 5.3, 7.7, 2.2, &got), 0);
  EXPECT_NEAR(got, 3.5, 1e-12);
  // Near the edge the missing neighbour is not renormalised away.
  ASSERT_EQ(MRIcubicSampleVolume(v, 1.0 / 3, 7.5, 2.5, &got), 0);
  // At t = 1/3 the left neighbour, column -1, has weight -2/27. Leaving it out makes the remaining
  // weights sum to 29/27, so the result overshoots 3.5.
  EXPECT_NEAR(got, 3.5 * 29 / 27, 1e-9);
}

TEST(mri, CubicCoefficients) {
  for (double t : {0.0, 0.2, 0.5, 0.9, 1.0}) {
    double sum = 0;
    for (int k = 0; k < 4; k++) sum += MRIcubicCoeff(t, k);
    // The four weights sum to 2, not 1, so interpolation with them has to divide by 2 per axis, or
    // by 8 over three axes.
    EXPECT_NEAR(sum, 2, 1e-12) << t;
  }
  EXPECT_EQ(MRIcubicCoeff(0, 1), 2);
  EXPECT_EQ(MRIcubicCoeff(1, 2), 2);
  // An index past 3 is logged and still returns a number, so a caller cannot recognise the failure
  // from the value alone.
  const std::string err = captureStderr([] { EXPECT_EQ(MRIcubicCoeff(0.5, 4), -3.0); });
  EXPECT_NE(err.find("MRIcubicCoeff: called wrong by MRIcubicSampleVolume!"), std::string::npos);
}

TEST(mri, VoxelCentresReturnTheVoxel) {
  Volume v(rampVolume(MRI_FLOAT));
  double got = 0;
  const float want = MRIgetVoxVal(v, 4, 9, 3, 0);
  MRIsampleVolume(v, 4, 9, 3, &got);
  // Trilinear and cubic must hit the stored value exactly at a centre; sinc sums weights that are
  // merely close to zero there, so it gets a tolerance.
  EXPECT_EQ(got, want);
  MRIcubicSampleVolume(v, 4, 9, 3, &got);
  EXPECT_EQ(got, want);
  MRIsincSampleVolume(v, 4, 9, 3, 5, &got);
  EXPECT_NEAR(got, want, 1e-9);
  MRIcubicSampleVolumeFrame(v, 4, 9, 3, 2, &got);
  EXPECT_EQ(got, MRIgetVoxVal(v, 4, 9, 3, 2));
  // The cubic sampler of a ramp is exact where all 64 neighbours are inside.
  MRIcubicSampleVolumeFrame(v, 4.25, 9.5, 3.75, 1, &got);
  // The neighbours span columns 3 to 6, rows 8 to 11 and slices 2 to 5, well inside the grid. The
  // expected value is 8.5 - 28.5 + 3.75 + 107 + 60 = 150.75.
  EXPECT_NEAR(got, ramp(4.25, 9.5, 3.75, 1) + 60, 1e-9);
}

TEST(mri, SincEdgeCases) {
  Volume one(constantVolume(MRI_FLOAT, 2, 6, 5, 1));
  double got = 0;
  MRIsetVoxVal(one, 2, 2, 0, 0, 8);
  ASSERT_EQ(MRIsincSampleVolume(one, 2, 2, 0.3, 5, &got), 0);
  EXPECT_NEAR(got, 8, 1e-9);  // the single slice, weight 1

  // The constant -100 comes back as 0: sinc results are held at zero from below even for this
  // signed type.
  Volume neg(constantVolume(MRI_INT16, -100));
  MRIsincSampleVolume(neg, 4.5, 4.5, 4.5, 5, &got);
  EXPECT_EQ(got, 0);
  Volume bright(constantVolume(MRI_UCHAR, 250));
  MRIsetVoxVal(bright, 5, 5, 5, 0, 0);
  MRIsincSampleVolume(bright, 4, 5, 5, 5, &got);
  EXPECT_LE(got, 255);

  Volume f(rampVolume(MRI_FLOAT));
  // With half-width 0 the call still succeeds; between centres it yields 0, and at a centre the
  // voxel itself.
  ASSERT_EQ(MRIsincSampleVolume(f, 4.5, 9, 3, 0, &got), 0);
  EXPECT_EQ(got, 0);  // no taps between centres
  ASSERT_EQ(MRIsincSampleVolume(f, 4, 9, 3, 0, &got), 0);
  EXPECT_EQ(got, MRIgetVoxVal(f, 4, 9, 3, 0));
  // The frame, 2, comes before the half-width, 3; swapping these two integers would still compile.
  ASSERT_EQ(MRIsincSampleVolumeFrame(f, 4, 9, 3, 2, 3, &got), 0);
  EXPECT_NEAR(got, MRIgetVoxVal(f, 4, 9, 3, 2), 1e-9);

  // Half-widths beyond the fixed weight storage are refused.
  const std::string err = captureStderr([&] {
    EXPECT_EQ(MRIsincSampleVolume(f, 4.5, 9, 3, 64, &got), ERROR_BAD_ARGUMENT);
    EXPECT_EQ(MRIsincSampleVolume(f, 4.5, 9, 3, -1, &got), ERROR_BAD_ARGUMENT);
  });
  EXPECT_NE(err.find("half-width 64"), std::string::npos);
  EXPECT_NEAR(ham_sinc(0, 10), 1, 0);
  EXPECT_NEAR(ham_sinc(1, 10), 0, 1e-15);
  // At 0.5 the sinc part is sin(pi/2) / (pi/2) = 2/pi. The Hamming window takes its full width as
  // argument, giving the cosine of 2 * pi * 0.5 / 10 = pi / 10.
  EXPECT_NEAR(ham_sinc(0.5, 10), 2 / M_PI * (0.54 + 0.46 * std::cos(M_PI / 10)), 1e-15);
}

TEST(mri, DispatchByCode) {
  Volume v(rampVolume(MRI_FLOAT));
  const double x = 4.4, y = 9.6, z = 3.2;
  // (4.4, 9.6, 3.2) rounds to voxel (4, 10, 3).
  const double nearest = MRIgetVoxVal(v, 4, 10, 3, 0);
  double got = 0, want = 0;
  // Codes without a sampler of their own fall back to the nearest voxel without an error. That
  // includes 5, the code MRIinterpCode returns for "cubic", whereas INTERP_CUBIC below does
  // interpolate.
  for (int code : {0, 4, 5, 6, -1, 99}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(MRIsampleVolumeType(v, x, y, z, &got, code), 0);
    EXPECT_EQ(got, nearest);
  }
  MRIsampleVolumeType(v, x, y, z, &got, INTERP_TRILINEAR);
  EXPECT_NEAR(got, ramp(x, y, z, 0) + 60, 1e-9);
  MRIsampleVolumeType(v, x, y, z, &got, INTERP_CUBIC);
  MRIcubicSampleVolume(v, x, y, z, &want);
  EXPECT_EQ(got, want);
  MRIsampleVolumeType(v, x, y, z, &got, INTERP_SINC);
  // The dispatcher takes no half-width, so sinc runs with a fixed 5.
  MRIsincSampleVolume(v, x, y, z, 5, &want);
  EXPECT_EQ(got, want);

  // The frame dispatcher: cubic samples the nearest voxel, sinc and B-spline
  // are refused between centres and sample the voxel at them.
  ASSERT_EQ(MRIsampleVolumeFrameType(v, x, y, z, 2, INTERP_CUBIC, &got), 0);
  EXPECT_EQ(got, MRIgetVoxVal(v, 4, 10, 3, 2));
  ASSERT_EQ(MRIsampleVolumeFrameType(v, x, y, z, 1, INTERP_TRILINEAR, &got), 0);
  EXPECT_NEAR(got, ramp(x, y, z, 1) + 60, 1e-9);
  // This marker must survive both refusals, showing that the output is left alone.
  got = 12345;
  std::string err = captureStderr([&] {
    EXPECT_EQ(MRIsampleVolumeFrameType(v, x, y, z, 1, INTERP_SINC, &got), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(MRIsampleVolumeFrameType(v, x, y, z, 1, INTERP_CUBIC_BSPLINE, &got),
              ERROR_NOT_SUPPORTED);
  });
  EXPECT_EQ(got, 12345);
  EXPECT_NE(err.find("MRIsampleVolumeFrameType(2): unsupported interpolation type"),
            std::string::npos);
  EXPECT_NE(err.find("MRIsampleVolumeFrameType(5): First create coeff image"), std::string::npos);
  ASSERT_EQ(MRIsampleVolumeFrameType(v, 4, 10, 3, 1, INTERP_SINC, &got), 0);
  EXPECT_EQ(got, MRIgetVoxVal(v, 4, 10, 3, 1));
}

TEST(mri, RefusedTypes) {
  Volume big(MRIalloc(W, H, D, MRI_INT64));
  MRIsetVoxVal(big, 4, 5, 6, 0, 40);
  MRIsetVoxVal(big, 5, 5, 6, 0, 80);
  double got = 0;
  // Interpolated between centres, refused exactly at them.
  ASSERT_EQ(MRIsampleVolume(big, 4.5, 5, 6.0000001, &got), 0);
  // The tiny z offset gives the empty slice 7 a weight of 1e-7, so the result falls just short of
  // (40 + 80) / 2.
  EXPECT_NEAR(got, 60, 1e-4);
  got = 1;
  std::string err = captureStderr([&] {
    EXPECT_EQ(MRIsampleVolume(big, 4, 5, 6, &got), ERROR_NOT_SUPPORTED);
  });
  // This refusal does overwrite the output with 0, unlike the packed RGB refusals below. The
  // message names MRIsampleVolumeType, the nearest-voxel route used at exact centres.
  EXPECT_EQ(got, 0);
  EXPECT_NE(err.find("MRIsampleVolumeType: unsupported volume type 2"), std::string::npos);

  Volume rgb(MRIalloc(W, H, D, MRI_PACKED_RGB));
  got = 9;
  err = captureStderr([&] {
    EXPECT_EQ(MRIsampleVolume(rgb, 4.5, 5, 6, &got), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(MRIsampleVolumeFrame(rgb, 4.5, 5, 6, 0, &got), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(MRIcubicSampleVolume(rgb, 4.5, 5, 6, &got), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(MRIcubicSampleVolumeFrame(rgb, 4.5, 5, 6, 0, &got), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(MRIsincSampleVolume(rgb, 4.5, 5, 6, 3, &got), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(MRIsincSampleVolumeFrame(rgb, 4.5, 5, 6, 0, 3, &got), ERROR_NOT_SUPPORTED);
    float seq[1];
    EXPECT_EQ(MRIsampleSeqVolume(rgb, 4.5, 5, 6, seq, 0, 0), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(MRIinterpolateIntoVolume(rgb, 4.5, 5, 6, 1), ERROR_NOT_SUPPORTED);
  });
  EXPECT_EQ(got, 9);
  for (const char *m :
       {"MRIsampleVolume: unsupported type 9", "MRIsampleVolumeFrame: unsupported type 9",
        "MRIcubicSampleVolume: unsupported type 9", "MRIcubicSampleVolumeFrame: unsupported type 9",
        "MRIsincSampleVolume: unsupported type 9", "MRIsincSampleVolumeFrame: unsupported type 9",
        "MRIsampleSeqVolume: unsupported type 9"})
    EXPECT_NE(err.find(m), std::string::npos) << m;
  // Gerror keeps the code of the last reported error after the calls have returned.
  EXPECT_EQ(Gerror, ERROR_NOT_SUPPORTED);
}

TEST(mri, InterpolateIntoVolume) {
  Volume f(MRIalloc(W, H, D, MRI_FLOAT));
  // Halfway on three axes, each of the eight corners receives 0.5 * 0.5 * 0.5 = 0.125.
  ASSERT_EQ(MRIinterpolateIntoVolume(f, 0.5, 0.5, 0.5, 1.0), 0);
  for (int s = 0; s < 2; s++)
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++) EXPECT_FLOAT_EQ(MRIgetVoxVal(f, c, r, s, 0), 0.125f);
  EXPECT_EQ(MRIgetVoxVal(f, 2, 0, 0, 0), 0);

  Volume u(MRIalloc(W, H, D, MRI_UCHAR));
  MRIinterpolateIntoVolume(u, 0.5, 0.5, 0.5, 1.0);
  // A share of 0.125 vanishes in a byte voxel, so small contributions to integer volumes are lost
  // rather than accumulated.
  for (int c = 0; c < 2; c++) EXPECT_EQ(MRIgetVoxVal(u, c, 1, 1, 0), 0);
  // Integer voxels wrap in their own width.
  MRIsetVoxVal(u, 3, 4, 5, 0, 250);
  MRIinterpolateIntoVolume(u, 3, 4, 5, 10);
  // 250 + 10 = 260, which is 4 modulo 256.
  EXPECT_EQ(MRIgetVoxVal(u, 3, 4, 5, 0), 4);
  Volume s(MRIallocSequence(W, H, D, MRI_INT16, F));
  MRIinterpolateIntoVolumeFrame(s, 3.25, 4, 5, 2, 100);
  // At x = 3.25 column 3 gets 0.75 of 100 and column 4 gets 0.25, in frame 2 alone.
  EXPECT_EQ(MRIgetVoxVal(s, 3, 4, 5, 2), 75);
  EXPECT_EQ(MRIgetVoxVal(s, 4, 4, 5, 2), 25);
  EXPECT_EQ(MRIgetVoxVal(s, 3, 4, 5, 0), 0);
  // At the last column both shares land on the edge voxel; outside nothing.
  MRIinterpolateIntoVolumeFrame(s, W - 0.8, 4, 5, 1, 10);
  // 22.2 splits 10 into 8 and 2; column 23 does not exist, so its 2 also goes to column 22 and the
  // total is kept.
  EXPECT_EQ(MRIgetVoxVal(s, W - 1, 4, 5, 1), 10);
  MRIinterpolateIntoVolumeFrame(s, W + 3, 4, 5, 1, 10);
  EXPECT_EQ(MRIgetVoxVal(s, W - 1, 4, 5, 1), 10);
}

TEST(mri, DerivativeAtAScaleOfARamp) {
  Volume v(MRIalloc(W, H, D, MRI_FLOAT));
  for (int s = 0; s < D; s++)
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++) MRIsetVoxVal(v, c, r, s, 0, 1.5f * c);
  double mag = 0;
  EXPECT_EQ(MRIsampleVolumeDerivativeScale(v, 10.3, 8, 5, 1, 0, 0, &mag, 0), 0);
  // Scale 0 returns the plain slope along the given direction.
  EXPECT_NEAR(mag, 1.5, 1e-6);
  MRIsampleVolumeDerivativeScale(v, 10.3, 8, 5, 1, 0, 0, &mag, 1);
  // At scale 1 the slope is multiplied by a constant factor, giving about 0.594, so magnitudes
  // taken at different scales are not directly comparable.
  EXPECT_NEAR(mag, 1.5 * 0.396069125865927, 1e-9);
  // Along a row the ramp has no slope.
  MRIsampleVolumeDerivativeScale(v, 10.3, 8, 5, 0, 1, 0, &mag, 1);
  EXPECT_NEAR(mag, 0, 1e-9);
}

TEST(mri, NearestReadRoundsHalvesAwayFromZero) {
  Volume v(rampVolume(MRI_UCHAR));
  double got = 0;
  // The halves go to (3, 4, 5); rounding to even would pick (2, 4, 4), which holds 63 instead of
  // 66.
  MRIsampleVolumeType(v, 2.5, 3.5, 4.5, &got, INTERP_NEAREST);
  EXPECT_EQ(got, MRIgetVoxVal(v, 3, 4, 5, 0));
  // The bounds test accepts -0.5, but rounding away from zero gives -1, so the read has to clamp
  // to column 0.
  MRIsampleVolumeType(v, -0.5, 0, 0, &got, INTERP_NEAREST);
  EXPECT_EQ(got, MRIgetVoxVal(v, 0, 0, 0, 0));
  MRIsampleVolumeFrameType(v, 2.4, 3.6, 4.5, 2, INTERP_NEAREST, &got);
  EXPECT_EQ(got, MRIgetVoxVal(v, 2, 4, 5, 2));
}
