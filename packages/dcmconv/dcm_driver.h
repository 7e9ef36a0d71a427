// The conversion driver: checks the input and output folders, finds the
// files, parses every header, converts packed 4-D files at once and the
// other files group by group; also the per-folder mode, the rename mode that
// copies DICOM files to pattern-built names, the single-file paths for DICOM
// and PAR/REC input, and the dump mode that only lists the groups.
//
// Statuses: 0 success (also dump mode), 1 failure, 2 no valid file found,
// 5 the input folder is not a folder, 6 the output folder is not one, 7 the
// output folder cannot be written, 8 some files converted and some failed,
// 9 rename mode failed. Every run clears the global result record first
// (without releasing what a caller left in it).
#pragma once

#include "dcm_data.h"
#include "dcm_opts.h"
#include "dcm_search.h"
#include "dcm_sort.h"

// Entry with the input checks: opts->indir (a folder, a file, or with
// isSingleFile a ".txt" list) and opts->outdir (empty: the input folder);
// indir, outdir and folderName may be rewritten.
int nii_loadDir(TDCMopts *opts);
// Main loop on a folder (searched opts->searchDepth levels deep) or a ".txt"
// file listing one file per line. Returns a status.
int nii_loadDirCore(const char *inputPath, TDCMopts *opts);
// Converts each folder of the tree on its own (opts->searchDepth must be 0),
// going maxDepth levels down. 1 as soon as one folder fails with 1; 0 when
// any folder converted something; else the top folder's status.
int nii_loadDirOneDirAtATime(const char *path, TDCMopts *opts, int maxDepth, int depth);
// Converts one DICOM file; 2 after "Not a DICOM image" for another file.
int singleDICOM(TDCMopts *opts, const char *file);
// Converts one PAR/REC pair named by its header; 1 when the header is not
// valid.
int convert_parRec(const char *parFile, TDCMopts opts);
// Rename mode: copies every DICOM file below path (maxDepth levels) to the
// name opts->filenamePattern gives it. Returns the number copied (an
// existing target counts), or -1 when a folder cannot be read or a copy
// fails.
int searchDirRenameDICOM(const char *path, int maxDepth, int depth, TDCMopts *opts);
// Copies from to `to` through a temporary name. 0 on success and when `to`
// exists already (a naming conflict, reported, nothing copied); 1 when from
// cannot be read or `to` cannot be written.
int copyFile(const char *from, const char *to);
// Prints "Progress: %g" when the percentage (rounded down to a multiple of
// 5) differs from previous; returns the percentage.
int reportProgress(int previous, float fraction);
// Converts one group: lists it in dump mode, splits a packed file whose
// volumes differ in echo time, kind, trigger time or scaling into parts, and
// hands each to saveDcmConvCore. Returns 0, or the status of the last part
// that failed.
int saveDcmConv(int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[], TSearchList *nameList,
                TDCMopts opts, TDTI4D *dti4D);
