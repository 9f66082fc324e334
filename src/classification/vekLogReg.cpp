// Logistic regression as one least-squares fit: a linear score per class fitted to one-hot class
// indicators through the normal equations, a class taken by the largest score, and the model file
// (a zip archive of info.txt and the raw coefficient matrix coef.bin).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "classification/detail/logreg.hpp"
#include "core/detail/blas.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/archive.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/finite.hpp"
#include "vekClassification.h"
#include "vekDeepLearning.h"
#include "vekDialog.h"
#include "vekFile.h"
#include "vekString.h"

namespace {

using namespace vek::detail;

constexpr const char *kTrain = "vekLogRegTrain";
constexpr const char *kClassify = "vekLogRegClassify";
constexpr const char *kWrite = "vekWriteLogReg";
constexpr const char *kRead = "vekReadLogReg";

using LogRegPtr = Owned<vekLogReg, vekDestroyLogReg>;

// Below this reciprocal condition number the normal matrix is treated as singular: a constant
// feature makes it so up to rounding, and an LU solve would then return noise of any size.
constexpr double kSingular = 1e-12;

// X = pinv(G) H for the symmetric positive semi-definite n x n matrix G, through its eigen-
// decomposition (its singular values): directions whose eigenvalue is below kSingular times the
// largest are left out, which gives the least-squares solution of least norm. H is n x m,
// column-major, and receives X.
void pseudoInverseSolve(const double *G, double *H, int n, int m, const char *fn) {
    Buffer<double> V(allocUninitializedArray<double>(static_cast<std::size_t>(n) * n, fn));
    std::copy_n(G, static_cast<std::size_t>(n) * n, V.get());
    Buffer<double> w(allocUninitializedArray<double>(static_cast<std::size_t>(n), fn));
    double query = 0.0;
    syev('V', 'U', n, V.get(), n, w.get(), &query, -1);
    const int lwork = std::max(1, static_cast<int>(query));
    Buffer<double> work(allocUninitializedArray<double>(static_cast<std::size_t>(lwork), fn));
    if (syev('V', 'U', n, V.get(), n, w.get(), work.get(), lwork) != 0) vekError("Eigenvalue convergence failed.", fn);
    const double cutoff = kSingular * std::max(std::fabs(w[n - 1]), std::fabs(w[0]));
    // T = V^T H, scaled row by row by the inverted eigenvalues, then X = V T; read row-major, the
    // buffers hold H^T, V^T and T^T, so the products are T^T = H^T (V^T)^T and X^T = T^T V^T.
    Buffer<double> T(allocArray<double>(static_cast<std::size_t>(n) * m, fn));
    dgemm(false, true, m, n, n, 1.0, H, n, V.get(), n, 0.0, T.get(), n);
    for (int i = 0; i < n; i++) {
        const double s = w[i] > cutoff ? 1.0 / w[i] : 0.0;
        for (int j = 0; j < m; j++) T[i + static_cast<std::size_t>(j) * n] *= s;
    }
    dgemm(false, false, m, n, n, 1.0, T.get(), n, V.get(), n, 0.0, H, n);
}

// Solves G X = H (G n x n symmetric, H n x m column-major, overwritten by X) by LU, or by the
// pseudo-inverse when the LU finds G singular or nearly so.
void solveNormalEquations(const double *G, double *H, int n, int m, const char *fn) {
    if (n == 0 || m == 0) return;
    Buffer<double> LU(allocUninitializedArray<double>(static_cast<std::size_t>(n) * n, fn));
    std::copy_n(G, static_cast<std::size_t>(n) * n, LU.get());
    Buffer<int> pivots(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    double norm1 = 0.0;
    for (int c = 0; c < n; c++) {
        double s = 0.0;
        for (int r = 0; r < n; r++) s += std::fabs(G[r + static_cast<std::size_t>(c) * n]);
        norm1 = std::max(norm1, s);
    }
    const int info = getrf(n, n, LU.get(), n, pivots.get());
    double rcond = 0.0;
    if (info == 0 && norm1 > 0.0) {
        Buffer<double> work(allocUninitializedArray<double>(4 * static_cast<std::size_t>(n), fn));
        Buffer<int> iwork(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
        gecon('1', n, LU.get(), n, norm1, &rcond, work.get(), iwork.get());
    }
    if (info == 0 && rcond >= kSingular) {
        getrs('N', n, m, LU.get(), n, pivots.get(), H, n);
        return;
    }
    pseudoInverseSolve(G, H, n, m, fn);
}

// The rows of the samples marked `status`, in data-set order, with a last column of 1.0.
template <typename T>
Buffer<T> homogeneousRows(const vekDataSet *Z, unsigned status, int count, const char *fn) {
    const std::size_t width = static_cast<std::size_t>(Z->nfeats) + 1;
    Buffer<T> X(allocUninitializedArray<T>(std::max<std::size_t>(width * static_cast<std::size_t>(count), 1), fn));
    T *row = X.get();
    for (int s = 0; s < Z->nsamples; s++) {
        if (!(Z->sample[s].status & status)) continue;
        const float *f = Z->sample[s].feat;
        for (int j = 0; j < Z->nfeats; j++) row[j] = static_cast<T>(f[j]);
        row[Z->nfeats] = T(1);
        row += width;
    }
    return X;
}

// Why the model cannot be used: no coefficients, or coefficients that are not (nfeats + 1) x
// nclasses; null when it can.
const char *modelProblem(const vekLogReg *m) {
    if (m->coef == nullptr) return "no coefficients";
    if (m->nfeats < 0 || m->nclasses < 1) return "no classes or a negative number of features";
    if (m->coef->nrows != m->nfeats + 1 || m->coef->ncols != m->nclasses || m->coef->val == nullptr)
        return "coefficients do not have nfeats + 1 rows and nclasses columns";
    return nullptr;
}

} // namespace

namespace vek::detail::logreg {

vekLogReg *readMembers(const ZipReader &zip, const char *archive) {
    if (!zip.has("info.txt")) vekError("Info file not found", kRead);
    LogRegPtr m(vekCreateLogReg());
    {
        ZipMember fp = zip.stream("info.txt", kRead);
        const bool read = scanC(fp.get(), "%d %d %f", &m->nclasses, &m->nfeats, &m->reserved) == 3;
        fp.finish(kRead);
        if (!read) vekError("Error when reading info file", kRead);
    }
    if (m->nclasses < 1 || m->nfeats < 0 || m->nfeats == INT32_MAX)
        vekError("File \"%s\" does not refer to a valid logistic-regression model: %d classes and %d features", kRead,
                 archive, m->nclasses, m->nfeats);
    // The sizes are checked against the info file and the member's length before anything is made
    // from them: the member is read whole first (its memory grows with the bytes it really holds).
    std::string coef;
    if (!zip.read("coef.bin", &coef, kRead)) vekError("Coef file not found", kRead);
    const long long size = static_cast<long long>(coef.size());
    std::int32_t shape[2] = {0, 0};
    if (size >= 8) std::memcpy(shape, coef.data(), sizeof shape);
    const bool sized = size >= 8 && (size - 8) % 4 == 0;
    // The values held, as a multiple of nclasses, must be nfeats + 1 rows (division: no product of
    // two read sizes can overflow).
    const long long values = sized ? (size - 8) / 4 : -1;
    if (!sized || shape[0] != m->nclasses || shape[1] != m->nfeats + 1 || values % m->nclasses != 0 ||
        values / m->nclasses != static_cast<long long>(m->nfeats) + 1)
        vekError("File \"%s\" does not refer to a valid logistic-regression model: coef.bin does not hold %d x %d "
                 "coefficients",
                 kRead, archive, m->nfeats + 1, m->nclasses);
    FilePtr fp(fmemopen(coef.data(), coef.size(), "rb"));
    if (!fp) vekError("Cannot allocate memory space", kRead);
    m->coef = vekReadRawMatrixFILE(fp.get());
    return m.release();
}

void writeMembers(const vekLogReg *m, ZipWriter &zip) {
    char info[96];
    const int len =
        formatC(info, sizeof info, "%d %d %f\n", m->nclasses, m->nfeats, static_cast<double>(m->reserved));
    zip.add("info.txt", {{info, static_cast<std::size_t>(len)}});
    zip.addWritten("coef.bin", [m](std::FILE *f) { vekWriteRawMatrixFILE(m->coef, f); }, kWrite);
}

} // namespace vek::detail::logreg

extern "C" {

vekLogReg *vekCreateLogReg(void) { return allocArray<vekLogReg>(1, "vekCreateLogReg"); }

void vekDestroyLogReg(vekLogReg **logreg) {
    if (logreg == nullptr || *logreg == nullptr) return;
    vekDestroyMatrix(&(*logreg)->coef);
    std::free(*logreg);
    *logreg = nullptr;
}

vekLogReg *vekLogRegTrain(vekDataSet *Z) {
    requireDataSet(Z, kTrain);
    requireFiniteFeatures(Z, kTrain);
    const int nclasses = std::max(Z->nclasses, 0);
    const int d = Z->nfeats + 1;
    const int n = vekCountSamples(Z, VEK_TRAIN);
    LogRegPtr m(vekCreateLogReg());
    m->nclasses = Z->nclasses;
    m->nfeats = Z->nfeats;

    // The normal equations (X^T X) coef = X^T Y in double precision, X the homogeneous features of
    // the training samples and Y their one-hot true labels (no column for a label outside
    // 1..nclasses).
    const Buffer<double> X = homogeneousRows<double>(Z, VEK_TRAIN, n, kTrain);
    Buffer<double> Y(allocArray<double>(std::max<std::size_t>(static_cast<std::size_t>(n) * nclasses, 1), kTrain));
    for (int s = 0, r = 0; s < Z->nsamples; s++) {
        if (!(Z->sample[s].status & VEK_TRAIN)) continue;
        const int label = Z->sample[s].truelabel;
        if (label >= 1 && label <= nclasses) Y[static_cast<std::size_t>(r) * nclasses + label - 1] = 1.0;
        r++;
    }
    const auto ud = static_cast<std::size_t>(d);
    Buffer<double> G(allocArray<double>(ud * ud, kTrain));
    // H column-major (d x nclasses), as the solvers take it.
    Buffer<double> H(allocArray<double>(std::max<std::size_t>(ud * nclasses, 1), kTrain));
    if (n > 0) {
        // The row-major buffers hold X^T and H^T: G = X^T X into its lower triangle, which is the
        // upper one of G read column-major, and H^T = Y^T X.
        dsyrk(true, true, d, n, 1.0, X.get(), d, 0.0, G.get(), d);
        if (nclasses > 0) dgemm(true, false, nclasses, d, n, 1.0, Y.get(), nclasses, X.get(), d, 0.0, H.get(), d);
    }
    for (int c = 0; c < d; c++) {
        for (int r = c + 1; r < d; r++) G[r + ud * c] = G[c + ud * r];
    }
    solveNormalEquations(G.get(), H.get(), d, nclasses, kTrain);

    m->coef = vekCreateMatrix(nclasses, d);
    for (int r = 0; r < d; r++) {
        for (int c = 0; c < nclasses; c++)
            m->coef->val[static_cast<std::size_t>(r) * nclasses + c] = static_cast<float>(H[r + ud * c]);
    }
    return m.release();
}

void vekLogRegClassify(vekLogReg *logreg, vekDataSet *Z) {
    requireArg(logreg, "Log. Reg. Classifier", kClassify);
    requireDataSet(Z, kClassify);
    if (Z->nfeats != logreg->nfeats) vekError("The Classifier was trained with a different number of features.", kClassify);
    const int nclasses = std::max(logreg->nclasses, 0);
    if (nclasses > 0) {
        if (const char *why = modelProblem(logreg)) vekError("Log. Reg. Classifier is inconsistent: %s", kClassify, why);
    }
    requireFiniteFeatures(Z, kClassify);
    const int n = vekCountSamples(Z, VEK_TEST);
    if (n == 0) return;
    const int d = Z->nfeats + 1;
    const Buffer<float> X = homogeneousRows<float>(Z, VEK_TEST, n, kClassify);
    Buffer<float> S(allocUninitializedArray<float>(std::max<std::size_t>(static_cast<std::size_t>(n) * nclasses, 1),
                                                   kClassify));
    if (nclasses > 0)
        sgemm(false, false, n, nclasses, d, 1.0f, X.get(), d, logreg->coef->val, nclasses, 0.0f, S.get(), nclasses);
    Buffer<int> rows(allocUninitializedArray<int>(static_cast<std::size_t>(n), kClassify));
    for (int s = 0, r = 0; s < Z->nsamples; s++) {
        if (Z->sample[s].status & VEK_TEST) rows[r++] = s;
    }
    // The class of the largest raw score (the smaller on ties) and the sigmoid of that score: the
    // sigmoid rounds large scores to the same float and could not tell them apart.
    const int nt = threadsFor(static_cast<long long>(n) * std::max(nclasses, 1));
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(static)
    for (int r = 0; r < n; r++) {
        vekSample &s = Z->sample[rows[r]];
        s.weight = -FLT_MAX;
        if (nclasses == 0) continue;
        const float *score = S.get() + static_cast<std::size_t>(r) * nclasses;
        int best = 0;
        for (int j = 1; j < nclasses; j++) {
            if (score[j] > score[best]) best = j;
        }
        s.label = best + 1;
        s.weight = vekSigm(score[best]);
    }
}

void vekWriteLogReg(const vekLogReg *logreg, const char *pathname) {
    if (logreg == nullptr) vekError("Log. Reg. Classifier is NULL", kWrite);
    requireArg(pathname, "Pathname", kWrite);
    if (!vekEndsWith(pathname, ".zip"))
        vekError("Invalid Extension for the Log Reg Classifier: \"%s\"... ... Use *.zip", kWrite, pathname);
    if (logreg->coef == nullptr) vekError("Log. Reg. Classifier has no coefficients", kWrite);
    if (const char *why = modelProblem(logreg)) vekError("Log. Reg. Classifier is inconsistent: %s", kWrite, why);
    ZipWriter zip(pathname, kWrite);
    logreg::writeMembers(logreg, zip);
    zip.commit(kWrite);
}

vekLogReg *vekReadLogReg(const char *pathname) {
    requireArg(pathname, "Pathname", kRead);
    return logreg::readMembers(*ZipReader::open(pathname, kRead), pathname);
}

} // extern "C"
