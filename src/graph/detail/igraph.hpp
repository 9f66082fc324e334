// Image graphs inside: the record's checks and storage, and the neighbour walks of its three kinds.
//
// A walk hands out the neighbours of a node as node indices, which is what the forest loop
// (forest/detail/engine.hpp) expects of a walk: forEach(s, visit) calls visit(t, i) for every
// neighbour t of node s in the kind's fixed order (IMPLICIT: the relation's order, origin left out,
// through the image's Neighborhood; EXPLICIT: the node's set; COMPLETE: every other node in node
// order), i being the displacement's index in the relation on IMPLICIT graphs and 0 otherwise.
// Each walk also converts between the two index spaces (voxel(s), nodeOf(p)) and gives the spatial
// length of an arc (arcLength(s, t, i)). withWalk() picks the walk of a graph's kind once per
// operator, so the operator's loop is compiled for each kind without a test per neighbour.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "graph/detail/checks.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDialog.h"
#include "vekIGraph.h"

namespace vek::detail::graph {

// ---- The record ----

// Checks a graph before anything reads it: a null graph, or one whose members cannot describe its
// arrays (a record made by hand, a hollow record), stops with the library's error naming the
// function. A few comparisons: nothing per node. Enough for the entries that read neither the
// index image's values nor the nodes' voxels (the maps as images, the weights, the root map).
inline void requireIGraphArrays(const vekIGraph *g, const char *function) {
    requireArg(g, "Image graph", function);
    requireImage(g->index, function, "Image graph's index image");
    Why why;
    if (igraphArraysProblem(g, why)) vekError("%s is inconsistent: %s", function, "Image graph", why.text);
    if (g->A != nullptr) requireAdjRel(g->A, function, "Image graph's relation");
}

// requireIGraphArrays, then the whole record check (graph/detail/checks.hpp), whose nodes must agree
// with the index image: what every entry that walks the graph or reads a node's voxel needs, as an
// index refilled or edited after construction would send the walks past the node arrays or round
// in circles. One pass over the nodes and one over the voxels.
inline void requireIGraph(const vekIGraph *g, const char *function) {
    requireIGraphArrays(g, function);
    requireRecord(g, function, "Image graph");
}

// An image that must have the graph's domain.
template <typename Img>
inline void requireGraphDomain(const Img *img, const vekIGraph *g, const char *what, const char *function) {
    const vekImage *d = g->index;
    if (img->xsize != d->xsize || img->ysize != d->ysize || img->zsize != d->zsize)
        vekError("%s and graph have different domains: (%d, %d, %d) != (%d, %d, %d)", function, what, img->xsize,
                 img->ysize, img->zsize, d->xsize, d->ysize, d->zsize);
}

// A node index given by a caller.
inline void requireNode(int s, const vekIGraph *g, const char *function) {
    if (s < 0 || s >= g->nnodes) vekError("Invalid node %d: outside [0, %d)", function, s, g->nnodes);
}

using IGraphPtr = Owned<vekIGraph, vekDestroyIGraph>;

// The features of voxel p: rows of nfeats floats in one block.
struct Features {
    const float *base;
    int nfeats;
    const float *row(int p) const { return base + static_cast<std::ptrdiff_t>(p) * nfeats; }
};
inline Features featuresOf(const vekIGraph *g) { return Features{g->feat != nullptr ? g->feat[0] : nullptr, g->nfeats}; }

// vekFeatDistance, inline for the loops that measure an arc per neighbour: the same single-precision
// sum in the same order, so the same values.
inline float featDistance(const float *a, const float *b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

// The spatial length of a step (integer squares summed in 64 bits, single-precision root).
inline float stepLength(std::int64_t dx, std::int64_t dy, std::int64_t dz) {
    return std::sqrt(static_cast<float>(dx * dx + dy * dy + dz * dz));
}

// ---- Neighbour walks ----

// Coordinates of the graph's voxels.
class Coordinates {
  public:
    Coordinates(const vekIGraph *g, const char *function)
        : nb_(nullptr, g->index->xsize, g->index->ysize, g->index->zsize, function) {}
    vekVoxel of(int p) const { return nb_.voxel(p); }
    float distance(int p, int q) const {
        const vekVoxel u = of(p), v = of(q);
        return stepLength(std::int64_t{u.x} - v.x, std::int64_t{u.y} - v.y, std::int64_t{u.z} - v.z);
    }

  private:
    Neighborhood nb_; // walks nothing: its coordinates only
};

// IMPLICIT graphs. kEveryVoxel: every voxel is a node (node s is voxel s), which spares the
// conversions between the two index spaces.
template <bool kEveryVoxel>
class ImplicitWalk {
  public:
    static constexpr bool kImplicit = true;
    ImplicitWalk(const vekIGraph *g, const char *function)
        : nb_(g->A, g->index->xsize, g->index->ysize, g->index->zsize, function), node_(g->node),
          index_(g->index->val), length_(allocArray<float>(static_cast<std::size_t>(g->A->n), function)) {
        for (int i = 0; i < g->A->n; i++) length_[i] = stepLength(g->A->dx[i], g->A->dy[i], g->A->dz[i]);
    }
    int voxel(int s) const {
        if constexpr (kEveryVoxel) return s;
        return node_[s].voxel;
    }
    int nodeOf(int p) const {
        if constexpr (kEveryVoxel) return p;
        return index_[p];
    }
    template <typename Visit>
    void forEach(int s, Visit &&visit) const {
        nb_.forEach(voxel(s), [&](int q, int i) {
            const int t = nodeOf(q);
            if (kEveryVoxel || t >= 0) visit(t, i);
        });
    }
    float arcLength(int, int, int i) const { return length_[i]; }
    // Hints the cache lines of node s's entry and of its neighbours' entries in `data`, an array
    // indexed by node (which is the voxel here), or rows of `width` entries when width > 1.
    template <typename T>
    void prefetchAround(int s, const T *data, int width = 1) const
        requires kEveryVoxel
    {
        if (width == 1) {
            nb_.prefetchAround(s, data);
        } else {
            nb_.prefetchRowsAround(s, data, width);
        }
    }

  private:
    Neighborhood nb_;
    const vekINode *node_;
    const int *index_;
    Buffer<float> length_; // per displacement of the relation
};

// EXPLICIT graphs: the node's set, in list order.
class ExplicitWalk {
  public:
    static constexpr bool kImplicit = false;
    ExplicitWalk(const vekIGraph *g, const char *function) : coords_(g, function), node_(g->node), index_(g->index->val) {}
    int voxel(int s) const { return node_[s].voxel; }
    int nodeOf(int p) const { return index_[p]; }
    template <typename Visit>
    void forEach(int s, Visit &&visit) const {
        for (const vekSet *a = node_[s].adj; a != nullptr; a = a->next) visit(a->elem, 0);
    }
    float arcLength(int s, int t, int) const { return coords_.distance(voxel(s), voxel(t)); }

  private:
    Coordinates coords_;
    const vekINode *node_;
    const int *index_;
};

// COMPLETE graphs: every other node, in node order.
class CompleteWalk {
  public:
    static constexpr bool kImplicit = false;
    CompleteWalk(const vekIGraph *g, const char *function)
        : coords_(g, function), node_(g->node), index_(g->index->val), nnodes_(g->nnodes) {}
    int voxel(int s) const { return node_[s].voxel; }
    int nodeOf(int p) const { return index_[p]; }
    template <typename Visit>
    void forEach(int s, Visit &&visit) const {
        for (int t = 0; t < nnodes_; t++) {
            if (t != s) visit(t, 0);
        }
    }
    float arcLength(int s, int t, int) const { return coords_.distance(voxel(s), voxel(t)); }

  private:
    Coordinates coords_;
    const vekINode *node_;
    const int *index_;
    int nnodes_;
};

// Which kinds an operator walks.
enum class Kinds { kAll, kSparse };

// Calls fn(walk) with the walk of g's kind and returns true, or returns false for a kind that is not
// walked (an unknown kind; COMPLETE too with Kinds::kSparse).
template <Kinds kKinds = Kinds::kAll, typename Fn>
bool withWalk(const vekIGraph *g, const char *function, Fn &&fn) {
    switch (g->type) {
    case VEK_IMPLICIT:
        if (g->nnodes == g->index->n) {
            fn(ImplicitWalk<true>(g, function));
        } else {
            fn(ImplicitWalk<false>(g, function));
        }
        return true;
    case VEK_EXPLICIT:
        fn(ExplicitWalk(g, function));
        return true;
    case VEK_COMPLETE:
        if constexpr (kKinds == Kinds::kAll) {
            fn(CompleteWalk(g, function));
            return true;
        }
        return false;
    default:
        return false;
    }
}

} // namespace vek::detail::graph
