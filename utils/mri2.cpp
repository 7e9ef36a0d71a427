// Whole-volume value operations over the voxel accessors.
#include "mri2.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag.h"
#include "log.h"
#include "matrix.h"
#include "romp_support.h"

MRI *MRImultiplyConst(MRI *src, double k, MRI *dst) {
  if (!dst) {
    dst = MRIallocSequence(src->width, src->height, src->depth, MRI_FLOAT, src->nframes);
    MRIcopyHeader(src, dst);
  }
  if (dst != src && !MRIholdsGrid(dst, src)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRImultiplyConst: destination smaller than source");
    return nullptr;
  }
  for (int f = 0; f < src->nframes; f++)
    for (int s = 0; s < src->depth; s++)
      for (int r = 0; r < src->height; r++)
        for (int c = 0; c < src->width; c++)
          MRIsetVoxVal(dst, c, r, s, f, static_cast<float>(MRIgetVoxVal(src, c, r, s, f) * k));
  return dst;
}

namespace {
template <typename T>
void rangeOfRows(const MRI *mri, float *lo, float *hi) {
  for (int64_t i = 0; i < static_cast<int64_t>(mri->depth) * mri->nframes; i++)
    for (int r = 0; r < mri->height; r++) {
      const T *p = reinterpret_cast<const T *>(mri->rows[i][r]);
      for (int c = 0; c < mri->width; c++) {
        const float v = static_cast<float>(p[c]);
        if (v > *hi) *hi = v;
        if (v < *lo) *lo = v;
      }
    }
}

// Widens [lo, hi] to every voxel of a volume that has its voxels.
void widenToVoxels(const MRI *mri, float *lo, float *hi) {
  switch (mri->type) {
    case MRI_UCHAR: rangeOfRows<unsigned char>(mri, lo, hi); break;
    case MRI_INT: rangeOfRows<int32_t>(mri, lo, hi); break;
    case MRI_FLOAT: rangeOfRows<float>(mri, lo, hi); break;
    case MRI_INT16: rangeOfRows<int16_t>(mri, lo, hi); break;
    case MRI_UINT16: rangeOfRows<uint16_t>(mri, lo, hi); break;
    default:
      for (int f = 0; f < mri->nframes; f++)
        for (int s = 0; s < mri->depth; s++)
          for (int r = 0; r < mri->height; r++)
            for (int c = 0; c < mri->width; c++) {
              const float v = MRIgetVoxVal(mri, c, r, s, f);
              if (v > *hi) *hi = v;
              if (v < *lo) *lo = v;
            }
  }
}
}  // namespace

int MRIlimits(const MRI *mri, float *pmin, float *pmax) {
  if (!mri || !mri->rows) return ERROR_OK;
  float lo = MRIgetVoxVal(mri, 0, 0, 0, 0), hi = lo;
  widenToVoxels(mri, &lo, &hi);
  *pmin = lo;
  *pmax = hi;
  return ERROR_OK;
}

int MRIvalRange(const MRI *mri, float *pmin, float *pmax) {
  float lo = 10000, hi = -10000;
  if (mri->rows) widenToVoxels(mri, &lo, &hi);
  *pmin = lo;
  *pmax = hi;
  return ERROR_OK;
}

namespace {
template <typename T, typename Th>
void boxOfFrame0(const MRI *mri, Th threshold, MRI_REGION *box, int *xmax, int *ymax, int *zmax) {
  for (int s = 0; s < mri->depth; s++)
    for (int r = 0; r < mri->height; r++) {
      const T *p = reinterpret_cast<const T *>(mri->rows[s][r]);
      for (int c = 0; c < mri->width; c++) {
        if (!(p[c] > threshold)) continue;
        if (c < box->x) box->x = c;
        if (r < box->y) box->y = r;
        if (s < box->z) box->z = s;
        if (c > *xmax) *xmax = c;
        if (r > *ymax) *ymax = r;
        if (s > *zmax) *zmax = s;
      }
    }
}
}  // namespace

