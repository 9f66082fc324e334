// DISF superpixels: many grid seeds grow a max-arc forest over the distance to each tree's running
// mean; the least relevant trees are dropped and the forest is grown again from the roots that
// remain, until the requested number of trees is left.
#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/neighborhood.hpp"
#include "segmentation/detail/packedforest.hpp"
#include "segmentation/detail/treemeans.hpp"
#include "vekDialog.h"
#include "vekDistanceFunctions.h"
#include "vekHeap.h"
#include "vekSegmentation.h"

namespace vek::detail::seg {
namespace {

using forest::ImagePtr;
using forest::IntStack;

constexpr const char *kDISF = "vekDISF";

// The pairs of adjacent trees of one forest, each pair once, in the order they were found: an
// open-addressing set of pair keys beside the list, so that memory follows the pairs found and not
// the square of the tree count.
class TreePairs {
  public:
    explicit TreePairs(int trees) : slots_(allocArray<std::uint64_t>(initialSlots(trees), kDISF)), mask_(initialSlots(trees) - 1) {}

    // Records that trees a and b (a != b, both from 0) touch.
    void add(int a, int b) {
        const auto lo = static_cast<std::uint64_t>(std::min(a, b)), hi = static_cast<std::uint64_t>(std::max(a, b));
        const std::uint64_t key = ((lo << 32) | hi) + 1; // 0 marks an empty slot
        // A border between two trees is met voxel after voxel: most pairs are the last one again.
        if (key == last_) return;
        last_ = key;
        std::size_t i = hash(key) & mask_;
        while (slots_[i] != 0) {
            if (slots_[i] == key) return;
            i = (i + 1) & mask_;
        }
        slots_[i] = key;
        pairs_.push(a);
        pairs_.push(b);
        if (2 * static_cast<std::size_t>(pairs_.size()) > mask_ + 1) grow();
    }
    int count() const { return pairs_.size() / 2; }
    int first(int i) const { return pairs_.data()[2 * i]; }
    int second(int i) const { return pairs_.data()[2 * i + 1]; }

  private:
    static std::size_t initialSlots(int trees) {
        std::size_t s = 64;
        while (s < 8 * static_cast<std::size_t>(trees > 0 ? trees : 1)) s *= 2;
        return s;
    }
    static std::uint64_t hash(std::uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return k;
    }
    void grow() {
        const std::size_t size = 2 * (mask_ + 1);
        Buffer<std::uint64_t> slots(allocArray<std::uint64_t>(size, kDISF));
        for (std::size_t j = 0; j <= mask_; j++) {
            const std::uint64_t key = slots_[j];
            if (key == 0) continue;
            std::size_t i = hash(key) & (size - 1);
            while (slots[i] != 0) i = (i + 1) & (size - 1);
            slots[i] = key;
        }
        slots_ = std::move(slots);
        mask_ = size - 1;
    }

    Buffer<std::uint64_t> slots_;
    std::size_t mask_;
    std::uint64_t last_ = 0;
    IntStack pairs_{kDISF};
};

// The forest loop's operator over the packed records: a voxel leaving the queue joins its tree's
// statistics; a neighbour that already left makes the two trees adjacent, any other neighbour is
// offered max(cost[p], distance to the tree's mean) and takes a strictly lower offer.
template <int M>
struct DISFPolicy {
    static constexpr bool kRequeue = false;
    Voxel<M> *vox;
    BandRows F;
    TreeMeans *means;
    TreePairs *pairs;
    const Neighborhood *nb;

    bool offers(int, int q, float, const VoxelQueue<M> &queue) const { return !queue.left(q); }
    void declined(int p, int q, const VoxelQueue<M> &) const {
        if (vox[q].label != vox[p].label) pairs->add(vox[p].label - 1, vox[q].label - 1);
    }
    float cost(int, int q, float vp) const {
        float w;
        if constexpr (M > 0) {
            w = meanDistanceOf<M>(vox[q].f, means->mean());
        } else {
            w = F.m > 0 ? meanDistance(F.row(q), means->mean(), F.m) : 0.0f;
        }
        return std::max(vp, w);
    }
    bool accepts(int, int q, float offered) const { return offered < vox[q].cost; }
    void conquer(int p, int q, float offered) const {
        vox[q].cost = offered;
        vox[q].label = vox[p].label;
    }
    void popped(int p) const {
        // The voxel that leaves is seldom known in advance (its cost is most often the only one
        // at the head of the queue): fetch its neighbours' records together before visiting them.
        nb->prefetchAround(p, vox);
        if constexpr (M > 0) {
            means->template add<M>(vox[p].label - 1, vox[p].f);
        } else {
            means->add(vox[p].label - 1, F.row(p));
        }
    }
    void prefetch(int p, const Neighborhood &walk) const { walk.prefetchAround(p, vox); }
};

// The seeds of the grid, from the highest voxel index to the lowest; voxels outside the sampling
// domain get a cost no path improves.
template <int M>
IntStack gridSeeds(const vekMImage *mimg, const vekImage *mask, int num_init_seeds, Voxel<M> *vox) {
    ImagePtr whole(mask == nullptr ? vekSelectImageDomain(mimg->xsize, mimg->ysize, mimg->zsize) : nullptr);
    const vekImage *domain = mask != nullptr ? mask : whole.get();
    const ImagePtr samples(vekGridSampling(mimg, domain, num_init_seeds));
    IntStack seeds(kDISF);
    const int n = static_cast<int>(mimg->n);
    for (int p = n - 1; p >= 0; p--) {
        if (samples->val[p] > 0) seeds.push(p);
    }
    for (int p = 0; p < n; p++) vox[p].cost = domain->val[p] == 0 ? kBarred : 0.0f;
    return seeds;
}

// The iterations over records that hold M features (M == 0: none, they are read from the image).
template <int M>
void disfLoop(const vekMImage *mimg, const Neighborhood &nb, int num_init_seeds, int num_superpixels,
              const vekImage *mask, int *label) {
    const int n = static_cast<int>(mimg->n);
    const BandRows F = bandRowsOf(mimg);
    VoxelArray<M> voxels(n, kDISF);
    Voxel<M> *vox = voxels.get();
    if constexpr (M > 0) {
        const int nt = threadsFor(static_cast<long long>(n) * M);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++) {
            for (int k = 0; k < M; k++) vox[p].f[k] = F.row(p)[k];
        }
    }
    IntStack seeds = gridSeeds(mimg, mask, num_init_seeds, vox);
    VoxelQueue<M> queue(vox, kDISF);
    // Kept trees are retained by ratio: the fraction of trees kept per iteration, in single
    // precision as a ratio, complemented in double precision.
    const float ratio = static_cast<float>(num_superpixels) / static_cast<float>(num_init_seeds);
    const double keep = 1.0 - static_cast<double>(ratio);

