// The segmentation robot: the correction loop with each search on synthetic ground truths, the stop
// test, binarisation, marker overlap, the clearance test and the order of candidates.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vekAdjacency.h"
#include "vekImageFile.h"
#include "vekImageGradient.h"
#include "vekRobot.h"
#include "vekWatershed.h"
#include "forest/forest_owners.hpp"
#include "image/image_helpers.hpp"
#include "vek_test.hpp"

namespace robot_tracking {

using namespace vek::test;

namespace {

// The owner hands the destroyer the address of its own parameter copy, because vekDestroyRobot
// takes a pointer to a pointer and sets it to null. The pointer held by the unique_ptr is not
// touched.
struct RobotDel {
    void operator()(vekRobot *p) const { vekDestroyRobot(&p); }
};
using Robot = std::unique_ptr<vekRobot, RobotDel>;

using TempArea = ScratchDir;

using Shape = std::function<int(int, int, int)>;

Image paint(int xs, int ys, int zs, const Shape &value) { return Image(paintImage(xs, ys, zs, value)); }

// A robot over the ground truth `gt` (written as given, binarised by the robot) with the image
// gt * 100 as its original.
Robot robotOver(const TempArea &dir, const vekImage *gt, int stop_iter, float stop_acur) {
    // A volume goes to a .scn file and a planar image to a .pgm file. The names are otherwise
    // fixed, so a second robot made in the same directory overwrites the pair of the first one.
    const std::string ext = gt->zsize > 1 ? ".scn" : ".pgm";
    Image orig(vekCopyImage(gt));
    // Any non-zero truth value becomes 200, so truths drawn with 1 and with 255 give originals of
    // the same contrast, and the gradient used by the watershed does not depend on how the truth
    // was written.
    for (int p = 0; p < orig->n; p++) orig->val[p] = orig->val[p] != 0 ? 200 : 0;
    Image g(vekCopyImage(gt));
    vekWriteImageByExt(orig.get(), "%s", (dir / ("orig" + ext)).c_str());
    vekWriteImageByExt(g.get(), "%s", (dir / ("gt" + ext)).c_str());
    return Robot(vekCreateRobot((dir / ("orig" + ext)).c_str(), (dir / ("gt" + ext)).c_str(), stop_iter, stop_acur));
}

// Two rectangles of different areas, apart, near the top of a 64 x 64 image.
int twoObjects(int x, int y, int) {
    // The first object has 16 x 16 = 256 voxels and the second 12 x 20 = 240, so an order by area
    // is never a tie.
    const bool a = x >= 4 && x < 20 && y >= 4 && y < 20;
    const bool b = x >= 44 && x < 56 && y >= 4 && y < 24;
    return a || b ? 255 : 0;
}

// A sphere and a cube, apart, in a 48^3 volume.
int sphereAndCube(int x, int y, int z) {
    // The sphere has radius 8 (64 = 8 * 8) and spans 6 to 22 on each axis. The cube has side 14
    // and starts at 28, so no voxel belongs to both.
    const int dx = x - 14, dy = y - 14, dz = z - 14;
    const bool sphere = dx * dx + dy * dy + dz * dz <= 64;
    const bool cube = x >= 28 && x < 42 && y >= 28 && y < 42 && z >= 28 && z < 42;
    return sphere || cube ? 1 : 0;
}

// Runs the loop "watershed from the seeds, update, search" and returns the number of searches.
int correctionLoop(vekRobot *bot, void (*search)(vekRobot *)) {
    Adj A(bot->orig->zsize > 1 ? vekSpheric(1.0f) : vekCircular(1.0f));
    Image basins(vekImageBasins(bot->orig, A.get()));
    // This first update must come before the loop: the error image of a new robot is all 0, and a
    // search on it would find nothing to mark and declare convergence. It also counts as an
    // iteration, so cur_iter is 1 before the first search.
    vekRobotUpdateError(bot);
    int searches = 0;
    std::string out = stdoutOf([&] {
        // The order matters: the search places seeds from the error of the last update, the
        // watershed then runs again from the whole seed set, and the update compares the new
        // result with the truth for the next stop test. Capturing stdout keeps the messages of
        // that stop test out of the test log.
        while (vekRobotContinue(bot)) {
            search(bot);
            searches++;
            vekImage *segm = vekWatershed(basins.get(), A.get(), bot->seeds, nullptr);
            // The robot owns segm, so the old image is released before the pointer is replaced.
            // Without this each pass would leak one image.
            vekDestroyImage(&bot->segm);
            bot->segm = segm;
            vekRobotUpdateError(bot);
        }
    });
    (void)out;
    return searches;
}

// Checks that a seed lies inside the image and has the label of the binarised truth at its voxel.
// A failed ASSERT leaves only this helper, not the calling test.
void expectSeedsCarryTheTruth(const vekRobot *bot) {
    int count = 0;
    for (const vekLabeledSet *s = bot->seeds; s != nullptr; s = s->next, count++) {
        ASSERT_GE(s->elem, 0);
        ASSERT_LT(s->elem, bot->gt_img->n);
        EXPECT_EQ(s->label, bot->gt_img->val[s->elem]) << "seed " << s->elem;
    }
    // An empty list would pass the loop above without a single comparison, so the count has to be
    // positive as well.
    EXPECT_GT(count, 0);
}

} // namespace

TEST(Robot, EachSearchCorrectsTheSegmentationPastTheAccuracy) {
    TempArea dir;
    const Image gt2(paint(64, 64, 1, twoObjects));
    const Image gt3(paint(48, 48, 48, sphereAndCube));
    struct Case {
        const char *name;
        const vekImage *gt;
        void (*search)(vekRobot *);
    };
    // The first two searches run on the planar truth and the last two on the volume. The truths
    // live outside the table because the cases hold plain pointers to them.
    const Case cases[] = {
        {"MSSkel", gt2.get(), vekRobotFindSeedsMSSkel},
        {"CenterOfMass", gt2.get(), vekRobotFindSeedsCenterOfMass},
        {"EDT3D", gt3.get(), vekRobotFindSeedsEDT3D},
        {"CenterOfMass3D", gt3.get(), vekRobotFindSeedsCenterOfMass3D},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Robot bot = robotOver(dir, c.gt, 12, 0.95f);
        const int searches = correctionLoop(bot.get(), c.search);
        EXPECT_GT(bot->cur_acur, 0.95f);
        // The three checks together show that accuracy alone ended the loop: the iteration stop
        // needs cur_iter above stop_iter, and the convergence flag is still off.
        EXPECT_LE(bot->cur_iter, bot->stop_iter);
        EXPECT_FALSE(bot->converged);
        // One update runs before the loop and one after each search, so 5 searches, for example,
        // leave cur_iter at 6.
        EXPECT_EQ(searches + 1, bot->cur_iter);
        expectSeedsCarryTheTruth(bot.get());
    }
}

// The three stop conditions are tested independently: each one that holds adds its own message, in
// the fixed order accuracy, iterations, convergence, and any of them makes the answer false.
TEST(Robot, StopTest) {
    struct Case {
        float acur;
        int iter;
        bool converged;
        bool go;
        const char *out;
    };
    const std::string acc = "TOLM Bot has passed the set accuracy:\nCriteria: 0.500000\nCurrent: ";
    const std::string iters = "TOLM Bot has finished the desired 3 iterations\n";
    const std::string conv = "TOLM Bot is not able to insert anymore markers\n";
    const Case cases[] = {
        {0.5f, 3, false, true, ""},                                     // equal accuracy, N updates: go on
        {0.25f, 4, false, false, "iters"},                              // N + 1 updates
        {0.75f, 1, false, false, "acc"},                                // past the accuracy
        {0.75f, 4, false, false, "acc+iters"},                          // both in one call
        {0.25f, 1, true, false, "conv"},                                // converged
        {0.75f, 4, true, false, "acc+iters+conv"},
    };
    for (const Case &c : cases) {
        // A zeroed robot with no images is enough, since the stop test needs only these five
        // scalar fields. The accuracies 0.25, 0.5 and 0.75 are exact in binary, so the case of
        // equal accuracy really compares equal.
        vekRobot bot{};
        bot.stop_iter = 3;
        bot.stop_acur = 0.5f;
        bot.cur_acur = c.acur;
        bot.cur_iter = c.iter;
        bot.converged = c.converged;
        bool go = true;
        const std::string out = stdoutOf([&] { go = vekRobotContinue(&bot); });
        std::string want;
        // The out column holds tags, not text: "acc+iters" is expanded below into the two full
        // messages in the order in which the robot prints them.
        const std::string tag = c.out;
        if (tag.find("acc") != std::string::npos) want += acc + (c.acur == 0.75f ? "0.750000\n" : "");
        if (tag.find("iters") != std::string::npos) want += iters;
        if (tag.find("conv") != std::string::npos) want += conv;
        EXPECT_EQ(go, c.go) << c.out;
        EXPECT_EQ(out, want) << c.out;
    }
    vekRobot bot{};
    bot.cur_iter = 2;
    bot.cur_acur = 0.25f;
    EXPECT_EQ(stdoutOf([&] { vekRobotPrintInfo(&bot); }), "Iteration: 2\nAccuracy: 0.250000\n");
}

TEST(Robot, CreationBinarisesTheGroundTruthAndResetStartsOver) {
    TempArea dir;
    struct Case {
        std::vector<int> values;
        std::vector<int> binary;
    };
    // The cut depends on the values in the image: a 1 is object when it is the maximum, as in the
    // third case, and background when a 2 is present, as in the second.
    const Case cases[] = {{{0, 255, 255, 0}, {0, 1, 1, 0}}, {{0, 1, 2, 1}, {0, 0, 1, 0}}, {{0, 1, 1, 0}, {0, 1, 1, 0}}};
    for (const Case &c : cases) {
        Image gt(paint(4, 1, 1, [&](int x, int, int) { return c.values[x]; }));
        Robot bot = robotOver(dir, gt.get(), 5, 0.9f);
        for (int p = 0; p < 4; p++) EXPECT_EQ(bot->gt_img->val[p], c.binary[p]);
        EXPECT_EQ(bot->max_seed_per_iter, 1);
        EXPECT_EQ(bot->cur_iter, 0);
        EXPECT_EQ(bot->seeds, nullptr);
        // 13 and 29 are the numbers of grid points within distance 2 and 3 of a centre in the
        // plane. The first set is the marker that is drawn, the second the wider clearance around
        // it.
        EXPECT_EQ(bot->mrk_radius->n, 13);
        EXPECT_EQ(bot->limit_mrk_rad->n, 29);
    }
    Image gt(paint(4, 1, 1, [](int x, int, int) { return x == 1 ? 1 : 0; }));
    Robot bot = robotOver(dir, gt.get(), 5, 0.9f);
    // The truth is 0 1 0 0 and the segmentation becomes 0 1 1 0, so only voxel 2 is wrong. One
    // voxel is shared by sets of 1 and 2 voxels, which gives 2 * 1 / (1 + 2) = 2/3, whereas the
    // share of correct voxels would be 3/4.
    bot->segm->val[1] = 1;
    bot->segm->val[2] = 1;
    vekRobotUpdateError(bot.get());
    EXPECT_EQ(bot->cur_iter, 1);
    EXPECT_EQ(std::vector<int>(bot->error->val, bot->error->val + 4), (std::vector<int>{0, 0, 1, 0}));
    EXPECT_NEAR(bot->cur_acur, 2.0f / 3.0f, 1e-6f);
    // Seeds and the flag are set by hand so that the reset has something to undo in each part of
    // the state.
    vekInsertLabeledSet(&bot->seeds, 0, 0);
    bot->converged = true;
    vekResetRobotSegmentation(bot.get());
    EXPECT_EQ(bot->seeds, nullptr);
    EXPECT_FALSE(bot->converged);
    EXPECT_EQ(bot->cur_iter, 0);
    EXPECT_EQ(bot->cur_acur, 0.0f);
    // The reset clears the segmentation and the error but keeps the truth, so the same robot can
    // run again without reading its files.
    for (int p = 0; p < 4; p++) EXPECT_EQ(bot->segm->val[p] + bot->error->val[p], 0);
    EXPECT_EQ(bot->gt_img->val[1], 1);
}

// Error regions of 40 x 40 ground truths, the segmentation all background: each object is one
// error component.
TEST(Robot, MarkersGoToTheLargestComponentThatClearsTheBorder) {
    TempArea dir;
    // A 30 x 5 bar (150 voxels, too thin for the clearance disk) and a 10 x 10 square.
    const Image gt(paint(40, 40, 1, [](int x, int y, int) {
        // The clearance disk of radius 3 is 7 voxels high and the bar only 5, so it fits nowhere
        // in the bar. The square has 100 voxels against 150, yet it must get the marker.
        const bool bar = x >= 2 && x < 32 && y >= 2 && y < 7;
        const bool square = x >= 20 && x < 30 && y >= 20 && y < 30;
        return bar || square ? 1 : 0;
    }));
    // Two squares: 14 x 14 and 10 x 10.
    const Image gt2(paint(40, 40, 1, [](int x, int y, int) {
        // Both squares are wide enough for the clearance disk, so here size alone decides the
        // order: 196 voxels before 100.
        const bool big = x >= 2 && x < 16 && y >= 2 && y < 16;
        const bool small = x >= 22 && x < 32 && y >= 22 && y < 32;
        return big || small ? 1 : 0;
    }));
    const auto inSquare = [](int p, int x0, int x1) {
        const int x = p % 40, y = p / 40;
        return x >= x0 && x < x1 && y >= x0 && y < x1;
    };
    for (auto search : {vekRobotFindSeedsMSSkel, vekRobotFindSeedsEDT3D}) {
        Robot bot = robotOver(dir, gt.get(), 5, 0.9f);
        vekRobotUpdateError(bot.get());
        stdoutOf([&] { search(bot.get()); });
        // 13 seeds mean one whole marker: a robot starts with max_seed_per_iter at 1, and the bar
        // that was passed over does not use up that quota.
        ASSERT_EQ(vekLabeledSetSize(bot->seeds), 13);
        for (const vekLabeledSet *s = bot->seeds; s != nullptr; s = s->next) {
            EXPECT_TRUE(inSquare(s->elem, 20, 30)) << s->elem;
            EXPECT_EQ(s->label, 1);
        }
        Robot two = robotOver(dir, gt2.get(), 5, 0.9f);
        vekRobotUpdateError(two.get());
        search(two.get());
        ASSERT_EQ(vekLabeledSetSize(two->seeds), 13);
        for (const vekLabeledSet *s = two->seeds; s != nullptr; s = s->next) EXPECT_TRUE(inSquare(s->elem, 2, 16));
        // The seeds are emptied but the error is not updated, so the second search sees the same
        // two components. Seeds left in place would block the voxels of the first marker and spoil
        // the count of 26.
        vekDestroyLabeledSet(&two->seeds);
        two->max_seed_per_iter = 2;
        search(two.get());
        EXPECT_EQ(vekLabeledSetSize(two->seeds), 26);
        // The newest seeds come first: the smaller square's marker was drawn last.
        EXPECT_TRUE(inSquare(two->seeds->elem, 22, 32));
    }
}

TEST(Robot, AMarkerInsertsOnlyNewVoxels) {
    TempArea dir;
    // The square covers 5 to 24 on both axes, so its centroid is (5 + 24) / 2 = 14.5 before
    // truncation.
    const Image gt(paint(30, 30, 1, [](int x, int y, int) { return x >= 5 && x < 25 && y >= 5 && y < 25 ? 1 : 0; }));
    Robot bot = robotOver(dir, gt.get(), 5, 0.9f);
    vekRobotUpdateError(bot.get());
    vekRobotFindSeedsCenterOfMass(bot.get());
    ASSERT_EQ(vekLabeledSetSize(bot->seeds), 13);
    // The centroid of the square, (14, 14) after truncation, took the marker: keep three of its
    // voxels and one elsewhere, and search again.
    EXPECT_TRUE(vekLabeledSetHasElement(bot->seeds, 14 + 14 * 30));
    vekDestroyLabeledSet(&bot->seeds);
    // The first three seeds lie at offsets (0, 0), (1, 0) and (0, -2) from the centroid, inside
    // the marker disk. The fourth, at (3, 3), is outside it, so 13 - 3 = 10 voxels are still new.
    for (int p : {14 + 14 * 30, 15 + 14 * 30, 14 + 12 * 30, 3 + 3 * 30}) vekInsertLabeledSet(&bot->seeds, p, 1);
    vekRobotFindSeedsCenterOfMass(bot.get());
    EXPECT_EQ(vekLabeledSetSize(bot->seeds), 4 + 10);
    EXPECT_FALSE(bot->converged);
    // All its voxels are seeds now: nothing is inserted and the robot has converged.
    vekRobotFindSeedsCenterOfMass(bot.get());
    EXPECT_EQ(vekLabeledSetSize(bot->seeds), 14);
    EXPECT_TRUE(bot->converged);
    // The error of a robot never updated is all 0: nothing to mark.
    Robot fresh = robotOver(dir, gt.get(), 5, 0.9f);
    vekRobotFindSeedsMSSkel(fresh.get());
    EXPECT_EQ(fresh->seeds, nullptr);
    EXPECT_TRUE(fresh->converged);
}

TEST(Robot, ComponentVolumesAndTheDistanceTransform) {
    // Two components of 1 and the background in a 4 x 3 x 2 volume.
    const Image label(paint(4, 3, 2, [](int x, int y, int z) { return (x < 2 && y < 2) || (x == 3 && z == 1) ? 1 : 0; }));
    Image vol(vekCreateImage(4, 3, 2));
    vekFIFO *visit = vekCreateFIFO(label->n), *mark = vekCreateFIFO(label->n);
    // A volume of 0 means "not counted yet". One call writes the size to the whole component of
    // its voxel, so later voxels of that component are skipped. Background is walked like any
    // other label.
    for (int p = 0; p < label->n; p++) {
        if (vol->val[p] == 0) vekObjectVolumeFromVoxel(label.get(), p, vol.get(), visit, mark);
    }
    for (int p = 0; p < label->n; p++) {
        const vekVoxel v = vekGetVoxelCoord(label.get(), p);
        // The block holds 2 x 2 x 2 = 8 voxels and the column at x = 3 holds 3, which leaves 13 of
        // 24 for the background.
        const int want = label->val[p] == 0 ? 24 - 8 - 3 : (v.x == 3 ? 3 : 8);
        EXPECT_EQ(vol->val[p], want) << p;
    }
    // Asked again for a counted voxel, the walk writes nothing.
    vol->val[0] = 0;
    // The call reuses the two queues of the scan above with their state. They belong to one scan
    // of one label image and are not reset between its calls.
    vekObjectVolumeFromVoxel(label.get(), 0, vol.get(), visit, mark);
    EXPECT_EQ(vol->val[0], 0);
    vekDestroyFIFO(&visit);
    vekDestroyFIFO(&mark);

    const Image cube(paint(9, 9, 9, [](int x, int y, int z) { return x > 0 && x < 8 && y > 0 && y < 8 && z > 0 && z < 8; }));
    vekImage *dist = nullptr, *lab = nullptr;
    vekEDT3D(cube.get(), &dist, &lab);
    // The object spans 1 to 7. The centre is 3 steps from the outermost object layer and 4 from
    // the background, and the transform gives 9 = 3 * 3: squared distances, measured to the
    // object's own border.
    EXPECT_EQ(vekImgVal(dist, 4, 4, 4), 9);
    EXPECT_EQ(vekImgVal(dist, 0, 0, 0), 0);
    EXPECT_GT(vekImgVal(lab, 4, 4, 4), 0);
    vekDestroyImage(&dist);
    vekDestroyImage(&lab);
}

TEST(Robot, Errors) {
    TempArea dir;
    const Image gt(paint(6, 5, 1, [](int x, int, int) { return x > 2; }));
    const Image other(paint(5, 5, 1, [](int, int, int) { return 0; }));
    vekWriteImageByExt(gt.get(), "%s", (dir / "a.pgm").c_str());
    vekWriteImageByExt(other.get(), "%s", (dir / "b.pgm").c_str());
    EXPECT_NE(fatalOf([&] { vekCreateRobot((dir / "a.pgm").c_str(), (dir / "b.pgm").c_str(), 1, 0.5f); })
                  .find("vekCreateRobot: Images with different domains"),
              std::string::npos);
    Robot bot = robotOver(dir, gt.get(), 5, 0.9f);
    // The robot's own segmentation is swapped for one of another size, then destroyed. Destroying
    // it leaves a null pointer in the robot, which the last update must report instead of
    // following.
    vekDestroyImage(&bot->segm);
    bot->segm = vekCreateImage(5, 5, 1);
    EXPECT_NE(fatalOf([&] { vekRobotUpdateError(bot.get()); }).find("vekRobotUpdateError: Images with different domains"),
              std::string::npos);
    vekDestroyImage(&bot->segm);
    EXPECT_EQ(fatalOf([&] { vekRobotUpdateError(bot.get()); }), "vekRobotUpdateError: Segmentation is NULL");
    EXPECT_EQ(fatalOf([] { vekRobotContinue(nullptr); }), "vekRobotContinue: Robot is NULL");
    vekRobot hollow{};
    EXPECT_EQ(fatalOf([&] { vekRobotFindSeedsEDT3D(&hollow); }), "vekRobotFindSeedsEDT3D: Ground truth is NULL");
    vekDestroyRobot(nullptr);
    // The robot comes from calloc because the destroyer releases the struct itself, which a local
    // variable would not allow. Its members are null, so a partly built robot can be destroyed
    // too.
    vekRobot *zero = static_cast<vekRobot *>(std::calloc(1, sizeof(vekRobot)));
    vekDestroyRobot(&zero);
    EXPECT_EQ(zero, nullptr);
}

} // namespace robot_tracking
