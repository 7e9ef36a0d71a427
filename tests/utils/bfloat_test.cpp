// bshort and bfloat slice volumes: name splitting, round trips in both byte
// orders, the exact side files we write, slice sets read without a ".bhdr",
// registration side files for a subject, and malformed slice sets.

#include "bfloat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "niftiio.h"
#include "test_files.h"
#include "volume_checks.h"

namespace {

using Volume = kqtest::Owned<MRI, MRIfree>;
using Mat = kqtest::Owned<MATRIX, MatrixFree>;
using kqtest::Bytes;

// Four different sizes, so that a read which swaps two axes cannot pass the size or voxel checks.
// D is above 10 so that the slice numbers reach _010, and one slice file holds 23 x 17 x 3 = 1173
// values.
constexpr int W = 23, H = 17, D = 11, F = 3;

// The values are whole numbers from code(0,0,0,0) = -50 to code(22,16,10,2) = 22 + 160 + 1000 + 14
// - 50 = 1146, so they fit a signed 16-bit voxel and include negative ones. They are not unique:
// column 10 of row 0 equals column 0 of row 1.
float code(int c, int r, int s, int f) { return c + 10.0f * r + 100.0f * s + 7 * f - 50; }

// Builds the source volume of the round trips, with every header field that is compared later set
// away from a plain default. The caller owns the result, and the tests wrap it in a Volume at
// once.
MRI *makeVolume(int type, int frames = F) {
  MRI *m = MRIallocSequence(W, H, D, type, frames);
  for (int f = 0; f < frames; f++)
    for (int s = 0; s < D; s++)
      for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++) {
          // The pattern is bent to what the voxel type can hold. For MRI_UCHAR the sign is dropped
          // and the value wrapped, so -50 becomes 50 and 1146 becomes 122. For MRI_FLOAT a quarter
          // is added, which binary floats hold exactly, so that a path that goes through integers
          // would lose it and show.
          float v = code(c, r, s, f);
          if (type == MRI_UCHAR) v = std::fmod(std::fabs(v), 256);
          MRIsetVoxVal(m, c, r, s, f, type == MRI_FLOAT ? v + 0.25f : v);
        }
  m->xsize = 1.5f, m->ysize = 2, m->zsize = 2.5f;
  // The direction cosines must stay unit vectors at right angles to each other: 0.36 + 0.64 = 1,
  // and for columns against slices -0.6 x 0.8 + 0.8 x 0.6 = 0. The slant makes sure that the
  // geometry comes from the file and not from the coronal default.
  const float a = 0.6f, b = 0.8f;
  m->x_r = -a, m->x_a = b, m->x_s = 0;
  m->y_r = 0, m->y_a = 0, m->y_s = -1;
  m->z_r = b, m->z_a = a, m->z_s = 0;
  m->c_r = 5, m->c_a = -7, m->c_s = 12;
  m->tr = 2500, m->te = 30, m->ti = 900, m->flip_angle = 0.5;
  return m;
}

using kqtest::expectSameVoxels;
// The ".bhdr" holds corner positions printed with six decimals, and sizes and directions are
// worked out again from them, so the comparison needs a tolerance.
void expectSameGeometry(const MRI *a, const MRI *b) { kqtest::expectSameGeometry(a, b, 1e-3); }

using Env = kqtest::ScopedEnv;

