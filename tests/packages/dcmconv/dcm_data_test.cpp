/*
 * Tests the defaults of a DICOM record and the gathering of diffusion values into volumes. The
 * setters collect a b-value, a direction or b-matrix and a position flag in a TVolumeDiffusion;
 * once these suffice, the volume is committed to the record and its tables, and the collector is
 * cleared. Many tests therefore set the flag first and watch numDti to see whether a commit took
 * place.
 */
#include "dcm_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The setters receive just tvd yet change d and tables, so both must outlive it and stay where
// they are after SetUp has tied them together.
struct Diffusion : testing::Test {
  void SetUp() override {
    clear_dicom_data(&d);
    tables.reset(new TDTI4D);
    memset(tables.get(), 0, sizeof(TDTI4D));
    initTVolumeDiffusion(&tvd, &d, tables.get());
  }
  TDICOMdata d;
  std::unique_ptr<TDTI4D> tables;
  TVolumeDiffusion tvd;
};

TEST(dcm_data, Defaults) {
  TDICOMdata d;
  // Filling the record with a nonzero pattern first exposes a checked field that clear_dicom_data
  // fails to set.
  memset(&d, 0x5A, sizeof(d));
  clear_dicom_data(&d);
  EXPECT_EQ(d.seriesNumber, 1);
  EXPECT_EQ(d.xyzDim[4], 1);
  EXPECT_EQ(d.bitsAllocated, 16);
  EXPECT_EQ(d.TI, -1);
  EXPECT_EQ(d.intensityScale, 1);
  // NaN marks an unknown value; it compares unequal even to itself, so isnan is needed here.
  EXPECT_TRUE(std::isnan(d.patientPosition[1]));
  EXPECT_TRUE(std::isnan(d.lastScanLoc));
  EXPECT_TRUE(std::isnan(d.pixelPaddingValue));
  EXPECT_EQ(d.xyzMM[3], 1);
  EXPECT_EQ(d.CSA.sliceTiming[0], -1);
  EXPECT_EQ(d.CSA.sliceTiming[1023], -1);
  EXPECT_EQ(d.CSA.sliceNormV[3], 1);
  EXPECT_EQ(d.CSA.multiBandFactor, 1);
  EXPECT_EQ(d.CSA.phaseEncodingDirectionPositive, -1);
  EXPECT_DOUBLE_EQ(d.dateTime, 19770703150928.0);
  EXPECT_TRUE(d.isExplicitVR);
  EXPECT_TRUE(d.isLittleEndian);
  EXPECT_FALSE(d.isValid);
  EXPECT_EQ(d.phaseEncodingRC, '?');
  EXPECT_EQ(d.patientSex, '?');
  EXPECT_STREQ(d.protocolName, "");
  EXPECT_EQ(d.overlayStart[15], 0);
}

// Position and b-value are known, but with neither a direction nor a b-matrix the volume is
// incomplete and numDti stays 0.
TEST_F(Diffusion, UnknownDirectionWithoutBMatrixCommitsNothing) {
  set_isAtFirstPatientPosition_tvd(&tvd, true);
  set_bVal(&tvd, 1000);
  EXPECT_EQ(d.CSA.numDti, 0);
}

TEST_F(Diffusion, FirstVolumeFillsRecordSecondFillsTables) {
  set_isAtFirstPatientPosition_tvd(&tvd, true);
  set_bVal(&tvd, 0);
  // Writing the slots directly bypasses the setters, so the update has to be called by hand.
  tvd.dtiV[1] = tvd.dtiV[2] = tvd.dtiV[3] = 0;
  _update_tvd(&tvd);
  EXPECT_EQ(d.CSA.numDti, 1);
  EXPECT_EQ(d.CSA.dtiV[0], 0);
  // A commit clears this flag, so it must be set again for the next volume.
  set_isAtFirstPatientPosition_tvd(&tvd, true);
  set_diffusion_directionPhilips(&tvd, 1, 0);
  set_diffusion_directionPhilips(&tvd, 0, 1);
  set_diffusion_directionPhilips(&tvd, 0, 2);
  // The b-value comes last because it completes the volume and so triggers the commit. Axes 0 to 2
  // went to slots 1 to 3.
  set_bVal(&tvd, 1000);
  EXPECT_EQ(d.CSA.numDti, 2);
  EXPECT_EQ(tables->S[0].V[0], 0);
  EXPECT_EQ(tables->S[1].V[0], 1000);
  EXPECT_EQ(tables->S[1].V[1], 1);
  // The record holds the latest volume, while the tables keep one row for each.
  EXPECT_EQ(d.CSA.dtiV[0], 1000);
  // Cleared after the commit.
  EXPECT_EQ(tvd.dtiV[0], -1);
  EXPECT_FALSE(tvd.isAtFirstPatientPosition);
}

