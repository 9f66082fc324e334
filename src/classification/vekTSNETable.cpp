// Exact t-SNE over a square distance table, every step on dense single-precision n x n matrices.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/detail/blas.hpp"
#include "core/detail/checks.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekManifold.h"
#include "vekMetrics.h"

namespace vek::detail {
namespace {

// Turns pairwise distances into low-dimensional coordinates in two stages. vekDistToProb searches,
// row by row, for the precision at which the entropy returned by vekHbeta equals log(perplexity),
// which gives one conditional distribution per point. vekRunTSNE then symmetrises that matrix in
// place and moves random starting points by gradient descent with momentum. The n x n passes go
// through rows(), which may run bodies in parallel, so a body may write only cells that no other
// row's body touches.
constexpr float kFloor = 1e-12f;
constexpr double kRate = 500.0;

// Widened before multiplying: n = 50000 gives 2.5e9 cells, more than a 32-bit int holds. A
// negative n counts as 0 instead of wrapping to a huge size.
std::size_t cells(int n) { return static_cast<std::size_t>(std::max(n, 0)) * static_cast<std::size_t>(std::max(n, 0)); }

// Runs body(r) for every row r of an n-row pass; rows are independent.
template <typename Body>
void rows(int n, Body body) {
    const int nt = threadsFor(static_cast<long long>(cells(n)));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int r = 0; r < n; r++) body(r);
}

// The sum of all n x n values: per row in double, then the rows in order, so the result does not
// depend on the thread count.
double total(const float *M, int n) {
    std::vector<double> part(static_cast<std::size_t>(std::max(n, 0)), 0.0);
    rows(n, [&](int r) {
        double s = 0.0;
        const float *row = M + static_cast<std::size_t>(r) * static_cast<std::size_t>(n);
        for (int c = 0; c < n; c++) s += row[c];
        part[static_cast<std::size_t>(r)] = s;
    });
    double s = 0.0;
    for (double v : part) s += v;
    return s;
}

// Scales every value by factor in double precision and raises values below the floor to it.
void scaleAndFloor(float *M, int n, double factor, bool floor) {
    rows(n, [&](int r) {
        float *row = M + static_cast<std::size_t>(r) * static_cast<std::size_t>(n);
        for (int c = 0; c < n; c++) {
            float v = static_cast<float>(row[c] * factor);
            if (floor && v < kFloor) v = kFloor;
            row[c] = v;
        }
    });
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Fills P with exp(-D * beta) scaled to sum 1 and returns its entropy in nats, log(sumP) + beta *
// sumDP / sumP, using the sums taken before scaling. Distances {1, 1} with beta 1 give sumP =
// sumDP = 0.736, so -0.307 + 1 = 0.693 = log 2. P and D must be different arrays, since P is
// written before D is read again.
double vekHbeta(const vekFloatArray *D, vekFloatArray *P, float beta) {
    constexpr const char *fn = "vekHbeta";
    requireRecord(D, fn, "Distance array");
    requireRecord(P, fn, "Probability array");
    if (P->n != D->n) fatal(fn, "Distance and probability arrays must have the same length");
    const int n = static_cast<int>(D->n);
    Buffer<float> DP(allocUninitializedArray<float>(static_cast<std::size_t>(std::max(n, 0)), fn));
    for (int j = 0; j < n; j++) {
        P->val[j] = std::exp(-(D->val[j] * beta));
        DP[j] = P->val[j] * D->val[j];
    }
    float sumP = vekSumFloatArray(P->val, n);
    const float sumDP = vekSumFloatArray(DP.get(), n);
    // Avoids a division by zero when every term underflows. The scaled row then sums to less than
    // 1, and an all-zero row returns log(1e-7), about -16.1, which normally makes vekDistToProb
    // lower beta.
    if (sumP < 1e-7f) {
        sumP = 1e-7f;
        vekMultScalarFloatArray(P->val, n, 1e7f);
    } else {
        vekMultScalarFloatArray(P->val, n, static_cast<float>(1.0 / sumP));
    }
    return std::log(static_cast<double>(sumP)) + static_cast<double>(beta) * sumDP / sumP;
}

// The caller owns *P and *beta, which are set only at the end. The precisions refer to distances
// divided by the table's maximum, not to the raw ones. With the point itself excluded, a row's
// entropy cannot exceed log(n - 1), so a larger perplexity just uses up the 50 tries.
void vekDistToProb(const vekDistanceTable *D, vekMatrix **P, vekFloatArray **beta, double perplexity, double tol) {
    constexpr const char *fn = "vekDistToProb";
    requireArg(D, "Distance table", fn);
    requireArg(P, "Probability matrix address", fn);
    requireArg(beta, "Precision array address", fn);
    if (D->nrows != D->ncols) fatal(fn, "Distance table must be square");
    const int n = D->nrows;
    if (n > 0) requireArg(D->distance_table, "Distance table rows", fn);
    const double logU = std::log(perplexity);
    float maxD = -FLT_MAX;
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) maxD = std::max(maxD, D->distance_table[i][j]);
    }
    vekMatrix *out = vekCreateMatrix(n, n);
    vekFloatArray *b = vekCreateFloatArray(n);
    vekFloatArray *Di = vekCreateFloatArray(n);
    vekFloatArray *Prow = vekCreateFloatArray(n);
    for (int i = 0; i < n; i++) {
        b->val[i] = 1.0f;
        // A table without a positive distance has no scale to divide by: its values stay as they
        // are (all-equal distances then give uniform rows).
        for (int j = 0; j < n; j++) Di->val[j] = maxD > 0.0f ? D->distance_table[i][j] / maxD : D->distance_table[i][j];
        // Excludes the point from its own neighbours: exp(-FLT_MAX * beta) is 0. An infinity here
        // would make the product P * D in vekHbeta 0 * inf, a NaN.
        Di->val[i] = FLT_MAX;
        double Hdiff = vekHbeta(Di, Prow, b->val[i]) - logU;
        // The extreme values mean "no bound found yet"; until a bound exists on the side being
        // searched, beta doubles or halves.
        float betamin = -FLT_MAX, betamax = FLT_MAX;
        for (int tries = 0; std::fabs(Hdiff) > tol && tries < 50; tries++) {
            // Too much entropy means the row is too spread out, so beta must grow. For example 1,
            // 2, 4 while the difference stays positive; if 4 overshoots, the bounds are 2 and 4
            // and the next try is 3.
            if (Hdiff > 0) {
                betamin = b->val[i];
                b->val[i] = betamax == FLT_MAX ? b->val[i] * 2.0f : (b->val[i] + betamax) / 2.0f;
            } else {
                betamax = b->val[i];
                b->val[i] = betamin == -FLT_MAX ? b->val[i] / 2.0f : (b->val[i] + betamin) / 2.0f;
            }
            Hdiff = vekHbeta(Di, Prow, b->val[i]) - logU;
        }
        // Prow comes from the latest vekHbeta call, so it matches the precision kept in b.
        std::copy_n(Prow->val, n, out->val + static_cast<std::size_t>(i) * static_cast<std::size_t>(n));
    }
    vekDestroyFloatArray(&Di);
    vekDestroyFloatArray(&Prow);
    *P = out;
    *beta = b;
}

