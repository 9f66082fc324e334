/*
 * Clusters graph nodes, or the voxels of an image graph, by growing path forests from a set of
 * centres, moving each centre to a central member of its tree and repeating. A graph round is
 * startForest, grow and a centre update, sharing the heap, the path values, the dynamic sets and
 * the data set's ngroups; an image round is idtForest, then idtSeeds. Centres are stored in a
 * history before they move, and meeting a stored set again ends the loop. The remaining code
 * builds connected graphs, picks initial centres, keeps the cheapest clustering and turns path
 * values into features.
 */
#include "vekIterativeOPF.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dataset/detail/checks.hpp"
#include "graph/detail/checks.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "graph/detail/igraph.hpp"
#include "graph/detail/iopf.hpp"
#include "vekClustering.h"
#include "vekCommon.h"
#include "vekMST.h"
#include "vekSort.h"
#include "vekDialog.h"

using namespace vek::detail;

namespace {

constexpr const char *kGraph = "Graph";

void requireGraph(const vekGraph *g, const char *function) { requireRecord(g, function, kGraph); }

// A graph whose forests read its data set.
void requireGraphData(const vekGraph *g, const char *function) {
    requireGraph(g, function);
    if (g->Z == nullptr) vekError("Dataset is empty", function);
}

// The caller's array of node indices (centres), n entries.
void requireNodes(const vekGraph *g, const int *nodes, int n, const char *what, const char *function) {
    // A null array passes when n is 0 or less, since the loop then reads nothing.
    if (n > 0) requireArg(nodes, what, function);
    for (int i = 0; i < n; i++) {
        if (nodes[i] < 0 || nodes[i] >= g->nnodes)
            vekError("Invalid node %d: outside [0, %d)", function, nodes[i], g->nnodes);
    }
}

// Dynamic sets given to a centre update: n entries, any of them null (no members).
void requireSets(vekDynamicSet **sets, int n, const char *function) {
    if (n > 0) requireArg(sets, "Dynamic sets", function);
}

// The check matters because growWith tests only for 1: without it, any other value would silently
// run as connectivity 0.
void requireConnectivity(int connectivity, const char *function) {
    if (connectivity != 0 && connectivity != 1) vekError("Unknown option for connectivity function type", function);
}

// ---- Histories ----

vekCenterHist *newHistory(const char *function) { return allocArray<vekCenterHist>(1, function); }

// Takes the address of the pointer so that it can also serve as the deleter of historyOwner in
// idtSuperpixels. A null history is accepted, as is one whose centers array is still null.
void destroyHistory(vekCenterHist **hist) {
    if (*hist == nullptr) return;
    for (int i = 0; i < (*hist)->n && (*hist)->centers != nullptr; i++) std::free((*hist)->centers[i]);
    std::free((*hist)->centers);
    std::free(*hist);
    *hist = nullptr;
}

// The sets of one forest, destroyed with it.
class ForestSets {
  public:
    // At least one slot is allocated, so a forest with no groups still has a non-null array to
    // pass on.
    ForestSets(int n, const char *function) : n_(n), sets_(allocArray<vekDynamicSet *>(std::size_t(n > 0 ? n : 1), function)) {}
    // A copy would destroy the same sets a second time, so copying is ruled out.
    ForestSets(const ForestSets &) = delete;
    ForestSets &operator=(const ForestSets &) = delete;
    ~ForestSets() {
        for (int i = 0; i < n_; i++) vekDestroyDynamicSet(&sets_[i]);
    }
    vekDynamicSet **get() { return sets_.get(); }

