// The 3-D multiscale skeleton: geodesic contour lengths between the roots around each voxel,
// found by lazy shortest-path searches over the border voxels (one search per contour node, shared
// by every voxel rooted there, continued from target to target and reset only over the nodes it
// touched), then raised on the curve skeletons.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#include "core/detail/ctext.hpp"
#include "core/detail/heap.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/owned.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDialog.h"
#include "vekMarkers.h"
#include "vekRepresentation.h"

namespace vek::detail::forest {
namespace {

using GLenPtr = Owned<vekGLenDataStruct, vekDestroyGLenDataStruct>;

struct Coords {
    int x, y, z;
};

// For an image 10 wide and 5 high, p = 73 leaves r = 23 after one full plane of 50, which gives x
// = 3, y = 2, z = 1.
Coords coordsOf(const vekImage *img, int p) {
    const int plane = img->xsize * img->ysize;
    const int r = p % plane;
    return Coords{r % img->xsize, r / img->xsize, p / plane};
}

// Counted in voxel steps, not in physical units, and in whole numbers so that stepWeight can
// compare it exactly.
long long sqDistance(const vekImage *img, int p, int q) {
    const Coords a = coordsOf(img, p), b = coordsOf(img, q);
    const long long dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// The step weight between two adjacent node voxels, by their squared distance.
double stepWeight(long long sq) { return sq == 1 ? 0.9016 : sq == 2 ? 1.289 : 1.615; }

// Maps a voxel to its node index. Voxels that are not contour nodes hold -1 in the table and end
// in an error.
int nodeOf(const vekGLenDataStruct *gs, int voxel, const char *function) {
    if (voxel < 0 || voxel >= gs->root->n) invalidElement(voxel, gs->root->n, function);
    const int t = gs->node_of_voxel[voxel];
    if (t < 0) vekError("Voxel %d is not a contour node", function, voxel);
    return t;
}

// Each node whose search state changes has to be recorded here, because a reset visits only the
// touched nodes and those still in the heap.
void touch(vekGLenDataStruct *gs, int v) { vekInsertSet(&gs->touched, v); }

// Offers v the path through u of length g and key `key`: v moves up in the heap, or enters it.
void offer(vekGLenDataStruct *gs, int v, float key) {
    vekFHeap *Q = gs->Q;
    // The key must be stored before the heap is told, since the heap orders its nodes by pathval.
    gs->pathval[v] = key;
    // Grey means that the node is already queued. Settled nodes must not come here; both searches
    // skip them first.
    if (Q->color[v] == VEK_GRAY) {
        heapGoUp(Q, Q->pos[v]);
    } else {
        heapInsert(Q, v);
        touch(gs, v);
    }
}

void requireGLen(const vekGLenDataStruct *gs, const char *function) {
    requireArg(gs, "Geodesic length structure", function);
    // A structure without nodes may lack these arrays, but the root map is required in any case.
    if (gs->nnodes > 0 && (gs->node == nullptr || gs->pathval == nullptr || gs->gval == nullptr ||
                           gs->node_of_voxel == nullptr || gs->Q == nullptr || gs->root == nullptr))
        vekError("Geodesic length structure is inconsistent: %d nodes without their arrays", function, gs->nnodes);
    if (gs->root == nullptr) vekError("Geodesic length structure is inconsistent: no root map", function);
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

// Builds the graph of contour nodes, which are the labelled voxels that are their own root. The
// root and label images are only borrowed: the destroy function leaves them alone, so they must
// outlive the structure.
vekGLenDataStruct *vekCreateGLenDataStruct(vekImage *root, vekImage *label) {
    constexpr const char *fn = "vekCreateGLenDataStruct";
    requireImage(root, fn, "Root Map");
    requireImage(label, fn, "Label Image");
    requireSameDomain(root, label, fn);
    const int n = root->n;
    const int *rt = root->val, *lb = label->val;
    // The roots of labelled voxels serve as indices further down, so they are checked before
    // anything is allocated. Roots of background voxels are not looked at.
    for (int p = 0; p < n; p++) {
        if (lb[p] != 0) checkElement(rt[p], n, fn);
    }
    GLenPtr gs(allocArray<vekGLenDataStruct>(1, fn));
    gs->root = root;
    gs->label = label;
    gs->node_of_voxel = allocUninitializedArray<int>(static_cast<std::size_t>(n), fn);
    int nnodes = 0;
    // Nodes are numbered in voxel order: if voxels 4, 9 and 12 are the nodes, they get 0, 1 and 2
    // and all other voxels get -1.
    for (int p = 0; p < n; p++) {
        const bool isNode = lb[p] != 0 && rt[p] == p;
        gs->node_of_voxel[p] = isNode ? nnodes++ : -1;
    }
    gs->nnodes = nnodes;
    // At least one element, so that an image without nodes still gets real arrays and a valid
    // heap.
    const std::size_t m = static_cast<std::size_t>(nnodes > 0 ? nnodes : 1);
    gs->node = allocArray<vekGLenNode>(m, fn);
    gs->pathval = allocUninitializedArray<float>(m, fn);
    gs->gval = allocArray<float>(m, fn);
    // FLT_MAX stands for not reached, so the first offer to a node is accepted.
    for (int i = 0; i < nnodes; i++) gs->pathval[i] = FLT_MAX;
    gs->Q = vekCreateFHeap(static_cast<int>(m), gs->pathval);
    gs->A = vekSpheric(1.7320508f);
    const Neighborhood nb = neighborhoodOf(gs->A, root, fn);
    int *nov = gs->node_of_voxel;
    // A separate pass, because the neighbours of p may have higher indices and their node numbers
    // must already be known.
    for (int p = 0; p < n; p++) {
        if (lb[p] == 0) continue;
        const int i = nov[p];
        if (i >= 0) {
            gs->node[i].voxel = p;
            nb.forEach(p, [&](int q) {
                // Only nodes of the same label are linked, so a search cannot pass from one
                // component to another.
                if (lb[q] == lb[p] && nov[q] >= 0) vekInsertSet(&gs->node[i].adjacent, nov[q]);
            });
        } else if (nov[rt[p]] >= 0) {
            // An inner voxel joins the members of its root, which lets vekMSSkel serve all of them
            // with one search.
            vekInsertSet(&gs->node[nov[rt[p]]].members, p);
        }
    }
    return gs.release();
}

// Accepts null and leaves the pointer null. The sets inside the nodes have to go before the node
// array that holds them.
void vekDestroyGLenDataStruct(vekGLenDataStruct **gs) {
    if (gs == nullptr || *gs == nullptr) return;
    vekGLenDataStruct *g = *gs;
    if (g->node != nullptr) {
        for (int i = 0; i < g->nnodes; i++) {
            vekDestroySet(&g->node[i].adjacent);
            vekDestroySet(&g->node[i].members);
        }
    }
    std::free(g->node);
    std::free(g->node_of_voxel);
    std::free(g->pathval);
    std::free(g->gval);
    vekDestroyAdjRel(&g->A);
    vekDestroyFHeap(&g->Q);
    vekDestroySet(&g->touched);
    std::free(g);
    *gs = nullptr;
}

// Returns the structure to its state before a search, at a cost that depends on the nodes reached
// and not on the size of the graph.
void vekResetGLenDataStruct(vekGLenDataStruct *gs) {
    constexpr const char *fn = "vekResetGLenDataStruct";
    requireGLen(gs, fn);
    vekFHeap *Q = gs->Q;
    while (gs->touched != nullptr) {
        const int v = vekRemoveSet(&gs->touched);
        gs->pathval[v] = FLT_MAX;
        gs->gval[v] = 0.0f;
        Q->color[v] = VEK_WHITE;
        Q->pos[v] = VEK_NIL;
    }
    if (Q == nullptr) return;
    // The heap is emptied by hand, without popping, as the order of the remaining nodes no longer
    // matters.
    for (int i = 0; i <= Q->last; i++) {
        Q->pos[Q->node[i]] = VEK_NIL;
        Q->color[Q->node[i]] = VEK_WHITE;
        Q->node[i] = VEK_NIL;
    }
    Q->last = -1;
}

float vekGeodesicLength(vekGLenDataStruct *gs, int target) {
    constexpr const char *fn = "vekGeodesicLength";
    requireGLen(gs, fn);
    const int t = nodeOf(gs, target, fn);
    vekFHeap *Q = gs->Q;
    const vekImage *img = gs->root;
    // A target reached by an earlier query keeps its length: searching on would only empty the heap.
    if (Q->color[t] == VEK_BLACK) return gs->pathval[t];
    while (Q->last >= 0) {
        const int u = heapPopRoot(Q);
        const int pu = gs->node[u].voxel;
        for (const vekSet *a = gs->node[u].adjacent; a != nullptr; a = a->next) {
            const int v = a->elem;
            // A settled node has its final length and must not enter the heap again.
            if (Q->color[v] == VEK_BLACK) continue;
            const double w = stepWeight(sqDistance(img, pu, gs->node[v].voxel));
            const auto candidate = static_cast<float>(static_cast<double>(gs->pathval[u]) + w);
            if (gs->pathval[v] > candidate) offer(gs, v, candidate);
        }
        // Tested only after the neighbours of u have got their offers. Returning earlier would
        // leave u settled with its neighbours never offered, and later queries could miss paths
        // through it.
        if (u == t) return gs->pathval[u];
    }
    return FLT_MAX;
}

// Like vekGeodesicLength, but steered towards the target by straight-line distance. While it runs,
// pathval of a queued node holds length plus distance and gval the length alone; on return pathval
// holds plain lengths again, so queries for other targets can follow.
float vekGeodesicLength_Astar(vekGLenDataStruct *gs, int target) {
    constexpr const char *fn = "vekGeodesicLength_Astar";
    requireGLen(gs, fn);
    const int t = nodeOf(gs, target, fn);
    vekFHeap *Q = gs->Q;
    const vekImage *img = gs->root;
    const Coords tc = coordsOf(img, target);
    if (Q->color[t] == VEK_BLACK) return gs->pathval[t];
    while (Q->last >= 0) {
        const int u = heapPopRoot(Q);
        // Drops the distance part from the key, so that a settled node holds its true length. For
        // the source this relies on gval being 0.
        gs->pathval[u] = gs->gval[u];
        const int pu = gs->node[u].voxel;
        const Coords uc = coordsOf(img, pu);
        const auto dx = static_cast<float>(uc.x - tc.x), dy = static_cast<float>(uc.y - tc.y),
                   dz = static_cast<float>(uc.z - tc.z);
        // Measured from u, so all neighbours offered in this round share the same distance term.
        const float e = std::sqrt(dx * dx + dy * dy + dz * dz);
        for (const vekSet *a = gs->node[u].adjacent; a != nullptr; a = a->next) {
            const int v = a->elem;
            if (Q->color[v] == VEK_BLACK) continue;
            const double w = stepWeight(sqDistance(img, pu, gs->node[v].voxel));
            const auto g = static_cast<float>(static_cast<double>(gs->pathval[u]) + w);
            // Both sides include a distance term if v is already queued. The length goes to gval
            // first, because offer stores only the key.
            if (gs->pathval[v] > e + g) {
                gs->gval[v] = g;
                offer(gs, v, e + g);
            }
        }
        if (u == t) {
            // The heap goes back to plain path lengths for the next query: every node still in it
            // is taken out, keyed by its length and inserted again, in the order it left.
            IntStack left(fn);
            while (Q->last >= 0) left.push(heapPopRoot(Q));
            // Insertion waits until the heap is empty, because keys of both kinds would break its
            // order. A node queued with length 2.2 and distance 3 had key 5.2 and returns with
            // 2.2.
            for (int k = 0; k < left.size(); k++) {
                const int v = left.data()[k];
                gs->pathval[v] = gs->gval[v];
                heapInsert(Q, v);
            }
            return gs->pathval[u];
        }
    }
    // The heap ran dry without meeting the target. No queued node is left, so no key needs
    // converting.
    return FLT_MAX;
}

// The largest geodesic length from roots[0] to the other roots. The heap must have been started
// from the node of roots[0], as vekMSSkel does. With fewer than two roots there is nothing to span
// and the result is 0.
float vekMaxGeodesicMeasure(vekGLenDataStruct *gs, const int *roots, int n) {
    constexpr const char *fn = "vekMaxGeodesicMeasure";
    requireGLen(gs, fn);
    if (n < 2) return 0.0f;
    requireArg(roots, "Roots", fn);
    nodeOf(gs, roots[0], fn);
    float best = 0.0f;
    for (int k = 1; k < n; k++) {
        const int node = nodeOf(gs, roots[k], fn);
        float value = gs->pathval[node];
        // Any other value is used as it stands, including that of a node still queued. This is why
        // the heap must hold plain lengths between queries.
        if (value == FLT_MAX) {
            const long long s = sqDistance(gs->root, roots[0], roots[k]);
            // A squared distance of at most 3 means that the two roots touch, so the weight of one
            // step is enough and no search is run: 2 gives 1.289.
            value = s > 3 ? vekGeodesicLength_Astar(gs, roots[k]) : static_cast<float>(stepWeight(s));
        }
        best = std::max(best, value);
    }
    return best;
}

// Collects the distinct roots around p, its own first, and returns their number. The caller
// provides roots_out with room for A->n entries, one for p and one for each neighbour. The root
// map is read as valid for p and its neighbours.
int vekIdentifyRootsForSkelAndSkizComp(const vekImage *root, const vekImage *label, const vekAdjRel *A, int p,
                                       int *roots_out, char *skiz_out) {
    constexpr const char *fn = "vekIdentifyRootsForSkelAndSkizComp";
    requireImage(root, fn, "Root Map");
    requireImage(label, fn, "Label Image");
    requireAdjRel(A, fn);
    requireSameDomain(root, label, fn);
    requireArg(roots_out, "Roots", fn);
    requireArg(skiz_out, "SKIZ flag", fn);
    checkElement(p, root->n, fn);
    const int *rt = root->val, *lb = label->val;
    roots_out[0] = rt[p];
    int count = 1;
    *skiz_out = 0;
    const Neighborhood nb = neighborhoodOf(A, root, fn);
    nb.anyOf(p, [&](int q) {
        if (lb[q] > lb[p]) {
            *skiz_out = 1;
            // Stops the scan, so the roots found so far may be incomplete and are of no use once
            // the flag is set.
            return true;
        }
        if (lb[q] != lb[p] || rt[q] == rt[p]) return false;
        if (std::find(roots_out, roots_out + count, rt[q]) == roots_out + count) roots_out[count++] = rt[q];
        return false;
    }, [] { return false; });
    return count;
}

// The widest angle in degrees, seen from p, between the direction to roots[0] and that to another
// root. Roots at right angles give 90 and roots on opposite sides 180.
float vekMaxAngleMeasure(const int *roots, int n, const vekImage *img, int p) {
    constexpr const char *fn = "vekMaxAngleMeasure";
    requireImage(img, fn);
    if (n < 2) return 0.0f;
    requireArg(roots, "Roots", fn);
    checkElement(p, img->n, fn);
    for (int k = 0; k < n; k++) checkElement(roots[k], img->n, fn);
    const Coords c = coordsOf(img, p), r0 = coordsOf(img, roots[0]);
    const double ax = r0.x - c.x, ay = r0.y - c.y, az = r0.z - c.z;
    const double la = std::sqrt(ax * ax + ay * ay + az * az);
    double best = 0.0;
    for (int k = 1; k < n; k++) {
        const Coords rk = coordsOf(img, roots[k]);
        const double bx = rk.x - c.x, by = rk.y - c.y, bz = rk.z - c.z;
        const double lb = std::sqrt(bx * bx + by * by + bz * bz);
        // A root at p itself gives no direction.
        if (la == 0.0 || lb == 0.0) continue;
        // Rounding can push the quotient slightly beyond 1 for parallel directions, and acos would
        // then return NaN.
        const double cosine = std::clamp((ax * bx + ay * by + az * bz) / (la * lb), -1.0, 1.0);
        best = std::max(best, std::acos(cosine) * 180.0 / 3.14159265358979323846);
    }
    return static_cast<float>(best);
}

// Links the voxels into trees of decreasing salience, counts for each voxel how many contour
// leaves drain through it, and lifts those with a high count above the surface saliences. The map
// is changed in place, and SKIZ voxels, still marked -1, are left out.
void vekAddMSCurveSkeletons(vekFImage *msskel, const vekImage *root, const vekImage *label, const vekAdjRel *A) {
    constexpr const char *fn = "vekAddMSCurveSkeletons";
    requireFImage(msskel, fn, "Skeleton");
    requireImage(root, fn, "Root Map");
    requireImage(label, fn, "Label Image");
    requireAdjRel(A, fn);
    requireSameDomain(msskel, root, fn);
    requireSameDomain(msskel, label, fn);
    const int n = msskel->n;
    float *s = msskel->val;
    const int *lb = label->val, *rt = root->val;
    float M = -FLT_MAX;
    for (int p = 0; p < n; p++) M = std::max(M, s[p]);
    Buffer<float> C(allocArray<float>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    ImagePtr P(vekCreateImage(root->xsize, root->ysize, root->zsize));
    int *pred = P->val;
    const FHeapPtr H(vekCreateFHeap(n > 0 ? n : 1, C.get()));
    vekFHeap *Q = H.get();
    // The largest value leaves first, so the trees grow from the most salient voxels outwards.
    Q->removal_policy = VEK_REMOVE_MAX;
    for (int p = 0; p < n; p++) {
        if (lb[p] >= 1 && s[p] != -1.0f) {
            // Starts each voxel below the saliences themselves. With M = 10 and s = 4 the key is
            // -7 and rises to 4 once a neighbour leaves the heap, so reached voxels go before
            // unreached ones.
            C[p] = s[p] - M - 1.0f;
            pred[p] = -1;
            heapInsert(Q, p);
        }
    }
    // Each voxel is linked to the first removed neighbour that reaches it, in decreasing order of
    // salience.
    const Neighborhood nb = neighborhoodOf(A, root, fn);
    while (Q->last >= 0) {
        const int p = heapPopRoot(Q);
        // No neighbour reached this voxel, so it becomes the root of a new tree.
        if (pred[p] == -1) C[p] = s[p];
        nb.forEach(p, [&](int q) {
            // Once linked, q has C[q] equal to s[q], which makes this test fail for later
            // neighbours and keeps the first link.
            if (lb[q] >= 1 && s[q] != -1.0f && s[q] > C[q] && Q->color[q] != VEK_BLACK) {
                C[q] = s[q];
                pred[q] = p;
                heapGoUp(Q, Q->pos[q]);
            }
        });
    }
    const ImagePtr leaves(vekLeafVoxels(P.get(), A));
    Buffer<float> count(allocArray<float>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    int nleafs = 0;
    for (int j = 0; j < n; j++) {
        // Only leaves on the contour start a chain; inner leaves add nothing.
        if (leaves->val[j] == 0 || rt[j] != j) continue;
        nleafs++;
        // The chain from P[j] to its end; a chain is at most n voxels long.
        int steps = 0;
        // Starts at the predecessor, so the leaf itself is not counted. The root of the tree is
        // counted before the loop ends.
        for (int v = pred[j]; v >= 0 && steps < n; v = pred[v], steps++) {
            count[v] += 1.0f;
            if (pred[v] == -1) break;
        }
    }
    std::printf("nleafs %d\n", nleafs);
    float K = 0.0f;
    for (int p = 0; p < n; p++) K = std::max(K, count[p]);
    for (int p = 0; p < n; p++) {
        // With M = 10 and K = 200, a count of 50 gives 10.25, and the highest count gives 11.
        // Voxels at or below half a percent of K keep their salience. If K is 0 no count passes,
        // so there is no division by zero.
        if (s[p] > 0.0f && count[p] > 0.005f * K) s[p] = count[p] / K + M;
    }
}

// Runs one search per contour node, measures all voxels rooted there, then adds the curve
// skeletons and finally sets the SKIZ above everything else.
vekFImage *vekMSSkel(const vekImage *bin) {
    constexpr const char *fn = "vekMSSkel";
    requireImage(bin, fn);
    const AdjRelPtr A1(vekSpheric(1.0f)), A(vekSpheric(1.7320508f));
    vekImage *rootImg = nullptr, *labelImg = nullptr;
    const ImagePtr D(vekEuclDistTrans(bin, A.get(), VEK_INTERIOR, &rootImg, &labelImg, nullptr));
    const ImagePtr R(rootImg), L(labelImg);
    FImagePtr S(vekCreateFImage(bin->xsize, bin->ysize, bin->zsize));
    float *s = S->val;
    {
        // The block frees the graph as soon as the measures are done; it borrows R and L, which
        // live on.
        const GLenPtr gs(vekCreateGLenDataStruct(R.get(), L.get()));
        vekGLenDataStruct *g = gs.get();
        Buffer<int> roots(allocArray<int>(static_cast<std::size_t>(A1->n), fn));
        for (int i = 0; i < g->nnodes; i++) {
            if (g->node[i].members == nullptr) continue;
            // The length must be 0 before the node enters the heap. The source is added to the
            // touched set by hand because it does not pass through offer.
            g->pathval[i] = 0.0f;
            vekInsertSet(&g->touched, i);
            heapInsert(g->Q, i);
            for (const vekSet *m = g->node[i].members; m != nullptr; m = m->next) {
                const int v = m->elem;
                char skiz = 0;
                // v belongs to node i, so the first root returned is the voxel of that node, the
                // very source of the running search.
                const int k = vekIdentifyRootsForSkelAndSkizComp(R.get(), L.get(), A1.get(), v, roots.get(), &skiz);
                s[v] = skiz ? -1.0f : vekMaxGeodesicMeasure(g, roots.get(), k);
            }
            // Without this the next node would read lengths measured from the present one.
            vekResetGLenDataStruct(g);
        }
    }
    // Needs all measures in place, and must run while the SKIZ is still -1, the value by which it
    // is recognised there.
    vekAddMSCurveSkeletons(S.get(), R.get(), L.get(), A.get());
    float M = -FLT_MAX;
    for (int p = 0; p < S->n; p++) M = std::max(M, s[p]);
    for (int p = 0; p < S->n; p++) {
        // M is taken after the curve skeletons were raised, so the SKIZ ends on top: if they reach
        // 11, it gets 12.
        if (s[p] == -1.0f) s[p] = M + 1.0f;
    }
    printC(stdout, "%f\n", static_cast<double>(M + 1.0f));
    vekFCopyVoxelSizeFromImage(bin, S.get());
    return S.release();
}

} // extern "C"
