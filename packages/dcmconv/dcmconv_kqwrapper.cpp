// The volume reader's adapter: see dcmconv_kqwrapper.h.
#include "dcmconv_kqwrapper.h"

#include <cstdio>
#include <cstring>

#include "dcm_driver.h"
#include "dcm_read.h"
#include "dcm_values.h"

TDCMopts dcmconv_kqwrapper::tdcmOpts;

namespace {

// Copies a folder name into an options buffer; a name that does not fit is
// refused (a cut name would name another folder).
void copyFolder(char *dest, const char *src) {
  const size_t n = strlen(src);
  if (n >= kOptsStr) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Folder name of %zu characters is longer than %d\n", n, kOptsStr - 1);
    dest[0] = 0;
    return;
  }
  memcpy(dest, src, n + 1);
}

} // namespace

void dcmconv_kqwrapper::setOpts(const char *inputFolder, const char *outputFolder) {
  memset(&tdcmOpts, 0, sizeof(tdcmOpts));
  setDefaultOpts(&tdcmOpts, nullptr);
  if (inputFolder)
    copyFolder(tdcmOpts.indir, inputFolder);
  if (outputFolder)
    copyFolder(tdcmOpts.outdir, outputFolder);
  tdcmOpts.isReorient3D = false;
  tdcmOpts.isFlipRows = false;
  tdcmOpts.isSeriesKeyNumber = true;
  tdcmOpts.isCreateBIDS = false;
  tdcmOpts.isGz = false;
  tdcmOpts.stackSameSeriesMode = 1;
  tdcmOpts.isMergeSeries = false;
  tdcmOpts.isInMemoryOnly = true;
}

bool dcmconv_kqwrapper::isDICOM(const char *file) { return isDICOMfile(file) != 0; }

int dcmconv_kqwrapper::dcmConvOneSeries(const char *dcmfile) {
  TDICOMdata d = readDICOM(dcmfile);
  if (!d.isValid) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Not a usable DICOM image, so its series is unknown: %s\n", dcmfile);
    return 2;
  }
  const uint32_t key = tdcmOpts.isSeriesKeyNumber ? (uint32_t)d.seriesNumber : d.seriesUidCrc;
  tdcmOpts.seriesFilter[0] = (double)key;
  tdcmOpts.seriesFilterCount = 1;
  // A series can hold several slice orientations (a localizer's planes):
  // the caller gets the volume of the given file's plane.
  tdcmOpts.isOrientFilter = true;
  for (int i = 0; i < 6; i++)
    tdcmOpts.orientFilter[i] = d.orient[i + 1];
  return nii_loadDirCore(tdcmOpts.indir, &tdcmOpts);
}

MRIKQSTRUCT *dcmconv_kqwrapper::getMrikqStruct() { return nii_getMrikqStruct(); }

nifti_1_header *dcmconv_kqwrapper::getNiiHeader() { return &nii_getMrikqStruct()->header; }

unsigned char *dcmconv_kqwrapper::getMRIimg() { return nii_getMrikqStruct()->image; }

int dcmconv_kqwrapper::dicomDump(const char *dir) {
  copyFolder(tdcmOpts.indir, dir);
  tdcmOpts.isDumpOnly = true;
  return nii_loadDirCore(tdcmOpts.indir, &tdcmOpts);
}
