// Colour lookup tables: text and binary readers, the binary writer, copies
// and lookups.
#include "colortab.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bfileio.h"
#include "fio.h"
#include "log.h"
#include "utils.h"

// Number of lines skipped by the latest CTABreadASCII2 because their label was already taken. It
// is reset only once that read has its table, so a read failing earlier leaves the old count.
// Being global, it is shared by all reads in the process.
int ctabDuplicates = 0;

namespace {


// Zeroed slots matter: a null entry is how the rest of the code recognises a label without a
// structure. The caller owns the result and releases it with CTABfree.
COLOR_TABLE *newTable(int nentries) {
  auto *ct = static_cast<COLOR_TABLE *>(std::calloc(1, sizeof(COLOR_TABLE)));
  if (!ct) return nullptr;
  // Asks for at least one slot because calloc of zero items may return null, which would be taken
  // for running out of memory.
  ct->entries = static_cast<CTAB_ENTRY **>(std::calloc(nentries > 0 ? nentries : 1,
                                                       sizeof(CTAB_ENTRY *)));
  if (!ct->entries) {
    std::free(ct);
    return nullptr;
  }
  ct->nentries = nentries;
  return ct;
}

// 255 - transparency, without overflow for the extreme values a text file
// can hold.
int opacityOf(int transparency) {
  // The subtraction is done in long long because 255 minus INT_MIN exceeds an int and is clamped
  // to INT_MAX. The other extreme, 255 - INT_MAX, still fits.
  const long long o = 255LL - transparency;
  return o > INT_MAX ? INT_MAX : static_cast<int>(o);
}

// Keeps the integer and float forms in step. The last argument is transparency while the entry
// stores opacity: transparency 0 becomes opacity 255 and opacity_f 1.0, and red 51 becomes red_f
// 0.2.
void setColour(CTAB_ENTRY *e, int r, int g, int b, int transparency) {
  e->red = r;
  e->green = g;
  e->blue = b;
  e->opacity = opacityOf(transparency);
  e->red_f = static_cast<float>(r) / 255.0f;
  e->green_f = static_cast<float>(g) / 255.0f;
  e->blue_f = static_cast<float>(b) / 255.0f;
  e->opacity_f = static_cast<float>(e->opacity) / 255.0f;
}

// dst must have room for 1024 bytes. Longer text is cut to 1023 characters and is still
// terminated.
void copyName(char *dst, const char *src) { std::snprintf(dst, 1024, "%s", src); }

// A table for label numbers 0..largest read from a text file; null after a
// report when largest is past the accepted range or memory runs out.
COLOR_TABLE *tableUpTo(int largest, const char *who, const char *fname, const char *what) {
  // Slot numbers start at 0, so the table needs largest + 1 slots; refusing largest equal to the
  // limit keeps that count within CTAB_MAX_ENTRIES.
  if (largest >= CTAB_MAX_ENTRIES) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s(%s): %s %d is too large", who, fname, what, largest);
    return nullptr;
  }
  COLOR_TABLE *ct = newTable(largest + 1);
  if (!ct)
    ErrorPrintf(ERROR_OUT_OF_MEMORY, "%s(%s): could not allocate %d entries", who, fname,
                largest + 1);
  return ct;
}

}  // namespace

// ------------------------------------------------------------------ text

COLOR_TABLE *CTABreadASCII(const char *fname) { return CTABreadASCII2(fname, 1); }

