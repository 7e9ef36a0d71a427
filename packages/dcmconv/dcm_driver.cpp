// The conversion driver: see dcm_driver.h.
// dirent.h first: the NIfTI header defines DT_UNKNOWN, one of its names.
#include <dirent.h>

#include "dcm_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dcm_foreign.h"
#include "dcm_naming.h"
#include "dcm_parrec.h"
#include "dcm_read.h"
#include "dcm_result.h"
#include "dcm_series.h"
#include "dcm_values.h"
#include "fio.h"

namespace {

// Takes an input path through to converted volumes. nii_loadDir checks the folders and picks a
// route: foreign file, PAR/REC pair, single file, rename or folder conversion. nii_loadDirCore
// lists the files, parses their headers into one array, converts PAR/REC and packed 4-D files as
// it meets them, and passes the rest to nii_formGroups, which gets convertGroup as its callback.
// DICOM and PAR/REC conversions go through saveDcmConv, which keeps a group whole or splits it
// into parts of like volumes. The DICOM parses of a folder run share one TDTI4D block, so it
// describes the last file read.
struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
using TablesPtr = std::unique_ptr<TDTI4D, FreeDeleter>;

// Zeroed (the pages are only touched where a parse writes).
TablesPtr allocTables() { return TablesPtr((TDTI4D *)calloc(1, sizeof(TDTI4D))); }

// A name list that frees its names when it goes.
struct NameList {
  TSearchList list = {0, 0, nullptr};
  ~NameList() { freeNameList(list); }
  // Names held so far are released first, so a list can be allocated again with a larger size.
  bool alloc(uint64_t n) {
    freeNameList(list);
    return allocNameList(&list, n);
  }
  bool add(const char *name) {
    if (list.numItems >= list.maxItems)
      return false;
    // The count grows only after strdup succeeded, so a failed add leaves the list as it was.
    list.str[list.numItems] = strdup(name);
    if (!list.str[list.numItems])
      return false;
    list.numItems++;
    return true;
  }
};

// The markers a parse of a single-frame file leaves in the shared tables:
// no slice order, no per-frame scales or times.
void clearFrameTables(TDTI4D *t) {
  // Clearing element 0 is enough for the packed-file tests here: nii_loadDirCore and
  // saveVaryingVolumes look only at the sign of sliceOrder[0].
  t->sliceOrder[0] = -1;
  t->frameReferenceTime[0] = -1;
  t->decayFactor[0] = -1;
  t->frameDuration[0] = -1;
  t->intenScale[0] = 0;
}

// A run starts with an empty result record (buffers a caller left there are
// the caller's).
void beginRun() { memset(nii_getMrikqStruct(), 0, sizeof(MRIKQSTRUCT)); }

bool isLocalizerName(const char *seq) {
  return strcmp(seq, "_tfl2d1") == 0 || strcmp(seq, "_fl3d1_ns") == 0 ||
         strcmp(seq, "_fl2d1") == 0;
}

// clock() measures processor time, so time spent waiting for the disk may not show in the stage
// reports.
double elapsed(clock_t start) { return (double)(clock() - start) / CLOCKS_PER_SEC; }

// Converts one PAR/REC pair; the result record is that of the calling run.
int convertParRecInRun(const char *parFile, TDCMopts opts) {
  std::string buf(parFile);
  if (buf.size() > kMaxStoredName)
    return 1;
  std::vector<char> name(buf.begin(), buf.end());
  name.push_back(0);
  // The pair gets tables of its own, so converting it in the middle of a folder run leaves that
  // run's shared tables alone.
  TablesPtr dti4D = allocTables();
  if (!dti4D)
    return 1;
  TDICOMdata d = nii_readParRec(name.data(), opts.verbosity, dti4D.get(), false);
  if (!d.isValid)
    return 1;
  NameList names;
  if (!names.alloc(1) || !names.add(name.data()))
    return 1;
  TDCMsort s;
  // The sort entry's index addresses both the record array and the name list, so index 0 fits the
  // one-element arrays passed on.
  fillTDCMsort(&s, 0, d);
  return saveDcmConv(1, &s, &d, &names.list, opts, dti4D.get());
}

int singleDICOMInRun(TDCMopts *opts, const char *file) {
  if (isDICOMfile(file) == 0) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Not a DICOM image : %s\n", file);
    return 2;
  }
  NameList names;
  TablesPtr dti4D = allocTables();
  if (!dti4D || !names.alloc(1) || !names.add(file))
    return 1;
  TDCMprefs prefs;
  opts2Prefs(opts, &prefs);
  TDICOMdata d = readDICOMx(file, &prefs, dti4D.get());
  // Replacing the UID checksum by the series number makes that number the series key. It is cut to
  // 32 bits here.
  if (opts->isSeriesKeyNumber)
    d.seriesUidCrc = (uint32_t)d.seriesNumber;
  TDCMsort s;
  fillTDCMsort(&s, 0, d);
  return saveDcmConv(1, &s, &d, &names.list, *opts, dti4D.get());
}

