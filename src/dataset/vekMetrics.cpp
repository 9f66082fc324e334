// Vector statistics, similarity between vectors and distributions, the confusion matrix of a test
// run and the measures that score a classification.
#include "vekMetrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/detail/ctext.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/numpy.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/output.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/selection.hpp"
#include "image/detail/checks.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekMemory.h"

namespace {

using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::checkClass;
using vek::detail::countOf;
using vek::detail::MatrixOwner;
using vek::detail::requireArg;
using vek::detail::requireDataSet;

// Sums that must not depend on the number of threads are taken in blocks of this many terms, each
// block in order, and the blocks' sums added in block order.
constexpr int kBlock = 4096;

// Guards the extrema and medians, which read an element even when their loops would not run; with
// n = 0 index 0 would already lie outside the array.
void requireValues(int n, const char *function) {
    if (n <= 0) vekError("Number of Elements %d is <= 0", function, n);
}

// Increasing order with NaN after every number: a strict weak order even for NaN, which plain `<`
// is not (the sorts would then be free to read past the ends).
inline bool before(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Sum of f(i) for i in [0, n) in blocks (double within a block when Acc is double), the blocks'
// sums added in order; the blocks are spread over threads when n is large.
template <typename Acc, typename F>
Acc blockSum(long n, F f, const char *function) {
    // With no terms there are no blocks, so the zero is returned before anything is allocated.
    if (n <= 0) return Acc(0);
    // Rounds up so that a partial block still counts: 4096 terms make 1 block, 4097 make 2, the
    // second with a single term.
    const long nblocks = (n + kBlock - 1) / kBlock;
    Buffer<Acc> partial(allocArray<Acc>(countOf(nblocks), function));
    // The thread count decides only who sums a block, never where a block starts or ends; that is
    // why the result does not change with it.
    const int nt = vek::detail::threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (long b = 0; b < nblocks; b++) {
        // The last block is cut at n, otherwise f would be called for indices past the end.
        const long end = std::min(n, (b + 1) * kBlock);
        Acc s = 0;
        for (long i = b * kBlock; i < end; i++) s += f(i);
        // Each iteration writes only its own slot of partial, so the threads need no lock.
        partial[b] = s;
    }
    // Serial on purpose: floating-point addition is not associative, and an OpenMP reduction would
    // add the partial sums in an unspecified order.
    Acc sum = 0;
    for (long b = 0; b < nblocks; b++) sum += partial[b];
    return sum;
}

// Per-class tallies of the counted samples of a data set: n[c] samples of true class c, hits[c]
// labelled c, and for each misclassified sample one false negative for its class and one false
// positive for the class it was given. Each class index is checked against nclasses before a table
// is indexed by it.
struct Tally {
    // N equals the sum of n[c] over the classes, because tally raises both for the same sample.
    int C = 0;
    int N = 0;
    // All four are indexed by the class number itself, from 1 to C, so they hold C + 1 entries and
    // entry 0 stays unused. The last two are filled only when tally is called with errors set.
    Buffer<int> n, hits, fn, fp;
};

// The two selections differ for a sample that carries neither bit: NotTrain takes it, Test does
// not. Measures built on different selections are therefore comparable only when every sample
// outside training is a test sample.
enum class Counted { Test, NotTrain };

inline bool counted(const vekSample &s, Counted which) {
    // The status is tested as a bit mask, so other bits set beside the tested one do not matter.
    return which == Counted::Test ? (s.status & VEK_TEST) != 0 : (s.status & VEK_TRAIN) == 0;
}

// Makes one pass over the samples. With errors false a wrong label is neither range-checked nor
// recorded, and the misses of class c can still be had as n[c] - hits[c]; with it true the caller
// also gets the two error tables.
Tally tally(const vekDataSet *Z, Counted which, bool errors, const char *function) {
    Tally t;
    t.C = Z->nclasses;
    const std::size_t size = countOf(static_cast<long>(t.C) + 1);
    // The counting below only increments, so it relies on allocArray handing out zeroed memory.
    t.n.reset(allocArray<int>(size, function));
    t.hits.reset(allocArray<int>(size, function));
    t.fn.reset(allocArray<int>(size, function));
    t.fp.reset(allocArray<int>(size, function));
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        // Skipping comes before the label checks, so samples outside the selection may hold any
        // label without stopping the measure.
        if (!counted(s, which)) continue;
        checkClass("True label", s.truelabel, i, t.C, function);
        t.N++;
        t.n[s.truelabel]++;
        // A label equal to the true label has already passed the range check, so only the other
        // branch has to check it.
        if (s.label == s.truelabel) {
            t.hits[s.truelabel]++;
        } else if (errors) {
            checkClass("Label", s.label, i, t.C, function);
            t.fn[s.truelabel]++;
            t.fp[s.label]++;
        }
    }
    return t;
}

// The false-negative and false-positive rates of class c, each left as its count when its
// denominator is 0.
inline float fnRate(const Tally &t, int c) {
    // With 1 miss among 4 samples the rate is 0.25. When the class has no samples its miss count
    // is 0 too, since tally raises both together, so the fallback yields 0.
    return t.n[c] > 0 ? static_cast<float>(t.fn[c]) / static_cast<float>(t.n[c]) : static_cast<float>(t.fn[c]);
}
inline float fpRate(const Tally &t, int c) {
    // The denominator is the counted samples of all other classes: with N = 10, n[c] = 4 and fp[c]
    // = 3 the rate is 3 / 6 = 0.5. If there are no others, fp[c] is 0 as well, because a false
    // positive for c needs a sample of another class.
    const int others = t.N - t.n[c];
    return others > 0 ? static_cast<float>(t.fp[c]) / static_cast<float>(others) : static_cast<float>(t.fp[c]);
}

// Returns a reference, so the same helper reads and writes a cell. It checks no bounds; callers
// must keep r and c, both counted from 0, inside the matrix.
float &at(vekMatrix *M, int r, int c) { return M->val[M->tbrow[r] + c]; }

// Writes M as a .npy file at `path` through a temporary file beside it, renamed over the path once
// complete: a reader never sees a half-written file, and a link at the path is replaced, never
// followed. Returns false (leaving nothing behind, errno saying why) when any step fails; what the
// new file could not take from the old one is warned of under `function`.
bool replaceWithMatrix(const vekMatrix *M, const char *path, const char *function) {
    const long shape[2] = {M->nrows, M->ncols};
    vekNumPyHeader *header = vekCreateNumPyHeader(VEK_TYPE_FLOAT, shape, 2);
    const std::string preamble = vek::detail::numPyPreamble(header);
    // The preamble is a string of its own, so the header can be freed here, before the early
    // returns that would otherwise leak it.
    vekDestroyNumPyHeader(&header);
    using vek::detail::OutputFile;
    OutputFile out(path, OutputFile::Naming::kHidden, OutputFile::Links::kReplace);
    if (!out) return false;
    std::FILE *fp = out.get();
    // Both parts must be written in full, the preamble first. An empty matrix counts as written
    // without touching M->val.
    const bool ok = std::fwrite(preamble.data(), 1, preamble.size(), fp) == preamble.size() &&
                    (M->n == 0 || std::fwrite(M->val, sizeof(float), countOf(M->n), fp) == countOf(M->n));
    if (!ok) {
        // Discarding the temporary file may itself change errno, and the caller prints errno as
        // the reason, so the value from the failed write is kept across the call.
        const int err = errno;
        out.discard();
        errno = err;
        return false;
    }
    // The rename belongs to the commit, so it must come after every write has succeeded.
    return out.commit(function);
}

// A count over a denominator (both summed as integers), 1 when the denominator is <= 0.
float ratio(long long num, long long den) {
    // For example 3 over 4 gives 0.75, and 0 over 0 gives 1.
    return den <= 0 ? 1.0f : static_cast<float>(num) / static_cast<float>(den);
}

// Both sides must equal the number of bands, because mahalanobis indexes up to m * m - 1 without
// looking at the matrix's own size. A negative side turns into a huge unsigned number and fails
// the comparison too.
void checkSquare(const vekMImage *mimg, int nrows, int ncols, const char *function) {
    vek::detail::requireMImage(mimg, function);
    if (static_cast<unsigned long>(nrows) != mimg->m || static_cast<unsigned long>(ncols) != mimg->m)
        vekError("The matrix is %d x %d for %lu bands", function, nrows, ncols, mimg->m);
}

// d^T M d for d = voxel p's bands minus voxel q's, M(k, i) read as get(k m + i).
template <typename Get>
double mahalanobis(const vekMImage *mimg, int p, int q, Get get, const char *function) {
    const long n = static_cast<long>(mimg->n);
    // Both voxels are checked before either index reaches the band table.
    if (p < 0 || p >= n || q < 0 || q >= n) vekError("Voxels %d and %d: outside [0, %ld)", function, p, q, n);
    const long m = static_cast<long>(mimg->m);
    Buffer<double> d(allocArray<double>(countOf(m), function));
    // The subtraction is done in the bands' own type and only its result is widened to double.
    for (long k = 0; k < m; k++) d[k] = static_cast<double>(mimg->val[p][k] - mimg->val[q][k]);
    double sum = 0.0;
    // The inner loop multiplies d with column i of M, the outer one weighs that by d[i]. With d =
    // (1, 2) and M = diag(2, 3) the inner values are 2 and 6, so the sum is 2 + 12 = 14. No root
    // is taken: the result is the squared form.
    for (long i = 0; i < m; i++) {
        double inner = 0.0;
        for (long k = 0; k < m; k++) inner += d[k] * get(k * m + i);
        sum += d[i] * inner;
    }
    return sum;
}

// The confusion matrix of the test samples, counted exactly in 64 bits before they become floats.
vekMatrix *confusion(const vekDataSet *Z, bool normalize, const char *function) {
    const int C = Z->nclasses;
    if (C < 0) vekError("Invalid number of classes: %d", function, C);
    // Multiplied as std::size_t, so a large number of classes does not overflow an int.
    const std::size_t cells = countOf(C) * countOf(C);
    Buffer<long long> counts(allocArray<long long>(cells, function));
    Buffer<long long> rows(allocArray<long long>(countOf(C), function));
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        if ((s.status & VEK_TEST) == 0) continue;
        // Both labels become table indices here, so both are checked, unlike in tally, where a
        // wrong label may go unchecked.
        checkClass("True label", s.truelabel, i, C, function);
        checkClass("Label", s.label, i, C, function);
        // Rows are true classes and columns are given labels, both shifted from 1-based to
        // 0-based. With C = 3, true label 2 and label 1 the cell is (2 - 1) * 3 + 0 = 3.
        counts[static_cast<std::size_t>(s.truelabel - 1) * countOf(C) + static_cast<std::size_t>(s.label - 1)]++;
        rows[s.truelabel - 1]++;
    }
    vekMatrix *M = vekCreateMatrix(C, C);
    for (int r = 0; r < C; r++) {
        for (int c = 0; c < C; c++) {
            const long long v = counts[static_cast<std::size_t>(r) * countOf(C) + static_cast<std::size_t>(c)];
            // Normalising divides each cell by its row total, so a class with 3 of 4 samples right
            // has about 0.75 on the diagonal. A class without test samples keeps its row of zeros.
            at(M, r, c) = normalize && rows[r] != 0
                              ? static_cast<float>(static_cast<double>(v) / (static_cast<double>(rows[r]) + 1e-7))
                              : static_cast<float>(v);
        }
    }
    return M;
}

} // namespace

