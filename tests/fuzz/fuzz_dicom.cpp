// The converter's DICOM parser on one file: header, private Siemens and
// Philips blocks, sequences, the pixel-data element.
#include <memory>

#include "dcm_builder.h"
#include "dcm_data.h"
#include "dcm_read.h"
#include "fuzz_target.h"

namespace {

using dcmtest::DcmBuilder;
using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {{"image.dcm", nullptr}, {"IM0001", nullptr}};

kqfuzz::Bytes withPixels(DcmBuilder b) {
  b.add(0x7FE0, 0x0010, "OW", dcmtest::pixels16(4 * 6));
  const dcmtest::Bytes d = b.data();
  return kqfuzz::Bytes(d.begin(), d.end());
}

kqfuzz::Bytes file(const char *ts, const kqfuzz::Bytes &body) {
  const dcmtest::Bytes f = DcmBuilder::file(ts, dcmtest::Bytes(body.begin(), body.end()));
  return kqfuzz::Bytes(f.begin(), f.end());
}

// An RT dose grid: three frames of 32-bit doses placed by their offsets
// along the normal, scaled by the dose grid scaling.
kqfuzz::Bytes rtDose() {
  DcmBuilder b;
  b.str(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.481.2")
      .str(0x0008, 0x0060, "CS", "RTDOSE")
      .str(0x0008, 0x0070, "LO", "Varian Medical Systems")
      .str(0x0020, 0x000E, "UI", "1.2.3.4.6")
      .str(0x0020, 0x0011, "IS", "3")
      .str(0x0020, 0x0013, "IS", "1")
      .str(0x0020, 0x0032, "DS", "-12.5\\40.25\\-7")
      .str(0x0020, 0x0037, "DS", "1\\0\\0\\0\\0.6\\0.8")
      .us(0x0028, 0x0002, 1)
      .str(0x0028, 0x0004, "CS", "MONOCHROME2")
      .str(0x0028, 0x0008, "IS", "3")
      .us(0x0028, 0x0010, 4)
      .us(0x0028, 0x0011, 6)
      .str(0x0028, 0x0030, "DS", "2.5\\3")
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
  return file("1.2.840.10008.1.2.1", kqfuzz::Bytes(b.data().begin(), b.data().end()));
}

std::vector<Sample> samples() {
  DcmBuilder seq = dcmtest::mrBody();
  seq.seq(0x5200, 0x9230).item().str(0x0020, 0x0032, "DS", "1\\2\\3").itemEnd().seqEnd();
  return {
      {"explicit-le", 0, file("1.2.840.10008.1.2.1", withPixels(dcmtest::mrBody())), {}},
      {"implicit-le", 1, file("1.2.840.10008.1.2", withPixels(dcmtest::mrBody(4, 6, false))), {}},
      {"explicit-be", 0, file("1.2.840.10008.1.2.2", withPixels(dcmtest::mrBody(4, 6, true, false))),
       {}},
      {"sequence", 0, file("1.2.840.10008.1.2.1", withPixels(seq)), {}},
      {"rt-dose", 0, rtDose(), {}},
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
