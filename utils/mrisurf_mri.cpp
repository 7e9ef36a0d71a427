// Surface fields as volume frames, the surface-RAS-to-voxel map, the
// border-value search, point sets along normals and the placement
// statistics file.
#include "mrisurf_mri.h"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "diag.h"
#include "fio.h"
#include "gca.h"
#include "label.h"
#include "log.h"
#include "mri2.h"
#include "talairachex.h"
#include "timer.h"
#include "transform.h"

// ------------------------------------------------------------ vertex fields

namespace {

// Vnum stands apart because that count lives in the topology array, not in VERTEX, and so has no
// offset there.
enum class FieldType { Float, Int, Int16, Int8, Vnum };

struct FieldInfo {
  const char *name;
  FieldType type;
  size_t offset;
  bool readable;  // may be filled from a volume
};

// Builds the lookup name and the offset from one token, so they cannot drift apart. TYPE must
// match the member's real type, since getField() and setField() reinterpret the bytes at that
// offset.
#define KQ_VF(NAME, TYPE, READ) {#NAME, FieldType::TYPE, offsetof(VERTEX, NAME), READ}

const FieldInfo kFields[] = {
    KQ_VF(val, Float, true),        KQ_VF(curv, Float, true),
    KQ_VF(border, Int8, true),      KQ_VF(marked, Int16, false),
    KQ_VF(marked2, Int16, false),   KQ_VF(marked3, Int16, false),
    KQ_VF(stat, Float, true),       KQ_VF(d, Float, false),
    KQ_VF(valbak, Float, true),     KQ_VF(val2, Float, true),
    KQ_VF(val2bak, Float, true),    KQ_VF(imag_val, Float, true),
    KQ_VF(curvbak, Float, true),    KQ_VF(fsmask, Float, true),
    KQ_VF(fieldsign, Float, false), KQ_VF(nc, Float, true),
    KQ_VF(undefval, Int, true),     KQ_VF(x, Float, true),
    KQ_VF(y, Float, true),          KQ_VF(z, Float, true),
    {"vnum", FieldType::Vnum, 0, false},
    KQ_VF(ripflag, Int8, true),     KQ_VF(annotation, Int, true),
    KQ_VF(area, Float, true),       KQ_VF(group_avg_area, Float, true),
    KQ_VF(K, Float, true),          KQ_VF(H, Float, true),
    KQ_VF(k1, Float, true),         KQ_VF(k2, Float, true),
    KQ_VF(nx, Float, true),         KQ_VF(ny, Float, true),
    KQ_VF(nz, Float, true),         KQ_VF(tx, Float, true),
    KQ_VF(ty, Float, true),         KQ_VF(tz, Float, true),
    KQ_VF(tdx, Float, true),        KQ_VF(tdy, Float, true),
    KQ_VF(tdz, Float, true),        KQ_VF(dx, Float, true),
    KQ_VF(dy, Float, true),         KQ_VF(dz, Float, true),
    KQ_VF(mean, Float, false),
};
#undef KQ_VF

// Exact, case-sensitive match. A null or unknown name gives nullptr, which both copy functions
// report as an unsupported field.
const FieldInfo *findField(const char *name) {
  if (!name) return nullptr;
  for (const FieldInfo &f : kFields)
    if (std::strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

float getField(const MRIS *mris, int vno, const FieldInfo &f) {
  // Must come before the offset is used: the table's offset of 0 for this entry would address an
  // unrelated member.
  if (f.type == FieldType::Vnum) return mris->vertices_topology[vno].vnum;
  const char *p = reinterpret_cast<const char *>(&mris->vertices[vno]) + f.offset;
  switch (f.type) {
    case FieldType::Float: return *reinterpret_cast<const float *>(p);
    // A float holds whole numbers exactly up to 16777216; larger ints are rounded on the way into
    // the volume.
    case FieldType::Int: return static_cast<float>(*reinterpret_cast<const int *>(p));
    case FieldType::Int16: return *reinterpret_cast<const int16_t *>(p);
    case FieldType::Int8: return *reinterpret_cast<const int8_t *>(p);
    default: return 0;
  }
}

// Float to integer field: truncation towards zero, kept inside the type's
// range so out-of-range voxels cannot overflow.
template <typename T>
T truncateInto(float v) {
  // The limits are held in double because float cannot represent INT_MAX: it would round up to
  // 2147483648, and casting that back would overflow. Storing 300 in an int8_t gives 127, and -1.9
  // gives -1.
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  double d = v;
  // Only NaN differs from itself. It would pass both range tests below and has no integer value,
  // so it becomes 0.
  if (!(d == d)) return 0;
  if (d < lo) d = lo;
  if (d > hi) d = hi;
  return static_cast<T>(d);
}

void setField(MRIS *mris, int vno, const FieldInfo &f, float v) {
  char *p = reinterpret_cast<char *>(&mris->vertices[vno]) + f.offset;
  switch (f.type) {
    case FieldType::Float: *reinterpret_cast<float *>(p) = v; break;
    case FieldType::Int: *reinterpret_cast<int *>(p) = truncateInto<int>(v); break;
    case FieldType::Int16: *reinterpret_cast<int16_t *>(p) = truncateInto<int16_t>(v); break;
    case FieldType::Int8: *reinterpret_cast<int8_t *>(p) = truncateInto<int8_t>(v); break;
    default: break;
  }
}

int64_t voxelCount(const MRI *mri) {
  // Widened before the first multiplication, so the product is formed in 64 bits.
  return static_cast<int64_t>(mri->width) * mri->height * mri->depth;
}

}  // namespace

// Writes one vertex field into one frame and returns the volume, or nullptr on error. Without a
// volume it allocates one with a column per vertex and frame + 1 frames, so that the requested
// frame exists; the caller then owns it.
MRI *MRIcopyMRIS(MRI *mri, MRIS *mris, int frame, const char *field) {
  if (!mris || mris->nvertices < 1 || frame < 0) {
    printf("ERROR: MRIcopyMRIS: no surface, no vertices or a negative frame\n");
    return nullptr;
  }
  if (!mri) {
    mri = MRIallocSequence(mris->nvertices, 1, 1, MRI_FLOAT, frame + 1);
    if (!mri) {
      printf("ERROR: MRIcopyMRIS: could not alloc\n");
      return nullptr;
    }
  }
  // Only the number of voxels has to match, not the shape: 163842 vertices fit 163842 x 1 x 1 as
  // well as 27307 x 1 x 6.
  if (voxelCount(mri) != mris->nvertices) {
    printf("ERROR: MRIcopyMRIS: Surf/Src dimension mismatch.\n");
    return nullptr;
  }
  if (frame >= mri->nframes) {
    printf("ERROR: MRIScopyMRI: requested frame number is too large.\n");
    printf("ERROR:   requested = %d, max = %d\n", frame, mri->nframes);
    return nullptr;
  }
  const FieldInfo *f = findField(field);
  if (!f) {
    printf("ERROR: MRIcopyMRIS(): field %s not supported\n", field ? field : "(null)");
    return nullptr;
  }
  // Vertices run along columns first, then rows, then slices. In a volume 10 wide, column 3 of row
  // 1 in slice 0 is vertex 13. MRIScopyMRI() walks in the same order, so a field copied out and
  // back returns to its own vertices.
  int vno = 0;
  for (int s = 0; s < mri->depth; s++)
    for (int r = 0; r < mri->height; r++)
      for (int c = 0; c < mri->width; c++, vno++)
        MRIsetVoxVal(mri, c, r, s, frame, getField(mris, vno, *f));
  return mri;
}

// The reverse of MRIcopyMRIS(), returning 0 on success and 1 on error. All checks come before the
// first write, so a refused call leaves the surface as it was.
int MRIScopyMRI(MRIS *mris, MRI *mri, int frame, const char *field) {
  if (Gdiag_no > 0) printf("MRIScopyMRI\n");
  if (!mris || !mri || voxelCount(mri) != mris->nvertices) {
    printf("ERROR: MRIScopyMRI: Surf/Src dimension mismatch.\n");
    return 1;
  }
  if (frame < 0 || frame >= mri->nframes) {
    printf("ERROR: MRIScopyMRI: requested frame number is too large.\n");
    printf("ERROR:   requested = %d, max = %d\n", frame, mri->nframes);
    return 1;
  }
  const FieldInfo *f = findField(field);
  // Some fields in the table can be copied out but not filled from a volume, so being found is not
  // enough.
  if (!f || !f->readable) {
    printf("ERROR: MRIScopyMRI(): Field %s not supported\n", field ? field : "(null)");
    return 1;
  }
  int vno = 0;
  for (int s = 0; s < mri->depth; s++)
    for (int r = 0; r < mri->height; r++)
      for (int c = 0; c < mri->width; c++, vno++)
        setField(mris, vno, *f, MRIgetVoxVal(mri, c, r, s, frame));
  return 0;
}

// ------------------------------------------------- surface RAS to voxels

MATRIX *MRISsurfRASToVoxelMatrix(const MRIS *mris, const MRI *mri) {
  // The surface's own geometry fixes what its coordinates mean; the voxel
  // grid is the sampled volume's.
  MATRIX *a = nullptr;
  // A temporary volume carries the surface's geometry just long enough to derive the matrix.
  // Without valid surface geometry the coordinates are read in the frame of the sampled volume.
  if (mris && mris->vg && mris->vg->valid) {
    MRI *header = MRIallocFromGeom(mris->vg, MRI_UCHAR, 1, 1);
    a = RASFromSurfaceRAS_(header, nullptr);
    MRIfree(&header);
  } else {
    a = RASFromSurfaceRAS_(mri, nullptr);
  }
  MATRIX *b = extract_r_to_i(mri);
  // The right-hand factor acts first: surface RAS to scanner RAS, then scanner RAS to the voxels
  // of mri. The caller frees the product.
  MATRIX *m = MatrixMultiply(b, a, nullptr);
  MatrixFree(&a);
  MatrixFree(&b);
  return m;
}

MRIS_SurfRAS2VoxelMap *MRIS_makeRAS2VoxelMap(const MRI *mri, const MRIS *mris) {
  // The zero fill is needed: a null volumeHeader tells the loader that nothing is held yet, and
  // null scratch slots tell ensureScratch() to allocate.
  auto *map = static_cast<MRIS_SurfRAS2VoxelMap *>(std::calloc(1, sizeof(MRIS_SurfRAS2VoxelMap)));
  if (!map) ErrorExit(ERROR_OUT_OF_MEMORY, "MRIS_makeRAS2VoxelMap: could not allocate the map");
  MRIS_loadRAS2VoxelMap(map, mri, mris);
  return map;
}

// Returns early when the map already holds this volume's geometry. The surface is not compared, so
// a map belongs to one surface and must be unloaded before it is loaded for another.
void MRIS_loadRAS2VoxelMap(MRIS_SurfRAS2VoxelMap *map, const MRI *mri, const MRIS *mris) {
  if (map->volumeHeader && MRIcompareHeaders(map->volumeHeader, mri) == 0) return;
  MRIS_unloadRAS2VoxelMap(map);
  map->volumeHeader = MRIcopyHeader(mri, nullptr);
  map->surfaceRASToVoxel = MRISsurfRASToVoxelMatrix(mris, mri);
}

// Drops only what depends on the volume. The per-thread scratch vectors stay, as they suit any
// matrix, and go in MRIS_freeRAS2VoxelMap().
void MRIS_unloadRAS2VoxelMap(MRIS_SurfRAS2VoxelMap *map) {
  if (map->volumeHeader) MRIfree(&map->volumeHeader);
  if (map->surfaceRASToVoxel) MatrixFree(&map->surfaceRASToVoxel);
}

namespace {

// Gives slot t its pair of 4x1 vectors (4th element 1) on the slot's first use.
void ensureScratch(MATRIX **inputs, MATRIX **outputs, int t) {
  if (inputs[t]) return;
#pragma omp critical
  {
    // Tested again because the first test ran outside the critical section.
    if (!inputs[t]) {
      MATRIX *out = MatrixAlloc(4, 1, MATRIX_TYPE_REAL);
      out->rptr[4][1] = 1.0f;
      // The output vector is stored first and the input vector last, because a non-null inputs[t]
      // is what tells callers that the whole pair is ready.
      outputs[t] = out;
      MATRIX *in = MatrixAlloc(4, 1, MATRIX_TYPE_REAL);
      in->rptr[4][1] = 1.0f;
#pragma omp flush
      inputs[t] = in;
    }
  }
}

void convert(const MATRIX *m, MATRIX *in, MATRIX *out, double x, double y, double z, double *c,
             double *r, double *s) {
  // The coordinates are narrowed to float before the product, so the result has single precision
  // even though the interface uses double.
  in->rptr[1][1] = static_cast<float>(x);
  in->rptr[2][1] = static_cast<float>(y);
  in->rptr[3][1] = static_cast<float>(z);
  // The single-precision product of MatrixMultiply, written out: this runs
  // for every sample of every vertex.
  const float p[4] = {in->rptr[1][1], in->rptr[2][1], in->rptr[3][1], in->rptr[4][1]};
  // Matrix rows and columns count from 1, hence k + 1. The fourth input element is 1, which adds
  // the translation column: a row of -1, 0, 0, 128 maps x = 10 to 118. The fourth output element
  // is left at 1.
  for (int i = 1; i <= 3; i++) {
    const float *a = m->rptr[i];
    float sum = 0;
    for (int k = 0; k < 4; k++) sum += a[k + 1] * p[k];
    out->rptr[i][1] = sum;
  }
  *c = out->rptr[1][1];
  *r = out->rptr[2][1];
  *s = out->rptr[3][1];
}

// Scratch for MRISsurfRASToVoxel(), which has no map to keep vectors in; later calls on the same
// thread reuse them.
MATRIX *gInputs[ROMP_MAX_THREADS];
MATRIX *gOutputs[ROMP_MAX_THREADS];

}  // namespace

// Threads may share one map: the matrix is only read, and each thread works in its own scratch
// slot. The volume argument is ignored, since the matrix was fixed when the map was loaded. The
// thread number must be below ROMP_MAX_THREADS.
void MRIS_useRAS2VoxelMap(MRIS_SurfRAS2VoxelMap *map, const MRI *, double x, double y, double z,
                          double *c, double *r, double *s) {
  const int t = romp_omp_get_thread_num();
  ensureScratch(map->inputVectors, map->outputVectors, t);
  convert(map->surfaceRASToVoxel, map->inputVectors[t], map->outputVectors[t], x, y, z, c, r, s);
}

// Clears the caller's pointer before freeing, and accepts a pointer that is already null.
void MRIS_freeRAS2VoxelMap(MRIS_SurfRAS2VoxelMap **pmap) {
  MRIS_SurfRAS2VoxelMap *map = *pmap;
  *pmap = nullptr;
  if (!map) return;
  MRIS_unloadRAS2VoxelMap(map);
  for (int t = 0; t < ROMP_MAX_THREADS; t++) {
    if (map->outputVectors[t]) MatrixFree(&map->outputVectors[t]);
    if (map->inputVectors[t]) MatrixFree(&map->inputVectors[t]);
  }
  std::free(map);
}

// Builds and frees the whole matrix on each call. For many points, a map from
// MRIS_makeRAS2VoxelMap() does that work once.
int MRISsurfRASToVoxel(MRIS *mris, MRI *mri, double x, double y, double z, double *c, double *r,
                       double *s) {
  MATRIX *m = MRISsurfRASToVoxelMatrix(mris, mri);
  const int t = romp_omp_get_thread_num();
  ensureScratch(gInputs, gOutputs, t);
  convert(m, gInputs[t], gOutputs[t], x, y, z, c, r, s);
  MatrixFree(&m);
  return 0;
}

// ------------------------------------------------- border-value search

int CBVfindFirstPeakD1 = 0;
int CBVfindFirstPeakD2 = 0;
CBV_OPTIONS CBVO = {nullptr, 0, nullptr};

namespace {

constexpr double kSearchStep = 0.1;     // mm between search samples
constexpr double kProbeOut = 1.0;       // mm beyond a candidate for the outside test
constexpr double kExteriorLength = 2.0; // mm of the exterior-tissue check
constexpr float kNormalEpsilon = 1.1920929e-7f;
constexpr double kNoMinVal = 10000;   // start of the smallest in-range intensity
constexpr double kMinValBound = 1000; // below this an in-range sample was seen
// A candidate is recognized later by an intensity above 0, so this start value has to stay at or
// below 0.
constexpr float kNoCandidate = -10;   // start of the candidate's intensity


// Counts and sums of one thread's block of vertices.
struct BorderTally {
  int nripped = 0, nsigmaUp = 0, nfound = 0, nmin = 0, nmissing = 0, nnegative = 0;
  int nlocalMax = 0, nlargeGrad = 0, nin = 0, nout = 0, nignored = 0;
  double sumVal = 0, sumDist = 0, sumIn = 0, sumOut = 0;

  // A counter added to the struct has to be added here as well, or each thread's share of it is
  // lost.
  void add(const BorderTally &o) {
    nripped += o.nripped;
    nsigmaUp += o.nsigmaUp;
    nfound += o.nfound;
    nmin += o.nmin;
    nmissing += o.nmissing;
    nnegative += o.nnegative;
    nlocalMax += o.nlocalMax;
    nlargeGrad += o.nlargeGrad;
    nin += o.nin;
    nout += o.nout;
    nignored += o.nignored;
    sumVal += o.sumVal;
    sumDist += o.sumDist;
    sumIn += o.sumIn;
    sumOut += o.sumOut;
  }
};

// What every vertex of one call shares, read only.
struct BorderSearch {
  // MRIScomputeBorderValues() fills these members by position, so their order must match the
  // initializer there. The pointers are borrowed, and the struct has to outlive each NormalProbe
  // that refers to it.
  MRIS *mris;
  const MRI *brain; // intensities
  const MRI *deriv; // derivatives (255s of byte volumes cleared)
  const MRI *mask, *aseg;
  MRIS_SurfRAS2VoxelMap *map;
  double inside_hi, border_hi, border_low, outside_low, outside_hi, sigma, thresh;
  double max_thickness, step_size;
  int which;
};

// Samples along one vertex's normal at signed distances t (mm).
class NormalProbe {
public:
  // Maps the vertex and the tip of its normal to voxels. Their difference is the normal's
  // direction in voxel space, free of the translation. It is scaled to length 1 because the
  // derivative sampler wants a direction: with 0.5 mm voxels a 1 mm normal spans 2 voxels and is
  // divided by 2.
  NormalProbe(const BorderSearch &s, const VERTEX &v)
      : s_(s), x_(v.x), y_(v.y), z_(v.z), nx_(v.nx), ny_(v.ny), nz_(v.nz) {
    double c0, r0, s0, c1, r1, s1;
    toVoxel(x_, y_, z_, &c0, &r0, &s0);
    toVoxel(x_ + nx_, y_ + ny_, z_ + nz_, &c1, &r1, &s1);
    float dx = static_cast<float>(c1 - c0), dy = static_cast<float>(r1 - r0),
          dz = static_cast<float>(s1 - s0);
    const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The division is skipped for a vanishing normal; searchVertex() asks hasNormal() and gives up
    // on such a vertex.
    hasNormal_ = len >= kNormalEpsilon;
    if (hasNormal_) {
      dx /= len;
      dy /= len;
      dz /= len;
    }
    dx_ = dx;
    dy_ = dy;
    dz_ = dz;
    // How far the vertex already is from its original position along n.
    origOffset_ = std::fabs(nx_ * (x_ - v.origx) + ny_ * (y_ - v.origy) + nz_ * (z_ - v.origz));
  }

  bool hasNormal() const { return hasNormal_; }
  double origOffset() const { return origOffset_; }

  void voxel(double t, double *c, double *r, double *sl) const {
    toVoxel(x_ + t * nx_, y_ + t * ny_, z_ + t * nz_, c, r, sl);
  }
  double intensity(double t) const {
    double c, r, sl, val = 0;
    voxel(t, &c, &r, &sl);
    MRIsampleVolume(s_.brain, c, r, sl, &val);
    return val;
  }
  // Rate of change along the outward normal at the given smoothing scale. Negative means that the
  // intensity falls towards the outside, which is what walk() follows.
  double derivative(double t, double scale) const {
    double c, r, sl, mag = 0;
    voxel(t, &c, &r, &sl);
    MRIsampleVolumeDerivativeScale(s_.deriv, c, r, sl, dx_, dy_, dz_, &mag, scale);
    return mag;
  }
  double maskValue(double t) const {
    double c, r, sl, val = 0;
    voxel(t, &c, &r, &sl);
    MRIsampleVolume(s_.mask, c, r, sl, &val);
    return val;
  }
  // The segmentation label at t, or -1 outside the segmentation's grid.
  int label(double t) const {
    double c, r, sl;
    voxel(t, &c, &r, &sl);
    if (MRIindexNotInVolume(s_.aseg, c, r, sl) != 0)
      return -1;
    // Takes the nearest voxel rather than an interpolated value, because labels are codes: a blend
    // of 2 and 42 would name some other structure.
    return static_cast<int>(MRIgetVoxVal(s_.aseg, static_cast<int>(std::lround(c)),
                                         static_cast<int>(std::lround(r)),
                                         static_cast<int>(std::lround(sl)), 0));
  }

private:
  void toVoxel(double x, double y, double z, double *c, double *r, double *sl) const {
    MRIS_useRAS2VoxelMap(s_.map, s_.brain, x, y, z, c, r, sl);
  }

  const BorderSearch &s_;
  double x_, y_, z_, nx_, ny_, nz_;
  double dx_ = 0, dy_ = 0, dz_ = 0;
  double origOffset_ = 0;
  bool hasNormal_ = false;
};

// Walks from the vertex in direction dir (-1 inward, +1 outward) while the
// intensity keeps falling along the normal; returns the distance half a
// step short of where it stopped.
float walk(const BorderSearch &s, const NormalProbe &p, int vno, int dir, double scale) {
  const bool dbg = vno == Gdiag_no;
  const char *name = dir < 0 ? "inward" : "outward";
  double t = 0;
  // t is signed, so the inward walk counts down and the outward walk counts up, both from the
  // vertex itself.
  for (; dir < 0 ? t > -s.max_thickness : t < s.max_thickness; t += dir * s.step_size) {
    // The distance already moved from the original position uses up part of the allowance: with a
    // limit of 5 and an offset of 2, the walk ends once it is more than 3 away.
    if (std::fabs(t) + p.origOffset() > s.max_thickness) {
      if (dbg)
        printf("vno=%d %s walk stops at %g: beyond max thickness %g\n", vno, name, t,
               s.max_thickness);
      break;
    }
    const double mag = p.derivative(t, scale);
    if (mag >= 0) {
      if (dbg)
        printf("vno=%d %s walk stops at %g: mag = %g >= 0\n", vno, name, t, mag);
      break;
    }
    const double val = p.intensity(t);
    if (dbg)
      printf("#SB# vno=%d %s t=%g val=%g mag=%g\n", vno, name, t, val, mag);
    // Inward the walk ends in tissue brighter than the border range, outward in tissue darker than
    // it.
    if (dir < 0 ? val > s.border_hi : val < s.border_low) {
      if (dbg)
        printf("vno=%d %s walk stops at %g: val = %g %s %g\n", vno, name, t, val,
               dir < 0 ? "> border_hi" : "< border_low", dir < 0 ? s.border_hi : s.border_low);
      break;
    }
    if (s.mask) {
      const double m = p.maskValue(t);
      if (m > s.thresh) {
        if (dbg)
          printf("vno=%d %s walk stops at %g: mask = %g > thresh %g\n", vno, name, t, m, s.thresh);
        break;
      }
    }
  }
  // With a step of 0.5, an inward stop at -1.5 returns -1.25 and an outward stop at 1.0 returns
  // 0.75. A walk that stops at once returns half a step on the wrong side, +0.25 inward or -0.25
  // outward, and this sign tells searchVertex() that no falling intensity was found.
  return static_cast<float>(t - dir * s.step_size / 2);
}

// The next search distance; +inf when float steps no longer advance, so a
// huge bracket cannot loop forever.
float nextSearchStep(float t) {
  // Near 10000000 neighbouring floats are 1 apart, so adding 0.1 changes nothing. Infinity then
  // exceeds any finite end of the bracket and stops the loop.
  const float n = static_cast<float>(t + kSearchStep);
  return n > t ? n : std::numeric_limits<float>::infinity();
}

// The debug vertex leaves a mark file per scale in the working directory.
void touchDebugFile(int vno, double scale) {
  // The scale appears in hundredths: vertex 12 at scale 2 gives v12.200.log.
  char name[64];
  std::snprintf(name, sizeof name, "v%d.%2.0f.log", vno, 100 * scale);
  FioFile mark(name, "w");
  if (mark.ok())
    mark.close();
}

// Finds one vertex's target along its normal in three stages: bracket the stretch of falling
// intensity, look there for the strongest gradient, then fall back to the darkest in-range sample
// or to no movement. It writes only to its own vertex and to the caller's tally, so different
// vertices can run in parallel.
void searchVertex(const BorderSearch &s, int vno, BorderTally &tally) {
  VERTEX &v = s.mris->vertices[vno];
  const bool dbg = vno == Gdiag_no;
  if (dbg)
    printf("vno=%d starting: xyz=[%g,%g,%g]; nxyz=[%g,%g,%g]; val=%g\n", vno, v.x, v.y, v.z, v.nx,
           v.ny, v.nz, v.val);
  // A ripped vertex still gets a target, its own position, so that it is not drawn anywhere.
  if (v.ripflag) {
    v.targetx = v.x;
    v.targety = v.y;
    v.targetz = v.z;
    tally.nripped++;
    if (dbg)
      printf("vno=%d ripped\n", vno);
    return;
  }
  const NormalProbe p(s, v);
  // Such a vertex enters none of the counts, and its value and target keep what they held before.
  if (!p.hasNormal()) {
    if (dbg)
      printf("vno=%d normal has no length in voxel space, left as it is\n", vno);
    return;
  }

  // Depth bracket: where the intensity falls along the normal, at the
  // smallest scale that shows it.
  float tIn = static_cast<float>(s.step_size / 2), tOut = static_cast<float>(-s.step_size / 2);
  double scale = s.sigma;
  bool bracketed = false;
  // Smoothing doubles until one of the walks gets away from the vertex. With sigma 2 the scales
  // tried are 2, 4, 8 and 16, as 32 exceeds the limit of 20.
  for (; scale <= 10 * s.sigma; scale *= 2) {
    if (dbg)
      touchDebugFile(vno, scale);
    tIn = walk(s, p, vno, -1, scale);
    tOut = walk(s, p, vno, +1, scale);
    // One successful walk is enough. If only the outward one moved, the bracket starts half a step
    // outside the vertex.
    if (tIn <= 0 || tOut >= 0) {
      bracketed = true;
      if (dbg)
        printf("vno=%d bracket [%g, %g] at sigma %g\n", vno, tIn, tOut, scale);
      break;
    }
    if (dbg)
      printf("vno=%d no bracket at sigma %g\n", vno, scale);
    if (!(scale * 2 != scale))
      break; // a zero or infinite sigma cannot grow
  }
  if (!bracketed)
    scale = s.sigma;
  // Stores the scale in use, which is the starting sigma when no bracket was found. In that case
  // tIn is greater than tOut, so the search loop below does not run and the vertex ends up as
  // missing.
  v.val2 = static_cast<float>(scale);
  if (bracketed && scale > s.sigma)
    tally.nsigmaUp++;

  // Strongest gradient maximum inside the bracket.
  bool localMax = false;
  float maxMag = 0, maxMagVal = kNoCandidate, maxMagDist = 0;
  double minVal = kNoMinVal;
  float minValDist = 0;
  for (float t = tIn; t <= tOut; t = nextSearchStep(t)) {
    // The point just inside must look like tissue on the inner side of a border, at least
    // border_low and below inside_hi; otherwise t is not considered at all, not even for the
    // minimum.
    const double prevVal = p.intensity(t - kSearchStep);
    if (prevVal < s.border_low || prevVal >= s.inside_hi)
      continue;
    const double val = p.intensity(t);
    // Recorded before the label and gradient tests, so it is available as a fallback when no
    // gradient qualifies.
    if (val < minVal) {
      minVal = val;
      minValDist = t;
    }
    const double mag = p.derivative(t, scale);
    const double prevMag = p.derivative(t - kSearchStep, scale);
    double nextMag = p.derivative(t + kSearchStep, scale);
    if (dbg)
      printf("#D# vno=%d t=%g val=%g prev_val=%g mag=%g prev_mag=%g next_mag=%g\n", vno, t, val,
             prevVal, mag, prevMag, nextMag);
    if (s.aseg) {
      const int label = p.label(t);
      // Once the normal reaches the other hemisphere, everything farther out is dropped, but
      // candidates found nearer stay valid. A label of -1, outside the segmentation, does not stop
      // the search.
      if (label >= 0 && MRISisOtherHemisphereLabel(s.mris->hemisphere, label)) {
        if (dbg)
          printf("vno=%d hit label %d %s at %g, search ends\n", vno, label,
                 vlt_label_to_name(label), t);
        break;
      }
    }
    // When the next sample is already too dark, its gradient is treated as 0. The current point
    // then has to beat only the inner neighbour to count as a local maximum.
    if (s.which == 2 && p.intensity(t + kSearchStep) < s.border_low)
      nextMag = 0;
    const bool inBorder = val >= s.border_low && val <= s.border_hi;
    if (std::fabs(mag) > std::fabs(prevMag) && std::fabs(mag) > std::fabs(nextMag) && inBorder) {
      // A true border has outside tissue 1 mm farther out, so the intensity there must lie between
      // outside_low and the smaller of border_hi and outside_hi.
      const double nextVal = p.intensity(t + kProbeOut);
      const bool outside =
          nextVal >= s.outside_low && nextVal <= s.border_hi && nextVal <= s.outside_hi;
      // The first accepted local maximum replaces a plain large gradient even if that one was
      // stronger. After that, only a stronger local maximum wins.
      const bool better = !localMax || std::fabs(mag) > maxMag;
      if (dbg)
        printf("vno=%d local max at %g: mag=%g val=%g next_val=%g: %s\n", vno, t, mag, val, nextVal,
               !outside ? "rejected, next_val not outside tissue"
                        : (better ? "accepted" : "rejected, weaker than the best"));
      if (outside && better) {
        localMax = true;
        maxMag = static_cast<float>(std::fabs(mag));
        maxMagVal = static_cast<float>(val);
        maxMagDist = t;
      }
    } else if (!localMax && std::fabs(mag) > maxMag && inBorder) {
      // Second choice: a strong gradient that is not a local maximum. It is considered only until
      // a local maximum has been accepted, and the outside test here excludes outside_hi itself.
      const double nextVal = p.intensity(t + kProbeOut);
      if (nextVal >= s.outside_low && nextVal <= s.border_hi && nextVal < s.outside_hi) {
        maxMag = static_cast<float>(std::fabs(mag));
        maxMagVal = static_cast<float>(val);
        maxMagDist = t;
        if (dbg)
          printf("vno=%d large gradient at %g: mag=%g val=%g next_val=%g\n", vno, t, mag, val,
                 nextVal);
      }
    }
  }
  if (dbg)
    printf("max_mag_dist %g, max_mag = %g\n", maxMagDist, maxMag);

  // Outside tissue as bright as the border beyond an outward candidate
  // means the gradient is not the border.
  if (s.which == 2 && !localMax && maxMagDist > 0) {
    bool same = true;
    // Checks the 2 mm beyond the candidate in steps of 0.1. A single sample outside the range from
    // outside_hi to border_hi is enough to keep the candidate.
    for (double t = maxMagDist; t < maxMagDist + kExteriorLength; t += kSearchStep) {
      const double val = p.intensity(t);
      if (val < s.outside_hi || val > s.border_hi) {
        same = false;
        break;
      }
    }
    if (same) {
      tally.nignored++;
      // Resetting the intensity sends the vertex on to the minimum or missing branch below.
      maxMagVal = kNoCandidate;
      if (dbg)
        printf("vno=%d gradient at %g ignored: exterior as bright as the border\n", vno,
               maxMagDist);
    }
  }

  const char *how;
  if (maxMagVal > 0) {
    v.marked = 1;
    v.d = maxMagDist;
    v.mean = maxMag;
    v.val = static_cast<float>(std::max<double>(s.border_low, maxMagVal));
    tally.nfound++;
    if (localMax)
      tally.nlocalMax++;
    else
      tally.nlargeGrad++;
    if (maxMagDist <= 0) {
      tally.nin++;
      // Inward distances are zero or negative, so subtracting them makes sumIn a positive total.
      tally.sumIn -= maxMagDist;
    } else {
      tally.nout++;
      tally.sumOut += maxMagDist;
    }
    tally.sumDist += maxMagDist;
    tally.sumVal += v.val;
    how = localMax ? "local max" : "large gradient";
  } else if (minVal < kMinValBound) {
    // No gradient qualified, so the darkest in-range sample is used. Only the sample just inside
    // it was tested against border_low, so the value itself can be lower and is raised: with
    // border_low 60, a minimum of 45 is stored as 60. v.mean is not set here, as there is no
    // gradient to report.
    v.marked = 1;
    v.d = minValDist;
    v.val = static_cast<float>(std::max(s.border_low, minVal));
    tally.nmin++;
    tally.sumVal += v.val;
    how = "min val";
  } else {
    // Nothing was found: distance 0 makes the target the current position, and the earlier v.val
    // stands. A negative v.val means there is no earlier value either, so the vertex is left
    // unmarked.
    v.d = 0;
    if (v.val < 0) {
      v.marked = 0;
      tally.nnegative++;
    } else {
      v.marked = 1;
    }
    tally.nmissing++;
    how = "missing";
  }
  // Placed after the three branches because each sets v.d in its own way. A positive d moves the
  // target outward along the normal.
  v.targetx = v.x + v.nx * v.d;
  v.targety = v.y + v.ny * v.d;
  v.targetz = v.z + v.nz * v.d;
  if (dbg)
    printf("vno=%d finished: target value = %2.1f, mag = %2.1f, dist = %2.2f, %s\n", vno, v.val,
           v.mean, v.d, how);
}

} // namespace

// Searches vertices vno_start up to but not including vno_stop, and leaves target, value, distance
// and mark in each vertex. A negative or too large vno_stop means the end of the surface. log_fp,
// mri_mask and mri_aseg may be null, which drops the log copy, the mask test and the hemisphere
// test. A summary goes to stdout, and the return value is ERROR_OK or an error code.
int MRIScomputeBorderValues(MRIS *mris, MRI *mri_brain, MRI * /*mri_smooth*/, double inside_hi,
                            double border_hi, double border_low, double outside_low,
                            double outside_hi, double sigma, float max_thickness, FILE *log_fp,
                            int which, MRI *mri_mask, double thresh, int flags, MRI *mri_aseg,
                            int vno_start, int vno_stop) {
  if (!mris || !mri_brain) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIScomputeBorderValues: no surface or no volume");
    return ERROR_BAD_ARGUMENT;
  }
  const double step_size = 0.5 * mri_brain->xsize;
  // Written as a negated comparison so that NaN is refused too. A step of zero would keep walk()
  // in place forever.
  if (!(step_size > 0)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIScomputeBorderValues: column voxel size %g is not positive",
                mri_brain->xsize);
    return ERROR_BAD_ARGUMENT;
  }
  Timer timer;
  if (vno_start < 0)
    vno_start = 0;
  if (vno_stop < 0 || vno_stop > mris->nvertices)
    vno_stop = mris->nvertices;
  if (vno_start > vno_stop)
    vno_start = vno_stop;

