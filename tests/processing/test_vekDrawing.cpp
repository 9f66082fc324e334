/*
 * Checks the routines that paint points, lines, borders, labels, boxes, paths, plots and legends
 * into images. Many tests start from canvas, a black image with one voxel at 255, let a routine
 * paint it in kRed, and read the result back through paintedWith as a set of coordinates or
 * through maskOf as a 0/1 mask. Expected results are written out by hand or rebuilt by plain
 * loops, with planarBorder feeding brushReference. Error cases go through fatalOf, which hands
 * back the message to compare. Holder types release images, relations and tables, while a raw set
 * and a ROI are destroyed by hand.
 */
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekColor.h"
#include "vekGraphics.h"
#include "vek_test.hpp"

namespace drawing {

using vek::test::AdjRelHolder;
using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::valuesOf;

namespace {

using TableHolder = vek::test::Holder<vekColorTable, vekDestroyColorTable>;
using DataSetHolder = vek::test::Holder<vekDataSet, vekDestroyDataSet>;

// S is a bare public head because vekInsertLabeledSet takes its address and may replace it. The
// destructor then destroys whatever list S ends up pointing at, also when a failed ASSERT leaves
// the test early. Do not copy a holder: both copies would destroy the same list.
struct LabeledSetHolder {
    vekLabeledSet *S = nullptr;
    ~LabeledSetHolder() { vekDestroyLabeledSet(&S); }
};

// Luminance 82 is neither 0 nor 255, and the chroma pair 90, 240 differs from the neutral 127 or
// 128, so a painted voxel cannot be mistaken for an untouched canvas voxel.
constexpr vekColor kRed{{82, 90, 240}, 0.0f};

// Radius 0 leaves just the zero displacement, so as a brush this paints exactly the centre voxel
// and the expected sets need no brush spread.
vekAdjRel *origin() { return vekCircular(0.0f); }

// The voxels with an in-plane neighbour under A (dz ignored) of another label.
std::vector<bool> planarBorder(const vekImage *label, const vekAdjRel *A) {
    std::vector<bool> border(static_cast<std::size_t>(label->n));
    for (int p = 0; p < label->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(label, p);
        // Starts at 1 because entry 0 is taken to be the centre itself, which would compare p with
        // its own label.
        for (int i = 1; i < A->n; i++) {
            // The neighbour is placed at z = 0, so this helper suits label images of a single
            // slice.
            const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], 0, 0};
            // The domain test has to come first, since a voxel outside has no valid index. It also
            // means that lying at the image's edge does not by itself make a voxel a border.
            if (vekValidVoxel(label, v) && label->val[vekGetVoxelIndex(label, v)] != label->val[p])
                border[static_cast<std::size_t>(p)] = true;
        }
    }
    return border;
}

// The voxels (x, y, z) whose luminance is c.val[0] and chroma c's.
std::set<std::vector<int>> paintedWith(const vekImage *img, const vekColor &c) {
    // The image needs its chroma planes by now, as Cb and Cr are indexed. Comparing the returned
    // set with an expected one catches missing and surplus voxels alike, whatever the painting
    // order was.
    std::set<std::vector<int>> out;
    for (int p = 0; p < img->n; p++) {
        if (img->val[p] == c.val[0] && img->Cb[p] == c.val[1] && img->Cr[p] == c.val[2]) {
            const vekVoxel u = vekGetVoxelCoord(img, p);
            out.insert({u.x, u.y, u.z});
        }
    }
    return out;
}

// A 2-D grey image of zeros with one voxel at 255, so that its normalisation value is 255.
vekImage *canvas(int xs, int ys, int zs = 1) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    // The bright voxel has the last index, so on a 5 x 4 canvas it is voxel 19, and loops over
    // plain background values stop before it.
    img->val[img->n - 1] = 255;
    return img;
}

// The brush of B painted sequentially at every voxel p with centres[p]: the reference of the
// parallel painters.
std::vector<int> brushReference(const vekImage *img, const std::vector<bool> &centres, const vekAdjRel *B) {
    // Entries go from 0 to 1 and are never cleared, so overlapping brushes give the same mask in
    // whatever order the centres are visited. That makes it a fair reference for a painter that
    // runs in parallel.
    std::vector<int> out(static_cast<std::size_t>(img->n), 0);
    for (int p = 0; p < img->n; p++) {
        if (!centres[static_cast<std::size_t>(p)]) continue;
        const vekVoxel u = vekGetVoxelCoord(img, p);
        for (int i = 0; i < B->n; i++) {
            // Unlike planarBorder, this adds dz, so a ball brush spreads into neighbouring slices;
            // voxels outside the domain are dropped.
            const vekVoxel v{u.x + B->dx[i], u.y + B->dy[i], u.z + B->dz[i], 0};
            if (vekValidVoxel(img, v)) out[static_cast<std::size_t>(vekGetVoxelIndex(img, v))] = 1;
        }
    }
    return out;
}

// Tests luminance and Cb and yields one 0/1 entry per voxel, the same layout as brushReference, so
// the two vectors can be compared directly.
std::vector<int> maskOf(const vekImage *img, const vekColor &c) {
    std::vector<int> m(static_cast<std::size_t>(img->n));
    for (int p = 0; p < img->n; p++) m[static_cast<std::size_t>(p)] = img->val[p] == c.val[0] && img->Cb[p] == c.val[1];
    return m;
}

// Labels lie in 0 to nlabels - 1, and the fixed seed makes a run repeatable with a given C
// library. Blocks follow the voxel index, not the row, so they may wrap: with xs = 23, voxels 21,
// 22 and 23 share a label although 23 opens the second row.
vekImage *randomLabels(int xs, int ys, int zs, int nlabels, unsigned seed) {
    vekImage *lab = vekCreateImage(xs, ys, zs);
    std::srand(seed);
    // Blocks of 3 voxels along x, so that labels form regions.
    for (int p = 0; p < lab->n; p++) lab->val[p] = (p % 3 == 0) ? std::rand() % nlabels : lab->val[p > 0 ? p - 1 : 0];
    return lab;
}

} // namespace

