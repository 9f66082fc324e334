// Seeds placed by optimum paths: the farthest-path sampler, the hybrids of a grid and the far
// voxels of its forest, and the samplers of object saliency maps.
#include "vekSeeds.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/detail/gqueue.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/records.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDialog.h"
#include "vekHeap.h"
#include "vekImageMath.h"
#include "vekLabelImage.h"

namespace vek::detail::forest {
namespace {

// ---- The forest of additive intensity steps ----
//
// A path costs the sum of |I(q) - I(p)| over its steps. The forests below keep a cost and a label
// per voxel; the farthest-path sampler also keeps a second queue, maximum first over the same
// costs, from which it chooses each new seed: every voxel enters it when it leaves the
// propagation queue with its final cost, and leaves it as soon as a better path is offered, before
// its cost changes (a queued element's value must not change under it).

// The choice queue of a forest that has none.
struct NoChoice {
    void leave(int) {}
    void reenter(int) {}
};

// The choice queue as the library's bucket queue (a caller's, maximum first), over the costs.
struct BucketChoice {
    vekGQueue **Q;
    void leave(int q) {
        if ((*Q)->elem[q].color == VEK_GRAY) gqueueRemoveElem(*Q, q, QueueValue{});
    }
    void reenter(int p) {
        leave(p);
        gqueueInsert(Q, p, QueueValue{});
    }
};

// The choice queue of the farthest-path sampler: the greatest cost first, first-in-first-out
// among equals (a voxel taken out and queued again goes behind its equals), as the bucket queue
// orders them, for costs of any range. A binary heap indexed by voxel: a voxel waits at most once,
// so the heap never holds more entries than voxels, whatever the number of seeds. A waiting voxel's
// cost does not change (it leaves first), so the key kept at its insertion stays its cost.
class ChoiceHeap {
  public:
    ChoiceHeap(int n, const int *cost, const char *function)
        : cost_(cost), heap_(allocUninitializedArray<Slot>(static_cast<std::size_t>(n > 0 ? n : 1), function)),
          pos_(allocUninitializedArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), function)) {
        std::fill_n(pos_.get(), n, -1);
    }
    // The waiting voxel of greatest cost, the first queued among equals; VEK_NIL when none waits.
    int pop() {
        if (size_ == 0) return VEK_NIL;
        const int p = heap_[0].elem;
        removeAt(0);
        return p;
    }
    void leave(int p) {
        if (pos_[p] >= 0) removeAt(pos_[p]);
    }
    void reenter(int p) {
        leave(p);
        place(size_++, Slot{cost_[p], stamp_++, p});
        up(size_ - 1);
    }

  private:
    struct Slot {
        int key;
        std::uint64_t stamp;
        int elem;
    };
    static bool before(const Slot &a, const Slot &b) { return a.key != b.key ? a.key > b.key : a.stamp < b.stamp; }
    void place(int i, const Slot &s) {
        heap_[i] = s;
        pos_[s.elem] = i;
    }
    void up(int i) {
        const Slot s = heap_[i];
        while (i > 0 && before(s, heap_[(i - 1) / 2])) {
            place(i, heap_[(i - 1) / 2]);
            i = (i - 1) / 2;
        }
        place(i, s);
    }
    void down(int i) {
        const Slot s = heap_[i];
        for (;;) {
            int c = 2 * i + 1;
            if (c >= size_) break;
            if (c + 1 < size_ && before(heap_[c + 1], heap_[c])) c++;
            if (!before(heap_[c], s)) break;
            place(i, heap_[c]);
            i = c;
        }
        place(i, s);
    }
    void removeAt(int i) {
        pos_[heap_[i].elem] = -1;
        if (--size_ == i) return;
        place(i, heap_[size_]);
        if (i > 0 && before(heap_[i], heap_[(i - 1) / 2])) {
            up(i);
        } else {
            down(i);
        }
    }

    const int *cost_;
    Buffer<Slot> heap_;
    Buffer<int> pos_;
    int size_ = 0;
    std::uint64_t stamp_ = 0;
};

