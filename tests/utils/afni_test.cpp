// AFNI datasets written by the tests attribute by attribute: byte orders,
// brick types and factors, 4-D data, orientations, checked against our
// expectations and against nibabel's AFNI reader (data and affine); the
// header grammar, malformed headers and voxel files; the volume dispatch.

#include "afni.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;
using Volume = kqtest::Owned<MRI, MRIfree>;

const char *kPython = "/usr/bin/python3";

// An executable interpreter is not enough: the import of both modules must also exit with status
// 0, so a machine with Python but no nibabel counts as not having it.
bool haveNibabel() {
  return access(kPython, X_OK) == 0 &&
         kqtest::runProgram(kPython, {"-c", "import nibabel, numpy"}).status == 0;
}

// A dataset: its attributes as AFNI writes them and its voxels.
struct Dataset {
  // The three sizes differ from one another, so a reader that swaps two axes fails the size checks
  // instead of passing by symmetry.
  int dims[3] = {23, 17, 11};
  int frames = 3;
  int type = 1; // 0 byte, 1 short, 3 float
  bool msb = false;
  // One code per voxel axis. Halving the code gives the DICOM axis: 0 and 1 are x, 2 and 3 are y,
  // 4 and 5 are z. The low bit tells the two directions apart. In the cases here codes 0, 3 and 4
  // go with positive steps and 1, 2 and 5 with negative ones, so orient and delta have to be
  // changed together.
  int orient[3] = {0, 3, 4};
  // Origin and delta are indexed by voxel axis, not by DICOM axis; the orientation code decides
  // which row of the matrix they land in.
  float origin[3] = {-11, 8, -5};
  float delta[3] = {1, 1.5, 2};
  // One entry per sub-brick in file order, where 0 means the sub-brick is not scaled.
  std::vector<float> factors; // none when empty
  // Raw value of a voxel in the voxel file.
  float raw(int c, int r, int s, int f) const {
    // Each index has its own weight, so swapped axes or a shifted frame change the values. With
    // the default sizes v runs from -50 to 92. Example: voxel (1, 2, 3) of frame 1 gives 1 + 6 -
    // 15 + 11 = 3, stored as 3 in a byte brick, 21 in a short one and 0.75 in a float one.
    const float v = c + 3.0f * r - 5.0f * s + 11.0f * f;
    // The results are exactly representable in their brick type: bytes stay below 250 and
    // non-negative, shorts are small multiples of 7, and floats are quarters. That lets the tests
    // compare with equality instead of a tolerance.
    return type == 0 ? std::fmod(std::fabs(v), 250.0f) : type == 1 ? v * 7 : v * 0.25f;
  }
};

// The text starts with a newline and ends with one, so joined attributes are separated by a blank
// line. replaced() relies on both marks to find where an attribute begins and ends.
std::string attribute(const std::string &type, const std::string &name, size_t count,
                      const std::string &values) {
  std::ostringstream s;
  s << "\ntype = " << type << "-attribute\nname = " << name << "\ncount = " << count << "\n"
    << values << "\n";
  return s.str();
}

// Starts a new line before every sixth value, so the eight numbers of DATASET_RANK take two lines
// and the reader has to go on past a line end. An empty line cannot arise, which matters because a
// blank line inside values is an error.
template <typename T> std::string numbers(const std::vector<T> &v) {
  std::ostringstream s;
  for (size_t k = 0; k < v.size(); k++)
    s << (k && k % 5 == 0 ? "\n " : " ") << v[k];
  return s.str();
}

// The opening quote is not part of the attribute's count but the closing tilde is: LSB_FIRST has 9
// characters and is written with count 10.
std::string stringValue(const std::string &text) { return "'" + text + "~"; }

