// Whole-volume value operations: scaling, value ranges and limits, the
// bounding box of bright voxels, frame statistics, reshaping, slice reversal
// and the printed header dump; resampling one volume into the grid of
// another and rasterising triangles.
#pragma once

#include <cstdio>

#include "mri.h"
#include "transform.h"

// Every voxel times k into dst (a new MRI_FLOAT volume when null; may be
// src); returns dst, or null (reported) when a given dst is smaller.
MRI *MRImultiplyConst(MRI *src, double k, MRI *dst);
// Smallest and largest voxel value over all frames; 0. A null volume or one
// without voxels leaves the outputs untouched.
int MRIlimits(const MRI *mri, float *min, float *max);
// As MRIlimits, with the running minimum starting at 10000 and maximum at
// -10000; 0.
int MRIvalRange(const MRI *mri, float *min, float *max);
// Box of frame-0 voxels strictly above threshold; 0, or -3 (reported) for
// an unsupported type.
int MRIboundingBox(const MRI *mri, int threshold, MRI_REGION *box);
// Mean of the frame-0 values at or above threshold (NaN when none); 0 and a
// report when frame is beyond the frame count.
double MRImeanFrameThresh(const MRI *mri, int frame, float threshold);
// Extreme value of one frame (sign 0: largest magnitude, 1: largest,
// -1: smallest), voxels with a mask value below 0.5 skipped; its position
// through the pointers. 1 (with a message) when frame is out of range.
double MRIframeMax(const MRI *mri, int frame, const MRI *mask, int sign, int *pc, int *pr,
                   int *ps);
// Prints the header to fp; 0.
int MRIdump(const MRI *mri, FILE *fp);
// A copy of src (into dst or a new volume) with its slices in reverse
// order; null when dst is src or (reported) smaller than src.
MRI *MRIreverseSliceOrder(MRI *src, MRI *dst);
// The same voxels in the same linear order under new dimensions; null (with
// a message) when the voxel count would change.
MRI *mri_reshape(MRI *src, int width, int height, int depth, int nframes);

// src with every voxel equal to in_val (within 2^-23) set to out_val, into
// dst (a clone of src when null; may be src); all frames of src, stored by
// dst's type rule. Two byte volumes go through MRIreplaceValuesUchar with
// the values rounded. Returns dst; a dst whose width, height or depth
// differs, or with fewer frames, ends the process.
MRI *MRIreplaceValues(MRI *src, MRI *dst, float in_val, float out_val);
// The same for byte volumes, frame 0 only (other types go to
// MRIreplaceValues). Returns dst; mismatched dimensions end the process.
MRI *MRIreplaceValuesUchar(MRI *src, MRI *dst, unsigned char in_val, unsigned char out_val);

// ------------------------------------------------------------- type change

// A new volume holding src in voxel type `type`, with src's header; an equal
// type gives MRIcopy. Widening pairs (uchar to int, int64, float or int16;
// int16 to int, int64 or float; int to int64 or float; int64 to int or
// float) copy values. Other pairs depend on no_scale: 0 or less maps the
// robust range of a 1000-bin histogram (f_low of one frame's voxels cut at
// the bottom, 1 - f_high of the non-zero voxels at the top) onto the target
// range; 1 copies with a warning on stdout when the values do not fit; 2 or
// more copies. Null (reported, -4) when the robust range comes out empty.
MRI *MRIchangeType(MRI *src, int type, float f_low, float f_high, int no_scale);
// MRIchangeType over all frames as one stack (one histogram for the whole
// sequence); the result has src's frame count and fresh zero frame records.
// Null (with a message on stderr) when the conversion fails.
MRI *MRISeqchangeType(MRI *src, int type, float f_low, float f_high, int no_scale);

// ------------------------------------------------------------- 2-D images

struct header;
typedef header IMAGE;

