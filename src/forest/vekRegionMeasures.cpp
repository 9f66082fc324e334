#include "vekRegionMeasures.h"

#include "core/detail/memory.hpp"
#include "forest/detail/neighborhood.hpp"
#include "forest/detail/support.hpp"
#include "vekDialog.h"

namespace vek::detail::forest {
namespace {

// Counts over the walks of a predecessor map, in time proportional to the voxels.
//
// next[p] is where p's walk goes (-1 where it ends). Leaves first (Kahn's order: a voxel comes after
// everything whose walk passes through it first) gives the descendant counts by adding each voxel's
// count to its successor; the reverse order gives the ascendant counts from the ends outwards.
// What Kahn's order never reaches lies on cycles: each cycle's voxels are counted by every walk
// that enters it, since such a walk goes round the whole cycle.
//
// `weight(p)` is 1 for a voxel whose walk counts, 0 otherwise. Either output may be null.
template <typename Weight>
void forestCounts(const vekImage *pred, Weight &&weight, int *ascendants, int *descendants, const char *function) {
    const int n = pred->n;
    const int *pv = pred->val;
    Buffer<int> next(allocArray<int>(static_cast<std::size_t>(n), function));
    Buffer<int> waiting(allocArray<int>(static_cast<std::size_t>(n), function)); // in-degree left
    Buffer<int> order(allocArray<int>(static_cast<std::size_t>(n), function));
    Buffer<int> desc(allocArray<int>(static_cast<std::size_t>(n), function));
    for (int p = 0; p < n; p++) {
        const int v = pv[p];
        next[p] = v >= 0 && v < n && v != p ? v : VEK_NIL;
        if (next[p] != VEK_NIL) waiting[v]++;
    }
    int len = 0;
    for (int p = 0; p < n; p++) {
        if (waiting[p] == 0) order[len++] = p;
    }
    for (int head = 0; head < len; head++) {
        const int p = order[head];
        const int u = next[p];
        if (u == VEK_NIL) continue;
        desc[u] += desc[p] + weight(p);
        if (--waiting[u] == 0) order[len++] = u;
    }
    // Cycles: the voxels still waiting. Each is counted by every walk of its basin.
    Buffer<unsigned char> endless(allocArray<unsigned char>(static_cast<std::size_t>(n), function));
    for (int p = 0; p < n; p++) {
        if (waiting[p] == 0) continue;
        int basin = 0;
        int c = p;
        do {
            basin += desc[c] + weight(c);
            c = next[c];
        } while (c != p);
        do {
            desc[c] = basin;
            endless[c] = 1;
            waiting[c] = 0;
            c = next[c];
        } while (c != p);
    }
    if (descendants != nullptr) {
        for (int p = 0; p < n; p++) descendants[p] = desc[p];
    }
    if (ascendants != nullptr) {
        for (int p = 0; p < n; p++) {
            if (endless[p]) ascendants[p] = n - 1;
        }
        for (int k = len - 1; k >= 0; k--) {
            const int p = order[k];
            const int u = next[p];
            if (u == VEK_NIL) {
                ascendants[p] = 0;
            } else if (endless[u]) {
                endless[p] = 1;
                ascendants[p] = n - 1;
            } else {
                ascendants[p] = ascendants[u] + 1;
            }
        }
    }
}

ImagePtr countImage(const vekImage *pred) {
    ImagePtr out(vekCreateImage(pred->xsize, pred->ysize, pred->zsize));
    out->dx = pred->dx;
    out->dy = pred->dy;
    out->dz = pred->dz;
    return out;
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

void vekObjectAreaFromPixel(const vekImage *label, int p, vekImage *out) {
    constexpr const char *fn = "vekObjectAreaFromPixel";
    checkElement(p, label->n, fn);
    vekVerifyImageDomains(label, out, fn);
    const AdjRelPtr A(vekCircular(1.0f));
    const Neighborhood nb = neighborhoodOf(A.get(), label, fn);
    // Breadth-first: the FIFO's storage, read from its head, ends up listing the component.
    const int *lv = label->val;
    IntStack fifo(fn);
    Marks queued(label->n, fn);
    fifo.push(p);
    queued.set(p);
    for (int head = 0; head < fifo.size(); head++) {
        const int u = fifo.data()[head];
        nb.forEach(u, [&](int q) {
            if (lv[q] == lv[u] && !queued.test(q)) {
                queued.set(q);
                fifo.push(q);
            }
        });
    }
    const int area = fifo.size();
    for (int k = 0; k < area; k++) out->val[fifo.data()[k]] = area;
}

vekImage *vekNumberOfAscendants(const vekImage *pred) {
    ImagePtr out = countImage(pred);
    forestCounts(pred, [](int) { return 1; }, out->val, nullptr, "vekNumberOfAscendants");
    return out.release();
}

vekImage *vekNumberOfDescendants(const vekImage *pred) {
    ImagePtr out = countImage(pred);
    forestCounts(pred, [](int) { return 1; }, nullptr, out->val, "vekNumberOfDescendants");
    return out.release();
}

vekImage *vekNumberOfDescendantsInTarget(const vekImage *pred, const vekImage *target) {
    constexpr const char *fn = "vekNumberOfDescendantsInTarget";
    vekVerifyImageDomains(pred, target, fn);
    ImagePtr out = countImage(pred);
    const int *tv = target->val;
    forestCounts(pred, [tv](int p) { return tv[p] > 0 ? 1 : 0; }, nullptr, out->val, fn);
    return out.release();
}

} // extern "C"
