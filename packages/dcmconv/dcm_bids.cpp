// BIDS sidecar: see dcm_bids.h.
#include "dcm_bids.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dcm_gzip.h"
#include "dcm_notes.h"
#include "dcm_protocol.h"
#include "fio.h"

namespace {

std::string jsonEscape(const char *s) {
  std::string out;
  static const char hex[] = "0123456789abcdef";
  for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
    unsigned c = *p;
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case 8:
      out += "\\b";
      break;
    case 9:
      out += "\\t";
      break;
    case 10:
      out += "\\n";
      break;
    case 12:
      out += "\\f";
      break;
    case 13:
      out += "\\r";
      break;
    default:
      if (c < 32) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else if (c >= 128) {
        // Codes 128 to 255 need two bytes in UTF-8: the lead byte is 0xC2 below 192 and 0xC3 from
        // there on, and the second keeps the low six bits. For example 0xE9 becomes 0xC3 0xA9.
        out += (char)(c < 192 ? 0xC2 : 0xC3);
        out += (char)((c & 0x3F) | 0x80);
      } else {
        out += (char)c;
      }
    }
  }
  return out;
}

// The limit is that of float, although the argument is a double: a computed double above FLT_MAX
// counts as not finite too. NaN fails the first test.
bool isFiniteFloat(double v) { return std::isfinite(v) && fabs(v) <= FLT_MAX; }

// A number member through fmt (one double conversion): left out with a
// warning when it is not finite.
void json_Num(FILE *fp, const char *fmt, double value) {
  // Only the finite test applies here, so zero and negative values are written; json_Float is the
  // variant that drops them. The warning reuses fmt, whose own newline ends the message.
  if (!isFiniteFloat(value)) {
    printf("Warning: ");
    printf(fmt, value);
    return;
  }
  fprintf(fp, fmt, value);
}

// A list member of the finite values (others reported); nothing when empty.
void json_List(FILE *fp, const char *key, const std::vector<double> &values) {
  std::vector<double> ok;
  for (double v : values) {
    if (isFiniteFloat(v))
      ok.push_back(v);
    else
      printf("Warning: non-finite value %g left out of \"%s\"\n", v, key);
  }
  // Tested after filtering, so a list holding nothing but non-finite values leaves no empty array
  // behind.
  if (ok.empty())
    return;
  fprintf(fp, "\t\"%s\": [\n", key);
  for (size_t i = 0; i < ok.size(); i++) {
    fprintf(fp, "\t\t%g", ok[i]);
    if (i + 1 < ok.size())
      fprintf(fp, ",\n");
  }
  fprintf(fp, "\t],\n");
}

// Values of a per-volume table while they are >= 0, at most nVol of them.
std::vector<double> leadingNonNegative(const float *table, int nVol) {
  std::vector<double> v;
  for (int i = 0; i < nVol && i < kMaxDTI4D; i++) {
    // The first negative entry ends the table, and later entries are ignored even if positive. A
    // NaN does not compare below zero, so it passes here and is reported by json_List.
    if (table[i] < 0)
      break;
    v.push_back(table[i]);
  }
  return v;
}

const char *modalityText(int m) {
  static const char *names[] = {"", "CR", "CT", "MR", "PT", "US"};
  return (m >= 1 && m <= 5) ? names[m] : nullptr;
}

const char *vendorText(int m) {
  static const char *names[] = {"",    "Siemens", "GE",      "Philips", "Toshiba",
                                "UIH", "Bruker",  "Hitachi", "Canon",   "Mediso"};
  return (m >= 1 && m <= 9) ? names[m] : nullptr;
}

// Splits the underscore-joined image type into a JSON array: "ORIGINAL_PRIMARY_M" becomes
// ["ORIGINAL", "PRIMARY", "M"]. The component flags then add their own entries at the end.
void writeImageType(FILE *fp, const TDICOMdata &d) {
  if (!d.imageType[0])
    return;
  std::string line = "\t\"ImageType\": [\"";
  bool pending = false;
  for (const char *p = d.imageType; *p; p++) {
    // An underscore is only remembered, and the separator is written when a further character
    // follows. A run of underscores therefore gives one separator, and a trailing one gives no
    // empty last entry.
    if (*p == '_') {
      pending = true;
      continue;
    }
    if (pending)
      line += "\", \"";
    pending = false;
    char one[2] = {*p, 0};
    line += jsonEscape(one);
  }
  // For other makers a component name is added only if the text does not already hold it between
  // two underscores; for GE the flag alone decides.
  bool isGE = d.manufacturer == kMANUFACTURER_GE;
  if (d.isHasPhase && (isGE || !strstr(d.imageType, "_PHASE_")))
    line += "\", \"PHASE";
  if (d.isHasReal && (isGE || !strstr(d.imageType, "_REAL_")))
    line += "\", \"REAL";
  if (d.isHasImaginary && (isGE || !strstr(d.imageType, "_IMAGINARY_")))
    line += "\", \"IMAGINARY";
  if (d.isRealIsPhaseMapHz)
    line += "\", \"FIELDMAPHZ";
  line += "\"],\n";
  fputs(line.c_str(), fp);
}

// Turns the numeric date (yyyymmdd) and time (hhmmss.fraction) into ISO-like text by printing both
// with fixed widths and cutting the result up again with sscanf. Nothing is written unless both
// numbers are positive and all six parts parse.
void writeAcquisitionTime(FILE *fp, const TDICOMdata &d, const TDCMopts &opts) {
  if (!(d.acquisitionTime > 0 && d.acquisitionDate > 0))
    return;
  // Dates that are not finite or are very large are dropped before the cast to long, whose result
  // would be undefined for a value out of range.
  if (!isFiniteFloat(d.acquisitionDate) || d.acquisitionDate > 1e12)
    return;
  char buf[128];
  // The forced signs and zero padding fix the column positions. Date 20240131 and time 93015.25
  // give "+20240131+093015.25000", which the scan below cuts into 2024, 01, 31, +09, 30 and 15.25;
  // the widths 5 and 3 there count the sign.
  snprintf(buf, sizeof(buf), "%+08ld%+013.5f", (long)d.acquisitionDate, d.acquisitionTime);
  int year, month, day, hour, minute, consumed = 0;
  double sec;
  if (sscanf(buf, "%5d%2d%2d%3d%2d%lf%n", &year, &month, &day, &hour, &minute, &sec, &consumed) !=
      6)
    return;
  fprintf(fp, "\t\"AcquisitionTime\": \"%02d:%02d:%02.6f\",\n", hour, minute, sec);
  // An anonymous sidecar keeps the time of day but not the calendar date.
  if (opts.isAnonymousBIDS)
    return;
  if (year > 9999)
    fprintf(fp, "\t\"AcquisitionDateTime\": \"%+4d", year);
  else
    fprintf(fp, "\t\"AcquisitionDateTime\": \"%4d", year);
  fprintf(fp, "-%02d-%02dT%02d:%02d:%02.6f\",\n", month, day, hour, minute, sec);
}

