// Unsupervised OPF towards a requested number of groups (lowering k, or bisecting it, until the
// forest has enough roots, then merging the surplus roots into the nearest of the densest ones)
// and the learning loops that grow a training set from the clusters and their outliers.
#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <vector>

#include "classification/detail/cgroups.hpp"
#include "classification/detail/distance.hpp"
#include "classification/detail/knn.hpp"
#include "core/detail/checks.hpp"
#include "core/detail/memory.hpp"
#include "vekClustering.h"
#include "vekDialog.h"

namespace {

using namespace vek::detail;

// Merges the current forest, which has more than c roots, into c groups. The first c roots to
// have left the queue (the densest maxima) survive and keep themselves as roots; every other root
// hangs under the survivor whose sample is nearest to its own (the first in the survivors' list on
// equal distances; keeping survivors out of this search means that equal distances or a distance
// that is not a metric can neither empty a group nor close a cycle of roots). The survivors' list
// is built by head insertion, so the least dense of them is group 1 and the densest group c.
// `unmark` removes VEK_PROTOTYPE from the roots merged away. Returns c, Z's new ngroups.
int mergeIntoGroups(vekKnnGraph *g, int c, bool unmark, const char *fn) {
    vekDataSet *Z = g->Z;
    vekSample *sample = Z->sample;
    const int n = g->nnodes;
    std::vector<int> survivors; // in list order: the last collected first
    Buffer<unsigned char> survives(allocArray<unsigned char>(static_cast<std::size_t>(n), fn));
    for (int pos = 0; pos < n && static_cast<int>(survivors.size()) < c; pos++) {
        const int p = g->ordered_nodes[pos];
        if (g->node[p].root == p) {
            survivors.push_back(p);
            survives[p] = 1;
        }
    }
    std::reverse(survivors.begin(), survivors.end());
    int largest = 0;
    for (int i = 0; i < n; i++) largest = std::max(largest, g->node[i].sample);
    const cpl::SampleDistance dist(Z, Z, true, false, fn);
    dist.requireCovers(largest, largest, fn);
    for (int i = 0; i < n; i++) {
        vekKnnNode &v = g->node[i];
        if (v.root != i || survives[i]) continue;
        int r = survivors.front();
        float best = dist(v.sample, g->node[r].sample);
        for (std::size_t s = 1; s < survivors.size(); s++) {
            const float d = dist(v.sample, g->node[survivors[s]].sample);
            if (d < best) {
                best = d;
                r = survivors[s];
            }
        }
        if (unmark) sample[v.sample].status &= ~static_cast<unsigned>(VEK_PROTOTYPE);
        v.root = r;
    }
    int group = 0;
    for (const int r : survivors) sample[g->node[r].sample].group = ++group;
    Z->ngroups = group;
    for (int i = 0; i < n; i++) {
        const int r = knn::finalRoot(g, i);
        sample[g->node[i].sample].group = sample[g->node[r].sample].group;
    }
    return group;
}

void requireGroupCount(int c, const char *fn) {
    if (c < 0) vekError("Invalid number of clusters %d: it must not be negative", fn, c);
}

} // namespace

extern "C" {

int vekUnsupTrainWithCClusters(vekKnnGraph *graph, int c) {
    const char *fn = "vekUnsupTrainWithCClusters";
    requireKnnGraph(graph, fn);
    requireGroupCount(c, fn);
    if (c >= graph->nnodes) c = 1;
    if (c == 0 || graph->kmax < 1) return graph->Z->ngroups;
    int n = 0;
    for (int k = graph->kmax; k >= 1; k--) {
        n = knn::clusterFor(graph, k, fn);
        if (n >= c) break;
    }
    if (n <= c) return graph->Z->ngroups;
    return mergeIntoGroups(graph, c, true, fn);
}

int vekFastUnsupTrainWithCClustersBinarySearch(vekKnnGraph *graph, int c) {
    const char *fn = "vekFastUnsupTrainWithCClustersBinarySearch";
    requireKnnGraph(graph, fn);
    requireGroupCount(c, fn);
    if (graph->nnodes < c) vekError("Number of clusters is higher than the number of nodes", "vekUnsupTrainWithCClusters");
    if (graph->kmax <= 1 || c == 0) return 0;
    const int n = knn::bisectK(graph->kmax, c, [&](int k) { return knn::clusterFor(graph, k, fn); });
    if (c < n) mergeIntoGroups(graph, c, false, fn);
    return n;
}

} // extern "C"