// Slice `slice` of frame 0 as a one-frame image, into image or (when null) a
// new one: MRI_UCHAR gives PFBYTE, MRI_INT PFINT, MRI_FLOAT PFFLOAT; volume
// row r becomes image row height - 1 - r; the pixel sizes are xsize and
// ysize. Null (reported) for a slice outside the volume (-4), another voxel
// type (-3), and a given image too small for the slice (-4).
IMAGE *MRItoImage(MRI *mri, IMAGE *image, int slice);
// A new one-slice volume (ncols x nrows) whose frames are the image's
// frames: PFBYTE as MRI_UCHAR, 16-bit pixels (unsigned) and PFINT as
// MRI_INT, PFFLOAT as MRI_FLOAT, PFRGB as MRI_PACKED_RGB (red + 256 green +
// 65536 blue); coronal axes, centre 0, voxel sizes from the pixel sizes (1
// where a size is 0). Any other pixel format ends the process (status 252).
MRI *ImageToMRI(IMAGE *image);

// ------------------------------------------------------------- resampling

// Inputs of MRIvol2VolLTA.
struct VOL2VOL_ARGS {
  LTA *lta;     // moving volume <-> target geometry; may be null when targ is given
  MRI *mov;     // moving (source) volume; required
  MRI *targ;    // defines the target geometry; may be null when lta is given
  MRI *vsm;     // voxel shift map in the moving volume's grid; may be null
  int interp;   // interpolation code for MRIvol2Vol (0, 1, 2 or 5)
  double param; // sinc half-width, rounded to an int (code 2)
};

// Rounding codes of a registration file's rounding keyword.
#define FLT2INT_ROUND 0
#define FLT2INT_FLOOR 1
#define FLT2INT_VWREG 2

// New 4x4 matrix taking a dst voxel (column, row, slice, 1; 0-based) to the
// src voxel at the same scanner position: inverse(src vox2ras) x dst
// vox2ras. Null (reported, ERROR_BAD_ARGUMENT) for a null volume, a source
// without valid orientation (ras_good_flag 0 and no slice direction), a
// singular vox2ras or a source vox2ras that cannot be inverted.
MATRIX *MRIgetResampleMatrix(MRI *src, MRI *dst);

// A new volume with tmpl's grid, frame count and header (not its voxel type
// or outside_value), src's voxel type and acquisition parameters, holding
// src resampled at the same scanner positions with an interpolation code:
// 0 nearest, 1 trilinear, 4 weighted vote of the eight voxels around a
// position (these three give 0 where the corners fall outside src), 2 sinc
// (half-width 5), 3 cubic, 5 cubic B-spline, 6 label vote (every src voxel
// votes for the tmpl voxel it falls in; the most frequent label 0..255 wins,
// the lowest on a tie, 0 where no voxel voted; all frames alike); any other
// code gives 0. Every voxel starts at fill (rounded and clamped to the type).
// Null (reported) for a null or voxel-less src, a tmpl with more frames than
// src (except for code 6), or when the resample matrix cannot be built.
MRI *MRIresampleFill(MRI *src, MRI *tmpl, int code, float fill);
// MRIresampleFill with fill 0.
MRI *MRIresample(MRI *src, MRI *tmpl, int code);

// Fills targ from src through Vt2s (target voxel to source voxel; null: from
// the two scanner geometries), code 0 nearest, 1 trilinear, 2 sinc of
// half-width nint(param), 5 cubic B-spline; target voxels that map outside
// src are left unchanged. With a shift map (src's grid), each sample moves
// along the source rows by the map's trilinear frame-0 value; voxels where
// the map has no shift (any of the four values around the position of
// magnitude below the smallest normal float, or an interpolated shift of
// exactly 0) or that shift off the grid are left unchanged. 0 on success;
// 1 when the frame counts differ ("ERROR: MRIvol2vol: ..." on stdout), or
// (reported) for a null or voxel-less volume, a shift map of another grid,
// a Vt2s that is not 4x4 or cannot be computed, or a sinc half-width outside
// 0..63; targ is then unchanged. Any other interpolation code ends the
// process with status 1 at the first target voxel inside src.
int MRIvol2Vol(MRI *src, MRI *targ, MATRIX *Vt2s, int interp, float param, MRI *vsm);

