// Analyze 7.5 volumes: a 348-byte ".hdr" beside a raw ".img", one pair per
// frame (format code 2) or one pair holding every frame (code 16). The
// voxel-to-RAS matrix for 1-based indices travels in a level-4 MATLAB ".mat"
// file beside the header; without one the header's orient code picks one of
// six fixed orientations.
//
// Files are written in host byte order and read in either order (a header
// whose size field is not 348 is taken as byte-reversed, voxels included).
#pragma once

#include <cstdint>
#include <cstdio>

#include "mri.h"

// The header as on disk (host order after reading).
struct ANALYZE_HEADER {
  // header key
  int32_t sizeof_hdr;
  char data_type[10];
  char db_name[18];
  int32_t extents;
  int16_t session_error;
  char regular;
  char hkey_un0;
  // image dimension
  int16_t dim[8];
  char vox_units[4];
  char cal_units[8];
  int16_t unused1;
  int16_t datatype;
  int16_t bitpix;
  int16_t dim_un0;
  float pixdim[8];
  float vox_offset;
  float roi_scale;  // the scale factor kept after vox_offset
  float funused2;
  float funused3;
  float cal_max;
  float cal_min;
  int32_t compressed;
  int32_t verified;
  int32_t glmax;
  int32_t glmin;
  // data history
  char descrip[80];
  char aux_file[24];
  signed char orient;
  char originator[10];  // the origin voxel as three unaligned int16
  char generated[10];
  char scannum[10];
  char patient_id[10];
  char exp_date[10];
  char exp_time[10];
  char hist_un0[3];
  int32_t views;
  int32_t vols_added;
  int32_t start_field;
  int32_t field_skip;
  int32_t omax;
  int32_t omin;
  int32_t smax;
  int32_t smin;
};

// Width of the zero-padded frame number of frame-per-file input; negative
// (the default, -1) reads one pair.
extern int N_Zero_Pad_Input;

// The first frame number of frame-per-file input: 1, or the integer that
// SPM_START_FRAME begins with (printed on stdout).
int GetSPMStartFrame();

// Prints the header's main fields for diagnosis; 0.
int DumpAnalyzeHeader(FILE *fp, const ANALYZE_HEADER *hdr);

// A new volume from an Analyze pair named by its ".img" or its stem (with
// N_Zero_Pad_Input 0 or more, the stem of numbered frame pairs); read_volume
// 0 gives a header-only volume. A NIfTI pair header goes to nifti1Read.
// Voxels are scaled by a scale factor other than 0 or 1 (the volume becomes
// float) unless KQ_ANALYZE_NO_RESCALE is set. Null on failure (reported):
// missing files, a short or inconsistent header, an unsupported datatype
// (-3), an image file shorter than the header says (-5).
MRI *analyzeRead(const char *fname, int read_volume);

// Writes frame `frame` as the pair name (which must end in ".img") and its
// ".hdr", with the voxel-to-RAS matrix in the ".mat". Returns 0; 1 for a
// frame beyond the volume; -4 for a bad name or voxel type; -5 when a file
// cannot be opened or written; or the ".mat" writer's result (reported). The
// three files are renamed into place together once all are complete, so a
// failure leaves the files of an earlier write. A dimension above 32767 ends
// the process with status 1.
int analyzeWriteFrame(MRI *mri, const char *fname, int frame);

// As analyzeWriteFrame for all frames in one pair (orient -1).
int analyzeWrite4D(MRI *mri, const char *fname);

// Level-4 MATLAB matrix files, as far as the orientation file needs them.
// A new matrix from the first matrix of the file (real, full, doubles or
// floats, host byte order), or null when the file cannot be opened or is not
// such a file.
MATRIX *analyzeReadMatlab(const char *fname);
// Writes m as a level-4 file of doubles, column by column, under the
// variable name `name`; 0, -1 when the file cannot be opened, -2 when the
// header, a value, the close or the rename into place fails, -3 when the
// name cannot be written. An earlier file of the name stays on failure.
int analyzeWriteMatlab(const MATRIX *m, const char *fname, const char *name);
