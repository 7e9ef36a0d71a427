// DICOM header parser: see dcm_read.h.
//
// One forward walk over a window of the file: sequences and items are
// entered in place (no tree); a stack of item ends, the icon state, the
// private-block map and the per-frame state are all the nesting kept.
#include "dcm_read.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcm_csa.h"
#include "dcm_values.h"

namespace {

// Upper limit in bytes of the part of the file held in memory at once. A value that does not fit
// is stepped over, and only its offset and length can be used.
const int64_t kWindowMax = 1000000;
// Number of open items of defined length whose ends are remembered.
const int kMaxItemDepth = 127;
const int kMaxRemap = 15;
const int kMaxDims = 8;
// The length field that stands for an undefined length in DICOM: the end is marked by a delimiter
// instead.
const uint32_t kUndefined = 0xFFFFFFFFu;

// A tag key holds the group in the low and the element in the high 16 bits. Being constexpr, it
// can serve as a case label.
constexpr uint32_t T(uint32_t g, uint32_t e) { return dcmTag(g, e); }

bool contains(const char *s, const char *what) { return strstr(s, what) != nullptr; }
bool startsWith(const char *s, const char *what) { return strncmp(s, what, strlen(what)) == 0; }

// Maps a private block to the block number the tag switch expects. With a creator at 0019,0011
// whose elements are expected in block 10, source is 0x11000019 and target 0x10000019.
struct RemapEntry {
  uint32_t source; // group | blockByte << 24
  uint32_t target; // group | (blockByte << 8) << 16
};

// Per-frame values of enhanced multi-frame files, collected while walking.
struct FrameState {
  // Negative means that this frame has not given a b-value, so that a real b-value of 0 can be
  // told apart.
  float b = -1;
  float dir[3] = {0, 0, 0};
  bool isotropic = false;
  float TE = 0;
  bool isPhase = false, isReal = false, isImaginary = false;
  // NaN marks a position not seen yet. pos comes from the normal element, secPos from the private
  // sequence and is used when pos is missing.
  float pos[3] = {NAN, NAN, NAN};
  float secPos[3] = {NAN, NAN, NAN};
  int inStackPos = 0;
  int philipsSliceNumber = 0;
  int temporalPos = 0;
  // Below 1 no frame is waiting to be recorded; an element with dimension index values sets it.
  int dimCount = -1;
  // Nesting depth the walk must come back to before the frame counts as finished.
  int contentDepth = -1;
  float dynScanTime = NAN;
};

// Parses one file: run opens it, walk steps through the elements, handleElement stores their
// values and completeFrame collects one record per frame, and postParse derives what needs the
// whole header. The members start at their defaults only on construction, so a new object is made
// for each file.
class DicomParser {
public:
  DicomParser(const char *path, const TDCMprefs &prefs, TDTI4D *dti4D)
      : path_(path), prefs_(prefs), dti4D_(dti4D) {}
  TDICOMdata run();

private:
  // File window.
  bool loadWindow(int64_t absStart);
  // Turns a position in the window into a file offset. Inside the class it hides the library's
  // abs, which is why magnitudes are taken with fabsf, std::fabs or llabs.
  int64_t abs(int64_t lPos) const { return winStart_ + lPos; }

  void walk(int64_t start);
  // lLength is a reference because setting it to 0 makes the walk step into the value instead of
  // over it.
  bool handleElement(uint32_t key, int64_t lPos, int hdrLen, uint32_t &lLength, bool inWindow);
  void completeFrame();
  void sortFrames();
  void postParse();
  void placeDoseGrid();
  void refuseDoseGrid(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void handlePrivateCreator(uint32_t group, uint32_t element, const unsigned char *v, uint32_t len);
  uint32_t remapKey(uint32_t group, uint32_t element);
  void handleImageType(const unsigned char *v, uint32_t len);
  void handlePosition(const unsigned char *v, uint32_t len, int64_t valueOffset);
  void handleOrientation(const unsigned char *v, uint32_t len);
  void handleTransferSyntax(const unsigned char *v, uint32_t len);
  void handleGEUserData(const unsigned char *v, uint32_t len, int64_t valueOffset);
  void handleOverlay(uint32_t group, uint32_t element, const unsigned char *v, uint32_t len,
                     int64_t valueOffset, bool inWindow);
  void startIcon();
  void appendSliceTime(float t);
  void dumpElement(uint32_t group, uint32_t element, uint32_t len, int64_t valueOffset,
                   const unsigned char *vr, const unsigned char *v, bool inWindow);
  void corrupt(const char *what, uint32_t group, uint32_t element);

  const char *path_;
  TDCMprefs prefs_;
  TDTI4D *dti4D_;
  TDICOMdata d_;
  TVolumeDiffusion tvd_;

  FILE *fp_ = nullptr;
  int64_t fileSize_ = 0;
  int64_t winSize_ = 0;
  int64_t winStart_ = 0;
  int64_t winLen_ = 0;
  std::vector<unsigned char> buf_;
  // stop_ just ends the walk, with postParse still to follow; readFailed_ also skips postParse and
  // makes the result invalid.
  bool stop_ = false;
  bool readFailed_ = false;

  // Walk state.
  bool pendingBigEndian_ = false, pendingImplicit_ = false;
  // File offsets that close the open items of defined length, innermost last. Items of undefined
  // length have no entry and show in depth_ alone.
  int64_t itemEnd_[kMaxItemDepth + 1] = {};
  int nItemEnds_ = 0;
  int depth_ = 0;
  // Depth at which the outermost icon sequence began, or -1 outside of icons.
  int iconLevel_ = -1;
  bool isIcon_ = false;
  bool encapsulated_ = false;
  bool offsetTableSeen_ = false; // the first item of encapsulated data
  int nFragments_ = 0;
  int64_t firstFragmentOffset_ = 0;
  int64_t encapsulatedOffset_ = 0;
  RemapEntry remap_[kMaxRemap];
  int nRemap_ = 0;
  bool philipsPrivateSeq_ = false;
  int verbosity_ = 0;

  // Frame state.
  FrameState fr_;
  // One record per finished frame in file order until sortFrames sorts them.
  std::vector<TDCMdim> dims_;
  bool framesOverflow_ = false;
  bool aslGuess_ = false;

  // File-level values for the post-parse rules.
  int maxInStackPos_ = 0;
  int philipsSliceCount_ = 0;
  int philipsDynamics_ = 0;
  int numberOfFrames_ = 0;
  int positionCount_ = 0;
  float firstPos_[3] = {NAN, NAN, NAN};
  float lastPos_[3] = {NAN, NAN, NAN};
  // Starting with the infinities reversed lets the first value become both minimum and maximum,
  // and max > min stays false when no value was seen.
  float minDynTime_ = INFINITY, maxDynTime_ = -INFINITY;
  // Distance of each position along the slice normal, paired with its place in the file. It ranks
  // the frames when the file gives no dimension indices.
  std::vector<TFloatIndex> projected_;
  float minDist_ = INFINITY, maxDist_ = -INFINITY;
  float cornerFirst_[3] = {NAN, NAN, NAN}, cornerLast_[3] = {NAN, NAN, NAN};
  bool haveOrient_ = false;
  vec3 sliceNormal_ = {{0, 0, 0}};
  char acqDateTime_[kDICOMStr] = "";
  char seriesTime_[kDICOMStr] = "";
  char firstImageType_[kDICOMStr] = "";
  int frequencyLines_ = 0;
  int siemensMosaicCount_ = 0;
  int siemensTextMultiBand_ = 0;
  bool isInterpolated_ = false, isMosaic_ = false, isMoCo_ = false, isGEB0Map_ = false,
       isAnonDate_ = false, isMatlab_ = false, isDicomAnon_ = false, isPalette_ = false;
  int ge10B3_ = -1;
  int imagesInAcquisition_ = 0;
  int locationsGE_ = 0;
  int petImageIndex_ = 0;
  int philips1013_ = 0, philips1412_ = -1, philips1413_ = -1, philips1596_ = -1;
  uint32_t dimPointers_[kMaxDims];
  int nDimPointers_ = 0;
  int lastDimCount_ = 0;
  bool sawDirection_ = false;
  int sliceTimeCount_ = 0;
  float lastFrameB_ = -1;
  // RT dose grids.
  bool isRtDose_ = false;
  bool haveDoseScaling_ = false;
  float doseScaling_ = 0;
  std::string gridOffsets_; // (3004,000C) as text
  // Overlays.
  int overlayRows_[kMaxOverlay] = {}, overlayCols_[kMaxOverlay] = {};
  bool overlayRefused_ = false;
};

// Moves the window so that it starts at absStart. Near the end of the file it is shorter than
// winSize_, and at the end it is empty, which is no failure. The window's start and length change
// only after a complete read, while positions and pointers into the old window lose their meaning.
bool DicomParser::loadWindow(int64_t absStart) {
  int64_t want = std::min(winSize_, fileSize_ - absStart);
  if (want < 0)
    want = 0;
  if (fseeko(fp_, absStart, SEEK_SET) != 0)
    want = -1;
  // When the seek failed want is -1, so nothing is read here and the test below reports it as a
  // failed load.
  size_t got = want > 0 ? fread(buf_.data(), 1, (size_t)want, fp_) : 0;
  if (want < 0 || (int64_t)got != want) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Only loaded %zu of %zu bytes for %s\n", got,
            (size_t)std::max<int64_t>(want, 0), path_);
    readFailed_ = true;
    return false;
  }
  winStart_ = absStart;
  winLen_ = want;
  // The buffer has one byte more than the window, and this zero ends text that reaches up to the
  // window's end.
  buf_[(size_t)winLen_] = 0;
  return true;
}

// Sets the flags but cannot leave the loop, so the caller in walk has to break right after it.
void DicomParser::corrupt(const char *what, uint32_t group, uint32_t element) {
  fprintf(stderr, "Error: ");
  fprintf(stderr, "Corrupt DICOM: %s at %04x,%04x: %s\n", what, group, element, path_);
  stop_ = true;
  readFailed_ = true;
}

// Prepares the result and the tables, finds out where the elements start and how they are coded,
// then walks and derives. The early returns hand back the cleared record with a message or, for
// files that are not DICOM, silently.
TDICOMdata DicomParser::run() {
  clear_dicom_data(&d_);
  d_.imageNumber = 0;
  d_.protocolName[0] = d_.seriesDescription[0] = d_.sequenceName[0] = 0;
  // The tables belong to the caller and may come in unset, as from readDICOM, so their first
  // entries get known values before a later test looks at them.
  dti4D_->sliceOrder[0] = -1;
  dti4D_->frameReferenceTime[0] = -1;
  dti4D_->decayFactor[0] = -1;
  dti4D_->frameDuration[0] = -1;
  dti4D_->intenScale[0] = 0;
  initTVolumeDiffusion(&tvd_, &d_, dti4D_);
  verbosity_ = prefs_.verbosity;

  struct stat st;
  // A path that stat cannot examine passes this test and is left to isDICOMfile; directories,
  // pipes and devices end here.
  if (stat(path_, &st) == 0 && !S_ISREG(st.st_mode)) {
    printf("DICOM read fail: not a valid file (perhaps a directory) %s\n", path_);
    return d_;
  }
  int kind = isDICOMfile(path_);
  if (kind == 0)
    return d_;
  fp_ = fopen(path_, "rb");
  if (!fp_) {
    printf("Unable to open file %s\n", path_);
    return d_;
  }
  // Closes the file on the returns below, and when an exception leaves the function.
  std::unique_ptr<FILE, int (*)(FILE *)> closer(fp_, fclose);
  fseeko(fp_, 0, SEEK_END);
  fileSize_ = ftello(fp_);
  // The size also guarantees that the reads at offset 132 below stay inside the file.
  if (fileSize_ < 256) {
    printf("File too small to be a DICOM image %s\n", path_);
    return d_;
  }
  winSize_ = std::min(fileSize_, kWindowMax);
  try {
    buf_.resize((size_t)winSize_ + 1);
  } catch (...) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Memory exhausted!");
    return d_;
  }
  if (!loadWindow(0))
    return d_;
  // The elements follow a 128-byte preamble and the four letters DICM.
  int64_t start = 132;
  if (kind == 2) {
    start = 0;
    d_.isExplicitVR = false;
    if (verbosity_ > 1)
      printf("DICOM preamble and prefix missing: this is not a valid DICOM image.\n");
    // Without a preamble the coding must be guessed. In implicit VR these four bytes are a length;
    // in explicit VR they are two letters and a 16-bit length, so "UL" with length 4 reads as
    // 281685. A length beyond the end of the file therefore points to explicit VR.
    uint32_t len = dcmInt(4, buf_.data() + 4, true);
    if ((int64_t)len > fileSize_) {
      if (verbosity_ > 1)
        printf("Guessing this is an explicit VR image.\n");
      d_.isExplicitVR = true;
    }
  } else {
    // A different first tag is reported, and the walk still goes on from there.
    uint32_t first = dcmAttributeTag(buf_.data() + 132, true);
    if (first != T(0x0002, 0x0000)) {
      char name[kDICOMStr];
      getFileName(name, path_);
      printf("DICOM appears corrupt: first group:element should be 0x0002:0x0000 '%s'\n", name);
    }
  }
  // Marks a missing series number; postParse fills in a replacement when the number is still below
  // 1.
  d_.seriesNumber = -1;
  walk(start);
  if (!readFailed_)
    postParse();
  // A failed read overrules a validity set earlier.
  d_.isValid = d_.isValid && !readFailed_;
  return d_;
}

