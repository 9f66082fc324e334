// Gaussian mixtures and uncertainty maps: refilling mixtures of different sizes, component choice,
// the uncertainty-map updates and GrabCut's argument errors. Fits against numpy and scipy and the
// segmentations against OpenCV are in tests/python/segmentation/test_grabcut.py.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekGrabCut.h"
#include "vekKmeans.h"
#include "vekMaxflow.h"
#include "forest/forest_owners.hpp"
#include "vek_test.hpp"

namespace grab_cut {

using namespace vek::test;

namespace {

// Checks mixtures and uncertainty maps on cases small enough to work by hand, then the whole
// segmentation against the same steps called one by one. The helpers turn literal tables into data
// sets, images and three-band images held by owning pointers, whose deleters hand the library the
// address of their own pointer. In a map, 0 and 1 are fixed background and object, 2 and 3 their
// uncertain counterparts, so odd values count as object. A mixture is built again after each
// refill, before its weights or densities are used.
struct GMMDel {
    void operator()(vekGMM *g) const { vekDestroyGMM(&g); }
};
using GMM = std::unique_ptr<vekGMM, GMMDel>;
struct DataSetDel {
    void operator()(vekDataSet *p) const { vekDestroyDataSet(&p); }
};
using DataSet = std::unique_ptr<vekDataSet, DataSetDel>;

// A mixture of k components with the given samples (component c gets the samples with c % k).
GMM mixtureOf(int k, const std::vector<std::vector<float>> &xs) {
    // The data set is released on return while the mixture lives on, so the mixture must not
    // depend on it afterwards.
    DataSet Z(vekCreateDataSet(static_cast<int>(xs.size()), 3));
    for (size_t s = 0; s < xs.size(); s++) {
        for (int a = 0; a < 3; a++) Z->sample[s].feat[a] = xs[s][a];
        // Groups count from 1 and components from 0: with k = 2, samples 0, 2, 4 get group 1 and
        // end in component 0.
        Z->sample[s].group = static_cast<int>(s) % k + 1;
    }
    // The creation call receives only the data set, so the number of components must be in it by
    // then.
    Z->ngroups = k;
    GMM g(vekCreateGMM(Z.get()));
    vekGMMBuildModel(g.get());
    return g;
}

// Values run along x first; v needs at least x * y of them, as nothing checks its length.
Image imageOf(int x, int y, const std::vector<int> &v) {
    Image img(vekCreateImage(x, y, 1));
    for (int p = 0; p < img->n; p++) img->val[p] = v[p];
    return img;
}

// One inner vector per voxel, each with at least three values, in the same raster order as
// imageOf.
MImage bandsOf(int x, int y, const std::vector<std::vector<float>> &v) {
    MImage m(vekCreateMImage(x, y, 1, 3));
    for (unsigned long p = 0; p < m->n; p++)
        for (int b = 0; b < 3; b++) m->val[p][b] = v[p][b];
    return m;
}

} // namespace

TEST(GMM, UpdateClearsEachMixtureOverItsOwnComponents) {
    std::vector<std::vector<float>> xs;
    for (int s = 0; s < 20; s++) xs.push_back({float(s), float(s * s % 7), float(s % 3)});
    // Both orders of sizes: a smaller object mixture must not leave stale sums in the larger
    // background one, nor a larger one write past the smaller.
    for (auto [kf, kb] : {std::pair{2, 5}, std::pair{5, 2}}) {
        // Both mixtures start fitted to all 20 samples, so every component holds old sums that the
        // update has to drop.
        GMM fg = mixtureOf(kf, xs), bg = mixtureOf(kb, xs);
        MImage m = bandsOf(4, 1, {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}, {1, 1, 1}});
        // With the components below, voxels 0 and 2 go to object component 0, voxel 1 to object
        // component 1 and voxel 3 to background component 1. The totals are therefore 3 and 1,
        // without the 20 samples of the fit.
        Image map = imageOf(4, 1, {1, 3, 1, 0});
        Image comp = imageOf(4, 1, {0, 1, 0, 1});
        vekGMMsUpdate(fg.get(), bg.get(), m.get(), map.get(), comp.get());
        EXPECT_EQ(fg->total_sample_count, 3);
        EXPECT_EQ(bg->total_sample_count, 1);
        EXPECT_EQ(fg->sample_counts[0], 2);
        EXPECT_EQ(fg->sample_counts[1], 1);
        EXPECT_EQ(bg->sample_counts[1], 1);
        for (int c = 2; c < kf; c++) EXPECT_EQ(fg->sample_counts[c], 0);
        for (int c = 0; c < kb; c++) {
            if (c != 1) {
                EXPECT_EQ(bg->sample_counts[c], 0);
            }
            // Sums lie three to a component. Background component 1 received only the colour (1,
            // 1, 1), so its three sums are 1 and the others must be 0.
            for (int a = 0; a < 3; a++) EXPECT_EQ(bg->sums[3 * c + a], c == 1 ? 1.0 : 0.0);
        }
        EXPECT_DOUBLE_EQ(fg->sums[0], 1 + 7);
        // Products lie nine to a component as a 3 x 3 matrix, so index 8 is the third band
        // squared: 3 * 3 + 10 * 10 for voxels 0 and 2.
        EXPECT_DOUBLE_EQ(fg->prods[8], 9 + 100);
        vekGMMBuildModel(fg.get());
        EXPECT_DOUBLE_EQ(fg->coefs[0], 2.0 / 3);
        // Component 2 exists only in the larger mixture; it received no voxel, so its weight must
        // be 0.
        if (kf > 2) {
            EXPECT_EQ(fg->coefs[2], 0.0);
        }
    }
}