// Reads a ".txt" list of files; a status, or -1 when the names are in.
int readListFile(const char *path, NameList *names) {
  FilePtr fp(fopen(path, "r"));
  if (!fp)
    return 1;
  uint64_t count = 0;
  char line[2048];
  while (fgets(line, sizeof(line), fp.get())) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
      line[--n] = 0;
    // Lists with Windows line ends leave a carriage return after the newline is removed:
    // "a.dcm\r\n" must become "a.dcm" or the file would not be found.
    if (n > 0 && line[n - 1] == '\r')
      line[--n] = 0;
    if (!is_fileNotDir(line)) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Problem with file '%s'\n", line);
      return 1;
    }
    // Counting goes on after the list is full, so that the test below the loop can see the excess.
    if (count < kMaxDcmFiles && !names->add(line))
      return 1;
    count++;
  }
  // A list of exactly kMaxDcmFiles names is refused as well.
  if (count >= kMaxDcmFiles) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Too many file names in '%s'\n", path);
    return 1;
  }
  if (count == 0)
    return 2;
  printf("Found %lu files in '%s'\n", (unsigned long)count, path);
  return -1;
}

// State of the grouping pass.
struct GroupPass {
  // The pointers lead to locals of nii_loadDirCore, so a GroupPass is valid only while that call
  // runs.
  TSearchList *names;
  TDCMopts *opts;
  TDTI4D *dti4D;
  // Divisor of the progress fraction; it is at least 1, because runs without names return before
  // the grouping pass.
  uint64_t nNames;
  int *nConverted;
  bool *failed;
  int *progress;
};

int convertGroup(int nConvert, TDCMsort *dcmSort, TDICOMdata *dcmList, char **, void *context) {
  GroupPass *p = (GroupPass *)context;
  int rc = saveDcmConv(nConvert, dcmSort, dcmList, p->names, *p->opts, p->dti4D);
  if (rc == 0)
    *p->nConverted += nConvert;
  else
    *p->failed = true;
  // Grouping covers the second half of the progress range: 40 of 100 files converted gives 0.5 +
  // 0.5 * 0.4 = 0.7. Files are counted here, not groups.
  if (p->opts->progressLevel)
    *p->progress =
        reportProgress(*p->progress, 0.5f + 0.5f * (float)*p->nConverted / (float)p->nNames);
  return 0; // one group's failure does not stop the others
}

// Replaces the extension of name (after its last '.') by ext.
std::string withExt(const std::string &name, const char *ext) {
  // Only the last dot counts, and ext comes without one: "scan.01.REC" with "PAR" gives
  // "scan.01.PAR".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return name;
  return name.substr(0, dot + 1) + ext;
}

int renameMode(TDCMopts *opts) {
  int n = searchDirRenameDICOM(opts->indir, opts->searchDepth, 0, opts);
  if (n < 0)
    return 9;
  printf("Converted %d DICOMs\n", n);
  return 0;
}

// Echo ordinal of every volume: volumes with the same echo time share one,
// numbered in the order the echo times first appear.
std::vector<int> echoOrdinals(const TDTI4D *t, int nVol) {
  std::vector<int> ord((size_t)nVol, 1);
  std::map<float, int> seen;
  int next = 0;
  for (int v = 0; v < nVol; v++) {
    // NaN has no place in the map's ordering and must not become a key. Other times follow first
    // appearance: 10, 20, 10 yields 1, 2, 1.
    if (std::isnan(t->TE[v])) { // equal to no other echo time
      ord[(size_t)v] = ++next;
      continue;
    }
    auto it = seen.find(t->TE[v]);
    if (it == seen.end())
      it = seen.emplace(t->TE[v], ++next).first;
    ord[(size_t)v] = it->second;
  }
  return ord;
}

