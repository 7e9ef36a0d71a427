/*
 * Checks volume operations on small volumes built in memory, comparing voxels, printed text,
 * return codes and Gerror with values worked out by hand. Helpers fill volumes with numbers
 * computed from the voxel's position, so a misplaced voxel shows up as a wrong number. Volumes and
 * transforms are mostly held by owning wrappers that free them at scope end, while matrices are
 * freed by hand. The resampling and vol2vol parts also share geometry builders, and helpers that
 * capture stdout or stderr around a call.
 */
#include "mri2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <unistd.h>

#include "log.h"
#include "matrix.h"
#include "test_files.h"

namespace {

// The extents differ from each other, so a loop or stride with two axes swapped lands on another
// voxel. Several expectations spell these numbers out, among them the dump text, the size messages
// and the corner voxel (22, 16, 10, 2), and must change along with them.
constexpr int W = 23, H = 17, D = 11, F = 3;

using Volume = kqtest::Owned<MRI, MRIfree>;

// Gives each voxel its own number while c, r and s stay below 100. The largest code on the W x H x
// D x F grid is 22 + 1600 + 100000 + 2000000 = 2101622, below 2^24, so a float holds it exactly.
// For MRI_INT16 the grid must be small: 5x3x2 with one frame ends at 10204.
float code(int c, int r, int s, int f) { return c + 100.0f * r + 10000.0f * s + 1e6f * f; }

// Returns a volume that the caller must free; the tests hand it straight to a Volume.
MRI *codedVolume(int type, int w, int h, int d, int f) {
  MRI *m = MRIallocSequence(w, h, d, type, f);
  for (int k = 0; k < f; k++)
    for (int s = 0; s < d; s++)
      for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) MRIsetVoxVal(m, c, r, s, k, code(c, r, s, k));
  return m;
}

}  // namespace

