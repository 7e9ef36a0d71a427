// Conversion of foreign (non-DICOM) inputs met by the folder search.
#pragma once

#include "dcm_opts.h"

// Converts fn when it is a foreign format the converter knows; 0 on success,
// non-zero when it is not one or fails.
int convert_foreign(const char *fn, TDCMopts opts);
