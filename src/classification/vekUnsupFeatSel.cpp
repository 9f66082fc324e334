// Unsupervised feature weighting: the weights of a data set's distance that minimise the normalised
// cut of its clustering, found by a multiscale search with the clustering as fitness.
#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <memory>

#include "classification/detail/knngraph.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "vekClustering.h"
#include "vekDialog.h"
#include "vekMSPS.h"

namespace {

using namespace vek::detail;

// Into [0, 1]; NaN as 0.
inline float unitClamped(float w) {
    if (!(w > 0.0f)) return 0.0f;
    return w < 1.0f ? w : 1.0f;
}

bool everyArcWeighsZero(const vekKnnGraph *g) {
    for (int i = 0; i < g->nnodes; i++) {
        for (const vekAdjSet *a = g->node[i].adj; a != nullptr; a = a->next) {
            if (a->arcw != 0.0f) return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

vekUnsupFeatSelProb *vekCreateUnsupFeatSelProb(vekDataSet *Z, int kmax) {
    const char *fn = "vekCreateUnsupFeatSelProb";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    auto *prob = allocArray<vekUnsupFeatSelProb>(1, fn);
    prob->Z = Z;
    prob->kmax = kmax;
    vekSelectUnsupTrainSamples(Z, 100, 1.0f);
    return prob;
}

void vekDestroyUnsupFeatSelProb(vekUnsupFeatSelProb **prob) {
    if (prob == nullptr || *prob == nullptr) return;
    std::free(*prob);
    *prob = nullptr;
}

void vekUnsupFeatSelecMSDeltas(vekMSPS *msps, float factor) {
    const char *fn = "vekUnsupFeatSelecMSDeltas";
    requireArg(msps, "MSPS", fn);
    requireArg(msps->displacement, "Displacement matrix", fn);
    vekMatrix *D = msps->displacement;
    for (int p = 0; p < msps->n && p < D->ncols; p++) {
        float step = 0.005f;
        for (int s = 0; s < msps->m && s < D->nrows; s++) {
            D->val[static_cast<std::size_t>(s) * D->ncols + p] = step;
            step *= factor;
        }
    }
}

float vekUnsupFeatSelecMSPSFitness(void *prob, float *theta) {
    const char *fn = "vekUnsupFeatSelecMSPSFitness";
    requireArg(prob, "Problem", fn);
    requireArg(theta, "Parameter vector", fn);
    auto *P = static_cast<vekUnsupFeatSelProb *>(prob);
    vekDataSet *Z = P->Z;
    requireDataSet(Z, fn);
    for (int i = 0; i < Z->nfeats; i++) {
        theta[i] = unitClamped(theta[i]);
        Z->alpha[i] = theta[i];
    }
    KnnGraphPtr g(vekCreateKnnGraph(Z, P->kmax));
    // Weights that erase every difference between neighbours would score the empty cut of a
    // clustering that separates nothing: never a better candidate.
    if (everyArcWeighsZero(g.get())) return FLT_MAX;
    vekUnsupTrain(g.get(), vekNormalizedCut);
    return vekNormalizedCut(g.get());
}

void vekUnsupFeatSelecByMSPS(vekDataSet *Z, int kmax) {
    const char *fn = "vekUnsupFeatSelecByMSPS";
    requireDataSet(Z, fn);
    requireFiniteFeatures(Z, fn);
    Owned<vekUnsupFeatSelProb, vekDestroyUnsupFeatSelProb> prob(vekCreateUnsupFeatSelProb(Z, kmax));
    Owned<vekMSPS, vekDestroyMSPS> msps(vekCreateMSPS(Z->nfeats, 3, vekUnsupFeatSelecMSPSFitness, prob.get()));
    // The search starts from Z's weights as the fitness will read them.
    for (int i = 0; i < Z->nfeats; i++) msps->params[i] = unitClamped(Z->alpha[i]);
    vekUnsupFeatSelecMSDeltas(msps.get(), 3.0f);
    vekMSPSMin(msps.get());
    prob.reset();
    for (int i = 0; i < Z->nfeats; i++) {
        msps->params[i] = unitClamped(msps->params[i]);
        Z->alpha[i] = msps->params[i];
    }
}

} // extern "C"
