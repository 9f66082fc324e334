// The scan that classifies a sample by the clusters of a kNN graph: the nodes in the order the
// clustering conquered them, the first whose radius covers the sample deciding, the nearest one
// remembered for the samples no node covers. Written once for the four unsupervised classifiers
// and the one-class classifier, which differ only in the radii and in what they write.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "classification/detail/distance.hpp"
#include "core/detail/blas.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/screen.hpp"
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
//
// Under the Euclidean distance the scan is screened (screen.hpp): blocks of samples against tiles
// of the nodes, in order, by one matrix product each, the tiles growing from a short first one, so
// that samples covered early stop early. The distance function measures a node only where the
// screen cannot rule out that it covers the sample, or that it is the nearest node so far (its
// lower bound does not exceed the least upper bound up to it). The first node that covers is
// then the scan's, and the nearest node before it the scan's too: that node's lower bound lies
// below every earlier upper bound, and a node ruled out lies farther than another by more than
// any rounding of the root.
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
        const int nf = dist_.nfeats();
        if (dist_.euclidean() && nf > screen::kPlainScanFeatures && n_ > 0) {
            const std::size_t nfz = static_cast<std::size_t>(nf);
            block_.reset(allocUninitializedArray<float>(static_cast<std::size_t>(n_) * nfz, fn));
            for (int pos = 0; pos < n_; pos++)
                std::memcpy(block_.get() + pos * nfz, g->Z->sample[samples_[pos]].feat, sizeof(float) * nfz);
            const Buffer<float> sq = screen::squaredNorms(block_.get(), n_, nf, fn);
            if (std::all_of(sq.get(), sq.get() + n_, screen::screenable)) {
                columns_ = screen::Columns(sq.get(), n_, nf, fn);
            } else {
                block_.reset();
            }
        }
    }

    int node(int pos) const { return nodes_[pos]; }
    int sample(int pos) const { return samples_[pos]; }

    // Calls f(t, cover) for every sample t of Ztest that `take(t)` accepts, in parallel when
    // `parallel`, each worker writing only its own samples; radius[pos] is the radius of the node
    // at position pos of the order.
    template <typename R, typename Take, typename F>
    void forEach(bool parallel, const R *radius, Take &&take, F &&f, const char *fn) const {
        if (block_) {
            forEachScreened(parallel, radius, take, f, fn);
            return;
        }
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
    static constexpr int kRows = 128;       // samples screened together
    static constexpr int kFirstTile = 256;  // nodes of the first tile; each next one is twice as long
    static constexpr int kLargestTile = 2048;

    // A bound beyond which a squared distance is sure to leave the root above the radius r: r^2 with
    // a margin far above the rounding of the root and of the square.
    template <typename R>
    static float reachOf(R r) {
        const double rr = static_cast<double>(r);
        return static_cast<float>(rr * rr * (1.0 + 0x1p-18));
    }

    // What the screened scan of one sample keeps between tiles.
    struct State {
        Cover c;
        float least = std::numeric_limits<float>::infinity(); // least upper bound so far
        bool done = false;
    };

    template <typename R, typename Take, typename F>
    void forEachScreened(bool parallel, const R *radius, Take &take, F &f, const char *fn) const {
        const int nsamples = Ztest_->nsamples;
        const int nf = dist_.nfeats();
        const std::size_t nfz = static_cast<std::size_t>(nf);
        Buffer<int> tests(allocUninitializedArray<int>(static_cast<std::size_t>(std::max(nsamples, 1)), fn));
        int ntests = 0;
        for (int t = 0; t < nsamples; t++) {
            if (take(t)) tests[ntests++] = t;
        }
        Buffer<float> reach(allocUninitializedArray<float>(static_cast<std::size_t>(n_), fn));
        for (int pos = 0; pos < n_; pos++) reach[pos] = reachOf(radius[pos]);
        const int nblocks = (ntests + kRows - 1) / kRows;
        const long long work = static_cast<long long>(ntests) * n_ * std::max(nf, 1);
        const int nt = std::max(1, std::min(nblocks, parallel ? threadsFor(work) : 1));
        const std::size_t tile = static_cast<std::size_t>(std::min(n_, kLargestTile));
        const std::size_t perRows = static_cast<std::size_t>(kRows);
        Buffer<float> rowsOf(allocUninitializedArray<float>(perRows * nfz * static_cast<std::size_t>(nt), fn));
        Buffer<float> sqxOf(allocUninitializedArray<float>(perRows * static_cast<std::size_t>(nt), fn));
        Buffer<float> pOf(allocUninitializedArray<float>(perRows * tile * static_cast<std::size_t>(nt), fn));
        Buffer<int> activeOf(allocUninitializedArray<int>(perRows * static_cast<std::size_t>(nt), fn));
        Buffer<int> candOf(allocUninitializedArray<int>(tile * static_cast<std::size_t>(nt), fn));
        Buffer<State> stateOf(allocUninitializedArray<State>(perRows * static_cast<std::size_t>(nt), fn));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
        for (int b = 0; b < nblocks; b++) {
            const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
            float *rows = rowsOf.get() + perRows * nfz * me;
            float *sqx = sqxOf.get() + perRows * me;
            float *P = pOf.get() + perRows * tile * me;
            int *active = activeOf.get() + perRows * me;
            int *cand = candOf.get() + tile * me;
            State *state = stateOf.get() + perRows * me;
            const int first = b * kRows, count = std::min(kRows, ntests - first);
            int nactive = 0;
            for (int r = 0; r < count; r++) {
                const int t = tests[first + r];
                const float *x = Ztest_->sample[t].feat;
                float s = 0.0f;
                for (int j = 0; j < nf; j++) s += x[j] * x[j];
                sqx[r] = s;
                state[r] = State{};
                if (screen::screenable(s)) {
                    active[nactive++] = r;
                } else {
                    state[r].done = true;
                    state[r].c = scan(radius, [&](int pos) { return dist_(samples_[pos], t); });
                }
            }
            int width = kFirstTile;
            for (int from = 0; from < n_ && nactive > 0; from += width, width = std::min(2 * width, kLargestTile)) {
                const int m = std::min(width, n_ - from);
                for (int a = 0; a < nactive; a++)
                    std::memcpy(rows + a * nfz, Ztest_->sample[tests[first + active[a]]].feat, sizeof(float) * nfz);
                screen::products(rows, nactive, nf, block_.get() + from * nfz, nfz, m, P, static_cast<std::size_t>(m));
                int still = 0;
                for (int a = 0; a < nactive; a++) {
                    const int r = active[a];
                    const screen::Row row(columns_, sqx[r], from, P + static_cast<std::size_t>(a) * m, m);
                    scanTile(row, radius, reach.get(), from, tests[first + r], cand, state[r]);
                    if (!state[r].done) active[still++] = r;
                }
                nactive = still;
            }
            for (int r = 0; r < count; r++) f(tests[first + r], state[r].c);
        }
    }

    // The nodes [from, from + row.m) of the order for sample t: those the screen cannot rule out
    // are measured in order, the least upper bound following along.
    template <typename R>
    void scanTile(const screen::Row &row, const R *radius, const float *reach, int from, int t, int *cand,
                  State &st) const {
        const int ncand = screen::reachable(row, st.least, reach + from, cand);
        Cover &c = st.c;
        for (int i = 0; i < ncand; i++) {
            const int j = cand[i], pos = from + j;
            st.least = std::min(st.least, row.upOf(j));
            const float lo = row.loOf(j);
            if (lo > st.least && lo > reach[pos]) continue;
            const float di = dist_(samples_[pos], t);
            if (static_cast<R>(di) <= radius[pos]) {
                c.pos = pos;
                c.d = di;
                st.done = true;
                return;
            }
            if (c.nearest < 0 || di < c.dmin) {
                c.nearest = pos;
                c.dmin = di;
            }
        }
    }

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
    Buffer<float> block_; // the nodes' features in order, row-major, when the scan is screened
    screen::Columns columns_;
};

// exp(-d / width) with the limits of a width of 0 (every k-th arc weighing 0): 1 at d = 0 and 0
// beyond, where the quotient would give NaN.
inline double gaussianFactor(float d, double width) {
    if (width == 0.0) return d == 0.0f ? 1.0 : 0.0;
    return std::exp(-static_cast<double>(d) / width);
}

} // namespace vek::detail::knn
