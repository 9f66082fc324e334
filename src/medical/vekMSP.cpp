// Mid-sagittal plane search: a coarse-to-fine exhaustive search over planes through three points,
// scored by the mirror symmetry of the strongest gradient voxels, and the resampling that puts the
// plane in the middle of the volume.
#include "vekMSP.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/detail/finite.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/histogram.hpp"
#include "medical/detail/brain.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekHistogram.h"
#include "vekImageGradient.h"
#include "vekLabelImage.h"
#include "vekMatrixOps.h"
#include "vekThreshold.h"

using namespace vek::detail;
using namespace vek::detail::brain;

namespace {

// Rounds half away from zero, as the mirror voxel is placed.
inline float roundAway(float v) { return v >= 0.0f ? std::floor(v + 0.5f) : std::ceil(v - 0.5f); }

// The object voxels of a binary image as coordinates, with the image they index.
struct EdgeVoxels {
    const vekImage *bin;
    std::vector<float> x, y, z;

    EdgeVoxels(const vekImage *b, const vekIntArray *voxels) : bin(b) {
        const std::size_t n = static_cast<std::size_t>(voxels->n);
        x.resize(n);
        y.resize(n);
        z.resize(n);
        for (std::size_t i = 0; i < n; i++) {
            const vekVoxel v = vekGetVoxelCoord(b, voxels->val[i]);
            x[i] = static_cast<float>(v.x);
            y[i] = static_cast<float>(v.y);
            z[i] = static_cast<float>(v.z);
        }
    }
    long size() const { return static_cast<long>(x.size()); }

    // 1 when voxel i is at least 1 away from the plane (unit normal n, bias d) and its mirror lies on
    // an object voxel. The coordinates are compared as floats before they become indices, so a
    // mirror far outside (or not a number) never reaches an integer conversion.
    int mirrored(long i, const vekVector &n, float d) const {
        const float dist = n.x * x[i] + n.y * y[i] + n.z * z[i] + d;
        if (!(std::fabs(dist) >= 1.0f)) return 0;
        const float mx = roundAway(x[i] - 2.0f * dist * n.x);
        const float my = roundAway(y[i] - 2.0f * dist * n.y);
        const float mz = roundAway(z[i] - 2.0f * dist * n.z);
        if (!(mx >= 0.0f && my >= 0.0f && mz >= 0.0f && mx < static_cast<float>(bin->xsize) &&
              my < static_cast<float>(bin->ysize) && mz < static_cast<float>(bin->zsize)))
            return 0;
        const int q = static_cast<int>(mx) + bin->tby[static_cast<int>(my)] + bin->tbz[static_cast<int>(mz)];
        return bin->val[q] != 0;
    }
};

// The edge strength that the search reads at the exact (not rounded) mirror of every strong edge
// voxel, by trilinear interpolation: the gradient magnitude (central differences) of the volume
// blurred by the binomial kernel (1 4 6 4 1) / 16 along each axis, a smooth field.
// - Looking the mirror up in the binary edges, rounded to a voxel, is exact for a plane along the
//   grid and loses up to half a voxel per axis for an oblique one: on a head whose skull mirrors
//   well across several planes that loss alone decides for the upright plane.
// - The strong edges are no field to read either: the strongest few per cent of the gradient of a
//   voxel grid lie where the outline is oblique to the grid's axes, a pattern that a mirror along
//   the grid keeps and a tilted one does not, even where the outline itself is symmetric. The
//   gradient of the blurred volume is about as strong along the whole outline.
// The field is kept on a grid four voxels wider on every side, where the blur and the differences
// end, so that a mirror just outside the volume reads the edges it still reaches, and one beyond
// reads 0.
class EdgeField {
  public:
    static constexpr int kPad = 4;

