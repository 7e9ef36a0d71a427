/*
 * Reads the fixed-offset binary header of an IMA image file into an IMAFILEINFO record. A table of
 * keys, offsets and types is copied on first use into a global dictionary. A lookup by key finds
 * an entry there, and imaLoadVal then seeks, reads and byte-swaps the value. imaLoadFileInfo joins
 * those header values with the numbers held in the file name and with a count of neighbouring
 * files on disk, then derives resolutions, frames and a consistency flag. The record owns its
 * strings and is released by imaFreeFileInfo.
 */
#include "imautils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bfileio.h"
#include "fio.h"
#include "utils.h"

// The position in this array is the type code, so its order must match imaTypeSize.
const char *imaTypeString[NTYPES] = {"short", "int", "long", "float", "double", "string"};
// Sizes in bytes as stored in the file, not on the host: "long" is 4 here even where the
// compiler's long is 8.
const int imaTypeSize[NTYPES] = {2, 4, 4, 4, 8, 1};

IMA_DICTIONARY_ENTRY ImaDictionary[NMAX_IMA_DICTIONARY];
int nImaDictionary = 0;
// Set once the dictionary is filled; later calls of MkImaDictionary return at once on it.
int ImaDictionaryGood = 0;

namespace {

// One value of the header: its byte offset from the start of the file, a type name found in
// imaTypeString, and the number of items. For "string" the count is the length in characters.
struct DictionaryRow {
  const char *key;
  int offset;
  const char *type;
  int count;
};

// The IMA header, value by value.
const DictionaryRow kDictionary[] = {
    {"G08_Ide_StudyDate_Year", 0, "long", 1},
    {"G08_Ide_StudyDate_Month", 4, "long", 1},
    {"G08_Ide_StudyDate_Day", 8, "long", 1},
    {"G08_Ide_StudyTime_Hour", 36, "long", 1},
    {"G08_Ide_StudyTime_Minute", 40, "long", 1},
    {"G08_Ide_StudyTime_Second", 44, "long", 1},
    {"G08_Ide_Manufacturer", 96, "string", 27},
    {"G08_Ide_InstitutionID", 105, "string", 27},
    {"G08_Ide_ManufacturerModel", 281, "string", 27},
    {"G08_Ide_OperatorIdentification", 358, "string", 25},
    {"G10_Pat_PatientName", 768, "string", 27},
    {"G10_Pat_PatientBirthdate_Year", 808, "long", 1},
    {"G10_Pat_PatientBirthdate_Month", 812, "long", 1},
    {"G10_Pat_PatientBirthdate_Day", 816, "long", 1},
    {"G10_PatMod_PatientSex", 820, "int", 1},
    {"G18_Acq_SliceThickness", 1544, "double", 1},
    {"G18_Acq_EchoTime", 1568, "double", 1},
    {"G18_Acq_InversionTime", 1576, "double", 1},
    {"G18_Acq_NumberOfAverages", 1584, "long", 1},
    {"G18_Acq_EchoNumber", 1604, "long", 1},
    {"G18_Acq_DeviceSerialNumber", 1612, "string", 27},
    {"G19_Acq2_Mr_FlipAngle", 2112, "double", 1},
    {"G19_Acq3_Mr_MagneticFieldStrength", 2560, "double", 1},
    {"G19_Acq3_Mr_BaseRawMatrixSize", 2864, "int", 1},
    {"G19_Acq4_CM_ParameterFileName", 2944, "string", 65},
    {"G19_Acq4_CM_SequenceFileName", 3009, "string", 65},
    {"G20_Rel_Study", 3200, "long", 1},
    {"G20_Rel_Image", 3212, "long", 1},
    {"G21_Rel1_CM_FoV_Height", 3744, "double", 1},
    {"G21_Rel1_CM_FoV_Width", 3752, "double", 1},
    {"G21_Rel1_ImagePosition_Sag", 3768, "double", 1},
    {"G21_Rel1_ImagePosition_Cor", 3776, "double", 1},
    {"G21_Rel1_ImagePosition_Tra", 3784, "double", 1},
    {"G21_Rel1_CM_ImageNormal_Sag", 3792, "double", 1},
    {"G21_Rel1_CM_ImageNormal_Cor", 3800, "double", 1},
    {"G21_Rel1_CM_ImageNormal_Tra", 3808, "double", 1},
    {"G21_Rel1_CM_ImageColumn_Sag", 3832, "double", 1},
    {"G21_Rel1_CM_ImageColumn_Cor", 3840, "double", 1},
    {"G21_Rel1_CM_ImageColumn_Tra", 3848, "double", 1},
    {"G21_Rel1_CM_ImageRow_Sag", 3856, "double", 1},
    {"G21_Rel1_CM_ImageRow_Cor", 3864, "double", 1},
    {"G21_Rel1_CM_ImageRow_Tra", 3872, "double", 1},
    {"G21_Rel2_Mr_NumberOfSlicesNom", 4004, "long", 1},
    {"G21_Rel2_Mr_RepetitionTime", 4072, "double", 1},
    {"G21_Rel2_Mr_NumberOfEchoes", 4108, "long", 1},
    {"G21_Rel2_Mr_CurrentSliceDistanceFactor", 4136, "double", 1},
    {"G28_Pre_Rows", 4994, "short", 1},
    {"G28_Pre_Columns", 4996, "short", 1},
    {"G28_Pre_PixelSize_Row", 5000, "double", 1},
    {"G28_Pre_PixelSize_Column", 5008, "double", 1},
    {"G28_Pre_BitsAllocated", 5024, "short", 1},
    {"G28_Pre_BitsStored", 5026, "short", 1},
    {"G28_Pre_HighBit", 5028, "short", 1},
    {"G51_Txt_PatientSexAndAge", 5517, "string", 12},
    {"G51_Txt_PatientPosition", 5529, "string", 12},
    {"G51_Txt_ImageNumber", 5541, "string", 12},
};

// Loaders of one value by key; a value that cannot be loaded stays as it
// was (zero in a new record).
template <typename T>
T loadNumber(FILE *fp, const char *key) {
  // The load writes as many bytes as the dictionary gives for the key, so T must have that exact
  // size: 8 for "double", 4 for "int" and "long", 2 for "short".
  T v{};
  imaLoadValFromKey(fp, key, &v);
  return v;
}
double loadDouble(FILE *fp, const char *key) { return loadNumber<double>(fp, key); }
// Serves both "int" and "long" keys, since each takes 4 bytes in the file.
int loadInt(FILE *fp, const char *key) { return loadNumber<int32_t>(fp, key); }
int loadShort(FILE *fp, const char *key) { return loadNumber<int16_t>(fp, key); }

// A new terminated copy of a string value.
char *loadText(FILE *fp, const char *key) {
  // The item count sets the buffer size. An unknown key gives an empty string rather than null,
  // and the caller frees the result.
  const IMA_DICTIONARY_ENTRY *e = imaDictionaryEntry(key);
  const int n = e ? e->nitems : 0;
  // The extra zeroed byte terminates the text even when the header field is filled to its last
  // character.
  char *s = static_cast<char *>(std::calloc(static_cast<size_t>(n) + 1, 1));
  if (e)
    imaLoadValFromKey(fp, key, s);
  return s;
}

// (-Sag, Cor, -Tra) of the three values of a vector whose keys end in
// "_Sag", "_Cor" and "_Tra".
void loadVector(FILE *fp, const std::string &stem, float v[3]) {
  // Stored values 10, 20, 30 come out as -10, 20, -30. A component that fails to load counts as
  // zero.
  v[0] = static_cast<float>(-loadDouble(fp, (stem + "_Sag").c_str()));
  v[1] = static_cast<float>(loadDouble(fp, (stem + "_Cor").c_str()));
  v[2] = static_cast<float>(-loadDouble(fp, (stem + "_Tra").c_str()));
}

// Formats three header integers, so it serves times as well as dates. fmt must take exactly three
// long values: 2001, 3 and 7 with "%04ld%02ld%02ld" give "20010307". The caller frees the copy.
char *dateText(FILE *fp, const char *year, const char *month, const char *day, const char *fmt) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long>(loadInt(fp, year)),
                static_cast<long>(loadInt(fp, month)), static_cast<long>(loadInt(fp, day)));
  return strcpyalloc(buf);
}

