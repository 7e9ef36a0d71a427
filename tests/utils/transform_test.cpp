/*
 * Exercises volume geometries, linear transform arrays, their wrapper and the transform file
 * readers on small known inputs, comparing the results with recomputed or hand-worked values. The
 * helpers at the top supply one oblique source geometry, one axis-aligned destination and a
 * rotation with a shift; many tests convert these, write and read them back, or invert them.
 * Owning wrappers release matrices and transform arrays when a test leaves its scope. Environment
 * variables, the comparison threshold and the captured output streams belong to the whole process,
 * so a test that changes one has to restore or release it before the next test runs.
 */
#include "transform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "diag.h"
#include "gcamorph.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mriio.h"
#include "talairachex.h"
#include "test_files.h"

#include <volume_io.h>

namespace {

using TempDir = kqtest::TempDir;

// Owns a matrix returned by the library and frees it at the end of the scope or, for a temporary,
// of the full expression. The implicit conversion lets it stand wherever a MATRIX pointer is
// expected. Keep one wrapper per matrix: copying the wrapper duplicates the pointer, not the
// matrix.
struct Mat {
  MATRIX *m;
  explicit Mat(MATRIX *p) : m(p) {}
  ~Mat() {
    if (m)
      MatrixFree(&m);
  }
  operator MATRIX *() const { return m; }
};

// Owns a transform array in the same way. There is no null check here because LTAfree accepts a
// pointer to null, so a wrapper around a failed LTAread can still be destroyed.
struct Lta {
  LTA *p;
  explicit Lta(LTA *l) : p(l) {}
  ~Lta() { LTAfree(&p); }
  LTA *operator->() const { return p; }
  operator LTA *() const { return p; }
};

// Fills the matrix row by row. The rows and columns of rptr count from 1, so value i = 7 lands in
// row 7 / 4 + 1 = 2, column 7 % 4 + 1 = 4. A 4x4 matrix takes at most 16 values; a shorter list
// leaves the remaining elements as they were.
void setRows(MATRIX *m, std::initializer_list<float> v) {
  int i = 0;
  for (float x : v)
    m->rptr[i / 4 + 1][i % 4 + 1] = x, i++;
}

// The tolerance is absolute for expected values up to 1 and relative above that: with tol 1e-5 an
// expected 20 may be off by 2e-4. The scale comes from b, so the expected matrix goes second. A
// tol of 0 demands identical numbers.
void expectNear(const MATRIX *a, const MATRIX *b, double tol) {
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++)
      EXPECT_NEAR(a->rptr[r][c], b->rptr[r][c], tol * std::max(1.0f, std::fabs(b->rptr[r][c])))
          << "element " << r << "," << c;
}

// Builds a valid geometry from sizes, voxel sizes, nine direction cosines and the centre. The file
// name is derived from the sizes, so geometries of different sizes also differ in name, and a
// swapped source and destination shows up in name checks too.
VOL_GEOM geom(int w, int h, int d, float xs, float ys, float zs, std::initializer_list<float> dc,
              float cr, float ca, float cs) {
  VOL_GEOM vg;
  initVolGeom(&vg);
  vg.valid = 1;
  vg.width = w, vg.height = h, vg.depth = d;
  vg.xsize = xs, vg.ysize = ys, vg.zsize = zs;
  // The cosines are taken one axis at a time, and the list must not hold more than nine. In
  // dstGeom, {-1, 0, 0, 0, 0, -1, 0, 1, 0} points x towards -r, y towards -s and z towards +a.
  float *f[9] = {&vg.x_r, &vg.x_a, &vg.x_s, &vg.y_r, &vg.y_a, &vg.y_s, &vg.z_r, &vg.z_a, &vg.z_s};
  int i = 0;
  for (float v : dc)
    *f[i++] = v;
  vg.c_r = cr, vg.c_a = ca, vg.c_s = cs;
  std::snprintf(vg.fname, sizeof vg.fname, "/data/vol_%dx%dx%d.qvz", w, h, d);
  return vg;
}

// An oblique source and a coronal destination of unequal sizes.
VOL_GEOM srcGeom() {
  // Turning the first two axes by 0.3 radians about s keeps them perpendicular and of unit length,
  // so the voxel-to-RAS matrix stays invertible while r and a both depend on x and y.
  const float c = std::cos(0.3f), s = std::sin(0.3f);
  return geom(23, 17, 11, 1, 1.5f, 2, {c, s, 0, -s, c, 0, 0, 0, 1}, 3.5f, -12, 20);
}
VOL_GEOM dstGeom() {
  return geom(19, 29, 13, 0.9f, 1.1f, 3, {-1, 0, 0, 0, 0, -1, 0, 1, 0}, -4, 7, 1.25f);
}

// A rotation about the third axis, with the angle in radians, plus the shift (tx, -2, 0.5). It can
// always be inverted, and its inverse differs from it whenever the shift is kept, so a test can
// notice a transform applied in the wrong direction.
void setSample(MATRIX *m, float angle, float tx) {
  const float c = std::cos(angle), s = std::sin(angle);
  setRows(m, {c, -s, 0, tx, s, c, 0, -2, 0, 0, 1, 0.5f, 0, 0, 0, 1});
}

// The type is only a label here: the matrix numbers are the same for each kind. Transform i turns
// by 0.1 * (i + 1) and shifts x by 1.5 + i, so n = 3 gives shifts 1.5, 2.5 and 3.5 and no two
// entries are alike. The inverse entries are not set, which later tests rely on. The caller owns
// the result.
LTA *sampleLta(int type, int n = 1) {
  LTA *lta = LTAalloc(n, nullptr);
  lta->type = type;
  for (int i = 0; i < n; i++) {
    setSample(lta->xforms[i].matrix, 0.1f * (i + 1), 1.5f + i);
    lta->xforms[i].src = srcGeom();
    lta->xforms[i].dst = dstGeom();
  }
  return lta;
}

// ------------------------------------------------------------ VOL_GEOM

TEST(transform, VolGeomTextBlockRoundTrips) {
  TempDir dir;
  const std::string path = dir.file("vg.txt");
  VOL_GEOM vg = srcGeom();
  // One third has no exact decimal form, so the 1e-12 comparison below holds only if the text
  // carries enough digits to restore the same float.
  vg.c_s = 1.0f / 3.0f;
  FILE *fp = std::fopen(path.c_str(), "w");
  writeVolGeom(fp, &vg);
  // Stands for whatever follows a geometry block in a larger file. The reader must stop right
  // after its own block and leave this line unread.
  std::fprintf(fp, "next line\n");
  std::fclose(fp);
  const std::string text = kqtest::readText(path);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix. Other tests below use the same idiom.
  EXPECT_EQ(text.rfind("valid = 1  # volume info valid\nfilename = /data/vol_23x17x11.qvz\n"
                       "volume = 23 17 11\nvoxelsize = 1.000000000000000e+00 ",
                       0),
            0u);
  EXPECT_NE(text.find("\nxras   = "), std::string::npos);
  VOL_GEOM back;
  initVolGeom(&back);
  fp = std::fopen(path.c_str(), "r");
  readVolGeom(fp, &back);
  char rest[64] = "";
  ASSERT_TRUE(std::fgets(rest, sizeof rest, fp));
  std::fclose(fp);
  EXPECT_STREQ(rest, "next line\n");
  // The comparison ignores the file name, as the comparison test below shows, so the name needs
  // its own check.
  EXPECT_EQ(vg_firstDifference(&vg, &back, 1e-12), 0);
  EXPECT_STREQ(back.fname, vg.fname);
}

