// Surface files by name: the type of a surface file name, the read dispatch
// with the completion every reader's surface gets (face lists, topology,
// distances, metric properties, talairach transform, group-average area),
// the write dispatch, and the toolset's binary triangle and quad files with
// their tagged trailer.
//
// Binary triangle file (big-endian): magic 0xFFFFFE, "created by %s on %s\n\n",
// int32 vertex and face counts, float32 x y z per vertex, int32 v0 v1 v2 per
// face, then tagged chunks: real-RAS flag (id 2), volume geometry text block
// (id 20), group-average area (id 32, float32) and one chunk per command line
// (id 3). Quad files: magic 0xFFFFFD (float coordinates) or 0xFFFFFF (int16
// hundredths of a millimetre), or no magic (old files with per-vertex face
// lists); 3-byte counts and vertex numbers, four vertices per quad.
#pragma once

#include <cstdio>

#include "mrisurf_base.h"
#include "tags.h"

// Surface file-name types (MRISfileNameType).
#define SURFFMT_BINARY 0
#define SURFFMT_ASCII 1
#define SURFFMT_GEO 2
#define SURFFMT_QVX 3
#define SURFFMT_ICO 4
#define SURFFMT_VTK 5
#define SURFFMT_STL 6
#define SURFFMT_GIFTI 7
#define SURFFMT_ANNOT 8
#define SURFFMT_VOLUME 9

// Magic numbers of the binary surface files (first three bytes).
#define TRIANGLE_FILE_MAGIC 0xFFFFFE
#define QUAD_FILE_MAGIC_FLOAT 0xFFFFFD
#define QUAD_FILE_MAGIC_INT16 0xFFFFFF

// Most command lines a surface keeps.
#define MRIS_MAX_CMDLINES 1000

// The type of a surface file name: SURFFMT_VOLUME for a name ending in a
// volume extension, else by the suffix after the last '.' of the file part
// ("ASC", "GEO", "TRI"/"ICO", "VTK", "STL", "GII", "QVX"/"QVZ", "ANNOT", any
// case), SURFFMT_BINARY for anything else.
int MRISfileNameType(const char *fname);

// Reads and completes a surface (MRISreadOverAlloc with factor 1), then builds
// rings and distances up to the third ring and sets the ring size back to 1.
// Null when the read failed (the reason has been reported).
MRIS *MRISread(const char *fname);

// Reads a surface with room for pct times its vertices and faces and completes
// it. Null (reported) for an unreadable, truncated or inconsistent file, and
// for one without vertices or faces (refused before completion); a
// native-volume suffix ends the process (ErrorExit -5).
MRIS *MRISreadOverAlloc(const char *fname, double pct);
MRIS *MRISreadOverAlloc_new(const char *fname, double pct);

// 1 when the name ends in an extension only volume files carry (".nii",
// ".nii.gz", ".qvz", ".mnc", ".img", ".hdr", ".nrrd", ".BRIK", ".m3z",
// ".gca" and every other of the volume format table, in any case) after a
// file name of at least one character: IDisVolumeOnlyName; else 0.
int MRISisVolumeName(const char *fname);

// Writes the surface in the format its name selects: binary names (also
// annot suffixes) get a triangle file when file_kind is 3, else a quad file;
// GIFTI names get a GIFTI surface. Returns 0, or the writer's error
// (reported): -4 for a volume file name (MRISisVolumeName), which would pass
// a surface off as a volume; -5 when the file cannot be created or a write,
// flush or close fails. Every writer writes under a
// temporary name and renames over fname once complete, so a failure leaves
// an earlier file of that name as it was.
int MRISwrite(MRIS *mris, const char *fname);
int MRISwrite_new(MRIS *mris, const char *fname);

// Loads the talairach transform "<dir>/../mri/transforms/talairach.xfm"
// beside the surface. Returns 0 when loaded, -1 when there is none or it
// cannot be read (this build has no transform reader: -1, with a report
// when the file exists).
int MRISreadTransform(MRIS *mris, const char *fname);
int mrisReadTransform(MRIS *mris, const char *fname);

// Writes the named per-vertex fields as the frames of one volume with a voxel
// per vertex (frame k holds fields[k]); returns MRIwrite's result, -4
// (reported) for a field count below 1. A field that cannot be copied ends
// the process with status 1.
int MRISwriteField(MRIS *mris, const char **fields, int nfields, const char *fname);

// Writes a binary triangle file; 0, or -5 (reported) when the file cannot be
// created or a write, flush or close fails.
int MRISwriteTriangularSurface(MRIS *mris, const char *fname);

// Writes a quad file with float coordinates, consecutive faces that share an
// edge in opposite directions paired into one quad, a lone face (a, b, c) as
// (a, b, b, c). 0, or -5 (reported) when the file cannot be created, a write
// fails or the surface has more vertices or quads than 3-byte numbers hold.
int MRISwriteQuadSurface(MRIS *mris, const char *fname);

// Frees a surface that a reader gives up on, with everything hung on it
// (topology, distances, command lines, geometry, transforms, colour table);
// null is ignored. For the readers' failure paths: the toolset otherwise
// keeps the surfaces it reads.
void mrisDiscardSurface(MRIS *mris);

// The triangle-file branch of the binary reader: a surface with faces and
// trailer but not completed; null (reported) for an unreadable, truncated or
// inconsistent file.
MRIS *mrisReadTriangleFile(const char *fname, double pct);

// True when faces t1 and t2 share an edge walked in opposite directions; quad
// then holds t1's corners with t2's third corner after the shared edge's start.
bool quadCombine(int quad[4], const int t1[3], const int t2[3]);

// --- Text surface formats ------------------------------------------------------

// Write the ASCII surface file (every vertex and face with its rip flag),
// the GEO and ICO files (only unripped vertices, numbered from 1, and the
// unripped faces whose corners are all unripped) and the VTK legacy polydata
// file (everything). 0, or -1 (reported) when the file cannot be created or
// a write fails.
int MRISwriteAscii(MRIS *mris, const char *fname);
int MRISwriteGeo(MRIS *mris, const char *fname);
int MRISwriteICO(MRIS *mris, const char *fname);
int MRISwriteVTK(MRIS *mris, const char *fname);

// Read an ASCII or GEO surface file into a new surface that the read
// dispatch still completes; null after a report when the file cannot be
// opened or is malformed (counts larger than the file, lines missing,
// vertex numbers out of range).
MRIS *mrisReadAsciiFile(const char *fname);
MRIS *mrisReadGeoFile(const char *fname);

// Reads a legacy ASCII VTK polydata file of triangles, its polygons in either
// layout (per face a corner count and the corners, or the OFFSETS and
// CONNECTIVITY arrays of the 5.x files): into a new surface when mris is
// null, else only its data fields into mris (curv and val; curv_max/curv_min
// for a field named curv...) after checking the file's vertices and faces
// against it.
// Returns the surface, or null after a report (ERROR_NO_SUCH_FILE).
MRIS *MRISreadVTK(MRIS *mris, const char *fname);
