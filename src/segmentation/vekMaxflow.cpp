// Minimum s-t cut by two search trees grown from the terminals, augmentation where they meet and
// adoption of the orphans that saturation creates. The visiting order is part of the contract (the
// flow and the labels of equal-cost cuts depend on it), so the steps below follow it literally: FIFO
// active lists, arcs in list order (most recent first), front orphans one by one with the orphans
// their processing appends at the rear.
#include "vekMaxflow.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "core/detail/memory.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/neighborhood.hpp"
#include "segmentation/detail/maxflow.hpp"
#include "vekAdjacency.h"
#include "vekDialog.h"

using namespace vek::detail;

namespace {

using Node = vekMaxflowNode;
using Arc = vekMaxflowArc;
using Graph = vekMaxflowGraph;

// Shared by the allocation failures and by sizes an int cannot hold, which end in the same
// message.
constexpr const char *kNoMemory = "Cannot allocate memory space";

// A capacity is exhausted only when it compares equal to zero: NaN counts as available.
inline bool open(float cap) { return !(cap == 0.0f); }

// Two marker values stand in a parent field beside real arcs. Neither may be dereferenced, so this
// test comes before any look at a->head when the kind of parent is unknown.
inline bool isArc(const Arc *a) { return a != VEK_MAXFLOW_TERMINAL && a != VEK_MAXFLOW_ORPHAN; }

// Gives the entry points one wording for a null graph; fn names the function the caller used.
void requireGraph(const Graph *g, const char *fn) { requireArg(g, "Maxflow graph", fn); }

// Drops cells a previous run left behind, so that Init, rewinding and destruction neither leak
// them nor carry them into a new search. The successor is read before the free, since the cell is
// gone afterwards.
void freeOrphans(Graph *g) {
    for (vekMaxflowNodePtr *np = g->orphan_first; np;) {
        vekMaxflowNodePtr *next = np->next;
        std::free(np);
        np = next;
    }
    g->orphan_first = g->orphan_last = nullptr;
}

// The cell belongs to the orphan list of the graph; adopt frees it when the orphan is taken,
// freeOrphans when it never was.
vekMaxflowNodePtr *newCell(Node *node) {
    auto *np = static_cast<vekMaxflowNodePtr *>(std::malloc(sizeof(vekMaxflowNodePtr)));
    if (!np) vekError(kNoMemory, "vekSetOrphanMaxflow");
    np->ptr = node;
    np->next = nullptr;
    return np;
}

// How a node that joins a tree or loses its parent becomes active: the plain engine appends it to
// its active list, the queue-ordered engine inserts it into the bucket queue.
struct ListActivation {
    Graph *g;
    void operator()(Node *n) const { vekActivateMaxflowNode(g, n); }
};

// Keeps the address of the caller's queue pointer, because the insertion takes a vekGQueue **.
struct QueueActivation {
    Graph *g;
    vekGQueue **Q;
    void operator()(Node *n) const {
        const int p = static_cast<int>(n - g->nodes);
        // A gray element is already queued, so a node activated twice still has one entry. The
        // node's position in g->nodes doubles as its queue element.
        if ((*Q)->elem[p].color != VEK_GRAY) vekInsertGQueue(Q, p);
    }
};

// Grows the tree of c by one step; returns the arc that joins the two trees (from the source side
// to the sink side), or null.
template <typename Activate>
Arc *grow(Node *c, const Activate &activate) {
    if (!c->is_sink) {
        // Flow leaves the source tree along a itself, so a must be open. A free neighbour joins
        // with the sister as parent arc: parent arcs point from child to parent, and following
        // their heads leads to the root.
        for (Arc *a = c->first; a; a = a->next) {
            if (!open(a->r_cap)) continue;
            Node *j = a->head;
            if (!j->parent) {
                j->is_sink = 0;
                j->parent = a->sister;
                j->ts = c->ts;
                j->dist = c->dist + 1;
                activate(j);
            } else if (j->is_sink) {
                return a;
            } else if (j->ts <= c->ts && j->dist > c->dist) {
                // A neighbour in the same tree is moved under c when that brings it closer to the
                // terminal, provided its distance is not stamped later than c's. For example, with
                // c at distance 1, a neighbour at distance 4 with an equal stamp becomes 2.
                j->parent = a->sister;
                j->ts = c->ts;
                j->dist = c->dist + 1;
            }
        }
    } else {
        // Mirror image of the source case: flow runs towards c, so the sister must have capacity
        // left. When the neighbour is in the source tree the sister is returned, which gives
        // vekAugmentMaxflow the same direction in both cases.
        for (Arc *a = c->first; a; a = a->next) {
            if (!open(a->sister->r_cap)) continue;
            Node *j = a->head;
            if (!j->parent) {
                j->is_sink = 1;
                j->parent = a->sister;
                j->ts = c->ts;
                j->dist = c->dist + 1;
                activate(j);
            } else if (!j->is_sink) {
                return a->sister;
            } else if (j->ts <= c->ts && j->dist > c->dist) {
                j->parent = a->sister;
                j->ts = c->ts;
                j->dist = c->dist + 1;
            }
        }
    }
    // No arc is left that could extend the tree or meet the other one, so the caller retires c
    // until something activates it again.
    return nullptr;
}

// Adoption of an orphan of the sink tree (kSink) or the source tree. An arc a0 of the orphan can
// carry its tree's flow when (sink) a0 itself or (source) its sister has residual capacity.
template <bool kSink, typename Activate>
void processOrphan(Graph *g, Node *i, const Activate &activate) {
    // A node without arcs has no neighbour to hang from and no children to orphan, so it simply
    // becomes free.
    if (!i->first) {
        i->parent = nullptr;
        return;
    }
    const int tree = kSink ? 1 : 0;
    Arc *best = nullptr;
    int dmin = INT_MAX;
    // Looks for the neighbour in the same tree that is closest to the terminal. A neighbour counts
    // only when its parent chain really ends at the terminal, because it may itself hang below an
    // orphan.
    for (Arc *a0 = i->first; a0; a0 = a0->next) {
        if (!open(kSink ? a0->r_cap : a0->sister->r_cap)) continue;
        Node *j = a0->head;
        if (j->is_sink != tree || !j->parent) continue;
        int d = 0;
        bool reaches = true;
        for (;;) {
            // A stamp equal to g->time means the distance was confirmed in this adoption round, so
            // the walk stops and adds it. This rests on the callers raising g->time before each
            // adoption.
            if (j->ts == g->time) {
                d += j->dist;
                break;
            }
            // For j under k under the terminal, d becomes 1 at j and 2 at k, where the marker is
            // found; 2 is then the distance of j. Only k is stamped here, with distance 1.
            Arc *a = j->parent;
            d++;
            if (a == VEK_MAXFLOW_TERMINAL) {
                j->ts = g->time;
                j->dist = 1;
                break;
            }
            if (a == VEK_MAXFLOW_ORPHAN) {
                reaches = false;
                break;
            }
            j = a->head;
        }
        if (!reaches) continue;
        // The comparison is strict, so among equally near parents the first in arc order stays.
        // Changing it would change the cut chosen between equal costs.
        if (d < dmin) {
            best = a0;
            dmin = d;
        }
        // Stamps the chain just walked so that later walks can stop early, counting d down from
        // a0->head. The loop ends at a node that already carries the stamp, the root at the
        // latest, and so never follows the terminal marker. It must come after the test of d,
        // which it consumes.
        for (j = a0->head; j->ts != g->time; j = j->parent->head) {
            j->ts = g->time;
            j->dist = d--;
        }
    }
    if (best) {
        // The orphan keeps its place in the tree and its children stay valid. With a best
        // neighbour at distance 2 it gets distance 3.
        i->parent = best;
        i->ts = g->time;
        i->dist = dmin + 1;
        return;
    }
    // No parent was found, so the node becomes free. Neighbours with an open arc to it are
    // activated, since they may now claim it again, and its children become orphans in turn.
    i->parent = nullptr;
    for (Arc *a0 = i->first; a0; a0 = a0->next) {
        Node *j = a0->head;
        Arc *a = j->parent;
        if (j->is_sink != tree || !a) continue;
        if (open(kSink ? a0->r_cap : a0->sister->r_cap)) activate(j);
        // A neighbour is a child when its parent arc leads to i. The isArc test keeps the markers
        // from being dereferenced and also prevents a node that is already an orphan from being
        // queued twice.
        if (isArc(a) && a->head == i) vekSetOrphanRearMaxflow(g, j);
    }
}

// Takes the front orphan with the orphans its processing appends at the rear, first in first out,
// before the next front orphan.
template <typename Activate>
void adopt(Graph *g, const Activate &activate) {
    while (vekMaxflowNodePtr *np = g->orphan_first) {
        // The remaining front orphans are cut off and held in rest, so that those appended during
        // processing go directly behind this one. Until rest is put back, these cells are
        // reachable only from here.
        vekMaxflowNodePtr *rest = np->next;
        np->next = nullptr;
        g->orphan_last = np;
        while ((np = g->orphan_first)) {
            // The head moves on before the cell is freed, and an emptied list also loses its tail;
            // otherwise the next append would write to a freed cell.
            g->orphan_first = np->next;
            if (!g->orphan_first) g->orphan_last = nullptr;
            Node *i = np->ptr;
            std::free(np);
            if (i->is_sink)
                processOrphan<true>(g, i, activate);
            else
                processOrphan<false>(g, i, activate);
        }
        // The inner loop ended with an empty list and a null tail. Restoring only the head is
        // enough, because the next pass sets the tail anew.
        g->orphan_first = rest;
    }
}

// ---- Builders ----

// Arc budget of the 8- (2-D) or 26-neighbour (3-D) grid: twice its neighbour pairs.
int arcBudget(int x, int y, int z, const char *fn) {
    // Computed in 64 bits so that the products cannot wrap before the check against INT_MAX. A 3 x
    // 3 image gives 72 - 18 - 18 + 4 = 40 arcs for its 20 pairs, a 2 x 2 x 2 volume 208 + 72 - 216
    // - 8 = 56 for 28.
    const std::int64_t X = x, Y = y, Z = z;
    const std::int64_t n = z == 1 ? 8 * X * Y - 6 * X - 6 * Y + 4
                                  : 26 * X * Y * Z + 12 * (X + Y + Z) - 18 * (X * Y + Y * Z + X * Z) - 8;
    if (n > INT_MAX) vekError(kNoMemory, fn);
    // An empty dimension can make the formula negative, for instance -6y + 4 when x is 0; such a
    // grid needs no arcs.
    return static_cast<int>(n < 0 ? 0 : n);
}

// Reserves one node per voxel and the largest arc budget in use. Builders that connect only 4 or 6
// neighbours leave part of the arc array unused.
template <typename Img>
Graph *newGridGraph(const Img *img, const char *fn) {
    return vekCreateMaxflowGraph(img->xsize * img->ysize * img->zsize,
                                 arcBudget(img->xsize, img->ysize, img->zsize, fn));
}

// Each neighbour pair (p, q) with q > p once, p in index order, q in the relation's order.
template <typename Img, typename Body>
void forEachPair(const vekAdjRel *A, const Img *img, const char *fn, Body &&body) {
    const Neighborhood nb = neighborhoodOf(A, img, fn);
    const int n = img->xsize * img->ysize * img->zsize;
    for (int p = 0; p < n; p++) {
        nb.forEach(p, [&](int q) {
            if (q > p) body(p, q);
        });
    }
}

// A nonzero label ties the voxel to the source, which is read back as label 1, and zero ties it to
// the sink. FLT_MAX outweighs ordinary arc capacities, so the cut does not pass through a seed's
// own terminal link. The seed elements must be indices of nodes already added.
void addSeeds(Graph *g, const vekLabeledSet *seeds) {
    for (const vekLabeledSet *s = seeds; s; s = s->next) {
        if (s->label != 0)
            vekAddTWeightsMaxflow(g, s->elem, FLT_MAX, 0.0f);
        else
            vekAddTWeightsMaxflow(g, s->elem, 0.0f, FLT_MAX);
    }
}

// Radius 1 reaches the neighbours that share an edge in 2-D or a face in 3-D.
vekAdjRel *unitRelation(int zsize) { return zsize == 1 ? vekCircular(1.0f) : vekSpheric(1.0f); }

// Largest band distance of a 4-/6-neighbour pair (-1 when there is none).
float largestPairDistance(const vekAdjRel *A, const vekMImage *mimg, const char *fn) {
    // The start value lies below any distance, so a first pair at distance 0 is still recorded.
    // Callers test D > 0, which treats an image without pairs like a constant one.
    float D = -1.0f;
    forEachPair(A, mimg, fn, [&](int p, int q) {
        const float d = vekMImageDist(mimg, p, q);
        if (d > D) D = d;
    });
    return D;
}

// Voxel p must be node p, the order in which the builders add nodes. A graph with more nodes than
// voxels is accepted and its extra nodes are ignored.
template <typename Img>
vekImage *labelImage(Graph *g, const Img *img, const char *fn) {
    requireGraph(g, fn);
    const int n = img->xsize * img->ysize * img->zsize;
    if (g->nnodes < n) vekError("Graph and image have different size", fn);
    vekImage *label = vekCreateImage(img->xsize, img->ysize, img->zsize);
    for (int p = 0; p < n; p++) label->val[p] = vekMaxflowNodeLabel(g, p);
    return label;
}

// Solves a graph built here for img (solve(g)), labels img's voxels by the cut and frees the graph.
template <typename Img, typename Solve>
vekImage *cutAndLabel(Graph *g, const Img *img, Solve &&solve) {
    solve(g);
    vekImage *label = nullptr;
    // The image type decides at compile time which segmentation function, with its own argument
    // check, reads the labels. They must be read before the graph is destroyed.
    if constexpr (std::is_same_v<Img, vekMImage>) {
        label = vekMMaxflowSegment(g, img);
    } else {
        label = vekMaxflowSegment(g, img);
    }
    vekDestroyMaxflowGraph(&g);
    return label;
}

// Runs the list-ordered engine and drops the returned flow, as the labels are taken from the trees
// left in the graph.
constexpr auto kPushRelabel = [](Graph *g) { vekMaxflow(g); };

} // namespace

