// Grid sampling on masks, its radius estimate, proportional sampling of components, patch centres
// and boxes around voxels.
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "forest_helpers.hpp"
#include "vekBoundingBox.h"
#include "vekCommon.h"
#include "vekLabelImage.h"
#include "vekSeeds.h"
#include "vekThreshold.h"
#include "vekVoxelArray.h"
#include "vek_test.hpp"

namespace grid_sampling {

using namespace vek::test;

namespace {


// Works on voxel indices of one image. The squared differences are summed as integers and only the
// square root is taken in double, so equal displacements give exactly equal distances.
double distance(const vekImage *img, int p, int q) {
    const vekVoxel u = vekGetVoxelCoord(img, p), v = vekGetVoxelCoord(img, q);
    return std::sqrt(double((u.x - v.x) * (u.x - v.x) + (u.y - v.y) * (u.y - v.y) + (u.z - v.z) * (u.z - v.z)));
}

// A mask of the given size whose object is where inside(x, y, z) holds.
template <typename Inside>
Image maskOf(int xs, int ys, int zs, Inside &&inside) {
    // Every voxel is written below with 0 or 1, so the object can be counted or summed directly
    // from the values.
    Image img(vekCreateImage(xs, ys, zs));
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(img.get(), p);
        img->val[p] = inside(u.x, u.y, u.z) ? 1 : 0;
    }
    return img;
}

// The centre is (size - 1) / 2 on both axes, so it falls on a pixel for odd sizes (20 for size 41)
// and between pixels for even ones (29.5 for size 60). Pixels exactly r away belong to the disk.
Image disk(int size, double r) {
    const double c = (size - 1) / 2.0;
    return maskOf(size, size, 1, [&](int x, int y, int) { return (x - c) * (x - c) + (y - c) * (y - c) <= r * r; });
}

} // namespace

// The walking relation searched literally: circles (spheres) of radius + 0.1 c, each with its
// boundary relation under the 8- (26-) neighbourhood, until the shortest boundary displacement
// reaches the radius.
static std::vector<int> literalRelation(bool is3D, float radius) {
    // The neighbourhood is the same for every candidate, so it is built once, outside the search.
    const Adj B0(is3D ? vekSpheric(1.7320508f) : vekCircular(1.4142135f));
    // The loop has no upper limit: growing the circle pushes its boundary outwards until the test
    // at the bottom returns. For a radius of 1 in the plane, the first circle holds the origin and
    // its 4 side neighbours; the origin still has diagonal neighbours outside, so it is on the
    // boundary at distance 0 and the search goes on.
    for (int c = 0;; c++) {
        // The size is worked out from c each time rather than by adding 0.1 repeatedly, so
        // rounding errors do not build up over the steps.
        const float rho = radius + 0.1f * static_cast<float>(c);
        Adj R(is3D ? vekSpheric(rho) : vekCircular(rho));
        const Adj border(vekAdjacencyBoundaries(R.get(), B0.get()));
        // If the boundary relation were empty, this value would stay and the candidate would be
        // accepted at once.
        float m = FLT_MAX;
        for (int i = 0; i < border->n; i++) {
            m = std::min(m, std::sqrt(float(border->dx[i] * border->dx[i] + border->dy[i] * border->dy[i] +
                                            border->dz[i] * border->dz[i])));
        }
        if (m >= radius) {
            std::vector<int> out;
            // Displacements are flattened as dx, dy, dz triples in the relation's own order, so a
            // comparison of two such lists also checks the order of the displacements.
            for (int i = 0; i < R->n; i++) out.insert(out.end(), {R->dx[i], R->dy[i], R->dz[i]});
            return out;
        }
    }
}

// The literal search is the reference here: the library's relation must have the same
// displacements in the same order, over about 215 radii in the plane and 100 in volumes.
TEST(GridSamplingRelation, EqualsTheLiteralSearch) {
    for (const bool is3D : {false, true}) {
        for (float radius = 0.01f; radius < (is3D ? 7.0f : 15.0f); radius += 0.07f) {
            const Adj A(_vekFindBestAdjRelForGridSampling(is3D, radius));
            std::vector<int> got;
            for (int i = 0; i < A->n; i++) got.insert(got.end(), {A->dx[i], A->dy[i], A->dz[i]});
            ASSERT_EQ(got, literalRelation(is3D, radius)) << is3D << " " << radius;
        }
    }
}