TEST(GMM, ComponentChoiceAndErrors) {
    std::vector<std::vector<float>> xs = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 2}, {0, 1, 2}};
    // Samples 0, 2, 4 and samples 1, 3, 5 are the same three colours.
    GMM g = mixtureOf(2, xs);  // two identical components: ties go to component 0
    MImage m = bandsOf(2, 1, {{0.3f, 0.4f, 0.9f}, {5, 5, 5}});
    EXPECT_EQ(vekGMMGetComp(g.get(), m.get(), 0), 0);
    // Without weight, component 0 loses the tie it won above.
    g->coefs[0] = 0;
    EXPECT_EQ(vekGMMGetComp(g.get(), m.get(), 0), 1);
    g->coefs[1] = 0;  // no density anywhere
    EXPECT_EQ(vekGMMGetComp(g.get(), m.get(), 1), 0);
    // Two tight components far apart: at a colour far from both every density underflows to 0,
    // yet the nearer component is chosen, by the voxel map as well as voxel by voxel.
    GMM tight = mixtureOf(2, {{0, 0, 0}, {100, 100, 100}, {0, 0, 0}, {100, 100, 100}});
    // The first colour is 10 per band from component 1 and 90 from component 0; the second is 20
    // from component 0 in one band.
    MImage far = bandsOf(2, 1, {{90, 90, 90}, {-20, 0, 0}});
    EXPECT_EQ(vekGMMGetComp(tight.get(), far.get(), 0), 1);
    EXPECT_EQ(vekGMMGetComp(tight.get(), far.get(), 1), 0);
    // One voxel is background and one object, but the same mixture serves both sides, so the map
    // must give the choices just made voxel by voxel.
    Image both = imageOf(2, 1, {0, 1});
    Image comp(vekGMMAssignComp(tight.get(), tight.get(), far.get(), both.get()));
    EXPECT_EQ(comp->val[0], 1);
    EXPECT_EQ(comp->val[1], 0);
    const double x[3] = {0, 0, 0};
    g->coefs[0] = 0.5;
    // Only the stored determinant is overwritten; that is enough for the density to be refused as
    // singular.
    g->cov_det[0] = 0;
    std::string out, err;
    // The fatal error is caught inside the output capture, so that the capture ends normally and
    // the line printed before the error can be compared too.
    out = stdoutOf([&] { err = fatalOf([&] { vekGMMPixPDF(g.get(), x, 0); }); });
    EXPECT_EQ(err, "vekGMMProb: Computation with singular matrix");
    EXPECT_EQ(out, "0.000000\n");
    DataSet Z(vekCreateDataSet(4, 2));
    Z->ngroups = 1;
    for (int s = 0; s < 4; s++) Z->sample[s].group = 1;
    EXPECT_EQ(fatalOf([&] { vekCreateGMM(Z.get()); }), "vekCreateGMM: vekGMM only supports 3 dimensional datasets");
    vekGMM *none = nullptr;
    // Both a null mixture and a null address must be accepted without a crash.
    vekDestroyGMM(&none);
    vekDestroyGMM(nullptr);
}

