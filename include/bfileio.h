// Big-endian scalars on plain and znz (plain-or-gzip) streams, and byte
// reversal of single values and whole buffers.
//
// The toolset's binary formats are big-endian and the host is little-endian,
// so every function here reverses bytes unconditionally. Readers make one
// stream read per value. Short reads never stop the program: the rules per
// reader are given below; the stream stays where the read left it and the
// callers test the count or the end of the stream.
#pragma once

#ifndef HAVE_ZLIB
#define HAVE_ZLIB 1
#endif
#include <nifti/znzlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <type_traits>

// --- Helpers the Debian znz library does not export --------------------------

extern "C" {
// Non-zero once a read on the stream has met the end of the data (also for a
// null stream).
int znzeof(znzFile file);
// Reads a line of at most size - 1 characters, as fgets; null at end of data
// or on error.
char *znzgets(char *str, int size, znzFile file);
}

// The most bytes a stream over a file of fileSize bytes can deliver: the
// size itself, or for gzip what deflate can expand it to (about 1032:1),
// saturating at INT64_MAX. Readers bound sizes claimed by headers with it.
int64_t znzMaxDataBytes(int64_t fileSize, bool gzip);

// --- Plain-stream readers ----------------------------------------------------

// One unsigned byte into *v (0..255); returns the count (1, or 0 on a short
// read, silently).
int fread1(int *v, FILE *fp);
// A big-endian int16, sign-extended into *v; returns the count, silently.
int fread2(int *v, FILE *fp);
// A big-endian 24-bit unsigned value into *v; bytes not read count as 0;
// returns the count, silently.
int fread3(int *v, FILE *fp);
// A big-endian int16; a short read reports "freadShort: fread failed".
short freadShort(FILE *fp);
// A big-endian int32; silent on a short read.
int freadInt(FILE *fp);
// A big-endian int32 into *v; returns the count, silently.
int freadIntEx(int *v, FILE *fp);
// A big-endian int64; a short read reports "freadLong: fread failed".
long long freadLong(FILE *fp);
// A big-endian float32; a short read reports "freadFloat: fread failed".
float freadFloat(FILE *fp);
// A big-endian float64; a short read reports "freadDouble: fread failed".
double freadDouble(FILE *fp);

// --- Plain-stream writers (return the count of items written) ----------------

// The low 24 bits of v as 3 bytes, most significant first.
int fwrite3(int v, FILE *fp);
int fwriteInt(int v, FILE *fp);
int fwriteLong(long long v, FILE *fp);
int fwriteFloat(float f, FILE *fp);

// --- znz-stream readers ------------------------------------------------------
// The reporting readers (Short, Int, Long, Double) report a short read
// through ErrorPrintf(ERROR_BAD_FILE_DATA) only when the stream has not
// ended and Gdiag_no >= 0; znzreadFloat reports every short read.

// One unsigned byte into *v; returns the count, silently.
int znzread1(int *v, znzFile fp);
short znzreadShort(znzFile fp);
int znzreadInt(znzFile fp);
// A big-endian int32 into *v; returns the count, silently.
int znzreadIntEx(int *v, znzFile fp);
long long znzreadLong(znzFile fp);
// A big-endian float32; every short read reports "freadFloat: fread failed".
float znzreadFloat(znzFile fp);
// A big-endian float32 into *f; returns the count, silently.
int znzreadFloatEx(float *f, znzFile fp);
double znzreadDouble(znzFile fp);

// --- znz-stream writers (return the count of items written) ------------------

int znzwriteShort(short v, znzFile fp);
int znzwriteUShort(unsigned short v, znzFile fp);
int znzwriteInt(int v, znzFile fp);
int znzwriteLong(long long v, znzFile fp);
int znzwriteFloat(float f, znzFile fp);
int znzwriteDouble(double d, znzFile fp);

// --- Value reversal (bit patterns, not values) -------------------------------

short swapShort(short s);
unsigned short swapUShort(unsigned short s);
int swapInt(int i);
int swapLong32(int i);
long long swapLong64(long long l);
float swapFloat(float f);
double swapDouble(double d);

// 1: the host is little-endian, so big-endian data must be swapped.
int Arch486();

// --- Buffer reversal in place ------------------------------------------------
// nbytes is the buffer's length in bytes; every whole item inside it is
// reversed, a trailing partial item and everything past nbytes is left
// alone; nbytes of 0 or less does nothing. Each returns 0.

int byteswapbufshort(void *buf, long nbytes);
int ByteSwap2(void *buf, long nbytes);
int byteswapbuffloat(void *buf, long nbytes);
int ByteSwap4(void *buf, long nbytes);
int byteswapbufdouble(void *buf, long nbytes);
int ByteSwap8(void *buf, long nbytes);

// Reverses items of nBytesPerItem bytes (1, 2, 4 or 8); returns 0, or 1 after
// "ERROR: ByteSwapBuf: nBytesPerItem = N not supported" on stdout for any
// other size (buffer unchanged).
int ByteSwapBuf(void *buf, long nbytes, int nBytesPerItem);

// Owner of a znz stream for library internals: closes it with Xznzclose
// (the close's result is not seen; writers close explicitly and check).
struct ZnzCloser {
  void operator()(znzFile fp) const {
    if (fp) Xznzclose(&fp);
  }
};
using ZnzPtr = std::unique_ptr<std::remove_pointer<znzFile>::type, ZnzCloser>;
