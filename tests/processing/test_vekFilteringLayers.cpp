// Layers of convolutional feature extraction against their definitions written out voxel by voxel.
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "processing/detail/filters.hpp"
#include "processing/detail/pooling.hpp"
#include "vekCommon.h"
#include "vekFileSet.h"
#include "vekFiltering.h"
#include "vekImageFile.h"
#include "vekMatrix.h"
#include "vekMatrixOps.h"
#include "vekRoi.h"
#include "vek_test.hpp"

namespace filtering_layers {

using namespace vek::test;

namespace {

using MatrixHolder = Holder<vekMatrix, vekDestroyMatrix>;
using MImageArrayHolder = Holder<vekMImageArray, vekDestroyMImageArray>;
using RoiArrayHolder = Holder<vekRoiArray, vekDestroyRoiArray>;
using FileSetHolder = Holder<vekFileSet, vekDestroyFileSet>;

vekMImage *randomMImage(int xs, int ys, int zs, int m, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    vekMImage *img = vekCreateMImage(xs, ys, zs, m);
    for (long i = 0; i < img->data->n; i++) img->data->val[i] = u(gen);
    return img;
}

vekMatrix *randomMatrix(int rows, int cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    vekMatrix *M = vekCreateMatrix(cols, rows);
    for (long i = 0; i < M->n; i++) M->val[i] = u(gen);
    return M;
}

// The kept coordinates of an axis of `size` under stride s: 0, s, 2s, ... (every one for s <= 1).
std::vector<int> kept(int size, int s) {
    std::vector<int> out;
    for (int c = 0; c < size; c += s > 1 ? s : 1) out.push_back(c);
    return out;
}

// Calls f(p, u) for the voxels a stride keeps, in raster order.
template <typename F>
void forKept(const vekMImage *img, int s, F &&f) {
    for (int z : kept(img->zsize, s))
        for (int y : kept(img->ysize, s))
            for (int x : kept(img->xsize, s)) {
                const vekVoxel u{x, y, z, 0};
                f(vekMGetVoxelIndex(img, u), u);
            }
}

// Calls f(q, j) for the in-domain neighbours q of u under A, j their displacement index.
template <typename F>
void forNeighbours(const vekMImage *img, const vekAdjRel *A, vekVoxel u, F &&f) {
    for (int j = 0; j < A->n; j++) {
        const vekVoxel v{u.x + A->dx[j], u.y + A->dy[j], u.z + A->dz[j], 0};
        if (vekMValidVoxel(img, v)) f(vekMGetVoxelIndex(img, v), j);
    }
}

// The expected result of a strided operator: value(p, u, b) at every kept voxel and band.
template <typename F>
std::vector<float> keptModel(const vekMImage *img, int s, int bands, F &&value) {
    std::vector<float> out;
    forKept(img, s, [&](int p, vekVoxel u) {
        for (int b = 0; b < bands; b++) out.push_back(value(p, u, b));
    });
    return out;
}

void expectSizes(const vekMImage *img, int xs, int ys, int zs, int m) {
    EXPECT_EQ(sizesOf(img), std::vector<int>({xs, ys, zs}));
    EXPECT_EQ(img->m, static_cast<unsigned long>(m));
}

void expectNear(const std::vector<float> &got, const std::vector<float> &want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], tol) << "value " << i;
}

// Values that tell pooling kernels apart: zeros of both signs (where the extremum is a zero, the
// first one in the relation's order gives its sign), NaN (never taken), infinities, and values
// of either sign.
vekMImage *trickyMImage(int xs, int ys, int zs, int m, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    vekMImage *img = vekCreateMImage(xs, ys, zs, m);
    for (long i = 0; i < img->data->n; i++) {
        const float r = u(gen);
        float v = u(gen);
        if (r < -0.4f) v = 0.0f;
        else if (r < 0.2f) v = -0.0f;
        else if (r < 0.25f) v = NAN;
        else if (r < 0.27f) v = v < 0 ? -INFINITY : INFINITY;
        img->data->val[i] = v;
    }
    return img;
}

std::vector<std::uint32_t> bitsOf(const vekMImage *img) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(img->data->n));
    std::memcpy(out.data(), img->data->val, out.size() * sizeof(float));
    return out;
}

// Calls f() at 1 and at 4 threads.
template <typename F>
void atOneAndFourThreads(F &&f) {
    const int saved = omp_get_max_threads();
    for (int t : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << t << " threads");
        omp_set_num_threads(t);
        f(t);
    }
    omp_set_num_threads(saved);
}

vekRoi *roiOf(const std::vector<vekVoxel> &voxels) {
    vekRoi *roi = vekCreateRoi(static_cast<long>(voxels.size()));
    for (std::size_t i = 0; i < voxels.size(); i++) roi->val[i] = voxels[i];
    return roi;
}

} // namespace

