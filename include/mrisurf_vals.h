// Per-vertex value ("curvature") files: the toolset's binary value files in
// their new and old layouts, ASCII value lists and volumes with one voxel
// per vertex, loaded into every vertex's curv.
#pragma once

#include "mrisurf_base.h"

#define CURV_FILE_MAGIC 0xFFFFFF

// Loads the values of a file into curv. A bare name is looked for beside the
// surface (or in the working directory when KQ_POSIX is set), with the
// hemisphere prefix added when it lacks one. 0 when loaded; -1 when a binary
// file cannot be opened or holds another vertex count; 1 when a volume's
// voxel count differs from the vertex count; -5 for every other failure
// (also a truncated file, a GIFTI file the GIFTI reader refuses, or a VTK
// value file, which this build cannot read). The surface keeps the values stored before a failure.
int MRISreadCurvatureFile(MRIS *mris, const char *sname);

// Reads a new-layout binary value file; a file without the new magic goes to
// MRISreadCurvatureFile. 0, -1 (unopenable, other vertex count, more than
// one value per vertex) or -5 (truncated).
int MRISreadNewCurvatureFile(MRIS *mris, const char *sname);

// The frame a multi-frame value volume is read from: MRIS_READVAL_FRAME, read
// at every call; 0 when unset or not an integer.
int MRISgetReadFrame();

// Reads an ASCII value file (one line per unripped vertex, the fifth number
// its value); 0, or -5 when the file cannot be opened or a line does not
// parse.
int mrisReadAsciiCurvatureFile(MRIS *mris, const char *fname);
