// Output file naming: see dcm_naming.h.
#include "dcm_naming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_search.h"

namespace {

// Marks a folder separator of the pattern through the cleaning steps.
const char kSep = 7;

// Every extension a writer of the converter can add to a base path.
const char *const kOutputExts[] = {".nii", ".nii.gz", ".nrrd", ".nhdr", ".raw.gz", ".qvx",
                                   ".qvz", ".json",   ".bval", ".bvec", ".txt"};

// A header value as inserted into a name: it may never carry a separator
// (real or the pattern's marker) nor any other control byte.
std::string headerValue(const char *text) {
  // A null text counts as empty and inserts nothing.
  std::string s(text ? text : "");
  for (char &c : s) {
    // The unsigned view keeps bytes from 128 up out of the control test. They pass through here
    // unchanged so that cleanName can still turn Latin-1 letters into plain ones.
    unsigned char u = (unsigned char)c;
    if (u < 32 || u == 127 || c == '/' || c == '\\')
      c = '_';
  }
  return s;
}

const char *vendorShort(int m) {
  switch (m) {
  case 1:
    return "Si";
  case 2:
    return "GE";
  case 3:
    return "Ph";
  case 4:
    return "To";
  case 5:
    return "UI";
  case 6:
    return "Br";
  case 8:
    return "Ca";
  default:
    return "NA";
  }
}

const char *vendorLong(int m) {
  switch (m) {
  case 1:
    return "Siemens";
  case 2:
    return "GE";
  case 3:
    return "Philips";
  case 4:
    return "Toshiba";
  case 5:
    return "UIH";
  case 6:
    return "Bruker";
  case 8:
    return "Canon";
  default:
    return "NA";
  }
}

// f must consume exactly one long long. The 64 bytes hold any 64-bit decimal number.
std::string fmt(const char *f, long long v) {
  char buf[64];
  snprintf(buf, sizeof(buf), f, v);
  return buf;
}

// Width is a minimum and counts the sign: with width 4, 7 gives "0007", -7 gives "-007" and 12345
// stays whole. Width 0 adds no padding.
std::string padded(int width, long long v) {
  char buf[256];
  snprintf(buf, sizeof(buf), "%0*lld", width, v);
  return buf;
}

// The name built so far and what it already contains. insertLetter and expandPadded set the used
// flags, and appendSuffixes reads them so that a coil, echo or image number placed by the pattern
// is not added a second time.
struct Expansion {
  std::string name;
  bool usedA = false, usedE = false, usedR = false, allowSuffix = true;
};

// Expands one placeholder letter (upper case) into x.
void insertLetter(char letter, const TDICOMdata &d, const TDCMopts &opts, Expansion *x) {
  std::string &out = x->name;
  switch (letter) {
  case 'A':
    out += headerValue(d.coilName);
    x->usedA = true;
    break;
  case 'B':
    out += headerValue(d.imageBaseName);
    break;
  case 'C':
    out += headerValue(d.imageComments);
    break;
  case 'D':
    out += headerValue(d.seriesDescription);
    break;
  case 'E':
    out += fmt("%lld", d.echoNumber);
    x->usedE = true;
    break;
  case 'F':
    out += headerValue(opts.folderName);
    break;
  case 'G':
    out += headerValue(d.accessionNumber);
    break;
  case 'I':
    out += headerValue(d.patientID);
    break;
  case 'J':
    out += headerValue(d.seriesInstanceUID);
    break;
  case 'K':
    out += headerValue(d.studyInstanceUID);
    break;
  case 'L':
    out += headerValue(d.procedureStepDescription);
    break;
  case 'M':
    out += vendorShort(d.manufacturer);
    break;
  case 'N':
    out += headerValue(d.patientName);
    break;
  case 'O':
    out += headerValue(d.instanceUID);
    // A non-empty instance UID already tells files apart, so the suffixes that depend on
    // allowSuffix are dropped. An empty UID leaves them on, as nothing was inserted.
    if (d.instanceUID[0])
      x->allowSuffix = false;
    break;
  case 'P':
    if (!d.protocolName[0])
      printf("Warning: Unable to append protocol name (0018,1030) to filename (it is "
             "empty).\n");
    out += headerValue(d.protocolName);
    break;
  case 'Q':
    out += headerValue(d.scanningSequence);
    break;
  case 'R':
    out += fmt("%lld", d.imageNumber);
    x->usedR = true;
    break;
  case 'S':
    out += fmt("%lld", (long long)d.seriesNumber);
    break;
  case 'T': {
    char buf[64];
    // Prints the date and time as one whole number, with no fraction and no exponent.
    snprintf(buf, sizeof(buf), "%0.0f", d.dateTime);
    out += buf;
    break;
  }
  case 'U':
    if (!opts.isRenameOnly)
      printf("Warning: '%%u' in output filename can be misleading (issue 526)\n");
    out += fmt("%lld", d.acquisitionNumber);
    break;
  case 'V':
    out += vendorLong(d.manufacturer);
    break;
  case 'X':
    out += headerValue(d.studyID);
    break;
  case 'Y':
    // A negative run number means there is none, and %y then vanishes from the name. The padded
    // form in expandPadded differs: there the letter stays as text.
    if (d.rawDataRunNumber >= 0)
      out += fmt("%lld", d.rawDataRunNumber);
    break;
  case 'Z':
    out += headerValue(d.sequenceName);
    break;
  default:
    break; // unknown letters insert nothing
  }
}

// Expands a zero-padded field starting at pattern[i] (the digit); returns the
// index of the next unread character.
size_t expandPadded(const std::string &pat, size_t i, const TDICOMdata &d, Expansion *x) {
  // The caller has checked that pat[i] is a digit, so the width is 0 to 9.
  int width = pat[i] - '0';
  size_t j = i + 1;
  if (j >= pat.size())
    return j; // a trailing digit is dropped
  char c = (char)toupper((unsigned char)pat[j]);
  // Takes a Y at k if there is a run number; otherwise returns k unchanged, and the main loop
  // copies that character as plain text.
  auto takeY = [&](size_t k) -> size_t {
    if (k < pat.size() && toupper((unsigned char)pat[k]) == 'Y' && d.rawDataRunNumber >= 0) {
      x->name += padded(width, d.rawDataRunNumber);
      return k + 1;
    }
    return k;
  };
  // Takes an optional R and then an optional Y, both with the same width. With series 5, image 12
  // and run 1, "%3sry" becomes "005012001". An R directly after a padded S is therefore read as a
  // field, not as text.
  auto takeR = [&](size_t k) -> size_t {
    if (k < pat.size() && toupper((unsigned char)pat[k]) == 'R') {
      x->name += padded(width, d.imageNumber);
      x->usedR = true;
      return takeY(k + 1);
    }
    return takeY(k);
  };
  if (c == 'S') {
    // Only the low 32 bits are used, read as signed: 4294967297 prints as 1 and 4294967295 as -1.
    // The unpadded %s prints the number in full.
    x->name += padded(width, (int32_t)(uint32_t)((uint64_t)d.seriesNumber & 0xFFFFFFFFu));
    return takeR(j + 1);
  }
  if (c == 'R')
    return takeR(j);
  if (c == 'Y')
    return takeY(j); // a negative run leaves the letter as text
  return j;          // digit dropped, next character is text
}

// Adds the automatic suffixes in a fixed order, so the same header gives the same name. Coil,
// echo, image type and trigger time obey allowSuffix; the slice number, "_Raw" and "_PS" are added
// even when suffixes are switched off.
void appendSuffixes(const TDICOMdata &d, const Expansion &x, bool isDcm, std::string *name) {
  char buf[64];
  if (x.allowSuffix && !x.usedA && d.isCoilVaries)
    *name += "_c" + headerValue(d.coilName);
  if (!x.usedE && x.allowSuffix && (d.isMultiEcho || d.echoNumber > 1)) {
    snprintf(buf, sizeof(buf), "_e%d", (int)d.echoNumber);
    *name += buf;
  }
  // Non-parallel slices need a name of their own, so this ignores allowSuffix; only an R in the
  // pattern replaces it. Image 7 gives "_i00007".
  if (d.isNonParallelSlices && !x.usedR) {
    snprintf(buf, sizeof(buf), "_i%05d", (int)d.imageNumber);
    *name += buf;
  }
  if (x.allowSuffix) {
    if (d.isHasImaginary)
      *name += "_imaginary";
    if (d.isHasReal)
      *name += d.isRealIsPhaseMapHz ? "_fieldmaphz" : "_real";
    if (d.isHasPhase) {
      *name += "_ph";
      if (d.isHasMagnitude)
        *name += "Mag";
    }
    // A time below 1 or NaN fails this test and adds nothing. A time of 532.6 gives "_t533".
    if (d.aslFlags == 0 && d.triggerTime >= 1.0 && d.manufacturer != kMANUFACTURER_GE) {
      // The trigger time is a header value: keep its conversion in range.
      double t = d.triggerTime < 2e9 ? round((double)(float)d.triggerTime) : 2e9;
      snprintf(buf, sizeof(buf), "_t%d", (int)t);
      *name += buf;
    }
  }
  if (d.isRawDataStorage)
    *name += "_Raw";
  if (d.isGrayscaleSoftcopyPresentationState)
    *name += "_PS";
  // nii_createFilename cut ".dcm" off the pattern, so the suffixes land before the extension:
  // "%s.dcm" with series 4 and echo 2 gives "4_e2.dcm".
  if (isDcm)
    *name += ".dcm";
}

// Steps that make the expanded name safe: unsafe characters, Latin-1
// letters, the pattern's separators, control and high bytes, hidden
// components and runs of '_'.
std::string cleanName(std::string name) {
  // Happens when each placeholder of the pattern had an empty value and no suffix applied.
  if (name.empty())
    name = "dcmconv_invalidName";
  // The pattern's own separators are still kSep here, so they survive although '/' is in the list.
  // strchr also finds the terminating zero, hence the extra test for c.
  for (char &c : name)
    if (strchr(" \"*/:;<>?\\|", c) && c != 0)
      c = '_';
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back(0);
  // Must run before high bytes are replaced below, or accented letters would be lost: Latin-1 0xE9
  // becomes 'e' here, but would become '_' there. The swap is byte for byte, so the old length
  // still holds. UTF-8 text is handled per byte as well: C3 A9 ends up as "A_".
  cleanISO8859(buf.data());
  name.assign(buf.data(), name.size());
  for (char &c : name) {
    unsigned char u = (unsigned char)c;
    // The marker is itself a control byte, so it has to be tested before the range check, which
    // would turn it into '_' and lose the folder.
    if (c == kSep)
      c = '/';
    else if (u < 32 || u >= 128)
      c = '_';
  }
  // No component (the first included) may start with '.': hidden names and
  // "."/".." never appear; empty components are dropped.
  std::string out;
  size_t pos = 0;
  // A leading separator is kept here. nii_createFilename later refuses such a name when there is
  // no output folder, and otherwise appends it to the folder.
  bool absolute = !name.empty() && name[0] == '/';
  if (absolute)
    out = "/";
  // Rebuilds the name one component at a time. "a//.b/" yields "a", an empty part, ".b" and
  // another empty part, and comes out as "a/_b". The <= lets the last component be read, with pos
  // ending one past the size.
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string::npos)
      slash = name.size();
    std::string comp = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp.empty())
      continue;
    if (comp[0] == '.')
      comp[0] = '_';
    if (!out.empty() && out.back() != '/')
      out += '/';
    out += comp;
  }
  // Reached when the pattern held nothing but separators. With this the result is never empty,
  // which lets the caller read name[0].
  if (out.empty() || out == "/")
    out += "dcmconv_invalidName";
  // Done last, so that runs created by the replacements above shrink too: "a: b" became "a__b" and
  // ends as "a_b".
  std::string collapsed;
  for (char c : out)
    if (!(c == '_' && !collapsed.empty() && collapsed.back() == '_'))
      collapsed += c;
  return collapsed;
}

