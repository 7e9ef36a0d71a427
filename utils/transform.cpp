/*
 * Keeps volume geometries, arrays of 4x4 linear transforms and a wrapper holding either such an
 * array or a nonlinear morph, and reads linear transforms from several file formats. Each array
 * entry has a forward and an inverse transform, both with source and destination geometry.
 * LTAchangeType uses the geometries to rewrite the forward matrices in place from one coordinate
 * kind to another and then refills the inverses. Sampling brings an array to voxel coordinates
 * first, so it can modify the array. Readers give the caller a new array, or null on failure, and
 * do not fill the inverses; LTAfillInverse must do that.
 */
#include "transform.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "diag.h"
#include "gcamorph.h"
#include "libload.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri2.h"
#include "mri_identify.h"
#include "mriio.h"
#include "registerio.h"
#include "talairachex.h"
#include "utils.h"

// MINC last: its macros stay out of the headers above.
#include <volume_io.h>

// ============================================================ volume geometry

double vg_isEqual_Threshold = 1.1920928955078125e-07;

namespace {

// Copies a C string into a 1024-byte name buffer, cutting what does not fit.
void copyName(char *dst, const char *src) {
  // At most 1023 bytes are taken, so the terminator always fits in byte 1024, and src need not be
  // terminated within that range. memmove allows both names to be the same buffer.
  const size_t n = strnlen(src, 1023);
  std::memmove(dst, src, n);
  dst[n] = '\0';
}

} // namespace

// Fills a usable default but marks it invalid: 256 voxels of size 1 per axis, zero centre, and the
// same direction cosines as MRIxfmCRS2XYZvwreg. The eight bytes copied into the name include its
// terminator.
void initVolGeom(VOL_GEOM *vg) {
  vg->valid = 0;
  vg->width = vg->height = vg->depth = 256;
  vg->xsize = vg->ysize = vg->zsize = 1;
  vg->x_r = -1;
  vg->x_a = 0;
  vg->x_s = 0;
  vg->y_r = 0;
  vg->y_a = 0;
  vg->y_s = -1;
  vg->z_r = 0;
  vg->z_a = 1;
  vg->z_s = 0;
  vg->c_r = vg->c_a = vg->c_s = 0;
  std::memcpy(vg->fname, "unknown", 8);
}

void getVolGeom(const MRI *mri, VOL_GEOM *vg) {
  if (!mri)
    ErrorExit(ERROR_BAD_ARGUMENT, "must have a valid MRI (src)");
  if (!vg)
    ErrorExit(ERROR_BAD_ARGUMENT, "must have a valid VOL_GEOM (dst)");
  // Set whatever mri's own ras_good_flag says: a geometry taken from a volume counts as valid.
  vg->valid = 1;
  vg->width = mri->width;
  vg->height = mri->height;
  vg->depth = mri->depth;
  vg->xsize = mri->xsize;
  vg->ysize = mri->ysize;
  vg->zsize = mri->zsize;
  vg->x_r = mri->x_r;
  vg->x_a = mri->x_a;
  vg->x_s = mri->x_s;
  vg->y_r = mri->y_r;
  vg->y_a = mri->y_a;
  vg->y_s = mri->y_s;
  vg->z_r = mri->z_r;
  vg->z_a = mri->z_a;
  vg->z_s = mri->z_s;
  vg->c_r = mri->c_r;
  vg->c_a = mri->c_a;
  vg->c_s = mri->c_s;
  copyName(vg->fname, mri->fname);
}

// The reverse of getVolGeom. It does not look at vg->valid, so default geometries are applied as
// well; callers that care must test the flag themselves.
void useVolGeomToMRI(const VOL_GEOM *vg, MRI *mri) {
  if (!vg)
    ErrorExit(ERROR_BAD_ARGUMENT, "must have a valid VOL_GEOM (src)");
  if (!mri)
    ErrorExit(ERROR_BAD_ARGUMENT, "must have a valid MRI (dst)");
  mri->ras_good_flag = 1;
  mri->width = vg->width;
  mri->height = vg->height;
  mri->depth = vg->depth;
  mri->xsize = vg->xsize;
  mri->ysize = vg->ysize;
  mri->zsize = vg->zsize;
  mri->x_r = vg->x_r;
  mri->x_a = vg->x_a;
  mri->x_s = vg->x_s;
  mri->y_r = vg->y_r;
  mri->y_a = vg->y_a;
  mri->y_s = vg->y_s;
  mri->z_r = vg->z_r;
  mri->z_a = vg->z_a;
  mri->z_s = vg->z_s;
  mri->c_r = vg->c_r;
  mri->c_a = vg->c_a;
  mri->c_s = vg->c_s;
  copyName(mri->fname, vg->fname);
  // Must stay last: the cached voxel and RAS matrices have to be rebuilt from the fields just
  // copied.
  MRIreInitCache(mri);
}

void copyVolGeom(const VOL_GEOM *src, VOL_GEOM *dst) {
  if (src == dst)
    return;
  *dst = *src;
  dst->fname[sizeof dst->fname - 1] = '\0';  // a name filling the buffer is cut
}

// Writes exactly eight "key = values" lines, the number at which readVolGeom considers a block
// complete. A line added or removed here needs the same change there. Fifteen decimals are more
// than a float holds, so values survive the round trip.
void writeVolGeom(FILE *fp, const VOL_GEOM *vg) {
  if (vg->valid)
    std::fprintf(fp, "valid = %d  # volume info valid\n", vg->valid);
  else
    std::fprintf(fp, "valid = %d  # volume info invalid\n", vg->valid);
  std::fprintf(fp, "filename = %s\n", vg->fname);
  std::fprintf(fp, "volume = %d %d %d\n", vg->width, vg->height, vg->depth);
  std::fprintf(fp, "voxelsize = %.15e %.15e %.15e\n", vg->xsize, vg->ysize, vg->zsize);
  std::fprintf(fp, "xras   = %.15e %.15e %.15e\n", vg->x_r, vg->x_a, vg->x_s);
  std::fprintf(fp, "yras   = %.15e %.15e %.15e\n", vg->y_r, vg->y_a, vg->y_s);
  std::fprintf(fp, "zras   = %.15e %.15e %.15e\n", vg->z_r, vg->z_a, vg->z_s);
  std::fprintf(fp, "cras   = %.15e %.15e %.15e\n", vg->c_r, vg->c_a, vg->c_s);
}

namespace {

// Position in line just after its first two words, or null when it has
// fewer than two; the words themselves go to key and sep.
const char *afterTwoWords(const char *line, std::string *key, std::string *sep) {
  const char *p = line;
  std::string *words[2] = {key, sep};
  for (std::string *w : words) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
      ++p;
    if (!*p)
      return nullptr;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
      ++p;
    w->assign(start, p);
  }
  return p;
}

} // namespace

// Reads one block written by writeVolGeom into vg. Lines with an unknown key are consumed without
// being counted, and a line with too few numbers leaves the remaining fields as they were.
void readVolGeom(FILE *fp, VOL_GEOM *vg) {
  char line[1040];
  int count = 0;
  long pos = 0;
  bool sawValid = false;
  while (std::fgets(line, sizeof line, fp)) {
    // The end of a block shows only when a ninth line has been read. pos still marks the start of
    // that line, so seeking there gives it back: after a source block the next reader sees "dst
    // volume info" again. pos is 0 before any line and negative if ftell failed, and then no seek
    // is tried.
    if (count == 8 || line[0] == '\0') {
      if (pos > 0)
        std::fseek(fp, pos, SEEK_SET);
      break;
    }
    std::string key, sep;
    // Only the presence of a separator word counts, not which one it is; values are parsed from
    // the text after it.
    const char *rest = afterTwoWords(line, &key, &sep);
    // A block line holds a key of at most 63 and a separator of at most 15
    // characters; anything else is not one of its lines.
    if (rest && key.size() <= 63 && sep.size() <= 15) {
      bool known = true;
      if (key == "valid") {
        std::sscanf(rest, "%d", &vg->valid);
        sawValid = true;
      } else if (key == "filename") {
        char name[1024];
        if (std::sscanf(rest, "%1023s", name) == 1)
          copyName(vg->fname, name);
      } else if (key == "volume") {
        std::sscanf(rest, "%d %d %d", &vg->width, &vg->height, &vg->depth);
      } else if (key == "voxelsize") {
        std::sscanf(rest, "%f %f %f", &vg->xsize, &vg->ysize, &vg->zsize);
      } else if (key == "xras") {
        std::sscanf(rest, "%f %f %f", &vg->x_r, &vg->x_a, &vg->x_s);
      } else if (key == "yras") {
        std::sscanf(rest, "%f %f %f", &vg->y_r, &vg->y_a, &vg->y_s);
      } else if (key == "zras") {
        std::sscanf(rest, "%f %f %f", &vg->z_r, &vg->z_a, &vg->z_s);
      } else if (key == "cras") {
        std::sscanf(rest, "%f %f %f", &vg->c_r, &vg->c_a, &vg->c_s);
      } else {
        known = false;
      }
      if (known)
        count++;
    }
    pos = std::ftell(fp);
  }
  // Without a "valid" line the whole geometry returns to the defaults, even if other lines were
  // read. "valid = 0" counts as present and keeps what was read.
  if (!sawValid) {
    std::fprintf(stderr, "INFO: volume info was not present.\n");
    initVolGeom(vg);
  }
}

