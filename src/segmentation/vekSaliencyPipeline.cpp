// ITSELF: iterated superpixel re-partition and graph-based saliency re-estimation, the SESS
// wrapper and the small image utilities they use.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "graph/detail/igraph.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/mimage.hpp"
#include "segmentation/detail/saliency.hpp"
#include "vekAdjacency.h"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekGraphics.h"
#include "vekIGraph.h"
#include "vekImageFile.h"
#include "vekKmeans.h"
#include "vekSaliency.h"
#include "vekSeeds.h"
#include "vekSegmentation.h"
#include "vekThreshold.h"

using vek::detail::AdjRelPtr;
using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::copyVoxelSizes;
using vek::detail::ImagePtr;
using vek::detail::MImagePtr;
using vek::detail::Owned;
using vek::detail::requireArg;
using vek::detail::requireFiniteBands;
using vek::detail::requireImage;
using vek::detail::requireMImage;
using vek::detail::threadsFor;
using vek::detail::saliency::SaliencyArrayPtr;

namespace {

using vek::detail::graph::IGraphPtr;

// Used as an adjacency radius, this takes in the diagonal neighbours, so a pixel in 2D has eight.
// The saliency graph calls and the cuboid integration share it.
constexpr float kSqrt2 = 1.41421356237f;

void requireParams(const vekITSELFParameters *params, const char *fn) { requireArg(params, "Parameters", fn); }

// The voxelwise maximum of a and b into a.
void maxInto(vekImage *a, const vekImage *b) {
    // The loop runs over the voxels of a without comparing sizes, so b must have at least as many
    // voxels as a.
    for (int p = 0; p < a->n; p++) a->val[p] = std::max(a->val[p], b->val[p]);
}

// Shared body of vekITSELF, vekITSELF_Priors and vekSESS; fn is the name reported in errors. Each
// pass partitions the image again, guided by the current map, updates the graph on the new
// superpixels and estimates a new map from it. After the loop, one more partition and
// getFinalSaliency merge the collected maps. The caller owns the returned image. The caller's
// params->number_superpixels is overwritten on the way, so set it again before reusing the struct
// for another run.
vekImage *itself(vekImage *original_image, vekImage *initial_saliency, const vekMImage *features,
                 vekITSELFParameters *params, const char *fn) {
    requireImage(original_image, fn, "Image");
    requireImage(initial_saliency, fn, "Saliency map");
    requireParams(params, fn);
    if (features != nullptr) requireMImage(features, fn, "Features");
    if (!vek::detail::sameDomain(original_image, initial_saliency))
        vekError("Image and saliency map have different domains", fn);
    if (params->itself_iterations < 1) vekError("ITSELF needs at least one iteration", fn);
    if (features != nullptr) requireFiniteBands(features, fn);
    const int iters = params->itself_iterations;

    MImagePtr lab(convertToLab(original_image));
    // Without caller features the Lab bands serve as features too. lab stays alive to the end of
    // the function, because feats may point into it.
    const vekMImage *feats = features != nullptr ? features : lab.get();
    // Working on a copy lets the loop free and replace current while the caller's map, which also
    // sits in list[0], stays intact.
    ImagePtr current(vekCopyImage(initial_saliency));
    // Entry 0 is the caller's map (borrowed); entries 1..iters are owned.
    std::vector<vekImage *> list(static_cast<std::size_t>(iters) + 1, nullptr);
    // mapList points into the vector's storage, so list must not be resized while the passes run.
    // Its iters + 1 slots match the highest index written, iteration + 1 in the last pass.
    vekImage **mapList = list.data();
    list[0] = initial_saliency;
    Owned<vekSaliencyGraph, vekDestroySaliencyGraph> holder;
    vekSaliencyGraph *graph = nullptr;
    ImagePtr firstLabels;
    // Starts at 1 because entry 0 belongs to the caller. Slots that no pass has filled are still
    // null.
    auto cleanup = [&]() {
        for (int i = 1; i <= iters; i++) vekDestroyImage(&list[i]);
    };
    // Runs the cleanup on every way out of the scope. It is declared after list, so it is
    // destroyed first and the entries it frees still exist.
    struct Guard {
        decltype(cleanup) &f;
        ~Guard() { f(); }
    } guard{cleanup};

    for (int i = 0; i < iters; i++) {
        std::fflush(stdout);
        ImagePtr labels(updateSuperpixels(original_image, current.get(), params));
        vekCreateOrUpdateSaliencyGraph(&graph, lab.get(), labels.get(), feats, kSqrt2);
        // The call above may hand back the same graph or a new one. Letting go of the old pointer
        // first means reset has nothing to destroy, and so cannot free a graph that was updated in
        // place.
        holder.release();
        holder.reset(graph);
        // Prior 0 is the caller's map reduced to the superpixels of the first partition. It is
        // added in the first pass alone, and getFinalSaliency later reads it back as a lower bound
        // for the result.
        if (i == 0) {
            vekSaliencyArray *p0 = vekSaliencyPriorFromImage(labels.get(), initial_saliency);
            // The prior borrows this label image rather than copying it, so the image has to
            // outlive the graph's use of the prior.
            p0->superpixel_labels = labels.get();
            vekAddPriorToGraph(&graph, p0);
        }
        vekDestroySaliencyArray(&graph->saliency);
        ImagePtr saved(vekCopyImage(current.get()));
        current.reset();
        current.reset(computeAndUpdateSaliency(&mapList, i, &graph, lab.get(), feats, labels.get(), saved.get(),
                                               params));
        // Moving the pointer keeps the first label image at the same address, so the reference
        // held by prior 0 stays valid after this pass. The label images of later passes are freed
        // at the end of their pass.
        if (i == 0) firstLabels = std::move(labels);
    }
    // Replaces the count that the passes arrived at. The next call still multiplies it by the
    // ratio, so with superpixel_increase_ratio at 0.5 the last partition asks for 1300
    // superpixels.
    params->number_superpixels = 2600;
    ImagePtr labels(updateSuperpixels(original_image, current.get(), params));
    // The Lab bands fill the feature slot here as well, so features supplied by the caller take
    // part in the passes above but not in this last graph.
    vekCreateOrUpdateSaliencyGraph(&graph, lab.get(), labels.get(), lab.get(), kSqrt2);
    ImagePtr result(getFinalSaliency(mapList, &graph, labels.get(), params));
    holder.reset();  // the graph goes before the label image its prior 0 refers to
    return result.release();
}

} // namespace

