// Metric properties of a surface: neighbour distances, face and vertex
// normals with the repair of degenerate normals, areas, corner angles, the
// bounding box, distance statistics and the orientation of planes and
// ellipsoids; saved position sets, single-vertex moves, the clone and the
// average radius.
//
// MRIScomputeMetricProperties recomputes everything from the current
// positions. Its default path copies the geometry into a structure of arrays
// (MRIS_MP), computes there and writes back; with
// KORTIQ_OLD_MRIScomputeMetricProperties set it works on the record directly,
// and with KORTIQ_NEW_MRIScomputeMetricProperties set as well both run and the
// results are compared. Parallel loops give results that do not depend on the
// number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mrisurf_base.h"

// ---------------------------------------------------------------------------
// Neighbour distances.

// The dist (dist_orig) lists of every unripped vertex from the current
// (original) positions, straight or along the sphere as status (orig_status)
// says; sets dist_nsize (dist_orig_nsize) to nsize. Returns 0.
int mrisComputeVertexDistances(MRIS *mris);
int mrisComputeOriginalVertexDistances(MRIS *mris);

// True when every stored distance equals a freshly computed one exactly, or
// nothing is stored.
bool mrisCheckDist(const MRIS *mris);
bool mrisCheckDistOrig(const MRIS *mris);

// ---------------------------------------------------------------------------
// Metric properties.

// Number of MRIScomputeMetricProperties calls so far (shown in comparisons).
extern int count_MRIScomputeMetricProperties_calls;

// Recomputes every metric property of the surface; returns 0.
int MRIScomputeMetricProperties(MRIS *mris);

// The first metric properties of a surface whose normals and distances were
// never computed (a fresh read), as MRIScomputeNormals followed by
// MRIScomputeMetricProperties would give them, computing each value once.
// Returns false, with the surface's distance lists released and only its
// face areas, angles and normals written (which those two calls write
// again), when some vertex normal is degenerate (those two calls then move
// it) or one of the environment switches above is set: the caller makes the
// two calls.
bool mrisComputeFirstMetricProperties(MRIS *mris);

// Face normals (raw), vertex normals and areas with the repair of degenerate
// normals; marks the vertices of ripped faces with border = 1. Returns 0.
int MRIScomputeNormals(MRIS *mris);

// Unit corner normal of face fno at corner n.
void mrisNormalFace(MRIS *mris, int fno, int n, float norm[3]);

// The face-normal cache: store a normal (as given) or an original area, and
// read an entry.
void setFaceNorm(const MRIS *mris, int fno, float nx, float ny, float nz);
void setFaceOrigArea(const MRIS *mris, int fno, float orig_area);
FaceNormCacheEntry const *getFaceNorm(const MRIS *mris, int fno);

// Bounding box and centre of all vertices.
void mrisComputeSurfaceDimensions(MRIS *mris);

// Face areas, unit face normals, corner angles, total_area and the areas of the
// unripped vertices. Returns 0.
int MRIScomputeTriangleProperties(MRIS *mris);

// Mean 1-ring neighbour distance (also stored as avg_vertex_dist); the
// standard deviation goes to *std when std is given.
double MRIScomputeAvgInterVertexDist(MRIS *mris, double *std);
void mrisSetAvgInterVertexDist(MRIS *mris, double value);

// Orients planes (faces towards +z) and ellipsoids (faces away from the
// origin) and sums total, negative and negative original areas. Returns 0.
int mrisOrientSurface(MRIS *mris);
int mrisOrientPlane(MRIS *mris);
int MRISupdateEllipsoidSurface(MRIS *mris);

// ---------------------------------------------------------------------------
// Structure-of-arrays working copy of a surface's geometry.

struct MRIS_MP {
  MRIS *mris;
  MRIS_Status status;
  MRIS_Status orig_status;
  int nvertices;
  int nfaces;
  int8_t nsize;
  int8_t dist_nsize;
  double radius;
  VERTEX_TOPOLOGY *vertices_topology;  // shared with the surface

  // per face
  int (*f_v)[VERTICES_PER_FACE];
  int8_t *f_ripflag;
  float *f_orig_area;
  float (*f_orig_angle)[VERTICES_PER_FACE];
  int8_t *f_normSet;
  float (*f_normal)[3];
  float *f_area;
  float (*f_angle)[VERTICES_PER_FACE];

  // per vertex
  int8_t *v_ripflag;
  int *v_vsize;
  float *v_x, *v_y, *v_z;
  float *v_whitex, *v_whitey, *v_whitez;
  float *v_pialx, *v_pialy, *v_pialz;
  float *v_wnx, *v_wny, *v_wnz;
  float *v_cx, *v_cy, *v_cz;
  float *v_curv;
  float *v_origarea;
  float *v_area;
  float *v_nx, *v_ny, *v_nz;
  int *v_fno;
  int8_t *v_border;
  int8_t *v_neg;  // only for MRIS_PLANE
  float **v_dist;
  int *v_dist_capacity;
  float **v_dist_storage;

