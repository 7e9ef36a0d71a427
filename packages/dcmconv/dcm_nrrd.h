// NRRD output of the converter: one ".nrrd" file with attached raw data, or
// with gzip output on a detached ".nhdr" header and a ".raw.gz" data file;
// geometry, a few DICOM values as key lines and the diffusion keys.
#pragma once

#include "dcm_data.h"
#include "dcm_opts.h"

// Writes the image of hdr under baseName (no extension). Text taken from the
// header record has its control characters replaced by '_' so it stays on
// its key line. 1 without a file when dim[0] is below 1, after "Error:
// Unknown NRRD datatype %d" for a type NRRD cannot name, and when a write or
// pigz fails (no file is left then); else 0. The first numDTI entries of
// dti4D are the diffusion table, gradients along the image's axes (keys
// written for 1..65534 entries of a 4-D image); the measurement frame holds
// those axes as unit vectors.
int nii_saveNRRD(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                 TDICOMdata d, TDTI4D *dti4D, int numDTI);
