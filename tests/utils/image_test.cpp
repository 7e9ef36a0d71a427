// The IMAGE record: allocation by pixel format, copies (with the hips
// stubs for other formats), matrix images, complex parts, inversion, the
// byte-order test; and volume slices as images and images as volumes.

#include "image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "bfileio.h"
#include "child_process.h"
#include "hips.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri2.h"
#include "test_files.h"

namespace {

using Image = kqtest::Owned<IMAGE, ImageFree>;
using Volume = kqtest::Owned<MRI, MRIfree>;
using Mat = kqtest::Owned<MATRIX, MatrixFree>;

// Views the buffer from its start, not from first_pixel. It suits float images, and complex ones
// as pairs of floats, where pixel k has its parts at 2k and 2k + 1.
float *floats(IMAGE *I) { return reinterpret_cast<float *>(I->pixels); }

TEST(ImageRecord, AllocationFollowsThePixelFormat) {
  // Expected bytes per pixel. For 3 x 5 pixels at 3 bytes each, a frame takes 45 bytes and the two
  // frames 90.
  const struct {
    int format;
    uint64_t bytes;
  } cases[] = {{PFBYTE, 1},   {PFSHORT, 2},       {PFINT, 4}, {PFFLOAT, 4}, {PFCOMPLEX, 8},
               {PFDOUBLE, 8}, {PFDBLCOMPLEX, 16}, {PFRGB, 3}, {41, 3},      {36, 4},
               {51, 4},       {PFMSBF, 1},        {99, 1}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.format);
    Image I(ImageAlloc(3, 5, t.format, 2));
    EXPECT_EQ(I->bytes_per_pixel, t.bytes);
    EXPECT_EQ(I->npixels, 15);
    EXPECT_EQ(I->bytes_per_frame, 15 * t.bytes);
    EXPECT_EQ(I->nrows, 3);
    EXPECT_EQ(I->stored_cols, 5);
    EXPECT_EQ(I->owns_pixels, 1u);
    EXPECT_EQ(I->first_pixel, I->pixels);
    // Both frames lie one after the other in the same buffer, so the zero check runs over twice
    // the frame size.
    for (uint64_t k = 0; k < 2 * I->bytes_per_frame; k++)
      ASSERT_EQ(I->pixels[k], 0);
  }
  // With no rows there is nothing to allocate, so the image owns no pixels. Asking for a buffer
  // again still returns 0 and changes nothing.
  Image empty(ImageAlloc(0, 7, PFFLOAT, 1));
  EXPECT_EQ(empty->bytes_per_frame, 0u);
  EXPECT_EQ(empty->owns_pixels, 0u);
  EXPECT_EQ(ImageAllocBuffer(empty), 0);
  EXPECT_EQ(empty->owns_pixels, 0u);
  // The first pixel of a region: bit formats count bytes of packed rows.
  Image bits(ImageAlloc(4, 20, PFMSBF, 1));
  // The region is set before ImageAllocBuffer is called, since that call works out first_pixel. A
  // packed row of 20 bits takes 3 bytes and column 9 lies in byte 1, so row 2 gives 3 * 2 + 1 = 7.
  bits->first_row = 2, bits->first_col = 9;
  ASSERT_EQ(ImageAllocBuffer(bits), 0);
  EXPECT_EQ(bits->first_pixel - bits->pixels, 3 * 2 + 1);
  Image shorts(ImageAlloc(4, 20, PFSHORT, 1));
  shorts->first_row = 2, shorts->first_col = 9;
  ASSERT_EQ(ImageAllocBuffer(shorts), 0);
  // Whole pixels are counted here: (2 * 20 + 9) * 2 = 98 bytes.
  EXPECT_EQ(shorts->first_pixel - shorts->pixels, (2 * 20 + 9) * 2);

  // A null image ends the process with a status, so the call runs in a child where status and
  // error text can be collected.
  const kqtest::ChildResult r = kqtest::runChild([] {
    IMAGE *none = nullptr;
    ImageFree(&none);
  });
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.err.find("ImageFree: null pointer"), std::string::npos);
}

