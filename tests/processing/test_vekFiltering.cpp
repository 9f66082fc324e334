#include <cmath>
#include <random>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekFiltering.h"
#include "vekKernel.h"
#include "vek_test.hpp"

using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

namespace {

struct KernelHolder {
    vekKernel *K;
    explicit KernelHolder(vekKernel *k) : K(k) {}
    ~KernelHolder() { vekDestroyKernel(&K); }
    KernelHolder(const KernelHolder &) = delete;
    KernelHolder &operator=(const KernelHolder &) = delete;
};

// A kernel over A with every weight w.
vekKernel *constantKernel(vekAdjRel *A, float w) {
    vekKernel *K = vekCreateKernel(A);
    for (int i = 0; i < A->n; i++) K->weight[i] = w;
    vekDestroyAdjRel(&A);
    return K;
}

// The correlation straight from its definition over one plane.
template <typename T>
std::vector<int> model(const vekImage *img, const T *plane, const vekKernel *K) {
    std::vector<int> out(static_cast<std::size_t>(img->n));
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(img, p);
        float s = 0.0f;
        for (int i = 0; i < K->A->n; i++) {
            const vekVoxel v = vekGetAdjacentVoxel(K->A, u, i);
            if (vekValidVoxel(img, v)) s += K->weight[i] * static_cast<float>(plane[vekGetVoxelIndex(img, v)]);
        }
        out[static_cast<std::size_t>(p)] = static_cast<int>(s < 0 ? s - 0.5 : s + 0.5);
    }
    return out;
}

} // namespace

TEST(LinearFilter, BoxKernelDarkensTheBorder) {
    KernelHolder box(constantKernel(vekRectangular(3, 3), 1.0f / 9.0f));
    ImageHolder img(vekCreateImage(5, 4, 1));
    vekSetImage(img.get(), 90);
    img->dx = 0.5f;
    ImageHolder f(vekLinearFilter(img.get(), box.K));
    EXPECT_EQ(f->val[6], 90);  // interior
    EXPECT_EQ(f->val[0], 40);  // corner: four of nine weights
    EXPECT_EQ(f->val[2], 60);  // edge: six of nine
    EXPECT_EQ(voxelSizesOf(f.get()), voxelSizesOf(img.get()));
}

TEST(LinearFilter, RoundsHalvesAwayFromZero) {
    KernelHolder half(constantKernel(vekCircular(0.0f), 0.5f));
    ImageHolder img(imageOf(4, 1, 1, {5, -5, 3, -3}));
    ImageHolder f(vekLinearFilter(img.get(), half.K));
    EXPECT_EQ(valuesOf(f.get()), std::vector<int>({3, -3, 2, -2}));
    KernelHolder none(constantKernel(vekCircular(0.0f), 0.0f));
    ImageHolder z(vekLinearFilter(img.get(), none.K));
    EXPECT_EQ(valuesOf(z.get()), std::vector<int>(4, 0));
}

TEST(LinearFilter, AgreesWithTheDefinitionInEveryPlane) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> u(-300, 300), c(0, 65535);
    std::uniform_real_distribution<float> w(-1.0f, 1.0f);
    for (auto [xs, ys, zs, r] : std::vector<std::tuple<int, int, int, float>>{{300, 120, 1, 2.0f}, {30, 20, 12, 1.8f}}) {
        vekAdjRel *A = zs > 1 ? vekSpheric(r) : vekCircular(r);
        KernelHolder K(vekCreateKernel(A));
        vekDestroyAdjRel(&A);
        for (int i = 0; i < K.K->A->n; i++) K.K->weight[i] = w(rng);
        ImageHolder img(vekCreateImage(xs, ys, zs));
        vekSetCbCr(img.get(), 0);
        for (int p = 0; p < img->n; p++) {
            img->val[p] = u(rng);
            img->Cb[p] = static_cast<unsigned short>(c(rng));
            img->Cr[p] = static_cast<unsigned short>(c(rng));
        }
        ImageHolder f(vekLinearFilter(img.get(), K.K));
        EXPECT_EQ(valuesOf(f.get()), model(img.get(), img->val, K.K));
        // Chroma sums are narrowed to the planes' 16 bits like every plane setter.
        std::vector<int> cb = model(img.get(), img->Cb, K.K), cr = model(img.get(), img->Cr, K.K);
        for (int p = 0; p < img->n; p++) {
            ASSERT_EQ(f->Cb[p], static_cast<unsigned short>(cb[static_cast<std::size_t>(p)])) << p;
            ASSERT_EQ(f->Cr[p], static_cast<unsigned short>(cr[static_cast<std::size_t>(p)])) << p;
        }
    }
}