// These checks look at the defining properties of the relation and do not go through
// literalRelation, so an error shared by both searches would still show.
TEST(GridSamplingRelation, ReachesTheRadiusOnEverySide) {
    for (const bool is3D : {false, true}) {
        for (const float radius : {0.3f, 1.0f, 1.5f, 2.0f, 4.7f, 8.0f}) {
            const Adj A(_vekFindBestAdjRelForGridSampling(is3D, radius));
            const Adj B0(is3D ? vekSpheric(1.7320508f) : vekCircular(1.4142135f));
            const Adj border(vekAdjacencyBoundaries(A.get(), B0.get()));
            // With an empty boundary the loop below would check nothing and pass.
            ASSERT_GT(border->n, 0);
            for (int i = 0; i < border->n; i++) {
                const float d = std::sqrt(float(border->dx[i] * border->dx[i] + border->dy[i] * border->dy[i] +
                                                border->dz[i] * border->dz[i]));
                EXPECT_GE(d, radius) << is3D << " " << radius;
            }
            // The origin comes first, and the relation is the first circle (sphere) that clears the
            // radius: one step of 0.1 less does not.
            EXPECT_EQ(A->dx[0] | A->dy[0] | A->dz[0], 0);
            // This is the first candidate of the search, with nothing added to the radius. If it
            // has as many displacements as A, the bare radius was already enough and there is
            // nothing to show; otherwise it must have been rejected for a reason.
            const Adj smaller(is3D ? vekSpheric(radius) : vekCircular(radius));
            if (smaller->n < A->n) {
                const Adj b(vekAdjacencyBoundaries(smaller.get(), B0.get()));
                // One boundary displacement below the radius is enough to reject a candidate, so
                // the results are joined with "or" over the whole boundary.
                bool short_of = false;
                for (int i = 0; i < b->n; i++) {
                    short_of = short_of || std::sqrt(float(b->dx[i] * b->dx[i] + b->dy[i] * b->dy[i] +
                                                           b->dz[i] * b->dz[i])) < radius;
                }
                EXPECT_TRUE(short_of) << is3D << " " << radius;
            }
        }
    }
}

TEST(GridSampling, StartVoxelRadiusZeroAndOneVoxelMasks) {
    // Indices run along x, then y, then z, so the only object voxel is 4 + 9 * 3 = 31. Start -1
    // lets the sampler pick the first object voxel, and a last argument of 0 asks for all samples.
    // Even a radius of 50, far larger than the image, must still return that voxel.
    const Image one = maskOf(9, 7, 1, [](int x, int y, int) { return x == 4 && y == 3; });
    for (const float r : {0.0f, 1.0f, 3.5f, 50.0f}) EXPECT_EQ(take(vekGridSamplingOnMask(one.get(), r, -1, 0)), std::vector<int>{31});
    const Image full = maskOf(12, 10, 1, [](int, int, int) { return true; });
    // A zero radius gives the start voxel alone, not every voxel of the mask. The tiny positive
    // radius on the next line behaves the same way from the default start, voxel 0.
    EXPECT_EQ(take(vekGridSamplingOnMask(full.get(), 0.0f, 57, 0)), std::vector<int>{57});
    EXPECT_EQ(take(vekGridSamplingOnMask(full.get(), 1e-8f, -1, 0)), std::vector<int>{0});
}

TEST(GridSampling, SamplesLieOnTheMaskAtLeastTheRadiusApart) {
    // Each case owns its mask; a negative start means that the first object voxel in index order
    // is expected as the first sample.
    struct Case {
        Image mask;
        float radius;
        int start;
    };
    std::vector<Case> cases;
    cases.push_back({maskOf(100, 100, 1, [](int, int, int) { return true; }), 10.0f, -1});
    cases.push_back({disk(41, 17.0), 4.5f, -1});
    // An L-shaped object, x < 8 or y > 14, with a given start at (5, 17), which lies inside it.
    // Its inner corner makes this a mask that is not convex.
    cases.push_back({maskOf(30, 20, 1, [](int x, int y, int) { return x < 8 || y > 14; }), 3.0f, 5 + 30 * 17});
    cases.push_back({maskOf(14, 12, 10, [](int x, int y, int z) { return (x - 6) * (x - 6) + (y - 5) * (y - 5) + (z - 4) * (z - 4) <= 30; }), 2.5f, -1});
    for (const Case &c : cases) {
        const std::vector<int> s = take(vekGridSamplingOnMask(c.mask.get(), c.radius, c.start, 0));
        // A single sample would leave the pairwise distance check without any pair.
        ASSERT_GT(s.size(), 1u);
        // Subtracting the start of the values from the pointer found turns it into a voxel index.
        const int first = c.start >= 0 ? c.start : int(std::find_if(c.mask->val, c.mask->val + c.mask->n, [](int v) { return v != 0; }) - c.mask->val);
        EXPECT_EQ(s[0], first);
        for (std::size_t i = 0; i < s.size(); i++) {
            EXPECT_NE(c.mask->val[s[i]], 0);
            // Comparing with earlier samples only covers each pair once.
            for (std::size_t j = 0; j < i; j++) EXPECT_GE(distance(c.mask.get(), s[i], s[j]), c.radius);
        }
    }
    // A full 100 x 100 mask at radius 10 is packed densely: every voxel lies within 2r of a sample.
    const std::vector<int> s = take(vekGridSamplingOnMask(cases[0].mask.get(), 10.0f, -1, 0));
    // The spacing check above would also pass for a few scattered samples, so this one bounds the
    // gaps: the nearest sample to any voxel must be closer than 2 * 10 = 20.
    for (int p = 0; p < 100 * 100; p++) {
        double best = 1e9;
        for (int q : s) best = std::min(best, distance(cases[0].mask.get(), p, q));
        ASSERT_LT(best, 20.0) << p;
    }
}

