// Stacked autoencoder files, the forward pass and the weights as volumes.
#include "autoencoder.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bfileio.h"
#include "fio.h"
#include "gca_stream.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "utils.h"

namespace {

// Bytes left in a plain stream from its position.
int64_t bytesLeft(FILE *fp) {
  // Any failure gives 0, for instance on a pipe, where ftell returns -1. readMatrix then refuses
  // every matrix, since even an empty one would need its 12 header bytes.
  struct stat st;
  const long at = std::ftell(fp);
  if (at < 0 || fstat(fileno(fp), &st) != 0)
    return 0;
  return static_cast<int64_t>(st.st_size) - at;
}

// Takes the addresses of the pointers because MatrixFree is handed one. Null entries are skipped,
// which lets freeLayer run on a layer whose training matrices were never made.
void freeMatrices(std::initializer_list<MATRIX **> ms) {
  for (MATRIX **m : ms)
    if (*m)
      MatrixFree(m);
}

// Frees what one layer owns and the layer itself, but neither follows nor repairs prev and next. A
// caller must save next first, and must not leave a neighbour pointing at the freed layer. It
// counts on the calloc in AEalloc, which makes unset members null.
void freeLayer(AE *ae) {
  freeMatrices({&ae->m_input_to_hidden, &ae->v_output_bias, &ae->v_hidden_bias,
                &ae->m_hidden_to_output, &ae->v_hidden_net, &ae->v_hidden, &ae->v_input,
                &ae->v_output, &ae->v_error, &ae->m_grad_input_to_hidden,
                &ae->m_grad_hidden_to_output, &ae->v_grad_hidden_bias, &ae->v_grad_output_bias,
                &ae->m_previous_step_input_to_hidden, &ae->m_previous_step_hidden_to_output,
                &ae->v_previous_step_hidden_bias, &ae->v_previous_step_output_bias});
  std::free(ae->permutation);
  std::free(ae->saved_inputs);
  std::free(ae->average_act);
  std::free(ae->hidden_class_labels);
  std::free(ae);
}

// The layer's one-line summary of a one-input network, or every vector and
// matrix.
void dumpMatrix(const char *name, const MATRIX *m) {
  std::printf("%s\n", name);
  MatrixPrint(stdout, m);
}

// Divides a vector by its Euclidean length.
void normalise(MATRIX *v) {
  // The sum is kept in double and a vector of zeros is left as it is, which avoids dividing by 0.
  // For example, (3, 4) has length 5 and becomes (0.6, 0.8).
  double len = 0;
  for (int i = 1; i <= v->rows; i++)
    len += double(v->rptr[i][1]) * v->rptr[i][1];
  len = std::sqrt(len);
  if (len > 0)
    for (int i = 1; i <= v->rows; i++)
      v->rptr[i][1] = static_cast<float>(v->rptr[i][1] / len);
}

int layerInputs(const AE *ae) { return ae->m_input_to_hidden->cols; }
int layerHidden(const AE *ae) { return ae->m_input_to_hidden->rows; }

// The result is always false, so a reader can report and give up in one return statement. Readers
// that return a pointer put nullptr after it with the comma operator.
bool fail(const char *fmt, ...) KQ_PRINTF(1, 2);
bool fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kq::detail::reportBadFile(nullptr, nullptr, fmt, ap);
  va_end(ap);
  return false;
}

// The header of the next binary matrix, the stream left where it was.
bool peekShape(FILE *fp, int *type, int *rows, int *cols) {
  const long at = std::ftell(fp);
  const bool ok = freadIntEx(type, fp) == 1 && freadIntEx(rows, fp) == 1 &&
                  freadIntEx(cols, fp) == 1;
  // The position is restored even after a short read. MatrixReadFrom reads the same header again,
  // so it has to start at the type field.
  std::fseek(fp, at, SEEK_SET);
  return ok;
}

