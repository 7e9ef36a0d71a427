// waymarker: draws a smooth path through the waypoints of a label file, in
// file order, into a volume as a label value.
//
//   waymarker <waypoint file> <input volume file> <label value> <output volume label file> [-clear]
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cmdargs.h"
#include "diag.h"
#include "fio.h"
#include "label.h"
#include "mri.h"
#include "mriio.h"
#include "path_spline.h"
#include "talairachex.h"

namespace {

// Samples beyond this would only ask for memory: no volume is that long.
constexpr long kMaxSamples = 1L << 26;

void usage() {
  printf("waymarker <waypoint file> <input volume file> <label value> <output volume label file> [-clear]\n");
  printf("\n");
  printf("  Example: waymarker wp.label input.qvz 3 label_out.qvz\n");
  printf("\n");
  printf("  If -clear option is given, input volume will be cleared first. \n");
  printf("  If output is the same as input, input volume file will be overwritten.\n");
  printf("\n");
}

// The input volume, or with clear a zeroed int volume of its geometry.
MRI *readVolume(const char *name, bool clear) {
  if (!clear) return MRIread(name);
  MRI *header = MRIreadHeader(name, -1);
  if (!header) return nullptr;
  MRI *mri = MRIallocSequence(header->width, header->height, header->depth, MRI_INT, 1);
  if (mri) MRIcopyHeader(header, mri);
  MRIfree(&header);
  return mri;
}

// The largest label value a voxel of the type holds exactly (a float holds
// every integer up to 2^24); 0 for the types nothing is written into.
long long largestLabel(int type) {
  switch (type) {
    case MRI_UCHAR: return UCHAR_MAX;
    case MRI_INT16: return SHRT_MAX;
    case MRI_UINT16: return USHRT_MAX;
    case MRI_FLOAT: return 1LL << 24;
    case MRI_INT:
    case MRI_INT64: return INT_MAX;
    default: return 0;
  }
}

// The label value: the whole text a decimal integer greater than 0 that the
// output voxels hold as it is (an int for the types nothing is written
// into); else 0. A value of another form or size would be written as
// another label.
int parseValue(const char *text, int type) {
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  const long long top = largestLabel(type) > 0 ? largestLabel(type) : INT_MAX;
  if (end == text || *end != '\0' || errno != 0 || v <= 0 || v > top) return 0;
  return static_cast<int>(v);
}

// Draws consecutive samples and, where two are more than a voxel apart on
// an axis, the midpoint between them.
void drawPath(MRI *mri, const std::vector<float> &samples, int count, int value) {
  for (int i = 0; i + 1 < count; i++) {
    const float *a = &samples[3 * static_cast<size_t>(i)], *b = a + 3;
    double c0, r0, s0, c1, r1, s1;
    MRIscannerRASToVoxel(mri, a[0], a[1], a[2], &c0, &r0, &s0);
    MRIscannerRASToVoxel(mri, b[0], b[1], b[2], &c1, &r1, &s1);
    SetVoxelRounded(mri, c0, r0, s0, value);
    SetVoxelRounded(mri, c1, r1, s1, value);
    if (std::fabs(std::rint(c0) - std::rint(c1)) > 1 || std::fabs(std::rint(r0) - std::rint(r1)) > 1 ||
        std::fabs(std::rint(s0) - std::rint(s1)) > 1)
      SetVoxelRounded(mri, (c0 + c1) * 0.5, (r0 + r1) * 0.5, (s0 + s1) * 0.5, value);
  }
}

int run(int argc, char **argv) {
  if (argc < 5) {
    usage();
    return -1;
  }
  // The output may replace the input volume (it is read whole first), never
  // the waypoints, which the label reader may also find with ".label" added:
  // no file the output volume writes (a pair's header and image...) may be
  // one of them.
  const CmdFileArg output{"", argv[4], MRIfileSet(argv[4], 1)};
  const std::vector<CmdFileArg> waypointFiles = {CMDfileArg("", argv[1]),
                                                 CMDfileArg("", std::string(argv[1]) + ".label")};
  if (const CmdFileArg *waypoints = CMDoverwrittenInput(output, waypointFiles)) {
    fprintf(stderr, "The output %s is the waypoint file %s, which it would overwrite\n", argv[4],
            waypoints->name.c_str());
    return -1;
  }
  // A volume sent to standard output gets no messages (the name may carry a
  // format keyword).
  char outFile[1024];
  MRIgetVolumeName(argv[4], outFile);
  fio_MessagesOffStdout({outFile});
  const bool clear = argc > 5 && strcasecmp(argv[5], "-clear") == 0;
  MRI *mri = readVolume(argv[2], clear);
  if (!mri) {
    fprintf(stderr, "Could not read volume info from %s\n", argv[2]);
    return -1;
  }
  LABEL *label = LabelRead(nullptr, argv[1]);
  if (!label) {
    fprintf(stderr, "Could not load point set from %s\n", argv[1]);
    MRIfree(&mri);
    return -1;
  }
  int rc = 0;
  const int value = parseValue(argv[3], mri->type);
  if (label->n_points < 2) {
    fprintf(stderr, "Label has less than 2 points. Cannot go on.\n");
    rc = -1;
  } else if (value <= 0) {
    fprintf(stderr, "Please enter a valid label value\n");
    rc = -1;
  }
  if (rc == 0) {
    if (label->coords != LABEL_COORDS_SCANNER_RAS) {
      LabelToScannerRAS(label, mri, label);
      printf("Label coordinates are converted to scanner ras for %s\n", argv[1]);
    }
    PathSpline3D spline(label->n_points);
    if (!spline.ok()) {
      fprintf(stderr, "Could not allocate the path for %d points\n", label->n_points);
      rc = -1;
    } else {
      for (int i = 0; i < label->n_points; i++) {
        spline.knots[0][i] = label->points[i].x;
        spline.knots[1][i] = label->points[i].y;
        spline.knots[2][i] = label->points[i].z;
      }
      const float step = std::min({mri->xsize, mri->ysize, mri->zsize});
      spline.Prepare();
      const long count = step > 0 ? spline.CountSamples(step) : -1;
      if (count < 0 || count > kMaxSamples) {
        fprintf(stderr, "The path through %s cannot be sampled at a step of %g mm\n", argv[1], step);
        rc = -1;
      } else {
        std::vector<float> samples(3 * static_cast<size_t>(count));
        const int n = spline.Sample(samples.data(), step);
        drawPath(mri, samples, n, value);
        // A volume that was not written is a failure like any other.
        if (MRIwrite(mri, argv[4]) != 0) {
          fprintf(stderr, "Failed to write volume to %s\n", argv[4]);
          rc = -1;
        }
      }
    }
  }
  LabelFree(&label);
  MRIfree(&mri);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  Progname = argv[0];
  return run(argc, argv) == 0 ? 0 : 255;
}
