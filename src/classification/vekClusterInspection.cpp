// Looking at clusters after unsupervised OPF: boundary and root samples, members ordered per
// cluster, true labels propagated through the clusters, the cleaning of a supervised training set
// by its clusters, centroids per group and cluster purity.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "classification/detail/checks.hpp"
#include "classification/detail/distance.hpp"
#include "classification/detail/knngraph.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/selection.hpp"
#include "vekClustering.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekMatrix.h"

namespace {

using namespace vek::detail;
using cpl::kLanes;
using cpl::SampleDistance;

// Checks the graph record only; the loops below still take each node's sample, root and arcs to be
// valid indices.
void requireGraph(const vekKnnGraph *g, const char *fn) { requireRecord(g, fn, "kNN graph"); }

// Labels, groups and classes count from 1 here, so 0 and negative values, which stand for "none",
// fail the test.
bool inRange(int v, int hi) { return v >= 1 && v <= hi; }

// ---- Boundary ----

// mark[s] = 1 for every sample of Z with a neighbour of another label: the graph's stored arcs
// when Z is the graph's own set with a node per sample, else the samples within the mean radius.
Buffer<unsigned char> boundaryMarks(const vekKnnGraph *g, const vekDataSet *Z, const char *fn) {
    const int n = Z->nsamples;
    // At least one element is requested, so that an empty data set does not turn into an
    // allocation of size zero.
    Buffer<unsigned char> mark(allocArray<unsigned char>(static_cast<std::size_t>(std::max(n, 1)), fn));
    // With fewer nodes than samples the arcs would say nothing about the samples outside the
    // graph, so that case goes to the radius search below.
    if (Z == g->Z && g->nnodes == n) {
        for (int i = 0; i < g->nnodes; i++) {
            const int s = g->node[i].sample;
            for (const vekAdjSet *a = g->node[i].adj; a != nullptr; a = a->next) {
                const int t = g->node[a->node].sample;
                // Both ends are marked because arcs are one-way: t may have s for a neighbour
                // without listing it.
                if (Z->sample[s].label != Z->sample[t].label) mark[s] = mark[t] = 1;
            }
        }
        return mark;
    }
    float r = 0.0f;
    // The radius is the plain mean of the nodes' own radii: 1, 2 and 3 give 2.
    for (int i = 0; i < g->nnodes; i++) r += g->node[i].maxarcw;
    r /= static_cast<float>(g->nnodes);
    const SampleDistance d(Z, Z, true, false, fn);
    d.requireCovers(n - 1, n - 1, fn);
    const int nf = std::max(d.nfeats(), 0);
    Buffer<float> panels;
    if (d.kernel() != nullptr) {
        Buffer<int> all(allocArray<int>(static_cast<std::size_t>(std::max(n, 1)), fn));
        // The panels are filled in sample order, so lane j of the distances belongs to sample j
        // itself and no index map is needed.
        for (int s = 0; s < n; s++) all[s] = s;
        panels.reset(allocArray<float>(std::max<std::size_t>(cpl::panelFloats(n, nf), 1), fn));
        cpl::fillPanels(Z, all.get(), n, panels.get());
    }
    // Each unordered pair is visited once, hence n * n / 2. Row i has n - 1 - i pairs, so the work
    // shrinks with i and the loop hands out rows dynamically to keep the threads evenly busy.
    const int nt = threadsFor(static_cast<long long>(n) * n / 2 * std::max(nf, 1));
    Buffer<float> spread(allocArray<float>(8 * static_cast<std::size_t>(std::max(nf, 1)) * nt, fn));
    unsigned char *m = mark.get();
    // Workers may mark one sample at once; they all store 1, so the stores are relaxed atomics.
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int i = 0; i < n; i++) {
        const int li = Z->sample[i].label;
        if (panels) {
            // Each thread spreads its current sample into its own stretch of the buffer, 8 floats
            // per feature, so threads never overwrite each other's row.
            float *a8 = spread.get() + 8 * static_cast<std::size_t>(std::max(nf, 1)) * omp_get_thread_num();
            d.spreadRow(i, a8);
            cpl::PanelDistances lanes{d, panels.get(), a8, {}};
            for (int j = i + 1; j < n; j++) {
                // A pair with one label can mark nothing, so its distance is not computed.
                if (Z->sample[j].label == li) continue;
                if (lanes(j) <= r) {
                    __atomic_store_n(&m[i], 1, __ATOMIC_RELAXED);
                    __atomic_store_n(&m[j], 1, __ATOMIC_RELAXED);
                }
            }
        } else {
            for (int j = i + 1; j < n; j++) {
                if (Z->sample[j].label == li) continue;
                if (d(i, j) <= r) {
                    __atomic_store_n(&m[i], 1, __ATOMIC_RELAXED);
                    __atomic_store_n(&m[j], 1, __ATOMIC_RELAXED);
                }
            }
        }
    }
    return mark;
}

