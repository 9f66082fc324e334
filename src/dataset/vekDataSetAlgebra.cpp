// New data sets out of existing ones: subsets by status, class, group or index range, removal of a
// class or of ambiguous samples, merges of two or many data sets (also through sampling plans),
// copies into a data set, concatenation of feature vectors, swaps between a training and a test
// set, and renaming of the files behind a file-set data set.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/detail/csv.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/distancerows.hpp"
#include "dataset/detail/selection.hpp"
#include "vekCSV.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekFileSet.h"
#include "vekMetrics.h"

namespace {

using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::copyFeatures;
using vek::detail::countOf;
using vek::detail::copySampleInto;
using vek::detail::DataSetPtr;
using vek::detail::freshSample;
using vek::detail::requireArg;
using vek::detail::requireDataSet;
using vek::detail::threadsFor;

// What a new data set takes over from its source besides the samples.
enum Inherit : unsigned {
    kDistance = 1, // vekArcWeight and function_number
    kAlpha = 2,    // the nfeats weights
    kFsp = 4,      // a deep copy of the feature-space parameters
    kRef = 8,      // a deep copy of the reference data
    // The union of the four flags above, 1 + 2 + 4 + 8. A further flag would take 16 and has to be
    // added here too, or the subsets that pass kAll would silently drop it.
    kAll = 15,
};

// Each flag is handled on its own, so callers can combine them freely and treat the remaining
// parts themselves. dst must be built for the same number of features as src, because the weights
// are copied with the source's nfeats.
void inherit(const vekDataSet *src, vekDataSet *dst, unsigned what) {
    if ((what & kDistance) != 0) {
        dst->vekArcWeight = src->vekArcWeight;
        dst->function_number = src->function_number;
    }
    if ((what & kAlpha) != 0) {
        // A source without weights must give a result without weights, so the array dst was
        // created with is freed instead of being left with values the source never had.
        if (src->alpha == nullptr) {
            std::free(dst->alpha);
            dst->alpha = nullptr;
        } else if (src->nfeats > 0) {
            std::memcpy(dst->alpha, src->alpha, sizeof(float) * countOf(src->nfeats));
        }
    }
    if ((what & kFsp) != 0) {
        // The struct assignment below overwrites whatever pointers dst->fsp holds, so they have to
        // be cleared first or their memory would be lost.
        vek::detail::clearFeatSpaceParam(&dst->fsp);
        dst->fsp = vekCopyFeatSpaceParam(src);
    }
    if ((what & kRef) != 0 && src->ref_data != nullptr) vekCopyRefData(dst, src->ref_data, src->ref_data_type);
}

// The status is a set of bits, so the test masks it: a sample marked VEK_TRAIN | VEK_SUPERVISED
// counts as a training sample, which a comparison for equality would miss.
int countTrain(const vekDataSet *Z) {
    int n = 0;
    for (int i = 0; i < Z->nsamples; i++) n += (Z->sample[i].status & VEK_TRAIN) != 0;
    return n;
}

// Destination k of a subset (a set from newDataSetForCopy) starts as a new sample and receives
// source pick[k], written by `write(src, dst, k)`, which also copies all the features; k in
// parallel.
template <typename Write>
void gather(const vekDataSet *Z, const int *pick, vekDataSet *out, Write write) {
    const int m = out->nsamples;
    // The cost estimate is made in long long because samples times features can pass the int
    // range. The constant keeps it above zero for sets without features: 1000 samples with 10
    // features count as 18000.
    const int nt = threadsFor(static_cast<long long>(m) * (std::max(Z->nfeats, 0) + 8));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    // Iteration k touches destination k alone, so no locking is needed. That holds only while
    // `write` changes nothing but its own dst.
    for (int k = 0; k < m; k++) write(Z->sample[pick[k]], freshSample(out, k), k);
}

// The indices of the samples that `take` accepts, in order.
template <typename Take>
Buffer<int> picked(const vekDataSet *Z, Take take, int *count, const char *function) {
    // Sized for the case that every sample is accepted; the entries past *count are not
    // meaningful. The scan runs in one thread, which is what keeps the indices ascending.
    Buffer<int> pick(allocArray<int>(countOf(Z->nsamples), function));
    int m = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        if (take(Z->sample[i])) pick[m++] = i;
    }
    *count = m;
    return pick;
}

// The sample's own id when the source has reference data, else its index in the new set.
inline int idRule(const vekDataSet *Z, const vekSample &src, int k) { return Z->ref_data != nullptr ? src.id : k; }

// A subset whose samples are written by `write`; null after `warning` when nothing is taken (a
// null warning gives an empty data set instead).
template <typename Take, typename Write>
vekDataSet *subset(const vekDataSet *Z, Take take, Write write, const char *function, DataSetPtr *out) {
    // When nothing is accepted, the result is a data set with zero samples, and the caller decides
    // what that means. *out owns the set; the returned pointer is only a view of it and must not
    // be freed.
    int m = 0;
    Buffer<int> pick = picked(Z, take, &m, function);
    out->reset(vek::detail::newDataSetForCopy(m, Z->nfeats, function));
    gather(Z, pick.get(), out->get(), write);
    return out->get();
}

// The class, group and object-class subsets: the samples `take` accepts, with their label, weight,
// features, true label (or `relabel` when it is not 0) and, with keep_group, group; status
// `status`; the id rule; distance, alpha, fsp and reference data copied. Null when nothing is
// taken.
template <typename Take>
DataSetPtr tagged(const vekDataSet *Z, Take take, unsigned int status, int relabel, bool keep_group,
                  const char *function) {
    DataSetPtr out;
    const int nf = Z->nfeats;
    // The lambda captures by value, so the workers in gather share no changing state. Without
    // keep_group the group stays as freshSample left it.
    subset(
        Z, take,
        [=](const vekSample &src, vekSample &dst, int k) {
            dst.truelabel = relabel != 0 ? relabel : src.truelabel;
            dst.label = src.label;
            if (keep_group) dst.group = src.group;
            dst.weight = src.weight;
            dst.status = status;
            dst.id = idRule(Z, src, k);
            copyFeatures(src, dst, nf);
        },
        function, &out);
    // Returning null lets the DataSetPtr destroy the empty set. Callers have to test for null
    // before they fill in nclasses and ngroups, which are not set here.
    if (out->nsamples == 0) return nullptr;
    inherit(Z, out.get(), kAll);
    return out;
}

