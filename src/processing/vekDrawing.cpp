// Drawing on images: brushes, segments, paths, seeds, objects, roots, label borders, boxes, ROI
// borders, colourised labels, the polygon mask, plots of two-feature data sets and legends.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "processing/detail/paint.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekGraphics.h"
#include "vekMImage.h"
#include "vekMathMorph.h"
#include "vekRadiometric.h"

namespace vek::detail {
namespace {

using ColorTablePtr = Owned<vekColorTable, vekDestroyColorTable>;

constexpr char kOutside[] = "Point is outside the image domain";

// The normalisation value of img's range, taken before anything is painted.
long normValueOf(const vekImage *img) {
    const int max = vekMaximumValue(img);
    return vekNormalizationValue(max < 0 ? 0 : max);
}

// Narrows a normalisation value for the colour functions that take an int. The value saturates at
// INT_MAX instead of wrapping; there is no lower bound, as normValueOf starts from a maximum of at
// least 0.
int asInt(long v) { return static_cast<int>(std::min<long>(v, INT_MAX)); }

// Undoes p = x + y * xsize + z * plane. With xsize 10 and ysize 5, plane is 50 and p = 67 leaves r
// = 17, so the voxel is (7, 1, 1). The index must lie in [0, n), which callers check first; an
// image with an empty plane would divide by zero.
vekVoxel voxelOf(const vekImage *img, int p) {
    const int plane = img->xsize * img->ysize;
    const int r = p % plane;
    return vekVoxel{r % img->xsize, r / img->xsize, p / plane, 0};
}

bool inside(const vekImage *img, vekVoxel u) { return insideDomain(img, u.x, u.y, u.z); }

// The checked brush painter behind vekDrawPoint and the operators that paint point by point.
void drawPoint(vekImage *img, vekVoxel u, const vekColor &c, const vekAdjRel *B, long normvalue, ChromaTest test,
               const char *function) {
    // The centre is tested before the chroma is touched, so a point outside is reported while the
    // image is still unchanged. This test covers the centre alone, not the voxels the brush
    // reaches.
    if (!inside(img, u)) vekError(kOutside, function);
    neutralChroma(img, normvalue / 2, test);
    paintBrush(img, u, c, B);
}

// Compares the three extents and nothing else. Equal extents make a voxel index of one image valid
// in the other, which the painters rely on when they index both with the same p.
void requireSameSizes(const vekImage *img, const vekImage *other, const char *function) {
    if (img->xsize != other->xsize || img->ysize != other->ysize || img->zsize != other->zsize)
        vekError("Images must have the same domain", function);
}

// The colourising functions use labels as indices into a colour table, or take them modulo its
// size, so a negative one would read before its start. The first offending voxel in index order is
// the one reported.
void requireNonNegativeLabels(const vekImage *label, const char *function) {
    for (int p = 0; p < label->n; p++) {
        if (label->val[p] < 0) vekError("Invalid negative label %d at voxel %d", function, label->val[p], p);
    }
}

// Seeds name voxels of img and carry labels >= 0.
void requireSeeds(const vekImage *img, const vekLabeledSet *S, bool labels, const char *function) {
    // An empty list passes. The label test is optional because the callers differ: vekDrawSeeds
    // indexes a colour table by label and needs it, while vekDrawBinaryLabeledSeeds merely
    // compares the label with 1.
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next) {
        if (s->elem < 0 || s->elem >= img->n) vekError(kOutside, function);
        if (labels && s->label < 0) vekError("Invalid negative label %d of seed %d", function, s->label, s->elem);
    }
}

// Calls sink(p, border) for every voxel p, border telling whether a neighbour under nb has
// another label. The interior span of each row is swept displacement by displacement in chunks
// held on the stack; the row's ends are walked one by one. Parallel over the rows.
template <typename Sink>
void sweepBorders(const Neighborhood &nb, const int *lab, int xsize, Sink &&sink) {
    // The span [x0, x1) must hold just those columns whose neighbours all fall in the image, since
    // the chunk loop reads l[x + off] with no test. The sink may be called from several threads,
    // but gets each voxel once, so a sink that writes only to entry p needs no locking.
    nb.forEachRow(true, [&](int base, int y, int z, int x0, int x1) {
        const int *l = lab + base;
        const auto edge = [&](int x) {
            const int v = l[x];
            sink(base + x, nb.atBorder(base + x, x, y, z).anyOf([&](int q) { return lab[q] != v; }));
        };
        // The two clamps make the walked ends and the interior cover each column once. With xsize
        // 10 and span [1, 9), columns 0 and 9 are walked and 1 to 8 swept. If a row has no
        // interior, say x0 = 10 and x1 = 0, this loop takes columns 0 to 9 and the last loop
        // starts at 10 and does nothing.
        for (int x = 0; x < std::min(x0, xsize); x++) edge(x);
        constexpr int kChunk = 1024;
        for (int c = x0; c < x1; c += kChunk) {
            const int e = std::min(x1, c + kChunk);
            // Cleared anew for each chunk, because the loops below only OR bits in. It is local to
            // the row's call, so threads do not share it.
            unsigned char f[kChunk] = {};
            // The displacement is the outer loop, so the inner one compares two runs of
            // consecutive labels at a fixed distance, without an early exit. A flag ends up set if
            // at least one displacement found another label.
            for (int k = 0; k < nb.size(); k++) {
                const int off = nb.offset(k);
                // A zero offset would compare a voxel with itself and could not find a difference.
                if (off == 0) continue;
                for (int x = c; x < e; x++) f[x - c] |= static_cast<unsigned char>(l[x + off] != l[x]);
            }
            for (int x = c; x < e; x++) sink(base + x, f[x - c] != 0);
        }
        for (int x = std::max(x0, x1); x < xsize; x++) edge(x);
    });
}

// ---- Segments ----

// Integer midpoint subdivision of (a, b), both inside the domain, on an explicit stack: a pair ends
// when its ends are at most 1.5 apart or its midpoint is one of them (a pair one step apart on
// all three axes is sqrt(3) apart and its midpoint is an end).
template <typename Paint>
void subdivide(vekVoxel a, vekVoxel b, Paint &&paint) {
    struct Pair {
        vekVoxel a, b;
    };
    // The second half is pushed first, so the half next to a is popped first and the segment is
    // worked through from a to b. An explicit stack holds the pending halves, at most about one
    // for each level of halving.
    std::vector<Pair> stack{{a, b}};
    while (!stack.empty()) {
        const Pair s = stack.back();
        stack.pop_back();
        // Integer division rounds the midpoint down, as coordinates inside the domain are not
        // negative. For a = 0 and b = 4 on one axis the midpoints come as 2, 1, 0, 1, 3, 2, 3:
        // some voxels are painted twice, and b itself not at all, which is why recursiveLine
        // paints the ends separately.
        const vekVoxel m{(s.a.x + s.b.x) / 2, (s.a.y + s.b.y) / 2, (s.a.z + s.b.z) / 2, 0};
        paint(m);
        const float dx = static_cast<float>(s.a.x - s.b.x), dy = static_cast<float>(s.a.y - s.b.y),
                    dz = static_cast<float>(s.a.z - s.b.z);
        const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
        // The midpoint is painted before this test, so even a pair that is not split further
        // contributes one. Without the equality tests the pair (0,0,0), (1,1,1) would go on
        // forever: its length 1.73 exceeds 1.5 and its midpoint is (0,0,0), so one half would be
        // the same pair again.
        if (d <= 1.5f || vekVoxelsAreEqual(m, s.a) || vekVoxelsAreEqual(m, s.b)) continue;
        stack.push_back({m, s.b});
        stack.push_back({s.a, m});
    }
}

// The segment's ends painted where they lie in the domain, the subdivision only when both do.
template <typename Paint>
void recursiveLine(const vekImage *img, vekVoxel u1, vekVoxel u2, Paint &&paint) {
    // A segment with one end outside is not clipped: it shrinks to the single end that lies
    // inside. When both ends are inside, so is each midpoint, because the domain is a box; paint
    // therefore needs no domain test of its own.
    const bool in1 = inside(img, u1), in2 = inside(img, u2);
    if (in1) paint(u1);
    if (in2) paint(u2);
    if (in1 && in2) subdivide(u1, u2, paint);
}

// ---- Rectangles of the legends ----

// A rectangle of columns [x0, x0 + w) and rows [y0, y0 + h) at z = 0: its first and last rows and
// columns in `frame`, the inside in `fill`; voxels outside the image are skipped.
void framedRect(vekImage *img, int x0, int y0, int w, int h, const vekColor &frame, const vekColor &fill) {
    // The far sides are summed as long, so a large w or h cannot overflow before the clamp to the
    // image size brings the result back into int range. With x0 = -2 and w = 5, columns 0 to 2 are
    // painted.
    const int xa = std::max(x0, 0), xb = std::min<long>(static_cast<long>(x0) + w, img->xsize);
    const int ya = std::max(y0, 0), yb = std::min<long>(static_cast<long>(y0) + h, img->ysize);
    for (int y = ya; y < yb; y++) {
        for (int x = xa; x < xb; x++) {
            // The comparison uses the rectangle as given, not the clipped one, so a side cut off
            // by the image border gets no substitute frame. In the case x0 = -2, w = 5, column 2
            // is frame and column 0 is filled like the inside.
            const bool edge = x == x0 || y == y0 || x == x0 + w - 1 || y == y0 + h - 1;
            paintVoxel(img, x + img->tby[y], edge ? frame : fill);
        }
    }
}

struct LegendPlace {
    // Set when one of the four corner names was recognised. Both legends draw their framed white
    // background only in that case.
    bool background = false;
    bool right = false, bottom = false;
};

// Later matches override earlier ones, as the four names are compared in order.
LegendPlace placeOf(const char *location) {
    LegendPlace at;
    // A null or unknown name leaves the defaults, which place the squares at the top left without
    // a background; it is not an error.
    if (location == nullptr) return at;
    const struct {
        const char *name;
        bool right, bottom;
    } kPlaces[] = {{"top-left", false, false}, {"top-right", true, false}, {"bottom-left", false, true},
                   {"bottom-right", true, true}};
    for (const auto &p : kPlaces) {
        if (std::strcmp(location, p.name) == 0) at = {true, p.right, p.bottom};
    }
    return at;
}

// The shared checks and colours of both legends; false when no square is to be painted.
struct Legend {
    long nv = 0;
    vekColor white{}, black{};
    // Number of squares, 0 for an empty range. Both legends test it before they paint a rectangle.
    int n = 0;
};

Legend prepareLegend(vekImage *img, const vekColorTable *ctb, int first, int last, const char *function) {
    requireImage(img, function);
    requireColorTable(ctb, function);
    Legend L;
    // Has to be read before a square is painted, as the colours of the frame and the background
    // are coded for this value.
    L.nv = normValueOf(img);
    // A range with last < first is empty and accepted whatever its numbers. For a table of 10
    // colours, [0, 9] passes, [0, 10] is an error and [5, 4] gives no squares.
    if (last >= first && (first < 0 || last >= ctb->ncolors))
        vekError("Invalid color range [%d, %d] for a table of %d colors", function, first, last, ctb->ncolors);
    const int nv = asInt(L.nv);
    L.white = vekRGBtoYCbCr(vekRGBColor(nv, nv, nv), nv);
    L.black = vekRGBtoYCbCr(vekRGBColor(0, 0, 0), nv);
    L.n = last >= first ? last - first + 1 : 0;
    // Also runs for an empty range, since the callers look at n after this function has returned.
    neutralChroma(img, L.nv / 2);
    return L;
}

// ---- Plots ----

vekColor rgb255(float r, float g, float b) {
    return vekRGBtoYCbCr(vekRGBColor(static_cast<int>(r * 255), static_cast<int>(g * 255), static_cast<int>(b * 255)),
                         255);
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// The normalisation value comes from the caller instead of being measured, so a series of calls
// can share one scale even though each call changes the image. It should be the value for which
// color was coded.
void vekDrawPoint(vekImage *img, vekVoxel u, vekColor color, const vekAdjRel *B, int normvalue) {
    requireImage(img, "vekDrawPoint");
    requireAdjRel(B, "vekDrawPoint");
    drawPoint(img, u, color, B, normvalue, ChromaTest::kEither, "vekDrawPoint");
}

// Blends in RGB, not in YCbCr: the old voxel and the colour are converted, mixed channel by
// channel and converted back. With alpha 0.25, an old channel of 100 and a new one of 200 give 75
// + 50 = 125. Alpha 0 keeps the old colour and alpha 1 replaces it, up to the rounding of the
// conversions.
void vekDrawPointAlpha(vekImage *img, vekVoxel u, vekColor color, const vekAdjRel *B, float alpha, int normvalue) {
    const char *fn = "vekDrawPointAlpha";
    requireImage(img, fn);
    requireAdjRel(B, fn);
    if (!inside(img, u)) vekError(kOutside, fn);
    // Has to come before the loop, which reads Cb and Cr of each brush voxel to find its old
    // colour.
    neutralChroma(img, normvalue / 2);
    const vekColor c = vekYCbCrtoRGB(color, normvalue);
    for (int i = 0; i < B->n; i++) {
        const int x = u.x + B->dx[i], y = u.y + B->dy[i], z = u.z + B->dz[i];
        // Brush voxels beyond the border are skipped; only a centre outside is an error. The blend
        // reads what earlier steps wrote, so a displacement listed twice in B would mix the colour
        // into its voxel twice.
        if (!insideDomain(img, x, y, z)) continue;
        const int p = x + img->tby[y] + img->tbz[z];
        vekColor old{{img->val[p], img->Cb[p], img->Cr[p]}, 0.0f};
        old = vekYCbCrtoRGB(old, normvalue);
        vekColor mixed{};
        for (int k = 0; k < 3; k++) {
            // The kept part is computed in double and the added part in float. The sum is then cut
            // to an integer, so changing either type can shift a channel by one.
            const double kept = old.val[k] * (1.0 - alpha);
            const float added = static_cast<float>(c.val[k]) * alpha;
            mixed.val[k] = truncToInt(kept + added);
        }
        paintVoxel(img, p, vekRGBtoYCbCr(mixed, normvalue));
    }
}

void vekDrawPoints(vekImage *img, const vekSet *S, vekColor color, const vekAdjRel *B) {
    const char *fn = "vekDrawPoints";
    requireImage(img, fn);
    requireAdjRel(B, fn);
    const long nv = normValueOf(img);
    // The whole list is checked before the first brush, so a bad element is reported before the
    // image has been altered. The same two passes are used in vekDrawCurve.
    for (const vekSet *s = S; s != nullptr; s = s->next) {
        if (s->elem < 0 || s->elem >= img->n) vekError(kOutside, fn);
    }
    for (const vekSet *s = S; s != nullptr; s = s->next)
        drawPoint(img, voxelOf(img, s->elem), color, B, nv, ChromaTest::kCbOnly, fn);
}

void vekDrawCurve(vekImage *img, const vekCurve *curve, vekColor color, const vekAdjRel *B) {
    const char *fn = "vekDrawCurve";
    requireImage(img, fn);
    requireArg(curve, "Curve", fn);
    requireAdjRel(B, fn);
    if (curve->npoints > 0 && curve->points == nullptr) vekError("Curve is inconsistent: no points", fn);
    const long nv = normValueOf(img);
    // Both passes below go through this conversion, so the voxel that was checked is the one that
    // gets painted.
    const auto voxel = [&](int i) {
        const vekPoint &P = curve->points[i];
        return vekVoxel{truncToInt(P.x), truncToInt(P.y), truncToInt(P.z), 0};
    };
    for (int i = 0; i < curve->npoints; i++) {
        if (!inside(img, voxel(i))) vekError(kOutside, fn);
    }
    for (int i = 0; i < curve->npoints; i++) drawPoint(img, voxel(i), color, B, nv, ChromaTest::kCbOnly, fn);
}

// Steps one voxel at a time along the axis with the largest extent and moves the other two by
// fractions. From (0,0,0) to (4,2,0), x is the major axis, n is 5 and the step is (1, 0.5, 0); y
// runs 0, 0.5, 1, 1.5, 2 and rounds to 0, 1, 1, 2, 2. Both ends must lie inside, or nothing is
// painted.
void vekDrawLine(vekImage *img, vekVoxel u1, vekVoxel u2, vekColor color, const vekAdjRel *B) {
    const char *fn = "vekDrawLine";
    requireImage(img, fn);
    requireAdjRel(B, fn);
    const long nv = normValueOf(img);
    if (!inside(img, u1) || !inside(img, u2)) vekError("Line has end point(s) outside the image domain", fn);
    neutralChroma(img, nv / 2, ChromaTest::kCbOnly);
    // Equal ends keep these defaults: one point and no step. This also avoids the division by
    // a[major], which would be 0.
    int n = 1;
    float step[3] = {0, 0, 0};
    if (!vekVoxelsAreEqual(u1, u2)) {
        const float D[3] = {static_cast<float>(u2.x - u1.x), static_cast<float>(u2.y - u1.y),
                            static_cast<float>(u2.z - u1.z)};
        const float a[3] = {std::fabs(D[0]), std::fabs(D[1]), std::fabs(D[2])};
        // Ties go to the earlier axis. Since the ends differ here, the chosen extent is at least
        // 1.
        const int major = (a[0] >= a[1] && a[0] >= a[2]) ? 0 : (a[1] >= a[0] && a[1] >= a[2]) ? 1 : 2;
        n = static_cast<int>(a[major]) + 1;
        // The major axis gets a step of exactly 1 or -1 instead of a quotient, so that it advances
        // by one whole voxel each time and the n points leave no gap along it.
        for (int k = 0; k < 3; k++) step[k] = k == major ? (D[k] >= 0 ? 1.0f : -1.0f) : D[k] / a[major];
    }
    float pos[3] = {static_cast<float>(u1.x), static_cast<float>(u1.y), static_cast<float>(u1.z)};
    for (int i = 0; i < n; i++) {
        const vekVoxel u{roundHalfAwayToInt(pos[0]), roundHalfAwayToInt(pos[1]), roundHalfAwayToInt(pos[2]), 0};
        drawPoint(img, u, color, B, nv, ChromaTest::kEither, fn);
        for (int k = 0; k < 3; k++) pos[k] += step[k];
    }
}

// Unlike vekDrawLine, an end outside the domain is not an error: recursiveLine leaves it out, and
// the inner part with it. A voxel may be painted more than once, which does no harm as the colour
// is the same each time.
void vekDrawLineRecursive(vekImage *img, vekVoxel u1, vekVoxel u2, vekColor color, const vekAdjRel *B) {
    const char *fn = "vekDrawLineRecursive";
    requireImage(img, fn);
    requireAdjRel(B, fn);
    const long nv = normValueOf(img);
    recursiveLine(img, u1, u2, [&](vekVoxel u) { drawPoint(img, u, color, B, nv, ChromaTest::kEither, fn); });
}

// Returns a new image that the caller owns; img is not modified. The target range is derived from
// img itself, so the values are stretched to the range its own maximum calls for.
vekImage *vekGraphicImage(const vekImage *img) {
    requireImage(img, "vekGraphicImage");
    const long nv = normValueOf(img);
    vekImage *out = vekNormalize(img, 0, static_cast<double>(nv));
    neutralChroma(out, nv / 2);
    return out;
}

vekImage *vekDrawPath(const vekImage *img, const vekImage *pred, int last, float r, float g, float b,
                      const vekAdjRel *B) {
    const char *fn = "vekDrawPath";
    requireImage(img, fn);
    requireImage(pred, fn, "Predecessor map");
    requireAdjRel(B, fn);
    vekVerifyImageDomains(img, pred, fn);
    const long nv = normValueOf(img);
    // The path must end at a root within n steps, every voxel on it a voxel of the image.
    long steps = 0;
    // A dry run over the path before the output exists. The index is tested before pred->val[p] is
    // read for the next step, and the step count stops a map with a cycle, which would otherwise
    // keep both loops running forever. With last = -1 the path is empty and the result is the
    // plain graphic image.
    for (int p = last; p != -1; p = pred->val[p]) {
        if (p < -1 || p >= pred->n || steps++ > pred->n) vekError("Invalid predecessor map", fn);
    }
    vekImage *out = vekGraphicImage(img);
    // The components r, g and b are fractions of the maximum of the normalised copy, not of img:
    // with m = 255, r = 0.5 becomes 127.
    const int m = vekMaximumValue(out);
    const vekColor c = vekRGBtoYCbCr(vekRGBColor(static_cast<int>(r * static_cast<float>(m)),
                                                 static_cast<int>(g * static_cast<float>(m)),
                                                 static_cast<int>(b * static_cast<float>(m))),
                                     m);
    // Walks from last back to the root, whose predecessor is -1. The check above has already shown
    // that each voxel met here lies in the image.
    for (int p = last; p != -1; p = pred->val[p]) drawPoint(out, voxelOf(out, p), c, B, nv, ChromaTest::kEither, fn);
    return out;
}

void vekDrawSeeds(vekImage *img, const vekLabeledSet *S) {
    const char *fn = "vekDrawSeeds";
    requireImage(img, fn);
    requireSeeds(img, S, true, fn);
    const long nv = normValueOf(img);
    const int n = vekNumberOfLabels(S);
    // Holds n + 1 entries so that labels 0 to n can be used directly as indices. Each seed then
    // colours its own voxel, with no brush.
    ColorTablePtr ctb(vekCreateRandomColorTable(n + 1, asInt(nv)));
    neutralChroma(img, nv / 2);
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next) paintVoxel(img, s->elem, ctb->color[s->label]);
}

void vekDrawBinaryLabeledSeeds(vekImage *img, const vekLabeledSet *S, vekColor color, const vekAdjRel *B) {
    const char *fn = "vekDrawBinaryLabeledSeeds";
    requireImage(img, fn);
    requireAdjRel(B, fn);
    requireSeeds(img, S, false, fn);
    const long nv = normValueOf(img);
    const int v = asInt(nv);
    // Same luma with both chroma values mirrored about the middle of the range, which gives a
    // contrasting colour. For v = 255, Cb 90 becomes 165 and Cr 240 becomes 15. Label 1 gets the
    // given colour and any other label this one.
    const vekColor other{{color.val[0], v - color.val[1], v - color.val[2]}, color.alpha};
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next)
        drawPoint(img, voxelOf(img, s->elem), s->label == 1 ? color : other, B, nv, ChromaTest::kEither, fn);
}

