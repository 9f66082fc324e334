// Relaxation of label borders and the forest checks: hand-checked votes, the repaired forests after
// frontier smoothing, long paths, and the errors. Models of the relaxation against numpy are in
// tests/python/segmentation/test_relaxation.py.
#include <omp.h>

#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "forest/forest_helpers.hpp"
#include "vekBMap.h"
#include "vekFImage.h"
#include "vekSegmentation.h"
#include "vek_test.hpp"

namespace relaxation {

using namespace vek::test;

namespace {

// As the destroy functions take the address of a pointer, this deleter and the two below pass the
// address of their local copy.
struct FImageDel {
    void operator()(vekFImage *p) const { vekDestroyFImage(&p); }
};
using FImage = std::unique_ptr<vekFImage, FImageDel>;
struct SmoothDel {
    void operator()(vekSmoothBorder *p) const { vekDestroySmoothBorder(&p); }
};
using Smooth = std::unique_ptr<vekSmoothBorder, SmoothDel>;
struct BMapDel {
    void operator()(vekBMap *p) const { vekDestroyBMap(&p); }
};
using BMap = std::unique_ptr<vekBMap, BMapDel>;

// With unit weights every neighbour's vote counts the same, so the expected labels can be found by
// counting voxels.
FImage ones(int xs, int ys) {
    FImage w(vekCreateFImage(xs, ys, 1));
    for (int p = 0; p < w->n; p++) w->val[p] = 1.0f;
    return w;
}

// The basins of a 1-voxel-wide spiral corridor (0) inside walls (1000) over a size x size image,
// and the corridor's voxels from its outer end to its centre.
Image spiral(int size, std::vector<int> &corridor) {
    Image img(vekCreateImage(size, size, 1));
    // Everything starts as wall and the corridor is carved out of it.
    for (int p = 0; p < img->n; p++) img->val[p] = 1000;
    // The bounds of the current ring start one voxel inside the image, which keeps an outer wall
    // around the corridor.
    int x0 = 1, y0 = 1, x1 = size - 2, y1 = size - 2;
    // Voxels are appended in walking order, so consecutive entries of corridor are 4-neighbours.
    // The long-path test relies on this to treat list positions as positions along the path.
    auto open = [&](int x, int y) {
        img->val[x + y * size] = 0;
        corridor.push_back(x + y * size);
    };
    while (x0 <= x1 && y0 <= y1) {
        for (int x = x0; x <= x1; x++) open(x, y0);
        for (int y = y0 + 1; y <= y1; y++) open(x1, y);
        // With at most three rows left there is no room for a bottom row and a left column that
        // stays clear of the top row, so the spiral ends here.
        if (y1 - 2 <= y0) break;
        for (int x = x1 - 1; x >= x0; x--) open(x, y1);
        // The left column stops at y0 + 2. The wall voxel left at y0 + 1 keeps the ring from
        // closing on its own start, which would give a shortcut.
        for (int y = y1 - 1; y >= y0 + 2; y--) open(x0, y);
        if (x0 + 2 > x1 - 2) break;
        // This voxel links the left column to the next ring, whose top row starts at (x0 + 2, y0 +
        // 2).
        open(x0 + 1, y0 + 2);
        x0 += 2;
        y0 += 2;
        x1 -= 2;
        y1 -= 2;
    }
    return img;
}

} // namespace

TEST(FastSmoothObjects, LoneVoxelsTiesAndTheInputBecomeTheResult) {
    // A lone label-2 voxel inside label 1 takes label 1 in one pass (score 1 against 0).
    Image lone = ownedImageOf(5, 5, 1, std::vector<int>(25, 1));
    // Voxel 12 is the centre of the 5 x 5 image, so its whole neighbourhood lies inside and votes
    // for label 1.
    lone->val[12] = 2;
    // A voxel size other than the default shows whether the result takes over the geometry of the
    // input.
    lone->dx = 0.5f;
    Image out(vekFastSmoothObjects(lone.get(), ones(5, 5).get(), 1));
    EXPECT_EQ(valuesOf(out.get()), std::vector<int>(25, 1));
    EXPECT_EQ(valuesOf(lone.get()), valuesOf(out.get()));
    EXPECT_EQ(out->dx, 0.5f);

    // Equal votes go to the lower label: the middle voxel of a 3x3 image sees four voxels of each.
    Image tie = ownedImageOf(3, 3, 1, {5, 3, 5, 3, 9, 3, 5, 3, 5});
    Image t(vekFastSmoothObjects(tie.get(), ones(3, 3).get(), 1));
    EXPECT_EQ(t->val[4], 3);

    // A randomised image: the input always equals the output, for any number of passes.
    std::mt19937 rng(3);
    Image r = randomImage(17, 13, 1, 0, 4, rng);
    FImage w(vekCreateFImage(17, 13, 1));
    // Weights run from 0.1 to 2.08, so no voxel has a zero vote.
    for (int p = 0; p < w->n; p++) w->val[p] = 0.1f + static_cast<float>(rng() % 100) / 50.0f;
    Image rr(vekFastSmoothObjects(r.get(), w.get(), 4));
    EXPECT_EQ(valuesOf(r.get()), valuesOf(rr.get()));
}

TEST(Relaxation, ResultsDoNotDependOnTheThreadCount) {
    // Sizes at which the passes run on several threads.
    std::mt19937 rng(17);
    // The thread count is a process-wide setting; it is saved here and restored before the checks
    // so that other tests are not affected.
    const int before = omp_get_max_threads();
    Image labels = randomImage(512, 512, 1, 0, 3, rng);
    FImage w(vekCreateFImage(512, 512, 1));
    for (int p = 0; p < w->n; p++) w->val[p] = 0.1f + static_cast<float>(rng() % 100) / 40.0f;
    std::vector<std::vector<int>> smoothed;
    FImage label(vekCreateFImage(1024, 1024, 1)), arc(vekCreateFImage(1024, 1024, 1));
    Image in(vekCreateImage(1024, 1024, 1)), out(vekCreateImage(1024, 1024, 1));
    for (int p = 0; p < label->n; p++) {
        label->val[p] = static_cast<float>(rng() % 3) * 0.5f;
        arc->val[p] = static_cast<float>(rng() % 50) / 10.0f;
        // About one voxel in 50 is marked in the input mask.
        in->val[p] = rng() % 50 == 0;
    }
    std::vector<std::vector<float>> relaxed;
    for (const int threads : {1, 4}) {
        omp_set_num_threads(threads);
        // vekFastSmoothObjects changes its input, so each thread count needs its own copy of the
        // labels; otherwise the second run would start from smoothed ones.
        Image copy(vekCopyImage(labels.get()));
        Image r(vekFastSmoothObjects(copy.get(), w.get(), 3));
        smoothed.push_back(valuesOf(r.get()));
        FImage l(vekCreateFImage(1024, 1024, 1));
        // The relaxation works on the label map in place, so this too is copied for each run.
        std::copy(label->val, label->val + label->n, l->val);
        vekRelaxationProcedureOptimized(l.get(), arc.get(), in.get(), out.get(), 2);
        relaxed.emplace_back(l->val, l->val + l->n);
    }
    omp_set_num_threads(before);
    // Exact equality, also for the floats: the order in which threads finish must not change even
    // the last bit.
    EXPECT_EQ(smoothed[0], smoothed[1]);
    EXPECT_EQ(relaxed[0], relaxed[1]);
}

TEST(FastSmoothObjects, Errors) {
    Image img = ownedImageOf(3, 3, 1, {0, 1, 1, 0, 1, 1, 0, 0, 1});
    EXPECT_EQ(fatalOf([&] { vekFastSmoothObjects(img.get(), ones(3, 3).get(), 0); }),
              "vekFastSmoothObjects: Invalid number of iterations");
    img->val[0] = -1;
    EXPECT_NE(fatalOf([&] { vekFastSmoothObjects(img.get(), ones(3, 3).get(), 1); }).find("negative"), std::string::npos);
    // Voxel 0 still holds -1 here, yet the message is about the domains, so the sizes are checked
    // before the labels.
    EXPECT_NE(fatalOf([&] { vekFastSmoothObjects(img.get(), ones(4, 3).get(), 1); }).find("different domains"),
              std::string::npos);
}

TEST(RelaxObjects, OneLabelNeedsNoSmoothing) {
    std::mt19937 rng(1);
    Image basins = randomImage(8, 8, 1, 0, 20, rng);
    Adj A(vekCircular(1.5f));
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    // Both seeds carry label 1, so the whole forest has one label and no border to smooth. The
    // call must report this and leave the labels as they were.
    LSet seeds = seedsOf({{10, 1}, {40, 1}});
    vekDiffWatershed(fst.get(), seeds.get(), nullptr);
    const std::vector<int> before = valuesOf(fst->label);
    Smooth smooth(vekCreateSmoothBorder(basins.get(), A.get(), 3, 0.5f));
    const std::string err = stdoutOf([&] { vekRelaxObjects(fst.get(), smooth.get()); });
    EXPECT_NE(err.find("There is no need for boundary smoothing"), std::string::npos);
    EXPECT_EQ(valuesOf(fst->label), before);
}

TEST(RelaxObjects, RelaxedForestsStayConsistent) {
    std::mt19937 rng(5);
    Image basins = randomImage(24, 20, 1, 0, 30, rng);
    Adj A(vekCircular(1.5f));
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    LSet seeds = seedsOf({{5, 1}, {300, 2}, {470, 3}, {100, 0}});
    vekDiffWatershed(fst.get(), seeds.get(), nullptr);
    Smooth smooth(vekCreateSmoothBorder(basins.get(), A.get(), 4, 0.2f));
    vekRelaxObjects(fst.get(), smooth.get());
    // The check prints each inconsistency it finds, so an empty output is tested along with the
    // result 1.
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(vekIsSegmentationConsistent(fst.get()), 1); }), "");
    LSet again = seedsOf({{5, 1}, {300, 2}, {470, 3}, {100, 0}});
    // vekRelaxedWatershed has to give the same labels as the separate steps above, so the
    // adjacency, seeds, iterations and smoothing value must be the same in both.
    Image relaxed(vekRelaxedWatershed(basins.get(), A.get(), again.get(), 4, 0.2f));
    EXPECT_EQ(valuesOf(relaxed.get()), valuesOf(fst->label));
}