// The text from from up to (not including) the first of stop, or the end.
std::string tokenUntil(const std::string &s, size_t from, char stop, bool *found) {
  // from may equal the length of s, which gives an empty token, but must not exceed it, or substr
  // throws.
  const size_t at = s.find(stop, from);
  *found = at != std::string::npos;
  return s.substr(from, *found ? at - from : std::string::npos);
}

// Leaves out unchanged when the token is empty or doesn't begin with a number; characters after
// the leading digits are ignored.
void readNumber(const std::string &tok, int *out) {
  if (!tok.empty())
    std::sscanf(tok.c_str(), "%d", out);
}

} // namespace

// Returns the index shared by imaTypeString and imaTypeSize, or -1 for an unknown or null name,
// which callers must check before indexing.
int imaTypeFromString(const char *typestring) {
  for (int i = 0; i < NTYPES; i++)
    if (typestring && std::strcmp(typestring, imaTypeString[i]) == 0)
      return i;
  std::printf("ERROR: no support for type %s\n", typestring ? typestring : "(null)");
  return -1;
}

void MkImaDictionary() {
  if (ImaDictionaryGood)
    return;
  int n = 0;
  // Rows keep their table order. The loop has no bound check, so kDictionary must not grow beyond
  // NMAX_IMA_DICTIONARY rows.
  for (const DictionaryRow &row : kDictionary) {
    IMA_DICTIONARY_ENTRY &e = ImaDictionary[n++];
    e.key = row.key;
    e.offset = row.offset;
    e.typestring = row.type;
    e.type = imaTypeFromString(row.type);
    // An entry of unknown type still takes its slot, and imaLoadValFromKey refuses it later by its
    // negative type.
    if (e.type < 0) {
      std::printf("ERROR: ima type is < 0\n");
      continue;
    }
    e.typesize = imaTypeSize[e.type];
    e.nitems = row.count;
  }
  nImaDictionary = n;
  // Raised last, after both the entries and their count are in place.
  ImaDictionaryGood = 1;
}

