/* Files: whole-file reads and writes, path algebra, existence tests, copy, move and removal,
 * temporary files and directories, directory archives, and the vekFile record with the data-set
 * file-name convention <label>_<sample>_<suffix>.
 *
 * Arguments named `format` are printf-style paths formatted into VEK_STR_DEFAULT_SIZE bytes; a
 * longer path is fatal rather than cut. Every returned string is new and owned by the caller, who
 * releases it with free(), except the result of vekFileExt. Errors are fatal (vekError) and name
 * the reporting function. Path operations work on the text only: they never look at the disk,
 * except the existence tests and vekAbsPathname. */
#ifndef VEK_FILE_H
#define VEK_FILE_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"

VEK_BEGIN_DECLS

/* One file entry of a file set or directory listing. */
typedef struct vekFile {
    char *path;   /* owned; the pathname as formatted, never normalised */
    int label;    /* class label from the file name; 0 when the name does not follow the convention */
    int sample;   /* sample number from the file name; 0 when the name does not follow the convention */
    char *suffix; /* owned; the rest of the name, "" when there is none, null off the convention */
    char status;  /* sample status bits; VEK_TRAIN (4) when made by vekCreateFile */
} vekFile;

/* ---- Whole files ---- */

/* The whole file, byte for byte, as a new NUL-terminated string of its length plus one, read to its
 * end: also a pipe, a FIFO (/dev/stdin, a shell's <(...)) or a /proc or sysfs file, whose size
 * says nothing of their text. Fatal when the file cannot be opened ("Cannot open file %s") or a read
 * fails before its end. */
VEK_API char *vekReadFileAsString(const char *format, ...) VEK_PRINTF(1, 2);

/* Creates or replaces the file and writes str into it, adding nothing. Fatal when the file cannot
 * be opened ("Cannot open file %s: %s") or not everything reaches it ("Cannot write file %s: %s"):
 * the path, then the system's reason ("No space left on device"), in English in any locale.
 *
 * This writer and every other one that writes a file by name (images, archives, data sets, models,
 * matrices, tables, JSON, ...) write a regular file through a hidden temporary file beside it,
 * ".<name>.XXXXXX", renamed over it only once the whole file is written: when a write fails (a full
 * disk, an error that ends the process) the old file is left as it was and the temporary removed.
 * The new file keeps the old one's permission bits, access ACL and user.* extended attributes
 * and, where the process may give it, its owner (a new file gets the permissions of fopen). An
 * attribute that cannot be copied onto the temporary (a user.* attribute of a file the process may
 * write but not read, a list of attributes too long to read) does not stop the replacement: the
 * file is replaced without it, and a warning names the file and what was lost. The new file is open
 * to no one the old one was closed to: where the old file's group (one the writer is not in, or a
 * folder that gives new files its own group) or its access ACL cannot be given, it is open to its
 * owner only, with a warning ("The file %s was replaced open to its owner only: ..."); where the
 * old owner cannot be given, the new file is the writer's, the group's and the others' bits keep
 * only what the old owner's bits gave it and the set-user-ID bit goes, with a warning when that
 * changes the mode. A target that is not a regular file (a device, a FIFO, a symbolic link, which
 * is written through), a file with other hard links and a target in a folder that refuses new files
 * are written in place; so is a file that the rename cannot replace but a plain write can (a file of
 * another owner in a sticky folder such as /tmp, a file mounted on its own): the finished temporary
 * is copied over it and removed, and a failure of that copy leaves it part written. A failed write
 * of any of these writers stops with "Cannot write file %s: %s" naming the file and the system's
 * reason. Unfinished temporaries are removed also when the process ends through exit() elsewhere
 * (a dependency that gives up); a process ended by a signal leaves them, and a forked child leaves
 * its parent's alone. A file that the program's exit handlers or its globals' destructors write by
 * name is saved whole, while a write that another thread still has under way as the process ends
 * is cut off: the old file stays, and the write stops with "Cannot write file %s: No such file or
 * directory" (and one it begins then fails too). No file is written through descriptor 0, 1 or 2
 * (a standard stream the host closed), and an open that a signal interrupts is retried. A thread
 * cancelled (pthread_cancel) during a write is cancelled at a write to the file or, where the
 * cancellation is held off (an OpenMP region, a call on a gzip stream, the open and the rename), at
 * its next cancellation point, at the latest at the start of its next write by name: the file is
 * the old one or the new one, whole, and no temporary is left. */
VEK_API void vekWriteStringToFile(const char *str, const char *format, ...) VEK_PRINTF(2, 3);

/* True when pattern occurs as plain text in the file at pathname. The file is scanned in pieces of at
 * most 4095 characters, each ending at a newline or at its 4095th character, and each piece is
 * searched on its own (an occurrence split between two pieces is not found). Errors are reported
 * under "vekSearchInFile". */
VEK_API bool vekFindInFile(const char *pathname, const char *pattern);

