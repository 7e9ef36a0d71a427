// DICOM series made by the tests with pydicom (and compressed with dcmtk),
// read through the element layer, the Siemens and generic series loaders and
// the volume reader; geometry checked against values computed here from the
// series' orientation, positions and spacing, and whole volumes against
// nibabel's reading of the same files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diag.h"
#include "dti.h"
#include "matrix.h"
#include "mosaic.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "utils.h"

#include "dicom.h"
#include "condition.h"
#include "lst.h"
#include "dicom_objects.h"

#include "DICOMRead.h"

#include "child_process.h"
#include "dicom_series.h"
#include "test_files.h"

namespace {

using kqtest::ChildResult;
using kqtest::ScopedEnv;
using kqtest::TempDir;

// --- Series descriptions and what the readers must make of them -------------------------

struct Spec {
  std::string maker = "SIEMENS";
  int series = 3, rows = 5, cols = 7, slices = 4, frames = 1;
  std::array<double, 6> iop{{1, 0, 0, 0, 1, 0}};
  std::array<double, 3> ipp0{{-10, 20, 30}};
  std::array<double, 2> spacing{{1, 1}}; // between rows, between columns
  double step = 2;
  bool mosaic = false;
  int base = 0;
  std::vector<std::array<double, 4>> dwi; // b and LPS gradient per frame
  std::string extra;                      // more JSON members, with a leading comma

