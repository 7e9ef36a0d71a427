#include "mrisurf_base.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "log.h"
#include "mrisurf_internal.h"
#include "realm.h"

int fix_vertex_area = 1;
int UnitizeNormalFace = 1;

// ---------------------------------------------------------------------------
// Runtime helpers used by the surface units.

namespace mrisurf {

void assertFailed(const char *file, int line, const char *text) {
  std::fprintf(stdout, "ASSERTION FAILED: %s:%d %s\n", file, line, text);
  std::fflush(stdout);
  std::fprintf(stderr, "ASSERTION FAILED: %s:%d %s\n", file, line, text);
  std::fflush(stderr);
  while (std::getenv("KORTIQ_HANG_ON_ASSERT")) {
    std::fprintf(stdout, "KORTIQ_HANG_ON_ASSERT\n");
    std::fprintf(stderr, "KORTIQ_HANG_ON_ASSERT\n");
    std::fflush(stdout);
    std::fflush(stderr);
    for (volatile unsigned long i = 0; i <= 3999999999UL; i = i + 1) {
    }
  }
  std::abort();
}

namespace {

struct Occurrence {
  int count = 0;
  int limit = 1;
};

// True on occurrences 1..32, then 64, 128, ...
bool countOccurrence(Occurrence &o) {
  o.count++;
  if (o.count < o.limit) return false;
  o.limit = o.limit >= 32 ? o.limit * 2 : o.limit + 1;
  return true;
}

std::mutex occurrenceMutex;
std::unordered_map<std::string, Occurrence> checkOccurrences, reportOccurrences;

std::string placeKey(const char *file, int line) {
  return std::string(file ? file : "") + ":" + std::to_string(line);
}

}  // namespace

bool spendTimeCheckingForLogicProblem(const char *file, int line) {
  mrisAssert(line < 1000000);
  std::lock_guard<std::mutex> lock(occurrenceMutex);
  return countOccurrence(checkOccurrences[placeKey(file, line)]);
}

bool copeWithLogicProblem2(bool *reported, const char *envName, const char *msg, const char *file,
                           int line, const char *function) {
  static const bool emitReport = std::getenv("KORTIQ_reportLogicErrors") != nullptr;
  const bool fixing = envName && std::getenv(envName);
  if (reported) *reported = false;
  if (!emitReport) return fixing;
  mrisAssert(line < 1000000);
  {
    std::lock_guard<std::mutex> lock(occurrenceMutex);
    if (!countOccurrence(reportOccurrences[placeKey(file, line)])) return fixing;
  }
  std::printf("%s:%d %s - probable logic error: %s%s\n%s%s%s", file, line, function, msg,
              fixing ? ", fixing it" : ", not fixing it", envName ? ".  Set " : "",
              envName ? envName : "", envName ? " to fix it\n" : "");
  if (reported) *reported = true;
  return fixing;
}

bool ROMP_if_parallel1(int level) { return level >= 3; }

int romp_omp_get_thread_num() {
  const int t = omp_get_thread_num();
  if (t < ROMP_MAX_THREADS) return t;
  std::fprintf(stderr, "Kortiq supports a maximum of %d threads, set OMP_NUM_THREADS accordingly\n",
               ROMP_MAX_THREADS);
  std::exit(1);
}

void ROMP_Distributor_begin(ROMP_Distributor *d, int lo, int hi, double *t0, double *t1,
                            double *t2) {
  d->targets[0] = t0;
  d->targets[1] = t1;
  d->targets[2] = t2;
  const int N = hi - lo;
  if (N <= 0) {
    d->partitionSize = 0;
    return;
  }
  const int n = N < ROMP_MAX_THREADS ? N : ROMP_MAX_THREADS;
  d->partitionSize = n;
  int a = lo;
  for (int i = 0; i < n; i++) {
    d->partitions[i].begin = a;
    a += (hi - a) / (n - i);
    d->partitions[i].end = a;
    d->partitions[i].partialSum[0] = d->partitions[i].partialSum[1] =
        d->partitions[i].partialSum[2] = 0.0;
  }
}

void ROMP_Distributor_end(ROMP_Distributor *d) {
  for (int k = 0; k < 3; k++) {
    if (!d->targets[k]) continue;
    double s = *d->targets[k];
    for (int i = 0; i < d->partitionSize; i++) s += d->partitions[i].partialSum[k];
    *d->targets[k] = s;
  }
}

void XYZ_NORMALIZED_LOAD(XYZ *xyz, float *length, float x, float y, float z) {
  const double d = double(x) * x + double(y) * y + double(z) * z;
  const float len = float(std::sqrt(d));
  *length = len;
  if (len != 0.0f) {
    const float f = 1.0f / len;
    xyz->x = x * f;
    xyz->y = y * f;
    xyz->z = z * f;
  } else {
    xyz->x = 1.0f;
    xyz->y = 0.0f;
    xyz->z = 0.0f;
  }
}

float XYZApproxAngle_knownLength(const XYZ *u, float x, float y, float z, float len) {
  const float dot = float(double(x) * u->x + double(y) * u->y + double(z) * u->z);
  const float adot = std::fabs(dot);
  const float cosine = dot / (adot > len ? adot : len);
  if (double(cosine) < double(0.99f)) return float(std::acos(cosine));
  return float(std::sqrt(2.0 * (1.0 - double(cosine))));
}

namespace {

constexpr int kAtanTableSize = 100001;
float atanTable[kAtanTableSize];
bool useSlowAtan2f = false;
std::once_flag atanOnce;

void initAtan() {
  if (std::getenv("KORTIQ_fastApproxAtan2f_use_atanf2")) {
    std::printf("%s:%d %s\n", __FILE__, __LINE__, "using slow atan2f");
    useSlowAtan2f = true;
  }
  for (int i = 0; i < kAtanTableSize; i++) atanTable[i] = float(std::atan2(double(i), 100000.0));
}

}  // namespace

float fastApproxAtan2f(float y, float x) {
  std::call_once(atanOnce, initAtan);
  if (useSlowAtan2f || std::isnan(x) || std::isnan(y) || (std::isinf(x) && std::isinf(y)))
    return std::atan2(y, x);
  const float ax = std::fabs(x), ay = std::fabs(y);
  float r;
  if (ax >= ay) {
    r = ax == 0.0f ? atanTable[0] : atanTable[int(ay * 100000.0f / ax)];
  } else {
    r = 1.5707964f - atanTable[int(ax * 100000.0f / ay)];
  }
  const float pi = 3.1415927410125732f;
  if (y >= 0.0f) return x >= 0.0f ? r : pi - r;
  return x >= 0.0f ? -r : r - pi;
}

float VectorTripleProduct3(const float u[3], const float v[3], const float w[3]) {
  const float c1 = u[1] * v[2] - u[2] * v[1];
  const float c2 = u[2] * v[0] - v[2] * u[0];
  const float c3 = v[1] * u[0] - v[0] * u[1];
  return (c2 * w[1] + c1 * w[0]) + c3 * w[2];
}

int nint(double x) { return x >= 0 ? int(x + 0.5) : int(x - 0.5); }

}  // namespace mrisurf