  private:
    int n_;
    Buffer<vekDynamicSet *> sets_;
};

// ---- The forests ----

enum class Forest { kPlain, kDynamic };

// Starts a forest: every node unreached, alone in its tree and queued; centre i at 0 with group
// i + 1 and a new set.
template <Forest kForest>
void startForest(vekGraph *g, vekDynamicSet **sets, int ngroups) {
    // The caller has already checked the centres and passes ngroups as 0 or more. Labels of nodes
    // that are not centres are not reset here.
    const int n = g->nnodes;
    for (int s = 0; s < n; s++) {
        g->pathval[s] = FLT_MAX;
        g->node[s].pred = VEK_NIL;
        // Each node starts as its own root, so a node that nothing conquers still has a valid one.
        g->node[s].root = s;
    }
    const int nf = g->Z->nfeats;
    for (int i = 0; i < ngroups; i++) {
        // The old pointer in sets[i] is overwritten without being freed, so a caller that reuses
        // an array destroys its previous sets first.
        sets[i] = vekCreateDynamicSet(nf);
        const int c = g->centers[i];
        // Groups count from 1. If the same node appears twice among the centres, the later index
        // overwrites the group: node 7 as centres 0 and 2 ends with group 3.
        g->Z->sample[g->node[c].sample].group = i + 1;
        g->pathval[c] = 0.0f;
        // A dynamic forest marks a centre by making it its own predecessor, while a plain forest
        // leaves the centre without one. Code that follows pred back to a root has to stop on both
        // forms.
        g->node[c].pred = kForest == Forest::kDynamic ? c : VEK_NIL;
    }
    // The queue may still hold the state of an earlier forest, and grow inserts every node again,
    // so it has to be emptied first.
    vekResetFHeap(g->Q);
}

// Expects startForest to have run: the queue orders the nodes by g->pathval, which must already
// hold 0 at the centres and FLT_MAX elsewhere. The walk supplies the neighbours and the policy
// decides on the offers, both fixed at compile time so that the inner loop doesn't branch on the
// options.
template <bool kDynamic, bool kSum, typename Walk>
void grow(vekGraph *g, vekDynamicSet **sets, Walk &walk, iopf::MeanOf &mean, bool nonNegative,
          const char *function) {
    forest::HeapQueue<vekFHeap> queue(g->Q, function);
    // Unreached nodes are queued too, in node order, rather than when a path first reaches them.
    for (int s = 0; s < g->nnodes; s++) queue.insert(s, g->pathval[s]);
    iopf::ClusterPolicy<Walk, kSum, kDynamic> policy{g, &walk, &mean, sets, g->Z->ngroups, nonNegative};
    forest::propagate(queue, walk, policy);
}

// Turns the run-time connectivity into the template flag kSum: 1 selects true and 0 selects false.
template <bool kDynamic, typename Walk>
void growWith(vekGraph *g, vekDynamicSet **sets, int connectivity, Walk &walk, iopf::MeanOf &mean, bool nonNegative,
              const char *function) {
    if (connectivity == 1) {
        grow<kDynamic, true>(g, sets, walk, mean, nonNegative, function);
    } else {
        grow<kDynamic, false>(g, sets, walk, mean, nonNegative, function);
    }
}

// Checks what a forest reads and returns the number of clusters (Z's ngroups).
int requireForest(const vekGraph *g, vekDynamicSet **sets, int connectivity, const char *function) {
    // Runs before startForest changes anything, so bad input leaves the previous forest as it was.
    // With ngroups at 0 or below, the sets and centres are not checked, and 0 is returned so that
    // the later loops do nothing.
    requireGraphData(g, function);
    const int ngroups = g->Z->ngroups;
    if (ngroups > 0) {
        requireArg(sets, "Dynamic sets", function);
        requireNodes(g, g->centers, ngroups, "Centers", function);
    }
    requireConnectivity(connectivity, function);
    return ngroups > 0 ? ngroups : 0;
}

// Chooses where the arc weights come from. A complete graph has no use for adjacency lists and
// ignores useArcWeights; otherwise the stored weights or the squared kind are used on the listed
// arcs. The empty mean is passed because the walks and policies share one signature with the
// dynamic forest.
void plainForest(vekGraph *g, vekDynamicSet **sets, int connectivity, bool useArcWeights, const char *function) {
    const int ngroups = requireForest(g, sets, connectivity, function);
    startForest<Forest::kPlain>(g, sets, ngroups);
    iopf::MeanOf none;
    if (g->is_complete) {
        iopf::PanelWalk walk(g, function);
        growWith<false>(g, sets, connectivity, walk, none, true, function);
    } else if (useArcWeights) {
        iopf::AdjacencyWalk<iopf::Weight::kStored> walk(g, &none);
        // nonNegative is false only here: stored weights come from whoever built the arcs, and
        // nothing in this path checks their sign.
        growWith<false>(g, sets, connectivity, walk, none, false, function);
    } else {
        iopf::AdjacencyWalk<iopf::Weight::kSquared> walk(g, &none);
        growWith<false>(g, sets, connectivity, walk, none, true, function);
    }
}

// The walk and the policy hold pointers to the same mean object, which is how the state of the
// growing trees gets from one to the other. It has to outlive both, hence the local declared ahead
// of them.
void dynamicForest(vekGraph *g, vekDynamicSet **sets, int connectivity, const char *function) {
    const int ngroups = requireForest(g, sets, connectivity, function);
    startForest<Forest::kDynamic>(g, sets, ngroups);
    iopf::MeanOf mean;
    if (g->is_complete) {
        iopf::MeanWalk walk(g, &mean);
        growWith<true>(g, sets, connectivity, walk, mean, true, function);
    } else {
        iopf::AdjacencyWalk<iopf::Weight::kMean> walk(g, &mean);
        growWith<true>(g, sets, connectivity, walk, mean, true, function);
    }
}

// ---- Centre updates ----

// The member of a non-empty set whose (x, y) lies nearest the members' running mean of (x, y); the
// first one on ties. members(visit) calls visit(member) for each member in order, and voxelOf maps a
// member to its voxel.
template <typename Members, typename VoxelOf>
int nearestToMeanXY(const Members &members, const VoxelOf &voxelOf) {
    // Works in two passes because the distances need the finished mean. The members must therefore
    // come in the same order and number both times. Only x and y count: members in different
    // slices with the same x and y tie.
    float mx = 0.0f, my = 0.0f;
    int count = 0, first = VEK_NIL;
    members([&](int elem) {
        const vekVoxel v = voxelOf(elem);
        if (count++ == 0) first = elem;
        // Running mean, which avoids a large sum in single precision. For x values 2, 4 and 9 it
        // goes 2, then 2 + 2/2 = 3, then 3 + 6/3 = 5.
        mx += (static_cast<float>(v.x) - mx) / static_cast<float>(count);
        my += (static_cast<float>(v.y) - my) / static_cast<float>(count);
    });
    const float mean[2] = {mx, my};
    float best = FLT_MAX;
    // Starting from the first member means that a member is returned even if no distance compares
    // below FLT_MAX.
    int nearest = first;
    members([&](int elem) {
        const vekVoxel v = voxelOf(elem);
        const float xy[2] = {static_cast<float>(v.x), static_cast<float>(v.y)};
        const float d = vekFeatDistance(xy, mean, 2);
        if (d < best) {
            best = d;
            nearest = elem;
        }
    });
    return nearest;
}

// The same over a public dynamic set.
template <typename VoxelOf>
int memberNearestToMeanXY(const vekDynamicSet *S, const VoxelOf &voxelOf) {
    return nearestToMeanXY(
        [S](const auto &visit) {
            for (const vekSet *e = S->begin; e != nullptr; e = e->next) visit(e->elem);
        },
        voxelOf);
}

// Moves each centre to the member whose features lie nearest the set's mean. The mean itself is
// usually not a node, and a forest can start only from nodes. Passing g->centers as the output is
// fine, since the search reads the sets and features but not the centres.
void centersByFeatures(const vekGraph *g, vekDynamicSet **sets, int *centers, int ncenters) {
    const int nf = g->Z->nfeats;
    for (int i = 0; i < ncenters; i++) {
        const vekDynamicSet *S = sets[i];
        // An empty set has no mean to approach, so its centre stays where it was and can compete
        // again in the next round.
        if (S == nullptr || S->begin == nullptr) continue;
        float best = FLT_MAX;
        for (const vekSet *e = S->begin; e != nullptr; e = e->next) {
            const float d = iopf::distanceDblFlt(S->mean, iopf::featOf(g, e->elem), nf);
            // The set's mean is kept in double and the features in float, hence the mixed
            // distance. The strict comparison below keeps the first member on ties.
            if (d < best) {
                best = d;
                centers[i] = e->elem;
            }
        }
    }
}

// The multiband image a data set's samples index by id, for the update by image coordinates.
const vekMImage *referenceImage(const vekDataSet *Z) {
    // ref_data is an untyped pointer, so the type tag has to be tested before the cast. A null
    // result also covers a data set of the right type whose image was not set.
    return Z->ref_data_type == VEK_REF_DATA_MIMAGE ? static_cast<const vekMImage *>(Z->ref_data) : nullptr;
}

void centersByXY(const vekGraph *g, vekDynamicSet **sets, int *centers, int ncenters, const char *function) {
    const vekMImage *img = referenceImage(g->Z);
    if (img == nullptr) vekError("Center update type VEK_XY_COORD can't be used with given data type", function);
    requireMImage(img, function, "Reference image");
    // A member's voxel: the id of its node's sample.
    const auto voxelOf = [&](int s) {
        // Two steps lead from node to voxel: the node names its sample, and the sample's id is
        // taken as a voxel index. Ids are set by callers and may mean something else, so the range
        // is checked before the image is read.
        const int p = g->Z->sample[g->node[s].sample].id;
        if (p < 0 || static_cast<long long>(p) >= static_cast<long long>(img->n)) vekError("Invalid voxel %d of node %d: outside [0, %d)", function, p, s, int(img->n));
        return vekMGetVoxelCoord(img, p);
    };
    for (int i = 0; i < ncenters; i++) {
        const vekDynamicSet *S = sets[i];
        // Needed beyond keeping the old centre: nearestToMeanXY would return VEK_NIL for an empty
        // set, and that would be stored as a node index.
        if (S == nullptr || S->begin == nullptr) continue;
        centers[i] = memberNearestToMeanXY(S, voxelOf);
    }
}

// ---- Drivers ----

template <Forest kForest>
void cluster(vekGraph *g, int ncenters, int maxIter, int connectivity, int centerUpdate, bool useArcWeights,
             const char *function) {
    // On return the path values and groups belong to the last centre set in the history.
    // g->centers was updated after that forest, so the two agree when the loop stopped because the
    // last set repeated, but can differ when maxIter ended it or an older set came back. With
    // maxIter at 0, centres and an empty history are set up and no forest is grown.
    requireArg(g, kGraph, function);
    if (g->Z == nullptr) vekError("Dataset is empty", function);
    vekDataSet *Z = g->Z;
    // Tested before requireGraph, so an empty data set gets this message. The dynamic variant
    // treats it as an error; the plain one warns and leaves the graph untouched.
    if (Z->nsamples == 0) {
        if constexpr (kForest == Forest::kDynamic) {
            vekError("No samples for clustering", function);
        } else {
            vekWarning("No samples for clustering", function);
            return;
        }
    }
    requireGraph(g, function);
    requireFiniteFeatures(Z, function);
    if (centerUpdate == 1 && referenceImage(Z) == nullptr) {
        if constexpr (kForest == Forest::kDynamic) {
            vekError("Center update type VEK_IMG_COORD can't be used with given data type", function);
        } else {
            vekError("Center update type VEK_XY_COORD can't be used with given data type", function);
        }
    }
    // Both options are read only inside the loop, so they are not checked when no iteration will
    // run.
    if (maxIter > 0) {
        if (centerUpdate != 0 && centerUpdate != 1) vekError("Unknown option for center update type", function);
        requireConnectivity(connectivity, function);
    }
    if (ncenters < 1 || ncenters > g->nnodes)
        vekError("Invalid number of centers %d: outside [1, %d]", function, ncenters, g->nnodes);
    // Centres supplied by the caller are kept as the starting set, so they are checked like any
    // other input, and before ngroups is changed.
    if (g->centers != nullptr) requireNodes(g, g->centers, ncenters, "Centers", function);

    Z->ngroups = ncenters;
    if (g->centers == nullptr) g->centers = vekRandomIntegers(0, g->nnodes - 1, ncenters);
    // The history of an earlier run is freed, so pointers into it become invalid here.
    destroyHistory(&g->center_hist);
    // The loop reads n and centers of the new history at once, so allocArray has to hand out
    // zeroed memory.
    g->center_hist = newHistory(function);
    vekCenterHist *hist = g->center_hist;
    // The test comes before the forest, against every stored set, so a cycle of several sets also
    // ends the loop. Example: starting at A, the first round stores A and moves to B; the second
    // stores B and stays at B; the third test finds B in the history and stops after two forests.
    for (int it = 0; it < maxIter && !vekCheckConvergence(g->centers, hist->centers, ncenters, hist->n); it++) {
        // The copy has to be taken here because the updates below write into g->centers in place.
        vekInsertCenterHist(hist, g->centers, ncenters);
        // Created anew each round: the destructor releases this round's sets before startForest
        // fills the next array.
        ForestSets sets(ncenters, function);
        if constexpr (kForest == Forest::kDynamic) {
            dynamicForest(g, sets.get(), connectivity, function);
        } else {
            plainForest(g, sets.get(), connectivity, useArcWeights, function);
        }
        if (centerUpdate == 0) {
            centersByFeatures(g, sets.get(), g->centers, ncenters);
        } else {
            centersByXY(g, sets.get(), g->centers, ncenters, function);
        }
        // startForest resets the queue as well; this call leaves it reset after the last round
        // too.
        vekResetFHeap(g->Q);
    }
}

// ---- IDT ----

// The block that rows[0 .. n) lie in one after the other, `width` floats apart, or null when a
// row lies elsewhere (records are public: a caller may have pointed a row at other memory). Rows
// read from the block save a pointer load per read.
const float *rowBlock(float *const *rows, long n, long width) {
    // Returning null is not an error: it tells the caller to go through the row pointers. The test
    // is exact, so with width 3, rows[2] must equal block + 6, and a single row elsewhere rejects
    // the block.
    if (n <= 0 || rows == nullptr) return nullptr;
    const float *block = rows[0];
    for (long v = 0; v < n; v++) {
        if (rows[v] != block + static_cast<std::size_t>(v) * static_cast<std::size_t>(width)) return nullptr;
    }
    return block;
}

// IDT's values are the largest of floats (arc distances) along a path, 0 at the seeds and DBL_MAX
// elsewhere: float copies order and tie them as the values do.
using IdtQueue = forest::HeapQueue<vekDHeap, forest::FloatOrMaxKeys>;

// One IDT forest from the seed nodes over `queue`, an empty queue over `values`; the sets are
// started empty and filled. With `bandsAreFeatures` the graph's features are a copy of the image's
// bands, and a voxel joining a set reads them there (one array less to fetch from).
template <typename Sets>
void idtForest(vekIGraph *g, const vekMImage *mimg, Sets &sets, const int *seeds, int nseeds, double *values,
               IdtQueue &queue, bool bandsAreFeatures, const char *function) {
    // The generic lambda is compiled once per kind of walk, and withWalk picks the one for the
    // graph's type. It returns false when the type is not one it handles, which is reported at the
    // end.
    bool walked = graph::withWalk(g, function, [&](const auto &walk) {
        const int n = g->nnodes;
        for (int s = 0; s < n; s++) {
            // The queue was built over this same array, so the values must be in place before
            // insertAll reads them. Labels and roots are not cleared here.
            values[s] = DBL_MAX;
            g->pred[walk.voxel(s)] = VEK_NIL;
        }
        // Clears the sets left by the previous forest, since one Sets object may serve many
        // forests.
        sets.start(nseeds);
        // Seeds are node indices while the graph's maps are indexed by voxel, hence the
        // translation. Label k + 1 identifies the seed, and a node listed twice keeps the later
        // label.
        for (int k = 0; k < nseeds; k++) {
            const int v = walk.voxel(seeds[k]);
            values[seeds[k]] = 0.0;
            g->label[v] = k + 1;
            g->root[v] = v;
        }
        // Every node queued in node order, seeds at 0 and the others unreached.
        queue.insertAll(n);
        using Walk = std::decay_t<decltype(walk)>;
        const float *featBlock = rowBlock(g->feat, g->index->n, g->nfeats);
        // The copy inside the graph is preferred when it is allowed and contiguous; otherwise the
        // image's own rows are tried. Either block may end up null, in which case the reads go
        // through the row pointers.
        const float *bandBlock = bandsAreFeatures && featBlock != nullptr
                                     ? featBlock
                                     : rowBlock(mimg->val, static_cast<long>(mimg->n), static_cast<long>(mimg->m));
        iopf::IdtPolicy<Walk, Sets, IdtQueue> policy{{}, &queue, g, &walk, values, &sets, nseeds, mimg, featBlock, bandBlock};
        forest::propagate(queue, walk, policy);
        // Every node left the heap with its final value; a node something conquered belongs to the
        // tree of its label's seed. Both are written here in one pass rather than at every move.
        for (int s = 0; s < n; s++) {
            const int v = walk.voxel(s);
            g->pvalue[v] = values[s];
            // Label 3 leads back to seeds[2]. This works only while seeds still holds the array
            // the forest started from, so idtSeeds must run afterwards. Seeds that nothing
            // conquered have no predecessor and keep the root set at the start.
            if (g->pred[v] != VEK_NIL) g->root[v] = walk.voxel(seeds[g->label[v] - 1]);
        }
    });
    if (!walked) vekError("Unknown image graph type %d", function, int(g->type));
}

// Each non-empty set's seed moves to its member nearest the members' mean position.
template <typename Sets>
void idtSeeds(const vekIGraph *g, const Sets &sets, int *seeds, int nseeds, const char *function) {
    // The sets hold voxels, whereas seeds are node indices, so the chosen member is translated
    // through the index image at the end. A negative index marks a voxel outside the graph, which
    // could not become a seed.
    const graph::Coordinates coords(g, function);
    const int *index = g->index->val;
    const auto voxelOf = [&](int p) {
        if (p < 0 || p >= g->index->n || index[p] < 0)
            vekError("Invalid member %d: not a voxel of the graph's nodes", function, p);
        return coords.of(p);
    };
    for (int k = 0; k < nseeds; k++) {
        // A seed whose set is empty stays in place, because there is no mean position to move to.
        if (sets.empty(k)) continue;
        seeds[k] = index[nearestToMeanXY([&](const auto &visit) { sets.members(k, visit); }, voxelOf)];
    }
}

// The IDT inputs: a graph, an image of its domain with enough bands, seeds that are its nodes.
void requireIdt(const vekIGraph *g, const vekMImage *mimg, const int *seeds, int nseeds, const char *function) {
    // The graph and the image are checked first because the later tests read their fields. An
    // image may have more bands than the graph has features, but not fewer.
    graph::requireIGraph(g, function);
    requireMImage(mimg, function);
    graph::requireGraphDomain(mimg, g, "Image", function);
    if (static_cast<int>(mimg->m) < g->nfeats)
        vekError("The image's %d bands are fewer than the graph's %d features", function, int(mimg->m), g->nfeats);
    if (nseeds > 0) requireArg(seeds, "Seeds", function);
    for (int k = 0; k < nseeds; k++) graph::requireNode(seeds[k], g, function);
    requireFiniteBands(mimg, function);
}

// ---- Connected graphs, initial centres and the kernel trick ----

// The single-precision sum of the path values, in node order.
float totalPathValue(const vekGraph *g) {
    // A node left at FLT_MAX lifts a sum of non-negative values to FLT_MAX or to infinity. Neither
    // is below a best cost that starts at FLT_MAX, so such a forest is not chosen.
    float sum = 0.0f;
    for (int s = 0; s < g->nnodes; s++) sum += g->pathval[s];
    return sum;
}

// Replaces the graph's centres with a copy of the n given ones.
void setGraphCenters(vekGraph *g, const int *centers, int n, const char *function) {
    // The copy is made before the old array is freed, so the given centres may be g->centers
    // itself. Z's ngroups is not touched, and callers have to keep it in step.
    int *copy = allocArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), function);
    if (n > 0) std::memcpy(copy, centers, sizeof(int) * static_cast<std::size_t>(n));
    std::free(g->centers);
    g->centers = copy;
}