int MRIboundingBox(const MRI *mri, int threshold, MRI_REGION *box) {
  box->x = mri->width - 1;
  box->y = mri->height - 1;
  box->z = mri->depth - 1;
  box->dx = mri->width;
  box->dy = mri->height;
  box->dz = mri->depth;
  int xmax = 0, ymax = 0, zmax = 0;
  if (!mri->rows) {  // a header-only volume has no voxel above any threshold
    box->dx = 1 - box->x;
    box->dy = 1 - box->y;
    box->dz = 1 - box->z;
    return ERROR_OK;
  }
  // Integer voxels are compared with the threshold after the usual promotion
  // to int, so a threshold outside the type's range never wraps.
  switch (mri->type) {
    case MRI_UCHAR:
      boxOfFrame0<unsigned char>(mri, threshold, box, &xmax, &ymax, &zmax);
      break;
    case MRI_INT: boxOfFrame0<int32_t>(mri, threshold, box, &xmax, &ymax, &zmax); break;
    case MRI_FLOAT:
      boxOfFrame0<float>(mri, static_cast<float>(threshold), box, &xmax, &ymax, &zmax);
      break;
    case MRI_INT16: boxOfFrame0<int16_t>(mri, threshold, box, &xmax, &ymax, &zmax); break;
    case MRI_UINT16: boxOfFrame0<uint16_t>(mri, threshold, box, &xmax, &ymax, &zmax); break;
    default:
      ErrorPrintf(ERROR_NOT_SUPPORTED, "MRIboundingBox: unsupported type %d", mri->type);
      return ERROR_NOT_SUPPORTED;
  }
  box->dx = xmax - box->x + 1;
  box->dy = ymax - box->y + 1;
  box->dz = zmax - box->z + 1;
  return ERROR_OK;
}

double MRImeanFrameThresh(const MRI *mri, int frame, float threshold) {
  if (frame >= mri->nframes) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRImeanFrame: frame %d out of bounds (%d)", frame,
                mri->nframes);
    return 0;
  }
  double sum = 0;
  int64_t n = 0;
  for (int s = 0; s < mri->depth; s++)
    for (int r = 0; r < mri->height; r++)
      for (int c = 0; c < mri->width; c++) {
        double v = 0;
        MRIsampleVolumeType(mri, c, r, s, &v, INTERP_NEAREST);
        if (v < threshold) continue;
        sum += v;
        n++;
      }
  return sum / static_cast<double>(n);
}

double MRIframeMax(const MRI *mri, int frame, const MRI *mask, int sign, int *pc, int *pr,
                   int *ps) {
  if (frame >= mri->nframes) {
    std::printf("ERROR: MRIframeMax(): input frame %d is too large", frame);
    return 1;
  }
  bool first = true;
  double best = 0;
  for (int c = 0; c < mri->width; c++)
    for (int r = 0; r < mri->height; r++)
      for (int s = 0; s < mri->depth; s++) {
        if (mask && MRIgetVoxVal(mask, c, r, s, 0) < 0.5) continue;
        const double v = MRIgetVoxVal(mri, c, r, s, frame);
        bool better = first;
        if (!first) {
          if (sign == 0)
            better = std::fabs(v) > std::fabs(best);
          else if (sign == 1)
            better = v > best;
          else if (sign == -1)
            better = v < best;
        }
        if (!better) continue;
        first = false;
        best = v;
        *pc = c;
        *pr = r;
        *ps = s;
      }
  return best;
}

