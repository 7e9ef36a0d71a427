// Whole-volume value operations over the voxel accessors, and resampling.
#include "mri2.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "diag.h"
#include "image.h"
#include "log.h"
#include "matrix.h"
#include "mriBSpline.h"
#include "romp_support.h"
#include "utils.h"

// Scales each voxel of each frame by k, working in double and narrowing to float. Without a dst
// the result is a new float volume, so fractions survive. With a dst the result goes into whatever
// type dst holds, through MRIsetVoxVal. Passing src as dst works because each voxel is read before
// it is overwritten.
MRI *MRImultiplyConst(MRI *src, double k, MRI *dst) {
  if (!dst) {
    dst = MRIallocSequence(src->width, src->height, src->depth, MRI_FLOAT, src->nframes);
    MRIcopyHeader(src, dst);
  }
  // The grid test is skipped when scaling in place, since a volume trivially holds its own grid.
  // Any other dst must cover the source, because the loops write at source indices.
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
  // The row table runs over slice + frame x depth, so one index up to depth x nframes reaches the
  // slices of all frames. The cast to int64_t comes before the multiplication so that the product
  // is formed in 64 bits.
  for (int64_t i = 0; i < static_cast<int64_t>(mri->depth) * mri->nframes; i++)
    for (int r = 0; r < mri->height; r++) {
      const T *p = reinterpret_cast<const T *>(mri->rows[i][r]);
      for (int c = 0; c < mri->width; c++) {
        // T must be the type the rows really hold, as the bytes are reinterpreted and not
        // converted. A NaN voxel fails both comparisons and leaves the range as it was.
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
      // Types without a case of their own go through MRIgetVoxVal, which knows the voxel layout,
      // at the price of an accessor call per voxel.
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

// Seeds both ends from the first voxel and then widens, so the result does not depend on any
// preset bounds. A missing volume or one without voxels still returns ERROR_OK but leaves *pmin
// and *pmax untouched, so callers must initialise them.
int MRIlimits(const MRI *mri, float *pmin, float *pmax) {
  if (!mri || !mri->rows) return ERROR_OK;
  float lo = MRIgetVoxVal(mri, 0, 0, 0, 0), hi = lo;
  widenToVoxels(mri, &lo, &hi);
  *pmin = lo;
  *pmax = hi;
  return ERROR_OK;
}

// Unlike MRIlimits this always writes its outputs. A volume without voxels hands back the inverted
// start values, minimum 10000 above maximum -10000.
int MRIvalRange(const MRI *mri, float *pmin, float *pmax) {
  float lo = 10000, hi = -10000;
  if (mri->rows) widenToVoxels(mri, &lo, &hi);
  *pmin = lo;
  *pmax = hi;
  return ERROR_OK;
}

namespace {
// Shrinks box->x, y, z towards the lowest indices above the threshold and raises the three maxima.
// The caller must preset the former to the last index and the latter to 0. Th is separate from T
// so that integer voxels are compared as int and float voxels as float.
template <typename T, typename Th>
void boxOfFrame0(const MRI *mri, Th threshold, MRI_REGION *box, int *xmax, int *ymax, int *zmax) {
  for (int s = 0; s < mri->depth; s++)
    for (int r = 0; r < mri->height; r++) {
      // Indexing by the slice alone, with no frame offset, is what keeps the scan on frame 0.
      const T *p = reinterpret_cast<const T *>(mri->rows[s][r]);
      for (int c = 0; c < mri->width; c++) {
        // Written as a negated test so that a NaN voxel is skipped too. A voxel equal to the
        // threshold does not count.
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
  // The corner starts at the last index so that any voxel found can lower it. While boxOfFrame0
  // runs, x, y and z are running minima, and the sizes are worked out once the scan is over.
  box->x = mri->width - 1;
  box->y = mri->height - 1;
  box->z = mri->depth - 1;
  box->dx = mri->width;
  box->dy = mri->height;
  box->dz = mri->depth;
  int xmax = 0, ymax = 0, zmax = 0;
  if (!mri->rows) {  // a header-only volume has no voxel above any threshold
    // Gives the same box as a scan that finds nothing. With width 256, x stays 255 and the maximum
    // stays 0, so dx is 0 - 255 + 1 = -254, and here 1 - 255 = -254.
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
      // On this path the box keeps its preset values, with the corner at the last indices and the
      // full grid sizes, so the return code must be checked before the box is used.
      ErrorPrintf(ERROR_NOT_SUPPORTED, "MRIboundingBox: unsupported type %d", mri->type);
      return ERROR_NOT_SUPPORTED;
  }
  // Both ends are inclusive, hence the + 1: voxels found from column 3 to column 7 give dx = 7 - 3
  // + 1 = 5.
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
        // Voxels below the threshold are left out of both the sum and the count, so they do not
        // pull the mean down. A voxel equal to the threshold is included.
        if (v < threshold) continue;
        sum += v;
        n++;
      }
  return sum / static_cast<double>(n);
}

// Finds the extreme voxel of one frame: largest magnitude for sign 0, largest value for 1,
// smallest for -1. The comparisons are strict, so on a tie the earliest voxel wins, with slices
// running fastest and columns slowest. If the mask excludes everything, 0 is returned and *pc, *pr
// and *ps are not written.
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
        // The first voxel that passes the mask is taken whatever its value. Otherwise the starting
        // 0 in best would beat an all-negative frame when the largest value is wanted.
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
  // The format %6.6s both pads and cuts the label to six characters, so "fname" gets one leading
  // space and "nframes" prints as "nframe". The later lines with a plain %s print their labels
  // whole.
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
  // In place, writing slice 0 to position depth - 1 would destroy the last slice before it had
  // been read.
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
    // A reused output may already carry a table. It is freed before the pointer is replaced, and
    // the new one has a row for each source frame so that the frame loop can index it.
    if (out->bvals) MatrixFree(&out->bvals);
    out->bvals = MatrixAlloc(src->nframes, 1, MATRIX_TYPE_REAL);
  }
  if (src->bvecs) {
    if (out->bvecs) MatrixFree(&out->bvecs);
    out->bvecs = MatrixAlloc(src->nframes, 3, MATRIX_TYPE_REAL);
  }
  for (int f = 0; f < src->nframes; f++) {
    // Slice k lands at depth - 1 - k, so with four slices 0, 1, 2, 3 go to 3, 2, 1, 0. Rows,
    // columns and frames keep their places.
    for (int k = 0; k < src->depth; k++)
      for (int r = 0; r < src->height; r++)
        for (int c = 0; c < src->width; c++)
          MRIsetVoxVal(out, c, r, src->depth - 1 - k, f, MRIgetVoxVal(src, c, r, k, f));
    // The b-value tables may be shorter than the frame count.
    if (src->bvals && f < src->bvals->rows) out->bvals->rptr[f + 1][1] = src->bvals->rptr[f + 1][1];
    // MATRIX elements count from 1, hence f + 1 and j from 1 to 3. A table with fewer than three
    // columns is not copied, as reading column 3 would run past its end.
    if (src->bvecs && f < src->bvecs->rows && src->bvecs->cols >= 3)
      for (int j = 1; j <= 3; j++) out->bvecs->rptr[f + 1][j] = src->bvecs->rptr[f + 1][j];
  }
  out->bvec_space = src->bvec_space;
  return out;
}

// Lays the same voxels out on a new grid in unchanged linear order, columns fastest and frames
// slowest. Going from 6 x 1 to 2 x 3, source column 4 ends up at column 0, row 2. The result is a
// new volume of the same type.
MRI *mri_reshape(MRI *src, int width, int height, int depth, int nframes) {
  // A frame count of 0 is taken as 1 and corrected in the source itself, since the element count
  // and the copy loop both depend on it.
  if (src->nframes == 0) src->nframes = 1;
  // Widened before multiplying, because the voxel count of a large series can exceed a 32-bit int.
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
          // Copies raw bytes instead of going through the float accessors, so values of any type
          // arrive bit for bit.
          std::memcpy(kq::detail::mriVoxel(dst, dc, dr, ds, df),
                      kq::detail::mriVoxel(src, c, r, s, f), bpv);
          // The destination index advances like an odometer: a full row carries into the next row,
          // a full slice into the next slice, a full volume into the next frame. The equal element
          // counts checked above keep it inside the new grid.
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
  // Progname can be null, and a null pointer must not reach %s.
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
      // Flushed first so that the line naming the sizes is out before ErrorExit ends the process.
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

// Replaces voxels equal to in_val by out_val. A dst whose dimensions differ from the source ends
// the process through checkVolDims, so a bad call gives no null return. dst may be src, and
// MRIresampleFill uses it that way.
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
    // The negated comparison sends NaN to 0 together with the negative values, so the cast sees
    // nothing outside 0..255. An out_val of 300 is stored as 255 and one of -4 as 0.
    const unsigned char outByte =
        static_cast<unsigned char>(!(out > 0) ? 0 : (out > 255 ? 255 : out));
    // An in_val outside the byte range, or one that is NaN, fails the test and becomes -1, which
    // no unsigned byte equals. An in_val of 300 therefore changes nothing instead of hitting byte
    // 44.
    replaceBytes(src, dst, (in >= 0 && in <= 255) ? static_cast<int>(in) : -1, outByte);
    return dst;
  }
  // The loop below writes every source frame into dst, so a dst with fewer frames would be
  // overrun. Extra frames in dst are left alone.
  if (dst->nframes < src->nframes)
    ErrorExit(ERROR_BAD_ARGUMENT, "MRIreplaceValues: dst has %d frames, src %d", dst->nframes,
              src->nframes);
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_LOW))
  for (int s = 0; s < src->depth; s++)
    for (int r = 0; r < src->height; r++)
      for (int c = 0; c < src->width; c++)
        for (int f = 0; f < src->nframes; f++) {
          const float v = MRIgetVoxVal(src, c, r, s, f);
          // The tolerance is absolute. With in_val 0 a voxel of 1e-8 is replaced as well, whereas
          // from 2 upwards neighbouring floats lie further apart than this, so the match is exact
          // there.
          MRIsetVoxVal(dst, c, r, s, f, std::fabs(v - in_val) < 1.1920929e-07f ? out_val : v);
        }
  return dst;
}