TEST(mri2, ReshapeKeepsLinearOrder) {
  Volume src(codedVolume(MRI_INT, 4, 4, 4, 1));
  // The repetition time has to reach the reshaped volume too, not just the voxels.
  src->tr = 3;
  Volume dst(mri_reshape(src, 16, 4, 1, 1));
  ASSERT_NE(dst.p, nullptr);
  EXPECT_EQ(dst->width, 16);
  EXPECT_EQ(dst->tr, 3);
  // Linear position 37 of the result is column 5 of row 2; in the source it
  // is column 1, row 1, slice 2.
  EXPECT_EQ(MRIgetVoxVal(dst, 5, 2, 0, 0), code(1, 1, 2, 0));

  // Folds rows into columns, slices into rows and frames into slices, which keeps the linear
  // order. Column 5 + 7 * 23 = 166 of row 3, slice 2 is therefore source voxel (5, 7) of slice 3,
  // frame 2.
  Volume frames(codedVolume(MRI_FLOAT, W, H, D, F));
  Volume flat(mri_reshape(frames, W * H, D, F, 1));
  ASSERT_NE(flat.p, nullptr);
  EXPECT_EQ(MRIgetVoxVal(flat, 5 + 7 * W, 3, 2, 0), code(5, 7, 3, 2));

  // 4 * 4 * 3 is 48 elements against 64 in the source, so the call returns null and reports both
  // counts on stdout.
  testing::internal::CaptureStdout();
  EXPECT_EQ(mri_reshape(src, 4, 4, 3, 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: mri_reshape: number of elements cannot change\n  nv1 = 64, nv1 = 48\n");
}

TEST(mri2, ReshapeMovesInt64VoxelsWhole) {
  Volume src(MRIallocSequence(3, 2, 2, MRI_INT64, 1));
  // The value is odd and needs 57 bits. A double keeps 53, so a copy that went through floating
  // point would change the low digits. Column 2, row 1, slice 1 of a 3x2x2 volume is linear
  // position 2 + 3 + 6 = 11, the last column of the result.
  reinterpret_cast<int64_t *>(src->rows[1][1])[2] = 0x123456789abcdefLL;
  Volume dst(mri_reshape(src, 12, 1, 1, 1));
  EXPECT_EQ(reinterpret_cast<int64_t *>(dst->rows[0][0])[11], 0x123456789abcdefLL);
}

TEST(mri2, LimitsAndValueRange) {
  Volume v(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  MRIsetAllVoxels(v, 20000);
  float lo = 0, hi = 0;
  // MRIvalRange reports a minimum of 10000 here although each voxel holds 20000, whereas MRIlimits
  // takes its start from the data and gives 20000 for both ends. The two are not interchangeable
  // for volumes whose values all lie above 10000.
  MRIvalRange(v, &lo, &hi);
  EXPECT_EQ(lo, 10000);
  EXPECT_EQ(hi, 20000);
  MRIlimits(v, &lo, &hi);
  EXPECT_EQ(lo, 20000);
  EXPECT_EQ(hi, 20000);
  // One extreme sits in the very last voxel of the last frame and the other inside frame 1, so a
  // scan that stops early or looks at frame 0 alone misses them.
  MRIsetVoxVal(v, W - 1, H - 1, D - 1, F - 1, 30000);
  MRIsetVoxVal(v, 1, 2, 3, 1, -5);
  MRIlimits(v, &lo, &hi);
  EXPECT_EQ(lo, -5);
  EXPECT_EQ(hi, 30000);

  // Types scanned through the accessors give the same answer.
  Volume big(codedVolume(MRI_INT64, W, H, D, F));
  MRIvalRange(big, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, code(W - 1, H - 1, D - 1, F - 1));
  Volume s(codedVolume(MRI_INT16, 5, 3, 2, 1));
  MRIvalRange(s, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 10204);
  // MRIlimits walks the same rows, starting from the first voxel.
  MRIlimits(big, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, code(W - 1, H - 1, D - 1, F - 1));
  // Overwrites the voxel that held the maximum 10204. The largest code left is its neighbour in
  // column 3, 10203, and the minimum becomes -300.
  MRIsetVoxVal(s, 4, 2, 1, 0, -300);
  MRIlimits(s, &lo, &hi);
  EXPECT_EQ(lo, -300);
  EXPECT_EQ(hi, 10203);

  // A header without voxels and a null volume both leave the caller's limits as they were, so
  // callers must initialise them.
  Volume hdr(MRIallocHeader(W, H, D, MRI_FLOAT, 1));
  lo = hi = 7;
  MRIlimits(hdr, &lo, &hi);
  MRIlimits(nullptr, &lo, &hi);
  EXPECT_EQ(lo, 7);
  EXPECT_EQ(hi, 7);
}

TEST(mri2, BoundingBox) {
  for (int type : {MRI_UCHAR, MRI_INT, MRI_FLOAT, MRI_INT16, MRI_UINT16}) {
    SCOPED_TRACE(type);
    // The three extents differ and the volume has a second frame, so both a swapped axis and a
    // scan across frames change the box.
    Volume v(MRIallocSequence(10, 12, 14, type, 2));
    MRIsetVoxVal(v, 2, 3, 4, 0, 100);
    MRIsetVoxVal(v, 9, 9, 9, 1, 100);  // frame 1 does not count
    MRI_REGION box;
    ASSERT_EQ(MRIboundingBox(v, 50, &box), 0);
    EXPECT_EQ(box.x, 2);
    EXPECT_EQ(box.y, 3);
    EXPECT_EQ(box.z, 4);
    EXPECT_EQ(box.dx, 1);
    EXPECT_EQ(box.dy, 1);
    EXPECT_EQ(box.dz, 1);
    // The box now spans both voxels above 50, with sizes counted inclusively: columns 2 to 5 give
    // dx = 5 - 2 + 1 = 4, rows 1 to 3 give 3 and slices 4 to 8 give 5.
    MRIsetVoxVal(v, 5, 1, 8, 0, 60);
    MRIboundingBox(v, 50, &box);
    EXPECT_EQ(box.x, 2);
    EXPECT_EQ(box.y, 1);
    EXPECT_EQ(box.z, 4);
    EXPECT_EQ(box.dx, 4);
    EXPECT_EQ(box.dy, 3);
    EXPECT_EQ(box.dz, 5);
    // With nothing above the threshold the call still returns 0, and the box is recognisable by
    // its negative sizes. The lower bound stays at the last index and the upper at 0, so x is 9
    // and dx = 0 - 9 + 1 = -8.
    MRIboundingBox(v, 100, &box);  // strictly greater only
    EXPECT_EQ(box.x, 9);
    EXPECT_EQ(box.y, 11);
    EXPECT_EQ(box.z, 13);
    EXPECT_EQ(box.dx, -8);
    EXPECT_EQ(box.dy, -10);
    EXPECT_EQ(box.dz, -12);
  }
  Volume rgb(MRIalloc(4, 5, 6, MRI_PACKED_RGB));
  MRI_REGION box;
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIboundingBox(rgb, 0, &box), ERROR_NOT_SUPPORTED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MRIboundingBox: unsupported type 9"),
            std::string::npos);
  // The refusal does not leave the box alone: x holds the last column and dz the full depth.
  // Callers have to look at the return code before using it.
  EXPECT_EQ(box.x, 3);
  EXPECT_EQ(box.dz, 6);
}

TEST(mri2, MeanFrameThresh) {
  Volume v(MRIallocSequence(4, 3, 2, MRI_FLOAT, 2));
  MRIsetVoxVal(v, 0, 0, 0, 0, 10);
  MRIsetVoxVal(v, 3, 2, 1, 0, 20);
  MRIsetVoxVal(v, 1, 1, 1, 0, 9.5f);
  MRIsetVoxVal(v, 1, 1, 0, 1, 100);  // frame 1 is never read
  // Asks for frame 1 but gets the mean of frame 0: (10 + 20) / 2 = 15, where frame 1 would give
  // 100. The threshold is inclusive, since 10 counts and 9.5 does not.
  EXPECT_DOUBLE_EQ(MRImeanFrameThresh(v, 1, 10), 15);
  // No voxel of frame 0 reaches 50, and a mean over no voxels is NaN, not 0. Zero is what the
  // out-of-range frame below returns, together with a message.
  EXPECT_TRUE(std::isnan(MRImeanFrameThresh(v, 0, 50)));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRImeanFrameThresh(v, 2, 10), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MRImeanFrame: frame 2 out of bounds (2)"),
            std::string::npos);
}

TEST(mri2, FrameMax) {
  Volume v(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  MRIsetAllVoxels(v, 1);
  MRIsetVoxVal(v, 3, 4, 5, 1, -5);
  MRIsetVoxVal(v, 6, 7, 8, 1, 3);
  int c = -1, r = -1, s = -1;
  // The fourth argument picks the comparison. 0 compares magnitudes but returns the signed value,
  // so -5 beats 3; 1 looks for the largest value and -1 for the smallest. Another number, such as
  // 7 below, lets no voxel replace the first one.
  EXPECT_EQ(MRIframeMax(v, 1, nullptr, 0, &c, &r, &s), -5);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(r, 4);
  EXPECT_EQ(s, 5);
  EXPECT_EQ(MRIframeMax(v, 1, nullptr, 1, &c, &r, &s), 3);
  EXPECT_EQ(c, 6);
  EXPECT_EQ(MRIframeMax(v, 1, nullptr, -1, &c, &r, &s), -5);
  EXPECT_EQ(MRIframeMax(v, 1, nullptr, 7, &c, &r, &s), 1);  // first voxel
  EXPECT_EQ(c, 0);
  // Ties keep the earlier voxel (column outermost).
  EXPECT_EQ(MRIframeMax(v, 0, nullptr, 1, &c, &r, &s), 1);
  EXPECT_EQ(c + r + s, 0);

  Volume mask(MRIalloc(W, H, D, MRI_UCHAR));
  // Leaves a single voxel inside the mask, so the -5 at (3, 4, 5), larger in magnitude, no longer
  // competes with the 3.
  MRIsetVoxVal(mask, 6, 7, 8, 0, 1);
  EXPECT_EQ(MRIframeMax(v, 1, mask, 0, &c, &r, &s), 3);
  EXPECT_EQ(s, 8);
  Volume empty(MRIalloc(W, H, D, MRI_UCHAR));
  // With an empty mask the result is 0 and the position is not written. The -9 shows that, and a
  // caller that did not initialise c, r and s could not tell.
  c = r = s = -9;
  EXPECT_EQ(MRIframeMax(v, 1, empty, 0, &c, &r, &s), 0);
  EXPECT_EQ(c, -9);

  testing::internal::CaptureStdout();
  // F is one past the last frame index. The returned 1 could also be a voxel value, so the message
  // on stdout is what tells the refusal apart.
  EXPECT_EQ(MRIframeMax(v, F, nullptr, 0, &c, &r, &s), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: MRIframeMax(): input frame 3 is too large");
}

TEST(mri2, Dump) {
  Volume v(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  std::snprintf(v->fname, sizeof(v->fname), "%s", "brain.qvz");
  char *buf = nullptr;
  size_t len = 0;
  // The stream allocates the buffer itself. buf and len are dependable only after a flush or
  // fclose, hence the string is built after closing, and the buffer must then be released with
  // free.
  FILE *fp = open_memstream(&buf, &len);
  ASSERT_EQ(MRIdump(v, fp), 0);
  std::fclose(fp);
  const std::string out(buf, len);
  free(buf);
  // rfind with start position 0 can match only at the beginning, so this demands that the dump
  // opens with these lines. The checks below accept their text anywhere.
  EXPECT_EQ(out.rfind(" fname = brain.qvz\nheight = 17\n width = 23\n depth = 11\nnframe = 3\n", 0),
            0u);
  EXPECT_NE(out.find("  xnum = 23\n  ynum = 17\n"), std::string::npos);
  EXPECT_NE(out.find(" x ras = -1.000000 0.000000 0.000000\n"), std::string::npos);
  EXPECT_NE(out.find("det(xyz_ras) = -1.000000\n"), std::string::npos);
  EXPECT_NE(out.find("ras_good_flag = 1\nbrightness = 1\nsubject_name = \n"), std::string::npos);
  // A volume that was given no registration gets no such line at all, rather than an empty one.
  EXPECT_EQ(out.find("register_mat"), std::string::npos);
}

TEST(mri2, ReverseSliceOrder) {
  Volume src(codedVolume(MRI_FLOAT, W, H, D, F));
  // The matrix rows are counted from 1, so frame f has its b-value in rptr[f + 1][1] and its
  // vector in row f + 1.
  src->bvals = MatrixAlloc(F, 1, MATRIX_TYPE_REAL);
  src->bvecs = MatrixAlloc(F, 3, MATRIX_TYPE_REAL);
  for (int f = 1; f <= F; f++) {
    src->bvals->rptr[f][1] = 1000.0f * f;
    src->bvecs->rptr[f][2] = 0.5f * f;
  }
  src->bvec_space = 2;
  Volume out(MRIreverseSliceOrder(src, nullptr));
  ASSERT_NE(out.p, nullptr);
  // Slice s lands in slice D - 1 - s of the same frame: 0 goes to 10, and the middle slice 5 stays
  // where it is. The per-frame b-values and vectors keep their order, because only slices are
  // turned round, and c_s is carried over unchanged.
  for (int f = 0; f < F; f++)
    for (int s = 0; s < D; s++) EXPECT_EQ(MRIgetVoxVal(out, 4, 5, D - 1 - s, f), code(4, 5, s, f));
  EXPECT_EQ(out->bvals->rptr[3][1], 3000);
  EXPECT_EQ(out->bvecs->rptr[2][2], 1);
  EXPECT_EQ(out->bvec_space, 2);
  EXPECT_EQ(out->c_s, src->c_s);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MRIreverseSliceOrder(src, src), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: MRIreverseSliceOrder: cannot be done in-place\n");
}

TEST(mri2, MultiplyConst) {
  Volume src(codedVolume(MRI_INT16, 5, 4, 3, 2));
  // Without a destination the result is a float volume, whatever the source type, so halves
  // survive. Only frame 0 is compared: codes of frame 1 start at 1000000, which is outside the
  // MRI_INT16 range.
  Volume out(MRImultiplyConst(src, 0.5, nullptr));
  EXPECT_EQ(out->type, MRI_FLOAT);
  EXPECT_EQ(out->nframes, 2);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(out, 3, 2, 1, 0), 0.5f * code(3, 2, 1, 0));
  // In place, an integer volume rounds the products.
  MRImultiplyConst(src, 0.5, src);
  EXPECT_EQ(MRIgetVoxVal(src, 3, 0, 0, 0), 2);  // 1.5 -> 2
}

TEST(mri2, SmallerDestinationsAreRefused) {
  Volume src(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  // One slice short is enough for refusal. Both calls return null and write to the same stderr
  // capture, which is why the two messages are searched for in one string.
  Volume small(MRIallocSequence(W, H, D - 1, MRI_FLOAT, F));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRImultiplyConst(src, 2, small), nullptr);
  EXPECT_EQ(MRIreverseSliceOrder(src, small), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MRImultiplyConst: destination smaller than source"), std::string::npos);
  EXPECT_NE(err.find("MRIreverseSliceOrder: destination smaller than source"), std::string::npos);
  // A header without voxels is accepted by MRIboundingBox and gives the same inverted box as a
  // volume with nothing above the threshold: x = 9 and dx = -8 for ten columns.
  Volume hdr(MRIallocHeader(10, 12, 14, MRI_UCHAR, 1));
  MRI_REGION box;
  ASSERT_EQ(MRIboundingBox(hdr, 0, &box), 0);
  EXPECT_EQ(box.x, 9);
  EXPECT_EQ(box.dx, -8);
}

TEST(mri2, ReplaceValues) {
  // Float: every frame, within 2^-23 of in_val; a new clone when dst is null.
  Volume f(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  MRIsetVoxVal(f, 1, 2, 3, 0, 7);
  MRIsetVoxVal(f, 4, 5, 6, 2, 7);
  // 0.001 away from 7 is far outside the tolerance of 2^-23, about 0.00000012, so this voxel must
  // keep its value.
  MRIsetVoxVal(f, 0, 0, 0, 1, 7.001f);
  Volume g(MRIreplaceValues(f, nullptr, 7, -2.5f));
  ASSERT_NE(g.p, nullptr);
  EXPECT_EQ(g->type, MRI_FLOAT);
  EXPECT_EQ(g->nframes, F);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(g, 1, 2, 3, 0), -2.5f);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(g, 4, 5, 6, 2), -2.5f);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(g, 0, 0, 0, 1), 7.001f);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(f, 1, 2, 3, 0), 7);  // source untouched
  // In place, and converted to the destination's type.
  Volume s(MRIallocSequence(W, H, D, MRI_INT16, F));
  // The comparison uses the float source and the rounding comes on storing: matches receive 3.6,
  // kept as 4, while 7.001 does not match and is kept as 7. The next call then finds those 4s with
  // source and destination being the same volume.
  EXPECT_EQ(MRIreplaceValues(f, s, 7, 3.6f), s.p);
  EXPECT_EQ(MRIgetVoxVal(s, 4, 5, 6, 2), 4);
  EXPECT_EQ(MRIgetVoxVal(s, 0, 0, 0, 1), 7);
  EXPECT_EQ(MRIreplaceValues(s, s, 4, 9), s.p);
  EXPECT_EQ(MRIgetVoxVal(s, 1, 2, 3, 0), 9);

  // Bytes: values rounded; frame 0 only; a value beyond a byte matches none.
  Volume b(MRIallocSequence(W, H, D, MRI_UCHAR, 2));
  MRIsetVoxVal(b, 2, 2, 2, 0, 255);
  MRIsetVoxVal(b, 3, 3, 3, 0, 44);
  MRIsetVoxVal(b, 2, 2, 2, 1, 255);
  // Both values are rounded before the byte comparison, 254.6 to 255 and 0.4 to 0, so the 255 in
  // frame 0 becomes 0.
  Volume c(MRIreplaceValues(b, nullptr, 254.6f, 0.4f));
  EXPECT_EQ(MRIgetVoxVal(c, 2, 2, 2, 0), 0);
  EXPECT_EQ(MRIgetVoxVal(c, 3, 3, 3, 0), 44);
  EXPECT_EQ(MRIgetVoxVal(c, 2, 2, 2, 1), 0);  // the clone's later frames are not written
  EXPECT_EQ(MRIgetVoxVal(b, 2, 2, 2, 0), 255);
  // 300 - 256 is 44, the value stored at (3, 3, 3). Although nothing matches, frame 0 is still
  // copied from b, which turns the 0 at (2, 2, 2) left by the earlier call back into 255.
  MRIreplaceValues(b, c, 300, 1);  // 300 is no byte: must not wrap onto 44
  EXPECT_EQ(MRIgetVoxVal(c, 3, 3, 3, 0), 44);
  EXPECT_EQ(MRIgetVoxVal(c, 2, 2, 2, 0), 255);
  MRIreplaceValuesUchar(b, c, 44, 45);
  EXPECT_EQ(MRIgetVoxVal(c, 3, 3, 3, 0), 45);
  // A byte source into a float destination takes the general path.
  Volume fl(MRIallocSequence(W, H, D, MRI_FLOAT, 2));
  // Unlike the byte-to-byte path, this one also handles the later frames: the 255 read here sits
  // in frame 1.
  MRIreplaceValuesUchar(b, fl, 255, 1);
  EXPECT_EQ(MRIgetVoxVal(fl, 2, 2, 2, 1), 1);
}

TEST(mri2, ReplaceValuesRefusesOtherGrids) {
  const struct {
    int w, h, d;
    const char *text;
  } cases[] = {{W, H + 1, D, "volume1 height=17 != volume2 height=18."},
               {W + 1, H, D, "volume1 width=23 != volume2 width=24."},
               {W, H, D - 1, "volume1 depth=11 != volume2 depth=10."}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The mismatch ends the process, so the statement runs in a child whose exit code and stderr
    // are examined. googletest matches the pattern against stderr alone; without the dup2 the size
    // line on stdout would not be seen. The volumes are created inside the child's block for the
    // same reason.
    EXPECT_EXIT(
        {
          Volume src(MRIalloc(W, H, D, MRI_FLOAT));
          Volume dst(MRIalloc(c.w, c.h, c.d, MRI_FLOAT));
          dup2(2, 1);  // the size line goes to stdout
          MRIreplaceValues(src, dst, 0, 1);
        },
        testing::ExitedWithCode(252), c.text);
  }
  // Fewer destination frames than source frames would be written past the end.
  EXPECT_EXIT(
      {
        Volume src(MRIallocSequence(W, H, D, MRI_FLOAT, 2));
        Volume dst(MRIalloc(W, H, D, MRI_FLOAT));
        MRIreplaceValues(src, dst, 0, 1);
      },
      testing::ExitedWithCode(252), "src and dst dimensions differ|frames");
}

// --- type change ---------------------------------------------------------------

namespace {
// A float volume whose voxels run 0, step, 2 step ... in storage order.
MRI *rampVolume(int w, int h, int d, int f, float step) {
  MRI *m = MRIallocSequence(w, h, d, MRI_FLOAT, f);
  // The value grows by repeated addition, with columns running fastest. Whole steps stay exact at
  // the sizes used here, while a step like 1.001 gathers rounding, so expectations for it read the
  // source voxel or the limits instead of multiplying.
  float v = 0;
  for (int k = 0; k < f; k++)
    for (int s = 0; s < d; s++)
      for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++, v += step) MRIsetVoxVal(m, c, r, s, k, v);
  return m;
}
}  // namespace

