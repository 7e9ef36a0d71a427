// The volume reader's adapter: one series of a folder converted in memory
// (no file written), its record turned into a volume by
// niiReadFromMriKqStruct, echoes and parts selected by the series key,
// diffusion tables and tilted series kept in the record, and the dump mode.
// series_test_util.h (dirent.h) first: the NIfTI header defines DT_UNKNOWN.
#include "series_test_util.h"

#include "dcmconv_kqwrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_builder.h"
#include "matrix.h"
#include "mri.h"
#include "niftiio.h"

using dcmtest::SliceSpec;
using seriestest::TempDir;

namespace {

void writeSpec(const std::string &path, const SliceSpec &s) {
  dcmtest::Bytes b = dcmtest::sliceFile(s);
  seriestest::writeFile(path, std::string(b.begin(), b.end()));
}

// count slices of a series 2 mm apart, instances from firstInstance.
void writeSeries(const std::string &dir, int series, int count, SliceSpec s = SliceSpec(),
                 int firstInstance = 1) {
  for (int i = 0; i < count; i++) {
    s.series = series;
    s.instance = firstInstance + i;
    s.z = 2.0f * (float)i;
    writeSpec(dir + "/s" + std::to_string(series) + "_" + std::to_string(s.instance) + ".dcm", s);
  }
}

std::vector<std::string> files(const std::string &dir) {
  std::vector<std::string> v;
  seriestest::listTree(dir, "", &v);
  return v;
}

struct Conversion {
  int status;
  std::string out;
};

// The adapter's calling order on one file of dir.
Conversion convertSeriesOf(const std::string &dir, const std::string &file) {
  Conversion c;
  EXPECT_TRUE(dcmconv_kqwrapper::isDICOM(file.c_str()));
  c.out = seriestest::captureOutput([&] {
    dcmconv_kqwrapper::setOpts(dir.c_str(), nullptr);
    c.status = dcmconv_kqwrapper::dcmConvOneSeries(file.c_str());
  });
  return c;
}

// Releases what the record holds, as the volume reader does.
struct RecordGuard {
  ~RecordGuard() { nii_clrMrikqStruct(); }
};

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(dcmconv_kqwrapper, OneSeriesOfAFolderBecomesAVolumeWithoutFiles) {
  TempDir dir;
  SliceSpec s;
  s.flipAngle = 12;
  writeSeries(dir.path, 3, 30, s);
  writeSeries(dir.path, 5, 10);
  writeSeries(dir.path, 8, 4);
  const size_t before = files(dir.path).size();
  RecordGuard g;
  Conversion c = convertSeriesOf(dir.path, dir / "s3_17.dcm");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(files(dir.path).size(), before) << c.out; // nothing written
  MRIKQSTRUCT *r = dcmconv_kqwrapper::getMrikqStruct();
  EXPECT_EQ((void *)dcmconv_kqwrapper::getNiiHeader(), (void *)r);
  ASSERT_NE(dcmconv_kqwrapper::getMRIimg(), nullptr);
  EXPECT_EQ(r->header.dim[3], 30);
  EXPECT_EQ(r->header.vox_offset, 352);
  EXPECT_EQ(r->dicomData.seriesNumber, 3);
  EXPECT_EQ(r->dicomData.imageNumber, 1); // the first file in sort order
  EXPECT_EQ(r->imageBytes, (size_t)6 * 4 * 30 * 2);
  EXPECT_TRUE(has(c.out, "DICOM row order preserved")) << c.out;
  MriPtr m(niiReadFromMriKqStruct(r));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->width, 6);
  EXPECT_EQ(m->height, 4);
  EXPECT_EQ(m->depth, 30);
  EXPECT_NEAR(m->flip_angle, 12 * M_PI / 180, 1e-6);
  EXPECT_NEAR(m->te, 30, 1e-6);
  // Rows in stored order: voxel (c, r, k) is pixel r * 6 + c of instance k + 1.
  for (int k : {0, 13, 29})
    for (int row : {0, 3})
      EXPECT_EQ(MRIgetVoxVal(m.get(), 5, row, k, 0), (float)(row * 6 + 5 + k + 1)) << k << " " << row;
}

