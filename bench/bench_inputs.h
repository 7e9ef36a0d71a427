// Inputs of the speed benchmarks, made the same way by the in-process
// benchmarks and by io_tool for the whole-process comparisons.
#pragma once

#include <string>

#include "mriio.h"
#include "mrisurf_io.h"
#include "../tests/tools/phantom.h"
#include "../tests/utils/mrisurf_test_meshes.h"

namespace benchinputs {

// A 256^3 float volume of integer intensities over a smooth gradient with a
// little noise, so it compresses about as a head scan does (about 2.5:1).
inline MRI *speedVolume() {
  MRI *mri = MRIalloc(256, 256, 256, MRI_FLOAT);
  if (!mri) return nullptr;
  unsigned seed = 12345;
  for (int s = 0; s < 256; s++)
    for (int r = 0; r < 256; r++) {
      float *row = reinterpret_cast<float *>(mri->rows[s][r]);
      for (int c = 0; c < 256; c++) {
        seed = seed * 1103515245u + 12345u;
        row[c] = static_cast<float>((c + r + s) / 3 + static_cast<int>((seed >> 16) % 32));
      }
    }
  return mri;
}

// surfplace's inputs: a 256^3 head whose tissue border is a sphere of
// radius 80 mm, and a 163842-vertex sphere of radius 75 mm inside it.
// False when one cannot be written.
inline bool writeSurfplaceInputs(const std::string &volume, const std::string &surface) {
  MRI *mri = phantom::headVolume(256, 80);
  const bool volumeOk = mri && MRIwrite(mri, volume.c_str()) == 0;
  MRIfree(&mri);
  if (!volumeOk) return false;
  MRIS *s = meshes::surface(meshes::icosphere(7, 75.0));
  s->file_kind = 3;
  const bool surfaceOk = MRISwrite(s, surface.c_str()) == 0;
  meshes::discard(s);
  return surfaceOk;
}

}  // namespace benchinputs
