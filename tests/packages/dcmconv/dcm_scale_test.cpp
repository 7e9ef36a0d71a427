// Intensity adjustments: 16-bit range stretching with its factor noted in the
// description, the unsigned-to-signed relabelling, folding integer scaling
// into the voxels, unsigned 16-bit to float, and Philips precise scaling,
// all on small volumes against hand-computed values.
#include "output_test_util.h"

#include "dcm_scale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace outtest;

namespace {

// A 2 x 2 x 1 x n volume of the 16-bit values (4 per volume).
struct Volume16 {
  nifti_1_header h;
  // Owned by the struct and released with free() in the destructor, so it must come from malloc. A
  // Volume16 must not be copied, since both copies would free the same buffer.
  unsigned char *img;
  // The number of values should be a multiple of 4: eight values give nt = 2, while a remainder
  // would be dropped from the header's volume count though still stored in the buffer.
  Volume16(short datatype, const std::vector<int> &values, float slope = 1, float inter = 0) {
    const double size[3] = {1, 1, 1}, origin[3] = {0, 0, 0};
    const int nt = static_cast<int>(values.size() / 4);
    h = imageHeader(2, 2, 1, nt, datatype, obliqueAffine(0, 0, size, origin));
    h.scl_slope = slope;
    h.scl_inter = inter;
    img = static_cast<unsigned char *>(malloc(values.size() * 2));
    for (size_t i = 0; i < values.size(); ++i) {
      if (datatype == DT_UINT16) {
        const uint16_t v = static_cast<uint16_t>(values[i]);
        memcpy(img + 2 * i, &v, 2);
      } else {
        const int16_t v = static_cast<int16_t>(values[i]);
        memcpy(img + 2 * i, &v, 2);
      }
    }
  }
  ~Volume16() { free(img); }
  // Reads the voxels by the header's current type, not the one given at construction, so a
  // relabelled volume is checked as its new type would show it. It holds only while voxels are 2
  // bytes wide; after widening to float the buffer must be read directly.
  std::vector<int> values() const {
    std::vector<int> out;
    const size_t n = nii_ImgBytes(h) / 2;
    for (size_t i = 0; i < n; ++i) {
      if (h.datatype == DT_UINT16) {
        uint16_t v;
        memcpy(&v, img + 2 * i, 2);
        out.push_back(v);
      } else {
        int16_t v;
        memcpy(&v, img + 2 * i, 2);
        out.push_back(v);
      }
    }
    return out;
  }
};

enum Op { kSigned, kUnsigned, kCheck, kFold };

void apply(Op op, Volume16 &v, int verbosity) {
  switch (op) {
  case kSigned:
    nii_scale16bitSigned(v.img, &v.h, verbosity);
    break;
  case kUnsigned:
    nii_scale16bitUnsigned(v.img, &v.h, verbosity);
    break;
  case kCheck:
    nii_check16bitUnsigned(v.img, &v.h, verbosity);
    break;
  case kFold:
    // Takes the header before the image, unlike the other three, and has no verbosity argument.
    removeSclSlopeInter(&v.h, v.img);
    break;
  }
}

} // namespace

