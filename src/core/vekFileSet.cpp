/*
 * Builds, copies, merges, filters, searches, sorts and exports sets of files, each set being a
 * heap block that owns an array of n file pointers. Loaders start from a directory tree, a regex,
 * a CSV or an argument list, get empty slots from vekCreateFileSet and then fill them in order. A
 * result stays in a guard while it is built and is released to the caller only when complete.
 * Filters and merges make new file objects, so their results share none with the inputs. Sorting,
 * counting samples per class and extracting a class change the set they are given.
 */
#include "vekFileSet.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/csv.hpp"
#include "core/detail/files.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "vekDialog.h"
#include "vekDir.h"
#include "vekString.h"

using vek::detail::allocArray;
using vek::detail::threadsFor;

namespace {

struct FreeString {
    void operator()(char *s) const noexcept { std::free(s); }
};
using String = std::unique_ptr<char, FreeString>;

// Destroys a set or tree under construction unless released, so that an error observed through
// the test seam leaves nothing behind.
template <typename T, void (*Destroy)(T **)>
class Guard {
  public:
    explicit Guard(T *p) noexcept : p_(p) {}
    // After release() the member is null, so Destroy gets the address of a null pointer;
    // vekDestroyFileSet returns at once on that.
    ~Guard() { Destroy(&p_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    T *get() const noexcept { return p_; }
    T *release() noexcept {
        T *p = p_;
        p_ = nullptr;
        return p;
    }

  private:
    T *p_;
};
using SetGuard = Guard<vekFileSet, vekDestroyFileSet>;
using DirGuard = Guard<vekDir, vekDestroyDir>;
using CSVPtr = Guard<vekCSV, vekDestroyCSV>;

// Every operation on a set reads its slots: a null set, or a slot left empty (as vekCreateFileSet
// makes them) or holding a file without a path, stops under the operation's name before anything is
// read or made.
void requireFileSet(const vekFileSet *fset, const char *function, const char *what = "File Set") {
    // vekError takes the format first, then the name of the reporting function, then the values
    // for the format.
    if (fset == nullptr) vekError("%s is NULL", function, what);
    for (long i = 0; i < fset->n; i++) {
        if (fset->files == nullptr || fset->files[i] == nullptr) vekError("File %ld of the %s is NULL", function, i, what);
        if (fset->files[i]->path == nullptr) vekError("File %ld of the %s has no path", function, i, what);
    }
}

// Visits the files of a tree in tree order: a directory's own files, then each subdirectory's,
// depth first.
template <typename F>
void forEachFileInTree(const vekDir *dir, F &&f) {
    for (long i = 0; i < dir->nfiles; i++) f(dir->files[i]);
    for (long i = 0; i < dir->nsubdirs; i++) forEachFileInTree(dir->subdirs[i], f);
}

// A set of the tree's files whose path ends with suffix (every file for null), made anew with
// vekCreateFile.
vekFileSet *fileSetFromTree(const vekDir *tree, const char *suffix) {
    // The same test decides the count and the fill, so the second pass needs exactly n slots. With
    // suffix ".png" and a tree of a.png, b.txt and sub/c.png, n is 2, a.png goes to slot 0 and
    // sub/c.png to slot 1.
    auto keep = [suffix](const vekFile *f) { return suffix == nullptr || vekEndsWith(f->path, suffix); };
    long n = 0;
    forEachFileInTree(tree, [&](const vekFile *f) { n += keep(f) ? 1 : 0; });
    SetGuard set(vekCreateFileSet(n));
    long i = 0;
    forEachFileInTree(tree, [&](const vekFile *f) {
        if (keep(f)) set.get()->files[i++] = vekCreateFile("%s", f->path);
    });
    return set.release();
}

const char *orNull(const char *s) { return s != nullptr ? s : "(null)"; }

// The file name without directory and extension, by which images and label images are paired.
char *stem(const char *path) { return vekFilename(path, vekFileExt(path)); }

} // namespace

extern "C" {

vekFileSet *vekCreateFileSet(long n) {
    vekFileSet *set = allocArray<vekFileSet>(1, "vekCreateFileSet");
    set->n = n;
    // A negative n gets no slots but stays in the set as given; loops that count up to n then do
    // nothing.
    set->files = allocArray<vekFile *>(n > 0 ? static_cast<std::size_t>(n) : 0, "vekCreateFileSet");
    return set;
}

// Expects at least n further arguments, each a C string; reading more than were passed is
// undefined behaviour.
vekFileSet *vekInitFileSet(long n, ...) {
    SetGuard set(vekCreateFileSet(n));
    va_list ap;
    va_start(ap, n);
    for (long i = 0; i < n; i++) {
        // The path is passed as a value for "%s", so a percent sign in it is not read as a format
        // directive.
        set.get()->files[i] = vekCreateFile("%s", va_arg(ap, const char *));
    }
    va_end(ap);
    return set.release();
}

// A null set is copied as null here, whereas most other operations stop on one.
vekFileSet *vekCopyFileSet(const vekFileSet *fset) {
    if (fset == nullptr) return nullptr;
    requireFileSet(fset, "vekCopyFileSet");
    SetGuard copy(vekCreateFileSet(fset->n));
    for (long i = 0; i < fset->n; i++) copy.get()->files[i] = vekCopyFile(fset->files[i]);
    return copy.release();
}

void vekDestroyFileSet(vekFileSet **fset) {
    if (fset == nullptr || *fset == nullptr) return;
    // A set dropped half built still has empty slots, so vekDestroyFile is also handed pointers to
    // null here.
    for (long i = 0; i < (*fset)->n; i++) vekDestroyFile(&(*fset)->files[i]);
    std::free((*fset)->files);
    std::free(*fset);
    *fset = nullptr;
}

vekFileSet *vekLoadFileSetFromDir(const char *dir_pathname, long hier_levels) {
    if (dir_pathname == nullptr) {
        vekError("Directory \"%s\" is NULL", "vekLoadFileSetFromDir", orNull(dir_pathname));
    }
    if (!vek::detail::dirExists(dir_pathname)) {
        vekError("Directory \"%s\" does not exist", "vekLoadFileSetFromDir", dir_pathname);
    }
    DirGuard tree(vekLoadDir(dir_pathname, hier_levels));
    // The set is built with file objects of its own, so the tree can be destroyed when this
    // function returns.
    return fileSetFromTree(tree.get(), nullptr);
}

// Files keep tree order, and a null ext keeps every file.
vekFileSet *vekLoadFileSetFromDirBySuffix(const char *dir_pathname, const char *ext, int depth) {
    if (!vek::detail::dirExists(dir_pathname)) {
        vekError("Directory \"%s\" does not exist", "vekReadFilesFromdDirectory", orNull(dir_pathname));
    }
    DirGuard tree(vekLoadDir(dir_pathname, depth));
    return fileSetFromTree(tree.get(), ext);
}

vekFileSet *vekLoadFileSetFromDirByRegex(const char *dir_pathname, const char *regex, bool sort_pathnames) {
    if (dir_pathname == nullptr) vekError("Dir's pathname is NULL", "vekLoadFilesFromDirByRegex");
    if (regex == nullptr) vekError("Regex is NULL", "vekLoadFilesFromDirByRegex");
    if (!vek::detail::dirExists(dir_pathname)) {
        vekError("Directory \"%s\" does not exist", "vekReadFilesFromdDirectory", dir_pathname);
    }
    DirGuard dir(vekLoadFilesFromDirByRegex(dir_pathname, regex));
    SetGuard set(vekCreateFileSet(dir.get()->nfiles));
    // Only the directory's own file list is read, not its subdirectories. The files are copied
    // because the guard destroys the directory on return.
    for (long i = 0; i < dir.get()->nfiles; i++) set.get()->files[i] = vekCopyFile(dir.get()->files[i]);
    if (sort_pathnames) vekSortFileSet(set.get());
    return set.release();
}

// Every cell of the CSV is taken as a pathname, whichever row or column it is in, so the set has
// nrows * ncols files.
vekFileSet *vekLoadFileSetFromCSV(const char *csv_pathname, bool sort_pathnames) {
    CSVPtr csv(vekReadCSV(csv_pathname, ','));
    const vekCSV *t = csv.get();
    const long nrows = t->nrows, ncols = t->ncols;
    SetGuard set(vekCreateFileSet(nrows * ncols));
    vekFile **files = set.get()->files;
    const int nt = threadsFor(nrows * ncols);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long r = 0; r < nrows; r++) {
        for (long c = 0; c < ncols; c++) {
            String path(vekExpandUser(t->data[r][c]));
            // Slots run row by row: with 3 columns, row 1 column 2 goes to slot 1 * 3 + 2 = 5. No
            // two cells share a slot, so the threads need no lock.
            files[r * ncols + c] = vekCreateFile("%s", path.get());
        }
    }
    if (sort_pathnames) vekSortFileSet(set.get());
    return set.release();
}

// A directory is tried before a file. sort_pathnames reaches only the CSV loader; a directory's
// files come back in tree order.
vekFileSet *vekLoadFileSetFromDirOrCSV(const char *file_entry, long hier_levels, bool sort_pathnames) {
    vek::detail::requireArg(file_entry, "Pathname", "vekLoadFileSetFromDirOrCSV");
    if (vek::detail::dirExists(file_entry)) {
        return vekLoadFileSetFromDir(file_entry, hier_levels);
    }
    if (vekFileExists(file_entry)) {
        // The extension is tested on a lower-case copy, so ".CSV" is accepted too, while the file
        // is opened under its original spelling.
        String lower(vekLowerString(file_entry));
        if (vekEndsWith(lower.get(), ".csv")) return vekLoadFileSetFromCSV(file_entry, sort_pathnames);
    }
    // An existing file without the CSV extension also ends up here. Nothing is returned after this
    // call, so the function depends on vekError not coming back.
    vekError("Invalid File Entry: %s\nIt is neither a directory nor a CSV file", "vekLoadFileSetFromDirOrCSV",
             orNull(file_entry));
}

vekFileSet *vekMergeFileSet(const vekFileSet *fset1, const vekFileSet *fset2) {
    requireFileSet(fset1, "vekMergeFileSet", "File Set 1");
    requireFileSet(fset2, "vekMergeFileSet", "File Set 2");
    SetGuard merged(vekCreateFileSet(fset1->n + fset2->n));
    for (long i = 0; i < fset1->n; i++) merged.get()->files[i] = vekCopyFile(fset1->files[i]);
    // The second set follows the first: after 3 files, its file 0 lands in slot 3. Files present
    // in both sets are kept twice.
    for (long i = 0; i < fset2->n; i++) merged.get()->files[fset1->n + i] = vekCopyFile(fset2->files[i]);
    return merged.release();
}

// Swaps each file of fset for the reference file with the same stem, giving a set of the same
// length and order. For images a.png and b.png and references b.tif and a.tif, the result is
// a.tif, b.tif. Reference files that match nothing are left out.
vekFileSet *vekFilterFileSetByFilename(const vekFileSet *fset, const vekFileSet *ref_fset) {
    // The reference names are computed once, not once per file of the set.
    const char *fn = "vekFilterFileSetByFilename";
    requireFileSet(fset, fn);
    requireFileSet(ref_fset, fn, "Reference File Set");
    const long nref = ref_fset->n;
    struct Stems {
        char **s;
        long n;
        ~Stems() {
            for (long i = 0; i < n; i++) std::free(s[i]);
            std::free(s);
        }
    } ref{allocArray<char *>(static_cast<std::size_t>(nref > 0 ? nref : 0), fn), nref};
    for (long j = 0; j < nref; j++) ref.s[j] = stem(ref_fset->files[j]->path);

    // Matching runs in parallel; a file without a match is reported afterwards, the first in set order.
    const long n = fset->n;
    // Holds, for each file of the set, the index of its reference file, or -1 when there is none.
    vek::detail::Buffer<long> match(allocArray<long>(static_cast<std::size_t>(n > 0 ? n : 0), fn));
    // The work is weighed as one stem plus nref comparisons per file: 100 files against 50
    // references count as 100 * 51 = 5100.
    const int nt = threadsFor(n * (nref + 1));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) {
        String name(stem(fset->files[i]->path));
        match[i] = -1;
        for (long j = 0; j < nref; j++) {
            if (std::strcmp(name.get(), ref.s[j]) == 0) match[i] = j; // the last match wins
        }
    }
    for (long i = 0; i < n; i++) {
        if (match[i] < 0) {
            vekError("Not found the corresponding Label Image for the Image \"%s\"", "vekBuildLabelSetFromImageSet",
                     fset->files[i]->path);
        }
    }
    SetGuard out(vekCreateFileSet(n));
    vekFile **files = out.get()->files;
    const int nt2 = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt2) if (nt2 > 1)
    for (long i = 0; i < n; i++) {
        // The loop above stopped on any -1, so each index here lies within the reference set. The
        // new file is made from the path alone; no other field is carried over.
        files[i] = vekCreateFile("%s", ref_fset->files[match[i]]->path);
    }
    return out.release();
}