TEST(SmoothFrontier, RepairedForestsAreConsistentAndReachEveryVoxel) {
    std::mt19937 rng(9);
    Image basins = randomImage(32, 32, 1, 0, 50, rng);
    Adj A(vekCircular(1.0f));
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    LSet seeds = seedsOf({{33, 1}, {600, 2}, {1000, 3}, {200, 4}});
    vekDiffWatershed(fst.get(), seeds.get(), nullptr);
    FImage w(vekSmoothWeightImage(basins.get(), 0.3f));
    Adj A8(vekCircular(1.5f));
    FImage norm(vekWeightNormFactor(w.get(), fst->A));
    BMap in(vekCreateBMap(basins->n));
    vekSet *frontier = nullptr;
    for (int p = 0; p < basins->n; p++) {
        const int x = p % 32, y = p / 32;
        // A voxel is on the border when its right or lower neighbour has another label, so each
        // differing pair marks only its left or upper voxel. The tests on x and y prevent a wrap
        // into the next row and a read past the last one.
        const bool border = (x + 1 < 32 && fst->label->val[p + 1] != fst->label->val[p]) ||
                            (y + 1 < 32 && fst->label->val[p + 32] != fst->label->val[p]);
        // Roots are left out, so every frontier voxel has a predecessor. The set and the bitmap
        // must hold the same voxels.
        if (border && fst->pred->val[p] != VEK_NIL) {
            vekInsertSet(&frontier, p);
            vekBMapSet1(in.get(), p);
        }
    }
    ASSERT_NE(frontier, nullptr);
    const std::string err = stdoutOf([&] { EXPECT_EQ(vekSmoothFrontier(fst.get(), &frontier, in.get(), w.get(), norm.get(), 3), 0); });
    // Smoothing consumes the set: the caller gets back a null pointer and has nothing to free.
    EXPECT_EQ(frontier, nullptr);
    EXPECT_EQ(err.find("Incorrect reconstruction"), std::string::npos) << err;
    // A path value still at INT_MAX would mean a voxel that was released during the repair and
    // never conquered again.
    for (int p = 0; p < basins->n; p++) EXPECT_LT(fst->pathval->val[p], INT_MAX) << p;
    EXPECT_EQ(vekIsSegmentationConsistent(fst.get()), 1);
}

