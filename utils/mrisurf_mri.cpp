// Surface fields as volume frames, the surface-RAS-to-voxel map, point sets
// along normals and the placement statistics file.
#include "mrisurf_mri.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "diag.h"
#include "log.h"
#include "talairachex.h"
#include "transform.h"

// ------------------------------------------------------------ vertex fields

namespace {

enum class FieldType { Float, Int, Int16, Int8, Vnum };

struct FieldInfo {
  const char *name;
  FieldType type;
  size_t offset;
  bool readable;  // may be filled from a volume
};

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

const FieldInfo *findField(const char *name) {
  if (!name) return nullptr;
  for (const FieldInfo &f : kFields)
    if (std::strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

float getField(const MRIS *mris, int vno, const FieldInfo &f) {
  if (f.type == FieldType::Vnum) return mris->vertices_topology[vno].vnum;
  const char *p = reinterpret_cast<const char *>(&mris->vertices[vno]) + f.offset;
  switch (f.type) {
    case FieldType::Float: return *reinterpret_cast<const float *>(p);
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
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  double d = v;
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
  return static_cast<int64_t>(mri->width) * mri->height * mri->depth;
}

}  // namespace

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
  int vno = 0;
  for (int s = 0; s < mri->depth; s++)
    for (int r = 0; r < mri->height; r++)
      for (int c = 0; c < mri->width; c++, vno++)
        MRIsetVoxVal(mri, c, r, s, frame, getField(mris, vno, *f));
  return mri;
}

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
  if (mris && mris->vg && mris->vg->valid) {
    MRI *header = MRIallocFromGeom(mris->vg, MRI_UCHAR, 1, 1);
    a = RASFromSurfaceRAS_(header, nullptr);
    MRIfree(&header);
  } else {
    a = RASFromSurfaceRAS_(mri, nullptr);
  }
  MATRIX *b = extract_r_to_i(mri);
  MATRIX *m = MatrixMultiply(b, a, nullptr);
  MatrixFree(&a);
  MatrixFree(&b);
  return m;
}

MRIS_SurfRAS2VoxelMap *MRIS_makeRAS2VoxelMap(const MRI *mri, const MRIS *mris) {
  auto *map = static_cast<MRIS_SurfRAS2VoxelMap *>(std::calloc(1, sizeof(MRIS_SurfRAS2VoxelMap)));
  if (!map) ErrorExit(ERROR_OUT_OF_MEMORY, "MRIS_makeRAS2VoxelMap: could not allocate the map");
  MRIS_loadRAS2VoxelMap(map, mri, mris);
  return map;
}

void MRIS_loadRAS2VoxelMap(MRIS_SurfRAS2VoxelMap *map, const MRI *mri, const MRIS *mris) {
  if (map->volumeHeader && MRIcompareHeaders(map->volumeHeader, mri) == 0) return;
  MRIS_unloadRAS2VoxelMap(map);
  map->volumeHeader = MRIcopyHeader(mri, nullptr);
  map->surfaceRASToVoxel = MRISsurfRASToVoxelMatrix(mris, mri);
}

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
    if (!inputs[t]) {
      MATRIX *out = MatrixAlloc(4, 1, MATRIX_TYPE_REAL);
      out->rptr[4][1] = 1.0f;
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
  in->rptr[1][1] = static_cast<float>(x);
  in->rptr[2][1] = static_cast<float>(y);
  in->rptr[3][1] = static_cast<float>(z);
  // The single-precision product of MatrixMultiply, written out: this runs
  // for every sample of every vertex.
  const float p[4] = {in->rptr[1][1], in->rptr[2][1], in->rptr[3][1], in->rptr[4][1]};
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

MATRIX *gInputs[ROMP_MAX_THREADS];
MATRIX *gOutputs[ROMP_MAX_THREADS];

}  // namespace

void MRIS_useRAS2VoxelMap(MRIS_SurfRAS2VoxelMap *map, const MRI *, double x, double y, double z,
                          double *c, double *r, double *s) {
  const int t = romp_omp_get_thread_num();
  ensureScratch(map->inputVectors, map->outputVectors, t);
  convert(map->surfaceRASToVoxel, map->inputVectors[t], map->outputVectors[t], x, y, z, c, r, s);
}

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

int MRISsurfRASToVoxel(MRIS *mris, MRI *mri, double x, double y, double z, double *c, double *r,
                       double *s) {
  MATRIX *m = MRISsurfRASToVoxelMatrix(mris, mri);
  const int t = romp_omp_get_thread_num();
  ensureScratch(gInputs, gOutputs, t);
  convert(m, gInputs[t], gOutputs[t], x, y, z, c, r, s);
  MatrixFree(&m);
  return 0;
}

// ------------------------------------------------------------ point sets

int MRISnorm2Pointset(MRIS *mris, int vno, double dstart, double dend, double dstep, FILE *fp) {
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
  int npoints = 1;
  for (double t = dstart; t <= dend; t += dstep) {
    const double x = v.x + v.nx * t, y = v.y + v.ny * t, z = v.z + v.nz * t;
    printf("%d  %2d %6.4f %g %g %g   %g %g %g  %g %g %g\n", vno, npoints, t, v.x, v.y, v.z, v.nx,
           v.ny, v.nz, x, y, z);
    ok = fprintf(fp, "%g %g %g\n", x, y, z) > 0 && ok;
    npoints++;
  }
  ok = fprintf(fp, "info\n") > 0 && ok;
  ok = fprintf(fp, "numpoints %d\n", npoints) > 0 && ok;
  ok = fprintf(fp, "useRealRAS 0\n") > 0 && ok;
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

struct StatLine {
  Num type;
  void *target;
};

// One "name value" line: the value must be the whole second token.
bool parseLine(const char *line, Num type, void *out) {
  char name[256];
  int used = 0;
  if (sscanf(line, " %255s%n", name, &used) != 1) return false;
  const char *p = line + used;
  char *end = nullptr;
  errno = 0;
  if (type == Num::I) {
    const long v = std::strtol(p, &end, 10);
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

int AutoDetGWStats::Read(char *fname) {
  FILE *fp = fopen(fname, "r");
  if (!fp) return 1;
  const int rc = ReadStream(fp);
  fclose(fp);
  return rc;
}
