// Data sets made from seeds, labels moved between seeds, clusters and samples, outliers conquered
// by a minimax-path forest, and one sample compared with a data set's samples and groups.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <memory>

#include "dataset/detail/checks.hpp"
#include "image/detail/checks.hpp"
#include "core/detail/csv.hpp"
#include "core/detail/files.hpp"
#include "core/detail/format.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/records.hpp"
#include "dataset/detail/dataset.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekAdjacency.h"
#include "vekClustering.h"
#include "vekCSV.h"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekDistanceFunctions.h"
#include "vekFile.h"
#include "vekFileSet.h"
#include "vekHeap.h"
#include "vekImage.h"
#include "vekSeeds.h"
#include "vekSort.h"

namespace {

using vek::detail::AdjRelPtr;
using vek::detail::Buffer;
using vek::detail::CSVPtr;
using vek::detail::DataSetPtr;
using vek::detail::FHeapPtr;
using vek::detail::FileSetPtr;
using vek::detail::FloatArrayPtr;
using vek::detail::ImagePtr;
using vek::detail::IntArrayPtr;
using vek::detail::LabeledSetPtr;
using vek::detail::MImagePtr;

// The m bands of every voxel of A around voxel p, displacement by displacement (origin first);
// displacements that leave the image keep the zeros the row starts with.
void gatherAround(const vekMImage *mimg, const vek::detail::Neighborhood &nb, int p, float *row) {
    // The caller's row must have room for featureCount floats. A displacement's place in it is
    // fixed by its index: with 3 bands, displacement 2 fills entries 6 to 8 whether or not
    // displacement 1 fell inside the image, so features of different samples stay comparable.
    const int m = static_cast<int>(mimg->m);
    nb.forEach(p, [&](int q, int i) {
        const float *src = mimg->val[q];
        float *dst = row + static_cast<long>(i) * m;
        for (int b = 0; b < m; b++) dst[b] = src[b];
    });
}

// Asks for the origin to be visited too, because gatherAround has to store the bands of the voxel
// itself as well as those of its neighbours.
vek::detail::Neighborhood neighborhoodOver(const vekAdjRel *A, const vekMImage *mimg, const char *function) {
    return vek::detail::Neighborhood(A, mimg->xsize, mimg->ysize, mimg->zsize, function,
                                     vek::detail::Origin::kVisit);
}

// Length of the row that gatherAround fills: 3 bands and 9 displacements give 27. The product is
// formed in 64 bits and tested before it is narrowed, so an oversized request is reported rather
// than wrapped to a small or negative count.
int featureCount(const vekMImage *mimg, const vekAdjRel *A, const char *function) {
    const long long nfeats = static_cast<long long>(mimg->m) * A->n;
    if (nfeats > INT_MAX) vekError("Cannot allocate memory space", function);
    return static_cast<int>(nfeats);
}

void formatPath(vek::detail::PathBuffer &buf, const char *function, const char *format, ...) {
    VEK_FORMAT_PATH(buf, function, format);
}

// Distance between samples p and q as the forest and graph code read it: from the installed table
// when there is one, else the set's own function with its weights.
float sampleDistance(const vekDataSet *Z, int p, int q) {
    // The table is indexed by sample position, so an installed table has to be built over the same
    // samples in the same order as Z. While it is installed, the set's own function and weights
    // have no influence.
    if (vekDist != nullptr) return vekDist->distance_table[p][q];
    return Z->vekArcWeight(Z->sample[p].feat, Z->sample[q].feat, Z->alpha, Z->nfeats);
}

} // namespace

