#include "mosaic.h"

#include <cstdio>

int VolSS2MosSS(int cvol, int rvol, int svol, int ncvol, int nrvol, int ncmos, int nrmos,
                int *cmos, int *rmos, int *OutOfBounds) {
  // A tile size of zero is no tiling at all: treat it as a column count the
  // mosaic is not a multiple of.
  if (ncvol <= 0 || ncmos % ncvol != 0) {
    std::fprintf(stderr,
                 "ERROR: VolSS2MosSS: number of columns in the mosaic (%d) \n"
                 "is not an integer multiple of the number of columns in \n"
                 "the image (%d)\n",
                 ncmos, ncvol);
    return 1;
  }
  if (nrvol <= 0 || nrmos % nrvol != 0) {
    std::fprintf(stderr,
                 "ERROR: VolSS2MosSS: number of row in the mosaic (%d) \n"
                 "is not an integer multiple of the number of rows in \n"
                 "the image (%d)\n",
                 nrmos, nrvol);
    return 1;
  }
  const int tilesPerRow = ncmos / ncvol;
  const int tileRow = tilesPerRow > 0 ? svol / tilesPerRow : 0;
  const int tileCol = svol - tilesPerRow * tileRow;
  // In 64 bits: a slice far beyond the tiles must not wrap into the mosaic.
  const long long c = cvol + static_cast<long long>(ncvol) * tileCol;
  const long long r = rvol + static_cast<long long>(nrvol) * tileRow;
  *cmos = static_cast<int>(c);
  *rmos = static_cast<int>(r);
  if (OutOfBounds)
    *OutOfBounds = (tilesPerRow == 0 || c < 0 || c >= ncmos || r < 0 || r >= nrmos) ? 1 : 0;
  return 0;
}
