// The volume: a 3-D or 4-D voxel grid in one voxel type, with the header that
// places it in scanner space; its construction, storage and lifetime, voxel
// access, geometry (voxel-to-RAS matrices and their caches) and sampling.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

struct MATRIX;
struct COLOR_TABLE;
struct VOL_GEOM;
struct VIO_General_transform;

// Voxel types (MRI::type). Codes 7 and 8 have no name and no byte size.
#define MRI_UCHAR 0
#define MRI_INT 1
#define MRI_INT64 2
#define MRI_FLOAT 3
#define MRI_INT16 4
#define MRI_BITMAP 5
#define MRI_TENSOR 6
#define MRI_PACKED_RGB 9
#define MRI_UINT16 10

// Interpolation codes shared by the samplers and resampling.
#define INTERP_NEAREST 0
#define INTERP_TRILINEAR 1
#define INTERP_SINC 2
#define INTERP_CUBIC 3
#define INTERP_WEIGHTED 4
#define INTERP_CUBIC_BSPLINE 5
#define INTERP_VOTE 6

// 4x4 single-precision affine matrix, column by column (element of row i and
// column j, both 0-based, at mat[4 * j + i]); allocated 16-byte aligned.
struct alignas(16) _am {
  float mat[16];
};

// Returns a new zeroed, 16-byte aligned _am; on exhausted memory writes
// "AffineMatrixAlloc: FAILED" on stderr and aborts.
_am *AffineMatrixAlloc();
// Fills dst from a 4x4 MATRIX; any other size writes "SetAffineMatrix: Bad
// matrix size" on stderr and aborts.
void SetAffineMatrix(_am *dst, const MATRIX *src);
// Frees an _am allocated by AffineMatrixAlloc and nulls the pointer.
void AffineMatrixFree(_am **pam);

// An axis-aligned box of voxels: first column, row, slice and extents.
struct MRI_REGION {
  int x, y, z;
  int dx, dy, dz;
};

struct MRI_FRAME_TRIPLE {
  int64_t first;
  int64_t second;
  double value;
};

// Per-frame record, stored and transmitted as is; kind 1 marks an extended
// record whose doubles and triples travel on disk.
struct MRI_FRAME_INFO {
  int32_t kind;
  float scalars[5];
  int32_t code_a;
  float pair[2];
  float vectors[3][3];
  int32_t code_b;
  char text[1024];
  int32_t code_c;
  MATRIX *matrix;  // 4x4, owned; zero at construction
  float scalar_b;
  int32_t code_d;
  double doubles[8];
  MRI_FRAME_TRIPLE triples[4];
};

struct MRI {
  // The size a volume is built from; nvoxels is the product of the four.
  struct Shape {
    // Three entries (width, height, depth) or four (and frames), each > 0;
    // anything else ends the process with status 1.
    Shape(const std::vector<int> &dims);
    int64_t width, height, depth, nframes, nvoxels;
  };

  // Builds a volume with the coronal default geometry; with alloc false only
  // the header (no voxels, row table or clamp tables). A type without a byte
  // size, or a volume too large to address, ends the process with status 1.
  MRI(Shape shape, int type, bool alloc);
  // Releases everything the volume owns.
  ~MRI();
  MRI(const MRI &) = delete;
  MRI &operator=(const MRI &) = delete;

