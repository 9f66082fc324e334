// Sampling plans (k-fold, leave-one-out, random, stratified and balanced subsampling), the older
// selections that mark a fraction of a data set directly, random partitions of a data set, and
// plans applied to file sets.
//
// Every draw goes through the process-wide rand() generator (vekShuffleIntArray,
// vekRandomInteger) in a fixed order, so that a plan repeats after vekRandomSeed.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/records.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/selection.hpp"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekFileSet.h"
#include "vekTypedArrays.h"

namespace {

using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::countOf;
using vek::detail::IntArrayPtr;
using vek::detail::lottery;
using vek::detail::requireArg;
using vek::detail::requireDataSet;
using vek::detail::requireSampler;
using vek::detail::SamplerPtr;

// Plan rows store one char per sample, while sample statuses are unsigned ints, hence these
// narrowed copies of the two flags.
constexpr char kTrain = static_cast<char>(VEK_TRAIN);
constexpr char kTest = static_cast<char>(VEK_TEST);


// Allocates a plan of niters rows with nsamples chars each. Zero is accepted for either size;
// negative sizes are rejected before countOf sees them. Until release() the plan is held by s, and
// afterwards the caller owns it and frees it with vekDestroySampler.
vekSampler *newSampler(int nsamples, int niters, const char *function) {
    if (nsamples < 0 || niters < 0)
        vekError("Invalid sampler size: %d samples, %d iterations", function, nsamples, niters);
    SamplerPtr s(allocArray<vekSampler>(1, function));
    s->status = allocArray<char *>(countOf(niters), function);
    s->niters = niters;
    s->nsamples = nsamples;
    for (int i = 0; i < niters; i++) s->status[i] = allocArray<char>(countOf(nsamples), function);
    return s.release();
}

// Iterations first..first+k-1 from a fold array: fold f is the test set of iteration first + f, or,
// inverted, its training set.
void fillFolds(vekSampler *s, int first, const int *fold, int k, bool inverse) {
    // With k = 3 and first = 3, fold 1 fills row 4: samples whose fold value is 1 get `in`, the
    // other samples get `out`.
    const char in = inverse ? kTrain : kTest;
    const char out = inverse ? kTest : kTrain;
    for (int f = 0; f < k; f++) {
        char *row = s->status[first + f];
        for (int j = 0; j < s->nsamples; j++) row[j] = fold[j] == f ? in : out;
    }
}

// Must run before any i % k, since k = 0 would divide by zero.
void checkFolds(int k, const char *function) {
    if (k < 1) vekError("Invalid number of folds", function);
}

vekSampler *kFold(int nsamples, int repetitions, int k, bool inverse, const char *function) {
    checkFolds(k, function);
    // The product is formed in 64 bits because the int product passed to newSampler could
    // overflow: 50000 x 50000 is 2.5e9, above INT_MAX.
    if (repetitions < 0 || static_cast<long long>(repetitions) * k > INT_MAX)
        vekError("Invalid number of iterations: %d x %d", function, repetitions, k);
    SamplerPtr s(newSampler(nsamples, repetitions * k, function));
    Buffer<int> fold(allocArray<int>(countOf(nsamples), function));
    // Dealing folds out round-robin keeps their sizes within one of each other: 10 samples in 3
    // folds give 4, 3 and 3. When k exceeds nsamples, the folds numbered nsamples and above stay
    // empty.
    for (int i = 0; i < nsamples; i++) fold[i] = i % k;
    for (int r = 0; r < repetitions; r++) {
        // One shuffle serves all k iterations of a repetition, so those iterations share one
        // partition and each sample falls in exactly one fold. Shuffling moves the fold numbers
        // between samples without changing fold sizes, and each repetition starts from the
        // previous order.
        vekShuffleIntArray(fold.get(), nsamples);
        fillFolds(s.get(), r * k, fold.get(), k, inverse);
    }
    return s.release();
}

// The samples of each class listed together: class c (the c-th distinct label in increasing
// order) holds count[c] samples at order[start[c] ..], in increasing index order.
struct ClassLists {
    int nclasses = 0;
    Buffer<int> count, start, order;
};

// A counting sort of sample indices by class. Labels {5, 2, 5, 9} give distinct values {2, 5, 9},
// count {1, 2, 1}, start {0, 1, 3} and order {1, 0, 2, 3}. Labels may be any ints, as they are
// mapped to positions first. The counters rely on allocArray returning zeroed memory.
ClassLists classListsOf(const int *labels, int n, const char *function) {
    ClassLists cl;
    Buffer<int> values = vek::detail::distinctValues(labels, n, &cl.nclasses, function);
    const int C = cl.nclasses;
    Buffer<int> cls(allocArray<int>(countOf(n), function));
    cl.count.reset(allocArray<int>(countOf(C), function));
    cl.start.reset(allocArray<int>(countOf(C), function));
    cl.order.reset(allocArray<int>(countOf(n), function));
    for (int i = 0; i < n; i++) {
        // Every label occurs in the sorted distinct values, so lower_bound lands exactly on it and
        // its offset is the class position.
        cls[i] = static_cast<int>(std::lower_bound(values.get(), values.get() + C, labels[i]) - values.get());
        cl.count[cls[i]]++;
    }
    for (int c = 1; c < C; c++) cl.start[c] = cl.start[c - 1] + cl.count[c - 1];
    Buffer<int> fill(allocArray<int>(countOf(C), function));
    // fill[c] is the number of samples of class c already placed; going through i upwards keeps
    // each list in increasing index order.
    for (int i = 0; i < n; i++) cl.order[cl.start[cls[i]] + fill[cls[i]]++] = i;
    return cl;
}

// Shared preconditions of the two label-based plans. n_train may equal n, which leaves no test
// samples, and may be 0, which leaves no training samples.
void checkClassPlan(const int *labels, int n, int n_train, const char *function) {
    if (labels == nullptr) vekError("Label Array is NULL", function);
    if (n < 0) vekError("Invalid number of samples: %d", function, n);
    if (n_train > n || n_train < 0)
        vekError("Invalid number of training samples to be sampled/selected: %d >= %d (number of samples).",
                 function, n_train, n);
}

// Each iteration shuffles every class's list from its previous order and trains its first t[c].
vekSampler *classPlan(const ClassLists &cl, int n, int n_iters, const int *t, const char *function) {
    SamplerPtr s(newSampler(n, n_iters, function));
    for (int it = 0; it < n_iters; it++) {
        char *row = s->status[it];
        for (int c = 0; c < cl.nclasses; c++) {
            // The list is shuffled in place inside cl.order: the const reference protects the
            // buffers' pointers, not the ints they point to. A later iteration therefore depends
            // on the earlier ones.
            int *list = cl.order.get() + cl.start[c];
            vekShuffleIntArray(list, cl.count[c]);
            // Needs t[c] <= count[c] for the training total to come out as planned; both callers
            // ensure it. A quota of 0 puts the whole class in the test set.
            for (int k = 0; k < cl.count[c]; k++) row[list[k]] = k < t[c] ? kTrain : kTest;
        }
    }
    return s.release();
}

// Every sample becomes VEK_TRAIN: the case of a fraction of exactly 1.
int trainAll(vekDataSet *Z) {
    vekSetStatus(Z, VEK_TRAIN);
    return Z->nsamples;
}

// The lottery over all samples of Z with the given skip counts: the t taken become VEK_TRAIN, the
// others VEK_TEST.
int markByLottery(vekDataSet *Z, int t, Buffer<int> &skips, const char *function) {
    // Everything starts as test because the callback below touches only the samples taken. Both
    // steps assign the status outright, unlike vekDataSetSampling, which changes only the two
    // flags.
    vekSetStatus(Z, VEK_TEST);
    Buffer<int> index(allocArray<int>(countOf(Z->nsamples), function));
    for (int i = 0; i < Z->nsamples; i++) index[i] = i;
    lottery(index.get(), skips.get(), Z->nsamples, t, [Z](int s) { Z->sample[s].status = VEK_TRAIN; });
    Z->ntrainsamples = t;
    return t;
}

// The iteration of a plan and the number of things it is applied to, with the plans' messages.
void checkPlanUse(const vekSampler *s, int iteration, long n, const char *function) {
    // The plan is checked before niters and nsamples are read from it. n is a long so that a file
    // count is compared without narrowing.
    requireSampler(s, function);
    if (iteration < 0 || iteration >= s->niters) vekError("Invalid iteration.", function);
    if (n != s->nsamples) vekError("Invalid number of samples.", function);
}

} // namespace

