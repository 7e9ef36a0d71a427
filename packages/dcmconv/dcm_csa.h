// Siemens CSA image header: the private binary block at (0029,1010) holding
// mosaic size, diffusion, slice normal, slice times and a few timing values.
#pragma once

#include "dcm_data.h"

// Parses the block into csa. Returns 1 when it is not a CSA block of the
// known form (too short, wrong signature), else 0. Entry and item lengths
// are checked against length: a block that runs past its end stops the
// walk, keeping what was read.
int readCSAImageHeader(const unsigned char *bytes, int length, TCSAdata *csa, int verbosity,
                       bool is3DAcq);
// Reads the items of one entry (bytes at the first item header, at most
// length bytes): values[i] = item i as a number (i = 1..itemCount, values
// needs itemCount+1 slots); empty items are skipped. values[1] is 0 first;
// lastIndex = the last item that held data. Returns values[1].
float csaMultiFloat(const unsigned char *bytes, int length, int itemCount, float *values,
                    int *lastIndex);
// True when one item's text is exactly "CC:ComplexAdd".
bool csaIsPhaseMap(const unsigned char *bytes, int length, int itemCount);
// Derives multiband factor, earliest/latest slice and the NIfTI slice order
// from the first count slice times (shifting negative times to start at 0).
void checkSliceTimes(TCSAdata *csa, int count, int verbosity, bool is3DAcq);
