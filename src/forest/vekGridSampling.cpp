// Grid sampling on masks: seeds at least a radius apart inside a mask, the radius that yields a
// wanted number of them, proportional sampling of every component of a label image, patch centres
// and boxes around voxels.
#include "vekSeeds.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/detail/gqueue.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/records.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekLabelImage.h"
#include "vekThreshold.h"
#include "vekVoxelArray.h"

namespace vek::detail::forest {
namespace {

constexpr const char *kNoObject = "Binary mask has no object voxel";

// A mask as the samplers see it: a whole image or the bounding box of one component, with the
// 2-D/3-D decision of the image it comes from (a component one slice thick in a volume is still
// sampled with spheres).
struct MaskView {
    const int *val;
    int xsize, ysize, zsize;
    bool is3D;
    int n() const { return xsize * ysize * zsize; }
};

MaskView viewOf(const vekImage *mask) {
    return MaskView{mask->val, mask->xsize, mask->ysize, mask->zsize, mask->zsize > 1};
}

int firstObjectVoxel(const MaskView &m) {
    const int n = m.n();
    for (int p = 0; p < n; p++) {
        if (m.val[p] != 0) return p;
    }
    return -1;
}

long objectCount(const MaskView &m) {
    const int n = m.n();
    long count = 0;
    for (int p = 0; p < n; p++) count += m.val[p] != 0;
    return count;
}

// The start voxel of a run: the given one, which must be an object voxel, or the first one.
int startVoxel(const MaskView &m, int initial, const char *function) {
    if (initial < 0) {
        const int s = firstObjectVoxel(m);
        if (s < 0) vekError("%s", function, kNoObject);
        return s;
    }
    if (initial >= m.n() || m.val[initial] == 0) vekError("Initial Voxel Index %d is not an object voxel", function, initial);
    return initial;
}

// The smallest length among the boundary displacements, under the 8- (26-) neighbourhood, of the
// circle (sphere) of radius rho as vekCircular (vekSpheric) makes it: the displacements whose
// components lie within (int) rho and whose squared length is at most rho^2 rounded. A displacement
// is on the boundary when one of its neighbours is not in the ball; its neighbour one step further
// from the origin along every non-zero axis (either way along a zero one) goes furthest, so that
// one alone decides. By symmetry one octant is enough. The search steps rho by 0.1 until this
// length reaches the radius, some thirty times per run of the radius estimate: scanning an octant
// costs far less than building each ball and its boundary relation.
float shortestBoundary(bool is3D, float rho) {
    const float rr = rho * rho;
    const auto R = static_cast<long long>(static_cast<double>(rr) + 0.5);
    const int e = static_cast<int>(rho);
    const int ez = is3D ? e : 0;
    float m = FLT_MAX;
    for (long long dz = 0; dz <= ez; dz++) {
        for (long long dy = 0; dy <= e; dy++) {
            for (long long dx = 0; dx <= e; dx++) {
                const long long sq = dx * dx + dy * dy + dz * dz;
                if (sq > R) break;
                const long long fz = is3D ? dz + 1 : 0;
                const bool boundary = dx + 1 > e || dy + 1 > e || fz > ez ||
                                      (dx + 1) * (dx + 1) + (dy + 1) * (dy + 1) + fz * fz > R;
                if (boundary) m = std::min(m, std::sqrt(static_cast<float>(sq)));
            }
        }
    }
    return m;
}

AdjRelPtr walkingRelation(bool is3D, float radius, const char *function) {
    // The search below scans the ball first: a radius whose ball no relation can hold is refused
    // before it.
    requireBallRadius(radius, is3D ? 3 : 2, function);
    for (int c = 0;; c++) {
        const float rho = radius + 0.1f * static_cast<float>(c);
        if (shortestBoundary(is3D, rho) >= radius) return AdjRelPtr(is3D ? vekSpheric(rho) : vekCircular(rho));
    }
}

void checkRadius(float radius, const char *function) {
    if (!(radius >= 0.0f) || !std::isfinite(radius))
        vekError("Invalid radius %f", function, static_cast<double>(radius));
}

// The vote loop over one mask, kept for repeated runs (the radius estimate runs it some thirty
// times): after such a run only the voxels it touched are cleared again.
//
// Votes live in V and the queue is the library's bucket queue over V, maximum first with
// first-in-first-out ties. A waiting voxel whose vote changes is taken out first and queued again,
// so it goes behind the voxels that reached that vote before it. One byte per voxel says whether it
// is outside the mask, free or blocked: the walk around a sample reads that dense array alone for
// the voxels it cannot use, which are most of them.
class GridSampler {
  public:
    GridSampler(const MaskView &mask, const char *function)
        : mask_(mask), function_(function), V_(allocArray<int>(static_cast<std::size_t>(mask.n()), function)),
          state_(allocUninitializedArray<unsigned char>(static_cast<std::size_t>(mask.n() > 0 ? mask.n() : 1), function)),
          Q_(vekCreateGQueue(65536, mask.n(), V_.get())), touched_(function) {
        Q_.Q->removal_policy = VEK_REMOVE_MAX;
        const int n = mask.n();
        for (int p = 0; p < n; p++) state_[p] = mask.val[p] != 0 ? kFree : kOutside;
    }