namespace vek::detail {

// Regions 0 and 1 are fixed to sink and source; other values get the negative logarithm of the
// opposite probability. With fg 0.9 and bg 0.1 the source link is 2.30 and the sink link 0.11, so
// the voxel leans to label 1. In the graph of vekMaxflowGraphFromMImageProb with a non-negative
// beta, six arcs of at most 50 add up to 300, less than the 450 of a fixed voxel.
void addProbTWeights(vekMaxflowGraph *g, const vekImage *regions, const vekFImage *fg_prob,
                     const vekFImage *bg_prob) {
    for (int p = 0; p < regions->n; p++) {
        if (regions->val[p] == 0)
            vekAddTWeightsMaxflow(g, p, 0.0f, 450.0f);
        else if (regions->val[p] == 1)
            vekAddTWeightsMaxflow(g, p, 450.0f, 0.0f);
        else
            vekAddTWeightsMaxflow(g, p, -std::log(bg_prob->val[p]), -std::log(fg_prob->val[p]));
    }
}

// Makes a solved graph usable again without rebuilding its arcs. caps needs one value per arc in
// storage order, sisters side by side, because augmentation has altered r_cap. Terminal capacities
// and flow return to zero, so terminal weights have to be added again before the next solve.
void rewindMaxflowGraph(vekMaxflowGraph *g, const float *caps) {
    freeOrphans(g);
    for (int a = 0; a < g->narcs; a++) g->arcs[a].r_cap = caps[a];
    for (int k = 0; k < g->nnodes; k++) {
        Node *i = &g->nodes[k];
        i->parent = nullptr;
        i->next = nullptr;
        i->ts = i->dist = i->is_sink = i->index = 0;
        i->tr_cap = 0.0f;
    }
    g->queue_first[0] = g->queue_last[0] = g->queue_first[1] = g->queue_last[1] = nullptr;
    g->nruns = g->time = 0;
    g->flow = 0.0f;
}

} // namespace vek::detail