    for (;;) {
        const int N = seeds.size();
        const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++) {
            vox[p].label = 0;
            vox[p].left = 0;
            if (vox[p].cost != kBarred) vox[p].cost = kUnreached;
        }
        TreeMeans means(N, F.m, kDISF);
        TreePairs pairs(N);
        for (int i = 0; i < N; i++) {
            const int s = seeds.data()[i];
            vox[s].cost = 0.0f;
            vox[s].label = i + 1;
            queue.insert(s, 0.0f);
        }
        DISFPolicy<M> policy{vox, F, &means, &pairs, &nb};
        forest::propagate(queue, nb, policy);
        if (N <= num_superpixels) break;

        // Relevance: the distance to the nearest adjacent tree's mean times the tree's share of
        // the voxels; a tree that touches no other is the most relevant of all.
        means.toMeans(N);
        Buffer<float> nearest(allocUninitializedArray<float>(static_cast<std::size_t>(N), kDISF));
        Buffer<char> touches(allocArray<char>(static_cast<std::size_t>(N), kDISF));
        for (int e = 0; e < pairs.count(); e++) {
            const int a = pairs.first(e), b = pairs.second(e);
            const float d = vekFeatDistance(means.sum(a), means.sum(b), F.m);
            for (const int t : {a, b}) {
                nearest[t] = touches[t] ? std::min(nearest[t], d) : d;
                touches[t] = 1;
            }
        }
        Buffer<double> relevance(allocUninitializedArray<double>(static_cast<std::size_t>(N), kDISF));
        for (int t = 0; t < N; t++) {
            const double d = touches[t] ? static_cast<double>(nearest[t]) : DBL_MAX;
            relevance[t] = d * (static_cast<double>(means.size(t)) / static_cast<double>(n));
        }
        DHeapPtr R(vekCreateDHeap(N, relevance.get()));
        R->removal_policy = VEK_REMOVE_MAX;
        for (int t = 0; t < N; t++) vekInsertDHeap(R.get(), t);

        // Every iteration keeps at least num_superpixels trees and drops at least one.
        const double wanted = static_cast<double>(N) * keep;
        int K = wanted <= static_cast<double>(num_superpixels) ? num_superpixels
                                                                 : static_cast<int>(std::min(wanted, static_cast<double>(N)));
        K = std::min(K, N - 1);
        IntStack next(kDISF);
        for (int i = 0; i < K; i++) next.push(seeds.data()[vekRemoveDHeap(R.get())]);
        // The most relevant tree was removed first and goes last: the next forest numbers its
        // trees from the least relevant kept tree to the most relevant.
        seeds.clear();
        for (int i = K - 1; i >= 0; i--) seeds.push(next.data()[i]);
    }
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) label[p] = vox[p].label;
}

vekImage *disf(const vekMImage *mimg, const vekAdjRel *A, int num_init_seeds, int num_superpixels,
               const vekImage *mask) {
    requireMImage(mimg, kDISF);
    requireAdjRel(A, kDISF);
    requireImageOrNull(mask, kDISF);
    if (mask != nullptr) requireSameDomain(mimg, mask, kDISF);
    requireCount(num_init_seeds, 1, "initial seeds", kDISF);
    requireCount(num_superpixels, 1, "superpixels", kDISF);
    requireVoxelsAndBands(mimg, kDISF);
    requireFiniteBands(mimg, kDISF);

    ImagePtr labelImg(vekCreateImage(mimg->xsize, mimg->ysize, mimg->zsize));
    const Neighborhood nb = neighborhoodOf(A, mimg, kDISF);
    // Images of up to four bands keep them in the voxel records.
    switch (mimg->m) {
    case 1: disfLoop<1>(mimg, nb, num_init_seeds, num_superpixels, mask, labelImg->val); break;
    case 2: disfLoop<2>(mimg, nb, num_init_seeds, num_superpixels, mask, labelImg->val); break;
    case 3: disfLoop<3>(mimg, nb, num_init_seeds, num_superpixels, mask, labelImg->val); break;
    case 4: disfLoop<4>(mimg, nb, num_init_seeds, num_superpixels, mask, labelImg->val); break;
    default: disfLoop<0>(mimg, nb, num_init_seeds, num_superpixels, mask, labelImg->val); break;
    }
    return labelImg.release();
}

} // namespace
} // namespace vek::detail::seg

vekImage *vekDISF(const vekMImage *mimg, const vekAdjRel *A, int num_init_seeds, int num_superpixels,
                  const vekImage *mask) {
    return vek::detail::seg::disf(mimg, A, num_init_seeds, num_superpixels, mask);
}
