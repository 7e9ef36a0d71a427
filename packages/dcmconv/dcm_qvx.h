// Native volume output of the converter: the 284-byte big-endian header, the
// voxels big-endian in NIfTI order and a trailer of TR, flip angle, TE and
// TI; plain (".qvx") or as one gzip member (".qvz").
#pragma once

#include <cstdint>

#include "dcm_data.h"
#include "dcm_opts.h"

// Header values in host order; writeQvxGz and nii_saveQVX store them
// big-endian, packed, with zero padding to 284 bytes.
struct Tqvx {
  int32_t version, width, height, depth, nframes, type, dof;
  int16_t goodRASflag;
  float spacingX, spacingY, spacingZ;
  float xr, xa, xs, yr, ya, ys, zr, za, zs;
  float cr, ca, cs;
};
#define kQvxHeaderBytes 284
// Trailer values in host order: TR and TE, TI in ms, the flip angle in
// radians (the unit the volume reader keeps).
struct TqvxFooter {
  float TR, flipAngle, TE, TI;
};
#define kQvxFooterBytes 16

// The 284 header bytes of h.
void qvxHeaderBytes(const Tqvx *h, unsigned char out[kQvxHeaderBytes]);

// Writes fileName (complete, ".qvz") as one gzip member: header, voxels
// big-endian, trailer. 0, or 1 after a message (nothing left behind).
int writeQvxGz(const char *fileName, Tqvx hdr, TqvxFooter footer, const unsigned char *img,
               unsigned long imgBytes, int gzLevel);
// Writes baseName + ".qvx", or ".qvz" with gzip output on (plain beyond
// 2147483646 image bytes, after a warning). 1 without a file for dim[0]
// below 1, after "Error: QVX format does not support NIfTI datatype %d" for
// types other than uint8, int16, int32 and float32, and when a write fails;
// else 0. dti4D and numDTI are not used.
int nii_saveQVX(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                TDICOMdata d, TDTI4D *dti4D, int numDTI);