void vg_print(const VOL_GEOM *vg) {
  // Only the exact value 1 prints the fields; other nonzero values are reported as not valid.
  if (vg->valid == 1) {
    std::fprintf(stderr, "volume geometry:\n");
    std::fprintf(stderr, "extent  : (%d, %d, %d)\n", vg->width, vg->height, vg->depth);
    std::fprintf(stderr, "voxel   : (%7.4f, %7.4f, %7.4f)\n", vg->xsize, vg->ysize, vg->zsize);
    std::fprintf(stderr, "x_(ras) : (%7.4f, %7.4f, %7.4f)\n", vg->x_r, vg->x_a, vg->x_s);
    std::fprintf(stderr, "y_(ras) : (%7.4f, %7.4f, %7.4f)\n", vg->y_r, vg->y_a, vg->y_s);
    std::fprintf(stderr, "z_(ras) : (%7.4f, %7.4f, %7.4f)\n", vg->z_r, vg->z_a, vg->z_s);
    std::fprintf(stderr, "c_(ras) : (%7.4f, %7.4f, %7.4f)\n", vg->c_r, vg->c_a, vg->c_s);
    std::fprintf(stderr, "file    : %s\n", vg->fname);
  } else {
    std::fprintf(stderr, "volume geometry info is either not contained or not valid.\n");
  }
  std::fflush(stderr);
}

namespace {

// A header-only volume carrying the geometry.
MRI *geomHeader(const VOL_GEOM *vg) {
  // The header is temporary: callers extract one matrix from it and free it before returning.
  MRI *mri = MRIallocHeader(vg->width, vg->height, vg->depth, MRI_UCHAR, 1);
  useVolGeomToMRI(vg, mri);
  return mri;
}

} // namespace

MATRIX *vg_i_to_r(const VOL_GEOM *vg) {
  MRI *mri = geomHeader(vg);
  MATRIX *m = extract_i_to_r(mri);
  MRIfree(&mri);
  return m;
}

MATRIX *vg_r_to_i(const VOL_GEOM *vg) {
  MRI *mri = geomHeader(vg);
  MATRIX *m = extract_r_to_i(mri);
  MRIfree(&mri);
  return m;
}

MATRIX *VwrVox2RASfromVolGeom(const VOL_GEOM *vg) {
  MRI *mri = geomHeader(vg);
  MATRIX *m = MRIxfmCRS2XYZvwreg(mri);
  MRIfree(&mri);
  return m;
}

// The result goes into m when one is passed, otherwise into a new matrix that the caller frees.
MATRIX *vg_surf_to_r(const VOL_GEOM *vg, MATRIX *m) {
  MRI *mri = MRIallocFromGeom(vg, MRI_INT, 1, 1);
  m = RASFromSurfaceRAS_(mri, m);
  MRIfree(&mri);
  return m;
}

MRI *MRIallocFromGeom(const VOL_GEOM *vg, int type, int nframes, int headerOnly) {
  MRI *mri = headerOnly ? MRIallocHeader(vg->width, vg->height, vg->depth, type, nframes)
                        : MRIallocSequence(vg->width, vg->height, vg->depth, type, nframes);
  if (mri)
    useVolGeomToMRI(vg, mri);
  return mri;
}

// Computes the matrix straight from the fields, without a temporary volume. base is the index of
// the first voxel, 0 or 1. A given m is cleared and reused and must be at least 4x4; with null a
// new one is returned, owned by the caller.
MATRIX *VGgetVoxelToRasXform(const VOL_GEOM *vg, MATRIX *m, int base) {
  if (!m)
    m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  MatrixClear(m);
  float **r = m->rptr;
  r[1][1] = vg->x_r * vg->xsize;
  r[2][1] = vg->x_a * vg->xsize;
  r[3][1] = vg->x_s * vg->xsize;
  r[1][2] = vg->y_r * vg->ysize;
  r[2][2] = vg->y_a * vg->ysize;
  r[3][2] = vg->y_s * vg->ysize;
  r[1][3] = vg->z_r * vg->zsize;
  r[2][3] = vg->z_a * vg->zsize;
  r[3][3] = vg->z_s * vg->zsize;
  r[4][4] = 1;
  MatrixBuffer b0, b1;
  VECTOR *p0 = MatrixAlloc2(4, 1, MATRIX_TYPE_REAL, &b0);
  p0->rptr[1][1] = static_cast<float>(vg->width * 0.5 + base);
  p0->rptr[2][1] = static_cast<float>(vg->height * 0.5 + base);
  p0->rptr[3][1] = static_cast<float>(vg->depth * 0.5 + base);
  p0->rptr[4][1] = 1;
  VECTOR *p = MatrixAlloc2(4, 1, MATRIX_TYPE_REAL, &b1);
  // Has to run while the translation column is still zero: p is then the rotated and scaled centre
  // voxel, and the translation is whatever moves it onto c. For width 256, size 1, x_r = -1 and
  // centre 0 with base 0, p is -128 and the offset becomes 128, so column 128 lands on 0. With
  // base 1 the offset is 129.
  MatrixMultiply(m, p0, p);
  r[1][4] = vg->c_r - p->rptr[1][1];
  r[2][4] = vg->c_a - p->rptr[2][1];
  r[3][4] = vg->c_s - p->rptr[3][1];
  MatrixFree(&p0);
  MatrixFree(&p);
  return m;
}

// Returns 0 for a match, otherwise the code of the first field that differs: 1 for valid, 2 to 4
// for the dimensions, 5 to 7 for voxel sizes, 8 to 16 for direction cosines and 17 to 19 for the
// centre. File names are not compared.
int vg_firstDifference(const VOL_GEOM *vg1, const VOL_GEOM *vg2, double tolerance) {
  if (vg1->valid != vg2->valid)
    return 1;
  if (vg1->width != vg2->width)
    return 2;
  if (vg1->height != vg2->height)
    return 3;
  if (vg1->depth != vg2->depth)
    return 4;
  const float a[15] = {vg1->xsize, vg1->ysize, vg1->zsize, vg1->x_r, vg1->x_a,
                       vg1->x_s,   vg1->y_r,   vg1->y_a,   vg1->y_s, vg1->z_r,
                       vg1->z_a,   vg1->z_s,   vg1->c_r,   vg1->c_a, vg1->c_s};
  const float b[15] = {vg2->xsize, vg2->ysize, vg2->zsize, vg2->x_r, vg2->x_a,
                       vg2->x_s,   vg2->y_r,   vg2->y_a,   vg2->y_s, vg2->z_r,
                       vg2->z_a,   vg2->z_s,   vg2->c_r,   vg2->c_a, vg2->c_s};
  for (int i = 0; i < 15; i++) {
    const double d = std::fabs(a[i] - b[i]);
    // Written as a negated "less than" so that a NaN difference counts as a mismatch. It also
    // means that a tolerance of 0 makes equal values differ.
    if (!(d < tolerance))
      return 5 + i;
  }
  return 0;
}

// The tolerance is a global that callers can change, which affects every later comparison. It is
// absolute, not relative to the size of the values.
int vg_equal(const VOL_GEOM *vg1, const VOL_GEOM *vg2) {
  return vg_firstDifference(vg1, vg2, vg_isEqual_Threshold) == 0 ? 1 : 0;
}

// ===================================================== linear transform array

