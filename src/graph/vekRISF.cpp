// Recursive ISF: the superpixel graph over the regions of a label image, the differential forest on
// it, its seed samplers and drivers. The loops live in detail/risf.hpp (walks, removals, the forest
// policy); this file holds the entry points, the records and the seed rules.
#include "vekRISF.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "core/detail/heap.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/records.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/support.hpp"
#include "graph/detail/igraph.hpp"
#include "graph/detail/risf.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/mimage.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekDistanceFunctions.h"
#include "vekImageRegions.h"
#include "vekSeeds.h"
#include "vekTypedArrays.h"

using namespace vek::detail;
using vek::detail::risf::require;

namespace {

// ---- Owners of the records made here ----

using SuperpixelIGraphPtr = Owned<vekSuperpixelIGraph, vekDestroySuperpixelIGraph>;

// A seed list released when it goes out of scope (unless released from the owner first).
struct SetOwner {
    // The head of the list; null stands for the empty list, and code that builds a list passes &S
    // to vekInsertSet. Copying is deleted because two owners of one head would destroy the same
    // list twice.
    vekSet *S = nullptr;
    SetOwner() = default;
    explicit SetOwner(vekSet *s) : S(s) {}
    SetOwner(const SetOwner &) = delete;
    SetOwner &operator=(const SetOwner &) = delete;
    ~SetOwner() { vekDestroySet(&S); }
    // Hands the list to the caller and leaves null behind, so that the destructor has nothing left
    // to destroy. Without the exchange, a list that is returned, such as the one from
    // geodesicSampling, would be freed on the way out.
    vekSet *release() { return std::exchange(S, nullptr); }
};

// The path value the drivers give a node that no path has reached. It is recognised by equality,
// as in geodesicPick, so it has to be stored and tested as this same number.
constexpr double kInfinity = DBL_MAX;

// The row offset is widened to ptrdiff_t before the multiplication; row * ncols in int could
// overflow for a large matrix.
const float *rowOf(const vekMatrix *M, int row) { return M->val + static_cast<std::ptrdiff_t>(row) * M->ncols; }
float *rowOf(vekMatrix *M, int row) { return M->val + static_cast<std::ptrdiff_t>(row) * M->ncols; }

// Compares the three sizes and nothing else; voxel spacing plays no part.
bool sameDomain(const vekImage *a, const vekImage *b) {
    return a->xsize == b->xsize && a->ysize == b->ysize && a->zsize == b->zsize;
}

// ---- Record checks ----

// A graph whose members describe its arrays: what every entry reads before it walks a node.
void requireGraph(const vekSuperpixelIGraph *g, const char *function) {
    requireArg(g, "Superpixel graph", function);
    // Holds the first mismatch found, or null. The order of the tests matters: each one
    // dereferences pointers that an earlier one has already shown to be non-null, so moving the
    // annotation or position test up could read through a null pointer.
    const char *why = nullptr;
    if (g->nNodes <= 0) {
        why = "no nodes";
    } else if (g->nodeAdj == nullptr || g->refImg == nullptr || g->pos == nullptr || g->spSize == nullptr ||
               g->ann == nullptr) {
        why = "nodes without their sets, reference image, positions, sizes or annotation";
    } else if (g->ann->n != g->nNodes || g->ann->label == nullptr || g->ann->marker == nullptr ||
               g->ann->root == nullptr || g->ann->pred == nullptr || g->ann->pvalue == nullptr) {
        why = "an annotation that does not fit its nodes";
    } else if (g->pos->nrows != g->nNodes || g->pos->ncols < 2 || g->pos->ncols > 3 || g->pos->val == nullptr) {
        why = "positions that do not fit its nodes";
    } else if (g->feats != nullptr && (g->feats->nrows != g->nNodes || g->feats->val == nullptr ||
                                       g->distAlpha == nullptr || g->distFun == nullptr)) {
        // Features come with distFun and with distAlpha, which are handed to the distance calls
        // together with the rows. A graph with no features at all passes this check, so functions
        // that read feats test for null themselves.
        why = "features that do not fit its nodes";
    } else if (g->type == VEK_IMPLICIT && g->A == nullptr) {
        // An implicit graph finds its neighbours through the relation, so it cannot be walked
        // without one. Graphs of the other types may leave A null.
        why = "an implicit adjacency without its relation";
    }
    if (why != nullptr) vekError("%s is inconsistent: %s", function, "Superpixel graph", why);
    requireImage(g->refImg, function, "Superpixel graph's reference image");
    if (g->A != nullptr) requireAdjRel(g->A, function, "Superpixel graph's relation");
    if (g->feats != nullptr) requireMatrix(g->feats, function, "Superpixel graph's features");
    requireMatrix(g->pos, function, "Superpixel graph's positions");
}

void requireAnnotation(const vekForestAnnotationInfo *ann, const char *function) {
    require(ann != nullptr, "ann != NULL", function);
    // An annotation of zero nodes may have null maps; this lets vekCopyForestAnnotationInfo copy
    // an empty one.
    if (ann->n < 0 || (ann->n > 0 && (ann->label == nullptr || ann->marker == nullptr || ann->root == nullptr ||
                                      ann->pred == nullptr || ann->pvalue == nullptr)))
        vekError("%s is inconsistent: %s", function, "Annotation", "nodes without their maps");
}

void requireQueue(const vekDHeap *Q, const vekSuperpixelIGraph *g, const char *function) {
    requireArg(Q, "Queue", function);
    // Nodes index the queue's color and pos arrays directly, so the queue needs at least nNodes
    // elements; a larger queue is accepted.
    if (Q->n < g->nNodes || Q->color == nullptr || Q->pos == nullptr || Q->node == nullptr)
        vekError("%s is inconsistent: %s", function, "Queue", "fewer elements than the graph's nodes");
    // The forest code changes ann->pvalue and then updates the queue. That works only if the queue
    // orders its elements by this very array, so the pointers are compared, not the contents; a
    // queue over a copy would order nodes by stale values.
    if (Q->value != g->ann->pvalue) vekError("Queue must be over the annotation's path values", function);
}

void requireNodeIndex(int s, int n, const char *function) {
    if (s < 0 || s >= n) vekError("Invalid node %d: outside [0, %d)", function, s, n);
}

// ---- Means per label ----

// Row l - 1 of a new matrix of m columns and max-label rows: the mean of band(p, j) over the voxels
// labelled l, summed in single precision in raster order and divided by the count as a float (NaN
// rows for labels without voxels). Labels below 1 are ignored.
template <typename Band>
vekMatrix *meanPerLabel(const vekImage *labels, int m, Band &&band, const char *function) {
    // Starting from 0 means that negative labels do not count, and an image without positive
    // labels gives a matrix of no rows.
    int maxLabel = 0;
    for (int p = 0; p < labels->n; p++) maxLabel = std::max(maxLabel, labels->val[p]);
    vekMatrix *M = vekCreateMatrix(m, maxLabel);
    // Both the counts and the matrix are added to without being filled first, so this relies on
    // allocArray and vekCreateMatrix handing back zeros.
    Buffer<std::int64_t> count(allocArray<std::int64_t>(static_cast<std::size_t>(maxLabel), function));
    for (int p = 0; p < labels->n; p++) {
        const int l = labels->val[p];
        if (l < 1) continue;
        count[l - 1]++;
        float *row = rowOf(M, l - 1);
        for (int j = 0; j < m; j++) row[j] += band(p, j);
    }
    // With one band, label 1 on voxels of values 2 and 4 and label 3 on a voxel of value 9 give
    // three rows: 3, NaN and 9. Label 2 keeps its row although no voxel carries it, so that row l
    // - 1 still belongs to label l.
    for (int l = 0; l < maxLabel; l++) {
        float *row = rowOf(M, l);
        const auto c = static_cast<float>(count[l]);
        for (int j = 0; j < m; j++) row[j] = count[l] > 0 ? row[j] / c : std::numeric_limits<float>::quiet_NaN();
    }
    return M;
}

// ---- Annotation ----

void initAnnotation(vekForestAnnotationInfo *ann, bool resetLabels, double infValue) {
    // Node numbers start at 0, so -1 is what says "no root" and "no predecessor". Code such as
    // medoidSeeds tests root >= 0 to see whether a node has been conquered.
    for (int i = 0; i < ann->n; i++) {
        ann->marker[i] = 0;
        ann->root[i] = -1;
        ann->pred[i] = -1;
        ann->pvalue[i] = infValue;
    }
    // Labels survive unless a reset is asked for. The geodesic sampler restarts its forest with
    // resetLabels false, while the drivers pass true so that numbering starts again at 1. Array
    // and counter go together: clearing one alone would make new labels clash with old ones or
    // leave gaps.
    if (resetLabels) {
        std::fill_n(ann->label, ann->n, 0);
        ann->nLabels = 0;
    }
}

void initSingleSeed(vekForestAnnotationInfo *ann, int seed, bool newLabel, double value, const char *function) {
    require(seed >= 0 && seed < ann->n, "seed >= 0 && seed < ann->n", function);
    // The counter is raised before it is stored, so the first label is 1 and 0 stays free for "no
    // label". Without newLabel the node keeps the label it has, which is how a moved seed goes on
    // with its superpixel's label.
    if (newLabel) ann->label[seed] = ++ann->nLabels;
    // A seed is its own root and has no predecessor; initializeDvek relies on root[s] == s to tell
    // a seed that stayed in place from one that moved.
    ann->root[seed] = seed;
    ann->pred[seed] = -1;
    ann->pvalue[seed] = value;
}

// The seeds from the last element of the list to the first.
void initSeeds(vekForestAnnotationInfo *ann, const vekSet *seeds, bool newLabel, double value, const char *function) {
    // vekInsertSet adds at the head, so the last element is the one inserted first. The stack
    // turns the list round: for 7, 4, 2 node 2 gets label 1, node 4 label 2 and node 7 label 3.
    // With medoidSeeds, which puts the highest label first, labels keep their relative order when
    // the seeds are numbered afresh.
    forest::IntStack order(function);
    for (const vekSet *S = seeds; S != nullptr; S = S->next) order.push(S->elem);
    while (!order.empty()) initSingleSeed(ann, order.pop(), newLabel, value, function);
}

// ---- Seeds between passes ----

// New seeds, one per label with conquered nodes: the node nearest (distFun) to the size-weighted
// mean of its label's rows of M; the highest label's seed first.
vekSet *medoidSeeds(const vekSuperpixelIGraph *g, bool useFeats, const char *function) {
    const vekForestAnnotationInfo *ann = g->ann;
    // Reads the labels and roots of a finished forest, so it has to run before the annotation is
    // reset for the next pass.
    require(ann->nLabels > 0, "igraph->ann->nLabels > 0", function);
    // The medoid rule works on the features, the centroid rule on the positions. Apart from this
    // choice of matrix both rules run the same code, including the same distFun and distAlpha.
    const vekMatrix *M = useFeats ? g->feats : g->pos;
    if (M == nullptr) vekError("Superpixel graph has no features", function);
    // distAlpha was allocated with one weight per feature column, but the centroid rule uses it
    // with 2 or 3 position columns. With a single gray feature and two position columns, distFun
    // would read past its end, so that case is refused.
    if (!useFeats && g->feats != nullptr && g->feats->ncols < M->ncols)
        vekError("distAlpha has fewer weights than the positions have columns", function);
    if (g->distFun == nullptr || g->distAlpha == nullptr) vekError("Superpixel graph has no feature distance", function);
    const int k = ann->nLabels, nc = M->ncols;
    const auto ks = static_cast<std::size_t>(k);
    const MatrixOwner mean(vekCreateMatrix(nc, k));
    Buffer<int> weight(allocArray<int>(ks, function));
    // The label of a conquered node, or 0 for a node to be left out: one without a root, or one
    // whose label lies outside 1 to k. Both passes below go through it, so the mean and the search
    // cover the same nodes.
    const auto labelOf = [&](int i) {
        const int l = ann->label[i];
        return l >= 1 && l <= k && ann->root[i] >= 0 ? l : 0;
    };
    // First pass: the rows are weighted by node size in voxels, so a large superpixel counts for
    // more. A label with a node of feature 10 and size 3 and one of feature 20 and size 1 gets (30
    // + 20) / 4 = 12.5, not 15.
    for (int i = 0; i < g->nNodes; i++) {
        const int l = labelOf(i);
        if (l == 0) continue;
        weight[l - 1] += static_cast<int>(g->spSize[i]);
        const auto w = static_cast<float>(g->spSize[i]);
        float *row = rowOf(mean.get(), l - 1);
        const float *f = rowOf(M, i);
        for (int j = 0; j < nc; j++) row[j] += f[j] * w;
    }
    // A label without conquered nodes divides zero by zero here. Its NaN row is not read
    // afterwards, since no node maps to that label in the second pass.
    for (int l = 0; l < k; l++) {
        float *row = rowOf(mean.get(), l);
        for (int j = 0; j < nc; j++) row[j] /= static_cast<float>(weight[l]);
    }
    Buffer<int> best(allocArray<int>(ks, function));
    Buffer<float> bestDist(allocArray<float>(ks, function));
    for (int l = 0; l < k; l++) {
        best[l] = -1;
        bestDist[l] = FLT_MAX;
    }
    Buffer<double> bestD(allocArray<double>(ks, function));
    std::fill_n(bestD.get(), k, DBL_MAX);
    // Second pass: the mean itself is seldom a node, so the nearest node stands in for it. In the
    // example above that is the node of feature 10 under a plain difference, 2.5 against 7.5. The
    // strict comparison keeps the lowest index on a tie, which makes the choice repeatable.
    for (int i = 0; i < g->nNodes; i++) {
        const int l = labelOf(i);
        if (l == 0) continue;
        // The const_cast is there because the distance function type takes non-const pointers.
        const double d = g->distFun(const_cast<float *>(rowOf(M, i)), rowOf(mean.get(), l - 1), g->distAlpha, nc);
        if (d < bestD[l - 1]) {
            bestD[l - 1] = d;
            best[l - 1] = i;
        }
    }
    vekSet *seeds = nullptr;
    for (int l = 0; l < k; l++) {
        // A label that lost its nodes yields no seed, so the list can be shorter than nLabels.
        if (best[l] >= 0) vekInsertSet(&seeds, best[l]);
    }
    return seeds;
}

// Distance between two nodes under the graph's own feature distance and weights. The graph must
// have features, since feats is read without a test.
float featureDistance(const vekSuperpixelIGraph *g, int a, int b) {
    return g->distFun(const_cast<float *>(rowOf(g->feats, a)), const_cast<float *>(rowOf(g->feats, b)), g->distAlpha,
                      g->feats->ncols);
}
// Positions are compared without distAlpha or distFun, so feature weights do not affect how far a
// seed has moved.
float spatialDistance(const vekSuperpixelIGraph *g, int a, int b) {
    return graph::featDistance(rowOf(g->pos, a), rowOf(g->pos, b), g->pos->ncols);
}

// Reverts every seed that barely moved from its current root.
void seedThreshold(const vekSuperpixelIGraph *g, vekSet *seeds, const char *function) {
    if (g->feats == nullptr) vekError("Superpixel graph has no features", function);
    const vekForestAnnotationInfo *ann = g->ann;
    double featSum = 0.0, spaceSum = 0.0;
    // Sums the distance from each rooted node to its root, once in feature space and once in
    // position; this is the scale against which a seed's move is judged. Nodes without a root are
    // skipped in the sums but still counted in the divisor nNodes.
    for (int i = 0; i < g->nNodes; i++) {
        const int r = ann->root[i];
        if (r < 0 || r >= g->nNodes) continue;
        featSum += featureDistance(g, i, r);
        spaceSum += spatialDistance(g, i, r);
    }
    const auto nn = static_cast<float>(g->nNodes);
    const float featMean = static_cast<float>(featSum) / nn, spaceMean = static_cast<float>(spaceSum) / nn;
    // The limits are the square roots of the mean distances: a feature sum of 36 over 4 nodes
    // gives a mean of 9 and a limit of 3.
    const float featLimit = std::sqrt(featMean), spaceLimit = std::sqrt(spaceMean);
    for (vekSet *S = seeds; S != nullptr; S = S->next) {
        const int s = S->elem;
        if (s < 0 || s >= g->nNodes) continue;
        const int r = ann->root[s];
        if (r < 0 || r >= g->nNodes) continue;
        // Both distances must be below their limits, strictly, for the seed to go back to its
        // root; a move that is large in either one stands. The list is changed in place. A
        // reverted seed equals its root again, and initializeDvek then leaves its tree alone,
        // which is what saves work between passes.
        if (featureDistance(g, s, r) < featLimit && spatialDistance(g, s, r) < spaceLimit) S->elem = r;
    }
}

void initMeanAux(vekSuperpixelIGraph *g, const vekSet *seeds, const char *function) {
    if (g->feats == nullptr) vekError("Superpixel graph has no features", function);
    const int k = g->ann->nLabels;
    // One row per label. The new matrices are filled completely before the old ones are released,
    // and they live in owners until then, so the graph is not left with half-built references.
    MatrixOwner feats(vekCreateMatrix(g->feats->ncols, k)), pos(vekCreateMatrix(g->pos->ncols, k));
    for (const vekSet *S = seeds; S != nullptr; S = S->next) {
        const int s = S->elem;
        requireNodeIndex(s, g->nNodes, function);
        // Row l - 1 starts as the features and position of the seed labelled l. The seeds must
        // therefore have their labels already, so initSeeds has to run first.
        const int l = g->ann->label[s];
        if (l < 1 || l > k) continue;
        std::memcpy(rowOf(feats.get(), l - 1), rowOf(g->feats, s), sizeof(float) * static_cast<std::size_t>(feats->ncols));
        std::memcpy(rowOf(pos.get(), l - 1), rowOf(g->pos, s), sizeof(float) * static_cast<std::size_t>(pos->ncols));
    }
    vekDestroyMatrix(&g->seedFeats);
    vekDestroyMatrix(&g->seedPos);
    g->seedFeats = feats.release();
    g->seedPos = pos.release();
}

void updateMeanAux(vekSuperpixelIGraph *g, const char *function) {
    require(g->seedFeats != nullptr, "igraph->seedFeats != NULL", function);
    require(g->seedPos != nullptr, "igraph->seedPos != NULL", function);
    vekMatrix *F = g->seedFeats, *P = g->seedPos;
    if (g->feats == nullptr || F->ncols != g->feats->ncols || P->ncols != g->pos->ncols || F->nrows != P->nrows)
        vekError("Reference features do not fit the graph's features", function);
    // The number of rows was fixed by initMeanAux. Labels above it are ignored below.
    const int k = F->nrows;
    std::fill_n(F->val, F->n, 0.0f);
    std::fill_n(P->val, P->n, 0.0f);
    Buffer<int> count(allocArray<int>(static_cast<std::size_t>(k), function));
    const vekForestAnnotationInfo *ann = g->ann;
    for (int i = 0; i < g->nNodes; i++) {
        const int l = ann->label[i];
        // Unlike medoidSeeds this is a plain mean over nodes: a node of 500 voxels and one of 5
        // count the same. Nodes without a root are left out.
        if (l < 1 || l > k || ann->root[i] < 0) continue;
        count[l - 1]++;
        float *f = rowOf(F, l - 1), *p = rowOf(P, l - 1);
        const float *fi = rowOf(g->feats, i), *pi = rowOf(g->pos, i);
        for (int j = 0; j < F->ncols; j++) f[j] += fi[j];
        for (int j = 0; j < P->ncols; j++) p[j] += pi[j];
    }
    for (int l = 0; l < k; l++) {
        const auto c = static_cast<float>(count[l]);
        float *f = rowOf(F, l), *p = rowOf(P, l);
        for (int j = 0; j < F->ncols; j++) f[j] /= c;
        for (int j = 0; j < P->ncols; j++) p[j] /= c;
    }
}

bool validSeedRecomp(vekISFSeedRecomp r) { return r == VEK_ISF_MEDOID_SEEDRECOMP || r == VEK_ISF_CENTROID_SEEDRECOMP; }
bool validPathCost(vekISFPathCost c) {
    return c == VEK_ISF_ADD_ROOT_PATHCOST || c == VEK_ISF_ADD_MEAN_PATHCOST || c == VEK_ISF_ADD_ARC_PATHCOST;
}

// The preparation of one DVEK pass over `queue`.
template <typename Walk, typename Queue>
void initializeDvek(vekSuperpixelIGraph *g, const vekISFOptions *opt, const Walk &walk, Queue &queue, double infValue,
                    risf::Scratch &scratch, const char *function) {
    if (!validSeedRecomp(opt->seedRecomp)) vekError("Invalid seed recomputation method.", function);
    // Three steps depend on one another: new seeds are computed from the previous forest, those
    // that barely moved go back to their roots, and only then is it decided which trees to
    // rebuild. The previous annotation must still be whole at this point.
    SetOwner seeds(medoidSeeds(g, opt->seedRecomp == VEK_ISF_MEDOID_SEEDRECOMP, function));
    seedThreshold(g, seeds.S, function);
    SetOwner changed;
    for (const vekSet *S = seeds.S; S != nullptr; S = S->next) {
        // A seed that is still the root of its own tree needs no work. One that moved belongs to
        // the tree of its old root, and marking it marks that tree.
        if (g->ann->root[S->elem] != S->elem) vekInsertSet(&changed.S, S->elem);
    }
    // The old trees go before the new seeds are set. A moved seed is still a node of its old
    // root's tree, so seeding it first would leave its fresh root and value to the removal.
    risf::removeTrees(walk, g->ann, queue, changed.S, infValue, scratch);
    if (changed.S != nullptr) {
        // newLabel is false, so a moved seed goes on with the label its node already has and the
        // number of superpixels does not change. Its value of 0 lets it compete against the
        // neighbours for the region just freed.
        initSeeds(g->ann, changed.S, false, 0.0, function);
        for (const vekSet *S = changed.S; S != nullptr; S = S->next) queue.insert(S->elem, 0.0);
    }
}

template <typename Walk, typename Queue>
void removeSmall(vekSuperpixelIGraph *g, const Walk &walk, Queue &queue, float threshold, double infValue,
                 risf::Scratch &scratch, const char *function) {
    const vekForestAnnotationInfo *ann = g->ann;
    const int k = ann->nLabels;
    if (k <= 0) return;
    const auto ks = static_cast<std::size_t>(k) + 1;
    // Both tables are indexed by the label itself, hence k + 1 entries with entry 0 unused.
    Buffer<std::int64_t> size(allocArray<std::int64_t>(ks, function));
    Buffer<int> rep(allocArray<int>(ks, function));
    std::fill_n(rep.get(), ks, -1);
    const vekImage *ref = g->refImg;
    // Sizes are counted in voxels through refImg, not in nodes, so a superpixel made of a few
    // large regions is not taken for a small one.
    for (int p = 0; p < ref->n; p++) {
        const int v = ref->val[p];
        if (v < 1 || v > g->nNodes) continue;
        const int l = ann->label[v - 1];
        if (l < 1 || l > k) continue;
        size[l]++;
        // A tree has one root, so whichever voxel of the label comes last gives a usable
        // representative. A label without voxels, or whose last node has no root, keeps or gets -1
        // and is skipped below.
        rep[l] = ann->root[v - 1];
    }
    // The threshold is a fraction of the mean superpixel size. With 10000 voxels, 50 labels and a
    // threshold of 0.1 the mean is 200 and superpixels below 20 voxels are removed. The division
    // uses every voxel of the image, including those outside the regions.
    const float minSize = static_cast<float>(ref->n) / static_cast<float>(k) * threshold;
    SetOwner marked;
    for (int l = 1; l <= k; l++) {
        if (rep[l] < 0) continue;
        if (static_cast<float>(size[l]) < minSize) vekInsertSet(&marked.S, rep[l]);
    }
    // No seed is put in place of a removed tree, so its nodes are left to the neighbouring trees
    // in the propagation that follows. The label disappears, which is why the driver closes gaps
    // in the numbering at the end.
    risf::removeTrees(walk, g->ann, queue, marked.S, infValue, scratch);
}

// ---- Geodesic sampling ----

constexpr double kGeodesicRemoved = DBL_MAX / 2;

template <typename Walk, typename Queue>
void geodesicRemove(vekSuperpixelIGraph *g, const Walk &walk, Queue &Q, Queue &Qmax, int t, risf::Scratch &scratch) {
    if constexpr (!risf::kRemovable<Walk>) vekError("Invalid graph type.", "vekGeodesicSamplingRemoveInconsistentSubTree");
    // Removed nodes are marked with kGeodesicRemoved, half of kInfinity, and not with kInfinity
    // itself. The two have to differ because geodesicPick takes kInfinity to mean a node that was
    // never reached; the mark is still far above ordinary costs, so a new offer can win the node
    // back.
    risf::removeSubtree(walk, g->ann, t, risf::StackSink{&scratch.removed}, risf::StackSink{&scratch.frontier},
                        kGeodesicRemoved,
                        [&](int b) {
                            // The two queues share one array of path values. A gray node is still
                            // waiting in a queue, and it has to leave both when its value is
                            // replaced by the removal; otherwise Qmax could offer it as the
                            // farthest node on the strength of the removal mark.
                            if (Qmax.color(b) == VEK_GRAY) Qmax.whiten(b);
                            if (Q.color(b) == VEK_GRAY) Q.whiten(b);
                        },
                        scratch.stack);
    // The removed nodes and the frontier collected above are then passed back to Q, which is what
    // lets the surviving neighbours grow into the freed region.
    risf::consume(Q, g->ann, scratch.removed, scratch.frontier, kGeodesicRemoved);
}

template <typename Walk, typename Queue>
void geodesicNeighbor(vekSuperpixelIGraph *g, const Walk &walk, Queue &Q, Queue &Qmax, int s, int t,
                      risf::Scratch &scratch) {
    vekForestAnnotationInfo *ann = g->ann;
    const int r = ann->root[s];
    if (r < 0) return; // a node no seed reached has no path to offer
    // The distance is taken from the root to t, not from s to t, so a slow drift in colour along
    // the path still counts in full.
    const float d = g->distFun(rowOf(g->feats, r), rowOf(g->feats, t), g->distAlpha, g->feats->ncols);
    const float size = static_cast<float>(g->spSize[s]);
    // The cost is the root distance times the size of s plus one: with a distance of 0.5 and 9
    // voxels it is 4.5 + 0.5 = 5. The value of s is not added, so costs do not accumulate along
    // the path, and passing through large superpixels is what makes a node look far.
    const auto offer = static_cast<double>(size * d + d);
    if (offer < ann->pvalue[t]) {
        ann->pvalue[t] = offer;
        ann->root[t] = r;
        ann->pred[t] = s;
        Q.insert(t, offer);
        // A node that is black in Qmax has already been taken from it, so it is not put back; this
        // keeps a sample from being picked a second time.
        if (Qmax.color(t) != VEK_BLACK) Qmax.insert(t, offer);
    } else if (ann->pred[t] == s && (offer > ann->pvalue[t] || ann->root[t] != r)) {
        // t hangs on s, but the path through s now costs more or leads to another root than the
        // one recorded. What was built on t rests on a path that no longer exists, so the whole
        // subtree goes and is conquered again.
        geodesicRemove(g, walk, Q, Qmax, t, scratch);
    }
}

// Seed i of the geodesic forest (see vekGeodesicSamplingSeedInit).
template <typename Queue>
int geodesicSeed(vekSuperpixelIGraph *g, Queue &Q, vekDHeap *HQ, vekDHeap *HQmax, const vekSet *samples, int i,
                 double infValue, double seedValue, const char *function) {
    int seed;
    if (i == 0) {
        initAnnotation(g->ann, false, infValue);
        // The first forest grows from the node in the middle of the numbering. It is a starting
        // point for finding the first sample and is not itself added to the samples.
        seed = g->nNodes / 2;
    } else {
        require(samples != nullptr, "samples != NULL", function);
        // Each pick is inserted at the head, so the head is the latest sample and the one to add
        // to the forest.
        seed = samples->elem;
        requireNodeIndex(seed, g->nNodes, function);
        if (i == 1) {
            // The second pass throws away the forest of the arbitrary starting node, so that from
            // here on the values measure distance to real samples. Both heaps are emptied as well,
            // since they still describe the old forest.
            initAnnotation(g->ann, false, infValue);
            vekResetDHeap(HQ);
            vekResetDHeap(HQmax);
        } else {
            // From the third pass on the forest is kept and only gains a seed. The new seed was
            // conquered earlier, so its state in Q has to be cleared before it can be inserted
            // again.
            Q.whiten(seed);
        }
    }
    initSingleSeed(g->ann, seed, false, seedValue, function);
    Q.insert(seed, seedValue);
    return seed;
}

// The pick after a geodesic forest: the node of largest value in Qmax, or, when the seeds reach
// fewer nodes than there are samples to pick, the lowest-index node never reached.
template <typename Queue>
int geodesicPick(const vekSuperpixelIGraph *g, Queue &Qmax, const char *function) {
    // Qmax shares the path values with Q but gives out the largest, so this is the node worst
    // served by the current samples.
    const int p = Qmax.pop();
    if (p != VEK_NIL) return p;
    // Qmax holds nodes that received an offer. When it is empty, nodes still at kInfinity lie in
    // parts of the graph the samples cannot reach, and one of them becomes the next sample. If
    // there is none, the request cannot be met and ends in an error.
    for (int s = 0; s < g->nNodes; s++) {
        if (g->ann->pvalue[s] == kInfinity) return s;
    }
    vekError("Not enough reachable nodes for the samples asked for", function);
}

vekSet *geodesicSampling(const vekSuperpixelIGraph *igraph, const vekImage *img, int nSamples, const char *function) {
    // The work is done on a copy with its own features and annotation, so the caller's graph is
    // not changed.
    const SuperpixelIGraphPtr g(vekBuildGeodesicSamplingIGraph(igraph, img));
    vekSuperpixelIGraph *G = g.get();
    // Two heaps over one value array: HQ gives the cheapest node for growing the forest, HQmax the
    // most expensive one for choosing the next sample.
    const DHeapPtr HQ(vekCreateDHeap(G->nNodes, G->ann->pvalue)), HQmax(vekCreateDHeap(G->nNodes, G->ann->pvalue));
    HQmax->removal_policy = VEK_REMOVE_MAX;
    SetOwner samples;
    risf::withRisfWalk(G, function, [&](const auto &walk) {
        risf::Scratch scratch(function);
        // A reset of the heaps (before the second pass) empties them under these views, which then
        // go on from empty heaps.
        forest::HeapQueue<vekDHeap> Q(HQ.get(), function), Qmax(HQmax.get(), function);
        // For three samples: pass 0 grows from the middle node and picks a; pass 1 starts afresh
        // from a and picks b; pass 2 adds b to that forest and picks c. The pick of the last pass
        // is a sample too, although no forest is grown from it.
        for (int i = 0; i < nSamples; i++) {
            geodesicSeed(G, Q, HQ.get(), HQmax.get(), samples.S, i, kInfinity, 0.0, function);
            for (int s; (s = Q.pop()) != VEK_NIL;) {
                walk.forEach(s, [&](int t, int) { geodesicNeighbor(G, walk, Q, Qmax, s, t, scratch); });
            }
            vekInsertSet(&samples.S, geodesicPick(G, Qmax, function));
        }
    });
    // Head insertion leaves the samples as c, b, a; reversing gives them in the order they were
    // picked.
    vekReverseSet(&samples.S);
    return samples.release();
}

// ---- Samplers ----

bool isColor(const vekImage *img) { return img->Cb != nullptr && img->Cr != nullptr; }

// An image with both chroma bands goes to normalised Lab, one without them stays gray.
vekMImage *colorsOf(const vekImage *img) { return vekImageToMImage(img, isColor(img) ? LABNorm_CSPACE : GRAY_CSPACE); }

// 255 where refImg is positive, 0 elsewhere.
vekImage *labelledMask(const vekImage *ref) {
    vekImage *mask = vekCreateImage(ref->xsize, ref->ysize, ref->zsize);
    for (int p = 0; p < ref->n; p++) mask->val[p] = ref->val[p] > 0 ? 255 : 0;
    return mask;
}

// The node of every voxel (raster order) where seeds and refImg are both positive, at the head.
vekSet *nodesOfSeedImage(const vekImage *seeds, const vekImage *ref, int nNodes) {
    vekSet *S = nullptr;
    for (int p = 0; p < ref->n; p++) {
        const int l = ref->val[p];
        // A node appears once for each seed voxel inside it, so the list can hold duplicates;
        // vekRISFRemoveDuplicateSeeds removes them where that matters.
        if (seeds->val[p] != 0 && l > 0 && l <= nNodes) vekInsertSet(&S, l - 1);
    }
    return S;
}

void requireSamples(const vekSuperpixelIGraph *g, int nSamples, const char *function) {
    // The count must be strictly below the number of nodes. vekRISFSampling covers the other case
    // by taking all nodes, and geodesicPick needs spare nodes to choose from.
    require(nSamples > 0 && nSamples < g->nNodes, "nSamples > 0 && nSamples < igraph->nNodes", function);
}

void requireImgDomain(const vekSuperpixelIGraph *g, const vekImage *img, const char *function) {
    require(img != nullptr, "img != NULL", function);
    requireImage(img, function);
    require(sameDomain(img, g->refImg), "vekIsDomainEqual(img, igraph->refImg)", function);
}

int nodeAt(const vekImage *ref, int x, int y, int z, int nNodes) {
    // The tables tby and tbz hold row and slice offsets, so this is the raster index of the voxel.
    // The coordinates are not checked; the samplers keep them inside the bounding box of the
    // labels.
    const int l = ref->val[x + ref->tby[y] + ref->tbz[z]];
    return l > 0 && l <= nNodes ? l - 1 : -1;
}

// ---- Drivers ----

template <typename Walk, bool kRepair>
struct PassPolicy : risf::DvekPolicy<Walk> {
    template <typename Queue>
    void refused(int s, int t, double offered, Queue &queue) const {
        // With kRepair false a refused offer is dropped and no subtree is repaired. This function
        // hides the base's one of the same name and is found through the type of the policy, so
        // the policy has to be passed as a PassPolicy, not as its base.
        if constexpr (kRepair) risf::DvekPolicy<Walk>::refused(s, t, offered, queue);
    }
};

// The final label image: refImg with each label l >= 1 replaced by node l - 1's label.
vekImage *labelImage(const vekSuperpixelIGraph *g) {
    vekImage *out = vekCopyImage(g->refImg);
    for (int p = 0; p < out->n; p++) {
        const int l = out->val[p];
        // Voxels outside 1 to nNodes, such as background 0, keep the value they have in refImg.
        if (l >= 1 && l <= g->nNodes) out->val[p] = g->ann->label[l - 1];
    }
    return out;
}

// A voxel walk for the variant without DVEK on pixel graphs: node s is voxel s.
struct VoxelWalk {
    Neighborhood nb;
    template <typename Visit>
    void forEach(int s, Visit &&visit) const {
        nb.forEach(s, [&](int q, int i) { visit(q, i); });
    }
};

} // namespace

