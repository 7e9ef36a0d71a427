// The volume record: construction, storage, lifetime, copies and geometry.
#include "mri.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <type_traits>
#include <cctype>

#include <volume_io.h>

#include "colortab.h"
#include "libload.h"
#include "log.h"
#include "matrix.h"
#include "transform.h"
#include "utils.h"

// Builds, copies, describes and samples a volume of one to many frames held as a header, a table
// of row pointers and zeroed voxels. The constructor derives the strides and byte count from a
// checked shape, then builds the voxel-to-RAS caches, and the destructor undoes that from the
// stored shape. Voxels are reached through rows[slice + frame * depth][row], whether they sit in
// one block or in a slab per slice. Code that changes voxel sizes, direction cosines or the centre
// must be followed by MRIreInitCache, because i_to_r and r_to_i are derived copies. The samplers
// first classify the position with MRIindexNotInVolume, then clamp it to the grid, weight the
// neighbours and read them in the voxel's own type.
const char *brainVolumeStatsFilename = "stats/brainvol.stats";

namespace kq {
namespace detail {
// When true, the allocating constructor skips the single block, so initSlices gives each slice a
// slab of its own.
bool mriForceSlabs = false;
}  // namespace detail
}  // namespace kq

// ------------------------------------------------------------ voxel types

int64_t MRIsizeof(int type) {
  // Indexed by the type code, with -1 for codes that have no voxel size, which the constructor
  // refuses. Eight codes have a size but withScalarType knows six types, so a volume can be
  // allocated in a type that the samplers turn down.
  static const int64_t sizes[11] = {1, 4, 8, 4, 2, -1, 4, -1, -1, 4, 2};
  if (type < 0 || type > 10) return -1;
  return sizes[type];
}

// ------------------------------------------------------------------ shape

MRI::Shape::Shape(const std::vector<int> &dims) {
  // Three dimensions mean one frame. The element reads below rely on this check, since dims[2]
  // must exist.
  if (dims.size() != 3 && dims.size() != 4)
    kq::fatal(1) << "MRI::Shape::Shape(): volume must be 3D or 4D (provided shape has "
                 << dims.size() << " dimensions)";
  // With every size at least 1, later code can read rows[i][0] and the index dim - 1 without
  // testing for an empty axis.
  for (int d : dims)
    if (d <= 0)
      kq::fatal(1) << "MRI::Shape::Shape(): volume size must be greater than 0 in every "
                      "dimension";
  width = dims[0];
  height = dims[1];
  depth = dims[2];
  nframes = dims.size() == 4 ? dims[3] : 1;
  // Four 31-bit factors can overflow 64 bits: refuse rather than wrap.
  int64_t n = 0;
  if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, depth, &n) ||
      __builtin_mul_overflow(n, nframes, &n))
    kq::fatal(1) << "MRI::Shape::Shape(): volume of " << width << " x " << height << " x "
                 << depth << " x " << nframes << " voxels is too large";
  // The product is stored only after the three multiplications have passed the overflow check, so
  // the strides built from the same sizes fit in 64 bits too.
  nvoxels = n;
}

// ---------------------------------------------------------- affine cache

_am *AffineMatrixAlloc() {
  // Memory from aligned_alloc is released with std::free, which is what AffineMatrixFree does.
  void *p = std::aligned_alloc(16, sizeof(_am));
  if (!p) {
    std::fprintf(stderr, "%s: FAILED\n", "AffineMatrixAlloc");
    std::abort();
  }
  std::memset(p, 0, sizeof(_am));
  return static_cast<_am *>(p);
}

// Turns the 1-based, row-by-row MATRIX into a flat array stored column by column. The element in
// row 1, column 4 (i = 0, j = 3) lands in mat[12], so the translation occupies mat[12] to mat[14].
// A null or non-4x4 source aborts the program.
void SetAffineMatrix(_am *dst, const MATRIX *src) {
  if (!src || src->rows != 4 || src->cols != 4) {
    std::fprintf(stderr, "%s: Bad matrix size\n", "SetAffineMatrix");
    std::abort();
  }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) dst->mat[4 * j + i] = src->rptr[i + 1][j + 1];
}

// Accepts a null handle and a handle to null, and clears the caller's pointer so that a second
// call does nothing.
void AffineMatrixFree(_am **pam) {
  if (!pam) return;
  std::free(*pam);
  *pam = nullptr;
}

// Builds i_to_r and r_to_i from the current header.
static void mriBuildCaches(MRI *mri) {
  // i_to_r is reused when it exists, while r_to_i is freed and made anew. r_to_i ends up null when
  // the geometry is singular, so its users must test it.
  MATRIX *m = extract_i_to_r(mri);
  if (!mri->i_to_r) mri->i_to_r = AffineMatrixAlloc();
  SetAffineMatrix(mri->i_to_r, m);
  MatrixFree(&m);
  if (mri->r_to_i) MatrixFree(&mri->r_to_i);
  mri->r_to_i = extract_r_to_i(mri);
}

// -------------------------------------------------------------- the record

MRI::MRI(Shape s, int t, bool alloc) : shape(s) {
  // The int members repeat the 64-bit shape for callers. They may be changed later, but shape
  // keeps the sizes that the storage was built with, and the destructor depends on that.
  width = static_cast<int>(s.width);
  height = static_cast<int>(s.height);
  depth = static_cast<int>(s.depth);
  nframes = static_cast<int>(s.nframes);
  xsize = ysize = zsize = 1.0f;
  // Default orientation: columns run towards left, rows towards inferior and slices towards
  // anterior, which MRIdircosToOrientationString spells "LIA". It equals the coronal entry of
  // setDirectionCosine.
  x_r = -1, x_a = 0, x_s = 0;
  y_r = 0, y_a = 0, y_s = -1;
  z_r = 0, z_a = 1, z_s = 0;
  c_r = c_a = c_s = 0;
  imnr0 = 1;
  imnr1 = depth;
  // The extents start in voxel units around zero, so a width of 256 gives -128 to 128.
  // MRIsetResolution later multiplies them by the voxel size.
  xstart = static_cast<float>(-width / 2.0);
  xend = static_cast<float>(width / 2.0);
  ystart = static_cast<float>(-height / 2.0);
  yend = static_cast<float>(height / 2.0);
  zstart = static_cast<float>(-depth / 2.0);
  zend = static_cast<float>(depth / 2.0);
  thick = 1.0f;
  ps = 1.0f;
  fov = static_cast<float>(width);
  // A header-only volume keeps these tables and rows null, so code that indexes them must know
  // that the voxels were allocated.
  xclamp = yclamp = zclamp = nullptr;
  ras_good_flag = 0;
  talairach_xform = nullptr;
  linear_transform = inverse_linear_transform = nullptr;
  owns_xform = 0;
  i_to_r = nullptr;
  r_to_i = register_mat = AutoAlign = orig_ras2vox = bvals = bvecs = nullptr;
  outside_value = 0;
  brightness = 1;
  dof = 1;
  frames = nullptr;
  ctab = nullptr;
  tr = te = ti = 0;
  flip_angle = 0;
  field_strength = 0;
  pe_direction = nullptr;
  location = 0;
  bvec_space = 0;
  std::memset(command_lines, 0, sizeof(command_lines));
  ncommand_lines = 0;
  type = t;
  contiguous = 0;
  owns_voxels = true;
  rows = nullptr;
  voxels = nullptr;

  // Has to come before the byte count below, since a size of -1 would make total_bytes negative.
  bytes_per_voxel = MRIsizeof(type);
  if (bytes_per_voxel < 0) kq::fatal(1) << "unsupported MRI data type: " << type;

  // Strides count voxels, not bytes. For 256 x 256 x 100 they are 256, 65536 and 6553600.
  row_stride = width;
  slice_stride = row_stride * height;
  frame_stride = slice_stride * depth;
  total_voxels = frame_stride * nframes;
  if (__builtin_mul_overflow(total_voxels, bytes_per_voxel, &total_bytes))
    kq::fatal(1) << "MRI::MRI(): volume of " << total_voxels << " voxels is too large";

  // One record per frame, each with its own 4x4 matrix. The destructor walks them by
  // shape.nframes, so the array must keep this length for the life of the volume.
  frames = static_cast<MRI_FRAME_INFO *>(std::calloc(nframes, sizeof(MRI_FRAME_INFO)));
  if (!frames) ErrorExit(ERROR_OUT_OF_MEMORY, "MRIalloc: could not allocate %d frame\n", nframes);
  for (int f = 0; f < nframes; f++) frames[f].matrix = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);

  // The transform struct exists from the start but is empty. owns_xform stays 0 until
  // MRIcopyHeader fills the struct, and it tells the destructor whether there are contents to
  // delete.
  talairach_xform =
      static_cast<VIO_General_transform *>(std::calloc(1, sizeof(VIO_General_transform)));
  if (!talairach_xform) kq::fatal(1) << "MRI::MRI(): could not allocate the talairach transform";

  // Must follow the size, cosine and centre assignments it reads, and also the nulling of i_to_r
  // and r_to_i, because mriBuildCaches reuses or frees whatever those point to.
  mriBuildCaches(this);

  fname[0] = fname_format[0] = subject_name[0] = path_to_t1[0] = gdf_image_stem[0] = '\0';
  xform_fname[0] = '\0';

  if (alloc) {
    ras_good_flag = 1;
    if (!kq::detail::mriForceSlabs) {
      voxels = allocVoxels(static_cast<size_t>(total_bytes));
    }
    // If the single block could not be had, voxels is null and the volume falls back to a slab per
    // slice instead of failing. Code that wants to walk voxels linearly must therefore test
    // contiguous.
    contiguous = voxels ? 1 : 0;
    initSlices();
    initIndices();
  }
}