// A new real matrix read from the stream, checked against the file; a
// shape of 0 means any.
MATRIX *readMatrix(FILE *fp, int wantRows, int wantCols, const char *what) {
  // The shape is judged from the peeked header before anything is allocated, so a damaged row or
  // column count cannot ask for a huge matrix. The caller owns the result, and null means the
  // matrix was refused or could not be read.
  int type, rows, cols;
  if (!peekShape(fp, &type, &rows, &cols))
    return fail("AEread: the file ends before %s", what), nullptr;
  if (type != MATRIX_TYPE_REAL || rows < 1 || cols < 1 || (wantRows && rows != wantRows) ||
      (wantCols && cols != wantCols))
    return fail("AEread: %s is a %d x %d matrix of type %d, not a real %d x %d one", what, rows,
                cols, type, wantRows, wantCols),
           nullptr;
  // Each element takes 8 bytes in the file and the header three 4-byte integers, so a 3 x 2 matrix
  // needs 60 bytes. The product is formed in double because rows * cols could overflow an int.
  if (double(rows) * cols * 8 + 12 > double(bytesLeft(fp)))
    return fail("AEread: a %d x %d %s cannot be in the rest of the file", rows, cols, what),
           nullptr;
  MATRIX *m = MatrixReadFrom(fp, nullptr);
  // A stream error or end of file during the read means the elements are incomplete, so the matrix
  // is dropped. The return below relies on MatrixFree setting m to null.
  if (m && (std::ferror(fp) || std::feof(fp))) {
    MatrixFree(&m);
    fail("AEread: the file ends inside %s", what);
  }
  return m;
}

// Reads into an existing matrix of the layer; false (reported) when the
// file's matrix has another shape or is cut short.
bool readInto(FILE *fp, MATRIX *m, const char *what) {
  // The data goes through a temporary matrix, so m keeps its old contents and its storage when the
  // read is refused. The wanted shape is that of m, which must therefore be allocated already.
  MATRIX *read = readMatrix(fp, m->rows, m->cols, what);
  if (!read)
    return false;
  MatrixCopy(read, m);
  MatrixFree(&read);
  return true;
}

} // namespace

// Makes one layer with small random weights and unit-length random biases, and appends it to prev
// when one is given. The gradient, previous-step and error matrices stay null. The caller owns the
// layer unless it is reached through a chain that SAEfree releases.
AE *AEalloc(AE *prev, int ninputs, int nhidden, int noutputs) {
  if (ninputs < 1 || nhidden < 1 || noutputs < 1) {
    errno = 0;
    ErrorPrintf(ERROR_NO_SUCH_FILE, "AEaalloc(%d, %d): could not alloc ae", ninputs, nhidden);
    return nullptr;
  }
  AE *ae = static_cast<AE *>(std::calloc(1, sizeof(AE)));
  if (!ae) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "AEaalloc(%d, %d): could not alloc ae", ninputs, nhidden);
    return nullptr;
  }
  ae->v_output = MatrixAlloc(noutputs, 1, MATRIX_TYPE_REAL);
  ae->v_input = MatrixAlloc(ninputs, 1, MATRIX_TYPE_REAL);
  // Rows are the destination units and columns the source units, so an nhidden x ninputs matrix
  // times the ninputs x 1 input gives the nhidden x 1 net input. The output weights follow the
  // same rule.
  ae->m_input_to_hidden = MatrixAlloc(nhidden, ninputs, MATRIX_TYPE_REAL);
  ae->m_hidden_to_output = MatrixAlloc(noutputs, nhidden, MATRIX_TYPE_REAL);
  ae->v_hidden_bias = MatrixAlloc(nhidden, 1, MATRIX_TYPE_REAL);
  ae->hidden_class_labels = static_cast<int *>(std::calloc(nhidden, sizeof(int)));
  ae->v_hidden_net = MatrixAlloc(nhidden, 1, MATRIX_TYPE_REAL);
  ae->v_hidden = MatrixAlloc(nhidden, 1, MATRIX_TYPE_REAL);
  ae->v_output_bias = MatrixAlloc(noutputs, 1, MATRIX_TYPE_REAL);
  ae->permutation = static_cast<int *>(std::calloc(ninputs, sizeof(int)));
  ae->saved_inputs = static_cast<double *>(std::calloc(ninputs, sizeof(double)));
  if (!ae->hidden_class_labels || !ae->permutation || !ae->saved_inputs) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "AEaalloc(%d, %d): could not alloc hidden class labels",
                ninputs, nhidden);
    freeLayer(ae);
    return nullptr;
  }
  ae->average_act = static_cast<double *>(std::calloc(nhidden, sizeof(double)));
  if (!ae->average_act)
    ErrorExit(ERROR_OUT_OF_MEMORY, "AEalloc: could not allocate average_act");
  // Linking comes after the allocations that can return null, so prev never points at a layer that
  // freeLayer has released.
  ae->prev = prev;
  if (prev)
    prev->next = ae;
  for (int i = 1; i <= ninputs; i++)
    for (int h = 1; h <= nhidden; h++) {
      // Two numbers are drawn for each weight and only the second is kept. Removing the unused
      // draw would shift the random sequence and change the later weights and biases for a given
      // seed.
      randomNumber(-1.0, 1.0);
      ae->m_input_to_hidden->rptr[h][i] = static_cast<float>(randomNumber(-0.1, 0.1));
    }
  for (int h = 1; h <= nhidden; h++)
    for (int o = 1; o <= noutputs; o++) {
      randomNumber(-1.0, 1.0);
      ae->m_hidden_to_output->rptr[o][h] = static_cast<float>(randomNumber(-0.1, 0.1));
    }
  for (int h = 1; h <= nhidden; h++)
    ae->v_hidden_bias->rptr[h][1] = static_cast<float>(randomNumber(-1.0, 1.0));
  // With a single hidden unit this turns any nonzero bias into 1 or -1, whatever was drawn.
  normalise(ae->v_hidden_bias);
  for (int o = 1; o <= noutputs; o++)
    ae->v_output_bias->rptr[o][1] = static_cast<float>(randomNumber(-1.0, 1.0));
  normalise(ae->v_output_bias);
  return ae;
}