// Makes one training sample per seed, in list order, with the bands around the seed voxel as
// features. The seeds are checked against the image size first, because gatherAround uses them as
// voxel indices without a test of its own. The caller owns the returned set.
vekDataSet *vekDataSetFromLabeledSet(const vekLabeledSet *S, const vekMImage *input, const vekAdjRel *A) {
    const char *fn = "vekDataSetFromLabeledSet";
    vek::detail::requireMImage(input, fn);
    vek::detail::requireAdjRel(A, fn);
    vek::detail::checkElements(S, static_cast<int>(input->n), fn);
    const int nfeats = featureCount(input, A, fn);
    DataSetPtr Z(vekCreateDataSet(vekLabeledSetSize(S), nfeats));
    const auto nb = neighborhoodOver(A, input, fn);
    int k = 0;
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next, k++) {
        vekSample &smp = Z->sample[k];
        smp.label = s->label;
        // True label 0 means unlabelled, so a seed of label 0 is put in class 1. Seeds labelled 0,
        // 1 and 2 get true labels 1, 1 and 2, while the raw value stays in label.
        smp.truelabel = s->label == 0 ? 1 : s->label;
        smp.id = s->elem;
        // The class count follows the largest true label, not the number of distinct ones: seeds
        // labelled 1 and 5 give 5.
        Z->nclasses = std::max(Z->nclasses, smp.truelabel);
        gatherAround(input, nb, s->elem, smp.feat);
    }
    vekSetStatus(Z.get(), VEK_TRAIN);
    vekAddStatus(Z.get(), VEK_SUPERVISED);
    return Z.release();
}

// Works in two passes over the seed files. The first counts seeds and compares band counts, so
// that the set can be allocated once at its full size; the second reads each pair again and fills
// the samples. Images are reopened instead of kept, so one image at a time is in memory. The
// caller owns the returned set.
vekDataSet *vekDataSetFromAllSeeds(const char *markers_dir, const char *mimages_dir, const vekAdjRel *A) {
    const char *fn = "vekDataSetFromAllSeeds";
    vek::detail::requireArg(markers_dir, "Markers directory", fn);
    vek::detail::requireArg(mimages_dir, "Multiband images directory", fn);
    vek::detail::requireAdjRel(A, fn);
    const FileSetPtr files(vekLoadFileSetFromDirBySuffix(markers_dir, "-seeds.txt", 1));
    const long nfiles = files->n;
    vek::detail::PathBuffer path;

    // Opens file i's image and seeds (the image path formatted into `path`).
    auto open = [&](long i, MImagePtr &mimg, LabeledSetPtr &seeds) {
        // The pairing is by name: markers in a-seeds.txt belong to the image a.mimg in the other
        // directory.
        const Buffer<char> base(vekFilename(files->files[i]->path, "-seeds.txt"));
        formatPath(path, fn, "%s/%s.mimg", mimages_dir, base.get());
        mimg.reset(vekReadMImage(path.c_str()));
        seeds.reset(vekMReadSeeds(mimg.get(), files->files[i]->path));
        // Done in both passes, since the files are read anew each time and the second pass indexes
        // the image with these elements.
        vek::detail::checkElements(seeds.get(), static_cast<int>(mimg->n), fn);
    };

    // Summed in 64 bits so that the test after the loop sees the true total before it is narrowed
    // to int.
    long long total = 0;
    unsigned long m = 0;
    for (long i = 0; i < nfiles; i++) {
        MImagePtr mimg;
        LabeledSetPtr seeds;
        open(i, mimg, seeds);
        // The first image sets the band count that the others must match, because the samples of a
        // data set share one feature length.
        if (i == 0) m = mimg->m;
        if (mimg->m != m) vekError("All images should have the same number of channels", fn);
        total += vekLabeledSetSize(seeds.get());
    }
    if (total > INT_MAX) vekError("Cannot allocate memory space", fn);
    // With no seed files there is no band count to use, and the result is an empty set with no
    // features.
    const long long nfeats = nfiles > 0 ? static_cast<long long>(m) * A->n : 0;
    if (nfeats > INT_MAX) vekError("Cannot allocate memory space", fn);
    DataSetPtr Z(vekCreateDataSet(static_cast<int>(total), static_cast<int>(nfeats)));
    const CSVPtr table(vekCreateCSV(total, 2));

    int k = 0;
    for (long i = 0; i < nfiles; i++) {
        MImagePtr mimg;
        LabeledSetPtr seeds;
        open(i, mimg, seeds);
        // A file whose labels start at 0 is shifted so that its first class is 1.
        int shift = 0;
        // The whole list is scanned before any label is used, since a 0 may stand anywhere in it.
        // Labels 0, 1, 2 become 1, 2, 3; a file with labels 1, 2 is left as it is.
        for (const vekLabeledSet *s = seeds.get(); s != nullptr; s = s->next) {
            if (s->label == 0) shift = 1;
        }
        const auto nb = neighborhoodOver(A, mimg.get(), fn);
        // The bound on k keeps the writes inside the samples and table rows sized by the first
        // pass, should a file have grown since.
        for (const vekLabeledSet *s = seeds.get(); s != nullptr && k < total; s = s->next, k++) {
            vekSample &smp = Z->sample[k];
            // The id is the row of this sample in the reference table, which is where its voxel
            // and image can be found again.
            smp.id = k;
            smp.truelabel = s->label + shift;
            Z->nclasses = std::max(Z->nclasses, smp.truelabel);
            gatherAround(mimg.get(), nb, s->elem, smp.feat);
            snprintf(table->data[k][0], VEK_STR_DEFAULT_SIZE, "%d", s->elem);
            // The path buffer still holds what open formatted for this file. Opening another pair
            // before this loop ends would record the wrong image.
            snprintf(table->data[k][1], VEK_STR_DEFAULT_SIZE, "%s", path.c_str());
        }
    }
    // The seed files may have changed between the two passes.
    if (k != total) vekError("Seed files changed while they were read", fn);
    vekSetRefData(Z.get(), table.get(), VEK_REF_DATA_CSV);
    vekSetStatus(Z.get(), VEK_TRAIN);
    vekAddStatus(Z.get(), VEK_SUPERVISED);
    return Z.release();
}