// The header text, with attribute names to leave out.
std::string headText(const Dataset &d, const std::vector<std::string> &without = {}) {
  auto keep = [&](const char *n) {
    for (const std::string &w : without)
      if (w == n)
        return false;
    return true;
  };
  std::string h;
  // The voxel-to-DICOM matrix nibabel reads: each axis steps along the
  // DICOM axis its orientation code names.
  std::vector<float> ijk(12, 0);
  // The 3 by 4 matrix is stored row by row, so the entry for row a and column k is 4 * a + k. With
  // codes 5, 1, 2 the first voxel axis fills row 2: its step goes to element 8 and its origin to
  // element 11. The direction comes from the sign of delta alone, since halving drops the low bit
  // of the code.
  for (int k = 0; k < 3; k++) {
    ijk[4 * (d.orient[k] / 2) + k] = d.delta[k];
    ijk[4 * (d.orient[k] / 2) + 3] = d.origin[k];
  }
  // The second number is the sub-brick count, which the reader takes as the number of frames; a
  // header without this attribute is refused.
  if (keep("DATASET_RANK"))
    h += attribute("integer", "DATASET_RANK", 8, numbers<int>({3, d.frames, 0, 0, 0, 0, 0, 0}));
  if (keep("DATASET_DIMENSIONS"))
    h += attribute("integer", "DATASET_DIMENSIONS", 5,
                   numbers<int>({d.dims[0], d.dims[1], d.dims[2], 0, 0}));
  if (keep("TYPESTRING"))
    h += attribute("string", "TYPESTRING", 15, stringValue("3DIM_HEAD_ANAT"));
  if (keep("SCENE_DATA"))
    h += attribute("integer", "SCENE_DATA", 8,
                   numbers<int>({0, 0, 0, -999, -999, -999, -999, -999}));
  if (keep("ORIENT_SPECIFIC"))
    h += attribute("integer", "ORIENT_SPECIFIC", 3,
                   numbers<int>({d.orient[0], d.orient[1], d.orient[2]}));
  if (keep("ORIGIN"))
    h += attribute("float", "ORIGIN", 3, numbers<float>({d.origin[0], d.origin[1], d.origin[2]}));
  if (keep("DELTA"))
    h += attribute("float", "DELTA", 3, numbers<float>({d.delta[0], d.delta[1], d.delta[2]}));
  if (keep("IDCODE_STRING"))
    h += attribute("string", "IDCODE_STRING", 15, stringValue("KQ_TEST_000001"));
  if (keep("BYTEORDER_STRING"))
    h +=
        attribute("string", "BYTEORDER_STRING", 10, stringValue(d.msb ? "MSB_FIRST" : "LSB_FIRST"));
  // One type per sub-brick, all equal; a mixture is refused by the reader and has its own case in
  // the grammar test.
  if (keep("BRICK_TYPES"))
    h += attribute("integer", "BRICK_TYPES", d.frames, numbers(std::vector<int>(d.frames, d.type)));
  if (keep("BRICK_STATS")) {
    // A placeholder pair of -1 and 1 per frame, unrelated to the voxels. The printed-header test
    // uses the mismatch to see the stated minimum beside the actual one.
    std::vector<float> stats;
    for (int f = 0; f < d.frames; f++)
      stats.push_back(-1), stats.push_back(1);
    h += attribute("float", "BRICK_STATS", stats.size(), numbers(stats));
  }
  if (!d.factors.empty() && keep("BRICK_FLOAT_FACS"))
    h += attribute("float", "BRICK_FLOAT_FACS", d.factors.size(), numbers(d.factors));
  if (keep("IJK_TO_DICOM_REAL"))
    h += attribute("float", "IJK_TO_DICOM_REAL", 12, numbers(ijk));
  return h;
}

// Writes the voxels with the column fastest, then row, slice and frame, without padding, so the
// length is the voxel count times the bytes per voxel.
std::string brikBytes(const Dataset &d) {
  const int bpv = d.type == 0 ? 1 : d.type == 1 ? 2 : 4;
  std::string b;
  for (int f = 0; f < d.frames; f++)
    for (int s = 0; s < d.dims[2]; s++)
      for (int r = 0; r < d.dims[1]; r++)
        for (int c = 0; c < d.dims[0]; c++) {
          const float v = d.raw(c, r, s, f);
          unsigned char bytes[4];
          if (d.type == 0) {
            bytes[0] = static_cast<unsigned char>(v);
          } else if (d.type == 1) {
            const int16_t sv = static_cast<int16_t>(v);
            std::memcpy(bytes, &sv, 2);
          } else {
            std::memcpy(bytes, &v, 4);
          }
          // The bytes were copied in host order, which is taken to be little-endian, so the MSB
          // case writes them backwards. The short 7 becomes 07 00 for LSB and 00 07 for MSB.
          for (int k = 0; k < bpv; k++)
            b += static_cast<char>(bytes[d.msb ? bpv - 1 - k : k]);
        }
  return b;
}

