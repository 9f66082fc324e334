"""ctypes mirrors of libsvm's records (<libsvm/svm.h>) and of the SVM front end's (include/vekSVM.h),
the declarations of the front end's functions, and a small binding of Debian's libsvm.so.3 that the
tests and benchmarks run as the peer. Both libraries then share one libsvm in the process."""
import ctypes

import numpy as np

import vek_ctypes
from dataset_ctypes import DataSetP, MatrixP
from vek_ctypes import c_double_p, c_int_p

LINEAR, POLY, RBF, SIGMOID, PRECOMPUTED = range(5)


class SvmNode(ctypes.Structure):
    _fields_ = [("index", ctypes.c_int), ("value", ctypes.c_double)]


class SvmProblem(ctypes.Structure):
    _fields_ = [("l", ctypes.c_int), ("y", c_double_p), ("x", ctypes.POINTER(ctypes.POINTER(SvmNode)))]


class SvmParameter(ctypes.Structure):
    _fields_ = [
        ("svm_type", ctypes.c_int),
        ("kernel_type", ctypes.c_int),
        ("degree", ctypes.c_int),
        ("gamma", ctypes.c_double),
        ("coef0", ctypes.c_double),
        ("cache_size", ctypes.c_double),
        ("eps", ctypes.c_double),
        ("C", ctypes.c_double),
        ("nr_weight", ctypes.c_int),
        ("weight_label", c_int_p),
        ("weight", c_double_p),
        ("nu", ctypes.c_double),
        ("p", ctypes.c_double),
        ("shrinking", ctypes.c_int),
        ("probability", ctypes.c_int),
    ]


class SvmModel(ctypes.Structure):
    _fields_ = [
        ("param", SvmParameter),
        ("nr_class", ctypes.c_int),
        ("l", ctypes.c_int),
        ("SV", ctypes.POINTER(ctypes.POINTER(SvmNode))),
        ("sv_coef", ctypes.POINTER(c_double_p)),
        ("rho", c_double_p),
        ("probA", c_double_p),
        ("probB", c_double_p),
        ("sv_indices", c_int_p),
        ("label", c_int_p),
        ("nSV", c_int_p),
        ("free_sv", ctypes.c_int),
    ]


ModelP = ctypes.POINTER(SvmModel)


class SVM(ctypes.Structure):
    _fields_ = [
        ("multiClass", ctypes.c_int),
        ("params", ctypes.POINTER(SvmParameter)),
        ("problem", ctypes.POINTER(SvmProblem)),
        ("model", ctypes.POINTER(ModelP)),
        ("truelabel", c_double_p),
        ("nmodels", ctypes.c_int),
        ("kernelization", ctypes.c_int),
        ("Z", DataSetP),
    ]


class Hyperplane(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("feat", ctypes.POINTER(ctypes.c_float)), ("bias", ctypes.c_float)]


SVMP = ctypes.POINTER(SVM)
HyperplaneP = ctypes.POINTER(Hyperplane)
_d, _i, _u8 = ctypes.c_double, ctypes.c_int, ctypes.c_ubyte

SIGNATURES = {
    "vekCreateLinearSVC": (SVMP, [_d]),
    "vekCreateRBFSVC": (SVMP, [_d, _d]),
    "vekCreatePreCompSVC": (SVMP, [_d]),
    "vekCreateSVM": (SVMP, [_i, _i, _d, _d]),
    "vekDestroySVM": (None, [SVMP]),
    "vekSVMTrain": (None, [SVMP, DataSetP]),
    "vekSVMTrainOVO": (ModelP, [SVMP, DataSetP, DataSetP]),
    "vekSVMTrainOVA": (None, [SVMP, DataSetP, DataSetP]),
    "vekSVMClassify": (_i, [SVMP, DataSetP, _u8]),
    "vekSVMClassifyOVO": (_i, [SVMP, DataSetP, _u8]),
    "vekSVMClassifyOVO_Probability": (_i, [SVMP, DataSetP, _u8]),
    "vekSVMClassifyOVA": (_i, [SVMP, DataSetP, _u8]),
    "vekSVMLinearClassifyOVA": (_i, [SVMP, DataSetP, _u8, ctypes.POINTER(MatrixP)]),
    "vekSVMGetNormalHyperplane": (HyperplaneP, [SVMP, _i, DataSetP]),
    "vekDestroySVMHyperplane": (None, [ctypes.POINTER(HyperplaneP)]),
    "vekKernelizeDataSet": (DataSetP, [DataSetP, DataSetP, _i, ctypes.c_bool, ctypes.POINTER(ctypes.c_float)]),
    "vekExtractSupportVectorIndices": (c_int_p, [SVMP, _i, c_int_p]),
    "vekWriteSVM": (None, [SVMP, ctypes.c_char_p]),
    "vekReadSVM": (SVMP, [ctypes.c_char_p]),
}

