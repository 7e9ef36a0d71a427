// The converter's Philips PAR/REC input: the PAR text header read into its
// record and tables, then, as convert_parRec does, the REC pixels loaded and
// assembled in memory (one table reused from input to input: it is large).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcm_driver.h"
#include "dcm_parrec.h"
#include "dcm_result.h"
#include "fuzz_target.h"
#include "parrec_builder.h"

namespace {

using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {{"scan.PAR", "scan.REC"}};

kqfuzz::Bytes bytes(const std::string &s) { return kqfuzz::Bytes(s.begin(), s.end()); }

std::vector<Sample> samples() {
  dcmtest::ParBuilder p;
  p.x = 4;
  p.y = 3;
  p.slices = 2;
  p.fill();
  return {{"two-slices", 0, bytes(p.text()), bytes(p.rec())}};
}

}  // namespace

KQ_FUZZ_TARGET(parrec, kNames, samples) {
  static std::unique_ptr<TDTI4D> tables(new TDTI4D());
  std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  path.resize(path.size() + 4, '\0');  // room for the REC name
  TDICOMdata d = nii_readParRec(&path[0], 0, tables.get(), false);
  if (!d.isValid) return;
  TDCMopts opts;
  memset(&opts, 0, sizeof(opts));
  setDefaultOpts(&opts, nullptr);
  opts.isInMemoryOnly = true;
  opts.isCreateBIDS = false;
  char *names[1] = {&path[0]};
  TSearchList list = {1, 1, names};
  TDCMsort sort;
  fillTDCMsort(&sort, 0, d);
  saveDcmConv(1, &sort, &d, &list, opts, tables.get());
  nii_clrMrikqStruct();
}