TEST(MConvolution, KeepsTheMultiplesOfTheStride) {
    // The origin's row of a kernel matrix over the 3 x 3 box picks the input: a 5 x 5 image at
    // stride 2 keeps x, y in 0, 2, 4.
    AdjRelHolder A(vekRectangular(3, 3));
    MImageHolder img(rampMImage(5, 5, 1, 1));
    MatrixHolder K(vekCreateMatrix(1, A->n));
    K->val[0] = 1.0f;
    MImageHolder out(vekMConvolution(img.get(), A.get(), K.get(), 2));
    expectSizes(out.get(), 3, 3, 1, 1);
    EXPECT_EQ(valuesOf(out.get()), std::vector<float>({0, 2, 4, 10, 12, 14, 20, 22, 24}));
    EXPECT_EQ(voxelSizesOf(out.get()), std::vector<float>({1, 1, 1}));
    // Ten slices at stride 3 keep 4; a plane keeps its slice whatever the stride; a stride below 1
    // keeps no voxel and is refused, in the array form too.
    AdjRelHolder S(vekSpheric(1.0f));
    MImageHolder vol(rampMImage(7, 5, 10, 2));
    MatrixHolder KS(vekCreateMatrix(3, 2 * S->n));
    MImageHolder v3(vekMConvolution(vol.get(), S.get(), KS.get(), 3));
    expectSizes(v3.get(), 3, 2, 4, 3);
    MImageHolder p3(vekMConvolution(img.get(), A.get(), K.get(), 7));
    expectSizes(p3.get(), 1, 1, 1, 1);
    MImageArrayHolder arr(vekCreateMImageArray(1));
    arr->val[0] = rampMImage(5, 5, 1, 1);
    for (int s : {0, -2}) {
        const std::string want = "Stride " + std::to_string(s) + " must be at least 1";
        EXPECT_EQ(fatalOf([&] { vekMConvolution(img.get(), A.get(), K.get(), s); }), "vekMConvolution: " + want);
        EXPECT_EQ(fatalOf([&] { vekMConvolutionArray(arr.get(), A.get(), K.get(), s); }), "vekMConvolutionArray: " + want);
    }
}

TEST(MConvolution, EqualsTheSumOverBandsAndDisplacements) {
    struct Case {
        int xs, ys, zs, m, kernels, stride;
        bool sphere;
    };
    const Case cases[] = {{9, 7, 1, 3, 4, 1, false}, {9, 7, 1, 3, 2, 2, false}, {6, 5, 7, 2, 3, 3, true},
                          {11, 4, 1, 1, 1, 4, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " stride " << c.stride);
        AdjRelHolder A(c.sphere ? vekSpheric(1.5f) : vekCircular(1.5f));
        MImageHolder img(randomMImage(c.xs, c.ys, c.zs, c.m, 7));
        MatrixHolder K(randomMatrix(c.m * A->n, c.kernels, 8));
        MImageHolder out(vekMConvolution(img.get(), A.get(), K.get(), c.stride));
        const std::vector<float> want = keptModel(img.get(), c.stride, c.kernels, [&](int, vekVoxel u, int k) {
            double sum = 0.0;
            forNeighbours(img.get(), A.get(), u, [&](int q, int j) {
                for (int b = 0; b < c.m; b++) sum += double{K->val[(j * c.m + b) * c.kernels + k]} * img->val[q][b];
            });
            return static_cast<float>(sum);
        });
        expectNear(valuesOf(out.get()), want, 1e-5f);
    }
}

TEST(MConvolution, TheArrayFormEqualsImageByImageCalls) {
    AdjRelHolder A(vekCircular(1.0f));
    MatrixHolder K(randomMatrix(2 * A->n, 3, 3));
    for (int stride : {1, 2}) {
        MImageArrayHolder arr(vekCreateMImageArray(3));
        for (int i = 0; i < 3; i++) arr->val[i] = randomMImage(6, 5, 1, 2, 20 + i);
        MImageArrayHolder out(vekMConvolutionArray(arr.get(), A.get(), K.get(), stride));
        ASSERT_EQ(out->n, 3);
        for (int i = 0; i < 3; i++) {
            MImageHolder one(vekMConvolution(arr->val[i], A.get(), K.get(), stride));
            expectSizes(out->val[i], one->xsize, one->ysize, one->zsize, 3);
            EXPECT_EQ(bitsOf(out->val[i]), bitsOf(one.get()));
        }
    }
}

TEST(MConvolution, TiledProductEqualsTheFeatureMatrixProduct) {
    // The feature matrix of every voxel times the kernels, its kept rows: the same sums, up to the
    // order BLAS takes within a product of another shape. The large cases span many tiles and are
    // worth several threads; one relation reaches past the domain (slots that no voxel fills).
    struct Case {
        int xs, ys, zs, m, kernels;
        std::function<vekAdjRel *()> relation;
    };
    const Case cases[] = {{40, 30, 1, 64, 64, [] { return vekRectangular(3, 3); }},
                          {9, 7, 1, 3, 5, [] { return vekCircular(3.0f); }},
                          {6, 5, 7, 2, 3, [] { return vekSpheric(1.74f); }},
                          {5, 4, 1, 2, 4, [] { return vekRectangular(9, 9); }},
                          {17, 1, 1, 1, 1, [] { return vekRectangular(3, 3); }},
                          {70, 64, 1, 16, 1, [] { return vekCircular(1.5f); }}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " bands " << c.m);
        AdjRelHolder A(c.relation());
        MImageHolder img(randomMImage(c.xs, c.ys, c.zs, c.m, 31));
        MatrixHolder K(randomMatrix(c.m * A->n, c.kernels, 32));
        MatrixHolder F(vekMImageToFeatureMatrix(img.get(), A.get(), nullptr));
        MatrixHolder R(vekMultMatrices(F.get(), K.get()));
        float largest = 0.0f;
        for (long i = 0; i < R->n; i++) largest = std::max(largest, std::fabs(R->val[i]));
        for (int stride : {1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << "stride " << stride);
            std::vector<float> want;
            forKept(img.get(), stride, [&](int p, vekVoxel) {
                for (int k = 0; k < c.kernels; k++) want.push_back(R->val[std::int64_t{p} * c.kernels + k]);
            });
            std::vector<std::uint32_t> first;
            atOneAndFourThreads([&](int t) {
                MImageHolder out(vekMConvolution(img.get(), A.get(), K.get(), stride));
                expectNear(valuesOf(out.get()), want, 1e-5f * largest);
                if (t == 1) first = bitsOf(out.get());
                else EXPECT_EQ(bitsOf(out.get()), first) << "the thread count changed the values";
            });
        }
    }
}