TEST(GridSampling, PartialRequestsDrawASubsetThatRepeatsForASeed) {
    const Image mask = disk(60, 28.0);
    // The complete sampling, in the sampler's order, serves as the pool for the partial draws and
    // as the expected result when too many are asked for.
    const std::vector<int> all = take(vekGridSamplingOnMask(mask.get(), 5.0f, -1, 0));
    const std::set<int> pool(all.begin(), all.end());
    // The seed is set again before the second draw, because the first draw has moved the random
    // generator on and the two results need the same starting state.
    vekRandomSeed(7);
    const std::vector<int> a = take(vekGridSamplingOnMask(mask.get(), 5.0f, -1, 10));
    vekRandomSeed(7);
    const std::vector<int> b = take(vekGridSamplingOnMask(mask.get(), 5.0f, -1, 10));
    EXPECT_EQ(a, b);
    ASSERT_EQ(a.size(), 10u);
    // Turning the draw into a set removes repeats, so a size of 10 proves that no sample was drawn
    // twice.
    EXPECT_EQ(std::set<int>(a.begin(), a.end()).size(), 10u);
    for (int p : a) EXPECT_TRUE(pool.count(p)) << p;

    // Asking for as many as there are, or more, prints the warning and gives all in their order.
    for (const long asked : {long(all.size()), long(all.size()) + 5}) {
        // stdoutOf returns the printed text, so the samples leave the lambda through this
        // variable. A request equal to the number available already counts as too many, hence both
        // values in the loop.
        std::vector<int> got;
        const std::string out = stdoutOf([&] { got = take(vekGridSamplingOnMask(mask.get(), 5.0f, -1, asked)); });
        EXPECT_EQ(got, all);
        EXPECT_EQ(out, "Warning: Number of required samples " + std::to_string(asked) +
                           " is >= total number of sampling voxels " + std::to_string(all.size()) +
                           "\nAll sampling points will be considered\n");
    }
}

TEST(GridSampling, BadInputIsReported) {
    // The disk is centred at (9.5, 9.5) with radius 6, so voxel 0, about 13.4 away, is background.
    // Index 400 below is 20 * 20, one past the last voxel; both get the same message.
    const Image mask = disk(20, 6.0);
    const Image empty(vekCreateImage(8, 8, 1));
    EXPECT_EQ(fatalOf([&] { vekGridSamplingOnMask(mask.get(), 2.0f, 0, 0); }),
              "vekGridSamplingOnMask: Initial Voxel Index 0 is not an object voxel");
    EXPECT_EQ(fatalOf([&] { vekGridSamplingOnMask(mask.get(), 2.0f, 400, 0); }),
              "vekGridSamplingOnMask: Initial Voxel Index 400 is not an object voxel");
    EXPECT_EQ(fatalOf([&] { vekGridSamplingOnMask(empty.get(), 2.0f, -1, 0); }),
              "vekGridSamplingOnMask: Binary mask has no object voxel");
    EXPECT_EQ(fatalOf([&] { vekGridSamplingOnMask(mask.get(), -2.0f, -1, 0); }),
              "vekGridSamplingOnMask: Invalid radius -2.000000");
    // Every ordered comparison with NaN is false, so a plain "radius < 0" test would let it
    // through; it must be refused explicitly.
    EXPECT_EQ(fatalOf([&] { vekGridSamplingOnMask(mask.get(), NAN, -1, 0); }), "vekGridSamplingOnMask: Invalid radius nan");
    EXPECT_EQ(fatalOf([&] { vekGridSamplingOnMask(nullptr, 2.0f, -1, 0); }), "vekGridSamplingOnMask: Binary mask is NULL");
    EXPECT_EQ(fatalOf([&] { vekEstimateGridOnMaskSamplingRadius(mask.get(), -1, 0); }),
              "vekEstimateGridOnMaskSamplingRadius: Invalid number of samples 0: at least 1 is needed");
    EXPECT_EQ(fatalOf([&] { vekEstimateGridOnMaskSamplingRadius(empty.get(), -1, 5); }),
              "vekEstimateGridOnMaskSamplingRadius: Binary mask has no object voxel");
    // The relation search is called directly here, so it must check the radius itself and report
    // under its own name.
    EXPECT_EQ(fatalOf([&] { _vekFindBestAdjRelForGridSampling(false, -1.0f); }),
              "_vekFindBestAdjRelForGridSampling: Invalid radius -1.000000");
    // An infinite radius has no relation; one whose disk no relation holds is refused before the
    // search scans it.
    EXPECT_EQ(fatalOf([&] { vekGridSamplingOnMask(mask.get(), INFINITY, -1, 0); }),
              "vekGridSamplingOnMask: Invalid radius inf");
    // A disk of radius 100000 is counted by its bounding square: (2 * 100000 + 1)^2 = 40000400001
    // displacements, beyond the largest 32-bit int.
    EXPECT_EQ(fatalOf([&] { _vekFindBestAdjRelForGridSampling(false, 1e5f); }),
              "_vekFindBestAdjRelForGridSampling: The relation would span 40000400001 displacements, more than the "
              "2147483647 a relation can hold");
}

