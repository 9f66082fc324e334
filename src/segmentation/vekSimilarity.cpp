#include "vekSimilarity.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/records.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "segmentation/detail/counts.hpp"
#include "segmentation/detail/surface.hpp"
#include "vekBMap.h"
#include "vekDialog.h"
#include "vekImageFile.h"
#include "vekSeeds.h"

namespace vek::detail::seg {
namespace {

using forest::AdjRelPtr;
using forest::BMapPtr;
using forest::ImagePtr;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The squared distances from a border outgrow any bucket count; the ring queue files them modulo
// this many buckets and grows only when the costs queued at once span them all.
constexpr int kSurfaceBuckets = 65536;

void checkLabelCount(int nlabels, const char *function) {
    if (nlabels < 1) vekError("Invalid number of labels %d: at least 1 is needed", function, nlabels);
}

double dice(const vekImage *source, const vekImage *target) {
    const Overlap o = overlapOf(source, target);
    const std::int64_t sizes = 2 * o.both + o.sourceOnly + o.targetOnly;
    // Two empty objects agree entirely.
    return sizes == 0 ? 1.0 : 2.0 * static_cast<double>(o.both) / static_cast<double>(sizes);
}

// ---- Surface distances ----

// The border relation (4- or 6-neighbourhood) and the propagation relation of the surface
// distances, by the image's depth.
struct SurfaceRelations {
    AdjRelPtr border, walk;
    SurfaceRelations(const vekImage *img, float planarWalk, float volumeWalk) {
        const bool planar = img->zsize < 2;
        border.reset(planar ? vekCircular(1.0f) : vekSpheric(1.0f));
        walk.reset(vekSpheric(planar ? planarWalk : volumeWalk));
    }
};

SetPtr borderSet(const vekImage *img, const vekAdjRel *B) {
    return SetPtr(vekObjectBorderSet(const_cast<vekImage *>(img), const_cast<vekAdjRel *>(B)));
}

Buffer<SurfaceNode> unreachedNodes(int n, const char *function) {
    Buffer<SurfaceNode> nodes(allocUninitializedArray<SurfaceNode>(static_cast<std::size_t>(n), function));
    for (int p = 0; p < n; p++) nodes[p] = SurfaceNode{INT_MAX, p};
    return nodes;
}

// An image's object border: a bit per voxel and their count. The symmetric distance finds each
// border once and uses it both ways: the forest of one direction starts from it, that of the other
// counts its voxels.
struct Border {
    int count = 0;
    BMapPtr bits;
    Border(const vekImage *img, const vekAdjRel *B)
        : bits(vekObjectBorderBitMap(const_cast<vekImage *>(img), const_cast<vekAdjRel *>(B), &count)) {}
};

// Calls seed(p) for the voxels of a border in the order of its border set (vekObjectBorderSet
// inserts at the head during a raster scan): the reverse of raster order.
template <typename Seed>
void forEachSeed(const vekBMap *bits, Seed &&seed) {
    for (int byte = bits->nbytes - 1; byte >= 0; byte--) {
        for (unsigned v = bits->val[byte]; v != 0;) {
            const int bit = 31 - std::countl_zero(v);
            seed(byte * 8 + bit);
            v &= ~(1u << bit);
        }
    }
}

// The average distance from the border `from` of source to the border `to` of the target, on
// `node` (source->n records, overwritten).
double averageSurfaceDistance(const vekImage *source, const Border &from, const Border &to, const vekAdjRel *walk,
                              SurfaceNode *node, const char *function) {
    const int K = from.count;
    if (K == 0) return 0.0;
    // Border voxels with nothing to reach: no distance is finite.
    if (to.count == 0) return kInfinity;

    for (int p = 0; p < source->n; p++) node[p] = SurfaceNode{INT_MAX, p};
    SurfaceQueue queue(kSurfaceBuckets, SurfaceCost{node}, function);
    forEachSeed(to.bits.get(), [&](int p) {
        node[p] = SurfaceNode{0, p};
        queue.insert(p, 0);
    });
    const Neighborhood nb = neighborhoodOf(walk, source, function);
    SourceBorderPolicy policy{{node, &nb}, from.bits.get(), K};
    forest::propagate(queue, nb, policy);
    return policy.sum / K;
}

double averageSurfaceDistance(const vekImage *source, const vekImage *target, const char *function) {
    const SurfaceRelations rel(source, 1.42f, 1.75f);
    const Border from(source, rel.border.get());
    if (from.count == 0) return 0.0;
    const Border to(target, rel.border.get());
    Buffer<SurfaceNode> nodes(allocUninitializedArray<SurfaceNode>(static_cast<std::size_t>(source->n), function));
    return averageSurfaceDistance(source, from, to, rel.walk.get(), nodes.get(), function);
}

double symmetricSurfaceDistance(const vekImage *source, const vekImage *target, const char *function) {
    const SurfaceRelations rel(source, 1.42f, 1.75f);
    // Each border and each direction is independent of the other: two threads when the images pay
    // for them (a forest visits up to every voxel's neighbours).
    const int nt = threadsFor(2LL * source->n * 9) > 1 ? 2 : 1;
    std::optional<Border> a, b;
#pragma omp parallel sections num_threads(nt) if (nt > 1)
    {
#pragma omp section
        a.emplace(source, rel.border.get());
#pragma omp section
        b.emplace(target, rel.border.get());
    }
    // One thread runs the directions one after the other on the same records.
    const auto size = static_cast<std::size_t>(source->n);
    Buffer<SurfaceNode> one(allocUninitializedArray<SurfaceNode>(size, function));
    Buffer<SurfaceNode> two(nt > 1 ? allocUninitializedArray<SurfaceNode>(size, function) : nullptr);
    SurfaceNode *backNodes = nt > 1 ? two.get() : one.get();
    double there = 0.0, back = 0.0;
#pragma omp parallel sections num_threads(nt) if (nt > 1)
    {
#pragma omp section
        there = averageSurfaceDistance(source, *a, *b, rel.walk.get(), one.get(), function);
#pragma omp section
        back = averageSurfaceDistance(target, *b, *a, rel.walk.get(), backNodes, function);
    }
    return (there + back) / 2.0 * static_cast<double>(source->dx);
}

// ---- Per label ----

// A new array of nlabels + 1 entries: entry l the measure of the images "value = l" (with one label,
// of the images themselves), entry 0 the mean of the others. Labels run in parallel, each writing
// its own entry.
template <typename Measure>
vekDblArray *perLabel(const vekImage *source, const vekImage *target, int nlabels, Measure &&measure,
                      const char *function) {
    checkPair(source, target, function);
    checkLabelCount(nlabels, function);
    DblArrayPtr out(vekCreateDblArray(nlabels + 1L));
    double *val = out->val;
    if (nlabels == 1) {
        val[1] = measure(source, target);
    } else {
        const int n = source->n;
        const int nt = threadsFor(static_cast<long long>(n) * nlabels);
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt) if (nt > 1)
        for (int l = 1; l <= nlabels; l++) {
            ImagePtr a(newImageLike(source)), b(newImageLike(target));
            for (int p = 0; p < n; p++) {
                a->val[p] = source->val[p] == l;
                b->val[p] = target->val[p] == l;
            }
            val[l] = measure(a.get(), b.get());
        }
    }
    double sum = 0.0;
    for (int l = 1; l <= nlabels; l++) sum += val[l];
    val[0] = sum / nlabels;
    return out.release();
}

// ---- Information ----

// -sum h (ln h - ln N) / N over the counts h of a table of N entries.
double entropyOf(const KeyCounts &counts, int N) {
    const double logN = std::log(static_cast<double>(N));
    double H = 0.0;
    for (std::int64_t i = 0; i < counts.size(); i++) {
        const auto h = static_cast<double>(counts.count(i));
        H -= h * (std::log(h) - logN) / N;
    }
    return H;
}

double shannonEntropy(const vekImage *img, const char *function) {
    const ValueRange r = rangeOf(img->val, img->n);
    return entropyOf(valueCounts(img->val, img->n, r, function), img->n);
}

// Two images of one voxel count (else a fatal error under `function`): both are read voxel by voxel.
void checkVoxelCounts(const vekImage *a, const vekImage *b, const char *function) {
    requireImage(a, function);
    requireImage(b, function);
    if (a->n != b->n)
        vekError("Images with different numbers of voxels: %d and %d", function, a->n, b->n);
}

double jointEntropy(const vekImage *a, const vekImage *b, const char *function) {
    if (a->xsize != b->xsize || a->ysize != b->ysize || a->zsize != b->zsize)
        vekWarning("Images do not have the same size. The behavior of this function is not determined.", function);
    const int n = a->n;
    const ValueRange ra = rangeOf(a->val, n), rb = rangeOf(b->val, n);
    const KeyCounts pairs = pairCounts(a->val, ra, b->val, rb, n, [](int) { return true; }, function);
    return 2.0 * entropyOf(pairs, n);
}

// ---- Image Euclidean distance ----

// Beyond this many voxels the Gaussian weight exp(-k^2 / 2) underflows to 0 in double precision.
constexpr int kGaussianReach = 40;

// out = the correlation of in with the weights w[|k|], |k| <= reach, along one axis. Along x (stride
// 1) every row is a line; across rows or slices, a line of voxels `stride` apart is swept for the
// `stride` consecutive voxels of a row or slice at once. Either way the inner loop runs over
// consecutive voxels, and each output adds its terms in the order k = -reach .. reach.
void correlateAxis(const double *in, double *out, const double *w, int reach, int length, std::int64_t stride,
                   std::int64_t lines) {
    const std::int64_t inner = stride == 1 ? length : stride; // consecutive voxels swept together
    const std::int64_t steps = stride == 1 ? 1 : length;      // outputs per line along the axis
    const int nt = threadsFor(lines * steps * inner * (2 * reach + 1));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (std::int64_t job = 0; job < lines * steps; job++) {
        const std::int64_t line = job / steps;
        const int x = static_cast<int>(job % steps);
        const std::int64_t base = line * length * (stride == 1 ? 1 : stride);
        double *__restrict dst = out + base + x * stride;
        for (std::int64_t i = 0; i < inner; i++) dst[i] = 0.0;
        for (int k = -reach; k <= reach; k++) {
            const double wk = w[k < 0 ? -k : k];
            if (stride == 1) {
                // Along a row: outputs i whose i + k lies in the row.
                const double *__restrict src = in + base + k;
                const std::int64_t lo = std::max(0, -k), hi = std::min<std::int64_t>(length, length - k);
                for (std::int64_t i = lo; i < hi; i++) dst[i] += wk * src[i];
            } else if (x + k >= 0 && x + k < length) {
                const double *__restrict src = in + base + (x + k) * stride;
                for (std::int64_t i = 0; i < inner; i++) dst[i] += wk * src[i];
            }
        }
    }
}

double imageEuclideanDistance(const vekImage *a, const vekImage *b, const char *function) {
    const int n = a->n;
    const int xs = a->xsize, ys = a->ysize, zs = a->zsize;
    Buffer<double> d(allocUninitializedArray<double>(static_cast<std::size_t>(n), function));
    Buffer<double> g(allocUninitializedArray<double>(static_cast<std::size_t>(n), function));
    Buffer<double> t(allocUninitializedArray<double>(static_cast<std::size_t>(n), function));
    for (int p = 0; p < n; p++) d[p] = static_cast<double>(a->val[p]) - static_cast<double>(b->val[p]);
    double w[kGaussianReach + 1];
    for (int k = 0; k <= kGaussianReach; k++) w[k] = std::exp(-0.5 * k * k);
    const auto reach = [](int size) { return std::min(kGaussianReach, size - 1); };
    const std::int64_t plane = std::int64_t{xs} * ys;
    // The Gaussian of the squared distance is the product of one per axis: x within rows, y within
    // slices (rows at a time), z across slices (slices at a time).
    correlateAxis(d.get(), g.get(), w, reach(xs), xs, 1, std::int64_t{ys} * zs);
    correlateAxis(g.get(), t.get(), w, reach(ys), ys, xs, zs);
    correlateAxis(t.get(), g.get(), w, reach(zs), zs, plane, 1);
    const double *dv = d.get(), *gv = g.get();
    const double total = blockSum(n, 2, [&](std::int64_t i) { return dv[i] * gv[i]; }, function);
    // The quadratic form of a Gaussian is never negative; rounding alone could take it below 0.
    const double scaled = std::max(total, 0.0) / 6.283185307179586;
    return static_cast<double>(std::sqrt(static_cast<float>(scaled)));
}

// ---- Score matrices ----

template <typename Measure>
vekMatrix *scoreMatrix(const vekFileSet *fileset, int nlabels, Measure &&measure, const char *function) {
    requireArg(fileset, "File set", function);
    checkLabelCount(nlabels, function);
    const long n = fileset->n;
    if (n < 0 || n > INT_MAX || (n > 0 && fileset->files == nullptr))
        vekError("File set is inconsistent: %ld files", function, n);
    for (long i = 0; i < n; i++) {
        if (fileset->files[i] == nullptr || fileset->files[i]->path == nullptr)
            vekError("File %ld of the file set is NULL", function, i);
    }
    vekMatrix *M = vekCreateMatrix(static_cast<int>(n), static_cast<int>(n));
    float *val = M->val;
    const long *row = M->tbrow;
    const auto read = [&](long i) { return ImagePtr(vekReadImageByExt("%s", fileset->files[i]->path)); };
    // Each pair reads a file and scores two images: work enough for a thread of its own.
    const int nt = threadsFor(static_cast<long long>(n) * (n + 1) / 2 * kWorkPerThread);
#pragma omp parallel for schedule(dynamic, 1) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) {
        const ImagePtr a = read(i);
        for (long j = i; j < n; j++) {
            const ImagePtr b = j == i ? nullptr : read(j);
            const DblArrayPtr r(measure(a.get(), j == i ? a.get() : b.get(), nlabels));
            const auto s = static_cast<float>(r->val[0]);
            val[row[i] + j] = s;
            val[row[j] + i] = s;
        }
    }
    return M;
}

} // namespace
} // namespace vek::detail::seg