// Copies (vekCopySample with features) of the samples whose true label is or is not `label`.
vekDataSet *byClass(const vekDataSet *Z, int label, bool same, const char *function) {
    DataSetPtr out;
    const int nf = Z->nfeats;
    // Comparing the match with `same` serves both directions. With label 2 and same = false, a
    // sample of class 3 gives false == false and is taken, while one of class 2 gives true ==
    // false and is left out.
    subset(
        Z, [label, same](const vekSample &s) { return (s.truelabel == label) == same; },
        [nf](const vekSample &src, vekSample &dst, int) { copySampleInto(src, dst, nf); }, function, &out);
    return out.release();
}

// Label 0 is refused along with labels above nclasses, since a sample without a class cannot stand
// for one. Code after this and the other vekError checks counts on the call not returning.
void checkClassArgument(const vekDataSet *Z, int label, const char *function) {
    if (label < 1 || label > Z->nclasses)
        vekError("Invalid class %d: the classes are 1..%d", function, label, Z->nclasses);
}

// Largest value of a sample field over the samples of Z (0 for none).
int largestOf(const vekDataSet *Z, int vekSample::*field) {
    int best = 0;
    // The search starts from the first sample's value and not from 0, so a field holding only
    // negative values gives a negative result: -3 and -1 give -1.
    for (int i = 0; i < Z->nsamples; i++) best = i == 0 ? Z->sample[i].*field : std::max(best, Z->sample[i].*field);
    return best;
}

// Number of distinct values of a sample field over the samples of Z.
int distinctOf(const vekDataSet *Z, int vekSample::*field, const char *function) {
    // Zero is counted like any other value: the labels 0, 2, 2, 5 give 3. A caller that does not
    // regard 0 as a class has to subtract it, as vekMergeDataSets does in its own count.
    Buffer<int> values(allocArray<int>(countOf(Z->nsamples), function));
    for (int i = 0; i < Z->nsamples; i++) values[i] = Z->sample[i].*field;
    int count = 0;
    Buffer<int> distinct = vek::detail::distinctValues(values.get(), Z->nsamples, &count, function);
    return count;
}

// The type tag has to be tested before the cast, because ref_data is an untyped pointer. Null
// therefore means either no reference data or data of another kind.
const vekFileSet *fileSetOf(const vekDataSet *Z) {
    return Z->ref_data != nullptr && Z->ref_data_type == VEK_REF_DATA_FILESET
               ? static_cast<const vekFileSet *>(Z->ref_data)
               : nullptr;
}

// File `index` of a data set's file set, which must exist and name a path.
const char *filePath(const vekFileSet *fs, long index, int sample, const char *function) {
    // The range is tested before the entry is read. Several callers ignore the returned path and
    // use the call purely as a check, so that a bad index is reported before any result is built.
    // `sample` serves the message only.
    if (index < 0 || index >= fs->n)
        vekError("Sample %d refers to file %ld, outside its file set of %ld files", function, sample, index, fs->n);
    if (fs->files[index] == nullptr || fs->files[index]->path == nullptr)
        vekError("File %ld of the File Set is NULL", function, index);
    return fs->files[index]->path;
}

vekFile *newFileFrom(const char *path) {
    // The path goes in as an argument of "%s" and not as the format itself; a percent sign in a
    // file name would otherwise be read as a conversion.
    vekFile *f = vekCreateFile("%s", path);
    vekUpdateDataSetFileInfo(f);
    return f;
}

// Used once the reference data has been rebuilt with entry k belonging to sample k. The old ids
// refer to positions in the source's reference data and would select wrong or absent entries in
// the new one.
void setIdsToIndices(vekDataSet *Z) {
    const int n = Z->nsamples;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int i = 0; i < n; i++) Z->sample[i].id = i;
}

} // namespace

// `rows` is the caller's promise that each source sample in the range has its features at its own
// row of src->data. Then the range is one contiguous block; otherwise the features are fetched
// through each sample's own pointer. Callers establish it with atOwnRow.
void vek::detail::copyFeatureRange(const vekDataSet *src, int begin, int count, vekDataSet *dst, int to, bool rows) {
    const int nf = src->nfeats;
    if (count <= 0 || nf <= 0) return;
    const long long work = static_cast<long long>(count) * nf;
    const int nt = threadsFor(work);
    if (!rows) {
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int k = 0; k < count; k++) copyFeatures(src->sample[begin + k], dst->sample[to + k], nf);
        return;
    }
    // The offset is computed in long long: starting at row 50000 with 50000 features is 2.5
    // billion floats, beyond a 32-bit int.
    const float *from = src->data->val + static_cast<long long>(begin) * nf;
    float *into = dst->data->val + static_cast<long long>(to) * nf;
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        // The team may be smaller than requested, so the shares are computed from the actual
        // thread count. With 10 floats and 3 threads they are 0..3, 3..6 and 6..10, end exclusive:
        // no gap, no overlap, and the remainder is absorbed.
        const int t = omp_get_thread_num(), T = omp_get_num_threads();
        const long long lo = work * t / T, hi = work * (t + 1) / T;
        // With more threads than floats some shares are empty, and those threads have nothing to
        // copy.
        if (hi > lo) std::memcpy(into + lo, from + lo, sizeof(float) * static_cast<std::size_t>(hi - lo));
    }
}

