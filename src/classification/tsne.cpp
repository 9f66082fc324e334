// The t-SNE engine (include/tsne.h): affinities calibrated to a perplexity, exact or Barnes-Hut
// gradients, and the optimiser's loop.
#include "tsne.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "classification/detail/sptree.hpp"
#include "classification/detail/tsne.hpp"
#include "classification/detail/tsne_alloc.hpp"
#include "classification/detail/vptree.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/omp.hpp"

namespace vek::detail::tsne {

namespace {

constexpr double kHuge = 1.7976931348623157e308;
constexpr double kExaggeration = 12.0;

inline std::size_t at(int row, int ncols, int col) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(ncols) + static_cast<std::size_t>(col);
}

inline int signOf(double x) { return x == 0.0 ? 0 : (x < 0.0 ? -1 : 1); }

// Runs a body that may meet a failed allocation in the standard containers; the engine reports it
// as it reports its own.
template <typename F>
auto guarded(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        fail(kAllocFailed);
    }
}

} // namespace

void calibrate(const double *d, int n, int self, double perplexity, double *p) {
    constexpr double kTolerance = 1e-5;
    double beta = 1.0, minBeta = -kHuge, maxBeta = kHuge;
    double sumP = kMinNormal;
    const double target = std::log(perplexity);
    for (int tries = 0; tries < 200; tries++) {
        for (int m = 0; m < n; m++) p[m] = std::exp(-beta * d[m]);
        if (self >= 0) p[self] = kMinNormal;
        sumP = kMinNormal;
        for (int m = 0; m < n; m++) sumP += p[m];
        double H = 0.0;
        for (int m = 0; m < n; m++) H += beta * (d[m] * p[m]);
        H = H / sumP + std::log(sumP);
        const double Hdiff = H - target;
        if (Hdiff < kTolerance && -Hdiff < kTolerance) break;
        if (Hdiff > 0) {
            minBeta = beta;
            beta = (maxBeta == kHuge || maxBeta == -kHuge) ? beta * 2.0 : (beta + maxBeta) / 2.0;
        } else {
            maxBeta = beta;
            beta = (minBeta == -kHuge || minBeta == kHuge) ? beta / 2.0 : (beta + minBeta) / 2.0;
        }
    }
    for (int m = 0; m < n; m++) p[m] /= sumP;
}

void squaredDistances(const double *X, int N, int D, double *DD) {
    for (int n = 0; n < N; n++) {
        const double *xn = X + at(n, D, 0);
        DD[at(n, N, n)] = 0.0;
        for (int m = n + 1; m < N; m++) {
            const double *xm = X + at(m, D, 0);
            double dd = 0.0;
            for (int d = 0; d < D; d++) {
                const double t = xn[d] - xm[d];
                dd += t * t;
            }
            DD[at(n, N, m)] = dd;
            DD[at(m, N, n)] = dd;
        }
    }
}

void exactGradient(const double *P, const double *Y, int N, int D, double *dC, double *DD, double *Q,
                   double *error) {
    squaredDistances(Y, N, D, DD);
    double sumQ = 0.0;
    for (int n = 0; n < N; n++) {
        for (int m = 0; m < N; m++) {
            if (m == n) continue;
            const double q = 1.0 / (1.0 + DD[at(n, N, m)]);
            Q[at(n, N, m)] = q;
            sumQ += q;
        }
    }
    std::fill(dC, dC + at(N, D, 0), 0.0);
    for (int n = 0; n < N; n++) {
        double *g = dC + at(n, D, 0);
        const double *yn = Y + at(n, D, 0);
        for (int m = 0; m < N; m++) {
            if (m == n) continue;
            const double q = Q[at(n, N, m)];
            const double mult = (P[at(n, N, m)] - q / sumQ) * q;
            const double *ym = Y + at(m, D, 0);
            for (int d = 0; d < D; d++) g[d] += mult * (yn[d] - ym[d]);
        }
    }
    if (error == nullptr) return;
    // The error at this Y from the same similarities. Its normalisation adds the floor kMinNormal to
    // the same sum, taken in the same order (exactError's). P and Q are symmetric to the last bit
    // here (P made so by the engine, Q from mirrored distances), so each pair's term is counted
    // twice from one logarithm.
    const double total = kMinNormal + sumQ;
    double C = 0.0;
    for (int n = 0; n < N; n++) {
        const double p = P[at(n, N, n)];
        C += p * std::log((p + kLogGuard) / (kMinNormal / total + kLogGuard));
    }
    double half = 0.0;
    for (int n = 0; n < N; n++) {
        for (int m = n + 1; m < N; m++) {
            const double p = P[at(n, N, m)];
            half += p * std::log((p + kLogGuard) / (Q[at(n, N, m)] / total + kLogGuard));
        }
    }
    *error = C + 2.0 * half;
}

