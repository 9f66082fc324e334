// The sample-distance accessor of the graph classifiers and its lane kernels.
#include "classification/detail/distance.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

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

// Squares without weights: with every weight 1 the weighted sum's product by its weight is exact,
// so these lanes give the weighted lanes' values bit for bit with one multiplication fewer a term.
struct PlainSquares {
    static constexpr bool kWeighted = false, kReverse = false, kVector = true;
    template <typename T>
    static void add(T &acc, const T &a, const T &b, const T &) {
        const T d = a - b;
        acc = acc + d * d;
    }
};
struct PlainD1 {
    using Sum = PlainSquares;
    static float finish(float s) { return dist::D1::finish(s); }
};
VEK_PANEL_KERNEL(lanesPlain1, PlainD1, false)
VEK_PANEL_KERNEL(lanesFirstPlain1, PlainD1, true)
#undef VEK_PANEL_KERNEL

using Lanes8 = dist::Lanes8;
using Ints8 = int __attribute__((vector_size(32)));

inline float smallest(Lanes8 m) {
    float lanes[8];
    std::memcpy(lanes, &m, sizeof lanes);
    float s = lanes[0];
    for (int l = 1; l < 8; l++) s = lanes[l] < s ? lanes[l] : s;
    return s;
}

// Each of eight lanes l keeps, over the nodes it sees (l, l + 8, l + 16, ...: every eighth node,
// in order), the first smallest offer m1 with its node and label, and m2, the smallest offer of a
// label other than that one: a new smallest offer of another label hands the old smallest down to
// m2, one of the same label leaves m2 as it is. The lanes are merged at the end: the first
// smallest over all lanes is the smallest m1 of the lowest node, and the smallest offer of a label
// other than its label L is, per lane, m1 when the lane's label is not L, else m2. Comparisons are
// those of the node-by-node scans (a < b keeps a), and no offer is NaN, so the values are theirs
// whatever the order of the lanes.
//
// The scan stops before a panel whose first cost is not below the current smallest offer (of
// another label, when asked for; min over lanes of m2 bounds that from above): every later node
// offers at least its cost.
template <typename D, bool kOther>
[[gnu::always_inline]] inline Offers scanOffers(const float *a8, const float *panels, const float *alpha8, int nf,
                                                const float *costs, const int *labels, int npanels) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const Lanes8 inf = {kInf, kInf, kInf, kInf, kInf, kInf, kInf, kInf};
    const Ints8 iota = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::size_t block = kLanes * static_cast<std::size_t>(nf);
    Lanes8 m1 = inf, m2 = inf;
    Ints8 l1 = {}, at = {};
    for (int p = 0; p < npanels; p++) {
        const std::size_t first = static_cast<std::size_t>(p) * kLanes;
        if (p > 0 && !(costs[first] < smallest(kOther ? m2 : m1))) break;
        float d[kLanes];
        dist::lanes<D, true>(a8, panels + static_cast<std::size_t>(p) * block, alpha8, nf, d);
        for (int v = 0; v < kLanes / 8; v++) {
            Lanes8 pv, e;
            Ints8 lv;
            std::memcpy(&pv, costs + first + 8 * v, sizeof pv);
            std::memcpy(&e, d + 8 * v, sizeof e);
            std::memcpy(&lv, labels + first + 8 * v, sizeof lv);
            e = pv < e ? e : pv; // std::max(cost, distance)
            const Ints8 node = iota + static_cast<int>(first + 8 * v);
            if (p == 0 && v == 0) {
                m1 = e;
                l1 = lv;
                at = node;
                continue;
            }
            const Ints8 below = e < m1;
            if constexpr (kOther) {
                const Ints8 apart = lv != l1;
                const Lanes8 lower = e < m2 ? e : m2;
                m2 = below ? (apart ? m1 : m2) : (apart ? lower : m2);
            }
            m1 = below ? e : m1;
            l1 = below ? lv : l1;
            at = below ? node : at;
        }
    }
    float b1[8], b2[8];
    int bl[8], bat[8];
    std::memcpy(b1, &m1, sizeof b1);
    std::memcpy(b2, &m2, sizeof b2);
    std::memcpy(bl, &l1, sizeof bl);
    std::memcpy(bat, &at, sizeof bat);
    Offers out{kInf, INT_MAX, kInf};
    int label = 0;
    for (int l = 0; l < 8; l++) {
        if (b1[l] < out.best || (b1[l] == out.best && bat[l] < out.at)) {
            out.best = b1[l];
            out.at = bat[l];
            label = bl[l];
        }
    }
    if constexpr (kOther) {
        for (int l = 0; l < 8; l++) {
            const float o = bl[l] != label ? b1[l] : b2[l];
            out.other = o < out.other ? o : out.other;
        }
    }
    return out;
}

// Compiled as the panel kernels are (and, as this whole file, without errno: the roots vectorise).
#define VEK_OFFER_SCAN(NAME, D)                                                                                       \
    __attribute__((target_clones("avx2", "default"))) Offers NAME(                                                   \
        const float *a8, const float *panels, const float *alpha8, int nf, const float *costs, const int *labels,    \
        int npanels, bool other) {                                                                                    \
        return other ? scanOffers<D, true>(a8, panels, alpha8, nf, costs, labels, npanels)                           \
                     : scanOffers<D, false>(a8, panels, alpha8, nf, costs, labels, npanels);                         \
    }
VEK_OFFER_SCAN(offers1, dist::D1)
VEK_OFFER_SCAN(offers2, dist::D2)
VEK_OFFER_SCAN(offers5, dist::D5)
VEK_OFFER_SCAN(offers6, dist::D6)
VEK_OFFER_SCAN(offersPlain1, PlainD1)
#undef VEK_OFFER_SCAN

} // namespace

OfferScan offerScanOf(vekArcWeightFun f) {
    const struct {
        vekArcWeightFun f;
        OfferScan scan;
    } scans[] = {{vekDistance1, offers1}, {vekDistance2, offers2}, {vekDistance5, offers5}, {vekDistance6, offers6}};
    for (const auto &e : scans) {
        if (e.f == f) return e.scan;
    }
    return nullptr;
}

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
    if (panelFirst) offers_ = offerScanOf(f_);
    euclidean_ = f_ == vekDistance1 && std::all_of(rows->alpha, rows->alpha + std::max(nf_, 0), [](float w) { return w == 1.0f; });
    if (euclidean_) {
        kernel_ = panelFirst ? lanesFirstPlain1 : lanesPlain1;
        if (panelFirst) offers_ = offersPlain1;
    }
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
