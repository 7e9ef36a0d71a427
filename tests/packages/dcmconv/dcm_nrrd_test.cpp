// NRRD output: the exact header lines, key lines from the record, diffusion
// keys, colour and 4-D axes, detached gzip data, files that teem reads back
// with their data, and refusals and failures that leave no file.
#include "output_test_util.h"

#include "dcm_nrrd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace outtest;
using seriestest::readFile;
using seriestest::TempDir;

namespace {

// The tests that call teemRewrite need this program installed at this path.
const char kUnu[] = "/usr/bin/teem-unu";
const char kComments[] = "NRRD0005\n"
                         "# Complete NRRD file format specification at:\n"
                         "# http://teem.sourceforge.net/nrrd/format.html\n"
                         "# dcmconv v1.0.20211006 NRRD export transforms by Kortiq\n";

// Clears the fields that would add key lines to the header, so a test sees the geometry alone and
// then sets just the values whose lines it expects.
TDICOMdata emptyRecord() {
  TDICOMdata d;
  clear_dicom_data(&d);
  d.modality = kMODALITY_UNKNOWN;
  d.manufacturer = kMANUFACTURER_UNKNOWN;
  d.TR = d.TE = d.flipAngle = d.fieldStrength = d.numberOfAverages = d.zThick = 0;
  d.is2DAcq = d.is3DAcq = false;
  return d;
}

// With both angles zero the matrix is diagonal. The sizes and origins are exact in binary, so the
// header can be compared as text without rounding trouble.
Affine axialAffine() {
  const double size[3] = {3.5, 3.5, 3}, origin[3] = {-110.25, -95.5, -40};
  return obliqueAffine(0, 0, size, origin);
}

// The header text of a written file (up to and with the empty line).
std::string headerOf(const std::string &file) {
  // An empty line ends an NRRD header. If there is none, the whole text is returned, so a failed
  // comparison shows what was written.
  const size_t end = file.find("\n\n");
  return end == std::string::npos ? file : file.substr(0, end + 2);
}

// teem's own reading of the file: its header passes "unu head" and "unu
// save" rewrites it with raw data; returns that file's text.
std::string teemRewrite(const std::string &path, const std::string &scratch) {
  // The rewritten file has its header and raw data together even when the input is a detached
  // .nhdr, so dataOf can be used on the result in both cases. The scratch folder should not be the
  // one whose contents a test lists, since teem.nrrd is left there.
  std::string out;
  EXPECT_EQ(toolStatus(kUnu, {"head", path}, &out), 0) << out;
  const std::string again = scratch + "/teem.nrrd";
  EXPECT_EQ(toolStatus(kUnu, {"save", "-i", path, "-f", "nrrd", "-e", "raw", "-o", again}, &out),
            0)
      << out;
  return readFile(again);
}

// The first empty line is the split, so the same two bytes inside the voxel data do no harm. Text
// without an empty line gives an empty string, which cannot match real voxels.
std::string dataOf(const std::string &nrrd) {
  const size_t end = nrrd.find("\n\n");
  return end == std::string::npos ? std::string() : nrrd.substr(end + 2);
}

// A row is the b-value followed by the x, y and z of its direction. The indexes are not checked,
// so a row needs at least four numbers and the row count must fit the table.
std::unique_ptr<TDTI4D> diffusionTable(const std::vector<std::vector<float>> &rows) {
  std::unique_ptr<TDTI4D> t(new TDTI4D());
  for (size_t i = 0; i < rows.size(); ++i)
    for (int k = 0; k < 4; ++k)
      t->S[i].V[k] = rows[i][k];
  return t;
}

} // namespace

