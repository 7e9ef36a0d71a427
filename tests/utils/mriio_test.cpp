/*
 * Tests the volume reader and writer by writing small synthetic volumes into a temporary folder,
 * reading them back and comparing voxels, header fields and trailer chunks. The byte helpers
 * build, patch and cut native files directly, so the layout and the error paths are checked
 * without trusting the writer and reader to agree with each other. The fixture classes supply the
 * folder, a volume with its header items filled, and the comparisons. Tests that end the process,
 * depend on once-per-process output, limit file sizes or write to a pipe run that part in a child
 * and judge its exit status and captured output. Environment variables and the diagnostic flag are
 * process-wide state, so a test that changes them in this process puts them back before its main
 * assertions.
 */
#include "mriio.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "colortab.h"
#include "diag.h"
#include "dti.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri_identify.h"
#include "output_checks.h"
#include "tags.h"
#include "utils.h"
#include "test_files.h"
#include "volume_checks.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Assembles the value by shifting, so the result does not depend on the byte order of the host:
// bytes 00 00 01 02 give 258. There is no bounds check, so off + 3 must lie inside the vector.
uint32_t be32(const Bytes &b, size_t off) {
  return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) |
         b[off + 3];
}
// The high word comes first, as in be32. Chunk lengths are read through this, so a length of 1600
// is four zero bytes followed by 00 00 06 40.
uint64_t be64(const Bytes &b, size_t off) {
  return (uint64_t(be32(b, off)) << 32) | be32(b, off + 4);
}
// Copies the bit pattern instead of converting the number, which makes exact comparison with a
// float literal possible. The offset need not be a multiple of four, and the geometry floats do in
// fact start at byte 30.
float beFloat(const Bytes &b, size_t off) {
  const uint32_t u = be32(b, off);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
// Overwrites four bytes in place with shifts of 24, 16, 8 and 0. The vector is not grown, so
// callers size it first, as the tensor and trailer tests do.
void put32(Bytes &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[off + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
// Writes the high half first, to match be64. A negative length passed as uint64_t(-5) becomes
// seven FF bytes and then FB, which is how the malformed trailer test forges one.
void put64(Bytes &b, size_t off, uint64_t v) {
  put32(b, off, static_cast<uint32_t>(v >> 32));
  put32(b, off + 4, static_cast<uint32_t>(v));
}

// Truncation lets a test reuse one path for many variants without a longer earlier file showing
// through. The stream closes when the function returns, so the file is complete before the caller
// reads it.
void writeFile(const std::string &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Returns an empty vector when the file cannot be opened. The loop ends at the end of the data (0)
// and at an error (-1) alike, so bytes decoded before an error are still returned.
Bytes gunzip(const std::string &path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  Bytes out;
  if (!gz)
    return out;
  unsigned char buf[1 << 16];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0)
    out.insert(out.end(), buf, buf + n);
  gzclose(gz);
  return out;
}
// Compresses the whole buffer through one stream, which gives a single gzip member. The test of
// the read roads needs exactly that for its one.nii.gz file.
void gzipFile(const std::string &path, const Bytes &b) {
  gzFile gz = gzopen(path.c_str(), "wb");
  gzwrite(gz, b.data(), static_cast<unsigned>(b.size()));
  gzclose(gz);
}
// MRIfree takes the address of a pointer, so the deleter hands it its own parameter. unique_ptr
// skips the deleter for a null pointer, so the result of a failed read can be held in a MriPtr
// too.
struct MriFree {
  void operator()(MRI *m) const { MRIfree(&m); }
};
using MriPtr = std::unique_ptr<MRI, MriFree>;

// A value per voxel that differs along every axis and fits every type.
float pattern(int c, int r, int s, int f) {
  // The remainder keeps values within 0 to 249, which an unsigned byte can hold, and the four
  // different factors make swapped axes visible. For example (4, 3, 2, 1) gives 28 + 39 + 58 + 53
  // = 178.
  return float((c * 7 + r * 13 + s * 29 + f * 53) % 250);
}

// What a child wrote to name, its standard output being a pipe, kept in
// file and read back under the name read; null when any step failed.
MRI *throughPipe(MRI *src, const char *name, const std::string &file, const std::string &read) {
  // The child leaves with _exit, so no exit handlers of the test process run in it, and reports a
  // failed write as status 3. The failed expectations do not stop the function: the captured bytes
  // are still stored and read. The name read may differ from file by a format keyword, as in
  // piped@qvz.
  const kqtest::ChildResult piped = kqtest::runChild([&] { _exit(MRIwrite(src, name) == 0 ? 0 : 3); });
  EXPECT_TRUE(piped.exited && !piped.stillRunning) << piped.err;
  EXPECT_EQ(piped.status, 0) << piped.err;
  writeFile(file, Bytes(piped.out.begin(), piped.out.end()));
  return MRIread(read.c_str());
}

// Gives each test its own temporary folder and a known environment, and holds the volume builder
// and the comparisons the tests share. Derived fixtures that override SetUp must call this one
// first, because path() depends on dir_.
class Mriio : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in the buffer itself, so this has to be a writable array
    // and not a pointer to a literal. dir_ is taken only after that, when the buffer holds the
    // real name.
    char tmpl[] = "/tmp/mriio_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Settings inherited from the caller's shell would change what the reader and writer do or
    // print, and some tests compare their output word for word.
    unsetenv("KQ_SKIP_TAGS");
    unsetenv("KQ_LEAVE_NANS");
    unsetenv("KQ_QVZIO_USEVOXELBUF");
    unsetenv("KQ_QVZIO_TIMING");
  }
  void TearDown() override {
    // One test creates this folder with mode 0555, and entries of a folder without write
    // permission cannot be removed. In the other tests the folder is absent and the call just
    // fails. The error_code overload keeps a failed removal from throwing.
    chmod(path("ro").c_str(), 0755);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // A volume of unequal sizes on every axis, with every header and trailer
  // item the native format carries.
  MRI *fullVolume(int type, int w = 23, int h = 17, int d = 11, int nf = 3) {
    // The caller owns the result and normally wraps it in a MriPtr. The default sizes 23, 17 and
    // 11 are all different, so exchanged axes cannot pass a comparison unnoticed.
    MRI *m = MRIallocSequence(w, h, d, type, nf);
    for (int f = 0; f < nf; f++)
      for (int s = 0; s < d; s++)
        for (int r = 0; r < h; r++)
          for (int c = 0; c < w; c++)
            MRIsetVoxVal(m, c, r, s, f, pattern(c, r, s, f));
    m->xsize = 1.5f;
    m->ysize = 0.75f;
    m->zsize = 2.25f;
    // The three directions are unit vectors at right angles, each along a different anatomical
    // axis. They differ from the coronal directions the reader falls back on (x_r -1, y_s -1, z_a
    // 1), so a read that ignored the stored geometry would fail the comparison.
    m->x_r = 0;
    m->x_a = 1;
    m->x_s = 0;
    m->y_r = 0;
    m->y_a = 0;
    m->y_s = -1;
    m->z_r = -1;
    m->z_a = 0;
    m->z_s = 0;
    m->c_r = 10.5f;
    m->c_a = -3.25f;
    m->c_s = 7.0f;
    m->ras_good_flag = 1;
    m->dof = 42;
    m->tr = 2300;
    m->flip_angle = 0.157;
    m->te = 2.98f;
    m->ti = 900;
    m->field_strength = 2.89f;
    m->pe_direction = strdup("ROW");
    // A path that is not expected to exist. The name alone has to come back from a read, and the
    // talairach test shows a file beside the volume taking its place.
    std::strcpy(m->xform_fname, "/nowhere/talairach.xfm");
    m->AutoAlign = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
    m->orig_ras2vox = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
    for (int i = 1; i <= 4; i++)
      for (int j = 1; j <= 4; j++) {
        // The values are exact in binary, such as 23 / 8 = 2.875 at row 2, column 3. The second
        // matrix changes sign when transposed, so swapped rows and columns would show up.
        m->AutoAlign->rptr[i][j] = float(i * 10 + j) / 8;
        m->orig_ras2vox->rptr[i][j] = float(i - j) * 1.5f;
      }
    for (int f = 0; f < nf; f++) {
      MRI_FRAME_INFO &fr = m->frames[f];
      // Kind 1 is given to frame 1 alone, so one volume covers both record forms: the one with the
      // extension block for doubles and triples, and the one that keeps a single narrowed double.
      fr.kind = f == 1 ? 1 : 0;
      for (int i = 0; i < 5; i++)
        fr.scalars[i] = f + i * 0.5f;
      fr.code_a = 100 + f;
      fr.pair[0] = 1.25f;
      fr.pair[1] = -f;
      for (int i = 0; i < 9; i++)
        fr.vectors[i / 3][i % 3] = i * 0.25f + f;
      fr.code_b = -7;
      std::snprintf(fr.text, sizeof fr.text, "frame %d text", f);
      fr.code_c = 9;
      // The matrix is filled without being allocated here, so MRIallocSequence has to have given
      // each frame one already. The diagonal differs by frame: frame 2 holds 3, 4, 5 and 6.
      for (int i = 1; i <= 4; i++)
        fr.matrix->rptr[i][i] = float(f + i);
      fr.scalar_b = 3.5f;
      fr.code_d = 11 * f;
      // Multiples of an eighth are exact in float as well as in double. The last element of frame
      // 0 is 8 * 0.125 = 1.0, the value that the layout test looks for after narrowing.
      for (int i = 0; i < 8; i++)
        fr.doubles[i] = (i + 1) * 0.125 + f;
      // The first member lies above 2^32, so a writer or reader that kept only 32 bits of it would
      // be caught.
      for (int i = 0; i < 4; i++)
        fr.triples[i] = {i + 1000000000000LL, -i, i * 0.5};
    }
    const std::string lut = path("lut.txt");
    // The temporary stream is destroyed at the end of this statement, so the table is flushed and
    // closed before CTABreadASCII opens it. The indices 0, 3 and 17 leave gaps, and the trailer
    // comparison looks entries up by index to see that the gaps survive.
    std::ofstream(lut) << "0 Unknown 0 0 0 0\n3 Cortex 205 62 78 0\n17 Hippo 220 216 20 0\n";
    m->ctab = CTABreadASCII(lut.c_str());
    // Both strings have 11 characters, so with the NUL and the 12-byte chunk header each takes 24
    // bytes in the file. The truncation test counts back from the end of the file with that size,
    // so changing a text here means changing it there.
    m->command_lines[0] = strdup("first --cmd");
    m->command_lines[1] = strdup("second line");
    m->ncommand_lines = 2;
    return m;
  }

  // The types are compared first, since equal values in different types would not be a true round
  // trip. The qualified name is needed: without it the member function would call itself.
  void expectSameVoxels(const MRI *a, const MRI *b) {
    ASSERT_EQ(a->type, b->type);
    kqtest::expectSameVoxels(a, b);
  }

  // Takes the volume written as a and the volume read back as b. The ASSERT lines come before the
  // pointers they test are followed; when one fails it leaves this helper only, and the calling
  // test goes on.
  void expectSameTrailer(const MRI *a, const MRI *b) {
    EXPECT_EQ(b->dof, a->dof);
    EXPECT_FLOAT_EQ(b->xsize, a->xsize);
    EXPECT_FLOAT_EQ(b->ysize, a->ysize);
    EXPECT_FLOAT_EQ(b->zsize, a->zsize);
    EXPECT_FLOAT_EQ(b->x_a, a->x_a);
    EXPECT_FLOAT_EQ(b->y_s, a->y_s);
    EXPECT_FLOAT_EQ(b->z_r, a->z_r);
    EXPECT_FLOAT_EQ(b->c_r, a->c_r);
    EXPECT_FLOAT_EQ(b->c_a, a->c_a);
    EXPECT_FLOAT_EQ(b->c_s, a->c_s);
    EXPECT_EQ(b->ras_good_flag, 1);
    EXPECT_FLOAT_EQ(b->tr, a->tr);
    // The file holds the flip angle as a 32-bit float, so 0.157 does not come back as the same
    // double. Both sides are narrowed before they are compared.
    EXPECT_FLOAT_EQ(static_cast<float>(b->flip_angle), static_cast<float>(a->flip_angle));
    EXPECT_FLOAT_EQ(b->te, a->te);
    EXPECT_FLOAT_EQ(b->ti, a->ti);
    EXPECT_FLOAT_EQ(b->field_strength, a->field_strength);
    EXPECT_STREQ(b->pe_direction, a->pe_direction);
    EXPECT_STREQ(b->xform_fname, a->xform_fname);
    ASSERT_NE(b->AutoAlign, nullptr);
    ASSERT_NE(b->orig_ras2vox, nullptr);
    for (int i = 1; i <= 4; i++)
      for (int j = 1; j <= 4; j++) {
        // These matrices travel as text in their chunks, so a small tolerance is allowed, unlike
        // for the binary frame fields below, which must match exactly.
        EXPECT_NEAR(b->AutoAlign->rptr[i][j], a->AutoAlign->rptr[i][j], 1e-6);
        EXPECT_NEAR(b->orig_ras2vox->rptr[i][j], a->orig_ras2vox->rptr[i][j], 1e-6);
      }
    ASSERT_NE(b->ctab, nullptr);
    EXPECT_EQ(b->ctab->nentries, a->ctab->nentries);
    ASSERT_NE(b->ctab->entries[17], nullptr);
    EXPECT_STREQ(b->ctab->entries[17]->name, "Hippo");
    EXPECT_EQ(b->ctab->entries[3]->red, 205);
    ASSERT_EQ(b->ncommand_lines, a->ncommand_lines);
    for (int i = 0; i < a->ncommand_lines; i++)
      EXPECT_STREQ(b->command_lines[i], a->command_lines[i]);
    for (int f = 0; f < a->nframes; f++) {
      SCOPED_TRACE(f);
      const MRI_FRAME_INFO &x = a->frames[f], &y = b->frames[f];
      EXPECT_EQ(y.kind, x.kind);
      for (int i = 0; i < 5; i++)
        EXPECT_EQ(y.scalars[i], x.scalars[i]);
      EXPECT_EQ(y.code_a, x.code_a);
      EXPECT_EQ(y.pair[1], x.pair[1]);
      for (int i = 0; i < 9; i++)
        EXPECT_EQ(y.vectors[i / 3][i % 3], x.vectors[i / 3][i % 3]);
      EXPECT_EQ(y.code_b, x.code_b);
      // Compares the full width of the field, so the bytes after the terminating NUL have to
      // survive as well.
      EXPECT_EQ(std::memcmp(y.text, x.text, sizeof x.text), 0);
      EXPECT_EQ(y.code_c, x.code_c);
      for (int i = 1; i <= 4; i++)
        EXPECT_EQ(y.matrix->rptr[i][i], x.matrix->rptr[i][i]);
      EXPECT_EQ(y.scalar_b, x.scalar_b);
      EXPECT_EQ(y.code_d, x.code_d);
      // Only a record of kind 1 has room for all eight doubles and the four triples. For another
      // kind the last double comes back as a float, and the rest is not compared because the
      // record does not carry it.
      if (x.kind == 1) {
        for (int i = 0; i < 8; i++)
          EXPECT_EQ(y.doubles[i], x.doubles[i]);
        for (int i = 0; i < 4; i++) {
          EXPECT_EQ(y.triples[i].first, x.triples[i].first);
          EXPECT_EQ(y.triples[i].second, x.triples[i].second);
          EXPECT_EQ(y.triples[i].value, x.triples[i].value);
        }
      } else {
        EXPECT_EQ(y.doubles[7], static_cast<float>(x.doubles[7]));
      }
    }
  }

  std::string dir_;
};

// The voxel types the native writer accepts in these tests. MRI_TENSOR is missing because writing
// it is refused, and it has a reading test of its own.
const int kWritableTypes[] = {MRI_UCHAR, MRI_INT, MRI_FLOAT, MRI_INT16, MRI_UINT16};
// Covers the plain form, the compressed form in both letter cases and the double extension. The
// last three are gzip streams, the first is not.
const char *kNativeNames[] = {"vol.qvx", "vol.qvz", "vol.QVZ", "vol.qvx.gz"};

// Runs all 20 combinations of five types and four names. The volume is rebuilt for each, so a
// writer that altered its input could not affect the next round.
TEST_F(Mriio, EveryVoxelTypeRoundTripsWithAllTrailerItems) {
  for (int type : kWritableTypes)
    for (const char *name : kNativeNames) {
      SCOPED_TRACE(std::string(name) + " type " + std::to_string(type));
      MriPtr src(fullVolume(type));
      const std::string file = path(name);
      testing::internal::CaptureStdout();
      ASSERT_EQ(MRIwrite(src.get(), file.c_str()), 0);
      // The whole output is compared, so any further message from the writer fails here. The line
      // appears because fullVolume sets orig_ras2vox.
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "saving original ras2vox\n");
      MriPtr back(MRIread(file.c_str()));
      ASSERT_NE(back, nullptr);
      expectSameVoxels(src.get(), back.get());
      expectSameTrailer(src.get(), back.get());
      EXPECT_STREQ(back->fname, file.c_str());
      // The file's fov never survives: the largest extent replaces it.
      EXPECT_FLOAT_EQ(back->fov, 23 * 1.5f);
      // The extents are 23 * 1.5 = 34.5, 17 * 0.75 = 12.75 and 11 * 2.25 = 24.75. The field of
      // view is the largest of them, and the start and end are minus and plus half the extent of
      // their own axis: xstart is -17.25 and zend is 12.375.
      EXPECT_FLOAT_EQ(back->xstart, -23 * 0.5f * 1.5f);
      EXPECT_FLOAT_EQ(back->zend, 11 * 0.5f * 2.25f);
      EXPECT_FLOAT_EQ(back->ps, 1.5f);
      EXPECT_FLOAT_EQ(back->thick, 2.25f);
    }
}

TEST_F(Mriio, ExtremeValuesOfEachTypeSurvive) {
  // The limits are floats, so the MRI_INT row stops at 2147483520 = 2^31 - 128, the largest float
  // below 2^31; 2147483647 would round up to 2^31 and no longer fit. The small float value 1.0e-38
  // is below FLT_MIN and therefore a denormal, which must not be flushed to zero.
  const struct {
    int type;
    float lo, hi;
  } cases[] = {{MRI_UCHAR, 0, 255},
               {MRI_INT16, -32768, 32767},
               {MRI_UINT16, 0, 65535},
               {MRI_INT, -2147483520.f, 2147483520.f},
               {MRI_FLOAT, -3.4e38f, 1.0e-38f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    MriPtr src(MRIallocSequence(64, 2, 1, c.type, 1));
    // The two values go into the first and the last voxel in memory, so an error at either end of
    // the data is seen as well as a wrong conversion.
    MRIsetVoxVal(src.get(), 0, 0, 0, 0, c.lo);
    MRIsetVoxVal(src.get(), 63, 1, 0, 0, c.hi);
    const std::string file = path("x.qvz");
    ASSERT_EQ(MRIwrite(src.get(), file.c_str()), 0);
    MriPtr back(MRIread(file.c_str()));
    ASSERT_NE(back, nullptr);
    expectSameVoxels(src.get(), back.get());
  }
}

// Walks the file as the layout describes it, at fixed offsets.
TEST_F(Mriio, WrittenFileHasTheExactByteLayout) {
  // Small sizes keep the offsets easy to follow: 5 * 4 * 3 * 2 voxels of two bytes are 240 bytes,
  // which start at 284 and end at 524.
  MriPtr src(fullVolume(MRI_INT16, 5, 4, 3, 2));
  const std::string file = path("layout.qvx");
  testing::internal::CaptureStdout();
  ASSERT_EQ(MRIwrite(src.get(), file.c_str()), 0);
  testing::internal::GetCapturedStdout();
  const Bytes b = kqtest::readBytes(file);
  const Bytes z = gunzip(file); // gzopen reads a plain file as it is
  ASSERT_EQ(b, z);

  // Seven big-endian integers fill bytes 0 to 27. After the leading 1 come width, height, depth,
  // frame count, voxel type and the degrees of freedom that fullVolume set to 42.
  const uint32_t header[] = {1, 5, 4, 3, 2, MRI_INT16, 42};
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(be32(b, 4 * i), header[i]) << i;
  // The geometry flag has only 16 bits, which is why the floats after it start at 30 and not at a
  // multiple of four. They hold the three voxel sizes, the x, y and z directions and the centre,
  // and end at byte 90.
  EXPECT_EQ(b[28], 0x00);
  EXPECT_EQ(b[29], 0x01);
  const float floats[] = {1.5f, 0.75f, 2.25f, 0, 1, 0, 0, 0, -1, -1, 0, 0, 10.5f, -3.25f, 7.0f};
  for (int i = 0; i < 15; i++)
    EXPECT_EQ(beFloat(b, 30 + 4 * i), floats[i]) << i;
  // The rest of the fixed header must be zero up to byte 284, where the voxels begin.
  for (size_t i = 90; i < 284; i++)
    ASSERT_EQ(b[i], 0) << i;

  size_t off = 284;
  for (int f = 0; f < 2; f++)
    for (int s = 0; s < 3; s++)
      for (int r = 0; r < 4; r++)
        for (int c = 0; c < 5; c++, off += 2)
          ASSERT_EQ((b[off] << 8) | b[off + 1], int(pattern(c, r, s, f)));
  // Five floats follow the voxels directly, without an id or a length. They take 20 bytes, so the
  // first chunk of this file starts at 544.
  const float scan[] = {2300, 0.157f, 2.98f, 900, src->fov};
  for (float v : scan) {
    EXPECT_EQ(beFloat(b, off), v);
    off += 4;
  }

  // id 31: the name and its NUL.
  const std::string xform = "/nowhere/talairach.xfm";
  // A chunk is a 4-byte id, an 8-byte length and the payload, hence the steps of 12 plus the
  // length. This name has 22 characters, so its length field is 23 and the chunk takes 35 bytes.
  EXPECT_EQ(be32(b, off), 31u);
  EXPECT_EQ(be64(b, off + 4), xform.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[off + 12])), xform);
  off += 12 + xform.size() + 1;
  // id 33: 1600 bytes of matrix text.
  EXPECT_EQ(be32(b, off), 33u);
  EXPECT_EQ(be64(b, off + 4), 1600u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[off + 12]), 6), "Matrix");
  off += 12 + 1600;
  // id 41: "ROW" and its NUL.
  EXPECT_EQ(be32(b, off), 41u);
  EXPECT_EQ(be64(b, off + 4), 4u);
  EXPECT_EQ(std::memcmp(&b[off + 12], "ROW", 4), 0);
  off += 12 + 4;
  EXPECT_EQ(be32(b, off), 44u);
  EXPECT_EQ(be64(b, off + 4), 1600u);
  off += 12 + 1600;
  // id 43: the float in host order.
  EXPECT_EQ(be32(b, off), 43u);
  EXPECT_EQ(be64(b, off + 4), 4u);
  float fs;
  std::memcpy(&fs, &b[off + 12], 4);
  EXPECT_EQ(fs, 2.89f);
  off += 12 + 4;
  // id 42: two records back to back, zero-padded to 2 x 12880.
  EXPECT_EQ(be32(b, off), 42u);
  ASSERT_EQ(be64(b, off + 4), 2u * 12880);
  // A record takes 2728 bytes, and one of kind 1 adds 160: eight doubles (64) and four triples of
  // 24 bytes (96). Here the records use 2728 + 2888 = 5616 of the 25760 bytes, and the remaining
  // 20144 must be zero. The chunk length counts that padding.
  const size_t rec0 = off + 12, rec1 = rec0 + 2728;
  EXPECT_EQ(be32(b, rec0), 0u);                // kind
  EXPECT_EQ(beFloat(b, rec0 + 8), 0.5f);       // scalars[1]
  EXPECT_EQ(beFloat(b, rec0 + 24), 1.0f);      // doubles[7], narrowed
  EXPECT_EQ(be32(b, rec0 + 28), 100u);         // code_a
  EXPECT_EQ(beFloat(b, rec0 + 32), 1.25f);     // pair[0]
  EXPECT_EQ(beFloat(b, rec0 + 44), 0.25f);     // vectors[0][1]
  EXPECT_EQ(be32(b, rec0 + 76), uint32_t(-7)); // code_b
  EXPECT_STREQ(reinterpret_cast<const char *>(&b[rec0 + 80]), "frame 0 text");
  EXPECT_EQ(be32(b, rec0 + 1104), 9u); // code_c
  // The frame's matrix is a whole chunk inside the record: 12 bytes of id and length at 1108, then
  // 1600 bytes of text from 1120. That places the next field at 2720.
  EXPECT_EQ(be32(b, rec0 + 1108), 0u); // nested matrix chunk id 0
  EXPECT_EQ(be64(b, rec0 + 1112), 1600u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[rec0 + 1120]), 6), "Matrix");
  EXPECT_EQ(beFloat(b, rec0 + 2720), 3.5f); // scalar_b
  EXPECT_EQ(be32(b, rec0 + 2724), 0u);      // code_d
  EXPECT_EQ(be32(b, rec1), 1u);             // kind 1: extension block
  uint64_t d;
  // The bit pattern of 1.125, the first double of frame 1. Comparing bits shows that the extension
  // block keeps full double precision, while the record before it holds a narrowed value.
  const uint64_t want = [] {
    double v = 0.125 + 1;
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return u;
  }();
  d = be64(b, rec1 + 2728);
  EXPECT_EQ(d, want);                                // doubles[0]
  EXPECT_EQ(be64(b, rec1 + 2792), 1000000000000ull); // triples[0].first
  const size_t padStart = rec1 + 2888, chunkEnd = rec0 + 2 * 12880;
  for (size_t i = padStart; i < chunkEnd; i++)
    ASSERT_EQ(b[i], 0) << i;
  off = chunkEnd;
  // id 1 without a length, then the colour table.
  EXPECT_EQ(be32(b, off), 1u);
  // The command lines close the file.
  const std::string tail = "second line";
  ASSERT_GT(b.size(), tail.size() + 13);
  // The colour table chunk carries no length in front, so the walk cannot step over it. The last
  // command line is located from the end instead: 12 header bytes, 11 characters and a NUL make
  // 24.
  const size_t last = b.size() - (12 + tail.size() + 1);
  EXPECT_EQ(be32(b, last), 3u);
  EXPECT_EQ(be64(b, last + 4), tail.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[last + 12])), tail);
}

