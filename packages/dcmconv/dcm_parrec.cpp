// Philips PAR/REC input: see dcm_parrec.h.
#include "dcm_parrec.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dcm_search.h"

namespace {

// Reads the text header that describes a Philips REC image file and fills a TDICOMdata record and
// the caller's TDTI4D tables. nii_readParRec sends lines starting with '#' to parseComment, lines
// starting with '.' to parseGeneral and table rows through readNumbers to processImage, all
// sharing one ParState. The version line and the general lines must precede the table heading,
// where the volume count is fixed. Rows fill sparse volume slots, which finishTables packs and
// checks; parGeometry then replaces the slice positions with computed ones.
const float kEps = 1.1920929e-07f;
const int kMaxSlice2D = 65535;
const int kLineBytes = 2048;
// Must stay one above the 49 in the sscanf formats, which leaves room for the terminator.
const int kWordChars = 50;
// Must cover the largest nCols set in parseComment (50) and the highest fixed index used in
// processImage (48).
const int kMaxColumns = 50;

// A number of the text as an int, truncated; NaN gives 0 and huge values are
// held at +-1e9 so that index arithmetic in 64 bits cannot overflow.
int64_t toInt(double f) {
  // Tested first because NaN fails both range comparisons and converting it to an integer is
  // undefined.
  if (std::isnan(f))
    return 0;
  if (f > 1e9)
    return 1000000000;
  if (f < -1e9)
    return -1000000000;
  return (int64_t)f;
}

// Product of declared counts, 0 when one is not positive, held above 1e9
// (the header is outside input).
int64_t satMul(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0)
    return 0;
  // Dividing instead of multiplying keeps the test itself from overflowing. Once above the limit a
  // product stays there for further positive factors: 1000000001 times 1 is again 1000000001,
  // while a zero factor still gives 0.
  if (a > 1000000000 / b)
    return 1000000001;
  return a * b;
}

// Words are joined without a space, so "SMITH" and "J" become "SMITHJ"; words the line lacked are
// empty and add nothing. cap is the full size of dest, terminator included.
void concatWords(char *dest, size_t cap, char words[][kWordChars], int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++)
    s += words[i];
  if (s.size() >= cap)
    s.resize(cap - 1);
  memcpy(dest, s.c_str(), s.size() + 1);
}

// Column positions of the values used, by header version.
struct Columns {
  // The two tables below are filled by position, so their numbers must follow this order of
  // fields. A value of -1 means that the table row has no such column and the general lines supply
  // it; it must not be used as an index.
  int pixelBits, reconX, reconY, intercept, slope, scaleSlope, angAP, angFH, angRL, offAP, offFH,
      offRL, thick, gap, orientation, spacingX, spacingY, echoTime, dynTime, triggerTime, bFactor;
};

const Columns kColumnsV3 = {-1, -1, -1, 7,  8,  9,  12, 13, 14, 15, 16,
                            17, -1, -1, 19, 22, 23, 24, 25, 26, 27};
const Columns kColumnsV4 = {7,  9,  10, 11, 12, 13, 16, 17, 18, 19, 20,
                            21, 22, 23, 25, 28, 29, 30, 31, 32, 33};

// The working state of one read (names follow the PAR header's own terms).
struct ParState {
  // The version is held in tenths (4.2 is 42). nCols is the number of values to read from a table
  // row.
  int version = 0, nCols = 0;
  // Size, depth, thickness and gap from the general lines, used for versions below 4.0; later
  // versions carry them in each row.
  int reconX = 128, reconY = 128, pixelBits = 16;
  float sliceThick = 2.0f, sliceGap = 0.0f;
  // These start at 1 so that a maximum the header doesn't mention leaves the product of counts
  // unchanged.
  int64_t maxB = 1, maxG = 1, maxC = 1, maxE = 1, maxD = 1, maxM = 1, maxL = 1;
  // Stays 0 until the table heading is met, then is the number of volumes declared for one image
  // type.
  int64_t nVols = 0;
  int nImages = 0;
  // The minima start high and the maxima low so that ordinary image numbers replace them.
  int minSlice = 32767, maxSlice = 0, minDyn = 32767, maxDyn = 0;
  float minDynTime = 999999.0f, maxDynTime = 0.0f;
  int maxEcho = 1, maxCardiac = 1;
  // Last echo time that was not zero, lent to rows that give none.
  float lastTE = 0.0f;
  // Lower than ordinary dynamic numbers, so the first image does not count as a step backwards.
  int prevDyn = -2147483647;
  bool isTypeWarned = false, isSeqWarned = false, isUnknownType = false, isDerivedMap = false,
       isScaleVariesLocal = false, isNotAscending = false, isHeaderStarted = false;
  float firstScanSeq = 0.0f;
  float firstIntercept = 0.0f, firstSlope = 0.0f;
  int firstX = 0, firstY = 0, firstBits = 0;
  bool stop = false; // reading ended with an invalid record
};

void printProduct(const ParState &s, int slices, bool plural) {
  printf(plural ? "  slices*grad*bval*cardiac*echo*dynamic*mix*labels = %d*%d*%d*%d*%d*%d*%d*%d\n"
                : "  slices*grad*bval*cardiac*echo*dynamic*mix*label = %d*%d*%d*%d*%d*%d*%d*%d\n",
         slices, (int)s.maxG, (int)s.maxB, (int)s.maxC, (int)s.maxE, (int)s.maxD, (int)s.maxM,
         (int)s.maxL);
}