void writeBirthDate(FILE *fp, const TDICOMdata &d) {
  if (strlen(d.patientBirthDate) != 8)
    return;
  // Each character must be a digit, because %2d by itself would also accept blanks and signs. With
  // eight digits the scan yields 4, 2 and 2 of them: "19700102" is written as 1970-01-02.
  for (int i = 0; i < 8; i++)
    if (d.patientBirthDate[i] < '0' || d.patientBirthDate[i] > '9')
      return;
  int year, month, day;
  if (sscanf(d.patientBirthDate, "%4d%2d%2d", &year, &month, &day) != 3)
    return;
  if (year > 9999)
    fprintf(fp, "\t\"PatientBirthDate\": \"%+4d", year);
  else
    fprintf(fp, "\t\"PatientBirthDate\": \"%4d", year);
  fprintf(fp, "-%02d-%02d\",\n", month, day);
}

// Leading positive run of l[first..last], each divided by 1000.
std::vector<double> positiveRun(const float *l, int first, int last) {
  std::vector<double> v;
  for (int i = first; i <= last; i++) {
    // Written as a negated comparison so that a NaN ends the run as well as zero or a negative
    // value. Both bounds are inclusive, so l must have at least last + 1 entries.
    if (!(l[i] > 0))
      break;
    v.push_back(l[i] / 1000.0);
  }
  return v;
}

// Values that the Siemens block finds and writeCommonTail needs later. Zero means not set:
// json_Float then omits the preparation time, and the echo spacing calculation uses an
// oversampling factor of 1.
struct VendorResult {
  float preparationTime = 0;
  float phaseOversampling = 0;
};

// Written with json_Num because a position or a normal component may properly be zero or negative.
void writeTagPlane(FILE *fp, const TCsaAscii &t) {
  json_Num(fp, "\t\"TagPlaneDThickness\": %g,\n", t.tagPlaneDThickness);
  json_Num(fp, "\t\"TagPlaneUlShape\": %g,\n", t.tagPlaneUlShape);
  json_Num(fp, "\t\"TagPlaneSPositionDTra\": %g,\n", t.tagPlaneSPositionDTra);
  json_Num(fp, "\t\"TagPlaneSNormalDTra\": %g,\n", t.tagPlaneSNormalDTra);
}

// Writes the labelling parameters that certain sequences keep in their free parameter arrays. The
// meaning of an index depends on the sequence, so each branch has its own mapping, chosen by a
// case-sensitive substring of seq. A name matching no branch writes nothing.
void writeSiemensASL(FILE *fp, const TDICOMdata &d, const TCsaAscii &t, const char *seq,
                     VendorResult *vr) {
  // The adFree and alTI values go through json_FloatNotNan, where NaN means not set and zero is a
  // real value. The alFree values go through json_Float, where zero means not set.
  const float *a = t.adFree, *l = t.alFree, *ti = t.alTI;
  bool pcasl = false, pasl = false;
  if (strstr(seq, "ep2d_pcasl")) {
    json_FloatNotNan(fp, "\t\"LabelOffset\": %g,\n", a[1]);
    // The factor converts microseconds to seconds: a stored 1800000 is written as 1.8.
    json_FloatNotNan(fp, "\t\"PostLabelDelay\": %g,\n", a[2] * 0.000001f);
    json_FloatNotNan(fp, "\t\"NumRFBlocks\": %g,\n", a[3]);
    json_FloatNotNan(fp, "\t\"RFGap\": %g,\n", a[4] * 0.000001f);
    json_FloatNotNan(fp, "\t\"MeanGzx10\": %g,\n", a[10]);
    json_FloatNotNan(fp, "\t\"PhiAdjust\": %g,\n", a[11]);
    pcasl = true;
    vr->preparationTime = d.TR;
  }
  if (strstr(seq, "tgse_pcasl")) {
    json_FloatNotNan(fp, "\t\"RFGap\": %g,\n", a[4] * 0.000001f);
    json_FloatNotNan(fp, "\t\"MeanGzx10\": %g,\n", a[10]);
    json_FloatNotNan(fp, "\t\"T1\": %g,\n", a[12] * 0.000001f);
    pcasl = true;
    vr->preparationTime = d.TR;
  }
  for (const char *name : {"ep2d_pasl", "tgse_pasl"}) {
    if (!strstr(seq, name))
      continue;
    // Both pasl sequences use the same alTI slots: 0 for the bolus duration and 2 for the
    // inversion time, so 700000 in slot 0 is written as 0.7.
    json_FloatNotNan(fp, "\t\"BolusDuration\": %g,\n", ti[0] * 0.000001f);
    json_FloatNotNan(fp, "\t\"InversionTime\": %g,\n", ti[2] * 0.000001f);
    pasl = true;
  }
  if (strstr(seq, "ep2d_fairest")) {
    // This sequence's delays are scaled by 0.001, not by 0.000001 as in the pcasl branch, so the
    // branches cannot share the conversion.
    json_FloatNotNan(fp, "\t\"PostInversionDelay\": %g,\n", a[2] * 0.001f);
    json_FloatNotNan(fp, "\t\"PostLabelDelay\": %g,\n", a[4] * 0.001f);
    pasl = true;
  }
  if (strstr(seq, "to_ep2d_VEPCASL")) {
    json_FloatNotNan(fp, "\t\"InversionTime\": %g,\n", ti[2] * 0.000001f);
    json_FloatNotNan(fp, "\t\"BolusDuration\": %g,\n", ti[0] * 0.000001f);
    json_Float(fp, "\t\"TagRFFlipAngle\": %g,\n", l[4]);
    json_Float(fp, "\t\"TagRFDuration\": %g,\n", l[5] / 1000000.0f);
    json_Float(fp, "\t\"TagRFSeparation\": %g,\n", l[6] / 1000000.0f);
    json_FloatNotNan(fp, "\t\"MeanTagGradient\": %g,\n", a[0]);
    json_FloatNotNan(fp, "\t\"TagGradientAmplitude\": %g,\n", a[1]);
    json_Float(fp, "\t\"TagDuration\": %g,\n", l[9] / 1000.0f);
    json_Float(fp, "\t\"MaximumT1Opt\": %g,\n", l[10] / 1000.0f);
    // Up to twenty delays, from slots 11 to 30, ending at the first slot that is not positive.
    json_List(fp, "InitialPostLabelDelay", positiveRun(l, 11, 30));
    char fmt[64];
    for (int k = 3; k <= 10; k++) {
      // The doubled percent sign survives this call as %g, so the built text is itself a format
      // with one conversion for the value: k = 3 gives the key sWipMemBlockAdFree3.
      snprintf(fmt, sizeof(fmt), "\t\"sWipMemBlockAdFree%d\": %%g,\n", k);
      json_FloatNotNan(fp, fmt, a[k]);
    }
    writeTagPlane(fp, t);
    pcasl = true;
    vr->preparationTime = d.TR;
  }
  if (strstr(seq, "jw_tgse_VEPCASL")) {
    json_Float(fp, "\t\"TagRFFlipAngle\": %g,\n", l[6]);
    json_Float(fp, "\t\"TagRFDuration\": %g,\n", l[7] / 1000000.0f);
    json_Float(fp, "\t\"TagRFSeparation\": %g,\n", l[8] / 1000000.0f);
    json_Float(fp, "\t\"MaximumT1Opt\": %g,\n", l[9] / 1000.0f);
    json_Float(fp, "\t\"Tag0\": %g,\n", l[10] / 1000.0f);
    json_Float(fp, "\t\"Tag1\": %g,\n", l[11] / 1000.0f);
    json_Float(fp, "\t\"Tag2\": %g,\n", l[12] / 1000.0f);
    json_Float(fp, "\t\"Tag3\": %g,\n", l[13] / 1000.0f);
    json_List(fp, "InitialPostLabelDelay", positiveRun(l, 30, 37));
    writeTagPlane(fp, t);
    pcasl = true;
  }
  // The type is written once after all branches have run, so a branch only sets its flag.
  if (pcasl)
    fprintf(fp, "\t\"ArterialSpinLabelingType\": \"PCASL\",\n");
  if (pasl)
    fprintf(fp, "\t\"ArterialSpinLabelingType\": \"PASL\",\n");
}

