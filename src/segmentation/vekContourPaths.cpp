// Optimum paths along borders, single contour paths and their filling, and label utilities:
// component labelling, region growing, descendant counts, labels from borders, votes and boxes,
// superpixel boundary masks, joint masks of mask files and shifted seed sets.
#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "core/detail/files.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/components.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/neighborhood.hpp"
#include "segmentation/detail/clock.hpp"
#include "vekAdjacency.h"
#include "vekDialog.h"
#include "vekImageFile.h"
#include "vekImageMath.h"
#include "vekMathMorph.h"
#include "vekSeeds.h"
#include "vekSegmentation.h"

namespace vek::detail::seg {
namespace {

using forest::AdjRelPtr;
using forest::ImagePtr;
using forest::IntStack;
using forest::Marks;

constexpr const char *kOutsideDomain = "Voxel index outside the image domain";

template <typename Img>
void requireVoxel(const Img *img, long long p, const char *fn) {
    if (p < 0 || p >= static_cast<long long>(img->n)) vekError(kOutsideDomain, fn);
}

// ---- Optimum path ----

// The search's queue keys: a path value and a voxel as one unsigned integer that orders as the
// pairs do (least value first, then least voxel). Path values are never negative (0 at src, arc
// costs in [0, 1]), and the bit patterns of non-negative floats order as the floats.
inline std::uint64_t keyOf(float value, int voxel) {
    return std::uint64_t{std::bit_cast<std::uint32_t>(value)} << 32 | static_cast<std::uint32_t>(voxel);
}

// A priority queue of distinct keys for a search that takes values out in non-decreasing order (a
// radix heap): a key waits in the bucket of the highest bit in which it differs from the last key
// taken out, and taking the least out empties the lowest bucket into lower ones. A key moves down a
// few buckets over its life instead of sifting through a heap at every step, and the order out is
// exactly that of the keys. An arc whose cost is lost in the float sum offers a neighbour the
// current value again, a key below the last one when the neighbour's index is lower: such keys wait
// in a small binary heap that is served first, everything in it being below every bucketed key.
class SearchQueue {
  public:
    explicit SearchQueue(const char *fn) : below_(fn), bucket_(buckets(fn, std::make_index_sequence<kBuckets>())) {}

    bool empty() const { return occupied_ == 0 && below_.empty(); }
    void push(std::uint64_t key) {
        if (key < last_) [[unlikely]] {
            below_.push(key);
            std::push_heap(below_.data(), below_.data() + below_.size(), std::greater<>());
            return;
        }
        file(key);
    }
    std::uint64_t pop() {
        if (!below_.empty()) [[unlikely]] {
            std::pop_heap(below_.data(), below_.data() + below_.size(), std::greater<>());
            return below_.pop();
        }
        if (bucket_[0].empty()) {
            // The least key is in the lowest occupied bucket; every other key there differs from it
            // below that bucket's bit, so it files them into lower buckets.
            const int b = std::countr_zero(occupied_);
            Stack &from = bucket_[b];
            const std::uint64_t *k = from.data();
            const int size = from.size();
            last_ = *std::min_element(k, k + size);
            for (int i = 0; i < size; i++) file(k[i]);
            from.clear();
            occupied_ &= ~(std::uint64_t{1} << b);
        }
        // Keys are distinct: the bucket of the last key holds it alone.
        occupied_ &= ~std::uint64_t{1};
        return bucket_[0].pop();
    }

  private:
    // Keys have their sign bit clear (keyOf), so they differ from the last one below bit 63.
    static constexpr int kBuckets = 64;
    using Stack = forest::GrowingStack<std::uint64_t>;
    template <std::size_t... I>
    static std::array<Stack, kBuckets> buckets(const char *fn, std::index_sequence<I...>) {
        return {((void)I, Stack(fn))...};
    }
    void file(std::uint64_t key) {
        const std::uint64_t x = key ^ last_;
        const int b = x == 0 ? 0 : 64 - std::countl_zero(x);
        bucket_[b].push(key);
        occupied_ |= std::uint64_t{1} << b;
    }