// One plain forest from the graph's centres, its sets released.
void plainOnce(vekGraph *g, int connectivity, bool useArcWeights, const char *function) {
    // For callers that want just the path values: the members of each tree are dropped on return.
    // g->centers must hold at least ngroups nodes.
    ForestSets sets(g->Z->ngroups, function);
    plainForest(g, sets.get(), connectivity, useArcWeights, function);
}

// One step of the farthest-first choice of initial centres on graph g: the forest grown from the
// k centres chosen so far (from one random node for k = 0).
void farthestStep(vekGraph *g, const int *chosen, int k, int connectivity, bool useArcWeights, const char *function) {
    // For three centres the forests start from a random node, then from chosen[0], then from
    // chosen[0] and chosen[1]. The random node serves only to find the first centre and is not
    // itself added to the choice. Z's ngroups is overwritten at each step.
    if (k == 0) {
        const int start = vekRandomInteger(0, g->nnodes - 1);
        setGraphCenters(g, &start, 1, function);
        g->Z->ngroups = 1;
    } else {
        setGraphCenters(g, chosen, k, function);
        g->Z->ngroups = k;
    }
    plainOnce(g, connectivity, useArcWeights, function);
}

// The node of largest path value, the first such.
int farthestNode(const vekGraph *g) {
    // The graph must have at least one node, since node 0 is the starting candidate.
    int best = 0;
    for (int s = 1; s < g->nnodes; s++) {
        if (g->pathval[s] > g->pathval[best]) best = s;
    }
    return best;
}

