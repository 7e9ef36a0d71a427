// Voxels of a volume and their places in a Siemens mosaic.

#include "mosaic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// With 64x64 tiles a 384x384 mosaic holds 6 tiles per row, so slice 7 is tile column 1 of tile row
// 1 and starts at (64, 64). Slice 36 would open a seventh row: the call still returns 0, but sets
// the out flag and gives row 384.
TEST(mosaic, VoxelsMapToTheirTiles) {
  const struct {
    int c, r, s, ncv, nrv, ncm, nrm;
    int rc, cm, rm, out;
  } addr[] = {{0, 0, 7, 64, 64, 384, 384, 0, 64, 64, 0},
              {3, 2, 0, 64, 64, 384, 384, 0, 3, 2, 0},
              {63, 63, 35, 64, 64, 384, 384, 0, 383, 383, 0},
              {0, 0, 36, 64, 64, 384, 384, 0, 0, 384, 1},
              {0, 0, 2, 7, 5, 21, 10, 0, 14, 0, 0},
              {0, 0, 3, 7, 5, 21, 10, 0, 0, 5, 0},
              {0, 0, 0, 64, 64, 100, 384, 1, -1, -1, -1},
              {0, 0, 0, 64, 64, 384, 100, 1, -1, -1, -1}};
  for (const auto &a : addr) {
    SCOPED_TRACE(testing::Message() << a.s << " in " << a.ncm << "x" << a.nrm);
    int cm = -1, rm = -1, out = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(VolSS2MosSS(a.c, a.r, a.s, a.ncv, a.nrv, a.ncm, a.nrm, &cm, &rm, &out), a.rc);
    const std::string err = testing::internal::GetCapturedStderr();
    // Text on stderr must go with a non-zero return, as for 100, which 64 does not divide.
    EXPECT_EQ(!err.empty(), a.rc != 0) << err;
    if (a.rc == 0) {
      EXPECT_EQ(std::vector<int>({cm, rm, out}), std::vector<int>({a.cm, a.rm, a.out}));
    }
  }
}

} // namespace
