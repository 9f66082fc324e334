// The twelve numbered distance functions, the Minkowski lookup table of distance 7, distance
// tables (generic and Euclidean by one matrix product) and the distance-table file.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/detail/blas.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/output.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/rawio.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/distancerows.hpp"
#include "dataset/detail/distances.hpp"
#include "dataset/detail/screen.hpp"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekDistanceFunctions.h"
#include "vekMetrics.h"

// The library's two globals: a distance table that callers may install for the graph code, and the
// lookup table of distance 7, written only by vekSetMinkowskiTable and vekDestroyMinkowskiTable.
// Both are read without locks and must not change while distances are computed.
extern "C" {
constinit vekDistanceTable *vekDist = nullptr;
constinit vekMinkowskiTable *vekMinkowski = nullptr;
}

namespace {

using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::MatrixOwner;
using vek::detail::Owned;
using vek::detail::requireDataSet;
namespace dist = vek::detail::dist;

constexpr vekArcWeightFun kDistances[] = {vekDistance1, vekDistance2, vekDistance3,  vekDistance4,
                                          vekDistance5, vekDistance6, vekDistance7,  vekDistance8,
                                          vekDistance9, vekDistance10, vekDistance11, vekDistance12};

// The value of distance 7's term for a difference whose scaled index falls outside the table:
// the entry the table would hold there.
float minkowskiTerm(const vekMinkowskiTable *t, float f1, float f2) {
    const float m = static_cast<float>(t->resolution);
    const float k = std::trunc((f2 - f1) * m);
    const double r = t->resolution;
    if (k >= -r && k <= r) return t->val[t->resolution + static_cast<int>(k)];
    return std::pow(std::fabs(k / m), t->exponent);
}

// ---- Tables ----

using TablePtr = Owned<vekDistanceTable, vekDestroyDistanceTable>;

// A table whose rows are left uninitialised when every entry is about to be written.
vekDistanceTable *newTable(int nrows, int ncols, bool zeroed, const char *function) {
    if (nrows < 0 || ncols < 0) vekError("Invalid table size: %d x %d", function, nrows, ncols);
    TablePtr t(allocArray<vekDistanceTable>(1, function));
    t->distance_table = allocArray<float *>(static_cast<std::size_t>(nrows), function);
    t->nrows = nrows;
    t->ncols = ncols;
    for (int r = 0; r < nrows; r++) {
        t->distance_table[r] = zeroed ? allocArray<float>(static_cast<std::size_t>(ncols), function)
                                      : vek::detail::allocUninitializedArray<float>(static_cast<std::size_t>(ncols), function);
    }
    return t.release();
}

// The vectors of a data set feature-major in panels of kLanes columns (zero padding at the end).
Buffer<float> panelsOf(const vekDataSet *Z, const char *function) {
    constexpr int L = dist::kLanes;
    const int npanels = (Z->nsamples + L - 1) / L;
    const std::size_t nf = static_cast<std::size_t>(Z->nfeats);
    Buffer<float> panels(allocArray<float>(static_cast<std::size_t>(npanels) * L * nf, function));
    for (int j = 0; j < Z->nsamples; j++) {
        float *p = panels.get() + static_cast<std::size_t>(j / L) * L * nf + j % L;
        const float *f = Z->sample[j].feat;
        for (std::size_t k = 0; k < nf; k++) p[k * L] = f[k];
    }
    return panels;
}

// Row i of Z1 against the columns from `first` on, kLanes at a time, with distance D: out[j] for j
// in [first, ncols). alpha8 holds Z1's weights spread (dist::spread); a8 is room for row i's
// features spread.
template <typename D>
[[gnu::always_inline]] inline void laneRow(const vekDataSet *Z1, int ncols, const float *panels, const float *alpha8,
                                           float *a8, int i, int first, float *out) {
    constexpr int L = dist::kLanes;
    const int nf = Z1->nfeats;
    dist::spread(Z1->sample[i].feat, nf, a8);
    float lanes[L];
    for (int p = first / L; p * L < ncols; p++) {
        dist::lanes<D>(a8, panels + static_cast<long>(p) * L * nf, alpha8, nf, lanes);
        const int j0 = std::max(p * L, first);
        const int j1 = std::min(p * L + L, ncols);
        for (int j = j0; j < j1; j++) out[j] = lanes[j - p * L];
    }
}

// The row kernels, compiled also for AVX2 (eight lanes per register) and chosen by the loader for
// the processor at hand. AVX2 brings no fused multiply-add, so every lane rounds as the scalar
// functions do.
#define VEK_LANE_ROW(NAME, D)                                                                                          \
    __attribute__((target_clones("avx2", "default"))) void NAME(const vekDataSet *Z1, int ncols, const float *panels, \
                                                                 const float *alpha8, float *a8, int i, int first,    \
                                                                 float *out) {                                         \
        laneRow<D>(Z1, ncols, panels, alpha8, a8, i, first, out);                                                      \
    }
VEK_LANE_ROW(laneRow1, dist::D1)
VEK_LANE_ROW(laneRow2, dist::D2)
VEK_LANE_ROW(laneRow5, dist::D5)
VEK_LANE_ROW(laneRow6, dist::D6)
#undef VEK_LANE_ROW

// The lane kernel of a distance function, or null when pairs go through the function pointer (the
// sums with library calls per term, the statistics, a caller's own function).
vek::detail::DistanceRows::Kernel laneKernelOf(vekArcWeightFun f) {
    const struct {
        vekArcWeightFun f;
        vek::detail::DistanceRows::Kernel k;
    } kernels[] = {{vekDistance1, laneRow1}, {vekDistance2, laneRow2}, {vekDistance5, laneRow5},
                   {vekDistance6, laneRow6}};
    for (const auto &e : kernels) {
        if (e.f == f) return e.k;
    }
    return nullptr;
}

// Copies the upper triangle of an n x n table into the lower one, tile by tile, so that both the
// rows read and the rows written stay in cache (a column written entry by entry would not).
void mirrorUpper(float **T, int n) {
    constexpr int kTile = 64;
    const int ntiles = (n + kTile - 1) / kTile;
    const int nt = vek::detail::threadsFor(static_cast<long long>(n) * n / 2);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int bi = 0; bi < ntiles; bi++) {
        const int i0 = bi * kTile, i1 = std::min(n, i0 + kTile);
        for (int bj = 0; bj <= bi; bj++) {
            const int j0 = bj * kTile, j1 = std::min(n, j0 + kTile);
            for (int i = i0; i < i1; i++) {
                for (int j = j0; j < std::min(j1, i); j++) T[i][j] = T[j][i];
            }
        }
    }
}