TEST(ImageRecord, CopiesAndTheHipsStubs) {
  Image src(ImageAlloc(2, 3, PFFLOAT, 2));
  // Two frames of six pixels. The half would be lost if the values passed through an integer
  // format.
  for (int k = 0; k < 12; k++)
    floats(src)[k] = k + 0.5f;
  // Same format: the pixels of every frame.
  IMAGE *copy = ImageCopy(src, nullptr);
  Image owned(copy);
  EXPECT_EQ(copy->nframes, 2);
  // 48 bytes are both frames: 12 floats of 4 bytes.
  EXPECT_EQ(std::memcmp(copy->pixels, src->pixels, 48), 0);
  EXPECT_EQ(src->pixels, src->first_pixel);
  // Another format: the stub says so once a frame and the pixels stay.
  IMAGE *bytes = ImageAlloc(2, 3, PFBYTE, 2);
  // A fill other than zero tells pixels left alone from pixels cleared.
  std::memset(bytes->pixels, 7, 12);
  testing::internal::CaptureStderr();
  IMAGE *same = ImageCopy(src, bytes);
  const std::string err = testing::internal::GetCapturedStderr();
  // The copy returned is the destination passed in, so it gets a single owner; a second one would
  // free it twice.
  Image ownedBytes(same);
  EXPECT_EQ(same, bytes);
  size_t lines = 0;
  // Moving one character past a hit keeps find from returning the same place forever.
  for (size_t at = 0; (at = err.find("error: hips is not supported", at)) != std::string::npos;
       at++)
    lines++;
  EXPECT_EQ(lines, 2u);
  for (int k = 0; k < 12; k++)
    EXPECT_EQ(same->pixels[k], 7);
  // A smaller destination is replaced (and freed).
  IMAGE *small = ImageAlloc(1, 1, PFFLOAT, 1);
  IMAGE *grown = ImageCopy(src, small);
  Image ownedGrown(grown);
  EXPECT_EQ(grown->npixels, 6);
  EXPECT_EQ(std::memcmp(grown->pixels, src->pixels, 48), 0);
  // A destination format without a converter ends the process (what the
  // child uses is the parent's, so that it leaves nothing unreachable).
  Image rgb(ImageAlloc(2, 3, PFRGB, 2));
  const kqtest::ChildResult r = kqtest::runChild([&] { ImageCopy(src, rgb); });
  EXPECT_EQ(r.status, 253);
  // The message gives the source format and then the destination format.
  EXPECT_NE(r.err.find("ImageCopy 3-->35, unsupported conversion"), std::string::npos);
}