// True when name (joined under folder) cannot leave the folder: relative
// when there is no folder, and no "." or ".." component.
bool staysInside(const std::string &name, const std::string &folder) {
  // With a folder set, a leading '/' is harmless because the name is appended to that folder.
  if (folder.empty() && !name.empty() && name[0] == '/')
    return false;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string::npos)
      slash = name.size();
    std::string comp = name.substr(pos, slash - pos);
    // cleanName has already changed leading dots, so this checks the finished name again,
    // independently of the cleaning steps. Components are compared whole: "a..b" passes.
    if (comp == "." || comp == "..")
      return false;
    pos = slash + 1;
  }
  return true;
}

} // namespace

// Works in a fixed order: expand the pattern, add suffixes, clean, check, create folders, resolve
// clashes. niiFilename is written last, just before a return of 0. A return of 1 because of an
// existing name can come after folders were created.
int nii_createFilename(TDICOMdata dcm, char *niiFilename, TDCMopts opts) {
  std::string folder;
  if (opts.outdir[0]) {
    folder = opts.outdir;
    if (access(folder.c_str(), W_OK) != 0) {
      char cwd[4096];
      if (getcwd(cwd, sizeof(cwd))) {
        fprintf(stderr, "Error: You do not have write permissions for the directory %s\n",
                opts.outdir);
        return 1;
      }
    }
  }
  std::string pat(opts.filenamePattern);
  bool isDcm = isExt(opts.filenamePattern, ".dcm");
  if (isDcm)
    pat.resize(pat.size() - 4);
  // Also covers a pattern that was only ".dcm".
  if (pat.empty())
    pat = "T%t_N%n_S%s";
  for (char &c : pat)
    if (c == '/' || c == '\\')
      c = kSep;
  Expansion x;
  x.allowSuffix = opts.isAddNameSuffixes;
  // Copies literal characters and hands each placeholder to insertLetter or expandPadded. Every
  // branch moves i forward. "%%" is an unknown letter that uses up both characters, so it inserts
  // nothing.
  for (size_t i = 0; i < pat.size();) {
    if (pat[i] != '%') {
      x.name += pat[i++];
      continue;
    }
    if (i + 1 >= pat.size()) { // a trailing '%' acts as %p
      insertLetter('P', dcm, opts, &x);
      i++;
      continue;
    }
    char c = pat[i + 1];
    if (c >= '0' && c <= '9') {
      i = expandPadded(pat, i + 1, dcm, &x);
      continue;
    }
    insertLetter((char)toupper((unsigned char)c), dcm, opts, &x);
    i += 2;
  }
  std::string name = x.name;
  appendSuffixes(dcm, x, isDcm, &name);
  name = cleanName(name);
  std::string base = folder;
  if (!base.empty() && base.back() != '/' && name[0] != '/')
    base += '/';
  if (!staysInside(name, folder)) {
    fprintf(stderr, "Error: Output name would leave the output folder: %s\n", name.c_str());
    return 1;
  }
  // The extra 1 reserves room for a clash letter: at most 2046 characters pass, a letter makes
  // 2047, and the terminator fills the 2048-byte buffer that strcpy writes to.
  if (base.size() + name.size() + 1 > kMaxNameLength) {
    fprintf(stderr, "Error: Output file name too long: %s%s\n", base.c_str(), name.c_str());
    return 1;
  }
  // Folders named by the pattern, made only after the checks above.
  if (name.find('/') != std::string::npos) {
    std::string sofar = base;
    // At each '/' sofar holds the path up to that folder, so parents come before children: base
    // "out/" and name "a/b/c" create "out/a" and then "out/a/b". The last component is the file
    // name and is not created.
    for (char c : name) {
      if (c == '/' && !sofar.empty() && !is_dir(sofar.c_str(), 1))
        mkdir(sofar.c_str(), 0700);
      sofar += c;
    }
  }
  base += name;
  // Any known extension counts as a clash, so a leftover sidecar alone is enough.
  if (niiExists(base.c_str())) {
    if (opts.nameConflictBehavior == 0) {
      printf("Warning: Skipping existing file named %s\n", base.c_str());
      return 1;
    }
    // The old outputs are removed under every extension, so that a sidecar or gradient table of
    // the earlier conversion does not stay beside the new image.
    if (opts.nameConflictBehavior == 1) {
      printf("Warning: Overwriting existing file with the name %s\n", base.c_str());
      niiDelete(base.c_str());
      strcpy(niiFilename, base.c_str());
      return 0;
    }
    // Any other behaviour keeps both files: the first free name of 25 is used, so a second "scan"
    // becomes "scana" and a third "scanb".
    for (char letter = 'a'; letter <= 'y'; letter++) {
      std::string cand = base + letter;
      if (!niiExists(cand.c_str())) {
        strcpy(niiFilename, cand.c_str());
        return 0;
      }
    }
    fprintf(stderr, "Error: Too many NIFTI images with the name %s\n", base.c_str());
    return 1;
  }
  strcpy(niiFilename, base.c_str());
  return 0;
}