    // Appends to `out` the samples of a run at `radius` (not almost zero) from the object voxel s,
    // in the order they are chosen. With `again`, the sampler is made ready for another run.
    void run(float radius, int s, IntStack &out, bool again) {
        const AdjRelPtr A = walkingRelation(mask_.is3D, radius, function_);
        Buffer<float> dist(allocArray<float>(static_cast<std::size_t>(A->n), function_));
        for (int i = 0; i < A->n; i++) {
            dist[i] = std::sqrt(static_cast<float>(A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i]));
        }
        const Neighborhood nb(A.get(), mask_.xsize, mask_.ysize, mask_.zsize, function_, Origin::kVisit);
        int *V = V_.get();
        unsigned char *state = state_.get();
        const ArrayValue votes{V};
        // Every voxel a run writes is first blocked or first queued: listed then, when kept.
        IntStack *touched = again ? &touched_ : nullptr;
        V[s] = 1;
        gqueueInsert(&Q_.Q, s, votes);
        if (touched != nullptr) touched->push(s);
        for (;;) {
            const int p = popOrNil(Q_.Q, votes);
            if (p == VEK_NIL) break;
            out.push(p);
            nb.forEach(p, [&](int q, int i) {
                if (state[q] != kFree) return;
                vekGQNode &node = Q_.Q->elem[q];
                if (radius > dist[i]) {
                    state[q] = kBlocked;
                    if (touched != nullptr) touched->push(q);
                    if (node.color == VEK_GRAY) {
                        gqueueRemoveElem(Q_.Q, q, votes);
                        V[q] = 0;
                    }
                    return;
                }
                // Every removed voxel is a sample, which blocked itself through the origin.
                if (node.color == VEK_GRAY) {
                    gqueueRemoveElem(Q_.Q, q, votes);
                } else if (touched != nullptr) {
                    touched->push(q);
                }
                V[q]++;
                gqueueInsert(&Q_.Q, q, votes);
            });
        }
        if (touched == nullptr) return;
        // The queue is drained: its buckets are empty.
        Q_.Q->minvalue = INT_MAX;
        Q_.Q->maxvalue = INT_MIN;
        vekGQNode *elem = Q_.Q->elem;
        for (int k = 0; k < touched->size(); k++) {
            const int q = touched->data()[k];
            V[q] = 0;
            state[q] = kFree; // only object voxels are blocked or queued
            elem[q] = vekGQNode{VEK_NIL, VEK_NIL, VEK_WHITE};
        }
        touched->clear();
    }

    // The number of samples of a run at `radius` from s.
    int count(float radius, int s) {
        if (vekAlmostZero(radius)) return 1;
        IntStack out(function_);
        run(radius, s, out, true);
        return out.size();
    }