// ================================================================================================
// Options and annotation

vekISFOptions *vekInitISFOptions(int nSuperpixels, int nIters, int nSmoothIters, float smallSpThreshold,
                                 vekISFSampling sampling, vekISFPathCost pathCost, vekISFSeedRecomp seedRecomp) {
    // The number of superpixels is checked at once. The sampling rule, path cost and seed rule are
    // stored as given and tested where they are used, so a bad value shows up only when a driver
    // needs it.
    requireCount(nSuperpixels, 1, "superpixels", "vekInitISFOptions");
    auto *opt = allocArray<vekISFOptions>(1, "vekInitISFOptions");
    *opt = vekISFOptions{nSuperpixels, nIters, nSmoothIters, smallSpThreshold, sampling, pathCost, seedRecomp};
    return opt;
}

void vekDestroyISFOptions(vekISFOptions **opt) {
    if (opt == nullptr || *opt == nullptr) return;
    std::free(*opt);
    *opt = nullptr;
}

vekForestAnnotationInfo *vekCreateForestAnnotationInfo(int n) {
    const char *fn = "vekCreateForestAnnotationInfo";
    require(n > 0, "n > 0", fn);
    // The maps start as zeros, which is not an empty forest: root 0 names node 0. Call
    // vekInitForestAnnotationInfo before growing or reading trees.
    auto *ann = allocArray<vekForestAnnotationInfo>(1, fn);
    const auto ns = static_cast<std::size_t>(n);
    ann->n = n;
    ann->label = allocArray<int>(ns, fn);
    ann->marker = allocArray<int>(ns, fn);
    ann->root = allocArray<int>(ns, fn);
    ann->pred = allocArray<int>(ns, fn);
    ann->pvalue = allocArray<double>(ns, fn);
    return ann;
}