bool sameVolumeKind(const TDTI4D *t, int u, int v, bool checkTrigger) {
  // The caller turns the trigger test off for records with ASL flags, so there volumes that differ
  // only in trigger delay stay in one part.
  if (checkTrigger && !isSameFloatGE(t->triggerDelayTime[u], t->triggerDelayTime[v]))
    return false;
  // The comparison is exact. As NaN never equals NaN, a volume without a valid echo time always
  // ends up in a part of its own.
  return t->intenIntercept[u] == t->intenIntercept[v] && t->intenScale[u] == t->intenScale[v] &&
         t->isReal[u] == t->isReal[v] && t->isImaginary[u] == t->isImaginary[v] &&
         t->isPhase[u] == t->isPhase[v] && t->TE[u] == t->TE[v];
}

// Splits a packed file whose volumes differ into parts (echoIndex from 1)
// and converts each part.
int saveVaryingVolumes(int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[],
                       TSearchList *nameList, TDCMopts opts, TDTI4D *dti4D) {
  TDICOMdata &ref = dcmList[dcmSort[0].img];
  // A negative first entry means no packed file filled the tables, so there are no per-volume
  // values to split by.
  if (dti4D->sliceOrder[0] < 0) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unexpected error for image with varying echo time or intensity scaling\n");
    return 1;
  }
  const int nVol = ref.xyzDim[4] < kMaxDTI4D ? ref.xyzDim[4] : kMaxDTI4D;
  std::vector<int> ord = echoOrdinals(dti4D, nVol);
  for (int o : ord)
    if (o > 1)
      ref.isMultiEcho = true;
  int nParts = 1;
  dti4D->echoIndex[0] = 1;
  // Each volume takes the part number of the nearest earlier volume of its kind, or opens a new
  // part. Echo times 10, 20, 10, 20 with all else equal give parts 1, 2, 1, 2.
  for (int v = 1; v < nVol; v++) {
    int part = 0;
    for (int u = v - 1; u >= 0 && !part; u--)
      if (sameVolumeKind(dti4D, u, v, ref.aslFlags == 0))
        part = dti4D->echoIndex[u];
    dti4D->echoIndex[v] = part ? part : ++nParts;
  }
  TablesPtr copy = allocTables();
  if (!copy)
    return 1;
  memcpy(copy.get(), dti4D, sizeof(TDTI4D));
  // With one diffusion entry per volume, those of part 1 are packed together: parts 1, 2, 1, 2 put
  // S[0] and S[2] into slots 0 and 1, and numDti becomes 2. Reading from dti4D while writing to
  // the copy keeps the sources intact.
  if (ref.CSA.numDti == nVol) {
    int n = 0;
    for (int v = 0; v < nVol; v++)
      if (dti4D->echoIndex[v] == 1)
        copy->S[n++] = dti4D->S[v];
    ref.CSA.numDti = n;
  }
  const float scale = ref.intensityScale, inter = ref.intensityIntercept,
              scalePhilips = ref.intensityScalePhilips;
  const double rwvScale = ref.rwvScale, rwvInter = ref.rwvIntercept;
  const bool scaleVaries = ref.isScaleVaries;
  const int slices = ref.xyzDim[3] > 0 ? ref.xyzDim[3] : 1;
  int status = 0;
  for (int g = 1; g <= nParts; g++) {
    // ref is the caller's record and is changed for each part. Restoring the scales first keeps
    // the values of one part from carrying over into the next.
    ref.intensityScale = scale;
    ref.intensityIntercept = inter;
    ref.intensityScalePhilips = scalePhilips;
    ref.rwvScale = rwvScale;
    ref.rwvIntercept = rwvInter;
    // The first volume of the part supplies its echo time, image kind and trigger time. The search
    // always succeeds, because a part number exists only once a volume has received it.
    int vg = 0;
    while (vg < nVol && dti4D->echoIndex[vg] != g)
      vg++;
    ref.TE = dti4D->TE[vg];
    ref.isHasPhase = dti4D->isPhase[vg];
    ref.isHasImaginary = dti4D->isImaginary[vg];
    ref.isHasReal = dti4D->isReal[vg];
    ref.isHasMagnitude = false;
    ref.echoNumber = ord[(size_t)vg];
    ref.triggerTime = dti4D->triggerDelayTime[vg];
    // The flag is worked out again for each part: volumes that differ in scale across the file may
    // well agree within one part.
    ref.isScaleVaries = false;
    if (scaleVaries) {
      bool firstSeen = false;
      float i0 = 0, s0 = 0, p0 = 0;
      for (int v = 0; v < nVol; v++) {
        if (dti4D->echoIndex[v] != g)
          continue;
        for (int s = 0; s < slices; s++) {
          // Scales are stored per slice, volume after volume: with 30 slices, slice 4 of volume 2
          // is entry 64. Entries past the end of the table are not read.
          const int64_t k = (int64_t)v * slices + s;
          if (k >= kMaxDTI4D)
            break;
          const float i = dti4D->intenIntercept[k], sc = dti4D->intenScale[k],
                      p = dti4D->intenScalePhilips[k];
          if (!firstSeen) {
            firstSeen = true;
            i0 = i;
            s0 = sc;
            p0 = p;
          } else if (i != i0 || sc != s0 || p != p0) {
            ref.isScaleVaries = true;
          }
        }
      }
      // The first slice's scales stand for the part, even when isScaleVaries was set above.
      if (firstSeen) {
        ref.intensityIntercept = i0;
        ref.intensityScale = s0;
        ref.intensityScalePhilips = p0;
      }
    }
    // The diffusion table was packed for part 1 only, so the other parts must not claim entries in
    // it.
    if (g > 1)
      ref.CSA.numDti = 0;
    // A failed part does not stop the ones after it; the last non-zero status is what the caller
    // sees.
    int rc = saveDcmConvCore(nConvert, dcmSort, dcmList, nameList, opts, copy.get(), g);
    if (rc != 0)
      status = rc;
  }
  return status;
}

