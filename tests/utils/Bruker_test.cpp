// Bruker ParaVision scans built by the tests from the directory layout and
// the parameter-file syntax: geometry against the reconstruction matrices
// worked out here, scan parameters, word types, the image size, malformed
// and incomplete studies, and the volume dispatch.

#include "Bruker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;
using Volume = kqtest::Owned<MRI, MRIfree>;

// One scan's parameters, written as ParaVision writes them.
struct Study {
  // The image matrix that writeStudy puts into d3proc. Slices are counted as siz * sit, so either
  // field can carry them. The tests spell out 23, 17 and 11, and byte counts derived from them, so
  // new defaults mean new literals there.
  int six = 23, siy = 17, siz = 11, sit = 1;
  std::string dattype = "ip_short", wordtype = "_16BIT_SGN_INT";
  int transposition = 0;
  // Divided by size, the defaults give unequal voxels: 2.3 cm * 10 / 23 = 1 mm, 3.4 * 10 / 17 = 2
  // mm and 2.2 * 10 / 11 = 2 mm.
  std::vector<double> fov = {2.3, 3.4, 2.2}; // cm
  // The Fourier grid differs from the image on the first and third axis, so a reader that centred
  // on size would miss: -(25 - 1) / 2 = -12 mm against -(23 - 1) / 2 = -11 mm.
  std::vector<int> size = {23, 17, 11}, ftsize = {25, 17, 12};
  double flip = 30, tr = 2000, te = 15, ti = 40;
  double offsets[3] = {1.5, -2, 3};
  // A rotation about the slice axis, row by row.
  double grad[9] = {0.6, 0.8, 0, -0.8, 0.6, 0, 0, 0, 1};
  // Written as ACQ_dim and nothing else; the lengths of fov, size and ftsize are set separately,
  // so a two-dimensional study has to change them too.
  int acqDim = 3;
  bool method = true;
  int64_t seqBytes = -1; // the voxel file's length; -1: what the image needs

  // Bytes per voxel follow wordtype alone: none given means 1, and a name other than the 32-bit
  // integer one counts as 2, the unsupported _32BIT_FLOAT included.
  int bytes() const { return wordtype.empty() ? 1 : wordtype == "_32BIT_SGN_INT" ? 4 : 2; }
  // Widened before multiplying, because the test with 100000 * 100000 slices needs 10^10, which an
  // int cannot hold.
  int64_t depth() const { return int64_t(siz) * sit; }
  // With the default size the values run from -3000 to 662: they fit a signed 16-bit word, and the
  // negative ones show whether the sign survives. Different voxels may share a value, as (0, 0, 0)
  // and (20, 7, 1) both give 0.
  int value(int c, int r, int s) const { return c + 40 * r - 300 * s; }
};

template <typename T> std::string list(const std::vector<T> &v) {
  std::ostringstream s;
  for (size_t k = 0; k < v.size(); k++)
    s << (k ? " " : "") << v[k];
  return s.str();
}

