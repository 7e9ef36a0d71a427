// The Voronoi fill and the soap-bubble relaxation of control-point values.
#include "mrinorm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag.h"
#include "log.h"
#include "mri2.h"
#include "mriio.h"
#include "utils.h"

namespace {

// Compares only the three spatial sizes, so frame counts and voxel types may still differ; callers
// that depend on those check them separately.
bool sameGrid(const MRI *a, const MRI *b) {
  return a->width == b->width && a->height == b->height && a->depth == b->depth;
}

bool verboseDetail() { return (Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL); }
bool verboseDump() { return (Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DUMPFILES); }

// Calls f(x, y, z) for the (2 radius + 1)^3 block around a voxel, indices
// clamped through the volume's tables, so a border voxel counts its edge
// neighbours more than once.
template <typename F>
inline void forBlock(const MRI *mri, int c, int r, int s, int radius, F &&f) {
  for (int dz = -radius; dz <= radius; dz++) {
    // The tables are indexed with values as low as minus radius and as high as size - 1 + radius,
    // so they must cover that margin. At column 0 with radius 1 the columns visited are 0, 0, 1; f
    // therefore runs exactly 27 times for radius 1 wherever the voxel lies.
    const int z = mri->zclamp[s + dz];
    for (int dy = -radius; dy <= radius; dy++) {
      const int y = mri->yclamp[r + dy];
      for (int dx = -radius; dx <= radius; dx++) f(mri->xclamp[c + dx], y, z);
    }
  }
}

template <typename T>
inline T *rowAt(const MRI *mri, int r, int s, int f) {
  // The row table is ordered by slice within frame: with depth 10, slice 3 of frame 2 is entry 23.
  // T must match the volume's voxel type, since nothing is converted here.
  return reinterpret_cast<T *>(mri->rows[s + static_cast<int64_t>(f) * mri->depth][r]);
}

// ------------------------------------------------------------ Voronoi fill

// The value of a MRI_UCHAR or MRI_INT control voxel.
inline int ctrlAt(const MRI *ctrl, int c, int r, int s) {
  const unsigned char *p = kq::detail::mriVoxel(ctrl, c, r, s, 0);
  // Anything that is not MRI_UCHAR is read as a 32-bit integer, so the control type has to be
  // checked before the first call.
  return ctrl->type == MRI_UCHAR ? *p : *reinterpret_cast<const int32_t *>(p);
}

struct VoronoiPath {
  const char *name;     // reported when dst has another type
  bool anyNonZero;      // byte path: any non-zero control value counts
  const char *lineTail; // written before the newline of the pass line
};

// The primary template has no body: a fill for a new voxel type needs its own specialisation,
// which also settles how a mean is rounded.
template <typename T>
T storeMean(double mean);
template <>
float storeMean<float>(double mean) {
  return static_cast<float>(mean);
}
template <>
int16_t storeMean<int16_t>(double mean) {
  // Goes through nint, unlike the byte version: a mean of 10.6 is stored as 11 here and as 10
  // there.
  return static_cast<int16_t>(nint(mean));
}
template <>
unsigned char storeMean<unsigned char>(double mean) {
  return static_cast<unsigned char>(mean);  // truncated toward zero
}

// Marks: 0 untouched, 1 valued, 2 reached in the current marking step, 3 the
// current front; any other control value is left alone. The front is kept
// as a list, so each pass costs only the voxels around it.
template <typename T>
MRI *voronoiFill(MRI *src, MRI *ctrl, MRI *dst, const VoronoiPath &path) {
  // The public entry point does not compare these types, and rowAt<T> below would misread a dst
  // whose voxels have another size.
  if (dst->type != src->type)
    ErrorExit(ERROR_NOT_SUPPORTED, "%s: incorrect input type(s)", path.name);
  if (ctrl->type != MRI_UCHAR && ctrl->type != MRI_INT)
    ErrorExit(ERROR_NOT_SUPPORTED, "mriMarkUnmarkedNeighbors: all inputs must be MRI_UCHAR or MRI_INT");
  const int w = src->width, h = src->height, d = src->depth;
  const int64_t n = static_cast<int64_t>(w) * h * d;
  // Marks live in their own array, so the passes never write to ctrl. They are 32 bits wide to
  // hold any MRI_INT control value unchanged.
  std::vector<int32_t> marks(static_cast<size_t>(n));
  std::vector<int64_t> front, reached;
  int64_t nctrl = 0;
  for (int s = 0; s < d; s++)
    for (int r = 0; r < h; r++) {
      const T *in = rowAt<T>(src, r, s, 0);
      T *out = rowAt<T>(dst, r, s, 0);
      for (int c = 0; c < w; c++) {
        const int v = ctrlAt(ctrl, c, r, s);
        // The two rules differ for values whose low byte is zero: 256 is a control value on the
        // byte path but not on the others.
        const bool isCtrl = path.anyNonZero ? v != 0 : (v & 0xff) != 0;
        if (path.anyNonZero && v > 255) std::printf("ctrl=%d\n", v);
        // Each voxel reads only its own source value before being written, so src and dst may be
        // the same volume.
        out[c] = isCtrl ? in[c] : T(0);
        if (isCtrl) nctrl++;
        const int64_t i = (static_cast<int64_t>(s) * h + r) * w + c;
        // Control voxels of value 1 form the first front, together with any that already hold 3.
        // Values above 3 or below 0 stay as marks, so such voxels are neither filled nor used in a
        // mean.
        marks[i] = v == 1 ? 3 : v;
        if (marks[i] == 3) front.push_back(i);
        if (marks[i] == 2) reached.push_back(i);
      }
    }
  int64_t remaining = n - nctrl;
  auto decode = [w, h](int64_t i, int *c, int *r, int *s) {
    *c = static_cast<int>(i % w);
    *r = static_cast<int>((i / w) % h);
    *s = static_cast<int>(i / (static_cast<int64_t>(w) * h));
  };
  auto index = [w, h](int c, int r, int s) { return (static_cast<int64_t>(s) * h + r) * w + c; };
  int64_t assigned = 0;
  // Each pass fills one more shell around the valued voxels. In a row of five with control values
  // 10 at column 0 and 20 at column 4, the first pass gives columns 1 and 3 the values 10 and 20,
  // and the second gives column 2 the value 15; remaining goes 3, 1, 0. The loop also ends when a
  // pass assigns nothing, as happens when there are no control voxels.
  do {
    // Voxels that already carried mark 2 join the first new front.
    std::vector<int64_t> next;
    next.swap(reached);
    for (const int64_t i : front) {
      int c, r, s;
      decode(i, &c, &r, &s);
      forBlock(src, c, r, s, 1, [&](int x, int y, int z) {
        const int64_t j = index(x, y, z);
        if (marks[j] == 0) {
          // Marking at once keeps a voxel that touches several front voxels from entering the list
          // twice.
          marks[j] = 2;
          next.push_back(j);
        }
      });
    }
    // The old front must become 1 before the means are taken, because it supplies their values.
    // The new front gets 3, so its voxels do not feed each other within the same pass.
    for (const int64_t i : front) marks[i] = 1;
    for (const int64_t i : next) marks[i] = 3;
    std::sort(next.begin(), next.end());  // slice, row, column order
    front.swap(next);

    // Only voxels of mark 1 enter a mean, so the order of visits does not
    // change the result.
    assigned = 0;
    for (const int64_t i : front) {
      int c, r, s;
      decode(i, &c, &r, &s);
      double sum = 0;
      int count = 0;
      forBlock(src, c, r, s, 1, [&](int x, int y, int z) {
        if (marks[index(x, y, z)] != 1) return;
        sum += static_cast<double>(rowAt<T>(dst, y, z, 0)[x]);
        count++;
      });
      // Only a voxel that started with mark 2 can get here, since all others were reached from a
      // voxel that now has mark 1. It keeps the source value copied at the start.
      if (!count) continue;
      rowAt<T>(dst, r, s, 0)[c] = storeMean<T>(sum / count);
      assigned++;
    }
    remaining -= assigned;
    if (verboseDetail())
      std::fprintf(stderr, "Voronoi: %d voxels assigned, %d remaining, %d visited.%s\n",
                   static_cast<int>(assigned), static_cast<int>(remaining),
                   static_cast<int>(front.size()), path.lineTail);
  } while (remaining > 0 && assigned > 0);
  if (verboseDetail()) std::fprintf(stderr, "\n");
  // ctrl is passed as both input and output, so the caller's control volume itself is the target
  // of this replacement.
  MRIreplaceValues(ctrl, ctrl, 2, 0);
  if (verboseDump()) MRIwrite(ctrl, "ctrl.qvx");
  return dst;
}

// ------------------------------------------------------------- soap bubble

struct Region {
  int x0, x1, y0, y1, z0, z1;  // inclusive; empty when a first exceeds its last
};

// Grows the box by k voxels on each side and clips it to the volume: columns 1 to 8 of a volume 10
// wide, widened by 2, become 0 to 9. An empty range can become non-empty, as 5 to 4 widened by 1
// gives 4 to 5.
Region widen(const Region &g, int k, const MRI *mri) {
  return {std::max(0, g.x0 - k), std::min(mri->width - 1, g.x1 + k),
          std::max(0, g.y0 - k), std::min(mri->height - 1, g.y1 + k),
          std::max(0, g.z0 - k), std::min(mri->depth - 1, g.z1 + k)};
}

// 1 for each voxel whose control value is exactly 1, in linear order.
std::vector<unsigned char> fixedVoxels(const MRI *ctrl) {
  // The fill order below, column fastest and then row and slice, must match the index formula in
  // the isFixed lambdas and the running counter in soapAny.
  std::vector<unsigned char> fixed(static_cast<size_t>(ctrl->width) * ctrl->height * ctrl->depth);
  size_t i = 0;
  for (int s = 0; s < ctrl->depth; s++)
    for (int r = 0; r < ctrl->height; r++)
      for (int c = 0; c < ctrl->width; c++) fixed[i++] = MRIgetVoxVal(ctrl, c, r, s, 0) == 1.0f;
  return fixed;
}

// Copies every voxel of a volume into another of the same type, grid and
// frame count.
void copyVoxels(const MRI *from, MRI *to) {
  // Copying goes row by row through the row tables, so the volumes need not be stored as one
  // contiguous block.
  const size_t rowBytes = static_cast<size_t>(from->width) * from->bytes_per_voxel;
  const int64_t nslices = static_cast<int64_t>(from->depth) * from->nframes;
  for (int64_t i = 0; i < nslices; i++)
    for (int r = 0; r < from->height; r++) std::memcpy(to->rows[i][r], from->rows[i][r], rowBytes);
}

// Seeds voxels near the control points, then repeatedly replaces each free voxel in a growing box
// by the mean of its 27-voxel block. A negative niter does the seeding only.
void soapFloat(const MRI *ctrl, MRI *dst, MRI *work, int nframes, int niter, float maxChange) {
  const std::vector<unsigned char> fixed = fixedVoxels(ctrl);
  const int w = dst->width, h = dst->height;
  auto isFixed = [&](int c, int r, int s) {
    return fixed[(static_cast<size_t>(s) * h + r) * w + c] != 0;
  };
  MRI_REGION box;
  MRIboundingBox(ctrl, 0, &box);
  // Turns start and size into inclusive bounds: start 3 with size 4 becomes 3 to 6.
  Region reg{box.x, box.x + box.dx - 1, box.y, box.y + box.dy - 1, box.z, box.z + box.dz - 1};
  for (int f = 0; f < nframes; f++) {
    // Seeding: voxels near the control points start at the mean of the
    // control values around them, written in place (control voxels never
    // change, so the order of visits does not matter).
    float largest = 0;
    const Region seed = widen(reg, 2, dst);
    for (int s = seed.z0; s <= seed.z1; s++)
      for (int r = seed.y0; r <= seed.y1; r++)
        for (int c = seed.x0; c <= seed.x1; c++) {
          if (isFixed(c, r, s)) continue;
          double sum = 0;
          int count = 0;
          forBlock(dst, c, r, s, 2, [&](int x, int y, int z) {
            // Only control voxels count, so values seeded earlier in this sweep do not leak into
            // later ones.
            if (!isFixed(x, y, z)) return;
            sum += rowAt<float>(dst, y, z, f)[x];
            count++;
          });
          if (!count) continue;
          float &v = rowAt<float>(dst, r, s, f)[c];
          const float mean = static_cast<float>(sum / count);
          largest = std::max(largest, std::fabs(mean - v));
          v = mean;
        }
    if (niter < 0) continue;
    for (int it = 1;; it++) {
      if (verboseDetail()) std::fprintf(stderr, "soap bubble iteration %d of %d\n", it, niter);
      // Every voxel is computed from dst alone and written only into work,
      // and the largest change is a maximum: the result is the same on any
      // number of threads.
      float iterMax = largest;
      // All threads work on these bounds; reg is widened only after the pass has finished.
      const Region g = reg;
#pragma omp parallel for schedule(static) reduction(max : iterMax)
      for (int s = g.z0; s <= g.z1; s++)
        for (int r = g.y0; r <= g.y1; r++) {
          float *out = rowAt<float>(work, r, s, f);
          for (int c = g.x0; c <= g.x1; c++) {
            if (isFixed(c, r, s)) continue;
            float sum = 0;
            forBlock(dst, c, r, s, 1,
                     [&](int x, int y, int z) { sum += rowAt<float>(dst, y, z, f)[x]; });
            // The divisor is constant because clamping repeats edge voxels instead of dropping
            // them. The voxel itself is one of the 27.
            const float mean = sum / 27.0f;
            iterMax = std::max(iterMax, std::fabs(mean - out[c]));
            out[c] = mean;
          }
        }
      // In the first iteration iterMax started from the largest seeding change, so a big seeding
      // step prevents an early stop even if the pass itself changed little.
      largest = iterMax;
      // Must come before the stop test, so that dst holds the last pass when the loop ends. It
      // also makes work equal to dst, so in later iterations out[c] is the voxel's previous value
      // when the change is measured.
      copyVoxels(work, dst);
      if (verboseDetail()) std::printf("iter %d: max change %f\n", it - 1, largest);
      // A block reaches one voxel outwards, so the box grows by one per pass: columns 4 to 6
      // become 3 to 7.
      reg = widen(reg, 1, dst);
      // The comparison is strict, so a maxChange of 0 never stops the loop early and all niter
      // passes run.
      if (maxChange > largest || it >= niter) break;
      largest = 0;
    }
  }
  if (verboseDump()) MRIwrite(dst, "soap.qvx");
}

// Differs from the float version in that it sweeps the whole volume, seeds from a radius of 1 and
// has no early stop, so the cost grows directly with niter.
void soapShort(const MRI *ctrl, MRI *dst, MRI *work, int nframes, int niter) {
  const std::vector<unsigned char> fixed = fixedVoxels(ctrl);
  const int w = dst->width, h = dst->height, d = dst->depth;
  auto isFixed = [&](int c, int r, int s) {
    return fixed[(static_cast<size_t>(s) * h + r) * w + c] != 0;
  };
  for (int f = 0; f < nframes; f++) {
    for (int s = 0; s < d; s++)
      for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
          // Fixed voxels are never written, and seeded ones are not fixed, so seeding in place
          // does not depend on the order of visits.
          if (isFixed(c, r, s)) continue;
          int64_t sum = 0;
          int count = 0;
          forBlock(dst, c, r, s, 1, [&](int x, int y, int z) {
            if (!isFixed(x, y, z)) return;
            sum += rowAt<int16_t>(dst, y, z, f)[x];
            count++;
          });
          if (count)
            rowAt<int16_t>(dst, r, s, f)[c] =
                static_cast<int16_t>(nint(static_cast<double>(sum) / count));
        }
    for (int it = 0; it < niter; it++) {
      for (int s = 0; s < d; s++)
        for (int r = 0; r < h; r++) {
          int16_t *out = rowAt<int16_t>(work, r, s, f);
          for (int c = 0; c < w; c++) {
            if (isFixed(c, r, s)) continue;
            int64_t sum = 0;
            forBlock(dst, c, r, s, 1,
                     [&](int x, int y, int z) { sum += rowAt<int16_t>(dst, y, z, f)[x]; });
            // Rounding on every pass stops small differences from spreading: one neighbour of 13
            // among zeros gives 13/27, stored as 0, while 14 gives 14/27, stored as 1.
            out[c] = static_cast<int16_t>(nint(static_cast<double>(sum) / 27.0));
          }
        }
      copyVoxels(work, dst);
    }
  }
  if (verboseDump()) MRIwrite(dst, "soap.qvx");
}

