// GIFTI files (XML through gifticlib): surfaces with their label tables and
// per-vertex data arrays, overlays written from a surface, and the data arrays
// of a file seen as a volume with one voxel per vertex and one frame per array.
#pragma once

#include "mri.h"
#include "mrisurf_base.h"

// mrisReadGIFTIdanum(fname, mris, -1).
MRIS *mrisReadGIFTIfile(const char *fname, MRIS *mris);

// Reads a GIFTI file. When it holds coordinates and triangles a new, completed
// surface is built from them (mris is not used); otherwise the data arrays go
// into mris. daNum -1 reads every data array, another number only that one.
// Shape arrays fill curv, label arrays annotation (through the label table,
// which becomes the surface's ctab), vector arrays dx/dy/dz, colour arrays
// annotation, any other intent val and stat. Null (reported) when the file
// cannot be parsed or is invalid, an array has the wrong shape, a face or
// node index names a vertex outside the surface, a vertex is in more than 255
// faces, or there is no surface to fill.
MRIS *mrisReadGIFTIdanum(const char *fname, MRIS *mris, int daNum);

// The surface of a GIFTI file as mrisReadGIFTIfile(fname, nullptr) reads it,
// data arrays included, but without face lists, bounding box and completion
// (1-rings onwards), for a reader that computes these once itself; null as
// mrisReadGIFTIdanum (a vertex in more than 255 faces is refused too).
MRIS *mrisReadGIFTIuncompleted(const char *fname);

// The completion the GIFTI reader gives a surface it built: normals, then
// UpdateMRIS. Returns UpdateMRIS's result.
int mrisCompleteGIFTIsurface(MRIS *mris, const char *fname);

// The data arrays of a GIFTI file as a float volume: width = vertex count,
// height and depth 1, one frame per time-series, shape, unspecified-intent or
// normal array; tr from the first array's "TimeStep". Header only when
// read_volume is 0. Null (reported) for an unreadable or invalid file, arrays
// of differing lengths or none at all.
MRI *MRISreadGiftiAsMRI(const char *fname, int read_volume);

// Writes a GIFTI file: the surface (coordinates, faces, volume geometry) for
// the point-set (1008) or triangle (1009) intent, curv read from curv_fname
// for the shape intent (2005), the annotation with the colour table for the
// label intent (1002), stat for the statistical intents 2-24 and 1001, only
// the image metadata otherwise. Returns 0, ERROR_BAD_ARGUMENT for a null
// surface or name (or a shape intent without curv_fname), ERROR_OUT_OF_MEMORY,
// or ERROR_BAD_FILE_DATA when the value file cannot be read, the colour table
// is missing or empty, the image is invalid or the file cannot be written
// (the library writes a regular temporary file, checked for its closing tag
// and then renamed, or copied onto a device, so a failure leaves an earlier
// file of the name); all reported.
int MRISwriteGIFTI(MRIS *mris, int intent_code, const char *out_fname, const char *curv_fname);

// Writes every frame of a one-voxel-per-vertex volume as a float array (time
// series with "TimeStep" when there are several frames). 0; -4 for a null
// volume or name or a volume without voxels; -5 for a volume whose height or
// depth is above 1 (nothing is written); -2 or -5 as MRISwriteGIFTI (all
// reported).
int mriWriteGifti(MRI *mri, const char *out_fname);

// Completion of a surface built from a GIFTI file: topology, neighbour
// distances, the talairach transform beside fname (when not null), radius,
// metric properties and the saved temporary positions. Returns 0, or the
// error of the topology step.
int UpdateMRIS(MRIS *mris, const char *fname);

#ifdef GIFTI_IO_H
// Element (row, col) of a one- or two-dimensional array as a double. Ends the
// process with status 1 after a message for a missing array or data, another
// dimension count, a position outside the array or an unsupported type.
double gifti_get_DA_value_2D(giiDataArray *da, int row, int col);

// Stores value at (row, col) of a row-major array (truncated toward zero for
// the integer types, as float for float32). A missing array or data or a
// wrong dimension count ends the process with status 1; a position outside
// the array or a float64 array is reported and nothing is stored.
void gifti_set_DA_value_2D(giiDataArray *da, int row, int col, double value);

// Adds "UserName" (when the system knows the effective user) and "Date" to
// the metadata; 0.
int insertCommonMetaData(giiMetaData *md);
#endif
