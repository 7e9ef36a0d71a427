/*
 * Exercises the MRI volume record through its life: allocation, voxel storage and conversion,
 * copying, header comparison, geometry and release. Voxels live either in one contiguous block or
 * in separate slabs, and a row table gives the same access to both. The geometry fields feed two
 * cached matrices, i_to_r and its inverse r_to_i; some functions refresh these and others leave
 * them as they were, so direct field edits may need MRIreInitCache. Recoverable errors return a
 * code or null, while invalid shapes and types end the process and are tested in a child process.
 */
#include "mri.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "colortab.h"
#include "log.h"
#include "matrix.h"
#include "test_files.h"
#include "transform.h"

namespace {

// Unequal sizes on every axis so swapped axes show.
constexpr int W = 23, H = 17, D = 11, F = 3;

using Volume = kqtest::Owned<MRI, MRIfree>;

// Builds a volume in the slab layout.
MRI *allocSlabs(int w, int h, int d, int type, int f) {
  // The switch is global, so it must be reset after the call, or later allocations in the process
  // would also become slabs.
  kq::detail::mriForceSlabs = true;
  MRI *m = MRIallocSequence(w, h, d, type, f);
  kq::detail::mriForceSlabs = false;
  return m;
}

// MATRIX is indexed from 1 in both directions; row 0 and column 0 are not matrix elements.
float matrixAt(const MATRIX *m, int r, int c) { return m->rptr[r][c]; }

}  // namespace

// ------------------------------------------------------------ the record

TEST(mri, SizeofTable) {
  const struct {
    int type;
    int64_t bytes;
  } cases[] = {{MRI_UCHAR, 1},  {MRI_INT, 4},    {MRI_INT64, 8}, {MRI_FLOAT, 4},
               {MRI_INT16, 2},  {MRI_BITMAP, -1}, {MRI_TENSOR, 4}, {7, -1},
               {8, -1},         {MRI_PACKED_RGB, 4}, {MRI_UINT16, 2}, {11, -1},
               {-1, -1},        {1000, -1}};
  // -1 marks a code without a byte size. MRI_BITMAP falls in that group despite having a name, and
  // ShapeAndTypeRefusals shows that allocating such types ends the process.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(MRIsizeof(c.type), c.bytes);
  }
}

TEST(mri, OneVoxelDefaults) {
  Volume v(MRIalloc(1, 1, 1, MRI_UCHAR));
  EXPECT_EQ(v->width, 1);
  EXPECT_EQ(v->height, 1);
  EXPECT_EQ(v->depth, 1);
  EXPECT_EQ(v->nframes, 1);
  EXPECT_EQ(v->total_bytes, 1);
  // Extents are centred on zero and measured to voxel edges, so a single voxel spans -0.5 to 0.5.
  EXPECT_FLOAT_EQ(v->xstart, -0.5f);
  EXPECT_FLOAT_EQ(v->xend, 0.5f);
  EXPECT_FLOAT_EQ(v->fov, 1.0f);
  EXPECT_EQ(v->imnr1, 1);
  EXPECT_EQ(v->ras_good_flag, 1);
}

TEST(mri, ConstructorDefaultsAndStrides) {
  Volume v(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  EXPECT_EQ(v->shape.width, W);
  EXPECT_EQ(v->shape.height, H);
  EXPECT_EQ(v->shape.depth, D);
  EXPECT_EQ(v->shape.nframes, F);
  EXPECT_EQ(v->shape.nvoxels, int64_t{W} * H * D * F);
  // Strides count voxels, not bytes: 23 per row, 391 per slice, 4301 per frame. Pointer arithmetic
  // on raw bytes has to multiply by bytes_per_voxel.
  EXPECT_EQ(v->row_stride, W);
  EXPECT_EQ(v->slice_stride, W * H);
  EXPECT_EQ(v->frame_stride, W * H * D);
  EXPECT_EQ(v->total_voxels, W * H * D * F);
  EXPECT_EQ(v->bytes_per_voxel, 4);
  EXPECT_EQ(v->total_bytes, 4LL * W * H * D * F);
  EXPECT_EQ(v->contiguous, 1);
  EXPECT_EQ(v->imnr0, 1);
  EXPECT_EQ(v->imnr1, D);
  EXPECT_FLOAT_EQ(v->xstart, -11.5f);
  EXPECT_FLOAT_EQ(v->yend, 8.5f);
  EXPECT_FLOAT_EQ(v->zstart, -5.5f);
  EXPECT_FLOAT_EQ(v->fov, W);
  EXPECT_EQ(v->brightness, 1);
  EXPECT_EQ(v->dof, 1);
  // By default columns run towards left, rows towards inferior and slices towards anterior, which
  // OrientationStrings reads back as "LIA".
  EXPECT_EQ(v->x_r, -1);
  EXPECT_EQ(v->y_s, -1);
  EXPECT_EQ(v->z_a, 1);
  EXPECT_EQ(v->outside_value, 0);
  EXPECT_STREQ(v->fname, "");
  EXPECT_EQ(v->owns_xform, 0);
  ASSERT_NE(v->frames, nullptr);
  // A new volume already owns one 4x4 matrix per frame, filled with zeros rather than set to
  // identity.
  for (int f = 0; f < F; f++) {
    ASSERT_NE(v->frames[f].matrix, nullptr);
    EXPECT_EQ(v->frames[f].matrix->rows, 4);
    EXPECT_EQ(v->frames[f].matrix->cols, 4);
    for (int r = 1; r <= 4; r++)
      for (int c = 1; c <= 4; c++) EXPECT_EQ(matrixAt(v->frames[f].matrix, r, c), 0);
  }
  ASSERT_NE(v->i_to_r, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v->i_to_r) % 16, 0u);
  ASSERT_NE(v->r_to_i, nullptr);
  // Zero-filled storage.
  const unsigned char *p = static_cast<const unsigned char *>(v->voxels);
  // ASSERT stops at the first nonzero byte instead of reporting thousands of failures.
  for (int64_t i = 0; i < v->total_bytes; i++) ASSERT_EQ(p[i], 0);
}

TEST(mri, HeaderOnlyVolume) {
  Volume v(MRIallocHeader(W, H, D, MRI_INT16, F));
  // Unlike a volume with voxels, a header-only one starts without valid orientation, so functions
  // that test ras_good_flag treat its direction as unknown.
  EXPECT_EQ(v->ras_good_flag, 0);
  EXPECT_EQ(v->voxels, nullptr);
  EXPECT_EQ(v->rows, nullptr);
  EXPECT_EQ(v->xclamp, nullptr);
  EXPECT_EQ(v->yclamp, nullptr);
  EXPECT_EQ(v->zclamp, nullptr);
  EXPECT_EQ(v->contiguous, 0);
  // The size describes what the voxels would occupy, 2 * 12903 bytes, although none are allocated.
  // A positive total_bytes is therefore no proof of storage; test voxels or rows.
  EXPECT_EQ(v->total_bytes, 2LL * W * H * D * F);
  for (int f = 0; f < F; f++) ASSERT_NE(v->frames[f].matrix, nullptr);
  // Both geometry caches exist even without voxel data.
  ASSERT_NE(v->i_to_r, nullptr);
  ASSERT_NE(v->r_to_i, nullptr);
}

