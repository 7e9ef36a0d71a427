// NRRD files written by the test (headers as text, data as bytes), checked
// with teem-unu where it is installed, read through the volume reader.

#include "nrrdio.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "log.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

const char *kUnu = "/usr/bin/teem-unu";

// A NRRD file: header fields, then a blank line and the data bytes.
struct NrrdFile {
  std::string type = "short", space = "right-anterior-superior", sizes = "5 4 3";
  std::string directions = "(1.5,0,0) (0,2,0) (0,0,-3)", origin = "(10,-20,30)";
  std::string encoding = "raw", extra;
  int dim = 3;
  std::string data;
  std::string text() const {
    std::string h = "NRRD0004\ntype: " + type + "\ndimension: " + std::to_string(dim) + "\n";
    if (!space.empty())
      h += "space: " + space + "\n";
    h += "sizes: " + sizes + "\n";
    if (!directions.empty())
      h += "space directions: " + directions + "\n";
    if (!origin.empty())
      h += "space origin: " + origin + "\n";
    h += "encoding: " + encoding + "\nendian: little\n" + extra + "\n";
    return h + data;
  }
};

template <typename T> std::string bytesOf(const std::vector<T> &v) {
  return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

struct Read {
  MRI *mri;
  std::string out, err;
};
Read readNrrd(const std::string &p) {
  Read r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.mri = MRIread(p.c_str());
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// teem's own tool must accept the fixture; skipped when it is not there.
void checkWithUnu(const std::string &p) {
  if (access(kUnu, X_OK) != 0)
    return;
  const kqtest::ChildResult r = kqtest::runProgram(kUnu, {"head", p});
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_NE(r.out.find("NRRD000"), std::string::npos) << r.out;
}

TEST(nrrdio, ShortVolumeInRasSpace) {
  TempDir d;
  NrrdFile f;
  f.extra = "patient:=nobody\n";
  std::vector<uint16_t> v(5 * 4 * 3);
  for (size_t i = 0; i < v.size(); i++)
    v[i] = static_cast<uint16_t>(i * 1000); // above 32767 too: bits kept
  f.data = bytesOf(v);
  const std::string p = d.write("a.nrrd", f.text());
  f.type = "ushort";
  d.write("a.nrrd", f.text());
  checkWithUnu(p);
  EXPECT_EQ(mri_identify(p.c_str()), VOLFMT_NRRD);
  Read r = readNrrd(p);
  ASSERT_NE(r.mri, nullptr) << r.err << r.out;
  MriPtr m(r.mri);
  EXPECT_NE(r.out.find("mriNrrdRead: key:value 0 = patient:nobody\n"), std::string::npos) << r.out;
  EXPECT_EQ(m->type, MRI_INT16);
  EXPECT_EQ(m->width, 5);
  EXPECT_EQ(m->height, 4);
  EXPECT_EQ(m->depth, 3);
  EXPECT_EQ(m->nframes, 1);
  for (int z = 0; z < 3; z++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 5; x++)
        ASSERT_EQ(*reinterpret_cast<const uint16_t *>(kq::detail::mriVoxel(m.get(), x, y, z, 0)),
                  v[x + 5 * (y + 4 * z)]);
  EXPECT_FLOAT_EQ(m->xsize, 1.5f);
  EXPECT_FLOAT_EQ(m->ysize, 2.0f);
  EXPECT_FLOAT_EQ(m->zsize, -3.0f); // the sign is kept
  EXPECT_FLOAT_EQ(m->c_r, 10);
  EXPECT_FLOAT_EQ(m->c_a, -20);
  EXPECT_FLOAT_EQ(m->c_s, 30);
  EXPECT_EQ(m->ras_good_flag, 1);
  EXPECT_FLOAT_EQ(m->x_r, 1);
  EXPECT_FLOAT_EQ(m->y_a, 1);
  EXPECT_FLOAT_EQ(m->z_s, 1);
}

TEST(nrrdio, FloatFramesAndTheSpacesThatSetDirections) {
  struct Case {
    const char *space;
    float xr, ya, zs;
  };
  const Case cases[] = {{"left-posterior-superior", -1, -1, 1},
                        {"left-anterior-superior", -1, 1, 1},
                        {"scanner-xyz-time", -1, 0, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.space);
    TempDir d;
    NrrdFile f;
    f.type = "float";
    f.dim = 4;
    f.sizes = "3 2 2 4";
    f.space = k.space;
    const bool timeSpace = std::strstr(k.space, "time") != nullptr;
    f.directions = timeSpace ? "(1,0,0,0) (0,1,0,0) (0,0,1,0) (0,0,0,1)" : "(1,0,0) (0,1,0) (0,0,1) none";
    f.origin = timeSpace ? "(0,0,0,0)" : "(1,2,3)";
    std::vector<float> v(3 * 2 * 2 * 4);
    for (size_t i = 0; i < v.size(); i++)
      v[i] = 0.5f * i - 3;
    f.data = bytesOf(v);
    const std::string p = d.write("b.nrrd", f.text());
    checkWithUnu(p);
    Read r = readNrrd(p);
    if (timeSpace) {
      // A four-dimensional space is refused like every other shape.
      EXPECT_EQ(r.mri, nullptr);
      EXPECT_NE(r.err.find("Nrrd input of diffusion data not supported!"), std::string::npos);
      continue;
    }
    ASSERT_NE(r.mri, nullptr) << r.err << r.out;
    MriPtr m(r.mri);
    EXPECT_EQ(m->type, MRI_FLOAT);
    EXPECT_EQ(m->nframes, 4);
    EXPECT_EQ(MRIgetVoxVal(m.get(), 2, 1, 0, 3), v[2 + 3 * (1 + 2 * (0 + 2 * 3))]);
    EXPECT_FLOAT_EQ(m->x_r, k.xr);
    EXPECT_FLOAT_EQ(m->y_a, k.ya);
    EXPECT_FLOAT_EQ(m->z_s, k.zs);
    EXPECT_FLOAT_EQ(m->c_s, 3);
  }
}

TEST(nrrdio, RefusedTypesShapesAndEncodings) {
  struct Case {
    const char *what;
    void (*change)(NrrdFile *);
    const char *out, *err;
  };
  const Case cases[] = {
      {"double", [](NrrdFile *f) { f->type = "double"; }, "mriNrrdRead: Unsupported type: 10 (double)",
       ""},
      {"two axes", [](NrrdFile *f) {
         f->dim = 2;
         f->sizes = "5 12";
         f->space = "";
         f->directions = "";
         f->origin = "";
       },
       "is a 2-dimensional nrrd of type 3 (short)\nmriNrrdRead: the array contains 60 elements, 120 "
       "bytes in size\n",
       "Nrrd input of diffusion data not supported!"},
      {"no space", [](NrrdFile *f) {
         f->space = "";
         f->directions = "";
         f->origin = "";
       },
       "is a 3-dimensional nrrd", "Nrrd input of diffusion data not supported!"},
      {"gzip", [](NrrdFile *f) { f->encoding = "gzip"; }, "", "gzip-encoded data are not read"},
      {"sizes beyond the data", [](NrrdFile *f) { f->sizes = "500 400 300"; }, "",
       "cannot be in"},
      {"data cut short", [](NrrdFile *f) { f->data.resize(f->data.size() - 7); }, "",
       "mriNrrdRead: trouble reading"},
      {"bad header", [](NrrdFile *f) { f->sizes = "5 x 3"; }, "", "mriNrrdRead: trouble reading"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    TempDir d;
    NrrdFile f;
    f.data = std::string(5 * 4 * 3 * 2, '\1');
    k.change(&f);
    const std::string p = d.write("c.nrrd", f.text());
    Read r = readNrrd(p);
    EXPECT_EQ(r.mri, nullptr);
    if (r.mri)
      MRIfree(&r.mri);
    EXPECT_NE(r.out.find(k.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
  }
  TempDir d;
  Read r = readNrrd(d.file("none.nrrd"));
  EXPECT_EQ(r.mri, nullptr);
  EXPECT_NE(r.err.find("mriNrrdRead: trouble reading"), std::string::npos) << r.err;
}

TEST(nrrdio, DetachedDataAndAsciiAreRead) {
  TempDir d;
  std::vector<int32_t> v(2 * 2 * 2);
  for (size_t i = 0; i < v.size(); i++)
    v[i] = static_cast<int32_t>(i) - 4;
  d.write("data.raw", bytesOf(v));
  NrrdFile f;
  f.type = "int";
  f.sizes = "2 2 2";
  f.extra = "data file: data.raw\n";
  const std::string p = d.write("h.nrrd", f.text());
  Read r = readNrrd(p);
  ASSERT_NE(r.mri, nullptr) << r.err;
  EXPECT_EQ(r.mri->type, MRI_INT);
  EXPECT_EQ(MRIgetVoxVal(r.mri, 1, 1, 1, 0), 3);
  MRIfree(&r.mri);

  NrrdFile a;
  a.type = "uchar";
  a.sizes = "2 1 2";
  a.encoding = "ascii";
  a.data = "1 2 3 250\n";
  const std::string q = d.write("t.nrrd", a.text());
  r = readNrrd(q);
  ASSERT_NE(r.mri, nullptr) << r.err;
  EXPECT_EQ(MRIgetVoxVal(r.mri, 1, 0, 1, 0), 250);
  MRIfree(&r.mri);

  // Writing NRRD is refused.
  MriPtr m(MRIalloc(2, 2, 2, MRI_UCHAR));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIwrite(m.get(), q.c_str()), ERROR_NOT_SUPPORTED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mriNrrdWrite(): Nrrd output not supported!"),
            std::string::npos);
}

} // namespace