// The bisection written from its description over the public sampler, for the radius it must find.
float referenceRadius(const vekImage *mask, int n) {
    // A is the number of object voxels, whatever their values.
    double A = 0;
    for (int p = 0; p < mask->n; p++) A += mask->val[p] != 0;
    // The first guess shares the object equally among n circles of area pi r^2, or n spheres in a
    // volume. For 40000 pixels and 100 samples this gives about 11.28, and the factor on the next
    // line raises it to about 17.72.
    double r = mask->zsize < 2 ? std::sqrt(A / (n * M_PI)) : std::pow(3 * A / (4 * M_PI * n), 1.0 / 3.0);
    r *= M_PI / 2;
    // lo and hi bracket the radius. The largest float stands for "no upper bound found yet" and is
    // tested for below.
    double lo = 0, hi = 3.4028234663852886e38, best = -1;
    // Starting from INT_MAX makes the first count an improvement, so best is set before it can be
    // returned.
    long e = INT_MAX;
    // The tolerance is 5 samples below 120 and a twentieth of the request from there on: 6 for
    // 120, 7 for 150.
    const long t = n < 120 ? 5 : n / 20;
    for (;;) {
        // The sampler sees the radius as a float, and best is also returned as a float, so the
        // returned radius is the one whose count was measured.
        const long k = long(take(vekGridSamplingOnMask(mask, float(r), -1, 0)).size());
        // The strict comparison keeps the earliest radius when two are equally close. This matters
        // because the tests compare the radius exactly.
        if (std::labs(n - k) < e) {
            e = std::labs(n - k);
            best = r;
        }
        // A larger radius gives fewer samples, so too few samples lowers the upper bound and too
        // many raises the lower one. An exact count has error 0 and ends the search on the next
        // check.
        if (k < n) hi = std::min(hi, r);
        if (k > n) lo = std::max(lo, r);
        // The count moves in jumps and may never come within the tolerance, so a bracket of 1e-7
        // or less also ends the search, with the closest count seen.
        if (e <= t || hi - lo <= 1e-7) return float(best);
        // Halving the bracket makes sense only once an upper bound exists; until then the radius
        // doubles.
        r = hi < 3.4028234663852886e38 ? (lo + hi) / 2 : 2 * r;
    }
}

TEST(GridSamplingRadius, LandsWithinItsToleranceOrOnTheClosestCount) {
    const Image square = maskOf(200, 200, 1, [](int, int, int) { return true; });
    const float r = vekEstimateGridOnMaskSamplingRadius(square.get(), -1, 100);
    EXPECT_LE(std::abs(long(take(vekGridSamplingOnMask(square.get(), r, -1, 0)).size()) - 100), 5);
    // Exact equality, not closeness: the estimator has to go through the same radii as the
    // reference, since many radii would meet the tolerance.
    EXPECT_EQ(r, referenceRadius(square.get(), 100));

    const Image ring = maskOf(64, 64, 1, [](int x, int y, int) {
        const int d = (x - 31) * (x - 31) + (y - 31) * (y - 31);
        return d <= 900 && d >= 300;
    });
    const Image ball = maskOf(20, 20, 20, [](int x, int y, int z) { return (x - 9) * (x - 9) + (y - 9) * (y - 9) + (z - 9) * (z - 9) <= 70; });
    // The loop borrows raw pointers; ring and ball keep ownership and outlive it.
    for (const vekImage *m : {ring.get(), ball.get()}) {
        for (const int n : {2, 7, 40, 150}) {
            EXPECT_EQ(vekEstimateGridOnMaskSamplingRadius(m, -1, n), referenceRadius(m, n)) << n;
        }
    }
    // One sample needs no search: radius 0 yields just the start voxel.
    EXPECT_EQ(vekEstimateGridOnMaskSamplingRadius(ring.get(), -1, 1), 0.0f);
}

