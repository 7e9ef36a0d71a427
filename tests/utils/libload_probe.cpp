// Child process for the on-demand library tests. Linked with the library
// alone (none of the format libraries), so what it maps is what the library
// loaded:
//   libload_probe volume FILE   writes a small volume as FILE, reads it back
//   libload_probe image FILE    the same with an image
//   libload_probe read FILE     reads a volume
//   libload_probe threads       first calls of one stub from many threads
// Each prints what it did, then "mapped:" and the on-demand libraries mapped.
#include <link.h>
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <gifti/gifti_io.h>
}

#include "image.h"
#include "imageio.h"
#include "libload_formats.h"
#include "mri.h"
#include "mriio.h"

namespace {

// The loaded objects' names as the loader found them (soname files).
int collectName(dl_phdr_info *info, size_t, void *data) {
  static_cast<std::string *>(data)->append(std::string(info->dlpi_name) + "\n");
  return 0;
}

void printMapped() {
  std::string loaded;
  dl_iterate_phdr(collectName, &loaded);
  std::printf("mapped:");
  for (const std::string &n : kqtest::formatLibraries())
    if (loaded.find("/" + n + "\n") != std::string::npos)
      std::printf(" %s", n.c_str());
  std::printf("\n");
}

// A volume whose shape the format can hold (GIFTI: one row of values).
void volume(const char *fname) {
  const bool row = std::strstr(fname, ".gii") != nullptr;
  MRI *mri = row ? MRIalloc(35, 1, 1, MRI_FLOAT) : MRIalloc(7, 5, 3, MRI_FLOAT);
  for (int z = 0; z < mri->depth; z++)
    for (int y = 0; y < mri->height; y++)
      for (int x = 0; x < mri->width; x++)
        MRIsetVoxVal(mri, x, y, z, 0, static_cast<float>(x + 10 * y + 100 * z));
  const int rc = MRIwrite(mri, fname);
  MRIfree(&mri);
  MRI *back = rc == 0 ? MRIread(fname) : nullptr;
  std::printf("write %d read %s", rc, back ? "ok" : "failed");
  if (back)
    std::printf(" last %g",
                MRIgetVoxVal(back, back->width - 1, back->height - 1, back->depth - 1, 0));
  std::printf("\n");
  if (back)
    MRIfree(&back);
}

void image(const char *fname) {
  IMAGE *I = ImageAlloc(4, 6, PFBYTE, 1);
  for (int i = 0; i < 24; i++)
    I->pixels[i] = static_cast<unsigned char>(10 * i);
  const int rc = ImageWrite(I, fname);
  ImageFree(&I);
  IMAGE *back = rc == 0 ? ImageRead(fname) : nullptr;
  std::printf("write %d read %s\n", rc, back ? "ok" : "failed");
  if (back)
    ImageFree(&back);
}

void read(const char *fname) {
  MRI *mri = MRIread(fname);
  std::printf("read %s\n", mri ? "ok" : "failed");
  if (mri)
    MRIfree(&mri);
}

// Every thread makes its first call of the same stub at once.
void threads() {
  const std::string want = "NIFTI_INTENT_NODE_INDEX";
  int same = 0;
  omp_set_num_threads(16);
#pragma omp parallel reduction(+ : same)
  {
#pragma omp barrier
    same += want == gifti_intent_to_string(NIFTI_INTENT_NODE_INDEX);
  }
  std::printf("threads %d same %d\n", omp_get_max_threads(), same);
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "volume" && argc > 2)
    volume(argv[2]);
  else if (mode == "image" && argc > 2)
    image(argv[2]);
  else if (mode == "read" && argc > 2)
    read(argv[2]);
  else if (mode == "threads")
    threads();
  else if (mode != "none")
    return 2;
  std::fflush(stdout);
  printMapped();
  return 0;
}
