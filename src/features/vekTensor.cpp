/*
 * Builds, reshapes, indexes, slices, stores and multiplies float tensors that lie in memory in
 * row-major order. Shapes go through checkedStrides, which refuses bad extents and yields the
 * strides and the element count; tensorRecord turns these into a tensor record, and makeTensor or
 * makePointerTensor then gives the record its values. The other operations rely on that layout: a
 * flat index is the sum of index times stride, and the last dimension is contiguous, so slices
 * copy whole rows and products hand whole matrices to sgemm. The variadic entry points gather
 * their extents into a vector and continue on the same path as the array versions. Error branches
 * rely on vekError not returning, since the code below them uses the values just refused.
 */
#include "vekTensor.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/detail/blas.hpp"
#include "core/detail/csv.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/strings.hpp"
#include "features/detail/tensor.hpp"
#include "vekCSV.h"
#include "vekDialog.h"

namespace vek::detail {

// Separators go only between extents, so one dimension gives "(5)", three give "(2, 3, 4)" and
// none gives "()".
std::string shapeText(int nd, const int *dims) {
    std::string text = "(";
    for (int d = 0; d < nd; d++) {
        if (d > 0) text += ", ";
        text += std::to_string(dims[d]);
    }
    return text + ")";
}

namespace {

// Strides of a checked shape, or an error under `function`. The element count and every stride must
// fit an int, since flat indices are ints.
std::vector<long long> checkedStrides(int nd, const int *dims, const char *function, long long *count) {
    // Comes before any use of dims: callers may pass a null or empty array with nd below 1, and a
    // negative nd would also make a huge vector size below.
    if (nd < 1) vekError("Tensors need at least one dimension (%d given)", function, nd);
    for (int d = 0; d < nd; d++) {
        if (dims[d] < 0) vekError("Invalid extent %d in dimension %d", function, dims[d], d);
    }
    // Filled from the last dimension to the first: each stride is the product of the extents to
    // its right, and what is left in acc at the end is the element count. Shape (2, 3, 4) gives
    // strides 12, 4, 1 and count 24.
    std::vector<long long> strides(static_cast<std::size_t>(nd));
    long long acc = 1;
    bool tooLarge = false;
    for (int d = nd - 1; d >= 0; d--) {
        strides[static_cast<std::size_t>(d)] = acc;
        // An extent of 0 further left does not rescue a shape: (0, 50000, 50000) has no elements,
        // but its first stride would be 2500000000, so it is refused. With the 0 last, as in
        // (50000, 50000, 0), the strides are 0, 0, 1 and the shape passes.
        if (acc > INT_MAX) tooLarge = true;
        // Saturate: once past INT_MAX the shape is refused, and a further product could overflow.
        acc = acc > INT_MAX ? acc : acc * dims[d];
    }
    if (tooLarge || acc > INT_MAX) {
        vekError("Tensor of shape %s is too large: flat indices are limited to %d", function,
                 shapeText(nd, dims).c_str(), INT_MAX);
    }
    *count = acc;
    return strides;
}

int *copyInts(const int *src, int n, const char *function) {
    int *dst = allocArray<int>(static_cast<std::size_t>(n), function);
    std::memcpy(dst, src, sizeof(int) * static_cast<std::size_t>(n));
    return dst;
}

// The narrowing loses nothing because checkedStrides has already refused strides above INT_MAX.
int *stridesAsInts(const std::vector<long long> &strides, const char *function) {
    int *acc = allocArray<int>(strides.size(), function);
    for (std::size_t d = 0; d < strides.size(); d++) acc[d] = static_cast<int>(strides[d]);
    return acc;
}

// A count of 0 or less reads no arguments and gives an empty vector, leaving the refusal to
// checkedStrides. The caller may only call va_end on args afterwards, since its position is no
// longer defined.
std::vector<int> collectInts(int n, va_list args) {
    std::vector<int> values(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (int &v : values) v = va_arg(args, int);
    return values;
}

// "v0 v1 ... \n": the lines printed before an index error.
void printIndexLine(const char *title, const int *values, int n) {
    std::printf("%s", title);
    for (int i = 0; i < n; i++) std::printf("%d ", values[i]);
    std::printf("\n");
}

} // namespace

namespace {

// Makes the record without values: val is left for the caller to set. The shape is checked before
// the first allocation, and dims is copied, so the caller's array need not outlive the call.
vekTensor *tensorRecord(int nd, const int *dims, const char *function) {
    long long count = 0;
    const std::vector<long long> strides = checkedStrides(nd, dims, function, &count);
    TensorOwner T(allocArray<vekTensor>(1, function));
    T->dimension = copyInts(dims, nd, function);
    T->accDimension = stridesAsInts(strides, function);
    T->ndimension = nd;
    T->n = static_cast<long>(count);
    // Set for borrowed values as well, so the flag does not tell who owns val; the choice of
    // destroy function does.
    T->allocated = true;
    return T.release();
}

} // namespace

// The record comes first because its checked element count sets the size of the value array. That
// count may be 0 when an extent is 0.
vekTensor *makeTensor(int nd, const int *dims, const char *function) {
    TensorOwner T(tensorRecord(nd, dims, function));
    T->val = allocArray<float>(static_cast<std::size_t>(T->n), function);
    // Large tensors are streamed through by products (a dense layer reads all its weights for one
    // sample) and filled by them: with 4 KiB pages a matrix-vector product over 64 MiB of weights
    // took a fifth longer, and a 4 MiB product result a tenth longer to make, than over the huge
    // pages NumPy's arrays of 4 MiB and more ask for.
    vek::detail::preferHugePages(T->val, sizeof(float) * static_cast<std::size_t>(T->n));
    return T.release();
}

// Keeps the caller's pointer without copying, so the values must outlive the tensor and hold as
// many floats as the shape needs. Release with vekDestroyTensorPointer: the record has allocated
// set, so vekDestroyTensor would free the caller's array.
vekTensor *makePointerTensor(int nd, const int *dims, float *values, const char *function) {
    vekTensor *T = tensorRecord(nd, dims, function);
    T->val = values;
    return T;
}

} // namespace vek::detail

using vek::detail::allocArray;
using vek::detail::makeTensor;
using vek::detail::requireTensor;
using vek::detail::shapeText;
using vek::detail::TensorOwner;

// ---- Construction and release ----

vekTensor *vekCreateTensor(int ndimension, ...) {
    va_list args;
    va_start(args, ndimension);
    const std::vector<int> dims = vek::detail::collectInts(ndimension, args);
    va_end(args);
    return makeTensor(ndimension, dims.data(), "vekCreateTensor");
}

vekTensor *vekCreateTensorWithDimArray(int ndimension, const int *dims) {
    // A count below 1 skips this test so that checkedStrides reports the bad count instead of a
    // missing array.
    if (ndimension > 0) vek::detail::requireArg(dims, "Dimension array", "vekCreateTensorWithDimArray");
    return makeTensor(ndimension, dims, "vekCreateTensorWithDimArray");
}

vekTensor *vekCreateTensorPointer(float *val, int ndimension, ...) {
    va_list args;
    va_start(args, ndimension);
    const std::vector<int> dims = vek::detail::collectInts(ndimension, args);
    va_end(args);
    return vek::detail::makePointerTensor(ndimension, dims.data(), val, "vekCreateTensorPointer");
}

vekTensor *vekCreateTensorPointerWithDimArray(float *val, int ndimension, const int *dims) {
    if (ndimension > 0) vek::detail::requireArg(dims, "Dimension array", "vekCreateTensorPointerWithDimArray");
    return vek::detail::makePointerTensor(ndimension, dims, val, "vekCreateTensorPointerWithDimArray");
}

// Takes the address of the caller's pointer so it can be reset to null, which makes a second call
// through the same variable do nothing. Other copies of the pointer are left dangling.
void vekDestroyTensor(vekTensor **T) {
    if (T == nullptr || *T == nullptr) return;
    vekTensor *t = *T;
    if (t->allocated) std::free(t->val);
    std::free(t->dimension);
    std::free(t->accDimension);
    std::free(t);
    *T = nullptr;
}

// Clearing val first makes the free in vekDestroyTensor a no-op for the values, so the shape
// arrays and the record go while the caller's array stays.
void vekDestroyTensorPointer(vekTensor **T) {
    if (T == nullptr || *T == nullptr) return;
    (*T)->val = nullptr;
    vekDestroyTensor(T);
}

// The copy gets its own value array even when T borrows its values, so it is released with
// vekDestroyTensor whatever the source was.
vekTensor *vekCreateTensorCopy(const vekTensor *T) {
    requireTensor(T, "vekCreateTensorCopy");
    TensorOwner C(makeTensor(T->ndimension, T->dimension, "vekCreateTensorCopy"));
    // An empty tensor skips the copy, as memcpy needs valid pointers even for zero bytes.
    if (C->n > 0) std::memcpy(C->val, T->val, sizeof(float) * static_cast<std::size_t>(C->n));
    return C.release();
}

// ---- Shape ----

void vekReshapeTensorWithDimArray(vekTensor *T, int ndimension, const int *dims) {
    // Both reshape functions report errors under this one name.
    constexpr const char *function = "vekReshapeTensor";
    requireTensor(T, function);
    if (ndimension > 0) vek::detail::requireArg(dims, "Dimension array", function);
    long long count = 0;
    const std::vector<long long> strides = vek::detail::checkedStrides(ndimension, dims, function, &count);
    // A reshape changes only how indices map to the values, never the values or their number.
    // Going from (2, 6) to (3, 4) changes the strides from 6, 1 to 4, 1, so flat element 7 moves
    // from position (1, 1) to (1, 3).
    if (count != T->n) {
        std::printf("From shape = %s to shape = %s\n", shapeText(T).c_str(), shapeText(ndimension, dims).c_str());
        vekError("Invalid dimension for tensor with %d elements.\n", function, static_cast<int>(T->n));
    }
    // Both new arrays are complete before the old ones are freed. That lets dims point into the
    // tensor's own dimension array, and the tensor keeps its old shape until the replacements
    // exist.
    int *newDims = vek::detail::copyInts(dims, ndimension, function);
    int *newStrides = vek::detail::stridesAsInts(strides, function);
    std::free(T->dimension);
    std::free(T->accDimension);
    T->dimension = newDims;
    T->accDimension = newStrides;
    T->ndimension = ndimension;
}

void vekReshapeTensor(vekTensor *T, int ndimension, ...) {
    va_list args;
    va_start(args, ndimension);
    const std::vector<int> dims = vek::detail::collectInts(ndimension, args);
    va_end(args);
    vekReshapeTensorWithDimArray(T, ndimension, dims.data());
}

char *vekTensorDimStr(const vekTensor *T) {
    const std::string text = shapeText(T);
    // The text is copied out because the local string ends with this function.
    return vek::detail::copyString(text.c_str(), text.size(), "vekTensorDimStr");
}

void vekPrintTensorDim(const vekTensor *T) {
    if (T == nullptr) {
        std::printf("()");
        return;
    }
    std::printf("%s\n", shapeText(T).c_str());
}

// ---- Flat indices ----

int vekGetTensorIndex(const vekTensor *T, int nindices, ...) {
    // Does no range checks. In shape (2, 3, 4), indices 1, 2, 3 give 12 + 8 + 3 = 23.
    requireTensor(T, "vekGetTensorIndex");
    va_list args;
    va_start(args, nindices);
    // Missing trailing indices count as 0, so 1, 2 in shape (2, 3, 4) gives 20, the start of that
    // row. Surplus indices are read from the argument list but add nothing.
    const int used = nindices < T->ndimension ? nindices : T->ndimension;
    int index = 0;
    for (int d = 0; d < nindices; d++) {
        const int i = va_arg(args, int);
        if (d < used) index += i * T->accDimension[d];
    }
    va_end(args);
    return index;
}

// Reads one index for each dimension of T, so the array must hold at least ndimension ints;
// nothing here tests their range.
int vekGetTensorIndexWithDimArray(const vekTensor *T, const int *indices) {
    requireTensor(T, "vekGetTensorIndexWithDimArray");
    int index = 0;
    for (int d = 0; d < T->ndimension; d++) index += indices[d] * T->accDimension[d];
    return index;
}

// The checked counterpart of vekGetTensorIndex: the number of indices must match the dimensions
// exactly and each must lie within its extent. Errors carry the name vekTensorElem rather than
// this function's.
int vekGetTensorIndexDebug(const vekTensor *T, int nindices, ...) {
    requireTensor(T, "vekGetTensorIndexDebug");
    va_list args;
    va_start(args, nindices);
    // Indices are collected up front so that a report can print the whole position, including
    // those after the bad one.
    const std::vector<int> indices = vek::detail::collectInts(nindices, args);
    va_end(args);
    const auto report = [&] {
        vek::detail::printIndexLine("Position = ", indices.data(), static_cast<int>(indices.size()));
        vek::detail::printIndexLine("Shape = ", T->dimension, T->ndimension);
    };
    if (nindices != T->ndimension) {
        report();
        vekError("Invalid Index. Dimension mismatch", "vekTensorElem");
    }
    int index = 0;
    for (int d = 0; d < nindices; d++) {
        const int i = indices[static_cast<std::size_t>(d)];
        if (i < 0 || i >= T->dimension[d]) {
            report();
            vekError("Invalid Index. %dth dimension = %d", "vekTensorElem", d, i);
        }
        index += i * T->accDimension[d];
    }
    return index;
}

// ---- Slices ----

vekTensor *vekSliceTensor(const vekTensor *T, int *const *ranges) {
    constexpr const char *function = "vekSliceTensor";
    requireTensor(T, function);
    vek::detail::requireArg(ranges, "Ranges", function);
    const int nd = T->ndimension;
    std::vector<int> start(static_cast<std::size_t>(nd)), extent(static_cast<std::size_t>(nd));
    for (int d = 0; d < nd; d++) {
        vek::detail::requireArg(ranges[d], "Range", function);
        const int s = ranges[d][0], e = ranges[d][1];
        // Empty ranges are refused, so every extent is at least 1. The copy loop below depends on
        // it: it advances by the row length and would not end with a row of 0.
        if (s < 0 || e <= s || e > T->dimension[d]) {
            vekError("Invalid range [%d, %d) in dimension %d of extent %d: a slice takes 0 <= start < end <= extent",
                     function, s, e, d, T->dimension[d]);
        }
        start[static_cast<std::size_t>(d)] = s;
        extent[static_cast<std::size_t>(d)] = e - s;
    }
    TensorOwner S(makeTensor(nd, extent.data(), function));

    // Rows of the last dimension are contiguous in both tensors: copy them whole, walking the
    // leading coordinates like an odometer.
    const int row = extent[static_cast<std::size_t>(nd - 1)];
    // The last coordinate stays at its start throughout, since a row is copied in one go. Slicing
    // (4, 5) by [1, 3) and [2, 5) gives rows of 3 floats read from offsets 1 * 5 + 2 = 7 and 2 * 5
    // + 2 = 12.
    std::vector<int> pos(start.begin(), start.end());
    float *dst = S->val;
    for (long done = 0; done < S->n; done += row) {
        long src = 0;
        for (int d = 0; d < nd; d++) src += static_cast<long>(pos[static_cast<std::size_t>(d)]) * T->accDimension[d];
        std::memcpy(dst, T->val + src, sizeof(float) * static_cast<std::size_t>(row));
        dst += row;
        // Steps the second-to-last coordinate; one that reaches its end returns to its start and
        // carries into the dimension on its left. With one dimension the loop does not run, and
        // the single row is already the whole slice.
        for (int d = nd - 2; d >= 0; d--) {
            const auto k = static_cast<std::size_t>(d);
            if (++pos[k] < start[k] + extent[k]) break;
            pos[k] = start[k];
        }
    }

    // Leading extents of 1 go; one dimension always stays.
    int first = 0;
    while (first < nd - 1 && extent[static_cast<std::size_t>(first)] == 1) first++;
    if (first > 0) vekReshapeTensorWithDimArray(S.get(), nd - first, extent.data() + first);
    return S.release();
}

// ---- Files ----

namespace {

// A one-column table whose cells hold the given texts.
vekCSV *columnTable(const std::vector<std::string> &cells, const char *function) {
    // Each cell is sized for its text plus one byte for the terminator. The memcpy below copies
    // only the characters, so the terminator rests on the cell as createCSVCells leaves it.
    vekCSV *csv = vek::detail::createCSVCells(
        static_cast<long>(cells.size()), 1, [&cells](long r, long) { return cells[static_cast<std::size_t>(r)].size() + 1; },
        function);
    for (std::size_t r = 0; r < cells.size(); r++) std::memcpy(csv->data[r][0], cells[r].c_str(), cells[r].size());
    return csv;
}

// The first field of every row of a one-column file, in file order. The CSV reader takes a first
// line of letters followed by a number for a header ("nan" or "inf" above a value): here every
// line is data, so that line is put back in front.
std::vector<const char *> firstFields(const vekCSV *csv) {
    // The pointers lead into the table's own cells, so the table must outlive the returned vector.
    std::vector<const char *> fields;
    if (csv->ncols < 1) return fields;
    if (csv->header != nullptr) fields.push_back(csv->header[0]);
    for (long r = 0; r < csv->nrows; r++) fields.push_back(csv->data[r][0]);
    return fields;
}

} // namespace

void vekWriteTensorCsv(const vekTensor *T, const char *values_path, const char *dims_path, char separator) {
    constexpr const char *function = "vekWriteTensorCsv";
    requireTensor(T, function);
    vek::detail::requireArg(values_path, "Values path", function);
    vek::detail::requireArg(dims_path, "Dimensions path", function);
    char text[64];
    std::vector<std::string> values(static_cast<std::size_t>(T->n));
    for (long i = 0; i < T->n; i++) {
        // The largest float takes 39 digits before the point, so with sign, point, six decimals
        // and terminator it needs 48 bytes, which fits in text. Six decimals do not hold every
        // float exactly, so values read back may differ slightly.
        vek::detail::formatC(text, sizeof text, "%f", static_cast<double>(T->val[i]));
        values[static_cast<std::size_t>(i)] = text;
    }
    vek::detail::CSVPtr valueTable(columnTable(values, function));
    vekWriteCSV(valueTable.get(), values_path, separator);

    std::vector<std::string> dims(static_cast<std::size_t>(T->ndimension));
    for (int d = 0; d < T->ndimension; d++) dims[static_cast<std::size_t>(d)] = std::to_string(T->dimension[d]);
    vek::detail::CSVPtr dimTable(columnTable(dims, function));
    vekWriteCSV(dimTable.get(), dims_path, ';');
}

// Reads the pair of files that vekWriteTensorCsv makes. The dimensions come first, because their
// product says how many values the other file must hold.
vekTensor *vekReadTensorCsv(const char *values_path, const char *dims_path, char separator) {
    constexpr const char *function = "vekReadTensorCsv";
    vek::detail::requireArg(values_path, "Values path", function);
    vek::detail::requireArg(dims_path, "Dimensions path", function);
    vek::detail::CSVPtr dimTable(vekReadCSV(dims_path, separator));
    std::vector<int> dims;
    for (const char *field : firstFields(dimTable.get())) {
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it, so an old error would otherwise
        // look like a new one.
        errno = 0;
        const long v = std::strtol(field, &end, 10);
        // The INT limits matter where long is wider than int; where both are 32 bits, ERANGE
        // catches the overflow. Text after the leading digits is accepted.
        if (end == field || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
            vekError("Invalid extent \"%s\" in %s", function, field, dims_path);
        }
        dims.push_back(static_cast<int>(v));
    }
    if (dims.size() > static_cast<std::size_t>(INT_MAX)) vekError("Too many extents in %s", function, dims_path);
    const int nd = static_cast<int>(dims.size());
    long long count = 0;
    // Called for the count and the refusals; the strides are dropped and computed again in
    // makeTensor. A file without fields gives nd 0 and is refused here, as are negative extents.
    vek::detail::checkedStrides(nd, dims.data(), function, &count);

    // The values file must hold the shape's values before the shape's storage is made.
    vek::detail::CSVPtr valueTable(vekReadCSV(values_path, separator));
    const std::vector<const char *> fields = firstFields(valueTable.get());
    // An exact match is required, so the loop that fills the tensor stays within its values and
    // leaves none unset.
    if (static_cast<long long>(fields.size()) != count) {
        vekError("%s holds %ld values but the shape %s of %s needs %lld", function, values_path,
                 static_cast<long>(fields.size()), shapeText(nd, dims.data()).c_str(), dims_path, count);
    }
    TensorOwner T(makeTensor(nd, dims.data(), function));
    for (std::size_t i = 0; i < fields.size(); i++) {
        char *end = nullptr;
        const float v = vek::detail::parseFloat(fields[i], &end);
        if (end == fields[i]) vekError("Invalid value \"%s\" in %s", function, fields[i], values_path);
        T->val[i] = v;
    }
    return T.release();
}

// ---- Products ----

vekTensor *vekMultTensors(vekTensor *A, vekTensor *B) {
    // Multiplies the last two dimensions as matrices and treats the leading ones as batches. Only
    // B is broadcast: its extents of 1 repeat, while A must have the full shape. The result is a
    // new tensor with A's shape, except that the last extent is B's.
    constexpr const char *function = "vekMultTensors";
    requireTensor(A, function, "Tensor A");
    requireTensor(B, function, "Tensor B");
    const int na = A->ndimension, nb = B->ndimension;
    const std::string sa = shapeText(A), sb = shapeText(B);
    if (na < 1 || nb < 1) {
        vekError("One of the tensors is empty (A.shape is %s and B.shape is %s)", function, sa.c_str(), sb.c_str());
    }
    if (na < nb) {
        vekError("The number of dimensions of A must be equal or higher than the dimensions of B (A.shape is %s and "
                 "B.shape is %s)",
                 function, sa.c_str(), sb.c_str());
    }
    // B has at least one and at most na dimensions, so it is also 1D here. The dot product is
    // taken as a 1 x K row times a K x 1 column and returned as a tensor of shape (1).
    if (na == 1) {
        const int K = A->dimension[0];
        if (B->dimension[0] != K) {
            vekError("Error in 1D tensor multiplication: dimension 0 in A and B must be equal (A.shape is %s and "
                     "B.shape is %s)",
                     function, sa.c_str(), sb.c_str());
        }
        vekTensor *C = vekCreateTensor(1, 1);
        vek::detail::sgemm(false, false, 1, 1, K, 1.0f, A->val, K, B->val, 1, 0.0f, C->val, 1);
        return C;
    }
    if (nb == 1) {
        vekError("The number of dimensions of B must be at least 2 when A has more than one (A.shape is %s and "
                 "B.shape is %s)",
                 function, sa.c_str(), sb.c_str());
    }
    const int M = A->dimension[na - 2], K = A->dimension[na - 1], N = B->dimension[nb - 1];
    if (na == 2 && nb == 2) {
        if (B->dimension[0] != K) {
            vekError("Error in 2D tensor multiplication: dimension 1 in A must be equal to dimension 0 in B (A.shape "
                     "is %s and B.shape is %s)",
                     function, sa.c_str(), sb.c_str());
        }
    } else {
        if (B->dimension[nb - 2] != K) {
            vekError("Error in %dD tensor multiplication: dimension %d in A must be equal to dimension %d in B "
                     "(A.shape is %s and B.shape is %s)",
                     function, na, na - 1, nb - 2, sa.c_str(), sb.c_str());
        }
        // Leading dimensions are matched from the right: with A in 4 dimensions and B in 3, B's
        // dimension 0 faces A's dimension 1. An extent of 1 in A does not stretch to fit a larger
        // one in B.
        for (int i = nb - 3; i >= 0; i--) {
            const int j = na - nb + i;
            if (B->dimension[i] != A->dimension[j] && B->dimension[i] != 1) {
                vekError("Error in %dD tensor multiplication: dimension %d in B must be either equal to dimension %d "
                         "in A or equal to 1 (A.shape is %s and B.shape is %s)",
                         function, na, i, j, sa.c_str(), sb.c_str());
            }
        }
    }

    std::vector<int> dims(A->dimension, A->dimension + na);
    dims[static_cast<std::size_t>(na - 1)] = N;
    TensorOwner C(makeTensor(na, dims.data(), function));
    if (na == 2) {
        // The matrices are stored row by row, so the leading dimensions passed are the row
        // lengths: K for A, N for B and C.
        vek::detail::sgemm(false, false, M, N, K, 1.0f, A->val, K, B->val, N, 0.0f, C->val, N);
        return C.release();
    }

    // Pads B's shape with ones on the left so both tensors have the same number of dimensions, for
    // example (4, 6) to (1, 1, 4, 6) when A is (5, 2, 3, 4). This changes the caller's B, which
    // keeps the widened shape after the call; its values stay as they are. It comes after the
    // shape checks, so a refused product leaves B untouched.
    if (nb < na) {
        std::vector<int> widened(static_cast<std::size_t>(na - nb), 1);
        widened.insert(widened.end(), B->dimension, B->dimension + nb);
        vekReshapeTensorWithDimArray(B, na, widened.data());
    }
    const int lead = na - 2;
    bool shared = true;
    long batches = 1;
    // B counts as shared only if all its leading extents are 1. In the example above, batches is 5
    // * 2 = 10, and one product of a 30 x 4 matrix with the 4 x 6 one fills a result of shape (5,
    // 2, 3, 6).
    for (int d = 0; d < lead; d++) {
        batches *= A->dimension[d];
        if (B->dimension[d] != 1) shared = false;
    }
    if (shared) {
        // One B for every matrix of A: A's matrices are consecutive rows of one (batches * M) x K
        // matrix, and one product covers them all.
        vek::detail::sgemm(false, false, static_cast<int>(batches * M), N, K, 1.0f, A->val, K, B->val, N, 0.0f,
                           C->val, N);
        return C.release();
    }
    const long sizeA = static_cast<long>(M) * K, sizeC = static_cast<long>(M) * N;
    // Counts through A's leading dimensions in storage order, so the matrices of A and C simply
    // follow each other while B's offset has to be worked out for each batch.
    std::vector<int> pos(static_cast<std::size_t>(lead), 0);
    for (long b = 0; b < batches; b++) {
        long offB = 0;
        for (int d = 0; d < lead; d++) {
            // A dimension where B has extent 1 adds no offset, which is what repeats the matrix.
            // With leading extents (2, 3) in A and (2, 1) in B, the six batches use B's matrices
            // 0, 0, 0, 1, 1, 1.
            if (B->dimension[d] != 1) offB += static_cast<long>(pos[static_cast<std::size_t>(d)]) * B->accDimension[d];
        }
        vek::detail::sgemm(false, false, M, N, K, 1.0f, A->val + b * sizeA, K, B->val + offB, N, 0.0f,
                           C->val + b * sizeC, N);
        // The rightmost leading coordinate moves fastest, and a full one resets to 0 and carries
        // left. This order must match the advance of b, or A's matrices would meet the wrong ones
        // from B.
        for (int d = lead - 1; d >= 0; d--) {
            if (++pos[static_cast<std::size_t>(d)] < A->dimension[d]) break;
            pos[static_cast<std::size_t>(d)] = 0;
        }
    }
    return C.release();
}
