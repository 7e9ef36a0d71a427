#include "mrisurf_topology.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "diag.h"
#include "log.h"
#include "mrisurf_completion.h"
#include "mrisurf_internal.h"
#include "mrisurf_metricProperties.h"
#include "romp_support.h"


// ---------------------------------------------------------------------------
// Face lists and 1-rings.

// Whether the threads may share a pass over the faces.
static bool shareFaces(const MRIS *mris) {
  return ROMP_if_parallel1(ROMP_LEVEL_HIGH) && omp_get_max_threads() > 1 && mris->nfaces > 4096;
}

// One thread, faces in order: the first bad corner or overfull vertex is reported.
static int countVertexFacesInOrder(const MRIS *mris, int *counts) {
  std::fill(counts, counts + mris->nvertices, 0);
  for (int fno = 0; fno < mris->nfaces; fno++) {
    for (int k = 0; k < VERTICES_PER_FACE; k++) {
      const int vno = mris->faces[fno].v[k];
      if (vno < 0 || vno >= mris->nvertices) {
        ErrorPrintf(ERROR_BAD_ARGUMENT, "face %d corner %d names vertex %d, outside 0..%d", fno, k,
                    vno, mris->nvertices - 1);
        return ERROR_BAD_ARGUMENT;
      }
      if (++counts[vno] > MRIS_MAX_VERTEX_FACES) {
        ErrorPrintf(ERROR_BAD_ARGUMENT, "vertex %d is in more than %d faces", vno,
                    MRIS_MAX_VERTEX_FACES);
        return ERROR_BAD_ARGUMENT;
      }
    }
  }
  return ERROR_OK;
}

// Several threads count with atomic increments; a bad face or an overfull
// vertex is left to the count in face order, which reports it.
int mrisCountVertexFaces(const MRIS *mris, int *counts) {
  if (!shareFaces(mris)) return countVertexFacesInOrder(mris, counts);
  const int nv = mris->nvertices, nf = mris->nfaces;
  bool bad = false;
  int most = 0;
#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (int vno = 0; vno < nv; vno++) counts[vno] = 0;
#pragma omp for schedule(static) reduction(|| : bad)
    for (int fno = 0; fno < nf; fno++)
      for (int k = 0; k < VERTICES_PER_FACE; k++) {
        const int vno = mris->faces[fno].v[k];
        if (vno < 0 || vno >= nv)
          bad = true;
        else
          __atomic_fetch_add(&counts[vno], 1, __ATOMIC_RELAXED);
      }
#pragma omp for schedule(static) reduction(max : most)
    for (int vno = 0; vno < nv; vno++) most = std::max(most, counts[vno]);
  }
  if (bad || most > MRIS_MAX_VERTEX_FACES) return countVertexFacesInOrder(mris, counts);
  return ERROR_OK;
}

// A vertex's new list: its first of the kind comes from the surface's list
// arena, a list made again from the heap.
static void *newVertexList(MRIS *mris, size_t bytes, bool first) {
  return first ? mrisListAlloc(mris, bytes) : std::malloc(bytes);
}

// Replaces a vertex's face list with an empty one of room for c faces.
static void allocFaceList(MRIS *mris, int vno, int c) {
  VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  const bool first = !vt.f && !vt.n;
  mrisListFree(mris, vt.f);
  mrisListFree(mris, vt.n);
  vt.f = c ? static_cast<int *>(newVertexList(mris, sizeof(int) * c, first)) : nullptr;
  vt.n = c ? static_cast<uint8_t *>(newVertexList(mris, c, first)) : nullptr;
  if (c && (!vt.f || !vt.n)) ErrorExit(ERROR_OUT_OF_MEMORY, "could not allocate the face list of vertex %d", vno);
  vt.num = 0;
}

// Faces in order on one thread, so that every list comes out in face and
// corner order; with several, placed with atomic slots and each list then
// sorted by face and corner, which is that order.
int mrisBuildFaceLists(MRIS *mris) {
  const int nv = mris->nvertices, nf = mris->nfaces;
  std::vector<int> counts(static_cast<size_t>(nv > 0 ? nv : 1));
  int *cnt = counts.data();
  if (mrisCountVertexFaces(mris, cnt) != ERROR_OK) return ERROR_BAD_ARGUMENT;
  if (!shareFaces(mris)) {
    for (int vno = 0; vno < nv; vno++) allocFaceList(mris, vno, cnt[vno]);
    for (int fno = 0; fno < nf; fno++)
      for (int k = 0; k < VERTICES_PER_FACE; k++) {
        VERTEX_TOPOLOGY &vt = mris->vertices_topology[mris->faces[fno].v[k]];
        vt.f[vt.num] = fno;
        vt.n[vt.num] = static_cast<uint8_t>(k);
        vt.num++;
      }
    return ERROR_OK;
  }
#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (int vno = 0; vno < nv; vno++) {
      allocFaceList(mris, vno, cnt[vno]);
      cnt[vno] = 0;
    }
#pragma omp for schedule(static)
    for (int fno = 0; fno < nf; fno++)
      for (int k = 0; k < VERTICES_PER_FACE; k++) {
        const int vno = mris->faces[fno].v[k];
        VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
        const int slot = __atomic_fetch_add(&cnt[vno], 1, __ATOMIC_RELAXED);
        vt.f[slot] = fno;
        vt.n[slot] = static_cast<uint8_t>(k);
      }
#pragma omp for schedule(static)
    for (int vno = 0; vno < nv; vno++) {
      VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
      const int c = cnt[vno];
      for (int i = 1; i < c; i++) {
        const int f = vt.f[i];
        const uint8_t n = vt.n[i];
        int j = i;
        for (; j > 0 && (vt.f[j - 1] > f || (vt.f[j - 1] == f && vt.n[j - 1] > n)); j--) {
          vt.f[j] = vt.f[j - 1];
          vt.n[j] = vt.n[j - 1];
        }
        vt.f[j] = f;
        vt.n[j] = n;
      }
      vt.num = static_cast<uint8_t>(c);
    }
  }
  return ERROR_OK;
}

// The largest 1-ring reported so far; modVnum reports each new largest.
static std::atomic<int> maxVnum{30};