extern "C" {

// ---- Sums, extrema and medians ----

double vekSumDoubleArray(const double *array, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; i++) sum += array[i];
    return sum;
}

float vekSumFloatArray(const float *array, int n) {
    // Accumulated in float and in index order, so the result carries float rounding; the means,
    // the variance and the weighted median inherit it.
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += array[i];
    return sum;
}

int vekSumIntArray(const int *array, int n) {
    unsigned int sum = 0; // wraps around without undefined behaviour
    for (int i = 0; i < n; i++) sum += static_cast<unsigned int>(array[i]);
    // The wrapped bits are read back as signed: 2147483647 + 1 comes out as -2147483648.
    return static_cast<int>(sum);
}

int vekMaxIndexFloatArray(const float *array, int n) {
    // For n <= 0 this returns 0 without reading the array, so the index is valid only if there is
    // at least one element. The strict comparison keeps the first of equal maxima. A NaN at index
    // 0 stays the answer, since nothing compares greater, while a later NaN is passed over.
    int best = 0;
    for (int i = 1; i < n; i++) {
        if (array[i] > array[best]) best = i;
    }
    return best;
}

int vekMinIndexFloatArray(const float *array, int n) {
    // Same rules as for the maximum: the first of equal minima wins, and a NaN matters only at
    // index 0.
    int best = 0;
    for (int i = 1; i < n; i++) {
        if (array[i] < array[best]) best = i;
    }
    return best;
}