// The choice queue as the farthest-path sampler's heap.
struct HeapChoice {
    ChoiceHeap *heap;
    void leave(int q) { heap->leave(q); }
    void reenter(int p) { heap->reenter(p); }
};

// |I(q) - I(p)| + vp, INT_MAX (no path) when it passes the int range.
inline int stepCost(std::int64_t vp, int ip, int iq) {
    const std::int64_t c = vp + std::llabs(std::int64_t{iq} - ip);
    return c >= INT_MAX ? INT_MAX : static_cast<int>(c);
}

template <typename Choice>
struct StepCostPolicy {
    static constexpr bool kRequeue = true;
    const int *img;
    int *pathval;
    int *label;
    Choice choice;
    // Every neighbour is offered a path: one already settled in an earlier call may still improve.
    template <typename V, typename Queue>
    bool offers(int, int, V, const Queue &) const {
        return true;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    template <typename V>
    int cost(int p, int q, V vp) const {
        return stepCost(vp, img[p], img[q]);
    }
    bool accepts(int, int q, int offered) const { return offered < pathval[q]; }
    void conquer(int p, int q, int offered) {
        choice.leave(q);
        pathval[q] = offered;
        label[q] = label[p];
    }
    void popped(int p) { choice.reenter(p); }
    template <typename Walk>
    void prefetch(int p, const Walk &nb) const {
        nb.prefetchAround(p, pathval);
    }
};

template <typename Queue, typename Choice>
void plant(Queue &queue, StepCostPolicy<Choice> &policy, int s, int lab) {
    if (queue.color(s) == VEK_GRAY) queue.takeOut(s);
    policy.choice.leave(s);
    policy.label[s] = lab;
    policy.pathval[s] = 0;
    queue.insert(s, 0);
}

// Costs read by the engine's FIFO queue.
struct CostOf {
    const int *cost;
    std::int64_t operator()(int p) const { return cost[p]; }
};

// A queue handed in by pointer whose values may outgrow it: the work goes on a copy of its record,
// which the library may replace by a larger queue, and the record ends up back at the caller's
// address, so that the caller's pointer stays valid.
class QueueInPlace {
  public:
    QueueInPlace(vekGQueue *given, const char *function)
        : given_(given), work_(allocArray<vekGQueue>(1, function)) {
        *work_ = *given;
    }
    QueueInPlace(const QueueInPlace &) = delete;
    QueueInPlace &operator=(const QueueInPlace &) = delete;
    ~QueueInPlace() {
        *given_ = *work_;
        std::free(work_);
    }
    vekGQueue **ref() { return &work_; }