// Resamples args->mov into the target geometry through MRIvol2Vol: the
// transform is a copy of args->lta, or (when null) the scanner-geometry
// alignment of args->targ and mov; a transform whose source geometry is the
// moving volume's is inverted, and it is used as voxel to voxel. The result
// goes into out when given (it must have the grid of the target geometry and
// mov's frame count), else into a new volume of the target geometry with
// mov's type and acquisition parameters. args->lta is not changed. Sets
// vg_isEqual_Threshold to 0.001 for the rest of the process. Messages go to
// stdout. Null for a null args or mov, neither lta nor targ, a dimension
// mismatch or a failed resampling.
MRI *MRIvol2VolLTA(VOL2VOL_ARGS *args, MRI *out);

// Rasterises the triangle p1 p2 p3 (voxel coordinates) into frame 0 of vol:
// for barycentric weights a, b = 0, step, 2 step, ... below 1 with
// c = 1 - a - b in [0, 1], the voxel at the truncated coordinates of
// a p1 + b p2 + c p3 is set to value when the point lies inside
// [0, dimension - 1] on every axis. Returns the number of samples written
// (a voxel hit twice counts twice); ERROR_BAD_ARGUMENT (reported) for a
// null or voxel-less volume or corner, or a step that is not a finite
// number of at least 2^-15.
int MRIfillTriangle(MRI *vol, const double p1[3], const double p2[3], const double p3[3],
                    double step, double value);

namespace kq {
namespace detail {
// The finest step MRIfillTriangle takes: finer ones would give more samples
// than its count can hold.
constexpr double kFillTriangleMinStep = 1.0 / 32768;

// MRIfillTriangle's barycentric weights in its order: weight(a, b, c) for
// a, b = 0, step, 2 step, ... (each a running sum) below 1, with
// c = 1 - (a + b) in [0, 1]. step must be finite and at least
// kFillTriangleMinStep.
template <typename Weight>
inline void triangleWeights(double step, Weight &&weight) {
  for (double a = 0; a < 1; a += step)
    for (double b = 0; b < 1; b += step) {
      const double c = 1 - (a + b);
      if (c < 0) break;  // only grows more negative along b
      if (c > 1) continue;
      weight(a, b, c);
    }
}

// One sample of MRIfillTriangle: visit(c, r, s) with the truncated
// coordinates of a p1 + b p2 + c p3 when that point lies inside
// [0, max] on every axis (max: the largest index of each, as doubles);
// 1 when visited, else 0. Inline so that callers with their own voxel store
// get the same points from the same arithmetic.
template <typename Visit>
inline int triangleSample(const double max[3], const double p1[3], const double p2[3], const double p3[3],
                          double a, double b, double c, Visit &&visit) {
  const double x = a * p1[0] + b * p2[0] + c * p3[0];
  const double y = a * p1[1] + b * p2[1] + c * p3[1];
  const double z = a * p1[2] + b * p2[2] + c * p3[2];
  // The inside test of MRIindexNotInVolume; a NaN fails it.
  if (!(x >= 0 && x <= max[0] && y >= 0 && y <= max[1] && z >= 0 && z <= max[2])) return 0;
  visit(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
  return 1;
}

// The samples of MRIfillTriangle in a width x height x depth grid, in its
// order (triangleWeights, triangleSample); returns their number.
template <typename Visit>
inline int triangleSamples(int width, int height, int depth, const double p1[3], const double p2[3],
                           const double p3[3], double step, Visit &&visit) {
  const double max[3] = {width - 1.0, height - 1.0, depth - 1.0};
  int n = 0;
  triangleWeights(step, [&](double a, double b, double c) { n += triangleSample(max, p1, p2, p3, a, b, c, visit); });
  return n;
}
}  // namespace detail
}  // namespace kq

// Rounding code of a keyword, any case: "round" or "rint" FLT2INT_ROUND,
// "floor" FLT2INT_FLOOR, a word starting with the first five letters of
// "vwregister" FLT2INT_VWREG; -1 for anything else (and null).
int float2int_code(const char *name);
