/*
 * Checks the numeric base of the converter: the DICOM orientation matrix, small vector and matrix
 * operations, the symmetric eigen solver, size calculations and name cleaning. Expected values are
 * mostly worked out by hand, while the eigen solver is checked through the defining equation A v =
 * d v. Tests do not depend on one another, apart from an environment variable that its test has to
 * unset again.
 */
#include "dcm_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The lists are written from 0, but nifti_dicom2mat reads its arrays from 1, so slot 0 stays 0. At
// most six, three and three values fit.
mat44 dicom2mat(std::initializer_list<float> o, std::initializer_list<float> pos,
                std::initializer_list<float> mm) {
  float orient[7] = {0}, p[4] = {0}, x[4] = {0};
  int i = 1;
  for (float v : o)
    orient[i++] = v;
  i = 1;
  for (float v : pos)
    p[i++] = v;
  i = 1;
  for (float v : mm)
    x[i++] = v;
  return nifti_dicom2mat(orient, p, x);
}

void expectMat(const mat44 &m, const float (&want)[4][4]) {
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      EXPECT_NEAR(m.m[r][c], want[r][c], 1e-6) << r << "," << c;
}

TEST(dcm_math, Dicom2MatAxial) {
  // Each column is a direction times its voxel size, with the position as the last column. Signs
  // stay in DICOM axes at this stage.
  mat44 m = dicom2mat({1, 0, 0, 0, 1, 0}, {-100, -120, 40}, {0.5, 0.5, 3});
  expectMat(m, {{0.5, 0, 0, -100}, {0, 0.5, 0, -120}, {0, 0, 3, 40}, {0, 0, 0, 1}});
}

TEST(dcm_math, Dicom2MatZeroOrientationGivesScaledIdentity) {
  // Zero-length directions cannot be normalised, so the plain axes are used instead of dividing by
  // zero.
  mat44 m = dicom2mat({0, 0, 0, 0, 0, 0}, {1, 2, 3}, {2, 3, 4});
  expectMat(m, {{2, 0, 0, 1}, {0, 3, 0, 2}, {0, 0, 4, 3}, {0, 0, 0, 1}});
}

TEST(dcm_math, Dicom2MatNormalisesCosines) {
  mat44 a = dicom2mat({2, 0, 0, 0, 3, 0}, {0, 0, 0}, {1, 1, 1});
  mat44 b = dicom2mat({1, 0, 0, 0, 1, 0}, {0, 0, 0}, {1, 1, 1});
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      EXPECT_FLOAT_EQ(a.m[r][c], b.m[r][c]);
}

TEST(dcm_math, Dicom2MatSagittalSliceNormalIsCrossProduct) {
  // rows along +y, columns along -z: the slice normal is y x -z = -x.
  mat44 m = dicom2mat({0, 1, 0, 0, 0, -1}, {0, 0, 0}, {1, 1, 2});
  // The normal -x is scaled by the slice spacing of 2.
  EXPECT_FLOAT_EQ(m.m[0][2], -2);
  EXPECT_FLOAT_EQ(m.m[1][0], 1);
  EXPECT_FLOAT_EQ(m.m[2][1], -1);
}

TEST(dcm_math, DebugSwitchPrintsOnlyForExactYes) {
  struct {
    const char *value;
    bool prints;
  } const cases[] = {{"yes", true}, {"yes ", false}, {"YES", false}, {nullptr, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The value changes between calls in one process, so the function has to read the environment
    // on each call instead of keeping the first answer.
    if (c.value)
      setenv("PRNBVECDEBUG", c.value, 1);
    else
      unsetenv("PRNBVECDEBUG");
    testing::internal::CaptureStdout();
    dicom2mat({1, 0, 0, 0, 1, 0}, {0, 0, 0}, {1, 1, 1});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("nifti_dicom2mat() row direction cosine") != std::string::npos, c.prints);
  }
  unsetenv("PRNBVECDEBUG");
}

