/*
 * Fills the one result struct that repeated getter calls return with heap buffers, then checks
 * that clearing nulls both pointers and can be repeated.
 */
#include "dcm_result.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(dcm_result, ClearReleasesOnce) {
  MRIKQSTRUCT *r = nii_getMrikqStruct();
  ASSERT_EQ(r, nii_getMrikqStruct());
  r->image = (unsigned char *)malloc(16);
  r->bTable = (TDTI *)malloc(sizeof(TDTI) * 2);
  r->bTableCount = 2;
  nii_clrMrikqStruct();
  EXPECT_EQ(r->image, nullptr);
  EXPECT_EQ(r->bTable, nullptr);
  nii_clrMrikqStruct(); // a second call must not free again
  EXPECT_EQ(r->image, nullptr);
}