extern "C" {

// ---- Subsets ----

vekDataSet *vekExtractSamples(const vekDataSet *Z, unsigned int status) {
    const char *fn = "vekExtractSamples";
    requireDataSet(Z, fn);
    int m = 0;
    // One common bit is enough, so a mask combining several statuses takes the samples that have
    // at least one of them.
    Buffer<int> pick = picked(Z, [status](const vekSample &s) { return (s.status & status) != 0; }, &m, fn);
    if (m == 0) vekError("There are no samples from the desired status", fn);
    DataSetPtr out(vek::detail::newDataSetForCopy(m, Z->nfeats, fn));
    const int nf = Z->nfeats;
    gather(Z, pick.get(), out.get(), [Z, nf](const vekSample &src, vekSample &dst, int k) {
        // The id is written after the general copy so that idRule has the last word: with
        // reference data the id still points into the copy made by inherit below, without it the
        // samples are numbered 0..m-1.
        copySampleInto(src, dst, nf);
        dst.numberTimesChecked = src.numberTimesChecked;
        dst.id = idRule(Z, src, k);
    });
    // Class and group counts are carried over, not recounted, because the labels are not
    // renumbered: a class keeps its number even if none of its samples was taken.
    out->nclasses = Z->nclasses;
    out->ngroups = Z->ngroups;
    out->ntrainsamples = (status & VEK_TRAIN) != 0 ? m : 0;
    inherit(Z, out.get(), kAll);
    return out.release();
}

vekDataSet *vekExtractClass(const vekDataSet *Z, int truelabel) {
    const char *fn = "vekExtractClass";
    requireDataSet(Z, fn);
    if (Z->nclasses <= 1) vekError("It requires class information", fn);
    DataSetPtr out = tagged(Z, [truelabel](const vekSample &s) { return s.truelabel == truelabel; },
                            VEK_TRAIN | VEK_SUPERVISED, 0, true, fn);
    if (out == nullptr) {
        vekWarning("There are no samples from the desired class %d", fn, truelabel);
        return nullptr;
    }
    // The samples keep their true label, so the count is set to the highest label present and not
    // to 1. Extracting class 3 gives nclasses 3, and a label used as an index up to nclasses stays
    // in range.
    out->nclasses = truelabel;
    out->ngroups = Z->ngroups;
    return out.release();
}

vekDataSet *vekExtractGroup(const vekDataSet *Z, int group) {
    const char *fn = "vekExtractGroup";
    requireDataSet(Z, fn);
    if (Z->ngroups <= 0) vekError("It requires group information", fn);
    // The group is matched exactly and kept in the samples. For the same reason as in
    // vekExtractClass, ngroups becomes the group's number below: extracting group 4 gives ngroups
    // 4, not 1.
    DataSetPtr out = tagged(Z, [group](const vekSample &s) { return s.group == group; }, VEK_TRAIN, 0, true, fn);
    if (out == nullptr) {
        vekWarning("There are no samples from the desired group %d", fn, group);
        return nullptr;
    }
    out->nclasses = Z->nclasses;
    out->ngroups = group;
    return out.release();
}

vekDataSet *vekExtractObjectClasses(const vekDataSet *Z) {
    const char *fn = "vekExtractObjectClasses";
    requireDataSet(Z, fn);
    if (Z->nclasses <= 1) vekError("It requires class information", fn);
    // Class 1 and samples without a label are left out, and the remaining classes are merged into
    // label 2. True labels 0, 1, 2, 3 yield two samples, both labelled 2. The group is not carried
    // over, unlike in the two functions above.
    DataSetPtr out = tagged(Z, [](const vekSample &s) { return s.truelabel > 1; }, VEK_TRAIN, 2, false, fn);
    if (out == nullptr) {
        vekWarning("There are no samples from object classes", fn);
        return nullptr;
    }
    out->nclasses = 2;
    return out.release();
}

vekDataSet *vekExtractSamplesFromClass(const vekDataSet *Z, int label) {
    const char *fn = "vekExtractSamplesFromClass";
    requireDataSet(Z, fn);
    // The label is not checked against nclasses, and an unknown one gives an empty data set, not
    // null. Beyond the samples nothing is taken over here: distance function, weights,
    // feature-space parameters and reference data stay as in a new set.
    vekDataSet *out = byClass(Z, label, true, fn);
    out->nclasses = 1;
    return out;
}

vekDataSet *vekSelectNegativeSamples(const vekDataSet *Z, int label) {
    const char *fn = "vekSelectNegativeSamples";
    requireDataSet(Z, fn);
    checkClassArgument(Z, label, fn);
    DataSetPtr out(byClass(Z, label, false, fn));
    // Null when every sample belongs to the class, so callers have to test the result.
    // vekRemoveClassFromDataSet makes the same selection but returns the empty set.
    if (out->nsamples == 0) return nullptr;
    // The labels are not closed up. Taking class 2 out of 1..3 leaves labels 1 and 3 with nclasses
    // 2, so nclasses is here a count and not the largest label.
    out->nclasses = Z->nclasses - 1;
    std::printf("\n********************************\n");
    std::printf("- Zout: (nclasses, nsamples, nfeats): (%d, %d, %d)\n", out->nclasses, out->nsamples, out->nfeats);
    std::printf("********************************\n");
    return out.release();
}

vekDataSet *vekRemoveClassFromDataSet(const vekDataSet *Z, int label) {
    const char *fn = "vekRemoveClassFromDataSet";
    requireDataSet(Z, fn);
    checkClassArgument(Z, label, fn);
    DataSetPtr out(byClass(Z, label, false, fn));
    out->nclasses = Z->nclasses - 1;
    // The samples keep their status, and some of the removed ones may have been training samples,
    // so the count has to be taken again from what is left.
    vekUpdateNumbTrainSamples(out.get());
    vekSetDistanceFunction(out.get(), Z->function_number);
    // The distance was already set through its function number above, hence no kDistance here. The
    // feature-space parameters are left out as well, so the result does not carry the source's.
    inherit(Z, out.get(), kAlpha | kRef);
    return out.release();
}

vekDataSet *vekEliminateAmbiguousSamples(const vekDataSet *Z) {
    const char *fn = "vekEliminateAmbiguousSamples";
    requireDataSet(Z, fn);
    if (Z->nclasses <= 0) vekError("There is no class information", fn);
    // The set must have no training samples and unprocessed features, as the search below looks
    // for samples whose raw features coincide.
    if (Z->ntrainsamples != 0) vekError("It requires a testing dataset", fn);
    if (vekIsCentralizedDataSet(Z)) vekError("Features have been processed", fn);
    const int n = Z->nsamples;
    const vekDistanceTable *table = vekDist;
    if (table != nullptr) {
        // The installed table is read by sample position, row i and column j, so it has to span at
        // least n in both directions. A larger table is accepted, and its first n rows and columns
        // are taken to belong to these samples.
        if (table->nrows < n || table->ncols < n || (n > 0 && table->distance_table == nullptr))
            vekError("The installed distance table of %d x %d does not cover the %d samples", fn, table->nrows,
                     table->ncols, n);
    }

    // Every pair i < j of different true labels at distance 0 marks both. Each worker marks into
    // its own array; the arrays are ORed afterwards, so no mark depends on the schedule.
    std::unique_ptr<vek::detail::DistanceRows> rows;
    // Without an installed table the distances are computed row by row, which needs n floats per
    // thread and not a full n x n matrix.
    if (table == nullptr) rows = std::make_unique<vek::detail::DistanceRows>(Z, Z, fn);
    // For 100000 samples this is 4999950000 pairs, too many for a 32-bit int, hence the cast
    // before the multiplication.
    const long long pairs = static_cast<long long>(n) * (n - 1) / 2;
    const int nt = threadsFor(pairs * std::max(Z->nfeats, 1));
    const std::size_t scratch = rows ? rows->scratchSize() : 0;
    // One slice of n bytes for each thread. The loop below writes nothing but ones, so it depends
    // on the array starting out as zeros.
    Buffer<unsigned char> marks(allocArray<unsigned char>(countOf(n) * countOf(nt), fn));
    Buffer<float> distances(allocArray<float>(table == nullptr ? countOf(n) * countOf(nt) : 0, fn));
    Buffer<float> rowScratch(allocArray<float>(scratch * countOf(nt), fn));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 8)
    // Row i has n - 1 - i pairs left, so early rows cost far more than late ones. Small chunks
    // handed out on demand balance that, where equal fixed blocks would leave the last threads
    // idle.
    for (int i = 0; i < n - 1; i++) {
        const int t = omp_get_thread_num();
        unsigned char *mark = marks.get() + countOf(n) * t;
        const float *d;
        if (table != nullptr) {
            d = table->distance_table[i];
        } else {
            float *out = distances.get() + countOf(n) * t;
            // Only the part from column i + 1 on is requested, and the loop below reads d[j] for j
            // > i alone. The output and scratch slices belong to this thread, so rows computed at
            // the same time do not disturb each other.
            rows->row(i, i + 1, out, rowScratch.get() + scratch * t);
            d = out;
        }
        const int ti = Z->sample[i].truelabel;
        for (int j = i + 1; j < n; j++) {
            // Both samples of a conflicting pair are marked; neither label is preferred. With true
            // labels 1, 1, 2 at the same point, the pairs with the third sample mark all three.
            // Duplicates that agree on the label are kept.
            if (d[j] == 0.0f && Z->sample[j].truelabel != ti) {
                mark[i] = 1;
                mark[j] = 1;
            }
        }
    }
    // Slice 0 serves as the result, so the merging starts at thread 1. With a single thread there
    // is nothing to merge.
    for (int t = 1; t < nt; t++) {
        const unsigned char *mark = marks.get() + countOf(n) * t;
        for (int i = 0; i < n; i++) marks[i] |= mark[i];
    }

    int m = 0;
    Buffer<int> pick(allocArray<int>(countOf(n), fn));
    for (int i = 0; i < n; i++) {
        if (marks[i] == 0) pick[m++] = i;
    }
    DataSetPtr out(vek::detail::newDataSetForCopy(m, Z->nfeats, fn));
    const int nf = Z->nfeats;
    gather(Z, pick.get(), out.get(), [nf](const vekSample &src, vekSample &dst, int) {
        dst.truelabel = src.truelabel;
        dst.label = src.label;
        // The original id is kept without renumbering because the whole reference data is copied
        // below, and the ids go on pointing into it.
        dst.id = src.id;
        dst.weight = src.weight;
        dst.status = VEK_UNKNOWN;
        copyFeatures(src, dst, nf);
    });
    out->nclasses = largestOf(out.get(), &vekSample::truelabel);
    out->ngroups = largestOf(out.get(), &vekSample::label);
    inherit(Z, out.get(), kAll);
    // nclasses is now the largest label left, so the warning appears when the highest classes are
    // gone. Losing all of class 2 out of 1..3 leaves the count at 3 and passes without a warning.
    if (out->nclasses < Z->nclasses) vekWarning("Classes have been eliminated", fn);
    return out.release();
}