vekImage *vekITSELF(vekImage *original_image, vekImage *initial_saliency, const vekMImage *features,
                    vekITSELFParameters *params) {
    return itself(original_image, initial_saliency, features, params, "vekITSELF");
}

vekImage *vekITSELF_Priors(vekImage *original_image, vekImage *initial_saliency, const vekMImage *features,
                           vekITSELFParameters *params) {
    return itself(original_image, initial_saliency, features, params, "vekITSELF_Priors");
}

// Runs ITSELF and repacks the result as a colour image at the depth of the initial map. The caller
// owns the returned image on both paths.
vekImage *vekSESS(vekImage *original_image, vekImage *initial_saliency, vekITSELFParameters *params,
                  const vekMImage *features) {
    constexpr const char *fn = "vekSESS";
    requireImage(original_image, fn, "Image");
    requireImage(initial_saliency, fn, "Saliency map");
    requireParams(params, fn);
    if (features != nullptr) {
        requireMImage(features, fn, "Features");
        requireFiniteBands(features, fn);
    }
    // A map with such a small normalization value is handed back as a copy. ITSELF does not run
    // then, and params keeps its values.
    if (vekNormalizationValue(vekMaximumValue(initial_saliency)) <= 6) return vekCopyImage(initial_saliency);
    ImagePtr s(itself(original_image, initial_saliency, features, params, fn));
    ImagePtr out(vekCreateColorImage(s->xsize, s->ysize, s->zsize, vekImageDepth(initial_saliency)));
    copyVoxelSizes(initial_saliency, out.get());
    for (int p = 0; p < s->n; p++) {
        out->val[p] = s->val[p];
        // 128 is the neutral chroma of 8-bit YCbCr, so at that depth the saliency shows as plain
        // grey.
        out->Cb[p] = 128;
        out->Cr[p] = 128;
    }
    return out.release();
}