// Reads the file twice: the first pass finds the largest label to size the table, the second fills
// it. Lines lacking the six leading fields are passed over in both, which also skips comments and
// the "#ctTType" lines that CTABreadASCIIttHeader picks up later. The caller owns the returned
// table.
COLOR_TABLE *CTABreadASCII2(const char *fname, int checkDuplicateNames) {
  FilePtr fp(std::fopen(fname, "r"));
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "CTABreadASCII(%s): could not open file", fname);
    return nullptr;
  }
  char line[1024], name[1024];
  int label, r, g, b, t, tt;
  int largest = -1;
  while (fgetl(line, sizeof(line), fp.get())) {
    if (std::sscanf(line, "%d %1023s %d %d %d %d", &label, name, &r, &g, &b, &t) != 6) continue;
    if (label > largest) largest = label;
  }
  if (largest < 1) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "CTABreadASCII(%s): badly formed file", fname);
    return nullptr;
  }
  COLOR_TABLE *ct = tableUpTo(largest, "CTABreadASCII", fname, "label number");
  if (!ct) return nullptr;
  copyName(ct->fname, fname);
  ct->version = 2;

  ctabDuplicates = 0;
  std::rewind(fp.get());
  int lineNo = 0;
  while (std::fgets(line, sizeof(line), fp.get())) {
    lineNo++;
    const int n =
        std::sscanf(line, "%d %1023s %d %d %d %d %d", &label, name, &r, &g, &b, &t, &tt);
    if (n < 6) continue;
    // The seventh column, the tissue type, is optional. Without this reset, tt would carry over
    // the value of an earlier line.
    if (n == 6) tt = -1;
    // Negative labels take no part in sizing the table and are dropped here. The upper test keeps
    // the store inside the array whatever the first pass made of the lines.
    if (label < 0 || label >= ct->nentries) continue;
    // The first line for a label wins; later ones are reported, counted and skipped, so an entry
    // is never replaced and leaked.
    if (CTAB_ENTRY *old = ct->entries[label]) {
      std::printf("CTABreadASCII(%s): Line %d: Duplicate structure index %d, was %s %d %d %d %d\n",
                  fname, lineNo, label, old->name, old->red, old->green, old->blue,
                  old->opacity);
      ctabDuplicates++;
      continue;
    }
    auto *e = static_cast<CTAB_ENTRY *>(std::calloc(1, sizeof(CTAB_ENTRY)));
    if (!e) {
      // Releases the table along with the entries stored so far.
      CTABfree(&ct);
      ErrorPrintf(ERROR_OUT_OF_MEMORY, "CTABreadASCII(%s): could not allocate entry for structure %d",
                  fname, label);
      return nullptr;
    }
    copyName(e->name, name);
    setColour(e, r, g, b, t);
    e->tissue_type = tt;
    ct->entries[label] = e;
  }
  // Closes the file here because CTABreadASCIIttHeader opens it again by name.
  fp.reset();
  if (checkDuplicateNames) CTABfindDuplicateNames(ct);
  // Null is accepted here: a file without tissue type lines, or a failure while reading them,
  // still yields the label table.
  ct->tissue_types = CTABreadASCIIttHeader(fname);
  return ct;
}

namespace {
// True when the first item of the line is exactly "#ctTType".
bool isTissueTypeLine(const char *line) {
  // As large as the line buffers of the callers, and the width 1023 leaves room for the
  // terminator.
  char item[1024];
  return std::sscanf(line, "%1023s", item) == 1 && std::strcmp(item, "#ctTType") == 0;
}
}  // namespace

// Builds a second table, indexed by tissue type, from the "#ctTType" lines, using the same
// size-then-fill passes as the label reader. The line "#ctTType 1 Cortex 205 62 78 0" becomes
// entry 1 with opacity 255.
COLOR_TABLE *CTABreadASCIIttHeader(const char *fname) {
  FilePtr fp(std::fopen(fname, "r"));
  if (!fp) {
    std::printf("ERROR: CTABreadASCIItt(): cannot open %s\n", fname);
    return nullptr;
  }
  char line[1024], name[1024];
  int largest = -1;
  bool any = false;
  while (std::fgets(line, sizeof(line), fp.get())) {
    if (!isTissueTypeLine(line)) continue;
    any = true;
    int n;
    // The marker is matched by %*s, which is not counted, so a result of 1 means the number was
    // read.
    if (std::sscanf(line, "%*s %d", &n) == 1 && n > largest) largest = n;
  }
  // Having no marker lines is a normal case and is not reported. Marker lines without a usable
  // number leave largest at -1, which gives an empty table instead of null.
  if (!any) return nullptr;
  COLOR_TABLE *ct = tableUpTo(largest, "CTABreadASCIItt", fname, "tissue type");
  if (!ct) return nullptr;
  std::rewind(fp.get());
  while (std::fgets(line, sizeof(line), fp.get())) {
    if (!isTissueTypeLine(line)) continue;
    int n, r, g, b, t;
    if (std::sscanf(line, "%*s %d %1023s  %d %d %d  %d", &n, name, &r, &g, &b, &t) != 6) continue;
    // As with labels, the first line for a number is kept, but a repeat is dropped here without a
    // message.
    if (n < 0 || n >= ct->nentries || ct->entries[n]) continue;
    auto *e = static_cast<CTAB_ENTRY *>(std::calloc(1, sizeof(CTAB_ENTRY)));
    if (!e) {
      CTABfree(&ct);
      ErrorPrintf(ERROR_OUT_OF_MEMORY, "CTABreadASCIItt(%s): could not allocate entry %d", fname,
                  n);
      return nullptr;
    }
    copyName(e->name, name);
    e->red = r;
    e->green = g;
    e->blue = b;
    e->opacity = opacityOf(t);
    e->tissue_type = n;
    ct->entries[n] = e;
  }
  return ct;
}

