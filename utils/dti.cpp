/*
 * Writes b-values and gradient vectors as text, converts a volume's gradient vectors between
 * scanner and voxel space, and extracts a b-value and direction number from a pulse sequence name.
 * The two writers only supply a row format; writeRows does the checking, output and error reports.
 * The conversion overwrites the vectors in place and then updates the volume's space tag. Results
 * are 0 for success and 1 for failure.
 */
#include "dti.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "diag.h"
#include "fio.h"
#include "matrix.h"
#include "mri.h"

namespace {

// Writes the rows of m with one format per row through the safe output; 0,
// or 1 after the writer's "ERROR:" line.
template <typename WriteRow>
int writeRows(const char *who, const MATRIX *m, int minCols, const char *fname, WriteRow row) {
  // The row formats read fixed columns, so a matrix with too few is refused before a file is made.
  if (!m || !fname || m->cols < minCols) {
    std::printf("ERROR: %s(): could not open %s for writing\n", who, fname ? fname : "");
    return 1;
  }
  // Rows normally go to a temporary file that replaces fname only when close() succeeds, so a
  // failed write leaves an existing file as it was.
  FioFile out(fname, "w");
  FILE *fp = out.fp();
  if (!fp) {
    std::printf("ERROR: %s(): could not open %s for writing\n", who, fname);
    return 1;
  }
  bool good = true;
  for (int r = 1; r <= m->rows && good; r++)
    good = row(fp, m->rptr[r]) > 0;
  if (!good)
    out.abort();
  // close() also flushes, so an error that surfaces only then is still reported.
  if (!good || out.close() != 0) {
    std::printf("ERROR: %s(): could not write %s\n", who, fname);
    return 1;
  }
  return 0;
}

} // namespace

int DTIwriteBValues(const MATRIX *bvals, const char *fname) {
  return writeRows("DTIwriteBValues", bvals, 1, fname,
                   [](FILE *fp, const float *v) { return std::fprintf(fp, "%f\n", v[1]); });
}

int DTIwriteBVectors(const MATRIX *bvecs, const char *fname) {
  return writeRows("DTIwriteBVectors", bvecs, 3, fname, [](FILE *fp, const float *v) {
    return std::fprintf(fp, "%16.14f %16.14f %16.14f\n", v[1], v[2], v[3]);
  });
}

int DTIbvecChangeSpace(MRI *vol, int desired_bvec_space) {
  std::printf("DTIbvecChangeSpace(): %d %d\n", vol->bvec_space, desired_bvec_space);
  if (!vol->bvecs) {
    std::printf("ERROR: DTIbvecChangeSpace(): bvec is NULL\n");
    return 1;
  }
  if (desired_bvec_space == vol->bvec_space)
    return 0;
  if (desired_bvec_space != BVEC_SPACE_SCANNER && desired_bvec_space != BVEC_SPACE_VOXEL) {
    std::printf("ERROR: DTIbvecChangeSpace(): desired_bvec_space = %d, must be %d or %d\n",
                desired_bvec_space, BVEC_SPACE_SCANNER, BVEC_SPACE_VOXEL);
    return 1;
  }
  MatrixPtr dc(MRImatrixOfDirectionCosines(vol, nullptr));
  // The cosines take voxel axes to scanner axes, hence the inverse for the opposite direction.
  MatrixPtr M(desired_bvec_space == BVEC_SPACE_SCANNER ? MatrixCopy(dc.get(), nullptr)
                                                       : MatrixInverse(dc.get(), nullptr));
  if (!M) {
    std::printf("ERROR: DTIbvecChangeSpace(): the direction cosines cannot be inverted\n");
    return 1;
  }
  if (Gdiag_no > 0) {
    std::printf("DTIbvecChangeSpace(): transforming gradient directions from %d to %d\n",
                vol->bvec_space, desired_bvec_space);
    std::printf("M------------------------------\n");
    MatrixPrint(stdout, M.get());
    std::printf("------------------------------\n");
  }
  MATRIX *b = vol->bvecs;
  for (int r = 1; r <= b->rows; r++) {
    // The row is copied first because each new component needs all three old ones. The trailing 1
    // brings in column 4 of M.
    const float v[4] = {b->rptr[r][1], b->rptr[r][2], b->rptr[r][3], 1};
    for (int i = 1; i <= 3; i++) {
      float sum = 0; // single precision, as MatrixMultiply sums
      for (int j = 1; j <= 4; j++)
        sum += M->rptr[i][j] * v[j - 1];
      b->rptr[r][i] = sum;
    }
  }
  // Set only after the last row, so the earlier error returns leave tag and vectors in agreement.
  vol->bvec_space = desired_bvec_space;
  return 0;
}

// Skips four characters, then splits at the first '#' from there on: "ep_b1000#12" gives 1000 and
// 12. Text without a leading number leaves its output as the caller set it.
int DTIparsePulseSeqName(const char *pulseseq, double *bValue, int *nthDirection) {
  if (!pulseseq || std::strlen(pulseseq) < 7)
    return 1;
  const std::string name(pulseseq);
  const size_t hash = name.find('#', 4);
  if (hash == std::string::npos)
    return 1;
  // Each piece is held in 103 characters, as the names on the scanner are.
  const std::string bText = name.substr(4, hash - 4).substr(0, 103);
  const std::string nText = name.substr(hash + 1).substr(0, 103);
  std::sscanf(bText.c_str(), "%lf", bValue);
  std::sscanf(nText.c_str(), "%d", nthDirection);
  return 0;
}