// In explicit VR these types have two reserved bytes and a 32-bit length, which makes a 12-byte
// header. SQ has the same header but is tested separately, because the walk enters its value.
bool isLongVR(unsigned char a, unsigned char b) {
  static const char *const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW",
                                      "UC", "UN", "UR", "UT", "UV", "SV"};
  for (const char *vr : kLong)
    if (a == (unsigned char)vr[0] && b == (unsigned char)vr[1])
      return true;
  return false;
}

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Each pass refills the window if needed, reads a tag, closes the items that end there, records a
// finished frame, decodes the length and passes the element on. The position then moves past the
// value, or just past the header where the contents are to be walked. It ends at the pixel data,
// at the end of the file or when stop_ is set.
void DicomParser::walk(int64_t start) {
  int64_t lPos = start;
  while (!stop_) {
    // Keep at least 128 bytes of the file ahead of the position in the window.
    if (winLen_ - lPos < 128 && abs(winLen_) < fileSize_) {
      if (!loadWindow(abs(lPos)))
        return;
      lPos = 0;
    }
    // A tag and its length need eight bytes, so a shorter rest holds no further element.
    if (fileSize_ - abs(lPos) < 8)
      break;
    const unsigned char *p = buf_.data() + lPos;
    bool le = d_.isLittleEndian;
    uint32_t group = le ? (uint32_t)(p[0] | (p[1] << 8)) : (uint32_t)((p[0] << 8) | p[1]);
    // The file meta group 0002 is little-endian in explicit VR whatever the transfer syntax says.
    // The switch therefore waits for the first other group, whose bytes are read again: 00 08 was
    // taken as 0800 and becomes 0008.
    if (pendingBigEndian_ && group != 0x0002) {
      d_.isLittleEndian = le = false;
      pendingBigEndian_ = false;
      group = (uint32_t)((p[0] << 8) | p[1]);
    }
    // The change to implicit VR waits for the end of group 0002 in the same way.
    if (pendingImplicit_ && group != 0x0002) {
      d_.isExplicitVR = false;
      pendingImplicit_ = false;
    }
    uint32_t element = le ? (uint32_t)(p[2] | (p[3] << 8)) : (uint32_t)((p[2] << 8) | p[3]);
    uint32_t key = group | (element << 16);
    // Close items of defined length that end here.
    int64_t afterTag = abs(lPos) + 4;
    bool closed = false;
    // A loop, because nested items can end at the same offset, and one tag then closes several of
    // them.
    while (nItemEnds_ > 0 && depth_ > 0 && afterTag >= itemEnd_[nItemEnds_ - 1]) {
      nItemEnds_--;
      depth_--;
      philipsPrivateSeq_ = false;
      closed = true;
    }
    // The item delimiter ends an item of undefined length. Such an item has no entry in itemEnd_,
    // so just the depth goes down.
    if (key == T(0xFFFE, 0xE00D)) {
      if (depth_ > 0)
        depth_--;
      philipsPrivateSeq_ = false;
      closed = true;
    }
    // The icon ends once the depth is back at the level where it began. From then on group 0028
    // describes the main image again.
    if (closed && iconLevel_ >= 0 && depth_ <= iconLevel_) {
      isIcon_ = false;
      iconLevel_ = -1;
    }
    // Called before the element is decoded, so a finished frame is stored before values of the
    // next one can overwrite it.
    completeFrame();
    if (stop_)
      break;

    // Item tags have a plain 32-bit length and no VR even in explicit files, so they are sorted
    // out before the VR is looked at.
    bool isItemTag =
        group == 0xFFFE && (element == 0xE000 || element == 0xE00D || element == 0xE0DD);
    int hdrLen = 8;
    uint32_t lLength = 0;
    const unsigned char *vr = nullptr;
    bool isSeq = false;
    if (isItemTag) {
      lLength = dcmInt(4, p + 4, le);
    } else if (d_.isExplicitVR) {
      // These types need 12 header bytes although the loop has guaranteed just 8. Without this
      // test the length at p + 8 could be taken from beyond the end of the file.
      if (fileSize_ - abs(lPos) < 12 && p[5] >= 0x41 &&
          (isLongVR(p[4], p[5]) || (p[4] == 'S' && p[5] == 'Q'))) {
        corrupt("truncated element header", group, element);
        break;
      }
      // The second VR character is an upper-case letter. A smaller byte means that no VR is
      // present, and the four bytes are taken as a length as in implicit VR.
      if (p[5] < 0x41) {
        lLength = dcmInt(4, p + 4, le);
      } else if (isLetter(p[4]) && isLetter(p[5]) && isLongVR(p[4], p[5])) {
        vr = p + 4;
        lLength = dcmInt(4, p + 8, le);
        hdrLen = 12;
      } else if (p[4] == 'S' && p[5] == 'Q') {
        vr = p + 4;
        // The length of a sequence is dropped: the walk goes on behind the header and meets the
        // items as ordinary tags.
        lLength = 0;
        hdrLen = 12;
        isSeq = true;
      } else {
        vr = p + 4;
        lLength = (uint32_t)dcmInt(2, p + 6, le);
      }
    } else {
      lLength = dcmInt(4, p + 4, le);
      // Implicit VR does not say that an element is a sequence, so the tag itself has to decide.
      if (isSQ(key)) {
        lLength = 0;
        isSeq = true;
      }
    }
    int64_t valueOffset = abs(lPos) + hdrLen;

    if (isItemTag) {
      if (element == 0xE000 && !encapsulated_) {
        if (lLength != kUndefined) {
          // Beyond the limit the last slot is reused and the count stays, so the array is not
          // overrun by deeply nested items.
          int level = std::min(nItemEnds_, kMaxItemDepth - 1);
          itemEnd_[level] = abs(lPos) + 4 + (int64_t)lLength;
          if (nItemEnds_ < kMaxItemDepth)
            nItemEnds_++;
        }
        depth_++;
        lLength = 0; // walk the item's contents in place
      } else if (element == 0xE000) {
        // A fragment of encapsulated pixel data.
        if (lLength == kUndefined || (int64_t)lLength > fileSize_ - valueOffset) {
          corrupt("fragment runs past the end of the file", group, element);
          break;
        }
        // The first item is the Basic Offset Table (empty or one offset per
        // frame), never a fragment of the image.
        if (!offsetTableSeen_) {
          offsetTableSeen_ = true;
        } else if (lLength > 128) {
          // Items of up to 128 bytes are not counted as fragments. The first counted one supplies
          // the offset and the byte count of the image; further ones just raise the number that
          // postParse judges.
          if (nFragments_ == 0) {
            firstFragmentOffset_ = valueOffset;
            d_.imageBytes = (int32_t)lLength;
          }
          nFragments_++;
        }
      } else {
        lLength = 0; // delimiters: just their length field
      }
    } else {
      if (lLength == kUndefined) {
        // Sequences have had their length set to 0 above, so an undefined length belongs to
        // another element here. It is replaced by 8, the size of one item header; for compressed
        // pixel data handleElement then sets it to 0.
        lLength = isSeq ? 0 : 8;
      }
      if ((int64_t)lLength > fileSize_ - valueOffset) {
        // A defined value that ends beyond the file: truncated or corrupt.
        bool isPixel = key == T(0x7FE0, 0x0010) && d_.compressionScheme != kCOMPRESS_NONE;
        // Compressed pixel data is exempt because its own length is not used: the walk enters it,
        // and its fragments are checked against the file size one by one.
        if (!isPixel) {
          char what[96];
          snprintf(what, sizeof(what), "element length %u exceeds the %lld bytes left", lLength,
                   (long long)(fileSize_ - valueOffset));
          corrupt(what, group, element);
          break;
        }
      }
      if (valueOffset > INT32_MAX) {
        // Offsets are kept in 32 bits: such files are refused, not misread.
        corrupt("offset beyond 2 GB", group, element);
        break;
      }
      if (lLength & 1)
        printf("Illegal DICOM tag %04x,%04x (odd element length %d): %s\n", group, element,
               (int)lLength, path_);
      // Bring the whole value into the window when it fits.
      bool inWindow = valueOffset + (int64_t)lLength <= winStart_ + winLen_;
      // The window is reloaded from the tag on, so header and value lie in it together. Position
      // and pointer must follow, since the tag is now at the window's start. A value larger than
      // the window is passed on with inWindow false.
      if (!inWindow && (int64_t)hdrLen + lLength <= winSize_) {
        if (!loadWindow(abs(lPos)))
          return;
        lPos = 0;
        p = buf_.data();
        inWindow = true;
      }
      if (vr && (vr[0] == 0 || vr[1] == 0))
        vr = nullptr;
      // The length may come back as 0, so the position of the next element is computed after this
      // call.
      handleElement(key, lPos, hdrLen, lLength, inWindow);
      if (readFailed_)
        return;
      if (verbosity_ > 1)
        dumpElement(group, element, lLength, valueOffset, vr,
                    inWindow ? buf_.data() + lPos + hdrLen : nullptr, inWindow);
    }
    // A nonzero imageStart ends the walk: either the pixels were found, or a small value such as 1
    // was stored to give up on a file that is not supported.
    if (d_.imageStart != 0)
      break;
    int64_t next = abs(lPos) + hdrLen + (int64_t)lLength;
    if (next > fileSize_)
      break;
    // A next element outside the window is loaded directly instead of reading the skipped bytes.
    if (next - winStart_ > winLen_) {
      if (!loadWindow(next))
        return;
      lPos = 0;
    } else {
      lPos = next - winStart_;
    }
  }
}

void DicomParser::startIcon() {
  isIcon_ = true;
  // A nested icon leaves the level alone, so the state ends with the outermost icon.
  if (iconLevel_ < 0)
    iconLevel_ = depth_;
}

// Times beyond the capacity of the table are dropped. The count is kept in the parser and not in
// the CSA record.
void DicomParser::appendSliceTime(float t) {
  if (sliceTimeCount_ < kMaxEPI3D)
    d_.CSA.sliceTiming[sliceTimeCount_++] = t;
}

uint32_t DicomParser::remapKey(uint32_t group, uint32_t element) {
  // The high byte of the element is its block number. With block 11 mapped to 10, element
  // 0019,110C has source 0x11000019, finds target 0x10000019 and becomes 0019,100C. A block
  // without an entry keeps its tag.
  uint32_t source = group | ((element >> 8) << 24);
  for (int i = 0; i < nRemap_; i++) {
    if (remap_[i].source != source)
      continue;
    uint32_t key = remap_[i].target + ((element & 0xFF) << 16);
    if (verbosity_ > 1)
      printf("remapping %04x,%04x -> %04x,%04x\n", group, element, key & 0xFFFF, key >> 16);
    return key;
  }
  return group | (element << 16);
}

void DicomParser::handlePrivateCreator(uint32_t group, uint32_t element, const unsigned char *v,
                                       uint32_t len) {
  char text[kDICOMStr] = "";
  dcmStr((int)len, v, text);
  // The element of a creator, 0010 to 00FF, is itself the block number it reserves, so it fits the
  // top byte of the source.
  uint32_t own = group | (element << 24);
  // A new creator text replaces an older mapping of the same block. The last entry moves into the
  // gap, so i stays where it is and that entry is tested too.
  for (int i = 0; i < nRemap_;) {
    if (remap_[i].source == own) {
      remap_[i] = remap_[nRemap_ - 1];
      nRemap_--;
    } else {
      i++;
    }
  }
  auto block = [](uint32_t g, uint32_t b) { return g | (b << 24); };
  uint32_t target = 0;
  bool mrHeader = false;
  if (contains(text, "SIEMENS MR HEADER"))
    target = block(0x0019, 0x10), mrHeader = true;
  if (contains(text, "SIEMENS MR SDS 01"))
    target = block(0x0021, 0x10);
  if (contains(text, "SIEMENS MR SDI 02"))
    target = block(0x0021, 0x11);
  if (contains(text, "SIEMENS CSA HEADER"))
    target = block(0x0029, 0x10);
  if (mrHeader)
    target = block(0x0051, 0x10);
  if (contains(text, "GEMS_ACQU_01"))
    target = block(0x0019, 0x10);
  if (contains(text, "GEMS_RELA_01"))
    target = block(0x0021, 0x10);
  if (contains(text, "GEMS_SERS_01"))
    target = block(0x0025, 0x10);
  if (contains(text, "GEMS_PARM_01"))
    target = block(0x0043, 0x10);
  if (group == 0x07A1 && contains(text, "ELSCINT1"))
    target = block(0x07A1, 0x10);
  if (group == 0x07A3 && contains(text, "ELSCINT1"))
    target = block(0x07A3, 0x10);
  if (contains(text, "PHILIPS IMAGING DD 001") || contains(text, "Philips Imaging DD 001"))
    target = block(0x2001, 0x10);
  if (contains(text, "PHILIPS MR IMAGING DD 001") || contains(text, "Philips MR Imaging DD 001"))
    target = block(0x2005, 0x10);
  if (contains(text, "PHILIPS MR IMAGING DD 005") || contains(text, "Philips MR Imaging DD 005"))
    target = block(0x2005, 0x14);
  if (contains(text, "Image Private Header"))
    target = (group == 0x0065) ? block(0x0065, 0x10) : 0;
  // A creator that is not known, or whose expected block lies in another group, adds no mapping,
  // and the tags of its block are used as written.
  if (target == 0 || (target & 0xFFFF) != group)
    return;
  // A block already at its expected number needs no entry; an older mapping for it has been
  // removed above. A full table takes no more.
  if (target == own || nRemap_ >= kMaxRemap)
    return;
  // Store the target as a tag key of the block's first element.
  remap_[nRemap_].source = own;
  // The compact form with the block number in the top byte becomes a tag key with element xx00, so
  // remapKey can simply add the low element byte.
  remap_[nRemap_].target = (target & 0xFFFF) | (((target >> 24) << 8) << 16);
  nRemap_++;
  d_.isPrivateCreatorRemap = true;
  if (verbosity_ > 1)
    printf("new remapping (%d) %04x,%02xxy -> %04x,%02xxy\n", nRemap_, group, element & 0xFF,
           target & 0xFFFF, target >> 24);
}

// Compressed syntaxes set the scheme that makes walk look for fragments. Other byte orders and
// implicit VR are only noted, because the rest of group 0002 keeps its coding. For unsupported
// syntaxes imageStart becomes 1, which ends the walk and stays below the offset postParse asks of
// a valid image.
void DicomParser::handleTransferSyntax(const unsigned char *v, uint32_t len) {
  char ts[kDICOMStr] = "";
  dcmStr((int)len, v, ts);
  auto is = [&](const char *s) { return strcmp(ts, s) == 0; };
  // Explicit little-endian needs no change of state; the empty branch keeps it from reaching the
  // warnings at the end.
  if (is("1.2.840.10008.1.2.1")) {
  } else if (is("1.2.840.10008.1.2.4.50") || is("1.2.840.10008.1.2.4.51")) {
    d_.compressionScheme = kCOMPRESS_BASELINE_JPEG;
  } else if (is("1.2.840.10008.1.2.4.57") || is("1.2.840.10008.1.2.4.70")) {
    d_.compressionScheme = kCOMPRESS_LOSSLESS_JPEG;
  } else if (is("1.2.840.10008.1.2.4.80") || is("1.2.840.10008.1.2.4.81")) {
    printf("Warning: ");
    printf("Unsupported transfer syntax '%s' (decode with 'dcmdjpls jpg.dcm raw.dcm' or 'gdcmconv "
           "-w jpg.dcm raw.dcm', or recompile dcmconv with JPEGLS support)\n",
           ts);
    d_.imageStart = 1;
  } else if (is("1.3.46.670589.33.1.4.1")) {
    d_.compressionScheme = kCOMPRESS_PMSCT_RLE1;
  } else if ((is("1.2.840.10008.1.2.4.90") || is("1.2.840.10008.1.2.4.91")) &&
             prefs_.compressFlag) {
    // Chosen only when the preferences allow this decoder; otherwise the two syntaxes fall through
    // to the unsupported case.
    d_.compressionScheme = kCOMPRESS_JPEG2000;
  } else if (is("1.2.840.10008.1.2.1.99")) {
    printf("Warning: ");
    printf("Unsupported transfer syntax '%s' (inflate files with 'dcmconv +te gz.dcm raw.dcm' or "
           "'gdcmconv -w gz.dcm raw.dcm)'\n",
           ts);
    d_.imageStart = 1;
  } else if (is("1.2.840.10008.1.2.5")) {
    d_.compressionScheme = kCOMPRESS_RLE;
  } else if (is("1.2.840.10008.1.2.2")) {
    pendingBigEndian_ = true;
  } else if (is("1.2.840.10008.1.2")) {
    pendingImplicit_ = true;
  } else if (ts[0] == 0) {
    printf("Warning: ");
    printf("Missing transfer syntax: assuming default (1.2.840.10008.1.2)\n");
  } else {
    printf("Warning: ");
    printf("Unsupported transfer syntax '%s' (decompress the file first, e.g. with dcmdjpeg or "
           "gdcmconv -w)\n",
           ts);
    d_.imageStart = 1;
  }
}

void DicomParser::handleImageType(const unsigned char *v, uint32_t len) {
  // Enhanced files repeat the element per frame and overwrite the text. The first one is kept
  // aside, and sortFrames puts it back.
  bool wasEmpty = d_.imageType[0] == 0;
  dcmStr((int)len, v, d_.imageType);
  // With underscores for backslashes a component can be searched together with its borders:
  // ORIGINAL\PRIMARY\M\ND becomes ORIGINAL_PRIMARY_M_ND and contains "_M_", while a single M
  // inside a word does not match.
  for (char *c = d_.imageType; *c; c++)
    if (*c == '\\')
      *c = '_';
  if (wasEmpty)
    strcpy(firstImageType_, d_.imageType);
  const char *t = d_.imageType;
  size_t n = strlen(t);
  // The helpers set two flags: one says that the file has such images at all, the other belongs to
  // the current frame and goes into its record.
  auto setReal = [&]() { d_.isHasReal = true, fr_.isReal = true; };
  auto setImag = [&]() { d_.isHasImaginary = true, fr_.isImaginary = true; };
  auto setPhase = [&]() { d_.isHasPhase = true, fr_.isPhase = true; };
  if (n > 5) {
    if (contains(t, "_MOCO_"))
      isMoCo_ = true;
    if (contains(t, "B0") && contains(t, "MAP"))
      d_.isRealIsPhaseMapHz = true;
    if (contains(t, "_ADC_") || contains(t, "_TRACEW_") || contains(t, "_TRACE_") ||
        contains(t, "_FA_"))
      d_.isDerived = true;
    if (n >= 13 && contains(t, "_DIFFUSION_"))
      d_.isDiffusion = true;
    if (n >= 6 && strcmp(t + n - 6, "MOSAIC") == 0)
      isMosaic_ = true;
  }
  if (contains(t, "MOSAIC"))
    isMosaic_ = true;
  if (n >= 4) {
    if (contains(t, "_R_"))
      setReal();
    if (contains(t, "_M_"))
      d_.isHasMagnitude = true;
    if (contains(t, "_I_"))
      setImag();
    if (contains(t, "_P_"))
      setPhase();
  }
  if (n >= 7) {
    if (contains(t, "_REAL_"))
      setReal();
    if (n > 11 && contains(t, "_MAGNITUDE_"))
      d_.isHasMagnitude = true;
    if (n > 11 && contains(t, "_IMAGINARY_"))
      setImag();
    if (contains(t, "PHASE"))
      setPhase();
    if (contains(t, "DERIVED"))
      d_.isDerived = true;
  }
}

