// Valid files for the samples, made by the library's writers.
#pragma once

#include <string>

#include "fuzz_target.h"

struct MRI;
struct MRIS;

namespace kqfuzz {

// A small volume with unequal sizes per axis (5x4x3, frames as asked),
// voxel values from their index, an oblique-free geometry off the centre.
MRI *sampleVolume(int type, int nframes = 1);

// The files MRIwrite leaves for the volume under name (in a fresh folder):
// the named file, and the companion file when one is given. A type other
// than -1 writes that format (MRIwriteType) instead of the name's. Frees mri.
Sample writtenVolume(const std::string &label, size_t entry, MRI *mri, const std::string &name,
                     const std::string &companion = "", int type = -1);

// A small closed surface (an icosahedron: 12 vertices, 20 faces).
MRIS *sampleSurface();

// Frees a surface with everything the readers hang on it.
void freeSurface(MRIS *mris);

// A lossless JPEG (start of frame 0xC3) of X x Y samples of precision P
// whose one Huffman code is category 0: every difference is zero.
Bytes losslessJpeg(int P, int X, int Y);

// A baseline JPEG of a w x h grey gradient, encoded by libjpeg.
Bytes baselineJpeg(int w, int h);

// A new-layout binary value file of n values (magic, counts, big-endian
// floats).
Bytes curvFile(int n);

// The bytes a writer leaves under name in a fresh folder; write gets the
// full path and answers 0 on success.
template <typename Write>
Bytes writtenBy(const std::string &name, Write write);

// Implementation detail of writtenBy.
std::string freshPath(const std::string &name);
void dropPath(const std::string &path);

template <typename Write>
Bytes writtenBy(const std::string &name, Write write) {
  const std::string path = freshPath(name);
  Bytes b;
  if (write(path.c_str()) == 0) b = readFile(path);
  dropPath(path);
  return b;
}

}  // namespace kqfuzz