// True for anything stat can reach, directories included. Any failure of stat counts as absent,
// not only a missing name.
bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Replaces an existing file. The stream is a temporary that closes at the end of the statement, so
// the bytes are on file before the caller goes on to read them.
void spit(const std::string &path, const Bytes &b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

// Reads with both streams captured: stdout is dropped, stderr goes to err when the caller asks for
// it. Googletest allows one capture per stream at a time, so this must not be called while a
// capture is open. The caller owns the volume, which is null when the read is refused.
MRI *quietRead(const std::string &name, int type, int readVolume = 1, std::string *err = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MRI *m = bvolumeRead(name.c_str(), readVolume, type);
  testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return m;
}

// The writing counterpart of quietRead, with the same limit on open captures. It hands back the
// return code of bvolumeWrite unchanged, and passes m on unchecked, which the bad-type test uses
// to hand in a null volume.
int quietWrite(MRI *m, const std::string &name, int type, std::string *out = nullptr,
               std::string *err = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = bvolumeWrite(m, name.c_str(), type);
  const std::string o = testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (out) *out = o;
  if (err) *err = e;
  return rc;
}

// A raw slice of rows x cols x frames values in the given order.
template <typename T> Bytes sliceBytes(int n, bool big, float base) {
  // Value i of the slice is base + i, so a test can tell the expected voxel from its position in
  // the file alone.
  Bytes b(n * sizeof(T));
  for (int i = 0; i < n; i++) {
    const T v = static_cast<T>(base + i);
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    // raw has the host's byte order, taken here to be little endian, and big reverses it. As
    // int16_t, -50 is 0xFFCE: the big order gives FF CE, the little one CE FF.
    for (size_t k = 0; k < sizeof(T); k++)
      b[i * sizeof(T) + k] = raw[big ? sizeof(T) - 1 - k : k];
  }
  return b;
}

}  // namespace

// The stem loses a known extension and then an underscore with exactly three digits, or a bare
// trailing underscore. Four digits stay, so "x_1234.bshort" gives "x_1234", and with an extension
// of another kind nothing is cut. A name without a slash gets "." as its directory, while one
// directly under the root gets an empty string.
TEST(bfloat, DecomposeNames) {
  const struct {
    const char *name, *dir, *stem;
  } cases[] = {{"run_000.bfloat", ".", "run"},   {"run_000", ".", "run"},
               {"run_", ".", "run"},             {"run", ".", "run"},
               {"a_b_012.bfloat", ".", "a_b"},   {"/run_000.bshort", "", "run"},
               {"d/e/x_001.bshort", "d/e", "x"}, {"x_1234.bshort", ".", "x_1234"},
               {"x.y_000.img", ".", "x.y_000.img"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char dir[1024], stem[1024];
    ASSERT_EQ(decompose_b_fname(c.name, dir, stem), 0);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(stem, c.stem);
  }
  // The buffers are 1024 bytes, the size used for every call here. A name that ends in a slash
  // leaves no stem and is refused, and so is the one of 2000 characters, which would not fit.
  char dir[1024], stem[1024];
  testing::internal::CaptureStderr();
  EXPECT_EQ(decompose_b_fname("some/dir/", dir, stem), ERROR_BAD_ARGUMENT);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("decompose_b_fname(): bad bshort/bfloat file specifier \"some/dir/\""),
            std::string::npos)
      << err;
  testing::internal::CaptureStderr();
  EXPECT_EQ(decompose_b_fname(std::string(2000, 'a').c_str(), dir, stem), ERROR_BAD_ARGUMENT);
  testing::internal::GetCapturedStderr();
}