// Builds the dictionary if needed, then searches it linearly; the first match wins. The result
// points into the global array and must not be freed. A null or unknown key gives nullptr.
const IMA_DICTIONARY_ENTRY *imaDictionaryEntry(const char *key) {
  MkImaDictionary();
  for (int i = 0; key && i < nImaDictionary; i++)
    if (std::strcmp(ImaDictionary[i].key, key) == 0)
      return &ImaDictionary[i];
  return nullptr;
}

// Reads nitems items of nbytes each at an absolute offset. With a null buf the result is a new
// block the caller must free; otherwise buf must hold nbytes * nitems bytes and is itself
// returned. Any failure gives nullptr.
void *imaLoadVal(FILE *imafp, int offset, int nbytes, int nitems, void *buf) {
  if (!imafp || offset < 0 || std::fseek(imafp, offset, SEEK_SET) != 0) {
    errno = 0;
    std::printf("ERROR: imaLoadVal: could not seek to %d\n", offset);
    return nullptr;
  }
  // Zero or negative sizes become a total of 0, which is refused below. The cast comes before the
  // multiplication so that the product is not formed in int.
  const size_t total = nbytes > 0 && nitems > 0 ? static_cast<size_t>(nbytes) * nitems : 0;
  void *own = buf || total == 0 ? nullptr : std::calloc(total, 1);
  if (total == 0 || (!buf && !own)) {
    std::printf("ERROR: imaLoadVal: could not alloc %d bytes\n", nbytes);
    return nullptr;
  }
  // Items are read aside first, so a short read leaves buf as it was.
  std::string got(total, '\0');
  if (std::fread(&got[0], static_cast<size_t>(nbytes), static_cast<size_t>(nitems), imafp) !=
      static_cast<size_t>(nitems)) {
    errno = 0;
    std::printf("ERROR: imaLoadVal: could not read %d items of %d bytes from offset %d\n", nitems,
                nbytes, offset);
    std::free(own);
    return nullptr;
  }
  // nbytes is also the swap width, so a double is reversed over 8 bytes while strings, with 1 byte
  // per item, are left alone. The swap happens in the side buffer, so a failure here does not
  // touch buf either.
  if (Arch486() && nbytes > 1 && ByteSwapBuf(&got[0], static_cast<long>(total), nbytes) != 0) {
    std::free(own);
    return nullptr;
  }
  void *out = buf ? buf : own;
  std::memcpy(out, got.data(), total);
  return out;
}