// Builds a superpixel partition guided by the saliency map and returns its label image, which the
// caller owns. Each call also rescales params->number_superpixels, so the count carries over from
// one call to the next and repeated calls give different partitions.
vekImage *updateSuperpixels(vekImage *original_image, vekImage *saliency, vekITSELFParameters *params) {
    constexpr const char *fn = "updateSuperpixels";
    requireImage(original_image, fn, "Image");
    requireImage(saliency, fn, "Saliency map");
    requireParams(params, fn);
    const float k = static_cast<float>(params->number_superpixels) * params->superpixel_increase_ratio;
    // The scaled count is truncated and held at 30 or more. With a ratio of 0.5, a start of 200
    // gives 100, then 50, then 30 because 25 falls below the floor, and it stays at 30 from there.
    params->number_superpixels = k > 30.0f ? static_cast<int>(k) : 30;
    const int ns = params->number_superpixels;

    ImagePtr bin(vekCreateImageFromImage(saliency));
    const int T = vekOtsu(saliency);
    // Voxels at or above the Otsu threshold become 1, so each connected salient region counts as
    // one object below.
    for (int p = 0; p < saliency->n; p++) bin->val[p] = saliency->val[p] >= T ? 1 : 0;
    const int c = vekConnCompCounting(bin.get());
    bin.reset();
    // Share of the seeds meant for objects: obj_seeds_number for each component, over the total.
    // Three components with 5 seeds each and ns = 100 give 0.15. Five components with 10 each and
    // ns = 30 give 1.67, which is cut to 0.8 so that part of the seeds is left for the background.
    float f = static_cast<float>(c * params->obj_seeds_number) / static_cast<float>(ns);
    if (f >= 0.8f) f = 0.8f;

    ImagePtr mask(vekSelectImageDomain(saliency->xsize, saliency->ysize, saliency->zsize));
    ImagePtr seeds(vekSamplingByOSMOX(saliency, mask.get(), ns, f, 4.0f));
    // The saliency map enters this graph as an extra band, so the superpixels follow saliency
    // edges as well as colour.
    IGraphPtr g(vekInitOISFIGraph(original_image, mask.get(), saliency));
    IGraphPtr r(vekIGraphOISF(g.get(), seeds.get(), params->oisf_alpha, params->oisf_beta, params->oisf_gamma,
                                params->oisf_iterations));
    return vekIGraphLabel(r.get());
}

