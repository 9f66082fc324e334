// Seeds on the domes of a map (its opened components above an Otsu-based threshold) followed by a
// grid on the flat rest of a mask: the seeding of the symmetric supervoxels (domes of asymmetry)
// and of the supervoxels of the anomaly screening (domes of registration error).
#pragma once

#include "vekImage.h"
#include "vekTypedArrays.h"

namespace vek::detail::brain {

// How a seeding reports itself. It prints
//   "### <tag>otsu = %f\n", "### <tag>thres = %f\n\n",
//   "<tag>n_samples_on_<domes>: <k>\n", "<tag>n_samples_on_<flat>: <asked>\n",
//   "<tag>n_samples_on_<flat>: <obtained>\n" and "** <tag>grid->n: <total>\n",
// and, when debugLabel >= 0, leaves its stages in tmp/<stage>_<debugLabel>.nii.gz.
struct DomeReport {
    const char *tag;            // "" or "[label = 3] "
    const char *domes, *flat;   // names of the two kinds of seeds in the counts
    bool raisedThreshold;       // print the threshold raised to 1 rather than as computed
    int debugLabel;             // < 0: no debug images
    const char *function;       // names warnings
};

// masked is map kept inside bin_mask (its domain checked). The threshold is thresFactor times the
// Otsu threshold of masked inside the bounding box of bin_mask, raised to 1 (a threshold of 0 would
// make the background a dome) and at most INT_MAX; the domes are the voxels of masked at or above
// it. Each component of the domes opened by radius 1 (circle 1.4 in 2-D, sphere 1.74 in 3-D) gives
// the first voxel where map is highest in it, in label order; the rest of the mask gets a grid of
// about nFlat samples. *domes, when not null, receives the labelled opened domes.
vekIntArray *seedsOnDomes(const vekImage *map, const vekImage *masked, const vekImage *bin_mask, int nFlat,
                          float thresFactor, const DomeReport &report, vekImage **domes);

// Writes img to the path of `pattern` (one %d, the object's label) as a best-effort debug image.
void writeLabelledDebugImage(const vekImage *img, const char *pattern, int label, const char *function);

} // namespace vek::detail::brain
