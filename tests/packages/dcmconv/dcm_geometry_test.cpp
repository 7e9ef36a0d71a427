/*
 * Checks the slice geometry helpers: tilt and distance worked out from patient positions, the
 * sorting of slices into volumes, and the test for varying intensity scales. Cases start from one
 * upright axial slice whose position is varied, so expected angles and distances can be worked out
 * by hand. Helpers that print run with stdout captured where their messages matter to the test.
 * The sort tests keep headers in one array and pass a separate index array, whose order is then
 * compared.
 */
#include "dcm_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The arrays count from 1: orient[1..3] is the row direction, here +x, and orient[4..6] the column
// direction, +y, so the slice normal is +z. The 2.5 in xyzMM[3] is the fallback distance that
// SliceDistances expects.
TDICOMdata slice(float x, float y, float z) {
  TDICOMdata d;
  clear_dicom_data(&d);
  d.orient[1] = 1;
  d.orient[5] = 1;
  d.patientPosition[1] = x;
  d.patientPosition[2] = y;
  d.patientPosition[3] = z;
  d.xyzMM[3] = 2.5f;
  return d;
}

std::string quiet(float *out, TDICOMdata a, TDICOMdata b, int verbose) {
  testing::internal::CaptureStdout();
  *out = computeGantryTiltPrecise(a, b, verbose);
  return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(dcm_geometry, VectorHelpers) {
  // The component of greatest magnitude comes back with its sign, and on a tie the earlier one
  // wins: 1 before -1 here, -2 before 2 below.
  EXPECT_EQ(vec3maxMag(setVec3(1, -1, 0.5f)), 1.0f);
  EXPECT_EQ(vec3maxMag(setVec3(1, -2, 2)), -2.0f);
  // The whole vector is negated, not just the negative component, so z goes from 1 to -1.
  vec3 p = makePositive(setVec3(0, -3, 1));
  EXPECT_EQ(p.v[0], 0.0f);
  EXPECT_EQ(p.v[1], 3.0f);
  EXPECT_EQ(p.v[2], -1.0f);
  EXPECT_FLOAT_EQ(vec3Length(setVec3(3, 4, 12)), 13.0f);
  EXPECT_EQ(sqr(-3.0f), 9.0f);
}

TEST(dcm_geometry, GantryTiltFromSlicePositions) {
  // Starts at a value that is not expected below, so the first zero must have been written by the
  // call.
  float tilt = -1;
  std::string msg = quiet(&tilt, slice(0, 0, 0), slice(0, 0, 1), 0);
  EXPECT_EQ(tilt, 0.0f);
  EXPECT_EQ(msg, "");
  // Slices shifted along the column direction by tan(10 deg) per mm of z.
  float shift = (float)tan(10.0 * M_PI / 180.0);
  TDICOMdata first = slice(0, 0, 0);
  first.gantryTilt = 10;
  // shift is about 0.176, so y moves 3.53 mm over 20 mm of z, and atan(3.53 / 20) gives back 10
  // degrees.
  msg = quiet(&tilt, first, slice(0, 20 * shift, 20), 0);
  EXPECT_NEAR(fabsf(tilt), 10.0f, 0.01f);
  EXPECT_NE(msg.find("Gantry Tilt based on 0018,1120 10, estimated from slice vector"),
            std::string::npos);
  float opposite = 0;
  // Mirroring the shift must flip the sign, which the magnitude check above leaves open.
  quiet(&opposite, first, slice(0, -20 * shift, 20), 0);
  EXPECT_NEAR(opposite, -tilt, 0.01f);
  // Missing positions and coincident slices give no tilt.
  TDICOMdata none;
  clear_dicom_data(&none);
  quiet(&tilt, none, slice(0, 0, 1), 0);
  EXPECT_EQ(tilt, 0.0f);
  quiet(&tilt, slice(1, 1, 1), slice(1, 1, 1), 0);
  EXPECT_EQ(tilt, 0.0f);
  // A multi-frame file: its last frame gives the slice vector.
  TDICOMdata mf = slice(0, 0, 0);
  mf.patientPositionLast[1] = 0;
  mf.patientPositionLast[2] = 30 * shift;
  mf.patientPositionLast[3] = 30;
  // Both arguments are the same header, so their first positions coincide; the vector (0, 5.29,
  // 30) has to come from patientPositionLast.
  msg = quiet(&tilt, mf, mf, 1);
  EXPECT_NEAR(fabsf(tilt), 10.0f, 0.01f);
  EXPECT_NE(msg.find("Gantry Tilt Parameters (see issue 253)\n Read =[1 0 0]\n"),
            std::string::npos);
}

TEST(dcm_geometry, SliceDistances) {
  TDICOMdata a = slice(0, 0, 0), b = slice(0, 3, 4);
  EXPECT_FLOAT_EQ(intersliceDistance(a, b), 5.0f);
  // cos(60 deg) is 0.5, so the 5 mm between the positions becomes 2.5 mm.
  a.gantryTilt = 60;
  EXPECT_NEAR(intersliceDistance(a, b), 2.5f, 1e-5);
  // A NaN position on either side makes the distance fall back to xyzMM[3].
  TDICOMdata nan = slice(0, NAN, 0);
  EXPECT_EQ(intersliceDistance(nan, b), 2.5f);
  EXPECT_EQ(intersliceDistance(b, nan), 2.5f);
  TDICOMdata c = slice(0, 0, 0);
  EXPECT_FLOAT_EQ(intersliceDistanceSigned(c, slice(0, 0, 2)), 2.0f);
  EXPECT_FLOAT_EQ(intersliceDistanceSigned(c, slice(0, 0, -2)), -2.0f);
  EXPECT_EQ(intersliceDistanceSigned(c, slice(0, 0, 0)), 0.0f);
}

TEST(dcm_geometry, PhilipsOrderByVolumeThenPosition) {
  // Three slices, two volumes, volume numbers all 1, image numbers 1..6 in
  // an order mixing volumes and positions.
  std::vector<TDICOMdata> list;
  const float z[6] = {4, 0, 2, 4, 2, 0};
  const int img[6] = {1, 2, 3, 4, 5, 6};
  for (int i = 0; i < 6; i++) {
    TDICOMdata d = slice(0, 0, z[i]);
    d.manufacturer = kMANUFACTURER_PHILIPS;
    d.rawDataRunNumber = 1;
    d.imageNumber = img[i];
    list.push_back(d);
  }
  // Volume index = image number here, so give two volumes their own numbers.
  for (int i = 0; i < 6; i++)
    list[i].rawDataRunNumber = i < 3 ? 1 : 2;
  std::vector<TDCMsort> sort(6);
  for (int i = 0; i < 6; i++) {
    memset(&sort[i], 0, sizeof(TDCMsort));
    sort[i].img = i;
  }
  testing::internal::CaptureStdout();
  ensureSequentialSlicePositions(3, 2, sort.data(), list.data(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Volume 1 has z = 4, 0, 2 at indices 0 to 2, so ascending position gives 1, 2, 0; volume 2 has
  // 4, 2, 0 at indices 3 to 5, which gives 5, 4, 3.
  const uint64_t expect[6] = {1, 2, 0, 5, 4, 3};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(sort[i].img, expect[i]) << i;
  // Volume numbers that do not vary: the instance number decides.
  for (int i = 0; i < 6; i++) {
    list[i].rawDataRunNumber = 1;
    sort[i].img = i;
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Image numbers 1 to 6 already follow the array, so the order stays 0 to 5 although z runs 4, 0,
  // 2.
  ensureSequentialSlicePositions(3, 2, sort.data(), list.data(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: Volume number does not vary (0019,10A2; 0020,0100; 2005,1063; 2005,1413), "
            "assuming meaningful instance number (0020,0013).\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Check sorted order"), std::string::npos);
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(sort[i].img, (uint64_t)i);
}

TEST(dcm_geometry, SwapAndScaleTests) {
  std::vector<TDCMsort> s(6);
  for (int i = 0; i < 6; i++) {
    memset(&s[i], 0, sizeof(TDCMsort));
    s[i].img = i;
  }
  // The input reads as two slices with three volumes each, {0,1,2} and {3,4,5}; the swap puts the
  // slices of one volume side by side: 0,3 then 1,4 then 2,5.
  swapDim3Dim4(2, 3, s.data());
  const uint64_t expect[6] = {0, 3, 1, 4, 2, 5};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(s[i].img, expect[i]);
  std::vector<TDICOMdata> list(3, slice(0, 0, 0));
  for (int i = 0; i < 3; i++)
    s[i].img = i;
  EXPECT_FALSE(intensityScaleVaries(1, s.data(), list.data()));
  EXPECT_FALSE(intensityScaleVaries(3, s.data(), list.data()));
  // A NaN intercept next to a plain number does not count as a difference.
  list[2].intensityIntercept = NAN;
  list[0].intensityIntercept = NAN;
  EXPECT_FALSE(intensityScaleVaries(3, s.data(), list.data()));
  list[1].intensityScale = 2;
  EXPECT_TRUE(intensityScaleVaries(3, s.data(), list.data()));
  // Restoring the scale leaves the bit depth as the one real difference.
  list[1].intensityScale = 1;
  list[2].bitsAllocated = 8;
  EXPECT_TRUE(intensityScaleVaries(3, s.data(), list.data()));
  // a is smaller in its second field alone and still sorts first, so that field outranks the other
  // two.
  TFloatSort a = {1, 0, 5}, b = {0, 1, 0};
  EXPECT_LT(compareTFloatSort(&a, &b), 0);
}
