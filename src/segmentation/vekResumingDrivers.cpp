// The drivers of segmentation resuming: the marker loop of the simulated annotator over three
// delineations (a watershed on an image forest, the resuming watershed on it, the resuming
// watershed on an image graph), the ISF driver, the option-driven entry that writes the results,
// and the gradient of respiratory-system scans.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/detail/finite.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "forest/detail/checks.hpp"
#include "forest/detail/support.hpp"
#include "graph/detail/igraph.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/mimage.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekFImage.h"
#include "vekFile.h"
#include "vekGraphics.h"
#include "vekImageFile.h"
#include "vekImageGradient.h"
#include "vekImageMath.h"
#include "vekImageRegions.h"
#include "vekImageSlices.h"
#include "vekMImage.h"
#include "vekMathMorph.h"
#include "vekRadiometric.h"
#include "vekSeeds.h"
#include "vekSegmentationResuming.h"
#include "vekWatershed.h"

namespace {

using namespace vek::detail;
using forest::AdjRelPtr;
using forest::ImageForestPtr;
using forest::ImagePtr;

// The settings the marker drivers share.
struct MarkerSettings {
    // How many seeds a step may ask for per label; the loop hands it unchanged to the marker
    // placement.
    int nseeds_per_label;
    // Passed to the secondary criterion together with the step number and the running seed total,
    // so its unit, steps or seeds, follows from the function chosen below.
    int secondary_threshold;
    // The loop adds the first two to get the reach of the border markers: a safe distance of 1 and
    // a width of 3 ask for 4. The stopping threshold goes only to the primary criterion.
    double min_safe_distance_to_border, max_marker_width, max_marker_length, stopping_threshold;
    vekStopLabelReconstructionFun primary;
    vekStopLabelReconstructionCountFun secondary;
    bool axes_only;
};

// The loop calls both criteria through these pointers without testing them, so a null one has to
// stop the driver before any delineation starts.
void requireSettings(const MarkerSettings &s, const char *fn) {
    requireArg(s.primary, "Primary stopping criterion", fn);
    requireArg(s.secondary, "Secondary stopping criterion", fn);
}

// Takes only the size from `like`, not its values. The loop fills with -1 to mean "no seed",
// because 0 is a valid seed label; the ISF driver fills with 1 to get a domain that covers the
// image.
ImagePtr filled(const vekImage *like, int value) {
    ImagePtr img(vekCreateImage(like->xsize, like->ysize, like->zsize));
    std::fill_n(img->val, img->n, value);
    return img;
}

// The step files: the label image stretched to 0..255, and the same with the steps' seeds drawn.
void writeStepFiles(const vekImage *label, const vekLabeledSet *stepSeeds, int step) {
    // Works on a new image, so the label image that the next step compares with gt keeps its real
    // values. Labels 0 to 3, for example, become 0, 85, 170 and 255.
    ImagePtr stretched(vekLinearStretch(label, vekMinimumValue(label), vekMaximumValue(label), 0, 255));
    const bool volume = label->zsize > 1;
    // The name has no directory, so the files land in the working directory, and a later run
    // overwrites those with the same step number: step 7 of a 2D run gives seg_0007.pgm.
    vekWriteImageByExt(stretched.get(), volume ? "seg_%04d.scn" : "seg_%04d.pgm", step);
    // Drawing changes the stretched image in place, so it has to follow the first write, or the
    // seg file would show the seeds too.
    vekDrawSeeds(stretched.get(), stepSeeds);
    vekWriteImageByExt(stretched.get(), volume ? "seeds_%04d.scn" : "seeds_%04d.ppm", step);
}

// The marker loop. `delineate(seeds, step)` runs the delineation with the given seeds (the initial
// ones at step 0, then each step's new ones) and returns the current label image; it may keep
// its own record of the seeds. Returns every seed.
template <typename Delineate>
vekLabeledSet *markerLoop(vekImage *img, vekImage *gt, vekAdjRel *A, vekLabeledSet *seeds, const MarkerSettings &s,
                          Delineate &&delineate, const char *fn) {
    // Both images come back through these pointers and are owned by distPtr and rootPtr from then
    // on. Every step reuses them, as they depend on gt and not on the current labels.
    vekImage *dist = nullptr, *root = nullptr;
    vekLabeledSet *border = vekBorderMarkersDistAndRootForPixelSegmentation(
        img, gt, &dist, &root, s.max_marker_width + s.min_safe_distance_to_border);
    const ImagePtr distPtr(dist), rootPtr(root);
    LabeledSetPtr borderPtr(border);
    // Borrowed from the delineation, which must keep it alive until its next call. It stays null
    // when there are no initial seeds, so the first marker placement then receives a null label
    // image.
    vekImage *label = nullptr;
    ImagePtr seedImg, mkidImg;
    LabeledSetPtr all;
    // Initial seeds are delineated as step 0 and recorded in the seed images, so that step 1
    // starts from their result. The list is copied, and the caller keeps its own.
    if (seeds != nullptr) {
        label = delineate(seeds, 0);
        seedImg.reset(vekSeedImageFromLabeledSet(seeds, gt));
        mkidImg.reset(vekSeedImageMkIdFromLabeledSet(seeds, gt));
        all.reset(vekCopyOrderedLabeledSet(seeds));
    } else {
        seedImg = filled(gt, -1);
        mkidImg = filled(gt, -1);
    }
    // Counts only what the steps place. Initial seeds are left out, so they don't use up a limit
    // on the number of seeds.
    int total = 0;
    // There is no bound in the loop header: it ends through one of the two breaks, and at least
    // one step runs whatever the thresholds are.
    for (int i = 1;; i++) {
        std::printf("Rebuilding iteration: %03d\n", i);
        vekTimer *tic = vekTic();
        // Copied before the markers are placed, so vekCopyNewSeeds below gets the state before
        // this step next to the state after it.
        ImagePtr newSeed(vekCopyImage(seedImg.get())), newMkid(vekCopyImage(mkidImg.get()));
        // The call may change the head of the list, so ownership is given up before it and taken
        // back from b after it. The list of all seeds is handled in the same way below.
        vekLabeledSet *b = borderPtr.release();
        const int v = vekMarkersFromMisclassifiedComponentsSortedByAreaAndSeedEDT(
            seedImg.get(), mkidImg.get(), &b, gt, label, dist, s.max_marker_length, s.min_safe_distance_to_border, root,
            s.nseeds_per_label, A, s.axes_only);
        borderPtr.reset(b);
        std::fprintf(stderr, "Seeds added %d\n", v);
        vekCopyNewSeeds(seedImg.get(), mkidImg.get(), newSeed.get(), newMkid.get());
        vekLabeledSet *added = nullptr, *a = all.release();
        // Here total still holds the seeds of the earlier steps only; v is added further down.
        // Moving that addition above this call would change the number passed.
        vekGetNewlyAddedSeeds(total, newSeed.get(), newMkid.get(), &added, &a);
        all.reset(a);
        const LabeledSetPtr addedPtr(added);
        // Runs even when v is 0, so label is set before a criterion reads it. The lambda gets only
        // this step's seeds, and any need for older ones is its own affair.
        label = delineate(added, i);
        std::fflush(stdout);
        // The time covers marker placement and delineation, including any step files that the
        // delineation writes.
        vekPrintFormattedTime(vekCompTime(tic, vekToc()));
        // A step that placed no seeds ends the loop without asking the primary criterion.
        if (v == 0 || s.primary(label, gt, s.stopping_threshold)) break;
        total += v;
        // Comes after the addition, so the current step counts. If the steps place 10 and then 8
        // seeds, the criterion sees (1, 10) and then (2, 18).
        if (s.secondary(i, total, s.secondary_threshold)) break;
    }
    (void)fn;
    // The caller owns the returned list, which is separate from the seeds it passed in.
    return all.release();
}

// A driver's settings, checked under fn.
MarkerSettings settings(int nseeds, int secondary_threshold, double min_safe, double width, double length,
                        double threshold, vekStopLabelReconstructionFun primary,
                        vekStopLabelReconstructionCountFun secondary, bool axes_only, const char *fn) {
    // Filled by position, in the order of the fields. Four doubles stand side by side, so the
    // compiler won't notice two of them being swapped.
    const MarkerSettings s{nseeds, secondary_threshold, min_safe, width, length, threshold, primary,
                           secondary, axes_only};
    requireSettings(s, fn);
    return s;
}

// The seeds of a voxel list as nodes of the graph (voxels off the graph dropped), in list order.
vekLabeledSet *asNodes(const vekIGraph *g, const vekLabeledSet *seeds) {
    // The insertion puts an element at the head of the list it is given. Giving it the empty end
    // of the list therefore appends, and tail then moves on to the new end.
    vekLabeledSet *nodes = nullptr, **tail = &nodes;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        // The index image is read without a range check, so the elements must be voxels of the
        // graph's domain; the driver checks the initial ones. Voxels 5, 9 and 7 with index values
        // 2, -1 and 4 give nodes 2 and 4.
        const int node = g->index->val[s->elem];
        if (node < 0) continue;
        vekInsertLabeledSetMarkerAndHandicap(tail, node, s->label, s->marker, s->handicap);
        tail = &(*tail)->next;
    }
    return nodes;
}

