// Folder and process helpers first: <dirent.h> must precede the NIfTI DT_ macros.
#include "series_test_util.h"

#include "dcm_bids.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using seriestest::TempDir;
using seriestest::writeFile;

namespace {

// Baseline record that the tests copy and then alter. Times are in milliseconds here and in
// seconds in the sidecar, so a TE of 30 is expected as 0.03 and a TR of 2000 as 2. Changing a
// value here changes the expectations of several tests.
TDICOMdata mrRecord() {
  TDICOMdata d;
  clear_dicom_data(&d);
  d.isValid = true;
  d.modality = kMODALITY_MR;
  d.manufacturer = kMANUFACTURER_SIEMENS;
  d.fieldStrength = 3;
  d.imagingFrequency = 123.25f;
  d.TE = 30;
  d.TR = 2000;
  d.flipAngle = 90;
  d.seriesNumber = 7;
  d.acquisitionNumber = 1;
  d.acquisitionDate = 20211006;
  // Clock time packed as HHMMSS: 101005.5 is expected back as "10:10:5.500000", with the seconds
  // not zero-padded.
  d.acquisitionTime = 101005.5;
  d.is2DAcq = true;
  // The six direction cosines start at index 1, so setting slots 1 and 5 yields [1, 0, 0, 0, 1,
  // 0].
  d.orient[1] = 1;
  d.orient[5] = 1;
  d.phaseEncodingRC = 'C';
  d.CSA.phaseEncodingDirectionPositive = 1;
  d.CSA.multiBandFactor = 2;
  // With 64 lines and 20 Hz per pixel, the echo spacing is 1 / (20 * 64) = 0.00078125 s, and the
  // total readout time is 63 of those steps, 0.04921875 s.
  d.phaseEncodingLines = 64;
  d.bandwidthPerPixelPhaseEncode = 20;
  d.echoTrainLength = 64;
  strcpy(d.protocolName, "bold");
  // Covers the JSON escapes for quote, backslash and tab, plus a Latin-1 byte (0xE9) that must
  // come out as the UTF-8 pair C3 A9.
  strcpy(d.seriesDescription, "say \"hi\"\\ there\tnow \xE9");
  // The literal is split because a hex escape swallows every hex digit after it: joined up, the
  // "c" of "ctrl" and the "e" of "end" would become part of the escapes.
  strcpy(d.imageComments, "bell\x07"
                          "ctrl\x01vt\x0B"
                          "end");
  strcpy(d.imageType, "ORIGINAL_PRIMARY_M_ND");
  strcpy(d.patientName, "Doe^Jane");
  strcpy(d.patientBirthDate, "19700102");
  d.patientSex = 'F';
  const float t[4] = {0, 500, 250, 750};
  for (int i = 0; i < 4; i++)
    d.CSA.sliceTiming[i] = t[i];
  return d;
}

// A volume count of 1 gives a rank of 3, anything larger gives 4. Every other header field stays
// zero.
nifti_1_header header(int x, int y, int z, int t) {
  nifti_1_header h;
  memset(&h, 0, sizeof(h));
  h.dim[0] = t > 1 ? 4 : 3;
  h.dim[1] = x;
  h.dim[2] = y;
  h.dim[3] = z;
  h.dim[4] = t;
  return h;
}

TDCMopts options() {
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  return o;
}

// Writes the sidecar of d and returns what was printed on standard output.
std::string save(const std::string &base, const TDICOMdata &d, const TDCMopts &o, nifti_1_header h,
                 const char *dcm = "none.dcm", TDTI4D *tables = nullptr) {
  // The capture must be closed before returning, since googletest allows only one stdout capture
  // at a time; for the same reason callers must not have one open. The header is taken by value,
  // so the converter gets a pointer to a private copy.
  testing::internal::CaptureStdout();
  if (tables)
    nii_SaveBIDSX(base.c_str(), d, o, &h, dcm, tables);
  else
    nii_SaveBIDS(base.c_str(), d, o, &h, dcm);
  return testing::internal::GetCapturedStdout();
}

// json.load in the system Python, then the expected members and absent keys.
void expectJson(const std::string &file, const std::string &expected, const std::string &absent) {
  // Expected members are a subset check: keys in the sidecar that are not listed do not fail, so
  // "{}" only asks for a readable file. The checker's output and the sidecar text are shown on
  // failure.
  std::string out;
  EXPECT_EQ(seriestest::checkSidecar(file, expected, absent, &out), 0)
      << out << "\n"
      << seriestest::readFile(file);
}

// Zeroed per-frame tables on the heap, released with free to match calloc. A negative entry ends a
// list, so -1 in the first slot makes each of these three lists empty until a test fills it.
struct Tables {
  std::unique_ptr<TDTI4D, void (*)(void *)> t{(TDTI4D *)calloc(1, sizeof(TDTI4D)), free};
  Tables() {
    t->decayFactor[0] = -1;
    t->frameReferenceTime[0] = -1;
    t->frameDuration[0] = -1;
  }
};

} // namespace