TEST(dcm_nrrd, AxialInt16HeaderHasExactlyTheseLines) {
  TempDir dir;
  const nifti_1_header h = imageHeader(64, 64, 30, 1, DT_INT16, axialAffine());
  Bytes voxels = int16Pattern(64 * 64 * 30);
  TDICOMdata d = emptyRecord();
  // The slice thickness belongs to the third axis alone, hence "NaN NaN 3" in the expected text.
  d.zThick = 3;
  d.modality = kMODALITY_MR;
  d.manufacturer = kMANUFACTURER_SIEMENS;
  d.TR = 2000;
  // The null table and the count of 0 mean that no diffusion data is passed. The name is given
  // without an extension, and .nrrd is added by the call.
  ASSERT_EQ(nii_saveNRRD(Name(dir / "v"), h, voxels.data(), plainOpts(), d, nullptr, 0), 0);
  const std::string file = readFile(dir / "v.nrrd");
  const std::string expected = std::string(kComments) +
                               "type: int16\n"
                               "dimension: 3\n"
                               "space: right-anterior-superior\n"
                               "sizes: 64 64 30\n"
                               "thicknesses: NaN NaN 3\n"
                               "endian: little\n"
                               "encoding: raw\n"
                               "space units: \"mm\" \"mm\" \"mm\"\n"
                               "space origin: (-110.25,-95.5,-40)\n"
                               "space directions: (3.5,0,0) (0,3.5,0) (0,0,3)\n"
                               "centerings: cell cell cell\n"
                               "kinds: space space space\n"
                               "DICOM_0008_0060_Modality:=MR\n"
                               "DICOM_0008_0070_Manufacturer:=SIEMENS\n"
                               "DICOM_0018_0080_RepetitionTime:=2000\n"
                               "\n";
  EXPECT_EQ(headerOf(file), expected);
  // 64 x 64 x 30 voxels of two bytes make 245760, so nothing is padded or added after the data.
  EXPECT_EQ(file.size(), expected.size() + 245760u);
  EXPECT_EQ(dataOf(file), toString(voxels));
  TempDir scratch;
  // The comparison above shows what was written; this one shows that another reader finds the same
  // voxels from the header.
  EXPECT_EQ(dataOf(teemRewrite(dir / "v.nrrd", scratch.path)), toString(voxels));
}

TEST(dcm_nrrd, RecordValuesBecomeKeyLinesOnOneLineEach) {
  TempDir dir;
  const nifti_1_header h = imageHeader(4, 3, 2, 1, DT_UINT8, axialAffine());
  Bytes voxels(24, 9);
  TDICOMdata d = emptyRecord();
  d.modality = kMODALITY_CT;
  d.manufacturer = kMANUFACTURER_GE;
  // An NRRD field ends at the newline, so this text copied unchanged would start a second encoding
  // line and change how the data is read. Control characters become underscores: the newline and
  // return here, the tab in the scan options and the DEL byte 7F in the version.
  snprintf(d.manufacturersModelName, kDICOMStr, "%s", "Bad\nencoding: gzip\r");
  snprintf(d.scanOptions, kDICOMStr, "%s", "AXIAL\tMODE");
  snprintf(d.softwareVersions, kDICOMStr, "%s", "27\x7F");
  d.is3DAcq = true;
  d.TE = 4.5f;
  // For an X-ray record the TE field is written as exposure, so 4.5 appears under XRayExposure and
  // no echo time line is expected.
  d.isXRay = true;
  d.numberOfAverages = 2;
  d.fieldStrength = 3;
  d.flipAngle = 12.5f;
  ASSERT_EQ(nii_saveNRRD(Name(dir / "v"), h, voxels.data(), plainOpts(), d, nullptr, 0), 0);
  const std::string header = headerOf(readFile(dir / "v.nrrd"));
  const std::string keys = "DICOM_0008_0060_Modality:=CT\n"
                           "DICOM_0008_0070_Manufacturer:=GE MEDICAL SYSTEMS\n"
                           "DICOM_0008_1090_ManufacturerModelName:=Bad_encoding: gzip_\n"
                           "DICOM_0018_0022_ScanOptions:=AXIAL_MODE\n"
                           "DICOM_0018_0023_MRAcquisitionType:=3D\n"
                           "DICOM_0018_1152_XRayExposure:=4.5\n"
                           "DICOM_0018_0083_NumberOfAverages:=2\n"
                           "DICOM_0018_0087_MagneticFieldStrength:=3\n"
                           "DICOM_0018_1020_SoftwareVersions:=27_\n"
                           "DICOM_0018_1314_FlipAngle:=12.5\n\n";
  // Without this check a short header would make the subtraction below wrap around, and substr
  // would throw instead of giving a readable failure.
  ASSERT_GE(header.size(), keys.size());
  EXPECT_EQ(header.substr(header.size() - keys.size()), keys);
  // The leading newline limits the search to a field of its own, as the same words do remain
  // inside the model name's value.
  EXPECT_EQ(header.find("\nencoding: gzip"), std::string::npos);
  TempDir scratch;
  const std::string teem = teemRewrite(dir / "v.nrrd", scratch.path);
  EXPECT_NE(teem.find("encoding: raw"), std::string::npos);
  EXPECT_EQ(dataOf(teem), toString(voxels));
}

