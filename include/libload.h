// Format libraries loaded when a file of their format is met, and the
// OpenMP runtime, loaded at start once its settings are chosen.
//
// MINC (with netCDF and HDF5), Teem, gifticlib, libxml2, libtiff and libjpeg
// bring about fifty shared libraries with them; a program that maps them all
// at start takes several times longer to start than one that does not. The
// library therefore links none of them: each function it calls from them is a
// small stub (listed in utils/libload_<library>.def, checked against the
// objects' undefined symbols at build time) that loads the library on its
// first call and then jumps straight to the real function. A format's entry
// points call KQlibLoad first, so a missing library becomes that reader's or
// writer's ordinary error.
//
// libgomp reads its settings in its own initialiser, which for a linked
// library runs before any code of the program. Its calls go through the same
// stubs (where the compiler is GCC), so the first OpenMP call of the
// program's start-up (romp_support) loads it after the wait policy is set.
#pragma once

enum KQlib {
  KQLIB_MINC,
  KQLIB_NETCDF,
  KQLIB_HDF5,
  KQLIB_TEEM,
  KQLIB_GIFTI,
  KQLIB_XML2,
  KQLIB_TIFF,
  KQLIB_JPEG,
  KQLIB_GOMP,
  KQLIB_COUNT
};

// Loads the library (once; later calls return at once). Returns ERROR_OK, or
// ERROR_NOT_SUPPORTED after "cannot load <soname> needed for <use>: <why>"
// through ErrorReport. Safe to call from any thread.
int KQlibLoad(KQlib lib);

// The address of the library's data symbol `name`, loading the library if
// needed. A missing library or symbol ends the process with the message of
// KQlibLoad (a format's entry point has loaded the library before this is
// reached). Use it through KQLIB_DATA.
void *KQlibData(KQlib lib, const char *name);

// A library's global variable as an lvalue of its declared type: data cannot
// be forwarded by a stub, so it is reached through its address, e.g.
//   KQLIB_DATA(KQLIB_TEEM, nrrdStateVerboseIO) = 0;
#define KQLIB_DATA(lib, name) (*static_cast<decltype(name) *>(KQlibData(lib, #name)))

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
enum KQlock { KQLOCK_CTN, KQLOCK_GIFTI, KQLOCK_TEEM, KQLOCK_TIFF, KQLOCK_MINC, KQLOCK_COUNT };

// Takes the lock, waiting while another thread holds it. Never fails.
void KQlibLock(KQlock lock);
// Lets go of one hold of the lock taken by KQlibLock on this thread.
void KQlibUnlock(KQlock lock);

// Holds a library's lock for the rest of the scope:
//   KQlibHold hold(KQLOCK_MINC);
class KQlibHold {
public:
  explicit KQlibHold(KQlock lock) : lock_(lock) { KQlibLock(lock_); }
  ~KQlibHold() { KQlibUnlock(lock_); }
  KQlibHold(const KQlibHold &) = delete;
  KQlibHold &operator=(const KQlibHold &) = delete;

private:
  KQlock lock_;
};