MRI *MRIreplaceValuesUchar(MRI *src, MRI *dst, unsigned char in_val, unsigned char out_val) {
  if (dst)
    checkVolDims(src, dst, "MRIreplaceValuesUchar");
  else
    dst = MRIclone(src, nullptr);
  // With anything but bytes on either side the general routine takes over. dst exists by now, so
  // that call allocates nothing more.
  if (src->type != MRI_UCHAR || dst->type != MRI_UCHAR)
    return MRIreplaceValues(src, dst, in_val, out_val);
  replaceBytes(src, dst, in_val, out_val);
  return dst;
}

// ------------------------------------------------------------- type change

namespace {
// Lists the pairs that MRIchangeType copies value for value, whatever no_scale says. Membership
// goes by pair, not by size: MRI_INT64 to MRI_INT is listed, while MRI_UCHAR to MRI_UINT16 is not
// and so goes on to the no_scale choices.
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
    // The upper bound is 2^31 and not 2^31 - 1 because a float has 24 significant bits and cannot
    // hold 2147483647. The same goes for 2^63 in the next case.
    case MRI_INT: *lo = -2147483648.0f; *hi = 2147483648.0f; return true;
    case MRI_INT64: *lo = -9223372036854775808.0f; *hi = 9223372036854775808.0f; return true;
    default: return false;
  }
}

MRI *newOfType(const MRI *src, int type) {
  MRI *dst = MRIallocSequence(src->width, src->height, src->depth, type, src->nframes);
  MRIcopyHeader(src, dst);
  // Set again after the header copy so that the volume is sure to keep the requested type and not
  // the source's.
  dst->type = type;
  return dst;
}

// Converts without scaling: each value is read and stored as it is, and fitting it into the target
// type is left to MRIsetVoxVal.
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
  // Setting the variable guards against a few huge values squeezing the rest into the lowest bins.
  // For a range of 0 to 10000 the width is 10, so a mean of 500 falls in bin 50. That is below
  // 200, so the width becomes 500 / 200 = 2.5 and the mean moves to bin 200. Values from 2500 up
  // then share the last bin.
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
          // The clamp at the top is needed even for ordinary data, since the maximum itself works
          // out at about 1000, one past the last bin. The negated test puts NaN in bin 0 before
          // any cast to int.
          const int bin = !(b > 0) ? 0 : (b >= kBins ? kBins - 1 : static_cast<int>(b));
          bins[bin]++;
          // Zeros are counted apart because the upper cut is a share of the nonzero voxels, while
          // the lower cut is a share of the whole grid.
          if (std::fabs(v) >= 1e-15) nonzero++;
        }
  // The product is built up in float from the first factor on, so a large grid does not overflow
  // int.
  const float lowCount = static_cast<float>(src->width) * f_low * src->height * src->depth;
  int lowBin = 0;
  // Bins are added from the bottom until the share is reached, and the low end becomes the start
  // of the next bin. With 1000 voxels and f_low 0.25 the target is 250; if bins 0 and 1 hold 200
  // and 100, both are added and lowBin is 2. A target below one voxel keeps the minimum.
  if (static_cast<int64_t>(lowCount) >= 1) {
    int64_t sum = 0;
    while (lowBin < kBins && sum < static_cast<int64_t>(lowCount)) sum += bins[lowBin++];
  }
  // The mirror image from the top. With 400 nonzero voxels and f_high 0.75 the target is 100; if
  // bins 999 and 998 hold 60 and 50, both are added and highBin ends at 997.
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
  // The two cuts are found independently, so they can cross when the trimmed shares overlap. The
  // caller would get a negative scale from such a range, so it is refused.
  if (*lo > *hi) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "MRIchangeType(): after hist: src_min = %g, src_max = %g (f_low = %g, f_high = %g)",
                *lo, *hi, f_low, f_high);
    return false;
  }
  return true;
}
}  // namespace