int16_t modVnum(MRIS *mris, int vno, int add, bool clear) {
  VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  const int value = (clear ? 0 : vt.vnum) + add;
  if (value > MRIS_MAX_VERTEX_NEIGHBOURS || value < 0)
    ErrorExit(ERROR_BAD_ARGUMENT, "vertex %d would have %d immediate neighbours, more than %d", vno,
              value, MRIS_MAX_VERTEX_NEIGHBOURS);
  vt.vnum = static_cast<int16_t>(value);
  int seen = maxVnum.load(std::memory_order_relaxed);
  while (value > seen && !maxVnum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
  if (value > seen) {
    kq::debug() << "modVnum: vertex " << vno << " has " << value << " immediate neighbours";
  }
  return vt.vnum;
}

// Whether every face corner and face-list entry is in range; the threads
// only look, and checkFaceNumbers reports.
static bool faceNumbersFit(const MRIS *mris) {
  const int nv = mris->nvertices, nf = mris->nfaces;
  bool bad = false;
#pragma omp parallel if (ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nf > 4096) reduction(|| : bad)
  {
#pragma omp for schedule(static) nowait
    for (int fno = 0; fno < nf; fno++)
      for (int k = 0; k < VERTICES_PER_FACE; k++) {
        const int vno = mris->faces[fno].v[k];
        if (vno < 0 || vno >= nv) bad = true;
      }
#pragma omp for schedule(static)
    for (int vno = 0; vno < nv; vno++) {
      const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
      if (vt.num && (!vt.f || !vt.n)) {
        bad = true;
        continue;
      }
      for (int i = 0; i < vt.num; i++)
        if (vt.f[i] < 0 || vt.f[i] >= nf || vt.n[i] >= VERTICES_PER_FACE) bad = true;
    }
  }
  return !bad;
}

// Checks the face and face-list numbers that the builders index with.
static int checkFaceNumbers(const MRIS *mris) {
  if (faceNumbersFit(mris)) return ERROR_OK;
  for (int fno = 0; fno < mris->nfaces; fno++)
    for (int k = 0; k < VERTICES_PER_FACE; k++) {
      const int vno = mris->faces[fno].v[k];
      if (vno < 0 || vno >= mris->nvertices) {
        ErrorPrintf(ERROR_BAD_ARGUMENT, "mrisCompleteTopology: %s: face %d corner %d names vertex %d, outside 0..%d",
                    mris->fname, fno, k, vno, mris->nvertices - 1);
        return ERROR_BAD_ARGUMENT;
      }
    }
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    if (vt.num && (!vt.f || !vt.n)) {
      ErrorPrintf(ERROR_BAD_ARGUMENT, "mrisCompleteTopology: %s: vertex %d has no face list", mris->fname, vno);
      return ERROR_BAD_ARGUMENT;
    }
    for (int i = 0; i < vt.num; i++) {
      if (vt.f[i] < 0 || vt.f[i] >= mris->nfaces || vt.n[i] >= VERTICES_PER_FACE) {
        ErrorPrintf(ERROR_BAD_ARGUMENT,
                    "mrisCompleteTopology: %s: vertex %d lists face %d corner %d, outside 0..%d",
                    mris->fname, vno, vt.f[i], vt.n[i], mris->nfaces - 1);
        return ERROR_BAD_ARGUMENT;
      }
    }
  }
  return ERROR_OK;
}

static void computeAvgNbrs(MRIS *mris) {
  long total = 0;
  int count = 0;
  const int nv = mris->nvertices;
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nv > 4096) schedule(static) \
    reduction(+ : total, count)
  for (int vno = 0; vno < nv; vno++) {
    if (mris->vertices[vno].ripflag) continue;
    total += mris->vertices_topology[vno].vtotal;
    count++;
  }
  mris->avg_nbrs = count ? static_cast<float>(total) / count : 0.0f;
}

// A vertex's 1-ring from its faces into out (room for 2 * num): for each face
// in the order of its list, the corner before the vertex, then the one after
// it, each taken once. unseen (nvertices bytes, all 1) tells what is taken
// already and is left as it came. Returns the count.
static int oneRingOf(const MRIS *mris, int vno, int *out, uint8_t *unseen) {
  static const int before[3] = {2, 0, 1}, after[3] = {1, 2, 0};
  const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  // The faces lie far apart: all are fetched at once.
  for (int i = 0; i < vt.num; i++) __builtin_prefetch(&mris->faces[vt.f[i]]);
  int count = 0;
  for (int i = 0; i < vt.num; i++) {
    const FACE &face = mris->faces[vt.f[i]];
    const int c = vt.n[i];
    for (const int w : {face.v[before[c]], face.v[after[c]]}) {
      out[count] = w;
      count += unseen[w];
      unseen[w] = 0;
    }
  }
  for (int j = 0; j < count; j++) unseen[out[j]] = 1;
  return count;
}

// The ring bookkeeping of a vertex whose list holds its 1-ring of count.
static void setOneRingCounts(VERTEX_TOPOLOGY &vt, int count) {
  vt.vnum = static_cast<int16_t>(count);
  vt.nsizeMax = 1;
  vt.nsizeCur = 1;
  vt.vtotal = vt.vnum;
}

// A vertex's neighbour list replaced by a new one holding count entries of
// ring; its first list comes from the arena.
static void setNeighbourList(MRIS *mris, int vno, const int *ring, int count) {
  VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  const bool first = !vt.v;
  mrisListFree(mris, vt.v);
  vt.v = count ? static_cast<int *>(newVertexList(mris, sizeof(int) * count, first)) : nullptr;
  if (count && !vt.v) ErrorExit(ERROR_OUT_OF_MEMORY, "mrisFindNeighbors: could not allocate nbr array");
  if (count) std::memcpy(vt.v, ring, sizeof(int) * count);
}

static void announceNeighbours() {
  if ((Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL)) {
    std::printf("finding surface neighbors...");
    std::fflush(stdout);
  }
}

// Following the count of the largest 1-ring only reports something when a
// 1-ring is larger than any reported so far; it is followed in vertex order,
// as modVnum follows it one neighbour at a time.
static void followLargestOneRing(MRIS *mris) {
  const int nv = mris->nvertices;
  int largest = 0;
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nv > 4096) schedule(static) \
    reduction(max : largest)
  for (int vno = 0; vno < nv; vno++) largest = std::max(largest, int(mris->vertices_topology[vno].vnum));
  if (largest > maxVnum.load(std::memory_order_relaxed)) {
    for (int vno = 0; vno < nv; vno++) {
      const int count = mris->vertices_topology[vno].vnum;
      modVnum(mris, vno, 0, true);
      for (int i = 0; i < count; i++) modVnum(mris, vno, 1, false);
    }
  }
}

// Every vertex's 1-ring, its counts set, handed to store(vno, ring, count).
// Each vertex's 1-ring is built on its own, so the vertices are split over
// the threads. Returns whether some call of store returned true.
template <class Store>
static bool forEachOneRing(MRIS *mris, Store store) {
  const int nv = mris->nvertices;
  bool any = false;
#pragma omp parallel if (ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nv > 4096) reduction(|| : any)
  {
    std::vector<uint8_t> unseen(static_cast<size_t>(nv), 1);
#pragma omp for schedule(static)
    for (int vno = 0; vno < nv; vno++) {
      // Each face gives a vertex at most two neighbours, so 2 * 255 entries suffice.
      int work[2 * MRIS_MAX_VERTEX_FACES];
      const int count = oneRingOf(mris, vno, work, unseen.data());
      setOneRingCounts(mris->vertices_topology[vno], count);
      if (store(vno, work, count)) any = true;
    }
  }
  return any;
}