// The result follows the order of idxs and may repeat files: indexes 2, 0, 2 give three separate
// file objects, the first and last with the same path. An empty array gives an empty set.
vekFileSet *vekFilterFileSetByIndexes(const vekFileSet *fset, const vekIntArray *idxs) {
    // Checked before any work: an index off the set would read outside it.
    requireFileSet(fset, "vekFilterFileSetByIndexes");
    if (idxs == nullptr) vekError("Index array is NULL", "vekFilterFileSetByIndexes");
    for (long i = 0; i < idxs->n; i++) {
        if (idxs->val[i] < 0 || idxs->val[i] >= fset->n) {
            vekError("Invalid index %d for a file set of %ld files", "vekFilterFileSetByIndexes", idxs->val[i],
                     fset->n);
        }
    }
    SetGuard out(vekCreateFileSet(idxs->n));
    vekFile **files = out.get()->files;
    const long n = idxs->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) {
        files[i] = vekCreateFile("%s", fset->files[idxs->val[i]]->path);
    }
    return out.release();
}

// Returns the first match in set order, or -1. It compares the labels as stored and does not parse
// the file names first, as vekCountSamplesPerClassFileSet does.
long vekFindFileByLabel(const vekFileSet *fset, int label) {
    requireFileSet(fset, "vekFindFileByLabel");
    for (long i = 0; i < fset->n; i++) {
        if (fset->files[i]->label == label) return i;
    }
    return -1;
}