void vekDrawObject(vekImage *img, const vekImage *bin, vekColor color, const vekAdjRel *B) {
    const char *fn = "vekDrawObject";
    requireImage(img, fn);
    requireImage(bin, fn, "Binary Image");
    requireAdjRel(B, fn);
    requireSameSizes(img, bin, fn);
    const long nv = normValueOf(img);
    // Centres are read from a copy when bin is the image painted.
    ImagePtr copy(bin == img || bin->val == img->val ? vekCopyImage(bin) : nullptr);
    // Painting writes into val, so without the copy a freshly painted voxel could be taken for an
    // object voxel and spread the brush further. The copy lives until the function returns, which
    // keeps b valid throughout the painting.
    const int *b = copy ? copy->val : bin->val;
    neutralChroma(img, nv / 2);
    paintWhere(img, [b](int p) { return b[p] != 0; }, color, B, fn);
}

void vekDrawRoots(vekImage *img, const vekImage *root, vekColor color, const vekAdjRel *B) {
    const char *fn = "vekDrawRoots";
    requireImage(img, fn);
    requireImage(root, fn, "Root map");
    requireAdjRel(B, fn);
    vekVerifyImageDomains(img, root, fn);
    const long nv = normValueOf(img);
    // The map holds voxel indices, and painting over them would change which voxels still satisfy
    // r[p] == p. Comparing val as well catches two image records that share one value array.
    ImagePtr copy(root == img || root->val == img->val ? vekCopyImage(root) : nullptr);
    const int *r = copy ? copy->val : root->val;
    // Unlike the neighbouring functions, this one does not go through neutralChroma and its
    // ChromaTest: the chroma is set on each call, whatever the image held before.
    vekSetCbCr(img, static_cast<int>(nv / 2));
    // A root is a voxel whose map entry is its own index, such as value 12 at voxel 12. The
    // predecessor map of vekDrawPath marks its roots differently, with -1.
    paintWhere(img, [r](int p) { return r[p] == p; }, color, B, fn);
}