// Writes each type in each byte order, checks the raw files, and only then reads them back. The
// raw checks matter because a writer and a reader that share one mistake would still agree with
// each other.
TEST(bfloat, RoundTripBothTypesBothOrders) {
  kqtest::TempDir dir;
  const struct {
    int type;
    const char *ext;
    bool little;
  } cases[] = {{MRI_INT16, "bshort", false},
               {MRI_INT16, "bshort", true},
               {MRI_FLOAT, "bfloat", false},
               {MRI_FLOAT, "bfloat", true}};
  // Each case gets a stem of its own (v0 to v3), so that no side file of an earlier case can help
  // a later one.
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.ext) + (c.little ? " little" : " big"));
    // The variable chooses the order of the written slices. It must be set before the write, and
    // the null value stands for the big endian cases.
    Env env("BFILE_LITTLE_ENDIAN", c.little ? "1" : nullptr);
    Volume src(makeVolume(c.type));
    const std::string stem = dir.file("v" + std::to_string(n++));
    const std::string first = stem + "_000." + c.ext;
    ASSERT_EQ(quietWrite(src, first, c.type), 0);
    // The slice header holds rows, columns, frames and the byte order, 1 for little. Slice _010 is
    // the last of the 11, so its header also shows that the whole set was written, and the next
    // check that the set ends there.
    EXPECT_EQ(kqtest::readText(stem + "_010.hdr"),
              "17 23 3 " + std::string(c.little ? "1" : "0") + "\n");
    EXPECT_FALSE(exists(stem + "_011." + c.ext));
    const Bytes raw = kqtest::readBytes(first);
    const size_t bytes = c.type == MRI_FLOAT ? 4 : 2;
    // 1173 values make 2346 bytes as shorts and 4692 as floats: a slice file has no header of its
    // own, and all frames of the slice are in it.
    ASSERT_EQ(raw.size(), size_t(W) * H * F * bytes);
    // The first voxel (-50 or -49.75) in the file's byte order.
    const Bytes want = c.type == MRI_FLOAT ? sliceBytes<float>(1, !c.little, -49.75f)
                                           : sliceBytes<int16_t>(1, !c.little, -50);
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + bytes), want);
    // The first slice's name, the same without its extension, and the bare stem must all lead to
    // the same set.
    for (const std::string &name : {first, stem + "_000", stem}) {
      Volume back(quietRead(name, c.type));
      ASSERT_NE(back.p, nullptr) << name;
      EXPECT_EQ(back->type, c.type);
      // The flag is 1 because the geometry came from the ".bhdr"; a set without one gives 0, as
      // tested further down.
      EXPECT_EQ(back->ras_good_flag, 1);
      EXPECT_FLOAT_EQ(back->tr, 2500);
      EXPECT_FLOAT_EQ(back->te, 30);
      EXPECT_FLOAT_EQ(back->ti, 900);
      EXPECT_NEAR(back->flip_angle, 0.5, 1e-6);
      EXPECT_NEAR(back->xsize, 1.5, 1e-5);
      EXPECT_FLOAT_EQ(back->zsize, 2.5f);
      EXPECT_EQ(back->imnr1, D);
      expectSameVoxels(src, back);
      expectSameGeometry(src, back);
    }
  }
}

// Pins the text byte for byte, padding and decimals included. The directions are not set here, so
// the coronal ones come from the allocation.
TEST(bfloat, BhdrTextIsFixed) {
  kqtest::TempDir dir;
  Volume v(MRIallocSequence(4, 3, 2, MRI_FLOAT, 1));
  v->xsize = 2, v->ysize = 3, v->zsize = 4;
  v->c_r = 10;
  v->tr = 2500, v->te = 3, v->ti = 0, v->flip_angle = 0.25;
  const std::string stem = dir.file("g");
  std::string out;
  ASSERT_EQ(quietWrite(v, stem + "_000.bfloat", MRI_FLOAT, &out), 0);
  EXPECT_NE(out.find("INFO: bvolumeWrite: stem = " + stem + "\n"), std::string::npos) << out;
  // Coronal: columns (-1,0,0) x 2, rows (0,0,-1) x 3, slices (0,1,0) x 4;
  // voxel (0,0,0) at the centre minus half the extents.
  EXPECT_EQ(kqtest::readText(stem + ".bhdr"),
            "          cols: 4\n"
            "          rows: 3\n"
            "       nslices: 2\n"
            " n_time_points: 1\n"
            "   slice_thick: 4.000000\n"
            "    top_left_r: 14.000000\n"
            "    top_left_a: -4.000000\n"
            "    top_left_s: 4.500000\n"
            "   top_right_r: 6.000000\n"
            "   top_right_a: -4.000000\n"
            "   top_right_s: 4.500000\n"
            "bottom_right_r: 6.000000\n"
            "bottom_right_a: -4.000000\n"
            "bottom_right_s: -4.500000\n"
            "      normal_r: 0.000000\n"
            "      normal_a: 1.000000\n"
            "      normal_s: 0.000000\n"
            "      image_te: 3.000000\n"
            "      image_tr: 2.500000\n"
            "      image_ti: 0.000000\n"
            "    flip_angle: 0.250000\n");
}