// ------------------------------------------------------------- resampling

namespace {

bool verboseDetail() { return (Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL); }

// The upper three rows of a 4x4 matrix, applied in single precision.
struct Affine34 {
  // MATRIX counts from 1 and this array from 0, hence the + 1 when filling it. Column 3 holds the
  // translation. The fourth row is dropped without a perspective divide, so the matrix has to be
  // affine with a last row of 0 0 0 1.
  float m[3][4];
  explicit Affine34(const MATRIX *M) {
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 4; j++) m[i][j] = M->rptr[i + 1][j + 1];
  }
  void apply(float x, float y, float z, float out[3]) const {
    for (int i = 0; i < 3; i++) out[i] = m[i][0] * x + m[i][1] * y + m[i][2] * z + m[i][3];
  }
};

// Entries whose matrix is null are skipped, so an error path can list matrices that were never
// made.
void freeMatrices(std::initializer_list<MATRIX **> ms) {
  for (MATRIX **m : ms)
    if (*m) MatrixFree(m);
}

// The eight voxels around a position, index 4 bx + 2 by + bz (b 1 for the
// upper neighbour on that axis), 0 for a corner outside the grid, and the
// position's offsets from the lower corner.
struct Corners {
  double v[8];
  float f[3];
};

template <typename T>
void gatherCorners(const MRI *src, int frame, const float p[3], Corners *k) {
  const int dims[3] = {src->width, src->height, src->depth};
  int lo[3];
  bool in[3][2];
  for (int a = 0; a < 3; a++) {
    // Checked before the cast below, because converting NaN or infinity to int is undefined. With
    // all corners at 0, each of the corner-based methods yields 0 for such a position.
    if (!std::isfinite(p[a])) {  // maps nowhere: every corner is outside
      for (double &v : k->v) v = 0;
      k->f[0] = k->f[1] = k->f[2] = 0;
      return;
    }
    const float fl = std::floor(p[a]);
    k->f[a] = p[a] - fl;
    // Far outside, only the fact that both corners miss the grid matters.
    lo[a] = static_cast<int>(std::max(-2.0f, std::min(static_cast<float>(dims[a]), fl)));
    in[a][0] = lo[a] >= 0 && lo[a] < dims[a];
    in[a][1] = lo[a] + 1 >= 0 && lo[a] + 1 < dims[a];
  }
  for (int bx = 0; bx < 2; bx++)
    for (int by = 0; by < 2; by++)
      for (int bz = 0; bz < 2; bz++) {
        // A corner counts if it is inside on all three axes, and this test is what permits the raw
        // row access that follows. T must be the source's voxel type, and frame must be one the
        // source has.
        const bool inside = in[0][bx] && in[1][by] && in[2][bz];
        k->v[4 * bx + 2 * by + bz] =
            inside ? static_cast<double>(reinterpret_cast<const T *>(
                         src->rows[lo[2] + bz + static_cast<int64_t>(frame) * src->depth]
                                  [lo[1] + by])[lo[0] + bx])
                   : 0.0;
      }
}

double trilinearOfCorners(const Corners &k) {
  double v = 0;
  // Bits 2, 1 and 0 of i pick the x, y and z neighbour, matching the layout of Corners. With
  // offsets (0.25, 0, 0) corner 0 weighs 0.75, corner 4 weighs 0.25 and the others 0. Corners
  // outside the grid enter as 0, so values fade towards 0 across the border.
  for (int i = 0; i < 8; i++) {
    const int b[3] = {(i >> 2) & 1, (i >> 1) & 1, i & 1};
    double w = 1;
    for (int a = 0; a < 3; a++) w *= b[a] ? k.f[a] : 1.0 - k.f[a];
    v += w * k.v[i];
  }
  return v;
}

double nearestOfCorners(const Corners &k) {
  // An offset of exactly one half goes to the upper neighbour: 2.5 picks 3 and -0.5 picks 0. If
  // the chosen neighbour is outside the grid the result is 0.
  return k.v[4 * (k.f[0] >= 0.5f) + 2 * (k.f[1] >= 0.5f) + (k.f[2] >= 0.5f)];
}

// Each corner votes for its value with the sum over the axes of the inverse
// squared distance to the position (infinite at distance 0); equal values
// pool into the slot of the first corner holding them, the largest slot
// wins, the earliest on a tie.
double weightedVoteOfCorners(const Corners &k) {
  float term[3][2];
  for (int a = 0; a < 3; a++) {
    const float dl = k.f[a] * k.f[a], du = (1.0f - k.f[a]) * (1.0f - k.f[a]);
    // When an offset is 0, corner 0 gets infinite weight. No other slot can exceed that, so the
    // lower corner's value wins outright.
    term[a][0] = dl == 0 ? HUGE_VALF : 1.0f / dl;
    // An offset of exactly 1 does occur: for -1e-10 the floor is -1, and the difference rounds to
    // 1.0f in single precision.
    term[a][1] = du == 0 ? HUGE_VALF : 1.0f / du;
  }
  float slot[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; i++) {
    // At the centre of a cell each term is 1 / 0.25 = 4, so each corner weighs 12. A label held by
    // five corners then collects 60 against 36 for the remaining three.
    const float w = term[0][(i >> 2) & 1] + term[1][(i >> 1) & 1] + term[2][i & 1];
    int j = 0;
    while (j < i && !(k.v[j] == k.v[i])) j++;  // a NaN pools with nothing
    slot[j] += w;
  }
  int best = 0;
  for (int i = 1; i < 8; i++)
    if (slot[i] > slot[best]) best = i;
  return k.v[best];
}

bool resultTypeHandled(int type) {
  return type == MRI_UCHAR || type == MRI_INT16 || type == MRI_UINT16 || type == MRI_INT ||
         type == MRI_INT64 || type == MRI_FLOAT;
}

