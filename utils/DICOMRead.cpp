// The library's own headers and the standard headers come before the CTN
// headers, whose macros (TRUE, FALSE, ERROR(), ...) must not reach them;
// DICOMRead.h comes last so that its CTN-level part is declared.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "dcmconv_kqwrapper.h"
#include "diag.h"
#include "dti.h"
#include "fio.h"
#include "kqenv.h"
#include "libload.h"
#include "log.h"
#include "matrix.h"
#include "mosaic.h"
#include "mri.h"
#include "mri2.h"
#include "utils.h"

#include "dicom.h"
#include "condition.h"
#include "lst.h"
#include "dicom_objects.h"

#include "DICOMRead.h"

extern char **environ;

int64_t SliceResElTag1 = 0x88;
int64_t SliceResElTag2 = 0x50;
int AutoSliceResElTag = 0;
char DICOMReadFirstDicomFile[5000];
char *SDCMListFile = nullptr;
int sliceDirCosPresent = 0;
short IsTagPresent[NUMBEROFTAGS];

namespace {

// --- Small helpers ---------------------------------------------------------------

// The files of a decompression under way: removed should a reader end the
// process before it is done with them (a log the user is sent to read is
// taken off the list first).
std::vector<std::string> gScratch;

// The readers end the process with status 1 where they cannot go on.
[[noreturn]] void dicomExit() {
  for (const std::string &f : gScratch)
    unlink(f.c_str());
  gScratch.clear();
  std::fflush(stdout);
  std::fflush(stderr);
  detail::errorExit(1);
}

void flushOutputs() {
  std::fflush(stdout);
  std::fflush(stderr);
}

const char *textOr(const char *s, const char *dflt) { return s ? s : dflt; }

bool envSet(const char *name) { return std::getenv(name) != nullptr; }

// The folder of a file ("." for a bare name), as a new std::string.
std::string folderOf(const char *file) {
  char *d = fio_dirname(file);
  std::string s = d ? d : ".";
  std::free(d);
  return s;
}

bool startsWith(const char *s, const char *prefix) {
  return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// JPEG and RLE transfer syntaxes.
bool isJpegSyntax(const char *uid) { return startsWith(uid, "1.2.840.10008.1.2.4"); }
bool isRleSyntax(const char *uid) { return startsWith(uid, "1.2.840.10008.1.2.5"); }

// Replaces every backslash by a blank; returns how many there were.
int unBackslash(char *s) {
  int n = 0;
  for (; s && *s; s++)
    if (*s == '\\') {
      *s = ' ';
      n++;
    }
  return n;
}

// Divides the triple by its length; false (nothing changed) for a length
// that is zero or not finite.
template <typename T>
bool normalise(T v[3]) {
  const double len = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
  if (!(len > 0) || !std::isfinite(len))
    return false;
  for (int i = 0; i < 3; i++)
    v[i] = static_cast<T>(v[i] / len);
  return true;
}

// The bytes a file holds, -1 when it has no size.
int64_t fileBytes(const char *path) { return fio_FileSize(path); }

// Whether a stored image of rows x cols x bytes per pixel can come from a
// file of that size: whole for uncompressed data, at most 128 times the file
// for compressed data (well beyond what run-length or lossless coding
// reach), so a header cannot ask for memory its file does not back.
bool imageFitsFile(const char *path, int64_t rows, int64_t cols, int64_t bpp, bool compressed) {
  const int64_t size = fileBytes(path);
  const int64_t need = rows * cols * bpp;
  if (size < 0 || rows <= 0 || cols <= 0)
    return false;
  return compressed ? need / 128 <= size : need <= size;
}

// --- CTN objects ---------------------------------------------------------------------

const unsigned long kOpenOptions[] = {DCM_ACCEPTVRMISMATCH | DCM_PART10FILE,
                                      DCM_ACCEPTVRMISMATCH | DCM_ORDERLITTLEENDIAN,
                                      DCM_ACCEPTVRMISMATCH | DCM_ORDERBIGENDIAN,
                                      DCM_ACCEPTVRMISMATCH | DCM_FORMATCONVERSION};

// Clears the library's condition stack, so it never grows.
void popConditions() { COND_PopCondition(TRUE); }

void closeObject(DCM_OBJECT **obj) {
  if (*obj)
    DCM_CloseObject(obj);
  *obj = nullptr;
  popConditions();
}

const char *conditionName(CONDITION c) {
  if (c == DCM_ILLEGALOPTION)
    return "DCM_ILLEGALOPTION\n";
  if (c == DCM_OBJECTCREATEFAILED)
    return "DCM_OBJECTCREATEFAILED\n";
  if (c == DCM_FILEOPENFAILED)
    return "DCM_FILEOPENFAILED\n";
  if (c == DCM_FILEACCESSERROR)
    return "DCM_FILEACCESSERROR\n";
  if (c == DCM_ELEMENTOUTOFORDER)
    return "DCM_ELEMENTOUTOFORDER\n";
  return nullptr;
}

// Identity of a file on disk, to tell when a cached object is stale.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeNs = 0;
  bool operator==(const FileId &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
  }
};

bool fileId(const char *path, FileId *id) {
  struct stat st;
  if (stat(path, &st) != 0) {
    errno = 0;
    return false;
  }
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  id->size = st.st_size;
  id->mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool readAt(int fd, void *buf, size_t n, size_t at) {
  size_t got = 0;
  for (ssize_t k; got < n && (k = pread(fd, static_cast<char *>(buf) + got, n - got,
                                        static_cast<off_t>(at + got))) > 0;)
    got += static_cast<size_t>(k);
  return got == n;
}

// A file as the stream the library parses. While it parses, the bytes it
// reads from the start of the file are kept (the header: one read of the
// file instead of one per element; the pixel data are skipped); later reads
// (the pixel data, when asked for) go to the file itself. So the stream
// lives as long as its object, at a fixed address.
struct Stream {
  std::string path;
  size_t size = 0, pos = 0;
  std::vector<unsigned char> head; // bytes 0 .. head.size() - 1 of the file
  bool parsing = false;

  // Opens a regular, non-empty file (smaller than the library's int
  // offsets) and reads the first bytes; false otherwise. The file's
  // identity goes to *id. whole reads the whole file.
  bool load(const char *file, FileId *id, bool whole = false) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              st.st_size < INT32_MAX;
    if (ok) {
      path = file;
      size = static_cast<size_t>(st.st_size);
      pos = 0;
      head.resize(whole ? size : std::min<size_t>(size, 1 << 13));
      ok = readAt(fd, head.data(), head.size(), 0);
      id->dev = st.st_dev;
      id->ino = st.st_ino;
      id->size = st.st_size;
      id->mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    if (fd >= 0)
      close(fd);
    errno = 0;
    return ok;
  }
  // n bytes at the position into buf (fewer at the end of the file).
  size_t fetch(void *buf, size_t n) {
    n = std::min(n, size - pos);
    if (parsing && pos + n > head.size()) { // the header goes on: keep it
      const size_t old = head.size();
      const size_t want = std::min(size, std::max(pos + n, 2 * old));
      head.resize(want);
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && readAt(fd, head.data() + old, want - old, old);
      if (fd >= 0)
        close(fd);
      if (!ok)
        head.resize(old);
    }
    if (pos + n <= head.size()) {
      std::memcpy(buf, head.data() + pos, n);
      return n;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && readAt(fd, buf, n, pos);
    if (fd >= 0)
      close(fd);
    errno = 0;
    return ok ? n : 0;
  }
  static CONDITION read(void *ctx, void *buf, int toRead, int *got) {
    Stream *s = static_cast<Stream *>(ctx);
    const size_t n = toRead > 0 ? s->fetch(buf, static_cast<size_t>(toRead)) : 0;
    s->pos += n;
    *got = static_cast<int>(n);
    return DCM_NORMAL;
  }
  static CONDITION seek(void *ctx, int offset, int flag) {
    Stream *s = static_cast<Stream *>(ctx);
    const int64_t from = flag == SEEK_SET ? 0 : flag == SEEK_END ? int64_t(s->size) : int64_t(s->pos);
    const int64_t to = from + offset;
    if (to < 0 || to > int64_t(s->size))
      return DCM_FILEACCESSERROR;
    s->pos = static_cast<size_t>(to);
    return DCM_NORMAL;
  }
};

// The element structure of a file, walked before the library sees it: the
// library trusts more of a file than it should (a few bytes of zeros, a
// truncated element, nonsense lengths can make it fail badly), so only files
// whose every element lies inside the file, in ascending tag order, with
// sequences and items that close, are handed to it. The walk reads the
// element headers only, through the stream (which keeps them).
class StructureCheck {
public:
  // A Part-10 file: "DICM" after the 128-byte preamble.
  static bool isPart10(Stream *s) {
    uint8_t magic[4];
    return s->size >= 132 && StructureCheck(s).read(128, magic, 4) &&
           std::memcmp(magic, "DICM", 4) == 0;
  }

  explicit StructureCheck(Stream *s) : s_(s) {}

  // True when the file is a DICOM Part-10 file or a bare data set (little
  // or big endian, implicit or explicit representations) whose structure
  // holds up.
  bool sound() {
    if (isPart10(s_))
      return part10();
    // A bare data set begins with the identifying group (0008), or the file
    // meta group, as DICOM data sets do: a few bytes of something else that
    // happen to read as an element are not DICOM.
    const Enc encodings[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    uint8_t g[2];
    for (const Enc &e : encodings)
      if (read(0, g, 2) && (u16(g, e.little) == 0x0008 || u16(g, e.little) == 0x0002) &&
          walkTop(0, e))
        return true;
    return false;
  }

private:
  struct Enc {
    bool explicitVR, little;
  };
  struct Elem {
    uint32_t tag = 0, length = 0;
    char vr[3] = {0, 0, 0};
    size_t value = 0;
  };
  static const int kMaxDepth = 16;

  bool read(size_t at, void *out, size_t n) {
    if (at > s_->size || n > s_->size - at)
      return false;
    const size_t keep = s_->pos;
    s_->pos = at;
    const bool ok = s_->fetch(out, n) == n;
    s_->pos = keep;
    return ok;
  }
  static uint16_t u16(const uint8_t *p, bool little) {
    return little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
  }
  static uint32_t u32(const uint8_t *p, bool little) {
    return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                  : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }
  // The representations the library reads.
  // (Asked for every element of every file: two characters compared in place.)
  static bool knownVR(const char *vr) {
    static const char kKnown[] = "AEASATCSDADSDTFDFLISLOLTOBOFOWPNSHSLSQSSSTTMUIULUNUSUT";
    for (const char *k = kKnown; *k; k += 2)
      if (vr[0] == k[0] && vr[1] == k[1])
        return vr[2] == '\0';
    return false;
  }

  // Bytes of one number of a representation the library swaps in place
  // (0 for the others).
  static int numberBytes(const char *vr) {
    if (!std::strcmp(vr, "FD"))
      return 8;
    if (!std::strcmp(vr, "UL") || !std::strcmp(vr, "SL") || !std::strcmp(vr, "FL") ||
        !std::strcmp(vr, "AT") || !std::strcmp(vr, "OF"))
      return 4;
    return 0;
  }
  static int numberBytes(DCM_VALUEREPRESENTATION r) {
    switch (r) {
    case DCM_FD:
      return 8;
    case DCM_UL:
    case DCM_SL:
    case DCM_FL:
    case DCM_AT:
      return 4;
    default:
      return 0;
    }
  }
  // A value of numbers holds whole numbers: the library swaps the numbers
  // of a big-endian file in place and runs past a value that ends inside
  // one. Implicit representations come from the dictionary; group lengths
  // are single 32-bit numbers.
  static bool wholeNumbers(const Elem &el, const Enc &e) {
    int size = 0;
    if ((el.tag & 0xFFFFu) == 0)
      size = 4;
    else if (e.explicitVR)
      size = numberBytes(el.vr);
    else {
      DCM_ELEMENT d = {};
      d.tag = el.tag;
      if (DCM_LookupElement(&d) == DCM_NORMAL)
        size = numberBytes(d.representation);
      else
        (void)COND_PopCondition(TRUE);
    }
    return size == 0 || el.length % size == 0;
  }

  // The header at pos, inside [pos, end).
  bool header(size_t pos, size_t end, const Enc &e, Elem *el) {
    uint8_t h[12];
    if (end < pos || end - pos < 8 || !read(pos, h, 8))
      return false;
    const uint16_t group = u16(h, e.little), element = u16(h + 2, e.little);
    el->tag = uint32_t(group) << 16 | element;
    if (group == 0xFFFE || !e.explicitVR) { // items, delimiters, implicit elements
      el->length = u32(h + 4, e.little);
      el->value = pos + 8;
      return true;
    }
    el->vr[0] = static_cast<char>(h[4]);
    el->vr[1] = static_cast<char>(h[5]);
    if (!knownVR(el->vr))
      return false;
    if (!dcmLongLengthVR(el->vr)) {
      el->length = u16(h + 6, e.little);
      el->value = pos + 8;
      return true;
    }
    if (end - pos < 12 || !read(pos + 8, h + 8, 4))
      return false;
    el->length = u32(h + 8, e.little);
    el->value = pos + 12;
    return true;
  }

  // The items of a sequence (or of encapsulated pixel data, whose items
  // hold bytes) from pos; *next is where the sequence ends. Undefined
  // length: up to the sequence delimiter, else exactly to end. Delimiters
  // have no value (length 0): given one with a length, the library's file
  // reader writes through a null pointer in a file without meta information.
  bool items(size_t pos, size_t end, bool undefined, bool fragments, const Enc &e, int depth,
             size_t *next) {
    while (pos < end || undefined) {
      Elem it;
      if (!header(pos, end, e, &it))
        return false;
      if (undefined && it.tag == 0xFFFEE0DDu) {
        *next = it.value;
        return it.length == 0;
      }
      if (it.tag != 0xFFFEE000u)
        return false;
      if (it.length == 0xFFFFFFFFu) {
        if (fragments || !walk(it.value, end, e, depth + 1, true, &pos))
          return false;
        continue;
      }
      if (it.length > end - it.value || it.length % 2)
        return false;
      if (!fragments) {
        size_t after = 0;
        if (!walk(it.value, it.value + it.length, e, depth + 1, false, &after))
          return false;
      }
      pos = it.value + it.length;
    }
    *next = pos;
    return pos == end;
  }

  // The elements of a data set from pos to end (in an item of undefined
  // length, up to its delimiter); *next is where it stops.
  bool walk(size_t pos, size_t end, const Enc &e, int depth, bool toDelimiter, size_t *next) {
    if (depth > kMaxDepth)
      return false;
    uint32_t last = 0;
    bool first = true;
    while (pos < end) {
      Elem el;
      if (!header(pos, end, e, &el))
        return false;
      if (toDelimiter && el.tag == 0xFFFEE00Du) {
        *next = el.value;
        return el.length == 0;
      }
      if ((el.tag >> 16) == 0 || (el.tag >> 16) == 0xFFFE || (!first && el.tag <= last))
        return false;
      first = false;
      last = el.tag;
      const bool sequence = std::strcmp(el.vr, "SQ") == 0 || (!e.explicitVR && el.length == 0xFFFFFFFFu);
      const bool pixels = el.tag == 0x7FE00010u;
      if (el.length == 0xFFFFFFFFu) {
        const bool encapsulated = pixels || std::strcmp(el.vr, "OB") == 0 || std::strcmp(el.vr, "OW") == 0;
        if (!sequence && !encapsulated && std::strcmp(el.vr, "UN") != 0)
          return false;
        if (!items(el.value, end, true, pixels || (encapsulated && !sequence), e, depth, &pos))
          return false;
        continue;
      }
      if (el.length > end - el.value || el.length % 2 || (!sequence && !wholeNumbers(el, e)))
        return false;
      if (sequence && el.length > 0 &&
          !items(el.value, el.value + el.length, false, false, e, depth, &pos))
        return false;
      pos = el.value + el.length;
    }
    *next = pos;
    return !toDelimiter && pos == end;
  }

  bool walkTop(size_t pos, const Enc &e) {
    size_t next = 0;
    return pos < s_->size && walk(pos, s_->size, e, 0, false, &next);
  }

  // The file meta information (explicit little endian, group 0002), then
  // the data set in its transfer syntax.
  bool part10() {
    const Enc meta = {true, true};
    size_t pos = 132;
    std::string syntax;
    uint32_t last = 0;
    while (pos < s_->size) {
      uint8_t g[2];
      if (!read(pos, g, 2) || u16(g, true) != 0x0002)
        break; // the data set, in its own encoding
      Elem el;
      if (!header(pos, s_->size, meta, &el))
        return false;
      if (el.tag <= last || el.length == 0xFFFFFFFFu || el.length > s_->size - el.value ||
          el.length % 2)
        return false;
      last = el.tag;
      if (el.tag == 0x00020010u && el.length < 256) {
        syntax.resize(el.length);
        if (!read(el.value, &syntax[0], el.length))
          return false;
        while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' '))
          syntax.pop_back();
      }
      pos = el.value + el.length;
    }
    const Enc data = {syntax != "1.2.840.10008.1.2", syntax != "1.2.840.10008.1.2.2"};
    if (pos == s_->size)
      return true; // the meta information alone (the library takes even none)
    return walkTop(pos, data);
  }

  Stream *s_;
};

// Parses the stream with the options in turn; the first object that parses,
// or null.
DCM_OBJECT *parseStream(Stream *st, bool part10) {
  st->parsing = true;
  DCM_OBJECT *found = nullptr;
  for (unsigned long opt : kOpenOptions) {
    if (((opt & DCM_PART10FILE) != 0) != part10)
      continue; // see openTraced
    DCM_OBJECT *obj = nullptr;
    st->pos = 0;
    if (DCM_ReadStream(&obj, opt, static_cast<long>(st->size), st, Stream::read, Stream::seek) ==
        DCM_NORMAL) {
      found = obj;
      break;
    }
    closeObject(&obj);
  }
  popConditions();
  st->parsing = false;
  return found;
}

// Opens the file with the library's file reader and the options in turn,
// tracing the attempts as IsDICOM's debug mode does; the first object that
// opens, or null. A Part-10 file is tried as such only, any other file with
// the other options only: the rest could only fail, and the library's
// failures are best not asked for.
DCM_OBJECT *openTraced(const char *name, bool trace, bool part10) {
  static const char *const kAttempts[] = {nullptr, "Opening as littleendian\n",
                                          "Opening as bigendian\n",
                                          "Opening as format conversion\n"};
  for (int k = 0; k < 4; k++) {
    if ((k == 0) != part10)
      continue;
    if (trace) {
      if (k == 0)
        std::printf("Opening %s as part10\n", name);
      else
        std::printf("%s", kAttempts[k]);
    }
    DCM_OBJECT *obj = nullptr;
    const CONDITION c = DCM_OpenFile(name, kOpenOptions[k], &obj);
    if (c == DCM_NORMAL) {
      popConditions();
      return obj;
    }
    if (trace) {
      if (const char *n = conditionName(c))
        std::printf("%s", n);
      else
        std::printf("DCMPrintCond: %d unrecognized\n", static_cast<int>(c));
      if (k == 0 || !part10)
        COND_DumpConditions();
    }
    closeObject(&obj);
  }
  popConditions();
  return nullptr;
}

// The objects of the files parsed last: a loader asks each file of a series
// for its elements in one pass after another, and each file is parsed once
// for all of them while it stays unchanged on disk. An object lives at a
// fixed address, so a pointer to it stays good when its file is parsed
// again; the least recently used is dropped beyond the cache's capacity.
class ObjectCache {
public:
  struct Entry {
    FileId id;
    std::unique_ptr<Stream> stream; // null for an object of the file reader
    DCM_OBJECT *obj = nullptr;
    uint64_t used = 0;
    ~Entry() { closeObject(&obj); }
  };

  // Drops every object (a loader, done with its series, lets go of them).
  void clear() {
    entries_.clear();
    headBytes_ = 0;
    trusted_ = nullptr;
  }

  // The entry of path when it is held and its file unchanged, else null.
  Entry *find(const char *path) {
    if (trusted_ && trustPath_ == path) {
      trusted_->used = ++clock_;
      return trusted_;
    }
    auto it = entries_.find(path);
    FileId fid;
    if (it == entries_.end() || !fileId(path, &fid) || !(fid == it->second->id))
      return nullptr;
    it->second->used = ++clock_;
    if (trustPath_ == path)
      trusted_ = it->second.get();
    return it->second.get();
  }

  // While a Trust of a file lives, the file once found unchanged counts as
  // unchanged: a reader that asks one file for a dozen elements in a row
  // looks at the file once, not once per element.
  class Trust {
  public:
    explicit Trust(ObjectCache &c, const char *path)
        : c_(c), path_(c.trustPath_), entry_(c.trusted_) {
      c.trustPath_ = path ? path : "";
      c.trusted_ = nullptr;
    }
    ~Trust() {
      c_.trustPath_ = path_;
      c_.trusted_ = entry_;
    }
    Trust(const Trust &) = delete;
    Trust &operator=(const Trust &) = delete;

  private:
    ObjectCache &c_;
    std::string path_;
    Entry *entry_;
  };
  // Takes over an object just parsed from path (whose identity is fid).
  Entry *keep(const char *path, const FileId &fid, std::unique_ptr<Stream> st, DCM_OBJECT *o) {
    std::unique_ptr<Entry> &slot = entries_[path];
    if (!slot) {
      evictFor(st ? st->head.size() : 0);
      slot.reset(new Entry);
    } else {
      headBytes_ -= slot->stream ? slot->stream->head.size() : 0;
      closeObject(&slot->obj);
    }
    slot->id = fid;
    slot->stream = std::move(st);
    slot->obj = o;
    slot->used = ++clock_;
    headBytes_ += slot->stream ? slot->stream->head.size() : 0;
    if (trustPath_ == path)
      trusted_ = slot.get();
    return slot.get();
  }

private:
  static const size_t kMaxEntries = 4096;
  static const size_t kMaxHeadBytes = size_t(128) << 20;
  void evictFor(size_t bytes) {
    while (!entries_.empty() &&
           (entries_.size() >= kMaxEntries || headBytes_ + bytes > kMaxHeadBytes)) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second->used < oldest->second->used)
          oldest = it;
      headBytes_ -= oldest->second->stream ? oldest->second->stream->head.size() : 0;
      if (oldest->second.get() == trusted_)
        trusted_ = nullptr;
      entries_.erase(oldest);
    }
  }
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
  size_t headBytes_ = 0;
  uint64_t clock_ = 0;
  std::string trustPath_;
  Entry *trusted_ = nullptr;
};
ObjectCache gObjects;

// Lets go of the cached objects when a series load ends, however it ends.
struct ReleaseObjects {
  ~ReleaseObjects() { gObjects.clear(); }
};

