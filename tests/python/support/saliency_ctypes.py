"""ctypes access to the saliency arrays, priors and tensor scale, on a handle of the shared object
of its own, and numpy models of the priors' steps. Shared by
tests/python/segmentation/test_saliency.py and the peer benchmark rows; the layouts follow
include/vekSaliencyArray.h, include/vekSaliencyPriors.h, include/vekTypedArrays.h and
include/vekVoxelArray.h."""
import ctypes

import numpy as np
from scipy import ndimage

import vek_ctypes
from vek_ctypes import (AdjRelP, FloatArray, FloatArrayP, ImageP, LabeledSetP, MImageP, Voxel, array_from_image,
                        c_float_p, values_of)


class SaliencyArray(ctypes.Structure):
    _fields_ = [("val", c_float_p), ("n", ctypes.c_long), ("superpixel_labels", ImageP)]


class VoxelArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(Voxel))]


VoxelArrayP = ctypes.POINTER(VoxelArray)
SalP = ctypes.POINTER(SaliencyArray)

TS_FLOATS = ("anisotropy", "orientation", "minor_axis", "major_axis", "area")


class TensorScale(ctypes.Structure):
    _fields_ = [(n, FloatArrayP) for n in TS_FLOATS] + [
        ("focus_a", VoxelArrayP), ("focus_b", VoxelArrayP), ("m_pairs", ctypes.c_int),
        ("nsuperpixels", ctypes.c_long)]


TensorScaleP = ctypes.POINTER(TensorScale)
F = ctypes.c_float

SIGNATURES = {
    "vekCreateImage": (ImageP, [ctypes.c_int] * 3),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekCreateMImage": (MImageP, [ctypes.c_int] * 4),
    "vekDestroyMImage": (None, [ctypes.POINTER(MImageP)]),
    "vekCircular": (AdjRelP, [F]),
    "vekRectangular": (AdjRelP, [ctypes.c_int, ctypes.c_int]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekInsertLabeledSet": (None, [ctypes.POINTER(LabeledSetP), ctypes.c_int, ctypes.c_int]),
    "vekDestroyLabeledSet": (None, [ctypes.POINTER(LabeledSetP)]),
    "vekOtsu": (ctypes.c_int, [ImageP]),
    "vekBorderProbImage": (ImageP, [MImageP]),
    "vekGeometricCentersFromLabelImage": (VoxelArrayP, [ImageP]),
    "vekDestroyVoxelArray": (None, [ctypes.POINTER(VoxelArrayP)]),
    "vekEuclDistTrans": (ImageP, [ImageP, AdjRelP, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                  ctypes.c_void_p]),
    "vekDestroySaliencyArray": (None, [ctypes.POINTER(SalP)]),
    "vekSaliencyPriorFromImage": (SalP, [ImageP, ImageP]),
    "vekImageCenterSaliencyPrior": (SalP, [ImageP, F]),
    "vekFocusPrior": (SalP, [ImageP, MImageP, F]),
    "vekFocusXRayPrior": (SalP, [ImageP, MImageP, F, F]),
    "vekForegroundDistanceSaliencyPrior": (SalP, [ImageP, ImageP, F]),
    "vekForegroundDistanceSaliencyPriorNew": (SalP, [ImageP, ImageP, F]),
    "vekForegroundFeatureDistanceSaliencyPrior": (SalP, [ImageP, ImageP, MImageP, F]),
    "vekImageScribbleDistanceSaliencyPrior": (SalP, [ImageP, LabeledSetP, F]),
    "vekEllipseMatchingSaliencyPrior": (SalP, [ImageP, ctypes.c_int, ctypes.c_int, F]),
    "vekSuperpixelToTensorScale": (TensorScaleP, [ImageP, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "vekDestroyTensorScale": (None, [ctypes.POINTER(TensorScaleP)]),
    "vekFilterSaliencyByEllipseMatching": (ImageP, [ImageP, ctypes.c_int, ctypes.c_int, ctypes.c_int, F]),
}


def library(path):
    """A handle of its own on the shared object at `path`, with the declarations above."""
    return vek_ctypes.library(path, SIGNATURES)


class Records(vek_ctypes.Records):
    """Library records made from arrays or returned by calls, destroyed together."""

    def saliency(self, sal):
        """The values of a returned saliency array (the array is released with the others)."""
        return values_of(self.keep(sal, self.lib.vekDestroySaliencyArray))

    def array(self, img, shape):
        return array_from_image(self.keep(img, self.lib.vekDestroyImage), shape)

    def centres(self, labels):
        c = self.keep(self.lib.vekGeometricCentersFromLabelImage(labels), self.lib.vekDestroyVoxelArray)
        return [(c.contents.val[i].x, c.contents.val[i].y) for i in range(c.contents.n)]

    def tensor_scale(self, ts):
        """The arrays of a returned tensor scale, as NumPy arrays keyed by field name."""
        self.keep(ts, self.lib.vekDestroyTensorScale)
        t = ts.contents
        out = {k: np.ctypeslib.as_array(getattr(t, k).contents.val, shape=(t.nsuperpixels,)).copy()
               for k in TS_FLOATS}
        for k in ("focus_a", "focus_b"):
            v = getattr(t, k).contents.val
            out[k] = np.array([(v[i].x, v[i].y) for i in range(t.nsuperpixels)], dtype=np.int64)
        return out


# ---- numpy models ---------------------------------------------------------------------------------

def minmax(v, start=0.0):
    """The builders' normalisation: maximum from `start`, all 1 when nothing varies."""
    v = np.asarray(v, dtype=np.float64)
    M, m = max(start, v.max()), v.min()
    return np.ones_like(v) if M == m else (v - m) / (M - m)


def positions(shape):
    ys, xs = shape
    yy, xx = np.mgrid[0:ys, 0:xs]
    return xx / (xs - 1), yy / (ys - 1)


def per_label(values, labels, reduce=ndimage.mean):
    return np.asarray(reduce(values, labels, range(1, labels.max() + 1)), dtype=np.float64)


def focus_contacts(labels, B, T, offsets):
    """Contacts and strong contacts per superpixel: the displacements in the box's order, a
    voxel's visit ending at the first one that leaves the image."""
    ys, xs = labels.shape
    yy, xx = np.mgrid[0:ys, 0:xs]
    active = np.ones(labels.shape, bool)
    contact = np.zeros(labels.shape, np.int64)
    strong = np.zeros(labels.shape, np.int64)
    for dx, dy, _ in offsets:
        qx, qy = xx + dx, yy + dy
        inside = (qx >= 0) & (qx < xs) & (qy >= 0) & (qy < ys)
        leaving = active & ~inside
        contact += leaving
        active &= inside
        qxc, qyc = qx.clip(0, xs - 1), qy.clip(0, ys - 1)
        other = active & (labels[qyc, qxc] != labels)
        contact += other
        strong += other & (B[qyc, qxc] >= T)
    n = labels.max()
    return (np.bincount(labels.ravel(), contact.ravel(), n + 1)[1:],
            np.bincount(labels.ravel(), strong.ravel(), n + 1)[1:])
