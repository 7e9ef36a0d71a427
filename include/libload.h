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
