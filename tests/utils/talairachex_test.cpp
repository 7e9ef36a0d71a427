/*
 * Checks the matrices that link voxel indices, surface RAS and scanner RAS of a volume, and the
 * registrations between two volumes, including the FSL form. Each test builds volume headers with
 * chosen sizes and directions, asks the library for a matrix, and compares it with hand-written
 * values or with a point carried step by step through the same spaces. The wrappers free the
 * volumes and matrices at scope end, so matrices passed around as raw pointers stay owned by them.
 * The FSL tests depend on the process-wide variable FSLOUTPUTTYPE, which must be set before a
 * conversion is called.
 */
#include "talairachex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "child_process.h"
#include "matrix.h"
#include "mri.h"

namespace {

// Owns a volume header without voxel data, since only the geometry matters here.
struct Vol {
  MRI *mri;
  Vol(int w, int h, int d, float xs, float ys, float zs)
      : mri(MRIallocHeader(w, h, d, MRI_UCHAR, 1)) {
    mri->xsize = xs;
    mri->ysize = ys;
    mri->zsize = zs;
    // The sizes are written straight into the header, so whatever it caches from them has to be
    // rebuilt before use; geom does the same after changing directions.
    MRIreInitCache(mri);
  }
  ~Vol() { MRIfree(&mri); }
  // Direction cosines by column, then the centre.
  Vol &geom(float xr, float xa, float xs, float yr, float ya, float ys, float zr, float za,
            float zs, float cr, float ca, float cs) {
    mri->x_r = xr, mri->x_a = xa, mri->x_s = xs;
    mri->y_r = yr, mri->y_a = ya, mri->y_s = ys;
    mri->z_r = zr, mri->z_a = za, mri->z_s = zs;
    mri->c_r = cr, mri->c_a = ca, mri->c_s = cs;
    MRIreInitCache(mri);
    return *this;
  }
  operator MRI *() const { return mri; }
};

// Owns a matrix that may be null. Element access counts rows and columns from 1, as in the
// library.
struct Mat {
  MATRIX *m;
  explicit Mat(MATRIX *p) : m(p) {}
  ~Mat() {
    if (m)
      MatrixFree(&m);
  }
  float operator()(int r, int c) const { return m->rptr[r][c]; }
  operator MATRIX *() const { return m; }
};

MATRIX *fromRows(std::initializer_list<float> v) {
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  int i = 0;
  // The list is read row by row: the value at i = 5 goes to row 2, column 2.
  for (float x : v)
    m->rptr[i / 4 + 1][i % 4 + 1] = x, i++;
  return m;
}

void expectNear(const MATRIX *a, const MATRIX *b, double tol) {
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++)
      EXPECT_NEAR(a->rptr[r][c], b->rptr[r][c], tol) << r << "," << c;
}

// An oblique target and a movable volume of unequal sizes on every axis.
void obliquePair(Vol &targ, Vol &mov) {
  // The target is turned by 0.3 radians about the third axis, while the movable volume has its
  // axes swapped and partly reversed. A mixed-up axis or size therefore changes the result.
  const float c = std::cos(0.3f), s = std::sin(0.3f);
  targ.geom(c, s, 0, -s, c, 0, 0, 0, 1, 3.5f, -12, 20);
  mov.geom(-1, 0, 0, 0, 0, -1, 0, 1, 0, -4, 7, 1.25f);
}

MATRIX *sampleReg() {
  // A small rotation about the second axis plus a shift, so that a matrix and its inverse differ
  // clearly.
  const float c = std::cos(0.1f), s = std::sin(0.1f);
  return fromRows({c, 0, s, 2.5f, 0, 1, 0, -1, -s, 0, c, 4, 0, 0, 0, 1});
}

// Applies m to a point.
void apply(const MATRIX *m, const double p[3], double out[3]) {
  for (int i = 0; i < 3; i++)
    out[i] = m->rptr[i + 1][1] * p[0] + m->rptr[i + 1][2] * p[1] + m->rptr[i + 1][3] * p[2] +
             m->rptr[i + 1][4];
}

TEST(talairachex, SurfaceMatrixOfCubicVolume) {
  Vol v(256, 256, 256, 1, 1, 1);
  Mat k(MRIxfmCRS2XYZvwreg(v));
  Mat want(fromRows({-1, 0, 0, 128, 0, 0, 1, -128, 0, -1, 0, 128, 0, 0, 0, 1}));
  expectNear(k, want, 0);
  Vol u(23, 17, 11, 2, 3, 4);
  Mat ku(MRIxfmCRS2XYZvwreg(u));
  // The offsets are half the extent along each axis: 23 * 2 / 2 = 23, 11 * 4 / 2 = 22 and 17 * 3 /
  // 2 = 25.5. Columns run against x, slices along y and rows against z.
  Mat wu(fromRows({-2, 0, 0, 23, 0, 0, 4, -22, 0, -3, 0, 25.5f, 0, 0, 0, 1}));
  expectNear(ku, wu, 1e-6);
  Mat k2(surfaceRASFromVoxel_(u));
  expectNear(k2, wu, 1e-6);
}

