// One DICOM file through the series loaders' element layer: the file tests,
// the generic reader's header record with its diffusion parameters, and for
// Siemens files their file information (text protocol, mosaic geometry,
// auto-align matrix). The series loaders themselves end the process on
// files they cannot use (a condition of their design), so they are not
// driven from here.
#include <string>

#include "dcm_builder.h"
#include "fuzz_target.h"
#include "matrix.h"

#include "dicom.h"
#include "condition.h"
#include "lst.h"
#include "dicom_objects.h"

#include "DICOMRead.h"

namespace {

using dcmtest::DcmBuilder;
using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {{"image.dcm", nullptr}, {"IM0001", nullptr}};

dcmtest::Bytes textOf(const std::string &s) { return dcmtest::Bytes(s.begin(), s.end()); }

// A Siemens header image block with the mosaic count and diffusion names.
dcmtest::Bytes csaHeader() {
  std::string b = "SV10\4\3\2\1";
  b += std::string("\2\0\0\0M\0\0\0", 8);
  auto tag = [&b](const std::string &name, const std::string &value) {
    std::string n = name;
    n.resize(64, '\0');
    b += n + std::string("\1\0\0\0IS\0\0\3\0\0\0\1\0\0\0M\0\0\0", 20);
    const std::string v = value + '\0';
    const char len = static_cast<char>(v.size());
    b += std::string{len, 0, 0, 0, len, 0, 0, 0, 'M', 0, 0, 0, len, 0, 0, 0} + v;
    b.resize((b.size() + 3) / 4 * 4, '\0');
  };
  tag("B_value", "1000");
  tag("DiffusionGradientDirection", "0.6 0.8 0.0");
  return textOf(b);
}

const char kProtocol[] =
    "### ASCCONV BEGIN ###\n"
    "lRepetitions = 2\n"
    "sSliceArray.lSize = 4\n"
    "sSliceArray.asSlice[0].dPhaseFOV = 2\n"
    "sSliceArray.asSlice[0].dReadoutFOV = 3\n"
    "sSliceArray.asSlice[0].sPosition.dSag = -9.5\n"
    "sSliceArray.asSlice[0].sPosition.dCor = 20.5\n"
    "sSliceArray.asSlice[0].sPosition.dTra = 30\n"
    "sSliceArray.asSlice[0].sNormal.dTra = 1\n"
    "sAutoAlign.dAAMatrix[0] = 1\n"
    "sAutoAlign.dAAMatrix[15] = 1\n"
    "### ASCCONV END ###\n\n"; // an even length

// A Siemens mosaic of four 2 x 3 tiles with its protocol, diffusion values
// and image header block; maker elements in tag order.
kqfuzz::Bytes siemensMosaic() {
  DcmBuilder b;
  b.str(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\M\\ND\\MOSAIC")
      .str(0x0008, 0x0060, "CS", "MR")
      .str(0x0008, 0x0070, "LO", "SIEMENS")
      .str(0x0018, 0x0024, "SH", "ep_b1000#1")
      .str(0x0018, 0x0050, "DS", "3")
      .str(0x0018, 0x0080, "DS", "2000")
      .str(0x0018, 0x0081, "DS", "30")
      .str(0x0018, 0x1020, "LO", "syngo MR 2VA13A")
      .str(0x0018, 0x1312, "CS", "COL")
      .str(0x0018, 0x1314, "DS", "90")
      .us(0x0019, 0x100A, 4)
      .str(0x0019, 0x100C, "IS", "1000")
      .fd(0x0019, 0x100E, {0.6, 0.8, 0})
      .str(0x0020, 0x0011, "IS", "5")
      .str(0x0020, 0x0013, "IS", "1")
      .str(0x0020, 0x0032, "DS", "-8\\19\\30")
      .str(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0")
      .str(0x0020, 0x4000, "LT", "Scale Factor: 2")
      .us(0x0028, 0x0002, 1)
      .us(0x0028, 0x0010, 4)
      .us(0x0028, 0x0011, 6)
      .str(0x0028, 0x0030, "DS", "1\\1")
      .us(0x0028, 0x0100, 16)
      .us(0x0028, 0x0107, 4095)
      .str(0x0029, 0x0010, "LO", "SIEMENS CSA HEADER")
      .add(0x0029, 0x1010, "OB", csaHeader())
      .add(0x0029, 0x1020, "OB", textOf(kProtocol))
      .add(0x7FE0, 0x0010, "OW", dcmtest::pixels16(24));
  const dcmtest::Bytes f = DcmBuilder::file("1.2.840.10008.1.2.1", b.data());
  return kqfuzz::Bytes(f.begin(), f.end());
}

// GE and Philips images with their makers' diffusion elements.
kqfuzz::Bytes diffusion(bool ge) {
  DcmBuilder b;
  b.str(0x0008, 0x0060, "CS", "MR")
      .str(0x0008, 0x0070, "LO", ge ? "GE MEDICAL SYSTEMS" : "Philips Medical Systems ");
  if (!ge)
    b.fd(0x0018, 0x9087, {700}).fd(0x0018, 0x9089, {0, 0.6, 0.8});
  if (ge)
    b.str(0x0019, 0x10BB, "DS", "0.6").str(0x0019, 0x10BC, "DS", "0.8").str(0x0019, 0x10BD, "DS", "0");
  b.str(0x0020, 0x0011, "IS", "2")
      .str(0x0020, 0x0013, "IS", "4")
      .str(0x0020, 0x0032, "DS", "1\\2\\3")
      .str(0x0020, 0x0037, "DS", "0\\1\\0\\0\\0\\-1")
      .us(0x0028, 0x0010, 2)
      .us(0x0028, 0x0011, 3)
      .str(0x0028, 0x0030, "DS", "0.5\\0.7")
      .us(0x0028, 0x0100, 16);
  if (ge)
    b.str(0x0043, 0x1039, "IS", "1000\\8\\0\\0");
  b.add(0x7FE0, 0x0010, "OW", dcmtest::pixels16(6));
  const dcmtest::Bytes f = DcmBuilder::file("1.2.840.10008.1.2.1", b.data());
  return kqfuzz::Bytes(f.begin(), f.end());
}

// Siemens slices of signed samples (the largest value below 0, an SS) and
// of unsigned ones beyond 32767 (a US): the loaders read both kinds apart.
kqfuzz::Bytes representation(bool isSigned) {
  DcmBuilder b;
  b.str(0x0008, 0x0060, "CS", "MR")
      .str(0x0008, 0x0070, "LO", "SIEMENS")
      .str(0x0020, 0x0011, "IS", "7")
      .str(0x0020, 0x0013, "IS", "1")
      .str(0x0020, 0x0032, "DS", "-8\\19\\30")
      .str(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0")
      .us(0x0028, 0x0002, 1)
      .us(0x0028, 0x0010, 2)
      .us(0x0028, 0x0011, 3)
      .str(0x0028, 0x0030, "DS", "1\\1")
      .us(0x0028, 0x0100, 16)
      .us(0x0028, 0x0101, 16)
      .us(0x0028, 0x0103, isSigned ? 1 : 0);
  const int first = isSigned ? -1700 : 39990;
  if (isSigned)
    b.add(0x0028, 0x0107, "SS", DcmBuilder::num16(static_cast<uint16_t>(first + 5), true))
        .str(0x0028, 0x1052, "DS", "-1024")
        .str(0x0028, 0x1053, "DS", "1");
  else
    b.us(0x0028, 0x0107, static_cast<uint16_t>(first + 5));
  dcmtest::Bytes px;
  for (int i = 0; i < 6; i++) {
    const dcmtest::Bytes w = DcmBuilder::num16(static_cast<uint16_t>(first + i), true);
    px.insert(px.end(), w.begin(), w.end());
  }
  b.add(0x7FE0, 0x0010, "OW", px);
  const dcmtest::Bytes f = DcmBuilder::file("1.2.840.10008.1.2.1", b.data());
  return kqfuzz::Bytes(f.begin(), f.end());
}

std::vector<Sample> samples() {
  return {{"siemens-mosaic", 0, siemensMosaic(), {}},
          {"ge-diffusion", 1, diffusion(true), {}},
          {"philips-diffusion", 0, diffusion(false), {}},
          {"siemens-signed", 0, representation(true), {}},
          {"siemens-unsigned-wide", 1, representation(false), {}}};
}

}  // namespace

KQ_FUZZ_TARGET(dicomread, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  // The file test keeps its answer for the last name it was asked: a
  // directory makes it forget the previous input's.
  IsDICOM(kqfuzz::scratchDir().c_str());
  if (!IsDICOM(path.c_str()))
    return;
  DICOMInfo info = {};
  GetDICOMInfo(path.c_str(), &info, 0, 1);
  FreeDICOMInfo(&info);
  if (!IsSiemensDICOM(path.c_str()))
    return;
  SDCMFILEINFO *sdcmfi = GetSDCMFileInfo(path.c_str());
  FreeSDCMFileInfo(&sdcmfi);
  MATRIX *aa = sdcmAutoAlignMatrix(path.c_str());
  MatrixFree(&aa);
}