  // One block holds every array above; blockBytes is its size.
  void *block;
  size_t blockBytes;

  // outputs for the surface
  float xlo, ylo, zlo, xhi, yhi, zhi;
  float xctr, yctr, zctr;
  float total_area, neg_area, neg_orig_area;
  double avg_vertex_area, avg_vertex_dist, std_vertex_dist;
};

// Sets every field to zero or null.
void MRISMP_ctr(MRIS_MP *mp);
// Frees what the record owns and zeroes it again. The block of arrays is kept
// for the next record loaded from a surface of the same or a smaller size.
void MRISMP_dtr(MRIS_MP *mp);
// Empties the record and loads the inputs of the computation from the surface.
void MRISMP_load(MRIS_MP *mp, MRIS *mris);
// Computes every metric property on the record; returns 0.
int MRIScomputeMetricProperties(MRIS_MP *mp);
// Writes the results back (checkOnly false) or compares them with the surface,
// printing each difference (checkOnly true).
void MRISMP_unload(MRIS *mris, MRIS_MP *mp, bool checkOnly);

// ---------------------------------------------------------------------------
// Position sets, single moves, radius and clone.

#define ORIGINAL_VERTICES 0
#define TMP_VERTICES 2
#define CANONICAL_VERTICES 3
#define SET5_VERTICES 5
#define SET6_VERTICES 6
#define PIAL_VERTICES 7
#define SET8_VERTICES 8
#define WHITE_VERTICES 9
#define TARGET_VERTICES 10
#define SET11_VERTICES 11

// Copies the current positions of every vertex into the set `which`; an
// invalid selector fails an assertion. Returns 0.
int MRISsaveVertexPositions(MRIS *mris, int which);
int MRISstoreCurrentPositions(MRIS *mris);

// Makes the current positions the original ones (detaching dist_orig).
void MRISsetOriginalXYZfromXYZ(MRIS *mris);

// Sets one vertex's current position; reports a probable logic error when
// distance lists are attached (*reported says whether it was printed).
void MRISsetXYZwkr(MRIS *mris, int vno, float x, float y, float z, const char *file, int line,
                   bool *reported);
#define MRISsetXYZ(MRIS_, VNO_, X_, Y_, Z_) \
  MRISsetXYZwkr((MRIS_), (VNO_), (X_), (Y_), (Z_), __FILE__, __LINE__, nullptr)

// radius (rounded to a whole number) and every vertex's theta and phi from
// the canonical positions. Returns 0.
int MRIScomputeCanonicalCoordinates(MRIS *mris);

// Mean distance of the current (canonical) positions from the centre of their
// bounding box; NaN for an empty surface.
double MRISaverageRadius(MRIS *mris);
double MRISaverageCanonicalRadius(MRIS *mris);

// A new surface copying the geometry, topology, faces and summary of src.
// The talairach objects and the volume geometry are shared with src.
// No memory ends the process (ErrorExit -2).
MRIS *MRISclone(const MRIS *src);

// ------------------------------------------------ transforms and stored metrics
struct LINEAR_TRANSFORM_ARRAY;

// Moves the surface into the space of a transform file: the transform is
// used forward when its source geometry is the surface's, inverted when its
// destination is, converted to a registration matrix and applied; a
// mirroring transform reverses the faces. The surface's geometry becomes the
// transform's destination. Sets vg_isEqual_Threshold to 0.001 for good.
// 0 when transformed; 1 (after a printout of both geometries) when the
// transform fits neither, the surface unchanged. The caller's transform is
// not modified. Metric properties are left stale.
int MRISltaMultiply(MRIS *mris, const LINEAR_TRANSFORM_ARRAY *lta);

// Every vertex position p (ripped ones too) becomes the first three
// components of M (p, 1); detaches the dist lists. Returns 0.
int MRISmatrixMultiply(MRIS *mris, MATRIX *M);

// Swaps the first and third corner of every face and updates the corner
// indices of the vertices' face lists.
void reverseFaceOrder(MRIS *mris);

// Copies the current vertex areas, distances, face areas and angles and the
// total area into their original counterparts (unripped vertices and faces).
void MRISstoreMetricProperties(MRIS *mris);

// niterations times replaces every unripped vertex normal by the normalised
// mean of its own and its unripped 1-ring neighbours' normals. Returns 0.
int MRISsmoothSurfaceNormals(MRIS *mris, int niterations);
