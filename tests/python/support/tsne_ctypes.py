"""ctypes declarations of the t-SNE engine (include/tsne.h) and the front end (include/vekManifold.h),
with helpers that move NumPy arrays in and out. Shared by the pytest suite and the peer benchmarks."""
import ctypes

import numpy as np

import vek_ctypes
from dataset_ctypes import DataSetP
from vek_ctypes import c_double_p
c_uint_p = ctypes.POINTER(ctypes.c_uint)
_i, _d, _u64 = ctypes.c_int, ctypes.c_double, ctypes.c_uint64


class Tsne(ctypes.Structure):
    _fields_ = [
        ("Z", DataSetP),
        ("no_dims", ctypes.c_uint64),
        ("D", ctypes.c_uint64),
        ("perplexity", ctypes.c_double),
        ("theta", ctypes.c_double),
        ("max_iter", ctypes.c_uint64),
        ("stop_lying_iter", ctypes.c_uint64),
        ("mom_switch_iter", ctypes.c_uint64),
        ("momentum", ctypes.c_double),
        ("final_momentum", ctypes.c_double),
        ("eta", ctypes.c_double),
        ("reserved", ctypes.c_double),
        ("X", c_double_p),
        ("Y", c_double_p),
        ("normalize", ctypes.c_bool),
        ("ownsDataSet", ctypes.c_bool),
    ]


TsneP = ctypes.POINTER(Tsne)

SIGNATURES = {
    "run_tsne": (None, [c_double_p, _i, _i, c_double_p, _i, _i, _d, _d, _d, _d, _d, _i, _i]),
    "zeroMean": (None, [c_double_p, _i, _i]),
    "computeSquaredEuclideanDistance": (None, [c_double_p, _i, _i, c_double_p]),
    "computeGaussianPerplexity": (None, [c_double_p, _i, _i, c_double_p, _d]),
    "computeGaussianPerplexity2": (None, [c_double_p, _i, _i, ctypes.POINTER(c_uint_p), ctypes.POINTER(c_uint_p),
                                          ctypes.POINTER(c_double_p), _d, _i]),
    "symmetrizeMatrix": (None, [ctypes.POINTER(c_uint_p), ctypes.POINTER(c_uint_p), ctypes.POINTER(c_double_p), _i]),
    "computeGradient": (None, [c_double_p, c_uint_p, c_uint_p, c_double_p, c_double_p, _i, _i, c_double_p, _d]),
    "computeExactGradient": (None, [c_double_p, c_double_p, _i, _i, c_double_p]),
    "evaluateError": (_d, [c_double_p, c_double_p, _i, _i]),
    "evaluateError2": (_d, [c_uint_p, c_uint_p, c_double_p, c_double_p, _i, _i, _d]),
    "vekDimReductionByTSNE": (DataSetP, [DataSetP, _i, _d, _u64]),
    "vekCreateTsne": (TsneP, [DataSetP]),
    "vekDestroyTsne": (None, [ctypes.POINTER(TsneP)]),
    "vekComputeTsneProjection": (None, [TsneP]),
    "vekRandomSeed": (None, [ctypes.c_uint]),
}


def bind(lib):
    return vek_ctypes.bind(lib, SIGNATURES)


def ptr(a):
    """A pointer to the values of a C-contiguous float64 array (which must outlive the call)."""
    assert a.dtype == np.float64 and a.flags.c_contiguous
    return a.ctypes.data_as(c_double_p)


def uptr(a):
    assert a.dtype == np.uint32 and a.flags.c_contiguous
    return a.ctypes.data_as(c_uint_p)


class Sparse:
    """Compressed rows handed out by the engine (malloc), copied to NumPy and released."""

    def __init__(self, rows, cols, vals):
        self.rows, self.cols, self.vals = rows, cols, vals

    @classmethod
    def take(cls, n, rows, cols, vals):
        libc = ctypes.CDLL(None)
        libc.free.argtypes = [ctypes.c_void_p]
        r = np.ctypeslib.as_array(rows, shape=(n + 1,)).copy()
        nnz = int(r[-1])
        c = np.ctypeslib.as_array(cols, shape=(nnz,)).copy() if nnz else np.zeros(0, np.uint32)
        v = np.ctypeslib.as_array(vals, shape=(nnz,)).copy() if nnz else np.zeros(0)
        for p in (rows, cols, vals):
            libc.free(ctypes.cast(p, ctypes.c_void_p))
        return cls(r.astype(np.uint32), c.astype(np.uint32), v)

    def dense(self, n):
        P = np.zeros((n, n))
        for i in range(n):
            P[i, self.cols[self.rows[i]:self.rows[i + 1]]] += self.vals[self.rows[i]:self.rows[i + 1]]
        return P


def sparse_affinities(lib, X, perplexity, K, symmetric=False):
    """computeGaussianPerplexity2 (then symmetrizeMatrix) on a copy of X."""
    X = np.ascontiguousarray(X, dtype=np.float64)
    n, d = X.shape
    rows, cols, vals = c_uint_p(), c_uint_p(), c_double_p()
    lib.computeGaussianPerplexity2(ptr(X), n, d, ctypes.byref(rows), ctypes.byref(cols), ctypes.byref(vals),
                                   perplexity, K)
    if symmetric:
        lib.symmetrizeMatrix(ctypes.byref(rows), ctypes.byref(cols), ctypes.byref(vals), n)
    return Sparse.take(n, rows, cols, vals)


def scaled(X):
    """X centred and divided by its largest absolute value, as the engine prepares its input."""
    X = np.asarray(X, dtype=np.float64)
    X = X - X.sum(axis=0) / X.shape[0]
    return X / np.abs(X).max()