// Zeroed voxel memory; a large block starts on a huge-page boundary, so
// that all of it can be in huge pages (a read into it takes one page fault
// per 2 MiB, not one per 4 KiB in its unaligned ends). Null without memory.
void *MRI::allocVoxels(size_t bytes) {
  // Blocks of 4 MiB or more get 2 MiB of slack, and the start is rounded up to the next 2 MiB
  // boundary. The shift is below 2 MiB, so the slack still covers the end of the voxels.
  const size_t huge = size_t(2) << 20;
  const bool align = bytes >= 2 * huge;
  // The address calloc returned is kept apart from the aligned one, because std::free accepts only
  // the former.
  voxel_block = std::calloc(align ? bytes + huge : bytes, 1);
  if (!voxel_block) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(voxel_block);
  void *p = align ? reinterpret_cast<void *>((at + huge - 1) & ~uintptr_t(huge - 1)) : voxel_block;
  adviseHugePages(p, bytes);
  return p;
}

// Builds the table that voxel access goes through: entry s + f * depth is slice s of frame f, and
// holds one pointer per row. With depth 10, slice 3 of frame 2 is entry 23. It needs contiguous,
// voxels and bytes_per_voxel to be set already.
void MRI::initSlices() {
  const int64_t nslices = static_cast<int64_t>(depth) * nframes;
  rows = static_cast<unsigned char ***>(std::calloc(nslices, sizeof(unsigned char **)));
  if (!rows) kq::fatal(1) << "could not allocate memory for " << nslices << " slices";
  const int64_t rowBytes = width * bytes_per_voxel;
  for (int64_t i = 0; i < nslices; i++) {
    rows[i] = static_cast<unsigned char **>(std::calloc(height, sizeof(unsigned char *)));
    if (!rows[i])
      kq::fatal(1) << "could not allocate memory for slice " << i + 1 << " out of " << nslices;
    unsigned char *base;
    if (contiguous) {
      // Slices of the single block follow one another without padding, so slice i starts at i *
      // height * rowBytes.
      base = static_cast<unsigned char *>(voxels) + i * height * rowBytes;
    } else {
      // The slab's address is kept nowhere but in rows[i][0], from which the destructor frees it.
      // Row pointer 0 must therefore not be redirected.
      base = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(height * rowBytes), 1));
      if (!base)
        kq::fatal(1) << "could not allocate memory for slice " << i + 1 << " out of " << nslices;
    }
    for (int r = 0; r < height; r++) rows[i][r] = base + r * rowBytes;
  }
}

// One table of dim + 1000 entries, addressed from -500.
static int *mriClampTable(int dim) {
  // Gives a lookup that clamps an index without branching, valid for -500 to dim + 499. For dim =
  // 256, t[-3] is 0 and t[300] is 255. The returned pointer is 500 entries into the allocation, so
  // it has to be moved back before it is freed.
  int *t = static_cast<int *>(std::calloc(static_cast<size_t>(dim) + 1000, sizeof(int)));
  if (!t) ErrorExit(ERROR_OUT_OF_MEMORY, "could not allocate %d elt index array", dim + 1000);
  t += 500;
  for (int j = -500; j < dim + 500; j++) t[j] = j <= 0 ? 0 : (j >= dim ? dim - 1 : j);
  return t;
}

// The tables are built from the sizes at construction, so changing width, height or depth
// afterwards leaves them clamping to the old grid.
void MRI::initIndices() {
  xclamp = mriClampTable(width);
  yclamp = mriClampTable(height);
  zclamp = mriClampTable(depth);
}

// Releases the record in either storage layout. Members that a header-only volume leaves null are
// skipped or passed to std::free, which accepts null.
MRI::~MRI() {
  // Storage is released by the counts it was built with: callers may change
  // nframes (a header-only copy takes its source's frame count).
  const int64_t nslices = shape.depth * shape.nframes;
  if (rows) {
    if (contiguous) {
      // With owns_voxels false the voxel memory belongs to someone else and stays, but the row
      // pointer arrays are still freed here.
      if (owns_voxels) std::free(voxel_block);
      for (int64_t i = 0; i < nslices; i++) std::free(rows[i]);
    } else {
      for (int64_t i = 0; i < nslices; i++) {
        // Row 0 holds the slab's base address, so it must be read before the row array that
        // contains it is freed.
        if (rows[i]) std::free(rows[i][0]);
        std::free(rows[i]);
      }
    }
    std::free(rows);
  } else if (owns_voxels) {
    std::free(voxel_block);
  }
  // Undoes the shift by 500 that mriClampTable applied, since free needs the address calloc
  // returned.
  if (xclamp) std::free(xclamp - 500);
  if (yclamp) std::free(yclamp - 500);
  if (zclamp) std::free(zclamp - 500);
  if (frames) {
    for (int64_t f = 0; f < shape.nframes; f++)
      if (frames[f].matrix) MatrixFree(&frames[f].matrix);
    std::free(frames);
  }
  if (owns_xform && talairach_xform) {
    // The transform's contents go first, under a hold on the MINC library that supplies the call,
    // and the struct itself is freed afterwards by plain free.
    KQlibHold hold(KQLIB_MINC);
    delete_general_transform(talairach_xform);
  }
  std::free(talairach_xform);
  if (register_mat) MatrixFree(&register_mat);
  AffineMatrixFree(&i_to_r);
  if (r_to_i) MatrixFree(&r_to_i);
  if (AutoAlign) MatrixFree(&AutoAlign);
  if (orig_ras2vox) MatrixFree(&orig_ras2vox);
  if (bvals) MatrixFree(&bvals);
  if (bvecs) MatrixFree(&bvecs);
  // The table has 1000 slots, so the count is bounded as well in case ncommand_lines was raised
  // beyond it.
  for (int i = 0; i < ncommand_lines && i < 1000; i++) std::free(command_lines[i]);
  std::free(pe_direction);
  if (ctab) CTABfree(&ctab);
}

// ------------------------------------------------------------- allocators

MRI *MRIalloc(int width, int height, int depth, int type) {
  // Gives one frame of zeroed voxels with the default geometry. The caller releases it with
  // MRIfree.
  return new MRI(MRI::Shape({width, height, depth}), type, true);
}

MRI *MRIallocSequence(int width, int height, int depth, int type, int nframes) {
  return new MRI(MRI::Shape({width, height, depth, nframes}), type, true);
}

// Makes a record without voxels or clamp tables, so rows is null. Functions such as MRIclear and
// MRIcopy test rows to recognise such a volume.
MRI *MRIallocHeader(int width, int height, int depth, int type, int nframes) {
  return new MRI(MRI::Shape({width, height, depth, nframes}), type, false);
}

// Deletes the volume and clears the caller's pointer, so calling again with the same variable
// reports a bad argument instead of freeing twice.
int MRIfree(MRI **pmri) {
  if (!pmri || !*pmri) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIfree: null pointer\n");
    return ERROR_BAD_ARGUMENT;
  }
  delete *pmri;
  *pmri = nullptr;
  return ERROR_OK;
}

int MRIclear(MRI *mri) {
  int64_t bytes;
  // The type is judged before rows, so a header-only volume of an unsupported type also returns
  // the error.
  switch (mri->type) {
    case MRI_UCHAR:
      bytes = mri->width;
      break;
    case MRI_INT:
    case MRI_FLOAT:
      bytes = 4 * static_cast<int64_t>(mri->width);
      break;
    case MRI_INT64:
      bytes = 8 * static_cast<int64_t>(mri->width);
      break;
    case MRI_INT16:
    case MRI_UINT16:
      bytes = 2 * static_cast<int64_t>(mri->width);
      break;
    default:
      ErrorPrintf(ERROR_NOT_SUPPORTED, "MRIclear: unsupported input type %d", mri->type);
      return ERROR_NOT_SUPPORTED;
  }
  if (!mri->rows) return ERROR_OK;
  const int64_t nslices = static_cast<int64_t>(mri->depth) * mri->nframes;
  // Clearing row by row works in both layouts and stays inside the current width, height, depth
  // and nframes.
  for (int64_t i = 0; i < nslices; i++)
    for (int r = 0; r < mri->height; r++) std::memset(mri->rows[i][r], 0, bytes);
  return ERROR_OK;
}

// Gives a volume with src's header and colour table but not its voxels: a new one is zeroed, and a
// passed dst keeps what it had. The colour table is copied here whatever KQ_COPY_HEADER_CTAB says,
// since MRIcopyHeader by itself copies it only on request.
MRI *MRIclone(const MRI *src, MRI *dst) {
  if (!dst) dst = MRIallocSequence(src->width, src->height, src->depth, src->type, src->nframes);
  if (src->ctab) {
    if (dst->ctab) CTABfree(&dst->ctab);
    dst->ctab = CTABdeepCopy(src->ctab);
  }
  MRIcopyHeader(src, dst);
  return dst;
}

// With the same type this is MRIclone, colour table included. With another type only the header is
// carried over, so the colour table follows just when MRIcopyHeader is told to copy it.
MRI *MRIcloneDifferentType(const MRI *src, int type) {
  if (type == src->type) return MRIclone(src, nullptr);
  MRI *dst = MRIallocSequence(src->width, src->height, src->depth, type, src->nframes);
  MRIcopyHeader(src, dst);
  return dst;
}

// The result names the first axis that differs, from 1 for width to 4 for frames, and 0 means
// equal. Frames count only when compareFrames is non-zero.
int MRIcompareDims(const MRI *a, const MRI *b, int compareFrames) {
  if (a->width != b->width) return 1;
  if (a->height != b->height) return 2;
  if (a->depth != b->depth) return 3;
  if (compareFrames && a->nframes != b->nframes) return 4;
  return 0;
}