// ---------------------------------------------------------------- binary

namespace {

// Reads one big-endian int32; false when the data end first.
bool readInt(znzFile fp, int *v) { return znzreadIntEx(v, fp) == 1; }

// Reads len bytes of a name, keeping at most 1023 characters up to the
// first NUL; the rest is consumed in small pieces so a corrupt length never
// makes a large allocation. False when the data end first.
bool readName(znzFile fp, int len, char *out) {
  std::string kept;
  char buf[4096];
  while (len > 0) {
    // A name longer than the buffer is taken in pieces: 5000 bytes are read as 4096 and then 904,
    // with just the first 1023 kept. Reading the remainder leaves the stream at the field after
    // the name.
    const int n = len < static_cast<int>(sizeof(buf)) ? len : static_cast<int>(sizeof(buf));
    if (znzread(buf, 1, n, fp) != static_cast<size_t>(n)) return false;
    if (kept.size() < 1023) kept.append(buf, std::min<size_t>(n, 1023 - kept.size()));
    len -= n;
  }
  copyName(out, kept.c_str());  // stops at the first NUL
  return true;
}

// One stored entry: name length, name, red, green, blue, transparency.
// Null (reported under the version's name) on bad or truncated data.
CTAB_ENTRY *readEntry(znzFile fp, const char *who, int structure) {
  int len;
  if (!readInt(fp, &len)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: structure %d is truncated", who, structure);
    return nullptr;
  }
  // readName would treat a negative length as an empty name and carry on, so it has to be refused
  // before the call.
  if (len < 0) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: structure %d name length was %d", who, structure, len);
    return nullptr;
  }
  auto *e = static_cast<CTAB_ENTRY *>(std::calloc(1, sizeof(CTAB_ENTRY)));
  if (!e) {
    ErrorPrintf(ERROR_OUT_OF_MEMORY, "%s: could not allocate entry for structure %d", who,
                structure);
    return nullptr;
  }
  int r, g, b, t;
  // The || chain reads the fields in stored order and stops at the first one missing. r, g, b and
  // t are used only after it has succeeded in full.
  if (!readName(fp, len, e->name) || !readInt(fp, &r) || !readInt(fp, &g) || !readInt(fp, &b) ||
      !readInt(fp, &t)) {
    std::free(e);
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: structure %d is truncated", who, structure);
    return nullptr;
  }
  for (int v : {r, g, b, t}) {
    if (v < 0 || v > 255) {
      std::free(e);
      ErrorPrintf(ERROR_BAD_FILE_DATA,
                  "%s: structure %d has colour %d %d %d transparency %d, outside 0..255", who,
                  structure, r, g, b, t);
      return nullptr;
    }
  }
  setColour(e, r, g, b, t);
  // The stored entry has no tissue type field, so it gets the same -1 that the text reader uses
  // for a missing column.
  e->tissue_type = -1;
  return e;
}

// Owns the entries read so far as pairs of label and entry, so an early return in readV1 or readV2
// frees them. Hand it on by pointer, as assemble takes it: a copy would free the same entries
// twice.
struct EntryList {
  std::vector<std::pair<int, CTAB_ENTRY *>> items;
  ~EntryList() {
    for (auto &p : items) std::free(p.second);
  }
};

// FilePtr name length and bytes.
bool readFileName(znzFile fp, const char *who, char *out) {
  int len;
  if (!readInt(fp, &len)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: file name is truncated", who);
    return false;
  }
  if (len < 0) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: file name length was %d", who, len);
    return false;
  }
  if (!readName(fp, len, out)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: file name is truncated", who);
    return false;
  }
  return true;
}