TEST_F(Diffusion, NotAtFirstPositionCommitsNothing) {
  set_isAtFirstPatientPosition_tvd(&tvd, false);
  set_bVal(&tvd, 500);
  set_directionality0018_9075(&tvd, 9, reinterpret_cast<const unsigned char *>("ISOTROPIC"));
  EXPECT_EQ(d.CSA.numDti, 0);
}

TEST_F(Diffusion, NonDirectionalGivesZeroDirection) {
  set_isAtFirstPatientPosition_tvd(&tvd, true);
  // The length of 10 includes the trailing space that pads DICOM text to an even size.
  set_directionality0018_9075(&tvd, 10, reinterpret_cast<const unsigned char *>("ISOTROPIC "));
  double dir[3] = {0.5, 0.5, 0.5};
  // The 24 bytes are three doubles of 0.5; the isotropic directionality must win over them and
  // give a zero direction.
  set_orientation0018_9089(&tvd, 24, reinterpret_cast<unsigned char *>(dir), true);
  set_bVal(&tvd, 700);
  EXPECT_EQ(d.CSA.numDti, 1);
  EXPECT_EQ(d.CSA.dtiV[1], 0);
  EXPECT_EQ(d.CSA.dtiV[3], 0);
}

TEST_F(Diffusion, BMatrixGivesPrincipalDirection) {
  set_isAtFirstPatientPosition_tvd(&tvd, true);
  set_bVal(&tvd, 1000);
  // b = 1000 along (0, 0.6, 0.8).
  const double m[6] = {0, 0, 0, 360, 480, 640};
  // The order is xx, xy, xz, yy, yz, zz, each b times two direction components: yz is 1000 * 0.6 *
  // 0.8 = 480.
  for (int i = 0; i < 6; i++)
    set_bMatrix(&tvd, m[i], i);
  set_bMatrix(&tvd, 99, 6); // ignored
  ASSERT_EQ(d.CSA.numDti, 1);
  // A direction and its opposite give the same b-matrix, so the sign is left open.
  EXPECT_NEAR(fabs(d.CSA.dtiV[2]), 0.6, 1e-5);
  EXPECT_NEAR(fabs(d.CSA.dtiV[3]), 0.8, 1e-5);
}

// No real b-matrix has these values: yz squared, 250000, may not exceed yy * zz, which is 25. The
// test pins the warning, a unit length and a non-negative x, not the exact direction.
TEST_F(Diffusion, CorruptBMatrixIsRepairedToUnitDirection) {
  set_isAtFirstPatientPosition_tvd(&tvd, true);
  set_bVal(&tvd, 1000);
  // Consistent xx, then yy = 0.1 and yz = b/2: shifted by one element.
  const double m[6] = {250, 0, 0, 0.1, 500, 250};
  testing::internal::CaptureStdout();
  for (int i = 0; i < 6; i++)
    set_bMatrix(&tvd, m[i], i);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Fixing corrupt bmat (issue 265)"), std::string::npos);
  ASSERT_EQ(d.CSA.numDti, 1);
  float len = sqrtf(d.CSA.dtiV[1] * d.CSA.dtiV[1] + d.CSA.dtiV[2] * d.CSA.dtiV[2] +
                    d.CSA.dtiV[3] * d.CSA.dtiV[3]);
  EXPECT_NEAR(len, 1, 1e-5);
  EXPECT_GE(d.CSA.dtiV[1], 0);
}

// 21000 modulo 10000 leaves 1000. The direction is read from tvd itself, where axis 1 is slot 2.
TEST_F(Diffusion, GEBValueIsModulo10000) {
  EXPECT_EQ(set_bValGE(&tvd, 5, reinterpret_cast<const unsigned char *>("21000")), 1000);
  set_diffusion_directionGE(&tvd, 4, reinterpret_cast<const unsigned char *>("-0.5"), 1);
  EXPECT_FLOAT_EQ(tvd.dtiV[2], -0.5f);
}

} // namespace
