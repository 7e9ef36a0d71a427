// Colour tables: the text form (with tissue types) and the binary form in
// both versions.
#include <znzlib.h>

#include <cstring>

#include "colortab.h"
#include "fuzz_samples.h"

namespace {

using kqfuzz::Sample;

// Gives each input to the text colour table reader or to the binary one, as the entry set by
// writeInput says. Both kinds of seed come from one text table: it is used as it stands, and it is
// also parsed and written out again as binary in versions 1 and 2.
const std::vector<kqfuzz::FileName> kNames = {{"lut.txt", nullptr}, {"lut.bin", nullptr}};
// Positions in kNames, so the two lists must keep the same order.
enum { kText, kBinary };

const char *kTable =
    "#ctTType 0 unknown 0 0 0 0\n#ctTType 1 cortex 205 62 78 0\n"
    "  0  Unknown            0   0   0   0\n"
    "  2  Left-White-Matter  245 245 245 0  1\n"
    "  3  Left-Cortex        205 62  78  0  1\n"
    " 17  Left-Hippocampus   220 216 20  10\n";

// Makes a binary seed by a round trip through a temporary text file; a table that cannot be parsed
// gives no bytes.
kqfuzz::Bytes binary(int version) {
  const std::string text = kqfuzz::freshPath("lut.txt");
  kqfuzz::writeFile(text, reinterpret_cast<const uint8_t *>(kTable), std::strlen(kTable));
  COLOR_TABLE *ct = CTABreadASCII(text.c_str());
  kqfuzz::dropPath(text);
  if (!ct) return {};
  // The writer gets no version argument, so the field has to be set before the write.
  ct->version = version;
  kqfuzz::Bytes b = kqfuzz::writtenBy("lut.bin", [&](const char *path) {
    znzFile fp = znzopen(path, "wb", 0);
    if (znz_isnull(fp)) return -1;
    const int rc = znzCTABwriteIntoBinary(ct, fp);
    znzclose(fp);
    return rc;
  });
  CTABfree(&ct);
  return b;
}

std::vector<Sample> samples() {
  return {{"text", kText, kqfuzz::textBytes(kTable), {}},
          {"binary-v1", kBinary, binary(1), {}},
          {"binary-v2", kBinary, binary(2), {}}};
}

}  // namespace

KQ_FUZZ_TARGET(colortab, kNames, samples) {
  size_t entry = 0;
  const std::string path = kqfuzz::writeInput(data, size, kNames, &entry);
  COLOR_TABLE *ct = nullptr;
  if (entry == kText) {
    ct = CTABreadASCII(path.c_str());
    COLOR_TABLE *tt = CTABreadASCIIttHeader(path.c_str());
    if (tt) CTABfree(&tt);
  } else {
    znzFile fp = znzopen(path.c_str(), "rb", 0);
    if (!znz_isnull(fp)) {
      ct = znzCTABreadFromBinary(fp);
      znzclose(fp);
    }
  }
  if (ct) CTABfree(&ct);
}