void parseComment(const char *buff, ParState &s, TDICOMdata &d, const char *parname) {
  char w[7][kWordChars];
  // sscanf leaves words it cannot match untouched, so they are emptied first and the comparisons
  // below see valid strings.
  for (auto &x : w)
    x[0] = 0;
  sscanf(buff, "# %49s %49s %49s %49s %49s %49s V%49s\n", w[0], w[1], w[2], w[3], w[4], w[5],
         w[6]);
  if (strcmp(w[1], "TRYOUT") == 0) {
    // Rounding matters because a decimal such as 4.1 has no exact binary form and truncation could
    // land one tenth too low. Without a V word the text is empty, the version becomes 0 and
    // reading stops.
    s.version = (int)lround(10.0 * atof(w[6]));
    if (s.version < 30) {
      printf("Unsupported old PAR version %0.2f (use dicm2nii)\n", s.version / 10.0);
      s.stop = true;
      return;
    }
    // Rows grew with the format. Columns beyond nCols read as 0, so in version 4.0, with 48
    // columns, the label type at index 48 is 0 and adds no offset.
    if (s.version < 40)
      s.nCols = 30;
    else
      s.nCols = s.version == 40 ? 48 : (s.version == 41 ? 49 : 50);
  }
  if (strcmp(w[0], "sl") == 0 && strcmp(w[1], "ec") == 0) {
    s.isHeaderStarted = true;
    // The product is taken here once; general lines that follow the heading no longer change it.
    int64_t n = 1;
    for (int64_t f : {s.maxB, s.maxG, s.maxL, s.maxC, s.maxE, s.maxD, s.maxM})
      n = satMul(n, f);
    s.nVols = n;
    // Non-positive maxima or slice counts describe no image table at all.
    if (n < 1 || d.xyzDim[3] < 1) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Invalid PAR format header (unable to detect version or slices) %s\n",
              parname);
      s.stop = true;
      return;
    }
    // Counts the images of one type: 70 slices with 1000 volumes make 70000, which is over the
    // limit and ends the read before any row is stored.
    int64_t total = satMul(n, d.xyzDim[3]);
    if (total >= kMaxSlice2D) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Use dicm2nii or increase kMaxSlice2D to be more than %d\n", (int)total);
      printProduct(s, d.xyzDim[3], false);
      s.stop = true;
    }
  }
}

void parseGeneral(const char *buff, ParState &s, TDICOMdata &d) {
  char w[9][kWordChars];
  for (auto &x : w)
    x[0] = 0;
  // Words are split at blanks and the colon counts as one, so the value's index depends on the
  // label: it is w[5] in "Max. number of echoes : 2" but w[6] in "Max. number of diffusion values
  // : 2".
  sscanf(buff, ". %49s %49s %49s %49s %49s %49s %49s %49s %49s\n", w[0], w[1], w[2], w[3], w[4],
         w[5], w[6], w[7], w[8]);
  auto is = [&](int i, const char *t) { return strcmp(w[i], t) == 0; };
  if (is(0, "Acquisition") && is(1, "nr")) {
    d.acquisitionNumber = atoi(w[3]);
    d.seriesNumber = d.acquisitionNumber;
  }
  if (is(0, "Recon") && is(1, "resolution")) {
    s.reconX = atoi(w[5]);
    s.reconY = atoi(w[6]);
  }
  if (is(1, "pixel") && is(2, "size"))
    s.pixelBits = atoi(w[8]);
  if (is(0, "Slice") && is(1, "gap"))
    s.sliceGap = (float)atof(w[4]);
  if (is(0, "Slice") && is(1, "thickness"))
    s.sliceThick = (float)atof(w[4]);
  if (is(0, "Repetition") && is(1, "time"))
    d.TR = (float)atof(w[4]);
  if (is(0, "Patient") && is(1, "name")) {
    concatWords(d.patientName, 66, w, 3, 7);
    cleanStr(d.patientName);
  }
  if (is(0, "Technique") && is(1, ":")) {
    concatWords(d.patientID, kDICOMStr, w, 2, 7);
    cleanStr(d.patientID);
  }
  if (is(0, "Protocol") && is(1, "name")) {
    concatWords(d.protocolName, kDICOMStr, w, 3, 7);
    cleanStr(d.protocolName);
  }
  if (is(0, "Series") && is(1, "Type")) {
    concatWords(d.seriesDescription, kDICOMStr, w, 3, 7);
    cleanStr(d.seriesDescription);
  }
  if (is(0, "Examination") && is(1, "name")) {
    concatWords(d.imageComments, kDICOMStrLarge, w, 3, 7);
    cleanStr(d.imageComments);
  }
  // The length tests guarantee the highest characters picked below, index 9 of the date and index
  // 7 of the time. The separators are skipped: "2010.05.12" and "14:33:10" give 20100512 and
  // 143310, and dateTime 20100512143310.
  if (is(0, "Examination") && is(1, "date/time") && strlen(w[3]) > 9 && strlen(w[5]) > 7) {
    const char *dt = w[3], *tm = w[5];
    char date[9] = {dt[0], dt[1], dt[2], dt[3], dt[5], dt[6], dt[8], dt[9], 0};
    char time[7] = {tm[0], tm[1], tm[3], tm[4], tm[6], tm[7], 0};
    strcpy(d.studyDate, date);
    strcpy(d.studyTime, time);
    d.dateTime = atof(date) * 1000000.0 + atof(time);
  }
  if (is(0, "Off") && is(1, "Centre")) {
    // The text lists ap, fh, rl, while the record holds rl, ap, fh in elements 1 to 3; element 0
    // is not used.
    d.stackOffcentre[2] = (float)atof(w[5]);
    d.stackOffcentre[3] = (float)atof(w[6]);
    d.stackOffcentre[1] = (float)atof(w[7]);
  }
  if (is(0, "Patient") && is(1, "position")) {
    // Keeps the initial of up to three words in upper case, so "Head First Supine" becomes "HFS".
    int n = 0;
    for (int i = 3; i <= 5; i++)
      if (w[i][0])
        d.patientPositionText[n++] = (char)toupper((unsigned char)w[i][0]);
    d.patientPositionText[n] = 0;
  }
  // Text that is no number gives 0 here, which the check at the table heading turns into an
  // invalid header.
  if (is(0, "Max.")) {
    if (is(3, "slices/locations"))
      d.xyzDim[3] = atoi(w[5]);
    if (is(3, "diffusion"))
      s.maxB = atoi(w[6]);
    if (is(3, "gradient"))
      s.maxG = atoi(w[6]);
    if (is(3, "cardiac"))
      s.maxC = atoi(w[6]);
    if (is(3, "echoes")) {
      s.maxE = atoi(w[5]);
      if (s.maxE > 1)
        d.isMultiEcho = true;
    }
    if (is(3, "dynamics"))
      s.maxD = atoi(w[5]);
    if (is(3, "mixes")) {
      s.maxM = atoi(w[5]);
      if (s.maxM > 1) {
        fprintf(stderr, "Error: ");
        fprintf(stderr,
                "maxNumberOfMixes > 1. Please update this software to support these images\n");
      }
    }
  }
  if (is(0, "Number") && is(2, "label")) {
    s.maxL = atoi(w[7]);
    // A label count below 1 is raised to 1, whereas the maxima above are left to fail at the
    // heading.
    if (s.maxL < 1)
      s.maxL = 1;
  }
}

