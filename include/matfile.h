// MATLAB ".mat" matrix files: the first numeric matrix of a level-4 or
// level-5 file (level 5 also with a zlib-compressed element) read into a
// MATRIX, and real matrices written as level-4 files of doubles.
//
// Byte order: level 5 by the two letters at byte 126 ("IM" little-endian),
// level 4 by the machine digit of the type word. Only two-dimensional
// numeric arrays are read; sizes and counts are checked against the file (or
// the inflated element) before anything is allocated or read.
#pragma once

#include <cstdint>
#include <cstdio>

#include "matrix.h"

// Header of one file's first matrix.
struct MATFILE {
  int32_t type;    // level 4: the type word; level 5: data type of the real part
  int32_t mrows;   // rows
  int32_t ncols;   // columns
  int32_t imagf;   // non-zero when there is an imaginary part
  int32_t namlen;  // length of the variable name (level 4: with its NUL)
  int32_t version; // 4 or 5
  char endian;     // level 5: byte 126 of the file
};

// MatlabRead2, after "Using MatlabRead2()" on stdout when Gdiag_no > 0.
MATRIX *MatlabRead(const char *fname);
// A new matrix (complex when the file's matrix has an imaginary part) from
// the first matrix of the file. Null silently when the file cannot be
// opened; null after a report (ERROR_BAD_FILE_DATA, or ERROR_NOT_SUPPORTED
// for element types, machine formats and arrays this reader does not take)
// for a malformed, truncated or unsupported file or a failed inflate.
MATRIX *MatlabRead2(const char *fname);

// Reads the header of the first matrix from fp (at the start of the file)
// into mf and returns its variable name (new text, free()), leaving fp at
// the first element of the real part. For a compressed first element it
// sets *compressed to 1, closes fp and returns null (read it with
// znzMatReadHeader). Null after a report for a bad file.
char *MatReadHeader(FILE *fp, MATFILE *mf, int *compressed);
// As MatReadHeader for a file whose first element is compressed: the
// inflated element (new buffer, free()) goes out through *inflated.
char *znzMatReadHeader(FILE *fp, MATFILE *mf, char **inflated);

// Writes m (real) as a level-4 file under the variable name varname
// ("matrix" when null): MatFileWrite of its elements. ERROR_BAD_ARGUMENT
// (reported) for a complex matrix.
int MatlabWrite(MATRIX *m, const char *fname, const char *varname);
// As MatlabWrite, into fname directly (no temporary name of its own): for a
// caller whose fname is already the temporary file of its own safe output.
int MatlabWriteInPlace(MATRIX *m, const char *fname, const char *varname);
// Writes rows x cols values (data[r * cols + c] is element (r, c)) as a
// level-4 file of doubles in host byte order, column after column. 0; -1
// when the file cannot be created, -2 when the header, a value or the close
// fails, -3 when the name cannot be written. Nothing is left under fname
// after a failure.
int MatFileWrite(const char *fname, const float *data, int rows, int cols, const char *varname);
