// The data-set and sample records: creation, release, growth, copies, reference data, status bits,
// counting, comparison and the information print.
#include "vekDataSet.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/detail/ctext.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/rawio.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/selection.hpp"
#include "image/detail/checks.hpp"
#include "vekCSV.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekFImage.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vekKernel.h"
#include "vekMImage.h"

namespace {

using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::countOf;
using vek::detail::DataSetPtr;
using vek::detail::requireArg;
using vek::detail::requireDataSet;

// The starting record of a sample: newDataSet assigns it whole, then sets feat when the set has a
// matrix. Without a matrix the vector pointer stays null until a caller points it somewhere.
constexpr vekSample kNewSample = {nullptr, nullptr, 0, 0, -1, 0, false, false, 0, 0.0f, VEK_UNKNOWN};

// The record with its samples, alpha and distance function; with_matrix gives it its own zeroed
// feature matrix too, whose rows the samples' features are (else they are null).
vekDataSet *newDataSet(int nsamples, int nfeats, const char *function, bool with_matrix = false) {
    if (nsamples < 0) vekError("Invalid Number of Samples: %d < 0\n", function, nsamples);
    if (nfeats < 0) vekError("Invalid Number of Feats: %d < 0\n", function, nfeats);
    // The holder owns the half-built set until release() at the end, so leaving early by an
    // exception would not leak the parts made so far.
    DataSetPtr Z(allocArray<vekDataSet>(1, function));
    Z->nsamples = nsamples;
    Z->nfeats = nfeats;
    float *rows = nullptr;
    if (with_matrix) {
        // The matrix takes columns before rows: features are its columns and samples its rows, so
        // one sample's vector is contiguous.
        Z->data = vek::detail::createMatrix<vekMatrix>(nfeats, nsamples, function);
        rows = Z->data->val;
        // The zeroed values are usually filled right away (from an array, a file, an image).
        vek::detail::preferHugePages(rows, countOf(nsamples) * countOf(nfeats) * sizeof(float));
    }
    Z->sample = allocArray<vekSample>(countOf(nsamples), function);
    vekSample *sample = Z->sample;
    vek::detail::preferHugePages(sample, countOf(nsamples) * sizeof(vekSample));
    // One pass over the records: for a large set they are nearly as much fresh memory as its
    // features.
    for (int i = 0; i < nsamples; i++) {
        sample[i] = kNewSample;
        // Must follow the assignment above, which would null it again. The offset is computed in
        // long because i * nfeats can pass the int range; with nfeats 4, sample 3 starts at value
        // 12.
        if (rows != nullptr) sample[i].feat = rows + static_cast<long>(i) * nfeats;
    }
    Z->alpha = allocArray<float>(countOf(nfeats), function);
    std::fill(Z->alpha, Z->alpha + nfeats, 1.0f);
    Z->ref_data_type = VEK_REF_DATA_NULL;
    vekSetDistanceFunction(Z.get(), 1);
    return Z.release();
}

// Points sample i's feat at row i of the matrix, for the samples in use.
void pointAtRows(vekDataSet *Z) {
    // Needs Z->data. It has to run whenever the value block or the sample array was replaced, as
    // the feat pointers still aim at the former block. Records past nsamples are left alone;
    // vekAddSampleDataset sets theirs when it fills them.
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].feat = Z->data->val + static_cast<long>(i) * Z->nfeats;
}

// A matrix of nsamples rows (and a row table of `capacity` rows) that owns a copy of the samples'
// features: from the feature block when the samples point into one, else vector by vector.
vekMatrix *ownMatrixFromSamples(const vekDataSet *Z, int capacity, const char *function) {
    const std::size_t nf = countOf(Z->nfeats);
    std::size_t bytes;
    // The byte size is checked for overflow at the full capacity, before createMatrix multiplies
    // the same numbers.
    if (!vek::detail::byteCount(countOf(capacity) * nf, sizeof(float), &bytes))
        vekError("Cannot allocate memory space", function);
    vekMatrix *M = vek::detail::createMatrix<vekMatrix>(Z->nfeats, capacity, function);
    // The memory covers `capacity` rows, but nrows and n count just the rows in use. With 3
    // samples of 4 features and a capacity of 10 there is room for 40 values, while nrows is 3 and
    // n is 12.
    M->nrows = Z->nsamples;
    M->n = static_cast<long>(Z->nsamples) * Z->nfeats;
    if (const float *block = vek::detail::contiguousFeatures(Z)) {
        if (M->n > 0) std::memcpy(M->val, block, sizeof(float) * static_cast<std::size_t>(M->n));
    } else {
        for (int i = 0; i < Z->nsamples; i++) {
            // A sample without a vector is skipped, and its row keeps the zeros the matrix was
            // created with.
            if (Z->sample[i].feat != nullptr) std::memcpy(M->val + M->tbrow[i], Z->sample[i].feat, sizeof(float) * nf);
        }
    }
    return M;
}

// The result replaces p, which must not be used afterwards since the block may have moved; the
// caller stores it back at once. Added bytes are undefined until the caller writes them.
void *reallocOrDie(void *p, std::size_t count, std::size_t size, const char *function) {
    std::size_t bytes;
    if (!vek::detail::byteCount(count, size, &bytes)) vekError("Cannot allocate memory space", function);
    // A request of zero bytes becomes one byte: realloc with size 0 may free the block and return
    // null, which would then be taken for a failure.
    void *q = std::realloc(p, bytes > 0 ? bytes : 1);
    if (q == nullptr) vekError("Cannot allocate memory space", function);
    return q;
}

// Room for `capacity` samples (never fewer than those in use) in an own matrix. A set that does
// not own its values gets a matrix of its own first, also when its capacity already suffices.
void growTo(vekDataSet *Z, int capacity, const char *function) {
    // The matrix owns its values only when `allocated` is set. A header borrowed from another set
    // fails this test and takes the copying branch, so the other set's values are never
    // reallocated.
    const bool owns = Z->data != nullptr && Z->data->allocated;
    if (owns && Z->capacity >= capacity) return;
    // Asking for less than what is in use must not cut off samples.
    capacity = std::max(capacity, Z->nsamples);
    const std::size_t nf = countOf(Z->nfeats);
    if (owns) {
        vekMatrix *M = Z->data;
        // From here until pointAtRows at the end, the samples' feat pointers may aim at freed
        // memory, so nothing in between may read features through them. This branch takes row i to
        // be sample i's vector.
        M->val = static_cast<float *>(reallocOrDie(M->val, countOf(capacity) * nf, sizeof(float), function));
        const std::size_t used = countOf(Z->nsamples) * nf;
        // realloc leaves the added part undefined, and a sample added without a vector keeps its
        // row as found. With 3 samples of 4 features grown to 6, values 0..11 stay and 12..23
        // become zero.
        std::memset(M->val + used, 0, sizeof(float) * (countOf(capacity) * nf - used));
        M->tbrow = static_cast<long *>(reallocOrDie(M->tbrow, countOf(capacity), sizeof(long), function));
        // M->nrows and M->n are not touched: they follow the samples in use, not the capacity.
        for (int r = 0; r < capacity; r++) M->tbrow[r] = static_cast<long>(r) * Z->nfeats;
    } else {
        // The copy is made before the old header goes, because the samples may still point at
        // values reached through it.
        vekMatrix *M = ownMatrixFromSamples(Z, capacity, function);
        vekDestroyMatrix(&Z->data); // a header over values it does not own leaves them alone
        Z->data = M;
    }
    Z->sample = static_cast<vekSample *>(reallocOrDie(Z->sample, countOf(capacity), sizeof(vekSample), function));
    // The records beyond those in use start as zero bytes; the cast to void pointer tells the
    // compiler that the raw write over a struct is intended.
    std::memset(static_cast<void *>(Z->sample + Z->nsamples), 0, sizeof(vekSample) * countOf(capacity - Z->nsamples));
    Z->capacity = capacity;
    // Comes last because it needs both the final value block and the final sample array.
    pointAtRows(Z);
}

