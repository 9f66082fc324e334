// The sample-distance accessor of the graph classifiers and its lane kernels.
#include "classification/detail/distance.hpp"

#include <algorithm>
#include <cstring>

#include "vekDialog.h"

namespace vek::detail::cpl {

namespace {

template <typename D, bool kPanelFirst>
[[gnu::always_inline]] inline void panelLanes(const float *a8, const float *panel, const float *alpha8, int n,
                                              float *out) {
    dist::lanes<D, kPanelFirst>(a8, panel, alpha8, n, out);
}

// Compiled also for AVX2 and chosen by the loader, as the table kernels are; AVX2 brings no fused
// multiply-add, so every lane rounds as the scalar function does.
#define VEK_PANEL_KERNEL(NAME, D, FIRST)                                                                              \
    __attribute__((target_clones("avx2", "default"))) void NAME(const float *a8, const float *panel,                 \
                                                                 const float *alpha8, int n, float *out) {           \
        panelLanes<D, FIRST>(a8, panel, alpha8, n, out);                                                             \
    }
VEK_PANEL_KERNEL(lanes1, dist::D1, false)
VEK_PANEL_KERNEL(lanes2, dist::D2, false)
VEK_PANEL_KERNEL(lanes5, dist::D5, false)
VEK_PANEL_KERNEL(lanes6, dist::D6, false)
VEK_PANEL_KERNEL(lanesFirst1, dist::D1, true)
VEK_PANEL_KERNEL(lanesFirst2, dist::D2, true)
VEK_PANEL_KERNEL(lanesFirst5, dist::D5, true)
VEK_PANEL_KERNEL(lanesFirst6, dist::D6, true)
#undef VEK_PANEL_KERNEL

} // namespace

PanelKernel panelKernelOf(vekArcWeightFun f, bool panelFirst) {
    const struct {
        vekArcWeightFun f;
        PanelKernel second, first;
    } kernels[] = {{vekDistance1, lanes1, lanesFirst1},
                   {vekDistance2, lanes2, lanesFirst2},
                   {vekDistance5, lanes5, lanesFirst5},
                   {vekDistance6, lanes6, lanesFirst6}};
    for (const auto &e : kernels) {
        if (e.f == f) return panelFirst ? e.first : e.second;
    }
    return nullptr;
}

void fillPanels(const vekDataSet *Z, const int *samples, int n, float *panels) {
    const std::size_t nf = static_cast<std::size_t>(Z->nfeats);
    const std::size_t block = kLanes * nf;
    for (int j = 0; j < n; j++) {
        float *p = panels + static_cast<std::size_t>(j / kLanes) * block + j % kLanes;
        const float *f = Z->sample[samples[j]].feat;
        for (std::size_t k = 0; k < nf; k++) p[k * kLanes] = f[k];
    }
    // The lanes past the last vector of the last panel.
    const int last = n % kLanes;
    if (last != 0) {
        float *p = panels + static_cast<std::size_t>(n / kLanes) * block;
        for (std::size_t k = 0; k < nf; k++) std::fill(p + k * kLanes + last, p + (k + 1) * kLanes, 0.0f);
    }
}

SampleDistance::SampleDistance(const vekDataSet *rows, const vekDataSet *cols, bool table, bool panelFirst,
                               const char *function, vekArcWeightFun fallback)
    : rows_(rows), cols_(cols), nf_(rows->nfeats) {
    if (table && vekDist != nullptr) {
        table_ = vekDist->distance_table;
        tableRows_ = vekDist->nrows;
        tableCols_ = vekDist->ncols;
        return;
    }
    f_ = rows->vekArcWeight != nullptr ? rows->vekArcWeight : fallback;
    if (f_ == nullptr) vekError("Arc weight function must be defined", function);
    // Checked here: the function would report it from inside a parallel loop.
    if (f_ == vekDistance7 && nf_ > 0 && vekMinkowski == nullptr) vekError("Minkowski table is not set", "vekDistance7");
    kernel_ = panelKernelOf(f_, panelFirst);
    if (kernel_ != nullptr) {
        alpha8_.reset(allocArray<float>(8 * static_cast<std::size_t>(std::max(nf_, 0)), function));
        dist::spread(rows->alpha, nf_, alpha8_.get());
    }
}

SampleDistance::SampleDistance(const vekDataSet *rows, const vekDataSet *cols, const vekDistanceTable *own)
    : rows_(rows), cols_(cols), table_(own->distance_table), tableRows_(own->nrows), tableCols_(own->ncols),
      nf_(rows->nfeats) {}

void SampleDistance::requireCovers(int maxRow, int maxCol, const char *function) const {
    if (table_ == nullptr) return;
    if (maxRow >= tableRows_ || maxCol >= tableCols_)
        vekError("Distance table of %d x %d does not hold the distance between samples %d and %d", function,
                 tableRows_, tableCols_, maxRow, maxCol);
}

} // namespace vek::detail::cpl
