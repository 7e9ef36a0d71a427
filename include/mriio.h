// Reading and writing volumes by file name: the read dispatch (wildcards,
// '@' forced formats, '#' frame selection, non-finite voxels), the write
// dispatch with the b-value side files, and the native format (".qvx", and
// its gzip forms ".qvz" and ".qvx.gz").
//
// Volume names: path ['@' format-word] ['#' frame | first:last], the
// suffixes in either order; they are looked for in the last part of the
// path only and taken only when they are a format keyword and a frame number
// or range (IDsplitVolumeName), and cut before any file is opened; any
// other '@' or '#' is part of the file's name. A read of a name that is no
// file of its own, whose last part holds such a mark, takes the last '@'
// and the last '#' of that part as its suffixes, so that a mistyped keyword
// or frame is told as such. Frames are 0-based, ranges inclusive.
#pragma once

#ifndef HAVE_ZLIB
#define HAVE_ZLIB 1
#endif
#include <nifti/znzlib.h>

#include "fio.h"
#include "mri.h"
#include "mri_identify.h"

// Generic DICOM reader choice (1 and 0: the default reader).
extern int UseDICOMRead2;
extern int UseDICOMRead3;
// Width of the zero-padded frame number of frame-per-file output; -1 until
// first needed.
extern int N_Zero_Pad_Output;

// --- Reading -------------------------------------------------------------------

// A new volume with header and voxels, the format taken from the name (a
// name holding '*' is replaced by its first match); non-finite float voxels
// are set to 0 (counted only while KQ_LEAVE_NANS is set) and a positive count
// is reported through ErrorPrintf(-4) as a warning. Null (reported) on
// failure.
MRI *MRIread(const char *fname);

// A new header-only volume (no voxels): mri_read(fname, VOLFMT_UNKNOWN, 0,
// -1, -1).
MRI *MRIreadInfo(const char *fname);

// A new header-only volume of the absolute name; type VOLFMT_UNKNOWN
// identifies the file (an "ERROR:" line on stdout and null when it cannot).
MRI *MRIreadHeader(const char *fname, int type);

// The read dispatch: a new volume, or null after an ErrorPrintf (-4 for the
// dispatch's own failures, -3 for a format whose reader is not in this
// build). type VOLFMT_UNKNOWN identifies the file; read_volume 0 reads the
// header only; start_frame -1 keeps every frame, else frames start..end are
// kept. Suffixes of the name override type and the frame range. A float
// volume cut to frames fails on its first non-finite voxel.
MRI *mri_read(const char *fname, int type, int read_volume, int start_frame, int end_frame);

// Copies the name without its suffixes (IDsplitVolumeName) into out (1024
// characters of room; longer names are cut). Returns 0.
int MRIgetVolumeName(const char *fname, char *out);

// dst (src itself when dst is src; else MRIcopy of src into dst) with every
// non-finite voxel set to 0 unless KQ_LEAVE_NANS is set, each thread taking
// one contiguous stretch of rows (large volumes only). The first such voxel
// of the process, the first in memory order of its volume, is printed on
// stdout ("NaN found at voxel (c, r, s, f)"); a positive count is reported with
// ErrorPrintf(-4, "WARNING: %d NaNs found in volume %s...").
MRI *MRIremoveNaNs(MRI *src, MRI *dst);

// For the readers: slice (slice + frame * depth) of the volume being read
// now holds its final voxels. Inside MRIread the slice is looked at for a
// non-finite value at once, while it is still in cache (nothing is
// changed); when every slice of the volume MRIread returns came through
// here in order and none holds one, MRIread makes no pass of its own.
// Elsewhere it does nothing.
void MRIreadSliceDone(MRI *mri, int64_t slice);

namespace kq {
namespace detail {
// Test seam: the next non-finite voxel found is printed again, as if it were
// the first of the process.
void mriioForgetNanReport();
}  // namespace detail
}  // namespace kq

// --- Writing -------------------------------------------------------------------

