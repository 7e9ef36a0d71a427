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
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "diag.h"
#include "dti.h"
#include "matrix.h"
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
#include "output_checks.h"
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
  int base = 0, bits = 16;
  bool signedSamples = false, wide = false, largest = false;
  std::vector<std::array<double, 4>> dwi; // b and LPS gradient per frame
  std::string extra;                      // more JSON members, with a leading comma

  std::string json() const {
    std::ostringstream o;
    o.precision(10);
    o << "{\"maker\": \"" << maker << "\", \"series\": " << series << ", \"rows\": " << rows
      << ", \"cols\": " << cols << ", \"slices\": " << slices << ", \"frames\": " << frames
      << ", \"step\": " << step << ", \"base\": " << base << ", \"bits\": " << bits
      << ", \"mosaic\": " << (mosaic ? "true" : "false") << ", \"signed\": " << flag(signedSamples)
      << ", \"wide\": " << flag(wide) << ", \"largest\": " << flag(largest) << ", \"iop\": [";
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
  static const char *flag(bool b) { return b ? "true" : "false"; }
};

// An oblique orientation: 15 degrees about x after 25 about z.
const std::array<double, 6> kOblique{
    {0.90630779, 0.40821789, 0.10938165, -0.42261826, 0.87542610, 0.23456972}};

