// Relaxation of label borders: every voxel near a border takes the label that wins a vote of its
// neighbours, each vote the neighbour's edge weight times the confidence with which it holds its
// label. The relaxation of a plain label image, of an image forest after a differential watershed,
// and of a given frontier of a forest (whose trees are then repaired), with the checks of forests
// the repairs rely on.
//
// Every pass is a Jacobi step: a voxel's new label is decided from the previous pass's labels and
// confidences alone, so the order of a set never changes the result.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

#include "core/detail/finite.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "forest/detail/checks.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDialog.h"
#include "vekImageGradient.h"
#include "vekSegmentation.h"
#include "vekWatershed.h"

namespace vek::detail::seg {
namespace {

using forest::ImagePtr;
using forest::IntStack;
using forest::Marks;

// The relaxations take label images of a background 0 and objects 1, 2, ...: a negative label is
// an error rather than a label of its own.
void requireLabels(const vekImage *label, const char *function) {
    for (int p = 0; p < label->n; p++) {
        if (label->val[p] < 0) vekError("Labels must not be negative: voxel %d has label %d", function, p, label->val[p]);
    }
}

// The maps of one relaxation pass: the previous labels, confidences and markers (markers only for
// forests), the next ones, the edge weights and their sums around each voxel.
struct PassMaps {
    int *prevL;
    float *prevW;
    int *prevM;
    int *nextL;
    float *nextW;
    int *nextM;
    const float *weight;
    const float *norm;
};

// One label's share of a vote: its summed score and the marker of its last voter.
struct Tally {
    int label;
    float sum;
    int marker;
};

// The vote around p: the label of highest score (the sum over its voters q of weight[q] times
// their confidence, divided by the weights around p), the lowest label on ties, with its score and
// the marker of its last voter; p's own label, confidence and marker when it has no neighbour. A
// voxel has few neighbours and they hold few labels, so the tallies are a short list searched in
// place (t holds room for every neighbour).
template <bool kMarkers>
void vote(int p, const Neighborhood &nb, const PassMaps &m, Tally *t) {
    int k = 0;
    nb.forEach(p, [&](int q) {
        const int l = m.prevL[q];
        int i = 0;
        while (i < k && t[i].label != l) i++;
        if (i == k) t[k++] = Tally{l, 0.0f, 0};
        t[i].sum += m.weight[q] * m.prevW[q];
        if constexpr (kMarkers) t[i].marker = m.prevM[q];
    });
    int label = m.prevL[p], marker = kMarkers ? m.prevM[p] : 0;
    float score = m.prevW[p];
    for (int i = 0; i < k; i++) {
        const float s = t[i].sum / m.norm[p];
        if (i == 0 || s > score || (s == score && t[i].label < label)) {
            label = t[i].label;
            score = s;
            marker = t[i].marker;
        }
    }
    m.nextL[p] = label;
    m.nextW[p] = score;
    if constexpr (kMarkers) m.nextM[p] = marker;
}

// One Jacobi pass over the voxels member(0), ..., member(count - 1) (a member below 0 stands for
// none): every one of them is decided from the previous maps (in parallel: the writes are disjoint
// and read nothing written in the pass), then the new values become the previous ones.
template <bool kMarkers, typename Member>
void relaxPass(int count, Member member, const Neighborhood &nb, int neighbours, const PassMaps &m,
               const char *function) {
    const int room = neighbours > 0 ? neighbours : 1;
    const int nt = threadsFor(static_cast<long long>(count) * room * 4);
    Buffer<Tally> tallies(allocArray<Tally>(static_cast<std::size_t>(nt) * static_cast<std::size_t>(room), function));
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        Tally *t = tallies.get() + static_cast<std::size_t>(omp_get_thread_num()) * static_cast<std::size_t>(room);
#pragma omp for schedule(static)
        for (int i = 0; i < count; i++) {
            const int p = member(i);
            if (p >= 0) vote<kMarkers>(p, nb, m, t);
        }
#pragma omp for schedule(static)
        for (int i = 0; i < count; i++) {
            const int p = member(i);
            if (p < 0) continue;
            m.prevL[p] = m.nextL[p];
            m.prevW[p] = m.nextW[p];
            if constexpr (kMarkers) m.prevM[p] = m.nextM[p];
        }
    }
}

// A pass over the voxels of a list, in its order.
template <bool kMarkers>
void relaxListed(const int *voxels, int count, const Neighborhood &nb, int neighbours, const PassMaps &m,
                 const char *function) {
    relaxPass<kMarkers>(count, [voxels](int i) { return voxels[i]; }, nb, neighbours, m, function);
}

// The voxels of a set that grows by one ring of neighbours per pass, each entered once, listed in
// the order they entered. Only the voxels that entered since the last growth have neighbours left
// to enter (the others' entered when they did), so a growth costs the new ring alone.
class GrowingSet {
  public:
    GrowingSet(int n, const char *function) : entered_(n, function), list_(function) {}
    void enter(int p) {
        if (entered_.test(p)) return;
        entered_.set(p);
        list_.push(p);
    }
    // Enters the neighbours of every voxel that has not grown yet.
    template <typename Around>
    void grow(Around &&around) {
        const int end = list_.size();
        for (int i = grown_; i < end; i++) around(list_.data()[i]);
        grown_ = end;
    }
    const int *data() const { return list_.data(); }
    int size() const { return list_.size(); }
    bool has(int p) const { return entered_.test(p); }
    bool empty() const { return list_.empty(); }