// Turns seeds into true labels of existing samples. Without a region image each sample stands for
// the voxel in its id; with one, sample i stands for region i + 1 and takes the label with most
// seed voxels there. Either way the true label is the seed label plus 1, and samples that no seed
// reaches keep the true label they had.
void vekLabelDataSetFromSeeds(vekDataSet *Z, const vekLabeledSet *seeds, const vekImage *region) {
    const char *fn = "vekLabelDataSetFromSeeds";
    vek::detail::requireDataSet(Z, fn);
    vek::detail::requireRecordOrNull(region, fn, "Region image");
    vekSetStatus(Z, VEK_TRAIN);

    int xsize = 0, ysize = 0, zsize = 0;
    // The three image types are separate structs, so each needs its own cast even though just the
    // sizes are wanted.
    switch (Z->ref_data_type) {
    case VEK_REF_DATA_IMAGE: {
        const auto *img = static_cast<const vekImage *>(Z->ref_data);
        if (img != nullptr) xsize = img->xsize, ysize = img->ysize, zsize = img->zsize;
        break;
    }
    case VEK_REF_DATA_FIMAGE: {
        const auto *img = static_cast<const vekFImage *>(Z->ref_data);
        if (img != nullptr) xsize = img->xsize, ysize = img->ysize, zsize = img->zsize;
        break;
    }
    case VEK_REF_DATA_MIMAGE: {
        const auto *img = static_cast<const vekMImage *>(Z->ref_data);
        if (img != nullptr) xsize = img->xsize, ysize = img->ysize, zsize = img->zsize;
        break;
    }
    default:
        vekError("Reference data must be an vekImage, vekMImage or vekFImage", fn);
    }
    // A null image of an accepted type gets through the switch with sizes of 0, so it has to be
    // caught here, before the seed image is created from them.
    if (Z->ref_data == nullptr) vekError("Reference data must be an vekImage, vekMImage or vekFImage", fn);

    // Seed image: each seed's label plus 1, 0 elsewhere; seeds outside the image are left out.
    const ImagePtr seedimg(vekCreateImage(xsize, ysize, zsize));
    const int n = seedimg->n;
    int maxseed = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        // Label INT_MAX is left out because adding 1 would overflow, and negative labels because
        // the result could not be told from "no seed".
        if (s->elem < 0 || s->elem >= n || s->label < 0 || s->label == INT_MAX) continue;
        // When two seeds share a voxel, the later one in the list wins.
        seedimg->val[s->elem] = s->label + 1;
    }
    // Taken from the image rather than the list, so that skipped or overwritten seeds do not widen
    // the vote table below.
    for (int p = 0; p < n; p++) maxseed = std::max(maxseed, seedimg->val[p]);

    if (region == nullptr) {
        // Without regions the ids are read as voxel indices, which is accepted only for a set with
        // one sample per voxel.
        if (Z->nsamples != n) {
            vekError("No region image has been specified and the dataset does not use all pixels as samples.", fn);
        }
        for (int i = 0; i < Z->nsamples; i++) {
            vekSample &smp = Z->sample[i];
            if (smp.id < 0 || smp.id >= n) continue;
            const int v = seedimg->val[smp.id];
            if (v > 0) {
                smp.truelabel = v;
                // The flag is added with an OR so that the training status set at the start is
                // kept.
                smp.status |= VEK_SUPERVISED;
            }
        }
    } else {
        // Both images are read with the same voxel index below, so their domains must agree.
        vekVerifyImageDomains(seedimg.get(), region, fn);
        // With the largest region number equal to the number of samples, r - 1 is a valid row of
        // the vote table for each region r >= 1.
        if (vekMaximumValue(region) != Z->nsamples) {
            vekError("Dataset is not compatible with the region image. They must have the same number of elements.",
                     fn);
        }
        // votes[(r - 1) * width + v]: seed voxels of value v in region r. Sample s is region s + 1.
        const long width = static_cast<long>(maxseed) + 1;
        const Buffer<int> votes(
            vek::detail::allocArray<int>(static_cast<std::size_t>(Z->nsamples) * static_cast<std::size_t>(width), fn));
        for (int p = 0; p < n; p++) {
            const int v = seedimg->val[p], r = region->val[p];
            if (v > 0 && r >= 1) votes[(r - 1) * width + v]++;
        }
        // The table is only read from here on and each iteration writes just its own sample, so
        // the loop needs no locking.
        const int nt = vek::detail::threadsFor(static_cast<long long>(Z->nsamples) * width);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int i = 0; i < Z->nsamples; i++) {
            const int *row = votes.get() + i * width;
            int best = 0, most = 0;
            for (int v = 1; v < width; v++) {
                // The strict comparison gives ties to the smallest value: 3 votes each for 2 and 4
                // choose 2. Value 0 is not a candidate, so best stays 0 for a region without
                // seeds.
                if (row[v] > most) most = row[v], best = v;
            }
            if (best > 0) {
                Z->sample[i].truelabel = best;
                Z->sample[i].status |= VEK_SUPERVISED;
            }
        }
    }
    // Labels were written directly into the samples, so the class count has to be brought up to
    // date.
    if (Z->nsamples > 0) vekCountNumberOfClassesDataSet(Z);
}