// Compares the six direction values, kept at indexes 1 to 6, with the previous ones. A difference
// marks the file as a localizer and is printed once. The latest orientation is the one that stays.
void DicomParser::handleOrientation(const unsigned char *v, uint32_t len) {
  float o[7] = {0, 0, 0, 0, 0, 0, 0};
  dcmMultiFloat((int)len, reinterpret_cast<const char *>(v), 6, o);
  if (haveOrient_) {
    bool differs = false;
    for (int i = 1; i <= 6; i++)
      if (!isSameFloatGE(d_.orient[i], o[i]))
        differs = true;
    if (differs) {
      if (!d_.isLocalizer)
        printf("slice orientation varies (localizer?) [%g %g %g %g %g %g] != [%g %g %g %g %g "
               "%g]\n",
               d_.orient[1], d_.orient[2], d_.orient[3], d_.orient[4], d_.orient[5], d_.orient[6],
               o[1], o[2], o[3], o[4], o[5], o[6]);
      d_.isLocalizer = true;
    }
  }
  for (int i = 1; i <= 6; i++)
    d_.orient[i] = o[i];
  haveOrient_ = true;
  // The cross product of row and column direction is the slice normal: (1,0,0) and (0,1,0) give
  // (0,0,1). handlePosition projects onto it, so it counts for positions that come later in the
  // file.
  sliceNormal_ = crossProduct(setVec3(o[1], o[2], o[3]), setVec3(o[4], o[5], o[6]));
}

void DicomParser::handlePosition(const unsigned char *v, uint32_t len, int64_t valueOffset) {
  // NaN stands for a coordinate that could not be parsed; index 0 is unused.
  float x[4] = {0, NAN, NAN, NAN};
  dcmMultiFloat((int)len, reinterpret_cast<const char *>(v), 3, x);
  // A position inside the private sequence is only a substitute for the frame. It does not count
  // as a position of its own and leaves the first and last position alone.
  if (philipsPrivateSeq_) {
    for (int i = 0; i < 3; i++)
      fr_.secPos[i] = x[i + 1];
    return;
  }
  positionCount_++;
  for (int i = 0; i < 3; i++)
    fr_.pos[i] = x[i + 1];
  bool atFirst;
  // The first position is kept, and later ones go to patientPositionLast, which thus holds the
  // latest in file order. postParse can replace both by positions chosen by stack number or by
  // distance.
  if (std::isnan(d_.patientPosition[1])) {
    for (int i = 1; i <= 3; i++)
      d_.patientPosition[i] = x[i];
    atFirst = true;
  } else {
    for (int i = 1; i <= 3; i++)
      d_.patientPositionLast[i] = x[i];
    atFirst = !isFloatDiff(x[1], d_.patientPosition[1]) &&
              !isFloatDiff(x[2], d_.patientPosition[2]) &&
              !isFloatDiff(x[3], d_.patientPosition[3]);
  }
  // Tells the diffusion state whether this frame lies at the position of the first one again.
  set_isAtFirstPatientPosition_tvd(&tvd_, atFirst);
  if (verbosity_ > 0)
    printf("   Patient Position 0020,0032 (#,@,X,Y,Z)\t%d\t%ld\t%g\t%g\t%g\n", positionCount_,
           (long)valueOffset, x[1], x[2], x[3]);
  // Needs an orientation read before the position, as without a normal there is no distance.
  // Positions missed here make the count differ from the number of frames, and postParse then does
  // not use the ranking.
  if (haveOrient_ && projected_.size() < (size_t)kMaxDTI4D) {
    float dist = dotProduct(setVec3(x[1], x[2], x[3]), sliceNormal_);
    projected_.push_back(TFloatIndex{dist, (int)projected_.size()});
    if (dist < minDist_) {
      minDist_ = dist;
      for (int i = 0; i < 3; i++)
        cornerFirst_[i] = x[i + 1];
    }
    // Not an else branch: the first distance has to set both ends, and a NaN distance sets
    // neither.
    if (dist > maxDist_) {
      maxDist_ = dist;
      for (int i = 0; i < 3; i++)
        cornerLast_[i] = x[i + 1];
    }
  }
}

// Reads the phase polarity from a binary header inside the value. The place of that header is
// itself stored in the value, and the layout depends on a version number, so each computed offset
// is checked against the length before it is used.
void DicomParser::handleGEUserData(const unsigned char *v, uint32_t len, int64_t valueOffset) {
  if (verbosity_ > 1)
    printf(" UserDefineDataGE file offset/length %ld %u\n", (long)valueOffset, len);
  if (len < 916) {
    printf(" GE header too small to be valid  (A)\n");
    return;
  }
  if (!v) {
    printf(" GE header overflows buffer\n");
    return;
  }
  int h = dcmInt(2, v + 24, true);
  if (verbosity_ > 1)
    printf(" header offset: %d\n", h);
  if ((int64_t)len < (int64_t)h + 916) {
    printf(" GE header too small to be valid  (B)\n");
    return;
  }
  float version = dcmFloat(4, v + h, true);
  if (verbosity_ > 1)
    printf(" version %g\n", version);
  // A version outside 5 to 40 means that the layout is not recognised, and nothing is taken from
  // it.
  if (version < 5 || version > 40)
    return;
  int base = h;
  int orderOffset;
  // Newer versions shift the fields by 76 bytes and keep the order word elsewhere. With a header
  // at 0, version 26 reads it at 76 + 776 = 852 and the sequence word at 134; older versions use
  // 916 and 58.
  if (version >= 25.002f) {
    base += 76;
    orderOffset = base + 776;
  } else {
    orderOffset = base + 916;
  }
  // Every word read must lie inside the value.
  if ((int64_t)orderOffset + 2 > (int64_t)len || (int64_t)base + 60 > (int64_t)len) {
    printf(" GE header too small to be valid  (B)\n");
    return;
  }
  int epiWord = dcmInt(2, v + base + 58, true);
  if (!(epiWord & 0x800)) {
    if (verbosity_ > 1)
      printf("%s: Warning: Data is not EPI\n", path_);
    return;
  }
  int flags = dcmInt(2, v + base + 48, true) & 4;
  int order = dcmInt(2, v + orderOffset, true);
  if (verbosity_ > 1)
    printf(" GE phasePolarity/sliceOrder flags %d %d\n", flags, order);
  d_.phasePolarityFlag = (flags == 4) ? 4 : 0;
  // An order value of 2 reverses the polarity, so the flag is swapped between 0 and 4.
  if (order == 2)
    d_.phasePolarityFlag = (d_.phasePolarityFlag == 0) ? 4 : 0;
}

void DicomParser::handleOverlay(uint32_t group, uint32_t element, const unsigned char *v,
                                uint32_t len, int64_t valueOffset, bool inWindow) {
  // Overlay groups are the even numbers from 6000 on, so half of the low byte is the plane: 6000
  // gives 0, 6002 gives 1 and 601E gives 15.
  int slot = (int)((group & 0xFF) / 2);
  if (slot < 0 || slot >= kMaxOverlay)
    return;
  bool have = inWindow && v;
  if (element == 0x0010 && have)
    overlayRows_[slot] = dcmInt((int)len, v, d_.isLittleEndian);
  if (element == 0x0011 && have)
    overlayCols_[slot] = dcmInt((int)len, v, d_.isLittleEndian);
  if (element == 0x0100 && have) {
    int bits = dcmInt((int)len, v, d_.isLittleEndian);
    // Overlays with a layout that is not supported just raise overlayRefused_; postParse then
    // drops the overlays of the file, and the image itself is kept.
    if (bits != 1) {
      printf("Illegal/Obsolete DICOM (%s): Overlay Bits Allocated must be 1, not %d\n", path_,
             bits);
      overlayRefused_ = true;
    }
  }
  if (element == 0x0102 && have) {
    int bit = dcmInt((int)len, v, d_.isLittleEndian);
    if (bit != 0) {
      printf("Illegal/Obsolete DICOM (%s): Overlay Bit Position shall be 0, not %d\n", path_, bit);
      overlayRefused_ = true;
    }
  }
  if (element == 0x0050 && have && len >= 4) {
    int r = (int16_t)dcmInt(2, v, d_.isLittleEndian),
        c = (int16_t)dcmInt(2, v + 2, d_.isLittleEndian);
    if (r != 1 || c != 1) {
      printf("Unsupported overlay origin %d/%d\n", r, c);
      overlayRefused_ = true;
    }
  }
  // Only the offset is stored, so this works for overlay data that does not fit the window as
  // well.
  if (element == 0x3000) {
    d_.isHasOverlay = true;
    d_.overlayStart[slot] = (int32_t)valueOffset;
  }
}

