// Volume format identification: format codes, format keywords, the content
// probes and the names of the slice formats.
//
// Nothing here writes a file or keeps state between calls. Names are looked
// at without their '@' (forced format) and '#' (frame) suffixes; a name of
// 1024 characters or more is no volume name and is identified as unknown.
#pragma once

#include <string>

// Format codes.
#define VOLFMT_GZIP -2
#define VOLFMT_UNKNOWN -1
#define VOLFMT_COR 0
#define VOLFMT_MINC 1
#define VOLFMT_ANALYZE 2
#define VOLFMT_QVX 3
#define VOLFMT_GE_GENESIS 4
#define VOLFMT_GE_LX 5
#define VOLFMT_SIEMENS_IMA 6
#define VOLFMT_AFNI 7
#define VOLFMT_BSHORT 8
#define VOLFMT_BFLOAT 9
#define VOLFMT_SDT 10
#define VOLFMT_OUTLINE 11
#define VOLFMT_GDF 12
#define VOLFMT_RAW 13
#define VOLFMT_GE_SIGNA 14
#define VOLFMT_DICOM 15
#define VOLFMT_ANALYZE4D 16
#define VOLFMT_SIEMENS_DICOM 17
#define VOLFMT_BRUKER 18
#define VOLFMT_GE_XIMG 19
#define VOLFMT_NIFTI_PAIR 20
#define VOLFMT_IMAGE 21
#define VOLFMT_ATLAS 22
#define VOLFMT_BHDR 23
#define VOLFMT_NIFTI 24
#define VOLFMT_CURV 25
#define VOLFMT_NRRD 26
#define VOLFMT_GIFTI 27
#define VOLFMT_VTK 28
#define VOLFMT_WARP 29
#define VOLFMT_AUTOENCODER 30
#define VOLFMT_ITK_WARP 31
#define VOLFMT_LABEL 32

// While non-zero (the default, 1), a '#' and what follows it are a frame
// suffix and are cut from volume names.
extern int MRIIO_Strip_Pound;

// Format code of a keyword ("qvz", "nii", "cor"...), compared without regard
// to case: VOLFMT_GZIP for "gz", VOLFMT_UNKNOWN for the empty text and any
// other word.
int string_to_type(const char *text);

// A volume name taken apart. Suffixes are looked for in the last part of
// the path only, from its end: a '@' followed by a format keyword
// (string_to_type knows it) is the forced format, and, while
// MRIIO_Strip_Pound is set, a '#' followed by a frame number or range
// (nothing but digits, signs, blanks and at most one ':'; also nothing at
// all) is the frame suffix; each is taken once, in either order. Any other
// '@' or '#' is part of the file's name, so that a folder "user@site" or a
// file "sub@01.nii" or "run#2.qvz" is read and written under its own name.
struct VOLUME_NAME {
  std::string file;     // the name without the suffixes taken
  std::string written;  // the name without its '@' suffix: the file a write makes
  std::string keyword;  // the word after '@', when forced
  std::string frames;   // the text after '#', when framed
  bool forced = false;
  bool framed = false;
};
VOLUME_NAME IDsplitVolumeName(const char *name);

// Format code of a volume file: by its extension confirmed by the format's
// probe (some extensions decide alone), else by the content probes in a fixed
// order; VOLFMT_UNKNOWN when nothing claims it. A ".gz" name other than
// ".nii.gz" or ".qvx.gz" prints two INFO lines on stdout and is unknown. A
// device, pipe or socket is never opened: only its name can identify it.
int mri_identify(const char *name);

// mri_identify of the file of exactly that name: no suffix is cut.
int IDformatOfFile(const char *file);

// 1 when the last part of the name ends in an extension only volume files
// carry (a keyword of a volume format of the format table, or an extension
// its files have: ".nii", ".nii.gz", ".qvz", ".mnc", ".img", ".hdr",
// ".nrrd", ".BRIK", ".m3z", ".gca" ..., in any case) after at least one
// character; names GIFTI, VTK, label and curvature files share with other
// data are not. Else 0, also for null.
int IDisVolumeOnlyName(const char *name);

// Content probes: 1 when the file (or its name) looks like the format, else
// 0. A probe that cannot open or read its file answers 0 and leaves errno 0
// (is_cor and IDisCurv leave errno as the failed call set it).
int is_cor(const char *name);
int is_brik(const char *name);
int is_siemens(const char *name);
int is_genesis(const char *name);
int is_ge_lx(const char *name);
int is_analyze(const char *name);
int is_mnc(const char *name);
int is_qvx(const char *name);
int is_bshort(const char *name);
int is_bfloat(const char *name);
int is_bhdr(const char *name);
int is_sdt(const char *name);
int is_gdf(const char *name);
int is_otl(const char *name);
int is_ximg(const char *name);
int is_nifti1(const char *name);
int is_nii(const char *name);
int is_nrrd(const char *name);
int IDisCurv(const char *name);

// New text (free()): the name without ".bhdr"; null for a name that does not
// end in that extension.
char *bhdr_stem(const char *name);
// New text (free()): stem + "_000.bfloat" when that opens, else stem +
// "_000.bshort" when that opens; null when neither does or for a non-bhdr
// name.
char *bhdr_firstslicefname(const char *name);
// Voxel type of a bhdr volume's slices: MRI_FLOAT (3) for bfloat, MRI_INT16
// (4) for bshort, -1 when neither slice file opens, 0 for a non-bhdr name.
int bhdr_precision(const char *name);

// New text (free()): the name without its volume extension (".w", ".nii",
// ".qvz", ".qvx", ".img", ".bhdr", ".nii.gz", "_000.bfloat", "_000.bshort",
// exact case); null when it has none of them.
char *IDstemFromName(const char *name);
// New text (free()): the volume extension of a name without its dot ("nii",
// "qvz", "qvx", "img", "bhdr", "nii.gz", "bfloat", "bshort"); null when it
// ends in none of them or has 4 characters or fewer.
char *IDextensionFromName(const char *name);
