// Geometric repairs on small synthetic volumes against hand-computed values:
// gantry-tilt resampling (both signs, padding, float data, refusals), the
// origin that keeps the first slice in place, equidistant slices, head
// cropping, the Siemens CT position check and overlay planes.
#include "output_test_util.h"

#include "dcm_tilt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace outtest;
using seriestest::readFile;
using seriestest::TempDir;

namespace {

// The other fields keep what clear_dicom_data sets, so a test that needs a padding value, a
// manufacturer or an orientation sets it on the returned copy.
TDICOMdata ctRecord() {
  TDICOMdata d;
  clear_dicom_data(&d);
  d.modality = kMODALITY_CT;
  return d;
}

// Both angles and the origin are 0 and the in-plane size is 1 mm, so a shift in millimetres along
// y equals the same number of rows. Only the slice spacing dz varies between tests.
Affine unitAffine(double dz = 1) {
  const double size[3] = {1, 1, dz}, origin[3] = {0, 0, 0};
  return obliqueAffine(0, 0, size, origin);
}

// Slices of int16 values: value(x, y, z) given by f.
template <typename T, typename F>
std::vector<T> volume(int nx, int ny, int nz, F f) {
  std::vector<T> v;
  // x runs fastest and z slowest, the NIfTI voxel order, so value (x, y, z) lands at index z * nx
  // * ny + y * nx + x. The expected lists and the hand-written indices below depend on this order.
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        v.push_back(static_cast<T>(f(x, y, z)));
  return v;
}

// The tilt function returns either the pointer it was given or a new buffer, and the tests free
// only what it returns. The input must therefore come from malloc and not from a vector, or that
// free would be invalid.
template <typename T>
unsigned char *heapCopy(const std::vector<T> &v) {
  unsigned char *p = static_cast<unsigned char *>(malloc(v.size() * sizeof(T)));
  memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

// n counts values, not bytes, and the buffer must hold at least that many. Copying with memcpy
// avoids reading the byte buffer through a pointer of another type.
template <typename T>
std::vector<T> valuesOf(const unsigned char *img, size_t n) {
  std::vector<T> v(n);
  memcpy(v.data(), img, n * sizeof(T));
  return v;
}

// World position of voxel (x, y, z) through the sform.
std::vector<double> world(const nifti_1_header &h, double x, double y, double z) {
  const float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  std::vector<double> p;
  for (const float *r : rows)
    p.push_back(r[0] * x + r[1] * y + r[2] * z + r[3]);
  return p;
}

// Same position through the quaternion form, which a NIfTI header stores separately from the srow
// rows. Comparing the two catches a repair that updates one form and leaves the other behind.
// pixdim[0] holds the handedness factor and so goes last.
std::vector<double> qworld(const nifti_1_header &h, double x, double y, double z) {
  const mat44 q = nifti_quatern_to_mat44(h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x,
                                         h.qoffset_y, h.qoffset_z, h.pixdim[1], h.pixdim[2],
                                         h.pixdim[3], h.pixdim[0]);
  std::vector<double> p;
  for (int r = 0; r < 3; ++r)
    p.push_back(q.m[r][0] * x + q.m[r][1] * y + q.m[r][2] * z + q.m[r][3]);
  return p;
}

void expectNear(const std::vector<double> &a, const std::vector<double> &b, double tol) {
  // A fatal assertion in a helper leaves only the helper, not the calling test. That is enough
  // here to keep the loop from reading past the shorter vector.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_NEAR(a[i], b[i], tol) << i;
}

// Lets the resampling tests look at the returned buffer alone. They pass names in a folder that
// does not exist, so nothing they check may depend on a file.
TDCMopts memoryOpts() {
  TDCMopts o = plainOpts();
  o.isInMemoryOnly = true;
  return o;
}

// The factor converts radians to degrees, giving about 26.57. With a tangent of 0.5 and 1 mm
// voxels each slice shifts half a row more than the one before, so expected values are plain
// averages of two rows.
const float kHalfTilt = static_cast<float>(atan(0.5) * 57.29577951308232);

} // namespace

// Each row has one reason to leave the volume alone: no angle, fewer than three slices, a
// sidecar-only run, or an unsupported type. Only the last prints a message; the others must stay
// silent.
TEST(dcm_tilt, NothingToDoReturnsTheSameImage) {
  const struct {
    const char *what;
    float tilt;
    int nz;
    short datatype;
    bool onlyBids;
    const char *message;
  } cases[] = {{"no tilt", 0, 5, DT_INT16, false, ""},
               {"two slices", 10, 2, DT_INT16, false, ""},
               {"sidecar only", 10, 5, DT_INT16, true, ""},
               {"unsigned", 10, 5, DT_UINT16, false,
                "Only able to correct gantry tilt for 16-bit integer data with at least 3 "
                "slices."}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    nifti_1_header h = imageHeader(4, 3, c.nz, 1, c.datatype, unitAffine());
    // The function edits the header in place, so a copy is needed to show that not one byte of it
    // changed.
    const nifti_1_header before = h;
    // Sized for int16, which also fits the unsigned case because both types take two bytes per
    // voxel.
    unsigned char *img = heapCopy(std::vector<int16_t>(4 * 3 * c.nz, 7));
    TDCMopts o = memoryOpts();
    o.isOnlyBIDS = c.onlyBids;
    testing::internal::CaptureStdout();
    unsigned char *out = nii_saveNII3Dtilt(Name("/nonexistent/t"), &h, img, o, ctRecord(),
                                           nullptr, c.tilt, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    // The very same pointer comes back, not an equal copy, so the single free below releases the
    // input as well.
    EXPECT_EQ(out, img);
    EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);
    free(out);
  }
}

// The last slice lies 99 gaps of 2.5 mm, or 247.5 mm, from the first. Times the tangent of 10
// degrees (0.1763) that is 43.6 mm, or 87.3 rows of 0.5 mm, and a part of a row needs a whole one:
// 512 + 88 = 600.
TEST(dcm_tilt, RowsGrowByTheShiftOfTheFarthestSlice) {
  // 512 rows of 0.5 mm, 100 slices of 2.5 mm, 10 degrees: 88 more rows (the
  // row count does not depend on the columns, so 4 of them do).
  nifti_1_header h = imageHeader(4, 512, 100, 1, DT_INT16, unitAffine(2.5));
  // Set after the header is built, so only pixdim carries the 0.5 mm row size while the affine
  // still says 1 mm. The expected 600 rows follow from pixdim; 1 mm rows would need only 44 more.
  h.pixdim[2] = 0.5f;
  unsigned char *img = heapCopy(std::vector<int16_t>(4 * 512 * 100, 1));
  testing::internal::CaptureStdout();
  unsigned char *out =
      nii_saveNII3Dtilt(Name("/nonexistent/t"), &h, img, memoryOpts(), ctRecord(), nullptr, 10, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Gantry Tilt Correction is new: please validate conversions\n");
  EXPECT_EQ(h.dim[2], 600);
  free(out);
}

TEST(dcm_tilt, ShiftedRowsAreInterpolated) {
  // 2 x 4 x 3, 1 mm: a tilt whose tangent is 0.5 shifts slice z by z/2 rows
  // (z/2 rows less, from the last slice, for the opposite tilt).
  auto f = [](int x, int y, int z) { return 100 * z + 10 * y + x + 20; };
  // The values rise by 100 per slice, 10 per row and 1 per column, so a wrong voxel shows which
  // axis went astray. The added 20 keeps the minimum above zero, so a fill with zeros would not
  // pass for the background.
  const std::vector<int16_t> in = volume<int16_t>(2, 4, 3, f);
  const int B = 20; // smallest voxel: the background
  // Output row y of slice 1 reads source row y - 0.5. Row 1 averages 120 and 130 to 125, row 0
  // lies before the source and gets the background, and row 4 reads 3.5, past the last source row,
  // so it repeats that row's 150.
  const std::vector<int16_t> positive = {
      20, 21, 30, 31, 40, 41, 50, 51, B, B,               // slice 0: no shift
      B,  B,  125, 126, 135, 136, 145, 146, 150, 151,     // slice 1: half a row
      B,  B,  220, 221, 230, 231, 240, 241, 250, 251};    // slice 2: one row
  // The mirror case: slice 2 now stays and slice 0 moves a full row. Slice 1 is half a row off
  // either way, so its values are the same in both lists.
  const std::vector<int16_t> negative = {
      B,  B,  20,  21,  30,  31,  40,  41,  50,  51,      // slice 0: one row
      B,  B,  125, 126, 135, 136, 145, 146, 150, 151,     // slice 1: half a row
      220, 221, 230, 231, 240, 241, 250, 251, B, B};      // slice 2: none
  for (int sign : {1, -1}) {
    SCOPED_TRACE(sign);
    nifti_1_header h = imageHeader(2, 4, 3, 1, DT_INT16, unitAffine());
    testing::internal::CaptureStdout();
    unsigned char *out = nii_saveNII3Dtilt(Name("/nonexistent/t"), &h, heapCopy(in), memoryOpts(),
                                           ctRecord(), nullptr, sign * kHalfTilt, 0);
    testing::internal::GetCapturedStdout();
    // Four source rows plus the one row that the farthest slice moves. This is fatal because the
    // 30 values read next are 2 columns x 5 rows x 3 slices.
    ASSERT_EQ(h.dim[2], 5);
    EXPECT_EQ(valuesOf<int16_t>(out, 30), sign > 0 ? positive : negative);
    // The opposite tilt moves the origin back one row.
    EXPECT_FLOAT_EQ(h.srow_y[3], sign > 0 ? 0.0f : -1.0f);
    // The moved origin must reach the quaternion offsets as well as the srow rows.
    expectNear(qworld(h, 0, 0, 0), world(h, 0, 0, 0), 1e-5);
    free(out);
  }
  // With a padding value, a voxel next to padding copies its nearer source.
  std::vector<int16_t> padded = in;
  // A slice holds 8 values and a row 2, so this replaces the 130 at index 10. Its neighbours in
  // the column are 120 above and 140 below.
  padded[1 * 8 + 1 * 2] = -1000; // slice 1, row 1, column 0
  TDICOMdata d = ctRecord();
  // The fraction is deliberate: voxels are stored as -1000, so the padding value has to match them
  // as an integer. Were it compared as it stands, the padding voxel would be averaged like tissue.
  d.pixelPaddingValue = -1000.4f;
  nifti_1_header h = imageHeader(2, 4, 3, 1, DT_INT16, unitAffine());
  testing::internal::CaptureStdout();
  unsigned char *out = nii_saveNII3Dtilt(Name("/nonexistent/t"), &h, heapCopy(padded),
                                         memoryOpts(), d, nullptr, kHalfTilt, 0);
  testing::internal::GetCapturedStdout();
  const std::vector<int16_t> got = valuesOf<int16_t>(out, 30);
  EXPECT_EQ(got[0 + 8], -1000);        // rows beyond the source: the padding value
  EXPECT_EQ(got[10 + 2], -1000);       // rows 0 and 1 blended: w = 0.5 takes the upper
  // A plain average of -1000 and 140 would give -430, a value found in neither row. Taking one
  // source voxel keeps padding from bleeding into the image.
  EXPECT_EQ(got[10 + 4], 140);         // rows 1 (padding) and 2: the upper, row 2
  // Column 1 has no padding in these rows, so it is still averaged: (121 + 131) / 2. The rule
  // works voxel by voxel, not by row or slice.
  EXPECT_EQ(got[10 + 3], 126);
  free(out);
}

// The integer cases cannot show whether float voxels are rounded. Here each value ends in .25, and
// the half-way voxel is 6.25, so any rounding on the way would show.
TEST(dcm_tilt, FloatDataKeepFractions) {
  const std::vector<float> in = volume<float>(1, 2, 3, [](int, int y, int z) {
    return 10.0f * y + z + 0.25f;
  });
  nifti_1_header h = imageHeader(1, 2, 3, 1, DT_FLOAT32, unitAffine());
  testing::internal::CaptureStdout();
  unsigned char *out = nii_saveNII3Dtilt(Name("/nonexistent/t"), &h, heapCopy(in), memoryOpts(),
                                         ctRecord(), nullptr, kHalfTilt, 0);
  testing::internal::GetCapturedStdout();
  // Two rows plus a shift of one for the last slice, which makes 1 x 3 x 3 = 9 values.
  ASSERT_EQ(h.dim[2], 3);
  const std::vector<float> got = valuesOf<float>(out, 9);
  EXPECT_FLOAT_EQ(got[0], 0.25f);
  EXPECT_FLOAT_EQ(got[4], 0.5f * 1.25f + 0.5f * 11.25f); // slice 1, row 1: half way
  // Slice 2 moved one whole row, so its output row 2 is source row 1, 10 + 2 + 0.25, with no
  // blending.
  EXPECT_FLOAT_EQ(got[8], 12.25f);
  free(out);
}

// On oblique axes the origin has to move along the row axis in all three world coordinates, which
// the axis-aligned cases above cannot show. Unequal voxel sizes also expose a mix-up between row
// size and slice spacing.
TEST(dcm_tilt, FirstSliceKeepsItsPlaceOnObliqueAxes) {
  const double size[3] = {1, 1.5, 2}, origin[3] = {5, -7, 9};
  const Affine a = obliqueAffine(35, 50, size, origin);
  for (int sign : {1, -1}) {
    SCOPED_TRACE(sign);
    nifti_1_header h = imageHeader(3, 6, 4, 1, DT_INT16, a);
    const nifti_1_header before = h;
    const std::vector<int16_t> in =
        volume<int16_t>(3, 6, 4, [](int x, int y, int z) { return 1000 * z + 10 * y + x; });
    testing::internal::CaptureStdout();
    unsigned char *out = nii_saveNII3Dtilt(Name("/nonexistent/t"), &h, heapCopy(in), memoryOpts(),
                                           ctRecord(), nullptr, sign * 12.0f, 0);
    testing::internal::GetCapturedStdout();
    // Three gaps of 2 mm at 12 degrees give 1.28 mm, about 0.85 of a 1.5 mm row, so one whole row
    // is added.
    const int added = h.dim[2] - 6;
    ASSERT_GT(added, 0);
    // The opposite tilt shifts slice 0 by the most rows; the origin moves
    // back by as many rows along the row axis, so the grid stays in place.
    const int firstShift = sign > 0 ? 0 : added;
    const std::vector<int16_t> got = valuesOf<int16_t>(out, 3 * h.dim[2] * 4);
    for (int y = 0; y < 6; ++y) {
      // Only with the positive tilt does slice 0 stay unshifted, so only then can its voxels be
      // compared with the source exactly. The opposite sign is checked by position alone.
      if (sign > 0) {
        EXPECT_EQ(got[y * 3 + 1], 10 * y + 1) << y;
      }
      expectNear(world(h, 1, y + firstShift, 0), world(before, 1, y, 0), 1e-4);
      expectNear(qworld(h, 1, y + firstShift, 0), world(before, 1, y, 0), 1e-4);
    }
    free(out);
  }
}

// Refusal must leave the caller with its original buffer and an untouched header, so that the
// uncorrected volume can still be used. Each case makes the row count or the shift impossible to
// compute or to store.
TEST(dcm_tilt, ResultsThatCannotBeRightAreRefused) {
  const struct {
    const char *what;
    float tilt;
    // 0 stands for no positions at all, in which case the call gets a null pointer. NAN compares
    // unequal to 0, so the last case does take the path that passes the list.
    float badPosition;
  } cases[] = {{"right angle", 90, 0}, {"not a number", NAN, 0}, {"rows beyond 32767", 89.9f, 0},
               {"position not a number", 10, NAN}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // 199 gaps of 2 mm span 398 mm. At 89.9 degrees the tangent is about 573, which asks for some
    // 228000 more rows, while a NIfTI-1 dimension is a signed 16-bit number.
    nifti_1_header h = imageHeader(4, 300, 200, 1, DT_INT16, unitAffine(2));
    const nifti_1_header before = h;
    unsigned char *img = heapCopy(std::vector<int16_t>(4 * 300 * 200, 3));
    std::vector<float> positions(200);
    for (int z = 0; z < 200; ++z)
      positions[z] = 2.0f * z;
    positions[100] = c.badPosition == 0 ? positions[100] : c.badPosition;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    unsigned char *out = nii_saveNII3Dtilt(Name("/nonexistent/t"), &h, img, memoryOpts(),
                                           ctRecord(), c.badPosition == 0 ? nullptr : positions.data(),
                                           c.tilt, 0);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, img);
    EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);
    EXPECT_NE(err.find("Error: Gantry tilt correction refused"), std::string::npos) << err;
    free(out);
  }
}