vekDataSet *vekExtractDataSet(const vekDataSet *Z, int begin, int end) {
    const char *fn = "vekExtractDataSet";
    requireDataSet(Z, fn);
    // Both ends are inclusive: [2, 5] takes four samples. An empty range is refused, since end <
    // begin is an error.
    if (begin < 0 || end >= Z->nsamples || end < begin)
        vekError("Invalid range [%d, %d]. Try a range in the interval [0, %d]", fn, begin, end, Z->nsamples - 1);
    const int m = end - begin + 1;
    const vekFileSet *fs = fileSetOf(Z);
    const bool csv = Z->ref_data != nullptr && Z->ref_data_type == VEK_REF_DATA_CSV;
    // Here sample i is paired with file or row i by position, not by its id, so the reference data
    // must reach at least as far as the last sample taken.
    if (fs != nullptr && end >= fs->n)
        vekError("Sample %d has no file: the file set holds %ld files", fn, end, fs->n);
    if (csv && end >= static_cast<const vekCSV *>(Z->ref_data)->nrows)
        vekError("Sample %d has no row: the table holds %ld rows", fn, end, static_cast<const vekCSV *>(Z->ref_data)->nrows);

    DataSetPtr out(vek::detail::newDataSetForCopy(m, Z->nfeats, fn));
    int ntrain = 0, away = 0;
    const int nt = threadsFor(static_cast<long long>(m) * 8);
#pragma omp parallel for num_threads(nt) if (nt > 1) reduction(+ : ntrain) reduction(| : away)
    // Besides copying the fields, the loop finds out whether any sample has its features away from
    // its own row. A single one sets `away`, and the features are then copied sample by sample and
    // not as one block.
    for (int k = 0; k < m; k++) {
        const vekSample &src = Z->sample[begin + k];
        vek::detail::copySampleFields(src, freshSample(out.get(), k));
        ntrain += (src.status & VEK_TRAIN) != 0;
        away |= !vek::detail::atOwnRow(Z, begin + k);
    }
    vek::detail::copyFeatureRange(Z, begin, m, out.get(), 0, away == 0);
    out->ntrainsamples = ntrain;
    // Both counts are taken from the extracted samples, so a class that does not occur in the
    // range no longer counts.
    out->nclasses = distinctOf(out.get(), &vekSample::truelabel, fn);
    out->ngroups = distinctOf(out.get(), &vekSample::group, fn);
    // The reference data is left out here because file sets and tables are cut down to the range
    // below, not copied whole.
    inherit(Z, out.get(), kDistance | kAlpha | kFsp);

    if (fs != nullptr) {
        vekFileSet *cut = vekCreateFileSet(m);
        // The new file set is attached before it is filled, so from here on it belongs to the data
        // set and needs no separate release.
        out->ref_data = cut;
        out->ref_data_type = VEK_REF_DATA_FILESET;
        for (int k = 0; k < m; k++) cut->files[k] = vekCreateFile("%s", filePath(fs, begin + k, begin + k, fn));
        setIdsToIndices(out.get());
    } else if (csv) {
        const auto *table = static_cast<const vekCSV *>(Z->ref_data);
        // Cells as a copied table has them: 4096 bytes, or the text's own length when longer.
        vekCSV *cut = vek::detail::createCSVCells(
            m, table->ncols, [&](long r, long c) { return vek::detail::copiedCellRoom(table->data[begin + r][c]); }, fn);
        out->ref_data = cut;
        out->ref_data_type = VEK_REF_DATA_CSV;
        for (int k = 0; k < m; k++) {
            // strcpy has room because each cell was sized from the very text copied into it. Row k
            // of the cut is row begin + k of the table, which is why the ids become positions
            // afterwards.
            for (long c = 0; c < table->ncols; c++) std::strcpy(cut->data[k][c], table->data[begin + k][c]);
        }
        setIdsToIndices(out.get());
    } else {
        // Reference data of any other kind is copied whole, and the ids are therefore not
        // renumbered.
        inherit(Z, out.get(), kRef);
    }
    return out.release();
}