// Works in stages: values of an icon are skipped, private tags are mapped to their expected block,
// tags that need just an offset are served, and the rest needs the value in the window. The result
// is true on every path, and walk does not use it; the effects are in d_, fr_, the parser's state
// and lLength.
bool DicomParser::handleElement(uint32_t key, int64_t lPos, int hdrLen, uint32_t &lLength,
                                bool inWindow) {
  uint32_t group = key & 0xFFFF, element = key >> 16;
  const unsigned char *v = inWindow ? buf_.data() + lPos + hdrLen : nullptr;
  const uint32_t len = lLength;
  const int ilen = (int)std::min<uint32_t>(len, 0x7FFFFFFF);
  const int64_t valueOffset = abs(lPos) + hdrLen;
  const bool le = d_.isLittleEndian;
  const char *tv = reinterpret_cast<const char *>(v);
  // Inside an icon the image description of group 0028 belongs to the small picture and would
  // overwrite rows, columns and bits of the main one. The pixel data group does not match this
  // mask and still gets through to end the icon state.
  if (isIcon_ && (group & 0x28) == 0x28)
    return true;
  // Odd groups are private: elements 0010 to 00FF name the owner of a block, the others are
  // translated so that the cases below can use fixed block numbers.
  if (group & 1) {
    if (element >= 0x0010 && element <= 0x00FF) {
      if (v)
        handlePrivateCreator(group, element, v, len);
    } else {
      key = remapKey(group, element);
      group = key & 0xFFFF;
      element = key >> 16;
    }
  }
  if ((group >> 8) == 0x60 && (group & 0xFF) <= 0x1E && !(group & 1)) {
    handleOverlay(group, element, v, len, valueOffset, inWindow);
    return true;
  }
  // Taken before this element is stored. The private cases need the manufacturer from an element
  // earlier in the file, which the ascending tag order of DICOM provides for.
  const int vendor = d_.manufacturer;
  const bool siemens = vendor == kMANUFACTURER_SIEMENS, ge = vendor == kMANUFACTURER_GE,
             philips = vendor == kMANUFACTURER_PHILIPS, uih = vendor == kMANUFACTURER_UIH;
  // Elements that need only their offset.
  switch (key) {
  case T(0x7FE0, 0x0010):
    // These pixels belong to the icon. They end the icon state, and the walk goes on to the pixels
    // of the main image.
    if (isIcon_) {
      if (depth_ < 1) {
        printf("Warning: ");
        printf("Assuming 7FE0,0010 refers to an icon not the main image\n");
      }
      isIcon_ = false;
      iconLevel_ = -1;
    } else if (d_.compressionScheme != kCOMPRESS_NONE) {
      // Compressed pixels come as a series of items. With the length at 0 the walk enters them,
      // and encapsulated_ makes it treat the items as fragments. The offset is remembered for
      // files in which no fragment is found.
      encapsulated_ = true;
      offsetTableSeen_ = false;
      encapsulatedOffset_ = valueOffset;
      lLength = 0;
    } else {
      d_.imageStart = (int32_t)valueOffset;
    }
    return true;
  case T(0x7FE0, 0x0009):
    printf("Warning: ");
    printf("Double-precision DICOM conversion untested: please provide samples to developer\n");
    [[fallthrough]];
  case T(0x7FE0, 0x0008):
    d_.isFloat = true;
    if (isIcon_) {
      isIcon_ = false;
      iconLevel_ = -1;
    } else {
      d_.imageStart = (int32_t)valueOffset;
    }
    return true;
  case T(0x5400, 0x0100):
    printf("Skipping DICOM (audio not image) '%s'\n", path_);
    d_.imageStart = 1;
    return true;
  case T(0x5600, 0x0020):
    printf("Skipping Spectroscopy DICOM '%s'\n", path_);
    d_.imageStart = (int32_t)valueOffset;
    return true;
  case T(0x07A1, 0x100A):
    // The private pixel element counts just when the transfer syntax announced its compression;
    // otherwise the normal pixel element is awaited.
    if (d_.compressionScheme == kCOMPRESS_PMSCT_RLE1) {
      d_.imageBytes = (int32_t)len;
      d_.imageStart = (int32_t)valueOffset;
    }
    return true;
  case T(0x0029, 0x1020):
    // Offset and length are kept instead of the text, because siemensCsaAscii opens the file again
    // and reads the block itself.
    if (valueOffset + (int64_t)len <= fileSize_) {
      d_.CSA.seriesHeaderOffset = (int32_t)valueOffset;
      d_.CSA.seriesHeaderLength = (int32_t)len;
    }
    return true;
  case T(0x0088, 0x0200):
    startIcon();
    return true;
  case T(0x07A3, 0x10CE):
    printf("Warning: ");
    printf("Assuming icon SQ 07a3,10ce.\n");
    startIcon();
    return true;
  case T(0x0004, 0x1220):
    d_.isRawDataStorage = true;
    return true;
  case T(0x0020, 0x9111):
    // The frame is complete when the item around this sequence closes. If the sequence is found at
    // depth 1, contentDepth is 0, and completeFrame acts once the depth is back at 0. At depth 0
    // there is no outer item, so one level is assumed.
    if (depth_ == 0) {
      depth_ = 1;
      fr_.contentDepth = 0;
    } else {
      fr_.contentDepth = depth_ - 1;
    }
    return true;
  case T(0x0018, 0x9114):
    if (vendor == kMANUFACTURER_BRUKER) {
      if (depth_ == 0) {
        depth_ = 1;
        fr_.contentDepth = 0;
      } else {
        fr_.contentDepth = depth_ - 1;
      }
    }
    return true;
  case T(0x0043, 0x102A):
    if (ge && len >= 128)
      handleGEUserData(v, len, valueOffset);
    return true;
  default:
    break;
  }
  if (!v)
    return true; // a value larger than the window is stepped over

  // Small helpers over this element's value.
  auto str = [&](char *dest) { dcmStr(ilen, v, dest); };
  auto num = [&]() { return dcmStrFloat(ilen, v); };
  auto inum = [&]() { return dcmStrInt(ilen, v); };
  auto bin = [&]() { return dcmInt(ilen, v, le); };
  auto flt = [&]() { return dcmFloat(ilen, v, le); };
  auto dbl = [&]() { return dcmFloatDouble(len, v, le); };
  auto c0 = [&]() { return len >= 1 ? (char)toupper(v[0]) : 0; };
  auto c1 = [&]() { return len >= 2 ? (char)toupper(v[1]) : 0; };
  char text[kDICOMStr] = "";

  switch (key) {
  // Texts stored as they are.
  case T(0x0008, 0x0050):
    str(d_.accessionNumber);
    break;
  case T(0x0008, 0x0080):
    str(d_.institutionName);
    break;
  case T(0x0008, 0x0081):
    str(d_.institutionAddress);
    break;
  case T(0x0008, 0x0090):
    str(d_.referringPhysicianName);
    break;
  case T(0x0008, 0x1010):
    str(d_.stationName);
    break;
  case T(0x0008, 0x103E):
    str(d_.seriesDescription);
    break;
  case T(0x0008, 0x1040):
    str(d_.institutionalDepartmentName);
    break;
  case T(0x0008, 0x1090):
    str(d_.manufacturersModelName);
    break;
  case T(0x0010, 0x0010):
    str(d_.patientName);
    break;
  case T(0x0010, 0x0030):
    str(d_.patientBirthDate);
    break;
  case T(0x0010, 0x1010):
    str(d_.patientAge);
    break;
  case T(0x0018, 0x0015):
    str(d_.bodyPartExamined);
    break;
  case T(0x0018, 0x0021):
    str(d_.sequenceVariant);
    break;
  case T(0x0021, 0x105B):
    if (siemens)
      str(d_.sequenceVariant);
    break;
  case T(0x0018, 0x0024):
    str(d_.sequenceName);
    break;
  case T(0x0018, 0x0031):
    str(d_.radiopharmaceutical);
    break;
  case T(0x0018, 0x1000):
    str(d_.deviceSerialNumber);
    break;
  case T(0x0018, 0x1030):
    str(d_.protocolName);
    break;
  case T(0x0018, 0x1210):
    str(d_.convolutionKernel);
    break;
  case T(0x0018, 0x5100):
    str(d_.patientPositionText);
    break;
  case T(0x0018, 0x9078):
    str(d_.parallelAcquisitionTechnique);
    break;
  case T(0x0020, 0x000D):
    str(d_.studyInstanceUID);
    break;
  case T(0x0020, 0x0010):
    str(d_.studyID);
    break;
  case T(0x0020, 0x4000):
    dcmStr(ilen, v, d_.imageComments, true);
    break;
  case T(0x0040, 0x0254):
    str(d_.procedureStepDescription);
    break;
  case T(0x0054, 0x1001):
    str(d_.unitsPT);
    break;
  case T(0x0054, 0x1101):
    str(d_.attenuationCorrectionMethod);
    break;
  case T(0x0054, 0x1102):
    str(d_.decayCorrection);
    break;
  case T(0x0054, 0x1103):
    str(d_.reconstructionMethod);
    break;
  case T(0x0021, 0x114F):
    if (siemens)
      str(d_.coilElements);
    break;
  case T(0x0051, 0x100E):
    if (siemens)
      str(d_.imageOrientationText);
    break;
  case T(0x0065, 0x1005):
    if (uih)
      str(d_.phaseEncodingDirectionDisplayedUIH);
    break;
  case T(0x0010, 0x0020):
    // A text of at least two characters is kept, so a later occurrence cannot replace it; the
    // study time follows the same rule.
    if (strlen(d_.patientID) < 2)
      str(d_.patientID);
    break;
  case T(0x0008, 0x0030):
    if (strlen(d_.studyTime) < 2)
      str(d_.studyTime);
    break;
  // Texts with side effects.
  case T(0x0002, 0x0003):
    str(d_.instanceUID);
    // This checksum later serves as a dimension key, and as the source of an image number when the
    // file has none.
    d_.instanceUidCrc = mz_crc32X((const unsigned char *)d_.instanceUID, strlen(d_.instanceUID));
    break;
  case T(0x0020, 0x000E):
    str(d_.seriesInstanceUID);
    // Stored as a short key for the series; postParse supplies another one when it is 0, and
    // changes it for files that have to be regrouped.
    d_.seriesUidCrc =
        mz_crc32X((const unsigned char *)d_.seriesInstanceUID, strlen(d_.seriesInstanceUID));
    break;
  case T(0x0051, 0x100F):
    if (!siemens)
      break;
    [[fallthrough]];
  case T(0x0018, 0x1250):
    str(d_.coilName);
    if (d_.coilName[0])
      d_.coilCrc = mz_crc32X((const unsigned char *)d_.coilName, strlen(d_.coilName));
    break;
  case T(0x0008, 0x0020):
    str(d_.studyDate);
    if (strlen(d_.studyDate) > 7 && contains(d_.studyDate, "19000101"))
      isAnonDate_ = true;
    break;
  case T(0x0018, 0x1020):
    str(d_.softwareVersions);
    if (strlen(d_.softwareVersions) > 4 &&
        (contains(d_.softwareVersions, "XA11") || contains(d_.softwareVersions, "XA20") ||
         contains(d_.softwareVersions, "XA30") || contains(d_.softwareVersions, "XA10")))
      d_.isXA = true;
    break;
  case T(0x0002, 0x0013):
    str(text);
    if (strlen(text) >= 5 && contains(text, "XA10A"))
      d_.isXA = true;
    if (strlen(text) > 5 && contains(text, "MATLAB"))
      isMatlab_ = true;
    break;
  case T(0x0002, 0x0016):
    str(text);
    if (strlen(text) > 4 && contains(text, "oasis"))
      d_.isSegami = true;
    break;
  case T(0x0018, 0x0020):
    str(d_.scanningSequence);
    if (len >= 2) {
      if (contains(d_.scanningSequence, "IR"))
        d_.isIR = true;
      if (contains(d_.scanningSequence, "EP"))
        d_.isEPI = true;
    }
    break;
  case T(0x0018, 0x0022):
    str(d_.scanOptions);
    if (len >= 2 && contains(d_.scanOptions, "PFF"))
      d_.isPartialFourier = true;
    break;
  case T(0x0008, 0x2111):
    str(text);
    if (strcasecmp(text, "MEDCOM_RESAMPLED") == 0)
      d_.isResampled = true;
    break;
  case T(0x0008, 0x9209):
    str(text);
    if (strlen(text) > 8 && contains(text, "DIFFUSION"))
      d_.isDiffusion = true;
    break;
  case T(0x0010, 0x2210):
    str(text);
    if (strlen(text) > 8 && contains(text, "QUADRUPED")) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Anatomical Orientation Type (0010,2210) is QUADRUPED: rotate coordinates "
                      "accordingly\n");
    }
    break;
  case T(0x0012, 0x0063):
    str(text);
    if (strlen(text) > 9 && contains(text, "DICOMANON")) {
      printf("Warning: ");
      printf("Matlab DICOMANON can scramble SeriesInstanceUID (0020,000e) and remove crucial "
             "data (see issue 383). \n");
      isDicomAnon_ = true;
    }
    break;
  case T(0x0028, 0x0004):
    str(text);
    if (strcmp(text, "PALETTE COLOR") == 0)
      isPalette_ = true;
    break;
  case T(0x0008, 0x0022):
    d_.acquisitionDate = num();
    break;
  case T(0x0008, 0x0032):
    str(text);
    d_.acquisitionTime = strtod(text, nullptr);
    if (uih)
      appendSliceTime((float)d_.acquisitionTime);
    break;
  case T(0x0008, 0x002A):
    // Used in postParse just when the separate acquisition date and time are both missing.
    str(acqDateTime_);
    break;
  case T(0x0008, 0x0031):
    str(seriesTime_);
    break;
  // Numbers from decimal text.
  case T(0x0010, 0x1030):
    d_.patientWeight = num();
    break;
  case T(0x0018, 0x0050):
    // The slice thickness is the first guess for the slice distance. A spacing between slices
    // replaces it in postParse, while zThick keeps the thickness.
    d_.zThick = d_.xyzMM[3] = num();
    break;
  case T(0x0018, 0x0080):
    d_.TR = num();
    break;
  case T(0x0018, 0x0082):
    d_.TI = num();
    break;
  case T(0x0018, 0x0083):
    d_.numberOfAverages = num();
    break;
  case T(0x0018, 0x0084):
    d_.imagingFrequency = num();
    break;
  case T(0x0018, 0x0086):
    d_.echoNumber = inum();
    break;
  case T(0x0018, 0x0087):
    d_.fieldStrength = num();
    break;
  case T(0x0018, 0x0088):
    d_.zSpacing = num();
    break;
  case T(0x0018, 0x0089):
    d_.phaseEncodingSteps = inum();
    break;
  case T(0x0018, 0x0091):
    d_.echoTrainLength = inum();
    break;
  case T(0x0018, 0x0093):
    d_.percentSampling = num();
    break;
  case T(0x0018, 0x0094):
    d_.phaseFieldofView = num();
    break;
  case T(0x0018, 0x0095):
    d_.pixelBandwidth = num();
    break;
  case T(0x0018, 0x1074):
    d_.radionuclideTotalDose = num();
    break;
  case T(0x0018, 0x1075):
    d_.radionuclideHalfLife = num();
    break;
  case T(0x0018, 0x1076):
    d_.radionuclidePositronFraction = num();
    break;
  case T(0x0018, 0x1120):
    d_.gantryTilt = num();
    break;
  case T(0x0018, 0x1150):
    d_.exposureTime = (float)inum();
    break;
  case T(0x0018, 0x1151):
    d_.xRayTubeCurrent = (float)inum();
    break;
  case T(0x0018, 0x1242):
    d_.frameDuration = (float)inum();
    break;
  case T(0x0018, 0x1314):
    d_.flipAngle = num();
    break;
  case T(0x0018, 0x1316):
    d_.SAR = num();
    break;
  case T(0x0019, 0x1018):
    d_.dwellTime = inum();
    break;
  case T(0x0019, 0x101B):
    d_.lastScanLoc = num();
    break;
  case T(0x0020, 0x0011):
    d_.seriesNumber = inum();
    break;
  case T(0x0020, 0x0012):
    d_.acquisitionNumber = inum();
    break;
  case T(0x0020, 0x0013):
    // The first number of at least 1 stays, so later occurrences in the header do not change it.
    if (d_.imageNumber < 1)
      d_.imageNumber = inum();
    break;
  case T(0x0028, 0x0008):
    // The frame count goes into the slice dimension for now; postParse divides it into slices and
    // volumes once the counts of the whole header are known.
    d_.xyzDim[3] = numberOfFrames_ = inum();
    break;
  case T(0x0028, 0x1052):
    d_.intensityIntercept = num();
    break;
  case T(0x0028, 0x1053):
    d_.intensityScale = num();
    break;
  case T(0x3004, 0x000C):
    // Kept as text and parsed in placeDoseGrid, where the number of frames to compare with is
    // known.
    gridOffsets_.assign(tv, (size_t)ilen);
    break;
  case T(0x3004, 0x000E):
    doseScaling_ = num();
    haveDoseScaling_ = true;
    break;
  case T(0x0054, 0x1321):
    d_.decayFactor = num();
    break;
  case T(0x0054, 0x1322):
    d_.doseCalibrationFactor = num();
    break;
  case T(0x0018, 0x0081):
    // The frame gets its own echo time, while the file keeps the first positive one. sortFrames
    // compares the two to recognise several echoes.
    fr_.TE = num();
    if (d_.TE <= 0)
      d_.TE = fr_.TE;
    break;
  case T(0x0018, 0x1152):
    if (d_.TE == 0.0f) {
      d_.TE = num();
      d_.isXRay = true;
    }
    break;
  case T(0x0020, 0x0100):
    fr_.temporalPos = inum();
    break;
  case T(0x0020, 0x1002):
    imagesInAcquisition_ = inum();
    break;
  case T(0x2001, 0x1081):
    philipsDynamics_ = inum();
    break;
  // Binary values.
  case T(0x0028, 0x0002):
    d_.samplesPerPixel = bin();
    break;
  case T(0x0028, 0x0006):
    d_.isPlanarRGB = bin() != 0;
    break;
  case T(0x0028, 0x0010):
    d_.xyzDim[2] = bin();
    break;
  case T(0x0028, 0x0011):
    d_.xyzDim[1] = bin();
    break;
  case T(0x0028, 0x0100):
    d_.bitsAllocated = bin();
    break;
  case T(0x0028, 0x0101):
    d_.bitsStored = bin();
    break;
  case T(0x0028, 0x0102):
    d_.highBit = bin();
    break;
  case T(0x0028, 0x0103):
    d_.isSigned = bin() != 0;
    break;
  case T(0x0028, 0x0120):
    d_.pixelPaddingValue = (float)(int16_t)bin();
    break;
  case T(0x0028, 0x0122):
    d_.pixelPaddingValue = flt();
    break;
  case T(0x0054, 0x0081):
    d_.locationsInAcquisition = bin();
    break;
  case T(0x0054, 0x1330):
    petImageIndex_ = bin();
    break;
  case T(0x0018, 0x9231):
    d_.phaseEncodingLines = bin();
    break;
  case T(0x0018, 0x1310):
    if (len == 8) {
      uint16_t m[4];
      dcmMultiShorts(8, v, 4, m, le);
      // The four numbers are frequency rows, frequency columns, phase rows and phase columns, of
      // which the unused pair is 0. The matrix 64, 0, 0, 64 gives 64 phase lines from m[3] and 64
      // frequency lines from m[0].
      if (m[2] > 0)
        d_.phaseEncodingLines = m[2];
      else if (m[3] > 0)
        d_.phaseEncodingLines = m[3];
      frequencyLines_ = m[0] > 0 ? m[0] : m[1];
    }
    break;
  case T(0x0018, 0x9073):
    d_.acquisitionDuration = dbl();
    break;
  case T(0x0018, 0x9098):
    d_.imagingFrequency = (float)dbl();
    break;
  case T(0x0018, 0x9079):
    if (len >= 8 && len % 8 == 0)
      d_.TI = (float)dbl();
    break;
  case T(0x0018, 0x9082):
    fr_.TE = (float)dbl();
    if (d_.TE <= 0)
      d_.TE = fr_.TE;
    break;
  case T(0x0018, 0x9069):
    if (!siemens)
      d_.accelFactPE = (float)dbl();
    break;
  case T(0x0018, 0x9155):
    if (!siemens)
      d_.accelFactOOP = (float)dbl();
    break;
  case T(0x0019, 0x1028):
    d_.bandwidthPerPixelPhaseEncode = dbl();
    break;
  case T(0x0020, 0x9157): {
    int n = (int)(len / 4);
    if (n < 1)
      break;
    // More values than the records can hold are cut to the first eight after a message.
    if (n > kMaxDims) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "%d is too many dimensions.  Only up to %d are supported\n", n, kMaxDims);
      n = kMaxDims;
    }
    for (int i = 0; i < n; i++)
      d_.dimensionIndexValues[i] = (uint32_t)dcmInt(4, v + 4 * i, le);
    fr_.dimCount = lastDimCount_ = n;
    break;
  }
  case T(0x0020, 0x9165):
    // The pointers name what each dimension index counts; sortFrames looks among them for the
    // stack position.
    if (len >= 4 && nDimPointers_ < kMaxDims)
      dimPointers_[nDimPointers_++] = dcmAttributeTag(v, le);
    break;
  case T(0x0021, 0x104F):
    if (ge)
      locationsGE_ = bin();
    break;
  // Coded texts.
  case T(0x0008, 0x0060):
    if (len >= 2) {
      char a = (char)v[0], b = c1();
      if (a == 'C' && b == 'R')
        d_.modality = kMODALITY_CR;
      else if (a == 'C' && b == 'T')
        d_.modality = kMODALITY_CT;
      else if (a == 'M' && b == 'R')
        d_.modality = kMODALITY_MR;
      else if (a == 'P' && b == 'T')
        d_.modality = kMODALITY_PT;
      else if (a == 'U' && b == 'S')
        d_.modality = kMODALITY_US;
    }
    isRtDose_ = len >= 6 && memcmp(v, "RTDOSE", 6) == 0;
    break;
  case T(0x0008, 0x0070):
    if (d_.manufacturer == 0)
      d_.manufacturer = dcmStrManufacturer(ilen, v);
    break;
  case T(0x2001, 0x0010):
    // The creator text of this private group can name the manufacturer when the normal element is
    // missing or was not recognised.
    if (d_.manufacturer == 0)
      d_.manufacturer = dcmStrManufacturer(ilen, v);
    break;
  case T(0x0010, 0x0040): {
    char c = c0();
    if (c == 'M' || c == 'F' || c == 'O')
      d_.patientSex = c;
    break;
  }
  case T(0x0018, 0x0023):
    if (len >= 2) {
      d_.is2DAcq = d_.is3DAcq = false;
      if (v[0] == '2' && c1() == 'D')
        d_.is2DAcq = true;
      if (v[0] == '3' && c1() == 'D')
        d_.is3DAcq = true;
    }
    break;
  case T(0x2005, 0x106F):
    if (len >= 2)
      d_.is3DAcq = v[0] == '3' && c1() == 'D';
    break;
  case T(0x0018, 0x1312):
    if (len >= 1)
      d_.phaseEncodingRC = c0();
    break;
  case T(0x0018, 0x9009):
    if (len >= 2 && v[0] == 'Y')
      d_.isIR = true;
    break;
  case T(0x0018, 0x9018):
    if (len >= 2 && v[0] == 'Y')
      d_.isEPI = true;
    break;
  case T(0x2001, 0x1019):
    if (!philips)
      break;
    [[fallthrough]];
  case T(0x0018, 0x9081):
    if (len >= 2 && v[0] == 'Y')
      d_.isPartialFourier = true;
    break;
  case T(0x2001, 0x101C):
    if (philips && len > 2 && v[0] != 'I' && v[1] != 'N' && v[2] != 'V')
      d_.isIR = true;
    break;
  case T(0x0018, 0x9016):
    if (len >= 2) {
      str(text);
      if (contains(text, "RF"))
        d_.spoiling = 3;
      else if (contains(text, "GRADIENT"))
        d_.spoiling = 2;
      else if (contains(text, "NONE"))
        d_.spoiling = 0;
    }
    break;
  case T(0x0018, 0x9020):
    if (len >= 2) {
      char a = c0(), b = c1();
      if (a == 'O' && b == 'F')
        d_.mtState = 1;
      else if ((a == 'O' && b == 'N') || (a == 'N' && b == 'O'))
        d_.mtState = 0;
    }
    break;
  case T(0x0018, 0x9036):
    if (len >= 2) {
      char a = c0();
      if (a == 'P')
        d_.partialFourierDirection = 1;
      if (a == 'F')
        d_.partialFourierDirection = 2;
      if (a == 'S')
        d_.partialFourierDirection = 3;
      if (a == 'C')
        d_.partialFourierDirection = 4;
    }
    break;
  case T(0x0018, 0x9034):
    if (ge && len >= 2) {
      if (c0() == 'L')
        d_.phasePolarityFlag = 0;
      if (c0() == 'R')
        d_.phasePolarityFlag = 4;
    }
    break;
  case T(0x0008, 0x9208):
    if (!philipsPrivateSeq_ && len >= 2) {
      char a = c0(), b = c1();
      // completeFrame does not clear these flags, so they are reset here before the type of the
      // new frame is set.
      fr_.isReal = fr_.isImaginary = fr_.isPhase = false;
      if (a == 'R' && b == 'E')
        d_.isHasReal = fr_.isReal = true;
      else if (a == 'I' && b == 'M')
        d_.isHasImaginary = fr_.isImaginary = true;
      else if (a == 'P' && b == 'H')
        d_.isHasPhase = fr_.isPhase = true;
      else if (a == 'M' && b == 'A')
        d_.isHasMagnitude = true;
    }
    break;
  case T(0x2001, 0x100B):
    d_.sliceOrientPhilips = 1;
    if (len >= 1 && c0() == 'S')
      d_.sliceOrientPhilips = 2;
    if (len >= 1 && c0() == 'C')
      d_.sliceOrientPhilips = 3;
    break;
  // Siemens private elements.
  case T(0x0019, 0x100A):
    if (siemens)
      siemensMosaicCount_ = bin();
    break;
  case T(0x0019, 0x100C):
    if (siemens) {
      fr_.b = (float)inum();
      set_bVal(&tvd_, fr_.b);
    }
    break;
  case T(0x0019, 0x100E):
    if (siemens && len >= 24)
      for (int i = 0; i < 3; i++)
        d_.CSA.dtiV[i + 1] = (float)dcmFloatDouble(8, v + 8 * i, le);
    break;
  case T(0x0019, 0x1029):
    // Takes whole 8-byte values only, and at most kMaxEPI3D of them; the count becomes the number
    // of mosaic slices.
    if (siemens && len % 8 == 0 && len >= 8 && len <= 8199) {
      int n = (int)(len / 8);
      if (n > kMaxEPI3D)
        n = kMaxEPI3D;
      for (int i = 0; i < n; i++)
        d_.CSA.sliceTiming[i] = (float)dcmFloatDouble(8, v + 8 * i, le);
      d_.CSA.mosaicSlices = n;
      checkSliceTimes(&d_.CSA, n, verbosity_, d_.is3DAcq);
    }
    break;
  case T(0x0021, 0x1104):
    if (siemens)
      appendSliceTime(num() * 1000.0f);
    break;
  case T(0x0021, 0x111C):
    if (siemens) {
      int x = inum();
      if (x == 0)
        d_.phasePolarityFlag = 4;
      if (x == 1)
        d_.phasePolarityFlag = 0;
    }
    break;
  case T(0x0021, 0x1153):
    if (siemens)
      d_.bandwidthPerPixelPhaseEncode = dbl();
    break;
  case T(0x0021, 0x1158):
  case T(0x0051, 0x100B):
    if (siemens) {
      str(text);
      if (strchr(text, 'I'))
        isInterpolated_ = true;
    }
    break;
  case T(0x0021, 0x1009):
  case T(0x0051, 0x1011): {
    // Two copies are needed because the extraction of a keyed number rewrites its text. A number
    // followed by something other than blanks is not trusted and becomes 0.
    char a[kDICOMStr] = "", b[kDICOMStr] = "";
    str(a);
    strcpy(b, a);
    dcmStrDigitsOnlyKey('p', a);
    char *end = nullptr;
    float f = strtof(a, &end);
    if (end) {
      while (*end == ' ')
        end++;
      if (*end)
        f = 0;
    }
    d_.accelFactPE = f;
    dcmStrDigitsOnlyKey('s', b);
    long mb = strtol(b, &end, 10);
    if (end) {
      while (*end == ' ')
        end++;
      if (*end)
        mb = 0;
    }
    siemensTextMultiBand_ = (int)mb;
    break;
  }
  case T(0x0029, 0x1010):
    if (valueOffset + (int64_t)len <= fileSize_) {
      readCSAImageHeader(v, ilen, &d_.CSA, verbosity_, d_.is3DAcq);
      if (!d_.isHasPhase)
        d_.isHasPhase = d_.CSA.isPhaseMap;
    }
    break;
  case T(0x0029, 0x0010):
    if (len > 4 && startsWith(tv, "GEII")) {
      printf("Warning: ");
      printf("GEIIS violates the DICOM standard. Inspect results and admonish your vendor.\n");
      startIcon();
    }
    break;
  // GE private elements.
  case T(0x0019, 0x1017):
    if (ge && bin() == 256)
      d_.isLocalizer = true;
    break;
  case T(0x0019, 0x109C):
    if (ge) {
      str(text);
      // The longer names have to be tested first, because each of them contains "epi" as well.
      if (contains(text, "epi_pepolar"))
        d_.epiVersionGE = 3;
      else if (contains(text, "epi2"))
        d_.epiVersionGE = 2;
      else if (contains(text, "epiRT"))
        d_.epiVersionGE = 1;
      else if (contains(text, "epi"))
        d_.epiVersionGE = 0;
      if (strcmp(text, "3db0map") == 0)
        isGEB0Map_ = true;
    }
    break;
  case T(0x0019, 0x109E):
    if (ge) {
      str(text);
      if (d_.epiVersionGE <= 2 && strcmp(text, "EPI") == 0) {
        d_.internalEpiVersionGE = 1;
        if (d_.epiVersionGE != 1)
          d_.epiVersionGE = 0;
      }
      if (strcmp(text, "EPI2") == 0)
        d_.internalEpiVersionGE = 2;
      if (strcmp(text, "B0map") == 0)
        isGEB0Map_ = true;
    }
    break;
  case T(0x0019, 0x10A2):
    if (ge)
      d_.rawDataRunNumber = bin();
    break;
  case T(0x0019, 0x10A9):
    if (ge)
      d_.geValue10A9 = (int)lround(num());
    break;
  case T(0x0019, 0x10E0):
    if (ge)
      d_.geValue10E0 = (int)lround(num());
    break;
  case T(0x0019, 0x10B3):
    if (ge)
      ge10B3_ = (int)lround(num());
    break;
  case T(0x0019, 0x10BB):
    if (ge)
      set_diffusion_directionGE(&tvd_, ilen, v, 0);
    break;
  case T(0x0019, 0x10BC):
    if (ge)
      set_diffusion_directionGE(&tvd_, ilen, v, 1);
    break;
  case T(0x0019, 0x10BD):
    if (ge)
      set_diffusion_directionGE(&tvd_, ilen, v, 2);
    break;
  case T(0x0021, 0x105E):
    if (ge)
      d_.geValue105E = num();
    break;
  case T(0x0025, 0x101B):
    if (ge) {
      // The value starts with the length of the protocol block, and the block itself follows four
      // bytes later. Only the two numbers are kept.
      d_.protocolBlockLengthGE = bin();
      d_.protocolBlockStartGE = (int32_t)valueOffset + 4;
    }
    break;
  case T(0x0027, 0x1060):
    if (ge)
      d_.numberOfPointsPerArm = flt();
    break;
  case T(0x0027, 0x1061):
    if (ge)
      d_.numberOfArms = flt();
    break;
  case T(0x0027, 0x1062):
    if (ge)
      d_.numberOfExcitations = flt();
    break;
  case T(0x0043, 0x102C):
    if (ge)
      d_.effectiveEchoSpacingGE = bin();
    break;
  case T(0x0043, 0x102F):
    if (ge) {
      int k = bin();
      if (k == 0)
        d_.isHasMagnitude = true;
      if (k == 1)
        d_.isHasPhase = true;
      if (k == 2)
        d_.isHasReal = true;
      if (k == 3)
        d_.isHasImaginary = true;
    }
    break;
  case T(0x0043, 0x1039):
    if (ge) {
      d_.CSA.dtiV[0] = set_bValGE(&tvd_, ilen, v);
      d_.CSA.numDti = 1;
    }
    break;
  case T(0x0043, 0x107C):
    if (ge) {
      d_.epiVersionGE = 1;
      // Kept apart and added to the repetition time in postParse, so the order of the two elements
      // in the file does not matter.
      d_.trExtraGE = flt() * 1000.0f;
    }
    break;
  case T(0x0043, 0x1083):
    if (ge) {
      float f[3] = {0, 0, 0};
      // The elements hold fractions, and the acceleration factors are their inverses: 0.5 gives 2.
      // Values of 0 or less leave the factors alone, which also avoids a division by zero.
      dcmMultiFloat(ilen, tv, 2, f);
      if (f[1] > 0)
        d_.accelFactPE = 1.0f / f[1];
      if (f[2] > 0)
        d_.accelFactOOP = 1.0f / f[2];
    }
    break;
  case T(0x0043, 0x10A3):
    if (ge) {
      str(text);
      // The longer word contains the shorter one, so it has to be tested first.
      if (contains(text, "PSEUDOCONTINUOUS"))
        d_.aslFlags |= 4;
      else if (contains(text, "CONTINUOUS"))
        d_.aslFlags |= 8;
    }
    break;
  case T(0x0043, 0x10A4):
    if (ge) {
      str(text);
      if (contains(text, "3D continuous"))
        d_.aslFlags |= 2;
      if (contains(text, "3D pulsed continuous"))
        d_.aslFlags |= 1;
    }
    break;
  case T(0x0043, 0x10A5):
    if (ge)
      d_.labelingDurationGE = inum();
    break;
  case T(0x0043, 0x10B6):
    if (ge && inum() > 1)
      d_.CSA.multiBandFactor = inum();
    break;
  // Philips private elements.
  case T(0x2001, 0x1003):
    if (philips) {
      fr_.b = flt();
      set_bVal(&tvd_, fr_.b);
    }
    break;
  case T(0x2001, 0x1008):
    if (philips)
      d_.phaseNumber = inum();
    break;
  case T(0x2001, 0x100A):
    if (philips)
      fr_.philipsSliceNumber = inum();
    break;
  case T(0x2001, 0x1013):
    if (philips)
      philips1013_ = bin();
    break;
  case T(0x2001, 0x1018):
    if (philips)
      philipsSliceCount_ = bin();
    break;
  case T(0x2001, 0x101B):
    if (philips)
      d_.TI = flt();
    break;
  case T(0x2001, 0x1022):
    if (philips)
      d_.waterFatShift = flt();
    break;
  case T(0x2005, 0x100E):
    if (philips && len == 4)
      d_.intensityScalePhilips = flt();
    break;
  case T(0x2005, 0x1063):
    // Just a positive number replaces the temporal position the frame already has.
    if (philips && bin() > 0)
      fr_.temporalPos = bin();
    break;
  case T(0x2005, 0x10B0):
    if (philips)
      set_diffusion_directionPhilips(&tvd_, flt(), 0), fr_.dir[0] = flt();
    break;
  case T(0x2005, 0x10B1):
    if (philips)
      set_diffusion_directionPhilips(&tvd_, flt(), 1), fr_.dir[1] = flt();
    break;
  case T(0x2005, 0x10B2):
    if (philips)
      set_diffusion_directionPhilips(&tvd_, flt(), 2), fr_.dir[2] = flt();
    break;
  case T(0x2005, 0x1412):
    if (philips)
      philips1412_ = inum();
    break;
  case T(0x2005, 0x1413):
    if (philips)
      philips1413_ = inum();
    break;
  case T(0x2005, 0x1596):
    if (philips)
      philips1596_ = inum();
    break;
  case T(0x2005, 0x1429):
    if (philips && len >= 2) {
      if (v[0] == 'L')
        d_.aslFlags = 32;
      if (v[0] == 'C')
        d_.aslFlags = 16;
    }
    break;
  case T(0x2005, 0x140F):
    // From here until the item closes, positions and image types belong to the private sequence
    // and must not replace those of the frame.
    if (philips)
      philipsPrivateSeq_ = true;
    break;
  case T(0x2005, 0x1071):
    d_.angulation[2] = flt();
    break;
  case T(0x2005, 0x1072):
    d_.angulation[3] = flt();
    break;
  case T(0x2005, 0x1073):
    d_.angulation[1] = flt();
    break;
  case T(0x2005, 0x1078):
    d_.stackOffcentre[2] = flt();
    break;
  case T(0x2005, 0x1079):
    d_.stackOffcentre[3] = flt();
    break;
  case T(0x2005, 0x107A):
    d_.stackOffcentre[1] = flt();
    break;
  case T(0x2005, 0x10A0):
    if (len == 4) {
      // The range of these start times over the whole file lets postParse work out the repetition
      // time.
      fr_.dynScanTime = flt();
      minDynTime_ = std::min(minDynTime_, fr_.dynScanTime);
      maxDynTime_ = std::max(maxDynTime_, fr_.dynScanTime);
    }
    break;
  // UIH private elements.
  case T(0x0065, 0x1009):
    if (uih) {
      fr_.b = (float)dbl();
      set_bVal(&tvd_, fr_.b);
    }
    break;
  case T(0x0065, 0x100D):
    if (uih) {
      char a[kDICOMStr] = "";
      str(a);
      dcmStrDigitsDotOnlyKey(':', a);
      d_.accelFactPE = (float)strtod(a, nullptr);
    }
    break;
  case T(0x0065, 0x1037):
    if (uih && len >= 24)
      for (int i = 0; i < 3; i++)
        d_.CSA.dtiV[i + 1] = (float)dcmFloatDouble(8, v + 8 * i, le);
    break;
  case T(0x0065, 0x1050):
    if (uih)
      d_.gridImagesUIH = d_.CSA.mosaicSlices = (int)num();
    break;
  case T(0x0065, 0x1058):
    if (uih) {
      int x = inum();
      if (x == 1)
        d_.phasePolarityFlag = 4;
      if (x == 0)
        d_.phasePolarityFlag = 0;
    }
    break;
  // Diffusion, timing and geometry.
  case T(0x0018, 0x1060):
    if ((ge || philips) && !prefs_.isIgnoreTriggerTimes) {
      d_.triggerTime = num();
      if (ge)
        appendSliceTime((float)d_.triggerTime);
    }
    break;
  case T(0x0020, 0x9153):
    if (philips && !prefs_.isIgnoreTriggerTimes) {
      d_.triggerTime = dbl();
      if (isSameFloatGE((float)d_.triggerTime, 0.0f))
        d_.triggerTime = 0;
    }
    break;
  case T(0x0018, 0x9087):
    if (d_.manufacturer == 0) {
      printf("Warning: ");
      printf("Found 0018,9087 but manufacturer (0008,0070) unknown: assuming Philips.\n");
      d_.manufacturer = kMANUFACTURER_PHILIPS;
    }
    fr_.b = (float)dbl();
    set_bVal(&tvd_, fr_.b);
    break;
  case T(0x0018, 0x9089):
    if (siemens || philips || vendor == kMANUFACTURER_TOSHIBA || vendor == kMANUFACTURER_HITACHI ||
        vendor == kMANUFACTURER_CANON) {
      if (len >= 24)
        for (int i = 0; i < 3; i++)
          fr_.dir[i] = (float)dcmFloatDouble(8, v + 8 * i, le);
      d_.isHasDiffusionVector = true;
      set_orientation0018_9089(&tvd_, ilen, v, le);
      sawDirection_ = true;
    }
    break;
  case T(0x0018, 0x9075):
    set_directionality0018_9075(&tvd_, ilen, v);
    if (philips && len > 9) {
      str(text);
      fr_.isotropic = strcmp(text, "ISOTROPIC") == 0;
    }
    break;
  case T(0x0018, 0x9602):
  case T(0x0018, 0x9603):
  case T(0x0018, 0x9604):
  case T(0x0018, 0x9605):
  case T(0x0018, 0x9606):
  case T(0x0018, 0x9607):
    if (vendor == kMANUFACTURER_BRUKER) {
      // The six elements of the matrix come as separate tags in ascending order; the flag is set
      // with the last one. The element number gives the place, 0 to 5.
      if (key == T(0x0018, 0x9607))
        d_.isVectorFromBMatrix = true;
      set_bMatrix(&tvd_, dbl(), (int)element - 0x9602);
    }
    break;
  case T(0x0040, 0x9224):
    if (philips) {
      d_.rwvIntercept = dbl();
      // The real-world value fills the intercept while that is still 0, and the slope below while
      // it is still 1, so a rescale given by the file is not replaced.
      if (d_.intensityIntercept == 0.0f)
        d_.intensityIntercept = (float)d_.rwvIntercept;
    }
    break;
  case T(0x0040, 0x9225):
    if (philips) {
      d_.rwvScale = dbl();
      // A slope beyond 1e38 cannot be meant as a number and is treated as not given.
      if (d_.rwvScale > 1e38)
        d_.rwvScale = 0;
      else if (d_.intensityScale == 1.0f)
        d_.intensityScale = (float)d_.rwvScale;
    }
    break;
  case T(0x0020, 0x9057):
    if (vendor == kMANUFACTURER_UNKNOWN || philips || vendor == kMANUFACTURER_BRUKER ||
        vendor == kMANUFACTURER_HITACHI || vendor == kMANUFACTURER_CANON) {
      fr_.inStackPos = bin();
      // The highest stack position seen is the number of slices in a volume, which postParse uses
      // to divide the frames.
      maxInStackPos_ = std::max(maxInStackPos_, fr_.inStackPos);
    }
    break;
  case T(0x0028, 0x0030): {
    float f[3] = {0, 0, 0};
    dcmMultiFloat(ilen, tv, 2, f);
    // DICOM gives the distance between rows first, which is the y size: 0.5\0.75 becomes x = 0.75
    // and y = 0.5.
    d_.xyzMM[1] = f[2];
    d_.xyzMM[2] = f[1];
    break;
  }
  case T(0x0020, 0x0032):
    handlePosition(v, len, valueOffset);
    break;
  case T(0x0020, 0x0035):
    // The older orientation element fills in only while the current one has not been seen, and it
    // does not set haveOrient_.
    if (!haveOrient_)
      dcmMultiFloat(ilen, tv, 6, d_.orient);
    break;
  case T(0x0020, 0x0037):
    handleOrientation(v, len);
    break;
  case T(0x0008, 0x0008):
    handleImageType(v, len);
    break;
  case T(0x0002, 0x0002):
    str(text);
    if (contains(text, "1.2.840.10008.5.1.4.1.1.66") ||
        contains(text, "1.3.46.670589.11.0.0.12.1") ||
        contains(text, "1.3.46.670589.11.0.0.12.2") || contains(text, "1.3.46.670589.11.0.0.12.4"))
      d_.isRawDataStorage = true;
    if (d_.isRawDataStorage) {
      d_.isDerived = true;
      printf("Skipping non-image DICOM: %s\n", path_);
    }
    if (contains(text, "1.2.840.10008.5.1.4.1.1.11.1"))
      d_.isGrayscaleSoftcopyPresentationState = true;
    if (d_.isGrayscaleSoftcopyPresentationState)
      d_.isDerived = true;
    break;
  case T(0x0002, 0x0010):
    handleTransferSyntax(v, len);
    break;
  default:
    break;
  }
  return true;
}