// Returns the distinct values in increasing order, which callers rely on for binary search. A
// narrow value range is handled with a presence table, a wide one by sorting a copy. For n <= 0
// the count is 0 and v is not read.
Buffer<int> vek::detail::distinctValues(const int *v, int n, int *count, const char *function) {
    *count = 0;
    if (n <= 0) return Buffer<int>(allocArray<int>(0, function));
    const auto [lo, hi] = std::minmax_element(v, v + n);
    // Widened before subtracting, since values near INT_MIN and INT_MAX together would overflow an
    // int.
    const long long span = static_cast<long long>(*hi) - *lo + 1;
    // The table's size is bounded by the number of values: for n = 10 the limit is 104, so labels
    // 1..100 use the table while {0, ..., 1000000} are sorted.
    if (span <= 4LL * n + 64) {
        Buffer<unsigned char> seen(allocArray<unsigned char>(static_cast<std::size_t>(span), function));
        for (int i = 0; i < n; i++) seen[static_cast<long long>(v[i]) - *lo] = 1;
        int k = 0;
        for (long long x = 0; x < span; x++) k += seen[x];
        // The first pass counts the marks to size the result exactly; the second writes the values
        // in increasing order.
        Buffer<int> out(allocArray<int>(static_cast<std::size_t>(k), function));
        k = 0;
        for (long long x = 0; x < span; x++) {
            if (seen[x]) out[k++] = static_cast<int>(*lo + x);
        }
        *count = k;
        return out;
    }
    Buffer<int> out(allocArray<int>(static_cast<std::size_t>(n), function));
    std::copy(v, v + n, out.get());
    std::sort(out.get(), out.get() + n);
    *count = static_cast<int>(std::unique(out.get(), out.get() + n) - out.get());
    // Here the buffer keeps room for n entries, but only the first *count are meaningful;
    // std::unique leaves the rest unspecified.
    return out;
}