// True when src's voxels would fit into dst at the same indices. The test is "at least as large",
// so strides may differ and callers must index each volume by its own depth. A header-only dst
// does not qualify.
int MRIholdsGrid(const MRI *dst, const MRI *src) {
  return dst->rows && dst->width >= src->width && dst->height >= src->height &&
         dst->depth >= src->depth && dst->nframes >= src->nframes;
}

// Compares size and voxel type but not the frame count, which lets MRIcopyFrames accept volumes
// with different numbers of frames.
int MRImatch(const MRI *a, const MRI *b) {
  return a->width == b->width && a->height == b->height && a->depth == b->depth &&
         a->type == b->type;
}

// ------------------------------------------------------------------ copies

int MRIsetAllVoxels(MRI *mri, float value) {
  // The first voxel takes the converted value; its bytes are then copied,
  // a row at a time, instead of converting once per voxel.
  if (!mri->rows || MRIsetVoxVal(mri, 0, 0, 0, 0, value) != 0) return ERROR_OK;
  const size_t bpv = static_cast<size_t>(mri->bytes_per_voxel);
  const size_t rowBytes = bpv * static_cast<size_t>(mri->width);
  unsigned char *first = mri->rows[0][0];
  // Fills the first row from its first voxel, making it the pattern that the loop below copies to
  // the others.
  for (int c = 1; c < mri->width; c++) std::memcpy(first + c * bpv, first, bpv);
  const int64_t nslices = static_cast<int64_t>(mri->depth) * mri->nframes;
  // The first row is left out because it is the source of the copy, and memcpy must not be given
  // overlapping ranges.
  for (int64_t i = 0; i < nslices; i++)
    for (int r = 0; r < mri->height; r++)
      if (i || r) std::memcpy(mri->rows[i][r], first, rowBytes);
  return ERROR_OK;
}

int MRIcopyPulseParameters(const MRI *src, MRI *dst) {
  dst->flip_angle = src->flip_angle;
  dst->tr = src->tr;
  dst->te = src->te;
  dst->ti = src->ti;
  return ERROR_OK;
}

namespace {

// Converts one row of n voxels between two types; false for an unsupported
// pair.
bool convertRow(const unsigned char *in, int inType, unsigned char *out, int outType, int n) {
  // A float carries 24 significant bits, so MRI_INT values beyond 16777216 may be rounded, while
  // the 8-bit and 16-bit inputs convert exactly.
  if (outType == MRI_FLOAT && (inType == MRI_UCHAR || inType == MRI_INT || inType == MRI_INT16)) {
    float *o = reinterpret_cast<float *>(out);
    for (int i = 0; i < n; i++) {
      if (inType == MRI_UCHAR)
        o[i] = in[i];
      else if (inType == MRI_INT)
        o[i] = static_cast<float>(reinterpret_cast<const int32_t *>(in)[i]);
      else
        o[i] = reinterpret_cast<const int16_t *>(in)[i];
    }
    return true;
  }
  // One path serves both 16-bit types, because the bit pattern is the same. A value of -3 is
  // stored as 65533, which reads back as -3 from an MRI_INT16 volume.
  if (inType == MRI_FLOAT && (outType == MRI_INT16 || outType == MRI_UINT16)) {
    const float *p = reinterpret_cast<const float *>(in);
    uint16_t *o = reinterpret_cast<uint16_t *>(out);
    for (int i = 0; i < n; i++) o[i] = static_cast<uint16_t>(nint(p[i]));
    return true;
  }
  if (inType == MRI_FLOAT && outType == MRI_UCHAR) {
    const float *p = reinterpret_cast<const float *>(in);
    for (int i = 0; i < n; i++) {
      // Values are rounded first and then held at 255 from above, so 300.2 becomes 255.
      const int v = nint(p[i]);
      out[i] = v > 255 ? 255 : static_cast<unsigned char>(v);
    }
    return true;
  }
  if (inType == MRI_INT16 && outType == MRI_UCHAR) {
    const int16_t *p = reinterpret_cast<const int16_t *>(in);
    for (int i = 0; i < n; i++) out[i] = static_cast<unsigned char>(p[i]);
    return true;
  }
  return false;
}

}  // namespace

// Copies header and voxels, converting the type where convertRow can. A dst made here has src's
// size and type, so the two null returns below concern a dst that the caller passed, and the
// caller still owns it. By then its header has already been overwritten.
MRI *MRIcopy(MRI *src, MRI *dst) {
  if (src == dst) return src;
  if (!dst) {
    if (!src->rows) {
      // Built with src's frame count so every frame has its record.
      dst = MRIallocHeader(src->width, src->height, src->depth, src->type, src->nframes);
    } else {
      dst = MRIallocSequence(src->width, src->height, src->depth, src->type, src->nframes);
    }
  }
  MRIcopyHeader(src, dst);
  // A header-only source is complete after MRIcopyHeader, whatever voxels dst may hold.
  if (!src->rows) return dst;
  if (!MRIholdsGrid(dst, src)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIcopy: destination (%d, %d, %d, %d) smaller than source "
                "(%d, %d, %d, %d)", dst->width, dst->height, dst->depth, dst->nframes,
                src->width, src->height, src->depth, src->nframes);
    return nullptr;
  }
  const int64_t rowBytes = src->width * src->bytes_per_voxel;
  for (int f = 0; f < src->nframes; f++)
    for (int s = 0; s < src->depth; s++)
      for (int r = 0; r < src->height; r++) {
        // Each side uses its own depth because dst may be larger. With depths of 10 and 12, slice
        // 3 of frame 1 is entry 13 in src and entry 15 in dst.
        const unsigned char *in = src->rows[s + static_cast<int64_t>(f) * src->depth][r];
        unsigned char *out = dst->rows[s + static_cast<int64_t>(f) * dst->depth][r];
        if (src->type == dst->type) {
          std::memcpy(out, in, rowBytes);
        } else if (!convertRow(in, src->type, out, dst->type, src->width)) {
          ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIcopy: src type %d & dst type %d unsupported",
                      src->type, dst->type);
          return nullptr;
        }
      }
  std::snprintf(dst->fname, sizeof(dst->fname), "%s", src->fname);
  return dst;
}

// Copies one frame voxel by voxel through MRIgetVoxVal and MRIsetVoxVal, so the two types may
// differ. A missing dst gets dstFrame + 1 frames: for dstFrame = 2 it has three, with frames 0 and
// 1 left at zero.
MRI *MRIcopyFrame(MRI *src, MRI *dst, int srcFrame, int dstFrame) {
  if (!dst) {
    dst = MRIallocSequence(src->width, src->height, src->depth, src->type, dstFrame + 1);
    MRIcopyHeader(src, dst);
    MRIcopyPulseParameters(src, dst);
  }
  if (dstFrame >= dst->nframes) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIcopyFrame: dst frame #%d out of range (nframes=%d)\n",
                dstFrame, dst->nframes);
    return nullptr;
  }
  // dst may be larger than src. Voxels beyond src's extent then keep their values.
  if (srcFrame < 0 || srcFrame >= src->nframes || dstFrame < 0 || !dst->rows ||
      dst->width < src->width || dst->height < src->height || dst->depth < src->depth) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIcopyFrame: src frame #%d or grid does not fit the "
                "destination", srcFrame);
    return nullptr;
  }
  for (int s = 0; s < src->depth; s++)
    for (int r = 0; r < src->height; r++)
      for (int c = 0; c < src->width; c++)
        MRIsetVoxVal(dst, c, r, s, dstFrame, MRIgetVoxVal(src, c, r, s, srcFrame));
  return dst;
}

// Copies source frames first to last, both included, to dst starting at dstFirst. With first = 2,
// last = 4 and dstFirst = 0, frame 3 goes to frame 1, and a dst created here has three frames.
MRI *MRIcopyFrames(MRI *src, MRI *dst, int first, int last, int dstFirst) {
  if (!dst) {
    dst = MRIallocSequence(src->width, src->height, src->depth, src->type, last - first + 1);
    MRIcopyHeader(src, dst);
  }
  // Equal size and type are required here, more strictly than in MRIcopyFrame, and a mismatch goes
  // to ErrorExit instead of returning null.
  if (!MRImatch(src, dst))
    ErrorExit(ERROR_BAD_ARGUMENT,
              "MRIcopyFrames(%d, %d, %d): src (%d, %d, %d) doesn't match destimation (%d, %d, "
              "%d)\n",
              first, last, dstFirst, src->width, src->height, src->depth, dst->width,
              dst->height, dst->depth);
  for (int f = first; f <= last; f++)
    if (!MRIcopyFrame(src, dst, f, dstFirst + f - first)) return nullptr;
  return dst;
}

// ---------------------------------------------------------------- geometry