// When slice positions are passed, the corrected volume is only returned and the folder stays
// empty. Without them the function also writes it, under the given name with _Tilt_1 added.
TEST(dcm_tilt, CorrectedVolumeIsSavedOnlyWithoutPositions) {
  TempDir dir;
  const std::vector<int16_t> in = volume<int16_t>(2, 4, 3, [](int x, int y, int z) {
    return 100 * z + 10 * y + x;
  });
  std::vector<float> positions = {0, 1, 2};
  for (bool given : {true, false}) {
    nifti_1_header h = imageHeader(2, 4, 3, 1, DT_INT16, unitAffine());
    testing::internal::CaptureStdout();
    unsigned char *out = nii_saveNII3Dtilt(Name(dir / "ct"), &h, heapCopy(in), plainOpts(),
                                           ctRecord(), given ? positions.data() : nullptr,
                                           kHalfTilt, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(listDir(dir.path),
              given ? std::vector<std::string>{} : std::vector<std::string>{"ct_Tilt_1.nii"});
    if (!given) {
      // The file holds a single volume, so its header has three dimensions with the rest zeroed,
      // unlike the header handed back. Voxels start at 352: the 348-byte header and 4 extension
      // bytes.
      nifti_1_header saved = h;
      saved.dim[0] = 3;
      for (int i = 4; i < 8; ++i)
        saved.dim[i] = 0;
      saved.vox_offset = 352;
      EXPECT_EQ(readFile(dir / "ct_Tilt_1.nii"),
                niftiPrefix(saved) + std::string(reinterpret_cast<char *>(out), 2 * 5 * 3 * 2));
    }
    free(out);
  }
  // A save that fails is reported through the status.
  ASSERT_EQ(symlink("/dev/full", (dir / "bad_Tilt_1.nii").c_str()), 0);
  nifti_1_header h = imageHeader(2, 4, 3, 1, DT_INT16, unitAffine());
  int status = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The resampled buffer is returned and has to be freed even when the save fails; only the status
  // tells the two outcomes apart. It starts at 0, so the 1 must come from the call.
  free(nii_saveNII3Dtilt(Name(dir / "bad"), &h, heapCopy(in), plainOpts(), ctRecord(), nullptr,
                         kHalfTilt, 0, &status));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
}

TEST(dcm_tilt, UnevenSlicesAreResampledToTheSmallestGap) {
  TempDir dir;
  // Squaring z gives slices 0, 10, 40, 90 and 160, with a different step each time, so a slice
  // taken from the wrong place cannot match by chance.
  const std::vector<int16_t> in =
      volume<int16_t>(2, 1, 5, [](int x, int, int z) { return 10 * z * z + x; });
  // The smallest gap is 1 mm and the span 5 mm, which gives five slices at 0 to 4 mm. The last
  // position, 5 mm, gets no slice of its own, so the 160 does not appear in the result.
  std::vector<float> positions = {0, 1, 2, 4, 5};
  // The header claims 1.25 mm between slices while the positions say 1 mm. The positions must win,
  // both in pixdim and in the affine.
  const double size[3] = {1, 1, 1.25}, origin[3] = {3, 4, 5};
  const Affine a = obliqueAffine(30, 40, size, origin);
  nifti_1_header h = imageHeader(2, 1, 5, 1, DT_INT16, a);
  Bytes voxels(reinterpret_cast<const unsigned char *>(in.data()),
               reinterpret_cast<const unsigned char *>(in.data()) + in.size() * 2);
  ASSERT_EQ(nii_saveNII3Deq(Name(dir / "v"), h, voxels.data(), plainOpts(), ctRecord(),
                            positions.data()),
            0);
  const std::string file = readFile(dir / "v_Eq_1.nii");
  nifti_1_header out;
  memcpy(&out, file.data(), sizeof out);
  EXPECT_EQ(out.dim[3], 5);
  EXPECT_FLOAT_EQ(out.pixdim[3], 1);
  // The slice axis (third column) is scaled to the new gap; nothing else moves.
  const float *rows[3] = {out.srow_x, out.srow_y, out.srow_z};
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(rows[r][2], a.m[r][2] / 1.25, 1e-5) << r;
    EXPECT_NEAR(rows[r][0], a.m[r][0], 1e-5) << r;
    EXPECT_NEAR(rows[r][1], a.m[r][1], 1e-5) << r;
  }
  // Two columns, one row and five slices make 10 values, or 20 bytes after the 352-byte prefix.
  std::vector<int16_t> got(10);
  memcpy(got.data(), file.data() + 352, 20);
  // Slices at 0, 1, 2 and 4 mm as they were; the one at 3 mm half way
  // between those at 2 and 4 mm (40 and 90: 65).
  EXPECT_EQ(got, (std::vector<int16_t>{0, 1, 10, 11, 40, 41, 65, 66, 90, 91}));
}

