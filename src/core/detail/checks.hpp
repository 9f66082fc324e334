// Entry checks shared by every operator: a required record that is null, or a record whose sizes
// cannot describe its arrays (a default-constructed record whose sizes were set by hand, an image
// whose xsize was changed after it was made), stops with the library's error naming the function
// before anything reads it. A few comparisons at entry: nothing per voxel.
//
// `what` names the argument as the messages do ("Image", "Adjacency relation", "Seeds"...): a null
// record reads "<what> is NULL", an inconsistent one "<what> is inconsistent: <why>". The
// ...OrNull forms accept null (an optional argument keeps its meaning) and check what is given.
// problemOf(record, why) says why a record cannot be used without stopping, for callers that
// report it their own way (the Python module raises it as an exception).
//
// What a record must hold is stated by its own subsystem: core's records below, every other
// record in a detail header of the subsystem that defines it (images and relations in
// image/detail/checks.hpp, data sets in dataset/detail/checks.hpp, ...), which specialises
// RecordCheck for it. A file includes the checks of the records it takes and so depends on no
// other record's header; checking a record whose checks are not included does not compile.
#pragma once

#include <cstdio>

#include "core/detail/ctext.hpp"
#include "core/detail/memory.hpp"
#include "vekBMap.h"
#include "vekBoundingBox.h"
#include "vekCSV.h"
#include "vekColor.h"
#include "vekDialog.h"
#include "vekFileSet.h"
#include "vekHeap.h"
#include "vekMatrix.h"
#include "vekTypedArrays.h"
#include "vekVoxelArray.h"

