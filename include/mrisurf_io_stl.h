// STL triangle meshes, binary and ASCII. STL stores each facet with its own
// corner coordinates; the reader merges equal positions into one vertex,
// numbering vertices in order of first appearance.
#pragma once

#include "mrisurf_base.h"

// Reads a binary (when the file size is exactly 84 + 50 x the facet count)
// or ASCII STL file into a new surface that the read dispatch still
// completes. Null without a message when the file cannot be opened; null
// after an error message for a second solid, an unrecognised or unparsable
// line, a corner outside a facet, a facet without three corners, a binary
// body cut short, or a vertex in more faces than its count holds. A fourth
// corner in a facet ends the process (status 1).
MRIS *mrisReadSTL(const char *fname);

// Writes every face (ripped ones too) as a binary STL facet with its cached
// normal. False when the file cannot be opened, written or renamed into
// place (an earlier file of the name then stays).
bool mrisWriteSTL(const MRIS *mris, const char *fname);