MATRIX *MRIxfmCRS2XYZ(const MRI *mri, int base) {
  // Columns 1 to 3 are the direction cosines scaled by voxel size, so a step of one voxel along an
  // axis adds that column. rptr is 1-based, and the elements not set here are left as MatrixAlloc
  // gives them.
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  m->rptr[1][1] = mri->x_r * mri->xsize;
  m->rptr[2][1] = mri->x_a * mri->xsize;
  m->rptr[3][1] = mri->x_s * mri->xsize;
  m->rptr[1][2] = mri->y_r * mri->ysize;
  m->rptr[2][2] = mri->y_a * mri->ysize;
  m->rptr[3][2] = mri->y_s * mri->ysize;
  m->rptr[1][3] = mri->z_r * mri->zsize;
  m->rptr[2][3] = mri->z_a * mri->zsize;
  m->rptr[3][3] = mri->z_s * mri->zsize;
  m->rptr[4][4] = 1;
  // Centre voxel, halves kept, stored in single precision.
  const float p[3] = {static_cast<float>(mri->width * 0.5 + base),
                      static_cast<float>(mri->height * 0.5 + base),
                      static_cast<float>(mri->depth * 0.5 + base)};
  // The translation is chosen so that the centre voxel maps to (c_r, c_a, c_s). With 256 voxels of
  // 1 mm, x_r = -1 and c_r = 0, the centre 128 contributes -128, so the translation is 128. With
  // base = 1 the centre is 129 and so is the translation.
  const float c[3] = {mri->c_r, mri->c_a, mri->c_s};
  for (int i = 1; i <= 3; i++) {
    double acc = 0;
    for (int j = 1; j <= 3; j++) acc += static_cast<double>(m->rptr[i][j]) * p[j - 1];
    m->rptr[i][4] = c[i - 1] - static_cast<float>(acc);
  }
  return m;
}

MATRIX *extract_i_to_r(const MRI *mri) { return MRIxfmCRS2XYZ(mri, 0); }

// Computed afresh from the header, not read from the cache. The result is null for a singular
// geometry, and the caller frees it.
MATRIX *extract_r_to_i(const MRI *mri) {
  MATRIX *m = extract_i_to_r(mri);
  MATRIX *inv = MatrixInverse(m, nullptr);
  MatrixFree(&m);
  return inv;
}

// Gives the identity with 1 in the first three rows of the last column, which takes index 5 to 6.
// Multiplying a matrix that expects 1-based indices by this one on the right gives a matrix that
// expects 0-based ones. A passed Q is overwritten whole.
MATRIX *MtxCRS1toCRS0(MATRIX *Q) {
  if (!Q) {
    Q = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  } else if (Q->rows != 4 || Q->cols != 4) {
    std::printf("ERROR: MtxCRS1toCRS0(): input matrix is not 4x4\n");
    return nullptr;
  }
  for (int i = 1; i <= 4; i++)
    for (int j = 1; j <= 4; j++) Q->rptr[i][j] = i == j ? 1.0f : 0.0f;
  for (int i = 1; i <= 3; i++) Q->rptr[i][4] = 1;
  return Q;
}

// Like MRIxfmCRS2XYZ without voxel sizes and translation. In a passed M, the elements not assigned
// here keep their values, so it should come in zeroed.
MATRIX *MRImatrixOfDirectionCosines(const MRI *mri, MATRIX *M) {
  if (!M) M = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  M->rptr[1][1] = mri->x_r;
  M->rptr[2][1] = mri->x_a;
  M->rptr[3][1] = mri->x_s;
  M->rptr[1][2] = mri->y_r;
  M->rptr[2][2] = mri->y_a;
  M->rptr[3][2] = mri->y_s;
  M->rptr[1][3] = mri->z_r;
  M->rptr[2][3] = mri->z_a;
  M->rptr[3][3] = mri->z_s;
  M->rptr[4][4] = 1;
  return M;
}

// Takes the RAS position of voxel (0, 0, 0) and derives the centre that the header stores. Cosines
// and voxel sizes must already be set, while the old centre has no influence because the
// translation column is replaced. With 256 voxels of 1 mm, x_r = -1 and r0 = 128, c_r becomes 128
// - 128 = 0.
int MRIp0ToCRAS(MRI *mri, double r0, double a0, double s0) {
  MATRIX *m = MRIxfmCRS2XYZ(mri, 0);
  m->rptr[1][4] = static_cast<float>(r0);
  m->rptr[2][4] = static_cast<float>(a0);
  m->rptr[3][4] = static_cast<float>(s0);
  const float p[4] = {static_cast<float>(mri->width * 0.5), static_cast<float>(mri->height * 0.5),
                      static_cast<float>(mri->depth * 0.5), 1.0f};
  float c[3];
  for (int i = 1; i <= 3; i++) {
    float acc = 0;
    for (int j = 1; j <= 4; j++) acc += m->rptr[i][j] * p[j - 1];
    c[i - 1] = acc;
  }
  MatrixFree(&m);
  mri->c_r = c[0];
  mri->c_a = c[1];
  mri->c_s = c[2];
  MRIreInitCache(mri);
  return ERROR_OK;
}

// Takes direction cosines and centre from a vox2ras matrix but leaves the voxel sizes alone, so
// these should be set first. A column (-2, 0, 0) has length 2 and gives x_r = -1. Columns 1 to 3
// must not be zero, because they are divided by their length.
int MRIsetVox2RASFromMatrix(MRI *mri, const MATRIX *M) {
  double n[3];
  for (int j = 1; j <= 3; j++) {
    double ss = 0;
    for (int i = 1; i <= 3; i++) ss += static_cast<double>(M->rptr[i][j]) * M->rptr[i][j];
    n[j - 1] = std::sqrt(ss);
  }
  // A mismatch above 0.001 is reported, and the work goes on with the header's own sizes.
  if (std::fabs(n[0] - mri->xsize) > 0.001 || std::fabs(n[1] - mri->ysize) > 0.001 ||
      std::fabs(n[2] - mri->zsize) > 0.001) {
    std::printf("WARNING: MRIsetRas2VoxFromMatrix(): voxels sizes are inconsistent\n");
    std::printf("   (%g,%g) (%g,%g) (%g,%g) \n", mri->xsize, n[0], mri->ysize, n[1], mri->zsize,
                n[2]);
    std::printf("This is probably due to shear in the vox2ras matrix\n");
    std::printf("Input Vox2RAS ------\n");
    std::fflush(stdout);
    MatrixPrint(stdout, M);
  }
  mri->x_r = static_cast<float>(M->rptr[1][1] / n[0]);
  mri->x_a = static_cast<float>(M->rptr[2][1] / n[0]);
  mri->x_s = static_cast<float>(M->rptr[3][1] / n[0]);
  mri->y_r = static_cast<float>(M->rptr[1][2] / n[1]);
  mri->y_a = static_cast<float>(M->rptr[2][2] / n[1]);
  mri->y_s = static_cast<float>(M->rptr[3][2] / n[1]);
  mri->z_r = static_cast<float>(M->rptr[1][3] / n[2]);
  mri->z_a = static_cast<float>(M->rptr[2][3] / n[2]);
  mri->z_s = static_cast<float>(M->rptr[3][3] / n[2]);
  // Comes last because it builds on the new cosines. It also rebuilds the caches, so the caller
  // need not.
  MRIp0ToCRAS(mri, M->rptr[1][4], M->rptr[2][4], M->rptr[3][4]);
  return ERROR_OK;
}

// Call this after changing voxel sizes, cosines, centre or dimensions by hand, since readers of
// i_to_r and r_to_i would otherwise see the previous geometry.
int MRIreInitCache(MRI *mri) {
  AffineMatrixFree(&mri->i_to_r);
  mriBuildCaches(mri);
  return ERROR_OK;
}

int MRIsetResolution(MRI *mri, float xs, float ys, float zs) {
  mri->xsize = xs;
  mri->ysize = ys;
  mri->zsize = zs;
  mri->ps = (xs + ys + zs) / 3;
  // The extents are scaled in place, so they are expected in the voxel units that the constructor
  // left. A half-width of 128 with xs = 2 becomes 256. MRIcentreExtents computes them from scratch
  // instead.
  mri->xstart *= xs;
  mri->xend *= xs;
  mri->ystart *= ys;
  mri->yend *= ys;
  mri->zstart *= zs;
  mri->zend *= zs;
  // The thickness is the largest of the three sizes: for 1 x 1 x 3 mm, thick is 3 while ps is the
  // mean, about 1.67.
  if (xs >= ys && xs >= zs)
    mri->thick = xs;
  else if (ys >= zs)
    mri->thick = ys;
  else
    mri->thick = zs;
  MRIreInitCache(mri);
  return ERROR_OK;
}

// Sets the header fields alone: the caches and extents still describe the former geometry, so
// MRIreInitCache has to follow before the caches are used.
int MRIcopyVolGeomToMRI(MRI *mri, const VOL_GEOM *vg) {
  mri->xsize = vg->xsize;
  mri->ysize = vg->ysize;
  mri->zsize = vg->zsize;
  mri->x_r = vg->x_r, mri->x_a = vg->x_a, mri->x_s = vg->x_s;
  mri->y_r = vg->y_r, mri->y_a = vg->y_a, mri->y_s = vg->y_s;
  mri->z_r = vg->z_r, mri->z_a = vg->z_a, mri->z_s = vg->z_s;
  mri->c_r = vg->c_r, mri->c_a = vg->c_a, mri->c_s = vg->c_s;
  return ERROR_OK;
}

// Every dst passed here must have room for 1024 bytes. Longer text is cut to 1023 characters plus
// the terminator.
static void mriCopyText(char *dst, const char *src) { std::snprintf(dst, 1024, "%s", src); }

// A copy of src into *dst (reusing it when present), or null when src is.
static void mriCopyMatrix(const MATRIX *src, MATRIX **dst) {
  if (!src) {
    if (*dst) MatrixFree(dst);
    return;
  }
  // A matrix of another size is freed first. MatrixCopy then gets a null target and allocates,
  // instead of writing into the wrong shape.
  if (*dst && ((*dst)->rows != src->rows || (*dst)->cols != src->cols)) MatrixFree(dst);
  *dst = MatrixCopy(src, *dst);
}

