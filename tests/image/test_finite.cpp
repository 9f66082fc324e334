// The entries that reduce a multiband or float image to global statistics, convert it to integers
// or weigh a graph, a forest or a saliency estimate by its values stop on a NaN or an infinity
// before any work, under their own name, naming the voxel (and band); local linear filters,
// convolutions and pooling carry IEEE arithmetic instead. Deviations, stretch bounds and the other
// real-valued parameters of the filters and conversions must be numbers, superpixel counts at least
// 1, and the operators that need a voxel and a band refuse images without.
#include <omp.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/detail/finite.hpp"
#include "image/mimage_helpers.hpp"
#include "vekDataSet.h"
#include "vekDynamicForest.h"
#include "vekDynamicTrees.h"
#include "vekFiltering.h"
#include "vekGrabCut.h"
#include "vekIGraph.h"
#include "vekImageGradient.h"
#include "vekIterativeOPF.h"
#include "vekLabeledSet.h"
#include "vekMaxflow.h"
#include "vekMetricLearnCore.h"
#include "vekRISF.h"
#include "vekRadiometric.h"
#include "vekSaliency.h"
#include "vekSaliencyArray.h"
#include "vekSaliencyPriors.h"
#include "vekSegmentation.h"
#include "vekSegmentationResuming.h"
#include "vekSet.h"
#include "vekSpectrum.h"
#include "vekWatershed.h"
#include "vek_test.hpp"