namespace vek::detail {

// The entry checks also put the library's handler of failed allocations in place
// (requireAllocationFailureHandler, core/detail/memory.hpp) before the entry allocates anything.
inline void requireArg(const void *p, const char *what, const char *function) {
    requireAllocationFailureHandler();
    if (p == nullptr) vekError("%s is NULL", function, what);
}

// Functions given by pointer (kernel and weight functions).
template <typename R, typename... Args>
inline void requireArg(R (*f)(Args...), const char *what, const char *function) {
    requireAllocationFailureHandler();
    if (f == nullptr) vekError("%s is NULL", function, what);
}

// A count given by the caller that must reach `least` (superpixels, seeds, folds...):
// "The number of <what> must be at least <least>, not <count>".
inline void requireCount(long count, long least, const char *what, const char *function) {
    if (count < least) vekError("The number of %s must be at least %ld, not %ld", function, what, least, count);
}

// Why a record cannot be what its members say; empty when it can.
struct Why {
    char text[160] = "";
    explicit operator bool() const { return text[0] != '\0'; }
    template <typename... Args>
    bool operator()(const char *format, Args... args) {
        if constexpr (sizeof...(Args) == 0) {
            std::snprintf(text, sizeof text, "%s", format);
        } else {
            formatC(text, sizeof text, format, args...);
        }
        return true;
    }
};

// What a record of type Record must hold. The subsystem that defines the record specialises it
// beside the record's other internals:
//     template <> struct RecordCheck<vekX> {
//         static bool problem(const vekX *x, Why &why); // fills `why` and returns true, or false
//     };
// The template is never defined: a record without a check of its own is a compile error where it
// is checked, not a record that passes unchecked.
template <typename Record>
struct RecordCheck;

// Why a record cannot be used, filled in `why`; false when it can. The record's check is found
// through RecordCheck when the call is compiled, so a check declared in a later header is found.
template <typename Record>
inline bool problemOf(const Record *r, Why &why) {
    return RecordCheck<Record>::problem(r, why);
}

// ---- What each record must hold -----------------------------------------------------------------

// A count that is negative, or that counts elements without the array to hold them.
template <typename Count, typename Array>
inline bool withoutArray(Count n, const Array *array) {
    return n < 0 || (n > 0 && array == nullptr);
}

// Records of `n` elements in `val` (typed arrays, voxel and box arrays): values wherever n > 0.
template <typename Array>
inline bool valuesProblem(const Array *a, Why &why) {
    if (withoutArray(a->n, a->val))
        return why("%lld elements without their values", static_cast<long long>(a->n));
    return false;
}

// The records checked by their values alone.
template <typename Array>
struct ValuesCheck {
    static bool problem(const Array *a, Why &why) { return valuesProblem(a, why); }
};
template <> struct RecordCheck<vekIntArray> : ValuesCheck<vekIntArray> {};
template <> struct RecordCheck<vekFloatArray> : ValuesCheck<vekFloatArray> {};
template <> struct RecordCheck<vekDblArray> : ValuesCheck<vekDblArray> {};
template <> struct RecordCheck<vekCharArray> : ValuesCheck<vekCharArray> {};
template <> struct RecordCheck<vekVoxelArray> : ValuesCheck<vekVoxelArray> {};
template <> struct RecordCheck<vekBoundingBoxArray> : ValuesCheck<vekBoundingBoxArray> {};

// Matrices of every element type: ncols x nrows values with their row table.
template <typename Matrix>
inline bool matrixProblem(const Matrix *M, Why &why) {
    const long long n = static_cast<long long>(M->n);
    if (M->ncols < 0 || M->nrows < 0 || static_cast<long long>(M->ncols) * M->nrows != n)
        return why("%d x %d elements do not give its %lld values", M->nrows, M->ncols, n);
    if (n > 0 && (M->val == nullptr || M->tbrow == nullptr))
        return why("%lld elements without their values", n);
    return false;
}

template <typename Matrix>
struct MatrixCheck {
    static bool problem(const Matrix *M, Why &why) { return matrixProblem(M, why); }
};
template <> struct RecordCheck<vekMatrix> : MatrixCheck<vekMatrix> {};
template <> struct RecordCheck<vekDoubleMatrix> : MatrixCheck<vekDoubleMatrix> {};
template <> struct RecordCheck<vekIntMatrix> : MatrixCheck<vekIntMatrix> {};

template <>
struct RecordCheck<vekBMap> {
    static bool problem(const vekBMap *bmap, Why &why) {
        if (bmap->n < 0 || bmap->nbytes < (static_cast<long long>(bmap->n) + 7) / 8 ||
            (bmap->nbytes > 0 && bmap->val == nullptr))
            return why("%d bits in %d bytes", bmap->n, bmap->val == nullptr ? 0 : bmap->nbytes);
        return false;
    }
};

template <>
struct RecordCheck<vekColorTable> {
    static bool problem(const vekColorTable *ctb, Why &why) {
        if (withoutArray(ctb->ncolors, ctb->color))
            return why("%d colours without their values", ctb->ncolors);
        return false;
    }
};

template <>
struct RecordCheck<vekCSV> {
    static bool problem(const vekCSV *csv, Why &why) {
        if (csv->nrows < 0 || csv->ncols < 0 || (csv->nrows > 0 && csv->ncols > 0 && csv->data == nullptr))
            return why("%ld x %ld cells without their data", csv->nrows, csv->ncols);
        return false;
    }
};

// A file set whose files are read: every entry holds a path (a set made by vekCreateFileSet has
// empty slots until they are filled).
template <>
struct RecordCheck<vekFileSet> {
    static bool problem(const vekFileSet *fs, Why &why) {
        if (withoutArray(fs->n, fs->files))
            return why("%ld files without their entries", fs->n);
        for (long i = 0; i < fs->n; i++) {
            if (fs->files[i] == nullptr || fs->files[i]->path == nullptr)
                return why("file %ld has no path", i);
        }
        return false;
    }
};

// A graph's heap: it orders the graph's path values and has room and maps for its n nodes.
inline bool heapOver(const vekFHeap *Q, const float *pathval, int n) {
    return Q->value == pathval && Q->n >= n && Q->color != nullptr && Q->node != nullptr && Q->pos != nullptr;
}

// ---- Checks that stop -----------------------------------------------------------------------------

// A record given where one is required: not null, and nothing wrong with it by `problem` (which
// fills a Why as problemOf does).
template <typename Record, typename Problem>
inline void requireUsable(const Record *r, const char *function, const char *what, Problem &&problem) {
    requireArg(r, what, function);
    Why why;
    if (problem(r, why)) vekError("%s is inconsistent: %s", function, what, why.text);
}

// A record given where one is required: not null and usable.
template <typename Record>
inline void requireRecord(const Record *r, const char *function, const char *what) {
    requireUsable(r, function, what, RecordCheck<Record>::problem);
}

// An optional record: null keeps its meaning, a given one must be usable.
template <typename Record>
inline void requireRecordOrNull(const Record *r, const char *function, const char *what) {
    if (r != nullptr) requireRecord(r, function, what);
}

// Any record of `n` elements in `val`, also those without a check of their own.
template <typename Array>
inline void requireValues(const Array *a, const char *function, const char *what) {
    requireUsable(a, function, what, valuesProblem<Array>);
}

template <typename Matrix>
inline void requireMatrix(const Matrix *M, const char *function, const char *what = "Matrix") {
    requireUsable(M, function, what, matrixProblem<Matrix>);
}

// The typed forms: VEK_REQUIRE_RECORD(Name, Type, "What") defines requireName(record, function,
// what = "What"), VEK_REQUIRE_RECORD_OR_NULL its ...OrNull form. The default is the name the
// messages give the record when the caller does not name the argument. Each record's typed forms
// are defined beside its check.
#define VEK_REQUIRE_RECORD(Name, Type, default_what)                                                      \
    inline void require##Name(const Type *r, const char *function, const char *what = default_what) {      \
        requireRecord(r, function, what);                                                                  \
    }