void vekDrawBorders(vekImage *img, const vekImage *label, const vekAdjRel *A, vekColor color, const vekAdjRel *B) {
    const char *fn = "vekDrawBorders";
    requireImage(img, fn);
    requireImage(label, fn, "Label Image");
    requireAdjRel(A, fn);
    requireAdjRel(B, fn);
    requireSameSizes(img, label, fn);
    const long nv = normValueOf(img);
    neutralChroma(img, nv / 2);
    // Borders are read from a copy when label is the image painted.
    ImagePtr copy(label == img || label->val == img->val ? vekCopyImage(label) : nullptr);
    const int *lab = copy ? copy->val : label->val;
    // A relation with fewer than two displacements offers no neighbour to compare with, so each
    // voxel with a non-zero label is painted instead of the borders.
    if (A->n < 2) {
        paintWhere(img, [lab](int p) { return lab[p] != 0; }, color, B, fn);
        return;
    }
    // Every displacement is tried; the origin, wherever it stands, never differs.
    const Neighborhood nb = neighborhoodOf(A, label, fn, Origin::kVisit);
    // A brush that is just the origin writes to voxel p alone, so painting can happen inside the
    // parallel sweep. A larger brush reaches into rows handled by other threads; in that case the
    // borders are only marked, and painted once the sweep is over.
    if (originOnly(B)) {
        sweepBorders(nb, lab, label->xsize, [&](int p, bool border) {
            if (border) paintVoxel(img, p, color);
        });
        return;
    }
    // May stay uninitialised because sweepBorders calls the sink for each voxel, so each mark is
    // written before paintMarked reads it.
    Buffer<unsigned char> mark(allocUninitializedArray<unsigned char>(static_cast<std::size_t>(img->n), fn));
    sweepBorders(nb, lab, label->xsize, [&](int p, bool border) { mark[p] = border; });
    paintMarked(img, mark.get(), color, B, fn);
}

