// Colour lookup tables: label numbers to names, colours, opacity and tissue
// types; the text file format and the binary form other files embed.
#pragma once

#ifndef HAVE_ZLIB
#define HAVE_ZLIB 1
#endif
#include <nifti/znzlib.h>

// One used label number of a table.
struct CTAB_ENTRY {
  char name[1024];
  int red, green, blue;
  int opacity;  // 255 minus the transparency stored in files
  float red_f, green_f, blue_f, opacity_f;  // the ints divided by 255
  int tissue_type;  // -1 when none; the own number in a tissue-type table
  int count;
};

struct COLOR_TABLE {
  CTAB_ENTRY **entries;  // by label number; null where a number has no entry
  int nentries;          // largest label number + 1
  char fname[1024];
  int version;  // binary-form version the table is written in: 1 or 2
  char TissueTypeSchema[1024];
  COLOR_TABLE *tissue_types;  // owned, may be null
};

// Largest label number (and binary entry count) accepted from a file, so a
// corrupt number cannot request a huge table.
#define CTAB_MAX_ENTRIES (1 << 24)

// Duplicate label numbers met by the last text table read.
extern int ctabDuplicates;

// CTABreadASCII2(fname, 1).
COLOR_TABLE *CTABreadASCII(const char *fname);
// A new table from a text file (label, name, red, green, blue, transparency
// and an optional tissue type per line), with its tissue-type table; null
// (reported) when the file cannot be opened or holds no usable entry.
COLOR_TABLE *CTABreadASCII2(const char *fname, int checkDuplicateNames);
// The tissue-type table of the "#ctTType" lines of a text file; null when
// there is none or the file cannot be opened.
COLOR_TABLE *CTABreadASCIIttHeader(const char *fname);
// A new table from the binary form (version 1 or 2); null (reported) for a
// null stream, an unknown version, or bad or truncated data.
COLOR_TABLE *znzCTABreadFromBinary(znzFile fp);
// Writes the table in its own version; 0, or -4 (reported) for a null
// argument, an unknown version or a failed write.
int znzCTABwriteIntoBinary(const COLOR_TABLE *ct, znzFile fp);
// A new independent copy; null (reported) on failure.
COLOR_TABLE *CTABdeepCopy(const COLOR_TABLE *ct);
// Frees *pct with all it owns and nulls it; 0, or -4 (reported) when pct
// or *pct is null.
int CTABfree(COLOR_TABLE **pct);
// Number of non-null entries into *num; 0, or -4 (reported).
int CTABgetNumberOfValidEntries(const COLOR_TABLE *ct, int *num);
// Number of duplicated names (pairs), after printing each on stdout.
int CTABfindDuplicateNames(const COLOR_TABLE *ct);
// red + green * 256 + blue * 65536.
int CTABrgb2Annotation(int r, int g, int b);
// *index = the lowest label number with exactly these colours, or -1; 0, or
// -4 (reported) for a null argument or a colour outside 0..255.
int CTABfindRGBi(const COLOR_TABLE *ct, int r, int g, int b, int *index);
// CTABfindRGBi of the three bytes of an annotation value.
int CTABfindAnnotation(const COLOR_TABLE *ct, int annotation, int *index);