// Creates the scan folder with its method, acqp, reco, d3proc and 2dseq files and returns its
// path. The results of mkdir are not checked, so calling it again with the same name rewrites the
// files in place, which the cut-file cases rely on. A method file from an earlier call would stay.
std::string writeStudy(const TempDir &dir, const std::string &name, const Study &st) {
  const std::string d = dir.file(name);
  mkdir(d.c_str(), 0755);
  mkdir((d + "/pdata").c_str(), 0755);
  mkdir((d + "/pdata/1").c_str(), 0755);
  if (st.method)
    dir.write(name + "/method", "##TITLE=Parameter List\n##$Method=RARE\n##END=\n");
  std::ostringstream acqp;
  // The two $$ lines are comments in the parameter syntax; the geometry test expects the reader to
  // echo them as INFO lines, so their text must match there.
  acqp << "##TITLE=Parameter List, ParaVision\n##OWNER=nmrsu\n$$ Mon Jan  1 10:00:00 2024\n"
       << "$$ /opt/PV/data/study/3/acqp\n##$ACQ_dim=" << st.acqDim
       << "\n##$ACQ_flip_angle=" << st.flip << "\n##$ACQ_repetition_time=( 1 )\n"
       << st.tr << "\n##$ACQ_echo_time=( 1 )\n"
       << st.te << "\n##$ACQ_inversion_time=( 1 )\n"
       << st.ti << "\n##$ACQ_read_offset=( 1 )\n"
       << st.offsets[0] << "\n##$ACQ_phase1_offset=( 1 )\n"
       << st.offsets[1] << "\n##$ACQ_slice_offset=( 1 )\n"
       << st.offsets[2] << "\n##$ACQ_grad_matrix=( 1, 3, 3 )\n"
       << list(std::vector<double>(st.grad, st.grad + 9)) << "\n##END=\n";
  dir.write(name + "/acqp", acqp.str());
  std::ostringstream reco;
  // Array parameters carry their length in parentheses and their values on the next line. The
  // lengths come from the vectors, so a study with two-element vectors declares ( 2 ).
  reco << "##TITLE=Parameter List\n##ORIGIN=Bruker BioSpin MRI GmbH\n##$RECO_mode=FT_mode\n"
       << "##$RECO_transposition=( 1 )\n"
       << st.transposition << "\n##$RECO_fov=( " << st.fov.size() << " )\n"
       << list(st.fov) << "\n##$RECO_size=( " << st.size.size() << " )\n"
       << list(st.size) << "\n##$RECO_ft_size=( " << st.ftsize.size() << " )\n"
       << list(st.ftsize) << "\n";
  // An empty word type drops the whole parameter instead of writing an empty value; the reader is
  // then expected to produce unsigned bytes.
  if (!st.wordtype.empty())
    reco << "##$RECO_wordtype=" << st.wordtype << "\n";
  reco << "##END=\n";
  dir.write(name + "/pdata/1/reco", reco.str());
  std::ostringstream d3;
  d3 << "##TITLE=Parameter List\n##$DATTYPE=" << st.dattype << "\n##$IM_SIX=" << st.six
     << "\n##$IM_SIY=" << st.siy << "\n##$IM_SIZ=" << st.siz << "\n##$IM_SIT=" << st.sit
     << "\n##END=\n";
  dir.write(name + "/pdata/1/d3proc", d3.str());
  // Little-endian voxels, up to the length asked for.
  const int64_t need = int64_t(st.six) * st.siy * st.depth() * st.bytes();
  // A length set by the study overrides the computed one, so the file can be shorter than its
  // header claims.
  const int64_t length = st.seqBytes >= 0 ? st.seqBytes : need;
  std::string seq;
  // The length is tested in all three loops so that a study claiming 60000 x 60000 x 1000 voxels
  // but asking for 64 bytes stops after 32 two-byte voxels.
  for (int s = 0; s < st.depth() && int64_t(seq.size()) < length; s++)
    for (int r = 0; r < st.siy && int64_t(seq.size()) < length; r++)
      for (int c = 0; c < st.six && int64_t(seq.size()) < length; c++) {
        const int v = st.value(c, r, s);
        // Low byte first: -300 in two bytes becomes D4 FE. With one byte per voxel just the low
        // eight bits remain.
        for (int k = 0; k < st.bytes(); k++)
          seq += static_cast<char>((v >> (8 * k)) & 0xFF);
      }
  // The loops append whole voxels, so an odd length overshoots: for 8601 bytes they reach 8602 and
  // this cuts the last one. A length beyond the image is padded with zeros.
  seq.resize(static_cast<size_t>(length));
  dir.write(name + "/pdata/1/2dseq", seq);
  return d;
}

// Runs brukerRead with both output streams captured and hands the texts to out and err when given.
// The caller owns the returned volume, or gets null on failure. GoogleTest allows one capture per
// stream at a time, so it must not be called while another is open.
MRI *quietRead(const std::string &path, int readVolume = 1, std::string *out = nullptr,
               std::string *err = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MRI *m = brukerRead(path.c_str(), readVolume);
  const std::string o = testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (out)
    *out = o;
  if (err)
    *err = e;
  return m;
}

using M4 = std::vector<std::vector<double>>;
M4 mul(const M4 &a, const M4 &b) {
  M4 c(4, std::vector<double>(4, 0));
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      for (int k = 0; k < 4; k++)
        c[i][j] += a[i][k] * b[k][j];
  return c;
}