TEST(mri, ShapeAndTypeRefusals) {
  // These calls exit with code 1, so EXPECT_EXIT runs them in a child process. The parentheses are
  // escaped because the message is matched as a regular expression.
  EXPECT_EXIT(MRI::Shape({2, 3}), ::testing::ExitedWithCode(1),
              "volume must be 3D or 4D \\(provided shape has 2 dimensions\\)");
  EXPECT_EXIT(MRI::Shape({2, 3, 4, 5, 6}), ::testing::ExitedWithCode(1),
              "provided shape has 5 dimensions");
  EXPECT_EXIT(MRIalloc(4, 0, 4, MRI_UCHAR), ::testing::ExitedWithCode(1),
              "volume size must be greater than 0 in every dimension");
  EXPECT_EXIT(MRIalloc(-4, 3, 4, MRI_UCHAR), ::testing::ExitedWithCode(1), "greater than 0");
  EXPECT_EXIT(MRIallocSequence(4, 3, 4, MRI_UCHAR, 0), ::testing::ExitedWithCode(1),
              "greater than 0");
  // The type check applies to header-only volumes too, although they allocate no voxels.
  for (int type : {MRI_BITMAP, 7, 8, 11}) {
    SCOPED_TRACE(type);
    EXPECT_EXIT(MRIalloc(2, 2, 2, type), ::testing::ExitedWithCode(1),
                "error: unsupported MRI data type: " + std::to_string(type));
    EXPECT_EXIT(MRIallocHeader(2, 2, 2, type, 1), ::testing::ExitedWithCode(1),
                "unsupported MRI data type: " + std::to_string(type));
  }
}

// Voxel counts beyond 64 bits, or byte counts beyond 64 bits, are refused
// instead of wrapping into a small allocation.
TEST(mri, VolumeTooLargeIsRefused) {
  // The products are 2^120 here and 2^64 below. Both wrap to exactly 0 in 64 bits, so testing the
  // finished product for a negative sign would not notice them; the overflow must be caught while
  // multiplying.
  EXPECT_EXIT(MRIallocHeader(1 << 30, 1 << 30, 1 << 30, MRI_UCHAR, 1 << 30),
              ::testing::ExitedWithCode(1), "too large");
  EXPECT_EXIT(MRIallocHeader(1 << 30, 1 << 30, 1 << 2, MRI_INT64, 1 << 2),
              ::testing::ExitedWithCode(1), "too large");
}

TEST(mri, ClampTables) {
  // The tables turn an index outside the grid into the nearest edge index without a branch. They
  // can be read from -500 up to size + 499: 503 for width 4, 505 for height 6 and 500 for depth 1.
  Volume v(MRIalloc(4, 6, 1, MRI_UCHAR));
  const struct {
    int j, want;
  } cases[] = {{-500, 0}, {-1, 0}, {0, 0}, {1, 1}, {3, 3}, {4, 3}, {503, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.j);
    EXPECT_EQ(v->xclamp[c.j], c.want);
  }
  EXPECT_EQ(v->yclamp[5], 5);
  EXPECT_EQ(v->yclamp[6], 5);
  EXPECT_EQ(v->yclamp[505], 5);
  EXPECT_EQ(v->zclamp[-500], 0);
  EXPECT_EQ(v->zclamp[500], 0);
}

TEST(mri, RowTableOfTheSingleBlock) {
  Volume v(MRIallocSequence(3, 2, 2, MRI_INT16, 2));
  ASSERT_EQ(v->contiguous, 1);
  // With two slices per frame, entry 3 is slice 1 of frame 1. Its row 1 starts after 3 * 6 + 3 =
  // 21 voxels, or 42 bytes at two bytes each.
  EXPECT_EQ(v->rows[3][1] - static_cast<unsigned char *>(v->voxels), 42);
}

// Both layouts hold the same voxel at the same indices, through the row
// table and through the accessors.
TEST(mri, BlockAndSlabLayoutsAgree) {
  Volume block(MRIallocSequence(W, H, D, MRI_INT, F));
  Volume slabs(allocSlabs(W, H, D, MRI_INT, F));
  ASSERT_EQ(block->contiguous, 1);
  ASSERT_EQ(slabs->contiguous, 0);
  // A slab volume has no single base pointer, so code that walks voxels directly must check
  // contiguous first.
  ASSERT_EQ(slabs->voxels, nullptr);
  for (int f = 0; f < F; f++)
    for (int s = 0; s < D; s++)
      for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++) {
          // Each index gets its own decimal digits, so a mix-up shows in the value. The largest,
          // 2101622, is below 2^24 and therefore exact as a float.
          const float val = c + 100 * r + 10000 * s + 1000000 * f;
          MRIsetVoxVal(block, c, r, s, f, val);
          MRIsetVoxVal(slabs, c, r, s, f, val);
        }
  for (int f = 0; f < F; f++)
    for (int s = 0; s < D; s++)
      for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++) {
          const int32_t want = c + 100 * r + 10000 * s + 1000000 * f;
          // The row table has one entry per slice, and the slices of a frame follow those of the
          // frame before it.
          const int64_t i = s + int64_t{f} * D;
          ASSERT_EQ(reinterpret_cast<int32_t *>(block->rows[i][r])[c], want);
          ASSERT_EQ(reinterpret_cast<int32_t *>(slabs->rows[i][r])[c], want);
          ASSERT_EQ(static_cast<int32_t *>(block->voxels)[c + r * W + s * W * H + f * W * H * D],
                    want);
          ASSERT_EQ(MRIgetVoxVal(slabs, c, r, s, f), static_cast<float>(want));
        }
}

TEST(mri, CompareDims) {
  Volume a(MRIallocHeader(10, 10, 10, MRI_UCHAR, 1));
  Volume b(MRIallocHeader(10, 10, 10, MRI_UCHAR, 3));
  // The result is the number of the first axis that differs: 1 width, 2 height, 3 depth. Frames,
  // reported as 4, count only if the last argument asks for them.
  EXPECT_EQ(MRIcompareDims(a, b, 0), 0);
  EXPECT_EQ(MRIcompareDims(a, b, 1), 4);
  Volume c(MRIallocHeader(10, 11, 12, MRI_UCHAR, 1));
  Volume d(MRIallocHeader(10, 12, 13, MRI_UCHAR, 1));
  // Height and depth both differ; the earlier axis is reported.
  EXPECT_EQ(MRIcompareDims(c, d, 1), 2);
  Volume e(MRIallocHeader(11, 11, 12, MRI_UCHAR, 1));
  EXPECT_EQ(MRIcompareDims(c, e, 0), 1);
  Volume g(MRIallocHeader(10, 11, 13, MRI_UCHAR, 1));
  EXPECT_EQ(MRIcompareDims(c, g, 0), 3);
}

