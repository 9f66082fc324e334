#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "forest/detail/checks.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/queues.hpp"
#include "forest/detail/regions.hpp"
#include "vekRegion.h"

namespace vek::detail::forest {
namespace {

using Node = vekRegionHierarchyNode;

Node *newNode(Node *left, Node *right, int merge_step, int region, int id, const char *function) {
    Node *node = allocArray<Node>(1, function);
    *node = Node{left, right, merge_step, region, id};
    return node;
}

// Frees node and everything under it, on an explicit stack: a hierarchy may be as deep as it has
// leaves.
void destroyTree(Node *node) {
    if (node == nullptr) return;
    GrowingStack<Node *> stack("vekDestroyRegionHierarchyNode");
    stack.push(node);
    while (!stack.empty()) {
        Node *x = stack.pop();
        if (x->left != nullptr) stack.push(x->left);
        if (x->right != nullptr) stack.push(x->right);
        std::free(x);
    }
}

[[noreturn]] void inconsistent(const char *function) { vekError("Inconsistent region hierarchy", function); }

// ---- Adjacency while regions merge ----

// Each region's neighbours as a sorted array, so that the union of two regions' neighbours is a
// merge and a neighbour is found or dropped by a binary search.
class Neighbours {
  public:
    Neighbours(int n, const char *function)
        : n_(n), function_(function), list_(allocArray<List>(static_cast<std::size_t>(n), function)) {}
    Neighbours(const Neighbours &) = delete;
    Neighbours &operator=(const Neighbours &) = delete;
    ~Neighbours() {
        for (int i = 0; i < n_; i++) std::free(list_[i].v);
    }
    int size(int a) const { return list_[a].size; }
    const int *begin(int a) const { return list_[a].v; }
    const int *end(int a) const { return list_[a].v + list_[a].size; }

    // Sets a's neighbours to the `count` values of v (any order, repeats allowed).
    void assign(int a, const int *v, int count) {
        List &l = list_[a];
        reserve(l, count);
        std::copy_n(v, count, l.v);
        std::sort(l.v, l.v + count);
        l.size = static_cast<int>(std::unique(l.v, l.v + count) - l.v);
    }
    void insert(int a, int x) {
        List &l = list_[a];
        int *at = std::lower_bound(l.v, l.v + l.size, x);
        if (at != l.v + l.size && *at == x) return;
        const auto k = at - l.v;
        reserve(l, l.size + 1);
        std::memmove(l.v + k + 1, l.v + k, static_cast<std::size_t>(l.size - k) * sizeof(int));
        l.v[k] = x;
        l.size++;
    }
    void erase(int a, int x) {
        List &l = list_[a];
        int *at = std::lower_bound(l.v, l.v + l.size, x);
        if (at == l.v + l.size || *at != x) return;
        std::memmove(at, at + 1, static_cast<std::size_t>(l.v + l.size - at - 1) * sizeof(int));
        l.size--;
    }
    // a takes b's neighbours: a's list becomes the union of both without a and b, b's is emptied.
    void absorb(int a, int b) {
        List &la = list_[a], &lb = list_[b];
        Buffer<int> merged(allocUninitializedArray<int>(static_cast<std::size_t>(la.size + lb.size) + 1, function_));
        int *out = std::set_union(la.v, la.v + la.size, lb.v, lb.v + lb.size, merged.get());
        out = std::remove_if(merged.get(), out, [&](int x) { return x == a || x == b; });
        const auto count = static_cast<int>(out - merged.get());
        reserve(la, count);
        std::copy_n(merged.get(), count, la.v);
        la.size = count;
        lb.size = 0;
    }

  private:
    struct List {
        int *v;
        int size, capacity;
    };
    void reserve(List &l, int count) {
        if (count <= l.capacity) return;
        const int capacity = std::max(count, 2 * l.capacity);
        auto *v = static_cast<int *>(std::realloc(l.v, static_cast<std::size_t>(std::max(capacity, 1)) * sizeof(int)));
        if (v == nullptr) fatal(function_, "Cannot allocate memory space");
        l.v = v;
        l.capacity = capacity;
    }
    int n_;
    const char *function_;
    Buffer<List> list_;
};

// ---- The merge loop ----

// The table of current nodes, one per region; until it is handed over, the trees of the regions
// not merged away are freed with it.
class CurrentNodes {
  public:
    CurrentNodes(int n, const char *function)
        : n_(n), node_(allocArray<Node *>(static_cast<std::size_t>(std::max(n, 1)), function)),
          merged_(allocArray<unsigned char>(static_cast<std::size_t>(std::max(n, 1)), function)) {}
    CurrentNodes(const CurrentNodes &) = delete;
    CurrentNodes &operator=(const CurrentNodes &) = delete;
    ~CurrentNodes() {
        if (!node_) return;
        for (int i = 0; i < n_; i++) {
            if (merged_[i] == 0) destroyTree(node_[i]);
        }
    }
    Node *&operator[](int i) { return node_[i]; }
    void mergedAway(int b) { merged_[b] = 1; }
    bool isMergedAway(int b) const { return merged_[b] != 0; }
    // Hands the table over: nothing is freed with it any more.
    Node **release() { return node_.release(); }