// Reads one layer in the fixed order of the file: input weights, output biases, hidden biases,
// output weights, the input, hidden and output vectors, then the patch width. The first two
// matrices give all three layer sizes, and the later ones must agree with them. Returns null on
// failure, with prev unchanged.
AE *AEread(FILE *fp, AE *prev) {
  // One byte is read and pushed back to tell a clean end of the file from a matrix that is cut
  // short. The clean end returns null without a message, and SAEread does the reporting.
  const int c = std::fgetc(fp);
  if (c == EOF)
    return nullptr;
  std::ungetc(c, fp);
  MatrixPtr toHidden(readMatrix(fp, 0, 0, "the input-to-hidden weights"));
  if (!toHidden)
    return nullptr;
  const int I = toHidden->cols, H = toHidden->rows;
  MatrixPtr outBias(readMatrix(fp, 0, 1, "the output biases"));
  if (!outBias)
    return nullptr;
  const int O = outBias->rows;
  // The five matrices and the patch width that follow must fit in the file
  // before the layer is made.
  const double rest = 8.0 * (H + double(O) * H + I + H + O) + 5 * 12 + 4;
  if (rest > double(bytesLeft(fp))) {
    fail("AEread: a layer of %d inputs, %d hidden units and %d outputs cannot be in the rest of "
         "the file",
         I, H, O);
    return nullptr;
  }
  // The layer is made with no predecessor because AEalloc would set prev->next at once, and a
  // later read failure would leave that pointer dangling.
  AE *ae = AEalloc(nullptr, I, H, O);
  if (!ae)
    return nullptr;
  MatrixCopy(toHidden.get(), ae->m_input_to_hidden);
  MatrixCopy(outBias.get(), ae->v_output_bias);
  const bool ok = readInto(fp, ae->v_hidden_bias, "the hidden biases") &&
                  readInto(fp, ae->m_hidden_to_output, "the hidden-to-output weights") &&
                  readInto(fp, ae->v_input, "the input vector") &&
                  readInto(fp, ae->v_hidden, "the hidden vector") &&
                  readInto(fp, ae->v_output, "the output vector");
  if (!ok || freadIntEx(&ae->ksize, fp) != 1) {
    if (ok)
      fail("AEread: the file ends before the patch width");
    freeLayer(ae);
    return nullptr;
  }
  ae->prev = prev;
  if (prev)
    prev->next = ae;
  return ae;
}

