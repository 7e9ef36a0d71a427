// Output file names of the converter: the name pattern expanded with header
// values, automatic suffixes, unsafe characters replaced, pattern folders
// created and clashes with existing outputs resolved; plus the small
// file-name helpers the converter shares.
#pragma once

#include "dcm_data.h"
#include "dcm_opts.h"

// Longest path nii_createFilename returns (the caller's buffer is 2048 bytes).
#define kMaxNameLength 2047

// Expands opts.filenamePattern for dcm into niiFilename (2048 bytes): folder,
// '/', name, no extension. A value taken from the header never adds a folder:
// '/', '\' and control bytes in it become '_', and no path component may
// start with '.'. Returns 0 with the path; 1 (buffer untouched) when the
// output folder is not writable, the path would leave it or be too long, the
// name exists and the behaviour is skip, or every letter suffix is taken.
int nii_createFilename(TDICOMdata dcm, char *niiFilename, TDCMopts opts);
// "Example output filename: '<name><ext>'" for a built-in example header.
void nii_createDummyFilename(char *niiFilename, TDCMopts opts);
// True when any output the writers make for this base path exists (NIfTI,
// gzip NIfTI, NRRD, native volume, sidecar, diffusion tables, notes).
bool niiExists(const char *pathoutname);
// Removes every output the writers make for this base path; errors ignored.
void niiDelete(const char *pathoutname);
// Removes base+ext when it exists (at most 2047 characters); errors ignored.
void niiDeleteFnm(const char *outname, const char *ext);
// Case-insensitive comparison (tolower); difference at the first mismatch.
int strcicmp(const char *a, const char *b);
// True when the text from the last '.' of name equals ext (with its dot),
// case-insensitively; false without a '.'.
bool isExt(const char *name, const char *ext);
// Latin-1 accented letters become plain ASCII letters, in place.
void cleanISO8859(char *cString);