  private:
    static constexpr unsigned char kOutside = 0, kFree = 1, kBlocked = 2;
    MaskView mask_;
    const char *function_;
    Buffer<int> V_;
    Buffer<unsigned char> state_;
    OwnedQueue Q_;
    IntStack touched_;
};

// Every sample of the mask at `radius` from s (radius checked), in the order chosen.
void allSamples(const MaskView &mask, float radius, int s, IntStack &out, const char *function) {
    if (vekAlmostZero(radius)) {
        out.push(s);
        return;
    }
    checkRadius(radius, function);
    GridSampler(mask, function).run(radius, s, out, false);
}

float estimateRadius(const MaskView &mask, int s, int n_samples, const char *function) {
    if (n_samples == 1) return 0.0f;
    const auto A = static_cast<double>(objectCount(mask));
    const double n = n_samples;
    double r = !mask.is3D ? std::sqrt(A / (n * M_PI)) : std::pow(3.0 * A / (4.0 * M_PI * n), 1.0 / 3.0);
    r *= 1.5707963267948966;
    constexpr double kUnbounded = 3.4028234663852886e38;
    double lo = 0.0, hi = kUnbounded, best = r;
    long bestErr = INT_MAX;
    const long tolerance = n_samples < 120 ? 5 : n_samples / 20;
    GridSampler sampler(mask, function);
    for (;;) {
        const long k = sampler.count(static_cast<float>(r), s);
        const long err = std::labs(n_samples - k);
        if (err < bestErr) {
            bestErr = err;
            best = r;
        }
        if (k < n_samples) hi = std::min(hi, r);
        if (k > n_samples) lo = std::max(lo, r);
        if (bestErr <= tolerance || hi - lo <= 1e-7) break;
        r = hi < kUnbounded ? (lo + hi) / 2.0 : 2.0 * r;
    }
    return static_cast<float>(best);
}

void checkSampleCount(int n_samples, const char *function) {
    if (n_samples < 1) vekError("Invalid number of samples %d: at least 1 is needed", function, n_samples);
}

// ---- Components ----

// The components of a label image and the box and area of each.
struct Components {
    ImagePtr labels;
    int count = 0;
    long foreground = 0;
    std::vector<long> area;                // by component number, 0 unused
    std::vector<vekVoxel> lo, hi;          // inclusive box corners
};

Components componentsOf(const vekImage *label_img) {
    Components c;
    c.labels.reset(vekFastLabelComp(label_img, nullptr));
    const vekImage *L = c.labels.get();
    int max = 0;
    for (int p = 0; p < L->n; p++) max = std::max(max, L->val[p]);
    c.count = max;
    c.area.assign(static_cast<std::size_t>(max) + 1, 0);
    c.lo.assign(static_cast<std::size_t>(max) + 1, vekVoxel{INT_MAX, INT_MAX, INT_MAX, 0});
    c.hi.assign(static_cast<std::size_t>(max) + 1, vekVoxel{INT_MIN, INT_MIN, INT_MIN, 0});
    const int xs = L->xsize, ys = L->ysize, zs = L->zsize;
    for (int z = 0, p = 0; z < zs; z++) {
        for (int y = 0; y < ys; y++) {
            for (int x = 0; x < xs; x++, p++) {
                const int l = L->val[p];
                if (l == 0) continue;
                c.area[l]++;
                vekVoxel &a = c.lo[l], &b = c.hi[l];
                a = vekVoxel{std::min(a.x, x), std::min(a.y, y), std::min(a.z, z), 0};
                b = vekVoxel{std::max(b.x, x), std::max(b.y, y), std::max(b.z, z), 0};
            }
        }
    }
    for (int l = 1; l <= max; l++) c.foreground += c.area[l];
    return c;
}

// Grid samples of component l cropped to its box (the same samples as on the whole image, whose
// raster order the box keeps), as voxel indices of the image.
void sampleComponent(const Components &c, int l, int n_samples, bool is3D, IntStack &out, const char *function) {
    const vekImage *L = c.labels.get();
    const vekVoxel a = c.lo[l], b = c.hi[l];
    const int bx = b.x - a.x + 1, by = b.y - a.y + 1, bz = b.z - a.z + 1;
    Buffer<int> crop(allocArray<int>(static_cast<std::size_t>(bx) * by * bz, function));
    for (int z = 0, k = 0; z < bz; z++) {
        for (int y = 0; y < by; y++) {
            const int *row = L->val + a.x + L->tby[a.y + y] + L->tbz[a.z + z];
            for (int x = 0; x < bx; x++, k++) crop[k] = row[x] == l ? 1 : 0;
        }
    }
    const MaskView box{crop.get(), bx, by, bz, is3D};
    const int s = firstObjectVoxel(box);
    const float r = estimateRadius(box, s, n_samples, function);
    IntStack local(function);
    allSamples(box, r, s, local, function);
    const int plane = bx * by;
    for (int k = 0; k < local.size(); k++) {
        const int q = local.data()[k];
        const int z = q / plane, y = (q % plane) / bx, x = q % bx;
        out.push(a.x + x + L->tby[a.y + y] + L->tbz[a.z + z]);
    }
}

// Pushes the samples of every component, in component order, where mask is non-zero.
vekSet *setInOrder(const std::vector<IntStack> &samples, const vekImage *mask) {
    vekSet *head = nullptr;
    for (const IntStack &s : samples) {
        for (int k = 0; k < s.size(); k++) {
            const int p = s.data()[k];
            if (mask->val[p] != 0) vekInsertSet(&head, p);
        }
    }
    return head;
}

vekSet *multiLabelGrid(const vekImage *label_img, const vekImage *mask, int n_samples, const char *function) {
    requireImage(label_img, function, "Label Image");
    requireImage(mask, function, "Mask");
    requireSameDomain(label_img, mask, function);
    const Components c = componentsOf(label_img);
    if (c.foreground == 0) return nullptr;
    const long N = std::min<long>(n_samples, c.foreground);
    std::vector<int> share(static_cast<std::size_t>(c.count) + 1, 0);
    long long work = 0;
    for (int l = 1; l <= c.count; l++) {
        share[l] = roundHalfAwayToInt(static_cast<float>(c.area[l]) / static_cast<float>(c.foreground) *
                                      static_cast<float>(N));
        // About thirty runs of the sampler per component, each a few operations per voxel of its box.
        if (share[l] > 0) {
            work += 128LL * (c.hi[l].x - c.lo[l].x + 1) * (c.hi[l].y - c.lo[l].y + 1) * (c.hi[l].z - c.lo[l].z + 1);
        }
    }
    std::vector<IntStack> samples;
    samples.reserve(static_cast<std::size_t>(c.count));
    for (int l = 1; l <= c.count; l++) samples.emplace_back(function);
    const bool is3D = label_img->zsize > 1;
    const int nt = threadsFor(work);
    // Each component is sampled on its own scratch; the set is filled afterwards in component
    // order, so that its content and order do not depend on the thread count.
#pragma omp parallel for schedule(dynamic) num_threads(nt) if (nt > 1)
    for (int l = 1; l <= c.count; l++) {
        if (share[l] > 0) sampleComponent(c, l, share[l], is3D, samples[l - 1], function);
    }
    return setInOrder(samples, mask);
}

vekSet *multiLabelCentroids(const vekImage *label_img, const vekImage *mask, float min_area_perc,
                            const char *function) {
    requireImage(label_img, function, "Label Image");
    requireImage(mask, function, "Mask");
    requireSameDomain(label_img, mask, function);
    const Components c = componentsOf(label_img);
    if (c.foreground == 0) return nullptr;
    // The centres of all components at once: each is that of its component taken alone.
    VoxelArrayPtr centres(vekGeometricCentersFromLabelImage(c.labels.get()));
    vekSet *S = nullptr;
    for (int l = 1; l <= c.count; l++) {
        if (!(min_area_perc <= static_cast<float>(c.area[l]) / static_cast<float>(c.foreground))) continue;
        const int p = vekGetVoxelIndex(mask, centres->val[l]);
        if (mask->val[p] != 0) vekInsertSet(&S, p);
    }
    return S;
}

// ---- Grey object maps ----

struct ObjMapParts {
    ImagePtr object, background;
};

ObjMapParts partsOf(const vekImage *obj_map, float thres) {
    int lo = 0, hi = 0;
    vekMinMaxValues(obj_map, &lo, &hi);
    const int M = vekMaximumValue(obj_map);
    ObjMapParts parts;
    parts.background.reset(vekThreshold(obj_map, lo, truncToInt(static_cast<float>(hi) * thres), 1));
    parts.object.reset(vekThreshold(obj_map, truncToInt(static_cast<float>(M) * thres), M, 1));
    return parts;
}

void markSet(vekImage *out, vekSet *S) {
    SetPtr owned(S);
    for (const vekSet *s = S; s != nullptr; s = s->next) out->val[s->elem] = 1;
}

void checkObjMapArgs(const vekImage *obj_map, const vekImage *mask, const char *function) {
    requireImage(obj_map, function, "Object Map");
    requireImage(mask, function, "Mask");
    requireSameDomain(obj_map, mask, function);
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

vekAdjRel *_vekFindBestAdjRelForGridSampling(bool is3D, float radius) {
    checkRadius(radius, "_vekFindBestAdjRelForGridSampling");
    return walkingRelation(is3D, radius, "_vekFindBestAdjRelForGridSampling").release();
}

vekIntArray *vekGridSamplingOnMask(const vekImage *bin_mask, float radius, int initial_obj_voxel_idx, long n_samples) {
    constexpr const char *fn = "vekGridSamplingOnMask";
    requireImage(bin_mask, fn, "Binary mask");
    const MaskView mask = viewOf(bin_mask);
    const int s = startVoxel(mask, initial_obj_voxel_idx, fn);
    IntStack samples(fn);
    allSamples(mask, radius, s, samples, fn);
    const long total = samples.size();
    if (n_samples > 0 && n_samples < total) {
        // A random subset: the process's generator shuffles the samples in place.
        Buffer<int> all(allocArray<int>(static_cast<std::size_t>(total), fn));
        std::memcpy(all.get(), samples.data(), sizeof(int) * static_cast<std::size_t>(total));
        vekShuffleIntArray(all.get(), static_cast<int>(total));
        vekIntArray *out = vekCreateIntArray(n_samples);
        std::memcpy(out->val, all.get(), sizeof(int) * static_cast<std::size_t>(n_samples));
        return out;
    }
    if (n_samples > 0) {
        std::printf("Warning: Number of required samples %ld is >= total number of sampling voxels %ld\n"
                    "All sampling points will be considered\n",
                    n_samples, total);
    }
    vekIntArray *out = vekCreateIntArray(total);
    std::memcpy(out->val, samples.data(), sizeof(int) * static_cast<std::size_t>(total));
    return out;
}

float vekEstimateGridOnMaskSamplingRadius(const vekImage *bin_mask, int initial_obj_voxel_idx, int n_samples) {
    constexpr const char *fn = "vekEstimateGridOnMaskSamplingRadius";
    requireImage(bin_mask, fn, "Binary mask");
    checkSampleCount(n_samples, fn);
    const MaskView mask = viewOf(bin_mask);
    const int s = startVoxel(mask, initial_obj_voxel_idx, fn);
    return estimateRadius(mask, s, n_samples, fn);
}

vekSet *vekMultiLabelGridSamplingOnMaskByArea(const vekImage *label_img, const vekImage *mask, int n_samples) {
    return multiLabelGrid(label_img, mask, n_samples, "vekMultiLabelGridSamplingOnMaskByArea");
}

vekSet *vekMultiLabelCentroidSamplingOnMaskByArea(const vekImage *label_img, const vekImage *mask, float min_area_perc) {
    return multiLabelCentroids(label_img, mask, min_area_perc, "vekMultiLabelCentroidSamplingOnMaskByArea");
}

vekImage *vekGrayObjMapGridSamplOnMaskByArea(const vekImage *obj_map, const vekImage *mask, int n_samples, float thres,
                                             float obj_perc) {
    constexpr const char *fn = "vekGrayObjMapGridSamplOnMaskByArea";
    checkObjMapArgs(obj_map, mask, fn);
    forest::ImagePtr out(newImageLike(obj_map));
    const ObjMapParts parts = partsOf(obj_map, thres);
    const int nObj = std::max(1, roundHalfAwayToInt(static_cast<float>(n_samples) * obj_perc));
    const int nBkg = std::max(1, roundHalfAwayToInt(static_cast<float>(n_samples) * (1.0f - obj_perc)));
    markSet(out.get(), multiLabelGrid(parts.object.get(), mask, nObj, fn));
    markSet(out.get(), multiLabelGrid(parts.background.get(), mask, nBkg, fn));
    return out.release();
}

vekImage *vekGrayObjMapCentrSamplOnMaskByArea(const vekImage *obj_map, const vekImage *mask, int n_samples, float thres,
                                              float min_area_perc) {
    constexpr const char *fn = "vekGrayObjMapCentrSamplOnMaskByArea";
    checkObjMapArgs(obj_map, mask, fn);
    forest::ImagePtr out(newImageLike(obj_map));
    const ObjMapParts parts = partsOf(obj_map, thres);
    markSet(out.get(), multiLabelCentroids(parts.object.get(), mask, min_area_perc, fn));
    markSet(out.get(), multiLabelGrid(parts.background.get(), mask, n_samples, fn));
    return out.release();
}

vekIntArray *vekGridSamplingForPatchExtraction(vekImageDomain img_dom, int patch_xsize, int patch_ysize, int patch_zsize,
                                               int stride_x, int stride_y, int stride_z) {
    constexpr const char *fn = "vekGridSamplingForPatchExtraction";
    const bool volume = img_dom.zsize >= 2;
    if (img_dom.xsize < 1 || img_dom.ysize < 1 || img_dom.zsize < 1) vekError("Invalid image domain", fn);
    for (const int s : {stride_x, stride_y, volume ? stride_z : 1}) {
        if (s < 1) vekError("Invalid stride %d: at least 1 is needed", fn, s);
    }
    for (const int size : {patch_xsize, patch_ysize, volume ? patch_zsize : 0}) {
        if (size < 0) vekError("Invalid patch size %d", fn, size);
    }
    // Centres from half a patch in, while half a patch still fits and the centre is a voxel (a
    // patch of size 0 or 1 has no half to keep off the last voxel).
    struct Axis {
        int first, last, stride;
        long count() const { return last < first ? 0 : (last - first) / stride + 1; }
    };
    const auto axis = [](int size, int patch, int stride) {
        const int h = patch / 2;
        return Axis{h, std::min(size - h, size - 1), stride};
    };
    const Axis ax = axis(img_dom.xsize, patch_xsize, stride_x), ay = axis(img_dom.ysize, patch_ysize, stride_y);
    const Axis az = volume ? axis(img_dom.zsize, patch_zsize, stride_z) : Axis{0, 0, 1};
    vekIntArray *out = vekCreateIntArray(ax.count() * ay.count() * az.count());
    const long plane = static_cast<long>(img_dom.xsize) * img_dom.ysize;
    long k = 0;
    if (out->n > 0) {
        for (int z = az.first; z <= az.last; z += az.stride) {
            for (int y = ay.first; y <= ay.last; y += ay.stride) {
                for (int x = ax.first; x <= ax.last; x += ax.stride) {
                    out->val[k++] = static_cast<int>(x + static_cast<long>(y) * img_dom.xsize + z * plane);
                }
            }
        }
    }
    return out;
}

vekBoundingBoxArray *vekBoundingBoxesAroundVoxels(const vekImage *img, const vekIntArray *voxel_indices, int size) {
    constexpr const char *fn = "vekBoundingBoxesAroundVoxels";
    requireImage(img, fn);
    requireValues(voxel_indices, fn, "Voxel indices");
    if (size < 1) vekError("Invalid box size %d: at least 1 is needed", fn, size);
    for (long i = 0; i < voxel_indices->n; i++) checkElement(voxel_indices->val[i], img->n, fn);
    const vekImageDomain domain = vekGetImageDomain(img);
    const vekBoundingBox box{vekVoxel{0, 0, 0, 0}, vekVoxel{size - 1, size - 1, img->zsize <= 1 ? 0 : size - 1, 0}};
    vekBoundingBoxArray *out = vekCreateBoundingBoxArray(voxel_indices->n);
    const long n = voxel_indices->n;
    const int nt = threadsFor(8 * static_cast<long long>(n));
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) {
        const vekVoxel centre = vekGetVoxelCoord(img, voxel_indices->val[i]);
        out->val[i] = vekFitBoundingBoxOnImageDomain(vekCentralizeBoundingBox(box, centre), domain);
    }
    return out;
}

} // extern "C"
