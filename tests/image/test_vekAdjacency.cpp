/*
 * Pins down the displacement lists that the adjacency constructors return, entry by entry where
 * the order matters, and then the operations that take or produce such lists, from copies and
 * shells to files and side pixels. Relations are owned by AdjRelHolder and flattened by listOf, so
 * that they can be compared with literal tables. Refusals go through fatalOf, which hands back the
 * message as a string to compare. The file tests write to a path private to the process, and the
 * jitter test reseeds the generator and replays its draws, which makes the order of the draws part
 * of what is checked.
 */
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "image/detail/checks.hpp"
#include "image/image_helpers.hpp"
#include "vekKernel.h"
#include "vekAdjacency.h"
#include "vekCommon.h"
#include "vek_test.hpp"

namespace adjacency {

using vek::test::fatalOf;

using vek::test::AdjRelHolder;

namespace {

using Disps = std::vector<std::vector<int>>; // each entry (dx, dy) or (dx, dy, dz)

// The displacements of A with as many components as the expectation lists.
Disps listOf(const vekAdjRel *A, std::size_t dims) {
    Disps out;
    for (int i = 0; i < A->n; i++) {
        std::vector<int> d{A->dx[i], A->dy[i], A->dz[i], A->dt[i]};
        // Cuts the vector to the first dims components, so a 2D table can be written as pairs.
        // What is cut off is not compared here, and the caller has to check it separately.
        d.resize(dims);
        out.push_back(d);
    }
    return out;
}

// The process id keeps test processes running at the same time apart. Within one process the same
// name gives the same path, so a test can rewrite its file.
std::string tempPath(const char *name) {
    return std::string(::testing::TempDir()) + "vek_adj_" + std::to_string(getpid()) + "_" + name;
}

// Gives -1 when the file cannot be examined, which the binary test uses to show that nothing was
// created.
long fileSize(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Writes the ints in the machine's own byte order with no header. An empty list still creates the
// file, with length zero, and skips the write because data() may then be null.
void writeBytes(const std::string &path, const std::vector<int> &words) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!words.empty()) std::fwrite(words.data(), sizeof(int), words.size(), f);
    std::fclose(f);
}

void writeText(const std::string &path, const char *text) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
}

} // namespace

