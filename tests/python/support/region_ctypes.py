"""ctypes access to the region graphs, superpixel classifications and region hierarchies, on a
handle of the shared object of its own (its declarations cannot clash with other tests' mirrors of
the same records).

Shared by tests/python/forest/test_region.py and the peer benchmark rows; the layouts follow
include/vekRegion.h (the field orders are fixed), the data-set records come from dataset_ctypes."""
import ctypes

import numpy as np

import dataset_ctypes as dc
import vek_ctypes
from vek_ctypes import AdjRelP, ImageP, LabeledSetP, MImageP, SetP, c_float_p, c_int_p, set_elements


class RegionGraphNode(ctypes.Structure):
    _fields_ = [("node_type", ctypes.c_int), ("adjacent", SetP)]


class FHeap(ctypes.Structure):
    _fields_ = [("value", c_float_p), ("color", ctypes.c_char_p), ("node", c_int_p), ("pos", c_int_p),
                ("last", ctypes.c_int), ("n", ctypes.c_int), ("removal_policy", ctypes.c_char)]


class RegionGraph(ctypes.Structure):
    _fields_ = [
        ("node", ctypes.POINTER(RegionGraphNode)),
        ("Z", dc.DataSetP),
        ("nnodes", ctypes.c_int),
        ("root", c_int_p),
        ("pred", c_int_p),
        ("pathval", c_float_p),
        ("Q", ctypes.POINTER(FHeap)),
    ]


class RegionHierarchyNode(ctypes.Structure):
    pass


RegionHierarchyNode._fields_ = [
    ("left", ctypes.POINTER(RegionHierarchyNode)),
    ("right", ctypes.POINTER(RegionHierarchyNode)),
    ("merge_step", ctypes.c_int),
    ("region", ctypes.c_int),
    ("id", ctypes.c_int),
]


class RegionHierarchy(ctypes.Structure):
    _fields_ = [
        ("root", ctypes.POINTER(RegionHierarchyNode)),
        ("nleaves", ctypes.c_int),
        ("pixels", ctypes.POINTER(SetP)),
        ("label_image", ImageP),
    ]


RegionGraphP = ctypes.POINTER(RegionGraph)
HierarchyP = ctypes.POINTER(RegionHierarchy)
NodeP = ctypes.POINTER(RegionHierarchyNode)
_i, _f, _b = ctypes.c_int, ctypes.c_float, ctypes.c_bool

SIGNATURES = {
    "vekCreateImage": (ImageP, [_i, _i, _i]),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekCopyImage": (ImageP, [ImageP]),
    "vekCircular": (AdjRelP, [_f]),
    "vekSpheric": (AdjRelP, [_f]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekInsertLabeledSet": (None, [ctypes.POINTER(LabeledSetP), _i, _i]),
    "vekDestroyLabeledSet": (None, [ctypes.POINTER(LabeledSetP)]),
    "vekCreateDataSet": (dc.DataSetP, [_i, _i]),
    "vekDestroyDataSet": (None, [ctypes.POINTER(dc.DataSetP)]),
    "vekCreateMImage": (MImageP, [_i, _i, _i, _i]),
    "vekDestroyMImage": (None, [ctypes.POINTER(MImageP)]),
    "vekRegionGraphFromLabelImage": (RegionGraphP, [ImageP, dc.DataSetP, AdjRelP]),
    "vekDestroyRegionGraph": (None, [ctypes.POINTER(RegionGraphP)]),
    "vekSetRegionGraphNodeTypeForBorderSuperpixelsInTiles": (None, [RegionGraphP, ImageP, ImageP, AdjRelP]),
    "vekSuperpixelClassification": (None, [RegionGraphP, ImageP, LabeledSetP]),
    "vekDiffSuperpixelClassification": (None, [RegionGraphP, ImageP, LabeledSetP]),
    "vekFastSuperpixelClassification": (None, [RegionGraphP, ImageP, LabeledSetP]),
    "vekSuperpixelClassificationGeodesic": (None, [RegionGraphP, ImageP, LabeledSetP, _f]),
    "vekSuperpixelLabelImageFromDataset": (ImageP, [ImageP, dc.DataSetP]),
    "vekGeodesicCenters": (LabeledSetP, [ImageP]),
    "vekGeometricCenters": (LabeledSetP, [ImageP]),
    "vekCreateRegionHierarchy": (HierarchyP, [dc.DataSetP, AdjRelP, ctypes.c_void_p]),
    "vekDestroyRegionHierarchy": (None, [ctypes.POINTER(HierarchyP)]),
    "vekFlattenRegionHierarchy": (ImageP, [HierarchyP, _i]),
    "vekMergeLabColorMeanStdAndSizeFeatures": (c_float_p, [c_float_p, c_float_p, c_float_p, _i]),
    "vekGetStdevFromTwoSamples": (_f, [_f] * 6),
}


def library(path):
    """A handle of its own on the shared object at `path`, with the declarations above."""
    return vek_ctypes.library(path, SIGNATURES)


def merge_function(lib, name="vekMergeLabColorMeanStdAndSizeFeatures"):
    """The address of one of the library's merge functions, to pass as a vekRegionMergeFun."""
    return ctypes.cast(getattr(lib, name), ctypes.c_void_p)


class Records(vek_ctypes.Records):
    """Makes the library's records from NumPy arrays and releases them all at close()."""

    def adjacency(self, radius=1.0, volume=False):
        A = (self.lib.vekSpheric if volume else self.lib.vekCircular)(radius)
        return self.keep(A, self.lib.vekDestroyAdjRel)

    def dataset(self, features, label_image=None, alpha=None):
        """A data set whose sample i holds row i of features; label_image (an int array) becomes
        its reference data (the data set owns a copy)."""
        Z = dc.dataset_from_array(self.lib, features)
        if alpha is not None:
            for j, a in enumerate(alpha):
                Z.contents.alpha[j] = float(a)
        if label_image is not None:
            ref = self.lib.vekCopyImage(self.image(label_image))
            Z.contents.ref_data_type = 1  # VEK_REF_DATA_IMAGE
            Z.contents.ref_data = ctypes.cast(ref, ctypes.c_void_p)
        return self.keep(Z, self.lib.vekDestroyDataSet)

    def graph(self, label_image, Z, A):
        return self.keep(self.lib.vekRegionGraphFromLabelImage(label_image, Z, A), self.lib.vekDestroyRegionGraph)

    def hierarchy(self, Z, A, merge):
        return self.keep(self.lib.vekCreateRegionHierarchy(Z, A, merge), self.lib.vekDestroyRegionHierarchy)

    def owned_image(self, img):
        return self.keep(img, self.lib.vekDestroyImage)

    def owned_seeds(self, S):
        return self.keep(S, self.lib.vekDestroyLabeledSet)


def image_array(img, shape):
    """A copy of an image's values in the given NumPy shape."""
    n = int(np.prod(shape))
    return np.ctypeslib.as_array(img.contents.val, shape=(n,)).reshape(shape).copy()


def graph_arcs(g):
    """The arcs of a region graph as a set of (a, b) region-index pairs, and the lists in order."""
    arcs, lists = set(), []
    for a in range(g.contents.nnodes):
        row = set_elements(g.contents.node[a].adjacent)
        lists.append(row)
        arcs.update((a, b) for b in row)
    return arcs, lists


def entries(S):
    """The (elem, label) pairs of a labelled set, in list order."""
    return list(zip(set_elements(S), set_elements(S, "label")))


def samples(Z):
    """Labels and weights of the samples."""
    view = dc.samples_view(Z)
    return view["label"].copy(), view["weight"].copy()