// Writes the members read from the Siemens CSA series header and passes results on in two ways:
// through vr, and by filling gaps in *d. writeCommonTail uses both, so this must run before it.
void writeSiemensBlock(FILE *fp, TDICOMdata *d, const char *filename, VendorResult *vr) {
  TCsaAscii t;
  memset(&t, 0, sizeof(t));
  float shim[8];
  char coilID[kCsaAsciiStr + 1], consistency[kCsaAsciiStr + 1], elements[kCsaAsciiStr + 1],
      seq[kCsaAsciiStr + 1], fmri[kCsaAsciiStr + 1], protocol[kCsaAsciiStr + 1],
      wip[kCsaAsciiStr + 1];
  siemensCsaAscii(filename, &t, d->CSA.seriesHeaderOffset, d->CSA.seriesHeaderLength, shim, coilID,
                  consistency, elements, seq, fmri, protocol, wip);
  // A line count already known from the DICOM tags wins; the CSA value only fills a gap. It later
  // feeds AcquisitionMatrixPE and can serve as the reconstructed matrix size in writeCommonTail.
  if (d->phaseEncodingLines <= 0 && t.phaseEncodingLines > 0)
    d->phaseEncodingLines = t.phaseEncodingLines;
  // Phase images that come from two echoes get both echo times, converted from microseconds to
  // seconds: 4920 becomes 0.00492.
  if (d->isHasPhase && t.TE0 > 0 && t.TE1 > 0) {
    json_Float(fp, "\t\"EchoTime1\": %g,\n", t.TE0 / 1000000.0f);
    json_Float(fp, "\t\"EchoTime2\": %g,\n", t.TE1 / 1000000.0f);
  }
  if (t.averages > 1)
    json_Float(fp, "\t\"AveragesDouble\": %g,\n", t.averages);
  if (t.existUcImageNumb > 0 && d->CSA.protocolSliceNumber1 < 2)
    printf("Warning: Assuming mosaics saved in reverse order due to 'sSliceArray.ucImageNumb'\n");
  writeSiemensASL(fp, *d, t, seq, vr);
  if (d->modality == kMODALITY_MR && t.partialFourier > 0) {
    // The codes 1, 2, 4 and 8 stand for 4/8, 5/8, 6/8 and 7/8 of the lines. Any other positive
    // code keeps the default and is written as 1.
    float pf = 1.0f;
    if (t.partialFourier == 1)
      pf = 0.5f;
    if (t.partialFourier == 2)
      pf = 0.625f;
    if (t.partialFourier == 4)
      pf = 0.75f;
    if (t.partialFourier == 8)
      pf = 0.875f;
    fprintf(fp, "\t\"PartialFourier\": %g,\n", pf);
  }
  if (t.interp > 0)
    fprintf(fp, "\t\"Interpolation2D\": %d,\n", 1);
  if (d->interp3D > 1)
    fprintf(fp, "\t\"Interpolation3D\": %d,\n", d->interp3D);
  if (t.baseResolution > 0)
    fprintf(fp, "\t\"BaseResolution\": %d,\n", t.baseResolution);
  // The first entry alone decides whether the list is written; the other seven may then be zero
  // and are kept.
  if (shim[0] != 0)
    json_List(fp, "ShimSetting", std::vector<double>(shim, shim + 8));
  if (d->CSA.numDti > 0) {
    if (t.difBipolar == 1)
      fprintf(fp, "\t\"DiffusionScheme\": \"Bipolar\",\n");
    if (t.difBipolar == 2)
      fprintf(fp, "\t\"DiffusionScheme\": \"Monopolar\",\n");
  }
  json_Float(fp, "\t\"DelayTime\": %g,\n", t.delayTimeInTR / 1000000.0f);
  if (d->modality == kMODALITY_MR) {
    json_Float(fp, "\t\"TxRefAmp\": %g,\n", t.txRefAmp);
    json_Float(fp, "\t\"PhaseResolution\": %g,\n", t.phaseResolution);
  }
  json_Float(fp, "\t\"PhaseOversampling\": %g,\n", t.phaseOversampling);
  // Kept as a fraction (0.2 means 20 per cent more lines) for the derived echo spacing in
  // writeCommonTail.
  vr->phaseOversampling = t.phaseOversampling;
  json_Float(fp, "\t\"VendorReportedEchoSpacing\": %g,\n", t.echoSpacing / 1000000.0f);
  json_Str(fp, "\t\"ReceiveCoilName\": \"%s\",\n", coilID);
  if (d->modality == kMODALITY_MR)
    json_Str(fp, "\t\"ReceiveCoilActiveElements\": \"%s\",\n", elements);
  if (strcmp(d->coilName, elements) != 0)
    json_Str(fp, "\t\"CoilString\": \"%s\",\n", d->coilName);
  json_Str(fp, "\t\"PulseSequenceDetails\": \"%s\",\n", seq);
  json_Str(fp, "\t\"FmriExternalInfo\": \"%s\",\n", fmri);
  json_Str(fp, "\t\"WipMemBlock\": \"%s\",\n", wip);
  // writeSidecar has already written ProtocolName when the DICOM field holds text, so the CSA name
  // is used only if that field is empty; otherwise the key would appear twice.
  if (!d->protocolName[0])
    json_Str(fp, "\t\"ProtocolName\": \"%s\",\n", protocol);
  if (t.refLinesPE > 0)
    fprintf(fp, "\t\"RefLinesPE\": %d,\n", t.refLinesPE);
  if (t.combineMode == 1)
    fprintf(fp, "\t\"CoilCombinationMethod\": \"Sum of Squares\",\n");
  if (t.combineMode == 2)
    fprintf(fp, "\t\"CoilCombinationMethod\": \"Adaptive Combine\",\n");
  // A non-negative mtState has already been written by json_Bool in writeSidecar, so the CSA flag
  // counts only while the state is unknown.
  if (t.ucMTC == 1 && d->mtState < 0)
    fprintf(fp, "\t\"MTState\": true,\n");
  json_Str(fp, "\t\"ConsistencyInfo\": \"%s\",\n", consistency);
  if (t.accelFact3D > 1.01)
    json_Float(fp, "\t\"AccelFact3D\": %g,\n", (float)t.accelFact3D);
  if (t.accelFactPE > 0) {
    if (t.patMode == 1)
      fprintf(fp, "\t\"MatrixCoilMode\": \"SENSE\",\n");
    if (t.patMode == 2)
      fprintf(fp, "\t\"MatrixCoilMode\": \"GRAPPA\",\n");
    // A missing DICOM factor (below 1) is filled from the CSA header, and writeCommonTail then
    // reports it and uses it in its timing. If both exist the DICOM value stays, and a difference
    // is only reported, for scans without 3D acceleration. The finite and size tests come first
    // because the cast to int is undefined for values that do not fit.
    if (d->accelFactPE < 1)
      d->accelFactPE = (float)t.accelFactPE;
    else if (t.accelFact3D < 1.01 && std::isfinite(d->accelFactPE) &&
             fabsf(d->accelFactPE) < 2e9f && (int)d->accelFactPE != t.accelFactPE)
      printf("Warning: ParallelReductionFactorInPlane reported in DICOM [0051,1011] (%d) does "
             "not match CSA series value %d\n",
             (int)d->accelFactPE, t.accelFactPE);
  }
}