namespace {

// Common body of the two public update functions. It multiplies a foreground and a background map
// per superpixel, stores the product as an image in the map list, integrates all maps gathered so
// far and returns the result evened out over the superpixels. The list needs at least iteration +
// 2 slots, and slot iteration + 1 must be null or hold an image this function may destroy. The
// caller owns the returned image.
vekImage *updateSaliency(vekImage ***map_list, int iteration, vekSaliencyGraph **graph, const vekMImage *color_mimg,
                         vekImage *superpixel_labels, const vekImage *saliency, const vekITSELFParameters *params,
                         bool byPriors, const char *fn) {
    requireArg(map_list, "Map list", fn);
    requireArg(*map_list, "Map list", fn);
    requireArg(graph, "Saliency graph", fn);
    requireArg(*graph, "Saliency graph", fn);
    requireImage(superpixel_labels, fn, "Label Image");
    requireImage(saliency, fn, "Saliency map");
    requireParams(params, fn);
    if (iteration < 0) vekError("Invalid iteration %d", fn, iteration);
    const float q = params->query_importance, nu = params->normalization_value;
    SaliencyArrayPtr F(vekGBSSingleForegroundMap(graph, color_mimg, superpixel_labels, saliency, q, nu));
    SaliencyArrayPtr B(vekGBSSingleBackgroundMap(graph, color_mimg, superpixel_labels, saliency, q, nu));
    F->superpixel_labels = superpixel_labels;
    B->superpixel_labels = superpixel_labels;
    // The product stays high just where both maps agree: 0.9 and 0.8 give 0.72, while 0.9 and 0.1
    // give 0.09. It overwrites F, so F no longer holds the plain foreground map.
    for (long j = 0; j < F->n && j < B->n; j++) F->val[j] *= B->val[j];
    // The raw pointer is kept because F may be released to the graph below, while the array is
    // still needed to paint the list entry.
    vekSaliencyArray *f = F.get();
    if (byPriors) {
        // The list takes both maps and the label image, once.
        vekSaliencyGraph *g = *graph;
        vekAddPriorToGraph(graph, F.release());
        // Both priors point to the same label image. Marking one of them as its owner and the
        // other as a borrower prevents a double free. From here on the caller must not free
        // superpixel_labels.
        g->prior_owns_labels[g->nbpriors - 1] = true;
        vekAddPriorToGraph(graph, B.release());
        g->prior_owns_labels[g->nbpriors - 1] = false;
    }
    vekImage **list = *map_list;
    // Frees what an earlier run left in the slot. Since iteration is at least 0, the borrowed
    // entry 0 is not touched.
    vekDestroyImage(&list[iteration + 1]);
    list[iteration + 1] = vekSaliencyImageFromArray(f, superpixel_labels);
    AdjRelPtr A(vekCircular(kSqrt2));
    // Integrates entries 0 to iteration + 1. In the first pass, iteration 0, that is two maps: the
    // initial one and the one just stored.
    ImagePtr I(vekCuboidSaliencyIntegration(list, iteration + 2, A.get(), params->integration_iteration,
                                            params->integration_lambda));
    vekSaliencyGraph *g = *graph;
    vekDestroySaliencyArray(&g->saliency);
    // Reducing the integrated map to one value per superpixel and painting it back gives each
    // superpixel a uniform saliency. The graph's saliency field is just a holding place here: its
    // old content is destroyed first, and the new array is destroyed before returning.
    g->saliency = vekSaliencyPriorFromImage(superpixel_labels, I.get());
    I.reset();
    vekImage *out = vekSaliencyImageFromArray(g->saliency, superpixel_labels);
    vekDestroySaliencyArray(&g->saliency);
    return out;
}

} // namespace

// Leaves the graph's prior list alone: both maps are freed on return and superpixel_labels stays
// with the caller. The unnamed feature argument is ignored.
vekImage *computeAndUpdateSaliency(vekImage ***map_list, int iteration, vekSaliencyGraph **graph,
                                   const vekMImage *color_mimg, const vekMImage *, vekImage *superpixel_labels,
                                   const vekImage *saliency, const vekITSELFParameters *params) {
    return updateSaliency(map_list, iteration, graph, color_mimg, superpixel_labels, saliency, params, false,
                          "computeAndUpdateSaliency");
}

// Same estimate as computeAndUpdateSaliency, but the graph also gains two priors, the product map
// and the background map, and takes ownership of superpixel_labels. The unnamed feature argument
// is ignored.
vekImage *computeAndUpdateSaliencyByPriors(vekImage ***map_list, int iteration, vekSaliencyGraph **graph,
                                           const vekMImage *color_mimg, const vekMImage *,
                                           vekImage *superpixel_labels, const vekImage *saliency,
                                           const vekITSELFParameters *params) {
    return updateSaliency(map_list, iteration, graph, color_mimg, superpixel_labels, saliency, params, true,
                          "computeAndUpdateSaliencyByPriors");
}