/* Replaces every occurrence of old_text by new_text in every line of the file. Every line is written
 * back followed by a newline, so a last line without one gains one. The new text goes to a hidden
 * temporary file beside the file, which replaces it (keeping its permissions) only once it is whole,
 * as every writer's output does (see vekWriteStringToFile). An empty old_text replaces nothing. */
VEK_API void vekSed(const char *pathname, const char *old_text, const char *new_text);

/* Element size in bytes of a type code: 1 for char types, 2 for short types, 4 for int, unsigned
 * int and float, 8 for long, unsigned long, double and pointer. Other codes are fatal
 * ("Unsupported CDataType"). */
VEK_API size_t vekCDataTypeSize(vekCDataType type);

/* ---- Paths ---- */

/* The last '/' component of pathname (empty when it ends with '/'); when suffix is non-null,
 * non-empty and ends that component, it is removed. */
VEK_API char *vekFilename(const char *pathname, const char *suffix);

/* pathname without its last component and without trailing '/': "a/b/c" gives "a/b", "a/b/" gives
 * "a/b" (only the slash goes), "/a/b" gives "/a"; "c", "/c" and "/" give "". */
VEK_API char *vekDirname(const char *pathname);

/* The extension of pathname, from its last '.', or four characters earlier for the double
 * extensions .tar.gz, .tar.bz, .tar.bz2, .scn.gz and .nii.gz (case-sensitive). "" when there is no
 * '.' or the only one is the first character. The dot may lie in a directory component
 * ("data.old/file" gives ".old/file"). The result points into pathname (or to a constant empty
 * string) and must not be freed. */
VEK_API const char *vekFileExt(const char *pathname);

/* pathname without its extension (directories kept), or a copy of it when it has no extension:
 * "dir/img.nii.gz" gives "dir/img", "x.png/y.png" gives "x.png/y". */
VEK_API char *vekBasename(const char *pathname);

/* True when the two paths have the same vekFileExt text (case-sensitive). */
VEK_API bool vekAreFileExtensionsEqual(const char *pathname1, const char *pathname2);

/* The n strings joined into one path: each further string loses one leading '/', and a '/' is put
 * between unless the path so far ends with one ("a/" and "/b" give "a/b"; "a" and "" give "a/").
 * n below 1 is fatal. */
VEK_API char *vekJoinPathnames(int n, ...);

/* The canonical absolute path (symbolic links, "." and ".." resolved) of pathname in a new buffer of
 * VEK_STR_DEFAULT_SIZE characters. "~" alone means $HOME and a leading "~/" means $HOME joined with
 * the rest; with HOME unset the path is taken as written. The path must exist. */
VEK_API char *vekAbsPathname(const char *pathname);

/* A copy of str with every '~' replaced by $HOME (unchanged when HOME is not set); null for null. */
VEK_API char *vekExpandUser(const char *str);

/* A copy of pathname with a backslash before every '(', ')' and '/'. */
VEK_API char *vekAddEscapeChars(const char *pathname);

/* True when the lower-cased pathname has one of the image extensions .jpg, .jpeg, .pgm, .ppm, .scn,
 * .png, .scn.gz, .zscn, .hdr, .nii, .nii.gz after at least one character. Letters are lowered as
 * ASCII lowers them and every byte counts as a character, whatever the locale. */
VEK_API bool vekIsImagePathnameValid(const char *pathname);

/* True when pathname is an existing file (vekFileExists) with a valid image name. */
VEK_API bool vekIsImageFile(const char *pathname);

/* True when pathname exists and is not a directory (symbolic links followed); false for null. */
VEK_API bool vekFileExists(const char *pathname);

/* ---- File entries and the naming convention ----
 * A file name (last '/' component) follows the convention when it matches "^[0-9]+_[0-9]+.+$".
 * Its text without extension is split at every '_': label, sample number, then the suffix (the
 * remaining tokens joined with '_'). "000003_000012_left_eye.png" has label 3, sample 12 and
 * suffix "left_eye"; "3_12.png" an empty suffix; "1_2" and "img_3.png" do not follow it. */

/* New entry for the formatted path (which need not exist) with the convention fields parsed and
 * status VEK_TRAIN. An existing directory is fatal. Released with vekDestroyFile. */
VEK_API vekFile *vekCreateFile(const char *format, ...) VEK_PRINTF(1, 2);

/* Deep copy of file (suffix copied when present); released with vekDestroyFile. */
VEK_API vekFile *vekCopyFile(const vekFile *file);

/* Frees the entry and its strings and nulls the caller's pointer; null address or pointer ignored. */
VEK_API void vekDestroyFile(vekFile **file);

/* Prints "Pathname: <path>" and "Stored on disk: TRUE|FALSE" to standard output; null ignored. */
VEK_API void vekPrintFileInfo(const vekFile *file);

/* True when the file name of pathname follows the convention. */
VEK_API bool vekValidDataSetFilenameConvention(const char *pathname);

/* Label of a name that follows the convention; fatal otherwise. */
VEK_API int vekImageSampleLabel(const char *pathname);