// ---- Reference data by kind ----

bool isRefKind(vekRefDataType type) { return type >= VEK_REF_DATA_IMAGE && type <= VEK_REF_DATA_CSV; }

// Returns a new object that the caller owns and that vekDestroyRefData can release under the same
// type. The three image kinds are checked before they are copied.
void *copyRef(const void *ref, vekRefDataType type, const char *function) {
    switch (type) {
    case VEK_REF_DATA_IMAGE:
        vek::detail::requireImage(static_cast<const vekImage *>(ref), function, "Reference Data");
        return vekCopyImage(static_cast<const vekImage *>(ref));
    case VEK_REF_DATA_FIMAGE:
        vek::detail::requireFImage(static_cast<const vekFImage *>(ref), function, "Reference Data");
        return vekFCopyImage(static_cast<const vekFImage *>(ref));
    case VEK_REF_DATA_MIMAGE:
        vek::detail::requireMImage(static_cast<const vekMImage *>(ref), function, "Reference Data");
        return vekCopyMImage(static_cast<const vekMImage *>(ref));
    case VEK_REF_DATA_FILESET:
        return vekCopyFileSet(static_cast<const vekFileSet *>(ref));
    case VEK_REF_DATA_MMKERNEL:
        return vekCopyMMKernel(static_cast<const vekMMKernel *>(ref));
    case VEK_REF_DATA_CSV:
        return vekCopyCSV(static_cast<const vekCSV *>(ref));
    default:
        if (type == vek::detail::kRefDataBox) {
            // The box is a plain allocation without inner pointers, so a struct assignment copies
            // it fully and std::free releases it in vekDestroyRefData.
            auto *box = allocArray<vekBoundingBox>(1, function);
            *box = *static_cast<const vekBoundingBox *>(ref);
            return box;
        }
        vekError("Setting this Ref. Data Type not implemented yet", function);
    }
}

// Returns only for the kinds from VEK_REF_DATA_IMAGE to VEK_REF_DATA_CSV and is fatal for others.
// Call it before the pointer is cast by its kind.
void refusedKind(vekRefDataType type, const char *function) {
    if (!isRefKind(type)) vekError("Setting this Ref. Data Type not implemented yet", function);
}

// The reference data's element count against nsamples, with the message of its kind.
void checkRefCount(const vekDataSet *Z, const void *ref, vekRefDataType type, const char *function) {
    // Held as long so that the comparison below is made on the full count; only the printed number
    // is narrowed to int, to suit the %d of the messages.
    long count = 0;
    const char *message = nullptr;
    switch (type) {
    case VEK_REF_DATA_IMAGE:
        count = static_cast<const vekImage *>(ref)->n;
        message = "Number of Pixels/Voxels from the Ref. Image is != from the Number of Samples: %d != %d";
        break;
    case VEK_REF_DATA_FIMAGE:
        count = static_cast<const vekFImage *>(ref)->n;
        message = "Number of Pixels/Voxels from the Ref. FImage is != from the Number of Samples: %d != %d";
        break;
    case VEK_REF_DATA_MIMAGE:
        count = static_cast<long>(static_cast<const vekMImage *>(ref)->n);
        message = "Number of Pixels/Voxels from the Ref. MImage is != from the Number of Samples: %d != %d";
        break;
    case VEK_REF_DATA_FILESET:
        count = static_cast<const vekFileSet *>(ref)->n;
        message = "Number of Files from the File Set is != from the Number of Samples: %d != %d";
        break;
    case VEK_REF_DATA_MMKERNEL:
        count = static_cast<const vekMMKernel *>(ref)->nkernels;
        message = "Number of kernels from the MMKernel is != from the Number of Samples: %d != %d";
        break;
    case VEK_REF_DATA_CSV:
        count = static_cast<const vekCSV *>(ref)->nrows;
        message = "Number of rows from the CSV is != from the Number of Samples: %d != %d";
        break;
    default:
        // A kind without a case above has no element count to compare, so it passes.
        return;
    }
    if (count != Z->nsamples) vekError(message, function, static_cast<int>(count), Z->nsamples);
}

// Installs a new copy after releasing what the set held; the copy is made first, so the caller may
// pass the set's own reference data.
void replaceRef(vekDataSet *Z, const void *ref, vekRefDataType type, const char *function) {
    if (Z->ref_data != nullptr) vekWarning("Deallocating an existent reference data", function);
    // Null reference data means release only. ref_data_type keeps its former value; a null
    // ref_data is what marks the set as having none.
    if (ref == nullptr) {
        vekDestroyRefData(Z);
        return;
    }
    void *copy = copyRef(ref, type, function);
    vekDestroyRefData(Z);
    Z->ref_data_type = type;
    Z->ref_data = copy;
}

// ---- Counting ----

template <typename Field>
int countWhere(const vekDataSet *Z, unsigned int status, Field keep) {
    // `status` is a mask, and one shared bit is enough: VEK_TRAIN | VEK_TEST counts the samples
    // that have either bit, each once. A mask of 0 counts nothing.
    int count = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        if ((Z->sample[i].status & status) != 0 && keep(Z->sample[i])) count++;
    }
    return count;
}

// The largest value of a sample field over its distinct values, through the distinct-values
// counter (which refuses a set without samples).
int largestDistinct(const vekDataSet *Z, int vekSample::*field, const char *function) {
    Buffer<int> values(allocArray<int>(countOf(Z->nsamples), function));
    for (int i = 0; i < Z->nsamples; i++) values[i] = Z->sample[i].*field;
    vekIntArray *unique = vekIntArrayUnique(values.get(), Z->nsamples);
    // The last distinct value is taken as the largest, which relies on vekIntArrayUnique returning
    // them in increasing order. The fields 3, 1, 3, 2 give 1, 2, 3 and so 3. It is not the number
    // of distinct values: labels 1 and 5 give 5.
    const int largest = unique->val[unique->n - 1];
    vekDestroyIntArray(&unique);
    return largest;
}

