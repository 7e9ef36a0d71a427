// Labels: lists of points (vertex number, position, statistic) that mark a
// region of a surface or a volume; the label text file, the path rules under
// the subjects directory, copies, coordinate conversions and the surface
// operations that labels drive.
#pragma once

#include "mri.h"

struct MRIS;

// Coordinate kinds of LABEL::coords.
#define LABEL_COORDS_TKREG_RAS 1 // surface RAS (registration-viewer convention)
#define LABEL_COORDS_SCANNER_RAS 2
#define LABEL_COORDS_VOXEL 3

struct LABEL_VERTEX {
  int vno;       // vertex number, -1 for none
  float x, y, z; // position in the label's coords
  float stat;
};

struct LABEL {
  int max_points;          // capacity of points
  int coords;              // LABEL_COORDS_*
  int n_points;            // points in use
  char name[1024];         // after reading, the path of the file read
  char subject_name[1024]; // empty when none
  LABEL_VERTEX *points;
  // The subject's talairach transform (MINC's general transform), null
  // unless one was loaded; linear_transform and inverse_linear_transform
  // point into it (VIO_Transform*), null when none was loaded.
  VIO_General_transform *transform;
  void *linear_transform;
  void *inverse_linear_transform;
  char space[100];  // "VwReg", "scanner" or the text after "vox2ras=" in the file
  int *label_index; // optional, one entry per point; null after reading
};

// Reads the label `name` of `subject`: with a null subject or a name holding
// '/', the file is name (".label" appended unless the name holds ".label");
// otherwise $SUBJECTS_DIR/subject/label/<name without ".label">.label, and
// name itself when that cannot be opened but name can. The label's name
// becomes the path read. Null (reported, code -1 or -5) when the file
// cannot be opened or is malformed (an empty file and a folder are reported
// with their path); an unset SUBJECTS_DIR where a subject is needed ends the
// process with code -4.
LABEL *LabelRead(const char *subject, const char *name);

// Parses an open label text stream. The point count must match the point
// lines that follow; every point line is "vno x y z stat" and nothing more.
// With a subject, records it and loads $SUBJECTS_DIR/subject/mri/transforms/
// talairach.xfm when present (a file MINC cannot read as a linear transform
// is reported, code -1, and the label comes without one). Null (reported,
// code -5) for an empty or malformed stream.
LABEL *LabelReadFrom(const char *subject, FILE *fp);

// A new label with room for max_points points (vno -1, position 0), coords
// surface RAS, space "VwReg", no points in use. With a subject (then
// SUBJECTS_DIR must be set, else the process ends with code -4) records the
// subject but not the name; otherwise records a non-null name. Exhausted
// memory ends the process with code -2.
LABEL *LabelAlloc(int max_points, const char *subject, const char *name);

// Frees the label with its points, index and transform, and nulls *plabel;
// 0, or -4 (reported) when *plabel is null.
int LabelFree(LABEL **plabel);

// Copies coords, space, index, points in use, name, subject and the points
// of src into dst, or into a new label (LabelAlloc with src's subject text,
// so SUBJECTS_DIR must be set) when dst is null; returns dst, src itself
// when dst is src, or null (reported, code -4) when dst has too little room.
LABEL *LabelCompact(const LABEL *src, LABEL *dst);

// The points of src in surface RAS of mri, in dst (a copy made by
// LabelCompact when dst differs from src; dst == src converts in place).
// An unknown coords ends the process with code -3.
LABEL *LabelToSurfaceRAS(LABEL *src, MRI *mri, LABEL *dst);

// The voxel-index case of LabelToSurfaceRAS: each point taken as a
// fractional (column, row, slice) of mri.
LABEL *labelVoxelToSurfaceRAS(LABEL *src, MRI *mri, LABEL *dst);

// The points of src in scanner RAS of mri, in dst (as LabelToSurfaceRAS);
// space becomes "scanner".
LABEL *LabelToScannerRAS(LABEL *src, MRI *mri, LABEL *dst);

// ERROR_OK when every point of the label names a vertex of the surface;
// otherwise ERROR_BAD_ARGUMENT after "<who>: label point <i> has vertex
// <vno>, surface has <n> vertices" for the first point that does not.
int LabelCheckVertices(const LABEL *label, const MRIS *mris, const char *who);

// Sets marked = mark on every vertex whose ripflag is 0.
void MRISsetMarks(MRIS *mris, int mark);
// MRISsetMarks(mris, 0).
void MRISclearMarks(MRIS *mris);

// Rips every vertex outside the label: vertices named by label points are
// kept, as is any vertex already marked on entry (marks are expected to be
// clear); points whose vertex number is not a vertex of the surface are
// ignored. Prints the ripped and kept counts on stdout; 0.
int MRISripNotLabel(MRIS *mris, const LABEL *area);