void vekDrawLabels(vekImage *img, const vekImage *label_img, const vekColorTable *cmap, const vekAdjRel *A, bool fill,
                   float alpha) {
    const char *fn = "vekDrawLabels";
    requireImage(img, fn);
    requireImage(label_img, fn, "Label Image");
    requireAdjRelOrNull(A, fn);
    const long nv = normValueOf(img);
    vekVerifyImageDomains(img, label_img, fn);
    if (cmap == nullptr) vekError("Color Table is NULL", fn);
    requireColorTable(cmap, fn);
    const int maxLabel = vekMaximumValue(label_img);
    // Checking the maximum is enough: labels of 0 or less are skipped below and do not reach the
    // table.
    if (label_img->n > 0 && maxLabel >= cmap->ncolors)
        vekError("There is no color for the label %d\nNumber of color = %d\n", fn, maxLabel, cmap->ncolors);
    // The middle of the range given by the bit depth: a depth of 8 gives 256 / 2 = 128 and a depth
    // of 12 gives 2048.
    neutralChroma(img, (1LL << vekImageDepth(img)) / 2, ChromaTest::kCbOnly);
    const int n = asInt(nv);
    const int *lab = label_img->val;
    // The relation from its second displacement on, in order: the first one is not tried.
    const Neighborhood nb(A, img->xsize, img->ysize, img->zsize, fn, Origin::kSkip);
    nb.forEachVoxel(true, [&](int p, auto around) {
        const int l = lab[p];
        // Label 0 is background and keeps its value, as do negative labels.
        if (l <= 0) return;
        const vekColor rgb = vekYCbCrtoRGB(cmap->color[l], n);
        // Mixes the old voxel with the label's colour in RGB, as vekDrawPointAlpha does. Alpha
        // affects only this filling, not the borders.
        if (fill) {
            const vekColor old = vekYCbCrtoRGB(vekColor{{img->val[p], img->Cb[p], img->Cr[p]}, 0.0f}, n);
            vekColor mixed{};
            for (int k = 0; k < 3; k++)
                mixed.val[k] = truncToInt(old.val[k] * (1.0 - alpha) + static_cast<float>(rgb.val[k]) * alpha);
            paintVoxel(img, p, vekRGBtoYCbCr(mixed, n));
        }
        // Comes after the filling, so a border voxel ends up in the full label colour. Background
        // neighbours count as different. Where two positive labels meet, both sides are painted if
        // the relation is symmetric. A null relation means no borders.
        if (A != nullptr && around.anyOf([&](int q) { return lab[q] != l; }))
            paintVoxel(img, p, vekRGBtoYCbCr(rgb, n));
    });
}

