/*
 * Learns a linear transform by stochastic gradient ascent on the chance that a sample picks a
 * neighbour of its own class, where near samples in the transformed space are likelier picks. Each
 * iteration takes one sample, turns its transformed distances to the others into probabilities,
 * and adds a step built from weighted outer products of the differences to L.
 */
#include "vekNeighCompAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "core/detail/blas.hpp"
#include "core/detail/memory.hpp"

using namespace vek::detail;

extern "C" {

double *vekNeighCompAnalysis(const double *X, const int *labels, const double *L_in, int n, int d, int d_out,
                             double learn_rate, int n_iters) {
    constexpr const char *fn = "vekNeighCompAnalysis";
    // The caller's transform is copied, so L_in is never changed.
    double *L = L_in != nullptr ? vekCopyTransform(L_in, d_out, d)
                : d_out == d      ? vekScaleDoubleMatrix(X, n, d)
                                  : vekPCATransform(X, n, d, d_out);
    // Without samples there is no step to take (and no order to visit).
    if (n < 1 || d < 1 || d_out < 1) return L;

    const auto ud = static_cast<std::size_t>(d), un = static_cast<std::size_t>(n), uo = static_cast<std::size_t>(d_out);
    Buffer<int> order(allocArray<int>(un, fn));
    std::iota(order.get(), order.get() + n, 0);
    vekShuffleArray(order.get(), n);

    // Working arrays made once: the differences x_i - x_j of every j, their transforms, the
    // probabilities, the two outer-product sums and the update.
    Buffer<double> diff(allocArray<double>(un * ud, fn));
    Buffer<double> proj(allocArray<double>(un * uo, fn));
    Buffer<double> prob(allocArray<double>(un, fn));
    Buffer<double> A(allocArray<double>(ud * ud, fn));
    Buffer<double> B(allocArray<double>(ud * ud, fn));
    Buffer<double> update(allocArray<double>(uo * ud, fn));

    for (int t = 0; t < n_iters; t++) {
        // n_iters counts single-sample steps, not passes: 250 steps over 100 samples visit all
        // twice and the first 50 of the shuffled order a third time.
        const int i = order[t % n];
        const double *xi = X + static_cast<std::size_t>(i) * ud;
        for (std::size_t j = 0; j < un; j++) {
            const double *xj = X + j * ud;
            for (std::size_t k = 0; k < ud; k++) diff[j * ud + k] = xi[k] - xj[k];
        }
        dgemm(false, true, n, d_out, d, 1.0, diff.get(), d, L, d, 0.0, proj.get(), d_out);
        // Starting above 0 keeps the division below defined when every exponential underflows.
        double Z = 1e-7;
        for (std::size_t j = 0; j < un; j++) {
            double s = 0.0;
            for (std::size_t r = 0; r < uo; r++) s += proj[j * uo + r] * proj[j * uo + r];
            // A sample may not pick itself; its distance of 0 would otherwise give it the largest
            // weight.
            prob[j] = static_cast<int>(j) == i ? 0.0 : std::exp(-s);
            Z += prob[j];
        }
        double p = 0.0;
        for (std::size_t j = 0; j < un; j++) {
            prob[j] /= Z;
            // Squared distances 0 and 1 give weights 1 and 0.368, so probabilities 0.731 and
            // 0.269; if only the first shares the label, p is 0.731.
            if (labels[j] == labels[i]) p += prob[j];
        }
        std::fill_n(A.get(), ud * ud, 0.0);
        std::fill_n(B.get(), ud * ud, 0.0);
        for (std::size_t j = 0; j < un; j++) {
            if (prob[j] == 0.0) continue;
            const double *v = diff.get() + j * ud;
            const bool same = labels[j] == labels[i];
            for (std::size_t a = 0; a < ud; a++) {
                const double pa = prob[j] * v[a];
                for (std::size_t b = 0; b < ud; b++) {
                    A[a * ud + b] += pa * v[b];
                    if (same) B[a * ud + b] += pa * v[b];
                }
            }
        }
        // G = p A - B overwrites A.
        for (std::size_t k = 0; k < ud * ud; k++) A[k] = p * A[k] - B[k];
        // When all neighbours share the label, p is about 1 and A nearly cancels B, so L hardly
        // moves. The product needs its own array because dgemm must not write over its input L.
        dgemm(false, false, d_out, d, d, 2.0 * learn_rate, L, d, A.get(), d, 0.0, update.get(), d);
        for (std::size_t k = 0; k < uo * ud; k++) L[k] += update[k];
    }
    return L;
}

} // extern "C"