// Writes the pair; returns the ".BRIK" name.
std::string writeDataset(const TempDir &dir, const std::string &stem, const Dataset &d,
                         const std::string &head) {
  dir.write(stem + ".HEAD", head);
  return dir.write(stem + ".BRIK", brikBytes(d));
}

// The caller owns the returned volume, which is null when the read fails. The captures are ended
// before returning, whatever the result, because gtest allows one capture per stream at a time.
MRI *quietRead(const std::string &name, int readVolume = 1, std::string *out = nullptr,
               std::string *err = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MRI *m = afniRead(name.c_str(), readVolume);
  // Taken even when the caller passed no pointer, since fetching the text is what ends the
  // capture.
  const std::string o = testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (out)
    *out = o;
  if (err)
    *err = e;
  return m;
}

// The voxel-to-RAS matrix the dataset describes: AFNI's coordinates have
// +x left and +y posterior, so x and y change sign.
void expectGeometry(const MRI *m, const Dataset &d) {
  // For the default dataset the rows become (-1, 0, 0, 11), (0, -1.5, 0, -8) and (0, 0, 2, -5).
  double M[3][4] = {{0}};
  const double toRas[3] = {-1, -1, 1};
  for (int k = 0; k < 3; k++) {
    const int a = d.orient[k] / 2;
    M[a][k] = toRas[a] * d.delta[k];
    M[a][3] = toRas[a] * d.origin[k];
  }
  MatrixPtr v(MRIxfmCRS2XYZ(m, 0));
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 4; j++)
      EXPECT_NEAR(v->rptr[i + 1][j + 1], M[i][j], 1e-4) << i << " " << j;
}

// voxelType is the type expected in memory, which may differ from the brick type on disk: a short
// brick with factors is read as float.
struct ReadCase {
  const char *name;
  Dataset d;
  int voxelType;
};

std::vector<ReadCase> readCases() {
  std::vector<ReadCase> cases;
  Dataset d;
  cases.push_back({"short LSB RAI", d, MRI_INT16});
  // The earlier case holds its own copy, so d can be altered and reused. The signs of the first
  // two steps turn along with their codes.
  d.msb = true, d.orient[0] = 1, d.orient[1] = 2, d.delta[0] = -1.5f, d.delta[1] = -2;
  d.factors = {0.5f, 0.5f, 0.5f};
  cases.push_back({"short MSB LPI halved", d, MRI_FLOAT});
  Dataset b;
  b.type = 0, b.frames = 2;
  cases.push_back({"byte", b, MRI_UCHAR});
  Dataset f;
  f.type = 3, f.msb = true;
  f.orient[0] = 5, f.orient[1] = 1, f.orient[2] = 2; // S-I, L-R, P-A: every step negative
  f.delta[0] = -2, f.delta[1] = -1, f.delta[2] = -1.5f;
  cases.push_back({"float MSB oblique order", f, MRI_FLOAT});
  Dataset mixed;
  // The zeros mean unscaled, not multiplied by zero, yet one real factor is enough to turn the
  // whole volume into float.
  mixed.factors = {0, 2, 0}; // only the second sub-brick is scaled
  cases.push_back({"short, one factor", mixed, MRI_FLOAT});
  Dataset ones;
  // A factor of 1 leaves the values alone but still yields a float volume, because the factors are
  // present.
  ones.frames = 1, ones.factors = {1};
  cases.push_back({"short, factor one", ones, MRI_FLOAT});
  return cases;
}