// Returns nvalues + 1 counters indexed directly by the value, which the caller frees. With nvalues
// 3, the values 1, 3, 3, 0 give {0, 1, 0, 2}: entry 0 stays zero because values below 1 are not
// counted.
int *countPerValue(const vekDataSet *Z, int vekSample::*field, int nvalues, const char *message,
                   const char *function) {
    // Taken in long so that nvalues + 1 cannot overflow an int; a negative nvalues then asks for
    // an empty table.
    const long entries = static_cast<long>(nvalues) + 1;
    Buffer<int> counts(allocArray<int>(entries > 0 ? static_cast<std::size_t>(entries) : 0, function));
    for (int i = 0; i < Z->nsamples; i++) {
        const int v = Z->sample[i].*field;
        // The upper bound must be tested before the table is indexed; the test for v >= 1 below
        // guards the lower end.
        if (v > nvalues) vekError(message, function, i, v, nvalues);
        if (v >= 1) counts[v]++;
    }
    return counts.release();
}

// Prints "<format>" once per distinct value of a field with its count (non-negative values).
void printDistinct(const vekDataSet *Z, int vekSample::*field, const char *format, const char *function) {
    Buffer<int> values(allocArray<int>(countOf(Z->nsamples), function));
    for (int i = 0; i < Z->nsamples; i++) values[i] = Z->sample[i].*field;
    int *distinct = nullptr;
    int *counts = nullptr;
    const int n = vekCountElemsPerUniqueIntElem(values.get(), Z->nsamples, &distinct, &counts);
    // The two arrays were allocated by the counting call and belong to this function; the holders
    // free them on return.
    Buffer<int> hold_distinct(distinct), hold_counts(counts);
    for (int k = 0; k < n; k++) vek::detail::printC(stdout, format, distinct[k], counts[k]);
}

// Per-feature minimum, maximum, mean (sum of x / n in float) and sample deviation (squares in
// double) over the samples that `take` accepts, of which there are n.
template <typename Take>
void featureStats(const vekDataSet *Z, int n, Take take, float *mean, float *stdev, float *min, float *max) {
    // `n` must equal the number of samples `take` accepts, since it divides the sum as it is
    // built. For the values 1, 2, 3 with n = 3 the mean is 2, the squares add up to 2 and the
    // deviation is sqrt(2 / 2) = 1.
    const int nf = Z->nfeats;
    // The caller reuses the four arrays from one class to the next, so they are reset here. The
    // extreme starting values let the first accepted sample set both the minimum and the maximum.
    std::fill(min, min + nf, FLT_MAX);
    std::fill(max, max + nf, -FLT_MAX);
    std::fill(mean, mean + nf, 0.0f);
    Buffer<double> acc(allocArray<double>(countOf(nf), "vekPrintDataSetInfo"));
    for (int i = 0; i < Z->nsamples; i++) {
        if (!take(Z->sample[i])) continue;
        const float *x = Z->sample[i].feat;
        for (int j = 0; j < nf; j++) {
            min[j] = std::min(min[j], x[j]);
            max[j] = std::max(max[j], x[j]);
            mean[j] += x[j] / static_cast<float>(n);
        }
    }
    // A second pass is needed because the deviations are taken from the finished mean, which the
    // first pass completes only at its last sample.
    for (int i = 0; i < Z->nsamples; i++) {
        if (!take(Z->sample[i])) continue;
        const float *x = Z->sample[i].feat;
        for (int j = 0; j < nf; j++) {
            const double d = static_cast<double>(x[j] - mean[j]);
            acc[j] += d * d;
        }
    }
    // Dividing by n - 1 gives the sample deviation; the subtraction is done in double, like the
    // sums.
    for (int j = 0; j < nf; j++) stdev[j] = static_cast<float>(std::sqrt(acc[j] / (static_cast<double>(n) - 1.0)));
}

// The table fixes the order of the four lines and ties each name to its array; each array must
// hold nf values.
void printStats(const char *indent, const float *mean, const float *stdev, const float *min, const float *max, int nf) {
    const struct {
        const char *name;
        const float *values;
    } rows[] = {{"Mean", mean}, {"Std", stdev}, {"Min", min}, {"Max", max}};
    for (const auto &row : rows) {
        std::printf("%s%s: ", indent, row.name);
        vekPrintFormattedFloatArray(row.values, nf, "\t{", "}\n", ",\t");
    }
}

} // namespace

// Releases what the parameters own but not the struct itself, which is usually a member of a data
// set. The final reset leaves null pointers, so a later call does not free the same arrays again.
void vek::detail::clearFeatSpaceParam(vekFeatSpaceParam *fsp) noexcept {
    std::free(fsp->mean);
    std::free(fsp->stdev);
    std::free(fsp->w);
    vekDestroyMatrix(&fsp->R);
    vekDestroyMatrix(&fsp->W);
    *fsp = vekFeatSpaceParam{};
}

// A deep copy: arrays and matrices that are null in the source stay null in the result. The holder
// releases the partial copy if a step throws, and release() hands the members to the caller.
vekFeatSpaceParam vek::detail::copyFeatSpaceParam(const vekFeatSpaceParam &f, const char *function) {
    FeatSpaceParamHolder out;
    const std::size_t nf = countOf(f.nfeats);
    if (f.mean != nullptr) {
        out.fsp.mean = allocArray<float>(nf, function);
        std::memcpy(out.fsp.mean, f.mean, sizeof(float) * nf);
    }
    if (f.stdev != nullptr) {
        out.fsp.stdev = allocArray<float>(nf, function);
        std::memcpy(out.fsp.stdev, f.stdev, sizeof(float) * nf);
    }
    if (f.w != nullptr) {
        // w has one char per component, hence ncomps, whereas mean and stdev have one value per
        // feature.
        out.fsp.w = allocArray<char>(countOf(f.ncomps), function);
        std::memcpy(out.fsp.w, f.w, countOf(f.ncomps));
    }
    if (f.R != nullptr) out.fsp.R = vekCopyMatrix(f.R);
    if (f.W != nullptr) out.fsp.W = vekCopyMatrix(f.W);
    // The counts are taken over unchanged even when the arrays they describe are null;
    // vekCopyFeatSpaceParam adjusts them for its callers.
    out.fsp.nfeats = f.nfeats;
    out.fsp.ncomps = f.ncomps;
    return out.release();
}

// Tells a writer whether to store the reference data. A box gives false with a warning, so the set
// is written as if it had none.
bool vek::detail::storesRefData(const vekDataSet *Z, const char *function) {
    if (Z->ref_data == nullptr) return false;
    if (Z->ref_data_type != kRefDataBox) return true;
    vekWarning("The bounding box a data set was cut from is not stored: it is written without reference data",
               function);
    return false;
}