// Called for each tag by walk. It returns at once unless dimension indices have been read, the
// manufacturer is one whose frames are tracked this way and the walk has left the frame's item.
// Then it adds one record to dims_ and resets most of the frame state.
void DicomParser::completeFrame() {
  const int vendor = d_.manufacturer;
  if (fr_.dimCount < 1)
    return;
  if (vendor != kMANUFACTURER_CANON && vendor != kMANUFACTURER_BRUKER &&
      vendor != kMANUFACTURER_PHILIPS)
    return;
  if (depth_ > fr_.contentDepth)
    return;
  // Philips ASL: build the missing dimensions from what the frame says.
  bool asl = d_.aslFlags == 16 || d_.aslFlags == 32;
  // For these perfusion files the indices are replaced by four built from the frame: stack
  // position, phase, the label flag and the temporal position. The slice comes first because it
  // has to vary fastest after sorting.
  if (asl && fr_.dimCount >= 2 && fr_.temporalPos > 0 && fr_.inStackPos >= 1) {
    d_.dimensionIndexValues[0] = (uint32_t)fr_.inStackPos;
    d_.dimensionIndexValues[1] = (uint32_t)std::max(d_.phaseNumber, 0);
    d_.dimensionIndexValues[2] = d_.aslFlags == 32 ? 1 : 0;
    d_.dimensionIndexValues[3] = (uint32_t)fr_.temporalPos;
    fr_.dimCount = 4;
    aslGuess_ = true;
  }
  if (fr_.inStackPos > 0) {
    float pos[3];
    // The frame's own position is preferred, and the one from the private sequence is the
    // substitute.
    bool own = !std::isnan(fr_.pos[0]);
    for (int i = 0; i < 3; i++)
      pos[i] = own ? fr_.pos[i] : fr_.secPos[i];
    if (!std::isnan(pos[0])) {
      if (fr_.inStackPos == 1)
        memcpy(firstPos_, pos, sizeof(pos));
      // The maximum grows while the frames are read, so the position of the highest stack number
      // seen so far stays, whatever the order of the frames in the file.
      if (fr_.inStackPos >= maxInStackPos_)
        memcpy(lastPos_, pos, sizeof(pos));
    }
    for (int i = 0; i < 3; i++)
      fr_.pos[i] = fr_.secPos[i] = NAN;
  }
  // The per-frame tables have a fixed size. Stopping here ends the walk before the pixel data is
  // reached.
  if (dims_.size() >= (size_t)kMaxDTI4D) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Too many slices to track dimensions. Only up to %d are supported\n",
            kMaxDTI4D);
    framesOverflow_ = true;
    stop_ = true;
    return;
  }
  TDCMdim rec;
  // Cleared so that the unused indices are 0 in each record and do not affect the sorting.
  memset(&rec, 0, sizeof(rec));
  rec.fileOrder = (int32_t)dims_.size();
  // When the private slice and run numbers exist they replace the file's own indices, again with
  // the slice below the run.
  if (vendor == kMANUFACTURER_PHILIPS && fr_.philipsSliceNumber >= 1 && philips1596_ >= 1) {
    rec.dimIdx[0] = 1;
    rec.dimIdx[1] = (uint32_t)fr_.philipsSliceNumber;
    rec.dimIdx[2] = (uint32_t)philips1596_;
  } else {
    for (int i = 0; i < fr_.dimCount && i < kMaxDims; i++)
      rec.dimIdx[i] = d_.dimensionIndexValues[i];
  }
  rec.triggerDelayTime = (float)d_.triggerTime;
  // A trigger time that is merely the start time of the dynamic scan is no delay: 2.5 times 1000
  // equals a trigger time of 2500, so 0 is stored.
  if (!std::isnan(fr_.dynScanTime) && isSameFloat(1000.0f * fr_.dynScanTime, (float)d_.triggerTime))
    rec.triggerDelayTime = 0;
  rec.TE = fr_.TE;
  rec.intenScale = d_.intensityScale;
  rec.intenIntercept = d_.intensityIntercept;
  rec.intenScalePhilips = d_.intensityScalePhilips;
  rec.RWVScale = (float)d_.rwvScale;
  rec.RWVIntercept = (float)d_.rwvIntercept;
  // V[0] is -1 without a b-value, 2000 for an isotropic frame, and otherwise the b-value; the
  // direction is copied only when that is not 0.
  if (fr_.b >= 0) {
    if (fr_.isotropic) {
      rec.V[0] = 2000;
    } else {
      rec.V[0] = fr_.b;
      if (fr_.b != 0)
        for (int i = 0; i < 3; i++)
          rec.V[i + 1] = fr_.dir[i];
    }
  } else {
    rec.V[0] = -1;
  }
  rec.isPhase = fr_.isPhase;
  rec.isReal = fr_.isReal;
  rec.isImaginary = fr_.isImaginary;
  dims_.push_back(rec);
  // Saved because the frame state is reset next, while postParse still needs the b-value of the
  // last frame.
  lastFrameB_ = fr_.b;
  fr_.b = -1;
  fr_.dir[0] = fr_.dir[1] = fr_.dir[2] = 0;
  fr_.isotropic = false;
  fr_.inStackPos = 0;
  // Closes the frame, so the following tags do not record it again until new index values arrive.
  fr_.dimCount = -1;
  fr_.contentDepth = -1;
}

