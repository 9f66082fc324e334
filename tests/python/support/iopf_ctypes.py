"""ctypes mirrors of the iterative-OPF records (include/vekIterativeOPF.h) and the declarations of
its functions, on a handle of the library of its own (other tests declare some of the same
functions with their own mirrors)."""
import ctypes

import numpy as np

import vek_ctypes
from dataset_ctypes import DataSetP
from knn_ctypes import AdjSet
from vek_ctypes import AdjRelP, ImageP, IntArray, IntArrayP, MImageP, SetP, c_float_p, c_int_p


class GraphNode(ctypes.Structure):
    _fields_ = [
        ("maxarcw", ctypes.c_float),
        ("root", ctypes.c_int),
        ("sample", ctypes.c_int),
        ("adj", ctypes.POINTER(AdjSet)),
        ("adjplat", SetP),
        ("pred", ctypes.c_int),
    ]


class CenterHist(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("centers", ctypes.POINTER(c_int_p))]


class Graph(ctypes.Structure):
    _fields_ = [
        ("is_complete", ctypes.c_char),
        ("node", ctypes.POINTER(GraphNode)),
        ("pathval", c_float_p),
        ("ordered_nodes", c_int_p),
        ("nnodes", ctypes.c_int),
        ("Q", ctypes.c_void_p),
        ("Z", DataSetP),
        ("centers", c_int_p),
        ("center_hist", ctypes.POINTER(CenterHist)),
    ]


class MSTEdge(ctypes.Structure):
    _fields_ = [("u", ctypes.c_int), ("v", ctypes.c_int), ("spare", ctypes.c_int)]


class MSTEdges(ctypes.Structure):
    _fields_ = [("edge", ctypes.POINTER(MSTEdge)), ("n", ctypes.c_int), ("weight", c_float_p), ("index", c_int_p)]


GraphP = ctypes.POINTER(Graph)
MSTEdgesP = ctypes.POINTER(MSTEdges)
_i, _f, _b, _p = ctypes.c_int, ctypes.c_float, ctypes.c_bool, ctypes.c_void_p

SIGNATURES = {
    "vekCreateDataSet": (DataSetP, [_i, _i]),
    "vekDestroyDataSet": (None, [ctypes.POINTER(DataSetP)]),
    "vekCreateGraph": (GraphP, [DataSetP]),
    "vekDestroyGraph": (None, [ctypes.POINTER(GraphP)]),
    "vekInsertAdjSet": (None, [ctypes.POINTER(ctypes.POINTER(AdjSet)), _i, _f]),
    "vekIteratedWatersheds": (None, [GraphP, _i, _i, _i, _i, _b]),
    "vekIterativeOPF": (None, [GraphP, _i, _i, _i, _i]),
    "vekEuclideanDistance": (_f, [c_float_p, c_float_p, _i]),
    "vekSquaredEuclideanDistance": (_f, [c_float_p, c_float_p, _i]),
    "vekCreateMImage": (MImageP, [_i] * 4),
    "vekDestroyMImage": (None, [ctypes.POINTER(MImageP)]),
    "vekCircular": (AdjRelP, [_f]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekCreateImage": (ImageP, [_i, _i, _i]),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekRandomSeed": (None, [ctypes.c_uint]),
    "vekSuperpixelSegmentationByIDT": (_p, [MImageP, ImageP, AdjRelP, _i, _i]),
    "vekDestroyIGraph": (None, [ctypes.POINTER(_p)]),
    "vekIGraphLabel": (ImageP, [_p]),
    "vekIGraphRoot": (ImageP, [_p]),
}


SIGNATURES.update({
    "vekGetOrderedMSTEdges": (MSTEdgesP, [DataSetP, _i]),
    "vekDestroyMSTEdges": (None, [ctypes.POINTER(MSTEdgesP)]),
    "vekCreateConnectedKnnGraph": (GraphP, [DataSetP, _i, _b, _i]),
    "vekCheckGraphSymmetry": (_i, [GraphP]),
    "vekLabelConnectedComponents": (_i, [GraphP]),
    "vekKernelTrick": (DataSetP, [DataSetP, _i, _i, c_int_p]),
    "vekSelectInitialCenters": (c_int_p, [DataSetP, _i, _i]),
    "vekSelectInitialCentersPercGraph": (c_int_p, [GraphP, _i, _i, _b, _f]),
    "vekUpdateOptimumPathCost": (None, [GraphP, IntArrayP, c_int_p, c_float_p]),
    "vekUpdateOptimumPathCostKMeans": (None, [GraphP, IntArrayP, ctypes.POINTER(c_float_p),
                                              ctypes.POINTER(c_float_p), c_float_p]),
    "vekCreateIntArray": (IntArrayP, [ctypes.c_long]),
    "vekDestroyIntArray": (None, [ctypes.POINTER(IntArrayP)]),
})


def bind(lib):
    return vek_ctypes.bind(lib, SIGNATURES)


def set_centers(lib, G, centers):
    """Hands the graph a malloc'ed copy of the centres (the graph frees them)."""
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    p = libc.malloc(4 * max(len(centers), 1))
    arr = (ctypes.c_int * len(centers)).from_address(p)
    arr[:] = [int(c) for c in centers]
    G.contents.centers = ctypes.cast(p, c_int_p)


def graph_state(G, k):
    g = G.contents
    n = g.nnodes
    hist = g.center_hist.contents if g.center_hist else None
    return {
        "pathval": np.ctypeslib.as_array(g.pathval, shape=(n,)).copy(),
        "pred": np.array([g.node[i].pred for i in range(n)]),
        "root": np.array([g.node[i].root for i in range(n)]),
        "sample": np.array([g.node[i].sample for i in range(n)]),
        "centers": [g.centers[i] for i in range(k)] if g.centers else None,
        "hist": [[hist.centers[j][i] for i in range(k)] for j in range(hist.n)] if hist else None,
    }


__all__ = ["CenterHist", "Graph", "GraphNode", "GraphP", "IntArray", "IntArrayP", "MSTEdge", "MSTEdges", "MSTEdgesP", "bind", "graph_state",
           "set_centers"]