  int width, height, depth;
  float xsize, ysize, zsize;
  float x_r, x_a, x_s;
  float y_r, y_a, y_s;
  float z_r, z_a, z_s;
  float c_r, c_a, c_s;
  char fname[1024];
  int nframes;
  Shape shape;
  int imnr0, imnr1;
  float xstart, ystart, zstart, xend, yend, zend;
  float thick;
  float ps;
  float fov;
  // Index clamp tables, valid from -500 to dim + 499 (null for a header-only
  // volume): entry j is 0 for j <= 0, dim - 1 for j >= dim, j otherwise.
  int *xclamp, *yclamp, *zclamp;
  int ras_good_flag;
  char xform_fname[1024];
  // The talairach transform, MINC's general transform; always allocated
  // (zeroed) by the constructor so it can be handed to the MINC calls.
  VIO_General_transform *talairach_xform;
  // VIO_Transform pointers into talairach_xform (linear part and inverse).
  void *linear_transform;
  void *inverse_linear_transform;
  int owns_xform;
  _am *i_to_r;     // cached voxel-to-RAS, 0-based indices
  MATRIX *r_to_i;  // cached RAS-to-voxel
  MATRIX *register_mat;
  MATRIX *AutoAlign;
  double outside_value;
  int brightness;
  int dof;
  MRI_FRAME_INFO *frames;
  COLOR_TABLE *ctab;
  float tr, te, ti;
  double flip_angle;
  float field_strength;
  char *pe_direction;
  MATRIX *orig_ras2vox;
  float location;
  int bvec_space;
  MATRIX *bvals;
  MATRIX *bvecs;
  char fname_format[1024];
  char subject_name[1024];
  char path_to_t1[1024];
  char gdf_image_stem[1024];
  char *command_lines[1000];
  int ncommand_lines;
  int type;
  int64_t bytes_per_voxel;
  int64_t total_bytes;
  int64_t row_stride, slice_stride, frame_stride, total_voxels;
  int contiguous;
  bool owns_voxels;
  // rows[slice + frame * depth][row] points at the first voxel of that row.
  unsigned char ***rows;
  void *voxels;  // the single voxel block when contiguous

 private:
  void *allocVoxels(size_t bytes);
  void initSlices();
  void initIndices();
  void *voxel_block = nullptr;  // the allocation voxels lies in
};

// ---------------------------------------------------------------- lifetime

// Bytes per voxel of a type; -1 for a type without a byte size.
int64_t MRIsizeof(int type);
// Allocators: a size of 0 or less, a type without a byte size or a volume
// too large to address ends the process with status 1 (exhausted memory for
// the frame records or clamp tables with status 254).
// A new one-frame volume with zero voxels.
MRI *MRIalloc(int width, int height, int depth, int type);
// A new volume of nframes frames with zero voxels.
MRI *MRIallocSequence(int width, int height, int depth, int type, int nframes);
// A new header-only volume (no voxels, ras_good_flag 0).
MRI *MRIallocHeader(int width, int height, int depth, int type, int nframes);
// Destroys *pmri and nulls it; 0, or -4 (reported) when *pmri is null.
int MRIfree(MRI **pmri);

// Owner of a volume for library internals: frees it with MRIfree.
struct MriDeleter {
  void operator()(MRI *m) const {
    if (m) MRIfree(&m);
  }
};
using MriPtr = std::unique_ptr<MRI, MriDeleter>;
// Sets every voxel to 0; 0, or -3 (reported) for an unsupported type.
int MRIclear(MRI *mri);
// dst (or a new volume like src when null) with src's header; voxels are
// not copied.
MRI *MRIclone(const MRI *src, MRI *dst);
// A new volume like src in another voxel type, with src's header.
MRI *MRIcloneDifferentType(const MRI *src, int type);
// 0 when the grids agree, else the first differing dimension: 1 width,
// 2 height, 3 depth, 4 frames (only when compareFrames is non-zero).
int MRIcompareDims(const MRI *a, const MRI *b, int compareFrames);

namespace kq {
namespace detail {
// Test seam: when set, new volumes keep their voxels in per-slice slabs,
// as they do when one block cannot be allocated.
extern bool mriForceSlabs;
}  // namespace detail
}  // namespace kq

// 1 when dst has voxels and at least src's width, height, depth and
// nframes, so a voxel loop over src stays inside dst; else 0.
int MRIholdsGrid(const MRI *dst, const MRI *src);

// ----------------------------------------------------------- voxel access

namespace kq {
namespace detail {
inline unsigned char *mriVoxel(const MRI *mri, int c, int r, int s, int f) {
  if (mri->contiguous)
    return static_cast<unsigned char *>(mri->voxels) +
           (c + r * mri->row_stride + s * mri->slice_stride + f * mri->frame_stride) *
               mri->bytes_per_voxel;
  return mri->rows[s + static_cast<int64_t>(f) * mri->depth][r] + c * mri->bytes_per_voxel;
}
// Rounds halves away from zero (x + 0.5 truncated for x >= 0, x - 0.5
// truncated below), in double; beyond 2^52 every double is already whole.
inline double mriRoundHalfAway(double v) {
  if (!(std::fabs(v) < 4.5e15)) return v;
  return static_cast<double>(static_cast<int64_t>(v >= 0 ? v + 0.5 : v - 0.5));
}
}  // namespace detail
}  // namespace kq