vekMatrix *vekTSNEInit(int nrows, int ncols, double mean, double stdev) {
    vekMatrix *Y = vekCreateMatrix(ncols, nrows);
    for (long k = 0; k < Y->n; k++) Y->val[k] = vekRandomNormalFloat(static_cast<float>(mean), static_cast<float>(stdev));
    return Y;
}

// Overwrites P, which stays the caller's to free, and returns a new matrix with one point per row.
// With max_iter below 1 the random start is returned unmoved.
vekMatrix *vekRunTSNE(vekMatrix *P, int max_iter, int no_dims) {
    constexpr const char *fn = "vekRunTSNE";
    requireMatrix(P, fn, "Probability matrix");
    if (P->nrows != P->ncols) fatal(fn, "Probability matrix must be square");
    const int n = P->nrows;
    const std::size_t nn = cells(n);
    float *p = P->val;
    {
        // Averaging overwrites p, so the mirrored values must come from a copy; reading them from
        // p would mix old and new values and race between rows.
        Buffer<float> PT(allocUninitializedArray<float>(nn, fn));
        rows(n, [&](int r) {
            for (int c = 0; c < n; c++) PT[static_cast<std::size_t>(c) * n + r] = p[static_cast<std::size_t>(r) * n + c];
        });
        for (int i = 0; i < n; i++) p[static_cast<std::size_t>(i) * n + i] = 0.0f;
        rows(n, [&](int r) {
            for (int c = 0; c < n; c++) {
                const std::size_t k = static_cast<std::size_t>(r) * n + c;
                p[k] = static_cast<float>((p[k] + PT[k]) * 0.5);
            }
        });
    }
    scaleAndFloor(p, n, 1.0 / total(p, n), false);
    // Exaggerates the attraction between points by 4 for the first 100 iterations. The floor keeps
    // p above 0, also after the later scaling by 0.25, so the logarithm in the cost stays finite.
    scaleAndFloor(p, n, 4.0, true);

    vekMatrix *Y = vekTSNEInit(n, no_dims, 0.0, 1.0);
    const std::size_t ny = static_cast<std::size_t>(Y->n);
    Buffer<float> iY(allocArray<float>(ny, fn)), gains(allocUninitializedArray<float>(ny, fn));
    std::fill_n(gains.get(), ny, 1.0f);
    Buffer<float> num(allocUninitializedArray<float>(nn, fn)), Q(allocUninitializedArray<float>(nn, fn));
    Buffer<float> L(allocUninitializedArray<float>(nn, fn)), dY(allocUninitializedArray<float>(ny, fn));
    std::vector<float> sumY(static_cast<std::size_t>(std::max(n, 0)));
    double momentum = 0.5;
    float *y = Y->val;
    const std::size_t d = static_cast<std::size_t>(std::max(no_dims, 0));

    for (int it = 1; it <= max_iter; it++) {
        for (int r = 0; r < n; r++) {
            float s = 0.0f;
            for (std::size_t k = 0; k < d; k++) s += y[r * d + k] * y[r * d + k];
            sumY[static_cast<std::size_t>(r)] = s;
        }
        sgemm(false, true, n, n, no_dims, 1.0f, y, no_dims, y, no_dims, 0.0f, num.get(), n);
        rows(n, [&](int r) {
            float *row = num.get() + static_cast<std::size_t>(r) * n;
            // Squared distance from the dot product: for one-dimensional points 1 and 3, -2 * 3 +
            // 1 + 9 = 4, giving 1 / 5 = 0.2.
            for (int c = 0; c < n; c++) row[c] = 1.0f / (1.0f + (-2.0f * row[c] + sumY[r] + sumY[c]));
            // A point must not count as its own neighbour in the total that normalises Q.
            row[r] = 0.0f;
        });
        const double inv = 1.0 / total(num.get(), n);
        rows(n, [&](int r) {
            const std::size_t o = static_cast<std::size_t>(r) * n;
            for (int c = 0; c < n; c++) {
                float q = static_cast<float>(num[o + c] * inv);
                Q[o + c] = q < kFloor ? kFloor : q;
            }
            // L = diag(row sums of PQ) - PQ, with PQ = (P - Q) num.
            float rs = 0.0f;
            for (int c = 0; c < n; c++) {
                const float v = (p[o + c] - Q[o + c]) * num[o + c];
                L[o + c] = -v;
                rs += v;
            }
            L[o + r] += rs;
        });
        // Row r of 4 * L * Y is 4 times the sum over c of v * (y_r - y_c), so one product yields
        // the whole gradient.
        sgemm(false, false, n, no_dims, n, 4.0f, L.get(), n, y, no_dims, 0.0f, dY.get(), no_dims);
        for (std::size_t k = 0; k < ny; k++) {
            // The step goes against the gradient, so equal signs mean the last move now points
            // uphill and the gain shrinks, 1.0 to 0.8. Otherwise, also when either is zero, it
            // grows, 1.0 to 1.2.
            const bool same = (dY[k] > 0.0f && iY[k] > 0.0f) || (dY[k] < 0.0f && iY[k] < 0.0f);
            gains[k] = same ? gains[k] * 0.8f : gains[k] + 0.2f;
            if (gains[k] < 0.01f) gains[k] = 0.01f;
            iY[k] = static_cast<float>(momentum * iY[k] - kRate * static_cast<double>(gains[k]) * dY[k]);
            y[k] += iY[k];
        }
        // Only differences between points enter the cost, so recentring changes nothing but stops
        // the layout from drifting.
        for (std::size_t k = 0; k < d; k++) {
            double mean = 0.0;
            for (int r = 0; r < n; r++) mean += y[r * d + k];
            mean /= n;
            for (int r = 0; r < n; r++) y[r * d + k] = static_cast<float>(y[r * d + k] - mean);
        }
        // Both changes act from the next iteration's step on, since this one's positions are
        // already updated; 0.25 undoes the factor 4.
        if (it == 20) {
            momentum = 0.8;
        } else if (it == 100) {
            scaleAndFloor(p, n, 0.25, false);
        }
        // Q still describes the positions before this iteration's step, and up to iteration 99 p
        // is exaggerated, so those costs are not comparable with later ones.
        float C = 0.0f;
        for (std::size_t k = 0; k < nn; k++) C += p[k] * std::log(p[k] / Q[k]);
        printC(stdout, "C = %f\n", static_cast<double>(C));
    }
    return Y;
}

// The caller owns the returned matrix; P and beta are scratch and freed here. The tolerance 1e-5
// is an entropy difference in nats.
vekMatrix *vekTSNE(const vekDistanceTable *D, int no_dims, int max_iter, double perplexity) {
    constexpr const char *fn = "vekTSNE";
    requireArg(D, "Distance table", fn);
    if (D->nrows != D->ncols) fatal(fn, "Distance table must be square");
    vekMatrix *P = nullptr;
    vekFloatArray *beta = nullptr;
    vekDistToProb(D, &P, &beta, perplexity, 1e-5);
    vekMatrix *Y = vekRunTSNE(P, max_iter, no_dims);
    vekDestroyMatrix(&P);
    vekDestroyFloatArray(&beta);
    return Y;
}

} // extern "C"