long vekFindFileByLabelAndSample(const vekFileSet *fset, int label, int sample) {
    requireFileSet(fset, "vekFindFileByLabelAndSample");
    for (long i = 0; i < fset->n; i++) {
        if (fset->files[i]->label == label && fset->files[i]->sample == sample) return i;
    }
    return -1;
}

// The suffix is handed to vekFilename for each path, and the result must equal filename exactly,
// case included. The first match in set order is returned, or -1.
long vekFindFileByBasename(const vekFileSet *fset, const char *filename, const char *suffix) {
    requireFileSet(fset, "vekFindFileByBasename");
    if (filename == nullptr) vekError("Filename is NULL", "vekFindFileByBasename");
    for (long i = 0; i < fset->n; i++) {
        String name(vekFilename(fset->files[i]->path, suffix));
        if (std::strcmp(name.get(), filename) == 0) return i;
    }
    return -1;
}

// Entry i is the label of file i. The caller owns the array.
vekIntArray *vekFileSetLabels(const vekFileSet *fset) {
    requireFileSet(fset, "vekFileSetLabels");
    vekIntArray *labels = vekCreateIntArray(fset->n);
    for (long i = 0; i < fset->n; i++) labels->val[i] = fset->files[i]->label;
    return labels;
}

// Returns the largest label, not how many different ones there are: labels 1 and 5 give 5. An
// empty set, or one with no positive label, gives 0.
int vekFileSetLabelsNumber(const vekFileSet *fset) {
    requireFileSet(fset, "vekFileSetLabelsNumber");
    int largest = 0;
    for (long i = 0; i < fset->n; i++) {
        if (fset->files[i]->label > largest) largest = fset->files[i]->label;
    }
    return largest;
}