// ---- Per-cluster orderings ----

enum class OrderBy { DistanceToRoot, Weight };

// Groups the graph's nodes by cluster label through a counting sort, then orders each group by the
// chosen key. Slot c of the result lists the sample indices of cluster c, root first, and slot c
// of *nNodes holds their number; slot 0 stays unused. The caller owns the rows and both arrays.
int **nodesPerCluster(const vekKnnGraph *g, int **nNodes, OrderBy by, const char *fn) {
    requireGraph(g, fn);
    if (nNodes == nullptr) vekError("nNodes is null.", fn);
    const vekDataSet *Z = g->Z;
    const int ng = std::max(Z->ngroups, 0);
    const std::size_t slots = static_cast<std::size_t>(ng) + 1;
    Buffer<int> count(allocArray<int>(slots, fn));
    Buffer<int> roots(allocArray<int>(slots, fn));
    for (int i = 0; i < g->nnodes; i++) {
        const int c = Z->sample[g->node[i].sample].label;
        // The cluster number is read from the label, not from the group. Labels must therefore
        // still hold cluster numbers; after vekPropagateClusterTrueLabels they hold classes
        // instead.
        if (!inRange(c, ng)) vekError("Node %d has cluster label %d, outside 1..%d (ngroups)", fn, i, c, ng);
        count[c]++;
        if (g->node[i].root == i) roots[c]++;
    }
    for (int c = 1; c <= ng; c++) {
        if (count[c] == 0) vekError("Cluster label %d is empty.", fn, c);
        // Exactly one root per cluster is needed because the root gets the one slot reserved at
        // the front of its cluster's stretch. With none that slot would stay unfilled; with two
        // the second would overwrite the first.
        if (roots[c] == 0) vekError("Cluster label %d - no root node.", fn, c);
        if (roots[c] > 1) vekError("Cluster label %d - %d root nodes - must have only one root node.", fn, c, roots[c]);
    }
    // Records per cluster: the root first (key 0), then the other nodes in node order.
    Buffer<int> start(allocArray<int>(slots + 1, fn));
    // Running sums give each cluster its stretch of `rec`: counts 3 and 2 give start[1] = 0,
    // start[2] = 3 and start[3] = 5. The extra element is for start[ng + 1].
    for (int c = 1; c <= ng; c++) start[c + 1] = start[c] + count[c];
    Buffer<vekKnnNode> rec(allocArray<vekKnnNode>(static_cast<std::size_t>(g->nnodes), fn));
    Buffer<int> next(allocArray<int>(slots, fn));
    for (int c = 1; c <= ng; c++) next[c] = start[c] + 1;
    for (int i = 0; i < g->nnodes; i++) {
        const int c = Z->sample[g->node[i].sample].label;
        // next[c] moves on only for nodes that are not roots, since the conditional evaluates just
        // one of its branches.
        vekKnnNode &r = rec[g->node[i].root == i ? start[c] : next[c]++];
        r.sample = g->node[i].sample;
        r.maxarcw = 0.0f;
    }
    std::unique_ptr<SampleDistance> d;
    if (by == OrderBy::DistanceToRoot) {
        // Distances are set up only for the ordering that needs them; ordering by weight works
        // without any.
        d = std::make_unique<SampleDistance>(Z, Z, true, false, fn);
        d->requireCovers(Z->nsamples - 1, Z->nsamples - 1, fn);
    }
    for (int c = 1; c <= ng; c++) {
        if (count[c] < 2) continue;
        vekKnnNode *first = rec.get() + start[c];
        for (int q = 1; q < count[c]; q++) {
            // maxarcw of these private records serves as the sort key, and the graph's own radii
            // stay untouched. Subtracting from 4095, the greatest weight the density scaling
            // gives, puts dense samples first: weight 4000 has key 95 and weight 1000 has key
            // 3095.
            first[q].maxarcw = by == OrderBy::DistanceToRoot ? (*d)(first[0].sample, first[q].sample)
                                                             : 4095.0f - Z->sample[first[q].sample].weight;
        }
        // Sorting starts at the second record, so the root stays in front even when another key is
        // smaller. Stability leaves equal keys in node order.
        std::stable_sort(first + 1, first + count[c], [](const vekKnnNode &a, const vekKnnNode &b) {
            return vekCompareKnnNodeByMaxArcWInc(&a, &b) < 0;
        });
    }
    // The result arrays are built before any is handed out, so an allocation failure leaks none.
    Buffer<int *> out(allocArray<int *>(slots, fn));
    Buffer<int> sizes(allocArray<int>(slots, fn));
    struct Rows {
        int **rows;
        int n;
        ~Rows() {
            for (int c = 0; c < n; c++) std::free(rows[c]);
        }
    } guard{out.get(), static_cast<int>(slots)};
    for (int c = 1; c <= ng; c++) {
        sizes[c] = count[c];
        out[c] = allocArray<int>(static_cast<std::size_t>(count[c]), fn);
        for (int q = 0; q < count[c]; q++) out[c][q] = rec[start[c] + q].sample;
    }
    // All rows exist now, so the guard is disarmed; otherwise it would free on return the rows
    // that the caller is about to receive.
    guard.n = 0;
    *nNodes = sizes.release();
    return out.release();
}