int pixel(const Spec &s, int c, int r, int slice, int frame) {
  const int v = s.base + 7 * c + 13 * r + 101 * slice + 1009 * frame;
  return s.signedSamples ? v : v % (s.bits == 8 ? 256 : s.wide ? 65536 : 4096);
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

// One single-slice file of the default series (with more JSON members) in
// dir; empty when the generator failed.
std::string oneFile(const TempDir &dir, const std::string &extra = "") {
  Spec s;
  s.slices = 1;
  s.extra = extra;
  const std::vector<std::string> files = writeSeries(dir, s);
  return files.empty() ? std::string() : files[0];
}

// One series per case, each in its own folder (dir/0, dir/1, ...), written
// with one start of the generator from spec(case); the folders, empty when
// the generator failed.
template <typename Cases, typename SpecOf>
std::vector<std::string> writeEach(const TempDir &dir, const Cases &cases, SpecOf spec) {
  std::vector<std::pair<std::string, std::string>> series;
  std::vector<std::string> folders;
  for (const auto &c : cases) {
    folders.push_back(dir.file(std::to_string(folders.size())));
    series.push_back({folders.back(), spec(c).json()});
  }
  std::string err;
  if (kqtest::makeDicomSeries(series, &err).empty()) {
    ADD_FAILURE() << err;
    folders.clear();
  }
  return folders;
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

// The volume reader's DICOM paths: its own loaders (Siemens or generic by
// the file), the older generic reader, the converter switch.
enum How { kLoader, kOlder, kConverter };

// readVolume through one path; the switches are restored afterwards.
void readVolumeBy(Read *r, const std::string &name, How how) {
  UseDICOMRead2 = how == kOlder ? 0 : 1;
  UseDICOMRead3 = how == kConverter ? 1 : 0;
  readVolume(r, name);
  UseDICOMRead2 = 1;
  UseDICOMRead3 = 0;
}

// Runs fn in a child process (for the conditions that end the process); a
// sanitizer's report in the child fails the test (its exit status could
// pass for the readers' own).
ChildResult inChild(const std::function<void()> &fn) {
  ChildResult r = kqtest::runChild(fn);
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
  return r;
}

// --- File tests and the element layer --------------------------------------------------------

TEST(DICOMRead, FileTestsAnswerAndCacheTheLastName) {
  NEED_PYDICOM();
  TempDir d;
  const std::string dcm = oneFile(d);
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
  // The answer for the last name is kept while its file stays the same; a
  // file written anew under that name is tested again, so the element
  // readers behind IsSiemensDICOM never meet a file that is no DICOM file
  // (they would end the process); in debug mode every call opens the file
  // and says so.
  const std::string copy = d.file("copy.dcm");
  ASSERT_EQ(std::system(("cp " + dcm + " " + copy).c_str()), 0);
  EXPECT_EQ(IsDICOM(copy.c_str()), 1);
  EXPECT_EQ(IsDICOM(copy.c_str()), 1);
  d.write("copy.dcm", "no longer DICOM");
  EXPECT_EQ(IsDICOM(copy.c_str()), 0);
  EXPECT_EQ(IsSiemensDICOM(copy.c_str()), 0);
  ASSERT_EQ(std::system(("cp " + dcm + " " + copy).c_str()), 0);
  EXPECT_EQ(IsDICOM(copy.c_str()), 1);
  d.write("copy.dcm", "no longer DICOM");
  ScopedEnv debug("KQ_DICOM_DEBUG", "1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(IsDICOM(copy.c_str()), 0);
  EXPECT_EQ(IsDICOM(dcm.c_str()), 1);
  const std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_NE(trace.find("Entering IsDICOM (" + copy + ")\nthe elements of " + copy +
                       " do not lie in the file in order\nLeaving IsDICOM (" + copy + ")\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Entering IsDICOM (" + dcm + ")\nOpening " + dcm + " as part10\nLeaving"),
            std::string::npos)
      << trace;
}

// A Part-10 file without meta information: the modality, then a sequence
// or encapsulated pixel data of undefined length, ended by delimiters whose
// length field is given.
std::string delimitedFile(bool pixels, uint32_t itemDelimiter, uint32_t sequenceDelimiter) {
  std::string f(128, '\0');
  f += "DICM";
  auto u16 = [&f](uint16_t v) { f += static_cast<char>(v & 0xFF), f += static_cast<char>(v >> 8); };
  auto u32 = [&u16](uint32_t v) { u16(static_cast<uint16_t>(v)), u16(static_cast<uint16_t>(v >> 16)); };
  auto tag = [&u16, &u32](uint16_t g, uint16_t e, uint32_t length) { u16(g), u16(e), u32(length); };
  u16(0x0008), u16(0x0060), f += "CS", u16(2), f += "MR";
  u16(pixels ? 0x7FE0 : 0x0008), u16(pixels ? 0x0010 : 0x1140), f += pixels ? "OB" : "SQ", u16(0);
  u32(0xFFFFFFFFu);
  if (pixels) {
    tag(0xFFFE, 0xE000, 0); // the offset table
  } else {
    tag(0xFFFE, 0xE000, 0xFFFFFFFFu);
    tag(0xFFFE, 0xE00D, itemDelimiter);
  }
  tag(0xFFFE, 0xE0DD, sequenceDelimiter);
  return f;
}

TEST(DICOMRead, DelimitersWithALengthAreNoDicom) {
  TempDir d;
  const struct {
    const char *label;
    bool pixels;
    uint32_t item, sequence;
    int yes;
  } cases[] = {{"pixel data", true, 0, 0, 1},
               {"pixel data, delimiter of 0xFFFF", true, 0, 0xFFFF, 0},
               {"pixel data, delimiter of 2^31-1", true, 0, 0x7FFFFFFF, 0},
               {"sequence", false, 0, 0, 1},
               {"sequence, delimiter of 0xFFFF", false, 0, 0xFFFF, 0},
               {"item delimiter of 0xFFFF", false, 0xFFFF, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = d.write("d.dcm", delimitedFile(c.pixels, c.item, c.sequence));
    // In a child: the library's file reader crashed on such files.
    const ChildResult r = inChild([&] { _exit(IsDICOM(name.c_str())); });
    EXPECT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.status, c.yes);
  }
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
  const std::vector<std::string> folders = writeEach(d, cases, [](const auto &c) {
    Spec s;
    s.maker = c.maker;
    s.slices = 1;
    return s;
  });
  ASSERT_EQ(folders.size(), std::size(cases));
  for (size_t i = 0; i < folders.size(); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.maker);
    const std::string dcm = folders[i] + "/im9999.dcm";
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
  // Binary elements longer than one value, and an empty one.
  const std::string dcm =
      oneFile(d, ", \"extra\": [[\"00189089\", \"FD\", [0.25, -0.5, 0.75]], [\"00281101\", "
                 "\"US\", [4096, 0, 16]], [\"00209157\", \"UL\", [1, 2, 3, 4]], [\"00280106\", "
                 "\"US\", null]]");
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

  // A file rewritten in between is read again.
  TempDir d2;
  Spec other;
  other.slices = 1;
  other.series = 11;
  other.rows = 3;
  const std::string replacement = writeSeries(d2, other).at(0);
  EXPECT_EQ(dcmGetSeriesNo(dcm.c_str()), 3);
  ASSERT_EQ(std::rename(replacement.c_str(), dcm.c_str()), 0);
  EXPECT_EQ(dcmGetSeriesNo(dcm.c_str()), 11);
  EXPECT_EQ(dcmGetNRows(dcm.c_str()), 3);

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
  const std::vector<std::string> folders = writeEach(d, cases, [](const auto &c) {
    Spec s;
    s.maker = c.maker;
    s.slices = 1;
    s.dwi = c.dwi;
    s.extra = c.extra;
    return s;
  });
  ASSERT_EQ(folders.size(), std::size(cases));
  for (size_t i = 0; i < folders.size(); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.label);
    ScopedEnv env(c.env ? c.env : "KQ_TEST_UNUSED", c.envValue);
    DCM_OBJECT *obj = GetObjectFromFile((folders[i] + "/im9999.dcm").c_str(), 0);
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
    if (c.code == 1) {
      EXPECT_NE(out.find("ERROR: don't know how to get DWI parameters from --"), std::string::npos);
    }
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
  const std::string dcm = oneFile(
      d, ", \"prefix\": \"-x\", \"protocol_extra\": [\"sTest.lValue = 1\", "
         "\"sTest.lValue\\t=\\t2\", \"sTest.alone\", \"sAutoAlign.dAAMatrix[0] = 0.5\", "
         "\"sAutoAlign.dAAMatrix[6] = -2\", \"sAutoAlign.dAAMatrix[15] = 1\"]");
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

TEST(DICOMRead, MosaicTiles) {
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
  const std::vector<std::string> folders = writeEach(d, cases, [](const auto &c) {
    Spec s;
    s.mosaic = c.mosaic;
    s.slices = c.slices;
    s.frames = 2;
    s.extra = c.extra;
    return s;
  });
  ASSERT_EQ(folders.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.label);
    ScopedEnv env(c.env ? c.env : "KQ_TEST_UNUSED", c.env ? "0" : nullptr);
    int nc = -1, nr = -1, ns = -1, nf = -1;
    testing::internal::CaptureStdout();
    const int result = sdcmIsMosaic((folders[i] + "/im9999.dcm").c_str(), &nc, &nr, &ns, &nf);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::vector<int>({nc, nr, ns, nf}),
              std::vector<int>({c.ncols, c.nrows, c.nslices, c.nframes}));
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

// --- Series through the volume reader --------------------------------------------------------

// The b-vector of frame f in voxel coordinates: the RAS gradient along the
// volume's three axes.
std::array<double, 3> voxelGradient(const Spec &s, int f) {
  const Geometry g = expectedGeometry(s);
  const double ras[3] = {-s.dwi[f][1], -s.dwi[f][2], s.dwi[f][3]};
  std::array<double, 3> v{};
  for (int i = 0; i < 3; i++)
    v[0] += g.x[i] * ras[i], v[1] += g.y[i] * ras[i], v[2] += g.z[i] * ras[i];
  return v;
}

void expectBTable(const MRI *m, const Spec &s) {
  if (s.dwi.empty()) {
    EXPECT_EQ(m->bvals, nullptr);
    return;
  }
  ASSERT_NE(m->bvals, nullptr);
  ASSERT_NE(m->bvecs, nullptr);
  ASSERT_EQ(m->bvals->rows, m->nframes);
  EXPECT_EQ(m->bvec_space, BVEC_SPACE_VOXEL);
  for (int f = 0; f < m->nframes; f++) {
    EXPECT_FLOAT_EQ(m->bvals->rptr[f + 1][1], s.dwi[f][0]) << f;
    const std::array<double, 3> v = voxelGradient(s, f);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(m->bvecs->rptr[f + 1][i + 1], v[i], 1e-5) << f << " " << i;
  }
}

struct SeriesCase {
  const char *label;
  Spec spec;
  float tr;
};

Spec obliqueSiemens() {
  Spec s;
  s.frames = 2;
  s.iop = kOblique;
  s.spacing = {1.5, 2};
  s.step = 3;
  return s;
}

Spec mosaicSiemens() {
  Spec s = obliqueSiemens();
  s.mosaic = true;
  s.slices = 5;
  s.frames = 3;
  s.dwi = {{0, 0, 0, 0}, {1000, 0.6, 0.8, 0}, {1000, 0, 0.6, 0.8}};
  s.extra = ", \"software\": \"syngo MR 2VA13A\"";
  return s;
}

TEST(DICOMRead, SiemensSeriesBecomeVolumes) {
  NEED_PYDICOM();
  Spec implicit;
  implicit.extra = ", \"implicit\": true";
  implicit.slices = 3;
  Spec dwi = obliqueSiemens();
  dwi.frames = 3;
  dwi.dwi = {{0, 0, 0, 0}, {1000, 0.6, 0.8, 0}, {2000, 0, -0.6, 0.8}};
  Spec bytes = obliqueSiemens(), mosaicBytes = mosaicSiemens();
  bytes.bits = mosaicBytes.bits = 8;
  const SeriesCase cases[] = {{"oblique, two frames", obliqueSiemens(), 2000},
                              {"implicit VR", implicit, 2000},
                              {"diffusion, one slice per file", dwi, 2000},
                              {"mosaic", mosaicSiemens(), 5 * 2000},
                              {"bytes, two frames", bytes, 2000},
                              {"mosaic of bytes", mosaicBytes, 5 * 2000}};
  TempDir d;
  const std::vector<std::string> folders =
      writeEach(d, cases, [](const SeriesCase &c) { return c.spec; });
  ASSERT_EQ(folders.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string folder = folders[i];
    Read r;
    readVolume(&r, folder + "/im9999.dcm");
    ASSERT_NE(r.mri, nullptr) << r.out << r.err;
    EXPECT_NE(r.out.find("mriio: starting sdcmLoadVolume()"), std::string::npos);
    EXPECT_EQ(r.mri->type, MRI_INT16);
    EXPECT_EQ(r.mri->nframes, c.spec.frames);
    expectGeometry(r.mri, c.spec);
    expectVoxels(r.mri, c.spec);
    expectBTable(r.mri, c.spec);
    EXPECT_FLOAT_EQ(r.mri->tr, c.tr);
    EXPECT_FLOAT_EQ(r.mri->te, 30);
    EXPECT_NEAR(r.mri->flip_angle, M_PI / 2, 1e-6);
    EXPECT_FLOAT_EQ(r.mri->field_strength, 3);
    EXPECT_STREQ(r.mri->pe_direction, "COL");
    EXPECT_STREQ(DICOMReadFirstDicomFile, (folder + "/im9999.dcm").c_str());
  }
}

TEST(DICOMRead, SiemensFramesAreSelected) {
  NEED_PYDICOM();
  TempDir d;
  Spec m = mosaicSiemens();
  Spec p = obliqueSiemens();
  p.frames = 3;
  const std::vector<std::string> files =
      kqtest::makeDicomSeries({{d.file("m"), m.json()}, {d.file("p"), p.json()}});
  ASSERT_FALSE(files.empty());
  const struct {
    const Spec *spec;
    const char *folder, *frames;
    int first, n;
  } cases[] = {{&m, "m", "#1", 1, 1},   {&m, "m", "#1:2", 1, 2}, {&m, "m", "#0", 0, 1},
               {&p, "p", "#2", 2, 1},   {&p, "p", "#0:1", 0, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.folder) + c.frames);
    Read r;
    readVolume(&r, d.file(c.folder) + "/im9999.dcm" + c.frames);
    ASSERT_NE(r.mri, nullptr) << r.out << r.err;
    EXPECT_EQ(r.mri->nframes, c.n);
    expectVoxels(r.mri, *c.spec, c.first);
  }
  Read beyond;
  readVolume(&beyond, d.file("m") + "/im9999.dcm#3");
  EXPECT_EQ(beyond.mri, nullptr);
  EXPECT_NE(beyond.out.find("ERROR: only has 3 frames (0 - 2) but called for 3"), std::string::npos)
      << beyond.out;
}

TEST(DICOMRead, SiemensSeriesOfOneFolderAndTheirValues) {
  NEED_PYDICOM();
  TempDir d;
  Spec a;
  a.slices = 3;
  Spec b = a;
  b.series = 5;
  b.base = 500;
  b.extra = ", \"prefix\": \"other\"";
  Spec scaled = a;
  scaled.extra = ", \"slope\": 2, \"intercept\": -10";
  Spec large = a;
  large.extra = ", \"extra\": [[\"00280107\", \"US\", 40000]]";
  const std::vector<std::string> files = kqtest::makeDicomSeries(
      {{d.dir(), a.json()}, {d.dir(), b.json()}, {d.file("s"), scaled.json()},
       {d.file("l"), large.json()}});
  ASSERT_EQ(files.size(), 12u);
  // Only the files of the given file's series are read.
  Read r;
  readVolume(&r, d.file("other9999.dcm"));
  ASSERT_NE(r.mri, nullptr) << r.out << r.err;
  EXPECT_EQ(r.mri->depth, 3);
  expectVoxels(r.mri, b);
  EXPECT_NE(r.err.find("INFO: found 3 files in series"), std::string::npos) << r.err;

  // Rescaling, unless switched off; a large pixel value makes floats.
  Read s;
  readVolume(&s, d.file("s") + "/im9999.dcm");
  ASSERT_NE(s.mri, nullptr) << s.out;
  EXPECT_EQ(s.mri->type, MRI_FLOAT);
  EXPECT_NE(s.out.find("INFO: applying rescale intercept and slope"), std::string::npos);
  EXPECT_EQ(MRIgetVoxVal(s.mri, 2, 1, 2, 0), 2 * pixel(scaled, 2, 1, 2, 0) - 10);
  {
    ScopedEnv off("KQ_RESCALE_DICOM", "0");
    Read raw;
    readVolume(&raw, d.file("s") + "/im9999.dcm");
    ASSERT_NE(raw.mri, nullptr);
    EXPECT_EQ(raw.mri->type, MRI_INT16);
    expectVoxels(raw.mri, scaled);
  }
  Read l;
  readVolume(&l, d.file("l") + "/im9999.dcm");
  ASSERT_NE(l.mri, nullptr);
  EXPECT_EQ(l.mri->type, MRI_FLOAT);
  expectVoxels(l.mri, large);
}

// Reads file and prints "volume <depth> <frames> bad <n>", n the voxels that
// differ from the series: a mosaic stored in reverse slice order has its
// tiles in the other order; merged positions make frames of one slice.
void reportRead(const std::string &file, const Spec &s, bool reversed) {
  MRI *m = MRIread(file.c_str());
  if (!m)
    std::exit(4);
  int bad = 0;
  for (int f = 0; f < m->nframes; f++)
    for (int k = 0; k < m->depth; k++)
      for (int row = 0; row < m->height; row++)
        for (int col = 0; col < m->width; col++) {
          const int slice = reversed ? m->depth - 1 - k : m->depth == 1 ? f : k;
          const int frame = m->depth == 1 ? 0 : f;
          bad += MRIgetVoxVal(m, col, row, k, f) != pixel(s, col, row, slice, frame);
        }
  std::printf("\nvolume %d %d bad %d\n", m->depth, m->nframes, bad);
  MRIfree(&m);
}

// Two slices half a millimetre apart.
Spec closeSlices() {
  Spec s;
  s.slices = 2;
  s.step = 0.5;
  return s;
}

// Runs the loader cuts short, positions it merges by its tolerance, and
// mosaics the scanner stored in reverse slice order. Each read runs in a
// child in its own working directory (a cut series leaves its file dump
// there); the tolerance is read once per process, so the read that sets it
// runs in a new start of this test program.
TEST(DICOMRead, SiemensRunsAreCutMergedOrReversed) {
  NEED_PYDICOM();
  if (const char *file = std::getenv("KQ_TEST_TOLERANCE_READ")) {
    reportRead(file, closeSlices(), false);
    return;
  }
  Spec cut;
  cut.slices = 3;
  cut.frames = 2;
  cut.extra = ", \"drop\": [5]"; // the second frame of the last slice
  const Spec close = closeSlices();
  Spec shortMosaic = mosaicSiemens();
  shortMosaic.frames = 2;
  shortMosaic.dwi.clear();
  shortMosaic.extra += ", \"protocol_extra\": [\"lRepetitions = 9\"]";
  Spec reversed = mosaicSiemens();
  reversed.dwi.clear();
  reversed.extra += ", \"protocol_extra\": [\"sSliceArray.ucImageNumbTra = 0x1\"]";
  const struct {
    const char *label;
    const Spec *spec;
    const char *thresh; // a new start of the program with this tolerance
    int depth, frames;
    bool reversed;
    std::vector<std::string> messages; // on standard output or error
    bool dump;                         // fileinfo.txt written
  } cases[] = {
      {"last slice short of a frame", &cut, nullptr, 2, 2, false,
       {"WARNING: Run 2 appears to be truncated\n  Slice = 2, nthframe = 1, nframes = 2, 0\n",
        "ERROR: nlist (5) > nslices (2) x frames (2)\n"},
       true},
      {"positions within the tolerance", &close, "1", 1, 2, false,
       {"sdfiSameSlicePos() eps = 1.000000\n"}, false},
      {"positions beyond the default tolerance", &close, nullptr, 2, 1, false, {}, false},
      {"mosaic run shorter than its repetitions", &shortMosaic, nullptr, 5, 2, false,
       {"WARNING: Run 1 appears to be truncated\n  Files Found: 2, Files Expected (lRep+1): 10\n"},
       false},
      {"mosaic stored in reverse slice order", &reversed, nullptr, 5, 3, true,
       {"INFO: detected a Siemens slice order reversal in mosaic"}, false},
  };
  TempDir d;
  const std::vector<std::string> folders =
      writeEach(d, cases, [](const auto &c) { return *c.spec; });
  ASSERT_EQ(folders.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string work = d.file("work" + std::to_string(i));
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    const std::string file = folders[i] + "/im9999.dcm";
    ChildResult r;
    if (c.thresh) {
      kqtest::ProgramStart how;
      how.env = {{"KQ_SAME_SLICE_THRESH", c.thresh}, {"KQ_TEST_TOLERANCE_READ", file.c_str()}};
      r = kqtest::runProgramWith("/proc/self/exe",
                                 {"--gtest_filter=DICOMRead.SiemensRunsAreCutMergedOrReversed"}, how);
    } else {
      r = inChild([&] {
        if (chdir(work.c_str()) != 0)
          std::exit(3);
        reportRead(file, *c.spec, c.reversed);
        std::exit(0);
      });
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nvolume " + std::to_string(c.depth) + " " + std::to_string(c.frames) +
                         " bad 0\n"),
              std::string::npos)
        << r.out;
    for (const std::string &m : c.messages)
      EXPECT_NE((r.out + r.err).find(m), std::string::npos) << m << "\n" << r.out << r.err;
    struct stat st;
    EXPECT_EQ(stat((work + "/fileinfo.txt").c_str(), &st) == 0, c.dump);
  }
}

TEST(DICOMRead, DiffusionSeriesWriteTheirSideFiles) {
  NEED_PYDICOM();
  TempDir d;
  Spec s;
  s.slices = 2;
  s.frames = 3;
  s.dwi = {{0, 0, 0, 0}, {1000, 0.6, 0.8, 0}, {1000, 0, 0.6, 0.8}};
  ASSERT_EQ(writeSeries(d, s).size(), 6u);
  const struct {
    const char *space, *bvecs, *text;
  } cases[] = {{nullptr, "out.voxel_space.bvecs",
                "0.00000000000000 0.00000000000000 0.00000000000000\n"
                "0.60000002384186 0.80000001192093 0.00000000000000\n"
                "0.00000000000000 0.60000002384186 0.80000001192093\n"},
               {"1", "out.scanner_space.bvecs",
                "0.00000000000000 0.00000000000000 0.00000000000000\n"
                "-0.60000002384186 -0.80000001192093 0.00000000000000\n"
                "-0.00000000000000 -0.60000002384186 0.80000001192093\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bvecs);
    ScopedEnv space("KQ_DESIRED_BVEC_SPACE", c.space);
    Read r;
    readVolume(&r, d.file("im9999.dcm"));
    ASSERT_NE(r.mri, nullptr) << r.out;
    TempDir out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(MRIwrite(r.mri, out.file("out.qvz").c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Saving bvals and bvecs"),
              std::string::npos);
    EXPECT_EQ(kqtest::readText(out.file("out.bvals")), "0.000000\n1000.000000\n1000.000000\n");
    EXPECT_EQ(kqtest::readText(out.file(c.bvecs)), c.text);
  }
}

TEST(DICOMRead, DicomFilesNamedLikeImaFilesAreReadAsDicom) {
  NEED_PYDICOM();
  TempDir d;
  Spec s;
  s.slices = 2;
  s.extra = ", \"prefix\": \"1-2-\"";
  const std::vector<std::string> files = writeSeries(d, s);
  ASSERT_EQ(files.size(), 2u);
  const std::string ima = d.file("1-2-9999.ima");
  ASSERT_EQ(std::rename(files[0].c_str(), ima.c_str()), 0);
  ASSERT_EQ(std::rename(files[1].c_str(), d.file("1-2-9998.ima").c_str()), 0);
  EXPECT_EQ(mri_identify(ima.c_str()), VOLFMT_SIEMENS_IMA);
  Read r;
  readVolume(&r, ima);
  ASSERT_NE(r.mri, nullptr) << r.out << r.err;
  EXPECT_NE(r.out.find("INFO: this looks like a dicom, not an old Siemens .ima file"),
            std::string::npos);
  expectGeometry(r.mri, s);
  expectVoxels(r.mri, s);
}

// --- Compressed series and the decompression helper ------------------------------------------

// Compresses every file of a series with a dcmtk tool into folder out.
std::vector<std::string> compressed(const std::vector<std::string> &files, const std::string &out,
                                    const std::vector<std::string> &tool) {
  std::vector<std::string> names;
  mkdir(out.c_str(), 0700);
  for (const std::string &f : files) {
    const std::string to = out + f.substr(f.rfind('/'));
    std::vector<std::string> args(tool.begin() + 1, tool.end());
    args.push_back(f);
    args.push_back(to);
    const ChildResult r = kqtest::runProgram(tool[0], args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    names.push_back(to);
  }
  return names;
}

// A Siemens series of 3 slices and 2 frames and a GE one of 3 slices,
// compressed by dcmtk into d: RLE and lossless JPEG Siemens files ("srle",
// "sjpeg"), lossless JPEG GE files ("gjpeg").
struct CompressedSeries {
  Spec siemens, ge;
  explicit CompressedSeries(const TempDir &d) : siemens(obliqueSiemens()) {
    siemens.slices = 3;
    ge = siemens;
    ge.maker = "GE MEDICAL SYSTEMS";
    ge.frames = 1;
    ge.base = 77;
    const std::vector<std::string> files =
        kqtest::makeDicomSeries({{d.file("s"), siemens.json()}, {d.file("g"), ge.json()}});
    EXPECT_EQ(files.size(), 9u);
    if (files.size() != 9u)
      return;
    const std::vector<std::string> s(files.begin(), files.begin() + 6),
        g(files.begin() + 6, files.end());
    const std::string rle = "/usr/bin/dcmcrle", jpeg = "/usr/bin/dcmcjpeg";
    compressed(s, d.file("srle"), {rle});
    compressed(s, d.file("sjpeg"), {jpeg, "+e1"});
    compressed(g, d.file("gjpeg"), {jpeg, "+e1"});
  }
};

TEST(DICOMRead, CompressedSeriesGoThroughTheHelper) {
  NEED_PYDICOM();
  if (!kqtest::haveTool("dcmcrle") || !kqtest::haveTool("dcmcjpeg"))
    GTEST_SKIP() << "dcmtk not available";
  TempDir d, scratch;
  const CompressedSeries series(d);
  const Spec &siemens = series.siemens, &ge = series.ge;
  ScopedEnv tmp("KQ_TMPDIR", scratch.dir().c_str());
  const struct {
    const char *folder, *message;
    const Spec *spec;
  } cases[] = {{"srle", "RLE compressed, decompressing", &siemens},
               {"sjpeg", "JPEG compressed, decompressing", &siemens},
               {"gjpeg", "JPEG compressed, decompressing", &ge}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    Read r;
    readVolume(&r, d.file(c.folder) + "/im9999.dcm");
    ASSERT_NE(r.mri, nullptr) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos);
    EXPECT_NE(r.out.find("kqdcmdecompress --i " + d.file(c.folder) + "/im"), std::string::npos);
    expectGeometry(r.mri, *c.spec);
    expectVoxels(r.mri, *c.spec);
  }
  // Every decompressed file and its log are gone again.
  EXPECT_EQ(kqtest::runProgram("/bin/ls", {"-A", scratch.dir()}).out, "");
}

// A program of the build that reads a volume and writes it again: waymarker,
// drawing a path that lies far outside the volume, so nothing is drawn.
struct VolumeCopier {
  const TempDir &dir;
  std::string label = dir.write("far.label", "#!ascii label vox2ras=scanner\n2\n"
                                             "-1 1000 1000 1000 0\n-1 1001 1000 1000 0\n");
  static std::string built() { return std::string(KQ_TEST_BIN_DIR) + "/waymarker"; }
  // A copy of the program in dir/folder, with a stand-in helper script
  // beside it when one is given.
  std::string copyInto(const std::string &folder, const std::string &helper = "") const {
    mkdir(dir.file(folder).c_str(), 0700);
    const std::string copy = dir.file(folder + "/waymarker");
    EXPECT_EQ(kqtest::runProgram("/bin/cp", {built(), copy}).status, 0);
    if (!helper.empty()) {
      dir.write(folder + "/kqdcmdecompress", helper);
      chmod(dir.file(folder + "/kqdcmdecompress").c_str(), 0700);
    }
    return copy;
  }
  // Runs the command (the program, or what starts it, and its first
  // arguments) on the series of dcm into out, with only the system's folders
  // on the search path and tmp as the temporary folder.
  ChildResult run(const std::vector<std::string> &command, const std::string &dcm,
                  const std::string &out, const std::string &tmp) const {
    std::vector<std::string> args(command.begin() + 1, command.end());
    args.insert(args.end(), {label, dcm, "1", out});
    return kqtest::runProgram(command[0], args,
                              {{"PATH", "/usr/bin:/bin"},
                               {"TMPDIR", tmp.c_str()},
                               {"KQ_TMPDIR", nullptr},
                               {"TMP", nullptr},
                               {"TEMP", nullptr},
                               {"TEMPDIR", nullptr}});
  }
};

std::string folderListing(const std::string &dir) {
  return kqtest::runProgram("/bin/ls", {"-A", dir}).out;
}

// A program of the build finds the helper beside it, with nothing of the
// build on the search path; a copy elsewhere uses the helper beside it
// first, and one that finds none anywhere says so. The temporary folder is
// left as it was.
TEST(DICOMRead, ProgramsFindTheHelperBesideThem) {
  NEED_PYDICOM();
  if (!kqtest::haveTool("dcmcrle") || !kqtest::haveTool("dcmcjpeg"))
    GTEST_SKIP() << "dcmtk not available";
  TempDir d, scratch;
  const CompressedSeries series(d);
  VolumeCopier copier{d};
  const struct {
    const char *folder;
    const Spec *spec;
  } cases[] = {{"sjpeg", &series.siemens}, {"srle", &series.siemens}, {"gjpeg", &series.ge}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string out = d.file(std::string(c.folder) + ".nii");
    const ChildResult r =
        copier.run({VolumeCopier::built()}, d.file(c.folder) + "/im9999.dcm", out, scratch.dir());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("compressed, decompressing"), std::string::npos) << r.out;
    MRI *m = MRIread(out.c_str());
    ASSERT_NE(m, nullptr);
    expectVoxels(m, *c.spec);
    MRIfree(&m);
    EXPECT_EQ(folderListing(scratch.dir()), "");
  }

  // A copy with a stand-in beside it: that one is started, not the build's.
  const std::string besides = copier.copyInto("beside", "#!/bin/sh\necho stand-in\nexit 3\n");
  const ChildResult b =
      copier.run({besides}, d.file("gjpeg/im9999.dcm"), d.file("b.nii"), scratch.dir());
  EXPECT_EQ(b.status, 1) << b.out << b.err;
  const size_t at =
      b.out.find("ERROR: 3, kqdcmdecompress could not decompress " + d.file("gjpeg/im"));
  ASSERT_NE(at, std::string::npos) << b.out;
  const std::string line = b.out.substr(at, b.out.find('\n', at) - at);
  EXPECT_EQ(line.substr(line.size() - 14), ".dcm: stand-in") << line;
  EXPECT_EQ(folderListing(scratch.dir()), "");

  // A copy that finds none, the build's folder hidden (in a mount namespace
  // of its own, where the system allows one).
  if (kqtest::runProgram("/usr/bin/unshare", {"-rm", "/bin/true"}).status != 0)
    GTEST_SKIP() << "no mount namespaces here";
  const std::string bare = copier.copyInto("bare");
  mkdir(d.file("empty").c_str(), 0700);
  const std::string hide =
      d.write("hide.sh", "mount --bind \"$1\" \"$2\" || exit 97\nshift 2\nexec \"$@\"\n");
  const ChildResult n = copier.run(
      {"/usr/bin/unshare", "-rm", "/bin/sh", hide, d.file("empty"), KQ_TEST_BIN_DIR, bare},
      d.file("gjpeg/im9999.dcm"), d.file("n.nii"), scratch.dir());
  EXPECT_EQ(n.status, 1) << n.out << n.err;
  EXPECT_NE(n.out.find("ERROR: cannot find the decompression helper kqdcmdecompress (looked in " +
                       d.file("bare") + ":" + KQ_TEST_BIN_DIR + ":/usr/bin:/bin)\n"),
            std::string::npos)
      << n.out;
  EXPECT_EQ(folderListing(scratch.dir()), "");
}

// A helper that fails, cannot be started or writes nothing ends the read
// with its reason, read from its log; the log is removed, and nothing is
// left in the temporary folder. The build's helper refuses JPEG-LS, 12-bit
// lossy JPEG (made by dcmtk) and JPEG 2000 files (made by GDCM) by their
// transfer syntax.
TEST(DICOMRead, HelperFailuresEndTheRead) {
  NEED_PYDICOM();
  if (!kqtest::haveTool("dcmcrle") || !kqtest::haveTool("dcmcjpeg") ||
      !kqtest::haveTool("dcmcjpls") || !kqtest::haveTool("gdcmconv"))
    GTEST_SKIP() << "dcmtk or GDCM not available";
  TempDir d, scratch;
  Spec siemens;
  siemens.slices = 2;
  siemens.rows = siemens.cols = 32; // GDCM's JPEG 2000 coder fails on tiny images
  Spec ge = siemens;
  ge.maker = "GE MEDICAL SYSTEMS";
  Spec ge12 = ge;
  ge12.extra = ", \"extra\": [[\"00280101\", \"US\", 12], [\"00280102\", \"US\", 11]]";
  const std::vector<std::string> files = kqtest::makeDicomSeries(
      {{d.file("s"), siemens.json()}, {d.file("g"), ge.json()}, {d.file("g12"), ge12.json()}});
  ASSERT_EQ(files.size(), 6u);
  compressed({files[0], files[1]}, d.file("srle"), {"/usr/bin/dcmcrle"});
  compressed({files[2], files[3]}, d.file("gjpeg"), {"/usr/bin/dcmcjpeg", "+e1"});
  compressed({files[2], files[3]}, d.file("gjpls"), {"/usr/bin/dcmcjpls"});
  compressed({files[4], files[5]}, d.file("g12lossy"), {"/usr/bin/dcmcjpeg", "+ee"});
  compressed({files[0], files[1]}, d.file("sj2k"), {"/usr/bin/gdcmconv", "--j2k"});
  // Stand-in helpers beside copies of a program: one that fails, one that
  // cannot be started, two that succeed without writing.
  VolumeCopier copier{d};
  const std::string built = VolumeCopier::built();
  const std::string fails = copier.copyInto(
      "fails", "#!/bin/sh\necho 'kqdcmdecompress: broken'\necho more >&2\nexit 3\n");
  const std::string unstartable = copier.copyInto("unstartable", "#!/nonexistent/shell\n");
  const std::string silent = copier.copyInto("silent", "#!/bin/sh\nexit 0\n");
  const std::string says = copier.copyInto("says", "#!/bin/sh\necho 'kqdcmdecompress: no room'\n");
  const struct {
    const std::string *program;
    const char *folder, *message;
    std::string reason; // after the name; empty: none
  } cases[] = {
      {&fails, "srle", "ERROR: 3, kqdcmdecompress could not decompress ", ": broken; more"},
      {&fails, "gjpeg", "ERROR: 3, kqdcmdecompress could not decompress ", ": broken; more"},
      {&unstartable, "srle", "ERROR: -1, kqdcmdecompress could not decompress ",
       ": cannot start " + d.file("unstartable/kqdcmdecompress") + ": No such file or directory"},
      {&silent, "srle", "ERROR: kqdcmdecompress wrote nothing to ", ""},
      {&silent, "gjpeg", "ERROR: kqdcmdecompress wrote nothing to ", ""},
      {&says, "gjpeg", "ERROR: kqdcmdecompress wrote nothing to ", ": no room"},
      {&built, "gjpls", "ERROR: 1, kqdcmdecompress could not decompress ",
       ": transfer syntax 1.2.840.10008.1.2.4.80 is not decoded here"},
      {&built, "g12lossy", "ERROR: 1, kqdcmdecompress could not decompress ",
       ": transfer syntax 1.2.840.10008.1.2.4.51 is not decoded here"},
      {&built, "sj2k", "ERROR: 1, kqdcmdecompress could not decompress ",
       ": transfer syntax 1.2.840.10008.1.2.4.90 is not decoded here"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(*c.program + " " + c.folder);
    const ChildResult r = copier.run({*c.program}, d.file(c.folder) + "/im9999.dcm",
                                     d.file("out.nii"), scratch.dir());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const size_t at = r.out.find(c.message);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The file (or the empty output) named, then the reason, on one line.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    const std::string named = line.substr(std::strlen(c.message));
    const bool failed = std::strstr(c.message, "could not") != nullptr;
    EXPECT_EQ(named.find(failed ? d.file(c.folder) + "/im" : scratch.dir() + "/tmp."), 0u) << line;
    if (c.reason.empty())
      EXPECT_EQ(named.find(": "), std::string::npos) << line;
    else
      EXPECT_EQ(named.substr(named.find(": ")), c.reason) << line;
    EXPECT_EQ(line.find("see "), std::string::npos) << line;
    EXPECT_EQ(folderListing(scratch.dir()), "");
  }
  EXPECT_NE(access(d.file("out.nii").c_str(), F_OK), 0);
}

// --- Files that do not fit their series ---------------------------------------------------------

TEST(DICOMRead, MismatchedFilesAreErrors) {
  NEED_PYDICOM();
  const struct {
    const char *label, *maker, *extra, *message;
  } cases[] = {
      {"siemens, other size", "SIEMENS", ", \"override\": {\"1\": {\"rows\": 9, \"cols\": 3}}",
       "does not match the series"},
      {"siemens, short pixels", "SIEMENS", ", \"override\": {\"2\": {\"shortpixels\": 20}}",
       "does not match the series"},
      {"generic, other size", "GE MEDICAL SYSTEMS",
       ", \"override\": {\"1\": {\"rows\": 9, \"cols\": 3}}", "does not match the series"},
      {"generic, short pixels", "GE MEDICAL SYSTEMS", ", \"override\": {\"2\": {\"shortpixels\": 20}}",
       "holds 50 bytes of pixel data, its 7 x 5 image needs 70"},
  };
  TempDir d;
  const std::vector<std::string> folders = writeEach(d, cases, [](const auto &c) {
    Spec s;
    s.maker = c.maker;
    s.slices = 3;
    s.extra = c.extra;
    return s;
  });
  ASSERT_EQ(folders.size(), std::size(cases));
  // (A Siemens file whose image does not fit the protocol's field of view
  // would count as a mosaic: the mosaic test is switched off here.)
  ScopedEnv plain("SDCM_ISMOSAIC_OVERRIDE", "0");
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].label);
    Read r;
    readVolume(&r, folders[i] + "/im9999.dcm");
    EXPECT_EQ(r.mri, nullptr);
    EXPECT_NE(r.out.find(cases[i].message), std::string::npos) << r.out;
  }
}

TEST(DICOMRead, DamagedFilesGiveErrorsNotCrashes) {
  NEED_PYDICOM();
  TempDir d;
  Spec s;
  s.slices = 3;
  Spec g = s;
  g.maker = "GE MEDICAL SYSTEMS";
  Spec bare;
  bare.mosaic = true;
  bare.extra = ", \"protocol\": false";
  Spec tiles;
  tiles.mosaic = true;
  tiles.slices = 5;
  tiles.extra = ", \"extra\": [[\"0019100A\", \"US\", 30]]";
  const std::vector<std::string> files = kqtest::makeDicomSeries(
      {{d.file("s"), s.json()}, {d.file("g"), g.json()}, {d.file("bare"), bare.json()},
       {d.file("tiles"), tiles.json()}});
  ASSERT_EQ(files.size(), 8u);

  // A truncated file is no DICOM file: given, it cannot be identified; in
  // the folder, it is not part of the series.
  const std::string whole = kqtest::readText(files[0]);
  d.write("s/im9999.dcm", whole.substr(0, whole.size() / 2));
  Read given;
  readVolume(&given, files[0]);
  EXPECT_EQ(given.mri, nullptr);
  Read rest;
  readVolume(&rest, files[1]);
  ASSERT_NE(rest.mri, nullptr) << rest.out << rest.err;
  EXPECT_EQ(rest.mri->depth, 2);

  // Conditions that end the read (and the process).
  const struct {
    const char *label, *file, *message;
  } ends[] = {{"mosaic without protocol", "bare/im9999.dcm", "cannot unpack mosiacs without ASCII"},
              {"slices beyond the tiles", "tiles/im9999.dcm", "ERROR: VolSS2MosSS"},
              {"forced, not DICOM", "notdicom@dicom", "is not a dicom file or some other problem"}};
  d.write("notdicom", std::string(500, 'z'));
  for (const auto &e : ends) {
    SCOPED_TRACE(e.label);
    const std::string name = d.file(e.file);
    const ChildResult r = inChild([&] { MRIread(name.c_str()); });
    EXPECT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(e.message), std::string::npos) << r.out << r.err;
  }

  // Damaged bytes anywhere in a series file: an error or a volume, never a
  // crash (each read in a child, so that the conditions that end the
  // process are allowed).
  const std::string good = kqtest::readText(files[4]);
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int k = 0; k < 24; k++) {
    std::string bad = good;
    const int n = 1 + next() % 4;
    for (int j = 0; j < n; j++) {
      const size_t at = 132 + next() % (bad.size() - 132);
      bad[at] = static_cast<char>(next() >> 24);
    }
    d.write("g/im9998.dcm", bad);
    const std::string name = files[4];
    const ChildResult r = inChild([&] {
      MRI *m = MRIread(name.c_str());
      if (m)
        MRIfree(&m);
    });
    EXPECT_TRUE(r.exited) << "damage " << k << " ended by signal " << r.signal << "\n" << r.err;
  }
}