TEST_F(Mriio, GeometryFlagMinusOneIsWrittenAndReadAsCoronal) {
  MriPtr src(MRIallocSequence(4, 3, 2, MRI_UCHAR, 1));
  // With the flag off, the size 3 and the direction 0.5 are set only to be recognisable: they
  // reach the file but must not reach the volume read back.
  src->ras_good_flag = 0;
  src->xsize = 3;
  src->x_r = 0.5f;
  const std::string file = path("flag.qvx");
  ASSERT_EQ(MRIwrite(src.get(), file.c_str()), 0);
  const Bytes b = kqtest::readBytes(file);
  EXPECT_EQ(b[28], 0xFF);
  EXPECT_EQ(b[29], 0xFF);
  EXPECT_EQ(beFloat(b, 30), 3.0f); // the floats are still written
  MriPtr back(MRIread(file.c_str()));
  ASSERT_NE(back, nullptr);
  // A flag of -1 (FF FF) makes the reader use unit voxels and coronal directions in place of the
  // stored floats, so the 3 in the file comes back as 1.
  EXPECT_EQ(back->xsize, 1.0f);
  EXPECT_EQ(back->x_r, -1.0f);
  EXPECT_EQ(back->y_s, -1.0f);
  EXPECT_EQ(back->z_a, 1.0f);
  // Without a phase-encode direction the 7 bytes "UNKNOWN" travel.
  EXPECT_STREQ(back->pe_direction, "UNKNOWN");
}

