// The surface record MRIS: vertices, per-vertex neighbourhoods, faces and the
// summary of the mesh; allocation and growth of its arrays and the per-vertex
// distance lists.
//
// Positions are surface RAS in millimetres; vertex and face numbers are 0-based.
// The normal of a face is (p1 - p0) x (p2 - p0), so a correctly oriented face
// lists its corners counter-clockwise seen from outside. Surfaces are never
// freed: a surface lives until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>

// Types owned by other parts of the library; a surface only holds pointers.
struct MATRIX;
struct LINEAR_TRANSFORM_ARRAY;
struct COLOR_TABLE;
struct VOL_GEOM;

// Kind of a surface (stored as an int).
enum MRIS_Status : int {
  MRIS_SURFACE = 0,
  MRIS_PATCH = 1,
  MRIS_PLANE = 2,
  MRIS_ELLIPSOID = 3,
  MRIS_SPHERE = 4,
  MRIS_PARAMETERIZED_SPHERE = 5,
  MRIS_RIGID_BODY = 6,
  MRIS_SPHERICAL_PATCH = 7,
  MRIS_UNORIENTED_SPHERE = 8,
  MRIS_PIAL_SURFACE = 9
};

#define VERTICES_PER_FACE 3

// Largest face count per vertex and neighbour count per vertex the count
// fields (`num` 8-bit, `vnum`..`vtotal` 16-bit) can hold.
#define MRIS_MAX_VERTEX_FACES 255
#define MRIS_MAX_VERTEX_NEIGHBOURS 32767

// Neighbourhood record of one vertex.
struct VERTEX_TOPOLOGY {
  int *f;                 // faces of the vertex (num entries)
  uint8_t *n;             // corner (0..2) of f[i] at which this vertex sits
  int *v;                 // neighbours ring by ring: 1-ring, 2-ring, 3-ring
  int16_t vnum;           // size of the 1-ring
  int16_t v2num;          // size of rings 1-2
  int16_t v3num;          // size of rings 1-3
  int16_t vtotal;         // neighbours in use: rings 1..nsizeCur
  int16_t nsizeMaxClock;  // surface clock when the ring cache was last extended
  uint8_t nsizeMax;       // rings held in v (0-3)
  uint8_t nsizeCur;       // rings in use (<= nsizeMax)
  uint8_t num;            // number of faces
};

// Vertex record.
struct vertex_type_ {
  float *dist;  // distances to the first vtotal neighbours, or null
  float *dist_orig;
  int dist_capacity;
  int dist_orig_capacity;
  float x, y, z;
  float origx, origy, origz;
  float nx, ny, nz;
  float wnx, wny, wnz;
  float dx, dy, dz;
  float tdx, tdy, tdz;
  float curv, curvbak;
  float val, imag_val;
  float cx, cy, cz;
  float tx, ty, tz;
  float set8x, set8y, set8z;
  float targetx, targety, targetz;
  float pialx, pialy, pialz;
  float whitex, whitey, whitez;
  float set11x, set11y, set11z;
  float set5x, set5y, set5z;
  float set6x, set6y, set6z;
  float nc, val2, valbak, val2bak, stat;
  int undefval;
  float fieldsign, fsmask, d;
  int annotation;
  float area, origarea, group_avg_area;
  float K, H, k1, k2, mean;
  float theta, phi;  // canonical coordinates (MRIScomputeCanonicalCoordinates)
  int fno;
  int16_t marked, marked2, marked3;
  int8_t neg;
  int8_t border;
  int8_t ripflag;
};
typedef vertex_type_ VERTEX;

struct FACE {
  int v[VERTICES_PER_FACE];
  float area;
  float angle[VERTICES_PER_FACE];
  float orig_angle[VERTICES_PER_FACE];
  int8_t ripflag;
};

// Cached unit normal and original area of a face.
struct FaceNormCacheEntry {
  float nx, ny, nz;
  float orig_area;
};

// Blocks of memory a surface owns, from which the per-vertex lists are cut.
struct MRIS_LIST_ARENA;

struct MRIS {
  int nverticesFrozen;
  int nvertices;
  int nfaces;
  VERTEX_TOPOLOGY *vertices_topology;
  vertex_type_ *vertices;
  float **dist_storage;
  float **dist_orig_storage;
  FACE *faces;
  FaceNormCacheEntry *faceNormCacheEntries;
  uint8_t *faceNormDeferredEntries;  // bit 0: normal pending, bit 1: orig area pending
  float xctr, yctr, zctr;
  float xlo, ylo, zlo, xhi, yhi, zhi;
  float curv_max, curv_min;
  float total_area;
  double avg_vertex_area;
  double avg_vertex_dist;
  double std_vertex_dist;
  float orig_area;
  float neg_area;
  float neg_orig_area;
  int hemisphere;
  LINEAR_TRANSFORM_ARRAY *talairach_lta;
  MATRIX *sras_to_tal_sras;
  MATRIX *tal_sras_to_sras;
  int talairach_loaded;
  double radius;
  char fname[1024];
  MRIS_Status status;
  MRIS_Status orig_status;
  int patch;
  int8_t nsize;
  int8_t vtotal_may_exceed;
  int16_t nsizeMaxClock;
  int8_t max_nsize;
  int8_t dist_nsize;
  int8_t dist_orig_nsize;
  uint8_t dist_alloced_flags;  // bit 0: dist lists in use, bit 1: dist_orig lists
  float avg_nbrs;
  int file_kind;
  int max_vertices;
  int max_faces;
  char subject_name[1024];
  COLOR_TABLE *ctab;
  int real_ras;
  VOL_GEOM *vg;  // geometry of the volume the surface belongs to, or null
  char *cmdlines[1000];
  int ncmds;
  float group_avg_surface_area;
  int group_avg_area_loaded;
  MRIS_LIST_ARENA *listArena;  // per-vertex lists cut from surface-owned blocks, or null
};
typedef MRIS MRI_SURFACE;

