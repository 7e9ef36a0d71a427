// Surfaces through the read dispatch, every kind by its name: binary
// triangle and quad files (and old quad files without a magic number),
// ASCII, GEO, ICO, VTK, STL and GIFTI.
#include "fuzz_samples.h"
#include "gifti.h"
#include "nifti1.h"
#include "mrisurf_io.h"
#include "mrisurf_io_stl.h"

namespace {

using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {
    {"lh.white", nullptr}, {"lh.white.asc", nullptr}, {"lh.geo", nullptr},
    {"ic1.tri", nullptr},  {"lh.vtk", nullptr},       {"lh.stl", nullptr},
    {"lh.gii", nullptr},
};
enum { kBinary, kAscii, kGeo, kIco, kVtk, kStl, kGifti };

template <typename Write>
Sample written(const char *label, size_t entry, Write write) {
  MRIS *mris = kqfuzz::sampleSurface();
  Sample s{label, entry, {}, {}};
  s.first = kqfuzz::writtenBy(kNames[entry].first, [&](const char *path) { return write(mris, path); });
  kqfuzz::freeSurface(mris);
  return s;
}

std::vector<Sample> samples() {
  return {
      written("triangle", kBinary, MRISwriteTriangularSurface),
      written("quad", kBinary, MRISwriteQuadSurface),
      written("ascii", kAscii, MRISwriteAscii),
      written("geo", kGeo, MRISwriteGeo),
      written("ico", kIco, MRISwriteICO),
      written("vtk", kVtk, MRISwriteVTK),
      written("stl", kStl, [](MRIS *m, const char *p) { return mrisWriteSTL(m, p) ? 0 : -1; }),
      written("gifti", kGifti,
              [](MRIS *m, const char *p) { return MRISwriteGIFTI(m, NIFTI_INTENT_POINTSET, p, nullptr); }),
  };
}

}  // namespace

KQ_FUZZ_TARGET(surface, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  MRIS *mris = MRISread(path.c_str());
  if (mris) kqfuzz::freeSurface(mris);
}
