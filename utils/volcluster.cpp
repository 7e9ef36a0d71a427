/*
 * Keeps tables of simulated maximum-cluster statistics and turns them into p-values and
 * histograms. CSDread fills a table from a text file whose "#" lines are header keys and whose
 * other lines are rows; CSDwriteRows writes that layout. The rows are four parallel arrays of
 * nreps entries, made by CSDallocRows and dropped by CSDreleaseRows together with the histograms
 * derived from them. CSDloadAndMerge pools further files into a table through CSDmerge and
 * CSDduplicate. CSDbuildPDF has to run before CSDprintPDF or CSDsavePDF, which print the
 * histograms it leaves in the table.
 */
#include "volcluster.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "fio.h"
#include "histo.h"
#include "log.h"
#include "randomfields.h"
#include "version.h"

namespace {

// N comes from the destination array, so a word longer than the field is cut to N - 1 characters
// and still terminated.
template <size_t N>
void copyWord(char (&dst)[N], const char *src) {
  std::snprintf(dst, N, "%s", src);
}

bool isSurface(const CSD *csd) { return std::strcmp(csd->anattype, "surface") == 0; }

// Reads the next whitespace-separated word (at most 999 characters).
bool word(FILE *fp, char (&buf)[1000]) { return std::fscanf(fp, "%999s", buf) == 1; }

void skipLine(FILE *fp) {
  int c;
  while ((c = std::fgetc(fp)) != EOF && c != '\n') {
  }
}

// A row count the file can hold: every row line takes more than one byte.
bool rowsFit(FILE *fp, int nreps) {
  struct stat st;
  return fstat(fileno(fp), &st) != 0 || nreps <= st.st_size;
}

// Reads one data row after its row number; a row without room is consumed
// and dropped. True when the row was stored.
bool readRow(FILE *fp, CSD *csd, int *row) {
  int nc = 0;
  double size = 0, sig = 0, stat = 0;
  // CSDread already consumed the row number as its token, and its value is ignored: rows are
  // stored in file order.
  if (std::fscanf(fp, "%d %lf %lf", &nc, &size, &sig) != 3) {
    skipLine(fp);
    return false;
  }
  int c;
  // The fourth column may be absent. Only blanks are skipped here, because fscanf would also skip
  // the newline and take the next row's number as this statistic.
  while ((c = std::fgetc(fp)) == ' ' || c == '\t') {
  }
  if (c != EOF && c != '\n' && c != '\r') {
    std::ungetc(c, fp);
    if (std::fscanf(fp, "%lf", &stat) != 1) stat = 0;
  }
  // row also counts rows dropped for lack of room, so rows past nreps are read over without
  // touching the arrays.
  const bool stored = csd->nClusters && *row >= 0 && *row < csd->nreps;
  if (stored) {
    csd->nClusters[*row] = nc;
    csd->MaxClustSize[*row] = size;
    csd->MaxSig[*row] = sig;
    csd->MaxStat[*row] = stat;
  }
  (*row)++;
  return stored;
}

// Sums a copy, leaving pdf as it was. Bins 0.2, 0.5, 0.3 become 0.2, 0.7, 1.0 upwards and 1.0,
// 0.8, 0.3 downwards.
HISTO *cumulative(const HISTO *pdf, bool downwards) {
  HISTO *cdf = HISTOcopy(pdf, nullptr);
  const int n = pdf->nbins;
  if (downwards) {
    for (int j = n - 2; j >= 0; j--) cdf->counts[j] = cdf->counts[j] + cdf->counts[j + 1];
  } else {
    for (int j = 1; j < n; j++) cdf->counts[j] = cdf->counts[j] + cdf->counts[j - 1];
  }
  return cdf;
}

// Scales the counts to fractions of n, so n must be above 0; CSDbuildPDF returns early for an
// empty table.
HISTO *pdfOf(const double *values, int n, int nbins) {
  float lo = 0, hi = 0;
  for (int i = 0; i < n; i++) {
    const float v = static_cast<float>(values[i]);
    if (i == 0 || v < lo) lo = v;
    if (i == 0 || v > hi) hi = v;
  }
  HISTO *h = HISTOallocRange(nbins, lo, hi);
  HISTOaddSamples(h, values, n);
  for (int j = 0; j < h->nbins; j++) h->counts[j] /= n;
  return h;
}

}  // namespace

