"""ctypes access to the segmentation and similarity measures, on a handle of the shared object of
its own (its declarations cannot clash with other tests' mirrors of the same records).

Shared by tests/python/test_segmentation_measures.py, tests/python/test_similarity.py and the
peer benchmark rows; the layouts follow include/vekImage.h, include/vekFImage.h,
include/vekTypedArrays.h, include/vekMetrics.h and include/vekBoundingBox.h."""
import ctypes

import numpy as np

from vek_ctypes import AdjRelP, Image, ImageP, SetP

c_float_p = ctypes.POINTER(ctypes.c_float)
c_int_p = ctypes.POINTER(ctypes.c_int)


class FImage(ctypes.Structure):
    _fields_ = [
        ("val", c_float_p),
        ("xsize", ctypes.c_int),
        ("ysize", ctypes.c_int),
        ("zsize", ctypes.c_int),
        ("dx", ctypes.c_float),
        ("dy", ctypes.c_float),
        ("dz", ctypes.c_float),
        ("tby", c_int_p),
        ("tbz", c_int_p),
        ("n", ctypes.c_int),
    ]


class FloatArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", c_float_p)]


class DblArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(ctypes.c_double))]


class ErrorClassification(ctypes.Structure):
    _fields_ = [("tp", ctypes.c_int), ("fp", ctypes.c_int), ("fn", ctypes.c_int), ("tn", ctypes.c_int)]


FImageP = ctypes.POINTER(FImage)
FloatArrayP = ctypes.POINTER(FloatArray)
DblArrayP = ctypes.POINTER(DblArray)
I2 = [ImageP, ImageP]

SIGNATURES = {
    "vekCreateImage": (ImageP, [ctypes.c_int] * 3),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekDestroyFImage": (None, [ctypes.POINTER(FImageP)]),
    "vekDestroyFloatArray": (None, [ctypes.POINTER(FloatArrayP)]),
    "vekDestroyDblArray": (None, [ctypes.POINTER(DblArrayP)]),
    "vekCircular": (AdjRelP, [ctypes.c_float]),
    "vekSpheric": (AdjRelP, [ctypes.c_float]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekInsertSet": (None, [ctypes.POINTER(SetP), ctypes.c_int]),
    "vekDestroySet": (None, [ctypes.POINTER(SetP)]),
    "vekSmoothWeightImage": (FImageP, [ImageP, ctypes.c_float]),
    "vekWeightNormFactor": (FImageP, [FImageP, AdjRelP]),
    "vekBorderImage": (ImageP, [ImageP, ctypes.c_bool]),
    "vekSegmentationErrors": (ErrorClassification, I2),
    "vekFScore": (ctypes.c_float, I2),
    "vekFScoreMultiLabel": (FloatArrayP, I2 + [ctypes.c_int]),
    "vekFBetaScore": (ctypes.c_float, I2 + [ctypes.c_float]),
    "vekJaccard": (ctypes.c_float, I2),
    "vekBoundaryRecall": (ctypes.c_float, I2 + [ctypes.c_float]),
    "vekUnderSegmentation": (ctypes.c_float, I2),
    "vekUnderSegmentationSLIC": (ctypes.c_float, I2 + [ctypes.c_float]),
    "vekCompactness2D": (ctypes.c_float, [ImageP]),
    "vekTopologyMeasure": (ctypes.c_float, [ImageP]),
    "vekDiceSimilarity": (ctypes.c_double, I2),
    "vekDiceSimilarityMultiLabel": (DblArrayP, I2 + [ctypes.c_int]),
    "vekGeneralBalancedCoeff": (ctypes.c_double, I2),
    "vekASA": (ctypes.c_double, I2),
    "vekASD": (ctypes.c_double, I2),
    "vekASDMultiLabel": (DblArrayP, I2 + [ctypes.c_int]),
    "vekASSD": (ctypes.c_double, I2),
    "vekASSDMultiLabel": (DblArrayP, I2 + [ctypes.c_int]),
    "vekMeanDistBetweenBoundaries": (ctypes.c_float, I2),
    "vekBorderGradMatchingScore": (ctypes.c_double, [SetP, ImageP]),
    "vekBorderRegionOfInfluenceGradMatchingScore": (ctypes.c_double, [SetP, ImageP, AdjRelP, ctypes.c_double]),
    "vekShannonEntropy": (ctypes.c_double, [ImageP]),
    "vekJointEntropy": (ctypes.c_double, I2),
    "vekNormalizedMutualInformation": (ctypes.c_double, I2),
    "vekImageEuclideanDistance": (ctypes.c_double, I2),
}



def library(path):
    """A handle of its own on the shared object at `path`, with the declarations above."""
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


class Images:
    """Library images made from arrays, destroyed together."""

    def __init__(self, lib):
        self.lib, self.made = lib, []

    def __call__(self, arr, dx=1.0):
        """A new vekImage of a 2-D (y, x) or 3-D (z, y, x) integer array."""
        arr = np.ascontiguousarray(arr, dtype=np.int32)
        zs, ys, xs = (1,) + arr.shape if arr.ndim == 2 else arr.shape
        img = self.lib.vekCreateImage(xs, ys, zs)
        ctypes.memmove(img.contents.val, arr.ctypes.data, arr.nbytes)
        img.contents.dx = dx
        self.made.append(img)
        return img

    def take(self, img, shape):
        """The values of an image the library made, which is then destroyed."""
        out = np.ctypeslib.as_array(img.contents.val, shape=(img.contents.n,)).copy().reshape(shape)
        self.lib.vekDestroyImage(ctypes.byref(img))
        return out

    def close(self):
        for img in self.made:
            self.lib.vekDestroyImage(ctypes.byref(img))
        self.made = []


def take_fimage(lib, fimg, shape):
    out = np.ctypeslib.as_array(fimg.contents.val, shape=(fimg.contents.n,)).copy().reshape(shape)
    lib.vekDestroyFImage(ctypes.byref(fimg))
    return out


def take_doubles(lib, arr):
    out = np.ctypeslib.as_array(arr.contents.val, shape=(arr.contents.n,)).copy()
    lib.vekDestroyDblArray(ctypes.byref(arr))
    return out


def take_floats(lib, arr):
    out = np.ctypeslib.as_array(arr.contents.val, shape=(arr.contents.n,)).copy()
    lib.vekDestroyFloatArray(ctypes.byref(arr))
    return out


def relation(lib, make, radius):
    """The displacements of vekCircular or vekSpheric(radius), in stored order, as (dx, dy, dz)."""
    A = getattr(lib, make)(radius)
    a = A.contents
    out = [(a.dx[i], a.dy[i], a.dz[i]) for i in range(a.n)]
    lib.vekDestroyAdjRel(ctypes.byref(A))
    return out


def int_set(lib, elems):
    """A vekSet whose list order is that of `elems` (release it with vekDestroySet)."""
    S = SetP()
    for e in reversed(list(elems)):
        lib.vekInsertSet(ctypes.byref(S), int(e))
    return S
