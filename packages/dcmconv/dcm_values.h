// Readers of single DICOM element values (text, integers, floats, arrays) in
// the data set's byte order, the vendor-name classifier, the CRC-32 used for
// series/instance/coil keys, the implicit-VR sequence list, the quick file
// test and the file-name helper. None keeps state; readers never look past
// the value length they are given.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies the value as text into dest (66 bytes, or 256 when isLongStr);
// one trailing space is dropped; long values are cut. length <= 0 leaves
// dest untouched.
void dcmStr(int length, const unsigned char *bytes, char *dest, bool isLongStr = false);
// length+1 when length < maxLength, else maxLength.
int dcmStrLen(int length, int maxLength);
// The value as a base-10 integer (0 when no number).
int dcmStrInt(int length, const unsigned char *bytes);
// The value as a decimal number (0 when no number).
float dcmStrFloat(int length, const unsigned char *bytes);
// Up to count numbers separated by space, '/' or '\\' into values[1..count].
void dcmMultiFloat(int length, const char *text, int count, float *values);
// Vendor code of a manufacturer name (0 with a warning when unknown).
int dcmStrManufacturer(int length, const unsigned char *bytes);

// 4+ bytes: uint32; 2..3 bytes: uint16; shorter: 0.
int dcmInt(int length, const unsigned char *bytes, bool littleEndian);
// 4-byte float, 0 when shorter.
float dcmFloat(int length, const unsigned char *bytes, bool littleEndian);
// 8-byte float, 0 when shorter.
double dcmFloatDouble(size_t length, const unsigned char *bytes, bool littleEndian);
// Attribute tag (group, element) as a key: group | element << 16.
uint32_t dcmAttributeTag(const unsigned char *bytes, bool littleEndian);
// count 16-bit values when length == 2*count, else out untouched.
void dcmMultiShorts(int length, const unsigned char *bytes, int count, uint16_t *out,
                    bool littleEndian);
// count 32-bit values when length == 4*count, else out untouched.
void dcmMultiLongs(int length, const unsigned char *bytes, int count, uint32_t *out,
                   bool littleEndian);
// count doubles of length/count bytes each into out[0..count-1] as floats.
void dcmMultiFloatDouble(size_t length, const unsigned char *bytes, size_t count, float *out,
                         bool littleEndian);

bool isdigitdot(int c);
// Keeps only the digits and dots right after each key; the rest become spaces.
void dcmStrDigitsDotOnlyKey(char key, char *text);
// Keeps only the digits right after each key.
void dcmStrDigitsOnlyKey(char key, char *text);
// Non-digits become spaces; returns the length.
int dcmStrDigitsOnly(char *text);

// Standard CRC-32 (zlib/ISO-HDLC); 0 for null or empty input.
uint32_t mz_crc32X(const unsigned char *bytes, size_t length);
// True for the sequence tags the parser must know in implicit-VR files.
bool isSQ(uint32_t tagKey);
// 0 not DICOM, 1 file with 128-byte preamble and "DICM", 2 bare data set.
int isDICOMfile(const char *path);
// Part after the last '/' or '\\', at most maxLength-1 characters.
void getFileNameX(char *dest, const char *path, int maxLength);
void getFileName(char *dest, const char *path);

// Tag key of (group, element).
constexpr uint32_t dcmTag(uint32_t group, uint32_t element) { return group | (element << 16); }