// Sidecars are parsed by the system Python, so each test is skipped when that is not available.
// Googletest builds a new fixture per test, which gives each one its own folder.
class dcm_bids : public ::testing::Test {
protected:
  void SetUp() override {
    if (!seriestest::haveSystemPythonModule("json"))
      GTEST_SKIP() << "/usr/bin/python3 not available";
  }
  TempDir dir;
};

TEST_F(dcm_bids, MrSidecarIsValidJsonWithTheExpectedMembers) {
  TDICOMdata d = mrRecord();
  d.SAR = NAN;              // not finite: left out with a warning
  d.imagingFrequency = 9e6; // too large: left out
  std::string base = dir / "bold";
  std::string out = save(base, d, options(), header(64, 64, 4, 10));
  EXPECT_NE(out.find("Warning: \t\"SAR\": nan,\n"), std::string::npos) << out;
  expectJson(base + ".json",
             R"({"Modality": "MR", "MagneticFieldStrength": 3, "Manufacturer": "Siemens",
                 "SeriesDescription": "say \"hi\"\\ there\tnow \u00e9",
                 "ImageComments": "bell\u0007ctrl\u0001vt\u000bend",
                 "ProtocolName": "bold", "ImageType": ["ORIGINAL", "PRIMARY", "M", "ND"],
                 "SeriesNumber": 7, "AcquisitionTime": "10:10:5.500000",
                 "AcquisitionNumber": 1, "EchoTime": 0.03, "RepetitionTime": 2,
                 "FlipAngle": 90, "MRAcquisitionType": "2D",
                 "MultibandAccelerationFactor": 2, "EchoTrainLength": 64,
                 "AcquisitionMatrixPE": 64, "ReconMatrixPE": 64,
                 "BandwidthPerPixelPhaseEncode": 20, "EffectiveEchoSpacing": 0.00078125,
                 "TotalReadoutTime": 0.04921875, "PhaseEncodingDirection": "j-",
                 "SliceTiming": [0, 0.5, 0.25, 0.75],
                 "ImageOrientationPatientDICOM": [1, 0, 0, 0, 1, 0],
                 "InPlanePhaseEncodingDirectionDICOM": "COL",
                 "ConversionSoftware": "dcmconv",
                 "ConversionSoftwareVersion": "v1.0.20211006"})",
             R"(["SAR", "ImagingFrequency", "PatientName", "PatientBirthDate",
                 "AcquisitionDateTime", "SeriesInstanceUID", "PatientSex", "EchoNumber"])");
  std::string raw = seriestest::readFile(base + ".json");
  EXPECT_NE(raw.find("\\\"hi\\\"\\\\ there\\tnow \xC3\xA9"), std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(raw.rfind("{\n", 0), 0u);
  const std::string tail = "\t\"ConversionSoftwareVersion\": \"v1.0.20211006\"\n}\n";
  // Guards the unsigned subtraction below, which would wrap around on a short file.
  ASSERT_GT(raw.size(), tail.size());
  EXPECT_EQ(raw.substr(raw.size() - tail.size()), tail);
}

TEST_F(dcm_bids, IdentifyingMembersOnlyWithoutAnonymisation) {
  TDICOMdata d = mrRecord();
  TDCMopts o = options();
  o.isAnonymousBIDS = false;
  std::string base = dir / "named";
  save(base, d, o, header(64, 64, 4, 10));
  expectJson(base + ".json",
             R"({"PatientName": "Doe^Jane", "PatientBirthDate": "1970-01-02",
                 "PatientSex": "F", "AcquisitionDateTime": "2021-10-06T10:10:5.500000"})",
             "[]");
  // Seven digits instead of eight do not form a full date, so the key must be left out rather than
  // written in part.
  strcpy(d.patientBirthDate, "1970010");
  save(base, d, o, header(64, 64, 4, 10));
  expectJson(base + ".json", "{}", R"(["PatientBirthDate"])");
}