SAE *SAEalloc(int whalf, int nframes, int flags, double hidden_ratio) {
  // The window is 2 * whalf + 1 voxels wide, and flat when the 2D flag is set. With whalf = 1 and
  // 2 frames, a 2D window has 3 * 3 * 2 = 18 inputs and a 3D one has 54.
  const int64_t c = 2 * int64_t(whalf) + 1;
  const int64_t I = c * c * ((flags & AUTOENCODER_2D) ? 1 : c) * nframes;
  const double hidden = std::round(I * hidden_ratio);
  // Writing the test as !(hidden >= 1) also refuses a NaN ratio, which hidden < 1 would let
  // through. The upper limits keep the narrowing to int below in range.
  if (whalf < 0 || nframes < 1 || I > INT_MAX || !(hidden >= 1) || hidden > INT_MAX) {
    errno = 0;
    ErrorPrintf(ERROR_NO_SUCH_FILE, "SAEalloc: a window of half width %d over %d frames with "
                "ratio %g makes no network", whalf, nframes, hidden_ratio);
    return nullptr;
  }
  const int H = nint(I * hidden_ratio);
  const int O = (flags & AUTOENCODER_SINGLE_OUTPUT) ? 1 : static_cast<int>(I);
  std::printf("allocating SAE with inputs/hidden %d/%d\n", static_cast<int>(I), H);
  SAE *sae = static_cast<SAE *>(std::calloc(1, sizeof(SAE)));
  if (!sae) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "SAEalloc: could not allocate sae");
    return nullptr;
  }
  sae->flags = flags;
  sae->whalf = whalf;
  sae->nframes = nframes;
  sae->hidden_ratio = hidden_ratio;
  sae->nlevels = 1;
  initVolGeom(&sae->vg);
  sae->first = AEalloc(nullptr, static_cast<int>(I), H, O);
  if (!sae->first) {
    std::free(sae);
    return nullptr;
  }
  // A window of one voxel is run at once on the inputs 0 and 1 and printed. SAEread reaches this
  // too, with the random weights that it replaces afterwards.
  if (whalf == 0) {
    for (float v : {0.0f, 1.0f}) {
      sae->first->v_input->rptr[1][1] = v;
      SAEactivateNetwork(sae);
      AEdump(sae->first);
    }
  }
  return sae;
}

int SAEfree(SAE **psae) {
  if (!psae || !*psae)
    return 0;
  // The caller's pointer is cleared first, so a second call does nothing. In the loop, next is
  // taken before freeLayer because the layer that holds it is gone afterwards.
  SAE *sae = *psae;
  *psae = nullptr;
  for (AE *ae = sae->first; ae;) {
    AE *next = ae->next;
    freeLayer(ae);
    ae = next;
  }
  std::free(sae);
  return 0;
}

// Reads a text header line, the volume geometry and then nlevels binary layers. Either the whole
// chain is returned, owned by the caller, or null.
SAE *SAEread(const char *fname) {
  FILE *fp = std::fopen(fname, "rb");
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_NO_SUCH_FILE, "SAEread(%s): could not open file", fname);
    return nullptr;
  }
  FilePtr owner(fp);
  // Values the line does not give keep these.
  int whalf = 0, nlevels = 1, flags = 0, nframes = 1;
  double ratio = 1;
  // A short header line only draws a warning, and the values not read keep their defaults. The
  // checks below then judge the mixture.
  if (std::fscanf(fp, "%d %d %lf %d %d\n", &whalf, &nlevels, &ratio, &flags, &nframes) != 5)
    std::fprintf(stderr,
                 "File(%s) Warning: expected number of values to read does not match those read\n",
                 fname);
  // The first layer's weights (H x I doubles) must be in the file before
  // the network is made.
  const double c = 2.0 * whalf + 1;
  const double inputs = c * c * ((flags & AUTOENCODER_2D) ? 1 : c) * nframes;
  if (whalf < 0 || nframes < 1 || nlevels < 1 || !std::isfinite(ratio) || !(ratio > 0) ||
      8.0 * inputs * std::round(inputs * ratio) > double(bytesLeft(fp))) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "SAEread(%s): the header (half width %d, %d layers, ratio %g, %d frames) "
                "describes no network the file can hold",
                fname, whalf, nlevels, ratio, nframes);
    return nullptr;
  }
  SAE *sae = SAEalloc(whalf, nframes, flags, ratio);
  if (!sae)
    return nullptr;
  readVolGeom(fp, &sae->vg);
  sae->nlevels = nlevels;
  // The random first layer from SAEalloc is replaced by the one in the file. Its sizes come from
  // the stored matrices and are not compared with the header here; SAEinputWeightsToMRI checks the
  // input count before it indexes by window. If the read fails, first becomes null and SAEfree has
  // no layers to walk.
  AE *first = AEread(fp, nullptr);
  freeLayer(sae->first);
  sae->first = first;
  AE *last = first;
  for (int l = 1; last && l < nlevels; l++) {
    AE *ae = AEread(fp, last);
    if (ae)
      std::printf("layer %d read with %d hidden units\n", l + 1, layerHidden(ae));
    last = ae;
  }
  if (!last) {
    // A layer the header names is missing: the network is refused rather
    // than left with a gap.
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "SAEread(%s): the file does not hold its %d layers", fname,
                nlevels);
    SAEfree(&sae);
    return nullptr;
  }
  return sae;
}

