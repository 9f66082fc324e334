// Divide-and-conquer clustering: the data set (random partitions) or its multiband image (tiles)
// is cut into parts that are clustered on their own, in parallel; the roots of all parts form a
// small second-level data set that is clustered again, and every sample takes the second-level
// group of its first-level root. The one-level variant numbers the tiles' groups consecutively.
// Parts and the second level share Z's feature vectors; results go back into Z through each
// sample's id, which must be its index in Z.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "classification/detail/knngraph.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "image/detail/arith.hpp"
#include "vekClustering.h"
#include "vekDialog.h"
#include "vekImageRegions.h"
#include "vekMImage.h"

namespace {

using namespace vek::detail;

constexpr const char *kTwoLevels = "vekDivideAndConquerUnsupOPF2Levels";
constexpr const char *kImageTwoLevels = "vekClusterImageByDivideAndConquerUnsupOPF2Levels";
constexpr const char *kImageOneLevel = "vekClusterImageByDivideAndConquerUnsupOPF1Level";

// A data set without a matrix whose samples point at another one's feature vectors: its release
// frees its own reference data, never a sample's vector.
using SharedDataSetPtr = DataSetPtr;

// The parts of Z, sharing its feature vectors.
class Parts {
  public:
    Parts() = default;
    ~Parts() { vekDestroyDataSetArray(&parts_, n_, false); }
    Parts(const Parts &) = delete;
    Parts &operator=(const Parts &) = delete;
    vekDataSet ***out() { return &parts_; }
    // The count made, each part measuring distances as Z does.
    void setCount(int n, const vekDataSet *Z) {
        n_ = n;
        for (int i = 0; i < n; i++) {
            parts_[i]->vekArcWeight = Z->vekArcWeight;
            std::copy_n(Z->alpha, Z->nfeats, parts_[i]->alpha);
        }
    }
    int size() const { return n_; }
    vekDataSet *operator[](int i) const { return parts_[i]; }

  private:
    vekDataSet **parts_ = nullptr;
    int n_ = 0;
};

// The results go back into Z through the samples' ids.
void requireIdsAreIndices(const vekDataSet *Z, const char *fn) {
    for (int s = 0; s < Z->nsamples; s++) {
        if (Z->sample[s].id != s)
            vekError("Sample %d has id %d: the samples' ids must be their indices (vekSetDataSetIDsincrementally)", fn,
                     s, Z->sample[s].id);
    }
}

// kmax for a graph over t training samples from the parameter f: floor(f) when f >= 1, else
// floor(t f) when that product (in single precision) exceeds 1, else 1. Checked here, on the
// caller's thread, as the graph's constructor would check it inside a worker.
int kmaxRule(float f, int t) {
    int kmax = 1;
    if (f >= 1.0f) {
        kmax = f >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(f);
    } else if (static_cast<float>(t) * f > 1.0f) {
        kmax = static_cast<int>(static_cast<float>(t) * f);
    }
    if (kmax >= t) vekError("Invalid number kmax of arcs %d", "vekCreateKnnGraph", kmax);
    return kmax;
}

// Graph work of the first level: every part's quadratic graph.
int threadsForParts(const Parts &parts, int nfeats) {
    long long work = 0;
    for (int i = 0; i < parts.size(); i++) {
        const long long t = parts[i]->ntrainsamples;
        work += t * t * std::max(nfeats, 1);
    }
    return std::min(threadsFor(work), std::max(parts.size(), 1));
}

// First level, one part per step: the part's graph with `kmax[i]`, its roots (fast search) as each
// training sample's group (the part index of its root's sample), and, with `classify`, the group of
// the covering node for the other samples. Returns the total of the parts' roots, each part's in
// roots[i].
int clusterParts(const Parts &parts, const std::vector<int> &kmax, vekKnnGraphCutFun cut, bool classify,
                 std::vector<int> &roots, int nfeats) {
    const int n = parts.size();
    roots.assign(static_cast<std::size_t>(n), 0);
    int total = 0;
    const int nt = threadsForParts(parts, nfeats);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static) reduction(+ : total)
    for (int i = 0; i < n; i++) {
        KnnGraphPtr g(vekCreateKnnGraph(parts[i], kmax[static_cast<std::size_t>(i)]));
        roots[static_cast<std::size_t>(i)] = vekUnsupTrainRootMap(g.get(), cut, true);
        if (classify) vekUnsupClassify(g.get(), parts[i]);
        total += roots[static_cast<std::size_t>(i)];
    }
    return total;
}