// Every other voxel type, through the voxel accessors.
void soapAny(const MRI *ctrl, MRI *dst, MRI *work, int nframes, int niter) {
  const std::vector<unsigned char> fixed = fixedVoxels(ctrl);
  const int w = dst->width, h = dst->height, d = dst->depth;
  for (int f = 0; f < nframes; f++)
    for (int it = 0; it < niter; it++) {
      size_t i = 0;
      for (int s = 0; s < d; s++)
        for (int r = 0; r < h; r++)
          for (int c = 0; c < w; c++, i++) {
            if (fixed[i]) continue;
            double sum = 0;
            forBlock(dst, c, r, s, 1,
                     [&](int x, int y, int z) { sum += MRIgetVoxVal(dst, x, y, z, f); });
            // The mean is rounded to a whole number before it is stored, whatever the voxel type.
            MRIsetVoxVal(work, c, r, s, f, static_cast<float>(nint(sum / 27.0)));
          }
      copyVoxels(work, dst);
    }
}

}  // namespace

// Fills frame 0 of dst and returns it, creating it when dst is null. Arguments rejected here give
// a null result, whereas a wrong dst or control type is reported through ErrorExit in voronoiFill.
MRI *MRIbuildVoronoiDiagram(MRI *src, MRI *ctrl, MRI *dst) {
  if (!src || !ctrl || !src->rows || !ctrl->rows) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIbuildVoronoiDiagram: missing source or control voxels");
    return nullptr;
  }
  if (src->type != MRI_UCHAR && src->type != MRI_INT16 && src->type != MRI_FLOAT) {
    ErrorPrintf(ERROR_NOT_SUPPORTED, "MRIbuildVoronoiDiagram: src type %d unsupported", src->type);
    return nullptr;
  }
  if (!sameGrid(src, ctrl) || (dst && (!sameGrid(src, dst) || !dst->rows))) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "MRIbuildVoronoiDiagram: control or destination grid differs from the source");
    return nullptr;
  }
  if (!dst) dst = MRIclone(src, nullptr);
  switch (src->type) {
    case MRI_FLOAT:
      return voronoiFill<float>(src, ctrl, dst, {"mriBuildVoronoiDiagramFloat", false, ""});
    case MRI_INT16:
      return voronoiFill<int16_t>(src, ctrl, dst,
                                  {"mriBuildVoronoiDiagramShort", false, "      "});
    // The type check above leaves only MRI_UCHAR for this branch.
    default:
      return voronoiFill<unsigned char>(src, ctrl, dst,
                                        {"mriBuildVoronoiDiagramUchar", true, ""});
  }
}