TEST(AfniRead, DatasetsReadBack) {
  TempDir dir;
  for (const ReadCase &t : readCases()) {
    SCOPED_TRACE(t.name);
    const Dataset &d = t.d;
    const std::string brik = writeDataset(dir, "ds+orig", d, headText(d));
    Volume m(quietRead(brik));
    ASSERT_TRUE(m.p);
    EXPECT_EQ(m->type, t.voxelType);
    // The sizes stop the test when wrong, since the loops below index the volume by the dataset's
    // sizes.
    ASSERT_EQ(m->width, d.dims[0]);
    ASSERT_EQ(m->height, d.dims[1]);
    ASSERT_EQ(m->depth, d.dims[2]);
    ASSERT_EQ(m->nframes, d.frames);
    for (int f = 0; f < d.frames; f++) {
      // A missing or zero factor counts as 1. With factors 0, 2, 0, frame 1 is doubled and frames
      // 0 and 2 keep their raw values.
      const float factor = f < int(d.factors.size()) && d.factors[f] != 0 ? d.factors[f] : 1;
      for (int s = 0; s < d.dims[2]; s++)
        for (int r = 0; r < d.dims[1]; r++)
          for (int c = 0; c < d.dims[0]; c++)
            ASSERT_EQ(MRIgetVoxVal(m, c, r, s, f), d.raw(c, r, s, f) * factor)
                << c << " " << r << " " << s << " " << f;
    }
    expectGeometry(m, d);
    // Voxel sizes are positive even for negative steps; the sign shows up in the matrix checked by
    // expectGeometry().
    EXPECT_FLOAT_EQ(m->xsize, std::fabs(d.delta[0]));
    EXPECT_FLOAT_EQ(m->zsize, std::fabs(d.delta[2]));
    EXPECT_EQ(m->imnr1, d.dims[2]);
    EXPECT_EQ(m->ras_good_flag, 1);
    EXPECT_EQ(std::string(m->fname), brik);
  }
}