// The caller must write each sample record whole, feat included, and each value before anything
// reads them: the memory holds no defined content. What belongs to the set itself, such as alpha
// and the distance function, is ready for use.
vekDataSet *vek::detail::newDataSetForCopy(int nsamples, int nfeats, const char *function) {
    // The header, alpha and distance of a new set, then records and values left unwritten.
    DataSetPtr Z(newDataSet(0, nfeats, function));
    // newDataSet was given 0 samples, so its own check has not seen this count.
    if (nsamples < 0) vekError("Invalid Number of Samples: %d < 0\n", function, nsamples);
    // The false asks for the header and row table without values; the block is then allocated
    // below without the cost of zeroing it.
    vekMatrix *M = vek::detail::createMatrix<vekMatrix>(nfeats, nsamples, function, false);
    Z->data = M;
    M->val = vek::detail::allocUninitializedArray<float>(static_cast<std::size_t>(M->n), function);
    // Marks the values as the matrix's own. growTo reads this flag to decide between reallocating
    // the block and copying it.
    M->allocated = true;
    vek::detail::preferHugePages(M->val, sizeof(float) * static_cast<std::size_t>(M->n));
    // Drops the sample array that newDataSet made for zero samples before the pointer is
    // overwritten.
    std::free(Z->sample);
    Z->sample = vek::detail::allocUninitializedArray<vekSample>(countOf(nsamples), function);
    vek::detail::preferHugePages(Z->sample, sizeof(vekSample) * countOf(nsamples));
    Z->nsamples = nsamples;
    Z->capacity = nsamples;
    return Z.release();
}

// Asks growTo for no more room than there is. An owning set with enough capacity returns at once;
// a set that borrows its values, or has no matrix, ends with a private copy and its samples
// pointing into it.
void vek::detail::ownFeatureMatrix(vekDataSet *Z, const char *function) {
    growTo(Z, std::max(Z->capacity, Z->nsamples), function);
}

extern "C" {

// ---- Creation and release ----

vekDataSet *vekCreateDataSet(int nsamples, int nfeats) { return vekCreateDataSetAux(nsamples, nfeats, true); }

// capacity is set to nsamples even when alloc_feats is false and no matrix exists. Capacity alone
// therefore does not prove that rows can be written, and vekAddSampleDataset tests ownership too.
vekDataSet *vekCreateDataSetAux(int nsamples, int nfeats, bool alloc_feats) {
    const char *fn = "vekCreateDataSet";
    vekDataSet *Z = newDataSet(nsamples, nfeats, fn, alloc_feats);
    Z->capacity = nsamples;
    return Z;
}

// Unlike vekCreateDataSetAux, this leaves capacity at the zero of the fresh record. The samples'
// vectors are null and the caller points them at memory it manages.
vekDataSet *vekCreateDataSetWithoutFeatsVector(int nsamples, int nfeats) {
    return newDataSet(nsamples, nfeats, "vekCreateDataSetWithoutFeatsVector");
}

// Releases the whole set, reference data and matrix included. The vectors are rows of that matrix,
// so the call below must not free them one by one.
void vekDestroyDataSet(vekDataSet **Z) {
    if (Z == nullptr || *Z == nullptr) return;
    vekDataSet *z = *Z;
    vekDestroyRefData(z);
    vekDestroyMatrix(&z->data);
    vekGeneralDestroyDataSet(Z, false);
}

// Releases the record but leaves its matrix and any reference data other than a box, which then
// belong to someone else. Use it for sets that share these with another set. *Z becomes null.
void vekGeneralDestroyDataSet(vekDataSet **Z, bool destroy_feats) {
    if (Z == nullptr || *Z == nullptr) return;
    vekDataSet *z = *Z;
    // A box belongs to its set whatever holds the features (box and tile sets share their source's
    // vectors and are released by this path).
    if (z->ref_data_type == vek::detail::kRefDataBox) vekDestroyRefData(z);
    // Valid only when each vector is its own heap block. Rows of a matrix must not take this path,
    // since free accepts just the start of an allocation.
    if (destroy_feats && z->sample != nullptr) {
        for (int i = 0; i < z->nsamples; i++) std::free(z->sample[i].feat);
    }
    vek::detail::clearFeatSpaceParam(&z->fsp);
    std::free(z->alpha);
    std::free(z->sample);
    vekDestroyDoubleMatrix(&z->projection);
    std::free(z);
    *Z = nullptr;
}

void vekDestroyDataSetWithoutFeatVectors(vekDataSet **Z) { vekGeneralDestroyDataSet(Z, false); }

// The type chooses the destructor, so ref_data and ref_data_type must always be set together. The
// typed local pointers exist because the destroyers take the address of a pointer.
void vekDestroyRefData(vekDataSet *Z) {
    if (Z == nullptr || Z->ref_data == nullptr) return;
    switch (Z->ref_data_type) {
    case VEK_REF_DATA_IMAGE: {
        auto *p = static_cast<vekImage *>(Z->ref_data);
        vekDestroyImage(&p);
        break;
    }
    case VEK_REF_DATA_FIMAGE: {
        auto *p = static_cast<vekFImage *>(Z->ref_data);
        vekDestroyFImage(&p);
        break;
    }
    case VEK_REF_DATA_MIMAGE: {
        auto *p = static_cast<vekMImage *>(Z->ref_data);
        vekDestroyMImage(&p);
        break;
    }
    case VEK_REF_DATA_FILESET: {
        auto *p = static_cast<vekFileSet *>(Z->ref_data);
        vekDestroyFileSet(&p);
        break;
    }
    case VEK_REF_DATA_MMKERNEL: {
        auto *p = static_cast<vekMMKernel *>(Z->ref_data);
        vekDestroyMMKernel(&p);
        break;
    }
    case VEK_REF_DATA_CSV: {
        auto *p = static_cast<vekCSV *>(Z->ref_data);
        vekDestroyCSV(&p);
        break;
    }
    default:
        // An unknown kind is fatal, since there is no telling how to release it. A box needs no
        // more than the plain free below.
        if (Z->ref_data_type != vek::detail::kRefDataBox)
            vekError("Destroyer for the Ref. Data Type not implemented yet", "vekDestroyRefData");
        std::free(Z->ref_data);
    }
    // Makes a second call return at the top. vekGeneralDestroyDataSet counts on this when
    // vekDestroyDataSet has already released a box.
    Z->ref_data = nullptr;
}

// The entries start as null pointers, and an entry never filled is passed over by
// vekDestroyDataSetArray.
vekDataSet **vekCreateDataSetArray(int n) { return allocArray<vekDataSet *>(countOf(n), "vekCreateDataSetArray"); }

void vekDestroyDataSetArray(vekDataSet ***array, int n, bool destroy_feats) {
    if (array == nullptr || *array == nullptr) return;
    for (int i = 0; i < n; i++) {
        // Here destroy_feats selects the full release, matrix and reference data included. It does
        // not free vectors one at a time as the flag of vekGeneralDestroyDataSet does.
        if (destroy_feats) {
            vekDestroyDataSet(&(*array)[i]);
        } else {
            vekDestroyDataSetWithoutFeatVectors(&(*array)[i]);
        }
    }
    std::free(*array);
    *array = nullptr;
}

// ---- Growth and samples ----

void vekGrowDataset(vekDataSet *Z, int capacity) {
    const char *fn = "vekGrowDataset";
    requireDataSet(Z, fn);
    // Judges by capacity alone: a set that borrows its values but has capacity enough is left
    // borrowing. ownFeatureMatrix is the call that guarantees own values.
    if (Z->capacity >= capacity) return;
    growTo(Z, capacity, fn);
}

// Appends one sample, its features copied into the set's own matrix. The call may move the samples
// and features, so pointers into either that a caller kept from before can be stale afterwards.
void vekAddSampleDataset(vekDataSet *Z, vekSample sample) {
    const char *fn = "vekAddSampleDataset";
    requireDataSet(Z, fn);
    const bool owns = Z->data != nullptr && Z->data->allocated;
    Buffer<float> saved;
    // Growth is needed when no free row is left, and also when the values are borrowed or absent,
    // because writing a row requires a matrix of the set's own.
    if (Z->nsamples >= Z->capacity || !owns) {
        if (Z->nsamples == INT_MAX) vekError("Cannot allocate memory space", fn);
        // The given vector may lie in the buffer that growing moves.
        if (sample.feat != nullptr) {
            // `sample` is a by-value copy of the record, but its feat may point at a row of this
            // very set. The vector is put aside first, and the local record is redirected to it.
            saved.reset(allocArray<float>(countOf(Z->nfeats), fn));
            std::memcpy(saved.get(), sample.feat, sizeof(float) * countOf(Z->nfeats));
            sample.feat = saved.get();
        }
        // Doubling keeps repeated appends cheap: capacity 4 becomes 8, and 0 becomes 1. The long
        // type keeps the doubling from overflowing an int.
        const long doubled = std::max(2L * Z->capacity, 1L);
        // Covers sets whose capacity lags behind their size: with capacity 0 and 5 samples,
        // doubling gives 1, but 6 are needed.
        const long wanted = std::max(doubled, static_cast<long>(Z->nsamples) + 1);
        growTo(Z, static_cast<int>(std::min(wanted, static_cast<long>(INT_MAX))), fn);
    }
    vekSample *dst = &Z->sample[Z->nsamples];
    float *row = Z->data->val + static_cast<long>(Z->nsamples) * Z->nfeats;
    // Must be set before vekCopySample, which writes the features to wherever dst->feat points.
    dst->feat = row;
    vekCopySample(&sample, dst, Z->nfeats, sample.feat != nullptr);
    dst->feat = row; // a sample without a vector leaves the row as it is
    // These three counts move together, so that the matrix describes exactly the samples in use.
    // With 4 features, the fourth sample takes n from 12 to 16.
    Z->nsamples++;
    Z->data->nrows++;
    Z->data->n += Z->nfeats;
}

// With copy_feats, both vectors must exist and hold nfeats values. Without it, dst ends up sharing
// src's vector, and the pointer it held before is overwritten without being freed.
void vekCopySample(const vekSample *src, vekSample *dst, int nfeats, bool copy_feats) {
    const char *fn = "vekCopySample";
    requireArg(src, "Source sample", fn);
    requireArg(dst, "Destination sample", fn);
    vek::detail::copySampleFields(*src, *dst);
    if (copy_feats) {
        // memmove rather than memcpy, so that source and destination may overlap or be the same
        // vector.
        if (nfeats > 0) std::memmove(dst->feat, src->feat, sizeof(float) * countOf(nfeats));
    } else {
        dst->feat = src->feat;
    }
}

// Makes each id equal to the sample's index, which is also the index of its element in reference
// data that has one element per sample.
void vekSetDataSetIDsincrementally(vekDataSet *Z) {
    requireDataSet(Z, "vekSetDataSetIDsincrementally");
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].id = i;
}