TEST(bfloat, SlicesWithoutBhdrAreCountedAndCoronal) {
  kqtest::TempDir dir;
  const std::string stem = dir.file("c");
  for (int s = 0; s < 30; s++) {
    char num[16];
    std::snprintf(num, sizeof num, "_%03d", s);
    // Slice s starts at 100 x s, in big endian order to match the 0 at the end of its header. Each
    // slice has 3 x 4 x 2 = 24 values.
    spit(stem + num + ".bshort", sliceBytes<int16_t>(3 * 4 * 2, true, s * 100.0f));
    std::ofstream(stem + num + ".hdr") << "3 4 2 0\n";
  }
  spit(stem + "_031.bshort", sliceBytes<int16_t>(24, false, 0));  // after the gap
  // Without a ".bhdr" the depth is found by counting slice files from _000 up to the first one
  // missing. _030 does not exist, so the count is 30 and _031 is not reached.
  Volume v(quietRead(stem, MRI_INT16));
  ASSERT_NE(v.p, nullptr);
  EXPECT_EQ(v->width, 4);
  EXPECT_EQ(v->height, 3);
  EXPECT_EQ(v->depth, 30);
  EXPECT_EQ(v->nframes, 2);
  // No file gave a geometry, so the flag is 0 and the directions and the 1 mm voxels are defaults.
  // The field of view of 4 follows from 4 columns of 1 mm.
  EXPECT_EQ(v->ras_good_flag, 0);
  EXPECT_EQ(v->x_r, -1);
  EXPECT_EQ(v->y_s, -1);
  EXPECT_EQ(v->z_a, 1);
  EXPECT_EQ(v->xsize, 1);
  EXPECT_EQ(MRIgetVoxVal(v, 0, 0, 29, 0), 2900);
  // The position in the file is 12 values of frame 0, then 2 rows of 4, then 3, which is 23; added
  // to the base 2900 of slice 29 it gives 2923.
  EXPECT_EQ(MRIgetVoxVal(v, 3, 2, 29, 1), 2923);  // frame 1 follows frame 0 in the file
  EXPECT_EQ(v->imnr1, 30);
  EXPECT_FLOAT_EQ(v->fov, 4);

  // With a ".bhdr", its slice count decides.
  std::ofstream(stem + ".bhdr") << "cols: 4\nrows: 3\nnslices: 5\nn_time_points: 1\n";
  // The ".bhdr" asks for 5 slices though 30 are there, and for 1 time point though the slice
  // headers say 2.
  Volume b(quietRead(stem + "_000.bshort", MRI_INT16));
  ASSERT_NE(b.p, nullptr);
  EXPECT_EQ(b->depth, 5);
  EXPECT_EQ(b->nframes, 2);  // the slice header's frame count wins
}

