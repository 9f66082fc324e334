"""ctypes access to the ITSELF saliency graph, its integrations and pipeline (include/vekSaliency.h),
on a handle of the shared object of its own, and numpy models of their steps. Shared by
tests/python/segmentation/test_itself.py and the peer benchmark rows."""
import ctypes

import numpy as np

import vek_ctypes
from dataset_ctypes import DataSetP
from saliency_ctypes import SalP
from vek_ctypes import (AdjRelP, FloatArray, FloatArrayP, ImageP, IntArray, IntArrayP, MImageP, array_from_image,
                        c_int_p, color_image, values_of)

F = ctypes.c_float


class SaliencyGraph(ctypes.Structure):
    _fields_ = [
        ("superpixel_sizes", IntArrayP), ("superpixel_values", FloatArrayP),
        ("adjacency", ctypes.POINTER(FloatArrayP)), ("color_features", ctypes.POINTER(FloatArrayP)),
        ("features", ctypes.POINTER(FloatArrayP)), ("feature_dim", ctypes.c_uint),
        ("query_threshold", ctypes.c_int), ("saliency", SalP), ("query", IntArrayP),
        ("query_size", ctypes.c_int), ("integrated_prior", SalP), ("priors", ctypes.POINTER(SalP)),
        ("nbpriors", ctypes.c_int), ("object_query", F), ("nsuperpixels", ctypes.c_int),
        ("nfeatures", ctypes.c_uint), ("valid", ctypes.c_int),
        ("prior_owns_labels", ctypes.POINTER(ctypes.c_bool))]


class Priors(ctypes.Structure):
    _fields_ = [(n, F) for n in ("center_variance", "color_variance", "white_variance", "red_yellow_variance",
                                 "focus_variance", "ellipse_variance", "foreground_distance_variance",
                                 "foreground_feature_variance")]


class Params(ctypes.Structure):
    _fields_ = [("itself_iterations", ctypes.c_int), ("number_superpixels", ctypes.c_int),
                ("obj_seeds_number", ctypes.c_int), ("oisf_gamma", F), ("oisf_iterations", ctypes.c_int),
                ("oisf_beta", F), ("oisf_alpha", F), ("oisf_dist_penalty", F),
                ("superpixel_increase_ratio", F), ("query_importance", F), ("normalization_value", F),
                ("integration_lambda", F), ("integration_iteration", ctypes.c_int),
                ("enhancement_type", ctypes.c_int), ("prior_params", Priors)]


class Color(ctypes.Structure):
    _fields_ = [("val", ctypes.c_int * 3), ("alpha", F)]


class FColor(ctypes.Structure):
    _fields_ = [("val", F * 3)]


GraphP = ctypes.POINTER(SaliencyGraph)
GraphPP = ctypes.POINTER(GraphP)
ParamsP = ctypes.POINTER(Params)
ImagePP = ctypes.POINTER(ImageP)
I = ctypes.c_int