// The file as the writer makes it, cut or patched by the tests.
Bytes nativeBytes(Mriio *, MRI *m, const std::string &file) {
  // The captures keep the writer's message about the original ras2vox out of the test log. A
  // failed write is recorded but does not stop the caller, which then receives whatever bytes the
  // file holds.
  testing::internal::CaptureStdout();
  EXPECT_EQ(MRIwrite(m, file.c_str()), 0);
  testing::internal::GetCapturedStdout();
  return kqtest::readBytes(file);
}

TEST_F(Mriio, ScanParametersAreTakenOnlyUpToWhereTheFileEnds) {
  MriPtr src(MRIallocSequence(4, 3, 2, MRI_FLOAT, 1));
  src->tr = 5;
  src->flip_angle = 0.5;
  src->te = 6;
  src->ti = 7;
  src->fov = 999;
  const std::string file = path("scan.qvx");
  const Bytes b = nativeBytes(this, src.get(), file);
  // Voxels of four bytes end at 284 + 96 = 380. Keeping 4 more bytes leaves only tr; keeping 16
  // leaves tr, flip angle, te and ti but no field of view. A file that ends at such a boundary is
  // valid, and the values it lacks read as 0.
  const size_t voxelsEnd = 284 + 4 * 3 * 2 * 4;
  const struct {
    size_t keep;
    float tr, te, ti;
  } cases[] = {{voxelsEnd, 0, 0, 0}, {voxelsEnd + 4, 5, 0, 0}, {voxelsEnd + 16, 5, 6, 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keep);
    writeFile(file, Bytes(b.begin(), b.begin() + c.keep));
    MriPtr back(MRIread(file.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->tr, c.tr);
    EXPECT_EQ(back->te, c.te);
    EXPECT_EQ(back->ti, c.ti);
    EXPECT_EQ(back->fov, 4.0f); // from the extents, never the stored 999
    // The cut files hold no chunks at all, so the direction stays null. That differs from a
    // complete file without a direction, which reads as "UNKNOWN".
    EXPECT_EQ(back->pe_direction, nullptr);
  }
}

TEST_F(Mriio, TensorFilesReadAsNineFloatFrames) {
  Bytes b(284, 0);
  // The header declares one frame of 2 x 2 x 1 voxels, but each voxel of this type has nine
  // components. Hence 36 floats follow, and the reader is expected to present them as nine frames.
  const uint32_t hdr[] = {1, 2, 2, 1, 1, MRI_TENSOR, 0};
  for (int i = 0; i < 7; i++)
    put32(b, 4 * i, hdr[i]);
  for (int i = 0; i < 36; i++) {
    // The buffer grows by four bytes before put32 fills them, because put32 only overwrites bytes
    // that exist.
    b.resize(b.size() + 4);
    float v = i * 0.5f;
    uint32_t u;
    std::memcpy(&u, &v, 4);
    put32(b, b.size() - 4, u);
  }
  const std::string file = path("tensor.qvz");
  gzipFile(file, b);
  MriPtr back(MRIread(file.c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->type, MRI_TENSOR);
  ASSERT_EQ(back->nframes, 9);
  // With one slice per frame, rows[8] is frame 8, and [1][1] is its last voxel. In file order that
  // is index 8 * 4 + 1 * 2 + 1 = 35, so 17.5 proves that all 36 floats were consumed in order.
  const float *v = reinterpret_cast<const float *>(back->rows[8][1]);
  EXPECT_EQ(v[1], 35 * 0.5f);
  // The format does not store tensors.
  EXPECT_EQ(MRIwrite(back.get(), path("t.qvz").c_str()), ERROR_NOT_SUPPORTED);
}

TEST_F(Mriio, HeaderOnlyReadsCarryTheTrailerButNoVoxels) {
  MriPtr src(fullVolume(MRI_FLOAT));
  for (const char *name : {"info.qvx", "info.qvz"}) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    nativeBytes(this, src.get(), file);
    MriPtr info(MRIreadInfo(file.c_str()));
    ASSERT_NE(info, nullptr);
    // Null rows mean that no voxel memory was given to the volume. The trailer lies after the
    // voxels in the file, so its items can only be right if the reader stepped over exactly the
    // voxel bytes, in a plain and in a compressed file.
    EXPECT_EQ(info->rows, nullptr);
    EXPECT_EQ(info->nframes, 3);
    expectSameTrailer(src.get(), info.get());
    MriPtr hdr(MRIreadHeader(file.c_str(), VOLFMT_UNKNOWN));
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(hdr->rows, nullptr);
    // The third argument is 0 here, and 1 where the tests go on to use voxels. Frames 1 to 2 are
    // both included, so the header must report two frames instead of the three stored.
    MriPtr two(mri_read((file + "#1:2").c_str(), VOLFMT_UNKNOWN, 0, -1, -1));
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->nframes, 2);
  }
}

TEST_F(Mriio, SkipTagsLeavesTheTrailerUnread) {
  MriPtr src(fullVolume(MRI_UCHAR));
  const std::string file = path("skip.qvz");
  nativeBytes(this, src.get(), file);
  setenv("KQ_SKIP_TAGS", "", 1);
  MriPtr back(MRIread(file.c_str()));
  // Cleared straight after the read, before any assertion can leave the test with the variable
  // still set.
  unsetenv("KQ_SKIP_TAGS");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->ctab, nullptr);
  EXPECT_EQ(back->ncommand_lines, 0);
  EXPECT_STREQ(back->xform_fname, "");
  EXPECT_EQ(back->frames[0].code_a, 0);
  // The repetition time survives because the scan parameters stand before the chunks and are not
  // part of what is skipped.
  EXPECT_EQ(back->tr, 2300);
}

