// Baseline JPEG (ITU-T T.81 sequential, start of frame 0xC0) decoder of our
// own for 8-bit DICOM pixel data: Huffman decoding, integer inverse DCT,
// chroma upsampling and YCbCr to RGB (three components are RGB as they are
// when the stream says so the way libjpeg reads it: no JFIF marker and an
// Adobe marker with transform 0, or neither marker and component
// identifiers 'R', 'G', 'B'). One static context: not re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dcm_data.h"

// njDecode results.
enum { NJ_OK = 0, NJ_NO_JPEG = 1, NJ_UNSUPPORTED = 2, NJ_OUT_OF_MEM = 3, NJ_SYNTAX_ERROR = 5 };

// Clears the context.
void njInit();
// Decodes size bytes of a JPEG stream into the context; returns an NJ_ code.
// maxImageBytes > 0 refuses (NJ_UNSUPPORTED) frames whose decoded size
// would differ from it, before any plane is allocated. A stream needs one
// frame header before its scan (else NJ_SYNTAX_ERROR); size < 2 is NJ_NO_JPEG.
int njDecode(const void *jpeg, int size, size_t maxImageBytes = 0);
int njGetWidth();
int njGetHeight();
// True unless the image has one component.
int njIsColor();
// Grey plane or packed RGB of the last decode (owned by the context).
unsigned char *njGetImage();
// width * height * components.
size_t njGetImageSize();
// Frees the planes and the RGB buffer and clears the context.
void njDone();

// The decoded pixels (grey or packed RGB, malloc'ed), or null after an
// "Error: " message. One frame is the stream from d.imageStart to the end
// of the file; several are one stream per fragment, walked from the item
// before d.imageStart, decoded one after the other. With expectedBytes > 0
// (the whole image) a frame of any other size than its share is refused.
unsigned char *nii_loadImgJPEG50(const char *fn, TDICOMdata d, size_t expectedBytes = 0,
                                 int frames = 1);