// Entries [i][j] = sqrt(max(na + nb[j] - 2 g[j], 0)) of one row, from column j0 on. The root of a
// float taken in double and rounded back is the float root itself, which vectorises.
__attribute__((target_clones("avx2", "default"), optimize("no-math-errno"))) void
euclideanRow(float na, const float *nb, const float *g, int j0, int n, float *out) {
    for (int j = j0; j < n; j++) out[j] = std::sqrt(std::max(na + nb[j] - 2.0f * g[j], 0.0f));
}

// The features of a data set as one row-major block: the matrix itself when the samples point at
// its rows, else a copy kept in *copy.
const float *featureBlock(const vekDataSet *Z, vekMatrix **copy) {
    if (const float *block = vek::detail::contiguousFeatures(Z)) return block;
    *copy = vekDataSetToFeatureMatrix(Z);
    return (*copy)->val;
}

bool writeAll(const void *p, std::size_t size, std::size_t count, std::FILE *fp) {
    return count == 0 || std::fwrite(p, size, count, fp) == count;
}

} // namespace

vek::detail::DistanceRows::DistanceRows(const vekDataSet *Z1, const vekDataSet *Z2, const char *function)
    : Z1_(Z1), Z2_(Z2), kernel_(laneKernelOf(Z1->vekArcWeight)) {
    // Checked here: an error inside a parallel loop could not be reported cleanly.
    if (Z1->vekArcWeight == vekDistance7 && Z1->nfeats > 0 && vekMinkowski == nullptr)
        vekError("Minkowski table is not set", "vekDistance7");
    if (Z1->vekArcWeight == nullptr) vekError("Distance function is NULL", function);
    if (kernel_ != nullptr) {
        panels_ = panelsOf(Z2, function);
        alpha8_.reset(allocArray<float>(scratchSize(), function));
        dist::spread(Z1->alpha, Z1->nfeats, alpha8_.get());
    }
}

