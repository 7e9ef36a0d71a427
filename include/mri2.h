// Whole-volume value operations: scaling, value ranges and limits, the
// bounding box of bright voxels, frame statistics, reshaping, slice reversal
// and the printed header dump.
#pragma once

#include <cstdio>

#include "mri.h"

// Every voxel times k into dst (a new MRI_FLOAT volume when null; may be
// src); returns dst, or null (reported) when a given dst is smaller.
MRI *MRImultiplyConst(MRI *src, double k, MRI *dst);
// Smallest and largest voxel value over all frames; 0. A null volume or one
// without voxels leaves the outputs untouched.
int MRIlimits(const MRI *mri, float *min, float *max);
// As MRIlimits, with the running minimum starting at 10000 and maximum at
// -10000; 0.
int MRIvalRange(const MRI *mri, float *min, float *max);
// Box of frame-0 voxels strictly above threshold; 0, or -3 (reported) for
// an unsupported type.
int MRIboundingBox(const MRI *mri, int threshold, MRI_REGION *box);
// Mean of the frame-0 values at or above threshold (NaN when none); 0 and a
// report when frame is beyond the frame count.
double MRImeanFrameThresh(const MRI *mri, int frame, float threshold);
// Extreme value of one frame (sign 0: largest magnitude, 1: largest,
// -1: smallest), voxels with a mask value below 0.5 skipped; its position
// through the pointers. 1 (with a message) when frame is out of range.
double MRIframeMax(const MRI *mri, int frame, const MRI *mask, int sign, int *pc, int *pr,
                   int *ps);
// Prints the header to fp; 0.
int MRIdump(const MRI *mri, FILE *fp);
// A copy of src (into dst or a new volume) with its slices in reverse
// order; null when dst is src or (reported) smaller than src.
MRI *MRIreverseSliceOrder(MRI *src, MRI *dst);
// The same voxels in the same linear order under new dimensions; null (with
// a message) when the voxel count would change.
MRI *mri_reshape(MRI *src, int width, int height, int depth, int nframes);

// src with every voxel equal to in_val (within 2^-23) set to out_val, into
// dst (a clone of src when null; may be src); all frames of src, stored by
// dst's type rule. Two byte volumes go through MRIreplaceValuesUchar with
// the values rounded. Returns dst; a dst whose width, height or depth
// differs, or with fewer frames, ends the process.
MRI *MRIreplaceValues(MRI *src, MRI *dst, float in_val, float out_val);
// The same for byte volumes, frame 0 only (other types go to
// MRIreplaceValues). Returns dst; mismatched dimensions end the process.
MRI *MRIreplaceValuesUchar(MRI *src, MRI *dst, unsigned char in_val, unsigned char out_val);

// ------------------------------------------------------------- type change

// A new volume holding src in voxel type `type`, with src's header; an equal
// type gives MRIcopy. Widening pairs (uchar to int, int64, float or int16;
// int16 to int, int64 or float; int to int64 or float; int64 to int or
// float) copy values. Other pairs depend on no_scale: 0 or less maps the
// robust range of a 1000-bin histogram (f_low of one frame's voxels cut at
// the bottom, 1 - f_high of the non-zero voxels at the top) onto the target
// range; 1 copies with a warning on stdout when the values do not fit; 2 or
// more copies. Null (reported, -4) when the robust range comes out empty.
MRI *MRIchangeType(MRI *src, int type, float f_low, float f_high, int no_scale);
// MRIchangeType over all frames as one stack (one histogram for the whole
// sequence); the result has src's frame count and fresh zero frame records.
// Null (with a message on stderr) when the conversion fails.
MRI *MRISeqchangeType(MRI *src, int type, float f_low, float f_high, int no_scale);
