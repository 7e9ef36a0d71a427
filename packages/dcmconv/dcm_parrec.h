// Philips PAR/REC input: the PAR text header read into the converter's header
// record and per-volume tables, the volume and slice of every stored image,
// and the slice geometry from the Philips angulation and off-centre values.
// The REC pixels are not read here: the pixel loader takes them from byte 0
// of the REC file and rearranges them by the slice-order table.
#pragma once

#include "dcm_data.h"

// Reads the PAR file named by parname (a writable buffer) into a record and
// fills dti4D. The record's isValid tells whether the series can be
// converted; every refusal is reported ("Error: " on standard error). On
// return parname names the REC file (extension "REC", else "rec"). A file
// that cannot be opened gives the cleared, invalid record silently.
// isReadPhase only adds a notice.
TDICOMdata nii_readParRec(char *parname, int isVerbose, TDTI4D *dti4D, bool isReadPhase);
