// Pixel loading of one parsed DICOM file into a NIfTI-ordered image (x
// fastest, then y, z, higher dimensions): raw or decoded pixels, byte order,
// RGB layout, mosaics, per-slice scaling, slice split and reordering, and
// the row/slice flips of the series assembly. Buffers are single malloc
// blocks; a function that changes the size frees the old block.
#pragma once

#include "dcm_data.h"

// Fills hdr from d and returns the image (planar RGB for colour), or null
// after a message when the pixels cannot be read or decoded, or when a
// decoded image does not have the size the header describes.
unsigned char *nii_loadImgXL(const char *fn, nifti_1_header *hdr, TDICOMdata d, bool iVaries,
                             int compressFlag, int verbosity, TDTI4D *dti4D);
// Raw pixels at byte offset imageStart (12-bit packed data unpacked to 16);
// null when the file is too short or unreadable.
unsigned char *nii_loadImgCore(const char *fn, nifti_1_header hdr, int bitsAllocated,
                               int imageStart);
// Unpacks 12-bit samples (two in three bytes) to little-endian 16-bit in place.
void conv12bit16bit(unsigned char *img, nifti_1_header hdr);
// Turns the 16-bit words of a grey image (datatype int16 or uint16, 12 or
// 16 bits allocated) into their sample values in place: the Bits Stored
// bits ending at High Bit, the bits above dropped (they may hold overlay
// planes), two's complement when the samples are signed. Words without a
// usable Bits Stored stay whole; a High Bit that cannot end the stored bits
// is taken as Bits Stored - 1. Anything else is left unchanged.
void nii_maskStoredBits(unsigned char *img, const nifti_1_header *hdr, const TDICOMdata &d);
// Splits a mosaic of `tiles` tiles into slices: returns a new buffer (img
// freed) and updates hdr; img unchanged for tiles <= 1; null (img left to
// the caller) when the tile count does not fit the image.
unsigned char *nii_demosaic(unsigned char *img, nifti_1_header *hdr, int tiles, bool isUIH);
// Reverses the rows of every 2-D plane (colour planes separately for
// planar RGB, intent_code 0).
unsigned char *nii_flipImgY(unsigned char *img, nifti_1_header *hdr);
// Reverses the slices of every volume.
unsigned char *nii_flipImgZ(unsigned char *img, nifti_1_header *hdr);
// Row flip that keeps world positions: the transform is moved first.
unsigned char *nii_flipY(unsigned char *img, nifti_1_header *hdr);
// Slice flip that keeps world positions (nothing for a single slice).
unsigned char *nii_flipZ(unsigned char *img, nifti_1_header *hdr);
// Packed RGB to planar per 2-D plane (nothing when isPlanar is 1).
unsigned char *nii_rgb2planar(unsigned char *img, nifti_1_header *hdr, int isPlanar);
// Planar RGB to packed per 2-D plane (nothing when isPlanar is 0).
unsigned char *nii_planar2rgb(unsigned char *img, nifti_1_header *hdr, int isPlanar);
// Scaled 32-bit float copy (img freed): per-plane slopes from the tables
// when they hold them, else the header's; hdr becomes float, slope 1.
// Datatypes other than 8/16/32-bit integers are returned unchanged.
unsigned char *nii_iVaries(unsigned char *img, nifti_1_header *hdr, TDTI4D *dti4D);
// Permutes the 2-D planes by dti4D->sliceOrder.
unsigned char *nii_reorderSlicesX(unsigned char *img, nifti_1_header *hdr, TDTI4D *dti4D);
// Swaps the bytes of every 16/32/64-bit sample.
unsigned char *nii_byteswap(unsigned char *img, nifti_1_header *hdr);
