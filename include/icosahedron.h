// Icosahedral tessellations of the sphere: the icosahedron text file and the
// surface built from it.
#pragma once

#include "mrisurf_base.h"

struct IC_VERTEX {
  float x, y, z;
};

struct IC_FACE {
  int vno[3];  // 1-based corner vertex numbers
};

struct ICOSAHEDRON {
  int nvertices;
  int nfaces;
  IC_VERTEX *vertices;
  IC_FACE *faces;
};

// Reads an icosahedron text file (vertex count, vertex lines, face count,
// face lines; entries a file does not give stay 0). Null after a report
// (ERROR_NO_SUCH_FILE) when the file cannot be opened, or (ERROR_BAD_FILE_DATA)
// when a count is negative or larger than the file, or a vertex or face
// number lies outside its list.
ICOSAHEDRON *read_icosahedron(const char *fname);

// Frees *pico with its arrays and nulls the pointer.
void ICOfree(ICOSAHEDRON **pico);

// A surface of the icosahedron scaled by radius, with room for max_vertices
// vertices and max_faces faces, face lists, 1-rings, metric properties and
// its average radius; the record's faces have their second and third corner
// swapped. Null after a report (ERROR_BAD_FILE_DATA) when a face corner lies
// outside 1..nvertices or a vertex has more faces than its count holds.
MRIS *ICOtoScaledMRIS(ICOSAHEDRON *ico, int max_vertices, int max_faces, double radius);

// read_icosahedron, then ICOtoScaledMRIS with pct times the counts as
// capacities; null after a report when either fails.
MRIS *ICOreadOverAlloc(const char *fname, double pct, double radius);