// Grows the forest from each stored centre set and keeps the cheapest (see the header).
template <Forest kForest>
void optimumCenters(vekGraph *g, const vekCenterHist *hist, int ncenters, int connectivity, bool useArcWeights,
                    const char *function) {
    // A history does not record the length of its sets, so each one must hold ncenters nodes; that
    // can't be checked here.
    requireGraphData(g, function);
    requireArg(hist, "Center history", function);
    if (hist->n > 0) requireArg(hist->centers, "Center history's sets", function);
    if (ncenters < 0) vekError("Invalid number of centers %d", function, ncenters);
    // The forest reads ngroups centres from an array of ncenters, so a larger ngroups would run
    // past its end.
    if (g->Z->ngroups > ncenters)
        vekError("The data set's %d groups exceed the %d centers", function, g->Z->ngroups, ncenters);
    const auto grow = [&] {
        ForestSets sets(g->Z->ngroups, function);
        if constexpr (kForest == Forest::kDynamic) {
            dynamicForest(g, sets.get(), connectivity, function);
        } else {
            plainForest(g, sets.get(), connectivity, useArcWeights, function);
        }
    };
    Buffer<int> best(allocArray<int>(static_cast<std::size_t>(ncenters > 0 ? ncenters : 1), function));
    float bestCost = FLT_MAX;
    for (int j = 0; j < hist->n; j++) {
        setGraphCenters(g, hist->centers[j], ncenters, function);
        grow();
        const float cost = totalPathValue(g);
        // The strict test keeps the earliest of equally cheap sets. With costs 9, 7 and 7 the
        // second set wins.
        if (cost < bestCost) {
            bestCost = cost;
            std::memcpy(best.get(), hist->centers[j], sizeof(int) * static_cast<std::size_t>(ncenters));
        }
    }
    // The graph still holds the forest of the last set tried, which need not be the best one, so
    // the winner is grown once more. For n stored sets this makes n + 1 forests.
    setGraphCenters(g, best.get(), ncenters, function);
    grow();
}

// The common part of the two bookkeeping functions: true, with labels and *bestCost written, when
// the graph's clustering is cheaper.
bool cheaperClustering(vekGraph *g, vekIntArray *labels, float *bestCost, const char *function) {
    // Nothing is written unless the clustering wins, so labels and *bestCost continue to describe
    // the same result. The caller sets *bestCost before the first call, for example to FLT_MAX.
    requireGraphData(g, function);
    requireArg(labels, "Labels", function);
    requireArg(bestCost, "Best cost", function);
    if (labels->n < g->nnodes || (g->nnodes > 0 && labels->val == nullptr))
        vekError("Labels hold %ld entries for %d nodes", function, labels->n, g->nnodes);
    const float cost = totalPathValue(g);
    // Written as a negation so that a NaN cost also counts as not cheaper.
    if (!(cost < *bestCost)) return false;
    *bestCost = cost;
    for (int s = 0; s < g->nnodes; s++) labels->val[s] = g->Z->sample[g->node[s].sample].group;
    return true;
}

} // namespace

namespace {

// The library's destroy functions take the address of a pointer and clear it. Each deleter passes
// the address of its own parameter, so the owning unique_ptr is not disturbed.
struct KnnGraphDeleter {
    void operator()(vekKnnGraph *g) const noexcept { vekDestroyKnnGraph(&g); }
};
struct MSTDeleter {
    void operator()(vekMST *T) const noexcept { vekDestroyMST(&T); }
};
struct MSTEdgesDeleter {
    void operator()(vekMSTEdges *E) const noexcept { vekDestroyMSTEdges(&E); }
};
struct OwnedDataSetDeleter {
    void operator()(vekDataSet *Z) const noexcept { vekDestroyDataSet(&Z); }
};
struct GraphDeleter {
    void operator()(vekGraph *g) const noexcept { vekDestroyGraph(&g); }
};
using GraphPtr = std::unique_ptr<vekGraph, GraphDeleter>;

// A linear scan of the list, so callers that test every arc pay the neighbour's degree each time.
bool hasArc(const vekAdjSet *a, int node) {
    for (; a != nullptr; a = a->next) {
        if (a->node == node) return true;
    }
    return false;
}

} // namespace