vekIntArray *vekCountSamplesPerClassFileSet(vekFileSet *fset) {
    // The names are parsed before the counters are sized: the labels that index them must be the
    // ones that size them.
    requireFileSet(fset, "vekCountSamplesPerClassFileSet");
    for (long i = 0; i < fset->n; i++) vekUpdateDataSetFileInfo(fset->files[i]);
    // One more than the largest label, so that a label can index its own counter: labels 1, 3, 3
    // give 4 counters, with 1 in val[1] and 2 in val[3]. Widening to long comes before the
    // addition, which keeps the sum out of int arithmetic.
    vekIntArray *counts = vekCreateIntArray(static_cast<long>(vekFileSetLabelsNumber(fset)) + 1);
    for (long i = 0; i < fset->n; i++) {
        const int label = fset->files[i]->label;
        // Labels of 0 or below are not counted; a negative one would index before the array.
        if (label > 0) counts->val[label]++;
    }
    return counts;
}

vekFileSet *vekExtractClassFileset(vekFileSet *fset, int label) {
    requireFileSet(fset, "vekExtractClassFileset");
    long n = 0;
    for (long i = 0; i < fset->n; i++) {
        // Labels are refreshed in the counting pass, so the copying pass below sees the same
        // values and fills exactly n slots.
        vekUpdateDataSetFileInfo(fset->files[i]);
        if (fset->files[i]->label == label) n++;
    }
    if (n == 0) {
        vekError("There are no samples from the selected class in the fileset", "vekExtractClassFileset");
    }
    SetGuard out(vekCreateFileSet(n));
    long k = 0;
    for (long i = 0; i < fset->n; i++) {
        if (fset->files[i]->label == label) out.get()->files[k++] = vekCopyFile(fset->files[i]);
    }
    return out.release();
}