void vekDestroyForestAnnotationInfo(vekForestAnnotationInfo **ann) {
    if (ann == nullptr || *ann == nullptr) return;
    vekForestAnnotationInfo *a = *ann;
    std::free(a->label);
    std::free(a->marker);
    std::free(a->root);
    std::free(a->pred);
    std::free(a->pvalue);
    std::free(a);
    *ann = nullptr;
}

vekForestAnnotationInfo *vekCopyForestAnnotationInfo(const vekForestAnnotationInfo *ann) {
    const char *fn = "vekCopyForestAnnotationInfo";
    requireAnnotation(ann, fn);
    auto *c = allocArray<vekForestAnnotationInfo>(1, fn);
    const auto ns = static_cast<std::size_t>(ann->n);
    c->n = ann->n;
    c->nLabels = ann->nLabels;
    c->label = allocArray<int>(ns, fn);
    c->marker = allocArray<int>(ns, fn);
    c->root = allocArray<int>(ns, fn);
    c->pred = allocArray<int>(ns, fn);
    c->pvalue = allocArray<double>(ns, fn);
    // An empty annotation may have null maps, and memcpy must not be given null pointers even for
    // zero bytes.
    if (ns > 0) {
        std::memcpy(c->label, ann->label, ns * sizeof(int));
        std::memcpy(c->marker, ann->marker, ns * sizeof(int));
        std::memcpy(c->root, ann->root, ns * sizeof(int));
        std::memcpy(c->pred, ann->pred, ns * sizeof(int));
        std::memcpy(c->pvalue, ann->pvalue, ns * sizeof(double));
    }
    return c;
}