namespace {

// The samples of one component sampled alone on a full-size mask, kept where mask is non-zero.
std::set<int> componentAlone(const vekImage *labels, int l, int share, const vekImage *mask) {
    // Both limits are l, so this isolates one component as a 0/1 mask of the full image size.
    // Indices found on it are therefore valid in the other images too.
    const Image T(vekThreshold(labels, l, l, 1));
    std::set<int> out;
    // The radius comes from the whole component and the mask is applied only afterwards, so
    // samples falling outside the mask are lost without being replaced and fewer than share may
    // remain.
    for (int p : take(vekGridSamplingOnMask(T.get(), vekEstimateGridOnMaskSamplingRadius(T.get(), -1, share), -1, 0))) {
        if (mask->val[p] != 0) out.insert(p);
    }
    return out;
}

} // namespace

TEST(MultiLabelSampling, EqualsTheUnionOfComponentsSampledAloneWhateverTheThreads) {
    // Four large components (two of one label, touching one of another) and small ones.
    const Image label = maskOf(320, 256, 1, [](int x, int y, int) {
        if (x < 120 && y < 120) return true;
        if (x > 130 && y > 130 && (x - 190) * (x - 190) + (y - 190) * (y - 190) < 3600) return true;
        return x >= 3 && x < 6 && y >= 200 && y < 203;
    });
    for (int p = 0; p < label->n; p++) {
        // The 120 x 120 square is split into two touching halves of 7200 voxels, labels 2 and 1,
        // and diagonal bands of label 3 are added on the right. The bands start at x = 126, so
        // they do not touch the square.
        const vekVoxel u = vekGetVoxelCoord(label.get(), p);
        if (label->val[p] != 0 && u.x < 120 && u.y < 60) label->val[p] = 2;
        if (u.x > 125 && u.y < 100 && (u.x + u.y) % 40 < 30) label->val[p] = 3;
    }
    // Leaves out one in five diagonals of 16 x 16 tiles, so the mask cuts through the large
    // components and part of their samples must be dropped.
    const Image mask = maskOf(320, 256, 1, [](int x, int y, int) { return (x / 16 + y / 16) % 5 != 0; });
    const Image comps(vekFastLabelComp(label.get(), nullptr));
    const int C = vekMaximumValue(comps.get());
    long F = 0;
    // Labels start at 1 and entry 0 collects the background, hence C + 1 entries. F leaves the
    // background out.
    std::vector<long> area(C + 1, 0);
    for (int p = 0; p < comps->n; p++) {
        area[comps->val[p]]++;
        F += comps->val[p] != 0;
    }
    const int n = 300;
    std::set<int> expected;
    for (int l = 1; l <= C; l++) {
        // The share is the component's part of all object voxels times n, rounded. The 3 x 3 block
        // has 9 voxels out of more than 14400, a share below 0.2, which rounds to 0 and gives no
        // samples.
        const int share = int(std::lround(float(area[l]) / float(F) * float(n)));
        if (share > 0) {
            const std::set<int> s = componentAlone(comps.get(), l, share, mask.get());
            expected.insert(s.begin(), s.end());
        }
    }
    // The thread count outlives this test, so it is saved here and restored at the end.
    const int before = omp_get_max_threads();
    std::vector<int> first;
    for (const int threads : {1, 4}) {
        omp_set_num_threads(threads);
        const std::vector<int> got = takeSet(vekMultiLabelGridSamplingOnMaskByArea(label.get(), mask.get(), n));
        EXPECT_EQ(std::set<int>(got.begin(), got.end()), expected) << threads;
        // The comparison of sets above hides repeats; equal sizes show that no voxel is returned
        // twice.
        EXPECT_EQ(got.size(), expected.size());
        // The run with one thread sets the order that the run with four must reproduce.
        if (first.empty()) first = got;
        EXPECT_EQ(got, first); // the set's order too
    }
    omp_set_num_threads(before);
}