// --- Generic series ------------------------------------------------------------------------------

Spec obliqueGe() {
  Spec s = obliqueSiemens();
  s.maker = "GE MEDICAL SYSTEMS";
  return s;
}

TEST(DICOMRead, GenericSeriesBecomeVolumes) {
  NEED_PYDICOM();
  Spec ge = obliqueGe();
  Spec geDwi = obliqueGe();
  geDwi.frames = 3;
  geDwi.dwi = {{0, 0, 0, 0}, {1000, 0.6, 0.8, 0}, {1000, 0, -0.6, 0.8}};
  Spec philips = geDwi;
  philips.maker = "Philips Medical Systems";
  Spec bytes = obliqueGe();
  bytes.bits = 8;
  bytes.cols = 8; // an even number of bytes per image
  bytes.extra = ", \"implicit\": true";
  Spec still = obliqueGe();
  still.slices = 1;
  still.frames = 4;
  const struct {
    const char *label;
    const Spec *spec;
    int frames;
    const char *message;
  } cases[] = {{"two frames", &ge, 2, nullptr},
               {"GE diffusion", &geDwi, 3, nullptr},
               {"Philips diffusion: the last frame is left out", &philips, 2, nullptr},
               {"8-bit, implicit VR", &bytes, 2, nullptr},
               {"one position: the slice axis from the orientation", &still, 4,
                "WARNING: it appears that the image position for all slices is the same."}};
  TempDir d;
  const std::vector<std::string> folders =
      writeEach(d, cases, [](const auto &c) { return *c.spec; });
  ASSERT_EQ(folders.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.label);
    Read r;
    readVolume(&r, folders[i] + "/im9998.dcm");
    ASSERT_NE(r.mri, nullptr) << r.out << r.err;
    EXPECT_NE(r.out.find("mriio: starting DICOMRead2()"), std::string::npos);
    if (c.message) {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.mri->type, MRI_INT16);
    EXPECT_EQ(r.mri->nframes, c.frames);
    expectGeometry(r.mri, *c.spec);
    expectVoxels(r.mri, *c.spec);
    Spec seen = *c.spec;
    seen.dwi.resize(std::min<size_t>(seen.dwi.size(), c.frames));
    expectBTable(r.mri, seen);
    EXPECT_FLOAT_EQ(r.mri->tr, 2000);
    EXPECT_STREQ(r.mri->pe_direction, "COL");
  }
}

