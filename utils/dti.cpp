#include "dti.h"

#include <cstdio>

#include "fio.h"
#include "matrix.h"

int DTIwriteBValues(const MATRIX *bvals, const char *fname) {
  if (!bvals || !fname) {
    std::printf("ERROR: DTIwriteBValues(): could not open %s for writing\n", fname ? fname : "");
    return 1;
  }
  FioFile out(fname, "w");
  FILE *fp = out.fp();
  if (!fp) {
    std::printf("ERROR: DTIwriteBValues(): could not open %s for writing\n", fname ? fname : "");
    return 1;
  }
  for (int r = 1; r <= bvals->rows; r++)
    std::fprintf(fp, "%f\n", bvals->rptr[r][1]);
  if (out.close() != 0) {
    std::printf("ERROR: DTIwriteBValues(): could not write %s\n", fname);
    return 1;
  }
  return 0;
}

int DTIwriteBVectors(const MATRIX *bvecs, const char *fname) {
  if (!bvecs || !fname || bvecs->cols < 3) {
    std::printf("ERROR: DTIwriteBVectors(): could not open %s for writing\n", fname ? fname : "");
    return 1;
  }
  FioFile out(fname, "w");
  FILE *fp = out.fp();
  if (!fp) {
    std::printf("ERROR: DTIwriteBVectors(): could not open %s for writing\n", fname ? fname : "");
    return 1;
  }
  for (int r = 1; r <= bvecs->rows; r++)
    std::fprintf(fp, "%16.14f %16.14f %16.14f\n", bvecs->rptr[r][1], bvecs->rptr[r][2],
                 bvecs->rptr[r][3]);
  if (out.close() != 0) {
    std::printf("ERROR: DTIwriteBVectors(): could not write %s\n", fname);
    return 1;
  }
  return 0;
}