// The second-level data set: one sample per first-level root (a root's group is its own index in
// its part), part by part in sample order, sharing Z's vectors; Z's reference data, metric and
// weights.
SharedDataSetPtr secondLevel(const vekDataSet *Z, const Parts &parts, const std::vector<int> &roots, int total) {
    SharedDataSetPtr Z2(vekCreateDataSetWithoutFeatsVector(total, Z->nfeats));
    Z2->vekArcWeight = Z->vekArcWeight;
    std::copy_n(Z->alpha, Z->nfeats, Z2->alpha);
    vekCopyRefData(Z2.get(), Z->ref_data, Z->ref_data_type);
    std::vector<int> first(static_cast<std::size_t>(parts.size()) + 1, 0);
    for (int i = 0; i < parts.size(); i++) first[i + 1] = first[i] + roots[static_cast<std::size_t>(i)];
    const int nt = std::min(threadsFor(Z->nsamples), std::max(parts.size(), 1));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int i = 0; i < parts.size(); i++) {
        const vekDataSet *P = parts[i];
        int at = first[i];
        for (int s = 0; s < P->nsamples && at < first[i + 1]; s++) {
            if (P->sample[s].group == s) vekCopySample(&P->sample[s], &Z2->sample[at++], Z->nfeats, false);
        }
    }
    for (int s = 0; s < total; s++) Z2->sample[s].status = VEK_TRAIN;
    Z2->ntrainsamples = total;
    return Z2;
}

// Every root's sample in Z takes the group and status of its second-level copy; the second-level
// prototypes are flagged (a VEK_PROTOTYPE left on a sample of Z by an earlier run is no sign of one).
std::vector<unsigned char> carrySecondLevel(vekDataSet *Z, const vekDataSet *Z2) {
    std::vector<unsigned char> prototype(static_cast<std::size_t>(Z->nsamples), 0);
    const int nt = threadsFor(Z2->nsamples);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int s = 0; s < Z2->nsamples; s++) {
        const vekSample &r = Z2->sample[s];
        vekSample &z = Z->sample[r.id];
        z.group = r.group;
        z.status = r.status;
        prototype[static_cast<std::size_t>(r.id)] = (r.status & VEK_PROTOTYPE) != 0;
    }
    return prototype;
}

// Every part sample's Z sample takes its weight, the group of its first-level root's Z sample
// and, unless it is a second-level prototype, its status.
void carryFirstLevel(vekDataSet *Z, const Parts &parts, const std::vector<unsigned char> &prototype) {
    const int nt = std::min(threadsFor(Z->nsamples), std::max(parts.size(), 1));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int i = 0; i < parts.size(); i++) {
        const vekDataSet *P = parts[i];
        for (int s = 0; s < P->nsamples; s++) {
            const vekSample &p = P->sample[s];
            vekSample &z = Z->sample[p.id];
            z.weight = p.weight;
            z.group = Z->sample[P->sample[p.group].id].group;
            if (!prototype[static_cast<std::size_t>(p.id)]) z.status = p.status;
        }
    }
}

int prototypesOf(const vekDataSet *Z) { return vekCountSamples(Z, VEK_PROTOTYPE); }

void requireImageKind(const vekDataSet *Z, const char *name) {
    const int kind = Z->ref_data_type;
    if (kind != VEK_REF_DATA_IMAGE && kind != VEK_REF_DATA_FIMAGE && kind != VEK_REF_DATA_MIMAGE)
        vekError("The referenced data type of the dataset is not an image ", name);
}

// The multiband image behind Z (the tiling has required one), one sample per voxel in voxel order.
const vekMImage *imageOf(const vekDataSet *Z, const char *fn) {
    const auto *img = static_cast<const vekMImage *>(Z->ref_data);
    if (static_cast<unsigned long>(Z->nsamples) != img->n)
        vekError("The data set has %d samples for the %lu voxels of its image", fn, Z->nsamples, img->n);
    requireIdsAreIndices(Z, fn);
    return img;
}

