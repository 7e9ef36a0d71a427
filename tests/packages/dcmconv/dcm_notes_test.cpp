// Folder and process helpers first: <dirent.h> must precede the NIfTI DT_ macros.
#include "series_test_util.h"

#include "dcm_notes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using seriestest::TempDir;

TEST(dcm_notes, PositionTests) {
  TDICOMdata a, b;
  clear_dicom_data(&a);
  clear_dicom_data(&b);
  // A cleared record counts as having no position. The coordinates are in elements 1 to 3.
  EXPECT_TRUE(isNanPosition(a));
  a.patientPosition[1] = 10;
  a.patientPosition[2] = 20;
  a.patientPosition[3] = 30;
  b = a;
  EXPECT_FALSE(isNanPosition(a));
  // Floats near 30 are about 0.000002 apart, so this literal rounds to exactly 30 and the
  // positions match, while 30.001 below is a distinct value.
  b.patientPosition[3] = 30.0000001f;
  EXPECT_TRUE(isSamePosition(a, b));
  b.patientPosition[3] = 30.001f;
  EXPECT_FALSE(isSamePosition(a, b));
  a.patientPosition[2] = NAN;
  EXPECT_TRUE(isNanPosition(a));
  // An unknown position matches nothing, not even itself.
  EXPECT_FALSE(isSamePosition(a, a));
}

TEST(dcm_notes, TextNotesLine) {
  TempDir t;
  TDICOMdata d;
  clear_dicom_data(&d);
  strcpy(d.protocolName, "bold");
  d.fieldStrength = 3;
  d.TE = 30;
  d.TR = 2000;
  d.seriesNumber = 4;
  // The value is above the signed 32-bit range and the line prints it as signed: 2147483649 minus
  // 4294967296 gives -2147483647.
  d.coilCrc = 0x80000001u;
  d.patientSex = 'F';
  // Elements 1 to 6 hold two direction vectors, here 1 0 0 and 0 1 0, printed in that order.
  d.orient[1] = 1;
  d.orient[5] = 1;
  nifti_1_header h;
  memset(&h, 0, sizeof(h));
  h.dim[1] = 64;
  h.dim[2] = 48;
  h.dim[3] = 30;
  h.dim[4] = 5;
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  std::string base = t / "out";
  // The first call runs with default options and must write nothing.
  nii_saveText(base.c_str(), d, o, &h, "in.dcm");
  EXPECT_FALSE(seriestest::exists(base + ".txt"));
  o.isCreateText = true;
  nii_saveText(base.c_str(), d, o, &h, "in.dcm");
  std::string line = seriestest::readFile(base + ".txt");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.rfind(base + "\tField Strength:\t3\tProtocolName:\tbold\t", 0), 0u);
  EXPECT_NE(line.find("\tTE:\t30\tTR:\t2000\tSeriesNum:\t4\t"), std::string::npos);
  EXPECT_NE(line.find("\tConvVers:\tv1.0.20211006  "), std::string::npos);
  EXPECT_NE(line.find("\tGender:\tF\t"), std::string::npos);
  EXPECT_NE(line.find("\tDimXYZT:\t64\t48\t30\t5\tCoil:\t-2147483647\tEchoNum:\t1\t"),
            std::string::npos);
  EXPECT_NE(line.find("\tOrient(6)\t1\t0\t0\t0\t1\t0\tbitsAllocated\t16\tInputName\tin.dcm\n"),
            std::string::npos);
}