    explicit EdgeField(const vekImage *img)
        : xs_(img->xsize + 2 * kPad), ys_(img->ysize + 2 * kPad), zs_(img->zsize + 2 * kPad),
          g_(static_cast<std::size_t>(xs_) * ys_ * zs_, 0.0f) {
        for (int z = 0; z < img->zsize; z++) {
            for (int y = 0; y < img->ysize; y++) {
                const int *row = img->val + img->tbz[z] + img->tby[y];
                float *to = g_.data() + index(kPad, y + kPad, z + kPad);
                for (int x = 0; x < img->xsize; x++) to[x] = static_cast<float>(row[x]);
            }
        }
        const long slice = static_cast<long>(xs_) * ys_;
        blur(1, xs_, 1, xs_, static_cast<long>(ys_) * zs_);
        blur(xs_, ys_, xs_, slice, static_cast<long>(xs_) * zs_);
        blur(slice, zs_, slice, 0, slice);
        gradientMagnitude();
    }

    // The field at the image point (x, y, z), trilinearly; 0 outside the grid (and for a NaN).
    float at(float x, float y, float z) const {
        const float X = x + kPad, Y = y + kPad, Z = z + kPad;
        if (!(X >= 0.0f && Y >= 0.0f && Z >= 0.0f && X < static_cast<float>(xs_ - 1) &&
              Y < static_cast<float>(ys_ - 1) && Z < static_cast<float>(zs_ - 1)))
            return 0.0f;
        const int ix = static_cast<int>(X), iy = static_cast<int>(Y), iz = static_cast<int>(Z);
        const float fx = X - static_cast<float>(ix), fy = Y - static_cast<float>(iy);
        const float fz = Z - static_cast<float>(iz);
        const float *c = g_.data() + index(ix, iy, iz);
        const long sy = xs_, sz = static_cast<long>(xs_) * ys_;
        const float c00 = c[0] + fx * (c[1] - c[0]), c10 = c[sy] + fx * (c[sy + 1] - c[sy]);
        const float c01 = c[sz] + fx * (c[sz + 1] - c[sz]);
        const float c11 = c[sz + sy] + fx * (c[sz + sy + 1] - c[sz + sy]);
        const float c0 = c00 + fy * (c10 - c00), c1 = c01 + fy * (c11 - c01);
        return c0 + fz * (c1 - c0);
    }

  private:
    long index(int x, int y, int z) const {
        return x + static_cast<long>(xs_) * (y + static_cast<long>(ys_) * z);
    }

    // One pass of the kernel along an axis, over `count` lines of `len` values `stride` apart; line k
    // starts at (k mod inner) + (k / inner) outer. Each line is copied first, so that the pass reads
    // only the values before it.
    void blur(long stride, int len, long inner, long outer, long count) {
        const int nt = threadsFor(static_cast<long long>(count) * len * 8);
#pragma omp parallel num_threads(nt) if (nt > 1)
        {
            std::vector<float> line(static_cast<std::size_t>(len) + 4, 0.0f);
#pragma omp for schedule(static)
            for (long k = 0; k < count; k++) {
                float *first = g_.data() + k % inner + (k / inner) * outer;
                for (int i = 0; i < len; i++) line[static_cast<std::size_t>(i) + 2] = first[i * stride];
                for (int i = 0; i < len; i++) {
                    const float *l = line.data() + i;
                    first[i * stride] = (l[0] + 4.0f * l[1] + 6.0f * l[2] + 4.0f * l[3] + l[4]) * 0.0625f;
                }
            }
        }
    }

    // The field replaced by its gradient magnitude, half the differences of the neighbours along each
    // axis; 0 on the grid's outer layer, where the field (and its gradient) is 0 already.
    void gradientMagnitude() {
        std::vector<float> m(g_.size(), 0.0f);
        const long sy = xs_, sz = static_cast<long>(xs_) * ys_;
        const int nt = threadsFor(static_cast<long long>(g_.size()) * 4);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (int z = 1; z < zs_ - 1; z++) {
            for (int y = 1; y < ys_ - 1; y++) {
                const long row = index(0, y, z);
                for (int x = 1; x < xs_ - 1; x++) {
                    const float *c = g_.data() + row + x;
                    const float gx = 0.5f * (c[1] - c[-1]), gy = 0.5f * (c[sy] - c[-sy]);
                    const float gz = 0.5f * (c[sz] - c[-sz]);
                    m[static_cast<std::size_t>(row + x)] = std::sqrt(gx * gx + gy * gy + gz * gz);
                }
            }
        }
        g_.swap(m);
    }

