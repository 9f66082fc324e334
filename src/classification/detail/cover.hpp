// The scan that classifies a sample by the clusters of a kNN graph: the nodes in the order the
// clustering conquered them, the first whose radius covers the sample deciding, the nearest one
// remembered for the samples no node covers. Written once for the four unsupervised classifiers
// and the one-class classifier, which differ only in the radii and in what they write.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "classification/detail/distance.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "vekClustering.h"
#include "vekDialog.h"

namespace vek::detail::knn {

// Where the scan of one sample ended: the position in ordered_nodes of the first covering node
// (-1 when none covers) at distance d, and the nearest node met before it (first on ties) at dmin.
struct Cover {
    int pos = -1;
    float d = 0.0f;
    int nearest = -1;
    float dmin = FLT_MAX;
};

// The nodes in ordered_nodes order with their samples and, for the lane kernel, their features in
// panels in that order.
class CoverScan {
  public:
    CoverScan(const vekKnnGraph *g, const vekDataSet *Ztest, const char *fn)
        : g_(g), Ztest_(Ztest), dist_(g->Z, Ztest, true, true, fn), n_(g->nnodes),
          nodes_(allocUninitializedArray<int>(static_cast<std::size_t>(n_), fn)),
          samples_(allocUninitializedArray<int>(static_cast<std::size_t>(n_), fn)),
          spread_(8 * static_cast<std::size_t>(std::max(g->Z->nfeats, 0))) {
        int largest = 0;
        for (int i = 0; i < n_; i++) {
            nodes_[i] = g->ordered_nodes[i];
            samples_[i] = g->node[nodes_[i]].sample;
            largest = std::max(largest, samples_[i]);
        }
        dist_.requireCovers(largest, std::max(Ztest->nsamples - 1, 0), fn);
        if (dist_.kernel() != nullptr) {
            panels_.reset(allocUninitializedArray<float>(cpl::panelFloats(n_, dist_.nfeats()), fn));
            cpl::fillPanels(g->Z, samples_.get(), n_, panels_.get());
        }
    }

    int node(int pos) const { return nodes_[pos]; }
    int sample(int pos) const { return samples_[pos]; }

    // Calls f(t, cover) for every sample t of Ztest that `take(t)` accepts, in parallel when
    // `parallel`, each worker writing only its own samples; radius[pos] is the radius of the node
    // at position pos of the order.
    template <typename R, typename Take, typename F>
    void forEach(bool parallel, const R *radius, Take &&take, F &&f, const char *fn) const {
        const int nsamples = Ztest_->nsamples;
        const long long work = static_cast<long long>(nsamples) * n_ * std::max(dist_.nfeats(), 1);
        const int nt = parallel ? threadsFor(work) : 1;
        Buffer<float> a8s(allocUninitializedArray<float>(spread_ * static_cast<std::size_t>(nt) + 1, fn));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
        for (int t = 0; t < nsamples; t++) {
            if (!take(t)) continue;
            if (panels_) {
                float *a8 = a8s.get() + spread_ * static_cast<std::size_t>(omp_get_thread_num());
                dist_.spreadCol(t, a8);
                f(t, scan(radius, cpl::PanelDistances{dist_, panels_.get(), a8, {}}));
            } else {
                f(t, scan(radius, [&](int pos) { return dist_(samples_[pos], t); }));
            }
        }
    }

  private:
    template <typename R, typename D>
    Cover scan(const R *radius, D &&d) const {
        Cover c;
        for (int pos = 0; pos < n_; pos++) {
            const float di = d(pos);
            if (static_cast<R>(di) <= radius[pos]) {
                c.pos = pos;
                c.d = di;
                return c;
            }
            // A distance that compares with nothing still leaves a nearest node to fall back on.
            if (c.nearest < 0 || di < c.dmin) {
                c.nearest = pos;
                c.dmin = di;
            }
        }
        return c;
    }

    const vekKnnGraph *g_;
    const vekDataSet *Ztest_;
    cpl::SampleDistance dist_;
    int n_;
    Buffer<int> nodes_, samples_;
    Buffer<float> panels_;
    std::size_t spread_;
};

// exp(-d / width) with the limits of a width of 0 (every k-th arc weighing 0): 1 at d = 0 and 0
// beyond, where the quotient would give NaN.
inline double gaussianFactor(float d, double width) {
    if (width == 0.0) return d == 0.0f ? 1.0 : 0.0;
    return std::exp(-static_cast<double>(d) / width);
}

} // namespace vek::detail::knn