TEST(talairachex, CoronalDefaultHasIdentitySurfaceToScanner) {
  Vol v(23, 17, 11, 2, 3, 4);
  Mat t(MRIxfmCRS2XYZ(v, 0)), k(MRIxfmCRS2XYZvwreg(v));
  // With default directions and the centre at the origin, the scanner matrix equals the surface
  // matrix exactly, so the step from one space to the other is the identity.
  expectNear(t, k, 0);
  Mat s2r(RASFromSurfaceRAS_(v, nullptr));
  Mat id(MatrixIdentity(4, nullptr));
  expectNear(s2r, id, 1e-6);
  // Given a matrix, the result is computed in it.
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  // The returned pointer is the one passed in, so there is a single matrix to free.
  EXPECT_EQ(RASFromSurfaceRAS_(v, m), m);
  MatrixFree(&m);
}

TEST(talairachex, PointConversions) {
  Vol v(23, 17, 11, 2, 3, 4);
  v.geom(0, 1, 0, 1, 0, 0, 0, 0, -1, 10, 20, 30);
  double x, y, z;
  // Surface RAS depends on dimensions and voxel sizes only, so the directions and centre set above
  // must not matter: voxel (1, 2, 3) gives (21, -10, 19.5).
  MRIvoxelToSurfRAS(v, 1, 2, 3, &x, &y, &z);
  EXPECT_NEAR(x, -2 * 1 + 23, 1e-5);
  EXPECT_NEAR(y, 4 * 3 - 22, 1e-5);
  EXPECT_NEAR(z, -3 * 2 + 25.5, 1e-5);
  Mat t(MRIxfmCRS2XYZ(v, 0));
  // Fractional indices show that the way back does not round to whole voxels.
  const double vox[3] = {4.5, 6.25, 2};
  double ras[3];
  apply(t, vox, ras);
  double c, r, s;
  MRIscannerRASToVoxel(v, ras[0], ras[1], ras[2], &c, &r, &s);
  EXPECT_NEAR(c, vox[0], 1e-4);
  EXPECT_NEAR(r, vox[1], 1e-4);
  EXPECT_NEAR(s, vox[2], 1e-4);
  double ox, oy, oz;
  TransformWithMatrix(t, vox[0], vox[1], vox[2], &ox, &oy, &oz);
  EXPECT_NEAR(ox, ras[0], 1e-4);
  EXPECT_NEAR(oy, ras[1], 1e-4);
  EXPECT_NEAR(oz, ras[2], 1e-4);
}

TEST(talairachex, ViewerAndScannerRegistrationsInvertEachOther) {
  Vol targ(23, 17, 11, 1, 1.5f, 2), mov(19, 29, 13, 0.9f, 1.1f, 3);
  obliquePair(targ, mov);
  Mat r(sampleReg());
  // Going to the scanner form and back must return the same registration.
  Mat n(MRIvwReg2Native(targ, mov, r));
  Mat back(MRIvwRegMtx(targ, mov, n));
  expectNear(back, r, 1e-4);
  // The scanner registration maps movable scanner RAS to target scanner
  // RAS: through surface RAS of both volumes it is R's inverse.
  Mat tm(MRIxfmCRS2XYZ(mov, 0)), tt(MRIxfmCRS2XYZ(targ, 0));
  Mat km(MRIxfmCRS2XYZvwreg(mov)), kt(MRIxfmCRS2XYZvwreg(targ));
  const double pt[3] = {3, 4, 5}; // a target surface-RAS point
  double mv[3], movRas[3], targRas[3], got[3];
  // The registration runs from target to movable surface RAS. The same physical point is then
  // followed through each volume's voxels into scanner RAS, and the native matrix must join the
  // two ends.
  apply(r, pt, mv); // movable surface RAS
  Mat kmInv(MatrixInverse(km, nullptr)), ktInv(MatrixInverse(kt, nullptr));
  double vm[3], vt[3];
  apply(kmInv, mv, vm);
  apply(tm, vm, movRas);
  apply(ktInv, pt, vt);
  apply(tt, vt, targRas);
  apply(n, movRas, got);
  for (int i = 0; i < 3; i++)
    EXPECT_NEAR(got[i], targRas[i], 1e-3);
  // Null stands for the identity.
  Mat id(MatrixIdentity(4, nullptr));
  Mat n0(MRIvwReg2Native(targ, mov, nullptr)), n1(MRIvwReg2Native(targ, mov, id));
  expectNear(n0, n1, 0);
  Mat r0(MRIvwRegMtx(targ, mov, nullptr)), r1(MRIvwRegMtx(targ, mov, id));
  expectNear(r0, r1, 0);
}

// Describes one run: the output type, whether each volume has RAS-aligned axes, and whether its
// first voxel axis is expected to be mirrored.
struct FslCase {
  const char *outputType;
  bool movPositive, targPositive;
  bool flipMov, flipTarg;
};

