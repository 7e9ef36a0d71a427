#include "dti.h"

#include <cstdio>

#include "matrix.h"

namespace {

// Closes the file; false when anything written to it was lost.
bool closeChecked(FILE *fp) {
  const bool bad = std::ferror(fp) != 0;
  return std::fclose(fp) == 0 && !bad;
}

} // namespace

int DTIwriteBValues(const MATRIX *bvals, const char *fname) {
  FILE *fp = bvals && fname ? std::fopen(fname, "w") : nullptr;
  if (!fp) {
    std::printf("ERROR: DTIwriteBValues(): could not open %s for writing\n", fname ? fname : "");
    return 1;
  }
  for (int r = 1; r <= bvals->rows; r++)
    std::fprintf(fp, "%f\n", bvals->rptr[r][1]);
  if (!closeChecked(fp)) {
    std::printf("ERROR: DTIwriteBValues(): could not write %s\n", fname);
    return 1;
  }
  return 0;
}

int DTIwriteBVectors(const MATRIX *bvecs, const char *fname) {
  FILE *fp = bvecs && fname && bvecs->cols >= 3 ? std::fopen(fname, "w") : nullptr;
  if (!fp) {
    std::printf("ERROR: DTIwriteBVectors(): could not open %s for writing\n", fname ? fname : "");
    return 1;
  }
  for (int r = 1; r <= bvecs->rows; r++)
    std::fprintf(fp, "%16.14f %16.14f %16.14f\n", bvecs->rptr[r][1], bvecs->rptr[r][2],
                 bvecs->rptr[r][3]);
  if (!closeChecked(fp)) {
    std::printf("ERROR: DTIwriteBVectors(): could not write %s\n", fname);
    return 1;
  }
  return 0;
}
