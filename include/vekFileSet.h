/* File sets: ordered sets of vekFile entries, the way the library names its inputs (image
 * collections, reference data, label-image pairs, per-class counts from the <label>_<sample>_<suffix>
 * file-name convention). Loaded from directory trees or CSV lists, merged, filtered, searched,
 * sorted, validated and written as one-column CSV lists.
 *
 * Every set returned is new and owned by the caller, released with vekDestroyFileSet; its entries
 * are owned by the set. Errors are fatal (vekError) and name the reporting function. The operations
 * below that take a set refuse a null one ("File Set is NULL", unless a line says otherwise), a
 * slot still empty ("File %ld of the File Set is NULL") and an entry without a path, before they
 * read or make anything. */
#ifndef VEK_FILE_SET_H
#define VEK_FILE_SET_H

#include "vekCSV.h"
#include "vekDefs.h"
#include "vekDict.h"
#include "vekFile.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* n entries in the set's order; files[i] is owned by the set. */
typedef struct vekFileSet {
    long n;
    vekFile **files;
} vekFileSet;

/* A set of n null slots for the caller to fill with vekFile entries. */
VEK_API vekFileSet *vekCreateFileSet(long n);

/* A set of the n plain paths that follow, in argument order, each made with vekCreateFile. */
VEK_API vekFileSet *vekInitFileSet(long n, ...);

/* A deep copy (vekCopyFile of every entry); null for a null set. */
VEK_API vekFileSet *vekCopyFileSet(const vekFileSet *fset);

/* Frees the entries and the set and sets *fset to null; a null fset or *fset is ignored. */
VEK_API void vekDestroyFileSet(vekFileSet **fset);

/* Every file of the tree of vekLoadDir(dir_pathname, hier_levels) (0 levels: no limit), in tree
 * order: a directory's own files sorted by path, then each subdirectory's the same way, depth first.
 * Entries are made with vekCreateFile (convention fields parsed, status VEK_TRAIN). */
VEK_API vekFileSet *vekLoadFileSetFromDir(const char *dir_pathname, long hier_levels);

/* As vekLoadFileSetFromDir down to depth levels, keeping the files whose path ends with ext
 * (case-sensitive). */
VEK_API vekFileSet *vekLoadFileSetFromDirBySuffix(const char *dir_pathname, const char *ext, int depth);

/* The files directly in dir_pathname whose file name matches the POSIX extended regular expression
 * (vekLoadFilesFromDirByRegex), as plain copies: label and sample 0, no suffix, status 0. Sorted by
 * path when sort_pathnames is set. */
VEK_API vekFileSet *vekLoadFileSetFromDirByRegex(const char *dir_pathname, const char *regex,
                                                 bool sort_pathnames);

/* One entry per cell of the CSV list read with vekReadCSV and ',' (a detected header line is not
 * part of the list), row by row: cell (r, c) becomes entry r * ncols + c, with '~' replaced by HOME,
 * made with vekCreateFile; an empty cell gives an entry with an empty path. Sorted by path when
 * sort_pathnames is set. Runs in parallel over rows. */
VEK_API vekFileSet *vekLoadFileSetFromCSV(const char *csv_pathname, bool sort_pathnames);

/* A directory goes to vekLoadFileSetFromDir (tree order; sort_pathnames is not used); an existing
 * file whose lower-cased path ends with ".csv" goes to vekLoadFileSetFromCSV; anything else is
 * fatal. */
VEK_API vekFileSet *vekLoadFileSetFromDirOrCSV(const char *file_entry, long hier_levels, bool sort_pathnames);

/* Copies of the files of fset1, then of those of fset2. */
VEK_API vekFileSet *vekMergeFileSet(const vekFileSet *fset1, const vekFileSet *fset2);

/* A set as long as fset pairing each of its files with the file of ref_fset that has the same file
 * name without directory and extension (a new vekCreateFile entry; the last match in ref_fset's
 * order wins). Fatal when a file has no match. Runs in parallel over fset. */
VEK_API vekFileSet *vekFilterFileSetByFilename(const vekFileSet *fset, const vekFileSet *ref_fset);

/* Entry i is a new vekCreateFile of the path of fset's file at position idxs->val[i]. Every index
 * must be a position of fset; one that is not is fatal. Runs in parallel over the indices. */
VEK_API vekFileSet *vekFilterFileSetByIndexes(const vekFileSet *fset, const vekIntArray *idxs);

/* Index of the first file whose stored label equals label (and sample equals sample), else -1. */
VEK_API long vekFindFileByLabel(const vekFileSet *fset, int label);
VEK_API long vekFindFileByLabelAndSample(const vekFileSet *fset, int label, int sample);

/* Index of the first file whose vekFilename(path, suffix) equals filename, else -1. */
VEK_API long vekFindFileByBasename(const vekFileSet *fset, const char *filename, const char *suffix);

/* A new array of the stored label of each file, released with vekDestroyIntArray. */
VEK_API vekIntArray *vekFileSetLabels(const vekFileSet *fset);

/* The largest stored label (0 for an empty set); labels are expected to run from 1 to the number of
 * classes. */
VEK_API int vekFileSetLabelsNumber(const vekFileSet *fset);

/* Parses every file name again (vekUpdateDataSetFileInfo, which updates fset), then returns a new
 * array of (largest label + 1) counters in which counter l counts the files of label l > 0; slot 0
 * stays 0. Released with vekDestroyIntArray. */
VEK_API vekIntArray *vekCountSamplesPerClassFileSet(vekFileSet *fset);

/* Parses every file name again (updating fset), then a new set of copies of the files of that label,
 * in order. Fatal when there is none. */
VEK_API vekFileSet *vekExtractClassFileset(vekFileSet *fset, int label);

/* A new table (vekDestroyCSV) of n rows and one column, row i holding file i's path; no header. */
VEK_API vekCSV *vekFileSetToCSV(const vekFileSet *fset);

/* Writes that table to the printf-style path with vekWriteCSV and separator ','. */
VEK_API void vekWriteFileSetAsCSV(const vekFileSet *fset, const char *format, ...) VEK_PRINTF(2, 3);

/* A new dictionary sized for the set's files that maps each file name without directory and
 * extension (vekFilename(path, vekFileExt(path))) to the full path, both string values, in set
 * order. Of several files with one name the last path wins and the name keeps its first place. An
 * empty set gives an empty dictionary. Release it with vekDestroyDict (its strings go with it when
 * owns_elements is set). A null set is fatal ("File Set is NULL"). */
VEK_API vekDict *vekFileSetToDict(const vekFileSet *fset);

/* Sorts the set by path, byte by byte. */
VEK_API void vekSortFileSet(vekFileSet *fset);

/* Deletes every file of the set from disk with vekRemoveFile; the set is unchanged; null ignored. */
VEK_API void vekRemoveFileSet(const vekFileSet *fset);

/* Fatal unless the set has files and every file is an existing image file (vekIsImageFile). Runs in
 * parallel over the files. */
VEK_API void vekValidateFileSet(const vekFileSet *fset);

VEK_END_DECLS

#endif
