// Unsupervised OPF towards a requested number of groups (lowering k, or bisecting it, until the
// forest has enough roots, then merging the surplus roots into the nearest of the densest ones)
// and the learning loops that grow a training set from the clusters and their outliers.
#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "classification/detail/cgroups.hpp"
#include "classification/detail/checks.hpp"
#include "classification/detail/distance.hpp"
#include "classification/detail/knn.hpp"
#include "classification/detail/knngraph.hpp"
#include "core/detail/memory.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "vekClustering.h"
#include "vekCommon.h"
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

// The number of samples of Z marked VEK_TRAIN, which must not be 0; becomes Z's ntrainsamples.
int requireTrainingSamples(vekDataSet *Z, const char *fn) {
    Z->ntrainsamples = vekCountSamples(Z, VEK_TRAIN);
    if (Z->ntrainsamples == 0) vekError("No samples for training", fn);
    return Z->ntrainsamples;
}

// kmax as a fraction of the training samples: floor(ntrain * fraction) when that product (in single
// precision) exceeds 1, else 1.
int kmaxOf(int ntrain, float fraction) {
    const float k = static_cast<float>(ntrain) * fraction;
    return k > 1.0f ? static_cast<int>(k) : 1;
}

// Marks `count` samples drawn uniformly among those whose status has `from` exactly VEK_TRAIN, by
// rejection; count never exceeds the eligible samples, so the draws end.
void drawIntoTraining(vekDataSet *Z, unsigned from, int count) {
    for (int i = 0; i < count; i++) {
        int s;
        do {
            s = vekRandomInteger(0, Z->nsamples - 1);
        } while (!(Z->sample[s].status & from));
        Z->sample[s].status = VEK_TRAIN;
        Z->ntrainsamples++;
    }
}

void finalOutliers(bool verbose, int nout) {
    if (verbose) std::printf("The final number of outliers detected in the learning proccess was %d\n", nout);
}

// The entry checks shared by both learning loops.
void requireLearningInputs(vekDataSet *Z, vekKnnGraphCutFun cut, const char *fn) {
    requireDataSet(Z, fn);
    requireArg(cut, "Cut function", fn);
    requireTrainingSamples(Z, fn);
}