using namespace vek::detail;
using namespace vek::detail::seg;

extern "C" {

/* ---- Overlap ---- */

double vekDiceSimilarity(const vekImage *bin_source, const vekImage *bin_target) {
    checkPair(bin_source, bin_target, "vekDiceSimilarity");
    return dice(bin_source, bin_target);
}

vekDblArray *vekDiceSimilarityMultiLabel(const vekImage *label_source, const vekImage *label_target, int nlabels) {
    constexpr const char *fn = "vekDiceSimilarityMultiLabel";
    checkPair(label_source, label_target, fn);
    checkLabelCount(nlabels, fn);
    if (nlabels == 1) return perLabel(label_source, label_target, 1, dice, fn);
    // Voxel counts per label: I[l] where both images hold l, S[l] over both images.
    const auto width = static_cast<std::size_t>(nlabels) + 1;
    Buffer<std::int64_t> inter(allocArray<std::int64_t>(width, fn)), sizes(allocArray<std::int64_t>(width, fn));
    const int *s = label_source->val, *t = label_target->val;
    const auto inRange = [nlabels](int v) { return v >= 0 && v <= nlabels; };
    for (int p = 0; p < label_source->n; p++) {
        if (inRange(s[p])) {
            sizes[s[p]]++;
            if (t[p] == s[p]) inter[s[p]]++;
        }
        if (inRange(t[p])) sizes[t[p]]++;
    }
    vekDblArray *out = vekCreateDblArray(nlabels + 1L);
    double sum = 0.0;
    for (int l = 1; l <= nlabels; l++) {
        // A label in neither image: both agree that it is absent.
        out->val[l] = sizes[l] == 0 ? 1.0 : 2.0 * static_cast<double>(inter[l]) / static_cast<double>(sizes[l]);
        sum += out->val[l];
    }
    out->val[0] = sum / nlabels;
    return out;
}

double vekGeneralBalancedCoeff(const vekImage *bin_source, const vekImage *bin_target) {
    checkPair(bin_source, bin_target, "vekGeneralBalancedCoeff(");
    const Overlap o = overlapOf(bin_source, bin_target);
    const std::int64_t T = o.both + o.targetOnly, FP = o.sourceOnly, FN = o.targetOnly;
    if (FP >= T) return 0.0;
    return static_cast<double>((T - FN) * (T - FP)) / static_cast<double>(T * T);
}

double vekASA(const vekImage *superpixels, const vekImage *gt) {
    constexpr const char *fn = "vekASA";
    checkPair(superpixels, gt, fn);
    const int n = gt->n;
    const ValueRange rs = rangeOf(superpixels->val, n), rg = rangeOf(gt->val, n);
    if (n > 0 && rs.lo < 1) vekError("Superpixel Map must only have values >= 1.\nFound: %d", fn, rs.lo);
    if (n > 0 && rg.lo < 0)
        vekError("Ground-Truth Label Image must only have values >= 0, where 0 is the background.\nFound: %d", fn,
                 rg.lo);
    // Overlaps keyed by superpixel first: each superpixel's row is one run of the list.
    const KeyCounts overlap = pairCounts(superpixels->val, rs, gt->val, rg, n, [](int) { return true; }, fn);
    const std::uint64_t width = rg.span();
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < overlap.size();) {
        const std::uint64_t rowKey = overlap.key(i) / width;
        std::int64_t best = 0;
        for (; i < overlap.size() && overlap.key(i) / width == rowKey; i++) best = std::max(best, overlap.count(i));
        total += best;
    }
    return static_cast<double>(total) / n;
}

