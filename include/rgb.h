// SGI image files, row by row: a 512-byte big-endian header, then the rows
// of every channel stored verbatim or run-length encoded (with tables of row
// starts and lengths after the header). Values travel as 16-bit numbers;
// files hold 1 or 2 bytes per value. Files in the other byte order are read
// too.
//
// Every error of the row routines ends the process with status 1 after its
// message on standard error; the only failure that returns is a file that
// cannot be opened for reading (null, no message). iopen_checked and
// getrow_checked read with the same messages returned instead. Files are
// written under a temporary name and take their final name when iclose has
// completed them.
#pragma once

#include <cstdint>
#include <string>

#define RGB_IMAGIC 0x01DA
// Storage kinds (high byte of type) and the type words they form.
#define RGB_VERBATIM(bpc) (0x0000 | (bpc))
#define RGB_RLE(bpc) (0x0100 | (bpc))

struct RGB_IMAGE {
  int16_t magic;
  uint16_t type; // storage in the high byte, bytes per value in the low byte
  uint16_t dim;  // 1 one row, 2 one channel, 3 several channels
  uint16_t xsize, ysize, zsize;
  uint32_t pixmin, pixmax; // smallest and largest value written so far
  int32_t wasted;          // bytes of run-length rows written again
  char name[80];
  uint32_t colormap;
  int fd;
  int16_t flags;   // 1 reading, 2 writing; 0x20 added when a flush failed
  int16_t swapped; // 1 when the file's byte order is the reverse of the host's
  int x, y, z;     // position of the last seek
  int16_t cnt;
  uint16_t *stream_ptr, *stream_base; // no pixel-stream buffer: null
  uint16_t *tmpbuf;                   // the row buffer
  uint32_t offset;                    // current file offset; all bits set when unknown
  int32_t rleend;                     // next append offset of run-length rows
  uint32_t *rowstart;                 // run-length tables, ysize x zsize entries
  int32_t *rowsize;                   // (-1: row not written)
  // Not in the file.
  int64_t file_size;         // size of a file opened for reading
  uint64_t tmpbuf_bytes;     // size of tmpbuf
  char *out_tmp, *out_final; // the safe output of a file opened for writing
};

// imgopen(0, file, ...).
RGB_IMAGE *iopen(const char *file, const char *mode, unsigned type, unsigned dim, unsigned xsize,
                 unsigned ysize, unsigned zsize);
// Opens file (or, when file is null, the descriptor fd) for reading (mode
// "r") or writing (mode "w", with the type word, dimension and sizes given).
// A new handle; null only when a file to read cannot be opened.
RGB_IMAGE *imgopen(int fd, const char *file, const char *mode, unsigned type, unsigned dim,
                   unsigned xsize, unsigned ysize, unsigned zsize);
// Reads row y of channel z into xsize values; returns xsize, -1 for a handle
// not open for reading or a run-length row never written.
int getrow(RGB_IMAGE *image, uint16_t *buffer, unsigned y, unsigned z);
// As iopen(file, "r") and getrow, for readers that refuse a damaged file
// instead of ending the process: null with *why empty when the file cannot
// be opened, null with the message for a damaged header; -2 with the
// message for a row that cannot be read.
RGB_IMAGE *iopen_checked(const char *file, std::string *why);
int getrow_checked(RGB_IMAGE *image, uint16_t *buffer, unsigned y, unsigned z, std::string *why);
// Writes xsize values as row y of channel z; returns xsize, -1 for a handle
// not open for writing. Rows of a one- or two-dimensional file ignore z
// (and y for one dimension).
int putrow(RGB_IMAGE *image, const uint16_t *buffer, unsigned y, unsigned z);
// Writes the header (and the run-length tables), closes the file, gives it
// its final name and frees the handle; 0, or -1 when the rename failed.
int iclose(RGB_IMAGE *image);
// No pixel-stream buffer is kept: 0.
int iflush(RGB_IMAGE *image);

// Supporting routines.
// Seeks to row y of channel z; the offset.
uint32_t img_seek(RGB_IMAGE *image, unsigned y, unsigned z);
// Seeks the descriptor to offset unless it is there already; the offset.
uint32_t img_optseek(RGB_IMAGE *image, uint32_t offset);
// Whole transfers; the byte count moved (the offset becomes unknown after a
// short one).
int64_t img_read(RGB_IMAGE *image, void *buffer, int64_t count);
int64_t img_write(RGB_IMAGE *image, const void *buffer, int64_t count);
// 1 when y or z lies beyond the file's rows or channels.
int img_badrow(RGB_IMAGE *image, unsigned y, unsigned z);
// Length table entry of the last row sought; -1 for a file not run-length
// encoded.
int img_getrowsize(RGB_IMAGE *image);
// Records an encoded row of n bytes as row y of channel z, appended at
// rleend.
void img_setrowsize(RGB_IMAGE *image, int n, unsigned y, unsigned z);
// Run-length encodes count values of in_width bytes (1 or 2) into units of
// out_width bytes; out must hold count + count / 64 + 8 units. The number of
// units written, the final 0 included (0 after a message for bad widths).
int img_rle_compact(const void *in, int in_width, void *out, int out_width, int count);
// Decodes at most in_bytes bytes of units of in_width bytes into at most
// out_count values of out_width bytes; the number of values, or -1 when the
// row would run past out_count values.
int img_rle_expand(const void *in, int in_width, int64_t in_bytes, void *out, int out_width,
                   int out_count);
// A new row buffer for the file's rows; null when memory is short.
uint16_t *ibufalloc(RGB_IMAGE *image);
// Sets the image name (at most 79 characters).
void isetname(RGB_IMAGE *image, const char *name);
// Reverses the bytes of each 16-bit (32-bit) number of nbytes bytes.
void cvtshorts(void *buffer, int64_t nbytes);
void cvtlongs(void *buffer, int64_t nbytes);
// Prints the message (printf-style) on standard error and ends the process
// with status 1.
[[noreturn]] void i_errhdlr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