    int xs_, ys_, zs_;
    std::vector<float> g_;
};

// A uniform offset in [-1/2, 1/2) drawn from a 64-bit key (the splitmix64 finaliser), one of three
// per key by `axis`.
inline float ditherOf(std::uint64_t key, int axis) {
    std::uint64_t z = key * 3 + static_cast<std::uint64_t>(axis) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<float>(z >> 40) * 0x1p-24f - 0.5f;
}

// The score the search ranks candidate planes by, on the strong edges of a stage's volume: the sum,
// over the edge voxels, of the edge field at each one's mirror, weighted by
// min(1, max(0, |dist| - 1/2)) for a voxel at dist from the plane.
// - The mirror is looked up a fixed offset away, uniform in [-1/2, 1/2) along each axis and drawn
//   for each voxel once (from its index, so the same for every candidate and thread count).
//   Interpolation between grid points underestimates the field's peaks, by an amount that depends
//   on where the mirror falls between them: nothing for a plane along the grid, whose mirrors are
//   grid points, and about a twelfth of the curvature for an oblique one. The offsets spread every
//   plane's mirrors evenly over the cell, so that none gains by its exact grid mirrors.
// - The weight stands for the exclusion of the voxels nearest to the plane (which mirror onto
//   themselves), made the same for every plane: a whole-voxel cut at |dist| < 1 leaves one voxel of
//   each row out for a plane along the grid and two, on average, for an oblique one; the ramp leaves
//   out a weight of 2 per row for any plane.
class MirrorScore {
  public:
    // img is the stage's volume, voxels its strong edges.
    MirrorScore(const vekImage *img, const vekIntArray *voxels) : field_(img) {
        const std::size_t n = static_cast<std::size_t>(voxels->n);
        p_.resize(n);
        off_.resize(n);
        for (std::size_t i = 0; i < n; i++) {
            const int v = voxels->val[i];
            const vekVoxel c = vekGetVoxelCoord(img, v);
            p_[i] = {static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.z)};
            const auto key = static_cast<std::uint64_t>(v);
            off_[i] = {ditherOf(key, 0), ditherOf(key, 1), ditherOf(key, 2)};
        }
    }

    // Summed by one thread in voxel order (the candidates run in parallel).
    double of(const vekPlane *plane) const {
        const vekVector n = plane->normal;
        const float d = vekGetBiasFromPlane(plane);
        double s = 0.0;
        for (std::size_t i = 0; i < p_.size(); i++) {
            const vekPoint &p = p_[i];
            const float dist = n.x * p.x + n.y * p.y + n.z * p.z + d;
            const float w = std::min(1.0f, std::max(0.0f, std::fabs(dist) - 0.5f));
            if (!(w > 0.0f)) continue;
            const vekPoint &o = off_[i];
            const float t = 2.0f * dist;
            const float v = field_.at(p.x - t * n.x + o.x, p.y - t * n.y + o.y, p.z - t * n.z + o.z);
            s += static_cast<double>(w * v);
        }
        return s;
    }

  private:
    EdgeField field_;
    std::vector<vekPoint> p_, off_;
};

// A plane to resample to or draw: its position and normal must be numbers (a NaN would make every
// voxel of the result 0 without a word), and the normal must have an x component. Planes whose
// normal has (almost) no x component are parallel to the x axis: they cannot be written as
// x = f(y, z), so they can be neither resampled to x = xsize / 2 nor drawn row by row.
void requireSagittalPlane(const vekPlane *msp, const char *fn) {
    requireArg(msp, "Plane", fn);
    const vekPoint p = msp->pos;
    const vekVector n = msp->normal;
    requireFiniteArg(p.x, "Plane position x", fn);
    requireFiniteArg(p.y, "Plane position y", fn);
    requireFiniteArg(p.z, "Plane position z", fn);
    requireFiniteArg(n.x, "Plane normal x", fn);
    requireFiniteArg(n.y, "Plane normal y", fn);
    requireFiniteArg(n.z, "Plane normal z", fn);
    if (!(std::fabs(n.x) >= 1e-6f)) {
        vekError("Plane normal (%f, %f, %f) is not sagittal", fn, static_cast<double>(n.x), static_cast<double>(n.y),
                 static_cast<double>(n.z));
    }
}