void vekSplitDataSetAt(const vekDataSet *Z, int sample_idx, vekDataSet **Z1, vekDataSet **Z2) {
    const char *fn = "vekSplitDataSetAt";
    requireDataSet(Z, fn);
    // sample_idx becomes the first sample of Z2: with 10 samples and index 4 the parts are 0..3
    // and 4..9. The limits keep both parts non-empty, as vekExtractDataSet demands. Both results
    // belong to the caller.
    if (sample_idx < 1 || sample_idx > Z->nsamples - 1)
        vekError("Invalid sample idx for splitting: %d... Try one in [1, nsamples-1]", fn, sample_idx);
    if (Z1 == nullptr) vekError("First split dataset's referece Z1 is NULL", fn);
    if (Z2 == nullptr) vekError("First split dataset's referece Z2 is NULL", fn);
    *Z1 = vekExtractDataSet(Z, 0, sample_idx - 1);
    *Z2 = vekExtractDataSet(Z, sample_idx, Z->nsamples - 1);
}

// ---- Merges ----

vekDataSet *vekMergeDataSets(const vekDataSet *Z1, const vekDataSet *Z2) {
    const char *fn = "vekMergeDataSets";
    if (Z1 == nullptr && Z2 == nullptr) vekError("Z1 and Z2 are NULL", fn);
    // With one side missing the result is still a new data set, so the caller owns it in every
    // case and the input is left alone.
    if (Z1 == nullptr || Z2 == nullptr) {
        const vekDataSet *Z = Z1 != nullptr ? Z1 : Z2;
        requireDataSet(Z, fn);
        return vekCopyDataSet(Z, true);
    }
    requireDataSet(Z1, fn);
    requireDataSet(Z2, fn);
    if (Z1->nfeats != Z2->nfeats) vekError("Number of features is different between Z1 and Z2", fn);
    // The result can carry one arc-weight function only, and it is taken from Z1, so the two have
    // to agree.
    if (Z1->vekArcWeight != Z2->vekArcWeight) vekError("vekArcWeight is different between Z1 and Z2", fn);
    const bool c1 = vekIsCentralizedDataSet(Z1);
    if (c1 != vekIsCentralizedDataSet(Z2))
        vekError("One of the datasets is standardized and the other is not, merging the datasets is not possible", fn);
    if (c1) {
        const vekFeatSpaceParam &f1 = Z1->fsp, &f2 = Z2->fsp;
        // The means must match. Standard deviations are compared when both sets have them; if one
        // is absent, that alone does not prevent the merge. The lengths are compared first, so
        // that the arrays are not read past their end.
        const bool same = f1.nfeats == f2.nfeats && vekCompareFloatArrays(f1.mean, f2.mean, f1.nfeats) &&
                          (f1.stdev == nullptr || f2.stdev == nullptr ||
                           vekCompareFloatArrays(f1.stdev, f2.stdev, f1.nfeats));
        if (!same)
            vekError("Both datasets are standardized, but their FSP params are different (mean/stdev), merging the "
                     "datasets is not possible",
                     fn);
    }
    // Reference data of two kinds cannot be merged into one: file sets and CSV tables only with
    // their own kind.
    const bool mergeable = (Z1->ref_data_type == VEK_REF_DATA_FILESET || Z1->ref_data_type == VEK_REF_DATA_CSV) &&
                           Z1->ref_data != nullptr && Z2->ref_data != nullptr &&
                           Z2->ref_data_type == Z1->ref_data_type;
    // An identical pointer passes, which includes both being null. Different pointers pass only
    // for two file sets or two CSV tables.
    if (Z1->ref_data != Z2->ref_data && !mergeable)
        vekError("Data sets must have the same reference data or both be NULL or both be VEK_REF_DATA_FILESET or "
                 "VEK_REF_DATA_CSV",
                 fn);
    const long long total = static_cast<long long>(Z1->nsamples) + Z2->nsamples;
    if (total > INT_MAX) vekError("Too many samples: %lld", fn, total);

    const int n1 = Z1->nsamples;
    const int n = static_cast<int>(total);
    const int nf = Z1->nfeats;
    DataSetPtr out(vek::detail::newDataSetForCopy(n, nf, fn));
    Buffer<int> labels(allocArray<int>(countOf(n), fn));
    int ntrain = 0, away1 = 0, away2 = 0;
    const int nt = threadsFor(static_cast<long long>(n) * 8);
#pragma omp parallel for num_threads(nt) if (nt > 1) reduction(+ : ntrain) reduction(| : away1, away2)
    for (int k = 0; k < n; k++) {
        const bool first = k < n1;
        const vekSample &src = first ? Z1->sample[k] : Z2->sample[k - n1];
        vek::detail::copySampleFields(src, freshSample(out.get(), k));
        ntrain += (src.status & VEK_TRAIN) != 0;
        labels[k] = src.truelabel;
        // The two sources are tracked apart, so stray features in one do not cost the other its
        // block copy.
        if (first) {
            away1 |= !vek::detail::atOwnRow(Z1, k);
        } else {
            away2 |= !vek::detail::atOwnRow(Z2, k - n1);
        }
    }
    vek::detail::copyFeatureRange(Z1, 0, n1, out.get(), 0, away1 == 0);
    vek::detail::copyFeatureRange(Z2, 0, Z2->nsamples, out.get(), n1, away2 == 0);
    out->ntrainsamples = ntrain;
    // The maximum, not the sum, since group numbers are not shifted: group 3 of Z1 and group 3 of
    // Z2 are one group in the result.
    out->ngroups = std::max(Z1->ngroups, Z2->ngroups);
    inherit(Z1, out.get(), kDistance | kAlpha | kFsp);

    int nlabels = 0;
    Buffer<int> distinct = vek::detail::distinctValues(labels.get(), n, &nlabels, fn);
    // Label 0 means no class and is not counted: the labels 0, 1, 3 give 3 - 1 = 2. The binary
    // search depends on distinctValues returning its values in ascending order.
    out->nclasses = nlabels - (std::binary_search(distinct.get(), distinct.get() + nlabels, 0) ? 1 : 0);

    if (mergeable && Z1->ref_data_type == VEK_REF_DATA_FILESET) {
        out->ref_data = vekMergeFileSet(static_cast<const vekFileSet *>(Z1->ref_data),
                                        static_cast<const vekFileSet *>(Z2->ref_data));
        out->ref_data_type = VEK_REF_DATA_FILESET;
        // Making each id its position counts on the merged file set holding Z1's files followed by
        // Z2's, one for each sample and in sample order. The CSV branch below rests on the same
        // assumption.
        setIdsToIndices(out.get());
    } else if (mergeable) {
        out->ref_data = vekMergeCSVs(static_cast<const vekCSV *>(Z1->ref_data), static_cast<const vekCSV *>(Z2->ref_data));
        out->ref_data_type = VEK_REF_DATA_CSV;
        setIdsToIndices(out.get());
    } else if (Z1->ref_data != nullptr) {
        // Reached when both sets share the same reference data and it is not merged. The ids still
        // refer to it and are not renumbered.
        vekSetRefData(out.get(), Z1->ref_data, Z1->ref_data_type);
    }
    return out.release();
}