// Reads and parses a file into the cache; null when it is no DICOM file.
// The file is parsed as a stream; what that parser refuses (it does not
// take encapsulated pixel data) is opened by the library's file reader,
// which also serves the traced attempts of the debug mode.
ObjectCache::Entry *parseIntoCache(const char *file, bool trace) {
  auto st = std::make_unique<Stream>();
  FileId id;
  if (!st->load(file, &id))
    return nullptr;
  st->parsing = true; // the check's reads are the header too
  const bool sound = StructureCheck(st.get()).sound();
  st->parsing = false;
  if (!sound) {
    if (trace)
      std::printf("the elements of %s do not lie in the file in order\n", file);
    return nullptr;
  }
  const bool part10 = StructureCheck::isPart10(st.get());
  if (!trace)
    if (DCM_OBJECT *obj = parseStream(st.get(), part10))
      return gObjects.keep(file, id, std::move(st), obj);
  DCM_OBJECT *obj = openTraced(file, trace, part10);
  return obj ? gObjects.keep(file, id, nullptr, obj) : nullptr;
}

// The cached object of a file, parsed when needed; null when the file is no
// DICOM file.
DCM_OBJECT **cachedObject(const char *file) {
  ObjectCache::Entry *e = gObjects.find(file);
  if (!e)
    e = parseIntoCache(file, false);
  return e ? &e->obj : nullptr;
}

// True when the file holds one sample per pixel (or does not say): the
// series loaders make grey volumes, and a colour file's interleaved samples
// read as grey would be garbage. False after an "ERROR:" line.
bool greyImage(const char *file) {
  DCM_OBJECT **obj = cachedObject(file);
  unsigned short samples = 1;
  if (obj && GetUSFromUS(obj, DCM_MAKETAG(0x0028, 0x0002), &samples) != DCM_NORMAL) {
    popConditions();
    samples = 1;
  }
  if (samples == 1)
    return true;
  std::printf("ERROR: %s holds %d samples per pixel: only grey images (one sample) are read\n",
              file, samples);
  return false;
}

// 1 when the file's samples are signed (Pixel Representation 1), else 0.
int signedSamples(DCM_OBJECT **obj) {
  unsigned short rep = 0;
  return GetUSFromUS(obj, DCM_MAKETAG(0x0028, 0x0103), &rep) == DCM_NORMAL && rep == 1 ? 1 : 0;
}

// A binary element of group 0028 (Bits Allocated, Bits Stored, High Bit);
// 0 when absent.
int imagePixelUS(DCM_OBJECT **obj, long element) {
  unsigned short v = 0;
  return GetUSFromUS(obj, DCM_MAKETAG(0x0028, element), &v) == DCM_NORMAL ? v : 0;
}

// The cached object of a file; ends the process after GetObjectFromFile's
// message when the file is not DICOM.
DCM_OBJECT **objectOfFile(const char *file) {
  DCM_OBJECT **o = IsDICOM(file) ? cachedObject(file) : nullptr;
  if (!o) {
    std::fprintf(stderr, "ERROR: %s is not a dicom file\n", file ? file : "(null)");
    COND_DumpConditions();
    popConditions();
    dicomExit();
  }
  return o;
}

// The value of one element into buf (zero-padded by 17 bytes, so texts are
// terminated and short binary values read as zeros beyond their length).
// DCM_NORMAL, or the library's failure (DCM_ELEMENTNOTFOUND when absent);
// sequences and undefined lengths fail with DCM_ILLEGALREPRESENTATION.
CONDITION fetchValue(DCM_OBJECT **obj, DCM_TAG tag, std::vector<char> *buf, U32 *length) {
  DCM_ELEMENT e;
  std::memset(&e, 0, sizeof e);
  CONDITION c = DCM_GetElement(obj, tag, &e);
  if (c != DCM_NORMAL) {
    popConditions();
    return c;
  }
  if (e.representation == DCM_SQ || e.length == 0xFFFFFFFFu)
    return DCM_ILLEGALREPRESENTATION;
  buf->assign(static_cast<size_t>(e.length) + 17, 0);
  e.d.ot = buf->data();
  U32 got = 0;
  void *ctx = nullptr;
  c = DCM_GetElementValue(obj, &e, &got, &ctx);
  popConditions();
  if (c != DCM_NORMAL && c != DCM_GETINCOMPLETE)
    return c;
  if (length)
    *length = e.length;
  return DCM_NORMAL;
}

bool hasElement(DCM_OBJECT **obj, DCM_TAG tag) {
  DCM_ELEMENT e;
  std::memset(&e, 0, sizeof e);
  const bool yes = DCM_GetElement(obj, tag, &e) == DCM_NORMAL;
  popConditions();
  return yes;
}

// A whole text element as a string (without the zero padding).
bool textOf(DCM_OBJECT **obj, DCM_TAG tag, std::string *out) {
  std::vector<char> buf;
  if (fetchValue(obj, tag, &buf, nullptr) != DCM_NORMAL)
    return false;
  *out = buf.data();
  return true;
}

// The value of (group, element) of a file as text; false when absent.
bool fileText(const char *file, long group, long element, std::string *out) {
  DCM_ELEMENT *e = GetElementFromFile(file, group, element);
  if (!e)
    return false;
  out->assign(e->d.string ? e->d.string : "");
  FreeElementData(e);
  std::free(e);
  return true;
}

// The first two bytes of a binary element of a file; false when absent.
bool fileUS(const char *file, long group, long element, unsigned short *out, int *vr = nullptr) {
  DCM_ELEMENT *e = GetElementFromFile(file, group, element);
  if (!e)
    return false;
  std::memcpy(out, e->d.ot, 2);
  if (vr)
    *vr = e->representation;
  FreeElementData(e);
  std::free(e);
  return true;
}

} // namespace

// --- File tests --------------------------------------------------------------------

int IsDICOM(const char *fname) {
  KQlibHold hold(KQLIB_CTN); // the answer, the cache and CTN's conditions
  static char file[1024];
  static int yes = 0;
  // The file the answer is for: a file written anew under the same name is
  // tested again (an answer for the old one would send it to a loader that
  // ends the process).
  static FileId seen;
  static bool existed = false;
  if (!fname)
    return 0;
  const bool debug = envSet("KQ_DICOM_DEBUG");
  FileId now;
  const bool exists = fileId(fname, &now);
  if (debug) {
    yes = 0;
    std::snprintf(file, sizeof file, "%s", fname);
    std::printf("Entering IsDICOM (%s)\n", fname);
  } else {
    if (std::strcmp(fname, file) == 0 && exists == existed && (!exists || now == seen))
      return yes;
    yes = 0;
    std::snprintf(file, sizeof file, "%s", fname);
  }
  seen = now;
  existed = exists;
  flushOutputs();
  // A directory, an empty or unreadable file is no DICOM file. The object
  // stays in the cache for the element readers that usually follow.
  // A file whose object is held, unchanged since it parsed, is DICOM.
  yes = (!debug && gObjects.find(fname)) || parseIntoCache(fname, debug) ? 1 : 0;
  errno = 0; // a failed attempt leaves no system error behind
  flushOutputs();
  if (debug)
    std::printf("Leaving IsDICOM (%s)\n", fname);
  return yes;
}

int IsSiemensDICOM(const char *fname) {
  KQlibHold hold(KQLIB_CTN);
  if (!IsDICOM(fname))
    return 0;
  std::string maker;
  if (!fileText(fname, 0x0008, 0x0070, &maker)) {
    std::printf("WARNING: searching dicom file %s for Manufacturer tag 0x8, 0x70\n", fname);
    std::printf("WARNING: the result could be a mess.\n");
    return 0;
  }
  return maker == "SIEMENS" || maker == "SIEMENS " ? 1 : 0;
}

bool dcmLongLengthVR(const char *vr) {
  static const char *const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                      "UC", "UN", "UR", "UT", "SV", "UV"};
  for (const char *l : kLong)
    if (vr && std::strcmp(vr, l) == 0)
      return true;
  return false;
}

// --- Objects and elements -----------------------------------------------------------

DCM_OBJECT *GetObjectFromFile(const char *fname, unsigned long options) {
  if (!IsDICOM(fname)) {
    std::fprintf(stderr, "ERROR: %s is not a dicom file\n", fname ? fname : "(null)");
    COND_DumpConditions();
    popConditions();
    return nullptr;
  }
  // Only a file whose structure holds up (it may have changed since it was
  // tested), with the options that fit it (see openTraced), each with the
  // caller's.
  Stream st;
  FileId id;
  st.parsing = true;
  const bool sound = st.load(fname, &id) && StructureCheck(&st).sound();
  const bool part10 = sound && StructureCheck::isPart10(&st);
  DCM_OBJECT *obj = nullptr;
  for (unsigned long opt : kOpenOptions) {
    if (!sound || ((opt & DCM_PART10FILE) != 0) != part10)
      continue;
    if (DCM_OpenFile(fname, opt | options, &obj) == DCM_NORMAL) {
      popConditions();
      break;
    }
    closeObject(&obj);
  }
  if (!obj) {
    COND_DumpConditions();
    popConditions();
  }
  return obj;
}

DCM_ELEMENT *GetElementFromFile(const char *dicomfile, long grpid, long elid) {
  DCM_OBJECT **obj = objectOfFile(dicomfile);
  DCM_ELEMENT *e = static_cast<DCM_ELEMENT *>(std::calloc(1, sizeof(DCM_ELEMENT)));
  if (!e)
    return nullptr;
  const DCM_TAG tag = DCM_MAKETAG(grpid, elid);
  if (DCM_GetElement(obj, tag, e) != DCM_NORMAL) {
    popConditions();
    std::free(e);
    return nullptr;
  }
  if (AllocElementData(e) != 0) {
    std::free(e);
    return nullptr;
  }
  U32 got = 0;
  void *ctx = nullptr;
  const CONDITION c = DCM_GetElementValue(obj, e, &got, &ctx);
  popConditions();
  if (c != DCM_NORMAL && c != DCM_GETINCOMPLETE) {
    FreeElementData(e);
    std::free(e);
    return nullptr;
  }
  return e;
}

namespace {

// Representations the element readers do not handle.
bool unhandledRepresentation(int vr) {
  return vr == DCM_DD || vr == DCM_OT || vr == DCM_RET || vr == DCM_CTX || vr == DCM_DLM ||
         vr == DCM_UT;
}

} // namespace

int AllocElementData(DCM_ELEMENT *e) {
  if (e->representation == DCM_SQ) {
    std::fprintf(stderr, "Element is of type dcm_sq, not supported\n");
    return 1;
  }
  if (unhandledRepresentation(e->representation)) {
    std::fprintf(stderr, "AllocElementData: %d unrecognized\n", static_cast<int>(e->representation));
    return 1;
  }
  if (e->length == 0xFFFFFFFFu) {
    std::fprintf(stderr, "AllocElementData: undefined length not supported\n");
    return 1;
  }
  // Sized by the element's length, whatever its type, and zero-padded so a
  // text is terminated and a short binary value reads zeros past its end.
  e->d.ot = std::calloc(static_cast<size_t>(e->length) + 17, 1);
  return e->d.ot ? 0 : 1;
}

int FreeElementData(DCM_ELEMENT *e) {
  if (e->representation == DCM_SQ || unhandledRepresentation(e->representation)) {
    std::fprintf(stderr, "FreeElementData: %d unrecognized", static_cast<int>(e->representation));
    return 1;
  }
  std::free(e->d.ot);
  e->d.ot = nullptr;
  return 0;
}

CONDITION GetString(DCM_OBJECT **object, DCM_TAG tag, char **st) {
  std::vector<char> buf;
  const CONDITION c = fetchValue(object, tag, &buf, nullptr);
  if (c != DCM_NORMAL) {
    *st = strcpyalloc("unknown");
    return c;
  }
  *st = strcpyalloc(buf.data());
  return c;
}

CONDITION GetUSFromString(DCM_OBJECT **object, DCM_TAG tag, unsigned short *us) {
  std::vector<char> buf;
  const CONDITION c = fetchValue(object, tag, &buf, nullptr);
  if (c == DCM_NORMAL)
    *us = static_cast<unsigned short>(std::strtol(buf.data(), nullptr, 10));
  return c;
}

CONDITION GetShortFromString(DCM_OBJECT **object, DCM_TAG tag, short *sh) {
  std::vector<char> buf;
  const CONDITION c = fetchValue(object, tag, &buf, nullptr);
  if (c == DCM_NORMAL)
    *sh = static_cast<short>(std::strtol(buf.data(), nullptr, 10));
  return c;
}

CONDITION GetUSFromUS(DCM_OBJECT **object, DCM_TAG tag, unsigned short *us) {
  std::vector<char> buf;
  const CONDITION c = fetchValue(object, tag, &buf, nullptr);
  if (c == DCM_NORMAL)
    std::memcpy(us, buf.data(), 2);
  return c;
}

CONDITION GetDoubleFromString(DCM_OBJECT **object, DCM_TAG tag, double *d) {
  std::vector<char> buf;
  const CONDITION c = fetchValue(object, tag, &buf, nullptr);
  if (c == DCM_NORMAL) {
    double v = 0;
    std::sscanf(buf.data(), "%lf", &v);
    *d = v;
  }
  return c;
}

CONDITION GetMultiDoubleFromString(DCM_OBJECT **object, DCM_TAG tag, double **d, int multiplicity) {
  std::vector<char> buf;
  const CONDITION c = fetchValue(object, tag, &buf, nullptr);
  if (c != DCM_NORMAL)
    return c;
  const char *p = buf.data();
  for (int i = 0; i < multiplicity; i++) {
    double v = 0;
    std::sscanf(p, "%lf", &v);
    (*d)[i] = v;
    p = std::strchr(p, '\\');
    if (!p)
      break;
    p++;
  }
  return c;
}

CONDITION GetPixelData(DCM_OBJECT **object, DCM_TAG tag, void **ad, size_t *len) {
  DCM_ELEMENT e;
  std::memset(&e, 0, sizeof e);
  CONDITION c = DCM_GetElement(object, tag, &e);
  if (c != DCM_NORMAL) {
    popConditions();
    return c;
  }
  if (e.length == 0xFFFFFFFFu) {
    std::printf("ERROR: Invalid DICOM pixel data length = %8.8Xh\n", e.length);
    std::printf("       DICOM group:element 7FE0:0010\n");
    dicomExit();
  }
  void *buf = std::malloc(static_cast<size_t>(e.length) + 1);
  if (!buf)
    return DCM_ELEMENTCREATEFAILED;
  e.d.ot = buf;
  U32 got = 0;
  void *ctx = nullptr;
  c = DCM_GetElementValue(object, &e, &got, &ctx);
  popConditions();
  if (c != DCM_NORMAL && c != DCM_GETINCOMPLETE) {
    std::free(buf);
    return c;
  }
  *ad = buf;
  if (len)
    *len = e.length;
  return DCM_NORMAL;
}

// --- Readers by file name ------------------------------------------------------------

int dcmGetSeriesNo(const char *dcmfile) {
  std::string s;
  if (!fileText(dcmfile, 0x0020, 0x0011, &s))
    return -1;
  int n = 0;
  std::sscanf(s.c_str(), "%d", &n);
  return n;
}

int dcmGetNRows(const char *dcmfile) {
  unsigned short v = 0;
  int vr = 0;
  if (!fileUS(dcmfile, 0x0028, 0x0010, &v, &vr))
    return -1;
  if (vr != DCM_US)
    std::printf("bad element for %s\n", dcmfile);
  return v;
}

int dcmGetNCols(const char *dcmfile) {
  unsigned short v = 0;
  if (!fileUS(dcmfile, 0x0028, 0x0011, &v))
    return -1;
  return v;
}

int dcmGetVolRes(const char *dcmfile, float *ColRes, float *RowRes, float *SliceRes) {
  std::string s;
  if (!fileText(dcmfile, 0x0028, 0x0030, &s) || s.find('\\') == std::string::npos)
    return 1;
  s[s.find('\\')] = ' ';
  // Pixel Spacing is the spacing between rows, then between columns: the
  // second value is the one along the direction of increasing column.
  float betweenRows = 0, betweenCols = 0;
  std::sscanf(s.c_str(), "%f %f", &betweenRows, &betweenCols);
  *ColRes = betweenCols;
  *RowRes = betweenRows;
  if (AutoSliceResElTag) {
    std::printf("Automatically determining SliceResElTag\n");
    std::string kind;
    if (fileText(dcmfile, 0x0018, 0x0023, &kind)) {
      while (!kind.empty() && kind.back() == ' ')
        kind.pop_back();
      SliceResElTag1 = kind == "3D" ? 0x50 : 0x88;
    } else {
      std::printf("Tag 18,23 is null, cannot automatically determine SliceResElTag\n");
    }
    std::printf("SliceResElTag order is %lx then %lx\n", static_cast<long>(SliceResElTag1),
                static_cast<long>(SliceResElTag2));
  }
  float res = 0;
  if (fileText(dcmfile, 0x0018, static_cast<long>(SliceResElTag1), &s)) {
    std::sscanf(s.c_str(), "%f", &res);
    if (res != 0) {
      *SliceRes = res;
      return 0;
    }
  }
  res = 0;
  if (fileText(dcmfile, 0x0018, static_cast<long>(SliceResElTag2), &s))
    std::sscanf(s.c_str(), "%f", &res);
  *SliceRes = res;
  return res != 0 ? 0 : 1;
}