// For column encoding, turning off the row flip reverses the sign: polarity 0 gives "j" with the
// flip and "j-" without. Row encoding uses the i axis, where polarity 1 gives "i" although the
// same polarity gives "j-" for columns. With polarity -1 the sign is unknown, so only the axis is
// written, under a different key.
TEST_F(dcm_bids, PhaseEncodingDirectionByPolarity) {
  struct Case {
    int polarity;
    char rc;
    bool flip;
    const char *key;
    const char *value;
  } cases[] = {
      {1, 'C', true, "PhaseEncodingDirection", "j-"},
      {0, 'C', true, "PhaseEncodingDirection", "j"},
      {0, 'C', false, "PhaseEncodingDirection", "j-"},
      {-1, 'C', true, "PhaseEncodingAxis", "j"},
      {0, 'R', true, "PhaseEncodingDirection", "i-"},
      {1, 'R', true, "PhaseEncodingDirection", "i"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    TDICOMdata d = mrRecord();
    d.CSA.phaseEncodingDirectionPositive = c.polarity;
    d.phaseEncodingRC = c.rc;
    TDCMopts o = options();
    o.isFlipRows = c.flip;
    std::string base = dir / "pe";
    save(base, d, o, header(64, 64, 4, 10));
    expectJson(base + ".json", std::string("{\"") + c.key + "\": \"" + c.value + "\"}", "[]");
  }
}

TEST_F(dcm_bids, PetFrameListsAndGate) {
  TDICOMdata d = mrRecord();
  d.modality = kMODALITY_PT;
  d.manufacturer = kMANUFACTURER_UNKNOWN;
  // The first frame duration below is 0 and is expected as 1, which is this TR in seconds.
  d.TR = 1000;
  strcpy(d.radiopharmaceutical, "FDG");
  Tables t;
  const float dur[3] = {0, 2000, 3000};
  // The negative third entry ends the list, so 30 and 40 must not appear. Unlike the durations,
  // start times are not scaled: 10 stays 10.
  const float start[5] = {0, 10, -1, 30, 40};
  for (int i = 0; i < 3; i++)
    t.t->frameDuration[i] = dur[i];
  t.t->frameDuration[3] = -1;
  for (int i = 0; i < 5; i++)
    t.t->frameReferenceTime[i] = start[i];
  std::string base = dir / "pet";
  save(base, d, options(), header(64, 64, 4, 5), "none.dcm", t.t.get());
  // The record still holds a TR and slice times, but neither may appear for PET. DecayFactor is
  // absent because its list still begins with -1.
  expectJson(base + ".json",
             R"({"Modality": "PT", "Radiopharmaceutical": "FDG", "FrameDuration": [1, 2, 3],
                 "FrameTimesStart": [0, 10]})",
             R"(["RepetitionTime", "SliceTiming", "Manufacturer", "DecayFactor"])");
  // Sidecar switched off, only-sidecar on: a notice and no file.
  TDCMopts off = options();
  off.isCreateBIDS = false;
  off.isOnlyBIDS = true;
  std::string none = dir / "none";
  // Called without tables, so this goes through nii_SaveBIDS, and the switch has to be honoured
  // inside the converter, not by the caller.
  std::string out = save(none, d, off, header(64, 64, 4, 5));
  EXPECT_EQ(out, "Input-only mode: no BIDS/NIfTI output generated for '" + none + "'\n");
  EXPECT_FALSE(seriestest::exists(none + ".json"));
}

// A record with phase data gets "PHASE" appended to its image type. For GE this happens even when
// the header already lists it, giving it twice. The GE polarity flag also decides the direction:
// "j" here, where the Siemens record with the same CSA polarity gives "j-".
TEST_F(dcm_bids, GeAndPhaseImageTypes) {
  TDICOMdata d = mrRecord();
  d.manufacturer = kMANUFACTURER_GE;
  d.epiVersionGE = 1;
  d.internalEpiVersionGE = 1;
  d.phasePolarityFlag = 4;
  d.isHasPhase = true;
  strcpy(d.imageType, "ORIGINAL_PRIMARY_PHASE_ND");
  std::string base = dir / "ge";
  save(base, d, options(), header(64, 64, 4, 10));
  expectJson(base + ".json",
             R"({"Manufacturer": "GE", "PulseSequenceName": "epiRT",
                 "InternalPulseSequenceName": "EPI", "PhaseEncodingPolarityGE": "Flipped",
                 "PhaseEncodingDirection": "j",
                 "ImageType": ["ORIGINAL", "PRIMARY", "PHASE", "ND", "PHASE"]})",
             "[]");
  // For Siemens an existing "PHASE" is not repeated, while the short form "P" does not count as
  // one and still gets the addition.
  d.manufacturer = kMANUFACTURER_SIEMENS;
  save(base, d, options(), header(64, 64, 4, 10));
  expectJson(base + ".json", R"({"ImageType": ["ORIGINAL", "PRIMARY", "PHASE", "ND"]})", "[]");
  strcpy(d.imageType, "ORIGINAL_PRIMARY_P_ND");
  save(base, d, options(), header(64, 64, 4, 10));
  expectJson(base + ".json", R"({"ImageType": ["ORIGINAL", "PRIMARY", "P", "ND", "PHASE"]})", "[]");
}