// ---- Centroids ----

// The centroid data set, messages under fn.
vekDataSet *centroids(vekDataSet *Z, bool realCentroids, bool usePrototypes, const char *fn) {
    // Sample g of the result stands for group g + 1. Its source is the group's heaviest prototype,
    // the sample nearest to the group's mean, or the mean itself. usePrototypes wins over
    // realCentroids when both are set.
    requireDataSet(Z, fn);
    const int ng = Z->ngroups, n = Z->nsamples, nf = Z->nfeats;
    if (ng < 1) vekError("The provided Dataset does not contain any groups", fn);
    DataSetPtr C(vekCreateDataSet(ng, nf));
    if (usePrototypes) {
        bool any = false;
        for (int s = 0; s < n && !any; s++) any = (Z->sample[s].status & VEK_PROTOTYPE) != 0;
        if (!any) vekError("The dataset does not contain any prototype", fn);
        Buffer<unsigned char> filled(allocArray<unsigned char>(static_cast<std::size_t>(ng), fn));
        // The groups of all prototypes are checked before the next loop changes any status, so a
        // bad group is reported with the data set unmodified.
        for (int s = 0; s < n; s++) {
            vekSample &src = Z->sample[s];
            if ((src.status & VEK_PROTOTYPE) == 0) continue;
            if (!inRange(src.group, ng))
                vekError("Prototype sample %d has group %d, outside 1..%d (ngroups)", fn, s, src.group, ng);
        }
        for (int s = 0; s < n; s++) {
            vekSample &src = Z->sample[s];
            if ((src.status & VEK_PROTOTYPE) == 0) continue;
            // Every prototype gets the centroid mark, also one that loses its group's place to a
            // heavier prototype.
            src.status |= VEK_CENTROID;
            const int g = src.group - 1;
            // The greatest weight wins and the first sample wins a tie: weights 10, 30, 30 keep
            // the second. `filled` is needed since an untouched slot's weight is not a candidate.
            if (filled[g] && C->sample[g].weight >= src.weight) continue;
            copySampleInto(src, C->sample[g], nf);
            C->sample[g].numberTimesChecked = src.numberTimesChecked;
            filled[g] = 1;
        }
    } else {
        const std::size_t nfz = static_cast<std::size_t>(std::max(nf, 1));
        Buffer<float> mean(allocArray<float>(static_cast<std::size_t>(ng) * nfz, fn));
        Buffer<int> count(allocArray<int>(static_cast<std::size_t>(ng), fn));
        for (int s = 0; s < n; s++) {
            const vekSample &src = Z->sample[s];
            // Outliers are passed over before the group check, so they may carry a group outside
            // the range.
            if (src.status & VEK_OUTLIER) continue;
            if (!inRange(src.group, ng)) vekError("Sample %d has group %d, outside 1..%d (ngroups)", fn, s, src.group, ng);
            float *m = mean.get() + static_cast<std::size_t>(src.group - 1) * nfz;
            for (int j = 0; j < nf; j++) m[j] += src.feat[j];
            count[src.group - 1]++;
        }
        for (int g = 0; g < ng; g++) {
            // A sum of one sample is already its mean, and an empty group must not be divided by
            // 0.
            if (count[g] <= 1) continue;
            float *m = mean.get() + static_cast<std::size_t>(g) * nfz;
            for (int j = 0; j < nf; j++) m[j] /= static_cast<float>(count[g]);
        }
        if (realCentroids) {
            if (Z->vekArcWeight == nullptr) vekError("Arc weight function must be defined", fn);
            Buffer<int> nearest(allocArray<int>(static_cast<std::size_t>(ng), fn));
            const int nt = threadsFor(static_cast<long long>(ng) * n * std::max(nf, 1));
#pragma omp parallel for num_threads(nt) if (nt > 1)
            // The candidates are all samples that are not outliers, whatever their group. The loop
            // only reads Z and writes nearest[g], so groups can be handled in parallel.
            for (int g = 0; g < ng; g++) {
                float *m = mean.get() + static_cast<std::size_t>(g) * nfz;
                int best = -1;
                float bestd = 0.0f;
                for (int s = 0; s < n; s++) {
                    if (Z->sample[s].status & VEK_OUTLIER) continue;
                    const float d = Z->vekArcWeight(m, Z->sample[s].feat, Z->alpha, nf);
                    // The first candidate is taken unconditionally, and later ones only when
                    // strictly nearer, so the lowest index wins a tie.
                    if (best < 0 || d < bestd) {
                        best = s;
                        bestd = d;
                    }
                }
                nearest[g] = best;
            }
            // Status bits are set here, outside the parallel loop, because two groups may have
            // chosen the same sample.
            for (int g = 0; g < ng; g++) {
                if (nearest[g] < 0) continue; // no sample that is not an outlier
                vekSample &src = Z->sample[nearest[g]];
                src.status |= VEK_CENTROID;
                copySampleInto(src, C->sample[g], nf);
                C->sample[g].numberTimesChecked = src.numberTimesChecked;
            }
        } else {
            for (int g = 0; g < ng; g++) {
                // A mean is not a sample of Z, so only its features and its group are filled in.
                if (nf > 0) std::memcpy(C->sample[g].feat, mean.get() + static_cast<std::size_t>(g) * nfz, sizeof(float) * nfz);
                C->sample[g].group = g + 1;
            }
        }
    }
    C->nclasses = Z->nclasses;
    C->ngroups = Z->ngroups;
    if (Z->ref_data != nullptr) vekCopyRefData(C.get(), Z->ref_data, Z->ref_data_type);
    return C.release();
}

} // namespace

