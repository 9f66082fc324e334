/*
 * Converts saliency between one float per superpixel and one integer per voxel. Labels start at 1
 * while the arrays start at 0, so the value of label l sits at index l - 1 throughout. Going from
 * image to array averages the voxels of each superpixel and then normalises; going back paints 255
 * times the value over the superpixel's voxels.
 */
#include "vekSaliencyArray.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "core/detail/omp.hpp"
#include "core/detail/records.hpp"
#include "image/detail/checks.hpp"
#include "segmentation/detail/saliency.hpp"

using vek::detail::requireImage;
using vek::detail::threadsFor;
namespace sal = vek::detail::saliency;

vekSaliencyArray *vekCreateSaliencyArray(long n) {
    return vek::detail::createRecord<vekSaliencyArray>(n, "vekCreateSaliencyArray");
}

void vekDestroySaliencyArray(vekSaliencyArray **sal) { vek::detail::destroyRecord(sal); }

// Copies the values only. A caller that needs the label image on the copy has to set it, as
// implicitSalientRegionSmoothing does.
vekSaliencyArray *vekCopySaliencyArray(const vekSaliencyArray *sal) {
    constexpr const char *fn = "vekCopySaliencyArray";
    sal::requireSaliencyArray(sal, fn);
    vekSaliencyArray *copy = vek::detail::createRecord<vekSaliencyArray>(sal->n, fn);
    if (sal->n > 0) std::memcpy(copy->val, sal->val, static_cast<std::size_t>(sal->n) * sizeof(float));
    return copy;
}

vekSaliencyArray *vekSaliencyPriorFromImage(vekImage *superpixel_labels, const vekImage *image) {
    constexpr const char *fn = "vekSaliencyPriorFromImage";
    const sal::Superpixels sp = sal::superpixelsOf(superpixel_labels, fn);
    requireImage(image, fn);
    vek::detail::requireSameDomain(superpixel_labels, image, fn);
    // Indexed by the label itself, hence one extra slot for 0. The sums are accumulated straight
    // away, so the buffer must come zeroed.
    vek::detail::Buffer<double> sum(vek::detail::allocArray<double>(static_cast<std::size_t>(sp.n) + 1, fn));
    for (int p = 0; p < image->n; p++) sum[superpixel_labels->val[p]] += image->val[p];
    vekSaliencyArray *out = sal::newSaliencyArray(sp.n, superpixel_labels, fn);
    for (long l = 1; l <= sp.n; l++) {
        // A label without voxels is skipped, which avoids dividing by zero.
        if (sp.count[l] > 0) out->val[l - 1] = static_cast<float>(sum[l] / static_cast<double>(sp.count[l]));
    }
    sal::minMaxNormalize(out->val, sp.count.get(), sp.n);
    return out;
}

vekImage *vekSaliencyImageFromArray(const vekSaliencyArray *sal, const vekImage *superpixel_labels) {
    constexpr const char *fn = "vekSaliencyImageFromArray";
    sal::requireSaliencyArray(sal, fn);
    requireImage(superpixel_labels, fn, "Label Image");
    sal::requireLabelsOf(sal, superpixel_labels, fn);
    const int *label = superpixel_labels->val;
    vekImage *out = vekCreateImageFromImage(superpixel_labels);
    const int nt = threadsFor(superpixel_labels->n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < superpixel_labels->n; p++) {
        // The fraction is cut, not rounded: 0.5 gives 127.5 and is stored as 127.
        const float v = 255 * sal->val[label[p] - 1];
        // (int) of NaN or of a value beyond the int range is undefined behaviour.
        if (std::isnan(v)) {
            out->val[p] = 0;
        } else if (v >= 2147483648.0f) {
            out->val[p] = INT_MAX;
        } else if (v <= -2147483648.0f) {
            out->val[p] = INT_MIN;
        } else {
            out->val[p] = static_cast<int>(v);
        }
    }
    return out;
}
