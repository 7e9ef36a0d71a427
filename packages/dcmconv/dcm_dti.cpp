// Diffusion table of a converted series.
#include "dcm_dti.h"

#include <strings.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_gzip.h"
#include "dcm_header.h"
#include "dcm_notes.h"
#include "dcm_result.h"

namespace {

// Sort keys of the volumes while nii_saveDTI orders them.
const double *gBvals = nullptr;

// The environment is read again on each call, and nothing but the exact lower-case value "yes"
// turns the traces on.
bool bvecDebug() {
  const char *v = getenv("DCMCONVKQWRAPPER_DEBUG");
  return v && strcmp(v, "yes") == 0;
}

bool startsWithHFS(const char *text) { return strncasecmp(text, "HFS", 3) == 0; }

// +0 in place of -0 (and of a component that is exactly zero).
float plusZero(float v) { return v == 0.0f ? 0.0f : v; }

// The sign change is unconditional; index only limits the debug trace to the first six volumes. A
// zero component becomes -0 here, which is why most callers test against FLT_EPSILON first.
void flipComponent(TDTI &e, int col, int index, const char *what) {
  const float old = e.V[col];
  e.V[col] = -old;
  if (index < 6 && bvecDebug())
    printf("nii_saveDTI() (BVECS_DEBUG) %s flip bvecs sign column %d: %f => %f\n", what, col, old,
           e.V[col]);
}

// Writes one table as ".bval" (one line) and ".bvec" (x, y and z lines),
// every value followed by sep. 0, or 1 when a file could not be written
// (reported by the writer; nothing is left under its name).
int writeTables(const char *pathoutname, const std::vector<TDTI> &t, bool negateX, char sep) {
  std::string bval, bvec;
  char buf[64];
  for (const TDTI &e : t) {
    // %g keeps six significant digits, and the separator also follows the last value of a line.
    snprintf(buf, sizeof buf, "%g%c", plusZero(e.V[0]), sep);
    bval += buf;
  }
  bval += "\n";
  for (int c = 1; c <= 3; ++c) {
    for (const TDTI &e : t) {
      const float v = c == 1 && negateX ? -e.V[c] : e.V[c];
      snprintf(buf, sizeof buf, "%g%c", plusZero(v), sep);
      bvec += buf;
    }
    bvec += "\n";
  }
  const std::string base = pathoutname;
  const TDcmPiece pv = {bval.data(), bval.size()}, pc = {bvec.data(), bvec.size()};
  // Both files are attempted before either status is looked at, so a failed ".bval" does not keep
  // the ".bvec" from being written.
  const int bvalStatus = dcmWritePlain((base + ".bval").c_str(), &pv, 1);
  const int bvecStatus = dcmWritePlain((base + ".bvec").c_str(), &pc, 1);
  return bvalStatus != EXIT_SUCCESS || bvecStatus != EXIT_SUCCESS ? EXIT_FAILURE : EXIT_SUCCESS;
}

// Success never overwrites *saveStatus, so a failure noted earlier survives. A null saveStatus is
// accepted.
void noteFailure(int status, int *saveStatus) {
  if (status != EXIT_SUCCESS && saveStatus)
    *saveStatus = status;
}

// Replaces the table in the global result record, which owns it as a malloc block. The copy is
// made before the old table is released, so a failed allocation leaves the old table and its count
// in place. An empty table is stored as a null pointer with count 0.
void storeInResult(const std::vector<TDTI> &t) {
  MRIKQSTRUCT *r = nii_getMrikqStruct();
  TDTI *copy = nullptr;
  if (!t.empty()) {
    copy = static_cast<TDTI *>(malloc(sizeof(TDTI) * t.size()));
    if (!copy) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Unable to allocate memory for the diffusion table\n");
      return;
    }
    memcpy(copy, t.data(), sizeof(TDTI) * t.size());
  }
  free(r->bTable);
  r->bTable = copy;
  r->bTableCount = static_cast<int>(t.size());
}