// One image line; `cols` holds the numbers read.
void processImage(const float *cols, ParState &s, TDICOMdata &d, TDTI4D *dti4D,
                  const char *parname) {
  // Rows of versions below 4.0 have no size or depth columns (index -1), so the version is tested
  // before those indexes are used.
  const Columns &c = s.version < 40 ? kColumnsV3 : kColumnsV4;
  const int slice = (int)toInt(cols[0]);
  const int echo = (int)toInt(cols[1]), dyn = (int)toInt(cols[2]), cardiac = (int)toInt(cols[3]);
  const float type = cols[4], scanSeq = cols[5];
  const int x = s.version < 40 ? s.reconX : (int)toInt(cols[c.reconX]);
  const int y = s.version < 40 ? s.reconY : (int)toInt(cols[c.reconY]);
  const int bits = s.version < 40 ? s.pixelBits : (int)toInt(cols[c.pixelBits]);
  const float intercept = cols[c.intercept], slope = cols[c.slope], scale = cols[c.scaleSlope];
  const float bFactor = cols[c.bFactor];
  // Fixed positions shared by both layouts. Rows too short to have them yield 0, which the steps
  // below take as no b-value number, no gradient number and no label.
  const int bNumber = (int)toInt(cols[41]), gNumber = (int)toInt(cols[42]);
  const int labelType = (int)toInt(cols[48]);
  const float dirAP = cols[45], dirFH = cols[46], dirRL = cols[47];
  // 1. A derived (ADC or isotropic) map: weighted but without a direction.
  const bool isDerived = s.maxG > 1 && bFactor > 50 && fabsf(dirAP) <= kEps &&
                         fabsf(dirFH) <= kEps && fabsf(dirRL) <= kEps;
  // Remembered for the messages at the end; the volume index uses this row's own isDerived.
  if (isDerived)
    s.isDerivedMap = true;
  // 2. The first image fills the header.
  if (s.nImages == 0) {
    d.xyzMM[1] = cols[c.spacingX];
    d.xyzMM[2] = cols[c.spacingY];
    d.xyzDim[1] = x;
    d.xyzDim[2] = y;
    // The distance between slice centres, hence thickness plus gap. nii_readParRec may later
    // replace it with the distance measured from the positions.
    d.xyzMM[3] = s.version < 40 ? s.sliceThick + s.sliceGap : cols[c.thick] + cols[c.gap];
    d.bitsStored = d.bitsAllocated = bits;
    d.echoNumber = echo;
    d.patientPosition[1] = cols[c.offRL];
    d.patientPosition[2] = cols[c.offAP];
    d.patientPosition[3] = cols[c.offFH];
    d.angulation[1] = cols[c.angRL];
    d.angulation[2] = cols[c.angAP];
    d.angulation[3] = cols[c.angFH];
    d.sliceOrientPhilips = (int)toInt(cols[c.orientation]);
    d.TE = cols[c.echoTime];
    d.TI = cols[40];
    d.intensityIntercept = intercept;
    d.intensityScale = slope;
    d.intensityScalePhilips = scale;
    // The reference for the rest of the file: another scanning sequence moves an image to a
    // separate block of volumes.
    s.firstScanSeq = scanSeq;
    s.firstIntercept = intercept;
    s.firstSlope = slope;
    s.firstX = x;
    s.firstY = y;
    s.firstBits = bits;
  } else if (s.version >= 40) {
    // 3. Every image must have the first one's size and depth.
    if (x != s.firstX || y != s.firstY || bits != s.firstBits) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Slice dimensions or bit depth varies %s\n", parname);
      fprintf(stderr, "Error: ");
      fprintf(stderr, "xDim %dv%d yDim %dv%d bits  %dv%d\n", s.firstX, x, s.firstY, y, s.firstBits,
              bits);
      s.stop = true;
      return;
    }
    // Differences are only noted here; each image keeps its own scaling in the tables filled in
    // step 8.
    if (slope != s.firstSlope || intercept != s.firstIntercept)
      s.isScaleVariesLocal = true;
  }
  // 4. Image kind.
  if (type == 0.0f)
    d.isHasMagnitude = true;
  else
    d.isHasPhase = true;
  if (fabsf(type - 18.0f) <= kEps)
    d.isRealIsPhaseMapHz = true;
  else if ((type < 0.0f || type > 4.0f) && !s.isTypeWarned) {
    s.isTypeWarned = true;
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unknown type %g: not magnitude[0], real[1], imaginary[2] or phase[3].\n",
            type);
  }
  // 5. Running statistics.
  if (dyn > s.maxDyn)
    s.maxDyn = dyn;
  if (dyn < s.minDyn)
    s.minDyn = dyn;
  // Compares neighbouring rows in file order; it leads to a warning, while the volume index
  // decides where the image goes.
  if (dyn < s.prevDyn)
    s.isNotAscending = true;
  s.prevDyn = dyn;
  const float dynTime = cols[c.dynTime];
  if (dynTime > s.maxDynTime)
    s.maxDynTime = dynTime;
  if (dynTime < s.minDynTime)
    s.minDynTime = dynTime;
  if (echo > s.maxEcho)
    s.maxEcho = echo;
  if (cardiac > s.maxCardiac)
    s.maxCardiac = cardiac;
  // The file may begin with another slice or volume, so the position taken from the first row is
  // replaced once this image turns up.
  if (echo == 1 && dyn == 1 && cardiac == 1 && gNumber == 1 && slice == 1) {
    d.patientPosition[1] = cols[c.offRL];
    d.patientPosition[2] = cols[c.offAP];
    d.patientPosition[3] = cols[c.offFH];
  }
  if (slice < s.minSlice)
    s.minSlice = slice;
  if (slice > s.maxSlice) {
    // Only a higher slice number than before updates the position, so repeats of the top slice in
    // later volumes leave it alone.
    s.maxSlice = slice;
    d.patientPositionLast[1] = cols[c.offRL];
    d.patientPositionLast[2] = cols[c.offAP];
    d.patientPositionLast[3] = cols[c.offFH];
  }
  // 6. Volume index.
  const int64_t B = s.maxB, G = s.maxG, D = s.maxD, E = s.maxE, C = s.maxC, L = s.maxL;
  // v starts as the zero-based dynamic and grows by whole blocks; P is the size of the block that
  // one echo of one cardiac phase occupies.
  int64_t v = (int64_t)dyn - 1;
  int64_t P = D;
  if (B > 1) {
    int64_t bi = bNumber - 1 > 0 ? bNumber - 1 : 0;
    if (isDerived) {
      // Derived maps go behind all the directions. With B = 2, D = 1 and G = 32, a map with
      // b-value number 2 in dynamic 1 gets 0 + 64 + 1 = 65.
      v = v + B * D * G + bi;
    } else {
      int64_t gi = gNumber - 1 > 0 ? gNumber - 1 : 0;
      v = v + gi * D + bi * G;
    }
    // One more group of D * G slots than there are b-values makes room for the derived maps: 3 * 1
    // * 32 = 96 in the same example.
    P = (B + 1) * D * G;
  }
  // Echoes are nested inside cardiac phases. With P = 10 and E = 2, dynamic 3 of echo 2 in phase 2
  // gets 1 * 10 * 2 + 2 + 10 = 32.
  v = ((int64_t)cardiac - 1) * P * E + v + ((int64_t)echo - 1) * P;
  if (labelType > 0)
    v += ((int64_t)labelType - 1) * P * E * C;
  if (scanSeq != s.firstScanSeq) {
    // Every sequence that differs from the first image's shares this one block, placed behind
    // those of all labels.
    v += P * E * C * L;
    if (!s.isSeqWarned) {
      s.isSeqWarned = true;
      printf("Warning: ");
      printf("'scanning sequence' column varies within a single file. This behavior is not "
             "described at the top of the header.\n");
    }
  }
  // Each image type gets its own range of nVols slots so that magnitude and phase of the same
  // volume do not collide. With nVols = 10, phase images start 30 slots up; packVolumes later
  // closes the gaps.
  const int64_t nVols = s.nVols;
  if (type == 1.0f || type == 18.0f) {
    v += nVols;
  } else if (type == 2.0f) {
    v += 2 * nVols;
  } else if (type == 3.0f) {
    v += 3 * nVols;
  } else if (type == 4.0f) {
    if (!s.isUnknownType)
      printf("Warning: Unknown image type (4). Be aware the 'phase' image is of an unknown "
             "type.\n");
    s.isUnknownType = true;
    v += 4 * nVols;
  } else if (type != 0.0f && (type < 0.0f || type > 3.0f)) {
    if (!s.isUnknownType)
      printf("Warning: Unknown image type (%g). Be aware the 'phase' image is of an unknown "
             "type.\n",
             roundf(type));
    s.isUnknownType = true;
    v += nVols;
  }
  // v indexes the tables of the caller, so this test and the one for negative values must both
  // come before the first store.
  if (v > kMaxDTI4D - 1) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Use dicm2nii or increase kMaxDTI4D (currently %d)to be more than %d\n",
            kMaxDTI4D, (int)satMul(satMul(4, nVols), d.xyzDim[3]));
    printProduct(s, d.xyzDim[3], false);
    s.stop = true;
    return;
  }
  // Numbers below 1 (dynamic, echo, cardiac phase, label) place an image before
  // the first volume: no table slot exists for it.
  if (v < 0) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "PAR image %d has no volume (dynamic, echo, cardiac phase or label below 1) %s\n",
            s.nImages + 1, parname);
    s.stop = true;
    return;
  }
  // 7. Per-volume values.
  float te = cols[c.echoTime];
  // A row without an echo time inherits the previous one; if none has been seen yet, lastTE is
  // still 0.
  if (fabsf(te) <= 1e-4f)
    te = s.lastTE;
  else
    s.lastTE = te;
  // packVolumes takes a TE above -1 as the mark of a filled slot, so a negative time is stored as
  // 0 to keep the volume from being dropped.
  dti4D->TE[v] = te < 0.0f ? 0.0f : te;
  dti4D->triggerDelayTime[v] = cols[c.triggerTime];
  const bool isKnown = type == 0.0f || type == 1.0f || type == 2.0f || type == 3.0f ||
                       type == 4.0f || type == 18.0f;
  // Types that are not recognised are treated as real, in line with the nVols offset they got
  // above. Type 4 is flagged both real and phase.
  dti4D->isReal[v] = type == 1.0f || type == 4.0f || type == 18.0f || !isKnown;
  dti4D->isImaginary[v] = type == 2.0f;
  dti4D->isPhase[v] = type == 3.0f || type == 4.0f;
  // V holds the b-value followed by the direction as rl, ap, fh, although the row lists ap, fh,
  // rl.
  if (s.version >= 41 && G > 1) {
    dti4D->S[v].V[0] = bFactor;
    dti4D->S[v].V[1] = dirRL;
    dti4D->S[v].V[2] = dirAP;
    dti4D->S[v].V[3] = dirFH;
    // The highest slot plus one for now, gaps included; finishTables replaces it with the packed
    // count.
    if (d.CSA.numDti < v + 1)
      d.CSA.numDti = (int32_t)(v + 1);
  }
  // 8. Per-image scaling and the place of the image in the REC file.
  if (s.nImages < kMaxSlice2D) {
    // n is the image's place in the file. Scaling is stored under it, and finishTables sorts these
    // tables into output order.
    const int n = s.nImages;
    dti4D->intenIntercept[n] = intercept;
    dti4D->intenScale[n] = slope;
    dti4D->intenScalePhilips[n] = scale;
    // One-based place in the output: slice 5 of volume index 2 with 30 slices gives 30 * 2 + 5 =
    // 65, so sliceOrder[64] is set. A second image for the same place overwrites the first, which
    // finishTables notices as a missing slice.
    int64_t k = (int64_t)d.xyzDim[3] * v + slice;
    if (k >= 1 && k < kMaxSlice2D)
      dti4D->sliceOrder[k - 1] = n;
  }
  s.nImages++;
}