// ---------------------------------------------------------------------------
// Allocation.

MRIS *MRISalloc(int nvertices, int nfaces) {
  return MRISoverAlloc(nvertices, nfaces, nvertices, nfaces);
}

MRIS *MRISoverAlloc(int max_vertices, int max_faces, int nvertices, int nfaces) {
  MRIS *mris = static_cast<MRIS *>(std::calloc(1, sizeof(MRIS)));
  if (!mris)
    ErrorExit(ERROR_OUT_OF_MEMORY, "MRISalloc(%d, %d): could not allocate mris structure",
              max_vertices, max_faces);
  MRISctr(mris, max_vertices, max_faces, nvertices, nfaces);
  return mris;
}

void MRISctr(MRIS *mris, int max_vertices, int max_faces, int nvertices, int nfaces) {
  std::memset(static_cast<void *>(mris), 0, sizeof(MRIS));
  mris->status = MRIS_SURFACE;
  mris->orig_status = MRIS_SURFACE;
  MRISoverAllocVerticesAndFaces(mris, max_vertices, max_faces, nvertices, nfaces);
  mris->nsize = 1;
  mris->max_nsize = 1;
}

int MRISoverAllocVerticesAndFaces(MRIS *mris, int max_vertices, int max_faces, int nvertices,
                                  int nfaces) {
  mrisAssert(nvertices >= 0);
  mrisAssert(nfaces >= 0);
  MRISreallocVertices(mris, max_vertices > nvertices ? max_vertices : nvertices, nvertices);
  return MRISreallocFaces(mris, max_faces > nfaces ? max_faces : nfaces, nfaces);
}