int dcmImageDirCos(const char *dcmfile, float *Vcx, float *Vcy, float *Vcz, float *Vrx,
                   float *Vry, float *Vrz) {
  std::string s;
  if (!fileText(dcmfile, 0x0020, 0x0037, &s) || unBackslash(&s[0]) != 5)
    return 1;
  double v[6] = {0, 0, 0, 0, 0, 0};
  if (std::sscanf(s.c_str(), "%lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5]) != 6)
    return 1;
  // A direction of length zero is no direction: refused rather than
  // divided into NaN axes.
  if (!normalise(v) || !normalise(v + 3))
    return 1;
  *Vcx = static_cast<float>(-v[0]);
  *Vcy = static_cast<float>(-v[1]);
  *Vcz = static_cast<float>(v[2]);
  *Vrx = static_cast<float>(-v[3]);
  *Vry = static_cast<float>(-v[4]);
  *Vrz = static_cast<float>(v[5]);
  return 0;
}

int dcmImagePosition(const char *dcmfile, float *x, float *y, float *z) {
  std::string s;
  if (!fileText(dcmfile, 0x0020, 0x0032, &s) || unBackslash(&s[0]) != 2)
    return 1;
  float p[3] = {0, 0, 0};
  if (std::sscanf(s.c_str(), "%f %f %f", &p[0], &p[1], &p[2]) != 3)
    return 1;
  *x = -p[0];
  *y = -p[1];
  *z = p[2];
  return 0;
}

// --- Diffusion parameters --------------------------------------------------------------

namespace {

void zero4(double *a, double *b, double *c, double *d) { *a = *b = *c = *d = 0; }

// n binary doubles of an element; false when absent or unreadable (*absent
// tells which).
bool doublesOf(DCM_OBJECT **obj, DCM_TAG tag, double *v, int n, bool *absent) {
  *absent = !hasElement(obj, tag);
  if (*absent)
    return false;
  std::vector<char> buf;
  if (fetchValue(obj, tag, &buf, nullptr) != DCM_NORMAL)
    return false;
  std::memcpy(v, buf.data(), sizeof(double) * std::min<size_t>(n, buf.size() / sizeof(double)));
  return true;
}

// A text element parsed with "%lf"; false when absent or unreadable.
bool numberOf(DCM_OBJECT **obj, DCM_TAG tag, double *v) {
  std::string s;
  if (!textOf(obj, tag, &s))
    return false;
  double d = 0;
  std::sscanf(s.c_str(), "%lf", &d);
  *v = d;
  return true;
}

double length3(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

bool plausibleUnit(double x, double y, double z) {
  const double len = length3(x, y, z);
  const bool inRange = std::fabs(x) <= 1 && std::fabs(y) <= 1 && std::fabs(z) <= 1;
  return inRange && std::fabs(len - 1) <= 0.001;
}

} // namespace

int dcmGetDWIParams(DCM_OBJECT *dcm, double *pbval, double *pxbvec, double *pybvec,
                    double *pzbvec) {
  zero4(pbval, pxbvec, pybvec, pzbvec);
  std::string maker;
  if (!textOf(&dcm, DCM_MAKETAG(0x0008, 0x0070), &maker))
    return 10;
  int rc;
  if (stricmp(maker.c_str(), "SIEMENS") == 0 || stricmp(maker.c_str(), "SIEMENS ") == 0) {
    if (Gdiag_no > 0)
      std::printf("Attempting to get DWI Parameters from Siemens DICOM\n");
    rc = dcmGetDWIParamsSiemens(dcm, pbval, pxbvec, pybvec, pzbvec);
  } else if (maker == "GE MEDICAL SYSTEMS") {
    if (Gdiag_no > 0)
      std::printf("Attempting to get DWI Parameters from GE DICOM\n");
    rc = dcmGetDWIParamsGE(dcm, pbval, pxbvec, pybvec, pzbvec);
  } else if (maker == "Philips Medical Systems ") {
    if (Gdiag_no > 0)
      std::printf("Attempting to get DWI Parameters from Phlips DICOM\n");
    rc = dcmGetDWIParamsPhilips(dcm, pbval, pxbvec, pybvec, pzbvec);
  } else {
    std::printf("ERROR: don't know how to get DWI parameters from --%s--\n", maker.c_str());
    return 1;
  }
  if (rc != 0)
    return rc;
  const double len = length3(*pxbvec, *pybvec, *pzbvec);
  if (Gdiag_no > 0)
    std::printf("%lf %lf %lf %lf %lf\n", *pbval, *pxbvec, *pybvec, *pzbvec, len);
  if (*pbval == 0) {
    *pxbvec = *pybvec = *pzbvec = 0;
    return 0;
  }
  if (!(plausibleUnit(*pxbvec, *pybvec, *pzbvec) || len <= 0.001)) {
    std::printf("%lf %lf %lf %lf %lf \n", *pbval, *pxbvec, *pybvec, *pzbvec, len);
    std::printf("WARNING: These don't look like reasonable DWI params.\n");
  }
  return 0;
}

int dcmGetDWIParamsSiemens(DCM_OBJECT *dcm, double *pbval, double *pxbvec, double *pybvec,
                           double *pzbvec) {
  if (Gdiag_no > 0)
    std::printf("Entering dcmGetDWIParamsSiemens()\n");
  zero4(pbval, pxbvec, pybvec, pzbvec);
  const DCM_TAG bvalTag = DCM_MAKETAG(0x0019, 0x100C), bvecTag = DCM_MAKETAG(0x0019, 0x100E);
  if (hasElement(&dcm, bvalTag)) {
    if (Gdiag_no > 0)
      std::printf("  bval 0x19,0x100c does exist, getting gradients\n");
    if (!numberOf(&dcm, bvalTag, pbval))
      return 6;
    if (*pbval > 0) {
      double g[3] = {0, 0, 0};
      bool absent = false;
      if (!doublesOf(&dcm, bvecTag, g, 3, &absent)) {
        if (absent) {
          if (Gdiag_no > 0)
            std::printf("  bvec 0x19,0x100e does not exist, returning 7\n");
          return 7;
        }
        if (Gdiag_no > 0)
          std::printf("  could not get bvec 0x19,0x100e returning 8\n");
        return 8;
      }
      if (Gdiag_no > 0)
        std::printf("LPS (RAW Siemens) Scanner Space Gradient: %lf %lf %lf\n", g[0], g[1], g[2]);
      *pxbvec = -g[0];
      *pybvec = -g[1];
      *pzbvec = g[2];
    }
  } else {
    if (Gdiag_no > 0)
      std::printf("  bval 0x19,0x100c does not exist, try alternative method\n");
    const int rc = dcmGetDWIParamsSiemensAlt(dcm, pbval, pxbvec, pybvec, pzbvec);
    if (rc != 0)
      return rc;
  }
  if (Gdiag_no > 0)
    std::printf("RAS Scanner Space Gradient: %lf %lf %lf\n", *pxbvec, *pybvec, *pzbvec);

  if (!envSet("KQ_dcmGetDWIParamsSiemens_VoxelSpace"))
    return 0;
  std::printf("dcmGetDWIParamsSiemens() attempting to convert to VoxelSpace\n");
  double Vc[3], Vr[3], Vs[3];
  if (dcmImageDirCosObject(dcm, &Vc[0], &Vc[1], &Vc[2], &Vr[0], &Vr[1], &Vr[2]))
    return 9;
  if (*pbval == 0)
    *pxbvec = *pybvec = *pzbvec = 0;
  MatrixPtr Mdc(ImageDirCos2Slice(Vc[0], Vc[1], Vc[2], Vr[0], Vr[1], Vr[2], &Vs[0], &Vs[1], &Vs[2]));
  MatrixPtr iMdc(MatrixInverse(Mdc.get(), nullptr));
  if (!iMdc)
    return 9;
  if (Gdiag_no > 0) {
    std::printf("Transforming gradient directions into voxel coordinates\n");
    std::printf("DC: %f %f %f \n%f %f %f\n%f %f %f\n", Vc[0], Vc[1], Vc[2], Vr[0], Vr[1], Vr[2],
                Vs[0], Vs[1], Vs[2]);
    std::printf("Mdc = \n");
    MatrixPrint(stdout, Mdc.get());
    std::printf("iMdc = \n");
    MatrixPrint(stdout, iMdc.get());
    std::printf("Before: %lf %lf %lf %lf\n", *pbval, *pxbvec, *pybvec, *pzbvec);
  }
  const double g[3] = {*pxbvec, *pybvec, *pzbvec};
  double *out[3] = {pxbvec, pybvec, pzbvec};
  for (int i = 0; i < 3; i++) {
    float sum = 0;
    for (int j = 0; j < 3; j++)
      sum += iMdc->rptr[i + 1][j + 1] * static_cast<float>(g[j]);
    *out[i] = sum;
  }
  if (Gdiag_no > 0)
    std::printf("After:  %lf %lf %lf %lf\n", *pbval, *pxbvec, *pybvec, *pzbvec);
  return 0;
}

int dcmGetDWIParamsSiemensAlt(DCM_OBJECT *dcm, double *pbval, double *pxbvec, double *pybvec,
                              double *pzbvec) {
  if (Gdiag_no > 0)
    std::printf("Entering dcmGetDWIParamsSiemensAlt()\n");
  zero4(pbval, pxbvec, pybvec, pzbvec);
  const char *allow = std::getenv("KQ_ALLOW_DWI_SIEMENS_ALT");
  if (!allow || std::strcmp(allow, "0") == 0) {
    if (Gdiag_no > 0) {
      std::printf("Not attempting dcmGetDWIParamsSiemensAlt(), to allow");
      std::printf("  setenv KQ_ALLOW_DWI_SIEMENS_ALT 1\n");
    }
    return 0;
  }
  std::vector<char> buf;
  U32 n = 0;
  if (fetchValue(&dcm, DCM_MAKETAG(0x0029, 0x1010), &buf, &n) != DCM_NORMAL)
    return 0;
  // The buffer is zero-padded beyond n, so every scan below stops there.
  const char *p = buf.data(), *end = buf.data() + n;
  auto word = [&](const char *at) {
    const char *e = at;
    while (e < end && *e && !std::isspace(static_cast<unsigned char>(*e)))
      e++;
    return std::string(at, e);
  };
  auto isNumberChar = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  double bval = 0, g[3] = {0, 0, 0};
  bool haveB = false;
  int ng = 0;
  for (const char *q = p; q < end; q++) {
    if (*q == 'B' && word(q) == "B_value") {
      const char *d = q;
      while (d < end && !std::isdigit(static_cast<unsigned char>(*d)))
        d++;
      if (d >= end)
        break;
      std::sscanf(d, "%lf", &bval);
      if (Gdiag_no > 0)
        std::printf("bval = %lf\n", bval);
      haveB = true;
      while (d < end && (std::isdigit(static_cast<unsigned char>(*d)) || *d == '.'))
        d++;
      q = d - 1;
    } else if (*q == 'D' && word(q) == "DiffusionGradientDirection") {
      const char *d = q;
      for (int k = 0; k < 3; k++) {
        while (d < end && !isNumberChar(*d))
          d++;
        if (d >= end)
          break;
        double v = 0;
        std::sscanf(d, "%lf", &v);
        if (Gdiag_no > 0)
          std::printf("k=%d, val = %lf\n", k, v);
        g[k] = k < 2 ? -v : v;
        ng = k + 1;
        while (d < end && isNumberChar(*d))
          d++;
      }
      q = d - 1;
    }
  }
  if (!haveB || ng != 3)
    return 0;
  const double len = length3(g[0], g[1], g[2]);
  if (Gdiag_no > 0)
    std::printf("%lf %lf %lf %lf %lf\n", bval, g[0], g[1], g[2], len);
  if (bval == 0 || !plausibleUnit(g[0], g[1], g[2])) {
    if (Gdiag_no > 0) {
      std::printf("%lf %lf %lf %lf %lf\n", 0.0, 0.0, 0.0, 0.0, 0.0);
      std::printf("These don't look like reasonable DWI params, so I'm setting to 0\n");
    }
    return 0;
  }
  *pbval = bval;
  *pxbvec = g[0];
  *pybvec = g[1];
  *pzbvec = g[2];
  return 0;
}

int dcmGetDWIParamsGE(DCM_OBJECT *dcm, double *pbval, double *pxbvec, double *pybvec,
                      double *pzbvec) {
  if (Gdiag_no > 0)
    std::printf("Entering dcmGetDWIParamsGE()\n");
  zero4(pbval, pxbvec, pybvec, pzbvec);
  std::string b;
  if (!textOf(&dcm, DCM_MAKETAG(0x0043, 0x1039), &b))
    return 7;
  unBackslash(&b[0]);
  double bval = 0;
  std::sscanf(b.c_str(), "%lf", &bval);
  double g[3] = {0, 0, 0};
  const long el[3] = {0x10BB, 0x10BC, 0x10BD};
  for (int k = 0; k < 3; k++)
    if (!numberOf(&dcm, DCM_MAKETAG(0x0019, el[k]), &g[k]))
      return 7;
  *pbval = bval;
  *pxbvec = -g[0];
  *pybvec = -g[1];
  *pzbvec = g[2];
  if (Gdiag_no > 0)
    std::printf("%lf %lf %lf %lf\n", *pbval, *pxbvec, *pybvec, *pzbvec);
  if (*pbval == 0)
    *pxbvec = *pybvec = *pzbvec = 0;
  return 0;
}

int dcmGetDWIParamsPhilips(DCM_OBJECT *dcm, double *pbval, double *pxbvec, double *pybvec,
                           double *pzbvec) {
  if (Gdiag_no > 0)
    std::printf("Entering dcmGetDWIParamsPhilips()\n");
  zero4(pbval, pxbvec, pybvec, pzbvec);
  bool absent = false;
  double b = 0;
  if (!doublesOf(&dcm, DCM_MAKETAG(0x0018, 0x9087), &b, 1, &absent)) {
    if (!absent)
      return 8;
    const char *load = std::getenv("KQ_LOAD_DWI");
    return load && std::strcmp(load, "0") != 0 ? 7 : 0;
  }
  double g[3] = {0, 0, 0};
  if (!doublesOf(&dcm, DCM_MAKETAG(0x0018, 0x9089), g, 3, &absent))
    return absent ? 9 : 10;
  *pbval = b;
  *pxbvec = -g[0];
  *pybvec = -g[1];
  *pzbvec = g[2];
  if (Gdiag_no > 0)
    std::printf("%lf %lf %lf %lf\n", *pbval, *pxbvec, *pybvec, *pzbvec);
  if (*pbval == 0)
    *pxbvec = *pybvec = *pzbvec = 0;
  return 0;
}

int dcmImageDirCosObject(DCM_OBJECT *dcm, double *Vcx, double *Vcy, double *Vcz, double *Vrx,
                         double *Vry, double *Vrz) {
  std::string s;
  if (!textOf(&dcm, DCM_MAKETAG(0x0020, 0x0037), &s) || unBackslash(&s[0]) != 5)
    return 1;
  double v[6] = {0, 0, 0, 0, 0, 0};
  if (std::sscanf(s.c_str(), "%lf %lf %lf %lf %lf %lf ", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5]) != 6)
    return 1;
  std::printf("RAW: %lf %lf %lf : %lf %lf %lf\n", v[0], v[1], v[2], v[3], v[4], v[5]);
  if (!normalise(v) || !normalise(v + 3))
    return 1;
  *Vcx = -v[0];
  *Vcy = -v[1];
  *Vcz = v[2];
  *Vrx = -v[3];
  *Vry = -v[4];
  *Vrz = v[5];
  std::printf("CON: %lf %lf %lf : %lf %lf %lf\n", *Vcx, *Vcy, *Vcz, *Vrx, *Vry, *Vrz);
  return 0;
}

MATRIX *ImageDirCos2Slice(double Vcx, double Vcy, double Vcz, double Vrx, double Vry, double Vrz,
                          double *Vsx, double *Vsy, double *Vsz) {
  const float c[3] = {float(Vcx), float(Vcy), float(Vcz)}, r[3] = {float(Vrx), float(Vry), float(Vrz)};
  const float s[3] = {c[1] * r[2] - c[2] * r[1], c[2] * r[0] - c[0] * r[2],
                      c[0] * r[1] - c[1] * r[0]};
  *Vsx = s[0];
  *Vsy = s[1];
  *Vsz = s[2];
  MATRIX *M = MatrixAlloc(3, 3, MATRIX_TYPE_REAL);
  for (int i = 0; i < 3; i++) {
    M->rptr[i + 1][1] = c[i];
    M->rptr[i + 1][2] = r[i];
    M->rptr[i + 1][3] = s[i];
  }
  return M;
}

// --- Siemens text protocol --------------------------------------------------------------

namespace {

const char kAsciiBegin[] = "### ASCCONV BEGIN";
const char kAsciiEnd[] = "### ASCCONV END ###";

bool printable(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

bool startsWithText(const std::string &line, const char *prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// The protocol blocks of a file's bytes as the strings utility would list
// their lines (runs of at least four printable characters or tabs, in
// pieces of at most 1023 characters): every line from one that begins with
// the begin marker up to one that begins with the end marker (dropped).
// Only the blocks are walked line by line; the rest is searched for the
// marker.
std::vector<std::string> protocolLines(const unsigned char *p, size_t n) {
  std::vector<std::string> lines;
  const size_t mlen = std::strlen(kAsciiBegin);
  size_t at = 0;
  while (at < n) {
    const void *hit = memmem(p + at, n - at, kAsciiBegin, mlen);
    if (!hit)
      break;
    size_t q = static_cast<const unsigned char *>(hit) - p;
    if (q > 0 && printable(p[q - 1])) { // not the start of a line
      at = q + 1;
      continue;
    }
    bool inside = true;
    while (q < n && inside) {
      size_t e = q;
      while (e < n && printable(p[e]))
        e++;
      for (size_t from = q; e - q >= 4 && from < e && inside; from += 1023) {
        const std::string line(reinterpret_cast<const char *>(p) + from,
                               std::min<size_t>(1023, e - from));
        if (startsWithText(line, kAsciiBegin))
          lines.push_back(line);
        else if (startsWithText(line, kAsciiEnd))
          inside = false;
        else
          lines.push_back(line);
      }
      q = e;
      while (q < n && !printable(p[q]))
        q++;
    }
    at = q;
  }
  return lines;
}

// The bytes of a file in which its text protocol is looked for: the header
// the object cache holds for it (everything before the pixel data), else
// the whole file read into own; null when the file cannot be read.
const std::vector<unsigned char> *protocolBytesOf(const char *file, Stream *own) {
  const ObjectCache::Entry *e = gObjects.find(file);
  if (e && e->stream)
    return &e->stream->head;
  FileId id;
  return own->load(file, &id, true) ? &own->head : nullptr;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first and the third white-space separated words of a line (its key
// and, after the equals sign, its value); false when it has fewer than
// three.
bool splitLine(const std::string &line, std::string *key, std::string *value) {
  size_t at = 0;
  std::string words[3];
  for (int w = 0; w < 3; w++) {
    while (at < line.size() && blank(line[at]))
      at++;
    const size_t from = at;
    while (at < line.size() && !blank(line[at]))
      at++;
    if (at == from)
      return false;
    words[w] = line.substr(from, at - from);
  }
  *key = words[0];
  *value = words[2];
  return true;
}

// The value of a line whose key is key.
bool valueOfLine(const std::string &line, const char *key, std::string *value) {
  std::string k;
  return splitLine(line, &k, value) && k == key;
}

// The protocol lines of one file, as the cached reader holds them.
struct ProtocolCache {
  std::string file;
  std::unordered_map<std::string, std::string> values; // by key, the last line winning
  bool loaded = false;

  void clear() {
    file.clear();
    values.clear();
    loaded = false;
  }
  // Fills the cache from the file's protocol blocks; false when the file
  // cannot be read.
  bool load(const char *name) {
    clear();
    file = name;
    loaded = true;
    Stream own;
    const std::vector<unsigned char> *bytes = protocolBytesOf(name, &own);
    if (!bytes)
      return false;
    for (const std::string &line : protocolLines(bytes->data(), bytes->size())) {
      std::string key, value;
      if (splitLine(line, &key, &value))
        values[key] = value;
    }
    return true;
  }
};
ProtocolCache gProtocol;

} // namespace

char *SiemensAsciiTagEx(const char *dcmfile, const char *TagString, int cleanup) {
  if (cleanup == 1) {
    gProtocol.clear();
    return nullptr;
  }
  if (envSet("USE_SIEMENSASCIITAG"))
    return SiemensAsciiTag(dcmfile, TagString, cleanup);
  if (!dcmfile || !TagString)
    return nullptr;
  if (!gProtocol.loaded || gProtocol.file != dcmfile) {
    if (!gProtocol.load(dcmfile)) {
      std::fprintf(stderr, "could not open pipe for %s\n", dcmfile);
      flushOutputs();
      return nullptr;
    }
  }
  const auto it = gProtocol.values.find(TagString);
  flushOutputs();
  return it != gProtocol.values.end() ? strcpyalloc(it->second.c_str()) : nullptr;
}

char *SiemensAsciiTag(const char *dcmfile, const char *TagString, int flag) {
  if (flag)
    return nullptr;
  flushOutputs();
  Stream own;
  const std::vector<unsigned char> *bytes = dcmfile ? protocolBytesOf(dcmfile, &own) : nullptr;
  if (!bytes) {
    std::printf("ERROR: could not open dicom file %s\n", dcmfile ? dcmfile : "(null)");
    dicomExit();
  }
  // From the marker on, lines as fgets reads them (at most 3999 characters;
  // a text ends at a zero byte), up to the end marker.
  const unsigned char *p = bytes->data();
  const size_t n = bytes->size();
  const void *hit = memmem(p, n, kAsciiBegin, std::strlen(kAsciiBegin));
  size_t at = hit ? static_cast<const unsigned char *>(hit) - p : n;
  while (at < n) {
    const size_t limit = std::min(n, at + 3999);
    size_t e = at;
    while (e < limit && p[e] != '\n')
      e++;
    std::string line(reinterpret_cast<const char *>(p) + at, e - at);
    line.resize(std::strlen(line.c_str()));
    if (startsWithText(line, kAsciiEnd))
      break;
    std::string v;
    if (TagString && valueOfLine(line, TagString, &v))
      return strcpyalloc(v.c_str());
    at = e < limit ? e + 1 : e;
  }
  return nullptr;
}

namespace {

// A protocol value parsed with fmt into *out; false (out unchanged) when the
// key is absent.
template <typename T>
bool protocolValue(const char *file, const char *key, const char *fmt, T *out, bool direct = false) {
  char *v = direct ? SiemensAsciiTag(file, key, 0) : SiemensAsciiTagEx(file, key, 0);
  if (!v)
    return false;
  T t{};
  std::sscanf(v, fmt, &t);
  *out = t;
  std::free(v);
  return true;
}

bool protocolHas(const char *file, const char *key, bool direct) {
  char *v = direct ? SiemensAsciiTag(file, key, 0) : SiemensAsciiTagEx(file, key, 0);
  std::free(v);
  return v != nullptr;
}

// An integer environment override ("%d"); false when unset.
bool envInt(const char *name, int *v) {
  const char *s = std::getenv(name);
  if (!s)
    return false;
  int n = 0;
  std::sscanf(s, "%d", &n);
  *v = n;
  return true;
}

// A tile count from a field of view and a spacing: single precision,
// rounded to the nearest integer (halves to even); false when it is no
// usable count.
bool tileCount(float fov, float spacing, int *out) {
  const float q = fov / spacing;
  if (!(spacing > 0) || !std::isfinite(q) || q < 0 || q > 65535)
    return false;
  *out = static_cast<int>(std::nearbyint(q));
  return true;
}

} // namespace

int sdcmIsMosaic(const char *dcmfile, int *pNcols, int *pNrows, int *pNslices, int *pNframes) {
  ObjectCache::Trust trust(gObjects, dcmfile);
  if (!IsSiemensDICOM(dcmfile))
    return 0;
  int over = 0;
  if (envInt("SDCM_ISMOSAIC_OVERRIDE", &over)) {
    std::printf("Env Override: IsMosaic = %d\n", over);
    return over;
  }
  std::string pedir;
  unsigned short rows = 0, cols = 0;
  if (!fileText(dcmfile, 0x0018, 0x1312, &pedir) || !fileUS(dcmfile, 0x0028, 0x0010, &rows) ||
      !fileUS(dcmfile, 0x0028, 0x0011, &cols))
    return 0;
  int tileRows = 0, tileCols = 0, nimages = 0;
  unsigned short n = 0;
  if (fileUS(dcmfile, 0x0019, 0x100A, &n)) {
    // No images at all is no mosaic (and no tile grid to divide by).
    if (n == 0)
      return 0;
    nimages = n;
    const int g = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    tileRows = rows / g;
    tileCols = cols / g;
  } else {
    float phaseFov = 0, readFov = 0;
    if (!protocolValue(dcmfile, "sSliceArray.asSlice[0].dPhaseFOV", "%f", &phaseFov) ||
        !protocolValue(dcmfile, "sSliceArray.asSlice[0].dReadoutFOV", "%f", &readFov))
      return 0;
    float colres = 0, rowres = 0, sliceres = 0;
    if (dcmGetVolRes(dcmfile, &colres, &rowres, &sliceres))
      return -1;
    const bool colPe = pedir.compare(0, 3, "COL") == 0;
    const bool ok = colPe ? tileCount(phaseFov, rowres, &tileRows) && tileCount(readFov, colres, &tileCols)
                          : tileCount(readFov, rowres, &tileRows) && tileCount(phaseFov, colres, &tileCols);
    if (!ok)
      return -1;
  }
  if (tileCols == cols && tileRows == rows)
    return 0;
  int v = 0;
  if (pNrows) {
    if (envInt("NROWS_OVERRIDE", &v)) {
      std::printf("Overriding number of rows with %d\n", v);
      *pNrows = v;
    } else {
      *pNrows = tileRows;
    }
  }
  if (pNcols) {
    if (envInt("NCOLS_OVERRIDE", &v)) {
      std::printf("Overriding number of columns with %d\n", v);
      *pNcols = v;
    } else {
      *pNcols = tileCols;
    }
  }
  if (pNslices) {
    if (envInt("NSLICES_OVERRIDE", &v)) {
      std::printf("Overriding number of slices with %d\n", v);
      *pNslices = v;
    } else if (nimages) {
      *pNslices = nimages;
    } else if (!protocolValue(dcmfile, "sSliceArray.lSize", "%d", pNslices)) {
      return 0;
    }
  }
  if (pNframes) {
    int reps = 0;
    if (!protocolValue(dcmfile, "lRepetitions", "%d", &reps))
      return 0;
    *pNframes = reps + 1;
  }
  return 1;
}

int sdcmSliceDirCos(const char *dcmfile, float *Vsx, float *Vsy, float *Vsz) {
  if (!IsSiemensDICOM(dcmfile))
    return 1;
  float v[3] = {*Vsx, *Vsy, *Vsz};
  protocolValue(dcmfile, "sSliceArray.asSlice[0].sNormal.dSag", "%f", &v[0]);
  protocolValue(dcmfile, "sSliceArray.asSlice[0].sNormal.dCor", "%f", &v[1]);
  protocolValue(dcmfile, "sSliceArray.asSlice[0].sNormal.dTra", "%f", &v[2]);
  if (v[0] == 0 && v[1] == 0 && v[2] == 0) {
    sliceDirCosPresent = 0;
    return 1;
  }
  float ras[3] = {-v[0], -v[1], v[2]};
  if (!normalise(ras)) {
    sliceDirCosPresent = 0;
    return 1;
  }
  *Vsx = ras[0];
  *Vsy = ras[1];
  *Vsz = ras[2];
  sliceDirCosPresent = 1;
  return 0;
}

char *sdcmExtractNumarisVer(const char *e_18_1020, int *Maj, int *Min, int *MinMin) {
  const std::string text = e_18_1020 ? e_18_1020 : "";
  if (text.size() < 6) {
    std::printf("Cannot parse NUMARIS version string %s\nfound in dicom tag 18,1020 (string len < "
                "6)\n",
                text.c_str());
    return nullptr;
  }
  const size_t last = text.find_last_not_of(' ');
  if (last == std::string::npos) {
    std::printf("Could not parse NUMARIS version string %s\nfound in dicom tag 18,1020 (all "
                "blanks)\n",
                text.c_str());
    return nullptr;
  }
  const size_t first = text.find_last_of(' ', last);
  const std::string word = text.substr(first == std::string::npos ? 0 : first + 1,
                                       last - (first == std::string::npos ? 0 : first + 1) + 1);
  if (word.size() != 6) {
    std::printf("Could not parse NUMARIS version string %s\nfound in dicom tag 18,1020 (len = %d "
                "!= 6)\n",
                text.c_str(), static_cast<int>(word.size()));
    return nullptr;
  }
  if (word[1] != 'V' || (word[2] != 'A' && word[2] != 'B')) {
    std::printf("Could not parse NUMARIS version string %s\nfound in dicom tag 18,1020 (VA or VB "
                "not in 2nd and 3rd)\n",
                text.c_str());
    return nullptr;
  }
  *Maj = word[0] - '0';
  *Min = word[3] - '0';
  *MinMin = word[4] - '0';
  return strcpyalloc(word.c_str());
}

MATRIX *sdcmAutoAlignMatrix(const char *dcmfile) {
  if (!protocolHas(dcmfile, "sAutoAlign.dAAMatrix[15]", false))
    return nullptr;
  std::printf("AutoAlign matrix detected \n");
  MATRIX *M = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++) {
      const int n = 4 * (r - 1) + (c - 1);
      char key[64];
      std::snprintf(key, sizeof key, "sAutoAlign.dAAMatrix[%d]", n);
      char *raw = SiemensAsciiTagEx(dcmfile, key, 0);
      double v = 0;
      if (raw)
        std::sscanf(raw, "%lf", &v);
      M->rptr[r][c] = static_cast<float>(v);
      if (Gdiag_no > 0)
        std::printf("n=%2d c=%d r=%d %lf ----------------------\n%s %s\n", n, c, r, v, key,
                    textOr(raw, "(null)"));
      std::free(raw);
    }
  std::printf("AutoAlign Matrix --------------------- \n");
  MatrixPrint(stdout, M);
  std::printf("\n");
  return M;
}

// --- Siemens file information -------------------------------------------------------------

namespace {

// A new text of the element, "unknown" when absent.
char *newText(DCM_OBJECT **obj, long g, long e) {
  char *s = nullptr;
  GetString(obj, DCM_MAKETAG(g, e), &s);
  return s;
}

// A number of a text element; false (out unchanged) when absent.
template <typename T>
bool numberOfTag(DCM_OBJECT **obj, long g, long e, T *out) {
  double v = 0;
  if (!numberOf(obj, DCM_MAKETAG(g, e), &v))
    return false;
  *out = static_cast<T>(v);
  return true;
}

void crossDouble(const float a[3], const float b[3], float out[3]) {
  const double x = double(a[1]) * b[2] - double(a[2]) * b[1];
  const double y = double(a[2]) * b[0] - double(a[0]) * b[2];
  const double z = double(a[0]) * b[1] - double(a[1]) * b[0];
  out[0] = static_cast<float>(x);
  out[1] = static_cast<float>(y);
  out[2] = static_cast<float>(z);
}

} // namespace

SDCMFILEINFO *GetSDCMFileInfo(const char *dcmfile) {
  ObjectCache::Trust trust(gObjects, dcmfile);
  if (!IsSiemensDICOM(dcmfile))
    return nullptr;
  // The file's cached object serves this record and the element readers by
  // name below alike (it ends the process when the file does not open).
  DCM_OBJECT **obj = objectOfFile(dcmfile);
  SDCMFILEINFO *sdcmfi = static_cast<SDCMFILEINFO *>(std::calloc(1, sizeof(SDCMFILEINFO)));
  sdcmfi->FileName = strcpyalloc(dcmfile);
  sdcmfi->TransferSyntaxUID = newText(obj, 0x0002, 0x0010);
  sdcmfi->PatientName = newText(obj, 0x0010, 0x0010);
  sdcmfi->StudyDate = newText(obj, 0x0008, 0x0020);
  sdcmfi->StudyTime = newText(obj, 0x0008, 0x0030);
  sdcmfi->SeriesTime = newText(obj, 0x0008, 0x0031);
  sdcmfi->AcqTime = newText(obj, 0x0008, 0x0032);
  sdcmfi->ScannerModel = newText(obj, 0x0008, 0x1090);
  sdcmfi->NumarisVer = newText(obj, 0x0018, 0x1020);
  sdcmfi->PulseSeq = newText(obj, 0x0018, 0x0024);
  {
    std::string protocol;
    const bool present = textOf(obj, DCM_MAKETAG(0x0018, 0x1030), &protocol);
    sdcmfi->Protocol = strcpyalloc(!present ? "unknown"
                                   : protocol.empty() ? "PROTOCOL_UNKOWN"
                                                      : protocol.c_str());
  }

  if (!numberOfTag(obj, 0x0020, 0x0011, &sdcmfi->SeriesNo)) {
    std::printf("WARNING: No Series Number (20,11) found in %s\n", dcmfile);
    sdcmfi->ErrorFlag = 1;
  }
  sdcmfi->RunNo = sdcmfi->SeriesNo - 1;
  if (!numberOfTag(obj, 0x0020, 0x0013, &sdcmfi->ImageNo)) {
    std::printf("WARNING: No Image Number (20,13) found in %s\n", dcmfile);
    sdcmfi->ErrorFlag = 1;
  }

  sdcmfi->SliceScaleFactor = 1;
  std::string comments;
  if (!envSet("KQ_NO_SLICE_SCALE_FACTOR") && textOf(obj, DCM_MAKETAG(0x0020, 0x4000), &comments) &&
      comments.compare(0, 12, "Scale Factor") == 0) {
    char w1[64], w2[64];
    double f = 1;
    if (std::sscanf(comments.c_str(), "%63s %63s %lf", w1, w2, &f) == 3) {
      sdcmfi->SliceScaleFactor = f;
      sdcmfi->UseSliceScaleFactor = 1;
    }
  }

  sdcmfi->RescaleSlope = 1;
  numberOfTag(obj, 0x0028, 0x1052, &sdcmfi->RescaleIntercept);
  numberOfTag(obj, 0x0028, 0x1053, &sdcmfi->RescaleSlope);
  if (Gdiag_no > 0) {
    if (sdcmfi->RescaleIntercept != 0)
      std::printf("Info: %d RescaleIntercept = %lf \n", 10, sdcmfi->RescaleIntercept);
    if (sdcmfi->RescaleSlope != 1)
      std::printf("Info: %d RescaleSlope = %lf \n", 10, sdcmfi->RescaleSlope);
  }

  numberOfTag(obj, 0x0018, 0x0086, &sdcmfi->EchoNo);
  float degrees = 0;
  if (numberOfTag(obj, 0x0018, 0x1314, &degrees))
    sdcmfi->FlipAngle = degrees * 3.1415927f / 180;
  numberOfTag(obj, 0x0018, 0x0081, &sdcmfi->EchoTime);
  numberOfTag(obj, 0x0018, 0x0087, &sdcmfi->FieldStrength);
  sdcmfi->InversionTime = -1;
  numberOfTag(obj, 0x0018, 0x0082, &sdcmfi->InversionTime);
  sdcmfi->PixelRepresentation = signedSamples(obj);
  // (A file that does not say is read in 16-bit words, as it always was.)
  sdcmfi->BitsAllocated = imagePixelUS(obj, 0x0100);
  if (sdcmfi->BitsAllocated == 0)
    sdcmfi->BitsAllocated = 16;
  sdcmfi->BitsStored = imagePixelUS(obj, 0x0101);
  sdcmfi->HighBit = imagePixelUS(obj, 0x0102);
  unsigned short largest = 0;
  if (GetUSFromUS(obj, DCM_MAKETAG(0x0028, 0x0107), &largest) == DCM_NORMAL)
    sdcmfi->LargestValue = sdcmfi->PixelRepresentation ? static_cast<int16_t>(largest) : largest;
  {
    std::string pe;
    sdcmfi->PhEncDir = textOf(obj, DCM_MAKETAG(0x0018, 0x1312), &pe) ? deblank(pe.c_str())
                                                                     : strcpyalloc("unknown");
  }
  numberOfTag(obj, 0x0018, 0x0080, &sdcmfi->RepetitionTime);

  if (!protocolValue(dcmfile, "lRepetitions", "%d", &sdcmfi->lRep)) {
    int ndirs = 0, extra = 0;
    if (protocolValue(dcmfile, "sDiffusion.lDiffDirections", "%d", &ndirs, true) &&
        protocolValue(dcmfile, "sWiPMemBlock.alFree[8]", "%d", &extra, true)) {
      sdcmfi->lRep = ndirs + extra - 1;
      DTIparsePulseSeqName(sdcmfi->PulseSeq, &sdcmfi->bValue, &sdcmfi->nthDirection);
    } else {
      sdcmfi->lRep = 0;
    }
  }
  sdcmfi->NFrames = sdcmfi->lRep + 1;
  protocolValue(dcmfile, "sSliceArray.lSize", "%d", &sdcmfi->SliceArraylSize);
  protocolValue(dcmfile, "sSliceArray.asSlice[0].dPhaseFOV", "%f", &sdcmfi->PhEncFOV);
  protocolValue(dcmfile, "sSliceArray.asSlice[0].dReadoutFOV", "%f", &sdcmfi->ReadoutFOV);

  sdcmfi->NImageRows = dcmGetNRows(dcmfile);
  if (sdcmfi->NImageRows < 0) {
    std::printf("WARNING: Could not determine number of image rows in %s\n", dcmfile);
    sdcmfi->ErrorFlag = 1;
  }
  sdcmfi->NImageCols = dcmGetNCols(dcmfile);
  if (sdcmfi->NImageCols < 0) {
    std::printf("WARNING: Could not determine number of image cols in %s\n", dcmfile);
    sdcmfi->ErrorFlag = 1;
  }

  dcmImagePosition(dcmfile, &sdcmfi->ImgPos[0], &sdcmfi->ImgPos[1], &sdcmfi->ImgPos[2]);
  dcmImageDirCos(dcmfile, &sdcmfi->Vc[0], &sdcmfi->Vc[1], &sdcmfi->Vc[2], &sdcmfi->Vr[0],
                 &sdcmfi->Vr[1], &sdcmfi->Vr[2]);
  const int noNormal = sdcmSliceDirCos(dcmfile, &sdcmfi->Vs[0], &sdcmfi->Vs[1], &sdcmfi->Vs[2]);
  sdcmfi->IsMosaic = sdcmIsMosaic(dcmfile, nullptr, nullptr, nullptr, nullptr);
  if (noNormal && !sdcmfi->IsMosaic) {
    float s[3];
    crossDouble(sdcmfi->Vc, sdcmfi->Vr, s);
    for (int i = 0; i < 3; i++)
      sdcmfi->Vs[i] = -s[i];
  }

  dcmGetVolRes(dcmfile, &sdcmfi->VolRes[0], &sdcmfi->VolRes[1], &sdcmfi->VolRes[2]);
  bool good = true;
  if (sdcmfi->IsMosaic < 0) {
    // Without its pixel spacing a mosaic has no tile geometry to unpack.
    std::printf("ERROR: cannot determine the mosaic geometry of %s (no pixel spacing)\n", dcmfile);
    good = false;
  } else if (sdcmfi->IsMosaic) {
    sdcmIsMosaic(dcmfile, &sdcmfi->VolDim[0], &sdcmfi->VolDim[1], &sdcmfi->VolDim[2],
                 &sdcmfi->NFrames);
  } else {
    sdcmfi->VolDim[0] = sdcmfi->NImageCols;
    sdcmfi->VolDim[1] = sdcmfi->NImageRows;
  }

  const char *load = std::getenv("KQ_LOAD_DWI");
  if (good && !(load && std::strcmp(load, "0") == 0)) {
    const int rc = dcmGetDWIParams(*obj, &sdcmfi->bval, &sdcmfi->bvecx, &sdcmfi->bvecy,
                                   &sdcmfi->bvecz);
    if (Gdiag_no > 0)
      std::printf("GetSDCMFileInfo(): DWI: %s %d %lf %lf %lf %lf\n", dcmfile, rc, sdcmfi->bval,
                  sdcmfi->bvecx, sdcmfi->bvecy, sdcmfi->bvecz);
    if (rc != 0) {
      std::printf("ERROR: GetSDCMFileInfo(): dcmGetDWIParams() %d\n", rc);
      std::printf("DICOM File: %s\n", dcmfile);
      std::printf("break %s:%d\n", __FILE__, __LINE__);
      good = false;
    }
  }
  SiemensAsciiTagEx(dcmfile, nullptr, 1);
  if (!good)
    FreeSDCMFileInfo(&sdcmfi);
  return sdcmfi;
}

int FreeSDCMFileInfo(SDCMFILEINFO **ppsdcmfi) {
  if (!ppsdcmfi || !*ppsdcmfi)
    return 0;
  SDCMFILEINFO *p = *ppsdcmfi;
  char **texts[] = {&p->FileName, &p->PatientName, &p->StudyDate,  &p->StudyTime,
                    &p->SeriesTime, &p->AcqTime,    &p->PulseSeq,   &p->Protocol,
                    &p->PhEncDir,  &p->NumarisVer, &p->ScannerModel, &p->TransferSyntaxUID};
  for (char **t : texts)
    std::free(*t);
  std::free(p);
  *ppsdcmfi = nullptr;
  return 0;
}

int DumpSDCMFileInfo(FILE *fp, const SDCMFILEINFO *s) {
  std::fprintf(fp, "FileName \t\t%s\n", textOr(s->FileName, ""));
  std::fprintf(fp, "Identification\n");
  std::fprintf(fp, "\tNumarisVer        %s\n", textOr(s->NumarisVer, ""));
  std::fprintf(fp, "\tScannerModel      %s\n", textOr(s->ScannerModel, ""));
  std::fprintf(fp, "\tPatientName       %s\n", textOr(s->PatientName, ""));
  std::fprintf(fp, "Date and time\n");
  std::fprintf(fp, "\tStudyDate         %s\n", textOr(s->StudyDate, ""));
  std::fprintf(fp, "\tStudyTime         %s\n", textOr(s->StudyTime, ""));
  std::fprintf(fp, "\tSeriesTime        %s\n", textOr(s->SeriesTime, ""));
  std::fprintf(fp, "\tAcqTime           %s\n", textOr(s->AcqTime, ""));
  std::fprintf(fp, "Acquisition parameters\n");
  std::fprintf(fp, "\tPulseSeq          %s\n", textOr(s->PulseSeq, ""));
  std::fprintf(fp, "\tProtocol          %s\n", textOr(s->Protocol, ""));
  std::fprintf(fp, "\tPhEncDir          %s\n", textOr(s->PhEncDir, ""));
  std::fprintf(fp, "\tEchoNo            %d\n", s->EchoNo);
  std::fprintf(fp, "\tFlipAngle         %g\n", s->FlipAngle * 360 / 6.283185307179586);
  std::fprintf(fp, "\tEchoTime          %g\n", s->EchoTime);
  std::fprintf(fp, "\tInversionTime     %g\n", s->InversionTime);
  std::fprintf(fp, "\tRepetitionTime    %g\n", s->RepetitionTime);
  std::fprintf(fp, "\tPhEncFOV          %g\n", s->PhEncFOV);
  std::fprintf(fp, "\tReadoutFOV        %g\n", s->ReadoutFOV);
  std::fprintf(fp, "Image information\n");
  std::fprintf(fp, "\tRunNo             %d\n", s->RunNo);
  std::fprintf(fp, "\tSeriesNo          %d\n", s->SeriesNo);
  std::fprintf(fp, "\tImageNo           %d\n", s->ImageNo);
  std::fprintf(fp, "\tNImageRows        %d\n", s->NImageRows);
  std::fprintf(fp, "\tNImageCols        %d\n", s->NImageCols);
  std::fprintf(fp, "\tNFrames           %d\n", s->NFrames);
  std::fprintf(fp, "\tSliceArraylSize   %d\n", s->SliceArraylSize);
  std::fprintf(fp, "\tIsMosaic          %d\n", s->IsMosaic);
  std::fprintf(fp, "\tImgPos            %8.4f %8.4f %8.4f \n", s->ImgPos[0], s->ImgPos[1],
               s->ImgPos[2]);
  std::fprintf(fp, "\tVolRes            %8.4f %8.4f %8.4f \n", s->VolRes[0], s->VolRes[1],
               s->VolRes[2]);
  std::fprintf(fp, "\tVolDim            %3d      %3d      %3d \n", s->VolDim[0], s->VolDim[1],
               s->VolDim[2]);
  std::fprintf(fp, "\tVc                %8.4f %8.4f %8.4f \n", s->Vc[0], s->Vc[1], s->Vc[2]);
  std::fprintf(fp, "\tVr                %8.4f %8.4f %8.4f \n", s->Vr[0], s->Vr[1], s->Vr[2]);
  std::fprintf(fp, "\tVs                %8.4f %8.4f %8.4f \n", s->Vs[0], s->Vs[1], s->Vs[2]);
  std::fprintf(fp, "\tVolCenter         %8.4f %8.4f %8.4f \n", s->VolCenter[0], s->VolCenter[1],
               s->VolCenter[2]);
  if (s->TransferSyntaxUID)
    std::fprintf(fp, "\tTransferSyntaxUID %s\n", s->TransferSyntaxUID);
  return 0;
}

// --- Decompression helper and pixel data ----------------------------------------------------

namespace {

const char kHelper[] = "kqdcmdecompress";

// The working directory printed before a decompression, and the b-vector
// space the loaders convert to: from the environment record when it can be
// built, else from the process itself.
struct LoaderEnv {
  std::string cwd;
  int desiredBvecSpace = BVEC_SPACE_VOXEL; // 0: leave the b-vectors as loaded
};

LoaderEnv loaderEnv() {
  LoaderEnv e;
  if (KQENV *env = KQENVgetenv()) {
    e.cwd = textOr(env->cwd, "");
    e.desiredBvecSpace = env->desiredBvecSpace;
    KQENVfree(&env);
    return e;
  }
  char buf[4096];
  e.cwd = getcwd(buf, sizeof buf) ? buf : "";
  errno = 0;
  const char *want = std::getenv("KQ_DESIRED_BVEC_SPACE");
  if (want)
    e.desiredBvecSpace = std::strcmp(want, "1") == 0   ? BVEC_SPACE_SCANNER
                         : std::strcmp(want, "2") == 0 ? BVEC_SPACE_VOXEL
                                                       : 0;
  return e;
}

// One decompression: the helper's output file and its log, removed when it
// is done or the reader ends the process (a failure's reason is read from
// the log into the message first).
struct Decompressed {
  std::string out, log;
  void track() { gScratch = {out, log}; }
  ~Decompressed() {
    if (!out.empty())
      unlink(out.c_str());
    if (!log.empty())
      unlink(log.c_str());
    gScratch.clear();
    errno = 0;
  }
};

// An executable regular file?
bool isProgram(const std::string &path) {
  struct stat st;
  const bool yes =
      stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  errno = 0;
  return yes;
}

// The folders the helper is looked for in, in order: beside the running
// program, the folder the build puts the programs into (the tests and the
// fuzzing harnesses run from folders of their own), then the search path.
std::vector<std::string> helperFolders() {
  std::vector<std::string> dirs;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    dirs.push_back(folderOf(exe));
  }
#ifdef KQ_PROGRAM_DIR
  dirs.push_back(KQ_PROGRAM_DIR);
#endif
  const std::string path = textOr(std::getenv("PATH"), "");
  for (size_t at = 0; !path.empty() && at <= path.size();) {
    const size_t colon = std::min(path.find(':', at), path.size());
    const std::string d = path.substr(at, colon - at);
    dirs.push_back(d.empty() ? "." : d); // an empty entry is the working directory
    at = colon + 1;
  }
  errno = 0;
  return dirs;
}

// The path of the helper; ends the process with status 1, saying where it
// was looked for, when it is nowhere.
std::string helperPath() {
  const std::vector<std::string> dirs = helperFolders();
  for (const std::string &d : dirs)
    if (isProgram(d + "/" + kHelper))
      return d + "/" + kHelper;
  std::string where;
  for (const std::string &d : dirs)
    where += (where.empty() ? "" : ":") + d;
  std::printf("ERROR: cannot find the decompression helper %s (looked in %s)\n", kHelper,
              where.c_str());
  dicomExit();
}

// Starts the helper (an argument vector, no shell) with its output and
// errors in the log; the helper's exit status, or -1 when it could not be
// started (the reason then written into the log). Every descriptor opened
// here is closed on every path.
int runHelper(const std::vector<std::string> &args, const std::string &log) {
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    errno = 0;
    return -1;
  }
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) {
    close(fd);
    return -1;
  }
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  flushOutputs();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    const std::string why =
        std::string("cannot start ") + argv[0] + ": " + std::strerror(rc) + "\n";
    if (write(fd, why.data(), why.size()) < 0) {
      // the status says it all the same
    }
  }
  close(fd);
  if (rc != 0) {
    errno = 0;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      errno = 0;
      return -1;
    }
  errno = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// What the helper said in its log: its lines (the helper's own name before
// them dropped) joined by "; ", at most the first 4 KiB; empty when it said
// nothing.
std::string helperReason(const std::string &log) {
  std::string text;
  if (FILE *fp = std::fopen(log.c_str(), "rb")) {
    char buf[4096];
    text.assign(buf, std::fread(buf, 1, sizeof buf, fp));
    std::fclose(fp);
  }
  errno = 0;
  const std::string own = std::string(kHelper) + ": ";
  std::string reason;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.pop_back();
    if (line.compare(0, own.size(), own) == 0)
      line.erase(0, own.size());
    if (!line.empty())
      reason += (reason.empty() ? "" : "; ") + line;
  }
  return reason;
}

// Decompresses a JPEG or RLE file into a new temporary file through the
// helper; the name to read the pixel data from. A helper that is nowhere,
// cannot be started, fails or writes nothing ends the process with status 1,
// its reason (from its log, which is removed) in the message.
std::string decompress(const char *file, bool jpeg, const LoaderEnv &env, Decompressed *d) {
  std::printf(jpeg ? "JPEG compressed, decompressing\n" : "RLE compressed, decompressing\n");
  const std::string helper = helperPath();
  d->out = makeTempFile("");
  d->log = d->out + (jpeg ? ".dcmdjpeg.out" : ".dcmdlrf.out");
  d->track();
  std::vector<std::string> args = {kHelper, "--i", file, "--o", d->out, jpeg ? "--jpeg" : "--rle"};
  std::printf("cd %s\n", env.cwd.c_str());
  std::string line;
  for (const std::string &a : args)
    line += (line.empty() ? "" : " ") + a;
  std::printf("%s\n", line.c_str());
  args[0] = helper;
  const int status = runHelper(args, d->log);
  if (status != 0) {
    const std::string reason = helperReason(d->log);
    std::printf("ERROR: %d, %s could not decompress %s: %s\n", status, kHelper, file,
                reason.empty() ? "it gave no reason" : reason.c_str());
    dicomExit();
  }
  if (fileBytes(d->out.c_str()) <= 0) {
    const std::string reason = helperReason(d->log);
    std::printf("ERROR: %s wrote nothing to %s%s%s\n", kHelper, d->out.c_str(),
                reason.empty() ? "" : ": ", reason.c_str());
    dicomExit();
  }
  return d->out;
}

// The pixel data of a file (its length in *len); ends the process with
// status 1 after "ERROR: reading pixel data from %s" when there are none.
std::unique_ptr<unsigned char, decltype(&std::free)> pixelData(const char *file, size_t *len,
                                                               MRI **vol) {
  void *data = nullptr;
  const CONDITION c = GetPixelData(objectOfFile(file), DCM_MAKETAG(0x7FE0, 0x0010), &data, len);
  if (c != DCM_NORMAL || !data) {
    std::printf("ERROR: reading pixel data from %s\n", file);
    if (vol && *vol)
      MRIfree(vol);
    dicomExit();
  }
  return {static_cast<unsigned char *>(data), &std::free};
}

// The pixel data of a series file, through the helper when compressed.
std::unique_ptr<unsigned char, decltype(&std::free)>
seriesPixels(const char *file, const char *syntax, bool rleToo, const LoaderEnv &env, size_t *len,
             MRI **vol) {
  Decompressed d;
  const bool jpeg = isJpegSyntax(syntax), rle = rleToo && isRleSyntax(syntax);
  const std::string from = jpeg || rle ? decompress(file, jpeg, env, &d) : std::string(file);
  return pixelData(from.c_str(), len, vol);
}

uint16_t u16At(const unsigned char *p, size_t i) {
  uint16_t v;
  std::memcpy(&v, p + 2 * i, 2);
  return v;
}

} // namespace

// --- Siemens series: files, records, runs ------------------------------------------------------

int ScanDir(const char *PathName, char ***FileNames, int *NumberOfFiles) {
  struct dirent **entries = nullptr;
  const int n = PathName ? scandir(PathName, &entries, nullptr, alphasort) : -1;
  if (n < 0) {
    errno = 0;
    *NumberOfFiles = -1;
    *FileNames = nullptr;
    return -1;
  }
  char **names = static_cast<char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
  for (int i = 0; i < n; i++) {
    const std::string full = std::string(PathName) + "/" + entries[i]->d_name;
    names[i] = strcpyalloc(full.c_str());
    std::free(entries[i]);
  }
  std::free(entries);
  *FileNames = names;
  *NumberOfFiles = n;
  return 0;
}

namespace {

void freeNames(char **names, int n) {
  for (int i = 0; names && i < n; i++)
    std::free(names[i]);
  std::free(names);
}

void freeRecords(SDCMFILEINFO **list, int n) {
  for (int i = 0; list && i < n; i++)
    FreeSDCMFileInfo(&list[i]);
  std::free(list);
}

} // namespace

char **ScanSiemensSeries(const char *dcmfile, int *nlist) {
  *nlist = 0;
  if (!IsSiemensDICOM(dcmfile)) {
    std::fprintf(stderr, "ERROR (ScanSiemensSeries): %s is not a Siemens DICOM file\n", dcmfile);
    return nullptr;
  }
  std::fprintf(stderr, "Getting Series No \n");
  const int series = dcmGetSeriesNo(dcmfile);
  if (series == -1) {
    std::fprintf(stderr, "ERROR: reading series number from %s\n", dcmfile);
    return nullptr;
  }
  std::fprintf(stderr, "Scanning Directory \n");
  const std::string dir = folderOf(dcmfile);
  struct dirent **entries = nullptr;
  const int n = scandir(dir.c_str(), &entries, nullptr, alphasort);
  if (n <= 0) {
    errno = 0;
    std::fprintf(stderr, "WARNING: No files found in %s\n", dir.c_str());
    std::free(entries);
    return nullptr;
  }
  std::fprintf(stderr, "INFO: Found %d files in %s\n", n, dir.c_str());
  std::fprintf(stderr, "INFO: Scanning for Series Number %d\n", series);
  std::vector<std::string> kept;
  for (int i = 0; i < n; i++) {
    char name[1000];
    const int len = std::snprintf(name, sizeof name, "%s/%s", dir.c_str(), entries[i]->d_name);
    std::free(entries[i]);
    exec_progress_callback(i, n, 0, 1);
    if (len < 0 || len >= static_cast<int>(sizeof name))
      continue;
    ObjectCache::Trust trust(gObjects, name);
    if (IsSiemensDICOM(name) && dcmGetSeriesNo(name) == series)
      kept.push_back(name);
  }
  std::free(entries);
  std::fprintf(stderr, "INFO: found %d files in series\n", static_cast<int>(kept.size()));
  if (kept.empty())
    return nullptr;
  char **list = static_cast<char **>(std::calloc(kept.size(), sizeof(char *)));
  for (size_t i = 0; i < kept.size(); i++)
    list[i] = strcpyalloc(kept[i].c_str());
  *nlist = static_cast<int>(kept.size());
  return list;
}

char **ReadSiemensSeries(const char *ListFile, int *nlist, const char *dcmfile) {
  *nlist = 0;
  if (!IsSiemensDICOM(dcmfile)) {
    std::fprintf(stderr, "ERROR (ReadSiemensSeries): %s is not a Siemens DICOM file\n", dcmfile);
    return nullptr;
  }
  FilePtr fp(ListFile ? std::fopen(ListFile, "r") : nullptr);
  if (!fp) {
    errno = 0;
    std::fprintf(stderr, "ERROR: could not open %s for reading\n", textOr(ListFile, "(null)"));
    return nullptr;
  }
  const std::string dir = folderOf(dcmfile);
  char *base = fio_basename(dcmfile, nullptr);
  const std::string dcmBase = base ? base : "";
  std::free(base);
  std::vector<std::string> names;
  bool haveDcm = false;
  char word[1000];
  while (std::fscanf(fp.get(), "%999s", word) == 1) {
    char *b = fio_basename(word, nullptr);
    if (!b) {
      std::fprintf(stderr, "ERROR: could not scan string\n");
      continue;
    }
    haveDcm = haveDcm || dcmBase == b;
    names.push_back(dir + "/" + b);
    std::free(b);
  }
  if (names.empty()) {
    std::fprintf(stderr, "ERROR: no files found in %s\n", ListFile);
    return nullptr;
  }
  if (!haveDcm) {
    std::fprintf(stderr, "INFO: adding dcmfile to list.\n");
    names.push_back(dcmfile);
  }
  std::fprintf(stderr, "INFO: found %d files in list file\n", static_cast<int>(names.size()));
  char **list = static_cast<char **>(std::calloc(names.size(), sizeof(char *)));
  for (size_t i = 0; i < names.size(); i++)
    list[i] = strcpyalloc(names[i].c_str());
  *nlist = static_cast<int>(names.size());
  return list;
}

SDCMFILEINFO **LoadSiemensSeriesInfo(char **filelist, int nlist) {
  SDCMFILEINFO **list = static_cast<SDCMFILEINFO **>(
      std::calloc(static_cast<size_t>(std::max(nlist, 1)), sizeof(SDCMFILEINFO *)));
  for (int n = 0; n < nlist; n++) {
    if (!IsSiemensDICOM(filelist[n])) {
      std::fprintf(stderr, "ERROR: %s is not a Siemens DICOM File\n", filelist[n]);
      freeRecords(list, n);
      return nullptr;
    }
    list[n] = GetSDCMFileInfo(filelist[n]);
    if (!list[n]) {
      std::fprintf(stderr, "ERROR: reading %s \n", filelist[n]);
      freeRecords(list, n);
      return nullptr;
    }
    exec_progress_callback(n, nlist, 0, 1);
  }
  std::fprintf(stderr, "\n");
  return list;
}

namespace {

// The sort keys the two loaders share. -1 or 1 when the step from position
// a to position b runs along (or against) the slice direction vs by more
// than half its length; 0 when it does not decide (or the positions are
// the same).
template <typename T>
int alongSlices(const T *a, const T *b, const T *vs) {
  T d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  if (!normalise(d))
    return 0;
  const T dot = d[0] * vs[0] + d[1] * vs[1] + d[2] * vs[2];
  return dot > T(0.5) ? -1 : dot < T(-0.5) ? 1 : 0;
}

template <typename T>
int byValue(T a, T b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

int unsortable(const char *file1, const char *file2) {
  std::printf("WARNING: files are not found to be different and cannot be sorted\n");
  std::printf("File1: %s\n", file1);
  std::printf("File2: %s\n", file2);
  return 0;
}

} // namespace

int CompareSDCMFileInfo(const void *a, const void *b) {
  const SDCMFILEINFO *s1 = *static_cast<SDCMFILEINFO *const *>(a);
  const SDCMFILEINFO *s2 = *static_cast<SDCMFILEINFO *const *>(b);
  if (s1->ErrorFlag != s2->ErrorFlag)
    return s1->ErrorFlag ? -1 : 1;
  if (int c = byValue(s1->SeriesNo, s2->SeriesNo))
    return c;
  if (!s1->IsMosaic || !s2->IsMosaic)
    if (int c = alongSlices(s1->ImgPos, s2->ImgPos, s1->Vs))
      return c;
  if (int c = byValue(s1->ImageNo, s2->ImageNo))
    return c;
  if (int c = byValue(s1->EchoNo, s2->EchoNo))
    return c;
  return unsortable(s1->FileName, s2->FileName);
}

int SortSDCMFileInfo(SDCMFILEINFO **sdcmfi_list, int nlist) {
  if (nlist > 1)
    std::qsort(sdcmfi_list, static_cast<size_t>(nlist), sizeof(SDCMFILEINFO *),
               CompareSDCMFileInfo);
  return 0;
}

int sdfiCountRuns(SDCMFILEINFO **sdfi_list, int nlist) {
  int n = 0;
  for (int i = 0; i < nlist; i++)
    if (i == 0 || sdfi_list[i]->RunNo != sdfi_list[i - 1]->RunNo)
      n++;
  return n;
}

int *sdfiRunNoList(SDCMFILEINFO **sdfi_list, int nlist, int *NRunList) {
  std::vector<int> runs;
  for (int i = 0; i < nlist; i++) {
    const int r = sdfi_list[i]->RunNo;
    if (std::find(runs.begin(), runs.end(), r) == runs.end()) {
      runs.push_back(r);
      std::fprintf(stderr, "RunNo = %d\n", r);
    }
  }
  *NRunList = static_cast<int>(runs.size());
  int *out = static_cast<int *>(std::calloc(std::max<size_t>(runs.size(), 1), sizeof(int)));
  std::copy(runs.begin(), runs.end(), out);
  return out;
}

char *sdfiFirstFileInRun(int RunNo, SDCMFILEINFO **sdfi_list, int nlist) {
  for (int i = 0; i < nlist; i++)
    if (sdfi_list[i]->RunNo == RunNo)
      return strcpyalloc(sdfi_list[i]->FileName);
  std::fprintf(stderr, "WARNING: could not find Run %d in list\n", RunNo);
  return nullptr;
}

int sdfiRunNo(const char *dcmfile, SDCMFILEINFO **sdfi_list, int nlist) {
  for (int i = 0; i < nlist; i++)
    if (std::strcmp(dcmfile, sdfi_list[i]->FileName) == 0)
      return sdfi_list[i]->RunNo;
  std::fprintf(stderr, "WARNING: file %s not found in list\n", dcmfile);
  return -1;
}

int sdfiNFilesInRun(const char *dcmfile, SDCMFILEINFO **sdfi_list, int nlist) {
  int run = 0;
  bool present = false;
  for (int i = 0; i < nlist && !present; i++)
    if (std::strcmp(dcmfile, sdfi_list[i]->FileName) == 0) {
      present = true;
      run = sdfi_list[i]->RunNo;
    }
  if (!present)
    return 1;
  int n = 0;
  for (int i = 0; i < nlist; i++)
    if (sdfi_list[i]->RunNo == run)
      n++;
  return n;
}

int *sdfiRunFileList(const char *dcmfile, SDCMFILEINFO **sdfi_list, int nlist, int *NRunList) {
  const int run = sdfiRunNo(dcmfile, sdfi_list, nlist);
  const int n = sdfiNFilesInRun(dcmfile, sdfi_list, nlist);
  int *list = static_cast<int *>(std::calloc(static_cast<size_t>(std::max(n, 1)), sizeof(int)));
  int k = 0;
  for (int i = 0; i < nlist; i++) {
    if (sdfi_list[i]->RunNo != run)
      continue;
    if (k >= n) {
      std::fprintf(stderr, "ERROR: found more than %d files in the run for DICOM file %s\n", n,
                   dcmfile);
      std::free(list);
      return nullptr;
    }
    list[k++] = i;
  }
  *NRunList = k;
  return list;
}

int sdfiSameSlicePos(const SDCMFILEINFO *sdfi1, const SDCMFILEINFO *sdfi2) {
  static float eps = 0;
  if (eps == 0) {
    const char *s = std::getenv("KQ_SAME_SLICE_THRESH");
    eps = 1e-6f;
    if (s)
      std::sscanf(s, "%f", &eps);
    std::printf("sdfiSameSlicePos() eps = %f\n", eps);
  }
  for (int i = 0; i < 3; i++)
    if (std::fabs(sdfi1->ImgPos[i] - sdfi2->ImgPos[i]) > eps)
      return 0;
  return 1;
}

int sdfiAssignRunNo2(SDCMFILEINFO **sdfi_list, int nlist) {
  int nruns = 0;
  int *runs = sdfiRunNoList(sdfi_list, nlist, &nruns);
  for (int r = 0; r < nruns; r++) {
    char *first = sdfiFirstFileInRun(runs[r], sdfi_list, nlist);
    if (!first)
      continue;
    int nfiles = 0;
    int *files = sdfiRunFileList(first, sdfi_list, nlist, &nfiles);
    std::free(first);
    if (!files || nfiles == 0) {
      std::free(files);
      continue;
    }
    SDCMFILEINFO *R = sdfi_list[files[0]];
    if (R->IsMosaic) {
      R->NFrames = nfiles;
      if (nfiles != R->lRep + 1) {
        std::fprintf(stderr, "WARNING: Run %d appears to be truncated\n", r + 1);
        std::fprintf(stderr, "  Files Found: %d, Files Expected (lRep+1): %d\n", nfiles,
                     R->lRep + 1);
        DumpSDCMFileInfo(stderr, R);
        if (nfiles < R->lRep + 1)
          R->ErrorFlag = 1;
      }
    } else {
      int nframes = 0, nslices = 0;
      for (int i = 0; i < nfiles;) {
        const SDCMFILEINFO *g = sdfi_list[files[i]];
        int k = 0;
        while (i + k < nfiles && sdfiSameSlicePos(g, sdfi_list[files[i + k]]))
          k++;
        if (nslices == 0) {
          nframes = k;
        } else if (k != nframes) {
          std::fprintf(stderr, "WARNING: Run %d appears to be truncated\n", runs[r]);
          std::fprintf(stderr, "  Slice = %d, nthframe = %d, nframes = %d, %d\n", nslices, k,
                       nframes, 0);
          R->ErrorFlag = 1;
          break;
        }
        nslices++;
        i += k;
      }
      R->VolDim[2] = nslices;
      R->NFrames = nframes;
    }
    for (int i = 0; i < nfiles; i++) {
      SDCMFILEINFO *s = sdfi_list[files[i]];
      s->VolDim[2] = R->VolDim[2];
      s->NFrames = R->NFrames;
      s->ErrorFlag = R->ErrorFlag;
    }
    std::free(files);
  }
  std::free(runs);
  return nruns;
}

int sdfiFixImagePosition(SDCMFILEINFO *sdfi) {
  if (!sdfi->IsMosaic)
    return 0;
  float M[3][3];
  for (int i = 0; i < 3; i++) {
    M[i][0] = sdfi->Vc[i] * sdfi->VolRes[0];
    M[i][1] = sdfi->Vr[i] * sdfi->VolRes[1];
    M[i][2] = sdfi->Vs[i] * sdfi->VolRes[2];
  }
  if (envSet("KQ_MOSAIC_FIX_NOASCII")) {
    std::printf("INFO: fixing mosaic center without using ASCII header\n");
    const float c = (sdfi->NImageCols - sdfi->VolDim[0]) / 2.0f;
    const float r = (sdfi->NImageRows - sdfi->VolDim[1]) / 2.0f;
    for (int i = 0; i < 3; i++)
      sdfi->ImgPos[i] += M[i][0] * c + M[i][1] * r;
    return 0;
  }
  float sag = 0, cor = 0, tra = 0;
  protocolValue(sdfi->FileName, "sSliceArray.asSlice[0].sPosition.dSag", "%f", &sag, true);
  protocolValue(sdfi->FileName, "sSliceArray.asSlice[0].sPosition.dCor", "%f", &cor, true);
  protocolValue(sdfi->FileName, "sSliceArray.asSlice[0].sPosition.dTra", "%f", &tra, true);
  const float P0[3] = {-sag, -cor, tra};
  const float c = sdfi->VolDim[0] / 2.0f, r = sdfi->VolDim[1] / 2.0f;
  for (int i = 0; i < 3; i++)
    sdfi->ImgPos[i] = P0[i] - (M[i][0] * c + M[i][1] * r);
  return 0;
}

int sdfiVolCenter(SDCMFILEINFO *sdfi) {
  for (int i = 0; i < 3; i++)
    sdfi->VolCenter[i] = sdfi->ImgPos[i] + sdfi->Vc[i] * sdfi->VolRes[0] * sdfi->VolDim[0] / 2 +
                         sdfi->Vr[i] * sdfi->VolRes[1] * sdfi->VolDim[1] / 2 +
                         sdfi->Vs[i] * sdfi->VolRes[2] * sdfi->VolDim[2] / 2;
  return 0;
}

int sdfiIsSliceOrderReversed(const SDCMFILEINFO *sdfi) {
  if (!sdfi->IsMosaic)
    return 0;
  const int sagrev = protocolHas(sdfi->FileName, "sSliceArray.ucImageNumbSag", true);
  const int correv = protocolHas(sdfi->FileName, "sSliceArray.ucImageNumbCor", true);
  const int trarev = protocolHas(sdfi->FileName, "sSliceArray.ucImageNumbTra", true);
  std::printf("sagrev = %d, correv =%d, trarev = %d\n", sagrev, correv, trarev);
  std::printf("Vs = %g %g %g\n", sdfi->Vs[0], sdfi->Vs[1], sdfi->Vs[2]);
  const float ax = std::fabs(sdfi->Vs[0]), ay = std::fabs(sdfi->Vs[1]), az = std::fabs(sdfi->Vs[2]);
  if (ax > ay && ax > az)
    return sagrev;
  if (ay > ax && ay > az)
    return correv;
  if (az > ax && az > ay)
    return trarev;
  return 0;
}

// --- Siemens series loader ------------------------------------------------------------------

namespace {

// The rescaling decision shared by the loaders: true to apply the
// intercepts and slopes (any record has a non-trivial one and
// KQ_RESCALE_DICOM is not "0").
bool decideRescale(bool needed) {
  if (!needed) {
    std::printf("INFO: rescale not needed\n");
    return false;
  }
  const char *v = std::getenv("KQ_RESCALE_DICOM");
  if (v && std::strcmp(v, "0") == 0) {
    std::printf("INFO: nontrivial rescale factors are present but will not be applied because\n");
    std::printf("the KQ_RESCALE_DICOM environment variable is set to 0.\n");
    std::printf("If you want to apply rescaling (intercept and slope), then unset that \n");
    std::printf("environment variable (or set it to non-zero) and re-run\n");
    std::printf("\n");
    return false;
  }
  std::printf("INFO: applying rescale intercept and slope based on (0028,1052) (0028,1053).\n");
  std::printf("  If you do not want this, then set KQ_RESCALE_DICOM to 0 and rerun.\n");
  return true;
}

// How the stored values of one file become voxel values.
struct ValueMap {
  int bytes = 2;              // 1: bytes, 2: 16-bit words
  bool signedSamples = false; // two's complement samples
  // A sample is the Bits Stored bits of its byte or word that end at High
  // Bit: shifted up by `up` the bits above it fall off, then down by
  // `down` (arithmetically for signed samples) those below it.
  int up = 0, down = 0;
  double divisor = 0; // a slice scale factor, 0 for none
  bool rescale = false;
  double slope = 1, intercept = 0;
};

// The sample layout of a file's record (Bits Allocated 8 or 16): the bits
// above High Bit may hold anything (old overlay planes) and are dropped,
// and signed samples are two's complement in their Bits Stored bits. A
// record without a usable Bits Stored keeps whole bytes or words; one
// whose High Bit cannot end its stored bits has them end at bit Bits
// Stored - 1, as nearly every file does.
template <typename Record> ValueMap valuesOf(const Record *r) {
  ValueMap m;
  m.bytes = r->BitsAllocated == 8 ? 1 : 2;
  m.signedSamples = r->PixelRepresentation != 0;
  const int width = 8 * m.bytes;
  const int stored = r->BitsStored > 0 && r->BitsStored <= width ? r->BitsStored : width;
  const int high = r->HighBit >= stored - 1 && r->HighBit < width ? r->HighBit : stored - 1;
  m.up = width - 1 - high;
  m.down = width - stored;
  return m;
}

// The value of one stored byte or word w (a ValueMap's up and down), in
// the same width: two's complement bits for a signed sample.
template <typename U> U sampleBits(U w, int up, int down, bool isSigned) {
  using S = std::make_signed_t<U>;
  const U top = static_cast<U>(w << up);
  return isSigned ? static_cast<U>(static_cast<S>(top) >> down) : static_cast<U>(top >> down);
}

// Copies the values of n stored 16-bit words (sampleBits) and returns them
// ORed together, so the caller sees whether any has its top bit set. A
// loop of its own, one per sign, so that it vectorises (the default -O2
// cost model leaves it scalar).
__attribute__((target_clones("avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic"))) uint16_t
copyWords(uint16_t *dst, const unsigned char *src, int n, const ValueMap &m) {
  const int up = m.up, down = m.down;
  auto copy = [&](auto isSigned) {
    uint16_t bits = 0;
    for (int c = 0; c < n; c++) {
      uint16_t v;
      std::memcpy(&v, src + 2 * static_cast<size_t>(c), sizeof v);
      const uint16_t x = sampleBits<uint16_t>(v, up, down, isSigned);
      dst[c] = x;
      bits |= x;
    }
    return bits;
  };
  return m.signedSamples ? copy(std::true_type()) : copy(std::false_type());
}

// The value of stored sample i.
double sampleAt(const unsigned char *px, int64_t i, const ValueMap &m) {
  if (m.bytes == 1) {
    const uint8_t b = sampleBits<uint8_t>(px[i], m.up, m.down, m.signedSamples);
    return m.signedSamples ? static_cast<int8_t>(b) : b;
  }
  const uint16_t w =
      sampleBits<uint16_t>(u16At(px, static_cast<size_t>(i)), m.up, m.down, m.signedSamples);
  return m.signedSamples ? static_cast<int16_t>(w) : w;
}

// Copies the values of n stored samples into dst (which may be src), in
// the same width: two's complement bits for signed samples.
void copySamples(unsigned char *dst, const unsigned char *src, size_t n, const ValueMap &m) {
  if (m.bytes == 2) {
    for (size_t done = 0; done < n;) {
      const int part = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
      uint16_t *to = reinterpret_cast<uint16_t *>(dst + 2 * done);
      copyWords(to, src + 2 * done, part, m);
      done += part;
    }
    return;
  }
  for (size_t i = 0; i < n; i++)
    dst[i] = sampleBits<uint8_t>(src[i], m.up, m.down, m.signedSamples);
}

// Whether any of n samples of that many bytes has its top bit set.
bool anyTopBit(const unsigned char *px, size_t n, int bytes) {
  for (size_t i = 0; i < n; i++)
    if (bytes == 1 ? (px[i] & 0x80) : (u16At(px, i) & 0x8000))
      return true;
  return false;
}

// Copies a w x h image (stored rows of stride samples, the first sample at
// offset) into slice s of frame f. The caller has checked that every sample
// read lies inside the pixel data. Word values go into a 16-bit volume as
// they are: signed ones keep their values there, unsigned ones too unless
// one is beyond 32767, which sets *wide (see keepWideWords); the loaders
// give a series that mixes signed and unsigned files a float volume. Other
// values are stored by MRIsetVoxVal.
void storeImage(MRI *vol, int s, int f, const unsigned char *px, int64_t offset, int64_t stride,
                int w, int h, const ValueMap &m, bool *wide) {
  const bool words = vol->type == MRI_INT16 && m.bytes == 2 && m.divisor == 0 && !m.rescale;
  for (int r = 0; r < h; r++) {
    const int64_t row = offset + r * stride;
    if (words) {
      const uint16_t bits =
          copyWords(reinterpret_cast<uint16_t *>(vol->rows[s + int64_t(f) * vol->depth][r]),
                    px + 2 * row, w, m);
      if (!m.signedSamples && (bits & 0x8000))
        *wide = true;
      continue;
    }
    for (int c = 0; c < w; c++) {
      double v = sampleAt(px, row + c, m);
      if (m.divisor != 0)
        v /= m.divisor;
      if (m.rescale)
        v = v * m.slope + m.intercept;
      MRIsetVoxVal(vol, c, r, s, f, static_cast<float>(v));
    }
  }
}

// A 16-bit volume whose unsigned words went in as they are, some beyond
// 32767 (storeImage), holds their values as the unsigned 16-bit type: the
// same bytes, read as unsigned.
void keepWideWords(MRI *vol, bool wide) {
  if (!wide || !vol || vol->type != MRI_INT16)
    return;
  std::printf("INFO: unsigned samples beyond 32767: the volume is unsigned 16-bit (type %d)\n",
              MRI_UINT16);
  vol->type = MRI_UINT16;
}

// True (after a line saying so) when some of the files' samples are signed
// and some are not: no 16-bit type holds both kinds, a float volume does.
template <typename Record> bool mixedSigns(Record *const *list, int n) {
  int nsigned = 0;
  for (int i = 0; i < n; i++)
    nsigned += list[i]->PixelRepresentation ? 1 : 0;
  if (nsigned == 0 || nsigned == n)
    return false;
  std::printf("INFO: %d of the %d files hold signed samples, the others unsigned: the volume is "
              "float\n",
              nsigned, n);
  return true;
}

// Slice orientations (six direction cosines, as DICOM writes them) within
// 1e-4 of each other count as one.
bool sameOrientation(const double a[6], const double b[6]) {
  for (int i = 0; i < 6; i++)
    if (!(std::fabs(a[i] - b[i]) <= 1e-4))
      return false;
  return true;
}

// The plane an orientation lies closest to, by its slice normal.
const char *planeOf(const double o[6]) {
  const double n[3] = {std::fabs(o[1] * o[5] - o[2] * o[4]), std::fabs(o[2] * o[3] - o[0] * o[5]),
                       std::fabs(o[0] * o[4] - o[1] * o[3])};
  if (!(n[0] > 0 || n[1] > 0 || n[2] > 0))
    return "without orientation";
  return n[0] >= n[1] && n[0] >= n[2] ? "sagittal" : n[1] >= n[2] ? "coronal" : "axial";
}

// Keeps the records in the orientation of the given file (moved to the
// front, in their order) and returns their count: the files of one series
// can lie in several orientations (a localizer's planes share their series
// number, so do the series of some dicomdir sets), and stacked into one
// volume they would get the geometry of one plane. orientationOf(record, o)
// gives a record's orientation. When there are several, every one is named
// on out with its file count, the choice is said and the files left out
// are named.
template <typename Record, typename OrientationOf>
int keepOneOrientation(Record **list, int n, const double given[6], FILE *out, int series,
                       const std::string &folder, const char *file, OrientationOf orientationOf) {
  struct Group {
    std::array<double, 6> o;
    int files;
  };
  std::vector<Group> groups;
  bool givenFound = false;
  for (int i = 0; i < n; i++) {
    Group g{{}, 1};
    orientationOf(list[i], g.o.data());
    for (double &x : g.o)
      x += 0.0; // no "-0" in the messages
    givenFound = givenFound || sameOrientation(g.o.data(), given);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group &k) { return sameOrientation(k.o.data(), g.o.data()); });
    if (it == groups.end())
      groups.push_back(g);
    else
      it->files++;
  }
  if (groups.size() < 2)
    return n;
  // (A given file outside the list: the first file's orientation.)
  const std::array<double, 6> keep =
      givenFound ? std::array<double, 6>{given[0], given[1], given[2], given[3], given[4], given[5]}
                 : groups[0].o;
  std::fprintf(out, "WARNING: series %d of %s holds files in %d slice orientations:\n", series,
               folder.c_str(), static_cast<int>(groups.size()));
  for (const Group &g : groups)
    std::fprintf(out, "  %d files %s: %g %g %g %g %g %g\n", g.files, planeOf(g.o.data()), g.o[0],
                 g.o[1], g.o[2], g.o[3], g.o[4], g.o[5]);
  Record **end = std::stable_partition(list, list + n, [&](Record *r) {
    double o[6];
    orientationOf(r, o);
    return sameOrientation(o, keep.data());
  });
  const int kept = static_cast<int>(end - list);
  std::fprintf(out, "WARNING: loading only the %d files in the orientation of %s\n", kept, file);
  for (Record **r = end; r < list + n; r++)
    std::fprintf(out, "  left out: %s\n", (*r)->FileName);
  return kept;
}

// Warns when two files of one frame's stack lie at the same slice position
// (within 1e-4 mm in every coordinate): files of one series number from two
// series, or copies of one file, then fill two slices of one volume. The
// record of slice s of frame f is list[s * stride + f]; the first such pair
// is named, with the number of pairs when there are more.
void warnSharedPositions(DICOMInfo *const *list, int nslices, int nframes, int stride) {
  int pairs = 0;
  const DICOMInfo *a = nullptr, *b = nullptr;
  for (int f = 0; f < nframes; f++)
    for (int s = 0; s < nslices; s++)
      for (int t = s + 1; t < nslices; t++) {
        const DICOMInfo *x = list[s * stride + f], *y = list[t * stride + f];
        bool same = true;
        for (int i = 0; i < 3; i++)
          same = same && std::fabs(x->ImagePosition[i] - y->ImagePosition[i]) <= 1e-4;
        if (same && pairs++ == 0) {
          a = x;
          b = y;
        }
      }
  if (pairs == 0)
    return;
  std::printf("WARNING: %s and %s lie at the same slice position (%g %g %g) in one volume",
              a->FileName, b->FileName, a->ImagePosition[0], a->ImagePosition[1],
              a->ImagePosition[2]);
  if (pairs > 1)
    std::printf(" (%d pairs of files in all)", pairs);
  std::printf("\n");
}

// Owner of the record list of one load.
struct SdcmRecords {
  SDCMFILEINFO **list = nullptr;
  int n = 0;
  ~SdcmRecords() { freeRecords(list, n); }
};

// Restores the progress range when the load ends, however it ends.
struct ProgressRange {
  int low = global_progress_range[0], high = global_progress_range[1];
  ~ProgressRange() {
    global_progress_range[0] = low;
    global_progress_range[1] = high;
  }
};

// Checks that a Siemens series can be unpacked from its reference record
// before the volume is allocated; false after an "ERROR:" line. Mosaic
// tiles that do not fit their mosaic end the process, as they do when a
// file is unpacked.
bool siemensSeriesFits(const SDCMFILEINFO *ref) {
  const int *d = ref->VolDim;
  if (d[0] <= 0 || d[1] <= 0 || d[2] <= 0 || ref->NFrames <= 0) {
    std::printf("ERROR: the series of %s has no volume to load (%d x %d x %d, %d frames)\n",
                ref->FileName, d[0], d[1], d[2], ref->NFrames);
    return false;
  }
  if (ref->BitsAllocated != 8 && ref->BitsAllocated != 16) {
    std::printf("ERROR: %s holds samples of %d bits: only 8 or 16 bits are read\n", ref->FileName,
                ref->BitsAllocated);
    return false;
  }
  const bool compressed = isJpegSyntax(ref->TransferSyntaxUID) || isRleSyntax(ref->TransferSyntaxUID);
  if (!imageFitsFile(ref->FileName, ref->NImageRows, ref->NImageCols, ref->BitsAllocated / 8,
                     compressed)) {
    std::printf("ERROR: %s is too short for its %d x %d image\n", ref->FileName, ref->NImageRows,
                ref->NImageCols);
    return false;
  }
  if (ref->IsMosaic) {
    int c = 0, r = 0, out = 0;
    if (VolSS2MosSS(d[0] - 1, d[1] - 1, d[2] - 1, d[0], d[1], ref->NImageCols, ref->NImageRows, &c,
                    &r, &out) ||
        out) {
      std::fprintf(stderr, "ERROR: the %d slices of %d x %d do not fit the %d x %d mosaic of %s\n",
                   d[2], d[0], d[1], ref->NImageCols, ref->NImageRows, ref->FileName);
      dicomExit();
    }
  }
  return true;
}

// Slice direction of a series without a protocol normal: from the first
// file's position to the last file's (kept when they coincide).
void sliceDirFromPositions(SDCMFILEINFO **list, int n, SDCMFILEINFO *ref) {
  float d[3];
  for (int i = 0; i < 3; i++)
    d[i] = list[n - 1]->ImgPos[i] - list[0]->ImgPos[i];
  if (normalise(d))
    std::copy(d, d + 3, ref->Vs);
}

} // namespace