extern "C" {

// ---- Plans ----

vekSampler *vekCreateSampler(int nsamples, int niters) { return newSampler(nsamples, niters, "vekCreateSampler"); }

// Accepts a null address or a null plan, and clears the caller's pointer so that a second call
// does nothing. Rows that are still null are harmless to std::free. niters must still match the
// number of row pointers.
void vekDestroySampler(vekSampler **sampler) {
    if (sampler == nullptr || *sampler == nullptr) return;
    vekSampler *s = *sampler;
    if (s->status != nullptr) {
        for (int i = 0; i < s->niters; i++) std::free(s->status[i]);
    }
    std::free(s->status);
    std::free(s);
    *sampler = nullptr;
}

// Copies one row of the plan into the sample statuses and recounts the training samples. The plan
// is only read, so the same one can be applied again with another iteration.
void vekDataSetSampling(vekDataSet *Z, const vekSampler *sampler, int iteration) {
    const char *fn = "vekDataSetSampling";
    requireDataSet(Z, fn);
    checkPlanUse(sampler, iteration, Z->nsamples, fn);
    const char *row = sampler->status[iteration];
    int ntrain = 0;
    for (int s = 0; s < Z->nsamples; s++) {
        unsigned int &status = Z->sample[s].status;
        // Any row value other than kTrain counts as test. Clearing one flag while setting the
        // other keeps the two exclusive and preserves the remaining status bits.
        if (row[s] == kTrain) {
            status = (status & ~static_cast<unsigned int>(VEK_TEST)) | VEK_TRAIN;
            ntrain++;
        } else {
            status = (status & ~static_cast<unsigned int>(VEK_TRAIN)) | VEK_TEST;
        }
    }
    Z->ntrainsamples = ntrain;
}

// One repetition, hence k iterations; each sample is tested in exactly one of them.
vekSampler *vekKFold(int nsamples, int k) { return kFold(nsamples, 1, k, false, "vekKFold"); }

// Each iteration trains on a single fold and tests on the other k - 1, so each sample is trained
// on exactly once.
vekSampler *vekInverseKFold(int nsamples, int k) { return kFold(nsamples, 1, k, true, "vekInverseKFold"); }

// Gives n * k iterations, where iteration r * k + f tests fold f of repetition r. With n = 2 and k
// = 5, iteration 7 tests fold 2 of repetition 1.
vekSampler *vekNKFold(int nsamples, int n, int k) { return kFold(nsamples, n, k, false, "vekNKFold"); }

// Iteration i tests sample i alone. No random draw is made, so the generator's state is
// unaffected. The plan takes nsamples * nsamples chars, which grows quickly for large sets.
vekSampler *vekLeaveOneOut(int nsamples) {
    vekSampler *s = newSampler(nsamples, nsamples, "vekLeaveOneOut");
    for (int i = 0; i < nsamples; i++) {
        std::memset(s->status[i], kTrain, countOf(nsamples));
        s->status[i][i] = kTest;
    }
    return s;
}

vekSampler *vekRandomSubsampling(int nsamples, int n, int ntrain) {
    const char *fn = "vekRandomSubsampling";
    if (ntrain > nsamples || ntrain < 0) vekError("Invalid number of training samples.", fn);
    SamplerPtr s(newSampler(nsamples, n, fn));
    Buffer<int> work(allocArray<int>(countOf(nsamples), fn));
    // Exactly ntrain entries are marked for training, and shuffling only permutes them, so each
    // iteration has the same training size. The array holds ints because vekShuffleIntArray works
    // on ints; the values are narrowed when copied to the row.
    for (int i = 0; i < nsamples; i++) work[i] = i < ntrain ? VEK_TRAIN : VEK_TEST;
    for (int it = 0; it < n; it++) {
        vekShuffleIntArray(work.get(), nsamples);
        char *row = s->status[it];
        for (int i = 0; i < nsamples; i++) row[i] = static_cast<char>(work[i]);
    }
    return s.release();
}

// Gives each class a share of n_train proportional to its size, rounded down, then hands out the
// remainder. Class sizes {5, 3, 2} with n_train = 7 give 3.5, 2.1 and 1.4, cut to {3, 2, 1}; the
// missing one goes to the first class, making {4, 2, 1}.
vekSampler *vekStratifiedRandomSubsampling(const int *labels, int n_samples, int n_iters, int n_train) {
    const char *fn = "vekStratifiedRandomSubsampling";
    checkClassPlan(labels, n_samples, n_train, fn);
    ClassLists cl = classListsOf(labels, n_samples, fn);
    const int C = cl.nclasses;
    Buffer<int> t(allocArray<int>(countOf(C), fn));
    // With no samples there are no classes and n_train must be 0, so the loop below ends before
    // its % C is evaluated.
    long long sum = 0;
    for (int c = 0; c < C; c++) {
        t[c] = static_cast<int>(static_cast<double>(cl.count[c]) / n_samples * n_train);
        sum += t[c];
    }
    // The shortfall goes round the classes that still have room, in class order. It always ends:
    // n_train is at most the number of samples.
    for (int c = 0; sum < n_train; c = (c + 1) % C) {
        // A full class is passed over, so a quota never exceeds the class size, as classPlan
        // needs.
        if (t[c] < cl.count[c]) {
            t[c]++;
            sum++;
        }
    }
    return classPlan(cl, n_samples, n_iters, t.get(), fn);
}

// Trains the same number from each class, up to the size m of the smallest. Sizes {10, 4, 6} allow
// 12 in total: n_train = 8 gives {3, 3, 2}, while n_train = 15 warns and gives {4, 4, 4}. Samples
// not drawn all go to the test set, which is therefore not balanced.
vekSampler *vekBalancedRandomSubsampling(const int *labels, int n_samples, int n_iters, int n_train) {
    const char *fn = "vekBalancedRandomSubsampling";
    checkClassPlan(labels, n_samples, n_train, fn);
    ClassLists cl = classListsOf(labels, n_samples, fn);
    const int C = cl.nclasses;
    Buffer<int> t(allocArray<int>(countOf(C), fn));
    // With no samples there is no smallest class, and min_element's result could not be
    // dereferenced.
    if (C > 0) {
        const int m = *std::min_element(cl.count.get(), cl.count.get() + C);
        const long long balanced = static_cast<long long>(C) * m; // at most n_samples
        if (balanced < n_train) {
            vekWarning("Number of Samples after balancing is < than the required num of train. samples: %d < %d\n"
                       "Then, the number of train. samples will be %d\n",
                       fn, static_cast<int>(balanced), n_train, static_cast<int>(balanced));
            std::fill(t.get(), t.get() + C, m);
        } else {
            std::fill(t.get(), t.get() + C, n_train / C);
            // The first n_train % C classes take one more. This cannot pass m: a remainder exists
            // only when n_train / C is below m, because n_train <= C * m here.
            for (int c = 0; c < n_train - C * (n_train / C); c++) t[c]++;
        }
    }
    return classPlan(cl, n_samples, n_iters, t.get(), fn);
}

// ---- Selections ----

int vekSelectUnsupTrainSamples(vekDataSet *Z, int skips, float perc) {
    const char *fn = "vekSelectUnsupTrainSamples";
    requireDataSet(Z, fn);
    // Exactly 1 means the whole set, not a count of one sample.
    if (perc == 1.0f) return trainAll(Z);
    // Written as a negation so that a NaN is rejected too.
    if (!(perc > 0.0f)) vekError("Invalid percentage of training samples", fn);
    // A fraction below 1, an absolute count above it; a count too large for an int is above
    // nsamples anyway.
    const double wanted = perc < 1.0f ? std::trunc(perc * static_cast<float>(Z->nsamples)) : std::trunc(perc);
    // Compared as a double, before the conversion to int. For 10 samples, 0.25 asks for 2, and
    // 30.0 asks for 30 and fails here.
    if (wanted > Z->nsamples)
        vekError("Number of training samples %d > %d", fn, static_cast<int>(std::min(wanted, double{INT_MAX})),
                 Z->nsamples);
    const int t = static_cast<int>(wanted);
    // Reached by small fractions: 0.05 of 10 samples is 0.5, cut to 0.
    if (t == 0) vekError("Percentage is too low for this dataset", fn);
    Buffer<int> skip(allocArray<int>(countOf(Z->nsamples), fn));
    std::fill(skip.get(), skip.get() + Z->nsamples, skips);
    return markByLottery(Z, t, skip, fn);
}

int vekSelectUnsupTrainSamplesByWeight(vekDataSet *Z, float perc) {
    const char *fn = "vekSelectUnsupTrainSamplesByWeight";
    requireDataSet(Z, fn);
    if (perc == 1.0f) return trainAll(Z);
    // Unlike vekSelectUnsupTrainSamples, this takes only a fraction; values above 1 are not read
    // as absolute counts.
    if (!(perc > 0.0f) || perc > 1.0f) vekError("Invalid percentage of training samples", fn);
    const int t = static_cast<int>(perc * static_cast<float>(Z->nsamples));
    if (t == 0) vekError("Percentage is too low for this dataset", fn);
    Buffer<int> skip(allocArray<int>(countOf(Z->nsamples), fn));
    for (int s = 0; s < Z->nsamples; s++) {
        const float w = Z->sample[s].weight;
        // Weights are expected in [0, 4095]; others are clamped so that the skip count stays in
        // [0, 100], and a NaN counts as the lightest weight.
        const double clamped = std::isnan(w) ? 0.0 : std::clamp(static_cast<double>(w), 0.0, 4095.0);
        // The heavier the sample, the smaller its skip count: 4095 gives 0, 2047.5 gives 50 and 0
        // gives 100.
        skip[s] = static_cast<int>((4095.0 - clamped) * 100.0 / 4095.0);
    }
    return markByLottery(Z, t, skip, fn);
}

int vekSelectSupTrainSamples(vekDataSet *Z, float perc) {
    const char *fn = "vekSelectSupTrainSamples";
    vekDeprecated(fn, "vekDataSetSampling/vekStratifiedRandomSubsampling",
                  "Use vekDataSetSampling with a vekStratifiedRandomSubsampling strategy.");
    requireDataSet(Z, fn);
    return vek::detail::selectSupTrainSamples(Z, perc, fn);
}

} // extern "C"