// Appends copies of the seeds to *list, in their order.
void appendCopies(vekLabeledSet **list, const vekLabeledSet *seeds) {
    // An empty list works too: tail then stays at the caller's pointer, and the first copy becomes
    // the head. That is why callers pass the address of a released pointer and store it again
    // afterwards.
    vekLabeledSet **tail = list;
    while (*tail != nullptr) tail = &(*tail)->next;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        vekInsertLabeledSetMarkerAndHandicap(tail, s->elem, s->label, s->marker, s->handicap);
        tail = &(*tail)->next;
    }
}

// ---- Options ----

vekGVal option(vekDict *options, const char *key, vekCDataType type) {
    return vekGetGValFromDict(vekInitStrGVal(key), options, type);
}

std::string joined(const char *dir, const std::string &name) {
    // The joined path is a C string that the buffer frees on return; the returned std::string is a
    // copy of it.
    const Buffer<char> path(vekJoinPathnames(2, dir, name.c_str()));
    return path.get();
}

} // namespace

vekLabeledSet *vekLabelToForestPixelRobotEDT(vekImage *basins, vekImage *gt, vekAdjRel *A,
                                             int nseeds_per_label_per_iteration, vekLabeledSet *seeds,
                                             int secondary_threshold, double min_safe_distance_to_border,
                                             double max_marker_width, double max_marker_length,
                                             double stopping_threshold, vekStopLabelReconstructionFun primary,
                                             vekStopLabelReconstructionCountFun secondary,
                                             bool select_EDT_seeds_on_axes_only) {
    constexpr const char *fn = "vekLabelToForestPixelRobotEDT";
    requireImage(basins, fn, "Basins");
    requireImage(gt, fn, "Ground truth");
    requireSameDomain(basins, gt, fn);
    requireAdjRel(A, fn);
    checkElements(seeds, gt->n, fn);
    const MarkerSettings s = settings(nseeds_per_label_per_iteration, secondary_threshold, min_safe_distance_to_border,
                                      max_marker_width, max_marker_length, stopping_threshold, primary, secondary,
                                      select_EDT_seeds_on_axes_only, fn);
    // One forest serves all steps, so each run continues from the labels and costs of the one
    // before. It is destroyed on return, and a caller that wants the labels has to delineate again
    // from the returned seeds.
    const ImageForestPtr fst(vekCreateImageForest(basins, A));
    return markerLoop(
        basins, gt, A, seeds, s,
        [&](vekLabeledSet *added, int) {
            vekDiffWatershed(fst.get(), added, nullptr);
            return fst->label;
        },
        fn);
}

