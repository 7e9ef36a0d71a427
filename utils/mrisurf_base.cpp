#include "mrisurf_base.h"

#include <malloc.h>
#include <sys/mman.h>
#include <omp.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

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
  adviseHugePages(p, bytes);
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
    // Fresh tables come cleared, and a read never touches the one of original
    // distances: cleared by the kernel, its pages are never faulted in.
    const bool clear = fresh && !mris->dist_storage && !mris->dist_orig_storage;
    float **ds = clear ? zeroedArray<float *>(max_vertices) : reallocArray(mris->dist_storage, max_vertices);
    float **dos = clear ? zeroedArray<float *>(max_vertices) : reallocArray(mris->dist_orig_storage, max_vertices);
    if (!vt || !ds || !dos)
      ErrorExit(ERROR_OUT_OF_MEMORY, "MRISreallocVertices(%d): could not allocate vertex arrays",
                max_vertices);
    mris->vertices_topology = vt;
    mris->dist_storage = ds;
    mris->dist_orig_storage = dos;
    if (!clear)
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
    // Written now, although already zero: the first pass over the face cache
    // reads it, and a read of untouched memory maps the shared zero page,
    // which the threads' first writes must then replace page by page, each
    // replacement flushing every thread's TLB.
    if (mris->faceNormCacheEntries)
      std::memset(static_cast<void *>(mris->faceNormCacheEntries), 0, sizeof(FaceNormCacheEntry) * max_faces);
    if (mris->faceNormDeferredEntries) std::memset(mris->faceNormDeferredEntries, 0, max_faces);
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
// Per-vertex lists.
//
// An arena piece is an 8-byte header holding its size in bytes, followed by
// the list, rounded up to 8 bytes. Chunks are mapped from the kernel and asked
// for in huge pages; each thread cuts pieces from a chunk of its own, so the
// threads share nothing but the table of chunks, which grows under a lock.

struct MRIS_LIST_ARENA {
  static constexpr int kMaxChunks = 512;
  struct Chunk {
    char *lo;
    size_t bytes;
  };
  uint64_t id;  // never reused, so a thread's cached chunk is never taken for another arena's
  std::mutex lock;
  std::atomic<int> nchunks{0};
  Chunk chunks[kMaxChunks];
};