  printf("Entering MRIScomputeBorderValues_new(): \n");
  printf("  inside_hi   = %11.7lf;\n", inside_hi);
  printf("  border_hi   = %11.7lf;\n", border_hi);
  printf("  border_low  = %11.7lf;\n", border_low);
  printf("  outside_low = %11.7lf;\n", outside_low);
  printf("  outside_hi  = %11.7lf;\n", outside_hi);
  printf("  sigma = %g;\n", sigma);
  printf("  max_thickness = %g;\n", max_thickness);
  printf("  step_size=%g;\n", step_size);
  printf("  STEP_SIZE=%g;\n", kSearchStep);
  printf("  which = %d\n", which);
  printf("  thresh = %g\n", thresh);
  printf("  flags = %d\n", flags);
  printf("  CBVfindFirstPeakD1=%d\n", CBVfindFirstPeakD1);
  printf("  CBVfindFirstPeakD2=%d\n", CBVfindFirstPeakD2);
  printf("  nvertices=%d\n", mris->nvertices);
  printf("  Gdiag_no=%d\n", Gdiag_no);
  printf("  vno start=%d, stop=%d\n", vno_start, vno_stop);
  const bool debugVertex = Gdiag_no > 0 && Gdiag_no < mris->nvertices;
  if (debugVertex) {
    const VERTEX &v = mris->vertices[Gdiag_no];
    printf(
        "vno=%d  v->val=%g v->d=%g v->marked=%d, v->ripflag=%d, xyz=[%g,%g,%g]; nxyz=[%g,%g,%g];\n",
        Gdiag_no, v.val, v.d, v.marked, v.ripflag, v.x, v.y, v.z, v.nx, v.ny, v.nz);
  }

