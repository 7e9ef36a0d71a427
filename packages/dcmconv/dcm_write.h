// NIfTI-1 single-file output of the converter, the split of a 4-D image into
// numbered 3-D files, the hand-over to the native-format and NRRD writers,
// and the byte-order conversion of a header with its image.
//
// Every writer works on its own copy of the header and never frees, keeps or
// resizes the caller's image. Writers return 0 (EXIT_SUCCESS) or 1
// (EXIT_FAILURE); a failed write leaves no file under the final name.
#pragma once

#include "dcm_data.h"
#include "dcm_opts.h"

// Saves one image (3-D or 4-D) under baseName (no extension) with vox_offset
// 352: ".nii.gz" from the built-in compressor, or from pigz (streamed or run
// on a written file), or ".nii" uncompressed when gzip output is off or the
// image is too large for the chosen compressor. Returns 0 at once with
// opts.isOnlyBIDS or opts.isInMemoryOnly (nothing written); hands the image
// to nii_saveForeign when opts.saveFormat is not 0. 1 after "Error: Image
// size is zero bytes" for an empty image and whenever a write, a close or
// pigz fails.
int nii_saveNII(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                TDICOMdata d);
// nii_saveNII with a cleared header record.
int nii_saveNIIx(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts);
// Saves every volume of a 4-D image as its own 3-D file named baseName + "_"
// + the volume number (from 1) zero-padded to the width of the count. 1 as
// soon as one save fails, else 0.
int nii_saveNII3D(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                  TDICOMdata d);
// opts.saveFormat 2: nii_saveQVX; any other value: nii_saveNRRD; returns the
// writer's status (0 at once, nothing written, with opts.isOnlyBIDS or
// opts.isInMemoryOnly). dti4D holds numDTI valid diffusion entries (0 or a
// null table: none).
int nii_saveForeign(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                    TDICOMdata d, TDTI4D *dti4D, int numDTI);
// Toggles the byte order of the header and the image in place; isNative says
// whether the header is in host order on entry. RGBA32 (datatype 2304) and
// 8- and 24-bit images keep their bytes.
void swapEndian(nifti_1_header *hdr, unsigned char *im, bool isNative);