LIBSVM_SIGNATURES = {
    "svm_train": (ModelP, [ctypes.POINTER(SvmProblem), ctypes.POINTER(SvmParameter)]),
    "svm_predict": (_d, [ModelP, ctypes.POINTER(SvmNode)]),
    "svm_predict_values": (_d, [ModelP, ctypes.POINTER(SvmNode), c_double_p]),
    "svm_predict_probability": (_d, [ModelP, ctypes.POINTER(SvmNode), c_double_p]),
    "svm_get_sv_indices": (None, [ModelP, c_int_p]),
    "svm_free_and_destroy_model": (None, [ctypes.POINTER(ModelP)]),
    "svm_save_model": (_i, [ctypes.c_char_p, ModelP]),
    "svm_load_model": (ModelP, [ctypes.c_char_p]),
}


def bind(lib):
    return vek_ctypes.bind(lib, SIGNATURES)


def load_libsvm():
    return vek_ctypes.library("libsvm.so.3", LIBSVM_SIGNATURES)


# svm_node as laid out in C: int, 4 bytes of padding, double.
NODE_DTYPE = np.dtype([("index", np.int32), ("value", np.float64)], align=True)
assert NODE_DTYPE.itemsize == ctypes.sizeof(SvmNode)


def dense_nodes(rows, precomputed=False):
    """One node array per row of a float32 matrix, as the front end builds them: every feature
    (zeros included) as a double, indices from 1, closed by -1; with a precomputed kernel node 0
    carries the serial i + 1. Returns the arrays and the keep-alive block."""
    rows = np.asarray(rows, dtype=np.float32)
    n, d = rows.shape
    width = d + 1 + (1 if precomputed else 0)
    block = np.zeros((n, width), dtype=NODE_DTYPE)
    first = 1 if precomputed else 0
    if precomputed:
        block["index"][:, 0] = 0
        block["value"][:, 0] = np.arange(1, n + 1)
    block["index"][:, first:first + d] = np.arange(1, d + 1)
    block["value"][:, first:first + d] = rows.astype(np.float64)
    block["index"][:, -1] = -1
    base = block.ctypes.data
    pointers = (ctypes.POINTER(SvmNode) * n)(
        *[ctypes.cast(base + i * block.strides[0], ctypes.POINTER(SvmNode)) for i in range(n)])
    return pointers, block


class Peer:
    """libsvm trained on its own problem, kept alive with the node arrays its model points into."""

    def __init__(self, libsvm, X, y, kernel, C=1.0, gamma=0.0, eps=1e-5, probability=0):
        self.libsvm = libsvm
        self.nodes, self.block = dense_nodes(X, precomputed=kernel == PRECOMPUTED)
        self.y = (ctypes.c_double * len(y))(*[float(v) for v in y])
        self.problem = SvmProblem(len(y), self.y, self.nodes)
        self.param = SvmParameter(svm_type=0, kernel_type=kernel, degree=3, gamma=gamma, coef0=0, cache_size=100,
                                  eps=eps, C=C, nr_weight=0, nu=0.5, p=0.1, shrinking=1, probability=probability)
        self.model = libsvm.svm_train(ctypes.byref(self.problem), ctypes.byref(self.param))

    def close(self):
        self.libsvm.svm_free_and_destroy_model(ctypes.byref(self.model))

    def sv_indices(self):
        m = self.model.contents
        out = (ctypes.c_int * max(m.l, 1))()
        self.libsvm.svm_get_sv_indices(self.model, out)
        return np.array(out[:m.l])

    def labels(self):
        m = self.model.contents
        return [m.label[i] for i in range(m.nr_class)]

    def _rows(self, X, precomputed):
        nodes, block = dense_nodes(X, precomputed=precomputed)
        return nodes, block

    def predict(self, X):
        nodes, _block = self._rows(X, self.param.kernel_type == PRECOMPUTED)
        return np.array([int(self.libsvm.svm_predict(self.model, nodes[i])) for i in range(len(X))])

    def decision(self, X):
        """The first decision value of each row, oriented by label[0]."""
        nodes, _block = self._rows(X, self.param.kernel_type == PRECOMPUTED)
        m = self.model.contents
        dec = (ctypes.c_double * max(1, m.nr_class * (m.nr_class - 1) // 2))()
        out = []
        for i in range(len(X)):
            self.libsvm.svm_predict_values(self.model, nodes[i], dec)
            out.append(m.label[0] * dec[0])
        return np.array(out)

    def probability(self, X):
        nodes, _block = self._rows(X, False)
        m = self.model.contents
        est = (ctypes.c_double * m.nr_class)()
        labels, estimates = [], []
        for i in range(len(X)):
            labels.append(int(self.libsvm.svm_predict_probability(self.model, nodes[i], est)))
            estimates.append(list(est))
        return np.array(labels), np.array(estimates)