// MRISoverAlloc(nvertices, nfaces, nvertices, nfaces).
MRIS *MRISalloc(int nvertices, int nfaces);

// A new zeroed surface with room for max_vertices/max_faces and nvertices/nfaces
// in use. No memory for the record ends the process (ErrorExit -2).
MRIS *MRISoverAlloc(int max_vertices, int max_faces, int nvertices, int nfaces);

// Zeroes every field of the record and allocates its arrays; nsize and
// max_nsize become 1.
void MRISctr(MRIS *mris, int max_vertices, int max_faces, int nvertices, int nfaces);

// Allocates vertex and face arrays of at least the given capacities; returns
// the result of MRISreallocFaces.
int MRISoverAllocVerticesAndFaces(MRIS *mris, int max_vertices, int max_faces, int nvertices,
                                  int nfaces);

// Grows the vertex arrays (capacity never shrinks) and sets nvertices; new
// records are zero. Returns 1, or 0 when memory ran out (vertices is then null).
int MRISreallocVertices(MRIS *mris, int max_vertices, int nvertices);

// Sets the face capacity (it may shrink) and nfaces; new records are zero.
// Returns 1.
int MRISreallocFaces(MRIS *mris, int max_faces, int nfaces);

// MRISreallocFaces(mris, nfaces, nfaces).
int MRISallocateFaces(MRIS *mris, int nfaces);

// Sets nfaces within the current capacity.
void MRISgrowNFaces(MRIS *mris, int nfaces);

// Distance-list capacity a vertex needs: its cached ring size or vtotal.
int mrisVertexVSize(const MRIS *mris, int vno);

// Gives the vertex a zeroed dist (dist_orig) list of its ring size, reusing
// the block it retained.
void MRISmakeDist(MRIS *mris, int vno);
void MRISmakeDistOrig(MRIS *mris, int vno);

// Grows the vertex's dist list to at least n entries (and its ring size),
// keeping existing distances and zeroing entries from vtotal on.
void MRISgrowDist(MRIS *mris, int vno, int n);
// MRISgrowDist for a ring growth of the neighbourhood size: the grown list is
// an arena piece.
void mrisGrowDistForRings(MRIS *mris, int vno, int n);

// Installs block (capacity floats, which must not be below the current
// capacity) as the vertex's dist list and retained block; the old retained
// block is freed.
void mrisSetDist(MRIS *mris, int vno, float *block, int capacity);

// A block of n floats for a later mrisSetDist: a new block when the vertex has
// a dist list, else its retained block (taken from it) resized to n.
float *mrisStealDistStore(MRIS *mris, int vno, int n);

// Per-vertex lists (f, n, v, dist, dist_orig, and the retained distance
// blocks) are either separate heap blocks or pieces of the surface's list
// arena. A surface's first lists are cut from the arena: hundreds of
// thousands of small heap blocks, made on several threads, cost more than
// the work that fills them. Lists made again later come from the heap, so
// the arena never grows beyond one list of each kind per vertex and ring
// size. Every free and resize of a per-vertex list goes through these
// functions.
//
// A piece of at least `bytes` bytes from the arena, safe to call from several
// threads at once; null for 0 bytes or when no memory is left.
void *mrisListAlloc(MRIS *mris, size_t bytes);
// Frees a list, whether an arena piece (a no-op beyond marking it unused)
// or a heap block.
void mrisListFree(MRIS *mris, void *p);
// realloc for a per-vertex list: the contents up to the smaller size are
// kept; an arena piece is replaced by a heap block.
void *mrisListRealloc(MRIS *mris, void *p, size_t bytes);
// A new arena piece of `bytes` bytes holding p's contents up to the smaller
// size; p is freed. For lists that grow a bounded number of times, like the
// rings, which only grow to 3.
void *mrisListMove(MRIS *mris, void *p, size_t bytes);
// The usable size of a list, in bytes.
size_t mrisListCapacity(const MRIS *mris, const void *p);
// Whether p is a piece of the surface's list arena, and the bytes the arena
// has taken from the kernel (0 without an arena).
bool mrisListIsArenaPiece(const MRIS *mris, const void *p);
size_t mrisListArenaBytes(const MRIS *mris);
// Frees every vertex's lists and the arena.
void mrisReleaseVertexLists(MRIS *mris);

// Detaches every dist (dist_orig) list; the blocks are kept for reuse.
void MRISfreeDistsButNotOrig(MRIS *mris);
void MRISfreeDistOrigs(MRIS *mris);

// 1 for the kinds whose neighbour distances run along the sphere, else 0.
int MRIS_Status_distanceFormula(MRIS_Status status);

// The process-wide fix_vertex_area setting (1: vertex area is a third of its
// faces' areas).
int MRISgetFixVertexAreaValue();

// Global settings of the metric code; never changed.
extern int fix_vertex_area;
extern int UnitizeNormalFace;