// Runs this layer and, by recursion, the deeper ones: encode, let the next layer reconstruct the
// hidden vector, then decode. The result is the layer's own v_output, so the caller must not free
// it, and the next activation overwrites it.
MATRIX *AEactivateLayer(AE *ae, MATRIX *input) {
  if (!MatrixCopy(input, ae->v_input))
    return nullptr;
  const int I = layerInputs(ae);
  int n = 0;
  if (ae->input_dropout > 0) {
    // Dropout silences the first n entries of a fresh permutation; 10 inputs at 0.3 lose 3. The
    // permutation counts from 0 and matrix rows from 1, hence the + 1. Values are saved by their
    // place in the permutation, not by input number, so the restoring loop must use the same
    // order.
    n = std::min(nint(I * ae->input_dropout), I);
    compute_permutation(I, ae->permutation);
    for (int i = 0; i < n; i++) {
      float &v = ae->v_input->rptr[ae->permutation[i] + 1][1];
      ae->saved_inputs[i] = v;
      v = 0;
    }
  }
  MatrixMultiply(ae->m_input_to_hidden, ae->v_input, ae->v_hidden_net);
  // The inputs go back only after the multiplication, so the dropped ones add nothing to the net
  // input while v_input ends up complete again.
  for (int i = 0; i < n; i++)
    ae->v_input->rptr[ae->permutation[i] + 1][1] = static_cast<float>(ae->saved_inputs[i]);
  MatrixAdd(ae->v_hidden_net, ae->v_hidden_bias, ae->v_hidden_net);
  // The logistic function maps the net input to between 0 and 1, with a net input of 0 giving 0.5.
  // The output below has no such step and stays linear.
  for (int h = 1; h <= ae->v_hidden->rows; h++)
    ae->v_hidden->rptr[h][1] =
        static_cast<float>(1.0 / (1.0 + std::exp(-double(ae->v_hidden_net->rptr[h][1]))));
  // The hidden vector is replaced by what the deeper layers make of it, so v_output is decoded
  // from that reconstruction. After the call, v_hidden no longer holds this layer's own activation
  // when there is a next layer.
  if (ae->next) {
    if (!AEactivateLayer(ae->next, ae->v_hidden) || !MatrixCopy(ae->next->v_output, ae->v_hidden))
      return nullptr;
  }
  MatrixMultiply(ae->m_hidden_to_output, ae->v_hidden, ae->v_output);
  MatrixAdd(ae->v_output, ae->v_output_bias, ae->v_output);
  return ae->v_output;
}

// The input is whatever the first layer's v_input holds, so the caller must fill that vector
// before calling.
MATRIX *SAEactivateNetwork(SAE *sae) { return AEactivateLayer(sae->first, sae->first->v_input); }

