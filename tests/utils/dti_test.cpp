// b-value and b-vector side files, the two b-vector spaces and the
// diffusion part of Siemens pulse-sequence names.

#include "dti.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "fio.h"
#include "matrix.h"
#include "mri.h"
#include "child_process.h"
#include "test_files.h"
#include "utils.h"

namespace {

using kqtest::TempDir;

// Builds an n x 1 matrix, one b-value per frame; the vector counts from 0 and the matrix from 1,
// hence the + 1.
MatrixPtr column(const std::vector<float> &v) {
  MatrixPtr m(MatrixAlloc(static_cast<int>(v.size()), 1, MATRIX_TYPE_REAL));
  for (size_t i = 0; i < v.size(); i++)
    m->rptr[i + 1][1] = v[i];
  return m;
}

// Builds an n x 3 matrix with one vector per row, the layout that DTIwriteBVectors and the bvecs
// of a volume take here.
MatrixPtr rows3(const std::vector<std::array<float, 3>> &v) {
  MatrixPtr m(MatrixAlloc(static_cast<int>(v.size()), 3, MATRIX_TYPE_REAL));
  for (size_t i = 0; i < v.size(); i++)
    for (int j = 0; j < 3; j++)
      m->rptr[i + 1][j + 1] = v[i][j];
  return m;
}

TEST(dti, SideFilesHoldOneLinePerFrame) {
  TempDir d;
  MatrixPtr b = column({0, 1000, 1000});
  // 0.5 and -0.25 are exact in float, so 14 decimals print without rounding noise. The zero vector
  // still gets its line, which keeps line numbers in step with frames.
  MatrixPtr g = rows3({{0.5f, -0.25f, 0}, {1, 0, 0}, {0, 0, 0}});
  const std::string bvals = d.file("dwi.bvals"), bvecs = d.file("dwi.voxel_space.bvecs");
  EXPECT_EQ(DTIwriteBValues(b.get(), bvals.c_str()), 0);
  EXPECT_EQ(DTIwriteBVectors(g.get(), bvecs.c_str()), 0);
  EXPECT_EQ(kqtest::readText(bvals), "0.000000\n1000.000000\n1000.000000\n");
  EXPECT_EQ(kqtest::readText(bvecs), "0.50000000000000 -0.25000000000000 0.00000000000000\n"
                                     "1.00000000000000 0.00000000000000 0.00000000000000\n"
                                     "0.00000000000000 0.00000000000000 0.00000000000000\n");
  // Only the two files are there: nothing is left under a temporary name.
  EXPECT_EQ(kqtest::runProgram("/bin/ls", {d.dir()}).out, "dwi.bvals\ndwi.voxel_space.bvecs\n");
}

TEST(dti, SideFileFailuresAreReported) {
  TempDir d;
  MatrixPtr b = column({0, 1000});
  MatrixPtr g = rows3({{1, 0, 0}, {0, 1, 0}});
  // Two columns where a b-vector needs three: the writer must refuse this matrix although its path
  // is writable.
  MatrixPtr narrow(MatrixAlloc(2, 2, MATRIX_TYPE_REAL));
  const std::string noFolder = d.file("missing/dwi.bvals");
  const struct {
    const char *label;
    // Both writers share this signature, so one table can drive them.
    int (*write)(const MATRIX *, const char *);
    const MATRIX *m;
    std::string file, message;
  } cases[] = {
      {"no folder", DTIwriteBValues, b.get(), noFolder,
       "ERROR: DTIwriteBValues(): could not open " + noFolder + " for writing\n"},
      {"device full", DTIwriteBValues, b.get(), "/dev/full",
       "ERROR: DTIwriteBValues(): could not write /dev/full\n"},
      {"vectors, device full", DTIwriteBVectors, g.get(), "/dev/full",
       "ERROR: DTIwriteBVectors(): could not write /dev/full\n"},
      {"too few columns", DTIwriteBVectors, narrow.get(), d.file("x.bvecs"),
       "ERROR: DTIwriteBVectors(): could not open " + d.file("x.bvecs") + " for writing\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStdout();
    // Stderr is caught only to keep it out of the test log; the comparison is on stdout alone.
    // /dev/full opens normally and fails when data reaches it, so those cases need the writer to
    // notice a failed write or flush, not just a failed open.
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.write(c.m, c.file.c_str()), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  }
  // The refused matrix must not leave an empty or partial file behind.
  EXPECT_FALSE(FileExists(d.file("x.bvecs").c_str()));
}

// Space 1 is scanner and 2 is voxel. Going to voxel takes the dot product of the vector with each
// axis: for the coronal axes x = (-1,0,0), y = (0,0,-1), z = (0,1,0), the vector (0,0,1) gives
// (0,-1,0). Going back sums the axes weighted by the components, so (0,-1,0) returns (0,0,1).
TEST(dti, BVectorsMoveBetweenSpaces) {
  MriPtr vol(MRIalloc(3, 3, 3, MRI_UCHAR));
  const struct {
    const char *label;
    float axes[9]; // x, y, z axes
    int from, to, rc;
    // The zero vector must stay zero rather than turn into NaN, and (1,2,3) shows that neither an
    // unchanged space nor a refused one rescales the input.
    std::array<float, 3> in, out;
    const char *message;
  } cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1, 2, 0, {0.6f, 0.8f, 0}, {0.6f, 0.8f, 0}, ""},
      {"coronal to voxel", {-1, 0, 0, 0, 0, -1, 0, 1, 0}, 1, 2, 0, {1, 0, 0}, {-1, 0, 0}, ""},
      {"coronal to voxel, z", {-1, 0, 0, 0, 0, -1, 0, 1, 0}, 1, 2, 0, {0, 0, 1}, {0, -1, 0}, ""},
      {"coronal to scanner", {-1, 0, 0, 0, 0, -1, 0, 1, 0}, 2, 1, 0, {0, -1, 0}, {0, 0, 1}, ""},
      {"zero", {-1, 0, 0, 0, 0, -1, 0, 1, 0}, 1, 2, 0, {0, 0, 0}, {0, 0, 0}, ""},
      {"no change", {-1, 0, 0, 0, 0, -1, 0, 1, 0}, 2, 2, 0, {1, 2, 3}, {1, 2, 3}, ""},
      {"unknown space", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1, 3, 1, {1, 2, 3}, {1, 2, 3},
       "ERROR: DTIbvecChangeSpace(): desired_bvec_space = 3, must be 1 or 2\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Same order as the axes table: the three components of x, then y, then z.
    float *ax[9] = {&vol->x_r, &vol->x_a, &vol->x_s, &vol->y_r, &vol->y_a,
                    &vol->y_s, &vol->z_r, &vol->z_a, &vol->z_s};
    for (int i = 0; i < 9; i++)
      *ax[i] = c.axes[i];
    MatrixPtr g = rows3({c.in});
    // The volume only borrows the matrix, which g owns, and the conversion works in place, so the
    // results are read from g afterwards.
    vol->bvecs = g.get();
    vol->bvec_space = c.from;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DTIbvecChangeSpace(vol.get(), c.to), c.rc);
    const std::string out = testing::internal::GetCapturedStdout();
    // Cleared before any check, so that the volume holds no pointer to a matrix that g frees at
    // the end of this round.
    vol->bvecs = nullptr;
    // The line naming both spaces is printed on success and on failure; an error message follows
    // it.
    EXPECT_EQ(out, "DTIbvecChangeSpace(): " + std::to_string(c.from) + " " + std::to_string(c.to) +
                       "\n" + c.message);
    // A refused conversion must leave the recorded space as it was, or the label would no longer
    // fit the untouched vectors.
    EXPECT_EQ(vol->bvec_space, c.rc ? c.from : c.to);
    for (int j = 0; j < 3; j++)
      EXPECT_NEAR(g->rptr[1][j + 1], c.out[j], 1e-6) << j;
  }
  vol->bvecs = nullptr;
  testing::internal::CaptureStdout();
  // With no vectors attached, even a valid target space is an error.
  EXPECT_EQ(DTIbvecChangeSpace(vol.get(), 2), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: DTIbvecChangeSpace(): bvec is NULL"),
            std::string::npos);
}

// The b-value follows "_b" and the number follows "#": "ep_b1000#12" gives 1000 and 12. A name
// without "#", or with nothing after it, fails. In "ep_bxyz#3" the text before "#" is no number,
// yet the call succeeds with n = 3 and b still -1.
TEST(dti, PulseSequenceNames) {
  const struct {
    const char *name;
    int rc;
    double b;
    int n;
  } cases[] = {{"ep_b1000#12", 0, 1000, 12}, {"ep_b00000", 1, -1, -1}, {"ep_b1#", 1, -1, -1},
               {"ep_bxyz#3", 0, -1, 3},      {"ep_b2500.5#7", 0, 2500.5, 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting both at -1 lets the table also check that a failed parse hands back no half-read
    // value, as with "ep_b1#", where b must not become 1.
    double b = -1;
    int n = -1;
    EXPECT_EQ(DTIparsePulseSeqName(c.name, &b, &n), c.rc);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(n, c.n);
  }
}

} // namespace