// Builds the table once every stored entry has been read, so the entry
// count of the header never sizes an allocation on its own.
COLOR_TABLE *assemble(int nentries, int version, const char *fname, EntryList *list,
                      const char *who) {
  // If this fails, the entries still belong to the list and are freed by its destructor.
  COLOR_TABLE *ct = newTable(nentries);
  if (!ct) {
    ErrorPrintf(ERROR_OUT_OF_MEMORY, "%s: could not allocate %d entries", who, nentries);
    return nullptr;
  }
  ct->version = version;
  copyName(ct->fname, fname);
  for (auto &p : list->items) {
    ct->entries[p.first] = p.second;
    // Passes ownership to the table; the destructor then calls free on null, which does nothing.
    // Without this line the table would hold freed entries.
    p.second = nullptr;
  }
  return ct;
}

// Version 1 has no version number in front: its first integer is the entry count, already consumed
// by znzCTABreadFromBinary and known to be positive. Entries carry no label and are numbered by
// their position.
COLOR_TABLE *readV1(znzFile fp, int nentries) {
  const char *who = "CTABreadFromBinaryV1";
  if (nentries > CTAB_MAX_ENTRIES) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: nentries was %d", who, nentries);
    return nullptr;
  }
  char fname[1024];
  if (!readFileName(fp, who, fname)) return nullptr;
  EntryList list;
  for (int i = 0; i < nentries; i++) {
    CTAB_ENTRY *e = readEntry(fp, who, i);
    if (!e) return nullptr;
    list.items.emplace_back(i, e);
  }
  return assemble(nentries, 1, fname, &list, who);
}

// Version 2 stores the table size, the file name, the number of stored entries, and then a label
// before each entry. Labels may therefore have gaps: size 10 with 2 stored entries leaves 8 null
// slots.
COLOR_TABLE *readV2(znzFile fp) {
  const char *who = "CTABreadFromBinaryV2";
  int nentries;
  if (!readInt(fp, &nentries)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: table is truncated", who);
    return nullptr;
  }
  if (nentries < 0 || nentries > CTAB_MAX_ENTRIES) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: nentries was %d", who, nentries);
    return nullptr;
  }
  char fname[1024];
  if (!readFileName(fp, who, fname)) return nullptr;
  int stored;
  if (!readInt(fp, &stored)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: table is truncated", who);
    return nullptr;
  }
  EntryList list;
  std::vector<bool> seen(static_cast<size_t>(nentries), false);
  // The stored count needs no upper limit of its own: once it exceeds nentries, some label must
  // repeat or fall outside the table, and the read stops there. A count of zero or less gives a
  // table without entries.
  for (int i = 0; i < stored; i++) {
    int label;
    if (!readInt(fp, &label)) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: table is truncated", who);
      return nullptr;
    }
    if (label < 0 || label >= nentries) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: read entry index %d", who, label);
      return nullptr;
    }
    // A second entry for a label would overwrite the first pointer in assemble and leak it. Unlike
    // the text reader, which skips repeats, this rejects the whole table.
    if (seen[label]) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: Duplicate structure %d", who, label);
      return nullptr;
    }
    seen[label] = true;
    CTAB_ENTRY *e = readEntry(fp, who, label);
    if (!e) return nullptr;
    list.items.emplace_back(label, e);
  }
  return assemble(nentries, 2, fname, &list, who);
}

}  // namespace

COLOR_TABLE *znzCTABreadFromBinary(znzFile fp) {
  if (!fp) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABreadFromBinary: fp was NULL");
    return nullptr;
  }
  int first;
  if (!readInt(fp, &first)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "CTABreadFromBinary: table is truncated");
    return nullptr;
  }
  // The first integer tells the layouts apart: a positive value is a version 1 entry count, while
  // -2 marks version 2. Zero and other negative values are refused.
  if (first > 0) return readV1(fp, first);
  if (first == -2) return readV2(fp);
  ErrorPrintf(ERROR_BAD_FILE_DATA, "CTABreadFromBinary: unknown version");
  return nullptr;
}

