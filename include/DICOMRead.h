// DICOM series as volumes: element access through the CTN DICOM library and
// the file tests, the diffusion parameters of the three scanner makers, the
// Siemens file information with its text protocol and mosaic geometry, the
// Siemens series loader, the generic series reader (and the hand-over to the
// DICOM converter), and the older generic reader.
//
// DICOM patient coordinates (LPS) become scanner RAS by negating x and y.
// The readers print their progress and most failures on stdout ("INFO:",
// "WARNING:", "ERROR:" lines); the Siemens loader's file-list and run
// messages go to stderr. Conditions the readers cannot go on from (a file
// that is not DICOM, missing pixel data, a failed decompression) end the
// process with status 1, as noted per function. Not re-entrant: the readers
// keep one-entry caches and globals. The file tests (IsDICOM,
// IsSiemensDICOM) and the series loaders (sdcmLoadVolume, DICOMRead2,
// DICOMRead3, DICOMRead), which volume reading reaches, hold the DICOM
// reader's lock (KQlibHold hold(KQLIB_CTN), libload.h) and may be called
// from any thread; the other functions are called from one thread, or under
// that lock.
//
// The series loaders keep only the files in the slice orientation of the
// file they are given (saying so when a series holds several: a localizer's
// planes share their series number). A sample of 8 or 16 bits allocated is
// its Bits Stored bits ending at High Bit (the bits above may hold old
// overlay planes and are dropped), two's complement in those bits when
// signed (Pixel Representation 1). A 16-bit series whose unsigned sample
// values go beyond 32767
// becomes an MRI_UINT16 volume (the header-only reads cannot know and say
// MRI_INT16). JPEG and RLE files go through the decompression helper
// kqdcmdecompress, looked for beside the running program, in the folder the
// build puts its programs into, then on the search path; its output and log
// live in the temporary folder only while they are needed (a log the user is
// sent to read after a failure stays).
//
// The functions that take CTN types (objects, elements) are declared only
// after the CTN headers ("dicom.h" first, then "condition.h", "lst.h",
// "dicom_objects.h"); everything else needs no CTN header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct MRI;
struct MATRIX;
struct MRIKQSTRUCT;

// --- Globals ------------------------------------------------------------------

// Element numbers in group 0x0018 tried for the slice resolution: Spacing
// Between Slices (0x88) first, then Slice Thickness (0x50); with
// AutoSliceResElTag non-zero the first is chosen from the MR Acquisition
// Type (0x50 for "3D", else 0x88).
extern int64_t SliceResElTag1;
extern int64_t SliceResElTag2;
extern int AutoSliceResElTag;

// The reference file of the last series read (at most 4999 characters).
extern char DICOMReadFirstDicomFile[5000];

// When set, the name of a file listing the files of the Siemens series
// (white-space separated); replaces the folder scan. Null by default.
extern char *SDCMListFile;

// 1 when the protocol of the last Siemens file asked gave a slice normal.
extern int sliceDirCosPresent;

// Which header elements the older generic reader found in any file, in the
// order of PrintDICOMInfo's summary.
enum {
  DCM_StudyDate,
  DCM_PatientName,
  DCM_Manufacturer,
  DCM_StudyTime,
  DCM_SeriesTime,
  DCM_AcquisitionTime,
  DCM_TransferSyntaxUID,
  DCM_SliceThickness,
  DCM_xsize,
  DCM_ysize,
  DCM_ImageNumber,
  DCM_SeriesNumber,
  DCM_Rows,
  DCM_Columns,
  DCM_BitsAllocated,
  DCM_NumberOfFrames,
  DCM_FieldOfView,
  DCM_ImagePosition,
  DCM_ImageOrientation,
  DCM_EchoTime,
  DCM_RepetitionTime,
  DCM_InversionTime,
  DCM_FlipAngle,
  DCM_EchoNumber,
  NUMBEROFTAGS
};
extern short IsTagPresent[NUMBEROFTAGS];

// --- File tests and readers by file name ---------------------------------------

// 1 when the CTN library opens the file as a Part-10 file, or as a little-
// or big-endian stream or by format conversion (a bare data set, which must
// begin with group 0008 or 0002), else 0 (directories, unreadable and empty
// files give 0). Only files whose elements all lie inside the file in
// ascending order, with known representations, even lengths and closed
// sequences, reach the library. The answer for the last name is cached and
// given again without opening the file, unless KQ_DICOM_DEBUG is set (then
// every call opens the file and traces its attempts on stdout).
int IsDICOM(const char *file);