TEST(transform, VolGeomReaderTakesAnyOrderAndSkipsOtherKeys) {
  struct {
    const char *text;
    int valid, width;
    float c_s;
    const char *fname;
    bool info;
  } cases[] = {
      {"cras = 1 2 3\nnoise = 9\nvolume = 5 6 7\nvalid = 1\nxras = 1 0 0\nyras = 0 1 0\n"
       "other line here\nzras = 0 0 1\nvoxelsize = 2 2 2\nfilename = a b\n",
       1, 5, 3, "a", false},
      // Without a valid line every other value is dropped.
      {"filename = x\nvolume = 5 6 7\nvoxelsize = 2 2 2\nxras = 1 0 0\nyras = 0 1 0\n"
       "zras = 0 0 1\ncras = 1 2 3\n",
       0, 256, 0, "unknown", true},
      // An empty name keeps the old one; a missing value keeps its field.
      {"valid = 1\nfilename = \nvolume = 5\n", 1, 5, 0, "keep", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    FILE *fp = tmpfile();
    std::fputs(c.text, fp);
    // A stream that was written to must be repositioned before it is read, and the reader has to
    // start at the first byte.
    std::rewind(fp);
    VOL_GEOM vg;
    initVolGeom(&vg);
    // This differs from the default name, so a kept name can be told from a reset one: the block
    // without a valid line turns it into "unknown", which shows that the geometry is put back to
    // defaults and not just left alone.
    std::strcpy(vg.fname, "keep");
    testing::internal::CaptureStderr();
    readVolGeom(fp, &vg);
    const std::string err = testing::internal::GetCapturedStderr();
    std::fclose(fp);
    EXPECT_EQ(vg.valid, c.valid);
    EXPECT_EQ(vg.width, c.width);
    EXPECT_FLOAT_EQ(vg.c_s, c.c_s);
    EXPECT_STREQ(vg.fname, c.fname);
    // Two truth values are compared, so a case with info false demands only that the output is not
    // exactly this message.
    EXPECT_EQ(err == "INFO: volume info was not present.\n", c.info);
  }
}

// vg_firstDifference returns 0 for equal geometries, otherwise the position of the first differing
// field. The checked positions, 4 for depth, 6 for ysize and 19 for c_s, fit the order valid,
// three sizes, three voxel sizes, nine cosines, three centre coordinates.
TEST(transform, VolGeomComparisonAndPrinting) {
  const VOL_GEOM a = srcGeom();
  VOL_GEOM b = a;
  std::strcpy(b.fname, "other");
  EXPECT_EQ(vg_firstDifference(&a, &b, 1e-6), 0);
  EXPECT_EQ(vg_equal(&a, &b), 1);
  b.c_s = a.c_s + 0.5f;
  // 20 and 20.5 are exact floats, so the difference is exactly 0.5. A difference equal to the
  // tolerance is still reported; with 0.51 it passes.
  EXPECT_EQ(vg_firstDifference(&a, &b, 0.5), 19);
  EXPECT_EQ(vg_firstDifference(&a, &b, 0.51), 0);
  b = a;
  // Comparisons with NaN are false, so a plain test for "larger than the tolerance" would let it
  // through. It has to be reported even with a huge tolerance.
  b.ysize = NAN;
  EXPECT_EQ(vg_firstDifference(&a, &b, 1e9), 6);
  b = a;
  // 11 against 12 with a tolerance of 1 is another difference that just equals the tolerance and
  // must be reported.
  b.depth = 12;
  EXPECT_EQ(vg_firstDifference(&a, &b, 1), 4);
  b = a;
  b.x_s = 1e-3f;
  EXPECT_EQ(vg_equal(&a, &b), 0);
  // vg_equal takes its tolerance from this global variable, so the old value is put back for later
  // tests. The two geometries differ by 0.001 in x_s, which is too much for the initial tolerance
  // but within 0.01.
  const double saved = vg_isEqual_Threshold;
  vg_isEqual_Threshold = 0.01;
  EXPECT_EQ(vg_equal(&a, &b), 1);
  vg_isEqual_Threshold = saved;

  // A flag of 2 is treated differently by the two functions: vg_print reports it as not valid,
  // while writeVolGeom writes the number with the note that it also gives to 1.
  VOL_GEOM two = a;
  two.valid = 2;
  testing::internal::CaptureStderr();
  vg_print(&two);
  vg_print(&a);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("volume geometry info is either not contained or not valid.\n"
                      "volume geometry:\nextent  : (23, 17, 11)\n"
                      "voxel   : ( 1.0000,  1.5000,  2.0000)\n",
                      0),
            0u);
  char buf[256] = "";
  FILE *fp = tmpfile();
  writeVolGeom(fp, &two);
  std::rewind(fp);
  std::fgets(buf, sizeof buf, fp);
  std::fclose(fp);
  EXPECT_STREQ(buf, "valid = 2  # volume info valid\n");
}