namespace {

constexpr size_t kPieceHeader = 8;
constexpr size_t kFirstChunk = size_t(1) << 20;
constexpr size_t kLargestChunk = size_t(64) << 20;
std::atomic<uint64_t> nextArenaId{1};

// The chunk a thread is cutting pieces from.
struct ListSlot {
  uint64_t arena = 0;
  char *next = nullptr;
  char *end = nullptr;
  size_t lastChunk = 0;
};
thread_local ListSlot listSlot;

#if defined(__SANITIZE_ADDRESS__)
void poison(const void *p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(const void *p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
void poison(const void *, size_t) {}
void unpoison(const void *, size_t) {}
#endif

size_t roundUp8(size_t n) { return (n + 7) & ~size_t(7); }

MRIS_LIST_ARENA *arenaOf(MRIS *mris) {
  if (MRIS_LIST_ARENA *a = __atomic_load_n(&mris->listArena, __ATOMIC_ACQUIRE)) return a;
  static std::mutex making;
  std::lock_guard<std::mutex> hold(making);
  if (!mris->listArena) {
    MRIS_LIST_ARENA *fresh = new (std::nothrow) MRIS_LIST_ARENA;
    if (!fresh) return nullptr;
    fresh->id = nextArenaId.fetch_add(1);
    __atomic_store_n(&mris->listArena, fresh, __ATOMIC_RELEASE);
  }
  return mris->listArena;
}

// A new chunk of at least need bytes for this thread, registered with the
// arena; false when the table is full or no memory is left.
bool newChunk(MRIS_LIST_ARENA *a, size_t need) {
  ListSlot &slot = listSlot;
  size_t bytes = slot.arena == a->id ? std::min(slot.lastChunk * 2, kLargestChunk) : kFirstChunk;
  if (bytes < need) bytes = need;
  const size_t huge = size_t(2) << 20;
  bytes = bytes >= huge ? (bytes + huge - 1) / huge * huge : (bytes + 4095) / 4096 * 4096;
  std::lock_guard<std::mutex> hold(a->lock);
  const int n = a->nchunks.load(std::memory_order_relaxed);
  if (n == MRIS_LIST_ARENA::kMaxChunks) return false;
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  adviseHugePages(p, bytes);
  poison(p, bytes);
  a->chunks[n] = {static_cast<char *>(p), bytes};
  a->nchunks.store(n + 1, std::memory_order_release);
  slot = {a->id, static_cast<char *>(p), static_cast<char *>(p) + bytes, bytes};
  return true;
}

bool owned(const MRIS_LIST_ARENA *a, const void *p) {
  if (!a || !p) return false;
  const char *c = static_cast<const char *>(p);
  const int n = a->nchunks.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++)
    if (c >= a->chunks[i].lo && c < a->chunks[i].lo + a->chunks[i].bytes) return true;
  return false;
}

MRIS_LIST_ARENA *arenaIfAny(const MRIS *mris) { return __atomic_load_n(&mris->listArena, __ATOMIC_ACQUIRE); }

bool inArena(const MRIS *mris, const void *p) { return owned(arenaIfAny(mris), p); }

size_t pieceBytes(const void *p) {
  const char *h = static_cast<const char *>(p) - kPieceHeader;
  unpoison(h, kPieceHeader);
  uint64_t bytes;
  std::memcpy(&bytes, h, sizeof bytes);
  poison(h, kPieceHeader);
  return static_cast<size_t>(bytes);
}

}  // namespace

size_t mrisListCapacity(const MRIS *mris, const void *p) {
  if (!p) return 0;
  if (inArena(mris, p)) return pieceBytes(p);
  return malloc_usable_size(const_cast<void *>(p));
}

void mrisListFree(MRIS *mris, void *p) {
  if (!p) return;
  if (inArena(mris, p)) {
    poison(p, pieceBytes(p));
    return;
  }
  std::free(p);
}

namespace {

// q (null when it could not be had) with p's contents up to bytes; p is freed.
void *takeOver(MRIS *mris, void *p, void *q, size_t bytes) {
  if (!q || !p) return q;
  std::memcpy(q, p, std::min(mrisListCapacity(mris, p), bytes));
  mrisListFree(mris, p);
  return q;
}

}  // namespace

void *mrisListAlloc(MRIS *mris, size_t bytes) {
  if (bytes == 0) return nullptr;
  MRIS_LIST_ARENA *a = arenaOf(mris);
  if (!a) return std::malloc(bytes);
  const size_t need = kPieceHeader + roundUp8(bytes);
  ListSlot &slot = listSlot;
  if ((slot.arena != a->id || static_cast<size_t>(slot.end - slot.next) < need) && !newChunk(a, need))
    return std::malloc(bytes);  // the table of chunks is full: a plain heap block
  char *h = slot.next;
  slot.next += need;
  unpoison(h, need);
  const uint64_t size = bytes;
  std::memcpy(h, &size, sizeof size);
  poison(h, kPieceHeader);
  poison(h + kPieceHeader + bytes, need - kPieceHeader - bytes);
  return h + kPieceHeader;
}

void *mrisListRealloc(MRIS *mris, void *p, size_t bytes) {
  if (!inArena(mris, p)) return std::realloc(p, bytes);
  return takeOver(mris, p, std::malloc(bytes ? bytes : 1), bytes);
}

void *mrisListMove(MRIS *mris, void *p, size_t bytes) { return takeOver(mris, p, mrisListAlloc(mris, bytes), bytes); }

bool mrisListIsArenaPiece(const MRIS *mris, const void *p) { return inArena(mris, p); }

size_t mrisListArenaBytes(const MRIS *mris) {
  const MRIS_LIST_ARENA *a = arenaIfAny(mris);
  if (!a) return 0;
  size_t bytes = 0;
  const int n = a->nchunks.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) bytes += a->chunks[i].bytes;
  return bytes;
}

