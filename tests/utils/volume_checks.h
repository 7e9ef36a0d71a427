// Comparisons of volumes shared by the format tests: every voxel, and the
// voxel-to-RAS geometry.
#pragma once

#include <gtest/gtest.h>

#include "matrix.h"
#include "mri.h"

namespace kqtest {

// Same dimensions and frame count, and every voxel equal as a float.
inline void expectSameVoxels(const MRI *a, const MRI *b) {
  ASSERT_EQ(a->width, b->width);
  ASSERT_EQ(a->height, b->height);
  ASSERT_EQ(a->depth, b->depth);
  ASSERT_EQ(a->nframes, b->nframes);
  for (int f = 0; f < a->nframes; f++)
    for (int s = 0; s < a->depth; s++)
      for (int r = 0; r < a->height; r++)
        for (int c = 0; c < a->width; c++)
          ASSERT_EQ(MRIgetVoxVal(a, c, r, s, f), MRIgetVoxVal(b, c, r, s, f))
              << c << " " << r << " " << s << " " << f;
}

// The two voxel-to-RAS matrices agree element by element within tol.
inline void expectSameGeometry(const MRI *a, const MRI *b, double tol) {
  MatrixPtr ma(MRIxfmCRS2XYZ(a, 0)), mb(MRIxfmCRS2XYZ(b, 0));
  for (int i = 1; i <= 4; i++)
    for (int j = 1; j <= 4; j++) EXPECT_NEAR(ma->rptr[i][j], mb->rptr[i][j], tol) << i << j;
}

}  // namespace kqtest
