/* Object/background segmentation by a minimum s-t cut.
 *
 * Every voxel is a node of a flow graph; neighbouring voxels are joined by a pair of arcs whose
 * capacity is high where the voxels are alike; object seeds hang from the source and background
 * seeds from the sink with capacities no cut can afford. The maximum flow is found by augmenting
 * paths between two search trees grown from the terminals (the Boykov-Kolmogorov scheme). After a
 * run the nodes left in the sink tree are the background (label 0); the source tree and the free
 * nodes are the object (label 1).
 *
 * The engine's visiting order is fixed (FIFO active lists, arcs in list order, orphans front first),
 * so the flow and the labels are reproducible. Everything runs on the calling thread. Errors are
 * fatal through vekError. */
#ifndef VEK_MAXFLOW_H
#define VEK_MAXFLOW_H

#include "vekDefs.h"
#include "vekImage.h"
#include "vekFImage.h"
#include "vekMImage.h"
#include "vekLabeledSet.h"
#include "vekGQueue.h"

VEK_BEGIN_DECLS

struct vekMaxflowNode;

/* One arc of a pair: arcs are stored in pairs at consecutive positions of the graph's arc array,
 * the first from i to j, the second from j to i, each the other's sister. */
typedef struct vekMaxflowArc {
    struct vekMaxflowNode *head;  /* the node the arc points to */
    struct vekMaxflowArc *next;   /* next outgoing arc of the same tail node */
    struct vekMaxflowArc *sister; /* the reverse arc */
    float r_cap;                  /* residual capacity */
} vekMaxflowArc;

/* Two reserved values of a node's parent that are not arc addresses: the node hangs directly
 * from its terminal, or it lost its parent during an augmentation and waits for adoption. */
#define VEK_MAXFLOW_TERMINAL ((vekMaxflowArc *)1)
#define VEK_MAXFLOW_ORPHAN ((vekMaxflowArc *)2)

typedef struct vekMaxflowNode {
    vekMaxflowArc *first;        /* first outgoing arc (the most recently added) */
    vekMaxflowArc *parent;       /* arc to the parent, null (free), or one of the two markers */
    struct vekMaxflowNode *next; /* next active node; null when inactive; itself when last */
    int ts;                      /* time stamp of the last confirmation of dist */
    int dist;                    /* arcs to the terminal along the tree (1 when tied to it) */
    int is_sink;                 /* 1 sink tree, 0 source tree (meaningful while parent is set) */
    float tr_cap;                /* residual terminal capacity: > 0 from the source, < 0 to the sink */
    int index;                   /* the node's own index (written by vekOptimumPathMaxflow) */
} vekMaxflowNode;

/* A cell of the orphan list. */
typedef struct vekMaxflowNodePtr {
    vekMaxflowNode *ptr;
    struct vekMaxflowNodePtr *next;
} vekMaxflowNodePtr;

typedef struct vekMaxflowGraph {
    vekMaxflowNode *nodes;          /* maxnodes nodes, zeroed at creation */
    vekMaxflowArc *arcs;            /* maxarcs arcs, zeroed at creation; never grow */
    vekMaxflowNodePtr *orphan_first; /* head of the orphan list */
    vekMaxflowNodePtr *orphan_last;  /* tail of the orphan list */
    int narcs;                      /* arcs in use (even) */
    int maxarcs;                    /* arc capacity */
    int nnodes;                     /* nodes added */
    int maxnodes;                   /* node capacity */
    int nruns;                      /* completed runs */
    int time;                       /* time stamp counter of the current run */
    vekMaxflowNode *queue_first[2]; /* heads of the two active lists (taken from 0, added to 1) */
    vekMaxflowNode *queue_last[2];  /* tails of the two active lists */
    float flow;                     /* total flow so far */
} vekMaxflowGraph;

/* ---- Graph primitives ---- */

/* A new empty graph with room for maxnodes nodes and maxarcs arcs (both arrays zeroed). The caller
 * releases it with vekDestroyMaxflowGraph. Fatal "Cannot allocate memory space". */
VEK_API vekMaxflowGraph *vekCreateMaxflowGraph(int maxnodes, int maxarcs);
/* Frees the graph (and any orphan cells left) and sets *graph to null; null is ignored. */
VEK_API void vekDestroyMaxflowGraph(vekMaxflowGraph **graph);
/* Appends node nnodes with no arcs and tr_cap 0. Fatal "Maxflow graph is full!". */
VEK_API void vekAddNodeMaxflow(vekMaxflowGraph *graph);
/* Adds the arc pair i->j (capacity cap) and j->i (rev_cap), each pushed at the head of its tail's
 * arc list. Fatal "Invalid Edge" for i == j, an index outside 0..nnodes-1 or a negative or NaN
 * capacity (an infinite one is a link no cut severs);
 * "Cannot add more arcs, need to alloc more memory" when the arc array is full. */
VEK_API void vekAddEdgeMaxflow(vekMaxflowGraph *graph, int i, int j, float cap, float rev_cap);
/* Adds terminal capacities to node i. The part of the two capacities that cancels goes to flow, the
 * rest to tr_cap (source minus sink). Fatal "Invalid Edge" for an index outside 0..nnodes-1. */
VEK_API void vekAddTWeightsMaxflow(vekMaxflowGraph *graph, int i, float cap_source, float cap_sink);
/* Runs the engine from the current residual capacities and returns the total flow; a second run
 * continues from the residual graph. */
VEK_API float vekMaxflow(vekMaxflowGraph *graph);
/* 0 when node i lies in the sink tree after a run, 1 otherwise (source tree or free). */
VEK_API int vekMaxflowNodeLabel(vekMaxflowGraph *graph, int i);

/* ---- The engine's steps (vekMaxflow calls them in order) ---- */