// The counterpart of writeSiemensBlock for other makers and for Siemens files without a CSA series
// header. It works from the DICOM fields alone and leaves VendorResult at its zeros.
void writePlainBlock(FILE *fp, const TDICOMdata &d) {
  json_Str(fp, "\t\"ReceiveCoilActiveElements\": \"%s\",\n", d.coilElements);
  if (strcmp(d.coilName, d.coilElements) != 0)
    json_Str(fp, "\t\"CoilString\": \"%s\",\n", d.coilName);
  // Without the CSA code, partial Fourier is estimated for 2D Siemens echo trains as echoes
  // acquired over lines expected after acceleration. With 96 lines, factor 2 and a train of 36,
  // that is 36 / 48 = 0.75. A ratio of 1 or more is not reported.
  if (d.manufacturer == kMANUFACTURER_SIEMENS && !d.is3DAcq &&
      d.phaseEncodingLines > d.echoTrainLength && d.echoTrainLength > 1) {
    float p = (float)d.phaseEncodingLines;
    float lines = d.accelFactPE > 1 ? p / d.accelFactPE : p;
    float f = d.echoTrainLength / lines;
    if (f < 1)
      json_Num(fp, "\t\"PartialFourier\": %g,\n", f);
  }
}

// Writes the members shared by all makers, chiefly the phase-encoding geometry and readout timing.
// R (matrix size along phase encoding), B (bandwidth per pixel) and S (effective echo spacing in
// seconds) build on each other, so the order of the steps matters.
void writeCommonTail(FILE *fp, const TDICOMdata &d, const TDCMopts &opts, const nifti_1_header *h,
                     const VendorResult &vr) {
  bool isMR = d.modality == kMODALITY_MR;
  json_Float(fp, "\t\"RepetitionTimePreparation\": %g,\n", vr.preparationTime);
  if (d.aslFlags & 8)
    fprintf(fp, "\t\"ASLContrastTechnique\": \"CONTINUOUS\",\n");
  if (d.aslFlags & 4)
    fprintf(fp, "\t\"ASLContrastTechnique\": \"PSEUDOCONTINUOUS\",\n");
  if (d.aslFlags & 1)
    fprintf(fp, "\t\"ASLLabelingTechnique\": \"3D pulsed continuous ASL technique\",\n");
  if (d.aslFlags & 2)
    fprintf(fp, "\t\"ASLLabelingTechnique\": \"3D continuous ASL technique\",\n");
  if (d.labelingDurationGE > 0) {
    json_Float(fp, "\t\"LabelingDuration\": %g,\n", d.labelingDurationGE / 1000.0f);
    json_Float(fp, "\t\"PostLabelingDelay\": %g,\n", d.TI / 1000.0f);
    json_Float(fp, "\t\"NumberOfPointsPerArm\": %g,\n", d.numberOfPointsPerArm);
    json_Float(fp, "\t\"NumberOfArms\": %g,\n", d.numberOfArms);
  }
  if (d.numberOfExcitations > 1)
    json_Float(fp, "\t\"NumberOfExcitations\": %g,\n", d.numberOfExcitations);
  if (d.CSA.multiBandFactor > 1 && isMR)
    fprintf(fp, "\t\"MultibandAccelerationFactor\": %d,\n", d.CSA.multiBandFactor);
  json_Float(fp, "\t\"PercentPhaseFOV\": %g,\n", d.phaseFieldofView);
  json_Float(fp, "\t\"PercentSampling\": %g,\n", d.percentSampling);
  if (d.echoTrainLength > 1)
    fprintf(fp, "\t\"EchoTrainLength\": %d,\n", d.echoTrainLength);
  // The range test keeps the index inside the table; entry 0 is a placeholder, so code 0 writes
  // nothing.
  static const char *pfDir[] = {"", "PHASE", "FREQUENCY", "SLICE_SELECT", "COMBINATION"};
  if (d.partialFourierDirection >= 1 && d.partialFourierDirection <= 4)
    fprintf(fp, "\t\"PartialFourierDirection\": \"%s\",\n", pfDir[d.partialFourierDirection]);
  // For Philips partial Fourier scans the same number goes under another key, which marks it as a
  // count that ignores the partial Fourier reduction.
  if (d.phaseEncodingSteps > 0) {
    if (d.manufacturer == kMANUFACTURER_PHILIPS && d.isPartialFourier) {
      fprintf(fp, "\t\"PartialFourierEnabled\": \"YES\",\n");
      fprintf(fp, "\t\"PhaseEncodingStepsNoPartialFourier\": %d,\n", d.phaseEncodingSteps);
    } else {
      fprintf(fp, "\t\"PhaseEncodingSteps\": %d,\n", d.phaseEncodingSteps);
    }
  }
  if (d.phaseEncodingLines > 0 && isMR)
    fprintf(fp, "\t\"AcquisitionMatrixPE\": %d,\n", d.phaseEncodingLines);
  // The image size along the phase axis replaces the acquired line count when it is known: dim[2]
  // for column encoding, dim[1] for row encoding. A square image needs no direction. If the image
  // is not square and the direction is unknown, the acquired count stays.
  int R = d.phaseEncodingLines;
  if (h->dim[1] > 0 && h->dim[2] > 0) {
    if (h->dim[1] == h->dim[2] || d.phaseEncodingRC == 'C')
      R = h->dim[2];
    else if (d.phaseEncodingRC == 'R')
      R = h->dim[1];
  }
  if (isMR && R > 0)
    fprintf(fp, "\t\"ReconMatrixPE\": %d,\n", R);
  // The general DICOM bandwidth comes first and the CSA one is the fallback when it is zero.
  double B = d.bandwidthPerPixelPhaseEncode;
  if (B == 0)
    B = d.CSA.bandwidthPerPixelPhaseEncode;
  json_Float(fp, "\t\"BandwidthPerPixelPhaseEncode\": %g,\n", (float)B);
  if (d.accelFactPE > 1)
    json_Num(fp, "\t\"ParallelReductionFactorInPlane\": %g,\n", d.accelFactPE);
  json_Str(fp, "\t\"ParallelAcquisitionTechnique\": \"%s\",\n", d.parallelAcquisitionTechnique);
  if (d.accelFactOOP > 1)
    json_Num(fp, "\t\"ParallelReductionOutOfPlane\": %g,\n", d.accelFactOOP);
  json_Float(fp, "\t\"WaterFatShift\": %g,\n", d.waterFatShift);
  // The spacing is the inverse of bandwidth times matrix size: R = 100 and B = 20 give 0.0005 s.
  // Zero stands for unknown and lets the later steps try other sources.
  double S = (R > 0 && B > 0) ? 1.0 / (R * B) : 0.0;
  int E = d.echoTrainLength;
  // With no bandwidth, the timing is estimated from the water-fat shift. For E = 39, a shift of
  // 34, a frequency of 100 and R = 66, T is 39 * 34 / (100 * 3.4 * 40) = 0.0975 s and the spacing
  // 0.0975 / 65 = 0.0015 s. S stays zero, so the estimates appear only under their own keys. R > 1
  // keeps the divisor above zero.
  if (S == 0 && d.imagingFrequency > 0 && d.waterFatShift != 0 && E > 0 && R > 1) {
    double T = E * (d.waterFatShift / (d.imagingFrequency * 3.4 * (E + 1)));
    json_Float(fp, "\t\"EstimatedEffectiveEchoSpacing\": %g,\n", (float)(T / (R - 1)));
    json_Num(fp, "\t\"EstimatedTotalReadoutTime\": %g,\n", T);
  }
  // GE gives the echo spacing directly, and this replaces the bandwidth result. The acquired line
  // count is rounded up to a multiple of 2, or of 4 with partial Fourier. With 128 lines, factor 2
  // and 500 microseconds, 64 lines span 63 * 0.0005 = 0.0315 s; divided by R - 1 = 127 that is
  // about 0.000248 s.
  if (d.effectiveEchoSpacingGE > 0) {
    double f = d.isPartialFourier ? 0.25 : 0.5;
    double g = d.isPartialFourier ? 4.0 : 2.0;
    S = ((ceil(d.phaseEncodingLines * f / d.accelFactPE) * g - 1) * d.effectiveEchoSpacingGE *
         0.000001) /
        (R - 1);
  }
  json_Float(fp, "\t\"EffectiveEchoSpacing\": %g,\n", (float)S);
  // Undoes acceleration and oversampling to get back to the spacing between acquired echoes. With
  // R = 100, B = 20 and factor 2 the product is 1000 and the result 0.001 s, twice the effective
  // spacing.
  double a = d.accelFactPE > 1 ? 1.0 / d.accelFactPE : 1.0;
  double o = vr.phaseOversampling > 0 ? 1.0 + vr.phaseOversampling : 1.0;
  double prod = B * R * a * o;
  if (prod != 0)
    json_Float(fp, "\t\"DerivedVendorReportedEchoSpacing\": %g,\n", (float)(1.0 / prod));
  // For UIH without a spacing, the acquisition duration, divided by 1000, stands in. Otherwise the
  // readout runs from the first to the last line, which is R - 1 steps: 99 * 0.0005 = 0.0495 s.
  if (d.manufacturer == kMANUFACTURER_UIH && S <= 0)
    json_Float(fp, "\t\"TotalReadoutTime\": %g,\n", (float)(d.acquisitionDuration / 1000.0));
  else if (R > 0 && S > 0)
    json_Num(fp, "\t\"TotalReadoutTime\": %g,\n", (R - 1) * S);
  json_Float(fp, "\t\"PixelBandwidth\": %g,\n", d.pixelBandwidth);
  if (d.manufacturer == kMANUFACTURER_SIEMENS && d.dwellTime > 0)
    json_Num(fp, "\t\"DwellTime\": %g,\n", d.dwellTime * 0.000000001);
  // p is 1 for positive, 0 for negative and below zero for unknown polarity. A phasePolarityFlag
  // of 0 or 4 overrides the CSA value; any other flag leaves it alone.
  int p = d.CSA.phaseEncodingDirectionPositive;
  if (d.phasePolarityFlag == 0)
    p = 1;
  if (d.phasePolarityFlag == 4)
    p = 0;
  bool rc = d.phaseEncodingRC == 'C' || d.phaseEncodingRC == 'R';
  // A 3D scan with an echo train shorter than 2 gets no direction. If only the polarity is
  // unknown, the axis is written without a sign under a different key, so that a reader does not
  // take it for a positive direction.
  if (!(d.is3DAcq && d.echoTrainLength < 2) && rc) {
    const char *axis = d.phaseEncodingRC == 'C' ? "j" : "i";
    if (p < 0) {
      fprintf(fp, "\t\"PhaseEncodingAxis\": \"%s\",\n", axis);
    } else {
      // Flipping the rows on output reverses the second image axis, so it inverts the sign for
      // column encoding only. Positive polarity gives "j", or "j-" with isFlipRows; row encoding
      // gives "i-" for p == 0 whatever the option.
      bool minus = (d.phaseEncodingRC == 'R' && p == 0) ||
                   (d.phaseEncodingRC == 'C' && p == 0 && !opts.isFlipRows) ||
                   (d.phaseEncodingRC == 'C' && p == 1 && opts.isFlipRows);
      fprintf(fp, "\t\"PhaseEncodingDirection\": \"%s%s\",\n", axis, minus ? "-" : "");
    }
  }
  // A negative first entry marks the timing as absent. Times are converted from milliseconds to
  // seconds, one per slice of the output image and at most kMaxEPI3D.
  if (d.modality != kMODALITY_CT && d.modality != kMODALITY_PT && !d.is3DAcq &&
      d.CSA.sliceTiming[0] >= 0) {
    std::vector<double> st;
    for (int i = 0; i < h->dim[3] && i < kMaxEPI3D; i++)
      st.push_back(d.CSA.sliceTiming[i] / 1000.0);
    json_List(fp, "SliceTiming", st);
  }
  // The six direction cosines sit in orient[1] to orient[6]; entry 0 is not used. If all six are
  // practically zero no orientation was read, and the list is left out.
  float maxAbs = 0;
  for (int i = 1; i <= 6; i++)
    maxAbs = fmaxf(maxAbs, fabsf(d.orient[i]));
  if (!isSameFloatGE(maxAbs, 0.0f))
    json_List(fp, "ImageOrientationPatientDICOM", std::vector<double>(d.orient + 1, d.orient + 7));
  json_Str(fp, "\t\"ImageOrientationText\": \"%s\",\n", d.imageOrientationText);
  if (d.phaseEncodingRC == 'C')
    fprintf(fp, "\t\"InPlanePhaseEncodingDirectionDICOM\": \"COL\",\n");
  if (d.phaseEncodingRC == 'R')
    fprintf(fp, "\t\"InPlanePhaseEncodingDirectionDICOM\": \"ROW\",\n");
}