namespace {

// Expects zeroed or uninitialised storage: existing matrix pointers would be overwritten, not
// freed. The forward matrix starts as identity and both geometries as invalid, so LTAchangeType
// ends the process until they are filled in.
void ltInit(LINEAR_TRANSFORM *lt, float x0, float y0, float z0) {
  lt->x0 = x0;
  lt->y0 = y0;
  lt->z0 = z0;
  lt->sigma = 10000.0f;
  lt->matrix = MatrixIdentity(4, nullptr);
  lt->matrixDelta = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  lt->matrixLastDelta = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  lt->type = -1;
  initVolGeom(&lt->src);
  initVolGeom(&lt->dst);
}

void ltRelease(LINEAR_TRANSFORM *lt) {
  if (lt->matrix)
    MatrixFree(&lt->matrix);
  if (lt->matrixDelta)
    MatrixFree(&lt->matrixDelta);
  if (lt->matrixLastDelta)
    MatrixFree(&lt->matrixLastDelta);
}

// m = a * m * b; a and b are freed.
void sandwich(MATRIX *a, MATRIX *m, MATRIX *b) {
  // The temporary is needed because m is both an input and the destination. Since m's own storage
  // receives the result, lt->matrix keeps its address.
  MATRIX *t = MatrixMultiply(a, m, nullptr);
  MatrixMultiply(t, b, m);
  MatrixFree(&t);
  MatrixFree(&a);
  MatrixFree(&b);
}

MATRIX *diagMatrix(float x, float y, float z) {
  MATRIX *d = MatrixIdentity(4, nullptr);
  d->rptr[1][1] = x;
  d->rptr[2][2] = y;
  d->rptr[3][3] = z;
  return d;
}

// Voxel to RAS.
void ltGetR2R(LINEAR_TRANSFORM *lt) {
  // The stored matrix takes source voxels to destination voxels. Putting the source's RAS-to-voxel
  // matrix on the right and the destination's voxel-to-RAS matrix on the left turns it into source
  // RAS to destination RAS.
  MATRIX *a = vg_i_to_r(&lt->dst);
  MATRIX *b = vg_r_to_i(&lt->src);
  if (!a || !b)
    ErrorExit(ERROR_BAD_ARGUMENT,
              "LTAgetR2R: passed volumes did not have the info on r_to_i or i_to_r");
  sandwich(a, lt->matrix, b);
}

// RAS to voxel.
void ltGetV2V(LINEAR_TRANSFORM *lt) {
  MATRIX *a = vg_r_to_i(&lt->dst);
  MATRIX *b = vg_i_to_r(&lt->src);
  if (!a || !b)
    ErrorExit(ERROR_BAD_ARGUMENT,
              "LTAgetV2V: passed volumes did not have the info on i_to_r or r_to_i.");
  sandwich(a, lt->matrix, b);
}

void ltVoxToScaled(LINEAR_TRANSFORM *lt) {
  // Scaled coordinates are voxel index times voxel size. With source size 2, destination size 1
  // and an identity voxel matrix the result is 0.5: source position 10 is voxel 5, which stays
  // voxel 5 and lies at position 5.
  const VOL_GEOM &s = lt->src, &d = lt->dst;
  sandwich(diagMatrix(d.xsize, d.ysize, d.zsize), lt->matrix,
           diagMatrix(1.0f / s.xsize, 1.0f / s.ysize, 1.0f / s.zsize));
}

void ltScaledToVox(LINEAR_TRANSFORM *lt) {
  const VOL_GEOM &s = lt->src, &d = lt->dst;
  sandwich(diagMatrix(1.0f / d.xsize, 1.0f / d.ysize, 1.0f / d.zsize), lt->matrix,
           diagMatrix(s.xsize, s.ysize, s.zsize));
}

enum RegStep { RAS_TO_REG, RAS_TO_FSL, REG_TO_RAS, REG_TO_FSL, FSL_TO_REG, SURF_TO_RAS };

// The registration-convention steps, through header-only volumes of the
// transform's destination (target) and source (movable) geometries.
void ltRegStep(LINEAR_TRANSFORM *lt, RegStep step) {
  // The matrix is replaced in place and the headers are freed at the end. The three steps that
  // involve FSL reach fslFlips, which ends the process when FSLOUTPUTTYPE is not set.
  MRI *dv = geomHeader(&lt->dst);
  MATRIX *m = lt->matrix, *r = nullptr;
  if (step == SURF_TO_RAS) {
    MATRIX *s2r = RASFromSurfaceRAS_(dv, nullptr);
    r = MatrixMultiply(s2r, m, nullptr);
    MatrixFree(&s2r);
  } else {
    MRI *sv = geomHeader(&lt->src);
    switch (step) {
    case RAS_TO_REG:
      r = MRIvwRegMtx(dv, sv, m);
      break;
    // There is no direct formula for this pair, so the matrix goes through the register form in a
    // temporary.
    case RAS_TO_FSL: {
      MATRIX *t = MRIvwRegMtx(dv, sv, m);
      r = MRIvwreg2FSL(dv, sv, t);
      MatrixFree(&t);
      break;
    }
    case REG_TO_RAS:
      r = MRIvwReg2Native(dv, sv, m);
      break;
    case REG_TO_FSL:
      r = MRIvwreg2FSL(dv, sv, m);
      break;
    case FSL_TO_REG:
      r = MRIfsl2VwReg(dv, sv, m);
      break;
    default:
      break;
    }
    MRIfree(&sv);
  }
  MatrixCopy(r, m);
  MatrixFree(&r);
  MRIfree(&dv);
}

// The cases need no break because ErrorExit ends the process, and the noreturn mark depends on
// that too.
[[noreturn]] void unsupported(int current, int type) {
  switch (current) {
  case LINEAR_VOX_TO_VOX:
    ErrorExit(ERROR_BAD_ARGUMENT, "LTAchangeType: you are requesting vox-to-vox to %d ", type);
  case LINEAR_RAS_TO_RAS:
    ErrorExit(ERROR_BAD_ARGUMENT, "LTAchangeType: you are requesting ras-to-ras to %d ", type);
  case LINEAR_PHYSVOX_TO_PHYSVOX:
    ErrorExit(ERROR_BAD_ARGUMENT, "LTAchangeType: you are requesting physvox-to-physvox to %d ",
              type);
  case REGISTER_DAT:
    ErrorExit(ERROR_BAD_ARGUMENT,
              "LTAchangeType unsupported: you are requesting REGISTER_DAT to %d ", type);
  case FSLREG_TYPE:
    ErrorExit(ERROR_BAD_ARGUMENT,
              "LTAchangeType unsupported: you are requesting FSLREG_TYPE to %d ", type);
  default:
    ErrorExit(ERROR_BAD_ARGUMENT,
              "LTAchangeType unsupported: you are requesting COR_RAS_TO_COR_RAS to %d ", type);
  }
}

} // namespace

LTA *LTAalloc(int nxforms, MRI *mri) {
  LTA *lta = static_cast<LTA *>(std::calloc(1, sizeof(LTA)));
  if (!lta)
    ErrorExit(ERROR_OUT_OF_MEMORY, "LTAalloc(%d): could not allocate LTA", nxforms);
  // calloc may return null for zero elements, which would look like a failure, so at least one
  // slot is requested. A negative count is treated as zero here and ends the process below.
  const size_t n = nxforms > 0 ? static_cast<size_t>(nxforms) : 0;
  lta->nxforms = nxforms > 0 ? nxforms : 0;
  lta->xforms = static_cast<LINEAR_TRANSFORM *>(std::calloc(n ? n : 1, sizeof(LINEAR_TRANSFORM)));
  if (!lta->xforms || nxforms < 0)
    ErrorExit(ERROR_OUT_OF_MEMORY, "LTAalloc(%d): could not allocate xforms", nxforms);
  lta->inv_xforms =
      static_cast<LINEAR_TRANSFORM *>(std::calloc(n ? n : 1, sizeof(LINEAR_TRANSFORM)));
  if (!lta->inv_xforms)
    ErrorExit(ERROR_OUT_OF_MEMORY, "LTAalloc(%d): could not allocate inverse xforms", nxforms);
  float x0 = 0, y0 = 0, z0 = 0;
  if (mri) {
    // With a volume, the centre of its bounding box at threshold 70 becomes the mean point of each
    // transform; without one the mean is the origin.
    MRI_REGION box = {0, 0, 0, 0, 0, 0};
    MRIboundingBox(mri, 70, &box);
    x0 = static_cast<float>(box.x + box.dx / 2);
    y0 = static_cast<float>(box.y + box.dy / 2);
    z0 = static_cast<float>(box.z + box.dz / 2);
  }
  // Forward and inverse entries are both initialised, so later code can write into either matrix
  // without testing for null.
  for (size_t i = 0; i < n; i++) {
    ltInit(&lta->xforms[i], x0, y0, z0);
    ltInit(&lta->inv_xforms[i], x0, y0, z0);
  }
  return lta;
}

// Clears the caller's pointer before releasing anything; a null pointer, or a pointer to null, is
// accepted. The loop trusts nxforms to match the length of both arrays.
int LTAfree(LTA **plta) {
  if (!plta || !*plta)
    return 0;
  LTA *lta = *plta;
  *plta = nullptr;
  for (int i = 0; i < lta->nxforms; i++) {
    ltRelease(&lta->xforms[i]);
    ltRelease(&lta->inv_xforms[i]);
  }
  std::free(lta->xforms);
  std::free(lta->inv_xforms);
  std::free(lta);
  return 0;
}

LINEAR_TRANSFORM *LTcopy(const LINEAR_TRANSFORM *src, LINEAR_TRANSFORM *dst) {
  if (!dst) {
    std::printf("ERROR: LTcopy() destination LT cannot be NULL\n");
    return nullptr;
  }
  dst->x0 = src->x0;
  dst->y0 = src->y0;
  dst->z0 = src->z0;
  dst->sigma = src->sigma;
  // The contents go into matrices dst already owns, so the two transforms share no storage and can
  // be freed independently. dst must therefore have been initialised, as LTAalloc does.
  MatrixCopy(src->matrix, dst->matrix);
  MatrixCopy(src->matrixDelta, dst->matrixDelta);
  MatrixCopy(src->matrixLastDelta, dst->matrixLastDelta);
  copyVolGeom(&src->src, &dst->src);
  copyVolGeom(&src->dst, &dst->dst);
  return dst;
}

// With a null dst a new array is made for the caller. A dst with another number of transforms is
// refused with null before any of its fields change.
LTA *LTAcopy(const LTA *lta, LTA *dst) {
  if (!dst)
    dst = LTAalloc(lta->nxforms, nullptr);
  if (dst->nxforms != lta->nxforms) {
    std::printf("LTAcopy(): ERROR: number of xforms does not match (%d,%d)\n", lta->nxforms,
                dst->nxforms);
    return nullptr;
  }
  dst->type = lta->type;
  dst->fscale = lta->fscale;
  copyName(dst->subject, lta->subject);
  for (int i = 0; i < lta->nxforms; i++) {
    LTcopy(&lta->xforms[i], &dst->xforms[i]);
    LTcopy(&lta->inv_xforms[i], &dst->inv_xforms[i]);
  }
  return dst;
}

// Recomputes each inverse matrix from the forward one and swaps source and destination geometry
// for it. Only these are refreshed; the inverse's mean and sigma stay. Call it again after
// changing a forward matrix, since nothing keeps the pair in step by itself. A singular matrix
// ends the process.
LTA *LTAfillInverse(LTA *lta) {
  for (int i = 0; i < lta->nxforms; i++) {
    LINEAR_TRANSFORM *f = &lta->xforms[i], *b = &lta->inv_xforms[i];
    if (!MatrixInverse(f->matrix, b->matrix))
      ErrorExit(ERROR_BAD_ARGUMENT, "TransformInvert: xform noninvertible");
    copyVolGeom(&f->dst, &b->src);
    copyVolGeom(&f->src, &b->dst);
  }
  return lta;
}