// Works on the caller's forest in place, so after the call fst->label holds the last delineation.
// The primary criterion comes before the distances here, unlike in vekLabelToForestPixelRobotEDT.
vekLabeledSet *vekLabelToForestPixelRobotEDTOrientedWatershed(
    vekImageForest *fst, vekImage *gt, int nseeds_per_label_per_iteration, vekLabeledSet *seeds,
    int secondary_threshold, vekStopLabelReconstructionFun primary, double min_safe_distance_to_border,
    double max_marker_width, double max_marker_length, double gamma, double stopping_threshold,
    vekStopLabelReconstructionCountFun secondary, bool select_EDT_seeds_on_axes_only) {
    constexpr const char *fn = "vekLabelToForestPixelRobotEDTOrientedWatershed";
    requireImageForest(fst, fn);
    requireImage(gt, fn, "Ground truth");
    requireSameDomain(fst->img, gt, fn);
    checkElements(seeds, gt->n, fn);
    const MarkerSettings s = settings(nseeds_per_label_per_iteration, secondary_threshold, min_safe_distance_to_border,
                                      max_marker_width, max_marker_length, stopping_threshold, primary, secondary,
                                      select_EDT_seeds_on_axes_only, fn);
    LabeledSetPtr stepSeeds; // the seeds placed by the steps, drawn on the step files
    return markerLoop(
        fst->img, gt, fst->A, seeds, s,
        [&](vekLabeledSet *added, int step) {
            // Null removal markers mean that no tree is taken out and the new seeds only compete
            // with the existing ones. With gamma 1.5, an arc into a voxel of weight 10 costs 15
            // where gt changes, so a path of cost 12 rises to 15 there and stays at 12 elsewhere.
            vekDiffOrientedWatershedResuming(fst, gt, added, nullptr, gamma);
            // Step 0 carries the initial seeds, which are neither drawn nor given a step file.
            if (step > 0) {
                vekLabeledSet *list = stepSeeds.release();
                appendCopies(&list, added);
                stepSeeds.reset(list);
                writeStepFiles(fst->label, stepSeeds.get(), step);
            }
            return fst->label;
        },
        fn);
}