TEST(mri, FreeNullsThePointerAndRefusesNull) {
  MRI *m = MRIallocSequence(W, H, D, MRI_FLOAT, F);
  // Once attached, these heap strings and the matrix belong to the volume and are released with
  // it, so they must come from the matching allocators.
  m->pe_direction = strdup("ROW");
  m->command_lines[0] = strdup("prog a b");
  m->ncommand_lines = 1;
  m->bvals = MatrixAlloc(F, 1, MATRIX_TYPE_REAL);
  EXPECT_EQ(MRIfree(&m), 0);
  // Clearing the caller's pointer turns a second free into a reported error instead of a double
  // release.
  EXPECT_EQ(m, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIfree(&m), ERROR_BAD_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MRIfree: null pointer"),
            std::string::npos);
}

// Every voxel of every frame holds what MRIsetVoxVal makes of the value,
// rounding, clamping and NaN included, in both layouts.
TEST(mri, SetAllVoxelsMatchesSettingEachVoxel) {
  // MRI_TENSOR is left out because it has no conversion from a single value.
  const int types[] = {MRI_UCHAR, MRI_INT,    MRI_INT64,     MRI_FLOAT,
                       MRI_INT16, MRI_UINT16, MRI_PACKED_RGB};
  // These cover a negative half, a value beyond the 16-bit range, a positive half and NaN.
  const float values[] = {-3.5f, 70000.6f, 2.5f, std::numeric_limits<float>::quiet_NaN()};
  for (bool slab : {false, true})
    for (int type : types)
      for (float value : values) {
        SCOPED_TRACE(testing::Message() << slab << " " << type << " " << value);
        Volume all(slab ? allocSlabs(W, H, D, type, F) : MRIallocSequence(W, H, D, type, F));
        Volume each(MRIallocSequence(W, H, D, type, F));
        EXPECT_EQ(MRIsetAllVoxels(all, value), 0);
        for (int f = 0; f < F; f++)
          for (int s = 0; s < D; s++)
            for (int r = 0; r < H; r++)
              for (int c = 0; c < W; c++) MRIsetVoxVal(each, c, r, s, f, value);
        // Rows are compared bytewise because slabs have no common block and because a NaN never
        // equals itself.
        for (int f = 0; f < F; f++)
          for (int s = 0; s < D; s++)
            for (int r = 0; r < H; r++)
              ASSERT_EQ(std::memcmp(kq::detail::mriVoxel(all, 0, r, s, f),
                                    kq::detail::mriVoxel(each, 0, r, s, f),
                                    static_cast<size_t>(W * all->bytes_per_voxel)),
                        0)
                  << r << " " << s << " " << f;
      }
  Volume hdr(MRIallocHeader(W, H, D, MRI_FLOAT, 1));
  // With no voxels to fill, the call succeeds and does nothing.
  EXPECT_EQ(MRIsetAllVoxels(hdr, 1), 0);
}

TEST(mri, ClearZeroesEveryFrameInBothLayouts) {
  for (bool slab : {false, true}) {
    SCOPED_TRACE(slab);
    Volume v(slab ? allocSlabs(W, H, D, MRI_INT64, F) : MRIallocSequence(W, H, D, MRI_INT64, F));
    // Filling with 7 first makes sure the zeros come from MRIclear and not from allocation.
    MRIsetAllVoxels(v, 7);
    EXPECT_EQ(MRIclear(v), 0);
    for (int f = 0; f < F; f++)
      for (int s = 0; s < D; s++)
        for (int r = 0; r < H; r++)
          for (int c = 0; c < W; c++) ASSERT_EQ(MRIgetVoxVal(v, c, r, s, f), 0);
  }
  Volume rgb(MRIalloc(3, 2, 2, MRI_PACKED_RGB));
  MRIsetVoxVal(rgb, 1, 1, 1, 0, 12345);
  testing::internal::CaptureStderr();
  // Packed RGB is refused before anything is written, so the stored value survives.
  EXPECT_EQ(MRIclear(rgb), ERROR_NOT_SUPPORTED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MRIclear: unsupported input type 9"),
            std::string::npos);
  EXPECT_EQ(MRIgetVoxVal(rgb, 1, 1, 1, 0), 12345);
}

TEST(mri, CloneCopiesHeaderAndTableNotVoxels) {
  Volume src(MRIallocSequence(W, H, D, MRI_INT16, F));
  src->xsize = 2;
  src->tr = 2000;
  src->c_a = 5;
  std::strcpy(src->fname, "in.qvz");
  MRIsetAllVoxels(src, 3);
  // The table is built with calloc because the volume frees it later. Entry 0 stays null, so
  // copying has to cope with gaps.
  src->ctab = static_cast<COLOR_TABLE *>(std::calloc(1, sizeof(COLOR_TABLE)));
  src->ctab->nentries = 2;
  src->ctab->entries = static_cast<CTAB_ENTRY **>(std::calloc(2, sizeof(CTAB_ENTRY *)));
  src->ctab->entries[1] = static_cast<CTAB_ENTRY *>(std::calloc(1, sizeof(CTAB_ENTRY)));
  std::strcpy(src->ctab->entries[1]->name, "cortex");
  Volume c(MRIclone(src, nullptr));
  EXPECT_EQ(c->type, MRI_INT16);
  EXPECT_EQ(c->nframes, F);
  EXPECT_EQ(c->xsize, 2);
  EXPECT_EQ(c->tr, 2000);
  EXPECT_STREQ(c->fname, "in.qvz");
  EXPECT_EQ(MRIcompareHeaders(src, c), 0);
  EXPECT_EQ(MRIgetVoxVal(c, 5, 5, 5, 2), 0);
  ASSERT_NE(c->ctab, nullptr);
  // The clone needs its own table; sharing one would release it twice when both volumes are freed.
  EXPECT_NE(c->ctab, src->ctab);
  EXPECT_STREQ(c->ctab->entries[1]->name, "cortex");

  Volume d(MRIcloneDifferentType(src, MRI_FLOAT));
  EXPECT_EQ(d->type, MRI_FLOAT);
  EXPECT_EQ(d->bytes_per_voxel, 4);
  EXPECT_EQ(d->nframes, F);
  EXPECT_EQ(d->ctab, nullptr);
  // The two volumes differ in voxel type and colour table, so MRIcompareHeaders takes neither into
  // account.
  EXPECT_EQ(MRIcompareHeaders(src, d), 0);
}

// ---------------------------------------------------------- voxel access