// Writes the whole JSON object in a fixed order. d is a copy, so the gaps that writeSiemensBlock
// fills in are seen by the later steps here but not by the caller. Each member ends with a comma
// except the last one.
void writeSidecar(FILE *fp, TDICOMdata d, const TDCMopts &opts, const nifti_1_header *h,
                  const char *filename, const TDTI4D *dti4D) {
  fprintf(fp, "{\n");
  if (const char *m = modalityText(d.modality))
    fprintf(fp, "\t\"Modality\": \"%s\",\n", m);
  if (d.fieldStrength > 0)
    json_Num(fp, "\t\"MagneticFieldStrength\": %g,\n", d.fieldStrength);
  if (d.imagingFrequency < 9000000)
    json_Float(fp, "\t\"ImagingFrequency\": %g,\n", d.imagingFrequency);
  if (const char *v = vendorText(d.manufacturer))
    fprintf(fp, "\t\"Manufacturer\": \"%s\",\n", v);
  if (d.epiVersionGE == 0)
    fprintf(fp, "\t\"PulseSequenceName\": \"epi\",\n");
  if (d.epiVersionGE == 1)
    fprintf(fp, "\t\"PulseSequenceName\": \"epiRT\",\n");
  if (d.internalEpiVersionGE == 1)
    fprintf(fp, "\t\"InternalPulseSequenceName\": \"EPI\",\n");
  if (d.internalEpiVersionGE == 2)
    fprintf(fp, "\t\"InternalPulseSequenceName\": \"EPI2\",\n");
  json_Str(fp, "\t\"ManufacturersModelName\": \"%s\",\n", d.manufacturersModelName);
  json_Str(fp, "\t\"InstitutionName\": \"%s\",\n", d.institutionName);
  json_Str(fp, "\t\"InstitutionalDepartmentName\": \"%s\",\n", d.institutionalDepartmentName);
  json_Str(fp, "\t\"InstitutionAddress\": \"%s\",\n", d.institutionAddress);
  json_Str(fp, "\t\"DeviceSerialNumber\": \"%s\",\n", d.deviceSerialNumber);
  json_Str(fp, "\t\"StationName\": \"%s\",\n", d.stationName);
  // These identifying members appear only when anonymous output is off. The institution, station
  // and device members above do not depend on the option.
  if (!opts.isAnonymousBIDS) {
    json_Str(fp, "\t\"SeriesInstanceUID\": \"%s\",\n", d.seriesInstanceUID);
    json_Str(fp, "\t\"StudyInstanceUID\": \"%s\",\n", d.studyInstanceUID);
    json_Str(fp, "\t\"ReferringPhysicianName\": \"%s\",\n", d.referringPhysicianName);
    json_Str(fp, "\t\"StudyID\": \"%s\",\n", d.studyID);
    json_Str(fp, "\t\"PatientName\": \"%s\",\n", d.patientName);
    json_Str(fp, "\t\"PatientID\": \"%s\",\n", d.patientID);
    json_Str(fp, "\t\"AccessionNumber\": \"%s\",\n", d.accessionNumber);
    writeBirthDate(fp, d);
    // '?' marks an unknown sex. The character is made into a one-letter string so that it can be
    // escaped like other text.
    if (d.patientSex != '?') {
      char sex[2] = {d.patientSex, 0};
      std::string e = jsonEscape(sex);
      fprintf(fp, "\t\"PatientSex\": \"%s\",\n", e.c_str());
    }
    json_Float(fp, "\t\"PatientWeight\": %g,\n", d.patientWeight);
  }
  json_Str(fp, "\t\"BodyPartExamined\": \"%s\",\n", d.bodyPartExamined);
  json_Str(fp, "\t\"PatientPosition\": \"%s\",\n", d.patientPositionText);
  json_Str(fp, "\t\"ProcedureStepDescription\": \"%s\",\n", d.procedureStepDescription);
  json_Str(fp, "\t\"SoftwareVersions\": \"%s\",\n", d.softwareVersions);
  if (d.is2DAcq)
    fprintf(fp, "\t\"MRAcquisitionType\": \"2D\",\n");
  if (d.is3DAcq)
    fprintf(fp, "\t\"MRAcquisitionType\": \"3D\",\n");
  json_Str(fp, "\t\"SeriesDescription\": \"%s\",\n", d.seriesDescription);
  json_Str(fp, "\t\"ProtocolName\": \"%s\",\n", d.protocolName);
  json_Str(fp, "\t\"ScanningSequence\": \"%s\",\n", d.scanningSequence);
  json_Str(fp, "\t\"SequenceVariant\": \"%s\",\n", d.sequenceVariant);
  json_Str(fp, "\t\"ScanOptions\": \"%s\",\n", d.scanOptions);
  json_Str(fp, "\t\"SequenceName\": \"%s\",\n", d.sequenceName);
  writeImageType(fp, d);
  if (d.isDerived)
    fprintf(fp, "\t\"RawImage\": false,\n");
  if (d.seriesNumber > 0)
    fprintf(fp, "\t\"SeriesNumber\": %ld,\n", (long)d.seriesNumber);
  writeAcquisitionTime(fp, d, opts);
  if (d.acquisitionNumber > 0)
    fprintf(fp, "\t\"AcquisitionNumber\": %d,\n", d.acquisitionNumber);
  json_Str(fp, "\t\"ImageComments\": \"%s\",\n", d.imageComments);
  json_Str(fp, "\t\"ConversionComments\": \"%s\",\n", opts.conversionComment);
  json_Float(fp, "\t\"TriggerDelayTime\": %g,\n", (float)d.triggerTime);
  // A zero slope means there is no real-world mapping. The intercept goes through json_Num because
  // zero and negative values are valid for it.
  if (d.rwvScale != 0) {
    json_Num(fp, "\t\"PhilipsRWVSlope\": %g,\n", d.rwvScale);
    json_Num(fp, "\t\"PhilipsRWVIntercept\": %g,\n", d.rwvIntercept);
  }
  if (!d.isScaleVaries && d.intensityScalePhilips != 0 && d.manufacturer == kMANUFACTURER_PHILIPS) {
    json_Num(fp, "\t\"PhilipsRescaleSlope\": %g,\n", d.intensityScale);
    json_Num(fp, "\t\"PhilipsRescaleIntercept\": %g,\n", d.intensityIntercept);
    json_Num(fp, "\t\"PhilipsScaleSlope\": %g,\n", d.intensityScalePhilips);
    fprintf(fp, "\t\"UsePhilipsFloatNotDisplayScaling\": %d,\n",
            opts.isPhilipsPreciseScaling ? 1 : 0);
  }
  if (d.isRealIsPhaseMapHz && d.isHasReal)
    fprintf(fp, "\t\"Units\": \"Hz\",\n");
  json_Str(fp, "\t\"Radiopharmaceutical\": \"%s\",\n", d.radiopharmaceutical);
  json_Float(fp, "\t\"RadionuclidePositronFraction\": %g,\n", d.radionuclidePositronFraction);
  json_Float(fp, "\t\"RadionuclideTotalDose\": %g,\n", d.radionuclideTotalDose);
  json_Float(fp, "\t\"RadionuclideHalfLife\": %g,\n", d.radionuclideHalfLife);
  json_Float(fp, "\t\"DoseCalibrationFactor\": %g,\n", d.doseCalibrationFactor);
  json_Float(fp, "\t\"IsotopeHalfLife\": %g,\n", d.ecatIsotopeHalfLife);
  json_Float(fp, "\t\"Dosage\": %g,\n", d.ecatDosage);
  json_Str(fp, "\t\"ConvolutionKernel\": \"%s\",\n", d.convolutionKernel);
  json_Str(fp, "\t\"Units\": \"%s\",\n", d.unitsPT);
  json_Str(fp, "\t\"DecayCorrection\": \"%s\",\n", d.decayCorrection);
  json_Str(fp, "\t\"AttenuationCorrectionMethod\": \"%s\",\n", d.attenuationCorrectionMethod);
  json_Str(fp, "\t\"ReconstructionMethod\": \"%s\",\n", d.reconstructionMethod);
  // A header without a fourth dimension still counts as one volume, so single-volume tables are
  // written.
  int nVol = h->dim[4] > 0 ? h->dim[4] : 1;
  if (dti4D->decayFactor[0] >= 0)
    json_List(fp, "DecayFactor", leadingNonNegative(dti4D->decayFactor, nVol));
  if (dti4D->frameReferenceTime[0] >= 0)
    json_List(fp, "FrameTimesStart", leadingNonNegative(dti4D->frameReferenceTime, nVol));
  // Durations are converted from milliseconds to seconds, and a zero duration is replaced by the
  // repetition time: with TR = 2000 it becomes 2.
  if (dti4D->frameDuration[0] >= 0) {
    std::vector<double> fd = leadingNonNegative(dti4D->frameDuration, nVol);
    for (double &v : fd) {
      if (isSameFloatGE((float)v, 0.0f) && d.TR > 0)
        v = d.TR / 1000.0;
      else
        v /= 1000.0;
    }
    json_List(fp, "FrameDuration", fd);
  }
  json_Float(fp, "\t\"ExposureTime\": %g,\n", d.exposureTime / 1000.0f);
  json_Float(fp, "\t\"XRayTubeCurrent\": %g,\n", d.xRayTubeCurrent);
  // For X-ray images the TE field carries the exposure, so it is written under this key without
  // conversion. Otherwise it is the echo time, written further down in seconds.
  if (d.TE > 0 && d.isXRay)
    json_Num(fp, "\t\"XRayExposure\": %g,\n", d.TE);
  if (!d.isXRay) {
    json_Float(fp, "\t\"SliceThickness\": %g,\n", d.zThick);
    json_Float(fp, "\t\"SpacingBetweenSlices\": %g,\n", d.zSpacing);
  }
  json_Float(fp, "\t\"SAR\": %g,\n", d.SAR);
  if (d.numberOfAverages > 1)
    json_Float(fp, "\t\"NumberOfAverages\": %g,\n", d.numberOfAverages);
  if (d.echoNumber > 1 || d.isMultiEcho)
    fprintf(fp, "\t\"EchoNumber\": %d,\n", d.echoNumber);
  if (d.TE > 0 && !d.isXRay)
    json_Num(fp, "\t\"EchoTime\": %g,\n", d.TE / 1000.0);
  // A series with frame durations is described by those instead of by one repetition time.
  if (dti4D->frameDuration[0] < 0)
    json_Float(fp, "\t\"RepetitionTime\": %g,\n", d.TR / 1000.0f);
  json_Float(fp, "\t\"RepetitionTimeExcitation\": %g,\n", dti4D->repetitionTimeExcitation);
  json_Float(fp, "\t\"RepetitionTimeInversion\": %g,\n", dti4D->repetitionTimeInversion);
  json_Bool(fp, "\t\"MTState\": %s,\n", d.mtState);
  // A spoiling value of -1 means not stated, and the sequence variant is searched instead: "SK\SP"
  // gives true. The type lines below need an explicit code.
  if (d.spoiling > 0 || (d.spoiling == -1 && strstr(d.sequenceVariant, "\\SP")))
    fprintf(fp, "\t\"SpoilingState\": true,\n");
  if (d.spoiling == 1)
    fprintf(fp, "\t\"SpoilingType\": \"RF\",\n");
  if (d.spoiling == 2)
    fprintf(fp, "\t\"SpoilingType\": \"GRADIENT\",\n");
  if (d.spoiling == 3)
    fprintf(fp, "\t\"SpoilingType\": \"COMBINED\",\n");
  json_Float(fp, "\t\"InversionTime\": %g,\n", d.TI / 1000.0f);
  json_Float(fp, "\t\"FlipAngle\": %g,\n", d.flipAngle);
  json_Str(fp, "\t\"PhaseEncodingDirectionDisplayed\": \"%s\",\n",
           d.phaseEncodingDirectionDisplayedUIH);
  if (d.manufacturer == kMANUFACTURER_GE) {
    if (d.phasePolarityFlag == 0)
      fprintf(fp, "\t\"PhaseEncodingPolarityGE\": \"Unflipped\",\n");
    if (d.phasePolarityFlag == 4)
      fprintf(fp, "\t\"PhaseEncodingPolarityGE\": \"Flipped\",\n");
  }
  VendorResult vr;
  if (d.manufacturer == kMANUFACTURER_SIEMENS && d.CSA.seriesHeaderOffset > 0 &&
      d.CSA.seriesHeaderLength > 0)
    writeSiemensBlock(fp, &d, filename, &vr);
  else
    writePlainBlock(fp, d);
  // Must follow the vendor block, which may have filled in the line count and acceleration factor
  // in d as well as vr.
  writeCommonTail(fp, d, opts, h, vr);
  fprintf(fp, "\t\"ConversionSoftware\": \"dcmconv\",\n");
  // This last member has no trailing comma and is always written, which keeps the object valid
  // JSON whichever optional members were left out. New members belong above it.
  fprintf(fp, "\t\"ConversionSoftwareVersion\": \"%s\"\n", kDCMconvVersion);
  fprintf(fp, "}\n");
}

} // namespace