// One folder entry of the rename walk, examined with links followed.
struct RenameEntry {
  TDirEntry e;
  bool isFile;
};

// Lists a folder for the rename walk; false when it cannot be read whole.
bool listFolder(const char *path, std::vector<RenameEntry> *out) {
  // The folder is read twice, first to count. The second pass stops at that count, so a folder
  // that keeps growing cannot prolong the listing.
  size_t count = 0;
  if (DIR *d = opendir(path)) {
    while (readdir(d))
      count++;
    closedir(d);
  } else {
    return false;
  }
  DIR *d = opendir(path);
  if (!d)
    return false;
  bool ok = true;
  while (dirent *e = readdir(d)) {
    if (out->size() >= count)
      break;
    const size_t len = strlen(e->d_name);
    std::string full = std::string(path) + "/" + e->d_name;
    struct stat st;
    // Names that do not fit the walk's buffers make the folder unreadable.
    if (len > 255 || full.size() > kMaxStoredName || stat(full.c_str(), &st) != 0) {
      ok = false;
      break;
    }
    RenameEntry r;
    memset(&r, 0, sizeof(r));
    memcpy(r.e.name, e->d_name, len + 1);
    r.e.isDir = S_ISDIR(st.st_mode);
    r.isFile = S_ISREG(st.st_mode);
    out->push_back(r);
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the order of the walk, and of the copies,
  // repeatable.
  if (ok)
    qsort(out->data(), out->size(), sizeof(RenameEntry), [](const void *a, const void *b) {
      return _tinydir_file_cmp(&((const RenameEntry *)a)->e, &((const RenameEntry *)b)->e);
    });
  return ok;
}

} // namespace

// Progress moves in steps of 5 percent: 0.47 becomes 47, then 45, and prints 0.45. Callers pass
// the returned step back as previous, so a step is printed once; starting from -1 makes 0 print
// too.
int reportProgress(int previous, float fraction) {
  int pct = (int)lroundf(100.0f * fraction);
  pct = (pct / 5) * 5;
  if (pct != previous)
    printf("Progress: %g\n", pct / 100.0);
  return pct;
}