extern "C" {

// Has the signature of a qsort comparison. Weights that compare neither less nor greater count as
// equal.
int vekCompareKnnNodeByMaxArcWInc(const void *a, const void *b) {
    const float x = static_cast<const vekKnnNode *>(a)->maxarcw, y = static_cast<const vekKnnNode *>(b)->maxarcw;
    if (x < y) return -1;
    if (x > y) return 1;
    return 0;
}

// Returns a new set, owned by the caller, with copies of the marked samples in their order in Z. Z
// itself is not changed, and the result may be empty.
vekDataSet *vekGraphBoundaryReduction(const vekKnnGraph *graph, const vekDataSet *Z) {
    const char *fn = "vekGraphBoundaryReduction";
    requireGraph(graph, fn);
    requireDataSet(Z, fn);
    const Buffer<unsigned char> mark = boundaryMarks(graph, Z, fn);
    int count = 0;
    // Marks are 0 or 1, so their sum is the number of samples to copy.
    for (int s = 0; s < Z->nsamples; s++) count += mark[s];
    DataSetPtr B(vekCreateDataSet(count, Z->nfeats));
    for (int s = 0, k = 0; s < Z->nsamples; s++) {
        if (!mark[s]) continue;
        copySampleInto(Z->sample[s], B->sample[k], Z->nfeats);
        B->sample[k].numberTimesChecked = Z->sample[s].numberTimesChecked;
        k++;
    }
    B->nclasses = Z->nclasses;
    B->ngroups = Z->ngroups;
    return B.release();
}

vekSet *vekGetKnnBoundarySamples(const vekKnnGraph *graph) {
    const char *fn = "vekGetKnnBoundarySamples";
    requireGraph(graph, fn);
    const Buffer<unsigned char> mark = boundaryMarks(graph, graph->Z, fn);
    SetPtr S;
    for (int s = 0; s < graph->Z->nsamples; s++) {
        if (!mark[s]) continue;
        // Inserting replaces the head of the list, so ownership is let go for the call and taken
        // back with the new head.
        vekSet *head = S.release();
        vekInsertSet(&head, s);
        S.reset(head);
    }
    return S.release();
}

vekSet *vekGetKnnRootSamples(const vekKnnGraph *graph) {
    const char *fn = "vekGetKnnRootSamples";
    requireGraph(graph, fn);
    SetPtr S;
    for (int i = 0; i < graph->nnodes; i++) {
        if (graph->node[i].root != i) continue;
        vekSet *head = S.release();
        // The set holds sample indices, not node indices; the two differ as soon as some samples
        // are not in the graph.
        vekInsertSet(&head, graph->node[i].sample);
        S.reset(head);
    }
    return S.release();
}

int **vekGetNodesPerClusterOrderedByDistanceToRoot(const vekKnnGraph *graph, int **nNodes) {
    return nodesPerCluster(graph, nNodes, OrderBy::DistanceToRoot, "vekGetNodesPerClusterOrderedByDistanceToRoot");
}

int **vekGetNodesPerClusterOrderedByWeight(const vekKnnGraph *graph, int **nNodes) {
    return nodesPerCluster(graph, nNodes, OrderBy::Weight, "vekGetNodesPerClusterOrderedByWeight");
}

void vekPropagateClusterTrueLabels(vekKnnGraph *graph) {
    const char *fn = "vekPropagateClusterTrueLabels";
    requireGraph(graph, fn);
    vekDataSet *Z = graph->Z;
    if (Z->nclasses == 0) vekError("Dataset with undefined classes", fn);
    for (int i = 0; i < graph->nnodes; i++) {
        vekSample &s = Z->sample[graph->node[i].sample];
        // The roots must all be relabelled before the second loop, which reads labels through
        // them. Otherwise a node visited ahead of its root would copy the old cluster label.
        if (graph->node[i].root == i) s.label = s.truelabel;
    }
    for (int i = 0; i < graph->nnodes; i++) {
        const int root = graph->node[i].root;
        // One step to the root is enough, as the clustering stores the final root in every node. A
        // root simply copies its own label.
        Z->sample[graph->node[i].sample].label = Z->sample[graph->node[root].sample].label;
    }
}

// Works from groups and prototype marks alone, so no graph is needed. The first pass labels the
// prototypes and the second reads those labels. With several prototypes in a group, the last one
// in sample order speaks for it.
void vekPropagateClusterTrueLabels2(vekDataSet *Z) {
    const char *fn = "vekPropagateClusterTrueLabels2";
    requireDataSet(Z, fn);
    if (Z->nclasses <= 0) vekError("The dataset must have the true labels associated", fn);
    const int ng = std::max(Z->ngroups, 0);
    Buffer<int> rep(allocArray<int>(static_cast<std::size_t>(ng) + 1, fn));
    for (int s = 0; s < Z->nsamples; s++) {
        vekSample &x = Z->sample[s];
        if ((x.status & VEK_PROTOTYPE) == 0) continue;
        if (inRange(x.group, ng)) rep[x.group] = s;
        x.label = x.truelabel;
    }
    for (int s = 0; s < Z->nsamples; s++) {
        vekSample &x = Z->sample[s];
        if (x.status & VEK_PROTOTYPE) continue;
        // A sample whose group lies outside 1..ngroups belongs to no cluster and gets -1.
        x.label = inRange(x.group, ng) ? Z->sample[rep[x.group]].label : -1;
    }
}

// Gives each sample the most frequent true class of its group, so prototypes and graph play no
// part. Samples without a valid true class do not vote but still receive the group's label.
void vekPropagateClusterTrueLabels3(vekDataSet *Z) {
    const char *fn = "vekPropagateClusterTrueLabels3";
    requireDataSet(Z, fn);
    if (Z->nclasses < 1) vekError("The dataset must have the true labels associated", fn);
    const int ng = std::max(Z->ngroups, 0), nc = Z->nclasses;
    const std::size_t width = static_cast<std::size_t>(nc) + 1;
    Buffer<int> count(allocArray<int>((static_cast<std::size_t>(ng) + 1) * width, fn));
    for (int s = 0; s < Z->nsamples; s++) {
        const vekSample &x = Z->sample[s];
        // The counts are a table with one row per group and nc + 1 columns: with nc = 3, group 2
        // and class 1 meet at 2 * 4 + 1 = 9.
        if (inRange(x.group, ng) && inRange(x.truelabel, nc)) count[static_cast<std::size_t>(x.group) * width + x.truelabel]++;
    }
    Buffer<int> majority(allocArray<int>(static_cast<std::size_t>(ng) + 1, fn));
    for (int g = 1; g <= ng; g++) {
        const int *row = count.get() + static_cast<std::size_t>(g) * width;
        int best = -1;
        for (int c = 1; c <= nc; c++) {
            // Ties go to the lower class: counts 3, 5, 5 for classes 1 to 3 give class 2. A group
            // without a single vote keeps -1.
            if (row[c] > 0 && (best < 0 || row[c] > row[best])) best = c;
        }
        majority[g] = best;
    }
    const int nt = threadsFor(Z->nsamples);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int s = 0; s < Z->nsamples; s++) {
        const int g = Z->sample[s].group;
        Z->sample[s].label = inRange(g, ng) ? majority[g] : -1;
    }
}