// The limits come from the range of the stored type, not from the voxels, which are all zero here.
// For int16 with slope 2 and intercept -10, -32768 gives -65546 and 32767 gives 65524. For uint16
// with slope 0.5, 65535 gives 32767.5. Unscaled integers and floats get no such lines.
TEST(dcm_nrrd, RangeBeforeScalingOnlyForScaledIntegers) {
  const struct {
    short datatype;
    float slope, inter;
    const char *lines;
  } cases[] = {
      {DT_INT16, 2, -10, "oldmin: -65546.00000000\noldmax: 65524.00000000\n"},
      {DT_INT16, 1, 0, ""},
      {DT_UINT16, 0.5f, 0, "oldmin: 0.00000000\noldmax: 32767.50000000\n"},
      {DT_UINT8, 1, 3, "oldmin: 3.00000000\noldmax: 258.00000000\n"},
      {DT_FLOAT32, 2, -10, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.datatype);
    TempDir dir;
    nifti_1_header h = imageHeader(2, 2, 2, 1, c.datatype, axialAffine());
    h.scl_slope = c.slope;
    h.scl_inter = c.inter;
    // Eight voxels need 32 bytes for float, the widest type in the table, so one buffer size
    // serves all the cases.
    Bytes voxels(32, 0);
    ASSERT_EQ(nii_saveNRRD(Name(dir / "v"), h, voxels.data(), plainOpts(), emptyRecord(),
                           nullptr, 0),
              0);
    const std::string header = headerOf(readFile(dir / "v.nrrd"));
    // The text starts at the kinds line and runs to the closing empty line, so where no range is
    // expected a stray one would break the match.
    const std::string tail = std::string("kinds: space space space\n") + c.lines + "\n";
    EXPECT_EQ(header.substr(header.size() - tail.size()), tail);
  }
}

