"""ctypes mirrors of the convolutional-network records (include/vekDeepLearning.h) and of the kernel
bank (include/vekKernel.h), the declarations of their functions, the CONVNET text of a one-layer
network, and conversions to NumPy and torch. Shared by the pytest suite and the peer benchmarks."""
import ctypes

import numpy as np

from dataset_ctypes import DataSetP
from svm_ctypes import Hyperplane
from vek_ctypes import AdjRelP, MatrixP, MImageP, c_float_p, c_int_p


class Band(ctypes.Structure):
    _fields_ = [("val", c_float_p)]


class MMKernel(ctypes.Structure):
    _fields_ = [
        ("A", AdjRelP),
        ("weight", ctypes.POINTER(ctypes.POINTER(Band))),
        ("bias", c_float_p),
        ("nkernels", ctypes.c_int),
        ("nbands", ctypes.c_int),
        ("W", MatrixP),
        ("mean", c_float_p),
    ]


MMKernelP = ctypes.POINTER(MMKernel)


class ConvNetwork(ctypes.Structure):
    _fields_ = [
        ("nlayers", ctypes.c_int),
        ("nstages", ctypes.c_int),
        ("input_norm_adj", AdjRelP),
        ("input_norm_adj_param", ctypes.c_int),
        ("input_xsize", ctypes.c_int),
        ("input_ysize", ctypes.c_int),
        ("input_zsize", ctypes.c_int),
        ("input_nbands", ctypes.c_int),
        ("k_bank", ctypes.POINTER(MMKernelP)),
        ("k_bank_adj_param", c_int_p),
        ("nkernels", c_int_p),
        ("pooling_adj", ctypes.POINTER(AdjRelP)),
        ("pooling_adj_param", c_int_p),
        ("stride", c_int_p),
        ("alpha", c_float_p),
        ("norm_adj", ctypes.POINTER(AdjRelP)),
        ("norm_adj_param", c_int_p),
        ("img_ind", ctypes.POINTER(MatrixP)),
        ("rescale", ctypes.c_int),
        ("with_weights", ctypes.c_int),
        ("activ_thres", c_float_p),
        ("activ_option", c_int_p),
    ]


NetP = ctypes.POINTER(ConvNetwork)


class MSConvNetwork(ctypes.Structure):
    _fields_ = [
        ("nscales", ctypes.c_int),
        ("reduction_factor", c_float_p),
        ("output_norm_adj", AdjRelP),
        ("output_norm_adj_param", ctypes.c_float),
        ("convnet", ctypes.POINTER(NetP)),
    ]