vekPlane *planeThrough(vekPoint pos, vekVector normal) {
    vekPlane *p = vekCreatePlane();
    p->pos = pos;
    p->normal = normal;
    return p;
}

// The half-width of the windows of stages 2 and 3, in whole voxels: the step of the stage before
// on the finer grid.
float windowHalfWidth(const vekMSPSearchParams &prev, float factor) {
    return static_cast<float>(static_cast<int>(static_cast<float>(prev.step) * factor));
}

// p with the ranges of x1, x2 and x3 set to +-b around x[0], x[1] and x[2].
vekMSPSearchParams windowAround(vekMSPSearchParams p, const std::array<float, 3> &x, float b) {
    p.min_x1 = x[0] - b;
    p.max_x1 = x[0] + b;
    p.min_x2 = x[1] - b;
    p.max_x2 = x[1] + b;
    p.min_x3 = x[2] - b;
    p.max_x3 = x[2] + b;
    return p;
}

// The stage parameters of stages 2 and 3: ranges of +-b around the x of `plane` at the three points
// of the stage's grid.
vekMSPSearchParams refinedParams(const vekImage *img, const vekPlane *plane, float scale, float factor,
                                 vekMSPSearchParams prev, const char *fn) {
    requireImage(img, fn);
    requireArg(plane, "Plane", fn);
    vekMSPSearchParams p{};
    p.scale = scale;
    p.perc = 0.95f;
    p.step = 1;
    const float lastY = static_cast<float>(static_cast<int>(std::fabs(static_cast<float>(img->ysize) * scale)) - 1);
    const float lastZ = static_cast<float>(static_cast<int>(std::fabs(static_cast<float>(img->zsize) * scale)) - 1);
    const float X1 = vekGetPointFromYZPlaneProjection(plane, 0.0f, 0.0f).x;
    const float X2 = vekGetPointFromYZPlaneProjection(plane, lastY, 0.0f).x;
    const float X3 = vekGetPointFromYZPlaneProjection(plane, 0.0f, lastZ).x;
    return windowAround(p, {X1, X2, X3}, windowHalfWidth(prev, factor));
}

// The integer positions from lo while <= hi by step; none for a range that is not a finite one.
std::vector<int> positions(float lo, float hi, int step) {
    std::vector<int> xs;
    if (!(std::isfinite(lo) && std::isfinite(hi)) || step < 1 || std::fabs(lo) > 1e6f || std::fabs(hi) > 1e6f)
        return xs;
    for (int x = static_cast<int>(lo); static_cast<float>(x) <= hi; x += step) xs.push_back(x);
    return xs;
}

// The plane of stage `k` rescaled to the next stage's grid: the same normal, the point times factor.
PlanePtr rescaled(const vekPlane *plane, float factor) {
    const vekPoint p = plane->pos;
    return PlanePtr(planeThrough({p.x * factor, p.y * factor, p.z * factor}, plane->normal));
}

// The strong-gradient voxels of a stage's volume: at or above the first bin of the accumulated
// histogram beyond perc. A gradient of 0 is no edge: a blank volume has none rather than all of them.
// Kept as their count and the score of candidate planes on them (when there are any).
struct StrongEdges {
    std::unique_ptr<MirrorScore> score;
    long count = 0;

    StrongEdges(const vekImage *img, float perc) {
        if (img->n == 0) return;
        const ImagePtr basins(vekImageBasins(img, nullptr));
        const int maxv = vekMaximumValue(basins.get());
        if (maxv <= 0) return;
        HistPtr hist(vekCalcGrayImageHist(basins.get(), nullptr, maxv + 1L, maxv, true));
        HistPtr acc(vekCalcAccHist(hist.get()));
        const int thr = std::max(1, vekHistArgGreaterThan(acc.get(), perc, false));
        const ImagePtr edges(vekThreshold(basins.get(), thr, INT_MAX, 1));
        const IntArrayPtr voxels(vekGetObjectVoxels(edges.get()));
        count = voxels->n;
        score = std::make_unique<MirrorScore>(img, voxels.get());
    }
};