void AEdump(AE *ae) {
  if (layerInputs(ae) == 1) {
    const float in = ae->v_input->rptr[1][1], out = ae->v_output->rptr[1][1];
    std::printf("f(I=%2.2f * wij=%2.2f + bj=%2.2f = %2.2f) = %2.2f * wjk=%2.2f + bk=%2.2f = %2.2f, "
                "E=%2.2f\n",
                in, ae->m_input_to_hidden->rptr[1][1], ae->v_hidden_bias->rptr[1][1],
                ae->v_hidden_net->rptr[1][1], ae->v_hidden->rptr[1][1],
                ae->m_hidden_to_output->rptr[1][1], ae->v_output_bias->rptr[1][1], out, out - in);
    return;
  }
  dumpMatrix("v_input", ae->v_input);
  dumpMatrix("v_output", ae->v_output);
  dumpMatrix("v_error", ae->v_error);
  dumpMatrix("v_hidden_bias", ae->v_hidden_bias);
  dumpMatrix("v_hidden_net", ae->v_hidden_net);
  dumpMatrix("v_hidden", ae->v_hidden);
  dumpMatrix("m_input_to_hidden", ae->m_input_to_hidden);
  dumpMatrix("v_output_bias", ae->v_output_bias);
  dumpMatrix("m_hidden_to_output", ae->m_hidden_to_output);
}

// Lays out the first layer's weights as images, one frame for each pair of hidden unit and input
// frame. A null mri gets a new volume; a given one may be larger than needed, and its surplus
// voxels are left alone.
MRI *SAEinputWeightsToMRI(SAE *sae, MRI *mri) {
  const AE *ae = sae->first;
  const int c = 2 * sae->whalf + 1, D = (sae->flags & AUTOENCODER_2D) ? 1 : c;
  const int H = layerHidden(ae), F = sae->nframes;
  // The weights are indexed by window position below, so the input count must match the window
  // exactly. The 64-bit products keep the comparison itself from overflowing.
  if (int64_t(c) * c * D * F != layerInputs(ae) || int64_t(H) * F > INT_MAX) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "SAEinputWeightsToMRI: %d inputs do not make a %d-wide window over %d frames",
                layerInputs(ae), c, F);
    return nullptr;
  }
  if (!mri) {
    mri = MRIallocSequence(c, c, D, MRI_FLOAT, H * F);
  } else if (mri->width < c || mri->height < c || mri->depth < D || mri->nframes < H * F ||
             !mri->rows) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "SAEinputWeightsToMRI: the volume cannot hold the weights");
    return nullptr;
  }
  for (int h = 0; h < H; h++)
    for (int f = 0; f < F; f++)
      for (int x = 0; x < c; x++)
        for (int y = 0; y < c; y++)
          for (int z = 0; z < D; z++)
            MRIsetVoxVal(mri, x, y, z, h * F + f,
                         ae->m_input_to_hidden->rptr[h + 1][1 + ((f * c + x) * c + y) * D + z]);
  return mri;
}

namespace {

// Voxel sizes, axes and centre of a usable geometry into mri; its grid
// stays its own.
void takeGeometry(MRI *mri, const VOL_GEOM *vg) {
  const float v[] = {vg->xsize, vg->ysize, vg->zsize, vg->x_r, vg->x_a, vg->x_s, vg->y_r, vg->y_a,
                     vg->y_s,   vg->z_r,   vg->z_a,   vg->z_s, vg->c_r, vg->c_a, vg->c_s};
  bool ok = vg->xsize > 0 && vg->ysize > 0 && vg->zsize > 0;
  for (float f : v)
    ok = ok && std::isfinite(f);
  // The determinant of the three axis vectors is near 0 when they do not span space, as when two
  // are parallel. The negated comparison also turns away NaN.
  const double det = double(vg->x_r) * (double(vg->y_a) * vg->z_s - double(vg->y_s) * vg->z_a) -
                     double(vg->y_r) * (double(vg->x_a) * vg->z_s - double(vg->x_s) * vg->z_a) +
                     double(vg->z_r) * (double(vg->x_a) * vg->y_s - double(vg->x_s) * vg->y_a);
  if (!ok || !(std::fabs(det) > 1e-6))
    return;
  // The geometry is tried on a header-only volume first, so mri is not changed at all when its
  // matrix has no inverse.
  MriPtr probe(MRIallocHeader(mri->width, mri->height, mri->depth, MRI_FLOAT, 1));
  MRIcopyVolGeomToMRI(probe.get(), vg);
  MRIreInitCache(probe.get());
  if (!probe->r_to_i)
    return; // a voxel-to-RAS matrix that cannot be inverted
  MRIcopyVolGeomToMRI(mri, vg);
  mri->ras_good_flag = 1;
  MRIreInitCache(mri);
}

} // namespace