// Picks a training set, clusters it and turns into outliers the samples whose class differs from
// that of their cluster's root. Returns true only when every class from 1 to nclasses still has a
// training sample. Z is changed in either case.
bool vekSelectSupTrainSamplesWithNoOutliers(vekDataSet *Z, int max_ntrain) {
    const char *fn = "vekSelectSupTrainSamplesWithNoOutliers";
    requireDataSet(Z, fn);
    if (max_ntrain < Z->nsamples) {
        const SamplerPtr plan(vekRandomSubsampling(Z->nsamples, 1, max_ntrain));
        vekDataSetSampling(Z, plan.get(), 0);
    } else {
        vekSetStatus(Z, VEK_TRAIN);
    }
    const int ntrain = Z->ntrainsamples;
    // A graph needs at least one arc per node, hence two training samples; a single one goes
    // straight to the final checks.
    if (ntrain >= 2) {
        // kmax is 5% of the training samples, at least 5 and below their number: 200 samples give
        // 10, 60 give 3 and then 5, and 4 give 3.
        int kmax = static_cast<int>(0.05 * ntrain);
        if (kmax < 5) kmax = 5;
        kmax = std::min(kmax, ntrain - 1);
        const KnnGraphPtr g(vekCreateKnnGraph(Z, kmax));
        vekUnsupTrain(g.get(), vekNormalizedCut);
        for (int i = 0; i < g->nnodes; i++) {
            vekSample &s = Z->sample[g->node[i].sample];
            // A root is compared with itself and always stays, so each cluster keeps at least one
            // training sample.
            if (s.truelabel != Z->sample[g->node[g->node[i].root].sample].truelabel) {
                // Replacing the whole status also removes the training mark, which keeps the
                // sample out of the per-class count below. The set's counter is lowered by hand to
                // match.
                s.status = VEK_OUTLIER;
                Z->ntrainsamples--;
            }
        }
    }
    if (Z->ntrainsamples <= 0) return false;
    const int nc = std::max(Z->nclasses, 0);
    Buffer<int> kept(allocArray<int>(static_cast<std::size_t>(nc) + 1, fn));
    for (int s = 0; s < Z->nsamples; s++) {
        const vekSample &x = Z->sample[s];
        if ((x.status & VEK_TRAIN) && inRange(x.truelabel, nc)) kept[x.truelabel]++;
    }
    for (int c = 1; c <= nc; c++) {
        if (kept[c] == 0) return false;
    }
    return true;
}