TEST(UncertMap, Updates) {
    // Fixed entries stay whatever the segmentation says, while uncertain ones become 3 where it is
    // non-zero and 2 elsewhere. In the last case the 5 counts as object, and the third voxel falls
    // from 3 to 2.
    struct Case {
        std::vector<int> map, seg, expected;
    } cases[] = {
        {{0, 1, 2, 3}, {1, 1, 1, 1}, {0, 1, 3, 3}},
        {{0, 1, 2, 3}, {0, 0, 0, 0}, {0, 1, 2, 2}},
        {{2, 3, 3, 2}, {0, 5, 0, 1}, {2, 3, 2, 3}},
    };
    for (const Case &c : cases) {
        Image map = imageOf(4, 1, c.map), seg = imageOf(4, 1, c.seg);
        Image out(vekUpdateUncertMap(map.get(), seg.get()));
        for (int p = 0; p < 4; p++) EXPECT_EQ(out->val[p], c.expected[p]);
        Image label(vekUncertMapToLabel(out.get()));
        for (int p = 0; p < 4; p++) EXPECT_EQ(label->val[p], c.expected[p] == 1 || c.expected[p] == 3);
    }
    Image label = imageOf(4, 1, {0, 5, 0, 0});
    // Any non-zero label, here 5, becomes uncertain object, while 0 becomes fixed background.
    Image maybe(vekMaybeForeground(label.get()));
    EXPECT_EQ(maybe->val[1], 3);
    EXPECT_EQ(maybe->val[0], 0);
}

TEST(GrabCut, ArgumentErrors) {
    MImage m(vekCreateMImage(4, 4, 1, 3));
    Image shortRegions(vekCreateImage(3, 4, 1));
    EXPECT_EQ(fatalOf([&] { vekGrabCut(m.get(), shortRegions.get(), 1.0, 0); }),
              "vekGrabCut: Regions (3, 4, 1) and multi-band image (4, 4, 1) have different domains");
    // The same voxel count in other dimensions (a transposed map, a volume of one row per slice) is
    // another domain all the same.
    MImage wide(vekCreateMImage(6, 2, 2, 3));
    // All three shapes hold 24 voxels, so comparing counts alone would let both maps through.
    Image transposed(vekCreateImage(2, 6, 2)), slices(vekCreateImage(6, 4, 1));
    EXPECT_EQ(fatalOf([&] { vekGrabCut(wide.get(), transposed.get(), 1.0, 0); }),
              "vekGrabCut: Regions (2, 6, 2) and multi-band image (6, 2, 2) have different domains");
    EXPECT_EQ(fatalOf([&] { vekGrabCut(wide.get(), slices.get(), 1.0, 0); }),
              "vekGrabCut: Regions (6, 4, 1) and multi-band image (6, 2, 2) have different domains");
    EXPECT_EQ(fatalOf([&] { vekGrabCut(nullptr, shortRegions.get(), 1.0, 0); }), "vekGrabCut: Image is NULL");
    Image background(vekCreateImage(4, 4, 1));
    std::string err;
    // The regions have the right domain but no object voxel, so this error comes from their
    // content. Standard error is captured only to keep it out of the test's output.
    stderrOf([&] { err = fatalOf([&] { vekGrabCut(m.get(), background.get(), 1.0, 1); }); });
    EXPECT_EQ(err, "vekGrabCut: Regions need object (1, 3) and background (0, 2) voxels");
}