TEST(MConvolution, TheLastTileSumsAsTheOthers) {
    // The image's rows moved up by one tile's height of voxels, zeros below: the voxels of the short
    // last tile of the product then lie at the same places of a full tile, with the same
    // neighbourhoods, and get the same bits (the BLAS may order an entry's sum by its place in the
    // product, so only the same place is comparable). The BLAS chooses its kernels by the shape, and
    // in a tile of another height would order the sums otherwise, at least in its last rows. The
    // rows are 16 or 8 voxels long, so that a tile's height (a multiple of 16) is whole rows.
    struct Case {
        int xs, ys, m, kernels;
    } cases[] = {{16, 101, 16, 8}, {16, 101, 16, 64}, {8, 501, 16, 16}};
    AdjRelHolder A(vekRectangular(3, 3));
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xs << "x" << c.ys << " bands " << c.m << " kernels " << c.kernels);
        const std::int64_t voxels = std::int64_t{c.xs} * c.ys;
        const vek::detail::Tiles tiles = vek::detail::tilesOf(voxels, std::int64_t{c.m} * A->n);
        ASSERT_GE(tiles.count, 2);
        ASSERT_NE(voxels % tiles.height, 0) << "no short last tile";
        ASSERT_EQ(tiles.height % c.xs, 0);
        const int shift = static_cast<int>(tiles.height / c.xs);
        MImageHolder img(randomMImage(c.xs, c.ys, 1, c.m, 41));
        MImageHolder moved(vekCreateMImage(c.xs, c.ys, 1, c.m));
        const std::int64_t row = std::int64_t{c.xs} * c.m;
        std::memcpy(moved->data->val, img->data->val + shift * row, (c.ys - shift) * row * sizeof(float));
        MatrixHolder K(randomMatrix(c.m * A->n, c.kernels, 42));
        MImageHolder out(vekMConvolution(img.get(), A.get(), K.get(), 1));
        MImageHolder movedOut(vekMConvolution(moved.get(), A.get(), K.get(), 1));
        // Rows shift + 1 .. ys - 1 keep their neighbours (the zeros below the moved rows stand for the
        // outside below the last row); the last tile's rows are among them.
        ASSERT_LT(tiles.height * (tiles.count - 1) / c.xs, c.ys - 1);
        const std::int64_t values = std::int64_t{c.xs} * c.kernels;
        const std::vector<std::uint32_t> bits = bitsOf(out.get()), movedBits = bitsOf(movedOut.get());
        for (int y = shift + 1; y < c.ys; y++) {
            const auto at = bits.begin() + y * values, movedAt = movedBits.begin() + (y - shift) * values;
            ASSERT_TRUE(std::equal(at, at + values, movedAt)) << "row " << y;
        }
    }
}

TEST(MConvolution, RefusesKernelsOfAnotherShapeAndMixedArrays) {
    AdjRelHolder A(vekRectangular(3, 3));
    MImageHolder img(rampMImage(5, 5, 1, 1));
    MatrixHolder K(vekCreateMatrix(1, 8));
    // The product's message, with the full feature matrix of every voxel, also under a stride.
    for (int s : {1, 2})
        EXPECT_EQ(fatalOf([&] { vekMConvolution(img.get(), A.get(), K.get(), s); }),
                  "vekMultMatrices: Cannot multiply matrices (25,9) * (8,1)");
    MImageArrayHolder arr(vekCreateMImageArray(2));
    arr->val[0] = rampMImage(5, 5, 1, 1);
    arr->val[1] = rampMImage(5, 4, 1, 1);
    MatrixHolder K9(vekCreateMatrix(1, 9));
    EXPECT_NE(fatalOf([&] { vekMConvolutionArray(arr.get(), A.get(), K9.get(), 2); })
                  .find("vekMConvolutionArray: Images with different domains"),
              std::string::npos);
    EXPECT_EQ(fatalOf([&] { vekMConvolution(nullptr, A.get(), K.get(), 1); }), "vekMConvolution: Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekMConvolution(img.get(), A.get(), nullptr, 1); }),
              "vekMConvolution: Kernel matrix is NULL");
}