TEST(ImageRecord, MatricesAndComplexParts) {
  Mat m(MatrixAlloc(2, 3, MATRIX_TYPE_REAL));
  // Matrix rows and columns count from 1, and the value 10 * r + c names its own place.
  for (int r = 1; r <= 2; r++)
    for (int c = 1; c <= 3; c++)
      m->rptr[r][c] = 10.0f * r + c;
  Image I(ImageFromMatrix(m, nullptr));
  ASSERT_EQ(I->pixel_format, PFFLOAT);
  ASSERT_EQ(I->nrows, 2);
  ASSERT_EQ(I->ncols, 3);
  EXPECT_EQ(floats(I)[0], 11); // image row 0 is matrix row 1
  // Pixel 5 is row 1, column 2 of the image, which is matrix element (2, 3).
  EXPECT_EQ(floats(I)[5], 23);
  Image narrow(ImageAlloc(2, 3, PFBYTE, 1));
  testing::internal::CaptureStderr();
  // A wrong pixel format is reported and returns null, whereas the wrong shape below ends the
  // process and therefore needs a child.
  EXPECT_EQ(ImageFromMatrix(m, narrow), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot hold the matrix"),
            std::string::npos);
  Image wrong(ImageAlloc(3, 3, PFFLOAT, 1));
  const kqtest::ChildResult r = kqtest::runChild([&] { ImageFromMatrix(m, wrong); });
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.err.find("ImageFromMatrix: size mismatch"), std::string::npos);

  // Combine two float images and split them again.
  Image re(ImageAlloc(2, 3, PFFLOAT, 1)), im(ImageAlloc(2, 3, PFFLOAT, 1));
  for (int k = 0; k < 6; k++)
    floats(re)[k] = k + 1.0f, floats(im)[k] = -k - 0.25f;
  Image z(ImageCombine(re, im, nullptr));
  ASSERT_EQ(z->pixel_format, PFCOMPLEX);
  EXPECT_EQ(z->bytes_per_frame, 48u);
  for (int k = 0; k < 6; k++) {
    EXPECT_EQ(floats(z)[2 * k], k + 1.0f);
    EXPECT_EQ(floats(z)[2 * k + 1], -k - 0.25f);
  }
  Image im2(ImageAlloc(2, 3, PFFLOAT, 1));
  // The real part goes into a new image because its destination is null, and the imaginary part
  // into the one given.
  Image re2(ImageSplit(z, nullptr, im2));
  EXPECT_EQ(std::memcmp(re2->pixels, re->pixels, 24), 0);
  EXPECT_EQ(std::memcmp(im2->pixels, im->pixels, 24), 0);
  // Double complex into floats and into doubles.
  Image dz(ImageAlloc(1, 2, PFDBLCOMPLEX, 1));
  // Two pixels, (1.5, -2) and (3.25, 4). These values are exact in float, so narrowing them can be
  // compared without a tolerance.
  const double parts[4] = {1.5, -2, 3.25, 4};
  std::memcpy(dz->pixels, parts, sizeof parts);
  // With neither destination given, the real part comes back in a float image and the imaginary
  // part is dropped.
  Image fre(ImageSplit(dz, nullptr, nullptr));
  EXPECT_EQ(floats(fre)[0], 1.5f);
  EXPECT_EQ(floats(fre)[1], 3.25f);
  Image dre(ImageAlloc(1, 2, PFDOUBLE, 1)), dim(ImageAlloc(1, 2, PFDOUBLE, 1));
  ImageSplit(dz, dre, dim);
  EXPECT_EQ(reinterpret_cast<double *>(dim->pixels)[1], 4);
  // Refusals that would write past a buffer.
  testing::internal::CaptureStderr();
  Image tiny(ImageAlloc(1, 1, PFFLOAT, 1)), bytes(ImageAlloc(2, 3, PFBYTE, 1));
  // One pixel cannot pair with six. The next two calls have a destination of the wrong format and
  // one that is too small.
  EXPECT_EQ(ImageCombine(re, tiny, nullptr), nullptr);
  EXPECT_EQ(ImageCombine(re, im, bytes), nullptr); // not complex
  EXPECT_EQ(ImageSplit(z, tiny, nullptr), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ImageCombine: destination must be complex"), std::string::npos);
  EXPECT_NE(err.find("ImageSplit: destination smaller"), std::string::npos);
}

TEST(ImageRecord, InversionThroughTheStub) {
  Image I(ImageAlloc(2, 2, PFFLOAT, 1));
  for (int k = 0; k < 4; k++)
    floats(I)[k] = k + 2.0f;
  testing::internal::CaptureStderr();
  // The stub computes nothing, so what remains is what was in the destination before: the source
  // itself when in place, and the zeros of a new allocation otherwise.
  EXPECT_EQ(ImageInvert(I, I), I.p);    // in place: unchanged
  Image fresh(ImageInvert(I, nullptr)); // into a new image: zero
  Image z(ImageAlloc(2, 2, PFCOMPLEX, 1));
  // Four complex pixels are eight floats.
  for (int k = 0; k < 8; k++)
    floats(z)[k] = k - 3.0f;
  EXPECT_EQ(ImageInvert(z, z), z.p);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: hips is not supported"), std::string::npos);
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(floats(I)[k], k + 2.0f);
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(floats(fresh)[k], 0);
  for (int k = 0; k < 8; k++)
    EXPECT_EQ(floats(z)[k], k - 3.0f);
}