TEST(dcmconv_kqwrapper, EachRunReplacesTheRecord) {
  TempDir dir;
  writeSeries(dir.path, 3, 6);
  writeSeries(dir.path, 5, 4);
  RecordGuard g;
  ASSERT_EQ(convertSeriesOf(dir.path, dir / "s3_1.dcm").status, 0);
  nii_clrMrikqStruct(); // the caller takes the first run's buffers
  ASSERT_EQ(convertSeriesOf(dir.path, dir / "s5_2.dcm").status, 0);
  EXPECT_EQ(dcmconv_kqwrapper::getMrikqStruct()->header.dim[3], 4);
  EXPECT_EQ(dcmconv_kqwrapper::getMrikqStruct()->dicomData.seriesNumber, 5);
}

// Separate files of two echoes stack into one volume set when the series'
// first file (lowest instance) is echo 1; otherwise nothing is stored, and
// the empty record is an error for the volume reader.
TEST(dcmconv_kqwrapper, EchoesOfSeparateFiles) {
  for (bool echo1First : {true, false}) {
    SCOPED_TRACE(echo1First ? "echo 1 first" : "echo 2 first");
    TempDir dir;
    SliceSpec e1, e2;
    e1.echo = 1;
    e1.te = 10;
    e2.echo = 2;
    e2.te = 20;
    writeSeries(dir.path, 7, 3, echo1First ? e1 : e2, 1);
    writeSeries(dir.path, 7, 3, echo1First ? e2 : e1, 4);
    RecordGuard g;
    Conversion c = convertSeriesOf(dir.path, dir / "s7_1.dcm");
    EXPECT_EQ(c.status, 0) << c.out;
    MRIKQSTRUCT *r = dcmconv_kqwrapper::getMrikqStruct();
    if (echo1First) {
      ASSERT_NE(r->image, nullptr) << c.out;
      EXPECT_EQ(r->header.dim[3], 3);
      EXPECT_EQ(r->header.dim[4], 2);
      continue;
    }
    EXPECT_EQ(r->image, nullptr) << c.out;
    MRI *m = nullptr;
    std::string err = seriestest::captureOutput([&] { m = niiReadFromMriKqStruct(r); });
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(has(err, "niiReadFromMriKqStruct(): ")) << err;
    if (m)
      MRIfree(&m);
  }
}

TEST(dcmconv_kqwrapper, DiffusionTableGoesIntoTheRecordOnly) {
  TempDir dir;
  const double b[] = {0, 1000, 1000, 1000};
  const double g[][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  int inst = 1;
  for (int t = 0; t < 4; t++)
    for (int k = 0; k < 3; k++) {
      SliceSpec s;
      s.series = 9;
      s.instance = inst++;
      s.z = 3.0f * (float)k;
      std::vector<std::pair<std::string, std::vector<double>>> e = {{"B_value", {b[t]}}};
      if (b[t] > 0)
        e.push_back({"DiffusionGradientDirection", {g[t][0], g[t][1], g[t][2]}});
      s.csa = dcmtest::csaHeader(e);
      char time[16];
      snprintf(time, sizeof(time), "1010%02d.0", 10 + 3 * t);
      s.acquisitionTime = time;
      writeSpec(dir / ("d" + std::to_string(s.instance) + ".dcm"), s);
    }
  const size_t before = files(dir.path).size();
  RecordGuard guard;
  Conversion c = convertSeriesOf(dir.path, dir / "d1.dcm");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(files(dir.path).size(), before) << c.out; // no .bval/.bvec
  MRIKQSTRUCT *r = dcmconv_kqwrapper::getMrikqStruct();
  ASSERT_EQ(r->header.dim[4], 4);
  ASSERT_EQ(r->bTableCount, 4);
  for (int t = 0; t < 4; t++)
    EXPECT_FLOAT_EQ(r->bTable[t].V[0], (float)b[t]) << t;
  MriPtr m(niiReadFromMriKqStruct(r));
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->bvals, nullptr);
  EXPECT_FLOAT_EQ(m->bvals->rptr[2][1], 1000.0f);
  EXPECT_EQ(m->bvec_space, 2);
}