// Takes the true label from samples whose class is too rare in their group. Unlabelled samples of
// the group count in a class's favour. In a group of 10 with 2 of class 1, 7 of class 2 and 1
// unlabelled, a threshold of 0.5 clears class 1 (0.2 + 0.1) and keeps class 2 (0.7 + 0.1).
void vekSelectDataSetClassesByCluster(vekDataSet *Z, float threshold) {
    const char *fn = "vekSelectDataSetClassesByCluster";
    vek::detail::requireDataSet(Z, fn);
    if (Z->ngroups <= 0 || Z->nclasses <= 0) vekError("Dataset must have labeled classes and groups", fn);
    // Row 0 is for unlabelled samples and column 0 for ungrouped ones, hence the extra 1 in each
    // size.
    const long rows = static_cast<long>(Z->nclasses) + 1, cols = static_cast<long>(Z->ngroups) + 1;
    // Labels and groups index the share table directly, so each sample is checked before any of it
    // is touched.
    for (int i = 0; i < Z->nsamples; i++) {
        const vekSample &s = Z->sample[i];
        if (s.truelabel < 0 || s.truelabel > Z->nclasses)
            vekError("True label %d of sample %d is outside 0..%d", fn, s.truelabel, i, Z->nclasses);
        if (s.group < 0 || s.group > Z->ngroups)
            vekError("Group %d of sample %d is outside 0..%d", fn, s.group, i, Z->ngroups);
    }
    // share[c * cols + g]: samples of class c in group g, then (for g >= 1) their share of g.
    const Buffer<float> share(vek::detail::allocArray<float>(static_cast<std::size_t>(rows * cols), fn));
    const Buffer<int> size(vek::detail::allocArray<int>(static_cast<std::size_t>(cols), fn));
    for (int i = 0; i < Z->nsamples; i++) {
        share[Z->sample[i].truelabel * cols + Z->sample[i].group] += 1.0f;
        size[Z->sample[i].group]++;
    }
    const int nt = vek::detail::threadsFor(rows * cols);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    // Group 0 is left out, so its column keeps raw counts. A sample there sees a value of at least
    // 1, and a threshold up to 1 does not clear it. Each iteration writes only its own column.
    for (long g = 1; g < cols; g++) {
        // An empty group has nothing to share out, and dividing by its size would fill the column
        // with NaN.
        if (size[g] == 0) continue;
        for (long c = 0; c < rows; c++) share[c * cols + g] /= static_cast<float>(size[g]);
    }
    for (int i = 0; i < Z->nsamples; i++) {
        vekSample &s = Z->sample[i];
        // The shares were fixed before this loop, so clearing one sample does not change the
        // verdict on later ones.
        if (threshold > share[s.truelabel * cols + s.group] + share[s.group]) {
            s.truelabel = 0;
            s.status &= ~static_cast<unsigned>(VEK_TRAIN | VEK_LABELPROPAGATED);
        }
    }
    // The status bits were cleared by hand above, so the stored number of training samples must be
    // recomputed.
    vekUpdateNumbTrainSamples(Z);
    if (Z->nsamples > 0) vekCountNumberOfClassesDataSet(Z);
}

