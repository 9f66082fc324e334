#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "image/image_helpers.hpp"
#include "image/mimage_helpers.hpp"
#include "processing/detail/rank.hpp"
#include "vekFiltering.h"
#include "vekKernel.h"
#include "vekMImage.h"
#include "vekMatrix.h"
#include "vekMatrixOps.h"
#include "vek_test.hpp"

namespace filtering {

using vek::test::correlationModel;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;

namespace {

using KernelHolder = vek::test::Holder<vekKernel, vekDestroyKernel>;

// A kernel over A with every weight w.
vekKernel *constantKernel(vekAdjRel *A, float w) {
    vekKernel *K = vekCreateKernel(A);
    for (int i = 0; i < A->n; i++) K->weight[i] = w;
    vekDestroyAdjRel(&A);
    return K;
}

} // namespace

TEST(LinearFilter, BoxKernelDarkensTheBorder) {
    KernelHolder box(constantKernel(vekRectangular(3, 3), 1.0f / 9.0f));
    ImageHolder img(vekCreateImage(5, 4, 1));
    vekSetImage(img.get(), 90);
    img->dx = 0.5f;
    ImageHolder f(vekLinearFilter(img.get(), box.get()));
    EXPECT_EQ(f->val[6], 90);  // interior
    EXPECT_EQ(f->val[0], 40);  // corner: four of nine weights
    EXPECT_EQ(f->val[2], 60);  // edge: six of nine
    EXPECT_EQ(voxelSizesOf(f.get()), voxelSizesOf(img.get()));
}

TEST(LinearFilter, RoundsHalvesAwayFromZero) {
    KernelHolder half(constantKernel(vekCircular(0.0f), 0.5f));
    ImageHolder img(imageOf(4, 1, 1, {5, -5, 3, -3}));
    ImageHolder f(vekLinearFilter(img.get(), half.get()));
    EXPECT_EQ(valuesOf(f.get()), std::vector<int>({3, -3, 2, -2}));
    KernelHolder none(constantKernel(vekCircular(0.0f), 0.0f));
    ImageHolder z(vekLinearFilter(img.get(), none.get()));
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
        for (int i = 0; i < K.get()->A->n; i++) K.get()->weight[i] = w(rng);
        ImageHolder img(vekCreateImage(xs, ys, zs));
        vekSetCbCr(img.get(), 0);
        for (int p = 0; p < img->n; p++) {
            img->val[p] = u(rng);
            img->Cb[p] = static_cast<unsigned short>(c(rng));
            img->Cr[p] = static_cast<unsigned short>(c(rng));
        }
        ImageHolder f(vekLinearFilter(img.get(), K.get()));
        EXPECT_EQ(valuesOf(f.get()), correlationModel(img.get(), img->val, K.get()));
        // Chroma sums are narrowed to the planes' 16 bits like every plane setter.
        std::vector<int> cb = correlationModel(img.get(), img->Cb, K.get());
        std::vector<int> cr = correlationModel(img.get(), img->Cr, K.get());
        for (int p = 0; p < img->n; p++) {
            ASSERT_EQ(f->Cb[p], static_cast<unsigned short>(cb[static_cast<std::size_t>(p)])) << p;
            ASSERT_EQ(f->Cr[p], static_cast<unsigned short>(cr[static_cast<std::size_t>(p)])) << p;
        }
    }
}

namespace {

// A relation of the box [x0, x1] x [y0, y1] x [z0, z1], displacements in a shuffled order.
vekAdjRel *boxRelation(int x0, int x1, int y0, int y1, int z0, int z1, unsigned seed) {
    std::vector<std::array<int, 3>> d;
    for (int z = z0; z <= z1; z++)
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++) d.push_back({x, y, z});
    std::shuffle(d.begin(), d.end(), std::mt19937(seed));
    return vek::test::relationOf(d);
}

// The correlation of one plane from its definition, rounded half away from zero with the
// library's saturation (NaN to 0), so that sums made infinite by a weight compare too.
template <typename T>
std::vector<int> saturatedModel(const vekImage *img, const T *plane, const vekKernel *K) {
    std::vector<int> out(static_cast<std::size_t>(img->n));
    for (int p = 0; p < img->n; p++) {
        const float s = vek::test::correlationSum(img, plane, K, p);
        const double d = s < 0 ? static_cast<double>(s) - 0.5 : static_cast<double>(s) + 0.5;
        out[static_cast<std::size_t>(p)] = std::isnan(d) ? 0 : static_cast<int>(std::clamp(d, -2147483648.0, 2147483647.0));
    }
    return out;
}