/* Sample number of a name that follows the convention; fatal otherwise. */
VEK_API int vekImageSampleId(const char *pathname);

/* New array of two ints, label and sample number, freed with free(); fatal off the convention. */
VEK_API int *vekGetImageSampleInfo(const char *pathname);

/* New string with the suffix ("" when the name has two tokens only); fatal off the convention. */
VEK_API char *vekImageSuffix(const char *pathname);

/* When file's path follows the convention, sets its label, sample and suffix (a new string that
 * replaces the old one); otherwise changes nothing. */
VEK_API void vekUpdateDataSetFileInfo(vekFile *file);

/* qsort comparison of two addresses of vekFile pointers: their paths compared byte by byte. */
VEK_API int _vekCmpFilesSortFileSet(const void *a, const void *b);

/* ---- Copy, move, remove ---- */

/* Copies a file, or a directory tree, from source to target. A file goes into target when target is
 * an existing directory, else to the path target (created or replaced). A directory is copied to
 * target, or into it under its own name when target is an existing directory. */
VEK_API void vekCopyFromDisk(const char *source, const char *target);

/* Byte copy of the file source to target, or into target under the source's file name when target
 * is an existing directory. Copying a file onto itself (same path or same inode) leaves it as it
 * is. Fatal when a file cannot be opened ("Cannot open file %s", or with ": %s", the system's reason,
 * for the target), read ("Cannot read file %s") or written ("Cannot write file %s: %s"). */
VEK_API void _vekCopyFileFromDisk(const char *source, const char *target);

/* Renames the file pathname to new_pathname (same file system). Nothing happens when either is null
 * or pathname does not exist; a directory is left alone with a warning. */
VEK_API void vekRenameOrMoveFile(const char *pathname, const char *new_pathname);

/* Deletes pathname when it exists and is not a directory; null, missing paths and directories are
 * left alone. */
VEK_API void vekRemoveFile(const char *pathname);

/* ---- Temporary files and archives ----
 * Names are prefix, six characters chosen by the system and suffix (a null prefix or suffix is
 * empty), joined with dir, which must exist; a null dir means the directory named by the
 * environment variable TMPDIR, or /tmp when it is unset or empty. Nothing is created in the working
 * directory. Failure to make a name is fatal ("MKSTEMP Error"). */

/* Creates an empty file of mode 0600, exclusively (never an existing file), and returns its path. */
VEK_API char *vekMakeTempFile(const char *prefix, const char *suffix, const char *dir);

/* A name that was free when returned: the file is made as by vekMakeTempFile and removed again.
 * Another process may take the name before the caller uses it. */
VEK_API char *vekMakeTempPathname(const char *prefix, const char *suffix, const char *dir);

/* Creates a new directory of mode 0700, exclusively, and returns its path. */
VEK_API char *vekMakeTempDir(const char *prefix, const char *suffix, const char *dir);

/* Writes to archive_path (replacing it) a zip archive of what the shell pattern '*' matches in dir:
 * its top-level entries except those whose names begin with a dot, recursively, stored under paths
 * relative to dir, each directory as an entry of its own. Files are deflated (level 6), except
 * archives (".zip" and the like), which are stored as they are; symbolic links are followed. The
 * library packs the archive itself (no external program), streaming each file into it as it goes
 * (memory holds the compressor and a block of output, not the archive), and replaces archive_path
 * only with a whole archive, written beside it (see vekWriteStringToFile). The archive, old or new,
 * is not packed into itself when dir holds it. A directory with no such entry gives a valid empty
 * archive. Fatal when dir does not exist ("Dir \"%s\" does not exist"), when something in it cannot
 * be read ("System Cmd Error when zipping the content of the directory \"%s\"") and when
 * archive_path cannot be written ("Cannot open file %s: %s", "Cannot write file %s: %s", with the
 * system's reason). */
VEK_API void vekZipDirContent(const char *dir, const char *archive_path);

/* Extracts the zip archive into out_dir, created (with its parents) when missing. Nothing is written
 * outside out_dir: an entry with an absolute path or a ".." component makes the whole archive
 * refused before any entry is written ("Zip File \"%s\" has an entry outside the output
 * directory: \"%s\""), entries that are neither files nor directories (symbolic links among them)
 * are skipped, and a symbolic link already inside out_dir is never followed. Existing files are
 * overwritten without asking. Fatal on a null argument; on an entry that stops the extraction,
 * naming it and the reason ("Zip File \"%s\": entry \"%s\": %s": libarchive's text for data that
 * does not inflate or check, is encrypted, ...; what the file system refused, for a name that is a
 * file and a folder of the archive); on a file that cannot be written ("Cannot write file %s: %s",
 * with the system's reason); and
 * on an archive that cannot be read ("System Cmd Error when unzipping the Zip File  \"%s\""). What
 * was extracted before the error is removed, with the directories made for it. */
VEK_API void vekUnzipFile(const char *archive_path, const char *out_dir);

VEK_END_DECLS

#endif