// Takes offset, size and count from the dictionary, so the caller's buf must fit the key's entry.
// With a null buf it returns a zeroed-then-filled block that the caller frees.
void *imaLoadValFromKey(FILE *imafp, const char *key, void *buf) {
  const IMA_DICTIONARY_ENTRY *e = imaDictionaryEntry(key);
  if (!e || e->type < 0) {
    std::printf("ERROR: key %s not found\n", key ? key : "(null)");
    return nullptr;
  }
  void *own = nullptr;
  if (!buf) {
    own = std::calloc(static_cast<size_t>(e->typesize) * e->nitems, 1);
    if (!own) {
      std::printf("ERROR: imaLoadValbyKey: could not alloc %d bytes\n", e->typesize * e->nitems);
      return nullptr;
    }
    buf = own;
  }
  if (!imaLoadVal(imafp, e->offset, e->typesize, e->nitems, buf)) {
    // When the caller supplied buf, own is null and this free does nothing.
    std::free(own);
    return nullptr;
  }
  return buf;
}

// Splits a base name of the form study, separator, series, separator, image, dot. "/d/12-3-45.ima"
// gives 12, 3, 45 and '-'. Returns 1 with all outputs untouched if a separator or the dot is
// missing. A part that is not a number still returns 0 and leaves its output as it was, so callers
// should preset them.
int imaParseName(const char *imafile, int *StudyNo, int *SeriesNo, int *ImageNo, char *Separator) {
  const char *slash = imafile ? std::strrchr(imafile, '/') : nullptr;
  const std::string base = slash ? slash + 1 : (imafile ? imafile : "");
  // One '-' anywhere in the base name, extension included, selects '-'; '_' is used only without
  // it.
  const char sep = base.find('-') != std::string::npos ? '-' : '_';
  bool ok1 = false, ok2 = false, ok3 = false;
  const std::string t1 = tokenUntil(base, 0, sep, &ok1);
  // Each start skips the earlier tokens and their separators: in "12-3-45.ima" the second begins
  // at 2 + 1 = 3 and the third at 2 + 1 + 2 = 5.
  const std::string t2 = ok1 ? tokenUntil(base, t1.size() + 1, sep, &ok2) : std::string();
  const std::string t3 =
      ok2 ? tokenUntil(base, t1.size() + t2.size() + 2, '.', &ok3) : std::string();
  if (!ok1 || !ok2 || !ok3) {
    std::printf("ERROR: could not parse %s\n", imafile ? imafile : "(null)");
    return 1;
  }
  readNumber(t1, StudyNo);
  readNumber(t2, SeriesNo);
  readNumber(t3, ImageNo);
  if (Separator)
    *Separator = sep;
  return 0;
}