// Alternates IDT forests with seed moves, remembers the seeds of the cheapest forest and finally
// grows that one again. The returned graph belongs to the caller; its labels run from 1 to the
// number of seeds.
vekIGraph *iopf::idtSuperpixels(const vekMImage *mimg, const vekImage *seeds, const vekAdjRel *A, int nseeds,
                                int niters, IdtTrace trace) {
    constexpr const char *fn = "vekSuperpixelSegmentationByIDT";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    requireImageOrNull(seeds, fn, "Seed image");
    if (seeds != nullptr) requireSameDomain(mimg, seeds, fn);
    requireVoxelsAndBands(mimg, fn);
    requireFiniteBands(mimg, fn);
    graph::IGraphPtr g(vekImplicitIGraph(mimg, nullptr, A));
    const int n = g->nnodes;
    Buffer<int> seed;
    if (seeds != nullptr) {
        // A seed image takes precedence: the nseeds argument is replaced by the number of non-zero
        // voxels.
        nseeds = 0;
        for (int p = 0; p < n; p++) nseeds += seeds->val[p] != 0;
        if (nseeds == 0) vekError("No seeds: the seed image is empty", fn);
        seed.reset(allocArray<int>(static_cast<std::size_t>(nseeds), fn));
        // Seeds are collected in voxel order, so their labels follow it as well. The graph is
        // built without a mask, and the voxel index p is used directly as a node index.
        for (int p = 0, k = 0; p < n; p++) {
            if (seeds->val[p] != 0) seed[k++] = p;
        }
    } else {
        if (nseeds < 1) vekError("No seeds: %d seeds asked for", fn, nseeds);
        if (nseeds > n) vekError("Number of seeds %d is greater than the number of voxels %d", fn, nseeds, n);
        seed.reset(vekRandomIntegers(0, n - 1, nseeds));
    }
    const auto k = static_cast<std::size_t>(nseeds);
    Buffer<int> best(allocArray<int>(k, fn));
    Buffer<double> values(allocArray<double>(static_cast<std::size_t>(n), fn));
    preferHugePages(values.get(), sizeof(double) * static_cast<std::size_t>(n));
    double bestCost = DBL_MAX;
    vekCenterHist *history = newHistory(fn);
    // Holds the address of the local pointer, so history has to be declared first and stay in
    // scope. Insertions change the record's fields but not the pointer.
    const std::unique_ptr<vekCenterHist *, void (*)(vekCenterHist **)> historyOwner(&history, destroyHistory);
    // The sets and the queue serve every forest: each forest drains the queue.
    iopf::IdtSets sets(nseeds, g->nfeats, g->index->n, fn);
    // The heap reads its keys from values, so that buffer is declared earlier and is therefore
    // released later.
    const DHeapPtr H(vekCreateDHeap(n, values.get()));
    IdtQueue queue(H.get(), fn);
    for (int it = 0; it < niters; it++) {
        vekInsertCenterHist(history, seed.get(), nseeds);
        idtForest(g.get(), mimg, sets, seed.get(), nseeds, values.get(), queue, true, fn);
        double cost = 0.0;
        for (int s = 0; s < n; s++) cost += values[s];
        // The costs array needs room for niters entries, one for each round that may run.
        if (trace.costs != nullptr) trace.costs[it] = cost;
        // Has to come before idtSeeds, which overwrites seed: the cost belongs to the seeds this
        // forest was grown from.
        if (cost < bestCost) {
            bestCost = cost;
            std::memcpy(best.get(), seed.get(), sizeof(int) * k);
        }
        idtSeeds(g.get(), sets, seed.get(), nseeds, fn);
        if (trace.iterations != nullptr) *trace.iterations = it + 1;
        // The history already contains this round's seeds, so unmoved seeds stop the loop at once,
        // and so does a return to any older set.
        if (vekCheckConvergence(seed.get(), history->centers, nseeds, history->n)) break;
    }
    // The maps in the graph are those of the last round, which may have cost more than an earlier
    // one. The trace does not include this extra forest.
    idtForest(g.get(), mimg, sets, best.get(), nseeds, values.get(), queue, true, fn);
    return g.release();
}


extern "C" {

// Makes one node per training sample, in sample order. The graph only points to Z and does not own
// it, so the data set has to outlive the graph.
vekGraph *vekCreateGraph(vekDataSet *Z) {
    constexpr const char *fn = "vekCreateGraph";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    int n = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        if (Z->sample[i].status & VEK_TRAIN) n++;
    }
    if (n == 0) vekError("No samples for training", fn);
    auto *g = allocArray<vekGraph>(1, fn);
    g->node = static_cast<vekGraphNode *>(std::calloc(static_cast<std::size_t>(n), sizeof(vekGraphNode)));
    if (g->node == nullptr) {
        std::free(g);
        vekError("Cannot allocate memory space", fn);
    }
    g->nnodes = n;
    vekGraphNode *node = g->node;
    const int nt = threadsFor(4LL * n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < n; i++) {
        node[i].maxarcw = 0.0f;
        node[i].root = i;
        node[i].sample = VEK_NIL;
        node[i].adj = nullptr;
        node[i].adjplat = nullptr;
        node[i].pred = VEK_NIL;
    }
    // Sequential because j depends on how many training samples came before. If samples 0 and 2
    // are training samples and 1 is not, node 0 gets sample 0 and node 1 gets sample 2.
    for (int i = 0, j = 0; i < Z->nsamples; i++) {
        if (Z->sample[i].status & VEK_TRAIN) node[j++].sample = i;
    }
    g->pathval = allocArray<float>(static_cast<std::size_t>(n), fn);
    g->ordered_nodes = allocArray<int>(static_cast<std::size_t>(n), fn);
    // The heap is tied to the pathval array, so that array must exist first and must not be
    // replaced on its own later.
    g->Q = vekCreateFHeap(n, g->pathval);
    g->Z = Z;
    return g;
}

// Accepts a null handle and a null graph. The adjacency lists go before the node array that holds
// their heads. Z is left alone, as it belongs to the caller.
void vekDestroyGraph(vekGraph **graph) {
    if (graph == nullptr || *graph == nullptr) return;
    vekGraph *g = *graph;
    for (int i = 0; g->node != nullptr && i < g->nnodes; i++) {
        vekDestroyAdjSet(&g->node[i].adj);
        vekDestroySet(&g->node[i].adjplat);
    }
    std::free(g->node);
    std::free(g->pathval);
    std::free(g->ordered_nodes);
    vekDestroyFHeap(&g->Q);
    // The centres are released with free, so any array assigned to g->centers must come from the C
    // allocator and be owned by the graph.
    std::free(g->centers);
    destroyHistory(&g->center_hist);
    std::free(g);
    *graph = nullptr;
}

// Node p stands for voxel p, which is why the two counts must be equal. Arcs already in the lists
// are not removed first.
void vekSetMGraphAdjacencySets(vekGraph *graph, const vekMImage *mimg, const vekAdjRel *A) {
    constexpr const char *fn = "vekSetMGraphAdjacencySets";
    requireGraph(graph, fn);
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    if (static_cast<long long>(graph->nnodes) != static_cast<long long>(mimg->n))
        vekError("The graph's %d nodes are not the image's %d voxels", fn, graph->nnodes, int(mimg->n));
    const Neighborhood nb = neighborhoodOf(A, mimg, fn);
    for (int p = 0; p < graph->nnodes; p++) {
        vekAdjSet **adj = &graph->node[p].adj;
        // The arcs get weight 0: this call sets up the neighbourhood and computes no distances.
        nb.forEach(p, [&](int q) { vekInsertAdjSet(adj, q, 0.0f); });
    }
}

// Stores a private copy, so the caller may go on changing its array. The length is not recorded,
// so every set in one history has to use the same ncenters.
void vekInsertCenterHist(vekCenterHist *hist, const int *centers, int ncenters) {
    constexpr const char *fn = "vekInsertCenterHist";
    requireArg(hist, "Center history", fn);
    if (ncenters > 0) requireArg(centers, "Centers", fn);
    if (ncenters < 0) vekError("Invalid number of centers %d", fn, ncenters);
    auto *stored = static_cast<int **>(std::realloc(hist->centers, sizeof(int *) * static_cast<std::size_t>(hist->n + 1)));
    if (stored == nullptr) vekError("Cannot allocate memory space", fn);
    hist->centers = stored;
    int *copy = allocArray<int>(static_cast<std::size_t>(ncenters), fn);
    if (ncenters > 0) std::memcpy(copy, centers, sizeof(int) * static_cast<std::size_t>(ncenters));
    // The count goes up last, once the copy is complete, so the entries below n are fully filled.
    hist->centers[hist->n++] = copy;
}

