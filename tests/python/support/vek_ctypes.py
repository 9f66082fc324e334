"""ctypes mirrors of the records that the forest operators take, and NumPy conversions.

Shared by the pytest suite and the peer benchmarks; the layouts follow include/vekImage.h,
include/vekMatrix.h, include/vekMImage.h, include/vekAdjacency.h, include/vekSet.h,
include/vekLabeledSet.h, include/vekCompTree.h, include/vekFImage.h, include/vekTypedArrays.h,
include/vekVoxelArray.h, include/vekBoundingBox.h and include/vekMetrics.h. The topic modules (dataset_ctypes,
segmentation_ctypes, ...) take these records and helpers from here."""
import ctypes
import weakref

import numpy as np

c_int_p = ctypes.POINTER(ctypes.c_int)
c_ushort_p = ctypes.POINTER(ctypes.c_ushort)
c_float_p = ctypes.POINTER(ctypes.c_float)
c_double_p = ctypes.POINTER(ctypes.c_double)


# The domain fields that the image records share after their values: sizes, voxel sizes and the
# row and slice tables.
_DOMAIN = [
    ("xsize", ctypes.c_int),
    ("ysize", ctypes.c_int),
    ("zsize", ctypes.c_int),
    ("dx", ctypes.c_float),
    ("dy", ctypes.c_float),
    ("dz", ctypes.c_float),
    ("tby", c_int_p),
    ("tbz", c_int_p),
]


class Image(ctypes.Structure):
    _fields_ = [("val", c_int_p), ("Cb", c_ushort_p), ("Cr", c_ushort_p), ("alpha", c_ushort_p)] + _DOMAIN + [
        ("n", ctypes.c_int)]


class Matrix(ctypes.Structure):
    _fields_ = [
        ("nrows", ctypes.c_int),
        ("ncols", ctypes.c_int),
        ("n", ctypes.c_long),
        ("val", ctypes.POINTER(ctypes.c_float)),
        ("tbrow", ctypes.POINTER(ctypes.c_long)),
        ("allocated", ctypes.c_bool),
    ]


class AdjRel(ctypes.Structure):
    _fields_ = [("dx", c_int_p), ("dy", c_int_p), ("dz", c_int_p), ("dt", c_int_p), ("n", ctypes.c_int)]


class Set(ctypes.Structure):
    pass


Set._fields_ = [("elem", ctypes.c_int), ("next", ctypes.POINTER(Set))]


class LabeledSet(ctypes.Structure):
    pass


LabeledSet._fields_ = [
    ("elem", ctypes.c_int),
    ("label", ctypes.c_int),
    ("marker", ctypes.c_int),
    ("handicap", ctypes.c_int),
    ("next", ctypes.POINTER(LabeledSet)),
]

class CompTreeNode(ctypes.Structure):
    _fields_ = [
        ("level", ctypes.c_int),
        ("voxel", ctypes.c_int),
        ("parent", ctypes.c_int),
        ("children", c_int_p),
        ("nchildren", ctypes.c_int),
        ("size", ctypes.c_int),
    ]


class CompTree(ctypes.Structure):
    _fields_ = [
        ("node", ctypes.POINTER(CompTreeNode)),
        ("index", ctypes.POINTER(Image)),
        ("root", ctypes.c_int),
        ("nnodes", ctypes.c_int),
    ]


ImageP = ctypes.POINTER(Image)
MatrixP = ctypes.POINTER(Matrix)
CompTreeP = ctypes.POINTER(CompTree)
AdjRelP = ctypes.POINTER(AdjRel)
SetP = ctypes.POINTER(Set)
LabeledSetP = ctypes.POINTER(LabeledSet)


class MImage(ctypes.Structure):
    _fields_ = [("data", MatrixP), ("val", ctypes.POINTER(c_float_p))] + _DOMAIN + [
        ("n", ctypes.c_ulong), ("m", ctypes.c_ulong)]


MImageP = ctypes.POINTER(MImage)


class FImage(ctypes.Structure):
    _fields_ = [("val", c_float_p)] + _DOMAIN + [("n", ctypes.c_int)]


FImageP = ctypes.POINTER(FImage)


class IntArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", c_int_p)]


class FloatArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", c_float_p)]


class DblArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", c_double_p)]


IntArrayP = ctypes.POINTER(IntArray)
FloatArrayP = ctypes.POINTER(FloatArray)
DblArrayP = ctypes.POINTER(DblArray)


class Voxel(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("z", ctypes.c_int), ("t", ctypes.c_int)]


class BoundingBox(ctypes.Structure):
    """Passed by value: the inclusive begin and end voxels."""
    _fields_ = [("begin", Voxel), ("end", Voxel)]


class BoundingBoxArray(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(BoundingBox)), ("n", ctypes.c_long)]


BoundingBoxArrayP = ctypes.POINTER(BoundingBoxArray)


class ErrorClassification(ctypes.Structure):
    _fields_ = [("tp", ctypes.c_int), ("fp", ctypes.c_int), ("fn", ctypes.c_int), ("tn", ctypes.c_int)]