TEST(DICOMRead, GenericSeriesNeedWholeFrames) {
  NEED_PYDICOM();
  TempDir d;
  Spec s = obliqueGe();
  s.extra = ", \"drop\": [7]";
  ASSERT_EQ(writeSeries(d, s).size(), 7u);
  Read r;
  readVolume(&r, d.file("im9999.dcm"));
  EXPECT_EQ(r.mri, nullptr);
  EXPECT_NE(r.out.find("ERROR: the number of frames * number of slices does\nnot equal"),
            std::string::npos)
      << r.out;
  ScopedEnv ignore("IGNORE_FRAME_COUNT_CHECK", "1");
  Read w;
  readVolume(&w, d.file("im9999.dcm"));
  ASSERT_NE(w.mri, nullptr) << w.out;
  EXPECT_NE(w.out.find("WARNING: the number of frames * number of slices is less than"),
            std::string::npos);
  EXPECT_EQ(w.mri->depth, 3);
  EXPECT_EQ(w.mri->nframes, 2);
  expectVoxels(w.mri, s);
}

TEST(DICOMRead, RleFilesOfOtherSeriesAreNoConcern) {
  NEED_PYDICOM();
  if (!kqtest::haveTool("dcmcrle"))
    GTEST_SKIP() << "dcmtk not available";
  TempDir d;
  Spec s = obliqueGe();
  s.slices = 2;
  Spec other = s;
  other.series = 9;
  other.slices = 1;
  other.frames = 1;
  other.extra = ", \"prefix\": \"zz\"";
  const std::vector<std::string> files = kqtest::makeDicomSeries(
      {{d.file("a"), s.json()}, {d.file("a"), other.json()}, {d.file("b"), s.json()}});
  ASSERT_EQ(files.size(), 9u);
  // Series 9 compressed beside series 3: series 3 still loads.
  compressed({files[4]}, d.file("rle"), {"/usr/bin/dcmcrle"});
  ASSERT_EQ(std::rename(d.file("rle/zz9999.dcm").c_str(), files[4].c_str()), 0);
  Read r;
  readVolume(&r, files[0]);
  ASSERT_NE(r.mri, nullptr) << r.out << r.err;
  expectVoxels(r.mri, s);
  // An RLE file of the series itself is refused.
  compressed({files[5]}, d.file("rle"), {"/usr/bin/dcmcrle"});
  ASSERT_EQ(std::rename(d.file("rle" + files[5].substr(files[5].rfind('/'))).c_str(),
                        files[5].c_str()),
            0);
  const ChildResult c = inChild([&] { MRIread(files[6].c_str()); });
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("ERROR: RLL-encoded image data not supported!"), std::string::npos) << c.out;
}

