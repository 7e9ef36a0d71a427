// Reorientation to canonical: for all 48 axis orders and directions, plain
// and slightly oblique, every voxel keeps its place in space, the result runs
// along +x, +y, +z, and the quaternion agrees with the new matrix; plus the
// cases that must leave the image alone and the small helpers.
#include "output_test_util.h"

#include "dcm_ortho.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace outtest;

namespace {

// Signed permutation: voxel axis j runs along world axis perm[j] with sign
// sign[j] and voxel size size[j], then a small rotation on top.
Affine permutedAffine(const int perm[3], const int sign[3], double tilt) {
  // Three different sizes, so a mixed-up axis shows in the steps of the result as well as in the
  // positions.
  const double size[3] = {1.5, 2.0, 2.75};
  Affine p{};
  // Row perm[j] of column j gets the signed step. For perm {1, 2, 0} and sign {1, -1, 1} the
  // columns are (0, 1.5, 0), (0, 0, -2) and (2.75, 0, 0).
  for (int j = 0; j < 3; ++j)
    p.m[perm[j]][j] = sign[j] * size[j];
  // Unit sizes and a zero origin leave just the rotation in r; the second angle is -0.7 times the
  // first, so 17 goes with -11.9.
  const double unit[3] = {1, 1, 1}, origin[3] = {0, 0, 0};
  const Affine r = obliqueAffine(tilt, -0.7 * tilt, unit, origin);
  Affine out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        out.m[i][j] += r.m[i][k] * p.m[k][j];
  // The offset is set after the product, so it is the same for each tilt and is not rotated.
  out.m[0][3] = -12.5;
  out.m[1][3] = 30.25;
  out.m[2][3] = 7;
  out.m[3][3] = 1;
  return out;
}

// Maps a world position back to voxel indices: index = m * world + t.
struct Inverse {
  double m[3][3], t[3];
};

Inverse inverseOf(const nifti_1_header &h) {
  const float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  double a[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      a[i][j] = rows[i][j];
  // The matrix must be invertible, because the determinant is divided by below.
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  Inverse inv;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Going round the indices cyclically gives each cofactor its sign, and i and j trade places
      // because the inverse uses the transposed cofactors. For i = 0, j = 1 this is a[2][1] *
      // a[0][2] - a[2][2] * a[0][1].
      const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
      inv.m[i][j] = (a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1]) / det;
    }
  // t cancels the offset, so the world position of voxel (0, 0, 0) maps back to zero indices.
  for (int i = 0; i < 3; ++i)
    inv.t[i] = -(inv.m[i][0] * rows[0][3] + inv.m[i][1] * rows[1][3] + inv.m[i][2] * rows[2][3]);
  return inv;
}

void worldOf(const nifti_1_header &h, int i, int j, int k, double w[3]) {
  const float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  for (int r = 0; r < 3; ++r)
    w[r] = rows[r][0] * i + rows[r][1] * j + rows[r][2] * k + rows[r][3];
}

// Checks that every voxel of the reoriented image holds the value of the
// input voxel at the same place in space.
void expectSameVoxelsInSpace(const nifti_1_header &before, const std::vector<int16_t> &in,
                             const nifti_1_header &after, const std::vector<int16_t> &out,
                             int volumes) {
  const Inverse inv = inverseOf(before);
  const int nx = after.dim[1], ny = after.dim[2], nz = after.dim[3];
  const int bx = before.dim[1], by = before.dim[2], bz = before.dim[3];
  size_t n = 0;
  for (int v = 0; v < volumes; ++v)
    for (int k = 0; k < nz; ++k)
      for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i, ++n) {
          double w[3], src[3];
          worldOf(after, i, j, k, w);
          for (int r = 0; r < 3; ++r)
            src[r] = inv.m[r][0] * w[0] + inv.m[r][1] * w[1] + inv.m[r][2] * w[2] + inv.t[r];
          // A true voxel position comes back as whole numbers apart from float rounding. The
          // checks below reject a result lying between input voxels, and the range test must pass
          // before the indices are used on in.
          const int si = static_cast<int>(std::lround(src[0]));
          const int sj = static_cast<int>(std::lround(src[1]));
          const int sk = static_cast<int>(std::lround(src[2]));
          ASSERT_NEAR(src[0], si, 1e-3);
          ASSERT_NEAR(src[1], sj, 1e-3);
          ASSERT_NEAR(src[2], sk, 1e-3);
          ASSERT_TRUE(si >= 0 && si < bx && sj >= 0 && sj < by && sk >= 0 && sk < bz)
              << si << " " << sj << " " << sk;
          ASSERT_EQ(out[n], in[((static_cast<size_t>(v) * bz + sk) * by + sj) * bx + si])
              << i << " " << j << " " << k << " volume " << v;
        }
}

