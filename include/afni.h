// AFNI datasets: a text header ".HEAD" of typed attributes beside a raw
// voxel file ".BRIK", read as volumes, one sub-brick per frame, in the byte
// order the header names and scaled by the per-sub-brick factors. Writing is
// refused.
#pragma once

#include <cstdio>

#include "mri.h"

// The attributes of a header that the reader uses.
struct AFNI_HEADER {
  int dataset_rank[2];       // DATASET_RANK: spatial dimensions, sub-bricks
  int dataset_dimensions[3]; // DATASET_DIMENSIONS
  char typestring[16];       // TYPESTRING (cut to 15 characters)
  int scene_data[3];         // SCENE_DATA
  int orient_specific[3];    // ORIENT_SPECIFIC: axis codes 0..5
  float origin[3];           // ORIGIN: centre of voxel (0, 0, 0), AFNI order
  float delta[3];            // DELTA: signed steps
  char *idcode_string;       // IDCODE_STRING
  char byteorder_string[10]; // BYTEORDER_STRING: "MSB_FIRST" or "LSB_FIRST"
  int numstats;              // BRICK_STATS: minimum and maximum pairs
  float *brick_stats;
  int numtypes; // BRICK_TYPES: 0 byte, 1 short, 3 float
  int *brick_types;
  int numfacs; // BRICK_FLOAT_FACS: 0 means no scaling
  float *brick_float_facs;
  int seen_rank; // 1 once DATASET_RANK was read
};

// A new volume from the dataset named by its ".BRIK" file (header only when
// read_volume is 0; the ".BRIK" length is still checked). Null after a
// report (errno cleared): a bad name (-4), a missing file (-5), a header that
// does not parse or lacks a required attribute, a byte order or brick type
// the reader does not take, axes along one line, a ".BRIK" whose length is
// not the voxel count times the value size (-5, or -3 when it fits another
// value size), a short read (-5).
MRI *afniRead(const char *fname, int read_volume);
// Refuses: "AFNI BRIK write unsupported" (ERROR_NOT_SUPPORTED); -3.
int afniWrite(MRI *mri, const char *fname);

// Parses the open ".HEAD" file from its start and closes it; 1 when every
// required attribute (ORIENT_SPECIFIC, BRICK_TYPES, DATASET_DIMENSIONS,
// DELTA, ORIGIN, BYTEORDER_STRING) was found, 0 after a report otherwise.
int readAFNIHeader(FILE *fp, AFNI_HEADER *header);
// Prints the header on stdout.
void printAFNIHeader(const AFNI_HEADER *header);
// Zeroes every field.
void AFinit(AFNI_HEADER *header);
// Frees the lists and the identifier.
void AFclean(AFNI_HEADER *header);

// Smallest and largest of count values (count at least 1).
void findMinMaxByte(const unsigned char *values, long count, float *min, float *max);
void findMinMaxShort(const short *values, long count, float *min, float *max);
void findMinMaxFloat(const float *values, long count, float *min, float *max);