CSD *CSDcreate() {
  CSD *csd = static_cast<CSD *>(std::calloc(1, sizeof(CSD)));
  if (!csd) ErrorExit(ERROR_OUT_OF_MEMORY, "CSDcreate: could not allocate");
  csd->seed = -1;
  csd->thresh = -1;
  csd->nullfwhm = -1;
  csd->varfwhm = -1;
  csd->searchspace = -1;
  csd->nreps = -1;
  csd->FixGroupSubjectArea = 1;
  return csd;
}

void CSDfree(CSD **pcsd) {
  if (!pcsd || !*pcsd) return;
  CSDreleaseRows(*pcsd);
  std::free(*pcsd);
  *pcsd = nullptr;
}

// nreps must be set first. Old rows and their histograms are dropped, and the new rows start at
// zero.
void CSDallocRows(CSD *csd) {
  CSDreleaseRows(csd);
  // At least one element is requested, because calloc may return null for a size of 0, which would
  // be reported as out of memory.
  const size_t n = csd->nreps > 0 ? static_cast<size_t>(csd->nreps) : 1;
  csd->nClusters = static_cast<int *>(std::calloc(n, sizeof(int)));
  csd->MaxClustSize = static_cast<double *>(std::calloc(n, sizeof(double)));
  csd->MaxSig = static_cast<double *>(std::calloc(n, sizeof(double)));
  csd->MaxStat = static_cast<double *>(std::calloc(n, sizeof(double)));
  if (!csd->nClusters || !csd->MaxClustSize || !csd->MaxSig || !csd->MaxStat)
    ErrorExit(ERROR_OUT_OF_MEMORY, "CSDallocRows: could not allocate %d rows", csd->nreps);
}

// nreps and the header fields stay, so code that walks the rows must check nClusters as well as
// nreps.
void CSDreleaseRows(CSD *csd) {
  std::free(csd->nClusters);
  std::free(csd->MaxClustSize);
  std::free(csd->MaxSig);
  std::free(csd->MaxStat);
  csd->nClusters = nullptr;
  csd->MaxClustSize = csd->MaxSig = csd->MaxStat = nullptr;
  HISTOfree(&csd->MaxClustPDF);
  HISTOfree(&csd->MaxClustCDF);
  HISTOfree(&csd->MaxSigPDF);
  HISTOfree(&csd->MaxSigCDF);
  std::free(csd->GRFCDF);
  csd->GRFCDF = nullptr;
}