TEST(mri, SetVoxValRoundsAndClampsByType) {
  // Integer types round halves away from zero, so 2.5 gives 3 and -2.5 gives -3, and then clamp to
  // their range. 3e9 in MRI_INT becomes 2147483647, and -1 in MRI_UINT16 becomes 0.
  const struct {
    int type;
    float in;
    double stored;
  } cases[] = {
      {MRI_UCHAR, 254.5f, 255},     {MRI_UCHAR, 300, 255},        {MRI_UCHAR, -3, 0},
      {MRI_UCHAR, 2.5f, 3},         {MRI_UCHAR, 2.49f, 2},        {MRI_INT, -2.5f, -3},
      {MRI_INT, 3e9f, 2147483647.0}, {MRI_INT, -3e9f, -2147483648.0}, {MRI_INT, 7.5f, 8},
      {MRI_INT16, 40000, 32767},    {MRI_INT16, -40000, -32768},  {MRI_INT16, -1.5f, -2},
      {MRI_UINT16, -1, 0},          {MRI_UINT16, 70000, 65535},   {MRI_UINT16, 1.5f, 2},
      {MRI_INT64, 5e9f, 5e9},       {MRI_INT64, -2.5f, -3},       {MRI_INT64, 1e30f, 9.223372e18},
      {MRI_FLOAT, 1.25f, 1.25},     {MRI_FLOAT, -3e9f, -3e9},     {MRI_PACKED_RGB, 65793.4f, 65793},
      {MRI_PACKED_RGB, -2.5f, -3},
  };
  for (bool slab : {false, true})
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.in) + (slab ? " slabs" : ""));
      Volume v(slab ? allocSlabs(W, H, D, c.type, F) : MRIallocSequence(W, H, D, c.type, F));
      EXPECT_EQ(MRIsetVoxVal(v, W - 1, H - 2, D - 3, F - 1, c.in), 0);
      // Both sides are floats, where 2147483647 and 2^31 are the same number; the comparison
      // cannot tell those two apart.
      EXPECT_FLOAT_EQ(MRIgetVoxVal(v, W - 1, H - 2, D - 3, F - 1), static_cast<float>(c.stored));
      // The neighbours are untouched.
      EXPECT_EQ(MRIgetVoxVal(v, W - 2, H - 2, D - 3, F - 1), 0);
      // The same voxel in the previous frame guards against a wrong frame stride.
      EXPECT_EQ(MRIgetVoxVal(v, W - 1, H - 2, D - 3, F - 2), 0);
    }
}

TEST(mri, Int64KeepsWholeValues) {
  for (bool slab : {false, true}) {
    Volume v(slab ? allocSlabs(W, H, D, MRI_INT64, F) : MRIallocSequence(W, H, D, MRI_INT64, F));
    // 5e9 exceeds 32 bits yet is exact as a float, so a narrowing step on the way to storage would
    // show.
    MRIsetVoxVal(v, 3, 4, 5, 1, 5e9f);
    const int64_t *p = reinterpret_cast<const int64_t *>(v->rows[5 + 1 * D][4]);
    EXPECT_EQ(p[3], 5000000000LL);
    EXPECT_EQ(MRIgetVoxVal(v, 3, 4, 5, 1), 5e9f);
  }
}