// vekLinearFilter of img with K at one thread and at four, both equal to the definition in every
// plane (chroma narrowed to 16 bits).
void expectCorrelation(const vekImage *img, const vekKernel *K) {
    const int before = omp_get_max_threads();
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        ImageHolder f(vekLinearFilter(img, K));
        omp_set_num_threads(before);
        ASSERT_EQ(valuesOf(f.get()), saturatedModel(img, img->val, K)) << threads << " threads";
        if (img->Cb == nullptr) continue;
        const std::vector<int> cb = saturatedModel(img, img->Cb, K), cr = saturatedModel(img, img->Cr, K);
        for (int p = 0; p < img->n; p++) {
            ASSERT_EQ(f->Cb[p], static_cast<unsigned short>(cb[static_cast<std::size_t>(p)])) << p;
            ASSERT_EQ(f->Cr[p], static_cast<unsigned short>(cr[static_cast<std::size_t>(p)])) << p;
        }
    }
}

} // namespace

TEST(LinearFilter, BoxesOfOneIntegerWeightAgreeWithTheDefinition) {
    // Boxes off centre (some beside the row they filter: rows that never enter a sum) and in any
    // order, of weights 1, 3 and -2, take integer sums while they stay exact; a value past that
    // limit (2^24 over the weight times the box) sends the plane to the general path. Chroma planes
    // (16-bit values) go through the same choice. Rows slide the sums of the row before within a
    // thread's share, so the shares' first rows and planes are cases of their own: the last three
    // cases run on two threads when four are allowed, one of them past the limit in the first row
    // of the second share.
    struct Case {
        int xs, ys, zs;
        int x0, x1, y0, y1, z0, z1;
        float w;
        int hi;
        bool colour;
    };
    const std::vector<Case> cases = {
        {131, 67, 1, -2, 2, -2, 2, 0, 0, 1.0f, 255, true},
        {40, 33, 1, -1, 2, 0, 3, 0, 0, 3.0f, 4095, true},
        {1, 50, 1, -2, 2, -2, 2, 0, 0, 1.0f, 255, true},
        {50, 1, 1, -3, 1, -1, 1, 0, 0, 1.0f, 255, true},
        {23, 19, 11, -1, 1, -1, 1, -1, 1, -2.0f, 1000, true},
        {30, 20, 1, -2, 2, -2, 2, 0, 0, 1.0f, (1 << 24) / 25, true},
        {30, 20, 1, -2, 2, -2, 2, 0, 0, 1.0f, (1 << 24) / 25 + 1, true},
        {45, 38, 1, -1, 1, 1, 3, 0, 0, 2.0f, 255, true},
        {41, 36, 1, 0, 2, -4, -2, 0, 0, 1.0f, 255, false},
        {300, 40, 1, -6, 5, -1, 1, 0, 0, 1.0f, 1000, true},
        {1024, 600, 1, -3, 3, -3, 3, 0, 0, 1.0f, 255, false},
        {1024, 600, 1, -3, 3, -3, 3, 0, 0, 1.0f, (1 << 24) / 49 + 1, false},
        {160, 80, 48, -1, 1, -2, 2, -1, 1, 1.0f, 4095, false},
    };
    std::mt19937 rng(93);
    unsigned seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " up to " << c.hi);
        vekAdjRel *A = boxRelation(c.x0, c.x1, c.y0, c.y1, c.z0, c.z1, seed++);
        KernelHolder K(constantKernel(A, c.w));
        std::uniform_int_distribution<int> u(-c.hi, c.hi), chroma(0, 65535);
        ImageHolder img(vekCreateImage(c.xs, c.ys, c.zs));
        if (c.colour) vekSetCbCr(img.get(), 0);
        for (int p = 0; p < img->n; p++) {
            img->val[p] = u(rng);
            if (!c.colour) continue;
            img->Cb[p] = static_cast<unsigned short>(chroma(rng));
            img->Cr[p] = static_cast<unsigned short>(c.hi > 255 ? chroma(rng) : chroma(rng) % 256);
        }
        img->val[img->n / 2] = c.hi; // the limit itself, or just past it
        expectCorrelation(img.get(), K.get());
    }
}

TEST(LinearFilter, LargeRelationsAgreeWithTheDefinition) {
    // From 64 displacements on, correlations run over a zero-padded copy: random weights, border
    // voxels included, in planes, volumes and chroma; a non-finite weight keeps the walk of
    // in-domain neighbours, where the missing terms would otherwise turn the sums into NaN.
    struct Case {
        int xs, ys, zs;
        float r;
        bool infinite;
    };
    const std::vector<Case> cases = {
        {97, 61, 1, 5.0f, false}, {7, 90, 1, 4.5f, false}, {90, 3, 1, 4.5f, false},
        {21, 17, 13, 2.6f, false}, {40, 30, 1, 5.0f, true}, {512, 400, 1, 4.6f, false},
    };
    std::mt19937 rng(94);
    std::uniform_real_distribution<float> w(-1.0f, 1.0f);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " r " << c.r);
        vekAdjRel *A = c.zs > 1 ? vekSpheric(c.r) : vekCircular(c.r);
        KernelHolder K(vekCreateKernel(A));
        vekDestroyAdjRel(&A);
        ASSERT_GE(K->A->n, 64);
        for (int i = 0; i < K->A->n; i++) K->weight[i] = w(rng);
        if (c.infinite) K->weight[K->A->n - 1] = INFINITY;
        std::uniform_int_distribution<int> u(-300, 300), chroma(0, 65535);
        ImageHolder img(vekCreateImage(c.xs, c.ys, c.zs));
        vekSetCbCr(img.get(), 0);
        for (int p = 0; p < img->n; p++) {
            img->val[p] = u(rng);
            img->Cb[p] = static_cast<unsigned short>(chroma(rng));
            img->Cr[p] = static_cast<unsigned short>(chroma(rng));
        }
        expectCorrelation(img.get(), K.get());
    }
}