TEST(MPooling, MaxAndMinOverTheDiskOrBallOfTheRadius) {
    struct Case {
        int xs, ys, zs;
        float radius;
        int stride;
        float lo, hi;
    };
    // The last case is all negative: the true maxima, not 0.
    const Case cases[] = {{8, 7, 1, 1.5f, 1, -1, 1}, {9, 6, 5, 1.0f, 2, -1, 1}, {7, 7, 1, 2.0f, 3, -9, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " stride " << c.stride);
        MImageHolder img(randomMImage(c.xs, c.ys, c.zs, 3, 11, c.lo, c.hi));
        AdjRelHolder A(c.zs == 1 ? vekCircular(c.radius) : vekSpheric(c.radius));
        for (bool isMax : {true, false}) {
            MImageHolder out(isMax ? vekMMaxPooling(img.get(), c.radius, c.stride)
                                   : vekMMinPooling(img.get(), c.radius, c.stride));
            const std::vector<float> want = keptModel(img.get(), c.stride, 3, [&](int, vekVoxel u, int b) {
                float best = isMax ? -INFINITY : INFINITY;
                forNeighbours(img.get(), A.get(), u, [&](int q, int) {
                    best = isMax ? std::max(best, img->val[q][b]) : std::min(best, img->val[q][b]);
                });
                return best;
            });
            EXPECT_EQ(valuesOf(out.get()), want) << (isMax ? "max" : "min");
        }
        // The named max pooling starts at 0.
        MImageHolder named(vekMPooling(img.get(), "max_pool", A.get(), c.stride));
        const std::vector<float> want = keptModel(img.get(), c.stride, 3, [&](int, vekVoxel u, int b) {
            float best = 0.0f;
            forNeighbours(img.get(), A.get(), u, [&](int q, int) { best = std::max(best, img->val[q][b]); });
            return best;
        });
        EXPECT_EQ(valuesOf(named.get()), want);
    }
}

TEST(MPooling, BoxKernelEqualsTheWalkBitForBit) {
    // Relations that are boxes (the circle of radius 1.5 is the 3 x 3 box) go through the separable
    // kernel, the others through the walk; both must give the walk's bits: zeros of the walk's sign,
    // NaN left out, every start value. Wide rows of many bands span several strips; the largest
    // image is worth several threads. The 3 x 3 box of a plane at stride 1 with 8 bands or more
    // has a kernel of its own, on blocks of up to four vectors of 16 (or, narrow, 8) bands, the
    // last block overlapping the one before when the bands do not fill it: band counts of one to
    // four blocks and in between, images one voxel wide or high, and planes of a volume (the last
    // one large enough for two threads).
    struct Case {
        int xs, ys, zs, m;
        std::function<vekAdjRel *()> relation;
    };
    const Case cases[] = {{23, 17, 1, 3, [] { return vekCircular(1.5f); }},
                          {19, 13, 1, 2, [] { return vekCircular(2.9f); }},
                          {21, 11, 1, 1, [] { return vekRectangular(3, 5); }},
                          {9, 14, 1, 2, [] { return vekRectangular(1, 3); }},
                          {9, 8, 7, 3, [] { return vekCuboid(3, 3, 3); }},
                          {12, 9, 1, 2, [] { return vekCuboid(3, 3, 3); }},
                          {5, 3, 1, 4, [] { return vekRectangular(9, 9); }},
                          {1500, 4, 1, 3, [] { return vekCircular(1.5f); }},
                          {150, 5, 1, 64, [] { return vekRectangular(5, 3); }},
                          {15, 12, 1, 3, [] { return vekCircular(1.0f); }},
                          {256, 128, 1, 64, [] { return vekCircular(1.5f); }},
                          {37, 9, 1, 64, [] { return vekCircular(1.5f); }},
                          {1, 9, 1, 64, [] { return vekCircular(1.5f); }},
                          {1, 7, 1, 1, [] { return vekCircular(1.5f); }},
                          {1, 6, 1, 3, [] { return vekRectangular(3, 3); }},
                          {7, 1, 1, 16, [] { return vekCircular(1.5f); }},
                          {1, 1, 1, 64, [] { return vekCircular(1.5f); }},
                          {11, 6, 1, 17, [] { return vekCircular(1.5f); }},
                          {6, 5, 1, 8, [] { return vekCircular(1.5f); }},
                          {7, 4, 1, 13, [] { return vekRectangular(3, 3); }},
                          {9, 7, 1, 40, [] { return vekRectangular(3, 3); }},
                          {2, 2, 1, 48, [] { return vekCircular(1.5f); }},
                          {8, 5, 3, 100, [] { return vekRectangular(3, 3); }},
                          {5, 4, 2, 130, [] { return vekRectangular(3, 3); }},
                          {100, 72, 2, 100, [] { return vekRectangular(3, 3); }}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " bands " << c.m);
        AdjRelHolder A(c.relation());
        MImageHolder img(trickyMImage(c.xs, c.ys, c.zs, c.m, 41));
        using vek::detail::Combine;
        for (Combine how : {Combine::kMax, Combine::kMin}) {
            for (float start : {how == Combine::kMax ? -FLT_MAX : FLT_MAX, 0.0f, -0.0f}) {
                for (int stride : {1, 2, 3}) {
                    SCOPED_TRACE(::testing::Message() << (how == Combine::kMax ? "max" : "min") << " from " << start
                                                      << " stride " << stride);
                    MImageHolder walk(vek::detail::poolOver(img.get(), A.get(), how, start, stride, "test",
                                                            vek::detail::PoolPath::kWalk));
                    atOneAndFourThreads([&](int) {
                        for (auto path : {vek::detail::PoolPath::kFastest, vek::detail::PoolPath::kNarrow}) {
                            MImageHolder fast(
                                vek::detail::poolOver(img.get(), A.get(), how, start, stride, "test", path));
                            expectSizes(fast.get(), walk->xsize, walk->ysize, walk->zsize, c.m);
                            EXPECT_EQ(bitsOf(fast.get()), bitsOf(walk.get()))
                                << (path == vek::detail::PoolPath::kNarrow ? "narrow vectors" : "fastest");
                        }
                    });
                }
            }
        }
    }
}