// ---- Points and segments ----

TEST(Drawing, PointPaintsTheInDomainBrushAndRefusesACentreOutside) {
    ImageHolder img(canvas(6, 5));
    AdjRelHolder B(vekCircular(1.0f));
    // Radius 1 covers the centre and its four neighbours. From the corner, the neighbours at x =
    // -1 and y = -1 are skipped, which leaves three voxels. Clipping applies to the brush alone: a
    // centre outside the image is fatal.
    vekDrawPoint(img.get(), vekVoxel{0, 0, 0, 0}, kRed, B.get(), 255);
    EXPECT_EQ(paintedWith(img.get(), kRed), (std::set<std::vector<int>>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
    // The grey canvas became neutral elsewhere.
    EXPECT_EQ(img->Cb[10], 127);
    EXPECT_EQ(img->Cr[10], 127);
    EXPECT_EQ(fatalOf([&] { vekDrawPoint(img.get(), vekVoxel{-1, 0, 0, 0}, kRed, B.get(), 255); }),
              "vekDrawPoint: Point is outside the image domain");
    EXPECT_EQ(fatalOf([&] { vekDrawPointAlpha(img.get(), vekVoxel{6, 0, 0, 0}, kRed, B.get(), 0.5f, 255); }),
              "vekDrawPointAlpha: Point is outside the image domain");
}

TEST(Drawing, PointAlphaBlendsInRgb) {
    ImageHolder img(canvas(3, 3));
    AdjRelHolder B(origin());
    // Fills the chroma planes, which have to exist before Cb[4] and Cr[4] are assigned below.
    vekSetCbCr(img.get(), 128);
    const vekColor grey = vekRGBtoYCbCr(vekRGBColor(100, 100, 100), 255);
    // Index 4 is voxel (1, 1) of the 3 x 3 canvas, 1 + 3 * 1, the point drawn below.
    img->val[4] = grey.val[0];
    img->Cb[4] = static_cast<unsigned short>(grey.val[1]);
    img->Cr[4] = static_cast<unsigned short>(grey.val[2]);
    const vekColor red = vekRGBtoYCbCr(vekRGBColor(200, 0, 50), 255);
    vekDrawPointAlpha(img.get(), vekVoxel{1, 1, 0, 0}, red, B.get(), 0.25f, 255);
    // Both colours are converted back from YCbCr instead of reusing 100 and 200, so that the
    // expected value carries the same conversion rounding as the painted one.
    const vekColor old = vekYCbCrtoRGB(grey, 255), c = vekYCbCrtoRGB(red, 255);
    vekColor mixed{};
    // A quarter of the new colour is added to three quarters of the old: for red, about 0.75 * 100
    // + 0.25 * 200 = 125. The sum is truncated once, with the old part computed in double and the
    // new part in float; changing the types or cutting each part separately could shift a channel
    // by one.
    for (int k = 0; k < 3; k++) mixed.val[k] = static_cast<int>(old.val[k] * 0.75 + static_cast<float>(c.val[k]) * 0.25f);
    const vekColor want = vekRGBtoYCbCr(mixed, 255);
    EXPECT_EQ(img->val[4], want.val[0]);
    EXPECT_EQ(img->Cb[4], want.val[1]);
    EXPECT_EQ(img->Cr[4], want.val[2]);
}

TEST(Drawing, LinesFollowTheDigitalDifferentialAnalyser) {
    AdjRelHolder B(origin());
    struct Case {
        vekVoxel a, b;
        std::set<std::vector<int>> want;
    };
    // The first case has zero length and paints one voxel. The others advance one voxel at a time
    // along the longer axis and round the other coordinate. In the last case x falls from 5 to 1
    // while y = 1 + 0.5 k runs 1, 1.5, 2, 2.5, 3, which rounds to 1, 2, 2, 3, 3.
    const std::vector<Case> cases = {
        {{2, 2, 0, 0}, {2, 2, 0, 0}, {{2, 2, 0}}},
        {{0, 0, 0, 0}, {4, 4, 0, 0}, {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}}},
        // x = round(0.4 k) half away from zero: 0, 0, 1, 1, 2, 2.
        {{0, 0, 0, 0}, {2, 5, 0, 0}, {{0, 0, 0}, {0, 1, 0}, {1, 2, 0}, {1, 3, 0}, {2, 4, 0}, {2, 5, 0}}},
        {{5, 1, 0, 0}, {1, 3, 0, 0}, {{5, 1, 0}, {4, 2, 0}, {3, 2, 0}, {2, 3, 0}, {1, 3, 0}}},
    };
    for (const Case &c : cases) {
        // A fresh canvas per case keeps the voxels of one line out of the set expected for the
        // next.
        ImageHolder img(canvas(7, 7));
        vekDrawLine(img.get(), c.a, c.b, kRed, B.get());
        EXPECT_EQ(paintedWith(img.get(), kRed), c.want) << c.b.x << "," << c.b.y;
    }
    ImageHolder img(canvas(7, 7));
    // Column 7 is one past the last of a 7-wide image. This routine refuses the whole line,
    // whereas the recursive one tested next still paints the end that lies inside.
    EXPECT_EQ(fatalOf([&] { vekDrawLine(img.get(), vekVoxel{0, 0, 0, 0}, vekVoxel{7, 0, 0, 0}, kRed, B.get()); }),
              "vekDrawLine: Line has end point(s) outside the image domain");
}

TEST(Drawing, RecursiveLinesEndAndConnectTheirEnds) {
    AdjRelHolder B(origin());
    // A 3-D diagonal: each pair one step apart on all axes has its midpoint at an end.
    ImageHolder vol(canvas(6, 6, 6));
    vekDrawLineRecursive(vol.get(), vekVoxel{0, 0, 0, 0}, vekVoxel{4, 4, 4, 0}, kRed, B.get());
    std::set<std::vector<int>> want;
    for (int k = 0; k <= 4; k++) want.insert({k, k, k});
    EXPECT_EQ(paintedWith(vol.get(), kRed), want);
    // A longer oblique 3-D segment is a 26-connected path holding both ends.
    ImageHolder vol2(canvas(12, 9, 7));
    vekDrawLineRecursive(vol2.get(), vekVoxel{1, 2, 0, 0}, vekVoxel{11, 7, 6, 0}, kRed, B.get());
    const auto path = paintedWith(vol2.get(), kRed);
    EXPECT_TRUE(path.count({1, 2, 0}) && path.count({11, 7, 6}));
    // A flood from one end: each round collects the path voxels not yet reached that differ by at
    // most 1 on all three axes from a voxel of the current front.
    std::set<std::vector<int>> reached{{1, 2, 0}}, front{{1, 2, 0}};
    while (!front.empty()) {
        std::set<std::vector<int>> next;
        for (const auto &u : front)
            for (const auto &v : path)
                if (!reached.count(v) && std::abs(u[0] - v[0]) <= 1 && std::abs(u[1] - v[1]) <= 1 &&
                    std::abs(u[2] - v[2]) <= 1)
                    next.insert(v);
        reached.insert(next.begin(), next.end());
        // Just the newly found voxels form the next front. The loop ends because reached grows
        // within a finite path and a round without new voxels leaves the front empty.
        front = next;
    }
    // Equality means that no painted voxel is cut off from the start. As the far end was checked
    // to be in the path, the two ends are joined.
    EXPECT_EQ(reached, path);
    // One end outside: only the other end; ends one voxel apart: the two ends.
    ImageHolder img(canvas(5, 5));
    vekDrawLineRecursive(img.get(), vekVoxel{1, 1, 0, 0}, vekVoxel{9, 1, 0, 0}, kRed, B.get());
    EXPECT_EQ(paintedWith(img.get(), kRed), (std::set<std::vector<int>>{{1, 1, 0}}));
    ImageHolder img2(canvas(5, 5));
    vekDrawLineRecursive(img2.get(), vekVoxel{1, 1, 0, 0}, vekVoxel{2, 1, 0, 0}, kRed, B.get());
    EXPECT_EQ(paintedWith(img2.get(), kRed), (std::set<std::vector<int>>{{1, 1, 0}, {2, 1, 0}}));
}

TEST(Drawing, PointsCurvesAndBinarySeeds) {
    AdjRelHolder B(origin());
    ImageHolder img(canvas(5, 4));
    vekSet *S = nullptr;
    vekInsertSet(&S, 7);
    vekInsertSet(&S, 0);
    vekDrawPoints(img.get(), S, kRed, B.get());
    // On a 5-wide canvas, index 7 is 2 + 5 * 1, hence voxel (2, 1).
    EXPECT_EQ(paintedWith(img.get(), kRed), (std::set<std::vector<int>>{{0, 0, 0}, {2, 1, 0}}));
    // A 5 x 4 canvas ends at index 19, so 20 is the first index outside.
    vekInsertSet(&S, 20);
    EXPECT_EQ(fatalOf([&] { vekDrawPoints(img.get(), S, kRed, B.get()); }),
              "vekDrawPoints: Point is outside the image domain");
    vekDestroySet(&S);

    // The expected voxels (1, 2) and (4, 0) show that coordinates are cut, not rounded: 1.9 gives
    // 1 and 0.5 gives 0. The curve borrows this stack array, so the curve is not handed to a
    // destroy function.
    vekPoint pts[2] = {{1.9f, 2.2f, 0.0f}, {4.0f, 0.5f, 0.0f}};
    vekCurve curve{pts, 2};
    ImageHolder img2(canvas(5, 4));
    vekDrawCurve(img2.get(), &curve, kRed, B.get());
    EXPECT_EQ(paintedWith(img2.get(), kRed), (std::set<std::vector<int>>{{1, 2, 0}, {4, 0, 0}}));

    ImageHolder img3(canvas(5, 4));
    LabeledSetHolder seeds;
    vekInsertLabeledSet(&seeds.S, 3, 1);
    vekInsertLabeledSet(&seeds.S, 8, 2);
    vekDrawBinaryLabeledSeeds(img3.get(), seeds.S, kRed, B.get());
    EXPECT_EQ(paintedWith(img3.get(), kRed), (std::set<std::vector<int>>{{3, 0, 0}}));
    // Label 1 takes the colour as given, while label 2 keeps the luminance and mirrors the chroma:
    // 255 - 90 = 165 and 255 - 240 = 15. Index 8 is voxel (3, 1).
    const vekColor other{{kRed.val[0], 255 - kRed.val[1], 255 - kRed.val[2]}, 0.0f};
    EXPECT_EQ(paintedWith(img3.get(), other), (std::set<std::vector<int>>{{3, 1, 0}}));
}

// ---- Seeds, objects, roots, borders, labels ----

TEST(Drawing, SeedsTakeOneColourPerLabelAndAreChecked) {
    ImageHolder img(canvas(6, 4));
    LabeledSetHolder seeds;
    // Paired by position with the labels below. Elements 5 and 9 share label 2, and 0 and 20 share
    // label 0, so equal colours can be checked without fixing the palette itself.
    const int elems[] = {0, 5, 9, 14, 20};
    const int labels[] = {0, 2, 2, 1, 0};
    for (int i = 0; i < 5; i++) vekInsertLabeledSet(&seeds.S, elems[i], labels[i]);
    vekDrawSeeds(img.get(), seeds.S);
    ASSERT_TRUE(vekIsColorImage(img.get()));
    const auto colour = [&](int p) { return std::vector<int>{img->val[p], img->Cb[p], img->Cr[p]}; };
    EXPECT_EQ(colour(5), colour(9));
    EXPECT_EQ(colour(0), colour(20));
    // Voxel 1 holds no seed, so it keeps luminance 0 and gets just the neutral chroma.
    EXPECT_EQ(img->Cb[1], 127);
    EXPECT_EQ(img->val[1], 0);

    LabeledSetHolder bad;
    // 6 * 4 = 24 is the first index past the image.
    vekInsertLabeledSet(&bad.S, 24, 1);
    EXPECT_EQ(fatalOf([&] { vekDrawSeeds(img.get(), bad.S); }), "vekDrawSeeds: Point is outside the image domain");
    LabeledSetHolder negative;
    vekInsertLabeledSet(&negative.S, 2, -1);
    // A substring is searched for, so text around it in the message may change without breaking
    // the test.
    EXPECT_NE(fatalOf([&] { vekDrawSeeds(img.get(), negative.S); }).find("vekDrawSeeds: Invalid negative label"),
              std::string::npos);
}

TEST(Drawing, BordersObjectsAndRootsEqualSequentialBrushes) {
    ImageHolder label(randomLabels(23, 17, 1, 4, 7));
    AdjRelHolder A(vekCircular(1.0f));
    // With radius 0 the border voxels alone are painted. Larger brushes overlap between
    // neighbouring centres, so several centres write the same voxel and the result still has to
    // equal the sequential mask.
    for (float r : {0.0f, 1.0f, 1.5f, 2.0f}) {
        AdjRelHolder B(vekCircular(r));
        ImageHolder img(canvas(23, 17));
        vekDrawBorders(img.get(), label.get(), A.get(), kRed, B.get());
        const std::vector<bool> border = planarBorder(label.get(), A.get());
        EXPECT_EQ(maskOf(img.get(), kRed), brushReference(img.get(), border, B.get())) << r;
        // Unpainted voxels keep their values and the neutral chroma of 8 bits.
        const std::vector<int> painted = maskOf(img.get(), kRed);
        for (int p = 0; p < img->n; p++) {
            if (!painted[static_cast<std::size_t>(p)]) {
                ASSERT_EQ(img->Cb[p], 127);
            }
        }

        ImageHolder obj(canvas(23, 17));
        vekDrawObject(obj.get(), label.get(), kRed, B.get());
        // For vekDrawObject a centre is a voxel with a non-zero label, whichever label that is;
        // borders between labels play no part.
        std::vector<bool> nonzero(static_cast<std::size_t>(label->n));
        for (int p = 0; p < label->n; p++) nonzero[static_cast<std::size_t>(p)] = label->val[p] != 0;
        EXPECT_EQ(maskOf(obj.get(), kRed), brushReference(obj.get(), nonzero, B.get()));
    }
    // A relation of a single displacement paints every labelled voxel.
    AdjRelHolder single(origin());
    ImageHolder img(canvas(23, 17));
    vekDrawBorders(img.get(), label.get(), single.get(), kRed, single.get());
    // With no neighbour to compare against, being labelled is what counts, so the test reduces to
    // luminance 82 exactly where the label is not 0.
    for (int p = 0; p < label->n - 1; p++) ASSERT_EQ(img->val[p] == kRed.val[0], label->val[p] != 0);
    ImageHolder small(canvas(5, 5));
    EXPECT_EQ(fatalOf([&] { vekDrawBorders(small.get(), label.get(), A.get(), kRed, single.get()); }),
              "vekDrawBorders: Images must have the same domain");
    EXPECT_EQ(fatalOf([&] { vekDrawObject(small.get(), label.get(), kRed, single.get()); }),
              "vekDrawObject: Images must have the same domain");
}

TEST(Drawing, BordersOfLongRowsAndOfTheImageItself) {
    // Rows longer than the sweep's chunks, and a label image drawn on itself: the borders are those
    // of its labels before painting.
    ImageHolder label(randomLabels(1500, 4, 1, 3, 11));
    AdjRelHolder A(vekCircular(1.0f));
    AdjRelHolder dot(origin());
    ImageHolder img(canvas(1500, 4));
    vekDrawBorders(img.get(), label.get(), A.get(), kRed, dot.get());
    const std::vector<bool> border = planarBorder(label.get(), A.get());
    EXPECT_EQ(maskOf(img.get(), kRed), brushReference(img.get(), border, dot.get()));
    // Volumes under the 6-neighbourhood, with a ball brush.
    ImageHolder vlabel(randomLabels(9, 7, 5, 3, 5));
    AdjRelHolder S(vekSpheric(1.0f));
    ImageHolder vol(canvas(9, 7, 5));
    vekDrawBorders(vol.get(), vlabel.get(), S.get(), kRed, S.get());
    // planarBorder ignores dz, so the volume gets its own loop, in which a differing label in the
    // slice above or below also makes a border.
    std::vector<bool> vborder(static_cast<std::size_t>(vlabel->n));
    for (int p = 0; p < vlabel->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(vlabel.get(), p);
        for (int i = 1; i < S->n; i++) {
            const vekVoxel v{u.x + S->dx[i], u.y + S->dy[i], u.z + S->dz[i], 0};
            if (vekValidVoxel(vlabel.get(), v) && vlabel->val[vekGetVoxelIndex(vlabel.get(), v)] != vlabel->val[p])
                vborder[static_cast<std::size_t>(p)] = true;
        }
    }
    EXPECT_EQ(maskOf(vol.get(), kRed), brushReference(vol.get(), vborder, S.get()));
    ImageHolder self(vekCopyImage(label.get()));
    // Has to come before the two copies below, so that the three images start out identical.
    self->val[self->n - 1] = 255;
    ImageHolder other(vekCopyImage(self.get()));
    ImageHolder on(vekCopyImage(self.get()));
    vekDrawBorders(on.get(), other.get(), A.get(), kRed, dot.get());
    // Here the image being painted is also the label source. The result must match the call above,
    // which reads its labels from a separate copy, so voxels already painted must not influence
    // which ones count as borders.
    vekDrawBorders(self.get(), self.get(), A.get(), kRed, dot.get());
    EXPECT_EQ(valuesOf(self.get()), valuesOf(on.get()));
}

TEST(Drawing, RootsResetTheChromaFirst) {
    ImageHolder img(canvas(4, 3));
    vekSetCbCr(img.get(), 200);
    // A root is a voxel whose value is its own index. That holds for 0, 3 and 8, and index 8 is
    // voxel (0, 2) in a 4-wide image.
    ImageHolder root(imageOf(4, 3, 1, {0, 0, 0, 3, 0, 0, 3, 3, 8, 8, 8, 3}));
    AdjRelHolder B(origin());
    vekDrawRoots(img.get(), root.get(), kRed, B.get());
    EXPECT_EQ(paintedWith(img.get(), kRed), (std::set<std::vector<int>>{{0, 0, 0}, {3, 0, 0}, {0, 2, 0}}));
    // These voxels are not roots, so finding 127 instead of the 200 set above shows that the
    // chroma was reset over the image before painting.
    for (int p : {1, 2, 4, 11}) {
        EXPECT_EQ(img->Cb[p], 127);
        EXPECT_EQ(img->Cr[p], 127);
    }
}

TEST(Drawing, LabelsPaintInnerBordersAndBlendFills) {
    ImageHolder label(imageOf(5, 4, 1, {0, 1, 1, 1, 0,  //
                                        0, 1, 1, 1, 0,  //
                                        0, 1, 1, 2, 2,  //
                                        0, 0, 0, 2, 2}));
    // Three entries cover labels 0 to 2.
    TableHolder cmap(vekCreateColorTable(3));
    cmap->color[1] = vekRGBtoYCbCr(vekRGBColor(255, 0, 0), 255);
    cmap->color[2] = vekRGBtoYCbCr(vekRGBColor(0, 0, 255), 255);
    AdjRelHolder A(vekCircular(1.0f));
    ImageHolder img(canvas(5, 4));
    vekDrawLabels(img.get(), label.get(), cmap.get(), A.get(), false, 0.5f);
    EXPECT_EQ(img->Cb[0], 128); // 2^8 / 2 on an 8-bit grey canvas
    // The expected red goes through RGB and back, since the painted colour carries that rounding
    // and may differ slightly from the table entry.
    const vekColor red = vekRGBtoYCbCr(vekYCbCrtoRGB(cmap->color[1], 255), 255);
    // Label 1's voxels with a 4-neighbour of another label inside the image: (2, 0) and (2, 1) are
    // inner, the image's edge being no border.
    EXPECT_EQ(paintedWith(img.get(), red),
              (std::set<std::vector<int>>{{1, 0, 0}, {3, 0, 0}, {1, 1, 0}, {3, 1, 0}, {1, 2, 0}, {2, 2, 0}}));
    // Index 7 is voxel (2, 1), inside label 1; without filling it stays black.
    EXPECT_EQ(img->val[7], 0);
    // Fill with alpha 0 keeps the voxels' colours up to the conversions' rounding; borders are full.
    ImageHolder img2(canvas(5, 4));
    vekSetCbCr(img2.get(), 128);
    // Stops before voxel 19, which must stay at 255 to keep the image on the 8-bit scale.
    for (int p = 0; p < 19; p++) img2->val[p] = 120;
    // A null relation is accepted and means that no borders are drawn, so each of the 19 voxels
    // has to stay near its old colour, the labelled ones included.
    vekDrawLabels(img2.get(), label.get(), cmap.get(), nullptr, true, 0.0f);
    for (int p = 0; p < 19; p++) {
        EXPECT_NEAR(img2->val[p], 120, 1) << p;
        EXPECT_NEAR(img2->Cb[p], 128, 1) << p;
    }
    ImageHolder img3(canvas(5, 4));
    vekDrawLabels(img3.get(), label.get(), cmap.get(), A.get(), true, 0.0f);
    EXPECT_TRUE(paintedWith(img3.get(), red).count({1, 0, 0}));

    // Two entries cover labels 0 and 1, so label 2 has no colour and the call must stop.
    TableHolder two(vekCreateColorTable(2));
    EXPECT_EQ(fatalOf([&] { vekDrawLabels(img.get(), label.get(), two.get(), A.get(), false, 0.5f); }),
              "vekDrawLabels: There is no color for the label 2\nNumber of color = 2\n");
    EXPECT_EQ(fatalOf([&] { vekDrawLabels(img.get(), label.get(), nullptr, A.get(), false, 0.5f); }),
              "vekDrawLabels: Color Table is NULL");
}

// ---- Boxes and ROIs ----

TEST(Drawing, BoundingBoxBorders) {
    AdjRelHolder B(origin());
    ImageHolder img(canvas(7, 6));
    // Both corners belong to the box. The final true adds the centre voxel to the outline; the
    // later calls pass false and expect none.
    vekDrawBoundingBoxBordersInPlace(img.get(), vekBoundingBox{{1, 1, 0, 0}, {4, 3, 0, 0}}, kRed, B.get(), true);
    std::set<std::vector<int>> want;
    for (int x = 1; x <= 4; x++) want.insert({{x, 1, 0}, {x, 3, 0}});
    for (int y = 1; y <= 3; y++) want.insert({{1, y, 0}, {4, y, 0}});
    want.insert({3, 2, 0}); // the centre ((1 + 4 + 1) / 2, (1 + 3 + 1) / 2)
    EXPECT_EQ(paintedWith(img.get(), kRed), want);
    ImageHolder one(canvas(7, 6));
    // Begin and end coincide, so the four sides collapse into one voxel.
    vekDrawBoundingBoxBordersInPlace(one.get(), vekBoundingBox{{2, 2, 0, 0}, {2, 2, 0, 0}}, kRed, B.get(), false);
    EXPECT_EQ(paintedWith(one.get(), kRed), (std::set<std::vector<int>>{{2, 2, 0}}));

    ImageHolder vol(canvas(6, 6, 6));
    vekDrawBoundingBoxBordersInPlace(vol.get(), vekBoundingBox{{1, 1, 1, 0}, {4, 3, 5, 0}}, kRed, B.get(), false);
    // In a volume the wireframe is painted, not the faces. A voxel is on an edge when it touches
    // the box limits on at least two axes: (1, 2, 1) does so in x and z and is painted, while (1,
    // 2, 2) does so in x alone and is not.
    std::set<std::vector<int>> edges;
    for (int z = 1; z <= 5; z++)
        for (int y = 1; y <= 3; y++)
            for (int x = 1; x <= 4; x++)
                if ((x == 1 || x == 4) + (y == 1 || y == 3) + (z == 1 || z == 5) >= 2) edges.insert({x, y, z});
    EXPECT_EQ(paintedWith(vol.get(), kRed), edges);

    EXPECT_EQ(fatalOf([&] {
                  // Row 7 lies outside a height of 6, and the message names the begin voxel
                  // together with the image size.
                  vekDrawBoundingBoxBordersInPlace(img.get(), vekBoundingBox{{1, 7, 0, 0}, {4, 3, 0, 0}}, kRed,
                                                   B.get(), false);
              }),
              "vekDrawBoundingBoxBordersInPlace: Invalid begin voxel (1, 7, 0) in Image Domain: 7, 6, 1\n");
    EXPECT_EQ(fatalOf([&] {
                  vekDrawBoundingBoxBordersInPlace(nullptr, vekBoundingBox{}, kRed, B.get(), false);
              }),
              "vekDrawBoundingBoxBordersInPlace: Image is NULL");
    vekBoundingBoxArray empty{nullptr, 0};
    EXPECT_EQ(fatalOf([&] { vekDrawBoundingBoxArrayBordersInPlace(img.get(), &empty, kRed, B.get(), false); }),
              "vekDrawBoundingBoxArrayBordersInPlace: Bounding box array is empty");
}

TEST(Drawing, RoiBordersAreTheInnerBorderOfTheRoi) {
    AdjRelHolder B(origin());
    ImageHolder img(canvas(6, 5));
    // A 3 x 3 block touching the left edge, plus one voxel.
    vekRoi *roi = vekCreateRoi(10);
    // Entries are filled row by row, three per row, so entry 3 is (0, 2) and entry 9 is left for
    // the separate voxel.
    int k = 0;
    for (int y = 1; y <= 3; y++)
        for (int x = 0; x <= 2; x++) roi->val[k++] = vekVoxel{x, y, 0, 0};
    roi->val[k] = vekVoxel{5, 4, 0, 0};
    vekDrawRoiBordersInPlace(img.get(), roi, kRed, B.get(), false);
    // (1, 2) is missing because it is surrounded by the ROI. (0, 2) is missing too: its left
    // neighbour is outside the image, which does not count as leaving the ROI. The lone voxel (5,
    // 4) is its own border.
    EXPECT_EQ(paintedWith(img.get(), kRed), (std::set<std::vector<int>>{{0, 1, 0},
                                                                        {1, 1, 0},
                                                                        {2, 1, 0},
                                                                        {2, 2, 0},
                                                                        {0, 3, 0},
                                                                        {1, 3, 0},
                                                                        {2, 3, 0},
                                                                        {5, 4, 0}}));
    // Row 5 is one past the last row of a height of 5.
    roi->val[3] = vekVoxel{0, 5, 0, 0};
    EXPECT_EQ(fatalOf([&] { vekDrawRoiBordersInPlace(img.get(), roi, kRed, B.get(), false); }),
              "vekDrawRoiBordersInPlace: Invalid ROI voxel (0, 5, 0) in Image Domain: 6, 5, 1\n");
    vekDestroyRoi(&roi);
    // The count comes first here and the pointer second, the reverse of vekBoundingBoxArray.
    vekRoiArray empty{0, nullptr};
    EXPECT_EQ(fatalOf([&] { vekDrawRoiArrayBordersInPlace(img.get(), &empty, kRed, B.get(), false); }),
              "vekDrawRoiArrayBordersInPlace: ROI array is empty");
}

// ---- Colourisers, polygon, path ----

TEST(Drawing, ColourisersFollowTheirTables) {
    ImageHolder orig(imageOf(3, 2, 1, {10, 20, 30, 40, 50, 200}));
    ImageHolder label(imageOf(3, 2, 1, {0, 1, 4, 5, 4, 5}));
    // Labels are reduced modulo the table size less one, here 4, so label 4 uses entry 0 and label
    // 5 uses entry 1. Label 0 is not looked up at all and gets neutral chroma. Luminance comes
    // from the original image.
    TableHolder ctb(vekCreateColorTable(5));
    ImageHolder out(vekColorizeImageByLabels(orig.get(), label.get(), ctb.get()));
    EXPECT_EQ(valuesOf(out.get()), valuesOf(orig.get()));
    EXPECT_EQ(out->Cb[0], 127);
    EXPECT_EQ(out->Cb[1], ctb->color[1].val[1]);
    EXPECT_EQ(out->Cb[2], ctb->color[0].val[1]); // 4 mod 4
    EXPECT_EQ(out->Cr[3], ctb->color[1].val[2]); // 5 mod 4
    // With a single colour the modulus would be 0, so the call has to be refused.
    TableHolder one(vekCreateColorTable(1));
    EXPECT_NE(fatalOf([&] { vekColorizeImageByLabels(orig.get(), label.get(), one.get()); })
                  .find("vekColorizeImageByLabels: The color table needs at least 2 colors"),
              std::string::npos);

    // Without an underlying image, label 0 turns white with neutral chroma. Voxels 2 and 4 both
    // have label 4 and so must agree in colour.
    ImageHolder comp(vekColorizeComp(label.get()));
    EXPECT_EQ(comp->val[0], 255);
    EXPECT_EQ(comp->Cb[0], 128);
    EXPECT_EQ(std::vector<int>({comp->val[2], comp->Cb[2]}), std::vector<int>({comp->val[4], comp->Cb[4]}));
    ImageHolder over(vekColorizeCompOverImage(orig.get(), label.get()));
    EXPECT_EQ(valuesOf(over.get()), valuesOf(orig.get()));
    // Voxels 3 and 5 both have label 5.
    EXPECT_EQ(over->Cb[3], over->Cb[5]);
    EXPECT_EQ(over->Cb[0], 127);

    // Done last because the calls above share this label image and need it valid.
    label->val[0] = -1;
    EXPECT_NE(fatalOf([&] { vekColorizeComp(label.get()); }).find("vekColorizeComp: Invalid negative label"),
              std::string::npos);
}

TEST(Drawing, PolygonMaskOfASquareIsItsBlock) {
    // The outline belongs to the mask, so corners at 2 and 7 give a filled block of 6 x 6 voxels.
    const vekVoxel square[] = {{2, 2, 0, 0}, {7, 2, 0, 0}, {7, 7, 0, 0}, {2, 7, 0, 0}};
    ImageHolder mask(vekMaskImageFromPolygon2D(square, 4, 10, 10));
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10; x++)
            EXPECT_EQ(vekImgVal(mask.get(), x, y, 0), x >= 2 && x <= 7 && y >= 2 && y <= 7 ? 1 : 0) << x << "," << y;
    // With zero points the polygon pointer may be null, and the result is a mask of zeros.
    ImageHolder none(vekMaskImageFromPolygon2D(nullptr, 0, 4, 3));
    EXPECT_EQ(valuesOf(none.get()), std::vector<int>(12, 0));
}