// ---- Rank, mode and kernel constructors ----

using vek::test::AdjRelHolder;
using vek::test::FImageHolder;
using vek::test::fatalOf;
using vek::test::relationOf;

namespace {

using MImageHolder = vek::test::Holder<vekMImage, vekDestroyMImage>;
using MatrixHolder = vek::test::Holder<vekMatrix, vekDestroyMatrix>;

} // namespace

TEST(RankNetwork, LeavesTheChosenRankInPlaceForEverySize) {
    std::mt19937 rng(64);
    std::uniform_int_distribution<int> u(-5, 5); // many ties
    constexpr int lanes = vek::detail::rank::kChunk;
    for (int n = 1; n <= vek::detail::rank::kMaxNetworkSize; n++) {
        const vek::detail::rank::Network net(n, n / 2, "test");
        std::vector<int> storage(static_cast<std::size_t>(n) * lanes);
        for (int &v : storage) v = u(rng);
        std::vector<int> copy = storage;
        std::vector<int *> rows(static_cast<std::size_t>(n));
        for (int k = 0; k < n; k++) rows[k] = storage.data() + k * lanes;
        net.apply(rows.data(), lanes);
        for (int x = 0; x < lanes; x++) {
            std::vector<int> col(static_cast<std::size_t>(n));
            for (int k = 0; k < n; k++) col[k] = copy[static_cast<std::size_t>(k) * lanes + x];
            std::nth_element(col.begin(), col.begin() + n / 2, col.end());
            ASSERT_EQ(rows[n / 2][x], col[n / 2]) << "n " << n << " lane " << x;
        }
    }
}

TEST(MedianFilter, AgreesAcrossThreadCountsAndPaths) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> u(0, 50);
    ImageHolder img(vekCreateImage(301, 67, 1));
    for (int p = 0; p < img->n; p++) img->val[p] = u(rng);
    // A relation of 81 displacements has no network: both interior paths must agree with the model.
    for (float r : {1.5f, 5.0f}) {
        AdjRelHolder A(vekCircular(r));
        const int before = omp_get_max_threads();
        omp_set_num_threads(1);
        ImageHolder one(vekMedianFilter(img.get(), A.get()));
        omp_set_num_threads(std::max(before, 4));
        ImageHolder many(vekMedianFilter(img.get(), A.get()));
        omp_set_num_threads(before);
        EXPECT_EQ(valuesOf(one.get()), valuesOf(many.get()));
        for (int p : {0, 5 * 301 + 7, img->n - 1, 30 * 301 + 150}) {
            EXPECT_EQ(one->val[p], vekMedianValueInAdjacency(img.get(), p, A.get())) << p;
        }
    }
}

namespace {

// The result of f at one thread and at four, which must agree.
template <typename F>
vekImage *atOneAndFourThreads(F &&f) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    vekImage *one = f();
    omp_set_num_threads(4);
    ImageHolder four(f());
    omp_set_num_threads(before);
    EXPECT_EQ(valuesOf(one), valuesOf(four.get()));
    return one;
}

} // namespace

TEST(MedianFilter, NarrowLanesAgreeWithSelection) {
    // Values in [0, 255] take 8-bit lanes straight away; other spans of at most 255 or 65535 take
    // 8- or 16-bit offsets from their least value; wider ones 32-bit offsets for a square box (the
    // circle of radius 1.5 is the 3 x 3 box) and the general path otherwise. Relations of 5,
    // 7, 9, 13, 21, 25 and 27 displacements have compile-time networks, others (15, 37, 49) the
    // networks built at run time; thin images have no interior at all; the two largest cases run
    // on two threads when four are allowed.
    struct Case {
        int xs, ys, zs;
        vekAdjRel *(*relation)();
        int lo, hi;
    };
    const std::vector<Case> cases = {
        {131, 37, 1, [] { return vekRectangular(3, 3); }, 0, 255},
        {64, 50, 1, [] { return vekRectangular(5, 5); }, -90, 120},
        {70, 1, 1, [] { return vekRectangular(5, 5); }, 0, 255},
        {1, 70, 1, [] { return vekCircular(2.0f); }, 0, 40000},
        {2, 3, 1, [] { return vekRectangular(3, 3); }, 0, 255},
        {77, 41, 1, [] { return vekRectangular(3, 5); }, 0, 255},
        {53, 29, 1, [] { return vekCircular(1.0f); }, 1000, 1255},
        {45, 31, 1, [] { return vekCircular(2.5f); }, -70000, -10000},
        {60, 45, 1, [] { return vekRectangular(7, 7); }, 0, 255},
        {50, 40, 1, [] { return vekCircular(1.5f); }, -300000, 300000},
        {50, 40, 1, [] { return vekCircular(2.0f); }, -300000, 300000},
        {23, 19, 17, [] { return vekCuboid(3, 3, 3); }, 0, 255},
        {23, 19, 17, [] { return vekSpheric(1.0f); }, -1000, 60000},
        {512, 512, 1, [] { return vekCircular(3.5f); }, 0, 255},
        {80, 64, 64, [] { return vekCuboid(3, 3, 3); }, 0, 255},
    };
    std::mt19937 rng(91);
    for (const Case &c : cases) {
        std::uniform_int_distribution<int> u(c.lo, c.hi);
        ImageHolder img(vekCreateImage(c.xs, c.ys, c.zs));
        for (int p = 0; p < img->n; p++) img->val[p] = u(rng);
        AdjRelHolder A(c.relation());
        ImageHolder med(atOneAndFourThreads([&] { return vekMedianFilter(img.get(), A.get()); }));
        for (int p = 0; p < img->n; p++) {
            ASSERT_EQ(med->val[p], vekMedianValueInAdjacency(img.get(), p, A.get()))
                << c.xs << "x" << c.ys << "x" << c.zs << " of " << A->n << ", voxel " << p;
        }
    }
}

