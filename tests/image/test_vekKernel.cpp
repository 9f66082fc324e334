#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "vekCommon.h"
#include "vekKernel.h"
#include "vek_test.hpp"

using vek::test::fatalOf;

namespace {

struct KernelHolder {
    vekKernel *K;
    explicit KernelHolder(vekKernel *k) : K(k) {}
    ~KernelHolder() { vekDestroyKernel(&K); }
    KernelHolder(const KernelHolder &) = delete;
    KernelHolder &operator=(const KernelHolder &) = delete;
    vekKernel *operator->() const { return K; }
};

std::vector<float> weightsOf(const vekKernel *K) { return std::vector<float>(K->weight, K->weight + K->A->n); }

float sumOf(const std::vector<float> &w) { return std::accumulate(w.begin(), w.end(), 0.0f); }

int indexOf(const vekAdjRel *A, int dx, int dy, int dz) {
    for (int i = 0; i < A->n; i++) {
        if (A->dx[i] == dx && A->dy[i] == dy && A->dz[i] == dz) return i;
    }
    return -1;
}

std::string tempPath(const char *name) {
    return std::string(::testing::TempDir()) + "vek_kernel_" + std::to_string(getpid()) + "_" + name;
}

void writeText(const std::string &path, const char *text) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
}

} // namespace

TEST(Kernel, GaussianWeights) {
    KernelHolder g2(vekGaussianKernel2D(1.0f, 1.0f));
    ASSERT_EQ(g2->A->n, 5);
    EXPECT_NEAR(g2->weight[0], 0.291875f, 1e-6);
    for (int i = 1; i < 5; i++) EXPECT_NEAR(g2->weight[i], 0.177031f, 1e-6);
    EXPECT_NEAR(sumOf(weightsOf(g2.K)), 1.0f, 1e-6);

    KernelHolder g3(vekGaussianKernel(1.0f, 1.0f));
    ASSERT_EQ(g3->A->n, 7);
    EXPECT_NEAR(g3->weight[0], 0.215555f, 1e-6);
    for (int i = 1; i < 7; i++) EXPECT_NEAR(g3->weight[i], 0.130741f, 1e-6);

    // Over a larger disk the weights fall with distance and still sum to 1.
    KernelHolder wide(vekGaussianKernel2D(3.0f, 2.0f));
    EXPECT_EQ(wide->A->n, 29);
    EXPECT_NEAR(sumOf(weightsOf(wide.K)), 1.0f, 1e-5);
    for (int i = 1; i < wide->A->n; i++) EXPECT_LE(wide->weight[i], wide->weight[i - 1] + 1e-7f);

    vekMKernel *m = vekGaussianMKernel2D(1.0f, 1.0f, 3);
    ASSERT_EQ(m->nbands, 3);
    for (int b = 0; b < 3; b++) {
        EXPECT_EQ(std::vector<float>(m->weight[b].val, m->weight[b].val + 5), weightsOf(g2.K)) << b;
    }
    vekDestroyMKernel(&m);
}

TEST(Kernel, SobelWeights) {
    KernelHolder x(vekSobelXKernel2D()), y(vekSobelYKernel2D());
    EXPECT_EQ(weightsOf(x.K), (std::vector<float>{0, -1, 0, 1, -2, 2, -1, 0, 1}));
    EXPECT_EQ(weightsOf(y.K), (std::vector<float>{0, -1, -2, -1, 0, 0, 1, 2, 1}));
    KernelHolder X(vekSobelXKernel()), Y(vekSobelYKernel()), Z(vekSobelZKernel());
    for (const vekKernel *K : {X.K, Y.K, Z.K}) {
        ASSERT_EQ(K->A->n, 27);
        EXPECT_EQ(sumOf(weightsOf(K)), 0.0f);
    }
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
    const double N = 1.0 / std::sqrt(std::pow(2.0 * M_PI, 3.0));
    const vekAdjRel *A = H->Kxx->A;
    ASSERT_EQ(A->n, 19);
    const int o = indexOf(A, 0, 0, 0);
    EXPECT_NEAR(H->Kxx->weight[o], -N, 1e-7);
    EXPECT_NEAR(H->Kyy->weight[o], -N, 1e-7);
    EXPECT_NEAR(H->Kzz->weight[o], -N, 1e-7);
    EXPECT_EQ(H->Kxy->weight[o], 0.0f);
    EXPECT_EQ(H->Kxz->weight[o], 0.0f);
    EXPECT_EQ(H->Kyz->weight[o], 0.0f);
    // With sigma 1, Kxy = dx * dy * G.
    const int d = indexOf(A, 1, -1, 0);
    const double G = N * std::exp(-1.0);
    EXPECT_NEAR(H->Kxy->weight[d], -G, 1e-7);
    EXPECT_NEAR(H->Kxx->weight[d], 0.0, 1e-7); // dx^2 - 1 = 0
    EXPECT_NEAR(H->Kzz->weight[d], -G, 1e-7);
    EXPECT_NE(H->Kxx->A, H->Kyy->A) << "each kernel holds its own relation";
    // Sigma 2 scales by c = 4: Kxx at the origin is -N(c) / c * c = -N(c).
    vekHessianKernel *H2 = vekGaussianHessianKernels(1.0f, 2.0f);
    const double N2 = 1.0 / std::sqrt(std::pow(2.0 * M_PI * 4.0, 3.0));
    EXPECT_NEAR(H2->Kxx->weight[0], -N2, 1e-7);
    vekDestroyHessianKernel(&H);
    vekDestroyHessianKernel(&H2);
    EXPECT_EQ(H, nullptr);
    vekHessianKernel *empty = vekCreateHessianKernel();
    EXPECT_EQ(empty->Kyz, nullptr);
    vekDestroyHessianKernel(&empty);
    vekDestroyHessianKernel(&empty);
}

