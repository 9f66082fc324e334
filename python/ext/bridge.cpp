// Helpers shared by the hand-written entries.
#include "bridge.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "classification/detail/checks.hpp"
#include "core/detail/checks.hpp"
#include "dataset/detail/checks.hpp"
#include "forest/detail/checks.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/histogram.hpp"

namespace vek::py::ext {

namespace {
// The library's own test of what a record must hold, raised as the module's RuntimeError: a body
// that reads a record trusts its sizes.
template <typename R>
bool usableRecord(const R *record, const char *what) {
    // problemOf returns true when it finds a problem and leaves its text in why. A null record
    // passes, since it has no sizes to check, so a body that cannot do without the record has to
    // test for null itself.
    vek::detail::Why why;
    if (record == nullptr || !vek::detail::problemOf(record, why)) return true;
    return nd::fail("%s is inconsistent: %s", what, why.text);
}
} // namespace

// These overloads are the outside face of the template above, which stays private to this file.
// Each one fixes the record type, and with it the problemOf overload that does the checking.
bool usable(const vekAdjRel *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekBMap *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekBoundingBoxArray *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekCSV *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekCplGraph *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekKnnGraph *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekDataSet *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekColorTable *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekFImage *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekFileSet *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekHist *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekImage *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekImageForest *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekKernel *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekMKernel *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekMMKernel *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekMImage *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekMImageArray *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekMatrix *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekDoubleMatrix *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekIntMatrix *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekIntArray *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekFloatArray *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekDblArray *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekCharArray *record, const char *what) { return usableRecord(record, what); }
bool usable(const vekVoxelArray *record, const char *what) { return usableRecord(record, what); }

// Returns false so that a caller can set the exception and report refusal in one return statement.
bool unusableError(const char *entry, const char *change, const char *what, const char *why) {
    PyErr_Format(PyExc_ValueError, "in method '%s', %s would leave %s unusable: %s", entry, change, what, why);
    return false;
}

namespace {
// A graph over a data set that the library can use stays so: its nodes keep standing for samples of
// its data set, its arrays stay there and its heap over its path values (the library's check). One
// the library cannot use yet (a graph being put together) takes any value.
template <typename Graph>
bool staysUsable(const Graph *now, const Graph *candidate, const char *entry, const char *change, const char *what) {
    vek::detail::Why why;
    // The order matters: a record that already has a problem accepts the change before the
    // candidate is looked at. Past this line the second call is the one that found a problem, so
    // why.text describes the candidate.
    if (vek::detail::problemOf(now, why) || !vek::detail::problemOf(candidate, why)) return true;
    return unusableError(entry, change, what, why.text);
}
} // namespace

// The unnamed first parameter is never read; it only takes part in choosing the overload.
bool vetted(const RecordPointer *, const vekCplGraph *record, const vekCplGraph *candidate, const char *entry,
            const char *change) {
    return staysUsable(record, candidate, entry, change, "the complete graph");
}

bool vetted(const RecordPointer *, const vekKnnGraph *record, const vekKnnGraph *candidate, const char *entry,
            const char *change) {
    return staysUsable(record, candidate, entry, change, "the kNN graph");
}

bool vetted(const RecordPointer *, const vekMST *record, const vekMST *candidate, const char *entry,
            const char *change) {
    return staysUsable(record, candidate, entry, change, "the spanning tree");
}

// Resizes *buffer to n elements of size bytes, where size must not be 0. The block may move, so
// older pointers into it must not be used afterwards, and added elements are not initialised.
void resizeBuffer(void **buffer, std::size_t n, std::size_t size, const char *function) {
    // Zero elements still get room for one: realloc with 0 bytes may free the block or return
    // null, which would read as a failure below.
    const std::size_t count = n > 0 ? n : 1;
    // Dividing avoids the wrap that count * size could suffer. With a 64-bit size_t and size 8,
    // counts above 2^61 - 1 are refused.
    if (count > SIZE_MAX / size) vekError("Cannot allocate memory space", function);
    void *p = std::realloc(*buffer, count * size);
    if (!p) vekError("Cannot allocate memory space", function);
    *buffer = p;
}

// Gives *buffer room for n elements and returns false, with *buffer and its block unchanged, when
// the size overflows or memory runs out. No Python exception is set here, so reporting is left to
// the caller.
bool regrowBuffer(void **buffer, std::size_t n, std::size_t size, std::size_t keep, bool mayRelease) {
    const std::size_t count = n > 0 ? n : 1;
    if (count > SIZE_MAX / size) return false;
    void *old = *buffer;
    // realloc may move or free the old block, so it is used only when there is no old block, or
    // when the block may be released and no view refers to it.
    if (old == nullptr || (mayRelease && !viewed(old))) {
        // realloc itself preserves the contents up to the smaller size, so keep plays no part on
        // this path.
        void *p = std::realloc(old, count * size);
        if (!p) return false;
        *buffer = p;
        return true;
    }
    void *p = std::malloc(count * size);
    if (!p) return false;
    // The old block must hold at least min(keep, n) elements. With keep 10, n 4 and size 8, 32
    // bytes are copied, which fits the new block when shrinking.
    if (keep > 0) std::memcpy(p, old, std::min(keep, n) * size);
    *buffer = p;
    // The old block is not freed here because views still point into it; it goes to retire along
    // with the function that releases it. Without mayRelease it is left untouched and *buffer
    // merely stops referring to it.
    if (mayRelease) retire(old, releaseBlock);
    return true;
}

// The pointer returned belongs to the array and is good only while the array lives and keeps its
// shape. Anything but an array gives null with *ndim 0, so loops bounded by *ndim never read it.
const npy_intp *axesOf(PyObject *obj, int *ndim) {
    *ndim = 0;
    if (obj == nullptr || !PyArray_Check(obj)) return nullptr;
    auto *array = reinterpret_cast<PyArrayObject *>(obj);
    *ndim = PyArray_NDIM(array);
    return PyArray_DIMS(array);
}

// Checks the axes from first to first + count - 1, stopping at ndim. A non-null product also
// requires their product to fit an int, and is the noun the message uses for that total.
bool axesFitInt(const char *entry, const npy_intp *dims, int ndim, int first, int count, const char *product) {
    bool each = true;
    long long total = 1; // held at LLONG_MAX once it passes it
    for (int i = first; i < first + count && i < ndim; ++i) {
        each = each && dims[i] <= INT_MAX;
        // The overflow test divides before multiplying, and a zero extent skips the division and
        // makes the total 0.
        total = dims[i] != 0 && total > LLONG_MAX / dims[i] ? LLONG_MAX : total * dims[i];
    }
    // Extents can fit one by one while their product does not: 65536 by 65536 passes each, but
    // 4294967296 exceeds INT_MAX.
    if (each && (product == nullptr || total <= INT_MAX)) return true;
    std::string shape;
    // The message shows the whole shape, including axes outside the checked range; a single axis
    // gets a trailing comma, as in a Python tuple: (5,).
    for (int i = 0; i < ndim; ++i) shape += (i ? ", " : "") + std::to_string(dims[i]);
    if (ndim == 1) shape += ",";
    if (!each) {
        PyErr_Format(PyExc_OverflowError, "%s: the array's shape (%s) does not fit an int", entry,
                     shape.c_str());
    } else if (total < LLONG_MAX) {
        PyErr_Format(PyExc_OverflowError, "%s: the array's shape (%s) does not fit an int (%lld %s)", entry,
                     shape.c_str(), total, product);
    } else {
        PyErr_Format(PyExc_OverflowError, "%s: the array's shape (%s) does not fit an int (too many %s)", entry,
                     shape.c_str(), product);
    }
    return false;
}

// Accepts whatever int() accepts, so 2.7 gives 2. On failure the Python exception stays set and
// *out is not written.
bool longOf(PyObject *obj, long *out) {
    PyObject *number = PyNumber_Long(obj);
    if (!number) return false;
    long v = PyLong_AsLong(number);
    Py_DECREF(number);
    // -1 is both a valid value and the error sign of PyLong_AsLong, so only a pending exception
    // tells them apart.
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// Fills out with the list's indices in order, duplicates included. When an item is refused, out
// keeps the items before it, so callers should use it only after true.
bool indexList(PyObject *list, long n, std::vector<int> &out, const char *entry) {
    if (!PyList_Check(list)) return nd::fail("%s: the voxel indices must be given as a list", entry);
    const Py_ssize_t count = PyList_GET_SIZE(list);
    out.clear();
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A borrowed reference, so it is not released here.
        PyObject *item = PyList_GET_ITEM(list, i);
        // Unlike longOf, nothing is converted: a float is refused, while True passes as 1 because
        // bool is a subclass of int.
        if (!PyLong_Check(item)) return nd::fail("%s: list item %zd is not an int", entry, i);
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(item, &overflow);
        // A value too large for a long comes back as -1 with overflow set and no exception raised,
        // so it gets the same range message as the others.
        if (overflow || v < 0 || v >= n) {
            return nd::fail("%s: list item %zd is not a voxel index in [0, %ld)", entry, i, n);
        }
        // The cast preserves the value as long as n is at most INT_MAX + 1, which the caller has
        // to ensure.
        out.push_back(static_cast<int>(v));
    }
    return true;
}

} // namespace vek::py::ext
