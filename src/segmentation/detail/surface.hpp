// Surface distances as operator policies of the forest loop (forest/detail/engine.hpp): each is an
// image forest from the voxels of a border whose path cost is the squared Euclidean distance to
// the root, on the ring bucket queue (least cost first, first in first out among equal costs, an
// improved voxel queued again at the tail). They differ in which neighbours are offered a path and
// in what a voxel leaving the queue records:
//   - SourceBorderPolicy: every neighbour is offered a path (a voxel improved after it left the
//     queue goes through it again); each time a voxel of the other border leaves the queue its
//     distance is added, until that border's voxels are all counted.
//   - MeetingPolicy: two borders grow at once and a voxel never goes back into the queue; each
//     neighbour of the other side that has already left the queue is a meeting of the two fronts.
//   - InfluencePolicy: the usual distance transform within a shell; each voxel leaving it inside
//     the shell raises the largest gradient found for its root.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

#include "forest/detail/engine.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekBMap.h"

namespace vek::detail::seg {

using forest::Admit;

// Cost and root of a voxel, packed so that an offer reads one cache line.
struct SurfaceNode {
    int cost;
    int root;
};

struct SurfaceCost {
    const SurfaceNode *node;
    int operator()(int p) const { return node[p].cost; }
};
using SurfaceQueue = forest::RingFifoQueue<SurfaceCost>;

// The squared distances from a voxel's neighbours to its root: the voxel's offset from the root,
// set when it leaves the queue, plus each step of the relation.
struct RootOffset {
    vekVoxel offset{};
    void at(int p, const SurfaceNode *node, const Neighborhood &nb) {
        const vekVoxel u = nb.voxel(p), r = nb.voxel(node[p].root);
        offset = vekVoxel{u.x - r.x, u.y - r.y, u.z - r.z, 0};
    }
    std::int64_t squaredTo(int i, const Neighborhood &nb) const {
        const vekVoxel d = nb.displacement(i);
        const std::int64_t x = offset.x + d.x, y = offset.y + d.y, z = offset.z + d.z;
        return x * x + y * y + z * z;
    }
};

// Common to the three: the squared distance to the root as path cost, a strictly smaller one
// taken along with the root.
struct SquaredDistanceCost {
    SurfaceNode *node;
    const Neighborhood *nb;
    RootOffset root{};

    std::int64_t cost(int, int, int, int i) const { return root.squaredTo(i, *nb); }
    bool accepts(int, int q, std::int64_t d) const { return d < node[q].cost; }
    void conquer(int p, int q, std::int64_t d) const {
        SurfaceNode &n = node[q];
        n.cost = static_cast<int>(d); // below the neighbour's cost, an int
        n.root = node[p].root;
    }
    void prefetch(int p, const Neighborhood &walk) const { walk.prefetchAround(p, node); }
};

// From the target border: sums the distance of each source border voxel as it leaves the queue
// (again, if it left before and was improved since) and stops once `remaining` reaches 0.
struct SourceBorderPolicy : SquaredDistanceCost {
    static constexpr bool kRequeue = false; // the ring queue skips superseded entries
    const vekBMap *source;
    int remaining;
    double sum = 0.0;

    void popped(int p) { root.at(p, node, *nb); }
    Admit admit(int p, int vp) {
        if (vekBMapValue(source, p)) {
            sum += static_cast<double>(std::sqrt(static_cast<float>(vp)));
            if (--remaining == 0) return Admit::kStop;
        }
        return Admit::kExpand;
    }
    bool offers(int, int, int, const SurfaceQueue &) const { return true; }
    void declined(int, int, const SurfaceQueue &) const {}
};

// Both borders at once: a voxel that left the queue is never offered a path again; meeting one of
// the other side adds the distances of both voxels to their borders and the step between them.
// The transform stops when `remaining` meetings have been counted.
struct MeetingPolicy : SquaredDistanceCost {
    static constexpr bool kRequeue = false;
    unsigned char *side; // per voxel, the border (1 or 2) its path comes from
    unsigned char *left; // per voxel, 1 once it has left the queue
    std::int64_t remaining;
    double sum = 0.0;

    void conquer(int p, int q, std::int64_t d) const {
        SquaredDistanceCost::conquer(p, q, d);
        side[q] = side[p];
    }
    void popped(int p) {
        left[p] = 1;
        root.at(p, node, *nb);
    }
    Admit admit(int, int) const { return remaining > 0 ? Admit::kExpand : Admit::kStop; }
    bool offers(int, int q, int, const SurfaceQueue &) const { return left[q] == 0; }
    void declined(int p, int q, const SurfaceQueue &) {
        if (side[q] == side[p]) return;
        const vekVoxel u = nb->voxel(p), v = nb->voxel(q);
        const double dx = u.x - v.x, dy = u.y - v.y, dz = u.z - v.z;
        sum += std::sqrt(static_cast<double>(node[p].cost)) + std::sqrt(static_cast<double>(node[q].cost)) +
               std::sqrt(dx * dx + dy * dy + dz * dz);
        remaining--;
    }
};

// The distance transform within a shell of squared radius `shell`: a neighbour is offered a path
// only when its cost exceeds that of the voxel leaving the queue; a voxel beyond the shell is not
// expanded, one inside raises `best` of its root to its own `grad`.
struct InfluencePolicy : SquaredDistanceCost {
    static constexpr bool kRequeue = false;
    const int *grad;
    int *best;
    double shell;

    void popped(int p) { root.at(p, node, *nb); }
    Admit admit(int p, int vp) {
        if (shell < static_cast<double>(vp)) return Admit::kSkip;
        int &b = best[node[p].root];
        if (grad[p] > b) b = grad[p];
        return Admit::kExpand;
    }
    bool offers(int, int q, int vp, const SurfaceQueue &) const { return vp < node[q].cost; }
    void declined(int, int, const SurfaceQueue &) const {}
};

} // namespace vek::detail::seg