TEST(ImageRecord, ByteOrderTest) {
  // Just above 1, with a low byte that becomes a huge exponent when swapped.
  uint32_t bits = 0x3F800060;
  float nearOne;
  std::memcpy(&nearOne, &bits, 4);
  const float big = 1e12f;
  const struct {
    const char *name;
    int format;
    // Kept as doubles so that one table serves several formats; the loop below converts each value
    // to the format's storage.
    std::vector<double> values;
    int valid;
  } cases[] = {
      {"all zero", PFFLOAT, {0, 0, 0, 0}, 1},
      {"huge first value", PFFLOAT, {0, big, 1, 2}, 0},
      {"swapped looks huge", PFFLOAT, {0, nearOne, swapFloat(2.5f), 4}, 1},
      {"byte-reversed floats", PFFLOAT, {swapFloat(1.0f), swapFloat(2.5f), swapFloat(-3.0f), 0}, 0},
      {"doubles", PFDOUBLE, {1.5, -2, 3, 4}, 1},
      {"byte-reversed doubles", PFDOUBLE, {swapDouble(1.5), swapDouble(-2), swapDouble(3), 0}, 0},
      {"complex", PFCOMPLEX, {1, 2, -3, 0.5}, 1},
      {"bytes are always valid", PFBYTE, {255, 1, 0, 9}, 1},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    // A complex pixel takes two values, so two pixels hold the same four numbers that other
    // formats spread over four.
    Image I(ImageAlloc(1, t.format == PFCOMPLEX ? 2 : 4, t.format, 1));
    for (size_t k = 0; k < t.values.size(); k++) {
      if (t.format == PFFLOAT || t.format == PFCOMPLEX)
        floats(I)[k] = static_cast<float>(t.values[k]);
      else if (t.format == PFDOUBLE)
        reinterpret_cast<double *>(I->pixels)[k] = t.values[k];
      else
        I->pixels[k] = static_cast<unsigned char>(t.values[k]);
    }
    EXPECT_EQ(ImageValid(I), t.valid);
  }
}

// ------------------------------------------------------------------ volumes

TEST(ImageVolumes, SlicesBecomeImages) {
  // Width and height differ, so exchanging them cannot go unnoticed.
  const int W = 4, H = 3;
  const struct {
    int type, format;
  } cases[] = {{MRI_UCHAR, PFBYTE}, {MRI_INT, PFINT}, {MRI_FLOAT, PFFLOAT}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.type);
    Volume v(MRIalloc(W, H, 2, t.type));
    // The largest value is 50 + 20 + 3 = 73, which fits the byte type as well. Slice 1 is the one
    // converted, so its values start at 50 and slice 0 would be told apart.
    for (int s = 0; s < 2; s++)
      for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++)
          MRIsetVoxVal(v, c, r, s, 0, 50.0f * s + 10 * r + c);
    v->xsize = 0.75f, v->ysize = 1.5f;
    Image I(MRItoImage(v, nullptr, 1));
    ASSERT_TRUE(I.p);
    EXPECT_EQ(I->pixel_format, t.format);
    EXPECT_EQ(I->nrows, H);
    EXPECT_EQ(I->ncols, W);
    EXPECT_FLOAT_EQ(I->xpixel_size, 0.75f);
    EXPECT_FLOAT_EQ(I->ypixel_size, 1.5f);
    // The first image row is the last volume row.
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++) {
        // Volume row r is found in image row H - 1 - r: row 0 is in image row 2, starting at pixel
        // 8.
        const unsigned char *p = I->pixels + ((H - 1 - r) * W + c) * I->bytes_per_pixel;
        float got;
        if (t.format == PFBYTE)
          got = *p;
        else if (t.format == PFINT)
          got = static_cast<float>(*reinterpret_cast<const int32_t *>(p));
        else
          got = *reinterpret_cast<const float *>(p);
        EXPECT_EQ(got, 50.0f + 10 * r + c);
      }
  }
  Volume v(MRIalloc(W, H, 2, MRI_FLOAT));
  testing::internal::CaptureStderr();
  // The volume has slices 0 and 1, so 2 is the first index past the end and -1 the first before
  // the start.
  EXPECT_EQ(MRItoImage(v, nullptr, 2), nullptr);
  EXPECT_EQ(MRItoImage(v, nullptr, -1), nullptr);
  Volume shorts(MRIalloc(W, H, 1, MRI_INT16));
  EXPECT_EQ(MRItoImage(shorts, nullptr, 0), nullptr);
  // Type and slice are fine in this call; the 2 x 2 image is too small for a 4 x 3 slice.
  Image small(ImageAlloc(2, 2, PFFLOAT, 1));
  EXPECT_EQ(MRItoImage(v, small, 0), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MRItoImage: bad slice 2"), std::string::npos);
  EXPECT_NE(err.find("MRItoImage: unsupported type 4"), std::string::npos);
  EXPECT_NE(err.find("MRItoImage: image cannot hold"), std::string::npos);
}

