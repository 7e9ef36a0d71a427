// Intensity adjustments before output.
#include "dcm_scale.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// dim[1] x dim[2] x every dim[3..7] above 1; 0 when that is not positive.
int64_t voxelCount(const nifti_1_header *h) {
  // The cast makes the whole product 64-bit. Sizes of 0 or 1 in dim[3..7] are skipped, so a 64x64
  // header with dim[3] = 0 still counts 4096 voxels.
  int64_t n = static_cast<int64_t>(h->dim[1]) * h->dim[2];
  for (int i = 3; i < 8; ++i)
    if (h->dim[i] > 1)
      n *= h->dim[i];
  return n > 0 ? n : 0;
}

// Reads v[0] before the loop, so n must be at least 1; rangeOf tests the count first, and
// removeSclSlopeInter counts up from 1.
template <typename T>
void minMax(const unsigned char *img, int64_t n, T *lo, T *hi) {
  const T *v = reinterpret_cast<const T *>(img);
  T mn = v[0], mx = v[0];
  for (int64_t i = 1; i < n; ++i) {
    mn = v[i] < mn ? v[i] : mn;
    mx = v[i] > mx ? v[i] : mx;
  }
  *lo = mn;
  *hi = mx;
}

// Voxel count and range of a non-empty image of the given datatype held in
// T; false for any other image.
template <typename T>
bool rangeOf(const unsigned char *img, const nifti_1_header *hdr, int datatype, int64_t *n, T *lo,
             T *hi) {
  // The type test comes before the scan because minMax steps through the buffer by sizeof(T).
  if (hdr->datatype != datatype)
    return false;
  *n = voxelCount(hdr);
  if (*n <= 0)
    return false;
  minMax<T>(img, *n, lo, hi);
  return true;
}

// Voxels times factor, the slope divided by it, the factor noted.
template <typename T>
void stretch(unsigned char *img, nifti_1_header *hdr, int64_t n, int factor) {
  // Dividing the slope keeps voxel * slope unchanged, so the intercept needs no change: voxel 100
  // with slope 2 and factor 320 becomes 32000 with slope 0.00625, still 200.
  hdr->scl_slope = hdr->scl_slope / factor;
  T *v = reinterpret_cast<T *>(img);
  for (int64_t i = 0; i < n; ++i)
    v[i] = static_cast<T>(v[i] * factor);
  nii_storeIntegerScaleFactor(factor, hdr);
}

// Applies slope and intercept (roundf) to 16-bit voxels of type T when the
// scaled range fits [lo, hi]; true when applied.
template <typename T>
bool foldScaling(unsigned char *img, int64_t n, float slope, float inter, float lo, float hi) {
  T mn, mx;
  minMax<T>(img, n, &mn, &mx);
  // The scaling is linear, so testing the two extremes covers the voxels between them. A negative
  // slope makes a larger than b, hence both are held against both limits. For uint16 voxels
  // 0..1000 with slope 2 and intercept -10, a is -10 and the scaling stays in the header.
  const float a = mn * slope + inter, b = mx * slope + inter;
  if (a < lo || a > hi || b < lo || b > hi)
    return false;
  T *v = reinterpret_cast<T *>(img);
  for (int64_t i = 0; i < n; ++i)
    v[i] = static_cast<T>(roundf(v[i] * slope + inter));
  return true;
}

// Whole number: the remainder after division by 1 is within epsilon of 0.
bool isWhole(float x) { return isSameFloat(static_cast<float>(fmod(x, 1.0)), 0.0f); }

} // namespace

float PhilipsPreciseVal(float lPV, float RS, float RI, float SS) {
  if (RS * SS == 0)
    return 0;
  return (lPV * RS + RI) / (RS * SS);
}

void PhilipsPrecise(TDICOMdata *d, bool isPhilipsPreciseScaling, nifti_1_header *h,
                    int verbosity) {
  const float RS = d->intensityScale, RI = d->intensityIntercept, SS = d->intensityScalePhilips;
  if (d->manufacturer != kMANUFACTURER_PHILIPS || d->isScaleVaries || SS == 0)
    return;
  // The precise scaling is a straight line, so its values at raw 0 and raw 1 give intercept and
  // slope. RS 2, RI 10, SS 0.25 give P0 = 20 and P1 = 24, hence slope 4 and intercept 20.
  const float P0 = PhilipsPreciseVal(0, RS, RI, SS);
  const float P1 = PhilipsPreciseVal(1, RS, RI, SS);
  float slope = RS, inter = RI;
  // With RS = 0 both points are 0; slope and inter then keep RS and RI, and the next test returns.
  if (P0 != P1) {
    slope = P1 - P0;
    inter = P0;
  }
  if (isSameFloat(slope, RS) && isSameFloat(inter, RI))
    return;
  printf("Philips Scaling Values RS:RI:SS = %g:%g:%g (see PMC3998685)\n", RS, RI, SS);
  if (verbosity >= 1) {
    printf(" R = raw value, P = precise value, D = displayed value\n");
    printf(" RS = rescale slope, RI = rescale intercept, SS = scale slope\n");
    printf(" D = R * RS + RI; P = D/(RS * SS)\n");
    printf(" D scl_slope:scl_inter = %g:%g\n", RS, RI);
    printf(" P scl_slope:scl_inter = %g:%g\n", slope, inter);
    if (isPhilipsPreciseScaling)
      printf(" Using P values ('-p n ' for D values)\n");
    else
      printf(" Using D values ('-p y ' for P values)\n");
  }
  if (!isPhilipsPreciseScaling)
    return;
  h->scl_slope = slope;
  h->scl_inter = inter;
  // A later call with this record stops at the SS == 0 test above.
  d->intensityScalePhilips = 0;
}