// 1 when IsDICOM and the Manufacturer (0008,0070) reads exactly "SIEMENS" or
// "SIEMENS "; 0 otherwise (with two "WARNING:" lines on stdout when the
// element is missing).
int IsSiemensDICOM(const char *file);

// Series Number (0020,0011), or -1 when absent. Like every reader by file
// name, ends the process with status 1 when the file is not DICOM.
int dcmGetSeriesNo(const char *file);
// Rows (0028,0010) / Columns (0028,0011), or -1 when absent.
int dcmGetNRows(const char *file);
int dcmGetNCols(const char *file);
// The spacing between columns (the second Pixel Spacing (0028,0030) value)
// and between rows (the first), and the slice spacing from
// (0018,SliceResElTag1) or else (0018,SliceResElTag2): 0, or 1 when the
// spacing is missing or the slice resolution is zero or absent.
int dcmGetVolRes(const char *file, float *colres, float *rowres, float *sliceres);
// Unit row (Vc) and column (Vr) direction cosines in RAS from Image
// Orientation (Patient) (0020,0037): 0, or 1 when it does not hold six
// values or a direction of length zero.
int dcmImageDirCos(const char *file, float *Vcx, float *Vcy, float *Vcz, float *Vrx,
                   float *Vry, float *Vrz);
// Image Position (Patient) (0020,0032) in RAS: 0, or 1 when it does not hold
// three values.
int dcmImagePosition(const char *file, float *x, float *y, float *z);

// True when an element of this value representation (two letters) has a
// 4-byte length field in the explicit encodings (OB, OD, OF, OL, OV, OW,
// SQ, UC, UN, UR, UT, SV, UV), else false.
bool dcmLongLengthVR(const char *vr);

// --- Siemens file information ----------------------------------------------------

// One Siemens DICOM file of a series (texts are owned by the record; an
// absent text element reads "unknown").
struct SDCMFILEINFO {
  char *FileName;
  char *PatientName;
  char *StudyDate;
  char *StudyTime;
  char *SeriesTime;
  char *AcqTime;
  char *PulseSeq;
  char *Protocol;
  char *PhEncDir;
  char *NumarisVer;
  char *ScannerModel;
  char *TransferSyntaxUID;
  int EchoNo;
  float FlipAngle; // radians
  float EchoTime;
  float RepetitionTime;
  float InversionTime; // -1 when absent
  float FieldStrength;
  float PhEncFOV;
  float ReadoutFOV;
  int SeriesNo;
  int ImageNo;
  int NImageRows; // of the stored image (the whole mosaic)
  int NImageCols;
  float ImgPos[3];
  int lRep;
  int SliceArraylSize;
  float Vc[3], Vr[3], Vs[3];
  int RunNo; // SeriesNo - 1
  int IsMosaic;
  int VolDim[3];
  float VolRes[3];
  float VolCenter[3];
  int NFrames;
  double bValue;
  int nthDirection;
  int UseSliceScaleFactor;
  double SliceScaleFactor;
  double bval, bvecx, bvecy, bvecz;
  float LargestValue; // Largest Image Pixel Value, signed for signed samples
  int ErrorFlag;
  double RescaleIntercept;
  double RescaleSlope;
  int PixelRepresentation; // 1: signed (two's complement) samples, else 0
  int BitsAllocated;       // (0028,0100); 16 when absent
  int BitsStored, HighBit; // (0028,0101), (0028,0102); 0 when absent
};

// A new record of the file, or null when it is not Siemens DICOM, its
// diffusion parameters cannot be read or its mosaic geometry cannot be
// told. Ends the process with status 1 when the CTN library cannot open it.
SDCMFILEINFO *GetSDCMFileInfo(const char *file);
// Frees the record and its texts and nulls *ppsdcmfi; 0.
int FreeSDCMFileInfo(SDCMFILEINFO **ppsdcmfi);
// Writes the record as text; 0.
int DumpSDCMFileInfo(FILE *fp, const SDCMFILEINFO *sdcmfi);

// The value (a new text) of key in the file's text protocol (the lines
// between "### ASCCONV BEGIN" and "### ASCCONV END ###"), the last matching
// line winning; null when absent. The protocol of one file is held in a
// cache; flush 1 empties it and returns null. With USE_SIEMENSASCIITAG set
// the direct reader answers instead.
char *SiemensAsciiTagEx(const char *file, const char *key, int flush);
// The same read directly from the file (the first block and the first
// matching line); flag non-zero returns null. Ends the process with status
// 1 when the file cannot be opened.
char *SiemensAsciiTag(const char *file, const char *key, int flag);