TEST(mri2, ChangeTypeWideningCopiesSilently) {
  const struct {
    int from, to;
  } pairs[] = {{MRI_UCHAR, MRI_FLOAT}, {MRI_UCHAR, MRI_INT16}, {MRI_UCHAR, MRI_INT64},
               {MRI_INT16, MRI_INT},   {MRI_INT16, MRI_FLOAT}, {MRI_INT, MRI_INT64},
               {MRI_INT64, MRI_INT},   {MRI_INT, MRI_FLOAT}};
  for (const auto &p : pairs) {
    SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to));
    Volume src(MRIallocSequence(W, H, D, p.from, 2));
    // The largest value is 22 + 16 + 10 + 1 = 49, which each listed type can hold, also when going
    // down from MRI_INT64 to MRI_INT. With nothing to clip, the last argument 0 still copies
    // without scaling or printing.
    for (int f = 0; f < 2; f++)
      for (int s = 0; s < D; s++)
        for (int r = 0; r < H; r++)
          for (int c = 0; c < W; c++) MRIsetVoxVal(src, c, r, s, f, (c + r + s + f) % 200);
    src->xsize = 2.5f;
    testing::internal::CaptureStdout();
    Volume dst(MRIchangeType(src, p.to, 0, 1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(dst.p, nullptr);
    EXPECT_EQ(dst->type, p.to);
    EXPECT_EQ(dst->nframes, 2);
    EXPECT_FLOAT_EQ(dst->xsize, 2.5f);
    for (int f = 0; f < 2; f++)
      for (int s = 0; s < D; s++)
        for (int r = 0; r < H; r++)
          for (int c = 0; c < W; c++)
            ASSERT_EQ(MRIgetVoxVal(dst, c, r, s, f), MRIgetVoxVal(src, c, r, s, f));
  }
}

TEST(mri2, ChangeTypeNoScaleWarnsOrCopies) {
  // Runs up to 309, past the byte limit of 255. A last argument of 1 prints a warning and 2 says
  // nothing, but the voxels come out the same: values that fit are kept, so 7 and 31 are
  // unchanged, and 309 is clipped to 255.
  Volume src(rampVolume(31, 10, 1, 1, 1));  // 0 .. 309
  const struct {
    int noScale;
    bool warns;
  } cases[] = {{1, true}, {2, false}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.noScale);
    testing::internal::CaptureStdout();
    Volume dst(MRIchangeType(src, MRI_UCHAR, 0, 1, k.noScale));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(dst.p, nullptr);
    if (k.warns)
      EXPECT_EQ(out,
                "******* WARNING - forcing scaling of values to prevent cropping of input [ 0, "
                "309]\n***** DISABLING forcing and not doing scaling ********\n");
    else
      EXPECT_EQ(out, "");
    EXPECT_EQ(MRIgetVoxVal(dst, 7, 0, 0, 0), 7);
    EXPECT_EQ(MRIgetVoxVal(dst, 30, 9, 0, 0), 255);  // 309 saturates
    EXPECT_EQ(MRIgetVoxVal(dst, 0, 1, 0, 0), 31);
  }
  // Values that fit the target copy without a word.
  Volume small(rampVolume(10, 10, 1, 1, 1));
  testing::internal::CaptureStdout();
  Volume dst(MRIchangeType(small, MRI_INT16, 0, 1, 1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(MRIgetVoxVal(dst, 9, 9, 0, 0), 99);
}

TEST(mri2, ChangeTypeHistogramScalesRobustRange) {
  Volume src(rampVolume(10, 10, 10, 1, 1.001f));  // 0 .. about 1000
  float lo, hi;
  // The limits are taken from the source because the expected message prints them with %g.
  // Computing them as 999 * 1.001 could differ from the accumulated float.
  MRIlimits(src, &lo, &hi);
  testing::internal::CaptureStdout();
  Volume dst(MRIchangeType(src, MRI_UCHAR, 0, 1, 0));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(dst.p, nullptr);
  char want[256];
  std::snprintf(want, sizeof want,
                "MRIchangeType: Building histogram %g %g %d, flo=%g, fhi=%g, dest_type=%d\n", lo,
                hi, 1000, 0.0, 1.0, MRI_UCHAR);
  EXPECT_EQ(out, want);
  // f_low 0: new minimum is the minimum; f_high 1: high bin 999, so the new
  // maximum is min + 999 bin widths.
  const double width = (hi - lo) / 1000.0, newMax = 999 * width + lo;
  EXPECT_EQ(MRIgetVoxVal(dst, 0, 0, 0, 0), 0);
  const float v = MRIgetVoxVal(src, 5, 3, 2, 0);
  EXPECT_EQ(MRIgetVoxVal(dst, 5, 3, 2, 0), std::round(v * 255 / newMax));
  EXPECT_EQ(MRIgetVoxVal(dst, 9, 9, 9, 0), 255);

  // Cutting 10 % at the bottom moves the new minimum up by about 100.
  testing::internal::CaptureStdout();
  Volume cut(MRIchangeType(src, MRI_UCHAR, 0.1f, 1, 0));
  testing::internal::GetCapturedStdout();
  ASSERT_NE(cut.p, nullptr);
  EXPECT_EQ(MRIgetVoxVal(cut, 9, 9, 0, 0), 0);   // value 99.1, below the cut
  // With the range now running from about 100 to 999, this voxel becomes roughly (200.2 - 100) *
  // 255 / 899 = 28, whereas values under the new minimum are clipped to 0.
  EXPECT_GT(MRIgetVoxVal(cut, 0, 0, 2, 0), 0);   // value 200.2
}

TEST(mri2, ChangeTypeEmptyRobustRangeIsRefused) {
  Volume src(rampVolume(10, 10, 1, 1, 1));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Everything cut at the bottom and nearly everything at the top.
  MRI *dst = MRIchangeType(src, MRI_UCHAR, 1, 0.01f, 0);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dst, nullptr);
  EXPECT_NE(err.find("MRIchangeType(): after hist: src_min = "), std::string::npos) << err;
  EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);
}