#define VEK_REQUIRE_RECORD_OR_NULL(Name, Type, default_what)                                              \
    inline void require##Name##OrNull(const Type *r, const char *function, const char *what = default_what) { \
        requireRecordOrNull(r, function, what);                                                            \
    }

VEK_REQUIRE_RECORD(BMap, vekBMap, "Bit Map")
VEK_REQUIRE_RECORD(ColorTable, vekColorTable, "Color Table")
VEK_REQUIRE_RECORD(CSV, vekCSV, "CSV")
VEK_REQUIRE_RECORD(FileSet, vekFileSet, "File Set")

// vekVerifyImageDomains' error under `function`: two records (images of any kind) whose domains do
// not fit each other (different, or one not within the other where that is asked).
template <typename A, typename B>
[[noreturn]] inline void reportDomains(const A *img1, const B *img2, const char *function) {
    vekError("Images with different domains:\nimg1 (xsize, ysize, zsize): (%d, %d, %d)\n"
             "img2 (xsize, ysize, zsize): (%d, %d, %d)\n",
             function, img1->xsize, img1->ysize, img1->zsize, img2->xsize, img2->ysize, img2->zsize);
}

// Two images of one domain (the message of vekVerifyImageDomains), for any two image types.
template <typename A, typename B>
inline void requireSameDomain(const A *a, const B *b, const char *function) {
    if (a->xsize != b->xsize || a->ysize != b->ysize || a->zsize != b->zsize) reportDomains(a, b, function);
}

// ---- Elements of voxel sets -----------------------------------------------------------------------

[[noreturn]] inline void invalidElement(int elem, int n, const char *function) {
    vekError("Invalid element %d: outside [0, %d)", function, elem, n);
}

inline void checkElement(int elem, int n, const char *function) {
    if (elem < 0 || elem >= n) invalidElement(elem, n, function);
}

// Every element of a set or seed set (vekSet, vekLabeledSet: any list linked by `next` whose
// elements are `elem`) names one of n voxels: one pass over the set, before any element is used as
// an index.
template <typename List>
inline void checkElements(const List *S, int n, const char *function) {
    for (const List *s = S; s != nullptr; s = s->next) checkElement(s->elem, n, function);
}

} // namespace vek::detail