// The outcome of one stage: the first candidate of the highest score, and the first vertical one
// (x1 = x2 = x3, normal (1, 0, 0)) of the highest score among the vertical ones; an index of -1
// when none scores above 0.
struct StageResult {
    std::vector<vekPlane> cands;
    std::vector<std::array<int, 3>> points;  // x1, x2, x3 of each candidate
    long best = -1, vertical = -1;
    double bestScore = 0.0;
};

// Scores the candidates of the given windows (each a parameter record's three ranges and step, in
// loop order x1, x2, x3; a candidate already met in an earlier window is not scored again) on img
// with the given strong edges of img.
StageResult searchWindows(const vekImage *img, const StrongEdges &strong, const std::vector<vekMSPSearchParams> &windows) {
    StageResult r;
    if (strong.count == 0) return r;
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize;
    const float tol = static_cast<float>(xs / 6.0);
    const int cx = xs / 2, cy = ys / 2, cz = zs / 2;

    // The candidates in loop order, those far from the centre left out.
    std::vector<bool> isVertical;
    std::vector<std::array<int, 3>> seen;
    for (const vekMSPSearchParams &w : windows) {
        const std::vector<int> X1 = positions(w.min_x1, w.max_x1, w.step);
        const std::vector<int> X2 = positions(w.min_x2, w.max_x2, w.step);
        const std::vector<int> X3 = positions(w.min_x3, w.max_x3, w.step);
        const std::size_t before = seen.size();
        for (int x1 : X1)
            for (int x2 : X2)
                for (int x3 : X3) {
                    const std::array<int, 3> key{x1, x2, x3};
                    if (std::find(seen.begin(), seen.begin() + static_cast<long>(before), key) !=
                        seen.begin() + static_cast<long>(before))
                        continue;
                    seen.push_back(key);
                    const vekPoint P1{static_cast<float>(x1), 0.0f, 0.0f};
                    const vekPoint P2{static_cast<float>(x2), static_cast<float>(ys - 1), 0.0f};
                    const vekPoint P3{static_cast<float>(x3), 0.0f, static_cast<float>(zs - 1)};
                    PlanePtr c(vekGetPlaneFrom3Points(true, P1, P2, P3));
                    const float at = vekGetPointFromYZPlaneProjection(c.get(), static_cast<float>(cy),
                                                                      static_cast<float>(cz)).x;
                    // Not within tol of the centre, or degenerate (a flat volume's points are
                    // collinear): skipped.
                    if (!(std::fabs(static_cast<float>(cx) - at) <= tol)) continue;
                    r.cands.push_back(*c);
                    r.points.push_back(key);
                    isVertical.push_back(x1 == x2 && x2 == x3);
                }
    }

    // The scores of the candidates, computed in parallel, each by one thread (the same at any thread
    // count); the first of the highest wins, as in a sequential scan with a strict comparison.
    std::vector<double> scores(r.cands.size(), 0.0);
    if (!r.cands.empty()) {
        const long nc = static_cast<long>(r.cands.size());
        const int nt = threadsFor(static_cast<long long>(nc) * strong.count * 16);
#pragma omp parallel for schedule(dynamic, 4) num_threads(nt) if (nt > 1)
        for (long i = 0; i < nc; i++)
            scores[static_cast<std::size_t>(i)] = strong.score->of(&r.cands[static_cast<std::size_t>(i)]);
    }
    double verticalScore = 0.0;
    for (std::size_t i = 0; i < r.cands.size(); i++) {
        if (scores[i] > r.bestScore) {
            r.bestScore = scores[i];
            r.best = static_cast<long>(i);
        }
        if (isVertical[i] && scores[i] > verticalScore) {
            verticalScore = scores[i];
            r.vertical = static_cast<long>(i);
        }
    }
    return r;
}

