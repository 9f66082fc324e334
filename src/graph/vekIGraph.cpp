/*
 * Builds graphs whose nodes are the voxels of an image, or of a mask in it, and runs superpixel,
 * watershed and label-smoothing algorithms on them. Two index spaces run through the code: nodes
 * carry weights and adjacency sets, while features, labels, roots, predecessors and path values
 * are stored per voxel; node[s].voxel and the index image translate between them. Constructors
 * share baseGraph and then set the kind and the arcs, and that kind decides who owns the relation
 * A. Algorithms check the graph, get a walk over its neighbours from withWalk and rewrite the
 * shared maps in place, so each one starts from what the previous one left. The superpixel drivers
 * chain these steps from image to features, implicit graph, seeds, forest, optional smoothing and
 * labels.
 */
#include "vekIGraph.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/detail/ctext.hpp"
#include "image/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/support.hpp"
#include "graph/detail/igraph.hpp"
#include "graph/detail/diffws.hpp"
#include "graph/detail/isf.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "image/detail/touching.hpp"
#include "vekBMap.h"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekImageGradient.h"
#include "vekMemory.h"
#include "vekSegmentation.h"
#include "vekSeeds.h"

using namespace vek::detail;
using namespace vek::detail::graph;

namespace {

// ---- Construction ----

// The feature rows of n voxels: a table of row pointers into one block (both at least one element,
// so that feat[0] always names the block that destroy frees).
float **newFeatureRows(long long n, int nfeats, const char *function) {
    // An empty domain still gets one row pointer and one value, so feat[0] can be read and freed
    // without a special case.
    const std::size_t rows = static_cast<std::size_t>(std::max<long long>(n, 1));
    const std::size_t values = static_cast<std::size_t>(n) * static_cast<std::size_t>(nfeats);
    auto **feat = allocArray<float *>(rows, function);
    float *block = allocArray<float>(std::max<std::size_t>(values, 1), function);
    preferHugePages(block, sizeof(float) * values);
    // The voxel index is widened before the multiplication, because voxels times features can
    // exceed the int range.
    for (long long p = 0; p < n; p++) feat[p] = block + static_cast<std::size_t>(p) * nfeats;
    if (n == 0) feat[0] = block;
    return feat;
}

// The maps and feature rows of n voxels, zeroed, and an index image of the domain.
void allocateVoxelStorage(vekIGraph *g, int xsize, int ysize, int zsize, int nfeats, const char *function) {
    // The index image comes first, as its voxel count sets the length of the other arrays.
    g->index = vekCreateImage(xsize, ysize, zsize);
    const long long n = g->index->n;
    const auto nv = static_cast<std::size_t>(n);
    g->nfeats = nfeats;
    g->feat = newFeatureRows(n, nfeats, function);
    g->label = allocArray<int>(nv, function);
    g->marker = allocArray<int>(nv, function);
    g->root = allocArray<int>(nv, function);
    g->pred = allocArray<int>(nv, function);
    g->pvalue = allocArray<double>(nv, function);
    // Forests over the graph read and write these per voxel in the order nodes leave a queue,
    // scattered over the domain: huge pages spare most of the translation misses.
    for (int *map : {g->label, g->root, g->pred}) preferHugePages(map, sizeof(int) * nv);
    preferHugePages(g->pvalue, sizeof(double) * nv);
}

void requireMask(const vekImage *mask, const vekMImage *img, const char *function) {
    requireImage(mask, function, "Mask");
    // Once the sizes agree, baseGraph reads the mask with the image's voxel index and without
    // further checks.
    if (mask->xsize != img->xsize || mask->ysize != img->ysize || mask->zsize != img->zsize)
        vekError("Mask and image have different domains: (%d, %d, %d) != (%d, %d, %d)", function, mask->xsize,
                 mask->ysize, mask->zsize, img->xsize, img->ysize, img->zsize);
}

// The base graph: nodes (mask > 0, or every voxel), index image, every voxel's features, zeroed
// maps, kind 0 and no relation.
IGraphPtr baseGraph(const vekMImage *img, const vekImage *mask, const char *function) {
    requireMImage(img, function);
    if (mask != nullptr) requireMask(mask, img, function);
    // The band count is narrowed to int when the storage is allocated below, so larger values have
    // to be refused before that.
    if (img->m > static_cast<unsigned long>(INT_MAX)) vekError("Too many bands: %lu", function, img->m);
    requireVoxelsAndBands(img, function);
    requireFiniteBands(img, function);
    IGraphPtr g(allocArray<vekIGraph>(1, function));
    allocateVoxelStorage(g.get(), img->xsize, img->ysize, img->zsize, static_cast<int>(img->m), function);
    vekImage *index = g->index;
    copyVoxelSizes(img, index);
    const int n = index->n;
    int nnodes = n;
    // The nodes are counted in a pass of their own so that the node array can be allocated at its
    // exact size.
    if (mask != nullptr) {
        nnodes = 0;
        for (int p = 0; p < n; p++) nnodes += mask->val[p] > 0 ? 1 : 0;
    }
    g->nnodes = nnodes;
    g->node = allocArray<vekINode>(static_cast<std::size_t>(nnodes), function);
    // Nodes are numbered by increasing voxel. A mask of 0, 1, 1, 0 gives node 0 at voxel 1 and
    // node 1 at voxel 2, and an index image of NIL, 0, 1, NIL.
    for (int p = 0, s = 0; p < n; p++) {
        if (mask == nullptr || mask->val[p] > 0) {
            g->node[s].voxel = p;
            index->val[p] = s++;
        } else {
            index->val[p] = VEK_NIL;
        }
    }
    const std::size_t values = static_cast<std::size_t>(n) * img->m;
    // A single copy is enough because both sides store one row of features per voxel in a
    // contiguous block. Voxels outside the mask get their features too, so a row can be read for
    // any voxel.
    if (values > 0) std::memcpy(g->feat[0], img->data->val, values * sizeof(float));
    g->type = VEK_COMPLETE;
    return g;
}

// The walk of relation A over the graph's domain (origin left out).
Neighborhood voxelWalk(const vekIGraph *g, const vekAdjRel *A, const char *function) {
    return Neighborhood(A, g->index->xsize, g->index->ysize, g->index->zsize, function);
}

// Region adjacency: the node of each label (the last node carrying it), then an arc between the
// nodes of the labels of every two adjacent voxels of different labels, each arc once; each node
// lists its neighbours by increasing node index.
void regionAdjacency(vekIGraph *g, const vekImage *label, const vekAdjRel *A, const char *function) {
    const int *lab = label->val;
    int top = -1; // the largest label carried by a node; larger labels have none
    for (int s = 0; s < g->nnodes; s++) top = std::max(top, lab[g->node[s].voxel]);
    // When no node carries a label of 0 or more there is nothing to connect, and the graph stays
    // without arcs.
    if (top < 0) return;
    Buffer<int> nodeOf(allocArray<int>(static_cast<std::size_t>(top) + 1, function));
    std::fill_n(nodeOf.get(), static_cast<std::size_t>(top) + 1, VEK_NIL);
    for (int s = 0; s < g->nnodes; s++) {
        const int l = lab[g->node[s].voxel];
        // A later node with the same label overwrites an earlier one, which is how the last node
        // comes to stand for the region.
        if (l >= 0) nodeOf[l] = s;
    }
    // The label is read for any voxel, whether or not it is a node, so a whole region contributes
    // its contacts even if the mask keeps a single voxel of it. The upper bound guards the table
    // against labels that no node carries.
    const auto nodeOfVoxel = [&](int p) {
        const int l = lab[p];
        return l >= 0 && l <= top ? nodeOf[l] : VEK_NIL;
    };
    const Neighborhood nb = voxelWalk(g, A, function);
    const int n = g->index->n;
    const RegionArcs arcs = touchingRegions(nb, n, g->nnodes, nodeOfVoxel,
                                            threadsFor(static_cast<long long>(n) * (nb.size() + 1)), function);
    // Sets grow at their front, so the targets are inserted backwards: 7, 5, 2 makes a list that
    // reads 2, 5, 7. The counter is signed because it has to fall below arcs.first[s], which can
    // be 0.
    for (int s = 0; s < g->nnodes; s++) {
        for (std::int64_t k = arcs.first[s + 1] - 1; k >= arcs.first[s]; k--) vekInsertSet(&g->node[s].adj, arcs.target[k]);
    }
}

// The k nearest of a node's candidates (visited in order by `candidates(visit)`, visit(t, d)):
// a list of k + 1 slots kept by increasing distance, each candidate written into the last slot and
// moved forward past the slots strictly farther, so the first met stays ahead among equals. Writes
// the k kept nodes, nearest first, VEK_NIL in slots never filled.
template <typename Candidates>
void nearest(int k, int *nn, float *dist, Candidates &&candidates) {
    for (int i = 0; i <= k; i++) {
        nn[i] = VEK_NIL;
        dist[i] = INFINITY;
    }
    // Slot k is a landing place for the newest candidate and not part of the result, so whatever
    // it held before, the farthest so far, is dropped.
    candidates([&](int t, float d) {
        nn[k] = t;
        dist[k] = d;
        // With k = 2, candidates a, b, c, d at distances 5, 3, 4, 3 give the slots 5, then 3 5,
        // then 3 4 5. Next d replaces the 5 and moves ahead of the 4 but not of the equal 3, so b
        // and d are kept.
        for (int j = k; j > 0 && dist[j - 1] > dist[j]; j--) {
            std::swap(dist[j - 1], dist[j]);
            std::swap(nn[j - 1], nn[j]);
        }
    });
}

// Each node's set from a table of k nodes per node (nearest first, VEK_NIL for none): inserted
// from the farthest, so the set lists them nearest first.
void setsFromTable(vekIGraph *g, const int *table, int k) {
    for (int s = 0; s < g->nnodes; s++) {
        // Rows are k + 1 wide because of the landing slot of nearest; the loop starts at k - 1 and
        // so leaves that slot out.
        const int *row = table + static_cast<std::size_t>(s) * (k + 1);
        for (int i = k - 1; i >= 0; i--) {
            if (row[i] != VEK_NIL) vekInsertSet(&g->node[s].adj, row[i]);
        }
    }
}

// The rows of k + 1 slots of a nearest-neighbour table, one per node, filled in parallel by
// fill(s, nn, dist).
template <typename Fill>
Buffer<int> nearestTable(const vekIGraph *g, int k, long long work, Fill &&fill, const char *function) {
    const auto rows = static_cast<std::size_t>(g->nnodes), width = static_cast<std::size_t>(k) + 1;
    // One slot more than k per node, to match the list that nearest maintains. The distances are
    // needed during the search alone and are dropped on return.
    Buffer<int> table(allocArray<int>(rows * width, function));
    Buffer<float> dist(allocArray<float>(rows * width, function));
    const int nt = threadsFor(work);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    // Each node writes to its own rows, so the threads need no locking. Adjacency sets are not
    // touched here; setsFromTable fills them afterwards in a single thread.
    for (int s = 0; s < g->nnodes; s++) fill(s, table.get() + s * width, dist.get() + s * width);
    return table;
}

// The copy behind vekCopyIGraph (features copied) and vekIGraphResetFeatureSpace (nfeats zeroed
// features per voxel).
vekIGraph *copyGraph(const vekIGraph *g, int nfeats, bool copyFeatures, const char *function) {
    IGraphPtr c(allocArray<vekIGraph>(1, function));
    const vekImage *index = g->index;
    // The new storage is zeroed, which is already the wanted state of the features when
    // copyFeatures is false.
    allocateVoxelStorage(c.get(), index->xsize, index->ysize, index->zsize, nfeats, function);
    std::memcpy(c->index->val, index->val, static_cast<std::size_t>(index->n) * sizeof(int));
    copyVoxelSizes(index, c->index);
    const auto nv = static_cast<std::size_t>(index->n);
    // The rows are copied as one block, so with copyFeatures set nfeats has to equal the source's
    // own count; another value would shift every row after the first.
    if (copyFeatures && nv * nfeats > 0) std::memcpy(c->feat[0], g->feat[0], nv * nfeats * sizeof(float));
    std::memcpy(c->label, g->label, nv * sizeof(int));
    std::memcpy(c->marker, g->marker, nv * sizeof(int));
    std::memcpy(c->root, g->root, nv * sizeof(int));
    std::memcpy(c->pred, g->pred, nv * sizeof(int));
    std::memcpy(c->pvalue, g->pvalue, nv * sizeof(double));
    c->nnodes = g->nnodes;
    c->node = allocArray<vekINode>(static_cast<std::size_t>(g->nnodes), function);
    for (int s = 0; s < g->nnodes; s++) {
        c->node[s].voxel = g->node[s].voxel;
        c->node[s].weight = g->node[s].weight;
        // Each graph needs its own sets, because vekDestroyIGraph frees the sets of the graph it
        // is given.
        c->node[s].adj = vekSetCopy(g->node[s].adj);
    }
    c->type = g->type;
    // Only an IMPLICIT graph owns its relation; the others share their source's, as it did.
    if (g->A != nullptr) c->A = g->type == VEK_IMPLICIT ? vekCopyAdjacency(g->A) : g->A;
    return c.release();
}

// ---- Maps ----

vekImage *imageOfGraph(const vekIGraph *g) {
    vekImage *img = vekCreateImage(g->index->xsize, g->index->ysize, g->index->zsize);
    copyVoxelSizes(g->index, img);
    return img;
}

// Truncation toward zero, saturating at the int range; NaN gives INT_MAX.
int pathValueToInt(double v) { return v != v ? INT_MAX : truncToInt(v); }

template <typename Weight>
void setWeights(vekIGraph *g, const Weight *weight) {
    // The weight image is indexed by voxel and the stored weight by node, so values outside the
    // mask are ignored. The template serves integer and float images alike.
    for (int s = 0; s < g->nnodes; s++) g->node[s].weight = static_cast<float>(weight->val[g->node[s].voxel]);
}

void requireFeature(const vekIGraph *g, int feature, const char *function) {
    if (feature < 0 || feature >= g->nfeats) vekError("Invalid feature", function);
}

// The root of voxel p (see vekIGraphRootVoxel).
int rootVoxel(vekIGraph *g, int p, const char *function) {
    const int n = g->index->n;
    int *root = g->root;
    int r = p;
    // A chain without repetition can visit at most n voxels, so reaching n steps means the map
    // runs in a circle. The range test comes before the step, which keeps root[r] inside the
    // array.
    for (int steps = 0; root[r] != r; steps++) {
        if (root[r] < 0 || root[r] >= n || steps >= n)
            vekError("The root map leads from voxel %d away from any root", function, p);
        r = root[r];
    }
    // Second pass: each voxel met on the way is pointed straight at the root, which shortens later
    // lookups. With the chain 7, 4, 3, 2 and root 2, voxels 7 and 4 are rewritten to 2, and the
    // loop stops at 3, which already points there.
    for (int u = p; root[u] != r;) {
        const int next = root[u];
        root[u] = r;
        u = next;
    }
    return r;
}

// ---- ISF entries ----

// A graph kind without neighbours: an unknown kind's forest holds its seeds alone.
class NoWalk {
  public:
    // The members follow the interface that the templated algorithms call on a walk, so they can
    // run unchanged on a graph that offers no neighbours.
    static constexpr bool kImplicit = false;
    explicit NoWalk(const vekIGraph *g) : node_(g->node), index_(g->index->val) {}
    int voxel(int s) const { return node_[s].voxel; }
    int nodeOf(int p) const { return index_[p]; }
    template <typename Visit>
    void forEach(int, Visit &&) const {}
    float arcLength(int, int, int) const { return 0.0f; }