extern "C" {

// Both arrays keep their size for the life of the graph, since arcs and nodes point into them and
// moving either would break those links. The counters, list heads and flow are not set here: the
// code relies on allocArray returning zeroed memory.
vekMaxflowGraph *vekCreateMaxflowGraph(int maxnodes, int maxarcs) {
    const char *fn = "vekCreateMaxflowGraph";
    if (maxnodes < 0 || maxarcs < 0) vekError(kNoMemory, fn);
    auto *g = allocArray<Graph>(1, fn);
    g->nodes = allocArray<Node>(static_cast<std::size_t>(maxnodes), fn);
    g->arcs = allocArray<Arc>(static_cast<std::size_t>(maxarcs), fn);
    g->maxnodes = maxnodes;
    g->maxarcs = maxarcs;
    return g;
}

// Accepts a null argument or an already cleared pointer, and clears the caller's pointer so that a
// second call does nothing.
void vekDestroyMaxflowGraph(vekMaxflowGraph **graph) {
    if (!graph || !*graph) return;
    Graph *g = *graph;
    freeOrphans(g);
    std::free(g->nodes);
    std::free(g->arcs);
    std::free(g);
    *graph = nullptr;
}

// Nodes are numbered in the order of these calls, and an edge or terminal weight can only name a
// node that already exists.
void vekAddNodeMaxflow(vekMaxflowGraph *g) {
    requireGraph(g, "vekAddNodeMaxflow");
    if (g->nnodes >= g->maxnodes) vekError("Maxflow graph is full!", "vekAddNodeMaxflow");
    Node *n = &g->nodes[g->nnodes++];
    n->first = nullptr;
    n->parent = nullptr;
    n->next = nullptr;
    n->tr_cap = 0.0f;
}

void vekAddEdgeMaxflow(vekMaxflowGraph *g, int i, int j, float cap, float rev_cap) {
    const char *fn = "vekAddEdgeMaxflow";
    requireGraph(g, fn);
    // A NaN is no capacity either: the search would never saturate its path.
    if (i == j || i < 0 || j < 0 || i >= g->nnodes || j >= g->nnodes || !(cap >= 0) || !(rev_cap >= 0))
        vekError("Invalid Edge", fn);
    // Each edge takes two arcs, so room for both is checked before anything is written.
    if (g->narcs + 2 > g->maxarcs) vekError("Cannot add more arcs, need to alloc more memory", fn);
    Arc *a = &g->arcs[g->narcs], *ra = a + 1;
    g->narcs += 2;
    Node *ni = &g->nodes[i], *nj = &g->nodes[j];
    // The two directions are each other's sister: what augmentation takes from one it gives to the
    // other. Both are put at the head of their node's list, which produces the most-recent-first
    // order the search depends on.
    a->sister = ra;
    ra->sister = a;
    a->next = ni->first;
    ni->first = a;
    ra->next = nj->first;
    nj->first = ra;
    a->head = nj;
    ra->head = ni;
    a->r_cap = cap;
    ra->r_cap = rev_cap;
}

// Keeps one signed number per node: positive is capacity left from the source, negative capacity
// left to the sink. What both links share can flow straight through and is booked at once. Adding
// (1, 5) to a node holding 2 makes (3, 5): flow grows by 3 and tr_cap becomes -2.
void vekAddTWeightsMaxflow(vekMaxflowGraph *g, int i, float cap_source, float cap_sink) {
    const char *fn = "vekAddTWeightsMaxflow";
    requireGraph(g, fn);
    if (i < 0 || i >= g->nnodes) vekError("Invalid Edge", fn);
    const float d = g->nodes[i].tr_cap;
    if (d > 0)
        cap_source += d;
    else
        cap_sink -= d;
    g->flow += cap_source < cap_sink ? cap_source : cap_sink;
    g->nodes[i].tr_cap = cap_source - cap_sink;
}

int vekMaxflowNodeLabel(vekMaxflowGraph *g, int i) {
    requireGraph(g, "vekMaxflowNodeLabel");
    if (i < 0 || i >= g->nnodes) vekError("Invalid Edge", "vekMaxflowNodeLabel");
    const Node *n = &g->nodes[i];
    // Only a node still in the sink tree gets 0; source nodes and nodes in neither tree get 1. The
    // parent is tested as well because a freed node keeps its old is_sink.
    return n->parent && n->is_sink ? 0 : 1;
}

// Starts both trees from the nodes with terminal capacity left. Arc capacities and flow are not
// reset, so a further run continues from the current residuals. Stamps restart at 0 together with
// g->time.
void vekMaxflowInit(vekMaxflowGraph *g) {
    requireGraph(g, "vekMaxflowInit");
    freeOrphans(g);
    g->time = 0;
    g->queue_first[0] = g->queue_last[0] = g->queue_first[1] = g->queue_last[1] = nullptr;
    for (int k = 0; k < g->nnodes; k++) {
        Node *i = &g->nodes[k];
        // Cleared before the activation below, which takes a non-null next to mean that the node
        // is already listed.
        i->next = nullptr;
        i->ts = 0;
        if (i->tr_cap > 0 || i->tr_cap < 0) {
            i->is_sink = i->tr_cap < 0 ? 1 : 0;
            i->parent = VEK_MAXFLOW_TERMINAL;
            vekActivateMaxflowNode(g, i);
            i->dist = 1;
        } else {
            i->parent = nullptr;
        }
    }
}

// New active nodes go to list 1 while list 0 is being used up. The last node points to itself, so
// next is non-null for every listed node, and that is what rejects a second activation.
void vekActivateMaxflowNode(vekMaxflowGraph *g, vekMaxflowNode *i) {
    requireGraph(g, "vekActivateMaxflowNode");
    requireArg(i, "Node", "vekActivateMaxflowNode");
    if (i->next) return;
    if (g->queue_last[1])
        g->queue_last[1]->next = i;
    else
        g->queue_first[1] = i;
    g->queue_last[1] = i;
    i->next = i;
}

vekMaxflowNode *vekNextActivateMaxflowNode(vekMaxflowGraph *g) {
    requireGraph(g, "vekNextActivateMaxflowNode");
    for (;;) {
        Node *i = g->queue_first[0];
        // When list 0 is used up, list 1 takes its place; if that is empty too, no active node
        // remains.
        if (!i) {
            g->queue_first[0] = i = g->queue_first[1];
            g->queue_last[0] = g->queue_last[1];
            g->queue_first[1] = g->queue_last[1] = nullptr;
            if (!i) return nullptr;
        }
        // A self-link marks the last node. Following it as an ordinary link would return the same
        // node again.
        if (i->next == i)
            g->queue_first[0] = g->queue_last[0] = nullptr;
        else
            g->queue_first[0] = i->next;
        i->next = nullptr;
        // A node can lose its parent while it waits in the list. Free nodes have nothing to grow
        // and are passed over.
        if (i->parent) return i;
    }
}

// Pushes at the head, so the orphan found last is adopted first. The tail is left alone; adopt
// sets it for the cell it takes.
void vekSetOrphanFrontMaxflow(vekMaxflowGraph *g, vekMaxflowNode *i) {
    requireGraph(g, "vekSetOrphanFrontMaxflow");
    requireArg(i, "Node", "vekSetOrphanFrontMaxflow");
    i->parent = VEK_MAXFLOW_ORPHAN;
    vekMaxflowNodePtr *np = newCell(i);
    np->next = g->orphan_first;
    g->orphan_first = np;
}

void vekSetOrphanRearMaxflow(vekMaxflowGraph *g, vekMaxflowNode *i) {
    requireGraph(g, "vekSetOrphanRearMaxflow");
    requireArg(i, "Node", "vekSetOrphanRearMaxflow");
    i->parent = VEK_MAXFLOW_ORPHAN;
    vekMaxflowNodePtr *np = newCell(i);
    if (!g->orphan_last && g->orphan_first) {
        // Front orphans were pushed without a tail: find it so that none of them is lost.
        vekMaxflowNodePtr *t = g->orphan_first;
        while (t->next) t = t->next;
        g->orphan_last = t;
    }
    if (g->orphan_last)
        g->orphan_last->next = np;
    else
        g->orphan_first = np;
    g->orphan_last = np;
}

// Pushes the largest possible flow through m and the two tree paths it joins. m must run from the
// source tree to the sink tree, and both parent chains must end at a terminal, so no orphan may be
// pending.
void vekAugmentMaxflow(vekMaxflowGraph *g, vekMaxflowArc *m) {
    requireGraph(g, "vekAugmentMaxflow");
    requireArg(m, "Arc", "vekAugmentMaxflow");
    float b = m->r_cap;
    Node *i;
    Arc *a;
    // Parent arcs point to the root, so on the source side flow uses their sisters, while on the
    // sink side it uses the arcs themselves. The sink root holds a negative tr_cap, hence the sign
    // change. With m 5, a source arc 3, source root 4, a sink arc 6 and sink root -2, b ends as 2.
    for (i = m->sister->head;; i = a->head) {
        a = i->parent;
        if (a == VEK_MAXFLOW_TERMINAL) break;
        if (a->sister->r_cap < b) b = a->sister->r_cap;
    }
    if (i->tr_cap < b) b = i->tr_cap;
    for (i = m->head;; i = a->head) {
        a = i->parent;
        if (a == VEK_MAXFLOW_TERMINAL) break;
        if (a->r_cap < b) b = a->r_cap;
    }
    if (-i->tr_cap < b) b = -i->tr_cap;

    // m belongs to neither tree, so exhausting it leaves no orphan.
    m->sister->r_cap += b;
    m->r_cap -= b;
    // The parent is copied to a before the node may be marked as an orphan, because the marking
    // overwrites i->parent and the step to a->head still needs the arc.
    for (i = m->sister->head;; i = a->head) {
        a = i->parent;
        if (a == VEK_MAXFLOW_TERMINAL) break;
        a->r_cap += b;
        a->sister->r_cap -= b;
        if (!open(a->sister->r_cap)) vekSetOrphanFrontMaxflow(g, i);
    }
    i->tr_cap -= b;
    // A root whose terminal capacity is used up loses its link to the terminal and needs a parent
    // like any other orphan.
    if (!open(i->tr_cap)) vekSetOrphanFrontMaxflow(g, i);
    for (i = m->head;; i = a->head) {
        a = i->parent;
        if (a == VEK_MAXFLOW_TERMINAL) break;
        a->sister->r_cap += b;
        a->r_cap -= b;
        if (!open(a->r_cap)) vekSetOrphanFrontMaxflow(g, i);
    }
    i->tr_cap += b;
    if (!open(i->tr_cap)) vekSetOrphanFrontMaxflow(g, i);
    g->flow += b;
}

// Handles a single orphan. Children it gives up are appended to the graph's orphan list and stay
// there for the caller.
void vekProcessSinkOrphanMaxflow(vekMaxflowGraph *g, vekMaxflowNode *i) {
    requireGraph(g, "vekProcessSinkOrphanMaxflow");
    requireArg(i, "Node", "vekProcessSinkOrphanMaxflow");
    processOrphan<true>(g, i, ListActivation{g});
}

void vekProcessSourceOrphanMaxflow(vekMaxflowGraph *g, vekMaxflowNode *i) {
    requireGraph(g, "vekProcessSourceOrphanMaxflow");
    requireArg(i, "Node", "vekProcessSourceOrphanMaxflow");
    processOrphan<false>(g, i, ListActivation{g});
}

// Repeats growing, augmenting and adopting until no active node is left. The result includes the
// flow already booked when terminal weights were added.
float vekMaxflow(vekMaxflowGraph *g) {
    requireGraph(g, "vekMaxflow");
    vekMaxflowInit(g);
    const ListActivation activate{g};
    Node *c = nullptr;
    for (;;) {
        // After an augmentation the same node goes on, since it may have more open arcs, unless
        // adoption has set it free. Its mark is removed first so that it can be listed again.
        if (c) {
            c->next = nullptr;
            if (!c->parent) c = nullptr;
        }
        if (!c && !(c = vekNextActivateMaxflowNode(g))) break;
        Arc *join = grow(c, activate);
        // A new time value makes the stamps of earlier rounds stale, so adoption has to confirm
        // distances again after paths have changed.
        g->time++;
        if (!join) {
            c = nullptr;
            continue;
        }
        c->next = c;  // current: neither in a list nor to be activated again
        vekAugmentMaxflow(g, join);
        adopt(g, activate);
    }
    g->nruns++;
    return g->flow;
}

// ---- Queue-ordered engine ----

vekMaxflowNode *vekGetActiveNodeMaxflow(vekMaxflowGraph *g, vekGQueue *Q) {
    requireGraph(g, "vekGetActiveNodeMaxflow");
    requireArg(Q, "Queue", "vekGetActiveNodeMaxflow");
    while (!vekEmptyGQueue(Q)) {
        Node *i = &g->nodes[vekRemoveGQueue(Q)];
        if (i->parent) return i;
    }
    return nullptr;
}

void vekProcessSinkOrphanOptPathMaxflow(vekMaxflowGraph *g, vekGQueue **Q, vekMaxflowNode *i) {
    requireGraph(g, "vekProcessSinkOrphanOptPathMaxflow");
    requireArg(Q, "Queue", "vekProcessSinkOrphanOptPathMaxflow");
    requireArg(i, "Node", "vekProcessSinkOrphanOptPathMaxflow");
    processOrphan<true>(g, i, QueueActivation{g, Q});
}

void vekProcessSourceOrphanOptPathMaxflow(vekMaxflowGraph *g, vekGQueue **Q, vekMaxflowNode *i) {
    requireGraph(g, "vekProcessSourceOrphanOptPathMaxflow");
    requireArg(Q, "Queue", "vekProcessSourceOrphanOptPathMaxflow");
    requireArg(i, "Node", "vekProcessSourceOrphanOptPathMaxflow");
    processOrphan<false>(g, i, QueueActivation{g, Q});
}

// Same search as vekMaxflow, but active nodes wait in a queue ordered by gradient value instead of
// a FIFO list. The gradient needs at least one value per node, and node k takes the value of voxel
// k.
float vekOptimumPathMaxflow(vekMaxflowGraph *g, const vekImage *gradient) {
    const char *fn = "vekOptimumPathMaxflow";
    requireGraph(g, fn);
    requireImage(gradient, fn, "Gradient");
    if (gradient->n < g->nnodes) vekError("Graph and image have different size", fn);
    Buffer<int> value(allocArray<int>(static_cast<std::size_t>(g->maxnodes), fn));
    int maxv = 0;
    for (int p = 0; p < g->nnodes; p++)
        if (gradient->val[p] > maxv) maxv = gradient->val[p];
    // One bucket per value 0..max: the queue never has to grow for a non-negative gradient.
    vekGQueue *Q = vekCreateGQueue(maxv + 1, g->maxnodes, value.get());
    const QueueActivation activate{g, &Q};

    g->time = 0;
    freeOrphans(g);
    for (int k = 0; k < g->nnodes; k++) {
        Node *i = &g->nodes[k];
        i->ts = g->time;
        i->index = k;
        i->next = nullptr;
        // The key is stored before the node is activated, since the queue works on this array.
        value[k] = gradient->val[k];
        if (i->tr_cap > 0 || i->tr_cap < 0) {
            i->is_sink = i->tr_cap < 0 ? 1 : 0;
            i->parent = VEK_MAXFLOW_TERMINAL;
            activate(i);
            i->dist = 1;
        } else {
            i->parent = nullptr;
        }
    }

    Node *c = nullptr;
    int count = 0;
    while (!vekEmptyGQueue(Q)) {
        count++;
        if (!c) {
            c = vekGetActiveNodeMaxflow(g, Q);
        } else if (!c->parent) {
            // c was put back into the queue before augmenting, so once adoption has freed it that
            // entry is removed.
            if (Q->elem[c->index].color == VEK_GRAY) vekRemoveGQueueElem(Q, c->index);
            c = vekGetActiveNodeMaxflow(g, Q);
        }
        if (!c) break;
        Arc *join = grow(c, activate);
        g->time++;
        if (!join) {
            c = nullptr;
            continue;
        }
        // Puts c back before augmentation. Besides keeping it active, this keeps the queue
        // non-empty, without which the loop condition could end the search while c still had arcs
        // to try.
        activate(c);
        vekAugmentMaxflow(g, join);
        adopt(g, activate);
    }
    // The number counts passes of the loop, including those that found no joining arc, and not
    // augmentations.
    std::printf("count %d\n", count);
    std::fflush(stdout);
    vekDestroyGQueue(&Q);
    g->nruns++;
    return g->flow;
}

// ---- Builders ----

vekMaxflowGraph *vekMaxflowGraphFromGradient(const vekImage *gradient, const vekLabeledSet *seeds, int beta) {
    const char *fn = "vekMaxflowGraphFromGradient";
    requireImage(gradient, fn, "Gradient");
    // These radii give the 8 or 26 neighbours for which arcBudget reserves room; a larger one
    // would exhaust the arc array.
    const AdjRelPtr A(gradient->zsize == 1 ? vekCircular(std::sqrt(2.0f)) : vekSpheric(std::sqrt(3.0f)));
    Graph *g = newGridGraph(gradient, fn);
    int maxg = INT_MIN;
    // All nodes are added before the first edge, because vekAddEdgeMaxflow rejects indices that do
    // not exist yet.
    for (int p = 0; p < gradient->n; p++) {
        vekAddNodeMaxflow(g);
        if (gradient->val[p] > maxg) maxg = gradient->val[p];
    }
    const float fbeta = static_cast<float>(beta);
    forEachPair(A.get(), gradient, fn, [&](int p, int q) {
        float w = 1.0f;
        // A constant (or non-positive) gradient gives no contrast: every arc keeps capacity 1.
        if (maxg > 0) {
            const float gp = static_cast<float>(gradient->val[p]) / static_cast<float>(maxg);
            const float gq = static_cast<float>(gradient->val[q]) / static_cast<float>(maxg);
            // Strong gradient makes an arc cheap to cut. With maximum 200, values 50 and 150 and
            // beta 2, the mean is 0.5 and the capacity 0.25.
            w = std::pow(1.0f - (gp + gq) * 0.5f, fbeta);
        }
        vekAddEdgeMaxflow(g, p, q, w, w);
    });
    addSeeds(g, seeds);
    return g;
}

vekMaxflowGraph *vekMaxflowGraphFromMImage(const vekMImage *mimg, const vekLabeledSet *seeds, int beta) {
    const char *fn = "vekMaxflowGraphFromMImage";
    requireMImage(mimg, fn);
    // A NaN in a band would turn into a NaN capacity and surface only as an invalid edge, so the
    // bands are checked first.
    requireFiniteBands(mimg, fn);
    const AdjRelPtr A(unitRelation(mimg->zsize));
    Graph *g = newGridGraph(mimg, fn);
    for (unsigned long p = 0; p < mimg->n; p++) vekAddNodeMaxflow(g);
    const float D = largestPairDistance(A.get(), mimg, fn);
    const float fbeta = static_cast<float>(beta);
    forEachPair(A.get(), mimg, fn, [&](int p, int q) {
        const float d = vekMImageDist(mimg, p, q);
        // Similar voxels get strong arcs. With D = 10, d = 4 and beta 2 the capacity is 0.6
        // squared, 0.36; for a positive beta the most different pair gets 0, an arc that is closed
        // from the start.
        const float w = D > 0 ? std::pow(std::fabs(D - d) / D, fbeta) : 1.0f;
        vekAddEdgeMaxflow(g, p, q, w, w);
    });
    addSeeds(g, seeds);
    return g;
}

vekMaxflowGraph *vekMaxflowGraphFromMImageProb(const vekMImage *mimg, const vekImage *regions,
                                               const vekFImage *fg_prob, const vekFImage *bg_prob, double beta) {
    const char *fn = "vekMaxflowGraphFromMImageProb";
    requireFiniteArg(beta, "Beta", fn);
    requireMImage(mimg, fn);
    requireImage(regions, fn, "Regions");
    requireFImage(fg_prob, fn, "Object probability");
    requireFImage(bg_prob, fn, "Background probability");
    const auto n = static_cast<long>(mimg->n);
    // The three images are read with the voxel index of mimg, so their sizes must agree before any
    // value is used.
    if (fg_prob->n != n || bg_prob->n != n || regions->n != n)
        vekError("Multi-band image and probability images have different size", fn);
    requireFiniteBands(mimg, fn);
    requireFiniteValues(fg_prob, fn);
    requireFiniteValues(bg_prob, fn);
    const AdjRelPtr A(unitRelation(mimg->zsize));
    Graph *g = newGridGraph(mimg, fn);
    for (long p = 0; p < n; p++) vekAddNodeMaxflow(g);
    // The squared band distance, in the units of vekGraphCutBeta (1 / (2 mean squared distance)):
    // with the plain distance a photograph's arcs would all lie near 50 and edges would not count.
    forEachPair(A.get(), mimg, fn, [&](int p, int q) {
        const double bd = beta * static_cast<double>(vekMImageSqDist(mimg, p, q));
        // The capacity falls from 50 for equal voxels towards 0. A beta of 0.01 and a squared
        // distance of 100 give 50 * exp(-1), about 18.4; a beta of 0 leaves all arcs at 50.
        const float w = 50.0f * std::exp(static_cast<float>(-bd));
        vekAddEdgeMaxflow(g, p, q, w, w);
    });
    addProbTWeights(g, regions, fg_prob, bg_prob);
    return g;
}

vekMaxflowGraph *vekMaxflowGraphWithObjmap(const vekMImage *mimg, const vekImage *objmap,
                                           const vekLabeledSet *seeds, float alpha, int beta) {
    const char *fn = "vekMaxflowGraphWithObjmap";
    requireFiniteArg(alpha, "Alpha", fn);
    requireMImage(mimg, fn);
    requireImage(objmap, fn, "Object map");
    if (objmap->n != static_cast<long>(mimg->n)) vekError("Multi-band image and object map have different size", fn);
    requireFiniteBands(mimg, fn);
    const AdjRelPtr A(unitRelation(mimg->zsize));
    Graph *g = newGridGraph(mimg, fn);
    for (unsigned long p = 0; p < mimg->n; p++) vekAddNodeMaxflow(g);
    // The first pass finds the largest band and map differences, which the second needs to scale
    // each pair.
    float D = -1.0f, O = -1.0f;
    forEachPair(A.get(), mimg, fn, [&](int p, int q) {
        const float d = vekMImageDist(mimg, p, q);
        if (d > D) D = d;
        const float o = static_cast<float>(std::abs(objmap->val[p] - objmap->val[q]));
        if (o > O) O = o;
    });
    const float fbeta = static_cast<float>(beta);
    forEachPair(A.get(), mimg, fn, [&](int p, int q) {
        const float d = vekMImageDist(mimg, p, q);
        const float o = static_cast<float>(std::abs(objmap->val[q] - objmap->val[p]));
        // A constant map (or band image) has no contrast to weigh: its ratio counts as 1.
        const float ro = O > 0 ? (O - o) / O : 1.0f;
        const float rd = D > 0 ? std::fabs(D - d) / D : 1.0f;
        // alpha is the share of the object map and the rest goes to the bands. With ro 0.8, rd
        // 0.6, alpha 0.25 and beta 2 the base is 0.2 + 0.45 = 0.65 and the capacity about 0.42.
        const float w = std::pow(ro * alpha + rd * (1.0f - alpha), fbeta);
        vekAddEdgeMaxflow(g, p, q, w, w);
    });
    addSeeds(g, seeds);
    return g;
}

// ---- Labels and drivers ----

vekImage *vekMaxflowSegment(vekMaxflowGraph *graph, const vekImage *gradient) {
    requireImage(gradient, "vekMaxflowSegment", "Gradient");
    return labelImage(graph, gradient, "vekMaxflowSegment");
}

vekImage *vekMMaxflowSegment(vekMaxflowGraph *graph, const vekMImage *mimg) {
    requireMImage(mimg, "vekMMaxflowSegment");
    return labelImage(graph, mimg, "vekMMaxflowSegment");
}

vekImage *vekGraphCut(const vekImage *gradient, const vekLabeledSet *seeds, int beta) {
    return cutAndLabel(vekMaxflowGraphFromGradient(gradient, seeds, beta), gradient, kPushRelabel);
}

vekImage *vekGraphCutFromMImage(const vekMImage *mimg, const vekLabeledSet *seeds, int beta) {
    return cutAndLabel(vekMaxflowGraphFromMImage(mimg, seeds, beta), mimg, kPushRelabel);
}

vekImage *vekGraphCutWithObjmap(const vekMImage *mimg, const vekImage *objmap, const vekLabeledSet *seeds,
                                float alpha, int beta) {
    // Checked here as well as in the builder, so that the error names the function that was
    // called.
    requireFiniteArg(alpha, "Alpha", "vekGraphCutWithObjmap");
    return cutAndLabel(vekMaxflowGraphWithObjmap(mimg, objmap, seeds, alpha, beta), mimg, kPushRelabel);
}

// The gradient serves twice, for the arc capacities and for the order in which active nodes are
// taken.
vekImage *vekOptimumPathGraphCut(const vekImage *gradient, const vekLabeledSet *seeds, int beta) {
    return cutAndLabel(vekMaxflowGraphFromGradient(gradient, seeds, beta), gradient,
                       [gradient](Graph *g) { vekOptimumPathMaxflow(g, gradient); });
}

// Meant as the beta of vekMaxflowGraphFromMImageProb. Pairs are visited from both ends, which
// doubles sum and count alike and leaves the mean unchanged. A sum of 400 over 4 visits has mean
// 100 and gives 1 / 200 = 0.005.
double vekGraphCutBeta(const vekMImage *mimg) {
    const char *fn = "vekGraphCutBeta";
    requireMImage(mimg, fn);
    requireFiniteBands(mimg, fn);
    const AdjRelPtr A(unitRelation(mimg->zsize));
    const Neighborhood nb = neighborhoodOf(A.get(), mimg, fn);
    double sum = 0.0;
    long count = 0;
    for (int p = 0; p < static_cast<int>(mimg->n); p++) {
        nb.forEach(p, [&](int q) {
            sum += vekMImageSqDist(mimg, p, q);
            count++;
        });
    }
    // Covers a constant image and one without neighbour pairs, where the division below would have
    // a zero divisor or 0 / 0.
    if (sum < 1e-7) return 0.0;
    return 1.0 / (2.0 * sum / static_cast<double>(count));
}

} // extern "C"