TEST(mri2, ChangeTypeSameTypeIsACopy) {
  Volume src(codedVolume(MRI_FLOAT, W, H, D, F));
  Volume dst(MRIchangeType(src, MRI_FLOAT, 0, 1, 0));
  ASSERT_NE(dst.p, nullptr);
  // It has to be a separate volume: src and dst each free what they hold, and a shared pointer
  // would be freed twice.
  EXPECT_NE(dst.p, src.p);
  EXPECT_EQ(MRIgetVoxVal(dst, 22, 16, 10, 2), code(22, 16, 10, 2));
}

TEST(mri2, SeqChangeTypeKeepsFramesWithFreshRecords) {
  Volume src(codedVolume(MRI_FLOAT, W, H, D, F));
  // Marks two source frame records so that copying them would show. The converted volume must have
  // blank ones instead: kind 0 and an allocated matrix filled with zeros.
  src->frames[1].matrix->rptr[1][1] = 7;
  src->frames[2].kind = 1;
  // The last argument 2 requests a plain copy. Codes up to 2101622 fit MRI_INT, so they can be
  // compared directly afterwards.
  Volume dst(MRISeqchangeType(src, MRI_INT, 0, 1, 2));
  ASSERT_NE(dst.p, nullptr);
  EXPECT_EQ(dst->depth, D);
  EXPECT_EQ(dst->nframes, F);
  // Totals are 23 * 17 * 11 = 4301 voxels per frame and 12903 over three frames. Both the source
  // and the result must show the real depth and frame count, not frames counted as extra slices.
  EXPECT_EQ(dst->total_voxels, int64_t(W) * H * D * F);
  EXPECT_EQ(dst->frame_stride, int64_t(W) * H * D);
  EXPECT_EQ(src->depth, D);
  EXPECT_EQ(src->nframes, F);
  for (int f = 0; f < F; f++) {
    EXPECT_EQ(dst->frames[f].kind, 0);
    ASSERT_NE(dst->frames[f].matrix, nullptr);
    for (int i = 1; i <= 4; i++)
      for (int j = 1; j <= 4; j++) EXPECT_EQ(dst->frames[f].matrix->rptr[i][j], 0);
  }
  for (int f = 0; f < F; f++)
    EXPECT_EQ(MRIgetVoxVal(dst, 21, 15, 9, f), code(21, 15, 9, f));
}

TEST(mri2, SeqChangeTypeUsesOneHistogramForAllFrames) {
  // Frame 0 holds 0 .. 99, frame 1 100 .. 199: one range over both.
  Volume src(rampVolume(10, 10, 1, 2, 1));
  testing::internal::CaptureStdout();
  Volume dst(MRISeqchangeType(src, MRI_UCHAR, 0, 1, 0));
  testing::internal::GetCapturedStdout();
  ASSERT_NE(dst.p, nullptr);
  EXPECT_EQ(MRIgetVoxVal(dst, 0, 0, 0, 0), 0);
  EXPECT_EQ(MRIgetVoxVal(dst, 9, 9, 0, 1), 255);
  // Over the joint range 0 to 199, the 100 becomes about 128 and the 99 of frame 0 about 127. With
  // a histogram per frame they would be 0 and 255, which these two bounds exclude.
  EXPECT_GT(MRIgetVoxVal(dst, 0, 0, 0, 1), 100);
  EXPECT_LT(MRIgetVoxVal(dst, 9, 9, 0, 0), 150);
}

TEST(mri2, ChangeTypeRefusesTypesWithoutValues) {
  Volume src(rampVolume(4, 4, 4, 1, 1));
  // Refused are two target types and, further down, a source that has only a header. Each returns
  // null even with the last argument 2, which otherwise asks for a plain copy.
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIchangeType(src, MRI_BITMAP, 0, 1, 2), nullptr);
  EXPECT_EQ(MRIchangeType(src, 8, 0, 1, 2), nullptr);
  Volume empty(MRIallocHeader(4, 4, 4, MRI_FLOAT, 1));
  EXPECT_EQ(MRIchangeType(empty, MRI_UCHAR, 0, 1, 2), nullptr);
  testing::internal::GetCapturedStderr();
}

// ------------------------------------------------------------- resampling

namespace {

// Direction cosines (columns, rows, slices), voxel sizes and centre.
struct Geometry {
  // Each triple is in R, A, S order: x[1] is how far the column axis points towards A. The sizes,
  // in contrast, are per column, row and slice step.
  float x[3], y[3], z[3];
  float size[3];
  float c[3];
};

const Geometry kAligned = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {0, 0, 0}};

void setGeometry(MRI *m, const Geometry &g) {
  m->x_r = g.x[0], m->x_a = g.x[1], m->x_s = g.x[2];
  m->y_r = g.y[0], m->y_a = g.y[1], m->y_s = g.y[2];
  m->z_r = g.z[0], m->z_a = g.z[1], m->z_s = g.z[2];
  m->xsize = g.size[0], m->ysize = g.size[1], m->zsize = g.size[2];
  m->c_r = g.c[0], m->c_a = g.c[1], m->c_s = g.c[2];
  m->ras_good_flag = 1;
  // Has to follow the assignments, so that what the volume caches from its geometry matches the
  // new fields. The flag above is needed as well, since MRIresample refuses a source whose
  // orientation is unknown.
  MRIreInitCache(m);
}

// Small coded values, so blends stay exact enough for integer types.
float small(int c, int r, int s, int f) { return 1 + c + 3.0f * r + 7.0f * s + 11.0f * f; }

MRI *smallVolume(int type, int w, int h, int d, int f, const Geometry &g) {
  // The values rise by 1, 3, 7 and 11 per step, so they are linear in the position and a trilinear
  // blend can be predicted exactly. On the W x H x D x F grid the largest is 163, which still fits
  // a byte.
  MRI *m = MRIallocSequence(w, h, d, type, f);
  for (int k = 0; k < f; k++)
    for (int s = 0; s < d; s++)
      for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) MRIsetVoxVal(m, c, r, s, k, small(c, r, s, k));
  setGeometry(m, g);
  return m;
}

// A header-only volume of another grid placed so that its voxel (0, 0, 0)
// lies at the scanner position of source voxel p.
MRI *templateAt(const MRI *src, int w, int h, int d, int nframes, const double p[3],
                const float size[3] = nullptr) {
  MRI *t = MRIallocHeader(w, h, d, src->type, nframes);
  Geometry g = kAligned;
  if (size)
    for (int i = 0; i < 3; i++) g.size[i] = size[i];
  setGeometry(t, g);
  // Multiplies p by the source's voxel-to-scanner matrix, whose rptr indices start at 1, and hands
  // the result to MRIp0ToCRAS as the position of voxel 0. That call must come after setGeometry,
  // which resets the centre to 0. The matrix belongs to this function and is freed here.
  MATRIX *v2r = extract_i_to_r(src);
  double ras[3];
  for (int i = 0; i < 3; i++)
    ras[i] = v2r->rptr[i + 1][1] * p[0] + v2r->rptr[i + 1][2] * p[1] + v2r->rptr[i + 1][3] * p[2] +
             v2r->rptr[i + 1][4];
  MatrixFree(&v2r);
  MRIp0ToCRAS(t, ras[0], ras[1], ras[2]);
  return t;
}