void vekPrintCenterHist(const vekCenterHist *hist, int ncenters) {
    requireArg(hist, "Center history", "vekPrintCenterHist");
    for (int i = 0; i < hist->n; i++) vekPrintIntArray(hist->centers[i], ncenters);
}

void vekInsertSetDynamicSet(vekGraph *graph, vekDynamicSet *set, int s) {
    constexpr const char *fn = "vekInsertSetDynamicSet";
    requireGraphData(graph, fn);
    requireArg(set, "Dynamic set", fn);
    if (s < 0 || s >= graph->nnodes) vekError("Invalid node %d: outside [0, %d)", fn, s, graph->nnodes);
    // The insertion receives just a pointer to the node's features, so the set's dimension must
    // not go beyond what that row holds.
    if (set->dim > graph->Z->nfeats)
        vekError("The set's %d dimensions exceed the %d features", fn, set->dim, graph->Z->nfeats);
    vekInsertDynamicSet(set, s, iopf::featOf(graph, s));
}

int vekDynamicSetHasElement(const vekDynamicSet *set, int element) {
    requireArg(set, "Dynamic set", "vekDynamicSetHasElement");
    for (const vekSet *e = set->begin; e != nullptr; e = e->next) {
        if (e->elem == element) return 1;
    }
    return 0;
}

// With n below 1 the result is 0 and neither pointer is read.
float vekEuclideanDistanceDblFlt(const double *a, const float *b, int n) {
    if (n < 1) return 0.0f;
    return iopf::distanceDblFlt(a, b, n);
}

// Fills sets with one newly created set per group; they belong to the caller, who destroys them.
// The graph's centers and the data set's ngroups must be set beforehand.
void vekOptimumPathForest(vekGraph *graph, vekDynamicSet **sets, int connectivity, bool useArcWeights) {
    plainForest(graph, sets, connectivity, useArcWeights, "vekOptimumPathForest");
}

void vekDynamicOptimumPathForest(vekGraph *graph, vekDynamicSet **sets, int connectivity) {
    dynamicForest(graph, sets, connectivity, "vekDynamicOptimumPathForest");
}

void vekUpdateCentersByFeatures(vekGraph *graph, vekDynamicSet **sets, int *centers, int ncenters) {
    constexpr const char *fn = "vekUpdateCentersByFeatures";
    requireGraphData(graph, fn);
    requireSets(sets, ncenters, fn);
    if (ncenters > 0) requireArg(centers, "Centers", fn);
    centersByFeatures(graph, sets, centers, ncenters);
}

void vekUpdateCentersByXYCoord(vekGraph *graph, vekDynamicSet **sets, int *centers, int ncenters) {
    constexpr const char *fn = "vekUpdateCentersByXYCoord";
    requireGraphData(graph, fn);
    requireSets(sets, ncenters, fn);
    if (ncenters > 0) requireArg(centers, "Centers", fn);
    centersByXY(graph, sets, centers, ncenters, fn);
}

// Compares position by position, so {4, 9} and {9, 4} count as different sets. An empty history
// gives 0, which lets the first round of a loop run. With ncenters at 0 or below, any stored set
// counts as a match.
int vekCheckConvergence(const int *centers, int **storedSets, int ncenters, int nStored) {
    for (int k = 0; k < nStored; k++) {
        if (ncenters <= 0 || std::memcmp(centers, storedSets[k], sizeof(int) * static_cast<std::size_t>(ncenters)) == 0)
            return 1;
    }
    return 0;
}

void vekIterativeOPF(vekGraph *graph, int ncenters, int maxIter, int connectivity, int centerUpdate) {
    // The false stands for useArcWeights, which the dynamic forest does not read.
    cluster<Forest::kDynamic>(graph, ncenters, maxIter, connectivity, centerUpdate, false, "vekIterativeOPF");
}

void vekIteratedWatersheds(vekGraph *graph, int ncenters, int maxIter, int connectivity, int centerUpdate,
                           bool useArcWeights) {
    cluster<Forest::kPlain>(graph, ncenters, maxIter, connectivity, centerUpdate, useArcWeights,
                            "vekIteratedWatersheds");
}

// Grows a single forest into the caller's sets and values, where values has one entry per node.
// The seeds are not moved; vekIRecomputeSeeds does that from the filled sets.
void vekIDynamicVEK(vekIGraph *igraph, const vekMImage *mimg, vekDynamicSet **sets, int *seeds, int nseeds,
                    double *values) {
    constexpr const char *fn = "vekIDynamicVEK";
    requireIdt(igraph, mimg, seeds, nseeds, fn);
    if (nseeds > 0) requireArg(sets, "Dynamic sets", fn);
    if (igraph->nnodes > 0) requireArg(values, "Values", fn);
    iopf::PublicIdtSets publicSets{sets, igraph->nfeats};
    const DHeapPtr H(vekCreateDHeap(igraph->nnodes, values));
    IdtQueue queue(H.get(), fn);
    // bandsAreFeatures is false because the caller's image need not match the features stored in
    // the graph, so the bands are read from the image.
    idtForest(igraph, mimg, publicSets, seeds, nseeds, values, queue, false, fn);
}

void vekIRecomputeSeeds(vekIGraph *igraph, vekDynamicSet **sets, int *seeds, int nseeds) {
    constexpr const char *fn = "vekIRecomputeSeeds";
    graph::requireIGraph(igraph, fn);
    if (nseeds > 0) {
        requireArg(sets, "Dynamic sets", fn);
        requireArg(seeds, "Seeds", fn);
    }
    // The feature count is passed as 0 because moving the seeds uses the members' positions and no
    // features.
    idtSeeds(igraph, iopf::PublicIdtSets{sets, 0}, seeds, nseeds, fn);
}

vekIGraph *vekSuperpixelSegmentationByIDT(const vekMImage *mimg, const vekImage *seeds, const vekAdjRel *A, int nseeds,
                                          int niters) {
    return iopf::idtSuperpixels(mimg, seeds, A, nseeds, niters, {});
}

// Numbers the components from 1 in the order of their lowest node and stores the number in root,
// replacing any tree roots there. Arcs are followed only in their stored direction, so the lists
// should be symmetric: with just the arc 1 to 0, nodes 0 and 1 get numbers 1 and 2, while with
// just 0 to 1 both get number 1.
int vekLabelConnectedComponents(vekGraph *graph) {
    constexpr const char *fn = "vekLabelConnectedComponents";
    requireGraph(graph, fn);
    const int n = graph->nnodes;
    for (int s = 0; s < n; s++) graph->node[s].root = 0;
    forest::IntStack work(fn);
    int count = 0;
    for (int i = 0; i < n; i++) {
        if (graph->node[i].root != 0) continue;
        graph->node[i].root = ++count;
        work.push(i);
        while (!work.empty()) {
            const int s = work.pop();
            for (const vekAdjSet *a = graph->node[s].adj; a != nullptr; a = a->next) {
                if (graph->node[a->node].root == 0) {
                    // Marked when pushed rather than when popped, so a node enters the stack at
                    // most once.
                    graph->node[a->node].root = count;
                    work.push(a->node);
                }
            }
        }
    }
    return count;
}

