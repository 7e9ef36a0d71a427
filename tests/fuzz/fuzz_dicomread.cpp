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

const char kExplicitLE[] = "1.2.840.10008.1.2.1";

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
// and image header block (the mosaic count and diffusion names); maker
// elements in tag order.
kqfuzz::Bytes siemensMosaic() {
  DcmBuilder b;
  b.str(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\M\\ND\\MOSAIC")
      .maker("MR", "SIEMENS")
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
      .place("5", "1", "-8\\19\\30", dcmtest::kAxial)
      .str(0x0020, 0x4000, "LT", "Scale Factor: 2")
      .us(0x0028, 0x0002, 1)
      .grid(4, 6, "1\\1")
      .us(0x0028, 0x0100, 16)
      .us(0x0028, 0x0107, 4095)
      .str(0x0029, 0x0010, "LO", "SIEMENS CSA HEADER")
      .add(0x0029, 0x1010, "OB",
           dcmtest::csaText({{"B_value", "IS", 3, {"1000"}},
                             {"DiffusionGradientDirection", "IS", 3, {"0.6 0.8 0.0"}}}))
      .add(0x0029, 0x1020, "OB", kqfuzz::textBytes(kProtocol))
      .add(0x7FE0, 0x0010, "OW", dcmtest::pixels16(24));
  return DcmBuilder::file(kExplicitLE, b.data());
}

// GE and Philips images with their makers' diffusion elements.
kqfuzz::Bytes diffusion(bool ge) {
  DcmBuilder b;
  b.maker("MR", ge ? "GE MEDICAL SYSTEMS" : "Philips Medical Systems ");
  if (!ge)
    b.fd(0x0018, 0x9087, {700}).fd(0x0018, 0x9089, {0, 0.6, 0.8});
  if (ge)
    b.str(0x0019, 0x10BB, "DS", "0.6").str(0x0019, 0x10BC, "DS", "0.8").str(0x0019, 0x10BD, "DS", "0");
  b.place("2", "4", "1\\2\\3", "0\\1\\0\\0\\0\\-1").grid(2, 3, "0.5\\0.7").us(0x0028, 0x0100, 16);
  if (ge)
    b.str(0x0043, 0x1039, "IS", "1000\\8\\0\\0");
  b.add(0x7FE0, 0x0010, "OW", dcmtest::pixels16(6));
  return DcmBuilder::file(kExplicitLE, b.data());
}

// Siemens slices of signed samples (the largest value below 0, an SS) and
// of unsigned ones beyond 32767 (a US): the loaders read both kinds apart.
kqfuzz::Bytes representation(bool isSigned) {
  DcmBuilder b;
  b.maker("MR", "SIEMENS")
      .place("7", "1", "-8\\19\\30", dcmtest::kAxial)
      .us(0x0028, 0x0002, 1)
      .grid(2, 3, "1\\1")
      .us(0x0028, 0x0100, 16)
      .us(0x0028, 0x0101, 16)
      .us(0x0028, 0x0103, isSigned ? 1 : 0);
  const int first = isSigned ? -1700 : 39990;
  if (isSigned)
    b.add(0x0028, 0x0107, "SS", dcmtest::words16({first + 5}))
        .str(0x0028, 0x1052, "DS", "-1024")
        .str(0x0028, 0x1053, "DS", "1");
  else
    b.us(0x0028, 0x0107, static_cast<uint16_t>(first + 5));
  std::vector<int> px;
  for (int i = 0; i < 6; i++)
    px.push_back(first + i);
  b.add(0x7FE0, 0x0010, "OW", dcmtest::words16(px));
  return DcmBuilder::file(kExplicitLE, b.data());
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