std::string capturedErr(const std::function<void()> &f) {
  // googletest allows one capture per stream at a time, so f must not capture stderr itself.
  // Capturing stdout around it is fine, and the refusal checks nest the two helpers that way.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

std::string capturedOut(const std::function<void()> &f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

bool has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

}  // namespace

TEST(mri2, ResampleIntoOwnGeometryReproducesVoxels) {
  // An exact identity (axis-aligned, power-of-two sizes) reproduces every
  // code; an oblique geometry gives an identity up to rounding, which the
  // nearest corner still reproduces exactly.
  const Geometry oblique = {{0.8660254f, 0.5f, 0},
                            {-0.5f, 0.8660254f, 0},
                            {0, 0, 1},
                            {1.5f, 2, 0.75f},
                            {10, -5, 3}};
  const Geometry straight = {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}, {2, 0.5f, 1}, {4, 8, -16}};
  const struct {
    const Geometry *g;
    int type, code;
    double tol;
  } cases[] = {
      {&straight, MRI_UCHAR, INTERP_NEAREST, 0},   {&straight, MRI_INT16, INTERP_TRILINEAR, 0},
      {&straight, MRI_FLOAT, INTERP_WEIGHTED, 0},  {&straight, MRI_INT64, INTERP_NEAREST, 0},
      {&straight, MRI_FLOAT, INTERP_CUBIC, 0},     {&straight, MRI_FLOAT, INTERP_SINC, 1e-4},
      {&straight, MRI_FLOAT, INTERP_CUBIC_BSPLINE, 1e-3},
      {&oblique, MRI_UINT16, INTERP_NEAREST, 0},   {&oblique, MRI_FLOAT, INTERP_NEAREST, 0},
      {&oblique, MRI_FLOAT, INTERP_TRILINEAR, 1e-3}, {&oblique, MRI_INT, INTERP_TRILINEAR, 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << k.type << " code " << k.code);
    Volume src(smallVolume(k.type, W, H, D, F, *k.g));
    // Source and template disagree on purpose in type, tr and name, to show where each field comes
    // from: the voxel type and tr from the source, the grid, placement and fname from the
    // template. The template's tr is set after MRIcopyHeader so that the copy cannot overwrite it.
    src->tr = 2.5f;
    Volume tmpl(MRIallocHeader(W, H, D, MRI_UCHAR, F));
    MRIcopyHeader(src, tmpl);
    tmpl->tr = 9;
    std::snprintf(tmpl->fname, sizeof tmpl->fname, "%s", "template.qvx");
    Volume out(MRIresample(src, tmpl, k.code));
    ASSERT_NE(out.p, nullptr);
    EXPECT_EQ(out->type, k.type);
    EXPECT_EQ(out->nframes, F);
    EXPECT_EQ(out->tr, 2.5f);  // acquisition parameters from the source
    EXPECT_STREQ(out->fname, "template.qvx");
    EXPECT_EQ(out->ras_good_flag, 1);
    EXPECT_NEAR(out->x_r, src->x_r, 1e-5);
    EXPECT_NEAR(out->y_a, src->y_a, 1e-5);
    EXPECT_NEAR(out->c_r, src->c_r, 1e-4);
    EXPECT_NEAR(out->c_s, src->c_s, 1e-4);
    for (int f = 0; f < F; f++)
      for (int s = 0; s < D; s++)
        for (int r = 0; r < H; r++)
          for (int c = 0; c < W; c++) {
            const float want = MRIgetVoxVal(src, c, r, s, f), got = MRIgetVoxVal(out, c, r, s, f);
            // A tolerance of 0 demands bit-for-bit equality. Otherwise it is relative, with 0.001
            // added so that small values are not held to an impossibly tight bound.
            if (k.tol == 0)
              ASSERT_EQ(got, want) << c << " " << r << " " << s << " " << f;
            else
              ASSERT_NEAR(got, want, k.tol * std::fabs(want) + 1e-3) << c << " " << r << " " << s;
          }
  }
}

TEST(mri2, ResampleShiftedTemplate) {
  // The template's voxel 0 sits at source column 1.25: nearest takes column
  // x + 1, trilinear 0.75 of column x + 1 and 0.25 of x + 2, a missing corner
  // counting 0 (not the fill value, not outside_value).
  Volume src(smallVolume(MRI_FLOAT, 6, 3, 2, 1, kAligned));
  src->outside_value = -50;
  const double p[3] = {1.25, 0, 0};
  Volume tmpl(templateAt(src, 6, 3, 2, 1, p));
  for (const int code : {INTERP_NEAREST, INTERP_TRILINEAR, INTERP_WEIGHTED}) {
    SCOPED_TRACE(code);
    Volume out(MRIresampleFill(src, tmpl, code, 77));
    ASSERT_NE(out.p, nullptr);
    for (int s = 0; s < 2; s++)
      for (int r = 0; r < 3; r++)
        for (int c = 0; c < 6; c++) {
          // Columns past 5 count as 0. In row 0, slice 0 the trilinear result at column 4 is
          // therefore 0.75 * 6 + 0.25 * 0 = 4.5, and column 5 is 0. Neither the fill value 77 nor
          // the outside value -50 may appear.
          auto at = [&](int x) { return x < 6 ? small(x, r, s, 0) : 0.0f; };
          const float want =
              code == INTERP_TRILINEAR ? 0.75f * at(c + 1) + 0.25f * at(c + 2) : at(c + 1);
          ASSERT_FLOAT_EQ(MRIgetVoxVal(out, c, r, s, 0), want) << c << " " << r << " " << s;
        }
  }
  // The sampling codes give the source's outside value beyond the grid.
  const double far[3] = {40, 0, 0};
  Volume away(templateAt(src, 2, 2, 2, 1, far));
  Volume sinc(MRIresampleFill(src, away, INTERP_SINC, 77));
  EXPECT_EQ(MRIgetVoxVal(sinc, 1, 1, 1, 0), -50);
  // An unknown code does not fail: it returns a volume, and the voxel read is 0, not the fill
  // value.
  Volume unknown(MRIresampleFill(src, tmpl, 9, 77));
  EXPECT_EQ(MRIgetVoxVal(unknown, 0, 0, 0, 0), 0);
}

TEST(mri2, ResampleRotatedTemplate) {
  // Template columns run along +A and rows along -R: template voxel
  // (i, j, k) is source voxel (6 - j, i, k).
  Volume src(smallVolume(MRI_INT16, 6, 6, 4, 1, kAligned));
  Volume tmpl(MRIallocHeader(6, 6, 4, MRI_INT16, 1));
  // Both grids have their centre at voxel 3. Template column i lies i - 3 along +A, which is
  // source row i; template row j lies j - 3 along -R, which is source column 3 - (j - 3) = 6 - j.
  // Row 0 would need column 6, one past the grid, and so gets 0 rather than the fill value 5.
  const Geometry turned = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {1, 1, 1}, {0, 0, 0}};
  setGeometry(tmpl, turned);
  Volume out(MRIresampleFill(src, tmpl, INTERP_NEAREST, 5));
  ASSERT_NE(out.p, nullptr);
  for (int k = 0; k < 4; k++)
    for (int j = 0; j < 6; j++)
      for (int i = 0; i < 6; i++)
        ASSERT_EQ(MRIgetVoxVal(out, i, j, k, 0), j == 0 ? 0 : small(6 - j, i, k, 0))
            << i << " " << j << " " << k;
  EXPECT_NEAR(out->x_a, 1, 1e-6);
  EXPECT_NEAR(out->y_r, -1, 1e-6);
  EXPECT_NEAR(out->x_r, 0, 1e-6);
}

TEST(mri2, ResampleStoresByTheResultType) {
  // A blend of 254.5 stores 255 and 2.5 stores 3; a MRI_INT maximum, which
  // becomes 2147483648 in single precision, stays 2147483647.
  Volume bytes(MRIalloc(4, 1, 1, MRI_UCHAR));
  setGeometry(bytes, kAligned);
  const float row[4] = {2, 3, 254, 255};
  for (int c = 0; c < 4; c++) MRIsetVoxVal(bytes, c, 0, 0, 0, row[c]);
  // Half a column of shift blends each pair of neighbours equally: 2 and 3 give 2.5, 3 and 254
  // give 128.5, 254 and 255 give 254.5. Halves are rounded up, to 3, 129 and 255.
  const double half[3] = {0.5, 0, 0};
  Volume tmpl(templateAt(bytes, 3, 1, 1, 1, half));
  Volume out(MRIresample(bytes, tmpl, INTERP_TRILINEAR));
  EXPECT_EQ(MRIgetVoxVal(out, 0, 0, 0, 0), 3);
  EXPECT_EQ(MRIgetVoxVal(out, 1, 0, 0, 0), 129);
  EXPECT_EQ(MRIgetVoxVal(out, 2, 0, 0, 0), 255);

  Volume ints(MRIalloc(2, 1, 1, MRI_INT));
  setGeometry(ints, kAligned);
  // Written through the row pointer so that the exact integer is stored, without a float on the
  // way in. The smallest int is spelled as a difference because the literal 2147483648 does not
  // fit an int.
  reinterpret_cast<int32_t *>(ints->rows[0][0])[0] = 2147483647;
  reinterpret_cast<int32_t *>(ints->rows[0][0])[1] = -2147483647 - 1;
  Volume same(MRIallocHeader(2, 1, 1, MRI_INT, 1));
  MRIcopyHeader(ints, same);
  Volume big(MRIresample(ints, same, INTERP_NEAREST));
  EXPECT_EQ(reinterpret_cast<int32_t *>(big->rows[0][0])[0], 2147483647);
  EXPECT_EQ(reinterpret_cast<int32_t *>(big->rows[0][0])[1], -2147483647 - 1);

  // 64-bit corners keep their own value.
  Volume wide(MRIalloc(1, 1, 1, MRI_INT64));
  setGeometry(wide, kAligned);
  // Needs 41 bits, so it would be lost if the nearest corner were passed on as a 32-bit integer.
  reinterpret_cast<int64_t *>(wide->rows[0][0])[0] = 1LL << 40;
  Volume one(MRIallocHeader(1, 1, 1, MRI_INT64, 1));
  MRIcopyHeader(wide, one);
  Volume copy(MRIresample(wide, one, INTERP_NEAREST));
  EXPECT_EQ(reinterpret_cast<int64_t *>(copy->rows[0][0])[0], 1LL << 40);
}