// Smooths the values between voxels whose control value is 1, which keep their own, and returns
// dst or a new volume when dst is null.
MRI *MRIsoapBubble(MRI *src, MRI *ctrl, MRI *dst, int niter, float max_change) {
  if (!src || !ctrl || !src->rows || !ctrl->rows) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIsoapBubble: missing source or control voxels");
    return nullptr;
  }
  if (!sameGrid(src, ctrl) ||
      (dst && (!sameGrid(src, dst) || !dst->rows || dst->nframes < src->nframes))) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "MRIsoapBubble: control or destination grid differs from the source");
    return nullptr;
  }
  // Taken before the destination type is compared, so with no iterations a dst of another type is
  // handed to MRIcopy instead of being rejected here.
  if (niter == 0) return MRIcopy(src, dst);
  if (dst && dst->type != src->type) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIsoapBubble: destination type %d differs from source %d",
                dst->type, src->type);
    return nullptr;
  }
  if (src->type == MRI_FLOAT && ctrl->type != MRI_UCHAR)
    ErrorExit(ERROR_NOT_SUPPORTED, "mriSoapBubbleFloat: ctrl must be UCHAR");
  // A dst passed by the caller is smoothed from the values it already holds; src is copied only
  // into a new one.
  if (!dst) dst = MRIcopy(src, nullptr);
  // work must start as a full copy: the passes skip fixed voxels, yet every voxel of work is
  // copied back into dst. MriPtr owns it, while dst stays a plain pointer that is returned.
  MriPtr work(MRIcopy(dst, nullptr));
  switch (src->type) {
    // Only the float version uses max_change; the other types run all niter passes.
    case MRI_FLOAT: soapFloat(ctrl, dst, work.get(), src->nframes, niter, max_change); break;
    case MRI_INT16: soapShort(ctrl, dst, work.get(), src->nframes, niter); break;
    default: soapAny(ctrl, dst, work.get(), src->nframes, niter); break;
  }
  return dst;
}
