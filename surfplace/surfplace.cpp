// surfplace: moves every vertex of a cortical surface to the tissue border
// found along its normal in an intensity volume and writes the moved surface.
#include <omp.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmdargs.h"
#include "diag.h"
#include "fio.h"
#include "kqinit.h"
#include "label.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_mri.h"
#include "romp_support.h"
#include "surfplace_target.h"
#include "timer.h"
#include "utils.h"
#include "version.h"

namespace {

char *involname = nullptr, *insurfname = nullptr, *outsurfname = nullptr;
char *riplabelfile = nullptr, *adgwsinfile = nullptr, *dumpdir = nullptr;
int surftype = 1;  // 1 white, 2 pial
double border_hi = -1, outside_low = -1;
int npointset = 50;
int nthreads = 1;
const char *interpmethod = "trilinear";
const char *format = "qvx";
int DoCBV = 0;
int debug = 0;
int checkoptsonly = 0;
bool threshGiven = false;
// The --debug-vertex value, checked against the surface once it is read.
const char *debugVertexText = nullptr;
char *cmdline = nullptr;
char cwd[2000];
struct utsname uts;
SURFPLACE mtp;

void print_usage() {
  printf("\n");
  printf("USAGE: surfplace\n");
  printf("\n");
  printf("   --v inputvolume\n");
  printf("   --i inputsurf\n");
  printf("   --o outputsurf\n");
  printf("   --adgws adgwsfile\n");
  printf("   --thresh InwardThresh (border_hi) OutwardThresh (outside_low)\n");
  printf("   --l label\n");
  printf("   --interp interpname\n");
  printf("   --debug-vertex vtxno\n");
  printf("   --cbv\n");
  printf("\n");
  printf("   --debug     turn on debugging\n");
  printf("   --checkopts don't run anything, just check options and exit\n");
  printf("   --help      print out information on how to use this program\n");
  printf("   --version   print out version and exit\n");
  printf("\n");
}

void parse_commandline(int argc, char **argv) {
  if (argc < 1) {
    print_usage();
    exit(1);
  }
  int nargc = argc;
  char **pargv = argv;
  while (nargc > 0) {
    const char *option = pargv[0];
    if (debug) printf("%d %s\n", nargc, option);
    nargc--;
    pargv++;
    if (CMDstringMatch(option, "--help")) {
      print_usage();
      printf("\n");
      exit(1);
    } else if (CMDstringMatch(option, "--version")) {
      printf("%s\n", getVersion().c_str());
      exit(1);
    } else if (CMDstringMatch(option, "--debug")) {
      debug = 1;
    } else if (CMDstringMatch(option, "--checkopts")) {
      checkoptsonly = 1;
    } else if (CMDstringMatch(option, "--cbv")) {
      DoCBV = 1;
    } else if (CMDstringMatch(option, "--no-cbv")) {
      DoCBV = 0;
    } else if (!strcmp(option, "--white")) {
      surftype = 1;
    } else if (!strcmp(option, "--pial")) {
      surftype = 2;
    } else if (CMDstringMatch(option, "--dump")) {
      dumpdir = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (CMDstringMatch(option, "--v")) {
      involname = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (CMDstringMatch(option, "--i")) {
      insurfname = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (CMDstringMatch(option, "--o")) {
      outsurfname = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (CMDstringMatch(option, "--l")) {
      riplabelfile = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (CMDstringMatch(option, "--npointset")) {
      npointset = CMDintValue(option, CMDtakeValues(option, 1, nargc, pargv)[0], 0);
    } else if (CMDstringMatch(option, "--adgws")) {
      adgwsinfile = CMDtakeValues(option, 1, nargc, pargv)[0];
      if (mtp.adgws.Read(adgwsinfile) != 0) CMDfailRun(std::string("ERROR: reading ") + adgwsinfile + "\n");
    } else if (CMDstringMatch(option, "--sample-dist")) {
      char **v = CMDtakeValues(option, 3, nargc, pargv);
      mtp.MinSampleDist = CMDdoubleValue(option, v[0]);
      mtp.MaxSampleDist = CMDdoubleValue(option, v[1]);
      mtp.DeltaSampleDist = CMDdoubleValue(option, v[2]);
    } else if (CMDstringMatch(option, "--search-dist")) {
      char **v = CMDtakeValues(option, 2, nargc, pargv);
      // The walks start at the vertex: inward to the minimum, outward to the
      // maximum.
      mtp.MinSearchDist = CMDdoubleInRange(option, v[0], -HUGE_VAL, 0);
      mtp.MaxSearchDist = CMDdoubleInRange(option, v[1], 0, HUGE_VAL);
    } else if (CMDstringMatch(option, "--thresh")) {
      char **v = CMDtakeValues(option, 2, nargc, pargv);
      border_hi = CMDdoubleValue(option, v[0]);
      outside_low = CMDdoubleValue(option, v[1]);
      threshGiven = true;
      printf("###border_hi = %lf, outside_low = %lf\n", border_hi, outside_low);
    } else if (CMDstringMatch(option, "--sigma")) {
      mtp.sigma = CMDdoubleAbove(option, CMDtakeValues(option, 1, nargc, pargv)[0], 0);
    } else if (CMDstringMatch(option, "--interp")) {
      interpmethod = CMDtakeValues(option, 1, nargc, pargv)[0];
      if (!strcmp(interpmethod, "sinc") && nargc > 0 && strncmp(pargv[0], "--", 2) != 0)
        mtp.sincHalfWidth = CMDintValue(option, CMDtakeValues(option, 1, nargc, pargv)[0], 1, MRI_SINC_MAX_HALF_WIDTH);
    } else if (CMDstringMatch(option, "--trilin")) {
      interpmethod = "trilinear";
    } else if (CMDstringMatch(option, "--nearest")) {
      interpmethod = "nearest";
    } else if (CMDstringMatch(option, "--cubic")) {
      interpmethod = "cubic";
    } else if (CMDstringMatch(option, "--debug-vertex")) {
      debugVertexText = CMDtakeValues(option, 1, nargc, pargv)[0];
      Gdiag_no = CMDintValue(option, debugVertexText, -1);  // -1: none
    } else if (!strcasecmp(option, "--threads") || !strcasecmp(option, "--nthreads")) {
      // More threads than the per-thread tables hold would end the run
      // inside the search; refused here instead.
      nthreads = CMDintValue(option, CMDtakeValues(option, 1, nargc, pargv)[0], 1, ROMP_MAX_THREADS);
      omp_set_num_threads(nthreads);
    } else if (CMDstringMatch(option, "--nii")) {
      format = "nii";
    } else if (CMDstringMatch(option, "--nii.gz")) {
      format = "nii.gz";
    } else if (CMDstringMatch(option, "--qvx")) {
      format = "qvx";
    } else if (CMDstringMatch(option, "--qvz")) {
      format = "qvz";
    } else {
      fprintf(stderr, "ERROR: Option %s unknown\n", option);
      if (option[0] == '-' && option[1] != '-') fprintf(stderr, "       Did you really mean -%s ?\n", option);
      exit(255);
    }
  }
}

void check_options() {
  if (!insurfname) CMDfail("ERROR: must specify an input surface\n");
  if (!outsurfname) CMDfail("ERROR: must specify an output surface\n");
  if (!involname) CMDfail("ERROR: must specify an input volume\n");
  if (border_hi < 0) {
    if (!adgwsinfile) {
      // A negative inward threshold stands for none, which only the
      // statistics file can replace.
      if (threshGiven)
        printf("ERROR: --thresh %g %g: the inward threshold must be 0 or more without --adgws\n", border_hi,
               outside_low);
      else
        printf("ERROR: must spec either --adgws or --thresh\n");
      printf("border_hi = %lf, outside_low = %lf\n", border_hi, outside_low);
      fflush(stdout);
      exit(1);
    }
    if (surftype == 1) {
      border_hi = mtp.adgws.white_border_hi;
      outside_low = mtp.adgws.white_outside_low;
    } else {
      border_hi = mtp.adgws.pial_border_hi;
      outside_low = mtp.adgws.pial_outside_low;
    }
  }
  if (DoCBV && !adgwsinfile) CMDfail("ERROR: must specify an input adgws with --adgws with --cbv\n");
  const int code = MRIinterpCode(interpmethod);
  if (code < 0) {
    printf("ERROR: interpolation method %s unrecognized\n", interpmethod);
    printf("       legal values are nearest, trilin, and sinc\n");
    fflush(stdout);
    exit(1);
  }
  mtp.interptype = code;
  // A sample table needs a positive step, an unreversed range and a count
  // the search takes; refused here, before anything is read or allocated.
  const int table = SURFPLACE::CheckSampleDist(mtp.MinSampleDist, mtp.MaxSampleDist, mtp.DeltaSampleDist);
  if (table == 1)
    CMDfail(StrPrintf("ERROR: --sample-dist %g %g %g: the step must be above 0 and the maximum at least the minimum\n",
                   mtp.MinSampleDist, mtp.MaxSampleDist, mtp.DeltaSampleDist));
  if (table == 2)
    CMDfail(StrPrintf("ERROR: --sample-dist %g %g %g: more than %d samples per profile\n", mtp.MinSampleDist,
                      mtp.MaxSampleDist, mtp.DeltaSampleDist, SURFPLACE::kMaxSamples));
}

// The output surface, checked before anything is read: it may not write a
// file of an input (every file of the volume; the label is looked for also
// with ".label" added, as the label reader does), nor bear a volume's name.
void check_output() {
  std::vector<CmdFileArg> inputs = {{"--v", involname, MRIfileSet(involname, 0)},
                                    CMDfileArg("--i", insurfname)};
  if (riplabelfile)
    inputs.insert(inputs.end(), {CMDfileArg("--l", riplabelfile),
                                 CMDfileArg("--l", std::string(riplabelfile) + ".label")});
  if (adgwsinfile) inputs.push_back(CMDfileArg("--adgws", adgwsinfile));
  CMDrefuseOverwrites({CMDfileArg("--o", outsurfname)}, inputs);
  if (MRISisVolumeName(outsurfname))
    CMDfail(std::string("ERROR: --o ") + outsurfname + " is the name of a volume file, not of a surface\n");
}

std::string dumpName(const char *what) { return std::string(dumpdir) + "/" + what; }
std::string dumpName(const char *what, const char *ext) { return dumpName(what) + "." + ext; }

void dumpField(const char *field, const char *stem) {
  const std::string path = dumpName(stem, format);
  const char *fields[] = {field};
  if (MRISwriteField(mtp.surf, fields, 1, path.c_str()) != 0) CMDfailRun("ERROR: writing " + path + "\n");
}

void dumpVolume(MRI *mri, const char *stem) {
  const std::string path = dumpName(stem, format);
  if (MRIwrite(mri, path.c_str()) != 0) CMDfailRun("ERROR: writing " + path + "\n");
}

void dumpText(const std::string &path, const std::string &text) {
  FioFile out(path.c_str(), "w");
  if (!out.ok()) CMDfailRun("ERROR: could not open " + path + " for writing\n");
  const bool put = fputs(text.c_str(), out.fp()) >= 0;
  if (!put) out.abort();  // exit() would leave the temporary file behind
  if (!put || out.close() != 0) CMDfailRun("ERROR: writing " + path + "\n");
}

struct Displacement {
  double rms, l1, mean, max;
  int maxvno, n;
};

// The output surface takes the targets, and the displacements of the
// unripped vertices are gathered, on the threads; the statistics are then
// summed on one thread in vertex order from the gathered values.
Displacement placeTargets(const MRIS *surf, MRIS *outsurf) {
  const int nv = surf->nvertices;
  std::vector<float> d(static_cast<size_t>(nv > 0 ? nv : 1));
  std::vector<uint8_t> used(static_cast<size_t>(nv > 0 ? nv : 1));
#pragma omp parallel for schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    const vertex_type_ &v = surf->vertices[vno];
    vertex_type_ &o = outsurf->vertices[vno];
    o.x = v.targetx;
    o.y = v.targety;
    o.z = v.targetz;
    d[static_cast<size_t>(vno)] = v.d;
    used[static_cast<size_t>(vno)] = !v.ripflag;
  }
  double sum2 = 0, sumabs = 0, sum = 0;
  float max = 0;
  int maxvno = 0, n = 0;
  for (int vno = 0; vno < nv; vno++) {
    if (!used[static_cast<size_t>(vno)]) continue;
    const float dv = d[static_cast<size_t>(vno)];
    n++;
    sum2 += dv * dv;
    sumabs += std::fabs(dv);
    sum += dv;
    if (std::fabs(dv) > std::fabs(max)) {
      max = dv;
      maxvno = vno;
    }
  }
  return {std::sqrt(sum2 / n), sumabs / n, sum / n, max, maxvno, n};
}

void writeDumps(const Displacement &st) {
  if (fio_mkdirp(dumpdir, 0777) != 0) {
    const int e = errno;
    fflush(stdout);
    fprintf(stderr, "ERROR: creating directory %s\n", dumpdir);
    errno = e;
    perror(nullptr);
    exit(1);
  }
  dumpField("marked", "marked");
  dumpField("val2", "sigma");
  dumpField("val", "val");
  dumpField("d", "opt.dist");
  dumpField("mean", "maxgrad");
  dumpText(dumpName("rms.dat"), StrPrintf("%g %g %g %g\n", st.rms, st.mean, st.l1, st.max));
  const std::string ps = dumpName("dist.ps");
  if (SavePointSet(ps.c_str(), mtp.surf, npointset) != 0) exit(1);
  if (Gdiag_no >= 0) {
    const std::string path = StrPrintf("%s/v%d.ps", dumpdir, Gdiag_no);
    FioFile out(path.c_str(), "w");
    if (!out.ok()) CMDfailRun("ERROR: could not open " + path + " for writing\n");
    const int rc = MRISnorm2Pointset(mtp.surf, Gdiag_no, mtp.MinSampleDist, mtp.MaxSampleDist,
                                     mtp.DeltaSampleDist, out.fp());
    if (rc != 0) out.abort();  // exit() would leave the temporary file behind
    if (rc != 0 || out.close() != 0) CMDfailRun("ERROR: writing " + path + "\n");
  }
  if (DoCBV) return;
  dumpText(dumpName("thresh.dat"), StrPrintf("%g %g %d %g %g\n", mtp.InwardThresh, mtp.OutwardThresh,
                                             mtp.nSampleDist, mtp.MinSampleDist, mtp.DeltaSampleDist));
  dumpField("marked2", "nlocalpeaks");
  dumpField("marked3", "outer-break");
  dumpField("undefval", "inner-break");
  dumpVolume(mtp.proj, "proj");
  dumpVolume(mtp.projsm, "projsm");
  dumpVolume(mtp.projsmgrad, "projsmgrad");
  for (int k = 0; k < mtp.nsigmas; k++) {
    const std::string path = StrPrintf("%s/G%03d.mtx", dumpdir, k);
    if (MatrixWriteTxt(path.c_str(), mtp.kernels[k]) != 0) CMDfailRun("ERROR: writing " + path + "\n");
  }
}

void runBorderValueSearch(MRIS *surf) {
  // A vertex the search leaves untouched (no normal in voxel space) keeps
  // its own position as target rather than whatever the field held.
  for (int vno = 0; vno < surf->nvertices; vno++) {
    vertex_type_ &v = surf->vertices[vno];
    v.targetx = v.x;
    v.targety = v.y;
    v.targetz = v.z;
  }
  MRIScomputeBorderValues(surf, mtp.vol, nullptr, mtp.adgws.white_inside_hi, border_hi, 0, outside_low,
                          mtp.adgws.white_outside_hi, 1.0, 10, nullptr, 1, nullptr, 0, 0, nullptr, -1, -1);
}

}  // namespace

int main(int argc, char *argv[]) {
  mtp.MinSampleDist = -4;
  mtp.MaxSampleDist = 6;
  mtp.DeltaSampleDist = 0.1;
  mtp.MinSearchDist = -3;
  mtp.MaxSearchDist = 6;
  mtp.sigma = 0.2;

  const int nargs = handleVersionOption(argc, argv, "surfplace");
  if (nargs && argc - nargs == 1) exit(0);
  argc -= nargs;
  cmdline = argv2cmdline(argc, argv);
  uname(&uts);
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  Progname = argv[0];
  KQinit();
  DiagInit(nullptr, nullptr, nullptr);

  if (argc == 1) {
    print_usage();
    exit(1);
  }
  // A surface sent to standard output gets no messages, also none of those
  // printed while the options are read.
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], "--o") == 0) fio_MessagesOffStdout({argv[i + 1]});
  parse_commandline(argc - 1, argv + 1);
  check_options();
  check_output();
  if (checkoptsonly) return 0;

  printf("%d avail.processors, using %d\n", omp_get_num_procs(), omp_get_max_threads());

  // The two inputs are independent: the surface is read on a thread of its
  // own (with the same thread count for its parallel parts) while the volume
  // is read here; failures are reported afterwards, the volume's first.
  MRIS *readSurface = nullptr;
  const int threads = omp_get_max_threads();
  std::thread surfaceReader([&readSurface, threads] {
    omp_set_num_threads(threads);
    readSurface = MRISread(insurfname);
  });
  mtp.vol = MRIread(involname);
  surfaceReader.join();
  if (!mtp.vol) CMDfailRun(std::string("ERROR: could not read volume ") + involname + "\n");
  mtp.surf = readSurface;
  if (!mtp.surf) CMDfailRun(std::string("ERROR: could not read surface ") + insurfname + "\n");
  MRIS *surf = mtp.surf;
  if (debugVertexText) CMDintValue("--debug-vertex", debugVertexText, -1, surf->nvertices - 1);

  // The profile volumes are only written out as dumps.
  mtp.keepProfiles = dumpdir != nullptr;
  if (mtp.InitSampleDist() != 0 || mtp.alloc() != 0) exit(1);
  printf("interp %d\n", mtp.interptype);

  if (riplabelfile) {
    // No subject: a label named by its path needs no subjects directory.
    LABEL *label = LabelRead(nullptr, riplabelfile);
    if (!label) exit(1);
    // A label naming vertices this surface lacks was made for another one.
    if (LabelCheckVertices(label, surf, riplabelfile) != ERROR_OK) exit(1);
    printf("Ripping based on label %s\n", riplabelfile);
    MRISripNotLabel(surf, label);
  }

  MRISclearMarks(surf);
  // The clone reads what the target search never writes (positions, normals,
  // curvature, areas, topology, distances, faces), and the search writes only
  // its results and marks, which the clone does not copy: the clone is made
  // beside the search, on the cores the search leaves free (one at least, and
  // no more threads than the run was given, as for the two reads).
  // The border-value search is a library pass over the whole surface, so it
  // waits for the clone.
  MRIS *outsurf = nullptr;
  const int cloneThreads = std::min(threads, std::max(1, omp_get_num_procs() - threads));
  std::thread cloner([&outsurf, surf, cloneThreads] {
    omp_set_num_threads(cloneThreads);
    outsurf = MRISclone(surf);
  });
  MRISclearMarks(surf);

  if (!DoCBV) {
    mtp.InwardThresh = border_hi;
    mtp.OutwardThresh = outside_low;
    printf("InwardThresh  = %g\n", mtp.InwardThresh);
    printf("OutwardThresh = %g\n", mtp.OutwardThresh);
    Timer timer;
    mtp.RunVertexLoop();
    printf("TargetPos finished in %6.4f min\n", static_cast<int>(timer.milliseconds()) / 60000.0f);
    fflush(stdout);
    cloner.join();
  } else {
    cloner.join();
    runBorderValueSearch(surf);
  }

  const Displacement st = placeTargets(surf, outsurf);
  printf("RMS %g  L1 %g Mean %g Max %g %d n=%d\n", st.rms, st.l1, st.mean, st.max, st.maxvno, st.n);

  if (dumpdir) writeDumps(st);

  printf("Writing target to %s\n", outsurfname);
  fflush(stdout);
  if (MRISwrite(outsurf, outsurfname) != 0) CMDfailRun(std::string("ERROR: writing ") + outsurfname + "\n");
  printf("surfplace done\n");
  return 0;
}