TEST(mri2, ResampleWeightedVote) {
  // Eight corners, slot index 4 bx + 2 by + bz; the position's offsets give
  // each corner the sum over the axes of 1/f^2 (lower) or 1/(1 - f)^2.
  const struct {
    double offset;
    float corner[8];
    float expected;
  } cases[] = {
      {0.25, {6, 6, 6, 6, 6, 6, 6, 6}, 6},
      // Near corner (48) against the seven others (about 165): many weak
      // corners beat the nearest one.
      {0.25, {1, 2, 2, 2, 2, 2, 2, 2}, 2},
      // Three near corners (48 + 33.8 + 33.8) against five far ones (98).
      {0.25, {1, 1, 1, 2, 2, 2, 2, 2}, 1},
      // Equal weights at the centre: the earlier slot wins the tie.
      {0.5, {2, 1, 1, 2, 1, 2, 2, 1}, 2},
      {0.5, {1, 2, 2, 1, 2, 1, 1, 2}, 1},
      // On a corner its weight is infinite.
      {0, {3, 1, 1, 1, 1, 1, 1, 1}, 3},
  };
  // At offset 0.25 an axis adds 1 / 0.0625 = 16 for the lower side and 1 / 0.5625 = 1.78 for the
  // upper. A corner thus weighs 48, 33.8, 19.6 or 5.3 with zero to three upper sides. Weights of
  // equal values are summed before comparing. At 0.5 each corner weighs 12, so four against four
  // is a tie, settled by slot order and not by the smaller value.
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << k.offset << " " << k.expected);
    Volume src(MRIalloc(2, 2, 2, MRI_FLOAT));
    setGeometry(src, kAligned);
    // Unpacks the slot index: bit 2 is the column, bit 1 the row and bit 0 the slice, so slot 6 is
    // voxel (1, 1, 0).
    for (int i = 0; i < 8; i++) MRIsetVoxVal(src, (i >> 2) & 1, (i >> 1) & 1, i & 1, 0, k.corner[i]);
    const double p[3] = {k.offset, k.offset, k.offset};
    Volume tmpl(templateAt(src, 1, 1, 1, 1, p));
    Volume out(MRIresample(src, tmpl, INTERP_WEIGHTED));
    ASSERT_NE(out.p, nullptr);
    EXPECT_EQ(MRIgetVoxVal(out, 0, 0, 0, 0), k.expected);
  }
}

TEST(mri2, ResampleLabelVoting) {
  // Source voxels of 1 mm fall two by two into template voxels of 2 mm:
  // source column x lands in template column floor(x / 2 + 1), so template
  // row and column 0 get no vote.
  Volume src(MRIalloc(4, 4, 1, MRI_INT16));
  setGeometry(src, kAligned);
  const int labels[4][4] = {{3, 3, 5, 5}, {7, 7, 5, 2}, {0, 0, 300, 255}, {9, 9, 6, 6}};
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) MRIsetVoxVal(src, c, r, 0, 0, labels[r][c]);
  // The source centre is voxel 2 and the template centre 1.5, so source column x lies at (x - 2) /
  // 2 + 1.5 = x / 2 + 0.5. Rounding to the nearest voxel gives the formula above: columns 0 and 1
  // go to 1, columns 2 and 3 to 2.
  Volume tmpl(MRIallocHeader(3, 3, 1, MRI_INT16, 2));
  Geometry g = kAligned;
  g.size[0] = g.size[1] = 2;
  setGeometry(tmpl, g);
  MRI *out = nullptr;
  const std::string text = capturedOut([&] { out = MRIresampleFill(src, tmpl, INTERP_VOTE, 77); });
  ASSERT_NE(out, nullptr);
  Volume owned(out);
  EXPECT_EQ(text, "resampling using voting...\n");
  // 3 3 7 7: the lower label wins the tie; 0 0 9 9 gives 0; 300 counts as
  // 255 and ties with 6.
  const float want[3][3] = {{0, 0, 0}, {0, 3, 5}, {0, 0, 6}};
  // Two template frames are accepted for a source with one when voting, and both carry the same
  // labels. The nearest code refuses that combination further down.
  for (int f = 0; f < 2; f++)
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++) EXPECT_EQ(MRIgetVoxVal(out, c, r, 0, f), want[r][c]) << c << r;
}

TEST(mri2, ResampleLabelVotesSaturate) {
  // One voxel, 556 frames: 300 votes for 9 and 256 for 4 both count 255,
  // so the lower label wins.
  Volume src(MRIallocSequence(1, 1, 1, MRI_UCHAR, 556));
  setGeometry(src, kAligned);
  // The single voxel collects votes across all source frames. Without the ceiling of 255, label 9
  // would win by 300 to 256.
  for (int f = 0; f < 556; f++) MRIsetVoxVal(src, 0, 0, 0, f, f < 300 ? 9 : 4);
  Volume tmpl(MRIallocHeader(1, 1, 1, MRI_UCHAR, 1));
  MRIcopyHeader(src, tmpl);
  tmpl->nframes = 1;
  MRI *out = nullptr;
  capturedOut([&] { out = MRIresample(src, tmpl, INTERP_VOTE); });
  Volume owned(out);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(MRIgetVoxVal(out, 0, 0, 0, 0), 4);
}

TEST(mri2, ResampleMatrixRefusals) {
  Volume good(smallVolume(MRI_FLOAT, 3, 3, 3, 1, kAligned));
  Volume flat(smallVolume(MRI_FLOAT, 3, 3, 3, 1, kAligned));
  // A slice thickness of 0 makes the voxel-to-scanner matrix singular, so it cannot be inverted.
  // The same volume serves as bad source and as bad destination.
  flat->zsize = 0;
  const struct {
    MRI *src, *dst;
    const char *message;
  } cases[] = {
      {flat, good, "MRIresample(): source matrix has zero determinant; matrix is:"},
      {good, flat, "MRIresample(): destination matrix has zero determinant; matrix is:"},
      {nullptr, good, "MRIresample(): missing volume"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.message);
    Gerror = ERROR_OK;
    errno = ENOENT;  // a stale system error does not reach the report
    MATRIX *m = nullptr;
    const std::string err = capturedErr([&] { m = MRIgetResampleMatrix(k.src, k.dst); });
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);
    EXPECT_TRUE(has(err, k.message)) << err;
    EXPECT_FALSE(has(err, "No such file")) << err;
  }
  // The matrix itself follows the determinant report.
  const std::string err = capturedErr([&] { MRIgetResampleMatrix(flat, good); });
  EXPECT_TRUE(has(err, "matrix is:\n")) << err;
  // The 4x4 matrix is printed one row per line after the message, which accounts for more than
  // four line breaks.
  EXPECT_GT(std::count(err.begin(), err.end(), '\n'), 4) << err;

  // No orientation: warned on stdout, refused on stderr.
  good->ras_good_flag = 0;
  MRI *out = nullptr;
  std::string errText;
  const std::string outText = capturedOut([&] {
    errText = capturedErr([&] { out = MRIresample(good, flat, INTERP_NEAREST); });
  });
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(outText,
            "MRIresample(): WARNING: ras_good_flag is not set, changing orientation\nto default.\n");
  EXPECT_TRUE(has(errText, "MRIresample(): source volume orientation is unknown")) << errText;
  good->ras_good_flag = 1;

  // The template cannot have more frames than the source.
  Volume frames(MRIallocHeader(3, 3, 3, MRI_FLOAT, 2));
  MRIcopyHeader(good, frames);
  const std::string many = capturedErr([&] { out = MRIresample(good, frames, INTERP_NEAREST); });
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(has(many, "template has 2 frames, source only 1")) << many;
}

// ------------------------------------------------------------- vol2vol

namespace {

// Shifts are in voxels and sit in the fourth column, with indices from 1. The caller frees the
// matrix with MatrixFree.
MATRIX *translation(float dc, float dr, float ds) {
  MATRIX *m = MatrixIdentity(4, nullptr);
  m->rptr[1][4] = dc;
  m->rptr[2][4] = dr;
  m->rptr[3][4] = ds;
  return m;
}

}  // namespace

TEST(mri2, Vol2VolCopiesAndShifts) {
  Volume src(smallVolume(MRI_FLOAT, W, H, D, F, kAligned));
  // Null matrix between identical geometries: a copy with nearest.
  Volume targ(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  // With a null matrix the mapping comes from the two geometries, so they must agree for the
  // result to be a plain copy.
  MRIcopyHeader(src, targ);
  EXPECT_EQ(MRIvol2Vol(src, targ, nullptr, INTERP_NEAREST, 0, nullptr), 0);
  for (int f = 0; f < F; f++)
    for (int s = 0; s < D; s++)
      for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++) ASSERT_EQ(MRIgetVoxVal(targ, c, r, s, f), small(c, r, s, f));

  // Target column c takes source column c + 1 (nearest) or c + 0.5
  // (trilinear); the last column rounds outside the source and keeps -1.
  const struct {
    int interp;
    float dc;
    double tol;
  } cases[] = {{INTERP_NEAREST, 1, 0},
               {INTERP_TRILINEAR, 0.5f, 1e-5},
               {INTERP_SINC, 1, 1e-4},
               {INTERP_CUBIC_BSPLINE, 1, 1e-3}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.interp);
    MATRIX *m = translation(k.dc, 0, 0);
    Volume shifted(MRIallocSequence(W, H, D, MRI_FLOAT, F));
    // MRIvol2Vol leaves target voxels alone when their source position is outside the grid. The
    // -1, which no source voxel holds, makes these visible.
    MRIsetAllVoxels(shifted, -1);
    EXPECT_EQ(MRIvol2Vol(src, shifted, m, k.interp, 3, nullptr), 0);
    MatrixFree(&m);
    for (int f = 0; f < F; f++)
      for (int s = 0; s < D; s++)
        for (int r = 0; r < H; r++)
          for (int c = 0; c < W; c++) {
            const float got = MRIgetVoxVal(shifted, c, r, s, f);
            // A position counts as outside when it rounds past column 22, that is from 22.5 on.
            // The bound of 22.4 keeps clear of rounding in the sum: with a shift of 0.5, column 22
            // is skipped while column 21 at 21.5 is compared.
            if (c + k.dc > W - 1 + 0.4f) {  // rounds outside the source
              ASSERT_EQ(got, -1) << c;
              continue;
            }
            // Values grow by 1 per column, so a shift of dc columns adds exactly dc, also for the
            // half-way blend.
            const float want = small(c, r, s, f) + k.dc;
            ASSERT_NEAR(got, want, k.tol * std::fabs(want) + 1e-4) << c << " " << r << " " << s;
          }
  }
}