void vekInitForestAnnotationInfo(vekForestAnnotationInfo *ann, bool resetLabels, double infValue) {
    // The removal functions recognise unreached nodes by comparing with infValue, so later calls
    // on this annotation must be given the same value.
    requireAnnotation(ann, "vekInitForestAnnotationInfo");
    initAnnotation(ann, resetLabels, infValue);
}

void vekInitForestAnnotationSingleSeed(vekForestAnnotationInfo *ann, int seed, bool newLabel, double value) {
    const char *fn = "vekInitForestAnnotationSingleSeed";
    requireAnnotation(ann, fn);
    initSingleSeed(ann, seed, newLabel, value, fn);
}

void vekInitForestAnnotationSeeds(vekForestAnnotationInfo *ann, const vekSet *seeds, bool newLabel, double value) {
    const char *fn = "vekInitForestAnnotationSeeds";
    // A null set is the empty list, so this entry refuses to initialise without seeds.
    require(ann != nullptr && seeds != nullptr, "ann != NULL && seeds != NULL", fn);
    requireAnnotation(ann, fn);
    initSeeds(ann, seeds, newLabel, value, fn);
}

// ================================================================================================
// Superpixel graph

vekMatrix *vekComputeSuperpixelFeaturesByMImageMean(const vekMImage *mimg, const vekImage *superpixelLabelMap) {
    const char *fn = "vekComputeSuperpixelFeaturesByMImageMean";
    require(mimg != nullptr && superpixelLabelMap != nullptr, "mimg != NULL && superpixelLabelMap != NULL", fn);
    requireMImage(mimg, fn);
    requireImage(superpixelLabelMap, fn, "Label map");
    require(mimg->xsize == superpixelLabelMap->xsize, "mimg->xsize == superpixelLabelMap->xsize", fn);
    require(mimg->ysize == superpixelLabelMap->ysize, "mimg->ysize == superpixelLabelMap->ysize", fn);
    require(mimg->zsize == superpixelLabelMap->zsize, "mimg->zsize == superpixelLabelMap->zsize", fn);
    // One NaN or infinite sample would spread through the sum to the whole mean of its superpixel,
    // so such images are refused before anything is added up.
    requireFiniteBands(mimg, fn);
    const int m = static_cast<int>(mimg->m);
    // The result has one row per label up to the largest and one column per band; row l - 1
    // belongs to label l, that is to node l - 1 of the graph. The caller owns it.
    return meanPerLabel(superpixelLabelMap, m, [&](int p, int j) { return mimg->val[p][j]; }, fn);
}

vekMatrix *vekComputeSuperpixelFeaturesByGeometricCenter(const vekImage *superpixelLabelMap) {
    const char *fn = "vekComputeSuperpixelFeaturesByGeometricCenter";
    require(superpixelLabelMap != nullptr, "superpixelLabelMap != NULL", fn);
    requireImage(superpixelLabelMap, fn, "Label map");
    const vekImage *L = superpixelLabelMap;
    // A flat image gives two columns, x and y, and a volume gives three. The spatial code takes
    // its number of columns from this matrix.
    const int m = L->zsize < 2 ? 2 : 3;
    const int plane = L->xsize * L->ysize;
    return meanPerLabel(
        L, m,
        [&](int p, int j) {
            // Splits the raster index into coordinates. With 10 columns and 5 rows a plane has 50
            // voxels, so p = 73 gives z = 1 and r = 23, hence x = 3 and y = 2.
            const int z = plane > 0 ? p / plane : 0, r = plane > 0 ? p % plane : 0;
            const int c = j == 0 ? r % L->xsize : j == 1 ? r / L->xsize : z;
            return static_cast<float>(c);
        },
        fn);
}

vekMatrix *vekComputeSuperpixelFeaturesByColorSpaceMean(const vekImage *superpixelLabelMap, const vekImage *img,
                                                        vekColorSpace colorSpace) {
    const char *fn = "vekComputeSuperpixelFeaturesByColorSpaceMean";
    requireImage(superpixelLabelMap, fn, "Label map");
    requireImage(img, fn);
    requireSameDomain(img, superpixelLabelMap, fn);
    // The converted image is held by an owner because it is needed just for the means below.
    const MImagePtr mimg(vekImageToMImage(img, colorSpace));
    return vekComputeSuperpixelFeaturesByMImageMean(mimg.get(), superpixelLabelMap);
}

vekSuperpixelIGraph *vekInitSuperpixelIGraph(const vekImage *refImg) {
    const char *fn = "vekInitSuperpixelIGraph";
    require(refImg != nullptr, "refImg != NULL", fn);
    requireImage(refImg, fn, "Reference image");
    // The largest label sets the number of nodes, and node l - 1 stands for label l. If labels 1
    // and 3 occur but 2 does not, there are still three nodes: node 1 has size 0 and NaN as its
    // position.
    int nNodes = 0;
    for (int p = 0; p < refImg->n; p++) nNodes = std::max(nNodes, refImg->val[p]);
    require(nNodes > 0, "nNodes > 0", fn);
    auto *g = allocArray<vekSuperpixelIGraph>(1, fn);
    const auto ns = static_cast<std::size_t>(nNodes);
    g->nNodes = nNodes;
    // The adjacency sets start empty and feats stays null. Before segmenting, call
    // vekSetSuperpixelIGraphFeatures, and one of the two adjacency functions unless the complete
    // graph set below is wanted.
    g->nodeAdj = allocArray<vekSet *>(ns, fn);
    g->distFun = vekDistance1;
    g->pos = vekComputeSuperpixelFeaturesByGeometricCenter(refImg);
    g->alpha = 0.0f;
    g->beta = 1.0f;
    // The graph keeps its own copy of the label image, so the caller may change or free refImg
    // afterwards.
    g->refImg = vekCopyImage(refImg);
    g->spSize = allocArray<long long>(ns, fn);
    for (int p = 0; p < refImg->n; p++) {
        const int l = refImg->val[p];
        if (l >= 1) g->spSize[l - 1]++;
    }
    g->ann = vekCreateForestAnnotationInfo(nNodes);
    g->type = VEK_COMPLETE;
    return g;
}

void vekDestroySuperpixelIGraph(vekSuperpixelIGraph **igraph) {
    if (igraph == nullptr || *igraph == nullptr) return;
    vekSuperpixelIGraph *g = *igraph;
    // The lists go before the array that holds their heads. Members that were not set yet are
    // null, so a graph without features or relation can be destroyed as well.
    if (g->nodeAdj != nullptr) {
        for (int i = 0; i < g->nNodes; i++) vekDestroySet(&g->nodeAdj[i]);
        std::free(g->nodeAdj);
    }
    vekDestroyMatrix(&g->feats);
    vekDestroyMatrix(&g->seedFeats);
    std::free(g->distAlpha);
    vekDestroyMatrix(&g->pos);
    vekDestroyMatrix(&g->seedPos);
    vekDestroyImage(&g->refImg);
    std::free(g->spSize);
    vekDestroyForestAnnotationInfo(&g->ann);
    vekDestroyAdjRel(&g->A);
    std::free(g);
    *igraph = nullptr;
}

vekSuperpixelIGraph *vekCopySuperpixelIGraph(const vekSuperpixelIGraph *igraph) {
    const char *fn = "vekCopySuperpixelIGraph";
    require(igraph != nullptr, "igraph != NULL", fn);
    require(igraph->nodeAdj != nullptr, "igraph->nodeAdj != NULL", fn);
    require(igraph->refImg != nullptr, "igraph->refImg != NULL", fn);
    require(igraph->ann != nullptr, "igraph->ann != NULL", fn);
    // The tests above name the missing member in their message; this one then checks that sizes
    // agree, which the copies below depend on.
    requireGraph(igraph, fn);
    auto *c = allocArray<vekSuperpixelIGraph>(1, fn);
    const auto ns = static_cast<std::size_t>(igraph->nNodes);
    c->nNodes = igraph->nNodes;
    c->nodeAdj = allocArray<vekSet *>(ns, fn);
    for (int i = 0; i < igraph->nNodes; i++) c->nodeAdj[i] = vekSetCopy(igraph->nodeAdj[i]);
    // distAlpha has no length of its own; it holds one weight per feature column, so it is copied
    // along with the features.
    if (igraph->feats != nullptr) {
        c->feats = vekCopyMatrix(igraph->feats);
        const auto nf = static_cast<std::size_t>(igraph->feats->ncols);
        c->distAlpha = allocArray<float>(nf, fn);
        if (nf > 0) std::memcpy(c->distAlpha, igraph->distAlpha, nf * sizeof(float));
    }
    if (igraph->seedFeats != nullptr) c->seedFeats = vekCopyMatrix(igraph->seedFeats);
    if (igraph->seedPos != nullptr) c->seedPos = vekCopyMatrix(igraph->seedPos);
    // The relation, the reference rows and the label image are duplicated as well, so the two
    // graphs share no memory and each is destroyed on its own.
    if (igraph->A != nullptr) c->A = vekCopyAdjacency(igraph->A);
    c->distFun = igraph->distFun;
    c->pos = vekCopyMatrix(igraph->pos);
    c->alpha = igraph->alpha;
    c->beta = igraph->beta;
    c->refImg = vekCopyImage(igraph->refImg);
    c->spSize = allocArray<long long>(ns, fn);
    std::memcpy(c->spSize, igraph->spSize, ns * sizeof(long long));
    c->ann = vekCopyForestAnnotationInfo(igraph->ann);
    c->type = igraph->type;
    return c;
}

void vekSetSuperpixelIGraphImplicitAdjacency(vekSuperpixelIGraph *igraph, const vekAdjRel *A) {
    const char *fn = "vekSetSuperpixelIGraphImplicitAdjacency";
    require(igraph != nullptr, "igraph != NULL", fn);
    require(A != nullptr, "A != NULL", fn);
    requireGraph(igraph, fn);
    requireAdjRel(A, fn);
    // The copy is made before the old relation is released, so A may be the graph's own relation.
    vekAdjRel *copy = vekCopyAdjacency(A);
    vekDestroyAdjRel(&igraph->A);
    igraph->A = copy;
    igraph->type = VEK_IMPLICIT;
}

void vekSetSuperpixelIGraphExplicitRAG(vekSuperpixelIGraph *igraph, const vekAdjRel *A) {
    const char *fn = "vekSetSuperpixelIGraphExplicitRAG";
    require(igraph != nullptr, "igraph != NULL", fn);
    require(A != nullptr, "A != NULL", fn);
    requireGraph(igraph, fn);
    requireAdjRel(A, fn);
    igraph->type = VEK_EXPLICIT;
    const vekImage *ref = igraph->refImg;
    const Neighborhood nb(A, ref->xsize, ref->ysize, ref->zsize, fn);
    const int n = igraph->nNodes;
    for (int p = 0; p < ref->n; p++) {
        const int lp = ref->val[p];
        if (lp < 1 || lp > n) continue;
        // Two nodes are adjacent when a voxel of one has a neighbour under A in the other. For
        // neighbouring voxels labelled 2 and 5, node 4 goes into the set of node 1; with a
        // symmetric relation the reverse arc is added when the walk stands on the other voxel.
        nb.forEach(p, [&](int q, int) {
            const int lq = ref->val[q];
            if (lq < 1 || lq > n || lq == lp) return;
            // Two regions usually touch along many voxels, so a union is used to keep a neighbour
            // from being listed once per contact. The sets are added to and not cleared: arcs from
            // an earlier call stay.
            vekUnionSetElem(&igraph->nodeAdj[lp - 1], lq - 1);
        });
    }
}