double exactError(const double *P, const double *Y, int N, int D, double *DD, double *Q) {
    squaredDistances(Y, N, D, DD);
    double sumQ = kMinNormal;
    for (int n = 0; n < N; n++) {
        for (int m = 0; m < N; m++) {
            if (m == n) {
                Q[at(n, N, m)] = kMinNormal;
            } else {
                Q[at(n, N, m)] = 1.0 / (1.0 + DD[at(n, N, m)]);
                sumQ += Q[at(n, N, m)];
            }
        }
    }
    double C = 0.0;
    const std::size_t NN = at(N, N, 0);
    for (std::size_t i = 0; i < NN; i++) {
        const double q = Q[i] / sumQ;
        C += P[i] * std::log((P[i] + kLogGuard) / (q + kLogGuard));
    }
    return C;
}

namespace {

// Points (and their rows of affinities) per step of the parallel loops, some 50 us of work: each
// step computes its points' forces and error terms as one thread would and keeps its shares of the
// normalisation in order, and the calling thread then adds the steps' shares in step order, so
// that every sum is taken in point or entry order whatever the thread count. The threads meet
// once per force computation (twice with the error): a thread that waited for its turn step by
// step would stall the others whenever the system deschedules it.
constexpr unsigned kStep = 64;

// The shares of the normalisation of one step, in order. Grown with realloc inside the parallel
// loops, where a failure is only noted: no exception leaves them.
class Shares {
  public:
    Shares() = default;
    Shares(const Shares &) = delete;
    Shares &operator=(const Shares &) = delete;
    Shares(Shares &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(other.size_), capacity_(other.capacity_),
          failed_(other.failed_) {}
    ~Shares() { std::free(data_); }

    void push(double m) {
        if (size_ == capacity_ && !grow()) return;
        data_[size_++] = m;
    }
    // Adds the shares to sum, in order.
    double addTo(double sum) const {
        for (std::size_t i = 0; i < size_; i++) sum += data_[i];
        return sum;
    }
    bool failed() const { return failed_; }

  private:
    bool grow() {
        const std::size_t capacity = capacity_ == 0 ? 8192 : 2 * capacity_;
        void *p = std::realloc(data_, capacity * sizeof(double));
        if (p == nullptr) {
            failed_ = true;
            return false;
        }
        data_ = static_cast<double *>(p);
        capacity_ = capacity;
        return true;
    }

    double *data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    bool failed_ = false;
};

// The threads of a force computation over N points and `entries` affinities: the repulsion visits
// some tens of nodes per point at about twenty operations each; an affinity costs a distance, a
// quotient and (with the error) a logarithm.
int forceThreads(int threads, unsigned N, std::size_t entries, bool withError) {
    if (threads > 0) return threads;
    const long long work = static_cast<long long>(N) * 1024 + static_cast<long long>(entries) * (withError ? 48 : 16);
    return threadsFor(work);
}

inline unsigned stepsOf(unsigned N) { return (N + kStep - 1) / kStep; }

// The normalisation: the steps' shares added in order, from 0.
double sumOfShares(const std::vector<Shares> &shares) {
    double sum = 0.0;
    for (const Shares &s : shares) {
        if (s.failed()) fail(kAllocFailed);
        sum = s.addTo(sum);
    }
    return sum;
}

// The repulsion on every point into negF (N x dims) on nt threads, step by step, and
// alsoDo(first, last) after each step's repulsion; returns the normalisation. On one thread the
// shares are added as they come, the same sum.
template <unsigned Dims, typename AlsoDo>
double forcesInSteps(const FlatTree &tree, const double *Y, unsigned N, double theta, double *negF, int nt,
                     AlsoDo &&alsoDo) {
    const std::size_t dims = tree.dims;
    const unsigned steps = stepsOf(N);
    if (nt <= 1) {
        double sum = 0.0;
        std::fill(negF, negF + N * dims, 0.0);
        for (unsigned c = 0; c < steps; c++) {
            const unsigned first = c * kStep, last = std::min(N, first + kStep);
            for (unsigned t = first; t < last; t++)
                addRepulsion<Dims>(tree, Y, t, theta, negF + t * dims, [&sum](double m) { sum += m; });
            alsoDo(first, last);
        }
        return sum;
    }
    std::vector<Shares> shares(steps);
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt)
    for (unsigned c = 0; c < steps; c++) {
        const unsigned first = c * kStep, last = std::min(N, first + kStep);
        Shares &mine = shares[c];
        std::fill(negF + first * dims, negF + last * dims, 0.0);
        for (unsigned t = first; t < last; t++)
            addRepulsion<Dims>(tree, Y, t, theta, negF + t * dims, [&mine](double m) { mine.push(m); });
        alsoDo(first, last);
    }
    return sumOfShares(shares);
}

} // namespace