int MRIdump(const MRI *mri, FILE *fp) {
  std::fprintf(fp, "%6.6s = %s\n", "fname", mri->fname);
  std::fprintf(fp, "%6.6s = %d\n", "height", mri->height);
  std::fprintf(fp, "%6.6s = %d\n", "width", mri->width);
  std::fprintf(fp, "%6.6s = %d\n", "depth", mri->depth);
  std::fprintf(fp, "%6.6s = %d\n", "nframes", mri->nframes);
  std::fprintf(fp, "%6.6s = %d\n", "imnr0", mri->imnr0);
  std::fprintf(fp, "%6.6s = %d\n", "imnr1", mri->imnr1);
  std::fprintf(fp, "%6.6s = %d\n", "xnum", mri->width);
  std::fprintf(fp, "%6.6s = %d\n", "ynum", mri->height);
  std::fprintf(fp, "%6.6s = %f\n", "fov", mri->fov);
  std::fprintf(fp, "%6.6s = %f\n", "thick", mri->thick);
  std::fprintf(fp, "%6.6s = %f\n", "xstart", mri->xstart);
  std::fprintf(fp, "%6.6s = %f\n", "xend", mri->xend);
  std::fprintf(fp, "%6.6s = %f\n", "ystart", mri->ystart);
  std::fprintf(fp, "%6.6s = %f\n", "yend", mri->yend);
  std::fprintf(fp, "%6.6s = %f\n", "zstart", mri->zstart);
  std::fprintf(fp, "%6.6s = %f\n", "zend", mri->zend);
  std::fprintf(fp, "%6.6s = %d\n", "type", mri->type);
  std::fprintf(fp, "%6.6s = %f\n", "xsize", mri->xsize);
  std::fprintf(fp, "%6.6s = %f\n", "ysize", mri->ysize);
  std::fprintf(fp, "%6.6s = %f\n", "zsize", mri->zsize);
  std::fprintf(fp, "%6.6s = %f %f %f\n", "x ras", mri->x_r, mri->x_a, mri->x_s);
  std::fprintf(fp, "%6.6s = %f %f %f\n", "y ras", mri->y_r, mri->y_a, mri->y_s);
  std::fprintf(fp, "%6.6s = %f %f %f\n", "z ras", mri->z_r, mri->z_a, mri->z_s);
  std::fprintf(fp, "%6.6s = %f %f %f\n", "c ras", mri->c_r, mri->c_a, mri->c_s);
  std::fprintf(fp, "%s = %f\n", "det(xyz_ras)", MRIvolumeDeterminant(mri));
  std::fprintf(fp, "%s = %d\n", "ras_good_flag", mri->ras_good_flag);
  std::fprintf(fp, "%s = %d\n", "brightness", mri->brightness);
  std::fprintf(fp, "%s = %s\n", "subject_name", mri->subject_name);
  std::fprintf(fp, "%s = %s\n", "path_to_t1", mri->path_to_t1);
  std::fprintf(fp, "%s = %s\n", "fname_format", mri->fname_format);
  if (mri->register_mat) {
    std::fprintf(fp, "%s = \n", "register_mat");
    MatrixPrint(fp, mri->register_mat);
  }
  return ERROR_OK;
}

MRI *MRIreverseSliceOrder(MRI *src, MRI *dst) {
  if (src == dst) {
    std::printf("ERROR: MRIreverseSliceOrder: cannot be done in-place\n");
    return nullptr;
  }
  if (dst && !MRIholdsGrid(dst, src)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIreverseSliceOrder: destination smaller than source");
    return nullptr;
  }
  MRI *out = MRIclone(src, dst);
  if (src->bvals) {
    if (out->bvals) MatrixFree(&out->bvals);
    out->bvals = MatrixAlloc(src->nframes, 1, MATRIX_TYPE_REAL);
  }
  if (src->bvecs) {
    if (out->bvecs) MatrixFree(&out->bvecs);
    out->bvecs = MatrixAlloc(src->nframes, 3, MATRIX_TYPE_REAL);
  }
  for (int f = 0; f < src->nframes; f++) {
    for (int k = 0; k < src->depth; k++)
      for (int r = 0; r < src->height; r++)
        for (int c = 0; c < src->width; c++)
          MRIsetVoxVal(out, c, r, src->depth - 1 - k, f, MRIgetVoxVal(src, c, r, k, f));
    // The b-value tables may be shorter than the frame count.
    if (src->bvals && f < src->bvals->rows) out->bvals->rptr[f + 1][1] = src->bvals->rptr[f + 1][1];
    if (src->bvecs && f < src->bvecs->rows && src->bvecs->cols >= 3)
      for (int j = 1; j <= 3; j++) out->bvecs->rptr[f + 1][j] = src->bvecs->rptr[f + 1][j];
  }
  out->bvec_space = src->bvec_space;
  return out;
}

