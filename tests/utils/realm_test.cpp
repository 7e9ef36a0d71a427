#include "realm.h"

#include <gtest/gtest.h>

#include "mrisurf_base.h"

namespace {

TEST(realm, RegistryStaysEmptyAndNotificationsAreHarmless) {
  MRIS *mris = MRISalloc(3, 1);
  EXPECT_EQ(mrisurf_activeRealmTreesSize(), 0);
  // Notifications from many threads at once create the lock exactly once.
#pragma omp parallel for
  for (int i = 0; i < 64; i++) {
    notifyActiveRealmTreesChangedNFacesNVertices(mris);
    noteVnoMovedInActiveRealmTrees(mris, i % 3);
  }
  MRISreallocVertices(mris, 10, 10);
  EXPECT_EQ(mrisurf_activeRealmTreesSize(), 0);
}

}  // namespace