TEST(transform, VolGeomMatricesAndVolumes) {
  const VOL_GEOM vg = srcGeom();
  // Three routes to the same mapping: the last argument 0 asks for 0-based voxel indices, which
  // must agree with vg_i_to_r, and the product with vg_r_to_i must be the identity.
  Mat i2r(vg_i_to_r(&vg)), r2i(vg_r_to_i(&vg)), direct(VGgetVoxelToRasXform(&vg, nullptr, 0));
  expectNear(direct, i2r, 1e-5);
  Mat prod(MatrixMultiply(i2r, r2i, nullptr)), id(MatrixIdentity(4, nullptr));
  expectNear(prod, id, 1e-5);
  // With base 1 the 1-based centre voxel maps to the centre.
  Mat one(VGgetVoxelToRasXform(&vg, nullptr, 1));
  // Floating-point halves matter for odd sizes: 23 / 2.0f + 1 is 12.5, whereas integer division
  // would give 12 and miss the centre by half a voxel.
  const float p[3] = {23 / 2.0f + 1, 17 / 2.0f + 1, 11 / 2.0f + 1};
  const float c[3] = {vg.c_r, vg.c_a, vg.c_s};
  for (int i = 0; i < 3; i++) {
    // Applies the affine matrix by hand: column 4 holds the shift, columns 1 to 3 multiply the
    // voxel coordinates.
    float x = one.m->rptr[i + 1][4];
    for (int j = 0; j < 3; j++)
      x += one.m->rptr[i + 1][j + 1] * p[j];
    EXPECT_NEAR(x, c[i], 1e-4);
  }
  MRI *mri = MRIallocFromGeom(&vg, MRI_FLOAT, 2, 0);
  ASSERT_TRUE(mri);
  EXPECT_EQ(mri->nframes, 2);
  EXPECT_EQ(mri->ras_good_flag, 1);
  VOL_GEOM back;
  getVolGeom(mri, &back);
  EXPECT_EQ(vg_firstDifference(&vg, &back, 1e-12), 0);
  EXPECT_STREQ(back.fname, vg.fname);
  Mat k(VwrVox2RASfromVolGeom(&vg)), kv(MRIxfmCRS2XYZvwreg(mri));
  // The tolerance is 0 here and for the surface matrices below: computing from the geometry alone
  // and from a volume that carries it must give identical numbers.
  expectNear(k, kv, 0);
  Mat s2r(vg_surf_to_r(&vg, nullptr)), s2rv(RASFromSurfaceRAS_(mri, nullptr));
  expectNear(s2r, s2rv, 0);
  MRIfree(&mri);
}

// EXPECT_EXIT runs each statement in a child process, so the exit happens there and the test
// carries on to free its volume. The message is a regular expression matched against the child's
// stderr, hence the escaped parentheses.
TEST(transform, VolGeomNullArgumentsEndTheProcess) {
  VOL_GEOM vg;
  initVolGeom(&vg);
  MRI *mri = MRIallocHeader(2, 2, 2, MRI_UCHAR, 1);
  EXPECT_EXIT(getVolGeom(nullptr, &vg), testing::ExitedWithCode(252),
              "must have a valid MRI \\(src\\)");
  EXPECT_EXIT(getVolGeom(mri, nullptr), testing::ExitedWithCode(252), "valid VOL_GEOM \\(dst\\)");
  // Both arguments are null, and the complaint must be about the source, so the source has to be
  // checked before the destination.
  EXPECT_EXIT(useVolGeomToMRI(nullptr, nullptr), testing::ExitedWithCode(252),
              "VOL_GEOM \\(src\\)");
  EXPECT_EXIT(useVolGeomToMRI(&vg, nullptr), testing::ExitedWithCode(252), "valid MRI \\(dst\\)");
  MRIfree(&mri);
}

// ------------------------------------------------------------ LTA

TEST(transform, AllocCopyInvertAndFree) {
  // Without a volume the entries keep their starting values. The type inside a transform, -1, is
  // separate from the type of the whole array, 0.
  Lta a(LTAalloc(1, nullptr));
  EXPECT_EQ(a->type, 0);
  EXPECT_FLOAT_EQ(a->xforms[0].sigma, 10000);
  EXPECT_EQ(a->xforms[0].type, -1);
  EXPECT_EQ(a->inv_xforms[0].src.valid, 0);
  EXPECT_FLOAT_EQ(a->xforms[0].matrix->rptr[2][2], 1);

  // Equal values at x = 10, 11, 12, 13 and 14 in one row have their centre at 60 / 5 = 12, with y
  // = 3. LTAalloc takes the origin of the transform from this centre when it is given a volume.
  MRI *mri = MRIalloc(30, 20, 20, MRI_UCHAR);
  for (int x = 10; x < 15; x++)
    MRIsetVoxVal(mri, x, 3, 4, 0, 200);
  Lta b(LTAalloc(1, mri));
  EXPECT_FLOAT_EQ(b->xforms[0].x0, 12);
  EXPECT_FLOAT_EQ(b->xforms[0].y0, 3);
  MRIfree(&mri);

  Lta three(sampleLta(LINEAR_RAS_TO_RAS, 3));
  three->fscale = 2;
  std::strcpy(three->subject, "subj01");
  Lta copy(LTAcopy(three, nullptr));
  EXPECT_EQ(copy->nxforms, 3);
  EXPECT_STREQ(copy->subject, "subj01");
  // The copy must have matrices of its own with equal contents; sharing them would make both
  // wrappers free the same memory.
  EXPECT_NE(copy->xforms[1].matrix, three->xforms[1].matrix);
  expectNear(copy->xforms[1].matrix, three->xforms[1].matrix, 0);
  testing::internal::CaptureStdout();
  // An existing target is not resized. With three transforms against one the call returns null,
  // and its message gives the source count first.
  EXPECT_EQ(LTAcopy(three, a), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "LTAcopy(): ERROR: number of xforms does not match (3,1)\n");

  // Undoing a chain starts with its last step, so the inverted array is in reverse order: entry 0
  // undoes transform 2, entry 1 undoes 1 and entry 2 undoes 0. Source and destination change
  // places as well.
  Lta inv(LTAinvert(three, nullptr));
  for (int i = 0; i < 3; i++) {
    Mat p(MatrixMultiply(inv->xforms[i].matrix, three->xforms[2 - i].matrix, nullptr));
    Mat id(MatrixIdentity(4, nullptr));
    expectNear(p, id, 1e-5);
    EXPECT_EQ(vg_firstDifference(&inv->xforms[i].src, &three->xforms[2 - i].dst, 1e-12), 0);
  }
  // Inverting in place must match the separate result exactly. Because the order is reversed, an
  // entry overwritten before it was read would show up here.
  LTAinvert(copy, copy);
  expectNear(copy->xforms[0].matrix, inv->xforms[0].matrix, 0);

  LTA *gone = sampleLta(0);
  // LTAfree clears the caller's pointer, so a second call meets null and again returns 0.
  EXPECT_EQ(LTAfree(&gone), 0);
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(LTAfree(&gone), 0);
}