/* ---- Surface distances ---- */

double vekASD(const vekImage *bin_source, const vekImage *bin_target) {
    constexpr const char *fn = "vekASD";
    checkPair(bin_source, bin_target, fn);
    return averageSurfaceDistance(bin_source, bin_target, fn);
}

vekDblArray *vekASDMultiLabel(const vekImage *label_source, const vekImage *label_target, int nlabels) {
    constexpr const char *fn = "vekASDMultiLabel";
    return perLabel(
        label_source, label_target, nlabels,
        [](const vekImage *a, const vekImage *b) { return averageSurfaceDistance(a, b, fn); }, fn);
}

double vekASSD(const vekImage *bin_source, const vekImage *bin_target) {
    constexpr const char *fn = "vekASSD";
    checkPair(bin_source, bin_target, fn);
    return symmetricSurfaceDistance(bin_source, bin_target, fn);
}

vekDblArray *vekASSDMultiLabel(const vekImage *label_source, const vekImage *label_target, int nlabels) {
    constexpr const char *fn = "vekASSDMultiLabel";
    return perLabel(
        label_source, label_target, nlabels,
        [](const vekImage *a, const vekImage *b) { return symmetricSurfaceDistance(a, b, fn); }, fn);
}

float vekMeanDistBetweenBoundaries(const vekImage *bin_source, const vekImage *bin_target) {
    constexpr const char *fn = "vekMeanDistBetweenBoundaries";
    checkPair(bin_source, bin_target, fn);
    const SurfaceRelations rel(bin_source, std::sqrt(2.0f), std::sqrt(3.0f));
    const SetPtr S1 = borderSet(bin_source, rel.border.get()), S2 = borderSet(bin_target, rel.border.get());
    if (!S1 && !S2) return 0.0f;
    // One border alone never meets the other.
    if (!S1 || !S2) return std::numeric_limits<float>::infinity();

    const int n = bin_source->n;
    Buffer<SurfaceNode> nodes = unreachedNodes(n, fn);
    SurfaceNode *node = nodes.get();
    Buffer<unsigned char> left(allocArray<unsigned char>(static_cast<std::size_t>(n), fn));
    Buffer<unsigned char> side(allocArray<unsigned char>(static_cast<std::size_t>(n), fn));
    std::int64_t n1 = 0, n2 = 0;
    for (const vekSet *s = S1.get(); s != nullptr; s = s->next, n1++) {
        node[s->elem] = SurfaceNode{0, s->elem};
        side[s->elem] = 1;
    }
    // A voxel on both borders belongs to the second.
    for (const vekSet *s = S2.get(); s != nullptr; s = s->next, n2++) {
        node[s->elem] = SurfaceNode{0, s->elem};
        side[s->elem] = 2;
    }

    // The borders enter the queue alternately, each voxel once.
    SurfaceQueue queue(kSurfaceBuckets, SurfaceCost{node}, fn);
    forest::Marks queued(n, fn);
    const auto enter = [&](int p) {
        if (queued.test(p)) return;
        queued.set(p);
        queue.insert(p, 0);
    };
    for (const vekSet *a = S1.get(), *b = S2.get(); a != nullptr || b != nullptr;) {
        if (a != nullptr) {
            enter(a->elem);
            a = a->next;
        }
        if (b != nullptr) {
            enter(b->elem);
            b = b->next;
        }
    }
    const std::int64_t k = (n1 + n2) / 2;
    const Neighborhood nb = neighborhoodOf(rel.walk.get(), bin_source, fn);
    MeetingPolicy policy{{node, &nb}, side.get(), left.get(), k};
    forest::propagate(queue, nb, policy);
    return static_cast<float>(policy.sum / static_cast<double>(k));
}