MRI *sdcmLoadVolume(const char *dcmfile, int LoadVolume, int nthonly) {
  KQlibHold hold(KQLIB_CTN);
  ReleaseObjects release;
  std::printf("Starting sdcmLoadVolume()\n");
  sliceDirCosPresent = 0;
  ProgressRange range;
  const int third = (range.high - range.low) / 3;
  global_progress_range[1] = range.low + third;

  int nlist = 0;
  char **files = SDCMListFile ? ReadSiemensSeries(SDCMListFile, &nlist, dcmfile)
                              : ScanSiemensSeries(dcmfile, &nlist);
  if (!files) {
    std::fprintf(stderr, "ERROR: could not find any files (SeriesList==NULL)\n");
    return nullptr;
  }
  if (nlist == 0) {
    std::fprintf(stderr, "ERROR: could not find any files (nlist==0)\n");
    freeNames(files, nlist);
    return nullptr;
  }
  global_progress_range[0] = range.low + third;
  global_progress_range[1] = range.low + 2 * third;
  std::printf("INFO: loading series header info.\n");
  SdcmRecords records;
  records.list = LoadSiemensSeriesInfo(files, nlist);
  freeNames(files, nlist);
  if (!records.list)
    return nullptr;
  records.n = nlist;
  SDCMFILEINFO **list = records.list;
  {
    float c[3] = {0, 0, 0}, r[3] = {0, 0, 0};
    dcmImageDirCos(dcmfile, &c[0], &c[1], &c[2], &r[0], &r[1], &r[2]);
    const double given[6] = {-c[0], -c[1], c[2], -r[0], -r[1], r[2]};
    nlist = keepOneOrientation(list, nlist, given, stderr, list[0]->SeriesNo, folderOf(dcmfile),
                               dcmfile, [](const SDCMFILEINFO *fi, double o[6]) {
                                 const float *v[2] = {fi->Vc, fi->Vr};
                                 for (int k = 0; k < 2; k++) {
                                   o[3 * k] = -v[k][0];
                                   o[3 * k + 1] = -v[k][1];
                                   o[3 * k + 2] = v[k][2];
                                 }
                               });
  }
  std::printf("INFO: sorting.\n");
  SortSDCMFileInfo(list, nlist);
  sdfiAssignRunNo2(list, nlist);

  const int nframesSeries = list[0]->NFrames;
  if (nthonly >= 0 && (nthonly >= nframesSeries || nthonly >= nlist)) {
    std::printf("ERROR: only has %d frames (%d - %d) but called for %d\n", nframesSeries, 0,
                nframesSeries - 1, nthonly);
    return nullptr;
  }
  SDCMFILEINFO *ref = list[nthonly >= 0 ? nthonly : 0];
  std::snprintf(DICOMReadFirstDicomFile, sizeof DICOMReadFirstDicomFile, "%s", ref->FileName);

  if (!sliceDirCosPresent) {
    std::printf("\n");
    std::printf("WARNING: file %s does not contain a Siemens ASCII header\n"
                "has this file been anonymized?\n",
                list[0]->FileName);
    if (list[0]->IsMosaic) {
      std::printf("ERROR: cannot unpack mosiacs without ASCII header\n");
      dicomExit();
    }
    std::printf("Proceeding as best as I can ... \n");
    std::printf("\n");
    sliceDirFromPositions(list, nlist, ref);
  }
  sdfiFixImagePosition(ref);
  sdfiVolCenter(ref);
  std::printf("INFO: (%3d %3d %3d), nframes = %d, ismosaic=%d\n", ref->VolDim[0], ref->VolDim[1],
              ref->VolDim[2], ref->NFrames, ref->IsMosaic);
  std::printf("sdfi->UseSliceScaleFactor %d\n", ref->UseSliceScaleFactor);

  bool needRescale = false, large = false, dwi = false;
  for (int i = 0; i < nlist; i++) {
    needRescale = needRescale || list[i]->RescaleSlope != 1 || list[i]->RescaleIntercept != 0;
    large = large || list[i]->LargestValue >= 32768;
    dwi = dwi || list[i]->bval > 0;
  }
  const bool rescale = decideRescale(needRescale);
  int type = rescale || ref->UseSliceScaleFactor ? MRI_FLOAT : MRI_INT16;
  if (large || mixedSigns(list, nlist))
    type = MRI_FLOAT;
  std::printf("datatype = %d, short=%d, float=%d\n", type, MRI_INT16, MRI_FLOAT);

  if (!siemensSeriesFits(ref))
    return nullptr;
  const int *dim = ref->VolDim;
  const int frames = nthonly >= 0 ? 1 : ref->NFrames;
  MRI *vol = LoadVolume ? MRIallocSequence(dim[0], dim[1], dim[2], type, frames)
                        : MRIallocHeader(dim[0], dim[1], dim[2], type, ref->NFrames);
  if (!vol) {
    std::fprintf(stderr, LoadVolume ? "ERROR: could not alloc MRI volume\n"
                                    : "ERROR: could not alloc MRI header \n");
    return nullptr;
  }
  vol->xsize = ref->VolRes[0];
  vol->ysize = ref->VolRes[1];
  vol->zsize = ref->VolRes[2];
  vol->x_r = ref->Vc[0];
  vol->x_a = ref->Vc[1];
  vol->x_s = ref->Vc[2];
  vol->y_r = ref->Vr[0];
  vol->y_a = ref->Vr[1];
  vol->y_s = ref->Vr[2];
  vol->z_r = ref->Vs[0];
  vol->z_a = ref->Vs[1];
  vol->z_s = ref->Vs[2];
  vol->c_r = ref->VolCenter[0];
  vol->c_a = ref->VolCenter[1];
  vol->c_s = ref->VolCenter[2];
  vol->ras_good_flag = 1;
  vol->te = ref->EchoTime;
  vol->ti = ref->InversionTime;
  vol->flip_angle = ref->FlipAngle;
  vol->field_strength = ref->FieldStrength;
  vol->tr = ref->RepetitionTime;
  if (ref->IsMosaic) {
    int maj = 0, min = 0, minmin = 0;
    if (char *ver = sdcmExtractNumarisVer(ref->NumarisVer, &maj, &min, &minmin)) {
      std::printf("Numaris Version: %s Maj = %d, Min=%d, MinMin = %d \n", ver, maj, min, minmin);
      if (min == 1 && minmin <= 6 && maj <= 3) {
        std::printf("Computing TR with number of slices\n");
        vol->tr = ref->VolDim[2] * ref->RepetitionTime;
      }
      std::free(ver);
    }
  }
  std::printf("Repetition Time = %g, TR = %g ms\n", ref->RepetitionTime, vol->tr);
  vol->pe_direction = strcpyalloc(ref->PhEncDir);
  StrUpper(vol->pe_direction);
  std::printf("PE Dir %s %s\n", ref->PhEncDir, vol->pe_direction);
  vol->AutoAlign = sdcmAutoAlignMatrix(dcmfile);
  if (!LoadVolume)
    return vol;

  DumpSDCMFileInfo(stdout, ref);
  const int64_t wanted = int64_t(ref->VolDim[2]) * ref->NFrames;
  if (nlist > wanted) {
    std::fprintf(stderr, "ERROR: nlist (%d) > nslices (%d) x frames (%d)\n", nlist, ref->VolDim[2],
                 ref->NFrames);
    std::fprintf(stderr, "ERROR: dump file list into fileinfo.txt.\n");
    std::fprintf(stderr, "ERROR: check for consistency\n");
    FioOutput out("./fileinfo.txt");
    if (FILE *fp = out.ok() ? std::fopen(out.name(), "w") : nullptr) {
      for (int i = 0; i < nlist; i++)
        DumpSDCMFileInfo(fp, list[i]);
      const bool bad = std::ferror(fp) != 0;
      if (std::fclose(fp) == 0 && !bad)
        out.commit();
    }
    std::fprintf(stderr, "ERROR: set nlist = nslices*nframes.\n");
    nlist = static_cast<int>(wanted);
  }

  global_progress_range[0] = range.low + 2 * third;
  global_progress_range[1] = range.high;
  std::printf("UseSliceScaleFactor %d (slice 0: %g)\n", list[0]->UseSliceScaleFactor,
              list[0]->SliceScaleFactor);
  std::printf("IsDWI = %d\n", dwi ? 1 : 0);
  if (dwi) {
    vol->bvals = MatrixAlloc(ref->NFrames, 1, MATRIX_TYPE_REAL);
    vol->bvecs = MatrixAlloc(ref->NFrames, 3, MATRIX_TYPE_REAL);
    vol->bvec_space = envSet("KQ_dcmGetDWIParamsSiemens_VoxelSpace") ? BVEC_SPACE_VOXEL
                                                                      : BVEC_SPACE_SCANNER;
  }
  auto setDwiRow = [&](int row, const SDCMFILEINFO *fi) {
    if (!dwi || row < 1 || row > vol->bvals->rows)
      return;
    vol->bvals->rptr[row][1] = static_cast<float>(fi->bval);
    vol->bvecs->rptr[row][1] = static_cast<float>(fi->bvecx);
    vol->bvecs->rptr[row][2] = static_cast<float>(fi->bvecy);
    vol->bvecs->rptr[row][3] = static_cast<float>(fi->bvecz);
  };
  const LoaderEnv env = loaderEnv();

  int f = 0, s = 0;
  bool wide = false;
  for (int p = 0; p < nlist; p++) {
    const SDCMFILEINFO *fi = list[p];
    size_t len = 0;
    auto px = seriesPixels(fi->FileName, fi->TransferSyntaxUID, true, env, &len, &vol);
    ValueMap m = valuesOf(fi);
    const int64_t need =
        int64_t(std::max(fi->NImageRows, 0)) * std::max(fi->NImageCols, 0) * m.bytes;
    const bool sameImage = fi->BitsAllocated == ref->BitsAllocated &&
                           (fi->IsMosaic || (fi->NImageCols == dim[0] && fi->NImageRows == dim[1]));
    if (!greyImage(fi->FileName)) {
      MRIfree(&vol);
      return nullptr;
    }
    if (need == 0 || static_cast<int64_t>(len) < need || !sameImage) {
      std::printf("ERROR: %s does not match the series: %d x %d image of %d bits in %zu bytes of "
                  "pixel data, the series has %d x %d of %d bits\n",
                  fi->FileName, fi->NImageCols, fi->NImageRows, fi->BitsAllocated, len, dim[0],
                  dim[1], ref->BitsAllocated);
      MRIfree(&vol);
      return nullptr;
    }
    m.divisor = fi->UseSliceScaleFactor ? fi->SliceScaleFactor : 0;
    m.rescale = rescale;
    m.slope = fi->RescaleSlope;
    m.intercept = fi->RescaleIntercept;
    if (fi->IsMosaic) {
      if (nthonly < 0 || p == nthonly) {
        const int frame = nthonly < 0 ? p : 0;
        for (int k = 0; k < dim[2]; k++) {
          int c0 = 0, r0 = 0, c1 = 0, r1 = 0, out0 = 0, out1 = 0;
          if (VolSS2MosSS(0, 0, k, dim[0], dim[1], fi->NImageCols, fi->NImageRows, &c0, &r0, &out0) ||
              VolSS2MosSS(dim[0] - 1, dim[1] - 1, k, dim[0], dim[1], fi->NImageCols,
                          fi->NImageRows, &c1, &r1, &out1) ||
              out0 || out1) {
            std::fprintf(stderr, "ERROR: slice %d is outside the mosaic of %s\n", k, fi->FileName);
            MRIfree(&vol);
            dicomExit();
          }
          storeImage(vol, k, frame, px.get(), int64_t(r0) * fi->NImageCols + c0, fi->NImageCols,
                     dim[0], dim[1], m, &wide);
        }
      }
      setDwiRow(p + 1, fi);
    } else {
      if (nthonly < 0)
        storeImage(vol, s, f, px.get(), 0, fi->NImageCols, dim[0], dim[1], m, &wide);
      else if (f == nthonly)
        storeImage(vol, s, 0, px.get(), 0, fi->NImageCols, dim[0], dim[1], m, &wide);
      if (Gdiag_no > 0)
        std::printf("%3d %3d %3d    %s   %6.1f %6.1f %6.1f\n", p, s, f, fi->FileName,
                    fi->ImgPos[0], fi->ImgPos[1], fi->ImgPos[2]);
      setDwiRow(f + 1, fi);
      if (++f == ref->NFrames) {
        f = 0;
        s++;
      }
    }
    exec_progress_callback(p, nlist, 0, 1);
  }
  keepWideWords(vol, wide);

  if (sdfiIsSliceOrderReversed(list[0])) {
    std::printf("INFO: detected a Siemens slice order reversal in mosaic, so\n");
    std::printf("      I'm going to reverse them back to their 'original' order.\n");
    MRI *rev = MRIreverseSliceOrder(vol, nullptr);
    MRIfree(&vol);
    vol = rev;
  } else {
    std::printf("INFO: no Siemens slice order reversal detected (good!). \n");
  }
  if (dwi && vol && env.desiredBvecSpace)
    DTIbvecChangeSpace(vol, env.desiredBvecSpace);
  return vol;
}

