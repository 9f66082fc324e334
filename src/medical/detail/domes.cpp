/*
 * Turns a map and a mask into one list of seed voxels. An Otsu threshold taken in the mask's
 * bounding box splits the mask into domes and flat region; each opened, labelled dome then gives
 * its maximum and the flat region a grid. The maxima come first in the result, the grid samples
 * after them. The flat region is taken before the opening, so voxels that the opening strips from
 * a dome belong to neither part.
 */
#include "medical/detail/domes.hpp"

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/detail/ctext.hpp"
#include "image/detail/debugimage.hpp"
#include "medical/detail/brain.hpp"
#include "vekAdjacency.h"
#include "vekBoundingBox.h"
#include "vekImageRegions.h"
#include "vekMathMorph.h"
#include "vekSeeds.h"
#include "vekThreshold.h"

namespace vek::detail::brain {

void writeLabelledDebugImage(const vekImage *img, const char *pattern, int label, const char *function) {
    char path[64];
    vek::detail::formatC(path, sizeof path, pattern, label);
    writeDebugImage(img, path, function);
}

vekIntArray *seedsOnDomes(const vekImage *map, const vekImage *masked, const vekImage *bin_mask, int nFlat,
                          float thresFactor, const DomeReport &report, vekImage **domes_out) {
    const char *tag = report.tag;
    const auto debug = [&](const vekImage *img, const char *pattern) {
        if (report.debugLabel >= 0) writeLabelledDebugImage(img, pattern, report.debugLabel, report.function);
    };

    const vekBoundingBox bb = vekMinBoundingBox(bin_mask, nullptr);
    int otsu = 0;
    // A box whose end lies before its begin has nothing to extract; otsu then stays 0 and the
    // threshold is raised to 1.
    if (bb.begin.x <= bb.end.x && bb.begin.y <= bb.end.y && bb.begin.z <= bb.end.z) {
        const ImagePtr roi(vekExtractROI(masked, bb));
        debug(roi.get(), "tmp/obj_img_roi_%d.nii.gz");
        otsu = vekOtsu(roi.get());
    }
    const float thres = thresFactor * static_cast<float>(otsu);
    // Below 1 (or not a number) every voxel, the background included, would be a dome; an infinite
    // threshold leaves none, as a huge one does.
    const float raised = thres >= 1.0f ? thres : 1.0f;
    vek::detail::printC(stdout, "### %sotsu = %f\n", tag, static_cast<double>(otsu));
    vek::detail::printC(stdout, "### %sthres = %f\n\n", tag,
                        static_cast<double>(report.raisedThreshold ? raised : thres));
    // 2147483520 is the largest float below 2^31, and converting a larger one to int would be
    // undefined. Smaller thresholds are truncated: factor 1.5 and otsu 25 give 37.5, so t = 37 and
    // a voxel of value 37 is already a dome.
    const int t = raised >= 2147483520.0f ? INT_MAX : static_cast<int>(raised);
    const ImagePtr domes(vekThreshold(masked, t, INT_MAX, 1));
    debug(domes.get(), "tmp/domes_%d.nii.gz");

    // The flat region: the mask's voxels outside the domes.
    const ImagePtr flat(newImageLike(bin_mask));
    long nFlatVoxels = 0;
    for (int p = 0; p < bin_mask->n; p++) {
        flat->val[p] = bin_mask->val[p] != 0 && domes->val[p] == 0;
        nFlatVoxels += flat->val[p];
    }
    debug(flat.get(), "tmp/flat_region_masked_%d.nii.gz");

    const ImagePtr opened(vekOpenBin(domes.get(), 1.0f));
    debug(opened.get(), "tmp/domes_open_%d.nii.gz");
    const AdjRelPtr A(map->zsize <= 1 ? vekCircular(1.4f) : vekSpheric(1.74f));
    ImagePtr comps(vekFastLabelComp(opened.get(), A.get()));
    debug(comps.get(), "tmp/domes_open_labeled_%d.nii.gz");

    vekIntArray *firstMax = nullptr;
    const IntArrayPtr maxima(vekMaximumObjectValues(map, comps.get(), &firstMax));
    const IntArrayPtr where(firstMax);
    // Entry 0 belongs to the background, so the domes are entries 1 to k.
    const long k = maxima->n - 1;
    std::printf("%sn_samples_on_%s: %ld\n", tag, report.domes, k);
    std::printf("%sn_samples_on_%s: %d\n", tag, report.flat, nFlat);

    IntArrayPtr grid;
    if (nFlatVoxels > 0) {
        const float radius = vekEstimateGridOnMaskSamplingRadius(flat.get(), -1, nFlat);
        grid.reset(vekGridSamplingOnMask(flat.get(), radius, -1, nFlat));
    } else {
        grid.reset(vekCreateIntArray(0));
    }
    std::printf("%sn_samples_on_%s: %ld\n", tag, report.flat, grid->n);

    // Sized by the samples the grid really gave, which may differ from nFlat.
    vekIntArray *out = vekCreateIntArray(k + grid->n);
    for (long l = 1; l <= k; l++) out->val[l - 1] = where->val[l];
    if (grid->n > 0) std::memcpy(out->val + k, grid->val, static_cast<std::size_t>(grid->n) * sizeof(int));
    std::printf("** %sgrid->n: %ld\n", tag, out->n);
    // Releasing hands the image to the caller, who must destroy it; otherwise comps frees it on
    // return.
    if (domes_out != nullptr) *domes_out = comps.release();
    return out;
}

} // namespace vek::detail::brain
