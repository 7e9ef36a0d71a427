// Diffusion table of a converted series: collected from the per-volume table
// or the files, ADC and trace volumes recognised, optionally ordered by
// b-value, the vendors' gradient conventions applied, stored in the result
// record and written as ".bval"/".bvec" text beside the output.
#pragma once

#include "dcm_data.h"
#include "dcm_opts.h"
#include "dcm_sort.h"

// Builds the diffusion table of the nConvert sorted files of one series
// (numVol volumes), stores it in the result record and, unless
// opts.isInMemoryOnly, writes pathoutname + ".bval" and ".bvec": one line of
// b-values, and three lines of the gradient's components along the column,
// row and slice axes of the written image, each value followed by a blank
// (BIDS on) or a tab. A diffusion series without any direction gets all-zero
// files (in memory: an all-zero table). *numADC receives the number of
// trailing ADC/trace volumes to drop. For the other formats (opts.saveFormat
// not 0) the first entries of dti4D->S receive the table as the text files
// hold it. A table whose count differs from numVol is stored but neither
// written nor used to reorder or drop volumes. Returns the volume order to
// apply (order[i] = input volume of output volume i; the caller hands it to
// reorderVolumes) or null when none is needed. When saveStatus is given it
// is set to 1 when a text file could not be written (left alone otherwise).
int *nii_saveDTI(char pathoutname[], int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[],
                 TDCMopts opts, int sliceDir, TDTI4D *dti4D, int *numADC, int numVol,
                 int *saveStatus = nullptr);
// Rearranges the volumes of img in place so that volume i holds the input
// volume volOrder[i]; frees volOrder. Returns img; img unchanged (volOrder
// freed) when an entry names no volume or no scratch memory is available.
unsigned char *reorderVolumes(nifti_1_header *hdr, unsigned char *inImg, int *volOrder);
// Drops the last numADC volumes (dim[4] reduced, dim[0] 3 when fewer than two
// remain); nothing for numADC <= 0 or numADC not below the volume count.
unsigned char *removeADC(nifti_1_header *hdr, unsigned char *inImg, int numADC);
// b-value not 0 with a zero direction.
bool isADCnotDTI(TDTI bvec);
// x, y and z each within 0.0001 of 0.
bool isAllZeroFloat(float v1, float v2, float v3);
// qsort order of volume indices by their b-value keys (see nii_saveDTI).
int cmp_bvals(const void *a, const void *b);
// GE and Canon gradient convention (table of d->CSA.numDti entries).
void geCorrectBvecs(TDICOMdata *d, int sliceDir, TDTI *vx, int isVerbose);
// Siemens, Philips, Toshiba, UIH, Bruker and Hitachi convention, and any
// vendor whose directions came from the standard element.
void siemensPhilipsCorrectBvecs(TDICOMdata *d, int sliceDir, TDTI *vx, int isVerbose);