// --- Generic series reader ------------------------------------------------------------------

namespace {

// A text field: the element's value, or "UNKNOWN" when it is absent or, for
// the dates and times, "00000000".
char *infoText(DCM_OBJECT **obj, long g, long e, bool zeroDateIsUnknown, short *present) {
  std::string s;
  if (!textOf(obj, DCM_MAKETAG(g, e), &s) || (zeroDateIsUnknown && s == "00000000"))
    return strcpyalloc("UNKNOWN");
  if (present)
    *present = 1;
  return strcpyalloc(s.c_str());
}

} // namespace

int GetDICOMInfo(const char *fname, DICOMInfo *info, unsigned short ReadImage, int ImageNumber) {
  ObjectCache::Trust trust(gObjects, fname);
  DCM_OBJECT **obj = cachedObject(fname);
  if (!obj) {
    std::printf("not DICOM images, sorry...\n");
    dicomExit();
  }
  short *tp = IsTagPresent;
  info->FileName = strcpyalloc(fname);
  info->TransferSyntaxUID = infoText(obj, 0x0002, 0x0010, false, &tp[DCM_TransferSyntaxUID]);
  const bool rle = isRleSyntax(info->TransferSyntaxUID);
  if (rle && ReadImage) {
    std::printf("ERROR: RLL-encoded image data not supported!\n");
    std::printf("       (Transfer Syntax UID: %s)\n", info->TransferSyntaxUID);
    dicomExit();
  }
  info->StudyDate = infoText(obj, 0x0008, 0x0020, true, &tp[DCM_StudyDate]);
  info->PatientName = infoText(obj, 0x0010, 0x0010, false, &tp[DCM_PatientName]);
  info->Manufacturer = infoText(obj, 0x0008, 0x0070, false, &tp[DCM_Manufacturer]);
  info->StudyTime = infoText(obj, 0x0008, 0x0030, true, &tp[DCM_StudyTime]);
  info->SeriesTime = infoText(obj, 0x0008, 0x0031, true, &tp[DCM_SeriesTime]);
  info->AcquisitionTime = infoText(obj, 0x0008, 0x0031, true, &tp[DCM_AcquisitionTime]);

  double v = 0;
  if (GetDoubleFromString(obj, DCM_MAKETAG(0x0018, 0x0088), &v) == DCM_NORMAL && v != 0) {
    info->SliceThickness = v;
    tp[DCM_SliceThickness] = 1;
  } else if (GetDoubleFromString(obj, DCM_MAKETAG(0x0018, 0x0050), &v) == DCM_NORMAL && v != 0) {
    info->SliceThickness = v;
    tp[DCM_SliceThickness] = 1;
  } else {
    info->SliceThickness = 0;
  }
  unsigned short us = 0;
  if (GetUSFromString(obj, DCM_MAKETAG(0x0020, 0x0013), &us) == DCM_NORMAL && us != 0) {
    info->ImageNumber = us;
    tp[DCM_ImageNumber] = 1;
  } else if (ImageNumber != -1) {
    info->ImageNumber = static_cast<unsigned short>(ImageNumber);
    std::printf("WARNING: tag ImageNumber not found in %s\n", fname);
  }
  us = 0;
  if (GetUSFromString(obj, DCM_MAKETAG(0x0020, 0x0011), &us) == DCM_NORMAL && us != 0) {
    info->SeriesNumber = us;
    tp[DCM_SeriesNumber] = 1;
  } else {
    std::printf("WARNING: tag SeriesNumber not found in %s\n", fname);
  }

  if (GetUSFromUS(obj, DCM_MAKETAG(0x0028, 0x0010), &info->Rows) == DCM_NORMAL)
    tp[DCM_Rows] = 1;
  if (GetUSFromUS(obj, DCM_MAKETAG(0x0028, 0x0011), &info->Columns) == DCM_NORMAL)
    tp[DCM_Columns] = 1;
  double spacing[2] = {0, 0};
  double *sp = spacing;
  if (GetMultiDoubleFromString(obj, DCM_MAKETAG(0x0028, 0x0030), &sp, 2) == DCM_NORMAL &&
      spacing[0] != 0 && spacing[1] != 0) {
    // Between rows, then between columns (x runs along the rows).
    info->xsize = spacing[1];
    info->ysize = spacing[0];
    tp[DCM_xsize] = tp[DCM_ysize] = 1;
  }
  unsigned short bits = 0;
  if (GetUSFromUS(obj, DCM_MAKETAG(0x0028, 0x0100), &bits) == DCM_NORMAL) {
    info->BitsAllocated = static_cast<short>(bits);
    tp[DCM_BitsAllocated] = 1;
  }
  info->PixelRepresentation = signedSamples(obj);
  info->BitsStored = imagePixelUS(obj, 0x0101);
  info->HighBit = imagePixelUS(obj, 0x0102);
  struct {
    long e;
    double *field;
    int flag;
  } numbers[] = {{0x0080, &info->RepetitionTime, DCM_RepetitionTime},
                 {0x0081, &info->EchoTime, DCM_EchoTime},
                 {0x0087, &info->FieldStrength, -1},
                 {0x1314, &info->FlipAngle, DCM_FlipAngle},
                 {0x0082, &info->InversionTime, DCM_InversionTime}};
  for (auto &n : numbers)
    if (GetDoubleFromString(obj, DCM_MAKETAG(0x0018, n.e), n.field) == DCM_NORMAL && n.flag >= 0)
      tp[n.flag] = 1;
  info->FlipAngle = info->FlipAngle * M_PI / 180;
  if (GetShortFromString(obj, DCM_MAKETAG(0x0018, 0x0086), &info->EchoNumber) == DCM_NORMAL)
    tp[DCM_EchoNumber] = 1;
  double *pos = info->ImagePosition;
  if (GetMultiDoubleFromString(obj, DCM_MAKETAG(0x0020, 0x0032), &pos, 3) == DCM_NORMAL)
    tp[DCM_ImagePosition] = 1;

  double *orient = info->ImageOrientation;
  if (GetMultiDoubleFromString(obj, DCM_MAKETAG(0x0020, 0x0037), &orient, 6) == DCM_NORMAL) {
    tp[DCM_ImageOrientation] = 1;
    for (int i = 0; i < 3; i++) {
      info->Vc[i] = info->ImageOrientation[i];
      info->Vr[i] = info->ImageOrientation[i + 3];
      info->Vs[i] = 0;
    }
  } else {
    std::fill(info->ImageOrientation, info->ImageOrientation + 6, 0.0);
    std::printf("WARNING: tag image orientation not found in %s\n", fname);
  }

  std::string pe;
  if (textOf(obj, DCM_MAKETAG(0x0018, 0x1312), &pe))
    info->PhEncDir = deblank(pe.c_str());
  info->RescaleSlope = 1;
  GetDoubleFromString(obj, DCM_MAKETAG(0x0028, 0x1052), &info->RescaleIntercept);
  GetDoubleFromString(obj, DCM_MAKETAG(0x0028, 0x1053), &info->RescaleSlope);
  if (Gdiag_no > 0) {
    if (info->RescaleIntercept != 0)
      std::printf("Info: %d RescaleIntercept = %lf \n", 10, info->RescaleIntercept);
    if (info->RescaleSlope != 1)
      std::printf("Info: %d RescaleSlope = %lf \n", 10, info->RescaleSlope);
  }

  // Diffusion parameters that cannot be read are reported, and the record
  // is completed all the same: its pixels are as good as any.
  int result = 0;
  const char *load = std::getenv("KQ_LOAD_DWI");
  if (load && std::strcmp(load, "0") == 0) {
    info->bval = info->bvecx = info->bvecy = info->bvecz = 0;
  } else {
    const int rc = dcmGetDWIParams(*obj, &info->bval, &info->bvecx, &info->bvecy, &info->bvecz);
    if (Gdiag_no > 0)
      std::printf("GetDICOMInfo(): DWI: %s %d %lf %lf %lf %lf\n", fname, 0, info->bval,
                  info->bvecx, info->bvecy, info->bvecz);
    if (rc != 0) {
      std::printf("ERROR: GetDICOMInfo(): dcmGetDWIParams() %d\n", rc);
      std::printf("DICOM File: %s\n", fname);
      std::printf("break %s:%d\n", __FILE__, __LINE__);
      result = 1;
    }
  }
  if (ReadImage) {
    void *data = nullptr;
    size_t len = 0;
    if (GetPixelData(obj, DCM_MAKETAG(0x7FE0, 0x0010), &data, &len) == DCM_NORMAL) {
      info->PixelData = data;
      info->PixelDataLength = len;
    }
  }
  info->FieldOfView = info->Rows * info->xsize;
  return rle ? 2 : result;
}