// Makes the inverse array the forward one. When dst is lta this happens in place; otherwise lta
// stays unchanged and the result is a copy, in dst or in a new array if dst is null.
LTA *LTAinvert(LTA *lta, LTA *dst) {
  if (dst != lta) {
    dst = LTAcopy(lta, dst);
    if (!dst)
      return nullptr;
  }
  LTAfillInverse(dst);
  const int n = dst->nxforms;
  // Undoing a sequence means undoing its last step first, so the order is reversed in both arrays
  // before they trade places. For three transforms 0 and 2 are exchanged and 1 with itself; for
  // two a single exchange is enough.
  for (int i = 0; i < (n + 1) / 2; i++) {
    std::swap(dst->xforms[i], dst->xforms[n - 1 - i]);
    std::swap(dst->inv_xforms[i], dst->inv_xforms[n - 1 - i]);
  }
  std::swap(dst->xforms, dst->inv_xforms);
  return dst;
}

// Converts all forward matrices in place and returns the same array. When the type already matches
// it returns at once, without refreshing the inverses. Otherwise every transform needs valid
// source and destination geometry, and the process ends if one lacks it.
LTA *LTAchangeType(LTA *lta, int type) {
  const int cur = lta->type;
  if (type == cur)
    return lta;
  for (int i = 0; i < lta->nxforms; i++) {
    if (!lta->xforms[i].src.valid)
      ErrorExit(ERROR_BAD_ARGUMENT, "LTAchangeType: src geometry must be valid\n");
    if (!lta->xforms[i].dst.valid)
      ErrorExit(ERROR_BAD_ARGUMENT, "LTAchangeType: dst geometry must be valid\n");
  }
  auto each = [lta](void (*step)(LINEAR_TRANSFORM *)) {
    for (int i = 0; i < lta->nxforms; i++)
      step(&lta->xforms[i]);
  };
  auto eachReg = [lta](RegStep step) {
    for (int i = 0; i < lta->nxforms; i++)
      ltRegStep(&lta->xforms[i], step);
  };
  // Pairs without a direct step take two conversions in a row. FSL to voxel goes to register form
  // first; register to voxel then goes through RAS, so the matrix changes three times. The inner
  // calls have already set the type and filled the inverses, which is why the callers return
  // directly.
  auto via = [lta, type](int k) { return LTAchangeType(LTAchangeType(lta, k), type); };
  switch (cur) {
  case LINEAR_VOX_TO_VOX:
    if (type == LINEAR_RAS_TO_RAS)
      each(ltGetR2R);
    else if (type == LINEAR_PHYSVOX_TO_PHYSVOX)
      each(ltVoxToScaled);
    else if (type == REGISTER_DAT || type == FSLREG_TYPE)
      return via(LINEAR_RAS_TO_RAS);
    else
      unsupported(cur, type);
    break;
  case LINEAR_RAS_TO_RAS:
    if (type == LINEAR_VOX_TO_VOX) {
      each(ltGetV2V);
    } else if (type == LINEAR_PHYSVOX_TO_PHYSVOX) {
      // The order matters: scaling by voxel size works on a voxel matrix, so the RAS matrix has to
      // be turned into one first.
      each(ltGetV2V);
      each(ltVoxToScaled);
    } else if (type == REGISTER_DAT) {
      eachReg(RAS_TO_REG);
    } else if (type == FSLREG_TYPE) {
      eachReg(RAS_TO_FSL);
    } else {
      unsupported(cur, type);
    }
    break;
  case LINEAR_PHYSVOX_TO_PHYSVOX:
    if (type == LINEAR_VOX_TO_VOX) {
      each(ltScaledToVox);
    } else if (type == LINEAR_RAS_TO_RAS) {
      // The mirror of the case above: the voxel sizes come off first, because ltGetR2R expects a
      // voxel matrix.
      each(ltScaledToVox);
      each(ltGetR2R);
    } else if (type == REGISTER_DAT || type == FSLREG_TYPE) {
      return via(LINEAR_RAS_TO_RAS);
    } else {
      unsupported(cur, type);
    }
    break;
  case REGISTER_DAT:
    if (type == LINEAR_VOX_TO_VOX)
      return via(LINEAR_RAS_TO_RAS);
    else if (type == LINEAR_RAS_TO_RAS)
      eachReg(REG_TO_RAS);
    else if (type == FSLREG_TYPE)
      eachReg(REG_TO_FSL);
    else
      unsupported(cur, type);
    break;
  case FSLREG_TYPE:
    if (type == LINEAR_VOX_TO_VOX || type == LINEAR_RAS_TO_RAS)
      return via(REGISTER_DAT);
    else if (type == REGISTER_DAT)
      eachReg(FSL_TO_REG);
    else
      unsupported(cur, type);
    break;
  // From this kind only RAS, register and FSL can be reached; a request for a voxel kind ends in
  // unsupported. No branch of this switch converts to this kind either.
  case COR_RAS_TO_COR_RAS:
    if (type == LINEAR_RAS_TO_RAS)
      eachReg(SURF_TO_RAS);
    else if (type == REGISTER_DAT || type == FSLREG_TYPE)
      return via(LINEAR_RAS_TO_RAS);
    else
      unsupported(cur, type);
    break;
  // The type stays as it was in this case, so a caller that needs the requested kind has to check
  // lta->type afterwards.
  default:
    // File kinds and unset types carry no matrix kind to convert from.
    LTAfillInverse(lta);
    return lta;
  }
  lta->type = type;
  if ((cur == REGISTER_DAT || cur == FSLREG_TYPE || cur == COR_RAS_TO_COR_RAS) && Gdiag_no > 0) {
    std::printf("transformed matrix:\n");
    std::fflush(stdout);
    MatrixPrint(Gstdout ? Gstdout : stdout, lta->xforms[0].matrix);
  }
  LTAfillInverse(lta);
  return lta;
}

// Writes the layout that ltaReadFile parses, so the two must change together. Inverse transforms
// are not written; a reader has to rebuild them with LTAfillInverse.
int LTAprintText(FILE *fp, const LTA *lta) {
  std::fprintf(fp, "type      = %d ", lta->type);
  if (lta->type == LINEAR_VOX_TO_VOX)
    std::fprintf(fp, "# LINEAR_VOX_TO_VOX");
  else if (lta->type == LINEAR_RAS_TO_RAS)
    std::fprintf(fp, "# LINEAR_RAS_TO_RAS");
  else if (lta->type == REGISTER_DAT)
    std::fprintf(fp, "# REGISTER_DAT");
  std::fprintf(fp, "\n");
  std::fprintf(fp, "nxforms   = %d\n", lta->nxforms);
  for (int i = 0; i < lta->nxforms; i++) {
    const LINEAR_TRANSFORM *lt = &lta->xforms[i];
    std::fprintf(fp, "mean      = %6.4f %6.4f %6.4f\n", lt->x0, lt->y0, lt->z0);
    std::fprintf(fp, "sigma     = %6.4f\n", lt->sigma);
    std::fprintf(fp, "1 4 4\n");
    for (int r = 1; r <= 4; r++) {
      for (int c = 1; c <= 4; c++)
        std::fprintf(fp, "%18.15le ", lt->matrix->rptr[r][c]);
      std::fprintf(fp, "\n");
    }
  }
  // Geometries follow in a second loop, after all matrices, because the reader also takes them in
  // a second pass.
  for (int i = 0; i < lta->nxforms; i++) {
    std::fprintf(fp, "src volume info\n");
    writeVolGeom(fp, &lta->xforms[i].src);
    std::fprintf(fp, "dst volume info\n");
    writeVolGeom(fp, &lta->xforms[i].dst);
  }
  // Both lines are optional. A missing fscale line is read back as 0.15, so a value of 0 or less
  // does not survive the round trip.
  if (lta->subject[0])
    std::fprintf(fp, "subject %s\n", lta->subject);
  if (lta->fscale > 0)
    std::fprintf(fp, "fscale %f\n", lta->fscale);
  return 0;
}

// Builds a one-entry voxel array that runs from target to movable: here the target is the source
// geometry, the opposite of the roles in ltRegStep. A given reg stays the caller's, and the
// inverse entry is not filled.
LTA *LTAfromRegistration(MRI *targ, MRI *mov, MATRIX *reg) {
  MATRIX *kt, *km, *id = nullptr;
  if (reg) {
    kt = MRIxfmCRS2XYZvwreg(targ);
    km = MRIxfmCRS2XYZvwreg(mov);
  } else {
    // Without a registration the volumes are aligned by their headers alone: scanner matrices
    // replace the fixed-frame ones and identity takes the place of reg.
    kt = MRIxfmCRS2XYZ(targ, 0);
    km = MRIxfmCRS2XYZ(mov, 0);
    reg = id = MatrixIdentity(4, nullptr);
  }
  MATRIX *kmInv = MatrixInverse(km, nullptr);
  if (!kmInv)
    ErrorExit(ERROR_BAD_ARGUMENT, "LTAfromRegistration: matrix cannot be inverted");
  // Target voxel to the target's frame by kt, through reg to the movable frame, then to movable
  // voxel by the inverse of km.
  MATRIX *t = MatrixMultiply(kmInv, reg, nullptr);
  MATRIX *v = MatrixMultiply(t, kt, nullptr);
  LTA *lta = LTAalloc(1, nullptr);
  lta->type = LINEAR_VOX_TO_VOX;
  lta->xforms[0].type = LINEAR_VOX_TO_VOX;
  getVolGeom(targ, &lta->xforms[0].src);
  getVolGeom(mov, &lta->xforms[0].dst);
  MatrixCopy(v, lta->xforms[0].matrix);
  for (MATRIX **m : {&kt, &km, &kmInv, &t, &v})
    MatrixFree(m);
  if (id)
    MatrixFree(&id);
  return lta;
}