// The voxel's value as a float; a negative column, row or slice gives
// outside_value; -1e10 for a type without a value conversion. Indices above
// the grid are the caller's to avoid.
inline float MRIgetVoxVal(const MRI *mri, int c, int r, int s, int f) {
  if (c < 0 || r < 0 || s < 0) return static_cast<float>(mri->outside_value);
  const unsigned char *p;
  switch (mri->type) {
    case MRI_UCHAR:
      return *kq::detail::mriVoxel(mri, c, r, s, f);
    case MRI_INT:
      return static_cast<float>(*reinterpret_cast<const int32_t *>(kq::detail::mriVoxel(mri, c, r, s, f)));
    case MRI_INT64:
      return static_cast<float>(*reinterpret_cast<const int64_t *>(kq::detail::mriVoxel(mri, c, r, s, f)));
    case MRI_FLOAT:
      return *reinterpret_cast<const float *>(kq::detail::mriVoxel(mri, c, r, s, f));
    case MRI_INT16:
      return *reinterpret_cast<const int16_t *>(kq::detail::mriVoxel(mri, c, r, s, f));
    case MRI_UINT16:
      return *reinterpret_cast<const uint16_t *>(kq::detail::mriVoxel(mri, c, r, s, f));
    case MRI_PACKED_RGB:
      p = kq::detail::mriVoxel(mri, c, r, s, f);
      return static_cast<float>(*reinterpret_cast<const int32_t *>(p));
    default:
      return -1e10f;
  }
}

// Stores v by the type's rule (integer types round halves away from zero
// and saturate to their range; a NaN stores 0); 0, or 1 (nothing stored)
// for a type without a value conversion. Indices are not tested.
inline int MRIsetVoxVal(MRI *mri, int c, int r, int s, int f, float v) {
  using kq::detail::mriRoundHalfAway;
  double d = v;
  if (mri->type != MRI_FLOAT && std::isnan(d)) d = 0;
  switch (mri->type) {
    case MRI_UCHAR:
      d = d < 0 ? 0 : (d > 255 ? 255 : d);
      *kq::detail::mriVoxel(mri, c, r, s, f) = static_cast<unsigned char>(mriRoundHalfAway(d));
      return 0;
    case MRI_INT:
      d = d < -2147483648.0 ? -2147483648.0 : (d > 2147483647.0 ? 2147483647.0 : d);
      *reinterpret_cast<int32_t *>(kq::detail::mriVoxel(mri, c, r, s, f)) =
          static_cast<int32_t>(mriRoundHalfAway(d));
      return 0;
    case MRI_INT64: {
      d = mriRoundHalfAway(d);
      int64_t i;
      if (d >= 9223372036854775807.0)
        i = INT64_MAX;
      else if (d <= -9223372036854775808.0)
        i = INT64_MIN;
      else
        i = static_cast<int64_t>(d);
      *reinterpret_cast<int64_t *>(kq::detail::mriVoxel(mri, c, r, s, f)) = i;
      return 0;
    }
    case MRI_FLOAT:
      *reinterpret_cast<float *>(kq::detail::mriVoxel(mri, c, r, s, f)) = v;
      return 0;
    case MRI_INT16:
      d = d < -32768 ? -32768 : (d > 32767 ? 32767 : d);
      *reinterpret_cast<int16_t *>(kq::detail::mriVoxel(mri, c, r, s, f)) =
          static_cast<int16_t>(mriRoundHalfAway(d));
      return 0;
    case MRI_UINT16:
      d = d < 0 ? 0 : (d > 65535 ? 65535 : d);
      *reinterpret_cast<uint16_t *>(kq::detail::mriVoxel(mri, c, r, s, f)) =
          static_cast<uint16_t>(mriRoundHalfAway(d));
      return 0;
    case MRI_PACKED_RGB: {
      // No clamping: the rounded value wraps to 32 bits.
      d = mriRoundHalfAway(d);
      const int64_t i = std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
      *reinterpret_cast<uint32_t *>(kq::detail::mriVoxel(mri, c, r, s, f)) =
          static_cast<uint32_t>(i);
      return 0;
    }
    default:
      return 1;
  }
}