/* Resets the trees from the terminal capacities and activates the nodes tied to a terminal. */
VEK_API void vekMaxflowInit(vekMaxflowGraph *graph);
/* Appends node to the active list 1 unless it is already active. */
VEK_API void vekActivateMaxflowNode(vekMaxflowGraph *graph, vekMaxflowNode *node);
/* The next active node that has a parent, or null when none is left; it leaves the active state. */
VEK_API vekMaxflowNode *vekNextActivateMaxflowNode(vekMaxflowGraph *graph);
/* Makes node an orphan at the head (front) or tail (rear) of the orphan list. */
VEK_API void vekSetOrphanFrontMaxflow(vekMaxflowGraph *graph, vekMaxflowNode *node);
VEK_API void vekSetOrphanRearMaxflow(vekMaxflowGraph *graph, vekMaxflowNode *node);
/* Pushes the bottleneck flow along the path through middle_arc (source side to sink side). */
VEK_API void vekAugmentMaxflow(vekMaxflowGraph *graph, vekMaxflowArc *middle_arc);
/* Finds a new parent for an orphan of the sink or source tree, or frees it. */
VEK_API void vekProcessSinkOrphanMaxflow(vekMaxflowGraph *graph, vekMaxflowNode *node);
VEK_API void vekProcessSourceOrphanMaxflow(vekMaxflowGraph *graph, vekMaxflowNode *node);

/* ---- Builders: one node per voxel (node index = voxel index); the caller owns the graph ---- */

/* 8-neighbour (2-D) or 26-neighbour (3-D) arcs of capacity (1 - (g(p) + g(q)) / 2)^beta, g the
 * gradient divided by its maximum; object seeds (label != 0) tied to the source, background seeds to
 * the sink with FLT_MAX. A zero maximum gives capacity 1. */
VEK_API vekMaxflowGraph *vekMaxflowGraphFromGradient(const vekImage *gradient, const vekLabeledSet *seeds,
                                                     int beta);
/* 4-/6-neighbour arcs of capacity (|D - d| / D)^beta, d the band-vector distance of the pair and D
 * its largest value over the image; seeds as above. D 0 gives capacity 1. */
VEK_API vekMaxflowGraph *vekMaxflowGraphFromMImage(const vekMImage *mimg, const vekLabeledSet *seeds, int beta);
/* 4-/6-neighbour arcs of capacity 50 exp(-beta d^2), d^2 the squared band-vector distance of the
 * pair (vekMImageSqDist, the units vekGraphCutBeta gives beta in); regions 0 tied to the sink and 1
 * to the source with 450, other voxels with source -ln(bg_prob) and sink -ln(fg_prob). Fatal
 * "Multi-band image and probability images have different size", and "Beta %f is not a finite
 * number". */
VEK_API vekMaxflowGraph *vekMaxflowGraphFromMImageProb(const vekMImage *mimg, const vekImage *regions,
                                                       const vekFImage *fg_prob, const vekFImage *bg_prob,
                                                       double beta);
/* 4-/6-neighbour arcs of capacity ((O - |o(q) - o(p)|) / O alpha + |D - d| / D (1 - alpha))^beta, O the
 * largest object-map difference of a neighbour pair; seeds as above. A zero O or D makes its ratio 1.
 * An alpha that is not a finite number is refused ("Alpha %f is not a finite number"). */
VEK_API vekMaxflowGraph *vekMaxflowGraphWithObjmap(const vekMImage *mimg, const vekImage *objmap,
                                                   const vekLabeledSet *seeds, float alpha, int beta);

/* ---- Labels and drivers: new label images (1 object, 0 background), owned by the caller ---- */

VEK_API vekImage *vekMaxflowSegment(vekMaxflowGraph *graph, const vekImage *gradient);
VEK_API vekImage *vekMMaxflowSegment(vekMaxflowGraph *graph, const vekMImage *mimg);
VEK_API vekImage *vekGraphCut(const vekImage *gradient, const vekLabeledSet *seeds, int beta);
VEK_API vekImage *vekGraphCutFromMImage(const vekMImage *mimg, const vekLabeledSet *seeds, int beta);
VEK_API vekImage *vekGraphCutWithObjmap(const vekMImage *mimg, const vekImage *objmap,
                                        const vekLabeledSet *seeds, float alpha, int beta);
/* As vekGraphCut, solved by vekOptimumPathMaxflow. */
VEK_API vekImage *vekOptimumPathGraphCut(const vekImage *gradient, const vekLabeledSet *seeds, int beta);

/* ---- Queue-ordered engine ---- */

/* As vekMaxflow, with the active nodes waiting in a bucket queue ordered by the gradient (least
 * first, FIFO among equals); prints "count %d\n" with its step count. Returns the flow. */
VEK_API float vekOptimumPathMaxflow(vekMaxflowGraph *graph, const vekImage *gradient);
/* The next node removed from Q that has a parent, or null. */
VEK_API vekMaxflowNode *vekGetActiveNodeMaxflow(vekMaxflowGraph *graph, vekGQueue *Q);
/* Orphan processing that activates nodes by inserting them into *Q (which may grow). */
VEK_API void vekProcessSinkOrphanOptPathMaxflow(vekMaxflowGraph *graph, vekGQueue **Q, vekMaxflowNode *node);
VEK_API void vekProcessSourceOrphanOptPathMaxflow(vekMaxflowGraph *graph, vekGQueue **Q, vekMaxflowNode *node);

/* ---- Contrast ---- */

/* 1 / (2 mean squared band difference) over the 4-/6-neighbour pairs (each counted twice); 0 when
 * the sum is below 1e-7. */
VEK_API double vekGraphCutBeta(const vekMImage *mimg);

VEK_END_DECLS

#endif
