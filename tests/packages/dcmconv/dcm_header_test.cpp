/*
 * Checks how DICOM fields become a NIfTI header: data type, dimensions, text fields and the
 * matrices that place the voxels. Most cases start from the same axial slice and change the few
 * fields that matter. headerDcmConv fills the header from one slice, and headerDcmConv2 then takes
 * the first and last slice of a series to settle the slice direction, so it needs a header that
 * the first call has prepared. DICOM positions point left and posterior where NIfTI points right
 * and anterior, hence the flipped signs of x and y in the expected values.
 */
#include "dcm_header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Clears the whole struct first, so a test can rely on unset fields holding their defaults. Arrays
// count from 1, and the position (-100, -120, 40) is in DICOM axes.
TDICOMdata axial(int slices = 1) {
  TDICOMdata d;
  clear_dicom_data(&d);
  d.xyzDim[1] = 64;
  d.xyzDim[2] = 48;
  d.xyzDim[3] = slices;
  d.xyzMM[1] = 0.5f;
  d.xyzMM[2] = 0.5f;
  d.xyzMM[3] = 3;
  d.orient[1] = 1;
  d.orient[5] = 1;
  d.patientPosition[1] = -100;
  d.patientPosition[2] = -120;
  d.patientPosition[3] = 40;
  d.imageStart = 1000;
  d.modality = kMODALITY_MR;
  return d;
}

TEST(dcm_header, DatatypeTable) {
  // Twelve stored bits reach at most 4095 and so fit a signed 16-bit type, while 16 stored bits,
  // or a stored count of 0, need the unsigned one. Unsigned 32-bit data also maps to DT_INT32.
  // 64-bit integers and 16-bit colour are refused.
  struct {
    int bits, stored, samples;
    bool isSigned, isFloat;
    int datatype, bitpix, result;
  } const cases[] = {
      {8, 8, 3, false, false, DT_RGB24, 24, 0},    {8, 8, 1, false, false, DT_UINT8, 8, 0},
      {12, 12, 1, false, false, DT_INT16, 16, 0},  {16, 12, 1, false, false, DT_INT16, 16, 0},
      {16, 16, 1, false, false, DT_UINT16, 16, 0}, {16, 0, 1, false, false, DT_UINT16, 16, 0},
      {16, 16, 1, true, false, DT_INT16, 16, 0},   {32, 32, 1, false, true, DT_FLOAT32, 32, 0},
      {32, 32, 1, false, false, DT_INT32, 32, 0},  {64, 64, 1, false, true, DT_FLOAT64, 64, 0},
      {64, 64, 1, false, false, 0, 0, 1},          {16, 16, 3, false, false, 0, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << "/" << c.stored << "/" << c.samples);
    TDICOMdata d = axial();
    d.bitsAllocated = c.bits;
    d.bitsStored = c.stored;
    d.samplesPerPixel = c.samples;
    d.isSigned = c.isSigned;
    d.isFloat = c.isFloat;
    nifti_1_header h;
    testing::internal::CaptureStdout();
    int r = headerDcmConv(d, &h, false);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result);
    if (r == 0) {
      EXPECT_EQ(h.datatype, c.datatype);
      EXPECT_EQ(h.bitpix, c.bitpix);
    } else {
      EXPECT_NE(out.find("Unsupported DICOM bit-depth"), std::string::npos);
      EXPECT_EQ(h.datatype, 0);
    }
  }
}