  MriPtr deriv;
  // In byte volumes 255 is cleared in the copy used for derivatives only; intensities are still
  // sampled from the unchanged input.
  if (mri_brain->type == MRI_UCHAR) {
    printf("Replacing 255s with 0s\n");
    deriv.reset(MRIreplaceValues(mri_brain, nullptr, 255, 0));
  } else {
    deriv.reset(MRIcopy(mri_brain, nullptr));
  }
  if (!deriv)
    return ERROR_NOT_SUPPORTED; // MRIcopy reported it

  // Has to come before the search, which sets the marks again vertex by vertex.
  MRISclearMarks(mris);
  MRIS_SurfRAS2VoxelMap *map = MRIS_makeRAS2VoxelMap(mri_brain, mris);
  const BorderSearch search = {
      mris,       mri_brain,   deriv.get(), mri_mask, mri_aseg, map,           inside_hi, border_hi,
      border_low, outside_low, outside_hi,  sigma,    thresh,   max_thickness, step_size, which};
  BorderTally total;
  fflush(stdout);

  // One contiguous block of vertices per thread.
#pragma omp parallel if (ROMP_if_parallel1(ROMP_LEVEL_MID))
  {
    const int nthreads = omp_get_num_threads(), tid = omp_get_thread_num();
    // The first extra threads take one vertex more. Ten vertices on four threads give base 2 and
    // extra 2, so the blocks hold 3, 3, 2 and 2 vertices and start at offsets 0, 3, 6 and 8.
    const int n = vno_stop - vno_start, base = n / nthreads, extra = n % nthreads;
    const int first = vno_start + tid * base + std::min(tid, extra);
    const int last = first + base + (tid < extra ? 1 : 0);
    // Each thread counts privately, so the search itself needs no lock; the tallies are merged
    // once at the end of each block.
    BorderTally mine;
    for (int vno = first; vno < last; vno++)
      searchVertex(search, vno, mine);
#pragma omp critical(MRIScomputeBorderValues_tally)
    // Threads arrive here in no fixed order. The counts are unaffected, but the last digits of the
    // summed doubles can vary between runs.
    total.add(mine);
  }

