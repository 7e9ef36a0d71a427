// Tagged chunks: the open-ended trailer of the native volume and binary
// surface files.
//
// A chunk is a big-endian int32 id, a big-endian int64 payload length and the
// payload. Ids 1, 2 and 20 have no length field (the payload's reader knows
// its size); id 30 has an int32 field holding the length plus one. A reader
// walks the chunks with the read-start call until it returns 0 and skips the
// ids it does not know by their length. The payload's meaning belongs to the
// format that uses it.
#pragma once

#include <cstdio>

#include "bfileio.h"
#include "matrix.h"

#define TAG_CTAB 1
#define TAG_REALRAS_FLAG 2
#define TAG_COMMAND_LINE 3
#define TAG_REALRAS_FLAG_LONG 4
#define TAG_SURF_VOLGEOM 20
#define TAG_XFORM_OLD 30
#define TAG_XFORM 31
#define TAG_GROUP_AREA 32
#define TAG_AUTOALIGN 33
#define TAG_PE_DIRECTION 41
#define TAG_FRAMES 42
#define TAG_FIELD_STRENGTH 43
#define TAG_ORIG_RAS2VOX 44

// Reads the next chunk header. Returns its id, or 0 when the data has ended
// (then *plen is untouched); for a non-zero id *plen is the payload length
// (0 for ids 1, 2 and 20). A short read inside the length is reported as the
// scalar reader used reports it, and the id is still returned.
int TAGreadStart(FILE *fp, long long *plen);
int znzTAGreadStart(znzFile fp, long long *plen);

// Consumes len payload bytes by reading them (so gzip streams work too);
// returns the number of bytes read, fewer when the data ends first. A length
// that is negative or beyond an int ends the process with ERROR_OUT_OF_MEMORY
// (status 254).
int TAGskip(FILE *fp, int tag, long long len);
int znzTAGskip(znzFile fp, int tag, long long len);

// Writes the id and the int64 length; *phere receives the stream position of
// the length field. The length is final. Returns 0.
int TAGwriteStart(FILE *fp, int tag, long long *phere, long long len);
int znzTAGwriteStart(znzFile fp, int tag, long long *phere, long long len);

// Completes a chunk begun by the start call; writes nothing. Returns 0.
int TAGwriteEnd(FILE *fp, long long there);
int znzTAGwriteEnd(znzFile fp, long long there);

// Writes a whole chunk: header, then len payload bytes as they lie in memory
// (no byte reversal). Returns 0; a failed write shows in the stream's state.
int TAGwrite(FILE *fp, int tag, const void *buf, long long len);
int znzTAGwrite(znzFile fp, int tag, const void *buf, long long len);

// Writes a matrix chunk with the given id (TAG_AUTOALIGN, TAG_ORIG_RAS2VOX,
// or 0 when nested): length 1600 and the text block "Matrix" followed by the
// 16 top-left elements, row by row, each "%10lf", NUL-padded. Returns 0, or
// ERROR_BAD_ARGUMENT (reported, nothing written) for a matrix that is null,
// not real or smaller than 4x4.
int znzWriteMatrix(znzFile fp, const MATRIX *m, int tag);

// Reads a complete matrix chunk (header not examined) into a new 4x4 real
// matrix owned by the caller. Never fails: elements missing from a short or
// garbled block are 0.
MATRIX *znzReadMatrix(znzFile fp);

// Parses the text of a matrix block into a new 4x4 matrix: the first word is
// skipped, then up to 16 numbers in row order; missing numbers stay 0.
MATRIX *TAGmatrixFromText(const char *text);

// As znzReadMatrix for a chunk whose header the caller has already read.
MATRIX *znzReadAutoAlignMatrix(znzFile fp);

// Reads a 4-byte float payload stored in host byte order (as znzTAGwrite of
// a float leaves it) into *pf; returns the count read (1 or 0).
int znzTAGreadFloat(float *pf, znzFile fp);