// MRIsetVoxVal of value into every voxel of every frame; 0.
int MRIsetAllVoxels(MRI *mri, float value);
// Header and voxels of src into dst (a new volume when null); dst when src
// is dst; null (reported) for an unsupported pair of types or a given dst
// smaller than src.
MRI *MRIcopy(MRI *src, MRI *dst);
// Frame srcFrame of src into frame dstFrame of dst (new when null); null
// (reported) when dstFrame is beyond dst's frames, srcFrame beyond src's,
// or dst's grid is smaller than src's.
MRI *MRIcopyFrame(MRI *src, MRI *dst, int srcFrame, int dstFrame);
// Frames first..last of src into dst from dstFirst (new when null); ends
// the process when the grids or types differ; null when a frame copy fails.
MRI *MRIcopyFrames(MRI *src, MRI *dst, int first, int last, int dstFirst);
// Copies flip_angle, tr, te and ti; 0.
int MRIcopyPulseParameters(const MRI *src, MRI *dst);
// 1 when width, height, depth and type agree, else 0.
int MRImatch(const MRI *a, const MRI *b);
// The brain-volume statistics file, relative to a subject directory.
extern const char *brainVolumeStatsFilename;

// ---------------------------------------------------------------- sampling

// Interpolation code of a name by its first three letters, any case
// ("nearest" 0, "trilinear"/"tli" 1, "sinc" 2, "cubic" 5); -1 when none.
int MRIinterpCode(const char *name);
// 0 inside the grid, -1 within half a voxel of it, 1 outside.
int MRIindexNotInVolume(const MRI *mri, double x, double y, double z);

// Samplers: positions are 0-based (column, row, slice); a position outside
// the grid gives outside_value and 0; -3 (reported) for a voxel type or
// interpolation they do not handle.
int MRIsampleVolume(const MRI *mri, double x, double y, double z, double *val);
// A frame outside 0..nframes-1 gives outside_value.
int MRIsampleVolumeFrame(const MRI *mri, double x, double y, double z, int frame, double *val);
// Trilinear samples of frames firstframe..lastframe into vals[frame].
int MRIsampleSeqVolume(const MRI *mri, double x, double y, double z, float *vals,
                       int firstframe, int lastframe);
int MRIcubicSampleVolume(const MRI *mri, double x, double y, double z, double *val);
int MRIcubicSampleVolumeFrame(const MRI *mri, double x, double y, double z, int frame,
                              double *val);
// The largest half-width the sinc sampler takes.
#define MRI_SINC_MAX_HALF_WIDTH 63
// Hamming-windowed sinc of half-width hw (0..MRI_SINC_MAX_HALF_WIDTH; others
// are refused with -4).
int MRIsincSampleVolume(const MRI *mri, double x, double y, double z, int hw, double *val);
int MRIsincSampleVolumeFrame(const MRI *mri, double x, double y, double z, int frame, int hw,
                             double *val);
// Frame 0 by interpolation code (2 sinc, 3 cubic, 1 trilinear, else nearest).
int MRIsampleVolumeType(const MRI *mri, double x, double y, double z, double *val, int code);
// One frame by interpolation code (1 trilinear, 2 and 5 refused off voxel
// centres, else nearest).
int MRIsampleVolumeFrameType(const MRI *mri, double x, double y, double z, int frame, int code,
                             double *val);
// Derivative of frame 0 along (dx, dy, dz) at scale sigma; always 0.
int MRIsampleVolumeDerivativeScale(const MRI *mri, double x, double y, double z, double dx,
                                   double dy, double dz, double *pmag, double sigma);
// Adds value into the eight voxels around the position with trilinear
// weights (integer types add rounded shares, wrapping); 0, or -3.
int MRIinterpolateIntoVolumeFrame(MRI *mri, double x, double y, double z, int frame,
                                  double value);