  // Held as doubles so that an empty category gives inf or nan in the report instead of an integer
  // division by zero.
  const double A = total.nfound, M = total.nmin, N = total.nmissing;
  printf("#SI# sigma=%g had to be increased for %d vertices, nripped=%d\n", sigma, total.nsigmaUp,
         total.nripped);
  char line2[512], line3[512];
  std::snprintf(line2, sizeof line2,
                "mean border=%2.1f, %d (%d) missing vertices, mean dist %2.1f [%2.1f "
                "(%%%2.1f)->%2.1f (%%%2.1f))]\n",
                total.sumVal / (A + M), total.nmissing, total.nnegative,
                total.sumDist / (A + M - N), total.nin ? total.sumIn / total.nin : total.sumIn,
                100.0 * total.nin / A, total.nout ? total.sumOut / total.nout : total.sumOut,
                100.0 * total.nout / A);
  // The percentages refer to the whole surface, so a run over part of the vertices shows
  // correspondingly small figures.
  const double nv = mris->nvertices;
  std::snprintf(
      line3, sizeof line3,
      "%%%2.0f local maxima, %%%2.0f large gradients and %%%2.0f min vals, %d gradients ignored\n",
      100.0 * total.nlocalMax / nv, 100.0 * total.nlargeGrad / nv, 100.0 * M / nv, total.nignored);
  fputs(line2, stdout);
  fputs(line3, stdout);
  if (log_fp) {
    fputs(line2, log_fp);
    fputs(line3, log_fp);
    fflush(log_fp);
  }
  fflush(stdout);
  printf("nFirstPeakD1 %d\n", 0);
  // Freed only after the parallel region, because all threads sample through this one map.
  MRIS_freeRAS2VoxelMap(&map);
  if (debugVertex) {
    const VERTEX &v = mris->vertices[Gdiag_no];
    printf("#CBV# vno=%d  v->val=%g v->d=%g v->marked=%d, v->ripflag=%d\n", Gdiag_no, v.val, v.d,
           v.marked, v.ripflag);
  }
  printf("MRIScomputeBorderValues_new() finished in %6.4f min\n",
         static_cast<int>(timer.milliseconds()) / 60000.0f);
  fflush(stdout);
  printf("\n\n");
  return ERROR_OK;
}