// Every vertex's list replaced by its 1-ring.
static void buildOneRingLists(MRIS *mris) {
  forEachOneRing(mris, [mris](int vno, const int *ring, int count) {
    setNeighbourList(mris, vno, ring, count);
    return false;
  });
}

int mrisCompleteTopology_old(MRIS *mris) {
  const int rc = checkFaceNumbers(mris);
  if (rc != ERROR_OK) return rc;
  announceNeighbours();
  buildOneRingLists(mris);
  followLargestOneRing(mris);
  // Every face is in its corners' lists; the first corner in face order that
  // is not is the one reported.
  const int nf = mris->nfaces;
  long long missing = LLONG_MAX;
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nf > 4096) schedule(static) \
    reduction(min : missing)
  for (int fno = 0; fno < nf; fno++) {
    for (int k = 0; k < VERTICES_PER_FACE; k++) {
      const VERTEX_TOPOLOGY &vt = mris->vertices_topology[mris->faces[fno].v[k]];
      bool found = false;
      for (int i = 0; i < vt.num; i++)
        if (vt.f[i] == fno) {
          found = true;
          break;
        }
      if (!found) {
        missing = std::min(missing, 3LL * fno + k);
        break;
      }
    }
  }
  if (missing != LLONG_MAX) {
    const int fno = static_cast<int>(missing / 3), k = static_cast<int>(missing % 3);
    const int vno = mris->faces[fno].v[k];
    ErrorExit(ERROR_BAD_ARGUMENT,
              "mrisFindNeighbors: %s: face[%d].v[%d] = %d, but face %d not in vertex %d face list\n",
              mris->fname, fno, k, vno, fno, vno);
  }
  computeAvgNbrs(mris);
  return ERROR_OK;
}

bool mrisOneRingsFormUsed() { return std::getenv("mrisCompleteTopology_new") == nullptr; }

// Face lists just built from the faces name only faces and corners in range,
// and list every face at its corners: the checks of mrisCompleteTopology_old
// cannot fail.
std::unique_ptr<MrisOneRings> mrisBuildOneRings(MRIS *mris) {
  announceNeighbours();
  const int nv = mris->nvertices;
  std::unique_ptr<MrisOneRings> rings(new MrisOneRings(static_cast<size_t>(nv)));
  int *slots = rings->slots.get();
  // True for a row too long for its slot.
  const bool longer = forEachOneRing(mris, [slots](int vno, const int *ring, int count) {
    int *slot = slots + 16 * static_cast<size_t>(vno);
    slot[0] = count;
    if (count > MrisOneRings::kInline) return true;
    std::memcpy(slot + 1, ring, sizeof(int) * count);
    return false;
  });
  // Rows too long for their slots, rare, go behind the block in vertex order.
  if (longer) {
    std::vector<uint8_t> unseen(static_cast<size_t>(nv), 1);
    for (int vno = 0; vno < nv; vno++) {
      int *slot = slots + 16 * static_cast<size_t>(vno);
      if (slot[0] <= MrisOneRings::kInline) continue;
      int work[2 * MRIS_MAX_VERTEX_FACES];
      slot[1] = static_cast<int>(rings->more.size());
      rings->more.insert(rings->more.end(), work, work + oneRingOf(mris, vno, work, unseen.data()));
    }
  }
  followLargestOneRing(mris);
  return rings;
}

void mrisRestoreOneRings(MRIS *mris) {
  const int nv = mris->nvertices;
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nv > 4096) schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    vt.v = nullptr;
    vt.v2num = vt.v3num = 0;
    vt.nsizeMaxClock = 0;
  }
  buildOneRingLists(mris);
  mris->max_nsize = 1;
  computeAvgNbrs(mris);
}

// Adds b as the last 1-ring entry of a; entries beyond the 1-ring are dropped.
static void addEdgeDirection(MRIS *mris, int a, int b) {
  static int maxVnumAdded = 20;
  VERTEX_TOPOLOGY &vt = mris->vertices_topology[a];
  const int len = vt.vnum + 1;
  if (len > MRIS_MAX_VERTEX_NEIGHBOURS)
    ErrorExit(ERROR_BAD_ARGUMENT, "vertex %d would have %d immediate neighbours, more than %d", a, len,
              MRIS_MAX_VERTEX_NEIGHBOURS);
  int *v = static_cast<int *>(mrisListRealloc(mris, vt.v, sizeof(int) * len));
  if (!v) ErrorExit(ERROR_OUT_OF_MEMORY, "mrisAddEdge(%d, %d): could not allocate %d len vlist", a, b, len);
  vt.v = v;
  const int vnum = modVnum(mris, a, 1, false);
  vt.v[vnum - 1] = b;
  vt.nsizeMax = 1;
  vt.nsizeCur = 1;
  vt.vtotal = vt.vnum;
  if (vnum > maxVnumAdded) {
    maxVnumAdded = vnum;
    kq::debug() << "vertex " << a << " has " << vnum << " immediate neighbours";
  }
}

static bool inOneRing(const MRIS *mris, int a, int b) {
  const VERTEX_TOPOLOGY &vt = mris->vertices_topology[a];
  for (int i = 0; i < vt.vnum; i++)
    if (vt.v[i] == b) return true;
  return false;
}

// Adds the edges of a face that are missing, in both directions.
static void addFaceEdges(MRIS *mris, int vno0, int vno1, int vno2) {
  const int edges[3][2] = {{vno0, vno1}, {vno1, vno2}, {vno2, vno0}};
  for (const auto &e : edges) {
    if (inOneRing(mris, e[0], e[1])) continue;
    if ((Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL)) std::printf("adding edge %d <--> %d\n", e[0], e[1]);
    addEdgeDirection(mris, e[0], e[1]);
    addEdgeDirection(mris, e[1], e[0]);
  }
}