// With the converter switch on, a file's series goes through the DICOM
// converter in memory and reaches the caller as the volume the other
// loaders make of it; nothing is written beside the series.
TEST(DICOMRead, ConverterSwitchReadsTheSeriesInMemory) {
  NEED_PYDICOM();
  // The generic and the Siemens format both hand the series over.
  for (const char *maker : {"GE MEDICAL SYSTEMS", "SIEMENS"}) {
    SCOPED_TRACE(maker);
    TempDir d;
    Spec s;
    s.maker = maker;
    s.iop = kOblique;
    s.spacing = {{0.9, 1.1}};
    Spec other = s;
    other.series = 4;
    other.base = 300;
    other.extra = ", \"prefix\": \"other\"";
    std::vector<std::string> files =
        kqtest::makeDicomSeries({{d.file("a"), s.json()}, {d.file("a"), other.json()}}, nullptr);
    ASSERT_EQ(files.size(), 8u);
    const auto before = kqtest::folderContents(d.file("a"));
    UseDICOMRead3 = 1;
    Read r;
    readVolume(&r, files[1]);
    UseDICOMRead3 = 0;
    ASSERT_NE(r.mri, nullptr) << r.out << r.err;
    EXPECT_NE(r.out.find("Starting DICOMRead3()\n"), std::string::npos) << r.out;
    expectGeometry(r.mri, s);
    expectVoxels(r.mri, s);
    EXPECT_EQ(kqtest::folderContents(d.file("a")), before);
  }
}