// Reads numbers from the line until one is missing; the rest stay 0.
void readNumbers(const char *line, int n, float *out) {
  // Clearing the full row, not just n values, lets processImage read any fixed column of a short
  // row.
  for (int i = 0; i < kMaxColumns; i++)
    out[i] = 0.0f;
  const char *p = line;
  for (int i = 0; i < n; i++) {
    char *end = nullptr;
    float f = strtof(p, &end);
    // strtof leaves end at p when no number follows, as at the end of the line or before text.
    if (end == p)
      break;
    out[i] = f;
    p = end;
  }
}

float distance3(const float a[4], const float b[4]) {
  double s = 0;
  for (int i = 1; i <= 3; i++)
    s += (double)(a[i] - b[i]) * (a[i] - b[i]);
  return (float)sqrt(s);
}

// The slice geometry from angulation, orientation and off-centre.
void parGeometry(ParState &s, TDICOMdata &d, const char *parname) {
  // Degrees to radians.
  const float k = 0.017453292f;
  const float rl = d.angulation[1] * k, ap = d.angulation[2] * k, fh = d.angulation[3] * k;
  mat33 Rx = {{{1, 0, 0}, {0, cosf(rl), -sinf(rl)}, {0, sinf(rl), cosf(rl)}}};
  mat33 Ry = {{{cosf(ap), 0, sinf(ap)}, {0, 1, 0}, {-sinf(ap), 0, cosf(ap)}}};
  mat33 Rz = {{{cosf(fh), -sinf(fh), 0}, {sinf(fh), cosf(fh), 0}, {0, 0, 1}}};
  mat33 R = nifti_mat33_mul(nifti_mat33_mul(Rx, Ry), Rz);
  ivec3 order = setiVec3(1, 2, 3);
  // Sagittal and coronal stacks need some axes negated and the columns put in another order, so
  // that columns 0 and 1 are the in-plane axes and column 2 the slice axis.
  if (d.sliceOrientPhilips == 2) {
    for (int i = 0; i < 3; i++) {
      R.m[i][0] = -R.m[i][0];
      R.m[i][2] = -R.m[i][2];
    }
    order = setiVec3(2, 3, 1);
  } else if (d.sliceOrientPhilips == 3) {
    for (int i = 0; i < 3; i++)
      R.m[i][2] = -R.m[i][2];
    order = setiVec3(1, 3, 2);
  }
  R = nifti_mat33_reorder_cols(R, order);
  for (int i = 0; i < 3; i++) {
    d.orient[1 + i] = R.m[i][0];
    d.orient[4 + i] = R.m[i][1];
  }
  mat44 M;
  memset(&M, 0, sizeof(M));
  for (int i = 0; i < 3; i++) {
    // Scaling each column by its spacing turns voxel steps into millimetres; the translation is at
    // first the stack centre.
    for (int j = 0; j < 3; j++)
      M.m[i][j] = R.m[i][j] * d.xyzMM[j + 1];
    M.m[i][3] = d.stackOffcentre[i + 1];
  }
  M.m[3][3] = 1;
  float cx, cy;
  // Versions up to 4.0 count the centre as half the matrix size, later ones as the midpoint
  // between the first and last voxel: 64 against 63.5 for 128 columns.
  if (s.version <= 40) {
    cx = d.xyzDim[1] / 2.0f;
    cy = d.xyzDim[2] / 2.0f;
  } else {
    cx = (d.xyzDim[1] - 1) / 2.0f;
    cy = (d.xyzDim[2] - 1) / 2.0f;
  }
  const float cz = (d.xyzDim[3] - 1) / 2.0f;
  // Steps back from the centre to voxel (0, 0, 0), so from here on the translation is the position
  // of the first slice.
  for (int i = 0; i < 3; i++)
    M.m[i][3] -= M.m[i][0] * cx + M.m[i][1] * cy + M.m[i][2] * cz;
  float first[4] = {0, M.m[0][3], M.m[1][3], M.m[2][3]};
  vec4 lastV = nifti_vect44mat44_mul(setVec4(0, 0, (float)(d.xyzDim[3] - 1)), M);
  float last[4] = {0, lastV.v[0], lastV.v[1], lastV.v[2]};
  // Off-centre columns sometimes come as (ap, fh, rl) instead of (rl, ap, fh).
  const int axis = d.sliceOrientPhilips == 2 ? 0 : (d.sliceOrientPhilips == 3 ? 1 : 2);
  // The midpoint of the first and last slice should match the stack centre, which gives a way to
  // tell the column order; a single slice is left alone.
  if (d.xyzDim[3] > 1) {
    float mid[4], rot[4];
    for (int i = 1; i <= 3; i++)
      mid[i] = 0.5f * (d.patientPosition[i] + d.patientPositionLast[i]);
    rot[1] = mid[2];
    rot[2] = mid[3];
    rot[3] = mid[1];
    float err1 = distance3(mid, d.stackOffcentre), err2 = distance3(rot, d.stackOffcentre);
    // The positions are rotated only when they miss the centre by more than 1 mm and the other
    // order comes closer, so small rounding differences change nothing.
    if (err1 > 1.0f && err2 < err1) {
      printf("Order of 'image offcentre (ap,fh,rl in mm )' appears incorrect (assuming rl,ap,fh)\n");
      printf(" err[ap,fh,rl]= %g (%g %g %g) \n", err1, mid[1], mid[2], mid[3]);
      printf(" err[rl,ap,fh]= %g (%g %g %g) \n", err2, rot[1], rot[2], rot[3]);
      printf(" orient\t%d\tOffCentre 1st->mid->nth\t%g\t%g\t%g\t->\t%g\t%g\t%g\t->\t%g\t%g\t%g\t=\t%g\t%s\n",
             axis, first[1], first[2], first[3], d.stackOffcentre[1], d.stackOffcentre[2],
             d.stackOffcentre[3], last[1], last[2], last[3], first[axis + 1] - last[axis + 1],
             parname);
      // Both ends are rotated alike and before the direction test below, which compares one of
      // their coordinates.
      for (float *p : {d.patientPosition, d.patientPositionLast}) {
        float t[4] = {0, p[2], p[3], p[1]};
        for (int i = 1; i <= 3; i++)
          p[i] = t[i];
      }
    }
  }
  // Slice direction: rl for sagittal, ap for coronal, fh otherwise.
  const int i = axis + 1;
  // The row positions only decide which end comes first; the values stored afterwards are the
  // computed ones. Along rl the test is reversed, so there ascending means a falling coordinate.
  const bool ascending = axis == 0 ? d.patientPosition[i] > d.patientPositionLast[i]
                                   : !(d.patientPosition[i] > d.patientPositionLast[i]);
  for (int j = 1; j <= 3; j++) {
    d.patientPosition[j] = ascending ? first[j] : last[j];
    d.patientPositionLast[j] = ascending ? last[j] : first[j];
  }
}