// The voxel-to-RAS matrix of the reconstruction: rotation (the gradient
// matrix transposed), offsets, the flip of x and y, voxel sizes with the
// centring of the Fourier grid, and the axis transposition.
M4 expectedVox2Ras(const Study &st) {
  // v is the voxel size in mm and o the coordinate of the first voxel, before flip and offsets.
  // The default study gives v = (1, 2, 2) and o = (-12, -16, -11).
  double v[3], o[3];
  for (int k = 0; k < 3; k++) {
    // A missing third entry falls back to the first one, the rule the two-dimensional case checks
    // through its 1 mm slice size.
    const double fov = k < int(st.fov.size()) ? st.fov[k] : st.fov[0];
    const int size = k < int(st.size.size()) ? st.size[k] : st.size[0];
    const int ft = k < int(st.ftsize.size()) ? st.ftsize[k] : st.ftsize[0];
    v[k] = fov * 10 / size;
    o[k] = -v[k] * (ft - 1) * 0.5;
  }
  const double *g = st.grad;
  // grad is stored row by row, so reading g[0], g[3], g[6] as a row transposes it. For the default
  // rotation a forgotten transpose would swap the signs of the 0.8 terms.
  const M4 R = {{g[0], g[3], g[6], 0}, {g[1], g[4], g[7], 0}, {g[2], g[5], g[8], 0}, {0, 0, 0, 1}};
  const M4 T = {
      {1, 0, 0, st.offsets[0]}, {0, 1, 0, st.offsets[1]}, {0, 0, 1, st.offsets[2]}, {0, 0, 0, 1}};
  const M4 F = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  const M4 S = {{v[0], 0, 0, o[0]}, {0, v[1], 0, o[1]}, {0, 0, v[2], o[2]}, {0, 0, 0, 1}};
  M4 P = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  if (st.transposition)
    P = {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  // Applied to a voxel from right to left: swap, scale and centre, flip, offset, rotate. Voxel (0,
  // 0, 0) of the default study goes to (-12, -16, -11), (12, 16, -11), (13.5, 14, -8) and finally
  // (-3.1, 19.2, -8). The offsets are therefore added before the rotation and turn with it.
  return mul(R, mul(T, mul(F, mul(S, P))));
}

void expectVox2Ras(const MRI *m, const M4 &want) {
  MatrixPtr got(MRIxfmCRS2XYZ(m, 0));
  // Three rows are enough, as the last row of an affine matrix is fixed; rptr counts from 1, hence
  // the shifted indices.
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 4; j++)
      EXPECT_NEAR(got->rptr[i + 1][j + 1], want[i][j], 1e-4) << i << " " << j;
}