MSNetP = ctypes.POINTER(MSConvNetwork)
_i, _f, _b, _s = ctypes.c_int, ctypes.c_float, ctypes.c_bool, ctypes.c_char_p
SIGNATURES = {
    "vekReadConvNetwork": (NetP, [_s]),
    "vekWriteConvNetwork": (None, [NetP, _s]),
    "vekDestroyConvNetwork": (None, [ctypes.POINTER(NetP)]),
    "vekCreateMSConvNetwork": (MSNetP, [_i]),
    "vekDestroyMSConvNetwork": (None, [ctypes.POINTER(MSNetP)]),
    "vekApplyConvNetwork": (MImageP, [MImageP, NetP]),
    "vekApplyMSConvNetwork": (MImageP, [MImageP, MSNetP]),
    "vekNormalizeMImage": (MImageP, [MImageP, AdjRelP]),
    "vekNormalizeContrastMImage": (MImageP, [MImageP, AdjRelP]),
    "vekPooling": (MImageP, [MImageP, AdjRelP, _i, _f]),
    "vekMMLinearFilterConvNetwork": (MImageP, [MImageP, MatrixP, MMKernelP, _i, _i, _i, _i]),
    "vekSelectPatches": (DataSetP, [MImageP, NetP, _i]),
    "vekUnsupLearnKernelsFromDataSet": (MMKernelP, [DataSetP, AdjRelP, _b, _f]),
    "vekUnsupLearnKernelsByKmeansFromDataSet": (MMKernelP, [DataSetP, AdjRelP, _i, _b]),
    "vekUnsupLearnKernelsByKmedoidsFromDataSet": (MMKernelP, [DataSetP, AdjRelP, _i, _b]),
    "vekUnsupLearnKernelsBySphericalKmeansFromDataSet": (MMKernelP, [DataSetP, AdjRelP, _i, _b]),
    "vekSelectRandomKernels": (None, [MImageP, NetP, _b]),
    "vekUnsupLearnKernels": (None, [MImageP, NetP, _i, _b, _f]),
    "vekUnsupLearnKernelsByKmeans": (None, [MImageP, NetP, _i, _i, _b]),
    "vekSupLearnKernelsFromDataSet": (ctypes.POINTER(Hyperplane), [DataSetP, c_float_p]),
    "vekConvertHyperplaneInKernelBand": (None, [ctypes.POINTER(Hyperplane), ctypes.POINTER(c_float_p), _i]),
    "vekWhiteningTransform": (DataSetP, [DataSetP]),
    "vekDestroyMMKernel": (None, [ctypes.POINTER(MMKernelP)]),
    "vekCreateDataSet": (DataSetP, [_i, _i]),
    "vekDestroyDataSet": (None, [ctypes.POINTER(DataSetP)]),
    "vekDestroyMImage": (None, [ctypes.POINTER(MImageP)]),
    "vekCreateMImage": (MImageP, [_i, _i, _i, _i]),
    "vekRectangular": (AdjRelP, [_i, _i]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekRandomSeed": (None, [ctypes.c_uint]),
}


def convnet_text(x=32, y=32, bands=1, k=3, nk=8, act=1, thres=0.0, pool=0, stride=1, alpha=1.0, norm=0,
                 rescale=0, input_norm=0):
    return (f"CONVNET\nNLAYERS 1\nINPUT_NORM_ADJ_PARAM {input_norm}\nINPUT_XSIZE {x}\nINPUT_YSIZE {y}\n"
            f"INPUT_ZSIZE 1\nINPUT_NBANDS {bands}\nK_BANK_ADJ_PARAM {k}\nNKERNELS {nk}\nACTIV_OPTION {act}\n"
            f"ACTIV_THRES {thres:f}\nPOOLING_ADJ_PARAM {pool}\nSTRIDE {stride}\nALPHA {alpha:f}\n"
            f"NORM_ADJ_PARAM {norm}\nRESCALE {rescale}\nWITH_WEIGHTS 0\n")


def as_array(M):
    """A (y, x, bands) copy of a planar multiband image."""
    m = M.contents
    vals = np.ctypeslib.as_array(m.data.contents.val, shape=(m.n * m.m,)).copy()
    return vals.reshape(m.ysize, m.xsize, m.m)


def destroy(lib, *imgs):
    for M in imgs:
        lib.vekDestroyMImage(ctypes.byref(M))


def offsets(A):
    a = A.contents
    return [(a.dx[j], a.dy[j]) for j in range(a.n)]


def torch_weights(K, torch):
    """The bank as a conv2d weight (kernels, bands, ky, kx), laid out from its displacement list."""
    k = K.contents
    d = offsets(k.A)
    r = max(max(abs(dx), abs(dy)) for dx, dy in d)
    w = np.zeros((k.nkernels, k.nbands, 2 * r + 1, 2 * r + 1), np.float32)
    for kk in range(k.nkernels):
        for b in range(k.nbands):
            for j, (dx, dy) in enumerate(d):
                w[kk, b, dy + r, dx + r] = k.weight[kk][b].val[j]
    return torch.from_numpy(w)


def bank_rows(K):
    """One band-major row of weights per kernel."""
    k = K.contents
    n = k.A.contents.n
    return np.array([[k.weight[kk][b].val[j] for b in range(k.nbands) for j in range(n)]
                     for kk in range(k.nkernels)], np.float32)


def dataset_rows(Z):
    z = Z.contents
    return np.array([z.sample[s].feat[:z.nfeats] for s in range(z.nsamples)], np.float32)
