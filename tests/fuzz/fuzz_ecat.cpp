// The converter's ECAT7 input: main header, the chain of directory blocks,
// image subheaders and pixels.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_data.h"
#include "dcm_foreign.h"
#include "ecat_builder.h"
#include "fuzz_target.h"

namespace {

using kqfuzz::Sample;

// Passes each input as a file to readEcat7 and frees the image it returns. The seeds come from a
// builder and differ in byte order, data type, number of volumes and whether the scale changes
// between volumes.
const std::vector<kqfuzz::FileName> kNames = {{"pet.v", nullptr}};

// Adds one 3 x 2 x 2 volume for each scale, so two scales make a two-volume file.
dcmtest::EcatBuilder small(bool bigEndian, int16_t type, std::vector<float> scales) {
  dcmtest::EcatBuilder e;
  e.bigEndian = bigEndian;
  for (float s : scales) {
    dcmtest::EcatVolume v;
    v.x = 3;
    v.y = 2;
    v.z = 2;
    v.dataType = type;
    v.scale = s;
    // The size is taken before the push, so the first volume starts at 0 and the second at 60000.
    v.start = 60000 * (int32_t)e.vols.size();
    e.vols.push_back(v);
  }
  return e;
}

std::vector<Sample> samples() {
  return {{"int16-big-endian", 0, small(true, 6, {0.5f}).bytes(), {}},
          {"scales-vary-little-endian", 0, small(false, 6, {0.5f, 0.25f}).bytes(), {}},
          {"uint8", 0, small(true, 1, {1.0f, 1.0f}).bytes(), {}},
          {"int32", 0, small(true, 7, {2.0f}).bytes(), {}}};
}

}  // namespace

KQ_FUZZ_TARGET(ecat, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  TDICOMdata d;
  clear_dicom_data(&d);
  nifti_1_header h;
  TDCMopts opts;
  memset(&opts, 0, sizeof(opts));
  setDefaultOpts(&opts, nullptr);
  free(readEcat7(path.c_str(), &d, &h, opts, true));
}
