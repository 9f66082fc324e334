// Distances between samples for the graph classifiers and spanning trees: one accessor over the
// three places a distance comes from, the installed table vekDist read by sample index, the lane
// kernels of the data-set tables (which give the distance function's value bit for bit, many pairs
// at a time), or the data set's function pointer; with the checks that must run on the caller's
// thread before any parallel loop reads a distance.
#pragma once

#include <cstddef>

#include "core/detail/memory.hpp"
#include "dataset/detail/distances.hpp"
#include "vekDataSet.h"

namespace vek::detail::cpl {

inline constexpr int kLanes = dist::kLanes;

// distance(a, lane l) for the kLanes lanes of a panel, or distance(lane l, a) for a panel-first
// kernel; a and the weights spread (dist::spread), n features.
using PanelKernel = void (*)(const float *a8, const float *panel, const float *alpha8, int n, float *out);

// The lane kernel of a numbered distance that has one, else null (pairs then go through the
// function).
PanelKernel panelKernelOf(vekArcWeightFun f, bool panelFirst);

// What the nodes of a trained forest offer one sample. Node j (in the forest's order: features in
// panels, cost costs[j], label labels[j]) offers max(costs[j], d(node j, sample)), where d is the
// lane kernel of panel-first lanes (the nodes are the distance's first argument).
struct Offers {
    float best;  // the smallest offer
    int at;      // the first node in order that makes it
    float other; // the smallest offer of a node whose label is not labels[at]; +inf when none is
                 // (or when not asked for)
};

// The offers of the nodes of npanels whole panels to the sample spread in a8, with nf features
// and the weights alpha8 spread. The costs never decrease along the order and hold no NaN; the
// lanes past the last node cost +inf. Panels are read only as long as they can change the result:
// a node never offers less than its cost. `other` asks for Offers::other.
using OfferScan = Offers (*)(const float *a8, const float *panels, const float *alpha8, int nf, const float *costs,
                             const int *labels, int npanels, bool other);

// The offer scan of a numbered distance that has a lane kernel, else null.
OfferScan offerScanOf(vekArcWeightFun f);

// Floats of the panels holding n vectors of nf features: whole panels of kLanes lanes.
inline std::size_t panelFloats(int n, int nf) {
    return static_cast<std::size_t>((n + kLanes - 1) / kLanes) * kLanes * static_cast<std::size_t>(nf);
}

// Writes the features of samples[0..n) of Z into panels, feature-major (feature k of vector j at
// panels[(j / kLanes) * kLanes * nf + k * kLanes + j % kLanes]), zero in the lanes past n of the
// last panel.
void fillPanels(const vekDataSet *Z, const int *samples, int n, float *panels);

// d(s, t) for sample s of `rows` (the first argument of the distance function) and sample t of
// `cols` (the same set in training). With `table` and a table installed, the entry [s][t] of
// vekDist; otherwise rows' distance function (`fallback` when rows has none) with its weights and
// nfeats, through the lane kernel when there is one (`panelFirst` when the lanes hold the rows'
// samples).
class SampleDistance {
  public:
    SampleDistance(const vekDataSet *rows, const vekDataSet *cols, bool table, bool panelFirst, const char *function,
                   vekArcWeightFun fallback = nullptr);
    // d(s, t) read from a table of the caller's own (never the installed one), by sample index.
    SampleDistance(const vekDataSet *rows, const vekDataSet *cols, const vekDistanceTable *own);

    bool fromTable() const { return table_ != nullptr; }
    PanelKernel kernel() const { return kernel_; }
    // The offer scan of the distance, for panel-first lanes only; null otherwise.
    OfferScan offerScan() const { return offers_; }
    const float *alpha8() const { return alpha8_.get(); }
    int nfeats() const { return nf_; }
    // Whether d is the unweighted Euclidean distance of the rows' features (vekDistance1 with every
    // weight 1), as the screen of screen.hpp bounds it.
    bool euclidean() const { return euclidean_; }

    float operator()(int s, int t) const {
        if (table_ != nullptr) return table_[s][t];
        return f_(rows_->sample[s].feat, cols_->sample[t].feat, rows_->alpha, nf_);
    }
    // d(s, v) for a vector v of nfeats features that belongs to no data set (never from a table).
    float toVector(int s, float *v) const { return f_(rows_->sample[s].feat, v, rows_->alpha, nf_); }

    // The features of sample s of the rows (of t of the columns) spread for the lane kernel.
    void spreadRow(int s, float *a8) const { dist::spread(rows_->sample[s].feat, nf_, a8); }
    void spreadCol(int t, float *a8) const { dist::spread(cols_->sample[t].feat, nf_, a8); }

    // Stops, naming `function`, unless the table read holds row maxRow and column maxCol (the
    // largest sample indices that will be read); nothing without a table.
    void requireCovers(int maxRow, int maxCol, const char *function) const;

  private:
    const vekDataSet *rows_;
    const vekDataSet *cols_;
    float *const *table_ = nullptr;
    int tableRows_ = 0, tableCols_ = 0;
    vekArcWeightFun f_ = nullptr;
    int nf_;
    PanelKernel kernel_ = nullptr;
    OfferScan offers_ = nullptr;
    Buffer<float> alpha8_;
    bool euclidean_ = false;
};

// The distances from the vectors in panels (position i of the panels' order) to one sample spread
// in a8, through the lane kernel a panel at a time, as a scan in that order reaches it.
struct PanelDistances {
    const SampleDistance &dist;
    const float *panels;
    const float *a8;
    float out[kLanes];
    int current = -1;
    float operator()(int i) {
        const int p = i / kLanes;
        if (p != current) {
            dist.kernel()(a8, panels + static_cast<std::size_t>(p) * kLanes * dist.nfeats(), dist.alpha8(),
                          dist.nfeats(), out);
            current = p;
        }
        return out[i % kLanes];
    }
};

} // namespace vek::detail::cpl