// Gives samples of label -1 the label of the sample that reaches them by the path whose largest
// step is smallest. All other samples start as roots of cost 0; no path can cost less, so their
// labels do not change. An outlier that no path reaches keeps -1.
void vekConqueringOutliersByVEKInMImageDataset(vekDataSet *Z) {
    const char *fn = "vekConqueringOutliersByVEKInMImageDataset";
    vek::detail::requireDataSet(Z, fn);
    if (Z->ref_data == nullptr) vekError("Reference Data is NULL", fn);
    if (Z->ref_data_type != VEK_REF_DATA_MIMAGE) vekError("Reference Data Type should be an MImage", fn);
    const auto *mimg = static_cast<const vekMImage *>(Z->ref_data);
    // Sample p is taken to be voxel p throughout, both for the neighbourhood and for the features.
    if (static_cast<unsigned long>(Z->nsamples) != mimg->n) {
        vekError("The dataset must have one sample per voxel of its reference image (%d samples, %lu voxels)", fn,
                 Z->nsamples, mimg->n);
    }
    const int n = Z->nsamples;
    // In 2D the radius of about the square root of 2 gives the 8 neighbours, in 3D radius 1 gives
    // the 6 face neighbours.
    const AdjRelPtr A(mimg->zsize < 2 ? vekCircular(1.4142135f) : vekSpheric(1.0f));
    const vek::detail::Neighborhood nb(A.get(), mimg->xsize, mimg->ysize, mimg->zsize, fn);
    const Buffer<float> cost(vek::detail::allocArray<float>(static_cast<std::size_t>(n), fn));
    // The heap orders its elements by the cost array it is given here, so that array is declared
    // first and outlives it.
    const FHeapPtr H(vekCreateFHeap(n, cost.get()));
    for (int p = 0; p < n; p++) {
        if (Z->sample[p].label == -1) {
            cost[p] = FLT_MAX;
        } else {
            cost[p] = 0.0f;
            vekInsertFHeap(H.get(), p);
        }
    }
    while (!vekEmptyFHeap(H.get())) {
        const int p = vekRemoveFHeap(H.get());
        nb.forEach(p, [&](int q) {
            // A black sample has left the heap and its cost is final. The cost test saves a
            // distance: a path through p costs at least cost[p], so it could not improve q.
            if (H->color[q] == VEK_BLACK || !(cost[p] < cost[q])) return;
            const float d = sampleDistance(Z, p, q);
            // Path values are kept as whole numbers, as the integer forests of the library do.
            const auto t = static_cast<float>(static_cast<long long>(std::max(cost[p], d)));
            // Equal costs do not replace, so the first label to arrive at a given cost stays.
            if (t < cost[q]) {
                Z->sample[q].label = Z->sample[p].label;
                cost[q] = t;
                // A gray sample is already queued and, its cost having dropped, must move up from
                // its present position; otherwise it enters the heap for the first time.
                if (H->color[q] == VEK_GRAY) {
                    vekGoUpFHeap(H.get(), H->pos[q]);
                } else {
                    vekInsertFHeap(H.get(), q);
                }
            }
        });
    }
}

