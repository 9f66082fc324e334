// Marker placement of segmentation resuming: the voxels one marker tries.
//
// A marker covers voxels within half its length of its centre, so a scan needs to visit only the
// box around the centre that holds that disk; voxels outside it fail the distance test anyway, and
// the box keeps the image's index order, so both scans mark the same voxels. The whole-image scan
// stays for comparison (tests, benchmarks).
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>

#include "vekImage.h"

namespace vek::detail::resuming {

enum class Scan { kBox, kWholeImage };

// The inclusive range [lo, hi] of one axis of size `size` around c within `reach`.
struct Span {
    int lo, hi;
};
inline Span spanAround(int c, double reach, int size, Scan scan) {
    if (scan == Scan::kWholeImage || !(reach < static_cast<double>(size))) return {0, size - 1};
    if (!(reach >= 0.0)) return {0, -1};
    const int r = static_cast<int>(std::floor(reach)) + 1;
    return {std::max(c - r, 0), std::min(c + r, size - 1)};
}

// Calls tryVoxel(q) for the voxels of the box [x0, x1] x [y0, y1] x [z0, z1] in index order.
template <typename Try>
void scanBox(const vekImage *img, Span x, Span y, Span z, Try &&tryVoxel) {
    for (int k = z.lo; k <= z.hi; k++) {
        for (int j = y.lo; j <= y.hi; j++) {
            const int row = img->tby[j] + img->tbz[k];
            for (int i = x.lo; i <= x.hi; i++) tryVoxel(row + i);
        }
    }
}

// The voxels one marker centred at c tries, in order: the XY, XZ and YZ planes through c in turn
// (axesOnly), or every voxel around c; reach is half the marker's length.
template <typename Try>
void markerScan(const vekImage *img, vekVoxel c, double reach, bool axesOnly, Scan scan, Try &&tryVoxel) {
    const Span x = spanAround(c.x, reach, img->xsize, scan);
    const Span y = spanAround(c.y, reach, img->ysize, scan);
    const Span z = spanAround(c.z, reach, img->zsize, scan);
    if (!axesOnly) {
        scanBox(img, x, y, z, tryVoxel);
        return;
    }
    scanBox(img, x, y, Span{c.z, c.z}, tryVoxel);
    scanBox(img, x, Span{c.y, c.y}, z, tryVoxel);
    scanBox(img, Span{c.x, c.x}, y, z, tryVoxel);
}

// vekSelectSeedsBasedOnEDT with the scan chosen (see vekSegmentationResuming.h).
int selectSeedsBasedOnEDT(vekVoxel centre, vekImage *gt, vekImage *dist, vekImage *root, vekImage *errcomp,
                          double max_marker_length, double min_safe_distance_to_border, vekImage *seed_img,
                          vekImage *mkid_img, int marker_id, bool axes_only, Scan scan);

} // namespace vek::detail::resuming