TEST(MultiLabelSampling, ComponentsOneSliceThickInAVolumeAreSampledWithSpheres) {
    // A flat component in a volume: cropped to its box it is planar, but it is sampled as on the
    // whole volume.
    const Image label = maskOf(30, 30, 6, [](int x, int y, int z) { return (z == 2 && x < 25 && y < 25) || (z >= 4 && x > 26); });
    const Image mask = maskOf(30, 30, 6, [](int, int, int) { return true; });
    const Image comps(vekFastLabelComp(label.get(), nullptr));
    std::set<int> expected;
    long F = 0, a1 = 0;
    for (int p = 0; p < comps->n; p++) {
        F += comps->val[p] != 0;
        a1 += comps->val[p] == 1;
    }
    const int n = 40;
    // The slab has 25 * 25 = 625 voxels and the other component 3 * 30 * 2 = 180, so of 40 samples
    // they get 31.06 and 8.94, rounded to 31 and 9. There are just two components, so the second
    // area is F - a1.
    const int s1 = int(std::lround(float(a1) / float(F) * n)), s2 = int(std::lround(float(F - a1) / float(F) * n));
    for (const auto &[l, share] : {std::pair{1, s1}, std::pair{2, s2}}) {
        // componentAlone keeps the full volume of 6 slices, so the expected radius comes from the
        // sphere formula even for the flat slab.
        const std::set<int> s = componentAlone(comps.get(), l, share, mask.get());
        expected.insert(s.begin(), s.end());
    }
    const std::vector<int> got = takeSet(vekMultiLabelGridSamplingOnMaskByArea(label.get(), mask.get(), n));
    EXPECT_EQ(std::set<int>(got.begin(), got.end()), expected);
}

TEST(MultiLabelSampling, SharesRoundHalfAwayFromZero) {
    // Components of 1, 1 and 2 voxels among 4: with 2 samples the shares are 0.5, 0.5 and 1.
    const Image label = maskOf(10, 3, 1, [](int x, int y, int) { return y == 1 && (x == 1 || x == 4 || x == 7 || x == 8); });
    const Image mask = maskOf(10, 3, 1, [](int, int, int) { return true; });
    std::vector<int> got = takeSet(vekMultiLabelGridSamplingOnMaskByArea(label.get(), mask.get(), 2));
    // Both halves round up, so 2 requested samples become 3. Each component gives its first voxel,
    // 11, 14 and 17, and the set lists the last component first.
    EXPECT_EQ(got, (std::vector<int>{17, 14, 11}));
    // With 1 sample the shares are 0.25, 0.25 and 0.5: only the last component gets one.
    EXPECT_EQ(takeSet(vekMultiLabelGridSamplingOnMaskByArea(label.get(), mask.get(), 1)), std::vector<int>{17});
    // A mask that leaves a sample out drops it.
    mask->val[14] = 0;
    // The sample at 14 disappears and is not replaced, although the request is still 2.
    EXPECT_EQ(takeSet(vekMultiLabelGridSamplingOnMaskByArea(label.get(), mask.get(), 2)), (std::vector<int>{17, 11}));
    const Image none(vekCreateImage(10, 3, 1));
    // Without any component the result is a null pointer rather than an empty set, so callers must
    // check it before use.
    EXPECT_EQ(vekMultiLabelGridSamplingOnMaskByArea(none.get(), mask.get(), 5), nullptr);
}

TEST(MultiLabelSampling, CentroidsAreThoseOfEachComponentAlone) {
    // A block of 120 voxels, a ring of 116 and a column of 4, so 240 in all. The ring's centre,
    // (28, 18), lies in its hole, so a centroid need not belong to its component.
    const Image label = maskOf(40, 30, 1, [](int x, int y, int) {
        return (x < 12 && y < 10) || ((x - 28) * (x - 28) + (y - 18) * (y - 18) < 60 && (x - 28) * (x - 28) + (y - 18) * (y - 18) > 20) ||
               (x == 2 && y > 25);
    });
    // Masks out column 5, right beside the block's mean x of 5.5.
    const Image mask = maskOf(40, 30, 1, [](int x, int, int) { return x != 5; });
    const Image comps(vekFastLabelComp(label.get(), nullptr));
    long F = 0;
    for (int p = 0; p < comps->n; p++) F += comps->val[p] != 0;
    for (const float perc : {0.0f, 0.05f, 0.4f}) {
        std::vector<int> expected;
        for (int l = 1; l <= vekMaximumValue(comps.get()); l++) {
            const Image T(vekThreshold(comps.get(), l, l, 1));
            long a = 0;
            for (int p = 0; p < T->n; p++) a += T->val[p];
            // The fractions are 0.5, 0.483 and 0.017: a limit of 0 keeps all three, while 0.05 and
            // 0.4 both drop the column. A component exactly at the limit is kept.
            if (float(a) / float(F) < perc) continue;
            // T holds only the value 1, so the wanted centre is entry 1. The array belongs to the
            // caller and is freed once the index has been taken.
            vekVoxelArray *c = vekGeometricCentersFromLabelImage(T.get());
            const int p = vekGetVoxelIndex(T.get(), c->val[1]);
            vekDestroyVoxelArray(&c);
            // Inserting at the front matches the order of the returned set, in which later
            // components come first.
            if (mask->val[p] != 0) expected.insert(expected.begin(), p);
        }
        EXPECT_EQ(takeSet(vekMultiLabelCentroidSamplingOnMaskByArea(label.get(), mask.get(), perc)), expected) << perc;
    }
}

