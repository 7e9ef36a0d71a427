// Run-length decoders of DICOM pixel data: DICOM RLE Lossless (PackBits
// segments, one per byte plane) and Philips PMSCT RLE1 (byte runs then
// 16-bit deltas). Both read d.imageBytes bytes at d.imageStart and size
// their output by the NIfTI header; neither reads or writes past a buffer.
#pragma once

#include <cstdint>

#include "dcm_data.h"

// The decoded image (malloc'ed, nii_ImgBytes(hdr) bytes, packed samples) or
// null after a message: too few bytes, a segment count outside 1..15 or not
// matching the sample layout, a segment offset outside the compressed data,
// or (several frames, one fragment each, walked from the item before
// d.imageStart) fewer or more fragments than frames.
unsigned char *nii_loadImgRLE(const char *fn, nifti_1_header hdr, TDICOMdata d);
// The decoded 16-bit image (malloc'ed, nii_ImgBytes(hdr) bytes) or null.
unsigned char *nii_loadImgPMSCT_RLE1(const char *fn, nifti_1_header hdr, TDICOMdata d);
// The i-th 32-bit integer of an RLE header, byte-swapped when swap is set.
uint32_t rleInt(int i, const unsigned char *data, bool swap);
// PMSCT RLE1 decoding of n compressed bytes into outBytes bytes of 16-bit
// samples (zero where the data run out); false when memory is short.
bool pmsctRle1Decode(const unsigned char *in, int64_t n, unsigned char *out, int64_t outBytes);
// DICOM RLE decoding of n compressed bytes (header and segments) into an
// image of outBytes bytes; segments = bytes per sample times samples, each
// segment one byte of one sample, most significant first. Samples come out
// packed, their bytes in the platform's order. False after a message when
// the header (64 bytes, 1..15 segments, a whole number of samples) or an
// offset is outside the data.
bool dicomRleDecode(const unsigned char *in, int64_t n, bool swap, int segments, int sampleBytes,
                    unsigned char *out, int64_t outBytes);