vekCSV *vekFileSetToCSV(const vekFileSet *fset) {
    requireFileSet(fset, "vekFileSetToCSV");
    vekCSV *csv = vek::detail::createCSVCells(
        fset->n, 1, [fset](long i, long) { return vek::detail::copiedCellRoom(fset->files[i]->path); }, "vekFileSetToCSV");
    // strcpy checks no length, so it relies on each cell having been sized from this same path in
    // the call above.
    for (long i = 0; i < fset->n; i++) std::strcpy(csv->data[i][0], fset->files[i]->path);
    return csv;
}

void vekWriteFileSetAsCSV(const vekFileSet *fset, const char *format, ...) {
    vek::detail::PathBuffer path;
    // The output pathname is formatted before the set is checked, so a problem with it is met
    // first.
    VEK_FORMAT_PATH(path, "vekWriteFileSetAsCSV", format);
    requireFileSet(fset, "vekWriteFileSetAsCSV");
    CSVPtr csv(vekFileSetToCSV(fset));
    vekWriteCSV(csv.get(), path.c_str(), ',');
}

// Maps each file's stem to its full path. Files that differ only in directory or extension produce
// the same key.
vekDict *vekFileSetToDict(const vekFileSet *fset) {
    requireFileSet(fset, "vekFileSetToDict");
    // An empty set still makes a dictionary: the sizing rule refuses a size of 0.
    vekDict *dict = vekCreateDictWithApproxSize(fset->n > 0 ? fset->n : 1);
    for (long i = 0; i < fset->n; i++) {
        const char *path = fset->files[i]->path;
        vekGVal name{};
        name.type = VEK_TYPE_STRING;
        // vekFilename already returns a new string, so it is put into the key directly; it is not
        // freed here but goes with the key into the dictionary.
        name.str_val = vekFilename(path, vekFileExt(path));
        vekInsertKeyValIntoDict(name, vekInitStrGVal(path), dict);
    }
    return dict;
}

void vekSortFileSet(vekFileSet *fset) {
    requireFileSet(fset, "vekSortFileSet");
    if (fset->n > 1) {
        const std::size_t n = static_cast<std::size_t>(fset->n);
        // Only the pointers move, so file pointers held elsewhere still refer to the same files,
        // but indexes found before the sort may not. qsort promises no order between files that
        // compare equal.
        std::qsort(fset->files, n, sizeof(vekFile *), _vekCmpFilesSortFileSet);
    }
}

void vekRemoveFileSet(const vekFileSet *fset) {
    if (fset == nullptr) return;
    // The whole set is checked before the first removal, so an empty slot stops the call with no
    // file removed. The set itself is left as it was and must still be destroyed by its owner.
    requireFileSet(fset, "vekRemoveFileSet");
    for (long i = 0; i < fset->n; i++) vekRemoveFile(fset->files[i]->path);
}

void vekValidateFileSet(const vekFileSet *fset) {
    // An empty set is refused here, though other operations accept one. Null is tested in the same
    // place so that it gets this message.
    if (fset == nullptr || fset->n <= 0) vekError("There are no Files in the File Set", "vekValidateFileSet");
    requireFileSet(fset, "vekValidateFileSet");
    // The files are checked in parallel; the first bad one in set order is reported.
    const long n = fset->n;
    vek::detail::Buffer<bool> ok(allocArray<bool>(static_cast<std::size_t>(n), "vekValidateFileSet"));
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) {
        // Each thread writes only its own elements, and separate bool elements can be written at
        // the same time without a lock.
        ok[i] = vekIsImageFile(fset->files[i]->path);
    }
    for (long i = 0; i < n; i++) {
        if (!ok[i]) {
            vekError("File \"%s\" is not an Image.\nCheck your File Set", "vekValidateFileSet",
                     fset->files[i]->path);
        }
    }
}

} // extern "C"