MATRIX *TransformLTA2RegDat(LTA *lta) {
  // The caller always gets a matrix of its own, a copy in this case, and lta is left unchanged.
  // Only the first transform is used.
  if (lta->type == REGISTER_DAT)
    return MatrixCopy(lta->xforms[0].matrix, nullptr);
  if (lta->type != LINEAR_VOX_TO_VOX && lta->type != LINEAR_RAS_TO_RAS) {
    std::printf("ERROR: TransformLTA2RegDat(): type = %d, must be %d or %d or %d\n", lta->type,
                LINEAR_RAS_TO_RAS, LINEAR_VOX_TO_VOX, REGISTER_DAT);
    return nullptr;
  }
  const LINEAR_TRANSFORM *lt = &lta->xforms[0];
  const VOL_GEOM *S = &lt->src, *D = &lt->dst;
  MATRIX *v;
  if (lta->type == LINEAR_VOX_TO_VOX) {
    v = MatrixCopy(lt->matrix, nullptr);
  } else {
    MATRIX *td = vg_i_to_r(D), *ts = vg_i_to_r(S);
    MATRIX *tdInv = MatrixInverse(td, nullptr);
    if (!tdInv)
      ErrorExit(ERROR_BAD_ARGUMENT, "TransformLTA2RegDat: matrix cannot be inverted");
    // Reduces the RAS matrix to source voxel to destination voxel, so that both kinds continue
    // with the same formula below.
    MATRIX *t = MatrixMultiply(tdInv, lt->matrix, nullptr);
    v = MatrixMultiply(t, ts, nullptr);
    for (MATRIX **m : {&td, &ts, &tdInv, &t})
      MatrixFree(m);
  }
  MATRIX *ks = VwrVox2RASfromVolGeom(S), *kd = VwrVox2RASfromVolGeom(D);
  MATRIX *vInv = MatrixInverse(v, nullptr), *kdInv = MatrixInverse(kd, nullptr);
  if (!vInv || !kdInv)
    ErrorExit(ERROR_BAD_ARGUMENT, "TransformLTA2RegDat: matrix cannot be inverted");
  // The register matrix runs from target (destination) to movable (source), against the direction
  // of v; hence v is inverted between the two fixed-frame matrices.
  MATRIX *t = MatrixMultiply(ks, vInv, nullptr);
  MATRIX *r = MatrixMultiply(t, kdInv, nullptr);
  if (Gdiag_no > 0) {
    std::printf("TransformLTA2RegDat() -----------");
    std::printf("src/targ Vol Geom");
    std::fflush(stdout);
    vg_print(S);
    std::printf("dst/mov  Vol Geom");
    std::fflush(stdout);
    vg_print(D);
    std::printf("Vox2Vox---------------------------\n");
    MatrixPrint(stdout, v);
    std::printf("Tmov ---------------------------\n");
    MatrixPrint(stdout, ks);
    std::printf("invTtarg ---------------------------\n");
    MatrixPrint(stdout, kdInv);
    std::printf("---------------------------\n");
    MatrixPrint(stdout, r);
    std::printf("---------------------------\n");
  }
  for (MATRIX **m : {&v, &ks, &kd, &vInv, &kdInv, &t})
    MatrixFree(m);
  return r;
}

// ================================================================ TRANSFORM

TRANSFORM *TransformAlloc(int type, MRI *mri) {
  if (type == MORPH_3D_TYPE) {
    ErrorPrintf(ERROR_NOT_SUPPORTED, "TransformAlloc(MORPH_3D_TYPE): unsupported");
    return nullptr;
  }
  TRANSFORM *t = static_cast<TRANSFORM *>(std::calloc(1, sizeof(TRANSFORM)));
  if (!t)
    ErrorExit(ERROR_OUT_OF_MEMORY, "TransformAlloc: could not allocate transform");
  // This type decides how xform is cast in the functions below: MORPH_3D_TYPE means a GCA_MORPH,
  // anything else an LTA. The array has a type field of its own, and that is the one LTAchangeType
  // goes by.
  t->type = type;
  t->xform = LTAalloc(1, mri);
  return t;
}

int TransformFree(TRANSFORM **ptrans) {
  if (!ptrans || !*ptrans)
    return 0;
  TRANSFORM *t = *ptrans;
  *ptrans = nullptr;
  int rc = 0;
  if (t->type == MORPH_3D_TYPE) {
    GCA_MORPH *gcam = static_cast<GCA_MORPH *>(t->xform);
    rc = GCAMfree(&gcam);
  } else {
    LTA *lta = static_cast<LTA *>(t->xform);
    rc = LTAfree(&lta);
  }
  std::free(t);
  return rc;
}

// Prepares the reverse mapping without exchanging directions, unlike LTAinvert. For a linear
// transform this is what TransformSampleInverse needs. For a morph it is TransformSample that
// depends on it; without an mri a morph is left alone and 0 is still returned.
int TransformInvert(TRANSFORM *trans, MRI *mri) {
  if (trans->type == MORPH_3D_TYPE) {
    if (mri)
      GCAMinvert(static_cast<GCA_MORPH *>(trans->xform), mri);
    return 0;
  }
  LTAfillInverse(static_cast<LTA *>(trans->xform));
  return 0;
}

namespace {

// Re-expresses a sampled array in voxel coordinates, once.
void toVoxelType(LTA *lta) {
  // An array already in voxel form returns here with its inverses untouched, so inverse sampling
  // then relies on an earlier LTAfillInverse. A conversion fills them as part of LTAchangeType.
  if (lta->type == LINEAR_VOX_TO_VOX)
    return;
  std::printf("Converting to LTA type LINEAR_VOXEL_TO_VOXEL...\n");
  LTAchangeType(lta, LINEAR_VOX_TO_VOX);
  std::printf("After conversion:\n");
  for (int i = 0; i < lta->nxforms; i++)
    MatrixAsciiWriteInto(stdout, lta->xforms[i].matrix);
}

} // namespace

namespace {

// Maps (x, y, z) through the first 4x4 of the array (its inverse when
// inverse is set) after bringing the array to voxel coordinates. The work
// vectors are kept between calls (one thread at a time, as documented).
int sampleLinear(TRANSFORM *trans, bool inverse, float x, float y, float z, float *px, float *py,
                 float *pz) {
  static VECTOR *v_in = nullptr, *v_out = nullptr;
  *px = *py = *pz = 0;
  if (!v_in) {
    v_in = MatrixAlloc(4, 1, MATRIX_TYPE_REAL);
    v_out = MatrixAlloc(4, 1, MATRIX_TYPE_REAL);
  }
  LTA *lta = static_cast<LTA *>(trans->xform);
  toVoxelType(lta);
  v_in->rptr[1][1] = x;
  v_in->rptr[2][1] = y;
  v_in->rptr[3][1] = z;
  v_in->rptr[4][1] = 1;
  MatrixMultiply(inverse ? lta->inv_xforms[0].matrix : lta->xforms[0].matrix, v_in, v_out);
  *px = v_out->rptr[1][1];
  *py = v_out->rptr[2][1];
  *pz = v_out->rptr[3][1];
  return 0;
}

}  // namespace

namespace {

// Atlas coordinates of an image point: the inverse maps sampled at the
// point (clamped into them) times the node spacing.
int sampleWarp(const GCA_MORPH *gcam, float x, float y, float z, float *px, float *py,
               float *pz) {
  *px = *py = *pz = 0;
  // All three inverse maps have to exist; until then the outputs are zero and an error is
  // returned.
  if (!gcam->mri_xind || !gcam->mri_yind || !gcam->mri_zind) {
    ErrorPrintf(ERROR_NOT_SUPPORTED, "TransformSample: gcam has not been inverted!");
    return ERROR_NOT_SUPPORTED;
  }
  const MRI *xi = gcam->mri_xind;
  // With size 256, -0.4 becomes 0 and 256 becomes 255, while 255.5 passes through because only
  // values from size upwards are cut. The limits come from the first map and serve all three, so
  // the maps must have equal dimensions.
  auto clamp = [](float v, int size) { return v < 0 ? 0.0f : (v >= size ? size - 1.0f : v); };
  x = clamp(x, xi->width), y = clamp(y, xi->height), z = clamp(z, xi->depth);
  double v[3] = {0, 0, 0};
  MRIsampleVolume(gcam->mri_xind, x, y, z, &v[0]);
  MRIsampleVolume(gcam->mri_yind, x, y, z, &v[1]);
  MRIsampleVolume(gcam->mri_zind, x, y, z, &v[2]);
  *px = static_cast<float>(v[0] * gcam->spacing);
  *py = static_cast<float>(v[1] * gcam->spacing);
  *pz = static_cast<float>(v[2] * gcam->spacing);
  return 0;
}

// The current position of the node an image voxel's node index falls on.
int sampleWarpInverse(const GCA_MORPH *gcam, int x, int y, int z, float *px, float *py,
                      float *pz) {
  // Division drops the fraction, so neighbouring voxels share a node: with spacing 2, voxels 6 and
  // 7 both use node 3. Indices past the grid take the last node and negative ones the first; voxel
  // 300 on 128 nodes gives 150 and is cut to 127.
  auto node = [gcam](int v, int size) {
    v /= gcam->spacing;
    if (v >= size)
      v = size - 1;
    return v < 0 ? 0 : v;
  };
  const GCA_MORPH_NODE &n =
      gcam->nodes[node(x, gcam->width)][node(y, gcam->height)][node(z, gcam->depth)];
  *px = static_cast<float>(n.x);
  *py = static_cast<float>(n.y);
  *pz = static_cast<float>(n.z);
  // The position is filled in even for an invalid node, so the return code is the only sign that
  // it should not be used.
  return n.invalid ? ERROR_BAD_ARGUMENT : 0;
}

} // namespace

