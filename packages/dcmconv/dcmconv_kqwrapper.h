// The volume reader's way into the DICOM converter: options that keep the
// converted volume in memory (no reorientation, DICOM row order, no sidecar,
// no compression, no file written), the conversion restricted to the series
// of one named file, and access to the result record whose buffers pass to
// the caller.
//
// Calling order: isDICOM(file), setOpts(folder of the file, nullptr),
// dcmConvOneSeries(file), and on status 0 getMrikqStruct(). A status of 0
// does not promise a volume: the caller tests the record's image. Not
// re-entrant: the options and the record are process-wide.
#pragma once

#include "dcm_opts.h"
#include "dcm_result.h"

class dcmconv_kqwrapper {
 public:
  // Resets the options to the converter's defaults (no gzip program is looked
  // for) with the adapter's choices, and takes the input folder and, when
  // given, the output folder (each at most 511 characters; a longer name is
  // refused with a message and leaves the folder empty).
  static void setOpts(const char *inputFolder, const char *outputFolder);
  // True when the converter's file test recognises a DICOM file.
  static bool isDICOM(const char *file);
  // Converts the series of dcmfile from the folder given to setOpts, only
  // its files in dcmfile's slice orientation (the others are named and left
  // out); the driver's status (0 success, 2 no valid file, 1 or 8
  // failures). A file that is not a usable DICOM image gives 2: its series
  // is unknown.
  static int dcmConvOneSeries(const char *dcmfile);
  // The global result record.
  static MRIKQSTRUCT *getMrikqStruct();
  // The record's header (the record's first field: the same address).
  static nifti_1_header *getNiiHeader();
  // The record's image, or null.
  static unsigned char *getMRIimg();
  // Lists the groups of dir without converting (the dump setting stays until
  // the next setOpts); the driver's status.
  static int dicomDump(const char *dir);

 private:
  static TDCMopts tdcmOpts;
};