void expectQuaternionMatchesSform(const nifti_1_header &h) {
  // pixdim[0] carries the sign of the third axis, which the quaternion alone cannot express. All
  // four columns are compared, so the offset is covered too.
  const mat44 q = nifti_quatern_to_mat44(h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x,
                                         h.qoffset_y, h.qoffset_z, h.pixdim[1], h.pixdim[2],
                                         h.pixdim[3], h.pixdim[0]);
  const float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(q.m[r][c], rows[r][c], 1e-4) << r << c;
}

// Each voxel holds its own index, so a value in the result tells which input voxel it came from.
std::vector<int16_t> countingVoxels(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(i);
  return v;
}

} // namespace

TEST(dcm_ortho, All48OrientationsKeepEveryVoxelInPlace) {
  // next_permutation goes through all six orders only when it starts from the sorted one.
  int perm[3] = {0, 1, 2};
  int tried = 0;
  do {
    for (int signs = 0; signs < 8; ++signs)
      for (double tilt : {0.0, 17.0}) {
        // Bits 0, 1 and 2 of signs reverse voxel axes 0, 1 and 2; 5 gives -1, 1, -1.
        const int sign[3] = {signs & 1 ? -1 : 1, signs & 2 ? -1 : 1, signs & 4 ? -1 : 1};
        SCOPED_TRACE(testing::Message() << "axes " << perm[0] << perm[1] << perm[2] << " signs "
                                        << sign[0] << sign[1] << sign[2] << " tilt " << tilt);
        const Affine a = permutedAffine(perm, sign, tilt);
        // One sign pattern gets two volumes, to check that each volume is rearranged within
        // itself.
        const int volumes = signs == 5 ? 2 : 1;
        const nifti_1_header before = imageHeader(5, 4, 3, volumes, DT_INT16, a);
        nifti_1_header h = before;
        const std::vector<int16_t> in = countingVoxels(60 * volumes);
        std::vector<int16_t> img = in;
        unsigned char *out = nii_setOrtho(reinterpret_cast<unsigned char *>(img.data()), &h);
        // The same buffer must come back: voxels are rearranged in the caller's memory.
        ASSERT_EQ(out, reinterpret_cast<unsigned char *>(img.data()));
        expectSameVoxelsInSpace(before, in, h, img, volumes);
        // Each voxel axis now runs mostly along +x, +y, +z in turn.
        const float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
        for (int j = 0; j < 3; ++j) {
          EXPECT_GT(rows[j][j], 0) << j;
          for (int r = 0; r < 3; ++r) {
            if (r != j) {
              EXPECT_LT(std::fabs(rows[r][j]), rows[j][j]) << r << j;
            }
          }
          EXPECT_NEAR(h.pixdim[j + 1],
                      std::sqrt(rows[0][j] * rows[0][j] + rows[1][j] * rows[1][j] +
                                rows[2][j] * rows[2][j]),
                      1e-4);
        }
        // Which size ends up on which axis depends on the case, so the sizes are sorted before the
        // comparison.
        std::vector<int> dims = {h.dim[1], h.dim[2], h.dim[3]};
        std::sort(dims.begin(), dims.end());
        EXPECT_EQ(dims, (std::vector<int>{3, 4, 5}));
        EXPECT_EQ(h.qform_code, h.sform_code);
        expectQuaternionMatchesSform(h);
        ++tried;
      }
  } while (std::next_permutation(perm, perm + 3));
  EXPECT_EQ(tried, 96);
}

