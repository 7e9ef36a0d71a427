// PAR/REC input: headers built line by line in the layout of the Philips
// export (version 4.2 unless a case says otherwise), read into the header
// record, converted, and compared with python3-nibabel's PAR/REC reader.
// series_test_util.h (dirent.h) first: the NIfTI header defines DT_UNKNOWN.
#include "series_test_util.h"

#include "dcm_parrec.h"

#include "parrec_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>


using dcmtest::ParBuilder;
using dcmtest::ParImage;
using seriestest::exists;
using seriestest::TempDir;

namespace {

// Owns the tables on the heap; the parentheses after new value-initialise the record.
struct Tables {
  std::unique_ptr<TDTI4D> t{new TDTI4D()};
};

struct Read {
  TDICOMdata d;
  std::string out, rec;
};

Read readPar(const std::string &path, TDTI4D *t) {
  std::vector<char> name(path.begin(), path.end());
  name.resize(name.size() + 8, 0);
  Read r;
  r.out = seriestest::captureOutput([&] { r.d = nii_readParRec(name.data(), 0, t, false); });
  r.rec = name.data();
  return r;
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(dcm_parrec, TwoDynamicsOfThirtySlices) {
  TempDir dir;
  ParBuilder p;
  p.slices = 30;
  p.dynamics = 2;
  p.tr = 2000;
  p.fill();
  // Images 30 to 59 are the second dynamic. Their time of 2.1 s gives a measured TR of 2100 ms,
  // which must win over the 2000 the header declares.
  p.images[30].dynTime = p.images[59].dynTime = 2.1f; // measured 2100 ms apart
  for (int i = 31; i < 59; i++)
    p.images[(size_t)i].dynTime = 2.1f;
  Tables t;
  Read r = readPar(p.write(dir / "dyn"), t.t.get());
  ASSERT_TRUE(r.d.isValid) << r.out;
  EXPECT_EQ(r.d.xyzDim[1], 23);
  EXPECT_EQ(r.d.xyzDim[2], 17);
  EXPECT_EQ(r.d.xyzDim[3], 30);
  EXPECT_EQ(r.d.xyzDim[4], 2);
  for (int i = 0; i < 60; i++)
    EXPECT_EQ(t.t->sliceOrder[i], i) << i;
  // -1 closes the slice list after its 2 * 30 entries.
  EXPECT_EQ(t.t->sliceOrder[60], -1);
  EXPECT_NEAR(r.d.TR, 2100, 0.01);
  EXPECT_TRUE(has(r.out, "measured TR=2100ms")) << r.out;
  EXPECT_EQ(r.d.manufacturer, 3);
  EXPECT_TRUE(r.d.isSigned);
  EXPECT_STREQ(r.d.patientPositionText, "HFS");
  EXPECT_STREQ(r.d.protocolName, "WIPT1");
  EXPECT_STREQ(r.d.studyDate, "20211006");
  EXPECT_EQ(r.d.seriesNumber, 4);
  EXPECT_NEAR(r.d.xyzMM[3], 3.0, 1e-4);
  EXPECT_EQ(r.rec, dir / "dyn.REC");
  EXPECT_TRUE(has(r.out, "Done reading PAR header version 4.2, with 60 slices")) << r.out;
}

// Headers that cannot be converted: the record comes back invalid with the
// reason, never with indices outside the tables.
TEST(dcm_parrec, RefusedHeaders) {
  struct Case {
    const char *name;
    // Applied to a builder that fill() has already completed, so each row spoils one thing in an
    // otherwise whole header.
    void (*change)(ParBuilder &);
    const char *message;
  } cases[] = {
      {"old version", [](ParBuilder &p) { p.version = "2.0"; }, "Unsupported old PAR version 2.00"},
      {"no version line", [](ParBuilder &p) { p.version = "x"; }, "'CLINICAL TRYOUT' line"},
      {"dynamic 0 (no volume)", [](ParBuilder &p) { p.images[2].dyn = 0; },
       "has no volume (dynamic, echo, cardiac phase or label below 1)"},
      {"echo -3 (no volume)", [](ParBuilder &p) { p.images[0].echo = -3; }, "has no volume"},
      {"volume index past the tables", [](ParBuilder &p) { p.images[1].dyn = 100000; },
       "increase kMaxDTI4D"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ParBuilder p;
    p.fill();
    c.change(p);
    Tables t;
    std::string text = p.text();
    // The builder writes the marker line itself, so it is altered in the finished text. The
    // replacement also has 17 characters, so nothing else moves.
    if (std::string(c.name) == "no version line") {
      size_t at = text.find("# CLINICAL TRYOUT");
      text.replace(at, 17, "# CLINICAL NOTES ");
    }
    seriestest::writeFile(dir / "bad.PAR", text);
    Read r = readPar(dir / "bad.PAR", t.t.get());
    EXPECT_FALSE(r.d.isValid) << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << r.out;
  }
}

TEST(dcm_parrec, MagnitudeAndPhaseInterleavedBecomeTwoVolumes) {
  TempDir dir;
  ParBuilder p;
  p.slices = 3;
  // Both types of a slice follow each other: type 0 at even image positions, type 3 at odd ones.
  for (int s = 1; s <= 3; s++)
    for (int type : {0, 3}) {
      ParImage im;
      im.slice = s;
      im.type = type;
      im.offcentre[1] = 3.0f * (float)s;
      p.images.push_back(im);
    }
  Tables t;
  Read r = readPar(p.write(dir / "mp"), t.t.get());
  ASSERT_TRUE(r.d.isValid) << r.out;
  EXPECT_TRUE(r.d.isHasMagnitude);
  EXPECT_TRUE(r.d.isHasPhase);
  EXPECT_EQ(r.d.xyzDim[4], 2);
  // Volume 0 (magnitude) is images 0, 2, 4; volume 1 (phase) images 1, 3, 5.
  const int order[] = {0, 2, 4, 1, 3, 5};
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(t.t->sliceOrder[i], order[i]) << i;
  EXPECT_FALSE(t.t->isPhase[0]);
  EXPECT_TRUE(t.t->isPhase[1]);
}

TEST(dcm_parrec, FewerSlicesThanDeclaredAndSkippedLines) {
  TempDir dir;
  ParBuilder p;
  p.slices = 30;
  p.fill();
  p.images.pop_back(); // slices 1..29
  std::string text = p.text();
  size_t at = text.find("# === IMAGE INFORMATION ====");
  // Adds an empty line and a short one that begins with a zero byte; the reader must step over
  // both. The byte is built with a count because a plain literal would end at it.
  text.insert(at, std::string("\n") + std::string(1, '\0') + " short line\n");
  seriestest::writeFile(dir / "s.PAR", text);
  Tables t;
  Read r = readPar(dir / "s.PAR", t.t.get());
  EXPECT_TRUE(r.d.isValid) << r.out;
  // The number found wins over the 30 declared.
  EXPECT_EQ(r.d.xyzDim[3], 29);
  EXPECT_TRUE(has(r.out, "Expected 30 slices, but found 29 (1..29)")) << r.out;
}

// Converted PAR/REC pairs read back by nibabel, against nibabel's reading of
// the PAR/REC pair itself.
TEST(dcm_parrec, ConvertedPairMatchesNibabel) {
  if (!seriestest::haveSystemPythonModule("nibabel"))
    GTEST_SKIP() << "python3-nibabel missing";
  TempDir dir;
  ParBuilder p;
  p.dynamics = 2;
  // Three different non-zero angles, so that a mistake in the order or sign of the rotations is
  // likely to show.
  p.angulation[0] = 12;
  p.angulation[1] = -7;
  p.angulation[2] = 5;
  p.fill();
  std::string par = p.write(dir / "scan");
  // With no output folder given, out.nii lands beside the PAR file.
  TDCMopts o = seriestest::testOpts(par, "", "out");
  std::string log;
  ASSERT_EQ(seriestest::loadDirCaptured(&o, &log), 0) << log;
  ASSERT_TRUE(exists(dir / "out.nii")) << log;
  std::string report;
  // The script gets the PAR path and the converted image, and its exit code 0 stands for
  // agreement.
  EXPECT_EQ(seriestest::runTestScript("check_parrec.py", {par, dir / "out.nii"}, &report), 0)
      << report << log;
}

// Volumes that differ in echo time are split into one output per echo.
TEST(dcm_parrec, EchoesOfOneFileBecomeOneOutputEach) {
  TempDir dir;
  ParBuilder p;
  p.echoes = 2;
  p.fill();
  // Each image that fill() made is replaced by a pair with echo numbers 1 and 2 and echo times 10
  // and 20, which is the difference the split goes by.
  std::vector<ParImage> both;
  for (const ParImage &im : p.images)
    for (int e = 1; e <= 2; e++) {
      ParImage m = im;
      m.echo = e;
      m.te = 10.0f * e;
      both.push_back(m);
    }
  p.images = both;
  std::string par = p.write(dir / "me");
  TDCMopts o = seriestest::testOpts("", dir.path, "me");
  int rc = 0;
  std::string log = seriestest::captureOutput([&] { rc = convert_parRec(par.c_str(), o); });
  // The conversion result is kept in a record that outlives the call, so it is cleared before the
  // next test runs.
  nii_clrMrikqStruct();
  EXPECT_EQ(rc, 0) << log;
  EXPECT_TRUE(exists(dir / "me_e1.nii")) << log;
  EXPECT_TRUE(exists(dir / "me_e2.nii")) << log;
  EXPECT_TRUE(has(log, "Multiple Echo (2)")) << log;
}

// Diffusion directions with a trace volume (b 1000, no direction) last: the
// trace leaves the main output for its own "_ADC" file, or is dropped when
// derived images are skipped; the tables keep the four measured volumes.
TEST(dcm_parrec, TraceVolumeGoesToItsOwnFileOrIsSkipped) {
  // Volume 0 has b 0, volumes 1 to 3 point along x, y and z, and volume 4 has b 1000 with a zero
  // direction, which is what marks it as a trace.
  const float dirs[5][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
  for (bool skipDerived : {false, true}) {
    SCOPED_TRACE(skipDerived);
    TempDir dir;
    ParBuilder p;
    p.slices = 3;
    p.gradients = 5;
    p.bvalues = 2;
    for (int g = 0; g < 5; g++)
      for (int s = 1; s <= p.slices; s++) {
        ParImage im;
        im.slice = s;
        im.b = g == 0 ? 0 : 1000;
        im.bNumber = g == 0 ? 1 : 2;
        im.gradNumber = g + 1;
        for (int j = 0; j < 3; j++)
          im.dir[j] = dirs[g][j];
        // Slice centres lie at -3, 0 and 3.
        im.offcentre[1] = 3.0f * ((float)s - 2.0f);
        p.images.push_back(im);
      }
    std::string par = p.write(dir / "dwi");
    TDCMopts o = seriestest::testOpts("", dir.path, "dwi");
    o.isSkipDerived = skipDerived;
    int rc = 0;
    std::string log = seriestest::captureOutput([&] { rc = convert_parRec(par.c_str(), o); });
    nii_clrMrikqStruct();
    EXPECT_EQ(rc, 0) << log;
    ASSERT_TRUE(exists(dir / "dwi.nii")) << log;
    EXPECT_TRUE(has(log, "1 volumes appear to be ADC or trace images")) << log;
    EXPECT_EQ(exists(dir / "dwi_ADC.nii"), !skipDerived) << log;
    EXPECT_EQ(has(log, "Ignoring derived diffusion image(s)"), skipDerived) << log;
    // The trace's own 1000 is gone from the list whether or not its image is written.
    EXPECT_EQ(seriestest::readFile(dir / "dwi.bval"), "0\t1000\t1000\t1000\t\n") << log;
    // dim[4] of the main output's header (bytes 48-49).
    const std::string nii = seriestest::readFile(dir / "dwi.nii");
    // 352 is the 348-byte NIfTI-1 header plus 4 extension bytes, after which the voxels begin;
    // dim[4] lies at 40 + 4 * 2 = 48.
    ASSERT_GT(nii.size(), 352u);
    int16_t volumes;
    memcpy(&volumes, nii.data() + 48, sizeof(volumes));
    EXPECT_EQ(volumes, 4);
  }
}

TEST(dcm_parrec, TruncatedRecFailsTheConversion) {
  TempDir dir;
  ParBuilder p;
  p.fill();
  std::string par = p.write(dir / "cut");
  std::string rec = p.rec();
  // The PAR file still describes the whole image, so just half of the announced pixels can be
  // read.
  seriestest::writeFile(dir / "cut.REC", rec.substr(0, rec.size() / 2));
  TDCMopts o = seriestest::testOpts("", dir.path);
  int rc = 0;
  std::string log = seriestest::captureOutput([&] { rc = convert_parRec(par.c_str(), o); });
  EXPECT_EQ(rc, 1) << log;
  EXPECT_TRUE(has(log, "File not large enough")) << log;
  // After the failure no partly read image may be left in the shared result record.
  EXPECT_EQ(nii_getMrikqStruct()->image, nullptr);
}

} // namespace