// Pulls a value for each voxel of R from the source position that M gives. T matters to the
// corner-based methods, which read the rows directly. R must not have more frames than src, which
// MRIresampleFill checks, and bs must be set when code is INTERP_CUBIC_BSPLINE.
template <typename T>
void resampleFrames(const MRI *src, MRI *R, const MATRIX *M, int code, const MRI_BSPLINE *bs) {
  const Affine34 a(M);
  Corners k;
  for (int f = 0; f < R->nframes; f++)
    for (int z = 0; z < R->depth; z++)
      for (int y = 0; y < R->height; y++)
        for (int x = 0; x < R->width; x++) {
          float p[3];
          a.apply(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), p);
          // Reset for each voxel, so a code that matches no case writes 0 and not the previous
          // voxel's value.
          double v = 0;
          switch (code) {
            case INTERP_SINC: MRIsincSampleVolumeFrame(src, p[0], p[1], p[2], f, 5, &v); break;
            case INTERP_CUBIC: MRIcubicSampleVolumeFrame(src, p[0], p[1], p[2], f, &v); break;
            case INTERP_CUBIC_BSPLINE: MRIsampleBSpline(bs, p[0], p[1], p[2], f, &v); break;
            case INTERP_TRILINEAR:
              gatherCorners<T>(src, f, p, &k);
              v = trilinearOfCorners(k);
              break;
            case INTERP_NEAREST:
              gatherCorners<T>(src, f, p, &k);
              v = nearestOfCorners(k);
              break;
            case INTERP_WEIGHTED:
              gatherCorners<T>(src, f, p, &k);
              v = weightedVoteOfCorners(k);
              break;
            default: break;
          }
          MRIsetVoxVal(R, x, y, z, f, static_cast<float>(v));
        }
}

// Every source voxel of every frame votes for its label (0..255) in the
// template voxel it falls in; each template voxel takes its most frequent
// label (counts saturating at 255, the lowest label on a tie, 0 for none).
// Votes are kept as sorted (voxel, label) keys rather than 256 count frames.
bool voteLabels(MRI *src, MRI *tmpl, MRI *R) {
  std::printf("resampling using voting...\n");
  // The arguments are swapped compared with the call in MRIresampleFill, since voting pushes
  // source voxels into the template and needs the source-to-template direction.
  MATRIX *M2 = MRIgetResampleMatrix(tmpl, src);
  if (!M2) return false;
  for (int i = 1; i <= 3; i++) M2->rptr[i][4] += 0.5f;  // so that the floor rounds
  const Affine34 a(M2);
  MatrixFree(&M2);
  const int tw = tmpl->width, th = tmpl->height, td = tmpl->depth;
  std::vector<uint64_t> keys;
  keys.reserve(static_cast<size_t>(src->width) * src->height * src->depth * src->nframes);
  for (int f = 0; f < src->nframes; f++)
    for (int z = 0; z < src->depth; z++)
      for (int y = 0; y < src->height; y++)
        for (int x = 0; x < src->width; x++) {
          float p[3];
          a.apply(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), p);
          const float px = std::floor(p[0]), py = std::floor(p[1]), pz = std::floor(p[2]);
          // The range is tested in float, before any cast, so huge coordinates cannot overflow.
          // NaN fails the comparisons and is dropped.
          if (!(px >= 0 && px < tw && py >= 0 && py < th && pz >= 0 && pz < td)) continue;
          const int label = std::min(255, std::max(0, nint(MRIgetVoxVal(src, x, y, z, f))));
          const uint64_t voxel =
              (static_cast<uint64_t>(pz) * th + static_cast<uint64_t>(py)) * tw +
              static_cast<uint64_t>(px);
          // The label fits in the low 8 bits because it was clamped to 0..255, so voxel 3 with
          // label 7 gives 3 x 256 + 7 = 775. Sorting then groups the keys by voxel and, within a
          // voxel, by ascending label.
          keys.push_back(voxel * 256 + static_cast<uint64_t>(label));
        }
  std::sort(keys.begin(), keys.end());
  std::vector<unsigned char> best(static_cast<size_t>(tw) * th * td, 0);
  for (size_t i = 0; i < keys.size();) {
    const uint64_t voxel = keys[i] / 256;
    int bestLabel = 0, bestCount = 0;
    while (i < keys.size() && keys[i] / 256 == voxel) {
      const uint64_t key = keys[i];
      int count = 0;
      for (; i < keys.size() && keys[i] == key; i++) count++;
      // Capping comes before the comparison, so two labels with 300 and 400 votes both count 255
      // and tie. The strict test below then keeps the one met first, which is the lower label.
      count = std::min(count, 255);
      if (count > bestCount) {
        bestCount = count;
        bestLabel = static_cast<int>(key % 256);
      }
    }
    best[voxel] = static_cast<unsigned char>(bestLabel);
  }
  // All source frames voted together, so each result frame receives the same labels. The running
  // index matches the voxel numbering used in the keys, with x fastest, then y, then z.
  for (int f = 0; f < R->nframes; f++) {
    size_t i = 0;
    for (int z = 0; z < td; z++)
      for (int y = 0; y < th; y++)
        for (int x = 0; x < tw; x++) MRIsetVoxVal(R, x, y, z, f, best[i++]);
  }
  return true;
}

void printSourceVoxelOfOrigin(const char *label, const MRI *mri) {
  // The translation column of a RAS-to-index matrix is where RAS (0,0,0) lands, so it can be
  // printed without a multiplication.
  MATRIX *r2i = extract_r_to_i(mri);
  if (!r2i) return;
  std::printf("%s RAS (0,0,0) -> (%2.0f, %2.0f, %2.0f)\n", label, r2i->rptr[1][4], r2i->rptr[2][4],
              r2i->rptr[3][4]);
  MatrixFree(&r2i);
}

// Direction cosines and centre of R from the resample matrix, as the source
// geometry sees the template's grid.
void setResampledGeometry(const MRI *src, MRI *R, const MATRIX *M) {
  MATRIX *S = extract_i_to_r(src);
  // S x M takes a template voxel to source voxel space and on to RAS. Each of its first three
  // columns is the RAS step for one voxel, so dividing by the voxel size leaves a direction
  // cosine: a step of (-2, 0, 0) at xsize 2 gives x_r = -1. R must already have its voxel sizes.
  MATRIX *A = MatrixMultiply(S, M, nullptr);
  R->x_r = A->rptr[1][1] / R->xsize;
  R->x_a = A->rptr[2][1] / R->xsize;
  R->x_s = A->rptr[3][1] / R->xsize;
  R->y_r = A->rptr[1][2] / R->ysize;
  R->y_a = A->rptr[2][2] / R->ysize;
  R->y_s = A->rptr[3][2] / R->ysize;
  R->z_r = A->rptr[1][3] / R->zsize;
  R->z_a = A->rptr[2][3] / R->zsize;
  R->z_s = A->rptr[3][3] / R->zsize;
  MATRIX *centre = MatrixAlloc(4, 1, MATRIX_TYPE_REAL);
  // The centre is taken at half the grid size, 128 for a width of 256, and sent through M and S to
  // give the RAS centre.
  centre->rptr[1][1] = 0.5f * R->width;
  centre->rptr[2][1] = 0.5f * R->height;
  centre->rptr[3][1] = 0.5f * R->depth;
  centre->rptr[4][1] = 1;
  MATRIX *inSrc = MatrixMultiply(M, centre, nullptr);
  MATRIX *ras = MatrixMultiply(S, inSrc, nullptr);
  R->c_r = ras->rptr[1][1];
  R->c_a = ras->rptr[2][1];
  R->c_s = ras->rptr[3][1];
  R->ras_good_flag = 1;
  if (verboseDetail()) {
    printSourceVoxelOfOrigin("old", src);
    printSourceVoxelOfOrigin("new", R);
  }
  freeMatrices({&S, &A, &centre, &inSrc, &ras});
}

}  // namespace