// Counts the unbroken run of image numbers around the given file, not all files of the series.
// With images 3, 4, 6 and 7 present, starting from 4 gives 2 and a first number of 3. Returns 0 if
// the file cannot be read and -1 if its name cannot be parsed; FirstImageNo is then not written.
int imaCountFilesInSeries(const char *imafile, int *FirstImageNo) {
  if (!fio_FileExistsReadable(imafile)) {
    errno = 0;
    std::printf("ERROR: could not open %s\n", imafile ? imafile : "(null)");
    return 0;
  }
  int study = 0, series = 0, image = 0;
  char sep = '-';
  if (imaParseName(imafile, &study, &series, &image, &sep))
    return -1;
  char *dir = fio_dirname(imafile);
  char *ext = fio_extension(imafile);
  const std::string d = dir ? dir : ".", x = ext ? ext : "";
  std::free(dir);
  std::free(ext);
  auto exists = [&](long k) {
    char name[1000];
    // Names are rebuilt from the parsed numbers without zero padding. One too long for the buffer
    // counts as missing, so a cut-off name is never probed.
    const int n = std::snprintf(name, sizeof name, "%s/%d%c%d%c%ld.%s", d.c_str(), study, sep,
                                series, sep, k, x.c_str());
    const bool yes = n > 0 && n < static_cast<int>(sizeof name) && fio_FileExistsReadable(name);
    // A missing neighbour is the normal end of the search, so no error is left behind in errno.
    errno = 0;
    return yes;
  };
  // The given image is known to exist and is not probed again. The limits keep both ends within
  // int for the casts below.
  long low = image, high = image;
  while (low > INT32_MIN && exists(low - 1))
    low--;
  while (high < INT32_MAX && exists(high + 1))
    high++;
  if (FirstImageNo)
    *FirstImageNo = static_cast<int>(low);
  return static_cast<int>(high - low + 1);
}

