// Compressed output of the converter: gzip members made with libdeflate's raw
// deflate and the converter's own framing, and the external parallel gzip
// program (pigz), started with an argument vector, either fed through a pipe
// or run on a written file. Every file goes through the safe-output helper
// (a temporary name renamed over the final one once complete), so a failed
// write leaves nothing under the final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "dcm_math.h"
#include "dcm_opts.h"
#include "fio.h"

// The files of one converted series (its image, JSON sidecar, b-value and
// b-vector tables, notes and extra volumes) go into place together: while a
// group is open, each file the converter completes stays under its
// temporary name, and commit() renames them all, in the order written, once
// the series is done. A run ended part way (a signal) so leaves no sidecar
// or table without its image: the temporary files go as every other. A
// file that failed is not in the group; the others still are. Groups nest:
// an inner group's commit hands its files to the enclosing one; a group
// that goes away uncommitted removes its files. One thread only, as the
// rest of the converter.
class DcmOutputGroup {
 public:
  DcmOutputGroup();
  ~DcmOutputGroup();
  DcmOutputGroup(const DcmOutputGroup &) = delete;
  DcmOutputGroup &operator=(const DcmOutputGroup &) = delete;
  // 0, or -1 after the report of the rename that failed (the files not yet
  // renamed are removed).
  int commit();

 private:
  friend int dcmCommitOutput(FioOutput &out);
  FioOutputSet files_;
  DcmOutputGroup *outer_;
  static DcmOutputGroup *current_;
};

// Puts a written output into place, or into the innermost open group; 0, or
// -1 after the report of a rename that failed.
int dcmCommitOutput(FioOutput &out);

// One piece of the byte sequence a writer puts into a file.
struct TDcmPiece {
  const void *data;
  size_t size;
};

// Receiver of a file's bytes, in order; put is false once a write failed.
class DcmByteSink {
 public:
  virtual ~DcmByteSink() = default;
  virtual bool put(const void *data, size_t size) = 0;
};

// The level the built-in compressor uses: 1..9 as given, 10 becomes 9, any
// other value 6.
int dcmGzLevel(int level);

// Whether an image of imgBytes is compressed when isGz asks for it: not
// beyond 2147483646 bytes (after "Warning: Saving huge image uncompressed
// (many GZip tools have 2 Gb limit).").
bool dcmGzipUnlessHuge(bool isGz, uint64_t imgBytes);

// Writes name with the bytes body puts into the sink: uncompressed, or with
// gz as gzip members (see dcmWriteGz). body returns false to give up. 0,
// or 1 after a message when the file cannot be created, written, flushed or
// closed, or body gave up (nothing is left under name then).
int dcmWriteWith(const char *name, bool gz, int level,
                 const std::function<bool(DcmByteSink &)> &body);

// Writes the pieces, in order, uncompressed to name. 0, or 1 after a message
// when the file cannot be created, written, flushed or closed (nothing is
// left under name then).
int dcmWritePlain(const char *name, const TDcmPiece *pieces, int count);

// Writes the pieces to name as gzip members, one per GZB_BLOCK bytes of
// input (gzblock.h), each of ten header bytes 1F 8B 08 00 00 00 00 00 00
// FF, raw deflate data at dcmGzLevel(level), then the CRC-32 and the byte
// count of its input, both little-endian. The members are compressed in
// parallel; the bytes do not depend on the thread count. 0, or 1 after a
// message.
int dcmWriteGz(const char *name, const TDcmPiece *pieces, int count, int level);

// Streams the pieces into opts.pigzPath started as "pigz -n -f [-level]"
// (level option only for opts.gzLevel 1..11), whose standard output is the
// temporary file of gzName. 0 once the program ended with status 0; 1 after
// "Error: Unable to open pigz pipe" when it cannot be started, or after a
// message when a write fails or the program fails.
int dcmWritePigzPipe(const char *gzName, const TDcmPiece *pieces, int count, TDCMopts opts);

// Writes the pieces uncompressed beside the temporary file of gzName and has
// pigz_File compress them into it. 0, or 1 when the write or pigz fails.
int dcmWritePigzFile(const char *gzName, const TDcmPiece *pieces, int count, TDCMopts opts,
                     size_t imageBytes);

// Writes baseName + ".nii.gz" (the 348-byte header, four zero bytes and the
// source) or, with skipHeader, a file named exactly baseName holding the
// source alone, compressed by the built-in compressor. 0, or 1 after a
// message when the file cannot be written (nothing is left behind).
int writeNiiGz(const char *baseName, nifti_1_header hdr, const unsigned char *src,
               unsigned long srcLen, int gzLevel, bool skipHeader);

// Compresses the existing file fname in place with opts.pigzPath (argument
// vector: [-b 960 when imageBytes exceeds 1,000,000] -n [-f -level when
// opts.gzLevel is 1..11] fname); pigz replaces it by fname + ".gz". Prints
// "Compress: ..." with the command. 0 when the program ran, ended with
// status 0 and left the ".gz" file; 1 after "Warning: Failed to execute: ..."
// when it could not be started, or after an error when it failed.
int pigz_File(const char *fname, TDCMopts opts, size_t imageBytes);