double bhGradient(const unsigned *rowStart, const unsigned *neighbourIndex, const double *affinity, const double *Y,
                  int N, int D, double *dC, double theta, double *posF, double *negF, double *error,
                  PairedTerms *paired, int threads) {
    const unsigned n = static_cast<unsigned>(N), dims = static_cast<unsigned>(D);
    FlatTree tree;
    SPTree(dims, Y, n).flatten(tree);

    // The error's terms: one logarithm per pair of mirrored entries when the rows are paired, else
    // one per entry.
    const bool pairs = error != nullptr && paired != nullptr && paired->valid();
    const std::size_t entries = rowStart[n];
    Scratch<double> ownQ, ownTerms;
    double *q = nullptr, *terms = nullptr;
    if (pairs) {
        q = paired->squaredDistancesPlusOne();
        terms = paired->terms();
    } else if (error != nullptr) {
        ownQ.reset(mallocArray<double>(entries));
        ownTerms.reset(mallocArray<double>(entries));
        q = ownQ.get();
        terms = ownTerms.get();
    }

    const int nt = forceThreads(threads, n, entries, error != nullptr);
    const unsigned steps = stepsOf(n);
    const std::size_t d = dims;
    double sumQ = 0.0;
    withDims(dims, [&](auto fixed) {
        constexpr unsigned kDims = decltype(fixed)::value;
        // Both forces of a step in one loop: the attraction does not need the normalisation.
        sumQ = forcesInSteps<kDims>(tree, Y, n, theta, negF, nt, [&](unsigned first, unsigned last) {
            std::fill(posF + first * d, posF + last * d, 0.0);
            addEdgeForcesOfRows<kDims>(Y, dims, rowStart, neighbourIndex, affinity, first, last, posF,
                                       [q](unsigned, unsigned e, double qe) {
                                           if (q != nullptr) q[e] = qe;
                                       });
        });
    });
    const std::size_t ND = d * n;
    for (std::size_t i = 0; i < ND; i++) dC[i] = posF[i] - negF[i] / sumQ;
    if (error == nullptr) return sumQ;

    // The error's terms, a logarithm each, in parallel; their sum in entry order.
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt) if (nt > 1)
    for (unsigned c = 0; c < steps; c++) {
        const unsigned first = c * kStep, last = std::min(n, first + kStep);
        for (unsigned r = first; r < last; r++) {
            for (unsigned e = rowStart[r]; e < rowStart[r + 1]; e++) {
                // A pair's term is computed once, from its entry in the row of the smaller index.
                if (pairs && neighbourIndex[e] < r) continue;
                const double qn = 1.0 / q[e] / sumQ;
                const double t = affinity[e] * std::log((affinity[e] + kLogGuard) / (qn + kLogGuard));
                terms[e] = t;
                if (pairs) terms[paired->mirror(e)] = t;
            }
        }
    }
    double C = 0.0;
    for (std::size_t e = 0; e < entries; e++) C += terms[e];
    *error = C;
    return sumQ;
}