TEST(mri, NanStoresZeroInIntegerTypes) {
  for (int type : {MRI_UCHAR, MRI_INT, MRI_INT64, MRI_INT16, MRI_UINT16, MRI_PACKED_RGB}) {
    SCOPED_TRACE(type);
    Volume v(MRIalloc(2, 3, 4, type));
    // The 9 proves that NaN really stores a zero and does not merely skip the write.
    MRIsetVoxVal(v, 1, 1, 1, 0, 9);
    MRIsetVoxVal(v, 1, 1, 1, 0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(MRIgetVoxVal(v, 1, 1, 1, 0), 0);
  }
  Volume f(MRIalloc(2, 3, 4, MRI_FLOAT));
  MRIsetVoxVal(f, 1, 1, 1, 0, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(MRIgetVoxVal(f, 1, 1, 1, 0)));
}

TEST(mri, NegativeIndicesReadOutsideValue) {
  for (int type : {MRI_UCHAR, MRI_INT, MRI_INT64, MRI_FLOAT, MRI_INT16, MRI_UINT16,
                   MRI_PACKED_RGB, MRI_TENSOR}) {
    SCOPED_TRACE(type);
    Volume v(MRIalloc(W, H, D, type));
    // The index test comes before the type is looked at: MRI_TENSOR also gives the outside value
    // here, whereas a tensor read inside the grid gives -1e10.
    EXPECT_EQ(MRIgetVoxVal(v, -1, 0, 0, 0), 0);
    v->outside_value = -7.5;
    EXPECT_EQ(MRIgetVoxVal(v, -1, 0, 0, 0), -7.5f);
    EXPECT_EQ(MRIgetVoxVal(v, 0, -1, 0, 0), -7.5f);
    EXPECT_EQ(MRIgetVoxVal(v, 0, 0, -1, 0), -7.5f);
  }
}

TEST(mri, TensorHasNoValueConversion) {
  Volume v(MRIalloc(W, H, D, MRI_TENSOR));
  EXPECT_EQ(MRIgetVoxVal(v, 1, 2, 3, 0), -1e10f);
  // The status 1 signals failure, and the voxel stays as it was.
  EXPECT_EQ(MRIsetVoxVal(v, 1, 2, 3, 0, 5), 1);
  EXPECT_EQ(reinterpret_cast<float *>(v->rows[3][2])[1], 0);
}

TEST(mri, CopyVolumes) {
  Volume src(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  for (int f = 0; f < F; f++)
    for (int s = 0; s < D; s++)
      for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++) MRIsetVoxVal(src, c, r, s, f, c - r + 0.5f * s + 300 * f);
  std::strcpy(src->fname, "src.qvz");

  // Copying a volume onto itself is allowed and hands back the same pointer.
  EXPECT_EQ(MRIcopy(src, src), src.p);

  Volume same(MRIcopy(src, nullptr));
  ASSERT_NE(same.p, nullptr);
  EXPECT_EQ(std::memcmp(same->voxels, src->voxels, src->total_bytes), 0);
  EXPECT_STREQ(same->fname, "src.qvz");

  // Float to byte: rounded, above 255 becomes 255, the low 8 bits otherwise.
  Volume bytes(MRIallocSequence(W, H, D, MRI_UCHAR, F));
  ASSERT_EQ(MRIcopy(src, bytes), bytes.p);
  EXPECT_EQ(MRIgetVoxVal(bytes, 3, 1, 1, 0), 3);  // 2.5 -> 3
  // The value is 300. High values saturate while negative ones wrap, so this conversion clamps on
  // one side only and differs from MRIsetVoxVal.
  EXPECT_EQ(MRIgetVoxVal(bytes, 0, 0, 0, 1), 255);
  EXPECT_EQ(MRIgetVoxVal(bytes, 0, 2, 0, 0), 254);  // -2 wraps to 254

  Volume shorts(MRIallocSequence(W, H, D, MRI_INT16, F));
  ASSERT_NE(MRIcopy(src, shorts), nullptr);
  EXPECT_EQ(MRIgetVoxVal(shorts, 0, 2, 0, 0), -2);
  EXPECT_EQ(MRIgetVoxVal(shorts, 4, 1, 3, 2), 605);  // 4 - 1 + 1.5 + 600 = 604.5

  Volume uc(MRIalloc(W, H, D, MRI_UCHAR));
  Volume i16(MRIalloc(W, H, D, MRI_INT16));
  testing::internal::CaptureStderr();
  // Conversion is limited to certain pairs of types; even widening a byte to 16 bits is refused
  // with null.
  EXPECT_EQ(MRIcopy(uc, i16), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MRIcopy: src type 0 & dst type 4 unsupported"),
            std::string::npos);

  Volume rgb(MRIalloc(W, H, D, MRI_PACKED_RGB));
  // The multiplier spreads changing byte values over the volume, so a copy that skips or shifts
  // bytes is noticed.
  for (int64_t i = 0; i < rgb->total_bytes; i++)
    static_cast<unsigned char *>(rgb->voxels)[i] = static_cast<unsigned char>(i * 7);
  Volume rgbCopy(MRIcopy(rgb, nullptr));
  EXPECT_EQ(std::memcmp(rgbCopy->voxels, rgb->voxels, rgb->total_bytes), 0);

  Volume hdr(MRIallocHeader(W, H, D, MRI_FLOAT, F));
  Volume hdrCopy(MRIcopy(hdr, nullptr));
  // A header-only source produces a header-only copy instead of allocating voxels.
  EXPECT_EQ(hdrCopy->rows, nullptr);
  EXPECT_EQ(hdrCopy->nframes, F);
}

TEST(mri, CopyFrames) {
  Volume src(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  for (int f = 0; f < F; f++) MRIsetVoxVal(src, 2, 3, 4, f, 10.0f + f);
  src->te = 30;
  // Source frame 2 goes to destination frame 1. With no destination given, one is created with
  // just enough frames, here 1 + 1 = 2, and frame 0 stays zero.
  Volume one(MRIcopyFrame(src, nullptr, 2, 1));
  ASSERT_NE(one.p, nullptr);
  EXPECT_EQ(one->nframes, 2);
  EXPECT_EQ(one->te, 30);
  EXPECT_EQ(MRIgetVoxVal(one, 2, 3, 4, 1), 12);
  EXPECT_EQ(MRIgetVoxVal(one, 2, 3, 4, 0), 0);
  testing::internal::CaptureStderr();
  // An existing destination is never grown, so frame 2 of a two-frame volume is refused.
  EXPECT_EQ(MRIcopyFrame(src, one, 0, 2), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MRIcopyFrame: dst frame #2 out of range (nframes=2)"),
            std::string::npos);

  // Source frames 1 and 2 arrive as frames 0 and 1.
  Volume some(MRIcopyFrames(src, nullptr, 1, 2, 0));
  ASSERT_NE(some.p, nullptr);
  EXPECT_EQ(some->nframes, 2);
  EXPECT_EQ(MRIgetVoxVal(some, 2, 3, 4, 0), 11);
  EXPECT_EQ(MRIgetVoxVal(some, 2, 3, 4, 1), 12);
  Volume other(MRIallocSequence(W, H, D + 1, MRI_FLOAT, F));
  // A grid mismatch ends the process here, while MRIcopyFrame returns null in that case.
  EXPECT_EXIT(MRIcopyFrames(src, other, 0, 1, 0), ::testing::ExitedWithCode(252),
              "doesn't match destimation");
}

// ---------------------------------------------------------------- geometry

TEST(mri, DefaultVoxelToRas) {
  Volume v(MRIallocHeader(256, 256, 256, MRI_UCHAR, 1));
  // The matrix is newly allocated and the caller frees it, unlike the r_to_i used below, which
  // belongs to the volume.
  MATRIX *m = MRIxfmCRS2XYZ(v, 0);
  // The last column moves the centre voxel to the origin: for x that is 0 - (-1 * 128) = 128.
  const float want[4][4] = {{-1, 0, 0, 128}, {0, 0, 1, -128}, {0, -1, 0, 128}, {0, 0, 0, 1}};
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) EXPECT_EQ(m->rptr[r + 1][c + 1], want[r][c]) << r << "," << c;
  // The cache holds the same matrix column by column.
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) EXPECT_EQ(v->i_to_r->mat[4 * c + r], want[r][c]);
  // Voxel (128, 128, 128) maps to the centre.
  for (int r = 1; r <= 3; r++)
    EXPECT_EQ(m->rptr[r][1] * 128 + m->rptr[r][2] * 128 + m->rptr[r][3] * 128 + m->rptr[r][4], 0);
  MatrixFree(&m);
  // r_to_i inverts it.
  MATRIX *ri = v->r_to_i;
  EXPECT_NEAR(ri->rptr[1][4], 128, 1e-4);  // RAS origin is voxel (128, 128, 128)
  EXPECT_NEAR(ri->rptr[2][4], 128, 1e-4);
  EXPECT_NEAR(ri->rptr[3][4], 128, 1e-4);
}

TEST(mri, OneBasedMatrixAndCrs1ToCrs0) {
  Volume v(MRIallocHeader(255, 17, 11, MRI_UCHAR, 1));
  // The fields are set without refreshing the caches; MRIxfmCRS2XYZ still sees them because it
  // computes from the header.
  v->xsize = 2;
  v->ysize = 3;
  v->zsize = 0.5f;
  v->c_r = 10;
  v->c_a = -4;
  v->c_s = 7;
  MATRIX *m0 = MRIxfmCRS2XYZ(v, 0);
  MATRIX *m1 = MRIxfmCRS2XYZ(v, 1);
  // 127.5 voxels along columns, scaled and mirrored: x_r = -1, xsize 2.
  EXPECT_FLOAT_EQ(m0->rptr[1][4], 10 + 255.0f);
  // Since m1 expects indices starting at 1 and m1 * q must equal m0, q takes a zero-based index
  // and adds one, the reverse of what its name suggests.
  MATRIX *q = MtxCRS1toCRS0(nullptr);
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++) {
      float acc = 0;
      for (int k = 1; k <= 4; k++) acc += m1->rptr[r][k] * q->rptr[k][c];
      EXPECT_NEAR(acc, m0->rptr[r][c], 1e-4) << r << "," << c;
    }
  MATRIX *bad = MatrixAlloc(3, 3, MATRIX_TYPE_REAL);
  // This error is printed on stdout, unlike those that go through the stderr log.
  testing::internal::CaptureStdout();
  EXPECT_EQ(MtxCRS1toCRS0(bad), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: MtxCRS1toCRS0(): input matrix is not 4x4\n");
  MatrixFree(&bad);
  MatrixFree(&q);
  MatrixFree(&m0);
  MatrixFree(&m1);
}

