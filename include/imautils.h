// The Siemens IMA header dictionary: the byte offset, type and count of each
// value of the fixed 6144-byte big-endian IMA header, the loaders of single
// values by key, the numbered file names of an IMA series and the record of
// one file's information.
//
// Messages go to stdout as "ERROR:" lines and give null (or the stated
// number); nothing here ends the process. The dictionary is built once, on
// first use, and is not guarded: call from one thread.
#pragma once

#include <cstdio>

// Value types of the dictionary, by type code.
enum { IMA_TYPE_SHORT = 0, IMA_TYPE_INT, IMA_TYPE_LONG, IMA_TYPE_FLOAT, IMA_TYPE_DOUBLE, IMA_TYPE_STRING };
#define NTYPES 6
extern const char *imaTypeString[NTYPES];
extern const int imaTypeSize[NTYPES];

// One value of the header: its key, byte offset from the start of the file,
// type name and code, bytes per item and number of items (characters for
// strings).
struct IMA_DICTIONARY_ENTRY {
  const char *key;
  int offset;
  const char *typestring;
  int type;
  int typesize;
  int nitems;
};
#define NMAX_IMA_DICTIONARY 500
extern IMA_DICTIONARY_ENTRY ImaDictionary[NMAX_IMA_DICTIONARY];
extern int nImaDictionary;     // entries in use
extern int ImaDictionaryGood;  // 1 once MkImaDictionary has run

// The information of one IMA file (owned by the caller; free it with
// imaFreeFileInfo).
struct IMAFILEINFO {
  char *FileName;
  char *PatientName;
  char *PatientBirthDate;
  char PatientSex[8];
  char *StudyDate;
  char *StudyTime;
  char *SequenceFileName;
  float FlipAngle;      // radians
  float EchoTime;       // seconds
  float RepetitionTime; // seconds
  float InversionTime;  // seconds
  int StudyNo, SeriesNo;
  int NFilesInSeries, NFilesInSeriesExp;
  int ImageNo;
  int NImageRows, NImageCols;
  float ImgPos[3];
  float SliceThickness, SliceDistanceFactor;
  float Vc[3], Vr[3], Vs[3];
  int IsMosaic;
  int NRawCols, NRawRows;
  int NSlices;
  float ColRes, RowRes, SliceRes;
  int NAverages;
  int NFrames;
  int ErrorFlag;
};

// The type code of a type name, or -1 after "ERROR: no support for type %s".
int imaTypeFromString(const char *typestring);
// Builds the dictionary (56 entries); idempotent.
void MkImaDictionary();
// The dictionary entry of a key, building the dictionary first; null when
// the key is unknown (no message).
const IMA_DICTIONARY_ENTRY *imaDictionaryEntry(const char *key);
// Reads nitems items of nbytes bytes at offset into buf (a new zeroed
// buffer when null, released with free) in host byte order; buf, or null
// after an "ERROR: imaLoadVal" message.
void *imaLoadVal(FILE *imafp, int offset, int nbytes, int nitems, void *buf);
// imaLoadVal of a key's value; null after "ERROR: key %s not found" or a
// failed read (a buffer allocated here is freed then).
void *imaLoadValFromKey(FILE *imafp, const char *key, void *buf);
// Parses the base name "N1-N2-N3.ext" (or with "_"): 0, or 1 after "ERROR:
// could not parse %s". An empty number leaves its output unchanged.
int imaParseName(const char *imafile, int *StudyNo, int *SeriesNo, int *ImageNo, char *Separator);
// The number of consecutively numbered files of the series (0 when the file
// does not open, -1 when its name does not parse); *FirstImageNo gets the
// lowest number found.
int imaCountFilesInSeries(const char *imafile, int *FirstImageNo);
// A new record of the file's information, or null after "ERROR: could not
// open %s" or a name that does not parse.
IMAFILEINFO *imaLoadFileInfo(const char *imafile);
// Frees the record and its texts and nulls *pinfo; 0.
int imaFreeFileInfo(IMAFILEINFO **pinfo);
