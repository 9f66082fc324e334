// Oriented and enhanced watersheds and the watershed over a data set's feature distance: argument
// errors, the label-count warning, and the domain rules; the forest-rebuilding robot. Their loops are compared with plain
// Python models in tests/python/segmentation/test_oriented_watersheds.py.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/file_helpers.hpp"
#include "forest/forest_helpers.hpp"
#include "vekImageGradient.h"
#include "vekDataSet.h"
#include "vekMImage.h"
#include "vekSegmentation.h"
#include "vekTypedArrays.h"
#include "vek_test.hpp"

namespace segmentation_watersheds {

using namespace vek::test;

namespace {

// The library's destroy functions take the address of a pointer, so each deleter hands over the
// address of its own parameter. Through these owners an array or data set is released at scope
// exit, also when an ASSERT leaves the test early.
struct FloatArrayDel {
    void operator()(vekFloatArray *p) const { vekDestroyFloatArray(&p); }
};
struct DataSetDel {
    void operator()(vekDataSet *p) const { vekDestroyDataSet(&p); }
};
using FloatArray = std::unique_ptr<vekFloatArray, FloatArrayDel>;
using DataSet = std::unique_ptr<vekDataSet, DataSetDel>;

// Entry i is the factor of seed label i, so the length sets the label range: two values admit
// labels 0 and 1.
FloatArray alphas(const std::vector<float> &v) {
    FloatArray a(vekCreateFloatArray(static_cast<long>(v.size())));
    for (std::size_t i = 0; i < v.size(); i++) a->val[i] = v[i];
    return a;
}

Image zeros(int xs, int ys, int zs = 1) { return ownedImageOf(xs, ys, zs, std::vector<int>(static_cast<std::size_t>(xs * ys * zs), 0)); }

} // namespace

TEST(OrientedWatersheds, SeedLabelsOutsideAlphaStopBeforeAnyWork) {
    // Both images have 12 voxels, so a check of the voxel count alone would let the pair through;
    // only the shapes differ.
    const Image img = zeros(4, 3), other = zeros(3, 4);
    const FloatArray a = alphas({0.0f, 0.5f});
    const LSet good = seedsOf({{0, 1}, {11, 0}});
    struct Case {
        std::vector<Seed> seeds;
        std::string message;
    };
    // The values sit just past each limit: two factors make 2 the first label too high and -1 the
    // first too low, and a 4 x 3 image ends at voxel 11.
    const std::vector<Case> cases = {
        {{{0, 2}}, "Seed label 2 has no orientation factor: labels must lie in [0, 2)"},
        {{{0, -1}}, "Seed label -1 has no orientation factor: labels must lie in [0, 2)"},
        {{{12, 0}}, "Invalid element 12: outside [0, 12)"},
    };
    // Both entry points must refuse the same seeds with the same text; only the function name in
    // front differs.
    for (const Case &c : cases) {
        const LSet S = seedsOf(c.seeds);
        EXPECT_EQ(fatalOf([&] { vekOrientedWatershed(img.get(), img.get(), nullptr, a.get(), S.get(), nullptr); }),
                  "vekOrientedWatershed: " + c.message);
        EXPECT_EQ(fatalOf([&] { vekOrientedWaterCut(img.get(), nullptr, a.get(), S.get(), nullptr); }),
                  "vekOrientedWaterCut: " + c.message);
    }
    // The seeds are valid here, so the missing factor array is the only thing left to complain
    // about.
    EXPECT_EQ(fatalOf([&] { vekOrientedWatershed(img.get(), img.get(), nullptr, nullptr, good.get(), nullptr); }),
              "vekOrientedWatershed: Alpha is NULL");
    const std::string domain = "Images with different domains";
    // A search instead of an equality, so the message may go on after the part that is pinned
    // here.
    EXPECT_NE(fatalOf([&] { vekOrientedWatershed(img.get(), other.get(), nullptr, a.get(), good.get(), nullptr); })
                  .find("vekOrientedWatershed: " + domain),
              std::string::npos);
}

TEST(OrientedWatersheds, LabelCountOtherThanAlphasOnlyWarns) {
    const Image img = zeros(4, 3);
    // Three factors for the two labels 0 and 1: every label lies in [0, 3), so the range check
    // passes and only the count mismatch remains to be reported.
    const FloatArray a = alphas({0.0f, 0.5f, 0.5f});
    const LSet S = seedsOf({{0, 1}, {11, 0}});
    Image out;
    // The image is stored from inside the capture, because stdoutOf hands back the printed text
    // only. The comparison below covers the whole output, so an extra line would fail it as well.
    const std::string printed = stdoutOf([&] { out.reset(vekOrientedWaterCut(img.get(), nullptr, a.get(), S.get(), nullptr)); });
    EXPECT_EQ(printed, "\nWarning in vekOrientedByIntensityWatershed: \nNumber of labels and alphas are different\n");
    ASSERT_TRUE(out);
    // A flat image: the background wins every tie, the object keeps its seed.
    std::vector<int> expected(12, 0);
    // Voxel 0 carries the seed with label 1; the other eleven, among them the background seed at
    // voxel 11, stay 0.
    expected[0] = 1;
    EXPECT_EQ(valuesOf(out.get()), expected);
}

TEST(OrientedWatersheds, ColourAndEnhancedChecks) {
    const Image orient = zeros(4, 3), wide = zeros(5, 3);
    const MImage mimg(vekCreateMImage(4, 3, 1, 3));
    const LSet S = seedsOf({{0, 1}, {11, 0}});
    // One value beyond each end of the range; the loop after this one takes the ends 1 and -1
    // themselves, which are accepted and must leave the seed at voxel 0 its label.
    for (float beta : {1.5f, -1.01f}) {
        EXPECT_EQ(fatalOf([&] { vekOrientedColorWaterCut(mimg.get(), orient.get(), nullptr, beta, S.get()); }),
                  "vekOrientedColorWaterCut: Beta must be between (-1, 1)");
    }
    for (float beta : {1.0f, -1.0f}) {
        Image out(vekOrientedColorWaterCut(mimg.get(), orient.get(), nullptr, beta, S.get()));
        EXPECT_EQ(out->val[0], 1);
    }
    EXPECT_NE(fatalOf([&] { vekOrientedColorWaterCut(mimg.get(), wide.get(), nullptr, 0.0f, S.get()); })
                  .find("vekOrientedColorWaterCut: Images with different domains"),
              std::string::npos);
    EXPECT_NE(fatalOf([&] { vekEnhancedWaterCut(mimg.get(), wide.get(), nullptr, S.get(), 0.5f); })
                  .find("vekEnhancedWaterCut: Images with different domains"),
              std::string::npos);
    EXPECT_NE(fatalOf([&] { vekEnhancedWatershed(orient.get(), wide.get(), nullptr, S.get(), 0.5f); })
                  .find("vekEnhancedWatershed: Images with different domains"),
              std::string::npos);
    // Voxel 12 is the first index past the 12 voxels, and both images passed share one domain, so
    // the seed is the only fault.
    const LSet outside = seedsOf({{12, 1}});
    EXPECT_EQ(fatalOf([&] { vekEnhancedWatershed(orient.get(), orient.get(), nullptr, outside.get(), 0.5f); }),
              "vekEnhancedWatershed: Invalid element 12: outside [0, 12)");
    // All-negative gradients and features below 1/3 still get a queue of one bucket at least.
    Image negative = ownedImageOf(4, 3, 1, std::vector<int>(12, -7));
    // The seeds in S use labels 0 and 1, hence two factors; with fewer the call would stop at the
    // label check before reaching the queue.
    const FloatArray a = alphas({0.0f, 0.5f});
    Image out(vekOrientedWatershed(negative.get(), negative.get(), nullptr, a.get(), S.get(), nullptr));
    EXPECT_EQ(out->val[0], 1);
    out.reset(vekEnhancedWaterCut(mimg.get(), orient.get(), nullptr, S.get(), 0.5f));
    EXPECT_EQ(out->val[0], 1);
}

TEST(OrientedWatersheds, VoxelDistanceChecksItsDataSet) {
    const Image ref = zeros(4, 3), small = zeros(3, 3);
    const LSet S = seedsOf({{0, 1}, {11, 2}});
    // Z has no reference data yet. The first error depends on that, so vekSetRefData must come
    // after it.
    DataSet Z(vekCreateDataSet(12, 1));
    EXPECT_EQ(fatalOf([&] { vekWatershedOnVoxelDist(Z.get(), nullptr, S.get()); }),
              "vekWatershedOnVoxelDist: Reference data must be an image");
    vekSetRefData(Z.get(), ref.get(), VEK_REF_DATA_IMAGE);
    // Nine samples match the 3 x 3 image while it is attached; the count drops to 8 only
    // afterwards, which brings about the mismatch of 8 against 9.
    DataSet fewer(vekCreateDataSet(9, 1));
    vekSetRefData(fewer.get(), small.get(), VEK_REF_DATA_IMAGE);
    fewer->nsamples = 8; // the reference image no longer matches the samples
    EXPECT_EQ(fatalOf([&] { vekWatershedOnVoxelDist(fewer.get(), nullptr, S.get()); }),
              "vekWatershedOnVoxelDist: Number of samples (8) differs from the voxels of the reference image (9)");
    EXPECT_EQ(fatalOf([&] { vekWatershedOnVoxelDist(nullptr, nullptr, S.get()); }),
              "vekWatershedOnVoxelDist: Dataset is NULL");
    // Two flat halves apart in feature space: each seed takes its half.
    for (int p = 0; p < 12; p++) Z->sample[p].feat[0] = p % 4 < 2 ? 0.0f : 10.0f;
    const Adj A(vekCircular(1.0f));
    // A null adjacency must give the same result as an explicit circle of radius 1. The casts give
    // both entries one type, without which the braced list could not be deduced.
    for (const vekAdjRel *rel : {static_cast<const vekAdjRel *>(nullptr), static_cast<const vekAdjRel *>(A.get())}) {
        Image out(vekWatershedOnVoxelDist(Z.get(), rel, S.get()));
        // In a row of four, x = 0 and 1 have feature 0 and x = 2 and 3 have feature 10. Seed 0
        // lies at x = 0 and seed 11 at x = 3, so each row reads 1, 1, 2, 2.
        EXPECT_EQ(valuesOf(out.get()), (std::vector<int>{1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2}));
    }
}

namespace {

// Ground truth of three objects on a background and the basins of an image that gives each label
// its own grey level.
struct RobotScene {
    // robotScene fills these by position in its braced return, so swapping them would still
    // compile and exchange truth and basins.
    Image gt, basins;
};

// Builds two boxes and a disk, extruded along z in a volume. At 64 x 64, label 1 spans 8 to 29 in
// x and y, label 2 spans x 34 to 55 and y 8 to 55, and label 3 is a disk of radius 12 around (16,
// 48). The shapes do not overlap, so the order of the tests below does not matter at the sizes
// used.
RobotScene robotScene(int xs, int ys, int zs) {
    Image gt(vekCreateImage(xs, ys, zs));
    Image grey(vekCreateImage(xs, ys, zs));
    // Indexed by label. The levels differ from one another, so each border of an object has a grey
    // step, the smallest being 60 between background and label 1.
    const int level[4] = {40, 100, 160, 220};
    for (int z = 0; z < zs; z++) {
        for (int y = 0; y < ys; y++) {
            for (int x = 0; x < xs; x++) {
                const int p = x + xs * (y + ys * z);
                // A single slice needs its own case: with zs = 1 both bounds divide down to 0 and
                // no z would pass. With zs = 32 the objects fill slices 4 to 27 and leave
                // background at both ends.
                const bool inZ = zs == 1 || (z >= zs / 8 && z < 7 * zs / 8);
                int l = 0;
                if (inZ && x >= xs / 8 && x < xs / 2 - 2 && y >= ys / 8 && y < ys / 2 - 2) l = 1;
                if (inZ && x >= xs / 2 + 2 && x < 7 * xs / 8 && y >= ys / 8 && y < 7 * ys / 8) l = 2;
                const int dx = x - xs / 4, dy = y - 3 * ys / 4;
                if (inZ && dx * dx + dy * dy <= (xs / 5) * (xs / 5)) l = 3;
                gt->val[p] = l;
                grey->val[p] = level[l];
            }
        }
    }
    // The gradient under the robot's adjacency, so that no diagonal step crosses a border at 0.
    const Adj A(zs == 1 ? vekCircular(1.5f) : vekSpheric(1.75f));
    Image basins(vekImageBasins(grey.get(), A.get()));
    return {std::move(gt), std::move(basins)};
}

// Twice the shared voxels over the sum of both counts: 100 and 90 voxels with 90 shared give 180 /
// 190, about 0.947. A label found in neither image scores 1 instead of dividing by zero. The loop
// runs over a's voxels, so b must have as many.
double dice(const vekImage *a, const vekImage *b, int label) {
    long both = 0, na = 0, nb = 0;
    for (int p = 0; p < a->n; p++) {
        na += a->val[p] == label;
        nb += b->val[p] == label;
        both += a->val[p] == label && b->val[p] == label;
    }
    return na + nb == 0 ? 1.0 : 2.0 * static_cast<double>(both) / static_cast<double>(na + nb);
}

} // namespace

TEST(ForestRobot, SeedsRebuildTheGroundTruth) {
    for (const auto &[xs, ys, zs] : {std::tuple{64, 64, 1}, std::tuple{32, 32, 32}}) {
        SCOPED_TRACE(zs == 1 ? "2-D" : "3-D");
        const RobotScene scene = robotScene(xs, ys, zs);
        // Declared outside the inner block, so the directory outlives the WorkingDir that points
        // into it. Anything the robot writes under a relative path lands there.
        const ScratchDir dir;
        std::string printed;
        LSet seeds;
        {
            const WorkingDir here(dir.path());
            printed = stdoutOf([&] {
                seeds.reset(vekLabelToForestGeodesicRobot(scene.basins.get(), scene.gt.get(), 12, 3, 1, 3, 0));
            });
        }
        ASSERT_TRUE(seeds);
        // The robot may place a seed only with the true label of its voxel. One wrong seed would
        // spoil the rebuilding, so the first one found ends the test.
        for (const vekLabeledSet *s = seeds.get(); s != nullptr; s = s->next) {
            ASSERT_EQ(s->label, scene.gt->val[s->elem]) << "seed at voxel " << s->elem;
        }
        // Must be the adjacency robotScene used for the basins. Radius 1.5 takes in the diagonal
        // step of length 1.414, and 1.75 the cube diagonal of 1.732, but neither reaches a step of
        // 2.
        const Adj A(zs == 1 ? vekCircular(1.5f) : vekSpheric(1.75f));
        const Image rebuilt(vekWatershed(scene.basins.get(), A.get(), seeds.get(), nullptr));
        // A one-shot flooding from all the seeds splits the two-voxel ridges of equal gradient along
        // the borders in its own order, not in the rounds' order; in the volume those ridges hold a
        // third of the smallest object, hence the lower bound there.
        const double least = zs == 1 ? 0.95 : 0.9;
        for (int l = 0; l < 4; l++) EXPECT_GE(dice(rebuilt.get(), scene.gt.get(), l), least) << "label " << l;
        // Progress lines from 0, one per round, and the closing line; the rounds end before the cap.
        ASSERT_EQ(printed.rfind("Rebuilding 0.00p\nRebuilding 2.00p\n", 0), 0u) << printed;
        const std::string closing = "Rebuilding 100p\n";
        // Without this guard a shorter output would wrap the unsigned subtraction below, and
        // substr would throw.
        ASSERT_GE(printed.size(), closing.size());
        EXPECT_EQ(printed.substr(printed.size() - closing.size()), closing);
        // In steps of 2 the lines from 0 to 98 number 50, and the closing line makes 51, so fewer
        // than 51 means that the rounds stopped early.
        EXPECT_LT(std::count(printed.begin(), printed.end(), '\n'), 51);
    }
}

} // namespace segmentation_watersheds