SIGNATURES = {
    "vekCreateImage": (ImageP, [I] * 3),
    "vekCreateColorImage": (ImageP, [I] * 4),
    "vekDestroyImage": (None, [ImagePP]),
    "vekCreateMImage": (MImageP, [I] * 4),
    "vekDestroyMImage": (None, [ctypes.POINTER(MImageP)]),
    "vekCircular": (AdjRelP, [F]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekOtsu": (I, [ImageP]),
    "vekYCbCrtoLabNorm": (FColor, [Color, I]),
    "vekSelectImageDomain": (ImageP, [I] * 3),
    "vekSamplingByOSMOX": (ImageP, [ImageP, ImageP, I, F, F]),
    "vekSamplingByOSMOX_new": (ImageP, [ImageP, ImageP, I, F, F]),
    "vekInitializeITSELFParametersByDefault": (ParamsP, []),
    "vekDestroyITSELFParameters": (None, [ctypes.POINTER(ParamsP)]),
    "vekDestroySaliencyArray": (None, [ctypes.POINTER(SalP)]),
    "vekCreateSaliencyArray": (SalP, [ctypes.c_long]),
    "vekSaliencyPriorFromImage": (SalP, [ImageP, ImageP]),
    "vekSaliencyImageFromArray": (ImageP, [SalP, ImageP]),
    "vekCreateOrUpdateSaliencyGraph": (None, [GraphPP, MImageP, ImageP, MImageP, F]),
    "vekDestroySaliencyGraph": (None, [GraphPP]),
    "vekSetSaliencyQuery": (None, [ImageP, GraphP, I, I, ImageP]),
    "vekAddPriorToGraph": (None, [GraphPP, SalP]),
    "vekResetPriorList": (None, [GraphPP]),
    "addAllPriorsToGraph": (None, [GraphPP, ImageP, MImageP, ImageP, ParamsP]),
    "computeFeatureDistance": (ctypes.c_double, [ctypes.POINTER(F), ctypes.POINTER(F), I]),
    "vekComputeSuperpixelGraphDissimilarityNew": (SalP, [GraphP, SalP, F, F]),
    "vekGBSSingleForegroundMap": (SalP, [GraphPP, MImageP, ImageP, ImageP, F, F]),
    "vekGBSSingleBackgroundMap": (SalP, [GraphPP, MImageP, ImageP, ImageP, F, F]),
    "vekCuboidSaliencyIntegration": (ImageP, [ImagePP, I, AdjRelP, I, F]),
    "vekCuboidPriorIntegrationImplicit": (None, [GraphPP, AdjRelP, ImageP, ParamsP]),
    "implicitSalientRegionSmoothing": (None, [GraphPP]),
    "vekITSELF": (ImageP, [ImageP, ImageP, MImageP, ParamsP]),
    "vekITSELF_Priors": (ImageP, [ImageP, ImageP, MImageP, ParamsP]),
    "vekSESS": (ImageP, [ImageP, ImageP, ParamsP, MImageP]),
    "updateSuperpixels": (ImageP, [ImageP, ImageP, ParamsP]),
    "convertToLab": (MImageP, [ImageP]),
    "vekExtendMImageByGrayObjSalMap": (MImageP, [MImageP, ImageP]),
    "vekConnCompCounting": (I, [ImageP]),
    "vekNormalizeByBand": (MImageP, [MImageP]),
    "computeQuantizedDatasetKMeans": (DataSetP, [MImageP, I, c_int_p, I, F]),
    "vekMImageToDataSet": (DataSetP, [MImageP, ImageP, F]),
    "vekClusterDataSetByKMeans": (None, [DataSetP, I, I, ctypes.c_bool, ctypes.c_bool, ctypes.c_bool, F]),
    "vekDestroyDataSet": (None, [ctypes.POINTER(DataSetP)]),
    "vekWriteOverlay": (None, [ImageP, ImageP, ctypes.c_char_p]),
    "vekWriteLabAsRGB": (None, [MImageP, ctypes.c_char_p]),
}


def library(path):
    """A handle of its own on the shared object at `path`, with the declarations above."""
    return vek_ctypes.library(path, SIGNATURES)


class Records(vek_ctypes.Records):
    """Library records made from arrays or returned by calls, destroyed together (in reverse)."""

    def image(self, arr, cb=None, cr=None):
        if cb is None:
            return super().image(arr)
        return self.keep(color_image(self.lib, arr, cb, cr), self.lib.vekDestroyImage)

    def params(self, **fields):
        p = self.keep(self.lib.vekInitializeITSELFParametersByDefault(), self.lib.vekDestroyITSELFParameters)
        for k, v in fields.items():
            setattr(p.contents, k, v)
        return p

    def graph(self):
        g = GraphP()
        self.made.append((g, self.lib.vekDestroySaliencyGraph))
        return g

    def adj(self, r):
        return self.keep(self.lib.vekCircular(r), self.lib.vekDestroyAdjRel)

    def saliency(self, sal):
        return values_of(self.keep(sal, self.lib.vekDestroySaliencyArray))

    def array(self, img):
        c = self.keep(img, self.lib.vekDestroyImage).contents
        return array_from_image(img, (c.ysize, c.xsize))

    def marray(self, M):
        self.keep(M, self.lib.vekDestroyMImage)
        c = M.contents
        return np.ctypeslib.as_array(c.data.contents.val, shape=(c.n * c.m,)).copy().reshape(c.ysize, c.xsize, c.m)


def rows(ptr, n, m):
    """n float rows of length m (adjacency, colour or feature rows) as an (n, m) array."""
    return np.array([np.ctypeslib.as_array(ptr[i].contents.val, shape=(m,)) for i in range(n)], dtype=np.float64)


ints = values_of


def otsu(lib, rec, arr):
    return lib.vekOtsu(rec.image(arr))


# ---- numpy models ---------------------------------------------------------------------------------

def shifted_sum(s, offsets):
    """Sum over the planar displacements of s's values at p + d, 0 outside the grid."""
    ys, xs = s.shape
    out = np.zeros_like(s)
    for dx, dy in offsets:
        src = s[max(0, dy):ys + min(0, dy), max(0, dx):xs + min(0, dx)]
        out[max(0, -dy):ys + min(0, -dy), max(0, -dx):xs + min(0, -dx)] += src
    return out


def logistic(C, lam, v, eps):
    f = C / 255.0
    L = np.log(f + eps) / (1.0 - f + eps)
    with np.errstate(over="ignore", invalid="ignore"):
        e = np.exp(L + lam * v)
        out = np.floor(255.0 * e / (e + 1.0))
    return np.where(np.isinf(e), 255, out).astype(np.int64)


def disk(r):
    R = int(np.floor(r))
    return [(dx, dy) for dy in range(-R, R + 1) for dx in range(-R, R + 1) if dx * dx + dy * dy <= r * r]


def cuboid_model(thresh, maps, iterations, lam, r=np.sqrt(2)):
    """The integration automaton on integer maps; thresh(array) is the library's Otsu."""
    C = [np.asarray(m, np.int64).copy() for m in maps]
    offs = disk(r)
    lam = float(np.float32(lam))
    for _ in range(iterations):
        T = []
        for c in C:
            t, M = thresh(c), int(c.max())
            T.append(t if t < M else M - 1)
        tau = np.float32(sum(T)) / np.float32(len(C))
        s = sum(np.where(c.astype(np.float32) > tau, 1, -1) for c in C)
        v = shifted_sum(s, offs)
        C = [logistic(c, lam, v, 1e-13) for c in C]
    S = sum(C)
    lo, hi = S.min(), S.max()
    if hi == lo:
        return np.zeros_like(S)
    return ((S - lo).astype(np.float32) * np.float32(255) / np.float32(hi - lo)).astype(np.int64)


def prior_cuboid_model(thresh, maps, iterations, lam, r=np.sqrt(2)):
    C = [np.asarray(m, np.int64).copy() for m in maps]
    offs = disk(r)
    lam = float(np.float32(lam))
    for _ in range(iterations):
        T = [thresh(c) for c in C]
        s = sum(np.where(c > t, 1, -1) for c, t in zip(C, T))
        v = shifted_sum(s, offs)
        C = [logistic(c, lam, v, 1e-8) for c in C]
    S = sum(C)
    lo, hi = S.min(), S.max()
    return np.zeros_like(S) if hi == lo else (S - lo) * 255 // (hi - lo)


def query_model(labels, type_, a, m, thresh):
    """Marks, object flag and threshold of a query on a label image (labels 1..n)."""
    n = labels.max()
    ys, xs = labels.shape
    yy, xx = np.mgrid[0:ys, 0:xs]
    q = np.zeros(n + 1, np.int64)
    obj, T = 0.0, None
    strips = {1: yy <= a, 2: xx >= xs - a, 3: yy >= ys - a, 4: xx <= a}
    strips[5] = strips[1] | strips[2] | strips[3] | strips[4]
    size = np.bincount(labels.ravel(), minlength=n + 1)
    if type_ in strips:
        q[np.unique(labels[strips[type_]])] = 1
    elif type_ in (6, 7, 10):
        T = thresh(m)
        if type_ != 7:
            T = min(T, int(m.max()) - 1)
        above = np.bincount(labels.ravel(), (m >= T).ravel(), minlength=n + 1)
        up = np.divide(above, size, out=np.zeros(n + 1), where=size > 0)
        down = np.divide(size - above, size, out=np.zeros(n + 1), where=size > 0)
        if type_ == 6:
            q[up >= 0.5] = 1
        elif type_ == 7:
            q[down >= 0.5] = 1
        else:
            q[up >= 0.5] = 2
            q[down >= 0.5] = 1
        q[size == 0] = 0
        obj = 0.0 if type_ == 7 else 1.0
    elif type_ in (8, 9):
        q[np.unique(labels[m == (2 if type_ == 8 else 1)])] = 1
        obj = 1.0 if type_ == 8 else 0.0
    q = q[1:]
    return q, obj, T, int((q[labels - 1] != 0).sum())


def dissimilarity_model(feats, adj, mark, object_query, sal, sizes, nvox, q, nu):
    """Values of the dissimilarity before the flatness check, and the flatness."""
    n = len(sal)
    D = np.sqrt(((feats[:, None, :].astype(np.float64) - feats[None, :, :]) ** 2).sum(-1))
    E = np.exp(-D / nu).astype(np.float32).astype(np.float64)
    A = adj != 0
    W = np.where(A | np.eye(n, dtype=bool), E, 0.0)
    num = (np.where(A, W, 0.0) * (sal.astype(np.float64) + 1e-9)[None, :]).sum(1)
    den = np.where(A, W, 0.0).sum(1)
    N = num / np.where(den == 0, 1e-9, den)
    marked = mark != 0
    Qm = np.where(marked[None, :] & ~np.eye(n, dtype=bool), E, 0.0)
    if object_query != 0:
        R = Qm.max(1) if marked.any() else np.zeros(n)
        R = np.maximum(R, 0.0)
    else:
        R = np.exp(-nu * Qm.sum(1))
    Nmax, Nmin = max(0.0, N.max()), N.min()
    Rmax, Rmin = max(0.0, R.max()), R.min()
    Np = np.ones(n) if Nmax == Nmin else (N - Nmin) / (Nmax - Nmin)
    if Rmin != Rmax:
        Rp = (R - Rmin) / (Rmax - Rmin)
        if object_query == 1.0:
            Rp = np.where(marked, 1.0, Rp)
        val = q * Rp + (1 - q) * Np
    else:
        val = Np
    flat = float(((val - 0.5) ** 2 * sizes).sum() / nvox)
    return val, flat