vekDataSet *vekExtractCentroidsFromDataSetAsDataSet(vekDataSet *Z, bool returnRealCent, bool usePrototypes) {
    return centroids(Z, returnRealCent, usePrototypes, "vekExtractCentroidsFromDataSetAsDataSet");
}

vekMatrix *vekExtractCentroidsFromDataSetAsMatrix(vekDataSet *Z, bool returnRealCent, bool usePrototypes) {
    // The data set is only a stepping stone: it is freed on return and the caller owns the matrix
    // alone.
    DataSetPtr C(centroids(Z, returnRealCent, usePrototypes, "vekExtractCentroidsFromDataSetAsMatrix"));
    return vekDataSetToFeatureMatrix(C.get());
}

// Entry c of the result is the share of class c whose cluster root has the same true class, and
// entry 0 is the mean of these shares. The caller owns the array.
vekFloatArray *vekClusterPurity(vekKnnGraph *graph, bool train) {
    const char *fn = "vekClusterPurity";
    requireGraph(graph, fn);
    vekDataSet *Z = graph->Z;
    if (Z->nclasses == 0) vekError("It requires an annotated dataset", fn);
    const int nc = std::max(Z->nclasses, 0);
    Buffer<int> perClass(allocArray<int>(static_cast<std::size_t>(nc) + 1, fn));
    for (int s = 0; s < Z->nsamples; s++) {
        // The denominators count all samples of Z, also those without a node, which can never add
        // to a numerator.
        if (inRange(Z->sample[s].truelabel, nc)) perClass[Z->sample[s].truelabel]++;
    }
    // Existing clusters are reused unless `train` asks for new ones. Density estimation must come
    // first, as the forest grows from its weights; both work with the graph's current k.
    if (Z->ngroups == 0 || train) {
        vekPDFByRange(graph);
        vekUnsupOPF(graph);
    }
    vekFloatArray *p = vekCreateFloatArray(nc + 1);
    for (int i = 0; i < graph->nnodes; i++) {
        const int t = Z->sample[graph->node[i].sample].truelabel;
        if (inRange(t, nc) && t == Z->sample[graph->node[graph->node[i].root].sample].truelabel) p->val[t] += 1.0f;
    }
    for (int c = 1; c <= nc; c++) {
        // A class with 8 of 10 samples in agreement gets 0.8. One without samples gets 0 and still
        // counts in the mean.
        p->val[c] = perClass[c] > 0 ? p->val[c] / static_cast<float>(perClass[c]) : 0.0f;
        p->val[0] += p->val[c];
    }
    // Shares of 1.0 and 0.5 give 0.75 in entry 0.
    if (nc > 0) p->val[0] /= static_cast<float>(nc);
    return p;
}

} // extern "C"