TEST(mri2, Vol2VolShiftMap) {
  const int w = 5, h = 6, d = 2;
  Volume src(smallVolume(MRI_FLOAT, w, h, d, 1, kAligned));
  Volume vsm(MRIalloc(w, h, d, MRI_FLOAT));
  MRIsetAllVoxels(vsm, 1);
  // A map value of 0 means that no shift is available, not a shift by nothing.
  MRIsetVoxVal(vsm, 2, 3, 1, 0, 0);  // no shift known there
  Volume targ(MRIalloc(w, h, d, MRI_FLOAT));
  MRIsetAllVoxels(targ, -1);
  MATRIX *id = MatrixIdentity(4, nullptr);
  EXPECT_EQ(MRIvol2Vol(src, targ, id, INTERP_NEAREST, 0, vsm), 0);
  for (int s = 0; s < d; s++)
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++) {
        // The four map values at (c..c+1, r..r+1) must all carry a shift, the
        // shifted row must stay inside.
        const bool edge = c + 1 >= w || r + 1 >= h;
        // The zero at column 2, row 3 is one of the four map values used for columns 1 and 2 in
        // rows 2 and 3, so it blocks four voxels of slice 1. Slice 0 has no such gap. Elsewhere
        // the shift of 1 moves one row on: voxel (0, 0, 0) reads row 1, which holds 4.
        const bool hole = s == 1 && (c == 1 || c == 2) && (r == 2 || r == 3);
        const bool outside = r + 1 >= h;
        const float want = edge || hole || outside ? -1 : small(c, r + 1, s, 0);
        ASSERT_EQ(MRIgetVoxVal(targ, c, r, s, 0), want) << c << " " << r << " " << s;
      }

  // Shifts +1 and -1 in alternate columns average to exactly 0 half-way
  // between them: every voxel is left alone.
  for (int s = 0; s < d; s++)
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++) MRIsetVoxVal(vsm, c, r, s, 0, c % 2 ? -1.0f : 1.0f);
  MATRIX *half = translation(0.5f, 0, 0);
  Volume untouched(MRIalloc(w, h, d, MRI_FLOAT));
  MRIsetAllVoxels(untouched, -1);
  EXPECT_EQ(MRIvol2Vol(src, untouched, half, INTERP_TRILINEAR, 0, vsm), 0);
  float lo = 0, hi = 0;
  // Both limits being -1 proves in one step that no voxel was written.
  MRIlimits(untouched, &lo, &hi);
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, -1);
  MatrixFree(&half);
  MatrixFree(&id);
}

TEST(mri2, Vol2VolRefusals) {
  Volume src(smallVolume(MRI_FLOAT, 4, 3, 2, 2, kAligned));
  Volume three(MRIallocSequence(4, 3, 2, MRI_FLOAT, 3));
  // The 8 shows afterwards that a target with the wrong frame count is refused before anything is
  // written. This refusal is printed on stdout, while the ones in the table below go to stderr and
  // set Gerror.
  MRIsetAllVoxels(three, 8);
  int rc = 0;
  EXPECT_EQ(capturedOut([&] { rc = MRIvol2Vol(src, three, nullptr, 0, 0, nullptr); }),
            "ERROR: MRIvol2vol: source and target have different number of frames\n");
  EXPECT_EQ(rc, 1);
  float lo = 0, hi = 0;
  MRIlimits(three, &lo, &hi);
  EXPECT_EQ(lo, 8);
  EXPECT_EQ(hi, 8);

  Volume targ(MRIallocSequence(4, 3, 2, MRI_FLOAT, 2));
  Volume smallMap(MRIalloc(3, 3, 2, MRI_FLOAT));
  MATRIX *wrong = MatrixAlloc(3, 3, MATRIX_TYPE_REAL);
  Volume header(MRIallocHeader(4, 3, 2, MRI_FLOAT, 2));
  const struct {
    MRI *src, *targ;
    MATRIX *m;
    int interp;
    float param;
    MRI *vsm;
    const char *message;
  } cases[] = {
      {src, targ, nullptr, 0, 0, smallMap, "MRIvol2Vol: shift map grid differs from the source"},
      {src, targ, wrong, 0, 0, nullptr, "MRIvol2Vol: Vt2s must be 4x4, not 3x3"},
      {src, targ, nullptr, INTERP_SINC, 64, nullptr, "sinc half-width 64 out of range 0..63"},
      {nullptr, targ, nullptr, 0, 0, nullptr, "MRIvol2Vol: missing source or target voxels"},
      {src, header, nullptr, 0, 0, nullptr, "MRIvol2Vol: missing source or target voxels"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.message);
    Gerror = ERROR_OK;
    const std::string err =
        capturedErr([&] { rc = MRIvol2Vol(k.src, k.targ, k.m, k.interp, k.param, k.vsm); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);
    EXPECT_TRUE(has(err, k.message)) << err;
  }
  MatrixFree(&wrong);

  // In this style the child process starts the test program afresh instead of continuing from a
  // fork. The unsupported cubic method ends the process with code 1, unlike the bad arguments
  // above, which return 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the message goes to stdout
        MRIvol2Vol(src, targ, nullptr, INTERP_CUBIC, 0, nullptr);
      },
      testing::ExitedWithCode(1), "ERROR: MRIvol2volVSM: interpolation method 3 unknown");
}

// ------------------------------------------------------------- vol2vol LTA

namespace {

// A voxel-to-voxel transform between two volumes' geometries.
LTA *voxelTransform(const MRI *from, const MRI *to, MATRIX *m) {
  // The type is recorded both on the transform and on its single entry. The matrix is copied, so
  // the caller still owns and frees m.
  LTA *lta = LTAalloc(1, nullptr);
  lta->type = LINEAR_VOX_TO_VOX;
  lta->xforms[0].type = LINEAR_VOX_TO_VOX;
  getVolGeom(from, &lta->xforms[0].src);
  getVolGeom(to, &lta->xforms[0].dst);
  MatrixCopy(m, lta->xforms[0].matrix);
  return lta;
}

using Transform = kqtest::Owned<LTA, LTAfree>;

// MRIvol2VolLTA sets the process-wide geometry tolerance; tests put it back.
struct KeepTolerance {
  // Declared first in a test, so it is destroyed last and restores the value even when an ASSERT
  // leaves the test early.
  KeepTolerance() : saved(vg_isEqual_Threshold) {}
  ~KeepTolerance() { vg_isEqual_Threshold = saved; }
  double saved;
};

}  // namespace

TEST(mri2, Vol2VolLTAEitherDirection) {
  KeepTolerance keep;
  Volume mov(smallVolume(MRI_FLOAT, 7, 4, 3, 2, kAligned));
  mov->te = 4;
  Geometry g = kAligned;
  g.c[0] = 30;  // another place, so the two geometries differ
  Volume targ(MRIallocHeader(5, 4, 3, MRI_FLOAT, 1));
  setGeometry(targ, g);
  // Moving voxel c maps to target voxel c - 2: target column t reads moving
  // column t + 2 (columns 5 and 6 of 7 fall outside a target of 5).
  MATRIX *m2t = translation(-2, 0, 0);
  MATRIX *t2m = translation(2, 0, 0);
  // Sampling needs the mapping from target to moving voxels. The forward transform runs the other
  // way and has to be inverted, the backward one is used as it stands, and both must give the same
  // output. The direction is recognised from the stored geometries, which is why the target's
  // centre is moved to 30.
  Transform forward(voxelTransform(mov, targ, m2t));
  Transform backward(voxelTransform(targ, mov, t2m));
  const struct {
    LTA *lta;
    bool inverted;
  } cases[] = {{forward, true}, {backward, false}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.inverted);
    VOL2VOL_ARGS args = {k.lta, mov, nullptr, nullptr, INTERP_NEAREST, 0};
    MRI *out = nullptr;
    const std::string text = capturedOut([&] { out = MRIvol2VolLTA(&args, nullptr); });
    ASSERT_NE(out, nullptr) << text;
    Volume owned(out);
    EXPECT_EQ(has(text, "MRIvol2VolLTA(): inverting LTA\n"), k.inverted) << text;
    EXPECT_TRUE(has(text, "MRIvol2VolLTA(): applying matrix 0 0\n")) << text;
    EXPECT_TRUE(has(text, "MRIvol2VolLTA(): done\n")) << text;
    EXPECT_FALSE(has(text, "changing type")) << text;
    EXPECT_EQ(vg_isEqual_Threshold, 0.001);
    EXPECT_EQ(out->width, 5);
    // The grid and its placement come from the target side, but the frame count and te from the
    // moving volume: the target header has one frame, the output two.
    EXPECT_EQ(out->nframes, 2);
    EXPECT_EQ(out->te, 4);
    EXPECT_NEAR(out->c_r, 30, 1e-5);
    for (int f = 0; f < 2; f++)
      for (int s = 0; s < 3; s++)
        for (int r = 0; r < 4; r++)
          for (int c = 0; c < 5; c++) ASSERT_EQ(MRIgetVoxVal(out, c, r, s, f), small(c + 2, r, s, f));
    // The caller's transform is not changed.
    EXPECT_EQ(k.lta->xforms[0].matrix->rptr[1][4], k.inverted ? -2 : 2);
  }
  MatrixFree(&m2t);
  MatrixFree(&t2m);
}