// Checks that each arc has a reverse one but does not compare their weights. Returns 0 at the
// first arc without a partner.
int vekCheckGraphSymmetry(const vekGraph *graph) {
    requireGraph(graph, "vekCheckGraphSymmetry");
    for (int e = 0; e < graph->nnodes; e++) {
        for (const vekAdjSet *a = graph->node[e].adj; a != nullptr; a = a->next) {
            if (!hasArc(graph->node[a->node].adj, e)) return 0;
        }
    }
    return 1;
}

vekMSTEdges *vekGetOrderedMSTEdges(vekDataSet *Z, int order) {
    constexpr const char *fn = "vekGetOrderedMSTEdges";
    requireDataSet(Z, fn);
    const std::unique_ptr<vekMST, MSTDeleter> T(vekCreateMST(Z));
    long long count = 0;
    for (int i = 0; i < T->nnodes; i++) {
        for (const vekSet *a = T->node[i].adj; a != nullptr; a = a->next) count++;
    }
    std::unique_ptr<vekMSTEdges, MSTEdgesDeleter> E(allocArray<vekMSTEdges>(1, fn));
    const auto m = static_cast<std::size_t>(count);
    E->edge = allocArray<vekMSTEdge>(m > 0 ? m : 1, fn);
    E->weight = allocArray<float>(m > 0 ? m : 1, fn);
    E->index = allocArray<int>(m > 0 ? m : 1, fn);
    E->n = static_cast<int>(count);
    const int nf = Z->nfeats;
    int k = 0;
    for (int i = 0; i < T->nnodes; i++) {
        for (const vekSet *a = T->node[i].adj; a != nullptr; a = a->next, k++) {
            // The edge ends are node numbers of the spanning tree, not sample indices.
            E->edge[k] = vekMSTEdge{i, a->elem, 0};
            E->weight[k] = vekEuclideanDistance(Z->sample[T->node[i].sample].feat, Z->sample[T->node[a->elem].sample].feat, nf);
            E->index[k] = k;
        }
    }
    // The sort reorders weight and index together and leaves edge alone, so weight[j] belongs to
    // edge[index[j]]. Increasing order turns weights 5, 2, 8 into 2, 5, 8 with index 1, 0, 2.
    if (E->n > 1) vekFQuickSort(E->weight, E->index, 0, E->n - 1, static_cast<char>(order));
    return E.release();
}

void vekDestroyMSTEdges(vekMSTEdges **edges) {
    if (edges == nullptr || *edges == nullptr) return;
    std::free((*edges)->edge);
    std::free((*edges)->weight);
    std::free((*edges)->index);
    std::free(*edges);
    *edges = nullptr;
}

// Builds a symmetric nearest-neighbour graph, then links its components along spanning-tree edges,
// shortest first, until they are joined. With findCenters it also remembers how the components
// were grouped when nClusters groups were left, and picks one centre in each group.
vekGraph *vekCreateConnectedKnnGraph(vekDataSet *Z, int k, bool findCenters, int nClusters) {
    constexpr const char *fn = "vekCreateConnectedKnnGraph";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    if (findCenters && nClusters < 1) vekError("Invalid number of clusters %d: it must be at least 1", fn, nClusters);
    GraphPtr g;
    {
        const std::unique_ptr<vekKnnGraph, KnnGraphDeleter> knn(vekCreateKnnGraph(Z, k));
        // Symmetric: a missing reverse arc joins the head of the neighbour's list.
        for (int e = 0; e < knn->nnodes; e++) {
            for (const vekAdjSet *a = knn->node[e].adj; a != nullptr; a = a->next) {
                // Inserting while walking e's list is fine here: the new arc goes into another
                // node's list, because an arc from e to itself is found by hasArc and adds
                // nothing.
                if (!hasArc(knn->node[a->node].adj, e)) vekInsertAdjSet(&knn->node[a->node].adj, e, a->arcw);
            }
        }
        g.reset(vekCreateGraph(Z));
        for (int s = 0; s < g->nnodes; s++) {
            for (const vekAdjSet *a = knn->node[s].adj; a != nullptr; a = a->next)
                vekInsertAdjSet(&g->node[s].adj, a->node, a->arcw);
        }
    }
    // From here on root holds component numbers, which the merging and the choice of centres below
    // both rely on.
    const int c = vekLabelConnectedComponents(g.get());
    // Merging can only reduce the number of groups, so more clusters than components can't be
    // reached.
    if (findCenters && c < nClusters)
        vekError("Number of clusters %d is greater than number of connected components %d", fn, nClusters, c);
    if (c == 1) return g.release();

    // Component numbers 1..c mapped to the component they were merged into, and the mapping at
    // nClusters groups.
    Buffer<int> merged(allocArray<int>(static_cast<std::size_t>(c) + 1, fn));
    Buffer<int> snapshot(allocArray<int>(static_cast<std::size_t>(c) + 1, fn));
    // Every component starts as its own group. Entry 0 is unused, because the numbers start at 1.
    for (int m = 0; m <= c; m++) merged[m] = snapshot[m] = m;
    {
        const std::unique_ptr<vekMSTEdges, MSTEdgesDeleter> E(vekGetOrderedMSTEdges(Z, VEK_INCREASING));
        const int nf = Z->nfeats;
        int groups = c;
        for (int j = 0; j < E->n; j++) {
            // The edges are read through index to get them in sorted order. Their ends are used as
            // nodes of g, which requires the tree and the graph to number the samples alike.
            const vekMSTEdge &e = E->edge[E->index[j]];
            const int ca = merged[g->node[e.u].root], cb = merged[g->node[e.v].root];
            // Both ends are already in one group, so the edge would add no connection.
            if (ca == cb) continue;
            const float w = vekEuclideanDistance(iopf::featOf(g.get(), e.u), iopf::featOf(g.get(), e.v), nf);
            // The arc is added in both directions to keep the lists symmetric.
            vekInsertAdjSet(&g->node[e.u].adj, e.v, w);
            vekInsertAdjSet(&g->node[e.v].adj, e.u, w);
            // Renames the whole group cb, not just one component, so that earlier merges follow
            // along. Joining groups 1 and 3 turns 1, 2, 3 into 1, 2, 1.
            for (int m = 0; m <= c; m++) {
                if (merged[m] == cb) merged[m] = ca;
            }
            // Freezes the snapshot at nClusters groups while the merging goes on to connect the
            // graph. With 4 components and nClusters 2, the first two merges are copied and the
            // third is not.
            if (nClusters < groups) {
                std::memcpy(snapshot.get(), merged.get(), sizeof(int) * (static_cast<std::size_t>(c) + 1));
                groups--;
            }
        }
    }
    if (!findCenters) return g.release();

    // One centre per group of components, groups in increasing number: its member of least sample
    // weight.
    Buffer<int> best(allocArray<int>(static_cast<std::size_t>(c) + 1, fn));
    std::fill_n(best.get(), c + 1, VEK_NIL);
    for (int s = 0; s < g->nnodes; s++) {
        const int group = snapshot[g->node[s].root];
        const int b = best[group];
        // The first node of a group is taken unconditionally; after that the strict comparison
        // keeps the lowest-numbered node among equal weights.
        if (b < 0 || Z->sample[g->node[s].sample].weight < Z->sample[g->node[b].sample].weight) best[group] = s;
    }
    std::free(g->centers);
    g->centers = allocArray<int>(static_cast<std::size_t>(nClusters), fn);
    // Merging leaves gaps in the group numbers, so empty ones are skipped and the centres are
    // packed without holes.
    for (int group = 1, i = 0; group <= c && i < nClusters; group++) {
        if (best[group] >= 0) g->centers[i++] = best[group];
    }
    return g.release();
}