void vekSetSuperpixelIGraphFeatures(vekSuperpixelIGraph *igraph, const vekMatrix *superpixelFeatures,
                                    vekArcWeightFun distFun, float alpha, float beta) {
    const char *fn = "vekSetSuperpixelIGraphFeatures";
    // The weights of the arc weight (alpha d)^beta, as in ISF on image graphs.
    requireFiniteArg(alpha, "Alpha", fn);
    requireFiniteArg(beta, "Beta", fn);
    requireGraph(igraph, fn);
    requireMatrix(superpixelFeatures, fn, "Superpixel features");
    requireArg(distFun, "Distance function", fn);
    if (superpixelFeatures->nrows != igraph->nNodes)
        vekError("Features have %d rows for %d nodes", fn, superpixelFeatures->nrows, igraph->nNodes);
    // The new matrix and weights are built before the old ones are freed, so the graph's own feats
    // may be passed in. Weights start at 1, one per feature column, and replace those set before.
    vekMatrix *feats = vekCopyMatrix(superpixelFeatures);
    const auto nf = static_cast<std::size_t>(feats->ncols);
    auto *w = allocArray<float>(nf, fn);
    std::fill_n(w, nf, 1.0f);
    vekDestroyMatrix(&igraph->feats);
    std::free(igraph->distAlpha);
    igraph->feats = feats;
    igraph->distAlpha = w;
    igraph->distFun = distFun;
    igraph->alpha = alpha;
    igraph->beta = beta;
}

// ================================================================================================
// The differential forest

double vekRISFGetPathCost(const vekSuperpixelIGraph *igraph, int s, int t, const vekISFOptions *optISF) {
    const char *fn = "vekRISFGetPathCost";
    // Because the path cost is read without checks of its own in the forest loops, this entry
    // tests beforehand what such a cost can read: the features, both nodes, the root and the
    // reference row.
    require(igraph != nullptr && optISF != nullptr, "igraph != NULL && optISF != NULL", fn);
    require(s >= 0 && t >= 0, "s >= 0 && t >= 0", fn);
    requireGraph(igraph, fn);
    requireNodeIndex(s, igraph->nNodes, fn);
    requireNodeIndex(t, igraph->nNodes, fn);
    if (igraph->feats == nullptr) vekError("Superpixel graph has no features", fn);
    if (!validPathCost(optISF->pathCost)) vekError("Invalid pathCostNodes.", fn);
    // The root cost compares with the features of the root, so s must already belong to a tree.
    // For the other costs r is s itself and the test below passes.
    const int r = optISF->pathCost == VEK_ISF_ADD_ROOT_PATHCOST ? igraph->ann->root[s] : s;
    if (r < 0 || r >= igraph->nNodes) vekError("Node %d has no root", fn, s);
    // The mean cost goes by the label of s, which therefore needs a row in seedFeats;
    // vekInitSuperpixelIGraphMeanAuxFeat makes those rows.
    if (optISF->pathCost == VEK_ISF_ADD_MEAN_PATHCOST) {
        const int l = igraph->ann->label[s];
        if (igraph->seedFeats == nullptr || l < 1 || l > igraph->seedFeats->nrows ||
            igraph->seedFeats->ncols != igraph->feats->ncols)
            vekError("Label %d has no reference features", fn, l);
    }
    return risf::PathCost(igraph, optISF->pathCost, fn)(s, t);
}

int vekRISFOfferNewPath(vekSuperpixelIGraph *igraph, int s, int t, const vekISFOptions *optISF) {
    const double c = vekRISFGetPathCost(igraph, s, t, optISF);
    vekForestAnnotationInfo *ann = igraph->ann;
    // If t stands at 4, an offer of 5 returns -1, one of 4 returns 0 and one of 3.5 returns 1.
    // Only the last changes t, so on a tie the path that came first stays.
    if (c > ann->pvalue[t]) return -1;
    if (c == ann->pvalue[t]) return 0;
    ann->pvalue[t] = c;
    // Root and label are taken over from s together; a node whose label differs from its root's
    // would be counted for the wrong superpixel in the means.
    ann->root[t] = ann->root[s];
    ann->label[t] = ann->label[s];
    ann->pred[t] = s;
    return 1;
}

void vekRISFNeighborProcessingDVEK(vekSuperpixelIGraph *igraph, vekDHeap *Q, int s, int t, const vekISFOptions *optISF,
                                   double infValue) {
    const char *fn = "vekRISFNeighborProcessingDVEK";
    requireGraph(igraph, fn);
    requireQueue(Q, igraph, fn);
    requireNodeIndex(t, igraph->nNodes, fn);
    // A black node has left the queue in this pass and is finished, so it is neither offered a
    // path nor repaired.
    if (Q->color[t] == VEK_BLACK) return;
    const int r = vekRISFOfferNewPath(igraph, s, t, optISF);
    risf::PublicDHeap queue{Q};
    if (r > 0) {
        // The offer has already written the new value, so the node is queued under the value the
        // heap compares.
        queue.insert(t, igraph->ann->pvalue[t]);
        return;
    }
    const vekForestAnnotationInfo *ann = igraph->ann;
    // t got its path through s, yet s now offers a worse one or has another label. The subtree of
    // t then rests on a path that is gone and is removed. An equal offer with the same label means
    // t is still consistent and nothing happens.
    if (ann->pred[t] == s && (ann->label[t] != ann->label[s] || r < 0))
        vekRISFRemoveInconsistentSubTree(igraph, Q, t, infValue);
}

void vekRISFRemoveInconsistentSubTree(vekSuperpixelIGraph *igraph, vekDHeap *Q, int t, double infValue) {
    const char *fn = "vekRISFRemoveInconsistentSubTree";
    requireGraph(igraph, fn);
    requireQueue(Q, igraph, fn);
    requireNodeIndex(t, igraph->nNodes, fn);
    risf::PublicDHeap queue{Q};
    // The scratch stacks and the walk are made anew for each call, which suits a caller working
    // step by step. The drivers build them once and reuse them in all their passes.
    risf::Scratch scratch(fn);
    risf::withRisfWalk(igraph, fn, [&](const auto &walk) {
        risf::removeInconsistent(walk, igraph->ann, queue, t, infValue, scratch);
    });
}

void vekRISFTreeRemoval(vekSuperpixelIGraph *igraph, vekDHeap *Q, const vekSet *markedNodes, double infValue) {
    const char *fn = "vekRISFTreeRemoval";
    requireGraph(igraph, fn);
    requireQueue(Q, igraph, fn);
    risf::PublicDHeap queue{Q};
    risf::Scratch scratch(fn);
    risf::withRisfWalk(igraph, fn, [&](const auto &walk) {
        // The marked nodes need not be roots: initializeDvek marks seeds that lie somewhere inside
        // the tree to be removed.
        risf::removeTrees(walk, igraph->ann, queue, markedNodes, infValue, scratch);
    });
}

void vekRISFConsumeRemovedAndFrontierNodes(vekSuperpixelIGraph *igraph, vekDHeap *Q, vekSet **removed,
                                           vekSet **frontier, double infValue) {
    const char *fn = "vekRISFConsumeRemovedAndFrontierNodes";
    requireGraph(igraph, fn);
    requireQueue(Q, igraph, fn);
    requireArg(removed, "Removed set", fn);
    requireArg(frontier, "Frontier set", fn);
    // Both lists are checked before the queue is touched, so a wrong index is reported with
    // nothing half done.
    checkElements(*removed, igraph->nNodes, fn);
    checkElements(*frontier, igraph->nNodes, fn);
    // Removed nodes are whitened first so that they can enter the queue again when a neighbour
    // makes an offer. Both lists are empty on return.
    risf::PublicDHeap queue{Q};
    while (*removed != nullptr) queue.whiten(vekRemoveSet(removed));
    while (*frontier != nullptr) {
        const int u = vekRemoveSet(frontier);
        // A frontier node may itself have been removed after it was listed; its value is then
        // infValue and it has no path to offer. A gray one is already waiting and must not be
        // queued twice.
        if (igraph->ann->pvalue[u] != infValue && queue.color(u) != VEK_GRAY) queue.insert(u, 0.0);
    }
}

void vekRemoveSubTreeImplicitAdj(vekSuperpixelIGraph *igraph, int markedNode, vekSet **removed, vekSet **frontier,
                                 double infValue) {
    const char *fn = "vekRemoveSubTreeImplicitAdj";
    require(igraph != nullptr && igraph->type == VEK_IMPLICIT, "igraph != NULL && igraph->type == IMPLICIT", fn);
    requireGraph(igraph, fn);
    require(markedNode >= 0 && markedNode < igraph->ann->n, "markedNode >= 0 && markedNode < igraph->ann->n", fn);
    // The nodes found are added to the two sets and the queue is left as it is, hence the empty
    // callback. Pass the sets to vekRISFConsumeRemovedAndFrontierNodes to bring the queue up to
    // date.
    forest::IntStack stack(fn);
    const risf::ImplicitWalk walk(igraph, fn);
    risf::removeSubtree(walk, igraph->ann, markedNode, risf::SetSink{removed}, risf::SetSink{frontier}, infValue,
                        [](int) {}, stack);
}

void vekRemoveSubTreeExplicitAdj(vekForestAnnotationInfo *ann, int markedNode, vekSet **nodeAdj, vekSet **removed,
                                 vekSet **frontier, double infValue) {
    const char *fn = "vekRemoveSubTreeExplicitAdj";
    require(ann != nullptr && nodeAdj != nullptr, "ann != NULL && nodeAdj != NULL", fn);
    requireAnnotation(ann, fn);
    require(markedNode >= 0 && markedNode < ann->n, "markedNode >= 0 && markedNode < ann->n", fn);
    forest::IntStack stack(fn);
    // The walk expects a graph, so a temporary one lends it the caller's sets and the node count.
    // It owns nothing and must not be given to vekDestroySuperpixelIGraph, which would free the
    // caller's lists.
    vekSuperpixelIGraph view{};
    view.nodeAdj = nodeAdj;
    view.nNodes = ann->n;
    const risf::ExplicitWalk walk(&view);
    risf::removeSubtree(walk, ann, markedNode, risf::SetSink{removed}, risf::SetSink{frontier}, infValue, [](int) {},
                        stack);
}

namespace {
template <typename Walk>
void treeRemovalToSets(const Walk &walk, vekForestAnnotationInfo *ann, const vekSet *marked, vekSet **removed,
                       vekSet **frontier, double infValue, const char *function) {
    forest::IntStack stack(function);
    for (const vekSet *m = marked; m != nullptr; m = m->next) {
        const int s = m->elem;
        requireNodeIndex(s, ann->n, function);
        // Removal leaves infValue on the nodes of a tree, so when nodes 4 and 9 are both marked
        // and share root 2, the first mark removes the tree and the second is skipped here.
        if (ann->pvalue[s] == infValue) continue;
        const int r = ann->root[s];
        if (r < 0 || r >= ann->n) continue;
        // The removal starts at the root, so marking any node of a tree takes the whole tree away,
        // not just the part below the mark.
        risf::removeSubtree(walk, ann, r, risf::SetSink{removed}, risf::SetSink{frontier}, infValue, [](int) {}, stack);
    }
}
} // namespace

void vekForestTreeRemovalImplicitAdj(vekSuperpixelIGraph *igraph, const vekSet *markedNodes, vekSet **removed,
                                     vekSet **frontier, double infValue) {
    const char *fn = "vekForestTreeRemovalImplicitAdj";
    require(igraph != nullptr && igraph->type == VEK_IMPLICIT, "igraph != NULL && igraph->type == IMPLICIT", fn);
    requireGraph(igraph, fn);
    const risf::ImplicitWalk walk(igraph, fn);
    treeRemovalToSets(walk, igraph->ann, markedNodes, removed, frontier, infValue, fn);
}