// ------------------------------------------------------------ point sets

int MRISnorm2Pointset(MRIS *mris, int vno, double dstart, double dend, double dstep, FILE *fp) {
  // Writes the vertex itself, then the points from dstart to dend along its normal, then a
  // three-line trailer. The caller keeps the open stream. Returns 0 or an error code.
  if (!mris || !fp || vno < 0 || vno >= mris->nvertices) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRISnorm2Pointset: vertex %d is not on the surface", vno);
    return ERROR_BAD_ARGUMENT;
  }
  // A step that does not advance would never reach the end.
  if (!(dstep > 0) && dstart <= dend) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRISnorm2Pointset: step %g must be positive", dstep);
    return ERROR_BAD_ARGUMENT;
  }
  const VERTEX &v = mris->vertices[vno];
  bool ok = fprintf(fp, "%g %g %g\n", v.x, v.y, v.z) > 0;
  printf("%d  %2d %6.4f %g %g %g   %g %g %g  %g %g %g\n", vno, 0, 0.0, v.x, v.y, v.z, v.nx, v.ny,
         v.nz, v.x, v.y, v.z);
  // Starts at 1 for the vertex written above. A range from -1 to 1 in steps of 0.5 adds five
  // points, so the trailer says 6. With dstart beyond dend no points are added and the count stays
  // 1.
  int npoints = 1;
  for (double t = dstart; t <= dend; t += dstep) {
    const double x = v.x + v.nx * t, y = v.y + v.ny * t, z = v.z + v.nz * t;
    printf("%d  %2d %6.4f %g %g %g   %g %g %g  %g %g %g\n", vno, npoints, t, v.x, v.y, v.z, v.nx,
           v.ny, v.nz, x, y, z);
    // The write stands before && ok so that it is still attempted after an earlier failure, while
    // ok keeps the memory of that failure.
    ok = fprintf(fp, "%g %g %g\n", x, y, z) > 0 && ok;
    npoints++;
  }
  ok = fprintf(fp, "info\n") > 0 && ok;
  ok = fprintf(fp, "numpoints %d\n", npoints) > 0 && ok;
  ok = fprintf(fp, "useRealRAS 0\n") > 0 && ok;
  // Output is buffered, so a full disk may show up only at the flush; without it the function
  // could report success too early.
  ok = fflush(fp) == 0 && ok && !ferror(fp);
  if (!ok) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "MRISnorm2Pointset: writing the point set failed");
    return ERROR_BAD_FILE_DATA;
  }
  return 0;
}