void mrisReleaseVertexLists(MRIS *mris) {
  for (int vno = 0; vno < mris->max_vertices; vno++) {
    VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    mrisListFree(mris, vt.f);
    mrisListFree(mris, vt.n);
    mrisListFree(mris, vt.v);
    vt.f = nullptr;
    vt.n = nullptr;
    vt.v = nullptr;
    vertex_type_ &v = mris->vertices[vno];
    if (v.dist != mris->dist_storage[vno]) mrisListFree(mris, v.dist);
    if (v.dist_orig != mris->dist_orig_storage[vno]) mrisListFree(mris, v.dist_orig);
    mrisListFree(mris, mris->dist_storage[vno]);
    mrisListFree(mris, mris->dist_orig_storage[vno]);
    v.dist = v.dist_orig = mris->dist_storage[vno] = mris->dist_orig_storage[vno] = nullptr;
  }
  if (MRIS_LIST_ARENA *a = mris->listArena) {
    for (int i = 0; i < a->nchunks.load(); i++) {
      unpoison(a->chunks[i].lo, a->chunks[i].bytes);
      munmap(a->chunks[i].lo, a->chunks[i].bytes);
    }
    delete a;
    mris->listArena = nullptr;
  }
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

// Reallocates a retained block (or null) to n floats, keeping its contents:
// moved into the list arena, or resized on the heap. No memory ends the process.
static float *reallocDistBlock(MRIS *mris, float *block, int n, int vno, bool toArena) {
  float *p = nullptr;
  if (n > 0) {
    const size_t bytes = sizeof(float) * static_cast<size_t>(n);
    p = static_cast<float *>(toArena ? mrisListMove(mris, block, bytes) : mrisListRealloc(mris, block, bytes));
  } else {
    mrisListFree(mris, block);
  }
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
// block table and dist_alloced_flags bit) room for at least n floats; the
// vertex's first block, and a block grown for the rings, go to the arena.
static void growDistList(MRIS *mris, int vno, int n, float *&list, int &capacity, float **storage,
                         uint8_t bit, bool fromArena = false) {
  if (capacity >= n) return;
  float *block = reallocDistBlock(mris, storage[vno], n, vno, fromArena || !storage[vno]);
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

static void growDist(MRIS *mris, int vno, int n, bool fromArena) {
  vertex_type_ &v = mris->vertices[vno];
  const int vtotal = mris->vertices_topology[vno].vtotal;
  const int vsize = mrisVertexVSize(mris, vno);
  if (n < vsize) n = vsize;
  growDistList(mris, vno, n, v.dist, v.dist_capacity, mris->dist_storage, 1, fromArena);
  for (int i = vtotal < 0 ? 0 : vtotal; i < n; i++) v.dist[i] = 0.0f;
}

void MRISgrowDist(MRIS *mris, int vno, int n) { growDist(mris, vno, n, false); }

void mrisGrowDistForRings(MRIS *mris, int vno, int n) { growDist(mris, vno, n, true); }

void mrisSetDist(MRIS *mris, int vno, float *block, int capacity) {
  vertex_type_ &v = mris->vertices[vno];
  setDistAllocedBit(mris, 1);
  const int newCapacity = capacity;
  mrisAssert(newCapacity >= v.dist_capacity);
  if (mris->dist_storage[vno] && mris->dist_storage[vno] != block) mrisListFree(mris, mris->dist_storage[vno]);
  mris->dist_storage[vno] = block;
  v.dist = block;
  v.dist_capacity = capacity;
}

float *mrisStealDistStore(MRIS *mris, int vno, int n) {
  // A replacement for a list in use comes from the heap, as every list made again.
  if (mris->vertices[vno].dist) return reallocDistBlock(mris, nullptr, n, vno, false);
  float *block = mris->dist_storage[vno];
  mris->dist_storage[vno] = nullptr;
  // The metric computation steals every vertex's block from parallel loops on
  // every call; a block that already holds n floats is handed over as it is,
  // since a same-size realloc still takes the lock of the heap arena that made it.
  if (block && n > 0 && mrisListCapacity(mris, block) >= sizeof(float) * static_cast<size_t>(n)) return block;
  return reallocDistBlock(mris, block, n, vno, !block);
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