namespace {
uint32_t crcText(const char *s) { return mz_crc32X((const unsigned char *)s, strlen(s)); }

// Appends src to dest (kDICOMStr bytes) as far as 65 characters allow.
void appendText(char *dest, const char *src) {
  // The copy is limited to the room left in dest with its terminator, so a long text is cut.
  size_t n = strlen(dest);
  if (n < kDICOMStr - 1)
    strncat(dest, src, kDICOMStr - 1 - n);
}
} // namespace

// Derives what depends on several elements. The steps run in this order because later ones build
// on earlier results: counts before volumes, volumes before sorting, and the series keys near the
// end. It is not called after a failed read.
void DicomParser::postParse() {
  const char *path = path_;
  // 1. Bits.
  if (d_.bitsStored < 0)
    d_.isValid = false;
  if (d_.bitsStored == 1) {
    printf("Warning: ");
    printf("1-bit binary DICOMs not supported\n");
  }
  // 2. Encapsulated pixel data.
  if (nFragments_ > 0) {
    // One fragment per frame is accepted with a warning, and so is a single fragment. With other
    // counts it is unclear which fragment belongs to which frame; imageStart is not set then, and
    // the file does not become valid.
    if (nFragments_ == numberOfFrames_ && nFragments_ >= 2 && nFragments_ < kMaxDTI4D) {
      printf("Warning: ");
      printf("Compressed image stored as %d fragments: if conversion fails decompress with "
             "gdcmconv, Osirix, dcmdjpeg or dcmjp2k %s\n",
             nFragments_, path);
      d_.imageStart = (int32_t)firstFragmentOffset_;
    } else if (nFragments_ >= 2) {
      fprintf(stderr, "Error: ");
      fprintf(stderr,
              "Compressed image stored as %d fragments: decompress with gdcmconv, Osirix, "
              "dcmdjpeg or dcmjp2k %s\n",
              nFragments_, path);
    } else {
      d_.imageStart = (int32_t)firstFragmentOffset_;
    }
  } else if (encapsulated_ && d_.imageStart <= 127) {
    printf("Warning: ");
    printf("DICOM violation (contact vendor): compressed image without image fragments, assuming "
           "image offset defined by 0x7FE0,x0010: %s\n",
           path);
    d_.imageStart = (int32_t)encapsulatedOffset_;
  }
  const int vendor = d_.manufacturer;
  // 3-4.
  if (vendor == kMANUFACTURER_GE && d_.trExtraGE > 0)
    d_.TR += d_.trExtraGE;
  if (d_.modality == kMODALITY_PT && petImageIndex_ > 0)
    d_.imageNumber = petImageIndex_;
  // 5. Overlays must match the image.
  if (d_.isHasOverlay) {
    bool ok = !overlayRefused_;
    // An overlay that gives no size is not held against the image; a size that differs, or a
    // refused layout, drops the overlays altogether.
    for (int k = 0; k < kMaxOverlay; k++) {
      if (overlayCols_[k] > 0 && overlayCols_[k] != d_.xyzDim[1])
        ok = false;
      if (overlayRows_[k] > 0 && overlayRows_[k] != d_.xyzDim[2])
        ok = false;
    }
    if (!ok)
      d_.isHasOverlay = false;
  }
  // 6-7. Dates and times.
  if (strlen(acqDateTime_) > 13 && d_.acquisitionDate == 0 && d_.acquisitionTime == 0) {
    // The first eight characters are the date and the rest is the time: 20200131123000.5 gives
    // 20200131 and 123000.5.
    char date[9];
    memcpy(date, acqDateTime_, 8);
    date[8] = 0;
    d_.acquisitionDate = strtod(date, nullptr);
    d_.acquisitionTime = strtod(acqDateTime_ + 8, nullptr);
  }
  // Date and time joined in one number that can be compared: 20200131 and 123000 give
  // 20200131123000.
  d_.dateTime = strtod(d_.studyDate, nullptr) * 1000000.0 + strtod(d_.studyTime, nullptr);
  // 8. Slice counts.
  if (vendor == kMANUFACTURER_PHILIPS && d_.locationsInAcquisition == 0)
    d_.locationsInAcquisition = philipsSliceCount_;
  if (vendor == kMANUFACTURER_GE) {
    int a = d_.locationsInAcquisition;
    if (imagesInAcquisition_ >= 1)
      a = d_.locationsInAcquisition = imagesInAcquisition_;
    int g = locationsGE_;
    if (a >= 1 && g >= 1 && a != g) {
      if (verbosity_ > 0)
        printf("Check number of slices, discrepancy between tags (0020,1002; 0021,104F; "
               "0054,0081) (%d vs %d) %s\n",
               g, a, path);
      // This must come before the spacing replaces the thickness in step 9. A thickness of 3 with
      // a spacing of 1.5 gives r = 2, meaning interpolated slices, and doubles the count g;
      // afterwards the ratio would be 1.
      if (d_.zSpacing != 0) {
        int r = (int)lround(d_.xyzMM[3] / d_.zSpacing);
        if (r > 1) {
          d_.interp3D = r;
          g *= r;
        }
      }
      if (isGEB0Map_)
        d_.isDerived = d_.isRealIsPhaseMapHz = d_.isHasReal = (g >= d_.imageNumber);
      // The smaller count becomes the number of locations, and the larger is kept as the maximum.
      if (g < a) {
        d_.locationsInAcquisitionMax = a;
        d_.locationsInAcquisition = g;
      } else {
        d_.locationsInAcquisitionMax = g;
      }
    }
    if (d_.locationsInAcquisition == 0)
      d_.locationsInAcquisition = g;
  }
  // 9-10.
  if (d_.zSpacing > 0)
    d_.xyzMM[3] = d_.zSpacing;
  // More positions than frames were reported, so the thickness in the file is doubtful and the
  // user is told.
  if (vendor == kMANUFACTURER_PHILIPS && d_.xyzDim[3] < positionCount_) {
    d_.CSA.numDti = d_.xyzDim[3];
    printf("Please check slice thicknesses: Philips R3.2.2 bug can disrupt estimation (%d "
           "positions reported for %d slices)\n",
           positionCount_, d_.xyzDim[3]);
  }
  // 11. Validity.
  if (d_.imageStart > 144 && d_.xyzDim[1] > 1 && d_.xyzDim[2] > 1)
    d_.isValid = true;
  // Repeated because the step above may have set the file valid again after step 1 had refused it.
  if (d_.bitsStored < 0)
    d_.isValid = false;
  // Comes after the validity test because the grid can still be refused, and before the voxel
  // sizes are checked because it sets the slice distance.
  if (isRtDose_ && d_.isValid)
    placeDoseGrid();
  // 12. Voxel sizes.
  const float eps = 1.1920929e-7f;
  // If just one of the in-plane sizes is given, the pixel is taken as square.
  if (d_.xyzMM[1] > eps && d_.xyzMM[2] < eps) {
    printf("Please check voxel size\n");
    d_.xyzMM[2] = d_.xyzMM[1];
  } else if (d_.xyzMM[2] > eps && d_.xyzMM[1] < eps) {
    printf("Please check voxel size\n");
    d_.xyzMM[1] = d_.xyzMM[2];
  }
  // The last resort of 1 keeps the slice size from being 0.
  if (d_.xyzMM[3] < eps) {
    printf("Unable to determine slice thickness: please check voxel size\n");
    d_.xyzMM[3] = 1;
  }
  // 13-14.
  if (isPalette_) {
    d_.isValid = false;
    d_.isDerived = true;
    printf("Warning: ");
    printf("Photometric Interpretation 'PALETTE COLOR' not supported\n");
  }
  if (d_.compressionScheme == kCOMPRESS_BASELINE_JPEG && d_.bitsAllocated > 8) {
    fprintf(stderr, "Error: ");
    fprintf(stderr,
            "Unable to decode %d-bit images with Transfer Syntax 1.2.840.10008.1.2.4.51, "
            "decompress with dcmdjpg or gdcmconv\n",
            d_.bitsAllocated);
    d_.isValid = false;
  }
  // 15-16. Mosaic size.
  if (isMosaic_ && d_.CSA.mosaicSlices < 1 && siemensMosaicCount_ < 1 && !isInterpolated_) {
    // A tile is as large as the acquisition matrix. An image of 384 x 384 with a 64 x 64 matrix
    // holds 6 x 6 = 36 tiles. The guess needs exact division and more than two tiles in each
    // direction; it is an upper bound because the last tiles may be empty.
    int p = d_.phaseEncodingLines, f = frequencyLines_;
    if (p > 0 && f > 0 && d_.xyzDim[1] % f == 0 && d_.xyzDim[1] / f > 2 && d_.xyzDim[2] % p == 0 &&
        d_.xyzDim[2] / p > 2) {
      int guess = (d_.xyzDim[1] / f) * (d_.xyzDim[2] / p);
      printf("Warning: ");
      printf("Guessing this is a mosaic up to %d slices (issue 337).\n", guess);
      if (d_.CSA.mosaicSlices < 1)
        d_.CSA.mosaicSlices = guess;
    }
  } else if (siemensMosaicCount_ > 1 && d_.CSA.mosaicSlices < 1) {
    d_.CSA.mosaicSlices = siemensMosaicCount_;
  }
  if (d_.isXA)
    d_.manufacturer = kMANUFACTURER_SIEMENS;
  if (d_.manufacturer == kMANUFACTURER_SIEMENS && isMosaic_ && d_.CSA.mosaicSlices < 1) {
    // Without a slice count a square tile with the number of phase-encoding steps is tried: 384 /
    // 64 gives 6 per side and 36 slices. If that does not divide evenly, -1 marks the count as
    // unknown for this software generation.
    int s = d_.phaseEncodingSteps;
    if (s > 0 && d_.xyzDim[1] % s == 0 && d_.xyzDim[2] % s == 0) {
      d_.CSA.mosaicSlices = (d_.xyzDim[1] / s) * (d_.xyzDim[2] / s);
      printf("Warning: ");
      printf("Mosaic inferred without CSA header (check number of slices and spatial "
             "orientation)\n");
    }
    if (d_.isXA && d_.CSA.mosaicSlices < 1)
      d_.CSA.mosaicSlices = -1;
  }
  if (!d_.isXA && isMosaic_ && d_.CSA.mosaicSlices < 1) {
    printf("Warning: ");
    printf("0008,0008=MOSAIC but number of slices not specified: %s\n", path);
  }
  // 17.
  if (d_.manufacturer == kMANUFACTURER_SIEMENS && d_.CSA.dtiV[1] < -1 && d_.CSA.dtiV[2] < -1 &&
      d_.CSA.dtiV[3] < -1)
    d_.CSA.dtiV[0] = 0;
  // 18. Protocol name fall-backs.
  if (d_.protocolName[0] == 0 && strlen(d_.seriesDescription) > 1)
    strcpy(d_.protocolName, d_.seriesDescription);
  // Comes after the fall-back to the series description, so a name taken from there gets the
  // suffix as well.
  if (strlen(d_.protocolName) > 1 && isMoCo_)
    appendText(d_.protocolName, "_MoCo");
  if (d_.protocolName[0] == 0 && d_.manufacturer != kMANUFACTURER_SIEMENS &&
      strlen(d_.sequenceName) > 1)
    strcpy(d_.protocolName, d_.sequenceName);
  // 19. Frame count into slices and volumes.
  if (numberOfFrames_ == 0)
    numberOfFrames_ = d_.xyzDim[3];
  // Divides the frames into volumes: 120 frames with 30 slices become 4 volumes of 30. The private
  // slice count is tried first, then the number of dynamics.
  int n = philipsSliceCount_;
  if (d_.manufacturer == kMANUFACTURER_PHILIPS && n >= 1 && d_.xyzDim[3] % n == 0) {
    d_.xyzDim[4] = d_.xyzDim[3] / n;
    d_.xyzDim[3] = n;
  } else if (philipsDynamics_ > 1 && d_.xyzDim[4] <= 1 && d_.xyzDim[3] > 1 &&
             d_.xyzDim[3] % philipsDynamics_ == 0) {
    d_.xyzDim[3] /= philipsDynamics_;
    d_.xyzDim[4] = philipsDynamics_;
  }
  // The highest stack position is used when the steps above have not produced several volumes.
  if (maxInStackPos_ > 1 && d_.xyzDim[4] < 2 && d_.xyzDim[3] > 1 &&
      d_.xyzDim[3] % maxInStackPos_ == 0) {
    d_.xyzDim[4] = d_.xyzDim[3] / maxInStackPos_;
    d_.xyzDim[3] = maxInStackPos_;
  }
  // 20.
  if (!std::isnan(firstPos_[0])) {
    // Positions chosen by stack number replace those in file order, because the frames in the file
    // need not start at the first slice.
    for (int i = 0; i < 3; i++)
      d_.patientPosition[i + 1] = firstPos_[i];
    if (!std::isnan(lastPos_[0]))
      for (int i = 0; i < 3; i++)
        d_.patientPositionLast[i + 1] = lastPos_[i];
  }
  // 21.
  if (numberOfFrames_ > 1 && philipsSliceCount_ > 0 && d_.manufacturer == kMANUFACTURER_PHILIPS &&
      numberOfFrames_ % philipsSliceCount_ != 0) {
    printf("Warning: ");
    printf("Number of frames (%d) not divisible by locations in acquisition (2001,1018) %d (issue "
           "515)\n",
           numberOfFrames_, philipsSliceCount_);
    d_.xyzDim[0] = numberOfFrames_;
    // The division drops the remainder: 100 frames with 30 slices count as 3 volumes, while
    // xyzDim[0] keeps the 100. The volumes have to be computed before the slice count overwrites
    // the frames.
    d_.xyzDim[4] = d_.xyzDim[3] / philipsSliceCount_;
    d_.xyzDim[3] = philipsSliceCount_;
  }
  // 22.
  if (fr_.b >= 0 && d_.CSA.numDti == 0) {
    // A b-value still in the frame state was not taken up by a frame record and thus describes the
    // file as a whole.
    d_.CSA.dtiV[0] = fr_.b;
    d_.CSA.numDti = 1;
  }
  // 23. Summary.
  if (verbosity_ > 0) {
    printf("DICOM file: %s\n", path);
    printf(" patient position (0020,0032)\t%g\t%g\t%g\n", d_.patientPosition[1],
           d_.patientPosition[2], d_.patientPosition[3]);
    if (!std::isnan(d_.patientPositionLast[1]))
      printf(" patient position end (0020,0032)\t%g\t%g\t%g\n", d_.patientPositionLast[1],
             d_.patientPositionLast[2], d_.patientPositionLast[3]);
    printf(" orient (0020,0037)\t%g\t%g\t%g\t%g\t%g\t%g\n", d_.orient[1], d_.orient[2],
           d_.orient[3], d_.orient[4], d_.orient[5], d_.orient[6]);
    printf(" acq %d img %d ser %ld dim %dx%dx%dx%d mm %gx%gx%g offset %d loc %d valid %d ph %d "
           "mag %d nDTI %d 3d %d bits %d littleEndian %d echo %d coilCRC %d TE %g TR %g\n",
           d_.acquisitionNumber, d_.imageNumber, (long)d_.seriesNumber, d_.xyzDim[1], d_.xyzDim[2],
           d_.xyzDim[3], d_.xyzDim[4], d_.xyzMM[1], d_.xyzMM[2], d_.xyzMM[3], d_.imageStart,
           d_.locationsInAcquisition, d_.isValid, d_.isHasPhase, d_.isHasMagnitude, d_.CSA.numDti,
           d_.is3DAcq, d_.bitsAllocated, d_.isLittleEndian, d_.echoNumber, (int)d_.coilCrc, d_.TE,
           d_.TR);
    if (d_.CSA.dtiV[0] > 0)
      printf(" DWI bxyz %g %g %g %g\n", d_.CSA.dtiV[0], d_.CSA.dtiV[1], d_.CSA.dtiV[2],
             d_.CSA.dtiV[3]);
  }
  // 24. Rank frames along the slice normal when no dimension records exist.
  if (numberOfFrames_ > 1 && dims_.empty() && projected_.size() == (size_t)numberOfFrames_) {
    std::vector<TFloatIndex> sorted = projected_;
    qsort(sorted.data(), sorted.size(), sizeof(TFloatIndex), fcmp);
    dims_.assign(sorted.size(), TDCMdim());
    for (size_t i = 0; i < dims_.size(); i++) {
      memset(&dims_[i], 0, sizeof(TDCMdim));
      dims_[i].fileOrder = (int32_t)i;
    }
    // Turns the sorted list into a rank per frame. Distances 10, 0 and 5 sort to frames 1, 2, 0,
    // so frames 0, 1, 2 get ranks 2, 0, 1, and sortFrames can order them like indices from the
    // file.
    for (size_t r = 0; r < sorted.size(); r++)
      dims_[(size_t)sorted[r].index].dimIdx[0] = (uint32_t)r;
    // First and last position become those at the two ends along the normal, to match the new
    // order.
    for (int i = 0; i < 3; i++) {
      d_.patientPosition[i + 1] = cornerFirst_[i];
      d_.patientPositionLast[i + 1] = cornerLast_[i];
    }
  }
  // 25-26.
  if (d_.echoTrainLength == 0 && philips1013_ != 0)
    d_.echoTrainLength = philips1013_;
  if (d_.manufacturer == kMANUFACTURER_PHILIPS && d_.is3DAcq && d_.xyzDim[4] > 1 &&
      d_.echoTrainLength > 1 && maxDynTime_ > minDynTime_) {
    // The start times of the first and last volume span one interval less than there are volumes:
    // 18 between them with 10 volumes gives 18 / 9 * 1000 = 2000 ms.
    float tr = (maxDynTime_ - minDynTime_) / (float)(d_.xyzDim[4] - 1) * 1000.0f;
    if (fabsf(tr - d_.TR) > 0.001f) {
      printf("Warning: ");
      printf("Assuming TR = %gms, not 0018,0080 = %gms (see issue 369)\n", tr, d_.TR);
      d_.TR = tr;
    }
  }
  // 27. Sort the frame records into the per-volume tables.
  if (dims_.size() > 1)
    sortFrames();
  // 28.
  if (d_.CSA.numDti > kMaxDTI4D - 1) {
    fprintf(stderr, "Error: ");
    fprintf(stderr,
            "Unable to convert DTI [recompile with increased kMaxDTI4D] detected=%d, max = %d\n",
            d_.CSA.numDti, kMaxDTI4D);
    d_.CSA.numDti = 0;
  }
  // A direction was read, so at least one diffusion entry has to be counted.
  if (sawDirection_ && d_.CSA.numDti < 1)
    d_.CSA.numDti = 1;
  // 29.
  if (d_.isValid && d_.imageNumber == 0) {
    printf("Warning: ");
    printf("Instance number (0020,0013) not found: %s\n", path);
    // Widened to 64 bits first, since the magnitude of the smallest 32-bit number does not fit 32
    // bits. The result is a number from 1 up that stays the same when the file is read again.
    long long crc = (int32_t)d_.instanceUidCrc;
    d_.imageNumber = (int32_t)(llabs(crc) % 2147483647LL);
    if (d_.imageNumber == 0)
      d_.imageNumber = 1;
  }
  // 30. Series regrouping.
  if (d_.manufacturer == kMANUFACTURER_PHILIPS && dims_.empty() && d_.seriesNumber > 99999 &&
      philips1412_ > 0)
    d_.seriesNumber += 1000 * (int64_t)philips1412_;
  if (d_.manufacturer == kMANUFACTURER_SIEMENS && contains(d_.sequenceName, "fldyn3d1")) {
    d_.isStackableSeries = true;
    // The files of several series are joined, so the series number is worked into the image number
    // to keep the images apart: series 5, image 3 becomes 5003. Study identifier and protocol name
    // take the place of the series key.
    d_.imageNumber += 1000 * (int32_t)(uint32_t)(d_.seriesNumber & 0xFFFFFFFF);
    strcpy(d_.seriesInstanceUID, d_.studyInstanceUID);
    d_.seriesUidCrc = crcText(d_.protocolName);
  }
  // 31.
  if (!std::isnan(fr_.dynScanTime) && isSameFloat(1000.0f * fr_.dynScanTime, (float)d_.triggerTime))
    d_.triggerTime = 0;
  if (d_.phaseNumber > 0)
    d_.triggerTime = 0;
  // 32.
  if (d_.isXA && d_.xyzDim[3] == 1 && d_.xyzDim[4] <= 1 && strlen(seriesTime_) >= 2) {
    d_.isStackableSeries = true;
    // Single-slice files of this kind are joined by their series time, with the image numbers kept
    // apart in the same way.
    d_.imageNumber += 1000 * (int32_t)(uint32_t)(d_.seriesNumber & 0xFFFFFFFF);
    strcpy(d_.seriesInstanceUID, seriesTime_);
    d_.seriesUidCrc = crcText(seriesTime_);
  }
  // 33. Canon/Toshiba diffusion direction from the image comments.
  float frameB = fr_.b >= 0 ? fr_.b : lastFrameB_;
  if ((d_.manufacturer == kMANUFACTURER_CANON || d_.manufacturer == kMANUFACTURER_TOSHIBA) &&
      frameB > 0) {
    char key[32];
    // Looks for the b-value with an opening bracket in the comments. For "b=1000(0.1,0.2,0.3)" the
    // rest is cleared of other characters, and the first two components change places, so the
    // entry becomes 1000, 0.2, 0.1, 0.3.
    snprintf(key, sizeof(key), "b=%ld(", lround(frameB));
    const char *at = strstr(d_.imageComments, key);
    if (at) {
      char rest[kDICOMStrLarge];
      snprintf(rest, sizeof(rest), "%s", at + strlen(key));
      for (char *c = rest; *c; c++)
        if (!isdigit((unsigned char)*c) && *c != '-' && *c != '.')
          *c = ' ';
      float f[4] = {0, 0, 0, 0};
      dcmMultiFloat((int)strlen(rest), rest, 3, f);
      d_.CSA.dtiV[0] = frameB;
      d_.CSA.dtiV[1] = f[2];
      d_.CSA.dtiV[2] = f[1];
      d_.CSA.dtiV[3] = f[3];
      d_.CSA.numDti = 1;
      d_.manufacturer = kMANUFACTURER_CANON;
    }
  }
  // 34.
  if (isDicomAnon_ && isMatlab_) {
    // The series identifier of such files may be scrambled, so the study date and time stand in
    // for it.
    char uid[kDICOMStr] = "";
    strcpy(uid, d_.studyDate);
    appendText(uid, d_.studyTime);
    strcpy(d_.seriesInstanceUID, uid);
    d_.seriesUidCrc = crcText(uid);
  }
  // 35.
  if (d_.manufacturer == kMANUFACTURER_SIEMENS && contains(d_.sequenceName, "fl2d1"))
    d_.isLocalizer = true;
  // 36. GE EPI refinement.
  if (d_.manufacturer == kMANUFACTURER_GE) {
    // The tests build on each other: 3 becomes 4, 5 or 6 here, then 5 at odd temporal positions
    // becomes 7, and 6 at even ones becomes 8. Variants 7 and 8 move to a series number of their
    // own, and 4, 7 and 8 have their polarity reversed.
    if (d_.epiVersionGE == 3 && ge10B3_ >= 1 && ge10B3_ <= 3)
      d_.epiVersionGE = 3 + ge10B3_;
    if (d_.epiVersionGE == 5 && fr_.temporalPos > 0 && fr_.temporalPos % 2 == 1)
      d_.epiVersionGE = 7;
    if (d_.epiVersionGE == 6 && fr_.temporalPos > 0 && fr_.temporalPos % 2 == 0)
      d_.epiVersionGE = 8;
    if (d_.epiVersionGE == 7 || d_.epiVersionGE == 8)
      d_.seriesNumber += 1000;
    if (d_.epiVersionGE == 4 || d_.epiVersionGE == 7 || d_.epiVersionGE == 8) {
      if (d_.phasePolarityFlag == 0)
        d_.phasePolarityFlag = 4;
      else if (d_.phasePolarityFlag == 4)
        d_.phasePolarityFlag = 0;
    }
  }
  // 37-38.
  if (d_.manufacturer == kMANUFACTURER_UIH && contains(d_.sequenceName, "gre_fsp"))
    d_.echoTrainLength = 0;
  if (isInterpolated_ && !d_.isLocalizer && d_.imageNumber < 2) {
    printf("Warning: ");
    printf("interpolated protocol '%s' may be unsuitable for dwidenoise/mrdegibbs. %s\n",
           d_.protocolName, path);
  }
  // 39. Own dimension keys after the file's.
  int k = (int)dims_.size();
  // The upper four keys are taken from run number, instance checksum, echo number and series
  // identifier. The start at max(4, k) means that a file with eight or more frame records gets
  // none of them.
  for (int i = std::max(4, k); i < 8; i++) {
    if (i == 4 && d_.rawDataRunNumber >= 1)
      d_.dimensionIndexValues[4] = (uint32_t)d_.rawDataRunNumber;
    if (i == 5)
      d_.dimensionIndexValues[5] = d_.instanceUidCrc;
    if (i == 6)
      d_.dimensionIndexValues[6] = (uint32_t)d_.echoNumber;
    if (i == 7)
      d_.dimensionIndexValues[7] = crcText(d_.seriesInstanceUID);
  }
  // 40. Series key.
  if (d_.isValid && d_.seriesUidCrc == 0) {
    // Without a series identifier the series number serves as the key. If that is missing as well,
    // the key is 1 and the number is made from the checksum.
    if (d_.seriesNumber >= 1) {
      d_.seriesUidCrc = (uint32_t)d_.seriesNumber;
    } else {
      d_.seriesUidCrc = 1;
      d_.seriesNumber = crcText(d_.seriesInstanceUID);
    }
  } else if (d_.seriesNumber < 1) {
    d_.seriesNumber = crcText(d_.seriesInstanceUID);
  }
  // 41.
  getFileName(d_.imageBaseName, path);
  // The factor from the text only replaces a smaller one, so a larger value found elsewhere stays.
  if (siemensTextMultiBand_ > d_.CSA.multiBandFactor)
    d_.CSA.multiBandFactor = siemensTextMultiBand_;
  // 42-43.
  bool noDir = d_.CSA.dtiV[1] == 0 && d_.CSA.dtiV[2] == 0 && d_.CSA.dtiV[3] == 0;
  if (d_.manufacturer == kMANUFACTURER_GE && isAnonDate_ && d_.CSA.dtiV[0] != 0 && noDir) {
    printf("Warning: ");
    printf("GE DWI vectors may have been removed by Neologica DICOM Anonymizer Pro (Issue 542)\n");
  }
  // A diffusion-weighted image without a direction gets a run number of at least 65536, which
  // separates it from images that have one.
  int runMarker = (d_.CSA.dtiV[0] != 0 && noDir) ? 65536 : philips1413_;
  d_.phaseNumber = std::max(d_.phaseNumber, philips1412_);
  d_.rawDataRunNumber = std::max(d_.rawDataRunNumber, std::max(fr_.temporalPos, runMarker));
  if (d_.manufacturer == kMANUFACTURER_PHILIPS && d_.rawDataRunNumber < 0 && lastDimCount_ >= 1 &&
      d_.dimensionIndexValues[lastDimCount_ - 1] != 0)
    d_.rawDataRunNumber = (int32_t)d_.dimensionIndexValues[lastDimCount_ - 1];
  // Overrides the run number worked out above, because this element numbers the runs directly.
  if (philips1596_ > 0) {
    d_.rawDataRunNumber = philips1596_;
    d_.phaseNumber = 0;
  }
  // 44.
  if (sawDirection_)
    d_.isVectorFromBMatrix = false;
}