// Makes dst describe the same space as src without touching voxels, dimensions, type or frame
// count. Members such as bvals, bvecs, pe_direction, field_strength, outside_value and the frame
// records stay as dst has them.
MRI *MRIcopyHeader(const MRI *src, MRI *dst) {
  if (!dst) dst = MRIallocHeader(src->width, src->height, src->depth, src->type, src->nframes);
  // Without this return, the code below would delete the transform and free the command lines that
  // it is about to copy.
  if (src == dst) return dst;
  dst->xsize = src->xsize;
  dst->ysize = src->ysize;
  dst->zsize = src->zsize;
  dst->dof = src->dof;

  if (dst->owns_xform || src->linear_transform) {
    KQlibHold hold(KQLIB_MINC); // volume_io frees and copies the transform
    // dst's old transform goes even when src has none to replace it. Zeroing the struct and
    // clearing the two pointers, which point into it, keeps later code from using or deleting
    // freed contents.
    if (dst->owns_xform) {
      delete_general_transform(dst->talairach_xform);
      std::memset(dst->talairach_xform, 0, sizeof(VIO_General_transform));
      dst->owns_xform = 0;
      dst->linear_transform = dst->inverse_linear_transform = nullptr;
    }
    if (src->linear_transform) {
      copy_general_transform(src->talairach_xform, dst->talairach_xform);
      // The linear pointers are taken from dst's own copy, so dst does not depend on src staying
      // alive.
      dst->linear_transform = get_linear_transform_ptr(dst->talairach_xform);
      dst->inverse_linear_transform = get_inverse_linear_transform_ptr(dst->talairach_xform);
      dst->owns_xform = 1;
    }
  }
  mriCopyText(dst->xform_fname, src->xform_fname);

  // The image number range follows the slice count, so a dst of another depth keeps its own.
  if (src->depth == dst->depth) {
    dst->imnr0 = src->imnr0;
    dst->imnr1 = src->imnr1;
  }
  dst->fov = src->fov;
  dst->thick = src->thick;
  dst->ps = src->ps;
  dst->location = src->location;
  dst->xstart = src->xstart;
  dst->xend = src->xend;
  dst->ystart = src->ystart;
  dst->yend = src->yend;
  dst->zstart = src->zstart;
  dst->zend = src->zend;
  dst->flip_angle = src->flip_angle;
  dst->tr = src->tr;
  dst->te = src->te;
  dst->ti = src->ti;
  mriCopyText(dst->fname, src->fname);
  dst->x_r = src->x_r;
  dst->x_a = src->x_a;
  dst->x_s = src->x_s;
  dst->y_r = src->y_r;
  dst->y_a = src->y_a;
  dst->y_s = src->y_s;
  dst->z_r = src->z_r;
  dst->z_a = src->z_a;
  dst->z_s = src->z_s;
  dst->c_r = src->c_r;
  dst->c_a = src->c_a;
  dst->c_s = src->c_s;
  dst->ras_good_flag = src->ras_good_flag;

  // Strides come from dst's own dimensions, since dst may differ from src in size or type.
  dst->row_stride = dst->width;
  dst->slice_stride = dst->row_stride * dst->height;
  dst->frame_stride = dst->slice_stride * dst->depth;
  dst->total_voxels = dst->frame_stride * dst->nframes;
  dst->bytes_per_voxel = MRIsizeof(dst->type);
  dst->total_bytes = dst->total_voxels * dst->bytes_per_voxel;

  dst->brightness = src->brightness;
  mriCopyMatrix(src->register_mat, &dst->register_mat);
  mriCopyText(dst->subject_name, src->subject_name);
  mriCopyText(dst->path_to_t1, src->path_to_t1);
  mriCopyText(dst->fname_format, src->fname_format);
  mriCopyText(dst->gdf_image_stem, src->gdf_image_stem);

  // The cache is copied, not rebuilt, so it carries the translation for src's dimensions. When dst
  // has another size, MRIreInitCache is needed to place the centre for dst's grid.
  if (src->i_to_r) {
    if (!dst->i_to_r) dst->i_to_r = AffineMatrixAlloc();
    std::memcpy(dst->i_to_r, src->i_to_r, sizeof(_am));
  }
  mriCopyMatrix(src->r_to_i, &dst->r_to_i);  // none when src's geometry is singular

  // Unlike register_mat above, this matrix and orig_ras2vox are replaced only when src has one.
  // Otherwise dst keeps what it had.
  if (src->AutoAlign) {
    if (dst->AutoAlign) MatrixFree(&dst->AutoAlign);
    dst->AutoAlign = MatrixCopy(src->AutoAlign, nullptr);
  }
  if (src->orig_ras2vox) {
    if (dst->orig_ras2vox) MatrixFree(&dst->orig_ras2vox);
    dst->orig_ras2vox = MatrixCopy(src->orig_ras2vox, nullptr);
  }

  // The old strings are freed while ncommand_lines still counts them. The new count is held to
  // 0..1000 to fit the table, and the strings are duplicated so that each volume frees its own.
  for (int i = 0; i < dst->ncommand_lines && i < 1000; i++) {
    std::free(dst->command_lines[i]);
    dst->command_lines[i] = nullptr;
  }
  const int ncl = std::min(std::max(src->ncommand_lines, 0), 1000);
  for (int i = 0; i < ncl; i++)
    dst->command_lines[i] = src->command_lines[i] ? strdup(src->command_lines[i]) : nullptr;
  dst->ncommand_lines = ncl;

  // The colour table is copied only when the variable is set to something other than "0".
  // Otherwise dst's own table stays.
  const std::string copyCtab = getEnvironVar("KQ_COPY_HEADER_CTAB");
  if (src->ctab && !copyCtab.empty() && copyCtab != "0") {
    if (dst->ctab) CTABfree(&dst->ctab);
    dst->ctab = CTABdeepCopy(src->ctab);
  }
  return dst;
}

// |a - b| < 2^-23; NaN never agrees.
static bool mriClose(double a, double b) { return std::fabs(a - b) < 1.1920928955078125e-07; }

// Returns 0 when the headers agree and 1 when they differ or either is null. Dimensions, type and
// frame count are not looked at, so pair it with MRIcompareDims or MRImatch where those matter.
int MRIcompareHeaders(const MRI *a, const MRI *b) {
  if (!a || !b) return 1;
  const float fa[] = {a->xsize, a->ysize, a->zsize, a->fov, a->thick, a->ps};
  const float fb[] = {b->xsize, b->ysize, b->zsize, b->fov, b->thick, b->ps};
  for (size_t i = 0; i < sizeof(fa) / sizeof(fa[0]); i++)
    if (!mriClose(fa[i], fb[i])) return 1;
  if (!(a->location == b->location)) return 1;
  const double ga[] = {a->xstart, a->xend, a->ystart, a->yend, a->zstart, a->zend,
                       a->flip_angle, a->tr, a->te, a->ti, a->x_r, a->x_a, a->x_s,
                       a->y_r, a->y_a, a->y_s, a->z_r, a->z_a, a->z_s, a->c_r, a->c_a, a->c_s};
  const double gb[] = {b->xstart, b->xend, b->ystart, b->yend, b->zstart, b->zend,
                       b->flip_angle, b->tr, b->te, b->ti, b->x_r, b->x_a, b->x_s,
                       b->y_r, b->y_a, b->y_s, b->z_r, b->z_a, b->z_s, b->c_r, b->c_a, b->c_s};
  for (size_t i = 0; i < sizeof(ga) / sizeof(ga[0]); i++)
    if (!mriClose(ga[i], gb[i])) return 1;
  return a->ras_good_flag != b->ras_good_flag ? 1 : 0;
}

// The arguments come row by row, so m14, m24 and m34 are the translation column.
int stuff_four_by_four(MATRIX *m, float m11, float m12, float m13, float m14, float m21,
                       float m22, float m23, float m24, float m31, float m32, float m33,
                       float m34, float m41, float m42, float m43, float m44) {
  if (!m) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "stuff_four_by_four(): matrix is NULL");
    return ERROR_BAD_ARGUMENT;
  }
  if (m->rows != 4 || m->cols != 4) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "stuff_four_by_four(): matrix is not four-by-four");
    return ERROR_BAD_ARGUMENT;
  }
  const float v[16] = {m11, m12, m13, m14, m21, m22, m23, m24,
                       m31, m32, m33, m34, m41, m42, m43, m44};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) m->rptr[i + 1][j + 1] = v[4 * i + j];
  return ERROR_OK;
}

// The axes form the columns and voxel sizes are left out, so the sign tells the handedness and
// orthonormal axes give 1 or -1. The default orientation gives -1.
float MRIvolumeDeterminant(const MRI *mri) {
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  if (!m) return 0;
  stuff_four_by_four(m, mri->x_r, mri->y_r, mri->z_r, 0, mri->x_a, mri->y_a, mri->z_a, 0,
                     mri->x_s, mri->y_s, mri->z_s, 0, 0, 0, 0, 1);
  const float det = MatrixDeterminant(m);
  MatrixFree(&m);
  return det;
}

// Orientation letter of one axis; ties go to the later component.
static char mriAxisLetter(float r, float a, float s) {
  // The largest component in absolute value picks the letter pair and its sign picks the letter.
  // For (0.7, 0.7, 0) R does not strictly exceed A, so the result is 'A'. An axis of zeros ends as
  // 'I'.
  const float ar = std::fabs(r), aa = std::fabs(a), as = std::fabs(s);
  if (ar > aa && ar > as) return r > 0 ? 'R' : 'L';
  if (aa > as) return a > 0 ? 'A' : 'P';
  return s > 0 ? 'S' : 'I';
}

