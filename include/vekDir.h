/* Directories: existence, creation with parents, parent path, recursive removal and copy, and
 * directory trees read from disk with their files and subdirectories sorted by path.
 *
 * Listing follows symbolic links to directories, except a link to a directory already on the path
 * from the root to the directory being listed (a cycle), which is left out of the tree, so listing
 * always ends. Removal never follows a link: it deletes the link itself. Errors are fatal (vekError)
 * and name the reporting function. */
#ifndef VEK_DIR_H
#define VEK_DIR_H

#include "vekDefs.h"
#include "vekFile.h"
#include "vekTypedArrays.h"

VEK_BEGIN_DECLS

/* A directory tree. The root made by vekLoadDir or vekLoadFilesFromDirBySuffix has a path ending
 * with '/'; a subdirectory's path is its parent's joined with the entry name, without a trailing
 * '/'. Beyond the listing's depth limit subdirectories are present but empty. Everything is owned
 * by the record. */
typedef struct vekDir {
    char *path;
    long nfiles;
    vekFile **files; /* files directly in this directory, sorted by path; only `path` is set */
    long nsubdirs;
    struct vekDir **subdirs; /* subdirectories directly in this directory, sorted by path */
} vekDir;

/* True when the printf-style path exists and is a directory (symbolic links followed). */
VEK_API bool vekDirExists(const char *format, ...) VEK_PRINTF(1, 2);

/* Creates dir_path and every missing parent, each with mode 0777 before the file-creation mask;
 * nothing happens when it is a directory already. Fatal when a directory cannot be made ("Problem
 * to create the directory: %s"). */
VEK_API void vekMakeDir(const char *dir_path);

/* A new string: pathname without its last '/' component and that '/' ("a/b" gives "a", "a/b/" gives
 * "a/b"), or "." when pathname has no '/'. Released with free(). */
VEK_API char *vekParentDir(const char *pathname);

/* Deletes the directory tree dir_path, bottom-up: in each directory its files and links, then its
 * subdirectories, then the directory itself. A symbolic link is deleted as a link and never entered,
 * also when dir_path itself is one. A null or missing path is ignored; a file gives a warning. A
 * directory that cannot be removed gives a warning and the removal goes on. */
VEK_API void vekRemoveDir(const char *dir_path);

/* Copies the directory tree src to dst, or into dst under src's last component when dst is an
 * existing directory. Symbolic links are followed as listing follows them (cycles are left out);
 * every file, hidden ones included, is copied. A link whose target does not exist is copied as a
 * link; pipes, sockets and devices are skipped with a warning. */
VEK_API void vekCopyDirFromDisk(const char *src, const char *dst);

/* A new tree of dir_pathname down to hier_levels levels (the root is level 1; 0 means no limit).
 * Every entry but "." and ".." is listed, hidden ones included. Fatal when the path does not exist
 * or is a file. Released with vekDestroyDir. */
VEK_API vekDir *vekLoadDir(const char *dir_pathname, long hier_levels);

/* A new tree holding only the files directly in dir_pathname whose path ends with suffix
 * (case-sensitive), made with vekCreateFile (convention fields parsed), sorted by path; no
 * subdirectories. Released with vekDestroyDir. */
VEK_API vekDir *vekLoadFilesFromDirBySuffix(const char *dir_pathname, const char *suffix);

/* The one-level tree of vekLoadDir, keeping only the files whose file name (last component) matches
 * the POSIX extended regular expression; the (empty) subdirectory records stay. Released with
 * vekDestroyDir. */
VEK_API vekDir *vekLoadFilesFromDirByRegex(const char *dir_pathname, const char *regex);

/* Sorts dir->files by path, byte by byte. */
VEK_API void vekSortDir(vekDir *dir);

/* A new array with the data-set label (vekImageSampleLabel) of each file of dir, in order; fatal
 * for a name that does not follow the <label>_<sample>_<suffix> convention. Released with
 * vekDestroyIntArray. */
VEK_API vekIntArray *vekImageLabels(const vekDir *dir);

/* Prints the path and the numbers of files and subdirectories; a null dir prints nothing. */
VEK_API void vekPrintDirInfo(const vekDir *dir);

/* Prints the tree with box-drawing connectors, directories in blue, subdirectories before files,
 * then the numbers of subdirectories and files printed. */
VEK_API void vekPrintDirAsTree(const vekDir *dir);

/* Frees the tree recursively and sets *dir to null; a null dir or *dir is ignored. */
VEK_API void vekDestroyDir(vekDir **dir);

/* qsort comparisons: two addresses of vekFile pointers / of vekDir pointers, by path (strcmp). */
VEK_API int _vekCmpFiles(const void *a, const void *b);
VEK_API int _vekCmpDirs(const void *a, const void *b);

VEK_END_DECLS

#endif