int FreeDICOMInfo(DICOMInfo *info) {
  char **texts[] = {&info->FileName,   &info->StudyDate,       &info->PatientName,
                    &info->Manufacturer, &info->StudyTime,     &info->SeriesTime,
                    &info->AcquisitionTime, &info->TransferSyntaxUID, &info->PhEncDir};
  for (char **t : texts) {
    std::free(*t);
    *t = nullptr;
  }
  std::free(info->PixelData);
  info->PixelData = nullptr;
  info->PixelDataLength = 0;
  return 0;
}

int CompareDCMFileInfo(const void *a, const void *b) {
  const DICOMInfo *d1 = *static_cast<DICOMInfo *const *>(a);
  const DICOMInfo *d2 = *static_cast<DICOMInfo *const *>(b);
  if (int c = byValue(d1->SeriesNumber, d2->SeriesNumber))
    return c;
  if (int c = alongSlices(d1->ImagePosition, d2->ImagePosition, d1->Vs))
    return c;
  if (int c = byValue(d1->ImageNumber, d2->ImageNumber))
    return c;
  if (int c = byValue(d1->EchoNumber, d2->EchoNumber))
    return c;
  double t1 = 0, t2 = 0;
  std::sscanf(textOr(d1->AcquisitionTime, ""), "%lf", &t1);
  std::sscanf(textOr(d2->AcquisitionTime, ""), "%lf", &t2);
  if (int c = byValue(t1, t2))
    return c;
  return unsortable(d1->FileName, d2->FileName);
}