// Runs the real naming code on a made-up header, so its folder creation and clash handling apply
// here too. opts is a copy, and changing folderName does not reach the caller.
void nii_createDummyFilename(char *niiFilename, TDCMopts opts) {
  TDICOMdata d;
  clear_dicom_data(&d);
  strcpy(d.patientName, "John_Doe");
  strcpy(d.imageType, "ORIGINAL");
  strcpy(d.imageComments, "imgComments");
  strcpy(d.studyDate, "1/1/1977");
  strcpy(d.studyTime, "11:11:11");
  strcpy(d.seriesDescription, "T1_mprage");
  strcpy(d.sequenceName, "T1");
  strcpy(d.protocolName, "MPRAGE");
  strcpy(d.scanningSequence, "tfl3d1_ns");
  strcpy(d.sequenceVariant, "tfl3d1_ns");
  strcpy(d.manufacturersModelName, "N/A");
  strcpy(d.patientID, "ID123");
  strcpy(d.accessionNumber, "ID123");
  d.procedureStepDescription[0] = 0;
  d.seriesInstanceUID[0] = 0;
  d.studyInstanceUID[0] = 0;
  d.bodyPartExamined[0] = 0;
  strcpy(opts.folderName, "myFolder");
  // Stays in place as the text shown if nii_createFilename returns 1.
  char buf[4096] = "/usr/myFolder/dicom.dcm";
  nii_createFilename(d, buf, opts);
  const char *ext;
  // Each extension carries the closing quote that the format string below leaves open.
  if (opts.saveFormat == 0)
    ext = opts.isGz ? ".nii.gz'" : ".nii'";
  else
    ext = opts.isGz ? ".nhdr'" : ".nrrd'";
  snprintf(niiFilename, 2048, "Example output filename: '%s%s", buf, ext);
}