TEST(transform, VoxelAndRasConversionsInvert) {
  for (int start :
       {LINEAR_VOX_TO_VOX, LINEAR_RAS_TO_RAS, LINEAR_PHYSVOX_TO_PHYSVOX, REGISTER_DAT}) {
    for (int other : {LINEAR_VOX_TO_VOX, LINEAR_RAS_TO_RAS, REGISTER_DAT, FSLREG_TYPE}) {
      // Skips conversions to the same type, and the pairs from scaled voxels to the two
      // registration kinds, which are the entries of the inner list numbered REGISTER_DAT or
      // above.
      if (other == start || (start == LINEAR_PHYSVOX_TO_PHYSVOX && other >= REGISTER_DAT))
        continue;
      SCOPED_TRACE(std::to_string(start) + " -> " + std::to_string(other));
      // Fixed for both conversions so that the outcome does not depend on the environment the
      // tests run in, then removed again below.
      setenv("FSLOUTPUTTYPE", "NIFTI_GZ", 1);
      Lta lta(sampleLta(start, 2));
      Lta orig(LTAcopy(lta, nullptr));
      testing::internal::CaptureStdout();
      LTAchangeType(lta, other);
      EXPECT_EQ(lta->type, other);
      LTAchangeType(lta, start);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(lta->type, start);
      // sampleLta leaves the inverse entries unset, so these checks fail if a conversion updates
      // only the forward matrix. The inverse must also start in the geometry where the forward
      // transform ends.
      for (int i = 0; i < 2; i++) {
        expectNear(lta->xforms[i].matrix, orig->xforms[i].matrix, 1e-5);
        Mat p(MatrixMultiply(lta->xforms[i].matrix, lta->inv_xforms[i].matrix, nullptr));
        Mat id(MatrixIdentity(4, nullptr));
        expectNear(p, id, 1e-5);
        EXPECT_EQ(vg_firstDifference(&lta->inv_xforms[i].src, &lta->xforms[i].dst, 1e-12), 0);
      }
      unsetenv("FSLOUTPUTTYPE");
    }
  }
}

TEST(transform, ConversionsMatchTheirDefinitions) {
  // Voxel to RAS: dst vox2ras * M * src ras2vox.
  Lta v(sampleLta(LINEAR_VOX_TO_VOX));
  // Read from right to left, a source RAS point becomes a source voxel, then a destination voxel,
  // then destination RAS. The unnamed Mat temporaries live until the end of this declaration, so
  // no factor is freed before the product is complete.
  Mat want(MatrixMultiply(
      Mat(vg_i_to_r(&v->xforms[0].dst)),
      Mat(MatrixMultiply(v->xforms[0].matrix, Mat(vg_r_to_i(&v->xforms[0].src)), nullptr)),
      nullptr));
  LTAchangeType(v, LINEAR_RAS_TO_RAS);
  expectNear(v->xforms[0].matrix, want, 1e-5);

  // Scaled voxels to RAS directly and through voxels give the same result.
  Lta p1(sampleLta(LINEAR_PHYSVOX_TO_PHYSVOX)), p2(sampleLta(LINEAR_PHYSVOX_TO_PHYSVOX));
  LTAchangeType(p1, LINEAR_RAS_TO_RAS);
  // LTAchangeType converts in place and returns the array it was given, so calls can be nested
  // while p2 remains the owner.
  LTAchangeType(LTAchangeType(p2, LINEAR_VOX_TO_VOX), LINEAR_RAS_TO_RAS);
  expectNear(p1->xforms[0].matrix, p2->xforms[0].matrix, 1e-6);

  // Two registration transforms convert each with its own geometries.
  Lta r(sampleLta(REGISTER_DAT, 2));
  // Swapping the geometries of the second transform makes it unlike the first, so a conversion
  // that reused the geometry of entry 0 would give a wrong matrix.
  r->xforms[1].dst = srcGeom();
  r->xforms[1].src = dstGeom();
  MRI *d0 = MRIallocFromGeom(&r->xforms[0].dst, MRI_UCHAR, 1, 1);
  MRI *s0 = MRIallocFromGeom(&r->xforms[0].src, MRI_UCHAR, 1, 1);
  // The destination volume comes first and the source second. For entry 1 the geometries are
  // swapped, hence the reversed arguments in the next call.
  Mat n0(MRIvwReg2Native(d0, s0, r->xforms[0].matrix));
  Mat n1(MRIvwReg2Native(s0, d0, r->xforms[1].matrix));
  LTAchangeType(r, LINEAR_RAS_TO_RAS);
  expectNear(r->xforms[0].matrix, n0, 1e-6);
  expectNear(r->xforms[1].matrix, n1, 1e-6);

  // Surface RAS of the destination to RAS.
  Lta cor(sampleLta(COR_RAS_TO_COR_RAS));
  // d0 can be reused because it has the same destination geometry as this sample. Only the
  // destination side contributes a factor; the source side stays as it is.
  Mat s2r(RASFromSurfaceRAS_(d0, nullptr));
  Mat wc(MatrixMultiply(s2r, cor->xforms[0].matrix, nullptr));
  LTAchangeType(cor, LINEAR_RAS_TO_RAS);
  expectNear(cor->xforms[0].matrix, wc, 1e-6);
  MRIfree(&d0);
  MRIfree(&s0);

  // The own type, or a file kind, is not converted.
  Lta same(LTAalloc(1, nullptr));
  same->type = LINEAR_RAS_TO_RAS;
  // No geometry has been set on this array, so asking for its own type must return it without
  // needing one.
  EXPECT_EQ(LTAchangeType(same, LINEAR_RAS_TO_RAS), same.p);
  Lta file(sampleLta(LTA_FILE_TYPE));
  LTAchangeType(file, LINEAR_VOX_TO_VOX);
  // The type stays, yet the inverse, which sampleLta did not set, must fit the forward matrix
  // afterwards. Even a call that converts nothing therefore brings the inverse up to date.
  EXPECT_EQ(file->type, LTA_FILE_TYPE);
  Mat fi(MatrixMultiply(file->xforms[0].matrix, file->inv_xforms[0].matrix, nullptr));
  expectNear(fi, Mat(MatrixIdentity(4, nullptr)), 1e-6);
}