TEST(dcm_header, DimensionsBeyondNiftiRangeAreRefused) {
  TDICOMdata d = axial();
  // NIfTI dimensions are signed 16-bit numbers, so 40000 exceeds the limit of 32767.
  d.xyzDim[1] = 40000;
  nifti_1_header h;
  testing::internal::CaptureStdout();
  EXPECT_EQ(headerDcmConv(d, &h, false), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unsupported DICOM dimensions"), std::string::npos);
}

TEST(dcm_header, BasicFieldsAndDefaultSForm) {
  TDICOMdata d = axial(30);
  d.TR = 2000;
  d.xyzDim[4] = 1;
  nifti_1_header h;
  ASSERT_EQ(headerDcmConv(d, &h, false), 0);
  EXPECT_EQ(h.sizeof_hdr, 348);
  EXPECT_EQ(h.dim[0], 3);
  EXPECT_EQ(h.dim[3], 30);
  EXPECT_EQ(h.dim[7], 1);
  // TR is in milliseconds and pixdim[4] in seconds, so 2000 becomes 2.
  EXPECT_FLOAT_EQ(h.pixdim[4], 2.0f);
  // 10 is the NIfTI code for millimetres (2) plus seconds (8).
  EXPECT_EQ(h.xyzt_units, 10);
  EXPECT_STREQ(h.magic, "n+1");
  EXPECT_FLOAT_EQ(h.vox_offset, 1000);
  EXPECT_FLOAT_EQ(h.srow_x[0], -1);
  // Without a computed matrix the origin is put at half the extent: 64 / 2 for x, 30 / 2 slices
  // for y and 48 / 2 rows for z.
  EXPECT_FLOAT_EQ(h.srow_x[3], 32);
  EXPECT_FLOAT_EQ(h.srow_y[3], -15);
  EXPECT_FLOAT_EQ(h.srow_z[3], 24);
  EXPECT_EQ(h.qform_code, 0);
  d.xyzDim[4] = 2;
  headerDcmConv(d, &h, false);
  EXPECT_EQ(h.dim[0], 4);
}

TEST(dcm_header, DescriptionDimInfoAndAuxFile) {
  // dim_info packs frequency, phase and slice axes two bits each from the bottom: R gives 2 + 1*4
  // + 3*16 = 0x36 and C gives 1 + 2*4 + 3*16 = 0x39. CT omits TE although it is set, and a phase
  // of -1 or a multiband factor of 1 is left out.
  struct {
    int modality, phase, mb;
    char rc;
    const char *descrip;
    int dimInfo;
  } const cases[] = {
      {kMODALITY_MR, -1, 1, 'R', "TE=30;Time=101010.500", 0x36},
      {kMODALITY_CT, -1, 1, 'C', "Time=101010.500", 0x39},
      {kMODALITY_MR, 0, 4, '?', "TE=30;Time=101010.500;phase=0;mb=4", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.descrip);
    TDICOMdata d = axial();
    d.modality = c.modality;
    d.TE = 30;
    d.acquisitionTime = 101010.5;
    d.CSA.phaseEncodingDirectionPositive = c.phase;
    d.CSA.multiBandFactor = c.mb;
    d.phaseEncodingRC = c.rc;
    strcpy(d.imageComments, "abcdefghijklmnopqrstuvwxyz0123");
    nifti_1_header h;
    headerDcmConv(d, &h, true);
    EXPECT_STREQ(h.descrip, c.descrip);
    EXPECT_EQ((unsigned char)h.dim_info, c.dimInfo);
    // aux_file has 24 bytes, so 23 letters and the terminator remain.
    EXPECT_STREQ(h.aux_file, "abcdefghijklmnopqrstuvw");
  }
}

TEST(dcm_header, SingleSliceAxialMatrixInRas) {
  TDICOMdata d = axial();
  nifti_1_header h;
  headerDcmConv(d, &h, true);
  EXPECT_EQ(h.sform_code, 1);
  EXPECT_EQ(h.qform_code, 1);
  EXPECT_FLOAT_EQ(h.srow_x[0], -0.5f);
  EXPECT_FLOAT_EQ(h.srow_x[3], 100);
  EXPECT_FLOAT_EQ(h.srow_y[1], -0.5f);
  EXPECT_FLOAT_EQ(h.srow_y[3], 120);
  EXPECT_FLOAT_EQ(h.srow_z[2], 3);
  EXPECT_FLOAT_EQ(h.srow_z[3], 40);
  EXPECT_FLOAT_EQ(h.qoffset_x, 100);
  // The qform must rebuild the same matrix.
  mat44 q = nifti_quatern_to_mat44(h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x, h.qoffset_y,
                                   h.qoffset_z, h.pixdim[1], h.pixdim[2], h.pixdim[3], h.pixdim[0]);
  EXPECT_NEAR(q.m[0][0], h.srow_x[0], 1e-5);
  EXPECT_NEAR(q.m[2][2], h.srow_z[2], 1e-5);
}

TEST(dcm_header, SliceDirectionFromLastFile) {
  struct {
    // Thirty slices have 29 gaps of 3 mm, so the last z is 127 or -47 against a start of 40. The
    // size of the result, 3, names the z axis and its sign the direction.
    float lastZ;
    int want;
  } const cases[] = {{40 + 3 * 29, 3}, {40 - 3 * 29, -3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    TDICOMdata first = axial(30), last = axial(30);
    last.patientPosition[3] = c.lastZ;
    nifti_1_header h;
    headerDcmConv(first, &h, false);
    int dir = headerDcmConv2(first, last, &h, 0);
    EXPECT_EQ(dir, c.want);
    EXPECT_FLOAT_EQ(h.srow_z[2], c.want > 0 ? 3 : -3);
    EXPECT_FLOAT_EQ(h.srow_x[0], -0.5f); // rows 0 and 1 negated for RAS
  }
}

TEST(dcm_header, EqualLastPositionFallsBackToNextCandidate) {
  TDICOMdata first = axial(30), last = axial(30);
  // first and last share one position, so they give no direction; the next candidate, z = 30 below
  // the start of 40, gives -3.
  first.patientPositionLast[3] = 40 - 10; // multi-frame end below the start
  nifti_1_header h;
  headerDcmConv(first, &h, false);
  EXPECT_EQ(headerDcmConv2(first, last, &h, 0), -3);
  // NaN rules out this candidate too, and lastScanLoc, 200 above 40, decides for +3.
  first.patientPositionLast[3] = NAN;
  first.lastScanLoc = 200;
  headerDcmConv(first, &h, false);
  EXPECT_EQ(headerDcmConv2(first, last, &h, 0), 3);
}

TEST(dcm_header, NoCandidateUsesCrossProductWithWarning) {
  TDICOMdata first = axial(30);
  nifti_1_header h;
  headerDcmConv(first, &h, false);
  testing::internal::CaptureStdout();
  // The slice is compared with itself, so what remains is the cross product of row and column, x
  // cross y = +z, reported with a warning.
  int dir = headerDcmConv2(first, first, &h, 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dir, 3);
  EXPECT_NE(out.find("Unable to determine slice direction"), std::string::npos);
}

TEST(dcm_header, MissingOrientationDefaults) {
  TDICOMdata d = axial(5);
  for (int i = 1; i <= 6; i++)
    d.orient[i] = 0;
  nifti_1_header h;
  testing::internal::CaptureStdout();
  headerDcmConv(d, &h, true);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("0020,0037 missing (Type 1 attribute"), std::string::npos);
  // Zero cosines are replaced by the plain axes, so pixel size and the x flip still apply.
  EXPECT_FLOAT_EQ(h.srow_x[0], -0.5f);
}

TEST(dcm_header, NaNMatrixIsBogusAndSticks) {
  TDICOMdata d = axial();
  d.patientPosition[1] = NAN;
  nifti_1_header h;
  headerDcmConv(d, &h, true);
  EXPECT_EQ(h.sform_code, 0);
  EXPECT_EQ(h.qform_code, 0);
  EXPECT_EQ(h.session_error, 1);
  // The y row held no NaN and would have been -0.5; -1 shows that the whole matrix was replaced.
  EXPECT_FLOAT_EQ(h.srow_y[1], -1);
  mat44 clean;
  memset(&clean, 0, sizeof(clean));
  for (int i = 0; i < 4; i++)
    clean.m[i][i] = 1;
  setQSForm(&h, clean, false);
  // session_error marks the header, so even a good matrix set later does not turn the codes back
  // on.
  EXPECT_EQ(h.sform_code, 0);
  bool bogus = false;
  noNaN(clean, false, &bogus);
  EXPECT_FALSE(bogus);
}

TEST(dcm_header, SiemensMosaicRecentresAndChecksNormal) {
  TDICOMdata d = axial();
  d.manufacturer = kMANUFACTURER_SIEMENS;
  d.xyzDim[1] = d.xyzDim[2] = 384;
  // 36 slices make a 6 by 6 mosaic, so one tile of the 384 pixel image is 64 wide.
  d.CSA.mosaicSlices = 36;
  d.xyzMM[1] = d.xyzMM[2] = 1;
  d.patientPosition[1] = d.patientPosition[2] = d.patientPosition[3] = 0;
  nifti_1_header h;
  int dir = 0;
  headerDcmConv(d, &h, false);
  mat44 q = set_nii_header_x(d, d, &h, &dir, 0);
  EXPECT_EQ(dir, 0);
  EXPECT_FLOAT_EQ(q.m[0][3], -160); // fx = (384 - 64) / 2, then LPS to RAS
  EXPECT_FLOAT_EQ(q.m[1][3], -160);
  // The stated normal now opposes row cross column, so the slice column turns to -3 and dir
  // receives a special code.
  d.CSA.sliceNormV[3] = -1;
  q = set_nii_header_x(d, d, &h, &dir, 0);
  EXPECT_EQ(dir, kSliceOrientMosaicNegativeDeterminant);
  EXPECT_FLOAT_EQ(q.m[2][2], -3);
}

TEST(dcm_header, SegamiGeometry) {
  TDICOMdata d = axial(10);
  d.isSegami = true;
  nifti_1_header h;
  headerDcmConv(d, &h, true);
  EXPECT_FLOAT_EQ(h.srow_x[0], -0.5f);
  // The offsets come from the matrix size and not from patientPosition: 32.5 is (64 + 1) / 2, and
  // 5.5 below is (10 + 1) / 2.
  EXPECT_FLOAT_EQ(h.srow_x[3], 0.5f * 32.5f);
  EXPECT_FLOAT_EQ(h.srow_z[3], -3 * 5.5f);
}

} // namespace