// Merges the maps of all passes into the final one. The graph must carry prior 0 with a live label
// image, and map_list must hold itself_iterations + 1 maps. The graph should already be built on
// superpixel_labels, because the query and the dissimilarity are computed on that partition. The
// caller owns the returned image.
vekImage *getFinalSaliency(vekImage *const *map_list, vekSaliencyGraph **graph, vekImage *superpixel_labels,
                           const vekITSELFParameters *params) {
    constexpr const char *fn = "getFinalSaliency";
    requireArg(map_list, "Map list", fn);
    requireArg(graph, "Saliency graph", fn);
    requireArg(*graph, "Saliency graph", fn);
    requireImage(superpixel_labels, fn, "Label Image");
    requireParams(params, fn);
    vekSaliencyGraph *g = *graph;
    if (g->nbpriors < 1 || g->priors[0] == nullptr || g->priors[0]->superpixel_labels == nullptr)
        vekError("The saliency graph has no prior 0", fn);
    const vekSaliencyArray *p0 = g->priors[0];
    // Prior 0 is indexed by the labels of its own partition, so it is painted with those and not
    // with superpixel_labels.
    ImagePtr S(vekSaliencyImageFromArray(p0, p0->superpixel_labels));
    // With a single iteration the result is prior 0 alone, and map_list is not read.
    if (params->itself_iterations <= 1) return S.release();
    AdjRelPtr A(vekCircular(kSqrt2));
    ImagePtr Q(vekCuboidSaliencyIntegration(map_list, params->itself_iterations + 1, A.get(),
                                            params->integration_iteration, params->integration_lambda));
    // Lifts the integrated map to at least the prior at each voxel before it becomes the query.
    maxInto(Q.get(), S.get());
    vekSetSaliencyQuery(superpixel_labels, g, 7, 2, Q.get());
    SaliencyArrayPtr P(vekSaliencyPriorFromImage(superpixel_labels, Q.get()));
    SaliencyArrayPtr D(vekComputeSuperpixelGraphDissimilarityNew(g, P.get(), 1.0f, params->normalization_value + 0.03f));
    // Weights each superpixel's graph score by its own integrated saliency, so a superpixel with
    // saliency 0 ends at 0 whatever its score.
    for (long j = 0; j < D->n && j < P->n; j++) D->val[j] *= P->val[j];
    ImagePtr out(vekSaliencyImageFromArray(D.get(), superpixel_labels));
    // The weighting can lower values, so the prior is applied again. No voxel of the result is
    // below its value in S.
    maxInto(out.get(), S.get());
    return out.release();
}

// ---- Image utilities ----

vekMImage *convertToLab(const vekImage *image) {
    constexpr const char *fn = "convertToLab";
    requireImage(image, fn, "Image");
    MImagePtr out(vekCreateMImage(image->xsize, image->ysize, image->zsize, 3));
    copyVoxelSizes(image, out.get());
    const int n = image->n;
    if (image->Cb != nullptr && image->Cr != nullptr) {
        const int N = static_cast<int>(vekNormalizationValue(vekMaximumValue(image)));
        // The factor 16 raises the work estimate per voxel, since the colour conversion costs far
        // more than a copy. Each iteration writes just its own voxel, so the loop needs no
        // locking.
        const int nt = threadsFor(static_cast<long long>(n) * 16);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++) {
            vekColor c{};
            c.val[0] = image->val[p];
            c.val[1] = image->Cb[p];
            c.val[2] = image->Cr[p];
            const vekFColor lab = vekYCbCrtoLabNorm(c, N);
            for (int b = 0; b < 3; b++) out->val[p][b] = lab.val[b];
        }
    } else {
        for (int p = 0; p < n; p++)
            for (int b = 0; b < 3; b++) out->val[p][b] = static_cast<float>(image->val[p]);
    }
    return out.release();
}

// Builds the implicit graph for the superpixel step from the image bands plus one saliency band.
// The caller owns the graph.
vekIGraph *vekInitOISFIGraph(const vekImage *image, const vekImage *mask, const vekImage *saliency) {
    constexpr const char *fn = "vekInitOISFIGraph";
    requireImage(image, fn, "Image");
    requireImage(saliency, fn, "Saliency map");
    // Radius 1 links voxels that share an edge in 2D or a face in 3D, which gives 4 or 6
    // neighbours.
    AdjRelPtr A(image->zsize < 2 ? vekCircular(1.0f) : vekSpheric(1.0f));
    MImagePtr bands(vekImageToMImage(image, image->Cb != nullptr ? LAB_CSPACE : GRAY_CSPACE));
    MImagePtr ext(vekExtendMImageByGrayObjSalMap(bands.get(), saliency));
    return vekImplicitIGraph(ext.get(), mask, A.get());
}

