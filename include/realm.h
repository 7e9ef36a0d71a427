// Registry of spatial indexes over surfaces that want to hear when a
// surface's vertices move or its counts change.
//
// Nothing in the library registers an index, so the registry stays empty and
// a notification only takes and releases the registry lock.
#pragma once

struct MRIS;

// Number of registered indexes (always 0 in this library).
int mrisurf_activeRealmTreesSize();

// Tells every index over this surface that its vertex or face count changed.
void notifyActiveRealmTreesChangedNFacesNVertices(MRIS *mris);

// Tells every index over this surface that vertex vno moved.
void noteVnoMovedInActiveRealmTrees(MRIS *mris, int vno);
