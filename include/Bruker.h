// Bruker ParaVision scans: a scan directory holding "method", "acqp" and the
// reconstruction "pdata/1" with "2dseq" (the voxels), "d3proc" (image size)
// and "reco" (field of view, matrix, word type), read into a volume. There
// is no writer.
#pragma once

#include <string>

#include "mri.h"

// The reconstruction geometry gathered from reco and acqp.
struct BrukerTransform {
  int transposition;                               // RECO_transposition (first value)
  double fov[3];                                   // RECO_fov, cm
  int size[3];                                     // RECO_size
  int ft_size[3];                                  // RECO_ft_size
  double voxel_size[3];                            // mm: fov x 10 / size
  double offset[3];                                // mm: -voxel size x (ft_size - 1) / 2
  double read_offset, phase1_offset, slice_offset; // ACQ_*_offset (first values)
  double grad_matrix[9];                           // ACQ_grad_matrix, first nine values, row by row
  int type; // RECO_wordtype: MRI_INT16, MRI_INT, or MRI_UCHAR when absent
  int dim;  // number of RECO_fov values
};

// 1 when path is a directory holding the five files of a scan, else 0;
// prints nothing.
int is_bruker(const char *path);
// The five paths of the scan directory (method, acqp, 2dseq, d3proc, reco);
// 1 when each exists. With verbose set, prints what it finds ("INFO:" lines
// on stdout) and what is missing ("ERROR:" on stderr).
int checkBrukerFiles(const char *directory, std::string *method, std::string *acqp,
                     std::string *seq, std::string *d3proc, std::string *reco, int verbose);
// A new volume from the scan directory (header only when read_volume is 0);
// null after the readers' messages for a missing or malformed file, an
// unsupported word type, or a "2dseq" shorter than the image size.
MRI *brukerRead(const char *directory, int read_volume);

// Splits a parameter line "##name=value": 1 with name and value (brackets
// turned into blanks, the line end removed), 0 for any other line.
int splitParameterValue(const char *line, std::string *name, std::string *value);
// Image size and data type from d3proc: 1, or 0 after a message. depth is
// the slice count ($IM_SIZ), timePoints the images per slice ($IM_SIT).
int readBrukerD3proc(const char *path, int *width, int *height, int *depth, int *type,
                     int *timePoints);
// Scan parameters (TR, TE, TI in ms, flip angle in radians) and the offsets
// and gradient matrix from acqp: 1, or 0 after a message.
int readBrukerAcqp(const char *path, double *tr, double *te, double *ti, double *flip,
                   BrukerTransform *bt);
// Field of view, matrix and word type from reco, then voxel sizes and
// offsets: 1, or 0 after a message.
int readBrukerReco(const char *path, BrukerTransform *bt);
// Voxel sizes, direction cosines and centre of the volume from the geometry.
int buildVoxToRASTransform(MRI *mri, const BrukerTransform *bt);
// The voxels from the 2dseq file, as stored (little-endian): 1, or 0.
int readBrukerVolume(MRI *mri, const char *path);