// Runs one lottery per class, each with its own quota, over class labels 1..C. All checks come
// before the first status change, so rejected input leaves the statuses as they were.
int vek::detail::selectSupTrainSamples(vekDataSet *Z, float perc, const char *fn) {
    const int C = Z->nclasses;
    if (C <= 0) vekError("There are no classes", fn);
    if (!(perc > 0.0f) || perc > 1.0f) vekError("Invalid percentage of training samples", fn);
    // Uses a tolerance, so a fraction a rounding error below 1 also trains everything.
    if (vekAlmostZero(static_cast<double>(perc) - 1.0)) return trainAll(Z);
    // Serves only to reject fractions that are too low overall. The number actually trained is the
    // sum of the class quotas, which can be smaller: classes of 7 and 3 at 0.5 give 3 + 1 = 4,
    // although t is 5.
    const int t = static_cast<int>(static_cast<float>(Z->nsamples) * perc);
    if (t == 0) vekError("Percentage is too low for this dataset", fn);

    // The samples of each class in increasing index order, and the class quotas.
    Buffer<int> count(allocArray<int>(countOf(C) + 1, fn));
    for (int s = 0; s < Z->nsamples; s++) {
        // The label is checked before it is used as an index into count.
        vek::detail::checkClass("True label", Z->sample[s].truelabel, s, C, fn);
        count[Z->sample[s].truelabel]++;
    }
    Buffer<int> quota(allocArray<int>(countOf(C) + 1, fn));
    // The loop also writes start[C + 1], hence C + 2 entries. start[1] stays at its zeroed value,
    // so sizes 3 and 2 give starts 0 and 3, with 5 as the end.
    Buffer<int> start(allocArray<int>(countOf(C) + 2, fn));
    for (int c = 1; c <= C; c++) {
        if (count[c] == 0) {
            std::fprintf(stderr, "For class %d\n", c);
            vekError("No available samples", fn);
        }
        // A large count can be rounded up on conversion to float; the min keeps the quota within
        // the class.
        quota[c] = std::min(static_cast<int>(static_cast<float>(count[c]) * perc), count[c]);
        start[c + 1] = start[c] + count[c];
    }
    Buffer<int> index(allocArray<int>(countOf(Z->nsamples), fn));
    Buffer<int> fill(allocArray<int>(countOf(C) + 1, fn));
    for (int s = 0; s < Z->nsamples; s++) {
        const int c = Z->sample[s].truelabel;
        index[start[c] + fill[c]++] = s;
    }

    vekSetStatus(Z, VEK_TEST);
    Buffer<int> skip(allocArray<int>(countOf(Z->nsamples), fn));
    // Every sample gets the same skip count, so none is favoured within its class.
    std::fill(skip.get(), skip.get() + Z->nsamples, 100);
    for (int c = 1; c <= C; c++) {
        // index and skip are offset together, so each lottery sees only its own class's slice.
        // Classes go in increasing order, which fixes the sequence of random draws.
        lottery(index.get() + start[c], skip.get() + start[c], count[c], quota[c],
                [Z](int s) { Z->sample[s].status = VEK_TRAIN; });
    }
    return vekUpdateNumbTrainSamples(Z);
}