// ------------------------------------------------- placement statistics

namespace {

enum class Num { I, D, F };

// target must point to an int, double or float as type says, because parseLine() casts it without
// a check.
struct StatLine {
  Num type;
  void *target;
};

// One "name value" line: the value must be the whole second token.
bool parseLine(const char *line, Num type, void *out) {
  char name[256];
  int used = 0;
  // %255s leaves room for the terminator in name, and %n gives the offset where the value starts.
  // The name is read but not compared with anything, so a value is identified by its line's
  // position alone.
  if (sscanf(line, " %255s%n", name, &used) != 1) return false;
  const char *p = line + used;
  char *end = nullptr;
  // strtol and strtod set errno on failure but do not reset it on success, so an old error would
  // otherwise be taken for a new one.
  errno = 0;
  if (type == Num::I) {
    const long v = std::strtol(p, &end, 10);
    // The value is parsed as long, which can be wider than int, so the int range is checked
    // separately.
    if (end == p || errno || v < INT_MIN || v > INT_MAX) return false;
    *static_cast<int *>(out) = static_cast<int>(v);
  } else {
    const double v = std::strtod(p, &end);
    if (end == p || errno == ERANGE) return false;
    if (type == Num::D)
      *static_cast<double *>(out) = v;
    else
      *static_cast<float *>(out) = static_cast<float>(v);
  }
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') end++;
  // Only white space may follow the number: "a 12" passes, while "a 12 x" fails, and so does "a
  // 3.5" for an int. The target has already been written by then, which is why ReadStream() hands
  // in a copy.
  return *end == '\0';
}

}  // namespace