// The series is flagged diffusion but carries no direction: all volumes b=0.
bool isDiffusionWithoutGradients(const TDICOMdata &d, int n, int nConvert) {
  // Past this test there is one file with at most one table entry.
  if (!d.isDiffusion || d.isDerived || n > 1 || nConvert >= 2)
    return false;
  // A single entry still counts as b=0 up to 50: one with b=1000 gives false, while one with b=0,
  // or no entry at all, gives true.
  return !(n == 1 && d.CSA.dtiV[0] > 50);
}

void saveAllZero(const char *pathoutname, TDCMopts opts, int numVol, int *saveStatus) {
  if (opts.verbosity > 0) {
    printf("Diffusion image without gradients: assuming %d volume B=0 series\n", numVol);
    printf("save bval and bvec for allB0 is true\n");
  }
  // A negative count cast to size_t would ask for a huge vector, so it becomes an empty table
  // instead.
  std::vector<TDTI> zero(numVol > 0 ? static_cast<size_t>(numVol) : 0);
  for (TDTI &e : zero)
    e.V[0] = e.V[1] = e.V[2] = e.V[3] = 0;
  if (opts.isInMemoryOnly) {
    storeInResult(zero);
    return;
  }
  noteFailure(writeTables(pathoutname, zero, false, opts.isCreateBIDS ? ' ' : '\t'), saveStatus);
}

} // namespace

bool isAllZeroFloat(float v1, float v2, float v3) {
  return isSameFloatGE(v1, 0.0f) && isSameFloatGE(v2, 0.0f) && isSameFloatGE(v3, 0.0f);
}

// True for a b-value without a direction, as trace and ADC images have: {1000, 0, 0, 0} gives
// true, a plain reference volume {0, 0, 0, 0} gives false.
bool isADCnotDTI(TDTI bvec) {
  return !isSameFloat(bvec.V[0], 0.0f) && isSameFloat(bvec.V[1], 0.0f) &&
         isSameFloat(bvec.V[2], 0.0f) && isSameFloat(bvec.V[3], 0.0f);
}

// Compares two volume indices by their keys. qsort passes no context, so the keys come through
// gBvals, which must point to the key array for as long as the sort runs; two sorts cannot
// overlap.
int cmp_bvals(const void *a, const void *b) {
  const int ia = *static_cast<const int *>(a), ib = *static_cast<const int *>(b);
  const double ka = gBvals[ia], kb = gBvals[ib];
  // A total order even with NaN keys (they sort last), ties by incoming index.
  const bool na = std::isnan(ka), nb = std::isnan(kb);
  if (!na && !nb && ka != kb)
    return ka < kb ? -1 : 1;
  if (na != nb)
    return na ? 1 : -1;
  // qsort is not stable, so equal keys need this to keep their incoming order.
  return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

// Makes output volume i a copy of input volume volOrder[i], within the caller's buffer. Takes over
// volOrder, which must come from malloc and hold dim[4] entries, and frees it on failure too. Run
// it before removeADC: once dim[4] is lowered, an entry that names a later volume fails the range
// check and nothing is moved.
unsigned char *reorderVolumes(nifti_1_header *hdr, unsigned char *inImg, int *volOrder) {
  const int nVol = hdr->dim[4];
  const size_t volBytes =
      static_cast<size_t>(hdr->dim[1]) * hdr->dim[2] * hdr->dim[3] * (hdr->bitpix / 8);
  // Only the range is checked. Repeated entries are legal, because nii_saveDTI leaves them in the
  // tail when it moves ADC volumes out. A bitpix below 8 gives zero bytes per volume and is
  // refused.
  bool valid = nVol >= 1 && volBytes > 0;
  for (int i = 0; valid && i < nVol; ++i)
    valid = volOrder[i] >= 0 && volOrder[i] < nVol;
  unsigned char *copy = valid ? static_cast<unsigned char *>(malloc(volBytes * nVol)) : nullptr;
  if (!copy) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to reorder volumes\n");
    free(volOrder);
    return inImg;
  }
  // Reading from a full copy is what lets volumes be overwritten in any order, at the price of
  // twice the image memory for a moment.
  memcpy(copy, inImg, volBytes * nVol);
  for (int i = 0; i < nVol; ++i)
    memcpy(inImg + volBytes * i, copy + volBytes * volOrder[i], volBytes);
  free(copy);
  free(volOrder);
  return inImg;
}

