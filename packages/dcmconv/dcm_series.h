// One group of files (a series, or one echo segment of a packed file) to one
// volume: selection, pixel loading, stacking into slices, volumes or a fifth
// dimension, slice spacing and volume timing, naming, then the intensity and
// orientation adjustments, the outputs and the result record.
#pragma once

#include "dcm_data.h"
#include "dcm_opts.h"
#include "dcm_search.h"
#include "dcm_sort.h"

// Converts the nConvert files of dcmSort (indices into dcmList and nameList)
// into one volume. segVol -1 takes the whole group; 1 or more keeps the
// volumes whose dti4D->echoIndex equals it. Returns 0 when the group was not
// selected, was ignored or only listed, or was converted and every writer
// succeeded; 1 when it could not be converted (tilt, loading, differing image
// sizes, naming, a missing segment, inconsistent slice order); 10 when the
// parser left an undivided frame count in the first record's xyzDim[0];
// otherwise the first failing writer's status. The converted header and
// image go into the result record (nii_getMrikqStruct), replacing what an
// earlier group of the same run left there.
int saveDcmConvCore(int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[], TSearchList *nameList,
                    TDCMopts opts, TDTI4D *dti4D, int segVol);