extern "C" {

// ---- Random partitions ----

int vekSplitDatasetIntoRandomlyDataSetArray(vekDataSet *Z, int npartitions, vekDataSet ***Zs_out, bool copy_feats) {
    // Shuffles the sample indices and cuts them into consecutive slices, one per partition. With
    // copy_feats false the partitions point at Z's feature vectors, so Z's vectors must outlive
    // them. The caller receives the array through Zs_out, and npartitions is returned.
    const char *fn = "vekSplitDatasetIntoRandomlyDataSetArray";
    if (npartitions < 1) vekError("Number of partitions for dataset %d <= 0", fn, npartitions);
    if (Z == nullptr) vekError("Dataset to be splitted is NULL", fn);
    requireDataSet(Z, fn);
    requireArg(Zs_out, "Address of the partitions", fn);
    const int P = npartitions;
    const int n = Z->nsamples;
    const int nf = Z->nfeats;
    const int f = n / P;
    // The last partition absorbs the remainder: 10 samples in 3 partitions give 3, 3 and 4. With
    // more partitions than samples f is 0, and the last one holds everything.
    const int last = n - (P - 1) * f;

    // The guard holds the array while it is being filled; ownership passes to the caller only at
    // the end.
    vek::detail::DataSetArrayGuard parts{vekCreateDataSetArray(P), P, copy_feats};
    for (int p = 0; p < P; p++) {
        const int size = p < P - 1 ? f : last;
        vekDataSet *Zp =
            copy_feats ? vek::detail::newDataSetForCopy(size, nf, fn) : vekCreateDataSetWithoutFeatsVector(size, nf);
        parts.array[p] = Zp;
        vekCopyRefData(Zp, Z->ref_data, Z->ref_data_type);
        Zp->nclasses = Z->nclasses;
        Zp->ngroups = Z->ngroups;
    }
    Buffer<int> order(allocArray<int>(countOf(n), fn));
    for (int i = 0; i < n; i++) order[i] = i;
    // The only random step, done before the parallel loop so that the result does not depend on
    // the number of threads.
    vekShuffleIntArray(order.get(), n);

    auto fillPartition = [&](int p) {
        vekDataSet *Zp = parts.array[p];
        int ntrain = 0;
        for (int k = 0; k < Zp->nsamples; k++) {
            // Partition p reads order from p * f on. The slices do not overlap and each call
            // writes only to its own partition, so partitions can be filled concurrently.
            const vekSample &src = Z->sample[order[p * f + k]];
            vekSample &dst = copy_feats ? vek::detail::freshSample(Zp, k) : Zp->sample[k];
            if (!copy_feats) dst.feat = src.feat;
            vek::detail::copySampleInto(src, dst, nf);
            ntrain += (src.status & VEK_TRAIN) != 0;
        }
        Zp->ntrainsamples = ntrain;
    };
    // At most P - 1 threads are useful, since the loop has that many partitions; the inner max
    // keeps the limit at 1 when P is 1. The work estimate is computed in 64 bits and counts at
    // least one unit per sample.
    const int nt = std::min(vek::detail::threadsFor(static_cast<long long>(n) * std::max(nf, 1)), std::max(P - 1, 1));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int p = 0; p < P - 1; p++) fillPartition(p);
    // The last partition, whose size can differ from the others, is filled after the parallel loop
    // has finished.
    fillPartition(P - 1);

    *Zs_out = parts.array;
    // Detaches the array from the guard, as the caller now owns it.
    parts.array = nullptr;
    return P;
}