// Leaves the member out when the text is null or empty. fmt needs exactly one %s; the value is
// passed as an argument, so percent signs in it are not interpreted.
void json_Str(FILE *fp, const char *fmt, const char *value) {
  if (!value || !value[0])
    return;
  std::string e = jsonEscape(value);
  fprintf(fp, fmt, e.c_str());
}

// For quantities where zero or less means not known: such values are silently left out. The finite
// test comes first so that NaN and negative infinity are reported rather than dropped unseen.
void json_Float(FILE *fp, const char *fmt, float value) {
  if (!isFiniteFloat(value)) {
    printf("Warning: ");
    printf(fmt, value);
    return;
  }
  if (value <= 0)
    return;
  fprintf(fp, fmt, value);
}

// For values where NaN marks not set: that is skipped without a warning, while zero and negative
// numbers are written. Infinity still reaches the warning in json_Num.
void json_FloatNotNan(FILE *fp, const char *fmt, float value) {
  if (std::isnan(value))
    return;
  json_Num(fp, fmt, value);
}

// Three states: negative is unknown and writes nothing, 0 is false, anything else is true. The
// format takes %s because JSON wants the bare words.
void json_Bool(FILE *fp, const char *fmt, int value) {
  if (value < 0)
    return;
  fprintf(fp, fmt, value == 0 ? "false" : "true");
}

