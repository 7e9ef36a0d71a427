#include "mrisurf_base.h"

#include <malloc.h>
#include <sys/mman.h>
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "mrisurf_internal.h"
#include "realm.h"

int fix_vertex_area = 1;
int UnitizeNormalFace = 1;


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

// A new array of count zeroed elements. Large ones come from the kernel
// already cleared (calloc does not clear them again) and are asked for in
// huge pages: a surface's vertex array is tens of megabytes, and faulting it
// in page by page was most of the time a surface file took to parse.
template <typename T>
static T *zeroedArray(int count) {
  const size_t bytes = static_cast<size_t>(count) * sizeof(T);
  if (bytes == 0) return nullptr;
  void *p = std::calloc(static_cast<size_t>(count), sizeof(T));
  const uintptr_t huge = uintptr_t(2) << 20;
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge - 1);
  if (p && hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
  return static_cast<T *>(p);
}

int MRISreallocVertices(MRIS *mris, int max_vertices, int nvertices) {
  mrisAssert(nvertices >= 0);
  const int oldCapacity = mris->max_vertices;
  const int oldCount = mris->nvertices;
  if (max_vertices < oldCapacity) max_vertices = oldCapacity;
  mrisAssert(max_vertices >= nvertices);
  mrisAssert(!mris->nverticesFrozen);

  // The first arrays of a surface are allocated cleared.
  const bool fresh = !mris->vertices && !mris->vertices_topology && oldCount == 0;
  if (max_vertices > oldCapacity) {
    vertex_type_ *v = fresh ? zeroedArray<vertex_type_>(max_vertices) : reallocArray(mris->vertices, max_vertices);
    mris->vertices = v;
    if (!v) return 0;
    VERTEX_TOPOLOGY *vt = fresh ? zeroedArray<VERTEX_TOPOLOGY>(max_vertices)
                                : reallocArray(mris->vertices_topology, max_vertices);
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
  if (oldCount < max_vertices && !(fresh && max_vertices > oldCapacity)) {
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
  const bool fresh = !mris->faces && !mris->faceNormCacheEntries && !mris->faceNormDeferredEntries && oldCount == 0;
  if (fresh) {
    mris->faces = zeroedArray<FACE>(max_faces);
    mris->faceNormCacheEntries = zeroedArray<FaceNormCacheEntry>(max_faces);
    mris->faceNormDeferredEntries = zeroedArray<uint8_t>(max_faces);
  } else {
    mris->faces = reallocArray(mris->faces, max_faces);
    mris->faceNormCacheEntries = reallocArray(mris->faceNormCacheEntries, max_faces);
    mris->faceNormDeferredEntries = reallocArray(mris->faceNormDeferredEntries, max_faces);
  }
  if (max_faces > 0) {
    mrisAssert(mris->faces);
    mrisAssert(mris->faceNormCacheEntries);
    mrisAssert(mris->faceNormDeferredEntries);
  }
  if (oldCount < max_faces && !fresh) {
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
// Testing first keeps the shared line unmodified once the bit is set.
static void setDistAllocedBit(MRIS *mris, uint8_t bit) {
  uint8_t flags;
#pragma omp atomic read
  flags = mris->dist_alloced_flags;
  if (flags & bit) return;
#pragma omp atomic
  mris->dist_alloced_flags |= bit;
}

// Gives a vertex's list (dist or dist_orig, with its capacity, retained
// block table and dist_alloced_flags bit) room for at least n floats.
static void growDistList(MRIS *mris, int vno, int n, float *&list, int &capacity, float **storage,
                         uint8_t bit) {
  if (capacity >= n) return;
  float *block = reallocDistBlock(storage[vno], n, vno);
  storage[vno] = block;
  if (!list) setDistAllocedBit(mris, bit);
  list = block;
  capacity = n;
}

void MRISmakeDist(MRIS *mris, int vno) {
  vertex_type_ &v = mris->vertices[vno];
  const int n = mrisVertexVSize(mris, vno);
  growDistList(mris, vno, n, v.dist, v.dist_capacity, mris->dist_storage, 1);
  if (n > 0) std::memset(v.dist, 0, sizeof(float) * static_cast<size_t>(n));
}

void MRISmakeDistOrig(MRIS *mris, int vno) {
  vertex_type_ &v = mris->vertices[vno];
  const int n = mrisVertexVSize(mris, vno);
  growDistList(mris, vno, n, v.dist_orig, v.dist_orig_capacity, mris->dist_orig_storage, 2);
  if (n > 0) std::memset(v.dist_orig, 0, sizeof(float) * static_cast<size_t>(n));
}

void MRISgrowDist(MRIS *mris, int vno, int n) {
  vertex_type_ &v = mris->vertices[vno];
  const int vtotal = mris->vertices_topology[vno].vtotal;
  const int vsize = mrisVertexVSize(mris, vno);
  if (n < vsize) n = vsize;
  growDistList(mris, vno, n, v.dist, v.dist_capacity, mris->dist_storage, 1);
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
  // The metric computation steals every vertex's block from parallel loops on
  // every call; a block that already holds n floats is handed over as it is,
  // since a same-size realloc still takes the lock of the arena that made it.
  if (block && n > 0 && malloc_usable_size(block) >= sizeof(float) * static_cast<size_t>(n)) return block;
  return reallocDistBlock(block, n, vno);
}

void MRISfreeDistsButNotOrig(MRIS *mris) {
  mris->dist_nsize = 0;
  if (!(mris->dist_alloced_flags & 1)) return;
  const int nv = mris->nvertices;
  // Called before every metric computation: one record per iteration.
#pragma omp parallel for if (nv > 4096) schedule(static)
  for (int vno = 0; vno < nv; vno++) {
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
