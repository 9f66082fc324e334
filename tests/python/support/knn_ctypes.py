"""ctypes mirrors of the kNN graph (include/vekClustering.h) and the declarations of its functions
and of the one-class classifier, with a reader of a graph's state. Shared by the tests and the
peer benchmarks."""
import ctypes

import numpy as np

import vek_ctypes
from dataset_ctypes import DataSetP
from opf_ctypes import MSTP
from vek_ctypes import ImageP, SetP, c_float_p, c_int_p, set_elements


class AdjSet(ctypes.Structure):
    pass


AdjSet._fields_ = [("node", ctypes.c_int), ("arcw", ctypes.c_float), ("next", ctypes.POINTER(AdjSet))]


class KnnNode(ctypes.Structure):
    _fields_ = [
        ("maxarcw", ctypes.c_float),
        ("root", ctypes.c_int),
        ("sample", ctypes.c_int),
        ("pred", ctypes.c_int),
        ("predWeight", ctypes.c_float),
        ("adj", ctypes.POINTER(AdjSet)),
        ("adjplat", SetP),
    ]


class KnnGraph(ctypes.Structure):
    _fields_ = [
        ("node", ctypes.POINTER(KnnNode)),
        ("pathval", c_float_p),
        ("ordered_nodes", c_int_p),
        ("nnodes", ctypes.c_int),
        ("maxarcw", c_float_p),
        ("kmax", ctypes.c_int),
        ("k", ctypes.c_int),
        ("Q", ctypes.c_void_p),
        ("Z", DataSetP),
    ]


KnnGraphP = ctypes.POINTER(KnnGraph)
CutFun = ctypes.CFUNCTYPE(ctypes.c_float, KnnGraphP)
_i, _f = ctypes.c_int, ctypes.c_float

SIGNATURES = {
    "vekCreateKnnGraph": (KnnGraphP, [DataSetP, _i]),
    "vekCreateKnnGraphInt1D": (KnnGraphP, [DataSetP, _i]),
    "vekMSTtoKnnGraph": (KnnGraphP, [MSTP, _i]),
    "vekDestroyKnnGraph": (None, [ctypes.POINTER(KnnGraphP)]),
    "vekPDFByRange": (None, [KnnGraphP]),
    "vekUnsupOPF": (_i, [KnnGraphP]),
    "vekUnsupOPFRootMap": (_i, [KnnGraphP]),
    "vekRootNode": (_i, [KnnGraphP, _i]),
    "vekNormalizedCut": (_f, [KnnGraphP]),
    "vekBestkByKnnGraphCut": (_i, [KnnGraphP, ctypes.c_void_p]),
    "vekFastBestKByKnnGraphCut": (_i, [KnnGraphP, ctypes.c_void_p]),
    "vekBestkByKnnGraphCutMSPS": (_i, [KnnGraphP, ctypes.c_void_p]),
    "vekUnsupTrain": (_i, [KnnGraphP, ctypes.c_void_p]),
    "vekFastUnsupTrain": (_i, [KnnGraphP, ctypes.c_void_p]),
    "vekUnsupTrainRootMap": (_i, [KnnGraphP, ctypes.c_void_p, ctypes.c_bool]),
    "vekUnsupClassify": (_i, [KnnGraphP, DataSetP]),
    "vekSupOPFKnnClassify": (_i, [KnnGraphP, DataSetP]),
    "vekUnsupClassifyDataSetLessOutliers": (_i, [KnnGraphP, DataSetP]),
    "vekSemiSupClassify": (_i, [KnnGraphP, DataSetP]),
    "vekClassifyByOneClassOPF": (None, [DataSetP, KnnGraphP, _f]),
    "vekImageToDataSet": (DataSetP, [ImageP]),
    "vekCreateImage": (ImageP, [_i, _i, _i]),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
}


def bind(lib):
    return vek_ctypes.bind(lib, SIGNATURES)


def cut_pointer(lib):
    """The address of vekNormalizedCut, as the searches take it."""
    return ctypes.cast(lib.vekNormalizedCut, ctypes.c_void_p).value


def arcs(node):
    """The (node, weight) pairs of a node's arc list from the head."""
    out, p = [], node.adj
    while p:
        out.append((p.contents.node, p.contents.arcw))
        p = p.contents.next
    return out


def plateau(node):
    return set_elements(node.adjplat)


def graph_state(G):
    """Per node its arcs, radius, root, sample, pred, predWeight and plateau list, and the graph's
    arrays."""
    g = G.contents
    n = g.nnodes
    nodes = [g.node[i] for i in range(n)]
    return {
        "adj": [[a for a, _ in arcs(v)] for v in nodes],
        "w": [[w for _, w in arcs(v)] for v in nodes],
        "radius": np.array([v.maxarcw for v in nodes], np.float32),
        "root": np.array([v.root for v in nodes]),
        "sample": np.array([v.sample for v in nodes]),
        "pred": np.array([v.pred for v in nodes]),
        "predWeight": np.array([v.predWeight for v in nodes], np.float32),
        "plat": [plateau(v) for v in nodes],
        "pathval": np.ctypeslib.as_array(g.pathval, shape=(n,)).copy(),
        "ordered": np.ctypeslib.as_array(g.ordered_nodes, shape=(n,)).copy(),
        "maxarcw": np.ctypeslib.as_array(g.maxarcw, shape=(g.kmax + 1,)).copy(),
        "kmax": g.kmax,
        "k": g.k,
    }


def destroy(lib, G):
    lib.vekDestroyKnnGraph(ctypes.byref(G))


__all__ = ["AdjSet", "CutFun", "KnnGraph", "KnnGraphP", "KnnNode", "arcs", "bind", "cut_pointer", "destroy",
           "graph_state", "plateau"]
