// Connected attribute filters: area and volume openings and closings over a component tree, and
// the area filters computed without one.
#include <cstdint>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/comptree.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekCompTree.h"
#include "vekDialog.h"

namespace vek::detail::forest {
namespace {

// A new image of img's domain, voxel sizes and chroma, its values still to be written.
ImagePtr resultLike(const vekImage *img) {
    ImagePtr out(newImageLike(img));
    if (vekIsColorImage(img)) vekCopyCbCr(img, out.get());
    return out;
}

template <Attribute kAttribute, bool kMax>
vekImage *attributeFilter(const vekImage *img, int thres, vekCompTree *given, const char *function) {
    requireImage(img, function);
    // A given tree is ours from here on, freed on every way out.
    CompTreePtr tree(given);
    if (!tree) tree.reset(kMax ? vekCreateMaxTree(img) : vekCreateMinTree(img));
    vekVerifyImageDomains(tree->index, img, function);
    ImagePtr out = resultLike(img);
    const int nnodes = tree->nnodes;
    if (nnodes == 0) return out.release();
    const Buffer<int> level = filteredLevels(tree.get(), kAttribute, thres, function);
    const int *index = tree->index->val;
    const int *lv = level.get();
    int *ov = out->val;
    const int n = img->n;
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) ov[p] = lv[index[p]];
    return out.release();
}

// ---- Area filters without a tree ----

constexpr int kFastMaxValue = 65535;

// The voxels in increasing value, equal values in increasing index (a stable sort by value).
Buffer<int> sortByValue(const int *value, int n, const char *function) {
    int maximum = 0;
    for (int p = 0; p < n; p++) {
        if (value[p] < 0 || value[p] > kFastMaxValue) {
            vekError("Values must lie in [0, %d]: found %d", function, kFastMaxValue, value[p]);
        }
        if (value[p] > maximum) maximum = value[p];
    }
    Buffer<int> start(allocArray<int>(static_cast<std::size_t>(maximum) + 2, function));
    for (int p = 0; p < n; p++) start[value[p] + 1]++;
    for (int v = 1; v <= maximum + 1; v++) start[v] += start[v - 1];
    Buffer<int> order(allocArray<int>(static_cast<std::size_t>(n), function));
    for (int p = 0; p < n; p++) order[start[value[p]]++] = p;
    return order;
}

// Union-find over the voxels in processing order (decreasing values for the opening, increasing
// for the closing). A root's parent is kActive while its component may still be flattened and
// kInactive once it is large enough to keep its level; `area` is nonzero exactly at processed
// voxels and counts a component's voxels at its active root.
template <bool kOpen>
vekImage *fastAreaFilter(const vekImage *img, int thres, const char *function) {
    requireImage(img, function);
    constexpr int kActive = -1, kInactive = -2;
    const int n = img->n;
    const int *val = img->val;
    const Buffer<int> sorted = sortByValue(val, n, function);
    auto at = [&](int k) { return kOpen ? sorted[n - 1 - k] : sorted[k]; };
    Buffer<int> parent(allocArray<int>(static_cast<std::size_t>(n), function));
    Buffer<int> area(allocArray<int>(static_cast<std::size_t>(n), function));
    int *par = parent.get();
    int *ar = area.get();
    const Relation A = Relation::orDefault(nullptr, img->zsize, 1.0f, 1.0f);
    const Neighborhood nb = neighborhoodOf(A.get(), img, function);

    int levelStart = 0;
    for (int k = 0; k < n; k++) {
        const int p = at(k);
        if (k > 0 && val[p] != val[at(k - 1)]) {
            // The previous level is complete: its large enough components keep their level.
            for (int j = levelStart; j < k; j++) {
                const int v = at(j);
                if (par[v] == kActive && ar[v] > thres) {
                    par[v] = kInactive;
                    ar[v] = 1;
                }
            }
            levelStart = k;
        }
        par[p] = kActive;
        ar[p] = 1;
        nb.forEach(p, [&](int q) {
            if (ar[q] == 0) return;
            const int r = negativeRoot(par, q);
            if (r == p) return;
            if (val[r] == val[p]) {
                const bool pActive = par[p] == kActive, rActive = par[r] == kActive;
                if (pActive && rActive) {
                    ar[p] += ar[r];
                    ar[r] = 1;
                } else if (pActive) {
                    par[p] = kInactive;
                    ar[p] = 1;
                } else if (rActive) {
                    ar[r] = 1;
                }
                par[r] = p;
            } else if (par[r] == kActive) {
                // A component too small so far joins p's level whether or not p's component is
                // still active: left as a root, it would keep its own level.
                if (par[p] == kActive) {
                    ar[p] += ar[r];
                    ar[r] = 1;
                }
                par[r] = p;
            } else if (par[p] == kActive) {
                par[p] = kInactive;
                ar[p] = 1;
            }
        });
    }

    ImagePtr out = resultLike(img);
    int *ov = out->val;
    // Every parent was processed after its children, so it is written first here.
    for (int k = n - 1; k >= 0; k--) {
        const int p = at(k);
        ov[p] = par[p] < 0 ? val[p] : ov[par[p]];
    }
    return out.release();
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

vekImage *vekAreaOpen(const vekImage *img, int area_thres, vekCompTree *ctree) {
    return attributeFilter<Attribute::Area, true>(img, area_thres, ctree, "vekAreaOpen");
}

vekImage *vekAreaClose(const vekImage *img, int area_thres, vekCompTree *ctree) {
    return attributeFilter<Attribute::Area, false>(img, area_thres, ctree, "vekAreaClose");
}

vekImage *vekVolumeOpen(const vekImage *img, int volume_thres, vekCompTree *ctree) {
    return attributeFilter<Attribute::Volume, true>(img, volume_thres, ctree, "vekVolumeOpen");
}

vekImage *vekVolumeClose(const vekImage *img, int volume_thres, vekCompTree *ctree) {
    return attributeFilter<Attribute::Volume, false>(img, volume_thres, ctree, "vekVolumeClose");
}

vekImage *vekFastAreaOpen(const vekImage *img, int thres) { return fastAreaFilter<true>(img, thres, "vekFastAreaOpen"); }

vekImage *vekFastAreaClose(const vekImage *img, int thres) {
    return fastAreaFilter<false>(img, thres, "vekFastAreaClose");
}

} // extern "C"
