// Registration files: "register.dat" text files of the registration-viewer
// convention, and transform-array files named with the LTA extension read
// into the same results.
#pragma once

struct MATRIX;

// Reads a registration file. A name whose extension is "lta" in any case is
// read as a transform array (its subject, or "subject-unknown", its fscale
// as the intensity, the x and z voxel sizes of the first transform's source
// as the resolutions, the registration matrix from TransformLTA2RegDat,
// which is null for array types other than 0, 1 and 14; method 0). Any
// other name is read as words: subject, in-plane and between-plane
// resolution, intensity, the 4 x 4 matrix row by row and an optional
// rounding method ("round"/"rint" 0, "floor" 1, "vwreg..." or none 2).
// Returns 0; 1 after a message on stderr (stdout for an unknown method) when
// the file cannot be opened, a word is missing or not a number, or the
// method is unknown. On success *subject (free()) and *R (MatrixFree) are
// new and the caller's; after a failure *R is null unless only the method
// was bad, and *subject holds the subject once it was read.
int regio_read_register(const char *regfile, char **subject, float *inplaneres, float *betplaneres,
                        float *intensity, MATRIX **R, int *float2int);