/* ---- Border and gradient ---- */

double vekBorderGradMatchingScore(const vekSet *border, const vekImage *grad) {
    constexpr const char *fn = "vekBorderGradMatchingScore";
    requireArg(border, "Border Set", fn);
    requireImage(grad, fn, "Gradient Image");
    forest::checkElements(border, grad->n, fn);
    double score = 0.0;
    for (const vekSet *s = border; s != nullptr; s = s->next) score += grad->val[s->elem];
    return score;
}

double vekBorderRegionOfInfluenceGradMatchingScore(const vekSet *border, const vekImage *grad, const vekAdjRel *A,
                                                   double max_dist) {
    constexpr const char *fn = "vekBorderRegionOfInfluenceGradMatchingScore";
    requireArg(border, "Border Set", fn);
    requireImage(grad, fn, "Gradient Image");
    requireAdjRel(A, fn);
    forest::checkElements(border, grad->n, fn);
    const int n = grad->n;
    Buffer<SurfaceNode> nodes = unreachedNodes(n, fn);
    SurfaceNode *node = nodes.get();
    Buffer<int> best(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    SurfaceQueue queue(kSurfaceBuckets, SurfaceCost{node}, fn);
    for (const vekSet *s = border; s != nullptr; s = s->next) {
        const int b = s->elem;
        if (node[b].cost == 0) continue; // listed before
        node[b] = SurfaceNode{0, b};
        best[b] = grad->val[b];
        queue.insert(b, 0);
    }
    const Neighborhood nb = neighborhoodOf(A, grad, fn);
    InfluencePolicy policy{{node, &nb}, grad->val, best.get(), max_dist * max_dist};
    forest::propagate(queue, nb, policy);
    double score = 0.0;
    for (const vekSet *s = border; s != nullptr; s = s->next) score += best[s->elem];
    return score;
}

/* ---- Information ---- */

double vekShannonEntropy(const vekImage *image) {
    constexpr const char *fn = "vekShannonEntropy";
    requireImage(image, fn);
    return shannonEntropy(image, fn);
}

double vekJointEntropy(const vekImage *image1, const vekImage *image2) {
    constexpr const char *fn = "vekJointEntropy";
    checkVoxelCounts(image1, image2, fn);
    return jointEntropy(image1, image2, fn);
}

double vekNormalizedMutualInformation(const vekImage *image1, const vekImage *image2) {
    constexpr const char *fn = "vekNormalizedMutualInformation";
    checkVoxelCounts(image1, image2, fn);
    const double joint = jointEntropy(image1, image2, "vekJointEntropy");
    // A joint entropy of 0 leaves both images constant: they tell each other everything.
    if (joint == 0.0) return 1.0;
    return (shannonEntropy(image1, fn) + shannonEntropy(image2, fn)) / joint;
}

double vekImageEuclideanDistance(const vekImage *image1, const vekImage *image2) {
    constexpr const char *fn = "vekImageEuclideanDistance";
    requireImage(image1, fn);
    requireImage(image2, fn);
    vekVerifyImages(image1, image2, fn);
    return imageEuclideanDistance(image1, image2, fn);
}

/* ---- Score matrices ---- */

vekMatrix *vekComputeScoreMatrixByDice(const vekFileSet *fileset, int nlabels) {
    return scoreMatrix(fileset, nlabels, vekDiceSimilarityMultiLabel, "vekComputeScoreMatrixByDice");
}

vekMatrix *vekComputeScoreMatrixByASSD(const vekFileSet *fileset, int nlabels) {
    return scoreMatrix(fileset, nlabels, vekASSDMultiLabel, "vekComputeScoreMatrixByASSD");
}

} // extern "C"
