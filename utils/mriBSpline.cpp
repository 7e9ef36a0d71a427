/*
 * Turns an image volume into B-spline coefficients and evaluates the resulting spline at
 * fractional voxel positions. MRItoBSpline filters lines along x from the source into a float
 * volume, then filters that volume in place along y and z. MRIsampleBSpline builds up to degree +
 * 1 indices and weights per axis and sums the weighted coefficients around the point. Both halves
 * share the degree and the allow_negative flag stored in MRI_BSPLINE, so conversion has to come
 * before sampling. Both also reflect positions beyond an edge about the edge sample; using
 * different boundary rules would break interpolation near the borders.
 */
#include "mriBSpline.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "log.h"
#include "romp_support.h"

namespace {

constexpr int kMinDegree = 2;
constexpr int kMaxDegree = 9;
// The causal initialisation stops where z^k falls below double epsilon.
constexpr double kTolerance = 2.220446049250313e-16;

// Poles of the B-spline interpolation filters, floor(degree / 2) per degree.
struct Poles {
  int n;
  double z[4];
};
// Indexed directly by degree, so the unused degrees 0 and 1 keep empty rows. Each pole has
// magnitude below 1, which keeps the recursions stable.
const Poles kPoles[kMaxDegree + 1] = {
    {0, {}},
    {0, {}},
    {1, {-0.1715728752538097}},
    {1, {-0.2679491924311228}},
    {2, {-0.3613412259002118, -0.013725429297341663}},
    {2, {-0.43057534709997825, -0.04309628820326328}},
    {3, {-0.48829458930304476, -0.08167927107623751, -0.0014141518083258177}},
    {3, {-0.5352804307964382, -0.12255461519232669, -0.009148694809608277}},
    {4, {-0.5746869092487654, -0.16303526929728093, -0.02363229469484485, -0.00015382131064169092}},
    {4, {-0.6079973891686258, -0.20175052019315323, -0.04322260854048175, -0.002121306903180818}},
};

// Callers continue without a return after their checks, so this must not come back. The flush gets
// the message out before the process ends.
[[noreturn]] void fail(const char *msg) {
  std::fputs(msg, stdout);
  std::fflush(stdout);
  detail::errorExit(1);
}

void checkDegree(int degree) {
  if (degree < kMinDegree || degree > kMaxDegree)
    fail("Invalid spline degree\n");
}

// Prefilters one line of n samples in place: the overall gain, then for each
// pole a causal and an anticausal first-order recursion with mirror-symmetric
// boundaries.
void ConvertToInterpolationCoefficients(double *c, long n, const double *poles, long npoles,
                                        double tolerance) {
  // A single sample is its own coefficient, matching the lone weight of 1 in axisTerms. The code
  // below would read c[n - 2] out of range.
  if (n == 1)
    return;
  // The gain makes up for the attenuation of the recursions. For degree 3, z = -0.268 gives 1.268
  // * 4.732 = 6.
  double lambda = 1;
  for (long k = 0; k < npoles; k++)
    lambda *= (1 - poles[k]) * (1 - 1 / poles[k]);
  for (long i = 0; i < n; i++)
    c[i] *= lambda;
  for (long k = 0; k < npoles; k++) {
    const double z = poles[k];
    // Number of terms until |z|^k drops under the tolerance. For degree 3 this is ceil(36.04 /
    // 1.317) = 28, so lines of 29 or more samples take the truncated sum.
    const double horizon = std::ceil(std::log(tolerance) / std::log(std::fabs(z)));
    if (horizon < n) {
      double zn = z, sum = c[0];
      for (long i = 1; i < static_cast<long>(horizon); i++) {
        sum += zn * c[i];
        zn *= z;
      }
      c[0] = sum;
    } else {
      // The line is too short to truncate, so the infinite mirrored sum is folded into one period
      // of 2n - 2 samples. Interior sample i occurs twice in it, with weights z^i and z^(2n-2-i),
      // while both end samples occur once.
      double zn = z;
      const double iz = 1 / z;
      double z2n = std::pow(z, static_cast<double>(n - 1));
      double sum = c[0] + z2n * c[n - 1];
      z2n *= z2n * iz;
      for (long i = 1; i <= n - 2; i++) {
        sum += (zn + z2n) * c[i];
        zn *= z;
        z2n *= iz;
      }
      // zn has reached z^(n-1) here, so dividing by 1 - z^(2n-2) adds up the geometric series of
      // all further periods.
      c[0] = sum / (1 - zn * zn);
    }
    // Causal pass, left to right: c[i - 1] must already hold its filtered value.
    for (long i = 1; i < n; i++)
      c[i] += z * c[i - 1];
    // Closed-form start of the backward pass for a mirrored end. It needs the causal results in
    // both c[n - 2] and c[n - 1], so it must run between the two loops.
    c[n - 1] = (z / (z * z - 1)) * (z * c[n - 2] + c[n - 1]);
    for (long i = n - 2; i >= 0; i--)
      c[i] = z * (c[i + 1] - c[i]);
  }
}

void checkFrame(const MRI *m, int frame) {
  if (frame < 0 || frame >= m->nframes)
    fail("Frames limit error\n");
}

// Line writers: (a, b) are the two fixed indices of the line.
void setXLine(MRI *m, int y, int z, int frame, const double *line) {
  if (y < 0 || y >= m->height)
    fail("Y limit error\n");
  if (z < 0 || z >= m->depth)
    fail("Z limit error\n");
  checkFrame(m, frame);
  for (int x = 0; x < m->width; x++)
    MRIsetVoxVal(m, x, y, z, frame, static_cast<float>(line[x]));
}

void setYLine(MRI *m, int x, int z, int frame, const double *line) {
  if (x < 0 || x >= m->width)
    fail("X limit error\n");
  if (z < 0 || z >= m->depth)
    fail("Z limit error\n");
  checkFrame(m, frame);
  for (int y = 0; y < m->height; y++)
    MRIsetVoxVal(m, x, y, z, frame, static_cast<float>(line[y]));
}

void setZLine(MRI *m, int x, int y, int frame, const double *line) {
  if (x < 0 || x >= m->width)
    fail("X limit error\n");
  if (y < 0 || y >= m->height)
    fail("Y limit error\n");
  checkFrame(m, frame);
  for (int z = 0; z < m->depth; z++)
    MRIsetVoxVal(m, x, y, z, frame, static_cast<float>(line[z]));
}

// One line buffer of n doubles per possible thread, freed at scope end.
class LineBuffers {
public:
  LineBuffers(int n, const char *failure) : n_(n) {
    int threads = omp_get_max_threads();
    if (threads > ROMP_MAX_THREADS)
      threads = ROMP_MAX_THREADS;
    if (threads < 1)
      threads = 1;
    // One block serves all threads: thread t owns the n doubles from t * n, so with n = 256 thread
    // 3 starts at 768.
    buf_ = static_cast<double *>(std::malloc(sizeof(double) * static_cast<size_t>(n) * threads));
    if (!buf_)
      fail(failure);
  }
  ~LineBuffers() { std::free(buf_); }
  LineBuffers(const LineBuffers &) = delete;
  LineBuffers &operator=(const LineBuffers &) = delete;
  // Call this inside the parallel region. Outside it, the thread number would not be that of the
  // worker using the buffer.
  double *line() const { return buf_ + static_cast<size_t>(n_) * romp_omp_get_thread_num(); }

private:
  int n_;
  double *buf_;
};

// The degree + 1 weights of one coordinate x whose first unmirrored index is
// index[0]: w[i] = beta_degree(x - index[i]), beta the centred B-spline.
void BsplineWeights(int degree, const double *x, const int *index, double *w) {
  switch (degree) {
  case 2: {
    // t is the offset from the nearest sample, in [-0.5, 0.5). With t = 0.3 the weights are 0.02,
    // 0.66 and 0.32.
    const double t = *x - index[1];
    w[1] = 3.0 / 4.0 - t * t;
    w[2] = (t - w[1] + 1) / 2;
    w[0] = 1 - w[1] - w[2];
    return;
  }
  case 3: {
    // t is the fractional part of x, in [0, 1). With t = 0.5 the weights are 1/48, 23/48, 23/48
    // and 1/48.
    const double t = *x - index[1];
    w[3] = t * t * t / 6;
    w[0] = 1.0 / 6.0 + t * (t - 1) / 2 - w[3];
    w[2] = t + w[0] - 2 * w[3];
    w[1] = 1 - w[0] - w[2] - w[3];
    return;
  }
  default:
    break;
  }
  // Also stops sampling with the -1 that MRIallocBSpline stores as degree until a conversion has
  // run.
  checkDegree(degree);
  // Higher degrees: the triangular recurrence of the cardinal B-spline N_n
  // (support [0, n + 1]), in which every term is non-negative, so nothing
  // cancels. beta_n(t) = N_n(t + (n + 1) / 2), and for the index layout used
  // here w[i] = N_n(u + n - i) with u in [0, 1).
  const double u = *x - index[0] + (degree + 1) / 2.0 - degree;
  double b[kMaxDegree + 1];
  b[0] = 1;
  for (int p = 1; p <= degree; p++) {
    // N_p(u + k) = ((u + k) N_{p-1}(u + k) + (p + 1 - u - k) N_{p-1}(u + k - 1)) / p
    b[p] = 0;
    // Runs downwards because b is updated in place: b[k] needs b[k - 1] from the previous degree.
    // For p = 1 and u = 0.25 it yields b[1] = 0.75, then b[0] = 0.25.
    for (int k = p; k >= 0; k--) {
      const double left = k < p ? (u + k) * b[k] : 0;
      const double right = k > 0 ? (p + 1 - u - k) * b[k - 1] : 0;
      b[k] = (left + right) / p;
    }
  }
  // The first weight is taken as the remainder, so the weights sum to 1 up to rounding and a
  // constant image stays constant.
  double rest = 1;
  for (int i = 1; i <= degree; i++) {
    w[i] = b[degree - i];
    rest -= w[i];
  }
  w[0] = rest;
}

// Indices and weights of one axis of n voxels; the number of terms.
int axisTerms(int degree, double c, int n, int *idx, double *w) {
  // A flat axis has no neighbours to blend, and its mirror period 2n - 2 would be 0, a division by
  // zero below.
  if (n == 1) {
    idx[0] = 0;
    w[0] = 1;
    return 1;
  }
  // Centres the support on c: odd degrees start from the voxel below, even ones from the nearest.
  // For c = 4.7, degree 3 uses 3 to 6 and degree 2 uses 4 to 6.
  const int first = (degree & 1) ? static_cast<int>(std::floor(c)) - degree / 2
                                 : static_cast<int>(std::floor(c + 0.5)) - degree / 2;
  for (int i = 0; i <= degree; i++)
    idx[i] = first + i;
  BsplineWeights(degree, &c, idx, w);
  // Mirror on the edge samples: period 2 (n - 1).
  const int period = 2 * n - 2;
  for (int i = 0; i <= degree; i++) {
    int k = idx[i];
    if (k >= 0 && k < n)
      continue;
    // Reduces the distance from 0 modulo the period, then folds the upper half back. With n = 5
    // the period is 8, so -2 becomes 2 and 5 becomes 3. Repeated indices are fine, as their
    // weights simply add up in the sum.
    k = k < 0 ? -k - period * ((-k) / period) : k - period * (k / period);
    if (k >= n)
      k = period - k;
    idx[i] = k;
  }
  return degree + 1;
}

// Sum of the separable weights times the coefficients at the given indices.
double gather(const MRI *coeff, int frame, int nx, const int *xi, const double *xw, int ny,
              const int *yi, const double *yw, int nz, const int *zi, const double *zw) {
  double value = 0;
  for (int k = 0; k < nz; k++) {
    double plane = 0;
    for (int j = 0; j < ny; j++) {
      // Coefficients are MRI_FLOAT: read the row directly.
      const float *row =
          reinterpret_cast<const float *>(kq::detail::mriVoxel(coeff, 0, yi[j], zi[k], frame));
      double sum = 0;
      for (int i = 0; i < nx; i++)
        sum += xw[i] * static_cast<double>(row[xi[i]]);
      plane += yw[j] * sum;
    }
    value += zw[k] * plane;
  }
  return value;
}

// The same for a single voxel block and a fixed number of terms per axis
// (the cubic case the samplers use), so the loops unroll.
template <int N>
double gatherBlock(const MRI *coeff, int frame, const int *xi, const double *xw, const int *yi,
                   const double *yw, const int *zi, const double *zw) {
  // Needs a contiguous float volume: the strides are added to a float pointer and so count floats,
  // not bytes.
  const float *base = static_cast<const float *>(coeff->voxels) + frame * coeff->frame_stride;
  double value = 0;
  for (int k = 0; k < N; k++) {
    const float *plane = base + zi[k] * coeff->slice_stride;
    double psum = 0;
    for (int j = 0; j < N; j++) {
      const float *row = plane + yi[j] * coeff->row_stride;
      double sum = 0;
      for (int i = 0; i < N; i++)
        sum += xw[i] * static_cast<double>(row[xi[i]]);
      psum += yw[j] * sum;
    }
    value += zw[k] * psum;
  }
  return value;
}

void prepareCoefficients(const MRI *src, MRI *coeff) {
  MRIcopyHeader(src, coeff);
  coeff->outside_value = src->outside_value;
}

} // namespace