// Mov voxel -> scaled voxel -> F -> target voxel -> target RAS, by hand.
void checkFslCase(const FslCase &fc) {
  SCOPED_TRACE(std::string(fc.outputType) + (fc.movPositive ? " mov+" : " mov-") +
               (fc.targPositive ? " targ+" : " targ-"));
  setenv("FSLOUTPUTTYPE", fc.outputType, 1);
  Vol targ(23, 17, 11, 1, 1.5f, 2), mov(19, 29, 13, 0.9f, 1.1f, 3);
  // Positive: RAS-aligned axes; negative: the coronal default.
  if (fc.targPositive)
    targ.geom(1, 0, 0, 0, 1, 0, 0, 0, 1, 3, -2, 5);
  if (fc.movPositive)
    mov.geom(1, 0, 0, 0, 1, 0, 0, 0, 1, -4, 7, 1);
  const float tx = 1.5f, ty = -2, tz = 0.75f;
  Mat f(fromRows({1, 0, 0, tx, 0, 1, 0, ty, 0, 0, 1, tz, 0, 0, 0, 1}));
  testing::internal::CaptureStdout();
  Mat reg(MRIfsl2VwReg(targ, mov, f));
  Mat n(MRIvwReg2Native(targ, mov, reg));
  Mat f2(MRIvwreg2FSL(targ, mov, reg));
  const std::string out = testing::internal::GetCapturedStdout();
  // The conversions announce the output type and every mirrored volume on standard output, which
  // reveals the decision taken for each one.
  EXPECT_NE(out.find(std::string("FSLOUTPUTTYPE ") + fc.outputType + " \n"), std::string::npos);
  EXPECT_EQ(out.find("Mov volume is NIFTI") != std::string::npos, fc.flipMov);
  EXPECT_EQ(out.find("Ref volume is NIFTI") != std::string::npos, fc.flipTarg);
  // Converting to a registration and back must give F again, so both directions have to apply the
  // same mirroring.
  expectNear(f2, f, 1e-4);
  Mat tm(MRIxfmCRS2XYZ(mov, 0)), tt(MRIxfmCRS2XYZ(targ, 0));
  // The points are the first voxel, an inner one and the last one of the 19 x 29 x 13 volume.
  const double vox[][3] = {{0, 0, 0}, {3, 7, 2}, {18, 28, 12}};
  for (const auto &v : vox) {
    double movRas[3], got[3], want[3];
    apply(tm, v, movRas);
    apply(n, movRas, got);
    // Mirroring maps index i to width - 1 - i, here 18 - i. For voxel (3, 7, 2) the mirrored index
    // is 15, and 15 * 0.9 + 1.5 = 15 in scaled units.
    const double mi = fc.flipMov ? 18 - v[0] : v[0];
    double scaled[3] = {mi * 0.9 + tx, v[1] * 1.1 + ty, v[2] * 3 + tz};
    double tv[3] = {scaled[0] / 1, scaled[1] / 1.5, scaled[2] / 2};
    // The target is 23 wide, so its index 15 mirrors to 22 - 15 = 7.
    if (fc.flipTarg)
      tv[0] = 22 - tv[0];
    apply(tt, tv, want);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(got[i], want[i], 1e-3);
  }
  unsetenv("FSLOUTPUTTYPE");
}

// A volume is mirrored only if the output type is one of the NIFTI kinds and its axes are
// RAS-aligned. Each volume is judged on its own, and ANALYZE mirrors neither.
TEST(talairachex, FslMatricesFollowTheOutputTypeRule) {
  const FslCase cases[] = {
      {"NIFTI_GZ", true, false, true, false}, {"NIFTI_GZ", false, false, false, false},
      {"NIFTI", true, true, true, true},      {"NIFTI_PAIR", false, true, false, true},
      {"ANALYZE", true, true, false, false},
  };
  for (const FslCase &c : cases)
    checkFslCase(c);
}

TEST(talairachex, FslConversionWithoutOutputTypeExits) {
  struct {
    bool toFsl;
    const char *line;
  } cases[] = {{false, "ERROR: trying to convert FSL registration matrix to Kortiq,\n"},
               {true, "ERROR: trying to convert Kortiq registration matrix to FSL,\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The conversion ends the process with status 1, so it runs in a child whose output and status
    // can be examined.
    const kqtest::ChildResult res = kqtest::runChild([&] {
      unsetenv("FSLOUTPUTTYPE");
      Vol a(4, 5, 6, 1, 1, 1), b(4, 5, 6, 1, 1, 1);
      MATRIX *m = MatrixIdentity(4, nullptr);
      if (c.toFsl)
        MRIvwreg2FSL(a, b, m);
      else
        MRIfsl2VwReg(a, b, m);
    });
    EXPECT_TRUE(res.exited);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, std::string(c.line) + "       but FSLOUTPUTTYPE variable is not set.\n");
  }
}

} // namespace
