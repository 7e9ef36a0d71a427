#include "mri2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "log.h"
#include "matrix.h"
#include "test_files.h"

namespace {

constexpr int W = 23, H = 17, D = 11, F = 3;

using Volume = kqtest::Owned<MRI, MRIfree>;

float code(int c, int r, int s, int f) { return c + 100.0f * r + 10000.0f * s + 1e6f * f; }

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
  src->tr = 3;
  Volume dst(mri_reshape(src, 16, 4, 1, 1));
  ASSERT_NE(dst.p, nullptr);
  EXPECT_EQ(dst->width, 16);
  EXPECT_EQ(dst->tr, 3);
  // Linear position 37 of the result is column 5 of row 2; in the source it
  // is column 1, row 1, slice 2.
  EXPECT_EQ(MRIgetVoxVal(dst, 5, 2, 0, 0), code(1, 1, 2, 0));

  Volume frames(codedVolume(MRI_FLOAT, W, H, D, F));
  Volume flat(mri_reshape(frames, W * H, D, F, 1));
  ASSERT_NE(flat.p, nullptr);
  EXPECT_EQ(MRIgetVoxVal(flat, 5 + 7 * W, 3, 2, 0), code(5, 7, 3, 2));

  testing::internal::CaptureStdout();
  EXPECT_EQ(mri_reshape(src, 4, 4, 3, 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: mri_reshape: number of elements cannot change\n  nv1 = 64, nv1 = 48\n");
}

TEST(mri2, ReshapeMovesInt64VoxelsWhole) {
  Volume src(MRIallocSequence(3, 2, 2, MRI_INT64, 1));
  reinterpret_cast<int64_t *>(src->rows[1][1])[2] = 0x123456789abcdefLL;
  Volume dst(mri_reshape(src, 12, 1, 1, 1));
  EXPECT_EQ(reinterpret_cast<int64_t *>(dst->rows[0][0])[11], 0x123456789abcdefLL);
}

TEST(mri2, LimitsAndValueRange) {
  Volume v(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  MRIsetAllVoxels(v, 20000);
  float lo = 0, hi = 0;
  MRIvalRange(v, &lo, &hi);
  EXPECT_EQ(lo, 10000);
  EXPECT_EQ(hi, 20000);
  MRIlimits(v, &lo, &hi);
  EXPECT_EQ(lo, 20000);
  EXPECT_EQ(hi, 20000);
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
  MRIsetVoxVal(s, 4, 2, 1, 0, -300);
  MRIlimits(s, &lo, &hi);
  EXPECT_EQ(lo, -300);
  EXPECT_EQ(hi, 10203);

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
    MRIsetVoxVal(v, 5, 1, 8, 0, 60);
    MRIboundingBox(v, 50, &box);
    EXPECT_EQ(box.x, 2);
    EXPECT_EQ(box.y, 1);
    EXPECT_EQ(box.z, 4);
    EXPECT_EQ(box.dx, 4);
    EXPECT_EQ(box.dy, 3);
    EXPECT_EQ(box.dz, 5);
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
  EXPECT_EQ(box.x, 3);
  EXPECT_EQ(box.dz, 6);
}

TEST(mri2, MeanFrameThresh) {
  Volume v(MRIallocSequence(4, 3, 2, MRI_FLOAT, 2));
  MRIsetVoxVal(v, 0, 0, 0, 0, 10);
  MRIsetVoxVal(v, 3, 2, 1, 0, 20);
  MRIsetVoxVal(v, 1, 1, 1, 0, 9.5f);
  MRIsetVoxVal(v, 1, 1, 0, 1, 100);  // frame 1 is never read
  EXPECT_DOUBLE_EQ(MRImeanFrameThresh(v, 1, 10), 15);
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
  MRIsetVoxVal(mask, 6, 7, 8, 0, 1);
  EXPECT_EQ(MRIframeMax(v, 1, mask, 0, &c, &r, &s), 3);
  EXPECT_EQ(s, 8);
  Volume empty(MRIalloc(W, H, D, MRI_UCHAR));
  c = r = s = -9;
  EXPECT_EQ(MRIframeMax(v, 1, empty, 0, &c, &r, &s), 0);
  EXPECT_EQ(c, -9);

  testing::internal::CaptureStdout();
  EXPECT_EQ(MRIframeMax(v, F, nullptr, 0, &c, &r, &s), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: MRIframeMax(): input frame 3 is too large");
}

TEST(mri2, Dump) {
  Volume v(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  std::snprintf(v->fname, sizeof(v->fname), "%s", "brain.qvz");
  char *buf = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&buf, &len);
  ASSERT_EQ(MRIdump(v, fp), 0);
  std::fclose(fp);
  const std::string out(buf, len);
  free(buf);
  EXPECT_EQ(out.rfind(" fname = brain.qvz\nheight = 17\n width = 23\n depth = 11\nnframe = 3\n", 0),
            0u);
  EXPECT_NE(out.find("  xnum = 23\n  ynum = 17\n"), std::string::npos);
  EXPECT_NE(out.find(" x ras = -1.000000 0.000000 0.000000\n"), std::string::npos);
  EXPECT_NE(out.find("det(xyz_ras) = -1.000000\n"), std::string::npos);
  EXPECT_NE(out.find("ras_good_flag = 1\nbrightness = 1\nsubject_name = \n"), std::string::npos);
  EXPECT_EQ(out.find("register_mat"), std::string::npos);
}

TEST(mri2, ReverseSliceOrder) {
  Volume src(codedVolume(MRI_FLOAT, W, H, D, F));
  src->bvals = MatrixAlloc(F, 1, MATRIX_TYPE_REAL);
  src->bvecs = MatrixAlloc(F, 3, MATRIX_TYPE_REAL);
  for (int f = 1; f <= F; f++) {
    src->bvals->rptr[f][1] = 1000.0f * f;
    src->bvecs->rptr[f][2] = 0.5f * f;
  }
  src->bvec_space = 2;
  Volume out(MRIreverseSliceOrder(src, nullptr));
  ASSERT_NE(out.p, nullptr);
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
  Volume small(MRIallocSequence(W, H, D - 1, MRI_FLOAT, F));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRImultiplyConst(src, 2, small), nullptr);
  EXPECT_EQ(MRIreverseSliceOrder(src, small), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MRImultiplyConst: destination smaller than source"), std::string::npos);
  EXPECT_NE(err.find("MRIreverseSliceOrder: destination smaller than source"), std::string::npos);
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
  Volume c(MRIreplaceValues(b, nullptr, 254.6f, 0.4f));
  EXPECT_EQ(MRIgetVoxVal(c, 2, 2, 2, 0), 0);
  EXPECT_EQ(MRIgetVoxVal(c, 3, 3, 3, 0), 44);
  EXPECT_EQ(MRIgetVoxVal(c, 2, 2, 2, 1), 0);  // the clone's later frames are not written
  EXPECT_EQ(MRIgetVoxVal(b, 2, 2, 2, 0), 255);
  MRIreplaceValues(b, c, 300, 1);  // 300 is no byte: must not wrap onto 44
  EXPECT_EQ(MRIgetVoxVal(c, 3, 3, 3, 0), 44);
  EXPECT_EQ(MRIgetVoxVal(c, 2, 2, 2, 0), 255);
  MRIreplaceValuesUchar(b, c, 44, 45);
  EXPECT_EQ(MRIgetVoxVal(c, 3, 3, 3, 0), 45);
  // A byte source into a float destination takes the general path.
  Volume fl(MRIallocSequence(W, H, D, MRI_FLOAT, 2));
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
  EXPECT_NE(dst.p, src.p);
  EXPECT_EQ(MRIgetVoxVal(dst, 22, 16, 10, 2), code(22, 16, 10, 2));
}

TEST(mri2, SeqChangeTypeKeepsFramesWithFreshRecords) {
  Volume src(codedVolume(MRI_FLOAT, W, H, D, F));
  src->frames[1].matrix->rptr[1][1] = 7;
  src->frames[2].kind = 1;
  Volume dst(MRISeqchangeType(src, MRI_INT, 0, 1, 2));
  ASSERT_NE(dst.p, nullptr);
  EXPECT_EQ(dst->depth, D);
  EXPECT_EQ(dst->nframes, F);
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
  EXPECT_GT(MRIgetVoxVal(dst, 0, 0, 0, 1), 100);
  EXPECT_LT(MRIgetVoxVal(dst, 9, 9, 0, 0), 150);
}

TEST(mri2, ChangeTypeRefusesTypesWithoutValues) {
  Volume src(rampVolume(4, 4, 4, 1, 1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIchangeType(src, MRI_BITMAP, 0, 1, 2), nullptr);
  EXPECT_EQ(MRIchangeType(src, 8, 0, 1, 2), nullptr);
  Volume empty(MRIallocHeader(4, 4, 4, MRI_FLOAT, 1));
  EXPECT_EQ(MRIchangeType(empty, MRI_UCHAR, 0, 1, 2), nullptr);
  testing::internal::GetCapturedStderr();
}