std::size_t vek::detail::DistanceRows::scratchSize() const {
    return 8 * static_cast<std::size_t>(std::max(Z1_->nfeats, 0));
}

void vek::detail::DistanceRows::row(int i, int first, float *out, float *scratch) const {
    if (kernel_ != nullptr) {
        kernel_(Z1_, Z2_->nsamples, panels_.get(), alpha8_.get(), scratch, i, first, out);
        return;
    }
    float *a = Z1_->sample[i].feat;
    for (int j = first; j < Z2_->nsamples; j++) {
        out[j] = Z1_->vekArcWeight(a, Z2_->sample[j].feat, Z1_->alpha, Z1_->nfeats);
    }
}

extern "C" {

// ---- Distance functions ----

float vekDistance1(float *f1, float *f2, float *alpha, int n) { return dist::pair<dist::D1>(f1, f2, alpha, n); }
float vekDistance2(float *f1, float *f2, float *alpha, int n) { return dist::pair<dist::D2>(f1, f2, alpha, n); }
float vekDistance3(float *f1, float *f2, float *alpha, int n) { return dist::pair<dist::D3>(f1, f2, alpha, n); }
float vekDistance4(float *f1, float *f2, float *alpha, int n) { return dist::pair<dist::D4>(f1, f2, alpha, n); }
float vekDistance5(float *f1, float *f2, float *alpha, int n) { return dist::pair<dist::D5>(f1, f2, alpha, n); }
float vekDistance6(float *f1, float *f2, float *alpha, int n) { return dist::pair<dist::D6>(f1, f2, alpha, n); }

float vekDistance7(float *f1, float *f2, float *alpha, int n) {
    if (n <= 0) return 0.0f;
    const vekMinkowskiTable *t = vekMinkowski;
    if (t == nullptr) vekError("Minkowski table is not set", "vekDistance7");
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += alpha[i] * minkowskiTerm(t, f1[i], f2[i]);
    return sum;
}

float vekDistance8(float *f1, float *f2, float *, int n) { return vekCorrCoefDist(f1, f2, n); }

float vekDistance9(float *f1, float *f2, float *, int n) { return vekMICI(f1, f2, n); }

float vekDistance10(float *f1, float *f2, float *alpha, int n) { return dist::pair<dist::D10>(f1, f2, alpha, n); }
float vekDistance11(float *f1, float *f2, float *alpha, int n) { return dist::pair<dist::D11>(f1, f2, alpha, n); }
float vekDistance12(float *f1, float *f2, float *alpha, int n) { return dist::pair<dist::D12>(f1, f2, alpha, n); }

float vekEuclideanDistance(const float *f1, const float *f2, int n) { return vekFeatDistance(f1, f2, n); }

float vekSquaredEuclideanDistance(const float *f1, const float *f2, int n) { return vekSquaredFeatDistance(f1, f2, n); }

float vekL1Norm(float *f1, float *f2, float *, int n) {
    if (n <= 0) return 0.0f;
    return static_cast<float>(vekComputeL1Norm(f1, f2, n, nullptr) / n);
}

void vekSetDistanceFunction(vekDataSet *Z, int function_number) {
    const char *fn = "vekSetDistanceFunction";
    requireDataSet(Z, fn);
    if (function_number < 1 || function_number > 12) {
        vekWarning("Function number %02d is invalid. Distance function %02d will be used instead.", fn,
                   function_number, 1);
        function_number = 1;
    }
    Z->function_number = function_number;
    Z->vekArcWeight = kDistances[function_number - 1];
}

// ---- Minkowski table ----

void vekSetMinkowskiTable(int resolution, float exponent) {
    const char *fn = "vekSetMinkowskiTable";
    if (!(exponent > 1e-7f)) vekError("Invalid exponential factor", fn);
    if (resolution < 1) vekError("Invalid resolution: %d < 1", fn, resolution);
    const long long n = 2LL * resolution + 1;
    if (n > INT_MAX) vekError("Cannot allocate memory space", fn);
    Buffer<float> val(allocArray<float>(static_cast<std::size_t>(n), fn));
    for (int i = 0; i < n; i++) {
        val[i] = std::pow(std::fabs(static_cast<float>(i - resolution) / static_cast<float>(resolution)), exponent);
    }
    auto *t = allocArray<vekMinkowskiTable>(1, fn);
    t->val = val.release();
    t->n = static_cast<int>(n);
    t->resolution = resolution;
    t->exponent = exponent;
    vekDestroyMinkowskiTable();
    vekMinkowski = t;
}

void vekDestroyMinkowskiTable(void) {
    if (vekMinkowski == nullptr) return;
    std::free(vekMinkowski->val);
    std::free(vekMinkowski);
    vekMinkowski = nullptr;
}

// ---- Distance tables ----

vekDistanceTable *vekCreateDistanceTable(int nrows, int ncols) {
    return newTable(nrows, ncols, true, "vekCreateDistanceTable");
}

void vekDestroyDistanceTable(vekDistanceTable **table) {
    if (table == nullptr || *table == nullptr) return;
    vekDistanceTable *t = *table;
    if (t->distance_table != nullptr) {
        for (int r = 0; r < t->nrows; r++) std::free(t->distance_table[r]);
    }
    std::free(t->distance_table);
    std::free(t);
    *table = nullptr;
}

vekDistanceTable *vekCompDistanceTable(const vekDataSet *Z1, const vekDataSet *Z2) {
    const char *fn = "vekCompDistanceTable";
    requireDataSet(Z1, fn);
    requireDataSet(Z2, fn);
    if (Z1->nfeats != Z2->nfeats) vekError("Different number of features.", fn);
    const bool same = Z1 == Z2;
    TablePtr table(newTable(Z1->nsamples, Z2->nsamples, same, fn));
    float **T = table->distance_table;
    const vek::detail::DistanceRows rows(Z1, Z2, fn);
    const int n1 = Z1->nsamples;
    const int n2 = Z2->nsamples;
    const long long pairs = same ? static_cast<long long>(n1) * (n1 - 1) / 2 : static_cast<long long>(n1) * n2;
    const int nt = vek::detail::threadsFor(pairs * std::max(Z1->nfeats, 1));
    const std::size_t scratch = rows.scratchSize();
    Buffer<float> rowScratch(allocArray<float>(scratch * static_cast<std::size_t>(nt), fn));
    // Row i of the same set holds n - 1 - i pairs: the rows are dealt out as workers free up.
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 8)
    for (int i = 0; i < (same ? n1 - 1 : n1); i++) {
        rows.row(i, same ? i + 1 : 0, T[i], rowScratch.get() + scratch * omp_get_thread_num());
    }
    if (same) mirrorUpper(T, n1);
    return table.release();
}