  std::string json() const {
    std::ostringstream o;
    o.precision(10);
    o << "{\"maker\": \"" << maker << "\", \"series\": " << series << ", \"rows\": " << rows
      << ", \"cols\": " << cols << ", \"slices\": " << slices << ", \"frames\": " << frames
      << ", \"step\": " << step << ", \"base\": " << base
      << ", \"mosaic\": " << (mosaic ? "true" : "false") << ", \"iop\": [";
    for (int i = 0; i < 6; i++)
      o << (i ? ", " : "") << iop[i];
    o << "], \"ipp0\": [" << ipp0[0] << ", " << ipp0[1] << ", " << ipp0[2] << "], \"spacing\": ["
      << spacing[0] << ", " << spacing[1] << "]";
    if (!dwi.empty()) {
      o << ", \"dwi\": [";
      for (size_t f = 0; f < dwi.size(); f++)
        o << (f ? ", " : "") << "[" << dwi[f][0] << ", " << dwi[f][1] << ", " << dwi[f][2] << ", "
          << dwi[f][3] << "]";
      o << "]";
    }
    o << extra << "}";
    return o.str();
  }
};

// An oblique orientation: 15 degrees about x after 25 about z.
const std::array<double, 6> kOblique{
    {0.90630779, 0.40821789, 0.10938165, -0.42261826, 0.87542610, 0.23456972}};

int pixel(const Spec &s, int c, int r, int slice, int frame) {
  return (s.base + 7 * c + 13 * r + 101 * slice + 1009 * frame) % 4096;
}

// The geometry a series must get: axes in RAS (DICOM's LPS with x and y
// negated), voxel sizes from the spacing (between columns along the row
// direction), and the centre at voxel (width/2, height/2, depth/2).
struct Geometry {
  double x[3], y[3], z[3], c[3];
  double xs, ys, zs;
};

Geometry expectedGeometry(const Spec &s) {
  Geometry g;
  double vc[3], vr[3], n[3];
  const double lc = std::sqrt(s.iop[0] * s.iop[0] + s.iop[1] * s.iop[1] + s.iop[2] * s.iop[2]);
  const double lr = std::sqrt(s.iop[3] * s.iop[3] + s.iop[4] * s.iop[4] + s.iop[5] * s.iop[5]);
  for (int i = 0; i < 3; i++) {
    vc[i] = s.iop[i] / lc;
    vr[i] = s.iop[i + 3] / lr;
  }
  n[0] = vc[1] * vr[2] - vc[2] * vr[1];
  n[1] = vc[2] * vr[0] - vc[0] * vr[2];
  n[2] = vc[0] * vr[1] - vc[1] * vr[0];
  const double ras[3] = {-1, -1, 1};
  g.xs = s.spacing[1];
  g.ys = s.spacing[0];
  g.zs = s.step;
  for (int i = 0; i < 3; i++) {
    g.x[i] = ras[i] * vc[i];
    g.y[i] = ras[i] * vr[i];
    g.z[i] = ras[i] * n[i];
  }
  for (int i = 0; i < 3; i++)
    g.c[i] = ras[i] * s.ipp0[i] + g.x[i] * g.xs * s.cols / 2 + g.y[i] * g.ys * s.rows / 2 +
             g.z[i] * g.zs * s.slices / 2;
  return g;
}

void expectGeometry(const MRI *m, const Spec &s) {
  const Geometry g = expectedGeometry(s);
  EXPECT_EQ(m->width, s.cols);
  EXPECT_EQ(m->height, s.rows);
  EXPECT_EQ(m->depth, s.slices);
  EXPECT_NEAR(m->xsize, g.xs, 1e-4);
  EXPECT_NEAR(m->ysize, g.ys, 1e-4);
  EXPECT_NEAR(m->zsize, g.zs, 1e-4);
  const float got[4][3] = {{m->x_r, m->x_a, m->x_s},
                           {m->y_r, m->y_a, m->y_s},
                           {m->z_r, m->z_a, m->z_s},
                           {m->c_r, m->c_a, m->c_s}};
  const double *want[4] = {g.x, g.y, g.z, g.c};
  for (int a = 0; a < 4; a++)
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(got[a][i], want[a][i], 1e-4) << "axis " << a << " component " << i;
}

// Every voxel of frames first.. of the volume against the series' values.
void expectVoxels(const MRI *m, const Spec &s, int firstFrame = 0) {
  for (int f = 0; f < m->nframes; f++)
    for (int k = 0; k < m->depth; k++)
      for (int r = 0; r < m->height; r++)
        for (int c = 0; c < m->width; c++)
          ASSERT_EQ(MRIgetVoxVal(m, c, r, k, f), pixel(s, c, r, k, f + firstFrame))
              << c << " " << r << " " << k << " " << f;
}

// A series written into dir; fails the test when the generator fails.
std::vector<std::string> writeSeries(const TempDir &dir, const Spec &s) {
  std::string err;
  std::vector<std::string> files = kqtest::makeDicomSeries(dir.dir(), s.json(), &err);
  EXPECT_FALSE(files.empty()) << err;
  return files;
}

#define NEED_PYDICOM()                                                                         \
  if (!kqtest::haveDicomPython())                                                              \
  GTEST_SKIP() << "python3-pydicom not available"

// Reads with stdout and stderr captured.
struct Read {
  MRI *mri = nullptr;
  std::string out, err;
  ~Read() {
    if (mri)
      MRIfree(&mri);
  }
};

template <typename Fn>
void captured(Read *r, Fn fn) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r->mri = fn();
  r->err = testing::internal::GetCapturedStderr();
  r->out = testing::internal::GetCapturedStdout();
}

void readVolume(Read *r, const std::string &name) {
  captured(r, [&] { return MRIread(name.c_str()); });
}

// Runs fn in a child process (for the conditions that end the process).
ChildResult inChild(const std::function<void()> &fn) { return kqtest::runChild(fn); }

// The build's programs come first on the search path (the decompression
// helper among them).
struct HelperOnPath {
  ScopedEnv path{"PATH", (std::string(KQ_TEST_BIN_DIR) + ":" + textOr(std::getenv("PATH"))).c_str()};
  static const char *textOr(const char *s) { return s ? s : "/usr/bin:/bin"; }
};

// --- File tests and the element layer --------------------------------------------------------