TEST(Kernel, CreateCopyAndDestroy) {
    vekAdjRel *A = vekCircular(1.0f);
    KernelHolder U(vekUniformKernel(A));
    EXPECT_EQ(weightsOf(U.K), std::vector<float>(5, 1.0f));
    EXPECT_NE(U->A, A) << "the kernel holds its own copy";
    KernelHolder Z(vekCreateKernel(A));
    EXPECT_EQ(weightsOf(Z.K), std::vector<float>(5, 0.0f));
    vekMKernel *M = vekCreateMKernel(A, 2);
    M->weight[1].val[3] = 2.5f;
    vekMKernel *C = vekCopyMKernel(M);
    EXPECT_EQ(C->nbands, 2);
    EXPECT_EQ(C->weight[1].val[3], 2.5f);
    EXPECT_NE(C->weight[1].val, M->weight[1].val);
    vekDestroyMKernel(&M);
    vekDestroyMKernel(&C);
    EXPECT_EQ(C, nullptr);
    vekDestroyMKernel(&C);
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
    EXPECT_NEAR(w[i], std::exp(-0.5 * (1.0 / 4 + 4.0 / 4)) * std::cos(2 * M_PI * 0.25 * 2), 1e-6);
    EXPECT_FLOAT_EQ(w[0], 1.0f);
    std::free(w);

    vekMKernel *K = vekGaborMKernel2D(5, 5, 0, 0, 0.25f, 0.0f, 0.0f, 0.5f, 0.5f, 0.0f);
    ASSERT_EQ(K->nbands, 2);
    const int j = indexOf(K->A, 1, 0, 0);
    const double env = std::exp(-M_PI * 0.25);
    EXPECT_NEAR(K->weight[0].val[j], env * std::cos(2 * M_PI * 0.25), 1e-6);
    EXPECT_NEAR(K->weight[1].val[j], env * std::sin(2 * M_PI * 0.25), 1e-6);
    EXPECT_FLOAT_EQ(K->weight[0].val[0], 1.0f);
    vekDestroyMKernel(&K);

    KernelHolder G(vekGabor2D(2.0f, 2.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, A));
    const int k = indexOf(A, 1, 1, 0);
    EXPECT_NEAR(G->weight[k], std::exp(-M_PI * 0.5) * std::cos(2 * M_PI * 0.5), 1e-6);
    vekDestroyAdjRel(&A);
}

TEST(Kernel, TextFileRoundTripAndErrors) {
    const std::string path = tempPath("k.txt");
    KernelHolder G(vekGaussianKernel2D(1.5f, 1.0f));
    G->A->dt[2] = 3;
    vekWriteKernel(G.K, path.c_str());
    KernelHolder R(vekReadKernel(path.c_str()));
    ASSERT_EQ(R->A->n, G->A->n);
    for (int i = 0; i < G->A->n; i++) {
        EXPECT_EQ(R->A->dx[i], G->A->dx[i]);
        EXPECT_EQ(R->A->dy[i], G->A->dy[i]);
        EXPECT_EQ(R->A->dt[i], G->A->dt[i]);
        EXPECT_NEAR(R->weight[i], G->weight[i], 5e-7); // six decimals
    }
    writeText(path, "2\n0 0 0 0 0.5\n1  -1 2 0\n-0.25\n");
    KernelHolder T(vekReadKernel(path.c_str()));
    EXPECT_EQ(weightsOf(T.K), (std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ(T->A->dz[1], 2);
    const char *bad[] = {"", "z", "-1\n", "1\n0 0 0 0\n", "2\n0 0 0 0 1\n", "99999999\n0 0 0 0 1\n"};
    for (const char *text : bad) {
        writeText(path, text);
        EXPECT_EQ(fatalOf([&] { vekReadKernel(path.c_str()); }), "vekReadKernel: Reading error") << text;
    }
    std::remove(path.c_str());
    EXPECT_EQ(fatalOf([&] { vekReadKernel(path.c_str()); }), "vekReadKernel: Cannot open file " + path);
    EXPECT_EQ(fatalOf([&] { vekWriteKernel(G.K, "/nonexistent-dir/k.txt"); }),
              "vekWriteKernel: Cannot open file /nonexistent-dir/k.txt");
}
