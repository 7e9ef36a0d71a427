// The cluster-simulation record (CSD): per repetition of a null simulation,
// the number of clusters, the largest cluster's size and the largest
// significance; its text file, merging of runs, clusterwise p-values and the
// PDF/CDF tables.
#pragma once

#include <cstdint>
#include <cstdio>

struct HISTO;

struct CSD {
  char simtype[100];
  char anattype[100];
  char subject[100];
  char hemi[10];
  int64_t seed;
  char contrast[100];
  double thresh;
  double threshsign;
  double nullfwhm;
  double varfwhm;
  double searchspace;
  int nreps;
  int *nClusters;
  double *MaxClustSize;
  double *MaxSig;
  double *MaxStat;
  int merged;
  HISTO *MaxClustPDF, *MaxClustCDF;
  HISTO *MaxSigPDF, *MaxSigCDF;
  double *GRFCDF;
  int FixGroupSubjectArea;
};

// A new record with the defaults (seed, thresholds, smoothness, search
// space and nreps -1; sign 0; FixGroupSubjectArea 1), no rows.
CSD *CSDcreate();
// Frees the record with its rows and histograms and nulls *pcsd.
void CSDfree(CSD **pcsd);
// Zero-filled row arrays for nreps rows (any old ones released first).
void CSDallocRows(CSD *csd);
// Frees the rows, the histograms and GRFCDF.
void CSDreleaseRows(CSD *csd);

// Reads a CSD file; null after a message when it cannot be opened, claims
// more rows than it can hold, is an older surface file (nreps other than
// -1), or is cut short: no repetition count, or fewer rows than the count.
// Rows without room are skipped.
CSD *CSDread(const char *path);
int CSDwriteHeader(FILE *fp, const CSD *csd);
// The header, the column line and one line per row.
int CSDwriteRows(FILE *fp, const CSD *csd);

// A new record holding a's header and the rows of a then b; null after a
// message when their simulations differ or share a seed.
CSD *CSDmerge(const CSD *a, const CSD *b);
// Copies header and rows (not seed, contrast, merged or histograms) into
// dst, or a new record when dst is null; returns dst.
CSD *CSDduplicate(const CSD *src, CSD *dst);
// CSDread(path) when csd is null; otherwise csd merged with the file's
// record (csd unchanged and null returned when reading or merging fails).
CSD *CSDloadAndMerge(const char *path, CSD *csd);

// The clusterwise p-value of a cluster size, with its binomial interval of
// ciPercent per cent in *pLow and *pHigh.
double CSDclusterSizePvalue(const CSD *csd, double clusterSize, double ciPercent, double *pLow, double *pHigh);

// Histograms of the largest cluster sizes and significances (nbins < 1:
// the square root of nreps) and their cumulative forms.
void CSDbuildPDF(CSD *csd, int nbins);
int CSDprintPDF(FILE *fp, const CSD *csd);
// Writes the PDF/CDF table to path; 0, or 1 after a message on stdout when
// the file cannot be created ("ERROR: could not open %s") or written
// ("ERROR: could not write %s"), or the record has no table. An earlier
// file of the name stays on failure.
int CSDsavePDF(const char *path, const CSD *csd);