TEST_F(Mriio, OneBlockPathsGiveTheSameBytesAndVoxels) {
  for (int type : kWritableTypes) {
    SCOPED_TRACE(type);
    MriPtr src(fullVolume(type));
    const std::string a = path("a.qvx"), b = path("b.qvx");
    nativeBytes(this, src.get(), a);
    // Switches the writer, and below the reader, to one buffer for all voxels. The captured
    // messages prove that this path was really taken; without that check the byte comparison could
    // pass on the ordinary path alone.
    setenv("KQ_QVZIO_USEVOXELBUF", "1", 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(MRIwrite(src.get(), b.c_str()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("qvxWrite(): output voxel bufer ...\n"), std::string::npos);
    // A freshly built volume serves as the reference, since comparing src with itself would prove
    // nothing. Voxels left byte-swapped in the source after writing would differ from it.
    MriPtr copy(fullVolume(type));
    expectSameVoxels(src.get(), copy.get()); // the writer left the voxels alone
    testing::internal::CaptureStdout();
    MriPtr back(MRIread(b.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("qvxRead(): read voxel buffer ...\n"),
              std::string::npos);
    unsetenv("KQ_QVZIO_USEVOXELBUF");
    // Both files come from the same volume, one written each way, and must be identical from
    // header to trailer.
    EXPECT_EQ(kqtest::readBytes(a), kqtest::readBytes(b));
    ASSERT_NE(back, nullptr);
    expectSameVoxels(src.get(), back.get());
  }
}

TEST_F(Mriio, TalairachInTheVolumeDirectoryWinsAndLoadsThroughMinc) {
  // The transform lies in a transforms folder beside the volume, while the name stored in the file
  // points elsewhere. The reader is expected to prefer the one beside the volume and to put its
  // path into xform_fname.
  ASSERT_EQ(mkdir(path("transforms").c_str(), 0755), 0);
  std::ofstream(path("transforms/talairach.xfm"))
      << "MNI Transform File\n\nTransform_Type = Linear;\nLinear_Transform =\n"
         " 1.1 0 0 5\n 0 0.9 0 -3\n 0 0 1 2;\n";
  MriPtr src(fullVolume(MRI_UCHAR));
  const std::string file = path("tal.qvz");
  nativeBytes(this, src.get(), file);
  MriPtr back(MRIread(file.c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back->xform_fname), path("transforms/talairach.xfm"));
  EXPECT_EQ(back->owns_xform, 1);
  EXPECT_NE(back->linear_transform, nullptr);
  EXPECT_NE(back->inverse_linear_transform, nullptr);
}

TEST_F(Mriio, TransformsMincMustNotLoadAreRefusedAndTheReadGoesOn) {
  const struct {
    const char *name;
    const char *text;
  } cases[] = {
      {"garbage.xfm", "not a transform\n"},
      {"grid.xfm", "MNI Transform File\nTransform_Type = Grid_Transform;\nDisplacement_Volume = "
                   "g.mnc;\n"},
      {"tal.xfm.gz", "MNI Transform File\nTransform_Type = Linear;\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path(c.name)) << c.text;
    MriPtr src(fullVolume(MRI_UCHAR));
    // Replaces the default name with a file that does exist. No transforms folder is made in this
    // test, so the stored name is the one the reader tries. The cases are plain text, a grid
    // transform and a compressed name.
    std::snprintf(src->xform_fname, sizeof src->xform_fname, "%s", path(c.name).c_str());
    const std::string file = path("bad.qvz");
    nativeBytes(this, src.get(), file);
    testing::internal::CaptureStderr();
    MriPtr back(MRIread(file.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(back, nullptr);
    EXPECT_NE(err.find("error loading transform from " + path(c.name)), std::string::npos) << err;
    // A refused transform leaves no trace: the name is emptied, there is no transform pointer and
    // nothing to release. The volume itself is still returned.
    EXPECT_STREQ(back->xform_fname, "");
    EXPECT_EQ(back->linear_transform, nullptr);
    EXPECT_EQ(back->owns_xform, 0);
    EXPECT_EQ(back->ncommand_lines, 2); // chunks after it are still read
  }
}

TEST_F(Mriio, AThousandCommandLinesReadAndOneMoreEndsTheProcess) {
  MriPtr src(MRIallocSequence(2, 2, 1, MRI_UCHAR, 1));
  for (int i = 0; i < 1000; i++)
    src->command_lines[i] = strdup(("cmd " + std::to_string(i)).c_str());
  src->ncommand_lines = 1000;
  const std::string file = path("cmds.qvx");
  Bytes b = nativeBytes(this, src.get(), file);
  MriPtr back(MRIread(file.c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->ncommand_lines, 1000);
  // Index 999 is the last one of a full list, so exactly 1000 lines must be accepted before the
  // limit applies.
  EXPECT_STREQ(back->command_lines[999], "cmd 999");
  const std::string extra = "one more";
  // Forges the extra chunk by hand: id 3, length 8 + 1 = 9, then the text. The buffer starts
  // zeroed, so its last byte serves as the NUL. Appending works because command lines are the last
  // chunks of the file.
  Bytes chunk(12 + extra.size() + 1, 0);
  put32(chunk, 0, 3);
  put64(chunk, 4, extra.size() + 1);
  std::memcpy(&chunk[12], extra.c_str(), extra.size());
  b.insert(b.end(), chunk.begin(), chunk.end());
  writeFile(file, b);
  // The reader ends the process on the line too many, so this read has to run in a child; in the
  // test process it would stop the whole run. The status and the message are checked from outside.
  const auto r = kqtest::runChild([&] { MRIread(file.c_str()); });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 254);
  EXPECT_NE(r.err.find("qvxRead(" + file + "): too many commands (1000) in file"),
            std::string::npos);
}

TEST_F(Mriio, ExtensionsChooseTheStream) {
  MriPtr src(MRIallocSequence(2, 2, 1, MRI_UCHAR, 1));
  const struct {
    const char *name;
    bool gz;
  } cases[] = {
      {"a.qvx", false}, {"a.QVX", false}, {"a.qvz", true}, {"a.Qvz", true}, {"a.qvx.gz", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(qvxWrite(src.get(), path(c.name).c_str(), -1), 0);
    const Bytes b = kqtest::readBytes(path(c.name));
    ASSERT_GE(b.size(), 2u);
    // The bytes 1F 8B open every gzip stream, and a native file starts with 00, so the first two
    // bytes tell which stream the extension selected.
    EXPECT_EQ(b[0] == 0x1f && b[1] == 0x8b, c.gz);
    MriPtr back(qvxRead(path(c.name).c_str(), 1));
    EXPECT_NE(back, nullptr);
  }
  testing::internal::CaptureStderr();
  // Neither the writer nor the reader guesses a format when called directly: a foreign extension
  // gives an error code from the one, and a missing extension gives null from the other, each with
  // its own message.
  EXPECT_EQ(qvxWrite(src.get(), path("a.nii").c_str(), -1), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(qvxRead(path("noext").c_str(), 1), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("needs to have an extension of .qvx or .qvz"), std::string::npos);
  EXPECT_NE(err.find("Filename extension must be .qvx, .qvx.gz or .qvz"), std::string::npos);
}

TEST_F(Mriio, DiagnosticAndTimingLines) {
  MriPtr src(MRIallocSequence(4, 3, 2, MRI_UCHAR, 2));
  src->ras_good_flag = 0;
  const std::string file = path("diag.qvx");
  nativeBytes(this, src.get(), file);
  // Gdiag is global, so the old value is kept and restored before the assertions, which could
  // otherwise leave the test with verbose output still on.
  const unsigned long saved = Gdiag;
  Gdiag = DIAG_VERBOSE | DIAG_DETAIL;
  setenv("KQ_QVZIO_TIMING", "1", 1);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  MriPtr back(MRIread(file.c_str()));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("KQ_QVZIO_TIMING");
  Gdiag = saved;
  ASSERT_NE(back, nullptr);
  EXPECT_NE(err.find("read 2 frames\n"), std::string::npos) << err;
  const std::string dashes(65, '-');
  EXPECT_NE(err.find(dashes +
                     "\nCould not find the direction cosine information.\nWill use the "
                     "CORONAL orientation.\nIf not suitable, please provide the "
                     "information in " +
                     file + ".\n" + dashes + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find("INFO: Environment variable KQ_QVZIO_TIMING set\n"), std::string::npos);
  EXPECT_NE(out.find("Total time (qvxRead) = "), std::string::npos) << out;
}

// --- Bad input --------------------------------------------------------------------

TEST_F(Mriio, TruncatedFilesGiveAnErrorAtEveryCut) {
  MriPtr src(fullVolume(MRI_FLOAT, 6, 5, 4, 2));
  const std::string good = path("good.qvx");
  // The cuts are made in the plain bytes and then compressed for the .qvz round, so that gzip
  // stream is intact and only its content is short. Cutting the compressed stream itself is
  // checked separately at the end.
  const Bytes b = nativeBytes(this, src.get(), good);
  const size_t voxelsEnd = 284 + 6 * 5 * 4 * 2 * 4;
  // The fixed cuts cover an empty file, an incomplete first integer, the middle and end of the
  // header, and the voxels: none at all, a single byte, and all but the last byte.
  std::vector<size_t> cuts = {0, 3, 4, 100, 283, 284, 285, voxelsEnd - 1};
  // Inside every trailer chunk: the id, the length and the payload.
  size_t at = voxelsEnd + 20;
  // Picks cuts strictly inside a chunk: in the id, in the length, halfway and one byte before the
  // end. The borders are left out on purpose, since a file that ends exactly between chunks may be
  // valid. For a 24-byte chunk the offsets are 1, 3, 5, 11, 12 and 23.
  auto inside = [&cuts](size_t start, size_t end) {
    for (size_t c : {start + 1, start + 3, start + 5, start + 11, (start + end) / 2, end - 1})
      if (c > start && c < end)
        cuts.push_back(c);
  };
  // The walk starts 20 bytes past the voxels, after the five scan parameters, where a cut is
  // allowed. It stops at id 1, because that chunk has no length to step by.
  while (be32(b, at) != 1) { // the chunks with a 64-bit length, up to the colour table
    const size_t end = at + 12 + be64(b, at + 4);
    inside(at, end);
    at = end;
  }
  // The two command chunks of fullVolume take 24 bytes each, so they start 48 bytes before the
  // end. This also marks the end of the colour table, which cannot be found by walking.
  const size_t commands = b.size() - 2 * (12 + 12);
  inside(at, commands); // the colour table
  inside(commands, commands + 24);
  inside(commands + 24, b.size());
  for (const char *ext : {".qvx", ".qvz"}) {
    for (size_t cut : cuts) {
      SCOPED_TRACE(std::string(ext) + " cut at " + std::to_string(cut));
      const std::string file = path(std::string("cut") + ext);
      const Bytes part(b.begin(), b.begin() + cut);
      if (std::string(ext) == ".qvz")
        gzipFile(file, part);
      else
        writeFile(file, part);
      testing::internal::CaptureStderr();
      MriPtr back(MRIread(file.c_str()));
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(back, nullptr);
    }
  }
  // A gzip stream cut short fails too, also inside the voxels.
  const std::string gz = path("whole.qvz");
  nativeBytes(this, src.get(), gz);
  const Bytes z = kqtest::readBytes(gz);
  // Ten bytes are just the fixed gzip header without data, a third ends inside the compressed
  // data, and the last cut removes the 8-byte checksum and size trailer plus one byte before it.
  for (size_t cut : {size_t(10), z.size() / 3, z.size() - 9}) {
    SCOPED_TRACE(cut);
    writeFile(gz, Bytes(z.begin(), z.begin() + cut));
    testing::internal::CaptureStderr();
    MriPtr back(MRIread(gz.c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(back, nullptr);
  }
}

TEST_F(Mriio, OneBlockReadOfACutFileFails) {
  MriPtr src(fullVolume(MRI_INT16));
  const std::string file = path("cut1.qvz");
  const Bytes b = nativeBytes(this, src.get(), path("whole1.qvx"));
  // Keeps 1000 of the 23 * 17 * 11 * 3 * 2 = 25806 voxel bytes. The one-block path asks for all of
  // them in one read, so its message names the full number.
  gzipFile(file, Bytes(b.begin(), b.begin() + 284 + 1000));
  setenv("KQ_QVZIO_USEVOXELBUF", "1", 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MriPtr back(MRIread(file.c_str()));
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  unsetenv("KQ_QVZIO_USEVOXELBUF");
  EXPECT_EQ(back, nullptr);
  EXPECT_NE(err.find("qvxRead (read voxel buffer): could not read " +
                     std::to_string(23 * 17 * 11 * 3 * 2) + " bytes"),
            std::string::npos)
      << err;
}

TEST_F(Mriio, HeadersThatCannotBeRightFailBeforeAllocating) {
  MriPtr src(MRIallocSequence(4, 3, 2, MRI_INT16, 1));
  const std::string file = path("hdr.qvx");
  const Bytes good = nativeBytes(this, src.get(), file);
  // Each case damages one header integer: width at 4, height at 8, depth at 12, frame count at 16
  // and type at 20. Very large sizes are refused because a file this short cannot hold them, and
  // unusable types are named by number in the message.
  const struct {
    size_t offset;
    uint32_t value;
    const char *message;
  } cases[] = {
      {4, 0, "bad dimensions"},
      {8, uint32_t(-3), "bad dimensions"},
      {12, 0x7fffffff, "cannot be in a file"},
      {4, 0x7fffffff, "cannot be in a file"},
      {16, 0x7fffffff, "bad dimensions"},
      {20, 7, "unsupported type 7"},
      {20, 12345, "unsupported type 12345"},
      {20, MRI_INT64, "unsupported type 2"},
      {20, MRI_PACKED_RGB, "unsupported type 9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " = " + std::to_string(c.value));
    Bytes b = good;
    // The patch goes into a fresh copy of the valid file, so each failure has a single cause. The
    // same bytes are then read plain and compressed, and both must give the same message.
    put32(b, c.offset, c.value);
    for (const char *ext : {".qvx", ".qvz"}) {
      const std::string bad = path(std::string("bad") + ext);
      if (std::string(ext) == ".qvz")
        gzipFile(bad, b);
      else
        writeFile(bad, b);
      testing::internal::CaptureStderr();
      MriPtr back(MRIread(bad.c_str()));
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(back, nullptr);
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
  }
}

TEST_F(Mriio, MalformedTrailerChunksAreErrors) {
  MriPtr src(MRIallocSequence(4, 3, 2, MRI_UCHAR, 1));
  const std::string file = path("trailer.qvx");
  const Bytes good = nativeBytes(this, src.get(), file);
  // The voxels take 4 * 3 * 2 = 24 bytes and the scan parameters 20, so the chunks start at 328.
  // This volume has no transform name and no matrices, which lets the phase-encode chunk come
  // first.
  const size_t trailer = 284 + 24 + 20;
  ASSERT_EQ(be32(good, trailer), 41u); // the phase-encode chunk comes first here
  // The last length is the tightest one: the bytes that remain after the 12-byte chunk header,
  // plus one. It catches a bound that is wrong by a single byte, while the others cover a
  // negative, an enormous and a merely too large length.
  const struct {
    const char *what;
    uint64_t len;
  } cases[] = {{"negative", uint64_t(-5)},
               {"absurd", uint64_t(1) << 62},
               {"past the end", 1u << 20},
               {"just past the end", good.size() - trailer - 12 + 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    put64(b, trailer + 4, c.len);
    for (const char *ext : {".qvx", ".qvz"}) {
      const std::string bad = path(std::string("t") + ext);
      if (std::string(ext) == ".qvz")
        gzipFile(bad, b);
      else
        writeFile(bad, b);
      testing::internal::CaptureStderr();
      MriPtr back(MRIread(bad.c_str()));
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(back, nullptr);
    }
  }
  // An unknown chunk is skipped by its length and the walk stays in step.
  Bytes b(good.begin(), good.begin() + trailer);
  // Id 77 with five bytes of payload goes in front of the phase-encode chunk. If the reader
  // skipped one byte too many or too few, it would misread the id that follows and the direction
  // would not be found.
  Bytes unknown(12 + 5, 'x');
  put32(unknown, 0, 77);
  put64(unknown, 4, 5);
  b.insert(b.end(), unknown.begin(), unknown.end());
  b.insert(b.end(), good.begin() + trailer, good.end());
  writeFile(file, b);
  MriPtr back(MRIread(file.c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->pe_direction, "UNKNOWN");
  // A long talairach name is cut to its field and the rest is consumed.
  Bytes t(good.begin(), good.begin() + trailer);
  const std::string name(3000, 'n');
  // The payload is 3001 bytes with its NUL, far more than the field holds. The result keeps 1023
  // characters and a terminator, and the direction after it shows that the surplus was read past
  // and not taken for the next chunk.
  Bytes xform(12 + name.size() + 1, 0);
  put32(xform, 0, 31);
  put64(xform, 4, name.size() + 1);
  std::memcpy(&xform[12], name.data(), name.size());
  t.insert(t.end(), xform.begin(), xform.end());
  t.insert(t.end(), good.begin() + trailer, good.end());
  writeFile(file, t);
  MriPtr longName(MRIread(file.c_str()));
  ASSERT_NE(longName, nullptr);
  EXPECT_EQ(std::strlen(longName->xform_fname), 1023u);
  EXPECT_STREQ(longName->pe_direction, "UNKNOWN");
}

TEST_F(Mriio, FlippedBitsNeverCrash) {
  MriPtr src(fullVolume(MRI_INT16, 5, 4, 3, 2));
  const std::string file = path("flip.qvx");
  const Bytes good = nativeBytes(this, src.get(), file);
  const size_t voxelsEnd = 284 + 5 * 4 * 3 * 2 * 2;
  std::vector<size_t> offsets;
  // Flips bits in each of the first 90 bytes, the integers, the flag and the geometry, and then in
  // every 41st byte after the voxels. The step is odd, so the samples fall at changing positions
  // within 4-byte and 8-byte fields. Voxel data and the zero padding of the header are left out.
  for (size_t i = 0; i < 90; i++)
    offsets.push_back(i);
  for (size_t i = voxelsEnd; i < good.size(); i += 41)
    offsets.push_back(i);
  int failures = 0;
  for (size_t off : offsets)
    for (int bit : {0, 6, 7}) {
      Bytes b = good;
      b[off] ^= static_cast<unsigned char>(1 << bit);
      writeFile(file, b);
      testing::internal::CaptureStderr();
      testing::internal::CaptureStdout();
      // Many flips still give a valid file, for instance in a voxel size, so a null result is not
      // required each time. The reads run in the test process itself, so a crash would end the
      // run. The count at the end only shows that some damage was detected.
      MriPtr back(MRIread(file.c_str()));
      testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      if (!back)
        failures++;
    }
  EXPECT_GT(failures, 0);
}

TEST_F(Mriio, VolumesOverTwoGibibytesReadAndWriteWhole) {
  // sysconf returns -1 when a value is unknown; the test then runs instead of being skipped. Below
  // about 7 GB of free memory it is skipped, since the volume alone takes over 2 GB.
  const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && double(pages) * page < 7e9)
    GTEST_SKIP() << "not enough free memory";
  const int w = 1024, h = 1024, d = 2049; // 2 GiB + 1 MiB of bytes
  const std::string file = path("big.qvx");
  {
    // The inner block frees this volume before the file is read back, so the two large volumes are
    // not in memory at the same time.
    MriPtr big(MRIallocSequence(w, h, d, MRI_UCHAR, 1));
    // The last voxel of slice 2047 has index 2^31 - 1, the highest a signed 32-bit integer can
    // hold, and slice 2048 lies wholly beyond it. The values are small and distinct: slices 0, 1,
    // 2047 and 2048 get 1, 2, 40 and 41.
    for (int s : {0, 1, 2047, 2048})
      MRIsetVoxVal(big.get(), 1023, 1023, s, 0, s % 251 + 1);
    MRIsetVoxVal(big.get(), 5, 700, 1500, 0, 77);
    ASSERT_EQ(MRIwrite(big.get(), file.c_str()), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_GT(st.st_size, int64_t(w) * h * d + 284);
  MriPtr back(MRIread(file.c_str()));
  ASSERT_NE(back, nullptr);
  for (int s : {0, 1, 2047, 2048})
    EXPECT_EQ(MRIgetVoxVal(back.get(), 1023, 1023, s, 0), s % 251 + 1);
  EXPECT_EQ(MRIgetVoxVal(back.get(), 5, 700, 1500, 0), 77);
  // The neighbour of a marked voxel must still be zero, so that data shifted by one voxel cannot
  // pass.
  EXPECT_EQ(MRIgetVoxVal(back.get(), 6, 700, 1500, 0), 0);
  unlink(file.c_str());
}

// --- Writer failures ------------------------------------------------------------------

TEST_F(Mriio, FailedWritesAreReportedNeverSuccess) {
  MriPtr src(fullVolume(MRI_FLOAT));
  // With b-values present a successful write would go on to its side files and say so. The test
  // needs them to show that a failed volume write stops before that step.
  src->bvals = MatrixAlloc(3, 1, MATRIX_TYPE_REAL);
  // The links give the device a name with a native extension, so the usual writer is chosen, while
  // /dev/full answers each write with a full-disk error.
  ASSERT_EQ(symlink("/dev/full", path("full.qvx").c_str()), 0);
  ASSERT_EQ(symlink("/dev/full", path("full.qvz").c_str()), 0);
  for (const char *name : {"full.qvx", "full.qvz"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(MRIwrite(src.get(), path(name).c_str()), ERROR_BAD_FILE_DATA);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("qvxWrite"), std::string::npos) << err;
    EXPECT_EQ(out.find("Saving bvals"), std::string::npos);
  }
  EXPECT_FALSE(FileExists(path("full.bvals").c_str()));
  // The superuser may write into a read-only folder, so the refusal can only be tested under
  // another user.
  if (geteuid() != 0) {
    ASSERT_EQ(mkdir(path("ro").c_str(), 0555), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MRIwrite(src.get(), path("ro/v.qvz").c_str()), ERROR_BAD_ARGUMENT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("qvxWrite(" + path("ro/v.qvz") +
                                                          ", -1): could not open file"),
              std::string::npos);
  }
}

// --- Safe output -----------------------------------------------------------------------

// Every format the write dispatch writes into files, each through its
// writer: native (plain and gzip), NIfTI (single, gzip, pair), Analyze
// (4-D and frame pairs with their .mat), MINC, bshort/bfloat slice stacks,
// GIFTI, GDF and ITK warps.
struct OutputCase {
  // One way of writing a volume. The name gives the file and its extension, and the type is passed
  // to MRIwriteType explicitly, because an ending such as .nii.gz appears here under two different
  // formats.
  const char *name;
  int type;
};
const OutputCase kOutputs[] = {
    {"v.qvx", VOLFMT_QVX},           {"v.qvz", VOLFMT_QVX},
    {"v.qvx.gz", VOLFMT_QVX},        {"v.nii", VOLFMT_NIFTI},
    {"v.nii.gz", VOLFMT_NIFTI},      {"pair.hdr", VOLFMT_NIFTI_PAIR},
    {"a4.img", VOLFMT_ANALYZE4D},    {"a3.img", VOLFMT_ANALYZE},
    {"v.mnc", VOLFMT_MINC},          {"s_000.bshort", VOLFMT_BSHORT},
    {"t_000.bfloat", VOLFMT_BFLOAT}, {"v.gii", VOLFMT_GIFTI},
    {"v.gdf", VOLFMT_GDF},           {"w.nii.gz", VOLFMT_ITK_WARP},
};

// Adds volumes fit for each output format and a silent write to the base fixture. The tests built
// on it run the format table through failing writes and compare folders before and after.
class MriioOutput : public Mriio {
protected:
  // The volume as the case writes it into folder: every header item, b-values
  // (side files beside the names that have a stem) and values that differ
  // with generation, so an overwrite changes every file.
  MRI *volumeFor(const std::string &folder, int generation, int type) {
    // GDF files hold one frame; ITK warps need three; GIFTI holds one value
    // per vertex (the same voxels in one row).
    const bool row = type == VOLFMT_GIFTI;
    // A GIFTI volume becomes one row of 23 * 17 * 11 = 4301 values with the same voxel count as
    // the block. fullVolume fills the header items, and only the voxels are replaced below.
    MRI *m = fullVolume(MRI_FLOAT, row ? 23 * 17 * 11 : 23, row ? 1 : 17, row ? 1 : 11, type == VOLFMT_GDF ? 1 : 3);
    for (int f = 0; f < m->nframes; f++)
      for (int s = 0; s < m->depth; s++)
        for (int r = 0; r < m->height; r++)
          for (int c = 0; c < m->width; c++)
            MRIsetVoxVal(m, c, r, s, f, pattern(c, r, s, f) + 0.5f * generation);
    m->bvals = MatrixAlloc(m->nframes, 1, MATRIX_TYPE_REAL);
    m->bvecs = MatrixAlloc(m->nframes, 3, MATRIX_TYPE_REAL);
    // Matrix indices start at 1, so this is the last row. It holds 1001 or 1002 depending on the
    // generation, which makes the b-value files of two generations differ.
    m->bvals->rptr[m->nframes][1] = 1000.0f + generation;
    // Points the image files of a GDF volume into the folder of the case, where the before and
    // after comparison can see them.
    std::snprintf(m->gdf_image_stem, sizeof m->gdf_image_stem, "%s/g", folder.c_str());
    return m;
  }
  // The write with the writers' messages kept out of the test's output.
  static int quietWrite(MRI *m, const std::string &name, int type) {
    // Both captures are ended before returning, because a capture left open would break the next
    // one. Only the return code is passed on, so this suits writes whose messages do not matter.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = MRIwriteType(m, name.c_str(), type);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return rc;
  }
};

// A write that fails part way (files limited to 1000 bytes, as a full disk
// would cut them) leaves every file of the earlier write byte for byte, the
// side files too, and no temporary file beside them.
TEST_F(MriioOutput, FailedOverwriteLeavesTheEarlierFilesByteForByte) {
  for (const auto &c : kOutputs) {
    SCOPED_TRACE(c.name);
    const std::string folder = path(std::string("o-") + c.name);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    MriPtr first(volumeFor(folder, 1, c.type)), second(volumeFor(folder, 2, c.type));
    const std::string name = folder + "/" + c.name;
    ASSERT_EQ(quietWrite(first.get(), name, c.type), 0);
    // The snapshot is taken after the first generation is written. The second has different voxels
    // and b-values, so even a partly replaced file would show up against it.
    const auto before = kqtest::folderContents(folder);
    ASSERT_GE(before.size(), 1u);
    // The size limit applies to the run of this one call, and its failure arrives as status 1. The
    // formats report in different ways, so either "ERROR" on standard output or any text on
    // standard error counts as a message.
    const auto r =
        kqtest::runWithFileSizeLimit(1000, [&] { return MRIwriteType(second.get(), name.c_str(), c.type); });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(r.out.find("ERROR") == std::string::npos && r.err.empty()) << "no message";
    kqtest::expectFolderUnchanged(before, folder);
  }
}

// A write onto the full-disk device, or into a folder that does not exist,
// fails with a message; onto /dev/null it succeeds (devices are written in
// place, or copied onto from a checked regular file).
TEST_F(MriioOutput, FullDiskAndMissingFolderAreReported) {
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  for (const auto &c : kOutputs) {
    SCOPED_TRACE(c.name);
    const std::string folder = path(std::string("d-") + c.name);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    MriPtr m(volumeFor(folder, 1, c.type));
    // The case name stays at the end of both link names, so the extension the writer sees is still
    // the right one. The second bad target lies in a folder that is never made.
    const std::string full = folder + "/full" + c.name, null = folder + "/null" + c.name;
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", null.c_str()), 0);
    for (const std::string &bad : {full, folder + "/none/" + c.name}) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_NE(MRIwriteType(m.get(), bad.c_str(), c.type), 0) << bad;
      const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
      // The first letter is left out so that "Error" and "error" both match.
      EXPECT_NE(said.find("rror"), std::string::npos) << said;
    }
    EXPECT_EQ(quietWrite(m.get(), null, c.type), 0);
    // Nothing of the failed writes is left but what the successful one made.
    for (const auto &f : kqtest::folderContents(folder))
      EXPECT_NE(f.first.rfind(".kq", 0), 0u) << f.first;
  }
}

// The b-value and b-vector writers report a file they cannot create or
// write, and a failed overwrite leaves the earlier file.
TEST_F(MriioOutput, SideFileWritersReportFailures) {
  // Forty rows make each file longer than the 100-byte limit used below: a zero b-value alone is
  // written as "0.000000" and a line end, 9 bytes, so 40 rows need 360.
  MatrixPtr bvals(MatrixAlloc(40, 1, MATRIX_TYPE_REAL)), bvecs(MatrixAlloc(40, 3, MATRIX_TYPE_REAL));
  const std::string folder = path("side");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string vals = folder + "/dwi.bvals", vecs = folder + "/dwi.voxel_space.bvecs";
  ASSERT_EQ(DTIwriteBValues(bvals.get(), vals.c_str()), 0);
  ASSERT_EQ(DTIwriteBVectors(bvecs.get(), vecs.c_str()), 0);
  const auto before = kqtest::folderContents(folder);
  // Changes one value in each matrix after the snapshot. An overwrite that went through would
  // therefore alter the files instead of reproducing them.
  bvals->rptr[1][1] = bvecs->rptr[1][1] = 1;
  const std::function<int()> writes[] = {[&] { return DTIwriteBValues(bvals.get(), vals.c_str()); },
                                         [&] { return DTIwriteBVectors(bvecs.get(), vecs.c_str()); }};
  for (const auto &write : writes) {
    const auto r = kqtest::runWithFileSizeLimit(100, write);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("could not write"), std::string::npos) << r.out;
  }
  kqtest::expectFolderUnchanged(before, folder);
  for (const char *name : {"/dev/full", "/nonexistent-dir/dwi.bvals"}) {
    SCOPED_TRACE(name);
    if (access("/dev/full", W_OK) != 0) continue;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(DTIwriteBValues(bvals.get(), name), 1);
    EXPECT_EQ(DTIwriteBVectors(bvecs.get(), name), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: DTIwriteB"), std::string::npos);
    testing::internal::GetCapturedStderr();
  }
}

// --- Read dispatch -------------------------------------------------------------------

class MriioFrames : public Mriio {
protected:
  void SetUp() override {
    // The base SetUp has to run first, since path() needs the folder it creates. Each of the five
    // frames is marked in its last voxel with 10 plus its index, so the value read back tells
    // which frame was delivered.
    Mriio::SetUp();
    file_ = path("frames.qvz");
    MriPtr src(MRIallocSequence(3, 2, 2, MRI_FLOAT, 5));
    for (int f = 0; f < 5; f++)
      MRIsetVoxVal(src.get(), 2, 1, 1, f, 10.0f + f);
    nativeBytes(this, src.get(), file_);
  }
  std::string file_;
};

TEST_F(MriioFrames, HashSuffixesSelectFrames) {
  // Both ends of a range are included, so 2:4 gives three frames. A missing start means frame 0, a
  // bare mark selects frame 0 alone, and a leading blank or plus sign before a number is accepted.
  const struct {
    const char *suffix;
    int first, count;
  } cases[] = {{"#2", 2, 1},   {"#2:4", 2, 3}, {"#:3", 0, 4},   {"#", 0, 1},
               {"#0:4", 0, 5}, {"# 1", 1, 1},  {"#+1:+2", 1, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.suffix);
    MriPtr m(MRIread((file_ + c.suffix).c_str()));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->nframes, c.count);
    for (int f = 0; f < c.count; f++)
      EXPECT_EQ(MRIgetVoxVal(m.get(), 2, 1, 1, f), 10.0f + c.first + f);
    EXPECT_EQ(std::string(m->fname), file_ + c.suffix);
  }
}

TEST_F(MriioFrames, BadFrameSuffixesAndForcedTypesAreRefused) {
  // Indices run from 0 to 4 in this file, so 5 is the first one out of range. Syntax errors,
  // reversed ranges and negative numbers each have their own message. The @gz suffix is listed
  // twice because that one failure prints two lines, and each is looked for separately.
  const struct {
    std::string suffix;
    std::string message;
  } cases[] = {
      {"#2:", "mri_read(): bad frame specification ('2:')\n"},
      {"#x", "mri_read(): bad frame ('x')\n"},
      {"#x:2", "mri_read(): bad start frame ('x')\n"},
      {"#1:2y", "mri_read(): bad end frame ('2y')\n"},
      {"#3:1", "mri_read(): the start frame (3) is greater than the end frame (1)\n"},
      {"#-1", "mri_read(): frame (-1) is less than zero\n"},
      {"#0:-2", "mri_read(): frame (-2) is less than zero\n"},
      {"#5", "mri_read(): start frame (5) is out of range (5 frames in volume)"},
      {"#1:5", "mri_read(): end frame (5) is out of range (5 frames in volume)"},
      {"#99999999999", "mri_read(): bad frame ('99999999999')\n"},
      {"@bogus", "mri_read(): unknown type 'bogus'\n"},
      {"@nii", "niiRead(): bad"},
      {"@gz", "mri_read(): type = -2"},
      {"@gz", "mri_read(): code inconsistency (file type recognized but not caught)"},
      {"#1@bogus", "mri_read(): unknown type 'bogus'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.suffix);
    testing::internal::CaptureStderr();
    MriPtr m(MRIread((file_ + c.suffix).c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // Forced native format, frames given after it or before it.
  for (const char *s : {"@qvz#1", "#1@QVX"}) {
    // The order of keyword and frame suffix must not matter: both forms deliver frame 1, whose
    // marker is 11.
    MriPtr m(MRIread((file_ + s).c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->nframes, 1);
    EXPECT_EQ(MRIgetVoxVal(m.get(), 2, 1, 1, 0), 11.0f);
  }
}

TEST_F(Mriio, DispatchRefusesWhatItCannotRead) {
  const std::string nii = path("v.nii");
  writeFile(nii, Bytes(400, 0));
  // The zero-filled file is taken for NIfTI and then fails in that reader, with its dimension
  // count of 0 in the message. The forced raw type appears twice because two lines of its report
  // are checked.
  const struct {
    std::string name;
    int type;
    std::string message;
  } cases[] = {
      {nii, VOLFMT_UNKNOWN, "niiRead(): bad number of dimensions (0) in " + nii},
      {path("missing.xyz"), VOLFMT_UNKNOWN,
       "mri_read(): couldn't determine type of file " + path("missing.xyz")},
      {nii, VOLFMT_RAW, "mri_read(): type = 13\n"},
      {nii, VOLFMT_RAW, "code inconsistency"},
      {"", VOLFMT_UNKNOWN, "mri_read(): empty fname!"},
      {std::string(2000, 'a'), VOLFMT_UNKNOWN, "file name too long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStderr();
    MriPtr m(mri_read(c.name.c_str(), c.type, 1, -1, -1));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(mri_read(nullptr, VOLFMT_UNKNOWN, 1, -1, -1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mri_read(): null fname!"),
            std::string::npos);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MRIreadHeader(path("missing.xyz").c_str(), VOLFMT_UNKNOWN), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: could not find volume " + path("missing.xyz") + ".  Does it exist?\n");
}

TEST_F(Mriio, RelativeNamesAreKeptAsGivenAndWildcardsTakeTheFirstMatch) {
  MriPtr src(MRIallocSequence(2, 2, 1, MRI_UCHAR, 1));
  // The second name is written first, so the wildcard below can only return v1 by sorting names
  // and not by taking the older file.
  nativeBytes(this, src.get(), path("v2.qvz"));
  nativeBytes(this, src.get(), path("v1.qvz"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  MriPtr rel(MRIread("v1.qvz"));
  MriPtr hdr(MRIreadHeader("v1.qvz", VOLFMT_UNKNOWN));
  // The old directory is restored before the results are checked, because a failing assertion
  // would otherwise leave the process inside a folder that TearDown deletes.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_NE(rel, nullptr);
  EXPECT_STREQ(rel->fname, "v1.qvz");
  ASSERT_NE(hdr, nullptr);
  // Unlike the full read, which keeps the relative name as given, the header read reports the
  // absolute path.
  EXPECT_EQ(std::string(hdr->fname), path("v1.qvz"));
  MriPtr wild(MRIread(path("v*.qvz").c_str()));
  ASSERT_NE(wild, nullptr);
  EXPECT_EQ(std::string(wild->fname), path("v1.qvz"));
  char out[1024];
  // Only the trailing frame and format suffixes are removed; the mark inside the base name stays.
  EXPECT_EQ(MRIgetVolumeName("a/b@c.qvz#1@nii", out), 0);
  EXPECT_STREQ(out, "a/b@c.qvz");
}

// --- Non-finite voxels ----------------------------------------------------------------

TEST_F(Mriio, NonFiniteVoxelsAreClearedOnceReportedAndFailFrameReads) {
  MriPtr src(MRIallocSequence(5, 4, 3, MRI_FLOAT, 2));
  MRIsetVoxVal(src.get(), 3, 2, 1, 1, std::numeric_limits<float>::quiet_NaN());
  const std::string file = path("nan.qvz");
  nativeBytes(this, src.get(), file);
  // The line naming the voxel is printed once per process, so the check needs a process that has
  // not read a bad volume yet. Within it the second read follows a change of the variable, which
  // must take effect although a read came before.
  const auto r = kqtest::runChild([&] {
    omp_set_num_threads(1); // the parent's thread pool does not survive the fork
    MRI *a = MRIread(file.c_str());
    std::printf("A=%g\n", a ? MRIgetVoxVal(a, 3, 2, 1, 1) : -1.0);
    setenv("KQ_LEAVE_NANS", "1", 1);
    MRI *b = MRIread(file.c_str());
    std::printf("B=%d\n", b ? std::isnan(MRIgetVoxVal(b, 3, 2, 1, 1)) : -1);
    // Only frame 0 is requested and the bad voxel is in frame 1, yet this read is expected to
    // fail: a frame selection is refused if the file holds a non-finite value elsewhere too.
    MRI *c = MRIread((file + "#0").c_str());
    std::printf("C=%s\n", c ? "read" : "null");
    std::fflush(stdout);
    std::exit(0);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  const std::string line = "NaN found at voxel (3, 2, 1, 1)\n";
  const size_t first = r.out.find(line);
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(line, first + 1), std::string::npos); // once per process
  EXPECT_NE(r.out.find("A=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("B=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("C=null\n"), std::string::npos) << r.out;
  const std::string warning = "WARNING: 1 NaNs found in volume " + file + "...";
  // The warning with the count belongs to each full read, so it must appear a second time, in
  // contrast to the line naming the voxel above.
  const size_t w = r.err.find(warning);
  ASSERT_NE(w, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(warning, w + 1), std::string::npos); // also with KQ_LEAVE_NANS
  EXPECT_NE(r.err.find("nan_inf_check(): NaN at voxel 3, 2, 1, 1"), std::string::npos) << r.err;
}

TEST_F(Mriio, NonFinitePassCountsEveryVoxelWhateverTheThreads) {
  MriPtr m(MRIallocSequence(37, 5, 3, MRI_FLOAT, 2));
  int planted = 0;
  // Columns 0, 3 and so on up to 36 give 13 planted voxels, spread over rows, slices and both
  // frames. Even columns receive a negative NaN and odd ones an infinity, and the warning counts
  // both kinds together.
  for (int c = 0; c < 37; c += 3) {
    MRIsetVoxVal(m.get(), c, c % 5, c % 3, c % 2,
                 c % 2 ? std::numeric_limits<float>::infinity() : -NAN);
    planted++;
  }
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // Source and destination are the same volume here, so the values are cleared in place. The later
  // call passes null and gets a new volume.
  MRIremoveNaNs(m.get(), m.get());
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: " + std::to_string(planted) + " NaNs found"), std::string::npos);
  for (int c = 0; c < 37; c++)
    for (int r = 0; r < 5; r++)
      for (int s = 0; s < 3; s++)
        for (int f = 0; f < 2; f++)
          ASSERT_TRUE(std::isfinite(MRIgetVoxVal(m.get(), c, r, s, f)));
  // A copy into another volume leaves the source alone.
  MRIsetVoxVal(m.get(), 1, 1, 1, 1, NAN);
  testing::internal::CaptureStderr();
  MriPtr copy(MRIremoveNaNs(m.get(), nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::isnan(MRIgetVoxVal(m.get(), 1, 1, 1, 1)));
  EXPECT_EQ(MRIgetVoxVal(copy.get(), 1, 1, 1, 1), 0);
}

// The readers clear non-finite voxels slice by slice inside MRIread, the
// separate pass splits large volumes among threads: either way the voxel
// reported is the first in memory order (not the first column), the count
// and the cleared voxels are the same on every thread count.
TEST_F(Mriio, FirstNonFiniteVoxelAndCountAgreeOverReadRoadsAndThreadCounts) {
  // Over 2^22 voxels, so the separate pass runs in parallel.
  MriPtr src(MRIallocSequence(160, 128, 103, MRI_FLOAT, 2));
  // Marks one voxel per column and row pair, in varying slices and frames, so the hash also
  // notices finite voxels that were moved or overwritten.
  for (int i = 0; i < 160 * 128; i++)
    MRIsetVoxVal(src.get(), i % 160, i / 160, i % 103, i % 2, static_cast<float>(i % 997));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // In memory order this voxel is number 100 and comes first. The one in column 0 is number 127 *
  // 160 = 20320, so a search that went by columns would name it instead and fail the check below.
  MRIsetVoxVal(src.get(), 100, 0, 0, 0, nan);
  MRIsetVoxVal(src.get(), 2, 5, 90, 1, -inf);
  MRIsetVoxVal(src.get(), 159, 127, 102, 1, inf);
  MRIsetVoxVal(src.get(), 0, 127, 0, 0, -nan);
  for (const char *ext : {"qvx", "nii"})
    ASSERT_EQ(MRIwrite(src.get(), path(std::string("nf.") + ext).c_str()), 0);
  struct Road {
    const char *name;
    bool separatePass;  // MRIremoveNaNs on a copy instead of MRIread
    const char *file;
  } roads[] = {{"qvx read", false, "nf.qvx"}, {"nii read", false, "nf.nii"}, {"pass", true, "nf.qvx"}};
  for (const Road &road : roads)
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::string(road.name) + " on " + std::to_string(threads) + " threads");
      const std::string file = path(road.file);
      const auto r = kqtest::runChild([&] {
        omp_set_num_threads(threads);
        kq::detail::mriioForgetNanReport();  // earlier tests printed it in this process
        MRI *m = nullptr;
        if (road.separatePass) {
          MRI *in = mri_read(file.c_str(), VOLFMT_UNKNOWN, 1, -1, -1);
          m = in ? MRIremoveNaNs(in, nullptr) : nullptr;
        } else {
          m = MRIread(file.c_str());
        }
        if (!m) std::exit(2);
        // Mixes in every voxel byte in memory order, with an exclusive or and a multiplication per
        // byte, so the position of a byte matters as well as its value. Sending this one number
        // through the pipe is enough to compare whole volumes.
        uint64_t h = 1469598103934665603ull;
        for (int64_t sl = 0; sl < int64_t(m->depth) * m->nframes; sl++)
          for (int row = 0; row < m->height; row++) {
            const unsigned char *p = m->rows[sl][row];
            for (int64_t k = 0; k < int64_t(m->width) * 4; k++) h = (h ^ p[k]) * 1099511628211ull;
          }
        std::printf("hash=%016llx\n", static_cast<unsigned long long>(h));
        std::fflush(stdout);
        std::exit(0);
      });
      ASSERT_TRUE(r.exited);
      ASSERT_EQ(r.status, 0) << r.err;
      // Position 0 means that the report is the first thing the child printed, before the hash
      // line.
      EXPECT_EQ(r.out.find("NaN found at voxel (100, 0, 0, 0)\n"), 0u) << r.out;
      EXPECT_NE(r.err.find("WARNING: 4 NaNs found in volume"), std::string::npos) << r.err;
      // The same cleared voxels on every road: the source with its four
      // non-finite voxels set to 0.
      static std::string expected;
      // Drops the report in front and keeps only the hash line. The first child sets the expected
      // value and later ones must match it, across files, roads and thread counts.
      const std::string hash = r.out.substr(r.out.find("hash="));
      if (expected.empty()) expected = hash;
      EXPECT_EQ(hash, expected);
    }
}

// Every road a float volume takes into memory (read in place, inflated
// straight into the volume from members written here or from one zlib
// member, scaled through a copy, reshaped from the 163842-vertex grid, the
// native format plain and compressed), with KQ_LEAVE_NANS set and not, on 1
// and 4 threads: the same first voxel in memory order, the same count, the
// non-finite voxels set to 0 or kept bit for bit, the finite extremes
// (+-FLT_MAX, a denormal, -0) left alone.
TEST_F(Mriio, NonFiniteValuesAreFoundAlikeOnEveryReadRoad) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Two NaNs with particular bits: one carries extra bits in its fraction, the other has the sign
  // set. They are copied as raw bytes, and a read that leaves such values alone has to return
  // these very bits.
  uint32_t payloadBits = 0x7fc12345u, negNanBits = 0xffc00000u;
  float payload, negNan;
  std::memcpy(&payload, &payloadBits, 4);
  std::memcpy(&negNan, &negNanBits, 4);
  struct Planted {
    int c, r, s, f;
    float v;
  };
  // Voxel positions as indices into the memory order of a volume of the
  // given shape, so the same list serves the grid and its reshaped twin.
  const Planted nonFinite[] = {{60, 0, 0, 0, -inf}, {2, 10, 4, 0, nan}, {63, 63, 5, 1, inf},
                               {0, 0, 0, 2, negNan}, {7, 7, 7, 2, payload}};
  const Planted finite[] = {{1, 1, 1, 1, FLT_MAX}, {3, 3, 3, 1, -FLT_MAX}, {4, 4, 4, 1, 1e-40f},
                            {5, 5, 5, 1, -0.0f}};
  auto build = [&](int w, int h, int d) {
    MRI *m = MRIallocSequence(w, h, d, MRI_FLOAT, 3);
    for (int f = 0; f < 3; f++)
      for (int sl = 0; sl < d; sl++)
        for (int r = 0; r < h; r++)
          for (int c = 0; c < w; c++) MRIsetVoxVal(m, c, r, sl, f, float((c + 3 * r + 7 * sl + 11 * f) % 101));
    // Positions given on a 64 x 64 x 8 grid, placed by their memory order.
    for (const auto &list : {std::vector<Planted>(std::begin(nonFinite), std::end(nonFinite)),
                             std::vector<Planted>(std::begin(finite), std::end(finite))})
      for (const Planted &p : list) {
        // Turns the position on the 64 x 64 x 8 grid into an index within its frame and then into
        // a position of the actual shape. For (2, 10, 4) the index is 2 + 64 * (10 + 256) = 17026,
        // which in the 27307-wide volume is column 17026 of slice 0; (7, 7, 7) gives 29127, column
        // 1820 of slice 1.
        const int64_t i = p.c + 64 * (p.r + 64 * int64_t(p.s)) + int64_t(p.f) * w * h * d;
        const int64_t perFrame = int64_t(w) * h * d, j = i % perFrame;
        MRIsetVoxVal(m, int(j % w), int(j / w % h), int(j / (int64_t(w) * h)), int(i / perFrame), p.v);
      }
    return MriPtr(m);
  };
  // 64 x 64 x 8 (more than one 1 MiB member of .nii.gz) and 163842 vertices
  // stored as 27307 x 1 x 6.
  MriPtr grid = build(64, 64, 8), ico = build(27307, 1, 6);
  ASSERT_EQ(MRIwrite(grid.get(), path("g.nii").c_str()), 0);
  ASSERT_EQ(MRIwrite(grid.get(), path("g.nii.gz").c_str()), 0);
  ASSERT_EQ(MRIwrite(grid.get(), path("g.qvx").c_str()), 0);
  ASSERT_EQ(MRIwrite(grid.get(), path("g.qvz").c_str()), 0);
  ASSERT_EQ(MRIwrite(ico.get(), path("ico.nii").c_str()), 0);
  Bytes nii;
  {
    std::ifstream in(path("g.nii"), std::ios::binary);
    nii.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A single-file NIfTI-1 image has 352 bytes before its voxels, so this also guarantees that the
  // header fields patched below exist.
  ASSERT_GT(nii.size(), 352u);
  gzipFile(path("one.nii.gz"), nii);
  // scl_slope 1, scl_inter 0.5: the voxels go through the scaling copy.
  Bytes scaled = nii;
  const float slope = 1.0f, inter = 0.5f;
  // Byte 112 holds the slope and byte 116 the intercept in a NIfTI-1 header. The values are copied
  // in host order, the order used for the voxels in memory.
  std::memcpy(&scaled[112], &slope, 4);
  std::memcpy(&scaled[116], &inter, 4);
  writeFile(path("scaled.nii"), scaled);

  // The voxel bytes a read must give: the source, scaled, non-finite values
  // cleared unless left.
  auto expected = [&](const MRI *src, float add, bool leave) {
    Bytes b;
    for (int f = 0; f < src->nframes; f++)
      for (int sl = 0; sl < src->depth; sl++)
        for (int r = 0; r < src->height; r++)
          for (int c = 0; c < src->width; c++) {
            float v = MRIgetVoxVal(src, c, r, sl, f);
            // The addition is skipped when there is nothing to add, because -0 plus 0 is +0 and
            // the planted negative zero would lose its sign.
            if (add != 0) v = v * 1.0f + add;
            // Clearing comes after scaling, so a cleared voxel is expected to be 0 and not the
            // intercept 0.5.
            if (!leave && !std::isfinite(v)) v = 0;
            const unsigned char *p = reinterpret_cast<const unsigned char *>(&v);
            b.insert(b.end(), p, p + 4);
          }
    return b;
  };
  const struct Road {
    const char *file;
    const MRI *src;
    float add;
    const char *first;  // the first non-finite voxel, in the volume read
  } roads[] = {
      {"g.nii", grid.get(), 0, "(60, 0, 0, 0)"},      {"g.nii.gz", grid.get(), 0, "(60, 0, 0, 0)"},
      {"one.nii.gz", grid.get(), 0, "(60, 0, 0, 0)"}, {"scaled.nii", grid.get(), 0.5f, "(60, 0, 0, 0)"},
      {"g.qvx", grid.get(), 0, "(60, 0, 0, 0)"},      {"g.qvz", grid.get(), 0, "(60, 0, 0, 0)"},
      {"ico.nii", ico.get(), 0, "(60, 0, 0, 0)"},
  };
  for (const Road &road : roads)
    for (const bool leave : {false, true})
      for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::string(road.file) + (leave ? " leaving them" : "") + " on " +
                     std::to_string(threads) + " threads");
        const std::string file = path(road.file);
        // Built before the child starts, so the child finds it in its copy of the memory. It
        // compares there and prints one line instead of sending the whole volume back.
        const Bytes want = expected(road.src, road.add, leave);
        const auto r = kqtest::runChild([&] {
          omp_set_num_threads(threads);
          kq::detail::mriioForgetNanReport();
          // Set inside the child, so the environment of the test process and of later rounds stays
          // as it was.
          if (leave) setenv("KQ_LEAVE_NANS", "1", 1);
          MRI *m = MRIread(file.c_str());
          if (!m) std::exit(2);
          Bytes got;
          for (int f = 0; f < m->nframes; f++)
            for (int sl = 0; sl < m->depth; sl++)
              for (int row = 0; row < m->height; row++)
                got.insert(got.end(), m->rows[sl + f * m->depth][row], m->rows[sl + f * m->depth][row] + m->width * 4);
          std::printf("same=%d\n", got == want ? 1 : 0);
          std::fflush(stdout);
          std::exit(0);
        });
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.status, 0) << r.err;
        // The output is compared as a whole: one report, then the result. For the reshaped volume
        // the first bad value is also at column 60, since the start of its first row is unchanged.
        EXPECT_EQ(r.out, std::string("NaN found at voxel ") + road.first + "\nsame=1\n");
        const std::string warning = "WARNING: 5 NaNs found in volume " + file + "...";
        const size_t w = r.err.find(warning);
        EXPECT_NE(w, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(warning, w + 1), std::string::npos) << r.err;
      }
  // A read of chosen frames meets the values as stored, also when they
  // would be cleared.
  for (const char *file : {"g.nii#1", "g.nii.gz#1", "g.qvz#1"})
    for (const bool leave : {false, true}) {
      SCOPED_TRACE(std::string(file) + (leave ? " leaving them" : ""));
      const std::string name = path(file);
      const auto r = kqtest::runChild([&] {
        if (leave) setenv("KQ_LEAVE_NANS", "1", 1);
        std::printf("%s\n", MRIread(name.c_str()) ? "read" : "null");
        std::fflush(stdout);
        std::exit(0);
      });
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.out, "null\n");
      // Frame 1 is requested, but the report names a voxel of frame 2, so the check is not limited
      // to the chosen frame. The voxel named is the one in the lowest column, not the first in
      // memory order that the full reads report.
      EXPECT_NE(r.err.find("nan_inf_check(): NaN at voxel 0, 0, 0, 2"), std::string::npos) << r.err;
    }
}

// --- Write dispatch and side files ---------------------------------------------------

TEST_F(Mriio, SideFilesFollowEverySuccessfulWriteOfAVolumeWithBValues) {
  MriPtr src(MRIallocSequence(2, 2, 1, MRI_FLOAT, 3));
  src->bvals = MatrixAlloc(3, 1, MATRIX_TYPE_REAL);
  src->bvecs = MatrixAlloc(3, 3, MATRIX_TYPE_REAL);
  for (int i = 1; i <= 3; i++) {
    src->bvals->rptr[i][1] = 1000.0f * (i - 1);
    for (int j = 1; j <= 3; j++)
      src->bvecs->rptr[i][j] = i == j ? 1.0f : -0.5f;
  }
  // The gradient space chooses the middle part of the b-vector file name, with 0 giving
  // unknown_space. The b-value file has the same name in all three rounds.
  const struct {
    int space;
    const char *bvecs;
  } cases[] = {
      {1, "dwi.scanner_space.bvecs"}, {2, "dwi.voxel_space.bvecs"}, {0, "dwi.unknown_space.bvecs"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.space);
    src->bvec_space = c.space;
    testing::internal::CaptureStdout();
    ASSERT_EQ(MRIwrite(src.get(), path("dwi.qvz").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Saving bvals and bvecs\n");
    EXPECT_EQ(kqtest::readText(path("dwi.bvals")), "0.000000\n1000.000000\n2000.000000\n");
    EXPECT_EQ(kqtest::readText(path(c.bvecs)), "1.00000000000000 -0.50000000000000 -0.50000000000000\n"
                                       "-0.50000000000000 1.00000000000000 -0.50000000000000\n"
                                       "-0.50000000000000 -0.50000000000000 1.00000000000000\n");
    // Removed after each round, so the next one has to create it again and cannot pass on an old
    // copy.
    unlink(path("dwi.bvals").c_str());
  }
  // A b-table that cannot be saved beside the volume fails the write.
  ASSERT_EQ(mkdir(path("dwi.bvals").c_str(), 0755), 0);
  testing::internal::CaptureStdout();
  EXPECT_NE(MRIwrite(src.get(), path("dwi.qvz").c_str()), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: DTIwriteBValues()"), std::string::npos);
  rmdir(path("dwi.bvals").c_str());
  // A name whose stem is unknown gets none; a volume without b-values none.
  testing::internal::CaptureStdout();
  ASSERT_EQ(MRIwriteType(src.get(), path("dwi.qvx.gz").c_str(), VOLFMT_QVX), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  MatrixFree(&src->bvals);
  ASSERT_EQ(MRIwrite(src.get(), path("plain.qvz").c_str()), 0);
  EXPECT_FALSE(FileExists(path("plain.bvals").c_str()));
}

TEST_F(Mriio, WriteDispatchRefusals) {
  MriPtr src(MRIallocSequence(2, 2, 1, MRI_UCHAR, 1));
  ASSERT_EQ(mkdir(path("adir.qvz").c_str(), 0755), 0);
  const struct {
    std::string name;
    int type;
    int code;
    std::string message;
  } cases[] = {
      {path("x.hdr"), -99, ERROR_BAD_ARGUMENT,
       "unknown file type for file (" + path("x.hdr") + ")"},
      {path("adir.qvz"), VOLFMT_QVX, ERROR_BAD_FILE_DATA,
       "MRIwriteType(): " + path("adir.qvz") +
           " is an existing directory. (type=3)\n                A filename should be "
           "specified instead."},
      {path("x.ge"), VOLFMT_GE_GENESIS, ERROR_BAD_ARGUMENT,
       "MRIwriteType(): writing of GENESIS file type not supported"},
      {path("x.dcm"), VOLFMT_SIEMENS_DICOM, ERROR_BAD_ARGUMENT,
       "MRIwriteType(): writing of SIEMENS DICOM file type not supported"},
      {path("x.raw"), VOLFMT_RAW, ERROR_BAD_ARGUMENT,
       "MRIwriteType(): writing of RAW file type not supported"},
      {path("x.nrrd"), VOLFMT_NRRD, ERROR_NOT_SUPPORTED,
       "mriNrrdWrite(): Nrrd output not supported!"},
      {path("x.m3z"), VOLFMT_WARP, -1, "MRIwriteType: gcam - input mri must have 3 frames, not 1"},
      {path("x.gca"), VOLFMT_ATLAS, ERROR_BAD_ARGUMENT,
       "MRIwriteType(): code inconsistency (file type recognized but not caught)"},
      {path("x.qvz"), -2, ERROR_BAD_ARGUMENT, "code inconsistency"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    errno = ENOENT; // left by an earlier call: no part of the report
    testing::internal::CaptureStderr();
    // The type -99 is a marker of this table, not a format: it sends the case through MRIwrite,
    // which must find the format by itself. The other types are passed on directly.
    const int rc = c.type == -99 ? MRIwrite(src.get(), c.name.c_str())
                                 : MRIwriteType(src.get(), c.name.c_str(), c.type);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.code);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find(std::strerror(ENOENT)), std::string::npos) << err;
  }
}

// A format keyword after the last '@' chooses the format of a write as of a
// read, and the file is the name without it. A device or pipe is never read to find a format: a write to
// /dev/stdout into a pipe ends, with the volume when a keyword names its
// format and with an error when nothing does.
TEST_F(Mriio, WriteKeywordsAndPipedOutputs) {
  MriPtr src(MRIallocSequence(5, 4, 3, MRI_FLOAT, 2));
  for (int f = 0; f < 2; f++)
    for (int s = 0; s < 3; s++)
      for (int r = 0; r < 4; r++)
        for (int c = 0; c < 5; c++)
          MRIsetVoxVal(src.get(), c, r, s, f, pattern(c, r, s, f));
  ASSERT_EQ(MRIwrite(src.get(), (path("plain") + "@nii").c_str()), 0);
  EXPECT_FALSE(FileExists((path("plain") + "@nii").c_str()));
  MriPtr back(MRIread((path("plain") + "@nii").c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(MRIgetVoxVal(back.get(), 4, 3, 2, 1), pattern(4, 3, 2, 1));
  // The file has no extension, so its content alone must identify it as NIfTI.
  EXPECT_EQ(mri_identify(path("plain").c_str()), VOLFMT_NIFTI);

  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIwrite(src.get(), (path("x") + "@bogus").c_str()), ERROR_BAD_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown file type for file"), std::string::npos);
  EXPECT_FALSE(FileExists(path("x").c_str()));

  // The child's standard output is a pipe, which cannot be rewound, so the writer has to deliver a
  // complete image in a single pass.
  MriPtr fromPipe(throughPipe(src.get(), "/dev/stdout@nii", path("piped.nii"), path("piped.nii")));
  ASSERT_NE(fromPipe, nullptr);
  kqtest::expectSameVoxels(src.get(), fromPipe.get());

  // The child turns the expected error code into status 0 and anything else into 3, so both a
  // write that succeeds and a wrong error are caught.
  const kqtest::ChildResult nameless =
      kqtest::runChild([&] { _exit(MRIwrite(src.get(), "/dev/stdout") == ERROR_BAD_ARGUMENT ? 0 : 3); });
  ASSERT_TRUE(nameless.exited && !nameless.stillRunning) << nameless.err;
  EXPECT_EQ(nameless.status, 0);
  EXPECT_NE(nameless.err.find("unknown file type for file (/dev/stdout)"), std::string::npos);
}

// A folder or file whose name holds '@' or '#' is read and written under
// its own name; frame suffixes and keywords after such a name still count.
TEST_F(Mriio, NamesHoldingMarksAreReadAndWrittenUnderTheirOwnName) {
  ASSERT_EQ(mkdir(path("user@site").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("d#1").c_str(), 0755), 0);
  MriPtr src(fullVolume(MRI_FLOAT, 5, 4, 3, 3));
  for (const char *n : {"user@site/head.qvz", "d#1/head.nii", "sub@01.nii", "run#2.qvz",
                        "d#1/sub@01#2.nii.gz", "user@site/d#1@x.qvx"}) {
    SCOPED_TRACE(n);
    const std::string name = path(n);
    ASSERT_EQ(MRIwrite(src.get(), name.c_str()), 0);
    EXPECT_TRUE(FileExists(name.c_str()));
    MriPtr back(MRIread(name.c_str()));
    ASSERT_NE(back, nullptr);
    kqtest::expectSameVoxels(src.get(), back.get());
    EXPECT_EQ(std::string(back->fname), name);
    // A real suffix after such a name is still split off: one frame comes back, and it is frame 1
    // with the value 178 at this voxel.
    MriPtr frame(MRIread((name + "#1").c_str()));
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->nframes, 1);
    EXPECT_EQ(MRIgetVoxVal(frame.get(), 4, 3, 2, 0), pattern(4, 3, 2, 1));
  }
  // The mistyped suffix of a file that is not there is still told as such.
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIread(path("user@site/none.qvz#x").c_str()), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("mri_read(): bad frame ('x')"), std::string::npos) << err;
  // A keyword after such a name chooses the format of the file of that name.
  const std::string forced = path("user@site/run#2.x");
  // The extension .x selects no format, so the keyword decides, and the earlier # stays part of
  // the name. Read back with both suffixes, frame 2 gives 7 + 26 + 0 + 106 = 139 at this voxel.
  ASSERT_EQ(MRIwrite(src.get(), (forced + "@nii").c_str()), 0);
  EXPECT_EQ(IDformatOfFile(forced.c_str()), VOLFMT_NIFTI);
  MriPtr back(MRIread((forced + "@nii#2").c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(MRIgetVoxVal(back.get(), 1, 2, 0, 0), pattern(1, 2, 0, 2));
}

// "@qvz" and "@qvx" choose the native format for a name without its
// extension, gzip and plain, in writing as in reading; a native extension
// of the name goes on deciding.
TEST_F(Mriio, NativeKeywordsWriteNamesWithoutTheExtension) {
  MriPtr src(fullVolume(MRI_INT16, 5, 4, 3, 2));
  const struct {
    const char *name;
    bool gzip;
  } cases[] = {{"zipped@qvz", true}, {"plain@qvx", false}, {"upper@QVZ", true},
               {"kept.qvx@qvz", false}, {"kept.qvz@qvx", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The file name is everything before the last mark. In the two kept cases the extension and
    // the keyword disagree, and the expected gzip value follows the extension.
    const std::string name = path(c.name), file = name.substr(0, name.rfind('@'));
    ASSERT_EQ(MRIwrite(src.get(), name.c_str()), 0);
    EXPECT_FALSE(FileExists(name.c_str()));
    const Bytes bytes = kqtest::readBytes(file);
    ASSERT_GT(bytes.size(), 2u);
    EXPECT_EQ(bytes[0] == 0x1f && bytes[1] == 0x8b, c.gzip);
    MriPtr back(MRIread(name.c_str()));
    ASSERT_NE(back, nullptr);
    kqtest::expectSameVoxels(src.get(), back.get());
  }
  // The stored file has no extension, so the read needs the keyword as much as the write to the
  // pipe did.
  MriPtr fromPipe(throughPipe(src.get(), "/dev/stdout@qvz", path("piped"), path("piped") + "@qvz"));
  ASSERT_NE(fromPipe, nullptr);
  kqtest::expectSameVoxels(src.get(), fromPipe.get());
}

// The files of a volume name: every file a read of it reads, every file a
// write to it makes, compared by what they lead to.
TEST_F(Mriio, FileSetsOfVolumeNames) {
  MriPtr vol(MRIallocSequence(4, 3, 5, MRI_UCHAR, 1));
  // Written as a pair, so the magic in the header file tells a later write to p.hdr that an image
  // file belongs to it.
  ASSERT_EQ(MRIwrite(vol.get(), (path("p.hdr") + "@nifti1").c_str()), 0);
  ASSERT_EQ(MRIwrite(vol.get(), (path("cor") + "@cor").c_str()), 0);
  ASSERT_EQ(MRIwrite(vol.get(), path("b_000.bshort").c_str()), 0);
  writeFile(path("v.sdt"), Bytes(8, 0));
  writeFile(path("v.spr"), Bytes(8, 0));
  // The header names its images through a wildcard, so the set has to match any number in that
  // place, such as gs_3 and gs_001, but not gs_ without one.
  std::ofstream(path("g.gdf")) << "GDF FILE VERSION3\nIMAGE_FILE_PATH " << path("gs_*.img") << "\n";
  // The output value is 0 for the files of a read and 1 for those of a write. The set must meet
  // each name under in and none under out. Some names contain ./ or ../ to show that paths are
  // compared by what they lead to and not by spelling.
  const struct {
    std::string name;
    int output;
    std::vector<std::string> in, out;
  } cases[] = {
      {path("p.img"), 0, {path("p.hdr"), path("p.img"), path("p.mat")}, {path("p.nii")}},
      {path("p.hdr"), 1, {path("p.img"), path("./p.hdr")}, {path("p.mat")}},  // the pair magic
      {path("cor/COR-.info"), 0, {path("cor/COR-001"), path("cor/../cor/COR-.info"), path("cor/COR-256")},
       {path("cor/other"), path("COR-001")}},
      {path("cor"), 1, {path("cor/COR-003"), path("cor/COR-.info")}, {path("cor/COR-x")}},
      {path("b.bhdr"), 0, {path("b_004.bshort"), path("b_000.hdr"), path("b.bhdr"), path("b_002.bfloat")},
       {path("b_x.hdr"), path("c_000.hdr"), path("register.dat")}},
      {path("b_000.bfloat"), 1, {path("b_007.hdr"), path("register.dat"), path("analyse.dat")}, {path("b.hdr")}},
      {path("g.gdf"), 0, {path("gs_3.img"), path("gs_001.img"), path("g.gdf")}, {path("gs_.img")}},
      {path("a+orig.BRIK"), 0, {path("a+orig.HEAD")}, {path("a+orig.BRIK.HEAD")}},
      {path("v.sdt"), 0, {path("v.spr")}, {path("v.sdt.spr")}},
      {path("frames") + "@spm", 1, {path("frames001.img"), path("frames002.hdr"), path("frames010.mat")},
       {path("frames.img")}},
      {path("v.qvz") + "@nii", 1, {path("v.qvz")}, {path("v.qvz@nii")}},
      {path("v.nii") + "#2", 0, {path("v.nii")}, {path("v.nii#2")}},
      {"", 0, {}, {path("p.img")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each name is put into a set of its own, because meets compares two sets. A failure then
    // points to the single file that was wrongly included or left out.
    const FioFileSet set = MRIfileSet(c.name.c_str(), c.output);
    for (const std::string &f : c.in) {
      FioFileSet one;
      one.add(f);
      EXPECT_TRUE(set.meets(one)) << f;
    }
    for (const std::string &f : c.out) {
      FioFileSet one;
      one.add(f);
      EXPECT_FALSE(set.meets(one)) << f;
    }
  }
  // A null name gives an empty set, just as the empty name in the table meets no file.
  EXPECT_TRUE(MRIfileSet(nullptr, 0).empty());
}

} // namespace