TEST(SmoothFrontier, LongPathsNeedNoDeepRecursion) {
    // A spiral corridor conquered along its length: one path of about half the image's voxels.
    std::vector<int> corridor;
    Image basins = spiral(512, corridor);
    Adj A(vekCircular(1.0f));
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    // The corridor is seeded at its outer end only, so its inner end is reached through its full
    // length. The second seed, voxel 0, lies in the wall.
    LSet seeds = seedsOf({{corridor.front(), 1}, {0, 2}});
    vekDiffWatershed(fst.get(), seeds.get(), nullptr);
    EXPECT_GT(vekPathLength(fst->pred, corridor.back()), 100000);
    EXPECT_EQ(vekIsSegmentationConsistent(fst.get()), 1);
    char valid = 7;
    // Old and new labels are the same map here, so nothing changes along the path and the search
    // stops at the starting voxel itself.
    EXPECT_EQ(vekFindRelaxationRoot(fst->pred, fst->label, fst->label, corridor.back(), &valid), corridor.back());
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(vekIsLabelRootConnected(fst->pred, fst->label, corridor.back()), 1);
    // With unchanged labels this variant reports flag 1 and does not write r; the -5 is there to
    // show that.
    int r = -5;
    char flag = 0;
    vekFindRelaxationRoot1(fst.get(), fst->label, corridor.back(), &r, &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(r, -5);

    // Relabel the corridor's far half: the relaxation root of its end is where the labels change.
    Image relabel(vekCopyImage(fst->label));
    const int half = corridor[corridor.size() / 2];
    // The far half gets label 3, while the voxel before it on the path keeps label 1. Climbing
    // from the end must therefore stop at the first relabelled voxel, half.
    for (std::size_t i = corridor.size() / 2; i < corridor.size(); i++) relabel->val[corridor[i]] = 3;
    vekFindRelaxationRoot1(fst.get(), relabel.get(), corridor.back(), &r, &flag);
    EXPECT_EQ(flag, 2);
    EXPECT_EQ(r, half);
    valid = 7;
    EXPECT_EQ(vekFindRelaxationRoot(fst->pred, fst->label, relabel.get(), corridor.back(), &valid), half);
    EXPECT_EQ(valid, 1);

    FImage w(vekSmoothWeightImage(basins.get(), 1.0f));
    FImage norm(vekWeightNormFactor(w.get(), A.get()));
    BMap in(vekCreateBMap(basins->n));
    vekSet *frontier = nullptr;
    // The frontier is the last 2000 voxels of the corridor, an unbroken stretch at the end of the
    // longest path.
    for (int i = 0; i < 2000; i++) {
        vekInsertSet(&frontier, corridor[corridor.size() - 1 - static_cast<std::size_t>(i)]);
        vekBMapSet1(in.get(), corridor[corridor.size() - 1 - static_cast<std::size_t>(i)]);
    }
    vekSmoothFrontier(fst.get(), &frontier, in.get(), w.get(), norm.get(), 2);
    EXPECT_EQ(vekIsSegmentationConsistent(fst.get()), 1);
}

TEST(SmoothFrontier, ReportsLinksBetweenLabelsThatTheRepairLeft) {
    // A forest along a row from voxel 0; voxel 3 is relabelled by hand, far from any frontier, so
    // the links 3 -> 2 and 4 -> 3 join two labels after the (empty) smoothing.
    Image basins = ownedImageOf(6, 1, 1, {0, 1, 2, 3, 4, 5});
    Adj A(vekCircular(1.0f));
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    LSet seeds = seedsOf({{0, 1}});
    vekDiffWatershed(fst.get(), seeds.get(), nullptr);
    fst->label->val[3] = 2;
    FImage w = ones(6, 1);
    FImage norm(vekWeightNormFactor(w.get(), A.get()));
    // The bitmap and the frontier are both empty, so smoothing has nothing to repair and only its
    // final check of the links can notice voxel 3.
    BMap in(vekCreateBMap(6));
    vekSet *frontier = nullptr;
    std::string err;
    const std::string out = stdoutOf([&] {
        // The captures are nested because the report is split: the summary goes to standard
        // output, the details of each bad link to standard error.
        err = stderrOf([&] { vekSmoothFrontier(fst.get(), &frontier, in.get(), w.get(), norm.get(), 1); });
    });
    EXPECT_NE(out.find("Incorrect reconstruction of the label map"), std::string::npos) << out;
    EXPECT_NE(err.find("3, 0:Label: 2, Pred Label: 1\nCost: 3, Pred cost: 2\nPred of predecessor: 1\n"),
              std::string::npos)
        << err;
    // The second bad link: voxel 4 kept label 1 while its predecessor 3 now has 2.
    EXPECT_NE(err.find("4, 0:Label: 1, Pred Label: 2\n"), std::string::npos) << err;
}

TEST(FindRelaxationRoot, AtTheRootIsNotValid) {
    // pred: 0 <- 1 <- 2 (0 the root); every label changes, so the climb passes the root.
    Image pred = ownedImageOf(3, 1, 1, {VEK_NIL, 0, 1});
    Image label = ownedImageOf(3, 1, 1, {1, 1, 1});
    Image fresh = ownedImageOf(3, 1, 1, {2, 2, 2});
    char valid = 9;
    // From voxel 2 the climb passes 1 and reaches 0, all of them relabelled. With no unchanged
    // voxel above the root, the root is returned and valid is set to 0.
    EXPECT_EQ(vekFindRelaxationRoot(pred.get(), label.get(), fresh.get(), 2, &valid), 0);
    EXPECT_EQ(valid, 0);
    // Reset to a value the function does not return, so the check proves that valid is written
    // again when the start is the root itself.
    valid = 9;
    EXPECT_EQ(vekFindRelaxationRoot(pred.get(), label.get(), fresh.get(), 0, &valid), 0);
    EXPECT_EQ(valid, 0);
    // A cyclic predecessor map ends the walks instead of hanging.
    Image cyclic = ownedImageOf(3, 1, 1, {2, 0, 1});
    EXPECT_EQ(vekIsLabelRootConnected(cyclic.get(), label.get(), 1), 0);
}

TEST(IsSegmentationConsistent, ReportsMismatchesAndCycles) {
    Image basins = ownedImageOf(4, 1, 1, {0, 1, 2, 3});
    Adj A(vekCircular(1.0f));
    Forest fst(vekCreateImageForest(basins.get(), A.get()));
    LSet seeds = seedsOf({{0, 1}});
    vekDiffWatershed(fst.get(), seeds.get(), nullptr);
    EXPECT_EQ(vekIsSegmentationConsistent(fst.get()), 1);
    // Voxel 2 now differs from the label 1 of its root, voxel 0.
    fst->label->val[2] = 5;
    const std::string out = stdoutOf([&] { EXPECT_EQ(vekIsSegmentationConsistent(fst.get()), 0); });
    EXPECT_NE(out.find("Segmentation inconsistency: A voxel has label"), std::string::npos);
    // The label is put back first, so that the cycle made next is the only defect in the forest.
    fst->label->val[2] = 1;
    fst->pred->val[0] = 3; // 0 -> 3 -> 2 -> 1 -> 0
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(vekIsSegmentationConsistent(fst.get()), 0); }).find("cycle") != std::string::npos,
              true);
}