// The graph is changed in place and holds the final labels on return. Seeds pass through the
// marker loop as voxels, while the engines take nodes, so each step converts its seeds.
vekLabeledSet *vekLabelToForestPixelRobotEDTIGraphOrientedWatershed(
    vekIGraph *igraph, vekImage *gt, int nseeds_per_label_per_iteration, vekLabeledSet *seeds,
    int secondary_threshold, vekStopLabelReconstructionFun primary, double min_safe_distance_to_border,
    double max_marker_width, double max_marker_length, double gamma, double stopping_threshold,
    vekStopLabelReconstructionCountFun secondary, bool select_EDT_seeds_on_axes_only) {
    constexpr const char *fn = "vekLabelToForestPixelRobotEDTIGraphOrientedWatershed";
    graph::requireIGraph(igraph, fn);
    requireImage(gt, fn, "Ground truth");
    graph::requireGraphDomain(gt, igraph, "Ground truth", fn);
    checkElements(seeds, gt->n, fn);
    // Stops before the weights, costs and heap are built.
    if (igraph->type == VEK_COMPLETE) vekError("Not implemented for complete graphs", "vekIGraphDiffOrientedWatershed");
    const MarkerSettings s = settings(nseeds_per_label_per_iteration, secondary_threshold, min_safe_distance_to_border,
                                      max_marker_width, max_marker_length, stopping_threshold, primary, secondary,
                                      select_EDT_seeds_on_axes_only, fn);
    // The node weights on 0..4095 give the border distances and the median gradients.
    const FImagePtr weight(vekIGraphWeight(igraph));
    const ImagePtr weights(vekFImageToImage(weight.get(), 4095));
    // Used only when the graph brings no adjacency of its own: radius 1 gives the 4 nearest
    // neighbours in 2D and the 6 nearest in 3D. The pointer stays in this scope because A may
    // refer to it during the whole loop.
    const AdjRelPtr own(igraph->A == nullptr ? (gt->zsize == 1 ? vekCircular(1.0f) : vekSpheric(1.0f)) : nullptr);
    vekAdjRel *A = igraph->A != nullptr ? igraph->A : own.get();
    // The heap works on this array as its values without owning it. Declared first, it is released
    // after the heap. The minimum of 1 avoids a request for zero elements.
    const Buffer<double> cost(allocArray<double>(static_cast<std::size_t>(std::max(igraph->nnodes, 1)), fn));
    const DHeapPtr heap(vekIGraphInitDiffWatershed(igraph, cost.get()));
    ImagePtr label;
    LabeledSetPtr stepSeeds; // voxels, for the step files
    LabeledSetPtr stepNodes; // the same as nodes, for the delineations
    return markerLoop(
        weights.get(), gt, A, seeds, s,
        [&](vekLabeledSet *added, int step) {
            const LabeledSetPtr nodes(asNodes(igraph, added));
            if (step == 0) {
                vekIGraphResumingDiffOrientedWatershed(igraph, gt, nodes.get(), nullptr, heap.get(), gamma);
            } else {
                // This leaves the marker loop's label pointer dangling for a while, which is
                // harmless only because the loop doesn't read it until this call has returned the
                // new image.
                label.reset();
                vekLabeledSet *list = stepNodes.release();
                appendCopies(&list, nodes.get());
                stepNodes.reset(list);
                list = stepSeeds.release();
                appendCopies(&list, added);
                stepSeeds.reset(list);
                // Unlike the forest driver, this one starts each later step from a reset graph, so
                // the nodes of all steps so far go in again, not just the new ones. The plain
                // watershed runs first, and the one that weighs gt boundaries then continues on
                // its maps.
                vekIGraphResetWatershed(igraph, heap.get());
                vekIGraphDiffWatershed(igraph, stepNodes.get(), nullptr, heap.get());
                vekIGraphResumingDiffOrientedWatershed(igraph, gt, stepNodes.get(), nullptr, heap.get(), gamma);
            }
            label.reset(vekIGraphLabel(igraph));
            if (step > 0) writeStepFiles(label.get(), stepSeeds.get(), step);
            return label.get();
        },
        fn);
}