TEST(mri, FirstVoxelPositionAndMatrixRoundTrip) {
  Volume v(MRIallocHeader(W, H, D, MRI_FLOAT, 1));
  v->xsize = 1.5f;
  v->zsize = 2;
  // The centre is derived so that voxel (0, 0, 0) lands on the given point, using the sizes set
  // just before; they must therefore be set first. The cache is refreshed as well, and its
  // elements 12 to 14 hold the translation.
  MRIp0ToCRAS(v, 12.5, -30, 44);
  const _am *a = v->i_to_r;
  EXPECT_NEAR(a->mat[12], 12.5, 1e-4);
  EXPECT_NEAR(a->mat[13], -30, 1e-4);
  EXPECT_NEAR(a->mat[14], 44, 1e-4);

  // A matrix whose column norms disagree with the voxel sizes: a warning, the
  // header keeps its sizes and gets unit direction cosines.
  Volume u(MRIallocHeader(W, H, D, MRI_FLOAT, 1));
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  // Arguments go row by row, so the columns are (0, 0, 2), (2, 0, 0) and (0, 2, 0), each of length
  // 2 against a voxel size of 1.
  stuff_four_by_four(m, 0, 2, 0, 5, 0, 0, 2, 6, 2, 0, 0, 7, 0, 0, 0, 1);
  testing::internal::CaptureStdout();
  MRIsetVox2RASFromMatrix(u, m);
  const std::string out = testing::internal::GetCapturedStdout();
  // A result of 0 from rfind with position 0 means the output starts with this text; the matrix
  // printed after it is not compared.
  EXPECT_EQ(out.rfind("WARNING: MRIsetRas2VoxFromMatrix(): voxels sizes are inconsistent\n"
                      "   (1,2) (1,2) (1,2) \n"
                      "This is probably due to shear in the vox2ras matrix\n"
                      "Input Vox2RAS ------\n",
                      0),
            0u);
  EXPECT_EQ(u->xsize, 1);
  EXPECT_EQ(u->x_s, 1);
  EXPECT_EQ(u->y_r, 1);
  EXPECT_EQ(u->z_a, 1);
  // The first voxel keeps its position from the matrix even though the sizes were not adopted.
  EXPECT_NEAR(u->i_to_r->mat[12], 5, 1e-4);
  EXPECT_NEAR(u->i_to_r->mat[13], 6, 1e-4);
  EXPECT_NEAR(u->i_to_r->mat[14], 7, 1e-4);
  MatrixFree(&m);
}

TEST(mri, SetResolution) {
  Volume v(MRIallocHeader(W, H, D, MRI_FLOAT, 1));
  // Derived fields follow at once: thick is the largest size, ps the mean (1 + 2 + 2) / 3, and
  // ystart is -17 * 2 / 2. The cached matrix is renewed too.
  MRIsetResolution(v, 1, 2, 2);
  EXPECT_EQ(v->thick, 2);
  EXPECT_FLOAT_EQ(v->ps, 5.0f / 3);
  EXPECT_FLOAT_EQ(v->ystart, -17);
  EXPECT_FLOAT_EQ(v->zend, 11);
  EXPECT_FLOAT_EQ(v->i_to_r->mat[6], -2);  // row axis (0, 0, -1) times 2
  MRIsetResolution(v, 3, 2, 1);
  EXPECT_EQ(v->thick, 3);
  MRIsetResolution(v, 1, 1, 4);
  EXPECT_EQ(v->thick, 4);
}

TEST(mri, CompareHeaders) {
  Volume a(MRIallocSequence(W, H, D, MRI_FLOAT, 1));
  Volume b(MRIclone(a, nullptr));
  EXPECT_EQ(MRIcompareHeaders(a, b), 0);
  EXPECT_EQ(MRIcompareHeaders(a, nullptr), 1);
  EXPECT_EQ(MRIcompareHeaders(nullptr, b), 1);
  // The tr comparison has a tolerance somewhere between 1e-8 and 1e-6, while location below is
  // compared so tightly that 1e-9 counts.
  b->tr = 1e-6f;
  EXPECT_EQ(MRIcompareHeaders(a, b), 1);
  b->tr = 1e-8f;
  EXPECT_EQ(MRIcompareHeaders(a, b), 0);
  // Each field is restored before the next is changed, so a difference has a single cause.
  b->ras_good_flag = 0;
  EXPECT_EQ(MRIcompareHeaders(a, b), 1);
  b->ras_good_flag = 1;
  b->location = 1e-9f;
  EXPECT_EQ(MRIcompareHeaders(a, b), 1);
  b->location = 0;
  // NaN on one side must count as a difference.
  b->c_s = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(MRIcompareHeaders(a, b), 1);
}