void vekForestTreeRemovalExplicitAdj(vekForestAnnotationInfo *ann, const vekSet *markedNodes, vekSet **nodeAdj,
                                     vekSet **removed, vekSet **frontier, double infValue) {
    const char *fn = "vekForestTreeRemovalExplicitAdj";
    require(ann != nullptr && nodeAdj != nullptr, "ann != NULL && nodeAdj != NULL", fn);
    requireAnnotation(ann, fn);
    // As in vekRemoveSubTreeExplicitAdj, the view borrows the caller's sets and frees nothing.
    vekSuperpixelIGraph view{};
    view.nodeAdj = nodeAdj;
    view.nNodes = ann->n;
    const risf::ExplicitWalk walk(&view);
    treeRemovalToSets(walk, ann, markedNodes, removed, frontier, infValue, fn);
}

vekSet *vekRISFMedoidSeedRecomp(const vekSuperpixelIGraph *igraph, bool useFeats) {
    const char *fn = "vekRISFMedoidSeedRecomp";
    require(igraph != nullptr, "igraph != NULL", fn);
    requireGraph(igraph, fn);
    // The new seeds are returned as a list the caller must destroy; the graph and its forest stay
    // unchanged.
    return medoidSeeds(igraph, useFeats, fn);
}

void vekSeedUpdateThreshold(const vekSuperpixelIGraph *igraph, vekSet *seeds) {
    const char *fn = "vekSeedUpdateThreshold";
    require(igraph != nullptr, "igraph != NULL", fn);
    require(seeds != nullptr, "seeds != NULL", fn);
    requireGraph(igraph, fn);
    // Elements of the caller's list are overwritten, not removed, so its length stays the same.
    seedThreshold(igraph, seeds, fn);
}

void vekInitSuperpixelIGraphMeanAuxFeat(vekSuperpixelIGraph *igraph, const vekSet *seeds) {
    const char *fn = "vekInitSuperpixelIGraphMeanAuxFeat";
    require(igraph != nullptr, "igraph != NULL", fn);
    require(seeds != nullptr, "seeds != NULL", fn);
    requireGraph(igraph, fn);
    // Call this after the seeds have received their labels, since the rows are numbered by label.
    initMeanAux(igraph, seeds, fn);
}

void vekUpdateSuperpixelIGraphMeanAuxFeat(vekSuperpixelIGraph *igraph) {
    const char *fn = "vekUpdateSuperpixelIGraphMeanAuxFeat";
    require(igraph != nullptr, "igraph != NULL", fn);
    requireGraph(igraph, fn);
    // Call this after a pass has ended and before its trees are removed; it averages over whatever
    // the annotation holds at that moment.
    updateMeanAux(igraph, fn);
}

void vekRISFInitializeDVEK(vekSuperpixelIGraph *igraph, const vekISFOptions *opt, vekDHeap *Q, double infValue) {
    const char *fn = "vekRISFInitializeDVEK";
    requireGraph(igraph, fn);
    requireArg(opt, "Options", fn);
    requireQueue(Q, igraph, fn);
    risf::PublicDHeap queue{Q};
    risf::Scratch scratch(fn);
    // Tested before the walk is built, so a bad option leaves the forest and the queue untouched.
    if (!validSeedRecomp(opt->seedRecomp)) vekError("Invalid seed recomputation method.", fn);
    risf::withRisfWalk(igraph, fn, [&](const auto &walk) {
        initializeDvek(igraph, opt, walk, queue, infValue, scratch, fn);
    });
}

void vekRISFRemoveSmallSuperpixels(vekSuperpixelIGraph *igraph, vekDHeap *Q, float threshold, double infValue) {
    const char *fn = "vekRISFRemoveSmallSuperpixels";
    requireGraph(igraph, fn);
    requireQueue(Q, igraph, fn);
    risf::PublicDHeap queue{Q};
    risf::Scratch scratch(fn);
    risf::withRisfWalk(igraph, fn, [&](const auto &walk) {
        // Afterwards the queue has to be propagated to hand the freed nodes to their neighbours.
        removeSmall(igraph, walk, queue, threshold, infValue, scratch, fn);
    });
}

// ================================================================================================
// Seed sampling

vekSet *vekRISFAllNodesSampling(const vekSuperpixelIGraph *igraph) {
    const char *fn = "vekRISFAllNodesSampling";
    require(igraph != nullptr, "igraph != NULL", fn);
    vekSet *S = nullptr;
    for (int i = 0; i < igraph->nNodes; i++) vekInsertSet(&S, i);
    return S;
}

vekSet *vekRISFGridSampling(const vekSuperpixelIGraph *igraph, const vekImage *img, int nSamples) {
    const char *fn = "vekRISFGridSampling";
    require(igraph != nullptr, "igraph != NULL", fn);
    requireGraph(igraph, fn);
    requireImgDomain(igraph, img, fn);
    requireSamples(igraph, nSamples, fn);
    const vekImage *ref = igraph->refImg;
    vekSet *samples = nullptr;
    // On an explicit graph the grid is laid directly over the box around the labels. The other
    // types go through the pixel sampler below, with colours and a mask.
    if (igraph->type == VEK_EXPLICIT) {
        const vekBoundingBox bb = vekMinBoundingBox(ref, nullptr);
        const int x0 = bb.begin.x, y0 = bb.begin.y, z0 = bb.begin.z, x1 = bb.end.x, y1 = bb.end.y, z1 = bb.end.z;
        const float volume = static_cast<float>(x1 - x0 + 1) * static_cast<float>(y1 - y0 + 1) *
                             static_cast<float>(z1 - z0 + 1);
        // Each sample is given an equal share of the box, and the step is the side of that share.
        // For a 100 x 100 box and 25 samples the share is 400.5, its root 20.01 and the step 21.
        const float base = volume / static_cast<float>(nSamples) + 0.5f;
        const bool is2D = ref->zsize < 2;
        const int step = static_cast<int>(is2D ? std::ceil(std::sqrt(base)) : std::ceil(std::pow(base, 0.33333334f)));
        if (step < 1) vekError("Number of samples is too high.", fn);
        // Half a step is kept free at the borders. In the example x takes 10, 31, 52 and 73, so 16
        // points are tried for 25 samples: the count is a target, not a promise.
        const int half = step / 2;
        const int zStart = is2D ? 0 : z0 + half;
        // In 2D the loop runs for plane 0 alone; in 3D the planes are spaced like the rows and
        // columns.
        for (int z = zStart; is2D ? z == 0 : z < z1 + 1 - half; z += is2D ? 1 : step) {
            for (int y = y0 + half; y <= y1 - half; y += step) {
                for (int x = x0 + half; x <= x1 - half; x += step) {
                    const int s = nodeAt(ref, x, y, z, igraph->nNodes);
                    // A point on an unlabelled voxel gives no seed, and two points inside one
                    // large superpixel give it twice.
                    if (s >= 0) vekInsertSet(&samples, s);
                }
            }
            if (is2D) break;
        }
    } else {
        // The mask limits the pixel sampler to voxels that belong to a superpixel; a seed
        // elsewhere would have no node.
        const MImagePtr mimg(colorsOf(img));
        const ImagePtr mask(labelledMask(ref));
        const ImagePtr seeds(vekGridSampling(mimg.get(), mask.get(), nSamples));
        samples = nodesOfSeedImage(seeds.get(), ref, igraph->nNodes);
    }
    require(samples != nullptr, "samples != NULL", fn);
    return samples;
}

vekSet *vekRISFMixedSampling(const vekSuperpixelIGraph *igraph, const vekImage *img, int nSamples) {
    const char *fn = "vekRISFMixedSampling";
    require(igraph != nullptr, "igraph != NULL", fn);
    requireGraph(igraph, fn);
    requireImgDomain(igraph, img, fn);
    requireSamples(igraph, nSamples, fn);
    const MImagePtr mimg(colorsOf(img));
    const ImagePtr mask(labelledMask(igraph->refImg));
    const ImagePtr seeds(vekAltMixedSampling(mimg.get(), mask.get(), nSamples));
    // The sampler marks voxels, which are turned into the nodes that contain them, so fewer
    // distinct nodes than nSamples may come out.
    vekSet *samples = nodesOfSeedImage(seeds.get(), igraph->refImg, igraph->nNodes);
    require(samples != nullptr, "samples != NULL", fn);
    return samples;
}

vekSet *vekRISFRandomSampling(const vekSuperpixelIGraph *igraph, int nSamples) {
    const char *fn = "vekRISFRandomSampling";
    require(igraph != nullptr, "igraph != NULL", fn);
    requireSamples(igraph, nSamples, fn);
    const int n = igraph->nNodes;
    Buffer<int> candidate(allocArray<int>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) candidate[i] = i;
    vekSet *samples = nullptr;
    // A partial shuffle: a drawn candidate is swapped behind position k and the range shrinks, so
    // no node is drawn twice. For 5 nodes and 2 samples k takes 4 and 3, that is two draws, from
    // five and then four candidates.
    for (int k = n - 1; k >= n - nSamples; k--) {
        const int j = vekRandomInteger(0, k);
        vekInsertSet(&samples, candidate[j]);
        std::swap(candidate[j], candidate[k]);
    }
    return samples;
}

vekSet *vekRISFGridOnMaskSampling(const vekSuperpixelIGraph *igraph, int nSamples) {
    const char *fn = "vekRISFGridOnMaskSampling";
    require(igraph != nullptr, "igraph != NULL", fn);
    requireGraph(igraph, fn);
    requireSamples(igraph, nSamples, fn);
    const vekImage *ref = igraph->refImg;
    // The spacing is estimated from the label image so that the grid gives about nSamples points;
    // the exact number can differ.
    const float r = vekEstimateGridOnMaskSamplingRadius(ref, -1, nSamples);
    const IntArrayPtr voxels(vekGridSamplingOnMask(ref, r, -1, 0));
    vekSet *samples = nullptr;
    for (long i = 0; i < voxels->n; i++) {
        const int p = voxels->val[i];
        // The sampler returns voxel indices. Those outside the image or on unlabelled voxels are
        // skipped, and two voxels of one superpixel insert the same node twice.
        if (p < 0 || p >= ref->n) continue;
        const int l = ref->val[p];
        if (l > 0 && l <= igraph->nNodes) vekInsertSet(&samples, l - 1);
    }
    require(samples != nullptr, "samples != NULL", fn);
    return samples;
}

vekSet *vekRISFHexGridSampling(const vekSuperpixelIGraph *igraph, int nSamples) {
    const char *fn = "vekRISFHexGridSampling";
    require(igraph != nullptr, "igraph != NULL", fn);
    requireGraph(igraph, fn);
    requireSamples(igraph, nSamples, fn);
    const vekImage *ref = igraph->refImg;
    if (ref->zsize > 1) vekError("Only implemented for 2D", fn);
    const vekBoundingBox bb = vekMinBoundingBox(ref, nullptr);
    const int x0 = bb.begin.x, y0 = bb.begin.y, x1 = bb.end.x, y1 = bb.end.y;
    const float base = static_cast<float>(x1 - x0 + 1) * static_cast<float>(y1 - y0 + 1) / static_cast<float>(nSamples) +
                       0.5f;
    // h is the step along x and m, h times the square root of 3, the step along y. For a 100 x 100
    // box and 25 samples h is 21 and m is 37.
    const int h = static_cast<int>(std::ceil(std::sqrt(base)));
    const int m = static_cast<int>(std::ceil(static_cast<float>(h) * 1.7320508f));
    if (m < 1) vekError("Number of samples is too high.", fn);
    // A quarter step. The second lattice starts at three quarters, so it is shifted against the
    // first by about half a step in both directions, which gives the staggered rows of a hexagonal
    // grid.
    const int o = h / 4, q = m / 4;
    vekSet *samples = nullptr;
    // One rectangular lattice, with the same margin kept on the opposite side. In the example
    // above the first one has 5 x 3 points and the second 4 x 2, so 23 points for 25 samples.
    const auto lattice = [&](int xo, int yo) {
        for (int y = y0 + yo; y <= y1 - yo; y += m) {
            for (int x = x0 + xo; x <= x1 - xo; x += h) {
                const int s = nodeAt(ref, x, y, 0, igraph->nNodes);
                if (s >= 0) vekInsertSet(&samples, s);
            }
        }
    };
    if (h >= 1) {
        lattice(o, q);
        lattice(3 * o, 3 * q);
    }
    require(samples != nullptr, "samples != NULL", fn);
    return samples;
}

