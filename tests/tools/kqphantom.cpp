// kqphantom: a synthetic head for placement tests and the demo, and the
// measure of a placed surface against the true border.
//
//   kqphantom volume surface [size border_radius surface_radius ico_level]
//     writes a size^3 1 mm float volume whose intensity is
//     40 + 70 / (1 + exp(r - border_radius)) at distance r (mm) from the
//     surface-RAS origin, and an icosphere of the given level and radius
//     about that origin as a binary triangle surface.
//   kqphantom --measure surface border_radius [input_surface]
//     prints the mean, RMS and largest distance of the vertices from the
//     sphere of that radius, and with the input how many did not move.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "mrisurf_test_meshes.h"
#include "phantom.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: kqphantom volume surface [size border_radius surface_radius ico_level]\n"
          "       kqphantom --measure surface border_radius [input_surface]\n");
  return 2;
}

int measure(const char *surfname, double radius, const char *inputname) {
  MRIS *mris = MRISread(surfname);
  if (!mris) return 1;
  MRIS *input = inputname ? MRISread(inputname) : nullptr;
  if (inputname && (!input || input->nvertices != mris->nvertices)) return 1;
  int stayed = 0;
  double sum = 0, sum2 = 0, max = 0;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const vertex_type_ &v = mris->vertices[vno];
    const double d = std::fabs(std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z) - radius);
    sum += d;
    sum2 += d * d;
    if (d > max) max = d;
    if (input && v.x == input->vertices[vno].x && v.y == input->vertices[vno].y && v.z == input->vertices[vno].z)
      stayed++;
  }
  const int n = mris->nvertices;
  printf("distance from the true border (radius %g mm) over %d vertices: mean %.4f mm, rms %.4f mm, max %.4f mm\n",
         radius, n, sum / n, std::sqrt(sum2 / n), max);
  if (input) printf("%d vertices found no target and stayed where they were\n", stayed);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Progname = argv[0];
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--measure")
    return measure(argv[2], std::atof(argv[3]), argc == 5 ? argv[4] : nullptr);
  if (argc != 3 && argc != 7) return usage();
  const int size = argc == 7 ? std::atoi(argv[3]) : 128;
  const double border = argc == 7 ? std::atof(argv[4]) : 40;
  const double radius = argc == 7 ? std::atof(argv[5]) : 35;
  const int level = argc == 7 ? std::atoi(argv[6]) : 6;
  if (size < 2 || size > 1024 || level < 0 || level > 8 || !(radius > 0)) return usage();

  MRI *mri = phantom::headVolume(size, border);
  if (!mri || MRIwrite(mri, argv[1]) != 0) {
    fprintf(stderr, "kqphantom: could not write %s\n", argv[1]);
    return 1;
  }
  MRIS *mris = meshes::surface(meshes::icosphere(level, radius));
  if (!mris) return 1;
  mris->file_kind = 3;  // a binary triangle file
  if (MRISwrite(mris, argv[2]) != 0) {
    fprintf(stderr, "kqphantom: could not write %s\n", argv[2]);
    return 1;
  }
  printf("wrote %s (%d^3, border at %g mm) and %s (%d vertices at %g mm)\n", argv[1], size, border, argv[2],
         mris->nvertices, radius);
  return 0;
}