namespace finite_images {

namespace {

using namespace vek::test;

// Feeds library calls with NaN, infinities, bad counts or empty images and compares the text that
// fatalOf gives back with the exact message expected; an empty text means that the call ran
// through. Small builders make the finite and the spoilt inputs, and Holder owners free what each
// call returns. The tests walk tables of named calls, so a new operator is covered by adding a
// row. The inputs are rebuilt for nearly all calls, since some of the operators work in place. The
// spoilt sample sits at voxel 7, which is (1, 1) on the 6 x 5 grid, inside the left half and off
// the border.
constexpr int kX = 6, kY = 5, kBands = 3, kVoxel = 7, kBand = 1;
// The sign matters here: this NaN is expected to print as "nan" in the messages compared below,
// where one with its sign bit set could print as "-nan".
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using IGraphH = Holder<vekIGraph, vekDestroyIGraph>;
using ForestH = Holder<vekDynamicForest, vekDestroyDynamicForest>;
using MaxflowH = Holder<vekMaxflowGraph, vekDestroyMaxflowGraph>;
using SeedsH = Holder<vekLabeledSet, vekDestroyLabeledSet>;
using SetH = Holder<vekSet, vekDestroySet>;
using DoublesH = Holder<vekDoubleMatrix, vekDestroyDoubleMatrix>;
using MatrixH = Holder<vekMatrix, vekDestroyMatrix>;
using ParamsH = Holder<vekITSELFParameters, vekDestroyITSELFParameters>;
using OptionsH = Holder<vekISFOptions, vekDestroyISFOptions>;
using SaliencyH = Holder<vekSaliencyArray, vekDestroySaliencyArray>;
using SalGraphH = Holder<vekSaliencyGraph, vekDestroySaliencyGraph>;
using DataSetH = Holder<vekDataSet, vekDestroyDataSet>;
using KernelH = Holder<vekKernel, vekDestroyKernel>;
using MKernelH = Holder<vekMKernel, vekDestroyMKernel>;
using HessianKH = Holder<vekHessianKernel, vekDestroyHessianKernel>;
using HessianIH = Holder<vekHessianImage, vekDestroyHessianImage>;
using FImageH = Holder<vekFImage, vekDestroyFImage>;
using DTForestH = Holder<vekDTForest, vekDestroyDTForest>;
using SmoothBorderH = Holder<vekSmoothBorder, vekDestroySmoothBorder>;
using SuperpixelGraphH = Holder<vekSuperpixelIGraph, vekDestroySuperpixelIGraph>;

// Three bands of distinct values in [0, 1) over 6 x 5 pixels.
vekMImage *clean() { return noiseMImage(kX, kY, 1, kBands, 5, 256.0f); }

// The same with `value` at band 1 of voxel 7.
vekMImage *poisoned(float value = kNaN) {
    // The noise has a fixed seed, so two calls of clean() hold the same numbers and an image from
    // here differs from a clean one in a single sample. That is what lets the filter test compare
    // the two results voxel by voxel.
    vekMImage *m = clean();
    m->val[kVoxel][kBand] = value;
    return m;
}

// Builds the whole expected message, so a comparison checks the name, the voxel and the band at
// once. With the defaults and "vekDISF" it gives "vekDISF: Voxel 7 has a non-finite value in band
// 1". Both numbers count from 0.
std::string refusal(const std::string &fn, long voxel = kVoxel, long band = kBand) {
    return fn + ": Voxel " + std::to_string(voxel) + " has a non-finite value in band " + std::to_string(band);
}

// Integer images of the domain: everything 1, a ramp (orientations, object maps, saliency, labels).
vekImage *ones() { return vekSelectImageDomain(kX, kY, 1); }
// Voxel p holds p * scale over 30 voxels: ramp() runs from 0 to 29, ramp(2) to 58 and ramp(8) to
// 232. The caller owns the image.
vekImage *ramp(int scale = 1) {
    vekImage *img = vekCreateImage(kX, kY, 1);
    for (int p = 0; p < img->n; p++) img->val[p] = p * scale;
    return img;
}
// Two superpixels, left and right halves, labelled 1 and 2.
vekImage *halves() {
    // The column p % 6 decides the label: voxel 8 is in column 2 and gets 1, voxel 9 is in column
    // 3 and gets 2. The spoilt voxel 7, in column 1, therefore belongs to superpixel 1.
    vekImage *img = vekCreateImage(kX, kY, 1);
    for (int p = 0; p < img->n; p++) img->val[p] = p % kX < kX / 2 ? 1 : 2;
    return img;
}
// An object seed at voxel 0 and a background seed at the last voxel.
vekLabeledSet *twoSeeds() {
    // The list must start as null, because each insertion updates the head through its address.
    // The caller receives the finished head and has to give it to a SeedsH.
    vekLabeledSet *S = nullptr;
    vekInsertLabeledSet(&S, 0, 1);
    vekInsertLabeledSet(&S, kX * kY - 1, 0);
    return S;
}

// GrabCut regions: maybe object (3) on the left half, background (0) on the right.
vekImage *grabRegions() {
    // The split is the one of halves(), by column, with the region codes 3 and 0 in place of the
    // labels 1 and 2.
    vekImage *r = vekCreateImage(kX, kY, 1);
    for (int p = 0; p < r->n; p++) r->val[p] = p % kX < kX / 2 ? 3 : 0;
    return r;
}
// A seed image with the first and the last voxel.
vekImage *seedImage() {
    vekImage *s = vekCreateImage(kX, kY, 1);
    // Only these two voxels, 0 and 29, are written; the others keep what vekCreateImage put there.
    s->val[0] = s->val[kX * kY - 1] = 1;
    return s;
}

// One row of the table: `fn` is the prefix expected in the message and also the key by which the
// finite run looks up an entry. `call` must free whatever it makes, since nothing is handed back.
struct Case {
    std::string fn;
    std::function<void(const vekMImage *)> call;
};

// One call of every checked multiband entry; `m` holds the non-finite value.
std::vector<Case> multibandEntries() {
    // The lambdas below keep the raw pointer `a` and run after this function has returned. Being
    // static, the relation is still alive then; an ordinary local would leave them with a dangling
    // pointer.
    static const AdjRelHolder A(vekCircular(1.0f));
    const vekAdjRel *a = A.get();
    std::vector<Case> c;
    // Captures `c` by reference, which is sound because `add` is used only while the list is being
    // filled, before it is returned.
    const auto add = [&c](const char *fn, std::function<void(const vekMImage *)> call) { c.push_back({fn, call}); };
    // Integer conversions and normalisations by global statistics.
    add("vekMImageToImage", [](const vekMImage *m) { ImageHolder r(vekMImageToImage(m, 255, kBand)); });
    // The directory is not meant to exist. The expected message speaks of the voxel, so the values
    // have to be looked at before a file is opened; an error about the path would fail the
    // comparison.
    add("vekWriteMImageBands", [](const vekMImage *m) { vekWriteMImageBands(m, "/nonexistent/bands"); });
    add("vekMConvertColorSpace", [](const vekMImage *m) { MImageHolder r(vekMConvertColorSpace(m, RGB_CSPACE, LAB_CSPACE)); });
    add("vekMImageCentralize", [](const vekMImage *m) { MImageHolder r(vekMImageCentralize(m)); });
    // Rescaling changes its argument, while the table hands out a const image. The call therefore
    // works on a copy, which carries the same non-finite value along.
    add("vekRescaleMImage", [](const vekMImage *m) {
        MImageHolder copy(vekCopyMImage(m));
        vekRescaleMImage(copy.get(), false);
    });
    // The two matrices are given a size but no contents. That is enough here, because the call is
    // expected to stop on the image, and this entry is not among those run again on the finite
    // image.
    add("vekKernelTransformMImage", [](const vekMImage *m) {
        DoublesH train(vekCreateDoubleMatrix(kBands, 2));
        DoublesH omega(vekCreateDoubleMatrix(2, 1));
        MImageHolder r(vekKernelTransformMImage(m, train.get(), omega.get(), vekKernelLinear, 0.0, 0.0, 1.0f));
    });
    // The sets are grown through the raw heads `o` and `b`, because insertion needs the address of
    // the head and Holder does not give out its own. reset() then passes the ownership on. The
    // object set holds the spoilt voxel 7 besides voxel 2; the background set holds voxel 20.
    add("vekBinarySetsNCA", [](const vekMImage *m) {
        SetH obj(nullptr), bkg(nullptr);
        vekSet *o = nullptr, *b = nullptr;
        vekInsertSet(&o, 2);
        vekInsertSet(&o, kVoxel);
        vekInsertSet(&b, 20);
        obj.reset(o);
        bkg.reset(b);
        MImageHolder r(vekBinarySetsNCA(m, obj.get(), bkg.get(), 2, 2, 0.01));
    });
    // Gradients, basins, probabilities and the samplers built on them.
    add("vekMImageBasins", [a](const vekMImage *m) { ImageHolder r(vekMImageBasins(m, a)); });
    add("vekMImageGradient", [a](const vekMImage *m) { ImageHolder r(vekMImageGradient(m, a, 255)); });
    add("vekBorderProbImage", [](const vekMImage *m) { ImageHolder r(vekBorderProbImage(m)); });
    add("vekRegionProbImage", [](const vekMImage *m) { ImageHolder r(vekRegionProbImage(m)); });
    // The mask is a temporary, which C++ keeps until the end of the full expression, so it is
    // freed only after the sampler has returned. The same idiom is used for masks, labels and
    // seeds throughout these tables.
    add("vekGridSampling", [](const vekMImage *m) { ImageHolder r(vekGridSampling(m, ImageHolder(ones()).get(), 4)); });
    add("vekSelectNonBorderVoxels",
        [](const vekMImage *m) { ImageHolder r(vekSelectNonBorderVoxels(m, ImageHolder(ones()).get(), 4)); });
    add("vekAltMixedSampling", [](const vekMImage *m) { ImageHolder r(vekAltMixedSampling(m, ImageHolder(ones()).get(), 4)); });
    add("vekAltMixedSamplingSecondStage",
        [](const vekMImage *m) { ImageHolder r(vekAltMixedSamplingSecondStage(m, ImageHolder(ones()).get(), 4)); });
    // Bilateral grid of bands scaled by their range, and the views of spectra.
    add("vekFastMBilateralFilter2D", [](const vekMImage *m) { MImageHolder r(vekFastMBilateralFilter2D(m, 2, 0.2f)); });
    add("vekViewMagnitude", [](const vekMImage *m) { ImageHolder r(vekViewMagnitude(m)); });
    add("vekViewLogMagnitude", [](const vekMImage *m) { ImageHolder r(vekViewLogMagnitude(m)); });
    add("vekViewPhase", [](const vekMImage *m) { ImageHolder r(vekViewPhase(m)); });
    // The ramp gives the second argument the same 6 x 5 size as the image, so the two domains
    // agree.
    add("vekFFTMImageToImage", [](const vekMImage *m) { ImageHolder r(vekFFTMImageToImage(m, ImageHolder(ramp()).get())); });
    // Image graphs, superpixels and dynamic trees.
    add("vekMImageToIGraph", [](const vekMImage *m) { IGraphH g(vekMImageToIGraph(m, nullptr)); });
    add("vekCompleteIGraph", [](const vekMImage *m) { IGraphH g(vekCompleteIGraph(m, nullptr)); });
    add("vekImplicitIGraph", [a](const vekMImage *m) { IGraphH g(vekImplicitIGraph(m, nullptr, a)); });
    add("vekExplicitIGraph", [a](const vekMImage *m) { IGraphH g(vekExplicitIGraph(m, nullptr, nullptr, a)); });
    add("vekKnnIGraph", [](const vekMImage *m) { IGraphH g(vekKnnIGraph(m, nullptr, 3)); });
    // This entry brings its own relation instead of the shared one, with radius 1.5 rather than 1.
    // It lives inside the lambda and is declared before the graph, so it is destroyed after it.
    add("vekSpatialKnnIGraph", [](const vekMImage *m) {
        AdjRelHolder B(vekCircular(1.5f));
        IGraphH g(vekSpatialKnnIGraph(m, ImageHolder(ones()).get(), B.get(), 2));
    });
    add("vekSpatialIGraph", [](const vekMImage *m) {
        AdjRelHolder B(vekCircular(1.5f));
        IGraphH g(vekSpatialIGraph(m, ImageHolder(ones()).get(), B.get(), 1.0f));
    });
    add("vekSuperpixelSegmentationByIDT", [a](const vekMImage *m) { IGraphH g(vekSuperpixelSegmentationByIDT(m, nullptr, a, 3, 2)); });
    // The options are valid, with 4 superpixels, and the first image is null, so the features in
    // `m` are the only pixel data that the call receives. The message must bear this function's
    // name, not that of a sampler it may use.
    add("vekSuperpixelSegmentationByISF", [](const vekMImage *m) {
        OptionsH o(vekInitISFOptions(4, 2, 0, 0.0f, VEK_ISF_GRID_SAMPLING, VEK_ISF_ADD_ROOT_PATHCOST, VEK_ISF_MEDOID_SEEDRECOMP));
        ImageHolder r(vekSuperpixelSegmentationByISF(nullptr, m, o.get()));
    });
    add("vekSelectSuperpixelCenters", [](const vekMImage *m) { ImageHolder r(vekSelectSuperpixelCenters(m, ImageHolder(halves()).get())); });
    add("vekComputeSuperpixelFeaturesByMImageMean",
        [](const vekMImage *m) { MatrixH r(vekComputeSuperpixelFeaturesByMImageMean(m, ImageHolder(halves()).get())); });
    // The function takes a non-const image. Casting the const away is legal because the images
    // come from clean() and poisoned(), which make them non-const. The forest is declared after
    // its relation and so is destroyed before it.
    add("vekCreateDynamicForest", [](const vekMImage *m) {
        AdjRelHolder B(vekCircular(1.0f));
        ForestH F(vekCreateDynamicForest(const_cast<vekMImage *>(m), B.get()));
    });
    // One lambda serves the two variants, which take the same arguments. `root` must be captured
    // by value, since the calls are made long after this loop has ended.
    for (const bool root : {true, false}) {
        add(root ? "vekDynamicTreesRoot" : "vekDynamicTreesObject", [root](const vekMImage *m) {
            AdjRelHolder B(vekCircular(1.0f));
            SeedsH S(twoSeeds());
            auto *mm = const_cast<vekMImage *>(m);
            ImageHolder r(root ? vekDynamicTreesRoot(mm, S.get(), B.get()) : vekDynamicTreesObject(mm, S.get(), B.get()));
        });
    }
    add("vekDynamicSetObjectPolicy",
        [a](const vekMImage *m) { ImageHolder r(vekDynamicSetObjectPolicy(m, a, SeedsH(twoSeeds()).get(), true)); });
    // The object map is null and its weight is 0, so the bands of `m` are the only image values
    // passed in.
    add("vekDynTreeRoot",
        [a](const vekMImage *m) { ImageHolder r(vekDynTreeRoot(m, a, SeedsH(twoSeeds()).get(), 0, 0.0f, nullptr, 0.0f)); });
    // Superpixels, delineation and saliency.
    add("vekDISF", [a](const vekMImage *m) { ImageHolder r(vekDISF(m, a, 8, 2, nullptr)); });
    add("vekWaterCut", [a](const vekMImage *m) { ImageHolder r(vekWaterCut(m, a, SeedsH(twoSeeds()).get(), nullptr)); });
    add("vekOrientedColorWaterCut", [](const vekMImage *m) {
        ImageHolder r(vekOrientedColorWaterCut(m, ImageHolder(ramp()).get(), nullptr, 0.5f, SeedsH(twoSeeds()).get()));
    });
    // The seeds come before the 0.5 here, while vekOrientedColorWaterCut above takes them after
    // it. Keep the two orders apart when copying a row.
    add("vekEnhancedWaterCut", [](const vekMImage *m) {
        ImageHolder r(vekEnhancedWaterCut(m, ImageHolder(ramp()).get(), nullptr, SeedsH(twoSeeds()).get(), 0.5f));
    });
    add("vekMEnhanceObject", [](const vekMImage *m) { ImageHolder r(vekMEnhanceObject(m, SeedsH(twoSeeds()).get(), 1)); });
    add("vekMEnhanceEdges", [a](const vekMImage *m) { ImageHolder r(vekMEnhanceEdges(m, a, SeedsH(twoSeeds()).get(), 0.5f)); });
    // The search goes from the first voxel to the last. `pathval` and `pred` are buffers of the
    // image's size that the caller supplies and frees; the path itself comes back as a set with
    // its own owner.
    add("vekFindOptPath", [](const vekMImage *m) {
        FImageHolder pathval(vekCreateFImage(kX, kY, 1));
        ImageHolder pred(vekCreateImage(kX, kY, 1));
        SetH path(vekFindOptPath(m, 0, kX * kY - 1, 1.0f, pathval.get(), pred.get()));
    });
    // The two probability maps are constant at 0.5, hence finite, so a refusal can only be due to
    // the multiband image. The float image test covers the opposite case, a finite `m` with a
    // spoilt map.
    add("vekFindOptPathWithProb", [](const vekMImage *m) {
        FImageHolder obj(vekCreateConstantFImage(kX, kY, 1, 0.5f)), bkg(vekCreateConstantFImage(kX, kY, 1, 0.5f));
        FImageHolder pathval(vekCreateFImage(kX, kY, 1));
        ImageHolder pred(vekCreateImage(kX, kY, 1));
        SetH path(vekFindOptPathWithProb(m, obj.get(), bkg.get(), 0, kX * kY - 1, 1.0f, 1.0f, pathval.get(), pred.get()));
    });
    add("vekMaxflowGraphFromMImage", [](const vekMImage *m) { MaxflowH g(vekMaxflowGraphFromMImage(m, SeedsH(twoSeeds()).get(), 1)); });
    add("vekMaxflowGraphFromMImageProb", [](const vekMImage *m) {
        FImageHolder fg(vekCreateConstantFImage(kX, kY, 1, 0.5f)), bg(vekCreateConstantFImage(kX, kY, 1, 0.5f));
        MaxflowH g(vekMaxflowGraphFromMImageProb(m, ImageHolder(ones()).get(), fg.get(), bg.get(), 1.0));
    });
    add("vekMaxflowGraphWithObjmap", [](const vekMImage *m) {
        MaxflowH g(vekMaxflowGraphWithObjmap(m, ImageHolder(ramp()).get(), SeedsH(twoSeeds()).get(), 0.5f, 1));
    });
    // The result is a plain value, so there is nothing to own and it is dropped.
    add("vekGraphCutBeta", [](const vekMImage *m) { vekGraphCutBeta(m); });
    // The seeds are given as two images instead of a labelled set: voxel 0 is marked in the first
    // and voxel 29 in the second, the same places that twoSeeds() uses.
    add("vekDynamicTrees", [](const vekMImage *m) {
        ImageHolder in(vekCreateImage(kX, kY, 1)), out(vekCreateImage(kX, kY, 1));
        in->val[0] = 1;
        out->val[kX * kY - 1] = 1;
        ImageHolder r(vekDynamicTrees(m, in.get(), out.get()));
    });
    // The set holds labels, not voxels: 1 selects the left half of halves(), the one that contains
    // the spoilt voxel.
    add("vekDelineateEggComp", [](const vekMImage *m) {
        SetH selected(nullptr);
        vekSet *s = nullptr;
        vekInsertSet(&s, 1);
        selected.reset(s);
        ImageHolder r(vekDelineateEggComp(ImageHolder(halves()).get(), selected.get(), m, 1.0f, 1.0f));
    });
    // ramp(8) spreads the second image over 0 to 232, where a plain ramp would stop at 29.
    add("vekSMansoniDelineation", [](const vekMImage *m) {
        ImageHolder r(vekSMansoniDelineation(m, ImageHolder(ramp(8)).get(), 0, 1, 100, 1.0f, 1.0f));
    });
    add("vekSMansoniDelineationADMRDT", [](const vekMImage *m) {
        FImageHolder r(vekSMansoniDelineationADMRDT(m, ImageHolder(ramp(8)).get(), 0, 1, 100, 1.0f, 1.0f, 1, 0.5f));
    });
    // The two functions take the same four inputs, but vekSESS wants the parameters before the
    // multiband image and vekITSELF after it. That is why the branches cannot share one argument
    // list.
    for (const bool sess : {true, false}) {
        add(sess ? "vekSESS" : "vekITSELF", [sess](const vekMImage *m) {
            ParamsH params(vekInitializeITSELFParametersByDefault());
            ImageHolder image(ramp()), saliency(ramp(8));
            ImageHolder r(sess ? vekSESS(image.get(), saliency.get(), params.get(), m)
                               : vekITSELF(image.get(), saliency.get(), m, params.get()));
        });
    }
    add("vekNormalizeByBand", [](const vekMImage *m) { MImageHolder r(vekNormalizeByBand(m)); });
    // `ngroups` receives a count through its address. It is needed for the call and not read
    // afterwards.
    add("computeQuantizedDatasetKMeans", [](const vekMImage *m) {
        int ngroups = 0;
        DataSetH Z(computeQuantizedDatasetKMeans(m, 2, &ngroups, 2, 0.1f));
    });
    add("vekWriteLabAsRGB", [](const vekMImage *m) { vekWriteLabAsRGB(m, "/nonexistent/lab.png"); });
    add("vekFocusPrior", [](const vekMImage *m) { SaliencyH s(vekFocusPrior(ImageHolder(halves()).get(), m, 0.5f)); });
    add("vekFocusXRayPrior",
        [](const vekMImage *m) { SaliencyH s(vekFocusXRayPrior(ImageHolder(halves()).get(), m, 0.5f, 1.0f)); });
    add("vekForegroundFeatureDistanceSaliencyPrior", [](const vekMImage *m) {
        SaliencyH s(vekForegroundFeatureDistanceSaliencyPrior(ImageHolder(halves()).get(), ImageHolder(ramp(8)).get(), m, 0.5f));
    });
    // The graph starts as null, so the call has to create it rather than update one. The colour
    // image is finite and only the features `m` are spoilt, which ties the refusal to the
    // features. The owner is made after the call because `g` is written through its address.
    add("vekCreateOrUpdateSaliencyGraph", [](const vekMImage *m) {
        vekSaliencyGraph *g = nullptr;
        MImageHolder colour(clean());
        vekCreateOrUpdateSaliencyGraph(&g, colour.get(), ImageHolder(halves()).get(), m, 1.0f);
        SalGraphH owner(g);
    });
    return c;
}

} // namespace

// Each pairing of a value and an entry gets a newly spoilt image, so a call that changes its input
// cannot affect the next one. The name in the message is compared too: a check left to an inner
// function would report that function's name and fail.
TEST(NonFiniteImages, EveryCheckedMultibandEntryRefusesThemUnderItsOwnName) {
    for (const float value : {kNaN, kInf, -kInf}) {
        for (const Case &c : multibandEntries()) {
            MImageHolder m(poisoned(value));
            EXPECT_EQ(fatalOf([&] { c.call(m.get()); }), refusal(c.fn)) << c.fn << " " << value;
        }
    }
    // The same entries run on the finite image (the checks pass it on untouched).
    for (const std::string fn : {"vekMImageCentralize", "vekMImageGradient", "vekBorderProbImage", "vekDISF", "vekImplicitIGraph"}) {
        // Looks the entry up by name and runs it on a finite image, where an empty message means
        // that it went through. The names in the list must match `fn` letter by letter, because a
        // name that matches no entry runs nothing.
        for (const Case &c : multibandEntries()) {
            if (c.fn != fn) continue;
            MImageHolder m(clean());
            EXPECT_EQ(fatalOf([&] { c.call(m.get()); }), "") << fn;
        }
    }
}

// Covers the inputs that have one value per voxel, whose message therefore ends after the voxel
// and names no band. The ramp is spoilt with minus infinity at voxel 7 and reused by the calls
// below.
TEST(NonFiniteImages, FloatImagesAndRawValuesAreRefusedNamingTheVoxel) {
    FImageHolder f(rampFImage(kX, kY, 1));
    f->val[kVoxel] = -kInf;
    const std::string voxel = ": Voxel 7 has a non-finite value";
    EXPECT_EQ(fatalOf([&] { ImageHolder r(vekFImageToImage(f.get(), 255)); }), "vekFImageToImage" + voxel);
    EXPECT_EQ(fatalOf([&] { ImageHolder r(vekAttCoefToHU(f.get(), 0.2)); }), "vekAttCoefToHU" + voxel);
    MImageHolder m(clean());
    FImageHolder half(vekCreateConstantFImage(kX, kY, 1, 0.5f));
    // The image and the first map are finite and the spoilt ramp comes last. The lack of a band in
    // the expected text shows that the float map was refused, not the multiband image.
    EXPECT_EQ(fatalOf([&] { MaxflowH g(vekMaxflowGraphFromMImageProb(m.get(), ImageHolder(ones()).get(), half.get(), f.get(), 1.0)); }),
              "vekMaxflowGraphFromMImageProb" + voxel);
    FImageHolder pathval(vekCreateFImage(kX, kY, 1));
    ImageHolder pred(vekCreateImage(kX, kY, 1));
    // Here too the spoilt ramp is the second of the two maps, so a check that looked at the first
    // map alone would let it through.
    EXPECT_EQ(fatalOf([&] {
                  SetH path(vekFindOptPathWithProb(m.get(), half.get(), f.get(), 0, 5, 1.0f, 1.0f, pathval.get(), pred.get()));
              }),
              "vekFindOptPathWithProb" + voxel);
    // A bare array has no voxels, so the message counts values from 0: the NaN is the fourth
    // element, Value 3.
    const float values[] = {1.0f, 2.0f, 3.0f, kNaN, 5.0f};
    EXPECT_EQ(fatalOf([&] { vekNormalizedShannonEntropy(values, 5); }),
              "vekNormalizedShannonEntropy: Value 3 is not a finite number");
    // The conversion still maps a finite image as before.
    f->val[kVoxel] = 3.5f;
    // Voxel 7 gets back its ramp value, 7 * 0.5 = 3.5, so the image runs from 0 to 14.5. Scaling
    // to a maximum of 29 doubles each value: 14.5 becomes 29 and 0 stays 0, which are the two ends
    // checked.
    ImageHolder r(vekFImageToImage(f.get(), 29));
    EXPECT_EQ(r->val[kX * kY - 1], 29);
    EXPECT_EQ(r->val[0], 0);
}

// The first non-finite value in storage order is named; a conversion of one band reads that band
// alone; the extremes of the finite floats are numbers.
TEST(NonFiniteImages, TheFirstNonFiniteValueIsNamed) {
    // The places are the first sample, the last sample and two in between. With three bands,
    // sample (voxel, band) is stored at voxel * 3 + band, which gives 0, 89, 22 and 38. The last
    // row also tries a NaN with its sign flipped.
    struct Where {
        int voxel, band;
        float value;
    } const cases[] = {{0, 0, kInf}, {kX * kY - 1, kBands - 1, -kInf}, {kVoxel, kBand, kNaN}, {12, 2, -kNaN}};
    for (const Where &w : cases) {
        MImageHolder m(clean());
        m->val[w.voxel][w.band] = w.value;
        // The extra NaN is stored at 29 * 3 + 0 = 87. For the case at the last voxel, whose value
        // is at 89, it would come first and rightly be the one named, so that case goes without
        // it.
        if (w.voxel != kX * kY - 1) m->val[kX * kY - 1][0] = kNaN; // a later one is not reported first
        EXPECT_EQ(fatalOf([&] { MImageHolder r(vekMImageCentralize(m.get())); }),
                  refusal("vekMImageCentralize", w.voxel, w.band));
    }
    // Large images are screened in blocks: a value at the end of a long run is still found.
    MImageHolder big(vekCreateMImage(300, 40, 1, 3));
    // The image has 12000 voxels of 3 bands, 36000 values, and this is the last of them, at index
    // 35999. Since 36000 is not a multiple of 4096, it also lies in a final block that is only
    // partly filled.
    big->val[300 * 40 - 1][2] = kInf;
    EXPECT_EQ(fatalOf([&] { MImageHolder r(vekMImageCentralize(big.get())); }), refusal("vekMImageCentralize", 300 * 40 - 1, 2));
    // Puts the value back to a finite one so that the next check has a single non-finite sample in
    // the image.
    big->val[300 * 40 - 1][2] = 0.0f;
    // 4096 / 3 is 1365 and 4096 % 3 is 1, and 1365 * 3 + 1 = 4096 again: the division turns an
    // index in storage order into a voxel and a band. An off-by-one where the blocks meet would
    // miss this value or misname it.
    big->val[4096 / 3][4096 % 3] = kNaN; // the first value of the second block
    EXPECT_EQ(fatalOf([&] { MImageHolder r(vekMImageCentralize(big.get())); }), refusal("vekMImageCentralize", 4096 / 3, 4096 % 3));

    // A run long enough for a team: the first non-finite value is found whatever the thread count,
    // also when a later block holds one too.
    std::vector<float> run(9L << 20, 1.0f);
    // The run has 9 * 2^20 = 9437184 values. The later of the two places is far enough from the
    // first for another thread to reach it sooner, so the answer must be the smallest index found
    // and not the first one reported.
    run[7654321] = -kInf;
    run[5000001] = kNaN;
    // omp_set_num_threads changes the setting for the parallel regions that follow, so the old
    // value is kept and put back after the loop; otherwise later tests would run with 4 threads.
    const int saved = omp_get_max_threads();
    for (const int threads : {1, 4}) {
        omp_set_num_threads(threads);
        EXPECT_EQ(vek::detail::firstNonFiniteIndex(run.data(), static_cast<long>(run.size())), 5000001) << threads;
        // A length of 5000001 covers the indices 0 to 5000000 and stops just before the NaN. The
        // result must be -1, which also shows that nothing past the given length counts.
        EXPECT_EQ(vek::detail::firstNonFiniteIndex(run.data(), 5000001), -1) << threads;
    }
    omp_set_num_threads(saved);

    MImageHolder m(poisoned());
    // The NaN is in band 1 and the conversion is asked for band 0, so it has to succeed. The table
    // above asks for band 1 and expects a refusal.
    EXPECT_EQ(fatalOf([&] { ImageHolder r(vekMImageToImage(m.get(), 255, 0)); }), "");
    // Overwrites the NaN, so the image is finite again but holds the extremes of the type. A check
    // that multiplied values could go wrong here: the square of the largest float overflows to
    // infinity although the float itself is a number.
    m->val[kVoxel][kBand] = std::numeric_limits<float>::max();
    m->val[3][0] = -std::numeric_limits<float>::max();
    m->val[4][2] = std::numeric_limits<float>::denorm_min();
    EXPECT_EQ(fatalOf([&] { MImageHolder r(vekMImageCentralize(m.get())); }), "");
}

// Local linear filters, convolutions and pooling are not refused: the non-finite value reaches only
// the outputs whose window holds it, and every other output is the finite image's. The weighted
// sums carry the NaN; pooling takes the largest (smallest) number of a window, passing over a NaN
// as IEEE maxNum (minNum) does: the result is that of the image with -inf (+inf) in its place.
TEST(NonFiniteImages, LocalFiltersCarryIEEEArithmetic) {
    const AdjRelHolder A(vekCircular(1.0f));
    // The matrix has room for two kernels with one weight per band and displacement. The weights
    // start at 0.25 and rise by 0.01, so no two are meant to be alike and none is 0.
    MatrixH kernels(vekCreateMatrix(2, kBands * A->n));
    for (long i = 0; i < kernels->n; i++) kernels->val[i] = 0.25f + 0.01f * static_cast<float>(i);
    // Six weights that turn three bands into two. In IEEE arithmetic 0 times NaN is still NaN, so
    // even the zero weight does not hide a NaN.
    const double L[] = {0.5, 0.25, 0.25, 1.0, -1.0, 0.0};
    // A filter under test. `passedOverAs` also picks the check made below: 0 asks for a NaN in the
    // output, and another value is the number that the NaN must be equivalent to.
    struct Filter {
        const char *fn;
        std::function<vekMImage *(const vekMImage *)> apply;
        float passedOverAs; // 0: the NaN is carried
    } const filters[] = {
        {"vekMGaussianFilter", [](const vekMImage *m) { return vekMGaussianFilter(m, 1.0f, 1.0f); }, 0.0f},
        {"vekMConvolution", [&](const vekMImage *m) { return vekMConvolution(m, A.get(), kernels.get(), 1); }, 0.0f},
        {"vekTransformMImage", [&](const vekMImage *m) { return vekTransformMImage(m, L, 2, kBands); }, 0.0f},
        {"vekMMaxPooling", [](const vekMImage *m) { return vekMMaxPooling(m, 1.0f, 1); }, -kInf},
        {"vekMMinPooling", [](const vekMImage *m) { return vekMMinPooling(m, 1.0f, 1); }, kInf},
    };
    for (const Filter &f : filters) {
        // Both images are filtered in the same way, and they differ in one sample only. A
        // difference between the outputs therefore comes from that sample.
        MImageHolder bad(poisoned()), good(clean());
        MImageHolder rb(f.apply(bad.get())), rg(f.apply(good.get()));
        // These are ASSERTs because the loops below index both results by the sizes of `rb`; going
        // on after a mismatch could read outside `rg`.
        ASSERT_EQ(rb->n, rg->n) << f.fn;
        ASSERT_EQ(rb->m, rg->m) << f.fn;
        const vekVoxel u = vekMGetVoxelCoord(bad.get(), kVoxel);
        for (unsigned long p = 0; p < rb->n; p++) {
            const vekVoxel v = vekMGetVoxelCoord(rb.get(), static_cast<int>(p));
            // Leaves out the voxels whose window can hold voxel 7, at (1, 1): itself and its four
            // neighbours 1, 6, 8 and 13. Voxel 14, at (2, 2), has distance 2 and must already
            // agree. The limit of 1 goes with the radius 1 of the filters in the table and has to
            // grow with it.
            if (std::abs(v.x - u.x) + std::abs(v.y - u.y) <= 1) continue;
            // Exact equality is right for these floats: the same operations are applied to the
            // same inputs, so even the rounding must agree.
            for (unsigned long b = 0; b < rb->m; b++) EXPECT_EQ(rb->val[p][b], rg->val[p][b]) << f.fn << " voxel " << p;
        }
        // One NaN among the output bands is enough. A filter that treats the bands separately
        // spoils only band 1 and leaves the others finite.
        if (f.passedOverAs == 0.0f) {
            bool nan = false;
            for (unsigned long b = 0; b < rb->m; b++) nan = nan || std::isnan(rb->val[kVoxel][b]);
            EXPECT_TRUE(nan) << f.fn;
        } else {
            // For the maximum, minus infinity loses against the numbers in the window, just as a
            // NaN that is passed over does; for the minimum, plus infinity plays that part. The
            // vectors can be compared whole only if no NaN is left in them, since a NaN is unequal
            // even to itself.
            MImageHolder stand(poisoned(f.passedOverAs));
            MImageHolder rs(f.apply(stand.get()));
            EXPECT_EQ(valuesOf(rb.get()), valuesOf(rs.get())) << f.fn;
        }
    }
    // A float image filtered by a kernel: the same.
    FImageHolder fi(rampFImage(kX, kY, 1));
    // The voxel at (1, 1) must turn into NaN, while the last voxel, at (5, 4), lies outside the
    // reach of a kernel of radius 1 and must stay a number.
    fi->val[kVoxel] = kNaN;
    KernelH K(vekGaussianKernel2D(1.0f, 1.0f));
    FImageHolder out(vekFLinearFilter(fi.get(), K.get()));
    EXPECT_TRUE(std::isnan(out->val[kVoxel]));
    EXPECT_FALSE(std::isnan(out->val[kX * kY - 1]));
}

// Real-valued parameters that must be numbers: NaN and both infinities are refused naming the
// parameter, and the deviations of the Gaussians (a 0/0 at the origin otherwise) must be positive.
TEST(RefusedArguments, NonFiniteDeviationsAndBoundsNameTheParameter) {
    const AdjRelHolder A(vekCircular(1.0f));
    const vekAdjRel *a = A.get();
    // One parameter of one function. `call` puts the tested value in that place and ordinary
    // numbers in the others, so a refusal can only concern `what`. A function with several
    // parameters has several rows.
    struct Param {
        const char *fn, *what;
        std::function<void(float)> call;
        bool positive; // 0 and below refused too
    } const params[] = {
        {"vekGaussianKernel", "Standard deviation", [](float v) { KernelH K(vekGaussianKernel(2.0f, v)); }, true},
        {"vekGaussianKernel2D", "Standard deviation", [](float v) { KernelH K(vekGaussianKernel2D(3.0f, v)); }, true},
        {"vekGaussianMKernel2D", "Standard deviation", [](float v) { MKernelH K(vekGaussianMKernel2D(2.0f, v, 2)); }, true},
        {"vekGaussianHessianKernels", "Standard deviation", [](float v) { HessianKH K(vekGaussianHessianKernels(2.0f, v)); }, true},
        {"vekHessianImageByGaussian", "Standard deviation",
         [](float v) { HessianIH H(vekHessianImageByGaussian(ImageHolder(ramp()).get(), 2.0f, v)); }, true},
        {"vekDoGKernel", "Standard deviation sigma1", [](float v) { KernelH K(vekDoGKernel(v, 1.0f)); }, true},
        {"vekDoGKernel2D", "Standard deviation sigma2", [](float v) { KernelH K(vekDoGKernel2D(1.0f, v)); }, true},
        {"vekMGaussianFilter", "Standard deviation",
         [](float v) { MImageHolder r(vekMGaussianFilter(MImageHolder(clean()).get(), 1.5f, v)); }, true},
        {"vekSmoothImage", "Sigma", [a](float v) { ImageHolder r(vekSmoothImage(ImageHolder(ramp()).get(), a, v)); }, false},
        {"vekSmoothImageInRegion", "Sigma",
         [a](float v) { ImageHolder r(vekSmoothImageInRegion(ImageHolder(ramp()).get(), ImageHolder(ones()).get(), a, v)); },
         false},
        {"vekFastBilateralFilter2D", "Range sigma",
         [](float v) { ImageHolder r(vekFastBilateralFilter2D(ImageHolder(ramp()).get(), 2, v)); }, false},
        {"vekFastMBilateralFilter2D", "Range sigma",
         [](float v) { MImageHolder r(vekFastMBilateralFilter2D(MImageHolder(clean()).get(), 2, v)); }, false},
        {"vekCreateGaussian", "Standard deviation",
         [](float v) { ImageHolder r(vekCreateGaussian(kX, kY, 1, vekVoxel{2, 2, 0, 0}, v, 255)); }, false},
        {"vekFindOptPath", "Sigma",
         [](float v) {
             // The path search needs its two buffers here as well, even though it is expected to
             // stop before using them: the last call of the loop passes 1.5 and runs to the end.
             FImageHolder pathval(vekCreateFImage(kX, kY, 1));
             ImageHolder pred(vekCreateImage(kX, kY, 1));
             SetH path(vekFindOptPath(MImageHolder(clean()).get(), 0, 5, v, pathval.get(), pred.get()));
         },
         false},
        {"vekLinearStretch", "Bound f1", [](float v) { ImageHolder r(vekLinearStretch(ImageHolder(ramp()).get(), v, 10, 0, 255)); }, false},
        {"vekLinearStretch", "Bound g2", [](float v) { ImageHolder r(vekLinearStretch(ImageHolder(ramp()).get(), 0, 10, 0, v)); }, false},
        {"vekFLinearStretch", "Bound f2",
         [](float v) { FImageHolder r(vekFLinearStretch(FImageHolder(rampFImage(kX, kY, 1)).get(), 0, v, 0, 1)); }, false},
        {"vekExponenStretch", "Bound g1", [](float v) { ImageHolder r(vekExponenStretch(ImageHolder(ramp()).get(), 0, 10, v, 255)); }, false},
        {"vekGaussianStretch", "Mean", [](float v) { ImageHolder r(vekGaussianStretch(ImageHolder(ramp()).get(), v, 2.0, 255)); }, false},
        {"vekGaussianStretch", "Standard deviation",
         [](float v) { ImageHolder r(vekGaussianStretch(ImageHolder(ramp()).get(), 3.0, v, 255)); }, false},
        {"vekNormalize", "Maximum value", [](float v) { ImageHolder r(vekNormalize(ImageHolder(ramp()).get(), 0.0, v)); }, false},
        {"vekNormalizeInRegion", "Minimum value",
         [](float v) { ImageHolder r(vekNormalizeInRegion(ImageHolder(ramp()).get(), nullptr, v, 255.0)); }, false},
        {"vekGaussianStandardization", "Factor",
         [](float v) { ImageHolder r(vekGaussianStandardization(ImageHolder(ramp()).get(), 100.0f, v)); }, false},
        {"vekColorQuantization", "Upper bound",
         [](float v) { MImageHolder r(vekColorQuantization(MImageHolder(clean()).get(), 0.0f, v, 4)); }, false},
        {"vekImageToFImageMaxVal", "Maximum value",
         [](float v) { FImageHolder r(vekImageToFImageMaxVal(ImageHolder(ramp()).get(), v)); }, false},
        {"vekAttCoefToHU", "Mean value of water",
         [](float v) { ImageHolder r(vekAttCoefToHU(FImageHolder(rampFImage(kX, kY, 1)).get(), v)); }, false},
    };
    // A row makes four calls, or six when the parameter must be positive. The lambdas build their
    // inputs anew, so the refused calls leave nothing behind for the one that must succeed.
    for (const Param &p : params) {
        // The start of the message, with the space that comes before the value: for the first DoG
        // row it is "vekDoGKernel: Standard deviation sigma1 ".
        const std::string head = std::string(p.fn) + ": " + p.what + " ";
        EXPECT_EQ(fatalOf([&] { p.call(kNaN); }), head + "nan is not a finite number") << p.fn;
        EXPECT_EQ(fatalOf([&] { p.call(kInf); }), head + "inf is not a finite number") << p.fn;
        EXPECT_EQ(fatalOf([&] { p.call(-kInf); }), head + "-inf is not a finite number") << p.fn;
        if (p.positive) {
            // The value is expected with six decimals, as %f prints it, so 0 reads 0.000000. Zero
            // and negative numbers are finite and get a message of their own, different from the
            // one for NaN.
            EXPECT_EQ(fatalOf([&] { p.call(0.0f); }), head + "0.000000 must be positive") << p.fn;
            EXPECT_EQ(fatalOf([&] { p.call(-1.0f); }), head + "-1.000000 must be positive") << p.fn;
        }
        // The number has to suit the whole table. As one of a pair of bounds, 1.5 keeps the pair
        // in order: it is below the 10 or 255 it is paired with as a lower bound, and above 0 as
        // an upper one.
        EXPECT_EQ(fatalOf([&] { p.call(1.5f); }), "") << p.fn; // a number passes
    }
}

// The weights of the segmentation, superpixel and delineation costs (mixtures of two terms, factors
// and exponents of arc weights and path costs): NaN and both infinities give no cost that orders
// paths or cuts (a GrabCut whose capacities are NaN never ended), and are refused before any work,
// naming the parameter; a number is not.
TEST(RefusedArguments, NonFiniteWeightsOfSegmentationAndSuperpixelsNameTheParameter) {
    const AdjRelHolder A(vekCircular(1.0f));
    const vekAdjRel *a = A.get();
    // Runs either variant on a new graph with the same two seeds, so the rows for Root and Mean
    // differ only in the function called. The rows vary one weight and keep the other at a finite
    // number.
    const auto isf = [a](bool root, double alpha, double beta) {
        MImageHolder m(clean());
        IGraphH g(vekImplicitIGraph(m.get(), nullptr, a));
        ImageHolder seeds(seedImage());
        if (root) {
            vekIGraphISF_Root(g.get(), seeds.get(), alpha, beta, 2);
        } else {
            vekIGraphISF_Mean(g.get(), seeds.get(), alpha, beta, 2);
        }
    };
    // This variant returns a graph of its own, so the input and the result have separate owners.
    // It also takes a third weight, gamma.
    const auto oisf = [a](double alpha, double beta, double gamma) {
        MImageHolder m(clean());
        IGraphH g(vekImplicitIGraph(m.get(), nullptr, a));
        IGraphH r(vekIGraphOISF(g.get(), ImageHolder(seedImage()).get(), alpha, beta, gamma, 2));
    };
    // The graph comes from the two labels of halves(), and the matrix is sized by the three bands
    // and those two superpixels. Its contents do not matter to the check of the weights.
    const auto superpixelFeatures = [](float alpha, float beta) {
        SuperpixelGraphH g(vekInitSuperpixelIGraph(ImageHolder(halves()).get()));
        MatrixH F(vekCreateMatrix(kBands, 2));
        vekSetSuperpixelIGraphFeatures(g.get(), F.get(), vekDistance1, alpha, beta);
    };
    // The resuming engines check their weights first: records are not needed to see them refused.
    const auto resuming = [](double alpha, double beta, double gamma) {
        SeedsH S(vekIGraphISF_Resuming_Root(nullptr, nullptr, nullptr, nullptr, 1, alpha, beta, gamma));
    };
    const auto diffResuming = [](double alpha, double beta, double gamma) {
        vekIGraphDiffISF_Resuming_Root(nullptr, nullptr, nullptr, nullptr, nullptr, false, alpha, beta, gamma);
    };
    const auto labelToForest = [](double alpha, double beta, double gamma) {
        // `nseeds` is filled through its address and not read here. The two null arguments are
        // optional for this test, which looks only at the three weights.
        int nseeds = 0;
        SeedsH S(vekLabelToForestISF_Root(ImageHolder(ramp()).get(), ImageHolder(halves()).get(), 1, &nseeds, nullptr,
                                          nullptr, alpha, beta, gamma));
    };
    const auto relaxedEgg = [](float alpha) {
        // The set selects component 1, the left half. As the insertion needs the address of a
        // plain head, the list is built in `c` first and then handed to the holder.
        SetH comps(nullptr);
        vekSet *c = nullptr;
        vekInsertSet(&c, 1);
        comps.reset(c);
        FImageH r(vekRelaxedDelineateEggComp(ImageHolder(halves()).get(), comps.get(), MImageHolder(clean()).get(), 2,
                                             ImageHolder(ramp()).get(), 0.0f, 1.0f, alpha));
    };
    // The same layout as in the test above but without the `positive` flag: these rows check that
    // the weight is a finite number and say nothing about its sign.
    struct Param {
        const char *fn, *what;
        std::function<void(float)> call;
    } const params[] = {
        {"vekGrabCut", "Beta",
         [](float v) { ImageHolder r(vekGrabCut(MImageHolder(clean()).get(), ImageHolder(grabRegions()).get(), v, 2)); }},
        {"vekMaxflowGraphFromMImageProb", "Beta",
         [](float v) {
             // One constant map serves for both probabilities, and the image is finite too, which
             // leaves Beta as the only value that can be refused.
             FImageH prob(vekCreateConstantFImage(kX, kY, 1, 0.5f));
             MaxflowH g(vekMaxflowGraphFromMImageProb(MImageHolder(clean()).get(), ImageHolder(grabRegions()).get(),
                                                      prob.get(), prob.get(), v));
         }},
        {"vekMaxflowGraphWithObjmap", "Alpha",
         [](float v) {
             // The seeds have a named owner here, while other rows use a temporary. Both last
             // until the call has returned.
             SeedsH S(twoSeeds());
             MaxflowH g(vekMaxflowGraphWithObjmap(MImageHolder(clean()).get(), ImageHolder(ramp()).get(), S.get(), v, 2));
         }},
        {"vekGraphCutWithObjmap", "Alpha",
         [](float v) {
             SeedsH S(twoSeeds());
             ImageHolder r(vekGraphCutWithObjmap(MImageHolder(clean()).get(), ImageHolder(ramp()).get(), S.get(), v, 2));
         }},
        {"vekExtract_ISF_MIX_ROOT_Superpixels", "Alpha",
         [](float v) { ImageHolder r(vekExtract_ISF_MIX_ROOT_Superpixels(ImageHolder(ramp()).get(), 4, v, 12.0f, 2, 1)); }},
        {"vekExtract_ISF_MIX_ROOT_Superpixels", "Beta",
         [](float v) { ImageHolder r(vekExtract_ISF_MIX_ROOT_Superpixels(ImageHolder(ramp()).get(), 4, 0.12f, v, 2, 1)); }},
        {"vekExtract_ISF_MIX_MEAN_Superpixels", "Alpha",
         [](float v) { ImageHolder r(vekExtract_ISF_MIX_MEAN_Superpixels(ImageHolder(ramp()).get(), 4, v, 12.0f, 2, 0)); }},
        {"vekExtract_ISF_MIX_MEAN_Superpixels", "Beta",
         [](float v) { ImageHolder r(vekExtract_ISF_MIX_MEAN_Superpixels(ImageHolder(ramp()).get(), 4, 0.12f, v, 2, 0)); }},
        {"vekGenerateIGraphSuperpixelsByISF", "Alpha",
         [](float v) { IGraphH g(vekGenerateIGraphSuperpixelsByISF(ImageHolder(ramp()).get(), 4, v, 12.0f, 2, 0)); }},
        {"vekGenerateIGraphSuperpixelsByISF", "Beta",
         [](float v) { IGraphH g(vekGenerateIGraphSuperpixelsByISF(ImageHolder(ramp()).get(), 4, 0.12f, v, 2, 0)); }},
        {"vekGenerateSuperpixelsByISF", "Alpha",
         [](float v) { ImageHolder r(vekGenerateSuperpixelsByISF(ImageHolder(ramp()).get(), 4, v, 12.0f, 2, 0, nullptr)); }},
        {"vekGenerateSuperpixelsByISF", "Beta",
         [](float v) { ImageHolder r(vekGenerateSuperpixelsByISF(ImageHolder(ramp()).get(), 4, 0.12f, v, 2, 0, nullptr)); }},
        {"vekIGraphISF_Root", "Alpha", [&](float v) { isf(true, v, 12.0); }},
        {"vekIGraphISF_Root", "Beta", [&](float v) { isf(true, 0.12, v); }},
        {"vekIGraphISF_Mean", "Alpha", [&](float v) { isf(false, v, 12.0); }},
        {"vekIGraphISF_Mean", "Beta", [&](float v) { isf(false, 0.12, v); }},
        {"vekIGraphOISF", "Alpha", [&](float v) { oisf(v, 12.0, 2.0); }},
        {"vekIGraphOISF", "Beta", [&](float v) { oisf(0.12, v, 2.0); }},
        {"vekIGraphOISF", "Gamma", [&](float v) { oisf(0.12, 12.0, v); }},
        {"vekSetSuperpixelIGraphFeatures", "Alpha", [&](float v) { superpixelFeatures(v, 12.0f); }},
        {"vekSetSuperpixelIGraphFeatures", "Beta", [&](float v) { superpixelFeatures(0.12f, v); }},
        {"vekIGraphISF_Resuming_Root", "Alpha", [&](float v) { resuming(v, 12.0, 2.0); }},
        {"vekIGraphISF_Resuming_Root", "Beta", [&](float v) { resuming(0.12, v, 2.0); }},
        {"vekIGraphISF_Resuming_Root", "Gamma", [&](float v) { resuming(0.12, 12.0, v); }},
        {"vekIGraphDiffISF_Resuming_Root", "Alpha", [&](float v) { diffResuming(v, 12.0, 2.0); }},
        {"vekIGraphDiffISF_Resuming_Root", "Beta", [&](float v) { diffResuming(0.12, v, 2.0); }},
        {"vekIGraphDiffISF_Resuming_Root", "Gamma", [&](float v) { diffResuming(0.12, 12.0, v); }},
        {"vekLabelToForestISF_Root", "Alpha", [&](float v) { labelToForest(v, 12.0, 2.0); }},
        {"vekLabelToForestISF_Root", "Beta", [&](float v) { labelToForest(0.12, v, 2.0); }},
        {"vekLabelToForestISF_Root", "Gamma", [&](float v) { labelToForest(0.12, 12.0, v); }},
        {"vekDynamicSetRootEnhanced", "Alpha",
         [a](float v) {
             // Apart from the function, this call differs from the vekDynamicSetMinRootEnhanced
             // row in its last flag, which is true here and false there.
             ImageHolder r(vekDynamicSetRootEnhanced(MImageHolder(clean()).get(), ImageHolder(ramp()).get(), a,
                                                     SeedsH(twoSeeds()).get(), 2, v, true));
         }},
        {"vekDynamicSetMinRootEnhanced", "Alpha",
         [a](float v) {
             ImageHolder r(vekDynamicSetMinRootEnhanced(MImageHolder(clean()).get(), ImageHolder(ramp()).get(), a,
                                                        SeedsH(twoSeeds()).get(), 2, v, false));
         }},
        {"vekCreateDTForest", "Delta",
         [a](float v) { DTForestH f(vekCreateDTForest(MImageHolder(clean()).get(), a, SeedsH(twoSeeds()).get(), v, 1.0f)); }},
        {"vekCreateDTForest", "Gamma",
         [a](float v) { DTForestH f(vekCreateDTForest(MImageHolder(clean()).get(), a, SeedsH(twoSeeds()).get(), 1.0f, v)); }},
        {"vekDynTreeRoot", "Gamma",
         [a](float v) { ImageHolder r(vekDynTreeRoot(MImageHolder(clean()).get(), a, SeedsH(twoSeeds()).get(), 1, v, nullptr, 0.5f)); }},
        {"vekDynTreeRoot", "Alpha",
         [a](float v) {
             // This row supplies an object map together with the tested alpha. The Gamma row above
             // passes null for the map and a fixed alpha of 0.5.
             ImageHolder r(vekDynTreeRoot(MImageHolder(clean()).get(), a, SeedsH(twoSeeds()).get(), 1, 1.0f,
                                          ImageHolder(ramp()).get(), v));
         }},
        {"vekCombineGradImages", "Alpha",
         [](float v) { ImageHolder r(vekCombineGradImages(ImageHolder(ramp()).get(), ImageHolder(ramp(2)).get(), 255, v)); }},
        {"vekEnhancedWaterCut", "Alpha",
         [](float v) {
             // The tested weight comes after the seeds, and the same order holds for
             // vekEnhancedWatershed below.
             ImageHolder r(vekEnhancedWaterCut(MImageHolder(clean()).get(), ImageHolder(ramp()).get(), nullptr,
                                               SeedsH(twoSeeds()).get(), v));
         }},
        {"vekEnhancedWatershed", "Alpha",
         [](float v) {
             ImageHolder r(vekEnhancedWatershed(ImageHolder(ramp()).get(), ImageHolder(halves()).get(), nullptr,
                                                SeedsH(twoSeeds()).get(), v));
         }},
        {"vekSmoothWeightImage", "Beta", [](float v) { FImageH w(vekSmoothWeightImage(ImageHolder(ramp()).get(), v)); }},
        {"vekCreateSmoothBorder", "Beta",
         [a](float v) { SmoothBorderH s(vekCreateSmoothBorder(ImageHolder(ramp()).get(), a, 2, v)); }},
        {"vekRelaxedWatershed", "Beta",
         [](float v) {
             ImageHolder img(ramp());
             AdjRelHolder R(vekCircular(1.0f));
             SeedsH S(twoSeeds());
             ImageHolder r(vekRelaxedWatershed(img.get(), R.get(), S.get(), 2, v));
         }},
        {"vekSmoothRegionsByDiffusion", "Smooth factor",
         [](float v) { ImageHolder r(vekSmoothRegionsByDiffusion(ImageHolder(halves()).get(), ImageHolder(ramp()).get(), v, 2)); }},
        {"vekCombineSaliencyByAlphaConfidence", "Alpha",
         [](float v) {
             FImageH label(vekCreateConstantFImage(kX, kY, 1, 0.5f));
             vekCombineSaliencyByAlphaConfidence(label.get(), FImageH(rampFImage(kX, kY, 1)).get(), v);
         }},
        {"vekRelaxedDelineateEggComp", "Alpha confidence", [&](float v) { relaxedEgg(v); }},
        {"vekSMansoniDelineationADMRDT", "Alpha confidence",
         [](float v) {
             // The tested value is the last argument; the two weights before it are fixed at 0 and
             // 1, so they cannot be what is refused.
             FImageH r(vekSMansoniDelineationADMRDT(MImageHolder(clean()).get(), ImageHolder(ramp()).get(), 1, 1, 30,
                                                    0.0f, 1.0f, 2, v));
         }},
    };
    // The three refusals are compared in full, since the weights must be checked before the
    // functions look at their other inputs. For the resuming engines those inputs are null.
    for (const Param &p : params) {
        const std::string head = std::string(p.fn) + ": " + p.what + " ";
        EXPECT_EQ(fatalOf([&] { p.call(kNaN); }), head + "nan is not a finite number") << p.fn;
        EXPECT_EQ(fatalOf([&] { p.call(kInf); }), head + "inf is not a finite number") << p.fn;
        EXPECT_EQ(fatalOf([&] { p.call(-kInf); }), head + "-inf is not a finite number") << p.fn;
        // A number in the parameter's range passes the check (the engines given no records stop on
        // those instead).
        EXPECT_EQ(fatalOf([&] { p.call(0.5f); }).find("is not a finite number"), std::string::npos) << p.fn;
    }
}

// Counts below 1 and images without a voxel or a band, where the operator needs one.
TEST(RefusedArguments, SuperpixelCountsAndEmptyImages) {
    const AdjRelHolder A(vekCircular(1.0f));
    ImageHolder img(ramp());
    // 0 is the first count below the limit and -5 a clearly negative one. The message must repeat
    // the number as it was given, so a negative count may not be turned into an unsigned one on
    // the way.
    for (const int n : {0, -5}) {
        const std::string tail = "The number of superpixels must be at least 1, not " + std::to_string(n);
        EXPECT_EQ(fatalOf([&] { ImageHolder r(vekExtract_ISF_MIX_ROOT_Superpixels(img.get(), n, 0.1f, 12.0f, 2, 0)); }),
                  "vekExtract_ISF_MIX_ROOT_Superpixels: " + tail);
        EXPECT_EQ(fatalOf([&] { ImageHolder r(vekExtract_ISF_MIX_MEAN_Superpixels(img.get(), n, 0.1f, 12.0f, 2, 0)); }),
                  "vekExtract_ISF_MIX_MEAN_Superpixels: " + tail);
        EXPECT_EQ(fatalOf([&] { IGraphH g(vekGenerateIGraphSuperpixelsByISF(img.get(), n, 0.1f, 12.0f, 2, 0)); }),
                  "vekGenerateIGraphSuperpixelsByISF: " + tail);
        EXPECT_EQ(fatalOf([&] { ImageHolder r(vekGenerateSuperpixelsByISF(img.get(), n, 0.1f, 12.0f, 2, 0, nullptr)); }),
                  "vekGenerateSuperpixelsByISF: " + tail);
        // Here the options themselves are refused when they are made, so no options object with a
        // bad count can come from this function.
        EXPECT_EQ(fatalOf([&] {
                      OptionsH o(vekInitISFOptions(n, 2, 0, 0.0f, VEK_ISF_GRID_SAMPLING, VEK_ISF_ADD_ROOT_PATHCOST,
                                                   VEK_ISF_MEDOID_SEEDRECOMP));
                  }),
                  "vekInitISFOptions: " + tail);
        // The tested count is the fourth argument. The 8 in front of it is the same as in the
        // other vekDISF calls and stays valid.
        EXPECT_EQ(fatalOf([&] { ImageHolder r(vekDISF(MImageHolder(clean()).get(), A.get(), 8, n, nullptr)); }), "vekDISF: " + tail);
    }
    // A record made by hand with a count below 1.
    OptionsH o(vekInitISFOptions(4, 2, 0, 0.0f, VEK_ISF_GRID_SAMPLING, VEK_ISF_ADD_ROOT_PATHCOST, VEK_ISF_MEDOID_SEEDRECOMP));
    // The options are made with a valid count of 4 and changed afterwards, the only way to get
    // past the check in vekInitISFOptions. The segmentation must therefore check the count again,
    // under its own name.
    o->nSuperpixels = -5;
    EXPECT_EQ(fatalOf([&] { ImageHolder r(vekSuperpixelSegmentationByISF(nullptr, MImageHolder(clean()).get(), o.get())); }),
              "vekSuperpixelSegmentationByISF: The number of superpixels must be at least 1, not -5");

    // No voxels, or no bands.
    struct Op {
        // The calls get an image without voxels or without bands, and the rest of their arguments
        // are those of the table of multiband entries.
        const char *fn;
        std::function<void(const vekMImage *)> call;
    } const ops[] = {
        {"vekMImageGradient", [&](const vekMImage *m) { ImageHolder r(vekMImageGradient(m, A.get(), 255)); }},
        {"vekDISF", [&](const vekMImage *m) { ImageHolder r(vekDISF(m, A.get(), 8, 2, nullptr)); }},
        {"vekImplicitIGraph", [&](const vekMImage *m) { IGraphH g(vekImplicitIGraph(m, nullptr, A.get())); }},
        {"vekSuperpixelSegmentationByIDT", [&](const vekMImage *m) { IGraphH g(vekSuperpixelSegmentationByIDT(m, nullptr, A.get(), 3, 2)); }},
    };
    // Each image lacks one thing only: the first has 3 bands but 0 x 5 x 1 voxels, the second has
    // 30 voxels but no band. So each of the two messages can be tied to its own cause.
    MImageHolder noVoxels(vekCreateMImage(0, 5, 1, 3)), noBands(vekCreateMImage(kX, kY, 1, 0));
    for (const Op &op : ops) {
        EXPECT_EQ(fatalOf([&] { op.call(noVoxels.get()); }), std::string(op.fn) + ": Image has no voxels");
        EXPECT_EQ(fatalOf([&] { op.call(noBands.get()); }), std::string(op.fn) + ": Image has no bands");
    }
}

// GrabCut's mixtures and graph are built from every voxel's colour.
TEST(NonFiniteImages, GrabCutRefusesThemUnderItsName) {
    // Uses infinity, which would spread through the means and covariances of a colour model just
    // as a NaN does. Beta is a finite 1.0, so the image is the only thing to refuse.
    MImageHolder m(poisoned(kInf));
    ImageHolder regions(vekCreateImage(kX, kY, 1));
    // The same regions as grabRegions(): columns 0 to 2 get 3 and the others 0. The spoilt voxel
    // is in column 1 and so among the voxels marked 3.
    for (int p = 0; p < regions->n; p++) regions->val[p] = p % kX < kX / 2 ? 3 : 0;
    EXPECT_EQ(fatalOf([&] { ImageHolder r(vekGrabCut(m.get(), regions.get(), 1.0, 1)); }), refusal("vekGrabCut"));
}

} // namespace finite_images
