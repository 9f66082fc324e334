#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <omp.h>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "forest_helpers.hpp"
#include "vekImageMath.h"
#include "vekKernel.h"
#include "vekLabelImage.h"
#include "vekMathMorph.h"
#include "vekSeeds.h"
#include "vek_test.hpp"

namespace math_morph {

using namespace vek::test;

namespace {

struct KernelDel {
    void operator()(vekKernel *p) const { vekDestroyKernel(&p); }
};
using Kernel = std::unique_ptr<vekKernel, KernelDel>;

// Neighbours of p under A (displacements 1 to n-1) inside the domain, in relation order, with the
// index of their displacement.
std::vector<std::pair<int, int>> neighbours(const vekImage *img, const vekAdjRel *A, int p) {
    std::vector<std::pair<int, int>> out;
    const vekVoxel u = vekGetVoxelCoord(img, p);
    for (int i = 1; i < A->n; i++) {
        const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
        if (vekValidVoxel(img, v)) out.emplace_back(vekGetVoxelIndex(img, v), i);
    }
    return out;
}

// The flat dilation (or erosion) from its definition.
std::vector<int> referenceFlat(const vekImage *img, const vekAdjRel *A, const vekImage *mask, bool dilate) {
    std::vector<int> out(img->n);
    for (int p = 0; p < img->n; p++) {
        if (mask != nullptr && mask->val[p] == 0) {
            out[p] = 0;
            continue;
        }
        int r = img->val[p];
        for (auto [q, i] : neighbours(img, A, p)) {
            if (mask != nullptr && mask->val[q] == 0) continue;
            r = dilate ? std::max(r, img->val[q]) : std::min(r, img->val[q]);
        }
        out[p] = r;
    }
    return out;
}

Image imageLike(const vekImage *img, const std::vector<int> &values) {
    return ownedImageOf(img->xsize, img->ysize, img->zsize, values);
}

// A relation given by its displacements; the first is the origin.
Adj relationOf(const std::vector<std::tuple<int, int, int>> &d) {
    Adj A(vekCreateAdjRel(static_cast<int>(d.size())));
    for (int i = 0; i < A->n; i++) std::tie(A->dx[i], A->dy[i], A->dz[i]) = d[static_cast<std::size_t>(i)];
    return A;
}

Image randomMask(const vekImage *img, double inside, std::mt19937 &rng) {
    Image m(vekCreateImage(img->xsize, img->ysize, img->zsize));
    std::bernoulli_distribution in(inside);
    for (int p = 0; p < m->n; p++) m->val[p] = in(rng) ? 3 : 0;
    return m;
}

struct FlatCase {
    const char *name;
    int xs, ys, zs;
    int lo, hi;
    std::vector<std::tuple<int, int, int>> custom; // empty: use `make`
    Adj (*make)();
};

Adj circle1() { return Adj(vekCircular(1.0f)); }
Adj circle15() { return Adj(vekCircular(1.5f)); }
Adj circle5() { return Adj(vekCircular(5.0f)); }
Adj sphere1() { return Adj(vekSpheric(1.0f)); }
Adj sphere3() { return Adj(vekSpheric(3.0f)); }
Adj box() { return Adj(vekRectangular(7, 3)); }
Adj none() { return nullptr; }

const std::vector<FlatCase> &flatCases() {
    static const std::vector<FlatCase> cases = {
        {"4-adjacency", 37, 23, 1, -50, 50, {}, circle1},
        {"disc r5 over the parallel threshold", 211, 190, 1, 0, 1000, {}, circle5},
        {"disc r5 wider than a narrow image", 3, 40, 1, 0, 9, {}, circle5},
        {"one column", 1, 30, 1, 0, 9, {}, circle15},
        {"box", 19, 17, 1, INT_MIN, INT_MAX, {}, box},
        // Values that fit in bytes, in halves, and just past either.
        {"disc r5 on byte values", 40, 33, 1, 0, 255, {}, circle5},
        {"disc r5 on 16-bit values", 29, 31, 1, INT16_MIN, INT16_MAX, {}, circle5},
        {"one past a byte below", 25, 20, 1, -1, 255, {}, circle15},
        {"one past a byte above", 25, 20, 1, 0, 256, {}, circle15},
        {"one past a half", 25, 20, 1, INT16_MIN - 1, INT16_MAX, {}, circle15},
        {"disc r5 on every plane of a volume", 21, 18, 4, 0, 255, {}, circle5},
        {"6-adjacency", 9, 8, 7, 0, 20, {}, sphere1},
        {"ball r3", 14, 11, 13, -5, 5, {}, sphere3},
        // Gaps, repeats, an origin listed again and a displacement longer than the image.
        {"ragged custom", 16, 12, 1, 0, 100, {{0, 0, 0}, {2, 0, 0}, {-3, 0, 0}, {2, 0, 0}, {0, 0, 0}, {1, 1, 0}, {40, 0, 0},
                                             {-1, -2, 0}, {0, -2, 0}, {3, -2, 0}}, none},
        {"custom in 3-D", 8, 9, 10, 0, 50, {{0, 0, 0}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 0, -2}, {-1, 3, 0}}, none},
    };
    return cases;
}

} // namespace

TEST(FlatMorphology, DilateAndErodeMatchTheirDefinition) {
    std::mt19937 rng(7);
    for (const FlatCase &c : flatCases()) {
        SCOPED_TRACE(c.name);
        Adj A = c.custom.empty() ? c.make() : relationOf(c.custom);
        Image img = randomImage(c.xs, c.ys, c.zs, c.lo, c.hi, rng);
        img->dx = 0.5f;
        img->dz = 2.0f;
        Image mask = randomMask(img.get(), 0.7, rng);
        const std::vector<int> before = valuesOf(img.get());
        for (const vekImage *m : {static_cast<const vekImage *>(nullptr), static_cast<const vekImage *>(mask.get())}) {
            SCOPED_TRACE(m == nullptr ? "no mask" : "mask");
            Image dil(vekDilate(img.get(), A.get(), m));
            Image ero(vekErode(img.get(), A.get(), m));
            EXPECT_EQ(valuesOf(dil.get()), referenceFlat(img.get(), A.get(), m, true));
            EXPECT_EQ(valuesOf(ero.get()), referenceFlat(img.get(), A.get(), m, false));
            EXPECT_EQ(dil->dx, 0.5f);
            EXPECT_EQ(ero->dz, 2.0f);
        }
        EXPECT_EQ(valuesOf(img.get()), before);
    }
}