// Formats the reason, cut to 255 characters, and makes the file invalid. It does not leave the
// caller, which has to return itself.
void DicomParser::refuseDoseGrid(const char *fmt, ...) {
  char why[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, sizeof(why), fmt, ap);
  va_end(ap);
  fprintf(stderr, "Error: ");
  fprintf(stderr, "RT dose %s: not converted %s\n", why, path_);
  d_.isValid = false;
}

// An RT dose grid is one file whose frames lie along the plane's normal at
// the offsets of (3004,000C) from the first frame, and whose stored values
// times the Dose Grid Scaling (3004,000E) are the doses. The scaling joins
// the rescale slope; evenly spaced frames (each within the 0.2 mm the series
// assembly allows between slices) get that spacing and the last frame's
// position, which orients the slice axis. A grid the volume cannot hold is
// refused rather than placed 1 mm apart.
void DicomParser::placeDoseGrid() {
  // Written as !(x > 0) so that NaN fails too; infinity needs the separate test.
  if (!haveDoseScaling_ || !(doseScaling_ > 0) || !std::isfinite(doseScaling_)) {
    refuseDoseGrid("without a positive Dose Grid Scaling (3004,000E)");
    return;
  }
  // Both parts are scaled, because the dose is (stored * slope + intercept) * scaling.
  d_.intensityScale *= doseScaling_;
  d_.intensityIntercept *= doseScaling_;
  const int frames = d_.xyzDim[3];
  // A single plane has no distance between frames, so the offsets are not needed.
  if (frames < 2)
    return;
  // As many values as the text could hold, unparsed ones left NaN.
  std::vector<float> offsets(gridOffsets_.size() + 2, NAN);
  dcmMultiFloat((int)gridOffsets_.size(), gridOffsets_.c_str(), (int)gridOffsets_.size() + 1,
                offsets.data());
  // The values start at index 1, and the first NaN marks the end of what was parsed; the last
  // element is never reached by the parser and stops the count.
  int count = 0;
  while (count + 1 < (int)offsets.size() && !std::isnan(offsets[count + 1]))
    count++;
  if (count != frames) {
    refuseDoseGrid("of %d frames with %d values in its Grid Frame Offset Vector (3004,000C)",
                   frames, count);
    return;
  }
  const float *off = offsets.data() + 1;
  // The step is the mean distance, and each frame is compared with an even line from the first
  // one. Offsets 0, 2.5, 5 give a span of 5 and a step of 2.5. A negative step is allowed for
  // grids that run the other way.
  const double span = (double)off[frames - 1] - off[0], step = span / (frames - 1);
  bool even = std::fabs(step) > 1e-4;
  for (int i = 1; i < frames && even; i++)
    even = std::fabs((double)off[i] - off[0] - step * i) <= 0.2;
  if (!even) {
    refuseDoseGrid("frames not evenly spaced by their Grid Frame Offset Vector (3004,000C) (%g "
                   "to %g mm)",
                   off[0], off[frames - 1]);
    return;
  }
  d_.xyzMM[3] = (float)std::fabs(step);
  const vec3 &n = sliceNormal_;
  const double length =
      std::sqrt((double)n.v[0] * n.v[0] + (double)n.v[1] * n.v[1] + (double)n.v[2] * n.v[2]);
  // Without a usable normal or first position the spacing is still set, and just the last position
  // stays unknown.
  if (!haveOrient_ || !(length > 0) || std::isnan(d_.patientPosition[1]))
    return;
  // The span keeps its sign, which decides the direction of the slice axis: from z = 10 with
  // normal (0,0,1) a span of 5 ends at 15, and one of -5 ends at 5.
  for (int i = 0; i < 3; i++)
    d_.patientPositionLast[i + 1] = (float)(d_.patientPosition[i + 1] + span * n.v[i] / length);
}