// Maps a point forward, for a linear array from source to destination voxels. A morph answers this
// from its inverse maps and answers TransformSampleInverse from its nodes, so only this direction
// needs a prior TransformInvert in that case.
int TransformSample(TRANSFORM *trans, float x, float y, float z, float *px, float *py, float *pz) {
  if (trans->type == MORPH_3D_TYPE)
    return sampleWarp(static_cast<const GCA_MORPH *>(trans->xform), x, y, z, px, py, pz);
  return sampleLinear(trans, false, x, y, z, px, py, pz);
}

int TransformSampleInverse(TRANSFORM *trans, int x, int y, int z, float *px, float *py, float *pz) {
  if (trans->type == MORPH_3D_TYPE)
    return sampleWarpInverse(static_cast<const GCA_MORPH *>(trans->xform), x, y, z, px, py, pz);
  return sampleLinear(trans, true, static_cast<float>(x), static_cast<float>(y),
                      static_cast<float>(z), px, py, pz);
}

// ============================================================ transform files

namespace {

// Upper-case suffix of a transform file name, as TransformFileNameType
// compares it: after the last "@", else after the last "."; null when
// there is neither.
bool transformSuffix(const char *fname, std::string *suffix) {
  std::string name(fname);
  // Text from "#" on is dropped first, and an "@" then overrides the real extension: "a.lta#2"
  // gives LTA and "a.txt@fslmat" gives FSLMAT.
  const size_t hash = name.find('#');
  if (hash != std::string::npos)
    name.erase(hash);
  size_t at = name.rfind('@');
  if (at == std::string::npos)
    at = name.rfind('.');
  if (at == std::string::npos)
    return false;
  *suffix = name.substr(at + 1);
  for (char &c : *suffix)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return true;
}

// The whole file, refused when it is larger than cap bytes; why holds the
// reason on failure.
bool readSmallFile(const char *fname, size_t cap, std::string *text, int *code, std::string *why) {
  FILE *fp = std::fopen(fname, "rb");
  if (!fp) {
    *code = ERROR_NO_SUCH_FILE;
    *why = "could not open file";
    return false;
  }
  text->clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
    text->append(buf, n);
    // The limit is tested while reading, so it does not depend on a size reported beforehand, and
    // the text grows past cap by at most one 4096-byte block before the file is refused.
    if (text->size() > cap) {
      std::fclose(fp);
      *code = ERROR_BAD_FILE_DATA;
      *why = "file too large for a linear transform";
      return false;
    }
  }
  std::fclose(fp);
  return true;
}

// Whether the text is one linear MNI transform: the "MNI Transform File"
// line, then only "%" comment lines (and "#" ones when allowHash), blank
// lines, "Transform_Type = Linear;" and "Linear_Transform =" with twelve
// numbers and ";".
bool isLinearXfmText(const std::string &text, bool allowHash, std::string *why) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(text.data());
  // Tested ahead of the NUL check so that a compressed file is reported as such and not merely as
  // something that is not text.
  if (text.size() >= 2 && ((u[0] == 0x1f && (u[1] == 0x8b || u[1] == 0x9d)) ||
                           (u[0] == 'B' && u[1] == 'Z') || (u[0] == 'P' && u[1] == 'K'))) {
    *why = "compressed transform files are not read";
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    *why = "not a text file";
    return false;
  }
  // Meaningful text of every line, comments removed.
  std::string body;
  bool header = false;
  size_t start = 0;
  // "<=" is harmless and covers an empty text: a final newline yields one more empty line, which
  // is skipped. A last line without a newline ends at the text size, and start then moves past it
  // and stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
      continue;
    line.erase(0, first);
    // The title must be the first line that is not blank; even a comment ahead of it is refused.
    if (!header) {
      if (line.compare(0, 18, "MNI Transform File") != 0) {
        *why = "does not start as 'MNI Transform File'";
        return false;
      }
      header = true;
      continue;
    }
    // "%" starts a comment only at the beginning of a line. Later in a line it stays in the text,
    // becomes part of a token and makes the strict token checks below fail.
    if (line[0] == '%')
      continue;
    if (line[0] == '#') {
      if (!allowHash) {
        *why = "'#' comments are not part of the MNI format";
        return false;
      }
      continue;
    }
    if (allowHash)
      line = line.substr(0, line.find('#'));
    body += line;
    body += '\n';
  }
  if (!header) {
    *why = "does not start as 'MNI Transform File'";
    return false;
  }
  std::string spaced;
  // Blanks around "=" and ";" make them tokens of their own, so "Transform_Type=Linear;" and
  // "Transform_Type = Linear ;" split into the same four tokens.
  for (char c : body) {
    if (c == '=' || c == ';') {
      spaced += ' ';
      spaced += c;
      spaced += ' ';
    } else {
      spaced += c;
    }
  }
  std::vector<std::string> tok;
  size_t p = 0;
  while (p < spaced.size()) {
    while (p < spaced.size() && std::isspace(static_cast<unsigned char>(spaced[p])))
      ++p;
    const size_t q = p;
    while (p < spaced.size() && !std::isspace(static_cast<unsigned char>(spaced[p])))
      ++p;
    if (p > q)
      tok.push_back(spaced.substr(q, p - q));
  }
  // From here the token order is fixed: four for the type, two for the "Linear_Transform ="
  // opening, twelve numbers and a ";", 19 in all.
  const bool typed = tok.size() >= 4 && tok[0] == "Transform_Type" && tok[1] == "=";
  if (!typed) {
    *why = "no Transform_Type line";
    return false;
  }
  if (tok[2] != "Linear" || tok[3] != ";") {
    *why = "only linear transforms are read (Transform_Type = " + tok[2] + ")";
    return false;
  }
  if (tok.size() < 6 || tok[4] != "Linear_Transform" || tok[5] != "=") {
    *why = "no Linear_Transform line";
    return false;
  }
  size_t i = 6;
  for (int k = 0; k < 12; k++, i++) {
    char *endp = nullptr;
    // The comma operator runs strtod first and then looks at where it stopped. Anything left over
    // refuses the token, so "1.5x" fails just as "x" does.
    if (i >= tok.size() || (std::strtod(tok[i].c_str(), &endp), *endp != '\0')) {
      *why = "Linear_Transform does not hold 12 numbers";
      return false;
    }
  }
  if (i >= tok.size() || tok[i] != ";") {
    *why = "Linear_Transform does not end after 12 numbers";
    return false;
  }
  // After the closing ";" the index is 18, so exactly 19 tokens must exist. Anything further would
  // be a second transform or another entry, as in a compound file.
  if (i + 1 != tok.size()) {
    *why = "more than one linear transform, or other transform entries";
    return false;
  }
  return true;
}

// Geometry of a volume file from its header; false when it cannot be read.
bool readVolumeHeaderGeom(const char *fname, VOL_GEOM *vg) {
  // On failure vg is left as it was, so the caller decides what it should hold then.
  MRI *mri = MRIreadHeader(fname, VOLFMT_UNKNOWN);
  if (!mri)
    return false;
  getVolGeom(mri, vg);
  MRIfree(&mri);
  return true;
}

// Sets a fixed geometry with axes along +R, +A and +S. The file name is not touched; a caller that
// wants one has to store it.
void average305(VOL_GEOM *vg) {
  vg->valid = 1;
  vg->width = 172;
  vg->height = 220;
  vg->depth = 156;
  vg->xsize = vg->ysize = vg->zsize = 1;
  vg->x_r = 1;
  vg->x_a = 0;
  vg->x_s = 0;
  vg->y_r = 0;
  vg->y_a = 1;
  vg->y_s = 0;
  vg->z_r = 0;
  vg->z_a = 0;
  vg->z_s = 1;
  vg->c_r = -0.095f;
  vg->c_a = -16.51f;
  vg->c_s = 9.75f;
}

// An overlong word stays in the list as an empty string instead of being dropped, so the words
// after it keep their index. mincFindVolume depends on that when it looks at the second word.
std::vector<std::string> blankWords(const char *line) {
  std::vector<std::string> words;
  const char *p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
      ++p;
    if (!*p)
      break;
    const char *q = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
      ++p;
    // Words longer than a file name buffer cannot name a volume.
    words.emplace_back(q, p - q > 1023 ? 0 : p - q);
  }
  return words;
}

// Replaces any earlier name, since a comment line may name a volume twice. *dst must be null or
// heap memory that free accepts.
void setName(char **dst, const std::string &name) {
  std::free(*dst);
  *dst = strcpyalloc(name.c_str());
}

// The matrix is the identity from LTAalloc, but both geometries are still invalid, so a conversion
// to another type needs them filled in first.
LTA *ltIdentity() {
  LTA *lta = LTAalloc(1, nullptr);
  lta->type = LINEAR_RAS_TO_RAS;
  lta->xforms[0].type = LINEAR_RAS_TO_RAS;
  return lta;
}

// Three rows of four numbers into rows 1..3; false after a report naming
// the row that is missing or short.
bool readRows(FILE *fp, MATRIX *m, const char *fname, bool mni) {
  char line[900];
  const char *cp = "";
  // Row 4 is not in the files and keeps the 0 0 0 1 of the identity that LTAalloc set up. sscanf
  // ignores what follows the fourth number, so the ";" that closes an MNI matrix does no harm.
  for (int row = 1; row <= 3; row++) {
    const char *l = fgetl(line, sizeof line, fp);
    float v[4];
    if (!l || std::sscanf(l, "%f %f %f %f", &v[0], &v[1], &v[2], &v[3]) != 4) {
      if (mni)
        ErrorPrintf(ERROR_BAD_FILE_DATA, "ltMNIreadEx: could not read row %d from %s (%s)", row,
                    fname, l ? l : cp);
      else
        ErrorPrintf(ERROR_BAD_FILE_DATA, "ltFSLread: could not read row %d from %s", row, fname);
      return false;
    }
    for (int c = 0; c < 4; c++)
      m->rptr[row][c + 1] = v[c];
    cp = l;
  }
  return true;
}