MRI *mri_reshape(MRI *src, int width, int height, int depth, int nframes) {
  if (src->nframes == 0) src->nframes = 1;
  const int64_t nv1 = static_cast<int64_t>(src->nframes) * src->width * src->height * src->depth;
  const int64_t nv2 = static_cast<int64_t>(nframes) * width * height * depth;
  if (nv1 != nv2) {
    std::printf("ERROR: mri_reshape: number of elements cannot change\n");
    std::printf("  nv1 = %lld, nv1 = %lld\n", static_cast<long long>(nv1),
                static_cast<long long>(nv2));
    return nullptr;
  }
  MRI *dst = MRIallocSequence(width, height, depth, src->type, nframes);
  MRIcopyHeader(src, dst);
  MRIcopyPulseParameters(src, dst);
  const int64_t bpv = src->bytes_per_voxel;
  int dc = 0, dr = 0, ds = 0, df = 0;
  for (int f = 0; f < src->nframes; f++)
    for (int s = 0; s < src->depth; s++)
      for (int r = 0; r < src->height; r++)
        for (int c = 0; c < src->width; c++) {
          std::memcpy(kq::detail::mriVoxel(dst, dc, dr, ds, df),
                      kq::detail::mriVoxel(src, c, r, s, f), bpv);
          if (++dc == width) {
            dc = 0;
            if (++dr == height) {
              dr = 0;
              if (++ds == depth) {
                ds = 0;
                ++df;
              }
            }
          }
        }
  return dst;
}

namespace {
// Ends the process (with the first differing size on stdout) unless the
// two grids agree in height, width and depth.
void checkVolDims(const MRI *a, const MRI *b, const char *caller) {
  const char *prog = Progname ? Progname : "";
  const struct {
    const char *name;
    int va, vb;
  } dims[] = {{"height", a->height, b->height},
              {"width", a->width, b->width},
              {"depth", a->depth, b->depth}};
  for (const auto &d : dims)
    if (d.va != d.vb) {
      std::printf("ERROR: %s-MRIcheckVolDims: volume1 %s=%d != volume2 %s=%d.\n", prog, d.name,
                  d.va, d.name, d.vb);
      std::fflush(stdout);
      ErrorExit(ERROR_BAD_ARGUMENT, "%s: src and dst dimensions differ", caller);
    }
}

// Frame 0 of byte volumes; in_val -1 matches no voxel (a plain copy).
void replaceBytes(const MRI *src, MRI *dst, int in_val, unsigned char out_val) {
  for (int s = 0; s < src->depth; s++)
    for (int r = 0; r < src->height; r++) {
      const unsigned char *in = kq::detail::mriVoxel(src, 0, r, s, 0);
      unsigned char *out = kq::detail::mriVoxel(dst, 0, r, s, 0);
      for (int c = 0; c < src->width; c++)
        out[c] = in[c] == in_val ? out_val : in[c];
    }
}
} // namespace

MRI *MRIreplaceValues(MRI *src, MRI *dst, float in_val, float out_val) {
  if (dst)
    checkVolDims(src, dst, "MRIreplaceValues");
  else
    dst = MRIclone(src, nullptr);
  if (src->type == MRI_UCHAR && dst->type == MRI_UCHAR) {
    // Rounded to bytes; a value that rounds outside 0..255 matches no voxel
    // (rather than wrapping onto another byte), and out_val saturates.
    const double in = kq::detail::mriRoundHalfAway(in_val);
    const double out = kq::detail::mriRoundHalfAway(out_val);
    const unsigned char outByte =
        static_cast<unsigned char>(!(out > 0) ? 0 : (out > 255 ? 255 : out));
    replaceBytes(src, dst, (in >= 0 && in <= 255) ? static_cast<int>(in) : -1, outByte);
    return dst;
  }
  if (dst->nframes < src->nframes)
    ErrorExit(ERROR_BAD_ARGUMENT, "MRIreplaceValues: dst has %d frames, src %d", dst->nframes,
              src->nframes);
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_LOW))
  for (int s = 0; s < src->depth; s++)
    for (int r = 0; r < src->height; r++)
      for (int c = 0; c < src->width; c++)
        for (int f = 0; f < src->nframes; f++) {
          const float v = MRIgetVoxVal(src, c, r, s, f);
          MRIsetVoxVal(dst, c, r, s, f, std::fabs(v - in_val) < 1.1920929e-07f ? out_val : v);
        }
  return dst;
}

MRI *MRIreplaceValuesUchar(MRI *src, MRI *dst, unsigned char in_val, unsigned char out_val) {
  if (dst)
    checkVolDims(src, dst, "MRIreplaceValuesUchar");
  else
    dst = MRIclone(src, nullptr);
  if (src->type != MRI_UCHAR || dst->type != MRI_UCHAR)
    return MRIreplaceValues(src, dst, in_val, out_val);
  replaceBytes(src, dst, in_val, out_val);
  return dst;
}