// One round of a learning loop: a new k-nn graph over the current training samples (the old one
// released first), trained and used for classification by fit, which returns the outlier count.
template <typename Fit>
int learningRound(KnnGraphPtr &graph, vekDataSet *Z, float kmax_perc, int iter, bool verbose, Fit fit) {
    const int kmax = kmaxOf(Z->ntrainsamples, kmax_perc);
    graph.reset();
    graph.reset(vekCreateKnnGraph(Z, kmax));
    const int nout = fit(graph.get());
    if (verbose) {
        std::printf("Iter. %d: kmax %d, Train. samples %d, Outliers %d\n", iter, kmax, Z->ntrainsamples, nout);
        std::fflush(stdout);
    }
    return nout;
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

vekKnnGraph *vekUnsupLearn(vekDataSet *Z, vekKnnGraphCutFun cut, int iterations, bool verbose, float kmax_perc) {
    const char *fn = "vekUnsupLearn";
    requireLearningInputs(Z, cut, fn);
    requireFiniteFeatures(Z, fn);
    KnnGraphPtr graph;
    int nout = 0;
    for (int iter = 1;; iter++) {
        nout = learningRound(graph, Z, kmax_perc, iter, verbose, [&](vekKnnGraph *g) {
            vekUnsupTrain(g, cut);
            return vekUnsupClassifyDataSetLessOutliers(g, Z);
        });
        if (iter >= iterations) break;
        const int ntrain = Z->ntrainsamples;
        if (!(static_cast<double>(nout) > 0.05 * ntrain)) break;
        int m = static_cast<int>(0.05 * nout);
        if (m == 0) break;
        // The draws take samples marked VEK_TEST and then VEK_OUTLIER: never more than are marked,
        // whatever else (unknown samples, marks of earlier runs) the data set holds.
        const int t = std::min({m, Z->nsamples - ntrain - nout, vekCountSamples(Z, VEK_TEST)});
        if (verbose) std::printf("Getting %d new samples from test set\n", std::max(t, 0));
        drawIntoTraining(Z, VEK_TEST, t);
        m = std::min(m, vekCountSamples(Z, VEK_OUTLIER));
        if (verbose) std::printf("Getting %d new samples from outlier set\n", m);
        drawIntoTraining(Z, VEK_OUTLIER, m);
        for (int s = 0; s < Z->nsamples; s++) {
            unsigned &status = Z->sample[s].status;
            if (status & VEK_PROTOTYPE) {
                status &= ~static_cast<unsigned>(VEK_PROTOTYPE);
            } else if (status & VEK_OUTLIER) {
                status &= ~static_cast<unsigned>(VEK_OUTLIER);
            }
        }
    }
    finalOutliers(verbose, nout);
    return graph.release();
}

vekKnnGraph *vekUnsupLearn2(vekDataSet *Z, vekKnnGraphCutFun cut, int iterations, bool verbose, float kmax_perc) {
    const char *fn = "vekUnsupLearn2";
    requireLearningInputs(Z, cut, fn);
    requireFiniteFeatures(Z, fn);
    KnnGraphPtr graph;
    int nout = 0;
    for (int iter = 1;; iter++) {
        nout = learningRound(graph, Z, kmax_perc, iter, verbose, [&](vekKnnGraph *g) {
            vekFastUnsupTrain(g, cut);
            return vekUnsupClassify(g, Z);
        });
        if (iter >= iterations || !(static_cast<double>(nout) > 0.05 * Z->ntrainsamples)) break;

        // The outlier set holds every sample marked VEK_OUTLIER, also marks this run did not make.
        std::vector<int> from;
        for (int s = 0; s < Z->nsamples; s++) {
            if (Z->sample[s].status & VEK_OUTLIER) from.push_back(s);
        }
        const int nO = static_cast<int>(from.size());
        DataSetPtr O(vekCreateDataSet(nO, Z->nfeats));
        O->vekArcWeight = Z->vekArcWeight;
        std::copy_n(Z->alpha, Z->nfeats, O->alpha);
        for (int i = 0; i < nO; i++) vekCopySample(&Z->sample[from[i]], &O->sample[i], Z->nfeats, true);
        if (verbose) std::printf("Created a new outlier dataset with %d samples\n", nO);
        graph.reset();
        for (int i = 0; i < nO; i++) O->sample[i].status = VEK_TRAIN;
        O->ntrainsamples = nO;
        const int kO = kmaxOf(nO, 0.1f);
        if (verbose) std::printf("The k-max of the outlier dataset is %d\n", kO);
        // A single outlier has no neighbour to make a graph with: it is a group of its own.
        if (nO > 1) {
            KnnGraphPtr og(vekCreateKnnGraph(O.get(), kO));
            vekUnsupTrain(og.get(), cut);
        } else {
            O->sample[0].group = 1;
            O->ngroups = 1;
        }
        const int ngroups = O->ngroups;
        if (verbose) std::printf("The outlier dataset was clustered in %d groups\n", ngroups);
        std::vector<int> count(static_cast<std::size_t>(ngroups) + 1, 0);
        for (int i = 0; i < nO; i++) count[static_cast<std::size_t>(O->sample[i].group)]++;
        std::vector<char> trueOutliers(static_cast<std::size_t>(ngroups) + 1, 0);
        for (int g = 1; g <= ngroups; g++) {
            trueOutliers[g] = static_cast<double>(nO / ngroups) * 0.5 > count[g];
            if (!verbose) continue;
            if (trueOutliers[g]) {
                std::printf("Cluster %d is composed by %d true positive outliers and aren't added to the training set\n",
                            g - 1, count[g]);
            } else {
                std::printf("Cluster %d with %d samples are false positive outliers and will be added to the training "
                            "set\n",
                            g - 1, count[g]);
            }
        }
        for (int i = 0; i < nO; i++) {
            vekSample &s = Z->sample[from[i]];
            if (trueOutliers[O->sample[i].group]) {
                s.status = VEK_TEST;
            } else {
                s.status = VEK_TRAIN;
                Z->ntrainsamples++;
            }
        }
    }
    finalOutliers(verbose, nout);
    return graph.release();
}

} // extern "C"