// Returns a copy of mimg with the saliency map appended as the last band, at index m. The caller
// owns it.
vekMImage *vekExtendMImageByGrayObjSalMap(const vekMImage *mimg, const vekImage *saliency) {
    constexpr const char *fn = "vekExtendMImageByGrayObjSalMap";
    requireMImage(mimg, fn, "Image");
    requireImage(saliency, fn, "Saliency map");
    if (!vek::detail::sameDomain(mimg, saliency)) vekError("Images must have the same domain", fn);
    const unsigned long m = mimg->m;
    MImagePtr out(vekCreateMImage(mimg->xsize, mimg->ysize, mimg->zsize, static_cast<int>(m + 1)));
    copyVoxelSizes(mimg, out.get());
    const float N = static_cast<float>(vekNormalizationValue(vekMaximumValue(saliency)));
    for (unsigned long p = 0; p < mimg->n; p++) {
        for (unsigned long b = 0; b < m; b++) out->val[p][b] = mimg->val[p][b];
        // Dividing by the normalization value brings saliency to the range 0 to 1. With N at 255,
        // a value of 51 becomes 0.2.
        out->val[p][m] = static_cast<float>(saliency->val[p]) / N;
    }
    return out.release();
}

// Counts connected regions of equal nonzero value by flooding each one breadth-first from its
// first unseen voxel. Touching regions with different values count separately, and a map of zeros
// gives 0.
int vekConnCompCounting(const vekImage *image) {
    constexpr const char *fn = "vekConnCompCounting";
    requireImage(image, fn, "Image");
    // This radius reaches the corner neighbours, 26 in 3D. In a single slice the offsets in z fail
    // the bounds check, which leaves 8.
    AdjRelPtr A(vekSpheric(std::sqrt(3.0f)));
    const int n = image->n;
    // The flags must start at zero for the scan to work. Asking for at least one element avoids a
    // zero-sized allocation.
    Buffer<unsigned char> seen(allocArray<unsigned char>(std::max(n, 1), fn));
    Buffer<int> queue(allocArray<int>(std::max(n, 1), fn));
    int count = 0;
    for (int s = 0; s < n; s++) {
        if (image->val[s] == 0 || seen[s]) continue;
        count++;
        const int v = image->val[s];
        int head = 0, tail = 0;
        queue[tail++] = s;
        seen[s] = 1;
        while (head < tail) {
            const int p = queue[head++];
            // Splits the index into coordinates. With xsize 10 and ysize 5, p = 73 gives x = 3, y
            // = 2 and z = 1, and back again 3 + 2 * 10 + 1 * 50 = 73.
            const int x = p % image->xsize, y = (p / image->xsize) % image->ysize,
                      z = p / (image->xsize * image->ysize);
            // Entry 0 of the adjacency is the voxel itself, so the loop starts at 1.
            for (int i = 1; i < A->n; i++) {
                const int qx = x + A->dx[i], qy = y + A->dy[i], qz = z + A->dz[i];
                if (qx < 0 || qy < 0 || qz < 0 || qx >= image->xsize || qy >= image->ysize || qz >= image->zsize)
                    continue;
                const int q = qx + image->tby[qy] + image->tbz[qz];
                if (seen[q] || image->val[q] != v) continue;
                // Marking a voxel when it enters the queue, not when it leaves, means it is queued
                // once at most. This is why n slots are enough.
                seen[q] = 1;
                queue[tail++] = q;
            }
        }
    }
    return count;
}

// Rescales each band on its own, so bands with different ranges become comparable. The input is
// left unchanged and the caller owns the result.
vekMImage *vekNormalizeByBand(const vekMImage *mimg) {
    constexpr const char *fn = "vekNormalizeByBand";
    requireMImage(mimg, fn, "Image");
    requireFiniteBands(mimg, fn);
    MImagePtr out(vekCopyMImage(mimg));
    for (unsigned long b = 0; b < mimg->m; b++) {
        float M = 0.0f, m = FLT_MAX;
        for (unsigned long p = 0; p < mimg->n; p++) {
            M = std::max(M, mimg->val[p][b]);
            m = std::min(m, mimg->val[p][b]);
        }
        // A band holding 2, 4 and 6 becomes 0, 0.5 and 1. A constant band is set to 0, because M -
        // m would be a division by zero.
        for (unsigned long p = 0; p < mimg->n; p++)
            out->val[p][b] = M == m ? 0.0f : (mimg->val[p][b] - m) / (M - m);
    }
    return out.release();
}