TEST(mri, CopyHeaderIntoAnotherDepth) {
  Volume src(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  src->c_r = 3;
  // Editing c_r alone would leave the caches at the old centre; the test needs them current before
  // they are copied.
  MRIreInitCache(src);
  src->imnr0 = 4;
  src->register_mat = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  src->register_mat->rptr[1][2] = 9;
  src->command_lines[0] = strdup("a");
  src->command_lines[1] = strdup("b");
  src->ncommand_lines = 2;
  Volume dst(MRIallocSequence(5, 6, 7, MRI_UCHAR, 1));
  MRIcopyHeader(src, dst);
  EXPECT_EQ(dst->width, 5);
  EXPECT_EQ(dst->depth, 7);
  // Fields tied to the grid, such as slice numbers, strides and byte counts, stay those of the
  // destination, here 5 x 6 x 7.
  EXPECT_EQ(dst->imnr0, 1);
  EXPECT_EQ(dst->imnr1, 7);
  EXPECT_EQ(dst->slice_stride, 30);
  EXPECT_EQ(dst->total_bytes, 5 * 6 * 7);
  // The caches are copied, not recomputed, so the smaller destination carries the translation
  // worked out for the source grid.
  EXPECT_EQ(std::memcmp(dst->i_to_r, src->i_to_r, sizeof(_am)), 0);
  EXPECT_EQ(dst->r_to_i->rptr[1][4], src->r_to_i->rptr[1][4]);
  ASSERT_NE(dst->register_mat, nullptr);
  EXPECT_EQ(dst->register_mat->rptr[1][2], 9);
  ASSERT_EQ(dst->ncommand_lines, 2);
  EXPECT_STREQ(dst->command_lines[1], "b");
  // The strings are duplicated, since each volume frees its own.
  EXPECT_NE(dst->command_lines[1], src->command_lines[1]);
  EXPECT_EQ(dst->c_r, 3);
}

TEST(mri, CopyHeaderColourTableOnlyWhenAsked) {
  Volume src(MRIalloc(2, 2, 2, MRI_UCHAR));
  src->ctab = static_cast<COLOR_TABLE *>(std::calloc(1, sizeof(COLOR_TABLE)));
  src->ctab->nentries = 1;
  src->ctab->entries = static_cast<CTAB_ENTRY **>(std::calloc(1, sizeof(CTAB_ENTRY *)));
  Volume a(MRIalloc(2, 2, 2, MRI_UCHAR));
  // The variable is read from the environment on each call and belongs to the whole process, so it
  // is cleared before the test and again at its end.
  unsetenv("KQ_COPY_HEADER_CTAB");
  MRIcopyHeader(src, a);
  EXPECT_EQ(a->ctab, nullptr);
  // Being set is not enough; the value "0" still leaves the table out.
  setenv("KQ_COPY_HEADER_CTAB", "0", 1);
  MRIcopyHeader(src, a);
  EXPECT_EQ(a->ctab, nullptr);
  setenv("KQ_COPY_HEADER_CTAB", "1", 1);
  MRIcopyHeader(src, a);
  EXPECT_NE(a->ctab, nullptr);
  unsetenv("KQ_COPY_HEADER_CTAB");
}

TEST(mri, OrientationStrings) {
  Volume v(MRIallocSequence(W, H, D, MRI_FLOAT, 1));
  // Three letters and the terminator.
  char o[4];
  EXPECT_EQ(MRIdircosToOrientationString(v, o), 0);
  EXPECT_STREQ(o, "LIA");
  // With equal right and anterior parts, the tie goes to A.
  v->x_r = 0.6f, v->x_a = 0.6f, v->x_s = 0;
  MRIdircosToOrientationString(v, o);
  EXPECT_EQ(o[0], 'A');
  v->ras_good_flag = 0;
  EXPECT_EQ(MRIdircosToOrientationString(v, o), 1);
  EXPECT_STREQ(o, "???");
  char *name = MRIsliceDirectionName(v);
  EXPECT_STREQ(name, "unknown");
  // The name is allocated for the caller, even in the unknown case.
  std::free(name);
  EXPECT_EQ(getSliceDirection(v), -1);
  v->ras_good_flag = 1;

  // The third letter decides the slice direction: S gives axial, A coronal and R sagittal. Lower
  // case is accepted but reads back as capitals.
  const struct {
    const char *o, *slice;
    int code;
  } cases[] = {{"LPS", "axial", 2}, {"LIA", "coronal", 0}, {"PSR", "sagittal", 1},
               {"ras", "axial", 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.o);
    ASSERT_EQ(MRIorientationStringToDircos(v, c.o), 0);
    MRIdircosToOrientationString(v, o);
    char up[4];
    // Four steps include the terminator, which toupper leaves at zero.
    for (int i = 0; i < 4; i++) up[i] = static_cast<char>(std::toupper(c.o[i]));
    EXPECT_STREQ(o, up);
    char *n = MRIsliceDirectionName(v);
    EXPECT_STREQ(n, c.slice);
    std::free(n);
    EXPECT_EQ(getSliceDirection(v), c.code);
  }
  MRIorientationStringToDircos(v, "LPS");
  EXPECT_EQ(v->x_r, -1);
  EXPECT_EQ(v->y_a, -1);
  EXPECT_EQ(v->z_s, 1);
  // The sign tells handedness: LPS gives (-1) * (-1) * 1 = 1, whereas the default LIA is mirrored
  // and gives -1. With unit voxels the size is 1.
  EXPECT_FLOAT_EQ(MRIvolumeDeterminant(v), 1);
  MRIorientationStringToDircos(v, "LIA");
  EXPECT_FLOAT_EQ(MRIvolumeDeterminant(v), -1);

  testing::internal::CaptureStdout();
  EXPECT_EQ(MRIorientationStringToDircos(v, "LLS"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: in orientation string LLS\n  LR axis represented multiple times.\n"
            "  PA axis not represented.\n");
  EXPECT_EQ(v->x_r, -1);  // unchanged
}

TEST(mri, CheckOrientationString) {
  const struct {
    const char *in, *report;
  } cases[] = {
      {"LPS", nullptr},
      {"lps", nullptr},
      {"LLS", "  LR axis represented multiple times.\n  PA axis not represented.\n"},
      {"XPS", "Character X in position 1 is invalid.\n  LR axis not represented.\n"},
      {"APSxyz", "  PA axis represented multiple times.\n  LR axis not represented.\n"},
  };
  // Null means the string is valid; otherwise the report lists each problem and the caller frees
  // it. Only the first three characters count: the "xyz" of "APSxyz" draws no complaint.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char *r = MRIcheckOrientationString(c.in);
    if (!c.report) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(std::string(r), c.report);
    }
    // free accepts null, so valid strings need no separate branch.
    std::free(r);
  }
}

TEST(mri, SetDirectionCosine) {
  Volume v(MRIalloc(W, H, D, MRI_UCHAR));
  v->c_r = 4;
  ASSERT_EQ(setDirectionCosine(v, 1), 0);
  EXPECT_EQ(v->x_a, 1);
  EXPECT_EQ(v->y_s, -1);
  EXPECT_EQ(v->z_r, 1);
  // Choosing a standard direction also resets the centre to zero, so a position set earlier is
  // lost.
  EXPECT_EQ(v->c_r, 0);
  EXPECT_EQ(getSliceDirection(v), 1);
  ASSERT_EQ(setDirectionCosine(v, 2), 0);
  EXPECT_EQ(getSliceDirection(v), 2);
  v->c_a = 5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(setDirectionCosine(v, 3), ERROR_BAD_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "setDirectionCosine():unknown slice direction"),
            std::string::npos);
  // An unknown code is refused before any field changes: the centre and the axes of the previous
  // call remain.
  EXPECT_EQ(v->c_a, 5);
  EXPECT_EQ(v->z_s, 1);
  ASSERT_EQ(setDirectionCosine(v, 0), 0);
  EXPECT_EQ(v->c_a, 0);
  EXPECT_EQ(getSliceDirection(v), 0);
}