  private:
    int n_;
    Buffer<Node *> node_;
    Buffer<unsigned char> merged_;
};

// Which regions take part and when the merging stops.
struct MergeRule {
    bool border;     // only the regions whose node_type is 1 take part
    float threshold; // with `border`: no merge at a distance above it
};

// The least distance from region a to its neighbours (the lowest index on a tie) into pathval[a]
// and closest[a]; FLT_MAX and -1 without a neighbour.
void nearestNeighbour(int a, const Neighbours &adj, const ArcWeight &weight, float *pathval, int *closest) {
    float best = FLT_MAX;
    int at = VEK_NIL;
    for (const int *x = adj.begin(a); x != adj.end(a); x++) {
        const float d = weight(a, *x);
        if (d < best) {
            best = d;
            at = *x;
        }
    }
    pathval[a] = best;
    closest[a] = at;
}

// Merges the regions of G over Z, closest pair first, into the trees of `current`; returns the
// current node of the last region taken from the heap (null when none is).
Node *mergeRegions(vekRegionGraph *G, vekDataSet *Z, vekRegionMergeFun merge, CurrentNodes &current, MergeRule rule,
                   const char *function) {
    const int n = G->nnodes;
    const auto takesPart = [&](int i) { return !rule.border || G->node[i].node_type == 1; };
    Neighbours adj(n, function);
    {
        IntStack row(function);
        for (int i = 0; i < n; i++) {
            if (!takesPart(i)) continue;
            row.clear();
            for (const vekSet *s = G->node[i].adjacent; s != nullptr; s = s->next) {
                if (s->elem != i && takesPart(s->elem)) row.push(s->elem);
            }
            adj.assign(i, row.data(), row.size());
        }
    }
    const ArcWeight weight(Z);
    Buffer<int> closest(allocArray<int>(static_cast<std::size_t>(std::max(n, 1)), function));
    float *pathval = G->pathval;
    vekResetFHeap(G->Q);
    Node *root = nullptr;
    {
        HeapQueue<vekFHeap> queue(G->Q, function);
        for (int i = 0; i < n; i++) {
            if (!takesPart(i)) continue;
            nearestNeighbour(i, adj, weight, pathval, closest.get());
            if (!rule.border && closest[i] == VEK_NIL) vekError("The graph is disconnected", "vekRegionMerging");
            queue.insert(i, pathval[i]);
        }
        if (!rule.border && n == 0) vekError("The graph is disconnected", "vekRegionMerging");
        const int nfeats = Z->nfeats;
        for (int step = 1;; step++) {
            const int a = queue.pop();
            if (a == VEK_NIL) break;
            root = current[a];
            const int b = closest[a];
            if (b == VEK_NIL) {
                // Left without neighbours: a part of the image no other part touches.
                if (!rule.border) vekError("The graph is disconnected", "vekRegionMerging");
                break;
            }
            if (rule.border && pathval[a] > rule.threshold) break;
            current[a] = newNode(current[a], current[b], step, -1, n + step, function);
            current.mergedAway(b);
            root = current[a];
            queue.takeOut(b);
            // The merged features go into a's own vector: whatever owns it (the data set's matrix
            // or the caller) keeps owning it, and the merge function's vector is released here.
            float *merged = merge(Z->sample[a].feat, Z->sample[b].feat, Z->alpha, nfeats);
            if (merged == nullptr) vekError("The merge function gave no features", function);
            if (nfeats > 0) std::memmove(Z->sample[a].feat, merged, static_cast<std::size_t>(nfeats) * sizeof(float));
            std::free(merged);
            // b's neighbours forget b and learn a.
            for (const int *x = adj.begin(b); x != adj.end(b); x++) adj.erase(*x, b);
            adj.absorb(a, b);
            for (const int *x = adj.begin(a); x != adj.end(a); x++) adj.insert(*x, a);
            nearestNeighbour(a, adj, weight, pathval, closest.get());
            for (const int *x = adj.begin(a); x != adj.end(a); x++) {
                queue.takeOut(*x);
                nearestNeighbour(*x, adj, weight, pathval, closest.get());
                queue.insert(*x, pathval[*x]);
            }
            if (G->Q->last < 0) break;
            queue.insert(a, pathval[a]);
        }
    }
    vekResetFHeap(G->Q);
    return root;
}

// The label image of a data set's reference data.
const vekImage *referenceLabels(const vekDataSet *Z, const char *function) {
    if (Z->ref_data_type != VEK_REF_DATA_IMAGE || Z->ref_data == nullptr)
        vekError("The data set's reference data must be a label image", function);
    const auto *L = static_cast<const vekImage *>(Z->ref_data);
    requireImage(L, function, "Label Image");
    return L;
}

using HierarchyPtr = Owned<vekRegionHierarchy, vekDestroyRegionHierarchy>;

// A hierarchy of the regions of L without nodes: its voxel sets (each voxel inserted at the head in
// increasing index order) and a copy of L.
HierarchyPtr newHierarchy(const vekImage *L, int nleaves, const char *function) {
    HierarchyPtr rh(allocArray<vekRegionHierarchy>(1, function));
    rh->nleaves = nleaves;
    rh->pixels = allocArray<vekSet *>(static_cast<std::size_t>(std::max(nleaves, 1)), function);
    for (int p = 0; p < L->n; p++) vekInsertSet(&rh->pixels[L->val[p] - 1], p);
    rh->label_image = vekCopyImage(L);
    return rh;
}

// The entry checks of both builders.
void requireMergeInput(const vekDataSet *Z, vekRegionMergeFun merge_func, const char *function) {
    requireRecord(Z, function, "Dataset");
    requireArg(merge_func, "Merge function", function);
}

// Paints the voxels of every leaf under node with label.
void drawLeaves(const vekRegionHierarchy *rh, const Node *node, vekImage *out, int label, const char *function) {
    GrowingStack<const Node *> stack(function);
    if (node != nullptr) stack.push(node);
    while (!stack.empty()) {
        const Node *x = stack.pop();
        if (x->left != nullptr || x->right != nullptr) {
            if (x->left == nullptr || x->right == nullptr) inconsistent(function);
            stack.push(x->right);
            stack.push(x->left);
            continue;
        }
        if (x->region < 0 || x->region >= rh->nleaves) inconsistent(function);
        for (const vekSet *s = rh->pixels[x->region]; s != nullptr; s = s->next) {
            if (s->elem < 0 || s->elem >= out->n) inconsistent(function);
            out->val[s->elem] = label;
        }
    }
}

// The cut of node's subtree at threshold, painted from label on; returns the next free label.
int flattenFrom(const vekRegionHierarchy *rh, const Node *node, vekImage *out, int threshold, int label,
                const char *function) {
    GrowingStack<const Node *> stack(function);
    if (node != nullptr) stack.push(node);
    while (!stack.empty()) {
        const Node *x = stack.pop();
        if (threshold < x->merge_step) {
            if (x->left == nullptr || x->right == nullptr) inconsistent(function);
            stack.push(x->right);
            stack.push(x->left);
            continue;
        }
        drawLeaves(rh, x, out, label, function);
        label++;
    }
    return label;
}

void requireHierarchyImage(const vekRegionHierarchy *rh, const vekImage *label_image, const char *function) {
    requireRecord(rh, function, "Region Hierarchy");
    requireImage(label_image, function, "Label Image");
    requireSameDomain(rh->label_image, label_image, function);
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

vekRegionHierarchy *vekCreateRegionHierarchy(vekDataSet *Z, const vekAdjRel *A, vekRegionMergeFun merge_func) {
    constexpr const char *fn = "vekCreateRegionHierarchy";
    requireMergeInput(Z, merge_func, fn);
    requireAdjRel(A, fn);
    const vekImage *L = referenceLabels(Z, fn);
    requireRegionLabels(L, Z->nsamples, fn);
    requireRegionSamples(Z, Z->nsamples, fn);
    const RegionGraphPtr G(regionGraphOf(L, Z, A, threadsFor(static_cast<long long>(L->n) * A->n), fn));
    HierarchyPtr rh = newHierarchy(L, G->nnodes, fn);
    CurrentNodes current(G->nnodes, fn);
    for (int i = 0; i < G->nnodes; i++) current[i] = newNode(nullptr, nullptr, 0, i, i + 1, fn);
    rh->root = mergeRegions(G.get(), Z, merge_func, current, MergeRule{false, 0.0f}, fn);
    // Every table entry is now under the root, which the hierarchy owns.
    std::free(current.release());
    return rh.release();
}

vekRegionHierarchy *vekMergeBorderRegions(vekDataSet *Z, vekRegionGraph *graph, vekRegionMergeFun merge_func,
                                          vekRegionHierarchyNode ***nodes_out, float threshold) {
    constexpr const char *fn = "vekMergeBorderRegions";
    requireMergeInput(Z, merge_func, fn);
    requireRegionGraph(graph, fn);
    requireArg(nodes_out, "Node table reference", fn);
    const vekImage *L = referenceLabels(Z, fn);
    requireRegionLabels(L, graph->nnodes, fn);
    requireRegionSamples(Z, graph->nnodes, fn);
    HierarchyPtr rh = newHierarchy(L, graph->nnodes, fn);
    CurrentNodes current(graph->nnodes, fn);
    for (int i = 0; i < graph->nnodes; i++) current[i] = newNode(nullptr, nullptr, 0, i, i + 1, fn);
    rh->root = mergeRegions(graph, Z, merge_func, current, MergeRule{true, threshold}, fn);
    *nodes_out = current.release();
    return rh.release();
}

void vekDestroyRegionHierarchy(vekRegionHierarchy **rh) {
    if (rh == nullptr || *rh == nullptr) return;
    vekRegionHierarchy *h = *rh;
    vekDestroyImage(&h->label_image);
    if (h->pixels != nullptr) {
        for (int i = 0; i < h->nleaves; i++) vekDestroySet(&h->pixels[i]);
    }
    std::free(h->pixels);
    destroyTree(h->root);
    std::free(h);
    *rh = nullptr;
}

void vekDestroyRegionHierarchyNode(vekRegionHierarchyNode **node) {
    if (node == nullptr) return;
    destroyTree(*node);
    *node = nullptr;
}

vekRegionHierarchyNode *vekCreateRegionHierarchyLeaf(const vekImage *label_image, vekSet *pixels, int region, int id) {
    // A leaf keeps neither: its voxels are found through the hierarchy's sets by its region.
    static_cast<void>(label_image);
    static_cast<void>(pixels);
    return newNode(nullptr, nullptr, 0, region, id, "vekCreateRegionHierarchyLeaf");
}

vekRegionHierarchyNode *vekCreateRegionHierarchyNode(int merge_step, vekRegionHierarchyNode *left,
                                                     vekRegionHierarchyNode *right, int id) {
    return newNode(left, right, merge_step, -1, id, "vekCreateRegionHierarchyNode");
}

vekImage *vekFlattenRegionHierarchy(const vekRegionHierarchy *rh, int nregions) {
    constexpr const char *fn = "vekFlattenRegionHierarchy";
    requireRecord(rh, fn, "Region Hierarchy");
    const vekImage *L = rh->label_image;
    const int n = rh->nleaves;
    if (nregions >= n) return vekCopyImage(L);
    ImagePtr out(newImageLike(L));
    if (nregions < 2) {
        std::fill_n(out->val, out->n, 1);
        return out.release();
    }
    const Node *root = rh->root;
    if (root == nullptr || root->left == nullptr || root->right == nullptr)
        vekError("Inconsistent number of regions", fn);
    const int t = n - nregions;
    int label = flattenFrom(rh, root->left, out.get(), t, 1, fn);
    label = flattenFrom(rh, root->right, out.get(), t, label, fn);
    if (label != nregions + 1) vekError("Inconsistent number of regions", fn);
    return out.release();
}

int vekRHFlatten(const vekRegionHierarchy *rh, const vekRegionHierarchyNode *node, vekImage *label_image,
                 int threshold, int label) {
    constexpr const char *fn = "vekRHFlatten";
    requireHierarchyImage(rh, label_image, fn);
    return flattenFrom(rh, node, label_image, threshold, label, fn);
}

void vekRHDrawSubregions(const vekRegionHierarchy *rh, const vekRegionHierarchyNode *node, vekImage *label_image,
                         int label) {
    constexpr const char *fn = "vekRHDrawSubregions";
    requireHierarchyImage(rh, label_image, fn);
    drawLeaves(rh, node, label_image, label, fn);
}

vekRegionHierarchyNode **vekGetRegionHierarchyNodes(const vekRegionHierarchy *rh) {
    constexpr const char *fn = "vekGetRegionHierarchyNodes";
    requireRecord(rh, fn, "Region Hierarchy");
    if (rh->root == nullptr) inconsistent(fn);
    const long long count = static_cast<long long>(rh->nleaves) + rh->root->merge_step;
    if (count < 1 || count > INT_MAX) inconsistent(fn);
    const auto total = static_cast<int>(count);
    Buffer<Node *> list(allocArray<Node *>(static_cast<std::size_t>(total), fn));
    list[0] = rh->root;
    int filled = 1;
    for (int i = 0; i < total; i++) {
        const Node *x = list[i];
        if (x == nullptr) inconsistent(fn);
        if (x->left == nullptr && x->right == nullptr) continue;
        if (x->left == nullptr || x->right == nullptr || filled + 2 > total) inconsistent(fn);
        list[filled++] = x->left;
        list[filled++] = x->right;
    }
    return list.release();
}

vekImage *vekEliminateRegionsByArea(vekDataSet *Z, const vekAdjRel *A, int min_area) {
    constexpr const char *fn = "vekEliminateRegionsByArea";
    requireRecord(Z, fn, "Dataset");
    requireAdjRel(A, fn);
    const vekImage *L = referenceLabels(Z, fn);
    requireRegionLabels(L, Z->nsamples, fn);
    requireRegionSamples(Z, Z->nsamples, fn);
    const auto nl = static_cast<std::size_t>(std::max(Z->nsamples, 1));
    Buffer<int> count(allocArray<int>(nl, fn)), first(allocArray<int>(nl, fn));
    for (int p = L->n - 1; p >= 0; p--) {
        const int r = L->val[p] - 1;
        count[r]++;
        first[r] = p;
    }
    LabeledSetPtr seeds;
    int classes = 0;
    for (int r = 0; r < Z->nsamples; r++) {
        if (count[r] > 0 && count[r] >= min_area) insertSeed(seeds, first[r], ++classes);
    }
    if (classes == 0) {
        vekImage *ones = vekCreateImage(L->xsize, L->ysize, L->zsize);
        std::fill_n(ones->val, ones->n, 1);
        return ones;
    }
    const RegionGraphPtr G(regionGraphOf(L, Z, A, threadsFor(static_cast<long long>(L->n) * A->n), fn));
    vekSuperpixelClassification(G.get(), L, seeds.get());
    return vekSuperpixelLabelImageFromDataset(L, Z);
}

float *vekMergeLabColorMeanStdAndSizeFeatures(float *feats1, float *feats2, float *alpha, int nfeats) {
    constexpr const char *fn = "vekMergeLabColorMeanStdAndSizeFeatures";
    static_cast<void>(alpha);
    constexpr int nbands = 3;
    // Checked in every build: the vectors are read as 2 x 3 + 1 features.
    if (nfeats != 2 * nbands + 1) vekError("Assertion failed: n == (2*nbands+1)", fn);
    requireArg(feats1, "Features", fn);
    requireArg(feats2, "Features", fn);
    float *out = allocArray<float>(2 * nbands + 1, fn);
    const float s1 = feats1[2 * nbands], s2 = feats2[2 * nbands];
    for (int i = 0; i < nbands; i++) {
        out[i] = (feats1[i] * s1 + feats2[i] * s2) / (s1 + s2);
        out[nbands + i] =
            vekGetStdevFromTwoSamples(feats1[i], feats2[i], feats1[nbands + i], feats2[nbands + i], s1, s2);
    }
    out[2 * nbands] = s1 + s2;
    return out;
}

float vekGetStdevFromTwoSamples(float mean1, float mean2, float std1, float std2, float size1, float size2) {
    // The variance of the union as the mean of the two variances plus the spread of the two means,
    // which equals the mean of the squares minus the square of the mean but does not subtract two
    // large, nearly equal numbers: equal means add exactly nothing, and the variance is never
    // negative.
    const float size = size1 + size2;
    const float within = (size1 * std1 * std1 + size2 * std2 * std2) / size;
    const float gap = mean1 - mean2;
    const float between = size1 * size2 * gap * gap / (size * size);
    const float var = within + between;
    return std::sqrt(var > 0.0f ? var : 0.0f);
}

} // extern "C"