// The format carries no geometry, so source and destination stay invalid. The caller has to supply
// both before LTAchangeType can convert the result.
LTA *ltFSLread(const char *fname) {
  FILE *fp = std::fopen(fname, "r");
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "ltFSLread: could not open file %s", fname);
    return nullptr;
  }
  LTA *lta = LTAalloc(1, nullptr);
  lta->xforms[0].sigma = 1;
  if (!readRows(fp, lta->xforms[0].matrix, fname, false)) {
    std::fclose(fp);
    LTAfree(&lta);
    return nullptr;
  }
  std::fclose(fp);
  lta->type = FSLREG_TYPE;
  return lta;
}

LTA *ltMNIreadEx(const char *fname) {
  FILE *fp = std::fopen(fname, "r");
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "ltMNIreadEx: could not open file %s", fname);
    return nullptr;
  }
  char line[900];
  const char *l = fgetl(line, sizeof line, fp);
  if (!l || std::strncmp(l, "MNI Transform File", 18) != 0) {
    std::fclose(fp);
    ErrorPrintf(ERROR_NO_SUCH_FILE, "ltMNIreadEx:%s does not start as 'MNI Transform File'", fname);
    return nullptr;
  }
  // The check opens the file by name itself and reads it whole, so this handle is closed first and
  // parsing starts again from the top afterwards.
  std::fclose(fp);
  // Non-linear and compound transforms are refused before any parsing.
  if (mincCheckLinearTransformFile(fname, 1) != 0)
    return nullptr;
  fp = std::fopen(fname, "r");
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "ltMNIreadEx: could not open file %s", fname);
    return nullptr;
  }
  fgetl(line, sizeof line, fp);
  std::string name1, name2;
  bool useNames = false;
  const char *inHand = nullptr;
  // The comment lines after the first one; the line after them is taken.
  auto afterComments = [&](const char *third, bool keep) -> const char * {
    if (third && third[0] == '%') {
      if (keep)
        name2 = third;
      const char *n;
      do
        n = fgetl(line, sizeof line, fp);
      while (n && n[0] == '%');
      return n ? fgetl(line, sizeof line, fp) : nullptr;
    }
    return third;
  };
  // These branches have to leave the stream just after "Linear_Transform =", because readRows
  // takes the next three lines as numbers. With two comment lines the helper stops at
  // "Transform_Type" and returns the line after it. With one comment it returns "Transform_Type"
  // itself, and one more line is read. The names are copied into strings because each read reuses
  // the line buffer.
  l = fgetl(line, sizeof line, fp);
  if (l && l[0] == '%') {
    name1 = l;
    useNames = true;
    inHand = afterComments(fgetl(line, sizeof line, fp), true);
    if (inHand && std::strncmp(inHand, "Transform_Type", 14) == 0)
      inHand = fgetl(line, sizeof line, fp);
  } else if (l && std::strncmp(l, "Transform_Type", 14) == 0) {
    inHand = fgetl(line, sizeof line, fp);
  } else if (l) {
    inHand = afterComments(fgetl(line, sizeof line, fp), false);
    if (inHand && std::strncmp(inHand, "Transform_Type", 14) == 0)
      inHand = fgetl(line, sizeof line, fp);
  }
  (void)inHand;
  LTA *lta = LTAalloc(1, nullptr);
  lta->xforms[0].sigma = 1;
  if (!readRows(fp, lta->xforms[0].matrix, fname, true)) {
    std::fclose(fp);
    LTAfree(&lta);
    return nullptr;
  }
  std::fclose(fp);
  // Only a "%" line directly after the title can name the volumes. Without one both geometries
  // keep the invalid defaults.
  if (useNames)
    mincGetVolInfo(name1.c_str(), name2.c_str(), &lta->xforms[0].src, &lta->xforms[0].dst);
  lta->type = LINEAR_RAS_TO_RAS;
  return lta;
}

// Size of a regular file, or -1.
long long fileSize(const char *fname) {
  struct stat st;
  // Pipes and other special files have no meaningful size; for them -1 makes ltaReadFile skip its
  // bound on the count.
  if (stat(fname, &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return st.st_size;
}

LTA *ltaReadFile(const char *fname) {
  FILE *fp = std::fopen(fname, "r");
  if (!fp) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "ltaReadFile(%s): can't open file", fname);
    return nullptr;
  }
  char line[1100];
  int type = 0, nxforms = 0;
  const char *l = fgetl(line, 1023, fp);
  if (!l || std::sscanf(l, "type = %d", &type) != 1 || !(l = fgetl(line, 1023, fp)) ||
      std::sscanf(l, "nxforms = %d", &nxforms) != 1) {
    std::fclose(fp);
    ErrorPrintf(ERROR_BAD_FILE_DATA, "ltaReadFile(%s): can't read data", fname);
    return nullptr;
  }
  // Each transform takes at least its mean, sigma and 4x4 matrix lines, so
  // a count the file cannot hold is refused before allocating.
  const long long size = fileSize(fname);
  // At 40 bytes per transform a file of 4,000 bytes may claim at most 100. The count reaches
  // LTAalloc only after this test, so a huge number in a damaged file causes no huge allocation.
  if (nxforms < 1 || (size >= 0 && nxforms > size / 40)) {
    std::fclose(fp);
    ErrorPrintf(ERROR_BAD_FILE_DATA, "ltaReadFile(%s): bad transform count %d", fname, nxforms);
    return nullptr;
  }
  LTA *lta = LTAalloc(nxforms, nullptr);
  lta->type = type;
  for (int i = 0; i < nxforms; i++) {
    LINEAR_TRANSFORM *lt = &lta->xforms[i];
    if (std::fscanf(fp, "mean = %f %f %f\n", &lt->x0, &lt->y0, &lt->z0) != 3 ||
        std::fscanf(fp, "sigma = %f\n", &lt->sigma) != 1 || !MatrixAsciiReadFrom(fp, lt->matrix)) {
      // A truncated or garbled transform would otherwise come back as an
      // identity with no sign of the loss.
      std::fclose(fp);
      LTAfree(&lta);
      ErrorPrintf(ERROR_BAD_FILE_DATA, "ltaReadFile(%s): could not read transform %d", fname, i);
      return nullptr;
    }
  }
  // Geometry is optional: a file that ends here leaves the defaults of LTAalloc, marked invalid.
  // readVolGeom gives back the line after its eighth entry, and so the following fgets can find
  // "dst volume info".
  for (int i = 0; i < nxforms; i++) {
    LINEAR_TRANSFORM *lt = &lta->xforms[i];
    if (!std::fgets(line, sizeof line, fp))
      break;
    if (std::strncmp(line, "src volume info", 15) != 0)
      continue;
    if (Gdiag & DIAG_VERBOSE)
      std::fprintf(stderr, "INFO: src volume info present\n");
    readVolGeom(fp, &lt->src);
    if (!std::fgets(line, sizeof line, fp))
      break;
    if (std::strncmp(line, "dst volume info", 15) != 0)
      continue;
    if (Gdiag & DIAG_VERBOSE)
      std::fprintf(stderr, "INFO: dst volume info present\n");
    readVolGeom(fp, &lt->dst);
  }
  // Defaults for files without these lines. The width limit of 1023 in the subject scan leaves
  // room for the terminator in the name buffer.
  lta->subject[0] = '\0';
  lta->fscale = 0.15f;
  while (std::fgets(line, sizeof line, fp)) {
    if (std::strncmp(line, "subject", 7) == 0)
      std::sscanf(line, "%*s %1023s", lta->subject);
    else if (std::strncmp(line, "fscale", 6) == 0)
      std::sscanf(line, "%*s %f", &lta->fscale);
  }
  std::fclose(fp);
  return lta;
}

// Message hook while MINC reads: its error texts are collected here.
std::string mincErrors;
// The hook receives nothing but the text, so messages gather in a string shared by the file.
// mincReadLinearTransformFile clears it before each load, and only one load may run at a time.
void collectMincError(char *text) {
  if (text)
    mincErrors += text;
}

bool endsWith(const std::string &s, const char *tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

// Decides by suffix alone, ignoring case, without opening the file. A name with no suffix counts
// as an LTA file, while an unknown suffix means REGISTER_DAT: "reg" gives the former, "reg.dat"
// the latter.
int TransformFileNameType(const char *fname) {
  std::string suffix;
  if (!transformSuffix(fname, &suffix))
    return LTA_FILE_TYPE;
  if (suffix == "M3D" || suffix == "M3Z")
    return MORPH_3D_TYPE;
  if (suffix == "OCT" || suffix == "LTA")
    return LTA_FILE_TYPE;
  if (suffix == "XFM")
    return MNI_XFM_TYPE;
  if (suffix == "FSLMAT")
    return FSLREG_TYPE;
  return REGISTER_DAT;
}

LTA *LTAread(const char *fname) { return LTAreadEx(fname); }

LTA *LTAreadEx(const char *fname) { return LTAreadExType(fname, TransformFileNameType(fname)); }

LTA *LTAreadExType(const char *fname, int type) {
  // The readers' reports carry the system's error text: only one of their
  // own reading, never one left by an earlier call.
  errno = 0;
  if (!fname || std::strlen(fname) >= 1024) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "LTAread: transform file name missing or too long");
    return nullptr;
  }
  char only[1024];
  // The length test above guarantees that the base name fits into only. The special name yields an
  // identity whatever type was asked for, and no file has to exist.
  FileNameOnly(fname, only);
  if (std::strcmp(only, "identity.nofile") == 0)
    return ltIdentity();
  switch (type) {
  case REGISTER_DAT:
    std::printf(
        "INFO: This REGISTER_DAT transform is valid only for volumes between  COR types with "
        "c_(r,a,s) = 0.\n");
    return ltaReadRegisterDat(fname, nullptr, nullptr);
  case FSLREG_TYPE:
    return ltFSLread(fname);
  case MNI_XFM_TYPE:
    return ltMNIreadEx(fname);
  default:
    return ltaReadFile(fname);
  }
}