float vekMaxFloatArray(const float *array, int n) {
    requireValues(n, "vekMaxFloatArray");
    return array[vekMaxIndexFloatArray(array, n)];
}

float vekMinFloatArray(const float *array, int n) {
    requireValues(n, "vekMinFloatArray");
    return array[vekMinIndexFloatArray(array, n)];
}

int vekMedianIntArray(const int *array, int n) {
    const char *fn = "vekMedianIntArray";
    requireValues(n, fn);
    // The selection reorders its input, so it works on a copy and leaves the caller's array as it
    // was.
    Buffer<int> v(allocArray<int>(countOf(n), fn));
    std::copy(array, array + n, v.get());
    int *mid = v.get() + n / 2;
    // Partial ordering is enough: afterwards nothing left of mid exceeds *mid, so for an even n
    // the lower middle value is the maximum of the left part. For {7, 1, 4, 2} that gives *mid = 4
    // and below = 2, hence a median of 3.
    std::nth_element(v.get(), mid, v.get() + n);
    if (n % 2 == 1) return *mid;
    const int below = *std::max_element(v.get(), mid);
    const float mean = (static_cast<float>(below) + static_cast<float>(*mid)) * 0.5f;
    // A half is rounded away from zero: the median of 2 and 3 is 3, that of -2 and -3 is -3.
    return static_cast<int>(std::lround(mean));
}

float vekMedianFloatArray(const float *array, int n) {
    const char *fn = "vekMedianFloatArray";
    requireValues(n, fn);
    Buffer<float> v(allocArray<float>(countOf(n), fn));
    std::copy(array, array + n, v.get());
    float *mid = v.get() + n / 2;
    // NaN sorts last and so counts as the greatest value: the median of {1, NaN, 3} is 3.
    std::nth_element(v.get(), mid, v.get() + n, before);
    if (n % 2 == 1) return *mid;
    // Must use the same order as the selection above, or the maximum of the left part could be
    // wrong when it contains NaN.
    const float below = *std::max_element(v.get(), mid, before);
    return (below + *mid) * 0.5f;
}

float vekWeightedMedianFloatArray(const float *array, int n, const float *weights) {
    const char *fn = "vekWeightedMedianFloatArray";
    requireValues(n, fn);
    const float W = vekSumFloatArray(weights, n);
    // Written as a negation so that a NaN sum is rejected along with zero and negative ones; W is
    // a divisor below.
    if (!(W > 0.0f) || !std::isfinite(W)) vekError("The weights must have a positive finite sum, not %f", fn, W);
    Buffer<int> order(allocArray<int>(countOf(n), fn));
    // Indices are sorted instead of values, which keeps each value paired with its weight. Equal
    // values stay in input order.
    for (int i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order.get(), order.get() + n, [array](int a, int b) { return before(array[a], array[b]); });
    float share = 0.0f;
    for (int k = 0; k < n; k++) {
        // Walks up the sorted values until half of the total weight is covered. For values {10,
        // 20, 30} with weights {1, 1, 2} the share runs 0.25, 0.5, and the function returns 20. It
        // always returns an element of the array, never a mean of two.
        share += weights[order[k]] / W;
        if (share >= 0.5f) return array[order[k]];
    }
    // Fallback for the case that the accumulated share never reaches one half; it gives the last
    // value in sorted order.
    return array[order[n - 1]];
}

// ---- Means and variances ----

float vekMeanFloatArray(const float *array, int n) {
    // The sum is taken in float and divided in double. For n = 0 this is 0 / 0, a NaN.
    return static_cast<float>(static_cast<double>(vekSumFloatArray(array, n)) / n);
}

float vekWeightedMeanFloatArray(const float *array, int n, const float *weights) {
    if (n <= 0) return 0.0f;
    const float W = vekSumFloatArray(weights, n);
    float mean = 0.0f;
    // Each term is divided by the total weight, so the weights need not add up to 1: values {2, 4}
    // with weights {1, 3} give 0.5 + 3 = 3.5.
    for (int i = 0; i < n; i++) mean += array[i] * weights[i] / W;
    return mean;
}