// realloc of count elements of size bytes, the product taken in 64 bits.
template <typename T>
static T *reallocArray(T *p, int count) {
  const size_t bytes = static_cast<size_t>(count) * sizeof(T);
  if (bytes == 0) {
    std::free(p);
    return nullptr;
  }
  return static_cast<T *>(std::realloc(static_cast<void *>(p), bytes));
}

int MRISreallocVertices(MRIS *mris, int max_vertices, int nvertices) {
  mrisAssert(nvertices >= 0);
  const int oldCapacity = mris->max_vertices;
  const int oldCount = mris->nvertices;
  if (max_vertices < oldCapacity) max_vertices = oldCapacity;
  mrisAssert(max_vertices >= nvertices);
  mrisAssert(!mris->nverticesFrozen);

  if (max_vertices > oldCapacity) {
    vertex_type_ *v = reallocArray(mris->vertices, max_vertices);
    mris->vertices = v;
    if (!v) return 0;
    VERTEX_TOPOLOGY *vt = reallocArray(mris->vertices_topology, max_vertices);
    float **ds = reallocArray(mris->dist_storage, max_vertices);
    float **dos = reallocArray(mris->dist_orig_storage, max_vertices);
    if (!vt || !ds || !dos)
      ErrorExit(ERROR_OUT_OF_MEMORY, "MRISreallocVertices(%d): could not allocate vertex arrays",
                max_vertices);
    mris->vertices_topology = vt;
    mris->dist_storage = ds;
    mris->dist_orig_storage = dos;
    for (int i = oldCapacity; i < max_vertices; i++) ds[i] = dos[i] = nullptr;
  }
  if (oldCount < max_vertices) {
    const size_t n = static_cast<size_t>(max_vertices - oldCount);
    std::memset(static_cast<void *>(mris->vertices + oldCount), 0, n * sizeof(vertex_type_));
    std::memset(static_cast<void *>(mris->vertices_topology + oldCount), 0,
                n * sizeof(VERTEX_TOPOLOGY));
  }
  mris->max_vertices = max_vertices;
  mris->nvertices = nvertices;
  notifyActiveRealmTreesChangedNFacesNVertices(mris);
  return 1;
}

int MRISreallocFaces(MRIS *mris, int max_faces, int nfaces) {
  mrisAssert(nfaces >= 0);
  mrisAssert(max_faces >= nfaces);
  const int oldCount = mris->nfaces;
  mris->faces = reallocArray(mris->faces, max_faces);
  mris->faceNormCacheEntries = reallocArray(mris->faceNormCacheEntries, max_faces);
  mris->faceNormDeferredEntries = reallocArray(mris->faceNormDeferredEntries, max_faces);
  if (max_faces > 0) {
    mrisAssert(mris->faces);
    mrisAssert(mris->faceNormCacheEntries);
    mrisAssert(mris->faceNormDeferredEntries);
  }
  if (oldCount < max_faces) {
    const size_t n = static_cast<size_t>(max_faces - oldCount);
    std::memset(static_cast<void *>(mris->faces + oldCount), 0, n * sizeof(FACE));
    std::memset(static_cast<void *>(mris->faceNormCacheEntries + oldCount), 0,
                n * sizeof(FaceNormCacheEntry));
    std::memset(mris->faceNormDeferredEntries + oldCount, 0, n);
  }
  mris->max_faces = max_faces;
  mris->nfaces = nfaces;
  return 1;
}

int MRISallocateFaces(MRIS *mris, int nfaces) { return MRISreallocFaces(mris, nfaces, nfaces); }

void MRISgrowNFaces(MRIS *mris, int nfaces) {
  mrisAssert(nfaces <= mris->max_faces);
  mris->nfaces = nfaces;
}

// ---------------------------------------------------------------------------
// Distance lists.

int mrisVertexVSize(const MRIS *mris, int vno) {
  const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  int ring;
  switch (vt.nsizeMax) {
    case 1: ring = vt.vnum; break;
    case 2: ring = vt.v2num; break;
    case 3: ring = vt.v3num; break;
    default: ring = 0; break;
  }
  const int total = vt.vtotal < 0 ? 0 : vt.vtotal;
  return total > ring ? total : ring;
}

// Reallocates a retained block to n floats; no memory ends the process.
static float *reallocDistBlock(float *block, int n, int vno) {
  float *p = reallocArray(block, n);
  if (!p && n > 0)
    ErrorExit(ERROR_OUT_OF_MEMORY, "could not allocate %d distances for vertex %d", n, vno);
  return p;
}