// Each row runs one operation on four voxels. Stretching multiplies the voxels by a whole factor
// and divides the slope by it, so the scaled intensities stay the same: 400 * 80 = 32000 with
// slope 1 / 80 = 0.0125, or 1000 * 64 = 64000 with slope 2 / 64 and the intercept still 3. Folding
// does the reverse and moves the scaling into the voxels, as in 500 * 2 - 1000 = 0, leaving slope
// 1 and intercept 0. It is refused when a result does not fit the type: 400 * 100 = 40000 exceeds
// 32767, and 0 * 1 - 1 is below zero.
TEST(dcm_scale, SixteenBitAdjustments) {
  const struct {
    const char *what;
    Op op;
    short datatype;
    std::vector<int> in;
    float slope, inter;
    std::vector<int> out;
    short datatypeOut;
    float slopeOut, interOut;
    const char *descrip;
    const char *message;
  } cases[] = {
      {"signed, factor 80", kSigned, DT_INT16, {-100, 0, 250, 400}, 1, 0,
       {-8000, 0, 20000, 32000}, DT_INT16, 0.0125f, 0, " is80",
       "Maximizing 16-bit range: raw -100..400 is80\n"},
      {"signed, full range", kSigned, DT_INT16, {-20000, 5, 6, 20000}, 1, 0,
       {-20000, 5, 6, 20000}, DT_INT16, 1, 0, "",
       "Sufficient 16-bit range: raw -20000..20000\n"},
      {"signed, all zero", kSigned, DT_INT16, {0, 0, 0, 0}, 1, 0, {0, 0, 0, 0}, DT_INT16, 1, 0, "",
       ""},
      {"unsigned, factor 64", kUnsigned, DT_UINT16, {0, 10, 500, 1000}, 2, 3,
       {0, 640, 32000, 64000}, DT_UINT16, 2.0f / 64, 3, " is64",
       "Maximizing 16-bit range: raw max 1000 is64\n"},
      {"unsigned, factor 1", kUnsigned, DT_UINT16, {0, 1, 2, 40000}, 1, 0, {0, 1, 2, 40000},
       DT_UINT16, 1, 0, "", "Sufficient unsigned 16-bit range: raw max 40000\n"},
      {"unsigned that fits signed", kCheck, DT_UINT16, {0, 1, 2, 32767}, 1, 0, {0, 1, 2, 32767},
       DT_INT16, 1, 0, "", "UINT16->INT16 Future release will change default."},
      {"unsigned that does not", kCheck, DT_UINT16, {0, 1, 2, 32768}, 1, 0, {0, 1, 2, 32768},
       DT_UINT16, 1, 0, "",
       "Note: 16-bit UNSIGNED integer image. Some tools will convert to 32-bit.\n"},
      {"fold slope 2, intercept -1000", kFold, DT_INT16, {0, 1, 500, 1000}, 2, -1000,
       {-1000, -998, 0, 1000}, DT_INT16, 1, 0, "", ""},
      {"fold unsigned", kFold, DT_UINT16, {0, 1, 2, 30000}, 2, 5, {5, 7, 9, 60005}, DT_UINT16, 1,
       0, "", ""},
      {"no fold of a fraction", kFold, DT_INT16, {0, 1, 2, 3}, 0.5f, 0, {0, 1, 2, 3}, DT_INT16,
       0.5f, 0, "", ""},
      {"no fold beyond the range", kFold, DT_INT16, {0, 1, 2, 400}, 100, 0, {0, 1, 2, 400},
       DT_INT16, 100, 0, "", ""},
      {"no fold of a negative unsigned result", kFold, DT_UINT16, {0, 1, 2, 3}, 1, -1,
       {0, 1, 2, 3}, DT_UINT16, 1, -1, "", ""},
      {"stretch leaves other types", kSigned, DT_UINT16, {1, 2, 3, 4}, 1, 0, {1, 2, 3, 4},
       DT_UINT16, 1, 0, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Volume16 v(c.datatype, c.in, c.slope, c.inter);
    testing::internal::CaptureStdout();
    apply(c.op, v, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v.h.datatype, c.datatypeOut);
    EXPECT_EQ(v.h.bitpix, 16);
    EXPECT_EQ(v.values(), c.out);
    EXPECT_FLOAT_EQ(v.h.scl_slope, c.slopeOut);
    EXPECT_FLOAT_EQ(v.h.scl_inter, c.interOut);
    EXPECT_STREQ(v.h.descrip, c.descrip);
    // A message has to start the output but may be followed by more text; an empty one demands
    // that nothing at all was printed.
    if (c.message[0])
      EXPECT_EQ(out.find(c.message), 0u) << out;
    else
      EXPECT_EQ(out, "");
  }
  // The stretching message is printed whatever the verbosity; the others are not.
  Volume16 quiet(DT_INT16, {-100, 0, 250, 400});
  testing::internal::CaptureStdout();
  nii_scale16bitSigned(quiet.img, &quiet.h, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Maximizing 16-bit range: raw -100..400 is80\n");
  // The range is already wide enough here, because doubling 20000 would pass 32767. The row with
  // the same values prints its note at verbosity 1, and at 0 it must stay silent.
  Volume16 full(DT_INT16, {-20000, 5, 6, 20000});
  testing::internal::CaptureStdout();
  nii_scale16bitSigned(full.img, &full.h, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The NIfTI description field has 80 bytes, including the closing zero. The note " is8" takes 4
// characters, so 75 + 4 = 79 just fits, while 76 + 4 = 80 would leave no room for the terminator.
// In that case the text must stay unchanged rather than be cut short.
TEST(dcm_scale, FactorNoteFitsTheDescriptionOrIsLeftOut) {
  const struct {
    size_t length;
    bool appended;
  } cases[] = {{0, true}, {75, true}, {76, false}, {79, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    Volume16 v(DT_INT16, {0, 0, 0, 0});
    memset(v.h.descrip, 0, sizeof v.h.descrip);
    memset(v.h.descrip, 'd', c.length);
    nii_storeIntegerScaleFactor(8, &v.h);
    EXPECT_EQ(std::string(v.h.descrip), std::string(c.length, 'd') + (c.appended ? " is8" : ""));
  }
}

// Slope and intercept are applied while widening, so 1000 becomes 1000 * 0.5 - 3 = 497 and the
// header returns to slope 1 and intercept 0. Leaving the old scaling there would apply it twice.
// Eight values make two volumes, which shows that the conversion covers more than the first.
TEST(dcm_scale, FloatWidening) {
  Volume16 w(DT_UINT16, {0, 1, 1000, 65535, 7, 8, 9, 10}, 0.5f, -3);
  testing::internal::CaptureStdout();
  // The result must replace img, because the floats need 32 bytes where the 16-bit values took 16,
  // and the destructor has to free the buffer now in use.
  w.img = nii_uint16toFloat32(w.img, &w.h, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Converted uint16 to float32\n");
  EXPECT_EQ(w.h.datatype, DT_FLOAT32);
  EXPECT_EQ(w.h.bitpix, 32);
  EXPECT_EQ(w.h.scl_slope, 1);
  EXPECT_EQ(w.h.scl_inter, 0);
  const float want[8] = {-3, -2.5f, 497, 32764.5f, 0.5f, 1, 1.5f, 2};
  for (int i = 0; i < 8; ++i) {
    float f;
    memcpy(&f, w.img + 4 * i, 4);
    EXPECT_FLOAT_EQ(f, want[i]) << i;
  }
  // Other types come back as they were.
  Volume16 s(DT_INT16, {1, 2, 3, 4});
  // The pointer is compared, not just the contents: an unconverted volume keeps its own buffer,
  // which the destructor then frees once.
  unsigned char *before = s.img;
  EXPECT_EQ(nii_uint16toFloat32(s.img, &s.h, 1), before);
}

TEST(dcm_scale, PhilipsPreciseScaling) {
  // The arguments are the stored value, RS, RI and SS, and the result is (value * RS + RI) / (RS *
  // SS), here 2 / 8 = 0.25. With SS at 0 the division is impossible, and the answer is 0.
  EXPECT_FLOAT_EQ(PhilipsPreciseVal(1, 2, 0, 4), 0.25f);
  EXPECT_FLOAT_EQ(PhilipsPreciseVal(3, 2, 1, 0), 0);
  // Precise scaling sets the slope to 1 / SS and the intercept to RI / (RS * SS), so 2, 10 and 4
  // give 0.25 and 1.25. SS is then cleared to 0, a value for which the last row expects no further
  // change. The message also appears when display values are kept, but not when both scalings
  // agree.
  const struct {
    const char *what;
    int manufacturer;
    bool varies, precise;
    float rs, ri, ss;
    float slope, inter, ssAfter;
    bool message;
  } cases[] = {
      {"precise", kMANUFACTURER_PHILIPS, false, true, 2, 0, 4, 0.25f, 0, 0, true},
      {"display values kept", kMANUFACTURER_PHILIPS, false, false, 2, 0, 4, 2, 0, 4, true},
      {"with intercept", kMANUFACTURER_PHILIPS, false, true, 2, 10, 4, 0.25f, 1.25f, 0, true},
      {"same pair", kMANUFACTURER_PHILIPS, false, true, 1, 0, 1, 1, 0, 1, false},
      {"scaling varies", kMANUFACTURER_PHILIPS, true, true, 2, 0, 4, 2, 0, 4, false},
      {"not Philips", kMANUFACTURER_SIEMENS, false, true, 2, 0, 4, 2, 0, 4, false},
      {"no scale slope", kMANUFACTURER_PHILIPS, false, true, 2, 0, 0, 2, 0, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TDICOMdata d;
    clear_dicom_data(&d);
    d.manufacturer = c.manufacturer;
    d.isScaleVaries = c.varies;
    d.intensityScale = c.rs;
    d.intensityIntercept = c.ri;
    d.intensityScalePhilips = c.ss;
    // The header starts with the same slope and intercept as the DICOM data, so rows without a
    // change expect RS and RI back.
    Volume16 v(DT_INT16, {0, 0, 0, 0}, c.rs, c.ri);
    testing::internal::CaptureStdout();
    PhilipsPrecise(&d, c.precise, &v.h, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(v.h.scl_slope, c.slope);
    EXPECT_FLOAT_EQ(v.h.scl_inter, c.inter);
    EXPECT_FLOAT_EQ(d.intensityScalePhilips, c.ssAfter);
    EXPECT_EQ(out.find("Philips Scaling Values RS:RI:SS = "), c.message ? 0u : std::string::npos)
        << out;
  }
}