void mrisAttachFaceToVertices(MRIS *mris, int fno, int vno0, int vno1, int vno2) {
  mrisAssert((0 <= fno) && (fno < mris->nfaces));
  mrisAssert((0 <= vno0) && (vno0 < mris->nvertices));
  mrisAssert((0 <= vno1) && (vno1 < mris->nvertices));
  mrisAssert((0 <= vno2) && (vno2 < mris->nvertices));
  mrisAssert(mrisCanAttachFaceToVertices(mris, vno0, vno1, vno2));
  addFaceEdges(mris, vno0, vno1, vno2);
  FACE &face = mris->faces[fno];
  if (face.v[0] || face.v[1] || face.v[2]) return;
  const int corners[3] = {vno0, vno1, vno2};
  for (int k = 0; k < VERTICES_PER_FACE; k++) {
    VERTEX_TOPOLOGY &vt = mris->vertices_topology[corners[k]];
    if (vt.num >= MRIS_MAX_VERTEX_FACES)
      ErrorExit(ERROR_BAD_ARGUMENT, "vertex %d would be in more than %d faces", corners[k],
                MRIS_MAX_VERTEX_FACES);
  }
  for (int k = 0; k < VERTICES_PER_FACE; k++) {
    face.v[k] = corners[k];
    VERTEX_TOPOLOGY &vt = mris->vertices_topology[corners[k]];
    const int len = vt.num + 1;
    int *f = static_cast<int *>(mrisListRealloc(mris, vt.f, sizeof(int) * len));
    uint8_t *n = f ? static_cast<uint8_t *>(mrisListRealloc(mris, vt.n, len)) : nullptr;
    if (!f || !n) ErrorExit(ERROR_OUT_OF_MEMORY, "could not grow the face list of vertex %d", corners[k]);
    vt.f = f;
    vt.n = n;
    vt.f[vt.num] = fno;
    vt.n[vt.num] = static_cast<uint8_t>(k);
    vt.num++;
  }
}

bool mrisCanAttachFaceToVertices(MRIS *mris, int vno0, int vno1, int vno2) {
  mrisAssert(vno0 != vno1 && vno0 != vno2 && vno1 != vno2);
  if (mrisCountAttachedFaces(mris, vno0, vno1) > 1) return false;
  if (mrisCountAttachedFaces(mris, vno0, vno2) > 1) return false;
  return mrisCountAttachedFaces(mris, vno1, vno2) < 2;
}

int mrisCountAttachedFaces(MRIS *mris, int vno, int other) {
  const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  int count = 0;
  for (int i = 0; i < vt.num; i++) {
    const FACE &face = mris->faces[vt.f[i]];
    for (int k = 0; k < VERTICES_PER_FACE; k++)
      if (face.v[k] == other) count++;
  }
  return count;
}

void mrisSetVertexFaceIndex(MRIS *mris, int vno, int fno) {
  const FACE &face = mris->faces[fno];
  int n = 0;
  for (; n < VERTICES_PER_FACE; n++)
    if (face.v[n] == vno) break;
  mrisAssert(n < VERTICES_PER_FACE);
  VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  for (int i = 0; i < vt.num; i++)
    if (vt.f[i] == fno) vt.n[i] = static_cast<uint8_t>(n);
}

// The attachment form. Faces the readers stored and listed already border
// their edges, so for those only the missing edges are added; blank faces go
// through mrisAttachFaceToVertices.
int mrisCompleteTopology_new(MRIS *mris) {
  const int rc = checkFaceNumbers(mris);
  if (rc != ERROR_OK) return rc;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    modVnum(mris, vno, 0, true);
    vt.nsizeMax = 1;
    vt.nsizeCur = 1;
    vt.vtotal = 0;
  }
  for (int fno = 0; fno < mris->nfaces; fno++) {
    const FACE &face = mris->faces[fno];
    if (face.v[0] || face.v[1] || face.v[2])
      addFaceEdges(mris, face.v[0], face.v[1], face.v[2]);
    else
      mrisAttachFaceToVertices(mris, fno, face.v[0], face.v[1], face.v[2]);
  }
  computeAvgNbrs(mris);
  return ERROR_OK;
}

int mrisCompleteTopology(MRIS *mris) {
  static const bool useNew = std::getenv("mrisCompleteTopology_new") != nullptr;
  return useNew ? mrisCompleteTopology_new(mris) : mrisCompleteTopology_old(mris);
}

int MRISvalidVertices(MRIS *mris) {
  int n = 0;
  for (int vno = 0; vno < mris->nvertices; vno++)
    if (!mris->vertices[vno].ripflag) n++;
  return n;
}

int mrisValidFaces(MRIS *mris) {
  int n = 0;
  for (int fno = 0; fno < mris->nfaces; fno++)
    if (!mris->faces[fno].ripflag) n++;
  return n;
}

// ---------------------------------------------------------------------------
// Consistency check.