// Marks the grid seeds of every tile (a grid of `nsamples` points in the tile's box of the image)
// as the tile's training samples, status exactly VEK_TRAIN; the other samples lose VEK_TRAIN.
// Tiles are boxes, so a tile's box is that of its voxels.
void markTileSeeds(const vekMImage *img, const Parts &tiles, int nsamples, bool announce, const char *fn) {
    for (int i = 0; i < tiles.size(); i++) {
        vekDataSet *T = tiles[i];
        vekVoxel lo{INT_MAX, INT_MAX, INT_MAX, 0}, hi{-1, -1, -1, 0};
        const int plane = img->xsize * img->ysize;
        for (int s = 0; s < T->nsamples; s++) {
            const int p = T->sample[s].id;
            const int x = p % img->xsize, y = (p % plane) / img->xsize, z = p / plane;
            lo = {std::min(lo.x, x), std::min(lo.y, y), std::min(lo.z, z), 0};
            hi = {std::max(hi.x, x), std::max(hi.y, y), std::max(hi.z, z), 0};
        }
        int count = 0;
        if (T->nsamples > 0) {
            ImagePtr mask(vekSelectRegionOfInterest(img->xsize, img->ysize, img->zsize, lo, hi));
            ImagePtr seeds(vekGridSampling(img, mask.get(), nsamples));
            for (int s = 0; s < T->nsamples; s++) {
                vekSample &t = T->sample[s];
                if (seeds->val[t.id] != 0) {
                    t.status = VEK_TRAIN;
                    count++;
                } else {
                    t.status &= ~static_cast<unsigned>(VEK_TRAIN);
                }
            }
        }
        T->ntrainsamples = count;
        if (announce) std::printf("Founded %d train samples in dataset %d\n", count, i);
    }
    for (int i = 0; i < tiles.size(); i++) {
        if (tiles[i]->ntrainsamples == 0) vekError("No samples for training in dataset %d of level %d", fn, i, 0);
    }
}

int truncatedSamples(float samples) {
    if (!(samples > 0.0f)) return 0;
    return samples >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(samples);
}

void requireRecords(const vekDataSet *Z, vekKnnGraphCutFun cut, const char *fn) {
    requireDataSet(Z, fn);
    requireArg(cut, "Cut function", fn);
    if (Z->vekArcWeight == nullptr && vekDist == nullptr) vekError("Arc weight function must be defined", fn);
}

} // namespace