// Every order that the forest operators' tie-breaking depends on, exactly as documented.
TEST(AdjRel, ConstructorOrders) {
    // The float nearest to the square root of 2 lies slightly below it, so its square falls short
    // of 2. The tables below still expect the diagonals at that radius, and likewise the cube
    // corners for the root of 3.
    const float sqrt2 = std::sqrt(2.0f), sqrt3 = std::sqrt(3.0f);
    // The lists cannot be rebuilt by sorting on distance, since entries at equal distance come in
    // an order that depends on the radius: Circular(1.5) has (0, -1) before (0, 1), Circular(2)
    // the reverse. Change an expected list only if the forest operators' tie-breaking is meant to
    // change.
    struct Case {
        const char *name;
        std::function<vekAdjRel *()> make;
        Disps expected;
    } cases[] = {
        {"Circular(1)", [] { return vekCircular(1.0f); }, {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}}},
        {"Circular(1.5)",
         [] { return vekCircular(1.5f); },
         {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, 1}, {1, -1}, {-1, -1}, {1, 1}}},
        {"Circular(sqrt2)",
         [&] { return vekCircular(sqrt2); },
         {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, 1}, {1, -1}, {-1, -1}, {1, 1}}},
        {"Circular(2)",
         [] { return vekCircular(2.0f); },
         {{0, 0}, {-1, 0}, {1, 0}, {0, 1}, {0, -1}, {-1, -1}, {-1, 1}, {1, 1}, {1, -1}, {0, -2}, {2, 0}, {-2, 0},
          {0, 2}}},
        {"Circular(3)",
         [] { return vekCircular(3.0f); },
         {{0, 0},  {-1, 0},  {1, 0},  {0, -1}, {0, 1},   {1, -1},  {-1, 1},  {-1, -1}, {1, 1},  {-2, 0},
          {0, -2}, {0, 2},   {2, 0},  {2, -1}, {-2, -1}, {-2, 1},  {2, 1},   {1, -2},  {-1, 2}, {1, 2},
          {-1, -2}, {-2, -2}, {2, -2}, {2, 2},  {-2, 2},  {0, -3},  {-3, 0},  {3, 0},   {0, 3}}},
        {"Spheric(1)",
         [] { return vekSpheric(1.0f); },
         {{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}},
        {"Spheric(1.5)",
         [] { return vekSpheric(1.5f); },
         {{0, 0, 0},  {-1, 0, 0},  {1, 0, 0},  {0, -1, 0}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0},
          {-1, 0, -1}, {1, 1, 0},  {1, -1, 0}, {0, -1, 1}, {0, 1, -1}, {-1, 0, 1}, {-1, -1, 0},
          {1, 0, -1}, {-1, 1, 0}, {1, 0, 1},  {0, -1, -1}, {0, 1, 1}}},
        {"Spheric(sqrt3)",
         [&] { return vekSpheric(sqrt3); },
         {{0, 0, 0},   {-1, 0, 0},  {1, 0, 0},   {0, 0, -1},  {0, -1, 0},  {0, 0, 1},   {0, 1, 0},
          {0, -1, -1}, {1, 1, 0},   {0, 1, -1},  {1, 0, -1},  {0, 1, 1},   {-1, -1, 0}, {1, -1, 0},
          {0, -1, 1},  {-1, 0, -1}, {-1, 0, 1},  {-1, 1, 0},  {1, 0, 1},   {-1, -1, 1}, {-1, -1, -1},
          {1, -1, 1},  {-1, 1, 1},  {-1, 1, -1}, {1, -1, -1}, {1, 1, -1},  {1, 1, 1}}},
        {"ClockCircular(1)",
         [] { return vekClockCircular(1.0f); },
         {{0, 0}, {-1, 0}, {0, -1}, {1, 0}, {0, 1}}},
        {"ClockCircular(1.5)",
         [] { return vekClockCircular(1.5f); },
         {{0, 0}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}}},
        {"ClockCircular(2)",
         [] { return vekClockCircular(2.0f); },
         {{0, 0}, {-1, 0}, {-2, 0}, {-1, -1}, {0, -1}, {0, -2}, {1, -1}, {1, 0}, {2, 0}, {1, 1}, {0, 1}, {0, 2},
          {-1, 1}}},
        {"Hemispheric(1,z,+1)",
         [] { return vekHemispheric(1.0f, 'z', 1); },
         {{0, 0, 0}, {0, -1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"Hemispheric(1,x,-1)",
         [] { return vekHemispheric(1.0f, 'x', -1); },
         {{0, 0, 0}, {0, 0, -1}, {0, -1, 0}, {-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"Rectangular(3,3)",
         [] { return vekRectangular(3, 3); },
         {{0, 0}, {-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}},
        {"Rectangular(1,1)", [] { return vekRectangular(1, 1); }, {{0, 0}}},
        {"Cross(3,3)", [] { return vekCross(3, 3); }, {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}}},
        {"Cross(5,3)",
         [] { return vekCross(5, 3); },
         {{0, 0}, {-2, 0}, {-1, 0}, {1, 0}, {2, 0}, {0, -1}, {0, 1}}},
        {"RectangularWithDilation(3,3,2,1)",
         [] { return vekRectangularWithDilation(3, 3, 2, 1); },
         {{0, 0}, {-2, -1}, {0, -1}, {2, -1}, {-2, 0}, {2, 0}, {-2, 1}, {0, 1}, {2, 1}}},
        {"RectangularWithDilationForConv(3,3,2,2)",
         [] { return vekRectangularWithDilationForConv(3, 3, 2, 2); },
         {{-2, -2}, {0, -2}, {2, -2}, {-2, 0}, {0, 0}, {2, 0}, {-2, 2}, {0, 2}, {2, 2}}},
        {"SphericEdges(1)", [] { return vekSphericEdges(1.0f); }, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"CircularEdges(1)", [] { return vekCircularEdges(1.0f); }, {{-1, 0}, {1, 0}, {0, -1}, {0, 1}}},
        {"CircularEdges(sqrt2)",
         [&] { return vekCircularEdges(sqrt2); },
         {{-1, 1}, {1, -1}, {-1, -1}, {1, 1}}},
        {"CircularEdges(1.5)", [] { return vekCircularEdges(1.5f); }, {}},
        {"Spheric(0.5)", [] { return vekSpheric(0.5f); }, {{0, 0, 0}}},
        {"Circular(0)", [] { return vekCircular(0.0f); }, {{0, 0}}},
        {"Spheric(-2)", [] { return vekSpheric(-2.0f); }, {}},
    };
    for (const Case &c : cases) {
        AdjRelHolder A(c.make());
        // The width of the first entry decides whether pairs or triples are compared. An empty
        // expectation has no first entry, and any width will do for it.
        const std::size_t dims = c.expected.empty() ? 3 : c.expected[0].size();
        EXPECT_EQ(listOf(A.get(), dims), c.expected) << c.name;
        for (int i = 0; i < A->n; i++) {
            EXPECT_EQ(A->dt[i], 0) << c.name;
            // Pairs leave the z component out of the comparison above, so it is checked to be zero
            // here.
            if (dims == 2) {
                EXPECT_EQ(A->dz[i], 0) << c.name;
            }
        }
    }
}

TEST(AdjRel, BoxesAndFourDimensionalBallsHaveTheirSizesAndOriginFirst) {
    // Sides are halved and taken both ways, so an even side counts as the next odd one: 4 x 2
    // spans -2 to 2 by -1 to 1, which is 5 * 3 = 15. The unit 4D ball has 1 + 8 = 9 entries, and
    // either half in t drops one of them. The 10 of SphericEdges(1.5) are the origin and half of
    // the other 18 in Spheric(1.5).
    struct Case {
        const char *name;
        std::function<vekAdjRel *()> make;
        int n;
    } cases[] = {
        {"Rectangular(4,4)", [] { return vekRectangular(4, 4); }, 25},
        {"Rectangular(4,2)", [] { return vekRectangular(4, 2); }, 15},
        {"Cuboid(2,2,2)", [] { return vekCuboid(2, 2, 2); }, 27},
        {"HyperCuboid(3,3,3,3)", [] { return vekHyperCuboid(3, 3, 3, 3); }, 81},
        {"CuboidWithDilation(3,3,3,1,2,3)", [] { return vekCuboidWithDilation(3, 3, 3, 1, 2, 3); }, 27},
        {"HyperSpheric(1)", [] { return vekHyperSpheric(1.0f); }, 9},
        {"SemiHyperSpheric(1,true)", [] { return vekSemiHyperSpheric(1.0f, true); }, 8},
        {"SemiHyperSpheric(1,false)", [] { return vekSemiHyperSpheric(1.0f, false); }, 8},
        {"SphericEdges(1.5)", [] { return vekSphericEdges(1.5f); }, 10},
    };
    for (const Case &c : cases) {
        AdjRelHolder A(c.make());
        // Stops the test on a wrong count, so an empty relation is not read at index 0 just below.
        ASSERT_EQ(A->n, c.n) << c.name;
        EXPECT_TRUE(A->dx[0] == 0 && A->dy[0] == 0 && A->dz[0] == 0 && A->dt[0] == 0) << c.name;
    }
    AdjRelHolder P(vekSemiHyperSpheric(1.0f, true));
    for (int i = 0; i < P->n; i++) EXPECT_GE(P->dt[i], 0);
    AdjRelHolder C(vekCuboidWithDilationForConv(3, 3, 3, 1, 1, 2));
    // The ForConv variants keep plain raster order with x fastest and do not move the origin to
    // the front. The list opens at the lowest corner, with z at -2 from its dilation, and the
    // origin sits in the middle, at 13 of 27.
    EXPECT_EQ(listOf(C.get(), 3).front(), (std::vector<int>{-1, -1, -2}));
    EXPECT_EQ(listOf(C.get(), 3)[13], (std::vector<int>{0, 0, 0}));
}

TEST(AdjRel, DilationRateBelowOneIsFatalUnderEachName) {
    // One bad axis is enough for a refusal, whichever it is, while a rate of 1 on the others is
    // accepted.
    EXPECT_EQ(fatalOf([] { vekRectangularWithDilation(3, 3, 0, 1); }),
              "vekRectangularWithDilation: Dilation rates must be greater than 1");
    EXPECT_EQ(fatalOf([] { vekCuboidWithDilation(3, 3, 3, 1, 1, -1); }),
              "vekCuboidWithDilation: Dilation rates must be greater than 1");
    EXPECT_EQ(fatalOf([] { vekRectangularWithDilationForConv(3, 3, 1, 0); }),
              "vekRectangularWithDilationForConv: Dilation rates must be greater than 1");
    EXPECT_EQ(fatalOf([] { vekCuboidWithDilationForConv(3, 3, 3, 0, 1, 1); }),
              "vekCuboidWithDilationForConv: Dilation rates must be greater than 1");
}

// Radii and sizes whose relation cannot exist are refused before the grid is scanned (a disk of
// radius 1e5 scans 4e10 candidates, minutes of work): a relation counts its displacements in an
// int, the refusal takes the grid's box, and a radius must be a number. Each constructor reports
// under its own name; the kernels report the relation they ask for.
TEST(AdjRel, RadiiAndSizesNoRelationCanHoldAreRefusedBeforeTheScan) {
    const std::string beyond = "The relation would span ";
    const std::string held = " displacements, more than the 2147483647 a relation can hold";
    // The counts are those of the scanned box, not of the ball inside it. Radius 1e5 gives 200001
    // squared = 40000400001. A hemisphere along z halves one axis, 10001 * 10001 * 5001 =
    // 500200025001, while axis 'w' keeps the full cube. A cross counts its arms, 2 * 2147483647 -
    // 1. For the dilated box, half of side 5 times the rate is 2 * 1073741824 = 2147483648, one
    // past the largest int.
    const struct {
        std::function<void()> make;
        std::string expected;
    } cases[] = {
        {[] { vekCircular(1e5f); }, "vekCircular: " + beyond + "40000400001" + held},
        {[] { vekCircular(30000.0f); }, "vekCircular: " + beyond + "3600120001" + held},
        {[] { vekSpheric(5000.0f); }, "vekSpheric: " + beyond + "1000300030001" + held},
        {[] { vekHyperSpheric(200.0f); }, "vekHyperSpheric: " + beyond + "25856961601" + held},
        {[] { vekSemiHyperSpheric(200.0f, false); }, "vekSemiHyperSpheric: " + beyond + "25856961601" + held},
        {[] { vekHemispheric(5000.0f, 'z', 1); }, "vekHemispheric: " + beyond + "500200025001" + held},
        {[] { vekHemispheric(5000.0f, 'w', 1); }, "vekHemispheric: " + beyond + "1000300030001" + held},
        {[] { vekClockCircular(1e5f); }, "vekClockCircular: " + beyond + "40000400001" + held},
        {[] { vekSphericEdges(5000.0f); }, "vekSphericEdges: " + beyond + "1000300030001" + held},
        {[] { vekCircularEdges(1e5f); }, "vekCircularEdges: " + beyond + "40000400001" + held},
        {[] { vekGaussianKernel2D(1e5f, 1.0f); }, "vekCircular: " + beyond + "40000400001" + held},
        {[] { vekGaussianKernel(5000.0f, 1.0f); }, "vekSpheric: " + beyond + "1000300030001" + held},
        {[] { vekRectangular(100000, 100000); }, "vekRectangular: " + beyond + "10000200001" + held},
        {[] { vekCuboid(2000, 2000, 2000); }, "vekCuboid: " + beyond + "8012006001" + held},
        {[] { vekHyperCuboid(300, 300, 300, 300); }, "vekHyperCuboid: " + beyond + "8208541201" + held},
        {[] { vekCross(2147483647, 2147483647); }, "vekCross: " + beyond + "4294967293" + held},
        {[] { vekRectangularWithDilation(5, 5, 1073741824, 1); },
         "vekRectangularWithDilation: A box of side 5 with dilation 1073741824 reaches beyond the int range"},
        {[] { vekCuboidWithDilationForConv(3, 3, 2147483647, 1, 1, 3); },
         "vekCuboidWithDilationForConv: A box of side 2147483647 with dilation 3 reaches beyond the int range"},
    };
    for (const auto &c : cases) EXPECT_EQ(fatalOf(c.make), c.expected);

    // Paired by position with names below, so an entry added or moved here needs the same change
    // there.
    const std::function<void(float)> radial[] = {
        [](float r) { vekCircular(r); },          [](float r) { vekSpheric(r); },
        [](float r) { vekHyperSpheric(r); },      [](float r) { vekSemiHyperSpheric(r, true); },
        [](float r) { vekHemispheric(r, 'x', -1); }, [](float r) { vekClockCircular(r); },
        [](float r) { vekSphericEdges(r); },      [](float r) { vekCircularEdges(r); },
    };
    const char *names[] = {"vekCircular",     "vekSpheric",      "vekHyperSpheric", "vekSemiHyperSpheric",
                           "vekHemispheric",  "vekClockCircular", "vekSphericEdges", "vekCircularEdges"};
    const struct {
        float r;
        const char *text;
    } nonFinite[] = {{std::nanf(""), "nan"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
    for (std::size_t k = 0; k < std::size(radial); k++) {
        for (const auto &v : nonFinite) {
            // Negative infinity is refused as well, although any finite negative radius is
            // accepted and gives an empty relation. The finiteness test therefore has to come
            // before a shortcut for negative radii.
            EXPECT_EQ(fatalOf([&] { radial[k](v.r); }),
                      std::string(names[k]) + ": Radius " + v.text + " is not a finite number");
        }
    }
    AdjRelHolder A(vekCircular(1.0f));
    EXPECT_EQ(fatalOf([&] { vekRightSide(A.get(), std::nanf("")); }),
              "vekRightSide: Radius nan is not a finite number");
    // 1e10 is exactly representable as a float, which is why the message can be compared digit for
    // digit.
    EXPECT_EQ(fatalOf([&] { vekLeftSide(A.get(), 1e10f); }),
              "vekLeftSide: Side pixels at radius 10000000000.000000 reach beyond the int range");

    // A radius far below -1 is an empty relation, as -1 is; a disk of radius 1e4 (3e8 displacements)
    // is a relation still, and is not refused.
    AdjRelHolder none(vekCircular(-1e30f));
    EXPECT_EQ(none->n, 0);
    // Calls the radius check by itself, since building the disk would allocate hundreds of
    // millions of entries. Its box has 20001 * 20001 = 400040001 candidates, well inside the int
    // limit.
    EXPECT_EQ(fatalOf([] { vek::detail::requireBallRadius(1e4f, 2, "test"); }), "");
}

TEST(AdjRel, CopyDestroyAndQueries) {
    AdjRelHolder A(vekHyperCuboid(3, 1, 1, 3));
    AdjRelHolder C(vekCopyAdjacency(A.get()));
    EXPECT_EQ(listOf(C.get(), 4), listOf(A.get(), 4));
    // Preset to -1, a value no maximum shift takes, so an output left unwritten would be noticed.
    // The box spans x and t only, and t has no output of its own, hence 1, 0, 0.
    int bx = -1, by = -1, bz = -1;
    vekMaxAdjShifts(A.get(), &bx, &by, &bz);
    EXPECT_EQ(std::vector<int>({bx, by, bz}), std::vector<int>({1, 0, 0}));
    AdjRelHolder S(vekSpheric(1.0f)), D(vekCircular(3.0f)), E(vekCreateAdjRel(0));
    EXPECT_TRUE(vekIsAdjRel3D(S.get()));
    EXPECT_FALSE(vekIsAdjRel3D(D.get()));
    // With no displacements the outputs must still be written, as zeros, over the values left by
    // the earlier call.
    vekMaxAdjShifts(E.get(), &bx, &by, &bz);
    EXPECT_EQ(std::vector<int>({bx, by, bz}), std::vector<int>({0, 0, 0}));
    // The last entry of this box is (1, 0, 0, 1), so the voxel moves in both x and t, from 5 to 6.
    vekVoxel v = vekGetAdjacentVoxel(A.get(), vekVoxel{5, 5, 5, 5}, A->n - 1);
    EXPECT_EQ(std::vector<int>({v.x, v.y, v.z, v.t}), std::vector<int>({6, 5, 5, 6}));

    // A zero-filled relation has a count of 0 and null arrays, as one abandoned halfway through
    // construction would. Destroying it must cope with that and null the caller's pointer, which
    // makes the repeated call below harmless.
    vekAdjRel *zeroed = static_cast<vekAdjRel *>(std::calloc(1, sizeof(vekAdjRel)));
    vekDestroyAdjRel(&zeroed);
    EXPECT_EQ(zeroed, nullptr);
    vekDestroyAdjRel(&zeroed);
    vekDestroyAdjRel(nullptr);
}

TEST(AdjRel, SideRelations) {
    AdjRelHolder A(vekCircular(1.0f));
    AdjRelHolder R(vekRightSide(A.get(), 1.0f)), L(vekLeftSide(A.get(), 1.0f));
    // Arcs (0,0) (-1,0) (1,0) (0,-1) (0,1): the right of a step to the right is below it on screen.
    EXPECT_EQ(listOf(R.get(), 3), (Disps{{0, 0, 0}, {0, -1, 0}, {0, 1, 0}, {1, 0, 0}, {-1, 0, 0}}));
    // Entry i of a side relation belongs to entry i of A, so the order must survive. Here each
    // left entry is the right one negated: the step (1, 0) at index 2 has (0, 1) on its right and
    // (0, -1) on its left.
    EXPECT_EQ(listOf(L.get(), 3), (Disps{{0, 0, 0}, {0, 1, 0}, {0, -1, 0}, {-1, 0, 0}, {1, 0, 0}}));
    AdjRelHolder S(vekSpheric(1.0f));
    EXPECT_EQ(fatalOf([&] { vekRightSide(S.get(), 1.0f); }), "vekRightSide: It must be a 2D adjacency relation");
    EXPECT_EQ(fatalOf([&] { vekLeftSide(S.get(), 1.0f); }), "vekLeftSide: It must be a 2D adjacency relation");
}

TEST(AdjRel, ShellKeepsOrderAndPutsOriginFirst) {
    AdjRelHolder A(vekCircular(2.0f));
    // The bounds include distance 2 itself: four diagonals at about 1.41 and four axis steps at 2
    // make up the ring, in the order they have in A. The unit steps fall below 1.2.
    AdjRelHolder ring(vekExtractAdjacencyShell(A.get(), 1.2, 2.0, false));
    EXPECT_EQ(listOf(ring.get(), 2), (Disps{{-1, -1}, {-1, 1}, {1, 1}, {1, -1}, {0, -2}, {2, 0}, {-2, 0}, {0, 2}}));
    AdjRelHolder kept(vekExtractAdjacencyShell(A.get(), 1.2, 2.0, true));
    // The eight of the ring plus the origin, which lies below the inner radius and is added only
    // because the last argument asks for it.
    ASSERT_EQ(kept->n, 9);
    EXPECT_EQ(listOf(kept.get(), 2)[0], (std::vector<int>{0, 0}));
    // An inner radius of zero already holds the origin: it is moved to the front, not added.
    AdjRelHolder disk(vekExtractAdjacencyShell(A.get(), 0.0, 1.0, true));
    EXPECT_EQ(listOf(disk.get(), 2), (Disps{{0, 0}, {-1, 0}, {1, 0}, {0, 1}, {0, -1}}));
}

TEST(AdjRel, BoundariesListTheOuterDisplacementsLastFirst) {
    AdjRelHolder A(vekCircular(2.0f));
    // The null argument selects the default neighbourhood. For this disk the result is that of the
    // four axis neighbours: (1, 1) is on the boundary because (2, 1) is missing, while (1, 0) is
    // not, as (2, 0), (0, 0), (1, 1) and (1, -1) are all present.
    AdjRelHolder B(vekAdjacencyBoundaries(A.get(), nullptr));
    EXPECT_EQ(listOf(B.get(), 2),
              (Disps{{0, 2}, {-2, 0}, {2, 0}, {0, -2}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}}));
    // The clock disk's farthest displacement is not its last: the grid must still hold them all.
    AdjRelHolder C(vekClockCircular(3.0f));
    AdjRelHolder CB(vekAdjacencyBoundaries(C.get(), nullptr));
    AdjRelHolder D(vekCircular(3.0f));
    AdjRelHolder DB(vekAdjacencyBoundaries(D.get(), nullptr));
    // Both relations hold the same disk in different orders, so the boundaries are compared by
    // count and not entry by entry.
    EXPECT_EQ(CB->n, DB->n);
    // Spheres use the unit ball by default; the origin alone is its own boundary.
    AdjRelHolder S(vekSpheric(1.0f));
    AdjRelHolder SB(vekAdjacencyBoundaries(S.get(), nullptr));
    // All but the origin, whose six unit neighbours belong to the ball.
    EXPECT_EQ(SB->n, 6);
    AdjRelHolder O(vekSpheric(0.0f));
    AdjRelHolder OB(vekAdjacencyBoundaries(O.get(), nullptr));
    EXPECT_EQ(listOf(OB.get(), 3), (Disps{{0, 0, 0}}));
    AdjRelHolder E(vekCreateAdjRel(0));
    AdjRelHolder EB(vekAdjacencyBoundaries(E.get(), nullptr));
    EXPECT_EQ(EB->n, 0);
}

TEST(AdjRel, FastRelationOffsets) {
    // A 7 x 5 x 4 image's tables.
    const int xs = 7, ys = 5, zs = 4;
    // Row and plane starts of the image, in voxels: tby steps by 7 and tbz by 35.
    std::vector<int> tby(ys), tbz(zs);
    for (int y = 0; y < ys; y++) tby[y] = y * xs;
    for (int z = 0; z < zs; z++) tbz[z] = z * xs * ys;
    AdjRelHolder A(vekSpheric(1.5f));
    vekFastAdjRel *F = vekCreateFastAdjRel(A.get(), tby.data(), tbz.data());
    ASSERT_EQ(F->n, A->n);
    EXPECT_EQ(std::vector<int>({F->bx, F->by, F->bz}), std::vector<int>({1, 1, 1}));
    // The offset is a signed index step, valid only for images with these row and plane sizes: (0,
    // -1, 1) becomes -7 + 35 = 28.
    for (int i = 0; i < A->n; i++) EXPECT_EQ(F->dq[i], A->dx[i] + A->dy[i] * xs + A->dz[i] * xs * ys);
    vekDestroyFastAdjRel(&F);
    EXPECT_EQ(F, nullptr);
    // The first call has nulled F, and a second one on the null pointer must do nothing.
    vekDestroyFastAdjRel(&F);
}

TEST(AdjRel, TextFileRoundTripAndErrors) {
    AdjRelHolder A(vekHyperCuboid(3, 1, 1, 3));
    const std::string path = tempPath("text.txt");
    vekWriteAdjRel(A.get(), path.c_str());
    AdjRelHolder B(vekReadAdjRel(path.c_str()));
    EXPECT_EQ(listOf(B.get(), 4), listOf(A.get(), 4));
    // Printing and writing must give the same text, so the file is read back whole and compared
    // with the captured output.
    const std::string printed = vek::test::stdoutOf([&] { vekPrintAdjRel(A.get()); });
    std::FILE *f = std::fopen(path.c_str(), "r");
    std::string written(static_cast<std::size_t>(fileSize(path)), '\0');
    ASSERT_EQ(std::fread(written.data(), 1, written.size(), f), written.size());
    std::fclose(f);
    EXPECT_EQ(printed, written);
    EXPECT_EQ(printed.substr(0, 12), "9\n0 0 0 0\n-1");
    EXPECT_EQ(vek::test::stdoutOf([] { vekPrintAdjRel(nullptr); }), "");

    // In turn: no count, a count that is no number, fewer rows than announced, a row one component
    // short, a negative count, and a count far beyond the rows that follow. They share one
    // message, so the text is what identifies the failing case.
    struct Bad {
        const char *text;
    } bad[] = {{""}, {"x\n"}, {"2\n1 0 0 0\n"}, {"1\n1 0 0\n"}, {"-1\n"}, {"100000000\n0 0 0 0\n"}};
    for (const Bad &b : bad) {
        writeText(path, b.text);
        EXPECT_EQ(fatalOf([&] { vekReadAdjRel(path.c_str()); }), "vekReadAdjRel: Reading error") << b.text;
    }
    // Any run of blanks, tabs or newlines separates the numbers, and whatever follows the last
    // announced row is ignored.
    writeText(path, "1\n 4\t-5 \n6 7 trailing");
    AdjRelHolder C(vekReadAdjRel(path.c_str()));
    EXPECT_EQ(listOf(C.get(), 4), (Disps{{4, -5, 6, 7}}));
    std::remove(path.c_str());
    EXPECT_EQ(fatalOf([&] { vekReadAdjRel(path.c_str()); }), "vekReadAdjRel: Unable to open file");
    // An open failure on writing carries the system's reason after the message, unlike the one on
    // reading above.
    EXPECT_EQ(fatalOf([&] { vekWriteAdjRel(A.get(), "/nonexistent-dir/x"); }),
              "vekWriteAdjRel: Unable to open file: No such file or directory");
}

TEST(AdjRel, BinaryFileIsFourPlusSixteenNBytesAndRoundTripsDt) {
    const std::string path = tempPath("bin.adj");
    AdjRelHolder A(vekHyperCuboid(3, 3, 1, 3));
    A->dt[4] = -7; // any dt survives, not only the constructors'
    vekWriteAdjRelBinFile(A.get(), path.c_str());
    // One int for the count and four int arrays of n entries each: with 3 * 3 * 1 * 3 = 27
    // displacements that is 4 + 432 = 436 bytes.
    EXPECT_EQ(fileSize(path), 4 + 16L * A->n);
    AdjRelHolder B(vekReadAdjRelBinFile(path.c_str()));
    EXPECT_EQ(listOf(B.get(), 4), listOf(A.get(), 4));

    AdjRelHolder E(vekCreateAdjRel(0));
    vekWriteAdjRelBinFile(E.get(), path.c_str());
    EXPECT_EQ(fileSize(path), 4);
    AdjRelHolder EB(vekReadAdjRelBinFile(path.c_str()));
    EXPECT_EQ(EB->n, 0);

    // Nothing is written for a null relation or path.
    std::remove(path.c_str());
    vekWriteAdjRelBinFile(nullptr, path.c_str());
    vekWriteAdjRelBinFile(A.get(), nullptr);
    EXPECT_EQ(fileSize(path), -1);
    vekAdjRel *none = nullptr;
    const std::string out = vek::test::stdoutOf([&] { none = vekReadAdjRelBinFile(nullptr); });
    EXPECT_EQ(none, nullptr);
    // Looks for the text anywhere in the output, so what is printed around it does not matter.
    EXPECT_NE(out.find("Pathname of the Adjacency Relation is NULL. Returning a NULL pointer"), std::string::npos);
}

TEST(AdjRel, BinaryReaderChecksCountsAgainstTheFile) {
    const std::string path = tempPath("short.adj");
    // The words follow the file's layout: the count, then the four arrays one after another. A
    // file ending inside an array must be reported under that array's name: {2, 1, 2, 3} has a
    // full dx but only one of the two dy values. The largest int is a legal count by sign, yet
    // five words cannot back it, so it fails at dx.
    struct Case {
        std::vector<int> words;
        const char *message;
    } cases[] = {
        {{}, "Error when reading the Adj. Relation size"},
        {{-3}, "Error when reading the Adj. Relation size"},
        {{2, 1}, "Error when reading the dx array"},
        {{2, 1, 2, 3}, "Error when reading the dy array"},
        {{2, 1, 2, 3, 4, 5}, "Error when reading the dz array"},
        {{2, 1, 2, 3, 4, 5, 6, 7}, "Error when reading the dt array"},
        {{0x7fffffff, 1, 2, 3, 4}, "Error when reading the dx array"},
    };
    for (const Case &c : cases) {
        writeBytes(path, c.words);
        EXPECT_EQ(fatalOf([&] { vekReadAdjRelBinFile(path.c_str()); }),
                  std::string("vekReadAdjRelBinFile: ") + c.message);
    }
    std::remove(path.c_str());
    EXPECT_EQ(fatalOf([&] { vekReadAdjRelBinFile(path.c_str()); }), "vekReadAdjRelBinFile: Unable to open file");
}

TEST(AdjRel, NeighbourCodeAroundAVoxel) {
    const vekVoxel v{10, 10, 3, 0};
    // Each row is an x offset, a y offset and the code expected for them. Codes 1 to 8 run round
    // the voxel from (-1, 1) through (-1, 0) and (-1, -1), clockwise on screen where y grows
    // downwards, and 0 is the voxel itself.
    const int offsets[9][3] = {{0, 0, 0}, {-1, 1, 1}, {-1, 0, 2}, {-1, -1, 3}, {0, -1, 4},
                               {1, -1, 5}, {1, 0, 6},  {1, 1, 7},   {0, 1, 8}};
    for (const auto &o : offsets) {
        // z and t differ from those of v on purpose: the code depends on x and y alone.
        const vekVoxel u{v.x + o[0], v.y + o[1], 0, 9};
        EXPECT_EQ(vek6NeighborsClockFromLeft(&u, &v), o[2]) << o[0] << "," << o[1];
    }
    // Two pixels away is no neighbour, so there is no code for it.
    const vekVoxel far{v.x + 2, v.y, v.z, 0};
    EXPECT_EQ(vek6NeighborsClockFromLeft(&far, &v), VEK_NIL);
}

TEST(AdjRel, SidePixels) {
    const vekVoxel u{4, 6, 2, 9}, v{5, 6, 2, 9};
    // The 77 marks t as a field the call must leave alone, while z is set to 0 whatever the inputs
    // hold.
    vekVoxel left{0, 0, 0, 77}, right{0, 0, 0, 77};
    vekSidePixels(&u, &v, &left, &right, std::sqrt(2.0f));
    EXPECT_EQ(std::vector<int>({left.x, left.y, left.z, left.t}), std::vector<int>({5, 5, 0, 77}));
    EXPECT_EQ(std::vector<int>({right.x, right.y, right.z, right.t}), std::vector<int>({5, 7, 0, 77}));
    // Two equal pixels give no direction to take sides from. Both results then fall on the pixel
    // itself, even with a radius of 3.
    vekSidePixels(&u, &u, &left, &right, 3.0f);
    EXPECT_EQ(std::vector<int>({left.x, left.y, left.z}), std::vector<int>({4, 6, 0}));
    EXPECT_EQ(std::vector<int>({right.x, right.y, right.z}), std::vector<int>({4, 6, 0}));
}

TEST(AdjRel, SidePixelsWithJitterFollowTheOffsetsSignsAndDrawInOrder) {
    const vekVoxel u{20, 20, 0, 0}, v{21, 20, 0, 0};
    vekVoxel left{}, right{};
    // Offsets: right (1, 1), left (1, -1): four draws in the order right x, right y, left x, left y.
    vekRandomSeed(17);
    vekSidePixelsWithJitter(&u, &v, 5, &left, &right, std::sqrt(2.0f));
    vekRandomSeed(17);
    // The declarators are evaluated from left to right, so d0 to d3 repeat the draws in sequence.
    // Splitting or reordering them would pair the values with the wrong coordinates.
    const long d0 = random() % 5, d1 = random() % 5, d2 = random() % 5, d3 = random() % 5;
    EXPECT_EQ(right.x, 20 + d0);
    EXPECT_EQ(right.y, 20 + d1);
    EXPECT_EQ(left.x, 20 + d2);
    // Subtracted because the left y offset is -1: a draw gives the size of the move, 0 to 4 here,
    // and the offset only its sign.
    EXPECT_EQ(left.y, 20 - d3);
    // With f = 0 the y offsets of a horizontal step are 0: they draw nothing and keep u's y.
    const vekVoxel w{22, 20, 0, 0};
    vekRandomSeed(3);
    vekSidePixelsWithJitter(&u, &w, 4, &left, &right, 0.0f);
    vekRandomSeed(3);
    // Two draws and not four. If a zero offset used up a draw, left.x would receive the third
    // value instead of the second.
    const long e0 = random() % 4, e1 = random() % 4;
    EXPECT_EQ(std::vector<long>({right.x, right.y, left.x, left.y}), std::vector<long>({20 + e0, 20, 20 + e1, 20}));
    // The draws are taken modulo the jitter, so 0 has to be refused before the first of them.
    EXPECT_EQ(fatalOf([&] { vekSidePixelsWithJitter(&u, &v, 0, &left, &right, 1.0f); }),
              "vekSidePixelsWithJitter: The jitter must be at least 1");
}

} // namespace adjacency