int SortDCMFileInfo(DICOMInfo **dcmfi_list, int nlist) {
  if (nlist > 1)
    std::qsort(dcmfi_list, static_cast<size_t>(nlist), sizeof(DICOMInfo *), CompareDCMFileInfo);
  return 0;
}

namespace {

bool samePosition(const double a[3], const double b[3]) {
  return std::fabs(a[1] - b[1]) <= 1e-4 && std::fabs(a[2] - b[2]) <= 1e-4 &&
         std::fabs(a[0] - b[0]) <= 1e-4;
}

} // namespace

int DCMSliceDir(DICOMInfo **dcmfi_list, int nlist) {
  if (nlist <= 0)
    return 0;
  const double *P0 = dcmfi_list[0]->ImagePosition;
  double Vs[3] = {0, 0, 0};
  int k = 1;
  while (k < nlist && samePosition(dcmfi_list[k]->ImagePosition, P0))
    k++;
  if (k < nlist) {
    for (int i = 0; i < 3; i++)
      Vs[i] = dcmfi_list[k]->ImagePosition[i] - P0[i];
  } else {
    std::printf("\n\n WARNING: it appears that the image position for all slices is the same. \n");
    std::printf(" This is a problem with the DICOM file. Using direction cosines from col and row\n");
    std::printf(" to compute slice direction, but the output may be misoriented. \n\n");
    const DICOMInfo *d = dcmfi_list[0];
    const float c[3] = {float(d->Vc[0]), float(d->Vc[1]), float(d->Vc[2])};
    const float r[3] = {float(d->Vr[0]), float(d->Vr[1]), float(d->Vr[2])};
    Vs[0] = c[1] * r[2] - c[2] * r[1];
    Vs[1] = c[2] * r[0] - c[0] * r[2];
    Vs[2] = c[0] * r[1] - c[1] * r[0];
  }
  std::printf("Vs: %g %g %g\n", Vs[0], Vs[1], Vs[2]);
  double len = std::sqrt(Vs[0] * Vs[0] + Vs[1] * Vs[1] + Vs[2] * Vs[2]);
  if (len < 1e-5 && envSet("KQ_FIX_DICOMS")) {
    std::fprintf(stderr, "!!!!!DICOMread: warning, direction cosines all zero!!!!!!!!\n");
    len = 1;
    Vs[0] = 1;
  }
  // A zero direction stays zero rather than becoming NaN.
  if (len > 0)
    for (double &x : Vs)
      x /= len;
  std::printf("Vs: %g %g %g\n", Vs[0], Vs[1], Vs[2]);
  for (int n = 0; n < nlist; n++)
    std::copy(Vs, Vs + 3, dcmfi_list[n]->Vs);
  return 0;
}

int DCMCountFrames(DICOMInfo **dcmfi_list, int nlist) {
  if (nlist <= 0)
    return 0;
  int n = 1;
  while (n < nlist && samePosition(dcmfi_list[n]->ImagePosition, dcmfi_list[0]->ImagePosition))
    n++;
  return n;
}

namespace {

// Owner of a list of header records.
struct InfoList {
  std::vector<DICOMInfo *> items;
  ~InfoList() {
    for (DICOMInfo *d : items) {
      FreeDICOMInfo(d);
      std::free(d);
    }
  }
  DICOMInfo **data() { return items.data(); }
  int size() const { return static_cast<int>(items.size()); }
};

DICOMInfo *newInfo() { return static_cast<DICOMInfo *>(std::calloc(1, sizeof(DICOMInfo))); }

void infoOrientation(const DICOMInfo *d, double o[6]) {
  std::copy(d->ImageOrientation, d->ImageOrientation + 6, o);
}

[[noreturn]] void refuseRle(const DICOMInfo *d) {
  std::printf("ERROR: RLL-encoded image data not supported!\n");
  std::printf("       (Transfer Syntax UID: %s)\n", d->TransferSyntaxUID);
  dicomExit();
}

void listRecords(const InfoList &l) {
  for (int i = 0; i < l.size(); i++) {
    const DICOMInfo *d = l.items[i];
    std::printf("%d %d %6.2f %6.2f %6.2f %s\n", i, d->ImageNumber, d->ImagePosition[0],
                d->ImagePosition[1], d->ImagePosition[2], d->FileName);
  }
}

// The records a series needs all have the reference's image size and bit
// depth, and each file can hold its image; false after an "ERROR:" line.
bool seriesImagesMatch(DICOMInfo *const *list, int n, const DICOMInfo *ref) {
  for (int i = 0; i < n; i++) {
    const DICOMInfo *d = list[i];
    const bool compressed = isJpegSyntax(d->TransferSyntaxUID);
    if (!greyImage(d->FileName))
      return false;
    if (d->Rows != ref->Rows || d->Columns != ref->Columns ||
        d->BitsAllocated != ref->BitsAllocated ||
        !imageFitsFile(d->FileName, d->Rows, d->Columns, d->BitsAllocated / 8, compressed)) {
      std::printf("ERROR: %s does not match the series: %d x %d image of %d bits, the series has "
                  "%d x %d of %d bits\n",
                  d->FileName, d->Columns, d->Rows, d->BitsAllocated, ref->Columns, ref->Rows,
                  ref->BitsAllocated);
      return false;
    }
  }
  return true;
}

} // namespace

MRI *DICOMRead2(const char *dcmfile, int LoadVolume) {
  KQlibHold hold(KQLIB_CTN);
  ReleaseObjects release;
  std::printf("Starting DICOMRead2()\n");
  if (!fio_FileExistsReadable(dcmfile) || fio_IsDirectory(dcmfile)) {
    errno = 0;
    std::printf("ERROR: file %s does not exist.\n", dcmfile);
    dicomExit();
  }
  const std::string dcmdir = folderOf(dcmfile);
  std::printf("dcmfile = %s\n", dcmfile);
  std::printf("dcmdir = %s\n", dcmdir.c_str());
  if (!IsDICOM(dcmfile)) {
    setenv("KQ_DICOM_DEBUG", "1", 1);
    IsDICOM(dcmfile);
    std::printf("ERROR: %s is not a dicom file or some other problem\n", dcmfile);
    dicomExit();
  }
  DICOMInfo refInfo;
  std::memset(&refInfo, 0, sizeof refInfo);
  const int refRc = GetDICOMInfo(dcmfile, &refInfo, 0, 1);
  const unsigned short refSeries = refInfo.SeriesNumber;
  const int refBits = refInfo.BitsAllocated;
  double refOrientation[6];
  std::copy(refInfo.ImageOrientation, refInfo.ImageOrientation + 6, refOrientation);
  std::printf("Ref Series No = %d\n", refSeries);
  if (refRc == 2)
    refuseRle(&refInfo);
  FreeDICOMInfo(&refInfo);
  if (refBits != 8 && refBits != 16) {
    std::printf("ERROR: bits = %d not supported.\n", refBits);
    std::printf("Please report this file to the Kortiq developers.\n");
    return nullptr;
  }

  char **names = nullptr;
  int nnames = 0;
  if (ScanDir(dcmdir.c_str(), &names, &nnames) != 0) {
    std::printf("ERROR: could not list %s\n", dcmdir.c_str());
    dicomExit();
  }
  std::printf("Found %d files, checking for dicoms\n", nnames);
  // One pass reads every record once; files of other series are dropped
  // (an RLE file among them is no concern of this series).
  InfoList records;
  for (int i = 0; i < nnames; i++) {
    if (IsDICOM(names[i])) {
      DICOMInfo *d = newInfo();
      const int rc = GetDICOMInfo(names[i], d, 0, 1);
      if (d->SeriesNumber == refSeries) {
        if (rc == 2)
          refuseRle(d);
        records.items.push_back(d);
      } else {
        FreeDICOMInfo(d);
        std::free(d);
      }
    }
    std::free(names[i]);
  }
  std::free(names);
  std::printf("Found %d dicom files in series.\n", records.size());
  if (records.size() == 0)
    return nullptr;
  {
    const int kept = keepOneOrientation(records.data(), records.size(), refOrientation, stdout,
                                        refSeries, dcmdir, dcmfile, infoOrientation);
    InfoList other; // the files of other orientations, released here
    other.items.assign(records.items.begin() + kept, records.items.end());
    records.items.resize(kept);
  }

  std::printf("First Sorting\n");
  SortDCMFileInfo(records.data(), records.size());
  if (Gdiag_no > 0)
    listRecords(records);
  std::printf("Computing Slice Direction\n");
  DCMSliceDir(records.data(), records.size());
  std::printf("Second Sorting\n");
  SortDCMFileInfo(records.data(), records.size());
  if (Gdiag_no > 0)
    listRecords(records);
  std::snprintf(DICOMReadFirstDicomFile, sizeof DICOMReadFirstDicomFile, "%s",
                records.items[0]->FileName);

  bool dwi = false;
  for (const DICOMInfo *d : records.items)
    dwi = dwi || d->bval > 0;
  const bool philips = dwi && std::strcmp(records.items[0]->Manufacturer, "Philips Medical Systems ") == 0;
  std::printf("IsDWI = %d, IsPhilipsDWI = %d\n", dwi ? 1 : 0, philips ? 1 : 0);

  std::printf("Counting frames\n");
  const int nfiles = records.size();
  int nframes = DCMCountFrames(records.data(), nfiles);
  const int nslices = nframes > 0 ? nfiles / nframes : 0;
  std::printf("nframes = %d\n", nframes);
  std::printf("nslices = %d\n", nslices);
  std::printf("ndcmfiles = %d\n", nfiles);
  if (nframes * nslices != nfiles) {
    if (!envSet("IGNORE_FRAME_COUNT_CHECK")) {
      std::printf("ERROR: the number of frames * number of slices does\n"
                  "not equal the number of dicom files.\n");
      return nullptr;
    }
    std::printf("WARNING: the number of frames * number of slices is less than\n"
                "the number of dicom files.\n");
  }
  const DICOMInfo *ref = records.items[0];
  const int filesPerSlice = nframes;
  if (philips) {
    nframes--;
    std::printf("This is a philips DWI, so ignorning the last frame, nframes = %d\n", nframes);
  }
  if (nframes <= 0 || nslices <= 0) {
    std::printf("ERROR: the series of %s has no frames to load\n", dcmfile);
    return nullptr;
  }
  if (!seriesImagesMatch(records.data(), filesPerSlice * nslices, ref))
    return nullptr;
  warnSharedPositions(records.data(), nslices, nframes, filesPerSlice);

  bool needRescale = false;
  for (const DICOMInfo *d : records.items)
    needRescale = needRescale || d->RescaleSlope != 1 || d->RescaleIntercept != 0;
  const bool rescale = decideRescale(needRescale);
  const int type =
      rescale || mixedSigns(records.data(), filesPerSlice * nslices) ? MRI_FLOAT : MRI_INT16;
  MRI *vol = LoadVolume ? MRIallocSequence(ref->Columns, ref->Rows, nslices, type, nframes)
                        : MRIallocHeader(ref->Columns, ref->Rows, nslices, type, nframes);
  if (!vol) {
    std::printf("ERROR: mri alloc failed\n");
    return nullptr;
  }
  vol->flip_angle = ref->FlipAngle;
  vol->tr = static_cast<float>(ref->RepetitionTime);
  vol->te = static_cast<float>(ref->EchoTime);
  vol->ti = static_cast<float>(ref->InversionTime);
  vol->field_strength = static_cast<float>(ref->FieldStrength);
  vol->thick = vol->zsize = static_cast<float>(ref->SliceThickness);
  vol->xsize = static_cast<float>(ref->xsize);
  vol->ysize = static_cast<float>(ref->ysize);
  vol->fov = static_cast<float>(ref->FieldOfView);
  if (dwi) {
    vol->bvals = MatrixAlloc(nframes, 1, MATRIX_TYPE_REAL);
    vol->bvecs = MatrixAlloc(nframes, 3, MATRIX_TYPE_REAL);
    vol->bvec_space = philips ? BVEC_SPACE_SCANNER
                      : envSet("KQ_dcmGetDWIParamsSiemens_VoxelSpace") ? BVEC_SPACE_VOXEL
                                                                        : BVEC_SPACE_SCANNER;
  }
  if (envSet("KQ_FIX_DICOMS")) {
    float *sizes[3] = {&vol->xsize, &vol->ysize, &vol->zsize};
    const char *axis = "xyz";
    for (int i = 0; i < 3; i++)
      if (std::fabs(*sizes[i]) < 1e-5) {
        std::fprintf(stderr, "!!!!!!! DICOMread: mri->%csize == 0 - setting to 1 !!!!!!!\n", axis[i]);
        *sizes[i] = 1;
      }
  }
  vol->x_r = static_cast<float>(-ref->Vc[0]);
  vol->x_a = static_cast<float>(-ref->Vc[1]);
  vol->x_s = static_cast<float>(ref->Vc[2]);
  vol->y_r = static_cast<float>(-ref->Vr[0]);
  vol->y_a = static_cast<float>(-ref->Vr[1]);
  vol->y_s = static_cast<float>(ref->Vr[2]);
  vol->z_r = static_cast<float>(-ref->Vs[0]);
  vol->z_a = static_cast<float>(-ref->Vs[1]);
  vol->z_s = static_cast<float>(ref->Vs[2]);
  if (envSet("KQ_FIX_DICOMS")) {
    MRIreInitCache(vol);
    MatrixPtr inv(extract_r_to_i(vol));
    if (!inv) {
      std::fprintf(stderr, "!!!!!DICOMread: vox2ras not invertible!!!!!!\n");
      vol->x_r = -1, vol->x_a = 0, vol->x_s = 0;
      vol->y_r = 0, vol->y_a = -1, vol->y_s = 0;
      vol->z_r = 0, vol->z_a = 0, vol->z_s = -1;
      MRIreInitCache(vol);
    }
  }
  vol->pe_direction = strcpyalloc(ref->PhEncDir ? ref->PhEncDir : "UNKNOWN");
  StrUpper(vol->pe_direction);
  std::printf("PE Dir = %s (dicom read)\n", vol->pe_direction);
  MRIp0ToCRAS(vol, -ref->ImagePosition[0], -ref->ImagePosition[1], ref->ImagePosition[2]);
  if (!LoadVolume)
    return vol;

  const LoaderEnv env = loaderEnv();
  std::printf("Loading pixel data\n");
  const int bytes = ref->BitsAllocated / 8;
  int p = 0;
  bool wide = false;
  for (int s = 0; s < nslices; s++) {
    for (int f = 0; f < nframes; f++, p++) {
      const DICOMInfo *d = records.items[p];
      if (Gdiag_no > 0)
        std::printf("slice %2d, frame %2d\n", s, f);
      size_t len = 0;
      auto px = seriesPixels(d->FileName, d->TransferSyntaxUID, false, env, &len, &vol);
      const int64_t need = int64_t(d->Rows) * d->Columns * bytes;
      if (static_cast<int64_t>(len) < need) {
        std::printf("ERROR: %s holds %zu bytes of pixel data, its %d x %d image needs %lld\n",
                    d->FileName, len, d->Columns, d->Rows, static_cast<long long>(need));
        MRIfree(&vol);
        return nullptr;
      }
      ValueMap m = valuesOf(d);
      m.rescale = rescale;
      m.slope = d->RescaleSlope;
      m.intercept = d->RescaleIntercept;
      storeImage(vol, s, f, px.get(), 0, d->Columns, d->Columns, d->Rows, m, &wide);
      if (dwi) {
        vol->bvals->rptr[f + 1][1] = static_cast<float>(d->bval);
        vol->bvecs->rptr[f + 1][1] = static_cast<float>(d->bvecx);
        vol->bvecs->rptr[f + 1][2] = static_cast<float>(d->bvecy);
        vol->bvecs->rptr[f + 1][3] = static_cast<float>(d->bvecz);
      }
    }
    if (philips)
      p++;
    exec_progress_callback(s + 1, nslices, 0, 1);
  }
  keepWideWords(vol, wide);
  std::printf("IsDWI %d ===\n", dwi ? 1 : 0);
  if (dwi && env.desiredBvecSpace)
    DTIbvecChangeSpace(vol, env.desiredBvecSpace);
  return vol;
}