void vekDrawBoundingBoxBordersInPlace(vekImage *img, vekBoundingBox bb, vekColor color, const vekAdjRel *A,
                                      bool drawCentralPoint) {
    const char *fn = "vekDrawBoundingBoxBordersInPlace";
    requireArg(img, "Image", fn);
    requireImage(img, fn);
    requireAdjRel(A, fn);
    if (!inside(img, bb.begin))
        vekError("Invalid begin voxel (%d, %d, %d) in Image Domain: %d, %d, %d\n", fn, bb.begin.x, bb.begin.y,
                 bb.begin.z, img->xsize, img->ysize, img->zsize);
    if (!inside(img, bb.end))
        vekError("Invalid end voxel (%d, %d, %d) in Image Domain: %d, %d, %d\n", fn, bb.end.x, bb.end.y, bb.end.z,
                 img->xsize, img->ysize, img->zsize);
    // An image of one slice goes to the 2-D version and a volume to the 3-D one. Both ends have
    // been checked against the domain by now, with messages that name the voxel.
    if (img->zsize < 2) {
        vekDrawBoundingBoxBorders2DInPlace(img, bb, color, A, drawCentralPoint);
    } else {
        vekDrawBoundingBoxBorders3DInPlace(img, bb, color, A, drawCentralPoint);
    }
}

void vekDrawBoundingBoxBorders2DInPlace(vekImage *img, vekBoundingBox bb, vekColor color, const vekAdjRel *A,
                                        bool drawCentralPoint) {
    const char *fn = "vekDrawBoundingBoxBorders2DInPlace";
    requireArg(img, "Image", fn);
    requireImage(img, fn);
    requireAdjRel(A, fn);
    const long nv = normValueOf(img);
    vekVoxel b = bb.begin, e = bb.end;
    // The border is drawn in the slice z = 0, whatever z the box carries.
    b.z = e.z = 0;
    if (!inside(img, b) || !inside(img, e)) vekError(kOutside, fn);
    const vekVoxel centre = vekBoundingBoxCenterVoxel(bb);
    if (drawCentralPoint && !inside(img, centre)) vekError(kOutside, fn);
    neutralChroma(img, nv / 2);
    // A box whose begin lies past its end on either axis has no border to draw; the central point
    // is still painted if asked for.
    if (b.y <= e.y && b.x <= e.x) {
        // First the top and bottom rows, then the left and right columns; the corners belong to
        // both. The breaks keep a box of a single row or column from drawing the same line twice:
        // for (2,3) to (5,3) the row is drawn once, and then columns 2 and 5 add one voxel each.
        for (int y : {b.y, e.y}) {
            for (int x = b.x; x <= e.x; x++) paintBrush(img, vekVoxel{x, y, 0, 0}, color, A);
            if (b.y == e.y) break;
        }
        for (int x : {b.x, e.x}) {
            for (int y = b.y; y <= e.y; y++) paintBrush(img, vekVoxel{x, y, 0, 0}, color, A);
            if (b.x == e.x) break;
        }
    }
    if (drawCentralPoint) paintBrush(img, centre, color, A);
}

void vekDrawBoundingBoxBorders3DInPlace(vekImage *img, vekBoundingBox bb, vekColor color, const vekAdjRel *A,
                                        bool drawCentralPoint) {
    const char *fn = "vekDrawBoundingBoxBorders3DInPlace";
    requireArg(img, "Image", fn);
    requireImage(img, fn);
    requireAdjRel(A, fn);
    const long nv = normValueOf(img);
    const vekVoxel b = bb.begin, e = bb.end;
    if (!inside(img, b) || !inside(img, e)) vekError(kOutside, fn);
    const vekVoxel centre = vekBoundingBoxCenterVoxel(bb);
    if (drawCentralPoint && !inside(img, centre)) vekError(kOutside, fn);
    neutralChroma(img, nv / 2);
    // The twelve edges, each coinciding pair of planes once. Brushes of neighbouring edge voxels
    // overlap, so the edges are painted on this thread.
    const auto two = [](int a, int c) { return a == c ? std::vector<int>{a} : std::vector<int>{a, c}; };
    // Three groups of edges, along x, y and z, with up to four in each. A flat box with b.z == e.z
    // has two edges along x, two along y and four along z that are one voxel long. Corners are
    // painted by all three groups, always in the same colour.
    for (int z : two(b.z, e.z))
        for (int y : two(b.y, e.y))
            for (int x = b.x; x <= e.x; x++) paintBrush(img, vekVoxel{x, y, z, 0}, color, A);
    for (int z : two(b.z, e.z))
        for (int x : two(b.x, e.x))
            for (int y = b.y; y <= e.y; y++) paintBrush(img, vekVoxel{x, y, z, 0}, color, A);
    for (int y : two(b.y, e.y))
        for (int x : two(b.x, e.x))
            for (int z = b.z; z <= e.z; z++) paintBrush(img, vekVoxel{x, y, z, 0}, color, A);
    if (drawCentralPoint) paintBrush(img, centre, color, A);
}

