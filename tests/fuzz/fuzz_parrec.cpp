// The converter's Philips PAR/REC input: the PAR text header read into its
// record and tables, then the REC pixels loaded and assembled in memory.
#include <cstring>
#include <string>
#include <vector>

#include "dcm_driver.h"
#include "dcm_result.h"
#include "fuzz_target.h"
#include "parrec_builder.h"

namespace {

using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {{"scan.PAR", "scan.REC"}};

kqfuzz::Bytes bytes(const std::string &s) { return kqfuzz::Bytes(s.begin(), s.end()); }

std::vector<Sample> samples() {
  dcmtest::ParBuilder dyn;
  dyn.x = 4;
  dyn.y = 3;
  dyn.slices = 2;
  dyn.dynamics = 2;
  dyn.fill();
  dcmtest::ParBuilder phase = dyn;
  phase.images.clear();
  phase.dynamics = 1;
  phase.fill();
  for (dcmtest::ParImage &im : phase.images)
    im.type = 3;
  return {{"dynamics", 0, bytes(dyn.text()), bytes(dyn.rec())},
          {"phase", 0, bytes(phase.text()), bytes(phase.rec())}};
}

}  // namespace

KQ_FUZZ_TARGET(parrec, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  TDCMopts opts;
  memset(&opts, 0, sizeof(opts));
  setDefaultOpts(&opts, nullptr);
  opts.isInMemoryOnly = true;
  opts.isCreateBIDS = false;
  convert_parRec(path.c_str(), opts);
  nii_clrMrikqStruct();
}
