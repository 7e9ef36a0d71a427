// The MINC 2 (HDF5) structure check of the MINC reader: every HDF5 call
// of the reader is in mincio_hdf5.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Walks the MINC 2 file at path through the HDF5 library before libminc2
// reads it, since libminc2 trusts what it finds and damage beyond the
// superblock makes it read wild or free twice, while HDF5 reports such
// damage as errors. Every group and dataset under /minc-2.0 must open and
// every attribute and every dataset but the image must read; the
// dimensions (lengths, steps, starts, direction cosines, orders), the image
// at /minc-2.0/image/0/image (rank, shape and type) and the per-slice
// ranges must agree; the image may take at most room bytes. The walk runs
// in a process of its own (the program started again), since HDF5 itself
// crashes on some damaged files: one that crashed gives "HDF5 crashed
// reading it (signal N)", one that failed otherwise "HDF5 failed reading
// it (...)", one that could not start "the structure check cannot start:
// ...".
// Returns "" when the file may go to libminc2, else what is wrong; on
// success *imageDims holds the image's dimension names, slowest first.
std::string minc2Check(const char *path, int64_t room, std::vector<std::string> *imageDims);