void vekDrawBoundingBoxArrayBordersInPlace(vekImage *img, const vekBoundingBoxArray *bbs, vekColor color,
                                           const vekAdjRel *A, bool drawCentralPoint) {
    const char *fn = "vekDrawBoundingBoxArrayBordersInPlace";
    requireArg(img, "Image", fn);
    requireValues(bbs, fn, "Bounding box array");
    if (bbs->n == 0) vekError("Bounding box array is empty", fn);
    // Boxes are painted in index order, so later ones cover earlier ones. Each box is checked when
    // its turn comes, after the boxes before it have been painted.
    for (long i = 0; i < bbs->n; i++) vekDrawBoundingBoxBordersInPlace(img, bbs->val[i], color, A, drawCentralPoint);
}

void vekDrawRoiBordersInPlace(vekImage *img, const vekRoi *roi, vekColor color, const vekAdjRel *A,
                              bool drawCentralPoint) {
    const char *fn = "vekDrawRoiBordersInPlace";
    requireArg(img, "Image", fn);
    requireImage(img, fn);
    requireValues(roi, fn, "ROI");
    requireAdjRel(A, fn);
    if (roi->n == 0) vekError("ROI is empty", fn);
    // Checked in full before vekGetVoxelIndex turns the voxels into indices for the mark buffer.
    for (long i = 0; i < roi->n; i++) {
        const vekVoxel u = roi->val[i];
        if (!inside(img, u))
            vekError("Invalid ROI voxel (%d, %d, %d) in Image Domain: %d, %d, %d\n", fn, u.x, u.y, u.z, img->xsize,
                     img->ysize, img->zsize);
    }
    const long nv = normValueOf(img);
    AdjRelPtr N(img->zsize < 2 ? vekCircular(1.0f) : vekSpheric(1.0f));
    ImagePtr mask(vekMaskFromRoi(roi, vekGetImageDomain(img)));
    // Found before the image is painted, and replaced by a dummy when no central point is wanted;
    // the dummy is not painted.
    const vekVoxel centre = drawCentralPoint ? vekRoiCenterVoxel(img, roi) : vekVoxel{0, 0, 0, 0};
    neutralChroma(img, nv / 2);
    // Only ROI voxels are written below while paintMarked gets the whole buffer, so the remaining
    // marks must start at zero. That is why the uninitialised allocation of vekDrawBorders would
    // not do here.
    Buffer<unsigned char> mark(allocArray<unsigned char>(static_cast<std::size_t>(img->n), fn));
    const Neighborhood nb = neighborhoodOf(N.get(), img, fn);
    const int *m = mask->val;
    for (long i = 0; i < roi->n; i++) {
        const int p = vekGetVoxelIndex(img, roi->val[i]);
        // A mask value that differs from that of p means the neighbour is not in the ROI, so the
        // border consists of the ROI's own outermost voxels. A voxel listed twice just gets the
        // same mark again.
        mark[p] = nb.anyOf(p, [&](int q) { return m[q] != m[p]; }, [] { return false; });
    }
    paintMarked(img, mark.get(), color, A, fn);
    if (drawCentralPoint) paintBrush(img, centre, color, A);
}

void vekDrawRoiArrayBordersInPlace(vekImage *img, const vekRoiArray *rois, vekColor color, const vekAdjRel *A,
                                   bool drawCentralPoint) {
    const char *fn = "vekDrawRoiArrayBordersInPlace";
    requireArg(img, "Image", fn);
    requireValues(rois, fn, "ROI array");
    if (rois->n == 0) vekError("ROI array is empty", fn);
    // A null entry anywhere in the array is reported before the first ROI is painted. The contents
    // of each ROI are checked later, when its turn comes.
    for (long i = 0; i < rois->n; i++) requireArg(rois->val[i], "ROI", fn);
    for (long i = 0; i < rois->n; i++) vekDrawRoiBordersInPlace(img, rois->val[i], color, A, drawCentralPoint);
}

vekImage *vekColorizeComp(const vekImage *label) {
    const char *fn = "vekColorizeComp";
    requireImage(label, fn, "Label Image");
    requireNonNegativeLabels(label, fn);
    // The maximum is taken only if there are voxels; an empty image counts as having no label. The
    // table gets one entry more than the largest label, so a label is its own index.
    const int maxLabel = label->n > 0 ? vekMaximumValue(label) : 0;
    ColorTablePtr ctb(vekCreateRandomColorTable(maxLabel + 1, 255));
    ImagePtr out(vekCreateImage(label->xsize, label->ysize, label->zsize));
    // Value 255 with chroma 128 is white, and background voxels stay that way. Entry 0 of the
    // table is therefore not used.
    vekSetImage(out.get(), 255);
    vekSetCbCr(out.get(), 128);
    for (int p = 0; p < label->n; p++) {
        if (label->val[p] > 0) paintVoxel(out.get(), p, ctb->color[label->val[p]]);
    }
    return out.release();
}

vekImage *vekColorizeCompOverImage(const vekImage *orig, const vekImage *label) {
    const char *fn = "vekColorizeCompOverImage";
    requireImage(orig, fn);
    requireImage(label, fn, "Label Image");
    vekVerifyImageDomains(orig, label, fn);
    requireNonNegativeLabels(label, fn);
    const int maxLabel = label->n > 0 ? vekMaximumValue(label) : 0;
    ColorTablePtr ctb(vekCreateRandomColorTable(maxLabel + 1, asInt(normValueOf(orig))));
    ImagePtr out(vekCreateImage(label->xsize, label->ysize, label->zsize));
    // An empty image skips the copy, as memcpy must not be given null pointers even for zero
    // bytes.
    if (orig->n > 0) std::memcpy(out->val, orig->val, static_cast<std::size_t>(orig->n) * sizeof(int));
    // The values were just copied from orig, so this is the same normalisation value the colour
    // table was made for.
    vekSetCbCr(out.get(), static_cast<int>(normValueOf(out.get()) / 2));
    for (int p = 0; p < label->n; p++) {
        const int l = label->val[p];
        if (l <= 0) continue;
        // Only the chroma comes from the label's colour. The luma remains that of orig, so the
        // structures of the image stay visible through the colouring.
        out->Cb[p] = static_cast<unsigned short>(ctb->color[l].val[1]);
        out->Cr[p] = static_cast<unsigned short>(ctb->color[l].val[2]);
    }
    return out.release();
}

