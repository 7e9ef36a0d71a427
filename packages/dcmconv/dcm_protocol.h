// Vendor protocol text kept in private elements: the Siemens scanner protocol
// ("### ASCCONV BEGIN" ... "### ASCCONV END", one key = value per line) in
// the CSA series header, and GE's gzip-compressed protocol block. The file is
// re-opened and the block read whole; line-oriented key readers pick values.
#pragma once

#include <cstddef>

#include "dcm_data.h"

// Longest text a protocol text output holds (the caller gives one more byte).
#define kCsaAsciiStr 256
// Largest GE protocol block text accepted after inflation.
#define kMaxGEProtocolBytes (16u << 20)

struct TCsaAscii {
  float TE0, TE1, delayTimeInTR, phaseOversampling, phaseResolution, txRefAmp;
  int phaseEncodingLines, existUcImageNumb, ucMode, baseResolution, interp, partialFourier,
      echoSpacing, difBipolar, accelFactPE, refLinesPE, combineMode, patMode, ucMTC, accelFact3D;
  float alFree[64], adFree[64], alTI[64];
  float averages, tagPlaneDThickness, tagPlaneUlShape, tagPlaneSPositionDTra, tagPlaneSNormalDTra;
};

// Key readers over buf[0..len): the first occurrence of key anywhere, parsed
// from just after it to the end of that line.
// Every digit of the line accumulated (signs and other characters skipped);
// -1 when the key is absent.
int readKeyN1(const char *key, const char *buf, size_t len);
// As readKeyN1 but 0 when the key is absent.
int readKey(const char *key, const char *buf, size_t len);
// Digits, '-' and '.' of the line as a number; 0 when absent or empty.
float readKeyFloat(const char *key, const char *buf, size_t len);
// As readKeyFloat but NaN when absent or empty.
float readKeyFloatNan(const char *key, const char *buf, size_t len);
// Text between the line's first pair of double quotes (at most 256
// characters) into out (257 bytes); empty when absent. Returns out.
char *readKeyStr(const char *key, const char *buf, size_t len, char *out);

// Offset of the protocol text in a CSA2 series header: the first item of the
// "MrPhoenixProtocol" element; 1 when the block is not "SV10"; 0 when not
// found or the walk would leave the block.
int phoenixOffsetCSASeriesHeader(const unsigned char *buf, int len);

// Reads the Siemens protocol text of the series header at offset/length of
// file into csa, the eight shim values and seven texts (each 257 bytes:
// coil identifier, consistency information, coil elements, sequence file
// name, external fMRI information (always empty), protocol name, WIP memory
// block). Unreadable files or a missing marker leave the defaults.
void siemensCsaAscii(const char *file, TCsaAscii *csa, int offset, int length, float *shim,
                     char *coilID, char *consistencyInfo, char *coilElements,
                     char *pulseSequenceDetails, char *fmriExternalInfo, char *protocolName,
                     char *wipMemBlock);

// Inflates the GE protocol block (a gzip member at offset/length of file, at
// most kMaxGEProtocolBytes of text) and reads slice order, view order,
// multiband factor, slice count, group delay (s) and the IOPT text (257
// bytes). Returns 0, or 1 with slice order -1 and the rest 0/empty when the
// block cannot be read or inflated.
int geProtocolBlock(const char *file, int offset, int length, int verbosity, int *sliceOrder,
                    int *viewOrder, int *mbAccel, int *nSlices, float *groupDelay, char *ioptGE);

// Fills an empty protocol name of a Siemens file from the protocol text of
// its series header (at most 65 characters); otherwise d is unchanged.
void rescueProtocolName(TDICOMdata *d, const char *filename);