float vekMeanFloatArrayDiffZero(const float *array, int n) {
    float sum = 0.0f;
    int count = 0;
    for (int i = 0; i < n; i++) {
        // Zeros enter neither the sum nor the count: {0, 4, 6} has the mean 5, not 10 / 3. An
        // array of zeros, or an empty one, gives 0.
        if (array[i] != 0.0f) {
            sum += array[i];
            count++;
        }
    }
    return count > 0 ? sum / static_cast<float>(count) : 0.0f;
}

// Population variance: the squared deviations are divided by n, not n - 1, so {1, 3} gives 2 / 2 =
// 1.
float vekVarianceFloatArray(const float *array, int n) {
    const float mean = vekMeanFloatArray(array, n);
    float sum = 0.0f;
    for (int i = 0; i < n; i++) {
        const double d = array[i] - mean;
        sum = static_cast<float>(sum + d * d);
    }
    return static_cast<float>(static_cast<double>(sum) / n);
}

float vekStddevFloatArray(const float *array, int n) {
    return static_cast<float>(std::sqrt(static_cast<double>(vekVarianceFloatArray(array, n))));
}

void vekMultScalarFloatArray(float *array, int n, float factor) {
    for (int i = 0; i < n; i++) array[i] *= factor;
}

// ---- Comparisons ----