vekImage *vekColorizeImageByLabels(const vekImage *orig, const vekImage *label, const vekColorTable *ctb) {
    const char *fn = "vekColorizeImageByLabels";
    requireImage(orig, fn);
    requireImage(label, fn, "Label Image");
    requireColorTable(ctb, fn);
    vekVerifyImageDomains(orig, label, fn);
    // The labels are taken modulo ncolors - 1 further down, and a table of one colour would make
    // that a division by zero.
    if (ctb->ncolors < 2) vekError("The color table needs at least 2 colors, not %d", fn, ctb->ncolors);
    requireNonNegativeLabels(label, fn);
    ImagePtr out(vekCreateImage(label->xsize, label->ysize, label->zsize));
    if (orig->n > 0) std::memcpy(out->val, orig->val, static_cast<std::size_t>(orig->n) * sizeof(int));
    vekSetCbCr(out.get(), static_cast<int>(normValueOf(out.get()) / 2));
    const int k = ctb->ncolors - 1;
    for (int p = 0; p < label->n; p++) {
        const int l = label->val[p];
        if (l == 0) continue;
        // Labels beyond the table wrap around instead of failing. With 5 colours k is 4: label 3
        // takes colour 3, label 4 takes colour 0 and label 5 takes colour 1.
        const vekColor &c = ctb->color[l % k];
        out->Cb[p] = static_cast<unsigned short>(c.val[1]);
        out->Cr[p] = static_cast<unsigned short>(c.val[2]);
    }
    return out.release();
}

vekImage *vekMaskImageFromPolygon2D(const vekVoxel *points, int n, int xsize, int ysize) {
    const char *fn = "vekMaskImageFromPolygon2D";
    if (n > 0) requireArg(points, "Points", fn);
    ImagePtr outline(vekCreateImage(xsize, ysize, 1));
    // The outline has value 1 and no colour: only the values of the drawn image are kept.
    vekImage *o = outline.get();
    const auto paint = [o](vekVoxel u) { o->val[u.x + o->tby[u.y]] = 1; };
    // The index modulo n closes the polygon: for three points the edges are 0-1, 1-2 and 2-0. A
    // single point is joined to itself, and with n = 0 the outline stays empty.
    for (int i = 1; i <= n; i++) {
        vekVoxel a = points[i - 1], b = points[i % n];
        a.z = b.z = 0;
        // A vertex outside the image is dropped together with the inner part of its two edges, so
        // the outline can then be open.
        recursiveLine(o, a, b, paint);
    }
    return vekCloseBasins(o, nullptr, nullptr);
}

vekImage *vekDraw2DFeatureSpace(const vekDataSet *Z, vekFeatureLabel opt, vekSampleStatus status) {
    const char *fn = "vekDraw2DFeatureSpace";
    requireRecord(Z, fn, "DataSet");
    if (Z->nfeats != 2) vekError("Feature space must be 2D", fn);
    const int ns = Z->nsamples;
    float min0 = INFINITY, max0 = -INFINITY, min1 = INFINITY, max1 = -INFINITY, wmin = INFINITY, wmax = -INFINITY;
    // The ranges are taken over all samples, not just those with the requested status, so plots of
    // different statuses of one data set share the same scale.
    for (int s = 0; s < ns; s++) {
        const vekSample &S = Z->sample[s];
        min0 = std::min(min0, S.feat[0]);
        max0 = std::max(max0, S.feat[0]);
        min1 = std::min(min1, S.feat[1]);
        max1 = std::max(max1, S.feat[1]);
        wmin = std::min(wmin, S.weight);
        wmax = std::max(wmax, S.weight);
    }
    AdjRelPtr B(vekCircular(2.6457512f));
    // Samples land on coordinates 5 to 525, and the brush, of radius about 2.65, reaches 2 pixels
    // further, so each brush fits inside the 544 pixels.
    ImagePtr out(vekCreateImage(544, 544, 1));
    vekSetCbCr(out.get(), 128);
    const vekColor white = vekRGBtoYCbCr(vekRGBColor(255, 255, 255), 255);
    for (int p = 0; p < out->n; p++) paintVoxel(out.get(), p, white);
    int ncolors = 1000;
    if (opt == VEK_GROUP) ncolors = Z->ngroups;
    if (opt == VEK_LABEL || opt == VEK_CLASS) ncolors = Z->nclasses;
    ColorTablePtr ctb(vekCategoricalColorTable(std::max(ncolors, 1)));
    const vekColor black = vekRGBtoYCbCr(vekRGBColor(0, 0, 0), 255);
    for (int s = 0; s < ns; s++) {
        const vekSample &S = Z->sample[s];
        // The status is a bit mask: a sample is drawn if it shares at least one bit with the one
        // asked for.
        if ((S.status & static_cast<unsigned>(status)) == 0) continue;
        // Maps the feature range to 0..520. For a range of 0 to 4, the value 1 lands on 130, which
        // the margin of 5 turns into pixel 135. The small constant in both terms avoids 0 / 0 when
        // all samples have the same value; they then land on 520.
        const auto px = static_cast<float>((static_cast<double>(S.feat[0] - min0) + 1e-10) * 520 /
                                           (static_cast<double>(max0 - min0) + 1e-10));
        const auto py = static_cast<float>((static_cast<double>(S.feat[1] - min1) + 1e-10) * 520 /
                                           (static_cast<double>(max1 - min1) + 1e-10));
        vekColor c = black;
        if (opt == VEK_WEIGHT) {
            // When all weights are equal there is no range to divide by, and each sample gets the
            // colour of 0.
            const float t = wmax > wmin ? (S.weight - wmin) / (wmax - wmin) : 0.0f;
            float r, g, b;
            vekHeatColorMapping(t, &r, &g, &b);
            c = rgb255(r, g, b);
        } else if (opt == VEK_LABEL || opt == VEK_CLASS || opt == VEK_GROUP) {
            const int index = opt == VEK_LABEL ? S.label : opt == VEK_CLASS ? S.truelabel : S.group;
            // Labels, classes and groups count from 1, while the table starts at 0, so label 1
            // takes entry 0. An index of 0 or one beyond the table keeps the sample black.
            if (index > 0 && index <= ctb->ncolors && index <= ncolors) c = ctb->color[index - 1];
        }
        const vekVoxel u{truncToInt(px) + 5, truncToInt(py) + 5, 0, 0};
        drawPoint(out.get(), u, c, B.get(), 255, ChromaTest::kEither, fn);
    }
    return out.release();
}

