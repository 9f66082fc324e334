// The walk around the outer contours of the objects of a planar image, shared by the contour
// labellings: a depth-first search over the 8-neighbourhood in clockwise order in which an arc is
// walked only when the pixel on its left lies in the object and the pixel on its right in the
// background (or outside the image), so the walk keeps the object on its left.
#pragma once

#include <algorithm>
#include <climits>

#include "core/detail/hugepages.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/support.hpp"
#include "vekAdjacency.h"
#include "vekBMap.h"
#include "vekImage.h"
#include "vekSeeds.h"

namespace vek::detail::forest {

// Arc tests over the relations of the walk (A, its left and right sides), with the displacements
// copied once. The image is seen as a plane of xsize x ysize pixels.
class ContourArcs {
  public:
    ContourArcs(const vekBMap *border, const int *pred, const vekImage *bin, const vekAdjRel *A, const vekAdjRel *L,
                const vekAdjRel *R, const char *function)
        : border_(border), pred_(pred), bin_(bin->val), xs_(bin->xsize), ys_(bin->ysize), n_(A->n),
          d_(allocArray<Step>(static_cast<std::size_t>(A->n > 0 ? A->n : 0), function)) {
        for (int i = 0; i < n_; i++) {
            // A side relation shorter than A has no side pixel for the rest: they count as outside.
            const bool hasL = i < L->n, hasR = i < R->n;
            d_[i] = Step{A->dx[i], A->dy[i], hasL ? L->dx[i] : INT_MIN / 2, hasL ? L->dy[i] : 0,
                         hasR ? R->dx[i] : INT_MIN / 2, hasR ? R->dy[i] : 0};
        }
    }

    int size() const { return n_; }
    int xsize() const { return xs_; }
    bool inside(long x, long y) const { return x >= 0 && y >= 0 && x < xs_ && y < ys_; }
    // The neighbour of (x, y) along displacement i, or -1 outside the plane.
    int neighbor(int x, int y, int i) const {
        const long qx = long{x} + d_[i].ax, qy = long{y} + d_[i].ay;
        return inside(qx, qy) ? static_cast<int>(qx + qy * xs_) : -1;
    }

    bool valid(int ux, int uy, int i, int q) const {
        if (!vekBMapValue(border_, q) || pred_[q] != -1) return false;
        const long lx = long{ux} + d_[i].lx, ly = long{uy} + d_[i].ly;
        if (!inside(lx, ly) || bin_[lx + ly * xs_] == 0) return false;
        const long rx = long{ux} + d_[i].rx, ry = long{uy} + d_[i].ry;
        return !inside(rx, ry) || bin_[rx + ry * xs_] == 0;
    }

    // Two valid arcs found anywhere in the search from p (the count is never decreased when a
    // branch fails). The count reaches 2 after at most two nested calls.
    bool validStart(int p, int *count) const {
        if (*count >= 2) return true;
        if (!vekBMapValue(border_, p) || pred_[p] != -1) return false;
        const int ux = p % xs_, uy = p / xs_;
        for (int i = 1; i < n_; i++) {
            const int q = neighbor(ux, uy, i);
            if (q < 0 || !valid(ux, uy, i, q)) continue;
            (*count)++;
            if (validStart(q, count)) return true;
        }
        return false;
    }

  private:
    struct Step {
        int ax, ay, lx, ly, rx, ry;
    };
    const vekBMap *border_;
    const int *pred_;
    const int *bin_;
    int xs_, ys_, n_;
    Buffer<Step> d_;
};

// Walks every outer contour of bin's first plane. The border pixels are taken in decreasing index
// order; each valid start s is walked with an explicit stack: from the pixel u on top, each
// neighbour q in clockwise order either closes the contour (q is s, and u was not reached from s
// directly), which calls labelling.close(s, u, pred) and ends the walk, or is pushed when its arc is
// valid (labelling.push(u, q, i)). Pixels visited by one walk are never visited by another.
template <typename Labelling>
void walkContours(const vekImage *bin, Labelling &labelling, const char *function) {
    const int xs = bin->xsize, plane = bin->xsize * bin->ysize;
    if (plane <= 0 || bin->n <= 0) return;
    const AdjRelPtr A(vekClockCircular(1.4142135f));
    const AdjRelPtr L(vekLeftSide(A.get(), 1.0f)), R(vekRightSide(A.get(), 1.0f));
    const AdjRelPtr four(vekCircular(1.0f));
    int nborder = 0;
    // The border of a volume's first plane is the border of that plane: the walk never leaves it.
    vekImage planeView = *bin;
    planeView.zsize = 1;
    planeView.n = plane;
    const BMapPtr border(vekObjectBorderBitMap(&planeView, four.get(), &nborder));
    Buffer<int> pred(allocUninitializedArray<int>(static_cast<std::size_t>(plane), function));
    preferHugePagesShared(pred.get(), sizeof(int) * static_cast<std::size_t>(plane), 1);
    std::fill_n(pred.get(), plane, -1);
    const ContourArcs arcs(border.get(), pred.get(), bin, A.get(), L.get(), R.get(), function);
    IntStack stack(function);
    for (int s = plane - 1; s >= 0 && nborder > 0; s--) {
        if (!vekBMapValue(border.get(), s)) continue;
        nborder--;
        int count = 0;
        if (!arcs.validStart(s, &count)) continue;
        pred[s] = s;
        labelling.start(s);
        stack.clear();
        stack.push(s);
        while (!stack.empty()) {
            const int u = stack.pop();
            const int ux = u % xs, uy = u / xs;
            for (int i = 1; i < arcs.size(); i++) {
                const int q = arcs.neighbor(ux, uy, i);
                if (q < 0) continue;
                if (q == s && pred[u] != s) {
                    labelling.close(s, u, pred.get());
                    stack.clear();
                    break;
                }
                if (arcs.valid(ux, uy, i, q)) {
                    pred[q] = u;
                    stack.push(q);
                    labelling.push(u, q, i);
                }
            }
        }
    }
}

} // namespace vek::detail::forest
