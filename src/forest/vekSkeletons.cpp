// Multiscale skeletons (2-D from contour positions and lengths, 3-D from lazy geodesic searches on
// the surface), the medial axis and its reconstruction, and the point and path queries on
// skeletons.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekColor.h"
#include "vekDialog.h"
#include "vekMarkers.h"
#include "vekRepresentation.h"
#include "vekSeeds.h"

namespace vek::detail::forest {
namespace {

// A set listing elems[0..n-1] in order (head elems[0]).
vekSet *setInOrder(const int *elems, long n) {
    // The set grows at its head, so the array is walked backwards. With n equal to 0 the result is
    // the null set.
    vekSet *S = nullptr;
    for (long k = n - 1; k >= 0; k--) vekInsertSet(&S, elems[k]);
    return S;
}

// The voxels that pass, pushed at the head in increasing index order.
template <typename Keep>
vekSet *scanToSet(int n, Keep &&keep) {
    // The finished set therefore lists its voxels in decreasing order: if 2, 5 and 9 pass, the
    // head is 9, then 5, then 2. It is null when none passes.
    vekSet *S = nullptr;
    for (int p = 0; p < n; p++) {
        if (keep(p)) vekInsertSet(&S, p);
    }
    return S;
}

// ---- 2-D skeletons ----

// The salience of each pixel of the first plane from the contour value of the roots around it:
// over the 4-neighbours q of p in the same border component whose root differs, the largest
// min(d, P - d), d the contour value of q's root less that of p's root and P the component's
// perimeter (its largest contour value); -1 when a neighbour belongs to a higher component (the
// SKIZ); 0 at the contour (pixels that are their own root) and where the label is 0.
template <typename T>
void skeleton2D(const vekImage *root, const vekImage *label, const T *contour, T *out, const char *function) {
    const int n = label->n, xs = label->xsize, ys = label->ysize;
    const int plane = std::min(n, xs * ys);
    const int *lab = label->val, *rt = root->val;
    int maxLabel = 0;
    for (int p = 0; p < n; p++) maxLabel = std::max(maxLabel, lab[p]);
    // One entry per label, with index 0 left unused because the background has no perimeter.
    Buffer<T> perimeter(allocArray<T>(static_cast<std::size_t>(maxLabel) + 1, function));
    for (int p = 0; p < n; p++) {
        // Contour values grow along a border, so the largest one found under a label stands for
        // its length.
        if (lab[p] > 0) perimeter[lab[p]] = std::max(perimeter[lab[p]], contour[p]);
    }
    constexpr int kDx[4] = {0, -1, 1, 0}, kDy[4] = {-1, 0, 0, 1};
    for (int p = 0; p < plane; p++) {
        const int l = lab[p], r = rt[p];
        if (l == 0 || r == p) {
            out[p] = T(0);
            continue;
        }
        const int x = p % xs, y = p / xs;
        T m = T(0);
        for (int k = 0; k < 4; k++) {
            const int qx = x + kDx[k], qy = y + kDy[k];
            // Testing x and y apart keeps a pixel at the end of a row from taking the start of the
            // next row as its neighbour.
            if (qx < 0 || qy < 0 || qx >= xs || qy >= ys) continue;
            const int q = qx + qy * xs;
            // Only the side with the lower label is marked, which keeps the separating line from
            // being drawn on both sides. The break lets -1 win over a salience already found.
            if (lab[q] > l) {
                m = T(-1);
                break;
            }
            // Higher labels were handled above, so this drops lower labels and the background, as
            // well as neighbours that share the root of p.
            if (lab[q] != l || rt[q] == r) continue;
            // The difference is signed. With a perimeter of 40 and contour values 35 and 5, d is
            // 30 and the shorter way round is min(10, 30) = 10. Seen from the other pixel d is
            // -30, which loses against the starting 0, so just one pixel of the pair gets the
            // value.
            const T d = contour[rt[q]] - contour[r];
            m = std::max(m, std::min(perimeter[l] - d, d));
        }
        out[p] = m;
    }
}

// Shared by the two float versions. It rescales the saliences to 0..100 and gives the SKIZ pixels
// the full 100. The distance and relabelled images go to the caller when asked for, and are freed
// here otherwise.
vekFImage *msskel2D(const vekImage *label_img, const vekAdjRel *A, vekSide side, vekImage **dist_out,
                    vekImage **relabel_img_out, const char *function) {
    requireImage(label_img, function, "Label Image");
    requireAdjRelOrNull(A, function);
    // The contour lengths first: a volume stops there, before its distance transform.
    const FImagePtr G(vekLabelContourPixelByGeoLen(label_img));
    vekImage *rootImg = nullptr, *labelImg = nullptr;
    ImagePtr D(vekEuclDistTrans(label_img, A, side, &rootImg, &labelImg, nullptr));
    const ImagePtr R(rootImg);
    ImagePtr L(labelImg);
    FImagePtr S(vekCreateFImage(label_img->xsize, label_img->ysize, label_img->zsize));
    skeleton2D<float>(R.get(), L.get(), G->val, S->val, function);
    float top = 0.0f;
    const int n = S->n;
    float *s = S->val;
    // SKIZ pixels hold -1 and cannot raise the maximum, which starts at 0.
    for (int p = 0; p < n; p++) top = std::max(top, s[p]);
    for (int p = 0; p < n; p++) {
        // An exact comparison works because skeleton2D stores -1 as such and its other results are
        // not negative. With a top of 8, a salience of 2 becomes 25. If top is 0, the remaining
        // pixels stay at 0.
        if (s[p] == -1.0f) {
            s[p] = 100.0f;
        } else if (top > 0.0f) {
            s[p] = s[p] / top * 100.0f;
        }
    }
    vekFCopyVoxelSizeFromImage(label_img, S.get());
    if (dist_out != nullptr) *dist_out = D.release();
    if (relabel_img_out != nullptr) *relabel_img_out = L.release();
    return S.release();
}

// One colour channel of the salience palette: 255 max(0, (a - |v - b| - |v - c|) / 2), rounded.
int channel(double v, double a, double b, double c) {
    return static_cast<int>(std::lround(255.0 * std::max(0.0, (a - std::fabs(v - b) - std::fabs(v - c)) / 2.0)));
}

// ---- Skeleton points ----

// Non-zero neighbours of p under nb (displacements leaving the image ignored), and whether some
// displacement left it.
struct NeighbourCount {
    int nonzero = 0;
    bool outside = false;
};

// The number of neighbours visited is compared with the number the adjacency declares, so a
// shortfall means that some displacement left the image. Callers pass A->n - 1, which leaves out
// the centre.
NeighbourCount countAround(const Neighborhood &nb, const vekImage *img, int p, int declared) {
    NeighbourCount c;
    int seen = 0;
    nb.forEach(p, [&](int q) {
        seen++;
        if (img->val[q] != 0) c.nonzero++;
    });
    c.outside = seen < declared;
    return c;
}

// A terminal point has exactly one non-zero neighbour. Points whose neighbourhood is cut by the
// image frame are rejected, unlike in vekEndPoints, which has no such test.
vekSet *terminalPointSet(const vekImage *skel, const char *function) {
    const AdjRelPtr A(vekCircular(1.4142135f));
    const Neighborhood nb = neighborhoodOf(A.get(), skel, function);
    const int declared = A->n - 1;
    return scanToSet(skel->n, [&](int p) {
        if (skel->val[p] == 0) return false;
        const NeighbourCount c = countAround(nb, skel, p, declared);
        return !c.outside && c.nonzero == 1;
    });
}

// More than two non-zero neighbours make a branch point. One junction can yield several: where
// three straight arms meet in a T, the centre and the first pixel of each arm all pass, since the
// arms also touch each other diagonally.
vekSet *branchPointSet(const vekImage *skel, const char *function) {
    const AdjRelPtr A(vekCircular(1.5f));
    const Neighborhood nb = neighborhoodOf(A.get(), skel, function);
    return scanToSet(skel->n, [&](int p) {
        return skel->val[p] != 0 && countAround(nb, skel, p, A->n - 1).nonzero > 2;
    });
}

// ---- Shape reconstruction ----

// The displacements of the largest ball, ordered by squared length so that every smaller ball is
// a prefix of them.
struct Disp {
    int dx, dy, dz;
    long long sq;
};

// Squaring a rounded root may land just below the integer it came from, so 0.5 is added before
// truncating. For r = sqrt(5) the bound is 5 whichever way the root was rounded.
long long ballBound(float r) { return static_cast<long long>(static_cast<double>(r * r) + 0.5); }

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

// Runs skeleton2D on integer contour positions instead of lengths. The result is not rescaled:
// saliences stay in contour units and SKIZ pixels keep their -1.
vekImage *vekIntMSSkel2D(const vekImage *bin, const vekAdjRel *A, vekSide side) {
    constexpr const char *fn = "vekIntMSSkel2D";
    requireImage(bin, fn);
    requireAdjRelOrNull(A, fn);
    const ImagePtr C(vekLabelContPixel(bin));
    vekImage *rootImg = nullptr, *labelImg = nullptr;
    const ImagePtr D(vekEuclDistTrans(bin, A, side, &rootImg, &labelImg, nullptr));
    const ImagePtr R(rootImg), L(labelImg);
    ImagePtr out(newImageLike(bin));
    skeleton2D<int>(R.get(), L.get(), C->val, out->val, fn);
    return out.release();
}

// Does the same as vekMSSkel2D; only the function name passed on for messages differs.
vekFImage *vekMSSkel2DDistMap(const vekImage *label_img, const vekAdjRel *A, vekSide side, vekImage **dist_out,
                              vekImage **relabel_img_out) {
    return msskel2D(label_img, A, side, dist_out, relabel_img_out, "vekMSSkel2DDistMap");
}

vekFImage *vekMSSkel2D(const vekImage *label_img, const vekAdjRel *A, vekSide side, vekImage **dist_out,
                       vekImage **relabel_img_out) {
    return msskel2D(label_img, A, side, dist_out, relabel_img_out, "vekMSSkel2D");
}

// Paints the background white, the object border black, other object pixels of salience up to 1
// white, and the rest by salience on a scale from blue to red.
vekImage *vekColorMSSkel2D(const vekImage *bin) {
    constexpr const char *fn = "vekColorMSSkel2D";
    requireImage(bin, fn);
    const AdjRelPtr A(vekCircular(1.5f)), A1(vekCircular(1.0f));
    const FImagePtr S(vekMSSkel2D(bin, A.get(), VEK_INTERIOR, nullptr, nullptr));
    const ImagePtr B(vekFindAndLabelObjectBorders(bin, A1.get()));
    const int n = bin->n;
    float mx = -FLT_MAX, mn = FLT_MAX;
    for (int p = 0; p < n; p++) {
        mx = std::max(mx, S->val[p]);
        mn = std::min(mn, S->val[p]);
    }
    ImagePtr out(vekCreateColorImage(bin->xsize, bin->ysize, bin->zsize, 8));
    copyVoxelSizes(bin, out.get());
    const vekColor white = vekRGBtoYCbCr(vekRGBColor(255, 255, 255), 255);
    const vekColor black = vekRGBtoYCbCr(vekRGBColor(0, 0, 0), 255);
    // Writes one pixel of all three planes, the luminance in val and the two chroma values in Cb
    // and Cr.
    auto paint = [&](int p, const vekColor &c) {
        out->val[p] = c.val[0];
        out->Cb[p] = static_cast<unsigned short>(c.val[1]);
        out->Cr[p] = static_cast<unsigned short>(c.val[2]);
    };
    const double span = static_cast<double>(mx) - mn;
    for (int p = 0; p < n; p++) {
        const float s = S->val[p];
        if (bin->val[p] == 0) {
            paint(p, white);
        } else if (s <= 1.0f) {
            // Border pixels are their own roots and have salience 0, so they come through this
            // branch.
            paint(p, B->val[p] != 0 ? black : white);
        } else {
            // span > 0 here: s > 1 while the contour holds 0.
            const double v = (s - mn) / span * 4.4 + 0.8;
            // v runs from 0.8 to 5.2. Blue is full for v between 1 and 2, green between 2 and 4,
            // red between 4 and 5, and the slopes overlap to blend them. At v = 5.2 only red is
            // left, at 204.
            const vekColor rgb = vekRGBColor(channel(v, 3, 4, 5), channel(v, 4, 2, 4), channel(v, 3, 1, 2));
            paint(p, vekRGBtoYCbCr(rgb, 255));
        }
    }
    return out.release();
}

// Turns a grey image into a solid relief: a pixel of value 3 fills slices 0 to 3 of its column,
// four voxels in all. A value of 0 still fills slice 0, and a negative one leaves the column
// empty.
vekImage *vekLiftImage(const vekImage *img) {
    constexpr const char *fn = "vekLiftImage";
    requireImage(img, fn);
    if (img->zsize != 1) vekError("It requires a 2D image", fn);
    const int plane = img->n;
    // All values are checked before anything is written, as a larger one would index past the last
    // of the 256 slices.
    for (int p = 0; p < plane; p++) {
        if (img->val[p] > 255) vekError("Values above 255 do not fit in 256 slices", fn);
    }
    ImagePtr out(vekCreateImage(img->xsize, img->ysize, 256));
    for (int p = 0; p < plane; p++) {
        for (int z = 0; z <= img->val[p]; z++) out->val[p + z * plane] = 1;
    }
    return out.release();
}

// Undoes vekLiftImage by taking the highest slice that holds 1 in each column. A column filled
// from 0 to 3 gives 3 again, and an empty one gives -1.
vekImage *vekDropImage(const vekImage *bin) {
    constexpr const char *fn = "vekDropImage";
    requireImage(bin, fn);
    int top = INT_MIN;
    for (int p = 0; p < bin->n; p++) top = std::max(top, bin->val[p]);
    // The largest value must be exactly 1, so an image that is all zero is refused too.
    if (bin->zsize < 2 || top != 1) vekError("It requires a 3D binary image", fn);
    const int plane = bin->xsize * bin->ysize;
    ImagePtr out(vekCreateImage(bin->xsize, bin->ysize, 1));
    for (int p = 0; p < plane; p++) {
        int z = bin->zsize - 1;
        while (z >= 0 && bin->val[p + z * plane] != 1) z--;
        out->val[p] = z;
    }
    return out.release();
}

// Keeps the distance value where the salience reaches the threshold and writes 0 elsewhere. The
// SKIZ was set to 100 by msskel2D, so it passes at any allowed threshold.
vekImage *vekMedialAxisTrans2D(const vekImage *bin, float scale_thres, vekSide side) {
    constexpr const char *fn = "vekMedialAxisTrans2D";
    requireImage(bin, fn);
    // Written as a negated range test so that a NaN threshold is refused as well.
    if (!(scale_thres > 0.0f && scale_thres <= 100.0f)) vekError("Scale threshold must be within (0,100]", fn);
    const AdjRelPtr A(vekCircular(1.4142135f));
    vekImage *dist = nullptr;
    const FImagePtr S(vekMSSkel2DDistMap(bin, A.get(), side, &dist, nullptr));
    const ImagePtr D(dist);
    ImagePtr out(newImageLike(bin));
    for (int p = 0; p < bin->n; p++) {
        const float s = S->val[p];
        out->val[p] = scale_thres <= s && s <= 100.0f ? D->val[p] : 0;
    }
    return out.release();
}

// Draws a ball around each positive pixel, reading its value as a squared radius: 9 gives a radius
// of 3. The union of the balls, clipped to the image, is filled with the given value.
vekImage *vekShapeReconstruction(const vekImage *medial_axis, int value) {
    constexpr const char *fn = "vekShapeReconstruction";
    requireImage(medial_axis, fn, "Medial Axis");
    const int n = medial_axis->n, xs = medial_axis->xsize, ys = medial_axis->ysize, zs = medial_axis->zsize;
    const int *ma = medial_axis->val;
    ImagePtr out(vekCreateImage(xs, ys, zs));
    int top = 0;
    for (int p = 0; p < n; p++) top = std::max(top, ma[p]);
    if (top <= 0) return out.release();
    // A ball at least as long as the image's diagonal covers every voxel: larger ones add nothing.
    const bool planar = zs < 2;
    const double diagonal = std::sqrt(static_cast<double>(xs) * xs + static_cast<double>(ys) * ys + static_cast<double>(zs) * zs) + 1.0;
    const float rmax = static_cast<float>(std::min(static_cast<double>(std::sqrt(static_cast<float>(top))), diagonal));
    const long long bound = ballBound(rmax);
    // Truncation is enough here: for a squared radius of 5 the root is 2.23, and an offset of 3
    // would already have squared length 9.
    const int e = static_cast<int>(rmax);
    GrowingStack<Disp> disps(fn);
    for (int dz = planar ? 0 : -e; dz <= (planar ? 0 : e); dz++) {
        for (int dy = -e; dy <= e; dy++) {
            for (int dx = -e; dx <= e; dx++) {
                const long long sq = 1LL * dx * dx + 1LL * dy * dy + 1LL * dz * dz;
                if (sq <= bound) disps.push(Disp{dx, dy, dz, sq});
            }
        }
    }
    Disp *d = disps.data();
    const int nd = disps.size();
    // With this order one list serves all radii, and the drawing loop can stop at the first
    // displacement that is too long.
    std::stable_sort(d, d + nd, [](const Disp &a, const Disp &b) { return a.sq < b.sq; });
    int *o = out->val;
    const int plane = xs * ys;
    long long centres = 0;
    for (int p = 0; p < n; p++) centres += ma[p] > 0 ? 1 : 0;
    // The work estimate counts at most 64 displacements per centre, plus one pass over the image.
    const int nt = threadsFor(centres * std::min<long long>(nd, 64) + n);
    // Balls overlap across workers; every write stores the same value, made atomic so that the
    // overlapping stores are not a data race.
#pragma omp parallel for num_threads(nt) if (nt > 1) schedule(dynamic, 256)
    for (int p = 0; p < n; p++) {
        if (ma[p] <= 0) continue;
        // The radius is capped as the list was, so a huge value cannot ask for displacements that
        // were not generated.
        const float r = std::min(std::sqrt(static_cast<float>(ma[p])), rmax);
        const long long R = ballBound(r);
        const int x = p % xs, y = (p / xs) % ys, z = p / plane;
        // For a value of 2 the loop takes the displacements of squared length 0, 1 and 2, then
        // ends.
        for (int k = 0; k < nd && d[k].sq <= R; k++) {
            const int qx = x + d[k].dx, qy = y + d[k].dy, qz = z + d[k].dz;
            if (qx < 0 || qy < 0 || qz < 0 || qx >= xs || qy >= ys || qz >= zs) continue;
            std::atomic_ref<int>(o[qx + qy * xs + qz * plane]).store(value, std::memory_order_relaxed);
        }
    }
    copyVoxelSizes(medial_axis, out.get());
    return out.release();
}

// Thresholds the skeleton and keeps the ncomps largest components, where voxels touching by a
// face, an edge or a corner are connected.
vekImage *vekSurfaceSkeleton(const vekFImage *skel, float thres, int ncomps) {
    constexpr const char *fn = "vekSurfaceSkeleton";
    requireFImage(skel, fn, "Skeleton");
    ImagePtr bin(vekCreateImage(skel->xsize, skel->ysize, skel->zsize));
    for (int p = 0; p < skel->n; p++) bin->val[p] = skel->val[p] >= thres ? 1 : 0;
    const AdjRelPtr A(vekSpheric(1.7320508f));
    vekImage *out = vekSelectKLargestComp(bin.get(), A.get(), ncomps);
    copyVoxelSizes(skel, out);
    return out;
}

// The point set is only an intermediate here and is freed before returning; vekTerminalPointSet2D
// gives it to the caller instead.
vekImage *vekTerminalPoints2D(const vekImage *skel) {
    constexpr const char *fn = "vekTerminalPoints2D";
    requireImage(skel, fn, "Skeleton");
    if (skel->zsize > 1) vekError("It works for 2D images only", fn);
    vekSet *S = terminalPointSet(skel, fn);
    ImagePtr out(vekCreateImage(skel->xsize, skel->ysize, skel->zsize));
    for (vekSet *s = S; s != nullptr; s = s->next) out->val[s->elem] = 1;
    vekDestroySet(&S);
    return out.release();
}

vekSet *vekTerminalPointSet2D(const vekImage *skel) {
    requireImage(skel, "vekTerminalPointSet2D", "Skeleton");
    return terminalPointSet(skel, "vekTerminalPointSet2D");
}

vekImage *vekBranchPoints2D(const vekImage *skel) {
    constexpr const char *fn = "vekBranchPoints2D";
    requireImage(skel, fn, "Skeleton");
    vekSet *S = branchPointSet(skel, fn);
    ImagePtr out(newImageLike(skel));
    // Branch points are marked with 255, whereas vekTerminalPoints2D marks its points with 1.
    for (vekSet *s = S; s != nullptr; s = s->next) out->val[s->elem] = 255;
    vekDestroySet(&S);
    return out.release();
}

vekSet *vekBranchPointSet2D(const vekImage *skel) {
    requireImage(skel, "vekBranchPointSet2D", "Skeleton");
    return branchPointSet(skel, "vekBranchPointSet2D");
}

// Works with the adjacency of the caller, so the same skeleton can have different end points under
// different adjacencies. Points at the image frame count too.
vekSet *vekEndPoints(const vekImage *skel, const vekAdjRel *A) {
    constexpr const char *fn = "vekEndPoints";
    requireImage(skel, fn, "Skeleton");
    requireAdjRel(A, fn);
    const Neighborhood nb = neighborhoodOf(A, skel, fn);
    return scanToSet(skel->n, [&](int p) {
        return skel->val[p] != 0 && countAround(nb, skel, p, A->n - 1).nonzero == 1;
    });
}

vekSet *vekSkeletonPoints(const vekImage *skel) {
    requireImage(skel, "vekSkeletonPoints", "Skeleton");
    return scanToSet(skel->n, [&](int p) { return skel->val[p] != 0; });
}

// A breadth-first search over the non-zero voxels, so the path has the fewest steps possible under
// A, whatever their length. The returned set lists it from src at the head to dst, both included;
// with src equal to dst it holds that one voxel.
vekSet *vekFindPathOnSkeleton(const vekImage *skel, const vekAdjRel *A, int src, int dst) {
    constexpr const char *fn = "vekFindPathOnSkeleton";
    requireImage(skel, fn, "Skeleton");
    requireAdjRel(A, fn);
    const int n = skel->n;
    const int *v = skel->val;
    if (src < 0 || src >= n || dst < 0 || dst >= n || v[src] == 0 || v[dst] == 0)
        vekError("End points must be skeleton points", fn);
    Buffer<int> pred(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    // INT_MIN means not yet seen, -1 marks the source, and other values are the voxel from which
    // this one was reached.
    for (int p = 0; p < n; p++) pred[p] = INT_MIN;
    Buffer<int> queue(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    const Neighborhood nb = neighborhoodOf(A, skel, fn);
    int head = 0, tail = 0;
    queue[tail++] = src;
    pred[src] = -1;
    bool found = false;
    while (head < tail) {
        const int u = queue[head++];
        if (u == dst) {
            found = true;
            break;
        }
        nb.forEach(u, [&](int q) {
            // A voxel is marked when it is queued, not when it is taken out. It therefore enters
            // once at most, and n places are enough for the queue.
            if (v[q] != 0 && pred[q] == INT_MIN) {
                pred[q] = u;
                queue[tail++] = q;
            }
        });
    }
    // The walk below needs dst to have been reached, because the INT_MIN of an unseen voxel is not
    // a valid index.
    if (!found) vekError("Path was not found", fn);
    // The path from dst back to src, reused in place of the queue.
    long len = 0;
    // The predecessors lead backwards from dst, hence the reversal that follows. Writing over the
    // queue does no harm, as pred alone holds the path.
    for (int u = dst; u != -1; u = pred[u]) queue[len++] = u;
    std::reverse(queue.get(), queue.get() + len);
    return setInOrder(queue.get(), len);
}

} // extern "C"