// ---- Copies ----

vekDataSet *vekCopyDataSet(const vekDataSet *Z, bool copy_feats) {
    // Labels, parameters and reference data are always copied; copy_feats decides the features
    // alone. They become the copy's own, or stay shared with Z, which must then outlive the copy.
    const char *fn = "vekCopyDataSet";
    requireDataSet(Z, fn);
    DataSetPtr C(newDataSet(Z->nsamples, Z->nfeats, fn));
    C->nclasses = Z->nclasses;
    C->ngroups = Z->ngroups;
    C->ntrainsamples = Z->ntrainsamples;
    // Both fields are needed to replace the default distance that newDataSet installed: the
    // function pointer and the number that identifies it.
    C->vekArcWeight = Z->vekArcWeight;
    C->function_number = Z->function_number;
    if (Z->alpha != nullptr) {
        std::memcpy(C->alpha, Z->alpha, sizeof(float) * countOf(Z->nfeats));
    } else {
        // A source without alpha gives a copy without it, so the default array of ones is dropped.
        std::free(C->alpha);
        C->alpha = nullptr;
    }
    // Chosen over vekSetRefData because it accepts a box, makes no check of the count and does not
    // renumber the ids.
    vekCopyRefData(C.get(), Z->ref_data, Z->ref_data_type);
    C->fsp = vekCopyFeatSpaceParam(Z);
    if (Z->projection != nullptr) C->projection = vekCopyDoubleMatrix(Z->projection);
    for (int i = 0; i < Z->nsamples; i++) vek::detail::copySampleFields(Z->sample[i], C->sample[i]);
    if (copy_feats) {
        C->data = ownMatrixFromSamples(Z, Z->nsamples, fn);
        C->capacity = Z->nsamples;
        pointAtRows(C.get());
    } else if (Z->data != nullptr) {
        // A header of the copy's own over Z's values: without the `allocated` flag, destroying the
        // copy leaves the values alone, and growing it first makes a private matrix.
        C->data = vek::detail::createMatrix<vekMatrix>(Z->nfeats, Z->nsamples, fn, false);
        C->data->val = Z->data->val;
        C->capacity = Z->nsamples;
        pointAtRows(C.get());
    } else {
        // Without a matrix there is no block to refer to, so the vector pointers are shared one by
        // one and capacity stays 0.
        for (int i = 0; i < Z->nsamples; i++) C->sample[i].feat = Z->sample[i].feat;
    }
    return C.release();
}

vekFeatSpaceParam vekCreateFeatSpaceParam(void) { return vekFeatSpaceParam{}; }

// The caller owns the arrays and matrices of the returned struct. It differs from
// detail::copyFeatSpaceParam in dropping the counts whose data is absent.
vekFeatSpaceParam vekCopyFeatSpaceParam(const vekDataSet *Z) {
    const char *fn = "vekCopyFeatSpaceParam";
    requireDataSet(Z, fn);
    vekFeatSpaceParam out = vek::detail::copyFeatSpaceParam(Z->fsp, fn);
    // The counts go with what they count.
    if (out.mean == nullptr) out.nfeats = 0;
    if (out.R == nullptr && out.W == nullptr) out.ncomps = 0;
    return out;
}