// The loaders make grey volumes: a file that says it holds several samples
// per pixel (colour) is refused, not read as grey values.
TEST(DICOMRead, ColourFilesAreRefused) {
  NEED_PYDICOM();
  for (const char *maker : {"GE MEDICAL SYSTEMS", "SIEMENS"}) {
    SCOPED_TRACE(maker);
    TempDir d;
    Spec s;
    s.maker = maker;
    s.extra = ", \"extra\": [[\"00280002\", \"US\", 3]]";
    const std::vector<std::string> files = writeSeries(d, s);
    ASSERT_FALSE(files.empty());
    Read r;
    readVolume(&r, files[0]);
    EXPECT_EQ(r.mri, nullptr);
    EXPECT_NE(r.out.find("holds 3 samples per pixel: only grey images (one sample) are read"),
              std::string::npos)
        << r.out << r.err;
  }
}

TEST(DICOMRead, OlderGenericReader) {
  NEED_PYDICOM();
  TempDir d;
  Spec s = obliqueGe();
  s.frames = 1;
  Spec second = s;
  second.series = 4;
  second.base = 300;
  second.extra = ", \"prefix\": \"b\", \"seriestime\": \"111111\"";
  Spec gap = s;
  gap.extra = ", \"drop\": [1, 2]";
  const std::vector<std::string> files = kqtest::makeDicomSeries(
      {{d.file("one"), s.json()}, {d.file("two"), s.json()}, {d.file("two"), second.json()},
       {d.file("gap"), gap.json()}});
  ASSERT_EQ(files.size(), 14u);
  UseDICOMRead2 = 0;
  Read r;
  readVolume(&r, d.file("one/im9999.dcm"));
  ASSERT_NE(r.mri, nullptr) << r.out;
  EXPECT_NE(r.out.find("mriio: starting DICOMRead()"), std::string::npos);
  EXPECT_NE(r.out.find("DICOM meta-header"), std::string::npos);
  expectVoxels(r.mri, s);
  // This reader centres on the middle voxel, half a voxel from the others.
  const Geometry g = expectedGeometry(s);
  const float got[3] = {r.mri->c_r, r.mri->c_a, r.mri->c_s};
  for (int i = 0; i < 3; i++)
    EXPECT_NEAR(got[i], g.c[i] - (g.x[i] * g.xs + g.y[i] * g.ys + g.z[i] * g.zs) / 2, 1e-4) << i;
  EXPECT_NEAR(r.mri->z_s, g.z[2], 1e-4);

  // Two series in one folder: a log of the files in the working directory,
  // and the series of the given file.
  const ChildResult two = inChild([&] {
    if (chdir(d.dir().c_str()) != 0)
      std::exit(3);
    UseDICOMRead2 = 0;
    MRI *m = MRIread(d.file("two/b9999.dcm").c_str());
    std::printf("\nvolume %d %g\n", m ? m->depth : -1, m ? MRIgetVoxVal(m, 0, 0, 0, 0) : -1.0f);
  });
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  EXPECT_NE(two.out.find("Generating log file dicom.log"), std::string::npos);
  EXPECT_NE(two.out.find("\nvolume 4 300\n"), std::string::npos) << two.out;
  const std::string log = kqtest::readText(d.file("dicom.log"));
  EXPECT_NE(log.find(d.file("two/b9999.dcm") + "\t1\n"), std::string::npos) << log;

  // Image numbers that skip one.
  const ChildResult g2 = inChild([&] {
    UseDICOMRead2 = 0;
    MRIread(d.file("gap/im9999.dcm").c_str());
  });
  EXPECT_EQ(g2.status, 1);
  EXPECT_NE(g2.err.find("Currently non-Siemens mosaic image cannot be handled"), std::string::npos)
      << g2.err;
  UseDICOMRead2 = 1;
}

// --- Signed and wide samples, as pydicom reads them ----------------------------------------

// pydicom's values of the single-frame files of each folder given: one line
// per file, the files in the order of their positions along the slice
// normal, rescaled by pydicom's modality transform where a file has a slope
// or an intercept; a blank line ends a folder.
const char *kPydicomValues = R"(
import glob, sys
import numpy as np
import pydicom
from pydicom.pixel_data_handlers.util import apply_modality_lut
for folder in sys.argv[1:]:
    ds = [pydicom.dcmread(n) for n in glob.glob(folder + '/*.dcm')]
    iop = np.array(ds[0].ImageOrientationPatient, float)
    normal = np.cross(iop[:3], iop[3:])
    ds.sort(key=lambda d: float(np.dot(np.array(d.ImagePositionPatient, float), normal)))
    for d in ds:
        a = d.pixel_array
        if 'RescaleSlope' in d or 'RescaleIntercept' in d:
            a = apply_modality_lut(a, d)
        print(' '.join('%.17g' % v for v in a.ravel()))
    print()
)";

// Per folder, per file, the values a Python script prints as above (its
// arguments, then the folders); empty when it failed.
std::vector<std::vector<std::vector<double>>>
printedValues(std::vector<std::string> args, const std::vector<std::string> &folders) {
  args.insert(args.end(), folders.begin(), folders.end());
  const ChildResult py = kqtest::runProgram(kqtest::systemPython(), args);
  std::vector<std::vector<std::vector<double>>> all;
  if (py.status != 0) {
    ADD_FAILURE() << py.out << py.err;
    return all;
  }
  std::istringstream in(py.out);
  all.emplace_back();
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      all.emplace_back();
      continue;
    }
    std::istringstream values(line);
    all.back().emplace_back(std::istream_iterator<double>(values), std::istream_iterator<double>());
  }
  all.pop_back();
  return all;
}

// Per folder, per file (in pydicom's order), pydicom's values.
std::vector<std::vector<std::vector<double>>>
pydicomValues(const std::vector<std::string> &folders) {
  return printedValues({"-c", kPydicomValues}, folders);
}

// The volume's voxels against the values of the files (as pydicomValues
// gives them): slice k is the file k along the normal, or counted from the
// other end when the volume's slice axis runs against the normal.
void expectFileValues(const MRI *m, const Spec &s, const std::vector<std::vector<double>> &files) {
  ASSERT_EQ(static_cast<int>(files.size()), m->depth);
  const double n[3] = {s.iop[1] * s.iop[5] - s.iop[2] * s.iop[4],
                       s.iop[2] * s.iop[3] - s.iop[0] * s.iop[5],
                       s.iop[0] * s.iop[4] - s.iop[1] * s.iop[3]};
  const bool along = -m->z_r * n[0] - m->z_a * n[1] + m->z_s * n[2] > 0;
  for (int k = 0; k < m->depth; k++) {
    const std::vector<double> &v = files[along ? k : m->depth - 1 - k];
    ASSERT_EQ(static_cast<int>(v.size()), m->width * m->height);
    for (int r = 0; r < m->height; r++)
      for (int c = 0; c < m->width; c++)
        ASSERT_EQ(MRIgetVoxVal(m, c, r, k, 0), static_cast<float>(v[r * m->width + c]))
            << c << " " << r << " " << k;
  }
}

