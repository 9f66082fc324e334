"""ctypes mirrors of the recursive-ISF records (include/vekRISF.h) and the declarations of its
functions, for the tests that read the forest's annotation and call the entries the module does not
wrap (samplers, removals)."""
import ctypes

import numpy as np

from vek_ctypes import AdjRelP, ImageP, MatrixP, SetP, c_double_p, c_int_p


class Annotation(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("nLabels", ctypes.c_int), ("label", c_int_p), ("marker", c_int_p),
                ("root", c_int_p), ("pred", c_int_p), ("pvalue", c_double_p)]


DistFun = ctypes.CFUNCTYPE(ctypes.c_float, ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float),
                           ctypes.POINTER(ctypes.c_float), ctypes.c_int)


class SuperpixelIGraph(ctypes.Structure):
    _fields_ = [("nNodes", ctypes.c_int), ("nodeAdj", ctypes.POINTER(SetP)), ("feats", MatrixP),
                ("seedFeats", MatrixP), ("distFun", ctypes.c_void_p), ("distAlpha", ctypes.POINTER(ctypes.c_float)),
                ("pos", MatrixP), ("seedPos", MatrixP), ("alpha", ctypes.c_float), ("beta", ctypes.c_float),
                ("refImg", ImageP), ("spSize", ctypes.POINTER(ctypes.c_longlong)),
                ("ann", ctypes.POINTER(Annotation)), ("A", AdjRelP), ("type", ctypes.c_char)]


class ISFOptions(ctypes.Structure):
    _fields_ = [("nSuperpixels", ctypes.c_int), ("nIters", ctypes.c_int), ("nSmoothIters", ctypes.c_int),
                ("smallSpThreshold", ctypes.c_float), ("sampling", ctypes.c_int), ("pathCost", ctypes.c_int),
                ("seedRecomp", ctypes.c_int)]


GraphP = ctypes.POINTER(SuperpixelIGraph)
OptionsP = ctypes.POINTER(ISFOptions)
_i, _f, _d, _b = ctypes.c_int, ctypes.c_float, ctypes.c_double, ctypes.c_bool

SIGNATURES = {
    "vekCreateMatrix": (MatrixP, [_i, _i]),
    "vekDestroyMatrix": (None, [ctypes.POINTER(MatrixP)]),
    "vekRandomSeed": (None, [ctypes.c_uint]),
    "vekInitSuperpixelIGraph": (GraphP, [ImageP]),
    "vekDestroySuperpixelIGraph": (None, [ctypes.POINTER(GraphP)]),
    "vekSetSuperpixelIGraphImplicitAdjacency": (None, [GraphP, AdjRelP]),
    "vekSetSuperpixelIGraphExplicitRAG": (None, [GraphP, AdjRelP]),
    "vekSetSuperpixelIGraphFeatures": (None, [GraphP, MatrixP, ctypes.c_void_p, _f, _f]),
    "vekInitISFOptions": (OptionsP, [_i, _i, _i, _f, _i, _i, _i]),
    "vekDestroyISFOptions": (None, [ctypes.POINTER(OptionsP)]),
    "vekSuperpixelSegmentationByRISF": (ImageP, [GraphP, OptionsP, ImageP]),
    "vekSuperpixelSegmentationByRISFwithoutDVEK": (ImageP, [GraphP, OptionsP, ImageP]),
    "vekRISFSampling": (SetP, [GraphP, OptionsP, ImageP]),
    "vekRISFGridSampling": (SetP, [GraphP, ImageP, _i]),
    "vekRISFHexGridSampling": (SetP, [GraphP, _i]),
    "vekRISFRandomSampling": (SetP, [GraphP, _i]),
    "vekRISFGeodesicSampling": (SetP, [GraphP, ImageP, _i]),
    "vekRISFRemoveDuplicateSeeds": (None, [ctypes.POINTER(SetP), _i]),
    "vekComputeSuperpixelFeaturesByColorSpaceMean": (MatrixP, [ImageP, ImageP, _i]),
}


def set_list(S):
    out, node = [], S
    while node:
        out.append(node.contents.elem)
        node = node.contents.next
    return out


def matrix_from_array(lib, a):
    a = np.ascontiguousarray(a, np.float32)
    M = lib.vekCreateMatrix(a.shape[1], a.shape[0])
    ctypes.memmove(M.contents.val, a.ctypes.data, a.nbytes)
    return M


def matrix_array(M):
    m = M.contents
    return np.ctypeslib.as_array(m.val, shape=(m.nrows * m.ncols,)).copy().reshape(m.nrows, m.ncols)


def annotation(g):
    """The annotation's maps as arrays (copies)."""
    a = g.contents.ann.contents
    n = a.n
    return {name: np.ctypeslib.as_array(getattr(a, name), shape=(n,)).copy()
            for name in ("label", "root", "pred", "pvalue")} | {"nLabels": a.nLabels}


def neighbour_sets(g):
    n = g.contents.nNodes
    return [set_list(g.contents.nodeAdj[i]) for i in range(n)]