// 1 when the file is a mosaic (its tiles then go to the non-null outputs),
// 0 when not (or not Siemens, or the geometry is unknown), -1 when the pixel
// spacing needed to tell cannot be read.
int sdcmIsMosaic(const char *file, int *ncols, int *nrows, int *nslices, int *nframes);
// 0 with the unit slice normal (RAS) from the protocol, 1 when the protocol
// gives none; sets sliceDirCosPresent.
int sdcmSliceDirCos(const char *file, float *Vsx, float *Vsy, float *Vsz);
// The last word of a Software Versions text when it reads like "4VA25A"
// (a new text) with its three version digits, else null after a message.
char *sdcmExtractNumarisVer(const char *text, int *Maj, int *Min, int *MinMin);
// The protocol's 4x4 auto-align matrix (new), or null when it has none.
MATRIX *sdcmAutoAlignMatrix(const char *file);

// --- Siemens series loader -----------------------------------------------------

// The Siemens series of the file as one volume: every slice and frame
// (nthonly < 0), or only frame nthonly into a one-frame volume; with
// LoadVolume 0 the header only. Null after a message when the series cannot
// be found, read or allocated, or nthonly is beyond its frames. Ends the
// process with status 1 for a mosaic without text protocol, a file without
// pixel data, a decompression helper that is nowhere or fails, or tiles
// outside their mosaic.
MRI *sdcmLoadVolume(const char *dcmfile, int LoadVolume, int nthonly);

// New list of the files of the folder of dcmfile that are Siemens DICOM of
// its series number (count in *nlist), or null after a message on stderr.
char **ScanSiemensSeries(const char *dcmfile, int *nlist);
// New list from the list file (names placed in the folder of dcmfile, which
// is added when missing), or null after a message on stderr.
char **ReadSiemensSeries(const char *listfile, int *nlist, const char *dcmfile);
// New array of one record per file (the list is left to the caller), or
// null after a message on stderr at the first file that fails.
SDCMFILEINFO **LoadSiemensSeriesInfo(char **filelist, int nlist);
// Sorts with CompareSDCMFileInfo; 0.
int SortSDCMFileInfo(SDCMFILEINFO **sdcmfi_list, int nlist);
// qsort comparison of two SDCMFILEINFO pointers: error flag, series, slice
// position along the slice direction, image number, echo number.
int CompareSDCMFileInfo(const void *a, const void *b);
// Assigns slice and frame counts per run (series); returns the run count.
int sdfiAssignRunNo2(SDCMFILEINFO **sdfi_list, int nlist);
// Run helpers over a sorted record list.
int sdfiCountRuns(SDCMFILEINFO **sdfi_list, int nlist);
int *sdfiRunNoList(SDCMFILEINFO **sdfi_list, int nlist, int *NRunList);
char *sdfiFirstFileInRun(int RunNo, SDCMFILEINFO **sdfi_list, int nlist);
int sdfiRunNo(const char *dcmfile, SDCMFILEINFO **sdfi_list, int nlist);
int sdfiNFilesInRun(const char *dcmfile, SDCMFILEINFO **sdfi_list, int nlist);
int *sdfiRunFileList(const char *dcmfile, SDCMFILEINFO **sdfi_list, int nlist, int *NRunList);
// 1 when the positions agree within KQ_SAME_SLICE_THRESH (default 1e-6).
int sdfiSameSlicePos(const SDCMFILEINFO *sdfi1, const SDCMFILEINFO *sdfi2);
// Moves a mosaic's position to the corner of its first slice; 0.
int sdfiFixImagePosition(SDCMFILEINFO *sdfi);
// Sets VolCenter so voxel (width/2, height/2, depth/2) lies there; 0.
int sdfiVolCenter(SDCMFILEINFO *sdfi);
// 1 when the scanner stored the mosaic's slices in reverse order.
int sdfiIsSliceOrderReversed(const SDCMFILEINFO *sdfi);

// --- Generic series reader -------------------------------------------------------

// Chooses the generic reader (1: DICOMRead2, 0: DICOMRead) and the hand-over
// to the converter (non-zero: DICOMRead3); declared in mriio.h.