// ------------------------------------------------------------- type change

namespace {
bool isWidening(int from, int to) {
  switch (from) {
    case MRI_UCHAR: return to == MRI_INT || to == MRI_INT64 || to == MRI_FLOAT || to == MRI_INT16;
    case MRI_INT16: return to == MRI_INT || to == MRI_INT64 || to == MRI_FLOAT;
    case MRI_INT: return to == MRI_INT64 || to == MRI_FLOAT;
    case MRI_INT64: return to == MRI_INT || to == MRI_FLOAT;
    default: return false;
  }
}

// Range of the histogram scaling for a target type; false for types whose
// scaled range is not defined (they get the source range unchanged).
bool targetRange(int type, float *lo, float *hi) {
  switch (type) {
    case MRI_UCHAR: *lo = 0; *hi = 255; return true;
    case MRI_INT16: *lo = -32768; *hi = 32767; return true;
    case MRI_UINT16: *lo = 0; *hi = 65535; return true;
    case MRI_INT: *lo = -2147483648.0f; *hi = 2147483648.0f; return true;
    case MRI_INT64: *lo = -9223372036854775808.0f; *hi = 9223372036854775808.0f; return true;
    default: return false;
  }
}

MRI *newOfType(const MRI *src, int type) {
  MRI *dst = MRIallocSequence(src->width, src->height, src->depth, type, src->nframes);
  MRIcopyHeader(src, dst);
  dst->type = type;
  return dst;
}

MRI *plainCopy(const MRI *src, int type) {
  MRI *dst = newOfType(src, type);
  for (int f = 0; f < src->nframes; f++)
    for (int s = 0; s < src->depth; s++)
      for (int r = 0; r < src->height; r++)
        for (int c = 0; c < src->width; c++)
          MRIsetVoxVal(dst, c, r, s, f, MRIgetVoxVal(src, c, r, s, f));
  return dst;
}

// The robust range [*lo, *hi] of src's values (min..max) from a 1000-bin
// histogram; false after reporting an empty range.
bool robustRange(const MRI *src, int type, float min, float max, float f_low, float f_high,
                 float *lo, float *hi) {
  constexpr int kBins = 1000;
  std::printf("MRIchangeType: Building histogram %g %g %d, flo=%g, fhi=%g, dest_type=%d\n", min,
              max, kBins, f_low, f_high, type);
  float width = (max - min) / kBins;
  if (std::getenv("KQ_FORCE_BIN_CHECK")) {
    const double m = MRImeanFrameThresh(src, 0, 1e-7f);
    if (static_cast<int>((m - min) / width) < 200) {
      const float old = width;
      width = static_cast<float>((m - min) / 200);
      std::printf("MRIchangeType: original bin size %2.2f (max %2.1f) too big for mean/min "
                  "%2.2f/%2.2f, scaling down to %2.2f\n",
                  old, max, m, min, width);
    }
  }
  std::vector<int64_t> bins(kBins, 0);
  int64_t nonzero = 0;
  for (int f = 0; f < src->nframes; f++)
    for (int s = 0; s < src->depth; s++)
      for (int r = 0; r < src->height; r++)
        for (int c = 0; c < src->width; c++) {
          const float v = MRIgetVoxVal(src, c, r, s, f);
          // A zero width (constant volume) or NaN puts everything in bin 0.
          const double b = width > 0 ? (v - min) / width : 0;
          const int bin = !(b > 0) ? 0 : (b >= kBins ? kBins - 1 : static_cast<int>(b));
          bins[bin]++;
          if (std::fabs(v) >= 1e-15) nonzero++;
        }
  const float lowCount = static_cast<float>(src->width) * f_low * src->height * src->depth;
  int lowBin = 0;
  if (static_cast<int64_t>(lowCount) >= 1) {
    int64_t sum = 0;
    while (lowBin < kBins && sum < static_cast<int64_t>(lowCount)) sum += bins[lowBin++];
  }
  const int64_t highCount = static_cast<int64_t>((1 - f_high) * nonzero);
  int highBin = kBins - 1;
  if (highCount >= 1) {
    int64_t sum = 0;
    int b = kBins - 1;
    while (b >= 1 && sum < highCount) sum += bins[b--];
    highBin = b;  // one less than the last bin added
  }
  *lo = lowBin * width + min;
  *hi = highBin * width + min;
  if (*lo > *hi) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "MRIchangeType(): after hist: src_min = %g, src_max = %g (f_low = %g, f_high = %g)",
                *lo, *hi, f_low, f_high);
    return false;
  }
  return true;
}
}  // namespace