int AutoDetGWStats::ReadStream(FILE *fp) {
  AutoDetGWStats s = *this;
  const StatLine lines[] = {
      {Num::I, &s.hemicode},
      {Num::D, &s.white_border_hi},
      {Num::D, &s.white_border_low},
      {Num::D, &s.white_outside_low},
      {Num::D, &s.white_inside_hi},
      {Num::D, &s.white_outside_hi},
      {Num::D, &s.pial_border_hi},
      {Num::D, &s.pial_border_low},
      {Num::D, &s.pial_outside_low},
      {Num::D, &s.pial_inside_hi},
      {Num::D, &s.pial_outside_hi},
      {Num::I, &s.use_mode},
      {Num::F, &s.variablesigma},
      {Num::D, &s.std_scale},
      {Num::F, &s.adWHITE_MATTER_MEAN},
      {Num::F, &s.MAX_WHITE},
      {Num::F, &s.MIN_BORDER_WHITE},
      {Num::F, &s.MAX_BORDER_WHITE},
      {Num::F, &s.MAX_GRAY},
      {Num::F, &s.MID_GRAY},
      {Num::F, &s.MIN_GRAY_AT_CSF_BORDER},
      {Num::F, &s.MAX_GRAY_AT_CSF_BORDER},
      {Num::F, &s.MIN_CSF},
      {Num::F, &s.adMAX_CSF},
      {Num::F, &s.white_mean},
      {Num::F, &s.white_mode},
      {Num::F, &s.white_std},
      {Num::F, &s.gray_mean},
      {Num::F, &s.gray_mode},
      {Num::F, &s.gray_std},
      {Num::F, &s.min_border_white},
      {Num::F, &s.max_border_white},
      {Num::F, &s.min_gray_at_white_border},
      {Num::F, &s.max_gray},
      {Num::F, &s.min_gray_at_csf_border},
      {Num::F, &s.max_gray_at_csf_border},
      {Num::F, &s.min_csf},
      {Num::F, &s.max_csf},
      {Num::D, &s.max_gray_scale},
      {Num::D, &s.max_scale_down},
  };
  int n = 0;
  for (const StatLine &l : lines) {
    n++;
    char buf[1024];
    if (!fgets(buf, sizeof buf, fp)) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "AutoDetGWStats: statistics file ends before line %d of 40",
                  n);
      return 1;
    }
    // A full buffer without a newline means that the line continues, and its rest would be taken
    // for the next entry. A last line that ends with the file instead of a newline is accepted.
    if (!std::strchr(buf, '\n') && !feof(fp)) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "AutoDetGWStats: line %d of the statistics file is too long",
                  n);
      return 1;
    }
    if (!parseLine(buf, l.type, l.target)) {
      ErrorPrintf(ERROR_BAD_FILE_DATA,
                  "AutoDetGWStats: line %d of the statistics file is not a name and a number", n);
      return 1;
    }
  }
  *this = s;
  return 0;
}