TEST(AfniRead, NibabelAgreesOnDataAndAffine) {
  if (!haveNibabel())
    GTEST_SKIP() << "python3-nibabel not available";
  TempDir dir;
  // For each dataset and our voxels beside it: the largest difference and
  // nibabel's affine.
  const char *script = "import sys, numpy as np, nibabel as nib\n"
                       "for brik, ours in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                       "    img = nib.load(brik)\n"
                       "    mine = np.fromfile(ours, dtype='<f4').reshape(img.shape, order='F')\n"
                       "    print('%g' % np.abs(img.get_fdata() - mine).max())\n"
                       "    print(' '.join('%.6f' % v for v in img.affine[:3].ravel()))\n";
  const std::vector<ReadCase> cases = readCases();
  // With -c, Python puts "-c" itself in sys.argv[0], so the file pairs start at index 1: the
  // dataset at odd positions, our voxels at even ones.
  std::vector<std::string> args = {"-c", script};
  // Kept apart from the volumes, which are freed at the end of each pass while the matrices are
  // needed after the script has run.
  std::vector<MatrixPtr> ours;
  for (size_t k = 0; k < cases.size(); k++) {
    // A stem of its own for each case, because one script run reads the whole set after the loop
    // has ended.
    const std::string stem = "case" + std::to_string(k) + "+orig";
    const std::string brik = writeDataset(dir, stem, cases[k].d, headText(cases[k].d));
    Volume m(quietRead(brik));
    ASSERT_TRUE(m.p);
    // Raw little-endian floats in the order the script rebuilds with order='F'. It takes the shape
    // from nibabel, so a differing voxel count makes the reshape fail and the script exit with an
    // error.
    std::string floats; // column fastest
    for (int f = 0; f < m->nframes; f++)
      for (int s = 0; s < m->depth; s++)
        for (int r = 0; r < m->height; r++)
          for (int c = 0; c < m->width; c++) {
            const float v = MRIgetVoxVal(m, c, r, s, f);
            floats.append(reinterpret_cast<const char *>(&v), 4);
          }
    args.push_back(brik);
    args.push_back(dir.write(stem + ".f32", floats));
    ours.emplace_back(MRIxfmCRS2XYZ(m, 0));
  }
  const kqtest::ChildResult r = kqtest::runProgram(kPython, args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  for (size_t k = 0; k < cases.size(); k++) {
    SCOPED_TRACE(cases[k].name);
    // Starts at -1 so that output that ends early does not pass for a difference of zero.
    double diff = -1;
    in >> diff;
    EXPECT_EQ(diff, 0);
    for (int i = 1; i <= 3; i++)
      for (int j = 1; j <= 4; j++) {
        double theirs;
        // Stops at the first number that is absent or unreadable; going on would compare against
        // nothing and put the later cases out of step.
        ASSERT_TRUE(in >> theirs);
        EXPECT_NEAR(ours[k]->rptr[i][j], theirs, 1e-4) << i << " " << j;
      }
  }
}

TEST(AfniRead, HeaderOnlyAndPrintedHeader) {
  TempDir dir;
  Dataset d;
  const std::string brik = writeDataset(dir, "h+orig", d, headText(d));
  std::string out;
  Volume h(quietRead(brik, 0, &out));
  ASSERT_TRUE(h.p);
  // No voxel storage is allocated, though the sizes, frames and geometry are filled in.
  EXPECT_EQ(h->rows, nullptr);
  EXPECT_EQ(h->nframes, 3);
  expectGeometry(h, d);
  for (const char *line :
       {"AFNI Header Information ====", "DATASET_RANK      : spatial dims 3, sub-bricks 3\n",
        "DATASET_DIMENSIONS: (23, 17, 11)\n", "TYPESTRING        : 3DIM_HEAD_ANAT\n",
        "IDCODE_STRING     : KQ_TEST_000001\n", "BYTEORDER_STRING  : LSB_FIRST\n",
        "BRICK_TYPES       : short\n", "BRICK_STATS       : min -1.000000\t max 1.000000\n",
        "INFO: number of frames dataset_rank[1] = 3 : numtypes = 3 \n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  Volume full(quietRead(brik, 1, &out));
  // The lowest voxel is column 0, row 0, slice 10 of frame 0: -5 * 10 * 7 = -350.
  EXPECT_NE(out.find("BRICK_STATS min = -1.000000 <--> actual min = -350.000000\n"),
            std::string::npos)
      << out;
  // The header alone still needs its voxel file.
  unlink(brik.c_str());
  std::string err;
  EXPECT_EQ(quietRead(brik, 0, nullptr, &err), nullptr);
  EXPECT_NE(err.find("afniRead(): error opening file " + brik), std::string::npos) << err;
}

// A header text with one attribute replaced by the given text.
std::string replaced(const std::string &head, const std::string &name, const std::string &with) {
  // The newline after the name keeps DELTA from matching a longer name such as DELTAX.
  const size_t at = head.find("name = " + name + "\n");
  const size_t start = head.rfind("\ntype", at);
  const size_t end = head.find("\n\n", at);
  // Of the two newlines at the end, the first closes the old values and is dropped; the second
  // opens the next attribute and is kept. The new text therefore has to end with its own newline
  // if a blank line is to follow it.
  return head.substr(0, start) + with + head.substr(end + 1);
}

TEST(AfniHeader, GrammarAndMalformedHeaders) {
  TempDir dir;
  Dataset d;
  const std::string head = headText(d);
  const std::string delta3 = "\ntype = float-attribute\nname = DELTA\ncount = 3\n";
  // Entries made with replaced() swap one attribute of a good header. Those made as head plus text
  // append a further attribute at the very end, which is how the file can stop in the middle of
  // its values. Orientation codes 0, 0, 4 are in range one by one, but two voxel axes then share
  // the x axis and the matrix is singular.
  const struct {
    const char *name;
    // Numbers beyond int meet two treatments: 7777777777 in an integer attribute is refused while
    // parsing, but a float attribute is clamped to 2147483647, or to -2147483648 for -1e300, and
    // then fails as an unsupported type. Three dimensions of 2000000000 multiply to 8e27, so the
    // voxel count is expected to stop at the largest long long instead of wrapping.
    std::string head;
    // Matched as a part of the error output, so an entry needs just enough text to tell its
    // failure from the others.
    const char *message; // null: the read succeeds
  } cases[] = {
      {"blanks around equals",
       replaced(head, "DELTA",
                "\ntype  =  float-attribute\n name =  DELTA \n"
                "count =  3\n 1 1.5 2\n"),
       nullptr},
      {"values over two lines", replaced(head, "DELTA", delta3 + " 1\n 1.5 2\n"), nullptr},
      {"a longer name is another attribute",
       replaced(head, "DELTA", "\ntype = float-attribute\nname = DELTAX\ncount = 3\n 1 1.5 2\n"),
       "  DELTA missing"},
      {"blank line inside values", replaced(head, "DELTA", delta3 + " 1\n\n 1.5 2\n"),
       "get_afni_float(): hit a blank line while reading 3 floats for DELTA"},
      {"type line inside values", replaced(head, "DELTA", delta3 + " 1\ntype = float-attribute\n"),
       "get_afni_float(): hit a type line while reading 3 floats for DELTA"},
      {"values cut by the end", head + delta3 + " 1 2",
       "get_afni_float(): hit EOF while reading 3 floats for DELTA"},
      {"integers cut by the end",
       head + "\ntype = integer-attribute\nname = BRICK_TYPES\ncount = 4\n1 1   ",
       "get_afni_int(): hit EOF while reading 4 ints for BRICK_TYPES"},
      {"unknown type",
       replaced(head, "DELTA", "\ntype = double-attribute\nname = DELTA\ncount = 3\n 1 1 1\n"),
       "read_afni_header(): unknown type double-attribute"},
      {"dimensions as floats",
       replaced(head, "DATASET_DIMENSIONS",
                "\ntype = float-attribute\nname = DATASET_DIMENSIONS\ncount = 3\n 23 17 11\n"),
       "variable DATASET_DIMENSIONS listed as float-attribute (expecting integer-attribute)"},
      {"two dimensions",
       replaced(head, "DATASET_DIMENSIONS",
                "\ntype = integer-attribute\nname = DATASET_DIMENSIONS\ncount = 2\n 23 17\n"),
       "not enough variables in DATASET_DIMENSIONS (need 3, have 2"},
      {"orientation code 7",
       replaced(head, "ORIENT_SPECIFIC",
                "\ntype = integer-attribute\nname = ORIENT_SPECIFIC\ncount = 3\n 0 3 7\n"),
       "ORIENT_SPECIFIC variables should be 0 to 5, inclusive (are 0, 3, 7 here)"},
      {"two axes on one line",
       replaced(head, "ORIENT_SPECIFIC",
                "\ntype = integer-attribute\nname = ORIENT_SPECIFIC\ncount = 3\n 0 0 4\n"),
       "error in orientations 0, 0, 4 (direction cosine matrix has determinant zero)"},
      {"missing fields", headText(d, {"BRICK_TYPES", "ORIGIN"}), "  BRICK_TYPES missing"},
      {"byte order",
       replaced(head, "BYTEORDER_STRING",
                "\ntype = string-attribute\nname = BYTEORDER_STRING\ncount = 8\n'BIG_END~\n"),
       "read_afni_header(): unrecognized byte order string BIG_END"},
      {"long byte order",
       replaced(head, "BYTEORDER_STRING",
                "\ntype = string-attribute\nname = BYTEORDER_STRING\ncount = 13\n"
                "'LSB_FIRST_XY~\n"),
       "unrecognized byte order string LSB_FIRST_XY"},
      {"string without its quote",
       replaced(head, "IDCODE_STRING",
                "\ntype = string-attribute\nname = IDCODE_STRING\ncount = 4\nabc~\n"),
       "get_afni_string(): afni header string IDCODE_STRING does not start with \"'\""},
      {"string cut by the end",
       head + "\ntype = string-attribute\nname = TYPESTRING\ncount = 4\n'abc",
       "get_afni_string(): end of file reached at 4 of 4 bytes of string TYPESTRING"},
      {"string without its tilde",
       replaced(head, "IDCODE_STRING",
                "\ntype = string-attribute\nname = IDCODE_STRING\ncount = 4\n'abcd\n"),
       nullptr},
      {"count beyond the file",
       head + "\ntype = float-attribute\nname = BRICK_STATS\ncount = 999999999\n 1",
       "count 999999999 of BRICK_STATS does not fit the file"},
      {"mixed brick types",
       replaced(head, "BRICK_TYPES",
                "\ntype = integer-attribute\nname = BRICK_TYPES\ncount = 3\n 1 1 3\n"),
       "multiple data types are not supported"},
      {"integer brick type",
       replaced(head, "BRICK_TYPES",
                "\ntype = integer-attribute\nname = BRICK_TYPES\ncount = 1\n 2\n"),
       "afniRead(): unsupported data type 2, Must be 0 (byte), 1(short), or 3(float)"},
      {"no sub-bricks", headText(d, {"DATASET_RANK"}), "names no sub-bricks"},
      {"dimensions beyond any file",
       replaced(head, "DATASET_DIMENSIONS",
                "\ntype = integer-attribute\nname = DATASET_DIMENSIONS\ncount = 3\n 2000000000 "
                "2000000000 2000000000\n"),
       "is not divisible by the number of voxels (9223372036854775807)"},
      {"brick type beyond int",
       replaced(head, "BRICK_TYPES",
                "\ntype = integer-attribute\nname = BRICK_TYPES\ncount = 1\n7777777777\n"),
       "get_afni_int(): value 7777777777 beyond the range of int while reading 1 ints for "
       "BRICK_TYPES"},
      {"brick type beyond int, as a float",
       replaced(head, "BRICK_TYPES",
                "\ntype = float-attribute\nname = BRICK_TYPES\ncount = 1\n7777777779\n"),
       "afniRead(): unsupported data type 2147483647, Must be 0 (byte)"},
      {"brick type below int, as a float",
       replaced(head, "BRICK_TYPES",
                "\ntype = float-attribute\nname = BRICK_TYPES\ncount = 1\n-1e300\n"),
       "afniRead(): unsupported data type -2147483648, Must be 0 (byte)"},
      {"dimension below int",
       replaced(head, "DATASET_DIMENSIONS",
                "\ntype = integer-attribute\nname = DATASET_DIMENSIONS\ncount = 3\n 23 "
                "-2147483649 11\n"),
       "value -2147483649 beyond the range of int while reading 3 ints for DATASET_DIMENSIONS"},
      {"integer beyond long long",
       replaced(head, "ORIENT_SPECIFIC",
                "\ntype = integer-attribute\nname = ORIENT_SPECIFIC\ncount = 3\n 1 2 "
                "99999999999999999999\n"),
       "value 99999999999999999999 beyond the range of int while reading 3 ints for "
       "ORIENT_SPECIFIC"},
      {"int extremes are ints",
       replaced(head, "SCENE_DATA",
                "\ntype = integer-attribute\nname = SCENE_DATA\ncount = 3\n 2147483647 "
                "-2147483648 0\n"),
       nullptr},
      {"no voxels",
       replaced(head, "DATASET_DIMENSIONS",
                "\ntype = integer-attribute\nname = DATASET_DIMENSIONS\ncount = 3\n 23 0 11\n"),
       "afniRead(): bad dimensions (23, 0, 11)"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    // The voxel file is the same good one for every entry, so a failed read comes from the header.
    const std::string brik = writeDataset(dir, "g+orig", d, t.head);
    std::string err;
    Volume m(quietRead(brik, 1, nullptr, &err));
    if (!t.message) {
      EXPECT_TRUE(m.p) << err;
      continue;
    }
    EXPECT_EQ(m.p, nullptr);
    EXPECT_NE(err.find(t.message), std::string::npos) << err;
  }
  // A missing tilde is a warning and the character stays.
  const std::string brik =
      writeDataset(dir, "w+orig", d,
                   replaced(head, "IDCODE_STRING",
                            "\ntype = string-attribute\nname = IDCODE_STRING\ncount = 4\n'abcd\n"));
  std::string out, err;
  // The count of 4 covers a, b, c and d; with no tilde in last place nothing is cut off, so the
  // printed value has all four letters.
  Volume m(quietRead(brik, 0, &out, &err));
  EXPECT_NE(err.find("warning: string IDCODE_STRING does not end with \"~\""), std::string::npos);
  EXPECT_NE(out.find("IDCODE_STRING     : abcd\n"), std::string::npos);
}

TEST(AfniRead, VoxelFilesAndNames) {
  TempDir dir;
  Dataset d;
  const std::string head = headText(d);
  const std::string bytes = brikBytes(d);
  const long long voxels = 23LL * 17 * 11 * 3;
  // The header promises 23 * 17 * 11 * 3 = 12903 shorts, or 25806 bytes. Cutting 7 bytes leaves a
  // size that 12903 does not divide. Half the file divides evenly but gives 1 byte per voxel, the
  // empty file 0 and the doubled one 4, where the header says 2; hence the different message and
  // code.
  const struct {
    const char *name;
    std::string brik;
    const char *message;
    int code;
  } cases[] = {
      {"cut", bytes.substr(0, bytes.size() - 7), "is not divisible by the number of voxels",
       ERROR_BAD_FILE_DATA},
      {"half", bytes.substr(0, bytes.size() / 2),
       "type info stored in header does not agree with the file size: 2 != 12903/12903",
       ERROR_NOT_SUPPORTED},
      {"empty", "", "type info stored in header does not agree", ERROR_NOT_SUPPORTED},
      {"long", bytes + bytes, "type info stored in header does not agree", ERROR_NOT_SUPPORTED},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    dir.write("v+orig.HEAD", head);
    const std::string brik = dir.write("v+orig.BRIK", t.brik);
    std::string err;
    errno = 0;
    EXPECT_EQ(quietRead(brik, 1, nullptr, &err), nullptr);
    EXPECT_NE(err.find(t.message), std::string::npos) << err;
    // Gerror is global, so it is checked before another read can change it.
    EXPECT_EQ(Gerror, t.code);
  }
  (void)voxels;
  // The name must end in .BRIK in capitals. The .HEAD file exists here and is still refused, as
  // are a name without an extension and one in lower case.
  for (const std::string &name :
       {dir.file("v+orig.HEAD"), dir.file("noext"), dir.file("v+orig.brik")}) {
    std::string err;
    EXPECT_EQ(quietRead(name, 1, nullptr, &err), nullptr);
    EXPECT_NE(err.find("afniRead(): bad file name " + name), std::string::npos) << err;
    EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);
  }
  std::string err;
  EXPECT_EQ(quietRead(dir.file("absent.BRIK"), 1, nullptr, &err), nullptr);
  // The message names the .HEAD file although the .BRIK name was passed: the header name is
  // derived from it and opened first.
  EXPECT_NE(err.find("afniRead(): error opening file " + dir.file("absent.HEAD")),
            std::string::npos);
}

TEST(AfniRead, ThroughTheVolumeDispatch) {
  TempDir dir;
  Dataset d;
  const std::string brik = writeDataset(dir, "disp+orig", d, headText(d));
  EXPECT_EQ(mri_identify(brik.c_str()), VOLFMT_AFNI);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Volume m(MRIread(brik.c_str()));
  // The suffix picks one frame, counted from zero, so the result has a single frame that matches
  // frame 2 of the dataset: voxel (4, 5, 6) is (4 + 15 - 30 + 22) * 7 = 77.
  Volume frame(MRIread((brik + "#2").c_str()));
  const int rc = MRIwrite(m, dir.file("out+orig.BRIK").c_str());
  // The text is dropped, but the call is needed to give stdout back before the assertions report.
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m.p);
  EXPECT_EQ(m->nframes, 3);
  ASSERT_TRUE(frame.p);
  EXPECT_EQ(frame->nframes, 1);
  EXPECT_EQ(MRIgetVoxVal(frame, 4, 5, 6, 0), d.raw(4, 5, 6, 2));
  EXPECT_EQ(rc, ERROR_NOT_SUPPORTED);
  EXPECT_NE(err.find("AFNI BRIK write unsupported"), std::string::npos);
  // The refused write must not leave a file behind, not even an empty one.
  EXPECT_NE(access(dir.file("out+orig.BRIK").c_str(), F_OK), 0);
}

} // namespace