MRI *MRIchangeType(MRI *src, int type, float f_low, float f_high, int no_scale) {
  if (!src->rows) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIchangeType: volume has no voxels");
    return nullptr;
  }
  if (type == src->type) return MRIcopy(src, nullptr);
  if (MRIsizeof(type) <= 0 || type == MRI_BITMAP || type == MRI_TENSOR) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIchangeType: cannot convert to voxel type %d", type);
    return nullptr;
  }
  if (isWidening(src->type, type)) return plainCopy(src, type);
  float min = 0, max = 0;
  MRIlimits(src, &min, &max);
  float tlo = 0, thi = 0;
  const bool known = targetRange(type, &tlo, &thi);
  if (no_scale >= 2) return plainCopy(src, type);
  if (no_scale == 1) {
    const bool fits = known && type != MRI_UINT16 && min >= tlo && max <= thi;
    if (!fits) {
      std::printf("******* WARNING - forcing scaling of values to prevent cropping of input "
                  "[%2.0f, %2.0f]\n",
                  min, max);
      std::printf("***** DISABLING forcing and not doing scaling ********\n");
    }
    return plainCopy(src, type);
  }
  float lo = 0, hi = 0;
  if (!robustRange(src, type, min, max, f_low, f_high, &lo, &hi)) return nullptr;
  if (!known) {  // no target range: keep the values' own range
    tlo = lo;
    thi = hi;
  }
  const double scale = lo == hi ? 1.0 : (static_cast<double>(thi) - tlo) / (hi - lo);
  MRI *dst = newOfType(src, type);
  for (int f = 0; f < src->nframes; f++)
    for (int s = 0; s < src->depth; s++)
      for (int r = 0; r < src->height; r++)
        for (int c = 0; c < src->width; c++) {
          const double v = MRIgetVoxVal(src, c, r, s, f);
          MRIsetVoxVal(dst, c, r, s, f, static_cast<float>((v - lo) * scale + tlo));
        }
  return dst;
}

MRI *MRISeqchangeType(MRI *src, int type, float f_low, float f_high, int no_scale) {
  const int depth = src->depth, nframes = src->nframes;
  const int64_t frameStride = src->frame_stride, total = src->total_voxels;
  // The row table already runs over slice + frame x depth, so the frames
  // can be seen as one tall stack without moving voxels.
  src->depth = depth * nframes;
  src->nframes = 1;
  src->frame_stride = src->slice_stride * src->depth;
  MRI *dst = MRIchangeType(src, type, f_low, f_high, no_scale);
  src->depth = depth;
  src->nframes = nframes;
  src->frame_stride = frameStride;
  src->total_voxels = total;
  if (!dst) {
    std::fprintf(stderr, "ERROR: MRISeqchangeType: MRIchangeType\n");
    return nullptr;
  }
  for (int64_t f = 0; f < dst->shape.nframes; f++)
    if (dst->frames[f].matrix) MatrixFree(&dst->frames[f].matrix);
  std::free(dst->frames);
  dst->depth = depth;
  dst->nframes = nframes;
  dst->shape.depth = depth;
  dst->shape.nframes = nframes;
  dst->imnr0 = src->imnr0;
  dst->imnr1 = src->imnr1;
  dst->row_stride = dst->width;
  dst->slice_stride = dst->row_stride * dst->height;
  dst->frame_stride = dst->slice_stride * dst->depth;
  dst->total_voxels = dst->frame_stride * dst->nframes;
  dst->frames = static_cast<MRI_FRAME_INFO *>(std::calloc(nframes, sizeof(MRI_FRAME_INFO)));
  if (!dst->frames)
    ErrorExit(ERROR_OUT_OF_MEMORY, "MRISeqchangeType: could not allocate %d frames", nframes);
  for (int f = 0; f < nframes; f++) dst->frames[f].matrix = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  return dst;
}