// Returns the superpixel roots as voxels labelled by gt, and leaves every node of the graph with
// the gt label of its root. The graph and the heap go to the caller if it passes pointers for
// them, and are freed here otherwise.
vekLabeledSet *vekLabelToForestISF_Root(vekImage *orig, vekImage *gt, int niters, int *nseeds, vekIGraph **igraph,
                                        vekDHeap **heap, double alpha, double beta, double gamma) {
    constexpr const char *fn = "vekLabelToForestISF_Root";
    requireImage(orig, fn, "Image");
    requireImage(gt, fn, "Ground truth");
    requireSameDomain(orig, gt, fn);
    requireFiniteArg(alpha, "Alpha", fn);
    requireFiniteArg(beta, "Beta", fn);
    requireFiniteArg(gamma, "Gamma", fn);
    // Gamma divides the object area below, so zero can't be allowed, and a negative value would
    // give a negative count.
    if (!(gamma > 0.0)) vekError("ISF gamma must be positive, not %lf", fn, gamma);
    const AdjRelPtr A(orig->zsize == 1 ? vekCircular(1.0f) : vekSpheric(1.0f));
    const MImagePtr mimg(vekImageToMImage(orig, vekIsColorImage(orig) ? LABNorm_CSPACE : GRAY_CSPACE));
    graph::IGraphPtr g(vekImplicitIGraph(mimg.get(), nullptr, A.get()));
    // The superpixel count grows with the object area and with the room around the objects.
    long long m = 0;
    // The box starts inside out, so the first object voxel sets both of its ends.
    int x0 = gt->xsize, y0 = gt->ysize, z0 = gt->zsize, x1 = -1, y1 = -1, z1 = -1;
    for (int p = 0; p < gt->n; p++) {
        if (gt->val[p] <= 0) continue;
        m++;
        const vekVoxel v = vekGetVoxelCoord(gt, p);
        x0 = std::min(x0, v.x), y0 = std::min(y0, v.y), z0 = std::min(z0, v.z);
        x1 = std::max(x1, v.x), y1 = std::max(y1, v.y), z1 = std::max(z1, v.z);
    }
    // Without an object the box would still be inside out, and its volume would mean nothing.
    if (m == 0) vekError("The label image has no voxel above 0", fn);
    // The cast comes first so that the whole product is computed in double; a large volume could
    // overflow int.
    const double b = static_cast<double>(x1 - x0 + 1) * (y1 - y0 + 1) * (z1 - z0 + 1);
    const auto n = static_cast<double>(orig->n);
    const float room = static_cast<float>(n - b) / static_cast<float>(n);
    // One superpixel per 200 gamma object voxels, times a factor from 1 (the box fills the image)
    // to just under 2. With n = 10000, m = 2000, gamma = 1 and a box of 2500 voxels, that is 10
    // times 1.75, or 17.5, and k becomes 17.
    const double wanted = std::round(static_cast<double>(m) / (gamma * 200.0)) * (static_cast<double>(room) + 1.0);
    // Compared before the cast, because converting a double beyond the int range is undefined.
    const int k = wanted < static_cast<double>(INT_MAX) ? static_cast<int>(wanted) : INT_MAX;
    std::fprintf(stderr, "Number of selected superpixels: %d\n", k);
    const ImagePtr domain = filled(orig, 1);
    const ImagePtr seedImg(vekAltMixedSampling(mimg.get(), domain.get(), k));
    // Counted in the sampled image, as the sampling need not return exactly k seeds.
    if (nseeds != nullptr) *nseeds = vekNumberOfElements(seedImg.get());
    // A plain pointer, because the array may have to outlive this function along with the heap.
    auto *cost = allocArray<double>(static_cast<std::size_t>(std::max(g->nnodes, 1)), fn);
    DHeapPtr H(vekCreateDHeap(g->nnodes, cost));
    vekLabeledSet *roots = vekIGraphISF_Resuming_Root(g.get(), gt, H.get(), seedImg.get(), niters, alpha, beta, gamma);
    // The heap doesn't free its cost array, so a caller that takes the heap also takes over the
    // array, reachable as the heap's value field, and has to free both.
    if (heap != nullptr) {
        *heap = H.release();
    } else {
        H.reset();
        std::free(cost);
    }
    if (igraph != nullptr) *igraph = g.release();
    return roots;
}

