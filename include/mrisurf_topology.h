// Surface topology: the 1-ring of every vertex built from the faces, face
// attachment, the consistency check of the neighbour lists, and the 2- and
// 3-rings cached in each vertex's neighbour list.
#pragma once

#include <cstddef>

#include "mrisurf_base.h"

// Largest number of links a neighbourhood search may ask for.
#define MRIS_MAX_NEIGHBORHOOD_LINKS 50

// Counts the faces of every vertex into counts (nvertices entries). Returns
// ERROR_OK, or ERROR_BAD_ARGUMENT with a report of the first fault in face
// order: a face naming a vertex outside 0..nvertices-1, or a vertex in more
// than MRIS_MAX_VERTEX_FACES faces.
int mrisCountVertexFaces(const MRIS *mris, int *counts);

// Fills every vertex's face list (f, n, num) from the faces, corner 0, 1, 2 of
// each face in face order. Returns ERROR_OK, or ERROR_BAD_ARGUMENT (nothing
// changed) when a face names a vertex outside 0..nvertices-1 or a vertex would
// have more than MRIS_MAX_VERTEX_FACES faces.
int mrisBuildFaceLists(MRIS *mris);

// Builds the 1-ring of every vertex and avg_nbrs. The environment variable
// mrisCompleteTopology_new (read once) selects the attachment form, otherwise
// the face-list builder runs. Returns ERROR_OK, or ERROR_BAD_ARGUMENT with a
// report and nothing changed when a face names a vertex out of range or a
// face list names a face or corner out of range. A face missing from one of
// its corners' face lists ends the process (ErrorExit -4).
int mrisCompleteTopology(MRIS *mris);
int mrisCompleteTopology_old(MRIS *mris);
int mrisCompleteTopology_new(MRIS *mris);

// Sets vnum to (clear ? 0 : vnum) + add and returns it. A count beyond
// MRIS_MAX_VERTEX_NEIGHBOURS ends the process (ErrorExit -4).
int16_t modVnum(MRIS *mris, int vno, int add, bool clear);

// Adds face fno with the given corners to the adjacency, and to the corners'
// face lists when the face is still blank. Out-of-range numbers and a third
// face on an edge fail assertions.
void mrisAttachFaceToVertices(MRIS *mris, int fno, int vno0, int vno1, int vno2);

// False when attaching a face to these corners would give an edge a third face.
bool mrisCanAttachFaceToVertices(MRIS *mris, int vno0, int vno1, int vno2);

// Number of corners equal to other over the faces of vno.
int mrisCountAttachedFaces(MRIS *mris, int vno, int other);

// Records at which corner of face fno the vertex vno sits.
void mrisSetVertexFaceIndex(MRIS *mris, int vno, int fno);

// Number of vertices (faces) whose ripflag is 0.
int MRISvalidVertices(MRIS *mris);
int mrisValidFaces(MRIS *mris);

// Consistency check of the neighbour lists; true when nothing was reported.
// Runs when always is set, KORTIQ_always_check_vv is set, or the rate limiter
// lets this call site through.
bool mrisCheckVertexVertexTopologyWkr(const char *file, int line, MRIS *mris, bool always);
#define mrisCheckVertexVertexTopology(MRIS_) \
  mrisCheckVertexVertexTopologyWkr(__FILE__, __LINE__, (MRIS_), false)

// The vertices within nlinks links of vno (itself excluded), ring by ring, into
// vlist with their hop counts in hops (at most listCapacity each); returns their
// number. Caches rings 1-3 in the vertex. The environment variables
// MRISfindNeighborsAtVertex_new / _old (read once) select the search.
int MRISfindNeighborsAtVertex(MRIS *mris, int vno, int nlinks, size_t listCapacity, int *vlist,
                              int *hops);
int MRISfindNeighborsAtVertex_new(MRIS *mris, int vno, int nlinks, size_t listCapacity,
                                  int *vlist, int *hops, bool noCache);
int MRISfindNeighborsAtVertex_old(MRIS *mris, int vno, int nlinks, size_t listCapacity,
                                  int *vlist, int *hops);

// Selects which cached rings (0-3) of a vertex are in use and sets vtotal.
void MRIS_setNsizeCur(MRIS *mris, int vno, int nsize);

// Sets nsizeCur of every unripped vertex, the surface's nsize and avg_nbrs.
void MRISresetNeighborhoodSize(MRIS *mris, int nsize);

// Makes rings 1..nsize (1-3) cached and in use on every vertex and the
// distance lists valid for them.
void MRISsetNeighborhoodSizeAndDist(MRIS *mris, int nsize);

// Resizes the vertex's neighbour list to newSize entries, zeroing entries
// keep..newSize-1, and grows its dist list to match.
void resizeVertexV(MRIS *mris, int vno, int newSize, int keep);