bool mrisCheckVertexVertexTopologyWkr(const char *file, int line, MRIS *mris, bool always) {
  static const bool alwaysCheck = [] {
    const bool set = std::getenv("KORTIQ_always_check_vv") != nullptr;
    if (set) std::printf("%s:%d KORTIQ_always_check_vv set\n", __FILE__, __LINE__);
    return set;
  }();
  static const bool checkDist = [] {
    const bool set = std::getenv("KORTIQ_checkDist") != nullptr;
    if (set) std::printf("%s:%d checking dist[] contents\n", __FILE__, __LINE__);
    return set;
  }();
  if (!alwaysCheck && !always && !mrisurf::spendTimeCheckingForLogicProblem(file, line)) return true;

  int bad = 0;
  // A problem counts only when the reporter printed it.
  auto problem = [&]() {
    bool reported = false;
    mrisurf::copeWithLogicProblem2(&reported, "KORTIQ_crash_on_bad_topology", "Bad vertex or face found",
                                   file, line, "mrisCheckVertexVertexTopologyWkr");
    if (reported) bad++;
    return reported;
  };

  if (mris->nsize > mris->max_nsize && problem())
    std::printf("mris->nsize:%d > mris->max_nsize:%d\n", mris->nsize, mris->max_nsize);

  for (int vno1 = 0; vno1 < mris->nvertices; vno1++) {
    const vertex_type_ &v = mris->vertices[vno1];
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno1];
    if (((v.dist && !(mris->dist_alloced_flags & 1)) || (v.dist_orig && !(mris->dist_alloced_flags & 2))) &&
        problem())
      std::printf("dist or dist_orig non-null when !mris->dist_alloced\n");
    if (v.ripflag) continue;
    const int s = mrisVertexVSize(mris, vno1);
    if (mris->nsize > 0 && vt.nsizeCur != mris->nsize && s > 0 && problem())
      std::printf("[vno1:%d].nsizeCur:%d != mris->nsize:%d vSize:%d vnum:%d vtotal:%d\n", vno1, vt.nsizeCur,
                  mris->nsize, s, vt.vnum, vt.vtotal);
    if (vt.nsizeMax != 0 && vt.nsizeMax < vt.nsizeCur && problem())
      std::printf("[vno1:%d].nsizeCur:%d exceeds nsizeMax:%d\n", vno1, vt.nsizeCur, vt.nsizeMax);
    if (vt.nsizeCur >= 1 && vt.nsizeCur <= 3) {
      const int expected = vt.nsizeCur == 1 ? vt.vnum : vt.nsizeCur == 2 ? vt.v2num : vt.v3num;
      const bool wrong = mris->vtotal_may_exceed ? vt.vtotal < expected : vt.vtotal != expected;
      if (wrong && problem())
        std::printf("[vno1:%d].vtotal:%d differs from expected:%d for nsize:%d, ripflag:%d\n", vno1, vt.vtotal,
                    expected, vt.nsizeCur, 0);
    }
    for (int i = 0; i < s; i++) {
      const int vno2 = vt.v[i];
      if (vno2 < 0 || vno2 >= mris->nvertices) {
        if (problem()) std::printf("[vno1:%d].v[%d] is bad vno2:%d\n", vno1, i, vno2);
        continue;
      }
      if (i >= vt.vnum) continue;
      const VERTEX_TOPOLOGY &vt2 = mris->vertices_topology[vno2];
      bool found = false;
      for (int j = 0; j < vt2.vnum; j++)
        if (vt2.v[j] == vno1) {
          found = true;
          break;
        }
      if (!found && problem()) std::printf("[vno1:%d].v[%d] not found in [vno2:%d].v[*]\n", vno1, i, vno2);
      for (int j = 0; j < i; j++)
        if (vt.v[j] == vno2) {
          if (problem()) std::printf("[vno1:%d].v[%d]:%d same as [vno1:%d].v[%d]\n", vno1, i, vno2, vno1, j);
          break;
        }
    }
  }
  bool ok = bad == 0;
  if (checkDist) {
    if (!mrisCheckDist(mris)) ok = false;
    if (!mrisCheckDistOrig(mris)) ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Rings.

void MRIS_setNsizeCur(MRIS *mris, int vno, int nsize) {
  VERTEX_TOPOLOGY *vt = &mris->vertices_topology[vno];
  mrisAssert(nsize <= vt->nsizeMax);
  switch (nsize) {
    case 0: vt->vtotal = 0; break;
    case 1: vt->vtotal = vt->vnum; break;
    case 2: vt->vtotal = vt->v2num; break;
    case 3: vt->vtotal = vt->v3num; break;
    default: mrisAssert(false);
  }
  vt->nsizeCur = static_cast<uint8_t>(nsize);
}

void resizeVertexV(MRIS *mris, int vno, int newSize, int keep) {
  if (newSize <= 0) return;
  VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  int *v = static_cast<int *>(mrisListRealloc(mris, vt.v, sizeof(int) * static_cast<size_t>(newSize)));
  if (!v) ErrorExit(ERROR_OUT_OF_MEMORY, "could not allocate %d neighbours for vertex %d", newSize, vno);
  vt.v = v;
  for (int i = keep < 0 ? 0 : keep; i < newSize; i++) vt.v[i] = 0;
  if (mris->vertices[vno].dist) MRISgrowDist(mris, vno, newSize);
}

namespace {

// Per-thread mark arrays of the cached search; every search leaves them clear.
struct MarkSlot {
  std::vector<uint8_t> marks;
};
MarkSlot markSlots[ROMP_MAX_THREADS];

uint8_t *threadMarks(const MRIS *mris) {
  MarkSlot &slot = markSlots[mrisurf::romp_omp_get_thread_num()];
  if (slot.marks.size() < static_cast<size_t>(mris->nvertices)) slot.marks.assign(mris->nvertices, 0);
  return slot.marks.data();
}

// What a search found, for the cache update: the rings usable from the cache
// (K), the last ring computed and the ring ends in the result list.
struct RingSearch {
  int count = 0;
  int K = 0;
  int lastRing = 0;
  int b[MRIS_MAX_NEIGHBORHOOD_LINKS + 1];  // ring ends; searchRings writes 0..nlinks
};

// Ripflags of the vertices, from the records or from a compact copy (which
// keeps the flag tests of a surface-wide search in cache).
struct RipFlags {
  const MRIS *mris;
  const int8_t *compact;
  int8_t operator[](int vno) const { return compact ? compact[vno] : mris->vertices[vno].ripflag; }
};

// The cached search without the cache update. With print set, each candidate
// is printed (the overflow diagnostic).
RingSearch searchRings(const MRIS *mris, int vno, int nlinks, size_t listCapacity, int *vlist, int *hops,
                       bool noCache, bool print, const int8_t *compactRipflags = nullptr) {
  RingSearch s;
  const RipFlags ripped{mris, compactRipflags};
  uint8_t *marks = threadMarks(mris);
  const VERTEX_TOPOLOGY &vtr = mris->vertices_topology[vno];
  const VERTEX_TOPOLOGY *vt = &vtr;
  // The vertex's own flag from the compact copy when there is one: its record
  // is a cache miss per vertex in a surface-wide search.
  if (ripped[vno]) assertFailed(__FILE__, __LINE__, "!v->ripflag");
  mrisAssert(nlinks <= MRIS_MAX_NEIGHBORHOOD_LINKS);
  int K = vt->nsizeMax == 0 ? 0 : (noCache || vt->nsizeMax == 1) ? 1 : vt->nsizeMax == 2 ? 2 : 3;
  mrisAssert(vt->nsizeMax > 0);
  if (nlinks < 1) assertFailed(__FILE__, __LINE__, "ringLinks >= 2");
  const int cachedEnd[4] = {0, vt->vnum, vt->v2num, vt->v3num};
  const size_t cap = listCapacity;

  s.b[0] = 0;
  marks[vno] = 1;
  size_t c = 0;
  int lastRead = 0;
  for (int r = 1; r <= K && r <= nlinks; r++) {
    for (int i = cachedEnd[r - 1]; i < cachedEnd[r]; i++) {
      const int n = vt->v[i];
      if (ripped[n]) {
        K = r - 1;
        continue;
      }
      if (print) std::printf("  vnoCandidate:%d known to be in ring:%d\n", n, r);
      marks[n] = 1;
      if (c < cap) {
        vlist[c] = n;
        hops[c] = r;
      }
      c++;
    }
    s.b[r] = static_cast<int>(c);
    lastRead = r;
  }
  for (int r = lastRead + 1; r <= nlinks; r++) {
    const size_t from = std::min<size_t>(s.b[r - 2], cap), to = std::min<size_t>(s.b[r - 1], cap);
    for (size_t i = from; i < to; i++) {
      const int u = vlist[i];
      const VERTEX_TOPOLOGY &ut = mris->vertices_topology[u];
      for (int j = 0; j < ut.vnum; j++) {
        const int w = ut.v[j];
        if (ripped[w] || marks[w]) continue;
        if (print) std::printf("  vnoCandidate:%d is neighbour of vno:%d in ring:%d\n", w, u, r);
        marks[w] = 1;
        if (c < cap) {
          vlist[c] = w;
          hops[c] = r;
        }
        c++;
      }
    }
    s.b[r] = static_cast<int>(std::min(cap, c));
  }
  marks[vno] = 0;
  const size_t used = std::min(cap, c);
  for (size_t i = 0; i < used; i++) marks[vlist[i]] = 0;
  s.count = static_cast<int>(c);
  s.K = K;
  s.lastRing = std::max(lastRead, nlinks);
  return s;
}

// What the cache update of a vertex needs from its search.
// Left uninitialised by default, so that a table of them for every vertex
// costs nothing until each entry is written.
struct RingCacheUpdate {
  int count;
  int K;
  int lastRing;
  int b[4];
  explicit RingCacheUpdate(const RingSearch &r) : count(r.count), K(r.K), lastRing(r.lastRing), b{0, 0, 0, 0} {
    for (int i = 0; i < 4 && i <= r.lastRing; i++) b[i] = r.b[i];
  }
  RingCacheUpdate() = default;
};

// A vertex may not hold more neighbours than its counts can say.
void checkRingSize(int vno, const RingCacheUpdate &s, int R) {
  if (s.b[R] > MRIS_MAX_VERTEX_NEIGHBOURS)
    ErrorExit(ERROR_BAD_ARGUMENT, "vertex %d has %d neighbours within %d links, more than %d", vno, s.b[R], R,
              MRIS_MAX_VERTEX_NEIGHBOURS);
}

// The ring counts of a cache update, once the entries are in place.
void setRingCounts(MRIS *mris, int vno, const RingCacheUpdate &s, int R) {
  VERTEX_TOPOLOGY *vt = &mris->vertices_topology[vno];
  for (int j = s.K + 1; j <= R; j++) {
    if (j == 1) modVnum(mris, vno, s.b[1], true);
    if (j == 2) vt->v2num = static_cast<int16_t>(s.b[2]);
    if (j == 3) vt->v3num = static_cast<int16_t>(s.b[3]);
  }
  vt->nsizeMax = static_cast<uint8_t>(R);
  vt->nsizeMaxClock = mris->nsizeMaxClock;
  mrisAssert(vt->nsizeCur <= vt->nsizeMax);
  vt->vtotal = static_cast<int16_t>(s.b[vt->nsizeCur]);
}

// Ring-cache update of one vertex from a finished search.
void applyRingCache(MRIS *mris, int vno, const RingCacheUpdate &s, const int *vlist) {
  const int R = std::min(s.lastRing, 3);
  VERTEX_TOPOLOGY *vt = &mris->vertices_topology[vno];
  if (s.K < R) {
    checkRingSize(vno, s, R);
    resizeVertexV(mris, vno, s.b[R], s.b[s.K]);
    for (int i = s.b[s.K]; i < s.b[R]; i++) vt->v[i] = vlist[i];
    setRingCounts(mris, vno, s, R);
  }
}

// The neighbour block a cache update gives a vertex, made without touching
// the vertex: its first `keep` entries from the current block, the rest from
// the search (what resizeVertexV and the copy of the update leave).
int *newRingBlock(MRIS *mris, int vno, int keep, int size, const int *vlist) {
  // Rings only grow, to at most 3, so the arena holds a bounded count of them.
  int *v = static_cast<int *>(mrisListAlloc(mris, sizeof(int) * static_cast<size_t>(size)));
  if (!v) ErrorExit(ERROR_OUT_OF_MEMORY, "could not allocate %d neighbours for vertex %d", size, vno);
  const int *old = mris->vertices_topology[vno].v;
  if (old && keep > 0) std::memcpy(v, old, sizeof(int) * static_cast<size_t>(keep));
  for (int i = keep < 0 ? 0 : keep; i < size; i++) v[i] = vlist[i];
  return v;
}

[[noreturn]] void reportListOverflow(MRIS *mris, int vno, int nlinks, size_t listCapacity, int count) {
  std::printf("MRISfindNeighborsAtVertex: vno:%d has %d neighbours, but listCapacity is %ld\n", vno, count,
              static_cast<long>(listCapacity));
  std::vector<int> vlist(listCapacity ? listCapacity : 1), hops(listCapacity ? listCapacity : 1);
  searchRings(mris, vno, nlinks, listCapacity, vlist.data(), hops.data(), false, true);
  mrisCheckVertexVertexTopologyWkr(__FILE__, __LINE__, mris, true);
  assertFailed(__FILE__, __LINE__, "false");
}

}  // namespace

int MRISfindNeighborsAtVertex_new(MRIS *mris, int vno, int nlinks, size_t listCapacity, int *vlist,
                                  int *hops, bool noCache) {
  const RingSearch s = searchRings(mris, vno, nlinks, listCapacity, vlist, hops, noCache, false);
  if (static_cast<size_t>(s.count) > listCapacity) reportListOverflow(mris, vno, nlinks, listCapacity, s.count);
  if (!noCache) applyRingCache(mris, vno, RingCacheUpdate(s), vlist);
  return s.count;
}

int MRISfindNeighborsAtVertex_old(MRIS *mris, int vno, int nlinks, size_t listCapacity, int *vlist,
                                  int *hops) {
  if (mris->vertices[vno].ripflag) return 0;
  static bool once = true;
  if (once) {
    once = false;
    std::printf("%s:%d checking marks initially clear\n", __FILE__, __LINE__);
  }
  for (int n = 0; n < mris->nvertices; n++) mrisAssert(mris->vertices[n].marked == 0);
  const VERTEX_TOPOLOGY &vtr = mris->vertices_topology[vno];
  const VERTEX_TOPOLOGY *vt = &vtr;
  mris->vertices[vno].marked = -1;
  // The list must hold every entry written, so the capacity is checked here.
  auto roomFor = [&](int n) {
    if (static_cast<size_t>(n) > listCapacity) {
      std::printf("MRISfindNeighborsAtVertex: vno:%d has %d neighbours, but listCapacity is %ld\n", vno, n,
                  static_cast<long>(listCapacity));
      assertFailed(__FILE__, __LINE__, "false");
    }
  };
  roomFor(vt->vtotal);
  for (int i = 0; i < vt->vtotal; i++) {
    vlist[i] = vt->v[i];
    mris->vertices[vt->v[i]].marked = static_cast<int16_t>(i < vt->vnum ? 1 : i < vt->v2num ? 2 : 3);
  }
  int n;
  if (mris->nsize < nlinks) {
    n = vt->vtotal;
    for (int r = vt->nsizeCur + 1; r <= nlinks; r++) {
      const int end = n;
      for (int i = 0; i < end; i++) {
        const int u = vlist[i];
        if (mris->vertices[u].ripflag) continue;
        const VERTEX_TOPOLOGY &ut = mris->vertices_topology[u];
        for (int j = 0; j < ut.vnum; j++) {
          const int w = ut.v[j];
          if (mris->vertices[w].marked) continue;
          mris->vertices[w].marked = static_cast<int16_t>(r);
          roomFor(n + 1);
          vlist[n++] = w;
        }
      }
    }
  } else {
    mrisAssert(nlinks <= vt->nsizeCur);
    switch (nlinks) {
      case 1: n = vt->vnum; break;
      case 2: n = vt->v2num; break;
      case 3: n = vt->v3num; break;
      default: ErrorExit(ERROR_BAD_ARGUMENT, "MRISfindNeighborsAtVertex: nlinks=%d invalid", nlinks);
    }
  }
  for (int k = 0; k < n; k++) hops[k] = mris->vertices[vlist[k]].marked;
  mris->vertices[vno].marked = 0;
  for (int k = 0; k < std::max(n, static_cast<int>(vt->vtotal)); k++) mris->vertices[vlist[k]].marked = 0;
  return n;
}

int MRISfindNeighborsAtVertex(MRIS *mris, int vno, int nlinks, size_t listCapacity, int *vlist, int *hops) {
  static const bool envNew = std::getenv("MRISfindNeighborsAtVertex_new") != nullptr;
  static const bool envOld = std::getenv("MRISfindNeighborsAtVertex_old") != nullptr;
  const bool runOld = envOld;
  const bool runNew = !envOld || envNew;
  const bool compare = runOld && runNew;

  int resultOld = 0, resultNew = 0;
  if (runOld) resultOld = MRISfindNeighborsAtVertex_old(mris, vno, nlinks, listCapacity, vlist, hops);
  std::vector<int> cmpV, cmpH;
  if (runNew) {
    int *vl = vlist, *hl = hops;
    size_t cap = listCapacity;
    if (compare) {
      cmpV.assign(1024, 0);
      cmpH.assign(1024, 0);
      vl = cmpV.data();
      hl = cmpH.data();
      cap = 1024;
    }
    resultNew = MRISfindNeighborsAtVertex_new(mris, vno, nlinks, cap, vl, hl, false);
    if (nlinks <= 3) {
      const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
      const int check = std::min(resultNew, mrisVertexVSize(mris, vno));
      for (int i = 0; i < check; i++)
        if (vt.v[i] < 0 || vt.v[i] >= mris->nvertices) {
          std::printf("%s:%d Bad mris->vertices_topology[%d].v[%d]\n", __FILE__, __LINE__, vno, i);
          assertFailed(__FILE__, __LINE__, "false");
        }
    }
  }
  if (compare) {
    static bool first = true;
    static int laterTime = 0;
    laterTime++;
    if (first) {
      first = false;
      std::printf("%s:%dTesting MRISfindNeighborsAtVertex\n", __FILE__, __LINE__);
    }
    bool differ = false;
    if (resultOld != resultNew) {
      std::printf(" result_old:%d != result_new:%d\n", resultOld, resultNew);
      differ = true;
    }
    const int common = std::min(resultOld, resultNew);
    for (int i = 0; i < common; i++)
      if (vlist[i] != cmpV[i] || hops[i] != cmpH[i]) {
        std::printf(" vlist[%d] old:%d != new:%d  or  hops[%d] old:%d != new:%d\n", i, vlist[i], cmpV[i], i,
                    hops[i], cmpH[i]);
        differ = true;
      }
    if (differ) {
      std::printf("%s:%d laterTime:%d interestingLaterTime:%d\n", __FILE__, __LINE__, laterTime, laterTime);
      assertFailed(__FILE__, __LINE__, "false");
    }
  }
  return runOld ? resultOld : resultNew;
}

void MRISresetNeighborhoodSize(MRIS *mris, int nsize) {
  if (nsize >= 1 && nsize <= 3) {
    // Every vertex is set on its own and the counts are integers, so the
    // vertices may be split over the threads.
    long total = 0;
    int count = 0;
    const int nv = mris->nvertices;
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nv > 4096) schedule(static) \
    reduction(+ : total, count)
    for (int vno = 0; vno < nv; vno++) {
      if (mris->vertices[vno].ripflag) continue;
      MRIS_setNsizeCur(mris, vno, nsize);
      total += mris->vertices_topology[vno].vtotal;
      count++;
    }
    mris->nsize = static_cast<int8_t>(nsize);
    mris->avg_nbrs = count ? static_cast<float>(total) / count : 0.0f;
    return;
  }
  int newNsize = nsize;
  long total = 0;
  int count = 0;
  bool first = true;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    if (mris->vertices[vno].ripflag) continue;
    const VERTEX_TOPOLOGY *vt = &mris->vertices_topology[vno];
    mrisAssert(vt->nsizeMax > 0);
    if (nsize < 0 && first) newNsize = vt->nsizeMax;
    const int new_mris_nsize = newNsize;
    mrisAssert(new_mris_nsize == vt->nsizeMax);
    MRIS_setNsizeCur(mris, vno, vt->nsizeMax);
    first = false;
    total += vt->vtotal;
    count++;
  }
  mris->nsize = static_cast<int8_t>(newNsize);
  mris->avg_nbrs = count ? static_cast<float>(total) / count : 0.0f;
}