int MRIdircosToOrientationString(const MRI *mri, char *out) {
  if (!mri->ras_good_flag) {
    std::strcpy(out, "???");
    return 1;
  }
  out[0] = mriAxisLetter(mri->x_r, mri->x_a, mri->x_s);
  out[1] = mriAxisLetter(mri->y_r, mri->y_a, mri->y_s);
  out[2] = mriAxisLetter(mri->z_r, mri->z_a, mri->z_s);
  out[3] = '\0';
  return 0;
}

char *MRIsliceDirectionName(const MRI *mri) {
  char o[4];
  const char *name = "unknown";
  if (MRIdircosToOrientationString(mri, o) == 0) {
    // The third letter belongs to the slice axis, which is the normal of the slice plane. "LIA"
    // ends in 'A' and so is coronal.
    const char c = o[2];
    if (c == 'A' || c == 'P')
      name = "coronal";
    else if (c == 'L' || c == 'R')
      name = "sagittal";
    else
      name = "axial";
  }
  // The caller owns the string and frees it, as getSliceDirection does.
  return strdup(name);
}

// Returns null for a usable string, else a report that the caller frees. It reads three characters
// without checking the length, so ostr must have that many. "LRA" is reported twice: LR appears
// more than once and IS is absent.
char *MRIcheckOrientationString(const char *ostr) {
  std::string report;
  int nLR = 0, nPA = 0, nIS = 0;
  for (int i = 0; i < 3; i++) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(ostr[i])));
    if (c == 'A' || c == 'P')
      nPA++;
    else if (c == 'I' || c == 'S')
      nIS++;
    else if (c == 'L' || c == 'R')
      nLR++;
    else
      report += std::string("Character ") + c + " in position " + std::to_string(i + 1) +
                " is invalid.\n";
  }
  if (nLR > 1) report += "  LR axis represented multiple times.\n";
  if (nPA > 1) report += "  PA axis represented multiple times.\n";
  if (nIS > 1) report += "  IS axis represented multiple times.\n";
  if (nLR == 0) report += "  LR axis not represented.\n";
  if (nPA == 0) report += "  PA axis not represented.\n";
  if (nIS == 0) report += "  IS axis not represented.\n";
  if (report.empty()) return nullptr;
  if (report.size() > 999) report.resize(999);
  return strdup(report.c_str());
}

// Inverts MRIdircosToOrientationString for axis-aligned volumes: "LIA" gives x_r = -1, y_s = -1
// and z_a = 1. It sets the cosines alone, so ras_good_flag and the caches are left to the caller.
int MRIorientationStringToDircos(MRI *mri, const char *ostr) {
  char *err = MRIcheckOrientationString(ostr);
  if (err) {
    std::printf("ERROR: in orientation string %s\n", ostr);
    std::printf("%s", err);
    std::free(err);
    return 1;
  }
  float d[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  // d[row][column]
  for (int i = 0; i < 3; i++) {
    // The check above leaves exactly one letter from each pair, so every column and every row of d
    // gets a single 1 or -1.
    switch (std::toupper(static_cast<unsigned char>(ostr[i]))) {
      case 'L': d[0][i] = -1; break;
      case 'R': d[0][i] = +1; break;
      case 'P': d[1][i] = -1; break;
      case 'A': d[1][i] = +1; break;
      case 'I': d[2][i] = -1; break;
      case 'S': d[2][i] = +1; break;
    }
  }
  mri->x_r = d[0][0], mri->x_a = d[1][0], mri->x_s = d[2][0];
  mri->y_r = d[0][1], mri->y_a = d[1][1], mri->y_s = d[2][1];
  mri->z_r = d[0][2], mri->z_a = d[1][2], mri->z_s = d[2][2];
  return 0;
}

// The codes 0, 1 and 2 match those of getSliceDirection, which reads the same code back if
// ras_good_flag is set. The centre is moved to the origin, and the caches have to be rebuilt by
// the caller.
int setDirectionCosine(MRI *mri, int orientation) {
  static const float dircos[3][9] = {
      {-1, 0, 0, 0, 0, -1, 0, 1, 0},  // coronal
      {0, 1, 0, 0, 0, -1, 1, 0, 0},   // sagittal
      {-1, 0, 0, 0, -1, 0, 0, 0, 1},  // axial
  };
  if (orientation < 0 || orientation > 2) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "setDirectionCosine():unknown slice direction");
    return ERROR_BAD_ARGUMENT;
  }
  const float *d = dircos[orientation];
  mri->x_r = d[0], mri->x_a = d[1], mri->x_s = d[2];
  mri->y_r = d[3], mri->y_a = d[4], mri->y_s = d[5];
  mri->z_r = d[6], mri->z_a = d[7], mri->z_s = d[8];
  mri->c_r = mri->c_a = mri->c_s = 0;
  return ERROR_OK;
}

// Returns 0 for coronal, 1 for sagittal, 2 for axial, and -1 when the orientation is not marked as
// good.
int getSliceDirection(const MRI *mri) {
  char *name = MRIsliceDirectionName(mri);
  int code = -1;
  if (std::strcmp(name, "coronal") == 0)
    code = 0;
  else if (std::strcmp(name, "sagittal") == 0)
    code = 1;
  else if (std::strcmp(name, "axial") == 0)
    code = 2;
  std::free(name);
  return code;
}

// ---------------------------------------------------------------- sampling