TEST(GreyObjectMapSampling, SamplesBothPartsWithTheirShares) {
    // Object where the map is high (a disk of 200), background elsewhere (values 0..49).
    const Image map = maskOf(64, 64, 1, [](int x, int y, int) { return (x - 40) * (x - 40) + (y - 30) * (y - 30) < 150; });
    // The new value depends on the old 0/1 value, so both are handled in one assignment. No voxel
    // gets a value from 50 to 199, which keeps the two parts clearly apart.
    for (int p = 0; p < map->n; p++) map->val[p] = map->val[p] ? 200 : p % 50;
    const Image mask = maskOf(64, 64, 1, [](int, int, int) { return true; });
    // The object part gets 0.25 of the 40 samples, 10, and the background the other 30. The level
    // 0.5 is relative to the maximum of 200, so it splits the map at 100.
    const Image grid(vekGrayObjMapGridSamplOnMaskByArea(map.get(), mask.get(), 40, 0.5f, 0.25f));
    int obj = 0, bkg = 0;
    for (int p = 0; p < grid->n; p++) {
        if (grid->val[p] == 0) continue;
        ASSERT_EQ(grid->val[p], 1);
        (map->val[p] >= 100 ? obj : bkg)++;
    }
    // The parts are sampled as multi-label samplers on their thresholds.
    const Image objPart(vekThreshold(map.get(), 100, 200, 1)), bkgPart(vekThreshold(map.get(), 0, 100, 1));
    // The counts are compared with those of the samplers themselves, not with 10 and 30, since
    // rounding and the closest reachable radius can shift them.
    EXPECT_EQ(obj, int(takeSet(vekMultiLabelGridSamplingOnMaskByArea(objPart.get(), mask.get(), 10)).size()));
    EXPECT_EQ(bkg, int(takeSet(vekMultiLabelGridSamplingOnMaskByArea(bkgPart.get(), mask.get(), 30)).size()));
    EXPECT_GT(obj, 0);
    EXPECT_GT(bkg, obj);

    const Image centr(vekGrayObjMapCentrSamplOnMaskByArea(map.get(), mask.get(), 30, 0.5f, 0.1f));
    std::vector<int> objSeeds;
    for (int p = 0; p < centr->n; p++) {
        if (centr->val[p] != 0 && map->val[p] >= 100) objSeeds.push_back(p);
    }
    // objSeeds is in index order and the set is not in general, but the object is a single disk
    // with one centre, so the order cannot matter.
    EXPECT_EQ(objSeeds, takeSet(vekMultiLabelCentroidSamplingOnMaskByArea(objPart.get(), mask.get(), 0.1f)));
    EXPECT_EQ(fatalOf([&] { vekGrayObjMapGridSamplOnMaskByArea(map.get(), nullptr, 4, 0.5f, 0.5f); }),
              "vekGrayObjMapGridSamplOnMaskByArea: Mask is NULL");
}

