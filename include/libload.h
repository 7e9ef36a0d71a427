// Format libraries loaded when a file of their format is met, and the
// OpenMP runtime, loaded at start once its settings are chosen; the locks
// of the libraries that keep process-wide state.
//
// MINC (with netCDF and HDF5), Teem, gifticlib, libxml2, libtiff and libjpeg
// bring about fifty shared libraries with them; a program that maps them all
// at start takes several times longer to start than one that does not. The
// library therefore links none of them: each function it calls from them is
// a small stub that loads the library on its first call and then jumps
// straight to the real function. The build makes the stubs from what the
// library's and the programs' objects call (cmake/KortiqLibloadStubs.cmake),
// so there is no list of functions to keep. A format's entry points load
// the library first (KQlibUse), so a missing library becomes that reader's
// or writer's ordinary error.
//
// libgomp reads its settings in its own initialiser, which for a linked
// library runs before any code of the program. Its calls go through the same
// stubs (where the compiler is GCC), so the first OpenMP call of the
// program's start-up (romp_support) loads it after the wait policy is set.
#pragma once

#include <initializer_list>

// Process-wide locks of the libraries that keep process-wide state and are
// not safe to call from two threads at once. One lock covers the MINC family
// (libminc2 with volume_io, netCDF and HDF5: they share HDF5's state and
// MINC's error hooks), one Teem (biff's error keys, nrrdState* settings), one
// gifticlib (its parser state and settings), one libtiff (its process-wide
// warning and error handlers), one the DICOM reader with CTN (CTN's condition
// stack and the reader's cache of parsed files). libxml2 and libjpeg need
// none (their state is per object), nor the NIfTI library (its process-wide
// settings are never changed here, only read).
//
// An entry point of ours holds its library's lock for its whole use of the
// library (per file, never per voxel); the locks are recursive, so an entry
// point may call another on the same library. Taken in the order below (a
// holder of the MINC lock takes no other: a surface or DICOM reader may read
// a MINC transform or header while holding its own), so two never wait on
// each other.
enum KQlock {
  KQLOCK_NONE = -1,
  KQLOCK_CTN,
  KQLOCK_GIFTI,
  KQLOCK_TEEM,
  KQLOCK_TIFF,
  KQLOCK_MINC,
  KQLOCK_COUNT
};

// The outside libraries, one entry each:
//   X(name, link name, needed for, lock)
// `name` makes KQLIB_<name>. The link name is what the library would be
// linked as (-l<link name>): the build finds its file by it and loads the
// soname that file carries; "" for a library linked with the programs, never
// loaded. "Needed for" completes the load error "cannot load <soname> needed
// for ...". The lock is the one its callers hold (KQLOCK_NONE for none).
// Adding a library is adding its entry here: the build reads this list for
// the sonames and the stubs. An entry it cannot read stops the configuring;
// one it missed would have no soname, and libload.cpp would not compile.
#define KQLIB_LIBRARIES(X)                                                                         \
  X(MINC, "minc2", "MINC files", KQLOCK_MINC)                                                      \
  X(NETCDF, "netcdf", "MINC files", KQLOCK_MINC)                                                   \
  X(HDF5, "hdf5", "MINC files", KQLOCK_MINC)                                                       \
  X(TEEM, "teem", "NRRD files", KQLOCK_TEEM)                                                       \
  X(GIFTI, "giftiio", "GIFTI files", KQLOCK_GIFTI)                                                 \
  X(XML2, "xml2", "GIFTI files and help texts", KQLOCK_NONE)                                       \
  X(TIFF, "tiff", "TIFF images", KQLOCK_TIFF)                                                      \
  X(JPEG, "jpeg", "JPEG images", KQLOCK_NONE)                                                      \
  X(GOMP, "gomp", "parallel loops", KQLOCK_NONE)                                                   \
  X(CTN, "", "DICOM files", KQLOCK_CTN)

enum KQlib {
#define KQLIB_ENUMERATOR(name, linkName, usedFor, lock) KQLIB_##name,
  KQLIB_LIBRARIES(KQLIB_ENUMERATOR)
#undef KQLIB_ENUMERATOR
      KQLIB_COUNT
};

// Loads the library (once; later calls return at once; nothing for one
// linked with the programs). Returns ERROR_OK, or ERROR_NOT_SUPPORTED after
// "cannot load <soname> needed for <use>: <why>" through ErrorReport. Safe
// to call from any thread.
int KQlibLoad(KQlib lib);

// The address of the library's data symbol `name`, loading the library if
// needed. A missing library or symbol ends the process with the message of
// KQlibLoad (a format's entry point has loaded the library before this is
// reached). Use it through KQLIB_DATA.
void *KQlibData(KQlib lib, const char *name);

// A library's global variable as an lvalue of its declared type: data cannot
// be forwarded by a stub, so it is reached through its address, looked up
// once per place of use (thread-safe) and kept, e.g.
//   KQLIB_DATA(KQLIB_TEEM, nrrdStateVerboseIO) = 0;
// `lib` is a KQLIB_ constant.
#define KQLIB_DATA(lib, name)                                                                      \
  (*[]() {                                                                                         \
    static decltype(name) *const kqlibAddress =                                                    \
        static_cast<decltype(name) *>(KQlibData(lib, #name));                                      \
    return kqlibAddress;                                                                           \
  }())

// An entry point's use of libraries for the rest of the scope: loads each
// (KQlibLoad, with its message), then, once all are loaded, takes the locks
// they share in the order of KQlock. status() is ERROR_OK, or
// ERROR_NOT_SUPPORTED when one could not be loaded (then no lock is held):
//   KQlibUse minc(KQLIB_MINC);
//   if (minc.status() != ERROR_OK)
//     return nullptr;
class KQlibUse {
public:
  explicit KQlibUse(KQlib lib) : KQlibUse({lib}) {}
  KQlibUse(std::initializer_list<KQlib> libs);
  ~KQlibUse();
  KQlibUse(const KQlibUse &) = delete;
  KQlibUse &operator=(const KQlibUse &) = delete;
  int status() const { return status_; }

private:
  int status_;
  unsigned held_ = 0; // bit per KQlock
};

// Holds the lock of a library already in use (one whose objects exist, or
// one linked with the programs) for the rest of the scope, e.g. to free a
// MINC transform:
//   KQlibHold hold(KQLIB_MINC);
// Never fails; nothing for a library without a lock.
class KQlibHold {
public:
  explicit KQlibHold(KQlib lib);
  ~KQlibHold();
  KQlibHold(const KQlibHold &) = delete;
  KQlibHold &operator=(const KQlibHold &) = delete;

private:
  KQlock lock_;
};
