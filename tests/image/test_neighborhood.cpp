// White-box tests of the neighbour walk shared by the voxel loops and the forest operators.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "image/detail/neighborhood.hpp"
#include "image_helpers.hpp"
#include "vek_test.hpp"

namespace neighborhoods {

using namespace vek::detail;
using namespace vek::test;

namespace {

using Steps = std::vector<std::pair<int, int>>; // (neighbour, displacement index)

} // namespace

TEST(Neighborhood, EveryWayToWalkGivesTheRelationsNeighboursInStoredOrder) {
    // Each voxel of small domains, under relations with one-sided and too-long displacements, a
    // first displacement that is not the origin, and a volume's relation over a plane; both origin
    // choices. The reference is the coordinate test written out; a displacement as long as the
    // domain along an axis is no step in it.
    struct Row {
        int xs, ys, zs;
        vekAdjRel *A;
    };
    AdjRelHolder circle(vekCircular(1.5f)), sphere(vekSpheric(1.8f));
    // The origin comes last here, so Origin::kSkip drops the entry stored at index 0, {1, 0, 0},
    // and {0, 0, 0} is still walked as an ordinary step. This separates "skip the first entry"
    // from "skip the zero displacement".
    AdjRelHolder skew(relationOf({{1, 0, 0}, {2, 0, 0}, {-1, 1, 0}, {0, -3, 0}, {40, 0, 0}, {0, 0, 0}}));
    // The flat and narrow domains make whole axes too long: on 6 x 5 x 1 the sphere's steps with
    // dz of 1 or -1 drop out, on 1 x 3 x 2 those along x do, and on 1 x 1 x 1 nothing is left once
    // the origin is skipped.
    const Row rows[] = {{7, 6, 1, circle.get()}, {9, 5, 1, skew.get()}, {5, 4, 6, sphere.get()},
                        {6, 5, 1, sphere.get()}, {1, 3, 2, sphere.get()}, {1, 1, 1, circle.get()}};
    for (const Row &row : rows) {
        for (Origin origin : {Origin::kSkip, Origin::kVisit}) {
            SCOPED_TRACE(::testing::Message() << row.xs << "x" << row.ys << "x" << row.zs << " origin "
                                              << (origin == Origin::kVisit));
            ImageHolder img(vekCreateImage(row.xs, row.ys, row.zs));
            const vekAdjRel *A = row.A;
            const Neighborhood nb = neighborhoodOf(A, img.get(), "test", origin);
            std::vector<Steps> expected(static_cast<std::size_t>(img->n));
            // Counts, for each voxel, the steps that fit the domain but fall outside it from that
            // voxel. Steps as long as an axis are counted neither here nor in expected, because
            // the walk is not expected to report them at all.
            std::vector<int> leaving(static_cast<std::size_t>(img->n), 0);
            for (int p = 0; p < img->n; p++) {
                const vekVoxel u = vekGetVoxelCoord(img.get(), p);
                for (int i = origin == Origin::kVisit ? 0 : 1; i < A->n; i++) {
                    // Such a step can land from no voxel: in the 9-wide domain {40, 0, 0} would
                    // need x + 40 to stay below 9.
                    const bool tooLong =
                        std::abs(A->dx[i]) >= row.xs || std::abs(A->dy[i]) >= row.ys || std::abs(A->dz[i]) >= row.zs;
                    if (tooLong) continue;
                    const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
                    if (vekValidVoxel(img.get(), v)) {
                        expected[p].emplace_back(vekGetVoxelIndex(img.get(), v), i);
                    } else {
                        leaving[p]++;
                    }
                }
            }
            // Over every voxel, serial and in parallel; and from each voxel on its own.
            for (bool parallel : {false, true}) {
                // One slot per voxel lets the parallel walk write without locks, as a callback
                // touches only the slots of its own p. The flags in interior are int and not bool
                // because a std::vector<bool> packs neighbours into shared bytes, which threads
                // would then race on.
                std::vector<Steps> got(static_cast<std::size_t>(img->n));
                std::vector<int> interior(static_cast<std::size_t>(img->n), -1);
                std::vector<std::vector<int>> decided(static_cast<std::size_t>(img->n));
                nb.forEachVoxel(parallel, [&](int p, const auto &around) {
                    EXPECT_EQ(around.voxel(), p);
                    // The argument's type tells which path is running: kChecked is a compile-time
                    // constant of that type, so the generic lambda is instantiated once per walker
                    // type. std::decay_t strips the const reference before the member is looked
                    // up.
                    interior[p] = !std::decay_t<decltype(around)>::kChecked;
                    around.forEach([&](int q, int i) { got[p].emplace_back(q, i); });
                    // A predicate that is false throughout keeps anyOf from stopping early, so
                    // decided ends up with the full list of neighbours asked about.
                    EXPECT_FALSE(around.anyOf([&](int q) {
                        decided[p].push_back(q);
                        return false;
                    }));
                });
                for (int p = 0; p < img->n; p++) {
                    ASSERT_EQ(got[p], expected[p]) << "voxel " << p;
                    ASSERT_EQ(decided[p].size(), expected[p].size()) << "voxel " << p;
                    // The unchecked path is taken only where no displacement leaves the domain.
                    if (interior[p] == 1) {
                        // The implication runs one way only. A voxel that no step leaves may still
                        // be given the checked walk, which costs time but not correctness.
                        EXPECT_EQ(leaving[p], 0) << "voxel " << p;
                    }
                }
            }
            // The voxels a stride keeps (coordinates 0, s, 2s, ...), numbered in raster order, with
            // the same walks.
            for (int s : {1, 2, 3}) {
                // Division rounded up, since coordinate 0 is kept on every axis: 7 voxels at
                // stride 3 give (7 + 2) / 3 = 3 samples, at 0, 3 and 6.
                const int w = (row.xs + s - 1) / s, h = (row.ys + s - 1) / s, d = (row.zs + s - 1) / s;
                std::vector<Steps> got(static_cast<std::size_t>(w * h * d));
                // Starts at -1, which is no voxel index, so a sample that the walk misses fails
                // the comparison below.
                std::vector<int> kept(got.size(), -1);
                nb.forEachSample(s, w, h, d, true, [&](std::int64_t k, int p, const auto &around) {
                    EXPECT_EQ(around.voxel(), p);
                    kept[static_cast<std::size_t>(k)] = p;
                    around.forEach([&](int q, int i) { got[static_cast<std::size_t>(k)].emplace_back(q, i); });
                });
                for (int k = 0; k < w * h * d; k++) {
                    // The operators group from the left, so k % w * s is (k % w) * s. On 7 x 6 x 1
                    // at stride 2, w is 4 and h is 3: sample 5 gives x = 1 * 2 = 2 and y = 1 * 2 =
                    // 2, hence voxel 2 + 2 * 7 = 16.
                    const int x = k % w * s, y = k / w % h * s, z = k / (w * h) * s;
                    const int p = x + y * row.xs + z * row.xs * row.ys;
                    ASSERT_EQ(kept[k], p) << "stride " << s << " sample " << k;
                    EXPECT_EQ(got[k], expected[p]) << "stride " << s << " sample " << k;
                }
            }
            for (int p = 0; p < img->n; p++) {
                Steps got;
                nb.forEach(p, [&](int q, int i) { got.emplace_back(q, i); });
                ASSERT_EQ(got, expected[p]) << "voxel " << p;
                Steps walked;
                nb.around(p, [&](const auto &around) {
                    EXPECT_EQ(around.voxel(), p);
                    around.forEach([&](int q, int i) { walked.emplace_back(q, i); });
                });
                EXPECT_EQ(walked, expected[p]) << "voxel " << p;
                const vekVoxel u = vekGetVoxelCoord(img.get(), p);
                for (auto [q, i] : got) {
                    // The i passed to the callback is the position in the relation as stored, and
                    // displacement takes that same number, not the position among the walked
                    // steps.
                    const vekVoxel d = nb.displacement(i), v = vekGetVoxelCoord(img.get(), q);
                    EXPECT_EQ(v.x - u.x, d.x);
                    EXPECT_EQ(v.y - u.y, d.y);
                    EXPECT_EQ(v.z - u.z, d.z);
                }
                const vekVoxel w = nb.voxel(p);
                EXPECT_TRUE(w.x == u.x && w.y == u.y && w.z == u.z) << "voxel " << p;
                // anyOf asks about the same neighbours in the same order, and about each walked
                // displacement that leaves the domain here.
                int outside = 0;
                std::vector<int> decided, neighbours;
                for (auto [q, i] : expected[p]) neighbours.push_back(q);
                const auto record = [&](int q) {
                    decided.push_back(q);
                    return false;
                };
                const auto leaves = [&] {
                    outside++;
                    return false;
                };
                // Both callbacks answer false, so the walk runs to its end and each step ends up
                // in exactly one of them. How the two kinds interleave is not compared.
                EXPECT_FALSE(nb.anyOf(p, record, leaves));
                EXPECT_EQ(outside, leaving[p]) << "voxel " << p;
                EXPECT_EQ(decided, neighbours) << "voxel " << p;
                // A voxel may have no neighbour at all, as in the 1 x 1 x 1 domain with the origin
                // skipped, and expected[p][0] would then not exist.
                if (!expected[p].empty()) {
                    int asked = 0;
                    const auto first = [&](int q) {
                        asked++;
                        return q == expected[p][0].first;
                    };
                    // The first neighbour already answers true, so a count of 1 proves that the
                    // walk stops there. Steps leaving the domain before it answer false and must
                    // not end the walk.
                    EXPECT_TRUE(nb.anyOf(p, first, [] { return false; }));
                    EXPECT_EQ(asked, 1);
                }
            }
        }
    }
}

TEST(Neighborhood, RowsCoverTheDomainAndTheirSpansLieInTheInterior) {
    // Row kernels sweep [x0, x1) with plain offsets: every walked displacement must land from there,
    // and the rows must cover every voxel once, also when shared among threads.
    AdjRelHolder A(relationOf({{0, 0, 0}, {-2, 0, 0}, {1, -1, 0}, {0, 2, 1}, {3, 1, -1}}));
    // At 40 wide, x - 2 >= 0 and x + 3 <= 39 allow at most x from 2 to 36. With two planes, {0, 2,
    // 1} needs z = 0 and {3, 1, -1} needs z = 1, so in 200 x 180 x 2 no voxel suits both and only
    // the coverage of rows is exercised.
    for (auto [xs, ys, zs] : {std::array<int, 3>{40, 30, 5}, {3, 4, 2}, {200, 180, 2}}) {
        ImageHolder img(vekCreateImage(xs, ys, zs));
        const Neighborhood nb = neighborhoodOf(A.get(), img.get(), "test");
        std::vector<int> seen(static_cast<std::size_t>(img->n), 0);
        nb.forEachRow(true, [&](int base, int y, int z, int x0, int x1) {
            EXPECT_EQ(base, vekGetVoxelIndex(img.get(), vekVoxel{0, y, z, 0}));
            // Marks the whole row and not just [x0, x1), because the callback is responsible for
            // the voxels outside the span as well.
            for (int x = 0; x < xs; x++) seen[base + x]++;
            for (int x = x0; x < x1; x++) {
                for (int k = 0; k < nb.size(); k++) {
                    // k numbers the walked steps, while i is the entry's position in A. They
                    // differ once a step is dropped, as {3, 1, -1} is on the 3-wide domain.
                    const int i = nb.index(k);
                    const vekVoxel v{x + A->dx[i], y + A->dy[i], z + A->dz[i], 0};
                    ASSERT_TRUE(vekValidVoxel(img.get(), v)) << x << "," << y << "," << z << " step " << i;
                    EXPECT_EQ(base + x + nb.offset(k), vekGetVoxelIndex(img.get(), v));
                }
            }
        });
        for (int p = 0; p < img->n; p++) ASSERT_EQ(seen[p], 1) << "voxel " << p;
    }
}

TEST(Neighborhood, SampleRowSpansAreExactlyTheSamplesWhereEveryStepLands) {
    // A strided row kernel takes [i0, i1) with plain offsets and the rest through the checked walk:
    // the span must hold every sample whose displacements all land, and no other.
    AdjRelHolder A(relationOf({{0, 0, 0}, {-2, 0, 0}, {1, -1, 0}, {0, 2, 1}, {3, 1, -1}}));
    for (auto [xs, ys, zs] : {std::array<int, 3>{40, 30, 5}, {3, 4, 2}, {23, 17, 4}}) {
        ImageHolder img(vekCreateImage(xs, ys, zs));
        const Neighborhood nb = neighborhoodOf(A.get(), img.get(), "test");
        // The reference answer by coordinates: true only when all the walked steps from this voxel
        // stay inside.
        const auto lands = [&](int x, int y, int z) {
            for (int k = 0; k < nb.size(); k++) {
                const int i = nb.index(k);
                if (!vekValidVoxel(img.get(), vekVoxel{x + A->dx[i], y + A->dy[i], z + A->dz[i], 0})) return false;
            }
            return true;
        };
        for (int s : {1, 2, 3, 4}) {
            const int w = (xs + s - 1) / s, h = (ys + s - 1) / s, d = (zs + s - 1) / s;
            std::vector<int> seen(static_cast<std::size_t>(h * d), 0);
            nb.forEachSampleRow(s, w, h, d, true, [&](std::int64_t r, int base, int y, int z, int i0, int i1) {
                seen[static_cast<std::size_t>(r)]++;
                EXPECT_EQ(y, static_cast<int>(r % h) * s);
                EXPECT_EQ(z, static_cast<int>(r / h) * s);
                EXPECT_EQ(base, vekGetVoxelIndex(img.get(), vekVoxel{0, y, z, 0}));
                for (int i = 0; i < w; i++) {
                    // An equality in both directions, so a span that is merely short fails too. On
                    // 23 x 17 x 4 at stride 2, row y = 2, z = 2 needs x from 2 to 19, which is
                    // samples 1 to 9, so i0 = 1 and i1 = 10.
                    EXPECT_EQ(i >= i0 && i < i1, lands(i * s, y, z))
                        << "stride " << s << " sample " << i << " of row " << y << "," << z;
                }
            });
            for (int r = 0; r < h * d; r++) ASSERT_EQ(seen[static_cast<std::size_t>(r)], 1) << "stride " << s;
        }
    }
}

TEST(Neighborhood, FastDivisionIsExact) {
    std::mt19937 rng(7);
    for (std::uint32_t d : {1u, 2u, 3u, 7u, 640u, 641u * 479u, 65536u, 2147483647u}) {
        const FastDivider div(d);
        // The quotient changes at multiples of d, so an inexact reciprocal would show first at d -
        // 1 (quotient 0) and d (quotient 1).
        for (std::uint32_t a : {0u, d - 1, d, d + 1, 2147483647u}) EXPECT_EQ(div(a), a / d) << a << "/" << d;
        for (int t = 0; t < 2000; t++) {
            // The mask keeps dividends in 0 to 2147483647, the range of a non-negative int. The
            // fixed seed makes a failure repeatable.
            const std::uint32_t a = rng() & 0x7fffffffu;
            ASSERT_EQ(div(a), a / d) << a << "/" << d;
        }
    }
}

} // namespace neighborhoods
