// The reads and writes of the speed comparisons as whole processes, so they
// are set against outside tools (libdeflate-gunzip, pigz, ...) that are
// processes too. The thread count is OMP_NUM_THREADS.
//   io_tool make-volume DIR    DIR/vol.nii, vol.qvx (bench_inputs.h's speed
//                              volume) and own.nii.gz, own.qvz (written here)
//   io_tool make-surfplace DIR DIR/head.qvz and DIR/lh.white, surfplace's inputs
//   io_tool read FILE          MRIread of the volume
//   io_tool raw FILE           the floor of an uncompressed read: the file's
//                              bytes read() into fresh memory of the kind a
//                              volume's voxels get (huge pages)
//   io_tool convert IN OUT     MRIread IN, MRIwrite OUT
//   io_tool surfio VOL SURF OUT  surfplace's reading and writing alone:
//                              MRIread VOL, MRISread SURF, MRISwrite OUT
//   io_tool dcmconv IN OUT HOW the DICOM converter on the series in folder
//                              IN, into OUT/bench.nii.gz (HOW: builtin or
//                              pigz compression) or OUT/bench.nii (none)
// Exit status 0, or 1 after a message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_inputs.h"
#include "dcm_driver.h"
#include "dcm_opts.h"
#include "dcm_result.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "utils.h"

namespace {

int fail(const std::string &what) {
  std::fprintf(stderr, "io_tool: %s\n", what.c_str());
  return 1;
}

int makeVolume(const std::string &dir) {
  MRI *mri = benchinputs::speedVolume();
  for (const char *name : {"vol.nii", "vol.qvx", "own.nii.gz", "own.qvz"})
    if (!mri || MRIwrite(mri, (dir + "/" + name).c_str()) != 0) return fail(std::string("cannot write ") + name);
  MRIfree(&mri);
  return 0;
}

// The fastest plain way: 2 MiB-aligned memory advised for huge pages (as a
// volume's voxels are), filled by read() in 256 KiB pieces.
int raw(const char *fname) {
  const int fd = open(fname, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return fail(std::string("cannot open ") + fname);
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t huge = size_t(2) << 20;
  char *buf = static_cast<char *>(std::aligned_alloc(huge, (size + huge - 1) / huge * huge));
  if (!buf) return fail("out of memory");
  adviseHugePages(buf, size);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, buf + done, std::min<size_t>(size - done, size_t(256) << 10));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  std::free(buf);
  return done == size ? 0 : fail(std::string("short read of ") + fname);
}

int dcmconv(const char *in, const char *out, const std::string &how) {
  if (how != "builtin" && how != "pigz" && how != "none") return fail("compression " + how + "?");
  static TDCMopts o;
  setDefaultOpts(&o, nullptr);
  if (how == "pigz" && !findpathof(o.pigzPath, "pigz")) return fail("pigz not found");
  std::snprintf(o.indir, sizeof(o.indir), "%s", in);
  std::snprintf(o.outdir, sizeof(o.outdir), "%s", out);
  std::snprintf(o.filenamePattern, sizeof(o.filenamePattern), "bench");
  o.isGz = how != "none";
  o.isPipeToPigz = how == "pigz";
  o.isCreateBIDS = false;
  o.nameConflictBehavior = 1;  // overwrite
  return nii_loadDir(&o) == 0 ? 0 : fail(std::string("cannot convert ") + in);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-volume" && argc == 3) return makeVolume(argv[2]);
  if (mode == "make-surfplace" && argc == 3) {
    const std::string d = argv[2];
    return benchinputs::writeSurfplaceInputs(d + "/head.qvz", d + "/lh.white") ? 0 : fail("cannot write the inputs");
  }
  if (mode == "raw" && argc == 3) return raw(argv[2]);
  if (mode == "read" && argc == 3) {
    MRI *mri = MRIread(argv[2]);
    if (!mri) return fail(std::string("cannot read ") + argv[2]);
    MRIfree(&mri);
    return 0;
  }
  if (mode == "convert" && argc == 4) {
    MRI *mri = MRIread(argv[2]);
    const int rc = mri ? MRIwrite(mri, argv[3]) : 1;
    MRIfree(&mri);
    return rc == 0 ? 0 : fail(std::string("cannot convert ") + argv[2]);
  }
  if (mode == "surfio" && argc == 5) {
    MRI *mri = MRIread(argv[2]);
    MRIS *s = mri ? MRISread(argv[3]) : nullptr;
    const int rc = s ? MRISwrite(s, argv[4]) : 1;
    MRIfree(&mri);
    return rc == 0 ? 0 : fail("cannot read or write the surfplace files");
  }
  if (mode == "dcmconv" && argc == 5) return dcmconv(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: io_tool make-volume DIR | make-surfplace DIR | read FILE | raw FILE | "
               "convert IN OUT | surfio VOL SURF OUT | dcmconv IN OUT builtin|pigz|none\n");
  return 2;
}