  private:
    const vekINode *node_;
    const int *index_;
};

template <IsfVariant kVariant>
int isfEntry(vekIGraph *g, const vekImage *seeds, double alpha, double beta0, int niters, const char *function) {
    requireIsfWeights(alpha, beta0, function);
    requireIGraph(g, function);
    requireImage(seeds, function, "Seeds");
    requireGraphDomain(seeds, g, "Seeds", function);
    // A complete graph is refused only when an iteration is really asked for; with niters below 1
    // the call goes on to runIsf.
    if (g->type == VEK_COMPLETE && niters >= 1) vekError("Not implemented for complete graphs", function);
    const auto run = [&](const auto &walk) { runIsf<kVariant>(g, walk, seeds, alpha, beta0, niters, function); };
    // withWalk returns false when it has no walk for the kind of graph, and the run is then made
    // without neighbours.
    if (!withWalk<Kinds::kSparse>(g, function, run)) run(NoWalk(g));
    // Returns the requested number of iterations with negative values raised to 0: 10 gives 10,
    // and -3 gives 0.
    return niters < 1 ? 0 : niters;
}

// Object-based ISF on a copy of g (see vekIGraph.h).
IGraphPtr oisf(const vekIGraph *g, const vekImage *seeds, double alpha, double beta, double gamma, int niters,
               const char *function, IsfTrace trace = {}) {
    requireIsfWeights(alpha, beta, function);
    requireFiniteArg(gamma, "Gamma", function);
    requireIGraph(g, function);
    requireImage(seeds, function, "Seeds");
    requireGraphDomain(seeds, g, "Seeds", function);
    if (g->nfeats < 1) vekError("The graph has no feature to hold the object saliency", function);
    // The kind is checked before the copy is made, and just for runs that iterate. The NoWalk
    // fallback below therefore serves calls with niters below 1.
    if (niters >= 1) {
        if (g->type == VEK_COMPLETE) vekError("Not implemented for complete graphs", function);
        if (g->type != VEK_EXPLICIT && g->type != VEK_IMPLICIT) vekError("Unknown type of graph", function);
    }
    // Everything from here on works on the copy, so the caller's graph keeps its maps and the
    // result is a separate graph to destroy.
    IGraphPtr c(copyGraph(g, g->nfeats, true, function));
    const auto run = [&](const auto &walk) {
        runIsf<IsfVariant::kObject>(c.get(), walk, seeds, alpha, beta, niters, function, trace, ObjectCost{gamma});
    };
    if (!withWalk<Kinds::kSparse>(c.get(), function, run)) run(NoWalk(c.get()));
    return c;
}

// ---- Differential watersheds ----

// A heap over one value per node of g.
void requireNodeHeap(const vekDHeap *H, const vekIGraph *g, const char *function) {
    requireArg(H, "Heap", function);
    if (H->n > 0 && (H->value == nullptr || H->color == nullptr || H->node == nullptr || H->pos == nullptr))
        vekError("%s is inconsistent: %s", function, "Heap", "elements without their arrays");
    // The heap may be larger than the graph but not smaller, since node indices are used directly
    // as heap elements.
    if (H->n < g->nnodes) vekError("The heap holds %d elements, fewer than the %d nodes", function, H->n, g->nnodes);
}

// Whether no node hangs from another: the forest holds nothing but roots, or nothing.
bool onlyRoots(const vekIGraph *g) {
    for (int s = 0; s < g->nnodes; s++) {
        // vekIGraphResetWatershed sets every node's predecessor to VEK_NIL, so a freshly reset
        // graph answers true.
        if (g->pred[g->node[s].voxel] != VEK_NIL) return false;
    }
    return true;
}

// One call of a differential watershed (the oriented one when brightness is given): the trees of
// the nodes in `trees` go (the set is consumed), the markers become roots, then the forest regrows
// from them and from the frontier of the removed trees; the heap is left empty and white.
template <typename Walk>
void diffWatershed(vekIGraph *g, const Walk &walk, bool propagates, const vekImage *brightness,
                   const vekLabeledSet *seeds, vekSet *trees, vekDHeap *H, char orientation, const char *function) {
    // The heap's value array is used as the cost array, so there is one cost per node and the heap
    // orders by the same numbers the policies update.
    double *cost = H->value;
    vekSet *frontier = trees != nullptr ? removeTrees(g, walk, &trees, cost, kInfiniteCost, function) : nullptr;
    bool first = false;
    if (brightness != nullptr) {
        // Tested after the removal and before the seeds are rooted, while the predecessors still
        // describe the subtrees that were kept.
        first = onlyRoots(g);
        std::fprintf(stderr, "Is first oriented DVEK iteration: %d\n", first ? 1 : 0);
    }
    vekSet *relabelled = nullptr;
    IntStack left(function);
    {
        forest::HeapQueue<vekDHeap> queue(H, function);
        // Seeds go in before the frontier, so that a node that is both is treated as a seed.
        rootSeeds(g, walk, seeds, cost, queue, [](int) {});
        while (frontier != nullptr) {
            const int s = vekRemoveSet(&frontier);
            // A node that is no longer white was already queued and must not be inserted twice.
            // Skipped nodes still leave the set, so the loop also frees the whole frontier.
            if (queue.color(s) == VEK_WHITE) queue.insert(s, cost[s]);
        }
        if (propagates) {
            const WatershedMaps<Walk> maps{g, walk, cost, &left};
            if (brightness != nullptr) {
                forest::Marks listed(g->index->n, function);
                OrientedWatershedPolicy<Walk> policy{{}, maps, brightness->val, orientation, &relabelled, &listed};
                forest::propagate(queue, walk, policy);
            } else {
                DiffWatershedPolicy<Walk> policy{maps};
                forest::propagate(queue, walk, policy);
            }
        }
    }
    // This comes after the scope that holds the queue has closed, and puts the nodes recorded in
    // left back to white, so the same heap can serve the next call.
    whitenLeft(H, left);
    // A first run has no kept subtrees to repair.
    if (brightness == nullptr || first) {
        vekDestroySet(&relabelled);
        return;
    }
    if (!propagates) {
        // The collected voxels are freed before the error is raised, because nothing later would
        // do it.
        vekDestroySet(&relabelled);
        vekError("Invalid igraph type", "vekIGraphFixLabelRootMap");
    }
    fixLabelRootMap(g, walk, &relabelled, function);
}

// The checks and the walk of both differential watersheds.
void diffWatershedEntry(vekIGraph *g, const vekImage *brightness, const vekLabeledSet *seeds, vekSet *trees,
                        vekDHeap *H, char orientation, bool oriented, const char *function) {
    requireIGraph(g, function);
    requireNodeHeap(H, g, function);
    if (oriented) {
        requireImage(brightness, function, "Brightness image");
        requireGraphDomain(brightness, g, "Brightness image", function);
    }
    // Both lists are checked against the node count: their elements are node indices, not voxels,
    // and the two differ as soon as a mask leaves voxels out.
    checkElements(seeds, g->nnodes, function);
    checkElements(trees, g->nnodes, function);
    if (g->type == VEK_COMPLETE) vekError("Not implemented for complete graphs", function);
    // diffWatershed tells the two forms apart by whether brightness is null, so the plain form
    // passes null whatever image it was given.
    const vekImage *I = oriented ? brightness : nullptr;
    const bool walked = withWalk<Kinds::kSparse>(g, function, [&](const auto &walk) {
        diffWatershed(g, walk, true, I, seeds, trees, H, orientation, function);
    });
    if (!walked) diffWatershed(g, NoWalk(g), false, I, seeds, trees, H, orientation, function);
}

void requireSeedArray(const vekIGraph *g, const int *seed, int nseeds, const char *function) {
    // With no seeds the array is never read, so it may be null.
    if (nseeds <= 0) return;
    requireArg(seed, "Seed array", function);
    for (int i = 0; i < nseeds; i++) requireNode(seed[i], g, function);
}

void requireMeanRows(float *const *means, int nseeds, const char *function) {
    if (nseeds <= 0) return;
    requireArg(means, "Mean features", function);
    // Each row pointer is checked on its own, since the spatial variants work on one mean vector
    // per seed.
    for (int i = 0; i < nseeds; i++) requireArg(means[i], "Mean features", function);
}

template <bool kSpatial>
void recomputeSeedsEntry(vekIGraph *g, int *seed, int nseeds, vekSet **trees, vekSet **new_seeds, float *moved,
                         float **means, const char *function) {
    requireIGraph(g, function);
    requireSeedArray(g, seed, nseeds, function);
    requireArg(trees, "Removal set", function);
    requireArg(new_seeds, "Seed set", function);
    // The means matter to the spatial variant alone; the other entry point passes null for them.
    if constexpr (kSpatial) requireMeanRows(means, nseeds, function);
    // A negative seed count is treated as 0. The fraction that comes back is stored only if the
    // caller gave a place for it.
    const float fraction = recomputeSeeds<kSpatial>(g, seed, std::max(nseeds, 0), trees, new_seeds, means, function);
    if (moved != nullptr) *moved = fraction;
}

// ---- Drivers ----

// Superpixels of an image by ISF, as the drivers make them: the graph holding the forest.
template <IsfVariant kVariant>
IGraphPtr superpixelGraph(const vekImage *img, int nsuperpixels, float alpha, float beta, int niters,
                          int smooth_niters, vekTimer **tic, bool printIterations, const char *function) {
    requireIsfWeights(alpha, beta, function);
    requireImage(img, function);
    requireCount(nsuperpixels, 1, "superpixels", function);
    // A single slice gets a planar relation and a volume a spherical one. The implicit graph makes
    // its own copy, so this one can go when the function returns.
    const AdjRelPtr A(img->zsize == 1 ? vekCircular(1.0f) : vekSpheric(1.0f));
    // Lab features need both colour channels; if either is missing, the image is treated as grey.
    const bool colour = img->Cb != nullptr && img->Cr != nullptr;
    MImagePtr mimg(vekImageToMImage(img, colour ? LABNorm_CSPACE : GRAY_CSPACE));
    ImagePtr mask(vekSelectImageDomain(mimg->xsize, mimg->ysize, mimg->zsize));
    IGraphPtr g(vekImplicitIGraph(mimg.get(), mask.get(), A.get()));
    // The clock starts after the graph is built, so the time covers seed sampling, the forest and
    // the smoothing but not the feature conversion.
    if (tic != nullptr) *tic = vekTic();
    const ImagePtr seeds(vekAltMixedSampling(mimg.get(), mask.get(), nsuperpixels));
    // The graph holds its own copy of the features and the seeds have been sampled, so these two
    // can be released before the iterations begin.
    mimg.reset();
    mask.reset();
    const int done = kVariant == IsfVariant::kRoot
                         ? vekIGraphISF_Root(g.get(), seeds.get(), static_cast<double>(alpha), static_cast<double>(beta), niters)
                         : vekIGraphISF_Mean(g.get(), seeds.get(), static_cast<double>(alpha), static_cast<double>(beta), niters);
    if (printIterations) std::printf("--> Final Number of Iterations (ISF):  %d\n", done);
    if (smooth_niters > 0) {
        // The smoothing weighs votes by node weights, so they have to be set from the image first.
        vekIGraphSetWeightForRegionSmoothing(g.get(), img);
        vekIGraphSmoothRegions(g.get(), smooth_niters);
    }
    return g;
}

template <IsfVariant kVariant>
vekImage *extractSuperpixels(const vekImage *img, int nsuperpixels, float alpha, float beta, int niters,
                             int smooth_niters, const char *function) {
    vekTimer *tic = nullptr;
    const IGraphPtr g =
        superpixelGraph<kVariant>(img, nsuperpixels, alpha, beta, niters, smooth_niters, &tic, false, function);
    // The labels are copied into a new image, so the graph can be released on return.
    vekImage *label = vekIGraphLabel(g.get());
    printC(stdout, "ISF proc time im ms: %f\n", static_cast<double>(vekCompTime(tic, vekToc())));
    return label;
}

// ---- Region smoothing ----

// The label of highest score of a frontier voxel and that score: the scores are the votes of the
// labels met (touched, in any order; the other labels score 0) divided by `norm`; the lowest label
// wins a tie. Labels run from 0 to top.
struct Vote {
    int label;
    float score;
};

// Untouched labels score 0, so as soon as one touched label has a positive score it is enough to
// look at the touched ones. This saves a scan over every label for each voxel.
Vote winner(float *score, const int *touched, int ntouched, int top, float norm) {
    float best = -INFINITY;
    bool finite = std::isfinite(norm) && norm > 0.0f;
    for (int j = 0; j < ntouched; j++) {
        const float s = score[touched[j]] / norm;
        finite = finite && std::isfinite(s);
        best = std::max(best, s);
    }
    if (finite && best > 0.0f) {
        int label = INT_MAX;
        for (int j = 0; j < ntouched; j++) {
            // The division is repeated exactly as above, so comparing floats for equality finds
            // the maximum again. Labels 4 and 2 with 3 votes each and a norm of 6 both score 0.5,
            // and label 2 wins.
            if (score[touched[j]] / norm == best) label = std::min(label, touched[j]);
        }
        return {label, best};
    }
    // Nothing positive, or values that do not compare: the scan over every label, as scores of 0
    // (divided by the norm too) take part in it.
    Vote v{0, score[0] / norm};
    for (int l = 1; l <= top; l++) {
        const float s = score[l] / norm;
        // The strict comparison keeps the lowest label on a tie. A NaN compares false, so it never
        // replaces the label held.
        if (s > v.score) v = {l, s};
    }
    return v;
}

void smoothRegions(vekIGraph *g, int niters, const char *function) {
    const int n = g->index->n;
    const int *label = g->label;
    int top = 0, low = 0;
    for (int p = 0; p < n; p++) {
        top = std::max(top, label[p]);
        low = std::min(low, label[p]);
    }
    // Labels index the score array, so a negative one must be refused before any vote is counted.
    if (low < 0) vekError("Invalid label %d: labels must not be negative", function, low);
    // If the largest label is 0 the image is a single region, with no border to smooth.
    if (top <= 0) return;
    vekAdjRel *A = g->A;
    ImagePtr L(vekIGraphLabel(g));
    Buffer<int> next(allocArray<int>(static_cast<std::size_t>(n), function));
    // Starting from the current labels means that voxels never visited keep theirs when the whole
    // array is copied back after each pass.
    std::memcpy(next.get(), L->val, static_cast<std::size_t>(n) * sizeof(int));
    const FImagePtr W(vekIGraphWeight(g));
    const FImagePtr N(vekWeightNormFactor(W.get(), A));
    Buffer<float> P(allocArray<float>(static_cast<std::size_t>(n), function));
    Buffer<float> nextP(allocArray<float>(static_cast<std::size_t>(n), function));
    // Both arrays start at full confidence because nextP overwrites P as a whole after each pass;
    // voxels outside the frontier must still read 1.
    std::fill_n(P.get(), n, 1.0f);
    std::fill_n(nextP.get(), n, 1.0f);
    // Between voxels all scores are 0. The loop that ends each voxel restores this by clearing the
    // touched labels, which costs far less than wiping the array.
    Buffer<float> score(allocArray<float>(static_cast<std::size_t>(top) + 1, function));
    // Each neighbour can add at most one new label, so the size of the relation bounds the list.
    Buffer<int> touched(allocArray<int>(static_cast<std::size_t>(std::max(A->n, 1)), function));
    Buffer<unsigned char> visited(allocArray<unsigned char>(static_cast<std::size_t>(n), function));
    // The frontier: the order of its voxels does not matter, as every voxel of a pass reads the
    // labels and confidences of the previous pass only.
    forest::IntStack first(function), second(function);
    forest::IntStack *frontier = &first, *grown = &second;
    {
        vekSet *border = vekObjectBorderSet(L.get(), A);
        for (vekSet *b = border; b != nullptr; b = b->next) {
            frontier->push(b->elem);
            visited[b->elem] = 1;
        }
        vekDestroySet(&border);
    }
    const Neighborhood nb = voxelWalk(g, A, function);
    const int *prev = L->val;
    const float *w = W->val;
    for (int it = 0; it < niters; it++) {
        while (!frontier->empty()) {
            const int p = frontier->pop();
            // A processed voxel stays in the frontier. Each pass therefore revisits all earlier
            // voxels plus the neighbours reached since, and the zone being smoothed widens by one
            // step of A per pass.
            grown->push(p);
            int ntouched = 0;
            nb.forEach(p, [&](int q) {
                const int l = prev[q];
                if (score[l] == 0.0f) {
                    // A label is listed when it first scores; a vote of 0 lists it again, harmlessly.
                    bool listed = false;
                    for (int j = 0; j < ntouched && !listed; j++) listed = touched[j] == l;
                    if (!listed) touched[ntouched++] = l;
                }
                // A neighbour votes with its confidence times its weight. Two neighbours of label
                // 3 with confidences 1 and 0.5 and a weight of 0.4 each give it 0.4 + 0.2 = 0.6
                // before the division by the norm.
                score[l] += P[q] * w[q];
                // Voxels without a predecessor are not added here, so the roots of the forest join
                // only if they lay on the initial border.
                if (visited[q] == 0 && g->pred[q] != VEK_NIL) {
                    grown->push(q);
                    visited[q] = 1;
                }
            });
            const Vote v = winner(score.get(), touched.get(), ntouched, top, N->val[p]);
            next[p] = v.label;
            nextP[p] = v.score;
            for (int j = 0; j < ntouched; j++) score[touched[j]] = 0.0f;
        }
        // The inner loop has emptied the old frontier, so after the swap it serves as the empty
        // stack for the next pass.
        std::swap(frontier, grown);
        // Results are handed over after the whole pass. Copying them voxel by voxel would make the
        // outcome depend on the order in which the frontier is popped.
        std::memcpy(P.get(), nextP.get(), static_cast<std::size_t>(n) * sizeof(float));
        std::memcpy(L->val, next.get(), static_cast<std::size_t>(n) * sizeof(int));
    }
    int relaxedTop = 0;
    // Labels can disappear during the passes, so the largest one is measured again before it is
    // passed on as the region count.
    for (int p = 0; p < n; p++) relaxedTop = std::max(relaxedTop, L->val[p]);
    // If label 0 took over everywhere, the function ends here and the labels of the graph stay as
    // they were.
    if (relaxedTop <= 0) return;
    const ImagePtr ranked(vekSelectKLargestRegionsAndPropagateTheirLabels(L.get(), A, relaxedTop));
    // The one place where the graph's labels change. It is also reached with niters of 0 or less,
    // when the passes are skipped but the relabelling still takes place.
    std::memcpy(g->label, ranked->val, static_cast<std::size_t>(n) * sizeof(int));
}

} // namespace

