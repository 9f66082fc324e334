// Segmentation resuming: the stop criteria, error components, border seeds and marker placement,
// the seed bookkeeping, the delineation engines against the plain differential watersheds, and the
// drivers rebuilding synthetic three-label ground truths.
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "segmentation/detail/resuming.hpp"
#include "vekAdjacency.h"
#include "vekDict.h"
#include "vekFile.h"
#include "vekIGraph.h"
#include "vekImageFile.h"
#include "vekImageGradient.h"
#include "vekImageMath.h"
#include "vekImageSlices.h"
#include "vekMImage.h"
#include "vekMarkers.h"
#include "vekMathMorph.h"
#include "vekSeeds.h"
#include "vekSegmentationResuming.h"
#include "vekSimilarity.h"
#include "vekWatershed.h"
#include "forest/forest_owners.hpp"
#include "image/image_helpers.hpp"
#include "vek_test.hpp"

namespace segmentation_resuming {

using namespace vek::test;

namespace {

// The library's destroy functions take the address of a pointer, so each of these deleters passes
// the address of its own by-value parameter. The unique_ptr holders below then free the C objects
// on every way out of a test, including the early return of a failed ASSERT.
struct SeedsDel {
    void operator()(vekLabeledSet *p) const { vekDestroyLabeledSet(&p); }
};
using Seeds = std::unique_ptr<vekLabeledSet, SeedsDel>;
struct GraphDel {
    void operator()(vekIGraph *p) const { vekDestroyIGraph(&p); }
};
using Graph = std::unique_ptr<vekIGraph, GraphDel>;
struct HeapDel {
    void operator()(vekDHeap *p) const { vekDestroyDHeap(&p); }
};
using Heap = std::unique_ptr<vekDHeap, HeapDel>;
struct DictDel {
    void operator()(vekDict *p) const { vekDestroyDict(&p); }
};
using Dict = std::unique_ptr<vekDict, DictDel>;
struct ArrDel {
    void operator()(vekDblArray *p) const { vekDestroyDblArray(&p); }
};
using Arr = std::unique_ptr<vekDblArray, ArrDel>;

using Shape = std::function<int(int, int, int)>;

Image paint(int xs, int ys, int zs, const Shape &value) { return Image(paintImage(xs, ys, zs, value)); }

// A plain copy of one list entry for comparing lists with EXPECT_EQ. It covers element, label and
// marker but not the handicap, which seedsOf sets to 0.
struct Seed {
    int elem, label, marker;
    bool operator==(const Seed &o) const { return elem == o.elem && label == o.label && marker == o.marker; }
};
// Reads the list from the head, so a comparison of two results checks the order of the seeds and
// keeps repeated elements visible.
std::vector<Seed> listOf(const vekLabeledSet *S) {
    std::vector<Seed> out;
    for (; S != nullptr; S = S->next) out.push_back({S->elem, S->label, S->marker});
    return out;
}
std::vector<int> elemsOf(const vekLabeledSet *S) {
    std::vector<int> out;
    for (; S != nullptr; S = S->next) out.push_back(S->elem);
    return out;
}
// Insertion puts an entry at the head of the list, so the vector is walked backwards to make the
// list read in the order written in the test. Repeated elements are kept, which several tests rely
// on. An empty vector gives a null list.
Seeds seedsOf(const std::vector<Seed> &v) {
    vekLabeledSet *S = nullptr;
    for (auto it = v.rbegin(); it != v.rend(); ++it) vekInsertLabeledSetMarkerAndHandicap(&S, it->elem, it->label, it->marker, 0);
    return Seeds(S);
}

using TempArea = ScratchDir;

// Runs f inside dir as the working directory.
template <typename F>
void inDirectory(const std::string &dir, F &&f) {
    // The ASSERT macros return from the function they stand in, so a failure here skips f and the
    // rest of this helper but not the rest of the calling test. The old directory is saved first
    // because dir is left again by its absolute path.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    f();
    ASSERT_EQ(chdir(here), 0);
}

// Three labels on background 0: a disk (1), a rectangle (2) and a bar touching it (3).
int threeLabels2D(int x, int y, int) {
    // The disk has its centre at (36, 40) and radius 22, so it spans x = 14 to 58 and stays clear
    // of the other two. Labels 2 and 3 share the columns 72 to 115 and meet between y = 69 and y =
    // 70, which gives the drivers a border between two objects besides the borders with the
    // background.
    const int dx = x - 36, dy = y - 40;
    if (dx * dx + dy * dy <= 22 * 22) return 1;
    if (x >= 72 && x < 116 && y >= 20 && y < 70) return 2;
    if (x >= 72 && x < 116 && y >= 70 && y < 90) return 3;
    return 0;
}
int threeLabels3D(int x, int y, int z) {
    // The same layout in a 32-voxel cube: a ball of radius 6 around (10, 10, 12), ending at x =
    // 16, and two boxes from x = 18 that touch between y = 15 and y = 16.
    const int dx = x - 10, dy = y - 10, dz = z - 12;
    if (dx * dx + dy * dy + dz * dz <= 36) return 1;
    if (x >= 18 && x < 29 && y >= 4 && y < 16 && z >= 6 && z < 26) return 2;
    if (x >= 18 && x < 29 && y >= 16 && y < 26 && z >= 6 && z < 26) return 3;
    return 0;
}

// An image with a grey level per label, and its basins.
Image imageOf(const vekImage *gt) {
    Image orig(vekCopyImage(gt));
    // Labels 0 to 3 become 30, 90, 150 and 210. Equal steps of 60 give the borders of neighbouring
    // labels the same contrast and keep the values within 8 bits.
    for (int p = 0; p < orig->n; p++) orig->val[p] = 30 + 60 * gt->val[p];
    return orig;
}
Image basinsOf(const vekImage *orig) {
    // In 2D the radius 1.5 takes in the diagonal neighbours as well, while in 3D the radius 1
    // leaves the six face neighbours.
    Adj A(orig->zsize > 1 ? vekSpheric(1.0f) : vekCircular(1.5f));
    return Image(vekImageBasins(orig, A.get()));
}

// Builds a full option set that a test then bends in one place. By default a run stops at a least
// Dice of 0.95 or after 40 iterations, with two markers tried per label and iteration.
Dict optionsWith(const std::string &type, const std::string &criterion = "STOP_BY_DICE",
                 const std::string &second = "STOP_BY_NUM_ITERATIONS", long secondThreshold = 40, long measure = 1,
                 long nseeds = 2) {
    Dict d(vekCreateDict());
    d->owns_elements = true;
    vekDict *o = d.get();
    // The type of a value counts as much as its key: a marker length stored as a long instead of a
    // double is refused, as OptionErrorsAndTheQuietAccuracy checks. Keep the Dbl, Long, Bool and
    // Str initialisers as they are when adding or changing an option.
    const auto put = [o](const char *key, vekGVal v) { vekInsertKeyValIntoDict(vekInitStrGVal(key), v, o); };
    put("nseeds_per_label_per_iteration", vekInitLongGVal(nseeds));
    put("min_safe_distance_to_border", vekInitDblGVal(4.0));
    put("max_marker_width", vekInitDblGVal(5.0));
    put("max_marker_length", vekInitDblGVal(10.0));
    put("stopping_criterion", vekInitStrGVal(criterion.c_str()));
    put("stopping_threshold", vekInitDblGVal(0.95));
    put("secondary_stopping_criterion", vekInitStrGVal(second.c_str()));
    put("secondary_stopping_threshold", vekInitLongGVal(secondThreshold));
    put("oriented_watershed_gamma", vekInitDblGVal(2.0));
    put("resuming_type", vekInitStrGVal(type.c_str()));
    put("measure_reconstruction_accuracy", vekInitLongGVal(measure));
    put("select_EDT_seeds_on_axes_only", vekInitBoolGVal(false));
    put("ISF_alpha", vekInitDblGVal(0.5));
    put("ISF_beta", vekInitDblGVal(12.0));
    put("ISF_gamma", vekInitDblGVal(0.5));
    put("ISF_niters", vekInitLongGVal(3));
    return d;
}

double leastDice(const vekImage *label, const vekImage *gt) {
    // The label count comes from the ground truth, and the loop starts at 0, so the background is
    // scored too. One badly rebuilt label is enough to pull the result down, however good the
    // others are.
    const int L = vekMaximumValue(gt);
    Arr dice(vekDiceSimilarityMultiLabel(label, gt, L));
    double least = 1.0;
    for (int l = 0; l <= L; l++) least = std::min(least, dice->val[l]);
    return least;
}

} // namespace

// ---- Stop criteria ----

TEST(ResumingStop, CriteriaAndTheirReports) {
    // gt: labels 1 and 2 of 4 voxels each; the label image misses one voxel of label 2.
    const Image gt(paint(4, 3, 1, [](int, int y, int) { return y == 0 ? 1 : (y == 1 ? 2 : 0); }));
    // Index 7 is the voxel (3, 1), the last of the four of label 2. That leaves 3 against 4
    // voxels, all 3 shared, so the Dice of label 2 is 2 * 3 / (3 + 4) = 0.857143, and the
    // thresholds 0.85 and 0.86 lie on either side of it.
    Image label(vekCopyImage(gt.get()));
    label->val[7] = 0;
    bool yes = false;
    std::string err = stderrOf([&] { yes = vekStopLabelReconstructionByDice(label.get(), gt.get(), 0.85); });
    EXPECT_TRUE(yes);
    EXPECT_EQ(err, "Dice for label 01: 1.000000\nDice for label 02: 0.857143\nMin dice: 0.857143\n");
    stderrOf([&] { yes = vekStopLabelReconstructionByDice(label.get(), gt.get(), 0.86); });
    EXPECT_FALSE(yes);

    // A threshold of 0 can be met only by a perfect match, and label 2 has lost a voxel, so this
    // must answer no while still printing its report.
    err = stderrOf([&] { yes = vekStopLabelReconstructionByASSD(label.get(), gt.get(), 0.0); });
    Arr assd(vekASSDMultiLabel(label.get(), gt.get(), 2));
    // The distances go through float before the maximum is taken, because the reported maximum has
    // float precision. Without the casts the text and the exact threshold used below could differ
    // in the last digits.
    const double worst = std::max(static_cast<double>(static_cast<float>(assd->val[1])),
                                  static_cast<double>(static_cast<float>(assd->val[2])));
    EXPECT_GT(worst, 0.0);
    EXPECT_FALSE(yes);
    char want[512];
    std::snprintf(want, sizeof want, "ASSD for label 01: %lf\nASSD for label 02: %lf\nMax ASSD: %lf\n", assd->val[1],
                  assd->val[2], worst);
    EXPECT_EQ(err, want);
    // The threshold equals the worst distance exactly, so this fixes the comparison as inclusive.
    stderrOf([&] { yes = vekStopLabelReconstructionByASSD(label.get(), gt.get(), worst); });
    EXPECT_TRUE(yes);

    // Without a label above 0 both criteria hold.
    const Image zero(paint(4, 3, 1, [](int, int, int) { return 0; }));
    Image ones(paint(4, 3, 1, [](int, int, int) { return 1; }));
    // With no label to look at, the running minimum keeps its starting value DBL_MAX. That is
    // above the threshold 2.0, which no real Dice could reach, so the criterion holds.
    std::snprintf(want, sizeof want, "Min dice: %lf\n", DBL_MAX);
    EXPECT_EQ(stderrOf([&] { yes = vekStopLabelReconstructionByDice(ones.get(), zero.get(), 2.0); }), want);
    EXPECT_TRUE(yes);
    // The maximum likewise keeps its start, about -3.4e38, which lies below the threshold of
    // -1e30. The printed number also shows that the start is the float limit and not the double
    // one.
    std::snprintf(want, sizeof want, "Max ASSD: %lf\n", static_cast<double>(-FLT_MAX));
    EXPECT_EQ(stderrOf([&] { yes = vekStopLabelReconstructionByASSD(ones.get(), zero.get(), -1e30); }), want);
    EXPECT_TRUE(yes);

    struct Count {
        int iteration, nseeds, threshold;
        bool byIterations, bySeeds;
    };
    // Both count criteria take the same three arguments, so that a driver can be given either one,
    // and each looks at only one of the two counts. The first row has 3 iterations against 3,
    // which shows that reaching the threshold is enough. The other rows make one count fall short
    // while the other passes.
    for (const Count &c : {Count{3, 9, 3, true, true}, Count{2, 9, 3, false, true}, Count{5, 2, 3, true, false}}) {
        EXPECT_EQ(vekStopLabelReconstructionByNumInterations(c.iteration, c.nseeds, c.threshold), c.byIterations);
        EXPECT_EQ(vekStopLabelReconstructionByNumSeeds(c.iteration, c.nseeds, c.threshold), c.bySeeds);
    }
}

// ---- Error components, border voxels, candidate seeds ----

TEST(ResumingComponents, ComponentsPerLabelLargestFirstAndSeedsByArea) {
    // Errors of label 1 with areas 1, 3 and 2 (met in that order), and one of label 0 with area 2.
    const Image gt(paint(6, 4, 1, [](int, int y, int) { return y < 3 ? 1 : 0; }));
    Image label(vekCopyImage(gt.get()));
    // Flips the listed voxels between 0 and 1. Voxels 13 and 14 lie in row 2 and 19 and 20 right
    // below them in row 3, so these two errors touch. They still have to come out as two
    // components, since their ground truth labels differ.
    for (int p : {0, 3, 4, 5, 13, 14, 19, 20}) label->val[p] = label->val[p] == 1 ? 0 : 1;
    Adj A(vekCircular(1.0f));
    Image errcomp(vekRelabelSegmentationErrorComponents(gt.get(), label.get(), A.get()));
    // The result is an array with one list per ground truth label. The caller frees the lists one
    // by one and then the array itself.
    vekSet **lists = vekErrorComponentsPerSegmentationLabelSortedByArea(gt.get(), errcomp.get());
    // Counts the voxels directly, so the expected order does not depend on the numbers the
    // components were given.
    const auto areaOf = [&](int c) {
        int a = 0;
        for (int p = 0; p < errcomp->n; p++) a += errcomp->val[p] == c;
        return a;
    };
    std::vector<int> areas1, areas0;
    for (const vekSet *s = lists[1]; s != nullptr; s = s->next) areas1.push_back(areaOf(s->elem));
    for (const vekSet *s = lists[0]; s != nullptr; s = s->next) areas0.push_back(areaOf(s->elem));
    EXPECT_EQ(areas1, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(areas0, (std::vector<int>{2}));
    for (int l = 0; l <= 1; l++) vekDestroySet(&lists[l]);
    std::free(lists);

    // Seeds on the components of areas 1, 2, 3 and on a correct voxel (area of component 0: the rest).
    Seeds seeds(seedsOf({{0, 1, 7}, {19, 0, 8}, {4, 1, 9}, {7, 1, 10}}));
    std::string err;
    Seeds sorted;
    err = stderrOf([&] { sorted.reset(vekSortSeedsByErrorComponentArea(seeds.get(), label.get(), gt.get(), A.get())); });
    EXPECT_EQ(err, "Sorting seeds by error component area\n");
    // Largest area first: 8 of the 24 voxels are wrong, so the correct voxel 7 belongs to a group
    // of 16, followed by the areas 3, 2 and 1. Labels and markers travel with their seeds.
    EXPECT_EQ(listOf(sorted.get()), (std::vector<Seed>{{7, 1, 10}, {4, 1, 9}, {19, 0, 8}, {0, 1, 7}}));
    // The input list keeps its order. The sorted list has to be a separate one, because both
    // holders free what they point to.
    EXPECT_EQ(listOf(seeds.get()).front().elem, 0);
    stderrOf([&] { EXPECT_EQ(vekSortSeedsByErrorComponentArea(nullptr, label.get(), gt.get(), A.get()), nullptr); });
}

TEST(ResumingComponents, BorderSetOrder) {
    Adj A(vekCircular(1.0f));
    const Image centre(paint(3, 3, 1, [](int x, int y, int) { return x == 1 && y == 1 ? 1 : 0; }));
    Seeds border(vekLabelBorderSet(centre.get(), A.get()));
    // The list runs from the highest index down. The four corners are missing because with radius
    // 1 they touch only zeros. Border voxels carry their image value as the label and -1 as the
    // marker.
    EXPECT_EQ(listOf(border.get()), (std::vector<Seed>{{7, 0, -1}, {5, 0, -1}, {4, 1, -1}, {3, 0, -1}, {1, 0, -1}}));
    // A nonzero voxel at the edge of the domain is a border voxel; zero ones there are not.
    const Image row(paint(4, 1, 1, [](int x, int, int) { return x < 2 ? 2 : 0; }));
    border.reset(vekLabelBorderSet(row.get(), A.get()));
    // Voxel 2 is a zero next to an object and so counts. Voxel 3 is a zero whose only neighbour
    // inside the image is a zero, and it stays out although it lies on the edge of the domain.
    EXPECT_EQ(elemsOf(border.get()), (std::vector<int>{2, 1, 0}));
}

TEST(ResumingComponents, CandidateBorderSeedsLeaveLeastMedianFirst) {
    const Image gt(paint(12, 10, 1, [](int x, int, int) { return x >= 6 ? 1 : 0; }));
    // Basins rising with y: the border voxels of the top rows have the least medians.
    const Image basins(paint(12, 10, 1, [](int x, int y, int) { return 10 * y + (x == 5 || x == 6 ? 0 : 50); }));
    // The call returns two images through these pointers, and the caller owns them. They are
    // handed to holders right after it.
    vekImage *dist = nullptr, *root = nullptr;
    Seeds seeds(vekBorderMarkersDistAndRootForPixelSegmentation(basins.get(), gt.get(), &dist, &root, 3.0));
    Image d(dist), r(root);
    Adj unit(vekCircular(1.0f));
    std::vector<int> medians;
    // The expected 38 are 20 voxels in columns 5 and 6 plus 18 more of the object on the edge of
    // the domain: ten in column 11 and four each in rows 0 and 9, at x = 7 to 10.
    std::set<int> borderVoxels;
    for (const vekLabeledSet *s = seeds.get(); s != nullptr; s = s->next) {
        // Computes the sort key again from the basins with the radius 1 neighbourhood, so the
        // order is checked against the data and not against a fixed list.
        medians.push_back(vekMedianValueInAdjacency(basins.get(), s->elem, unit.get()));
        EXPECT_EQ(s->label, gt->val[s->elem]);
        borderVoxels.insert(s->elem);
        EXPECT_EQ(d->val[s->elem], 0);
        EXPECT_EQ(r->val[s->elem], s->elem);
    }
    // Columns 5 and 6, and the object's voxels on the edge of the domain.
    EXPECT_EQ(borderVoxels.size(), 38u);
    EXPECT_TRUE(std::is_sorted(medians.begin(), medians.end()));
    // Equal medians in increasing index order.
    EXPECT_EQ(seeds->elem, 5);
    // Voxels 5 and 6 both see the values 0, 0, 10 and 50 in their neighbourhoods, so their medians
    // tie and the lower index has to come first.
    EXPECT_EQ(seeds->next->elem, 6);
    // Distances on both sides, within the shell.
    EXPECT_EQ(vekImgVal(d.get(), 3, 4, 0), 4);
    // Distances are squared: (3, 4) lies two columns from its root (5, 4), which gives 4. The root
    // image stores the index of that voxel, 5 + 4 * 12 = 53.
    EXPECT_EQ(vekImgVal(r.get(), 3, 4, 0), 5 + 4 * 12);
    EXPECT_EQ(vekImgVal(d.get(), 8, 4, 0), 4);
    EXPECT_EQ(vekImgVal(d.get(), 11, 4, 0), 0);
    // Column 0 is five voxels from the border and the shell reaches only 3, so the distance stays
    // at INT_MAX. Code that reads this image has to treat that value as unreached.
    EXPECT_EQ(vekImgVal(d.get(), 0, 4, 0), INT_MAX);
}

// ---- Marker voxels ----

namespace {

// A fixture for the marker conditions: gt with a vertical border between x = 9 and x = 10, every
// voxel misclassified (one error component per side).
struct MarkerFixture {
    Image gt = paint(20, 20, 1, [](int x, int, int) { return x >= 10 ? 1 : 0; });
    Image dist, root, errcomp, seed, mkid;
    // Runs the same preparation as a driver step: border seeds with their distances and roots
    // first, then the error components. The basins are flat, so the medians do not favour any
    // border voxel. The border list itself is dropped at the end, as these tests choose their own
    // marker centres.
    MarkerFixture() {
        Image basins(paint(20, 20, 1, [](int, int, int) { return 1; }));
        vekImage *d = nullptr, *r = nullptr;
        Seeds s(vekBorderMarkersDistAndRootForPixelSegmentation(basins.get(), gt.get(), &d, &r, 9.0));
        dist.reset(d);
        root.reset(r);
        Adj A(vekCircular(1.0f));
        // Without a label image every voxel counts as misclassified, which leaves one component on
        // each side of the border.
        errcomp.reset(vekRelabelSegmentationErrorComponents(gt.get(), nullptr, A.get()));
        seed.reset(vekCreateImage(20, 20, 1));
        mkid.reset(vekCreateImage(20, 20, 1));
        // Free voxels must hold -1, because 0 is a valid seed label, that of the background. An
        // image of zeros would look like one already full of seeds.
        std::fill_n(seed->val, seed->n, -1);
        std::fill_n(mkid->val, mkid->n, -1);
    }
    // Turns coordinates into the voxel index for the fixed width of 20.
    int at(int x, int y) const { return x + 20 * y; }
};

} // namespace

TEST(ResumingMarkers, EachConditionOfAMarkerVoxel) {
    // Each row starts from a voxel that would be accepted and breaks one condition, by moving the
    // voxel, asking for another label or editing one image of the fixture.
    struct Case {
        const char *why;
        int qx, qy;
        std::function<void(MarkerFixture &)> change;
        int label;
        int want;
    };
    const Case cases[] = {
        {"all hold", 13, 10, nullptr, 1, 1},
        {"outside the shell", 13, 10, [](MarkerFixture &f) { f.dist->val[f.at(13, 10)] = INT_MAX; }, 1, 0},
        {"too close to the border", 11, 10, nullptr, 1, 0},
        {"already a seed", 13, 10, [](MarkerFixture &f) { f.seed->val[f.at(13, 10)] = 0; }, 1, 0},
        {"root of another label", 13, 10, nullptr, 0, 0},
        {"root in another component", 13, 10, [](MarkerFixture &f) { f.errcomp->val[f.at(10, 10)] = 9; }, 1, 0},
        {"beyond half the length", 13, 16, nullptr, 1, 0},
    };
    for (const Case &c : cases) {
        // A fresh fixture for each row, since the edits and the seeds written by an accepted voxel
        // would otherwise carry over to the next one.
        MarkerFixture f;
        if (c.change) c.change(f);
        const vekVoxel centre{10, 9, 0, 0};
        // The length 10 allows 5 voxels from the centre (10, 9). For (13, 10) the squared distance
        // is 9 + 1 = 10, within 25, while (13, 16) gives 9 + 49 = 58 and falls out. The minimum of
        // 4 is also squared: (13, 10) has 9 to the border and passes, and (11, 10) has 1.
        const int got = vekSelectSeedsWithinDistance(centre, f.gt.get(), f.dist.get(), f.root.get(), f.errcomp.get(), 10.0,
                                                     4.0, f.seed.get(), f.mkid.get(), c.label, f.at(c.qx, c.qy), 7);
        EXPECT_EQ(got, c.want) << c.why;
        if (c.want == 1) {
            // An accepted voxel gets the label in the seed image and the marker number 7 in the
            // marker image. The return value 1 is what lets a caller add up the size of a marker.
            EXPECT_EQ(f.seed->val[f.at(c.qx, c.qy)], 1);
            EXPECT_EQ(f.mkid->val[f.at(c.qx, c.qy)], 7);
        }
    }
    // The minimum distance compares squared distances: 4 keeps markers two voxels from the border.
    MarkerFixture f;
    const int n = vekSelectSeedsBasedOnEDT({10, 10, 0, 0}, f.gt.get(), f.dist.get(), f.root.get(), f.errcomp.get(), 10.0,
                                           4.0, f.seed.get(), nullptr, 1, false);
    int count = 0;
    for (int y = 0; y < 20; y++) {
        for (int x = 0; x < 20; x++) {
            // This is the rule restated without the helper images: two columns or more into the
            // right side and at most 5 from the centre. The edges of the domain do not interfere,
            // as the disk ends at 15 and the nearest object voxels on an edge are in row or column
            // 19, four voxels away. The left side belongs to the other label and stays at -1.
            const bool in = x >= 12 && (x - 10) * (x - 10) + (y - 10) * (y - 10) <= 25;
            EXPECT_EQ(f.seed->val[f.at(x, y)], in ? 1 : -1) << x << "," << y;
            count += in;
        }
    }
    EXPECT_EQ(n, count);
}

TEST(ResumingMarkers, TheBoxScanEqualsTheWholeImageScan) {
    using vek::detail::resuming::Scan;
    for (int zs : {1, 9}) {
        // Slanted stripes of three labels put borders in many directions and close together, so
        // nearby voxels often differ in label, root and component.
        const Image gt(paint(23, 19, zs, [](int x, int y, int z) { return (x * 7 + y * 3 + z) / 9 % 3; }));
        Image basins(paint(23, 19, zs, [](int x, int y, int) { return (x * y) % 5; }));
        vekImage *d = nullptr, *r = nullptr;
        Seeds border(vekBorderMarkersDistAndRootForPixelSegmentation(basins.get(), gt.get(), &d, &r, 8.0));
        Image dist(d), root(r);
        Adj A(vekCircular(1.0f));
        Image errcomp(vekRelabelSegmentationErrorComponents(gt.get(), nullptr, A.get()));
        for (bool axes : {false, true}) {
            // Length 0 shrinks the box to the centre, and 7.5 gives a half length that is not a
            // whole number. With 100 the half length of 50 exceeds the image diagonal, so the box
            // has to be clipped on all sides.
            for (double length : {0.0, 3.0, 7.5, 100.0}) {
                for (const vekLabeledSet *s = border.get(); s != nullptr; s = s->next) {
                    // Both scans write seeds and skip voxels that already are seeds, so each pair
                    // starts from its own images filled with -1.
                    Image boxed(paint(23, 19, zs, [](int, int, int) { return -1; }));
                    Image whole(vekCopyImage(boxed.get()));
                    const vekVoxel c = vekGetVoxelCoord(gt.get(), s->elem);
                    const int a = vek::detail::resuming::selectSeedsBasedOnEDT(c, gt.get(), dist.get(), root.get(),
                                                                              errcomp.get(), length, 0.5, boxed.get(),
                                                                              nullptr, 1, axes, Scan::kBox);
                    const int b = vek::detail::resuming::selectSeedsBasedOnEDT(c, gt.get(), dist.get(), root.get(),
                                                                              errcomp.get(), length, 0.5, whole.get(),
                                                                              nullptr, 1, axes, Scan::kWholeImage);
                    ASSERT_EQ(a, b);
                    ASSERT_EQ(valuesOf(boxed.get()), valuesOf(whole.get()));
                    // Samples every seventh border voxel to keep the run short. The check of next
                    // keeps s on a valid node, because the loop header still reads s->next
                    // afterwards.
                    for (int skip = 0; skip < 6 && s->next != nullptr; skip++) s = s->next;
                }
            }
        }
    }
}

TEST(ResumingMarkers, AxesOnlyPlanesCountAVoxelOnce) {
    // Everything passes: a single label, all voxels misclassified, distances far from any border.
    const Image gt(paint(11, 11, 11, [](int, int, int) { return 2; }));
    Image dist(paint(11, 11, 11, [](int, int, int) { return 100; }));
    // All voxels share voxel 0 as their root. It has the same label and component as the rest, so
    // only the planes and the length can turn a voxel away.
    Image root(paint(11, 11, 11, [](int, int, int) { return 0; }));
    Image errcomp(paint(11, 11, 11, [](int, int, int) { return 1; }));
    Image seed(paint(11, 11, 11, [](int, int, int) { return -1; }));
    const vekVoxel c{5, 5, 5, 0};
    // The 1 before the axes flag is not the seed label: the seeds come out as 2, the value of the
    // ground truth. Length 6 gives a half length of 3, hence the squared limit 9 below.
    const int n = vekSelectSeedsBasedOnEDT(c, gt.get(), dist.get(), root.get(), errcomp.get(), 6.0, 1.0, seed.get(),
                                           nullptr, 1, true);
    std::set<int> expected;
    for (int z = 0; z < 11; z++)
        for (int y = 0; y < 11; y++)
            for (int x = 0; x < 11; x++) {
                const int dx = x - 5, dy = y - 5, dz = z - 5;
                const bool onAPlane = dx == 0 || dy == 0 || dz == 0;
                // A set keeps a voxel once even when it lies on two or three planes. Each plane
                // holds 29 voxels within radius 3, and adding the three would give 87. The 7
                // voxels of each axis are shared by two planes and the centre by all three, so the
                // right count is 87 - 21 + 1 = 67.
                if (onAPlane && dx * dx + dy * dy + dz * dz <= 9) expected.insert(x + 11 * y + 121 * z);
            }
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    for (int p = 0; p < seed->n; p++) EXPECT_EQ(seed->val[p], expected.count(p) ? 2 : -1) << p;
}

TEST(ResumingMarkers, RemoveSeedsWithinRadius) {
    const Image ref(vekCreateImage(10, 10, 1));
    Seeds seeds(seedsOf({{0, 1, 0}, {11, 1, 0}, {22, 2, 0}, {33, 1, 0}, {12, 1, 0}, {99, 1, 0}}));
    // The function may free the head of the list, as it does here, so the holder has to give the
    // list up first and take back the head that is left.
    vekLabeledSet *S = seeds.release();
    // The seed at (0, 0) lies exactly sqrt(2) from the centre (1, 1) and is still removed, so the
    // radius is inclusive.
    vekRemoveSeedsWithinRadius(&S, {1, 1, 0, 0}, 1, ref.get(), std::sqrt(2.0));
    seeds.reset(S);
    // (0,0) and (1,1) and (2,1) go; (2,2) has another label; (3,3) and (9,9) are too far.
    EXPECT_EQ(elemsOf(seeds.get()), (std::vector<int>{22, 33, 99}));
}

TEST(ResumingMarkers, PlacementStepsPerLabel) {
    MarkerFixture f;
    Adj A(vekCircular(1.0f));
    Image basins(paint(20, 20, 1, [](int, int, int) { return 1; }));
    vekImage *d = nullptr, *r = nullptr;
    // A raw pointer, because the placement calls take the address of the list and remove entries
    // from it. It is freed by hand at the end of the test.
    vekLabeledSet *border = vekBorderMarkersDistAndRootForPixelSegmentation(basins.get(), f.gt.get(), &d, &r, 9.0);
    Image dist(d), root(r);
    const int total = vekLabeledSetSize(border);
    // No attempt allowed: nothing placed.
    EXPECT_EQ(vekMarkersFromMisclassifiedComponentsSortedByAreaAndSeedEDT(f.seed.get(), f.mkid.get(), &border,
                                                                          f.gt.get(), nullptr, dist.get(), 10.0, 4.0,
                                                                          root.get(), 0, A.get(), false),
              0);
    EXPECT_EQ(vekLabeledSetSize(border), total);
    // Two attempts for each of the two labels make four markers. Marker numbers go on from one
    // label to the next instead of starting again at 1.
    const int placed = vekMarkersFromMisclassifiedComponentsSortedByAreaAndSeedEDT(
        f.seed.get(), f.mkid.get(), &border, f.gt.get(), nullptr, dist.get(), 10.0, 4.0, root.get(), 2, A.get(), false);
    EXPECT_EQ(placed, 4);
    // Markers 1 and 2 of label 0, 3 and 4 of label 1; seeds carry gt.
    std::set<int> ids[2];
    for (int p = 0; p < f.gt->n; p++) {
        if (f.seed->val[p] < 0) continue;
        EXPECT_EQ(f.seed->val[p], f.gt->val[p]);
        ids[f.gt->val[p]].insert(f.mkid->val[p]);
    }
    EXPECT_EQ(ids[0], (std::set<int>{1, 2}));
    EXPECT_EQ(ids[1], (std::set<int>{3, 4}));
    // Placing a marker takes the border seeds near it off the list, so a later attempt moves to
    // another stretch of the border.
    EXPECT_LT(vekLabeledSetSize(border), total);
    // A label whose border seeds are all classified right gets no marker.
    Image label(vekCopyImage(f.gt.get()));
    for (int p = 0; p < label->n; p++) label->val[p] = 1; // the left half (label 0) is wrong
    Image seed2(paint(20, 20, 1, [](int, int, int) { return -1; }));
    // The first pair of images already belongs to dist and root, so d and r can be reused here.
    // The new pair comes from the same inputs and is not needed, so it is freed at once.
    vekLabeledSet *border2 = vekBorderMarkersDistAndRootForPixelSegmentation(basins.get(), f.gt.get(), &d, &r, 9.0);
    vekDestroyImage(&d);
    vekDestroyImage(&r);
    // Three attempts are allowed but two use up the list. The border seeds of label 0 are column 9
    // alone, since zeros on the edge of the domain are not border voxels. The first marker clears
    // rows 0 to 10 and the second rows 11 to 19. Label 1 is correct throughout and adds nothing.
    EXPECT_EQ(vekMarkersFromMisclassifiedComponentsSortedByAreaAndCircleSeeds(
                  seed2.get(), &border2, f.gt.get(), label.get(), dist.get(), root.get(), 10.0, 4.0, 3, A.get(), false),
              2); // at (9, 0), then at (9, 11): each marker removes the border seeds within 10 of it
    for (int p = 0; p < f.gt->n; p++) EXPECT_TRUE(seed2->val[p] == -1 || f.gt->val[p] == 0);
    vekDestroyLabeledSet(&border);
    vekDestroyLabeledSet(&border2);
}

// ---- Seed bookkeeping ----

TEST(ResumingSeeds, NewSeedsOrderAndMarkerOffset) {
    Seeds given(seedsOf({{3, 2, 5}, {0, 0, 6}, {3, 1, 7}}));
    const Image ref(vekCreateImage(3, 2, 1));
    Image mkid(vekSeedImageMkIdFromLabeledSet(given.get(), ref.get()));
    // Voxel 3 occurs twice in the list and ends up with marker 7, so the later entry wins. Voxels
    // without a seed hold -1.
    EXPECT_EQ(valuesOf(mkid.get()), (std::vector<int>{6, -1, -1, 7, -1, -1}));
    // The reference image gives only the size and must not be written to.
    EXPECT_EQ(valuesOf(ref.get()), (std::vector<int>(6, 0)));

    Image seed(paint(3, 2, 1, [](int x, int y, int) { return x == 0 && y == 0 ? 1 : -1; }));
    Image before(vekCopyImage(seed.get())), beforeMkid(vekCopyImage(mkid.get()));
    // A step adds a seed of label 0 at 2 (marker 1) and of label 3 at 4 (marker 2).
    seed->val[2] = 0;
    mkid->val[2] = 1;
    seed->val[4] = 3;
    mkid->val[4] = 2;
    // The two earlier images are turned in place into the difference: a voxel that changed holds
    // its new seed and marker, and all others become -1. Voxel 0 was a seed before the step, so it
    // is cleared and cannot be reported as new again.
    vekCopyNewSeeds(seed.get(), mkid.get(), before.get(), beforeMkid.get());
    EXPECT_EQ(valuesOf(before.get()), (std::vector<int>{-1, -1, 0, -1, 3, -1}));
    EXPECT_EQ(valuesOf(beforeMkid.get()), (std::vector<int>{-1, -1, 1, -1, 2, -1}));
    // A copy, since the call below extends this list while the given one stays with its holder.
    vekLabeledSet *added = nullptr, *all = vekCopyOrderedLabeledSet(given.get());
    // The offset 10 is added to the marker numbers of the step, so 2 becomes 12 and 1 becomes 11,
    // and they cannot clash with earlier markers. New seeds come out from the highest index down,
    // and the full list receives them at its end in that same order.
    vekGetNewlyAddedSeeds(10, before.get(), beforeMkid.get(), &added, &all);
    EXPECT_EQ(listOf(added), (std::vector<Seed>{{4, 3, 12}, {2, 0, 11}}));
    EXPECT_EQ(listOf(all), (std::vector<Seed>{{3, 2, 5}, {0, 0, 6}, {3, 1, 7}, {4, 3, 12}, {2, 0, 11}}));
    vekDestroyLabeledSet(&added);
    vekDestroyLabeledSet(&all);
}

// ---- Engines ----

namespace {

// Three regions of gt and basins with noise, 24 x 20.
Image engineGt() {
    return paint(24, 20, 1, [](int x, int y, int) { return x < 8 ? 0 : (y < 10 ? 1 : 2); });
}
Image engineBasins() {
    // The noise runs from 0 to 22 and the ridge adds 40, so column 8 and row 10 stand above all
    // the rest. The ridge follows the borders of engineGt, and row 10 also crosses region 0, where
    // the ground truth has no border.
    return paint(24, 20, 1, [](int x, int y, int) { return (x * 37 + y * 17) % 23 + (x == 8 || y == 10 ? 40 : 0); });
}

} // namespace

TEST(ResumingEngines, ForestWithGammaOneIsTheDifferentialWatershed) {
    const Image gt = engineGt();
    Image basins = engineBasins();
    Adj A(vekCircular(1.0f));
    Forest a(vekCreateImageForest(basins.get(), A.get())), b(vekCreateImageForest(basins.get(), A.get()));
    // Voxel 30 is (6, 1), in region 0, and 255 is (15, 10), in region 2, yet both are seeded with
    // label 1. With gamma 1 such a conflict with the ground truth must not matter. Voxel 30 is
    // listed twice to check that a repeated seed is harmless.
    Seeds first(seedsOf({{2, 0, 1}, {30, 1, 2}, {30, 1, 2}, {400 + 20, 2, 3}, {255, 1, 4}}));
    vekDiffWatershed(a.get(), first.get(), nullptr);
    EXPECT_EQ(vekDiffOrientedWatershedResuming(b.get(), gt.get(), first.get(), nullptr, 1.0), 0);
    for (auto m : {&vekImageForest::label, &vekImageForest::pathval, &vekImageForest::root, &vekImageForest::pred,
                   &vekImageForest::marker})
        EXPECT_EQ(valuesOf(a.get()->*m), valuesOf(b.get()->*m));
    // Every seed is its own root at value 0, the one listed twice too.
    const auto rootsAtZero = [&](const vekLabeledSet *s) {
        for (; s != nullptr; s = s->next) {
            EXPECT_EQ(b->root->val[s->elem], s->elem);
            EXPECT_EQ(b->pred->val[s->elem], -1);
            EXPECT_EQ(b->pathval->val[s->elem], 0);
        }
    };
    rootsAtZero(first.get());
    // A second run with removals and new seeds.
    Seeds second(seedsOf({{470, 0, 5}, {100, 2, 6}}));
    // The two engines take removals in different forms: a set of elements for the plain one and a
    // labelled list for the resuming one. Both name voxel 255, a root of the first run, so the two
    // forests lose the same tree before the new seeds grow.
    vekSet *trees = nullptr;
    vekInsertSet(&trees, 255);
    vekDiffWatershed(a.get(), second.get(), trees);
    vekDestroySet(&trees);
    Seeds removal(seedsOf({{255, 0, 0}}));
    vekDiffOrientedWatershedResuming(b.get(), gt.get(), second.get(), removal.get(), 1.0);
    for (auto m : {&vekImageForest::label, &vekImageForest::pathval, &vekImageForest::root, &vekImageForest::pred})
        EXPECT_EQ(valuesOf(a.get()->*m), valuesOf(b.get()->*m));
    rootsAtZero(second.get());
}

TEST(ResumingEngines, GammaStopsAFrontAtALabelBoundary) {
    // A strip of equal weights: gt 1 left of x = 30, 2 from there. Seeds at both ends meet half way
    // with gamma 1; gamma 2 keeps the right front out of the left region.
    const Image gt(paint(40, 3, 1, [](int x, int, int) { return x < 30 ? 1 : 2; }));
    Image basins(paint(40, 3, 1, [](int, int, int) { return 5; }));
    Adj A(vekCircular(1.0f));
    Seeds seeds(seedsOf({{40, 1, 1}, {79, 2, 2}}));
    // The seeds sit at (0, 1) and (39, 1), so fronts of equal speed meet between x = 19 and x =
    // 20. With gamma 1 the right seed therefore takes about ten columns that belong to label 1.
    for (double gamma : {1.0, 2.0}) {
        Forest f(vekCreateImageForest(basins.get(), A.get()));
        vekDiffOrientedWatershedResuming(f.get(), gt.get(), seeds.get(), nullptr, gamma);
        const bool equalsGt = valuesOf(f->label) == valuesOf(gt.get());
        // One check for both cases: gamma 2 must give the ground truth and gamma 1 must miss it.
        // Without the second half the test would also pass on data that needs no orientation.
        EXPECT_EQ(equalsGt, gamma > 1.0) << gamma;
        // The graph engine on the same weights.
        MImage m(vekImageToMImage(basins.get(), GRAY_CSPACE));
        Graph g(vekImplicitIGraph(m.get(), nullptr, A.get()));
        vekIGraphSetWeight(g.get(), basins.get());
        // The heap works on this array without owning it. It is declared before the heap so that
        // it is destroyed after it.
        std::vector<double> cost(static_cast<std::size_t>(g->nnodes));
        Heap H(vekIGraphInitDiffWatershed(g.get(), cost.data()));
        stderrOf([&] { vekIGraphResumingDiffOrientedWatershed(g.get(), gt.get(), seeds.get(), nullptr, H.get(), gamma); });
        Image label(vekIGraphLabel(g.get()));
        EXPECT_EQ(valuesOf(label.get()) == valuesOf(gt.get()), gamma > 1.0) << gamma;
    }
}

TEST(ResumingEngines, GraphWithGammaOneIsTheGraphWatershed) {
    const Image gt = engineGt();
    Image basins = engineBasins();
    Adj A(vekCircular(1.5f));
    MImage m(vekImageToMImage(basins.get(), GRAY_CSPACE));
    // Node 30 is seeded with label 1 and again with label 2. Both engines have to settle the
    // conflict in the same way, or the label images compared at the end differ.
    Seeds seeds(seedsOf({{2, 0, 0}, {30, 1, 0}, {420, 2, 0}, {30, 2, 0}, {255, 1, 0}}));
    std::vector<Image> labels;
    // The plain engine runs first, so labels[0] is the reference and labels[1] the resuming
    // result.
    for (bool resuming : {false, true}) {
        Graph g(vekImplicitIGraph(m.get(), nullptr, A.get()));
        vekIGraphSetWeight(g.get(), basins.get());
        std::vector<double> cost(static_cast<std::size_t>(g->nnodes));
        Heap H(vekIGraphInitDiffWatershed(g.get(), cost.data()));
        std::string err;
        if (resuming) {
            err = stderrOf([&] { vekIGraphResumingDiffOrientedWatershed(g.get(), gt.get(), seeds.get(), nullptr, H.get(), 1.0); });
            EXPECT_EQ(err, "Is first oriented DVEK (IGraph Resuming Diff) iteration: 1\n");
            for (const vekLabeledSet *s = seeds.get(); s != nullptr; s = s->next) {
                EXPECT_EQ(g->root[s->elem], s->elem);
                EXPECT_EQ(g->pred[s->elem], -1);
                EXPECT_EQ(g->pvalue[s->elem], 0.0);
            }
            // A second call on the same graph without seeds or removals. The message shows that
            // the engine knows it is resuming, and since the labels are read only afterwards, the
            // final comparison also proves that an empty step changes nothing.
            err = stderrOf([&] { vekIGraphResumingDiffOrientedWatershed(g.get(), gt.get(), nullptr, nullptr, H.get(), 1.0); });
            EXPECT_EQ(err, "Is first oriented DVEK (IGraph Resuming Diff) iteration: 0\n");
        } else {
            vekIGraphDiffWatershed(g.get(), seeds.get(), nullptr, H.get());
        }
        labels.emplace_back(vekIGraphLabel(g.get()));
    }
    EXPECT_EQ(valuesOf(labels[0].get()), valuesOf(labels[1].get()));
}

TEST(ResumingEngines, CompleteGraphsAreRefused) {
    const Image gt(paint(3, 2, 1, [](int, int, int) { return 0; }));
    MImage m(vekImageToMImage(gt.get(), GRAY_CSPACE));
    Graph g(vekCompleteIGraph(m.get(), nullptr));
    // One cost for each of the 3 * 2 voxels. This array also serves the implicit graph further
    // down.
    std::vector<double> cost(6);
    Heap H(vekCreateDHeap(6, cost.data()));
    EXPECT_EQ(fatalOf([&] { vekIGraphResumingDiffOrientedWatershed(g.get(), gt.get(), nullptr, nullptr, H.get(), 1.0); }),
              "vekIGraphDiffOrientedWatershed: Not implemented for complete graphs");
    EXPECT_EQ(fatalOf([&] { vekIGraphDiffISF_Resuming_Root(g.get(), gt.get(), nullptr, nullptr, H.get(), false, 1, 1, 1); }),
              "vekIGraphISF_Root: Not implemented for complete graphs");
    Image seeds(vekCreateImage(3, 2, 1));
    EXPECT_EQ(fatalOf([&] { vekIGraphISF_Resuming_Root(g.get(), gt.get(), H.get(), seeds.get(), 1, 1, 1, 1); }),
              "vekIGraphISF_Root: Not implemented for complete graphs");
    // The image has the nodes 0 to 5, so 6 is the first index past the end.
    Seeds bad(seedsOf({{6, 0, 0}}));
    Adj A4(vekCircular(1.0f));
    Graph imp(vekImplicitIGraph(m.get(), nullptr, A4.get()));
    EXPECT_NE(fatalOf([&] { vekIGraphResumingDiffOrientedWatershed(imp.get(), gt.get(), bad.get(), nullptr, H.get(), 1.0); })
                  .find("Invalid node 6"),
              std::string::npos);
}

TEST(ResumingEngines, IsfRootsCarryTheGroundTruth) {
    const Image gt = engineGt();
    // Brightness changes by 40 at x = 8 and by 20 at y = 10, along the borders of the ground
    // truth, with a texture of at most 18 on top. The step at y = 10 runs through region 0 as
    // well.
    Image img(paint(24, 20, 1, [](int x, int y, int) { return 40 * (x < 8) + 3 * ((x * y) % 7) + 20 * (y < 10); }));
    MImage m(vekImageToMImage(img.get(), GRAY_CSPACE));
    Adj A(vekCircular(1.0f));
    Graph g(vekImplicitIGraph(m.get(), nullptr, A.get()));
    std::vector<double> cost(static_cast<std::size_t>(g->nnodes));
    Heap H(vekCreateDHeap(g->nnodes, cost.data()));
    // Seeds at x = 3, 9, 15, 21 and y = 2, 7, 12, 17, which makes 16 superpixels.
    Image seedImg(paint(24, 20, 1, [](int x, int y, int) { return x % 6 == 3 && y % 5 == 2; }));
    Seeds roots;
    const std::string out = stdoutOf([&] {
        roots.reset(vekIGraphISF_Resuming_Root(g.get(), gt.get(), H.get(), seedImg.get(), 3, 0.5, 2.0, 2.0));
    });
    EXPECT_NE(out.find("iteration 1\n"), std::string::npos);
    EXPECT_NE(out.find("iteration 3\n"), std::string::npos);
    EXPECT_NE(out.find("Computational time for iteration 3"), std::string::npos);
    // The roots: every voxel without a predecessor, last first, labelled by gt, marked by superpixel.
    std::vector<int> expected;
    // Collects the nodes without a predecessor from the last to the first, the order in which the
    // returned list is expected.
    for (int p = g->nnodes - 1; p >= 0; p--)
        if (g->pred[p] == -1) expected.push_back(p);
    EXPECT_EQ(elemsOf(roots.get()), expected);
    std::set<int> superpixels;
    for (const vekLabeledSet *s = roots.get(); s != nullptr; s = s->next) {
        EXPECT_EQ(s->label, gt->val[s->elem]);
        superpixels.insert(s->marker);
    }
    // As many markers as roots means that no two superpixels share a marker number.
    EXPECT_EQ(superpixels.size(), expected.size());
    // Moving the roots between iterations must neither lose nor add a superpixel, so the count is
    // still that of the seed image.
    EXPECT_EQ(static_cast<int>(expected.size()), vekNumberOfElements(seedImg.get()));
    for (int p = 0; p < g->nnodes; p++) EXPECT_EQ(g->label[p], gt->val[g->root[p]]) << p;
}

TEST(ResumingEngines, IsfRepairKeepsSubtreesOnTheirRootsLabel) {
    const Image gt = engineGt();
    Image img(paint(24, 20, 1, [](int x, int y, int) { return (x * 11 + y * 5) % 13; }));
    MImage m(vekImageToMImage(img.get(), GRAY_CSPACE));
    Adj A(vekCircular(1.0f));
    for (bool fix : {false, true}) {
        Graph g(vekImplicitIGraph(m.get(), nullptr, A.get()));
        // This engine starts from the state it finds, so a first run needs it prepared by hand:
        // infinite costs here and no predecessors below.
        std::vector<double> cost(static_cast<std::size_t>(g->nnodes), DBL_MAX);
        Heap H(vekCreateDHeap(g->nnodes, cost.data()));
        for (int p = 0; p < g->nnodes; p++) g->pred[p] = -1;
        Seeds seeds(seedsOf({{21, 1, 1}, {250, 2, 2}, {466, 3, 3}}));
        vekIGraphDiffISF_Resuming_Root(g.get(), gt.get(), seeds.get(), nullptr, H.get(), fix, 0.5, 2.0, 1.5);
        // After a first run labels and roots agree with or without the repair. This shows that the
        // mismatch counted later comes from the second run alone.
        for (int p = 0; p < g->nnodes; p++) ASSERT_EQ(g->label[p], g->label[g->root[p]]);
        // The first seed again, with another label: its tree keeps its paths, and only the repair
        // passes the new label down to them.
        Seeds relabel(seedsOf({{21, 4, 4}}));
        vekIGraphDiffISF_Resuming_Root(g.get(), gt.get(), relabel.get(), nullptr, H.get(), fix, 0.5, 2.0, 1.5);
        int stale = 0;
        // Counts the voxels that still carry a label their root no longer has.
        for (int p = 0; p < g->nnodes; p++) stale += g->label[p] != g->label[g->root[p]];
        // Works in both directions: with the repair nothing may be stale, and without it something
        // has to be, or the test would not exercise the repair at all.
        EXPECT_EQ(stale == 0, fix) << stale;
    }
}

// ---- Drivers ----

TEST(ResumingDrivers, MarkerTypesRebuildThreeLabels) {
    const Image gt2(paint(128, 128, 1, threeLabels2D));
    const Image gt3(paint(32, 32, 32, threeLabels3D));
    TempArea dir;
    for (vekImage *gt : {gt2.get(), gt3.get()}) {
        const Image orig = imageOf(gt);
        const Image basins = basinsOf(orig.get());
        // The delineation uses the face neighbours only, also in 2D, where the basins were
        // computed with the diagonal ones.
        Adj A(gt->zsize > 1 ? vekSpheric(1.0f) : vekCircular(1.0f));
        const std::string ext = gt->zsize > 1 ? ".scn" : ".pgm";
        for (const char *type : {"EDT_MARKER", "EDT_MARKER_ORIENTED", "EDT_MARKER_ORIENTED_IGRAPH"}) {
            SCOPED_TRACE(std::string(type) + ext);
            Dict options = optionsWith(type);
            const std::string out = dir / "out";
            // The oriented drivers write their step files into the working directory, so the run
            // is moved into the scratch directory to keep them out of the place the tests were
            // started from.
            inDirectory(dir.path(), [&] {
                stdoutOf([&] {
                    stderrOf([&] {
                        vekResumeImageSegmentation(orig.get(), gt, basins.get(), A.get(), options.get(), nullptr,
                                                   out.c_str(), "case");
                    });
                });
            });
            const std::string t = std::string("_") + type;
            for (const std::string &name : {"case" + t + ".txt", "case_seeds" + t + ext, "case" + t + ext,
                                            "case_basins" + t + ext})
                EXPECT_TRUE(vekFileExists((out + "/" + name).c_str())) << name;
            // The written label image (stretched) against the stretched ground truth: every label
            // rebuilt with Dice 0.95, background included.
            Image label(vekReadImageByExt("%s", (out + "/case" + t + ext).c_str()));
            // With 3 as the largest label, stretching to 255 puts the labels at 0, 85, 170 and
            // 255. Dividing by 85 brings back 0 to 3.
            for (int p = 0; p < label->n; p++) label->val[p] = label->val[p] / 85;
            EXPECT_GE(leastDice(label.get(), gt), 0.95);
            if (std::string(type) == "EDT_MARKER") {
                // The seed file, read and delineated, gives the label image again (the reader lists
                // the seeds in the reverse of the file's order).
                Seeds read(vekReadSeeds(label.get(), "%s", (out + "/case" + t + ".txt").c_str()));
                // Reversing the list restores the order of the file. Seeds that compete for the
                // same voxel can be settled by their order, so the comparison should not be made
                // with the list turned round.
                Seeds inOrder(vekReverseLabeledSet(read.get()));
                Image again(vekWatershed(basins.get(), A.get(), inOrder.get(), nullptr));
                EXPECT_EQ(valuesOf(again.get()), valuesOf(label.get()));
            } else {
                // The oriented drivers leave step files in the working directory.
                EXPECT_TRUE(vekFileExists((dir / ("seg_0001" + ext)).c_str()));
                EXPECT_TRUE(vekFileExists((dir / (gt->zsize > 1 ? "seeds_0001.scn" : "seeds_0001.ppm")).c_str()));
                // The scratch directory is shared by all runs of this test. Removing the file
                // makes sure that the check for the next type finds one it wrote itself.
                std::remove((dir / ("seg_0001" + ext)).c_str());
            }
        }
    }
}

TEST(ResumingDrivers, IsfColoursSuperpixelsByTheGroundTruth) {
    // Sampling the shapes at every second position halves them to fit 64 x 64, so the disk has its
    // centre at (18, 20) and radius 11.
    const Image gt(paint(64, 64, 1, [](int x, int y, int) { return threeLabels2D(2 * x, 2 * y, 0); }));
    const Image orig = imageOf(gt.get());
    // The graph and the heap are returned through these pointers and have to be freed by the
    // caller.
    vekIGraph *g = nullptr;
    vekDHeap *H = nullptr;
    int nseeds = 0;
    Seeds roots;
    const std::string err = stderrOf([&] {
        stdoutOf([&] { roots.reset(vekLabelToForestISF_Root(orig.get(), gt.get(), 2, &nseeds, &g, &H, 0.5, 12.0, 0.5)); });
    });
    Graph graph(g);
    // Destroying the heap does not free its cost array, which the driver allocated. The pointer
    // has to be read first, because the heap is gone afterwards.
    double *cost = H->value;
    vekDestroyDHeap(&H);
    std::free(cost);
    EXPECT_NE(err.find("Number of selected superpixels: "), std::string::npos);
    EXPECT_GT(nseeds, 1);
    for (int p = 0; p < g->nnodes; p++) EXPECT_EQ(g->label[p], gt->val[g->root[p]]) << p;
    for (const vekLabeledSet *s = roots.get(); s != nullptr; s = s->next) EXPECT_EQ(s->label, gt->val[s->elem]);
    // Without objects, or without a positive gamma, there is no superpixel count.
    const Image empty(vekCreateImage(8, 8, 1));
    EXPECT_EQ(fatalOf([&] { vekLabelToForestISF_Root(empty.get(), empty.get(), 1, nullptr, nullptr, nullptr, 1, 1, 1); }),
              "vekLabelToForestISF_Root: The label image has no voxel above 0");
    EXPECT_NE(fatalOf([&] { vekLabelToForestISF_Root(orig.get(), gt.get(), 1, nullptr, nullptr, nullptr, 1, 1, 0); })
                  .find("ISF gamma must be positive"),
              std::string::npos);
    // Through the entry, the ISF type writes its files too.
    TempArea dir;
    Dict options = optionsWith("ISF");
    const Image basins = basinsOf(orig.get());
    Adj A(vekCircular(1.0f));
    stdoutOf([&] {
        stderrOf([&] {
            vekResumeImageSegmentation(orig.get(), gt.get(), basins.get(), A.get(), options.get(), nullptr,
                                       dir.path().c_str(), "isf");
        });
    });
    EXPECT_TRUE(vekFileExists((dir / "isf_ISF.pgm").c_str()));
    EXPECT_TRUE(vekFileExists((dir / "isf_ISF.txt").c_str()));
}

TEST(ResumingDrivers, LoopStopsAndCounts) {
    const Image gt(paint(64, 64, 1, [](int x, int y, int) { return threeLabels2D(2 * x, 2 * y, 0); }));
    // Flat basins: the watershed has no edge to follow, so the rebuilding takes many markers.
    const Image basins(paint(64, 64, 1, [](int, int, int) { return 1; }));
    Adj A(vekCircular(1.0f));
    // What one driver run leaves behind: the markers placed in each step, read from the text on
    // stderr, and both output streams.
    struct Run {
        std::vector<int> added; // markers per step
        std::string out, err;
    };
    const auto runEDT = [&](vekLabeledSet *initial, int nseeds, int secondThreshold, vekStopLabelReconstructionFun primary,
                            vekStopLabelReconstructionCountFun secondary) {
        Run r;
        Seeds all;
        r.err = stderrOf([&] {
            r.out = stdoutOf([&] {
                // The Dice threshold of 0.999 is set so high that the primary criterion does not
                // end the loop early. The runs below then show the effect of the secondary
                // criterion.
                all.reset(vekLabelToForestPixelRobotEDT(basins.get(), gt.get(), A.get(), nseeds, initial, secondThreshold,
                                                        4.0, 5.0, 10.0, 0.999, primary, secondary, false));
            });
        });
        // The number starts 12 characters after the match, which is the length of the searched
        // text. The at++ moves past the match, as otherwise the search would find the same place
        // again.
        for (std::size_t at = 0; (at = r.err.find("Seeds added ", at)) != std::string::npos; at++)
            r.added.push_back(std::atoi(r.err.c_str() + at + 12));
        std::size_t steps = 0;
        for (std::size_t at = 0; (at = r.out.find("Rebuilding iteration: ", at)) != std::string::npos; at++) steps++;
        // A step prints its heading on stdout and its marker count on stderr, so the two streams
        // must show the same number of steps.
        EXPECT_EQ(steps, r.added.size());
        return r;
    };
    // NUM_ITERATIONS N runs at most N steps.
    Run r = runEDT(nullptr, 1, 2, vekStopLabelReconstructionByDice, vekStopLabelReconstructionByNumInterations);
    EXPECT_EQ(r.added.size(), 2u);
    EXPECT_NE(r.out.find("Rebuilding iteration: 001\n"), std::string::npos);
    EXPECT_NE(r.out.find("Rebuilding iteration: 002\n"), std::string::npos);
    // NUM_SEEDS counts markers: the loop ends with the step whose markers reach the threshold.
    r = runEDT(nullptr, 1, 6, vekStopLabelReconstructionByDice, vekStopLabelReconstructionByNumSeeds);
    // At least two steps are needed for the sum below to mean anything. It is an ASSERT because
    // back() on an empty vector is undefined.
    ASSERT_GE(r.added.size(), 2u);
    int before = 0;
    for (std::size_t i = 0; i + 1 < r.added.size(); i++) before += r.added[i];
    // Leaves out the last step: the total must still be below the threshold before it and reach
    // the threshold with it. This pins the stop to the right step without fixing how many markers
    // a step places.
    EXPECT_LT(before, 6);
    EXPECT_GE(before + r.added.back(), 6);
    EXPECT_GT(r.added.back(), 0);
    // A step that places no marker ends the loop before the criteria: no Dice report after it.
    r = runEDT(nullptr, 0, 50, vekStopLabelReconstructionByDice, vekStopLabelReconstructionByNumInterations);
    // With zero attempts per label the first step cannot place a marker. The limit of 50
    // iterations would let the loop go on, so the single entry shows that the empty step ended it.
    EXPECT_EQ(r.added, (std::vector<int>{0}));
    EXPECT_EQ(r.err, "Seeds added 0\n");
    // Initial seeds are delineated first and returned first.
    Seeds initial(seedsOf({{0, 0, 1}, {36 / 2 + 40 / 2 * 64, 1, 2}}));
    Seeds all;
    stdoutOf([&] {
        stderrOf([&] {
            // No markers can be added here either, so the returned list has to be exactly the
            // initial seeds, in their order: the corner as background and the centre of the disk
            // as label 1. The result is a list of its own, since both holders free theirs.
            all.reset(vekLabelToForestPixelRobotEDT(basins.get(), gt.get(), A.get(), 0, initial.get(), 5, 4.0, 5.0, 10.0,
                                                    0.9, vekStopLabelReconstructionByDice,
                                                    vekStopLabelReconstructionByNumSeeds, false));
        });
    });
    EXPECT_EQ(listOf(all.get()), listOf(initial.get()));
}

TEST(ResumingDrivers, OptionErrorsAndTheQuietAccuracy) {
    const Image gt(paint(32, 32, 1, [](int x, int y, int) { return threeLabels2D(4 * x, 4 * y, 0); }));
    const Image orig = imageOf(gt.get());
    const Image basins = basinsOf(orig.get());
    Adj A(vekCircular(1.0f));
    TempArea dir;
    const auto run = [&](vekDict *options) {
        vekResumeImageSegmentation(orig.get(), gt.get(), basins.get(), A.get(), options, nullptr, dir.path().c_str(), "x");
    };
    struct Case {
        Dict options;
        const char *error;
    };
    Case cases[] = {
        {optionsWith("EDT_MARKER", "STOP_BY_AREA"),
         "vekResumeImageSegmentation: Please choose between STOP_BY_DICE or STOP_BY_ASSD for the stopping criterion"},
        {optionsWith("EDT_MARKER", "STOP_BY_DICE", "STOP_BY_TIME"),
         "vekResumeImageSegmentation: Please choose between STOP_BY_NUM_ITERATIONS or STOP_BY_NUM_SEEDS for the "
         "secondary stopping criterion"},
        {optionsWith("DYNAMIC_VEK"),
         "vekResumeImageSegmentation: Please choose among EDT_MARKER, EDT_MARKER_ORIENTED, EDT_MARKER_ORIENTED_IGRAPH, "
         "ISF and DYNAMIC_VEK for the resuming type"},
    };
    for (Case &c : cases) EXPECT_EQ(fatalOf([&] { run(c.options.get()); }), c.error);
    Dict wrongType = optionsWith("EDT_MARKER");
    // Replaces the double by a long of the same value, so the only thing wrong is the type. The
    // run has to stop with an error instead of converting it.
    vekUpdateValInDict(vekInitStrGVal("max_marker_length"), vekInitLongGVal(10), wrongType.get());
    EXPECT_NE(fatalOf([&] { run(wrongType.get()); }), "");
    // measure_reconstruction_accuracy 0: nothing printed after the driver's last step.
    Dict quiet = optionsWith("EDT_MARKER", "STOP_BY_ASSD", "STOP_BY_NUM_ITERATIONS", 1, 0);
    std::string err;
    stdoutOf([&] { err = stderrOf([&] { run(quiet.get()); }); });
    // The last lines are the driver's criterion, after its only step.
    EXPECT_EQ(err.find("Final reconstruction accuracy"), std::string::npos);
    // Looks for the last report of the criterion. The ASSERT is needed because the search for the
    // line end below starts from this position.
    const std::size_t last = err.rfind("Max ASSD: ");
    ASSERT_NE(last, std::string::npos);
    // The line break that ends this report is the last character of the output, so nothing was
    // printed after it.
    EXPECT_EQ(err.find('\n', last) + 1, err.size());
    // The same run with only the accuracy switch turned on. The final report gives Dice values
    // although the loop stops by ASSD, so it does not depend on the chosen criterion.
    Dict loud = optionsWith("EDT_MARKER", "STOP_BY_ASSD", "STOP_BY_NUM_ITERATIONS", 1, 1);
    stdoutOf([&] { err = stderrOf([&] { run(loud.get()); }); });
    EXPECT_NE(err.find("\nFinal reconstruction accuracy\nDice for label 01: "), std::string::npos);
    // A reverse search limited to position 0 finds the text only at the very start, so this checks
    // that the output begins with the chosen type.
    EXPECT_EQ(err.rfind("resuming_type EDT_MARKER\n", 0), 0u);
}

TEST(ResumingDrivers, RespiratoryGradientIsTheBasinsOfClosedMinusSlices) {
    // Rings around (6, 5) that wrap at 7, 8 and 9 in the three slices create closed hollows to
    // fill. Both the pattern and the offset change with z, so mixing up slices would show in the
    // result.
    const Image img(paint(12, 10, 3, [](int x, int y, int z) { return ((x - 6) * (x - 6) + (y - 5) * (y - 5)) % (7 + z) + 3 * z; }));
    Adj A(vekSpheric(1.0f));
    Image got(vekRespSystemGradient(img.get(), A.get()));
    Image model(vekCreateImage(12, 10, 3));
    // The closing is done slice by slice in 2D. A hollow closed within its slice is filled even if
    // it is open towards the slice above or below.
    for (int z = 0; z < 3; z++) {
        Image slice(vekGetXYSlice(img.get(), z));
        Image closed(vekCloseBasins(slice.get(), nullptr, nullptr));
        // Closed minus original is the depth by which each voxel was filled, and zero where
        // nothing changed.
        Image diff(vekSub(closed.get(), slice.get()));
        vekPutXYSlice(model.get(), diff.get(), z);
    }
    // The basins are computed on the reassembled volume with the 3D adjacency, so at this point
    // neighbouring slices do influence each other.
    Image basins(vekImageBasins(model.get(), A.get()));
    EXPECT_EQ(valuesOf(got.get()), valuesOf(basins.get()));
}

} // namespace segmentation_resuming