void vekMergeDataSetsInPlace(vekDataSet **Z1, const vekDataSet *Z2) {
    const char *fn = "vekMergeDataSetsInPlace";
    requireArg(Z1, "Address of Z1", fn);
    if (*Z1 == nullptr) {
        requireDataSet(Z2, fn);
        *Z1 = vekCopyDataSet(Z2, true);
        return;
    }
    // The merged set is complete before the old one is destroyed, because the merge reads *Z1. A
    // null Z2 simply replaces *Z1 by a copy of itself.
    vekDataSet *merged = vekMergeDataSets(*Z1, Z2);
    vekDestroyDataSet(Z1);
    *Z1 = merged;
}

// Null entries are skipped. Without copy_feats the new samples borrow the feature pointers of the
// sources, so the sources must outlive the result and a change to their features shows in it.
vekDataSet *vekMergeDataSetArray(vekDataSet *const *Zs, int n_datasets, bool copy_feats) {
    const char *fn = "vekMergeDataSetArray";
    if (Zs == nullptr) vekError("Array of Datasets is NULL", fn);
    if (n_datasets <= 0) vekError("Number of Datasets %d is <= 0", fn, n_datasets);
    const int first = vekGetFirstDataSetIndexFromArray(Zs, n_datasets);
    if (first < 0) vekError("All datasets from array are NULL", fn);
    for (int i = first; i < n_datasets; i++) {
        if (Zs[i] != nullptr) requireDataSet(Zs[i], fn);
    }
    const int total = vekGetTotalNumberOfSamplesFromDataSets(Zs, n_datasets);
    const int nf = Zs[first]->nfeats;
    // The first non-null set decides. If it has a file set, the others need one too; if not, the
    // result gets no reference data, whatever the others hold.
    const bool files = fileSetOf(Zs[first]) != nullptr;
    if (files) {
        // Every sample's file is looked up by its id in its own data set's file set.
        for (int i = first; i < n_datasets; i++) {
            if (Zs[i] == nullptr) continue;
            const vekFileSet *fs = fileSetOf(Zs[i]);
            if (fs == nullptr) vekError("Data set %d has no file set as reference data", fn, i);
            for (int s = 0; s < Zs[i]->nsamples; s++) filePath(fs, Zs[i]->sample[s].id, s, fn);
        }
    }

    DataSetPtr out(copy_feats ? vek::detail::newDataSetForCopy(total, nf, fn) : vekCreateDataSetWithoutFeatsVector(total, nf));
    int offset = 0;
    for (int i = first; i < n_datasets; i++) {
        const vekDataSet *Z = Zs[i];
        if (Z == nullptr) continue;
        const int m = Z->nsamples;
        int away = 0;
        const int nt = threadsFor(static_cast<long long>(m) * 8);
#pragma omp parallel for num_threads(nt) if (nt > 1) reduction(| : away)
        for (int s = 0; s < m; s++) {
            vekSample &dst = copy_feats ? freshSample(out.get(), offset + s) : out->sample[offset + s];
            if (!copy_feats) dst.feat = Z->sample[s].feat;
            vek::detail::copySampleFields(Z->sample[s], dst);
            // The id becomes the position in the merged set. The file loop below walks the data
            // sets and samples in the same order, so file k belongs to sample k.
            dst.id = offset + s;
            away |= !vek::detail::atOwnRow(Z, s);
        }
        if (copy_feats) vek::detail::copyFeatureRange(Z, 0, m, out.get(), offset, away == 0);
        out->nclasses = std::max(out->nclasses, Z->nclasses);
        out->ngroups = std::max(out->ngroups, Z->ngroups);
        offset += m;
    }
    out->ntrainsamples = countTrain(out.get());

    if (files) {
        vekFileSet *merged = vekCreateFileSet(total);
        out->ref_data = merged;
        out->ref_data_type = VEK_REF_DATA_FILESET;
        long k = 0;
        for (int i = first; i < n_datasets; i++) {
            if (Zs[i] == nullptr) continue;
            const vekFileSet *fs = fileSetOf(Zs[i]);
            // The source file is chosen by the sample's id, not by its position s, since a source
            // may be a subset whose ids point into a larger file set. The ids were checked above,
            // before anything was built.
            for (int s = 0; s < Zs[i]->nsamples; s++) merged->files[k++] = newFileFrom(fs->files[Zs[i]->sample[s].id]->path);
        }
    }
    return out.release();
}