// Prints to stdout, not to a sidecar. fmt must take the int first and then the floating-point
// value.
void print_FloatNotNan(const char *fmt, int i, float value) {
  if (std::isnan(value))
    return;
  printf(fmt, i, value);
}

// Writes pathoutname plus ".json" when sidecars are enabled. Failures are reported on stderr only,
// as there is no return value. dti4D must not be null, and its tables must mark missing data with
// a negative first entry, as nii_SaveBIDS does.
void nii_SaveBIDSX(const char *pathoutname, TDICOMdata d, TDCMopts opts, nifti_1_header *h,
                   const char *filename, TDTI4D *dti4D) {
  if (!opts.isCreateBIDS) {
    if (opts.isOnlyBIDS)
      printf("Input-only mode: no BIDS/NIfTI output generated for '%s'\n", pathoutname);
    return;
  }
  std::string fn = std::string(pathoutname) + ".json";
  if (fn.size() >= 2048) {
    fprintf(stderr, "Error: Sidecar name too long: %s\n", fn.c_str());
    return;
  }
  // Written under a temporary name: a failed write leaves no partial sidecar.
  FioOutput out(fn.c_str());
  FILE *fp = out.ok() ? fopen(out.name(), "w") : nullptr;
  if (!fp) {
    fprintf(stderr, "Error: Unable to create %s\n", fn.c_str());
    return;
  }
  writeSidecar(fp, d, opts, h, filename, dti4D);
  // The stream's error state has to be read before fclose, after which fp may no longer be used.
  const bool written = fflush(fp) == 0 && !ferror(fp);
  // The order of the operands matters: fclose comes first so that the stream is closed even after
  // a failed write, and the commit comes last so that it runs only when writing and closing both
  // succeeded.
  if (fclose(fp) != 0 || !written || dcmCommitOutput(out) != 0)
    fprintf(stderr, "Error: Unable to write %s\n", fn.c_str());
}

// For callers without per-volume tables: passes a temporary record in which each table is marked
// as absent, and frees it afterwards.
void nii_SaveBIDS(const char *pathoutname, TDICOMdata d, TDCMopts opts, nifti_1_header *h,
                  const char *filename) {
  TDTI4D *dti4D = (TDTI4D *)calloc(1, sizeof(TDTI4D));
  if (!dti4D) {
    fprintf(stderr, "Error: Out of memory writing the sidecar of %s\n", pathoutname);
    return;
  }
  // The zeros from calloc would count as data: a decayFactor[0] of 0 would be written as a real
  // factor, and a frameDuration[0] of 0 would suppress RepetitionTime. The -1 entries mark these
  // tables as missing.
  dti4D->sliceOrder[0] = -1;
  dti4D->decayFactor[0] = -1;
  dti4D->frameReferenceTime[0] = -1;
  dti4D->frameDuration[0] = -1;
  dti4D->triggerDelayTime[0] = -1;
  dti4D->intenScale[0] = 0;
  dti4D->repetitionTimeExcitation = 0;
  dti4D->repetitionTimeInversion = 0;
  nii_SaveBIDSX(pathoutname, d, opts, h, filename, dti4D);
  free(dti4D);
}