SIGNATURES = {
    "vekCreateImage": (ImageP, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekCircular": (AdjRelP, [ctypes.c_float]),
    "vekSpheric": (AdjRelP, [ctypes.c_float]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekInsertSet": (None, [ctypes.POINTER(SetP), ctypes.c_int]),
    "vekDestroySet": (None, [ctypes.POINTER(SetP)]),
    "vekInsertLabeledSet": (None, [ctypes.POINTER(LabeledSetP), ctypes.c_int, ctypes.c_int]),
    "vekInsertLabeledSetMarkerAndHandicap": (
        None,
        [ctypes.POINTER(LabeledSetP), ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int],
    ),
    "vekDestroyLabeledSet": (None, [ctypes.POINTER(LabeledSetP)]),
    "vekWatershed": (ImageP, [ImageP, AdjRelP, LabeledSetP, SetP]),
    "vekObjectBorders": (ImageP, [ImageP, AdjRelP, ctypes.c_bool, ctypes.c_bool]),
    "vekCreateImageForest": (ctypes.c_void_p, [ImageP, AdjRelP]),
    "vekDestroyImageForest": (None, [ctypes.POINTER(ctypes.c_void_p)]),
    "vekDiffWatershed": (None, [ctypes.c_void_p, LabeledSetP, SetP]),
    "vekCreateMaxTree": (CompTreeP, [ImageP]),
    "vekCreateMinTree": (CompTreeP, [ImageP]),
    "vekDestroyCompTree": (None, [ctypes.POINTER(CompTreeP)]),
    "vekCumSize": (None, [CompTreeP, ctypes.c_int]),
    "vekAreaOpen": (ImageP, [ImageP, ctypes.c_int, CompTreeP]),
    "vekAreaClose": (ImageP, [ImageP, ctypes.c_int, CompTreeP]),
    "vekFastAreaOpen": (ImageP, [ImageP, ctypes.c_int]),
    "vekFastAreaClose": (ImageP, [ImageP, ctypes.c_int]),
    "vekCreateMImage": (MImageP, [ctypes.c_int] * 4),
    "vekDestroyMImage": (None, [ctypes.POINTER(MImageP)]),
    "vekDynamicSetRootPolicy": (ImageP, [MImageP, AdjRelP, LabeledSetP, ctypes.c_int, ctypes.c_bool]),
    "vekDynTreeRoot": (ImageP, [MImageP, AdjRelP, LabeledSetP, ctypes.c_int, ctypes.c_float, ImageP, ctypes.c_float]),
    "vekDynTreeRootWithCosineDistance": (
        ImageP,
        [MImageP, AdjRelP, LabeledSetP, ctypes.c_int, ctypes.c_float, ImageP, ctypes.c_float],
    ),
    "vekDynamicSetObjectPolicy_CIARP": (ImageP, [MImageP, AdjRelP, LabeledSetP, ctypes.c_bool]),
    "vekDynamicSetRootPolicy_CIARP": (ImageP, [MImageP, AdjRelP, LabeledSetP, ctypes.c_bool]),
    "vekDynamicSetMinRootPolicy_CIARP": (ImageP, [MImageP, AdjRelP, LabeledSetP, ctypes.c_bool]),
}

# Declared only on the peer suite's own handle of the library: tests that declare these functions
# with their own record mirrors share one handle, and ctypes keeps one declaration per function.
BENCH_SIGNATURES = {
    "vekResetImageForest": (None, [ctypes.c_void_p]),
    "vekFastLabelComp": (ImageP, [ImageP, AdjRelP]),
    "vekEuclDistTrans": (ImageP, [ImageP, AdjRelP, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]),
    "vekDilate": (ImageP, [ImageP, AdjRelP, ImageP]),
    "vekSuperiorRec": (ImageP, [ImageP, ImageP, ImageP]),
    "vekInferiorRec": (ImageP, [ImageP, ImageP, ImageP]),
    "vekCloseBasins": (ImageP, [ImageP, SetP, ImageP]),
    "vekOtsu": (ctypes.c_int, [ImageP]),
    "vekQuickSort": (None, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_char]),
    # printf-style paths: only the format is declared, the path follows as bytes
    "vekReadImagePNG": (ImageP, [ctypes.c_char_p]),
    "vekReadImageJPEG": (ImageP, [ctypes.c_char_p]),
    "vekReadImageNIfTI": (ImageP, [ctypes.c_char_p]),
    "vekWriteImagePNG": (None, [ImageP, ctypes.c_char_p]),
}


def bind(lib, signatures=SIGNATURES):
    """Declares the signatures used here (or the given ones) on the loaded library and returns it."""
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def library(path, signatures):
    """A handle of its own on the shared object at `path`, with the given declarations: a topic
    module's mirrors then never clash with another test's declarations of the same functions."""
    return bind(ctypes.CDLL(path), signatures)


def image_from_array(lib, arr):
    """A new vekImage holding a 2-D (y, x) or 3-D (z, y, x) integer array."""
    arr = np.ascontiguousarray(arr, dtype=np.int32)
    zs, ys, xs = (1,) + arr.shape if arr.ndim == 2 else arr.shape
    img = lib.vekCreateImage(xs, ys, zs)
    ctypes.memmove(img.contents.val, arr.ctypes.data, arr.nbytes)
    return img


def mimage_from_array(lib, features):
    """A new vekMImage holding a (y, x, bands) or (z, y, x, bands) float array."""
    arr = np.ascontiguousarray(features, dtype=np.float32)
    zs, ys, xs, m = (1,) + arr.shape if arr.ndim == 3 else arr.shape
    M = lib.vekCreateMImage(xs, ys, zs, m)
    ctypes.memmove(M.contents.data.contents.val, arr.ctypes.data, arr.nbytes)
    return M


def color_image(lib, y, cb, cr):
    """A new 8-bit colour vekImage (vekCreateColorImage) of the (y, x) planes Y, Cb and Cr."""
    ys, xs = np.shape(y)
    img = lib.vekCreateColorImage(xs, ys, 1, 8)
    for dst, src, ctype in ((img.contents.val, y, np.int32), (img.contents.Cb, cb, np.uint16),
                            (img.contents.Cr, cr, np.uint16)):
        arr = np.ascontiguousarray(src, dtype=ctype).ravel()
        ctypes.memmove(dst, arr.ctypes.data, arr.nbytes)
    return img


def array_from_image(img, shape):
    """A copy of the image's values with the given NumPy shape (any record with `val` and `n`:
    images, float images, typed arrays)."""
    n = img.contents.n
    return np.ctypeslib.as_array(img.contents.val, shape=(n,)).copy().reshape(shape)


def values_of(arr):
    """A copy of the values of a record with `val` and `n` (a typed or saliency array)."""
    return np.ctypeslib.as_array(arr.contents.val, shape=(arr.contents.n,)).copy()


def take(destroy, record, values):
    """values(record), after which the record is released with `destroy`."""
    out = values(record)
    destroy(ctypes.byref(record))
    return out


def destroy_image(lib, img):
    lib.vekDestroyImage(ctypes.byref(img))


def array_owning_image(lib, img, shape):
    """The image's values as an array of the given shape, without a copy: the array takes the image
    over, and the image is destroyed once the array and every view of it are gone."""
    n = img.contents.n
    values = (ctypes.c_int32 * n).from_address(ctypes.cast(img.contents.val, ctypes.c_void_p).value)
    weakref.finalize(values, destroy_image, lib, img)
    return np.frombuffer(values, dtype=np.int32).reshape(shape)


def relation_offsets(A):
    """The displacements of a relation, in stored order, as (dx, dy, dz) tuples."""
    a = A.contents
    return [(a.dx[i], a.dy[i], a.dz[i]) for i in range(a.n)]


def made_relation_offsets(lib, make, radius):
    """The displacements of the relation `make`(radius) (vekCircular, vekSpheric), in stored order;
    the relation is released."""
    return take(lib.vekDestroyAdjRel, getattr(lib, make)(radius), relation_offsets)


def set_elements(S, field="elem"):
    """A field of every node of a linked set (vekSet, vekLabeledSet, ...), from the head."""
    out = []
    while S:
        out.append(getattr(S.contents, field))
        S = S.contents.next
    return out


def labeled_set(lib, seeds):
    """A vekLabeledSet whose list order is that of `seeds`, a sequence of (elem, label)."""
    S = LabeledSetP()
    for elem, label in reversed(list(seeds)):
        lib.vekInsertLabeledSet(ctypes.byref(S), int(elem), int(label))
    return S


def int_set(lib, elems):
    """A vekSet whose list order is that of `elems` (release it with vekDestroySet)."""
    S = SetP()
    for e in reversed(list(elems)):
        lib.vekInsertSet(ctypes.byref(S), int(e))
    return S


class Owned:
    """Records a test made through ctypes, released together at close(), the last made first."""

    def __init__(self, lib):
        self.lib, self.made = lib, []

    def keep(self, record, destroy):
        self.made.append((record, destroy))
        return record

    def close(self):
        for record, destroy in reversed(self.made):
            destroy(ctypes.byref(record))
        self.made = []


class OwnedResults(Owned):
    """Keeps the images, multiband images and data sets that the library returns."""

    def image(self, img):
        return self.keep(img, self.lib.vekDestroyImage)

    def mimage(self, M):
        return self.keep(M, self.lib.vekDestroyMImage)

    def dataset(self, Z):
        return self.keep(Z, self.lib.vekDestroyDataSet)


class Records(Owned):
    """Library records made from arrays or returned by calls, destroyed together at close(), the
    last made first."""

    def image(self, arr):
        """A new vekImage of a 2-D (y, x) or 3-D (z, y, x) integer array."""
        return self.keep(image_from_array(self.lib, arr), self.lib.vekDestroyImage)

    def mimage(self, arr):
        """A new vekMImage of a (y, x, bands) or (z, y, x, bands) float array."""
        return self.keep(mimage_from_array(self.lib, arr), self.lib.vekDestroyMImage)

    def seeds(self, pairs):
        """A vekLabeledSet listing the (elem, label) pairs in the given order."""
        return self.keep(labeled_set(self.lib, pairs), self.lib.vekDestroyLabeledSet)