// The matrix belongs to the caller and shares nothing with Z, so changing it does not affect the
// set. A sample without a vector gives a row of zeros.
vekMatrix *vekDataSetToFeatureMatrix(const vekDataSet *Z) {
    const char *fn = "vekDataSetToFeatureMatrix";
    requireDataSet(Z, fn);
    return ownMatrixFromSamples(Z, Z->nsamples, fn);
}

void vekCopyClassifResult(const vekDataSet *Zsrc, vekDataSet *Zdst) {
    const char *fn = "vekCopyClassifResult";
    requireDataSet(Zsrc, fn);
    requireDataSet(Zdst, fn);
    // The samples are paired by index, so the counts must agree. A source with nclasses below 1
    // fits any destination: 0 against 3 passes, 2 against 3 is fatal.
    if (Zsrc->nsamples != Zdst->nsamples || (Zsrc->nclasses >= 1 && Zsrc->nclasses != Zdst->nclasses))
        vekError("Incompatible datasets", fn);
    Zdst->ngroups = Zsrc->ngroups;
    // The training count has to follow the status bits copied below, as the two describe the same
    // thing. Features, true labels and ids of the destination stay as they were.
    Zdst->ntrainsamples = Zsrc->ntrainsamples;
    for (int i = 0; i < Zsrc->nsamples; i++) {
        Zdst->sample[i].label = Zsrc->sample[i].label;
        Zdst->sample[i].weight = Zsrc->sample[i].weight;
        Zdst->sample[i].status = Zsrc->sample[i].status;
    }
}

// ---- Reference data ----

void vekSetRefData(vekDataSet *Z, const void *ref_data, vekRefDataType ref_data_type) {
    const char *fn = "vekSetRefData";
    requireDataSet(Z, fn);
    // This kind asks for removal, so ref_data is not looked at. The type is reset too, which
    // vekDestroyRefData does not do itself.
    if (ref_data_type == VEK_REF_DATA_NULL) {
        if (Z->ref_data != nullptr) vekWarning("Deallocating an existent reference data", fn);
        vekDestroyRefData(Z);
        Z->ref_data_type = VEK_REF_DATA_NULL;
        return;
    }
    if (Z->ref_data != nullptr) vekWarning("Deallocating an existent reference data", fn);
    // The kind is checked before checkRefCount casts the pointer by it, and the null test comes
    // before the first read through it.
    refusedKind(ref_data_type, fn);
    requireArg(ref_data, "Reference Data", fn);
    checkRefCount(Z, ref_data, ref_data_type, fn);
    // Copied before the old data goes, as ref_data may be the set's own reference data.
    void *copy = copyRef(ref_data, ref_data_type, fn);
    vekDestroyRefData(Z);
    Z->ref_data_type = ref_data_type;
    Z->ref_data = copy;
    // Sample i now corresponds to element i of the reference data, so any earlier ids are
    // overwritten.
    vekSetDataSetIDsincrementally(Z);
}

void vekCopyRefData(vekDataSet *Z, const void *ref_data, vekRefDataType ref_data_type) {
    const char *fn = "vekCopyRefData";
    requireDataSet(Z, fn);
    // A box is let through beside the public kinds. With null data the kind is not examined,
    // because replaceRef then only releases.
    if (ref_data != nullptr && ref_data_type != vek::detail::kRefDataBox) refusedKind(ref_data_type, fn);
    replaceRef(Z, ref_data, ref_data_type, fn);
}

// ---- Status bits ----

void vekSetStatus(vekDataSet *Z, unsigned int status) {
    requireDataSet(Z, "vekSetStatus");
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status = status;
    // The samples now share the same bits, so the count follows from the mask without a scan.
    Z->ntrainsamples = (status & VEK_TRAIN) != 0 ? Z->nsamples : 0;
}

void vekAddStatus(vekDataSet *Z, unsigned int status) {
    requireDataSet(Z, "vekAddStatus");
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status |= status;
    // Adding other bits cannot change who is in training, so the count then stays as it was.
    if ((status & VEK_TRAIN) != 0) Z->ntrainsamples = Z->nsamples;
}

void vekRemoveStatus(vekDataSet *Z, unsigned int status) {
    requireDataSet(Z, "vekRemoveStatus");
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].status &= ~status;
    // No sample has the training bit any more; removing other bits leaves the count alone.
    if ((status & VEK_TRAIN) != 0) Z->ntrainsamples = 0;
}

void vekSetStatusForSet(vekDataSet *Z, const vekSet *set, unsigned int status) {
    const char *fn = "vekSetStatusForSet";
    requireDataSet(Z, fn);
    // The whole set is checked before anything is written, so a bad element is found while the
    // statuses are still untouched.
    for (const vekSet *s = set; s != nullptr; s = s->next) {
        if (s->elem < 0 || s->elem >= Z->nsamples)
            vekError("Sample %d is outside the data set of %d samples", fn, s->elem, Z->nsamples);
    }
    // Replaces the status outright rather than adding bits. A sample may lose VEK_TRAIN as well as
    // gain it, hence the recount below.
    for (const vekSet *s = set; s != nullptr; s = s->next) Z->sample[s->elem].status = status;
    vekUpdateNumbTrainSamples(Z);
}

// Clears the result of a classification and the split into training and testing. True labels,
// groups, ids and features are kept, so the set can be split and classified again.
void vekResetDataSet(vekDataSet *Z) {
    requireDataSet(Z, "vekResetDataSet");
    for (int i = 0; i < Z->nsamples; i++) {
        Z->sample[i].status = VEK_UNKNOWN;
        Z->sample[i].label = 0;
        Z->sample[i].weight = 0.0f;
    }
    Z->ntrainsamples = 0;
}

// Call this after changing status bits directly in the samples: the training and testing
// predicates read the stored count and do not scan.
int vekUpdateNumbTrainSamples(vekDataSet *Z) {
    requireDataSet(Z, "vekUpdateNumbTrainSamples");
    Z->ntrainsamples = vekCountSamples(Z, VEK_TRAIN);
    return Z->ntrainsamples;
}

// ---- Predicates ----

bool vekIsSupervisedDataSet(const vekDataSet *Z) {
    requireDataSet(Z, "vekIsSupervisedDataSet");
    // A set with a single class is not supervised by this rule; two classes are the least.
    return Z->nclasses > 1;
}

bool vekIsTrainingDataSet(const vekDataSet *Z) {
    requireDataSet(Z, "vekIsTrainingDataSet");
    // An empty set has 0 training samples out of 0, so it passes as training, and
    // vekIsTestingDataSet accepts it as well.
    return Z->ntrainsamples == Z->nsamples;
}

bool vekIsTestingDataSet(const vekDataSet *Z) {
    requireDataSet(Z, "vekIsTestingDataSet");
    return Z->ntrainsamples == 0;
}

bool vekIsCentralizedDataSet(const vekDataSet *Z) {
    requireDataSet(Z, "vekIsCentralizedDataSet");
    // This and the next three predicates judge by which parameters are stored in fsp, not by
    // looking at the feature values.
    return Z->fsp.mean != nullptr;
}

