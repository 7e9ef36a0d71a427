// headscrub: removes the face from a head volume using a template surface
// with face labels; can also apply an existing face mask to another volume,
// test a volume for the defacing marker, or ripple a surface.
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmdargs.h"
#include "diag.h"
#include "fio.h"
#include "headscrub.h"
#include "kqinit.h"
#include "label.h"
#include "mri.h"
#include "mri2.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_mri.h"
#include "transform.h"
#include "version.h"

namespace {

// The limit is tested before a label is stored, so the 200th --l is accepted and the 201st ends
// the run with status 255.
constexpr int kMaxLabels = 200;

// One --l option. The two distances are copied from the defaults in force when the option is
// parsed, so each label carries its own march limits for the loop in main.
struct LabelSpec {
  std::string path;
  double distInMin, distInMax;
};

// Settings that main and the check functions use themselves; the numeric settings of the algorithm
// go straight into hs while parsing. An empty string means that the option was not given, and the
// optional outputs are skipped on that basis. distInMin and distInMax are the starting values for
// labels that name no distances.
struct Options {
  std::string input, headmask, tempsurf, output;
  std::vector<LabelSpec> labels;
  double distInMin = 2, distInMax = 20;
  std::string reg, xmask, facemask, minsurf, maxsurf, outTempSurf;
  std::string watermark;
  std::string distBounds, distDat, distOverlay, stats;
  bool checkOnly = false, debug = false;
};

// Shared by all functions here: parsing fills opts and part of hs, and the later steps pass
// volumes, surfaces and the current label to each other through hs rather than through arguments.
Options opts;
HeadScrub hs;

void printUsage() {
  printf("USAGE: %s \n", Progname);
  printf("\n");
  printf("   --i  inputvol \n");
  printf("   --hm headmask \n");
  printf("   --ts tempsurf \n");
  printf("   --l templabel1 <--l templabel2> \n");
  printf("   --w watermark d \n");
  printf("   --o  defacedvol \n");
  printf("   --m  facemask \n");
  printf("   --fill-const ConstIn ConstOut\n");
  printf("\n");
  printf("   --reg tempreg.lta : apply to surface\n");
  printf("   --min minsurfpath : output 'minimum surface'\n");
  printf("   --max maxsurfpath : output 'maximum surface'\n");
  printf("   --distbounds distboundspath : text file with info about distance bounds for each label\n");
  printf("   --distoverlay dist.overlay.qvz : overlay of distance for each vertex\n");
  printf("   --distdat distdatpath : text file with distances for each vertex\n");
  printf("   --stats statspath : has info about nxmask and means and modes\n");
  printf("   --ots outputtempsurf : after any watermark and/or ripple\n");
  printf("\n");
  printf("   --apply vol facemask reg output : apply to another volume (use regheader if no reg needed)\n");
  printf("   --ripple-center R A S\n");
  printf("   --apply-ripple insurf axis amp period label outsurf\n");
  printf("\n");
  printf("   --gdiag diagno : set diagnostic level\n");
  printf("   --debug     turn on debugging\n");
  printf("   --checkopts don't run anything, just check options and exit\n");
  printf("   --help      print out information on how to use this program\n");
  printf("   --version   print out version and exit\n");
  printf("   --check-code vol <outfile> : determine whether headscrub code is in volume\n");
  printf("\n");
  printf("%s\n", getVersion().c_str());
  printf("\n");
}

// The comparison ignores case, so "--I" is taken as "--i"; two options must not differ in case
// alone.
bool is(const char *arg, const char *option) { return strcasecmp(arg, option) == 0; }

// A number given to an option; anything else is refused (CMDdoubleValue).
void readNumber(const char *option, const char *text, double *value) { *value = CMDdoubleValue(option, text); }

// Values with a range, refused outside it like the other option errors:
// percentiles, distances (0 turns a march off), and the lengths the
// template is moved by. A metre is beyond any head: a larger watermark or
// ripple can only move the template off the face (and a huge one makes its
// coordinates overflow). A ripple period of 0 would divide by 0.
constexpr double kMaxShift = 1000;
void readFraction(const char *option, const char *text, double *value) {
  *value = CMDdoubleInRange(option, text, 0, 1);
}
void readDistance(const char *option, const char *text, double *value) {
  *value = CMDdoubleInRange(option, text, 0, HUGE_VAL);
}
// The range is symmetric, so a negative watermark distance or ripple amplitude is accepted and
// moves the template the other way.
void readShift(const char *option, const char *text, double *value) {
  *value = CMDdoubleInRange(option, text, -kMaxShift, kMaxShift);
}
void readPeriod(const char *option, const char *text, double *value) { *value = CMDdoubleAbove(option, text, 0); }

// A minimum above its march limit could never be reached by the march; a
// limit of 0 turns the march off and leaves the minimum alone.
void checkMinimum(const std::string &what, double min, double max) {
  // With a limit of 20, a minimum of 25 is refused and one of 20 passes. With a limit of 0, a
  // minimum of 25 passes too.
  if (max > 0 && min > max) {
    fprintf(stderr, "ERROR: %s: the minimum %g is above the march limit %g\n", what.c_str(), min, max);
    exit(255);
  }
}

// An optional value follows when there is a next argument that is not a
// "--" option.
bool optionalValue(int nargc, char **pargv) { return nargc > 0 && !CMDisFlag(pargv[0]); }

// Output volume with the input's grid, type, frames, header and pulse
// parameters.
MRI *allocOutput(const MRI *in) {
  // The voxel values of the input are not copied here: the two copies below carry over header
  // fields and pulse parameters.
  MRI *out = MRIallocSequence(in->width, in->height, in->depth, in->type, in->nframes);
  if (!out) CMDfailRun("ERROR: could not allocate the output volume\n");
  MRIcopyHeader(in, out);
  MRIcopyPulseParameters(in, out);
  return out;
}

// Volume arguments stand for every file of the volume (a pair's header and
// image, a slice folder), the others for their one file; a label is looked
// for also with ".label" added, as the label reader does.
CmdFileArg volumeArg(const char *option, const std::string &name, int output) {
  // Pass output as 1 for a volume that will be written and 0 for one that will be read, so that
  // the file set fits the direction.
  return {option, name, MRIfileSet(name.c_str(), output)};
}
// Both spellings are listed because it is not yet known which of them the reader will open. An
// empty label adds nothing, so an optional label can be passed without a test.
void addLabel(std::vector<CmdFileArg> *inputs, const char *option, const std::string &label) {
  if (label.empty()) return;
  inputs->push_back(CMDfileArg(option, label));
  inputs->push_back(CMDfileArg(option, label + ".label"));
}

// A surface output may not bear a volume's name.
void refuseVolumeName(const char *option, const std::string &path) {
  if (!path.empty() && MRISisVolumeName(path.c_str()))
    CMDfail(std::string("ERROR: ") + option + " " + path + " is the name of a volume file, not of a surface\n");
}

// Source and destination are the same volume, so the marker is added in place. Call it after
// Deface and before outvol is written, or the file on disk would lack the code that --check-code
// looks for.
void embed() {
  printf("Embedding code %s into output\n", hs.embedCode.c_str());
  hs.EmbedCode(hs.outvol, hs.outvol);
}

// A volume carrying the marker is taken for defaced: a run that would mark
// an untouched face (a face mask without a face voxel, or a template surface
// with non-finite vertices, whose bands miss the face) ends before anything
// is written.
void requireFace() {
  // The scan looks at frame 0 and stops at the first face voxel, so just an empty mask costs a
  // full pass.
  const MRI *m = hs.facemask;
  for (int c = 0; c < m->width; c++)
    for (int r = 0; r < m->height; r++)
      for (int s = 0; s < m->depth; s++) {
        const float code = MRIgetVoxVal(m, c, r, s, 0);
        // A value of 1 or -1 counts and 0.5 does not. A NaN fails both comparisons and so does not
        // count as face either.
        if (code >= 1 || code <= -1) return;  // a code that Deface replaces
      }
  CMDfailRun("ERROR: the face mask is empty: nothing would be defaced, so no volume is written\n");
}

// One bad coordinate in one vertex is enough to end the run. The text in when is appended to the
// message to tell which step produced the vertices; it needs its own leading blank.
void requireFiniteTemplate(const char *when = "") {
  for (int vno = 0; vno < hs.tempsurf->nvertices; vno++) {
    const VERTEX &v = hs.tempsurf->vertices[vno];
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
      CMDfailRun(std::string("ERROR: the template surface holds non-finite vertices") + when + "\n");
  }
}

// When an output goes to standard output, the messages go to standard error
// (volumes are named with an optional format keyword).
void messagesOffOutputs(const std::vector<std::string> &volumes, std::vector<std::string> files) {
  // The format keyword is stripped from each volume name first, so that plain file names are
  // compared. files was passed by value, so the additions stay local to this call.
  for (const std::string &v : volumes) {
    char file[1024];
    MRIgetVolumeName(v.c_str(), file);
    files.push_back(file);
  }
  fio_MessagesOffStdout(files);
}

// --apply vol facemask reg output
[[noreturn]] void applyMode(char **v) {
  // The four values are the volume to deface, the face mask, the registration and the output. The
  // overwrite test runs before any reading, so a clash costs nothing.
  CMDrefuseOverwrites({volumeArg("--apply", v[3], 1)}, {volumeArg("--apply", v[0], 0),
                                                        volumeArg("--apply", v[1], 0),
                                                        CMDfileArg("--apply", v[2])});
  messagesOffOutputs({v[3]}, {});
  hs.invol = MRIread(v[0]);
  if (!hs.invol) exit(1);
  hs.facemask = MRIread(v[1]);
  if (!hs.facemask) exit(1);
  MRI *resampled = nullptr;
  VOL2VOL_ARGS args{};
  args.mov = hs.facemask;
  args.interp = 0;
  // The word "regheader" stands for no registration file: the two volumes are related by their
  // headers alone. When the geometries agree, resampled stays null and the mask is used as it was
  // read.
  if (is(v[2], "regheader")) {
    VOL_GEOM a, b;
    getVolGeom(hs.invol, &a);
    getVolGeom(hs.facemask, &b);
    // vg_equal compares against this global tolerance, so it has to be set before the call.
    // Differences within it, such as rounding in stored headers, then do not cause a resampling.
    vg_isEqual_Threshold = 0.001;
    if (!vg_equal(&a, &b)) {
      // No LTA is given in this branch, so the input volume has to supply the grid that the mask
      // is brought onto.
      args.targ = hs.invol;
      resampled = MRIvol2VolLTA(&args, nullptr);
      if (!resampled) exit(1);
    }
  } else {
    LTA *lta = LTAread(v[2]);
    if (!lta) exit(1);
    args.lta = lta;
    resampled = MRIvol2VolLTA(&args, nullptr);
    // The LTA is released before the result is tested, so args.lta must not be used after this
    // point.
    LTAfree(&lta);
    if (!resampled) exit(1);
  }
  if (resampled) {
    // The old mask can go only now, because args.mov points to the same volume and the resampling
    // reads from it.
    MRIfree(&hs.facemask);
    hs.facemask = resampled;
  }
  // Tested after the resampling, because a mask with face voxels can lose all of them when the
  // registration moves them outside the new grid.
  requireFace();
  hs.outvol = allocOutput(hs.invol);
  if (hs.FaceIntensityStats() != 0) exit(1);
  if (hs.Deface() != 0) exit(1);
  embed();
  const int err = MRIwrite(hs.outvol, v[3]);
  exit(err ? 1 : 0);
}

// A report file: written under a temporary name and renamed into place
// when complete (see closeReport); one that cannot be made ends the run.
// Kept at namespace scope so that a run ending early through exit() drops
// the temporary file with it.
std::unique_ptr<FioFile> openReport(const std::string &path) {
  // An empty path gives a null report, which closeReport accepts, so optional reports need no test
  // around either call.
  if (path.empty()) return nullptr;
  std::unique_ptr<FioFile> out(new FioFile(path.c_str(), "w"));
  if (!out->ok()) CMDfailRun("ERROR: opening " + path + "\n");
  return out;
}

// Closes a report; a write, flush or close that failed ends the run.
void closeReport(std::unique_ptr<FioFile> &out, const std::string &path) {
  if (!out) return;
  // The result is kept before the object is dropped. After the reset the pointer is null even when
  // the close failed, so a later call does nothing.
  const int rc = out->close();
  out.reset();
  if (rc != 0) CMDfailRun("ERROR: writing " + path + "\n");
}

// boundsReport stays open across the whole label loop, where many steps can end the run;
// checkReport is opened and closed within checkMode.
std::unique_ptr<FioFile> boundsReport, checkReport;

// --check-code vol [outfile]
[[noreturn]] void checkMode(const char *volPath, const char *outPath) {
  // outPath is null when no outfile was given; the answer then goes to standard output alone.
  if (outPath) {
    CMDrefuseOverwrites({CMDfileArg("--check-code", outPath)},
                        {volumeArg("--check-code", volPath, 0)});
    messagesOffOutputs({}, {outPath});
  }
  MRI *vol = MRIread(volPath);
  if (!vol) exit(1);
  // The answer is the printed number. The exit status is 0 whether or not the code was found, so a
  // calling script has to read the output.
  const int found = hs.EmbedCodeCheck(vol);
  printf("%d\n", found);
  if (outPath) {
    checkReport = openReport(outPath);
    fprintf(checkReport->fp(), "%d\n", found);
    closeReport(checkReport, outPath);
  }
  exit(0);
}

// --apply-ripple insurf axis amp period label outsurf
[[noreturn]] void rippleMode(char **v) {
  // The numbers are option values: checked before anything is read.
  const int axis = CMDintValue("--apply-ripple", v[1]);
  double amp, period;
  readShift("--apply-ripple", v[2], &amp);
  readPeriod("--apply-ripple", v[3], &period);
  std::vector<CmdFileArg> inputs = {CMDfileArg("--apply-ripple", v[0])};
  addLabel(&inputs, "--apply-ripple", v[4]);
  CMDrefuseOverwrites({CMDfileArg("--apply-ripple", v[5])}, inputs);
  refuseVolumeName("--apply-ripple", v[5]);
  messagesOffOutputs({}, {v[5]});
  hs.tempsurf = MRISread(v[0]);
  if (!hs.tempsurf) exit(1);
  // --apply-ripple sets the ripple fields itself, replacing those of an earlier --ripple. The
  // centre is not among its values, so --ripple-center has to come before it on the command line
  // to have an effect.
  hs.DoRipple = 1;
  hs.RippleAxis = axis;
  hs.RippleAmp = amp;
  hs.RipplePeriod = period;
  LABEL *label = LabelRead(nullptr, v[4]);
  if (hs.ApplyRipple(label) != 0) exit(1);
  // Checked before the write, so a surface with broken coordinates does not reach the output file.
  requireFiniteTemplate(" after the ripple");
  if (MRISwrite(hs.tempsurf, v[5]) != 0) exit(1);
  exit(0);
}

// Options are handled strictly from left to right, and nargc and pargv move on together past each
// option and its values. The order matters: a value can change what later options do, and the
// stand-alone modes end the process from inside the loop.
void parseCommandLine(int argc, char **argv) {
  int nargc = argc;
  char **pargv = argv;
  while (nargc > 0) {
    const char *option = pargv[0];
    // The flag is tested before the option is handled, so "--debug" itself is not listed, but the
    // options after it are.
    if (opts.debug) printf("%d %s\n", nargc, option);
    nargc--;
    pargv++;
    if (is(option, "--help")) {
      printUsage();
      exit(1);
    } else if (is(option, "--version")) {
      printf("%s\n", getVersion().c_str());
      exit(1);
    } else if (is(option, "--debug")) {
      opts.debug = true;
    } else if (is(option, "--checkopts")) {
      opts.checkOnly = true;
    } else if (is(option, "--nocheckopts")) {
      // The last of --checkopts and --nocheckopts wins.
      opts.checkOnly = false;
    } else if (is(option, "--i")) {
      opts.input = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--hm")) {
      opts.headmask = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--ts")) {
      opts.tempsurf = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--l")) {
      // The limits start from the defaults as they stand now. For example, "--l a --dist-in-min 4
      // --l b" gives label a a minimum of 2 and label b a minimum of 4.
      LabelSpec spec{CMDtakeValues(option, 1, nargc, pargv)[0], opts.distInMin, opts.distInMax};
      // The first number is the minimum and the second the limit, so a limit cannot be given
      // without a minimum: "--l a 3" marches from 3 to the default 20, and "--l a 3 30" to 30.
      if (optionalValue(nargc, pargv)) readDistance(option, CMDtakeValues(option, 1, nargc, pargv)[0], &spec.distInMin);
      if (optionalValue(nargc, pargv)) readDistance(option, CMDtakeValues(option, 1, nargc, pargv)[0], &spec.distInMax);
      // The pair is checked once both values are final. "--l a 25" fails against the default limit
      // of 20, while "--l a 25 30" passes.
      checkMinimum("label " + spec.path + " inner distance", spec.distInMin, spec.distInMax);
      if (static_cast<int>(opts.labels.size()) >= kMaxLabels) {
        fprintf(stderr, "ERROR: too many labels, at most %d\n", kMaxLabels);
        exit(255);
      }
      opts.labels.push_back(spec);
    } else if (is(option, "--w")) {
      char **v = CMDtakeValues(option, 2, nargc, pargv);
      opts.watermark = v[0];
      readShift(option, v[1], &hs.WatermarkDist);
    } else if (is(option, "--o")) {
      opts.output = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--m")) {
      opts.facemask = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--xmask")) {
      opts.xmask = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--fill-const")) {
      char **v = CMDtakeValues(option, 2, nargc, pargv);
      readNumber(option, v[0], &hs.FillConstIn);
      readNumber(option, v[1], &hs.FillConstOut);
      // Giving the two constants also selects this fill type; no separate option is needed.
      hs.FillType = 2;
    } else if (is(option, "--reg")) {
      opts.reg = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--min")) {
      opts.minsurf = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--max")) {
      opts.maxsurf = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--distbounds")) {
      opts.distBounds = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--distdat")) {
      opts.distDat = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--distoverlay")) {
      opts.distOverlay = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--stats")) {
      opts.stats = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--ots")) {
      opts.outTempSurf = CMDtakeValues(option, 1, nargc, pargv)[0];
    } else if (is(option, "--dist-in-frac")) {
      readFraction(option, CMDtakeValues(option, 1, nargc, pargv)[0], &hs.DistInFrac);
    } else if (is(option, "--dist-out-frac")) {
      readFraction(option, CMDtakeValues(option, 1, nargc, pargv)[0], &hs.DistOutFrac);
    } else if (is(option, "--dist-in-min")) {
      // This and --dist-in-max change the defaults for labels that come later on the command line;
      // labels already stored keep theirs.
      readDistance(option, CMDtakeValues(option, 1, nargc, pargv)[0], &opts.distInMin);
    } else if (is(option, "--dist-in-max")) {
      readDistance(option, CMDtakeValues(option, 1, nargc, pargv)[0], &opts.distInMax);
    } else if (is(option, "--dist-out-min")) {
      readDistance(option, CMDtakeValues(option, 1, nargc, pargv)[0], &hs.DistOutMin);
    } else if (is(option, "--dist-out-max")) {
      readDistance(option, CMDtakeValues(option, 1, nargc, pargv)[0], &hs.DistOutMax);
    } else if (is(option, "--ripple")) {
      char **v = CMDtakeValues(option, 2, nargc, pargv);
      readShift(option, v[0], &hs.RippleAmp);
      readPeriod(option, v[1], &hs.RipplePeriod);
      hs.DoRipple = 1;
    } else if (is(option, "--no-ripple")) {
      // Only the switch is cleared: amplitude and period stay as set. Of --ripple and --no-ripple,
      // the later one decides.
      hs.DoRipple = 0;
    } else if (is(option, "--ripple-center")) {
      char **v = CMDtakeValues(option, 3, nargc, pargv);
      for (int k = 0; k < 3; k++) readNumber(option, v[k], &hs.RippleCenter[k]);
    } else if (is(option, "--apply")) {
      // applyMode does not return, so settings that should influence it, such as --fill-const,
      // have to stand before --apply; whatever follows its four values is not looked at.
      applyMode(CMDtakeValues(option, 4, nargc, pargv));
    } else if (is(option, "--apply-ripple")) {
      rippleMode(CMDtakeValues(option, 6, nargc, pargv));
    } else if (is(option, "--check-code")) {
      const char *vol = CMDtakeValues(option, 1, nargc, pargv)[0];
      // "--check-code vol --debug" has no outfile, because the next argument begins with "--".
      const char *out = optionalValue(nargc, pargv) ? CMDtakeValues(option, 1, nargc, pargv)[0] : nullptr;
      checkMode(vol, out);
    } else {
      fprintf(stderr, "ERROR: Option %s unknown\n", option);
      // The hint puts one more dash in front, so "-hm" is answered with "--hm".
      if (CMDsingleDash(option)) fprintf(stderr, "       Did you really mean -%s ?\n", option);
      exit(255);
    }
  }
  // Unlike the inner distances, the outer pair belongs to the whole run and its two options may
  // come in either order, so it can be checked only after the last option.
  checkMinimum("outer distance", hs.DistOutMin, hs.DistOutMax);
}

// The first missing item ends the run. The stand-alone modes have already exited while parsing, so
// these requirements apply to a full defacing run alone.
void checkOptions() {
  if (opts.input.empty()) CMDfail("ERROR: need input --i\n");
  if (opts.output.empty()) CMDfail("ERROR: need output --o\n");
  if (opts.headmask.empty()) CMDfail("ERROR: need headmask --hm\n");
  if (opts.labels.empty()) CMDfail("ERROR: need at least one template label --l\n");
  if (opts.tempsurf.empty()) CMDfail("ERROR: need template surface --tl\n");
}

// The point distance table of a label (numbered from 1).
std::string distDatName(int labelNo) {
  char name[4096];
  // With "--distdat d", label 3 goes to "d.label03.dat". The two digits are a minimum width: label
  // 100 gives "d.label100.dat".
  snprintf(name, sizeof name, "%s.label%02d.dat", opts.distDat.c_str(), labelNo);
  return name;
}

// No output may write a file of an input or of another output, and no
// surface output may bear a volume's name: checked before anything is read.
void checkOutputs() {
  // The distance overlay is listed as a volume because MRIwrite produces it, although it holds one
  // value per vertex.
  std::vector<CmdFileArg> outputs = {
      volumeArg("--o", opts.output, 1),           volumeArg("--m", opts.facemask, 1),
      CMDfileArg("--min", opts.minsurf),          CMDfileArg("--max", opts.maxsurf),
      CMDfileArg("--ots", opts.outTempSurf),      CMDfileArg("--distbounds", opts.distBounds),
      CMDfileArg("--stats", opts.stats),          volumeArg("--distoverlay", opts.distOverlay, 1)};
  // The names come from the same function that writeDistDat uses, with the same numbering from 1,
  // so the files tested here are the ones written later.
  if (!opts.distDat.empty())
    for (size_t n = 1; n <= opts.labels.size(); n++)
      outputs.push_back(CMDfileArg("--distdat", distDatName(static_cast<int>(n))));
  std::vector<CmdFileArg> inputs = {
      volumeArg("--i", opts.input, 0),   volumeArg("--hm", opts.headmask, 0),
      CMDfileArg("--ts", opts.tempsurf), CMDfileArg("--reg", opts.reg),
      volumeArg("--xmask", opts.xmask, 0)};
  // Label files are registered under both spellings, so an output named like either form is
  // refused.
  addLabel(&inputs, "--w", opts.watermark);
  for (const LabelSpec &l : opts.labels) addLabel(&inputs, "--l", l.path);
  CMDrefuseOverwrites(outputs, inputs);
  refuseVolumeName("--min", opts.minsurf);
  refuseVolumeName("--max", opts.maxsurf);
  refuseVolumeName("--ots", opts.outTempSurf);
}

MRI *readVolume(const std::string &path) {
  MRI *mri = MRIread(path.c_str());
  if (!mri) exit(1);
  return mri;
}

std::unique_ptr<FioFile> distDatReport, statsReport;

void writeDistDat(int labelNo) {
  if (opts.distDat.empty()) return;
  const std::string name = distDatName(labelNo);
  distDatReport = openReport(name);
  // Each row holds the point's index, its vertex number and its inner and outer distance. The two
  // distance arrays run parallel to the points of the current label, so this has to follow
  // DistanceBounds and come before the next label is loaded.
  for (int i = 0; i < hs.templabel->n_points; i++)
    fprintf(distDatReport->fp(), "%4d %6d %g %g\n", i, hs.templabel->points[i].vno, hs.DistInPerPoint[i],
            hs.DistOutPerPoint[i]);
  closeReport(distDatReport, name);
}

// An empty path writes nothing, so main can call this for each optional surface without a test.
void writeSurface(MRIS *surf, const std::string &path) {
  if (!path.empty() && MRISwrite(surf, path.c_str()) != 0) exit(1);
}

}  // namespace

