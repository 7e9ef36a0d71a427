// Per-vertex value files read into a 12-vertex surface: new and old binary
// layouts, ASCII, GIFTI and one-voxel-per-vertex volumes.
#include "fuzz_samples.h"
#include "mri.h"
#include "mrisurf_base.h"
#include "mrisurf_vals.h"

namespace {

using kqfuzz::Bytes;
using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {
    {"lh.thickness", nullptr},   {"lh.thickness.asc", nullptr}, {"lh.thickness.gii", nullptr},
    {"lh.thickness.nii", nullptr}, {"lh.thickness.qvx", nullptr}, {"lh.thickness.mnc", nullptr},
};
// Indexes into kNames, in the same order. volume() also uses them to fetch the file name it writes
// under.
enum { kBinary, kAscii, kGifti, kNii, kQvx, kMnc };
constexpr int kVertices = 12;

// The old layout: 3-byte vertex and face counts, int16 hundredths.
Bytes oldCurv() {
  Bytes b = {0, 0, kVertices, 0, 0, 20};
  for (int i = 0; i < kVertices; i++) {
    // Runs from -740 for vertex 0 to -333 for vertex 11, so every value tests the sign: -740 is
    // stored as the bytes FD 1C, high byte first.
    const int v = (i - 20) * 37;
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    b.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return b;
}

Bytes asciiValues() {
  std::string s;
  // Each line is index, three coordinates and value; vertex 3 gives "3 1.5 -2.25 3 0.375000".
  for (int i = 0; i < kVertices; i++)
    s += std::to_string(i) + " 1.5 -2.25 " + std::to_string(i) + " " + std::to_string(i * 0.125) + "\n";
  return kqfuzz::textBytes(s);
}

Sample volume(const char *label, size_t entry) {
  MRI *mri = MRIallocSequence(kVertices, 1, 1, MRI_FLOAT, 1);
  for (int i = 0; i < kVertices; i++) MRIsetVoxVal(mri, i, 0, 0, 0, 0.5f * i);
  // writtenVolume frees mri, so it must not be used after this call.
  return kqfuzz::writtenVolume(label, entry, mri, kNames[entry].first);
}

std::vector<Sample> samples() {
  return {{"new-binary", kBinary, kqfuzz::curvFile(kVertices), {}},
          {"old-binary", kBinary, oldCurv(), {}},
          {"ascii", kAscii, asciiValues(), {}},
          volume("gifti", kGifti),
          volume("nifti", kNii),
          volume("native", kQvx),
          volume("minc", kMnc)};
}

MRIS *theSurface() {
  // Made on the first call and shared by all later inputs of the process, so the target body must
  // not free it. Its 12 vertices have to agree with kVertices, or the samples would no longer fit
  // the surface.
  static MRIS *mris = kqfuzz::sampleSurface();
  return mris;
}

}  // namespace

KQ_FUZZ_TARGET(values, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  MRISreadCurvatureFile(theSurface(), path.c_str());
}