TEST(Drawing, PathsFollowPredecessorsAndRefuseCycles) {
    ImageHolder img(imageOf(4, 1, 1, {0, 50, 100, 200}));
    // Each value is the index of the preceding voxel, and -1 ends the path.
    ImageHolder pred(imageOf(4, 1, 1, {-1, 0, 1, 2}));
    AdjRelHolder B(origin());
    // An end voxel of -1 means that there is no path to draw, so the result is just the colour
    // version of the input.
    ImageHolder copy(vekDrawPath(img.get(), pred.get(), -1, 1, 0, 0, B.get()));
    ImageHolder graphic(vekGraphicImage(img.get()));
    EXPECT_EQ(valuesOf(copy.get()), valuesOf(graphic.get()));
    EXPECT_EQ(copy->Cb[0], 127);
    // Starting at 2, the map leads to 1, then 0, then -1. Voxel 3 is not on that path and keeps
    // its colour.
    ImageHolder path(vekDrawPath(img.get(), pred.get(), 2, 1, 0, 0, B.get()));
    const vekColor red = vekRGBtoYCbCr(vekRGBColor(255, 0, 0), 255);
    EXPECT_EQ(paintedWith(path.get(), red), (std::set<std::vector<int>>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
    // The path is painted into a new image; the input stays grey.
    EXPECT_EQ(img->Cb, nullptr);
    // From 3 the walk goes 2, 1, 0 and back to 1, so it would not end by itself and has to be
    // detected.
    ImageHolder cycle(imageOf(4, 1, 1, {1, 0, 1, 2}));
    EXPECT_EQ(fatalOf([&] { vekDrawPath(img.get(), cycle.get(), 3, 1, 0, 0, B.get()); }),
              "vekDrawPath: Invalid predecessor map");
    // Voxel 1 points to 9, outside an image of 4 voxels.
    ImageHolder outside(imageOf(4, 1, 1, {-1, 9, 1, 2}));
    EXPECT_EQ(fatalOf([&] { vekDrawPath(img.get(), outside.get(), 3, 1, 0, 0, B.get()); }),
              "vekDrawPath: Invalid predecessor map");
}

// ---- Plots ----

TEST(Drawing, FeatureSpacePlotPlacesAndColoursSamples) {
    DataSetHolder Z(vekCreateDataSet(4, 2));
    // The first feature spans -3 to 5 and the second 0 to 10, each mapped onto positions 5 to 525.
    // Sample 2 at (1, 5) is halfway on both axes, 5 + 520 / 2 = 265. Sample 3 at (2, 2) would fall
    // on 5 + 520 * 5 / 8 = 330 and 5 + 520 * 2 / 10 = 109.
    const float feats[4][2] = {{-3, 0}, {5, 10}, {1, 5}, {2, 2}};
    const int labels[4] = {1, 2, 0, 1};
    for (int s = 0; s < 4; s++) {
        Z->sample[s].feat[0] = feats[s][0];
        Z->sample[s].feat[1] = feats[s][1];
        Z->sample[s].label = labels[s];
        Z->sample[s].status = s == 3 ? VEK_TEST : VEK_TRAIN;
    }
    Z->nclasses = 2;
    ImageHolder plot(vekDraw2DFeatureSpace(Z.get(), VEK_LABEL, VEK_TRAIN));
    ASSERT_EQ(plot->xsize, 544);
    TableHolder ctb(vekCategoricalColorTable(2));
    const auto at = [&](int x, int y) {
        const int p = x + plot->tby[y];
        return std::vector<int>{plot->val[p], plot->Cb[p], plot->Cr[p]};
    };
    const auto of = [](const vekColor &c) { return std::vector<int>{c.val[0], c.val[1], c.val[2]}; };
    EXPECT_EQ(at(5, 5), of(ctb->color[0]));     // smallest feature 0 in column 5
    EXPECT_EQ(at(525, 525), of(ctb->color[1])); // largest in column 525
    // Sample 2 has label 0 and is drawn black, while labels from 1 upwards take table entry label
    // - 1.
    EXPECT_EQ(at(265, 265), of(vekRGBtoYCbCr(vekRGBColor(0, 0, 0), 255)));
    EXPECT_EQ(at(330, 109), of(vekRGBtoYCbCr(vekRGBColor(255, 255, 255), 255))); // the test sample is not shown
    // Equal weights take the heat colour of 0.
    ImageHolder weights(vekDraw2DFeatureSpace(Z.get(), VEK_WEIGHT, static_cast<vekSampleStatus>(VEK_TRAIN | VEK_TEST)));
    float r, g, b;
    vekHeatColorMapping(0.0f, &r, &g, &b);
    // 5 + 5 * 544 is pixel (5, 5), where sample 0 lies. Equal weights leave no range to scale by,
    // so the heat value has to fall back to 0.
    EXPECT_EQ(std::vector<int>({weights->val[5 + 5 * 544], weights->Cb[5 + 5 * 544]}),
              std::vector<int>({vekRGBtoYCbCr(vekRGBColor(int(r * 255), int(g * 255), int(b * 255)), 255).val[0],
                                vekRGBtoYCbCr(vekRGBColor(int(r * 255), int(g * 255), int(b * 255)), 255).val[1]}));
    DataSetHolder three(vekCreateDataSet(2, 3));
    EXPECT_EQ(fatalOf([&] { vekDraw2DFeatureSpace(three.get(), VEK_LABEL, VEK_TRAIN); }),
              "vekDraw2DFeatureSpace: Feature space must be 2D");
}

TEST(Drawing, VoxelSamplesOnTheirReferenceImage) {
    DataSetHolder Z(vekCreateDataSet(2, 1));
    Z->ref_data_type = VEK_REF_DATA_IMAGE;
    Z->ref_data = vekCreateImage(12, 10, 1);
    // A sample's id is its voxel index: 0 is the corner, and 5 + 5 * 12 is voxel (5, 5), far
    // enough from the edges for a whole disk of radius 3.
    Z->sample[0].id = 0;
    Z->sample[1].id = 5 + 5 * 12;
    // The call prints a notice about the colour table, which is captured so that it can be
    // checked.
    testing::internal::CaptureStdout();
    ImageHolder out(vekDrawVoxelSamples(Z.get(), VEK_POINT, "vekImage"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("The color table scheme was altered"), std::string::npos);
    const vekColor white = vekRGBtoYCbCr(vekRGBColor(255, 255, 255), 255);
    AdjRelHolder disk(vekCircular(3.0f));
    // At the corner, the voxels with x and y from 0 and x * x + y * y up to 9 number 4 + 3 + 3 + 1
    // = 11. The two disks do not overlap, so the sizes add up.
    EXPECT_EQ(paintedWith(out.get(), white).size(), static_cast<std::size_t>(disk->n) + 11u); // a disk and a quarter
    EXPECT_EQ(out->Cb[11], 128);
    // Swallows the printed notice during the failing calls; the error text leaves through err
    // instead.
    const auto quiet = [](auto f) { return vek::test::stdoutOf([&] { f(); }); };
    std::string err;
    quiet([&] { err = fatalOf([&] { vekDrawVoxelSamples(Z.get(), VEK_POINT, "vekMImage"); }); });
    EXPECT_EQ(err, "vekDrawVoxelSamples: Reference data must be an image");
    // The weight option, accepted by the feature space plot, is refused here.
    quiet([&] { err = fatalOf([&] { vekDrawVoxelSamples(Z.get(), VEK_WEIGHT, "vekImage"); }); });
    EXPECT_EQ(err, "vekDrawVoxelSamples: Invalid option");
    // The reference image holds 12 * 10 voxels, so 120 is the first id outside.
    Z->sample[1].id = 120;
    quiet([&] { err = fatalOf([&] { vekDrawVoxelSamples(Z.get(), VEK_POINT, "vekImage"); }); });
    EXPECT_NE(err.find("not a voxel of the reference image"), std::string::npos);
}

// ---- Legends ----

TEST(Drawing, LegendsFollowTheirLayout) {
    TableHolder ctb(vekCreateColorTable(4));
    const auto of = [](const vekColor &c) { return std::vector<int>{c.val[0], c.val[1], c.val[2]}; };
    const vekColor black = vekRGBtoYCbCr(vekRGBColor(0, 0, 0), 255);
    const vekColor white = vekRGBtoYCbCr(vekRGBColor(255, 255, 255), 255);
    // Simple legend of entries 1..3, size 4, bottom-right of a 10 x 12 grey image: H = 9, x0 = 6,
    // y0 = 12 - 9 - 1 = 2.
    ImageHolder img(canvas(10, 12));
    vekDrawColorLegend(img.get(), ctb.get(), 1, 3, "bottom-right", 4);
    ASSERT_TRUE(vekIsColorImage(img.get()));
    std::vector<std::vector<int>> want(static_cast<std::size_t>(img->n));
    for (int p = 0; p < img->n; p++) want[static_cast<std::size_t>(p)] = {img->val[p] == 255 ? 255 : 0, 127, 127};
    // Models one legend box: a black frame one voxel wide around a fill, clipped to the 10 x 12
    // image. Later calls overwrite earlier ones, so the calls must follow the painting order.
    const auto rect = [&](int x0, int y0, int w, int h, const vekColor &fill) {
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++)
                if (x >= 0 && y >= 0 && x < 10 && y < 12) {
                    const bool edge = x == x0 || y == y0 || x == x0 + w - 1 || y == y0 + h - 1;
                    want[static_cast<std::size_t>(x + 10 * y)] = of(edge ? black : fill);
                }
    };
    rect(6, 2, 4, 9, white);
    // Squares of size 4 advance by 3 and so share a frame row: they cover rows 2 to 5, 5 to 8 and
    // 8 to 11. The last one reaches one row below the white box, which ends at row 10.
    for (int k = 0; k < 3; k++) rect(6, 2 + 3 * k, 4, 4, ctb->color[1 + k]);
    for (int p = 0; p < img->n; p++) ASSERT_EQ(want[static_cast<std::size_t>(p)], (std::vector<int>{img->val[p], img->Cb[p], img->Cr[p]})) << p;
    EXPECT_EQ(img->val[11 * 10 + 9], black.val[0]); // the last square's last row is the image's last

    // Fancy legend top-left: e = 1, F = 2 * 3 + 3 = 9; a legend larger than the image is clipped.
    ImageHolder fancy(canvas(8, 6));
    vekDrawFancyColorLegend(fancy.get(), ctb.get(), 0, 1, "top-left", 3);
    // On an 8-wide image, index 9 is (1, 1) on the black frame, 27 is (3, 3) inside the first
    // colour, and 43 is (3, 5) on the white background.
    EXPECT_EQ(of(vekColor{{fancy->val[1 + 8 * 1], fancy->Cb[9], fancy->Cr[9]}, 0}), of(black));
    EXPECT_EQ(of(vekColor{{fancy->val[3 + 8 * 3], fancy->Cb[27], fancy->Cr[27]}, 0}), of(ctb->color[0]));
    EXPECT_EQ(of(vekColor{{fancy->val[3 + 8 * 5], fancy->Cb[43], fancy->Cr[43]}, 0}), of(white));
    // The table's entries run from 0 to 3, so a range ending at 4 is refused.
    EXPECT_NE(fatalOf([&] { vekDrawColorLegend(img.get(), ctb.get(), 2, 4, "top-left", 3); })
                  .find("vekDrawColorLegend: Invalid color range"),
              std::string::npos);
}

} // namespace drawing