bool niiExists(const char *pathoutname) {
  for (const char *ext : kOutputExts)
    if (is_fileexists((std::string(pathoutname) + ext).c_str()))
      return true;
  return false;
}

void niiDeleteFnm(const char *outname, const char *ext) {
  std::string fn = std::string(outname) + ext;
  if (fn.size() > kMaxNameLength)
    return;
  if (is_fileexists(fn.c_str()))
    remove(fn.c_str());
}

void niiDelete(const char *pathoutname) {
  for (const char *ext : kOutputExts)
    niiDeleteFnm(pathoutname, ext);
}

int strcicmp(const char *a, const char *b) {
  for (;; a++, b++) {
    int d = tolower((unsigned char)*a) - tolower((unsigned char)*b);
    // Testing only a for the end is enough: with d at 0, b ends at the same place.
    if (d != 0 || !*a)
      return d;
  }
}

bool isExt(const char *name, const char *ext) {
  // Only the last extension is compared, so "x.nii.gz" matches ".gz" but not ".nii.gz".
  const char *dot = strrchr(name, '.');
  return dot && strcicmp(dot, ext) == 0;
}

// Replaces one byte by one byte, so the length never changes. Bytes without an entry, such as 0x80
// to 0xBF, 0xDF and 0xF7, stay as they are; cleanName turns them into '_' afterwards.
void cleanISO8859(char *cString) {
  for (unsigned char *p = (unsigned char *)cString; *p; p++) {
    unsigned c = *p;
    char r = 0;
    if (c >= 0xC0 && c <= 0xC6)
      r = 'A';
    else if (c == 0xC7)
      r = 'C';
    else if (c >= 0xC8 && c <= 0xCB)
      r = 'E';
    else if (c >= 0xCC && c <= 0xCF)
      r = 'I';
    else if (c == 0xD0)
      r = 'D';
    else if (c == 0xD1)
      r = 'N';
    else if ((c >= 0xD2 && c <= 0xD6) || c == 0xD8)
      r = 'O';
    else if (c == 0xD7)
      r = 'x';
    else if (c >= 0xD9 && c <= 0xDC)
      r = 'U';
    else if (c == 0xDD)
      r = 'Y';
    else if (c >= 0xE0 && c <= 0xE6)
      r = 'a';
    else if (c == 0xE7)
      r = 'c';
    else if (c >= 0xE8 && c <= 0xEB)
      r = 'e';
    else if (c >= 0xEC && c <= 0xEF)
      r = 'i';
    else if (c == 0xF0 || (c >= 0xF2 && c <= 0xF6) || c == 0xF8)
      r = 'o';
    else if (c == 0xF1)
      r = 'n';
    else if (c >= 0xF9 && c <= 0xFC)
      r = 'u';
    else if (c == 0xFD || c == 0xFF)
      r = 'y';
    if (r)
      *p = (unsigned char)r;
  }
}