TEST(ImageVolumes, ImagesBecomeVolumes) {
  Image I(ImageAlloc(4, 5, PFBYTE, 2));
  // Frame 1 starts at byte 20 with values from 100, so the largest, 119, still fits a byte.
  for (int f = 0; f < 2; f++)
    for (int k = 0; k < 20; k++)
      I->pixels[f * 20 + k] = static_cast<unsigned char>(100 * f + k);
  Volume v(ImageToMRI(I));
  ASSERT_EQ(v->type, MRI_UCHAR);
  EXPECT_EQ(v->width, 5);
  EXPECT_EQ(v->height, 4);
  EXPECT_EQ(v->depth, 1);
  EXPECT_EQ(v->nframes, 2);
  EXPECT_FLOAT_EQ(v->xsize, 1); // pixel sizes of 0 become 1
  // The default is written back to the source image as well, so the conversion changes its input.
  EXPECT_FLOAT_EQ(I->xpixel_size, 1);
  // Five columns of size 1 give a field of view of 5, centred on zero from -2.5 to 2.5; the four
  // rows run from -2 to 2.
  EXPECT_FLOAT_EQ(v->fov, 5);
  EXPECT_FLOAT_EQ(v->xstart, -2.5f);
  EXPECT_FLOAT_EQ(v->xend, 2.5f);
  EXPECT_FLOAT_EQ(v->ystart, -2);
  EXPECT_FLOAT_EQ(v->yend, 2);
  // Columns run towards the left, rows downwards and the slice normal forwards, as in a coronal
  // view.
  EXPECT_FLOAT_EQ(v->x_r, -1);
  EXPECT_FLOAT_EQ(v->y_s, -1);
  EXPECT_FLOAT_EQ(v->z_a, 1);
  EXPECT_FLOAT_EQ(v->c_r, 0);
  EXPECT_EQ(v->imnr0, 1);
  EXPECT_EQ(v->imnr1, 1);
  // Volume row r is image row rows - 1 - r, frame by frame.
  EXPECT_EQ(MRIgetVoxVal(v, 0, 0, 0, 0), 15);
  // Volume row 3 is image row 0, so column 4 of frame 1 holds 100 + 4.
  EXPECT_EQ(MRIgetVoxVal(v, 4, 3, 0, 1), 104);

  Image rgb(ImageAlloc(1, 2, PFRGB, 1));
  // The first byte of a pixel lands in the lowest 8 bits and the second in the next 8, so (0, 1,
  // 0) becomes 256 and (5, 0, 0) becomes 5.
  const unsigned char px[6] = {0, 1, 0, 5, 0, 0};
  std::memcpy(rgb->pixels, px, 6);
  rgb->xpixel_size = 0.5f, rgb->ypixel_size = 3;
  testing::internal::CaptureStdout();
  Volume packed(ImageToMRI(rgb));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "reading RGB image....\n");
  EXPECT_EQ(packed->type, MRI_PACKED_RGB);
  EXPECT_EQ(MRIgetVoxVal(packed, 0, 0, 0, 0), 256);
  EXPECT_EQ(MRIgetVoxVal(packed, 1, 0, 0, 0), 5);
  // Sizes that are already set are taken over, unlike the zero sizes above.
  EXPECT_FLOAT_EQ(packed->xsize, 0.5f);
  EXPECT_FLOAT_EQ(packed->ysize, 3);

  Image shorts(ImageAlloc(1, 1, PFSHORT, 1));
  // Too large for a signed 16-bit value, where it would read as -5536; the volume therefore uses
  // the wider integer type.
  const uint16_t high = 60000;
  std::memcpy(shorts->pixels, &high, 2);
  Volume wide(ImageToMRI(shorts));
  EXPECT_EQ(wide->type, MRI_INT);
  EXPECT_EQ(MRIgetVoxVal(wide, 0, 0, 0, 0), 60000); // read as unsigned

  Image doubles(ImageAlloc(1, 1, PFDOUBLE, 1));
  // Doubles have no volume type to go to, and the call ends the process rather than returning
  // null.
  const kqtest::ChildResult r = kqtest::runChild([&] { ImageToMRI(doubles); });
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.err.find("IMAGE type = 6 not supported"), std::string::npos);
}

} // namespace
