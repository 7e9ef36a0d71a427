// Volumes kept in two files, read through the read dispatch by the name of
// the data file: Analyze and NIfTI pairs, bshort and bfloat slices with
// their headers, Varian data with its parameter file.
#include "fuzz_samples.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"

namespace {

using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {
    {"v.img", "v.hdr"},
    {"v_000.bshort", "v_000.hdr"},
    {"v_000.bfloat", "v_000.hdr"},
    {"v.sdt", "v.spr"},
};
enum { kImg, kBshort, kBfloat, kSdt };

// A Varian parameter file for 4x3x2 shorts and the big-endian data.
Sample varian() {
  Sample s{"varian", kSdt, {}, {}};
  for (int i = 0; i < 24; i++) {
    s.first.push_back(0);
    s.first.push_back(static_cast<uint8_t>(i));
  }
  s.second = kqfuzz::textBytes(
      "numDim: 3\ndim: 4 3 2\ninterval: 1.5 2 2.5\ndataType: WORD\nfov: 6 6 5\n"
      "origin: 0 0 0\n");
  return s;
}

// A NIfTI pair with frames and no time unit, as nibabel writes by default.
Sample pairWithoutTimeUnit() {
  Sample s = kqfuzz::writtenVolume("nifti-pair-no-time-unit", kImg, kqfuzz::sampleVolume(MRI_FLOAT, 2),
                                   "v.img", "v.hdr", VOLFMT_NIFTI_PAIR);
  if (s.second.size() > 123) s.second[123] = 2;  // xyzt_units: millimetres only
  return s;
}

std::vector<Sample> samples() {
  using kqfuzz::sampleVolume;
  using kqfuzz::writtenVolume;
  return {
      writtenVolume("analyze", kImg, sampleVolume(MRI_INT16), "v.img", "v.hdr"),
      writtenVolume("nifti-pair", kImg, sampleVolume(MRI_FLOAT, 2), "v.img", "v.hdr",
                    VOLFMT_NIFTI_PAIR),
      writtenVolume("bshort", kBshort, sampleVolume(MRI_INT16), "v_000.bshort", "v_000.hdr"),
      writtenVolume("bfloat", kBfloat, sampleVolume(MRI_FLOAT), "v_000.bfloat", "v_000.hdr"),
      varian(),
      pairWithoutTimeUnit(),
  };
}

}  // namespace

KQ_FUZZ_TARGET(volume_pair, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  MRI *mri = MRIread(path.c_str());
  MRIfree(&mri);
}
