// NIfTI-1 volumes: the single file (".nii", ".nii.gz", format code 24) and
// the header/image pair (".hdr" + ".img", format code 20), and the volume
// made from the DICOM converter's in-memory NIfTI header and voxels.
//
// Files are written in host (little-endian) byte order and read in either
// order. Lengths are held in millimetres and the repetition time in
// milliseconds, whatever units the header names.
#pragma once

#include <nifti1.h>

#include <cstdio>

#include "mri.h"

struct MRIKQSTRUCT;

// A new volume from a single NIfTI-1 file (gzip when the name ends in 'z');
// read_volume 0 gives a header-only volume. Null after ErrorPrintf (-3 for
// content this reader does not handle, -5 for an unopenable, short, corrupt
// or inconsistent file: dimensions, voxel offset and data size are checked
// against the file before anything is allocated).
MRI *niiRead(const char *fname, int read_volume);

// As niiRead for a header/image pair named by either file or by their common
// stem (plain files, voxels from the start of the ".img"). A name whose
// ".hdr"/".img" form needs more than 1023 characters is refused with -4
// before any file is opened.
MRI *nifti1Read(const char *fname, int read_volume);

// A new volume (always with voxels) from the converter's record, taking the
// echo and inversion times, flip angle, field strength, phase-encoding
// direction and diffusion table from it. Frees nothing of the record; null
// after ErrorPrintf.
MRI *niiReadFromMriKqStruct(MRIKQSTRUCT *kqstruct);

// Writes a single file (gzip when the name ends in 'z'); a 64-bit volume is
// stored as 32-bit integers when every value fits them, else as 64-bit
// integers. Returns 0; -3 for a voxel type NIfTI does not carry here
// (bitmap, tensor); -4 for another unknown type or a geometry without a voxel-to-RAS matrix;
// -5 when the file cannot be opened, written, closed or renamed into place
// (an earlier file of the name stays as it was; nothing partial is left). A
// row, slice or frame count above 32767 ends the process with status 1
// before anything is written.
int niiWrite(MRI *mri, const char *fname);

// As niiWrite for a header/image pair named by either file or their stem
// (both files renamed into place together once both are complete); a name
// whose ".hdr"/".img" form needs more than 1023 characters is refused with -4
// before anything is written.
int nifti1Write(MRI *mri, const char *fname);

// Direction cosines and centre from the header's sform (voxel sizes kept);
// returns MRIsetVox2RASFromMatrix's result (0).
int niftiSformToMri(MRI *mri, nifti_1_header *hdr);

// Voxel sizes (pixdim[1..3]), direction cosines and centre from the header's
// quaternion, qfac and offsets; returns 0.
int niftiQformToMri(MRI *mri, nifti_1_header *hdr);

// Sets pixdim[0] (qfac), qform_code 1, the quaternion and the offsets from
// the volume's direction cosines and voxel-to-RAS matrix; 0, or -4 when the
// matrix cannot be made.
int mriToNiftiQform(MRI *mri, nifti_1_header *hdr);

// Reverses the byte order of every numeric header field in place (glmin,
// glmax, extents and session_error included).
void swap_nifti_1_header(nifti_1_header *hdr);

// Prints the header, one field per line, for diagnosis; 0.
int niiPrintHdr(FILE *fp, nifti_1_header *hdr);