namespace {

// The result lists of the ring build hold 1024 vertices, as the searches of
// MRISsetNeighborhoodSizeAndDist; one more row always fits behind them.
constexpr int kRingListCapacity = 1024;
constexpr int kRingListRoom = kRingListCapacity + 2 * MRIS_MAX_VERTEX_FACES;

// Appends to ring, from c on, the unseen neighbours of ring[from..to), in
// order, without a branch per neighbour: unseen[w] is 1 until w is found,
// then 0. With Ahead, the rows of those found are fetched. Returns the new
// end, or stops early once it passes kRingListCapacity.
template <bool Ahead>
size_t expandRing(MrisOneRings::Rows rings, size_t from, size_t to, size_t c, uint8_t *unseen, int *ring) {
  for (size_t i = from; i < to && c <= static_cast<size_t>(kRingListCapacity); i++) {
    int n;
    const int *row = rings.row(ring[i], &n);
    for (const int *w = row, *end = row + n; w != end; ++w) {
      if (Ahead) rings.prefetch(*w);
      ring[c] = *w;
      c += unseen[*w];
      unseen[*w] = 0;
    }
  }
  return c;
}

// The cached search of 3 links from a vertex whose cache holds its 1-ring,
// on a surface without ripped vertices, with the 1-rings read from the
// block: ring r appends, for each vertex of ring r-1 in order, its unseen
// neighbours in order. Fills ring with the result and b[0..3] with the ring
// ends; false when more than kRingListCapacity were found.
//
// The rows are far apart in memory, so each is fetched ahead as soon as its
// vertex is known: the 2-ring's while it is found, the next vertex's 1-ring's
// (next, when given) at the start.
bool threeRings(MrisOneRings::Rows rings, int vno, int next, uint8_t *unseen, int *ring, int b[4]) {
  if (next >= 0) {
    int n;
    const int *row = rings.row(next, &n);
    for (int i = 0; i < n; i++) rings.prefetch(row[i]);
  }
  int n1;
  const int *own = rings.row(vno, &n1);
  unseen[vno] = 0;
  for (int i = 0; i < n1; i++) {
    ring[i] = own[i];
    unseen[own[i]] = 0;
  }
  const size_t c2 = expandRing<true>(rings, 0, n1, n1, unseen, ring);
  const size_t c3 = c2 > static_cast<size_t>(kRingListCapacity) ? c2 : expandRing<false>(rings, n1, c2, c2, unseen, ring);
  unseen[vno] = 1;
  for (size_t i = 0; i < c3; i++) unseen[ring[i]] = 1;
  b[0] = 0;
  b[1] = n1;
  b[2] = static_cast<int>(c2);
  b[3] = static_cast<int>(c3);
  return c3 <= static_cast<size_t>(kRingListCapacity);
}

}  // namespace