    Stack below_;
    std::array<Stack, kBuckets> bucket_;
    std::uint64_t occupied_ = 0; // bit b set when bucket b holds keys
    std::uint64_t last_ = 0;     // the last key taken out of the buckets
};

// base^256 by eight squarings in double precision, the base clamped at 0: beyond the clamp the
// literal base turns negative and its even power would grow again, pushing the path off the
// strongest borders.
inline double pow256(double base) {
    double x = base > 0.0 ? base : 0.0;
    for (int k = 0; k < 8; k++) x *= x;
    return x;
}

// Dijkstra's search from src to dst over the 8-neighbourhood with the arc cost cost(l, r) of the
// voxels on the arc's left and right. The maps persist between calls: only the visited voxels are
// restored, so a call costs what it visits.
template <typename Cost>
vekSet *optPath(const vekMImage *mimg, int src, int dst, vekFImage *pathval, vekImage *pred, const char *fn,
                Cost cost) {
    AdjRelPtr A(vekCircular(std::sqrt(2.0f)));
    AdjRelPtr L(vekLeftSide(A.get(), 1.0f));
    AdjRelPtr R(vekRightSide(A.get(), 1.0f));
    const int xs = mimg->xsize, ys = mimg->ysize, plane = xs * ys;
    // Each arc's displacement and sides as shifts and, for voxels off the image's edge, where every
    // neighbour and side lies inside (sides are 8-neighbours too), as index offsets.
    struct Arc {
        int dx, dy, lx, ly, rx, ry;
        int q, l, r;
    };
    const int narcs = A->n - 1;
    Buffer<Arc> arcs(allocArray<Arc>(static_cast<std::size_t>(narcs), fn));
    for (int i = 1; i < A->n; i++) {
        const int dx = A->dx[i], dy = A->dy[i], lx = L->dx[i], ly = L->dy[i], rx = R->dx[i], ry = R->dy[i];
        arcs[i - 1] = Arc{dx, dy, lx, ly, rx, ry, dx + dy * xs, lx + ly * xs, rx + ry * xs};
    }
    const FastDivider byRow(static_cast<std::uint32_t>(xs)), byPlane(static_cast<std::uint32_t>(plane));
    float *pv = pathval->val;
    int *pr = pred->val;
    IntStack visited(fn);
    SearchQueue queue(fn);
    // `reached` marks the voxels whose pred this call wrote: the path follows only those, so maps
    // that break the calling convention cannot send it round a cycle of stale predecessors.
    Marks removed(static_cast<std::int64_t>(mimg->n), fn), reached(static_cast<std::int64_t>(mimg->n), fn);

    pv[src] = 0.0f;
    pv[dst] = FLT_MAX;
    pr[src] = -1;
    visited.push(src);
    reached.set(src);
    queue.push(keyOf(0.0f, src));
    while (!queue.empty()) {
        const std::uint64_t key = queue.pop();
        const int p = static_cast<int>(static_cast<std::uint32_t>(key));
        const float vp = std::bit_cast<float>(static_cast<std::uint32_t>(key >> 32));
        if (removed.test(p) || vp != pv[p]) continue;
        removed.set(p);
        if (p == dst) break;
        const auto zq = byPlane(static_cast<std::uint32_t>(p));
        const auto rest = static_cast<std::uint32_t>(p) - zq * static_cast<std::uint32_t>(plane);
        const auto yq = byRow(rest);
        const int y = static_cast<int>(yq), x = static_cast<int>(rest - yq * static_cast<std::uint32_t>(xs));
        const int base = static_cast<int>(zq) * plane;
        const auto offer = [&](int q, int l, int r) {
            if (removed.test(q)) return;
            const float offered = static_cast<float>(static_cast<double>(vp) + cost(l, r));
            if (offered < pv[q]) {
                if (!reached.test(q)) {
                    reached.set(q);
                    visited.push(q);
                }
                pv[q] = offered;
                pr[q] = p;
                queue.push(keyOf(offered, q));
            }
        };
        if (x > 0 && x < xs - 1 && y > 0 && y < ys - 1) {
            for (int i = 0; i < narcs; i++) offer(p + arcs[i].q, p + arcs[i].l, p + arcs[i].r);
            continue;
        }
        // A side outside the image is the arc's start voxel.
        const auto side = [&](int sx, int sy) {
            const int u = x + sx, v = y + sy;
            return (u >= 0 && u < xs && v >= 0 && v < ys) ? base + u + v * xs : p;
        };
        for (int i = 0; i < narcs; i++) {
            const Arc &a = arcs[i];
            const int qx = x + a.dx, qy = y + a.dy;
            if (qx < 0 || qx >= xs || qy < 0 || qy >= ys) continue;
            offer(base + qx + qy * xs, side(a.lx, a.ly), side(a.rx, a.ry));
        }
    }
    vekSet *path = nullptr;
    for (int v = dst;; v = pr[v]) {
        vekInsertSet(&path, v);
        if (v == src || !reached.test(v)) break;
    }
    // dst may be unvisited (enclosed); restoring it as well is harmless.
    pv[dst] = FLT_MAX;
    for (int k = 0; k < visited.size(); k++) {
        pv[visited.data()[k]] = FLT_MAX;
        pr[visited.data()[k]] = -1;
    }
    for (const vekSet *s = path; s != nullptr; s = s->next) pv[s->elem] = -FLT_MAX;
    return path;
}

// vekMImageDist(mimg, l, r) without the call and the row table: the same float sum of squared
// differences in band order, and its square root.
class BandDistance {
  public:
    explicit BandDistance(const vekMImage *mimg) : val_(mimg->data->val), m_(static_cast<std::int64_t>(mimg->m)) {}
    float operator()(int l, int r) const {
        const float *a = val_ + l * m_, *b = val_ + r * m_;
        float d = 0.0f;
        for (std::int64_t k = 0; k < m_; k++) {
            const float t = b[k] - a[k];
            d += t * t;
        }
        return std::sqrt(d);
    }