TEST(dcm_nrrd, DiffusionKeysFollowTheTable) {
  TempDir dir;
  // Voxels of 2 x 2.5 x 3 mm on oblique axes: the frame holds unit vectors.
  const double size[3] = {2, 2.5, 3}, origin[3] = {1, 2, 3};
  const Affine a = obliqueAffine(30, 0, size, origin);
  const int nv = 9;
  const nifti_1_header h = imageHeader(3, 2, 2, nv, DT_INT16, a);
  Bytes voxels = int16Pattern(12 * nv);
  // Two components of this size give a direction of length 1, so the lengths in the expected keys
  // depend on the b-value alone.
  const float r = 1 / sqrtf(2.0f);
  // The rows cover the kinds of entry. The largest b-value, 1000, becomes the one in the header,
  // and a lower one is expressed by a shorter vector. A b-value above zero without a direction is
  // isotropic, and its own b is added when it differs from the largest, as with 500.
  std::unique_ptr<TDTI4D> t = diffusionTable({{0, 0, 0, 0},
                                              {1000, 1, 0, 0},
                                              {1000, 0, 1, 0},
                                              {1000, 0, 0, 1},
                                              {1000, r, r, 0},
                                              {1000, r, 0, -r},
                                              {250, 0, r, r},
                                              {1000, 0, 0, 0},
                                              {500, 0, 0, 0}});
  ASSERT_EQ(nii_saveNRRD(Name(dir / "v"), h, voxels.data(), plainOpts(), emptyRecord(), t.get(),
                         nv),
            0);
  const std::string header = headerOf(readFile(dir / "v.nrrd"));
  char frame[256];
  // Each triple is a column of the affine, not a row, divided by the voxel size on that axis: 2,
  // 2.5 and 3.
  snprintf(frame, sizeof frame, "measurement frame: (%g,%g,%g) (%g,%g,%g) (%g,%g,%g)\n",
           static_cast<float>(a.m[0][0] / 2), static_cast<float>(a.m[1][0] / 2),
           static_cast<float>(a.m[2][0] / 2), static_cast<float>(a.m[0][1] / 2.5),
           static_cast<float>(a.m[1][1] / 2.5), static_cast<float>(a.m[2][1] / 2.5),
           static_cast<float>(a.m[0][2] / 3), static_cast<float>(a.m[1][2] / 3),
           static_cast<float>(a.m[2][2] / 3));
  char g4[128], g5[128], g6[128];
  // The vector length scales with the square root of the b ratio: 250 / 1000 gives 0.5, so 0.7071
  // becomes about 0.3536 in gradient 6.
  const float half = sqrtf(250.0f / 1000.0f);
  // Seventeen digits show the exact value of the float, so this arithmetic has to stay in float;
  // the same sum in double would print other digits.
  snprintf(g4, sizeof g4, "DWMRI_gradient_0004:=%.17g %.17g 0\n", r, r);
  snprintf(g5, sizeof g5, "DWMRI_gradient_0005:=%.17g 0 %.17g\n", r, -r);
  snprintf(g6, sizeof g6, "DWMRI_gradient_0006:=0 %.17g %.17g\n", r * half, r * half);
  const std::string expected = std::string(frame) +
                               "modality:=DWMRI\n"
                               "DWMRI_b-value:=1000\n"
                               "DWMRI_gradient_0000:=0 0 0\n"
                               "DWMRI_gradient_0001:=1 0 0\n"
                               "DWMRI_gradient_0002:=0 1 0\n"
                               "DWMRI_gradient_0003:=0 0 1\n" +
                               g4 + g5 + g6 +
                               "DWMRI_gradient_0007:=isotropic\n"
                               "DWMRI_gradient_0008:=isotropic b=500\n\n";
  // An assertion, because substr with a failed search position would throw.
  ASSERT_NE(header.find("measurement frame"), std::string::npos);
  // The match runs to the end of the header, so an extra or reordered key fails as well.
  EXPECT_EQ(header.substr(header.find("measurement frame")), expected);
  TempDir scratch;
  const std::string teem = teemRewrite(dir / "v.nrrd", scratch.path);
  EXPECT_NE(teem.find("DWMRI_gradient_0003:=0 0 1"), std::string::npos) << teem;
  EXPECT_NE(teem.find("measurement frame:"), std::string::npos) << teem;
  EXPECT_EQ(dataOf(teem), toString(voxels));
  // A 3-D image or an empty table gets no diffusion keys.
  nifti_1_header h3 = imageHeader(3, 2, 2, 1, DT_INT16, a);
  // The full table is passed again, but the image has a single volume, so it must be ignored. The
  // voxel buffer is larger than this image needs.
  ASSERT_EQ(nii_saveNRRD(Name(dir / "w"), h3, voxels.data(), plainOpts(), emptyRecord(), t.get(),
                         nv),
            0);
  EXPECT_EQ(readFile(dir / "w.nrrd").find("DWMRI"), std::string::npos);
}

