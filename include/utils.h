// Text, file-name and float helpers shared by the readers and writers.
//
// Functions returning a new text allocate it with the C allocator; the caller
// frees it with free(). Functions filling a caller's buffer take no size: the
// caller provides the room (file names live in buffers of 1024 characters).
#pragma once

#include <cstdio>

// --- Lines and items -------------------------------------------------------

// The next meaningful line of a text stream, read into buf (at most size - 1
// characters at a time): blank lines and lines whose first non-blank
// character is "#" are skipped, the line is cut at any later "#", the newline
// dropped and the leading blanks skipped. Returns a pointer into buf, or null
// at end of file (or when size is below 2). A longer line comes in pieces.
char *fgetl(char *buf, int size, FILE *fp);

// Number of items (runs of characters other than space and tab); counting
// stops at an item that would begin with a newline or carriage return.
int CountItemsInString(const char *text);

// A new text holding item n (0-based; negative n selects the last) of the
// white-space separated items of text. Null after an "asking for item"
// error message when there is no such item.
char *GetNthItemFromString(const char *text, int n);

// --- Texts -------------------------------------------------------------------

// A new copy of text (not null).
char *strcpyalloc(const char *text);

// A new copy of text without any white-space character.
char *deblank(const char *text);

// Converts text in place to upper / lower case; returns text.
char *StrUpper(char *text);
char *StrLower(char *text);

// Converts text in place to upper case; returns 0.
int str_toupper(char *text);

// strcmp of the upper-case forms of a and b: negative, 0 or positive.
int stricmp(const char *a, const char *b);

// --- File names --------------------------------------------------------------

// out = path cut at its last "/" ("." when there is none); returns out.
char *FileNamePath(const char *path, char *out);

// out = the text after the last "." of name, or empty; returns out.
char *FileNameExtension(const char *name, char *out);

// out = the text after the last "/", cut at its last "#", then at its last
// "@" (the frame and format suffixes of a volume name); returns out, or null
// for a null out.
char *FileNameOnly(const char *path, char *out);

// out = the first sorted match of name when name holds "*" and matches a
// file, else name itself (out may be name); returns out.
char *FileNameFromWildcard(const char *name, char *out);

// 1 when the file opens for reading, else 0; errno is left as it was before
// the test, so a failed test leaves no system error behind.
int FileExists(const char *path);

// --- Floats --------------------------------------------------------------------

// 1 for +infinity, -1 for -infinity, else 0 (tested on the bits).
int devIsinf(float value);

// 1 for any NaN, else 0 (tested on the bits).
int devIsnan(float value);

// 1 when value is neither infinite nor NaN, else 0.
int devFinite(float value);

// qsort comparison of two floats in increasing order; a NaN compares equal
// to everything.
int compareFloats(const void *a, const void *b);