bool vekIsNormalizedDataSet(const vekDataSet *Z) {
    requireDataSet(Z, "vekIsNormalizedDataSet");
    return Z->fsp.mean != nullptr && Z->fsp.stdev != nullptr;
}

bool vekIsTransformedDataSetByPCA(const vekDataSet *Z) {
    requireDataSet(Z, "vekIsTransformedDataSetByPCA");
    return Z->fsp.R != nullptr;
}

bool vekIsWhitenedDataSet(const vekDataSet *Z) {
    requireDataSet(Z, "vekIsWhitenedDataSet");
    return Z->fsp.W != nullptr;
}

// ---- Counting ----

int vekCountSamples(const vekDataSet *Z, unsigned int status) {
    requireDataSet(Z, "vekCountSamples");
    return countWhere(Z, status, [](const vekSample &) { return true; });
}

int vekCountSamplesTrueLabel(const vekDataSet *Z, int truelabel, unsigned int status) {
    requireDataSet(Z, "vekCountSamplesTrueLabel");
    return countWhere(Z, status, [truelabel](const vekSample &s) { return s.truelabel == truelabel; });
}

int vekCountSamplesLabel(const vekDataSet *Z, int label, unsigned int status) {
    requireDataSet(Z, "vekCountSamplesLabel");
    return countWhere(Z, status, [label](const vekSample &s) { return s.label == label; });
}

// Stores the largest true label as nclasses. Labels 1, 2 and 5 give 5, so tables indexed by label
// have room for each of them. A set without samples is refused.
int vekCountNumberOfClassesDataSet(vekDataSet *Z) {
    const char *fn = "vekCountNumberOfClassesDataSet";
    requireDataSet(Z, fn);
    Z->nclasses = largestDistinct(Z, &vekSample::truelabel, fn);
    return Z->nclasses;
}

// The same rule for groups: ngroups becomes the largest group number, including when some lower
// numbers have no samples.
int vekCountNumberOfGroupsDataSet(vekDataSet *Z) {
    const char *fn = "vekCountNumberOfGroupsDataSet";
    requireDataSet(Z, fn);
    Z->ngroups = largestDistinct(Z, &vekSample::group, fn);
    return Z->ngroups;
}

// Needs nclasses to be current, because a true label above it is fatal. Entry c of the result is
// the count of class c; samples labelled 0 are left out, and the caller frees the array.
int *vekCountSamplesPerClassDataSet(const vekDataSet *Z) {
    const char *fn = "vekCountSamplesPerClassDataSet";
    requireDataSet(Z, fn);
    return countPerValue(Z, &vekSample::truelabel, Z->nclasses,
                         "Sample %d has true label %d, above the number of classes %d", fn);
}

// Needs ngroups to be current in the same way; entry g counts group g, and the caller frees the
// array.
int *vekCountSamplesPerGroupDataSet(const vekDataSet *Z) {
    const char *fn = "vekCountSamplesPerGroupDataSet";
    requireDataSet(Z, fn);
    return countPerValue(Z, &vekSample::group, Z->ngroups, "Sample %d has group %d, above the number of groups %d",
                         fn);
}

vekIntArray *vekGetDataSetTrueLabels(const vekDataSet *dataset) {
    requireDataSet(dataset, "vekGetDataSetTrueLabels");
    // The array belongs to the caller and has one entry per sample, in sample order.
    vekIntArray *labels = vekCreateIntArray(dataset->nsamples);
    const vekSample *samples = dataset->sample;
    int *out = labels->val;
    const int n = dataset->nsamples;
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    // Each pass writes its own element and only reads the samples, so the threads need no locking.
    for (int i = 0; i < n; i++) out[i] = samples[i].truelabel;
    return labels;
}

void vekGetMinMaxWeightInDataSet(const vekDataSet *Z, float *min_weight, float *max_weight) {
    const char *fn = "vekGetMinMaxWeightInDataSet";
    requireDataSet(Z, fn);
    // Without samples the loop would leave the starting values FLT_MAX and -FLT_MAX as the answer,
    // so an empty set is refused.
    if (Z->nsamples <= 0) vekError("Dataset is Empty (no samples)", fn);
    requireArg(min_weight, "Reference for Min Weight", fn);
    requireArg(max_weight, "Reference for Max Weight", fn);
    float lo = FLT_MAX;
    float hi = -FLT_MAX;
    for (int i = 0; i < Z->nsamples; i++) {
        lo = std::min(lo, Z->sample[i].weight);
        hi = std::max(hi, Z->sample[i].weight);
    }
    *min_weight = lo;
    *max_weight = hi;
}

// Entries may be null; -1 means that no usable set was found, whether the array is null, empty or
// filled with nulls.
int vekGetFirstDataSetIndexFromArray(vekDataSet *const *Zs, int n) {
    if (Zs == nullptr) return -1;
    for (int i = 0; i < n; i++) {
        if (Zs[i] != nullptr) return i;
    }
    return -1;
}

int vekGetTotalNumberOfSamplesFromDataSets(vekDataSet *const *Zs, int n) {
    // The first set present is the reference whose nfeats the others must match; the loop starts
    // there because the entries before it are null.
    const int first = vekGetFirstDataSetIndexFromArray(Zs, n);
    if (first < 0) return 0;
    // Summed in a wider type so that the limit can be tested after the loop: two sets of 1.5
    // billion samples make 3 billion, above INT_MAX, and end in the error instead of wrapping.
    long long total = 0;
    for (int i = first; i < n; i++) {
        if (Zs[i] == nullptr) continue;
        if (Zs[i]->nfeats != Zs[first]->nfeats)
            vekError("Datasets with different number of feats: %d, %d", "vekGetTotalNumberOfSamplesFromDataSets",
                     Zs[first]->nfeats, Zs[i]->nfeats);
        total += Zs[i]->nsamples;
    }
    if (total > INT_MAX) vekError("Too many samples: %lld", "vekGetTotalNumberOfSamplesFromDataSets", total);
    return static_cast<int>(total);
}

// ---- Comparison and checks ----

bool vekCompareSamples(const vekSample *s1, const vekSample *s2, int nfeats) {
    const char *fn = "vekCompareSamples";
    requireArg(s1, "Sample", fn);
    requireArg(s2, "Sample", fn);
    // These fields must match exactly, weight included; only the features below have a tolerance.
    // Both samples need a vector when nfeats is positive.
    if (s1->id != s2->id || s1->truelabel != s2->truelabel || s1->label != s2->label || s1->status != s2->status ||
        s1->weight != s2->weight || s1->group != s2->group || s1->isLabelPropagated != s2->isLabelPropagated ||
        s1->isSupervised != s2->isSupervised || s1->numberTimesChecked != s2->numberTimesChecked)
        return false;
    for (int j = 0; j < nfeats; j++) {
        const float diff = std::fabs(s1->feat[j] - s2->feat[j]);
        vek::detail::printC(stdout, "%f %f --> %f\n", s1->feat[j], s2->feat[j], diff);
        // The tolerance is absolute, whatever the size of the values: 0.5 against 0.50001 differs
        // by about 1e-5 and ends the comparison.
        if (diff > 1e-7f) return false;
    }
    return true;
}

