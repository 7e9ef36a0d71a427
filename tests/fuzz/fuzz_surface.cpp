// Surfaces through the read dispatch, every kind by its name: binary
// triangle and quad files (and old quad files without a magic number),
// ASCII, GEO, ICO, VTK, STL and GIFTI.
#include <cstdio>
#include <string>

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

// The sample surface in the 5.x layout of VTK 9's writer (offset and
// connectivity arrays), with a field of values; mixed, with vertex and
// line cells before the polygons, as VTK writes mixed polydata.
kqfuzz::Bytes vtkOffsetsFile(bool mixed) {
  MRIS *m = kqfuzz::sampleSurface();
  const std::string nv = std::to_string(m->nvertices), nf = std::to_string(m->nfaces);
  std::string s = "# vtk DataFile Version 5.1\nvtk output\nASCII\nDATASET POLYDATA\nPOINTS " + nv + " float\n";
  char text[96];
  for (int vno = 0; vno < m->nvertices; vno++) {
    const VERTEX &v = m->vertices[vno];
    std::snprintf(text, sizeof text, "%g %g %g\n", v.x, v.y, v.z);
    s += text;
  }
  if (mixed)
    s += "VERTICES 2 1\nOFFSETS vtktypeint64\n0 1\nCONNECTIVITY vtktypeint64\n2\n"
         "LINES 3 5\nOFFSETS vtktypeint64\n0 2 5\nCONNECTIVITY vtktypeint64\n0 1 1 2 3\n";
  s += "POLYGONS " + std::to_string(m->nfaces + 1) + " " + std::to_string(3 * m->nfaces) +
       "\nOFFSETS vtktypeint64\n";
  for (int fno = 0; fno <= m->nfaces; fno++) s += std::to_string(3 * fno) + " ";
  s += "\nCONNECTIVITY vtktypeint64\n";
  for (int fno = 0; fno < m->nfaces; fno++)
    for (int k = 0; k < 3; k++) s += std::to_string(m->faces[fno].v[k]) + (k == 2 ? "\n" : " ");
  s += "POINT_DATA " + nv + "\nFIELD FieldData 1\nthickness 1 " + nv + " float\n";
  for (int vno = 0; vno < m->nvertices; vno++) s += std::to_string(0.5 * vno) + " ";
  s += "\n";
  kqfuzz::freeSurface(m);
  return kqfuzz::textBytes(s);
}

// The writer's legacy file with vertex and line cells before its polygons.
Sample vtkLegacyMixed() {
  Sample s = written("vtk-legacy-mixed", kVtk, MRISwriteVTK);
  std::string text(s.first.begin(), s.first.end());
  text.insert(text.find("POLYGONS"), "VERTICES 1 2\n1 2\n\nLINES 2 7\n2 0 1\n3 1 2 3\n\n");
  s.first = kqfuzz::textBytes(text);
  return s;
}

// The start of a binary VTK file: refused by its encoding line.
kqfuzz::Bytes vtkBinaryFile() {
  std::string s = "# vtk DataFile Version 5.1\nvtk output\nBINARY\nDATASET POLYDATA\nPOINTS 3 float\n";
  const unsigned char point[12] = {0x3f, 0x80, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
  for (int i = 0; i < 3; i++) s.append(reinterpret_cast<const char *>(point), sizeof point);
  return kqfuzz::textBytes(s + "\nPOLYGONS 2 3\n");
}

std::vector<Sample> samples() {
  return {
      written("triangle", kBinary, MRISwriteTriangularSurface),
      written("quad", kBinary, MRISwriteQuadSurface),
      written("ascii", kAscii, MRISwriteAscii),
      written("geo", kGeo, MRISwriteGeo),
      written("ico", kIco, MRISwriteICO),
      written("vtk", kVtk, MRISwriteVTK),
      {"vtk-offsets", kVtk, vtkOffsetsFile(false), {}},
      {"vtk-offsets-mixed", kVtk, vtkOffsetsFile(true), {}},
      vtkLegacyMixed(),
      {"vtk-binary", kVtk, vtkBinaryFile(), {}},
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