double bhNormalisation(const double *Y, int N, int D, double theta, int threads) {
    const unsigned n = static_cast<unsigned>(N), dims = static_cast<unsigned>(D);
    FlatTree tree;
    SPTree(dims, Y, n).flatten(tree);
    Scratch<double> forces(mallocArray<double>(at(N, D, 0)));
    const int nt = forceThreads(threads, n, 0, false);
    double sumQ = 0.0;
    withDims(dims, [&](auto fixed) {
        constexpr unsigned kDims = decltype(fixed)::value;
        sumQ = forcesInSteps<kDims>(tree, Y, n, theta, forces.get(), nt, [](unsigned, unsigned) {});
    });
    return sumQ;
}

double bhError(const unsigned *rowStart, const unsigned *neighbourIndex, const double *affinity, const double *Y,
               int N, int D, double sumQ) {
    double C = 0.0;
    for (int n = 0; n < N; n++) {
        const double *yn = Y + at(n, D, 0);
        for (unsigned e = rowStart[n]; e < rowStart[n + 1]; e++) {
            const double *ym = Y + at(static_cast<int>(neighbourIndex[e]), D, 0);
            double dd = 0.0;
            for (int d = 0; d < D; d++) {
                const double t = yn[d] - ym[d];
                dd += t * t;
            }
            const double q = 1.0 / (1.0 + dd) / sumQ;
            C += affinity[e] * std::log((affinity[e] + kLogGuard) / (q + kLogGuard));
        }
    }
    return C;
}

namespace {

// Divides every value by their sum and exaggerates them.
void normaliseAndExaggerate(double *values, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; i++) sum += values[i];
    for (std::size_t i = 0; i < n; i++) values[i] /= sum;
    for (std::size_t i = 0; i < n; i++) values[i] *= kExaggeration;
}

void sparseAffinities(const double *X, int N, int D, unsigned **rowStart, unsigned **neighbourIndex,
                      double **affinity, double perplexity, int K) {
    if (K < 0 || K > N - 1) fail("K should lie between 0 and the number of data points minus one!");
    if (perplexity > K) {
        std::printf("Perplexity should be lower than K!\n");
        std::fflush(stdout);
    }

    const std::size_t NK = static_cast<std::size_t>(N) * static_cast<std::size_t>(K);
    Scratch<unsigned> rows(mallocArray<unsigned>(static_cast<std::size_t>(N) + 1));
    Scratch<unsigned> cols(callocArray<unsigned>(NK));
    Scratch<double> vals(callocArray<double>(NK));
    for (int n = 0; n <= N; n++) rows[n] = static_cast<unsigned>(static_cast<std::size_t>(n) * K);

    std::vector<DataPoint> points;
    points.reserve(static_cast<std::size_t>(N));
    for (int n = 0; n < N; n++) points.emplace_back(D, n, X + at(n, D, 0));
    VpTree<DataPoint, euclidean_distance_tsne> tree;
    tree.build(points);
    const std::vector<DataPoint> &items = tree.items();

    // Rows in parallel: each search and calibration reads the tree and writes its own row only, so
    // the rows do not depend on the thread count. Scratch is made before the loop, and a failed
    // allocation inside it is reported after it (no exception leaves the loop).
    const int nt = threadsFor(static_cast<long long>(N) * (K + 1) * std::max(D, 1));
    struct Rows {
        std::vector<int> found;
        std::vector<double> distances;
        Scratch<double> work;
    };
    std::vector<Rows> scratch(static_cast<std::size_t>(nt));
    for (Rows &r : scratch) {
        r.found.reserve(static_cast<std::size_t>(K) + 1);
        r.distances.reserve(static_cast<std::size_t>(K) + 1);
        r.work.reset(mallocArray<double>(static_cast<std::size_t>(N > 0 ? N - 1 : 0)));
    }
    bool failed = false;
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 16)
    for (int n = 0; n < N; n++) {
        Rows &r = scratch[static_cast<std::size_t>(omp_get_thread_num())];
        try {
            tree.searchPositions(points[static_cast<std::size_t>(n)], K + 1, &r.found, &r.distances);
        } catch (const std::bad_alloc &) {
#pragma omp atomic write
            failed = true;
            continue;
        }
        std::vector<int> &found = r.found;
        std::vector<double> &distances = r.distances;
        const auto indexOf = [&](std::size_t j) { return items[static_cast<std::size_t>(found[j])].index(); };
        // The point itself is skipped as its own nearest neighbour. Among items at distance 0 the
        // search's order is arbitrary, so the point is moved ahead of any duplicates of it.
        if (!found.empty() && indexOf(0) != n) {
            for (std::size_t j = 1; j < found.size(); j++) {
                if (indexOf(j) == n) {
                    std::rotate(found.begin(), found.begin() + static_cast<long>(j), found.begin() + static_cast<long>(j) + 1);
                    std::rotate(distances.begin(), distances.begin() + static_cast<long>(j),
                                distances.begin() + static_cast<long>(j) + 1);
                    break;
                }
            }
        }
        double *work = r.work.get();
        for (int m = 1; m <= K; m++) work[m - 1] = distances[static_cast<std::size_t>(m)] * distances[static_cast<std::size_t>(m)];
        double *p = vals.get() + at(n, K, 0);
        calibrate(work, K, -1, perplexity, p);
        for (int m = 1; m <= K; m++) cols[at(n, K, m - 1)] = static_cast<unsigned>(indexOf(static_cast<std::size_t>(m)));
    }
    if (failed) fail(kAllocFailed);
    *rowStart = rows.release();
    *neighbourIndex = cols.release();
    *affinity = vals.release();
}