// The extra axis has a different place in the two cases. Colour comes first, as the three bytes of
// a voxel lie together, giving sizes 3 6 4 5. Volumes come last, giving 6 4 5 3. In both, the
// extra axis has "none" for its direction.
TEST(dcm_nrrd, ColourAndFourDimensionalAxes) {
  const struct {
    short datatype;
    int nt;
    const char *lines;
  } cases[] = {
      {DT_RGB24, 1,
       "type: uint8\ndimension: 4\nspace: right-anterior-superior\nsizes: 3 6 4 5\n"
       "endian: little\nencoding: raw\nspace units: \"mm\" \"mm\" \"mm\"\n"
       "space origin: (-110.25,-95.5,-40)\n"
       "space directions: none (3.5,0,0) (0,3.5,0) (0,0,3)\n"
       "centerings: none cell cell cell\nkinds: RGB-color space space space\n\n"},
      {DT_FLOAT32, 3,
       "type: float\ndimension: 4\nspace: right-anterior-superior\nsizes: 6 4 5 3\n"
       "thicknesses: NaN NaN 3 NaN\n"
       "endian: little\nencoding: raw\nspace units: \"mm\" \"mm\" \"mm\"\n"
       "space origin: (-110.25,-95.5,-40)\n"
       "space directions: (3.5,0,0) (0,3.5,0) (0,0,3) none\n"
       "centerings: cell cell cell ???\nkinds: space space space list\n\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.datatype);
    TempDir dir, scratch;
    const nifti_1_header h = imageHeader(6, 4, 5, c.nt, c.datatype, axialAffine());
    // The voxel size comes from the header: RGB has 24 bits, so 120 voxels take 360 bytes, while
    // three float volumes take 1440.
    const size_t bytes = 6 * 4 * 5 * static_cast<size_t>(c.nt) * (h.bitpix / 8);
    Bytes voxels = noiseBytes(bytes);
    TDICOMdata d = emptyRecord();
    // A thickness of 0 leaves the thicknesses line out, so the two cases cover both forms. With
    // volumes the line gains a fourth entry, NaN.
    d.zThick = c.nt > 1 ? 3 : 0;
    ASSERT_EQ(nii_saveNRRD(Name(dir / "v"), h, voxels.data(), plainOpts(), d, nullptr, 0), 0);
    const std::string file = readFile(dir / "v.nrrd");
    EXPECT_EQ(headerOf(file), std::string(kComments) + c.lines);
    EXPECT_EQ(dataOf(teemRewrite(dir / "v.nrrd", scratch.path)), toString(voxels));
  }
}

TEST(dcm_nrrd, CompressedDataGoesToADetachedFile) {
  // The two compression settings must give the same pair of files and the same voxels.
  for (const char *pigz : {"", kPigz}) {
    SCOPED_TRACE(pigz);
    TempDir dir, scratch;
    const nifti_1_header h = imageHeader(16, 12, 9, 2, DT_INT16, axialAffine());
    Bytes voxels = int16Pattern(16 * 12 * 9 * 2);
    TDCMopts o = pigzOpts(pigz, false);
    ASSERT_EQ(nii_saveNRRD(Name(dir / "v"), h, voxels.data(), o, emptyRecord(), nullptr, 0), 0);
    // An exact listing, so a leftover temporary file or an attached .nrrd would fail the test.
    EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"v.nhdr", "v.raw.gz"}));
    const std::string header = readFile(dir / "v.nhdr");
    // The data file is named without its folder, so the pair can be moved together.
    EXPECT_NE(header.find("encoding: gzip\ndata file: v.raw.gz\n"), std::string::npos);
    EXPECT_EQ(gunzip(dir / "v.raw.gz"), toString(voxels));
    EXPECT_EQ(dataOf(teemRewrite(dir / "v.nhdr", scratch.path)), toString(voxels));
  }
}