// Moves the filled volume slots (TE above -1) to the front; returns their count.
int packVolumes(TDTI4D *t) {
  int n = 0;
  for (int v = 0; v < kMaxDTI4D; v++) {
    if (!(t->TE[v] > -1.0f))
      continue;
    // n never passes v, so copying forward cannot overwrite a slot that is still to be read. With
    // slots 0 and 30 filled, slot 30 moves to 1 and 2 is returned. Slots from n on keep stale
    // contents, so callers must go by the count.
    t->TE[n] = t->TE[v];
    t->triggerDelayTime[n] = t->triggerDelayTime[v];
    t->isReal[n] = t->isReal[v];
    t->isImaginary[n] = t->isImaginary[v];
    t->isPhase[n] = t->isPhase[v];
    t->S[n] = t->S[v];
    n++;
  }
  return n;
}

// Closes the gaps while keeping the order: {3, -1, 0, -1} becomes {3, 0, -1, -1} and returns 2.
// Afterwards entry i is the file position of output slice i.
int packSliceOrder(TDTI4D *t) {
  int n = 0;
  for (int k = 0; k < kMaxDTI4D; k++)
    if (t->sliceOrder[k] >= 0)
      t->sliceOrder[n++] = t->sliceOrder[k];
  for (int k = n; k < kMaxDTI4D; k++)
    t->sliceOrder[k] = -1;
  return n;
}