MRI_BSPLINE *MRIallocBSpline(int width, int height, int depth, int nframes) {
  // The non-throwing new lets a failed allocation reach the same error exit as a failed
  // coefficient volume.
  MRI_BSPLINE *b = new (std::nothrow) MRI_BSPLINE();
  if (b)
    b->coeff = MRIallocSequence(width, height, depth, MRI_FLOAT, nframes);
  if (!b || !b->coeff)
    ErrorExit(ERROR_OUT_OF_MEMORY, "MRIalloc: could not allocate MRI_BSPLINE\n");
  b->degree = -1;
  b->srctype = -1;
  b->allow_negative = 0;
  return b;
}

int MRIfreeBSpline(MRI_BSPLINE **pbspline) {
  if (!pbspline || !*pbspline) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIfreeBSpline: null pointer\n");
    return ERROR_BAD_ARGUMENT;
  }
  MRI_BSPLINE *b = *pbspline;
  if (b->coeff)
    MRIfree(&b->coeff);
  // The caller's pointer is cleared afterwards, so a second call through it reports a bad argument
  // rather than freeing twice.
  delete b;
  *pbspline = nullptr;
  return ERROR_OK;
}

// Allocates whatever is missing and returns the object in use. A coefficient volume passed in is
// overwritten, but must already be float and match the source in size and frames.
MRI_BSPLINE *MRItoBSpline(const MRI *src, MRI_BSPLINE *bspline, int degree) {
  std::printf("MRItoBSpline degree %i\n", degree);
  if (!bspline) {
    bspline = MRIallocBSpline(src->width, src->height, src->depth, src->nframes);
    prepareCoefficients(src, bspline->coeff);
  } else if (!bspline->coeff) {
    bspline->coeff = MRIallocSequence(src->width, src->height, src->depth, MRI_FLOAT, src->nframes);
    if (!bspline->coeff)
      ErrorExit(ERROR_OUT_OF_MEMORY, "MRIalloc: could not allocate MRI_BSPLINE\n");
    prepareCoefficients(src, bspline->coeff);
  }
  MRI *coeff = bspline->coeff;
  if (coeff->type != MRI_FLOAT)
    fail("ERROR MRItoBSpline: BSpline Coeff MRI needs to be float!\n");
  bspline->degree = degree;
  bspline->allow_negative = 0;
  bspline->srctype = src->type;
  if (coeff->width != src->width || coeff->depth != src->depth || coeff->height != src->height ||
      coeff->nframes != src->nframes)
    fail("ERROR MRItoBSpline: BSPline Coeff MRI dimensions must be same as Source MRI!\n");
  checkDegree(degree);
  const double *poles = kPoles[degree].z;
  const long npoles = kPoles[degree].n;
  const int W = src->width, H = src->height, D = src->depth, F = src->nframes;

  int negative = 0;
  {
    // This pass runs even when W is 1, because it is also what copies the source into coeff for
    // the later passes.
    LineBuffers buffers(W, "ERROR MRItoBSpline: X Line allocation failed\n");
#pragma omp parallel for schedule(static, 1)                                                       \
    reduction(|                                                                                    \
              : negative) if (ROMP_if_parallel1(ROMP_LEVEL_LOW))
    for (int z = 0; z < D; z++) {
      double *line = buffers.line();
      for (int y = 0; y < H; y++)
        for (int f = 0; f < F; f++) {
          for (int x = 0; x < W; x++)
            line[x] = MRIgetVoxVal(src, x, y, z, f);
          // The scan has to precede the filter, which can produce negative coefficients from
          // non-negative voxels. The flag is private to each thread until the reduction, so a
          // thread stops scanning after its first hit.
          if (!negative)
            for (int x = 0; x < W; x++)
              if (line[x] < 0) {
                negative = 1;
                break;
              }
          if (W > 1)
            ConvertToInterpolationCoefficients(line, W, poles, npoles, kTolerance);
          setXLine(coeff, y, z, f, line);
        }
    }
  }
  bspline->allow_negative = negative;

  // Lines now come from coeff, not src, so the filters accumulate over the axes. Work is split by
  // slice, and each y line lies within one slice.
  if (H > 1) {
    LineBuffers buffers(H, "ERROR MRItoBSpline: Y Line allocation failed\n");
#pragma omp parallel for schedule(static, 1) if (ROMP_if_parallel1(ROMP_LEVEL_LOW))
    for (int z = 0; z < D; z++) {
      double *line = buffers.line();
      for (int x = 0; x < W; x++)
        for (int f = 0; f < F; f++) {
          for (int y = 0; y < H; y++)
            line[y] = MRIgetVoxVal(coeff, x, y, z, f);
          ConvertToInterpolationCoefficients(line, H, poles, npoles, kTolerance);
          setYLine(coeff, x, z, f, line);
        }
    }
  }

  // Lines along z cross all slices, so the work is split by y to keep threads on separate voxels.
  if (D > 1) {
    LineBuffers buffers(D, "ERROR MRItoBSpline: Z Line allocation failed\n");
#pragma omp parallel for schedule(static, 1) if (ROMP_if_parallel1(ROMP_LEVEL_LOW))
    for (int y = 0; y < H; y++) {
      double *line = buffers.line();
      for (int x = 0; x < W; x++)
        for (int f = 0; f < F; f++) {
          for (int z = 0; z < D; z++)
            line[z] = MRIgetVoxVal(coeff, x, y, z, f);
          ConvertToInterpolationCoefficients(line, D, poles, npoles, kTolerance);
          setZLine(coeff, x, y, f, line);
        }
    }
  }
  return bspline;
}