// Finds out which indices vary, sorts the records so that the slices of a volume lie together, and
// fills the caller's tables in the new order. It relies on postParse having divided the frames
// into slices and volumes.
void DicomParser::sortFrames() {
  strcpy(d_.imageType, firstImageType_);
  int nRec = (int)dims_.size();
  // If records and frames do not match in number, an order would refer to the wrong frames, so the
  // tables stay as they were.
  if (nRec != numberOfFrames_)
    return;
  uint32_t lo[kMaxDims], hi[kMaxDims];
  for (int j = 0; j < kMaxDims; j++) {
    lo[j] = hi[j] = dims_[0].dimIdx[j];
    for (const TDCMdim &r : dims_) {
      lo[j] = std::min(lo[j], r.dimIdx[j]);
      hi[j] = std::max(hi[j], r.dimIdx[j]);
    }
  }
  int r = -1, nVarying = 0;
  if (verbosity_ > 1)
    printf(" DimensionIndexValues (0020,9157), dimensions with variability:\n");
  for (int j = 0; j < kMaxDims; j++) {
    if (lo[j] == hi[j])
      continue;
    // Keeps the last varying index, so r ends as the highest one, or -1 when none varies.
    r = j;
    nVarying++;
    if (verbosity_ > 1)
      printf(" Dimension %d Range: %d..%d\n", j, (int)lo[j], (int)hi[j]);
  }
  int s = 0;
  // s is the index that counts the position in the stack; without such a pointer it stays 0.
  if (nDimPointers_ >= 2)
    for (int j = 1; j < nDimPointers_ && j < 8; j++)
      if (dimPointers_[j] == T(0x0020, 0x9057))
        s = j;
  if (d_.manufacturer == kMANUFACTURER_CANON && nVarying == 1 && d_.xyzDim[4] > 1) {
    printf("Invalid enhanced DICOM created by Canon: Only single dimension in "
           "DimensionIndexValues (0020,9157) varies, for 4D file (e.g. BOTH space and time "
           "should vary)\n");
    printf("%d %d\n", s, r);
    uint32_t count = 0;
    // Rebuilds the missing volume index by counting how often the stack position returns to 1:
    // positions 1, 2, 3, 1, 2, 3 give 1, 1, 1, 2, 2, 2. The count goes into a column other than s.
    for (TDCMdim &rec : dims_) {
      if (rec.dimIdx[s] == 1)
        count++;
      rec.dimIdx[s == 0 ? 1 : 0] = count;
    }
    // The new index stands in column 1, above the slice in column 0, so r has to rise for the
    // comparison below to see it.
    if (s == 0)
      r++;
  }
  if (aslGuess_) {
    printf("Warning: ");
    printf("Guessing temporal order for Philips enhanced DICOM ASL (issue 532).\n");
  }
  // The slice has to vary fastest. If its index is below the highest varying one, the order in
  // which high indices weigh most does that; otherwise the reversed order is needed.
  qsort(dims_.data(), dims_.size(), sizeof(TDCMdim), s < r ? compareTDCMdim : compareTDCMdimRev);
  d_.isScaleVaries = false;
  for (int k = 0; k < nRec && k < kMaxDTI4D; k++) {
    const TDCMdim &rec = dims_[k];
    // Entry k names the frame of the file that belongs at place k of the output. The scaling
    // tables follow the same order, so they fit the image after its planes have been permuted.
    dti4D_->sliceOrder[k] = rec.fileOrder;
    dti4D_->intenScale[k] = rec.intenScale;
    dti4D_->intenIntercept[k] = rec.intenIntercept;
    dti4D_->intenScalePhilips[k] = rec.intenScalePhilips;
    dti4D_->RWVScale[k] = rec.RWVScale;
    dti4D_->RWVIntercept[k] = rec.RWVIntercept;
    if (rec.intenIntercept != dims_[0].intenIntercept || rec.intenScale != dims_[0].intenScale ||
        rec.intenScalePhilips != dims_[0].intenScalePhilips)
      d_.isScaleVaries = true;
  }
  int nVol = d_.xyzDim[4];
  bool skip = d_.manufacturer == kMANUFACTURER_BRUKER && d_.isDiffusion;
  if (!skip && nVol >= 2 && nVol <= kMaxDTI4D - 1) {
    for (int v = 0; v < nVol; v++) {
      // After sorting, a volume begins at a multiple of the slice count, and its first record
      // stands for the whole volume: with 30 slices, volume 2 uses record 60.
      int64_t idx = (int64_t)v * d_.xyzDim[3];
      if (idx < 0 || idx >= nRec)
        break; // fewer records than volumes claim
      const TDCMdim &rec = dims_[(size_t)idx];
      dti4D_->TE[v] = rec.TE;
      dti4D_->triggerDelayTime[v] = rec.triggerDelayTime;
      dti4D_->isPhase[v] = rec.isPhase;
      dti4D_->isReal[v] = rec.isReal;
      dti4D_->isImaginary[v] = rec.isImaginary;
      for (int i = 0; i < 4; i++)
        dti4D_->S[v].V[i] = rec.V[i];
      // An echo time that was not given does not count as different, hence the test against 0.
      if (!isSameFloatGE(rec.TE, 0.0f) && !isSameFloatGE(rec.TE, d_.TE)) {
        d_.isVolumeParamsVary = true;
        d_.isMultiEcho = true;
      }
      if (rec.triggerDelayTime != (float)d_.triggerTime)
        d_.isVolumeParamsVary = true;
      // The image type is compared with that of the last record, so a mix of, say, magnitude and
      // phase volumes shows in at least one of them.
      const TDCMdim &lastRec = dims_.back();
      if (rec.isPhase != lastRec.isPhase || rec.isReal != lastRec.isReal ||
          rec.isImaginary != lastRec.isImaginary)
        d_.isVolumeParamsVary = true;
    }
    if (verbosity_ > 0 && d_.isVolumeParamsVary) {
      printf("Parameters vary across 3D volumes packed in single DICOM file:\n");
      for (int v = 0; v < nVol; v++) {
        int64_t idx = (int64_t)v * d_.xyzDim[3];
        if (idx >= nRec)
          break;
        const TDCMdim &rec = dims_[(size_t)idx];
        printf(" %d TE=%g Slope=%g Inter=%g PhilipsScale=%g Phase=%d\n", v, rec.TE, rec.intenScale,
               rec.intenIntercept, rec.intenScalePhilips, rec.isPhase);
      }
    }
  }
  // The slice distance can be taken from the two end positions when the file gave no spacing: 87
  // mm between the first and last of 30 slices gives 87 / 29 = 3 mm. Differences up to 0.0001 are
  // ignored.
  if (d_.xyzDim[3] == maxInStackPos_ && maxInStackPos_ > 1 && d_.zSpacing <= 0) {
    float dx = d_.patientPosition[1] - d_.patientPositionLast[1];
    float dy = d_.patientPosition[2] - d_.patientPositionLast[2];
    float dz = d_.patientPosition[3] - d_.patientPositionLast[3];
    float dist = sqrtf(dx * dx + dy * dy + dz * dz) / (float)(d_.xyzDim[3] - 1);
    if (dist > 0 && fabsf(dist - d_.xyzMM[3]) > 0.0001f)
      d_.xyzMM[3] = dist;
  }
}

// Prints one line per element: tag, length and offset indented by the nesting depth, then the
// value as far as its type is known. It is called after the element has been handled.
void DicomParser::dumpElement(uint32_t group, uint32_t element, uint32_t len, int64_t valueOffset,
                              const unsigned char *vr, const unsigned char *v, bool inWindow) {
  char head[256];
  int n = snprintf(head, sizeof(head), "%*c%04x,%04x %u@%ld ", depth_ + 1, ' ', group, element, len,
                   (long)valueOffset);
  if (vr && d_.isExplicitVR && n < (int)sizeof(head) - 4)
    n += snprintf(head + n, sizeof(head) - (size_t)n, "%c%c ", vr[0], vr[1]);
  // Cuts the indented head to 65 characters, which limits deep nesting.
  if (n > 65)
    head[65] = 0;
  std::string value;
  auto isVR = [&](const char *code) { return vr && vr[0] == code[0] && vr[1] == code[1]; };
  if (inWindow && v) {
    const bool le = d_.isLittleEndian;
    char num[64] = "";
    if (isVR("FD") && len >= 8)
      snprintf(num, sizeof(num), "%g", dcmFloatDouble(len, v, le));
    else if (isVR("FL") && len >= 4)
      snprintf(num, sizeof(num), "%g", dcmFloat((int)len, v, le));
    else if (isVR("SS") && len >= 2)
      snprintf(num, sizeof(num), "%d", (int16_t)dcmInt(2, v, le));
    else if (isVR("SL") && len >= 4)
      snprintf(num, sizeof(num), "%d", (int32_t)dcmInt(4, v, le));
    else if ((isVR("US") || isVR("UL")) && len >= 2)
      snprintf(num, sizeof(num), "%u", (unsigned)dcmInt((int)len, v, le));
    value = num;
    if (value.empty() && len > 128) {
      value = "<" + std::to_string(len) + " bytes>";
    } else if (value.empty()) {
      static const char *const kText[] = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO",
                                          "LT", "PN", "SH", "ST", "TM", "UI", "UT"};
      // Implicit files do not give a type, so a value of 13 to 128 bytes is tried as text.
      bool isText = !d_.isExplicitVR && len >= 13 && len <= 128;
      for (const char *t : kText)
        if (isVR(t))
          isText = true;
      if (isText) {
        for (uint32_t i = 0; i < len && v[i]; i++) {
          unsigned char c = v[i];
          // Control characters, non-ASCII bytes and a set of special characters are shown as
          // underscores, so binary data cannot disturb the terminal.
          bool bad = c < 32 || c > 127 || strchr("<>?:\"*\\/|", c);
          value.push_back(bad ? '_' : (char)c);
        }
      }
    }
  } else if (len > 128) {
    value = "<" + std::to_string(len) + " bytes>";
  }
  printf("%s%s\n", head, value.c_str());
}

} // namespace

// Compares from index 7 down to 0, so the highest index weighs most and index 0 varies fastest in
// the sorted order: (1,1), (2,1), (1,2). The values are unsigned, so they are compared and not
// subtracted.
int compareTDCMdim(const void *a, const void *b) {
  const TDCMdim *x = static_cast<const TDCMdim *>(a), *y = static_cast<const TDCMdim *>(b);
  for (int i = 7; i >= 0; i--) {
    if (x->dimIdx[i] < y->dimIdx[i])
      return -1;
    if (x->dimIdx[i] > y->dimIdx[i])
      return 1;
  }
  return 0;
}

// The opposite weighting, with index 0 the most significant: the same records sort as (1,1),
// (1,2), (2,1). It suits files whose slice index is the last one that varies.
int compareTDCMdimRev(const void *a, const void *b) {
  const TDCMdim *x = static_cast<const TDCMdim *>(a), *y = static_cast<const TDCMdim *>(b);
  for (int i = 0; i < 8; i++) {
    if (x->dimIdx[i] < y->dimIdx[i])
      return -1;
    if (x->dimIdx[i] > y->dimIdx[i])
      return 1;
  }
  return 0;
}

void setDefaultPrefs(TDCMprefs *prefs) {
  prefs->verbosity = 0;
  prefs->compressFlag = 0;
  prefs->isIgnoreTriggerTimes = 0;
}

// The preferences are copied, but path and dti4D are kept as pointers and have to stay valid
// during the call.
TDICOMdata readDICOMx(const char *path, TDCMprefs *prefs, TDTI4D *dti4D) {
  DicomParser parser(path, *prefs, dti4D);
  return parser.run();
}

// Trigger times stay in use here, since the defaults are set first and just two fields are
// changed.
TDICOMdata readDICOMv(const char *path, int verbosity, int compressFlag, TDTI4D *dti4D) {
  TDCMprefs prefs;
  setDefaultPrefs(&prefs);
  prefs.verbosity = verbosity;
  prefs.compressFlag = compressFlag;
  return readDICOMx(path, &prefs, dti4D);
}

// The tables are allocated on the heap and released on return, so a caller that needs the
// per-frame values has to use readDICOMv or readDICOMx. If the memory is missing, a cleared record
// comes back after a message.
TDICOMdata readDICOM(const char *path) {
  std::unique_ptr<TDTI4D> tables(new (std::nothrow) TDTI4D);
  if (!tables) {
    TDICOMdata d;
    clear_dicom_data(&d);
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Memory exhausted!");
    return d;
  }
  return readDICOMv(path, 0, 0, tables.get());
}