// The protocol text is read from the DICOM file itself, at the offset and length held in the
// record. Its times are in microseconds for alTI (700000 becomes 0.7) and milliseconds for the
// alFree delays (1800 becomes 1.8). The zero in alFree[13] ends the delay list, so the 2500 after
// it is not reported.
TEST_F(dcm_bids, SiemensProtocolBlockMembers) {
  struct Case {
    const char *sequence;
    std::string extra;
    const char *expected;
    const char *absent;
  } cases[] = {
      {"%CustomerSeq%\\ep2d_pasl", "alTI[0] = 700000\nalTI[2] = 1800000\n",
       R"({"BolusDuration": 0.7, "InversionTime": 1.8, "ArterialSpinLabelingType": "PASL",
           "PulseSequenceDetails": "%CustomerSeq%\\ep2d_pasl"})",
       R"(["RepetitionTimePreparation"])"},
      {"%CustomerSeq%\\to_ep2d_VEPCASL",
       "sWipMemBlock.alFree[11] = 1800\nsWipMemBlock.alFree[12] = 2000\n"
       "sWipMemBlock.alFree[13] = 0\nsWipMemBlock.alFree[14] = 2500\n",
       R"({"InitialPostLabelDelay": [1.8, 2], "ArterialSpinLabelingType": "PCASL",
           "RepetitionTimePreparation": 2000})",
       "[]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sequence);
    // Settings common to both cases. The shim list holds three gradient offsets followed by the
    // shim currents, with zero for entries not in the text, so X = -120 and current 0 = 33 land in
    // slots 0 and 3.
    std::string text = std::string("\n### ASCCONV BEGIN ###\ntSequenceFileName = \"") + c.sequence +
                       "\"\n" + c.extra +
                       "sKSpace.ucPhasePartialFourier = 0x4\n"
                       "sGRADSPEC.asGPAData[0].lOffsetX = -120\n"
                       "sGRADSPEC.alShimCurrent[0] = 33\n"
                       "lDelayTimeInTR = 250000\n"
                       "sPat.lAccelFactPE = 2\nsPat.ucPATMode = 0x2\n"
                       "ucCoilCombineMode = 2\n### ASCCONV END ###\n";
    std::string dcm = dir / "siemens.dcm";
    // The 100 filler bytes must equal seriesHeaderOffset below, and the length counts the text
    // alone.
    writeFile(dcm, std::string(100, 'h') + text);
    TDICOMdata d = mrRecord();
    // Differs from alTI[2] on purpose: the PASL case expects an InversionTime of 1.8 from the
    // protocol, not 1.5 from the record.
    d.TI = 1500;
    d.CSA.seriesHeaderOffset = 100;
    d.CSA.seriesHeaderLength = (int)text.size();
    std::string base = dir / "asl";
    save(base, d, options(), header(64, 64, 4, 10), dcm.c_str());
    expectJson(base + ".json", c.expected, c.absent);
    expectJson(base + ".json",
               R"({"PartialFourier": 0.75, "ShimSetting": [-120, 0, 0, 33, 0, 0, 0, 0],
                   "DelayTime": 0.25, "MatrixCoilMode": "GRAPPA",
                   "CoilCombinationMethod": "Adaptive Combine",
                   "ParallelReductionFactorInPlane": 2})",
               "[]");
  }
}

// json_Float writes positive finite values only: zero and negatives vanish silently, NaN and
// infinity also print a warning. json_FloatNotNan keeps negatives and drops NaN without a warning.
// json_Bool treats a negative value as unset, and json_Str skips an empty string. The suite has
// its own name because googletest does not let TEST and TEST_F share one.
TEST(dcm_bids_writers, FloatWriterRules) {
  TempDir dir;
  std::string path = dir / "w.txt";
  FILE *fp = fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  testing::internal::CaptureStdout();
  json_Float(fp, "\t\"A\": %g,\n", NAN);
  json_Float(fp, "\t\"B\": %g,\n", INFINITY);
  json_Float(fp, "\t\"C\": %g,\n", 0);
  json_Float(fp, "\t\"D\": %g,\n", -1);
  json_Float(fp, "\t\"E\": %g,\n", 2.5f);
  json_FloatNotNan(fp, "\t\"F\": %g,\n", -3);
  json_FloatNotNan(fp, "\t\"G\": %g,\n", NAN);
  json_Bool(fp, "\t\"H\": %s,\n", 0);
  json_Bool(fp, "\t\"I\": %s,\n", 2);
  json_Bool(fp, "\t\"J\": %s,\n", -1);
  json_Str(fp, "\t\"K\": \"%s\",\n", "");
  std::string out = testing::internal::GetCapturedStdout();
  // Closing flushes the buffered text, so it has to come before the file is read back.
  fclose(fp);
  EXPECT_EQ(out, "Warning: \t\"A\": nan,\nWarning: \t\"B\": inf,\n");
  EXPECT_EQ(seriestest::readFile(path),
            "\t\"E\": 2.5,\n\t\"F\": -3,\n\t\"H\": false,\n\t\"I\": true,\n");
}