TEST(mri2, Vol2VolLTAFromTargetGeometry) {
  KeepTolerance keep;
  Volume mov(smallVolume(MRI_INT16, 6, 5, 4, 1, kAligned));
  // Target voxel 0 sits at moving voxel (1, 2, 0): the transform comes from
  // the two scanner geometries.
  const double p[3] = {1, 2, 0};
  // The offset is a whole number of voxels, so trilinear sampling hits voxel centres and
  // reproduces the integers exactly. The target covers moving columns 1 to 3 and rows 2 to 4.
  Volume targ(templateAt(mov, 3, 3, 4, 1, p));
  VOL2VOL_ARGS args = {nullptr, mov, targ, nullptr, INTERP_TRILINEAR, 0};
  MRI *out = nullptr;
  const std::string text = capturedOut([&] { out = MRIvol2VolLTA(&args, nullptr); });
  ASSERT_NE(out, nullptr) << text;
  Volume owned(out);
  EXPECT_EQ(out->type, MRI_INT16);
  for (int s = 0; s < 4; s++)
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++) ASSERT_EQ(MRIgetVoxVal(out, c, r, s, 0), small(c + 1, r + 2, s, 0));

  // Into a given volume of the right grid; one of another grid is refused.
  Volume given(MRIalloc(3, 3, 4, MRI_FLOAT));
  EXPECT_EQ(capturedOut([&] { out = MRIvol2VolLTA(&args, given); }).find("ERROR"),
            std::string::npos);
  EXPECT_EQ(out, given.p);
  EXPECT_EQ(MRIgetVoxVal(given, 2, 2, 3, 0), small(3, 4, 3, 0));
  Volume wrong(MRIalloc(3, 4, 4, MRI_FLOAT));
  EXPECT_TRUE(has(capturedOut([&] { out = MRIvol2VolLTA(&args, wrong); }),
                  "ERROR: MRIvol2VolLTA(): dimension mismatch\n"));
  EXPECT_EQ(out, nullptr);
}

TEST(mri2, Vol2VolLTAMessagesAndRefusals) {
  KeepTolerance keep;
  Volume mov(smallVolume(MRI_FLOAT, 4, 4, 4, 1, kAligned));
  // Starts as a non-null dummy that is never dereferenced, so the null check below can only pass
  // if the call's result was stored.
  MRI *out = reinterpret_cast<MRI *>(1);
  VOL2VOL_ARGS none = {nullptr, nullptr, nullptr, nullptr, 0, 0};
  EXPECT_EQ(capturedOut([&] { out = MRIvol2VolLTA(&none, nullptr); }),
            "ERROR: MRIvol2VolLTA(): mov volume is NULL\n");
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(capturedOut([&] { out = MRIvol2VolLTA(nullptr, nullptr); }),
            "ERROR: MRIvol2VolLTA(): mov volume is NULL\n");
  none.mov = mov;
  EXPECT_EQ(capturedOut([&] { out = MRIvol2VolLTA(&none, nullptr); }),
            "ERROR: MRIvol2VolLTA(): both lta and targ volume are NULL\n");
  EXPECT_EQ(out, nullptr);

  // A scanner-RAS transform within one geometry that is not the identity:
  // warned about, inverted (its source is the moving volume) and converted.
  Transform ras(LTAalloc(1, nullptr));
  ras->type = LINEAR_RAS_TO_RAS;
  getVolGeom(mov, &ras->xforms[0].src);
  getVolGeom(mov, &ras->xforms[0].dst);
  ras->xforms[0].matrix->rptr[3][4] = 1;  // 1 mm up moves to the next slice
  VOL2VOL_ARGS args = {ras, mov, nullptr, nullptr, INTERP_NEAREST, 0};
  const std::string text = capturedOut([&] { out = MRIvol2VolLTA(&args, nullptr); });
  ASSERT_NE(out, nullptr) << text;
  Volume owned(out);
  EXPECT_TRUE(has(text, "\nINFO: MRISvol2VolLTA(): LTA src and dst vg's are the same and reg is "
                        "not identity.\n  Make sure you have the direction correct!\n\n"))
      << text;
  EXPECT_TRUE(has(text, "MRIvol2VolLTA(): inverting LTA\n")) << text;
  EXPECT_TRUE(has(text, "MRIvol2VolLTA(): changing type to LINEAR_VOX_TO_VOX\n")) << text;
  // Output slice s reads moving slice s - 1.
  EXPECT_EQ(MRIgetVoxVal(out, 1, 2, 3, 0), small(1, 2, 2, 0));
  EXPECT_EQ(MRIgetVoxVal(out, 1, 2, 0, 0), 0);
  EXPECT_EQ(ras->type, LINEAR_RAS_TO_RAS);
}

// ------------------------------------------------------------- triangles

TEST(mri2, FillTriangleSamplesBarycentrically) {
  Volume vol(MRIalloc(6, 6, 6, MRI_UCHAR));
  const double p1[3] = {4.2, 0, 0}, p2[3] = {0, 4.6, 0}, p3[3] = {0.5, 0.5, 3.9};
  // Step 0.5: (a, b) = (0, 0), (0, 0.5), (0.5, 0), (0.5, 0.5) give p3 and
  // the three edge midpoints p2p3, p1p3 and p1p2.
  EXPECT_EQ(MRIfillTriangle(vol, p1, p2, p3, 0.5, 7), 4);
  // Coordinates are cut down to the voxel index, not rounded: p3 at (0.5, 0.5, 3.9) gives (0, 0,
  // 3), and the midpoint of p1 and p3 at (2.35, 0.25, 1.95) gives (2, 0, 1).
  const int set[4][3] = {{0, 0, 3}, {0, 2, 1}, {2, 0, 1}, {2, 2, 0}};
  int n = 0;
  for (int s = 0; s < 6; s++)
    for (int r = 0; r < 6; r++)
      for (int c = 0; c < 6; c++)
        if (MRIgetVoxVal(vol, c, r, s, 0) != 0) n++;
  EXPECT_EQ(n, 4);
  for (const auto &v : set) EXPECT_EQ(MRIgetVoxVal(vol, v[0], v[1], v[2], 0), 7);

  Volume one(MRIalloc(6, 6, 6, MRI_FLOAT));
  // With a step of 1 only (a, b) = (0, 0) remains, which is p3 itself. Neither p1 nor p2 is
  // sampled at any step, as a and b stay below 1.
  EXPECT_EQ(MRIfillTriangle(one, p1, p2, p3, 1, 2.5), 1);
  EXPECT_EQ(MRIgetVoxVal(one, 0, 0, 3, 0), 2.5f);

  // Samples beyond the grid, also within half a voxel of it, are skipped.
  const double q1[3] = {-0.3, 0, 0}, q2[3] = {0, 9, 0}, q3[3] = {-0.2, 1, 1};
  Volume edge(MRIalloc(6, 6, 6, MRI_UCHAR));
  // The four samples have x = -0.2, -0.1, -0.25 and -0.15. Truncation towards zero would put them
  // in column 0, so negative coordinates must be rejected before they become indices.
  EXPECT_EQ(MRIfillTriangle(edge, q1, q2, q3, 0.5, 1), 0);

  // A fine step samples every voxel the triangle crosses, some more than once.
  Volume fine(MRIalloc(6, 6, 6, MRI_UCHAR));
  const int count = MRIfillTriangle(fine, p1, p2, p3, 0.01, 1);
  // The return value counts samples, not distinct voxels: a step of 0.01 gives around 5000 of
  // them, though the volume has just 216 voxels.
  EXPECT_GT(count, 4000);
  EXPECT_EQ(MRIgetVoxVal(fine, 4, 0, 0, 0), 1);  // next to p1
}

TEST(mri2, FillTriangleRefusals) {
  Volume vol(MRIalloc(2, 2, 2, MRI_UCHAR));
  const double p[3] = {0, 0, 0};
  // The last step is positive and finite but refused too: 1e-9 would mean a billion steps along
  // each side.
  const double steps[] = {0, -1, NAN, INFINITY, 1e-9};
  for (const double step : steps) {
    SCOPED_TRACE(step);
    Gerror = ERROR_OK;
    int rc = 0;
    const std::string err = capturedErr([&] { rc = MRIfillTriangle(vol, p, p, p, step, 1); });
    EXPECT_EQ(rc, ERROR_BAD_ARGUMENT);
    EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);
    EXPECT_TRUE(has(err, "MRIfillTriangle: step")) << err;
  }
  int rc = 0;
  EXPECT_TRUE(has(capturedErr([&] { rc = MRIfillTriangle(nullptr, p, p, p, 0.5, 1); }),
                  "MRIfillTriangle: missing volume or corner"));
  EXPECT_EQ(rc, ERROR_BAD_ARGUMENT);
}

TEST(mri2, Float2IntCode) {
  const struct {
    const char *name;
    int code;
  } cases[] = {{"ROUND", FLT2INT_ROUND}, {"rint", FLT2INT_ROUND},   {"Floor", FLT2INT_FLOOR},
               {"VWREGISTER", FLT2INT_VWREG}, {"vwregXYZ", FLT2INT_VWREG}, {"rounded", -1},
               {"flo", -1},              {"vwr", -1},              {"", -1},
               {nullptr, -1}};
  // Names match without regard to case. The vwreg name accepts extra letters after it, while round
  // does not, and cut-off forms such as "flo" or "vwr" fail. Null and empty names give -1 instead
  // of a default.
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name ? k.name : "(null)");
    EXPECT_EQ(float2int_code(k.name), k.code);
  }
}