extern "C" {

void vekDivideAndConquerUnsupOPF2Levels(vekDataSet *Z, int npartitions, int ntrain, vekKnnGraphCutFun cut, bool verbose,
                                        float kmax1, float kmax2) {
    const char *fn = kTwoLevels;
    requireRecords(Z, cut, fn);
    requireFiniteFeatures(Z, fn);
    requireIdsAreIndices(Z, fn);
    Parts parts;
    parts.setCount(vekSplitDatasetIntoRandomlyDataSetArray(Z, npartitions, parts.out(), false), Z);
    const int n = parts.size();
    if (verbose) {
        std::printf("They were created %d datasets\n\n", n);
        std::printf("Number of samples in each dataset\n");
        for (int i = 0; i < n; i++) std::printf("%d ", parts[i]->nsamples);
        std::printf("\n\n");
    }
    // Every part's sampling plan is drawn here, in part order, so that the process's generator gives
    // the same plans whatever the number of threads.
    if (ntrain >= 1) {
        for (int i = 0; i < n; i++) {
            if (parts[i]->nsamples < ntrain)
                vekError("The number of train samples is greather than a partition in the dataset", fn);
        }
        for (int i = 0; i < n; i++) {
            vekSampler *plan = vekRandomSubsampling(parts[i]->nsamples, 1, ntrain);
            vekDataSetSampling(parts[i], plan, 0);
            vekDestroySampler(&plan);
        }
    } else {
        for (int i = 0; i < n; i++) {
            for (int s = 0; s < parts[i]->nsamples; s++) parts[i]->sample[s].status = VEK_TRAIN;
            parts[i]->ntrainsamples = parts[i]->nsamples;
        }
    }
    std::vector<int> kmax(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) {
        parts[i]->ntrainsamples = vekCountSamples(parts[i], VEK_TRAIN);
        if (parts[i]->ntrainsamples == 0) vekError("No samples for training in dataset %d", fn, i);
        kmax[static_cast<std::size_t>(i)] = kmaxRule(kmax1, parts[i]->ntrainsamples);
    }
    std::vector<int> roots;
    const int total = clusterParts(parts, kmax, cut, ntrain >= 1, roots, Z->nfeats);
    if (verbose) {
        std::printf("Total number of groups resulting in the first level -> %d\n\n", total);
        std::printf("Number of groups by partition in the first level\n");
        for (int i = 0; i < n; i++) std::printf("%d ", roots[static_cast<std::size_t>(i)]);
        std::printf("\n\n");
    }
    SharedDataSetPtr Z2 = secondLevel(Z, parts, roots, total);
    Z2->nclasses = Z->nclasses;
    {
        KnnGraphPtr g(vekCreateKnnGraph(Z2.get(), kmaxRule(kmax2, total)));
        vekFastUnsupTrain(g.get(), cut);
    }
    Z->ngroups = Z2->ngroups;
    const std::vector<unsigned char> prototype = carrySecondLevel(Z, Z2.get());
    Z2.reset();
    carryFirstLevel(Z, parts, prototype);
}

vekKnnGraph *vekClusterImageByDivideAndConquerUnsupOPF2Levels(vekDataSet *Z, int ntiles, vekKnnGraphCutFun cut,
                                                             bool verbose, float samples_per_tile, float kmax1,
                                                             float kmax2) {
    const char *fn = kImageTwoLevels;
    requireRecords(Z, cut, fn);
    requireFiniteFeatures(Z, fn);
    requireImageKind(Z, fn);
    Parts tiles;
    tiles.setCount(vekMImageTilesToDataSetArray(Z, ntiles, tiles.out(), false), Z);
    const vekMImage *img = imageOf(Z, fn);
    const int n = tiles.size();
    if (verbose) {
        std::printf("Total number of samples -> %d\n", Z->nsamples);
        std::printf("Count of datasets in first level -> %d\n", n);
    }
    markTileSeeds(img, tiles, truncatedSamples(samples_per_tile), verbose, fn);
    std::vector<int> kmax(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) kmax[static_cast<std::size_t>(i)] = kmaxRule(kmax1, tiles[i]->ntrainsamples);
    std::vector<int> roots;
    const int total = clusterParts(tiles, kmax, cut, true, roots, Z->nfeats);
    if (verbose) std::printf("Count of samples in the second level ->%d\n", total);
    SharedDataSetPtr Z2 = secondLevel(Z, tiles, roots, total);
    KnnGraphPtr g(vekCreateKnnGraph(Z2.get(), kmaxRule(kmax2, total)));
    vekUnsupTrain(g.get(), cut);
    if (verbose) {
        std::printf("The resulting k in the second level dataset is %d\n", g->k);
        std::printf("The resulting number of groups in the second level dataet is %d\n", Z2->ngroups);
    }
    const std::vector<unsigned char> prototype = carrySecondLevel(Z, Z2.get());
    Z->ngroups = Z2->ngroups;
    if (verbose) std::printf("Number of prototypes after second level propagation is %d\n", prototypesOf(Z));
    carryFirstLevel(Z, tiles, prototype);
    if (verbose) std::printf("Number of prototypes after first level propagation is %d\n", prototypesOf(Z));
    Z2.release();
    return g.release();
}

int vekClusterImageByDivideAndConquerUnsupOPF1Level(vekDataSet *Z, int ntiles, vekKnnGraphCutFun cut, bool verbose,
                                                    float samples_per_tile, float kmax) {
    const char *fn = kImageOneLevel;
    requireRecords(Z, cut, fn);
    requireFiniteFeatures(Z, fn);
    requireImageKind(Z, "vekImageDivideAndConquerByBlocksUnsupOPF");
    Parts tiles;
    tiles.setCount(vekMImageTilesToDataSetArray(Z, ntiles, tiles.out(), false), Z);
    const vekMImage *img = imageOf(Z, fn);
    const int n = tiles.size();
    if (verbose) std::printf("There were created %d datasets", n);
    markTileSeeds(img, tiles, truncatedSamples(samples_per_tile), false, fn);
    std::vector<int> groups(static_cast<std::size_t>(n), 0);
    std::vector<int> kmaxOf(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) kmaxOf[static_cast<std::size_t>(i)] = kmaxRule(kmax, tiles[i]->ntrainsamples);
    const int nt = threadsForParts(tiles, Z->nfeats);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int i = 0; i < n; i++) {
        KnnGraphPtr g(vekCreateKnnGraph(tiles[i], kmaxOf[static_cast<std::size_t>(i)]));
        vekFastUnsupTrain(g.get(), cut);
        groups[static_cast<std::size_t>(i)] = tiles[i]->ngroups;
        vekUnsupClassify(g.get(), tiles[i]);
    }
    std::vector<int> first(static_cast<std::size_t>(n) + 1, 0);
    for (int i = 0; i < n; i++) first[i + 1] = first[i] + groups[static_cast<std::size_t>(i)];
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int i = 0; i < n; i++) {
        const vekDataSet *T = tiles[i];
        for (int s = 0; s < T->nsamples; s++) {
            const vekSample &t = T->sample[s];
            vekSample &z = Z->sample[t.id];
            z.group = t.group + first[i];
            z.weight = t.weight;
            z.status = t.status;
        }
    }
    Z->ngroups = first[static_cast<std::size_t>(n)];
    return Z->ngroups;
}

} // extern "C"