bool vekCompareFloatArrays(const float *a, const float *b, int n) {
    for (int i = 0; i < n; i++) {
        // Exact equality with no tolerance. An array containing NaN is unequal even to itself,
        // while 0 and -0 count as equal. Empty arrays are equal.
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

bool vekCompareIntArrays(const int *a, const int *b, int n) {
    for (int i = 0; i < n; i++) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// ---- Similarity ----

float vekCosineDistance(const float *a, const float *b, int n) {
    // Does not divide by the lengths, so it expects unit vectors. For those the result runs from 0
    // (same direction) through 0.5 (perpendicular) to 1 (opposite).
    float dot = 0.0f;
    for (int i = 0; i < n; i++) dot += a[i] * b[i];
    return static_cast<float>(0.5 - 0.5 * static_cast<double>(dot));
}

float vekCosineDistance2(const float *a, const float *b, int n) {
    float dot = 0.0f, aa = 0.0f, bb = 0.0f;
    for (int i = 0; i < n; i++) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    // The 0.01 added to each length keeps the quotient finite for a zero vector, which then gets
    // 0.5. The price is that equal vectors are not exactly at 0: for (1, 0) with itself q is 1 /
    // 1.0201, and the distance is about 0.0098.
    const float na = static_cast<float>(static_cast<double>(std::sqrt(aa)) + 0.01);
    const float nb = static_cast<float>(static_cast<double>(std::sqrt(bb)) + 0.01);
    const float q = dot / (na * nb);
    return static_cast<float>(0.5 - 0.5 * static_cast<double>(q));
}

float vekCorrCoef(const float *a, const float *b, int n) {
    return vekCov(a, b, n) / std::sqrt(vekVar(a, n) * vekVar(b, n));
}

float vekCorrCoefDist(const float *a, const float *b, int n) {
    // The sign of the correlation is dropped, so coefficients of 0.8 and -0.8 are both at distance
    // 0.2.
    return static_cast<float>(1.0 - static_cast<double>(std::fabs(vekCorrCoef(a, b, n))));
}

// Is 0 when the two vectors are linearly dependent and grows as their correlation falls. With va =
// vb = 1, r = 1 gives 2 - sqrt(4) = 0, and r = 0 gives 2 - sqrt(0) = 2. Swapping the vectors does
// not change the result.
float vekMICI(const float *a, const float *b, int n) {
    const float va = vekVar(a, n);
    const float vb = vekVar(b, n);
    const float r = vekCov(a, b, n) / std::sqrt(va * vb);
    const float s = va + vb;
    // (a + b)^2 - 4ab(1 - r^2) = (a - b)^2 + 4abr^2 is never negative; rounding may make it so.
    const float radicand = std::max(s * s - 4.0f * va * vb * (1.0f - r * r), 0.0f);
    return s - std::sqrt(radicand);
}

int vekBestSampleScoreSum(const vekMatrix *M, int type, double *best_score) {
    const char *fn = "vekBestSampleScoreSum";
    if (type != VEK_SIMILARITY_FUNCTION && type != VEK_DISTANCE_FUNCTION)
        vekError("Invalid Image Similarity Function Type... Try: VEK_SIMILARITY_FUNCTION or VEK_DISTANCE_FUNCTION",
                 "vekBestSampleScoreSum");
    vek::detail::requireMatrix(M, fn);
    // Every row summed at once (each in blocks, so the sums do not depend on the threads), then
    // compared and printed in order.
    const int nrows = M->nrows;
    const int ncols = M->ncols;
    Buffer<double> sums(allocArray<double>(countOf(nrows), fn));
    // The cell count is formed in 64 bits, since rows times columns may exceed an int.
    const int nt = vek::detail::threadsFor(static_cast<long long>(nrows) * ncols);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int r = 0; r < nrows; r++) {
        const float *row = M->val + M->tbrow[r];
        double sum = 0.0;
        for (int b = 0; b < ncols; b += kBlock) {
            double block = 0.0;
            for (int c = b; c < std::min(ncols, b + kBlock); c++) block += row[c];
            sum += block;
        }
        // Every row has its own slot, so rows can be summed in parallel without locking.
        sums[r] = sum;
    }
    const bool similarity = type == VEK_SIMILARITY_FUNCTION;
    // A similarity must beat 0 and a distance must beat DBL_MAX. If no row does, for instance when
    // every similarity sum is 0, the function returns -1 and the best score keeps this starting
    // value.
    double best = similarity ? 0.0 : DBL_MAX;
    int best_row = -1;
    for (int r = 0; r < nrows; r++) {
        vek::detail::printC(stdout, "aux = %f\n", sums[r]);
        vek::detail::printC(stdout, "best_score = %f\n", best);
        // The strict comparison keeps the earliest row among equal sums.
        if (similarity ? sums[r] > best : sums[r] < best) {
            best = sums[r];
            best_row = r;
        }
    }
    vek::detail::printC(stdout, "* best_score = %f\n", best);
    // The score is optional: a caller that wants only the row passes null.
    if (best_score != nullptr) *best_score = best;
    return best_row;
}

float vekKullbackLeiblerDivergence(const vekFloatArray *P, const vekFloatArray *Q) {
    const char *fn = "vekKullbackLeiblerDivergence";
    vek::detail::requireValues(P, fn, "Distribution P");
    vek::detail::requireValues(Q, fn, "Distribution Q");
    if (P->n != Q->n) vekError("Distributions with different sizes: %ld != %ld", fn, P->n, Q->n);
    // The length is narrowed to int next, as the scaling takes an int count.
    if (P->n > INT_MAX) vekError("Too many values: %ld", fn, P->n);
    const int n = static_cast<int>(P->n);
    Buffer<float> p(allocArray<float>(countOf(n), fn)), q(allocArray<float>(countOf(n), fn));
    // Each input is divided by its own sum, so raw counts may be passed: {1, 3} becomes {0.25,
    // 0.75}. The scaled values go into local buffers, and P and Q stay unchanged.
    vekScaleFloatArray(P->val, p.get(), n, 1.0f / vekSumFloatArrayElems(P->val, n));
    vekScaleFloatArray(Q->val, q.get(), n, 1.0f / vekSumFloatArrayElems(Q->val, n));
    const float *pp = p.get();
    const float *qq = q.get();
    return blockSum<float>(
        n,
        [pp, qq](long i) {
            // A term with p = 0 counts as 0, the limit of p log p; evaluating it would give 0
            // times minus infinity, a NaN that spoils the whole sum.
            if (!(pp[i] > 0.0f)) return 0.0f;
            const double pi = pp[i];
            // Natural logarithm. P = (0.5, 0.5) against Q = (0.25, 0.75) gives 0.347 - 0.203,
            // about 0.144. Where q is 0 but p is not, the term and the divergence become infinite.
            return static_cast<float>(pi * (std::log(pi) - std::log(static_cast<double>(qq[i]))));
        },
        fn);
}

double vekMImageMahalanobis(const vekMImage *mimg, const vekMatrix *M, int p, int q) {
    const char *fn = "vekMImageMahalanobis";
    vek::detail::requireMatrix(M, fn);
    checkSquare(mimg, M->nrows, M->ncols, fn);
    // The accessor hides the element type, so the float and the double variant share one
    // computation.
    return mahalanobis(mimg, p, q, [M](long k) { return static_cast<double>(M->val[k]); }, fn);
}

// A bare pointer carries no size, so unlike the vekMatrix variant this one cannot check it: the
// caller must supply m * m values, row after row.
double vekMImageMahalanobisDouble(const vekMImage *mimg, const double *M, int p, int q) {
    const char *fn = "vekMImageMahalanobisDouble";
    vek::detail::requireMImage(mimg, fn);
    // Without bands no element of the matrix is read, so a null matrix is accepted then.
    if (mimg->m > 0) requireArg(M, "Matrix", fn);
    return mahalanobis(mimg, p, q, [M](long k) { return M[k]; }, fn);
}

// ---- Two-class counts ----

float vekTruePositiveRateGivenErrors(const vekErrorClassification *cm) {
    requireArg(cm, "Error Classification", "vekTruePositiveRateGivenErrors");
    return ratio(cm->tp, cm->tp + cm->fn);
}

float vekFalsePositiveRateGivenErrors(const vekErrorClassification *cm) {
    requireArg(cm, "Error Classification", "vekFalsePositiveRateGivenErrors");
    // Without any negatives the rate is 1, the value ratio gives for an empty denominator, and not
    // 0.
    return ratio(cm->fp, cm->fp + cm->tn);
}

float vekPrecisionGivenErrors(const vekErrorClassification *cm) {
    requireArg(cm, "Error Classification", "vekPrecisionGivenErrors");
    return ratio(cm->tp, cm->tp + cm->fp);
}

float vekRecallGivenErrors(const vekErrorClassification *cm) {
    requireArg(cm, "Error Classification", "vekRecallGivenErrors");
    return ratio(cm->tp, cm->tp + cm->fn);
}

float vekAccuracyGivenErrors(const vekErrorClassification *cm) {
    requireArg(cm, "Error Classification", "vekAccuracyGivenErrors");
    return ratio(cm->tp + cm->tn, cm->tp + cm->fp + cm->fn + cm->tn);
}

float vekProbabilityRatioGivenErrors(const vekErrorClassification *cm) {
    requireArg(cm, "Error Classification", "vekProbabilityRatioGivenErrors");
    const float fpr = vekFalsePositiveRateGivenErrors(cm);
    // A rate of practically zero cannot be divided by, so 1 is returned. Otherwise 0.8 true
    // positives over 0.2 false positives gives 4.
    if (static_cast<double>(fpr) < 1e-7) return 1.0f;
    return vekTruePositiveRateGivenErrors(cm) / fpr;
}

float vekOddsRatioGivenErrors(const vekErrorClassification *cm) {
    requireArg(cm, "Error Classification", "vekOddsRatioGivenErrors");
    // The products are used only when both kinds of error occur: no errors at all gives 1, and
    // just one kind missing gives 0. With tp = 8, tn = 9, fp = 1 and fn = 2 the result is 72 / 2 =
    // 36.
    const bool nofp = cm->fp <= 0, nofn = cm->fn <= 0;
    if (nofp && nofn) return 1.0f;
    if (nofp || nofn) return 0.0f;
    return (static_cast<float>(cm->tp) * static_cast<float>(cm->tn)) /
           (static_cast<float>(cm->fp) * static_cast<float>(cm->fn));
}

float vekFScoreGivenErrors(const vekErrorClassification *cm) {
    requireArg(cm, "Error Classification", "vekFScoreGivenErrors");
    const float P = vekPrecisionGivenErrors(cm);
    const float R = vekRecallGivenErrors(cm);
    // Precision and recall are both 0 when nothing was hit despite errors of both kinds; the
    // harmonic mean would then be 0 / 0.
    if (static_cast<double>(P + R) < 1e-7) return 0.0f;
    return 2.0f * P * R / (P + R);
}

// Class 1 is the positive class and class 2 the negative one. Every sample takes part whatever its
// status, training samples included.
vekErrorClassification vekMeasureErrorClassification(const vekDataSet *Z) {
    requireDataSet(Z, "vekMeasureErrorClassification");
    if (Z->nclasses != 2) vekError("It is not a Binary Dataset", "vekComputeConfusionMatrix");
    vekErrorClassification cm{0, 0, 0, 0};
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        // Only agreement matters here, so a label that is neither 1 nor 2 counts as a miss of the
        // true class.
        const bool hit = s.label == s.truelabel;
        if (s.truelabel == 1) {
            (hit ? cm.tp : cm.fn)++;
        } else if (s.truelabel == 2) {
            (hit ? cm.tn : cm.fp)++;
        }
    }
    std::printf("TP: %d/%d, FN: %d/%d", cm.tp, cm.tp + cm.fn, cm.fn, cm.tp + cm.fn);
    std::printf("TN: %d/%d, FP: %d/%d", cm.tn, cm.tn + cm.fp, cm.fp, cm.tn + cm.fp);
    return cm;
}

float vekWeightedAccuracyBinaryClasses(vekErrorClassification cm) {
    static constexpr char kStars[] = "**********************************";
    std::printf("%s\n", kStars);
    std::printf("- TP: %d, FN: %d, FP: %d, TN: %d\n", cm.tp, cm.fn, cm.fp, cm.tn);
    // The errors are taken per class and then averaged, so the larger class does not dominate.
    // With fp = 1, tn = 9, fn = 2 and tp = 8 they are 0.1 and 0.2, and the accuracy is 0.85. Each
    // class needs at least one sample, else its rate is 0 / 0.
    const float e1 = static_cast<float>(cm.fp) / static_cast<float>(cm.fp + cm.tn);
    vek::detail::printC(stdout, "- e1: %f\n", e1);
    const float e2 = static_cast<float>(cm.fn) / static_cast<float>(cm.tp + cm.fn);
    vek::detail::printC(stdout, "- e2: %f\n", e2);
    const float acc = 1.0f - (e1 + e2) * 0.5f;
    vek::detail::printC(stdout, "- acc: %f\n", acc);
    std::printf("%s\n\n", kStars);
    return acc;
}

float vekMeasureMCC(vekErrorClassification cm) {
    // The products of the numerator in 64 bits: counts of a large test set overflow an int.
    const float num = static_cast<float>(static_cast<long long>(cm.tn) * cm.tp) -
                      static_cast<float>(static_cast<long long>(cm.fp) * cm.fn);
    // Each sum becomes a float before multiplying, so the product of four counts cannot overflow
    // an integer.
    const float den = static_cast<float>(cm.tp + cm.fp) * static_cast<float>(cm.tp + cm.fn) *
                      static_cast<float>(cm.fp + cm.tn) * static_cast<float>(cm.tn + cm.fn);
    // With tp = 8, fn = 2, fp = 1 and tn = 9 this is 70 / sqrt(9900), about 0.70. If one of the
    // four sums is 0 the numerator is 0 too, and the result is NaN.
    return static_cast<float>(static_cast<double>(num) / std::sqrt(static_cast<double>(den)));
}

void vekMeasureFarFrr(const vekDataSet *Z, float *far, float *frr) {
    const char *fn = "vekMeasureFarFrr";
    requireDataSet(Z, fn);
    requireArg(far, "FAR", fn);
    requireArg(frr, "FRR", fn);
    // Class 1 samples labelled otherwise are the false rejections, class 2 samples labelled
    // otherwise the false acceptances. Each rate is over its own class, so both classes must be
    // present for both rates to be numbers.
    int pos = 0, neg = 0, fr = 0, fa = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        if (s.truelabel == 1) {
            pos++;
            fr += s.label != 1;
        } else if (s.truelabel == 2) {
            neg++;
            fa += s.label != 2;
        }
    }
    *far = static_cast<float>(fa) / static_cast<float>(neg);
    *frr = static_cast<float>(fr) / static_cast<float>(pos);
    vek::detail::printC(stdout, "\n***** FRcount = %d, total_pos: %d, FRR: %f\n", fr, pos, *frr);
    vek::detail::printC(stdout, "***** FAcount = %d, total_neg: %d, FAR: %f\n\n", fa, neg, *far);
}