// Returns the position of the closest sample counted from 1, which leaves 0 to say that none was
// chosen, as for an empty set.
int vekSampleNearestNeighbor(const vekDataSet *Z, const vekSample *s) {
    const char *fn = "vekSampleNearestNeighbor";
    vek::detail::requireDataSet(Z, fn);
    vek::detail::requireArg(s, "Sample", fn);
    vek::detail::requireArg(s->feat, "Sample features", fn);
    if (Z->nsamples == 0) return 0;
    const Buffer<float> dist(vek::detail::allocArray<float>(static_cast<std::size_t>(Z->nsamples), fn));
    float best = 0.0f;
    for (int i = 0; i < Z->nsamples; i++) {
        dist[i] = vekFeatDistance(s->feat, Z->sample[i].feat, Z->nfeats);
        // The largest distance serves as the starting bound of the search below.
        best = std::max(best, dist[i]);
    }
    int nearest = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        // Ties go to the earlier sample: distances 4, 2, 2 start from 4 and return 2.
        if (dist[i] < best) best = dist[i], nearest = i + 1;
    }
    return nearest;
}

// Fills two parallel arrays of one entry per group, distances and group numbers, both owned by the
// caller afterwards. Method 1 uses the nearest sample of each group, method 2 the prototypes,
// method 3 the group centroids; for another method the arrays stay as created.
vekFloatArray *vekSampleDistanceToGroups(const vekDataSet *Z, const vekSample *s, vekIntArray **group_out,
                                         int method, bool sort) {
    const char *fn = "vekSampleDistanceToGroups";
    vek::detail::requireDataSet(Z, fn);
    vek::detail::requireArg(s, "Sample", fn);
    vek::detail::requireArg(s->feat, "Sample features", fn);
    vek::detail::requireArg(group_out, "Group output", fn);
    const int ngroups = std::max(Z->ngroups, 0);
    FloatArrayPtr dist(vekCreateFloatArray(ngroups));
    IntArrayPtr group(vekCreateIntArray(ngroups));
    if (method == 1) {
        float largest = 0.0f;
        for (int i = 0; i < Z->nsamples; i++)
            largest = std::max(largest, vekFeatDistance(s->feat, Z->sample[i].feat, Z->nfeats));
        // Starting from the largest distance to any sample means the minimum below can only lower
        // it, and a group without samples ends up as far away as the farthest sample.
        for (int g = 0; g < ngroups; g++) dist->val[g] = largest, group->val[g] = g + 1;
        for (int i = 0; i < Z->nsamples; i++) {
            const int g = Z->sample[i].group;
            if (g < 1 || g > ngroups) continue; // not in any of the groups the set counts
            dist->val[g - 1] = std::min(dist->val[g - 1], vekFeatDistance(s->feat, Z->sample[i].feat, Z->nfeats));
        }
    } else if (method == 2) {
        // Prototypes beyond the ngroups entries have no room and are left out.
        int j = 0;
        // Entries here belong to prototypes, not groups: a group with two prototypes takes two
        // entries, and with fewer prototypes than groups the last entries stay as created.
        for (int i = 0; i < Z->nsamples && j < ngroups; i++) {
            if ((Z->sample[i].status & VEK_PROTOTYPE) == 0) continue;
            dist->val[j] = vekFeatDistance(s->feat, Z->sample[i].feat, Z->nfeats);
            group->val[j] = Z->sample[i].group;
            j++;
        }
    } else if (method == 3 && ngroups > 0) {
        // The groups' mean vectors (outliers left out); Z itself is not changed by this form.
        const DataSetPtr centroids(vekExtractCentroidsFromDataSetAsDataSet(const_cast<vekDataSet *>(Z), false, false));
        // The number of centroids may differ from the group count the arrays were sized with, so
        // the smaller one bounds the copy.
        const int k = std::min(centroids->nsamples, ngroups);
        for (int c = 0; c < k; c++) {
            dist->val[c] = vekFeatDistance(s->feat, centroids->sample[c].feat, Z->nfeats);
            group->val[c] = centroids->sample[c].group;
        }
    }
    // The group numbers are moved along with their distances, so the two arrays stay paired.
    if (sort && ngroups > 1) vekFQuickSort(dist->val, group->val, 0, ngroups - 1, VEK_INCREASING);
    *group_out = group.release();
    return dist.release();
}