// How many times stage 3 may move its window (each move scores one more window at full size).
constexpr int kStage3Moves = 8;

// True when one of the three positions is the first or last of its range in the window.
bool onWindowEdge(const std::array<int, 3> &at, const vekMSPSearchParams &w) {
    const float lo[3] = {w.min_x1, w.min_x2, w.min_x3}, hi[3] = {w.max_x1, w.max_x2, w.max_x3};
    for (int k = 0; k < 3; k++) {
        const std::vector<int> xs = positions(lo[k], hi[k], w.step);
        if (!xs.empty() && (at[static_cast<std::size_t>(k)] == xs.front() || at[static_cast<std::size_t>(k)] == xs.back()))
            return true;
    }
    return false;
}

// A new plane: candidate i of the stage, or, when no candidate scored, the plane x = cx through the
// centre of img (with the warning).
vekPlane *chosenPlane(const StageResult &r, long i, const vekImage *img, const char *fn) {
    if (i < 0) {
        const int cx = img->xsize / 2;
        vekWarning("No candidate plane scored above 0: the plane x = %d through the centre is used", fn, cx);
        return planeThrough({static_cast<float>(cx), static_cast<float>(img->ysize / 2), static_cast<float>(img->zsize / 2)},
                            {1.0f, 0.0f, 0.0f});
    }
    const vekPlane &b = r.cands[static_cast<std::size_t>(i)];
    return planeThrough(b.pos, b.normal);
}

// The volume of a stage: img itself at scale 1, else img rescaled.
const vekImage *stageVolume(const vekImage *img, float scale, ImagePtr &keep) {
    if (scale == 1.0f) return img;
    keep.reset(vekInterp(img, scale, scale, scale));
    return keep.get();
}

} // namespace