TEST(dcm_math, FloatTolerances) {
  // The step is the gap between 1 and the next float, which still counts as equal; 2e-7 away from
  // zero does not. isSameFloatGE is looser and accepts 5e-5 but not 1e-3.
  EXPECT_TRUE(isSameFloat(1.0f, 1.0f + 1.1920929e-7f));
  EXPECT_FALSE(isSameFloat(0.0f, 2e-7f));
  EXPECT_TRUE(isSameDouble(1.0, 1.0 + 2.220446049250313e-16));
  EXPECT_FALSE(isSameDouble(0.0, 1e-15));
  EXPECT_TRUE(isSameFloatGE(1.0f, 1.00005f));
  EXPECT_FALSE(isSameFloatGE(1.0f, 1.001f));
  EXPECT_TRUE(isFloatDiff(0.0f, 1e-6f));
  EXPECT_EQ(deFuzz(1e-6f), 0.0f);
  EXPECT_EQ(deFuzz(-2.0f), -2.0f);
  EXPECT_TRUE(littleEndianPlatform());
}

TEST(dcm_math, VectorHelpers) {
  // A vector this short comes back unchanged, as its direction would be mostly rounding noise.
  vec3 tiny = nifti_vect33_norm(setVec3(1e-8f, 0, 0));
  EXPECT_FLOAT_EQ(tiny.v[0], 1e-8f);
  vec3 n = nifti_vect33_norm(setVec3(3, 0, 4));
  EXPECT_FLOAT_EQ(n.v[0], 0.6f);
  EXPECT_FLOAT_EQ(n.v[2], 0.8f);
  vec3 c = crossProduct(setVec3(1, 0, 0), setVec3(0, 1, 0));
  EXPECT_FLOAT_EQ(c.v[2], 1);
  EXPECT_FLOAT_EQ(dotProduct(setVec3(1, 2, 3), setVec3(4, 5, 6)), 32);
  vec4 w = setVec4(1, 2, 3);
  // A fourth component of 1 makes the translation column take part: below, x becomes 1*1 + 10*1 =
  // 11.
  EXPECT_EQ(w.v[3], 1.0f);
  mat44 m;
  memset(&m, 0, sizeof(m));
  for (int i = 0; i < 4; i++)
    m.m[i][i] = (float)(i + 1);
  m.m[0][3] = 10;
  vec4 r = nifti_vect44mat44_mul(w, m);
  EXPECT_FLOAT_EQ(r.v[0], 11);
  EXPECT_FLOAT_EQ(r.v[2], 9);
  mat44 sq = nifti_mat44_mul(m, m);
  // Row 0 times column 3 is 1*10 + 10*4.
  EXPECT_FLOAT_EQ(sq.m[0][3], 10 + 40);
  mat33 a;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      a.m[i][j] = (float)(3 * i + j);
  mat33 t = nifti_mat33_transpose(a);
  EXPECT_EQ(t.m[0][2], a.m[2][0]);
  // Column numbers count from 1, so 3, 1, 2 puts the last column of a first.
  mat33 ro = nifti_mat33_reorder_cols(a, setiVec3(3, 1, 2));
  EXPECT_EQ(ro.m[1][0], a.m[1][2]);
  EXPECT_EQ(ro.m[1][1], a.m[1][0]);
  vec3 mv = nifti_vect33mat33_mul(setVec3(1, 0, 0), a);
  // The vector acts as a column to the right of the matrix, so (1, 0, 0) picks out column 0.
  EXPECT_EQ(mv.v[1], a.m[1][0]);
}

TEST(dcm_math, EigenSolverAscendingWithUnitVectors) {
  const double A[3][3] = {{4, 1, 0.5}, {1, 3, 0.25}, {0.5, 0.25, 1}};
  double V[3][3], d[3];
  eigen_decomposition(A, V, d);
  EXPECT_LE(d[0], d[1]);
  EXPECT_LE(d[1], d[2]);
  for (int k = 0; k < 3; k++) {
    double len = 0;
    for (int i = 0; i < 3; i++) {
      double av = 0;
      for (int j = 0; j < 3; j++)
        av += A[i][j] * V[j][k];
      // Eigenvectors are the columns of V, so V[.][k] belongs to d[k].
      EXPECT_NEAR(av, d[k] * V[i][k], 1e-12);
      len += V[i][k] * V[i][k];
    }
    EXPECT_NEAR(len, 1, 1e-12);
  }
}

TEST(dcm_math, Eig3PrincipalVectorHasNonNegativeX) {
  vec3 v = nifti_mat33_eig3(3, 0, 0, 2, 0, 1);
  EXPECT_NEAR(v.v[0], 1, 1e-6);
  EXPECT_NEAR(v.v[1], 0, 1e-6);
  // b-matrix of b = 1000 along (0.6, 0, -0.8): outer product times b.
  vec3 g = nifti_mat33_eig3(360, 0, -480, 0, 0, 640);
  EXPECT_NEAR(g.v[0], 0.6, 1e-5);
  EXPECT_NEAR(g.v[2], -0.8, 1e-5);
}