// A set written over a deeper one of the same stem leaves none of the old
// slices beyond its depth, so that the stem reads back as what was written,
// also without its ".bhdr"; files of other stems and types are not touched.
TEST(bfloat, ShallowerSetOverADeeperOneLeavesNoOldSlices) {
  kqtest::TempDir dir;
  const std::string stem = dir.file("run");
  Volume deep(makeVolume(MRI_FLOAT));
  ASSERT_EQ(quietWrite(deep, stem + "_000.bfloat", MRI_FLOAT), 0);
  Volume shallow(MRIallocSequence(W, H, 4, MRI_FLOAT, 2));
  // One marked voxel in the last slice and last frame, to be found again at the end.
  MRIsetVoxVal(shallow, 1, 2, 3, 1, 42);
  // Neighbours that a careless cleanup would take along: the same stem with the other type, and a
  // longer stem that starts with the same letters.
  spit(stem + "_000.bshort", Bytes(8));
  spit(dir.file("run2_005.bfloat"), Bytes(8));
  ASSERT_EQ(quietWrite(shallow, stem, MRI_FLOAT), 0);
  for (int s = 0; s < D; s++) {
    char num[16];
    std::snprintf(num, sizeof num, "_%03d", s);
    // The old set had slices 0 to 10, so 4 to 10 must be gone, the data files and their headers
    // alike.
    EXPECT_EQ(exists(stem + num + ".bfloat"), s < 4) << s;
    EXPECT_EQ(exists(stem + num + ".hdr"), s < 4) << s;
  }
  EXPECT_TRUE(exists(stem + "_000.bshort"));
  EXPECT_TRUE(exists(dir.file("run2_005.bfloat")));
  // With the ".bhdr" gone the reader has to count slice files, so a leftover _004 would make the
  // volume deeper than 4.
  ASSERT_EQ(unlink((stem + ".bhdr").c_str()), 0);
  Volume back(quietRead(stem, MRI_FLOAT));
  ASSERT_NE(back.p, nullptr);
  EXPECT_EQ(back->depth, 4);
  EXPECT_EQ(MRIgetVoxVal(back, 1, 2, 3, 1), 42);
}

// No environment variable is set here: the fourth number of the slice header alone tells the
// reader the order.
TEST(bfloat, SliceHeaderNamesTheByteOrder) {
  kqtest::TempDir dir;
  for (int little = 0; little < 2; little++) {
    SCOPED_TRACE(little);
    const std::string stem = dir.file("o" + std::to_string(little));
    spit(stem + "_000.bfloat", sliceBytes<float>(3 * 4 * 2, !little, 1.5f));
    std::ofstream(stem + "_000.hdr") << "3 4 2 " << little << "\n";
    Volume v(quietRead(stem + "_000.bfloat", MRI_FLOAT));
    ASSERT_NE(v.p, nullptr);
    EXPECT_EQ(MRIgetVoxVal(v, 0, 0, 0, 0), 1.5f);
    // The last of the 24 values, 1.5 + 23 = 24.5, at the far corner of frame 1.
    EXPECT_EQ(MRIgetVoxVal(v, 3, 2, 0, 1), 24.5f);
  }
}

// A ".bhdr" without corner lines still counts as a geometry, so the flag is 1. In-plane sizes and
// directions fall back to 1 mm and coronal, while the slice thickness is taken from the file. An
// unknown key and an empty line are passed over.
TEST(bfloat, BhdrCornersAndTimes) {
  kqtest::TempDir dir;
  const std::string stem = dir.file("k");
  std::ofstream(stem + ".bhdr") << "  cols: 4\n  rows: 3\n  nslices: 1\n  n_time_points: 1\n"
                                   "slice_thick: 2\n"
                                   "normal_r: 0\nnormal_a: 1\nnormal_s: 0\n"
                                   "image_tr: 2.5\nflip_angle: 0.5\nunknown_key: 7\n\n";
  spit(stem + "_000.bshort", sliceBytes<int16_t>(12, true, 0));
  std::ofstream(stem + "_000.hdr") << "3 4 1 0\n";
  Volume v(quietRead(stem, MRI_INT16));
  ASSERT_NE(v.p, nullptr);
  EXPECT_EQ(v->xsize, 1);
  EXPECT_EQ(v->ysize, 1);
  EXPECT_EQ(v->x_r, -1);
  EXPECT_EQ(v->y_s, -1);
  EXPECT_FLOAT_EQ(v->zsize, 2);
  // The file's 2.5 is multiplied by 1000 on reading and divided again on writing, which the second
  // half of the test checks.
  EXPECT_FLOAT_EQ(v->tr, 2500);
  EXPECT_NEAR(v->flip_angle, 0.5, 1e-9);
  EXPECT_EQ(v->ras_good_flag, 1);
  ASSERT_EQ(quietWrite(v, dir.file("k2"), MRI_INT16), 0);
  EXPECT_NE(kqtest::readText(dir.file("k2.bhdr")).find("      image_tr: 2.500000\n"),
            std::string::npos);
}