// Only what a read relies on: the tables are large and reused.
void initTables(TDTI4D *t) {
  // The value -1 marks a slot as empty. Both packing functions depend on it, so this must run
  // before the first row is stored, above all when the tables come from an earlier read.
  for (int i = 0; i < kMaxDTI4D; i++) {
    t->sliceOrder[i] = -1;
    t->S[i].V[0] = -1;
    t->TE[i] = -1;
  }
  t->frameDuration[0] = -1;
  t->decayFactor[0] = -1;
  t->frameReferenceTime[0] = -1;
  t->intenScale[0] = 0;
  t->RWVScale[0] = t->RWVIntercept[0] = 0;
}

// Checks after the image table; false when the record must be invalid.
bool finishTables(ParState &s, TDICOMdata &d, TDTI4D *t, const char *parname) {
  if (s.nImages == 0 || s.version == 0) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Invalid PAR format header (unable to detect version or slices) %s\n",
            parname);
    return false;
  }
  if (s.nImages > kMaxSlice2D) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Increase kMaxSlice2D from %d to at least %d (or use dicm2nii).\n",
            kMaxSlice2D, s.nImages);
    return false;
  }
  d.manufacturer = kMANUFACTURER_PHILIPS;
  d.isValid = true;
  d.isSigned = true;
  const int nVolsPacked = packVolumes(t);
  // Once diffusion values were seen, the count covers all packed volumes, matching the S entries
  // moved along with them.
  if (d.CSA.numDti > 0)
    d.CSA.numDti = nVolsPacked;
  const int nPacked = packSliceOrder(t);
  // Fewer packed slices than rows means that two rows claimed the same place or that one fell
  // outside the table. The remaining checks still run and report, but the record stays invalid.
  if (nPacked != s.nImages) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Catastrophic error: found %d but expected %d slices. %s\n", nPacked,
            s.nImages, parname);
    printProduct(s, d.xyzDim[3], true);
    d.isValid = false;
  }
  bool varies = false;
  for (int i = 1; i < s.nImages; i++)
    if (t->intenIntercept[i] != t->intenIntercept[0] || t->intenScale[i] != t->intenScale[0] ||
        t->intenScalePhilips[i] != t->intenScalePhilips[0])
      varies = true;
  if (varies) {
    d.isScaleVaries = true;
    printf("Warning: ");
    printf("PAR/REC intensity scaling varies between slices (please validate output).\n");
    const int n = nPacked < s.nImages ? nPacked : s.nImages;
    float *tables[3] = {t->intenIntercept, t->intenScale, t->intenScalePhilips};
    // Scaling moves from file order to output order, which is why sliceOrder has to be packed
    // first. The copy is needed since entries are read out of sequence: with sliceOrder {0, 2, 1},
    // entry 1 takes old entry 2.
    for (float *tab : tables) {
      float *old = (float *)malloc(sizeof(float) * kMaxDTI4D);
      if (!old)
        return false;
      memcpy(old, tab, sizeof(float) * kMaxDTI4D);
      for (int i = 0; i < n; i++)
        tab[i] = old[t->sliceOrder[i]];
      free(old);
    }
  }
  d.isVolumeParamsVary = true;
  const int slices = s.maxSlice - s.minSlice + 1;
  if (slices != d.xyzDim[3]) {
    printf("Warning: ");
    printf("Expected %d slices, but found %d (%d..%d). %s\n", d.xyzDim[3], slices, s.minSlice,
           s.maxSlice, parname);
  }
  if (slices < 1)
    return false;
  // The range of slice numbers found replaces the declared count. Rows were placed with the
  // declared one, but packing has removed the gaps this left.
  d.xyzDim[3] = slices;
  int64_t expected = satMul(slices, s.nVols);
  // Needs both the dynamic numbers and their times to advance, which also keeps the division for
  // the TR away from zero.
  if (s.minDyn < s.maxDyn && s.minDynTime < s.maxDynTime) {
    const int dynFound = s.maxDyn - s.minDyn + 1;
    if (dynFound != s.maxD) {
      printf("Warning: ");
      printf("Expected %d dynamics, but found %d (%d..%d).\n", (int)s.maxD, dynFound, s.minDyn,
             s.maxDyn);
      int64_t e = dynFound;
      // The same product as nVols, with the dynamics found in place of those declared, so a scan
      // stopped early can still match.
      for (int64_t f : {s.maxL, s.maxB, s.maxG, s.maxC, s.maxE, s.maxM, (int64_t)slices})
        e = satMul(e, f);
      expected = e;
    }
    // Times in seconds over the number of intervals: dynamics 1 to 11 spanning 20 s give 20000 /
    // 10 = 2000 ms. This value replaces the reported TR.
    const float tr = (s.maxDynTime - s.minDynTime) * 1000.0f / (float)(s.maxDyn - s.minDyn);
    if (fabsf(tr - d.TR) > 0.005f) {
      printf("Warning: ");
      printf("Reported TR=%gms, measured TR=%gms (prospect. motion corr.?)\n", d.TR, tr);
    }
    d.TR = tr;
  }
  // Multiples of the expected count pass, as when magnitude and phase are both stored. Otherwise
  // whole volumes are still accepted: 330 images with 300 expected and 30 slices make 11 volumes.
  if (expected < 1 || s.nImages % expected != 0) {
    if (s.nImages % slices == 0) {
      expected = s.nImages;
      if (!s.isDerivedMap && !s.isUnknownType) {
        printf("Warning: ");
        printf("More volumes than described in header (ADC or isotropic?)\n");
      }
    } else {
      printf("Found %d slices, but expected divisible by %d: "
             "slices*grad*bval*cardiac*echo*dynamic*mix*labels = %d*%d*%d*%d*%d*%d*%d*%d %s\n",
             s.nImages, (int)expected, slices, (int)s.maxG, (int)s.maxB, (int)s.maxC,
             (int)s.maxE, (int)s.maxD, (int)s.maxM, (int)s.maxL, parname);
      d.isValid = false;
    }
  }
  if (s.isNotAscending) {
    printf("Warning: ");
    printf("PAR file volumes not saved in ascending temporal order (please check re-ordering)\n");
  }
  // An incomplete volume cannot be laid out as a 4D image, so this ends the read instead of just
  // warning.
  if (nPacked % slices != 0) {
    fprintf(stderr, "Error: ");
    fprintf(stderr,
            "Total number of slices (%d) not divisible by slices per 3D volume (%d) [acquisition "
            "aborted]. Try dicm2nii or R2AGUI: %s\n",
            nPacked, slices, parname);
    return false;
  }
  d.xyzDim[4] = nPacked / slices;
  d.locationsInAcquisition = slices;
  if (s.isDerivedMap) {
    printf("Warning: ");
    printf("PAR/REC dataset includes derived (isotropic, ADC, etc) map(s) that could disrupt "
           "analysis. Please remove volume and ensure vectors are reported correctly\n");
  }
  if (s.isScaleVariesLocal) {
    printf("Warning: ");
    printf("Intensity slope/intercept varies between slices! [check resulting images]\n");
  }
  return true;
}

} // namespace

