// AFNI datasets through the read dispatch: the ".BRIK" voxels and the
// ".HEAD" attributes.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_samples.h"
#include "mri.h"
#include "mriio.h"

namespace {

using kqfuzz::Bytes;
using kqfuzz::Sample;

// A single entry made of two files: samples carry the voxel bytes first and the header text
// second, in this order.
const std::vector<kqfuzz::FileName> kNames = {{"v+orig.BRIK", "v+orig.HEAD"}};

// Nothing checks count against values, so callers must keep them in step. In a string the leading
// quote is not counted but the closing tilde is: 'MSB_FIRST~ has count 10.
std::string attribute(const char *type, const char *name, int count, const std::string &values) {
  std::ostringstream s;
  s << "\ntype = " << type << "-attribute\nname = " << name << "\ncount = " << count << "\n"
    << values << "\n";
  return s.str();
}

// A 4 x 3 x 2 dataset of frames sub-bricks: shorts (little-endian) or
// floats (big-endian, scaled).
Sample dataset(const char *label, bool floats, int frames) {
  std::ostringstream types, facs, stats;
  // Each frame adds one type, one factor and two statistics, matching the counts given below.
  // Three frames get the factors 0, 0.5 and 0, where 0 means unscaled in AFNI.
  for (int f = 0; f < frames; f++) {
    types << (floats ? " 3" : " 1");
    facs << (f % 2 ? " 0.5" : " 0");
    stats << " -1 40";
  }
  std::string head =
      attribute("integer", "DATASET_RANK", 8, " 3 " + std::to_string(frames) + " 0 0 0 0 0 0") +
      attribute("integer", "DATASET_DIMENSIONS", 5, " 4 3 2 0 0") +
      attribute("string", "TYPESTRING", 15, "'3DIM_HEAD_ANAT~") +
      attribute("integer", "SCENE_DATA", 8, " 0 2 0 -999 -999 -999 -999 -999") +
      attribute("integer", "ORIENT_SPECIFIC", 3, floats ? " 1 2 4" : " 0 3 4") +
      attribute("float", "ORIGIN", 3, " -1.5 2 -3") +
      attribute("float", "DELTA", 3, floats ? " -1 -1.5 2" : " 1 1.5 2") +
      attribute("string", "IDCODE_STRING", 15, "'KQ_FUZZ_000001~") +
      attribute("string", "BYTEORDER_STRING", 10, floats ? "'MSB_FIRST~" : "'LSB_FIRST~") +
      attribute("integer", "BRICK_TYPES", frames, types.str()) +
      attribute("float", "BRICK_STATS", 2 * frames, stats.str()) +
      attribute("float", "BRICK_FLOAT_FACS", frames, facs.str());
  Bytes brik;
  // 24 is the 4 x 3 x 2 voxels of one frame.
  for (int k = 0; k < 24 * frames; k++) {
    if (floats) {
      const float v = k * 0.25f - 1;
      uint8_t raw[4];
      std::memcpy(raw, &v, 4);
      // Reversing the bytes gives the MSB_FIRST order named in the header when the host is
      // little-endian.
      for (int i = 3; i >= 0; i--)
        brik.push_back(raw[i]);
    } else {
      // Shifting puts the low byte first on any host: k = 0 gives -10, stored as F6 FF.
      const int16_t v = static_cast<int16_t>(k * 3 - 10);
      brik.push_back(static_cast<uint8_t>(v & 0xFF));
      brik.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
  }
  return {label, 0, brik, kqfuzz::textBytes(head)};
}

std::vector<Sample> samples() {
  return {dataset("shorts", false, 1), dataset("floats-4d", true, 3)};
}

} // namespace

KQ_FUZZ_TARGET(afni, kNames, samples) {
  // With only one entry its index is of no interest, hence the nullptr.
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  MRI *mri = MRIread(path.c_str());
  MRIfree(&mri);
}