TEST(dcm_math, EigenTiesKeepComputedOrder) {
  const double A[3][3] = {{2, 0, 0}, {0, 2, 0}, {0, 0, 5}};
  double V[3][3], d[3];
  eigen_decomposition(A, V, d);
  EXPECT_DOUBLE_EQ(d[0], 2);
  EXPECT_DOUBLE_EQ(d[1], 2);
  EXPECT_DOUBLE_EQ(d[2], 5);
  // Any pair of directions in the tied x-y plane is valid, so the vector of the single value 5 is
  // the one checked, and without its sign.
  EXPECT_NEAR(fabs(V[2][2]), 1, 1e-12);
}

TEST(dcm_math, EigenNonFiniteInputReturns) {
  const double A[3][3] = {{NAN, 1, 0}, {1, INFINITY, 0}, {0, 0, 1}};
  double V[3][3], d[3];
  eigen_decomposition(A, V, d); // must come back (no hang, no out-of-bounds)
  SUCCEED();
}

TEST(dcm_math, ImageAndSliceBytes) {
  nifti_1_header h;
  memset(&h, 0, sizeof(h));
  h.bitpix = 16;
  h.dim[0] = 3;
  h.dim[1] = 64;
  h.dim[2] = 64;
  h.dim[3] = 30;
  // 64 * 64 * 30 voxels of 2 bytes. dim[4] is still 0 here and counts as one volume, just as 1
  // does below.
  EXPECT_EQ(nii_ImgBytes(h), 245760u);
  EXPECT_EQ(nii_SliceBytes(h), 8192);
  h.dim[4] = 1;
  EXPECT_EQ(nii_ImgBytes(h), 245760u);
  h.bitpix = 24;
  EXPECT_EQ(nii_SliceBytes(h), 64 * 64 * 3);
  // Large sizes do not wrap in 32 bits.
  h.bitpix = 32;
  h.dim[1] = h.dim[2] = h.dim[3] = 2048;
  // dim[0] remains 3, yet the fourth dimension is counted, giving 2^37 bytes.
  h.dim[4] = 4;
  EXPECT_EQ(nii_ImgBytes(h), 4ull * 2048 * 2048 * 2048 * 4);
}

TEST(dcm_math, FloatIndexComparator) {
  TFloatIndex a{1.0f, 0}, b{2.0f, 1}, c{NAN, 2};
  EXPECT_EQ(fcmp(&a, &b), -1);
  EXPECT_EQ(fcmp(&b, &a), 1);
  // NaN is neither smaller nor greater than 1, so both tests fail and the result is 0.
  EXPECT_EQ(fcmp(&a, &c), 0);
}

TEST(dcm_math, ChangeExtAndCleanStr) {
  char name[32] = "a.b.PAR";
  // The text after the last dot is replaced, and a name without a dot stays as it is.
  changeExt(name, "REC");
  EXPECT_STREQ(name, "a.b.REC");
  char plain[32] = "noext";
  changeExt(plain, "REC");
  EXPECT_STREQ(plain, "noext");
  // An accented Latin-1 letter becomes its plain form, a run of unsuitable characters becomes one
  // underscore, and a trailing underscore is dropped.
  struct {
    std::string in, out;
  } const cases[] = {{"T\xeate / Scan", "Tete_Scan"},
                     {"a%%b", "a_b"},
                     {"x_", "x"},
                     {"", ""},
                     {"a,b*c\\d", "a_b_c_d"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char buf[128];
    strcpy(buf, c.in.c_str());
    cleanStr(buf);
    EXPECT_EQ(std::string(buf), c.out);
  }
  std::string longText(70, 'a');
  longText[64] = '_';
  char buf[128];
  strcpy(buf, longText.c_str());
  cleanStr(buf);
  EXPECT_EQ(strlen(buf), 63u);
  // With no underscore in play, 70 characters are cut to 65.
  std::string plain70(70, 'b');
  strcpy(buf, plain70.c_str());
  cleanStr(buf);
  EXPECT_EQ(strlen(buf), 65u);
}

} // namespace