namespace {
bool writeName(znzFile fp, const char *s) {
  // The length includes the terminating NUL, so "abc" is written as 4 followed by four bytes;
  // readName stops at that NUL when it copies the name out.
  const int len = static_cast<int>(std::strlen(s)) + 1;
  return znzwriteInt(len, fp) == 1 && znzwrite(s, 1, len, fp) == static_cast<size_t>(len);
}

// Writes the fields in the order readEntry expects. Opacity goes back to transparency, so 255 is
// stored as 0 and returns as 255 when read.
bool writeEntry(znzFile fp, const CTAB_ENTRY *e) {
  return writeName(fp, e->name) && znzwriteInt(e->red, fp) == 1 &&
         znzwriteInt(e->green, fp) == 1 && znzwriteInt(e->blue, fp) == 1 &&
         znzwriteInt(255 - e->opacity, fp) == 1;
}
}  // namespace

// The table's version field picks the layout; tables from CTABreadASCII2 carry version 2. A failed
// write clears ok, which stops the remaining writes, but bytes already sent to fp stay there.
int znzCTABwriteIntoBinary(const COLOR_TABLE *ct, znzFile fp) {
  if (!ct) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABwriteIntoBinary: ct was NULL");
    return ERROR_BAD_ARGUMENT;
  }
  if (!fp) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABwriteIntoBinary: fp was NULL");
    return ERROR_BAD_ARGUMENT;
  }
  bool ok = true;
  if (ct->version == 1) {
    ok = znzwriteInt(ct->nentries, fp) == 1 && writeName(fp, ct->fname);
    for (int i = 0; ok && i < ct->nentries; i++)
      if (ct->entries[i]) ok = writeEntry(fp, ct->entries[i]);
  } else if (ct->version == 2) {
    int stored = 0;
    // The reader loops exactly this many times, so the count must agree with the number of
    // non-null entries written below.
    CTABgetNumberOfValidEntries(ct, &stored);
    ok = znzwriteInt(-2, fp) == 1 && znzwriteInt(ct->nentries, fp) == 1 &&
         writeName(fp, ct->fname) && znzwriteInt(stored, fp) == 1;
    for (int i = 0; ok && i < ct->nentries; i++)
      if (ct->entries[i]) ok = znzwriteInt(i, fp) == 1 && writeEntry(fp, ct->entries[i]);
  } else {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABwriteIntoBinary: unknown version");
    return ERROR_BAD_ARGUMENT;
  }
  if (!ok) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABwriteIntoBinary: write failed");
    return ERROR_BAD_ARGUMENT;
  }
  return ERROR_OK;
}

// ---------------------------------------------------------- copy and free

COLOR_TABLE *CTABdeepCopy(const COLOR_TABLE *ct) {
  if (!ct) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABdeepCopy: ct was NULL");
    return nullptr;
  }
  // The copy shares no entry or nested table with the source, so each can be freed on its own.
  COLOR_TABLE *copy = newTable(ct->nentries);
  if (!copy) {
    ErrorPrintf(ERROR_OUT_OF_MEMORY, "CTABdeepCopy: could not allocate %d entries", ct->nentries);
    return nullptr;
  }
  copyName(copy->fname, ct->fname);
  copy->version = ct->version;
  copyName(copy->TissueTypeSchema, ct->TissueTypeSchema);
  for (int i = 0; i < ct->nentries; i++) {
    if (!ct->entries[i]) continue;
    auto *e = static_cast<CTAB_ENTRY *>(std::malloc(sizeof(CTAB_ENTRY)));
    if (!e) {
      CTABfree(&copy);
      ErrorPrintf(ERROR_OUT_OF_MEMORY, "CTABdeepCopy: could not allocate entry for structure %d",
                  i);
      return nullptr;
    }
    *e = *ct->entries[i];
    // The copied structure brings the source's count with it; the new table starts again from
    // zero.
    e->count = 0;
    copy->entries[i] = e;
  }
  if (ct->tissue_types) {
    // Recurses for the nested table. If that fails the whole copy is dropped, so a caller never
    // receives one that lacks its tissue types.
    copy->tissue_types = CTABdeepCopy(ct->tissue_types);
    if (!copy->tissue_types) {
      CTABfree(&copy);
      return nullptr;
    }
  }
  return copy;
}