// The run goes from checks that read no input, through loading and moving the template, to one
// march and segmentation per label, then a single defacing of the whole volume. Volumes and
// surfaces are written last; the reports are written along the way.
int main(int argc, char **argv) {
  // A fixed seed makes the drand48 family give the same sequence in each run, so results that draw
  // on it can be repeated.
  srand48(53);
  const int nargs = handleVersionOption(argc, argv, "headscrub");
  // The version options are counted in nargs. When nothing but the program name remains, for
  // example argc 2 and nargs 1, the run is complete.
  if (nargs && argc - nargs == 1) exit(0);
  argc -= nargs;
  char *cmdline = argv2cmdline(argc, argv);
  struct utsname uts;
  uname(&uts);
  char cwd[2001] = "";
  // When the folder cannot be told, the text is left empty and the run goes on, since it is used
  // just for the log line below.
  if (!getcwd(cwd, sizeof cwd - 1)) cwd[0] = '\0';
  Progname = argv[0];
  KQinit();
  DiagInit(nullptr, nullptr, nullptr);
  if (argc <= 1) {
    printUsage();
    exit(1);
  }
  parseCommandLine(argc - 1, argv + 1);
  checkOptions();
  checkOutputs();
  // This comes before the log lines below, so they do not mix with an output sent to standard
  // output. The point distance tables are not listed, because their names get a fixed suffix.
  messagesOffOutputs({opts.output, opts.facemask, opts.distOverlay},
                     {opts.minsurf, opts.maxsurf, opts.outTempSurf, opts.distBounds, opts.stats});
  // Stopping here means that --checkopts also reports missing options and clashing file names,
  // without reading any volume or surface.
  if (opts.checkOnly) exit(0);

  printf("\n%s\n", getVersion().c_str());
  printf("cd %s\n", cwd);
  printf("%s\n", cmdline);
  printf("sysname  %s\n", uts.sysname);
  printf("hostname %s\n", uts.nodename);
  printf("machine  %s\n", uts.machine);
  char *user = VERuser();
  printf("user     %s\n", user);
  // VERuser hands over an allocated text that the caller has to release.
  free(user);

  hs.invol = readVolume(opts.input);
  hs.tempsurf = MRISread(opts.tempsurf.c_str());
  if (!hs.tempsurf) exit(1);
  hs.tempsurf->hemisphere = 3;  // both
  hs.headmask = readVolume(opts.headmask);
  // The mask has to share the input's grid, as the two are used together voxel by voxel.
  if (MRIcompareDims(hs.invol, hs.headmask, 0) != 0) CMDfailRun("ERROR: dimension mismatch with headmask\n");
  if (!opts.xmask.empty()) {
    hs.xmask = readVolume(opts.xmask);
    if (MRIcompareDims(hs.invol, hs.xmask, 0) != 0) CMDfailRun("ERROR: dimension mismatch with xmask\n");
  }

  // The watermark comes before the registration, so its distance is measured in the template's own
  // space and is then transformed along with the surface.
  if (!opts.watermark.empty()) {
    LABEL *wm = LabelRead(nullptr, opts.watermark.c_str());
    if (!wm) exit(1);
    printf("Applying watermark d=%g\n", hs.WatermarkDist);
    if (hs.ApplyWatermark(wm, hs.WatermarkDist) != 0) exit(1);
    LabelFree(&wm);
  }
  if (!opts.reg.empty()) {
    printf("Applying reg %s to the template surface\n", opts.reg.c_str());
    LTA *lta = LTAread(opts.reg.c_str());
    if (!lta) exit(1);
    if (MRISltaMultiply(hs.tempsurf, lta) != 0) exit(1);
    LTAfree(&lta);
    // The transform moved the vertices, so normals and other derived values no longer fit them.
    // They are recomputed first, because the smoothing in the next call works on the normals found
    // here.
    MRIScomputeMetricProperties(hs.tempsurf);
    MRISsmoothSurfaceNormals(hs.tempsurf, 10);
  }
  // As read, watermarked and registered.
  requireFiniteTemplate();

  hs.outvol = allocOutput(hs.invol);
  // Copied after the watermark and the registration, so both bounding surfaces start from the
  // moved template and not from the one read from disk.
  hs.minsurf = MRISclone(hs.tempsurf);
  hs.maxsurf = MRISclone(hs.tempsurf);
  if (!hs.minsurf || !hs.maxsurf) CMDfailRun("ERROR: could not copy the template surface\n");

  if (hs.ComputeStepSizes() != 0) exit(1);
  hs.WriteParams(stdout);
  printf("\n");
  // Opened before the label loop, so a path that cannot be written ends the run before the long
  // computation starts.
  boundsReport = openReport(opts.distBounds);

  // hs.DistIn holds the value of the current label and is replaced in the next pass, so each one
  // is kept here for the stats report.
  std::vector<double> distIn;
  for (size_t n = 0; n < opts.labels.size(); n++) {
    const LabelSpec &spec = opts.labels[n];
    // Frees the label of the previous pass; in the first pass there is none.
    if (hs.templabel) LabelFree(&hs.templabel);
    printf("===============================================\n");
    // This log line counts labels from 0, whereas the bounds report, the distance tables and the
    // stats report count from 1.
    printf("Label %d %s %g %g\n", static_cast<int>(n), spec.path.c_str(), spec.distInMin, spec.distInMax);
    hs.templabel = LabelRead(nullptr, spec.path.c_str());
    if (!hs.templabel) exit(1);
    if (hs.DoRipple) {
      printf("Applying ripple %g %g\n", hs.RippleAmp, hs.RipplePeriod);
      // The ripple changes tempsurf itself, once per label, so each later label works on a surface
      // that already carries the earlier ripples. The finite test is repeated because this step
      // moves vertices after the first test.
      if (hs.ApplyRipple(hs.templabel) != 0) exit(1);
      requireFiniteTemplate(" after the ripple");
    }
    // The limits of this label have to be in hs before DistanceBounds runs, because it takes no
    // arguments.
    hs.DistInMin = spec.distInMin;
    hs.DistInMax = spec.distInMax;
    if (hs.DistanceBounds() != 0) exit(1);
    distIn.push_back(hs.DistIn);
    printf("\n");
    // The columns are the label number, its point count, the raw inner and outer distances and
    // then the final inner and outer distances.
    if (boundsReport)
      fprintf(boundsReport->fp(), "%2d %5d %6.4f %6.4f %6.4f %6.4f\n", static_cast<int>(n) + 1,
              hs.templabel->n_points, hs.DistInRaw, hs.DistOutRaw, hs.DistIn, hs.DistOut);
    writeDistDat(static_cast<int>(n) + 1);
    if (hs.SegFace() != 0) exit(1);
  }
  // Closed before the face test, so the distances are on disk and can help to explain a run that
  // ends there with an empty mask.
  closeReport(boundsReport, opts.distBounds);
  requireFace();

  printf("===============================================\n\n");
  if (hs.FaceIntensityStats() != 0) exit(1);
  if (hs.Deface() != 0) exit(1);
  hs.WriteStats(stdout);
  // The report pointer is null when no --stats path was given, which skips the block. The lines
  // with the inner distance of each label go to the file and not to standard output.
  if ((statsReport = openReport(opts.stats))) {
    hs.WriteStats(statsReport->fp());
    for (size_t n = 0; n < distIn.size(); n++)
      fprintf(statsReport->fp(), "DistIn.%d %g\n", static_cast<int>(n) + 1, distIn[n]);
    closeReport(statsReport, opts.stats);
  }
  if (!opts.distOverlay.empty()) {
    // Frame 1 is filled first because the call allocates the volume when given null, with room up
    // to the frame asked for. Starting with frame 0 would give a single frame and leave no place
    // for "valbak".
    MRI *overlay = MRIcopyMRIS(nullptr, hs.tempsurf, 1, "valbak");
    if (!overlay || !MRIcopyMRIS(overlay, hs.tempsurf, 0, "val")) exit(1);
    if (MRIwrite(overlay, opts.distOverlay.c_str()) != 0) exit(1);
    MRIfree(&overlay);
  }

  // The marker goes in after the last change to the voxels, and the defaced volume is written
  // first. A failed write ends the run, so the outputs after it are then not produced.
  embed();
  if (MRIwrite(hs.outvol, opts.output.c_str()) != 0) exit(1);
  if (!opts.facemask.empty() && MRIwrite(hs.facemask, opts.facemask.c_str()) != 0) exit(1);
  writeSurface(hs.minsurf, opts.minsurf);
  writeSurface(hs.maxsurf, opts.maxsurf);
  // This is the template in its final state, after watermark, registration and any ripples.
  writeSurface(hs.tempsurf, opts.outTempSurf);
  printf("headscrub done\n");
  free(cmdline);
  return 0;
}