  private:
    vekGQueue *given_;
    vekGQueue *work_;
};

void checkQueue(const vekGQueue *Q, const char *name, const vekImage *pathval, const char *function) {
    if (Q->value != pathval->val) vekError("Priority Queue (%s) does not point to Cost Map (pathvals)", function, name);
    if (Q->nelems < pathval->n) {
        vekError("Priority Queue (%s) holds %d elements for %d voxels", function, name, Q->nelems, pathval->n);
    }
}

// The radius-1 relation of the samplers: the 4-neighbourhood, or 6 in volumes.
AdjRelPtr unitRelation(const vekImage *img) { return AdjRelPtr(img->zsize < 2 ? vekCircular(1.0f) : vekSpheric(1.0f)); }

// ---- Hybrids ----

struct Grid {
    IntArrayPtr seeds;
    int m = 0;
};

// The grid half of a hybrid: n_samples / 2 seeds asked of the grid sampler.
Grid hybridGrid(const vekImage *img, const vekImage *bin_mask, int n_samples, const char *function) {
    requireImage(img, function);
    requireArg(bin_mask, "Binary mask", function);
    requireImage(bin_mask, function, "Binary mask");
    requireSameDomain(img, bin_mask, function);
    if (n_samples < 2) vekError("Invalid number of samples %d: at least 2 are needed", function, n_samples);
    if (std::none_of(bin_mask->val, bin_mask->val + bin_mask->n, [](int v) { return v != 0; })) {
        vekError("Binary mask has no object voxel", function);
    }
    const int k = n_samples / 2;
    Grid g;
    g.seeds.reset(vekGridSamplingOnMask(bin_mask, vekEstimateGridOnMaskSamplingRadius(bin_mask, -1, k), -1, k));
    g.m = static_cast<int>(g.seeds->n);
    return g;
}

// The grid followed by the far voxel of each grid seed's tree: of the voxels labelled l, in raster
// order, the last one for which replaces(p, l) says that it beats the choice so far (the first of
// greatest cost).
template <typename Replaces>
vekIntArray *withFarVoxels(const Grid &g, const int *label, int n, Replaces &&replaces, const char *function) {
    Buffer<int> far(allocArray<int>(static_cast<std::size_t>(g.m) + 1, function));
    for (int p = 0; p < n; p++) {
        const int l = label[p];
        if (l > 0 && replaces(p, l)) far[l] = p;
    }
    vekIntArray *out = vekCreateIntArray(2L * g.m);
    std::copy_n(g.seeds->val, g.m, out->val);
    std::copy_n(far.get() + 1, g.m, out->val + g.m);
    return out;
}

// A running maximum per grid seed, from INT_MIN.
Buffer<int> runningMaxima(const Grid &g, const char *function) {
    Buffer<int> best(allocUninitializedArray<int>(static_cast<std::size_t>(g.m) + 1, function));
    std::fill_n(best.get(), g.m + 1, INT_MIN);
    return best;
}

// Costs of the hybrids: the worst inside the mask, one no path beats outside.
template <typename T>
Buffer<T> maskedCosts(const vekImage *mask, T inside, T outside, const char *function) {
    const int n = mask->n;
    Buffer<T> C(allocUninitializedArray<T>(static_cast<std::size_t>(n > 0 ? n : 1), function));
    const int *mk = mask->val;
    T *c = C.get();
    const int nt = threadsFor(n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) c[p] = mk[p] != 0 ? inside : outside;
    return C;
}

// The ISF cost from a root: (0.08 |I(q) - I(root)|)^3 plus the step's length, not accumulated.
struct IsfPolicy {
    static constexpr bool kRequeue = true;
    const int *img;
    float *value;
    int *root;
    int *label;
    const float *length; // of each displacement
    template <typename V, typename Queue>
    bool offers(int, int, V, const Queue &) const {
        return true;
    }
    template <typename Queue>
    void declined(int, int, const Queue &) const {}
    float cost(int p, int q, float, int i) const {
        const float a = 0.08f * static_cast<float>(std::llabs(std::int64_t{img[q]} - img[root[p]]));
        return a * a * a + length[i];
    }
    bool accepts(int, int q, float offered) const { return value[q] > offered; }
    void conquer(int p, int q, float offered) const {
        value[q] = offered;
        root[q] = root[p];
        label[q] = label[p];
    }
    void popped(int) const {}
    template <typename Walk>
    void prefetch(int p, const Walk &nb) const {
        nb.prefetchAround(p, value);
    }
};

// ---- Saliency ----

// Up to n_seeds voxels of highest local saliency within mask (n_seeds checked, mask of the map's
// domain or null), pushed onto a new set in the order chosen.
vekSet *salientSeeds(const vekImage *objsm, const vekImage *mask, int n_seeds, float sigma_ratio, const char *function) {
    const int n = objsm->n;
    const int *mk = mask != nullptr ? mask->val : nullptr;
    long N = n;
    if (mk != nullptr) N = std::count_if(mk, mk + n, [](int v) { return v != 0; });
    if (n_seeds == 0 || N == 0) return nullptr;
    const int r = roundHalfAwayToInt(std::sqrt(static_cast<float>(N) / static_cast<float>(n_seeds)));
    const float sigma = static_cast<float>(r) / sigma_ratio;
    const bool planar = objsm->zsize < 2;
    const AdjRelPtr A1(planar ? vekCircular(static_cast<float>(r)) : vekSpheric(static_cast<float>(r)));
    const float r2 = std::sqrt(static_cast<float>(r));
    const AdjRelPtr A2(planar ? vekCircular(r2) : vekSpheric(r2));
    Buffer<float> damping(allocArray<float>(static_cast<std::size_t>(A1->n), function));
    for (int i = 1; i < A1->n; i++) {
        const auto d2 = static_cast<float>(A1->dx[i] * A1->dx[i] + A1->dy[i] * A1->dy[i] + A1->dz[i] * A1->dz[i]);
        damping[i] = 1.0f - std::exp(-d2 / (2.0f * sigma * sigma));
    }

    Buffer<double> score(allocArray<double>(static_cast<std::size_t>(n > 0 ? n : 1), function));
    double *sc = score.get();
    const int *sal = objsm->val;
    const Neighborhood sum = neighborhoodOf(A2.get(), objsm, function, Origin::kVisit);
    sum.forEachVoxel(true, [&](int p, const auto &around) {
        if (mk != nullptr && mk[p] == 0) {
            sc[p] = -1.0;
            return;
        }
        double s = 0.0;
        around.forEach([&](int q) { s += sal[q]; });
        sc[p] = s;
    });

    DHeapPtr H(vekCreateDHeap(n, sc));
    H->removal_policy = VEK_REMOVE_MAX;
    for (int p = 0; p < n; p++) {
        if (sc[p] != -1.0) heapInsert(H.get(), p);
    }
    const Neighborhood damp = neighborhoodOf(A1.get(), objsm, function);
    vekSet *S = nullptr;
    for (int chosen = 0; chosen < n_seeds && H->last >= 0; chosen++) {
        const int p = heapPopRoot(H.get());
        vekInsertSet(&S, p);
        sc[p] = -1.0;
        damp.forEach(p, [&](int q, int i) {
            if (sc[q] == -1.0) return;
            const double before = sc[q];
            sc[q] *= damping[i];
            // Damping lowers a positive score; a negative one it raises.
            if (sc[q] > before) {
                heapGoUp(H.get(), H->pos[q]);
            } else {
                heapGoDown(H.get(), H->pos[q]);
            }
        });
    }
    return S;
}

void checkSaliencyArgs(const vekImage *objsm, const vekImage *mask, int n_seeds, const char *function) {
    requireImage(objsm, function, "Object saliency map");
    requireImageOrNull(mask, function);
    if (mask != nullptr) vekVerifyImageDomains(objsm, mask, function);
    if (n_seeds < 0 || n_seeds > objsm->n) vekError("Invalid number of seeds!", function);
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

void _vekPerformDVEKForGridSampling(const vekImage *img, const vekLabeledSet *seeds, const vekAdjRel *A, vekGQueue *Q,
                                    vekImage *pathval, vekImage *label, vekGQueue *Q2) {
    constexpr const char *fn = "_vekPerformDVEKForGridSampling";
    if (Q == nullptr) vekError("Priority Queue (Q) must be != NULL", fn);
    if (pathval == nullptr) vekError("Cost Map (pathvals) must be != NULL", fn);
    requireImage(pathval, fn, "Cost Map (pathvals)");
    checkQueue(Q, "Q", pathval, fn);
    if (label == nullptr) vekError("Label Image must be != NULL", fn);
    requireImage(label, fn, "Label Image");
    requireImage(img, fn);
    requireAdjRel(A, fn);
    requireSameDomain(img, pathval, fn);
    requireSameDomain(img, label, fn);
    if (Q2 != nullptr) checkQueue(Q2, "Q2", pathval, fn);
    if (Q2 == Q) vekError("Priority Queue (Q2) must differ from Q", fn);
    checkElements(seeds, img->n, fn);

    QueueInPlace q(Q, fn);
    GQueueOps queue(q.ref(), pathval->val);
    const Neighborhood nb = neighborhoodOf(A, img, fn);
    const auto grow = [&](auto choice) {
        StepCostPolicy<decltype(choice)> policy{img->val, pathval->val, label->val, choice};
        for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) plant(queue, policy, s->elem, s->label);
        propagate(queue, nb, policy);
    };
    if (Q2 != nullptr) {
        QueueInPlace q2(Q2, fn);
        grow(BucketChoice{q2.ref()});
    } else {
        grow(NoChoice{});
    }
}

vekIntArray *vekGridSamplingByMaxPathValues(const vekImage *img, const vekImage *mask, long n_samples) {
    constexpr const char *fn = "vekGridSamplingByMaxPathValues";
    requireImage(img, fn);
    requireImageOrNull(mask, fn);
    if (mask != nullptr) requireSameDomain(img, mask, fn);
    std::puts(fn);
    if (n_samples <= 0) return vekCreateIntArray(0);
    if (img->n == 0) vekError("Image has no voxels", fn);
    const int n = img->n;
    int s;
    Buffer<int> C;
    if (mask == nullptr) {
        C = maskedCosts<int>(img, INT_MAX, INT_MAX, fn);
        const auto centre = [](int size) { return std::min((size + 1) / 2, size - 1); };
        s = vekGetVoxelIndex(img, vekVoxel{centre(img->xsize), centre(img->ysize), centre(img->zsize), 0});
    } else {
        s = vekGetVoxelIndex(mask, vekGeometricCenterVoxel(mask));
        C = maskedCosts<int>(mask, INT_MAX, INT_MIN, fn);
    }
    Buffer<int> L(allocArray<int>(static_cast<std::size_t>(n), fn));
    const forest::AdjRelPtr A = unitRelation(img);
    const Neighborhood nb = neighborhoodOf(A.get(), img, fn);
    FifoQueue<CostOf> queue(n, 65536, CostOf{C.get()}, fn);
    ChoiceHeap choices(n, C.get(), fn);
    StepCostPolicy<HeapChoice> policy{img->val, C.get(), L.get(), HeapChoice{&choices}};
    C[s] = 0;
    choices.reenter(s);
    IntArrayPtr out(vekCreateIntArray(n_samples));
    for (long i = 0; i < n_samples; i++) {
        // Every seed goes back into the choice at cost 0, so the choice never runs dry.
        const int p = choices.pop();
        if (p == VEK_NIL) {
            out->n = i;
            break;
        }
        out->val[i] = p;
        plant(queue, policy, p, static_cast<int>(std::min<long>(i + 1, INT_MAX)));
        propagate(queue, nb, policy);
    }
    return out.release();
}

vekIntArray *vekHybridGridSamplingOnMask(const vekImage *img, const vekImage *bin_mask, int n_samples) {
    constexpr const char *fn = "vekHybridGridSamplingOnMask";
    requireImage(img, fn);
    requireArg(bin_mask, "Binary mask", fn);
    std::puts(fn);
    const Grid g = hybridGrid(img, bin_mask, n_samples, fn);
    const int n = img->n;
    Buffer<int> C = maskedCosts<int>(bin_mask, INT_MAX, INT_MIN, fn);
    Buffer<int> L(allocArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    const forest::AdjRelPtr A = unitRelation(img);
    const Neighborhood nb = neighborhoodOf(A.get(), img, fn);
    FifoQueue<CostOf> queue(n, 65536, CostOf{C.get()}, fn);
    StepCostPolicy<NoChoice> policy{img->val, C.get(), L.get(), {}};
    for (int i = 0; i < g.m; i++) plant(queue, policy, g.seeds->val[i], i + 1);
    propagate(queue, nb, policy);
    Buffer<int> best = runningMaxima(g, fn);
    const int *c = C.get();
    return withFarVoxels(
        g, L.get(), n,
        [&](int p, int l) {
            if (c[p] <= best[l]) return false;
            best[l] = c[p];
            return true;
        },
        fn);
}

vekIntArray *vekHybridGridSamplingOnMaskISFCostFunction(const vekImage *img, const vekImage *bin_mask, int n_samples) {
    constexpr const char *fn = "vekHybridGridSamplingOnMaskISFCostFunction";
    requireImage(img, fn);
    requireArg(bin_mask, "Binary mask", fn);
    std::puts(fn);
    const Grid g = hybridGrid(img, bin_mask, n_samples, fn);
    const int n = img->n;
    Buffer<float> F = maskedCosts<float>(bin_mask, 2147483648.0f, -2147483648.0f, fn);
    Buffer<int> R(allocUninitializedArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    std::fill_n(R.get(), n, -1);
    Buffer<int> L(allocArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    const forest::AdjRelPtr A = unitRelation(img);
    Buffer<float> length(allocArray<float>(static_cast<std::size_t>(A->n), fn));
    for (int i = 0; i < A->n; i++) {
        length[i] = std::sqrt(static_cast<float>(A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i] + A->dz[i] * A->dz[i]));
    }
    const Neighborhood nb = neighborhoodOf(A.get(), img, fn);
    FHeapPtr H(vekCreateFHeap(n, F.get()));
    {
        HeapQueue<vekFHeap> queue(H.get(), fn);
        IsfPolicy policy{img->val, F.get(), R.get(), L.get(), length.get()};
        for (int i = 0; i < g.m; i++) {
            const int s = g.seeds->val[i];
            F[s] = 0.0f;
            R[s] = s;
            L[s] = i + 1;
            queue.insert(s, 0.0f);
        }
        propagate(queue, nb, policy);
    }
    // The running maximum is kept as an integer: a cost replaces the choice when it exceeds the
    // truncated cost of the current one.
    Buffer<int> best = runningMaxima(g, fn);
    const float *f = F.get();
    return withFarVoxels(
        g, L.get(), n,
        [&](int p, int l) {
            if (!(f[p] > static_cast<float>(best[l]))) return false;
            best[l] = truncToInt(f[p]);
            return true;
        },
        fn);
}

vekSet *vekObjSalMapSamplByHighestValue(const vekImage *objsm, const vekImage *mask, int n_seeds, float sigma_ratio) {
    constexpr const char *fn = "vekObjSalMapSamplByHighestValue";
    checkSaliencyArgs(objsm, mask, n_seeds, fn);
    return salientSeeds(objsm, mask, n_seeds, sigma_ratio, fn);
}

vekImage *vekSamplingByOSMOX(const vekImage *objsm, const vekImage *mask, int num_seeds, float obj_perc,
                             float sigma_ratio) {
    constexpr const char *fn = "vekSamplingByOSMOX";
    checkSaliencyArgs(objsm, mask, num_seeds, fn);
    if (!(obj_perc >= 0.0f && obj_perc <= 1.0f)) vekError("Invalid object percentage!", fn);
    forest::ImagePtr M(mask != nullptr ? vekCopyImage(mask) : vekSelectImageDomain(objsm->xsize, objsm->ysize, objsm->zsize));
    forest::ImagePtr out(newImageLike(objsm));
    int lo = 0, hi = 0;
    vekMinMaxValues(objsm, &lo, &hi);
    int nObj = num_seeds, nBkg = 0;
    if (lo != hi) {
        nObj = roundHalfAwayToInt(static_cast<float>(num_seeds) * obj_perc);
        nBkg = num_seeds - nObj;
    }
    vekSet *obj = salientSeeds(objsm, M.get(), nObj, sigma_ratio, fn);
    for (const vekSet *s = obj; s != nullptr; s = s->next) {
        out->val[s->elem] = 1;
        M->val[s->elem] = 0;
    }
    vekDestroySet(&obj);
    forest::ImagePtr complement(vekComplement(objsm));
    vekSet *bkg = salientSeeds(complement.get(), M.get(), nBkg, sigma_ratio, fn);
    for (const vekSet *s = bkg; s != nullptr; s = s->next) out->val[s->elem] = 1;
    vekDestroySet(&bkg);
    return out.release();
}

} // extern "C"