// Reads a register file into a one-entry array, with the movable volume as source and the target
// as destination. Volume names are optional, but a name that is given must have a readable header
// or the whole read fails with null.
LTA *ltaReadRegisterDat(const char *regfile, const char *movvol, const char *targvol) {
  LTA *lta = LTAalloc(1, nullptr);
  LINEAR_TRANSFORM *lt = &lta->xforms[0];
  lt->sigma = 1;
  char *subject = nullptr;
  float inplaneres = 0, betplaneres = 0, intensity = 0;
  MATRIX *R = nullptr;
  int float2int = 0;
  const int rc =
      regio_read_register(regfile, &subject, &inplaneres, &betplaneres, &intensity, &R, &float2int);
  // The reader may have filled some of its outputs before failing, so the subject and the matrix
  // are released here too.
  if (rc != 0 || !R) {
    std::free(subject);
    MatrixFree(&R);
    LTAfree(&lta);
    ErrorPrintf(ERROR_BAD_ARGUMENT, "ltaReadRegisterDat: could not read %s", regfile);
    return nullptr;
  }
  lta->fscale = intensity;
  std::snprintf(lta->subject, sizeof lta->subject, "%s", subject ? subject : "");
  std::free(subject);
  MatrixCopy(R, lt->matrix);
  MatrixFree(&R);
  if (movvol) {
    if (!readVolumeHeaderGeom(movvol, &lt->src)) {
      LTAfree(&lta);
      return nullptr;
    }
  } else {
    // The file knows only voxel sizes, so these are kept while the geometry stays invalid.
    // LTAchangeType will not accept such an array until a full geometry replaces it.
    lt->src.valid = 0;
    lt->src.xsize = lt->src.ysize = inplaneres;
    lt->src.zsize = betplaneres;
  }
  if (targvol) {
    if (!readVolumeHeaderGeom(targvol, &lt->dst)) {
      LTAfree(&lta);
      return nullptr;
    }
  } else {
    lt->dst.valid = 0;
    lt->dst.xsize = lt->dst.ysize = lt->dst.zsize = 1;
  }
  lta->type = REGISTER_DAT;
  return lta;
}

// Picks volume names out of the comment lines of an MNI file, trying three layouts in turn. It
// returns 1 only when one of the first two yields a target; the last layout returns 0 even if it
// sets both names, so callers should look at the names.
int mincFindVolume(const char *line1, const char *line2, char **srcname, char **dstname) {
  const bool verbose = (Gdiag & DIAG_VERBOSE) != 0;
  const std::vector<std::string> w1 = blankWords(line1);
  if (std::strstr(line1, "%Generated by")) {
    // A word containing "src" or "dst" announces that the next word is the name: "%Generated by
    // tool src a.mnc dst b.mnc" gives a.mnc and b.mnc. The extra ++i consumes the name, so a path
    // that itself contains "dst" is not taken for a keyword.
    for (size_t i = 0; i < w1.size(); i++) {
      if (w1[i].find("src") != std::string::npos) {
        if (++i >= w1.size())
          break;
        if (w1[i].empty())
          continue;
        setName(srcname, w1[i]);
        if (verbose)
          std::printf("INFO: Src volume %s\n", *srcname);
      } else if (w1[i].find("dst") != std::string::npos) {
        if (++i >= w1.size())
          break;
        if (w1[i].empty())
          continue;
        setName(dstname, w1[i]);
        if (verbose)
          std::printf("INFO: Target volume %s\n", *dstname);
        return 1;
      }
    }
    return 0;
  }
  if (std::strstr(line1, "minctracc")) {
    // In this layout position decides: the first word with ".mnc" is the source, the second the
    // target, and any later ones are not looked at.
    int count = 0;
    for (const std::string &w : w1) {
      if (w.find(".mnc") == std::string::npos)
        continue;
      if (count++ == 0) {
        setName(srcname, w);
        if (verbose)
          std::printf("INFO: Src volume %s\n", *srcname);
      } else {
        setName(dstname, w);
        if (verbose)
          std::printf("INFO: Target volume %s\n", *dstname);
        return 1;
      }
    }
    return 0;
  }
  // In the remaining layout the first line names the target and the second the source, the reverse
  // of the order above. Each name has to be the second word of its line.
  if (w1.size() >= 2 && w1[1].find(".mnc") != std::string::npos) {
    setName(dstname, w1[1]);
    if (verbose)
      std::printf("INFO: Target volume %s\n", *dstname);
  }
  const std::vector<std::string> w2 = blankWords(line2 ? line2 : "");
  if (w2.size() >= 2 && w2[1].find(".mnc") != std::string::npos) {
    setName(srcname, w2[1]);
    if (verbose)
      std::printf("INFO: Src volume %s\n", *srcname);
  }
  return 0;
}

// Leaves vg filled in on every path, with the invalid defaults where nothing better is known. An
// existing file takes precedence over the built-in geometry, which is used only when a name
// containing "average_305" does not exist on disk.
void mincGetVolumeInfo(const char *fname, VOL_GEOM *vg) {
  initVolGeom(vg);
  if (!fname)
    return;
  if (std::strlen(fname) >= 1024) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mincGetVolumeInfo: volume name too long");
    return;
  }
  if (FileExists(fname)) {
    if (!readVolumeHeaderGeom(fname, vg))
      initVolGeom(vg);
  } else if (std::strstr(fname, "average_305")) {
    if ((Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL))
      std::printf("INFO: The transform was made with average_305.mnc.\n");
    average305(vg);
  }
  // The name is stored even when no geometry was found, so the result still tells which volume the
  // transform refers to.
  copyName(vg->fname, fname);
}

// Names that were not found stay null, which mincGetVolumeInfo turns into defaults.
void mincGetVolInfo(const char *line1, const char *line2, VOL_GEOM *src, VOL_GEOM *dst) {
  char *srcname = nullptr, *dstname = nullptr;
  mincFindVolume(line1, line2, &srcname, &dstname);
  mincGetVolumeInfo(srcname, src);
  mincGetVolumeInfo(dstname, dst);
  // The variable matters only for the target, and only when its geometry is still invalid. Being
  // set is enough; its value is not read. The name stored before is kept.
  if (!dst->valid && std::getenv("USE_AVERAGE305")) {
    std::fprintf(stderr, "INFO: using average_305 info, since \n");
    std::fprintf(stderr, "INFO: environment var USE_AVERAGE305 set\n");
    average305(dst);
  }
  std::free(srcname);
  std::free(dstname);
}

// Returns 0 for an acceptable file, otherwise an error code after one report. The size limit is
// 1,048,576 bytes. code starts out as the data error and is changed by the reader when the file
// cannot be opened, so content refusals need not set it.
int mincCheckLinearTransformFile(const char *fname, int allowHash) {
  std::string text, why;
  int code = ERROR_BAD_FILE_DATA;
  if (!readSmallFile(fname, 1 << 20, &text, &code, &why) ||
      !isLinearXfmText(text, allowHash != 0, &why)) {
    ErrorPrintf(code, "%s: %s", fname, why.c_str());
    return code;
  }
  return 0;
}

int mincReadLinearTransformFile(const char *fname, VIO_General_transform *xform) {
  if (!fname || std::strlen(fname) >= 1024) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mincReadLinearTransformFile: name missing or too long");
    return ERROR_BAD_ARGUMENT;
  }
  const std::string name(fname);
  // These names would fail the ".xfm" test below as well; checking them first gives the more
  // precise message.
  for (const char *z : {".gz", ".Z", ".z", ".bz2", ".zip"}) {
    if (endsWith(name, z)) {
      ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: compressed transform files are not read", fname);
      return ERROR_BAD_ARGUMENT;
    }
  }
  // MINC expands "~" and "$" in names and picks files by suffix itself.
  if (!endsWith(name, ".xfm") || name.find('$') != std::string::npos || name[0] == '~') {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "%s: a transform name must end in .xfm and hold no '$' or leading '~'", fname);
    return ERROR_BAD_ARGUMENT;
  }
  // "#" comments are refused here, unlike in ltMNIreadEx, because MINC itself will parse the file
  // afterwards.
  const int rc = mincCheckLinearTransformFile(fname, 0);
  if (rc != 0)
    return rc;
  // Has to come before the first MINC call; if the library cannot be used, xform has not been
  // touched yet.
  KQlibUse minc(KQLIB_MINC);
  if (minc.status() != ERROR_OK)
    return ERROR_NOT_SUPPORTED;
  mincErrors.clear();
  // The hook is installed for the load alone and removed before the status is examined, so no
  // return path leaves it in place.
  set_print_error_function(collectMincError);
  const VIO_Status status = input_transform_file(fname, xform);
  set_print_error_function(nullptr);
  if (status != VIO_OK) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: MINC could not load the transform: %s", fname,
                mincErrors.c_str());
    return ERROR_BAD_FILE_DATA;
  }
  // The loaded object is checked as well as the text. After a refusal it is deleted and zeroed, so
  // the caller holds no pointers to freed data. On success xform belongs to the caller, who must
  // release it with delete_general_transform.
  if (get_transform_type(xform) != LINEAR) {
    delete_general_transform(xform);
    std::memset(xform, 0, sizeof *xform);
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: only linear transforms are read", fname);
    return ERROR_BAD_FILE_DATA;
  }
  return 0;
}