MRIKQSTRUCT *DICOMRead3(const char *dcmfile, int /*LoadVolume*/) {
  KQlibHold hold(KQLIB_CTN);
  std::printf("Starting DICOMRead3()\n");
  if (!fio_FileExistsReadable(dcmfile) || fio_IsDirectory(dcmfile)) {
    errno = 0;
    std::printf("ERROR: file %s does not exist.\n", dcmfile);
    dicomExit();
  }
  std::printf("dcmfile = %s\n", dcmfile);
  std::printf("dcmdir = %s\n", folderOf(dcmfile).c_str());
  if (!dcmconv_kqwrapper::isDICOM(dcmfile)) {
    std::printf("ERROR: %s is not a dicom file or some other problem\n", dcmfile);
    dicomExit();
  }
  // The converter keeps the series in memory; its record holds the volume.
  dcmconv_kqwrapper::setOpts(folderOf(dcmfile).c_str(), nullptr);
  if (dcmconv_kqwrapper::dcmConvOneSeries(dcmfile) != 0)
    return nullptr;
  return dcmconv_kqwrapper::getMrikqStruct();
}

// --- Older generic reader ------------------------------------------------------------------------

int CleanFileNames(char **FileNames, int NumberOfDICOMFiles, char ***CleanedFileNames) {
  std::vector<char *> kept;
  for (int i = 0; FileNames && FileNames[i] && static_cast<int>(kept.size()) < NumberOfDICOMFiles;
       i++)
    if (IsDICOM(FileNames[i]))
      kept.push_back(strcpyalloc(FileNames[i]));
  char **out = static_cast<char **>(std::calloc(kept.size() + 1, sizeof(char *)));
  std::copy(kept.begin(), kept.end(), out);
  *CleanedFileNames = out;
  std::printf("Found %d DICOM Files\n", static_cast<int>(kept.size()));
  return 0;
}

int SortFiles(char *fNames[], int nFiles, DICOMInfo ***ptrDicomArray, int *nStudies) {
  DICOMInfo **list =
      static_cast<DICOMInfo **>(std::calloc(static_cast<size_t>(std::max(nFiles, 1)), sizeof(DICOMInfo *)));
  if (!list) {
    std::printf("DICOM conversion (SortFiles): cannot allocate %d bytes\n",
                static_cast<int>(sizeof(DICOMInfo)));
    dicomExit();
  }
  for (int i = 0; i < nFiles; i++) {
    list[i] = newInfo();
    if (!list[i]) {
      std::printf("DICOM conversion (SortFiles): cannot allocate %d bytes\n",
                  static_cast<int>(sizeof(DICOMInfo)));
      dicomExit();
    }
    GetDICOMInfo(fNames[i], list[i], 0, 1);
  }
  // Acquisition time, then image number (a stable order of neighbours).
  std::stable_sort(list, list + nFiles, [](const DICOMInfo *a, const DICOMInfo *b) {
    const int c = std::strcmp(a->AcquisitionTime, b->AcquisitionTime);
    return c != 0 ? c < 0 : a->ImageNumber < b->ImageNumber;
  });
  int studies = nFiles > 0 ? 1 : 0;
  for (int i = 1; i < nFiles; i++)
    if (std::strcmp(list[i]->AcquisitionTime, list[i - 1]->AcquisitionTime) != 0)
      studies++;
  if (studies > 1)
    std::printf("WARNING: DICOM conversion, %d different acquisition times have been identified\n",
                studies);
  *nStudies = studies;
  *ptrDicomArray = list;
  return 0;
}

void *ReadDICOMImage2(int nslices, DICOMInfo **list, int start) {
  DICOMInfo *first = list[start];
  first->NumberOfFrames = static_cast<unsigned short>(nslices);
  std::printf("reading DICOM image...\n");
  if (first->BitsAllocated != 8 && first->BitsAllocated != 16)
    return nullptr;
  const size_t image = size_t(first->Rows) * first->Columns * (first->BitsAllocated / 8);
  unsigned char *buf = static_cast<unsigned char *>(std::malloc(std::max<size_t>(image * nslices, 1)));
  if (!buf) {
    std::printf("ReadDICOMImage: allocation problem\n");
    dicomExit();
  }
  for (int i = 0; i < nslices; i++) {
    DICOMInfo d;
    std::memset(&d, 0, sizeof d);
    GetDICOMInfo(list[start + i]->FileName, &d, 1, i);
    if (i == 0)
      std::copy(d.ImagePosition, d.ImagePosition + 3, first->FirstImagePosition);
    if (i == nslices - 1)
      std::copy(d.ImagePosition, d.ImagePosition + 3, first->LastImagePosition);
    // Every image is checked against the start file's before it is copied.
    const bool match = d.Rows == first->Rows && d.Columns == first->Columns &&
                       d.BitsAllocated == first->BitsAllocated &&
                       d.PixelRepresentation == first->PixelRepresentation && d.PixelData &&
                       d.PixelDataLength >= image && greyImage(list[start + i]->FileName);
    if (!match) {
      std::printf("ERROR: %s does not match the start file %s: %d x %d image of %d bits (%s) in "
                  "%zu bytes\n",
                  list[start + i]->FileName, first->FileName, d.Columns, d.Rows, d.BitsAllocated,
                  d.PixelRepresentation ? "signed" : "unsigned", d.PixelDataLength);
      FreeDICOMInfo(&d);
      std::free(buf);
      return nullptr;
    }
    copySamples(buf + image * static_cast<size_t>(i),
                static_cast<const unsigned char *>(d.PixelData),
                size_t(first->Rows) * first->Columns, valuesOf(&d));
    FreeDICOMInfo(&d);
    exec_progress_callback(i, nslices, 0, 1);
  }
  return buf;
}

void RASFromOrientation(MRI *vol, const DICOMInfo *info) {
  float c[3] = {0, 0, 0}, r[3] = {0, 0, 0}, s[3];
  dcmImageDirCos(info->FileName, &c[0], &c[1], &c[2], &r[0], &r[1], &r[2]);
  if (info->NumberOfFrames < 2) {
    s[0] = c[1] * r[2] - c[2] * r[1];
    s[1] = c[2] * r[0] - c[0] * r[2];
    s[2] = c[0] * r[1] - c[1] * r[0];
  } else {
    const double *a = info->FirstImagePosition, *b = info->LastImagePosition;
    s[0] = static_cast<float>(-b[0] + a[0]);
    s[1] = static_cast<float>(-b[1] + a[1]);
    s[2] = static_cast<float>(b[2] - a[2]);
    normalise(s);
  }
  float sx = 0, sy = 0, sz = 0, px = 0, py = 0, pz = 0;
  dcmGetVolRes(info->FileName, &sx, &sy, &sz);
  dcmImagePosition(info->FileName, &px, &py, &pz);
  vol->x_r = c[0], vol->x_a = c[1], vol->x_s = c[2];
  vol->y_r = r[0], vol->y_a = r[1], vol->y_s = r[2];
  vol->z_r = s[0], vol->z_a = s[1], vol->z_s = s[2];
  const float hc = sx * (info->Columns - 1) / 2, hr = sy * (info->Rows - 1) / 2,
              hs = sz * (info->NumberOfFrames - 1) / 2;
  vol->c_r = px + c[0] * hc + r[0] * hr + s[0] * hs;
  vol->c_a = py + c[1] * hc + r[1] * hr + s[1] * hs;
  vol->c_s = pz + c[2] * hc + r[2] * hr + s[2] * hs;
  vol->ras_good_flag = 1;
}

int DICOMInfo2MRI(const DICOMInfo *info, const void *pixels, MRI *vol) {
  std::snprintf(vol->fname, sizeof vol->fname, "%s", info->FileName);
  vol->thick = vol->zsize = static_cast<float>(info->SliceThickness);
  vol->xsize = static_cast<float>(info->xsize);
  vol->ysize = static_cast<float>(info->ysize);
  vol->fov = static_cast<float>(info->FieldOfView);
  vol->imnr0 = 1;
  vol->imnr1 = vol->depth;
  vol->tr = static_cast<float>(info->RepetitionTime);
  vol->te = static_cast<float>(info->EchoTime);
  vol->ti = static_cast<float>(info->InversionTime);
  vol->flip_angle = info->FlipAngle;
  RASFromOrientation(vol, info);
  const unsigned char *px = static_cast<const unsigned char *>(pixels);
  if (vol->bytes_per_voxel == 2 && info->BitsAllocated == 8) {
    // signed bytes into 16-bit voxels
    ValueMap m;
    m.bytes = 1;
    m.signedSamples = true;
    for (int s = 0; s < vol->depth; s++)
      for (int r = 0; r < vol->height; r++)
        for (int c = 0; c < vol->width; c++)
          MRIsetVoxVal(
              vol, c, r, s, 0,
              static_cast<float>(sampleAt(px, (int64_t(s) * vol->height + r) * vol->width + c, m)));
    return 0;
  }
  const size_t rowBytes = size_t(vol->width) * vol->bytes_per_voxel;
  for (int s = 0; s < vol->depth; s++)
    for (int r = 0; r < vol->height; r++)
      std::memcpy(vol->rows[s][r], px + (size_t(s) * vol->height + r) * rowBytes, rowBytes);
  return 0;
}

void PrintDICOMInfo(const DICOMInfo *d) {
  const short *tp = IsTagPresent;
  auto field = [&](int flag, const std::string &value) {
    return tp[flag] ? value : std::string("not found");
  };
  auto num = [](double v) { return StrPrintf("%g", v); };
  auto integer = [](int v) { return StrPrintf("%d", v); };
  std::printf("-------------------------------------------------\n");
  std::printf("DICOM meta-header\n\n");
  std::printf("file name\t\t\t%s\n", textOr(d->FileName, ""));
  std::printf("Date and time\n");
  std::printf("\tstudy date\t\t%s\n", field(DCM_StudyDate, textOr(d->StudyDate, "")).c_str());
  std::printf("\tstudy time\t\t%s\n", field(DCM_StudyTime, textOr(d->StudyTime, "")).c_str());
  std::printf("\tseries time\t\t%s\n", field(DCM_SeriesTime, textOr(d->SeriesTime, "")).c_str());
  std::printf("\tacquisition time\t%s\n",
              field(DCM_AcquisitionTime, textOr(d->AcquisitionTime, "")).c_str());
  std::printf("Identification\n");
  std::printf("\tpatient name\t\t%s\n", field(DCM_PatientName, textOr(d->PatientName, "")).c_str());
  std::printf("\tmanufacturer\t\t%s\n", field(DCM_Manufacturer, textOr(d->Manufacturer, "")).c_str());
  std::printf("Dimensions\n");
  std::printf("\tnumber of rows\t\t%s\n", field(DCM_Rows, integer(d->Rows)).c_str());
  std::printf("\tnumber of columns\t%s\n", field(DCM_Columns, integer(d->Columns)).c_str());
  std::printf("\tnumber of frames\t%d\n", d->NumberOfFrames);
  std::printf("\tpixel width\t\t%s\n", field(DCM_xsize, num(d->xsize)).c_str());
  std::printf("\tpixel height\t\t%s\n", field(DCM_ysize, num(d->ysize)).c_str());
  std::printf("\tslice thickness\t\t%s\n", field(DCM_SliceThickness, num(d->SliceThickness)).c_str());
  std::printf("\tfield of view\t\t%g\n", d->FieldOfView);
  std::printf("\timage number\t\t%s (might be not reliable)\n",
              field(DCM_ImageNumber, integer(d->ImageNumber)).c_str());
  if (tp[DCM_TransferSyntaxUID])
    std::printf("\ttransfer syntax UID\t%s\n", textOr(d->TransferSyntaxUID, ""));
  std::printf("Acquisition parameters\n");
  std::printf("\techo time\t\t%s\n", field(DCM_EchoTime, num(d->EchoTime)).c_str());
  std::printf("\trepetition time\t\t%s\n", field(DCM_RepetitionTime, num(d->RepetitionTime)).c_str());
  std::printf("\tinversion time\t\t%s\n", field(DCM_InversionTime, num(d->InversionTime)).c_str());
  std::printf("\techo number\t\t%s\n", field(DCM_EchoNumber, integer(d->EchoNumber)).c_str());
  std::printf("\tflip angle\t\t%s\n", field(DCM_FlipAngle, num(d->FlipAngle)).c_str());
  std::printf("\tbits allocated\t\t%s\n", field(DCM_BitsAllocated, integer(d->BitsAllocated)).c_str());
  std::printf("Spatial information\n");
  auto triple = [&](const char *label, const double *v) {
    std::printf("%s", label);
    if (!tp[DCM_ImagePosition]) {
      std::printf("notfound\n");
      return;
    }
    std::printf("%g %g %g \n", v[0], v[1], v[2]);
  };
  triple("\tfirst image position\t", d->FirstImagePosition);
  triple("\tlast image position\t", d->LastImagePosition);
  std::printf("\timage orientation\t");
  if (tp[DCM_ImageOrientation]) {
    for (int i = 0; i < 6; i++)
      std::printf("%g ", d->ImageOrientation[i]);
    std::printf("\n");
  } else {
    std::printf("notfound\n");
  }
  std::printf("-------------------------------------------------\n\n");
}

int DICOMRead(const char *dcmfile, MRI **vol, int /*ReadImage*/) {
  KQlibHold hold(KQLIB_CTN);
  ReleaseObjects release;
  *vol = nullptr;
  std::fill(IsTagPresent, IsTagPresent + NUMBEROFTAGS, 0);
  const char *slash = std::strrchr(dcmfile, '/');
  const std::string dir = slash ? std::string(dcmfile, slash).substr(0, 255) : std::string();
  if (IsSiemensDICOM(dcmfile)) {
    *vol = sdcmLoadVolume(dcmfile, 1, -1);
    return 0;
  }
  char **names = nullptr;
  int nnames = 0;
  if (dir.empty() || ScanDir(dir.c_str(), &names, &nnames) != 0) {
    std::fprintf(stderr, "ScanDir encountered an error\n");
    nnames = 0;
  }
  char **clean = nullptr;
  int ndicom = 0;
  for (int i = 0; i < nnames; i++)
    if (IsDICOM(names[i]))
      ndicom++;
  if (ndicom == 0) {
    std::fprintf(stderr, "no DICOM files found. Exit\n");
    dicomExit();
  }
  std::printf("%d DICOM 3.0 files in list\n", ndicom);
  CleanFileNames(names, ndicom, &clean);
  freeNames(names, nnames);
  std::printf("sorting\n");
  DICOMInfo **list = nullptr;
  int nstudies = 0;
  SortFiles(clean, ndicom, &list, &nstudies);
  InfoList owner; // releases the records however the reader ends
  owner.items.assign(list, list + ndicom);
  std::free(list);
  list = owner.data();
  freeNames(clean, ndicom);
  std::printf("postsort: nframes = %d\n", list[0]->NumberOfFrames);

  int start = 0, end = ndicom;
  if (nstudies > 1) {
    std::printf("Generating log file dicom.log\n");
    FioOutput out("dicom.log");
    FILE *log = out.ok() ? std::fopen(out.name(), "w") : nullptr;
    if (!log) {
      std::printf("Can not create file dicom.log\n");
      start = 0;
      end = 1;
    } else {
      std::printf("Starting filenames for the studies\n");
      std::vector<int> firsts;
      for (int i = 0; i < ndicom; i++) {
        std::fprintf(log, "%s\t%d\n", list[i]->FileName, list[i]->ImageNumber);
        if (i == 0 || std::strcmp(list[i]->AcquisitionTime, list[i - 1]->AcquisitionTime) != 0) {
          firsts.push_back(i);
          std::printf(" %s\n", list[i]->FileName);
        }
      }
      const bool bad = std::ferror(log) != 0;
      if (std::fclose(log) != 0 || bad || out.commit() != 0)
        std::printf("Can not create file dicom.log\n");
      int at = 0;
      for (int i = 0; i < ndicom; i++)
        if (std::strcmp(list[i]->FileName, dcmfile) == 0) {
          at = i;
          break;
        }
      size_t k = 0;
      while (k + 1 < firsts.size() && firsts[k + 1] <= at)
        k++;
      start = firsts[k];
      end = k + 1 < firsts.size() ? firsts[k + 1] : ndicom;
    }
  }
  if (start >= ndicom) {
    std::fprintf(stderr, "Failed to find the right starting index for the image %s.  Exit.\n",
                 dcmfile);
    dicomExit();
  }
  {
    const DICOMInfo *given = list[start];
    for (int i = start; i < end; i++)
      if (std::strcmp(list[i]->FileName, dcmfile) == 0)
        given = list[i];
    end = start + keepOneOrientation(list + start, end - start, given->ImageOrientation, stdout,
                                     given->SeriesNumber, dir, dcmfile, infoOrientation);
  }
  if (nstudies > 1) {
    std::printf("Use %s as the starting filename for this extraction.\n", list[start]->FileName);
    std::printf("If like to use the different one, please pick one of the files listed above.\n");
  }
  const int nslices = end - start;
  DICOMInfo *first = list[start];
  if (first->NumberOfFrames != nslices)
    std::printf("WARNING: NumberOfFrames %d != Found Count of slices %d.\n", first->NumberOfFrames,
                nslices);
  if (nslices < list[end - 1]->ImageNumber - first->ImageNumber) {
    std::fprintf(stderr, "Currently non-Siemens mosaic image cannot be handled.  Exit\n");
    dicomExit();
  }
  warnSharedPositions(list + start, nslices, 1, 1);
  std::printf("about to read in image\n");
  int type;
  if (first->BitsAllocated == 8) {
    std::printf("ReadDICOMImage2 8 bit\n");
    type = MRI_UCHAR;
  } else if (first->BitsAllocated == 16) {
    std::printf("ReadDICOMImage2 16 bit\n");
    type = MRI_INT16;
  } else {
    std::printf("postread: nframes = %d\n", first->NumberOfFrames);
    PrintDICOMInfo(first);
    return 0;
  }
  if (first->Rows == 0 || first->Columns == 0 ||
      !imageFitsFile(first->FileName, first->Rows, first->Columns, first->BitsAllocated / 8,
                     isJpegSyntax(first->TransferSyntaxUID))) {
    std::printf("ERROR: %s is too short for its %d x %d image\n", first->FileName, first->Columns,
                first->Rows);
    return 0;
  }
  std::unique_ptr<void, decltype(&std::free)> pixels(ReadDICOMImage2(nslices, list, start),
                                                     &std::free);
  if (!pixels)
    return 0;
  // Signed bytes below 0 need a signed type, unsigned words beyond 32767
  // the unsigned 16-bit one.
  if (first->PixelRepresentation == (type == MRI_UCHAR ? 1 : 0) &&
      anyTopBit(static_cast<const unsigned char *>(pixels.get()),
                size_t(nslices) * first->Rows * first->Columns, first->BitsAllocated / 8))
    type = type == MRI_UCHAR ? MRI_INT16 : MRI_UINT16;
  MRI *v = MRIallocSequence(first->Columns, first->Rows, nslices, type, 1);
  DICOMInfo2MRI(first, pixels.get(), v);
  std::printf("postread: nframes = %d\n", first->NumberOfFrames);
  PrintDICOMInfo(first);
  *vol = v;
  return 0;
}
