// The Siemens CSA image header parser on a raw buffer, and its item readers.
#include <cstring>
#include <string>
#include <vector>

#include "dcm_csa.h"
#include "dcm_data.h"
#include "fuzz_target.h"

namespace {

using kqfuzz::Bytes;
using kqfuzz::Sample;

// Runs the CSA parsers straight on the input bytes, with no file in between. The first byte modulo
// 2 picks the name, so an even value goes to the header parser and an odd one to the item readers;
// the rest is the buffer. The seeds come from one generated block: whole for the header parser,
// cut down to its items for the readers.
const std::vector<kqfuzz::FileName> kNames = {{"header", nullptr}, {"items", nullptr}};

void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An "SV10" block of entries with text items.
Bytes csaBlock(const std::vector<std::pair<std::string, std::vector<std::string>>> &entries) {
  Bytes b = {'S', 'V', '1', '0', 4, 3, 2, 1};
  put32(b, static_cast<uint32_t>(entries.size()));
  put32(b, 77);
  for (const auto &e : entries) {
    Bytes name(64, 0);
    // At most 63 of the 64 bytes are copied, so a longer name is cut and a zero byte still ends
    // it.
    std::memcpy(name.data(), e.first.data(), e.first.size() < 63 ? e.first.size() : 63);
    b.insert(b.end(), name.begin(), name.end());
    put32(b, 1);
    b.insert(b.end(), {'F', 'D', 0, 0});
    put32(b, 4);
    put32(b, static_cast<uint32_t>(e.second.size()));
    put32(b, 77);
    for (const std::string &s : e.second) {
      // Each item opens with four words, the third 77 and the others its length. "36" gives 2, 2,
      // 77, 2, then two characters and two zero bytes, as the data are padded to a multiple of
      // four.
      for (int k = 0; k < 4; k++) put32(b, k == 2 ? 77 : static_cast<uint32_t>(s.size()));
      b.insert(b.end(), s.begin(), s.end());
      while (b.size() % 4) b.push_back(0);
    }
  }
  b.resize(b.size() + 8, 0);
  return b;
}

std::vector<Sample> samples() {
  const Bytes full = csaBlock({{"NumberOfImagesInMosaic", {"36"}},
                               {"B_value", {"1000"}},
                               {"DiffusionGradientDirection", {"0.6", "0", "-0.8"}},
                               {"SliceNormalVector", {"0", "0.1", "0.99"}},
                               {"MosaicRefAcqTimes", {"0", "52.5", "105", "157.5"}},
                               {"ImageHistory", {"ChannelMixing", "CC:ComplexAdd"}}});
  // The items of the first entry alone, as the item readers get them.
  const Bytes items(full.begin() + 16 + 84, full.end());
  // The items sample begins 100 bytes in: 16 for the block's opening, then 84 for the first
  // entry's 64-byte name and five 4-byte fields.
  return {{"header", 0, full, {}}, {"items", 1, items, {}}};
}

}  // namespace

KQ_FUZZ_TARGET(csa, kNames, samples) {
  if (size == 0) return;
  // Caps the length at 2^24 bytes, which also keeps the cast to int in range.
  const int n = static_cast<int>(size - 1 < (1u << 24) ? size - 1 : (1u << 24));
  const uint8_t *p = data + 1;
  if (kNames[data[0] % kNames.size()].first == std::string("header")) {
    TDICOMdata d;
    clear_dicom_data(&d);
    readCSAImageHeader(p, n, &d.CSA, 0, false);
    readCSAImageHeader(p, n, &d.CSA, 0, true);
    return;
  }
  std::vector<float> values(65);
  int last = 0;
  csaMultiFloat(p, n, 64, values.data(), &last);
  csaIsPhaseMap(p, n, 64);
}
