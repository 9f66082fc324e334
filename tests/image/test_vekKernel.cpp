/*
 * Checks kernels, multiband kernels and kernel banks against closed-form values, hand-written
 * weight lists, independently rebuilt references and exact file sizes. The single-kernel tests
 * come first, then the bank tests with their own helpers, which build a predictable bank, flatten
 * its arrays and edit raw file bytes. Bank tests mostly write or copy such a bank and compare it
 * field by field with the source. Failure paths pass through fatalOf, whose returned text is
 * compared with the expected message. The random tests depend on call order: the seed must be set
 * immediately before the draws that are to be replayed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekCommon.h"
#include "vekKernel.h"
#include "vek_test.hpp"

namespace kernels {

using vek::test::fatalOf;

namespace {

using KernelHolder = vek::test::Holder<vekKernel, vekDestroyKernel>;

// Copies the weights into a vector so that a whole kernel can be compared in one expectation. The
// length comes from the kernel's relation, which holds one weight per displacement.
std::vector<float> weightsOf(const vekKernel *K) { return std::vector<float>(K->weight, K->weight + K->A->n); }

float sumOf(const std::vector<float> &w) { return std::accumulate(w.begin(), w.end(), 0.0f); }

// Linear search that returns the first match and ignores dt. Callers use the result directly as an
// array index, so ask only for a displacement the relation holds; the -1 for a miss is not a
// usable index.
int indexOf(const vekAdjRel *A, int dx, int dy, int dz) {
    for (int i = 0; i < A->n; i++) {
        if (A->dx[i] == dx && A->dy[i] == dy && A->dz[i] == dz) return i;
    }
    return -1;
}

// The process id keeps test processes that run at the same time from overwriting each other's
// files. The caller removes the file.
std::string tempPath(const char *name) {
    return std::string(::testing::TempDir()) + "vek_kernel_" + std::to_string(getpid()) + "_" + name;
}

// Mode "w" truncates, so one path can be rewritten case after case without leftovers from a longer
// earlier text.
void writeText(const std::string &path, const char *text) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
}

} // namespace

TEST(Kernel, GaussianWeights) {
    KernelHolder g2(vekGaussianKernel2D(1.0f, 1.0f));
    // Radius 1 gives the centre and its 4 direct neighbours. Before normalising, the weights are 1
    // and exp(-0.5) = 0.60653, their sum is 3.42612, and so the centre becomes 1 / 3.42612 =
    // 0.291875.
    ASSERT_EQ(g2->A->n, 5);
    EXPECT_NEAR(g2->weight[0], 0.291875f, 1e-6);
    for (int i = 1; i < 5; i++) EXPECT_NEAR(g2->weight[i], 0.177031f, 1e-6);
    EXPECT_NEAR(sumOf(weightsOf(g2.get())), 1.0f, 1e-6);

    KernelHolder g3(vekGaussianKernel(1.0f, 1.0f));
    // In 3D there are 6 neighbours, so the sum is 1 + 6 * 0.60653 = 4.63918 and the centre weight
    // is 0.215555.
    ASSERT_EQ(g3->A->n, 7);
    EXPECT_NEAR(g3->weight[0], 0.215555f, 1e-6);
    for (int i = 1; i < 7; i++) EXPECT_NEAR(g3->weight[i], 0.130741f, 1e-6);

    // Over a larger disk the weights fall with distance and still sum to 1.
    KernelHolder wide(vekGaussianKernel2D(3.0f, 2.0f));
    EXPECT_EQ(wide->A->n, 29);
    EXPECT_NEAR(sumOf(weightsOf(wide.get())), 1.0f, 1e-5);
    // This holds only while the relation lists its displacements by growing distance, with the
    // origin at index 0. The 1e-7 allows for rounding between displacements at equal distance.
    for (int i = 1; i < wide->A->n; i++) EXPECT_LE(wide->weight[i], wide->weight[i - 1] + 1e-7f);

    vekMKernel *m = vekGaussianMKernel2D(1.0f, 1.0f, 3);
    ASSERT_EQ(m->nbands, 3);
    for (int b = 0; b < 3; b++) {
        // Each band repeats the 2D kernel exactly. The weights are not divided by the band count,
        // so the three bands together sum to 3, not 1.
        EXPECT_EQ(std::vector<float>(m->weight[b].val, m->weight[b].val + 5), weightsOf(g2.get())) << b;
    }
    vekDestroyMKernel(&m);
}

TEST(Kernel, SobelWeights) {
    KernelHolder x(vekSobelXKernel2D()), y(vekSobelYKernel2D());
    // The lists follow the relation's order: the centre first, then the other eight row by row
    // from (-1, -1) to (1, 1). The leading 0 is therefore the centre weight, and a change to that
    // order breaks both expectations.
    EXPECT_EQ(weightsOf(x.get()), (std::vector<float>{0, -1, 0, 1, -2, 2, -1, 0, 1}));
    EXPECT_EQ(weightsOf(y.get()), (std::vector<float>{0, -1, -2, -1, 0, 0, 1, 2, 1}));
    KernelHolder X(vekSobelXKernel()), Y(vekSobelYKernel()), Z(vekSobelZKernel());
    for (const vekKernel *K : {X.get(), Y.get(), Z.get()}) {
        ASSERT_EQ(K->A->n, 27);
        // Exact comparison is fine here, because small whole numbers add up in float without
        // rounding.
        EXPECT_EQ(sumOf(weightsOf(K)), 0.0f);
    }
    // The expected 3D values follow sign(dz) * (2 - |dx|) * (2 - |dy|) for Z, and the same with
    // the axes swapped for X and Y. For (1, 0, 1) that is 1 * 1 * 2 = 2, and for (-1, 1, -1) it is
    // -1 * 1 * 1 = -1.
    EXPECT_EQ(Z->weight[indexOf(Z->A, 0, 0, 1)], 4.0f);
    EXPECT_EQ(Z->weight[indexOf(Z->A, 0, 0, -1)], -4.0f);
    EXPECT_EQ(Z->weight[indexOf(Z->A, 1, 0, 1)], 2.0f);
    EXPECT_EQ(Z->weight[indexOf(Z->A, -1, 1, -1)], -1.0f);
    EXPECT_EQ(X->weight[indexOf(X->A, 1, 0, 0)], 4.0f);
    EXPECT_EQ(X->weight[indexOf(X->A, -1, 0, 1)], -2.0f);
    EXPECT_EQ(X->weight[indexOf(X->A, 0, 1, 1)], 0.0f);
    EXPECT_EQ(Y->weight[indexOf(Y->A, 1, -1, 1)], -1.0f);
}

TEST(Kernel, HessianCentreAndMixedWeights) {
    vekHessianKernel *H = vekGaussianHessianKernels(1.5f, 1.0f);
    // Peak of a 3D Gaussian with sigma 1, about 0.0635. The expected values below are this factor
    // times a polynomial in the displacement.
    const double N = 1.0 / std::sqrt(std::pow(2.0 * M_PI, 3.0));
    const vekAdjRel *A = H->Kxx->A;
    // Radius 1.5 admits squared distances up to 2.25: the origin, 6 face neighbours and 12 edge
    // neighbours, 19 in all. The edge neighbours are needed for the mixed term checked at (1, -1,
    // 0).
    ASSERT_EQ(A->n, 19);
    const int o = indexOf(A, 0, 0, 0);
    // At the origin the second derivative is (0 - 1) * N, while the mixed ones carry a factor of
    // zero and must vanish exactly.
    EXPECT_NEAR(H->Kxx->weight[o], -N, 1e-7);
    EXPECT_NEAR(H->Kyy->weight[o], -N, 1e-7);
    EXPECT_NEAR(H->Kzz->weight[o], -N, 1e-7);
    EXPECT_EQ(H->Kxy->weight[o], 0.0f);
    EXPECT_EQ(H->Kxz->weight[o], 0.0f);
    EXPECT_EQ(H->Kyz->weight[o], 0.0f);
    // With sigma 1, Kxy = dx * dy * G.
    const int d = indexOf(A, 1, -1, 0);
    // The displacement (1, -1, 0) has squared distance 2, so the exponential is exp(-2 / 2).
    const double G = N * std::exp(-1.0);
    EXPECT_NEAR(H->Kxy->weight[d], -G, 1e-7);
    EXPECT_NEAR(H->Kxx->weight[d], 0.0, 1e-7); // dx^2 - 1 = 0
    EXPECT_NEAR(H->Kzz->weight[d], -G, 1e-7);
    EXPECT_NE(H->Kxx->A, H->Kyy->A) << "each kernel holds its own relation";
    // Sigma 2 scales by c = 4: Kxx at the origin is -N(c) / c * c = -N(c).
    vekHessianKernel *H2 = vekGaussianHessianKernels(1.0f, 2.0f);
    const double N2 = 1.0 / std::sqrt(std::pow(2.0 * M_PI * 4.0, 3.0));
    // Index 0 stands for the origin here without a search, which relies on the relation listing
    // the origin first.
    EXPECT_NEAR(H2->Kxx->weight[0], -N2, 1e-7);
    vekDestroyHessianKernel(&H);
    vekDestroyHessianKernel(&H2);
    EXPECT_EQ(H, nullptr);
    vekHessianKernel *empty = vekCreateHessianKernel();
    // A freshly created holder has no kernels yet, so destroying it has to cope with null members.
    EXPECT_EQ(empty->Kyz, nullptr);
    vekDestroyHessianKernel(&empty);
    // The call before has already reset the pointer to null, so this one checks that destroying
    // twice does nothing.
    vekDestroyHessianKernel(&empty);
}

TEST(Kernel, CreateCopyAndDestroy) {
    vekAdjRel *A = vekCircular(1.0f);
    KernelHolder U(vekUniformKernel(A));
    EXPECT_EQ(weightsOf(U.get()), std::vector<float>(5, 1.0f));
    EXPECT_NE(U->A, A) << "the kernel holds its own copy";
    KernelHolder Z(vekCreateKernel(A));
    EXPECT_EQ(weightsOf(Z.get()), std::vector<float>(5, 0.0f));
    vekMKernel *M = vekCreateMKernel(A, 2);
    // One nonzero weight away from the first band and the first position shows that the copy takes
    // every band at its proper place, not just the first.
    M->weight[1].val[3] = 2.5f;
    vekMKernel *C = vekCopyMKernel(M);
    EXPECT_EQ(C->nbands, 2);
    EXPECT_EQ(C->weight[1].val[3], 2.5f);
    EXPECT_NE(C->weight[1].val, M->weight[1].val);
    vekDestroyMKernel(&M);
    vekDestroyMKernel(&C);
    EXPECT_EQ(C, nullptr);
    vekDestroyMKernel(&C);
    // A zero-filled struct has neither relation nor weights. Destroying it must skip both, as must
    // the multiband version below.
    vekKernel *zk = static_cast<vekKernel *>(std::calloc(1, sizeof(vekKernel)));
    vekDestroyKernel(&zk);
    vekMKernel *zm = static_cast<vekMKernel *>(std::calloc(1, sizeof(vekMKernel)));
    vekDestroyMKernel(&zm);
    vekDestroyAdjRel(&A);
}

TEST(Kernel, RandomMultibandKernelHasZeroMeanAndUnitNorm) {
    vekAdjRel *A = vekRectangular(3, 3);
    vekRandomSeed(5);
    vekMKernel *K = vekRandomMKernel(A, 4);
    // The normalisation spans the whole kernel, not each band: the sums below run over all 4 * 9 =
    // 36 weights, and a single band need not have zero mean or unit norm.
    double sum = 0.0, sq = 0.0;
    for (int b = 0; b < 4; b++) {
        for (int i = 0; i < A->n; i++) {
            sum += K->weight[b].val[i];
            sq += K->weight[b].val[i] * K->weight[b].val[i];
        }
    }
    EXPECT_NEAR(sum, 0.0, 1e-5);
    EXPECT_NEAR(sq, 1.0, 1e-5);
    // The same seed draws the same kernel.
    vekRandomSeed(5);
    vekMKernel *again = vekRandomMKernel(A, 4);
    for (int b = 0; b < 4; b++) {
        EXPECT_EQ(std::vector<float>(K->weight[b].val, K->weight[b].val + A->n),
                  std::vector<float>(again->weight[b].val, again->weight[b].val + A->n));
    }
    vekDestroyMKernel(&K);
    vekDestroyMKernel(&again);
    vekDestroyAdjRel(&A);
}

TEST(Kernel, GaborKernels) {
    vekAdjRel *A = vekRectangular(5, 5);
    // Orientation 0: the envelope exp(-0.5 (dx^2/sy^2 + dy^2/(sx sy))) times cos(2 pi f dy).
    float *w = vekGaborFilter(A, 0.0f, 0.25f, 2, 2);
    const int i = indexOf(A, 1, 2, 0);
    // For (1, 2) the envelope is exp(-0.625) = 0.535 and the wave is cos(pi) = -1, so the expected
    // weight is about -0.535. The sign shows that the wave runs along dy at orientation 0.
    EXPECT_NEAR(w[i], std::exp(-0.5 * (1.0 / 4 + 4.0 / 4)) * std::cos(2 * M_PI * 0.25 * 2), 1e-6);
    EXPECT_FLOAT_EQ(w[0], 1.0f);
    // The filter is a bare array that the caller owns, released with free and not with one of the
    // kernel destroyers.
    std::free(w);

    vekMKernel *K = vekGaborMKernel2D(5, 5, 0, 0, 0.25f, 0.0f, 0.0f, 0.5f, 0.5f, 0.0f);
    ASSERT_EQ(K->nbands, 2);
    const int j = indexOf(K->A, 1, 0, 0);
    // The width 0.5 multiplies the displacement, giving exp(-pi * (0.5 * 1)^2) = 0.456. The phase
    // at (1, 0) is pi / 2, so band 0, the cosine part, is about 0 and band 1, the sine part, is
    // about 0.456.
    const double env = std::exp(-M_PI * 0.25);
    EXPECT_NEAR(K->weight[0].val[j], env * std::cos(2 * M_PI * 0.25), 1e-6);
    EXPECT_NEAR(K->weight[1].val[j], env * std::sin(2 * M_PI * 0.25), 1e-6);
    EXPECT_FLOAT_EQ(K->weight[0].val[0], 1.0f);
    vekDestroyMKernel(&K);

    KernelHolder G(vekGabor2D(2.0f, 2.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, A));
    const int k = indexOf(A, 1, 1, 0);
    // Here the widths divide: (1 / 2)^2 + (1 / 2)^2 = 0.5 in the exponent. With cos(pi) = -1 the
    // weight is about -0.208.
    EXPECT_NEAR(G->weight[k], std::exp(-M_PI * 0.5) * std::cos(2 * M_PI * 0.5), 1e-6);
    vekDestroyAdjRel(&A);
}

TEST(Kernel, TextFileRoundTripAndErrors) {
    const std::string path = tempPath("k.txt");
    KernelHolder G(vekGaussianKernel2D(1.5f, 1.0f));
    // A circular relation would otherwise leave nothing telling in dt, so a nonzero entry proves
    // that the text format carries this field too.
    G->A->dt[2] = 3;
    vekWriteKernel(G.get(), path.c_str());
    KernelHolder R(vekReadKernel(path.c_str()));
    ASSERT_EQ(R->A->n, G->A->n);
    for (int i = 0; i < G->A->n; i++) {
        EXPECT_EQ(R->A->dx[i], G->A->dx[i]);
        EXPECT_EQ(R->A->dy[i], G->A->dy[i]);
        EXPECT_EQ(R->A->dt[i], G->A->dt[i]);
        EXPECT_NEAR(R->weight[i], G->weight[i], 5e-7); // six decimals
    }
    // The text is a count, then dx dy dz dt and the weight for each displacement. Any white space
    // separates values: the second entry is split over two lines and still reads as (1, -1, 2, 0)
    // with weight -0.25.
    writeText(path, "2\n0 0 0 0 0.5\n1  -1 2 0\n-0.25\n");
    KernelHolder T(vekReadKernel(path.c_str()));
    EXPECT_EQ(weightsOf(T.get()), (std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ(T->A->dz[1], 2);
    // In order: no count, a count that is not a number, a negative count, a missing weight, fewer
    // entries than the count claims, and a huge count backed by one entry.
    const char *bad[] = {"", "z", "-1\n", "1\n0 0 0 0\n", "2\n0 0 0 0 1\n", "99999999\n0 0 0 0 1\n"};
    for (const char *text : bad) {
        writeText(path, text);
        EXPECT_EQ(fatalOf([&] { vekReadKernel(path.c_str()); }), "vekReadKernel: Reading error") << text;
    }
    std::remove(path.c_str());
    // With the file gone the same path now fails at opening, which has its own message with the
    // path in it.
    EXPECT_EQ(fatalOf([&] { vekReadKernel(path.c_str()); }), "vekReadKernel: Cannot open file " + path);
    EXPECT_EQ(fatalOf([&] { vekWriteKernel(G.get(), "/nonexistent-dir/k.txt"); }),
              "vekWriteKernel: Cannot open file /nonexistent-dir/k.txt: No such file or directory");
}

namespace {

using BankHolder = vek::test::Holder<vekMMKernel, vekDestroyMMKernel>;

// Every weight of a bank in file order: kernel, band, displacement.
std::vector<float> bankWeights(const vekMMKernel *K) {
    std::vector<float> w;
    for (int k = 0; k < K->nkernels; k++) {
        for (int b = 0; b < K->nbands; b++) w.insert(w.end(), K->weight[k][b].val, K->weight[k][b].val + K->A->n);
    }
    return w;
}

// Lays the bands of one kernel end to end, so displacement i of band b sits at b * n + i.
std::vector<float> kernelWeights(const vekMMKernel *K, int k) {
    std::vector<float> w;
    for (int b = 0; b < K->nbands; b++) w.insert(w.end(), K->weight[k][b].val, K->weight[k][b].val + K->A->n);
    return w;
}

// Joins the four coordinate arrays, so two relations compare equal only if they hold the same
// displacements in the same order.
std::vector<int> relationOf(const vekAdjRel *A) {
    std::vector<int> r;
    for (const int *arr : {A->dx, A->dy, A->dz, A->dt}) r.insert(r.end(), arr, arr + A->n);
    return r;
}

// Sizes are asserted before the arrays they bound are read. A failed ASSERT leaves only this
// helper, and the calling test carries on.
void expectSameBank(const vekMMKernel *a, const vekMMKernel *b) {
    ASSERT_EQ(a->A->n, b->A->n);
    EXPECT_EQ(relationOf(a->A), relationOf(b->A));
    ASSERT_EQ(a->nkernels, b->nkernels);
    ASSERT_EQ(a->nbands, b->nbands);
    EXPECT_EQ(bankWeights(a), bankWeights(b));
    EXPECT_EQ(std::vector<float>(a->bias, a->bias + a->nkernels), std::vector<float>(b->bias, b->bias + b->nkernels));
    // Once both banks are known to agree on having W and mean, testing only the first bank below
    // is enough to guard the reads from both.
    ASSERT_EQ(a->W == nullptr, b->W == nullptr);
    ASSERT_EQ(a->mean == nullptr, b->mean == nullptr);
    if (a->W != nullptr) {
        ASSERT_EQ(a->W->nrows, b->W->nrows);
        ASSERT_EQ(a->W->ncols, b->W->ncols);
        EXPECT_EQ(std::vector<float>(a->W->val, a->W->val + a->W->n), std::vector<float>(b->W->val, b->W->val + b->W->n));
    }
    if (a->mean != nullptr) {
        // The mean has one value per displacement and band, which is also the side of the square
        // matrix W.
        const int m = a->A->n * a->nbands;
        EXPECT_EQ(std::vector<float>(a->mean, a->mean + m), std::vector<float>(b->mean, b->mean + m));
    }
}

// A bank with distinct weights and biases over a relation with a nonzero dt.
vekMMKernel *sampleBank(int nbands, int nkernels, bool whitening) {
    vekAdjRel *A = vekCircular(1.0f);
    // Has to be set before the bank is created, since the bank takes its own copy of the relation
    // and the local one is destroyed right after.
    A->dt[3] = -2;
    vekMMKernel *K = vekCreateMMKernel(A, nbands, nkernels);
    vekDestroyAdjRel(&A);
    // v runs on through all kernels and bands, so no two weights are equal and a swapped kernel or
    // band shows up. With 5 displacements and 2 bands, kernel 1 starts at 0.5 + 10 * 0.25 = 3.0.
    // Steps of 0.25 are exact in float, which permits exact comparison.
    float v = 0.5f;
    for (int k = 0; k < nkernels; k++) {
        K->bias[k] = -1.0f - static_cast<float>(k);
        for (int b = 0; b < nbands; b++) {
            for (int i = 0; i < K->A->n; i++, v += 0.25f) K->weight[k][b].val[i] = v;
        }
    }
    if (whitening) {
        const int m = K->A->n * nbands;
        K->W = vekCreateMatrix(m, m);
        for (long i = 0; i < K->W->n; i++) K->W->val[i] = static_cast<float>(i % 7) - 3.0f;
        // The bank owns W and mean from here on, so the caller releases everything by destroying
        // the bank.
        K->mean = static_cast<float *>(std::calloc(static_cast<std::size_t>(m), sizeof(float)));
        for (int i = 0; i < m; i++) K->mean[i] = 0.125f * static_cast<float>(i);
    }
    return K;
}

// Returns -1 if the file cannot be examined. readBytes turns this result into a vector size, so it
// needs a file that exists.
long fileBytes(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::vector<unsigned char> readBytes(const std::string &path) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(fileBytes(path)));
    std::FILE *f = std::fopen(path.c_str(), "rb");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}

void writeBytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    // An empty vector may have a null data pointer, so nothing is written; opening with "wb" has
    // already left a file of length zero.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Overwrites four bytes in the machine's own byte order; the range from at to at + 4 must lie
// inside the vector. memcpy also works at offsets that are not aligned for an int.
void putInt32(std::vector<unsigned char> &bytes, std::size_t at, int32_t v) { std::memcpy(&bytes[at], &v, 4); }

void appendInt32(std::vector<unsigned char> &bytes, int32_t v) {
    const auto *p = reinterpret_cast<const unsigned char *>(&v);
    bytes.insert(bytes.end(), p, p + 4);
}

} // namespace

TEST(KernelBank, CreateCopyAndDestroy) {
    vekAdjRel *A = vekRectangular(3, 3);
    BankHolder Z(vekCreateMMKernel(A, 2, 3));
    EXPECT_NE(Z->A, A) << "the bank holds its own copy";
    EXPECT_EQ(relationOf(Z->A), relationOf(A));
    EXPECT_EQ(bankWeights(Z.get()), std::vector<float>(3 * 2 * 9, 0.0f));
    EXPECT_EQ(std::vector<float>(Z->bias, Z->bias + 3), std::vector<float>(3, 0.0f));
    EXPECT_EQ(Z->W, nullptr);
    EXPECT_EQ(Z->mean, nullptr);
    vekDestroyAdjRel(&A);

    // The copy is deep: changing the original afterwards leaves the copy as it was.
    for (bool whitening : {false, true}) {
        BankHolder K(sampleBank(2, 3, whitening));
        // sampleBank gives the same bank for the same arguments, so this second one serves as a
        // record of the state before the changes below.
        BankHolder before(sampleBank(2, 3, whitening));
        BankHolder C(vekCopyMMKernel(K.get()));
        expectSameBank(C.get(), before.get());
        K->weight[2][1].val[4] = 99.0f;
        K->bias[1] = 99.0f;
        K->A->dx[1] = 99;
        if (whitening) {
            K->W->val[5] = 99.0f;
            K->mean[3] = 99.0f;
            EXPECT_NE(C->W, K->W);
            EXPECT_NE(C->mean, K->mean);
        }
        expectSameBank(C.get(), before.get());
    }

    vekAdjRel *disk = vekCircular(1.0f);
    for (int counts : {0, 1}) {
        // Each round makes one count negative: first the bands (-1, 2), then the kernels (2, -1).
        EXPECT_EQ(fatalOf([&] { vekCreateMMKernel(disk, counts == 0 ? -1 : 2, counts == 0 ? 2 : -1); }),
                  "vekCreateMMKernel: Cannot allocate memory space");
    }
    vekDestroyAdjRel(&disk);
    vekMMKernel *null = nullptr;
    vekDestroyMMKernel(&null);
    // Three degrees of emptiness are accepted: a pointer to a null bank, a null argument, and a
    // bank whose members are all zero.
    vekDestroyMMKernel(nullptr);
    vekMMKernel *zeroed = static_cast<vekMMKernel *>(std::calloc(1, sizeof(vekMMKernel)));
    vekDestroyMMKernel(&zeroed);
    EXPECT_EQ(zeroed, nullptr);
}

// Counts that cannot make a bank are refused before anything is allocated: a kernel's weights past
// the int range of its row, a bank past the machine's memory (which it would otherwise take band
// by band before failing).
TEST(KernelBank, CountsPastTheIndexRangeOrTheMemoryAreRefusedBeforeAllocating) {
    vekAdjRel *disk = vekCircular(1.5f); // 9 displacements
    const struct {
        int nbands, nkernels;
        const char *refusal;
    } cases[] = {
        {1000000, 1000000, "vekCreateMMKernel: The kernel bank needs "}, // 68 TB
        {INT_MAX, 1, "vekCreateMMKernel: The kernel bank would hold 19327352823 weights per kernel, more than the "
                     "2147483647 a kernel can hold"},
        {1000, INT_MAX, "vekCreateMMKernel: The kernel bank needs "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nbands);
        // The holder inside the lambda releases the bank in case the call succeeds after all.
        const std::string refused = fatalOf([&] { BankHolder K(vekCreateMMKernel(disk, c.nbands, c.nkernels)); });
        // rfind with position 0 finds the text only at the very start, so this tests for a prefix.
        // The figures after the prefix are left unchecked.
        EXPECT_EQ(refused.rfind(c.refusal, 0), 0u) << refused;
    }
    // The constructors that start from an empty bank refuse the same counts under its name.
    EXPECT_EQ(fatalOf([&] { BankHolder K(vekRandomMMKernel(disk, 1000000, 1000000)); }).rfind(cases[0].refusal, 0), 0u);
    vekDestroyAdjRel(&disk);
}

TEST(KernelBank, RandomBanksAreReproducibleCentredAndUnitNorm) {
    vekAdjRel *A = vekCuboid(3, 3, 3);
    vekRandomSeed(11);
    BankHolder R(vekRandomMMKernel(A, 3, 5));
    for (int k = 0; k < 5; k++) {
        double sum = 0.0, sq = 0.0;
        // Unlike a bank-wide normalisation, each kernel is centred and scaled on its own over its
        // 3 * 27 = 81 weights.
        for (float w : kernelWeights(R.get(), k)) {
            sum += w;
            sq += static_cast<double>(w) * w;
        }
        EXPECT_NEAR(sum, 0.0, 1e-5) << k;
        EXPECT_NEAR(sq, 1.0, 1e-5) << k;
    }
    EXPECT_EQ(std::vector<float>(R->bias, R->bias + 5), std::vector<float>(5, 0.0f));
    vekRandomSeed(11);
    BankHolder again(vekRandomMMKernel(A, 3, 5));
    EXPECT_EQ(bankWeights(again.get()), bankWeights(R.get()));
    // Kernel by kernel, the draws are those of the multiband kernel.
    vekRandomSeed(11);
    // Two calls without reseeding in between use up the random sequence in the same order as
    // kernels 0 and 1 of the bank.
    vekMKernel *first = vekRandomMKernel(A, 3);
    vekMKernel *second = vekRandomMKernel(A, 3);
    for (int b = 0; b < 3; b++) {
        EXPECT_EQ(std::vector<float>(first->weight[b].val, first->weight[b].val + A->n),
                  std::vector<float>(R->weight[0][b].val, R->weight[0][b].val + A->n));
        EXPECT_EQ(std::vector<float>(second->weight[b].val, second->weight[b].val + A->n),
                  std::vector<float>(R->weight[1][b].val, R->weight[1][b].val + A->n));
    }
    vekDestroyMKernel(&first);
    vekDestroyMKernel(&second);

    // Uncentred draws are the generator's values scaled into [0, 1], in kernel, band, displacement
    // order.
    vekRandomSeed(3);
    BankHolder Z(vekRandomZMMMKernel(A, 2, 4));
    vekRandomSeed(3);
    std::vector<float> expected;
    for (int j = 0; j < 4 * 2 * A->n; j++) {
        // The value goes through float before the division, and this must match the bank's own
        // arithmetic for the exact comparison to hold. If rand() returns 2147483647, float rounds
        // it to 2147483648, and the quotient, just below 1, rounds to 1.0f, which is why the upper
        // bound includes 1.
        expected.push_back(static_cast<float>(static_cast<double>(static_cast<float>(std::rand())) / 2147483648.5));
    }
    EXPECT_EQ(bankWeights(Z.get()), expected);
    for (float w : expected) {
        EXPECT_GE(w, 0.0f);
        EXPECT_LE(w, 1.0f);
    }
    vekDestroyAdjRel(&A);
}

TEST(KernelBank, OnesBankPicksOneBandValuePerKernel) {
    vekAdjRel *A = vekCircular(1.5f);
    const int n = A->n;
    BankHolder K(vekOnesMMKernel(A, 2, 2 * n));
    for (int k = 0; k < 2 * n; k++) {
        const std::vector<float> w = kernelWeights(K.get(), k);
        EXPECT_EQ(std::count(w.begin(), w.end(), 1.0f), 1) << k;
        EXPECT_EQ(std::accumulate(w.begin(), w.end(), 0.0f), 1.0f) << k;
        // Kernel k picks band k / n and displacement k % n. With n = 9, kernel 10 has its single 1
        // in band 1 at displacement 1.
        EXPECT_EQ(K->weight[k][k / n].val[k % n], 1.0f) << k;
    }
    EXPECT_EQ(K->weight[n + 1][1].val[1], 1.0f);
    // A bank of many kernels and bands is filled in parallel, with the same rule.
    vekAdjRel *disk = vekCircular(1.0f);
    BankHolder big(vekOnesMMKernel(disk, 100, 100 * disk->n));
    long ones = 0;
    for (float w : bankWeights(big.get())) ones += w == 1.0f;
    EXPECT_EQ(ones, 100L * disk->n);
    // Kernel 57 * 5 + 3 = 288 falls in band 57 at displacement 3, a spot check deep inside the 500
    // kernels.
    EXPECT_EQ(big->weight[57 * disk->n + 3][57].val[3], 1.0f);
    // Without bands there is nothing to set.
    BankHolder none(vekOnesMMKernel(A, 0, 4));
    EXPECT_EQ(none->nkernels, 4);
    vekDestroyAdjRel(&disk);
    vekDestroyAdjRel(&A);
}

TEST(KernelBank, UnionKeepsBothKernelListsInOrder) {
    BankHolder a(sampleBank(2, 3, false)), b(sampleBank(2, 2, false));
    // Both sample banks begin with the same weights and biases, so b's first kernel is altered to
    // tell it apart from a's.
    b->weight[0][1].val[2] = -7.0f;
    b->bias[0] = 42.0f;
    BankHolder U(vekUnionMMKernel(a.get(), b.get()));
    ASSERT_EQ(U->nkernels, 5);
    EXPECT_EQ(relationOf(U->A), relationOf(a->A));
    for (int k = 0; k < 3; k++) EXPECT_EQ(kernelWeights(U.get(), k), kernelWeights(a.get(), k)) << k;
    for (int k = 0; k < 2; k++) EXPECT_EQ(kernelWeights(U.get(), 3 + k), kernelWeights(b.get(), k)) << k;
    EXPECT_EQ(U->weight[3][1].val[2], -7.0f);
    EXPECT_EQ(std::vector<float>(U->bias, U->bias + 5), (std::vector<float>{-1, -2, -3, 42, -2}));
    EXPECT_EQ(U->W, nullptr);

    BankHolder wa(sampleBank(2, 1, true)), wb(sampleBank(2, 1, true));
    // Makes the two whitening matrices differ, so that the next checks show the union keeps a copy
    // of the first bank's matrix and does not take the second's.
    wb->W->val[0] = 123.0f;
    BankHolder WU(vekUnionMMKernel(wa.get(), wb.get()));
    ASSERT_NE(WU->W, nullptr);
    EXPECT_NE(WU->W, wa->W);
    EXPECT_EQ(std::vector<float>(WU->W->val, WU->W->val + WU->W->n),
              std::vector<float>(wa->W->val, wa->W->val + wa->W->n));
    EXPECT_EQ(std::vector<float>(WU->mean, WU->mean + 10), std::vector<float>(wa->mean, wa->mean + 10));

    BankHolder threeBands(sampleBank(3, 1, false));
    EXPECT_EQ(fatalOf([&] { vekUnionMMKernel(a.get(), threeBands.get()); }),
              "vekUnionMMKernel: Kernel dimensions are incompatible!\nNeighboors (5/5), Bands (2/3)");
    vekAdjRel *disk = vekCircular(1.5f);
    BankHolder wider(vekCreateMMKernel(disk, 2, 1));
    vekDestroyAdjRel(&disk);
    EXPECT_EQ(fatalOf([&] { vekUnionMMKernel(a.get(), wider.get()); }),
              "vekUnionMMKernel: Kernel dimensions are incompatible!\nNeighboors (5/9), Bands (2/2)");
    // Mixing a bank with whitening and one without is refused whichever comes first, so both
    // orders are tried.
    EXPECT_EQ(fatalOf([&] { vekUnionMMKernel(wa.get(), a.get()); }),
              "vekUnionMMKernel: Kernels are from different nature (Whitening/NonWhitening)");
    EXPECT_EQ(fatalOf([&] { vekUnionMMKernel(a.get(), wa.get()); }),
              "vekUnionMMKernel: Kernels are from different nature (Whitening/NonWhitening)");
}

TEST(KernelBank, FileRoundTripAndLayout) {
    const std::string path = tempPath("bank.bin");
    for (bool whitening : {false, true}) {
        BankHolder K(sampleBank(2, 3, whitening));
        vekWriteMMKernel(K.get(), path.c_str());
        const long n = 5, B = 2, Kn = 3;
        // The 20 bytes are five 32-bit fields: dimension, displacement count, band count, kernel
        // count and whitening flag. Add 80 for the relation, 120 for the weights and 12 for the
        // biases, and the plain file has 232 bytes.
        const long plain = 20 + 16 * n + 4 * Kn * B * n + 4 * Kn;
        // Whitening adds two matrix dimensions (8 bytes), the 10 by 10 matrix (400) and the mean
        // (40), 680 bytes in total.
        EXPECT_EQ(fileBytes(path), whitening ? plain + 8 + 4 * 10 * 10 + 4 * n * B : plain);
        BankHolder R(vekReadMMKernel(path.c_str()));
        expectSameBank(R.get(), K.get());

        // The dimension field is read and ignored; a relation with depth writes 3.
        std::vector<unsigned char> bytes = readBytes(path);
        int32_t dim = 0;
        std::memcpy(&dim, bytes.data(), 4);
        EXPECT_EQ(dim, 2);
        putInt32(bytes, 0, -12345);
        writeBytes(path, bytes);
        BankHolder odd(vekReadMMKernel(path.c_str()));
        expectSameBank(odd.get(), K.get());
    }
    vekAdjRel *S = vekSpheric(1.0f);
    BankHolder deep(vekCreateMMKernel(S, 1, 1));
    vekDestroyAdjRel(&S);
    vekWriteMMKernel(deep.get(), path.c_str());
    int32_t dim = 0;
    std::memcpy(&dim, readBytes(path).data(), 4);
    EXPECT_EQ(dim, 3);

    // The stream forms embed banks in a larger file and leave the stream just after each one.
    BankHolder first(sampleBank(1, 2, true)), second(sampleBank(3, 1, false));
    // Mode "w+b" allows writing and then reading through one stream; C requires a reposition
    // between the two, which the rewind below provides.
    std::FILE *f = std::fopen(path.c_str(), "w+b");
    std::fputs("head", f);
    vekWriteMMKernelFILE(first.get(), f);
    vekWriteMMKernelFILE(second.get(), f);
    std::fputs("tail", f);
    std::rewind(f);
    char word[5] = {};
    ASSERT_EQ(std::fread(word, 1, 4, f), 4u);
    // Declarators in one statement are initialised from left to right, so r1 reads the first bank
    // and r2 the second.
    BankHolder r1(vekReadMMKernelFILE(f)), r2(vekReadMMKernelFILE(f));
    // Finding the marker right here proves that neither read took bytes beyond its own bank. word
    // has a fifth, zeroed byte that ends the string.
    ASSERT_EQ(std::fread(word, 1, 4, f), 4u);
    EXPECT_STREQ(word, "tail");
    std::fclose(f);
    expectSameBank(r1.get(), first.get());
    expectSameBank(r2.get(), second.get());

    // A stream of unknown length (a pipe) reads the same, and a short one is refused.
    vekWriteMMKernel(first.get(), path.c_str());
    const std::vector<unsigned char> bytes = readBytes(path);
    for (std::size_t size : {bytes.size(), bytes.size() - 3}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The bank is written before anyone reads, so it has to fit into the pipe's buffer. At 276
        // bytes this one does.
        ASSERT_EQ(write(fds[1], bytes.data(), size), static_cast<ssize_t>(size));
        // Without closing the write end the reader would never see the end of the data, and the
        // shortened case would wait forever.
        close(fds[1]);
        std::FILE *in = fdopen(fds[0], "rb");
        if (size == bytes.size()) {
            BankHolder piped(vekReadMMKernelFILE(in));
            expectSameBank(piped.get(), first.get());
        } else {
            EXPECT_EQ(fatalOf([&] { vekReadMMKernelFILE(in); }), "vekReadMMKernel: Reading error");
        }
        std::fclose(in);
    }
    std::remove(path.c_str());
}

TEST(KernelBank, MalformedFilesAreRefused) {
    const std::string path = tempPath("bad.bin");
    BankHolder K(sampleBank(2, 3, true));
    vekWriteMMKernel(K.get(), path.c_str());
    const std::vector<unsigned char> good = readBytes(path);
    // Byte offsets in the sample file: the relation ends at 88, where the band and kernel counts
    // begin, and the weights end at 216. Any change to the file format has to be carried over
    // here.
    const std::size_t n = 5, afterRel = 8 + 16 * n, weightsEnd = afterRel + 8 + 4 * 3 * 2 * n;
    // The biases put the flag at 228, and the flag, two matrix dimensions and 100 matrix values
    // put the mean at 640.
    const std::size_t flagAt = weightsEnd + 4 * 3, meanAt = flagAt + 4 + 8 + 4 * 100;

    // Files cut short at each field.
    struct Cut {
        std::size_t size;
        const char *message;
    };
    // Each size ends inside a different field, so the message tells how far the reader got. flagAt
    // + 10 stops within the matrix dimensions, which is why that message comes from the matrix
    // reader.
    const Cut cuts[] = {
        {0, "vekReadMMKernel: Reading error"},
        {6, "vekReadMMKernel: Reading error"},
        {8 + 4 * n - 1, "vekReadMMKernel: Error when reading the dx array"},
        {8 + 8 * n - 1, "vekReadMMKernel: Error when reading the dy array"},
        {8 + 12 * n - 1, "vekReadMMKernel: Error when reading the dz array"},
        {afterRel - 2, "vekReadMMKernel: Error when reading the dt array"},
        {afterRel + 6, "vekReadMMKernel: Reading error"},
        {weightsEnd - 4, "vekReadMMKernel: Reading error"},
        {flagAt - 1, "vekReadMMKernel: Reading error"},
        {flagAt + 2, "vekReadMMKernel: Reading error"},
        {flagAt + 10, "vekReadRawMatrixFILE: Reading error"},
        {meanAt + 4 * 9, "vekReadMMKernel: Reading error"},
    };
    for (const Cut &c : cuts) {
        writeBytes(path, std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(c.size)));
        EXPECT_EQ(fatalOf([&] { vekReadMMKernel(path.c_str()); }), c.message) << c.size;
    }
    // Ties the offsets above to the real file: the mean's 10 values must end exactly at its last
    // byte, or the cuts would not hit the fields they are meant for.
    ASSERT_EQ(meanAt + 4 * 10, good.size());

    // Counts that the file cannot back are refused before anything is made for them.
    struct Count {
        std::size_t at;
        int32_t value;
        const char *message;
    };
    // Offset 4 is the displacement count, afterRel the band count and afterRel + 4 the kernel
    // count. With 50 displacements dx, dy and dz end at byte 8 + 600 = 608, still inside the 680
    // bytes, but dt would need 808, so only dt fails.
    const Count counts[] = {
        {4, -1, "vekReadMMKernel: Reading error"},
        {4, INT32_MAX, "vekReadMMKernel: Error when reading the dx array"},
        {4, 50, "vekReadMMKernel: Error when reading the dt array"},
        {afterRel, -2, "vekReadMMKernel: Reading error"},
        {afterRel + 4, -3, "vekReadMMKernel: Reading error"},
        {afterRel, INT32_MAX, "vekReadMMKernel: Reading error"},
        {afterRel + 4, INT32_MAX, "vekReadMMKernel: Reading error"},
    };
    for (const Count &c : counts) {
        std::vector<unsigned char> bytes = good;
        putInt32(bytes, c.at, c.value);
        writeBytes(path, bytes);
        EXPECT_EQ(fatalOf([&] { vekReadMMKernel(path.c_str()); }), c.message) << c.at << " " << c.value;
    }

    // K * B * n beyond any size, and a relation without displacements claiming countless bands.
    struct Header {
        int32_t n, nbands, nkernels;
        const char *message;
    };
    // The last two cases have no weights at all, so the file is long enough for every field and
    // the refusal rests on the band count alone.
    const Header headers[] = {
        {INT32_MAX, INT32_MAX, INT32_MAX, "vekReadMMKernel: Error when reading the dx array"},
        {1, INT32_MAX, INT32_MAX, "vekReadMMKernel: Reading error"},
        {0, INT32_MAX, 1, "vekReadMMKernel: Reading error"},
        {0, 1 << 20, 2, "vekReadMMKernel: Reading error"},
    };
    for (const Header &h : headers) {
        std::vector<unsigned char> bytes;
        appendInt32(bytes, 2);
        appendInt32(bytes, h.n);
        if (h.n > 0) bytes.resize(bytes.size() + 16, 0); // one displacement at most
        appendInt32(bytes, h.nbands);
        appendInt32(bytes, h.nkernels);
        // Zeros to stand for biases and the flag. With two kernels they are exactly two biases and
        // a flag without whitening.
        for (int k = 0; k < 3; k++) appendInt32(bytes, 0);
        writeBytes(path, bytes);
        EXPECT_EQ(fatalOf([&] { vekReadMMKernel(path.c_str()); }), h.message) << h.n << " " << h.nbands;
    }
    // A bank over no displacements stores its band count alone and still reads.
    {
        std::vector<unsigned char> bytes;
        // Dimension 2, no displacements, 7 bands and 2 kernels; two biases and a zero flag
        // complete the file. Its small band count is accepted where 1 << 20 was refused above.
        for (int32_t v : {2, 0, 7, 2}) appendInt32(bytes, v);
        for (float bias : {1.5f, -2.5f}) {
            const auto *p = reinterpret_cast<const unsigned char *>(&bias);
            bytes.insert(bytes.end(), p, p + 4);
        }
        appendInt32(bytes, 0);
        writeBytes(path, bytes);
        BankHolder R(vekReadMMKernel(path.c_str()));
        EXPECT_EQ(R->A->n, 0);
        EXPECT_EQ(R->nbands, 7);
        EXPECT_EQ(R->bias[1], -2.5f);
    }

    std::remove(path.c_str());
    EXPECT_EQ(fatalOf([&] { vekReadMMKernel(path.c_str()); }), "vekReadMMKernel: Cannot open file " + path);
    EXPECT_EQ(fatalOf([&] { vekWriteMMKernel(K.get(), "/nonexistent-dir/b.bin"); }),
              "vekWriteMMKernel: Cannot open file /nonexistent-dir/b.bin: No such file or directory");
    // A device that takes nothing: the loss surfaces when the buffered bank is flushed.
    EXPECT_EQ(fatalOf([&] { vekWriteMMKernel(K.get(), "/dev/full"); }),
              "vekWriteMMKernel: Cannot write file /dev/full: No space left on device");
}

TEST(KernelBankDeathTest, UnreadableFileEndsTheProcess) {
    // The "threadsafe" style runs the test binary afresh for the child process and does not just
    // fork, which matters if earlier tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(vekReadMMKernel("/nonexistent-dir/bank.bin"), ::testing::ExitedWithCode(255),
                "Error in vekReadMMKernel: \nCannot open file /nonexistent-dir/bank.bin");
}

TEST(KernelBank, GaborBanks) {
    // Orientations 0, pi/4, pi/2, 3pi/4 and wavelengths 4 and 6.
    BankHolder G(vekGaborKernelBank(7, 4, 2, 8, 4, 2, 2));
    // Four orientations times two wavelengths.
    ASSERT_EQ(G->nkernels, 8);
    ASSERT_EQ(G->nbands, 1);
    vekAdjRel *A = vekRectangular(7, 7);
    EXPECT_EQ(relationOf(G->A), relationOf(A));
    const float wavelengths[] = {4.0f, 6.0f};
    for (int o = 0; o < 4; o++) {
        for (int j = 0; j < 2; j++) {
            float *w = vekGaborFilter(A, static_cast<float>(o * M_PI / 4), 1.0f / wavelengths[j], 2, 2);
            // The wavelength varies fastest: orientation 3 with wavelength 6 is kernel 3 * 2 + 1 =
            // 7.
            const float *got = G->weight[o * 2 + j][0].val;
            for (int i = 0; i < A->n; i++) EXPECT_NEAR(got[i], w[i], 1e-6) << o << " " << j << " " << i;
            std::free(w);
        }
    }
    vekDestroyAdjRel(&A);

    // Complex Gabor bank: the real and the imaginary part of each parameter set, alike in every band.
    float set0[8] = {0.25f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
    // The last two values are fractional on purpose. The reference below casts them to int, which
    // cuts towards zero, 1.7 to 1 and -1.2 to -1, and the bank has to do the same to match.
    float set1[8] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 1.7f, -1.2f};
    float *sets[2] = {set0, set1};
    BankHolder C(vekGaborMMKernelBank2D(5, 3, 2, sets, 3));
    ASSERT_EQ(C->nkernels, 4);
    for (int s = 0; s < 2; s++) {
        const float *p = sets[s];
        // The parameter order differs between the two functions: p[5] comes before p[2] to p[4] in
        // this call, and p[6] and p[7] move to the front.
        vekMKernel *M = vekGaborMKernel2D(5, 3, static_cast<int>(p[6]), static_cast<int>(p[7]), p[0], p[1], p[5], p[2],
                                          p[3], p[4]);
        for (int b = 0; b < 3; b++) {
            for (int part = 0; part < 2; part++) {
                // Set s fills kernels 2 * s and 2 * s + 1 from bands 0 and 1 of the reference, so
                // set 1 gives kernels 2 and 3. The length is 5 * 3 = 15.
                EXPECT_EQ(std::vector<float>(C->weight[2 * s + part][b].val, C->weight[2 * s + part][b].val + 15),
                          std::vector<float>(M->weight[part].val, M->weight[part].val + 15))
                    << s << " " << b << " " << part;
            }
        }
        vekDestroyMKernel(&M);
    }
}

TEST(KernelBank, V1likeBankIsCentredAndBounded) {
    const float freqs[] = {0.1f, 0.4f};
    BankHolder V(vekV1likeMMKernel2D(5, 5, 2, 3, 2, freqs));
    // Two frequencies times three orientations. Orientations vary fastest, so kernel 4 has
    // frequency 0.4 and angle 2 pi / 3.
    ASSERT_EQ(V->nkernels, 6);
    ASSERT_EQ(V->nbands, 2);
    for (int k = 0; k < 6; k++) {
        // Kernel k: frequency freqs[k / 3], orientation (k % 3 + 1) pi / 3, the same in both bands.
        KernelHolder g(vekGabor2D(2.0f, 2.0f, 2.0f, 2.0f, freqs[k / 3], static_cast<float>((k % 3 + 1) * M_PI / 3),
                                  0.0f, V->A));
        std::vector<double> ref(g->weight, g->weight + 25);
        const double mean = std::accumulate(ref.begin(), ref.end(), 0.0) / 25.0;
        double sq = 0.0;
        for (double &w : ref) {
            w -= mean;
            // Counted twice because both bands hold the same weights and the norm is taken over
            // the whole kernel.
            sq += 2.0 * w * w;
        }
        // The kernel is only ever scaled down: a norm of 1 or less leaves the centred weights as
        // they are, so weak responses are not amplified.
        const double scale = std::sqrt(sq) > 1.0 ? std::sqrt(sq) : 1.0;
        double sum = 0.0;
        for (int b = 0; b < 2; b++) {
            for (int i = 0; i < 25; i++) {
                EXPECT_NEAR(V->weight[k][b].val[i], ref[i] / scale, 1e-5) << k << " " << b << " " << i;
                sum += V->weight[k][b].val[i];
            }
        }
        EXPECT_NEAR(sum, 0.0, 1e-5) << k;
    }
}

} // namespace kernels