// Whether row m of the compressed rows holds column n, and where.
inline bool findEntry(const unsigned *rowStart, const unsigned *cols, unsigned m, unsigned n, unsigned *where) {
    for (unsigned e = rowStart[m]; e < rowStart[m + 1]; e++) {
        if (cols[e] == n) {
            *where = e;
            return true;
        }
    }
    return false;
}

void symmetrize(unsigned **rowStart, unsigned **neighbourIndex, double **affinity, int N) {
    const unsigned *rows = *rowStart;
    const unsigned *cols = *neighbourIndex;
    const double *vals = *affinity;
    const std::size_t nrows = static_cast<std::size_t>(N);

    Scratch<unsigned> counts(callocArray<unsigned>(nrows));
    unsigned where = 0;
    for (unsigned n = 0; n < nrows; n++) {
        for (unsigned e = rows[n]; e < rows[n + 1]; e++) {
            const unsigned m = cols[e];
            counts[n]++;
            if (!findEntry(rows, cols, m, n, &where)) counts[m]++;
        }
    }
    Scratch<unsigned> symRows(mallocArray<unsigned>(nrows + 1));
    symRows[0] = 0;
    for (std::size_t n = 0; n < nrows; n++) symRows[n + 1] = symRows[n] + counts[n];
    const std::size_t total = symRows[nrows];
    Scratch<unsigned> symCols(mallocArray<unsigned>(total));
    Scratch<double> symVals(mallocArray<double>(total));

    Scratch<unsigned> next(callocArray<unsigned>(nrows));
    for (unsigned n = 0; n < nrows; n++) {
        for (unsigned e = rows[n]; e < rows[n + 1]; e++) {
            const unsigned m = cols[e];
            const bool present = findEntry(rows, cols, m, n, &where);
            if (present && n > m) continue; // written from row m already
            const double v = present ? vals[e] + vals[where] : vals[e];
            symCols[symRows[n] + next[n]] = m;
            symVals[symRows[n] + next[n]] = v;
            symCols[symRows[m] + next[m]] = n;
            symVals[symRows[m] + next[m]] = v;
            next[n]++;
            if (m != n) next[m]++;
        }
    }
    for (std::size_t i = 0; i < total; i++) symVals[i] /= 2.0;

    std::free(*rowStart);
    std::free(*neighbourIndex);
    std::free(*affinity);
    *rowStart = symRows.release();
    *neighbourIndex = symCols.release();
    *affinity = symVals.release();
}

} // namespace

