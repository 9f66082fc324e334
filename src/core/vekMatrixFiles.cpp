// File forms of matrices: NumPy arrays, the raw float and boolean forms, and CSV text.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>

#include "core/detail/checks.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/format.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/numpy.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "vekCSV.h"
#include "vekDialog.h"
#include "vekMatrix.h"
#include "vekNumPy.h"
#include "vekTypedArrays.h"

namespace vek::detail {
namespace {

static_assert(sizeof(bool) == 1, "the raw boolean form stores one byte per element");
static_assert(sizeof(float) == 4 && sizeof(int) == 4, "the raw matrix form stores 32-bit numbers");

const char *const kShapeTooLarge = "Matrix shape (%ld, %ld) exceeds the record's limits";

// Every row costs its row-table entry even when it holds no element. A matrix with elements has
// no more rows than elements, which the file must hold; a matrix without columns is backed by
// nothing, so its row count is capped here instead of trusted.
constexpr long kMaxRowsWithoutColumns = 1L << 20;

bool rowTableFits(long nrows, long ncols) { return ncols > 0 || nrows <= kMaxRowsWithoutColumns; }

// The NumPy element type of each numeric matrix record and the conversion that reaches it.
template <typename Mat>
struct NumPyElem;
template <>
struct NumPyElem<vekMatrix> {
    static constexpr vekCDataType code = VEK_TYPE_FLOAT;
    static float *convert(const void *raw, long n, vekCDataType type) {
        vekFloatArray *arr = vekConvertToFloatArray(raw, n, type);
        float *val = arr->val;
        std::free(arr);
        return val;
    }
};
template <>
struct NumPyElem<vekIntMatrix> {
    static constexpr vekCDataType code = VEK_TYPE_INT;
    static int *convert(const void *raw, long n, vekCDataType type) {
        vekIntArray *arr = vekConvertToIntArray(raw, n, type);
        int *val = arr->val;
        std::free(arr);
        return val;
    }
};

template <typename Mat>
Mat *readNumPyMatrix(const char *path, const char *function) {
    using T = MatElem<Mat>;
    vekNumPyHeader *header = nullptr;
    Buffer<unsigned char> raw(static_cast<unsigned char *>(vekReadNumPy("%s", &header, path)));
    NumPyHeaderPtr h(header);
    const vekCDataType type = vekNumPyDTypeAsCDataType(h->descr);
    if (h->ndim != 2) vekError("Number of dimensions %ld is != 2", function, static_cast<long>(h->ndim));
    const long nrows = h->shape[0];
    const long ncols = h->shape[1];
    using N = decltype(Mat::n);
    // The reader has checked that the file holds every element; the record's fields must hold the
    // extents and their product too.
    if (nrows > INT_MAX || ncols > INT_MAX || !rowTableFits(nrows, ncols) ||
        static_cast<std::size_t>(h->size) > static_cast<std::size_t>(std::numeric_limits<N>::max())) {
        vekError(kShapeTooLarge, function, nrows, ncols);
    }
    const long n = static_cast<long>(h->size);
    Buffer<T> data(type == NumPyElem<Mat>::code ? reinterpret_cast<T *>(raw.release())
                                                 : NumPyElem<Mat>::convert(raw.get(), n, type));
    raw.reset();
    Mat *M = createMatrix<Mat>(static_cast<int>(ncols), static_cast<int>(nrows), function, false);
    if (!h->fortran_order) {
        M->val = data.release();
    } else {
        // Column-major data: element (r, c) is stored at c * nrows + r.
        M->val = allocArray<T>(countOf(n), function);
        for (long r = 0; r < nrows; r++) {
            for (long c = 0; c < ncols; c++) M->val[r * ncols + c] = data[c * nrows + r];
        }
    }
    if constexpr (kHasAllocated<Mat>) M->allocated = true;
    return M;
}

template <typename Mat>
void writeNumPyMatrix(const Mat *M, const char *path) {
    const long shape[2] = {M->nrows, M->ncols};
    NumPyHeaderPtr h(vekCreateNumPyHeader(NumPyElem<Mat>::code, shape, 2));
    vekWriteNumPy(h.get(), M->val, "%s", path);
}

// The two 32-bit counts of the raw forms (columns first), refused when short, negative, or more
// rows than a matrix without columns may have.
bool readCounts(std::FILE *fp, int *ncols, int *nrows) {
    int32_t counts[2];
    if (std::fread(counts, sizeof(int32_t), 2, fp) != 2) return false;
    if (counts[0] < 0 || counts[1] < 0 || !rowTableFits(counts[1], counts[0])) return false;
    *ncols = counts[0];
    *nrows = counts[1];
    return true;
}

bool writeCounts(std::FILE *fp, int ncols, int nrows) {
    const int32_t counts[2] = {ncols, nrows};
    return std::fwrite(counts, sizeof(int32_t), 2, fp) == 2;
}

// A matrix in the raw form: the two counts, then its elements row by row. Any failure, a count
// whose product the record cannot hold included, is a "Reading error".
template <typename Mat>
Mat *readRawForm(std::FILE *fp, const char *function) {
    using T = MatElem<Mat>;
    using N = decltype(Mat::n);
    int ncols = 0;
    int nrows = 0;
    std::size_t bytes = 0;
    if (!readCounts(fp, &ncols, &nrows)) vekError("Reading error", function);
    const long n = static_cast<long>(ncols) * nrows;
    if (n > static_cast<long>(std::numeric_limits<N>::max()) || !byteCount(countOf(n), sizeof(T), &bytes)) {
        vekError("Reading error", function);
    }
    auto *raw = static_cast<unsigned char *>(readExactly(fp, bytes, function));
    if (raw == nullptr) vekError("Reading error", function);
    if constexpr (std::is_same_v<T, bool>) {
        // Any nonzero byte is true; a bool must never hold another value.
        for (long i = 0; i < n; i++) raw[i] = raw[i] != 0;
    }
    Mat *M = createMatrix<Mat>(ncols, nrows, function, false);
    M->val = reinterpret_cast<T *>(raw);
    if constexpr (kHasAllocated<Mat>) M->allocated = true;
    return M;
}

template <typename Mat>
bool writeRawForm(const Mat *M, std::FILE *fp) {
    // An empty matrix has no value array to hand to fwrite.
    return writeCounts(fp, M->ncols, M->nrows) &&
           (countOf(M->n) == 0 ||
            std::fwrite(M->val, sizeof(MatElem<Mat>), countOf(M->n), fp) == countOf(M->n));
}

} // namespace

bool writeRawMatrix(const vekMatrix *M, std::FILE *fp) { return writeRawForm(M, fp); }

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekMatrix *vekReadMatrix(const char *format, ...) {
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekReadMatrix", format);
    return readNumPyMatrix<vekMatrix>(path.c_str(), "vekReadMatrix");
}

void vekWriteMatrix(const vekMatrix *M, const char *format, ...) {
    requireMatrix(M, "vekWriteMatrix");
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekWriteMatrix", format);
    writeNumPyMatrix(M, path.c_str());
}

vekIntMatrix *vekReadIntMatrix(const char *format, ...) {
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekReadIntMatrix", format);
    return readNumPyMatrix<vekIntMatrix>(path.c_str(), "vekReadIntMatrix");
}

void vekWriteIntMatrix(const vekIntMatrix *M, const char *format, ...) {
    requireMatrix(M, "vekWriteIntMatrix");
    PathBuffer path;
    VEK_FORMAT_PATH(path, "vekWriteIntMatrix", format);
    writeNumPyMatrix(M, path.c_str());
}

vekMatrix *vekReadRawMatrixFILE(FILE *fp) {
    requireArg(fp, "File", "vekReadRawMatrixFILE");
    return readRawForm<vekMatrix>(fp, "vekReadRawMatrixFILE");
}

void vekWriteRawMatrixFILE(const vekMatrix *M, FILE *fp) {
    requireMatrix(M, "vekWriteRawMatrixFILE");
    requireArg(fp, "File", "vekWriteRawMatrixFILE");
    if (!writeRawForm(M, fp)) {
        vekError("Writing error: %s", "vekWriteRawMatrixFILE", systemReason(errno != 0 ? errno : EIO));
    }
}

vekMatrix *vekReadRawMatrix(const char *filename) {
    vekDeprecated("vekReadRawMatrix", "vekReadMatrix", "");
    requireArg(filename, "Pathname", "vekReadRawMatrix");
    FilePtr fp(vek::detail::openStream(filename, "rb"));
    if (!fp) vekError("File %s does not exist", "vekReadRawMatrix", filename);
    return vekReadRawMatrixFILE(fp.get());
}

void vekWriteRawMatrix(const vekMatrix *M, const char *filename) {
    requireMatrix(M, "vekWriteRawMatrix");
    vekDeprecated("vekWriteRawMatrix", "vekWriteMatrix", "");
    OutputFile fp = openForWriting(filename, "vekWriteRawMatrix");
    commitWritten(fp, writeRawForm(M, fp.get()), filename, "vekWriteRawMatrix");
}

vekBoolMatrix *vekReadBoolMatrix(const char *filename) {
    const char *function = "vekReadBoolMatrix";
    requireArg(filename, "Pathname", function);
    FilePtr fp(vek::detail::openStream(filename, "rb"));
    if (!fp) vekError("File %s does not exist", function, filename);
    return readRawForm<vekBoolMatrix>(fp.get(), function);
}

void vekWriteBoolMatrix(const vekBoolMatrix *M, const char *filename) {
    requireMatrix(M, "vekWriteBoolMatrix");
    const char *function = "vekWriteBoolMatrix";
    OutputFile fp = openForWriting(filename, function);
    commitWritten(fp, writeRawForm(M, fp.get()), filename, function);
}

vekMatrix *vekReadMatrixCSV(const char *filename) {
    vekCSV *csv = vekReadCSV(filename, ',');
    if (csv->nrows > INT_MAX || csv->ncols > INT_MAX) {
        const long nrows = csv->nrows;
        const long ncols = csv->ncols;
        vekDestroyCSV(&csv);
        vekError(kShapeTooLarge, "vekReadMatrixCSV", nrows, ncols);
    }
    vekMatrix *M = vekCreateMatrix(static_cast<int>(csv->ncols), static_cast<int>(csv->nrows));
    for (int r = 0; r < M->nrows; r++) {
        for (int c = 0; c < M->ncols; c++) {
            M->val[M->tbrow[r] + c] = static_cast<float>(parseDouble(csv->data[r][c]));
        }
    }
    vekDestroyCSV(&csv);
    return M;
}

void vekWriteMatrixCSV(const vekMatrix *M, const char *filename) {
    requireMatrix(M, "vekWriteMatrixCSV");
    vekCSV *csv = vekCreateCSV(M->nrows, M->ncols);
    for (int r = 0; r < M->nrows; r++) {
        for (int c = 0; c < M->ncols; c++) {
            formatC(csv->data[r][c], VEK_STR_DEFAULT_SIZE, "%f", static_cast<double>(M->val[M->tbrow[r] + c]));
        }
    }
    vekWriteCSV(csv, filename, ',');
    vekDestroyCSV(&csv);
}

} // extern "C"