// A tilted CT series: the record holds the tilt-corrected image (more rows)
// and no "_Tilt" file is written.
TEST(dcmconv_kqwrapper, TiltedSeriesKeepsTheCorrectedImage) {
  TempDir dir;
  SliceSpec s;
  s.modality = "CT";
  s.gantryTilt = 20;
  for (int k = 0; k < 6; k++) {
    s.series = 2;
    s.instance = k + 1;
    s.z = 3.0f * (float)k;
    s.y = -120 + 3.0f * (float)k * tanf(20 * (float)M_PI / 180);
    writeSpec(dir / ("ct" + std::to_string(k) + ".dcm"), s);
  }
  const size_t before = files(dir.path).size();
  RecordGuard g;
  Conversion c = convertSeriesOf(dir.path, dir / "ct0.dcm");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(files(dir.path).size(), before) << c.out;
  EXPECT_TRUE(has(c.out, "Gantry Tilt Correction is new")) << c.out;
  MRIKQSTRUCT *r = dcmconv_kqwrapper::getMrikqStruct();
  ASSERT_NE(r->image, nullptr);
  EXPECT_GT(r->header.dim[2], 4) << c.out;
  EXPECT_EQ(r->imageBytes, (size_t)6 * r->header.dim[2] * 6 * 2);
}

TEST(dcmconv_kqwrapper, DumpListsTheGroupsAndStoresNothing) {
  TempDir dir;
  writeSeries(dir.path, 3, 2);
  writeSeries(dir.path, 5, 1);
  dcmconv_kqwrapper::setOpts(dir.path.c_str(), nullptr);
  int rc = 0;
  std::string out = seriestest::captureOutput([&] { rc = dcmconv_kqwrapper::dicomDump(dir.path.c_str()); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(has(out, "(total 2)")) << out;
  EXPECT_TRUE(has(out, "(total 1)")) << out;
  EXPECT_EQ(dcmconv_kqwrapper::getMRIimg(), nullptr);
  EXPECT_EQ(files(dir.path).size(), 3u);
}

TEST(dcmconv_kqwrapper, RefusedInputs) {
  TempDir dir;
  writeSeries(dir.path, 3, 2);
  seriestest::writeFile(dir / "junk.dcm", std::string(600, 'j'));
  EXPECT_FALSE(dcmconv_kqwrapper::isDICOM((dir / "junk.dcm").c_str()));
  // A folder name that does not fit the options is refused, not cut.
  std::string longName(600, 'a');
  int rc = 0;
  std::string err = seriestest::captureOutput([&] {
    dcmconv_kqwrapper::setOpts(longName.c_str(), nullptr);
    rc = dcmconv_kqwrapper::dcmConvOneSeries((dir / "s3_1.dcm").c_str());
  });
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(has(err, "longer than 511")) << err;
  // A named file without a usable image has no series to convert.
  SliceSpec noPixels;
  dcmtest::Bytes b = dcmtest::sliceFile(noPixels);
  b.resize(b.size() - 40);
  seriestest::writeFile(dir / "cut.dcm", std::string(b.begin(), b.end()));
  err = seriestest::captureOutput([&] {
    dcmconv_kqwrapper::setOpts(dir.path.c_str(), nullptr);
    rc = dcmconv_kqwrapper::dcmConvOneSeries((dir / "cut.dcm").c_str());
  });
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(dcmconv_kqwrapper::getMRIimg(), nullptr);
}

} // namespace