// Drops the last numADC volumes by changing the header alone; the buffer keeps its size and
// address. The ADC volumes must therefore already be at the end. A count that would leave no
// volume changes nothing.
unsigned char *removeADC(nifti_1_header *hdr, unsigned char *inImg, int numADC) {
  if (numADC <= 0 || numADC >= hdr->dim[4])
    return inImg;
  hdr->dim[4] = static_cast<short>(hdr->dim[4] - numADC);
  // A single remaining volume makes the image 3-D: dim[4] of 2 less one ADC volume gives dim[4] =
  // 1 and dim[0] = 3.
  if (hdr->dim[4] < 2)
    hdr->dim[0] = 3;
  return inImg;
}

// Turns GE and Canon vectors, in place, to the image's axes and undoes b-value scaling held in the
// vector length. vx must hold d->CSA.numDti rows.
void geCorrectBvecs(TDICOMdata *d, int sliceDir, TDTI *vx, int isVerbose) {
  if (d->manufacturer != kMANUFACTURER_GE && d->manufacturer != kMANUFACTURER_CANON)
    return;
  // Series with this flag are left to siemensPhilipsCorrectBvecs, which accepts it for every
  // manufacturer; handling them here as well would transform them twice.
  if (d->isHasDiffusionVector)
    return;
  if (!d->isEPI && d->CSA.numDti == 1) {
    // A zero count tells nii_saveDTI to give up before it stores or writes a table.
    d->CSA.numDti = 0;
    return;
  }
  const int n = d->CSA.numDti;
  if (n <= 0)
    return;
  if (!startsWithHFS(d->patientPositionText)) {
    printf("GE DTI directions require head first supine acquisition\n");
    return;
  }
  bool isCol;
  if (d->phaseEncodingRC == 'C') {
    isCol = true;
  } else if (d->phaseEncodingRC == 'R') {
    isCol = false;
  } else {
    printf("Warning: ");
    printf("Unable to determine DTI gradients, 0018,1312 should be either R or C");
    return;
  }
  // One flag per axis, 1 meaning negate. For an axial column-encoded series with positive sliceDir
  // the steps below take (x, y, z) to (x, y, -z), then (x, -y, -z), and the last loop makes it
  // (-x, y, z).
  int flp[3] = {0, 0, 1};
  const int dir = abs(sliceDir);
  if (dir != 3)
    printf("Warning: Limited validation for non-Axial DTI: confirm gradient vector "
           "transformation.\n");
  if (dir == 1) {
    flp[0] = 1;
    flp[1] = 1;
    flp[2] = 0;
  } else if (dir == 2) {
    flp[0] = 0;
    flp[1] = 1;
    flp[2] = 1;
  } else if (dir != 3) {
    printf("Impossible GE slice orientation!");
  }
  // A reversed slice direction toggles the z flag whatever the plane, so an axial series goes from
  // 1 to 0.
  if (sliceDir < 0)
    flp[2] = 1 - flp[2];
  if (isVerbose || !isCol) {
    printf("Saving %d DTI gradients. GE Reorienting %s : please validate. isCol=%d sliceDir=%d "
           "flp=%d %d %d\n",
           n, d->protocolName, isCol ? 1 : 0, sliceDir, flp[0], flp[1], flp[2]);
    if (!isCol) {
      printf("Warning: ");
      printf("Reorienting for ROW phase-encoding untested.\n");
    }
  }
  bool reportedScaling = false;
  for (int i = 0; i < n; ++i) {
    float *v = vx[i].V;
    const float len = sqrtf(v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    // Without a b-value or a direction there is nothing to rotate; the b-value is kept and
    // leftover components are cleared.
    if (v[0] <= FLT_EPSILON || len <= FLT_EPSILON) {
      v[1] = v[2] = v[3] = 0.0f;
      continue;
    }
    // A vector clearly shorter than 1 carries the effective b-value as length squared times the
    // nominal one, rounded here to a multiple of 5, with small positive values raised to 5. With
    // b=3000 and length 0.5, bEff is 750, bNew is 750 and s is sqrt(3000 / 750) = 2, which brings
    // the length back to 1.
    if (len > 0.03f && len < 0.97f) {
      const float bEff = len * len * v[0];
      const float bNew = (bEff > 0 && bEff < 5) ? 5.0f : 5.0f * truncf((bEff + 2.5f) / 5.0f);
      const float s = bNew != 0 ? sqrtf(v[0] / bNew) : 0.0f;
      if (!reportedScaling) {
        printf("GE BVal scaling (e.g. %g -> %g s/mm^2)\n", v[0], bNew);
        reportedScaling = true;
      }
      v[0] = bNew;
      v[1] *= s;
      v[2] *= s;
      v[3] *= s;
    }
    if (!isCol) {
      // The old x is saved because v[1] is overwritten first; (x, y) becomes (y, -x).
      const float x = v[1];
      v[1] = v[2];
      v[2] = -x;
    }
    for (int k = 0; k < 3; ++k)
      if (flp[k] == 1)
        v[k + 1] = -v[k + 1];
    v[2] = -v[2];
  }
  // Runs over all rows, including those the loop above skipped, and replaces the -0 that negation
  // leaves in zero components.
  for (int i = 0; i < n; ++i)
    for (int k = 1; k < 4; ++k) {
      vx[i].V[k] = -vx[i].V[k];
      if (isSameFloat(vx[i].V[k], 0.0f))
        vx[i].V[k] = 0.0f;
    }
}

// Projects each gradient from patient coordinates onto the image's read, phase and slice axes, in
// place. The manufacturer test is a range, so it depends on the numeric order of the kMANUFACTURER
// constants.
void siemensPhilipsCorrectBvecs(TDICOMdata *d, int sliceDir, TDTI *vx, int isVerbose) {
  const int m = d->manufacturer;
  if (!(m == kMANUFACTURER_SIEMENS || (m >= kMANUFACTURER_PHILIPS && m <= kMANUFACTURER_HITACHI) ||
        d->isHasDiffusionVector))
    return;
  const int n = d->CSA.numDti;
  if (n <= 0)
    return;
  // UIH vectors are not projected; only y changes sign.
  if (m == kMANUFACTURER_UIH) {
    for (int i = 0; i < n; ++i) {
      vx[i].V[2] = -vx[i].V[2];
      for (int k = 0; k < 4; ++k)
        vx[i].V[k] = plusZero(vx[i].V[k]);
    }
    return;
  }
  const bool debug = bvecDebug();
  // Unlike geCorrectBvecs, another patient position is only reported here and the correction goes
  // on.
  if (!startsWithHFS(d->patientPositionText))
    printf("Check Siemens/Philips bvecs: expected Patient Position (0018,5100) to be 'HFS' not "
           "'%s'\n",
           d->patientPositionText);
  else if (debug)
    printf("Check Siemens/Philips bvecs: Patient Position (0018,5100) 'HFS'\n");
  // orient is used from index 1: entries 1 to 3 are the first in-plane axis, 4 to 6 the second,
  // and their cross product gives the slice axis.
  const vec3 read = nifti_vect33_norm(setVec3(d->orient[1], d->orient[2], d->orient[3]));
  const vec3 phase = nifti_vect33_norm(setVec3(d->orient[4], d->orient[5], d->orient[6]));
  const vec3 slice = nifti_vect33_norm(crossProduct(read, phase));
  if (debug) {
    printf("siemensPhilipsCorrectBvecs() read_vector  = %f (Vcx) %f (Vcy) %f (Vcz)\n", read.v[0],
           read.v[1], read.v[2]);
    printf("siemensPhilipsCorrectBvecs() phase_vector = %f (Vrx) %f (Vry) %f (Vrz)\n", phase.v[0],
           phase.v[1], phase.v[2]);
    printf("siemensPhilipsCorrectBvecs() slice_vector = %f (Vsx) %f (Vsy) %f (Vsz)\n", slice.v[0],
           slice.v[1], slice.v[2]);
  }
  for (int i = 0; i < n; ++i) {
    float *v = vx[i].V;
    const vec3 g = setVec3(v[1], v[2], v[3]);
    const float len = sqrtf(dotProduct(g, g));
    // Such rows stay exactly as they came, since normalizing a zero vector has no meaning. The
    // message is kept for b-values above 5.
    if (v[0] <= FLT_EPSILON || len <= FLT_EPSILON) {
      if (v[0] > 5) {
        printf("Warning: ");
        printf("Volume %d appears to be derived image ADC/Isotropic (non-zero b-value with zero "
               "vector length)\n",
               i);
      }
      continue;
    }
    // The three dot products are the gradient's components along the image axes. Normalizing
    // discards the vector's length, and the b-value is not adjusted for it.
    const vec3 p =
        nifti_vect33_norm(setVec3(dotProduct(g, read), dotProduct(g, phase), dotProduct(g, slice)));
    if (debug && i < 6) {
      printf("siemensPhilipsCorrectBvecs() (BVECS_DEBUG) bvecs_old  = %f %f %f\n", v[1], v[2],
             v[3]);
      printf("siemensPhilipsCorrectBvecs() (BVECS_DEBUG) bvecs_new  = %f %f %f\n", p.v[0],
             p.v[1], p.v[2]);
    }
    v[1] = p.v[0];
    // With read (1, 0, 0) and phase (0, 1, 0), a gradient (0, 0.6, 0.8) is stored as (0, -0.6,
    // 0.8); for a sliceDir of 4 or -4 the step below turns y back to 0.6.
    v[2] = -p.v[1];
    v[3] = p.v[2];
    if (debug && i < 6)
      printf("siemensPhilipsCorrectBvecs() (BVECS_DEBUG) bvecs      = %f %f %f (column 2 "
             "flipped)\n",
             v[1], v[2], v[3]);
    if (abs(sliceDir) == 4) {
      const float old = v[2];
      v[2] = -v[2];
      if (debug && i < 6)
        printf("siemensPhilipsCorrectBvecs() (BVECS_DEBUG) "
               "kSliceOrientMosaicNegativeDeterminant, flip bvecs sign column 2: %f => %f\n",
               old, v[2]);
    }
    for (int k = 0; k < 4; ++k)
      v[k] = plusZero(v[k]);
  }
  if (d->isVectorFromBMatrix) {
    printf("Warning: ");
    printf("Saving %d DTI gradients. Eddy users: B-matrix does not encode b-vector polarity "
           "(issue 265).\n",
           n);
  } else if (abs(sliceDir) == 4) {
    printf("Warning: ");
    printf("Saving %d DTI gradients. Validate vectors (matrix had a negative determinant).\n", n);
  } else if (d->sliceOrientPhilips == 1 || m != kMANUFACTURER_PHILIPS) {
    if (isVerbose)
      printf("Saving %d DTI gradients. Validate vectors.\n", n);
  } else if (d->sliceOrientPhilips == 0) {
    printf("Warning: ");
    printf("Saving %d DTI gradients. Validate vectors (image slice orientation not reported, "
           "e.g. 2001,100B).\n",
           n);
  }
  if (m == kMANUFACTURER_BRUKER) {
    printf("Warning: ");
    printf("Bruker DTI support experimental (issue 265).\n");
  }
}

// Collects one row per volume, settles b=0 and ADC volumes, works out the volume order, corrects
// the vectors and then stores and writes the table. Returns a malloc'ed order the caller must
// release, for instance through reorderVolumes, or null when the volumes stay in place or no table
// was made. *numADC is the number of volumes to drop from the end once that order is applied.
int *nii_saveDTI(char pathoutname[], int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[],
                 TDCMopts opts, int sliceDir, TDTI4D *dti4D, int *numADC, int numVol,
                 int *saveStatus) {
  *numADC = 0;
  if (opts.isOnlyBIDS || nConvert < 1)
    return nullptr;
  // Points into the caller's list, so the changes to CSA.numDti below are visible after the
  // return.
  TDICOMdata *d = &dcmList[dcmSort[0].img];
  int n = d->CSA.numDti;
  const bool verbose = opts.verbosity > 0;
  // When this holds there is one file and at most one entry, so one of the next two returns ends
  // the call.
  if (isDiffusionWithoutGradients(*d, n, nConvert))
    saveAllZero(pathoutname, opts, numVol, saveStatus);
  if (n <= 0)
    return nullptr;
  if (nConvert <= 2 && n <= 2)
    return nullptr;
  std::vector<TDTI> t;
  // Three or more entries are read from dti4D, limited to its capacity. With fewer, the rows are
  // gathered from the separate files.
  if (n >= 3) {
    if (!dti4D)
      return nullptr;
    t.assign(dti4D->S, dti4D->S + std::min(n, kMaxDTI4D));
  } else {
    const bool mosaic = d->CSA.mosaicSlices > 1;
    for (int i = 0; i < nConvert; ++i) {
      const TDICOMdata &f = dcmList[dcmSort[i].img];
      // Only files at the first file's position count, giving one row per volume: 420 files of 60
      // slices and 7 volumes yield 7 rows. A mosaic file holds a whole volume, so each one counts.
      if (!mosaic && !isSamePosition(*d, f))
        continue;
      TDTI e;
      memcpy(e.V, f.CSA.dtiV, sizeof e.V);
      t.push_back(e);
    }
    if (t.empty())
      return nullptr;
  }
  n = static_cast<int>(t.size());
  d->CSA.numDti = n;
  bool bVaries = false;
  float minB = t[0].V[0];
  for (int i = 1; i < n; ++i) {
    bVaries = bVaries || t[i].V[0] != t[0].V[0];
    minB = fminf(minB, t[i].V[0]);
  }
  // One low b-value throughout and no direction in the first volume: either this is not a
  // diffusion table, when all vectors are equal, or the b=0 volumes were labelled with the series'
  // b-value. For b-values 50, 50, 50 where only the first vector is zero, the first becomes 0 and
  // the others stay 50.
  if (minB <= 50 && isAllZeroFloat(t[0].V[1], t[0].V[2], t[0].V[3]) && !bVaries) {
    bool allSame = true;
    for (int i = 1; i < n; ++i)
      for (int k = 1; k < 4; ++k)
        allSame = allSame && t[i].V[k] == t[0].V[k];
    if (n <= 1 || allSame)
      return nullptr;
    if (verbose)
      for (int i = 0; i < n; ++i)
        printf("bxyz %g %g %g %g\n", t[i].V[0], t[i].V[1], t[i].V[2], t[i].V[3]);
    bool anyZero = false;
    for (TDTI &e : t)
      if (isAllZeroFloat(e.V[1], e.V[2], e.V[3])) {
        e.V[0] = 0;
        anyZero = true;
      }
    if (!anyZero) {
      printf("Warning: ");
      printf("No bvec/bval files created. Only one B-value reported for all volumes: %g\n",
             t[0].V[0]);
      return nullptr;
    }
    printf("Warning: ");
    printf("Assuming volumes without gradients are actually B=0\n");
  }
  // Searched again because the block above may have set b-values to 0. The strict comparison picks
  // the first of several equal minima.
  int minIdx = 0;
  float maxB = t[0].V[0];
  minB = t[0].V[0];
  for (int i = 1; i < n; ++i) {
    if (t[i].V[0] < minB) {
      minB = t[i].V[0];
      minIdx = i;
    }
    maxB = fmaxf(maxB, t[i].V[0]);
  }
  if (minB > 50) {
    printf("Warning: ");
    printf("This diffusion series does not have a B0 (reference) volume\n");
  }
  if (!opts.isSortByBValue && minIdx != 0)
    printf("Note: B0 not the first volume in the series (FSL eddy reference volume is %d)\n",
           minIdx);
  // ADC volumes get a key above the highest b-value so that they sort last. The added fraction
  // stays below 0.5, which keeps equal b-values in incoming order and cannot lift an ordinary
  // volume to maxB + 1. With n=4 and maxB=1000, volume 2 at b=1000 gets 1000.25 and an ADC volume
  // 1 gets 1001.125.
  std::vector<double> keys(n);
  bool geSuspicious = false;
  for (int i = 0; i < n; ++i) {
    keys[i] = t[i].V[0];
    bool isADC = false;
    if (d->manufacturer == kMANUFACTURER_GE && isADCnotDTI(t[i])) {
      geSuspicious = true;
      // With geValue10E0 set, a b-value without a direction is taken as b=0 and the volume is
      // kept; otherwise the volume counts as ADC.
      if (d->geValue10E0 != 0)
        t[i].V[0] = 0;
      else
        isADC = true;
    }
    if (d->manufacturer == kMANUFACTURER_PHILIPS && isADCnotDTI(t[i]))
      isADC = true;
    if (isADC) {
      ++*numADC;
      keys[i] = maxB + 1.0;
    }
    keys[i] += (i * 0.5) / n;
  }
  if (geSuspicious) {
    printf("Warning: ");
    printf("Some images had bval>0 but bvec=0 (either Trace or b=0, see issue 245)\n");
  }
  if (*numADC > 0) {
    // Both cases keep all volumes, because removal would leave at most one. Only the count is
    // reset: the raised keys remain, so a sort still places these volumes last.
    if (*numADC == 1 && n <= 2) {
      printf("Note: this appears to be a b=0+trace DWI; ADC/trace removal has been disabled.\n");
      *numADC = 0;
    } else if (n - *numADC <= 1) {
      printf("Warning: Isotropic DWI series, all bvecs are zero (issue 405)\n");
      *numADC = 0;
    } else {
      printf("Note: %d volumes appear to be ADC or trace images that will be removed to allow "
             "processing\n",
             *numADC);
    }
  }
  // The order and the ADC count are meant for the image's volumes: with a
  // table that does not match their count they would take the wrong ones.
  const bool matchesImage = n == numVol;
  if (!matchesImage) {
    printf("Warning: ");
    printf("Diffusion table of %d entries for %d volumes: volumes kept as they are\n", n, numVol);
    *numADC = 0;
  }
  // Allocated with malloc because reorderVolumes releases it with free.
  int *order = static_cast<int *>(malloc(sizeof(int) * n));
  if (!order)
    return nullptr;
  for (int i = 0; i < n; ++i)
    order[i] = i;
  if (opts.isSortByBValue && matchesImage) {
    gBvals = keys.data();
    qsort(order, static_cast<size_t>(n), sizeof(int), cmp_bvals);
    // keys is local to this call, so the global must not go on pointing to it.
    gBvals = nullptr;
  } else if (*numADC > 0) {
    // Moves the kept volumes to the front without sorting. Entries from k on keep their initial
    // values: with n=4 and volume 1 as ADC the order becomes 0, 2, 3, 3, and removeADC later cuts
    // the repeated last volume.
    int k = 0;
    for (int i = 0; i < n; ++i)
      if (keys[i] < maxB + 1.0)
        order[k++] = i;
  }
  const int kept = n - *numADC;
  std::vector<TDTI> t2(kept);
  for (int i = 0; i < kept; ++i)
    t2[i] = t[order[i]];
  // A strictly increasing order of n indices can only be 0 to n-1, so no volume has to move. This
  // also covers ADC volumes already at the end: null is returned and *numADC alone tells what to
  // cut.
  bool increasing = true;
  for (int i = 1; i < n; ++i)
    increasing = increasing && order[i] > order[i - 1];
  if (increasing || n < 2 || !matchesImage) {
    free(order);
    order = nullptr;
  } else {
    printf("DTI volumes re-ordered by ascending b-value\n");
  }
  // Both correctors take their row count from here, so it must be set to the reduced count before
  // they run.
  d->CSA.numDti = kept;
  geCorrectBvecs(d, sliceDir, t2.data(), verbose);
  siemensPhilipsCorrectBvecs(d, sliceDir, t2.data(), verbose);
  if (d->CSA.numDti <= 0) {
    free(order);
    return nullptr;
  }
  for (int i = 0; i < kept; ++i) {
    TDTI &e = t2[i];
    // Together with the x flip of the next loop this decides the signs. For positive sliceDir
    // outside the mosaic case, (0.6, 0.8, 0) becomes (-0.6, -0.8, 0) here and (0.6, -0.8, 0) after
    // that loop.
    if (!opts.isFlipRows) {
      if (fabsf(e.V[2]) > FLT_EPSILON)
        flipComponent(e, 2, i, "(not isFlipY)");
      if (fabsf(e.V[1]) > FLT_EPSILON)
        flipComponent(e, 1, i, "(not isFlipY)");
    }
  }
  for (int i = 0; i < kept; ++i) {
    TDTI &e = t2[i];
    if (sliceDir < 0) {
      // Flipped without the zero test, so x may become -0; plusZero removes that when the files
      // are written.
      flipComponent(e, 1, i, "(qvx adj. sliceDir < 0)");
      if (fabsf(e.V[3]) > FLT_EPSILON)
        flipComponent(e, 3, i, "(qvx adj. sliceDir < 0)");
    } else if (sliceDir == kSliceOrientMosaicNegativeDeterminant) {
      for (int c = 1; c < 4; ++c)
        if (fabsf(e.V[c]) > FLT_EPSILON)
          flipComponent(e, c, i,
                        "(qvx adj. abs(sliceDir) == kSliceOrientMosaicNegativeDeterminant)");
    } else if (fabsf(e.V[1]) > FLT_EPSILON) {
      flipComponent(e, 1, i, "(qvx adj. abs(sliceDir) != kSliceOrientMosaicNegativeDeterminant)");
    }
  }
  // The record receives the table before the negateX step, so with isFlipRows its x has the
  // opposite sign to the files.
  storeInResult(t2);
  if (verbose)
    for (int i = 0; i < kept; ++i)
      printf("%d\tB=\t%g\tVec=\t%g\t%g\t%g\n", i, t2[i].V[0], t2[i].V[1], t2[i].V[2], t2[i].V[3]);
  // With rows in NIfTI order the table's x runs against the image's columns;
  // the files and the NRRD keys give the gradients along the image's axes.
  const bool negateX = opts.isFlipRows;
  // Overwrites the first rows of the caller's dti4D with the reordered, corrected table, so that
  // they match the image after reordering and ADC removal.
  if (opts.saveFormat != 0 && kept < kMaxDTI4D && dti4D) {
    d->CSA.numDti = kept;
    for (int i = 0; i < kept; ++i) {
      dti4D->S[i] = t2[i];
      if (negateX)
        dti4D->S[i].V[1] = plusZero(-t2[i].V[1]);
    }
  }
  // A table that does not match the volume count is still in the result record, but no files are
  // written for it.
  if (!opts.isInMemoryOnly && matchesImage)
    noteFailure(writeTables(pathoutname, t2, negateX, opts.isCreateBIDS ? ' ' : '\t'),
                saveStatus);
  return order;
}