  private:
    Marks entered_;
    IntStack list_;
    int grown_ = 0;
};

// Voxels with a positive (or any, for forests) label that touch another label, and those neighbours.
template <typename Starts>
void borderVoxels(const Neighborhood &nb, const int *label, int n, GrowingSet &set, Starts starts) {
    for (int p = 0; p < n; p++) {
        if (!starts(p)) continue;
        bool border = false;
        nb.forEach(p, [&](int q) {
            if (label[q] != label[p]) {
                border = true;
                set.enter(q);
            }
        });
        if (border) set.enter(p);
    }
}

// ---- Weights ----

void requireWeights(const vekFImage *weight, const vekImage *like, const char *function) {
    requireFImage(weight, function, "Weight image");
    requireSameDomain(like, weight, function);
}

// ---- A plain label image ----

vekImage *fastSmoothObjects(vekImage *label, const vekFImage *weight, int n_iterations) {
    constexpr const char *fn = "vekFastSmoothObjects";
    requireImage(label, fn, "Label image");
    requireWeights(weight, label, fn);
    if (n_iterations < 1) vekError("Invalid number of iterations", fn);
    const int n = label->n;
    requireLabels(label, fn);
    forest::Relation A = forest::Relation::orDefault(nullptr, label->zsize, 1.4142135f, 1.7320508f);
    const FImagePtr norm(vekWeightNormFactor(weight, A.get()));
    const Neighborhood nb = neighborhoodOf(A.get(), label, fn);
    ImagePtr result(vekCopyImage(label));
    Buffer<float> prevW(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    Buffer<float> nextW(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    std::fill_n(prevW.get(), n, 1.0f);
    std::fill_n(nextW.get(), n, 1.0f);
    int *prev = label->val, *next = result->val;
    GrowingSet set(n, fn);
    borderVoxels(nb, prev, n, set, [&](int p) { return prev[p] > 0; });
    const PassMaps maps{prev, prevW.get(), nullptr, next, nextW.get(), nullptr, weight->val, norm->val};
    for (int it = 0; it < n_iterations; it++) {
        // A set that holds much of the image is visited in raster order, which reads the maps
        // sequentially, rather than in the scattered order of its list.
        if (set.size() > n / 16) {
            relaxPass<false>(n, [&set](int p) { return set.has(p) ? p : -1; }, nb, A.get()->n, maps, fn);
        } else {
            relaxListed<false>(set.data(), set.size(), nb, A.get()->n, maps, fn);
        }
        set.grow([&](int p) { nb.forEach(p, [&](int q) { set.enter(q); }); });
    }
    copyVoxelSizes(label, result.get());
    return result.release();
}

vekImage *smoothRegionsByDiffusion(vekImage *label_img, const vekImage *orig_img, float smooth_factor, int n_iters) {
    constexpr const char *fn = "vekSmoothRegionsByDiffusion";
    requireFiniteArg(smooth_factor, "Smooth factor", fn);
    requireImage(label_img, fn, "Label image");
    requireImage(orig_img, fn, "Image");
    requireSameDomain(label_img, orig_img, fn);
    forest::Relation A = forest::Relation::orDefault(nullptr, label_img->zsize, 1.4142135f, 1.7320508f);
    const ImagePtr grad(vekImageGradientMagnitude(orig_img, A.get()));
    const FImagePtr weight(vekSmoothWeightImage(grad.get(), smooth_factor));
    return vekFastSmoothObjects(label_img, weight.get(), n_iters);
}

// ---- Smooth borders of image forests ----

vekSmoothBorder *createSmoothBorder(const vekImage *basins, const vekAdjRel *A, int n_iterations, float beta) {
    constexpr const char *fn = "vekCreateSmoothBorder";
    requireFiniteArg(beta, "Beta", fn);
    requireImage(basins, fn, "Basins image");
    requireAdjRel(A, fn);
    auto *s = allocArray<vekSmoothBorder>(1, fn);
    s->weight = vekSmoothWeightImage(basins, beta);
    s->norm_factor = vekWeightNormFactor(s->weight, A);
    s->prev_weight = vekCreateFImage(basins->xsize, basins->ysize, basins->zsize);
    s->next_weight = vekCreateFImage(basins->xsize, basins->ysize, basins->zsize);
    s->prev_label = vekCreateImage(basins->xsize, basins->ysize, basins->zsize);
    s->next_label = vekCreateImage(basins->xsize, basins->ysize, basins->zsize);
    s->prev_marker = vekCreateImage(basins->xsize, basins->ysize, basins->zsize);
    s->next_marker = vekCreateImage(basins->xsize, basins->ysize, basins->zsize);
    s->beta = beta;
    s->n_iterations = n_iterations;
    return s;
}

void destroySmoothBorder(vekSmoothBorder **smooth) {
    if (smooth == nullptr || *smooth == nullptr) return;
    vekSmoothBorder *s = *smooth;
    vekDestroyFImage(&s->weight);
    vekDestroyFImage(&s->norm_factor);
    vekDestroyFImage(&s->prev_weight);
    vekDestroyFImage(&s->next_weight);
    vekDestroyImage(&s->prev_label);
    vekDestroyImage(&s->next_label);
    vekDestroyImage(&s->prev_marker);
    vekDestroyImage(&s->next_marker);
    std::free(s);
    *smooth = nullptr;
}

void requireSmoothBorder(const vekSmoothBorder *s, const vekImage *like, const char *function) {
    requireArg(s, "Smooth border", function);
    requireFImage(s->weight, function, "Smooth border weight");
    requireFImage(s->norm_factor, function, "Smooth border normalisation");
    requireFImage(s->prev_weight, function, "Smooth border weight");
    requireFImage(s->next_weight, function, "Smooth border weight");
    requireImage(s->prev_label, function, "Smooth border label");
    requireImage(s->next_label, function, "Smooth border label");
    requireImage(s->prev_marker, function, "Smooth border marker");
    requireImage(s->next_marker, function, "Smooth border marker");
    for (const auto *img : {s->weight, s->norm_factor, s->prev_weight, s->next_weight}) requireSameDomain(like, img, function);
    for (const auto *img : {s->prev_label, s->next_label, s->prev_marker, s->next_marker}) requireSameDomain(like, img, function);
}

// The path from p up to its root (p first), at most n voxels: a damaged predecessor map that
// loops, or points outside the image, ends the walk.
void pathToRoot(const int *pred, int n, int p, IntStack &path) {
    path.clear();
    for (int v = p; v >= 0 && v < n && path.size() < n; v = pred[v]) path.push(v);
}

void findRelaxationRoot1(const vekImageForest *fst, const vekImage *new_label, int p, int *r, char *flag) {
    constexpr const char *fn = "vekFindRelaxationRoot1";
    requireImageForest(fst, fn);
    requireImage(new_label, fn, "New label image");
    requireSameDomain(fst->label, new_label, fn);
    requireArg(r, "Root", fn);
    requireArg(flag, "Flag", fn);
    const int n = fst->pred->n;
    checkElement(p, n, fn);
    const int *pred = fst->pred->val, *label = fst->label->val, *relaxed = new_label->val;
    IntStack path(fn);
    pathToRoot(pred, n, p, path);
    const int root = path.data()[path.size() - 1];
    *flag = 1;
    if (label[root] != relaxed[root]) {
        *r = root;
        *flag = 2;
        return;
    }
    for (int i = path.size() - 2; i >= 0; i--) {
        const int v = path.data()[i];
        if (relaxed[v] != relaxed[path.data()[i + 1]]) {
            *r = v;
            *flag = 2;
            return;
        }
    }
}

void relaxObjects(vekImageForest *fst, vekSmoothBorder *smooth) {
    constexpr const char *fn = "vekRelaxObjects";
    requireImageForest(fst, fn);
    requireSmoothBorder(smooth, fst->label, fn);
    const int n = fst->label->n;
    requireLabels(fst->label, fn);
    const int *flabel = fst->label->val;
    float *prevW = smooth->prev_weight->val, *nextW = smooth->next_weight->val;
    int *prevL = smooth->prev_label->val, *nextL = smooth->next_label->val;
    int *prevM = smooth->prev_marker->val, *nextM = smooth->next_marker->val;
    for (int p = 0; p < n; p++) {
        prevW[p] = nextW[p] = 1.0f;
        prevL[p] = nextL[p] = flabel[p];
        prevM[p] = nextM[p] = fst->marker->val[p];
    }
    const Neighborhood nb = neighborhoodOf(fst->A, fst->label, fn);
    GrowingSet set(n, fn);
    const vekBMap *processed = fst->processed;
    borderVoxels(nb, flabel, n, set, [&](int p) { return p < processed->n && vekBMapValue(processed, p); });
    if (set.empty()) {
        vekWarning("There is no need for boundary smoothing", fn);
        return;
    }
    const PassMaps maps{prevL, prevW, prevM, nextL, nextW, nextM, smooth->weight->val, smooth->norm_factor->val};
    for (int it = 0; it < smooth->n_iterations; it++) {
        relaxListed<true>(set.data(), set.size(), nb, fst->A->n, maps, fn);
        set.grow([&](int p) { nb.forEach(p, [&](int q) { set.enter(q); }); });
    }
    for (int i = 0; i < set.size(); i++) {
        const int p = set.data()[i];
        if (fst->label->val[p] == nextL[p]) continue;
        int r = -1;
        char flag = 0;
        findRelaxationRoot1(fst, smooth->next_label, p, &r, &flag);
        if (flag != 2) continue;
        vekPropagateLabelMarkerAndRootToSubtree(fst, fst->A, smooth->next_label, smooth->next_marker, r);
        fst->pred->val[r] = VEK_NIL;
    }
}

vekImage *relaxedWatershed(vekImage *img, vekAdjRel *A, vekLabeledSet *seeds, int n_iterations, float beta) {
    constexpr const char *fn = "vekRelaxedWatershed";
    requireFiniteArg(beta, "Beta", fn);
    requireImage(img, fn, "Basins image");
    requireAdjRel(A, fn);
    vekImageForest *fst = vekCreateImageForest(img, A);
    vekSmoothBorder *smooth = vekCreateSmoothBorder(fst->img, fst->A, n_iterations, beta);
    vekDiffWatershed(fst, seeds, nullptr);
    vekRelaxObjects(fst, smooth);
    vekImage *out = vekCopyImage(fst->label);
    vekDestroySmoothBorder(&smooth);
    vekDestroyImageForest(&fst);
    return out;
}

// ---- Frontier smoothing with forest repair ----

// The repair after the relaxed labels replaced the forest's: the differential watershed's
// propagation from the queued voxels (every neighbour not yet out of the queue is offered
// max(pathval[p], img[q]) and takes a better offer or any offer of its own predecessor).
struct RepairPolicy {
    static constexpr bool kRequeue = true;
    int *pathval;
    int *pred;
    int *root;
    int *label;
    const int *img;
    IntStack *popped_list;
    // As in the differential watershed, a voxel that already left the queue but hangs from p with
    // another root or label is offered the path again, so that the change runs down its subtree.
    bool offers(int p, int q, int, const forest::GQueueOps &queue) const {
        if (queue.color(q) != VEK_BLACK) return true;
        return pred[q] == p && (root[q] != root[p] || label[q] != label[p]);
    }
    void declined(int, int, const forest::GQueueOps &) const {}
    int cost(int, int q, int vp) const { return std::max(vp, img[q]); }
    bool accepts(int p, int q, int offered) const { return offered < pathval[q] || pred[q] == p; }
    void conquer(int p, int q, int offered) const {
        pathval[q] = offered;
        pred[q] = p;
        root[q] = root[p];
        label[q] = label[p];
    }
    void popped(int p) const { popped_list->push(p); }
    void prefetch(int, const Neighborhood &) const {}
};

int smoothFrontier(vekImageForest *fst, vekSet **frontier, vekBMap *in_frontier, const vekFImage *weight,
                   const vekFImage *norm_factor, int n_iterations) {
    constexpr const char *fn = "vekSmoothFrontier";
    requireImageForest(fst, fn);
    requireArg(frontier, "Frontier", fn);
    requireBMap(in_frontier, fn);
    requireWeights(weight, fst->label, fn);
    requireWeights(norm_factor, fst->label, fn);
    const int n = fst->label->n;
    if (in_frontier->n < n) vekError("Bit Map is smaller than the image: %d < %d", fn, in_frontier->n, n);
    checkElements(*frontier, n, fn);
    requireLabels(fst->label, fn);
    int *pathval = fst->pathval->val, *pred = fst->pred->val, *root = fst->root->val, *flabel = fst->label->val;
    const Neighborhood nb = neighborhoodOf(fst->A, fst->label, fn);

    // 1-3. Relax the frontier, growing it by the neighbours that are neither marked nor roots.
    ImagePtr relaxed(vekCopyImage(fst->label));
    Buffer<int> prevL(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    std::copy_n(flabel, n, prevL.get());
    Buffer<float> prevW(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    Buffer<float> nextW(allocUninitializedArray<float>(static_cast<std::size_t>(n), fn));
    std::fill_n(prevW.get(), n, 1.0f);
    std::fill_n(nextW.get(), n, 1.0f);
    int *nextL = relaxed->val;
    // The frontier grows by the neighbours of its newest voxels that are neither marked nor roots;
    // older voxels have marked theirs already.
    IntStack set(fn);
    for (const vekSet *s = *frontier; s != nullptr; s = s->next) set.push(s->elem);
    const PassMaps maps{prevL.get(), prevW.get(), nullptr, nextL, nextW.get(), nullptr, weight->val, norm_factor->val};
    int grown = 0;
    for (int it = 0; it < n_iterations; it++) {
        relaxListed<false>(set.data(), set.size(), nb, fst->A->n, maps, fn);
        const int end = set.size();
        for (int i = grown; i < end; i++) {
            nb.forEach(set.data()[i], [&](int q) {
                if (!vekBMapValue(in_frontier, q) && pred[q] != VEK_NIL) {
                    vekBMapSet1(in_frontier, q);
                    set.push(q);
                }
            });
        }
        grown = end;
    }
    vekDestroySet(frontier);

    // 4. Voxels whose label changed lose their paths, and so do their subtrees.
    Marks cut(n, fn);
    IntStack stack(fn);
    for (int p = 0; p < n; p++) {
        if (flabel[p] == nextL[p] || cut.test(p)) continue;
        cut.set(p);
        stack.push(p);
        while (!stack.empty()) {
            const int u = stack.pop();
            pathval[u] = INT_MAX;
            nb.forEach(u, [&](int v) {
                if (pred[v] == u && !cut.test(v)) {
                    cut.set(v);
                    stack.push(v);
                }
            });
        }
    }

    // 5. Detach every voxel without a path; queue its neighbours of its new label that kept a path,
    //    and itself at its old predecessor's value when that predecessor kept its label.
    forest::GQueueOps queue(&fst->Q, pathval);
    auto enqueue = [&](int v) {
        if (queue.color(v) != VEK_GRAY) queue.insert(v, pathval[v]);
    };
    for (int j = 0; j < n; j++) {
        if (pathval[j] != INT_MAX) continue;
        const int o = pred[j];
        pred[j] = VEK_NIL;
        // A detached voxel is a root of its own: the subtree it conquers must not hang from a root
        // whose tree no longer reaches it.
        root[j] = j;
        nb.forEach(j, [&](int q) {
            if (pathval[q] == INT_MAX || nextL[q] != nextL[j]) return;
            enqueue(q);
            if (o != VEK_NIL && flabel[o] == nextL[o]) {
                pathval[j] = pathval[o];
                enqueue(j);
            }
        });
    }

    // 6-7. The relaxed labels replace the forest's; the trees grow back from the queue.
    std::copy_n(nextL, n, flabel);
    IntStack removed(fn);
    RepairPolicy policy{pathval, pred, root, flabel, fst->img->val, &removed};
    forest::propagate(queue, nb, policy);
    queue.resetDrained(removed.data(), removed.size());

    // 8. Every path must keep its label up to the root. Each link is checked once: a walk stops at
    //    a voxel whose path was checked before.
    Marks checked(n, fn);
    for (int p = 0; p < n; p++) {
        for (int v = p; !checked.test(v); v = pred[v]) {
            checked.set(v);
            const int u = pred[v];
            if (u < 0 || u >= n) break;
            if (flabel[v] == flabel[u]) continue;
            vekWarning("Incorrect reconstruction of the label map", fn);
            const vekVoxel c = vekGetVoxelCoord(fst->label, v);
            std::fprintf(stderr, "%d, %d:", c.x, c.y);
            std::fprintf(stderr, "Label: %d, Pred Label: %d\n", flabel[v], flabel[u]);
            std::fprintf(stderr, "Cost: %d, Pred cost: %d\n", pathval[v], pathval[u]);
            std::fprintf(stderr, "Pred of predecessor: %d\n", pred[u]);
        }
    }
    return 0;
}

// ---- Checks ----

int isSegmentationConsistent(const vekImageForest *fst) {
    constexpr const char *fn = "vekIsSegmentationConsistent";
    requireImageForest(fst, fn);
    const int n = fst->label->n;
    const int *pred = fst->pred->val, *label = fst->label->val, *root = fst->root->val;
    // 0: not checked, 1: on the walk in progress, 2: its path to the root is consistent.
    Buffer<char> state(allocArray<char>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    IntStack walk(fn);
    for (int p = 0; p < n; p++) {
        walk.clear();
        int v = p;
        bool ok = true;
        while (state[v] == 0) {
            state[v] = 1;
            walk.push(v);
            const int u = pred[v];
            if (u < 0 || u >= n) break;
            if (label[v] != label[u] || root[v] != root[u]) {
                std::printf("Segmentation inconsistency: A voxel has label %d and root %d,  \n and its predecessor has "
                            "label %d and root %d\n",
                            label[v], root[v], label[u], root[u]);
                return 0;
            }
            if (state[u] == 1) {
                std::printf("Segmentation inconsistency: the predecessors of voxel %d form a cycle\n", u);
                ok = false;
                break;
            }
            v = u;
        }
        if (!ok) return 0;
        for (int i = 0; i < walk.size(); i++) state[walk.data()[i]] = 2;
    }
    return 1;
}

int isLabelRootConnected(const vekImage *predImg, const vekImage *labelImg, int p) {
    constexpr const char *fn = "vekIsLabelRootConnected";
    requireImage(predImg, fn, "Predecessor map");
    requireImage(labelImg, fn, "Label image");
    requireSameDomain(predImg, labelImg, fn);
    const int n = predImg->n;
    checkElement(p, n, fn);
    const int *pred = predImg->val, *label = labelImg->val;
    int steps = 0;
    for (int v = p; pred[v] >= 0 && pred[v] < n; v = pred[v]) {
        if (label[pred[v]] != label[v] || ++steps > n) return 0;
    }
    return 1;
}

int findRelaxationRoot(const vekImage *predImg, const vekImage *labelImg, const vekImage *newLabel, int p, char *valid) {
    constexpr const char *fn = "vekFindRelaxationRoot";
    requireImage(predImg, fn, "Predecessor map");
    requireImage(labelImg, fn, "Label image");
    requireImage(newLabel, fn, "New label image");
    requireSameDomain(predImg, labelImg, fn);
    requireSameDomain(predImg, newLabel, fn);
    requireArg(valid, "Valid", fn);
    const int n = predImg->n;
    checkElement(p, n, fn);
    const int *pred = predImg->val, *label = labelImg->val, *relaxed = newLabel->val;
    int a = pred[p], steps = 0;
    while (a >= 0 && a < n && label[a] != relaxed[a] && ++steps <= n) {
        p = a;
        a = pred[a];
    }
    // At or past the root there is no voxel whose labels agree to hang from: not valid.
    *valid = a >= 0 && a < n && steps <= n ? static_cast<char>(isLabelRootConnected(predImg, labelImg, a)) : 0;
    return p;
}

} // namespace
} // namespace vek::detail::seg

using namespace vek::detail::seg;

vekSmoothBorder *vekCreateSmoothBorder(const vekImage *basins, const vekAdjRel *A, int n_iterations, float beta) {
    return createSmoothBorder(basins, A, n_iterations, beta);
}
void vekDestroySmoothBorder(vekSmoothBorder **smooth) { destroySmoothBorder(smooth); }
void vekRelaxObjects(vekImageForest *fst, vekSmoothBorder *smooth) { relaxObjects(fst, smooth); }
vekImage *vekRelaxedWatershed(vekImage *img, vekAdjRel *A, vekLabeledSet *seeds, int n_iterations, float beta) {
    return relaxedWatershed(img, A, seeds, n_iterations, beta);
}
int vekSmoothFrontier(vekImageForest *fst, vekSet **frontier, vekBMap *in_frontier, const vekFImage *weight,
                      const vekFImage *norm_factor, int n_iterations) {
    return smoothFrontier(fst, frontier, in_frontier, weight, norm_factor, n_iterations);
}
vekImage *vekFastSmoothObjects(vekImage *label, const vekFImage *weight, int n_iterations) {
    return fastSmoothObjects(label, weight, n_iterations);
}
vekImage *vekSmoothRegionsByDiffusion(vekImage *label_img, const vekImage *orig_img, float smooth_factor, int n_iters) {
    return smoothRegionsByDiffusion(label_img, orig_img, smooth_factor, n_iters);
}
int vekIsSegmentationConsistent(const vekImageForest *fst) { return isSegmentationConsistent(fst); }
int vekIsLabelRootConnected(const vekImage *pred, const vekImage *label, int p) {
    return isLabelRootConnected(pred, label, p);
}
int vekFindRelaxationRoot(const vekImage *pred, const vekImage *label, const vekImage *new_label, int p, char *valid) {
    return findRelaxationRoot(pred, label, new_label, p, valid);
}
void vekFindRelaxationRoot1(const vekImageForest *fst, const vekImage *new_label, int p, int *r, char *flag) {
    findRelaxationRoot1(fst, new_label, p, r, flag);
}
