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
//   kqphantom --examples folder
//     writes the small inputs of the program pages' examples (docs/):
//     head.qvz (48^3, border at 15 mm) with its head mask headmask.qvz,
//     lh.white (2562 vertices at 12 mm), face.label (its vertices more than
//     8 mm anterior), path.label (three waypoints in scanner RAS),
//     null001.qvz .. null005.qvz (smooth signed maps, one value per vertex
//     of lh.white) and frame1.pgm .. frame3.pgm (a square moving right).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag.h"
#include "fio.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "mrisurf_test_meshes.h"
#include "phantom.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: kqphantom volume surface [size border_radius surface_radius ico_level]\n"
          "       kqphantom --measure surface border_radius [input_surface]\n"
          "       kqphantom --examples folder\n");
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

bool writeText(const std::string &path, const std::string &text) {
  FioFile out(path.c_str(), "w");
  return out.ok() && fputs(text.c_str(), out.fp()) >= 0 && out.close() == 0;
}

int examples(const std::string &dir) {
  const double border = 15;
  MRI *head = phantom::headVolume(48, border);
  MRI *mask = head ? MRIalloc(48, 48, 48, MRI_UCHAR) : nullptr;
  if (!mask) return 1;
  MRIcopyHeader(head, mask);
  const float inside = static_cast<float>(phantom::intensity(border, border));
  for (int s = 0; s < 48; s++)
    for (int r = 0; r < 48; r++)
      for (int c = 0; c < 48; c++) MRIsetVoxVal(mask, c, r, s, 0, MRIgetVoxVal(head, c, r, s, 0) >= inside);
  MRIS *mris = meshes::surface(meshes::icosphere(4, 12));
  mris->file_kind = 3;
  if (MRIwrite(head, (dir + "/head.qvz").c_str()) != 0 || MRIwrite(mask, (dir + "/headmask.qvz").c_str()) != 0 ||
      MRISwrite(mris, (dir + "/lh.white").c_str()) != 0)
    return 1;
  std::string face;
  int nface = 0;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const vertex_type_ &v = mris->vertices[vno];
    if (v.y <= 8) continue;
    char line[128];
    snprintf(line, sizeof line, "%d %g %g %g 0\n", vno, v.x, v.y, v.z);
    face += line;
    nface++;
  }
  if (!writeText(dir + "/face.label", "#!ascii label vox2ras=TkReg\n" + std::to_string(nface) + "\n" + face) ||
      !writeText(dir + "/path.label",
                 "#!ascii label vox2ras=scanner\n3\n-1 -10 -8 0 0\n-1 0 6 4 0\n-1 10 -4 -6 0\n"))
    return 1;
  for (int k = 1; k <= 5; k++) {
    MRI *map = MRIalloc(mris->nvertices, 1, 1, MRI_FLOAT);
    for (int vno = 0; vno < mris->nvertices; vno++) {
      const vertex_type_ &v = mris->vertices[vno];
      MRIsetVoxVal(map, vno, 0, 0, 0,
                   static_cast<float>(4 * std::sin(0.3 * v.x + k) * std::sin(0.25 * v.y - 0.7 * k) *
                                      std::cos(0.2 * v.z + 0.3 * k)));
    }
    char name[32];
    snprintf(name, sizeof name, "/null%03d.qvz", k);
    const int rc = MRIwrite(map, (dir + name).c_str());
    MRIfree(&map);
    if (rc != 0) return 1;
  }
  for (int k = 1; k <= 3; k++) {
    std::string pgm = "P2\n64 48\n255\n";
    for (int y = 0; y < 48; y++)
      for (int x = 0; x < 64; x++) {
        const bool square = y >= 16 && y < 32 && x >= 12 * k && x < 12 * k + 16;
        pgm += std::to_string(square ? 230 : 40 + x) + (x == 63 ? "\n" : " ");
      }
    if (!writeText(dir + "/frame" + std::to_string(k) + ".pgm", pgm)) return 1;
  }
  printf("wrote the example inputs into %s\n", dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Progname = argv[0];
  if (argc == 3 && std::string(argv[1]) == "--examples") return examples(argv[2]);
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