vekSuperpixelIGraph *vekBuildGeodesicSamplingIGraph(const vekSuperpixelIGraph *igraph, const vekImage *img) {
    const char *fn = "vekBuildGeodesicSamplingIGraph";
    require(igraph != nullptr, "igraph != NULL", fn);
    requireGraph(igraph, fn);
    requireImgDomain(igraph, img, fn);
    SuperpixelIGraphPtr g(vekCopySuperpixelIGraph(igraph));
    const MatrixOwner colours(
        vekComputeSuperpixelFeaturesByColorSpaceMean(igraph->refImg, img, isColor(img) ? LABNorm_CSPACE : GRAY_CSPACE));
    // The copy's features are replaced by mean colours, so the geodesic distance follows colour
    // whatever features the caller segments with. The geodesic cost does not read alpha and beta,
    // so both are 0.
    vekSetSuperpixelIGraphFeatures(g.get(), colours.get(), vekDistance1, 0.0f, 0.0f);
    return g.release();
}

void vekGeodesicSamplingSeedInit(vekSuperpixelIGraph *igraph, vekDHeap *Q, vekDHeap *Qmax, const vekSet *samples,
                                 int i, double infValue, double seedValue) {
    const char *fn = "vekGeodesicSamplingSeedInit";
    requireGraph(igraph, fn);
    requireQueue(Q, igraph, fn);
    requireQueue(Qmax, igraph, fn);
    risf::PublicDHeap queue{Q};
    // Call with i = 0, 1, 2 and so on, giving the samples picked so far with the latest at the
    // head. i = 0 ignores the list; i = 1 restarts the forest and empties both queues.
    geodesicSeed(igraph, queue, Q, Qmax, samples, i, infValue, seedValue, fn);
}

void vekGeodesicSamplingNeighborProcessing(vekSuperpixelIGraph *igraph, vekDHeap *Q, vekDHeap *Qmax, int s, int t) {
    const char *fn = "vekGeodesicSamplingNeighborProcessing";
    requireGraph(igraph, fn);
    requireQueue(Q, igraph, fn);
    requireQueue(Qmax, igraph, fn);
    requireNodeIndex(s, igraph->nNodes, fn);
    requireNodeIndex(t, igraph->nNodes, fn);
    // The features are tested here because geodesicNeighbor reads their rows without looking.
    if (igraph->feats == nullptr) vekError("Superpixel graph has no features", fn);
    risf::PublicDHeap q{Q}, qmax{Qmax};
    risf::Scratch scratch(fn);
    risf::withRisfWalk(igraph, fn, [&](const auto &walk) { geodesicNeighbor(igraph, walk, q, qmax, s, t, scratch); });
}

void vekGeodesicSamplingRemoveInconsistentSubTree(vekSuperpixelIGraph *igraph, vekDHeap *Q, vekDHeap *Qmax, int t) {
    const char *fn = "vekGeodesicSamplingRemoveInconsistentSubTree";
    requireGraph(igraph, fn);
    requireQueue(Q, igraph, fn);
    requireQueue(Qmax, igraph, fn);
    requireNodeIndex(t, igraph->nNodes, fn);
    risf::PublicDHeap q{Q}, qmax{Qmax};
    risf::Scratch scratch(fn);
    // Both queues are needed, since a removed node may be waiting in either of them.
    risf::withRisfWalk(igraph, fn, [&](const auto &walk) { geodesicRemove(igraph, walk, q, qmax, t, scratch); });
}

vekSet *vekRISFGeodesicSampling(const vekSuperpixelIGraph *igraph, const vekImage *img, int nSamples) {
    const char *fn = "vekRISFGeodesicSampling";
    require(igraph != nullptr, "igraph != NULL", fn);
    requireGraph(igraph, fn);
    requireSamples(igraph, nSamples, fn);
    requireImgDomain(igraph, img, fn);
    return geodesicSampling(igraph, img, nSamples, fn);
}

void vekRISFRemoveDuplicateSeeds(vekSet **seeds, int nNodes) {
    const char *fn = "vekRISFRemoveDuplicateSeeds";
    requireArg(seeds, "Seeds", fn);
    checkElements(*seeds, nNodes, fn);
    forest::Marks met(nNodes, fn);
    vekSet *unique = nullptr;
    for (const vekSet *S = *seeds; S != nullptr; S = S->next) {
        if (met.test(S->elem)) continue;
        met.set(S->elem);
        // The first occurrence is kept and the order turns round: 7, 4, 7, 2 becomes 2, 4, 7. As
        // initSeeds numbers from the end, node 7 then gets label 1, so labels follow the order of
        // the list as the sampler gave it.
        vekInsertSet(&unique, S->elem);
    }
    vekDestroySet(seeds);
    *seeds = unique;
}

vekSet *vekRISFSampling(const vekSuperpixelIGraph *igraph, const vekISFOptions *opt, const vekImage *img) {
    const char *fn = "vekRISFSampling";
    require(igraph != nullptr, "igraph != NULL", fn);
    require(opt != nullptr, "opt != NULL", fn);
    requireGraph(igraph, fn);
    requireImgDomain(igraph, img, fn);
    requireCount(opt->nSuperpixels, 1, "superpixels", fn);
    vekSet *seeds = nullptr;
    const int n = opt->nSuperpixels;
    // The samplers require fewer samples than nodes. When at least as many superpixels are asked
    // for, each node becomes a seed of its own, and the result has nNodes superpixels, possibly
    // fewer than requested.
    if (n >= igraph->nNodes) {
        seeds = vekRISFAllNodesSampling(igraph);
    } else {
        switch (opt->sampling) {
        case VEK_ISF_GRID_SAMPLING:
            seeds = vekRISFGridSampling(igraph, img, n);
            break;
        case VEK_ISF_MIXED_SAMPLING:
            seeds = vekRISFMixedSampling(igraph, img, n);
            break;
        case VEK_ISF_RANDOM_SAMPLING:
            seeds = vekRISFRandomSampling(igraph, n);
            break;
        case VEK_ISF_GEODESIC_SAMPLING:
            seeds = vekRISFGeodesicSampling(igraph, img, n);
            break;
        case VEK_ISF_LATTICE_SAMPLING:
            seeds = vekRISFGridOnMaskSampling(igraph, n);
            break;
        case VEK_ISF_HEXGRID_SAMPLING:
            seeds = vekRISFHexGridSampling(igraph, n);
            break;
        default:
            vekError("Sampling strategy not selected.", fn);
        }
    }
    require(seeds != nullptr, "seeds != NULL", fn);
    return seeds;
}

// ================================================================================================
// Drivers

vekImage *vekSuperpixelSegmentationByRISF(vekSuperpixelIGraph *igraph, const vekISFOptions *opt, const vekImage *img) {
    const char *fn = "vekSuperpixelSegmentationByRISF";
    require(igraph != nullptr, "igraph != NULL", fn);
    requireGraph(igraph, fn);
    require(igraph->feats != nullptr, "igraph->feats != NULL", fn);
    require(opt != nullptr, "opt != NULL", fn);
    require(img != nullptr, "img != NULL", fn);
    requireImgDomain(igraph, img, fn);
    vekSuperpixelIGraph *g = igraph;
    SetOwner seeds(vekRISFSampling(g, opt, img));
    // Duplicates must go before labelling: a node listed twice would use up two labels, and the
    // first would be left without a seed.
    vekRISFRemoveDuplicateSeeds(&seeds.S, g->nNodes);
    vekForestAnnotationInfo *ann = g->ann;
    const DHeapPtr H(vekCreateDHeap(g->nNodes, ann->pvalue));
    // Labels are reset too, so the numbering starts at 1 even if the graph was segmented before.
    initAnnotation(ann, true, kInfinity);
    initSeeds(ann, seeds.S, true, 0.0, fn);
    // The removal of small superpixels takes one extra pass at the end. With nIters = 5 and a
    // positive threshold there are 6 passes: pass 0 starts from the seeds, passes 1 to 4 move
    // them, and pass 5 removes small trees.
    const int passes = opt->nIters + (opt->smallSpThreshold > 0.0f ? 1 : 0);
    if (passes > 0 && !validPathCost(opt->pathCost)) vekError("Invalid pathCostNodes.", "vekRISFGetPathCost");
    risf::withRisfWalk(g, fn, [&](const auto &walk) {
        using Walk = std::decay_t<decltype(walk)>;
        forest::HeapQueue<vekDHeap> queue(H.get(), fn);
        // One queue view, one scratch and one policy serve all passes, so buffers are not
        // allocated again for each of them.
        risf::Scratch scratch(fn);
        PassPolicy<Walk, true> policy{{{}, g, walk, risf::PathCost(g, opt->pathCost, "vekRISFGetPathCost"), kInfinity,
                                       &scratch, fn, H->color}};
        for (int i = 0; i < passes; i++) {
            // The reference means are brought up to date before anything is queued or removed. In
            // pass 0 they are read from the seed list, which the step below empties; later they
            // are averaged over the trees of the previous pass, some of which are about to go.
            if (opt->pathCost == VEK_ISF_ADD_MEAN_PATHCOST) {
                if (i == 0) {
                    initMeanAux(g, seeds.S, "vekInitSuperpixelIGraphMeanAuxFeat");
                } else {
                    updateMeanAux(g, "vekUpdateSuperpixelIGraphMeanAuxFeat");
                }
            }
            if (i == 0) {
                while (seeds.S != nullptr) queue.insert(vekRemoveSet(&seeds.S), 0.0);
            } else if (i == opt->nIters) {
                // Seeds are not recomputed in this pass: small trees are dropped and their
                // neighbours take over the nodes.
                removeSmall(g, walk, queue, opt->smallSpThreshold, kInfinity, scratch, "vekRISFRemoveSmallSuperpixels");
            } else {
                initializeDvek(g, opt, walk, queue, kInfinity, scratch, "vekRISFInitializeDVEK");
            }
            forest::propagate(queue, walk, policy);
            // The propagation leaves nodes marked as finished. The reset clears these states, so
            // that the next pass can conquer them again; the annotation is kept, as the next pass
            // builds on it.
            vekResetDHeap(H.get());
        }
    });
    vekRISFSmoothing(g, img, opt->nSmoothIters);
    int maxLabel = 0;
    for (int i = 0; i < g->nNodes; i++) maxLabel = std::max(maxLabel, ann->label[i]);
    // Removed or fully conquered superpixels leave unused numbers. vekRemoveLabelGaps stops with
    // an error when no label is positive, hence the test.
    if (maxLabel > 0) vekRemoveLabelGaps(ann->label, g->nNodes);
    return labelImage(g);
}