TEST(PatchCentres, GridOfCentresInsideTheDomain) {
    const auto centres = [](vekImageDomain d, int px, int py, int pz, int sx, int sy, int sz) {
        return take(vekGridSamplingForPatchExtraction(d, px, py, pz, sx, sy, sz));
    };
    const std::vector<int> c = centres({10, 10, 1, 0}, 3, 3, 3, 2, 2, 2);
    // A patch of 3 has a half of 1, so centres run 1, 3, 5, 7, 9 on each axis, 5 * 5 = 25 in all.
    // The first is 1 + 10 * 1 = 11 and the last 9 + 10 * 9 = 99. With a single slice, the z values
    // have no effect.
    ASSERT_EQ(c.size(), 25u);
    EXPECT_EQ(c[0], 11);
    EXPECT_EQ(c[1], 13);
    EXPECT_EQ(c[5], 31);
    EXPECT_EQ(c.back(), 99);
    // A volume: z from 1 to 4 by 3 with 3-voxel patches on 6 slices.
    const std::vector<int> v = centres({6, 5, 6, 0}, 5, 3, 3, 4, 2, 3);
    // Along x the half is 2 and the stride 4, so only x = 2 fits in 6 voxels; y takes 1 and 3. The
    // centres are listed with y changing before z.
    EXPECT_EQ(v, (std::vector<int>{2 + 6 * 1 + 30 * 1, 2 + 6 * 3 + 30 * 1, 2 + 6 * 1 + 30 * 4, 2 + 6 * 3 + 30 * 4}));
    // Patches of size 0 or 1 have no half to keep off the last voxel: every centre is a voxel.
    EXPECT_EQ(centres({5, 2, 1, 0}, 1, 0, 9, 2, 1, 0), (std::vector<int>{0, 2, 4, 5, 7, 9}));
    // No room for a patch along an axis: no centre.
    EXPECT_TRUE(centres({10, 3, 1, 0}, 3, 9, 1, 1, 1, 1).empty());
    // Half of 11 is 5, beyond the last of the 4 slices, so z alone leaves the result empty.
    EXPECT_TRUE(centres({10, 10, 4, 0}, 3, 3, 11, 1, 1, 1).empty());
    EXPECT_EQ(fatalOf([&] { centres({10, 10, 1, 0}, 3, 3, 3, 0, 2, 2); }),
              "vekGridSamplingForPatchExtraction: Invalid stride 0: at least 1 is needed");
    EXPECT_EQ(fatalOf([&] { centres({10, 10, 4, 0}, 3, 3, 3, 2, 2, -1); }),
              "vekGridSamplingForPatchExtraction: Invalid stride -1: at least 1 is needed");
    EXPECT_EQ(fatalOf([&] { centres({10, 10, 1, 0}, -3, 3, 3, 2, 2, 2); }),
              "vekGridSamplingForPatchExtraction: Invalid patch size -3");
}

TEST(BoxesAroundVoxels, CentredAndClippedToTheDomain) {
    const Image planar(vekCreateImage(10, 8, 1));
    vekIntArray *idx = vekCreateIntArray(3);
    idx->val[0] = 0;
    idx->val[1] = 5 + 10 * 4;
    idx->val[2] = 79;
    vekBoundingBoxArray *boxes = vekBoundingBoxesAroundVoxels(planar.get(), idx, 5);
    ASSERT_EQ(boxes->n, 3);
    const auto corners = [](vekBoundingBox b) {
        return std::vector<int>{b.begin.x, b.begin.y, b.begin.z, b.end.x, b.end.y, b.end.z};
    };
    // Size 5 reaches 2 voxels to each side and both corners are inclusive. At voxel (0, 0) the
    // negative side is cut off, leaving 0 to 2; on a planar image z stays 0.
    EXPECT_EQ(corners(boxes->val[0]), (std::vector<int>{0, 0, 0, 2, 2, 0}));
    EXPECT_EQ(corners(boxes->val[1]), (std::vector<int>{3, 2, 0, 7, 6, 0}));
    EXPECT_EQ(corners(boxes->val[2]), (std::vector<int>{7, 5, 0, 9, 7, 0}));
    // The same pointer receives the second array below, so the first must be freed before that.
    vekDestroyBoundingBoxArray(&boxes);
    const Image volume(vekCreateImage(6, 6, 6));
    idx->val[2] = 3 + 6 * 3 + 36 * 5;
    boxes = vekBoundingBoxesAroundVoxels(volume.get(), idx, 4);
    EXPECT_EQ(corners(boxes->val[0]), (std::vector<int>{0, 0, 0, 1, 1, 1}));
    // An even size cannot be centred: size 4 takes 2 voxels before the voxel and 1 after it, so 3
    // gives 1 to 4. Along z, 5 would give 3 to 6, which is clipped to 5.
    EXPECT_EQ(corners(boxes->val[2]), (std::vector<int>{1, 1, 3, 4, 4, 5}));
    vekDestroyBoundingBoxArray(&boxes);
    EXPECT_EQ(fatalOf([&] { vekBoundingBoxesAroundVoxels(volume.get(), idx, 0); }),
              "vekBoundingBoxesAroundVoxels: Invalid box size 0: at least 1 is needed");
    // The volume has 6 * 6 * 6 = 216 voxels, so this is the first index outside it.
    idx->val[1] = 216;
    EXPECT_EQ(fatalOf([&] { vekBoundingBoxesAroundVoxels(volume.get(), idx, 3); }),
              "vekBoundingBoxesAroundVoxels: Invalid element 216: outside [0, 216)");
    vekDestroyIntArray(&idx);
}

} // namespace grid_sampling