vekImage *vekDrawVoxelSamples(const vekDataSet *Z, vekFeatureLabel opt, const char *ref_data_type) {
    const char *fn = "vekDrawVoxelSamples";
    requireRecord(Z, fn, "DataSet");
    vekWarning("The color table scheme was altered. Check if this function keeps working. Afterwards, remove this "
               "warning.",
               fn);
    // The text must name the kind of reference data Z holds: it decides how the data is read.
    vekRefDataType kind = VEK_REF_DATA_NULL;
    if (ref_data_type != nullptr) {
        if (std::strcmp(ref_data_type, "vekImage") == 0) kind = VEK_REF_DATA_IMAGE;
        if (std::strcmp(ref_data_type, "vekMImage") == 0) kind = VEK_REF_DATA_MIMAGE;
        if (std::strcmp(ref_data_type, "vekFImage") == 0) kind = VEK_REF_DATA_FIMAGE;
    }
    // The name passed in must also agree with the type recorded in Z, because the pointer is cast
    // according to it; a mismatch would read one structure as another.
    if (Z->ref_data == nullptr || kind == VEK_REF_DATA_NULL || kind != Z->ref_data_type)
        vekError("Reference data must be an image", fn);
    if (opt != VEK_CLASS && opt != VEK_LABEL && opt != VEK_POINT) vekError("Invalid option", fn);
    int xs = 0, ys = 0, zs = 0;
    if (kind == VEK_REF_DATA_IMAGE) {
        const auto *ref = static_cast<const vekImage *>(Z->ref_data);
        requireImage(ref, fn, "Reference image");
        xs = ref->xsize, ys = ref->ysize, zs = ref->zsize;
    } else if (kind == VEK_REF_DATA_MIMAGE) {
        const auto *ref = static_cast<const vekMImage *>(Z->ref_data);
        requireMImage(ref, fn, "Reference image");
        xs = ref->xsize, ys = ref->ysize, zs = ref->zsize;
    } else {
        const auto *ref = static_cast<const vekFImage *>(Z->ref_data);
        requireFImage(ref, fn, "Reference image");
        xs = ref->xsize, ys = ref->ysize, zs = ref->zsize;
    }
    // Multiplied as long long, since the product of three int sizes can exceed the int range.
    const long long nvox = static_cast<long long>(xs) * ys * zs;
    // The table has at least 1000 entries: 3 classes give 998 + 2 = 1000, and 1500 classes give
    // 1502.
    const int ncolors = opt == VEK_CLASS ? std::max(Z->nclasses, 998) + 2 : std::max(Z->ngroups, 998) + 2;
    // Checks each sample before an image is created. The id is used as a voxel index, and the
    // class or label as a colour index unless plain points are drawn.
    for (int s = 0; s < Z->nsamples; s++) {
        const vekSample &S = Z->sample[s];
        if (S.id < 0 || S.id >= nvox) vekError("Sample %d has id %d, not a voxel of the reference image", fn, s, S.id);
        const int index = opt == VEK_CLASS ? S.truelabel : S.label;
        if (opt != VEK_POINT && (index < 0 || index >= ncolors))
            vekError("Sample %d has no color for its value %d (%d colors)", fn, s, index, ncolors);
    }
    ImagePtr out;
    if (kind == VEK_REF_DATA_IMAGE) {
        const auto *ref = static_cast<const vekImage *>(Z->ref_data);
        out.reset(vekCreateImage(xs, ys, zs));
        if (zs > 1) {
            // Volumes are compressed with a logarithm that sends the maximum to 255. With a
            // maximum of 1022, value 30 gives log(32) / log(1024) * 255 = 127.5, stored as 127.
            // Adding 2 keeps the divisor above zero even if the maximum is 0.
            const double top = std::log(static_cast<double>(vekMaximumValue(ref)) + 2);
            for (int p = 0; p < ref->n; p++)
                out->val[p] = truncToInt(std::log(static_cast<double>(ref->val[p]) + 2) * 255 / top);
        } else if (ref->n > 0) {
            std::memcpy(out->val, ref->val, static_cast<std::size_t>(ref->n) * sizeof(int));
        }
    } else if (kind == VEK_REF_DATA_MIMAGE) {
        out.reset(vekMImageToImage(static_cast<const vekMImage *>(Z->ref_data), 255, 0));
    } else {
        out.reset(vekFImageToImage(static_cast<const vekFImage *>(Z->ref_data), 255));
    }
    vekSetCbCr(out.get(), 128);
    AdjRelPtr B(zs > 1 ? vekSpheric(3.0f) : vekCircular(3.0f));
    // No table is made for plain points; the colour choice in the loop below takes white in that
    // case and does not touch the null pointer.
    ColorTablePtr ctb(opt == VEK_POINT ? nullptr : vekCreateColorTable(ncolors));
    const vekColor white = vekRGBtoYCbCr(vekRGBColor(255, 255, 255), 255);
    for (int s = 0; s < Z->nsamples; s++) {
        const vekSample &S = Z->sample[s];
        const vekColor c = opt == VEK_POINT ? white : ctb->color[opt == VEK_CLASS ? S.truelabel : S.label];
        drawPoint(out.get(), voxelOf(out.get(), S.id), c, B.get(), 255, ChromaTest::kEither, fn);
    }
    return out.release();
}

void vekDrawColorLegend(vekImage *img, const vekColorTable *ctb, int first, int last, const char *location,
                        int size) {
    const Legend L = prepareLegend(img, ctb, first, last, "vekDrawColorLegend");
    if (L.n == 0 || size <= 0) return;
    const int s = size;
    // Neighbouring squares share a row, so each one adds s - 1 rows. Three squares of size 10 give
    // H = 27 and cover 28 rows with the final frame row.
    const long H = static_cast<long>(L.n) * (s - 1);
    const LegendPlace at = placeOf(location);
    // The bottom corners start one row higher, so that the last square's last row is the image's.
    const int x0 = at.right ? img->xsize - s : 0;
    // With 100 rows, three squares and size 10, y0 is 100 - 27 - 1 = 72; the last square starts at
    // row 90 and ends at row 99.
    const int y0 = at.bottom ? static_cast<int>(img->ysize - H - 1) : 0;
    if (at.background) framedRect(img, x0, y0, s, static_cast<int>(H), L.black, L.white);
    for (int k = 0; k < L.n; k++) framedRect(img, x0, y0 + k * (s - 1), s, s, L.black, ctb->color[first + k]);
}

void vekDrawFancyColorLegend(vekImage *img, const vekColorTable *ctb, int first, int last, const char *location,
                             int size) {
    const Legend L = prepareLegend(img, ctb, first, last, "vekDrawFancyColorLegend");
    if (L.n == 0 || size <= 0) return;
    const int s = size;
    // The gap around and between the squares is a quarter of their size, rounded up: 3 for size
    // 10. Three such squares with their four gaps make F = 30 + 12 = 42 rows.
    const int e = static_cast<int>(std::ceil(static_cast<float>(s) * 0.25f));
    const long F = static_cast<long>(L.n) * s + static_cast<long>(L.n + 1) * e;
    const LegendPlace at = placeOf(location);
    int gx = 0, gy = 0;
    if (at.background) {
        // The background is s + 2e wide, so e + 1 columns stay free on its right. With 100
        // columns, s = 10 and e = 3 it starts at column 80 and ends at column 95. At the left it
        // starts at column e. The rows follow the same pattern.
        gx = at.right ? img->xsize - s - 3 * e - 1 : e;
        gy = at.bottom ? static_cast<int>(img->ysize - F - e - 1) : e;
        framedRect(img, gx, gy, s + 2 * e, static_cast<int>(F), L.black, L.white);
    }
    // The squares are offset by e from the background's corner. Without a recognised location the
    // corner is (0, 0), so they still keep that distance from the image border.
    for (int k = 0; k < L.n; k++)
        framedRect(img, gx + e, gy + e + k * (s + e), s, s, L.black, ctb->color[first + k]);
}

} // extern "C"