unsigned char *nii_uint16toFloat32(unsigned char *img, nifti_1_header *hdr, int verbosity) {
  if (hdr->datatype != DT_UINT16)
    return img;
  const int64_t n = voxelCount(hdr);
  if (n <= 0)
    return img;
  // Until this allocation succeeds nothing has been changed, so on failure the caller keeps a
  // valid uint16 image and header.
  float *out = static_cast<float *>(malloc(static_cast<size_t>(n) * sizeof(float)));
  if (!out) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to allocate memory to convert uint16 to float32\n");
    return img;
  }
  const uint16_t *v = reinterpret_cast<const uint16_t *>(img);
  const float slope = hdr->scl_slope, inter = hdr->scl_inter;
  for (int64_t i = 0; i < n; ++i)
    out[i] = v[i] * slope + inter;
  free(img);
  hdr->datatype = DT_FLOAT32;
  hdr->bitpix = 32;
  // Slope and intercept are now in the voxels; left in the header they would be applied a second
  // time by readers.
  hdr->scl_slope = 1;
  hdr->scl_inter = 0;
  if (verbosity != 0)
    printf("Converted uint16 to float32\n");
  return reinterpret_cast<unsigned char *>(out);
}

void nii_storeIntegerScaleFactor(int scale, nifti_1_header *hdr) {
  char text[32];
  snprintf(text, sizeof text, " is%d", scale);
  // strnlen copes with a descrip that fills its 80 bytes without a terminator. The test below
  // leaves room for the null: " is16" has 5 characters and fits after at most 74.
  const size_t have = strnlen(hdr->descrip, sizeof hdr->descrip);
  if (have + strlen(text) < 80)
    memcpy(hdr->descrip + have, text, strlen(text) + 1);
}

void nii_scale16bitSigned(unsigned char *img, nifti_1_header *hdr, int verbosity) {
  int64_t n;
  int16_t mn, mx;
  if (!rangeOf<int16_t>(img, hdr, DT_INT16, &n, &mn, &mx))
    return;
  // Taken as int because the magnitude of -32768 does not fit int16_t.
  const int magnitude = abs(static_cast<int>(mn)) > mx ? abs(static_cast<int>(mn)) : mx;
  if (magnitude == 0)
    return;
  // Integer division keeps the largest product within 32000: voxels -500..1200 give 32000 / 1200 =
  // 26 and a new maximum of 31200. A magnitude above 16000 gives 1, which is not worth applying.
  const int factor = 32000 / magnitude;
  if (factor < 2) {
    if (verbosity != 0)
      printf("Sufficient 16-bit range: raw %d..%d\n", mn, mx);
    return;
  }
  stretch<int16_t>(img, hdr, n, factor);
  printf("Maximizing 16-bit range: raw %d..%d is%d\n", mn, mx, factor);
}

void nii_scale16bitUnsigned(unsigned char *img, nifti_1_header *hdr, int verbosity) {
  int64_t n;
  uint16_t mn, mx;
  // An all-zero image stops here, before mx becomes a divisor.
  if (!rangeOf<uint16_t>(img, hdr, DT_UINT16, &n, &mn, &mx) || mx == 0)
    return;
  const int factor = 64000 / mx;
  if (factor < 2) {
    if (verbosity >= 1)
      printf("Sufficient unsigned 16-bit range: raw max %d\n", mx);
    return;
  }
  stretch<uint16_t>(img, hdr, n, factor);
  printf("Maximizing 16-bit range: raw max %d is%d\n", mx, factor);
}

void nii_check16bitUnsigned(unsigned char *img, nifti_1_header *hdr, int verbosity) {
  int64_t n;
  uint16_t mn, mx;
  if (!rangeOf<uint16_t>(img, hdr, DT_UINT16, &n, &mn, &mx))
    return;
  // Values up to 32767 have the same bits in both types, so changing the datatype is enough and
  // the voxels stay untouched.
  if (mx > 32767) {
    if (verbosity >= 1)
      printf("Note: 16-bit UNSIGNED integer image. Some tools will convert to 32-bit.\n");
    return;
  }
  hdr->datatype = DT_INT16;
  printf("UINT16->INT16 Future release will change default. (issue 338)\n");
}

void removeSclSlopeInter(nifti_1_header *hdr, unsigned char *img) {
  const float slope = hdr->scl_slope, inter = hdr->scl_inter;
  if (isSameFloat(inter, 0) && isSameFloat(slope, 1))
    return;
  // A fractional slope or intercept would lose precision when rounded into integers, so such
  // scaling stays in the header.
  if (!isWhole(inter) || !isWhole(slope))
    return;
  int64_t n = 1;
  for (int i = 1; i < 8; ++i)
    if (hdr->dim[i] > 1)
      n *= hdr->dim[i];
  bool folded = false;
  if (hdr->datatype == DT_INT16)
    folded = foldScaling<int16_t>(img, n, slope, inter, -32768.0f, 32767.0f);
  else if (hdr->datatype == DT_UINT16)
    folded = foldScaling<uint16_t>(img, n, slope, inter, 0.0f, 65535.0f);
  if (!folded)
    return;
  // Reset only after the voxels were rewritten; otherwise the header still holds the valid
  // scaling.
  hdr->scl_slope = 1;
  hdr->scl_inter = 0;
}