// Clusters the voxels' band vectors with k-means and returns the data set, which the caller owns.
// The group count is read back from the data set after clustering, so rely on ngroups and not on
// k.
vekDataSet *computeQuantizedDatasetKMeans(const vekMImage *mimg, int k, int *ngroups, int max_iterations,
                                          float min_improvement) {
    constexpr const char *fn = "computeQuantizedDatasetKMeans";
    requireMImage(mimg, fn, "Image");
    requireArg(ngroups, "Number of groups", fn);
    // A NaN makes distance comparisons false, so non-finite bands are refused before clustering.
    requireFiniteBands(mimg, fn);
    vekDataSet *Z = vekMImageToDataSet(mimg, nullptr, 0.0f);
    vekClusterDataSetByKMeans(Z, k, max_iterations, false, true, false, min_improvement);
    *ngroups = Z->ngroups;
    return Z;
}

void vekWriteOverlay(const vekImage *image, const vekImage *superpixel_labels, const char *path) {
    constexpr const char *fn = "vekWriteOverlay";
    requireImage(image, fn, "Image");
    requireImage(superpixel_labels, fn, "Label Image");
    requireArg(path, "Path", fn);
    const int N = static_cast<int>(vekNormalizationValue(vekMaximumValue(image)));
    // Borders are drawn on a copy, so the caller's image keeps its pixels.
    ImagePtr copy(vekCopyImage(image));
    ImagePtr border(vekBorderImage(superpixel_labels, false));
    vekColor rgb{};
    // Full red and green without blue is yellow. It is converted because the image stores YCbCr,
    // and scaling by N keeps it at full brightness for the image's range.
    rgb.val[0] = N;
    rgb.val[1] = N;
    rgb.val[2] = 0;
    const vekColor yellow = vekRGBtoYCbCr(rgb, N);
    // Radius 0 holds just the pixel itself, so the borders are not thickened.
    AdjRelPtr A(vekCircular(0.0f));
    vekDrawBorders(copy.get(), border.get(), A.get(), yellow, A.get());
    // Passing the path as an argument to "%s" keeps a percent sign in it from being read as a
    // format.
    vekWriteImageByExt(copy.get(), "%s", path);
}

// Writes the first three bands as an 8-bit colour image; further bands are ignored.
void vekWriteLabAsRGB(const vekMImage *lab_mimg, const char *path) {
    constexpr const char *fn = "vekWriteLabAsRGB";
    requireMImage(lab_mimg, fn, "Image");
    requireArg(path, "Path", fn);
    if (lab_mimg->m < 3) vekError("A Lab image needs three bands, not %lu", fn, lab_mimg->m);
    requireFiniteBands(lab_mimg, fn);
    ImagePtr img(vekCreateColorImage(lab_mimg->xsize, lab_mimg->ysize, lab_mimg->zsize, 8));
    for (unsigned long p = 0; p < lab_mimg->n; p++) {
        vekFColor lab{};
        // Expands bands in the range 0 to 1 to Lab units: L to 0..150, a and b to -128..128. The
        // triple 0.5, 0.5, 0.5 becomes 75, 0, 0, a neutral grey.
        lab.val[0] = 150.0f * lab_mimg->val[p][0];
        lab.val[1] = 256.0f * lab_mimg->val[p][1] - 128.0f;
        lab.val[2] = 256.0f * lab_mimg->val[p][2] - 128.0f;
        const vekColor ycbcr = vekRGBtoYCbCr(vekLabtoRGB(lab, 255), 255);
        img->val[p] = ycbcr.val[0];
        img->Cb[p] = static_cast<unsigned short>(ycbcr.val[1]);
        img->Cr[p] = static_cast<unsigned short>(ycbcr.val[2]);
    }
    vekWriteImageByExt(img.get(), "%s", path);
}

// Forwards its arguments unchanged, so it samples exactly as vekSamplingByOSMOX does.
vekImage *vekSamplingByOSMOX_new(const vekImage *objsm, const vekImage *mask, int num_seeds, float obj_perc,
                                 float sigma_ratio) {
    return vekSamplingByOSMOX(objsm, mask, num_seeds, obj_perc, sigma_ratio);
}
