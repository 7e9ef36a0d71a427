// Foreign (non-DICOM) inputs that the folder search meets: ECAT7 PET matrix
// files, each converted on its own to NIfTI with a sidecar.
#pragma once

#include "dcm_data.h"
#include "dcm_opts.h"

// An ECAT7 file holds fewer volumes than this (the directory walk stops here).
#define kMaxECATVols 16000

// Reads an ECAT7 file: fills dcm (cleared by the caller) and hdr, and returns
// the image (volumes one after another, x fastest), which the caller frees;
// null after a message when the file is not ECAT7 (the signature message only
// with isWarnIfNotEcat), is truncated or inconsistent, or holds volumes of
// different shapes or an unsupported data type. Only opts.verbosity is read.
unsigned char *readEcat7(const char *fname, TDICOMdata *dcm, nifti_1_header *hdr, TDCMopts opts,
                         bool isWarnIfNotEcat);

// Converts fn when it is an ECAT7 file: names the output, writes the sidecar
// and the NIfTI file. 0 on success; 1 when the file is not one (or cannot be
// read, or the options keep results in memory only); otherwise the naming's
// or the writer's non-zero status.
int convert_foreign(const char *fn, TDCMopts opts);

// In place: a character outside 32..126 ends the text; space , / \ ^ % *
// become '_'.
void strClean(char *s);