// Returns 0 on success and 1 on failure. A file that cannot be opened gives 1 without a message,
// whereas ReadStream() reports what is wrong with the content.
int AutoDetGWStats::Read(char *fname) {
  FILE *fp = fopen(fname, "r");
  if (!fp) return 1;
  const int rc = ReadStream(fp);
  fclose(fp);
  return rc;
}

// Tissue of the right hemisphere (met by a left surface, hemisphere 0) and
// of the left one (met by a right surface, hemisphere 1).
static const int kRightLabels[] = {41, 42, 43, 44, 46, 47, 49, 50, 51, 52, 53, 54, 58, 60, 62, 63};
static const int kLeftLabels[] = {2, 3, 4, 5, 7, 8, 10, 11, 12, 13, 17, 18, 26, 28, 30, 31};

// Label 42 gives true for hemisphere 0 and false for hemisphere 1. Any other hemisphere value
// gives false, so the search in searchVertex() is then never cut short by a label.
bool MRISisOtherHemisphereLabel(int hemisphere, int label) {
  const int *first = hemisphere == 0 ? kRightLabels : (hemisphere == 1 ? kLeftLabels : nullptr);
  if (!first)
    return false;
  // Both tables hold 16 entries, and this bound must change along with them.
  for (int i = 0; i < 16; i++)
    if (first[i] == label)
      return true;
  return false;
}