vekImage *vekSuperpixelSegmentationByRISFwithoutDVEK(vekSuperpixelIGraph *igraph, const vekISFOptions *opt,
                                                     const vekImage *img) {
    const char *fn = "vekSuperpixelSegmentationByRISFwithoutDVEK";
    require(igraph != nullptr, "igraph != NULL", fn);
    require(opt != nullptr, "opt != NULL", fn);
    require(img != nullptr, "img != NULL", fn);
    requireGraph(igraph, fn);
    requireImgDomain(igraph, img, fn);
    vekSuperpixelIGraph *g = igraph;
    if (g->feats == nullptr) vekError("Superpixel graph has no features", fn);
    // An implicit graph is walked here voxel by voxel, which makes sense only when there is one
    // node per voxel.
    if (g->type == VEK_IMPLICIT) require(g->nNodes == g->refImg->n, "igraph->nNodes == igraph->refImg->n", fn);
    if (g->type != VEK_IMPLICIT && g->type != VEK_EXPLICIT && g->type != VEK_COMPLETE)
        vekError("Invalid graph type.", fn);
    SetOwner seeds;
    {
        SetOwner sampled(vekRISFSampling(g, opt, img));
        seeds.S = vekSetCopy(sampled.S);
    }
    vekForestAnnotationInfo *ann = g->ann;
    const DHeapPtr H(vekCreateDHeap(g->nNodes, ann->pvalue));
    initAnnotation(ann, true, kInfinity);
    initSeeds(ann, seeds.S, true, 0.0, fn);
    if (opt->nIters > 0 && !validPathCost(opt->pathCost)) vekError("Invalid pathCostNodes.", fn);
    // Here the forest is grown from nothing in every pass, so nothing of the previous one has to
    // be repaired. opt->smallSpThreshold is not read, and the labels are not renumbered at the
    // end.
    const auto run = [&](const auto &walk) {
        using Walk = std::decay_t<decltype(walk)>;
        forest::HeapQueue<vekDHeap> queue(H.get(), fn);
        risf::Scratch scratch(fn);
        PassPolicy<Walk, false> policy{{{}, g, walk, risf::PathCost(g, opt->pathCost, fn), kInfinity, &scratch, fn, H->color}};
        for (int i = 0; i < opt->nIters; i++) {
            if (opt->pathCost == VEK_ISF_ADD_MEAN_PATHCOST) {
                if (i == 0) {
                    initMeanAux(g, seeds.S, fn);
                } else {
                    updateMeanAux(g, fn);
                }
            }
            if (i > 0) {
                if (!validSeedRecomp(opt->seedRecomp)) vekError("Invalid seed recomputation method.", fn);
                vekDestroySet(&seeds.S);
                // The new seeds are derived from the previous forest, so the annotation may be
                // reset only after both this step and the threshold. The seeds are then numbered
                // afresh from 1.
                seeds.S = medoidSeeds(g, opt->seedRecomp == VEK_ISF_MEDOID_SEEDRECOMP, fn);
                seedThreshold(g, seeds.S, fn);
                initAnnotation(ann, true, kInfinity);
                initSeeds(ann, seeds.S, true, 0.0, fn);
                vekResetDHeap(H.get());
            }
            while (seeds.S != nullptr) {
                const int s = vekRemoveSet(&seeds.S);
                // The samplers may list a node more than once, and this driver does not remove
                // duplicates; a node already waiting is left alone.
                if (queue.color(s) != VEK_GRAY) queue.insert(s, 0.0);
            }
            forest::propagate(queue, walk, policy);
            // The seeds of this pass, for the next one's recomputation (the roots are what it reads).
        }
    };
    if (g->type == VEK_IMPLICIT) {
        const vekImage *ref = g->refImg;
        run(VoxelWalk{Neighborhood(g->A, ref->xsize, ref->ysize, ref->zsize, fn)});
    } else {
        // Explicit and complete graphs use the walk chosen by type; the same generic lambda is
        // compiled for either kind of walk.
        risf::withRisfWalk(g, fn, run);
    }
    vekRISFSmoothing(g, img, opt->nSmoothIters);
    return labelImage(g);
}

void vekRISFSmoothing(vekSuperpixelIGraph *igraph, const vekImage *img, int nSmoothIters) {
    const char *fn = "vekRISFSmoothing";
    requireGraph(igraph, fn);
    const vekImage *ref = igraph->refImg;
    // Smoothing works on voxels, so it applies when each voxel has its own node. For larger
    // regions the call returns without doing anything, and before img is looked at.
    if (igraph->nNodes != ref->n || nSmoothIters <= 0) return;
    requireImgDomain(igraph, img, fn);
    const MImagePtr mimg(colorsOf(img));
    // The mask covers the whole domain, so G has every voxel and its labels can be indexed by
    // voxel.
    const ImagePtr mask(vekSelectImageDomain(ref->xsize, ref->ysize, ref->zsize));
    const AdjRelPtr A(ref->zsize < 2 ? vekCircular(1.0f) : vekSpheric(1.0f));
    const graph::IGraphPtr G(vekImplicitIGraph(mimg.get(), mask.get(), A.get()));
    const auto nodeOf = [&](int p) {
        const int l = ref->val[p];
        return l >= 1 && l <= igraph->nNodes ? l - 1 : -1;
    };
    // Node labels are carried over to voxels, smoothed there and carried back below. Voxels
    // without a node take part with label 0 and are skipped on the way back.
    for (int p = 0; p < ref->n; p++) {
        const int s = nodeOf(p);
        G->label[p] = s >= 0 ? igraph->ann->label[s] : 0;
    }
    vekIGraphSetWeightForRegionSmoothing(G.get(), img);
    vekIGraphSmoothRegions(G.get(), nSmoothIters);
    for (int p = 0; p < ref->n; p++) {
        const int s = nodeOf(p);
        if (s >= 0) igraph->ann->label[s] = G->label[p];
    }
}

void vekRemoveLabelGaps(int *labelArray, int size) {
    const char *fn = "vekRemoveLabelGaps";
    require(labelArray != nullptr, "labelArray != NULL", fn);
    require(size > 0, "size > 0", fn);
    int maxLabel = 0;
    for (int i = 0; i < size; i++) maxLabel = std::max(maxLabel, labelArray[i]);
    require(maxLabel > 0, "maxLabel > 0", fn);
    // The positive labels present, sorted; each becomes its rank.
    Buffer<int> present(allocUninitializedArray<int>(static_cast<std::size_t>(size), fn));
    int k = 0;
    for (int i = 0; i < size; i++) {
        if (labelArray[i] > 0) present[k++] = labelArray[i];
    }
    std::sort(present.get(), present.get() + k);
    const int distinct = static_cast<int>(std::unique(present.get(), present.get() + k) - present.get());
    // The labels 0, 7, 3, 7, 12 have the sorted set 3, 7, 12 and become 0, 2, 1, 2, 3. Relative
    // order is kept, and zero and negative entries stay as they are.
    for (int i = 0; i < size; i++) {
        if (labelArray[i] <= 0) continue;
        labelArray[i] = static_cast<int>(std::lower_bound(present.get(), present.get() + distinct, labelArray[i]) -
                                         present.get()) +
                        1;
    }
}

vekImage *vekISFPixelSampling(int sampling, const vekMImage *mimg, const vekImage *mask, int nSamples) {
    const char *fn = "vekISFPixelSampling";
    if (sampling == VEK_ISF_GRID_SAMPLING) return vekGridSampling(mimg, mask, nSamples);
    if (sampling == VEK_ISF_MIXED_SAMPLING) return vekAltMixedSampling(mimg, mask, nSamples);
    vekError("Sampling strategy not selected.", fn);
}

void vekISFRunVEK(const vekISFOptions *, vekIGraph *, const vekImage *) {}

vekImage *vekSuperpixelSegmentationByISF(const vekImage *img, const vekMImage *mimg, const vekISFOptions *options) {
    const char *fn = "vekSuperpixelSegmentationByISF";
    require(mimg != nullptr && options != nullptr, "mimg != NULL && options != NULL", fn);
    requireMImage(mimg, fn);
    // Tested before the relation, mask and graph are built, with the message and function name
    // that vekISFPixelSampling would give.
    if (options->sampling != VEK_ISF_GRID_SAMPLING && options->sampling != VEK_ISF_MIXED_SAMPLING)
        vekError("Sampling strategy not selected.", "vekISFPixelSampling");
    requireCount(options->nSuperpixels, 1, "superpixels", fn);
    requireVoxelsAndBands(mimg, fn);
    requireFiniteBands(mimg, fn);
    // img is read by the smoothing alone, so it may be null when no smoothing is asked for.
    if (options->nSmoothIters > 0) {
        requireImage(img, fn);
        if (img->xsize != mimg->xsize || img->ysize != mimg->ysize || img->zsize != mimg->zsize)
            vekError("Image and multiband image have different domains", fn);
    }
    // Radius 1 in either case; the planar relation for a single slice, the spherical one for a
    // volume.
    const AdjRelPtr A(mimg->zsize <= 1 ? vekCircular(1.0f) : vekSpheric(1.0f));
    const ImagePtr mask(vekSelectImageDomain(mimg->xsize, mimg->ysize, mimg->zsize));
    const ImagePtr seeds(vekISFPixelSampling(options->sampling, mimg, mask.get(), options->nSuperpixels));
    const graph::IGraphPtr G(vekImplicitIGraph(mimg, mask.get(), A.get()));
    vekISFRunVEK(options, G.get(), seeds.get());
    if (options->nSmoothIters > 0) {
        vekIGraphSetWeightForRegionSmoothing(G.get(), img);
        vekIGraphSmoothRegions(G.get(), options->nSmoothIters);
    }
    return vekIGraphLabel(G.get());
}

vekImage *vekSelectSuperpixelCenters(const vekMImage *mimg, const vekImage *labels) {
    const char *fn = "vekSelectSuperpixelCenters";
    requireMImage(mimg, fn);
    requireImage(labels, fn, "Label image");
    if (labels->xsize != mimg->xsize || labels->ysize != mimg->ysize || labels->zsize != mimg->zsize)
        vekError("Label image and multiband image have different domains", fn);
    requireFiniteBands(mimg, fn);
    int k = 0;
    for (int p = 0; p < labels->n; p++) k = std::max(k, labels->val[p]);
    const int m = static_cast<int>(mimg->m);
    // Tables are indexed by label, so there is one entry more than the largest label and entry 0
    // is unused.
    const auto ks = static_cast<std::size_t>(k) + 1;
    Buffer<std::int64_t> count(allocArray<std::int64_t>(ks, fn));
    Buffer<int> centre(allocArray<int>(ks, fn));
    Buffer<float> mean(allocArray<float>(ks * static_cast<std::size_t>(m), fn));
    for (int p = 0; p < labels->n; p++) {
        const int l = labels->val[p];
        if (l < 1) continue;
        // The first voxel of a label in raster order is its provisional centre, which guarantees
        // that a label with voxels has one even if no other voxel comes closer to the mean.
        if (count[l]++ == 0) centre[l] = p;
        float *row = mean.get() + static_cast<std::size_t>(l) * m;
        for (int j = 0; j < m; j++) row[j] += mimg->val[p][j];
    }
    for (int l = 1; l <= k; l++) {
        float *row = mean.get() + static_cast<std::size_t>(l) * m;
        // A label without voxels is divided by 1, which leaves zeros and avoids a division by
        // zero; its row is not used.
        for (int j = 0; j < m; j++) row[j] /= count[l] > 0 ? static_cast<float>(count[l]) : 1.0f;
    }
    Buffer<float> best(allocArray<float>(ks, fn));
    for (int l = 1; l <= k; l++) {
        // The search starts from the distance of the provisional centre, so a later voxel has to
        // be strictly closer to replace it and ties go to the earlier voxel.
        if (count[l] > 0) best[l] = graph::featDistance(mimg->val[centre[l]], mean.get() + static_cast<std::size_t>(l) * m, m);
    }
    // With one band, voxels of values 1, 4 and 10 have the mean 5, and the voxel of value 4
    // becomes the centre. Closeness is in the bands, not in space, so the centre can lie at the
    // edge of its superpixel.
    for (int p = 0; p < labels->n; p++) {
        const int l = labels->val[p];
        if (l < 1) continue;
        const float d = graph::featDistance(mimg->val[p], mean.get() + static_cast<std::size_t>(l) * m, m);
        if (d < best[l]) {
            best[l] = d;
            centre[l] = p;
        }
    }
    vekImage *out = vekCreateImage(mimg->xsize, mimg->ysize, mimg->zsize);
    for (int l = 1; l <= k; l++) {
        // The result is 1 at one voxel for each label present and 0 elsewhere.
        if (count[l] > 0) out->val[centre[l]] = 1;
    }
    return out;
}

vekImage *vekHierarchyIGraphLabel(const vekIGraph *igraph, const vekImage *labels) {
    const char *fn = "vekHierarchyIGraphLabel";
    graph::requireIGraph(igraph, fn);
    requireImage(labels, fn, "Label image");
    graph::requireGraphDomain(labels, igraph, "Label image", fn);
    int k = 0;
    for (int p = 0; p < labels->n; p++) k = std::max(k, labels->val[p]);
    // Maps a label of the finer image to a label of igraph. Entries start at 0, so a label that no
    // graph node stands on becomes 0.
    Buffer<int> table(allocArray<int>(static_cast<std::size_t>(k) + 1, fn));
    const int n = igraph->index->n;
    for (int s = 0; s < igraph->nnodes; s++) {
        const int v = igraph->node[s].voxel;
        if (v < 0 || v >= n) continue;
        const int l = labels->val[v];
        // root and label are indexed by voxel, not by node number, which is why the node's voxel
        // is looked up first and r is checked against the number of voxels.
        const int r = igraph->root[v];
        if (l < 1 || r < 0 || r >= n) continue;
        // If label 6 has a graph node at voxel 40 whose root is voxel 12, and voxel 12 has label
        // 2, all voxels of label 6 become 2. With several graph nodes in one label the last one
        // decides.
        table[l] = igraph->label[r];
    }
    vekImage *out = vekCopyImage(labels);
    for (int p = 0; p < out->n; p++) {
        const int l = out->val[p];
        out->val[p] = l >= 1 ? table[l] : 0;
    }
    return out;
}