// Returns inverse(src index-to-RAS) x (dst index-to-RAS), which takes a dst voxel to a src voxel.
// If both grids share axes and the place of voxel 0, with 1 mm src and 2 mm dst voxels, dst column
// 10 maps to src column 20. The caller frees the matrix; null means that an error was reported or
// a geometry could not be had.
MATRIX *MRIgetResampleMatrix(MRI *src, MRI *dst) {
  if (!src || !dst) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIresample(): missing volume");
    return nullptr;
  }
  if (src->ras_good_flag == 0) {
    const int dir = getSliceDirection(src);
    if (dir < 0 || dir > 2) {
      ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIresample(): source volume orientation is unknown");
      return nullptr;
    }
  }
  MATRIX *S = extract_i_to_r(src), *D = extract_i_to_r(dst), *Si = nullptr;
  if (!S || !D) {
    // One of the two may exist while the other failed, and freeMatrices copes with either being
    // null.
    freeMatrices({&S, &D});
    return nullptr;
  }
  // Tested before inverting so that a degenerate geometry, such as a zero voxel size, is reported
  // with the matrix that caused it. If both are singular the source is the one named.
  const float detS = MatrixDeterminant(S), detD = MatrixDeterminant(D);
  const char *zero = detS == 0   ? "MRIresample(): source matrix has zero determinant; matrix is:"
                     : detD == 0 ? "MRIresample(): destination matrix has zero determinant; "
                                   "matrix is:"
                                 : nullptr;
  if (zero) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s", zero);
    MatrixPrint(stderr, detS == 0 ? S : D);
    freeMatrices({&S, &D});
    return nullptr;
  }
  Si = MatrixInverse(S, nullptr);
  if (!Si) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "MRIresample(): error inverting matrix; determinant is %g, matrix is:", detS);
    MatrixPrint(stderr, S);
    freeMatrices({&S, &D});
    return nullptr;
  }
  MATRIX *M = MatrixMultiply(Si, D, nullptr);
  if (verboseDetail()) {
    std::printf("MRIresample() matrix is:\n");
    MatrixPrint(stdout, M);
  }
  freeMatrices({&S, &D, &Si});
  return M;
}

// Resamples src onto the template's grid: the result has the template's size and frame count and
// the source's voxel type. The template's voxels are not read, so a header is enough for it. The
// caller owns the result, and null means failure.
MRI *MRIresampleFill(MRI *src, MRI *tmpl, int code, float fill) {
  if (!src || !tmpl || !src->rows) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIresample(): missing source voxels or template");
    return nullptr;
  }
  // Template frame f is sampled from source frame f.
  if (code != INTERP_VOTE && tmpl->nframes > src->nframes) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIresample(): template has %d frames, source only %d",
                tmpl->nframes, src->nframes);
    return nullptr;
  }
  if (src->ras_good_flag == 0)
    std::printf("MRIresample(): WARNING: ras_good_flag is not set, changing orientation\n"
                "to default.\n");
  MATRIX *M = MRIgetResampleMatrix(src, tmpl);
  if (!M) return nullptr;
  if (verboseDetail()) {
    std::printf("MRIresample() matrix is:\n");
    MatrixPrint(stdout, M);
  }
  MRI *R = MRIallocSequence(tmpl->width, tmpl->height, tmpl->depth, src->type, tmpl->nframes);
  MRIreplaceValues(R, R, 0, fill);
  // The geometry has to be in place before setResampledGeometry runs, because that divides by R's
  // voxel sizes.
  MRIcopyHeader(tmpl, R);
  MRIcopyPulseParameters(src, R);

  MRI_BSPLINE *bs = nullptr;
  if (code == INTERP_VOTE) {
    if (!voteLabels(src, tmpl, R)) {
      MatrixFree(&M);
      MRIfree(&R);
      return nullptr;
    }
  } else if (resultTypeHandled(R->type)) {
    // The result has the source's type; other types keep the fill.
    if (code == INTERP_CUBIC_BSPLINE) bs = MRItoBSpline(src, nullptr, 3);
    // Picks the T with which gatherCorners reads the rows. The default case means float, since R
    // has the source's type and resultTypeHandled has ruled out everything but the five integer
    // types above and MRI_FLOAT.
    switch (src->type) {
      case MRI_UCHAR: resampleFrames<unsigned char>(src, R, M, code, bs); break;
      case MRI_INT16: resampleFrames<int16_t>(src, R, M, code, bs); break;
      case MRI_UINT16: resampleFrames<uint16_t>(src, R, M, code, bs); break;
      case MRI_INT: resampleFrames<int32_t>(src, R, M, code, bs); break;
      case MRI_INT64: resampleFrames<int64_t>(src, R, M, code, bs); break;
      default: resampleFrames<float>(src, R, M, code, bs); break;
    }
  }
  setResampledGeometry(src, R, M);
  if (bs) MRIfreeBSpline(&bs);
  MatrixFree(&M);
  return R;
}

MRI *MRIresample(MRI *src, MRI *tmpl, int code) { return MRIresampleFill(src, tmpl, code, 0); }

namespace {

// The smallest normal float: shift map values below it carry no shift.
constexpr double kNoShift = 1.1754943508222875e-38;

// Rounds a single-precision coordinate half away from zero; false for one
// that is not finite (it maps nowhere).
inline bool roundCoord(float v, int *i) {
  if (!std::isfinite(v)) return false;
  *i = nint(v);
  return true;
}

// Applies the shift map at a source position: false when the voxel must be
// left unchanged, else the shifted row and its rounded index.
bool shiftRow(const MRI *src, const MRI *vsm, float sc, float *sr, float ss, int is, int *ir) {
  const int fc = static_cast<int>(std::floor(sc)), fr = static_cast<int>(std::floor(*sr));
  // The shift is interpolated between two columns and two rows, so both neighbours on each axis
  // must lie inside the grid. A position in the last column or row is therefore left unchanged.
  if (fc < 0 || fc + 1 >= src->width || fr < 0 || fr + 1 >= src->height) return false;
  const int cs[4][2] = {{fc, fr}, {fc + 1, fr}, {fc, fr + 1}, {fc + 1, fr + 1}};
  // One empty neighbour is enough to give up, as blending it with real shifts would yield a false,
  // smaller shift. The negated comparison rejects NaN in the same way.
  for (const auto &p : cs)
    if (!(std::fabs(MRIgetVoxVal(vsm, p[0], p[1], is, 0)) >= kNoShift)) return false;
  float shift = 0;
  MRIsampleSeqVolume(vsm, sc, *sr, ss, &shift, 0, 0);
  if (shift == 0) return false;
  *sr = *sr + shift;
  // The shifted row may have left the grid, so it is checked again. Row 40.3 with a shift of 2.4
  // becomes 42.7 and rounds to 43. *sr has already changed when this fails, which is harmless
  // because MRIvol2Vol then skips the voxel.
  return roundCoord(*sr, ir) && *ir >= 0 && *ir < src->height;
}

}  // namespace