TEST(SmoothBorder, DestroyAcceptsNullAndZeroFilled) {
    vekSmoothBorder *none = nullptr;
    vekDestroySmoothBorder(&none);
    vekDestroySmoothBorder(nullptr);
    // All members are null in zeroed memory, as in a structure whose creation stopped early;
    // destroying it must cope with that and reset the caller's pointer.
    auto *zero = static_cast<vekSmoothBorder *>(calloc(1, sizeof(vekSmoothBorder)));
    vekDestroySmoothBorder(&zero);
    EXPECT_EQ(zero, nullptr);
    Image basins = ownedImageOf(3, 2, 1, {0, 2, 4, 6, 8, 10});
    Adj A(vekCircular(1.5f));
    Smooth s(vekCreateSmoothBorder(basins.get(), A.get(), 3, 0.5f));
    EXPECT_EQ(s->n_iterations, 3);
    EXPECT_FLOAT_EQ(s->weight->val[1], 0.5f);
    // The factor of a voxel is the sum of its neighbours' weights without its own. Voxel 0 is a
    // corner of the 3 x 2 image, so only voxels 1, 3 and 4 count.
    EXPECT_FLOAT_EQ(s->norm_factor->val[0], s->weight->val[1] + s->weight->val[3] + s->weight->val[4]);
}

} // namespace relaxation