int copyFile(const char *from, const char *to) {
  FilePtr in(fopen(from, "rb"));
  if (!in) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Check file permissions: Unable to open input %s\n", from);
    return 1;
  }
  struct stat st;
  // lstat does not follow links, so even a dangling link at the target counts as taken. The
  // existing entry is kept and the result is 0, so a rename run goes on after a duplicate.
  if (lstat(to, &st) == 0) {
    printf("Warning: ");
    printf("Naming conflict (duplicates?): '%s' '%s'\n", from, to);
    return 0;
  }
  // Data is written under out.name(), and only commit() at the very end completes the output; the
  // error returns in between leave without it.
  FioOutput out(to);
  FilePtr fp(out.ok() ? fopen(out.name(), "wb") : nullptr);
  if (!fp) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Check file permission. Unable to open output %s\n", to);
    return 1;
  }
  std::vector<char> buf(32768);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), in.get())) > 0) {
    if (fwrite(buf.data(), 1, n, fp.get()) != n) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Unable to write %zu bytes to output %s\n", n, to);
      return 1;
    }
  }
  // fread returns 0 both at the end of the file and on an error, and only ferror tells them apart.
  // Without this test a partly read file would pass as a full copy.
  if (ferror(in.get())) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to read input %s\n", from);
    return 1;
  }
  // Ownership leaves FilePtr so that the file is closed by hand and the result can be checked:
  // buffered data may fail to reach the disk only at flush or close.
  FILE *raw = fp.release();
  if (fflush(raw) != 0 || fclose(raw) != 0) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to write output %s\n", to);
    return 1;
  }
  return out.commit() == 0 ? 0 : 1;
}

int saveDcmConv(int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[], TSearchList *nameList,
                TDCMopts opts, TDTI4D *dti4D) {
  const TDICOMdata &ref = dcmList[dcmSort[0].img];
  // A dump lists the group and returns 0 without converting, so callers count its files as
  // converted.
  if (opts.isDumpOnly) {
    const char *fn = nameList->str[dcmSort[0].img];
    // In this mode seriesUidCrc already holds the series number, so one column is enough.
    if (opts.isSeriesKeyNumber) {
      printf("%d %s %s (total %d)\n", (int)ref.seriesUidCrc, ref.protocolName, fn, nConvert);
      for (int k = 1; k <= nConvert; k++) {
        const uint64_t m = dcmSort[k - 1].img;
        printf("\t#%d: %d %s\n", k, (int)dcmList[m].seriesUidCrc, nameList->str[m]);
      }
    } else {
      printf("%d %ld %s %s (total %d)\n", (int)ref.seriesUidCrc, (long)ref.seriesNumber,
             ref.protocolName, fn, nConvert);
      for (int k = 1; k <= nConvert; k++) {
        const uint64_t m = dcmSort[k - 1].img;
        printf("\t#%d: %d %ld %s\n", k, (int)dcmList[m].seriesUidCrc,
               (long)dcmList[m].seriesNumber, nameList->str[m]);
      }
    }
    return 0;
  }
  // Splitting needs at least two volumes whose parameters differ. The -1 stands where a split
  // passes its part number, counted from 1.
  if (!ref.isVolumeParamsVary || ref.xyzDim[4] < 2)
    return saveDcmConvCore(nConvert, dcmSort, dcmList, nameList, opts, dti4D, -1);
  return saveVaryingVolumes(nConvert, dcmSort, dcmList, nameList, opts, dti4D);
}

// The public entry clears the result record and then does the work. nii_loadDirCore calls
// convertParRecInRun directly, because clearing again would wipe what earlier files of the same
// run recorded.
int convert_parRec(const char *parFile, TDCMopts opts) {
  beginRun();
  return convertParRecInRun(parFile, opts);
}

int singleDICOM(TDCMopts *opts, const char *file) {
  beginRun();
  return singleDICOMInRun(opts, file);
}