// Bits of dist_alloced_flags are set from parallel loops, all to the same value.
static void setDistAllocedBit(MRIS *mris, uint8_t bit) {
#pragma omp atomic
  mris->dist_alloced_flags |= bit;
}

void MRISmakeDist(MRIS *mris, int vno) {
  vertex_type_ &v = mris->vertices[vno];
  const int n = mrisVertexVSize(mris, vno);
  if (v.dist_capacity < n) {
    float *block = reallocDistBlock(mris->dist_storage[vno], n, vno);
    mris->dist_storage[vno] = block;
    if (!v.dist) setDistAllocedBit(mris, 1);
    v.dist = block;
    v.dist_capacity = n;
  }
  if (n > 0) std::memset(v.dist, 0, sizeof(float) * static_cast<size_t>(n));
}

void MRISmakeDistOrig(MRIS *mris, int vno) {
  vertex_type_ &v = mris->vertices[vno];
  const int n = mrisVertexVSize(mris, vno);
  if (v.dist_orig_capacity < n) {
    float *block = reallocDistBlock(mris->dist_orig_storage[vno], n, vno);
    mris->dist_orig_storage[vno] = block;
    if (!v.dist_orig) setDistAllocedBit(mris, 2);
    v.dist_orig = block;
    v.dist_orig_capacity = n;
  }
  if (n > 0) std::memset(v.dist_orig, 0, sizeof(float) * static_cast<size_t>(n));
}

void MRISgrowDist(MRIS *mris, int vno, int n) {
  vertex_type_ &v = mris->vertices[vno];
  const int vtotal = mris->vertices_topology[vno].vtotal;
  const int vsize = mrisVertexVSize(mris, vno);
  if (n < vsize) n = vsize;
  if (v.dist_capacity < n) {
    float *block = reallocDistBlock(mris->dist_storage[vno], n, vno);
    mris->dist_storage[vno] = block;
    if (!v.dist) setDistAllocedBit(mris, 1);
    v.dist = block;
    v.dist_capacity = n;
  }
  for (int i = vtotal < 0 ? 0 : vtotal; i < n; i++) v.dist[i] = 0.0f;
}

void mrisSetDist(MRIS *mris, int vno, float *block, int capacity) {
  vertex_type_ &v = mris->vertices[vno];
  setDistAllocedBit(mris, 1);
  const int newCapacity = capacity;
  mrisAssert(newCapacity >= v.dist_capacity);
  if (mris->dist_storage[vno] && mris->dist_storage[vno] != block) std::free(mris->dist_storage[vno]);
  mris->dist_storage[vno] = block;
  v.dist = block;
  v.dist_capacity = capacity;
}

float *mrisStealDistStore(MRIS *mris, int vno, int n) {
  if (mris->vertices[vno].dist) return reallocDistBlock(nullptr, n, vno);
  float *block = mris->dist_storage[vno];
  mris->dist_storage[vno] = nullptr;
  return reallocDistBlock(block, n, vno);
}

void MRISfreeDistsButNotOrig(MRIS *mris) {
  mris->dist_nsize = 0;
  if (!(mris->dist_alloced_flags & 1)) return;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    mris->vertices[vno].dist = nullptr;
    mris->vertices[vno].dist_capacity = 0;
  }
  mris->dist_alloced_flags &= ~1;
}

void MRISfreeDistOrigs(MRIS *mris) {
  if (!(mris->dist_alloced_flags & 2)) return;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    mris->vertices[vno].dist_orig = nullptr;
    mris->vertices[vno].dist_orig_capacity = 0;
  }
  mris->dist_alloced_flags &= ~2;
}

int MRIS_Status_distanceFormula(MRIS_Status status) {
  switch (status) {
    case MRIS_SURFACE:
    case MRIS_PATCH:
    case MRIS_PLANE:
    case MRIS_ELLIPSOID:
    case MRIS_RIGID_BODY:
    case MRIS_SPHERICAL_PATCH:
    case MRIS_UNORIENTED_SPHERE:
    case MRIS_PIAL_SURFACE:
      return 0;
    case MRIS_SPHERE:
    case MRIS_PARAMETERIZED_SPHERE:
      return 1;
  }
  mrisAssert(false);
}

int MRISgetFixVertexAreaValue() { return fix_vertex_area; }