CSD *CSDread(const char *path) {
  FILE *fp = std::fopen(path, "r");
  if (!fp) {
    printf("ERROR: CSDread(): could not open %s\n", path);
    return nullptr;
  }
  // Zeroed rather than made by CSDcreate, so a numeric key missing from the file leaves 0, not
  // that function's defaults.
  CSD *csd = static_cast<CSD *>(std::calloc(1, sizeof(CSD)));
  if (!csd) ErrorExit(ERROR_OUT_OF_MEMORY, "CSDread: could not allocate");
  char tok[1000];
  int row = 0, stored = 0;
  bool ok = true, counted = false;
  while (ok && word(fp, tok)) {
    if (std::strcmp(tok, "#") != 0) {
      stored += readRow(fp, csd, &row);
      continue;
    }
    if (!word(fp, tok)) break;
    const std::string key = tok;
    if (key == "simtype" || key == "contrast") {
      if (word(fp, tok)) {
        if (key == "simtype") copyWord(csd->simtype, tok);
        else copyWord(csd->contrast, tok);
      }
    } else if (key == "anattype") {
      if (word(fp, tok)) copyWord(csd->anattype, tok);
      // Only surface files carry two more words here; reading them for a volume file would swallow
      // the next "#" and its key.
      if (isSurface(csd)) {
        if (word(fp, tok)) copyWord(csd->subject, tok);
        if (word(fp, tok)) copyWord(csd->hemi, tok);
      }
    } else if (key == "thresh" || key == "threshsign" || key == "nullfwhm" || key == "varfwhm" ||
               key == "searchspace") {
      double v = 0;
      if (std::fscanf(fp, "%lf", &v) == 1) {
        double *field = key == "thresh"       ? &csd->thresh
                        : key == "threshsign" ? &csd->threshsign
                        : key == "nullfwhm"   ? &csd->nullfwhm
                        : key == "varfwhm"    ? &csd->varfwhm
                                              : &csd->searchspace;
        *field = v;
      }
    } else if (key == "seed") {
      long long v = 0;
      if (std::fscanf(fp, "%lld", &v) == 1) csd->seed = v;
    } else if (key == "FixGroupSubjectArea") {
      if (std::fscanf(fp, "%d", &csd->FixGroupSubjectArea) != 1) csd->FixGroupSubjectArea = 0;
    } else if (key == "nreps" || key == "nrepetitions") {
      int v = 0;
      if (std::fscanf(fp, "%d", &v) != 1) continue;
      // CSDwriteHeader writes nreps as -1 for surface data and puts the real count in
      // nrepetitions.
      if (key == "nreps" && isSurface(csd) && v != -1) {
        printf("ERROR: this CSD file (%s) is an older version and\n", path);
        printf("is incompatible with post-Dec08 versions of Kortiq\n");
        ok = false;
        break;
      }
      // One key per type makes the rows: nreps for volume, nrepetitions for surface. In a volume
      // file nrepetitions only records the count and the later nreps allocates. This needs
      // anattype to come before the counts.
      const bool allocates = key == "nreps" ? std::strcmp(csd->anattype, "volume") == 0 : isSurface(csd);
      // A count that would outgrow the rows already made is a corrupt file.
      if (!allocates && key == "nrepetitions" && csd->nClusters && v > csd->nreps) {
        printf("ERROR: CSDread(): %s claims %d repetitions after rows for %d\n", path, v, csd->nreps);
        ok = false;
        break;
      }
      if (key == "nrepetitions" || allocates) {
        csd->nreps = v;
        counted = true;
      }
      if (allocates && v > 0) {
        if (!rowsFit(fp, v)) {
          printf("ERROR: CSDread(): %s claims %d repetitions, more than it holds\n", path, v);
          ok = false;
        } else {
          CSDallocRows(csd);
        }
      }
    } else {
      skipLine(fp);
    }
  }
  std::fclose(fp);
  // A file cut short lacks its count or some of its rows; refused here
  // rather than taken for a table of fewer repetitions.
  if (ok && !counted) {
    printf("ERROR: CSDread(): %s holds no repetition count\n", path);
    ok = false;
  } else if (ok && stored < csd->nreps) {
    printf("ERROR: CSDread(): %s holds %d of its %d rows\n", path, stored, csd->nreps);
    ok = false;
  }
  if (!ok) CSDfree(&csd);
  return csd;
}

// anattype goes ahead of the counts because CSDread decides by it which count key allocates the
// rows. The double fields keep six decimals, so finer differences are lost in the file.
int CSDwriteHeader(FILE *fp, const CSD *csd) {
  fprintf(fp, "# simtype %s\n", csd->simtype);
  if (isSurface(csd)) {
    fprintf(fp, "# anattype %s  %s %s\n", csd->anattype, csd->subject, csd->hemi);
    fprintf(fp, "# FixGroupSubjectArea %d\n", csd->FixGroupSubjectArea);
  } else {
    fprintf(fp, "# anattype %s \n", csd->anattype);
  }
  fprintf(fp, "# merged      %d\n", csd->merged);
  fprintf(fp, "# contrast    %s\n", csd->contrast);
  fprintf(fp, "# seed        %ld\n", static_cast<long>(csd->seed));
  fprintf(fp, "# thresh      %lf\n", csd->thresh);
  fprintf(fp, "# threshsign  %lf\n", csd->threshsign);
  fprintf(fp, "# searchspace %lf\n", csd->searchspace);
  fprintf(fp, "# nullfwhm    %lf\n", csd->nullfwhm);
  fprintf(fp, "# varfwhm     %lf\n", csd->varfwhm);
  fprintf(fp, "# nrepetitions %d\n", csd->nreps);
  fprintf(fp, "# NOTE: nreps and nrepetitions are both valid for volume data.\n");
  fprintf(fp, "# NOTE: nreps is invalid (-1) for surface data to assure.\n");
  fprintf(fp, "# NOTE:   backwards INcompatibility.\n");
  const std::string version = getVersion();
  fprintf(fp, "# %s\n", version.c_str());
  if (isSurface(csd)) {
    fprintf(fp, "# nreps       -1\n");
    fprintf(fp, "# FixSurfClusterArea %d\n", 1);
    fprintf(fp, "# %s\n", version.c_str());
  } else {
    fprintf(fp, "# nreps       %d\n", csd->nreps);
  }
  return 0;
}

