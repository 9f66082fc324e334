// Active learning with a trained complete graph: samples at spanning-tree arcs that the classifier
// cuts, samples chosen by their distance to each group's root, and the membership of two classes.
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <vector>

#include "classification/detail/checks.hpp"
#include "classification/detail/distance.hpp"
#include "classification/detail/prim.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "vekClassification.h"
#include "vekMST.h"

namespace {

using namespace vek::detail;

// A non-zero colour marks a tree node as taken. The selection below does not reset colours, so
// another call on the same tree passes over the nodes already chosen.
constexpr char kChosen = 2;

} // namespace

extern "C" {

// Works in two passes: first the ends of arcs whose two samples the classifier labels differently,
// then, if fewer than n were found, free nodes in index order. The set holds sample indices, not
// node indices. Classification overwrites label and weight of the samples it visits in the tree's
// data set.
vekSet *vekGetMSTBoundarySamples(vekCplGraph *graph, vekMST *mst, int n) {
    const char *fn = "vekGetMSTBoundarySamples";
    requireArg(graph, "Complete graph", fn);
    requireArg(mst, "Spanning tree", fn);
    // Stands before the deeper checks, so a request for no samples returns the empty set without
    // them.
    if (n < 1 || mst->nnodes < 1) return nullptr;
    requireCplGraph(graph, fn);
    requireMST(mst, fn);
    vekSample *sample = mst->Z->sample;
    vekMSTNode *node = mst->node;
    vekSet *S = nullptr;
    int chosen = 0;
    auto choose = [&](int v) {
        vekUnionSetElem(&S, node[v].sample);
        node[v].color = kChosen;
        chosen++;
    };
    for (int i = 0; i < mst->nnodes && chosen < n; i++) {
        const int h = node[i].heaviestAdj;
        // A node without tree arcs has no other end to compare with.
        if (h == VEK_NIL) continue;
        // With both ends taken the arc can add nothing, so two classifications are saved.
        if (node[i].color != 0 && node[h].color != 0) continue;
        vekSample &s = sample[node[i].sample];
        vekSample &t = sample[node[h].sample];
        vekClassifySample(graph, &s);
        vekClassifySample(graph, &t);
        if (s.label == t.label) continue;
        if (node[i].color == 0) {
            choose(i);
            // The count is tested again because taking i may have filled the quota: with n = 1, i
            // is kept and h is left out.
            if (node[h].color == 0 && chosen < n) choose(h);
        } else if (node[h].color == 0) {
            choose(h);
        }
    }
    // Fills the remainder without looking at labels. The set stays smaller than n when the tree
    // runs out of free nodes.
    for (int k = 0; k < mst->nnodes && chosen < n; k++) {
        if (node[k].color == 0) choose(k);
        const int h = node[k].heaviestAdj;
        if (chosen < n && h != VEK_NIL && node[h].color == 0) choose(h);
    }
    return S;
}

// Groups are numbered from 1, so both arrays need ngroups + 1 entries. Entry 0 of a list acts as
// the group's root and is never picked. No distance to the root is measured here: the order of
// each list is taken as given.
vekSet *vekGetRootDistanceBasedSamples(vekCplGraph *graph, vekDataSet *Z, int **samples, int *nsamples,
                                       unsigned char status_mask, int mode, int n) {
    const char *fn = "vekGetRootDistanceBasedSamples";
    requireCplGraph(graph, fn);
    requireDataSet(Z, fn);
    const int ngroups = Z->ngroups;
    if (ngroups > 0) {
        requireArg(samples, "Sample lists", fn);
        requireArg(nsamples, "List lengths", fn);
    }
    if (Z->nfeats != graph->Z->nfeats) vekError("Incompatible datasets", fn);
    for (int g = 1; g <= ngroups; g++) {
        if (nsamples[g] > 0) requireArg(samples[g], "Sample list", fn);
        for (int j = 0; j < nsamples[g]; j++) {
            if (samples[g][j] < 0 || samples[g][j] >= Z->nsamples)
                vekError("Sample %d of group %d is %d, outside [0, %d)", fn, j, g, samples[g][j], Z->nsamples);
        }
    }
    // Checked here: the classification of a sample would report it from inside the loop below.
    { const cpl::SampleDistance check(graph->Z, graph->Z, false, true, fn); }

    // Mode 0 accepts samples with at least one bit of the mask, mode 1 those with none of them;
    // other modes accept nothing and end in an empty set.
    auto candidate = [&](int s) {
        const bool any = (Z->sample[s].status & status_mask) != 0;
        return mode == 0 ? any : mode == 1 ? !any : false;
    };
    const auto G = static_cast<std::size_t>(std::max(ngroups, 0)) + 1;
    // Both cursors persist across rounds, so no list position is classified twice. Forward starts
    // at 1 and backward stops above 0, which leaves out the root.
    std::vector<int> forward(G, 1), backward(G, 0);
    std::vector<std::vector<int>> chosen(G);
    for (int g = 1; g <= ngroups; g++) {
        backward[static_cast<std::size_t>(g)] = nsamples[g] - 1;
        if (mode != 0 && mode != 1) forward[static_cast<std::size_t>(g)] = nsamples[g];
    }
    int count = 0;
    bool any;
    do {
        any = false;
        const int nt = std::min(threadsFor(static_cast<long long>(ngroups) * graph->nnodes * std::max(Z->nfeats, 1)),
                                std::max(ngroups, 1));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
        for (int g = 1; g <= ngroups; g++) {
            const auto ug = static_cast<std::size_t>(g);
            const int *list = samples[g];
            const int len = nsamples[g];
            int pick = VEK_NIL;
            // Looks from the root outwards for a candidate whose assigned label differs from the
            // root's true label.
            while (pick == VEK_NIL && forward[ug] < len) {
                const int s = list[forward[ug]++];
                if (!candidate(s)) continue;
                vekClassifySample(graph, &Z->sample[s]);
                if (Z->sample[s].label != Z->sample[list[0]].truelabel) pick = s;
            }
            // Reached without a pick only once the forward scan is exhausted; it then takes
            // candidates from the far end, whatever their label. In a list r, a, b, c where only b
            // is mislabelled, the rounds pick b, c and a; the search in chosen keeps b from being
            // picked again.
            while (pick == VEK_NIL && backward[ug] > 0) {
                const int s = list[backward[ug]--];
                if (candidate(s) && std::find(chosen[ug].begin(), chosen[ug].end(), s) == chosen[ug].end()) pick = s;
            }
            if (pick != VEK_NIL) {
                chosen[ug].push_back(pick);
                // Atomic, not a critical section: a child forked meanwhile meets no lock held.
#pragma omp atomic update
                count++;
#pragma omp atomic write
                any = true;
            }
        }
    } while (count < n && any);

    vekSet *S = nullptr;
    int pushed = 0;
    // A round is always completed, so more than n picks may exist: three groups and n = 4 can give
    // six. Taking the first pick of each group, then the second, shares the quota evenly and does
    // not depend on thread timing.
    for (std::size_t j = 0; pushed < n; j++) {
        bool more = false;
        for (int g = 1; g <= ngroups && pushed < n; g++) {
            const std::vector<int> &c = chosen[static_cast<std::size_t>(g)];
            if (j >= c.size()) continue;
            more = true;
            vekInsertSet(&S, c[j]);
            pushed++;
        }
        if (!more) break;
    }
    return S;
}

void vekBorderClassify(vekCplGraph *graph, vekDataSet *Z, int class_of_interest) {
    const char *fn = "vekBorderClassify";
    const char *reported = "vekBinMembership";
    requireArg(graph, "Complete graph", fn);
    // A graph without nodes offers nothing: every sample gets c1 = c2 = FLT_MAX.
    if (graph->nnodes != 0) requireCplGraph(graph, fn);
    requireArg(graph->Z, "Complete graph's data set", fn);
    requireDataSet(Z, fn);
    const vekDataSet *Ztrain = graph->Z;
    if (Ztrain->nfeats != Z->nfeats) vekError("Incompatible datasets", reported);
    if (Ztrain->nclasses != 2) vekError("Number of classes is not 2", reported);
    requireFiniteFeatures(Z, fn);
    const bool own = Z == Ztrain;
    const int nn = graph->nnodes;
    std::vector<float> cost(static_cast<std::size_t>(nn));
    std::vector<int> from(static_cast<std::size_t>(nn));
    std::vector<char> one(static_cast<std::size_t>(nn));
    int largest = 0;
    for (int i = 0; i < nn; i++) {
        const int v = graph->ordered_nodes[i];
        cost[static_cast<std::size_t>(i)] = graph->pathval[v];
        from[static_cast<std::size_t>(i)] = graph->node[v].sample;
        // Uses the label assigned to the node's sample, not its true label. It is copied before
        // the loop below, which may write labels into the same data set.
        one[static_cast<std::size_t>(i)] = Ztrain->sample[graph->node[v].sample].label == 1;
        largest = std::max(largest, graph->node[v].sample);
    }
    const cpl::SampleDistance dist(Ztrain, Z, own, true, fn);
    if (Z->nsamples > 0) dist.requireCovers(largest, Z->nsamples - 1, fn);
    const int nt = threadsFor(static_cast<long long>(Z->nsamples) * nn * std::max(Z->nfeats, 1));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int t = 0; t < Z->nsamples; t++) {
        vekSample &s = Z->sample[t];
        // When the graph's own data set is classified, its training samples keep their label and
        // weight.
        if (own && (s.status & VEK_TRAIN)) continue;
        float c1 = FLT_MAX, c2 = FLT_MAX;
        for (int i = 0; i < nn; i++) {
            const auto ui = static_cast<std::size_t>(i);
            const float offer = std::max(cost[ui], dist(from[ui], t));
            float &c = one[ui] ? c1 : c2;
            c = std::min(c, offer);
        }
        // In double the sum stays finite even when both costs are FLT_MAX, which gives a weight of
        // about 0.5.
        const double d1 = c1, d2 = c2;
        // The cost of the opposite class is the numerator, so a cheap path to the class of
        // interest gives a high weight: c1 = 0.2 and c2 = 0.7 give 0.7 for class 1 and 0.2 for
        // class 2. The 0.1 avoids division by zero when both costs are 0.
        s.weight = static_cast<float>((class_of_interest == 1 ? d2 : d1) / (d1 + d2 + 0.1));
        // Equal costs go to class 2.
        s.label = c1 < c2 ? 1 : 2;
    }
    Z->ngroups = 2;
}

} // extern "C"