// One DICOM file of a series (texts owned by the record).
struct DICOMInfo {
  char *FileName;
  char *StudyDate;
  char *PatientName;
  char *Manufacturer;
  char *StudyTime;
  char *SeriesTime;
  char *AcquisitionTime;
  char *TransferSyntaxUID;
  double SliceThickness;
  double xsize, ysize; // between columns and between rows (Pixel Spacing)
  double FieldOfView;
  unsigned short ImageNumber;
  unsigned short Rows, Columns;
  short BitsAllocated;
  unsigned short NumberOfFrames;
  unsigned short SeriesNumber;
  double ImagePosition[3];
  double ImageOrientation[6];
  double FirstImagePosition[3], LastImagePosition[3];
  double Vc[3], Vr[3], Vs[3];
  double EchoTime, RepetitionTime, InversionTime;
  double FlipAngle; // radians
  double FieldStrength;
  short EchoNumber;
  char *PhEncDir;
  double bval, bvecx, bvecy, bvecz;
  void *PixelData;        // only when asked for
  size_t PixelDataLength; // bytes in PixelData
  double RescaleIntercept, RescaleSlope;
  int PixelRepresentation; // 1: signed (two's complement) samples, else 0
  int BitsStored, HighBit; // (0028,0101), (0028,0102); 0 when absent
};

// The series of dcmfile (its folder's DICOM files with its series number) as
// one volume; LoadVolume 0 gives the header only. Null after a message for
// an unsupported bit depth, files that do not make whole frames, files that
// do not match the series' image size, or a failed allocation. Ends the
// process with status 1 when the file is missing or not DICOM, its folder
// cannot be listed, an RLE file belongs to the series, a decompression fails
// or pixel data are missing (also when the decompression helper is nowhere).
MRI *DICOMRead2(const char *dcmfile, int LoadVolume);

// Hands the series of dcmfile to the DICOM converter (in memory: no file is
// written) and returns its result record (overwritten by the next
// conversion), or null when the conversion failed. Ends the process with
// status 1 when the file is missing or not DICOM.
MRIKQSTRUCT *DICOMRead3(const char *dcmfile, int LoadVolume);

// Fills *info from the file (zero it first); with ReadImage also PixelData.
// ImageNumber is the default image number (-1: keep the field). Returns 1
// when the diffusion parameters could not be read (reported; the rest of
// the record is read all the same), 2 for an RLE-compressed file (whose
// pixel data cannot be read: asked for them, the process ends with status
// 1), else 0. Ends the process with status 1 when the file cannot be opened
// as DICOM.
int GetDICOMInfo(const char *fname, DICOMInfo *info, unsigned short ReadImage, int ImageNumber);
// Frees the record's texts and pixels (not the record); 0.
int FreeDICOMInfo(DICOMInfo *info);
// Sorts with CompareDCMFileInfo; 0.
int SortDCMFileInfo(DICOMInfo **dcmfi_list, int nlist);
// qsort comparison of two DICOMInfo pointers: series, position along the
// slice direction, image number, echo number, acquisition time.
int CompareDCMFileInfo(const void *a, const void *b);
// Sets Vs of every record from the positions (or the orientation); 0.
int DCMSliceDir(DICOMInfo **dcmfi_list, int nlist);
// The number of leading records at the first record's position.
int DCMCountFrames(DICOMInfo **dcmfi_list, int nlist);
// Every entry of the folder in alphabetical order as "folder/entry" (new
// list, "." and ".." included): 0, or -1 with *nfiles -1 when the folder
// cannot be listed.
int ScanDir(const char *PathName, char ***FileNames, int *NumberOfFiles);

// --- Older generic reader --------------------------------------------------------

// Reads the study of dcmfile (its folder's files grouped by acquisition
// time) as single-frame slices in image-number order; *vol gets the new
// volume, or null for bit depths other than 8 and 16 or files that do not
// match the start file. Returns 0. A Siemens file goes to the Siemens
// loader. Ends the process with status 1 when the folder holds no DICOM
// file, the start file is not found or the image numbers span more files
// than the study has.
int DICOMRead(const char *dcmfile, MRI **vol, int ReadImage);
// Copies the first n names that are DICOM into a new list *out; 0.
int CleanFileNames(char **FileNames, int NumberOfDICOMFiles, char ***CleanedFileNames);
// Reads one record per name into a new list sorted by acquisition time,
// then image number; *nStudies gets the number of acquisition times.
int SortFiles(char *fNames[], int nFiles, DICOMInfo ***ptrDicomArray, int *nStudies);
// A new buffer (free()) of the sample values of nslices consecutive records
// from start (bytes or 16-bit words: each file's Bits Stored bits ending at
// its High Bit, two's complement for signed samples), each checked against
// the start record's image size, depth and pixel representation; null
// after a message for another depth or a file that does not match. Sets
// the start record's NumberOfFrames and first and last image positions.
void *ReadDICOMImage2(int nslices, DICOMInfo **aDicomInfo, int startIndex);
// Header and voxels of vol (allocated for the start record's size) from the
// start record and the buffer: copied as they are when the voxels are as
// wide as the samples, else (signed bytes into 16-bit voxels) value by
// value; 0.
int DICOMInfo2MRI(const DICOMInfo *dcminfo, const void *data, MRI *mri);
// The axes and centre of vol from the start file (centre of the middle
// voxel).
void RASFromOrientation(MRI *mri, const DICOMInfo *dcminfo);
// Prints the header summary of the record on stdout.
void PrintDICOMInfo(const DICOMInfo *dcminfo);