vekDistanceTable *vekCompEuclDistanceTable(const vekDataSet *Z1, const vekDataSet *Z2) {
    const char *fn = "vekCompEuclDistanceTable";
    requireDataSet(Z1, fn);
    requireDataSet(Z2, fn);
    if (Z1->nfeats != Z2->nfeats)
        vekError("Cannot multiply matrices (%d,%d)%s * (%d,%d)%s", "vekMultMatrices", Z1->nsamples, Z1->nfeats, "",
                 Z2->nsamples, Z2->nfeats, "^T");
    const bool same = Z1 == Z2;
    const int n1 = Z1->nsamples;
    const int n2 = Z2->nsamples;
    const int nf = Z1->nfeats;
    TablePtr table(newTable(n1, n2, same, fn));
    if (n1 == 0 || n2 == 0) return table.release();
    vekMatrix *copyA = nullptr;
    vekMatrix *copyB = nullptr;
    const float *A = featureBlock(Z1, &copyA);
    MatrixOwner holdA(copyA);
    const float *B = same ? A : featureBlock(Z2, &copyB);
    MatrixOwner holdB(copyB);
    Buffer<float> normA = vek::detail::screen::squaredNorms(A, n1, nf, fn);
    Buffer<float> normB = same ? Buffer<float>() : vek::detail::screen::squaredNorms(B, n2, nf, fn);
    const float *nb = same ? normA.get() : normB.get();
    const float *na = normA.get();
    float **T = table->distance_table;

    // Rows go in blocks, each one matrix product into scratch of about a megabyte, finished into
    // the table while the scratch is still in cache. The block size depends on the table only, so
    // results do not depend on the number of threads.
    const int rows = std::clamp((1 << 18) / std::max(n2, 1), 16, 1024);
    const int nblocks = (n1 + rows - 1) / rows;
    const long long work = static_cast<long long>(n1) * n2 * std::max(nf, 1) / (same ? 2 : 1);
    const int nt = vek::detail::threadsFor(work);
    auto block = [&](int b, float *G) {
        const int r0 = b * rows;
        const int r1 = std::min(n1, r0 + rows);
        const int c0 = same ? r0 : 0;
        const int m = r1 - r0;
        const int ncols = n2 - c0;
        vek::detail::sgemm(false, true, m, ncols, nf, 1.0f, A + static_cast<long>(r0) * nf, nf,
                           B + static_cast<long>(c0) * nf, nf, 0.0f, G, ncols);
        for (int i = r0; i < r1; i++) {
            euclideanRow(na[i], nb, G + static_cast<long>(i - r0) * ncols - c0, same ? i + 1 : 0, n2, T[i]);
        }
    };
    const std::size_t scratch = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n2);
    // Every product runs on its caller's thread, in the team or not.
    Buffer<float *> scratches(allocArray<float *>(static_cast<std::size_t>(nt), fn));
    for (int t = 0; t < nt; t++) scratches[t] = vek::detail::allocUninitializedArray<float>(scratch, fn);
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 1)
    for (int b = 0; b < nblocks; b++) block(b, scratches[omp_get_thread_num()]);
    for (int t = 0; t < nt; t++) std::free(scratches[t]);
    if (same) mirrorUpper(T, n1);
    return table.release();
}