TEST(transform, UnsupportedConversionsEndTheProcess) {
  struct {
    int from, to;
    const char *msg;
  } cases[] = {
      {REGISTER_DAT, 2, "requesting REGISTER_DAT to 2 "},
      {FSLREG_TYPE, 2, "requesting FSLREG_TYPE to 2 "},
      {COR_RAS_TO_COR_RAS, 0, "requesting COR_RAS_TO_COR_RAS to 0 "},
      {LINEAR_VOX_TO_VOX, 10, "requesting vox-to-vox to 10 "},
      {LINEAR_PHYSVOX_TO_PHYSVOX, 21, "requesting physvox-to-physvox to 21 "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    // The sample is allocated by the statement under test, so it exists only in the child process
    // and goes away with it. The space that ends each expected message keeps "to 2 " from also
    // matching a longer number such as 21.
    EXPECT_EXIT(LTAchangeType(sampleLta(c.from), c.to), testing::ExitedWithCode(252), c.msg);
  }
  LTA *bad = sampleLta(0);
  // Voxel to RAS multiplies by the destination's voxel-to-RAS matrix, so an invalid destination
  // ends the process rather than yielding a matrix built from defaults.
  bad->xforms[0].dst.valid = 0;
  EXPECT_EXIT(LTAchangeType(bad, 1), testing::ExitedWithCode(252), "dst geometry must be valid");
  LTAfree(&bad);
}

TEST(transform, RegistrationExport) {
  // The temporary array lives until the end of this statement, so the geometry pointer is good for
  // the duration of the call.
  MRI *targ = MRIallocFromGeom(&Lta(sampleLta(0))->xforms[0].dst, MRI_UCHAR, 1, 1);
  VOL_GEOM sg = srcGeom();
  MRI *mov = MRIallocFromGeom(&sg, MRI_UCHAR, 1, 1);
  Mat r(MatrixIdentity(4, nullptr));
  setSample(r, 0.2f, 3);
  // RAS-to-RAS from movable (source) to target (destination) gives R back.
  Lta ras(LTAalloc(1, nullptr));
  ras->type = LINEAR_RAS_TO_RAS;
  getVolGeom(mov, &ras->xforms[0].src);
  getVolGeom(targ, &ras->xforms[0].dst);
  Mat n(MRIvwReg2Native(targ, mov, r));
  MatrixCopy(n, ras->xforms[0].matrix);
  Mat back(TransformLTA2RegDat(ras));
  expectNear(back, r, 1e-4);
  Lta reg(LTAfromRegistration(targ, mov, r));
  EXPECT_EQ(reg->type, LINEAR_VOX_TO_VOX);
  Mat inv(MatrixInverse(r, nullptr));
  // The export gives R inverted, whereas the RAS transform above gave R itself:
  // LTAfromRegistration builds its transform in the opposite direction, from target to movable.
  Mat exported(TransformLTA2RegDat(reg));
  expectNear(exported, inv, 1e-4);
  Lta bad(LTAalloc(1, nullptr));
  bad->type = LINEAR_PHYSVOX_TO_PHYSVOX;
  testing::internal::CaptureStdout();
  // An unsupported type is reported through a null result and a message, unlike LTAchangeType,
  // which ends the process.
  EXPECT_EQ(TransformLTA2RegDat(bad), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: TransformLTA2RegDat(): type = 2, must be 1 or 0 or 14\n");
  MRIfree(&targ);
  MRIfree(&mov);
}

TEST(transform, WrapperSamplesAndRefusesWarps) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(TransformAlloc(MORPH_3D_TYPE, nullptr), nullptr);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("TransformAlloc(MORPH_3D_TYPE): unsupported"),
      std::string::npos);
  TRANSFORM *t = TransformAlloc(LINEAR_RAS_TO_RAS, nullptr);
  LTA *lta = static_cast<LTA *>(t->xform);
  // The array made by TransformAlloc has to be freed before it is replaced. The sample then
  // belongs to t and is not wrapped in Lta, since TransformFree releases it at the end.
  LTAfree(&lta);
  t->xform = sampleLta(LINEAR_RAS_TO_RAS);
  lta = static_cast<LTA *>(t->xform);
  // The reference is converted from a copy made before sampling, because TransformSample converts
  // the array inside t in place.
  Lta vox(LTAchangeType(LTAcopy(lta, nullptr), LINEAR_VOX_TO_VOX));
  float x, y, z;
  testing::internal::CaptureStdout();
  EXPECT_EQ(TransformSample(t, 3, 4, 5, &x, &y, &z), 0);
  const std::string first = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first.rfind("Converting to LTA type LINEAR_VOXEL_TO_VOXEL...\nAfter conversion:\n", 0),
            0u);
  EXPECT_EQ(lta->type, LINEAR_VOX_TO_VOX);
  // Only the array changes its type; the wrapper keeps the one it was created with. Code that
  // needs the current kind of the matrix must look at the array.
  EXPECT_EQ(t->type, LINEAR_RAS_TO_RAS);
  const float *row[3] = {vox->xforms[0].matrix->rptr[1], vox->xforms[0].matrix->rptr[2],
                         vox->xforms[0].matrix->rptr[3]};
  EXPECT_NEAR(x, row[0][1] * 3 + row[0][2] * 4 + row[0][3] * 5 + row[0][4], 1e-4);
  EXPECT_NEAR(z, row[2][1] * 3 + row[2][2] * 4 + row[2][3] * 5 + row[2][4], 1e-4);
  (void)row[1];
  testing::internal::CaptureStdout();
  // From here on the array is already in voxel form, so neither the inversion nor the sampling may
  // print a conversion message again.
  EXPECT_EQ(TransformInvert(t, nullptr), 0);
  float bx, by, bz;
  // Sampling backwards and then forwards must lead back to the starting point (7, 2, 9), whatever
  // the intermediate position is.
  EXPECT_EQ(TransformSampleInverse(t, 7, 2, 9, &bx, &by, &bz), 0);
  float fx, fy, fz;
  TransformSample(t, bx, by, bz, &fx, &fy, &fz);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NEAR(fx, 7, 1e-4);
  EXPECT_NEAR(fy, 2, 1e-4);
  EXPECT_NEAR(fz, 9, 1e-4);
  EXPECT_EQ(TransformFree(&t), 0);
  EXPECT_EQ(t, nullptr);

  // A warp that was never inverted cannot be sampled forward; inverting it
  // without a volume does nothing.
  TRANSFORM *warp = static_cast<TRANSFORM *>(std::calloc(1, sizeof(TRANSFORM)));
  // TransformAlloc refuses this type, so the wrapper is put together by hand from zeroed memory
  // and later handed to TransformFree.
  warp->type = MORPH_3D_TYPE;
  warp->xform = GCAMalloc(3, 4, 5);
  // Nonzero starting values show that a refused sample sets its outputs to 0 instead of leaving
  // them untouched.
  x = y = z = 5;
  EXPECT_EQ(TransformInvert(warp, nullptr), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(TransformSample(warp, 1, 2, 3, &x, &y, &z), ERROR_NOT_SUPPORTED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("gcam has not been inverted!"),
            std::string::npos);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(z, 0);
  EXPECT_EQ(TransformFree(&warp), 0);
  EXPECT_EQ(warp, nullptr);
}

// ------------------------------------------------------------ files

TEST(transform, FileNameTypes) {
  // The rules behind the table: case does not matter, a missing or unknown extension counts as
  // LTA, a number after # is ignored, and a kind given after @ overrides the extension.
  struct {
    const char *name;
    int type;
  } cases[] = {
      {"a.lta", LTA_FILE_TYPE},     {"A.LtA", LTA_FILE_TYPE},    {"noext", LTA_FILE_TYPE},
      {"x.oct", LTA_FILE_TYPE},     {"r.fslmat", FSLREG_TYPE},   {"r.fslmat#3", FSLREG_TYPE},
      {"t.xfm", MNI_XFM_TYPE},      {"T.XFM", MNI_XFM_TYPE},     {"reg.dat", REGISTER_DAT},
      {"reg.txt", REGISTER_DAT},    {"w.m3z", MORPH_3D_TYPE},    {"w.m3d", MORPH_3D_TYPE},
      {"x.dat@lta", LTA_FILE_TYPE}, {"x.lta@xfm", MNI_XFM_TYPE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TransformFileNameType(c.name), c.type);
  }
  // The extension comes after 3000 other characters, so a name cut to a shorter buffer would lose
  // it and be taken for LTA.
  std::string longName(3000, 'a');
  EXPECT_EQ(TransformFileNameType((longName + ".xfm").c_str()), MNI_XFM_TYPE);
}