// Fills targ by mapping each of its voxels into src through Vt2s, a target-to-source voxel matrix,
// or one derived from the two headers when it is null. Target voxels that map outside the source,
// or that the shift map rejects, keep what targ already held, so the caller decides the
// background. Returns 0 on success and 1 after reporting bad arguments.
int MRIvol2Vol(MRI *src, MRI *targ, MATRIX *Vt2s, int interp, float param, MRI *vsm) {
  if (Gdiag & DIAG_VERBOSE) std::printf("Using MRIvol2VolVSM\n");
  if (!src || !targ || !src->rows || !targ->rows) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIvol2Vol: missing source or target voxels");
    return 1;
  }
  if (src->nframes != targ->nframes) {
    std::printf("ERROR: MRIvol2vol: source and target have different number of frames\n");
    return 1;
  }
  // shiftRow reads the map at source voxel indices, so its grid must match the source's.
  if (vsm && (!vsm->rows || MRIcompareDims(vsm, src, 0) != 0)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIvol2Vol: shift map grid differs from the source");
    return 1;
  }
  if (Vt2s && (Vt2s->rows != 4 || Vt2s->cols != 4)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIvol2Vol: Vt2s must be 4x4, not %dx%d", Vt2s->rows,
                Vt2s->cols);
    return 1;
  }
  // The parameter is the sinc half-width and is range-checked for that method alone; the others
  // ignore it.
  const int hw = nint(param);
  if (interp == INTERP_SINC && (hw < 0 || hw > 63)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIvol2Vol: sinc half-width %d out of range 0..63", hw);
    return 1;
  }
  // Remembers whether the matrix was made here. This one is freed at the end, while a matrix
  // passed in stays the caller's.
  MATRIX *computed = nullptr;
  if (!Vt2s) {
    MATRIX *S = MRIxfmCRS2XYZ(src, 0), *T = MRIxfmCRS2XYZ(targ, 0);
    MATRIX *Si = MatrixInverse(S, nullptr);
    if (Si) computed = MatrixMultiply(Si, T, nullptr);
    freeMatrices({&S, &T, &Si});
    if (!computed) {
      ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIvol2Vol: source vox2ras cannot be inverted");
      return 1;
    }
    Vt2s = computed;
  }
  if (Gdiag_no > 0) {
    std::printf("MRIvol2Vol: Vt2s Matrix (%d)\n", computed ? 1 : 0);
    MatrixPrint(stdout, Vt2s);
  }
  MRI_BSPLINE *bs = interp == INTERP_CUBIC_BSPLINE ? MRItoBSpline(src, nullptr, 3) : nullptr;
  const Affine34 a(Vt2s);
  const int nframes = src->nframes;
  std::vector<float> vals(static_cast<size_t>(nframes));
  for (int s = 0; s < targ->depth; s++)
    for (int r = 0; r < targ->height; r++)
      for (int c = 0; c < targ->width; c++) {
        float p[3];
        a.apply(static_cast<float>(c), static_cast<float>(r), static_cast<float>(s), p);
        int ic, ir, is;
        if (!roundCoord(p[0], &ic) || !roundCoord(p[1], &ir) || !roundCoord(p[2], &is)) continue;
        // Whether a target voxel is filled depends on its rounded source voxel, so a position up
        // to half a voxel beyond the edge still counts as inside.
        if (ic < 0 || ic >= src->width || ir < 0 || ir >= src->height || is < 0 ||
            is >= src->depth)
          continue;
        // The shift acts along rows only, so p[1] and ir change together while column and slice
        // stay. Nearest neighbour then reads the shifted ir and the other methods the shifted
        // p[1].
        if (vsm && !shiftRow(src, vsm, p[0], &p[1], p[2], is, &ir)) continue;
        double v = 0;
        switch (interp) {
          case INTERP_NEAREST:
            for (int k = 0; k < nframes; k++) vals[k] = MRIgetVoxVal(src, ic, ir, is, k);
            break;
          case INTERP_TRILINEAR:
            MRIsampleSeqVolume(src, p[0], p[1], p[2], vals.data(), 0, nframes - 1);
            break;
          case INTERP_SINC:
            for (int k = 0; k < nframes; k++) {
              MRIsincSampleVolumeFrame(src, p[0], p[1], p[2], k, hw, &v);
              vals[k] = static_cast<float>(v);
            }
            break;
          case INTERP_CUBIC_BSPLINE:
            for (int k = 0; k < nframes; k++) {
              MRIsampleBSpline(bs, p[0], p[1], p[2], k, &v);
              vals[k] = static_cast<float>(v);
            }
            break;
          default:
            // This is reached at the first voxel that maps into the source, not at the start.
            // INTERP_CUBIC and INTERP_WEIGHTED, which MRIresampleFill accepts, also end the
            // process here.
            std::printf("ERROR: MRIvol2volVSM: interpolation method %i unknown\n", interp);
            std::fflush(stdout);
            std::exit(1);
        }
        for (int k = 0; k < nframes; k++) MRIsetVoxVal(targ, c, r, s, k, vals[k]);
      }
  if (bs) MRIfreeBSpline(&bs);
  if (computed) MatrixFree(&computed);
  return 0;
}

namespace {
// Compares element by element, so rotation terms and translations in the fourth column are held to
// the same tolerance.
bool nearIdentity(const MATRIX *m, double tol) {
  for (int i = 1; i <= 4; i++)
    for (int j = 1; j <= 4; j++)
      if (std::fabs(m->rptr[i][j] - (i == j ? 1.0 : 0.0)) > tol) return false;
  return true;
}
}  // namespace