int nii_loadDirCore(const char *inputPath, TDCMopts *opts) {
  beginRun();
  int progress = 0;
  if (opts->progressLevel)
    progress = reportProgress(-1, 0.0f);
  const clock_t start = clock();
  NameList names;
  int nConverted = 0;
  // The input is either a text file naming the images or a folder to search. A list status of 0 or
  // more ends the run; -1 means the names are ready.
  if (is_fileNotDir(inputPath) && isExt(inputPath, ".txt")) {
    if (!names.alloc(kMaxDcmFiles))
      return 1;
    int rc = readListFile(inputPath, &names);
    if (rc >= 0)
      return rc;
  } else {
    if (!names.alloc(kMaxDcmFiles))
      return 1;
    // A search result of 0 counts as a conversion, which is why a run that gathered no names can
    // still end with success below.
    if (searchDirForDICOM(inputPath, &names.list, opts->searchDepth, 0, opts) == 0)
      nConverted++;
    // numItems above maxItems means the search counted more files than the list could store. A
    // second search then fills a list sized from that count, which must be read before alloc
    // releases the old list.
    if (names.list.numItems > names.list.maxItems) {
      const uint64_t n = names.list.numItems + 1;
      if (!names.alloc(n))
        return 1;
      if (searchDirForDICOM(inputPath, &names.list, opts->searchDepth, 0, opts) == 0)
        nConverted++;
    }
    if (names.list.numItems > names.list.maxItems)
      names.list.numItems = names.list.maxItems; // the folder grew between the passes
    if (names.list.numItems == 0) {
      // The folder-by-folder walk runs with a depth of 0, where folders without images are
      // ordinary, so no error is printed for them.
      if (opts->searchDepth <= 0)
        return nConverted > 0 ? 0 : 2;
      if (nConverted > 0)
        return 0;
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Unable to find any DICOM images in %s (or subfolders %d deep)\n", inputPath,
              opts->searchDepth);
      return 2;
    }
  }
  const uint64_t n = names.list.numItems;
  printf("Found %lu DICOM file(s)\n", (unsigned long)n);
  if (opts->progressLevel >= 2)
    printf("Stage 1 (Count number of DICOMs) required %f seconds.\n", elapsed(start));
  if (opts->progressLevel)
    progress = reportProgress(progress, 0.05f);
  std::unique_ptr<TDICOMdata, FreeDeleter> records(
      (TDICOMdata *)calloc((size_t)n, sizeof(TDICOMdata)));
  TablesPtr dti4D = allocTables();
  if (!records || !dti4D) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Out of memory for %lu DICOM headers\n", (unsigned long)n);
    return 1;
  }
  TDICOMdata *dcmList = records.get();
  TDCMprefs prefs;
  opts2Prefs(opts, &prefs);
  // The pattern is cut in place, so "%p_%s.dcm" stays "%p_%s" in the caller's options after this
  // run.
  if (isExt(opts->filenamePattern, ".dcm"))
    opts->filenamePattern[strlen(opts->filenamePattern) - 4] = 0;
  bool failed = false, warnedCompression = false;
  for (uint64_t i = 0; i < n; i++) {
    const char *name = names.list.str[i];
    if (isExt(name, ".par") && isDICOMfile(name) <= 0) {
      // The slot still needs a record, because nii_formGroups receives the whole array. Defaults
      // with isConverted set mark the file as dealt with.
      clear_dicom_data(&dcmList[i]);
      dcmList[i].isConverted = 1;
      if (convertParRecInRun(name, *opts) == 0)
        nConverted++;
      else
        failed = true;
      continue;
    }
    dcmList[i] = readDICOMx(name, &prefs, dti4D.get());
    TDICOMdata &d = dcmList[i];
    if (opts->isSeriesKeyNumber)
      d.seriesUidCrc = (uint32_t)d.seriesNumber;
    // A file packing a whole 4-D series is converted before the next parse
    // overwrites the shared per-volume tables.
    if (d.isValid && (dti4D->sliceOrder[0] >= 0 || d.CSA.numDti > 1)) {
      TDCMsort s;
      // The sort entry carries i, since the whole record array and name list are passed on, not
      // just this file's.
      fillTDCMsort(&s, i, d);
      int rc = saveDcmConv(1, &s, dcmList, &names.list, *opts, dti4D.get());
      // Set on failure too, so the record counts as handled and the error is remembered in failed
      // alone.
      d.isConverted = 1;
      if (rc == 0)
        nConverted++;
      else
        failed = true;
    }
    if (d.compressionScheme != kCOMPRESS_NONE && !warnedCompression &&
        opts->compressedSyntaxFlag) {
      warnedCompression = true;
      printf("Image Decompression is new: please validate conversions\n");
    }
    // Reading headers covers the range from 0.05 to 0.5: file 50 of 100 gives 0.275, which is
    // printed as 0.25.
    if (opts->progressLevel)
      progress = reportProgress(progress, 0.05f + 0.45f * (float)i / (float)n);
  }
  if (opts->progressLevel >= 2)
    printf("Stage 2 (Read DICOM headers, Convert 4D) required %f seconds.\n", elapsed(start));
  if (opts->isRenameOnly)
    return 0;
  // The tables hold the last file parsed; a packed file's per-frame order
  // and scales must not reach the groups of other files.
  clearFrameTables(dti4D.get());
  GroupPass pass = {&names.list, opts, dti4D.get(), n, &nConverted, &failed, &progress};
  if (nii_formGroups(dcmList, names.list.str, n, opts, convertGroup, &pass) != 0)
    failed = true;
  if (opts->progressLevel >= 2)
    printf("Stage 3 (Convert 2D and 3D images) required %f seconds.\n", elapsed(start));
  if (opts->progressLevel)
    reportProgress(progress, 1.0f);
  // After a failure the status depends on the rest of the run: 1 when nothing was converted, 8
  // when some files were. Without a failure it is 0, or 2 when no file held an image.
  if (failed) {
    if (nConverted == 0)
      return 1;
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Converted %d of %zu files\n", nConverted, (size_t)n);
    return 8;
  }
  if (nConverted > 0)
    return 0;
  printf("No valid DICOM images were found\n");
  return 2;
}