TEST(transform, LtaTextRoundTrips) {
  TempDir dir;
  for (int type : {LINEAR_VOX_TO_VOX, LINEAR_RAS_TO_RAS, LINEAR_PHYSVOX_TO_PHYSVOX}) {
    SCOPED_TRACE(type);
    Lta lta(sampleLta(type, 2));
    lta->xforms[1].x0 = 1.5f;
    lta->xforms[1].sigma = 2.25f;
    // Gives the second transform another destination than the first, so that reading one block for
    // both would be noticed.
    lta->xforms[1].dst = srcGeom();
    std::strcpy(lta->subject, "subj01");
    const std::string path = dir.file("rt" + std::to_string(type) + ".lta");
    FILE *fp = std::fopen(path.c_str(), "w");
    EXPECT_EQ(LTAprintText(fp, lta), 0);
    std::fclose(fp);
    const std::string text = kqtest::readText(path);
    // Only the first two kinds have a name written after the number; scaled voxels get a bare
    // trailing space.
    const char *comment = type == 0   ? " # LINEAR_VOX_TO_VOX\n"
                          : type == 1 ? " # LINEAR_RAS_TO_RAS\n"
                                      : " \n";
    EXPECT_EQ(
        text.rfind(
            std::string("type      = ") + std::to_string(type) + comment +
                "nxforms   = 2\nmean      = 0.0000 0.0000 0.0000\nsigma     = 10000.0000\n1 4 4\n",
            0),
        0u);
    // The sample never sets fscale, so no line is written for it, and the reader then supplies the
    // 0.15 checked below.
    EXPECT_EQ(text.find("fscale"), std::string::npos);
    Lta back(LTAread(path.c_str()));
    ASSERT_TRUE(back.p);
    EXPECT_EQ(back->type, type);
    EXPECT_EQ(back->nxforms, 2);
    EXPECT_STREQ(back->subject, "subj01");
    EXPECT_FLOAT_EQ(back->fscale, 0.15f);
    EXPECT_FLOAT_EQ(back->xforms[1].x0, 1.5f);
    EXPECT_FLOAT_EQ(back->xforms[1].sigma, 2.25f);
    for (int i = 0; i < 2; i++) {
      expectNear(back->xforms[i].matrix, lta->xforms[i].matrix, 1e-7);
      EXPECT_EQ(vg_firstDifference(&back->xforms[i].src, &lta->xforms[i].src, 1e-12), 0);
      EXPECT_EQ(vg_firstDifference(&back->xforms[i].dst, &lta->xforms[i].dst, 1e-12), 0);
      EXPECT_STREQ(back->xforms[i].dst.fname, lta->xforms[i].dst.fname);
    }
  }
}

TEST(transform, LtaTextWithCommentsAndSpecialNames) {
  TempDir dir;
  // Tests what a hand-edited file may contain: comments and blank lines before the first key,
  // geometry keys in another order than the writer's, and keys without an equals sign. In place of
  // the destination block stands one foreign line, which the reader must pass over to reach
  // subject and fscale.
  const std::string path = dir.write(
      "c.lta", "# written by hand\n\n   # another comment\n"
               "type = 1 # LINEAR_RAS_TO_RAS\nnxforms   = 1\n"
               "mean      = 1 2 3\nsigma     = 4\n1 4 4\n"
               "1 0 0 5\n0 1 0 6\n0 0 1 7\n0 0 0 1\n"
               "src volume info\nvalid = 1\nvolume = 4 5 6\nfilename = v.qvz\nvoxelsize = 1 1 1\n"
               "xras = 1 0 0\nyras = 0 1 0\nzras = 0 0 1\ncras = 0 0 0\n"
               "this line stands where the dst block would\n"
               "subject  ernie\nfscale 0.5\n");
  Lta lta(LTAread(path.c_str()));
  ASSERT_TRUE(lta.p);
  EXPECT_EQ(lta->type, 1);
  EXPECT_FLOAT_EQ(lta->xforms[0].z0, 3);
  EXPECT_FLOAT_EQ(lta->xforms[0].matrix->rptr[3][4], 7);
  EXPECT_EQ(lta->xforms[0].src.valid, 1);
  EXPECT_EQ(lta->xforms[0].src.depth, 6);
  EXPECT_STREQ(lta->subject, "ernie");
  EXPECT_FLOAT_EQ(lta->fscale, 0.5f);

  // The identity pseudo-file needs no file.
  Lta id(LTAread("/no/such/dir/identity.nofile"));
  // The directory does not exist, so a result here shows that the name alone selects the identity.
  ASSERT_TRUE(id.p);
  EXPECT_EQ(id->type, LINEAR_RAS_TO_RAS);
  EXPECT_EQ(id->xforms[0].type, LINEAR_RAS_TO_RAS);
  EXPECT_FLOAT_EQ(id->xforms[0].matrix->rptr[1][1], 1);
  EXPECT_FLOAT_EQ(id->xforms[0].sigma, 10000);
}