TEST(dcm_ortho, StepsOfTheSearchForOneCase) {
  // Voxel axes along +y, -z and +x with step 2.
  const int perm[3] = {1, 2, 0}, sign[3] = {1, -1, 1};
  // The steps are 1.5 along +y, 2.0 along -z and 2.75 along +x.
  nifti_1_header h = imageHeader(4, 3, 2, 1, DT_INT16, permutedAffine(perm, sign, 0));
  const nifti_1_header before = h;
  vec3i flip;
  // Axis 1 runs towards -z, so the corner with the smallest x, y and z is its last voxel, (0, 2,
  // 0).
  const vec3 corner = minCornerFlip(&h, &flip);
  EXPECT_EQ(flip.v[0], 1);
  EXPECT_EQ(flip.v[1], -1);
  EXPECT_EQ(flip.v[2], 1);
  const mat44 R = sFormMat(&h);
  const mat33 orient = getBestOrient(R, flip);
  const vec3i code = setOrientVec(orient);
  // One entry per world axis: the voxel axis that runs along it, counted from 1 and negative when
  // reversed. So x comes from axis 3, y from axis 1 and z from axis 2 turned round.
  EXPECT_EQ(code.v[0], 3);
  EXPECT_EQ(code.v[1], 1);
  EXPECT_EQ(code.v[2], -2);
  double w[3];
  worldOf(before, 0, 2, 0, w);
  for (int r = 0; r < 3; ++r)
    EXPECT_NEAR(corner.v[r], w[r], 1e-5);
  // 24 voxels of 4 x 3 x 2, so old voxel (0, 2, 0) holds 2 * 4 = 8.
  std::vector<int16_t> img = countingVoxels(24);
  nii_setOrtho(reinterpret_cast<unsigned char *>(img.data()), &h);
  EXPECT_FLOAT_EQ(h.srow_x[0], 2.75f);
  EXPECT_FLOAT_EQ(h.srow_y[1], 1.5f);
  EXPECT_FLOAT_EQ(h.srow_z[2], 2.0f);
  EXPECT_FLOAT_EQ(h.srow_x[3], static_cast<float>(w[0]));
  EXPECT_FLOAT_EQ(h.srow_y[3], static_cast<float>(w[1]));
  EXPECT_FLOAT_EQ(h.srow_z[3], static_cast<float>(w[2]));
  EXPECT_EQ(img[0], 8); // old voxel (0, 2, 0)
}

TEST(dcm_ortho, AxialWithRowsFromFrontToBackReversesRowsOnly) {
  const int perm[3] = {0, 1, 2}, sign[3] = {1, -1, 1};
  nifti_1_header h = imageHeader(2, 3, 2, 1, DT_INT16, permutedAffine(perm, sign, 0));
  const nifti_1_header before = h;
  std::vector<int16_t> img = countingVoxels(12);
  nii_setOrtho(reinterpret_cast<unsigned char *>(img.data()), &h);
  // Within a slice the rows 0 1, 2 3, 4 5 come back in reverse order, while the slices themselves
  // stay in place.
  EXPECT_EQ(img, (std::vector<int16_t>{4, 5, 2, 3, 0, 1, 10, 11, 8, 9, 6, 7}));
  EXPECT_EQ(h.dim[1], 2);
  EXPECT_EQ(h.dim[2], 3);
  // The first row is now the old last one, two steps of -2 from 30.25: 26.25.
  EXPECT_FLOAT_EQ(h.srow_y[3], before.srow_y[3] + 2 * before.srow_y[1]);
}