// Writing a type other than the volume's own works on a converted copy, so the source must keep
// its type and sizes.
TEST(bfloat, ConversionLeavesTheCallersVolume) {
  kqtest::TempDir dir;
  Volume src(makeVolume(MRI_UCHAR));
  std::string out;
  ASSERT_EQ(quietWrite(src, dir.file("u_000.bshort"), MRI_INT16, &out), 0);
  // The values lie in 0 to 255 and fit a short as they are, so no warning is due.
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_EQ(src->type, MRI_UCHAR);
  EXPECT_EQ(src->depth, D);
  EXPECT_EQ(src->nframes, F);
  Volume back(quietRead(dir.file("u"), MRI_INT16));
  ASSERT_NE(back.p, nullptr);
  expectSameVoxels(src, back);

  // Floats beyond 16 bits are copied with the warning, saturated.
  Volume big(makeVolume(MRI_FLOAT, 1));
  MRIsetVoxVal(big, 0, 0, 0, 0, 1e6f);
  ASSERT_EQ(quietWrite(big, dir.file("f"), MRI_INT16, &out), 0);
  EXPECT_NE(out.find("******* WARNING - forcing scaling"), std::string::npos);
  Volume fb(quietRead(dir.file("f"), MRI_INT16));
  ASSERT_NE(fb.p, nullptr);
  EXPECT_EQ(MRIgetVoxVal(fb, 0, 0, 0, 0), 32767);
  // code(1,0,0,0) + 0.25 = -48.75 goes to the nearest whole number; cutting off the fraction would
  // give -48.
  EXPECT_EQ(MRIgetVoxVal(fb, 1, 0, 0, 0), -49);  // -48.75 rounded
}