// The title line starts with "#" and an unknown key, so CSDread skips it.
int CSDwriteRows(FILE *fp, const CSD *csd) {
  CSDwriteHeader(fp, csd);
  fprintf(fp, "# LoopNo nClusters MaxClustSize        MaxSig    MaxStat\n");
  for (int i = 0; i < csd->nreps && csd->nClusters; i++)
    fprintf(fp, "%7d       %3d      %g          %g     %g\n", i, csd->nClusters[i], csd->MaxClustSize[i],
            csd->MaxSig[i], csd->MaxStat[i]);
  return 0;
}

// Pools two tables made under the same settings into a new one that the caller must free; on a
// mismatch it prints the reason and returns null. Equal seeds are refused because a repeated run
// would add no independent repetitions.
CSD *CSDmerge(const CSD *a, const CSD *b) {
  const char *error = nullptr;
  if (std::strcmp(a->simtype, b->simtype)) error = "ERROR: CSDmerge: CSDs have different sim types\n";
  else if (std::strcmp(a->anattype, b->anattype)) error = "ERROR: CSDmerge: CSDs have different anat types\n";
  else if (isSurface(a) && a->FixGroupSubjectArea != b->FixGroupSubjectArea)
    error = "ERROR: CSDmerge: CSDs have different FixGroupSubjectArea flags\n";
  else if (std::strcmp(a->contrast, b->contrast)) error = "ERROR: CSDmerge: CSDs have different contrasts\n";
  else if (a->thresh != b->thresh) error = "ERROR: CSDmerge: CSDs have different thresholds\n";
  else if (a->threshsign != b->threshsign) error = "ERROR: CSDmerge: CSDs have different threshold signs\n";
  else if (std::fabs(a->searchspace - b->searchspace) > 0.01) {
    printf("ERROR: CSDmerge: CSDs have different search spaces\n");
    printf("%g %g   %g\n,", a->searchspace, b->searchspace, a->searchspace - b->searchspace);
    return nullptr;
  } else if (a->nullfwhm != b->nullfwhm) error = "ERROR: CSDmerge: CSDs have different null fwhm\n";
  else if (a->varfwhm != b->varfwhm) error = "ERROR: CSDmerge: CSDs have different variance fwhm\n";
  else if (a->seed == b->seed) error = "ERROR: CSDmerge: CSDs have same seed\n";
  if (error) {
    printf("%s", error);
    return nullptr;
  }
  CSD *m = static_cast<CSD *>(std::calloc(1, sizeof(CSD)));
  if (!m) ErrorExit(ERROR_OUT_OF_MEMORY, "CSDmerge: could not allocate");
  copyWord(m->simtype, a->simtype);
  copyWord(m->anattype, a->anattype);
  copyWord(m->contrast, a->contrast);
  copyWord(m->subject, a->subject);
  copyWord(m->hemi, a->hemi);
  m->seed = a->seed;
  m->thresh = a->thresh;
  m->threshsign = a->threshsign;
  m->searchspace = a->searchspace;
  m->nullfwhm = a->nullfwhm;
  m->varfwhm = a->varfwhm;
  m->FixGroupSubjectArea = a->FixGroupSubjectArea;
  m->merged = 1;
  // A table without arrays counts as 0 rows whatever its nreps, and a negative nreps cannot lower
  // the sum.
  const int na = a->nClusters ? std::max(a->nreps, 0) : 0, nb = b->nClusters ? std::max(b->nreps, 0) : 0;
  m->nreps = na + nb;
  CSDallocRows(m);
  for (int i = 0; i < na + nb; i++) {
    // With na = 3 and nb = 2, i = 3 reads row 0 of b.
    const CSD *s = i < na ? a : b;
    const int j = i < na ? i : i - na;
    m->nClusters[i] = s->nClusters[j];
    m->MaxClustSize[i] = s->MaxClustSize[j];
    m->MaxSig[i] = s->MaxSig[j];
    m->MaxStat[i] = s->MaxStat[j];
  }
  return m;
}