int MRIsampleBSpline(const MRI_BSPLINE *bspline, double x, double y, double z, int frame,
                     double *val) {
  const MRI *coeff = bspline->coeff;
  // A bad frame is treated like a point outside the volume: the caller gets outside_value and the
  // same return code 0.
  if (frame < 0 || frame >= coeff->nframes || MRIindexNotInVolume(coeff, x, y, z) == 1) {
    *val = coeff->outside_value;
    return 0;
  }
  const int degree = bspline->degree;
  int xi[kMaxDegree + 1], yi[kMaxDegree + 1], zi[kMaxDegree + 1];
  double xw[kMaxDegree + 1], yw[kMaxDegree + 1], zw[kMaxDegree + 1];
  const int nx = axisTerms(degree, x, coeff->width, xi, xw);
  const int ny = axisTerms(degree, y, coeff->height, yi, yw);
  const int nz = axisTerms(degree, z, coeff->depth, zi, zw);
  double value;
  // Four terms on each axis means degree 3 with no single-voxel axis. A one-slice volume has nz =
  // 1 and takes the general path.
  if (coeff->contiguous && nx == ny && ny == nz && nx == 4)
    value = gatherBlock<4>(coeff, frame, xi, xw, yi, yw, zi, zw);
  else
    value = gather(coeff, frame, nx, xi, xw, ny, yi, yw, nz, zi, zw);
  // A spline can undershoot near sharp edges, so negative results are cut to 0 when the source had
  // no negative voxel.
  if (!bspline->allow_negative && value < 0)
    value = 0;
  *val = value;
  return 0;
}