PairedTerms::PairedTerms(const unsigned *rowStart, const unsigned *neighbourIndex, const double *affinity, int N) {
    const unsigned rows = static_cast<unsigned>(N);
    const std::size_t entries = rowStart[rows];
    Scratch<unsigned> mirror(mallocArray<unsigned>(entries));
    for (unsigned n = 0; n < rows; n++) {
        for (unsigned e = rowStart[n]; e < rowStart[n + 1]; e++) {
            const unsigned m = neighbourIndex[e];
            unsigned where = 0;
            if (m >= rows || !findEntry(rowStart, neighbourIndex, m, n, &where) ||
                std::bit_cast<std::uint64_t>(affinity[where]) != std::bit_cast<std::uint64_t>(affinity[e]))
                return;
            mirror[e] = where;
        }
    }
    // A column repeated within a row would pair two entries with one.
    for (std::size_t e = 0; e < entries; e++) {
        if (mirror[mirror[e]] != e) return;
    }
    q_.reset(mallocArray<double>(entries));
    terms_.reset(mallocArray<double>(entries));
    mirror_ = std::move(mirror);
}

namespace {

void run(double *X, int N, int D, double *Y, int no_dims, int max_iter, double perplexity, double theta,
         double momentum, double final_momentum, double eta, int stop_lying_iter, int mom_switch_iter) {
    // Written so that a perplexity that is not a number fails too.
    if (!(3.0 * perplexity <= static_cast<double>(N) - 1.0)) fail("Perplexity too large for the number of data points!");
    const bool exact = theta == 0.0;
    if (!exact && no_dims >= 32) fail("Space-partitioning trees take at most 31 dimensions!");

    const std::size_t ND = at(N, no_dims, 0);
    Scratch<double> dY(mallocArray<double>(ND)), uY(callocArray<double>(ND)), gains(mallocArray<double>(ND));
    std::fill(gains.get(), gains.get() + ND, 1.0);

    zeroMean(X, N, D);
    double maxX = 0.0;
    const std::size_t NX = at(N, D, 0);
    for (std::size_t i = 0; i < NX; i++) maxX = std::max(maxX, std::fabs(X[i]));
    // A constant input is all zeros after centring: there is nothing to rescale.
    if (maxX > 0.0) {
        for (std::size_t i = 0; i < NX; i++) X[i] /= maxX;
    }

    const std::size_t NN = exact ? at(N, N, 0) : 0;
    Scratch<double> P, DD, Q, posF, negF;
    Scratch<unsigned> rows, cols;
    Scratch<double> vals;
    std::unique_ptr<PairedTerms> paired;
    std::size_t nvals = 0;
    if (exact) {
        P.reset(mallocArray<double>(NN));
        computeGaussianPerplexity(X, N, D, P.get(), perplexity);
        for (int n = 0; n < N; n++) {
            for (int m = n + 1; m < N; m++) {
                const double s = P[at(n, N, m)] + P[at(m, N, n)];
                P[at(n, N, m)] = s;
                P[at(m, N, n)] = s;
            }
        }
        normaliseAndExaggerate(P.get(), NN);
        DD.reset(mallocArray<double>(NN));
        Q.reset(mallocArray<double>(NN));
    } else {
        const int K = static_cast<int>(3.0 * perplexity);
        unsigned *r = nullptr, *c = nullptr;
        double *v = nullptr;
        sparseAffinities(X, N, D, &r, &c, &v, perplexity, K);
        symmetrize(&r, &c, &v, N);
        rows.reset(r);
        cols.reset(c);
        vals.reset(v);
        nvals = rows[static_cast<std::size_t>(N)];
        normaliseAndExaggerate(vals.get(), nvals);
        posF.reset(mallocArray<double>(ND));
        negF.reset(mallocArray<double>(ND));
        paired = std::make_unique<PairedTerms>(rows.get(), cols.get(), vals.get(), N);
    }
    double *affinities = exact ? P.get() : vals.get();
    const std::size_t naffinities = exact ? NN : nvals;

    const std::clock_t start = std::clock();
    int iter = 0, stalled = 0;
    double previous = 1.0;
    // The error at a Y needs the similarities (the normalisation, in the Barnes-Hut mode) that the
    // gradient at that Y computes: evaluating the error computes the next iteration's gradient,
    // which then is not redone.
    bool gradientReady = false, errorReady = false;
    double error = 0.0;
    for (; iter < max_iter; iter++) {
        if (!gradientReady) {
            if (exact) {
                exactGradient(P.get(), Y, N, no_dims, dY.get(), DD.get(), Q.get());
            } else {
                bhGradient(rows.get(), cols.get(), vals.get(), Y, N, no_dims, dY.get(), theta, posF.get(), negF.get());
            }
        }
        gradientReady = errorReady = false;

        for (std::size_t i = 0; i < ND; i++) {
            gains[i] = signOf(dY[i]) != signOf(uY[i]) ? gains[i] + 0.2 : gains[i] * 0.8;
            if (gains[i] < 0.01) gains[i] = 0.01;
        }
        for (std::size_t i = 0; i < ND; i++) uY[i] = momentum * uY[i] - eta * gains[i] * dY[i];
        for (std::size_t i = 0; i < ND; i++) Y[i] += uY[i];
        zeroMean(Y, N, no_dims);

        if (iter == stop_lying_iter) {
            for (std::size_t i = 0; i < naffinities; i++) affinities[i] /= kExaggeration;
            if (iter == mom_switch_iter) momentum = final_momentum;
            continue;
        }
        if (iter == mom_switch_iter) momentum = final_momentum;
        if (iter > stop_lying_iter) {
            if (exact) {
                exactGradient(P.get(), Y, N, no_dims, dY.get(), DD.get(), Q.get(), &error);
            } else {
                bhGradient(rows.get(), cols.get(), vals.get(), Y, N, no_dims, dY.get(), theta, posF.get(), negF.get(),
                           &error, paired.get());
            }
            gradientReady = errorReady = true;
            if (std::fabs(error - previous) < 1e-5) {
                if (++stalled >= 30) break;
            } else {
                stalled = 0;
            }
            previous = error;
        }
    }
    const std::clock_t end = std::clock();
    if (!errorReady) {
        error = exact ? exactError(P.get(), Y, N, no_dims, DD.get(), Q.get())
                      : bhError(rows.get(), cols.get(), vals.get(), Y, N, no_dims, bhNormalisation(Y, N, no_dims, theta));
    }
    vek::detail::printC(stdout, "Iteration %d: error is %f (time: %4.2f seconds)\n", iter, error,
                        static_cast<double>(static_cast<float>(end - start) / 1000000.0f));
    std::fflush(stdout);
}

} // namespace

} // namespace vek::detail::tsne