// GrabCut built from its public steps, one fresh flow graph per iteration: the driver reuses one
// graph and measures densities at uncertain voxels only, and must cut exactly the same.
TEST(GrabCut, EqualsItsStepsWithFreshGraphs) {
    const int X = 23, Y = 19;
    MImage m(vekCreateMImage(X, Y, 1, 3));
    Image regions(vekCreateImage(X, Y, 1));
    unsigned state = 12345;
    const auto noise = [&] {
        // Unsigned arithmetic wraps, so the sequence is the same on every run; the result lies
        // between -30 and 30.
        state = state * 1103515245u + 12345u;
        return static_cast<float>((state >> 16) % 61) - 30.0f;
    };
    for (int y = 0; y < Y; y++)
        for (int x = 0; x < X; x++) {
            const int p = x + X * y;
            // A disc of radius 6 around (11, 9), its rim excluded: 109 voxels.
            const bool inside = (x - 11) * (x - 11) + (y - 9) * (y - 9) < 36;
            // The background has two colours, split at x = 11, so one Gaussian would describe it
            // poorly.
            const float base[3] = {inside ? 60.0f : (x < 11 ? 40.0f : 200.0f), inside ? 80.0f : 120.0f,
                                   inside ? 220.0f : 50.0f};
            for (int b = 0; b < 3; b++) m->val[p][b] = base[b] + noise();
            // The uncertain rectangle is 17 x 15, or 255 voxels, and contains the whole disc; all
            // around it is fixed background.
            regions->val[p] = (x >= 3 && x < 20 && y >= 2 && y < 17) ? 3 : 0;
        }
    regions->val[11 + X * 9] = 1;  // a fixed object voxel among the uncertain ones
    const double beta = vekGraphCutBeta(m.get());
    for (int iters : {0, 1, 3}) {
        vekRandomSeed(5);
        Image cut(vekGrabCut(m.get(), regions.get(), beta, iters));

        // The clustering draws random numbers, so both runs must start from the same seed. For the
        // same reason the background is clustered before the object: swapping them would hand each
        // the other's draws.
        vekRandomSeed(5);
        DataSet Z(vekMImageToDataSet(m.get(), nullptr, 0.0f));
        // Clearing bit 1 maps 3 and 1 to 1, and 2 and 0 to 0, so uncertain voxels train the side
        // they lean to.
        for (int s = 0; s < Z->nsamples; s++) Z->sample[s].group = (regions->val[s] & ~2) == 1 ? 1 : 0;
        Z->ngroups = 2;
        DataSet Zbg(vekExtractGroup(Z.get(), 0)), Zfg(vekExtractGroup(Z.get(), 1));
        vekClusterDataSetByKMeans(Zbg.get(), 5, 10, false, false, false, 1e-4f);
        vekClusterDataSetByKMeans(Zfg.get(), 5, 10, false, false, false, 1e-4f);
        GMM fg(vekCreateGMM(Zfg.get())), bg(vekCreateGMM(Zbg.get()));
        vekGMMBuildModel(fg.get());
        vekGMMBuildModel(bg.get());
        // A copy, because the regions must be unchanged for the next iteration count.
        Image map(vekCopyImage(regions.get()));
        for (int it = 0; it < iters; it++) {
            // Components are chosen with the mixtures of the previous round; only then are the
            // mixtures refilled and rebuilt, and the densities below come from the new ones.
            Image comp(vekGMMAssignComp(fg.get(), bg.get(), m.get(), map.get()));
            vekGMMsUpdate(fg.get(), bg.get(), m.get(), map.get(), comp.get());
            vekGMMBuildModel(fg.get());
            vekGMMBuildModel(bg.get());
            vekFImage *pf = vekGMMGetProb(fg.get(), m.get()), *pb = vekGMMGetProb(bg.get(), m.get());
            vekMaxflowGraph *graph = vekMaxflowGraphFromMImageProb(m.get(), map.get(), pf, pb, beta);
            vekMaxflow(graph);
            // The segmentation is read from the graph after the flow has run and before the graph
            // is released.
            Image seg(vekMMaxflowSegment(graph, m.get()));
            vekDestroyMaxflowGraph(&graph);
            vekDestroyFImage(&pf);
            vekDestroyFImage(&pb);
            // The new map is computed from the old one before reset releases it.
            map.reset(vekUpdateUncertMap(map.get(), seg.get()));
        }
        Image expected(vekUncertMapToLabel(map.get()));
        int differ = 0, object = 0;
        for (int p = 0; p < X * Y; p++) {
            differ += cut->val[p] != expected->val[p];
            // Labels are 0 or 1, so their sum counts the object voxels.
            object += cut->val[p];
        }
        EXPECT_EQ(differ, 0) << iters << " iterations";
        // With no iteration the label is still the whole rectangle of 255 voxels, above the upper
        // bound; after a cut the count should be near the disc's 109.
        if (iters > 0) {
            EXPECT_GT(object, 60);
            EXPECT_LT(object, 200);
        }
    }
}

} // namespace grab_cut