// Signed samples (most CT and many MR series) keep their sign, and unsigned
// 16-bit samples beyond 32767 their value, in every loader: signed ones in
// 16-bit voxels, wide unsigned ones in unsigned 16-bit voxels (float when a
// file says its largest value is that large, or when rescaled). Bytes are
// read by every loader, the Siemens one too.
TEST(DICOMRead, SignedAndWideSamplesAsPydicomReadsThem) {
  NEED_PYDICOM();
  auto spec = [](const char *maker, int base, bool isSigned, bool wide, const char *extra = "") {
    Spec s = obliqueSiemens();
    s.maker = maker;
    s.frames = 1;
    s.base = base;
    s.signedSamples = isSigned;
    s.wide = wide;
    s.extra = extra;
    return s;
  };
  const char *siemens = "SIEMENS", *ge = "GE MEDICAL SYSTEMS";
  Spec bytes = spec(ge, -120, true, false);
  bytes.bits = 8;
  bytes.rows = 3;
  bytes.cols = 4;
  bytes.slices = 2;
  Spec siemensBytes = bytes;
  siemensBytes.maker = siemens;
  Spec siemensUnsignedBytes = spec(siemens, 200, false, false);
  siemensUnsignedBytes.bits = 8;
  Spec negativeLargest = spec(siemens, -2000, true, false);
  negativeLargest.largest = true;
  Spec wideLargest = spec(siemens, 32700, false, true);
  wideLargest.largest = true;
  const char *rescaled = ", \"slope\": 2, \"intercept\": -1024";
  const struct {
    const char *label;
    Spec spec;
    bool older;
    int type;
  } cases[] = {
      {"Siemens, signed", spec(siemens, -300, true, false), false, MRI_INT16},
      {"Siemens, signed, every value below 0 and the largest given", negativeLargest, false,
       MRI_INT16},
      {"Siemens, signed, rescaled", spec(siemens, -300, true, false, rescaled), false, MRI_FLOAT},
      {"Siemens, unsigned beyond 32767", spec(siemens, 32700, false, true), false, MRI_UINT16},
      {"Siemens, unsigned beyond 32767 and the largest given", wideLargest, false, MRI_FLOAT},
      {"Siemens, bytes", siemensUnsignedBytes, false, MRI_INT16},
      {"Siemens, signed bytes", siemensBytes, false, MRI_INT16},
      {"generic, signed", spec(ge, -300, true, false), false, MRI_INT16},
      {"generic, signed, rescaled", spec(ge, -300, true, false, rescaled), false, MRI_FLOAT},
      {"generic, signed bytes", bytes, false, MRI_INT16},
      {"generic, unsigned beyond 32767", spec(ge, 32700, false, true), false, MRI_UINT16},
      {"older, signed", spec(ge, -300, true, false), true, MRI_INT16},
      {"older, signed bytes", bytes, true, MRI_INT16},
      {"older, unsigned beyond 32767", spec(ge, 32700, false, true), true, MRI_UINT16},
  };
  TempDir d;
  const std::vector<std::string> folders =
      writeEach(d, cases, [](const auto &c) { return c.spec; });
  ASSERT_EQ(folders.size(), std::size(cases));
  const auto expected = pydicomValues(folders);
  ASSERT_EQ(expected.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.label);
    UseDICOMRead2 = c.older ? 0 : 1;
    Read r;
    readVolume(&r, folders[i] + "/im9999.dcm");
    UseDICOMRead2 = 1;
    ASSERT_NE(r.mri, nullptr) << r.out << r.err;
    EXPECT_EQ(r.mri->type, c.type);
    EXPECT_EQ(r.mri->depth, c.spec.slices);
    expectFileValues(r.mri, c.spec, expected[i]);
    if (!c.older)
      expectGeometry(r.mri, c.spec);
  }
}

// --- Samples of fewer bits than allocated, as dcmtk reads them ----------------------------

// Per folder, per file (along the normal), dcmtk's values (dcmtk_values.py).
std::vector<std::vector<std::vector<double>>> dcmtkValues(const std::vector<std::string> &folders) {
  return printedValues({std::string(KORTIQ_SOURCE_DIR) + "/tests/utils/dcmtk_values.py"}, folders);
}

// A sample is its Bits Stored bits ending at High Bit: the bits above may
// hold anything (old overlay planes), and a signed sample is two's
// complement in its stored bits (12-bit CT series come both with
// sign-extended words and with the bits above zero). Every loader and the
// converter switch read the values dcmtk reads, in 16-bit voxels.
TEST(DICOMRead, StoredBitsAsDcmtkReadsThem) {
  NEED_PYDICOM();
  if (!kqtest::haveTool("dcm2pnm"))
    GTEST_SKIP() << "dcmtk not available";
  const struct {
    const char *label, *layout;
    bool isSigned;
    int base;
  } layouts[] = {
      {"12 bits signed, words sign-extended", ", \"stored\": 12, \"upper\": \"sign\"", true, -300},
      {"12 bits signed, the bits above zero", ", \"stored\": 12", true, -300},
      {"12 bits, an overlay plane in bit 15", ", \"stored\": 12, \"upper\": \"overlay\"", false, 0},
      {"12 bits, the bits above zero", ", \"stored\": 12", false, 3900},
      {"12 bits ending at bit 15", ", \"stored\": 12, \"high\": 15", false, 40},
  };
  enum Path { kLoader, kOlder, kConverter };
  const struct {
    const char *label, *maker;
    Path path;
  } paths[] = {{"Siemens loader", "SIEMENS", kLoader},
               {"generic reader", "GE MEDICAL SYSTEMS", kLoader},
               {"older reader", "GE MEDICAL SYSTEMS", kOlder},
               {"converter switch, Siemens", "SIEMENS", kConverter},
               {"converter switch, generic", "GE MEDICAL SYSTEMS", kConverter}};
  struct Case {
    std::string label;
    Spec spec;
    Path path;
  };
  std::vector<Case> cases;
  for (const auto &l : layouts)
    for (const auto &p : paths) {
      Spec s = obliqueSiemens();
      s.maker = p.maker;
      s.frames = 1;
      s.signedSamples = l.isSigned;
      s.base = l.base;
      s.extra = l.layout;
      cases.push_back({std::string(l.label) + ", " + p.label, s, p.path});
    }
  TempDir d;
  const std::vector<std::string> folders =
      writeEach(d, cases, [](const Case &c) { return c.spec; });
  ASSERT_EQ(folders.size(), cases.size());
  const auto expected = dcmtkValues(folders);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.label);
    UseDICOMRead2 = c.path == kOlder ? 0 : 1;
    UseDICOMRead3 = c.path == kConverter ? 1 : 0;
    Read r;
    readVolume(&r, folders[i] + "/im9999.dcm");
    UseDICOMRead2 = 1;
    UseDICOMRead3 = 0;
    ASSERT_NE(r.mri, nullptr) << r.out << r.err;
    EXPECT_EQ(r.mri->type, MRI_INT16);
    EXPECT_EQ(r.mri->depth, c.spec.slices);
    expectFileValues(r.mri, c.spec, expected[i]);
  }
}

// --- Series whose files lie in several orientations ---------------------------------------

// A localizer: three orthogonal planes of three slices under one series
// number, MR and CT. Each loader, and the converter behind the converter
// switch, keeps the files in the plane of the file it is given and says so,
// naming the files left out; planes of other orientations are never stacked
// into its volume. The loaders also name the series and every orientation
// found.
TEST(DICOMRead, SeriesOfSeveralOrientationsKeepTheGivenFilesPlane) {
  NEED_PYDICOM();
  const struct {
    const char *name;
    std::array<double, 6> iop;
  } planes[] = {{"sagittal", {{0, 1, 0, 0, 0, -1}}},
                {"coronal", {{1, 0, 0, 0, 0, -1}}},
                {"axial", {{1, 0, 0, 0, 1, 0}}}};
  const struct {
    const char *label, *maker, *modality;
    How how;
  } readers[] = {{"Siemens", "SIEMENS", "MR", kLoader},
                 {"generic", "GE MEDICAL SYSTEMS", "MR", kLoader},
                 {"older", "GE MEDICAL SYSTEMS", "MR", kOlder},
                 {"generic CT", "GE MEDICAL SYSTEMS", "CT", kLoader},
                 {"switch Siemens", "SIEMENS", "MR", kConverter},
                 {"switch generic", "GE MEDICAL SYSTEMS", "MR", kConverter},
                 {"switch CT", "GE MEDICAL SYSTEMS", "CT", kConverter}};
  TempDir d;
  std::vector<std::pair<std::string, std::string>> series;
  std::vector<Spec> specs;
  for (const auto &reader : readers)
    for (size_t p = 0; p < std::size(planes); p++) {
      Spec s;
      s.maker = reader.maker;
      s.slices = 3;
      s.iop = planes[p].iop;
      s.base = 300 * static_cast<int>(p);
      s.extra = std::string(", \"prefix\": \"") + planes[p].name + "\", \"modality\": \"" +
                reader.modality + "\", \"instance\": " + std::to_string(1 + 3 * p);
      series.push_back({d.file(reader.label), s.json()});
      specs.push_back(s);
    }
  const std::vector<std::string> files = kqtest::makeDicomSeries(series);
  ASSERT_EQ(files.size(), 9 * std::size(readers));
  for (size_t i = 0; i < std::size(readers); i++) {
    const auto &reader = readers[i];
    SCOPED_TRACE(reader.label);
    const Spec &coronal = specs[3 * i + 1];
    Read r;
    readVolumeBy(&r, d.file(reader.label) + "/coronal9998.dcm", reader.how);
    ASSERT_NE(r.mri, nullptr) << r.out << r.err;
    EXPECT_EQ(r.mri->depth, 3);
    EXPECT_EQ(r.mri->nframes, 1);
    expectVoxels(r.mri, coronal);
    if (reader.how != kOlder)
      expectGeometry(r.mri, coronal);
    const std::string all = r.out + r.err;
    // Every file of the other planes is named as left out.
    const std::string leftOut = reader.how == kConverter ? "\t" : "  left out: ";
    for (size_t f = 9 * i; f < 9 * i + 9; f++) {
      if (files[f].find("/coronal") != std::string::npos)
        continue;
      EXPECT_NE(all.find(leftOut + files[f] + (reader.how == kConverter ? " [" : "\n")),
                std::string::npos)
          << files[f] << "\n"
          << all;
    }
    if (reader.how == kConverter) {
      EXPECT_NE(all.find("Warning: 6 files of series 3 lie in other slice orientations than "
                         "[1 0 0 0 0 -1] and are left out:\n"),
                std::string::npos)
          << all;
      continue;
    }
    EXPECT_NE(all.find("WARNING: series 3 of " + d.file(reader.label) +
                       " holds files in 3 slice orientations:\n"),
              std::string::npos)
        << all;
    for (const char *o : {"  3 files sagittal: 0 1 0 0 0 -1\n", "  3 files coronal: 1 0 0 0 0 -1\n",
                          "  3 files axial: 1 0 0 0 1 0\n"})
      EXPECT_NE(all.find(o), std::string::npos) << o;
    EXPECT_NE(all.find("WARNING: loading only the 3 files in the orientation of " +
                       d.file(reader.label) + "/coronal9998.dcm\n"),
              std::string::npos);
  }
}