// Writes the volume in the format its name gives; 0, or -4 (reported) when
// the name gives no format, or MRIwriteType's result. A format keyword after
// the last '@' of the name ("/dev/stdout@nii") chooses the format as for
// reading, and the file is the name without it; "@qvz" and "@qvx" write a
// name without a native extension gzip-compressed and plain. A '@' followed
// by no keyword is part of the name ("x@bogus" has no format: -4). A
// device or pipe is never read to find a format (mri_identify).
int MRIwrite(MRI *mri, const char *fname);

// Writes the volume in format type; 0 on success, then the b-value and
// b-vector side files follow when the volume has b-values. Fails with -5 for
// an existing directory (other than for coronal slices), -3 or -4 for formats
// that cannot be written (or whose writer is not in this build), or the
// writer's own result; a failed write leaves no side files. Every writer but
// the coronal one writes its files under temporary names (fio.h) and renames
// them into place only once all are complete, so a failed write leaves the
// files of an earlier write of that name as they were.
int MRIwriteType(MRI *mri, const char *fname, int type);

// --- The files of a volume name --------------------------------------------------------

// The files a read of the volume name reads (output 0, as MRIread takes the
// name) or a write to it makes (output 1, as MRIwrite takes it), for the
// programs' checks that no output replaces an input or another output: the
// file itself and, by format, the other file of a header and image pair
// with an Analyze pair's ".mat", every slice of a coronal slice folder and
// its info file, the slices, slice headers and side files of a bshort or
// bfloat stem, the slice images a GDF info file names, an AFNI header, a
// Varian header and the pairs of frame-per-file Analyze output. Empty for
// an empty or null name.
FioFileSet MRIfileSet(const char *fname, int output);

// --- The native format -------------------------------------------------------------

// Reads a native volume (".qvx" plain, ".qvz" or a name holding "qvx.gz"
// gzip). read_volume 0 gives a header-only volume that still carries the
// geometry, scan parameters and trailer items. Null after ErrorPrintf on an
// unknown extension, an unopenable file, a header that cannot be right
// (non-positive sizes, a voxel block larger than the file can hold, an
// unknown voxel type), a short read or a malformed trailer chunk.
MRI *qvxRead(const char *fname, int read_volume);

// Writes the volume, all frames (frame is -1; it is only printed). Returns 0,
// -4 for a bad extension or an unopenable file, -3 for a voxel type the
// format does not store (MRI_INT64, MRI_BITMAP, MRI_TENSOR, MRI_PACKED_RGB),
// -5 when a write, the close or the rename into place fails (full disk, I/O
// error; an earlier file of the name stays as it was).
int qvxWrite(MRI *mri, const char *fname, int frame);

// Writes the frame-record chunk (id 42, length nframes x 12880). Returns 0,
// or -5 when a write fails.
int znzTAGwriteMRIframes(znzFile fp, const MRI *mri);

// Reads the frame records of a chunk whose header has been read, consuming
// exactly len payload bytes. Returns 0, or -5 for a negative length or a
// payload cut short by the end of the data.
int znzTAGreadMRIframes(znzFile fp, MRI *mri, long long len);

// --- Coronal slice directories ------------------------------------------------------

// Reads a coronal slice directory ("COR-.info" and one unsigned-byte file
// per slice, "COR-%03d" from imnr0 to imnr1); the name may also be a file
// inside it. read_volume 0 gives a header-only volume. Lengths in the info
// file are metres, in the volume millimetres. A talairach transform the info
// file names is loaded (a failed load is reported, the read goes on). Null
// after ErrorPrintf(-5) when the directory cannot be examined, the info file
// lacks a required key (one line per missing key) or gives no volume size,
// or a slice file is missing or too short.
MRI *corRead(const char *fname, int read_volume);

// Writes frame 0 of the volume as a coronal slice directory (made when
// missing): the info file and one slice file per slice of the depth,
// numbered from imnr0 (imnr1 is written as imnr0 + depth - 1). Voxels of
// other types than MRI_UCHAR are rounded and held to 0..255. Returns 0; -4
// for a volume without voxels; 1 when the directory cannot be made; -5 when
// the name is no directory, a file cannot be opened or a write fails.
int corWrite(MRI *mri, const char *fname);