namespace {

// The displacements of the (2r + 1) x (2r + 1) box in a shuffled order, optionally one of them
// moved outside the box or repeated: a relation that only looks like the box.
vekAdjRel *shuffledBox(int r, std::mt19937 &rng, int spoil = 0) {
    const int k = 2 * r + 1;
    vekAdjRel *A = vekCreateAdjRel(k * k);
    std::vector<int> order(static_cast<std::size_t>(k * k));
    for (int i = 0; i < k * k; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < k * k; i++) {
        A->dx[i] = order[i] % k - r;
        A->dy[i] = order[i] / k - r;
        A->dz[i] = 0;
    }
    if (spoil == 1) A->dx[k * k - 1] = r + 1; // one step beyond the box
    if (spoil == 2) A->dx[k * k - 1] = A->dx[0], A->dy[k * k - 1] = A->dy[0]; // one step twice
    return A;
}

} // namespace

TEST(MedianFilter, SquareBoxesAgreeWithSelection) {
    // The 3 x 3 and 5 x 5 boxes rank pairs of rows together on their interior, on 8-, 16- or
    // 32-bit lanes as the values' span allows; their borders, rows left over at the ends of a
    // thread's share or of a slice, images too small for an interior, and relations that only look
    // like a box keep the general selection. Every voxel against the model, at one and four threads.
    struct Case {
        int xs, ys, zs, r, spoil;
        int lo, hi;
    };
    constexpr int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
    const std::vector<Case> cases = {
        {150, 33, 1, 1, 0, 0, 255},        // several vectors and a tail; an odd number of rows
        {150, 34, 1, 2, 0, 0, 255},
        {97, 40, 1, 2, 0, -90, 120},       // 8-bit offsets from a negative least value
        {83, 21, 1, 1, 0, -30000, 30000},  // 16-bit lanes
        {83, 21, 1, 2, 0, 100, 65635},
        {61, 27, 1, 1, 0, kMin, kMax},     // 32-bit lanes over the whole range
        {61, 28, 1, 2, 0, kMin, kMax},
        {40, 1, 1, 2, 0, kMin, kMax},      // one row, one column: no interior
        {1, 40, 1, 1, 0, 0, 255},
        {2, 3, 1, 1, 0, kMin, kMax},       // smaller than the box
        {4, 4, 1, 2, 0, 0, 255},
        {3, 3, 1, 1, 0, 0, 255},           // exactly the box: a single interior voxel
        {5, 6, 1, 2, 0, kMin, kMax},
        {6, 7, 1, 2, 0, -5, 5},            // many ties
        {37, 9, 5, 2, 0, 0, 255},          // slices of an odd number of rows: pairs across them
        {36, 8, 3, 1, 0, kMin, kMax},
        {50, 30, 1, 1, 1, 0, 255},         // not the box: a step outside it, or one repeated
        {50, 30, 1, 2, 2, kMin, kMax},
    };
    std::mt19937 rng(2024);
    for (const Case &c : cases) {
        std::uniform_int_distribution<int> u(c.lo, c.hi);
        ImageHolder img(vekCreateImage(c.xs, c.ys, c.zs));
        for (int p = 0; p < img->n; p++) img->val[p] = u(rng);
        if (c.lo == kMin) {
            // The extremes themselves, often enough to be some voxels' medians.
            for (int p = 0; p < img->n; p += 3) img->val[p] = (p / 3) % 2 == 0 ? kMin : kMax;
        }
        AdjRelHolder A(shuffledBox(c.r, rng, c.spoil));
        ImageHolder med(atOneAndFourThreads([&] { return vekMedianFilter(img.get(), A.get()); }));
        for (int p = 0; p < img->n; p++) {
            ASSERT_EQ(med->val[p], vekMedianValueInAdjacency(img.get(), p, A.get()))
                << c.xs << "x" << c.ys << "x" << c.zs << " radius " << c.r << " spoil " << c.spoil << ", voxel " << p;
        }
    }
}