// Fills dst, or a new table when dst is null. src and dst must be different tables, since the rows
// of dst are released before src is read. Histograms are not copied; CSDbuildPDF has to make them
// again.
CSD *CSDduplicate(const CSD *src, CSD *dst) {
  if (!dst) {
    dst = static_cast<CSD *>(std::calloc(1, sizeof(CSD)));
    if (!dst) ErrorExit(ERROR_OUT_OF_MEMORY, "CSDduplicate: could not allocate");
  } else {
    CSDreleaseRows(dst);
  }
  copyWord(dst->simtype, src->simtype);
  copyWord(dst->anattype, src->anattype);
  copyWord(dst->subject, src->subject);
  copyWord(dst->hemi, src->hemi);
  dst->thresh = src->thresh;
  dst->threshsign = src->threshsign;
  dst->searchspace = src->searchspace;
  dst->nullfwhm = src->nullfwhm;
  dst->varfwhm = src->varfwhm;
  dst->FixGroupSubjectArea = src->FixGroupSubjectArea;
  dst->nreps = src->nreps;
  if (src->nClusters) {
    CSDallocRows(dst);
    const size_t n = static_cast<size_t>(std::max(src->nreps, 0));
    std::memcpy(dst->nClusters, src->nClusters, n * sizeof(int));
    std::memcpy(dst->MaxClustSize, src->MaxClustSize, n * sizeof(double));
    std::memcpy(dst->MaxSig, src->MaxSig, n * sizeof(double));
    std::memcpy(dst->MaxStat, src->MaxStat, n * sizeof(double));
  }
  return dst;
}

// With a null csd the file becomes a new table; otherwise csd itself receives the pooled rows. On
// failure the result is null while csd is unchanged and still the caller's, so its only pointer
// must not be overwritten with an unchecked result.
CSD *CSDloadAndMerge(const char *path, CSD *csd) {
  if (!csd) return CSDread(path);
  CSD *loaded = CSDread(path);
  if (!loaded) return nullptr;
  CSD *merged = CSDmerge(csd, loaded);
  CSDfree(&loaded);
  if (!merged) return nullptr;
  // contrast and seed are not copied back, but merged took both from csd, so they already agree.
  CSDduplicate(merged, csd);
  CSDfree(&merged);
  return csd;
}

double CSDclusterSizePvalue(const CSD *csd, double size, double ciPercent, double *pLow, double *pHigh) {
  const int n = csd->nClusters ? csd->nreps : 0;
  int above = 0, atOrAbove = 0;
  for (int i = 0; i < n; i++) {
    if (csd->MaxClustSize[i] > size) above++;
    if (csd->MaxClustSize[i] >= size) atOrAbove++;
  }
  double p;
  if (std::getenv("KQ_CSDPVALCLUSTSIZE_GTE")) {
    printf("Using GTE ===================================\n");
    // For maxima 10, 20, 20, 30 and size 20 this gives (3 + 1) / (4 + 1) = 0.8.
    p = (atOrAbove + 1.0) / (n + 1.0);
  } else {
    // Averaging the two counts lets ties weigh half: in the same example above is 1 and atOrAbove
    // 3, so k = 2 and p = 0.5. With k at least 1, p cannot fall below 1 / n.
    int k = (above + atOrAbove) / 2;
    if (k == 0) k = 1;
    p = n > 0 ? static_cast<double>(k) / n : 1;
  }
  const double ci = ciPercent / 100;
  double cum = 0;
  int jHigh = n + 1, jLow = -1;
  std::vector<double> c;
  // Sums the binomial distribution of the count until it reaches ci. With n = 4, p = 0.5 and
  // ciPercent = 90 the sums are 0.0625, 0.3125, 0.6875, 0.9375, so jHigh = 3 and the upper limit
  // is 0.75.
  for (int j = 0; j <= n; j++) {
    cum += binomialPointProbability(j, n, p);
    c.push_back(cum);
    if (cum >= ci) {
      jHigh = j;
      break;
    }
  }
  // The lower limit is the first count whose sum passes 1 - ci; in that example 0.3125 > 0.1 gives
  // jLow = 1 and 0.25.
  for (int j = 0; j < jHigh && j < static_cast<int>(c.size()); j++)
    if (c[j] > 1 - ci) {
      jLow = j;
      break;
    }
  if (pLow) *pLow = n > 0 ? static_cast<double>(jLow) / n : 0;
  if (pHigh) *pHigh = n > 0 ? static_cast<double>(jHigh) / n : 0;
  return p;
}