TEST(transform, BadTransformFilesAreRefused) {
  TempDir dir;
  // Each input goes wrong at one point, and msg is the part of the error that names it. In
  // trunc.lta the third matrix row is a line of blanks, so reading fails inside transform 0. The
  // count of 2000000000 must be refused as a count, not attempted as an allocation. The length
  // passed for gz.xfm is needed because a zero byte would otherwise end the string.
  struct {
    std::string name, text, msg;
  } cases[] = {
      {"empty.lta", "# nothing\n\n", "can't read data"},
      {"notype.lta", "hello\nnxforms = 1\n", "can't read data"},
      {"huge.lta", "type = 1\nnxforms = 2000000000\nmean = 0 0 0\n", "bad transform count"},
      {"zero.lta", "type = 1\nnxforms = 0\n", "bad transform count"},
      {"trunc.lta",
       "type = 1\nnxforms = 1\nmean = 0 0 0\nsigma = 1\n1 4 4\n1 0 0 0\n0 1 0 0\n" +
           std::string(40, ' ') + "\n",
       "could not read transform 0"},
      {"short.fslmat", "1 0 0 0\n0 1 0 0\n", "ltFSLread: could not read row 3"},
      {"words.fslmat", "1 0 0 0\n0 one 0 0\n0 0 1 0\n", "ltFSLread: could not read row 2"},
      {"plain.xfm", "Not MNI\n", "does not start as 'MNI Transform File'"},
      {"grid.xfm",
       "MNI Transform File\nTransform_Type = Grid_Transform;\nDisplacement_Volume = g.mnc;\n",
       "only linear transforms are read"},
      {"two.xfm",
       "MNI Transform File\nTransform_Type = Linear;\nLinear_Transform =\n1 0 0 0\n0 1 0 0\n"
       "0 0 1 0;\nTransform_Type = Linear;\nLinear_Transform =\n1 0 0 0\n0 1 0 0\n0 0 1 0;\n",
       "more than one linear transform"},
      {"eleven.xfm",
       "MNI Transform File\nTransform_Type = Linear;\nLinear_Transform =\n1 0 0 0\n0 1 0 0\n"
       "0 0 1;\n",
       "12 numbers"},
      {"gz.xfm", std::string("\x1f\x8b\x08\0\0\0\0\0", 8), "does not start as"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, c.text);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    errno = ENOENT;  // left by an earlier call: no part of this failure
    LTA *lta = LTAread(path.c_str());
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lta, nullptr);
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    // errno still holds ENOENT from before the call, so a report that appended the system's error
    // text without a failed system call would print this phrase and mislead the user.
    EXPECT_EQ(err.find("No such file or directory"), std::string::npos) << err;
    if (lta)
      LTAfree(&lta);
  }
  testing::internal::CaptureStderr();
  // The name has 1100 + 4 = 1104 characters and must be reported as too long rather than shortened
  // to some other file's name.
  EXPECT_EQ(LTAread((std::string(1100, 'a') + ".lta").c_str()), nullptr);
  EXPECT_EQ(LTAread("/no/such/file.fslmat"), nullptr);
  EXPECT_EQ(LTAread("/no/such/file.xfm"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("too long"), std::string::npos);
  EXPECT_NE(err.find("ltFSLread: could not open file /no/such/file.fslmat"), std::string::npos);
  EXPECT_NE(err.find("ltMNIreadEx: could not open file /no/such/file.xfm"), std::string::npos);
  // A registration file without its matrix.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(LTAread(dir.write("r.dat", "subj01\n1\n1\n1\n").c_str()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ltaReadRegisterDat: could not read"),
            std::string::npos);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("valid only for volumes between  COR"),
            std::string::npos);
}

TEST(transform, FslMatrixConvertsToHandComputedRasTransform) {
  TempDir dir;
  // The comment line and the blank line between the rows must not count as matrix rows. The file
  // carries no geometry, which is why both ends are set by hand before the conversion.
  const std::string path = dir.write("m.fslmat", "# FSL\n1 0 0 1\n0 1 0 2\n\n0 0 1 3\n0 0 0 1\n");
  Lta lta(LTAread(path.c_str()));
  ASSERT_TRUE(lta.p);
  EXPECT_EQ(lta->type, FSLREG_TYPE);
  EXPECT_FLOAT_EQ(lta->xforms[0].sigma, 1);
  EXPECT_EQ(lta->xforms[0].src.valid, 0);
  // Movable: 4^3 voxels of 2 mm; target: 8^3 of 1 mm; both coronal, centre 0
  // (negative determinant, so no mirroring). Movable RAS (r, a, s) is voxel
  // ((4 - r) / 2, (4 - s) / 2, (a + 4) / 2), 2 mm scaled (4 - r, 4 - s, a + 4),
  // shifted to target voxel (5 - r, 6 - s, a + 7), which is target RAS
  // (r - 1, a + 3, s - 2).
  lta->xforms[0].src = geom(4, 4, 4, 2, 2, 2, {-1, 0, 0, 0, 0, -1, 0, 1, 0}, 0, 0, 0);
  lta->xforms[0].dst = geom(8, 8, 8, 1, 1, 1, {-1, 0, 0, 0, 0, -1, 0, 1, 0}, 0, 0, 0);
  setenv("FSLOUTPUTTYPE", "NIFTI_GZ", 1);
  testing::internal::CaptureStdout();
  LTAchangeType(lta, LINEAR_RAS_TO_RAS);
  testing::internal::GetCapturedStdout();
  unsetenv("FSLOUTPUTTYPE");
  Mat want(MatrixIdentity(4, nullptr));
  // The last column follows from the point (0, 0, 0): movable voxel (2, 2, 2), scaled to (4, 4,
  // 4), shifted to (5, 6, 7), which is target RAS (4 - 5, 7 - 4, 4 - 6) = (-1, 3, -2).
  setRows(want, {1, 0, 0, -1, 0, 1, 0, 3, 0, 0, 1, -2, 0, 0, 0, 1});
  expectNear(lta->xforms[0].matrix, want, 1e-5);
}

// Shared by the tests of both MNI readers. The matrix has three rows of four numbers, with the
// shift in the last column, and the first comment line names the volumes whose geometry is looked
// up.
const char *kLinearXfm = "MNI Transform File\n"
                         "%Generated by test src /data/src_vol.mnc dst /data/average_305.mnc\n"
                         "%second comment\n"
                         "\n"
                         "Transform_Type = Linear;\n"
                         "Linear_Transform =\n"
                         " 1.1 0.05 -0.02 -3.5\n"
                         " -0.04 0.95 0.1 12.25\n"
                         " 0.01 -0.08 1.02 -7.75;\n";

TEST(transform, MniTransformReadsAsText) {
  TempDir dir;
  const std::string path = dir.write("t.xfm", kLinearXfm);
  Lta lta(LTAread(path.c_str()));
  ASSERT_TRUE(lta.p);
  EXPECT_EQ(lta->type, LINEAR_RAS_TO_RAS);
  EXPECT_FLOAT_EQ(lta->xforms[0].matrix->rptr[1][1], 1.1f);
  EXPECT_FLOAT_EQ(lta->xforms[0].matrix->rptr[2][4], 12.25f);
  EXPECT_FLOAT_EQ(lta->xforms[0].matrix->rptr[3][4], -7.75f);
  // The file holds only three rows, so the reader has to supply the fourth.
  EXPECT_FLOAT_EQ(lta->xforms[0].matrix->rptr[4][4], 1);
  // The missing source gets the defaults, the missing average_305 target
  // the built-in geometry.
  EXPECT_EQ(lta->xforms[0].src.valid, 0);
  EXPECT_STREQ(lta->xforms[0].src.fname, "/data/src_vol.mnc");
  EXPECT_EQ(lta->xforms[0].dst.valid, 1);
  EXPECT_EQ(lta->xforms[0].dst.width, 172);
  EXPECT_FLOAT_EQ(lta->xforms[0].dst.c_a, -16.51f);

  // Without comment lines the names are not looked up, USE_AVERAGE305 or not.
  setenv("USE_AVERAGE305", "1", 1);
  const std::string bare =
      dir.write("bare.xfm", "MNI Transform File\nTransform_Type = Linear;\nLinear_Transform =\n"
                            "1 0 0 1\n0 1 0 2\n0 0 1 3;\n");
  Lta b(LTAread(bare.c_str()));
  unsetenv("USE_AVERAGE305");
  ASSERT_TRUE(b.p);
  EXPECT_EQ(b->xforms[0].dst.valid, 0);
  EXPECT_FLOAT_EQ(b->xforms[0].matrix->rptr[3][4], 3);
}