// Frees the entries, the nested tissue type table, the slot array and the table, then clears the
// caller's pointer. A second call through the same pointer therefore reports an error instead of
// freeing twice. Partly filled tables are fine, since free ignores null slots.
int CTABfree(COLOR_TABLE **pct) {
  if (!pct) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABfree: pct was NULL");
    return ERROR_BAD_ARGUMENT;
  }
  COLOR_TABLE *ct = *pct;
  if (!ct) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABfree: *pct was NULL");
    return ERROR_BAD_ARGUMENT;
  }
  if (ct->entries)
    for (int i = 0; i < ct->nentries; i++) std::free(ct->entries[i]);
  // The guard is needed because CTABfree treats a null table as an error, and many tables have no
  // tissue types.
  if (ct->tissue_types) CTABfree(&ct->tissue_types);
  std::free(ct->entries);
  std::free(ct);
  *pct = nullptr;
  return ERROR_OK;
}

// ---------------------------------------------------------------- lookups

int CTABgetNumberOfValidEntries(const COLOR_TABLE *ct, int *num) {
  if (!ct) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABgetNumberOfValidEntries: ct was NULL");
    return ERROR_BAD_ARGUMENT;
  }
  if (!num) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABgetNumberOfValidEntries: num was NULL");
    return ERROR_BAD_ARGUMENT;
  }
  int n = 0;
  for (int i = 0; i < ct->nentries; i++)
    if (ct->entries[i]) n++;
  *num = n;
  return ERROR_OK;
}

// Returns the number of pairs sharing a name, at most INT_MAX. A name used 3 times is printed
// twice for each of its entries, making d 6 and the result 3.
int CTABfindDuplicateNames(const COLOR_TABLE *ct) {
  // Counted by name first: comparing every pair would take hours on a file
  // with a million labels. Each entry is reported once per other entry of
  // its name, in label order.
  std::unordered_map<std::string, int> uses;
  for (int j = 0; j < ct->nentries; j++)
    if (ct->entries[j]) uses[ct->entries[j]->name]++;
  long long d = 0;  // ordered pairs: past an int for ~46000 uses of one name
  for (int j = 0; j < ct->nentries; j++) {
    if (!ct->entries[j]) continue;
    for (int k = uses[ct->entries[j]->name]; k > 1; k--) {
      std::printf("ERROR: label name '%s' is duplicated!\n", ct->entries[j]->name);
      d++;
    }
  }
  if (d > 0)
    std::printf("CTABfindDuplicateNames: %lld duplicate names found in:\n  %s\n", d / 2,
                ct->fname);
  return static_cast<int>(std::min<long long>(d / 2, INT_MAX));
}

// Packs red into the lowest byte, then green, then blue: 10, 20, 30 gives 10 + 5120 + 1966080 =
// 1971210. The components are not checked, and one outside 0..255 would spill into its neighbours.
int CTABrgb2Annotation(int r, int g, int b) { return r + g * 256 + b * 65536; }

// Finds the lowest label with exactly this colour by a linear scan. No match is not an error: the
// result is ERROR_OK with *index at -1, so callers must test the index too. On a bad argument
// *index is left untouched.
int CTABfindRGBi(const COLOR_TABLE *ct, int r, int g, int b, int *index) {
  if (!ct) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABfindRGBi: ct was NULL");
    return ERROR_BAD_ARGUMENT;
  }
  if (r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABfindRGBi: rgb was invalid");
    return ERROR_BAD_ARGUMENT;
  }
  if (!index) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABfindRGBi: output parameter was NULL");
    return ERROR_BAD_ARGUMENT;
  }
  *index = -1;
  for (int i = 0; i < ct->nentries; i++) {
    const CTAB_ENTRY *e = ct->entries[i];
    if (e && e->red == r && e->green == g && e->blue == b) {
      *index = i;
      break;
    }
  }
  return ERROR_OK;
}

int CTABfindAnnotation(const COLOR_TABLE *ct, int annotation, int *index) {
  if (!ct) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABfindAnnotation: ct was NULL");
    return ERROR_BAD_ARGUMENT;
  }
  if (!index) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "CTABfindAnnotation: output parameter was NULL");
    return ERROR_BAD_ARGUMENT;
  }
  // Undoes CTABrgb2Annotation: 1971210 splits into 10, 20 and 30. The masks keep each part within
  // 0..255, so the colour check in CTABfindRGBi cannot fail, and bits above the lowest 24 are
  // ignored.
  return CTABfindRGBi(ct, annotation & 255, (annotation >> 8) & 255, (annotation >> 16) & 255,
                      index);
}