namespace {

// The float median model with NaN passed over: the value of rank k / 2 among the k numbers of the
// in-domain neighbourhood, NaN when it holds NaNs alone, the voxel's own value without neighbours.
float medianOfNumbers(const vekFImage *img, const vekAdjRel *A, int p) {
    const vekVoxel u = vekFGetVoxelCoord(img, p);
    std::vector<float> v;
    bool any = false;
    for (int i = 0; i < A->n; i++) {
        const vekVoxel q{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
        if (!vekFValidVoxel(img, q)) continue;
        any = true;
        const float value = img->val[vekFGetVoxelIndex(img, q)];
        if (!std::isnan(value)) v.push_back(value);
    }
    if (!any) return img->val[p];
    if (v.empty()) return std::numeric_limits<float>::quiet_NaN();
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

TEST(MedianFilter, FloatMediansPassOverNaN) {
    // A lone NaN inside, one on the border and a 3 x 3 block of them (whose centre has NaNs alone
    // in its 4-neighbourhood and in its 3 x 3 box), under relations ranked by networks (5, 9, 13
    // and 27 values) and by selection (81): every window that holds a NaN gives the median of its
    // numbers, on every path, at one thread and at four; the other band of a multiband image is
    // left as it was.
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 3.0f);
    struct Case {
        int xs, ys, zs;
        float r;
    } const cases[] = {{41, 23, 1, 1.0f}, {41, 23, 1, 1.5f}, {41, 23, 1, 2.0f}, {41, 23, 1, 5.0f}, {13, 11, 7, 1.8f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " radius " << c.r);
        FImageHolder img(vekCreateFImage(c.xs, c.ys, c.zs));
        for (int p = 0; p < img->n; p++) img->val[p] = g(rng);
        const auto at = [&](int x, int y) { return x + y * c.xs + (c.zs / 2) * c.xs * c.ys; };
        const float nan = std::numeric_limits<float>::quiet_NaN();
        img->val[at(20, 11)] = nan;
        img->val[at(0, 5)] = nan;
        for (int y = 2; y < 5; y++)
            for (int x = 3; x < 6; x++) img->val[at(x, y)] = nan;
        AdjRelHolder A(c.zs == 1 ? vekCircular(c.r) : vekSpheric(c.r));
        const auto same = [](float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; };
        const int before = omp_get_max_threads();
        omp_set_num_threads(1);
        FImageHolder one(vekFMedianFilter(img.get(), A.get()));
        omp_set_num_threads(4);
        FImageHolder four(vekFMedianFilter(img.get(), A.get()));
        omp_set_num_threads(before);
        int nanOut = 0;
        for (int p = 0; p < img->n; p++) {
            const float want = medianOfNumbers(img.get(), A.get(), p);
            ASSERT_TRUE(same(one->val[p], want)) << "voxel " << p << ": " << one->val[p] << " != " << want;
            ASSERT_TRUE(same(four->val[p], want)) << "voxel " << p;
            nanOut += std::isnan(want);
        }
        // NaN only where a window holds nothing else: the block's centre under the 4-neighbourhood
        // and the 3 x 3 box (radius 1.5) of a plane.
        EXPECT_EQ(nanOut, c.zs == 1 && c.r < 2.0f ? 1 : 0);

        MImageHolder bands(vekCreateMImage(c.xs, c.ys, c.zs, 2));
        FImageHolder second(vekCreateFImage(c.xs, c.ys, c.zs));
        for (int p = 0; p < img->n; p++) {
            bands->val[p][0] = img->val[p];
            bands->val[p][1] = second->val[p] = std::isnan(img->val[p]) ? 1.0f : -img->val[p];
        }
        MImageHolder med(vekMMedianFilter(bands.get(), A.get()));
        for (int p = 0; p < img->n; p++) {
            ASSERT_TRUE(same(med->val[p][0], one->val[p])) << "voxel " << p;
            ASSERT_EQ(med->val[p][1], medianOfNumbers(second.get(), A.get(), p)) << "voxel " << p;
        }
    }
}

TEST(SobelGradientMagnitude, PlanarAgreesWithItsCorrelations) {
    // Values up to 2^21 in magnitude take the integer path; one value beyond it sends the image
    // to the general correlations, which near 2^31 saturate the root.
    struct Case {
        int xs, ys, lo, hi;
    };
    const std::vector<Case> cases = {
        {67, 45, 0, 255},    {1, 1, 0, 255},
        {1, 30, -500, 500},  {30, 1, -500, 500},
        {2, 2, 0, 4095},     {33, 17, -(1 << 21), 1 << 21},
        {33, 17, -(1 << 21) - 1, 1 << 21}, {40, 40, -(1 << 30), 1 << 30},
        {1024, 700, 0, 255},
    };
    KernelHolder Kx(vekSobelXKernel2D()), Ky(vekSobelYKernel2D());
    std::mt19937 rng(92);
    for (const Case &c : cases) {
        std::uniform_int_distribution<int> u(c.lo, c.hi);
        ImageHolder img(vekCreateImage(c.xs, c.ys, 1));
        for (int p = 0; p < img->n; p++) img->val[p] = u(rng);
        // The extremes of the range, at a corner and inside, so that both limits are met.
        img->val[0] = c.lo;
        img->val[img->n / 2] = c.hi;
        ImageHolder mag(atOneAndFourThreads([&] { return vekSobelGradientMagnitude(img.get()); }));
        const std::vector<int> gx = correlationModel(img.get(), img->val, Kx.get());
        const std::vector<int> gy = correlationModel(img.get(), img->val, Ky.get());
        for (int p = 0; p < img->n; p++) {
            const std::size_t i = static_cast<std::size_t>(p);
            const double m = std::sqrt(static_cast<double>(gx[i]) * gx[i] + static_cast<double>(gy[i]) * gy[i]);
            ASSERT_EQ(mag->val[p], static_cast<int>(std::min(m, 2147483647.0))) << c.xs << "x" << c.ys << " at " << p;
        }
    }
}

TEST(MeanFilter, NullRelationOfAVolumeIsTheUnitSphere) {
    ImageHolder img(vekCreateImage(3, 3, 3));
    img->val[13] = 70; // the centre
    ImageHolder m(vekMeanFilter(img.get(), nullptr));
    EXPECT_EQ(m->val[13], 10);    // 70 / 7
    EXPECT_EQ(m->val[4], 12);     // a face centre has six in-domain neighbours: 70 / 6
}

TEST(ModaFilter, FirstInAdjacencyOrderWinsTies) {
    ImageHolder img(imageOf(5, 1, 1, {4, 4, 9, 9, 2}));
    AdjRelHolder A(relationOf({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {-1, 0, 0}}));
    ImageHolder m(vekModaFilter(img.get(), A.get()));
    // voxel 0 sees 4, 4, 9; voxel 1: 4, 9, 9, 4 (4 first); voxel 4: 2 and 9.
    EXPECT_EQ(valuesOf(m.get()), std::vector<int>({4, 4, 9, 9, 2}));
    AdjRelHolder far(relationOf({{7, 0, 0}}));
    ImageHolder none(vekModaFilter(img.get(), far.get()));
    EXPECT_EQ(valuesOf(none.get()), std::vector<int>(5, -1));
}

TEST(DoGKernel, IgnoresTheOrderOfTheSigmas) {
    KernelHolder a(vekDoGKernel(1.0f, 2.0f)), b(vekDoGKernel(2.0f, 1.0f));
    AdjRelHolder S(vekSpheric(6.0f));
    ASSERT_EQ(a.get()->A->n, S->n);
    ASSERT_EQ(b.get()->A->n, S->n);
    double sum = 0;
    for (int i = 0; i < S->n; i++) {
        EXPECT_EQ(a.get()->weight[i], b.get()->weight[i]);
        sum += a.get()->weight[i];
    }
    EXPECT_NEAR(sum, 0.0, 1e-4);
    KernelHolder c(vekDoGKernel2D(1.0f, 2.0f));
    AdjRelHolder C(vekCircular(6.0f));
    EXPECT_EQ(c.get()->A->n, C->n);
}

TEST(FilterVoxelSizes, FollowTheirRules) {
    KernelHolder box(constantKernel(vekRectangular(3, 3), 1.0f));
    FImageHolder f(vek::test::rampFImage(6, 5, 1));
    f->dx = 0.5f;
    FImageHolder g(vekFLinearFilter(f.get(), box.get()));
    EXPECT_EQ(g->dx, 1.0f);
    ImageHolder img(vek::test::rampImage(6, 5, 1));
    img->dx = 0.5f;
    ImageHolder s2(vekSobelGradientMagnitude(img.get()));
    EXPECT_EQ(s2->dx, 1.0f);
    ImageHolder vol(vek::test::rampImage(5, 5, 4));
    vol->dx = 0.5f;
    ImageHolder s3(vekSobelGradientMagnitude(vol.get()));
    EXPECT_EQ(s3->dx, 0.5f);
}

// ---- Patch matrices ----

TEST(PatchMatrix, ShapesAndFrames) {
    ImageHolder img(vek::test::rampImage(10, 8, 1, 1));
    AdjRelHolder A(vekRectangular(3, 3));
    vekFastAdjRel *F = vekCreateFastAdjRel(A.get(), img->tby, img->tbz);
    MatrixHolder crop(vekImageToMatrix(img.get(), F, 1)), full(vekImageToMatrix(img.get(), F, 0));
    EXPECT_EQ(crop->nrows, 9);
    EXPECT_EQ(crop->ncols, 48);
    EXPECT_EQ(full->ncols, 80);
    int zeros = 0;
    for (int c = 0; c < 80; c++) {
        bool all = true;
        for (int r = 0; r < 9; r++) all = all && full->val[r * 80 + c] == 0.0f;
        zeros += all;
    }
    EXPECT_EQ(zeros, 32); // the ramp starts at 1: only frame columns are zero
    // Column c of the cropped matrix is interior voxel c in raster order; row i its neighbour i.
    for (int i = 0; i < 9; i++) {
        for (int c = 0; c < 48; c++) {
            const int p = (1 + c % 8) + 10 * (1 + c / 8);
            ASSERT_EQ(crop->val[i * 48 + c], static_cast<float>(img->val[p + F->dq[i]])) << i << "," << c;
            ASSERT_EQ(full->val[i * 80 + p], crop->val[i * 48 + c]);
        }
    }
    // A relation made for a wider image could leave this one from the interior.
    ImageHolder wide(vekCreateImage(40, 8, 1));
    vekFastAdjRel *G = vekCreateFastAdjRel(A.get(), wide->tby, wide->tbz);
    EXPECT_NE(fatalOf([&] { vekImageToMatrix(img.get(), G, 1); }).find("was not made for this image"), std::string::npos);
    ImageHolder tiny(vekCreateImage(2, 8, 1));
    EXPECT_EQ(fatalOf([&] { vekImageToMatrix(tiny.get(), F, 1); }),
              "vekImageToMatrix: Image is smaller than the adjacency relation");
    vekDestroyFastAdjRel(&F);
    vekDestroyFastAdjRel(&G);
}

TEST(PatchMatrix, MultibandLayoutsAreBandAndNeighbourMajor) {
    MImageHolder m(vekCreateMImage(6, 5, 1, 3));
    for (unsigned long p = 0; p < m->n; p++)
        for (int b = 0; b < 3; b++) m->val[p][b] = static_cast<float>(100 * b + p);
    AdjRelHolder A(vekCircular(1.0f)); // 5 displacements
    vekFastAdjRel *F = vekCreateFastAdjRel(A.get(), m->tby, m->tbz);
    MatrixHolder P(vekMImageToMatrix(m.get(), F));
    ASSERT_EQ(P->nrows, 15);
    // row 7: band 1 at displacement 2, over the interior voxel (1, 1) in column 0
    const int q = 1 + 6 * 1 + A->dx[2] + 6 * A->dy[2];
    EXPECT_EQ(P->val[7 * P->ncols], 100.0f + q);
    MatrixHolder Fm(vekMImageToFeatureMatrix(m.get(), A.get(), nullptr));
    ASSERT_EQ(Fm->ncols, 15);
    EXPECT_EQ(Fm->val[7 * 15 + 7], 100.0f + (7 + A->dx[2] + 6 * A->dy[2])); // voxel 7, column 7 = 2 * 3 + 1
    vekDestroyFastAdjRel(&F);
}

TEST(PatchMatrix, ArraysCheckEveryImage) {
    vekMImageArray *arr = vekCreateMImageArray(2);
    arr->val[0] = vekCreateMImage(4, 4, 1, 2);
    arr->val[1] = vekCreateMImage(4, 4, 1, 3);
    AdjRelHolder A(vekCircular(1.0f));
    EXPECT_NE(fatalOf([&] { vekMImageArrayToFeatureMatrix(arr, A.get()); }).find("different numbers of bands"),
              std::string::npos);
    vekDestroyMImage(&arr->val[1]);
    arr->val[1] = vekCreateMImage(4, 5, 1, 2);
    EXPECT_NE(fatalOf([&] { vekMImageArrayToFeatureMatrix(arr, A.get()); }).find("Images with different domains"),
              std::string::npos);
    vekDestroyMImage(&arr->val[1]);
    EXPECT_EQ(fatalOf([&] { vekMImageArrayToFeatureMatrix(arr, A.get()); }), "vekMImageArrayToFeatureMatrix: Image is NULL");
    vekDestroyMImageArray(&arr);
}

TEST(PatchMatrix, FilterBanksEqualThePatchMatrixProduct) {
    // A bank (or one kernel) times the band-major patch matrix of the interior, turned into band
    // vectors: the same sums, up to the order BLAS takes within a product of another shape, and the
    // same bits at any thread count. The largest case spans several tiles and threads.
    struct Case {
        int xs, ys, zs, m, kernels;
        float radius;
        bool box;
    };
    const Case cases[] = {{64, 48, 1, 16, 32, 0.0f, true}, {9, 8, 7, 3, 4, 1.5f, false},
                          {13, 11, 1, 2, 1, 2.0f, false}, {7, 6, 1, 1, 3, 1.0f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " bands " << c.m);
        AdjRelHolder A(c.box ? vekRectangular(3, 3) : c.zs > 1 ? vekSpheric(c.radius) : vekCircular(c.radius));
        MImageHolder img(vek::test::noiseMImage(c.xs, c.ys, c.zs, c.m, 17, 64.0f));
        vekMMKernel *bank = vekRandomMMKernel(A.get(), c.m, c.kernels);
        vekFastAdjRel *F = vekCreateFastAdjRel(A.get(), img->tby, img->tbz);
        MatrixHolder P(vekMImageToMatrix(img.get(), F));
        MatrixHolder Km(vekMMKernelToMatrix(bank));
        MatrixHolder R(vekMultMatrices(Km.get(), P.get()));
        const int cols = P->ncols;
        float largest = 0.0f;
        for (long i = 0; i < R->n; i++) largest = std::max(largest, std::fabs(R->val[i]));
        std::vector<float> first;
        for (int t : {1, 4}) {
            const int before = omp_get_max_threads();
            omp_set_num_threads(t);
            MImageHolder out(vekMMLinearFilter(img.get(), bank));
            omp_set_num_threads(before);
            ASSERT_EQ(out->n, static_cast<unsigned long>(cols));
            ASSERT_EQ(out->m, static_cast<unsigned long>(c.kernels));
            for (int v = 0; v < cols; v++) {
                for (int k = 0; k < c.kernels; k++)
                    ASSERT_NEAR(out->val[v][k], R->val[std::int64_t{k} * cols + v], 1e-5f * largest) << v << " " << k;
            }
            const std::vector<float> got(out->data->val, out->data->val + out->data->n);
            if (t == 1) first = got;
            else EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0) << "thread count";
        }
        vekDestroyFastAdjRel(&F);
        vekDestroyMMKernel(&bank);
    }
}

TEST(FastFilters, FrameOfFloatAndIntegerResults) {
    KernelHolder box(constantKernel(vekRectangular(3, 3), 1.0f));
    FImageHolder f(vek::test::rampFImage(6, 5, 1));
    FImageHolder g(vekFastFLinearFilter(f.get(), box.get(), 0));
    EXPECT_EQ(g->val[0], 0.0f);
    EXPECT_NE(g->val[7], 0.0f);
    ImageHolder img(vek::test::rampImage(6, 5, 1, 1));
    ImageHolder h(vekFastLinearFilter(img.get(), box.get(), 0));
    EXPECT_EQ(h->val[0], img->val[0] + img->val[1] + img->val[6] + img->val[7]);
    MImageHolder m(vekCreateMImage(20, 20, 1, 3));
    AdjRelHolder A(vekRectangular(5, 5));
    vekMMKernel *bank = vekRandomMMKernel(A.get(), 3, 4);
    MImageHolder r(vekMMLinearFilter(m.get(), bank));
    EXPECT_EQ(r->xsize, 16);
    EXPECT_EQ(r->ysize, 16);
    EXPECT_EQ(r->m, 4u);
    vekDestroyMMKernel(&bank);
}

// ---- Bilateral grid ----

TEST(BilateralGrid, ClampsValuesOutsideTheUnitRange) {
    // Values beyond [0, 1] (and NaN) would index past the grid: they are taken at the nearest end.
    std::vector<float> in = {-3.0f, 0.2f, 7.0f, std::nanf(""), 1.0f, 0.5f, 0.0f, 0.9f, 2.0f};
    std::vector<float> out(in.size()), clamped(in.size()), ref(in.size());
    for (std::size_t i = 0; i < in.size(); i++) clamped[i] = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], 0.0f, 1.0f);
    vekFastBilateralFilter2DAux(in.data(), out.data(), 3, 3, 1, 1, 0.1f);
    vekFastBilateralFilter2DAux(clamped.data(), ref.data(), 3, 3, 1, 1, 0.1f);
    EXPECT_EQ(out, ref);
    EXPECT_EQ(fatalOf([&] { vekFastBilateralFilter2DAux(in.data(), out.data(), 3, 3, 1, 1, 0.0f); }),
              "vekFastBilateralFilter2DAux: The range sigma must be positive, not 0");
    // A grid of 6 x 6 x 10^8 cells cannot be had.
    EXPECT_EQ(fatalOf([&] { vekFastBilateralFilter2DAux(in.data(), out.data(), 3, 3, 1, 1, 1e-8f); }),
              "vekFastBilateralFilter2D: Memory alignment failed");
}

TEST(FilterArguments, NullRecordsAreNamed) {
    AdjRelHolder A(vekCircular(1.0f));
    EXPECT_EQ(fatalOf([&] { vekMedianFilter(nullptr, A.get()); }), "vekMedianFilter: Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekFMedianFilter(nullptr, A.get()); }), "vekFMedianFilter: Image is NULL");
    ImageHolder img(vekCreateImage(3, 3, 1));
    EXPECT_EQ(fatalOf([&] { vekModaFilter(img.get(), nullptr); }), "vekModaFilter: Adjacency relation is NULL");
    EXPECT_EQ(fatalOf([&] { vekLinearFilter(img.get(), nullptr); }), "vekLinearFilter: Kernel is NULL");
    EXPECT_EQ(fatalOf([&] { vekImageToMatrix(img.get(), nullptr, 1); }),
              "vekImageToMatrix: Fast adjacency relation is NULL");
    EXPECT_EQ(fatalOf([&] { vekSmoothImageInRegion(img.get(), nullptr, A.get(), 1.0f); }),
              "vekSmoothImageInRegion: Mask is NULL");
}

} // namespace filtering
