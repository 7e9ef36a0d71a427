// The converter's DICOM parser on one file: header, private Siemens and
// Philips blocks, sequences, the pixel-data element.
#include <memory>

#include "dcm_builder.h"
#include "dcm_data.h"
#include "dcm_read.h"
#include "fuzz_target.h"

namespace {

using dcmtest::DcmBuilder;
using dcmtest::withPixels;
using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {{"image.dcm", nullptr}, {"IM0001", nullptr}};

const char kExplicitLE[] = "1.2.840.10008.1.2.1";

// An RT dose grid: three frames of 32-bit doses placed by their offsets
// along the normal, scaled by the dose grid scaling.
kqfuzz::Bytes rtDose() {
  DcmBuilder b;
  b.str(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.481.2")
      .maker("RTDOSE", "Varian Medical Systems")
      .str(0x0020, 0x000E, "UI", "1.2.3.4.6")
      .place("3", "1", "-12.5\\40.25\\-7", "1\\0\\0\\0\\0.6\\0.8")
      .us(0x0028, 0x0002, 1)
      .str(0x0028, 0x0004, "CS", "MONOCHROME2")
      .str(0x0028, 0x0008, "IS", "3")
      .grid(4, 6, "2.5\\3")
      .us(0x0028, 0x0100, 32)
      .us(0x0028, 0x0101, 32)
      .us(0x0028, 0x0102, 31)
      .us(0x0028, 0x0103, 0)
      .str(0x3004, 0x000C, "DS", "0\\-2.5\\-5")
      .str(0x3004, 0x000E, "DS", "1e-06");
  dcmtest::Bytes doses;
  for (uint32_t i = 0; i < 4 * 6 * 3; i++)
    for (int k = 0; k < 4; k++) doses.push_back(static_cast<unsigned char>((i * 1000003u) >> (8 * k)));
  b.add(0x7FE0, 0x0010, "OW", doses);
  return DcmBuilder::file(kExplicitLE, b.data());
}

// A plane of an X-ray CT localizer: an exposure and no echo time (the
// converter's X-ray stacking), coronal, signed 12-bit samples rescaled.
kqfuzz::Bytes xrayCt() {
  DcmBuilder b;
  b.str(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2")
      .maker("CT", "GE MEDICAL SYSTEMS")
      .str(0x0018, 0x0060, "DS", "120")
      .str(0x0018, 0x1152, "IS", "100")
      .str(0x0020, 0x000E, "UI", "1.2.3.4.7")
      .place("2", "4", "-100\\-120\\40", "1\\0\\0\\0\\0\\-1")
      .us(0x0028, 0x0002, 1)
      .grid(4, 6, "0.5\\0.75")
      .us(0x0028, 0x0100, 16)
      .us(0x0028, 0x0101, 12)
      .us(0x0028, 0x0103, 1)
      .str(0x0028, 0x1052, "DS", "-1024")
      .str(0x0028, 0x1053, "DS", "1");
  return DcmBuilder::file(kExplicitLE, withPixels(b));
}

std::vector<Sample> samples() {
  DcmBuilder seq = dcmtest::mrBody();
  seq.seq(0x5200, 0x9230).item().str(0x0020, 0x0032, "DS", "1\\2\\3").itemEnd().seqEnd();
  return {
      {"explicit-le", 0, DcmBuilder::file(kExplicitLE, withPixels(dcmtest::mrBody())), {}},
      {"implicit-le",
       1,
       DcmBuilder::file("1.2.840.10008.1.2", withPixels(dcmtest::mrBody(4, 6, false))),
       {}},
      {"explicit-be",
       0,
       DcmBuilder::file("1.2.840.10008.1.2.2", withPixels(dcmtest::mrBody(4, 6, true, false))),
       {}},
      {"sequence", 0, DcmBuilder::file(kExplicitLE, withPixels(seq)), {}},
      {"rt-dose", 0, rtDose(), {}},
      {"xray-ct", 0, xrayCt(), {}},
  };
}

}  // namespace

KQ_FUZZ_TARGET(dicom, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  std::unique_ptr<TDTI4D> tables(new TDTI4D);
  TDCMprefs prefs;
  setDefaultPrefs(&prefs);
  prefs.verbosity = 0;
  readDICOMx(path.c_str(), &prefs, tables.get());
}