vekDataSet *vekMergeDataSetArrayBySampling(vekDataSet *const *Zs, int n_datasets, vekSampler *const *samplers,
                                           bool copy_feats) {
    const char *fn = "vekMergeDataSetArrayBySampling";
    if (Zs == nullptr) vekError("Array of Datasets is NULL", fn);
    if (n_datasets <= 0) vekError("Number of Datasets %d is <= 0", fn, n_datasets);
    if (samplers == nullptr) vekError("Array of Samplers is NULL", fn);
    const int first = vekGetFirstDataSetIndexFromArray(Zs, n_datasets);
    if (first < 0) vekError("All datasets from array are NULL", fn);
    const int nf = Zs[first]->nfeats;
    // The first pass validates and counts, the second fills. Both must apply the same test to the
    // sampler row, or the second would run past the samples allocated here.
    long long total = 0;
    for (int i = first; i < n_datasets; i++) {
        const vekDataSet *Z = Zs[i];
        if (Z == nullptr) continue;
        requireDataSet(Z, fn);
        vek::detail::requireSampler(samplers[i], fn);
        if (Z->nfeats != nf) vekError("Datasets with different number of feats: %d, %d", fn, nf, Z->nfeats);
        if (Z->nsamples != samplers[i]->nsamples)
            vekError("DataSet %d has different number of samples from its sampler: %d != %d", fn, i, Z->nsamples,
                     samplers[i]->nsamples);
        if (samplers[i]->niters < 1) vekError("Invalid iteration.", fn);
        // Only the first iteration of each sampling plan is used; further iterations are ignored.
        // The plan stores its marks as char, so VEK_TRAIN is cast to char for the comparison.
        const char *row = samplers[i]->status[0];
        for (int s = 0; s < Z->nsamples; s++) total += row[s] == static_cast<char>(VEK_TRAIN);
    }
    if (total > INT_MAX) vekError("Too many samples: %lld", fn, total);

    DataSetPtr out(copy_feats ? vek::detail::newDataSetForCopy(static_cast<int>(total), nf, fn)
                              : vekCreateDataSetWithoutFeatsVector(static_cast<int>(total), nf));
    int k = 0;
    for (int i = first; i < n_datasets; i++) {
        const vekDataSet *Z = Zs[i];
        if (Z == nullptr) continue;
        const char *row = samplers[i]->status[0];
        for (int s = 0; s < Z->nsamples; s++) {
            if (row[s] != static_cast<char>(VEK_TRAIN)) continue;
            vekSample &dst = copy_feats ? freshSample(out.get(), k) : out->sample[k];
            k++;
            if (!copy_feats) dst.feat = Z->sample[s].feat;
            copySampleInto(Z->sample[s], dst, nf);
        }
    }
    // Sampling can drop whole classes or groups, so both numbers are taken from the samples that
    // were really chosen. The training count goes by the samples' status fields and not by the
    // sampler's marks.
    out->nclasses = distinctOf(out.get(), &vekSample::truelabel, fn);
    out->ngroups = distinctOf(out.get(), &vekSample::group, fn);
    out->ntrainsamples = countTrain(out.get());
    vekIsThereTrueLabelOrGroupZero(out.get(), fn);
    return out.release();
}

void vekCopyDataSetToDataSet(const vekDataSet *Zsrc, vekDataSet *Zdst, int begin) {
    const char *fn = "vekCopyDataSetToDataSet";
    if (Zdst == nullptr) vekError("The destination dataset is NULL", fn);
    requireDataSet(Zdst, fn);
    requireDataSet(Zsrc, fn);
    if (begin < 0) vekError("Invalid first index %d", fn, begin);
    // The sum is made in long long so that a large `begin` cannot wrap around and pass. With 10
    // places and begin 6, at most 4 samples fit.
    if (static_cast<long long>(Zdst->nsamples) < static_cast<long long>(begin) + Zsrc->nsamples)
        vekError("The destination dataset does not have the capacity to receive the source dataset", fn);
    if (Zsrc->nfeats != Zdst->nfeats)
        vekError("The source and destination datasets must have the same number of features", fn);
    if (Zsrc->nclasses != Zdst->nclasses)
        vekError("The source and destination datasets must have the same number of classes", fn);
    if (Zsrc->ngroups != Zdst->ngroups)
        vekError("The source and destination datasets must have the same number of groups", fn);
    const vekFileSet *srcFiles = fileSetOf(Zsrc);
    if (srcFiles != nullptr) {
        if (Zdst->ref_data != nullptr && Zdst->ref_data_type != VEK_REF_DATA_FILESET)
            vekError("The destination dataset's reference data is not a file set", fn);
        const auto *dstFiles = static_cast<const vekFileSet *>(Zdst->ref_data);
        if (dstFiles != nullptr && dstFiles->n < Zdst->nsamples)
            vekError("The destination dataset's file set holds %ld files for %d samples", fn, dstFiles->n,
                     Zdst->nsamples);
        // All source files are checked before the first write, so a bad id is reported while the
        // destination is still unchanged.
        for (int i = 0; i < Zsrc->nsamples; i++) filePath(srcFiles, Zsrc->sample[i].id, i, fn);
    }

    // A destination without a matrix of its own may hold feature pointers borrowed from other data
    // sets, as vekMergeDataSetArray makes them without copy_feats. Writing through those would
    // change the other sets, so it gets its own matrix first.
    if (Zdst->data == nullptr) vek::detail::ownFeatureMatrix(Zdst, fn);
    if (srcFiles != nullptr && Zdst->ref_data == nullptr) {
        // The file set gets a slot for every destination sample, but only those from begin on that
        // match a source sample are filled below.
        Zdst->ref_data = vekCreateFileSet(Zdst->nsamples);
        Zdst->ref_data_type = VEK_REF_DATA_FILESET;
    }
    const int nf = Zsrc->nfeats;
    for (int i = 0; i < Zsrc->nsamples; i++) copySampleInto(Zsrc->sample[i], Zdst->sample[begin + i], nf);
    if (srcFiles != nullptr) {
        auto *dstFiles = static_cast<vekFileSet *>(Zdst->ref_data);
        for (int i = 0; i < Zsrc->nsamples; i++) {
            // The new file is made before the old one is destroyed, so the path can still be read
            // even if both entries are the same file.
            vekFile *file = newFileFrom(srcFiles->files[Zsrc->sample[i].id]->path);
            vekDestroyFile(&dstFiles->files[begin + i]);
            dstFiles->files[begin + i] = file;
        }
    }
    vekUpdateNumbTrainSamples(Zdst);
    // The ids of the whole destination become positions, also outside the copied range, because
    // the files were stored by position above.
    setIdsToIndices(Zdst);
}