bool vekCompareDataSets(const vekDataSet *Z1, const vekDataSet *Z2, bool verbose) {
    const char *fn = "vekCompareDataSets";
    requireDataSet(Z1, fn);
    requireDataSet(Z2, fn);
    const struct {
        const char *message;
        int a, b;
    } fields[] = {
        {"Different number of samples => (%d,%d).\n", Z1->nsamples, Z2->nsamples},
        {"Different number of training samples => (%d,%d).\n", Z1->ntrainsamples, Z2->ntrainsamples},
        {"Different number of classes => (%d,%d).\n", Z1->nclasses, Z2->nclasses},
        {"Different distance function => (%d,%d).\n", Z1->function_number, Z2->function_number},
    };
    // The cheap fields are compared first, and the first difference decides.
    for (const auto &f : fields) {
        if (f.a != f.b) {
            if (verbose) vek::detail::printC(stdout, f.message, f.a, f.b);
            return false;
        }
    }
    // The sample counts are known to be equal here, so one index is valid in both sets. The order
    // of the samples matters.
    for (int i = 0; i < Z1->nsamples; i++) {
        if (!vekCompareSamples(&Z1->sample[i], &Z2->sample[i], Z1->nfeats)) {
            if (verbose) std::printf("Difference in sample #%d.\n", i);
            return false;
        }
    }
    return true;
}

void vekValidateDataSets(vekDataSet *const *Zs, int n) {
    const char *fn = "vekValidateDataSets";
    if (n < 1) vekError("Number of Datasets < 1", fn);
    requireArg(Zs, "Datasets", fn);
    requireDataSet(Zs[0], fn);
    // Comparing each set with the first is enough: if they all equal Zs[0], they equal one
    // another.
    for (int i = 1; i < n; i++) {
        requireDataSet(Zs[i], fn);
        if (Zs[i]->nclasses != Zs[0]->nclasses)
            vekError("VEK_ERROR: Number of Classes is different between datasets: Zs[%d] --- Zs[%d]\n%d != %d", fn, 0,
                     i, Zs[0]->nclasses, Zs[i]->nclasses);
        if (Zs[i]->nsamples != Zs[0]->nsamples)
            vekError("VEK_ERROR: Number of Samples is different between datasets: Zs[%d] --- Zs[%d]\n%d != %d", fn, 0,
                     i, Zs[0]->nsamples, Zs[i]->nsamples);
        if (Zs[i]->nfeats != Zs[0]->nfeats)
            vekError("VEK_ERROR: Number of Features is different between datasets: Zs[%d] --- Zs[%d]\n%d != %d", fn,
                     0, i, Zs[0]->nfeats, Zs[i]->nfeats);
    }
}

// Warns without stopping or changing anything. Passing `caller` makes the warnings appear under
// the name of the function that asked.
void vekIsThereTrueLabelOrGroupZero(const vekDataSet *Z, const char *caller) {
    const char *fn = caller != nullptr ? caller : "vekIsThereTrueLabelOrGroupZero";
    requireDataSet(Z, fn);
    const vekSample *begin = Z->sample;
    const vekSample *end = Z->sample + Z->nsamples;
    if (std::any_of(begin, end, [](const vekSample &s) { return s.truelabel == 0; }))
        vekWarning("DataSet with some sample(s) with true label with Zero value", fn);
    if (std::any_of(begin, end, [](const vekSample &s) { return s.group == 0; }))
        vekWarning("DataSet with some sample(s) with group with Zero value", fn);
}

void vekPrintDataSetInfo(vekDataSet *Z, bool print_stats) {
    const char *fn = "vekPrintDataSetInfo";
    requireDataSet(Z, fn);
    // Both counts are refreshed and stored in Z, which is why the set is not const. They also make
    // an empty set fatal here, before anything is printed.
    vekCountNumberOfClassesDataSet(Z);
    vekCountNumberOfGroupsDataSet(Z);
    std::printf("Number of Samples: %d\n", Z->nsamples);
    const struct {
        unsigned int bit;
        const char *format;
    } statuses[] = {
        {VEK_TRAIN, "\tTRAIN: %d\n"}, {VEK_SUPERVISED, "\tSUPERVISED: %d\n"},
        {VEK_LABELPROPAGATED, "\tLABELPROPAGATED: %d\n"}, {VEK_TEST, "\tTEST: %d\n"},
        {VEK_OUTLIER, "\tOUTLIER: %d\n"}, {VEK_ERROR, "\tERROR: %d\n"}, {VEK_UNKNOWN, "\tUNKNOWN: %d\n"},
    };
    // A sample with several bits adds to several of these lines, so the numbers need not sum to
    // the number of samples. Statuses that nobody has are not printed.
    for (const auto &s : statuses) {
        const int count = vekCountSamples(Z, s.bit);
        if (count > 0) vek::detail::printC(stdout, s.format, count);
    }
    std::printf("\nNumber of Classes: %d\n", Z->nclasses);
    std::printf("\nNumber of Groups: %d\n", Z->ngroups);
    printDistinct(Z, &vekSample::truelabel, "truelabel %d: %d samples\n", fn);
    printDistinct(Z, &vekSample::group, "group %d: %d samples\n", fn);
    std::printf("\nFeature Vector Size: %d\n", Z->nfeats);
    if (!print_stats) return;

    const std::size_t nf = countOf(Z->nfeats);
    // One set of buffers serves the whole-set statistics and then each class in turn, as
    // featureStats resets them on entry.
    Buffer<float> mean(allocArray<float>(nf, fn)), stdev(allocArray<float>(nf, fn));
    Buffer<float> min(allocArray<float>(nf, fn)), max(allocArray<float>(nf, fn));
    featureStats(Z, Z->nsamples, [](const vekSample &) { return true; }, mean.get(), stdev.get(), min.get(),
                 max.get());
    std::printf("\nFeatures Info\n");
    printStats("\t", mean.get(), stdev.get(), min.get(), max.get(), Z->nfeats);
    // Goes by class number, so a class without samples still gets its block, while samples with
    // true label 0 appear only in the statistics of the whole set.
    for (int c = 1; c <= Z->nclasses; c++) {
        // featureStats divides by this count, so it has to be taken with the same true-label test
        // as the filter passed below.
        const int nc = vekCountSamplesTrueLabel(Z, c, VEK_ALL);
        featureStats(Z, nc, [c](const vekSample &s) { return s.truelabel == c; }, mean.get(), stdev.get(), min.get(),
                     max.get());
        std::printf("\t#%d\n", c);
        printStats("\t\t", mean.get(), stdev.get(), min.get(), max.get(), Z->nfeats);
    }
}

} // extern "C"