TEST(transform, MniCommentVolumesGiveTheirGeometry) {
  TempDir dir;
  const std::string vol = dir.file("src.qvx");
  VOL_GEOM sg = srcGeom();
  MRI *mri = MRIallocFromGeom(&sg, MRI_UCHAR, 1, 0);
  // The source volume has to be on disk before the transform is read, since its geometry comes
  // from there. The target is missing on purpose, so one file shows both outcomes.
  ASSERT_EQ(MRIwrite(mri, vol.c_str()), 0);
  MRIfree(&mri);
  const std::string path = dir.write(
      "named.xfm", "MNI Transform File\n%Generated by test src " + vol +
                       " dst /no/such/target.mnc\nTransform_Type = Linear;\nLinear_Transform =\n"
                       "1 0 0 0\n0 1 0 0\n0 0 1 0;\n");
  Lta lta(LTAread(path.c_str()));
  ASSERT_TRUE(lta.p);
  EXPECT_EQ(lta->xforms[0].src.valid, 1);
  EXPECT_EQ(vg_firstDifference(&lta->xforms[0].src, &sg, 1e-6), 0);
  EXPECT_STREQ(lta->xforms[0].src.fname, vol.c_str());
  // A missing target without average_305 in its name gets no built-in geometry; only its name is
  // kept.
  EXPECT_EQ(lta->xforms[0].dst.valid, 0);
  EXPECT_STREQ(lta->xforms[0].dst.fname, "/no/such/target.mnc");
}

TEST(transform, VolumeNamesInMniComments) {
  // rc is 1 where the first line names both volumes and 0 where each line gives one at most. In
  // that second form the first name found is the target and the next one the source, as the third
  // case shows.
  struct {
    const char *l1, *l2, *src, *dst;
    int rc;
  } cases[] = {
      {"%Generated by prog -src a.mnc -dst b.mnc", "", "a.mnc", "b.mnc", 1},
      {"%minctracc one.mnc two.mnc out.xfm", "", "one.mnc", "two.mnc", 1},
      {"%x target.mnc", "%y source.mnc", "source.mnc", "target.mnc", 0},
      {"%x notvolume", "%y", nullptr, nullptr, 0},
  };
  for (int round = 0; round < 2; round++) // counting starts afresh each time
    for (const auto &c : cases) {
      SCOPED_TRACE(c.l1);
      char *src = nullptr, *dst = nullptr;
      EXPECT_EQ(mincFindVolume(c.l1, c.l2, &src, &dst), c.rc);
      EXPECT_STREQ(src, c.src);
      EXPECT_STREQ(dst, c.dst);
      // The caller owns the returned names and releases them with free. A name that was not found
      // stays null, which both EXPECT_STREQ and free accept.
      std::free(src);
      std::free(dst);
    }
  VOL_GEOM src, dst;
  setenv("USE_AVERAGE305", "yes", 1);
  testing::internal::CaptureStderr();
  // The target name does not contain average_305, so its valid geometry can come only from the
  // environment variable. The name from the comment is still kept, and the source, which is not
  // mentioned, gets the default name.
  mincGetVolInfo("%x other.mnc", "", &src, &dst);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("USE_AVERAGE305");
  EXPECT_EQ(err,
            "INFO: using average_305 info, since \nINFO: environment var USE_AVERAGE305 set\n");
  EXPECT_EQ(dst.valid, 1);
  EXPECT_EQ(dst.depth, 156);
  EXPECT_STREQ(dst.fname, "other.mnc");
  EXPECT_STREQ(src.fname, "unknown");
}

TEST(transform, MniTransformReadsThroughMinc) {
  TempDir dir;
  const std::string path = dir.write("minc.xfm", kLinearXfm);
  Lta lta(LTAread(path.c_str()));
  ASSERT_TRUE(lta.p);
  VIO_General_transform xf;
  // The structure lives on the stack and is cleared before the reader fills it;
  // delete_general_transform later releases what it holds, not the structure itself.
  std::memset(&xf, 0, sizeof xf);
  ASSERT_EQ(mincReadLinearTransformFile(path.c_str(), &xf), 0);
  EXPECT_EQ(get_transform_type(&xf), LINEAR);
  VIO_Transform *lin = get_linear_transform_ptr(&xf);
  // Both readers must agree on the same file. MINC elements count from 0 and rptr from 1, hence
  // the offset of one in each index.
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      EXPECT_NEAR(Transform_elem(*lin, r, c), lta->xforms[0].matrix->rptr[r + 1][c + 1], 1e-6)
          << r << "," << c;
  delete_general_transform(&xf);
}

TEST(transform, MincLoaderRefusesUnsafeOrNonLinearInput) {
  TempDir dir;
  const std::string linear = dir.write("ok.xfm", kLinearXfm);
  // The first entries put the valid linear text under unacceptable names, so only the name can
  // cause the refusal: a compressed ending is enough even though the content is plain. The gz.xfm
  // entry is the reverse, an acceptable name with compressed-looking content, and needs an
  // explicit length because its prefix contains a zero byte. Each message must state the matching
  // reason.
  struct {
    std::string name;
    const char *msg;
  } cases[] = {
      {dir.write("g.xfm.gz", kLinearXfm), "compressed"},
      {dir.write("g.xfm.bz2", kLinearXfm), "compressed"},
      {dir.write("noext", kLinearXfm), "must end in .xfm"},
      {dir.write("a$HOME.xfm", kLinearXfm), "'$'"},
      {dir.write("gz.xfm", std::string("\x1f\x8b\x08\0", 4) + kLinearXfm), "compressed"},
      {dir.write("grid.xfm", "MNI Transform File\nTransform_Type = Grid_Transform;\n"
                             "Displacement_Volume = grid.mnc;\n"),
       "only linear"},
      {dir.write("tps.xfm", "MNI Transform File\nTransform_Type = Thin_Plate_Spline_Transform;\n"),
       "only linear"},
      {dir.write("hash.xfm", std::string(kLinearXfm) + "# trailing\n"), "'#'"},
      {dir.file("missing.xfm"), "could not open"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VIO_General_transform xf;
    std::memset(&xf, 0, sizeof xf);
    testing::internal::CaptureStderr();
    EXPECT_NE(mincReadLinearTransformFile(c.name.c_str(), &xf), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
  }
  // The same text under an ordinary name passes the check, so the refusals above come from the
  // changed names and contents and not from the shared text or directory.
  EXPECT_EQ(mincCheckLinearTransformFile(linear.c_str(), 0), 0);
}

} // namespace