bool mrisBuildRingsFromOneRings(MRIS *mris, const MrisOneRings &rings) {
  const int nv = mris->nvertices;
  VERTEX_TOPOLOGY *topology = mris->vertices_topology;
  bool fits = true;
  long oneRings = 0;
  // A vertex's search reads only the 1-rings in the block, so each vertex's
  // record is written as soon as its own search is done.
#pragma omp parallel if (ROMP_if_parallel1(ROMP_LEVEL_HIGH)) reduction(&& : fits) reduction(+ : oneRings)
  {
    std::vector<uint8_t> unseen(static_cast<size_t>(nv), 1);
    std::vector<int> ring(kRingListRoom);
#pragma omp for schedule(static)
    for (int vno = 0; vno < nv; vno++) {
      int b[4];
      if (!threeRings(rings.rows(), vno, vno + 1 < nv ? vno + 1 : -1, unseen.data(), ring.data(), b)) {
        fits = false;
        continue;
      }
      VERTEX_TOPOLOGY &vt = topology[vno];
      if (b[3] > 0) {
        // Rings only grow, to at most 3, so the arena holds a bounded count of them.
        vt.v = static_cast<int *>(mrisListAlloc(mris, sizeof(int) * static_cast<size_t>(b[3])));
        if (!vt.v) ErrorExit(ERROR_OUT_OF_MEMORY, "could not allocate %d neighbours for vertex %d", b[3], vno);
        std::memcpy(vt.v, ring.data(), sizeof(int) * static_cast<size_t>(b[3]));
      }
      vt.v2num = static_cast<int16_t>(b[2]);
      vt.v3num = static_cast<int16_t>(b[3]);
      vt.nsizeMax = 3;
      vt.nsizeMaxClock = mris->nsizeMaxClock;
      vt.vtotal = static_cast<int16_t>(b[vt.nsizeCur]);
      oneRings += vt.vtotal;
    }
  }
  if (!fits) return false;
  // The 1-rings stay in use, as MRISresetNeighborhoodSize(mris, 1) leaves them.
  mris->max_nsize = 3;
  mris->nsize = 1;
  mris->avg_nbrs = nv ? static_cast<float>(oneRings) / nv : 0.0f;
  return true;
}