// --- CTN-level interface -----------------------------------------------------------

#ifdef DICOM_IS_IN

// A new object of the file (the caller closes it with DCM_CloseObject), or
// null after "ERROR: %s is not a dicom file" on stderr.
DCM_OBJECT *GetObjectFromFile(const char *fname, unsigned long options);
// A new element holding the value of (group, element) of the file, or null
// when it is absent or unreadable; release it with FreeElementData and
// free(). Ends the process with status 1 when the file is not DICOM.
DCM_ELEMENT *GetElementFromFile(const char *dicomfile, long grpid, long elid);
// Allocates the element's value buffer, sized by its length (zero-filled,
// text always terminated): 0, or 1 for a sequence, an undefined length or a
// representation the readers do not handle (reported on stderr).
int AllocElementData(DCM_ELEMENT *e);
// Frees the value buffer and nulls it: 0, or 1 (reported) for a
// representation AllocElementData refuses.
int FreeElementData(DCM_ELEMENT *e);

// Typed readers of one element of an open object; they return the library's
// condition (DCM_NORMAL on success) and write the output only on success.
// A new terminated copy of the value; "unknown" (new) when absent.
CONDITION GetString(DCM_OBJECT **object, DCM_TAG tag, char **st);
CONDITION GetUSFromString(DCM_OBJECT **object, DCM_TAG tag, unsigned short *us);
CONDITION GetShortFromString(DCM_OBJECT **object, DCM_TAG tag, short *sh);
// The first two bytes of a binary value.
CONDITION GetUSFromUS(DCM_OBJECT **object, DCM_TAG tag, unsigned short *us);
CONDITION GetDoubleFromString(DCM_OBJECT **object, DCM_TAG tag, double *d);
// At most n backslash-separated values into (*d)[0..]; entries beyond the
// values present stay unchanged.
CONDITION GetMultiDoubleFromString(DCM_OBJECT **object, DCM_TAG tag, double **d, int multiplicity);
// A new buffer of length + 1 bytes holding the element's value (its length
// in *len when given). Pixel data of undefined length end the process with
// status 1 after an "ERROR: Invalid DICOM pixel data length" message.
CONDITION GetPixelData(DCM_OBJECT **object, DCM_TAG tag, void **ad, size_t *len = nullptr);

// Diffusion parameters of an open object: the b-value and the unit gradient
// in RAS (or in voxel coordinates with KQ_dcmGetDWIParamsSiemens_VoxelSpace
// for Siemens files), all 0 without diffusion. 0 on success, else the
// maker's code (1 unknown maker, 10 no Manufacturer, 6-10 unreadable
// elements).
int dcmGetDWIParams(DCM_OBJECT *dcm, double *pbval, double *pxbvec, double *pybvec,
                    double *pzbvec);
int dcmGetDWIParamsSiemens(DCM_OBJECT *dcm, double *pbval, double *pxbvec, double *pybvec,
                           double *pzbvec);
int dcmGetDWIParamsSiemensAlt(DCM_OBJECT *dcm, double *pbval, double *pxbvec, double *pybvec,
                              double *pzbvec);
int dcmGetDWIParamsGE(DCM_OBJECT *dcm, double *pbval, double *pxbvec, double *pybvec,
                      double *pzbvec);
int dcmGetDWIParamsPhilips(DCM_OBJECT *dcm, double *pbval, double *pxbvec, double *pybvec,
                           double *pzbvec);
// The image orientation of an open object as two unit vectors in RAS: 0, or
// 1 when it does not hold six values.
int dcmImageDirCosObject(DCM_OBJECT *dcm, double *Vcx, double *Vcy, double *Vcz, double *Vrx,
                         double *Vry, double *Vrz);

#endif // DICOM_IS_IN

// Vs = Vc x Vr; returns a new 3x3 matrix whose columns are Vc, Vr and Vs.
MATRIX *ImageDirCos2Slice(double Vcx, double Vcy, double Vcz, double Vrx, double Vry, double Vrz,
                          double *Vsx, double *Vsy, double *Vsz);