namespace {

// The rendering of layer ae (after the first) from P, the rendering of the
// layer before it; null (reported) when its inputs cannot cover its patches.
MRI *projectLayer(const SAE *sae, const AE *ae, int layer, const MRI *P) {
  const AE *prev = ae->prev;
  const int k = ae->ksize, w = P->width, Hp = layerHidden(prev), H = layerHidden(ae);
  // Every patch position of every previous hidden unit names an input.
  if (k < 1 || int64_t(Hp) * k * k > layerInputs(ae) || P->nframes < Hp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "SAElayerWeightsToMRI: layer %d has %d inputs, too few for %d units and patch "
                "width %d",
                layer, layerInputs(ae), Hp, k);
    return nullptr;
  }
  // For an odd width this is w + k - 1, the size covered by sliding a patch over P: w = 5 and k =
  // 3 give 7. An even width comes out one smaller, which the clamping below absorbs.
  const int s = ((w - 1) / 2) * 2 + k;
  MRI *out = MRIallocSequence(s, s, 1, MRI_FLOAT, H);
  takeGeometry(out, &sae->vg);
  std::vector<int> count(size_t(s) * s);
  std::vector<float> sum(size_t(s) * s);
  const int pw = P->width, ph = P->height;
  for (int h = 0; h < H; h++) {
    std::fill(count.begin(), count.end(), 0);
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float *weights = ae->m_input_to_hidden->rptr[h + 1];
    for (int j = 0; j < Hp; j++)
      for (int x0 = 0; x0 < k; x0++)
        for (int y0 = 0; y0 < k; y0++) {
          // Inputs are grouped by previous hidden unit, then by patch row x0, with y0 fastest.
          // With k = 3, unit 1 at (0, 2) has offset 11 and so column 12.
          const float wt = weights[1 + (j * k + x0) * k + y0];
          for (int px = 0; px < pw; px++)
            for (int py = 0; py < ph; py++) {
              // With w = 6 and k = 3, s is 7 but x0 + px reaches 7, one past the last index, so
              // that contribution is added to cell 6.
              const int xo = std::min(x0 + px, s - 1), yo = std::min(y0 + py, s - 1);
              sum[size_t(xo) * s + yo] += MRIgetVoxVal(P, px, py, 0, j) * wt;
              count[size_t(xo) * s + yo]++;
            }
        }
    for (int x = 0; x < s; x++)
      for (int y = 0; y < s; y++) {
        // Cells near the middle are hit by more patch offsets than those at the border. Dividing
        // by the number of hits gives a mean, so overlap alone does not make the centre brighter.
        const int n = count[size_t(x) * s + y];
        MRIsetVoxVal(out, x, y, 0, h, n > 0 ? sum[size_t(x) * s + y] / n : 0.0f);
      }
  }
  return out;
}

} // namespace

// Layers count from 0, so layer 0 is the plain input weights and the largest accepted value is
// nlevels - 1. The caller owns the returned volume.
MRI *SAElayerWeightsToMRI(SAE *sae, int layer) {
  if (layer >= sae->nlevels)
    ErrorExit(ERROR_BAD_ARGUMENT, "CSAlayerWeightsToMRI: invalid layer %d (%d encoders)\n", layer,
              sae->nlevels);
  // Each layer is projected through the rendering of the one before it,
  // from the first layer up.
  MriPtr P(SAEinputWeightsToMRI(sae, nullptr));
  const AE *ae = sae->first;
  for (int l = 1; l <= layer && P; l++) {
    ae = ae->next;
    // projectLayer finishes reading the old rendering before reset frees it. A null result ends
    // the loop and is what the caller receives.
    P.reset(projectLayer(sae, ae, l, P.get()));
  }
  return P.release();
}

MRI *SAEreadAsMRI(const char *fname, int layer) {
  SAE *sae = SAEread(fname);
  if (!sae) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIread(%s): could not read autoencoder\n", fname);
    return nullptr;
  }
  // The rendering is a newly allocated volume with its own copy of the weights, so the network can
  // be freed before it is returned. A null rendering is passed on after the same clean-up.
  MRI *mri = SAElayerWeightsToMRI(sae, layer);
  SAEfree(&sae);
  return mri;
}