namespace {

// Calls f with a null pointer of the voxel's C type, for the six scalar
// types; false for every other type.
template <class F>
bool withScalarType(int type, F &&f) {
  // The null pointer carries a type and is not meant to be dereferenced: f recovers the voxel type
  // from decltype. The type switch thus runs once per call instead of once per voxel.
  switch (type) {
    case MRI_UCHAR: f(static_cast<unsigned char *>(nullptr)); return true;
    case MRI_INT: f(static_cast<int32_t *>(nullptr)); return true;
    case MRI_INT64: f(static_cast<int64_t *>(nullptr)); return true;
    case MRI_FLOAT: f(static_cast<float *>(nullptr)); return true;
    case MRI_INT16: f(static_cast<int16_t *>(nullptr)); return true;
    case MRI_UINT16: f(static_cast<uint16_t *>(nullptr)); return true;
    default: return false;
  }
}

// Does no range check, so callers clamp r and s first, and the frame must exist. The frame offset
// is computed in 64 bits.
template <typename T>
inline const T *rowOf(const MRI *mri, int r, int s, int f) {
  return reinterpret_cast<const T *>(mri->rows[s + static_cast<int64_t>(f) * mri->depth][r]);
}

template <typename T>
inline double voxelAt(const MRI *mri, int c, int r, int s, int f) {
  return static_cast<double>(rowOf<T>(mri, r, s, f)[c]);
}

// Truncation makes the test one-sided: 3.00000005 counts as a grid position, but 2.99999995 is
// compared with 2 and goes through interpolation.
inline bool integral(double c) { return std::fabs(std::trunc(c) - c) < 1.1920928955078125e-07; }
inline bool integralPosition(double x, double y, double z) {
  return integral(x) && integral(y) && integral(z);
}

// Lower and upper neighbour of one axis with their trilinear weights.
struct LinearAxis {
  int i0, i1;
  double w0, w1;
};

inline LinearAxis linearAxis(double c, int n) {
  // A position of 2.25 on 10 voxels gives indices 2 and 3 with weights 0.75 and 0.25. At 9.4 both
  // indices are 9, so the weights 0.6 and 0.4 add up to that voxel's value. Slightly negative
  // positions take voxel 0 with full weight.
  if (c >= n) c = n - 1;
  if (c < 0) return {0, std::min(1, n - 1), 1.0, 0.0};
  const int i0 = static_cast<int>(c);
  const double f = c - i0;
  return {i0, std::min(i0 + 1, n - 1), 1.0 - f, f};
}

template <typename T>
double trilinear(const MRI *mri, const LinearAxis &ax, const LinearAxis &ay, const LinearAxis &az,
                 int frame) {
  const int xi[2] = {ax.i0, ax.i1}, yi[2] = {ay.i0, ay.i1}, zi[2] = {az.i0, az.i1};
  const double xw[2] = {ax.w0, ax.w1}, yw[2] = {ay.w0, ay.w1}, zw[2] = {az.w0, az.w1};
  double v = 0;
  // Sums the eight corners. The weights add up to 1, also when an edge makes two corners the same
  // voxel, so a constant volume returns its constant.
  for (int k = 0; k < 2; k++)
    for (int j = 0; j < 2; j++)
      for (int i = 0; i < 2; i++)
        v += xw[i] * yw[j] * zw[k] * voxelAt<T>(mri, xi[i], yi[j], zi[k], frame);
  return v;
}

// Nearest voxel of a frame; refuses MRI_INT64 and the non-scalar types with
// the caller's message.
int nearestRead(const MRI *mri, double x, double y, double z, int frame, double *val,
                const char *who) {
  // Only the answer 1 means outside. For -1, less than a voxel beyond the outer centres, the clamp
  // in idx picks the edge voxel.
  if (MRIindexNotInVolume(mri, x, y, z) == 1) {
    *val = mri->outside_value;
    return ERROR_OK;
  }
  auto idx = [](double c, int n) {
    const int i = nint(c);
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
  };
  const int i = idx(x, mri->width), j = idx(y, mri->height), k = idx(z, mri->depth);
  // The value passes through a float, so an MRI_INT voxel of 16777217 comes back as 16777216.
  float v;
  switch (mri->type) {
    case MRI_UCHAR: v = static_cast<float>(voxelAt<unsigned char>(mri, i, j, k, frame)); break;
    case MRI_INT: v = static_cast<float>(voxelAt<int32_t>(mri, i, j, k, frame)); break;
    case MRI_FLOAT: v = static_cast<float>(voxelAt<float>(mri, i, j, k, frame)); break;
    case MRI_INT16: v = static_cast<float>(voxelAt<int16_t>(mri, i, j, k, frame)); break;
    case MRI_UINT16: v = static_cast<float>(voxelAt<uint16_t>(mri, i, j, k, frame)); break;
    default:
      *val = 0;
      ErrorPrintf(ERROR_NOT_SUPPORTED, "%s: unsupported volume type %d", who, mri->type);
      return ERROR_NOT_SUPPORTED;
  }
  *val = v;
  return ERROR_OK;
}

int refuseType(const char *who, int type) {
  ErrorPrintf(ERROR_NOT_SUPPORTED, "%s: unsupported type %d", who, type);
  return ERROR_NOT_SUPPORTED;
}

// Shared body of the trilinear readers. The type is judged before the position, and on refusal
// *val is left untouched.
int trilinearSample(const MRI *mri, double x, double y, double z, int frame, double *val,
                    const char *who) {
  double v = 0;
  const bool ok = withScalarType(mri->type, [&](auto tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    if (MRIindexNotInVolume(mri, x, y, z) == 1) {
      v = mri->outside_value;
      return;
    }
    v = trilinear<T>(mri, linearAxis(x, mri->width), linearAxis(y, mri->height),
                     linearAxis(z, mri->depth), frame);
  });
  if (!ok) return refuseType(who, mri->type);
  *val = v;
  return ERROR_OK;
}

// Neighbour i - 1 + k of one cubic axis and the fraction t.
struct CubicAxis {
  int i;
  double t;
};

inline CubicAxis cubicAxis(double c, int n) {
  // Splits a position into base voxel and fraction. The last voxel has no upper neighbour, so it
  // is expressed as the voxel before with t = 1: position 9 of 10 gives i = 8, where tap 2 is
  // voxel 9 and holds the full weight.
  c = std::min(c, static_cast<double>(n - 1));
  if (c < 0) return {0, 0.0};
  int i = static_cast<int>(std::floor(c));
  double t = c - i;
  if (i >= n - 1) {
    i--;
    t = 1;
  }
  return {i, t};
}

int cubicSample(const MRI *mri, double x, double y, double z, int frame, double *val,
                const char *who) {
  double v = 0;
  const bool ok = withScalarType(mri->type, [&](auto tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    if (MRIindexNotInVolume(mri, x, y, z) == 1) {
      v = mri->outside_value;
      return;
    }
    const CubicAxis ax = cubicAxis(x, mri->width), ay = cubicAxis(y, mri->height),
                    az = cubicAxis(z, mri->depth);
    double wx[4], wy[4], wz[4];
    for (int k = 0; k < 4; k++) {
      wx[k] = MRIcubicCoeff(ax.t, k);
      wy[k] = MRIcubicCoeff(ay.t, k);
      wz[k] = MRIcubicCoeff(az.t, k);
    }
    double sum = 0;
    for (int kz = 0; kz < 4; kz++) {
      const int zz = az.i - 1 + kz;
      // Taps beyond the grid are skipped and contribute nothing, and the divisor below stays the
      // same.
      if (zz < 0 || zz >= mri->depth) continue;
      for (int ky = 0; ky < 4; ky++) {
        const int yy = ay.i - 1 + ky;
        if (yy < 0 || yy >= mri->height) continue;
        for (int kx = 0; kx < 4; kx++) {
          const int xx = ax.i - 1 + kx;
          if (xx < 0 || xx >= mri->width) continue;
          sum += wz[kz] * wy[ky] * wx[kx] * voxelAt<T>(mri, xx, yy, zz, frame);
        }
      }
    }
    // MRIcubicCoeff returns weights that add up to 2 on each axis, so three axes give a factor of
    // 8.
    v = sum / 8.0;
  });
  if (!ok) return refuseType(who, mri->type);
  *val = v;
  return ERROR_OK;
}

// Taps and normalised Hamming-sinc weights of one axis (at most 127 taps).
struct SincAxis {
  int first, count;
  double w[128];
};

void sincAxis(double c, int n, int hw, SincAxis *a) {
  // The clamp keeps the taps around a position on the grid. For c = 10.3, hw = 5 and n = 256 they
  // run from 11 - 5 = 6 to 10 + 5 = 15, ten taps. A whole-number position has 2 * hw + 1.
  if (c >= n) c = n - 1;
  if (c < 0) c = 0;
  a->first = std::max(0, static_cast<int>(std::ceil(c)) - hw);
  const int last = std::min(n - 1, static_cast<int>(std::floor(c)) + hw);
  a->count = std::max(0, last - a->first + 1);
  double sum = 0;
  for (int i = 0; i < a->count; i++) {
    a->w[i] = ham_sinc(c - (a->first + i), 2.0 * hw);
    sum += a->w[i];
  }
  // Dividing by the sum makes the weights add up to 1, also where the edge cuts taps off, so a
  // constant region keeps its value.
  for (int i = 0; i < a->count; i++) a->w[i] /= sum;
}

int sincSample(const MRI *mri, double x, double y, double z, int frame, int hw, double *val,
               const char *who) {
  // Must precede sincAxis, whose weight array has a fixed length and is filled without a further
  // check.
  if (hw < 0 || hw > MRI_SINC_MAX_HALF_WIDTH) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: half-width %d out of range 0..%d", who, hw,
                MRI_SINC_MAX_HALF_WIDTH);
    return ERROR_BAD_ARGUMENT;
  }
  double v = 0;
  const bool ok = withScalarType(mri->type, [&](auto tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    if (MRIindexNotInVolume(mri, x, y, z) == 1) {
      v = mri->outside_value;
      return;
    }
    SincAxis ax, ay, az;
    sincAxis(x, mri->width, hw, &ax);
    sincAxis(y, mri->height, hw, &ay);
    sincAxis(z, mri->depth, hw, &az);
    double sum = 0;
    for (int k = 0; k < az.count; k++) {
      double sy = 0;
      for (int j = 0; j < ay.count; j++) {
        // The pointer is moved to the first tap so that i indexes weights and voxels alike.
        // Summing x innermost reads adjacent memory and needs one multiplication by the y and z
        // weights per row and slice.
        const T *row = rowOf<T>(mri, ay.first + j, az.first + k, frame) + ax.first;
        double sx = 0;
        for (int i = 0; i < ax.count; i++) sx += ax.w[i] * static_cast<double>(row[i]);
        sy += ay.w[j] * sx;
      }
      sum += az.w[k] * sy;
    }
    // Sinc weights can be negative, so the sum may overshoot the range of the neighbours. For
    // MRI_UCHAR it is brought back to 0..255.
    if (mri->type == MRI_UCHAR) sum = std::min(255.0, std::max(0.0, sum));
    if (mri->type == MRI_INT16) sum = std::min(65535.0, std::max(0.0, sum));
    v = sum;
  });
  if (!ok) return refuseType(who, mri->type);
  *val = v;
  return ERROR_OK;
}

}  // namespace

// Compares the first three letters without regard to case, so "TRI" and "trilinear" give the same
// code. Null, shorter and unknown names give -1.
int MRIinterpCode(const char *name) {
  if (!name || std::strlen(name) < 3) return -1;
  static const struct {
    const char *stem;
    int code;
  } names[] = {{"nearest", INTERP_NEAREST},
               {"trilinear", INTERP_TRILINEAR},
               {"tli", INTERP_TRILINEAR},
               {"sinc", INTERP_SINC},
               {"cubic", INTERP_CUBIC_BSPLINE}};
  for (const auto &n : names)
    if (strncasecmp(name, n.stem, 3) == 0) return n.code;
  return -1;
}

// Returns 0 between the outer voxel centres, -1 beyond them but still rounding to a voxel, and 1
// outside. For width 10, x = 9 gives 0, 9.4 gives -1 and 9.6 gives 1. NaN fails every comparison
// and counts as outside.
int MRIindexNotInVolume(const MRI *mri, double x, double y, double z) {
  if (x >= 0 && x <= mri->width - 1 && y >= 0 && y <= mri->height - 1 && z >= 0 &&
      z <= mri->depth - 1)
    return 0;
  const float rx = static_cast<float>(std::rint(x)), ry = static_cast<float>(std::rint(y)),
              rz = static_cast<float>(std::rint(z));
  if (rx >= 0 && rx < mri->width && ry >= 0 && ry < mri->height && rz >= 0 && rz < mri->depth)
    return -1;
  return 1;
}

// Reads frame 0. At grid positions the nearest reader replaces eight weighted reads with one.
int MRIsampleVolume(const MRI *mri, double x, double y, double z, double *val) {
  if (integralPosition(x, y, z)) return MRIsampleVolumeType(mri, x, y, z, val, INTERP_NEAREST);
  return trilinearSample(mri, x, y, z, 0, val, "MRIsampleVolume");
}

int MRIsampleVolumeFrame(const MRI *mri, double x, double y, double z, int frame, double *val) {
  // A frame that does not exist is treated like a position outside the volume: outside_value with
  // ERROR_OK.
  if (frame >= mri->nframes || frame < 0) {
    *val = mri->outside_value;
    return ERROR_OK;
  }
  if (integralPosition(x, y, z))
    return MRIsampleVolumeFrameType(mri, x, y, z, frame, INTERP_NEAREST, val);
  return trilinearSample(mri, x, y, z, frame, val, "MRIsampleVolumeFrame");
}

