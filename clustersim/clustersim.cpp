// clustersim: clusters simulated null maps on a surface at a cluster-forming
// threshold and records, per map, the cluster count, the largest cluster
// area and the largest significance as a cluster-simulation table; or
// applies such a table to give each map's largest cluster a p-value.
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmdargs.h"
#include "diag.h"
#include "fio.h"
#include "kqinit.h"
#include "mri.h"
#include "mri2.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "surfcluster.h"
#include "utils.h"
#include "version.h"
#include "volcluster.h"

namespace {

struct Options {
  CSD *csd = nullptr;
  std::string csdFile, pdfFile, applyFile, applyOut;
  std::string subject, hemi, surfName, surfFile;
  std::vector<std::string> inputs;
  bool debug = false, checkOnly = false;
  bool subjectGiven = false;  // by --s, not taken from an applied table
};

// The subject and hemisphere a table made with --surf records.
constexpr const char *kNoSubject = "unknown";

Options opts;
char *cmdline = nullptr;

void printUsage() {
  printf("%s   inputs\n", Progname);
  printf("\n");
  printf("   --i input (or just put them on the command line)\n");
  printf("   \n");
  printf("   --csd csdfile\n");
  printf("   --pdf pdffile : PDF created from CSD\n");
  printf("   --s subjectname hemi surf\n");
  printf("   --thresh thresh (-log10 cluster-forming thresh)\n");
  printf("   --sign +1,-1,0 : a sign causes the thresh to be adjusted\n");
  printf("   \n");
  printf("   --csd-apply csdfile applyout : apply a CSD file to the inputs and output p-val of max cluster\n");
  printf("   \n");
  printf("   --sd SUBJECTS_DIR\n");
  printf("   --debug     turn on debugging\n");
  printf("   --checkopts don't run anything, just check options and exit\n");
  printf("   --help      print out information on how to use this program\n");
  printf("   --version   print out version and exit\n");
  printf("\n");
  printf("%s\n", getVersion().c_str());
  printf("\n");
}

bool is(const char *arg, const char *option) { return strcasecmp(arg, option) == 0; }

void applyFile(const char *path) {
  CSD *csd = CSDloadAndMerge(path, nullptr);
  if (!csd) exit(1);
  if (std::strcmp(csd->anattype, "surface") != 0) CMDfailRun("ERROR: csd must have anattype of surface\n");
  // No p-value can be drawn from no repetitions.
  if (csd->nreps < 1) CMDfailRun(std::string("ERROR: ") + path + " holds no repetitions\n");
  CSDfree(&opts.csd);
  opts.csd = csd;
  opts.subject = csd->subject;
  opts.hemi = csd->hemi;
  opts.surfName = "white";
}

void parseCommandLine(int argc, char **argv) {
  int nargc = argc;
  char **pargv = argv;
  while (nargc > 0) {
    const char *option = pargv[0];
    if (opts.debug) printf("%d %s\n", nargc, option);
    nargc--;
    pargv++;
    if (is(option, "--help")) {
      printUsage();
      printf("\n");
      exit(1);
    } else if (is(option, "--version")) {
      printf("%s\n", getVersion().c_str());
      exit(1);
    } else if (is(option, "--debug")) {
      opts.debug = true;
    } else if (is(option, "--checkopts")) {
      opts.checkOnly = true;
    } else if (is(option, "--nocheckopts")) {
      opts.checkOnly = false;
    } else if (is(option, "--csd")) {
      opts.csdFile = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (std::strcmp(option, "--pdf") == 0) {
      opts.pdfFile = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--csd-apply")) {
      char **v = CMDtakeValues(option, 2, nargc, pargv);
      opts.applyFile = v[0];
      opts.applyOut = v[1];
      applyFile(v[0]);
    } else if (is(option, "--s")) {
      char **v = CMDtakeValues(option, 3, nargc, pargv);
      opts.subject = v[0];
      opts.hemi = v[1];
      opts.surfName = v[2];
      opts.subjectGiven = true;
    } else if (is(option, "--surf")) {
      opts.surfFile = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (std::strcmp(option, "--sd") == 0) {
      setenv("SUBJECTS_DIR", CMDtakeValues(option, 1, nargc, pargv)[0], 1);
    } else if (is(option, "--thresh")) {
      opts.csd->thresh = CMDdoubleValue(option, CMDtakeValues(option, 1, nargc, pargv)[0]);
    } else if (is(option, "--sign")) {
      opts.csd->threshsign = CMDdoubleOneOf(option, CMDtakeValues(option, 1, nargc, pargv)[0], {1, -1, 0});
    } else if (is(option, "--i")) {
      opts.inputs.push_back(CMDtakeValues(option, 1, nargc, pargv)[0]);
    } else {
      opts.inputs.push_back(option);
    }
  }
}

// The surface path, and the checks of the option set; ends with status 1
// on the first that fails.
std::string checkOptions() {
  std::string surfPath;
  const bool apply = !opts.applyFile.empty();
  if (!opts.surfFile.empty()) {
    if (opts.subjectGiven) CMDfail("ERROR: cannot spec both --s and --surf\n");
    // An applied table keeps the subject it names; the surface is the file.
    if (!apply) {
      opts.subject = kNoSubject;
      opts.hemi = kNoSubject;
    }
    surfPath = opts.surfFile;
  } else {
    if (opts.subject.empty()) CMDfail("ERROR: must specify a surface\n");
    if (apply && !opts.subjectGiven && opts.subject == kNoSubject && opts.hemi == kNoSubject)
      CMDfail("ERROR: " + opts.applyFile + " was made with --surf: apply it with --surf\n");
    // The subjects directory as it stands after the options, so that --sd
    // locates the surface too.
    const char *sd = getenv("SUBJECTS_DIR");
    surfPath = std::string(sd ? sd : "") + "/" + opts.subject + "/surf/" + opts.hemi + "." + opts.surfName;
  }
  if (opts.inputs.empty()) CMDfail("ERROR: No inputs specified\n");
  if (!opts.csdFile.empty() && !opts.applyFile.empty()) CMDfail("ERROR: cannot specify both --csd and --csd-apply\n");
  if (opts.csdFile.empty() && opts.applyFile.empty()) CMDfail("ERROR: need to specify a csd file\n");
  if (opts.csd->thresh < 0) CMDfail("ERROR: must spec --thresh\n");
  if (opts.csd->threshsign == -2) CMDfail("ERROR: must spec --sign +1,-1,0\n");
  return surfPath;
}

// No output may write a file of an input (every file of each map, the
// surface, the applied table) or of another output: checked before anything
// is read.
void refuseOverwrites(const std::string &surfPath) {
  std::vector<CmdFileArg> inputs;
  for (const std::string &map : opts.inputs)
    inputs.push_back({"--i", map, MRIfileSet(map.c_str(), 0)});
  inputs.push_back(CMDfileArg("--surf", surfPath));
  inputs.push_back(CMDfileArg("--csd-apply", opts.applyFile));
  CMDrefuseOverwrites({CMDfileArg("--csd", opts.csdFile), CMDfileArg("--csd-apply", opts.applyOut),
                       CMDfileArg("--pdf", opts.pdfFile)},
                      inputs);
}

void printHeader(const char *cwd, const struct utsname &uts) {
  printf("\n%s\n", getVersion().c_str());
  printf("cwd %s\n", cwd);
  printf("cmdline %s\n", cmdline);
  printf("sysname  %s\n", uts.sysname);
  printf("hostname %s\n", uts.nodename);
  printf("machine  %s\n", uts.machine);
  char *user = VERuser();
  printf("user     %s\n", user);
  free(user);
  fflush(stdout);
}

// The map's values onto the surface; ends with status 1 for a map that
// cannot be read or holds fewer values than the surface has vertices.
void loadMap(MRI *map, const std::string &name, MRIS *surf) {
  if (map->width < surf->nvertices) {
    CMDfailRun(StrPrintf("ERROR: %s has %d values for %d vertices\n", name.c_str(), map->width, surf->nvertices));
  }
  for (int vno = 0; vno < surf->nvertices; vno++) surf->vertices[vno].val = MRIgetVoxVal(map, vno, 0, 0, 0);
}

// An output file, written under a temporary name and renamed into place
// by closeOutput. Held at namespace scope so that a run that ends early
// through exit() drops the temporary file with it.
std::unique_ptr<FioFile> output;

FILE *openOutput(const std::string &path) {
  output.reset(new FioFile(path.c_str(), "w"));
  if (!output->ok()) CMDfailRun("ERROR: could not open " + path + " for writing\n");
  return output->fp();
}

// Ends the run with status 1 when a write, the flush, the close or the
// rename of the output failed.
void closeOutput(const std::string &path) {
  const int rc = output->close();
  output.reset();
  if (rc != 0) CMDfailRun("ERROR: could not write " + path + "\n");
}

}  // namespace

int main(int argc, char **argv) {
  opts.csd = CSDcreate();
  opts.csd->threshsign = -2;
  opts.csd->thresh = -1;
  const int nargs = handleVersionOption(argc, argv, "clustersim");
  if (nargs && argc - nargs == 1) exit(0);
  argc -= nargs;
  cmdline = argv2cmdline(argc, argv);
  struct utsname uts;
  uname(&uts);
  char cwd[2001] = "";
  if (!getcwd(cwd, sizeof cwd - 1)) cwd[0] = '\0';
  Progname = argv[0];
  KQinit();
  DiagInit(nullptr, nullptr, nullptr);
  if (argc <= 1) {
    printUsage();
    exit(1);
  }
  parseCommandLine(argc - 1, argv + 1);
  const std::string surfPath = checkOptions();
  refuseOverwrites(surfPath);
  // A table sent to standard output gets no messages.
  fio_MessagesOffStdout({opts.csdFile, opts.applyOut, opts.pdfFile});
  if (opts.checkOnly) exit(0);

  printHeader(cwd, uts);
  printf("Loading %s\n", surfPath.c_str());
  MRIS *surf = MRISread(surfPath.c_str());
  if (!surf) exit(1);
  const int ninputs = static_cast<int>(opts.inputs.size());
  printf("ninputs = %d\n", ninputs);
  CSD *csd = opts.csd;
  const bool apply = !opts.applyFile.empty();
  FILE *applyFp = nullptr;
  if (apply) {
    applyFp = openOutput(opts.applyOut);
  } else {
    snprintf(csd->simtype, sizeof csd->simtype, "perm");
    snprintf(csd->anattype, sizeof csd->anattype, "surface");
    snprintf(csd->subject, sizeof csd->subject, "%s", opts.subject.c_str());
    snprintf(csd->hemi, sizeof csd->hemi, "%s", opts.hemi.c_str());
    snprintf(csd->contrast, sizeof csd->contrast, "no-con");
    csd->nreps = ninputs;
    CSDallocRows(csd);
  }
  const double threshadj = csd->threshsign != 0 ? csd->thresh - 0.3010299956639812 : csd->thresh;
  printf("threshadj = %g\n", threshadj);
  const int sign = static_cast<int>(csd->threshsign);
  for (int i = 0; i < ninputs; i++) {
    MRI *map = MRIread(opts.inputs[i].c_str());
    if (!map) exit(1);
    loadMap(map, opts.inputs[i], surf);
    int count = 0;
    SurfClusterSum *clusters =
        MapSurfaceClusters(surf, static_cast<float>(threshadj), -1, sign, 0, &count, nullptr, nullptr);
    if (apply) {
      const double area = count > 0 ? clusters[0].area : 0;
      double pLow = 0, pHigh = 0;
      const double p = CSDclusterSizePvalue(csd, area, 90, &pLow, &pHigh);
      fprintf(applyFp, "%4d %8.7lf %7.4f %4d\n", i, p, area, count);
      fflush(applyFp);
      printf("%4d %8.7lf %9.4f %4d\n", i, p, area, count);
      fflush(stdout);
    } else {
      const double maxArea = LargestClusterArea(clusters, count);
      int c, r, s;
      const double maxSig = MRIframeMax(map, 0, nullptr, sign, &c, &r, &s);
      printf("%3d %4d  %g %g\n", i, count, maxArea, maxSig);
      csd->nClusters[i] = count;
      csd->MaxClustSize[i] = maxArea;
      csd->MaxSig[i] = maxSig;
    }
    free(clusters);
    MRIfree(&map);
  }
  if (apply) {
    closeOutput(opts.applyOut);
  } else {
    FILE *fp = openOutput(opts.csdFile);
    fprintf(fp, "# ClusterSimulationData 2\n");
    fprintf(fp, "# clustersim simulation sim\n");
    CSDwriteRows(fp, csd);
    closeOutput(opts.csdFile);
  }
  if (!opts.pdfFile.empty()) {
    printf("Creating CDFs from CSD files\n");
    CSDbuildPDF(csd, -1);
    // A table that could not be written is a failed run.
    if (CSDsavePDF(opts.pdfFile.c_str(), csd) != 0) exit(1);
  }
  printf("clustersim done\n");
  CSDfree(&opts.csd);
  free(cmdline);
  return 0;
}
