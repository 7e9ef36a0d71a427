#include "realm.h"

#include <omp.h>

#include <atomic>
#include <vector>

namespace {

// An index entry: the index, the surface it covers and how it reads positions.
struct ActiveRealmTree {
  void *realmTree;
  MRIS *mris;
  void (*update)(void *realmTree, MRIS *mris, int vno);  // vno < 0: counts changed
};

std::vector<ActiveRealmTree> activeRealmTrees;
omp_lock_t activeRealmTreesLock;
std::atomic<bool> activeRealmTreesLockInited{false};

// Creates the lock once: a test outside, a second one inside the critical
// section, so concurrent first users create it exactly once.
void initLock() {
  if (activeRealmTreesLockInited.load(std::memory_order_acquire)) return;
#pragma omp critical
  {
    if (!activeRealmTreesLockInited.load(std::memory_order_relaxed)) {
      omp_init_lock(&activeRealmTreesLock);
      activeRealmTreesLockInited.store(true, std::memory_order_release);
    }
  }
}

void notify(MRIS *mris, int vno) {
  initLock();
  omp_set_lock(&activeRealmTreesLock);
  for (const ActiveRealmTree &e : activeRealmTrees)
    if (e.mris == mris && e.update) e.update(e.realmTree, mris, vno);
  omp_unset_lock(&activeRealmTreesLock);
}

}  // namespace

int mrisurf_activeRealmTreesSize() {
  initLock();
  omp_set_lock(&activeRealmTreesLock);
  const int n = static_cast<int>(activeRealmTrees.size());
  omp_unset_lock(&activeRealmTreesLock);
  return n;
}

void notifyActiveRealmTreesChangedNFacesNVertices(MRIS *mris) { notify(mris, -1); }

void noteVnoMovedInActiveRealmTrees(MRIS *mris, int vno) { notify(mris, vno); }