namespace vek::detail::vp {

// Two panels at a time: four vectors of four lanes, four chains of additions in flight.
__attribute__((target_clones("avx2", "default"))) void panelDistances(const double *panels, int dims, int firstPanel,
                                                                      int npanels, const double *y, double *out) {
    using Lanes4 = double __attribute__((vector_size(32)));
    const std::size_t block = static_cast<std::size_t>(kLanes) * static_cast<std::size_t>(std::max(dims, 0));
    for (int p = 0; p < npanels; p += 2) {
        const bool two = p + 1 < npanels;
        const double *P0 = panels + static_cast<std::size_t>(firstPanel + p) * block;
        const double *P1 = two ? P0 + block : P0;
        Lanes4 s0 = {}, s1 = {}, s2 = {}, s3 = {};
        for (int d = 0; d < dims; d++) {
            const Lanes4 yd = {y[d], y[d], y[d], y[d]};
            Lanes4 x0, x1, x2, x3;
            std::memcpy(&x0, P0 + d * kLanes, sizeof x0);
            std::memcpy(&x1, P0 + d * kLanes + 4, sizeof x1);
            std::memcpy(&x2, P1 + d * kLanes, sizeof x2);
            std::memcpy(&x3, P1 + d * kLanes + 4, sizeof x3);
            const Lanes4 t0 = x0 - yd, t1 = x1 - yd, t2 = x2 - yd, t3 = x3 - yd;
            s0 = s0 + t0 * t0;
            s1 = s1 + t1 * t1;
            s2 = s2 + t2 * t2;
            s3 = s3 + t3 * t3;
        }
        double sums[4 * 4];
        std::memcpy(sums, &s0, sizeof s0);
        std::memcpy(sums + 4, &s1, sizeof s1);
        std::memcpy(sums + 8, &s2, sizeof s2);
        std::memcpy(sums + 12, &s3, sizeof s3);
        const int count = two ? 2 * kLanes : kLanes;
        for (int i = 0; i < count; i++) out[p * kLanes + i] = std::sqrt(sums[i]);
    }
}

} // namespace vek::detail::vp