void vekWriteDistanceTable(const vekDistanceTable *table, const char *path) {
    const char *fn = "vekWriteDistanceTable";
    vek::detail::requireArg(table, "Distance table", fn);
    vek::detail::requireArg(path, "Pathname", fn);
    vek::detail::OutputFile out = vek::detail::openForWriting(path, fn);
    std::FILE *fp = out.get();
    const int32_t counts[2] = {table->nrows, table->ncols};
    bool ok = writeAll(counts, sizeof(int32_t), 2, fp);
    for (int r = 0; ok && r < table->nrows; r++) {
        ok = writeAll(table->distance_table[r], sizeof(float), static_cast<std::size_t>(table->ncols), fp);
    }
    vek::detail::commitWritten(out, ok, path, fn);
}

vekDistanceTable *vekReadDistanceTable(const char *path) {
    const char *fn = "vekReadDistanceTable";
    vek::detail::requireArg(path, "Pathname", fn);
    vek::detail::FilePtr fp = vek::detail::openForReading(path, fn);
    int32_t counts[2];
    if (std::fread(counts, sizeof(int32_t), 2, fp.get()) != 2) vekError("Reading error", fn);
    const int nrows = counts[0];
    const int ncols = counts[1];
    // A table of rows without columns needs no data, only its row array: as many as a file could
    // plausibly describe.
    if (nrows < 0 || ncols < 0 || (ncols == 0 && nrows > (1 << 20))) vekError("Reading error", fn);
    std::size_t bytes = 0;
    if (!vek::detail::byteCount(static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols), sizeof(float),
                                &bytes))
        vekError("Reading error", fn);
    Buffer<float> values(static_cast<float *>(vek::detail::readExactly(fp.get(), bytes, fn)));
    if (!values) vekError("Reading error", fn);
    TablePtr table(newTable(nrows, ncols, false, fn));
    for (int r = 0; r < nrows; r++) {
        if (ncols > 0) std::memcpy(table->distance_table[r], values.get() + static_cast<long>(r) * ncols,
                                   sizeof(float) * static_cast<std::size_t>(ncols));
    }
    return table.release();
}

void vekPrintDistanceTable(const vekDistanceTable *table) {
    vek::detail::requireArg(table, "Distance table", "vekPrintDistanceTable");
    std::printf("\n");
    for (int r = 0; r < table->nrows; r++) {
        for (int c = 0; c < table->ncols; c++)
            vek::detail::printC(stdout, "%6.5lf ", static_cast<double>(table->distance_table[r][c]));
        std::printf("\n");
    }
}

} // extern "C"