float vekMeasureERR(const float *impostor, int n_impostor, const float *genuine, int n_genuine, float threshold) {
    const char *fn = "vekMeasureERR";
    if (n_impostor > 0) requireArg(impostor, "Impostor scores", fn);
    if (n_genuine > 0) requireArg(genuine, "Genuine scores", fn);
    int accepted = 0, rejected = 0;
    // A score equal to the threshold is accepted, here and in the genuine loop, where only lower
    // scores are rejected; the two comparisons must stay complementary.
    for (int i = 0; i < n_impostor; i++) accepted += impostor[i] >= threshold;
    for (int i = 0; i < n_genuine; i++) rejected += genuine[i] < threshold;
    const float far = n_impostor > 0 ? static_cast<float>(accepted) / static_cast<float>(n_impostor) : 0.0f;
    const float frr = n_genuine > 0 ? static_cast<float>(rejected) / static_cast<float>(n_genuine) : 0.0f;
    vek::detail::printC(stdout, "- FAR: %f, FRR: %f\n", far, frr);
    // The mean of both rates at the given threshold. Impostors {0.2, 0.6} and genuine {0.4, 0.7,
    // 0.8, 0.9} at 0.5 give 0.5 and 0.25, hence 0.375. An empty list contributes a rate of 0.
    return (far + frr) * 0.5f;
}