  private:
    const float *val_;
    std::int64_t m_;
};

void checkPathArgs(const vekMImage *mimg, int src, int dst, float sigma, const vekFImage *pathval,
                   const vekImage *pred, const char *fn) {
    requireMImage(mimg, fn);
    requireFImage(pathval, fn, "Path value map");
    requireImage(pred, fn, "Predecessor map");
    requireSameDomain(mimg, pathval, fn);
    requireSameDomain(mimg, pred, fn);
    requireFiniteArg(sigma, "Sigma", fn);
    if (!(sigma > 0.0f)) vekError("Invalid sigma %f: it must be positive", fn, static_cast<double>(sigma));
    requireVoxel(mimg, src, fn);
    requireVoxel(mimg, dst, fn);
    requireFiniteBands(mimg, fn);
}

} // namespace
} // namespace vek::detail::seg

using namespace vek::detail;
using namespace vek::detail::seg;

extern "C" {

vekSet *vekFindOptPath(const vekMImage *mimg, int src, int dst, float sigma, vekFImage *pathval, vekImage *pred) {
    constexpr const char *fn = "vekFindOptPath";
    checkPathArgs(mimg, src, dst, sigma, pathval, pred, fn);
    const double scale = 256.0 * static_cast<double>(sigma);
    const BandDistance dist(mimg);
    return optPath(mimg, src, dst, pathval, pred, fn, [&](int l, int r) {
        return pow256(1.0 - static_cast<double>(dist(l, r)) / scale);
    });
}

vekSet *vekFindOptPathWithProb(const vekMImage *mimg, const vekFImage *obj, const vekFImage *bkg, int src, int dst,
                               float sigma, float gamma, vekFImage *pathval, vekImage *pred) {
    constexpr const char *fn = "vekFindOptPathWithProb";
    checkPathArgs(mimg, src, dst, sigma, pathval, pred, fn);
    requireFImage(obj, fn, "Object map");
    requireFImage(bkg, fn, "Background map");
    requireSameDomain(mimg, obj, fn);
    requireSameDomain(mimg, bkg, fn);
    requireFiniteArg(gamma, "Gamma", fn);
    if (!(gamma > 0.0f)) vekError("Invalid gamma %f: it must be positive", fn, static_cast<double>(gamma));
    requireFiniteValues(obj, fn);
    requireFiniteValues(bkg, fn);
    const double s = sigma, g = gamma;
    const float *o = obj->val, *b = bkg->val;
    const BandDistance dist(mimg);
    return optPath(mimg, src, dst, pathval, pred, fn, [&](int l, int r) {
        const double d = dist(l, r);
        const double e = -d / s - std::fabs(static_cast<double>(o[r]) - o[l]) / g -
                         std::fabs(static_cast<double>(b[r]) - b[l]) / g;
        return pow256(1.0 + e / 256.0);
    });
}

vekImage *vekSinglePathContour(const vekImage *label) {
    constexpr const char *fn = "vekSinglePathContour";
    requireImage(label, fn, "Label image");
    if (label->zsize > 1) vekError("Label image must be 2D", fn);
    AdjRelPtr disk(vekCircular(2.0f));
    const ClockRing ring(label->xsize, label->ysize);
    ImagePtr opened(vekOpen(label, disk.get(), nullptr));
    ImagePtr largest(vekSelectLargestComp(opened.get(), ring.C.get()));
    ImagePtr border(vekBorderImage(largest.get(), true));
    const int n = label->n;
    const int *bv = border->val, *lv = label->val;
    vekImage *out = newImageLike(label);
    int s = 0;
    while (s < n && bv[s] == 0) s++;
    if (s == n) {
        vekWarning("No contour found.", "vekReduceContour");
        return out;
    }
    const int nd = ring.n(); // the origin and eight clock directions
    const auto next = [&](int d) { return d % (nd - 1) + 1; };
    // The start direction: clockwise from the first labelled neighbour to the first unlabelled one.
    int start = 1;
    while (start < nd && (ring.at(s, start) < 0 || lv[ring.at(s, start)] == 0)) start++;
    if (start == nd) start = 1;
    for (int t = 0, d = start; t < nd - 1; t++, d = next(d)) {
        const int q = ring.at(s, d);
        if (q < 0 || lv[q] == 0) {
            start = d;
            break;
        }
    }
    // Depth-first walk over the border, each voxel holding its distance from s along the walk.
    Buffer<int> dist(allocArray<int>(static_cast<std::size_t>(n), fn));
    Buffer<int> prev(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    std::fill(prev.get(), prev.get() + n, -1);
    Marks removed(n, fn), stacked(n, fn);
    IntStack stack(fn), gathered(fn);
    stack.push(s);
    stacked.set(s);
    while (!stack.empty()) {
        const int p = stack.pop();
        if (removed.test(p)) continue;
        removed.set(p);
        const int from = prev[p] < 0 ? start : ring.codeOf(prev[p], p);
        gathered.clear();
        for (int t = 0, d = from < 1 ? 1 : from; t < nd - 1; t++, d = next(d)) {
            const int q = ring.at(p, d);
            if (q < 0 || bv[q] == 0 || removed.test(q) || dist[q] > dist[p]) continue;
            dist[q] = dist[p] + 1;
            prev[q] = p;
            if (!stacked.test(q)) {
                stacked.set(q);
                gathered.push(q);
            }
        }
        for (int k = gathered.size() - 1; k >= 0; k--) stack.push(gathered.data()[k]);
    }
    int end = s;
    for (int d = 1; d < nd; d++) {
        const int q = ring.at(s, d);
        if (q >= 0 && dist[q] > dist[end]) end = q;
    }
    for (int v = end; v != -1; v = prev[v]) out->val[v] = bv[s];
    return out;
}

vekImage *vekFillContour(const vekImage *contour) {
    constexpr const char *fn = "vekFillContour";
    requireImage(contour, fn, "Contour image");
    const forest::Relation A = forest::Relation::orDefault(nullptr, contour->zsize, 1.0f, 1.0f);
    const Neighborhood nb = neighborhoodOf(A.get(), contour, fn);
    vekImage *out = newImageLike(contour);
    const int n = contour->n, xs = contour->xsize, ys = contour->ysize, zs = contour->zsize;
    const int *c = contour->val;
    int *o = out->val;
    std::fill(o, o + n, 1);
    Buffer<int> fifo(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    Marks queued(n, fn);
    int head = 0, tail = 0;
    for (int p = 0; p < n; p++) {
        const int x = p % xs, y = (p / xs) % ys, z = p / (xs * ys);
        const bool frame = x == 0 || x == xs - 1 || y == 0 || y == ys - 1 || (zs > 1 && (z == 0 || z == zs - 1));
        if (frame && c[p] == 0) {
            fifo[tail++] = p;
            queued.set(p);
        }
    }
    while (head < tail) {
        const int p = fifo[head++];
        o[p] = 0;
        nb.forEach(p, [&](int q) {
            if (!queued.test(q) && c[q] == c[p]) {
                queued.set(q);
                fifo[tail++] = q;
            }
        });
    }
    return out;
}

vekImage *vekConnCompLabeling(const vekImage *label, int *ncomps) {
    constexpr const char *fn = "vekConnCompLabeling";
    requireImage(label, fn, "Label image");
    AdjRelPtr A(vekSpheric(std::sqrt(3.0f)));
    // The numbering (raster order of each component's first voxel) belongs to the components of
    // equal values alone, so the forest's labeller, which joins runs of rows, gives the numbers a
    // flood from every first voxel gives. It writes every voxel.
    ImagePtr out = unwrittenImageLike(label, fn);
    const int count = forest::labelComponents<forest::Join::kSameValue>(label, A.get(), out->val, fn, false);
    if (ncomps != nullptr) *ncomps = count;
    return out.release();
}

vekImage *vekConnectedThreshold(const vekImage *img, const vekAdjRel *A, const vekImage *seed, int lower, int upper) {
    constexpr const char *fn = "vekConnectedThreshold";
    requireImage(img, fn);
    requireAdjRel(A, fn);
    requireImage(seed, fn, "Seed image");
    vekVerifyImageDomains(img, seed, fn);
    const Neighborhood nb = neighborhoodOf(A, img, fn);
    vekImage *out = vekCopyImage(seed);
    const int n = img->n;
    const int *v = img->val;
    int *o = out->val;
    Buffer<int> fifo(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    Marks queued(n, fn);
    int head = 0, tail = 0;
    for (int p = 0; p < n; p++) {
        if (o[p] != 0) {
            fifo[tail++] = p;
            queued.set(p);
        }
    }
    while (head < tail) {
        const int p = fifo[head++];
        nb.forEach(p, [&](int q) {
            if (!queued.test(q) && v[q] >= lower && v[q] <= upper) {
                o[q] = o[p];
                queued.set(q);
                fifo[tail++] = q;
            }
        });
    }
    return out;
}

vekImage *vekDescendantMap(const vekImage *pred, const vekAdjRel *A, const vekBMap *marked) {
    constexpr const char *fn = "vekDescendantMap";
    requireImage(pred, fn, "Predecessor map");
    requireAdjRel(A, fn);
    requireRecordOrNull(marked, fn, "Marker bit map");
    const int n = pred->n;
    if (marked != nullptr && marked->n < n)
        vekError("The bit map holds %d bits for %d voxels", fn, marked->n, n);
    const Neighborhood nb = neighborhoodOf(A, pred, fn);
    const int *pr = pred->val;
    vekImage *out = newImageLike(pred);
    int *o = out->val;
    // Breadth-first from the roots: every voxel comes after its predecessor.
    Buffer<int> order(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    Marks seen(n, fn);
    int head = 0, tail = 0;
    for (int p = 0; p < n; p++) {
        if (pr[p] == -1) {
            order[tail++] = p;
            seen.set(p);
        }
    }
    while (head < tail) {
        const int p = order[head++];
        nb.forEach(p, [&](int q) {
            if (pr[q] == p && !seen.test(q)) {
                seen.set(q);
                order[tail++] = q;
            }
        });
    }
    for (int k = tail - 1; k >= 0; k--) {
        const int v = order[k];
        if (pr[v] == -1) continue;
        o[pr[v]] += o[v] + ((marked == nullptr || vekBMapValue(marked, v)) ? 1 : 0);
    }
    return out;
}

vekImage *vekBorderImageToLabelImage(vekImage *border) {
    constexpr const char *fn = "vekBorderImageToLabelImage";
    requireImage(border, fn, "Border image");
    ImagePtr marker(vekAddValue(border, 1));
    const forest::Relation A = forest::Relation::orDefault(nullptr, border->zsize, 1.0f, std::sqrt(3.0f));
    return vekWaterGray(border, marker.get(), A.get());
}

vekImage *vekMajorityVoting(const vekImage *img, const vekIntMatrix *votes) {
    constexpr const char *fn = "vekMajorityVoting";
    requireImage(img, fn);
    requireRecord(votes, fn, "Vote matrix");
    if (img->n != votes->nrows)
        vekError("Number of Voxels is different in image and in matrix (%d, %d)", fn, img->n, votes->nrows);
    vekImage *out = newImageLike(img);
    const int n = img->n, nc = votes->ncols;
    const int *v = votes->val;
    int *o = out->val;
    const int nt = threadsFor(static_cast<long long>(n) * (nc + 1));
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        const int *row = v + static_cast<std::size_t>(p) * static_cast<std::size_t>(nc);
        int best = -1, arg = 0;
        for (int c = 0; c < nc; c++) {
            if (row[c] > best) {
                best = row[c];
                arg = c;
            }
        }
        o[p] = arg;
    }
    return out;
}

vekImage *vekBoundingBoxArrayToLabel(const vekImage *img, const vekBoundingBoxArray *bb_ary) {
    constexpr const char *fn = "vekBoundingBoxArrayToLabel";
    requireImage(img, fn);
    requireRecord(bb_ary, fn, "Bounding box array");
    vekImage *out = newImageLike(img);
    const int xs = img->xsize, ys = img->ysize, zs = img->zsize;
    const long nb = bb_ary->n;
    const vekBoundingBox *bb = bb_ary->val;
    int *o = out->val;
    const int rows = ys * zs;
    // Each row is written by one thread, box after box in index order: the highest box wins where
    // boxes overlap, whatever the number of threads.
    const int nt = threadsFor(static_cast<long long>(rows) * (nb + 1) + static_cast<long long>(img->n));
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int row = 0; row < rows; row++) {
        const int y = row % ys, z = row / ys;
        int *line = o + static_cast<std::size_t>(row) * static_cast<std::size_t>(xs);
        for (long i = 0; i < nb; i++) {
            const vekBoundingBox &b = bb[i];
            if (y < b.begin.y || y >= b.end.y || z < b.begin.z || z >= b.end.z) continue;
            const int x0 = std::max(b.begin.x, 0), x1 = std::min(b.end.x, xs);
            for (int x = x0; x < x1; x++) line[x] = static_cast<int>(i);
        }
    }
    return out;
}

vekImage *vekCreateSuperpixelBoundariesMask(const vekImage *label, int value) {
    constexpr const char *fn = "vekCreateSuperpixelBoundariesMask";
    requireImage(label, fn, "Label image");
    AdjRelPtr A(vekCircular(1.0f));
    const Neighborhood nb = neighborhoodOf(A.get(), label, fn);
    vekImage *out = newImageLike(label);
    const int *l = label->val;
    int *o = out->val;
    // In raster order: a voxel is marked only against a neighbour the scan has not marked 255.
    for (int p = 0; p < label->n; p++) {
        if (nb.anyOf(p, [&](int q) { return l[q] != l[p] && o[q] != 255; }, [] { return false; })) o[p] = value;
    }
    return out;
}

vekImage *vekCreateJointMaskFromFileset(const vekFileSet *fileset, vekMaskJoinOper operation, int value) {
    constexpr const char *fn = "vekCreateJointMaskFromFileset";
    requireRecord(fileset, fn, "File set");
    if (fileset->n < 1) vekError("The file set is empty", fn);
    ImagePtr first(vekReadImageByExt("%s", fileset->files[0]->path));
    const int M = vekMaximumValue(first.get());
    // At least 1: with 0/1 masks half the maximum would be 0 and take every voxel.
    const int t = std::max(1, M / 2);
    vekImage *out = vekThreshold(first.get(), t, M, value);
    first.reset();
    int *o = out->val;
    const int n = out->n;
    for (long k = 0; k < fileset->n; k++) {
        ImagePtr img(vekReadImageByExt("%s", fileset->files[k]->path));
        vekVerifyImageDomains(out, img.get(), fn);
        ImagePtr mask(vekThreshold(img.get(), t, M, value));
        const int *m = mask->val;
        const int nt = threadsFor(n);
        if (operation == VEK_MASK_UNION) {
#pragma omp parallel for num_threads(nt) if (nt > 1)
            for (int p = 0; p < n; p++) o[p] = std::max(o[p], m[p]);
        } else if (operation == VEK_MASK_INTERSECTION) {
#pragma omp parallel for num_threads(nt) if (nt > 1)
            for (int p = 0; p < n; p++) o[p] = std::min(o[p], m[p]);
        }
    }
    return out;
}

vekImage *vekCreateJointMaskFromFileDir(const char *path, vekMaskJoinOper operation, int value) {
    constexpr const char *fn = "vekCreateJointMaskFromFileDir";
    requireArg(path, "Path", fn);
    vekFileSet *fs = vekLoadFileSetFromDirOrCSV(path, 0, true);
    const FileSetPtr owned(fs);
    return vekCreateJointMaskFromFileset(fs, operation, value);
}

vekMaskJoinOper vekMaskJoinOperStrToMaskJoinOper(const char *str) {
    if (str != nullptr && std::strcmp(str, "intersection") == 0) return VEK_MASK_INTERSECTION;
    return VEK_MASK_UNION;
}

} // extern "C"

namespace {

// The index of element p of img moved by (dx, dy, dz), or -1 when it leaves the image.
int shifted(const vekImage *img, int p, int dx, int dy, int dz) {
    const vekVoxel u = vekGetVoxelCoord(img, p);
    const vekVoxel v{u.x + dx, u.y + dy, u.z + dz, 0};
    return vekValidVoxel(img, v) ? vekGetVoxelIndex(img, v) : -1;
}

} // namespace

extern "C" {

vekLabeledSet *vekShiftCoordsFromLabeledSet(const vekLabeledSet *seeds, const vekImage *img, int dx, int dy, int dz) {
    constexpr const char *fn = "vekShiftCoordsFromLabeledSet";
    if (seeds == nullptr) return nullptr;
    requireImage(img, fn);
    checkElements(seeds, img->n, fn);
    vekLabeledSet *out = nullptr;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int q = shifted(img, s->elem, dx, dy, dz);
        if (q >= 0) vekInsertLabeledSet(&out, q, s->label);
    }
    return out;
}

vekSet *vekShiftCoordsFromSet(const vekSet *set, const vekImage *img, int dx, int dy, int dz) {
    constexpr const char *fn = "vekShiftCoordsFromSet";
    if (set == nullptr) return nullptr;
    requireImage(img, fn);
    checkElements(set, img->n, fn);
    vekSet *out = nullptr;
    for (const vekSet *s = set; s != nullptr; s = s->next) {
        const int q = shifted(img, s->elem, dx, dy, dz);
        if (q >= 0) vekInsertSet(&out, q);
    }
    return out;
}

} // extern "C"