extern "C" {

// ---- Constructors ----

vekIGraph *vekMImageToIGraph(const vekMImage *img, const vekImage *mask) {
    return baseGraph(img, mask, "vekMImageToIGraph").release();
}

vekIGraph *vekCompleteIGraph(const vekMImage *img, const vekImage *mask) {
    IGraphPtr g = baseGraph(img, mask, "vekCompleteIGraph");
    g->type = VEK_COMPLETE;
    return g.release();
}

vekIGraph *vekImplicitIGraph(const vekMImage *img, const vekImage *mask, const vekAdjRel *A) {
    const char *function = "vekImplicitIGraph";
    requireAdjRel(A, function);
    IGraphPtr g = baseGraph(img, mask, function);
    // The graph keeps its own copy, which vekDestroyIGraph frees for this kind, so the caller
    // remains the owner of A.
    g->A = vekCopyAdjacency(A);
    g->type = VEK_IMPLICIT;
    return g.release();
}

vekIGraph *vekExplicitIGraph(const vekMImage *img, const vekImage *mask, const vekImage *label, const vekAdjRel *A) {
    const char *function = "vekExplicitIGraph";
    requireAdjRel(A, function);
    IGraphPtr g = baseGraph(img, mask, function);
    g->type = VEK_EXPLICIT;
    const int n = g->index->n;
    const bool partial = g->nnodes < n;
    // The label image counts only when the mask leaves some voxel out. With every voxel a node it
    // is ignored, not even checked, and the arcs come from voxel adjacency.
    if (partial && label != nullptr) {
        requireImage(label, function, "Label image");
        requireGraphDomain(label, g.get(), "Label image", function);
        regionAdjacency(g.get(), label, A, function);
        return g.release();
    }
    const Neighborhood nb = voxelWalk(g.get(), A, function);
    const int *index = g->index->val;
    for (int p = 0; p < n; p++) {
        const int s = index[p];
        if (s < 0) continue;
        nb.forEach(p, [&](int q) {
            // Neighbours outside the mask have a negative index and get no arc. The relation
            // itself is not stored in the graph; for this kind the arcs live in the adjacency
            // sets.
            if (index[q] >= 0) vekInsertSet(&g->node[s].adj, index[q]);
        });
    }
    return g.release();
}

vekIGraph *vekKnnIGraph(const vekMImage *img, const vekImage *mask, int K) {
    const char *function = "vekKnnIGraph";
    IGraphPtr g = baseGraph(img, mask, function);
    g->type = VEK_EXPLICIT;
    const int nnodes = g->nnodes;
    if (nnodes < 2 || K < 1) return g.release();
    // K is capped at nnodes - 2. With 10 nodes a K of 3 stays 3, while 9 or more becomes 8; with 2
    // nodes the cap is 0 and the graph is returned without arcs.
    const int k = K < nnodes - 1 ? K : nnodes - 2;
    if (k == 0) return g.release();
    const Features F = featuresOf(g.get());
    const vekINode *node = g->node;
    // Every node is compared with every other, so the work grows with the square of the node
    // count; the estimate decides how many threads are used.
    const long long work = static_cast<long long>(nnodes) * nnodes * std::max(g->nfeats, 1);
    const Buffer<int> table = nearestTable(
        g.get(), k, work,
        [&](int s, int *nn, float *dist) {
            const float *fs = F.row(node[s].voxel);
            nearest(k, nn, dist, [&](auto &&visit) {
                for (int t = 0; t < nnodes; t++) {
                    // Candidates come by increasing node index, so among equal distances nearest
                    // keeps the lower index. The node itself is left out, as its distance of 0
                    // would always win.
                    if (t != s) visit(t, featDistance(fs, F.row(node[t].voxel), F.nfeats));
                }
            });
        },
        function);
    setsFromTable(g.get(), table.get(), k);
    return g.release();
}

vekIGraph *vekSpatialKnnIGraph(const vekMImage *img, const vekImage *mask, vekAdjRel *A, int K) {
    const char *function = "vekSpatialKnnIGraph";
    requireAdjRel(A, function);
    requireArg(mask, "Mask", function);
    IGraphPtr g = baseGraph(img, mask, function);
    g->type = VEK_EXPLICIT;
    // The relation is borrowed, not copied, and is not freed with a graph of this kind, so the
    // caller has to keep A alive as long as the graph.
    g->A = A;
    // The cap is the size of the relation minus 2: with 9 displacements a K of 8 or more becomes
    // 7. If the result is below 1 the graph has no arcs.
    const int k = K < A->n - 1 ? K : A->n - 2;
    if (k < 1) return g.release();
    const Features F = featuresOf(g.get());
    const vekINode *node = g->node;
    const int *index = g->index->val;
    const Neighborhood nb = voxelWalk(g.get(), A, function);
    const long long work = static_cast<long long>(g->nnodes) * A->n * std::max(g->nfeats, 1);
    const Buffer<int> table = nearestTable(
        g.get(), k, work,
        [&](int s, int *nn, float *dist) {
            const int p = node[s].voxel;
            const float *fs = F.row(p);
            nearest(k, nn, dist, [&](auto &&visit) {
                nb.forEach(p, [&](int q) {
                    // Near the mask's edge fewer than k neighbours may qualify. The remaining
                    // slots then stay VEK_NIL, and setsFromTable passes over them.
                    if (index[q] >= 0) visit(index[q], featDistance(fs, F.row(q), F.nfeats));
                });
            });
        },
        function);
    setsFromTable(g.get(), table.get(), k);
    return g.release();
}

vekIGraph *vekSpatialIGraph(const vekMImage *img, const vekImage *mask, vekAdjRel *A, float df) {
    const char *function = "vekSpatialIGraph";
    requireAdjRel(A, function);
    requireArg(mask, "Mask", function);
    IGraphPtr g = baseGraph(img, mask, function);
    g->type = VEK_EXPLICIT;
    // Borrowed as in vekSpatialKnnIGraph: the caller keeps ownership and must not free A before
    // the graph.
    g->A = A;
    const Features F = featuresOf(g.get());
    const int *index = g->index->val;
    const Neighborhood nb = voxelWalk(g.get(), A, function);
    for (int s = 0; s < g->nnodes; s++) {
        const int p = g->node[s].voxel;
        nb.forEach(p, [&](int q) {
            // The limit is inclusive, so voxels with identical features are linked when df is 0.
            if (index[q] >= 0 && featDistance(F.row(p), F.row(q), F.nfeats) <= df) vekInsertSet(&g->node[s].adj, index[q]);
        });
    }
    return g.release();
}

// ---- Copy and release ----

vekIGraph *vekCopyIGraph(const vekIGraph *igraph) {
    const char *function = "vekCopyIGraph";
    requireIGraphArrays(igraph, function);
    return copyGraph(igraph, igraph->nfeats, true, function);
}

vekIGraph *vekIGraphResetFeatureSpace(const vekIGraph *igraph, int nfeats) {
    const char *function = "vekIGraphResetFeatureSpace";
    requireIGraphArrays(igraph, function);
    // Zero features are allowed, as newFeatureRows still provides one value for feat[0] to name.
    if (nfeats < 0) vekError("Invalid number of features: %d", function, nfeats);
    return copyGraph(igraph, nfeats, false, function);
}

void vekDestroyIGraph(vekIGraph **igraph) {
    if (igraph == nullptr || *igraph == nullptr) return;
    vekIGraph *g = *igraph;
    // The node array can still be null in a graph whose construction stopped early, and so can the
    // feature table below.
    if (g->node != nullptr) {
        for (int s = 0; s < g->nnodes; s++) vekDestroySet(&g->node[s].adj);
    }
    // All feature rows share one block, so freeing the first row frees them all; this has to
    // happen before the table that holds the pointer is freed.
    if (g->feat != nullptr) std::free(g->feat[0]);
    std::free(g->feat);
    std::free(g->label);
    std::free(g->marker);
    std::free(g->root);
    std::free(g->pred);
    std::free(g->pvalue);
    // Only an implicit graph owns its relation. Changing the type after construction would
    // therefore leak A or free a relation that belongs to the caller.
    if (g->type == VEK_IMPLICIT) vekDestroyAdjRel(&g->A);
    std::free(g->node);
    vekDestroyImage(&g->index);
    std::free(g);
    *igraph = nullptr;
}

// ---- Maps as images ----

vekImage *vekIGraphPathValue(const vekIGraph *igraph) {
    requireIGraphArrays(igraph, "vekIGraphPathValue");
    vekImage *img = imageOfGraph(igraph);
    // Path values are stored for the whole domain, so voxels outside the mask are converted too.
    // Infinite costs become the largest int.
    for (int p = 0; p < img->n; p++) img->val[p] = pathValueToInt(igraph->pvalue[p]);
    return img;
}

vekFImage *vekIGraphWeight(const vekIGraph *igraph) {
    requireIGraph(igraph, "vekIGraphWeight");
    const vekImage *index = igraph->index;
    vekFImage *img = vekCreateFImage(index->xsize, index->ysize, index->zsize);
    copyVoxelSizes(index, img);
    // Weights belong to nodes, so they are scattered to voxel positions here, whereas label and
    // root maps are per voxel and can be copied whole.
    for (int s = 0; s < igraph->nnodes; s++) img->val[igraph->node[s].voxel] = igraph->node[s].weight;
    return img;
}

vekImage *vekIGraphLabel(const vekIGraph *igraph) {
    requireIGraphArrays(igraph, "vekIGraphLabel");
    vekImage *img = imageOfGraph(igraph);
    std::memcpy(img->val, igraph->label, static_cast<std::size_t>(img->n) * sizeof(int));
    return img;
}

vekImage *vekIGraphRoot(const vekIGraph *igraph) {
    requireIGraphArrays(igraph, "vekIGraphRoot");
    vekImage *img = imageOfGraph(igraph);
    std::memcpy(img->val, igraph->root, static_cast<std::size_t>(img->n) * sizeof(int));
    return img;
}

// ---- Weights and features ----

void vekIGraphSetWeight(vekIGraph *igraph, const vekImage *weight) {
    const char *function = "vekIGraphSetWeight";
    requireIGraph(igraph, function);
    requireImage(weight, function, "Weight image");
    requireGraphDomain(weight, igraph, "Weight image", function);
    setWeights(igraph, weight);
}

void vekIGraphSetFWeight(vekIGraph *igraph, const vekFImage *weight) {
    const char *function = "vekIGraphSetFWeight";
    requireIGraph(igraph, function);
    requireFImage(weight, function, "Weight image");
    requireGraphDomain(weight, igraph, "Weight image", function);
    setWeights(igraph, weight);
}

void vekIGraphCopyFeatureToWeight(vekIGraph *igraph, int feature) {
    const char *function = "vekIGraphCopyFeatureToWeight";
    requireIGraph(igraph, function);
    requireFeature(igraph, feature, function);
    const Features F = featuresOf(igraph);
    // The feature is read from the row of the node's voxel, since rows are numbered by voxel and
    // not by node.
    for (int s = 0; s < igraph->nnodes; s++) igraph->node[s].weight = F.row(igraph->node[s].voxel)[feature];
}

float vekIGraphMaximumWeight(const vekIGraph *igraph) {
    requireIGraphArrays(igraph, "vekIGraphMaximumWeight");
    // A graph without nodes returns this starting value, -FLT_MAX; vekIGraphMinimumWeight returns
    // FLT_MAX in the same case.
    float best = -FLT_MAX;
    for (int s = 0; s < igraph->nnodes; s++) best = std::max(best, igraph->node[s].weight);
    return best;
}

float vekIGraphMinimumWeight(const vekIGraph *igraph) {
    requireIGraphArrays(igraph, "vekIGraphMinimumWeight");
    float best = FLT_MAX;
    for (int s = 0; s < igraph->nnodes; s++) best = std::min(best, igraph->node[s].weight);
    return best;
}

float vekIGraphMaximumFeatureValue(const vekIGraph *igraph, int feature) {
    const char *function = "vekIGraphMaximumFeatureValue";
    requireIGraph(igraph, function);
    requireFeature(igraph, feature, function);
    const Features F = featuresOf(igraph);
    float best = -FLT_MAX;
    for (int s = 0; s < igraph->nnodes; s++) best = std::max(best, F.row(igraph->node[s].voxel)[feature]);
    return best;
}

float vekIGraphMaximumFeatureDist(const vekIGraph *igraph) {
    const char *function = "vekIGraphMaximumFeatureDist";
    requireIGraph(igraph, function);
    const Features F = featuresOf(igraph);
    // The maximum runs over arcs, not over all pairs of nodes, so a graph without arcs returns
    // -FLT_MAX.
    float best = -FLT_MAX;
    const bool walked = withWalk(igraph, function, [&](const auto &walk) {
        for (int s = 0; s < igraph->nnodes; s++) {
            const float *fs = F.row(walk.voxel(s));
            walk.forEach(s, [&](int t, int) {
                // A complete graph measures each pair once.
                if (igraph->type == VEK_COMPLETE && t < s) return;
                best = std::max(best, featDistance(fs, F.row(walk.voxel(t)), F.nfeats));
            });
        }
    });
    if (!walked) vekError("Invadid graph type", function);
    return best;
}

void vekNormIGraphFeatures(vekIGraph *igraph) {
    requireIGraph(igraph, "vekNormIGraphFeatures");
    const int nf = igraph->nfeats;
    for (int s = 0; s < igraph->nnodes; s++) {
        // The row is addressed through the block at feat[0]. Only the rows of nodes are scaled;
        // voxels outside the mask keep their features.
        float *f = igraph->feat[0] + static_cast<std::size_t>(igraph->node[s].voxel) * nf;
        double sum = 0.0;
        for (int j = 0; j < nf; j++) sum += f[j] * f[j];
        const double norm = std::sqrt(sum);
        // Vectors of almost zero length are left as they are, which avoids a division by zero. A
        // row of 3 and 4 has norm 5 and becomes 0.6 and 0.8.
        if (norm > 1e-7) {
            for (int j = 0; j < nf; j++) f[j] = static_cast<float>(f[j] / norm);
        }
    }
}

// ---- Roots ----

int vekIGraphRootVoxel(vekIGraph *igraph, int p) {
    const char *function = "vekIGraphRootVoxel";
    requireIGraphArrays(igraph, function);
    if (p < 0 || p >= igraph->index->n) vekError("Invalid voxel %d: outside [0, %d)", function, p, igraph->index->n);
    // The lookup shortens the chain it follows, which is why this query takes a graph it can
    // modify.
    return rootVoxel(igraph, p, function);
}

int vekIGraphEnumerateRootsAndPropagateLabels(vekIGraph *igraph) {
    const char *function = "vekIGraphEnumerateRootsAndPropagateLabels";
    requireIGraph(igraph, function);
    int nroots = 0;
    // Roots are numbered first, from 1, because a node may come before its root in node order and
    // would otherwise copy a label not assigned yet. Roots at voxels 4 and 9 get labels 1 and 2.
    for (int s = 0; s < igraph->nnodes; s++) {
        const int p = igraph->node[s].voxel;
        if (igraph->root[p] == p) igraph->label[p] = ++nroots;
    }
    for (int s = 0; s < igraph->nnodes; s++) {
        const int p = igraph->node[s].voxel;
        // The root map may hold chains, so the root is searched for and not read directly. Each
        // search also shortens the path for the nodes that follow.
        if (igraph->root[p] != p) igraph->label[p] = igraph->label[rootVoxel(igraph, p, function)];
    }
    return nroots;
}

vekSet *vekSuperpixelCenterSetFromIGraph(const vekIGraph *igraph) {
    requireIGraph(igraph, "vekSuperpixelCenterSetFromIGraph");
    vekSet *centres = nullptr;
    for (int s = 0; s < igraph->nnodes; s++) {
        const int p = igraph->node[s].voxel;
        // The set holds voxel indices, not node indices, and lists them from the last node to the
        // first because insertion is at the front. The caller owns it.
        if (igraph->root[p] == p) vekInsertSet(&centres, p);
    }
    return centres;
}

// ---- ISF ----

int vekIGraphISF_Root(vekIGraph *igraph, const vekImage *seeds, double alpha, double beta0, int niters) {
    return isfEntry<IsfVariant::kRoot>(igraph, seeds, alpha, beta0, niters, "vekIGraphISF_Root");
}

int vekIGraphISF_Mean(vekIGraph *igraph, const vekImage *seeds, double alpha, double beta0, int niters) {
    return isfEntry<IsfVariant::kMean>(igraph, seeds, alpha, beta0, niters, "vekIGraphISF_Mean");
}

vekSet *vekIGraphTreeRemoval(vekIGraph *igraph, vekSet **trees, double *cost, double removed) {
    const char *function = "vekIGraphTreeRemoval";
    requireIGraph(igraph, function);
    requireArg(trees, "Removal set", function);
    // An empty removal set leaves the graph untouched, so no cost array is needed in that case.
    if (*trees == nullptr) return nullptr;
    requireArg(cost, "Cost array", function);
    // The whole list is validated before the first tree is taken down, so a bad element cannot
    // leave the forest half changed.
    for (const vekSet *S = *trees; S != nullptr; S = S->next) requireNode(S->elem, igraph, function);
    vekSet *frontier = nullptr;
    const bool walked = withWalk(igraph, function, [&](const auto &walk) {
        frontier = removeTrees(igraph, walk, trees, cost, removed, function);
    });
    if (!walked) vekError("Invalid type of image graph", function);
    return frontier;
}

void vekIGraphSubTreeRemoval(vekIGraph *igraph, int t, double *cost, vekDHeap *H, double removed) {
    const char *function = "vekIGraphSubTreeRemoval";
    requireIGraph(igraph, function);
    requireNode(t, igraph, function);
    requireArg(cost, "Cost array", function);
    requireNodeHeap(H, igraph, function);
    forest::PlainHeap queue{H};
    RemovalScratch scratch(function);
    const bool walked = withWalk(igraph, function, [&](const auto &walk) {
        removeSubtree(igraph, walk, t, cost, queue, removed, scratch);
    });
    if (!walked) vekError("Invalid type of image graph", "vekIGraphSubtreeRemoval");
}

int *vekIGraphSuperpixelCenters(const vekIGraph *igraph, const int *seed, int nseeds) {
    const char *function = "vekIGraphSuperpixelCenters";
    requireIGraph(igraph, function);
    requireSeedArray(igraph, seed, nseeds, function);
    // A negative seed count yields an array for zero centres. The caller has to free the result.
    const int k = std::max(nseeds, 0);
    int *centre = vekAllocIntArray(static_cast<std::size_t>(k));
    superpixelCenters<false>(igraph, seed, k, centre, nullptr, function);
    return centre;
}

int *vekIGraphSuperpixelCentersUsingSpatialInformation(const vekIGraph *igraph, const int *seed, int nseeds,
                                                       float **mean_feats) {
    const char *function = "vekIGraphSuperpixelCentersUsingSpatialInformation";
    requireIGraph(igraph, function);
    requireSeedArray(igraph, seed, nseeds, function);
    requireMeanRows(mean_feats, nseeds, function);
    const int k = std::max(nseeds, 0);
    int *centre = vekAllocIntArray(static_cast<std::size_t>(k));
    // Same path as the plain variant, but the template flag brings in the spatial information and
    // the rows of mean_feats, checked above to be present for each seed.
    superpixelCenters<true>(igraph, seed, k, centre, mean_feats, function);
    return centre;
}

void vekIGraphISFRecomputeSeeds(vekIGraph *igraph, int *seed, int nseeds, vekSet **trees, vekSet **new_seeds,
                                float *moved) {
    recomputeSeedsEntry<false>(igraph, seed, nseeds, trees, new_seeds, moved, nullptr, "vekIGraphISFRecomputeSeeds");
}

void vekIGraphISFRecomputeSeedsUsingSpatialInformation(vekIGraph *igraph, int *seed, int nseeds, vekSet **trees,
                                                       vekSet **new_seeds, float *moved, float **mean_feats) {
    recomputeSeedsEntry<true>(igraph, seed, nseeds, trees, new_seeds, moved, mean_feats,
                              "vekIGraphISFRecomputeSeedsUsingSpatialInformation");
}

void vekIGraphFixLabelRootMap(vekIGraph *igraph, vekSet **voxels) {
    const char *function = "vekIGraphFixLabelRootMap";
    requireIGraph(igraph, function);
    requireArg(voxels, "Voxel set", function);
    const bool walked = withWalk(igraph, function, [&](const auto &walk) { fixLabelRootMap(igraph, walk, voxels, function); });
    if (!walked) vekError("Invalid igraph type", function);
}

// ---- Object-based ISF and differential watersheds ----

vekIGraph *vekIGraphOISF(const vekIGraph *igraph, const vekImage *seeds, double alpha, double beta, double gamma,
                         int niters) {
    return oisf(igraph, seeds, alpha, beta, gamma, niters, "vekIGraphOISF").release();
}

void vekIGraphResetWatershed(vekIGraph *igraph, vekDHeap *H) {
    const char *function = "vekIGraphResetWatershed";
    requireIGraph(igraph, function);
    requireNodeHeap(H, igraph, function);
    // Each node becomes its own root with infinite cost and no predecessor, the state in which the
    // next oriented watershed counts as a first run. The heap is addressed by node, the maps by
    // voxel.
    for (int s = 0; s < igraph->nnodes; s++) {
        const int p = igraph->node[s].voxel;
        H->value[s] = kInfiniteCost;
        igraph->pvalue[p] = kInfiniteCost;
        igraph->pred[p] = VEK_NIL;
        igraph->root[p] = p;
        igraph->label[p] = 0;
    }
    vekResetDHeap(H);
}

vekDHeap *vekIGraphInitDiffWatershed(vekIGraph *igraph, double *cost) {
    const char *function = "vekIGraphInitDiffWatershed";
    requireIGraph(igraph, function);
    // The array needs one element per node, not per voxel, because the heap is created with nnodes
    // elements.
    requireArg(cost, "Cost array", function);
    DHeapPtr H(vekCreateDHeap(igraph->nnodes, cost));
    vekIGraphResetWatershed(igraph, H.get());
    return H.release();
}

void vekIGraphDiffWatershed(vekIGraph *igraph, vekLabeledSet *seeds, vekSet *trees_for_removal, vekDHeap *H) {
    // The plain form passes no brightness image and a dummy orientation that is not used. The
    // removal set is consumed by the call, so the caller must not use it again.
    diffWatershedEntry(igraph, nullptr, seeds, trees_for_removal, H, 0, false, "vekIGraphDiffWatershed");
}

void vekIGraphDiffOrientedWatershed(vekIGraph *igraph, const vekImage *img, vekLabeledSet *seeds,
                                    vekSet *trees_for_removal, vekDHeap *H, char orientation) {
    diffWatershedEntry(igraph, img, seeds, trees_for_removal, H, orientation, true,
                       "vekIGraphDiffOrientedWatershed");
}

// ---- Drivers ----

vekImage *vekExtract_ISF_MIX_ROOT_Superpixels(const vekImage *img, int nsuperpixels, float alpha, float beta,
                                              int niters, int smooth_niters) {
    return extractSuperpixels<IsfVariant::kRoot>(img, nsuperpixels, alpha, beta, niters, smooth_niters,
                                                 "vekExtract_ISF_MIX_ROOT_Superpixels");
}

vekImage *vekExtract_ISF_MIX_MEAN_Superpixels(const vekImage *img, int nsuperpixels, float alpha, float beta,
                                              int niters, int smooth_niters) {
    return extractSuperpixels<IsfVariant::kMean>(img, nsuperpixels, alpha, beta, niters, smooth_niters,
                                                 "vekExtract_ISF_MIX_MEAN_Superpixels");
}

vekIGraph *vekGenerateIGraphSuperpixelsByISF(const vekImage *img, int nsuperpixels, float alpha, float beta,
                                             int niters, int smooth_niters) {
    // Without a timer pointer no time is taken; instead the flag makes the shared code print the
    // number of iterations.
    return superpixelGraph<IsfVariant::kMean>(img, nsuperpixels, alpha, beta, niters, smooth_niters, nullptr, true,
                                              "vekGenerateIGraphSuperpixelsByISF")
        .release();
}

vekImage *vekGenerateSuperpixelsByISF(const vekImage *img, int nsuperpixels, float alpha, float beta, int niters,
                                      int smooth_niters, vekIGraph **igraph) {
    // The same conditions are checked again further down, but testing them here makes the error
    // carry the name of the function that was called.
    requireImage(img, "vekGenerateSuperpixelsByISF");
    requireCount(nsuperpixels, 1, "superpixels", "vekGenerateSuperpixelsByISF");
    requireIsfWeights(alpha, beta, "vekGenerateSuperpixelsByISF");
    IGraphPtr g(vekGenerateIGraphSuperpixelsByISF(img, nsuperpixels, alpha, beta, niters, smooth_niters));
    vekImage *label = vekIGraphLabel(g.get());
    // If the caller wants the graph, ownership moves out here; otherwise it is destroyed on
    // return. The label image is separate in both cases.
    if (igraph != nullptr) *igraph = g.release();
    return label;
}

// ---- Region smoothing ----

void vekIGraphSetWeightForRegionSmoothing(vekIGraph *igraph, const vekImage *img) {
    const char *function = "vekIGraphSetWeightForRegionSmoothing";
    requireIGraph(igraph, function);
    requireImage(img, function);
    requireGraphDomain(img, igraph, "Image", function);
    // The radii are the square roots of 3 and 2, the distances to the diagonal neighbours in a
    // volume and in a plane.
    const AdjRelPtr A(img->zsize > 1 ? vekSpheric(1.7320508f) : vekCircular(1.4142135f));
    const ImagePtr gradient(vekImageGradientMagnitude(img, A.get()));
    const FImagePtr weight(vekSmoothWeightImage(gradient.get(), 0.5f));
    // The gradient is turned into a weight image that is stored on the nodes, where smoothRegions
    // later picks it up. Earlier node weights are overwritten.
    vekIGraphSetFWeight(igraph, weight.get());
}

void vekIGraphSmoothRegions(vekIGraph *igraph, int niters) {
    const char *function = "vekIGraphSmoothRegions";
    requireIGraph(igraph, function);
    // smoothRegions walks the relation stored in the graph, and a graph of another kind may have
    // none.
    if (igraph->type != VEK_IMPLICIT) vekError("For implicit graphs only", function);
    smoothRegions(igraph, niters, function);
}

// ---- Superpixels computed by tiles ----

void vekRenumerateBlockSuperpixels(vekImage *super, const vekImageTiles *tiles, int *total) {
    const char *function = "vekRenumerateBlockSuperpixels";
    requireImage(super, function, "Superpixel Image");
    requireArg(tiles, "Blocks", function);
    if (tiles->ntiles <= 0) vekError("Number of Tiles/Blocks %d <= 0", function, tiles->ntiles);
    if (tiles->tile_coords == nullptr) vekError("%s is inconsistent: %s", function, "Blocks", "tiles without their boxes");
    // Kept in 64 bits so that sums can be compared with the int range before they are narrowed.
    std::int64_t offset = 0;
    // Tiles whose largest labels are 4, 3 and 5 get the offsets 0, 4 and 7, and the total is 12;
    // labels 1 to 3 of the second tile become 5 to 7. Boxes must not overlap, or a shared voxel
    // would be shifted twice.
    for (int i = 0; i < tiles->ntiles; i++) {
        const vekBoundingBox box = vekGetTileInOriginalImageCoordinates(tiles, i);
        // An empty box has no label to offset and none to count (its maximum would be INT_MIN).
        if (box.begin.x > box.end.x || box.begin.y > box.end.y || box.begin.z > box.end.z) continue;
        // The maximum is taken before the tile is shifted, so it counts the tile's own labels and
        // can simply be added to the offset.
        const int m = vekMaximumValueInRegion(super, box);
        // Until the offset differs from 0, as for the first tile, shifting would change nothing
        // and the walk over the box is skipped.
        if (offset != 0) {
            for (int z = box.begin.z; z <= box.end.z; z++) {
                for (int y = box.begin.y; y <= box.end.y; y++) {
                    // Voxels along x are contiguous, so one index lookup per row is enough. The
                    // box ends are inclusive, hence the <= in all three loops.
                    int *row = super->val + vekGetVoxelIndex(super, vekVoxel{box.begin.x, y, z, 0});
                    for (int x = 0; x <= box.end.x - box.begin.x; x++) {
                        const std::int64_t v = row[x] + offset;
                        if (v > INT_MAX || v < INT_MIN) {
                            vekError("Label %lld of tile %d lies outside the int range", function,
                                     static_cast<long long>(v), i);
                        }
                        row[x] = static_cast<int>(v);
                    }
                }
            }
        }
        offset += m;
        // Checked after each tile, so the offset is known to fit an int when the total is narrowed
        // at the end.
        if (offset > INT_MAX || offset < INT_MIN) {
            vekError("The labels of %d tiles exceed the int range", function, i + 1);
        }
    }
    if (total != nullptr) *total = static_cast<int>(offset);
}

} // extern "C"