// ---- Data-set accuracies ----

float vekTruePositives(const vekDataSet *Z) {
    requireDataSet(Z, "vekTruePositives");
    int n = 0, hits = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        if ((s.status & VEK_TEST) == 0) continue;
        n++;
        hits += s.label == s.truelabel;
    }
    // A fraction, not a count: the share of the test samples that are labelled correctly. Without
    // test samples it is 0 / 0, a NaN.
    return static_cast<float>(hits) / static_cast<float>(n);
}

float vekSkewedTruePositives(const vekDataSet *Z) {
    const char *fn = "vekSkewedTruePositives";
    requireDataSet(Z, fn);
    const Tally t = tally(Z, Counted::NotTrain, false, fn);
    float num = 0.0f, den = 0.0f;
    for (int c = 1; c <= t.C; c++) {
        // A class weighs one minus its share, so rare classes count more. With 90 and 10 samples
        // the weights are 0.1 and 0.9; hit rates of 0.9 and 0.5 then give 0.09 + 0.45 = 0.54.
        const float share = static_cast<float>(t.n[c]) / static_cast<float>(t.N);
        const float w = static_cast<float>(1.0 - static_cast<double>(share));
        num += static_cast<float>(t.hits[c]) / static_cast<float>(t.n[c]) * w;
        den += w;
    }
    return num / den;
}

float vekNormAccuracy(const vekDataSet *Z) {
    const char *fn = "vekNormAccuracy";
    requireDataSet(Z, fn);
    const Tally t = tally(Z, Counted::Test, false, fn);
    Buffer<float> rate(allocArray<float>(countOf(t.C), fn));
    for (int c = 1; c <= t.C; c++) {
        // A class without test samples enters as 0 and still counts in the mean over all C
        // classes, so it lowers the result. Rates of 0.9 and 0.5 average to 0.7 whatever the class
        // sizes.
        rate[c - 1] = t.n[c] > 0 ? static_cast<float>(t.hits[c]) / static_cast<float>(t.n[c]) : 0.0f;
    }
    return vekMeanFloatArray(rate.get(), t.C);
}

float vekClassifAccuracy(const vekDataSet *Z) {
    const char *fn = "vekClassifAccuracy";
    requireDataSet(Z, fn);
    const Tally t = tally(Z, Counted::NotTrain, true, fn);
    float fn_sum = 0.0f, fp_sum = 0.0f;
    for (int c = 1; c <= t.C; c++) {
        fn_sum += fnRate(t, c);
        fp_sum += fpRate(t, c);
    }
    const float C = static_cast<float>(t.C);
    // The larger of the two mean error rates is charged. For two classes of 10 with 2 samples of
    // class 1 labelled 2, the misses average 0.1 and so do the false positives, which gives 0.9.
    return 1.0f - std::max(fn_sum / C, fp_sum / C);
}

float vekOPFAccuracy(const vekDataSet *Z, bool print) {
    const char *fn = "vekOPFAccuracy";
    requireDataSet(Z, fn);
    const Tally t = tally(Z, Counted::NotTrain, true, fn);
    float error = 0.0f;
    int present = 0;
    for (int c = 1; c <= t.C; c++) {
        const float e = fpRate(t, c) + fnRate(t, c);
        if (print) vek::detail::printC(stdout, "Class %d acc: %f\n", c, 1.0 - static_cast<double>(e) * 0.5);
        // Absent classes are printed but left out of both the sum and the divisor.
        if (t.n[c] > 0) {
            error += e;
            present++;
        }
    }
    // A class adds at most 2, one for each rate, so dividing by twice the number of present
    // classes keeps the result between 0 and 1.
    return 1.0f - error / (2.0f * static_cast<float>(present));
}

vekFloatArray *vekTruePositivesByClass(const vekDataSet *Z) {
    const char *fn = "vekTruePositivesByClass";
    requireDataSet(Z, fn);
    MatrixOwner cm(confusion(Z, false, fn));
    const Tally t = tally(Z, Counted::NotTrain, false, fn);
    // One entry more than there are classes, so that the result is indexed by the class number;
    // entry 0 belongs to no class. The caller owns the array.
    vekFloatArray *out = vekCreateFloatArray(static_cast<long>(t.C) + 1);
    for (int c = 1; c <= t.C; c++) out->val[c] = at(cm.get(), c - 1, c - 1) / static_cast<float>(t.n[c]);
    return out;
}