TEST(DICOMRead, FileTestsAnswerAndCacheTheLastName) {
  NEED_PYDICOM();
  TempDir d;
  Spec s;
  s.slices = 1;
  const std::string dcm = writeSeries(d, s).at(0);
  const struct {
    std::string name;
    int yes;
  } cases[] = {{dcm, 1},
               {d.dir(), 0},
               {d.write("empty.dcm", ""), 0},
               {d.write("text.dcm", std::string(300, 'x')), 0},
               {d.file("missing.dcm"), 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDICOM(c.name.c_str()), c.yes);
  }
  // The answer for the last name is kept even when the file changes; in
  // debug mode every call opens the file and says so.
  const std::string copy = d.file("copy.dcm");
  ASSERT_EQ(std::system(("cp " + dcm + " " + copy).c_str()), 0);
  EXPECT_EQ(IsDICOM(copy.c_str()), 1);
  d.write("copy.dcm", "no longer DICOM");
  EXPECT_EQ(IsDICOM(copy.c_str()), 1);
  ScopedEnv debug("KQ_DICOM_DEBUG", "1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(IsDICOM(copy.c_str()), 0);
  const std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_NE(trace.find("Entering IsDICOM (" + copy + ")\nOpening " + copy + " as part10\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Opening as format conversion\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Leaving IsDICOM"), std::string::npos) << trace;
}

TEST(DICOMRead, SiemensFilesAreTheOnesMadeBySiemens) {
  NEED_PYDICOM();
  const struct {
    const char *maker;
    int siemens, format;
  } cases[] = {{"SIEMENS", 1, VOLFMT_SIEMENS_DICOM},
               {"Siemens", 0, VOLFMT_DICOM},
               {"SIEMENS AG", 0, VOLFMT_DICOM},
               {"GE MEDICAL SYSTEMS", 0, VOLFMT_DICOM},
               {"", 0, VOLFMT_DICOM}};
  TempDir d;
  std::vector<std::pair<std::string, std::string>> series;
  for (const auto &c : cases) {
    Spec s;
    s.maker = c.maker;
    s.slices = 1;
    series.push_back({d.file(std::string("m") + std::to_string(series.size())), s.json()});
  }
  const std::vector<std::string> files = kqtest::makeDicomSeries(series);
  ASSERT_EQ(files.size(), std::size(cases));
  for (size_t i = 0; i < files.size(); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.maker);
    const std::string &dcm = files[i];
    testing::internal::CaptureStdout();
    EXPECT_EQ(IsSiemensDICOM(dcm.c_str()), c.siemens);
    EXPECT_EQ(mri_identify(dcm.c_str()), c.format);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("WARNING: searching dicom file") != std::string::npos, !*c.maker) << out;
  }
}