extern "C" {

float _vekSymmetricScoreBin(const vekImage *bin, const vekIntArray *voxels, const vekPlane *plane) {
    constexpr const char *fn = "_vekSymmetricScoreBin";
    requireImage(bin, fn, "Binary image");
    requireValues(voxels, fn, "Object voxels");
    requireArg(plane, "Plane", fn);
    for (long i = 0; i < voxels->n; i++) checkElement(voxels->val[i], bin->n, fn);
    if (voxels->n == 0) return 0.0f;
    const EdgeVoxels edges(bin, voxels);
    const vekVector n = plane->normal;
    const float d = vekGetBiasFromPlane(plane);
    // An integer count: exact, and the same in any order of the voxels.
    long count = 0;
    const int nt = threadsFor(edges.size() * 16);
#pragma omp parallel for reduction(+ : count) num_threads(nt) if (nt > 1)
    for (long i = 0; i < edges.size(); i++) count += edges.mirrored(i, n, d);
    return static_cast<float>(count) / static_cast<float>(voxels->n);
}

vekMSPSearchParams _vekGetMSPSearchParamsStage1(const vekImage *img) {
    requireImage(img, "_vekGetMSPSearchParamsStage1");
    vekMSPSearchParams p{};
    p.scale = 0.25f;
    p.perc = 0.92f;
    p.step = 2;
    const float s = static_cast<float>(static_cast<int>(std::fabs(static_cast<float>(img->xsize) * p.scale)));
    p.min_x1 = p.min_x2 = p.min_x3 = 0.0f;
    p.max_x1 = p.max_x2 = p.max_x3 = s - 1.0f;
    return p;
}

vekMSPSearchParams _vekGetMSPSearchParamsStage2(const vekImage *img, const vekPlane *plane, float scale, float factor,
                                                vekMSPSearchParams prev) {
    return refinedParams(img, plane, scale, factor, prev, "_vekGetMSPSearchParamsStage2");
}

vekMSPSearchParams _vekGetMSPSearchParamsStage3(const vekImage *img, const vekPlane *plane, float scale, float factor,
                                                vekMSPSearchParams prev) {
    return refinedParams(img, plane, scale, factor, prev, "_vekGetMSPSearchParamsStage3");
}

vekPlane *_vekFindMSP(const vekImage *img, vekMSPSearchParams params) {
    constexpr const char *fn = "_vekFindMSP";
    requireImage(img, fn);
    const StrongEdges strong(img, params.perc);
    const StageResult r = searchWindows(img, strong, {params});
    return chosenPlane(r, r.best, img, fn);
}

vekImage *vekAlignBrainByMSP(const vekImage *img, vekPlane **msp_out) {
    constexpr const char *fn = "vekAlignBrainByMSP";
    constexpr const char *stageFn = "_vekFindMSP";
    requireImage(img, fn);
    std::puts("\n\n### MSP Extraction ###");

    std::puts("# FIRST STAGE");
    const vekMSPSearchParams p1 = _vekGetMSPSearchParamsStage1(img);
    ImagePtr small1;
    const vekImage *img1 = stageVolume(img, p1.scale, small1);
    const StageResult r1 = searchWindows(img1, StrongEdges(img1, p1.perc), {p1});
    const PlanePtr plane1(chosenPlane(r1, r1.best, img1, stageFn));
    small1.reset();

    // Stage 2 searches around the best plane of stage 1 and around its best vertical one. At a quarter
    // of the size, the true plane of an upright head often lies between two columns of stage 1's
    // grid, and an oblique plane through the centre then outscores every vertical one; the window of
    // +-4 around that oblique plane cannot undo its tilt, while the window around the nearest vertical
    // plane holds the true one. The better of the two windows' candidates wins, the first window's
    // on a tie.
    std::puts("# SECOND STAGE");
    const float f2 = 0.5f / 0.25f;
    const auto window2 = [&](const vekPlane *plane) {
        const PlanePtr in(rescaled(plane, f2));
        return _vekGetMSPSearchParamsStage2(img, in.get(), 0.5f, f2, p1);
    };
    std::vector<vekMSPSearchParams> windows2{window2(plane1.get())};
    if (r1.vertical >= 0 && r1.vertical != r1.best) {
        windows2.push_back(window2(&r1.cands[static_cast<std::size_t>(r1.vertical)]));
    }
    ImagePtr small2;
    const vekImage *img2 = stageVolume(img, windows2[0].scale, small2);
    const StageResult r2 = searchWindows(img2, StrongEdges(img2, windows2[0].perc), windows2);
    const PlanePtr plane2(chosenPlane(r2, r2.best, img2, stageFn));
    small2.reset();

    std::puts("# THIRD STAGE");
    const float f3 = 1.0f / 0.5f;
    const PlanePtr plane3in = rescaled(plane2.get(), f3);
    vekMSPSearchParams p3 = _vekGetMSPSearchParamsStage3(img, plane3in.get(), 1.0f, f3, windows2[0]);
    // At half the size a head tilted about y, its outline a few voxels across, can come out of
    // stage 2 nearly upright, farther from its plane than the window of stage 3 reaches. So while
    // the best candidate lies on the window's edge, the window of the same width moves to it, as
    // long as the best score grows: the full-size score, whose peak is the plane, decides where the
    // search stops.
    // The half-width as the window was made: the difference of its float ends is not always exactly
    // twice it, and a window moved by half of that would lose or gain a position.
    const float b3 = windowHalfWidth(windows2[0], f3);
    const StrongEdges strong3(img, p3.perc);
    StageResult r3 = searchWindows(img, strong3, {p3});
    for (int move = 0; move < kStage3Moves && r3.best >= 0; move++) {
        const std::array<int, 3> &at = r3.points[static_cast<std::size_t>(r3.best)];
        if (!onWindowEdge(at, p3)) break;
        const vekMSPSearchParams next = windowAround(
            p3, {static_cast<float>(at[0]), static_cast<float>(at[1]), static_cast<float>(at[2])}, b3);
        StageResult moved = searchWindows(img, strong3, {next});
        if (moved.bestScore <= r3.bestScore) break;
        r3 = std::move(moved);
        p3 = next;
    }
    PlanePtr plane3(chosenPlane(r3, r3.best, img, stageFn));

    std::puts("# ALIGNING IMAGE BY MSP");
    vekImage *out = vekRotateImageToMSP(img, plane3.get(), VEK_LINEAR_INTERPOLATION);
    std::puts("###################\n");
    if (msp_out != nullptr) *msp_out = plane3.release();
    return out;
}

vekImage *vekRotateImageToMSP(const vekImage *img, const vekPlane *msp, vekInterpolationType interp_type) {
    constexpr const char *fn = "vekRotateImageToMSP";
    requireImage(img, fn);
    requireSagittalPlane(msp, fn);
    const vekVector n = msp->normal;
    const float toDeg = static_cast<float>(180.0 / M_PI);
    const float a1 = std::atan(n.z / n.x) * toDeg, a2 = std::atan(n.y / n.x) * toDeg;
    const vekPoint c = vekGetPointFromYZPlaneProjection(msp, static_cast<float>(img->ysize) * 0.5f,
                                                        static_cast<float>(img->zsize) * 0.5f);

    // The plane goes to the column x = xsize / 2 (integer division), the centre of the mirror that
    // the asymmetry maps use (column x <-> 2 (xsize / 2) - x): for an odd width the middle column
    // rather than the border between two columns, which would misalign the pairs by half a voxel.
    const float mid = static_cast<float>(img->xsize / 2);
    // The inverse of T(mid, c.y, c.z) Rz(-a2) Ry(a1) T(-c), composed from the inverses of its
    // factors in reverse order: T(c) Ry(-a1) Rz(a2) T(-mid, -c.y, -c.z).
    const MatrixOwner Tc(vekTranslationMatrix({c.x, c.y, c.z}));
    const MatrixOwner Ry(vekRotationMatrix(VEK_AXIS_Y, -a1));
    const MatrixOwner Rz(vekRotationMatrix(VEK_AXIS_Z, a2));
    const MatrixOwner Tm(vekTranslationMatrix({-mid, -c.y, -c.z}));
    const MatrixOwner A(vekMultMatrices(Tc.get(), Ry.get()));
    const MatrixOwner B(vekMultMatrices(A.get(), Rz.get()));
    const MatrixOwner inv(vekMultMatrices(B.get(), Tm.get()));

    const vekValueAtPointFun sample =
        interp_type == VEK_NEAREST_NEIGHBOR_INTERPOLATION ? vekImageValueAtPointNearestNeighbor : vekImageValueAtPoint;
    vekImage *out = newImageLike(img);
    const vekMatrix *M = inv.get();
    const int n_ = img->n;
    const int nt = threadsFor(static_cast<long long>(n_) * 16);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n_; p++) {
        const vekVoxel v = vekGetVoxelCoord(img, p);
        const vekPoint P = vekTransformPoint(M, {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)});
        out->val[p] = sample(img, P);
    }
    return out;
}