float vekFscore(const vekDataSet *Z, int p) {
    const char *fn = "vekFscore";
    requireDataSet(Z, fn);
    if (Z->nclasses != 2) vekError("This dataset does not have 2 classes", "vekFscore");
    if (p != 1 && p != 2) vekError("Invalid positive class %d: the classes are 1 and 2", fn, p);
    const Tally t = tally(Z, Counted::Test, false, fn);
    // With just two classes, the samples of the other class that were not hit are the false
    // positives of p, so the hit counts suffice and tally need not record errors.
    const int o = p == 1 ? 2 : 1;
    const float TP = static_cast<float>(t.hits[p]);
    const float FN = static_cast<float>(t.n[p] - t.hits[p]);
    const float FP = static_cast<float>(t.n[o] - t.hits[o]);
    vek::detail::printC(stdout, "- TP: %f\n", TP);
    vek::detail::printC(stdout, "- FN: %f\n", FN);
    vek::detail::printC(stdout, "- FP: %f\n", FP);
    const float recall = TP / (FN + TP);
    const float precision = TP / (FP + TP);
    // Harmonic mean: TP = 8, FN = 2 and FP = 1 give a recall of 0.8, a precision of 0.889 and F of
    // about 0.84.
    const float F = 2.0f * recall * precision / (recall + precision);
    for (int c = 1; c <= t.C; c++) {
        vek::detail::printC(stdout, "cl %d = %f (%d/%d)\n", c,
                            static_cast<float>(t.hits[c]) / static_cast<float>(t.n[c]), t.hits[c], t.n[c]);
    }
    vek::detail::printC(stdout, "rec: %.2f, prec: %.2f\n", recall, precision);
    return F;
}

float vekFscoreMulticlass(const vekDataSet *Z) {
    const char *fn = "vekFscoreMulticlass";
    requireDataSet(Z, fn);
    MatrixOwner cm(confusion(Z, false, fn));
    const int C = Z->nclasses;
    float sum = 0.0f;
    for (int i = 0; i < C; i++) {
        const int c = static_cast<int>(at(cm.get(), i, i));
        float r = 0.0f, s = 0.0f;
        for (int j = 0; j < C; j++) {
            // The rest of row i are samples of the class given another label, and the rest of
            // column i are foreign samples given this one. They complete the denominators of
            // recall and precision.
            if (j == i) continue;
            r += at(cm.get(), i, j);
            s += at(cm.get(), j, i);
        }
        const float R = static_cast<float>(c) / (static_cast<float>(c) + r);
        const float P = static_cast<float>(c) / (static_cast<float>(c) + s);
        sum += 2.0f * P * R / (P + R);
    }
    // Every class weighs the same here, whatever its number of samples.
    return sum / static_cast<float>(C);
}

float vekCohenKappaScore(const vekDataSet *Z) {
    const char *fn = "vekCohenKappaScore";
    requireDataSet(Z, fn);
    MatrixOwner cm(confusion(Z, false, fn));
    // Must come before the scaling below, so that the file receives the raw counts. A failed write
    // only warns, and the score is still computed.
    if (!replaceWithMatrix(cm.get(), "confusion.csv", fn))
        vekWarning("Cannot write the confusion matrix to confusion.csv: %s", fn, vek::detail::systemReason(errno));
    const int C = Z->nclasses;
    double total = 0.0;
    for (long k = 0; k < cm->n; k++) total += cm->val[k];
    // Turns counts into shares of all test samples; the small addend avoids a division by zero
    // when there are none.
    for (long k = 0; k < cm->n; k++) cm->val[k] = static_cast<float>(cm->val[k] / (total + 1e-7));
    float po = 0.0f, pe = 0.0f;
    for (int i = 0; i < C; i++) {
        po += at(cm.get(), i, i);
        float row = 0.0f, col = 0.0f;
        for (int j = 0; j < C; j++) {
            row += at(cm.get(), i, j);
            col += at(cm.get(), j, i);
        }
        // The agreement expected by chance, from the row and column shares. For counts [[4, 1],
        // [1, 4]], po is 0.8 and pe is 0.25 + 0.25 = 0.5, so the score is about 0.3 / 0.5 = 0.6.
        pe += row * col;
    }
    // The addend keeps the quotient finite when chance agreement alone reaches 1, as when all
    // samples share one class and one label.
    return static_cast<float>(static_cast<double>(po - pe) / (1.0 - static_cast<double>(pe) + 1e-7));
}

float vekComputeMetricInDataSetByName(const vekDataSet *Z, const char *name) {
    const char *fn = "vekComputeMetricInDataSetByName";
    requireDataSet(Z, fn);
    requireArg(name, "Metric name", fn);
    // With two classes, class 1 is taken as the positive one; any other number of classes uses the
    // mean over classes.
    if (std::strcmp(name, "fscore") == 0) return Z->nclasses == 2 ? vekFscore(Z, 1) : vekFscoreMulticlass(Z);
    if (std::strcmp(name, "true_positives") == 0) return vekTruePositives(Z);
    // Asking for this metric also writes the confusion matrix to disk, a side effect the other
    // names do not have.
    if (std::strcmp(name, "kappa") == 0) return vekCohenKappaScore(Z);
    if (std::strcmp(name, "skewed_true_positives") == 0) return vekSkewedTruePositives(Z);
    if (std::strcmp(name, "normalized_accuracy") == 0) return vekNormAccuracy(Z);
    if (std::strcmp(name, "weighted_accuracy") == 0) return vekClassifAccuracy(Z);
    if (std::strcmp(name, "opf_accuracy") == 0) return vekOPFAccuracy(Z, false);
    // An unknown name gives 0 without a message, which a caller cannot tell from a real score of
    // 0.
    return 0.0f;
}

// ---- The confusion matrix ----

vekMatrix *vekComputeConfusionMatrix(const vekDataSet *Z, bool normalize) {
    const char *fn = "vekComputeConfusionMatrix";
    requireDataSet(Z, fn);
    // The returned matrix belongs to the caller.
    return confusion(Z, normalize, fn);
}

} // extern "C"