// When the volume names a subject found under SUBJECTS_DIR, the writer puts analyse.dat and
// register.dat beside the slices and no ".bhdr".
TEST(bfloat, SubjectGetsRegistrationFilesInsteadOfBhdr) {
  kqtest::TempDir dir;
  const std::string subjects = dir.file("subjects");
  ASSERT_EQ(mkdir(subjects.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((subjects + "/subj01").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((subjects + "/subj01/mri").c_str(), 0755), 0);
  // An orig volume (NIfTI content under the bare name) of the functional
  // volume's grid, no T1.
  Volume orig(MRIallocSequence(4, 4, 2, MRI_UCHAR, 1));
  orig->xsize = 3, orig->ysize = 3, orig->zsize = 5;
  testing::internal::CaptureStdout();
  ASSERT_EQ(niiWrite(orig, (subjects + "/subj01/mri/orig.nii").c_str()), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(rename((subjects + "/subj01/mri/orig.nii").c_str(),
                   (subjects + "/subj01/mri/orig").c_str()),
            0);
  Env env("SUBJECTS_DIR", subjects.c_str());
  Volume v(MRIallocSequence(4, 4, 2, MRI_FLOAT, 2));
  std::strcpy(v->subject_name, "subj01");
  v->xsize = 3, v->ysize = 3, v->zsize = 5;
  const std::string fdir = dir.file("func");
  ASSERT_EQ(mkdir(fdir.c_str(), 0755), 0);
  std::string err;
  ASSERT_EQ(quietWrite(v, fdir + "/f_000.bfloat", MRI_FLOAT, nullptr, &err), 0) << err;
  EXPECT_FALSE(exists(fdir + "/f.bhdr"));
  EXPECT_EQ(kqtest::readText(fdir + "/analyse.dat"),
            ".\n" + fdir + "/f_%03d.bshort\n2 2\n4 4\n");
  const std::string reg = kqtest::readText(fdir + "/register.dat");
  // These four lines are 7 + 2 + 2 + 2 = 13 characters: the subject, the in-plane voxel size 3,
  // the slice thickness 5 and a 1. The matrix starts right after them, which is why the scan below
  // begins at offset 13.
  EXPECT_EQ(reg.substr(0, 13), "subj01\n3\n5\n1\n") << reg;
  // Same grid, orientation and centre as the subject: R is the identity.
  float m[16];
  ASSERT_EQ(std::sscanf(reg.c_str() + 13, "%f %f %f %f %f %f %f %f %f %f %f %f %f %f %f %f", &m[0],
                        &m[1], &m[2], &m[3], &m[4], &m[5], &m[6], &m[7], &m[8], &m[9], &m[10],
                        &m[11], &m[12], &m[13], &m[14], &m[15]),
            16);
  // In a 4 x 4 matrix stored by rows the diagonal is at 0, 5, 10 and 15, the multiples of 5.
  for (int i = 0; i < 16; i++) EXPECT_NEAR(m[i], i % 5 == 0 ? 1 : 0, 1e-5) << i;

  // Writing again warns about the existing side files.
  ASSERT_EQ(quietWrite(v, fdir + "/f_000.bfloat", MRI_FLOAT, nullptr, &err), 0);
  EXPECT_NE(err.find("warning: overwriting file " + fdir + "/analyse.dat\n"), std::string::npos);

  // An unknown subject falls back to the ".bhdr".
  std::strcpy(v->subject_name, "nobody");
  ASSERT_EQ(quietWrite(v, fdir + "/g", MRI_FLOAT, nullptr, &err), 0);
  EXPECT_NE(err.find("can't stat " + subjects + "/nobody; writing to bhdr instead"),
            std::string::npos)
      << err;
  EXPECT_TRUE(exists(fdir + "/g.bhdr"));
}

TEST(bfloat, MalformedSliceSetsAreRefused) {
  kqtest::TempDir dir;
  std::string err;
  // Bad type.
  EXPECT_EQ(quietRead(dir.file("x"), MRI_UCHAR, 1, &err), nullptr);
  EXPECT_NE(err.find("ERROR: bvolumeRead: type (0) is not short or float\n"), std::string::npos);
  // The type is checked before the volume is touched, which the null volume relies on.
  EXPECT_EQ(quietWrite(nullptr, dir.file("x"), MRI_INT, nullptr, &err), 1);
  EXPECT_NE(err.find("ERROR: bvolumeWrite: type (1) is not short or float\n"), std::string::npos);
  // No slice header at all.
  Gerror = 0;
  EXPECT_EQ(quietRead(dir.file("none"), MRI_INT16, 1, &err), nullptr);
  EXPECT_NE(err.find("can't find file " + dir.file("none_000.hdr") + " (last resort)"),
            std::string::npos)
      << err;
  EXPECT_EQ(Gerror, ERROR_BAD_FILE_DATA);

  // hdr is the text of the first slice's header, bhdr that of the ".bhdr" or null for none. slices
  // is the number of data files to make, each of the given number of bytes, and message must turn
  // up on stderr.
  struct Case {
    const char *name, *hdr, *bhdr;
    int slices;
    size_t bytes;
    const char *message;
  };
  // A slice of "3 4 2" needs 3 x 4 x 2 x 2 = 48 bytes, so 47 is one short. In "gap" the ".bhdr"
  // asks for three slices and only _000 and _001 exist. In "huge" the product 30000 x 30000 x
  // 30000 = 2.7e13 is beyond 32 bits, and the call must still come back with an ordinary read
  // error.
  const Case cases[] = {
      {"short", "3 4 2 0\n", nullptr, 2, 47, "bvolumeRead(): error reading from file"},
      {"gap", "3 4 1 0\n", "cols: 4\nrows: 3\nnslices: 3\n", 2, 24,
       "bvolumeRead(): error opening file"},
      {"words", "three four\n", nullptr, 1, 24, "get_b_info(): could not read file"},
      {"zero", "0 4 1 0\n", nullptr, 1, 24, "bad dimensions"},
      {"negative", "3 4 -2 0\n", nullptr, 1, 24, "bad dimensions"},
      {"huge", "30000 30000 30000 0\n", nullptr, 1, 24, "bvolumeRead(): error reading from file"},
      {"nocols", "3 4 1 0\n", "rows: 3\nnslices: 1\n", 1, 24, "bad dimensions"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = dir.file(c.name);
    std::ofstream(stem + "_000.hdr") << c.hdr;
    if (c.bhdr) std::ofstream(stem + ".bhdr") << c.bhdr;
    for (int s = 0; s < c.slices; s++) {
      char num[16];
      std::snprintf(num, sizeof num, "_%03d", s);
      spit(stem + num + ".bshort", Bytes(c.bytes, 0));
    }
    // Gerror keeps its last value, so without the reset a case could pass on the error of the one
    // before.
    Gerror = 0;
    EXPECT_EQ(quietRead(stem, MRI_INT16, 1, &err), nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(Gerror, ERROR_BAD_FILE_DATA);
  }
  // A volume without voxels.
  Volume empty(MRIallocHeader(2, 2, 2, MRI_INT16, 1));
  // MRIallocHeader sets the sizes without allocating voxels. This is refused with 1, whereas a
  // slice file that cannot be opened gives ERROR_BAD_FILE_DATA.
  EXPECT_EQ(quietWrite(empty, dir.file("e"), MRI_INT16, nullptr, &err), 1);
  EXPECT_NE(err.find("has no voxels"), std::string::npos);
  // A slice file that cannot be created.
  Volume v(MRIallocSequence(2, 2, 2, MRI_INT16, 1));
  EXPECT_EQ(quietWrite(v, dir.file("nodir/x_000.bshort"), MRI_INT16, nullptr, &err),
            ERROR_BAD_FILE_DATA);
  EXPECT_NE(err.find("bvolumeWrite(): can't open file"), std::string::npos);
}

// The same formats through MRIwrite and MRIread, where the file name chooses the reader and the
// writer. For a ".bhdr" name the volume's type decides the slices, so a float volume gives
// ".bfloat" files.
TEST(bfloat, ThroughTheDispatch) {
  kqtest::TempDir dir;
  Volume src(makeVolume(MRI_FLOAT, 2));
  const std::string bhdr = dir.file("b.bhdr");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(MRIwrite(src, bhdr.c_str()), 0);
  EXPECT_TRUE(exists(dir.file("b_000.bfloat")));
  Volume viaBhdr(MRIread(bhdr.c_str()));
  Volume viaSlice(MRIread(dir.file("b_000.bfloat").c_str()));
  // A short volume through the bshort keyword of its first slice.
  Volume s16(makeVolume(MRI_INT16, 1));
  ASSERT_EQ(MRIwrite(s16, dir.file("s_000.bshort").c_str()), 0);
  Volume viaShort(MRIread(dir.file("s_000.bshort").c_str()));
  Volume missing(MRIread(dir.file("nothing.bhdr").c_str()));
  // The captures end before the volumes are compared, so that failure messages reach the terminal.
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(viaBhdr.p, nullptr);
  ASSERT_NE(viaSlice.p, nullptr);
  ASSERT_NE(viaShort.p, nullptr);
  expectSameVoxels(src, viaBhdr);
  expectSameVoxels(src, viaSlice);
  expectSameVoxels(s16, viaShort);
  expectSameGeometry(src, viaBhdr);
  EXPECT_EQ(missing.p, nullptr);
  // A ".bhdr" name does not tell the type of its slices. With no slices there to tell it, the type
  // stays at -1 and the read is refused.
  EXPECT_NE(err.find("ERROR: bvolumeRead: type (-1) is not short or float\n"), std::string::npos);
}