// Returns an array that the caller frees. Its entries are node indices, which equal sample indices
// when every sample is a training one. Z's ngroups is left at the value of the last step, not at
// ncenters.
int *vekSelectInitialCenters(vekDataSet *Z, int ncenters, int connectivity) {
    constexpr const char *fn = "vekSelectInitialCenters";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    requireConnectivity(connectivity, fn);
    if (ncenters < 0) vekError("Invalid number of centers %d", fn, ncenters);
    Buffer<int> chosen(allocArray<int>(static_cast<std::size_t>(ncenters > 0 ? ncenters : 1), fn));
    for (int k = 0; k < ncenters; k++) {
        // Each forest on a new complete graph of the data set.
        GraphPtr g(vekCreateGraph(Z));
        g->is_complete = 1;
        farthestStep(g.get(), chosen.get(), k, connectivity, false, fn);
        chosen[k] = farthestNode(g.get());
    }
    return chosen.release();
}

// Like vekSelectInitialCenters, but on the caller's graph and with a percentile in place of the
// maximum, so that an outlier need not be chosen. The graph's centres, forest and ngroups are
// overwritten and stay as the last step left them.
int *vekSelectInitialCentersPercGraph(vekGraph *graph, int ncenters, int connectivity, bool useArcWeights, float perc) {
    constexpr const char *fn = "vekSelectInitialCentersPercGraph";
    requireGraphData(graph, fn);
    requireConnectivity(connectivity, fn);
    if (ncenters < 0) vekError("Invalid number of centers %d", fn, ncenters);
    if (!(perc >= 0.0f && perc <= 1.0f)) vekError("Invalid percentile %f: outside [0, 1]", fn, static_cast<double>(perc));
    const int n = graph->nnodes;
    // Truncated to a rank in the sorted order: for 10 nodes and perc 0.5, 9 * 0.5 = 4.5 gives rank
    // 4. A perc of 1 gives the last rank, a node of largest path value.
    const int position = static_cast<int>(static_cast<float>(n - 1) * perc);
    Buffer<int> chosen(allocArray<int>(static_cast<std::size_t>(ncenters > 0 ? ncenters : 1), fn));
    // The nodes ordered by path value on a copy: the graph keeps its forest.
    Buffer<float> value(allocArray<float>(static_cast<std::size_t>(n), fn));
    Buffer<int> order(allocArray<int>(static_cast<std::size_t>(n), fn));
    for (int k = 0; k < ncenters; k++) {
        farthestStep(graph, chosen.get(), k, connectivity, useArcWeights, fn);
        std::memcpy(value.get(), graph->pathval, sizeof(float) * static_cast<std::size_t>(n));
        for (int s = 0; s < n; s++) order[s] = s;
        vekFQuickSort(value.get(), order.get(), 0, n - 1, VEK_INCREASING);
        // order was permuted along with the values, so this entry is the node whose path value has
        // the wanted rank.
        chosen[k] = order[position];
    }
    return chosen.release();
}

void vekFindOptimumCentersDynOPF(vekGraph *graph, const vekCenterHist *hist, int ncenters, int connectivity) {
    optimumCenters<Forest::kDynamic>(graph, hist, ncenters, connectivity, false, "vekFindOptimumCentersDynOPF");
}

void vekFindOptimumCentersOPF(vekGraph *graph, const vekCenterHist *hist, int ncenters, int connectivity,
                              bool useArcWeights) {
    optimumCenters<Forest::kPlain>(graph, hist, ncenters, connectivity, useArcWeights, "vekFindOptimumCentersOPF");
}

// Called after a forest to keep the best of several runs. bestCenters needs room for ngroups nodes
// and changes only together with labels and *bestCost.
void vekUpdateOptimumPathCost(vekGraph *graph, vekIntArray *labels, int *bestCenters, float *bestCost) {
    constexpr const char *fn = "vekUpdateOptimumPathCost";
    requireGraphData(graph, fn);
    const int k = graph->Z->ngroups;
    if (k > 0) {
        requireArg(bestCenters, "Best centers", fn);
        requireArg(graph->centers, "Centers", fn);
    }
    if (!cheaperClustering(graph, labels, bestCost, fn)) return;
    if (k > 0) std::memcpy(bestCenters, graph->centers, sizeof(int) * static_cast<std::size_t>(k));
}

// The same bookkeeping for a clustering described by centroids: rows are copied value by value, so
// bestCentroids must already have ngroups rows of nfeats floats.
void vekUpdateOptimumPathCostKMeans(vekGraph *graph, vekIntArray *labels, float **centroids, float **bestCentroids,
                                    float *bestCost) {
    constexpr const char *fn = "vekUpdateOptimumPathCostKMeans";
    requireGraphData(graph, fn);
    const int k = graph->Z->ngroups, nf = graph->Z->nfeats;
    if (k > 0) {
        requireArg(centroids, "Centroids", fn);
        requireArg(bestCentroids, "Best centroids", fn);
    }
    if (!cheaperClustering(graph, labels, bestCost, fn)) return;
    for (int i = 0; i < k && nf > 0; i++) std::memcpy(bestCentroids[i], centroids[i], sizeof(float) * static_cast<std::size_t>(nf));
}

// Describes every sample by its path costs from the reference nodes: with references 5 and 2,
// feature 0 of sample j is its path value in the forest grown from node 5, and feature 1 the one
// from node 2. The caller owns the result. Z's ngroups and the groups of the reference samples are
// changed on the way.
vekDataSet *vekKernelTrick(vekDataSet *Z, int nelems, int connectivity, const int *reference) {
    constexpr const char *fn = "vekKernelTrick";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    requireConnectivity(connectivity, fn);
    for (int j = 0; j < Z->nsamples; j++) {
        // With every sample in training, node j is sample j. The path values are copied below on
        // that basis, without going through the node's sample.
        if (!(Z->sample[j].status & VEK_TRAIN))
            vekError("Sample %d is not a training sample: every sample must be one", fn, j);
    }
    if (Z->nsamples == 0) vekError("No samples for training", fn);
    if (nelems < 0) vekError("Invalid number of reference nodes %d", fn, nelems);
    Buffer<int> drawn;
    if (reference == nullptr) {
        // drawn owns the random indices while reference merely points at them, so an array passed
        // by the caller is not freed here.
        drawn.reset(vekRandomIntegers(0, Z->nsamples - 1, nelems));
        reference = drawn.get();
    }
    for (int i = 0; i < nelems; i++) {
        if (reference[i] < 0 || reference[i] >= Z->nsamples)
            vekError("Invalid reference node %d: outside [0, %d)", fn, reference[i], Z->nsamples);
    }
    std::unique_ptr<vekDataSet, OwnedDataSetDeleter> owner(vekCreateDataSet(Z->nsamples, nelems));
    vekDataSet *K = owner.get();
    K->vekArcWeight = Z->vekArcWeight;
    K->function_number = Z->function_number;
    if (Z->ref_data != nullptr) vekCopyRefData(K, Z->ref_data, Z->ref_data_type);
    K->ntrainsamples = Z->ntrainsamples;
    for (int j = 0; j < Z->nsamples; j++) {
        K->sample[j].truelabel = Z->sample[j].truelabel;
        K->sample[j].status = Z->sample[j].status;
    }
    for (int i = 0; i < nelems; i++) {
        // A new graph per reference keeps each forest independent of the one before.
        GraphPtr g(vekCreateGraph(Z));
        g->is_complete = 1;
        setGraphCenters(g.get(), reference + i, 1, fn);
        // Must match the single centre just set, since the forest takes its number of centres from
        // the data set.
        Z->ngroups = 1;
        plainOnce(g.get(), connectivity, false, fn);
        for (int j = 0; j < Z->nsamples; j++) K->sample[j].feat[i] = g->pathval[j];
    }
    return owner.release();
}

} // extern "C"