vekDataSet *vekConcatDatasetFeatures(vekDataSet *const *Zs, int n) {
    const char *fn = "vekConcatDatasetFeatures";
    if (n < 1) return nullptr;
    requireArg(Zs, "Array of Datasets", fn);
    long long nfeats = 0;
    for (int i = 0; i < n; i++) {
        if (Zs[i] == nullptr) vekError("Dataset %d is NULL", fn, i);
        requireDataSet(Zs[i], fn);
        // Sample s of the result joins the features of sample s of each set, so the sets must have
        // equal length and the same order; the order is not checked. Sets with 3 and 5 features
        // give 8. Labels, ids and status are not taken over.
        if (Zs[i]->nsamples != Zs[0]->nsamples) vekError("Incompatible datasets.", fn);
        nfeats += Zs[i]->nfeats;
    }
    if (nfeats > INT_MAX) vekError("Too many features: %lld", fn, nfeats);
    const int m = Zs[0]->nsamples;
    DataSetPtr out(vek::detail::newDataSetForCopy(m, static_cast<int>(nfeats), fn));
    const int nt = threadsFor(static_cast<long long>(m) * nfeats);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int s = 0; s < m; s++) {
        float *dst = freshSample(out.get(), s).feat;
        for (int i = 0; i < n; i++) {
            const float *src = Zs[i]->sample[s].feat;
            const std::size_t bytes = sizeof(float) * countOf(Zs[i]->nfeats);
            // Missing features are written as zeros and not skipped, so that each set's features
            // keep the same columns in all samples.
            if (src != nullptr) {
                std::memcpy(dst, src, bytes);
            } else if (bytes > 0) {
                std::memset(dst, 0, bytes);
            }
            // The write position moves on by the same clamped count that went into the copy, so
            // the next set starts right behind this one.
            dst += std::max(Zs[i]->nfeats, 0);
        }
    }
    return out.release();
}

// ---- Swaps ----

void vekSwitchSamples(vekSample *s1, vekSample *s2, int nfeats) {
    const char *fn = "vekSwitchSamples";
    requireArg(s1, "Sample", fn);
    requireArg(s2, "Sample", fn);
    if (s1 == s2) return;
    // Besides the features, the five fields below change places; any other field, such as the
    // group, stays with its slot.
    std::swap(s1->id, s2->id);
    std::swap(s1->truelabel, s2->truelabel);
    std::swap(s1->label, s2->label);
    std::swap(s1->status, s2->status);
    std::swap(s1->weight, s2->weight);
    if (nfeats > 0) {
        if (s1->feat == nullptr || s2->feat == nullptr) vekError("Sample without features", fn);
        // The values are exchanged, not the pointers. Each sample thus keeps its own row in its
        // data set's matrix, on which the block copy in copyFeatureRange relies and which keeps
        // ownership of the memory unchanged.
        std::swap_ranges(s1->feat, s1->feat + nfeats, s2->feat);
    }
}

void vekSwitchNotSVsPerErrorSamples(vekDataSet *Ztrain, vekDataSet *Ztest, int *not_svs, int n_not_svs,
                                    const int *errors, int n_errors) {
    const char *fn = "vekSwitchNotSVsPerErrorSamples";
    requireDataSet(Ztrain, fn);
    requireDataSet(Ztest, fn);
    if (Ztrain->nfeats != Ztest->nfeats) vekError("Ztrain->nfeats != Ztest->nfeats", fn);
    // The shorter list limits the exchange: 5 errors and 3 candidates give 3 switches. Negative
    // counts give none.
    const int pairs = std::max(0, std::min(n_errors, n_not_svs));
    if (pairs > 0) {
        requireArg(not_svs, "Array of non-support vectors", fn);
        requireArg(errors, "Array of errors", fn);
    }
    // Every candidate is checked, since the lottery may draw any of them, while only the first
    // `pairs` errors are ever used. Checking first means no sample has been switched when a bad
    // index is reported.
    for (int k = 0; k < std::max(n_not_svs, 0) && pairs > 0; k++) {
        if (not_svs[k] < 0 || not_svs[k] >= Ztrain->nsamples)
            vekError("Training sample %d is outside 0..%d", fn, not_svs[k], Ztrain->nsamples - 1);
    }
    for (int j = 0; j < pairs; j++) {
        if (errors[j] < 0 || errors[j] >= Ztest->nsamples)
            vekError("Test sample %d is outside 0..%d", fn, errors[j], Ztest->nsamples - 1);
    }
    // A candidate is switched at its 101st draw, and moves to the end of the candidates left.
    Buffer<int> counter(allocArray<int>(countOf(n_not_svs), fn));
    std::fill(counter.get(), counter.get() + std::max(n_not_svs, 0), 100);
    int j = 0;
    // The lottery picks the training samples, but the errors are taken in their given order, the
    // j-th chosen candidate against errors[j]. It must call back at most `pairs` times to stay
    // within the checked errors. The caller's not_svs array is reordered on the way.
    vek::detail::lottery(not_svs, counter.get(), n_not_svs, pairs, [&](int candidate) {
        vekSwitchSamples(&Ztrain->sample[candidate], &Ztest->sample[errors[j]], Ztrain->nfeats);
        j++;
    });
}

vekDataSet *vekUpdateFileSetBaseNameFromDataset(const vekDataSet *Z, const char *new_dir, const char *suffix) {
    const char *fn = "vekUpdateFileSetBaseNameFromDataset";
    if (Z == nullptr) vekError("Dataset is empty", fn);
    requireDataSet(Z, fn);
    if (fileSetOf(Z) == nullptr) vekError("Invalid reference data", fn);
    requireArg(new_dir, "New directory", fn);
    requireArg(suffix, "Suffix", fn);
    // The renaming is done on a copy, and the old paths are freed there, so it depends on the copy
    // having file entries of its own and not sharing them with Z. The files on disk are not
    // touched.
    DataSetPtr out(vekCopyDataSet(Z, true));
    auto *fs = static_cast<vekFileSet *>(out->ref_data);
    for (long i = 0; i < fs->n; i++) {
        if (fs->files[i] == nullptr || fs->files[i]->path == nullptr)
            vekError("File %ld of the File Set is NULL", fn, i);
        char *name = vekFilename(fs->files[i]->path, suffix);
        // The parts are joined as they are, with no separator added, so new_dir has to end in one:
        // "out/", "a" and ".png" give "out/a.png". The name must be taken from the old path before
        // that is freed below.
        const std::string path = std::string(new_dir) + name + suffix;
        std::free(name);
        // The path is kept as a plain C string that can be released with std::free, as the old one
        // is here; the extra byte holds the terminator.
        char *copy = allocArray<char>(path.size() + 1, fn);
        std::memcpy(copy, path.c_str(), path.size() + 1);
        std::free(fs->files[i]->path);
        fs->files[i]->path = copy;
    }
    return out.release();
}

} // extern "C"