// Returns a new record to be released with imaFreeFileInfo, or nullptr if the file cannot be
// opened, memory runs out or the name does not parse. A single header value that fails to load
// does not stop it; the field is worked out from zero.
IMAFILEINFO *imaLoadFileInfo(const char *imafile) {
  FilePtr fp(imafile ? std::fopen(imafile, "r") : nullptr);
  if (!fp) {
    errno = 0;
    std::printf("ERROR: could not open %s\n", imafile ? imafile : "(null)");
    return nullptr;
  }
  // Zeroed memory matters: fields skipped further down, such as the resolutions, rely on starting
  // at 0.
  IMAFILEINFO *info = static_cast<IMAFILEINFO *>(std::calloc(1, sizeof(IMAFILEINFO)));
  if (!info)
    return nullptr;
  // Parsed before any string is allocated, so a plain free of the record is enough on failure.
  if (imaParseName(imafile, &info->StudyNo, &info->SeriesNo, &info->ImageNo, nullptr)) {
    std::free(info);
    return nullptr;
  }
  FILE *f = fp.get();
  info->FileName = strcpyalloc(imafile);
  int first = 0;
  info->NFilesInSeries = imaCountFilesInSeries(imafile, &first);

  info->PatientName = loadText(f, "G10_Pat_PatientName");
  info->PatientBirthDate = dateText(f, "G10_Pat_PatientBirthdate_Year",
                                    "G10_Pat_PatientBirthdate_Month",
                                    "G10_Pat_PatientBirthdate_Day", "%04ld%02ld%02ld");
  // PatientSex needs room for 7 characters, "female" and its terminator.
  std::strcpy(info->PatientSex, loadInt(f, "G10_PatMod_PatientSex") == 1 ? "female" : "male");
  info->StudyDate = dateText(f, "G08_Ide_StudyDate_Year", "G08_Ide_StudyDate_Month",
                             "G08_Ide_StudyDate_Day", "%04ld%02ld%02ld");
  info->StudyTime = dateText(f, "G08_Ide_StudyTime_Hour", "G08_Ide_StudyTime_Minute",
                             "G08_Ide_StudyTime_Second", "%02ld%02ld%02ld");
  info->SequenceFileName = loadText(f, "G19_Acq4_CM_SequenceFileName");
  // Degrees to radians: 90 becomes about 1.5708. The three times below are divided by 1000, so 30
  // becomes 0.03.
  info->FlipAngle = static_cast<float>(3.1415927 * loadDouble(f, "G19_Acq2_Mr_FlipAngle") / 180);
  info->EchoTime = static_cast<float>(loadDouble(f, "G18_Acq_EchoTime") / 1000);
  info->RepetitionTime = static_cast<float>(loadDouble(f, "G21_Rel2_Mr_RepetitionTime") / 1000);
  info->InversionTime = static_cast<float>(loadDouble(f, "G18_Acq_InversionTime") / 1000);

  info->NImageRows = loadShort(f, "G28_Pre_Rows");
  info->NImageCols = loadShort(f, "G28_Pre_Columns");
  info->NRawCols = loadInt(f, "G19_Acq3_Mr_BaseRawMatrixSize");
  // The header gives one raw size, so the raw matrix is taken as square.
  info->NRawRows = info->NRawCols;
  // A raw width unlike the image width means several slices are tiled in one image, for example 64
  // against 512. The slice count then comes from the header; otherwise each file counts as one
  // slice.
  info->IsMosaic = info->NRawCols != info->NImageCols ? 1 : 0;
  info->NSlices =
      info->IsMosaic ? loadInt(f, "G21_Rel2_Mr_NumberOfSlicesNom") : info->NFilesInSeries;
  // A raw size of 0 would give infinite spacings: they stay 0 then.
  if (info->NRawCols != 0) {
    info->ColRes = static_cast<float>(loadDouble(f, "G21_Rel1_CM_FoV_Width") / info->NRawCols);
    info->RowRes = static_cast<float>(loadDouble(f, "G21_Rel1_CM_FoV_Height") / info->NRawRows);
  }
  info->SliceThickness = static_cast<float>(loadDouble(f, "G18_Acq_SliceThickness"));
  info->SliceDistanceFactor =
      static_cast<float>(loadDouble(f, "G21_Rel2_Mr_CurrentSliceDistanceFactor"));
  // The factor is a gap relative to the thickness: 5 with 0.2 gives 5 * 1.2 = 6. Outside the range
  // above 0 up to 1 it is ignored and the thickness alone is used.
  const float factor = info->SliceDistanceFactor;
  info->SliceRes =
      factor > 0 && factor <= 1 ? info->SliceThickness * (1 + factor) : info->SliceThickness;
  loadVector(f, "G21_Rel1_ImagePosition", info->ImgPos);
  loadVector(f, "G21_Rel1_CM_ImageColumn", info->Vc);
  loadVector(f, "G21_Rel1_CM_ImageRow", info->Vr);
  loadVector(f, "G21_Rel1_CM_ImageNormal", info->Vs);

  if (info->IsMosaic) {
    info->NAverages = loadInt(f, "G18_Acq_NumberOfAverages");
    // Frames are the raw pixels of all slices over the pixels of one image, rounded up: 64 * 64 *
    // 20 / (512 * 512) = 0.3125 gives 1. An image size of 0 makes the quotient infinite or NaN, so
    // it is tested before the cast to int.
    const float image = static_cast<float>(info->NImageRows) * info->NImageCols;
    const float frames =
        std::ceil(static_cast<float>(info->NRawCols) * info->NRawRows * info->NSlices / image);
    // A header far from any real series must not overflow the count.
    info->NFrames = image > 0 && std::fabs(frames) < 1e9f ? static_cast<int>(frames) : 0;
  } else {
    info->NAverages = 1;
    info->NFrames = info->NSlices;
  }
  // Counts from a lying header are no count (-1), never an overflow.
  const int64_t expected = int64_t(info->NFrames) * info->NAverages;
  info->NFilesInSeriesExp = expected >= 0 && expected <= INT_MAX ? static_cast<int>(expected) : -1;
  // Only a mosaic can raise the flag: in the other branch the expected count is built from
  // NFilesInSeries itself.
  info->ErrorFlag = info->NFilesInSeriesExp != info->NFilesInSeries ? 1 : 0;
  return info;
}

// Frees the strings and the record, then nulls the caller's pointer, so a second call does
// nothing. A new allocated field in imaLoadFileInfo needs its own free here.
int imaFreeFileInfo(IMAFILEINFO **pinfo) {
  if (!pinfo || !*pinfo)
    return 0;
  IMAFILEINFO *i = *pinfo;
  std::free(i->FileName);
  std::free(i->PatientName);
  std::free(i->PatientBirthDate);
  std::free(i->StudyDate);
  std::free(i->StudyTime);
  std::free(i->SequenceFileName);
  std::free(i);
  *pinfo = nullptr;
  return 0;
}