// Relations that are unions of random horizontal runs (overlapping, repeated, some longer than the
// image), on images as small as one voxel wide and on volumes, with values of each lane width.
TEST(FlatMorphology, UnionsOfRandomRunsMatchTheDefinition) {
    std::mt19937 rng(19);
    std::uniform_int_distribution<int> size(1, 24), depth(1, 3), nruns(1, 7), off(-6, 6), len(1, 13);
    const std::pair<int, int> ranges[] = {{0, 255}, {-300, 300}, {INT_MIN, INT_MAX}};
    for (int trial = 0; trial < 60; trial++) {
        std::vector<std::tuple<int, int, int>> d{{0, 0, 0}};
        const int runs = nruns(rng);
        const bool volume = trial % 3 == 0;
        for (int r = 0; r < runs; r++) {
            const int dy = off(rng), dz = volume ? off(rng) / 3 : 0, x0 = off(rng), l = len(rng);
            for (int x = x0; x < x0 + l; x++) d.emplace_back(x, dy, dz);
        }
        std::shuffle(d.begin() + 1, d.end(), rng);
        const Adj A = relationOf(d);
        const int xs = trial % 5 == 0 ? 1 : size(rng), ys = trial % 7 == 0 ? 1 : size(rng);
        const auto [lo, hi] = ranges[trial % 3];
        Image img = randomImage(xs, ys, volume ? depth(rng) : 1, lo, hi, rng);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << xs << "x" << ys << "x" << img->zsize);
        EXPECT_EQ(valuesOf(Image(vekDilate(img.get(), A.get(), nullptr)).get()),
                  referenceFlat(img.get(), A.get(), nullptr, true));
        EXPECT_EQ(valuesOf(Image(vekErode(img.get(), A.get(), nullptr)).get()),
                  referenceFlat(img.get(), A.get(), nullptr, false));
    }
}

// Byte values but for one voxel, in the first, a middle or the last rows of an image filtered in
// several chunks: wherever it lies, the one value that does not fit must widen the whole result.
TEST(FlatMorphology, OneWiderValueAnywhereIsKept) {
    std::mt19937 rng(23);
    Adj A(vekCircular(3.0f));
    const struct {
        const char *name;
        int where; // 0 first voxel, 1 middle, 2 last voxel
        int value;
    } cases[] = {
        {"past a byte above, first voxel", 0, 256},
        {"below zero, middle", 1, -1},
        {"past a half, last voxel", 2, 40000},
        {"lowest int, last voxel", 2, INT_MIN},
        {"highest int, middle", 1, INT_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Image img = randomImage(96, 120, 1, 0, 255, rng);
        img->val[c.where == 0 ? 0 : c.where == 1 ? img->n / 2 + 37 : img->n - 1] = c.value;
        EXPECT_EQ(valuesOf(Image(vekDilate(img.get(), A.get(), nullptr)).get()),
                  referenceFlat(img.get(), A.get(), nullptr, true));
        EXPECT_EQ(valuesOf(Image(vekErode(img.get(), A.get(), nullptr)).get()),
                  referenceFlat(img.get(), A.get(), nullptr, false));
    }
}

// Images large enough for several workers, each of which streams through its own stretch of rows:
// the result must not depend on how many there are (a large disc on byte values; a ball, whose
// offsets reach across planes, on values that need 16 bits).
TEST(FlatMorphology, WorkersAgreeWithOneThread) {
    std::mt19937 rng(29);
    const struct {
        const char *name;
        int xs, ys, zs, lo, hi;
        Adj (*make)();
    } cases[] = {
        {"disc r20 on bytes", 512, 512, 1, 0, 255, [] { return Adj(vekCircular(20.0f)); }},
        {"ball r4 on halves", 64, 64, 64, -300, 300, [] { return Adj(vekSpheric(4.0f)); }},
    };
    const int before = omp_get_max_threads();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Adj A = c.make();
        Image img = randomImage(c.xs, c.ys, c.zs, c.lo, c.hi, rng);
        std::vector<std::vector<int>> dil, ero;
        for (const int threads : {1, 4}) {
            omp_set_num_threads(threads);
            dil.push_back(valuesOf(Image(vekDilate(img.get(), A.get(), nullptr)).get()));
            ero.push_back(valuesOf(Image(vekErode(img.get(), A.get(), nullptr)).get()));
        }
        omp_set_num_threads(before);
        EXPECT_EQ(dil[0], dil[1]);
        EXPECT_EQ(ero[0], ero[1]);
    }
}

TEST(FlatMorphology, CompositionsChainTheFilters) {
    std::mt19937 rng(11);
    Adj A(vekCircular(1.5f));
    Image img = randomImage(31, 29, 1, 0, 40, rng);
    Image mask = randomMask(img.get(), 0.8, rng);
    for (const vekImage *m : {static_cast<const vekImage *>(nullptr), static_cast<const vekImage *>(mask.get())}) {
        auto dil = [&](const std::vector<int> &v) { return referenceFlat(imageLike(img.get(), v).get(), A.get(), m, true); };
        auto ero = [&](const std::vector<int> &v) { return referenceFlat(imageLike(img.get(), v).get(), A.get(), m, false); };
        const std::vector<int> v = valuesOf(img.get());
        const std::vector<int> closed = ero(dil(v)), opened = dil(ero(v));
        EXPECT_EQ(valuesOf(Image(vekClose(img.get(), A.get(), m)).get()), closed);
        EXPECT_EQ(valuesOf(Image(vekOpen(img.get(), A.get(), m)).get()), opened);
        EXPECT_EQ(valuesOf(Image(vekAsfOC(img.get(), A.get(), m)).get()), ero(dil(opened)));
        EXPECT_EQ(valuesOf(Image(vekAsfCO(img.get(), A.get(), m)).get()), dil(ero(closed)));
    }
}