// Runs nii_loadDirCore on the folder itself and then on each subfolder down to maxDepth.
// opts->searchDepth must be 0, as nii_loadDir sets it, or each call would also search the
// subfolders that this walk visits by itself.
int nii_loadDirOneDirAtATime(const char *path, TDCMopts *opts, int maxDepth, int depth) {
  int ret = nii_loadDirCore(path, opts);
  // Status 1 ends the entire walk, while other codes let it go on to the subfolders.
  if (ret == 1)
    return 1;
  DIR *dir = opendir(path);
  if (!dir)
    return ret;
  while (dirent *e = readdir(dir)) {
    // Besides hidden folders this skips "." and "..", which would otherwise send the walk back
    // into the same folder or its parent.
    if (e->d_name[0] == '.')
      continue;
    std::string sub = std::string(path) + "/" + e->d_name;
    if (!is_dir(sub.c_str(), 1) || depth >= maxDepth)
      continue;
    // The record holds what this walk stored for the folder before; the
    // next folder's run would drop it without releasing it.
    nii_clrMrikqStruct();
    int r = nii_loadDirOneDirAtATime(sub.c_str(), opts, maxDepth, depth + 1);
    if (r == 1) {
      closedir(dir);
      return 1;
    }
    // One converted subfolder is enough for success, so a parent folder without images (status 2)
    // does not make the walk report that none were found.
    if (r == 0)
      ret = 0;
  }
  closedir(dir);
  return ret;
}

// Copies each accepted DICOM file to a name built from its header and returns the number handled,
// or -1. The originals stay in place. A failure in a subfolder is passed straight up and ends the
// walk; copies made before it remain.
int searchDirRenameDICOM(const char *path, int maxDepth, int depth, TDCMopts *opts) {
  std::vector<RenameEntry> entries;
  // The folder is listed in full before the first copy is made, so copies written into this same
  // folder are not picked up as input.
  if (!listFolder(path, &entries)) {
    if (opts->verbosity > 0)
      printf("Unable to open %s\n", path);
    return -1;
  }
  if (entries.empty()) {
    if (opts->verbosity > 0)
      printf("No files in %s\n", path);
    return 0;
  }
  if (opts->verbosity > 0)
    printf("Found %zu items in %s\n", entries.size(), path);
  int count = 0;
  for (const RenameEntry &r : entries) {
    const char *nm = r.e.name;
    std::string full = std::string(path) + "/" + nm;
    if (r.e.isDir) {
      if (nm[0] != '.' && depth < maxDepth) {
        int sub = searchDirRenameDICOM(full.c_str(), maxDepth, depth + 1, opts);
        if (sub < 0)
          return sub;
        count += sub;
      }
      continue;
    }
    if (!r.isFile || nm[0] == '.' || strcicmp(nm, "DICOMDIR") == 0 ||
        isDICOMfile(full.c_str()) <= 0)
      continue;
    TDICOMdata d = readDICOM(full.c_str());
    if (d.imageNumber <= 0)
      continue;
    if (opts->isSkipDerived) {
      if (d.isLocalizer || isLocalizerName(d.sequenceName)) {
        printf("Ignoring localizer %s\n", full.c_str());
        continue;
      }
      if (d.isDerived) {
        printf("Ignoring derived %s\n", full.c_str());
        continue;
      }
    }
    // Each file is read alone here, so an echo number above 1 is the sign of a multi-echo series.
    // The flag must be set before nii_createFilename receives the record.
    if (d.echoNumber > 1)
      d.isMultiEcho = true;
    char outname[2048];
    // The copy is attempted only when a name could be built, since outname is not usable
    // otherwise.
    if (nii_createFilename(d, outname, *opts) != 0 || copyFile(full.c_str(), outname) != 0) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Unable to rename all DICOM images.\n");
      return -1;
    }
    count++;
    if (opts->verbosity > 0)
      printf("Renaming %s -> %s\n", full.c_str(), outname);
  }
  return count;
}