// Converts to another voxel type in a new volume that the caller owns. The same type is a copy and
// a pair listed in isWidening is copied value for value. Beyond that no_scale decides: 1 or more
// copies unscaled, while 0 maps the robust range of the histogram linearly onto the target's
// range.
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
    // This decides whether the warning is printed; the values are copied unscaled in either case.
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
  // With the target range set to the values' own range the scale comes out as 1 and the offsets
  // cancel, so values pass through unchanged.
  if (!known) {  // no target range: keep the values' own range
    tlo = lo;
    thi = hi;
  }
  // For lo 100, hi 600 and a byte target the scale is 255 / 500 = 0.51, so 350 maps to 127.5. A
  // value of 1100, beyond the robust range, maps to 510 and is left to MRIsetVoxVal. When lo
  // equals hi a scale of 1 avoids dividing by zero.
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
  // Saved because the source header is altered during the call. Nothing else may use src until it
  // is restored, even though its voxels are not changed.
  const int depth = src->depth, nframes = src->nframes;
  const int64_t frameStride = src->frame_stride, total = src->total_voxels;
  // The row table already runs over slice + frame x depth, so the frames
  // can be seen as one tall stack without moving voxels.
  src->depth = depth * nframes;
  // Seen as one frame, the whole series shares a single histogram and scale, and the f_low share
  // in robustRange is taken over all frames through the larger depth.
  src->nframes = 1;
  src->frame_stride = src->slice_stride * src->depth;
  MRI *dst = MRIchangeType(src, type, f_low, f_high, no_scale);
  // Restored before the result is examined, so a failed conversion also leaves src as it was.
  src->depth = depth;
  src->nframes = nframes;
  src->frame_stride = frameStride;
  src->total_voxels = total;
  if (!dst) {
    std::fprintf(stderr, "ERROR: MRISeqchangeType: MRIchangeType\n");
    return nullptr;
  }
  // The result was made as a single-frame volume. Its frame records must be released by that old
  // count, before shape.nframes is overwritten below.
  for (int64_t f = 0; f < dst->shape.nframes; f++)
    if (dst->frames[f].matrix) MatrixFree(&dst->frames[f].matrix);
  std::free(dst->frames);
  dst->depth = depth;
  dst->nframes = nframes;
  dst->shape.depth = depth;
  dst->shape.nframes = nframes;
  dst->imnr0 = src->imnr0;
  dst->imnr1 = src->imnr1;
  // Strides count voxels, not bytes. A 64 x 64 x 30 series of 2 frames has slice stride 4096,
  // frame stride 122880 and 245760 voxels in total. The voxels and row table stay put, because
  // slice + frame x depth gives the same numbering.
  dst->row_stride = dst->width;
  dst->slice_stride = dst->row_stride * dst->height;
  dst->frame_stride = dst->slice_stride * dst->depth;
  dst->total_voxels = dst->frame_stride * dst->nframes;
  // One zeroed record per frame replaces the single one, and each gets its own 4 x 4 matrix.
  dst->frames = static_cast<MRI_FRAME_INFO *>(std::calloc(nframes, sizeof(MRI_FRAME_INFO)));
  if (!dst->frames)
    ErrorExit(ERROR_OUT_OF_MEMORY, "MRISeqchangeType: could not allocate %d frames", nframes);
  for (int f = 0; f < nframes; f++) dst->frames[f].matrix = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  return dst;
}

// Moves args->mov onto another grid through a transform, either the one given or one derived from
// the headers of targ and mov. The transform is turned until its source is the output grid and its
// matrix takes output voxels to mov voxels, as MRIvol2Vol expects. Returns out, or a new volume if
// out was null, and null on failure.
MRI *MRIvol2VolLTA(VOL2VOL_ARGS *args, MRI *out) {
  // This is a global tolerance for comparing geometries, and it keeps this value after the return.
  vg_isEqual_Threshold = 0.001;
  if (!args || !args->mov) {
    std::printf("ERROR: MRIvol2VolLTA(): mov volume is NULL\n");
    return nullptr;
  }
  MRI *mov = args->mov;
  LTA *lta = nullptr;
  if (args->lta)
    lta = LTAcopy(args->lta, nullptr);
  else if (args->targ)
    lta = LTAfromRegistration(args->targ, mov, nullptr);
  else {
    std::printf("ERROR: MRIvol2VolLTA(): both lta and targ volume are NULL\n");
    return nullptr;
  }
  if (!lta) return nullptr;
  if (lta->nxforms < 1) {
    std::printf("ERROR: MRIvol2VolLTA(): transform array holds no transform\n");
    LTAfree(&lta);
    return nullptr;
  }
  LINEAR_TRANSFORM *t = &lta->xforms[0];
  // This only prints a hint: equal geometries at both ends leave no way to tell from the headers
  // which direction the matrix runs.
  if (vg_equal(&t->src, &t->dst) && !nearIdentity(t->matrix, 0.001)) {
    std::printf("\nINFO: MRISvol2VolLTA(): LTA src and dst vg's are the same and reg is not "
                "identity.\n");
    std::printf("  Make sure you have the direction correct!\n\n");
  }
  VOL_GEOM movGeom;
  getVolGeom(mov, &movGeom);
  // A transform that starts at mov runs the wrong way for pulling values, which needs output to
  // mov, so it is inverted.
  if (vg_equal(&t->src, &movGeom)) {
    std::printf("MRIvol2VolLTA(): inverting LTA\n");
    LTAinvert(lta, lta);
  }
  if (lta->type != LINEAR_VOX_TO_VOX) {
    std::printf("MRIvol2VolLTA(): changing type to LINEAR_VOX_TO_VOX\n");
    LTAchangeType(lta, LINEAR_VOX_TO_VOX);
  }
  t = &lta->xforms[0];  // the inversion swaps the arrays
  // Set only when the output is allocated here, so that a failure frees that volume and never one
  // the caller passed in.
  MRI *made = nullptr;
  if (!out) {
    out = made = MRIallocFromGeom(&t->src, mov->type, mov->nframes, 0);
    if (!out) {
      LTAfree(&lta);
      return nullptr;
    }
    MRIcopyPulseParameters(mov, out);
  }
  MRI *result = nullptr;
  // This matters chiefly for an out supplied by the caller, whose grid must be the one the
  // transform starts from and whose frame count must match mov.
  if (out->width == t->src.width && out->height == t->src.height && out->depth == t->src.depth &&
      out->nframes == mov->nframes) {
    std::printf("MRIvol2VolLTA(): applying matrix %d %g\n", args->interp, args->param);
    MatrixPrint(stdout, t->matrix);
    const int rc = MRIvol2Vol(mov, out, t->matrix, args->interp,
                              static_cast<float>(args->param), args->vsm);
    std::fflush(stdout);
    if (rc == 0) {
      std::printf("MRIvol2VolLTA(): done\n");
      result = out;
    } else if (made) {
      MRIfree(&made);
    }
  } else {
    std::printf("ERROR: MRIvol2VolLTA(): dimension mismatch\n");
  }
  LTAfree(&lta);
  return result;
}

// Sets to value the voxels of frame 0 that triangleSamples reports for the triangle p1, p2, p3,
// sampled at the given step. The walk over the triangle lives in that helper, which gets the grid
// size, and its return value is passed on.
int MRIfillTriangle(MRI *vol, const double p1[3], const double p2[3], const double p3[3],
                    double step, double value) {
  if (!vol || !vol->rows || !p1 || !p2 || !p3) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIfillTriangle: missing volume or corner");
    return ERROR_BAD_ARGUMENT;
  }
  // The negated comparison also turns away a NaN step, and the second test turns away infinity.
  // The lower limit rules out a zero or negative step as well.
  if (!(step >= kq::detail::kFillTriangleMinStep) || !std::isfinite(step)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIfillTriangle: step %g must be at least 2^-15", step);
    return ERROR_BAD_ARGUMENT;
  }
  const float v = static_cast<float>(value);
  return kq::detail::triangleSamples(vol->width, vol->height, vol->depth, p1, p2, p3, step,
                                     [&](int c, int r, int s) { MRIsetVoxVal(vol, c, r, s, 0, v); });
}