TEST(BrukerRead, GeometryScanParametersAndVoxels) {
  TempDir dir;
  Study plain, transposed, ints;
  transposed.transposition = 1;
  transposed.fov = {2.3, 1.7, 2.2}; // voxel sizes 1, 1 and 2 mm before the swap
  // Both names change together: d3proc and reco each state the type, and bytes() takes the
  // four-byte width from wordtype.
  ints.wordtype = "_32BIT_SGN_INT", ints.dattype = "ip_int";
  const struct {
    const char *name;
    Study st;
    int type;
    float xsize, ysize, zsize;
  } cases[] = {{"plain", plain, MRI_INT16, 1, 2, 2},
               {"transposed", transposed, MRI_INT16, 1, 1, 2},
               {"32-bit", ints, MRI_INT, 1, 2, 2}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    const std::string path = writeStudy(dir, t.name, t.st);
    EXPECT_EQ(is_bruker(path.c_str()), 1);
    std::string out;
    Volume m(quietRead(path, 1, &out));
    ASSERT_TRUE(m.p);
    EXPECT_EQ(m->type, t.type);
    ASSERT_EQ(m->width, 23);
    ASSERT_EQ(m->height, 17);
    ASSERT_EQ(m->depth, 11);
    EXPECT_FLOAT_EQ(m->xsize, t.xsize);
    EXPECT_FLOAT_EQ(m->ysize, t.ysize);
    EXPECT_FLOAT_EQ(m->zsize, t.zsize);
    expectVox2Ras(m, expectedVox2Ras(t.st));
    const float norm = std::sqrt(m->x_r * m->x_r + m->x_a * m->x_a + m->x_s * m->x_s);
    EXPECT_NEAR(norm, 1, 1e-6);
    EXPECT_FLOAT_EQ(m->tr, 2000);
    EXPECT_FLOAT_EQ(m->te, 15);
    EXPECT_FLOAT_EQ(m->ti, 40);
    // The parameter file gives 30 degrees, the volume holds radians: 30 * pi / 180 = 0.5236.
    EXPECT_NEAR(m->flip_angle, 0.5236, 1e-4);
    EXPECT_EQ(m->ras_good_flag, 1);
    for (int s = 0; s < 11; s++)
      for (int r = 0; r < 17; r++)
        for (int c = 0; c < 23; c++)
          ASSERT_EQ(MRIgetVoxVal(m, c, r, s, 0), t.st.value(c, r, s));
    EXPECT_EQ(std::string(m->fname), path + "/pdata/1/2dseq");
    for (const char *line :
         {"INFO: directory ", "INFO:    method ", "INFO:      acqp ",
          "INFO: $$ Mon Jan  1 10:00:00 2024\n", "INFO: $$ /opt/PV/data/study/3/acqp\n",
          "INFO: reconstruction mode was FT_mode\n", "INFO: software by Bruker BioSpin MRI GmbH\n"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST(BrukerRead, ReconstructionVariants) {
  TempDir dir;
  Study twoD, unsized, small, stacked;
  twoD.fov = {2.3, 3.4}, twoD.size = {23, 17}, twoD.ftsize = {23, 17}, twoD.acqDim = 2;
  unsized.wordtype = "";
  // The 4 x 4 x 2 image deliberately disagrees with RECO_size: voxel sizes must come from the
  // latter, 2.56 cm * 10 / 128 = 0.2 mm, where dividing by the image width would give 6.4 mm.
  small.six = 4, small.siy = 4, small.siz = 2;
  small.fov = {2.56, 2.56, 1.28}, small.size = {128, 128, 64};
  stacked.siz = 1, stacked.sit = 11; // every image a slice
  {
    SCOPED_TRACE("two-dimensional");
    std::string out, err;
    Volume m(quietRead(writeStudy(dir, "twoD", twoD), 1, &out, &err));
    ASSERT_TRUE(m.p);
    EXPECT_NE(err.find("INFO: fov dimension is 2. The data is not a 3D volume.\n"),
              std::string::npos);
    EXPECT_NE(err.find("INFO: size dimension is 2."), std::string::npos);
    EXPECT_NE(out.find("INFO: acqp tells the dimension is not 3 but 2\n"), std::string::npos);
    // Coronal axes, and the third field of view is the first.
    EXPECT_FLOAT_EQ(m->x_r, -1);
    EXPECT_FLOAT_EQ(m->y_s, -1);
    EXPECT_FLOAT_EQ(m->z_a, 1);
    EXPECT_FLOAT_EQ(m->zsize, 1);
  }
  {
    SCOPED_TRACE("no word type");
    Volume m(quietRead(writeStudy(dir, "bytes", unsized)));
    ASSERT_TRUE(m.p);
    EXPECT_EQ(m->type, MRI_UCHAR);
    // Slice 0 has no negative values, so 3 + 40 = 43 fits a byte unchanged.
    EXPECT_EQ(MRIgetVoxVal(m, 3, 1, 0, 0), (3 + 40) & 0xFF);
  }
  {
    SCOPED_TRACE("small voxels");
    Volume m(quietRead(writeStudy(dir, "small", small)));
    ASSERT_TRUE(m.p);
    EXPECT_NEAR(m->xsize, 0.2, 1e-6);
    EXPECT_NEAR(m->ysize, 0.2, 1e-6);
    EXPECT_NEAR(m->zsize, 0.2, 1e-6);
  }
  {
    SCOPED_TRACE("images as slices");
    Volume m(quietRead(writeStudy(dir, "stacked", stacked)));
    ASSERT_TRUE(m.p);
    EXPECT_EQ(m->depth, 11);
    EXPECT_EQ(MRIgetVoxVal(m, 2, 3, 10, 0), stacked.value(2, 3, 10));
  }
  {
    SCOPED_TRACE("header only");
    Volume m(quietRead(writeStudy(dir, "header", Study()), 0));
    ASSERT_TRUE(m.p);
    // Without voxels no row table is allocated, yet the geometry must be complete.
    EXPECT_EQ(m->rows, nullptr);
    expectVox2Ras(m, expectedVox2Ras(Study()));
  }
}

TEST(BrukerRead, BrokenStudiesGiveErrors) {
  TempDir dir;
  Study noMethod, shortSeq, floats, words, big;
  noMethod.method = false;
  // One byte less than the 8602 that 23 x 17 x 11 two-byte voxels need.
  shortSeq.seqBytes = 23 * 17 * 11 * 2 - 1;
  floats.dattype = "ip_float";
  words.wordtype = "_32BIT_FLOAT";
  // 60000 * 60000 * 1000 voxels of two bytes make 7200000000000 bytes, the number expected in the
  // message; the size check must come before any attempt to hold the image.
  big.six = 60000, big.siy = 60000, big.siz = 1000, big.seqBytes = 64;
  Study deep;
  deep.siz = 100000, deep.sit = 100000, deep.seqBytes = 64;
  const struct {
    const char *name;
    Study st;
    const char *message;
  } cases[] = {
      {"no method", noMethod, "/method."},
      {"short 2dseq", shortSeq, "2dseq holds 8601 bytes, 23 x 17 x 11 voxels need 8602"},
      {"float data", floats,
       "ERROR: currently only short and int types are supported (Value=ip_float).\n"},
      {"float words", words, "INFO: unsupported data type _32BIT_FLOAT\n"},
      {"huge image", big, "voxels need 7200000000000"},
      {"slices beyond an int", deep, "gives an image size of 23 x 17 x 10000000000"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    const std::string path = writeStudy(dir, t.name, t.st);
    std::string err;
    EXPECT_EQ(quietRead(path, 1, nullptr, &err), nullptr);
    EXPECT_NE(err.find(t.message), std::string::npos) << err;
  }
  // Uses the folder the loop above wrote for its first case, so it has to stay after the loop and
  // keep that name.
  EXPECT_EQ(is_bruker(dir.file("no method").c_str()), 0);
  std::string err;
  const std::string file = dir.write("plain-file", "x");
  EXPECT_EQ(quietRead(file, 1, nullptr, &err), nullptr);
  EXPECT_NE(err.find("ERROR: " + file + " is not a directory.\n"), std::string::npos);
  EXPECT_EQ(is_bruker(file.c_str()), 0);

  // Parameter files that stop before the value a parameter needs.
  const std::string path = writeStudy(dir, "cut", Study());
  const struct {
    const char *file, *text, *message;
  } cuts[] = {
      {"/pdata/1/reco", "##$RECO_fov=( 3 )\n", "ERROR: value must follow RECO_fov"},
      {"/pdata/1/reco", "##$RECO_transposition=( 1 )\n",
       "ERROR: value must follow RECO_transposition"},
      {"/pdata/1/reco", "##$RECO_fov=( 3 )\n0 0 0\n##$RECO_size=( 3 )\n1 1 1\n",
       "RECO_fov and RECO_size must be positive"},
      {"/acqp", "##$ACQ_echo_time=( 1 )\n", "ERROR: float value must follow ACQ_echo_time"}};
  for (const auto &t : cuts) {
    SCOPED_TRACE(t.message);
    Study good;
    // Restores every file first, so each case damages one file and the previous case's cut is
    // undone.
    writeStudy(dir, "cut", good);
    // Replaces the entire file, so the parameters after the cut are missing as well; the expected
    // message is about the first one the reader cannot complete.
    dir.write(std::string("cut") + t.file, t.text);
    EXPECT_EQ(quietRead(path, 1, nullptr, &err), nullptr);
    EXPECT_NE(err.find(t.message), std::string::npos) << err;
  }
}

// Expected splitting: leading blanks and the line ending go, the first equals sign separates name
// and value, a $ stays in the name, and parentheses turn into blanks, so "( 3 )" becomes "3" with
// two blanks on each side.
TEST(BrukerRead, ParameterLines) {
  const struct {
    const char *line;
    int ok;
    const char *name, *value;
  } cases[] = {{"##$IM_SIX=128", 1, "$IM_SIX", "128"},
               {"##$RECO_fov=( 3 )\r\n", 1, "$RECO_fov", "  3  "},
               {"##OWNER=nmrsu", 1, "OWNER", "nmrsu"},
               {"  ##END=", 1, "END", ""},
               {"##a=b=c", 1, "a", "b=c"},
               {"$$ a comment", 0, "", ""},
               {"##NOEQUALS", 0, "", ""}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.line);
    std::string name, value;
    EXPECT_EQ(splitParameterValue(t.line, &name, &value), t.ok);
    // For a line that is no parameter just the return value is checked; name and value are left
    // unspecified.
    if (!t.ok)
      continue;
    EXPECT_EQ(name, t.name);
    EXPECT_EQ(value, t.value);
  }
}

TEST(BrukerRead, ThroughTheVolumeDispatch) {
  TempDir dir;
  const Study st;
  const std::string path = writeStudy(dir, "scan", st);
  EXPECT_EQ(mri_identify(path.c_str()), VOLFMT_BRUKER);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Volume m(MRIread(path.c_str()));
  Volume h(MRIreadHeader(path.c_str(), VOLFMT_UNKNOWN));
  // The keyword chooses the format; the file is the name without it.
  const int rc = MRIwrite(m, (path + ".copy@bruker").c_str());
  // Both captures end before the first ASSERT, which returns from the test on failure and would
  // otherwise leave them open.
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m.p);
  EXPECT_EQ(MRIgetVoxVal(m, 5, 6, 7, 0), st.value(5, 6, 7));
  expectVox2Ras(m, expectedVox2Ras(st));
  ASSERT_TRUE(h.p);
  EXPECT_EQ(h->width, 23);
  // Bruker studies can be read but not written: the dispatch must recognise the keyword and refuse
  // with an error code.
  EXPECT_EQ(rc, ERROR_BAD_ARGUMENT);
  EXPECT_NE(err.find("MRIwriteType(): writing of BRUKER file type not supported"),
            std::string::npos);
}

} // namespace
