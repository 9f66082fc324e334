#include "vekDir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/files.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/strings.hpp"
#include "vekDialog.h"
#include "vekRegex.h"
#include "vekSList.h"
#include "vekString.h"

using vek::detail::allocArray;
using vek::detail::copyString;

namespace {

// The level that stands for "no limit".
constexpr long kNoLevelLimit = 2147483647L;

struct DirCloser {
    void operator()(DIR *d) const noexcept { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

using String = vek::detail::Buffer<char>;

// Destroys a tree under construction unless released, so that an error observed through the test
// seam leaves nothing behind.
using DirPtr = vek::detail::Owned<vekDir, vekDestroyDir>;

// The directories from the root down to the one being listed, by identity, so that a link back to
// any of them (a cycle) is recognised whatever path leads to it.
struct Ancestor {
    dev_t dev;
    ino_t ino;
    const Ancestor *parent;
};

bool onPath(const Ancestor *a, const struct stat &st) {
    for (; a != nullptr; a = a->parent) {
        if (a->dev == st.st_dev && a->ino == st.st_ino) return true;
    }
    return false;
}

// Appends item to a growable array of pointers (*cap slots allocated).
template <typename T>
void append(T ***arr, long *n, long *cap, T *item, const char *function) {
    if (*n == *cap) {
        const long grown = *cap == 0 ? 16 : *cap * 2;
        void *p = std::realloc(*arr, static_cast<std::size_t>(grown) * sizeof(T *));
        if (p == nullptr) vek::detail::fatal(function, "Cannot allocate memory space");
        *arr = static_cast<T **>(p);
        *cap = grown;
    }
    (*arr)[(*n)++] = item;
}

vekFile *pathOnlyFile(char *path) {
    vekFile *f = allocArray<vekFile>(1, "_vekListDirectoryRec");
    f->path = path;
    return f;
}

vekDir *newDir(char *path, const char *function) {
    vekDir *d = allocArray<vekDir>(1, function);
    d->path = path;
    return d;
}

void sortFiles(vekDir *dir) {
    if (dir->nfiles > 1) {
        std::qsort(dir->files, static_cast<std::size_t>(dir->nfiles), sizeof(vekFile *), _vekCmpFiles);
    }
}

void sortEntries(vekDir *dir) {
    sortFiles(dir);
    if (dir->nsubdirs > 1) {
        std::qsort(dir->subdirs, static_cast<std::size_t>(dir->nsubdirs), sizeof(vekDir *), _vekCmpDirs);
    }
}

DirHandle openDir(const char *path, const char *function) {
    DIR *d = opendir(path);
    if (d == nullptr) vekError("Error opening directory path: \"%s\"", function, path);
    return DirHandle(d);
}

bool isDotOrDotDot(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Lists dir (at level `level`) and, below the limit, its subdirectories. Entries that are directories
// (links followed) become subdirectory records, the rest path-only file entries; a link to a
// directory on the current path is left out.
void listDirectoryRec(vekDir *dir, long level, long max_level, const Ancestor *path) {
    if (level > max_level) return;
    long files_cap = 0, subdirs_cap = 0;
    {
        DirHandle d = openDir(dir->path, "_vekListDirectoryRec");
        while (const struct dirent *e = readdir(d.get())) {
            if (isDotOrDotDot(e->d_name)) continue;
            char *entry = vekJoinPathnames(2, dir->path, e->d_name);
            struct stat st;
            if (stat(entry, &st) == 0 && S_ISDIR(st.st_mode)) {
                if (onPath(path, st)) {
                    std::free(entry);
                    continue;
                }
                append(&dir->subdirs, &dir->nsubdirs, &subdirs_cap, newDir(entry, "_vekListDirectoryRec"),
                       "_vekListDirectoryRec");
            } else {
                append(&dir->files, &dir->nfiles, &files_cap, pathOnlyFile(entry), "_vekListDirectoryRec");
            }
        }
    }
    for (long i = 0; i < dir->nsubdirs; i++) {
        struct stat st;
        if (stat(dir->subdirs[i]->path, &st) != 0) continue; // gone since it was listed
        const Ancestor here{st.st_dev, st.st_ino, path};
        listDirectoryRec(dir->subdirs[i], level + 1, max_level, &here);
    }
    sortEntries(dir);
}

// Checks that a listing root exists and is a directory, reporting under `function`.
struct stat checkListingRoot(const char *path, const char *function) {
    vek::detail::requireArg(path, "Pathname", function);
    struct stat st;
    if (stat(path, &st) != 0) vekError("Pathname \"%s\" does not exist!", function, path);
    if (!S_ISDIR(st.st_mode)) vekError("Pathname \"%s\" is a File", function, path);
    return st;
}

char *rootPath(const char *path, const char *function) {
    return vekEndsWith(path, "/") ? copyString(path, function) : vekConcatStrings(2, path, "/");
}

// The last component of a directory path, trailing '/' ignored.
char *lastComponent(const char *path) {
    String trimmed(copyString(path, "vekCopyDirFromDisk"));
    std::size_t len = std::strlen(trimmed.get());
    while (len > 1 && trimmed.get()[len - 1] == '/') trimmed.get()[--len] = '\0';
    return vekFilename(trimmed.get(), nullptr);
}

// Recreates the symbolic link at `path` (whose target need not exist) under the directory `target`.
void copyLink(const char *path, off_t size, const char *target) {
    constexpr const char *fn = "vekCopyDirFromDisk";
    // The link's text; a link that grew since it was examined is read again with more room.
    std::size_t room = static_cast<std::size_t>(size > 0 ? size : 64) + 1;
    String text;
    for (;;) {
        text.reset(allocArray<char>(room, fn));
        const ssize_t len = readlink(path, text.get(), room);
        if (len < 0) vekError("Cannot read the symbolic link \"%s\"", fn, path);
        if (static_cast<std::size_t>(len) < room) {
            text.get()[len] = '\0';
            break;
        }
        room *= 2;
    }
    String name(vekFilename(path, nullptr));
    String link(vekJoinPathnames(2, target, name.get()));
    unlink(link.get()); // as a copied file replaces what was there
    if (symlink(text.get(), link.get()) != 0) vekError("Cannot create the symbolic link \"%s\"", fn, link.get());
}

void copyTree(const vekDir *dir, const char *target) {
    vekMakeDir(target);
    for (long i = 0; i < dir->nfiles; i++) {
        const char *path = dir->files[i]->path;
        // A listed entry that is no directory: a regular file (or a link to one) is copied with its
        // content; a link whose target is missing is copied as a link; anything else (a pipe, a
        // socket, a device) has no content to copy, and reading a pipe would wait forever.
        struct stat st, lst;
        if (stat(path, &st) != 0 && lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
            copyLink(path, lst.st_size, target);
            continue;
        }
        if (stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            vekWarning("\"%s\" is neither a regular file nor a directory... Not copied", "vekCopyDirFromDisk", path);
            continue;
        }
        vekCopyFromDisk(path, target);
    }
    for (long i = 0; i < dir->nsubdirs; i++) {
        String name(lastComponent(dir->subdirs[i]->path));
        String sub(vekJoinPathnames(2, target, name.get()));
        copyTree(dir->subdirs[i], sub.get());
    }
}

// Removes the tree at path bottom-up without following any link: entries that are not directories
// in their own right (files, links, anything else) are deleted, real directories descended into.
void removeTree(const char *path) {
    vekSList *files = vekCreateSList();
    vekSList *subdirs = vekCreateSList();
    struct ListsGuard {
        vekSList **a, **b;
        ~ListsGuard() {
            vekDestroySList(a);
            vekDestroySList(b);
        }
    } guard{&files, &subdirs};
    {
        DirHandle d = openDir(path, "_vekListDirectoryRec");
        while (const struct dirent *e = readdir(d.get())) {
            if (isDotOrDotDot(e->d_name)) continue;
            String entry(vekJoinPathnames(2, path, e->d_name));
            struct stat st;
            const bool real_dir = lstat(entry.get(), &st) == 0 && S_ISDIR(st.st_mode);
            vekInsertSListIntoTail(real_dir ? subdirs : files, entry.get());
        }
    }
    while (char *f = vekRemoveSListHead(files)) {
        String entry(f);
        struct stat st;
        if (lstat(entry.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (unlink(entry.get()) != 0) {
                vekError("Problem to remove the file: \"%s\"", "_vekRemoveDirFromDirObject", entry.get());
            }
        } else {
            vekRemoveFile(entry.get());
        }
    }
    while (char *s = vekRemoveSListHead(subdirs)) {
        String entry(s);
        removeTree(entry.get());
    }
    if (rmdir(path) != 0) {
        vekWarning("Problem to remove the directory: \"%s\"... It is likely to have files and/or subdirs inside it.",
                   "_vekRemoveDirFromDirObject", path);
    }
}

void printTreeEntries(const vekDir *dir, int depth, unsigned long *ndirs, unsigned long *nfiles) {
    auto indent = [depth] {
        for (int i = 1; i < depth; i++) std::printf("\u2502   ");
    };
    for (long i = 0; i < dir->nsubdirs; i++) {
        indent();
        const bool last = i == dir->nsubdirs - 1 && dir->nfiles == 0;
        std::printf(last ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ");
        String name(vekFilename(dir->subdirs[i]->path, nullptr));
        std::printf("\33[34m%s\n\33[0m", name.get());
        (*ndirs)++;
        printTreeEntries(dir->subdirs[i], depth + 1, ndirs, nfiles);
    }
    for (long i = 0; i < dir->nfiles; i++) {
        indent();
        std::printf(i == dir->nfiles - 1 ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ");
        String name(vekFilename(dir->files[i]->path, nullptr));
        std::printf("%s\n", name.get());
        (*nfiles)++;
    }
}

} // namespace

extern "C" {

bool vekDirExists(const char *format, ...) {
    vek::detail::PathBuffer path;
    VEK_FORMAT_PATH(path, "vekDirExists", format);
    return vek::detail::dirExists(path.c_str());
}

void vekMakeDir(const char *dir_path) { vek::detail::makeDirs(dir_path); }

char *vekParentDir(const char *pathname) {
    // Removing the last '/' token and then the '/' before it leaves everything before the last '/'.
    const char *slash = std::strrchr(pathname, '/');
    if (slash == nullptr) return copyString(".", "vekParentDir");
    return copyString(pathname, static_cast<std::size_t>(slash - pathname), "vekParentDir");
}

void vekRemoveDir(const char *dir_path) {
    if (dir_path == nullptr) return;
    struct stat st;
    if (stat(dir_path, &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        vekWarning("The directory \"%s\" is a FILE... Nothing to do", "vekRemoveDir", dir_path);
        return;
    }
    struct stat lst;
    if (lstat(dir_path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        // A link to a directory: the link goes, what it points to stays.
        if (unlink(dir_path) != 0) {
            vekError("Problem to remove the file: \"%s\"", "_vekRemoveDirFromDirObject", dir_path);
        }
        return;
    }
    removeTree(dir_path);
}

void vekCopyDirFromDisk(const char *src, const char *dst) {
    DirPtr tree(vekLoadDir(src, 0));
    String target(vek::detail::dirExists(dst) ? nullptr : copyString(dst, "vekCopyDirFromDisk"));
    if (target == nullptr) {
        String name(lastComponent(src));
        target.reset(vekJoinPathnames(2, dst, name.get()));
    }
    copyTree(tree.get(), target.get());
}

vekDir *vekLoadDir(const char *dir_pathname, long hier_levels) {
    const struct stat st = checkListingRoot(dir_pathname, "vekLoadDir");
    DirPtr root(newDir(rootPath(dir_pathname, "vekLoadDir"), "vekLoadDir"));
    const Ancestor top{st.st_dev, st.st_ino, nullptr};
    listDirectoryRec(root.get(), 1, hier_levels == 0 ? kNoLevelLimit : hier_levels, &top);
    return root.release();
}

vekDir *vekLoadFilesFromDirBySuffix(const char *dir_pathname, const char *suffix) {
    const char *fn = "vekLoadFilesFromDirBySuffix";
    checkListingRoot(dir_pathname, fn);
    DirPtr root(newDir(rootPath(dir_pathname, fn), fn));
    vekDir *dir = root.get();
    long cap = 0;
    {
        DirHandle d = openDir(dir->path, "_vekListFilesFromDirectory");
        while (const struct dirent *e = readdir(d.get())) {
            if (isDotOrDotDot(e->d_name)) continue;
            String entry(vekJoinPathnames(2, dir->path, e->d_name));
            if (vek::detail::dirExists(entry.get()) || !vekEndsWith(entry.get(), suffix)) continue;
            vekFile *file = vekCreateFile("%s", entry.get());
            append(&dir->files, &dir->nfiles, &cap, file, "_vekListFilesFromDirectory");
        }
    }
    sortEntries(dir);
    return root.release();
}

vekDir *vekLoadFilesFromDirByRegex(const char *dir_pathname, const char *regex) {
    if (dir_pathname == nullptr) vekError("Dir's Pathname is NULL", "vekLoadFilesFromDirByRegex");
    if (regex == nullptr) vekError("Regex is NULL", "vekLoadFilesFromDirByRegex");
    DirPtr tree(vekLoadDir(dir_pathname, 1));
    vekDir *dir = tree.get();
    long kept = 0;
    for (long i = 0; i < dir->nfiles; i++) {
        String name(vekFilename(dir->files[i]->path, nullptr));
        if (vekRegexMatch(name.get(), "%s", regex)) {
            dir->files[kept++] = dir->files[i];
        } else {
            vekDestroyFile(&dir->files[i]);
        }
    }
    dir->nfiles = kept;
    return tree.release();
}

void vekSortDir(vekDir *dir) { sortFiles(dir); }

vekIntArray *vekImageLabels(const vekDir *dir) {
    vekIntArray *labels = vekCreateIntArray(dir->nfiles);
    for (long i = 0; i < dir->nfiles; i++) {
        labels->val[i] = vekImageSampleLabel(dir->files[i]->path);
    }
    return labels;
}

void vekPrintDirInfo(const vekDir *dir) {
    if (dir == nullptr) return;
    std::printf("Pathname: %s\n", dir->path);
    std::printf("Num of Files: %lu\n", static_cast<unsigned long>(dir->nfiles));
    std::printf("Num of Subdirs: %lu\n", static_cast<unsigned long>(dir->nsubdirs));
}

void vekPrintDirAsTree(const vekDir *dir) {
    std::printf("\33[34m\n%s\n\33[0m", dir->path);
    unsigned long ndirs = 0, nfiles = 0;
    printTreeEntries(dir, 1, &ndirs, &nfiles);
    std::printf("\n%lu sub-directorie(s), %lu file(s)\n\n", ndirs, nfiles);
}

void vekDestroyDir(vekDir **dir) {
    if (dir == nullptr || *dir == nullptr) return;
    vekDir *d = *dir;
    for (long i = 0; i < d->nfiles; i++) vekDestroyFile(&d->files[i]);
    std::free(d->files);
    for (long i = 0; i < d->nsubdirs; i++) vekDestroyDir(&d->subdirs[i]);
    std::free(d->subdirs);
    std::free(d->path);
    std::free(d);
    *dir = nullptr;
}

int _vekCmpFiles(const void *a, const void *b) {
    return std::strcmp((*static_cast<vekFile *const *>(a))->path, (*static_cast<vekFile *const *>(b))->path);
}

int _vekCmpDirs(const void *a, const void *b) {
    return std::strcmp((*static_cast<vekDir *const *>(a))->path, (*static_cast<vekDir *const *>(b))->path);
}

} // extern "C"
