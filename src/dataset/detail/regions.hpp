// Shared steps of the region (supervoxel) data sets: the region count of a label image, voxel
// colours in the spaces the region features use, and the copy of the label image that such a set
// keeps as its reference data.
#pragma once

#include <algorithm>

#include "core/detail/checks.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekImage.h"

namespace vek::detail {

// n, the number of regions (the label image's maximum, at least 0); with `everyVoxel` a voxel
// labelled 0 or below is the fatal "Minimum label value must be 1" under `minFunction`.
inline int regionCount(const vekImage *label, bool everyVoxel, const char *minFunction) {
    int lo = 0, hi = 0;
    if (label->n > 0) lo = hi = label->val[0];
    for (int p = 1; p < label->n; p++) {
        lo = std::min(lo, label->val[p]);
        hi = std::max(hi, label->val[p]);
    }
    if (everyVoxel && lo < 1) vekError("Minimum label value must be 1", minFunction);
    return std::max(hi, 0);
}

inline bool isColourImage(const vekImage *img) { return img->Cb != nullptr && img->Cr != nullptr; }

inline vekColor ycbcrAt(const vekImage *img, int p) {
    vekColor c{};
    c.val[0] = img->val[p];
    c.val[1] = img->Cb[p];
    c.val[2] = img->Cr[p];
    return c;
}

// The normalisation value of an intensity image (255 for 8 bits, 4095 for 12, ...).
inline int normalizationOf(const vekImage *img) {
    return static_cast<int>(vekNormalizationValue(vekMaximumValue(img)));
}

// Z keeps a copy of the region image as reference data; sample r - 1 then gets id r. (The region
// image has more voxels than the set has samples, so the count check of vekSetRefData does not
// apply.)
inline void attachRegionImage(vekDataSet *Z, const vekImage *label, bool regionIds) {
    Z->ref_data = vekCopyImage(label);
    Z->ref_data_type = VEK_REF_DATA_IMAGE;
    if (regionIds) {
        for (int i = 0; i < Z->nsamples; i++) Z->sample[i].id = i + 1;
    }
}

} // namespace vek::detail
