// The kNN-graph file's info.json member, read over a small fixed data set of 6 samples. Any byte
// string either reads as a graph that classifies and trains without reading outside
// its arrays, or is refused; a graph that reads is written and read back unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "classification/detail/knnfile.hpp"
#include "fuzz/dataset_fuzz.hpp"
#include "fuzz/fuzz_support.hpp"
#include "vekClustering.h"

namespace {

bool sameGraph(const vekKnnGraph *a, const vekKnnGraph *b) {
    if (a->nnodes != b->nnodes || a->k != b->k || a->kmax != b->kmax) return false;
    for (int i = 0; i < a->nnodes; i++) {
        if (a->ordered_nodes[i] != b->ordered_nodes[i]) return false;
        const vekKnnNode &u = a->node[i], &v = b->node[i];
        if (u.root != v.root || u.sample != v.sample || u.pred != v.pred) return false;
        const vekAdjSet *p = u.adj, *q = v.adj;
        for (; p != nullptr && q != nullptr; p = p->next, q = q->next) {
            if (p->node != q->node) return false;
        }
        if (p != q) return false;
        const vekSet *s = u.adjplat, *t = v.adjplat;
        for (; s != nullptr && t != nullptr; s = s->next, t = t->next) {
            if (s->elem != t->elem) return false;
        }
        if (s != t) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vekDataSet *Z = vekCreateDataSet(6, 2);
    for (int i = 0; i < 6; i++) {
        Z->sample[i].feat[0] = static_cast<float>(i % 3);
        Z->sample[i].feat[1] = static_cast<float>(i / 3);
        Z->sample[i].status = VEK_TRAIN;
    }
    Z->ntrainsamples = 6;
    vek::fuzz::MemberDir dir;
    dir.write("info.json", data, size);
    const std::string info = std::string(dir.path()) + "/info.json";
    vekKnnGraph *g = nullptr;
    vek::fuzz::guarded([&] { g = vek::detail::knn::readGraphInfo(Z, info.c_str(), "fuzz.zip"); });
    if (g != nullptr) {
        vekDataSet *T = vekCopyDataSet(Z, true);
        vekUnsupClassify(g, T);
        vekDestroyDataSet(&T);
        // Through the writer and the reader again: the same graph (a radius or path weight that is
        // not finite is written as null, which reads as no number).
        bool finite = true;
        for (int i = 0; i < g->nnodes; i++)
            finite = finite && std::isfinite(g->node[i].maxarcw) && std::isfinite(g->node[i].predWeight);
        if (finite) {
            const std::string archive = std::string(dir.path()) + "/again.zip";
            vekKnnGraph *h = nullptr;
            vek::fuzz::guarded([&] {
                vekWriteKnnGraph(g, "%s", archive.c_str());
                h = vekReadKnnGraph("%s", archive.c_str());
            });
            if (h == nullptr || !sameGraph(g, h)) std::abort();
            vekDestroyDataSet(&h->Z);
            vekDestroyKnnGraph(&h);
        }
        // A graph read from a file trains.
        vekUnsupTrain(g, vekNormalizedCut);
        vekDestroyKnnGraph(&g);
    }
    vekDestroyDataSet(&Z);
    return 0;
}
