// The talairach transform a volume owns is copied and released through MINC.
#include <gtest/gtest.h>

#include "mri.h"

#include <volume_io.h>

namespace {

// Gives the volume a linear talairach transform with the given translation.
void setTalairach(MRI *mri, double tx, double ty, double tz) {
  VIO_Transform t;
  make_identity_transform(&t);
  Transform_elem(t, 0, 3) = tx;
  Transform_elem(t, 1, 3) = ty;
  Transform_elem(t, 2, 3) = tz;
  create_linear_transform(mri->talairach_xform, &t);
  mri->linear_transform = get_linear_transform_ptr(mri->talairach_xform);
  mri->inverse_linear_transform = get_inverse_linear_transform_ptr(mri->talairach_xform);
  mri->owns_xform = 1;
}

double translation(const MRI *mri, int row, bool inverse) {
  const auto *t = static_cast<const VIO_Transform *>(inverse ? mri->inverse_linear_transform
                                                             : mri->linear_transform);
  return Transform_elem(*t, row, 3);
}

}  // namespace

TEST(mri, HeaderCopyDeepCopiesTheTalairachTransform) {
  MRI *src = MRIalloc(23, 17, 11, MRI_UCHAR);
  setTalairach(src, 4, -5, 6);
  MRI *dst = MRIalloc(3, 4, 5, MRI_FLOAT);
  setTalairach(dst, 1, 1, 1);  // replaced, and released, by the copy
  MRIcopyHeader(src, dst);
  ASSERT_EQ(dst->owns_xform, 1);
  ASSERT_NE(dst->linear_transform, nullptr);
  EXPECT_NE(dst->linear_transform, src->linear_transform);
  EXPECT_EQ(translation(dst, 0, false), 4);
  EXPECT_EQ(translation(dst, 1, false), -5);
  EXPECT_EQ(translation(dst, 2, true), -6);
  MRIfree(&src);
  // The copy outlives its source.
  EXPECT_EQ(translation(dst, 2, false), 6);

  // A source without a transform leaves the destination without one.
  MRI *plain = MRIalloc(2, 2, 2, MRI_UCHAR);
  MRIcopyHeader(plain, dst);
  EXPECT_EQ(dst->owns_xform, 0);
  EXPECT_EQ(dst->linear_transform, nullptr);
  MRI *clone = MRIclone(dst, nullptr);
  EXPECT_EQ(clone->owns_xform, 0);
  MRIfree(&clone);
  MRIfree(&plain);
  MRIfree(&dst);
}