TEST(MPooling, AveragesDivideByTheRelationsSizeAndOtherNamesCopy) {
    AdjRelHolder A(vekCircular(1.0f));
    MImageHolder img(mimageOf(3, 3, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
    img->dx = 0.5f;
    MImageHolder avg(vekMPooling(img.get(), "avg_pool", A.get(), 1));
    EXPECT_FLOAT_EQ(avg->val[0][0], (1.0f + 2.0f + 4.0f) / 5.0f); // a corner: three of five neighbours
    EXPECT_FLOAT_EQ(avg->val[4][0], 5.0f);
    MImageHolder avg2(vekMPooling(img.get(), "avg_pool", A.get(), 2));
    EXPECT_EQ(valuesOf(avg2.get()), std::vector<float>({avg->val[0][0], avg->val[2][0], avg->val[6][0], avg->val[8][0]}));
    for (const char *name : {"no_pool", "pool", ""}) {
        MImageHolder copy(vekMPooling(img.get(), name, A.get(), 1));
        EXPECT_EQ(valuesOf(copy.get()), valuesOf(img.get())) << name;
        EXPECT_EQ(copy->dx, 0.5f) << name;
        MImageHolder sub(vekMPooling(img.get(), name, A.get(), 2));
        EXPECT_EQ(valuesOf(sub.get()), std::vector<float>({1, 3, 7, 9})) << name;
        EXPECT_EQ(sub->dx, 1.0f) << name;
    }
    MImageArrayHolder arr(vekCreateMImageArray(2));
    arr->val[0] = vekCopyMImage(img.get());
    arr->val[1] = rampMImage(4, 4, 1, 2);
    MImageArrayHolder pooled(vekMPoolingArray(arr.get(), "avg_pool", A.get(), 2));
    for (int i = 0; i < 2; i++) {
        MImageHolder one(vekMPooling(arr->val[i], "avg_pool", A.get(), 2));
        EXPECT_EQ(valuesOf(pooled->val[i]), valuesOf(one.get()));
    }
    MImageArrayHolder maxed(vekMMaxPoolingArray(arr.get(), 1.5f, 2)), mined(vekMMinPoolingArray(arr.get(), 1.5f, 1));
    for (int i = 0; i < 2; i++) {
        MImageHolder mx(vekMMaxPooling(arr->val[i], 1.5f, 2)), mn(vekMMinPooling(arr->val[i], 1.5f, 1));
        EXPECT_EQ(valuesOf(maxed->val[i]), valuesOf(mx.get()));
        EXPECT_EQ(valuesOf(mined->val[i]), valuesOf(mn.get()));
    }
    EXPECT_EQ(fatalOf([&] { vekMPooling(img.get(), nullptr, A.get(), 1); }), "vekMPooling: Pool type is NULL");
}

TEST(MMaxPoolingRoi, TheLastRegionHoldingAVoxelDecides) {
    MImageHolder img(randomMImage(5, 4, 1, 2, 5));
    RoiArrayHolder rois(vekCreateRoiArray(3));
    rois->val[0] = roiOf({{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 1, 0, 0}});
    // Slot 1 stays empty.
    rois->val[2] = roiOf({{2, 1, 0, 0}, {4, 3, 0, 0}});
    std::vector<float> want(static_cast<std::size_t>(img->n) * 2, 0.0f);
    for (long r : {0L, 2L}) {
        const vekRoi *roi = rois->val[r];
        float best[2] = {-INFINITY, -INFINITY};
        for (long i = 0; i < roi->n; i++)
            for (int b = 0; b < 2; b++) best[b] = std::max(best[b], img->val[vekMGetVoxelIndex(img.get(), roi->val[i])][b]);
        for (long i = 0; i < roi->n; i++)
            for (int b = 0; b < 2; b++) want[vekMGetVoxelIndex(img.get(), roi->val[i]) * 2 + b] = best[b];
    }
    MImageHolder out(vekMMaxPoolingRoi(img.get(), rois.get(), 1));
    EXPECT_EQ(valuesOf(out.get()), want);
    MImageHolder sub(vekMMaxPoolingRoi(img.get(), rois.get(), 2));
    expectSizes(sub.get(), 3, 2, 1, 2);
    EXPECT_EQ(sub->val[1][0], want[2 * 2]);
    MImageArrayHolder arr(vekCreateMImageArray(1));
    arr->val[0] = vekCopyMImage(img.get());
    MImageArrayHolder pooled(vekMMaxPoolingRoiArray(arr.get(), rois.get(), 1));
    EXPECT_EQ(valuesOf(pooled->val[0]), want);
    // A voxel outside the image stops the call before anything is made.
    rois->val[1] = roiOf({{1, 1, 0, 0}, {5, 0, 0, 0}});
    EXPECT_EQ(fatalOf([&] { vekMMaxPoolingRoi(img.get(), rois.get(), 1); }),
              "vekMMaxPoolingRoi: Invalid ROI voxel (5, 0, 0) in Image Domain: 5, 4, 1\n");
    EXPECT_EQ(fatalOf([&] { vekMMaxPoolingRoiArray(arr.get(), rois.get(), 1); }),
              "vekMMaxPoolingRoiArray: Invalid ROI voxel (5, 0, 0) in Image Domain: 5, 4, 1\n");
    // An array without images still wants its regions.
    const vekMImageArray none{};
    EXPECT_EQ(fatalOf([&] { vekMMaxPoolingRoiArray(&none, nullptr, 1); }), "vekMMaxPoolingRoiArray: ROI array is NULL");
}

TEST(MReLU, ClampsBiasedValuesKeepsNaNAndWorksInPlace) {
    MImageHolder img(mimageOf(2, 1, 1, 2, {0.5f, 3.0f, NAN, -4.0f}));
    img->dx = 2.0f;
    const float bias[2] = {-1.0f, -1.0f};
    MImageHolder out(vekMReLU(img.get(), bias, false));
    EXPECT_EQ(out->val[0][0], 0.0f);
    EXPECT_EQ(out->val[0][1], 2.0f);
    EXPECT_TRUE(std::isnan(out->val[1][0]));
    EXPECT_EQ(out->val[1][1], 0.0f);
    EXPECT_EQ(out->dx, 1.0f);
    EXPECT_EQ(img->val[0][1], 3.0f); // the input is left alone
    MImageHolder plain(vekMReLU(img.get(), nullptr, false));
    EXPECT_EQ(plain->val[0][0], 0.5f);
    EXPECT_EQ(vekMReLU(img.get(), bias, true), img.get());
    EXPECT_EQ(img->val[0][1], 2.0f);
    MImageArrayHolder arr(vekCreateMImageArray(2));
    arr->val[0] = mimageOf(1, 1, 1, 2, {-1.0f, 1.0f});
    arr->val[1] = mimageOf(1, 1, 1, 2, {2.0f, -2.0f});
    MImageArrayHolder copy(vekMReLUArray(arr.get(), nullptr, false));
    EXPECT_EQ(valuesOf(copy->val[1]), std::vector<float>({2.0f, 0.0f}));
    EXPECT_EQ(arr->val[1]->val[0][1], -2.0f);
    EXPECT_EQ(vekMReLUArray(arr.get(), nullptr, true), arr.get());
    EXPECT_EQ(valuesOf(arr->val[0]), std::vector<float>({0.0f, 1.0f}));
}

TEST(RandomKernelBank, ColumnsAreCentredUnitVectorsDrawnFromTheClock) {
    // Two calls within one second of the clock draw the same bank (retried across a tick).
    for (int attempt = 0; attempt < 5; attempt++) {
        const std::time_t before = std::time(nullptr);
        MatrixHolder K1(vekRandomKernelBankAsMatrix(9, 3, 4)), K2(vekRandomKernelBankAsMatrix(9, 3, 4));
        if (std::time(nullptr) != before) continue;
        ASSERT_EQ(K1->nrows, 27);
        ASSERT_EQ(K1->ncols, 4);
        EXPECT_EQ(std::vector<float>(K1->val, K1->val + K1->n), std::vector<float>(K2->val, K2->val + K2->n));
        for (int c = 0; c < 4; c++) {
            double sum = 0.0, sq = 0.0;
            for (int r = 0; r < 27; r++) {
                sum += K1->val[r * 4 + c];
                sq += double{K1->val[r * 4 + c]} * K1->val[r * 4 + c];
            }
            EXPECT_NEAR(sum / 27.0, 0.0, 1e-6);
            EXPECT_NEAR(std::sqrt(sq), 1.0, 1e-5);
        }
        break;
    }
    // A column of one row is 0 after centring and stays so.
    MatrixHolder one(vekRandomKernelBankAsMatrix(1, 1, 2));
    EXPECT_EQ(std::vector<float>(one->val, one->val + 2), std::vector<float>({0.0f, 0.0f}));
    vekRandomSeed(0);
}

TEST(AlphaPooling, SamplesTheInteriorAndEnlargesByIntegerFactors) {
    // 100 x 100, 3 x 3 box, stride 3: 33 x 33 samples at (1 + 3i, 1 + 3j), then a factor of 3.
    AdjRelHolder A(vekRectangular(3, 3));
    ImageHolder img(vekCreateImage(100, 100, 1));
    for (int p = 0; p < img->n; p++) img->val[p] = (p * 37) % 11;
    ImageHolder out(vekAlphaPooling(img.get(), A.get(), 3, 1.0f));
    EXPECT_EQ(sizesOf(out.get()), std::vector<int>({99, 99, 1}));
    // alpha 1: plain sums over the sampled image; a sample lands unchanged at three times its
    // position.
    const auto sample = [&](int i, int j) {
        return (i < 0 || j < 0 || i >= 33 || j >= 33) ? 0 : img->val[(1 + 3 * i) + (1 + 3 * j) * 100];
    };
    for (auto [i, j] : std::vector<std::pair<int, int>>{{0, 0}, {5, 7}, {32, 32}, {32, 0}}) {
        int sum = 0;
        for (int k = 0; k < A->n; k++) sum += sample(i + A->dx[k], j + A->dy[k]);
        EXPECT_EQ(out->val[3 * i + 3 * j * 99], sum) << i << "," << j;
    }
    // A volume keeps its voxel sizes.
    ImageHolder vol(rampImage(6, 5, 4));
    vol->dz = 2.5f;
    AdjRelHolder S(vekSpheric(1.0f));
    ImageHolder v(vekAlphaPooling(vol.get(), S.get(), 1, 2.0f));
    EXPECT_EQ(sizesOf(v.get()), std::vector<int>({4, 3, 4})); // 4 x 3 x 2 samples, factors 1, 1, 2
    EXPECT_EQ(v->dz, 2.5f);
    ImageHolder colour(vekCreateColorImage(9, 9, 1, 8));
    EXPECT_EQ(fatalOf([&] { vekAlphaPooling(colour.get(), A.get(), 1, 1.0f); }),
              "vekAlphaPooling: It is only suitable for grayscale images");
    ImageHolder thin(vekCreateImage(2, 9, 1));
    EXPECT_EQ(fatalOf([&] { vekAlphaPooling(thin.get(), A.get(), 1, 1.0f); }),
              "vekAlphaPooling: Image is smaller than the adjacency relation");
    for (const float alpha : {NAN, INFINITY, -INFINITY}) {
        EXPECT_EQ(fatalOf([&] { vekAlphaPooling(img.get(), A.get(), 3, alpha); }),
                  "vekAlphaPooling: Alpha " + std::string(std::isnan(alpha) ? "nan" : alpha > 0 ? "inf" : "-inf") +
                      " is not a finite number");
    }
}

// Every pooling keeps the voxels at the multiples of its stride: a stride below 1 keeps none and is
// refused as the convolutions refuse it, by the array forms even when they are given no image.
TEST(Pooling, StridesBelowOneAreRefused) {
    MImageHolder img(randomMImage(6, 5, 1, 2, 3));
    AdjRelHolder A(vekCircular(1.0f));
    RoiArrayHolder rois(vekCreateRoiArray(1));
    rois->val[0] = roiOf({{0, 0, 0, 0}, {1, 1, 0, 0}});
    MImageArrayHolder arr(vekCreateMImageArray(1));
    arr->val[0] = vekCopyMImage(img.get());
    const vekMImageArray none{};
    ImageHolder grey(rampImage(9, 8, 1));
    struct Row {
        const char *fn;
        std::function<void(int)> pool;
    } const rows[] = {
        {"vekMMaxPooling", [&](int s) { MImageHolder r(vekMMaxPooling(img.get(), 1.5f, s)); }},
        {"vekMMinPooling", [&](int s) { MImageHolder r(vekMMinPooling(img.get(), 1.5f, s)); }},
        {"vekMMaxPoolingRoi", [&](int s) { MImageHolder r(vekMMaxPoolingRoi(img.get(), rois.get(), s)); }},
        {"vekMPooling", [&](int s) { MImageHolder r(vekMPooling(img.get(), "max_pool", A.get(), s)); }},
        {"vekMPooling", [&](int s) { MImageHolder r(vekMPooling(img.get(), "no_pool", A.get(), s)); }},
        {"vekMMaxPoolingArray", [&](int s) { MImageArrayHolder r(vekMMaxPoolingArray(arr.get(), 1.5f, s)); }},
        {"vekMMaxPoolingArray", [&](int s) { MImageArrayHolder r(vekMMaxPoolingArray(&none, 1.5f, s)); }},
        {"vekMMinPoolingArray", [&](int s) { MImageArrayHolder r(vekMMinPoolingArray(&none, 1.5f, s)); }},
        {"vekMMaxPoolingRoiArray", [&](int s) { MImageArrayHolder r(vekMMaxPoolingRoiArray(&none, rois.get(), s)); }},
        {"vekMPoolingArray", [&](int s) { MImageArrayHolder r(vekMPoolingArray(&none, "avg_pool", A.get(), s)); }},
        {"vekAlphaPooling", [&](int s) { ImageHolder r(vekAlphaPooling(grey.get(), A.get(), s, 2.0f)); }},
    };
    for (const Row &r : rows) {
        for (const int s : {0, -2}) {
            EXPECT_EQ(fatalOf([&] { r.pool(s); }), std::string(r.fn) + ": Stride " + std::to_string(s) + " must be at least 1");
        }
        // Stride 1 passes (an empty array then fails for want of an image).
        EXPECT_EQ(fatalOf([&] { r.pool(1); }).find("Stride"), std::string::npos) << r.fn;
    }
}

TEST(LocalBatchCentralization, EveryClassMeanWeighsTheSame) {
    // Class 1 has one image, class 3 three and class 2 none: the batch mean is the average of the
    // two class means, whatever their file counts.
    ScratchDir dir;
    const int xs = 4, ys = 3;
    const std::vector<std::pair<std::string, int>> files = {
        {"000001_000001.pgm", 10}, {"000003_000001.pgm", 1}, {"000003_000002.pgm", 2}, {"000003_000003.pgm", 6}};
    FileSetHolder fs(vekCreateFileSet(4));
    for (std::size_t i = 0; i < files.size(); i++) {
        ImageHolder img(vekCreateImage(xs, ys, 1));
        for (int p = 0; p < img->n; p++) img->val[p] = files[i].second + p;
        const std::string path = dir / files[i].first;
        vekWriteImageByExt(img.get(), "%s", path.c_str());
        fs->files[i] = vekCreateFile("%s", path.c_str());
    }
    const std::string out = dir / "out";
    mkdir(out.c_str(), 0777);
    AdjRelHolder A(vekRectangular(3, 3));
    FileSetHolder written(vekLocalBatchCentralization(fs.get(), 3, out.c_str(), GRAY_CSPACE));
    ASSERT_EQ(written->n, 4);
    // The local mean of a class at p: the box sum of its images divided by 9 and its file count.
    const auto localMean = [&](const std::vector<int> &offsets, vekVoxel u) {
        float sum = 0.0f;
        for (int k = 0; k < A->n; k++) {
            const int x = u.x + A->dx[k], y = u.y + A->dy[k];
            if (x < 0 || y < 0 || x >= xs || y >= ys) continue;
            for (int o : offsets) sum += static_cast<float>(o + x + y * xs);
        }
        return sum / (9.0f * static_cast<float>(offsets.size()));
    };
    for (std::size_t i = 0; i < files.size(); i++) {
        const std::string name = files[i].first.substr(0, files[i].first.size() - 4);
        EXPECT_NE(std::string(written->files[i]->path).find("/out/" + name + ".mimg"), std::string::npos);
        MImageHolder got(vekReadMImage(written->files[i]->path));
        expectSizes(got.get(), xs, ys, 1, 1);
        for (int p = 0; p < xs * ys; p++) {
            const vekVoxel u{p % xs, p / xs, 0, 0};
            const float mean = (localMean({10}, u) + localMean({1, 2, 6}, u)) / 2.0f;
            EXPECT_NEAR(got->val[p][0], static_cast<float>(files[i].second + p) - mean, 1e-5f) << name << " " << p;
        }
    }
}

TEST(LocalBatchCentralization, RefusesSetsItCannotCentreBeforeWriting) {
    ScratchDir dir;
    const auto write = [&](const std::string &name, int xs) {
        ImageHolder img(rampImage(xs, 3, 1, 100));
        vekWriteImageByExt(img.get(), "%s", (dir / name).c_str());
        return vekCreateFile("%s", (dir / name).c_str());
    };
    mkdir((dir / "a").c_str(), 0777);
    // The same name in two directories would be one output file.
    FileSetHolder twice(vekCreateFileSet(2));
    twice->files[0] = write("000001_000001.pgm", 4);
    twice->files[1] = write("a/000001_000001.pgm", 4);
    EXPECT_NE(fatalOf([&] { vekLocalBatchCentralization(twice.get(), 3, dir.path().c_str(), GRAY_CSPACE); })
                  .find("would both be written as 000001_000001.mimg"),
              std::string::npos);
    EXPECT_FALSE(vekFileExists((dir / "000001_000001.mimg").c_str()));
    // A file off the naming convention has no class.
    FileSetHolder unlabelled(vekCreateFileSet(2));
    unlabelled->files[0] = write("000002_000001.pgm", 4);
    unlabelled->files[1] = write("plain.pgm", 4);
    EXPECT_NE(fatalOf([&] { vekLocalBatchCentralization(unlabelled.get(), 3, dir.path().c_str(), GRAY_CSPACE); })
                  .find("has label 0, outside the classes 1..2"),
              std::string::npos);
    // Another geometry, or a colour space of another band count.
    FileSetHolder mixed(vekCreateFileSet(2));
    mixed->files[0] = write("000001_000002.pgm", 4);
    mixed->files[1] = write("000001_000003.pgm", 5);
    EXPECT_NE(fatalOf([&] { vekLocalBatchCentralization(mixed.get(), 3, dir.path().c_str(), GRAY_CSPACE); })
                  .find("000001_000003.pgm has 5 x 3 x 1 voxels of 1 bands"),
              std::string::npos);
    FileSetHolder grey(vekCreateFileSet(1));
    grey->files[0] = write("000001_000004.pgm", 4);
    const std::string e = fatalOf([&] { vekLocalBatchCentralization(grey.get(), 3, dir.path().c_str(), RGB_CSPACE); });
    EXPECT_NE(e.find("of 3 bands, not the 4 x 3 x 1 voxels of 1 bands"), std::string::npos) << e;
}

} // namespace filtering_layers
