// Siemens mosaics: one stored image holding the slices of a volume as tiles,
// row of tiles after row of tiles, slice 0 in the top-left tile.
#pragma once

// Maps voxel (cvol, rvol, svol) of a volume of ncvol x nrvol slices to its
// column and row in a mosaic of ncmos x nrmos pixels. Returns 0, or 1 after
// a message on stderr when the mosaic is not a whole number of tiles.
// *OutOfBounds (when given) is 1 when the position falls outside the
// mosaic, else 0.
int VolSS2MosSS(int cvol, int rvol, int svol, int ncvol, int nrvol, int ncmos, int nrmos,
                int *cmos, int *rmos, int *OutOfBounds);