TEST(dcm_ortho, ImagesThatNeedOrAllowNoChangeAreLeftAlone) {
  const int perm[3] = {2, 0, 1}, sign[3] = {1, 1, -1};
  const struct {
    const char *what;
    short datatype;
    bool canonical, zeroMatrix, noDimension;
  } cases[] = {{"canonical", DT_INT16, true, false, false},
               {"colour", DT_RGB24, false, false, false},
               {"degenerate matrix", DT_INT16, false, true, false},
               {"missing dimension", DT_INT16, false, false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const double size[3] = {2, 2, 2}, origin[3] = {9, 8, 7};
    nifti_1_header h = imageHeader(3, 2, 2, 1, c.datatype,
                                   c.canonical ? obliqueAffine(0, 0, size, origin)
                                               : permutedAffine(perm, sign, 0));
    if (c.zeroMatrix)
      for (int j = 0; j < 3; ++j)
        h.srow_x[j] = h.srow_y[j] = h.srow_z[j] = 0;
    if (c.noDimension)
      h.dim[2] = 0;
    const nifti_1_header before = h;
    Bytes img = noiseBytes(12 * static_cast<size_t>(h.bitpix / 8)), orig = img;
    EXPECT_EQ(nii_setOrtho(img.data(), &h), img.data());
    EXPECT_EQ(img, orig);
    // The header is compared as raw bytes, so even an unrelated field may not change.
    EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);
  }
  // Only a quaternion: an sform is made from it, even with nothing to turn.
  const double size[3] = {1, 2, 3}, origin[3] = {4, 5, 6};
  nifti_1_header q = imageHeader(2, 2, 2, 1, DT_INT16, obliqueAffine(0, 0, size, origin));
  // With the sform code and rows cleared, the position is left in the quaternion fields and voxel
  // sizes alone, and the 2 and 6 checked below have to come from there.
  q.sform_code = 0;
  for (int c = 0; c < 4; ++c)
    q.srow_x[c] = q.srow_y[c] = q.srow_z[c] = 0;
  std::vector<int16_t> img = countingVoxels(8);
  nii_setOrtho(reinterpret_cast<unsigned char *>(img.data()), &q);
  EXPECT_EQ(q.sform_code, 1);
  EXPECT_FLOAT_EQ(q.srow_y[1], 2);
  EXPECT_FLOAT_EQ(q.srow_z[3], 6);
  EXPECT_EQ(img, countingVoxels(8));
}

TEST(dcm_ortho, SmallHelpers) {
  mat33 a, b;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // a holds 1 to 9 and b is not symmetric (b[0][1] is 4, b[1][0] is 3), so a transpose left
      // out by matDotMul33 would show.
      a.m[i][j] = static_cast<float>(i * 3 + j + 1);
      b.m[i][j] = static_cast<float>((i + 2) * (j + 1) % 5);
    }
  const mat33 p = matMul33(a, b);
  const mat33 d = matDotMul33(a, b);
  float trace = 0;
  for (int i = 0; i < 3; ++i) {
    trace += p.m[i][i];
    for (int j = 0; j < 3; ++j)
      EXPECT_FLOAT_EQ(d.m[i][j], a.m[i][j] * b.m[j][i]);
  }
  // The residual equals the trace of a times b, which is also the sum of the entries of d; here 20
  // + 39 + 57 = 116.
  EXPECT_FLOAT_EQ(getOrthoResidual(a, b), trace);
  // A negative step lists the offsets from the far end, so they start at 3 * 6 = 18 and do not
  // fall below 0.
  int64_t *fwd = orthoOffsetArray(4, 6), *back = orthoOffsetArray(4, -6);
  EXPECT_EQ(std::vector<int64_t>(fwd, fwd + 4), (std::vector<int64_t>{0, 6, 12, 18}));
  EXPECT_EQ(std::vector<int64_t>(back, back + 4), (std::vector<int64_t>{18, 12, 6, 0}));
  free(fwd);
  free(back);
  EXPECT_FLOAT_EQ(getDistance({{1, 2, 3}}, {{4, 6, 3}}), 5);
  mat44 m = setMat44Vec(a, {{7, 8, 9}});
  EXPECT_FLOAT_EQ(m.m[1][3], 8);
  EXPECT_FLOAT_EQ(m.m[3][3], 1);
  EXPECT_FALSE(isMat44Canonical(m));
  // Canonical means a positive diagonal with zeros beside it; the offset 7, 8, 9 is still set and
  // does not count.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      m.m[i][j] = i == j ? 0.5f : 0;
  EXPECT_TRUE(isMat44Canonical(m));
  m.m[0][0] = -0.5f;
  EXPECT_FALSE(isMat44Canonical(m));
}