// A header that cannot be written after its detached data was (a disk that
// fills between the two): the pair of an earlier write stays as it was.
TEST(dcm_nrrd, FailedHeaderKeepsTheEarlierPair) {
  TempDir dir;
  const nifti_1_header h = imageHeader(16, 12, 9, 1, DT_INT16, axialAffine());
  // The two images share a header but differ in voxels, so a replaced data file would be noticed.
  // Zeros are used for the second write because 3456 of them compress to very little.
  const Bytes earlier = int16Pattern(16 * 12 * 9), zeros(16 * 12 * 9 * 2, 0);
  const TDCMopts o = pigzOpts("", false);
  ASSERT_EQ(nii_saveNRRD(Name(dir / "v"), h, const_cast<unsigned char *>(earlier.data()), o,
                         emptyRecord(), nullptr, 0),
            0);
  const std::string header = readFile(dir / "v.nhdr"), data = readFile(dir / "v.raw.gz");
  // Files up to 200 bytes: the compressed zeros fit, the header does not.
  TempDir sizes;
  // A trial write in another folder confirms the sizes that the limit relies on. If the data also
  // went over 200 bytes, the later write would fail too early and the case of interest would go
  // untested.
  ASSERT_EQ(nii_saveNRRD(Name(sizes / "z"), h, const_cast<unsigned char *>(zeros.data()), o,
                         emptyRecord(), nullptr, 0),
            0);
  ASSERT_LT(readFile(sizes / "z.raw.gz").size(), 200u);
  ASSERT_GT(readFile(sizes / "z.nhdr").size(), 200u);
  const kqtest::ChildResult r = runCapture(
      [&] {
        return nii_saveNRRD(Name(dir / "v"), h, const_cast<unsigned char *>(zeros.data()), o,
                            emptyRecord(), nullptr, 0);
      },
      200);
  EXPECT_EQ(r.status, 1) << r.err;
  // The / binds tighter than the +, so the path is joined first and then added to the message.
  EXPECT_NE(r.err.find("Unable to write " + dir / "v.nhdr"), std::string::npos) << r.err;
  EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"v.nhdr", "v.raw.gz"}));
  EXPECT_EQ(readFile(dir / "v.nhdr"), header);
  // The new data was complete when the header failed, so it must not take the place of the old
  // file before the header is written too. An old header with new data would describe the wrong
  // voxels.
  EXPECT_EQ(readFile(dir / "v.raw.gz"), data);
}

TEST(dcm_nrrd, RefusalsAndFailuresLeaveNoFile) {
  TempDir dir, bin;
  nifti_1_header h = imageHeader(20, 20, 10, 1, DT_INT16, axialAffine());
  // 20 x 20 x 10 voxels of two bytes. Noise hardly compresses, so the 3000-byte limit is reached
  // in the gzip case as well as the raw one.
  Bytes voxels = noiseBytes(8000);
  // A type NRRD has no name for, and no axes.
  nifti_1_header bad = h;
  // The type's NIfTI code is 32, which is the number expected in the message.
  bad.datatype = DT_COMPLEX64;
  kqtest::ChildResult r = runCapture([&] {
    return nii_saveNRRD(Name(dir / "v"), bad, voxels.data(), plainOpts(), emptyRecord(), nullptr,
                        0);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Unknown NRRD datatype 32"), std::string::npos);
  // Restores the valid type, so that the missing axes are the sole reason for the second refusal.
  bad = h;
  bad.dim[0] = 0;
  EXPECT_EQ(nii_saveNRRD(Name(dir / "v"), bad, voxels.data(), plainOpts(), emptyRecord(), nullptr,
                         0),
            1);
  EXPECT_TRUE(listDir(dir.path).empty());
  const std::string failing = writeProgram(bin.path, "pigz", "#!/bin/sh\nexit 1\n");
  const struct {
    const char *what;
    TDCMopts opts;
    rlim_t limit;
  } cases[] = {
      {"full disk, attached", plainOpts(), 3000},
      {"full disk, detached", pigzOpts("", false), 3000},
      {"pigz exits 1", pigzOpts(failing, false), RLIM_INFINITY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    r = runCapture(
        [&] {
          return nii_saveNRRD(Name(dir / "v"), h, voxels.data(), c.opts, emptyRecord(), nullptr,
                              0);
        },
        c.limit);
    EXPECT_EQ(r.status, 1) << r.err;
    // The cases share one output folder, so a file left by one of them would also fail those after
    // it.
    EXPECT_TRUE(listDir(dir.path).empty());
  }
}