TEST(DICOMRead, GeometryElementsByFileName) {
  NEED_PYDICOM();
  TempDir d;
  Spec s;
  s.slices = 1;
  s.rows = 6;
  s.cols = 9;
  s.spacing = {0.5, 0.7};
  s.step = 3;
  s.ipp0 = {-10, 20, 30};
  const std::string plain = writeSeries(d, s).at(0);
  float cr = 0, rr = 0, sr = 0;
  ASSERT_EQ(dcmGetVolRes(plain.c_str(), &cr, &rr, &sr), 0);
  // Pixel Spacing holds the spacing between rows first, then between
  // columns.
  EXPECT_FLOAT_EQ(cr, 0.7f);
  EXPECT_FLOAT_EQ(rr, 0.5f);
  EXPECT_FLOAT_EQ(sr, 3.0f);
  float v[6];
  ASSERT_EQ(dcmImageDirCos(plain.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
  const float want[6] = {-1, 0, 0, 0, -1, 0};
  for (int i = 0; i < 6; i++)
    EXPECT_FLOAT_EQ(v[i], want[i]) << i;
  float p[3];
  ASSERT_EQ(dcmImagePosition(plain.c_str(), &p[0], &p[1], &p[2]), 0);
  EXPECT_FLOAT_EQ(p[0], 10);
  EXPECT_FLOAT_EQ(p[1], -20);
  EXPECT_FLOAT_EQ(p[2], 30);
  EXPECT_EQ(dcmGetSeriesNo(plain.c_str()), 3);
  EXPECT_EQ(dcmGetNRows(plain.c_str()), 6);
  EXPECT_EQ(dcmGetNCols(plain.c_str()), 9);

  // Faulty or missing values fail.
  TempDir e;
  s.series = -1;
  s.extra = ", \"series\": null, \"extra\": [[\"00280030\", \"DS\", \"0.5\"], [\"00200037\", "
            "\"DS\", [\"1\", \"0\", \"0\", \"0\", \"0\"]], [\"00200032\", \"DS\", [\"1\", \"2\"]], "
            "[\"00180050\", \"DS\", \"0\"]]";
  const std::string bad = writeSeries(e, s).at(0);
  EXPECT_EQ(dcmGetVolRes(bad.c_str(), &cr, &rr, &sr), 1);
  EXPECT_EQ(dcmImageDirCos(bad.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 1);
  EXPECT_EQ(dcmImagePosition(bad.c_str(), &p[0], &p[1], &p[2]), 1);
  EXPECT_EQ(dcmGetSeriesNo(bad.c_str()), -1);

  // A direction of length zero is no direction.
  TempDir z;
  s.extra = ", \"extra\": [[\"00200037\", \"DS\", [\"0\", \"0\", \"0\", \"0\", \"1\", \"0\"]]]";
  const std::string zero = writeSeries(z, s).at(0);
  EXPECT_EQ(dcmImageDirCos(zero.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 1);
}

TEST(DICOMRead, ElementValuesAreReadWhole) {
  NEED_PYDICOM();
  TempDir d;
  Spec s;
  s.slices = 1;
  // Binary elements longer than one value, and an empty one.
  s.extra = ", \"extra\": [[\"00189089\", \"FD\", [0.25, -0.5, 0.75]], [\"00281101\", \"US\", "
            "[4096, 0, 16]], [\"00209157\", \"UL\", [1, 2, 3, 4]], [\"00280106\", \"US\", null]]";
  const std::string dcm = writeSeries(d, s).at(0);
  DCM_ELEMENT *e = GetElementFromFile(dcm.c_str(), 0x0018, 0x9089);
  ASSERT_NE(e, nullptr);
  double g[3];
  std::memcpy(g, e->d.ot, sizeof g);
  EXPECT_EQ(g[0], 0.25);
  EXPECT_EQ(g[1], -0.5);
  EXPECT_EQ(g[2], 0.75);
  FreeElementData(e);
  std::free(e);
  e = GetElementFromFile(dcm.c_str(), 0x0028, 0x1101);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->d.us[0], 4096);
  EXPECT_EQ(e->d.us[2], 16);
  FreeElementData(e);
  std::free(e);
  e = GetElementFromFile(dcm.c_str(), 0x0020, 0x9157);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->d.ul[3], 4u);
  FreeElementData(e);
  std::free(e);
  e = GetElementFromFile(dcm.c_str(), 0x0028, 0x0106);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->length, 0u);
  EXPECT_EQ(e->d.us[0], 0);
  FreeElementData(e);
  std::free(e);
  EXPECT_EQ(GetElementFromFile(dcm.c_str(), 0x0009, 0x0001), nullptr);

  DCM_OBJECT *obj = GetObjectFromFile(dcm.c_str(), 0);
  ASSERT_NE(obj, nullptr);
  char *text = nullptr;
  EXPECT_EQ(GetString(&obj, DCM_MAKETAG(0x0010, 0x0010), &text), DCM_NORMAL);
  EXPECT_STREQ(text, "Test^Phantom");
  std::free(text);
  EXPECT_NE(GetString(&obj, DCM_MAKETAG(0x0009, 0x0001), &text), DCM_NORMAL);
  EXPECT_STREQ(text, "unknown");
  std::free(text);
  double spacing[3] = {-1, -1, -1};
  double *sp = spacing;
  EXPECT_EQ(GetMultiDoubleFromString(&obj, DCM_MAKETAG(0x0028, 0x0030), &sp, 3), DCM_NORMAL);
  EXPECT_EQ(spacing[0], 1);
  EXPECT_EQ(spacing[1], 1);
  EXPECT_EQ(spacing[2], -1);
  unsigned short us = 0;
  EXPECT_EQ(GetUSFromUS(&obj, DCM_MAKETAG(0x0028, 0x0010), &us), DCM_NORMAL);
  EXPECT_EQ(us, 5);
  void *px = nullptr;
  size_t len = 0;
  EXPECT_EQ(GetPixelData(&obj, DCM_MAKETAG(0x7FE0, 0x0010), &px, &len), DCM_NORMAL);
  EXPECT_EQ(len, 5u * 7 * 2);
  std::free(px);
  DCM_CloseObject(&obj);

  // A file that is not DICOM ends the process in the readers by name.
  const std::string text2 = d.write("notdicom.dcm", std::string(400, 'q'));
  const ChildResult r = inChild([&] { GetElementFromFile(text2.c_str(), 0x0028, 0x0010); });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not a dicom file"), std::string::npos) << r.err;
}

// --- Diffusion parameters --------------------------------------------------------------------

TEST(DICOMRead, DiffusionParametersOfEachMaker) {
  NEED_PYDICOM();
  const double len101 = 1.01 / std::sqrt(0.36 + 0.64);
  const struct {
    const char *label, *maker;
    std::vector<std::array<double, 4>> dwi; // empty: no diffusion elements
    const char *extra, *env, *envValue;
    int code;
    double b, x, y, z; // b-value and RAS gradient
    bool warns;
  } cases[] = {
      {"siemens", "SIEMENS", {{1000, 0.6, 0.8, 0}}, "", nullptr, nullptr, 0, 1000, -0.6, -0.8, 0, false},
      {"siemens b0", "SIEMENS", {{0, 0, 0, 0}}, "", nullptr, nullptr, 0, 0, 0, 0, 0, false},
      {"siemens long", "SIEMENS", {{1000, 0.6 * len101, 0.8 * len101, 0}}, "", nullptr, nullptr, 0,
       1000, -0.6 * len101, -0.8 * len101, 0, true},
      {"siemens header", "SIEMENS", {{1000, 0.6, 0.8, 0}}, ", \"mosaic\": true, \"nodwitags\": true",
       "KQ_ALLOW_DWI_SIEMENS_ALT", "1", 0, 1000, -0.6, -0.8, 0, false},
      {"siemens header off", "SIEMENS", {{1000, 0.6, 0.8, 0}},
       ", \"mosaic\": true, \"nodwitags\": true", nullptr, nullptr, 0, 0, 0, 0, 0, false},
      {"ge", "GE MEDICAL SYSTEMS", {{1000, 0.6, 0.8, 0}}, "", nullptr, nullptr, 0, 1000, -0.6, -0.8,
       0, false},
      {"ge plain", "GE MEDICAL SYSTEMS", {}, "", nullptr, nullptr, 7, 0, 0, 0, 0, false},
      {"ge blank", "GE MEDICAL SYSTEMS ", {{1000, 0.6, 0.8, 0}}, "", nullptr, nullptr, 1, 0, 0, 0, 0,
       false},
      {"philips", "Philips Medical Systems", {{700, 0, 0.6, 0.8}}, "", nullptr, nullptr, 0, 700, 0,
       -0.6, 0.8, false},
      {"philips plain", "Philips Medical Systems", {}, "", nullptr, nullptr, 0, 0, 0, 0, 0, false},
      {"philips plain, KQ_LOAD_DWI", "Philips Medical Systems", {}, "", "KQ_LOAD_DWI", "1", 7, 0, 0,
       0, 0, false},
      {"other maker", "ACME", {{1000, 0.6, 0.8, 0}}, "", nullptr, nullptr, 1, 0, 0, 0, 0, false},
  };
  TempDir d;
  std::vector<std::pair<std::string, std::string>> series;
  for (const auto &c : cases) {
    Spec s;
    s.maker = c.maker;
    s.slices = 1;
    s.dwi = c.dwi;
    s.extra = c.extra;
    series.push_back({d.file(std::to_string(series.size())), s.json()});
  }
  const std::vector<std::string> files = kqtest::makeDicomSeries(series);
  ASSERT_EQ(files.size(), std::size(cases));
  for (size_t i = 0; i < files.size(); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.label);
    ScopedEnv env(c.env ? c.env : "KQ_TEST_UNUSED", c.envValue);
    DCM_OBJECT *obj = GetObjectFromFile(files[i].c_str(), 0);
    ASSERT_NE(obj, nullptr);
    double b = -1, x = -1, y = -1, z = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dcmGetDWIParams(obj, &b, &x, &y, &z), c.code);
    const std::string out = testing::internal::GetCapturedStdout();
    DCM_CloseObject(&obj);
    EXPECT_NEAR(b, c.b, 1e-9);
    EXPECT_NEAR(x, c.x, 1e-6);
    EXPECT_NEAR(y, c.y, 1e-6);
    EXPECT_NEAR(z, c.z, 1e-6);
    EXPECT_EQ(out.find("don't look like reasonable") != std::string::npos, c.warns) << out;
    if (c.code == 1)
      EXPECT_NE(out.find("ERROR: don't know how to get DWI parameters from --"), std::string::npos);
  }
}

