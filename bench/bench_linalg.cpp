// Matrix product through cblas_sgemm (with the result buffer reused, as callers in loops do) and
// column centring of a tall feature matrix, each beside a plain reference on the same data:
// a naive blocked loop for small products and a sequential two-pass centring.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vekMatrix.h"
#include "vekMatrixArithmetic.h"
#include "vekMatrixOps.h"

namespace {

// Takes rows first, whereas vekCreateMatrix takes columns first, hence the swapped arguments.
// Entries are uniform in [-1, 1) and repeat for the same seed.
vekMatrix *randomMatrix(int nrows, int ncols, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    vekMatrix *M = vekCreateMatrix(ncols, nrows);
    for (long i = 0; i < M->n; i++) M->val[i] = u(rng);
    return M;
}

void BM_vekMultMatricesInPlace(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    // C starts null and its address is passed on each iteration, so the first call supplies the
    // matrix and later ones receive it back.
    vekMatrix *A = randomMatrix(n, n, 1), *B = randomMatrix(n, n, 2), *C = nullptr;
    for (auto _ : state) {
        vekMultMatricesInPlace(A, B, false, false, &C);
        benchmark::DoNotOptimize(C->val);
    }
    // Each of the n * n entries costs n multiplications and n additions. For n = 1024 that is
    // 2147483648 operations, about 2.15 GFLOP per iteration. Starting with 2.0 keeps the product
    // in double; as int, 2048^3 would overflow. kIsRate divides the total by the elapsed time.
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * n * n * n * state.iterations() / 1e9, benchmark::Counter::kIsRate);
    vekDestroyMatrix(&A);
    vekDestroyMatrix(&B);
    vekDestroyMatrix(&C);
}
BENCHMARK(BM_vekMultMatricesInPlace)->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// The i-k-j triple loop: what a product costs without BLAS.
void BM_naiveProduct(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    vekMatrix *A = randomMatrix(n, n, 1), *B = randomMatrix(n, n, 2);
    std::vector<float> C(static_cast<size_t>(n) * n);
    for (auto _ : state) {
        // The inner loop accumulates with +=, so the previous iteration's product must be cleared
        // first.
        std::fill(C.begin(), C.end(), 0.0f);
        for (int i = 0; i < n; i++) {
            for (int k = 0; k < n; k++) {
                // The entry is constant over the inner loop, which then walks row k of B and row i
                // of C at consecutive addresses.
                const float a = A->val[static_cast<long>(i) * n + k];
                const float *b = B->val + static_cast<long>(k) * n;
                float *c = C.data() + static_cast<long>(i) * n;
                for (int j = 0; j < n; j++) c[j] += a * b[j];
            }
        }
        benchmark::DoNotOptimize(C.data());
    }
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * n * n * n * state.iterations() / 1e9, benchmark::Counter::kIsRate);
    vekDestroyMatrix(&A);
    vekDestroyMatrix(&B);
}
BENCHMARK(BM_naiveProduct)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_vekCentralizeMatrix(benchmark::State &state) {
    vekMatrix *X = randomMatrix(static_cast<int>(state.range(0)), 64, 3);
    for (auto _ : state) {
        vekMatrix *Y = vekCentralizeMatrix(X);
        benchmark::DoNotOptimize(Y->val);
        vekDestroyMatrix(&Y);
    }
    // The input is counted once, however many passes are made over it: 1000000 x 64 floats are
    // 256000000 bytes. BM_sequentialCentring counts the same way, so the two rates compare
    // directly.
    state.SetBytesProcessed(state.iterations() * X->n * static_cast<int64_t>(sizeof(float)));
    vekDestroyMatrix(&X);
}
BENCHMARK(BM_vekCentralizeMatrix)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sequentialCentring(benchmark::State &state) {
    vekMatrix *X = randomMatrix(static_cast<int>(state.range(0)), 64, 3);
    for (auto _ : state) {
        // Sums are kept in double because adding a million floats in single precision would build
        // up rounding error.
        std::vector<double> sum(64, 0.0);
        for (int r = 0; r < X->nrows; r++) {
            // The literal 64 must match the column count given to randomMatrix above, as must the
            // sizes of sum, mean and Y.
            for (int c = 0; c < 64; c++) sum[c] += X->val[X->tbrow[r] + c];
        }
        std::vector<float> mean(64);
        for (int c = 0; c < 64; c++) mean[c] = static_cast<float>(sum[c] / X->nrows);
        vekMatrix *Y = vekCreateMatrix(64, X->nrows);
        // The second pass can start only when all rows are summed, since each mean depends on the
        // whole column.
        for (int r = 0; r < X->nrows; r++) {
            for (int c = 0; c < 64; c++) Y->val[Y->tbrow[r] + c] = X->val[X->tbrow[r] + c] - mean[c];
        }
        benchmark::DoNotOptimize(Y->val);
        vekDestroyMatrix(&Y);
    }
    state.SetBytesProcessed(state.iterations() * X->n * static_cast<int64_t>(sizeof(float)));
    vekDestroyMatrix(&X);
}
BENCHMARK(BM_sequentialCentring)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