// Samples one position in several frames, working out the neighbours and weights once. vals is
// indexed by frame number, not from firstframe, so it must reach lastframe. The frames are not
// range-checked.
int MRIsampleSeqVolume(const MRI *mri, double x, double y, double z, float *vals, int firstframe,
                       int lastframe) {
  const bool ok = withScalarType(mri->type, [&](auto tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    if (MRIindexNotInVolume(mri, x, y, z) == 1) {
      for (int f = firstframe; f <= lastframe; f++) vals[f] = static_cast<float>(mri->outside_value);
      return;
    }
    const LinearAxis ax = linearAxis(x, mri->width), ay = linearAxis(y, mri->height),
                     az = linearAxis(z, mri->depth);
    for (int f = firstframe; f <= lastframe; f++)
      vals[f] = static_cast<float>(trilinear<T>(mri, ax, ay, az, f));
  });
  if (!ok) return refuseType("MRIsampleSeqVolume", mri->type);
  return ERROR_OK;
}

int MRIcubicSampleVolume(const MRI *mri, double x, double y, double z, double *val) {
  if (integralPosition(x, y, z)) return MRIsampleVolumeType(mri, x, y, z, val, INTERP_NEAREST);
  return cubicSample(mri, x, y, z, 0, val, "MRIcubicSampleVolume");
}

// Does not check the frame as MRIsampleVolumeFrame does, so the caller must pass one that exists.
int MRIcubicSampleVolumeFrame(const MRI *mri, double x, double y, double z, int frame,
                              double *val) {
  if (integralPosition(x, y, z))
    return MRIsampleVolumeFrameType(mri, x, y, z, frame, INTERP_NEAREST, val);
  return cubicSample(mri, x, y, z, frame, val, "MRIcubicSampleVolumeFrame");
}

int MRIsincSampleVolume(const MRI *mri, double x, double y, double z, int hw, double *val) {
  return sincSample(mri, x, y, z, 0, hw, val, "MRIsincSampleVolume");
}

int MRIsincSampleVolumeFrame(const MRI *mri, double x, double y, double z, int frame, int hw,
                             double *val) {
  return sincSample(mri, x, y, z, frame, hw, val, "MRIsincSampleVolumeFrame");
}

// Dispatches on the interpolation code for frame 0, with a half-width of 5 for sinc. Codes not
// listed read the nearest voxel, and the calls for grid positions in the functions above rely on
// that.
int MRIsampleVolumeType(const MRI *mri, double x, double y, double z, double *val, int code) {
  switch (code) {
    case INTERP_SINC: return MRIsincSampleVolume(mri, x, y, z, 5, val);
    case INTERP_CUBIC: return MRIcubicSampleVolume(mri, x, y, z, val);
    case INTERP_TRILINEAR: return MRIsampleVolume(mri, x, y, z, val);
    default: return nearestRead(mri, x, y, z, 0, val, "MRIsampleVolumeType");
  }
}

int MRIsampleVolumeFrameType(const MRI *mri, double x, double y, double z, int frame, int code,
                             double *val) {
  // At grid positions the code does not matter and the voxel is read directly, so the refusals
  // below apply only between voxels.
  if (!integralPosition(x, y, z)) {
    switch (code) {
      case INTERP_SINC:
        ErrorPrintf(ERROR_NOT_SUPPORTED,
                    "MRIsampleVolumeFrameType(%d): unsupported interpolation type", code);
        return ERROR_NOT_SUPPORTED;
      case INTERP_CUBIC_BSPLINE:
        ErrorPrintf(ERROR_NOT_SUPPORTED,
                    "MRIsampleVolumeFrameType(%d): First create coeff image and then use it to "
                    "sample (see mriBSpline).",
                    code);
        return ERROR_NOT_SUPPORTED;
      case INTERP_TRILINEAR:
        return MRIsampleVolumeFrame(mri, x, y, z, frame, val);
      default:
        break;
    }
  }
  return nearestRead(mri, x, y, z, frame, val, "MRIsampleVolumeFrameType");
}

int MRIsampleVolumeDerivativeScale(const MRI *mri, double x, double y, double z, double dx,
                                   double dy, double dz, double *pmag, double sigma) {
  // Brings the centre point onto the grid. The points sampled around it are not clamped and may
  // yield outside_value.
  auto clampc = [](double c, int n) { return c >= n ? n - 1 : (c < 0 ? 0 : c); };
  x = clampc(x, mri->width);
  y = clampc(y, mri->height);
  z = clampc(z, mri->depth);
  // The distance grows in steps of sigma / 5, but at least 0.25 voxel, up to 2 * sigma. Sigma = 1
  // gives eight distances from 0.25 to 2. Sigma = 0 gives the single distance 0.25, and the weight
  // is then 1 to avoid dividing by zero.
  double step = sigma / 5;
  if (step <= 0.25) step = 0.25;
  const double R = std::max(step, 2 * sigma);
  double P = 0, M = 0, W = 0, D = 0;
  for (double r = step; r <= R; r += step) {
    const double w =
        std::fabs(sigma) < 1.1920928955078125e-07 ? 1.0 : std::exp(-r * r / (sigma * 2 * sigma));
    double vp = 0, vm = 0;
    // Takes one sample on either side along (dx, dy, dz), so the final difference measures the
    // change across the point. With sigma = 0 on a ramp of slope 3, the samples differ by 1.5 over
    // a distance of 0.5, which gives 3.
    MRIsampleVolume(mri, x + r * dx, y + r * dy, z + r * dz, &vp);
    MRIsampleVolume(mri, x - r * dx, y - r * dy, z - r * dz, &vm);
    P += w * vp;
    M += w * vm;
    W += w;
    D += r;
  }
  *pmag = (P / W - M / W) / (2 * D / W);
  return ERROR_OK;
}

namespace {
// Adds a rounded share to an integer voxel, wrapping in the voxel's width.
template <typename T>
inline void addShare(T *p, double share) {
  // This is a plain if, so the integer code below is compiled for floating types too. That is why
  // the unsigned type is chosen through conditional_t.
  if (std::is_floating_point<T>::value) {
    *p = static_cast<T>(*p + share);
    return;
  }
  // The share is rounded before it is added, so a share of 0.125 adds nothing to an integer voxel.
  // The sum is made in unsigned arithmetic, where wrapping is defined: 250 + 10 in MRI_UCHAR gives
  // 4.
  const int64_t add = nint(share);
  using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point<T>::value, int, T>>;
  *p = static_cast<T>(static_cast<U>(static_cast<uint64_t>(static_cast<int64_t>(*p)) +
                                     static_cast<uint64_t>(add)));
}
}  // namespace

// Reverses trilinear sampling: value is spread over the eight neighbours with the weights that
// trilinear would read them with, and added to what is there. Positions outside are dropped with
// ERROR_OK. The frame is not checked and must exist.
int MRIinterpolateIntoVolumeFrame(MRI *mri, double x, double y, double z, int frame,
                                  double value) {
  const bool ok = withScalarType(mri->type, [&](auto tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    if (MRIindexNotInVolume(mri, x, y, z) == 1) return;
    const LinearAxis ax = linearAxis(x, mri->width), ay = linearAxis(y, mri->height),
                     az = linearAxis(z, mri->depth);
    const int xi[2] = {ax.i0, ax.i1}, yi[2] = {ay.i0, ay.i1}, zi[2] = {az.i0, az.i1};
    const double xw[2] = {ax.w0, ax.w1}, yw[2] = {ay.w0, ay.w1}, zw[2] = {az.w0, az.w1};
    // At an edge two corners may be the same voxel, which then receives both shares one after the
    // other.
    for (int k = 0; k < 2; k++)
      for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++)
          addShare(reinterpret_cast<T *>(kq::detail::mriVoxel(mri, xi[i], yi[j], zi[k], frame)),
                   xw[i] * yw[j] * zw[k] * value);
  });
  if (!ok) return refuseType("MRIsampleVolume", mri->type);
  return ERROR_OK;
}

int MRIinterpolateIntoVolume(MRI *mri, double x, double y, double z, double value) {
  return MRIinterpolateIntoVolumeFrame(mri, x, y, z, 0, value);
}

// Catmull-Rom weights times two, for neighbour k - 1 relative to the base voxel. At t = 0.5 they
// are -0.125, 1.125, 1.125 and -0.125, adding up to 2. At t = 0 only k = 1 has weight.
double MRIcubicCoeff(double t, int k) {
  switch (k) {
    case 0: return ((2 - t) * t - 1) * t;
    case 1: return (3 * t - 5) * t * t + 2;
    case 2: return ((4 - 3 * t) * t + 1) * t;
    case 3: return (t - 1) * t * t;
    default:
      ErrorPrintf(ERROR_NOT_SUPPORTED, "MRIcubicCoeff: called wrong by MRIcubicSampleVolume!");
      return -3.0;
  }
}

double ham_sinc(double d, double width) {
  // The limit at zero is 1, and computing it directly would divide zero by zero. For width = 0
  // this return also covers the only tap, at distance zero.
  if (std::fabs(d) < 1e-5) return 1.0;
  return std::sin(M_PI * d) / (M_PI * d) * (0.54 + 0.46 * std::cos(2 * M_PI * d / width));
}

// Sets the extents from the current size and resolution, so repeated calls give the same result:
// 256 voxels of 1 mm give -128 to 128. Voxel sizes must be set first.
void MRIcentreExtents(MRI *mri) {
  mri->xend = mri->width * mri->xsize / 2;
  mri->xstart = -mri->xend;
  mri->yend = mri->height * mri->ysize / 2;
  mri->ystart = -mri->yend;
  mri->zend = mri->depth * mri->zsize / 2;
  mri->zstart = -mri->zend;
}
