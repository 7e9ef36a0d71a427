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

std::vector<Sample> samples() {
  DcmBuilder seq = dcmtest::mrBody();
  seq.seq(0x5200, 0x9230).item().str(0x0020, 0x0032, "DS", "1\\2\\3").itemEnd().seqEnd();
  return {
      {"explicit-le", 0, file("1.2.840.10008.1.2.1", withPixels(dcmtest::mrBody())), {}},
      {"implicit-le", 1, file("1.2.840.10008.1.2", withPixels(dcmtest::mrBody(4, 6, false))), {}},
      {"explicit-be", 0, file("1.2.840.10008.1.2.2", withPixels(dcmtest::mrBody(4, 6, true, false))),
       {}},
      {"sequence", 0, file("1.2.840.10008.1.2.1", withPixels(seq)), {}},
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
