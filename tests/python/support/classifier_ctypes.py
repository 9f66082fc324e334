"""ctypes mirrors of the generic classifier's records, the logistic-regression model and the image
classifier's entries (include/vekClassification.h), with their declarations. Shared by the tests
and the peer benchmarks; none of these functions is wrapped by the Python module."""
import ctypes

import vek_ctypes
from dataset_ctypes import DataSetP, MatrixP, TableP
from opf_ctypes import GraphP
from vek_ctypes import ImageP, LabeledSetP, SetP

c_double_p = ctypes.POINTER(ctypes.c_double)
SVM, OPFSUP, KNN, RANDOM = 1, 2, 3, 4

InnerFun = ctypes.CFUNCTYPE(None, ctypes.c_void_p, DataSetP)
DestroyFun = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
KnnDistanceFun = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float),
                                  ctypes.c_long, ctypes.c_void_p)


class GenericClassifier(ctypes.Structure):
    _fields_ = [("classifier", ctypes.c_void_p), ("destroy", ctypes.c_void_p), ("fit", ctypes.c_void_p),
                ("predict", ctypes.c_void_p), ("name", ctypes.c_char_p)]


class OPFSUPClassifier(ctypes.Structure):
    _fields_ = [("graph", GraphP), ("distanceTable", TableP), ("prototypes", SetP), ("recomputeTable", ctypes.c_bool)]


class KnnClassifier(ctypes.Structure):
    _fields_ = [("Z", DataSetP), ("distanceFunction", ctypes.c_void_p), ("copyFeats", ctypes.c_bool),
                ("distanceArgs", ctypes.c_void_p), ("k", ctypes.c_long)]


class RandomClassifier(ctypes.Structure):
    _fields_ = [("probabilities", c_double_p), ("nclasses", ctypes.c_long)]


class LogReg(ctypes.Structure):
    _fields_ = [("nclasses", ctypes.c_int), ("nfeats", ctypes.c_int), ("reserved", ctypes.c_float), ("coef", MatrixP)]


GenericP = ctypes.POINTER(GenericClassifier)
LogRegP = ctypes.POINTER(LogReg)
_f, _i = ctypes.c_float, ctypes.c_int

SIGNATURES = {
    "vekCreateGenericClassifier": (GenericP, [_i]),
    "vekTrainGenericClassifier": (None, [GenericP, DataSetP]),
    "vekPredictGenericClassifier": (None, [GenericP, DataSetP]),
    "vekDestroyGenericClassifier": (None, [ctypes.POINTER(GenericP)]),
    "vekCreateLogReg": (LogRegP, []),
    "vekLogRegTrain": (LogRegP, [DataSetP]),
    "vekLogRegClassify": (None, [LogRegP, DataSetP]),
    "vekDestroyLogReg": (None, [ctypes.POINTER(LogRegP)]),
    "vekWriteLogReg": (None, [LogRegP, ctypes.c_char_p]),
    "vekReadLogReg": (LogRegP, [ctypes.c_char_p]),
    "vekTrainImageClassifierByOPF": (GraphP, [ImageP, LabeledSetP, _f]),
    "vekBuildTestImageDataSet": (DataSetP, [ImageP, _f]),
    "vekClassifyImageByOPF": (ImageP, [ImageP, GraphP, _f, _i, ctypes.POINTER(ImageP)]),
    "vekEstimateClassifierBoundariesDecision": (ImageP, [DataSetP, GenericP]),
    "vekEstimateClassifierBoundariesDecision2": (ImageP, [DataSetP, GenericP]),
}


def bind(lib):
    return vek_ctypes.bind(lib, SIGNATURES)


def inner(C, record):
    """The generic classifier's inner record as a pointer to its ctypes mirror."""
    return ctypes.cast(C.contents.classifier, ctypes.POINTER(record))


def destroy_generic(lib, C):
    lib.vekDestroyGenericClassifier(ctypes.byref(C))


def destroy_logreg(lib, m):
    lib.vekDestroyLogReg(ctypes.byref(m))