TEST(FlatMorphology, MaskZeroesOutsideAndColourPlanesAreKept) {
    Adj A(vekCircular(1.0f));
    Image img(vekCreateColorImage(4, 3, 1, 8));
    for (int p = 0; p < img->n; p++) {
        img->val[p] = 10 + p;
        img->Cb[p] = static_cast<unsigned short>(p);
        img->Cr[p] = static_cast<unsigned short>(100 + p);
    }
    // Only the left column is inside.
    Image mask = ownedImageOf(4, 3, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
    Image dil(vekDilate(img.get(), A.get(), mask.get()));
    EXPECT_EQ(valuesOf(dil.get()), (std::vector<int>{14, 0, 0, 0, 18, 0, 0, 0, 18, 0, 0, 0}));
    ASSERT_TRUE(vekIsColorImage(dil.get()));
    for (int p = 0; p < img->n; p++) {
        EXPECT_EQ(dil->Cb[p], img->Cb[p]);
        EXPECT_EQ(dil->Cr[p], img->Cr[p]);
    }
}

TEST(FlatMorphology, MismatchedMaskIsReported) {
    Adj A(vekCircular(1.0f));
    Image img(vekCreateImage(4, 4, 1));
    Image mask(vekCreateImage(4, 5, 1));
    EXPECT_EQ(fatalOf([&] { Image r(vekDilate(img.get(), A.get(), mask.get())); }).rfind("vekDilate: Images with different domains", 0), 0u);
    EXPECT_EQ(fatalOf([&] { Image r(vekSuperiorRec(img.get(), img.get(), mask.get())); }).rfind("vekSuperiorRec: Images with different domains", 0), 0u);
    EXPECT_EQ(fatalOf([&] { Image r(vekInferiorRec(img.get(), mask.get(), nullptr)); }).rfind("vekInferiorRec: Images with different domains", 0), 0u);
    EXPECT_EQ(fatalOf([&] { Image r(vekCloseBasins(img.get(), nullptr, mask.get())); }).rfind("vekCloseBasins: Images with different domains", 0), 0u);
}

TEST(WeightedMorphology, FollowsTheRelationOrder) {
    // A row 5 0 7 with weights 0 (origin), 1 (left), 2 (right).
    Adj A = relationOf({{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}});
    Kernel K(vekCreateKernel(A.get()));
    K->weight[0] = 0.5f;
    K->weight[1] = 1.0f;
    K->weight[2] = 2.0f;
    Image img = ownedImageOf(3, 1, 1, {5, 0, 7});
    Image dil(vekDilateWithKernel(img.get(), K.get(), nullptr));
    // x=0: R = 5; the right neighbour 0 is below. x=1: R = 0; left 5 > 0 gives 6; right 7 > 6
    // gives 9. x=2: R = 7; left 0 is below.
    EXPECT_EQ(valuesOf(dil.get()), (std::vector<int>{5, 9, 7}));
    Image ero(vekErodeWithKernel(img.get(), K.get(), nullptr));
    // x=0: R = 4; right 0 < 4 gives -2. x=1: R = 0 (0 - 0.5 truncated); neither 5 nor 7 is below.
    // x=2: R = 6; left 0 < 6 gives -1.
    EXPECT_EQ(valuesOf(ero.get()), (std::vector<int>{-2, 0, -1}));
    Image closed(vekCloseWithKernel(img.get(), K.get(), nullptr));
    Image expected(vekErodeWithKernel(dil.get(), K.get(), nullptr));
    EXPECT_EQ(valuesOf(closed.get()), valuesOf(expected.get()));
    Image opened(vekOpenWithKernel(img.get(), K.get(), nullptr));
    Image expected2(vekDilateWithKernel(ero.get(), K.get(), nullptr));
    EXPECT_EQ(valuesOf(opened.get()), valuesOf(expected2.get()));
}

TEST(WeightedMorphology, UniformZeroWeightsGiveTheFlatFilters) {
    std::mt19937 rng(3);
    Adj A(vekCircular(2.0f));
    Kernel K(vekCreateKernel(A.get()));
    Image img = randomImage(40, 35, 1, -100, 100, rng);
    Image mask = randomMask(img.get(), 0.6, rng);
    EXPECT_EQ(valuesOf(Image(vekDilateWithKernel(img.get(), K.get(), mask.get())).get()),
              referenceFlat(img.get(), A.get(), mask.get(), true));
    EXPECT_EQ(valuesOf(Image(vekErodeWithKernel(img.get(), K.get(), mask.get())).get()),
              referenceFlat(img.get(), A.get(), mask.get(), false));
}

TEST(MorphGrad, IsTheRangeAndTheLargestChannelRangeInColour) {
    std::mt19937 rng(5);
    Adj A(vekCircular(1.5f));
    Image img = randomImage(23, 19, 1, 0, 255, rng);
    img->dy = 3.0f;
    Image grad(vekMorphGrad(img.get(), A.get()));
    const std::vector<int> hi = referenceFlat(img.get(), A.get(), nullptr, true);
    const std::vector<int> lo = referenceFlat(img.get(), A.get(), nullptr, false);
    for (int p = 0; p < img->n; p++) EXPECT_EQ(grad->val[p], hi[p] - lo[p]);
    EXPECT_EQ(grad->dy, 3.0f);

    Image flat = ownedImageOf(3, 3, 1, std::vector<int>(9, 42));
    EXPECT_EQ(valuesOf(Image(vekMorphGrad(flat.get(), A.get())).get()), std::vector<int>(9, 0));
    Adj origin = relationOf({{0, 0, 0}});
    EXPECT_EQ(valuesOf(Image(vekMorphGrad(img.get(), origin.get())).get()), std::vector<int>(img->n, 0));

    // Y constant, Cb ranging over 10, Cr over 30 around the centre.
    Image colour(vekCreateColorImage(3, 1, 1, 8));
    const int cb[] = {100, 110, 105}, cr[] = {90, 120, 100};
    for (int p = 0; p < 3; p++) {
        colour->val[p] = 7;
        colour->Cb[p] = static_cast<unsigned short>(cb[p]);
        colour->Cr[p] = static_cast<unsigned short>(cr[p]);
    }
    Adj row = relationOf({{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}});
    Image cgrad(vekMorphGrad(colour.get(), row.get()));
    EXPECT_EQ(valuesOf(cgrad.get()), (std::vector<int>{30, 30, 20}));
    EXPECT_FALSE(vekIsColorImage(cgrad.get()));
}

namespace {

// The binary propagation by a radius written from its description, with an ordered map keyed by
// (value, insertion count) as the queue: FIFO among equal values, seeds in list order (a repeated
// one queued again behind the others), neighbours in relation order. A voxel is taken out of the
// queue before it goes back in only while it is queued.
struct RadiusModel {
    std::vector<int> result;
    std::vector<int> border; // in the order of the returned set
    int reoffers = 0;        // offers accepted by voxels that had already left the queue
};

RadiusModel radiusModel(const vekImage *bin, const std::vector<int> &seeds, float radius, bool dilate) {
    const int n = bin->n;
    Adj A(bin->zsize == 1 ? vekCircular(1.5f) : vekSpheric(1.74f));
    const float r2 = radius * radius;
    RadiusModel m{valuesOf(bin), {}, 0};
    std::vector<int> dist(n), root(n), color(n, 0);
    std::vector<std::int64_t> key(n, -1);
    for (int p = 0; p < n; p++) dist[p] = ((bin->val[p] == 0) == dilate) ? INT_MAX : 0;
    std::map<std::pair<int, std::int64_t>, int> queue;
    std::int64_t counter = 0;
    auto push = [&](int p) {
        if (color[p] == 1) queue.erase({dist[p], key[p]});
        key[p] = counter++;
        color[p] = 1;
        queue[{dist[p], key[p]}] = p;
    };
    for (int s : seeds) {
        if (color[s] == 1) queue.erase({dist[s], key[s]});
        color[s] = 0;
        dist[s] = 0;
        root[s] = s;
        push(s);
    }
    std::vector<char> listed(n, 0);
    while (!queue.empty()) {
        const int p = queue.begin()->second;
        queue.erase(queue.begin());
        color[p] = 2;
        if (static_cast<float>(dist[p]) > r2) {
            if (!listed[p]) {
                listed[p] = 1;
                m.border.insert(m.border.begin(), p);
            }
            continue;
        }
        m.result[p] = bin->val[root[p]];
        const vekVoxel r = vekGetVoxelCoord(bin, root[p]);
        for (auto [q, i] : neighbours(bin, A.get(), p)) {
            (void)i;
            if (!(dist[p] < dist[q])) continue;
            const vekVoxel v = vekGetVoxelCoord(bin, q);
            const int d = (v.x - r.x) * (v.x - r.x) + (v.y - r.y) * (v.y - r.y) + (v.z - r.z) * (v.z - r.z);
            if (d < dist[q]) {
                if (color[q] == 2) m.reoffers++;
                if (color[q] == 1) queue.erase({dist[q], key[q]});
                color[q] = 0;
                dist[q] = d;
                root[q] = root[p];
                push(q);
            }
        }
    }
    return m;
}

std::vector<int> defaultBorder(const vekImage *bin, bool dilate) {
    Set S(dilate ? vekObjectBorderSet(const_cast<vekImage *>(bin), nullptr)
                 : vekBackgroundBorderSet(const_cast<vekImage *>(bin), nullptr));
    return elemsOf(S.get());
}

// Random objects: a few labelled blobs.
Image randomBlobs(int xs, int ys, int zs, int labels, int blobs, int maxRadius, std::mt19937 &rng) {
    Image img(vekCreateImage(xs, ys, zs));
    std::uniform_int_distribution<int> px(0, xs - 1), py(0, ys - 1), pz(0, zs - 1), pr(1, maxRadius), pl(1, labels);
    for (int b = 0; b < blobs; b++) {
        const int cx = px(rng), cy = py(rng), cz = pz(rng), r = pr(rng), l = pl(rng);
        for (int p = 0; p < img->n; p++) {
            const vekVoxel u = vekGetVoxelCoord(img.get(), p);
            const int d = (u.x - cx) * (u.x - cx) + (u.y - cy) * (u.y - cy) + (u.z - cz) * (u.z - cz);
            if (d <= r * r) img->val[p] = l;
        }
    }
    return img;
}

struct BinCase {
    const char *name;
    int xs, ys, zs, labels, blobs, maxRadius;
    float radius;
};

const BinCase kBinCases[] = {
    {"small discs r2.5", 41, 37, 1, 1, 6, 5, 2.5f},
    {"labelled discs r6", 60, 50, 1, 3, 7, 6, 6.0f},
    {"large radius", 45, 45, 1, 2, 3, 4, 17.3f},
    {"balls r3", 18, 16, 14, 2, 4, 4, 3.0f},
    {"radius 0", 20, 20, 1, 1, 3, 4, 0.0f},
    {"scattered points r12", 64, 64, 1, 2, 40, 1, 12.0f},
};

} // namespace

TEST(BinaryMorphology, DilateAndErodeMatchTheModelOfThePropagation) {
    std::mt19937 rng(99);
    for (const BinCase &c : kBinCases) {
        SCOPED_TRACE(c.name);
        Image bin = randomBlobs(c.xs, c.ys, c.zs, c.labels, c.blobs, c.maxRadius, rng);
        const std::vector<int> before = valuesOf(bin.get());
        for (bool dilate : {true, false}) {
            SCOPED_TRACE(dilate ? "dilation" : "erosion");
            // From the default border, and from a given border listed with repeats.
            const RadiusModel m = radiusModel(bin.get(), defaultBorder(bin.get(), dilate), c.radius, dilate);
            vekSet *S = nullptr;
            Image out(dilate ? vekDilateBin(bin.get(), &S, c.radius) : vekErodeBin(bin.get(), &S, c.radius));
            Set returned(S);
            EXPECT_EQ(valuesOf(out.get()), m.result);
            EXPECT_EQ(elemsOf(returned.get()), m.border);

            std::vector<int> given = defaultBorder(bin.get(), dilate);
            if (given.size() >= 3) {
                given.push_back(given[1]);
                given.insert(given.begin() + 2, given[0]);
            }
            const RadiusModel m2 = radiusModel(bin.get(), given, c.radius, dilate);
            Set G = setOf(given);
            vekSet *S2 = G.release();
            Image out2(dilate ? vekDilateBin(bin.get(), &S2, c.radius) : vekErodeBin(bin.get(), &S2, c.radius));
            Set returned2(S2);
            EXPECT_EQ(valuesOf(out2.get()), m2.result);
            EXPECT_EQ(elemsOf(returned2.get()), m2.border);
            std::vector<int> sorted = m2.border;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a voxel returned twice";
        }
        EXPECT_EQ(valuesOf(bin.get()), before);
    }
}

TEST(BinaryMorphology, BordersGivenByTheCallerMayReachFinishedVoxelsAgain) {
    // A border that is not the objects' own (a few background voxels among scattered object
    // voxels, which the dilation never enters) makes the fronts wind around obstacles, so that a
    // voxel that already left the queue is sometimes offered a shorter distance: it must go back
    // into the queue without being taken out of it, where testing membership by value (finite, so
    // queued) instead of by colour would unlink a voxel that is not there.
    std::mt19937 rng(5);
    int reoffers = 0;
    for (int trial = 0; trial < 300; trial++) {
        std::uniform_int_distribution<int> size(5, 12);
        const int xs = size(rng), ys = size(rng);
        Image bin(vekCreateImage(xs, ys, 1));
        std::bernoulli_distribution wall(0.3);
        std::vector<int> background;
        for (int p = 0; p < bin->n; p++) {
            bin->val[p] = wall(rng) ? 1 : 0;
            if (bin->val[p] == 0) background.push_back(p);
        }
        if (background.size() < 3) continue;
        std::shuffle(background.begin(), background.end(), rng);
        const std::vector<int> given(background.begin(), background.begin() + 2);
        for (bool dilate : {true, false}) {
            // The erosion grows into the objects from given object voxels.
            std::vector<int> seeds = given;
            if (!dilate) {
                for (int &p : seeds) p = (p + 1) % bin->n;
            }
            const RadiusModel m = radiusModel(bin.get(), seeds, 100.0f, dilate);
            reoffers += m.reoffers;
            Set S = setOf(seeds);
            vekSet *s = S.release();
            Image out(dilate ? vekDilateBin(bin.get(), &s, 100.0f) : vekErodeBin(bin.get(), &s, 100.0f));
            Set returned(s);
            ASSERT_EQ(valuesOf(out.get()), m.result) << "trial " << trial;
            ASSERT_EQ(elemsOf(returned.get()), m.border) << "trial " << trial;
        }
    }
    EXPECT_GT(reoffers, 0);
}

TEST(BinaryMorphology, DilationMarksTheEuclideanDiscUpToRareDeviations) {
    std::mt19937 rng(2024);
    for (const float radius : {1.0f, 3.0f, 4.5f, 10.0f}) {
        SCOPED_TRACE(radius);
        Image bin = randomBlobs(70, 60, 1, 1, 5, 5, rng);
        vekSet *S = nullptr;
        Image out(vekDilateBin(bin.get(), &S, radius));
        Set returned(S);
        std::vector<vekVoxel> object;
        for (int p = 0; p < bin->n; p++) {
            if (bin->val[p] != 0) object.push_back(vekGetVoxelCoord(bin.get(), p));
        }
        int deviations = 0, grown = 0;
        for (int p = 0; p < bin->n; p++) {
            if (bin->val[p] != 0) {
                EXPECT_EQ(out->val[p], bin->val[p]);
                continue;
            }
            const vekVoxel u = vekGetVoxelCoord(bin.get(), p);
            int best = INT_MAX;
            for (const vekVoxel &v : object) best = std::min(best, (u.x - v.x) * (u.x - v.x) + (u.y - v.y) * (u.y - v.y));
            const bool inside = static_cast<float>(best) <= radius * radius;
            grown += inside;
            deviations += inside != (out->val[p] != 0);
        }
        EXPECT_GT(grown, 0);
        EXPECT_LE(deviations * 100, grown) << deviations << " of " << grown;
    }
}

TEST(BinaryMorphology, RadiusZeroKeepsTheImageAndReturnsTheRing) {
    // A 2x2 square in a 6x6 image: the ring is the 12 voxels around it.
    Image bin(vekCreateImage(6, 6, 1));
    for (int y = 2; y <= 3; y++) {
        for (int x = 2; x <= 3; x++) bin->val[x + 6 * y] = 1;
    }
    vekSet *S = nullptr;
    Image out(vekDilateBin(bin.get(), &S, 0.0f));
    Set ring(S);
    EXPECT_EQ(valuesOf(out.get()), valuesOf(bin.get()));
    std::vector<int> got = elemsOf(ring.get()), want;
    for (int y = 1; y <= 4; y++) {
        for (int x = 1; x <= 4; x++) {
            if (bin->val[x + 6 * y] == 0) want.push_back(x + 6 * y);
        }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

// A radius that is not a number, infinite or negative describes no dilation or erosion: refused,
// naming it, by every binary operator by a radius (the composites before they frame the image).
TEST(BinaryMorphology, ARadiusThatIsNotAFiniteNonNegativeNumberIsRefused) {
    Image bin(vekCreateImage(6, 6, 1));
    bin->val[14] = 1;
    const std::function<void(float)> operators[] = {
        [&](float r) {
            vekSet *S = nullptr;
            Image out(vekDilateBin(bin.get(), &S, r));
            Set owner(S);
        },
        [&](float r) {
            vekSet *S = nullptr;
            Image out(vekErodeBin(bin.get(), &S, r));
            Set owner(S);
        },
        [&](float r) { Image out(vekCloseBin(bin.get(), r)); },
        [&](float r) { Image out(vekOpenBin(bin.get(), r)); },
        [&](float r) { Image out(vekAsfOCBin(bin.get(), r)); },
        [&](float r) { Image out(vekAsfCOBin(bin.get(), r)); },
        [&](float r) { Image out(vekErodeLabelImage(bin.get(), r)); },
        [&](float r) { Image out(vekCloseRecBin(bin.get(), r)); },
        [&](float r) { Image out(vekOpenRecBin(bin.get(), r)); },
    };
    const char *names[] = {"vekDilateBin", "vekErodeBin",        "vekCloseBin",    "vekOpenBin",   "vekAsfOCBin",
                           "vekAsfCOBin",  "vekErodeLabelImage", "vekCloseRecBin", "vekOpenRecBin"};
    const struct {
        float radius;
        const char *refusal;
    } radii[] = {
        {std::nanf(""), "Radius nan is not a finite number"},
        {INFINITY, "Radius inf is not a finite number"},
        {-INFINITY, "Radius -inf is not a finite number"},
        {-1.0f, "Radius -1.000000 must not be negative"},
        {-0.5f, "Radius -0.500000 must not be negative"},
    };
    for (std::size_t k = 0; k < std::size(operators); k++) {
        for (const auto &r : radii) {
            EXPECT_EQ(fatalOf([&] { operators[k](r.radius); }), std::string(names[k]) + ": " + r.refusal);
        }
    }
}

TEST(BinaryMorphology, LabelsGrowApartAndTiesGoToTheFirstReached) {
    // Labels 1 and 2 three voxels apart on a row: the middle voxel is one away from both.
    Image bin = ownedImageOf(5, 1, 1, {0, 1, 0, 2, 0});
    vekSet *S = nullptr;
    Image out(vekDilateBin(bin.get(), &S, 1.0f));
    Set returned(S);
    // The border set lists voxel 3 first (a raster scan pushes at the head), so label 2 reaches
    // the middle first.
    EXPECT_EQ(valuesOf(out.get()), (std::vector<int>{1, 1, 2, 2, 2}));
}

TEST(BinaryMorphology, CloseBinFillsAOneVoxelHole) {
    // A 7x7 square with a hole at its centre, in a 15x15 image.
    Image bin(vekCreateImage(15, 15, 1));
    for (int y = 4; y <= 10; y++) {
        for (int x = 4; x <= 10; x++) bin->val[x + 15 * y] = 1;
    }
    bin->val[7 + 15 * 7] = 0;
    Image closed(vekCloseBin(bin.get(), 2.0f));
    std::vector<int> want = valuesOf(bin.get());
    want[7 + 15 * 7] = 1;
    EXPECT_EQ(valuesOf(closed.get()), want);
    // Opening by a radius as wide as half the square removes it.
    Image solid = ownedImageOf(15, 15, 1, want);
    EXPECT_EQ(valuesOf(Image(vekOpenBin(solid.get(), 4.0f)).get()), std::vector<int>(225, 0));
}

TEST(BinaryMorphology, CompositesChainTheStepsOnAFramedCopy) {
    std::mt19937 rng(17);
    Image bin = randomBlobs(33, 29, 1, 1, 6, 5, rng);
    const float r = 2.5f;
    const int f = 3 + 5;
    Image framed(vekAddFrame(bin.get(), f, 0));
    auto run = [&](const std::vector<std::pair<bool, float>> &steps) {
        std::vector<int> cur = valuesOf(framed.get());
        std::vector<int> border;
        bool first = true;
        for (auto [dilate, radius] : steps) {
            Image img = imageLike(framed.get(), cur);
            if (first) border = defaultBorder(img.get(), dilate);
            first = false;
            RadiusModel m = radiusModel(img.get(), border, radius, dilate);
            cur = m.result;
            border = m.border;
        }
        Image last = imageLike(framed.get(), cur);
        return valuesOf(Image(vekRemFrame(last.get(), f)).get());
    };
    EXPECT_EQ(valuesOf(Image(vekCloseBin(bin.get(), r)).get()), run({{true, r}, {false, r}}));
    EXPECT_EQ(valuesOf(Image(vekOpenBin(bin.get(), r)).get()), run({{false, r}, {true, r}}));
    EXPECT_EQ(valuesOf(Image(vekAsfOCBin(bin.get(), r)).get()), run({{false, r}, {true, 2 * r}, {false, r}}));
    EXPECT_EQ(valuesOf(Image(vekAsfCOBin(bin.get(), r)).get()), run({{true, r}, {false, 2 * r}, {true, r}}));
}

TEST(BinaryMorphology, SeedOutsideTheImageIsReported) {
    Image bin(vekCreateImage(4, 4, 1));
    Set S = setOf({3, 16});
    vekSet *s = S.get();
    EXPECT_EQ(fatalOf([&] { Image r(vekDilateBin(bin.get(), &s, 1.0f)); }), "vekDilateBin: Invalid element 16: outside [0, 16)");
    EXPECT_EQ(fatalOf([&] { Image r(vekErodeBin(bin.get(), &s, 1.0f)); }), "vekErodeBin: Invalid element 16: outside [0, 16)");
}

TEST(LabelErosion, EqualsTheErosionOfEachObjectOnItsOwn) {
    std::mt19937 rng(31);
    struct C {
        int xs, ys, zs, labels, blobs, maxRadius;
        float radius;
    };
    // Touching objects, objects on the image's edge, a few voxels of a negative value (no object,
    // but a border to their neighbours).
    for (const C c : {C{40, 30, 1, 5, 9, 6, 1.5f}, C{200, 180, 1, 40, 60, 12, 3.2f}, C{15, 14, 13, 4, 6, 4, 1.0f},
                      C{30, 28, 1, 6, 12, 5, 0.5f}, C{50, 40, 1, 8, 14, 7, 4.0f}}) {
        Image label = randomBlobs(c.xs, c.ys, c.zs, c.labels, c.blobs, c.maxRadius, rng);
        std::bernoulli_distribution stray(0.03);
        for (int p = 0; p < label->n; p++) {
            if (stray(rng)) label->val[p] = -2;
        }
        label->dx = 0.25f;
        std::vector<int> want(label->n, 0);
        for (int l = 1; l <= c.labels; l++) {
            Image obj(vekExtractObject(label.get(), l));
            vekSet *S = nullptr;
            Image eroded(vekErodeBin(obj.get(), &S, c.radius));
            vekDestroySet(&S);
            for (int p = 0; p < label->n; p++) {
                if (eroded->val[p] != 0) want[p] = eroded->val[p];
            }
        }
        Image got(vekErodeLabelImage(label.get(), c.radius));
        EXPECT_EQ(valuesOf(got.get()), want);
        EXPECT_EQ(got->dx, 0.25f);
    }
    // Objects narrower than the radius, away from the image border, vanish.
    Image small = randomBlobs(30, 30, 1, 3, 4, 3, rng);
    Image framed(vekAddFrame(small.get(), 4, 0));
    EXPECT_EQ(valuesOf(Image(vekErodeLabelImage(framed.get(), 8.0f)).get()), std::vector<int>(framed->n, 0));
}

namespace {

// A reconstruction from its definition: relax every arc until nothing changes.
std::vector<int> referenceRec(const vekImage *img, const std::vector<int> &marker, const vekImage *mask, bool superior) {
    Adj A(img->zsize == 1 ? vekCircular(1.0f) : vekSpheric(1.0f));
    std::vector<int> R = marker;
    auto inside = [&](int p) { return mask == nullptr || mask->val[p] != 0; };
    for (bool changed = true; changed;) {
        changed = false;
        for (int p = 0; p < img->n; p++) {
            if (!inside(p)) continue;
            for (auto [q, i] : neighbours(img, A.get(), p)) {
                (void)i;
                if (!inside(q)) continue;
                const int cand = superior ? std::max(R[p], img->val[q]) : std::min(R[p], img->val[q]);
                if (superior ? cand < R[q] : cand > R[q]) {
                    R[q] = cand;
                    changed = true;
                }
            }
        }
    }
    return R;
}

std::vector<int> plus(const std::vector<int> &v, int h) {
    std::vector<int> out(v);
    for (int &x : out) x += h;
    return out;
}

std::vector<int> complementOf(const std::vector<int> &v) {
    const int top = *std::max_element(v.begin(), v.end());
    std::vector<int> out(v.size());
    for (std::size_t i = 0; i < v.size(); i++) out[i] = top - v[i];
    return out;
}

} // namespace

TEST(Reconstruction, MatchesTheDefinitionOnRandomImages) {
    std::mt19937 rng(123);
    struct C {
        const char *name;
        int xs, ys, zs, lo, hi, spread;
    };
    for (const C c : {C{"2-D", 31, 27, 1, 0, 30, 10}, C{"3-D", 9, 10, 8, 0, 12, 5}, C{"negative values", 25, 20, 1, -400, -100, 50},
                      C{"wide range", 30, 20, 1, -100000, 100000, 50000},
                      // Beyond the range of the chunked queue: the library's queue, which grows.
                      C{"range of a million", 30, 20, 1, -600000, 600000, 100000}}) {
        SCOPED_TRACE(c.name);
        Image img = randomImage(c.xs, c.ys, c.zs, c.lo, c.hi, rng);
        Image mask = randomMask(img.get(), 0.75, rng);
        std::uniform_int_distribution<int> lift(0, c.spread), any(c.lo, c.hi);
        std::vector<int> above(img->n), below(img->n), arbitrary(img->n);
        for (int p = 0; p < img->n; p++) {
            above[p] = img->val[p] + lift(rng);
            below[p] = img->val[p] - lift(rng);
            arbitrary[p] = any(rng);
        }
        const std::vector<int> before = valuesOf(img.get());
        for (const auto *markerValues : {&above, &below, &arbitrary}) {
            Image marker = imageLike(img.get(), *markerValues);
            for (const vekImage *m : {static_cast<const vekImage *>(nullptr), static_cast<const vekImage *>(mask.get())}) {
                std::string out;
                Image sup, inf;
                out = stdoutOf([&] {
                    sup.reset(vekSuperiorRec(img.get(), marker.get(), m));
                    inf.reset(vekInferiorRec(img.get(), marker.get(), m));
                });
                EXPECT_EQ(valuesOf(sup.get()), referenceRec(img.get(), *markerValues, m, true));
                EXPECT_EQ(valuesOf(inf.get()), referenceRec(img.get(), *markerValues, m, false));
            }
            EXPECT_EQ(valuesOf(marker.get()), *markerValues);
        }
        EXPECT_EQ(valuesOf(img.get()), before);
        // The reconstruction of an image by itself is the image.
        Image self1, self2;
        const std::string out = stdoutOf([&] {
            self1.reset(vekSuperiorRec(img.get(), img.get(), nullptr));
            self2.reset(vekInferiorRec(img.get(), img.get(), nullptr));
        });
        EXPECT_EQ(valuesOf(self1.get()), before);
        EXPECT_EQ(valuesOf(self2.get()), before);
    }
}

TEST(Reconstruction, HClosingFillsShallowBasinsAndRaisesDeepOnes) {
    // A basin 3 deep (bottom 17) spills at 20 into a deeper one (bottom 7).
    Image img = ownedImageOf(5, 1, 1, {25, 17, 20, 7, 25});
    EXPECT_EQ(valuesOf(Image(vekHClose(img.get(), 3, nullptr)).get()), (std::vector<int>{25, 20, 20, 10, 25}));
    EXPECT_EQ(valuesOf(Image(vekHClose(img.get(), 2, nullptr)).get()), (std::vector<int>{25, 19, 20, 9, 25}));
    EXPECT_EQ(valuesOf(Image(vekHClose(img.get(), 0, nullptr)).get()), valuesOf(img.get()));
    // h-basins: how deep the closing fills each basin, up to H.
    EXPECT_EQ(valuesOf(Image(vekHBasins(img.get(), 5)).get()), (std::vector<int>{0, 3, 0, 5, 0}));
    EXPECT_EQ(valuesOf(Image(vekHBasins(img.get(), 2)).get()), (std::vector<int>{0, 2, 0, 2, 0}));
    Image flat = ownedImageOf(4, 3, 1, std::vector<int>(12, 9));
    EXPECT_EQ(valuesOf(Image(vekHBasins(flat.get(), 4)).get()), std::vector<int>(12, 4));
}

TEST(Reconstruction, HOpeningAndHDomesAreTheDualsThroughComplements) {
    std::mt19937 rng(8);
    for (const auto &[lo, hi] : {std::pair{0, 40}, std::pair{-90, -20}}) {
        Image img = randomImage(21, 18, 1, lo, hi, rng);
        const std::vector<int> v = valuesOf(img.get());
        for (const int H : {0, 3, 12}) {
            SCOPED_TRACE(H);
            const std::vector<int> c = complementOf(v);
            const std::vector<int> closedC = referenceRec(imageLike(img.get(), c).get(), plus(c, H), nullptr, true);
            std::string out;
            Image hopen;
            out = stdoutOf([&] { hopen.reset(vekHOpen(img.get(), H, nullptr)); });
            EXPECT_EQ(valuesOf(hopen.get()), complementOf(closedC));
            if (H > 0) {
                Image domes;
                out = stdoutOf([&] { domes.reset(vekHDomes(img.get(), H)); });
                std::vector<int> want(v.size());
                for (std::size_t i = 0; i < v.size(); i++) want[i] = closedC[i] - c[i];
                EXPECT_EQ(valuesOf(domes.get()), want);
            }
            Image hclose;
            out = stdoutOf([&] { hclose.reset(vekHClose(img.get(), H, nullptr)); });
            EXPECT_EQ(valuesOf(hclose.get()), referenceRec(img.get(), plus(v, H), nullptr, true));
        }
    }
}

TEST(Reconstruction, BadHeightsAndDepthsAreReported) {
    Image img = ownedImageOf(3, 1, 1, {1, 0, 1});
    EXPECT_EQ(fatalOf([&] { Image r(vekHClose(img.get(), -1, nullptr)); }), "vekHClose: Invalid depth for closing basins");
    EXPECT_EQ(fatalOf([&] { Image r(vekHOpen(img.get(), -1, nullptr)); }), "vekHOpen: Invalid height for opening domes");
    EXPECT_EQ(fatalOf([&] { Image r(vekHBasins(img.get(), 0)); }), "vekHBasins: Invalid depth for basins");
    EXPECT_EQ(fatalOf([&] { Image r(vekHDomes(img.get(), 0)); }), "vekHDomes: Invalid height for domes");
}

TEST(Reconstruction, CompositeFiltersAndLeveling) {
    std::mt19937 rng(64);
    Adj A(vekCircular(1.5f));
    Image img = randomImage(26, 22, 1, 0, 60, rng);
    Image mask = randomMask(img.get(), 0.8, rng);
    for (const vekImage *m : {static_cast<const vekImage *>(nullptr), static_cast<const vekImage *>(mask.get())}) {
        auto flat = [&](const std::vector<int> &v, bool dil) { return referenceFlat(imageLike(img.get(), v).get(), A.get(), m, dil); };
        auto closeRec = [&](const std::vector<int> &v) {
            return referenceRec(imageLike(img.get(), v).get(), flat(flat(v, true), false), m, true);
        };
        auto openRec = [&](const std::vector<int> &v) {
            return referenceRec(imageLike(img.get(), v).get(), flat(flat(v, false), true), m, false);
        };
        const std::vector<int> v = valuesOf(img.get());
        EXPECT_EQ(valuesOf(Image(vekCloseRec(img.get(), A.get(), m)).get()), closeRec(v));
        EXPECT_EQ(valuesOf(Image(vekOpenRec(img.get(), A.get(), m)).get()), openRec(v));
        EXPECT_EQ(valuesOf(Image(vekAsfOCRec(img.get(), A.get(), m)).get()), closeRec(openRec(v)));
        EXPECT_EQ(valuesOf(Image(vekAsfCORec(img.get(), A.get(), m)).get()), openRec(closeRec(v)));
    }

    Image impaired = randomImage(26, 22, 1, 0, 60, rng);
    Adj A4(vekCircular(1.0f));
    const std::vector<int> o = valuesOf(img.get());
    const std::vector<int> D = referenceFlat(impaired.get(), A4.get(), nullptr, true);
    std::vector<int> low(o.size()), O(o.size());
    for (std::size_t i = 0; i < o.size(); i++) low[i] = std::min(D[i], o[i]);
    const std::vector<int> I = referenceRec(img.get(), low, nullptr, false);
    const std::vector<int> E = referenceFlat(img.get(), A4.get(), nullptr, false);
    for (std::size_t i = 0; i < o.size(); i++) O[i] = std::max(E[i], I[i]);
    EXPECT_EQ(valuesOf(Image(vekLeveling(img.get(), impaired.get())).get()), referenceRec(imageLike(img.get(), I).get(), O, nullptr, true));
    EXPECT_EQ(valuesOf(Image(vekLeveling(img.get(), img.get())).get()), o);
}

TEST(Reconstruction, BinaryClosingAndOpeningByReconstruction) {
    Image zero(vekCreateImage(12, 9, 1));
    EXPECT_EQ(valuesOf(Image(vekOpenRecBin(zero.get(), 2.0f)).get()), std::vector<int>(zero->n, 0));
    // A ring with a one-voxel hole and a separate small square: the closing by reconstruction
    // fills the hole and keeps the rest.
    Image bin(vekCreateImage(16, 12, 1));
    for (int y = 2; y <= 6; y++) {
        for (int x = 2; x <= 6; x++) bin->val[x + 16 * y] = 1;
    }
    bin->val[4 + 16 * 4] = 0;
    for (int y = 8; y <= 9; y++) {
        for (int x = 11; x <= 12; x++) bin->val[x + 16 * y] = 1;
    }
    std::vector<int> want = valuesOf(bin.get());
    want[4 + 16 * 4] = 1;
    EXPECT_EQ(valuesOf(Image(vekCloseRecBin(bin.get(), 2.0f)).get()), want);
    // The opening by reconstruction keeps whole every object that the opening leaves a part of and
    // drops the others: the 2x2 square goes, the 5x5 one (hole filled) stays.
    Image filled = ownedImageOf(16, 12, 1, want);
    std::vector<int> big = want;
    for (int y = 8; y <= 9; y++) {
        for (int x = 11; x <= 12; x++) big[x + 16 * y] = 0;
    }
    EXPECT_EQ(valuesOf(Image(vekOpenRecBin(filled.get(), 2.0f)).get()), big);
}

namespace {

// The closing of basins (opening of domes) from its definition: a reconstruction from a marker
// that is the image at the seeds and the worst value elsewhere, paths inside M, 0 outside M.
std::vector<int> referenceFlood(const vekImage *img, const std::vector<int> &seeds, const vekImage *M, bool closing) {
    std::vector<int> marker(img->n, closing ? INT_MAX : INT_MIN);
    for (int s : seeds) marker[s] = img->val[s];
    std::vector<int> R = referenceRec(img, marker, M, closing);
    for (int p = 0; p < img->n; p++) {
        if (M != nullptr && M->val[p] == 0) R[p] = 0;
    }
    return R;
}

} // namespace

TEST(SeededFlooding, ClosesEnclosedBasinsToTheirSpillLevel) {
    // A ring of 9 with one voxel of 8 around a hole of 2; the rest of the image is 5, and a basin
    // of 1 opens to the image border.
    std::vector<int> v(49, 5);
    for (int i = 1; i <= 5; i++) {
        v[i + 7 * 1] = v[i + 7 * 5] = v[1 + 7 * i] = v[5 + 7 * i] = 9;
    }
    v[3 + 7 * 1] = 8;
    for (int y = 2; y <= 4; y++) {
        for (int x = 2; x <= 4; x++) v[x + 7 * y] = 2;
    }
    v[0 + 7 * 3] = 1;
    Image img = ownedImageOf(7, 7, 1, v);
    img->dx = 2.0f;
    std::vector<int> want = v;
    for (int y = 2; y <= 4; y++) {
        for (int x = 2; x <= 4; x++) want[x + 7 * y] = 8;
    }
    Image closed(vekCloseBasins(img.get(), nullptr, nullptr));
    EXPECT_EQ(valuesOf(closed.get()), want);
    EXPECT_EQ(closed->dx, 2.0f);

    // The opening of domes of the complement is the complement of the closing.
    std::vector<int> c(49);
    for (int p = 0; p < 49; p++) c[p] = 10 - v[p];
    Image cimg = ownedImageOf(7, 7, 1, c);
    Image opened(vekOpenDomes(cimg.get(), nullptr, nullptr));
    for (int p = 0; p < 49; p++) EXPECT_EQ(opened->val[p], 10 - want[p]);
}

TEST(SeededFlooding, MatchesTheDefinitionWithSeedsAndMasks) {
    std::mt19937 rng(41);
    for (const auto &[xs, ys, zs, range] : {std::tuple{30, 25, 1, 20}, std::tuple{9, 8, 7, 20}, std::tuple{20, 18, 1, 600000}}) {
        Image img = randomImage(xs, ys, zs, -range, range, rng);
        Image mask = randomMask(img.get(), 0.8, rng);
        std::uniform_int_distribution<int> pos(0, img->n - 1);
        std::vector<int> seeds;
        while (seeds.size() < 6) {
            const int p = pos(rng);
            if (mask->val[p] != 0) seeds.push_back(p);
        }
        seeds.push_back(seeds[2]); // listed twice
        Set S = setOf(seeds);
        // Negative values make the queue grow (it starts with the maximum + 1 buckets): its notices
        // go to standard output.
        for (const bool closing : {true, false}) {
            Image got, noMask;
            const std::string out = stdoutOf([&] {
                got.reset(closing ? vekCloseBasins(img.get(), S.get(), mask.get()) : vekOpenDomes(img.get(), S.get(), mask.get()));
                noMask.reset(closing ? vekCloseBasins(img.get(), S.get(), nullptr) : vekOpenDomes(img.get(), S.get(), nullptr));
            });
            EXPECT_EQ(valuesOf(got.get()), referenceFlood(img.get(), seeds, mask.get(), closing));
            EXPECT_EQ(valuesOf(noMask.get()), referenceFlood(img.get(), seeds, nullptr, closing));
        }
        // The default seeds: the faces of the image (a planar image lists its faces' voxels once;
        // a volume one voxel thick would list them twice).
        Set border(vekImageBorderSet(img.get()));
        Image got, gotDomes;
        const std::string out = stdoutOf([&] {
            got.reset(vekCloseBasins(img.get(), nullptr, nullptr));
            gotDomes.reset(vekOpenDomes(img.get(), nullptr, nullptr));
        });
        EXPECT_EQ(valuesOf(got.get()), referenceFlood(img.get(), elemsOf(border.get()), nullptr, true));
        EXPECT_EQ(valuesOf(gotDomes.get()), referenceFlood(img.get(), elemsOf(border.get()), nullptr, false));
    }
    // A volume one slice thick: every voxel is on two faces, hence listed twice among the seeds.
    Image thin = randomImage(6, 5, 2, 0, 9, rng);
    EXPECT_EQ(valuesOf(Image(vekCloseBasins(thin.get(), nullptr, nullptr)).get()), valuesOf(thin.get()));
}

TEST(SeededFlooding, SeedsOutsideTheMaskOrTheImageAreReported) {
    Image img(vekCreateImage(5, 5, 1));
    Image mask(vekCreateImage(5, 5, 1));
    for (int y = 1; y <= 3; y++) {
        for (int x = 1; x <= 3; x++) mask->val[x + 5 * y] = 1;
    }
    // The default seeds are the image's faces, which this mask leaves out.
    EXPECT_EQ(fatalOf([&] { Image r(vekCloseBasins(img.get(), nullptr, mask.get())); }), "vekCloseBasins: Seed set is outside mask");
    EXPECT_EQ(fatalOf([&] { Image r(vekOpenDomes(img.get(), nullptr, mask.get())); }), "vekOpenDomes: Seed set is outside mask");
    Set S = setOf({12, 25});
    EXPECT_EQ(fatalOf([&] { Image r(vekCloseBasins(img.get(), S.get(), mask.get())); }), "vekCloseBasins: Invalid element 25: outside [0, 25)");
    // Inside the mask the seeds flood it; outside it the result is 0.
    Set inside = setOf({12});
    img->val[12] = 4;
    Image got(vekCloseBasins(img.get(), inside.get(), mask.get()));
    for (int p = 0; p < 25; p++) EXPECT_EQ(got->val[p], mask->val[p] != 0 ? 4 : 0) << p;
}

TEST(SeededFlooding, TwoValuedImagesMatchTheDefinition) {
    // Images with at most two values are flooded by components rather than through the queue:
    // binary and other two-valued images, planar and volumetric, one voxel thick along each axis,
    // empty and full, with the default or given seeds, with and without a mask.
    struct Case {
        int xs, ys, zs, lo, hi;
        double high; // the share of voxels at hi
    };
    const Case cases[] = {
        {40, 30, 1, 0, 1, 0.55}, {40, 30, 1, 0, 1, 0.0},  {40, 30, 1, 0, 1, 1.0},   {12, 10, 9, 0, 1, 0.45},
        {12, 10, 9, -3, 7, 0.7}, {30, 20, 1, -5, 250, 0.35}, {1, 25, 1, 0, 1, 0.5}, {25, 1, 1, 0, 1, 0.5},
        {1, 9, 8, 0, 1, 0.5},    {9, 1, 8, 0, 1, 0.5},    {6, 5, 2, 0, 1, 0.5},     {1, 1, 1, 0, 1, 1.0},
    };
    std::mt19937 rng(43);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xs << "x" << c.ys << "x" << c.zs << " {" << c.lo << "," << c.hi
                                          << "} " << c.high);
        Image img(vekCreateImage(c.xs, c.ys, c.zs));
        std::bernoulli_distribution high(c.high);
        for (int p = 0; p < img->n; p++) img->val[p] = high(rng) ? c.hi : c.lo;
        Image mask = randomMask(img.get(), 0.8, rng);
        std::uniform_int_distribution<int> pos(0, img->n - 1);
        std::vector<int> seeds;
        for (int i = 0; i < 4; i++) {
            seeds.push_back(pos(rng));
            mask->val[seeds.back()] = 1;
        }
        seeds.push_back(seeds.front()); // listed twice
        Set border(vekImageBorderSet(img.get()));
        // A mask that keeps the border, for the default seeds.
        Image framed(vekCopyImage(mask.get()));
        for (int p : elemsOf(border.get())) framed->val[p] = 1;
        Set S = setOf(seeds);
        for (const bool closing : {true, false}) {
            auto run = [&](const vekSet *seed, const vekImage *m) {
                Image out(closing ? vekCloseBasins(img.get(), seed, m) : vekOpenDomes(img.get(), seed, m));
                return valuesOf(out.get());
            };
            const std::vector<int> faces = elemsOf(border.get());
            EXPECT_EQ(run(nullptr, nullptr), referenceFlood(img.get(), faces, nullptr, closing));
            EXPECT_EQ(run(nullptr, framed.get()), referenceFlood(img.get(), faces, framed.get(), closing));
            EXPECT_EQ(run(S.get(), nullptr), referenceFlood(img.get(), seeds, nullptr, closing));
            EXPECT_EQ(run(S.get(), mask.get()), referenceFlood(img.get(), seeds, mask.get(), closing));
        }
    }
}

TEST(SeededFlooding, FillHolesOfABinaryImage) {
    // With a binary image, the closing of basins fills the holes: the background components that
    // do not touch the image border under the 4-neighbourhood.
    Image bin = ownedImageOf(6, 5, 1, {0, 1, 1, 1, 0, 0,
                                  1, 0, 0, 1, 1, 0,
                                  1, 0, 1, 0, 1, 0,
                                  0, 1, 1, 1, 0, 1,
                                  0, 0, 0, 0, 1, 0});
    Image got(vekCloseBasins(bin.get(), nullptr, nullptr));
    EXPECT_EQ(valuesOf(got.get()), (std::vector<int>{0, 1, 1, 1, 0, 0,
                                                     1, 1, 1, 1, 1, 0,
                                                     1, 1, 1, 1, 1, 0,
                                                     0, 1, 1, 1, 1, 1,
                                                     0, 0, 0, 0, 1, 0}));
}

} // namespace math_morph