TDICOMdata nii_readParRec(char *parname, int isVerbose, TDTI4D *dti4D, bool isReadPhase) {
  TDICOMdata d;
  clear_dicom_data(&d);
  d.protocolName[0] = d.seriesDescription[0] = d.sequenceName[0] = d.scanningSequence[0] = 0;
  FILE *fp = fopen(parname, "r");
  if (!fp)
    return d;
  printf("Warning: ");
  printf("dcmconv PAR is not actively supported (hint: use dicm2nii)\n");
  if (isReadPhase) {
    printf("Warning: ");
    printf(" Reading phase images from PAR/REC\n");
  }
  // Comes after the file has opened, so a failed open leaves the caller's tables as they were.
  initTables(dti4D);
  ParState s;
  char buff[kLineBytes];
  float cols[kMaxColumns];
  while (!s.stop && fgets(buff, sizeof(buff), fp)) {
    if (buff[0] == '#') {
      parseComment(buff, s, d, parname);
      continue;
    }
    if (buff[0] == '.') {
      parseGeneral(buff, s, d);
      continue;
    }
    // Skips blank and very short lines, which cannot hold a table row.
    if (strlen(buff) < 24)
      continue;
    // parseComment already stops at versions it finds too old, so this catches rows that appear
    // with no version line before them.
    if (s.version < 20) {
      fprintf(stderr, "Error: ");
      fprintf(stderr,
              "PAR files should have 'CLINICAL TRYOUT' line with a version from 2.0-4.2: %s\n",
              parname);
      s.stop = true;
      break;
    }
    if (!s.isHeaderStarted) {
      // Image lines before the table heading have no volume layout to go by.
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Invalid PAR format header (unable to detect version or slices) %s\n",
              parname);
      s.stop = true;
      break;
    }
    readNumbers(buff, s.nCols, cols);
    // Slice numbers start at 1; a 0 also results when the line begins with something other than a
    // number.
    if (toInt(cols[0]) == 0)
      continue;
    processImage(cols, s, d, dti4D, parname);
  }
  fclose(fp);
  // On this path parname still names the PAR file. finishTables can also return true with isValid
  // cleared, in which case the rest below is completed.
  if (s.stop || !finishTables(s, d, dti4D, parname)) {
    d.isValid = false;
    return d;
  }
  if (isVerbose && d.isValid)
    printProduct(s, d.xyzDim[3], true);
  // Has to run before parGeometry, which builds its matrix from xyzMM[3] and then overwrites both
  // positions. Slices 1 to 31 lying 75 mm apart end to end give 75 / 30 = 2.5 mm.
  if (d.xyzDim[3] > 1 && s.minSlice == 1 && s.maxSlice > 1) {
    float dx = distance3(d.patientPosition, d.patientPositionLast) /
               (float)(s.maxSlice - s.minSlice);
    if (!(fabsf(dx - d.xyzMM[3]) <= 1e-4f)) {
      printf("Warning: ");
      printf("Distance between slices reported by slice gap+thick does not match estimate from "
             "slice positions (issue 273).\n");
      d.xyzMM[3] = dx;
    }
  }
  printf("Done reading PAR header version %.1f, with %d slices\n", s.version / 10.0, s.nImages);
  parGeometry(s, d, parname);
  // Changes the caller's string: on return it names the image file, with the lower-case extension
  // when no upper-case one exists.
  changeExt(parname, "REC");
  if (!is_fileexists(parname))
    changeExt(parname, "rec");
  d.imageStart = 0;
  d.locationsInAcquisition = d.xyzDim[3];
  // Too many directions cost only the diffusion table; the images are still converted.
  if (d.CSA.numDti > kMaxDTI4D - 1) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to convert DTI [increase kMaxDTI4D] found %d directions\n",
            d.CSA.numDti);
    printProduct(s, d.xyzDim[3], false);
    d.CSA.numDti = 0;
  }
  if (d.CSA.numDti > 1) {
    bool vary[4] = {false, false, false, false};
    // Compares each direction component with the first volume's. A component that stays constant
    // is reported, but the table is kept.
    for (int v = 1; v < d.CSA.numDti; v++)
      for (int j = 1; j <= 3; j++)
        if (dti4D->S[v].V[j] != dti4D->S[0].V[j])
          vary[j] = true;
    if (!(vary[1] && vary[2] && vary[3])) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Bizarre b-vectors %s\n", parname);
    }
  }
  if (s.maxEcho > 1 || s.maxCardiac > 1) {
    printf("Warning: ");
    printf("Multiple Echo (%d) or Cardiac (%d). Carefully inspect output\n", s.maxEcho,
           s.maxCardiac);
  }
  return d;
}
