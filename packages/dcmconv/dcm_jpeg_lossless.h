// Lossless JPEG (ITU-T T.81 process 14, start of frame 0xC3) decoding of
// DICOM pixel data: one stream read from a file, the per-frame stream list
// of encapsulated multi-frame data, and the loader that joins the frames.
//
// Accepted: 1..16-bit single-component or 8-bit three-component frames,
// Huffman coding, predictors 1..7, no restart intervals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dcm_data.h"

// One Huffman table of a DHT segment, with the 8-bit fast lookup.
struct HufTables {
  uint8_t SSSSszRA[18];   // code length by category (codes <= 8 bits), 123 none
  uint8_t LookUpRA[256];  // category by the next 8 bits, 255 none/longer
  int32_t DHTliRA[32];    // code count by length
  int32_t DHTstartRA[32]; // first 1-based code index by length
  int32_t HufSz[32];      // code length by code index
  int32_t HufCode[32];    // code by code index
  int32_t HufVal[32];     // category by code index
  int32_t MaxHufSi;       // longest code length
  int32_t MaxHufVal;      // category of the last code
};

// File offset and length of one frame's JPEG stream.
struct TJPEGFragment {
  int64_t offset;
  int64_t size;
};

// Decodes the stream starting at byte skipBytes of the file (at most
// lengthLimit bytes when 0 < lengthLimit < rest of file). Returns a malloc'ed
// buffer (planar for 3 components; 16-bit samples for precision > 8;
// samples shifted left by the scan's point transform) and its size, or null
// after an "Error: " message. maxOutputBytes > 0 refuses
// frames whose decoded size would exceed it before anything is allocated.
unsigned char *decode_JPEG_SOF_0XC3(const char *fn, int64_t skipBytes, bool verbose, int *dimX,
                                    int *dimY, int *bits, int *frames, int64_t lengthLimit,
                                    size_t maxOutputBytes = 0);
// Walks the items of encapsulated data from skipBytes (the first item
// header) and returns a malloc'ed list of the first `frames` JPEG streams,
// or null when fewer are found.
TJPEGFragment *decode_JPEG_SOF_0XC3_stack(const char *fn, int64_t skipBytes, int verbose,
                                          int frames, bool isLittleEndian);
// The image of a lossless-JPEG file, sized by hdr (one stream per slice, or
// one stream for a single slice). Null when a stream fails or does not have
// the header's size.
unsigned char *nii_loadImgJPEGC3(const char *fn, nifti_1_header hdr, TDICOMdata d, int verbosity);

// Stream primitives: past the end of the buffer they read zeros.
int readByte(const unsigned char *buf, int64_t *pos, int64_t size);
int readWord(const unsigned char *buf, int64_t *pos, int64_t size);
int readBit(const unsigned char *buf, int64_t size, int64_t *bytePos, int *bitPos);
int readBits(const unsigned char *buf, int64_t size, int64_t *bytePos, int *bitPos, int n);
int bitMask(int n);
int decodePixelDifference(const unsigned char *buf, int64_t size, int64_t *bytePos, int *bitPos,
                          const HufTables &t);