// A result of 0 means that a file was written, 1 that none was. In the refused rows the slice
// count is not looked at.
TEST(dcm_tilt, EquidistantSlicesOfEveryType) {
  const struct {
    const char *what;
    std::vector<float> positions;
    int result;
    int slices;
    const char *message;
  } cases[] = {
      {"repeated position", {0, 1, 1, 2, 3}, 0, 3, ""},
      {"not ascending", {0, 2, 1, 3}, 1, 0,
       "Unable to equalize slice distances: slice order not consistently ascending:\n"
       "dx=[0 0 2 1]\n"
       " Recompiling with '-DmyInstanceNumberOrderIsNotSpatial' might help.\n"},
      {"many thin gaps", {0, 0.01f, 10, 20}, 0, 8, ""},
      {"not a number", {0, 1, NAN, 3}, 1, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so an empty listing shows that this very call wrote nothing.
    TempDir dir;
    const int nz = static_cast<int>(c.positions.size());
    nifti_1_header h = imageHeader(1, 1, nz, 1, DT_FLOAT32, unitAffine());
    std::vector<float> in(nz);
    for (int z = 0; z < nz; ++z)
      in[z] = 0.5f * z;
    std::vector<float> positions = c.positions;
    testing::internal::CaptureStdout();
    const int r = nii_saveNII3Deq(Name(dir / "v"), h, reinterpret_cast<unsigned char *>(in.data()),
                                  plainOpts(), ctRecord(), positions.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(r, c.result);
    if (c.result == 0) {
      const std::string file = readFile(dir / "v_Eq_1.nii");
      nifti_1_header out;
      memcpy(&out, file.data(), sizeof out);
      EXPECT_EQ(out.dim[3], c.slices);
    } else {
      EXPECT_TRUE(listDir(dir.path).empty());
    }
  }
  // Colour data are interpolated byte by byte; floats keep their fractions.
  TempDir dir;
  nifti_1_header rgb = imageHeader(1, 1, 4, 1, DT_RGB24, unitAffine());
  // Three bytes per slice. The new slice at 1 mm averages each byte of the first two: 0 and 10
  // give 5, 100 and 20 give 60, 255 and 30 give 142.5, rounded to 143 (0x8F). The last colour sits
  // at 4 mm, beyond the last output slice.
  unsigned char colours[12] = {0, 100, 255, 10, 20, 30, 50, 60, 71, 1, 2, 3};
  std::vector<float> positions = {0, 2, 3, 4};
  ASSERT_EQ(nii_saveNII3Deq(Name(dir / "rgb"), rgb, colours, plainOpts(), ctRecord(),
                            positions.data()),
            0);
  // Slices at 0, 1, 2 and 3 mm: the one at 1 mm half way between the first two.
  EXPECT_EQ(readFile(dir / "rgb_Eq_1.nii").substr(352),
            std::string("\x00\x64\xFF\x05\x3C\x8F\x0A\x14\x1E\x32\x3C\x47", 12));
  nifti_1_header fl = imageHeader(1, 1, 4, 1, DT_FLOAT32, unitAffine());
  float values[4] = {0, 1, 2, 3};
  ASSERT_EQ(nii_saveNII3Deq(Name(dir / "f"), fl, reinterpret_cast<unsigned char *>(values),
                            plainOpts(), ctRecord(), positions.data()),
            0);
  float mid;
  // Skips the prefix and the first slice's 4 bytes. The temporary string lives until the end of
  // the statement, so its data can be read inside this call but not kept.
  memcpy(&mid, readFile(dir / "f_Eq_1.nii").data() + 352 + 4, 4);
  EXPECT_FLOAT_EQ(mid, 0.5f);
}

TEST(dcm_tilt, HeadIsCroppedToTheSlicesBelowItsTop) {
  TempDir dir;
  // 200 slices of 1 mm: full slices up to 179, a faint one at 180, then air.
  const int nz = 200;
  // The faint slice sits between tissue and air, so the test also pins how the top is found when
  // the signal does not end abruptly.
  const std::vector<int16_t> in = volume<int16_t>(2, 2, nz, [](int, int, int z) {
    return z < 180 ? 100 : z == 180 ? 20 : 0;
  });
  const double size[3] = {1, 1, 1}, origin[3] = {-1, -2, -3};
  nifti_1_header h = imageHeader(2, 2, nz, 1, DT_INT16, obliqueAffine(20, 10, size, origin));
  Bytes voxels(reinterpret_cast<const unsigned char *>(in.data()),
               reinterpret_cast<const unsigned char *>(in.data()) + in.size() * 2);
  testing::internal::CaptureStdout();
  ASSERT_EQ(nii_saveCrop(Name(dir / "v"), h, voxels.data(), plainOpts(), ctRecord()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " Cropping from slice 12 to 181 (of 200)\n");
  const std::string file = readFile(dir / "v_Crop_1.nii");
  nifti_1_header out;
  memcpy(&out, file.data(), sizeof out);
  // Slices 12 to 181 with both ends included: 181 - 12 + 1 = 170.
  EXPECT_EQ(out.dim[3], 170);
  // Slice 0 of the output is slice 12 of the input, so the origin must move up by 12 slices along
  // the oblique slice axis. Slice 5 likewise must sit where slice 17 was.
  expectNear(world(out, 0, 0, 0), world(h, 0, 0, 12), 1e-4);
  expectNear(qworld(out, 1, 1, 5), world(h, 1, 1, 17), 1e-4);
  // A slice is 2 x 2 voxels of 2 bytes, or 8 bytes. The kept ones are copied unchanged, with no
  // resampling.
  EXPECT_EQ(file.substr(352), toString(voxels).substr(12 * 8, 170 * 8));
  // Too few slices, other types and empty volumes are not cropped.
  const struct {
    const char *what;
    int nz;
    short datatype;
    int value;
    const char *message;
  } refused[] = {{"127 slices", 127, DT_INT16, 5, ""},
                 {"float", 200, DT_FLOAT32, 5, "Only able to crop 16-bit volumes."},
                 {"empty", 200, DT_UINT16, 0, ""}};
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    TempDir none;
    nifti_1_header r = imageHeader(2, 2, c.nz, 1, c.datatype, unitAffine());
    // Four bytes per voxel is enough for the float case and more than enough for the 16-bit ones,
    // so a single buffer type serves all rows.
    std::vector<int32_t> data(4 * c.nz, c.value);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nii_saveCrop(Name(none / "v"), r, reinterpret_cast<unsigned char *>(data.data()),
                           plainOpts(), ctRecord()),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_TRUE(listDir(none.path).empty());
  }
}

TEST(dcm_tilt, SmallHelpers) {
  // Each inner value becomes a quarter of both neighbours plus half of itself: 4/4 + 8/2 + 0/4 =
  // 5, then 8/4 + 0/2 + 4/4 = 3. The 3 needs the original 8, not the smoothed 5, and both ends
  // keep their values.
  double v[5] = {0, 4, 8, 0, 4};
  smooth1D(5, v);
  EXPECT_EQ(std::vector<double>(v, v + 5), (std::vector<double>{0, 4, 5, 3, 4}));
  // Two values have no inner point, so nothing changes.
  double two[2] = {1, 9};
  smooth1D(2, two);
  EXPECT_EQ(two[1], 9);
  // The tolerance is inclusive: a difference of exactly 0.25, which float holds without rounding,
  // still counts as the same.
  EXPECT_TRUE(isSameFloatT(1.0f, 1.25f, 0.25f));
  EXPECT_FALSE(isSameFloatT(1.0f, 1.3f, 0.25f));

  // Siemens CT positions that stop increasing: files from the drop on go.
  const struct {
    int manufacturer;
    float tr;
    std::vector<float> z;
    int kept;
  } cases[] = {{kMANUFACTURER_SIEMENS, 0, {0, 1, 2, 1.5f, 4}, 3},
               {kMANUFACTURER_SIEMENS, 0, {0, 0, 1, 2}, 4},
               {kMANUFACTURER_SIEMENS, 2000, {0, 1, 2, 1.5f, 4}, 5},
               {kMANUFACTURER_GE, 0, {0, 1, 2, 1.5f, 4}, 5}};
  for (const auto &c : cases) {
    std::vector<TDICOMdata> files;
    std::vector<TDCMsort> sort;
    for (size_t i = 0; i < c.z.size(); ++i) {
      TDICOMdata d = ctRecord();
      d.manufacturer = c.manufacturer;
      d.TR = c.tr;
      // Together with the cleared entries this makes rows run along x and columns along y. The
      // slice normal is then z, and patientPosition[3] alone gives the place along it.
      d.orient[1] = d.orient[5] = 1;
      d.patientPosition[1] = d.patientPosition[2] = 0;
      d.patientPosition[3] = c.z[i];
      files.push_back(d);
      TDCMsort s;
      memset(&s, 0, sizeof s);
      // The sort entry refers to its record by index, so the order of the two vectors has to
      // agree.
      s.img = i;
      sort.push_back(s);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(siemensCtKludge(static_cast<int>(files.size()), sort.data(), files.data()), c.kept);
    testing::internal::GetCapturedStdout();
  }

  // Overlay bits, least significant first.
  TempDir dir;
  const std::string file = dir / "ov.dcm";
  // Three bytes of filler put the overlay at offset 3. Nine bits need two bytes: 0x05 fills the
  // first eight pixels as 1 0 1 0 0 0 0 0, and the lowest bit of 0x01 becomes the ninth.
  seriestest::writeFile(file, std::string("abc\x05\x01", 5));
  unsigned char mask[9];
  // Filled with a value that is neither 0 nor 1, so the test sees that cleared bits are written as
  // well, and further down that a failed load leaves the mask alone.
  memset(mask, 9, sizeof mask);
  loadOverlay(Name(file), mask, 3, 3, 3, 1);
  EXPECT_EQ(std::vector<unsigned char>(mask, mask + 9),
            (std::vector<unsigned char>{1, 0, 1, 0, 0, 0, 0, 0, 1}));
  memset(mask, 9, sizeof mask);
  testing::internal::CaptureStdout();
  // From offset 4 only one byte remains where two are needed, so the load stops with a warning
  // before it touches the mask.
  loadOverlay(Name(file), mask, 4, 3, 3, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: File not large enough to store overlay: " + file + "\n");
  EXPECT_EQ(mask[0], 9);
  // A file that cannot be opened is reported on stderr, whereas the short file above is reported
  // on stdout.
  testing::internal::CaptureStderr();
  loadOverlay(Name(dir / "missing"), mask, 0, 3, 3, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Unable to open '" + dir / "missing" + "'\n");
}
