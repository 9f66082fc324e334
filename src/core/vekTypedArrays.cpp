/*
 * Manages heap-allocated arrays held as records with a length n and a buffer val, for numeric,
 * character and string elements. Shared templates do most of the work, and macros stamp out the C
 * functions for each element type, passing the public function's name along for error messages.
 * Reading a NumPy file produces a typed record either by taking over the buffer read or by
 * converting it, and writing sends val with a one-dimensional shape. String arrays have
 * handwritten versions, as each element owns a separate allocation that must be released before
 * the record.
 */
#include "vekTypedArrays.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core/detail/checks.hpp"
#include "core/detail/convert.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/format.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/numpy.hpp"
#include "core/detail/records.hpp"
#include "core/detail/strings.hpp"
#include "vekDialog.h"
#include "vekNumPy.h"

namespace vek::detail {
namespace {

template <typename Rec, typename T>
void resizeArray(Rec **arr, long n, const char *function) {
    requireArg(arr, "Array Reference", function);
    if (*arr != nullptr) requireValues(*arr, function, "Array");
    if (n <= 0) {
        vekError("The new size must be greater than 0", function);
    }
    if (*arr == nullptr) {
        *arr = createRecord<Rec>(n, function);
        return;
    }
    if ((*arr)->n == n) return;
    // The old record must outlive the memcpy, so it is destroyed only afterwards. Growing 3 to 5
    // or shrinking 5 to 3 both keep 3 elements, and *arr changes, so other copies of the old
    // pointer become invalid.
    Rec *grown = createRecord<Rec>(n, function);
    const long keep = std::min((*arr)->n, n);
    if (keep > 0) std::memcpy(grown->val, (*arr)->val, sizeof(T) * static_cast<std::size_t>(keep));
    destroyRecord(arr);
    *arr = grown;
}

// The numeric conversion targets: the record, its own type code and the word of its warning.
template <typename Rec>
struct Target;
// The primary template is only declared, so converting to a record without a specialisation,
// vekULongArray for instance, fails to compile.
template <>
struct Target<vekIntArray> {
    using T = int;
    static constexpr vekCDataType code = VEK_TYPE_INT;
    static constexpr const char *word = "INTEGER";
    // Used by readArray, so that messages from a converting read carry the converter's name rather
    // than the reader's.
    static constexpr const char *convertName = "vekConvertToIntArray";
};
template <>
struct Target<vekFloatArray> {
    using T = float;
    static constexpr vekCDataType code = VEK_TYPE_FLOAT;
    static constexpr const char *word = "FLOAT";
    static constexpr const char *convertName = "vekConvertToFloatArray";
};
template <>
struct Target<vekDblArray> {
    using T = double;
    static constexpr vekCDataType code = VEK_TYPE_DOUBLE;
    static constexpr const char *word = "DOUBLE";
    static constexpr const char *convertName = "vekConvertToDblArray";
};
template <>
struct Target<vekLongArray> {
    using T = long;
    static constexpr vekCDataType code = VEK_TYPE_LONG;
    static constexpr const char *word = "LONG INTEGER";
    static constexpr const char *convertName = "vekConvertToLongArray";
};
template <>
struct Target<vekCharArray> {
    using T = char;
    static constexpr vekCDataType code = VEK_TYPE_CHAR;
    static constexpr const char *word = "CHAR";
    static constexpr const char *convertName = "vekConvertToCharArray";
};

template <typename Rec>
Rec *convertTo(const void *buffer, long n, vekCDataType type, const char *function) {
    using T = typename Target<Rec>::T;
    if (buffer == nullptr) vekError("Input array is NULL", function);
    if (type != Target<Rec>::code && !isNumericType(type)) {
        vekError("Invalid datatype during conversion: %s", function, vekCDataTypeToString(type));
    }
    Rec *arr = createRecord<Rec>(n, function);
    if (type == Target<Rec>::code) {
        if (n > 0) std::memcpy(arr->val, buffer, sizeof(T) * static_cast<std::size_t>(n));
        return arr;
    }
    vekWarning("Array datatype is not %s. A conversion will be done and can lost the origin array values.", function,
               Target<Rec>::word);
    convertBuffer(arr->val, buffer, n, type);
    return arr;
}

// A one-dimensional .npy file: the buffer read is adopted when its dtype is the record's own,
// otherwise converted (with the conversion warning) and released.
template <typename Rec>
Rec *readArray(const char *path, const char *function) {
    vekNumPyHeader *header = nullptr;
    Buffer<unsigned char> raw(static_cast<unsigned char *>(vekReadNumPy("%s", &header, path)));
    // Takes ownership of the header that vekReadNumPy handed back through &header, so it must be
    // set up after that call.
    NumPyHeaderPtr h(header);
    const vekCDataType type = vekNumPyDTypeAsCDataType(h->descr);
    if (h->ndim != 1) vekError("Number of dimensions %ld is > 1", function, static_cast<long>(h->ndim));
    const long n = static_cast<long>(h->size);
    if (type != Target<Rec>::code) return convertTo<Rec>(raw.get(), n, type, Target<Rec>::convertName);
    // Only the record itself is allocated, because val is about to take over the buffer already
    // read.
    Rec *arr = allocArray<Rec>(1, function);
    arr->n = n;
    // release() ends raw's ownership; with get() the buffer would be freed on return and val would
    // dangle.
    arr->val = reinterpret_cast<typename Target<Rec>::T *>(raw.release());
    return arr;
}

template <typename Rec>
void writeArray(const Rec *arr, const char *path) {
    const long shape[1] = {arr->n};
    NumPyHeaderPtr h(vekCreateNumPyHeader(Target<Rec>::code, shape, 1));
    // The path was already formatted by the caller, so it goes through "%s" to keep a percent sign
    // in it literal.
    vekWriteNumPy(h.get(), arr->val, "%s", path);
}

// "[e0, e1, ...]" with each element written by format(buf, size, i) (snprintf-like); "[]" when
// the array is empty. Measured first, then written, so the buffer is exact.
template <typename Format>
char *asString(long n, Format format, const char *function) {
    std::size_t total = 3; // "[", "]" and the terminator
    for (long i = 0; i < n; i++) {
        // With a null buffer and size 0, an snprintf-like call writes nothing and returns the
        // length needed. For 7 and 10 the total is 3 + (1 + 2) + 2 = 8, the size of "[7, 10]" with
        // its terminator.
        total += static_cast<std::size_t>(format(nullptr, 0, i)) + (i + 1 < n ? 2 : 0);
    }
    char *text = allocArray<char>(total, function);
    char *end = text;
    *end++ = '[';
    for (long i = 0; i < n; i++) {
        // room counts every byte left, so an element and the '\0' that snprintf puts after it both
        // fit; the next character written overwrites that '\0'.
        const std::size_t room = total - static_cast<std::size_t>(end - text);
        end += format(end, room, i);
        if (i + 1 < n) {
            *end++ = ',';
            *end++ = ' ';
        }
    }
    *end = ']';
    // The final byte is not written above, so the termination of the text relies on allocArray
    // returning zeroed memory.
    return text;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// #NAME is joined to the literal beside it, so errors from vekCreateIntArray report exactly that
// name.
#define VEK_TYPED_ARRAY(NAME, T)                                                                      \
    vek##NAME *vekCreate##NAME(long n) { return createRecord<vek##NAME>(n, "vekCreate" #NAME); }      \
    void vekDestroy##NAME(vek##NAME **arr) { destroyRecord(arr); }
// T sets the byte count of the memcpy in resizeArray and must match the element type of val.
#define VEK_TYPED_ARRAY_RESIZE(NAME, T) \
    void vekResize##NAME(vek##NAME **arr, long n) { resizeArray<vek##NAME, T>(arr, n, "vekResize" #NAME); }

VEK_TYPED_ARRAY(IntArray, int)
VEK_TYPED_ARRAY(FloatArray, float)
VEK_TYPED_ARRAY(DblArray, double)
VEK_TYPED_ARRAY(LongArray, long)
VEK_TYPED_ARRAY(ULongArray, unsigned long)
VEK_TYPED_ARRAY(CharArray, char)
VEK_TYPED_ARRAY_RESIZE(IntArray, int)
VEK_TYPED_ARRAY_RESIZE(FloatArray, float)
VEK_TYPED_ARRAY_RESIZE(DblArray, double)
VEK_TYPED_ARRAY_RESIZE(LongArray, long)
VEK_TYPED_ARRAY_RESIZE(ULongArray, unsigned long)
#undef VEK_TYPED_ARRAY
#undef VEK_TYPED_ARRAY_RESIZE

#define VEK_CONVERT_TO(NAME)                                                                           \
    vek##NAME *vekConvertTo##NAME(const void *buffer, long n, vekCDataType type) {                     \
        return convertTo<vek##NAME>(buffer, n, type, "vekConvertTo" #NAME);                             \
    }
VEK_CONVERT_TO(IntArray)
VEK_CONVERT_TO(FloatArray)
VEK_CONVERT_TO(DblArray)
VEK_CONVERT_TO(LongArray)
VEK_CONVERT_TO(CharArray)
#undef VEK_CONVERT_TO

#define VEK_ARRAY_NUMPY(NAME)                                                                          \
    vek##NAME *vekRead##NAME(const char *format, ...) {                                                \
        PathBuffer path;                                                                               \
        VEK_FORMAT_PATH(path, "vekRead" #NAME, format);                                                \
        return readArray<vek##NAME>(path.c_str(), "vekRead" #NAME);                                    \
    }                                                                                                  \
    void vekWrite##NAME(const vek##NAME *arr, const char *format, ...) {                               \
        requireValues(arr, "vekWrite" #NAME, "Array");                                                 \
        PathBuffer path;                                                                               \
        VEK_FORMAT_PATH(path, "vekWrite" #NAME, format);                                               \
        writeArray(arr, path.c_str());                                                                 \
    }
VEK_ARRAY_NUMPY(IntArray)
VEK_ARRAY_NUMPY(FloatArray)
VEK_ARRAY_NUMPY(DblArray)
VEK_ARRAY_NUMPY(LongArray)
VEK_ARRAY_NUMPY(CharArray)
#undef VEK_ARRAY_NUMPY

char *vekIntArrayAsString(const vekIntArray *arr) {
    requireValues(arr, "vekIntArrayAsString", "Array");
    const int *val = arr->val;
    return asString(
        arr->n, [val](char *buf, std::size_t size, long i) { return std::snprintf(buf, size, "%d", val[i]); },
        "vekIntArrayAsString");
}

char *vekFloatArrayAsString(const vekFloatArray *farr) {
    requireValues(farr, "vekFloatArrayAsString", "Array");
    const float *val = farr->val;
    return asString(
        farr->n,
        [val](char *buf, std::size_t size, long i) {
            return formatC(buf, size, "%f", static_cast<double>(val[i]));
        },
        "vekFloatArrayAsString");
}

char *vekDblArrayAsString(const vekDblArray *arr) {
    requireValues(arr, "vekDblArrayAsString", "Array");
    const double *val = arr->val;
    return asString(
        arr->n, [val](char *buf, std::size_t size, long i) { return formatC(buf, size, "%.10lf", val[i]); },
        "vekDblArrayAsString");
}

char *vekStrArrayAsString(const vekStrArray *arr) {
    requireValues(arr, "vekStrArrayAsString", "Array");
    char *const *val = arr->val;
    // Quotes are added around each string but its content is not escaped: a and b give ["a", "b"].
    return asString(
        arr->n, [val](char *buf, std::size_t size, long i) { return std::snprintf(buf, size, "\"%s\"", val[i]); },
        "vekStrArrayAsString");
}

void vekShuffleIntArray(int *values, int n) {
    if (n > 1) requireArg(values, "Array", "vekShuffleIntArray");
    // Fisher-Yates shuffle: position i swaps with a random j in 0..i, itself included, and is then
    // final. The sequence comes from std::rand, so the srand seed decides whether a run repeats.
    for (int i = n - 1; i > 0; i--) {
        const int j = std::rand() % (i + 1);
        std::swap(values[i], values[j]);
    }
}

vekIntArray *vekVoxelToIntArray(vekVoxel v) {
    vekIntArray *arr = vekCreateIntArray(3);
    arr->val[0] = v.x;
    arr->val[1] = v.y;
    arr->val[2] = v.z;
    return arr;
}

vekVoxel vekIntArrayToVoxel(const vekIntArray *arr) {
    requireValues(arr, "vekIntArrayToVoxel", "Array");
    if (arr->n != 3) vekError("Array should have size 3, instead of %ld", "vekIntArrayToVoxel", arr->n);
    // The fourth field is set to 0; vekVoxelToIntArray does not store it, so it does not survive a
    // round trip.
    return vekVoxel{arr->val[0], arr->val[1], arr->val[2], 0};
}

vekDblArray *vekFloatArrayToDblArray(const vekFloatArray *farr) {
    requireValues(farr, "vekFloatArrayToDblArray", "Array");
    vekDblArray *arr = vekCreateDblArray(farr->n);
    convertElements(arr->val, farr->val, farr->n);
    return arr;
}

// Narrowing to float can lose precision, and unlike convertTo this function issues no warning
// itself.
vekFloatArray *vekDblArrayToFloatArray(const vekDblArray *darr) {
    requireValues(darr, "vekDblArrayToFloatArray", "Array");
    vekFloatArray *arr = vekCreateFloatArray(darr->n);
    convertElements(arr->val, darr->val, darr->n);
    return arr;
}

vekDblArray *vekCopyDblArray(const double *values, long n) {
    // Null is accepted for an empty copy, and memcpy is skipped then because it needs valid
    // pointers even for zero bytes.
    if (n > 0) requireArg(values, "Values", "vekCopyDblArray");
    vekDblArray *arr = vekCreateDblArray(n);
    if (n > 0) std::memcpy(arr->val, values, sizeof(double) * static_cast<std::size_t>(n));
    return arr;
}

vekStrArray *vekCreateStrArray(long n) {
    vekStrArray *arr = createRecord<vekStrArray>(n, "vekCreateStrArray");
    // Each element gets a writable buffer of VEK_STR_ARRAY_ELEM_SIZE chars, not just room for its
    // current text.
    for (long i = 0; i < n; i++) {
        arr->val[i] = allocArray<char>(VEK_STR_ARRAY_ELEM_SIZE, "vekAllocCharArray");
    }
    return arr;
}

void vekDestroyStrArray(vekStrArray **arr) {
    if (arr == nullptr || *arr == nullptr) return;
    // The strings go first, since the pointers to them are held in the record's val.
    for (long i = 0; i < (*arr)->n; i++) std::free((*arr)->val[i]);
    destroyRecord(arr);
}

void vekResizeStrArray(vekStrArray **arr, long n) {
    requireArg(arr, "Array Reference", "vekResizeStrArray");
    if (n <= 0) {
        vekError("The new size must be greater than 0", "vekResizeStrArray");
    }
    if (*arr == nullptr) {
        *arr = vekCreateStrArray(n);
        return;
    }
    if ((*arr)->n == n) return;
    vekStrArray *grown = vekCreateStrArray(n);
    const long keep = std::min((*arr)->n, n);
    for (long i = 0; i < keep; i++) {
        // vekCreateStrArray already gave this slot a buffer, which would leak if overwritten. Kept
        // strings become exact-length copies, so they lose the spare capacity that the added slots
        // still have.
        std::free(grown->val[i]);
        grown->val[i] = copyString((*arr)->val[i], "vekResizeStrArray");
    }
    vekDestroyStrArray(arr);
    *arr = grown;
}

vekStrArray *vekCopyStrArray(char *const *values, long n) {
    if (n > 0) requireArg(values, "Values", "vekCopyStrArray");
    // Exact-length copies: no 2048-byte buffers are made only to be replaced.
    vekStrArray *arr = createRecord<vekStrArray>(n, "vekCopyStrArray");
    for (long i = 0; i < n; i++) arr->val[i] = copyString(values[i], "vekCopyStrArray");
    return arr;
}

// At least n arguments of type const char * must follow, as va_arg cannot check their number or
// type.
vekStrArray *vekStrValues(long n, ...) {
    vekStrArray *arr = vekCreateStrArray(n);
    va_list ap;
    va_start(ap, n);
    for (long i = 0; i < n; i++) {
        storeInElement(&arr->val[i], VEK_STR_ARRAY_ELEM_SIZE, va_arg(ap, const char *), "vekStrValues");
    }
    va_end(ap);
    return arr;
}

} // extern "C"