void CSDbuildPDF(CSD *csd, int nbins) {
  const int n = csd->nClusters ? std::max(csd->nreps, 0) : 0;
  if (n == 0) return;
  // Without a usable bin count, the square root of the row count is rounded down: 10 rows give 3
  // bins.
  if (nbins < 1) nbins = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(n))));
  HISTOfree(&csd->MaxClustPDF);
  HISTOfree(&csd->MaxClustCDF);
  HISTOfree(&csd->MaxSigPDF);
  HISTOfree(&csd->MaxSigCDF);
  std::free(csd->GRFCDF);
  csd->MaxClustPDF = pdfOf(csd->MaxClustSize, n, nbins);
  csd->MaxClustCDF = cumulative(csd->MaxClustPDF, false);
  csd->GRFCDF = static_cast<double *>(std::malloc(sizeof(double) * static_cast<size_t>(nbins)));
  if (!csd->GRFCDF) ErrorExit(ERROR_OUT_OF_MEMORY, "CSDbuildPDF: could not allocate %d bins", nbins);
  for (int j = 0; j < nbins; j++) csd->GRFCDF[j] = 1.0;
  csd->MaxSigPDF = pdfOf(csd->MaxSig, n, nbins);
  // For a negative threshsign the sum runs from the top bin, so the 1 - CDF that CSDprintPDF
  // prints is the share of repetitions in lower bins.
  csd->MaxSigCDF = cumulative(csd->MaxSigPDF, csd->threshsign < 0);
}

int CSDprintPDF(FILE *fp, const CSD *csd) {
  if (!csd->MaxClustPDF) {
    printf("ERROR: CSDprintPDF: csd pdf is NULL\n");
    return 1;
  }
  fprintf(fp, "# CSD PDF/CDF\n");
  CSDwriteHeader(fp, csd);
  fprintf(fp, "# nbins %d\n", csd->MaxClustPDF->nbins);
  fprintf(fp, "# BinNo  MaxClustBin MaxClustPDF MaxClustCDF GRFCDF    MaxSigBin MaxSigPDF MaxSigCDF\n");
  // Prints 1 - CDF: cluster bins of 0.2, 0.5, 0.3 give 0.8, 0.3, 0.0 in the MaxClustCDF column.
  for (int j = 0; j < csd->MaxClustPDF->nbins; j++)
    fprintf(fp, "%4d      %f   %f     %f  %f     %f  %f  %f \n", j, csd->MaxClustPDF->bins[j],
            csd->MaxClustPDF->counts[j], 1 - csd->MaxClustCDF->counts[j], csd->GRFCDF[j], csd->MaxSigPDF->bins[j],
            csd->MaxSigPDF->counts[j], 1 - csd->MaxSigCDF->counts[j]);
  return 0;
}

int CSDsavePDF(const char *path, const CSD *csd) {
  // Written under a temporary name and renamed over path once complete.
  FioFile out(path, "w");
  if (!out.ok()) {
    printf("ERROR: could not open %s\n", path);
    return 1;
  }
  if (CSDprintPDF(out.fp(), csd) != 0) return 1;
  // Buffered text may fail to reach the disk only at this point, so close decides whether the save
  // succeeded.
  if (out.close() != 0) {
    printf("ERROR: could not write %s\n", path);
    return 1;
  }
  return 0;
}
