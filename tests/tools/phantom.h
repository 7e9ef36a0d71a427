// The synthetic head of the placement tests and the demo: a float volume of
// 1 mm voxels, oriented as a conformed head, whose intensity is
// 40 + 70 / (1 + exp(r - border)) at distance r (mm) from the surface-RAS
// origin, so its tissue border is the sphere of radius `border`.
#pragma once

#include <cmath>

#include "matrix.h"
#include "mri.h"
#include "talairachex.h"

namespace phantom {

inline double intensity(double r, double border) { return 40 + 70 / (1 + std::exp(r - border)); }

inline MRI *headVolume(int size, double border) {
  MRI *mri = MRIalloc(size, size, size, MRI_FLOAT);
  if (!mri) return nullptr;
  mri->x_r = -1, mri->x_a = 0, mri->x_s = 0;
  mri->y_r = 0, mri->y_a = 0, mri->y_s = -1;
  mri->z_r = 0, mri->z_a = 1, mri->z_s = 0;
  mri->c_r = 0, mri->c_a = 0, mri->c_s = 0;
  mri->ras_good_flag = 1;
  MRIreInitCache(mri);
  MATRIX *m = surfaceRASFromVoxel_(mri);
  for (int s = 0; s < size; s++)
    for (int r = 0; r < size; r++)
      for (int c = 0; c < size; c++) {
        double p[3];
        for (int k = 0; k < 3; k++)
          p[k] = m->rptr[k + 1][1] * c + m->rptr[k + 1][2] * r + m->rptr[k + 1][3] * s + m->rptr[k + 1][4];
        const double rad = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        MRIsetVoxVal(mri, c, r, s, 0, static_cast<float>(intensity(rad, border)));
      }
  MatrixFree(&m);
  return mri;
}

}  // namespace phantom