TEST(mri, StuffFourByFourAndDirectionCosineMatrix) {
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  ASSERT_EQ(stuff_four_by_four(m, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), 0);
  // Values fill the matrix row by row, so the seventh lands in row 2, column 3.
  EXPECT_EQ(m->rptr[2][3], 7);
  EXPECT_EQ(m->rptr[4][1], 13);
  Volume v(MRIalloc(2, 2, 2, MRI_UCHAR));
  MRImatrixOfDirectionCosines(v, m);
  EXPECT_EQ(m->rptr[1][1], -1);
  EXPECT_EQ(m->rptr[3][2], -1);
  EXPECT_EQ(m->rptr[2][3], 1);
  // The corner was 16 and is reset to 1, while the translation column of a supplied matrix is
  // kept. A matrix created for a null argument starts with zero translation.
  EXPECT_EQ(m->rptr[4][4], 1);
  EXPECT_EQ(m->rptr[1][4], 4);  // kept
  MATRIX *n = MRImatrixOfDirectionCosines(v, nullptr);
  EXPECT_EQ(n->rptr[1][4], 0);
  MatrixFree(&n);
  MATRIX *small = MatrixAlloc(3, 4, MATRIX_TYPE_REAL);
  testing::internal::CaptureStderr();
  EXPECT_EQ(stuff_four_by_four(small, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16),
            ERROR_BAD_ARGUMENT);
  EXPECT_EQ(stuff_four_by_four(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16),
            ERROR_BAD_ARGUMENT);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("stuff_four_by_four(): matrix is not four-by-four"), std::string::npos);
  EXPECT_NE(err.find("stuff_four_by_four(): matrix is NULL"), std::string::npos);
  // The size is checked before writing, so the 3x4 matrix stays zero.
  EXPECT_EQ(small->rptr[1][1], 0);
  MatrixFree(&small);
  MatrixFree(&m);
}

// A degenerate geometry leaves no inverse cache; copies and frees still work.
TEST(mri, SingularGeometryHasNoInverseCache) {
  Volume v(MRIalloc(W, H, D, MRI_FLOAT));
  // A zero voxel size makes the first matrix column zero, so no inverse exists.
  v->xsize = 0;
  // Both streams are captured and dropped, since the failed inversion may print a complaint.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  MRIreInitCache(v);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // Callers have to expect a null r_to_i; i_to_r is still updated.
  EXPECT_EQ(v->r_to_i, nullptr);
  EXPECT_EQ(v->i_to_r->mat[0], 0);
  Volume c(MRIclone(v, nullptr));
  EXPECT_EQ(c->xsize, 0);
  EXPECT_EQ(c->r_to_i, nullptr);
  // Cloning the clone checks that a source without an inverse can be copied repeatedly.
  Volume back(MRIclone(c, nullptr));
  EXPECT_EQ(MRIcompareHeaders(v, back), 0);
}

// Copies into a destination too small for the source are refused instead of
// writing past its voxels.
TEST(mri, CopiesRefuseASmallerDestination) {
  Volume src(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  // The three destinations fail in different ways: one column short, one frame short, and without
  // voxel storage.
  Volume narrow(MRIallocSequence(W - 1, H, D, MRI_FLOAT, F));
  Volume fewer(MRIallocSequence(W, H, D, MRI_FLOAT, F - 1));
  Volume hdr(MRIallocHeader(W, H, D, MRI_FLOAT, F));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIcopy(src, narrow), nullptr);
  EXPECT_EQ(MRIcopy(src, fewer), nullptr);
  EXPECT_EQ(MRIcopy(src, hdr), nullptr);
  EXPECT_EQ(MRIcopyFrame(src, narrow, 0, 0), nullptr);
  EXPECT_EQ(MRIcopyFrame(src, fewer, F, 0), nullptr);
  // Negative frame numbers are refused for source and destination alike.
  EXPECT_EQ(MRIcopyFrame(src, fewer, -1, 0), nullptr);
  EXPECT_EQ(MRIcopyFrame(src, fewer, 0, -1), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MRIcopy: destination (22, 17, 11, 3) smaller than source (23, 17, 11, 3)"),
            std::string::npos);
  EXPECT_NE(err.find("MRIcopyFrame: src frame #3 or grid does not fit"), std::string::npos);
  // The first argument is the container: three frames hold two, but two do not hold three.
  EXPECT_EQ(MRIholdsGrid(src, fewer), 1);
  EXPECT_EQ(MRIholdsGrid(fewer, src), 0);
  // Copying one frame needs a matching grid but not as many frames, so the two-frame volume can
  // take frame 2 as its frame 0.
  EXPECT_NE(MRIcopyFrame(src, fewer, F - 1, 0), nullptr);
}

// Float to 16-bit copies keep the low 16 bits of the rounded value, without
// clamping, unlike MRIsetVoxVal.
TEST(mri, CopyFloatTo16BitWraps) {
  Volume src(MRIalloc(3, 1, 1, MRI_FLOAT));
  MRIsetVoxVal(src, 0, 0, 0, 0, 40000);
  MRIsetVoxVal(src, 1, 0, 0, 0, -1);
  MRIsetVoxVal(src, 2, 0, 0, 0, -2.5f);
  Volume s(MRIalloc(3, 1, 1, MRI_INT16));
  Volume u(MRIalloc(3, 1, 1, MRI_UINT16));
  ASSERT_NE(MRIcopy(src, s), nullptr);
  ASSERT_NE(MRIcopy(src, u), nullptr);
  // 40000 exceeds 32767 and reads back as -25536 from the same 16 bits; MRIsetVoxVal would have
  // stored 32767.
  EXPECT_EQ(MRIgetVoxVal(s, 0, 0, 0, 0), 40000 - 65536);
  EXPECT_EQ(MRIgetVoxVal(s, 2, 0, 0, 0), -3);
  // -1 has all 16 bits set, which is 65535 unsigned.
  EXPECT_EQ(MRIgetVoxVal(u, 1, 0, 0, 0), 65535);
  EXPECT_EQ(MRIgetVoxVal(u, 0, 0, 0, 0), 40000);
}

TEST(mri, CopyVolGeomLeavesGridAndCaches) {
  Volume v(MRIallocSequence(W, H, D, MRI_FLOAT, 1));
  VOL_GEOM vg{};
  // The different width checks that the grid size is not taken over.
  vg.width = 5;
  vg.xsize = 2, vg.ysize = 3, vg.zsize = 4;
  vg.x_a = 1, vg.y_s = 1, vg.z_r = 1;
  vg.c_r = 7, vg.c_a = 8, vg.c_s = 9;
  std::strcpy(vg.fname, "geom.qvz");
  // A copy by value, since the pointer would follow any change made to the cache.
  const _am before = *v->i_to_r;
  EXPECT_EQ(MRIcopyVolGeomToMRI(v, &vg), 0);
  EXPECT_EQ(v->width, W);
  EXPECT_EQ(v->ysize, 3);
  EXPECT_EQ(v->x_r, 0);
  EXPECT_EQ(v->x_a, 1);
  EXPECT_EQ(v->z_r, 1);
  EXPECT_EQ(v->c_s, 9);
  EXPECT_STREQ(v->fname, "");
  // Sizes, axes and centre have changed but the cached matrix has not; it stays out of date until
  // MRIreInitCache runs.
  EXPECT_EQ(std::memcmp(&before, v->i_to_r, sizeof(_am)), 0);
}