// --- Siemens text protocol, mosaics and file information ----------------------------------

std::string taken(char *s) {
  std::string t = s ? s : "(null)";
  std::free(s);
  return t;
}

TEST(DICOMRead, SiemensProtocolIsFoundInTheFile) {
  NEED_PYDICOM();
  TempDir d;
  Spec s;
  s.slices = 1;
  s.extra = ", \"prefix\": \"-x\", \"protocol_extra\": [\"sTest.lValue = 1\", \"sTest.lValue\\t=\\t2\", "
            "\"sTest.alone\", \"sAutoAlign.dAAMatrix[0] = 0.5\", \"sAutoAlign.dAAMatrix[6] = -2\", "
            "\"sAutoAlign.dAAMatrix[15] = 1\"]";
  const std::string dcm = writeSeries(d, s).at(0);
  // The cached reader holds every block and lets the last line win; the
  // direct reader stops at the first.
  EXPECT_EQ(taken(SiemensAsciiTagEx(dcm.c_str(), "sTest.lValue", 0)), "2");
  EXPECT_EQ(taken(SiemensAsciiTag(dcm.c_str(), "sTest.lValue", 0)), "1");
  EXPECT_EQ(taken(SiemensAsciiTagEx(dcm.c_str(), "sSliceArray.lSize", 0)), "1");
  EXPECT_EQ(taken(SiemensAsciiTagEx(dcm.c_str(), "sTest.alone", 0)), "(null)");
  EXPECT_EQ(taken(SiemensAsciiTag(dcm.c_str(), "sTest.alone", 0)), "(null)");
  EXPECT_EQ(taken(SiemensAsciiTagEx(dcm.c_str(), "sTest.missing", 0)), "(null)");
  EXPECT_EQ(taken(SiemensAsciiTagEx(dcm.c_str(), "sTest.lValue", 1)), "(null)");
  {
    ScopedEnv direct("USE_SIEMENSASCIITAG", "1");
    EXPECT_EQ(taken(SiemensAsciiTagEx(dcm.c_str(), "sTest.lValue", 0)), "1");
  }
  testing::internal::CaptureStdout();
  MatrixPtr aa(sdcmAutoAlignMatrix(dcm.c_str()));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(aa, nullptr);
  EXPECT_NE(out.find("AutoAlign matrix detected"), std::string::npos);
  EXPECT_FLOAT_EQ(aa->rptr[1][1], 0.5f);
  EXPECT_FLOAT_EQ(aa->rptr[2][3], -2.0f);
  EXPECT_FLOAT_EQ(aa->rptr[4][4], 1.0f);
  EXPECT_FLOAT_EQ(aa->rptr[1][2], 0.0f);

  // A file name that begins with '-' is a file name.
  const std::string base = dcm.substr(dcm.rfind('/') + 1);
  ASSERT_EQ(base[0], '-');
  const ChildResult r = inChild([&] {
    if (chdir(d.dir().c_str()) != 0)
      std::exit(3);
    char *v = SiemensAsciiTagEx(base.c_str(), "sTest.lValue", 0);
    char *w = SiemensAsciiTag(base.c_str(), "sTest.lValue", 0);
    std::printf("[%s][%s]\n", v ? v : "", w ? w : "");
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[2][1]"), std::string::npos) << r.out;

  // The direct reader ends the process for a file that does not open.
  const ChildResult gone = inChild([&] { SiemensAsciiTag(d.file("gone.dcm").c_str(), "x", 0); });
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.out.find("ERROR: could not open dicom file"), std::string::npos) << gone.out;
}

TEST(DICOMRead, NumarisVersions) {
  const struct {
    const char *text;
    bool ok;
    int maj, min, minmin;
    const char *message;
  } cases[] = {{"syngo MR 4VA25A", true, 4, 2, 5, nullptr},
               {"syngo MR 2VA13A   ", true, 2, 1, 3, nullptr},
               {"MR 4VB17A", true, 4, 1, 7, nullptr},
               {"syngo MR B17", false, 0, 0, 0, "(len = 3 != 6)"},
               {"4VC25A", false, 0, 0, 0, "(VA or VB not in 2nd and 3rd)"},
               {"      ", false, 0, 0, 0, "(all blanks)"},
               {"VA25", false, 0, 0, 0, "(string len < 6)"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int maj = 0, min = 0, minmin = 0;
    testing::internal::CaptureStdout();
    char *v = sdcmExtractNumarisVer(c.text, &maj, &min, &minmin);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v != nullptr, c.ok);
    if (c.ok)
      EXPECT_EQ(std::vector<int>({maj, min, minmin}), std::vector<int>({c.maj, c.min, c.minmin}));
    else
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    std::free(v);
  }
}

TEST(DICOMRead, MosaicTilesAndAddresses) {
  NEED_PYDICOM();
  const struct {
    const char *label;
    bool mosaic;
    int slices;
    const char *extra, *env;
    int result, ncols, nrows, nslices, nframes;
  } cases[] = {
      {"36 images", true, 36, "", nullptr, 1, 7, 5, 36, 2},
      {"30 images", true, 30, "", nullptr, 1, 7, 5, 30, 2},
      {"from the protocol", true, 4, ", \"nomosaictag\": true", nullptr, 1, 7, 5, 4, 2},
      {"override", true, 36, "", "SDCM_ISMOSAIC_OVERRIDE", 0, -1, -1, -1, -1},
      {"one slice per file", false, 3, "", nullptr, 0, -1, -1, -1, -1},
  };
  TempDir d;
  std::vector<std::pair<std::string, std::string>> series;
  for (const auto &c : cases) {
    Spec s;
    s.mosaic = c.mosaic;
    s.slices = c.slices;
    s.frames = 2;
    s.extra = c.extra;
    series.push_back({d.file(std::to_string(series.size())), s.json()});
  }
  std::vector<std::string> files = kqtest::makeDicomSeries(series);
  ASSERT_EQ(files.size(), 4 * 2 + 2 * 3u);
  const size_t firstOf[] = {0, 2, 4, 6, 8}; // two files per mosaic series, six for the last
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.label);
    ScopedEnv env(c.env ? c.env : "KQ_TEST_UNUSED", c.env ? "0" : nullptr);
    int nc = -1, nr = -1, ns = -1, nf = -1;
    testing::internal::CaptureStdout();
    const int result = sdcmIsMosaic(files[firstOf[i]].c_str(), &nc, &nr, &ns, &nf);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::vector<int>({nc, nr, ns, nf}),
              std::vector<int>({c.ncols, c.nrows, c.nslices, c.nframes}));
  }

  const struct {
    int c, r, s, ncv, nrv, ncm, nrm;
    int rc, cm, rm, out;
  } addr[] = {{0, 0, 7, 64, 64, 384, 384, 0, 64, 64, 0},
              {3, 2, 0, 64, 64, 384, 384, 0, 3, 2, 0},
              {63, 63, 35, 64, 64, 384, 384, 0, 383, 383, 0},
              {0, 0, 36, 64, 64, 384, 384, 0, 0, 384, 1},
              {0, 0, 2, 7, 5, 21, 10, 0, 14, 0, 0},
              {0, 0, 3, 7, 5, 21, 10, 0, 0, 5, 0},
              {0, 0, 0, 64, 64, 100, 384, 1, -1, -1, -1},
              {0, 0, 0, 64, 64, 384, 100, 1, -1, -1, -1}};
  for (const auto &a : addr) {
    SCOPED_TRACE(testing::Message() << a.s << " in " << a.ncm << "x" << a.nrm);
    int cm = -1, rm = -1, out = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(VolSS2MosSS(a.c, a.r, a.s, a.ncv, a.nrv, a.ncm, a.nrm, &cm, &rm, &out), a.rc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!err.empty(), a.rc != 0) << err;
    if (a.rc == 0)
      EXPECT_EQ(std::vector<int>({cm, rm, out}), std::vector<int>({a.cm, a.rm, a.out}));
  }
}