int MRIinterpolateIntoVolume(MRI *mri, double x, double y, double z, double value);
// Cubic-convolution weight polynomial k (0..3) at fraction t (twice the
// Catmull-Rom weight); -3.0 (reported) for another k.
double MRIcubicCoeff(double t, int k);
// Hamming-windowed sinc at distance d for the full window width.
double ham_sinc(double d, double width);

// ---------------------------------------------------------------- geometry

// New 4x4 voxel-to-RAS matrix for index base 0 or 1 (caller frees).
MATRIX *MRIxfmCRS2XYZ(const MRI *mri, int base);
// MRIxfmCRS2XYZ with base 0.
MATRIX *extract_i_to_r(const MRI *mri);
// New inverse of the base-0 voxel-to-RAS matrix.
MATRIX *extract_r_to_i(const MRI *mri);
// Q (or a new 4x4) set to the identity with translation (1, 1, 1); null
// with a message when Q is not 4x4.
MATRIX *MtxCRS1toCRS0(MATRIX *Q);
// Direction cosines into the upper 3x3 of M (new zero 4x4 when null), 1 at
// (4, 4); returns M.
MATRIX *MRImatrixOfDirectionCosines(const MRI *mri, MATRIX *M);
// Sets the centre so voxel (0, 0, 0) lies at (r0, a0, s0); rebuilds the
// caches; 0.
int MRIp0ToCRAS(MRI *mri, double r0, double a0, double s0);
// Direction cosines and the position of voxel 0 from a voxel-to-RAS matrix
// (voxel sizes kept; a warning when they disagree); 0.
int MRIsetVox2RASFromMatrix(MRI *mri, const MATRIX *M);
// Rebuilds i_to_r and r_to_i from the header; 0.
int MRIreInitCache(MRI *mri);
// The extents of a volume centred on its grid: xend = width * xsize / 2
// (float), xstart = -xend, and likewise for y and z.
void MRIcentreExtents(MRI *mri);
// New voxel sizes, scaling the extents; rebuilds the caches; 0.
int MRIsetResolution(MRI *mri, float xs, float ys, float zs);
// Voxel sizes, direction cosines and centre from a geometry record (caches,
// dimensions, fname and ras_good_flag untouched); 0.
int MRIcopyVolGeomToMRI(MRI *mri, const VOL_GEOM *vg);
// Copies the header of src into dst (a new header-only volume when null);
// returns dst.
MRI *MRIcopyHeader(const MRI *src, MRI *dst);
// 0 when the headers agree (within 2^-23 per field), 1 otherwise or when
// either is null.
int MRIcompareHeaders(const MRI *a, const MRI *b);
// Determinant of the direction-cosine matrix; 0 when it cannot be built.
float MRIvolumeDeterminant(const MRI *mri);
// Stores sixteen values row by row into a 4x4 matrix; 0, or -4 (reported)
// for a null or differently sized matrix.
int stuff_four_by_four(MATRIX *m, float m11, float m12, float m13, float m14, float m21,
                       float m22, float m23, float m24, float m31, float m32, float m33,
                       float m34, float m41, float m42, float m43, float m44);
// Orientation string (three letters and NUL) into out; 0, or 1 with "???"
// when ras_good_flag is 0.
int MRIdircosToOrientationString(const MRI *mri, char *out);
// "coronal", "sagittal", "axial" or "unknown", as a new string (free()).
char *MRIsliceDirectionName(const MRI *mri);
// Null when the first three characters form a valid orientation string,
// else a new string (free()) with the reasons.
char *MRIcheckOrientationString(const char *ostr);
// Direction cosines from an orientation string; 0, or 1 (with a message on
// stdout, nothing changed) for an invalid string.
int MRIorientationStringToDircos(MRI *mri, const char *ostr);
// Standard slice orientation 0 coronal, 1 sagittal, 2 axial, centre zeroed;
// 0, or -4 (reported) for another code.
int setDirectionCosine(MRI *mri, int orientation);
// Orientation code of the volume's slice direction, -1 when none.
int getSliceDirection(const MRI *mri);