// Closing minus original gives the depth of each dark basin: a region of 20 enclosed by 100
// becomes 80, and ground that the closing leaves alone becomes 0. The gradient is then taken on
// these depths.
vekImage *vekRespSystemGradient(vekImage *img, vekAdjRel *A) {
    constexpr const char *fn = "vekRespSystemGradient";
    requireImage(img, fn);
    requireAdjRelOrNull(A, fn);
    const ImagePtr closedMinus(vekCreateImage(img->xsize, img->ysize, img->zsize));
    // Closing slice by slice also fills a dark region that is enclosed within its own slice but
    // open to the outside through its neighbours; closing the volume as a whole would leave such a
    // region unfilled.
    for (int z = 0; z < img->zsize; z++) {
        const ImagePtr slice(vekGetXYSlice(img, z));
        const ImagePtr closed(vekCloseBasins(slice.get(), nullptr, nullptr));
        const ImagePtr diff(vekSub(closed.get(), slice.get()));
        vekPutXYSlice(closedMinus.get(), diff.get(), z);
    }
    // Taken over the whole volume, so with a 3D adjacency the changes between slices count as
    // well. A may be null.
    return vekImageBasins(closedMinus.get(), A);
}

// Reads the options, picks the criteria, runs the driver named by resuming_type and writes three
// images and a seed list. The loop types start from the given seeds; ISF samples its own and
// ignores the seeds and the marker settings.
void vekResumeImageSegmentation(vekImage *orig, vekImage *gt, vekImage *basins, vekAdjRel *A, vekDict *options,
                                vekLabeledSet *seeds, const char *out_dir, const char *base_name) {
    constexpr const char *fn = "vekResumeImageSegmentation";
    requireImage(orig, fn, "Image");
    requireImage(gt, fn, "Ground truth");
    requireImage(basins, fn, "Basins");
    requireSameDomain(orig, gt, fn);
    requireSameDomain(basins, gt, fn);
    requireAdjRel(A, fn);
    requireArg(options, "Options", fn);
    requireArg(out_dir, "Output directory", fn);
    requireArg(base_name, "Base name", fn);
    checkElements(seeds, gt->n, fn);
    // All options are looked up before the type is examined, the ISF ones included, whichever
    // driver then runs.
    const auto nseeds = static_cast<int>(vekGetLongVal(option(options, "nseeds_per_label_per_iteration", VEK_TYPE_LONG)));
    const double min_safe = vekGetDblVal(option(options, "min_safe_distance_to_border", VEK_TYPE_DOUBLE));
    const double width = vekGetDblVal(option(options, "max_marker_width", VEK_TYPE_DOUBLE));
    const double length = vekGetDblVal(option(options, "max_marker_length", VEK_TYPE_DOUBLE));
    const std::string criterion = vekGetConstStrVal(option(options, "stopping_criterion", VEK_TYPE_STRING));
    const double threshold = vekGetDblVal(option(options, "stopping_threshold", VEK_TYPE_DOUBLE));
    const std::string second = vekGetConstStrVal(option(options, "secondary_stopping_criterion", VEK_TYPE_STRING));
    const auto secondThreshold =
        static_cast<int>(vekGetLongVal(option(options, "secondary_stopping_threshold", VEK_TYPE_LONG)));
    const double gamma = vekGetDblVal(option(options, "oriented_watershed_gamma", VEK_TYPE_DOUBLE));
    const std::string type = vekGetConstStrVal(option(options, "resuming_type", VEK_TYPE_STRING));
    const long measure = vekGetLongVal(option(options, "measure_reconstruction_accuracy", VEK_TYPE_LONG));
    const bool axes = vekGetBoolVal(option(options, "select_EDT_seeds_on_axes_only", VEK_TYPE_BOOL));
    const double isfAlpha = vekGetDblVal(option(options, "ISF_alpha", VEK_TYPE_DOUBLE));
    const double isfBeta = vekGetDblVal(option(options, "ISF_beta", VEK_TYPE_DOUBLE));
    const double isfGamma = vekGetDblVal(option(options, "ISF_gamma", VEK_TYPE_DOUBLE));
    const auto isfIters = static_cast<int>(vekGetLongVal(option(options, "ISF_niters", VEK_TYPE_LONG)));

    // Names are matched exactly, case included, and an unknown one is reported before any forest
    // or graph is built.
    vekStopLabelReconstructionFun primary = nullptr;
    if (criterion == "STOP_BY_DICE") {
        primary = vekStopLabelReconstructionByDice;
    } else if (criterion == "STOP_BY_ASSD") {
        primary = vekStopLabelReconstructionByASSD;
    } else {
        vekError("Please choose between STOP_BY_DICE or STOP_BY_ASSD for the stopping criterion", fn);
    }
    vekStopLabelReconstructionCountFun secondary = nullptr;
    if (second == "STOP_BY_NUM_ITERATIONS") {
        secondary = vekStopLabelReconstructionByNumInterations;
    } else if (second == "STOP_BY_NUM_SEEDS") {
        secondary = vekStopLabelReconstructionByNumSeeds;
    } else {
        vekError("Please choose between STOP_BY_NUM_ITERATIONS or STOP_BY_NUM_SEEDS for the secondary stopping "
                 "criterion",
                 fn);
    }

    std::fprintf(stderr, "resuming_type %s\n", type.c_str());
    LabeledSetPtr result;
    ImagePtr label;
    if (type == "EDT_MARKER_ORIENTED") {
        const ImageForestPtr fst(vekCreateImageForest(basins, A));
        result.reset(vekLabelToForestPixelRobotEDTOrientedWatershed(fst.get(), gt, nseeds, seeds, secondThreshold, primary,
                                                                    min_safe, width, length, gamma, threshold, secondary,
                                                                    axes));
        // Copied because the forest, which owns its label image, is destroyed at the end of this
        // branch.
        label.reset(vekCopyImage(fst->label));
    } else if (type == "EDT_MARKER_ORIENTED_IGRAPH") {
        const MImagePtr mimg(vekImageToMImage(orig, vekIsColorImage(orig) ? LABNorm_CSPACE : GRAY_CSPACE));
        const graph::IGraphPtr g(vekImplicitIGraph(mimg.get(), nullptr, A));
        // The graph takes its features from orig, but the watershed runs on node weights, which
        // come from basins. This has to precede the driver, which reads the weights at its start.
        vekIGraphSetWeight(g.get(), basins);
        std::fprintf(stderr, "Here\n");
        result.reset(vekLabelToForestPixelRobotEDTIGraphOrientedWatershed(g.get(), gt, nseeds, seeds, secondThreshold,
                                                                          primary, min_safe, width, length, gamma,
                                                                          threshold, secondary, axes));
        label.reset(vekIGraphLabel(g.get()));
    } else if (type == "EDT_MARKER") {
        result.reset(vekLabelToForestPixelRobotEDT(basins, gt, A, nseeds, seeds, secondThreshold, min_safe, width, length,
                                                   threshold, primary, secondary, axes));
        // The driver's forest is gone by now, so the labels are computed afresh with a plain
        // watershed from all the returned seeds.
        label.reset(vekWatershed(basins, A, result.get(), nullptr));
    } else if (type == "ISF") {
        vekIGraph *g = nullptr;
        result.reset(vekLabelToForestISF_Root(orig, gt, isfIters, nullptr, &g, nullptr, isfAlpha, isfBeta, isfGamma));
        // Takes ownership of the graph handed out through g; passing null for the heap made the
        // driver free that itself.
        const graph::IGraphPtr owned(g);
        label.reset(vekIGraphLabel(g));
    } else {
        vekError("Please choose among EDT_MARKER, EDT_MARKER_ORIENTED, EDT_MARKER_ORIENTED_IGRAPH, ISF and DYNAMIC_VEK "
                 "for the resuming type",
                 fn);
    }

    // The seeds in grey levels: 0 where there is none, label l at (l + 1) 255 / (M + 1).
    const ImagePtr shown(vekSeedImageFromLabeledSet(result.get(), orig));
    // With no seeds at all M is -1 and the divisor below would be 0, but then every voxel is
    // negative and takes the other branch.
    const int M = vekMaximumValue(shown.get());
    for (int p = 0; p < shown->n; p++) {
        const int v = shown->val[p];
        // The shift by one keeps seeds of label 0 apart from voxels without a seed: with M = 2,
        // labels 0, 1 and 2 show as 85, 170 and 255.
        shown->val[p] = v < 0 ? 0 : static_cast<int>(std::round((static_cast<double>(v) + 1.0) * 255.0 / (M + 1.0)));
    }
    // Uses Dice even when the loop stopped by ASSD, and ignores the returned verdict.
    if (measure != 0) {
        std::fprintf(stderr, "\nFinal reconstruction accuracy\n");
        vekStopLabelReconstructionByDice(label.get(), gt, threshold);
    }
    const ImagePtr stretched(vekLinearStretch(label.get(), vekMinimumValue(label.get()), vekMaximumValue(label.get()), 0, 255));

    const std::string ext = orig->zsize == 1 ? ".pgm" : ".scn";
    // With base name "case1" and type ISF, a 2D run writes case1_seeds_ISF.pgm, case1_ISF.pgm,
    // case1_basins_ISF.pgm and case1_ISF.txt. The type in the name keeps runs of different types
    // from overwriting each other.
    const std::string tail = "_" + type;
    // The images first: their writer makes out_dir when it is missing, which the seed file needs.
    vekWriteImageByExt(shown.get(), "%s", joined(out_dir, base_name + std::string("_seeds") + tail + ext).c_str());
    // The path is passed as an argument to "%s" because the writer's name parameter is a format; a
    // percent sign in a directory name would otherwise be read as a conversion.
    vekWriteImageByExt(stretched.get(), "%s", joined(out_dir, base_name + tail + ext).c_str());
    vekWriteImageByExt(basins, "%s", joined(out_dir, base_name + std::string("_basins") + tail + ext).c_str());
    vekWriteSeeds(result.get(), stretched.get(), "%s", joined(out_dir, base_name + tail + ".txt").c_str());
}
