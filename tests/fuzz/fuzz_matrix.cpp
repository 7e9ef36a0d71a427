// Matrix files: the text form ("type rows cols" and rows) and the binary
// form (big-endian int32 type, rows, cols, float64 elements).
#include <cstdio>
#include <cstring>

#include "fuzz_samples.h"
#include "matrix.h"

namespace {

using kqfuzz::Sample;

// Opens each input and hands the stream to the text or the binary matrix reader, as the entry set
// by writeInput says. The text seed goes through the program's own writer, while the binary seeds
// are put together byte by byte; both take their values from element().
const std::vector<kqfuzz::FileName> kNames = {{"m.txt", nullptr}, {"m.bin", nullptr}};
enum { kText, kBinary };

// Takes indices from 1: row 2, column 3 gives 23 / 4 = 5.75. Quarters this small are exact in
// float as well as double.
double element(int r, int c) { return (r * 10 + c) / 4.0; }

kqfuzz::Bytes text(int rows, int cols) {
  MATRIX *m = MatrixAlloc(rows, cols, MATRIX_TYPE_REAL);
  for (int r = 1; r <= rows; r++)
    for (int c = 1; c <= cols; c++) m->rptr[r][c] = static_cast<float>(element(r, c));
  kqfuzz::Bytes b = kqfuzz::writtenBy("m.txt", [&](const char *path) {
    FILE *fp = std::fopen(path, "wb");
    if (!fp) return -1;
    int rc = MatrixAsciiWriteInto(fp, m);
    if (std::fclose(fp) != 0) rc = -1;
    return rc;
  });
  MatrixFree(&m);
  return b;
}

kqfuzz::Bytes binary(int type, int rows, int cols) {
  kqfuzz::Bytes b;
  for (int v : {type, rows, cols}) kqfuzz::appendBE32(b, static_cast<uint32_t>(v));
  // A complex element is two doubles, so 2 x 3 makes 12 values.
  const int n = rows * cols * (type == MATRIX_TYPE_COMPLEX ? 2 : 1);
  for (int i = 0; i < n; i++) {
    // For complex matrices the row number runs on past rows, up to 4 for 2 x 3; it only varies the
    // values.
    const double d = element(i / cols + 1, i % cols + 1);
    uint64_t u;
    std::memcpy(&u, &d, 8);
    // The upper half goes first, which makes the whole double big-endian.
    kqfuzz::appendBE32(b, static_cast<uint32_t>(u >> 32));
    kqfuzz::appendBE32(b, static_cast<uint32_t>(u));
  }
  return b;
}

std::vector<Sample> samples() {
  return {{"text-3x4", kText, text(3, 4), {}},
          {"binary-4x4", kBinary, binary(MATRIX_TYPE_REAL, 4, 4), {}},
          {"binary-complex-2x3", kBinary, binary(MATRIX_TYPE_COMPLEX, 2, 3), {}}};
}

}  // namespace

KQ_FUZZ_TARGET(matrix, kNames, samples) {
  size_t entry = 0;
  const std::string path = kqfuzz::writeInput(data, size, kNames, &entry);
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (!fp) return;
  MATRIX *m = entry == kText ? MatrixAsciiReadFrom(fp, nullptr) : MatrixReadFrom(fp, nullptr);
  std::fclose(fp);
  if (m) MatrixFree(&m);
}
