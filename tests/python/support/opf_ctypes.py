"""ctypes mirrors of the complete graph and the spanning tree (include/vekClassification.h,
include/vekMST.h), the declarations of their functions, and helpers to read them and to install a
distance table. Shared by the tests and the peer benchmarks."""
import contextlib
import ctypes

import numpy as np

import vek_ctypes
from dataset_ctypes import DataSetP, TableP
from vek_ctypes import Set, SetP, c_float_p, c_int_p, set_elements


class CplNode(ctypes.Structure):
    _fields_ = [("pred", ctypes.c_int), ("sample", ctypes.c_int), ("pathLength", ctypes.c_int)]


class CplGraph(ctypes.Structure):
    _fields_ = [
        ("node", ctypes.POINTER(CplNode)),
        ("pathval", c_float_p),
        ("ordered_nodes", c_int_p),
        ("nnodes", ctypes.c_int),
        ("Q", ctypes.c_void_p),
        ("Z", DataSetP),
    ]


class MSTNode(ctypes.Structure):
    _fields_ = [("sample", ctypes.c_int), ("adj", SetP), ("heaviestAdj", ctypes.c_int), ("color", ctypes.c_char)]


class MST(ctypes.Structure):
    _fields_ = [
        ("node", ctypes.POINTER(MSTNode)),
        ("nnodes", ctypes.c_int),
        ("maxarcw", ctypes.c_float),
        ("minarcw", ctypes.c_float),
        ("Z", DataSetP),
    ]


GraphP = ctypes.POINTER(CplGraph)
MSTP = ctypes.POINTER(MST)

SIGNATURES = {
    "vekCreateCplGraph": (GraphP, [DataSetP]),
    "vekDestroyCplGraph": (None, [ctypes.POINTER(GraphP)]),
    "vekPrototypesByMST": (SetP, [GraphP]),
    "vekSupTrain": (None, [GraphP]),
    "vekBipartitePrototypes": (SetP, [GraphP, ctypes.c_int]),
    "vekSupTrain2": (None, [GraphP]),
    "vekFindMinimumCostAndClassifySample": (ctypes.c_float, [GraphP, DataSetP, ctypes.c_int]),
    "vekClassify": (ctypes.c_int, [GraphP, DataSetP]),
    "vekClassifyWithCertaintyValues": (ctypes.c_int, [GraphP, DataSetP]),
    "vekFindMinimumCostFromAnotherClass": (ctypes.c_float, [GraphP, DataSetP, ctypes.c_int]),
    "vekClassifyByKNN": (ctypes.c_int, [DataSetP, DataSetP, ctypes.c_int]),
    "vekCreateMST": (MSTP, [DataSetP]),
    "vekCreateMSTFromSet": (MSTP, [DataSetP, SetP]),
    "vekDestroyMST": (None, [ctypes.POINTER(MSTP)]),
    "vekNormalizeSampleWeightMST": (None, [MSTP]),
    "vekSortNodesByWeightMST": (None, [MSTP, ctypes.c_int]),
    "vekSelectSamplesForUserLabelingMST": (SetP, [MSTP, ctypes.c_int]),
    "vekSetNodeColors": (None, [MSTP, SetP, ctypes.c_char]),
    "vekSelectSupTrainSamplesByMST": (ctypes.c_int, [DataSetP, ctypes.c_float]),
    "vekWriteCplGraph": (None, [GraphP, ctypes.c_char_p]),
    "vekReadCplGraph": (GraphP, [ctypes.c_char_p]),
    "vekSupLearn": (GraphP, [DataSetP]),
    "vekGetKFoldCrossValidationMeanOPFAccuracy": (ctypes.c_float, [DataSetP, ctypes.c_int]),
    "vekSemiSupTrain": (GraphP, [DataSetP]),
    "vekGetMSTBoundarySamples": (SetP, [GraphP, MSTP, ctypes.c_int]),
    "vekGetRootDistanceBasedSamples": (SetP, [GraphP, DataSetP, ctypes.POINTER(c_int_p), c_int_p, ctypes.c_ubyte,
                                               ctypes.c_int, ctypes.c_int]),
    "vekBorderClassify": (None, [GraphP, DataSetP, ctypes.c_int]),
}


def bind(lib):
    return vek_ctypes.bind(lib, SIGNATURES)


@contextlib.contextmanager
def installed(lib, table):
    """The table installed as vekDist for the duration of the block."""
    slot = ctypes.c_void_p.in_dll(lib, "vekDist")
    slot.value = ctypes.cast(table, ctypes.c_void_p).value
    try:
        yield
    finally:
        slot.value = None


set_list = set_elements  # the elements of a vekSet from the head


def graph_state(G):
    """pred, sample, pathLength, pathval and ordered_nodes of a complete graph, as arrays."""
    g = G.contents
    n = g.nnodes
    nodes = [g.node[i] for i in range(n)]
    return {
        "pred": np.array([v.pred for v in nodes]),
        "sample": np.array([v.sample for v in nodes]),
        "pathLength": np.array([v.pathLength for v in nodes]),
        "pathval": np.ctypeslib.as_array(g.pathval, shape=(n,)).copy(),
        "ordered": np.ctypeslib.as_array(g.ordered_nodes, shape=(n,)).copy(),
    }


def tree_state(T):
    """Per node its sample, adjacency list (head first), heaviestAdj and colour."""
    t = T.contents
    return [(t.node[i].sample, set_list(t.node[i].adj), t.node[i].heaviestAdj, t.node[i].color)
            for i in range(t.nnodes)]


def table_from_array(lib, D):
    """A new vekDistanceTable holding a 2-D float32 array."""
    D = np.ascontiguousarray(D, dtype=np.float32)
    T = lib.vekCreateDistanceTable(D.shape[0], D.shape[1])
    for r in range(D.shape[0]):
        ctypes.memmove(T.contents.distance_table[r], D[r].ctypes.data, D[r].nbytes)
    return T


__all__ = ["CplGraph", "CplNode", "GraphP", "MST", "MSTNode", "MSTP", "Set", "SetP", "TableP", "bind",
           "graph_state", "installed", "set_list", "table_from_array", "tree_state"]
