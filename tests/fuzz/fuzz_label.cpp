// Label files: the "#" line, the point count and "vno x y z stat" lines.
#include "fuzz_target.h"
#include "label.h"

namespace {

// Reads each input as a label file and frees the label if one comes back. The seeds are written
// out as literal text, so they do not depend on a label writer.
const std::vector<kqfuzz::FileName> kNames = {{"area.label", nullptr}};

// The count on the second line has to match the rows that follow, 4 and 2 here. The surface sample
// has vertex numbers with gaps, the volume sample has -1 in each row.
std::vector<kqfuzz::Sample> samples() {
  return {{"surface-points", 0,
           kqfuzz::textBytes("#!ascii label  , from subject  vox2ras=TkReg\n4\n"
                             "0  -12.500  3.250  40.000 0.5000000000\n"
                             "7  -11.000  3.000  41.125 1.0000000000\n"
                             "12  -10.750  2.500  39.000 0.0000000000\n"
                             "41  -9.000  4.000  38.500 -2.2500000000\n"),
           {}},
          {"volume-points", 0,
           kqfuzz::textBytes("#!ascii label , from subject  vox2ras=scanner\n2\n"
                             "-1  1.000  2.000  3.000 0.0000000000\n"
                             "-1  4.000  5.000  6.000 1.0000000000\n"),
           {}}};
}

}  // namespace

KQ_FUZZ_TARGET(label, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  LABEL *area = LabelRead(nullptr, path.c_str());
  if (area) LabelFree(&area);
}