// ---- File sets ----

void vekSampleFileSet(vekFileSet *fs, const vekSampler *sampler, int iteration) {
    const char *fn = "vekSampleFileSet";
    vek::detail::requireFileSet(fs, fn);
    checkPlanUse(sampler, iteration, fs->n, fn);
    // Overwrites the whole status of each file, so any earlier flags there are lost.
    for (long i = 0; i < fs->n; i++) fs->files[i]->status = sampler->status[iteration][i];
}

// Selects the files that share at least one bit with status and copies them in their original
// order, leaving fs unchanged. The first pass counts them because the new set is created at its
// final size; both passes must use the same test.
vekFileSet *vekExtractFileSamples(const vekFileSet *fs, int status) {
    const char *fn = "vekExtractFileSamples";
    vek::detail::requireFileSet(fs, fn);
    long count = 0;
    for (long i = 0; i < fs->n; i++) count += (fs->files[i]->status & status) != 0;
    vekFileSet *out = vekCreateFileSet(count);
    long k = 0;
    for (long i = 0; i < fs->n; i++) {
        if ((fs->files[i]->status & status) != 0) out->files[k++] = vekCopyFile(fs->files[i]);
    }
    return out;
}

// Builds a one-iteration plan, marks the files of fs with it and extracts each half as copies.
// Method 0 draws at random and method 1 stratifies by file label. The statuses of fs stay changed
// after the call.
void vekSplitFileSetInTwo(vekFileSet *fs, int n_train, int method, vekFileSet **train_out, vekFileSet **test_out) {
    const char *fn = "vekSplitFileSetInTwo";
    vek::detail::requireFileSet(fs, fn);
    requireArg(train_out, "Address of the training file set", fn);
    requireArg(test_out, "Address of the test file set", fn);
    if (method != 0 && method != 1) vekError("Invalid sampling method chosen", fn);
    // Plans count samples in ints, so the file count must fit before it is narrowed.
    if (fs->n > INT_MAX) vekError("Too many files: %ld", fn, fs->n);
    const int n = static_cast<int>(fs->n);
    SamplerPtr plan;
    if (method == 0) {
        plan.reset(vekRandomSubsampling(n, 1, n_train));
    } else {
        // The labels are needed only while the plan is built; the plan keeps no pointer to them,
        // so they can be released at the end of this block.
        const IntArrayPtr labels(vekFileSetLabels(fs));
        plan.reset(vekStratifiedRandomSubsampling(labels->val, n, 1, n_train));
    }
    vekSampleFileSet(fs, plan.get(), 0);
    // Whatever *train_out held is destroyed first, so it must be initialised on entry. It must not
    // be fs, which is still read below; the same goes for *test_out.
    vekDestroyFileSet(train_out);
    *train_out = vekExtractFileSamples(fs, VEK_TRAIN);
    vekDestroyFileSet(test_out);
    *test_out = vekExtractFileSamples(fs, VEK_TEST);
}

} // extern "C"