int nii_loadDir(TDCMopts *opts) {
  if (opts->indir[0] == 0) {
    printf("No input\n");
    return 1;
  }
  char file[kOptsStr] = {0};
  const bool isFile = is_fileNotDir(opts->indir);
  if (isFile) {
    // The full path is saved first, because the next call cuts indir down to its folder. From here
    // on indir names a folder, even for a file input.
    strcpy(file, opts->indir);
    dropFilenameFromPath(opts->indir, kOptsStr);
  }
  dropTrailingFileSep(opts->indir);
  if (!is_dir(opts->indir, 1)) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Input folder invalid: %s\n", opts->indir);
    return 5;
  }
  // Without an output folder the results go next to the input; this must follow the trimming of
  // indir above.
  if (opts->outdir[0] == 0) {
    strcpy(opts->outdir, opts->indir);
  } else {
    dropTrailingFileSep(opts->outdir);
    if (!is_dir(opts->outdir, 1)) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Output folder invalid: %s\n", opts->outdir);
      return 6;
    }
  }
  // Write access is not demanded when only BIDS output is wanted but BIDS creation is off.
  if (!(!opts->isCreateBIDS && opts->isOnlyBIDS) && access(opts->outdir, W_OK) != 0) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to write to output folder: %s\n", opts->outdir);
    return 7;
  }
  const char *slash = strrchr(opts->indir, '/'), *back = strrchr(opts->indir, '\\');
  const char *sep = slash > back ? slash : back;
  // The last path component becomes the folder name: "/data/study1" gives "study1". Without a
  // separator the whole text is used.
  snprintf(opts->folderName, kOptsStr, "%s", sep ? sep + 1 : opts->indir);
  if (isFile) {
    if (isExt(file, ".v"))
      return convert_foreign(file, *opts);
    if (isExt(file, ".par") || isExt(file, ".rec")) {
      // Either half of the pair may be given. For "scan.rec" the header is sought as "scan.PAR"
      // and then "scan.par", and the image likewise. If one half is missing, the file falls
      // through to the routes below.
      std::string header = withExt(file, "PAR"), image = withExt(file, "REC");
      if (!is_fileexists(header.c_str()))
        header = withExt(file, "par");
      if (!is_fileexists(image.c_str()))
        image = withExt(file, "rec");
      if (is_fileNotDir(header.c_str()) && is_fileNotDir(image.c_str()))
        return convert_parRec(header.c_str(), *opts);
    }
    if (opts->isSingleFile && isExt(file, ".txt")) {
      // indir was cut to the folder above, but nii_loadDirCore recognises a list by its file name,
      // so the full path goes back in.
      strcpy(opts->indir, file);
      return nii_loadDirCore(opts->indir, opts);
    }
    // renameMode works on indir, so naming one file renames its whole folder; the test stands
    // before the single-file route for that reason.
    if (opts->isRenameOnly)
      return renameMode(opts);
    if (opts->isSingleFile)
      return singleDICOM(opts, file);
  }
  if (opts->isRenameOnly)
    return renameMode(opts);
  if (opts->isOneFolderAtATime) {
    // The depth is saved before it is zeroed: the walk uses it as its own limit, while each
    // folder's run must stay within that folder.
    const int depth = opts->searchDepth;
    opts->searchDepth = 0;
    return nii_loadDirOneDirAtATime(opts->indir, opts, depth, 0);
  }
  return nii_loadDirCore(opts->indir, opts);
}
