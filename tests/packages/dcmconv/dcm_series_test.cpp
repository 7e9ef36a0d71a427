// Series to volume: pydicom-made series of every common kind converted end to
// end and read back by nibabel against the truth they were made from, and
// the assembly's refusals (image sizes that differ, a diffusion table that
// does not match the volumes, echo segments, the series filter).
// series_test_util.h (dirent.h) before the converter's headers: the NIfTI
// header defines DT_UNKNOWN, a name dirent.h uses.
#include "series_test_util.h"

#include "dcm_series.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "dcm_builder.h"
#include "dcm_read.h"
#include "dicom_series.h"

using seriestest::exists;
using seriestest::runTestScript;
using seriestest::TempDir;

namespace {

bool havePythonTools() {
  static const bool have = seriestest::haveSystemPythonModule("pydicom, nibabel");
  return have;
}

// Writes a series of the kind into dir (dir/dicom plus the truth files).
bool makeSeries(const std::string &kind, const std::string &dir, std::string *log) {
  return runTestScript("make_convert_series.py", {kind, dir}, log) == 0;
}

struct SeriesKind {
  const char *kind;
  std::vector<const char *> outputs; // expected NIfTI base names = truth tags
};

class ConvertSeries : public testing::TestWithParam<SeriesKind> {};

TEST_P(ConvertSeries, NibabelReadsTheSourcePixelsWithTheirDicomAffine) {
  if (!havePythonTools())
    GTEST_SKIP() << "python3-pydicom or python3-nibabel missing";
  const SeriesKind &k = GetParam();
  TempDir dir;
  std::string log;
  ASSERT_TRUE(makeSeries(k.kind, dir.path, &log)) << log;
  mkdir((dir / "out").c_str(), 0700);
  // A kind with a list converts the files in the list's order.
  const bool listed = exists(dir / "list.txt");
  TDCMopts o = seriestest::testOpts(listed ? dir / "list.txt" : dir / "dicom", dir / "out", "%p");
  o.isSingleFile = listed;
  o.isGz = true;
  ASSERT_EQ(seriestest::loadDirCaptured(&o, &log), 0) << log;
  for (const char *tag : k.outputs) {
    SCOPED_TRACE(tag);
    std::string nii = dir / ("out/" + std::string(tag) + ".nii.gz");
    ASSERT_TRUE(exists(nii)) << log;
    std::string report;
    EXPECT_EQ(runTestScript("check_convert.py", {nii, dir.path, tag}, &report), 0)
        << report << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConvertSeries,
    testing::Values(
        SeriesKind{"axial", {"axial"}}, SeriesKind{"sagittal", {"sagittal"}},
        SeriesKind{"oblique", {"oblique"}}, SeriesKind{"mosaic", {"mosaic"}},
        SeriesKind{"dwi", {"dwi"}}, SeriesKind{"dwi_oblique", {"dwi_oblique"}},
        SeriesKind{"ct_tilt", {"ct_tilt"}}, SeriesKind{"ct_tilt_neg", {"ct_tilt_neg"}},
        SeriesKind{"multiecho", {"multiecho_e1", "multiecho_e2"}},
        SeriesKind{"enhanced", {"enhanced"}}, SeriesKind{"overlay", {"overlay", "overlay_ROI3"}},
        SeriesKind{"packed_last", {"packed_last"}},
        SeriesKind{"localizer", {"localizer_i00001", "localizer_i00004", "localizer_i00007"}},
        SeriesKind{"localizer_ct",
                   {"localizer_ct_i00001", "localizer_ct_i00004", "localizer_ct_i00007"}}),
    [](const testing::TestParamInfo<SeriesKind> &i) { return std::string(i.param.kind); });

// Slices of one series written with the builder: a position and, when
// given, a CSA header and acquisition time per file.
struct Slice {
  float z;
  std::string time = "";
  dcmtest::Bytes csa = {};
  int frames = 1;
};

void writeSlices(const std::string &dir, const std::vector<Slice> &slices,
                 const std::string &software = "") {
  mkdir(dir.c_str(), 0755);
  for (size_t i = 0; i < slices.size(); i++) {
    dcmtest::SliceSpec s;
    s.instance = (int)i + 1;
    s.z = slices[i].z;
    s.acquisitionTime = slices[i].time;
    s.csa = slices[i].csa;
    s.frames = slices[i].frames;
    s.softwareVersions = software;
    dcmtest::Bytes b = dcmtest::sliceFile(s);
    char name[32];
    snprintf(name, sizeof(name), "/i%03zu.dcm", i + 1);
    seriestest::writeFile(dir + name, std::string(b.begin(), b.end()));
  }
}

// Converts dir (outputs beside it) with o, or the defaults; the record keeps
// the volume.
int convertKeep(const std::string &dir, std::string *out, TDCMopts *opts = nullptr) {
  TDCMopts o = opts ? *opts : seriestest::testOpts(dir);
  return seriestest::loadDirCaptured(&o, out, true);
}

struct RecordGuard {
  ~RecordGuard() { nii_clrMrikqStruct(); }
};

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Stacking, spacing and timing of single-slice files: the header the result
// record receives, and the notices on the way.
TEST(dcm_series, StackingSpacingAndTimingOfSingleSlices) {
  struct Case {
    const char *name;
    std::vector<Slice> slices;
    int dim3, dim4;
    float pixdim3, pixdim4;
    const char *notice;
  };
  std::vector<Slice> repeats, uneven, onePlace, timed;
  for (int t = 0; t < 10; t++)
    for (int k = 0; k < 4; k++)
      repeats.push_back({2.0f * k, ""});
  for (float z : {0.0f, 1.0f, 2.0f, 3.0f, 5.0f})
    uneven.push_back({z, ""});
  for (int i = 0; i < 4; i++)
    onePlace.push_back({7.0f, ""});
  // Three volumes of two slices, started at 0, 2.0 and 4.4 s (TR says 2 s).
  for (const char *t : {"101010.0", "101012.0", "101014.4"})
    for (int k = 0; k < 2; k++)
      timed.push_back({3.0f * k, t});
  Case cases[] = {
      {"ten repeats of four positions", repeats, 4, 10, 2.0f, 2.0f, "Convert 40 DICOM (6x4x4x10)"},
      {"uneven slices", uneven, 5, 1, 1.0f, 2.0f, "Interslice distance varies"},
      {"one position", onePlace, 1, 4, 3.0f, 2.0f, "All images appear to be a single slice"},
      {"volume times vary", timed, 2, 3, 3.0f, 2.2f, "Seconds between volumes varies"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordGuard g;
    writeSlices(dir / "in", c.slices);
    std::string out;
    ASSERT_EQ(convertKeep(dir / "in", &out), 0) << out;
    const nifti_1_header &h = nii_getMrikqStruct()->header;
    EXPECT_EQ(h.dim[3], c.dim3) << out;
    EXPECT_EQ(h.dim[4], c.dim4) << out;
    EXPECT_NEAR(h.pixdim[3], c.pixdim3, 1e-4) << out;
    EXPECT_NEAR(h.pixdim[4], c.pixdim4, 2e-3) << out; // times of day in single precision
    EXPECT_TRUE(has(out, c.notice)) << out;
    EXPECT_EQ(nii_getMrikqStruct()->imageBytes, (size_t)6 * 4 * 2 * c.dim3 * c.dim4);
  }
}

// Two files of one volume at one slice position (two series under one
// series key, or a copied file) are named; positions repeated from volume
// to volume are not.
TEST(dcm_series, FilesAtOneSlicePositionOfAVolumeAreNamed) {
  const struct {
    const char *name;
    std::vector<Slice> slices;
    const char *notice;
  } cases[] = {
      {"a copied slice",
       {{0}, {2}, {2}, {4}},
       "i002.dcm and %s/i003.dcm lie at the same slice position [-100 -120 2] in one volume\n"},
      {"two series by instance",
       {{0}, {0}, {2}, {2}, {4}, {4}},
       "i001.dcm and %s/i002.dcm lie at the same slice position [-100 -120 0] in one volume (2 "
       "pairs of files in all)\n"},
      {"two volumes", {{0}, {2}, {4}, {0}, {2}, {4}}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordGuard g;
    writeSlices(dir / "in", c.slices);
    std::string out;
    convertKeep(dir / "in", &out);
    if (!c.notice) {
      EXPECT_FALSE(has(out, "same slice position")) << out;
      continue;
    }
    char notice[512];
    snprintf(notice, sizeof(notice), c.notice, (dir / "in").c_str());
    EXPECT_TRUE(has(out, "Warning: " + (dir / "in/") + notice)) << out;
  }
}

// Uneven slices also give an equidistant volume; both are files.
TEST(dcm_series, UnevenSlicesAlsoGiveAnEquidistantVolume) {
  TempDir dir;
  RecordGuard g;
  writeSlices(dir / "in", {{0, ""}, {1, ""}, {2, ""}, {3, ""}, {5, ""}});
  std::string out;
  ASSERT_EQ(convertKeep(dir / "in", &out), 0) << out;
  EXPECT_TRUE(exists(dir / "in/s7.nii")) << out;
  EXPECT_TRUE(exists(dir / "in/s7_Eq_1.nii")) << out;
}

// A file whose image is larger than the first one's (two frames here) is
// refused instead of being copied past its place in the buffer.
TEST(dcm_series, ImageOfAnotherSizeIsRefused) {
  TempDir dir;
  RecordGuard g;
  writeSlices(dir / "in", {{0, ""}, {2, "", {}, 2}, {4, ""}});
  std::string out;
  EXPECT_NE(convertKeep(dir / "in", &out), 0) << out;
  EXPECT_TRUE(has(out, "Image dimensions differ")) << out;
  EXPECT_EQ(nii_getMrikqStruct()->image, nullptr);
}

// A later writer's success (the equidistant volume) does not hide the
// failure of the main one; the failed output leaves no file.
TEST(dcm_series, LaterWriterDoesNotHideAnEarlierFailure) {
  TempDir dir;
  RecordGuard g;
  writeSlices(dir / "in", {{0, ""}, {1, ""}, {2, ""}, {3, ""}, {5, ""}});
  // A compressor that fails on every file but the equidistant one.
  std::string pigz = dir / "fakepigz";
  seriestest::writeFile(pigz,
                        "#!/bin/sh\n"
                        "for f; do :; done\n"
                        "case \"$f\" in *_Eq_1*) exec /bin/gzip -n -f \"$f\";; esac\n"
                        "exit 1\n",
                        0755);
  TDCMopts o = seriestest::testOpts(dir / "in");
  o.isGz = true;
  o.isPipeToPigz = false;
  snprintf(o.pigzPath, sizeof(o.pigzPath), "%s", pigz.c_str());
  std::string out;
  EXPECT_NE(convertKeep(dir / "in", &out, &o), 0) << out;
  EXPECT_TRUE(exists(dir / "in/s7_Eq_1.nii.gz")) << out;
  EXPECT_FALSE(exists(dir / "in/s7.nii.gz")) << out;
  EXPECT_FALSE(exists(dir / "in/s7.nii")) << out;
}

// A diffusion series converted with its sidecar, the run ended by a signal
// while the image is being compressed (pigz on a written file and through a
// pipe): nothing of the series is left, neither the sidecar nor the
// b-value and b-vector tables written before the image, nor a temporary
// file. The same run with the real pigz writes all four.
TEST(dcm_series, SignalDuringTheImageWriteLeavesNoPartOfTheSeries) {
  const float b[] = {0, 1000, 1000};
  const float g[][3] = {{0, 0, 0}, {0.6f, 0.8f, 0}, {0, 0.6f, 0.8f}};
  std::vector<Slice> slices;
  for (int t = 0; t < 3; t++)
    for (int k = 0; k < 2; k++) {
      char time[16];
      snprintf(time, sizeof(time), "1010%02d.0", 10 + 2 * t);
      slices.push_back(
          {3.0f * k, time,
           dcmtest::csaHeader({{"B_value", {b[t]}},
                               {"DiffusionGradientDirection", {g[t][0], g[t][1], g[t][2]}}})});
    }
  const std::vector<std::string> inputs = {"i001.dcm", "i002.dcm", "i003.dcm",
                                           "i004.dcm", "i005.dcm", "i006.dcm"};
  const struct {
    const char *name, *pigz;
    bool pipe;
    std::vector<std::string> outputs;
  } cases[] = {
      {"completed", "/usr/bin/pigz", false, {"s7.bval", "s7.bvec", "s7.json", "s7.nii.gz"}},
      {"signal, pigz on a file", "#!/bin/sh\nkill -TERM $PPID\nexit 1\n", false, {}},
      {"signal, pigz through a pipe", "#!/bin/sh\nkill -TERM $PPID\nexit 1\n", true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordGuard guard;
    writeSlices(dir / "in", slices);
    std::string pigz = c.pigz;
    if (pigz[0] == '#') {
      seriestest::writeFile(dir / "pigz", c.pigz, 0755);
      pigz = dir / "pigz";
    }
    TDCMopts o = seriestest::testOpts(dir / "in");
    o.isCreateBIDS = true;
    o.isGz = true;
    o.isPipeToPigz = c.pipe;
    snprintf(o.pigzPath, sizeof(o.pigzPath), "%s", pigz.c_str());
    const kqtest::ChildResult r = kqtest::runChild([&] {
      std::string out;
      _exit(convertKeep(dir / "in", &out, &o));
    });
    if (c.outputs.empty()) {
      EXPECT_TRUE(r.signaled) << r.status << r.out << r.err;
      EXPECT_EQ(r.signal, SIGTERM);
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    std::vector<std::string> left;
    seriestest::listTree(dir / "in", "", &left);
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = inputs;
    expected.insert(expected.end(), c.outputs.begin(), c.outputs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
}

// Branches of the orientation and tilt steps around the main output: slices
// stored from top to bottom keep their order and transform (with the notice
// saying so); a tilted CT series gets its tilt-corrected volume only when
// asked; a 3-D acquisition with uneven slices is not reoriented but gets its
// equidistant volume.
TEST(dcm_series, SliceOrderTiltAndReorientationBranches) {
  struct Case {
    const char *name;
    std::vector<float> z;
    float tilt;
    bool correctTilt, acq3D;
    const char *notice, *absent;
    std::vector<const char *> outputs, notOutputs;
  };
  const std::vector<float> even = {0, 2.5f, 5, 7.5f, 10};
  const Case cases[] = {
      {"slices from top to bottom",
       {10, 7.5f, 5, 2.5f, 0},
       0,
       true,
       false,
       "skip nii_flipZ() when sliceDir < 0",
       "Tilt correction",
       {"s7.nii"},
       {}},
      {"tilt corrected",
       even,
       15,
       true,
       false,
       "Gantry Tilt Correction is new",
       "Tilt correction skipped",
       {"s7.nii", "s7_Tilt_1.nii"},
       {}},
      {"tilt correction off",
       even,
       15,
       false,
       false,
       "Tilt correction skipped",
       "Gantry Tilt Correction is new",
       {"s7.nii"},
       {"s7_Tilt_1.nii"}},
      {"3-D acquisition, uneven slices",
       {0, 1, 2, 3.5f},
       0,
       true,
       true,
       "Unable to rotate 3D volume: slices not equidistant: 1 != 1.5",
       "Tilt correction",
       {"s7.nii", "s7_Eq_1.nii"},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordGuard g;
    mkdir((dir / "in").c_str(), 0755);
    for (size_t k = 0; k < c.z.size(); k++) {
      dcmtest::SliceSpec sp;
      sp.instance = (int)k + 1;
      sp.z = c.z[k];
      if (c.acq3D)
        sp.acquisitionType = "3D";
      if (c.tilt != 0) {
        sp.modality = "CT";
        sp.gantryTilt = c.tilt;
        sp.y = -120 + sp.z * tanf(c.tilt * (float)M_PI / 180);
      }
      dcmtest::Bytes b = dcmtest::sliceFile(sp);
      seriestest::writeFile(dir / ("in/i" + std::to_string(k) + ".dcm"),
                            std::string(b.begin(), b.end()));
    }
    TDCMopts o = seriestest::testOpts(dir / "in");
    o.isCorrectTilt = c.correctTilt;
    o.isReorient3D = true;
    std::string out;
    ASSERT_EQ(convertKeep(dir / "in", &out, &o), 0) << out;
    EXPECT_TRUE(has(out, c.notice)) << out;
    EXPECT_FALSE(has(out, c.absent)) << out;
    if (c.z[0] > c.z[1]) {
      // Slice k is file k (its pixels carry the instance number; rows are
      // flipped, so the first voxel is pixel 18), from z = 10 downwards.
      const MRIKQSTRUCT *r = nii_getMrikqStruct();
      ASSERT_NE(r->image, nullptr);
      const uint16_t *v = reinterpret_cast<const uint16_t *>(r->image);
      for (int k = 0; k < 5; k++)
        EXPECT_EQ(v[k * 6 * 4], 18 + k + 1) << k;
      EXPECT_NEAR(r->header.srow_z[2], -2.5f, 1e-4);
      EXPECT_NEAR(r->header.srow_z[3], 10.0f, 1e-4);
    }
    for (const char *f : c.outputs)
      EXPECT_TRUE(exists(dir / ("in/" + std::string(f)))) << f << "\n" << out;
    for (const char *f : c.notOutputs)
      EXPECT_FALSE(exists(dir / ("in/" + std::string(f)))) << f << "\n" << out;
  }
}

// A diffusion table that does not have one entry per volume (here an XA
// series cut to its complete volumes) does not reorder them.
TEST(dcm_series, VolumeOrderIsAppliedOnlyWhenItMatchesTheVolumes) {
  TempDir dir;
  RecordGuard g;
  const float b[] = {1000, 0, 500, 1000, 0, 500};
  std::vector<Slice> slices;
  for (int t = 0; t < 6; t++)
    for (int k = 0; k < 2; k++) {
      if (t == 5 && k == 1)
        break; // the last volume is incomplete
      dcmtest::Bytes csa = dcmtest::csaHeader(
          {{"B_value", {b[t]}}, {"DiffusionGradientDirection", {0.6, 0.8, 0.0}}});
      char time[16];
      snprintf(time, sizeof(time), "1010%02d.0", 10 + 2 * t);
      slices.push_back({3.0f * k, time, csa});
    }
  writeSlices(dir / "in", slices, "syngo MR XA20");
  TDCMopts o = seriestest::testOpts(dir / "in");
  o.isSortByBValue = true;
  std::string out;
  ASSERT_EQ(convertKeep(dir / "in", &out, &o), 0) << out;
  EXPECT_TRUE(has(out, "converting only complete volumes")) << out;
  EXPECT_TRUE(has(out, "Diffusion table of 6 entries for 5 volumes: volumes kept")) << out;
  const MRIKQSTRUCT *r = nii_getMrikqStruct();
  ASSERT_NE(r->image, nullptr);
  EXPECT_EQ(r->header.dim[4], 5);
  // Volume t starts with file 2t + 1 (pixel values carry the instance
  // number; rows are flipped, so the first voxel is pixel 18 of the file).
  const uint16_t *v = reinterpret_cast<const uint16_t *>(r->image);
  for (int t = 0; t < 5; t++)
    EXPECT_EQ(v[t * 2 * 24], 18 + 2 * t + 1) << t;
}

// RT dose files made by pydicom: the frames of the one file placed along the
// plane's normal by their Grid Frame Offset Vector, the stored values scaled
// by the Dose Grid Scaling, as nibabel reads the output against pydicom's
// reading; grids the volume cannot hold are refused with their reason.
TEST(dcm_series, RtDoseGridsArePlacedAndScaledOrRefused) {
  if (!havePythonTools())
    GTEST_SKIP() << "python3-pydicom or python3-nibabel missing";
  const struct {
    const char *name, *bits, *offsets, *scaling, *frames;
    const char *refusal; // null: converted
  } cases[] = {
      {"16-bit, 5 mm apart", "16", "0,5,10,15", "1e-6", "4", nullptr},
      {"32-bit, 2.5 mm against the normal", "32", "0,-2.5,-5,-7.5,-10", "1e-6", "5", nullptr},
      {"offsets rounded in the text", "32", "0,3.33,6.67,10", "2.5e-5", "4", nullptr},
      {"uneven frames", "16", "0,5,12,15", "1e-6", "4",
       "RT dose frames not evenly spaced by their Grid Frame Offset Vector (3004,000C) (0 to 15 "
       "mm)"},
      {"frames all at one place", "16", "0,0,0", "1e-6", "3", "not evenly spaced"},
      {"fewer offsets than frames", "16", "0,5,10", "1e-6", "4",
       "RT dose of 4 frames with 3 values in its Grid Frame Offset Vector (3004,000C)"},
      {"no dose scaling", "32", "0,5,10", "none", "3",
       "RT dose without a positive Dose Grid Scaling (3004,000E)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    mkdir((dir / "in").c_str(), 0700);
    mkdir((dir / "out").c_str(), 0700);
    const std::string dcm = dir / "in/dose.dcm";
    std::string log;
    ASSERT_EQ(
        runTestScript("rtdose.py", {"make", dcm, c.bits, c.offsets, c.scaling, c.frames}, &log), 0)
        << log;
    TDCMopts o = seriestest::testOpts(dir / "in", dir / "out", "dose");
    const int rc = seriestest::loadDirCaptured(&o, &log);
    std::vector<std::string> written;
    seriestest::listTree(dir / "out", "", &written);
    if (c.refusal) {
      EXPECT_NE(rc, 0) << log;
      EXPECT_TRUE(has(log, c.refusal)) << log;
      EXPECT_TRUE(has(log, "not converted " + dcm)) << log;
      EXPECT_TRUE(written.empty()) << log;
      continue;
    }
    ASSERT_EQ(rc, 0) << log;
    EXPECT_FALSE(has(log, "slice thickness")) << log;
    ASSERT_TRUE(exists(dir / "out/dose.nii")) << log;
    std::string report;
    EXPECT_EQ(runTestScript("rtdose.py", {"check", dir / "out/dose.nii", dcm}, &report), 0)
        << report << log;
  }
}

// Samples stored in fewer bits than allocated: a sample is its Bits Stored
// bits ending at High Bit, the bits above may hold anything (old overlay
// planes), a signed sample is two's complement in its stored bits (12-bit
// CT series come both with sign-extended words and with the bits above
// zero). pydicom writes the series, dcmtk reads their values (the truth,
// rescaled by each file's slope), nibabel reads the converter's output
// against them.
TEST(dcm_series, StoredBitsAsDcmtkReadsThem) {
  if (!havePythonTools())
    GTEST_SKIP() << "python3-pydicom or python3-nibabel missing";
  if (access("/usr/bin/dcm2pnm", X_OK) != 0)
    GTEST_SKIP() << "dcmtk not available";
  const struct {
    const char *label, *json;
  } cases[] = {
      {"12 bits signed, words sign-extended",
       R"({"signed": true, "stored": 12, "upper": "sign", "base": -300})"},
      {"12 bits signed, the bits above zero", R"({"signed": true, "stored": 12, "base": -300})"},
      {"12 bits, an overlay plane in bit 15", R"({"stored": 12, "upper": "overlay"})"},
      {"12 bits, the bits above zero", R"({"stored": 12, "base": 3900})"},
      {"12 bits ending at bit 15", R"({"stored": 12, "high": 15, "base": 40})"},
      {"12 bits signed ending at bit 15",
       R"({"signed": true, "stored": 12, "high": 15, "base": -300})"},
      // Slopes that vary make the converter scale every file into floats:
      // the samples must be their values before.
      {"12 bits signed, the bits above zero, a slope per file",
       R"({"signed": true, "stored": 12, "base": -300, "slope": 1,
           "override": {"1": {"slope": 2}, "2": {"slope": 0.5}}})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string log;
    ASSERT_FALSE(kqtest::makeDicomSeries(dir / "dicom", c.json, &log).empty()) << log;
    const kqtest::ChildResult truth = kqtest::runProgram(
        kqtest::systemPython(),
        {KORTIQ_SOURCE_DIR "/tests/utils/dcmtk_values.py", "--truth", dir.path, "layout"});
    ASSERT_EQ(truth.status, 0) << truth.out << truth.err;
    mkdir((dir / "out").c_str(), 0700);
    TDCMopts o = seriestest::testOpts(dir / "dicom", dir / "out", "layout");
    o.isGz = true;
    ASSERT_EQ(seriestest::loadDirCaptured(&o, &log), 0) << log;
    std::string report;
    EXPECT_EQ(
        runTestScript("check_convert.py", {dir / "out/layout.nii.gz", dir.path, "layout"}, &report),
        0)
        << report << log;
  }
}

} // namespace
