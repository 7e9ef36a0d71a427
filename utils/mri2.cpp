// Whole-volume value operations over the voxel accessors.
#include "mri2.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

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