int float2int_code(const char *name) {
  if (!name) return -1;
  if (strcasecmp(name, "round") == 0 || strcasecmp(name, "rint") == 0) return FLT2INT_ROUND;
  if (strcasecmp(name, "floor") == 0) return FLT2INT_FLOOR;
  // Five characters are compared, so "vwreg" and anything else that begins with it, in upper or
  // lower case, are accepted. Other unknown names give -1, as does a null name.
  if (strncasecmp(name, "vwregister", 5) == 0) return FLT2INT_VWREG;
  return -1;
}

// ---------------------------------------------------------------- 2-D images

IMAGE *MRItoImage(MRI *mri, IMAGE *image, int slice) {
  if (slice < 0 || slice >= mri->depth) {
    ErrorReport(ERROR_BAD_ARGUMENT, "MRItoImage: bad slice %d\n", slice);
    return nullptr;
  }
  int format;
  // Checked before an image is allocated or touched, so an unsupported type leaves a caller's
  // image as it was.
  switch (mri->type) {
  case MRI_UCHAR:
    format = PFBYTE;
    break;
  case MRI_INT:
    format = PFINT;
    break;
  case MRI_FLOAT:
    format = PFFLOAT;
    break;
  default:
    ErrorReport(ERROR_NOT_SUPPORTED, "MRItoImage: unsupported type %d", mri->type);
    return nullptr;
  }
  if (!mri->rows) {
    ErrorReport(ERROR_BAD_ARGUMENT, "MRItoImage: volume has no voxels");
    return nullptr;
  }
  const uint64_t bytes = static_cast<uint64_t>(mri->bytes_per_voxel);
  if (!image) {
    // ImageAlloc takes rows before columns, the reverse of the width, height order used for
    // volumes.
    image = ImageAlloc(mri->height, mri->width, format, 1);
  } else if (!image->pixels || image->nframes < 1 || image->stored_rows < mri->height ||
             image->stored_cols < mri->width || image->bytes_per_pixel != bytes) {
    ErrorReport(ERROR_BAD_ARGUMENT, "MRItoImage: image cannot hold a %d x %d slice of type %d",
                mri->width, mri->height, mri->type);
    return nullptr;
  }
  image->xpixel_size = mri->xsize;
  image->ypixel_size = mri->ysize;
  const size_t rowBytes = static_cast<size_t>(mri->width) * bytes;
  // Rows are stored upside down: in a slice 256 rows high, volume row 0 goes to image row 255. The
  // image side steps by stored_cols, because a reused image may be wider than the slice. The
  // source row comes from frame 0.
  for (int r = 0; r < mri->height; r++)
    std::memcpy(image->pixels + static_cast<uint64_t>(mri->height - 1 - r) * image->stored_cols *
                                    bytes,
                mri->rows[slice][r], rowBytes);
  return image;
}

MRI *ImageToMRI(IMAGE *image) {
  int type;
  switch (image->pixel_format) {
  case PFBYTE:
    type = MRI_UCHAR;
    break;
  // Shorts are widened to 32-bit integers in the copy loop below, so they share the volume type of
  // PFINT.
  case PFSHORT:
  case PFINT:
    type = MRI_INT;
    break;
  case PFFLOAT:
    type = MRI_FLOAT;
    break;
  case PFRGB:
    std::printf("reading RGB image....\n");
    type = MRI_PACKED_RGB;
    break;
  default:
    // ErrorExit does not return, so type is set whenever the code below is reached.
    ErrorExit(ERROR_BAD_ARGUMENT, "IMAGE type = %d not supported\n", image->pixel_format);
  }
  const int width = image->ncols, height = image->nrows, frames = image->nframes;
  MRI *mri = frames > 1 ? MRIallocSequence(width, height, 1, type, frames)
                        : MRIalloc(width, height, 1, type);
  // A missing pixel size is taken as 1, and the correction is written into the caller's image too.
  if (std::fabs(image->xpixel_size) < 1e-15) image->xpixel_size = 1;
  if (std::fabs(image->ypixel_size) < 1e-15) image->ypixel_size = 1;
  MRIsetResolution(mri, image->xpixel_size, image->ypixel_size, 1);
  mri->imnr0 = mri->imnr1 = 1;
  mri->nframes = frames;
  // The axes are fixed, not read from the image: columns run towards the left, rows downwards
  // (inferior) and slices forwards (anterior), centred on the RAS origin.
  mri->x_r = -1, mri->x_a = 0, mri->x_s = 0;
  mri->y_r = 0, mri->y_a = 0, mri->y_s = -1;
  mri->z_r = 0, mri->z_a = 1, mri->z_s = 0;
  mri->c_r = mri->c_a = mri->c_s = 0;
  MRIcentreExtents(mri);
  // Has to follow MRIcentreExtents, since xend and yend are read here.
  mri->fov = std::max(2 * mri->xend, 2 * mri->yend);
  const uint64_t bpp = image->bytes_per_pixel;
  for (int f = 0; f < frames; f++)
    for (int r = 0; r < height; r++) {
      // Takes image rows from the last to the first, which undoes the flip made by MRItoImage. The
      // volume has depth 1, so each image frame becomes one volume frame.
      const unsigned char *row = image->pixels + f * image->bytes_per_frame +
                                 static_cast<uint64_t>(height - 1 - r) * image->stored_cols * bpp;
      unsigned char *out = mri->rows[int64_t(f) * mri->depth][r];
      switch (image->pixel_format) {
      case PFBYTE:
      case PFINT:
      case PFFLOAT:
        std::memcpy(out, row, static_cast<size_t>(width) * bpp);
        break;
      case PFSHORT:
        for (int c = 0; c < width; c++) {
          // Read as unsigned, so the bit pattern FFFF becomes 65535 and not -1. Going through
          // memcpy avoids assuming that the pixel data is aligned for 16-bit access.
          uint16_t v;
          std::memcpy(&v, row + 2 * c, 2);
          reinterpret_cast<int32_t *>(out)[c] = v;
        }
        break;
      default:  // PFRGB
        for (int c = 0; c < width; c++) {
          const unsigned char *p = row + 3 * c;
          // The first byte goes into the lowest 8 bits, so the bytes 1, 2, 3 give 1 + 512 + 196608
          // = 197121. The largest result, 16777215, is below 2^24, so the detour through float
          // loses nothing.
          MRIsetVoxVal(mri, c, r, 0, f, static_cast<float>(p[0] + 256 * p[1] + 65536 * p[2]));
        }
      }
    }
  return mri;
}