// Files of one series number from two series (Series Instance UIDs of
// their own) are read as one series, but two of them at one slice position
// in one volume are named: the older reader stacks two such series into one
// volume, the generic reader a file of the other series between the slices,
// the converter switch interleaves them by instance number (the first
// volume of two Siemens series then has no slice direction, and no volume
// is made of it).
TEST(DICOMRead, FilesSharingASlicePositionAreNamed) {
  NEED_PYDICOM();
  const struct {
    const char *label, *maker;
    How how;
    int otherSlices, otherInstance, depth;
  } cases[] = {{"older, two series", "GE MEDICAL SYSTEMS", kOlder, 3, 1, 6},
               {"generic, one file of another series", "GE MEDICAL SYSTEMS", kLoader, 1, 4, 4},
               {"switch, two series", "SIEMENS", kConverter, 3, 1, 0},
               {"switch, one file of another series", "GE MEDICAL SYSTEMS", kConverter, 1, 4, 4}};
  TempDir d;
  std::vector<std::pair<std::string, std::string>> series;
  for (const auto &c : cases) {
    Spec a, b;
    a.maker = b.maker = c.maker;
    a.slices = 3;
    a.extra = ", \"prefix\": \"a\", \"seriesuid\": \"1.2.3.1\"";
    b.slices = c.otherSlices;
    b.base = 500;
    // The other series starts at the first one's second slice when it has one.
    b.ipp0[2] += c.otherSlices == 1 ? b.step : 0;
    b.extra = ", \"prefix\": \"b\", \"seriesuid\": \"1.2.3.2\", \"instance\": " +
              std::to_string(c.otherInstance);
    series.push_back({d.file(c.label), a.json()});
    series.push_back({d.file(c.label), b.json()});
  }
  ASSERT_FALSE(kqtest::makeDicomSeries(series).empty());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Read r;
    readVolumeBy(&r, d.file(c.label) + "/a9999.dcm", c.how);
    if (c.depth) {
      ASSERT_NE(r.mri, nullptr) << r.out << r.err;
      EXPECT_EQ(r.mri->depth, c.depth);
    }
    const std::string a = d.file(c.label) + (c.otherSlices == 1 ? "/a9998.dcm" : "/a9999.dcm");
    const std::string b = d.file(c.label) + "/b9999.dcm";
    const std::string at = c.otherSlices == 1 ? "-10 20 32" : "-10 20 30";
    const std::string message =
        c.how == kConverter ? "Warning: " + a + " and " + b + " lie at the same slice position [" +
                                  at + "] in one volume"
                            : "WARNING: " + a + " and " + b + " lie at the same slice position (" +
                                  at + ") in one volume";
    const std::string all = r.out + r.err;
    const size_t found = all.find(message);
    ASSERT_NE(found, std::string::npos) << all;
    EXPECT_EQ(all.substr(found + message.size(), all.find('\n', found) - found - message.size()),
              c.otherSlices == 3 && c.how == kOlder ? " (3 pairs of files in all)"
              : c.otherSlices == 3                  ? " (2 pairs of files in all)"
                                                    : "")
        << all;
  }
  // One series alone, or a time series, has no such pair.
  TempDir one;
  Spec s;
  s.maker = "GE MEDICAL SYSTEMS";
  s.frames = 2;
  const std::vector<std::string> files = writeSeries(one, s);
  ASSERT_FALSE(files.empty());
  for (How how : {kLoader, kConverter}) {
    Read r;
    readVolumeBy(&r, files[0], how);
    ASSERT_NE(r.mri, nullptr) << r.out << r.err;
    EXPECT_EQ(r.mri->nframes, 2);
    EXPECT_EQ((r.out + r.err).find("same slice position"), std::string::npos) << r.out << r.err;
  }
}

// --- The same files read by nibabel ---------------------------------------------------------------

// nibabel's volume of a folder: the mosaic reader for mosaics (files named
// in frame order); for one slice per file the per-file wrappers stacked by
// slice position and instance number, with the slice axis from the first
// to the last position. It compares its array (rows, columns, slices,
// frames) and its RAS affine with ours (voxels column fastest; our
// voxel-to-RAS matrix of column, row, slice).
const char *kNibabelCompare = R"(
import glob, sys, warnings
import numpy as np
warnings.simplefilter('ignore')
import nibabel.nicom.dicomreaders as readers
import nibabel.nicom.dicomwrappers as wrappers
def compare(folder, kind, ours_file, dims, ours_affine):
    w, h, d, f = [int(x) for x in dims.split()]
    ours = np.fromfile(ours_file, '<f4').reshape(f, d, h, w).transpose(2, 3, 1, 0)
    ours_aff = np.array([float(x) for x in ours_affine.split()]).reshape(4, 4)
    if kind == 'mosaic':
        data, aff, bvals, grads = readers.read_mosaic_dir(folder)
    else:
        ws = [wrappers.wrapper_from_file(n) for n in glob.glob(folder + '/*.dcm')]
        ws.sort(key=lambda x: (float(x.slice_indicator), int(x.instance_number)))
        frames = len([x for x in ws if abs(x.slice_indicator - ws[0].slice_indicator) < 1e-4])
        data = np.stack([x.get_data() for x in ws], -1)
        data = data.reshape(data.shape[0], data.shape[1], len(ws) // frames, frames)
        lps = ws[0].affine.copy()
        first = np.array(ws[0].image_position)
        last = np.array(ws[-1].image_position)
        lps[:3, 2] = (last - first) / (len(ws) // frames - 1)
        aff = np.diag([-1, -1, 1, 1]) @ lps
    # Our volume runs columns first: swap nibabel's row and column axes.
    aff = aff[:, [1, 0, 2, 3]]
    # The same voxels in the other slice order describe the same volume.
    if np.dot(aff[:3, 2], ours_aff[:3, 2]) < 0:
        data = data[:, :, ::-1]
        aff[:3, 3] += aff[:3, 2] * (data.shape[2] - 1)
        aff[:3, 2] *= -1
    assert data.shape == ours.shape, (data.shape, ours.shape)
    assert np.array_equal(data, ours), np.argwhere(data != ours)[:5]
    assert np.allclose(aff, ours_aff, atol=1e-4), (aff, ours_aff)
    print('ok', kind)

args = sys.argv[1:]
for i in range(0, len(args), 5):
    compare(*args[i:i + 5])
)";

bool haveNibabel() {
  return kqtest::runProgram(kqtest::systemPython(), {"-c", "import nibabel.nicom.dicomwrappers"})
             .status == 0;
}

TEST(DICOMRead, VolumesEqualNibabelsReading) {
  NEED_PYDICOM();
  if (!haveNibabel())
    GTEST_SKIP() << "python3-nibabel not available";
  TempDir d;
  Spec mosaic = mosaicSiemens();
  mosaic.extra += ", \"forward\": true";
  Spec plain = obliqueGe();
  plain.rows = 6;
  plain.cols = 9;
  const struct {
    const char *kind;
    const Spec *spec;
  } cases[] = {{"mosaic", &mosaic}, {"plain", &plain}};
  ASSERT_FALSE(kqtest::makeDicomSeries({{d.file("mosaic"), mosaic.json()}, {d.file("plain"), plain.json()}})
                   .empty());
  std::vector<std::string> args = {"-c", kNibabelCompare};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string folder = d.file(c.kind);
    Read r;
    readVolume(&r, folder + (c.spec->mosaic ? "/im0001.dcm" : "/im9997.dcm"));
    ASSERT_NE(r.mri, nullptr) << r.out << r.err;
    const MRI *m = r.mri;
    std::vector<float> values;
    for (int f = 0; f < m->nframes; f++)
      for (int k = 0; k < m->depth; k++)
        for (int row = 0; row < m->height; row++)
          for (int col = 0; col < m->width; col++)
            values.push_back(MRIgetVoxVal(m, col, row, k, f));
    const std::string raw = d.file(std::string(c.kind) + ".raw");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char *>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(float)));
    MatrixPtr v2r(MRIxfmCRS2XYZ(m, 0));
    std::ostringstream aff, dims;
    aff.precision(9);
    for (int i = 1; i <= 4; i++)
      for (int j = 1; j <= 4; j++)
        aff << v2r->rptr[i][j] << " ";
    dims << m->width << " " << m->height << " " << m->depth << " " << m->nframes;
    args.insert(args.end(), {folder, c.kind, raw, dims.str(), aff.str()});
  }
  const ChildResult py = kqtest::runProgram(kqtest::systemPython(), args);
  EXPECT_EQ(py.status, 0) << py.out << py.err;
  EXPECT_EQ(py.out, "ok mosaic\nok plain\n") << py.err;
}

} // namespace