vekImage *vekMSPAsImage(const vekPlane *msp, const vekImage *ref_img) {
    constexpr const char *fn = "vekMSPAsImage";
    requireArg(msp, "Plane", fn);
    requireImage(ref_img, fn, "Reference image");
    requireSagittalPlane(msp, fn);
    vekImage *out = newImageLike(ref_img);
    const int xs = out->xsize, ys = out->ysize, zs = out->zsize;
    const int nt = threadsFor(static_cast<long long>(ys) * zs * 16);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int z = 0; z < zs; z++) {
        for (int y = 0; y < ys; y++) {
            const vekPoint P = vekGetPointFromYZPlaneProjection(msp, static_cast<float>(y), static_cast<float>(z));
            // Truncation toward zero keeps (-1, xsize) of x; the test on the float keeps a point far
            // outside from an integer conversion that cannot hold it.
            if (!(P.x > -1.0f && P.x < static_cast<float>(xs))) continue;
            const int x = static_cast<int>(P.x);
            if (!(P.y > -1.0f && P.y < static_cast<float>(ys) && P.z > -1.0f && P.z < static_cast<float>(zs))) continue;
            out->val[x + out->tby[static_cast<int>(P.y)] + out->tbz[static_cast<int>(P.z)]] = 1;
        }
    }
    return out;
}

} // extern "C"
