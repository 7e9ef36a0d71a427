// Text notes and position tests: see dcm_notes.h.
#include "dcm_notes.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "dcm_gzip.h"
#include "fio.h"

namespace {

// The parts are string literals joined by the compiler. Clang also defines __GNUC__, so it has to
// be tested first or it would be reported as GCC.
std::string buildDescription() {
  std::string s = kDCMconvVersion "  ";
#if defined(__clang__)
  s += "Clang" __clang_version__;
#elif defined(__GNUC__)
  s += "GCC" __VERSION__;
#endif
#if defined(__x86_64__)
  s += " x86-64";
#elif defined(__aarch64__)
  s += " ARM64";
#endif
  return s;
}

} // namespace

void nii_saveText(const char *pathoutname, TDICOMdata d, TDCMopts opts, nifti_1_header *h,
                  const char *dcmname) {
  if (!opts.isCreateText)
    return;
  std::string fn = std::string(pathoutname) + ".txt";
  if (fn.size() >= 2048)
    return;
  FioOutput out(fn.c_str());
  FILE *f = out.ok() ? fopen(out.name(), "w") : nullptr;
  if (!f)
    return;
  // The arguments must keep the order of the labels. Positions in dim and orient start at 1, and
  // coilCrc is printed as a signed 32-bit number.
  fprintf(f,
          "%s\tField Strength:\t%g\tProtocolName:\t%s\tScanningSequence00180020:\t%s\tTE:\t%g"
          "\tTR:\t%g\tSeriesNum:\t%ld\tAcquNum:\t%d\tImageNum:\t%d\tImageComments:\t%s"
          "\tDateTime:\t%f\tName:\t%s\tConvVers:\t%s\tDoB:\t%s\tGender:\t%c\tAge:\t%s"
          "\tDimXYZT:\t%d\t%d\t%d\t%d\tCoil:\t%d\tEchoNum:\t%d\tOrient(6)\t%g\t%g\t%g\t%g\t%g"
          "\t%g\tbitsAllocated\t%d\tInputName\t%s\n",
          pathoutname, d.fieldStrength, d.protocolName, d.scanningSequence, d.TE, d.TR,
          (long)d.seriesNumber, d.acquisitionNumber, d.imageNumber, d.imageComments, d.dateTime,
          d.patientName, buildDescription().c_str(), d.patientBirthDate, d.patientSex, d.patientAge,
          h->dim[1], h->dim[2], h->dim[3], h->dim[4], (int32_t)d.coilCrc, d.echoNumber, d.orient[1],
          d.orient[2], d.orient[3], d.orient[4], d.orient[5], d.orient[6], d.bitsAllocated,
          dcmname);
  // Flushing first brings buffered write errors to light while the stream can still be asked. The
  // fclose below comes first in its condition so that the file is closed even after a failed
  // write; the commit needs both to succeed.
  const bool written = fflush(f) == 0 && !ferror(f);
  if (fclose(f) == 0 && written)
    dcmCommitOutput(out);
}

bool isNanPosition(TDICOMdata d) {
  return std::isnan(d.patientPosition[1]) || std::isnan(d.patientPosition[2]) ||
         std::isnan(d.patientPosition[3]);
}

bool isSamePosition(TDICOMdata d, TDICOMdata d2) {
  // Two files that both lack a position do not count as being at the same place.
  if (isNanPosition(d) || isNanPosition(d2))
    return false;
  return isSameFloat(d.patientPosition[1], d2.patientPosition[1]) &&
         isSameFloat(d.patientPosition[2], d2.patientPosition[2]) &&
         isSameFloat(d.patientPosition[3], d2.patientPosition[3]);
}