TEST(DICOMRead, SiemensFileInformation) {
  NEED_PYDICOM();
  TempDir d;
  Spec m;
  m.mosaic = true;
  m.frames = 2;
  m.iop = kOblique;
  m.spacing = {1.5, 2};
  m.step = 3;
  m.dwi = {{0, 0, 0, 0}, {1000, 0.6, 0.8, 0}};
  Spec plain;
  plain.slices = 2;
  plain.extra = ", \"protocol\": false, \"series\": null, \"ti\": 900, \"flip\": 30";
  const std::vector<std::string> files =
      kqtest::makeDicomSeries({{d.file("m"), m.json()}, {d.file("p"), plain.json()}});
  ASSERT_EQ(files.size(), 4u);
  testing::internal::CaptureStdout();
  SDCMFILEINFO *mi = GetSDCMFileInfo(files[1].c_str()); // the second frame
  SDCMFILEINFO *pi = GetSDCMFileInfo(files[2].c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(mi, nullptr) << out;
  ASSERT_NE(pi, nullptr) << out;
  EXPECT_EQ(mi->SeriesNo, 3);
  EXPECT_EQ(mi->RunNo, 2);
  EXPECT_EQ(mi->ImageNo, 2);
  EXPECT_EQ(mi->ErrorFlag, 0);
  EXPECT_EQ(mi->IsMosaic, 1);
  EXPECT_EQ(mi->NImageRows, 10);
  EXPECT_EQ(mi->NImageCols, 14);
  EXPECT_EQ(std::vector<int>(mi->VolDim, mi->VolDim + 3), std::vector<int>({7, 5, 4}));
  EXPECT_FLOAT_EQ(mi->VolRes[0], 2);
  EXPECT_FLOAT_EQ(mi->VolRes[1], 1.5);
  EXPECT_FLOAT_EQ(mi->VolRes[2], 3);
  EXPECT_EQ(mi->lRep, 1);
  EXPECT_EQ(mi->NFrames, 2);
  EXPECT_STREQ(mi->PhEncDir, "COL");
  EXPECT_STREQ(mi->Protocol, "test");
  EXPECT_NEAR(mi->FlipAngle, M_PI / 2, 1e-6);
  EXPECT_FLOAT_EQ(mi->EchoTime, 30);
  EXPECT_FLOAT_EQ(mi->InversionTime, -1);
  EXPECT_DOUBLE_EQ(mi->bval, 1000);
  const Geometry g = expectedGeometry(m);
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(mi->Vc[i], g.x[i], 1e-6);
    EXPECT_NEAR(mi->Vr[i], g.y[i], 1e-6);
    EXPECT_NEAR(mi->Vs[i], g.z[i], 1e-6);
  }
  EXPECT_NEAR(mi->bvecx, -0.6, 1e-9);
  EXPECT_NEAR(mi->bvecy, -0.8, 1e-9);
  // No series number: flagged; no protocol: the slice direction from the
  // in-plane axes.
  EXPECT_EQ(pi->ErrorFlag, 1);
  EXPECT_EQ(pi->SeriesNo, 0);
  EXPECT_EQ(pi->RunNo, -1);
  EXPECT_EQ(pi->IsMosaic, 0);
  EXPECT_NE(out.find("WARNING: No Series Number (20,11) found in " + files[2]), std::string::npos);
  EXPECT_EQ(std::vector<float>(pi->Vs, pi->Vs + 3), std::vector<float>({0, 0, -1}));
  EXPECT_FLOAT_EQ(pi->InversionTime, 900);
  EXPECT_NEAR(pi->FlipAngle, M_PI / 6, 1e-6);
  EXPECT_EQ(std::vector<int>(pi->VolDim, pi->VolDim + 2), std::vector<int>({7, 5}));
  FILE *fp = std::tmpfile();
  DumpSDCMFileInfo(fp, mi);
  std::rewind(fp);
  std::string dump;
  for (int ch; (ch = std::fgetc(fp)) != EOF;)
    dump.push_back(static_cast<char>(ch));
  std::fclose(fp);
  EXPECT_NE(dump.find("\tVolDim              7        5        4 \n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\tFlipAngle         90\n"), std::string::npos) << dump;
  FreeSDCMFileInfo(&mi);
  FreeSDCMFileInfo(&pi);
  EXPECT_EQ(mi, nullptr);
}

} // namespace