void MRISsetNeighborhoodSizeAndDist(MRIS *mris, int nsize) {
  mrisAssert(1 <= nsize && nsize < 4);
  if (mris->max_nsize < nsize) {
    // Every search reads only the 1-rings of other vertices, and the cache
    // update keeps each vertex's unripped 1-ring in order, so the searches can
    // run first (in parallel) and the caches be updated afterwards with the
    // same result as vertex by vertex. Each search puts its result straight
    // into the vertex's new neighbour block, which the update then installs;
    // the replaced blocks are freed on one thread, since the thread that
    // made them would otherwise take every free under its allocator lock.
    const int nv = mris->nvertices;
    const bool parallel = ROMP_if_parallel1(ROMP_LEVEL_HIGH);
    // Per-vertex tables, filled (and so first touched) by the threads.
    const size_t n = static_cast<size_t>(nv > 0 ? nv : 1);
    const std::unique_ptr<int8_t[]> ripflags(new int8_t[n]);
    const std::unique_ptr<RingCacheUpdate[]> found(new RingCacheUpdate[n]);
    const std::unique_ptr<int *[]> blocks(new int *[n]);
#pragma omp parallel if (parallel)
    {
#pragma omp for schedule(static)
      for (int vno = 0; vno < nv; vno++) {
        ripflags[vno] = mris->vertices[vno].ripflag;
        blocks[vno] = nullptr;
      }
      std::vector<int> vlist(1024), hops(1024);
#pragma omp for schedule(static)
      for (int vno = 0; vno < nv; vno++) {
        if (ripflags[vno]) continue;
        const RingCacheUpdate s(
            searchRings(mris, vno, nsize, 1024, vlist.data(), hops.data(), false, false, ripflags.get()));
        found[vno] = s;
        if (static_cast<size_t>(s.count) > 1024) continue;
        const int R = std::min(s.lastRing, 3);
        if (s.K < R && s.b[R] > 0) blocks[vno] = newRingBlock(mris, vno, s.b[s.K], s.b[R], vlist.data());
      }
    }
    for (int vno = 0; vno < nv; vno++)
      if (!ripflags[vno] && found[vno].count > 1024) reportListOverflow(mris, vno, nsize, 1024, found[vno].count);
#pragma omp parallel for if (parallel) schedule(static)
    for (int vno = 0; vno < nv; vno++) {
      if (ripflags[vno]) continue;
      const RingCacheUpdate &s = found[vno];
      const int R = std::min(s.lastRing, 3);
      if (s.K >= R) continue;
      checkRingSize(vno, s, R);
      if (blocks[vno]) {
        std::swap(mris->vertices_topology[vno].v, blocks[vno]);
        if (mris->vertices[vno].dist) mrisGrowDistForRings(mris, vno, s.b[R]);
      }
      setRingCounts(mris, vno, s, R);
    }
    for (int vno = 0; vno < nv; vno++) mrisListFree(mris, blocks[vno]);
    MRISresetNeighborhoodSize(mris, nsize);
    mris->max_nsize = static_cast<int8_t>(nsize);
  } else {
    MRISresetNeighborhoodSize(mris, nsize);
  }
  mrisAssert(mris->nsize == nsize);
  if (mris->dist_nsize < nsize) {
    const bool origToo = (mris->dist_alloced_flags & 2) != 0;
    mrisComputeVertexDistances(mris);
    if (origToo) mrisComputeOriginalVertexDistances(mris);
    mrisAssert((!(mris->dist_alloced_flags & 1)) || (mris->dist_nsize >= nsize));
    mrisAssert((!(mris->dist_alloced_flags & 2)) || (mris->dist_orig_nsize >= nsize));
  }
  if (mris->dist_alloced_flags & 1)
    mrisAssert(mris->dist_nsize >= nsize);
  else
    mrisAssert(mris->dist_nsize == 0);
}