using namespace vek::detail::tsne;

extern "C" {

void run_tsne(double *X, int N, int D, double *Y, int no_dims, int max_iter, double perplexity, double theta,
              double momentum, double final_momentum, double eta, int stop_lying_iter, int mom_switch_iter) {
    guarded([&] {
        run(X, N, D, Y, no_dims, max_iter, perplexity, theta, momentum, final_momentum, eta, stop_lying_iter,
            mom_switch_iter);
    });
}

void zeroMean(double *X, int N, int D) {
    Scratch<double> mean(callocArray<double>(static_cast<std::size_t>(D > 0 ? D : 0)));
    for (int n = 0; n < N; n++) {
        for (int d = 0; d < D; d++) mean[d] += X[at(n, D, d)];
    }
    for (int d = 0; d < D; d++) mean[d] /= static_cast<double>(N);
    for (int n = 0; n < N; n++) {
        for (int d = 0; d < D; d++) X[at(n, D, d)] -= mean[d];
    }
}

void computeSquaredEuclideanDistance(const double *X, int N, int D, double *DD) { squaredDistances(X, N, D, DD); }

void computeGaussianPerplexity(const double *X, int N, int D, double *P, double perplexity) {
    squaredDistances(X, N, D, P);
    Scratch<double> row(mallocArray<double>(static_cast<std::size_t>(N > 0 ? N : 0)));
    for (int n = 0; n < N; n++) {
        double *Pn = P + at(n, N, 0);
        std::copy(Pn, Pn + N, row.get());
        calibrate(row.get(), N, n, perplexity, Pn);
    }
}

void computeGaussianPerplexity2(const double *X, int N, int D, unsigned int **rowStart, unsigned int **neighbourIndex,
                                double **affinity, double perplexity, int K) {
    guarded([&] { sparseAffinities(X, N, D, rowStart, neighbourIndex, affinity, perplexity, K); });
}

void symmetrizeMatrix(unsigned int **rowStart, unsigned int **neighbourIndex, double **affinity, int N) {
    symmetrize(rowStart, neighbourIndex, affinity, N);
}

void computeGradient(const double *, const unsigned int *rowStart, const unsigned int *neighbourIndex,
                     const double *affinity, const double *Y, int N, int D, double *dC, double theta) {
    guarded([&] {
        const std::size_t ND = at(N, D, 0);
        Scratch<double> posF(mallocArray<double>(ND)), negF(mallocArray<double>(ND));
        bhGradient(rowStart, neighbourIndex, affinity, Y, N, D, dC, theta, posF.get(), negF.get());
    });
}

void computeExactGradient(const double *P, const double *Y, int N, int D, double *dC) {
    const std::size_t NN = at(N, N, 0);
    Scratch<double> DD(mallocArray<double>(NN)), Q(mallocArray<double>(NN));
    exactGradient(P, Y, N, D, dC, DD.get(), Q.get());
}

double evaluateError(const double *P, const double *Y, int N, int D) {
    const std::size_t NN = at(N, N, 0);
    Scratch<double> DD(mallocArray<double>(NN)), Q(mallocArray<double>(NN));
    return exactError(P, Y, N, D, DD.get(), Q.get());
}

double evaluateError2(const unsigned int *rowStart, const unsigned int *neighbourIndex, const double *affinity,
                      const double *Y, int N, int D, double theta) {
    return guarded([&] { return bhError(rowStart, neighbourIndex, affinity, Y, N, D, bhNormalisation(Y, N, D, theta)); });
}

double randn_tsne(void) {
    double u, v, s;
    do {
        u = 2.0 * (std::rand() / 2147483648.0) - 1.0;
        v = 2.0 * (std::rand() / 2147483648.0) - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    return u * std::sqrt(-2.0 * std::log(s) / s);
}

} // extern "C"
