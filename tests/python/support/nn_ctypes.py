"""ctypes mirrors of the tensor and neural-network records (include/vekTensor.h,
include/vekDeepLearning.h), the signatures of their functions, and NumPy views of tensors.

Shared by the pytest suite and the peer benchmarks."""
import ctypes

import numpy as np

import vek_ctypes
from vek_ctypes import IntArray, c_float_p, c_int_p


class Tensor(ctypes.Structure):
    _fields_ = [
        ("val", c_float_p),
        ("dimension", c_int_p),
        ("accDimension", c_int_p),
        ("allocated", ctypes.c_bool),
        ("ndimension", ctypes.c_int),
        ("n", ctypes.c_long),
    ]


TensorP = ctypes.POINTER(Tensor)
ActivationFunction = ctypes.CFUNCTYPE(ctypes.c_float, ctypes.c_float)


class Layer(ctypes.Structure):
    _fields_ = [
        ("labelDict", ctypes.c_void_p),
        ("weight", TensorP),
        ("weightUpdate", TensorP),
        ("bias", TensorP),
        ("biasUpdate", TensorP),
        ("data", TensorP),
        ("mask", TensorP),
        ("error", TensorP),
        ("out", TensorP),
        ("outError", TensorP),
        ("buffer", c_float_p),
        ("ibuffer", c_int_p),
        ("bufferSize", ctypes.c_long),
        ("idxCounter", ctypes.c_int),
        ("sampleIdx", ctypes.c_void_p),
        ("fileset", ctypes.c_void_p),
        ("dataset", ctypes.c_void_p),
        ("X", ctypes.c_void_p),
        ("Y", ctypes.c_void_p),
        ("status", ctypes.c_int),
        ("featMean", TensorP),
        ("featStdev", TensorP),
        ("act", ctypes.c_void_p),
        ("actDeriv", ctypes.c_void_p),
        ("forward", ctypes.c_void_p),
        ("backward", ctypes.c_void_p),
        ("update", ctypes.c_void_p),
        ("type", ctypes.c_int),
        ("isSharedBuffer", ctypes.c_bool),
        ("nclasses", ctypes.c_int),
        ("ninput", ctypes.c_int),
        ("noutput", ctypes.c_int),
        ("kernelx", ctypes.c_int),
        ("kernely", ctypes.c_int),
        ("kernelz", ctypes.c_int),
        ("xout", ctypes.c_int),
        ("yout", ctypes.c_int),
        ("zout", ctypes.c_int),
        ("xdata", ctypes.c_int),
        ("ydata", ctypes.c_int),
        ("zdata", ctypes.c_int),
        ("xstride", ctypes.c_int),
        ("ystride", ctypes.c_int),
        ("zstride", ctypes.c_int),
        ("pad", ctypes.c_int),
    ]


LayerP = ctypes.POINTER(Layer)


class Network(ctypes.Structure):
    _fields_ = [
        ("nlayers", ctypes.c_int),
        ("curLayer", ctypes.c_int),
        ("layers", ctypes.POINTER(LayerP)),
        ("learnRate", ctypes.c_float),
        ("weightDecay", ctypes.c_float),
        ("miniBatch", ctypes.c_int),
        ("loss", ctypes.c_float),
        ("epoch", ctypes.c_int),
        ("iteration", ctypes.c_int),
        ("verbose", ctypes.c_bool),
        ("label", TensorP),
        ("sharedBuffer", c_float_p),
        ("sharedBufferSize", ctypes.c_long),
        ("sharedImg2ColBuffer", c_float_p),
        ("sharedImg2ColSize", ctypes.c_long),
    ]


NetworkP = ctypes.POINTER(Network)
ACT = ctypes.c_void_p  # activation functions are passed as the library's own function addresses
STEP = [NetworkP, ctypes.c_int]
_i = ctypes.c_int

SIGNATURES = {
    "vekCreateTensorWithDimArray": (TensorP, [_i, c_int_p]),
    "vekDestroyTensor": (None, [ctypes.POINTER(TensorP)]),
    "vekMultTensors": (TensorP, [TensorP, TensorP]),
    "vekCreateNeuralNetwork": (NetworkP, [_i, _i]),
    "vekAppendLayer": (None, [NetworkP, LayerP]),
    "vekDestroyNeuralNetwork": (None, [ctypes.POINTER(NetworkP)]),
    "vekFullyConnectedLayer": (LayerP, [NetworkP, _i, _i, ACT, ACT]),
    "vekConvolutionLayer2D": (LayerP, [NetworkP, _i, _i, _i, _i, _i, _i, _i, _i, _i, ACT, ACT]),
    "vekMaxPoolingLayer2D": (LayerP, [NetworkP, _i, _i, _i, _i, _i]),
    "vekFullyConnectedForward": (None, STEP),
    "vekFullyConnectedBackward": (None, STEP),
    "vekConvolutionForward": (None, STEP),
    "vekConvolutionBackward": (None, STEP),
    "vekMaxPoolingForward": (None, STEP),
    "vekMaxPoolingBackward": (None, STEP),
    "vekRandomSeed": (None, [ctypes.c_uint]),
    "vekCol2Img": (None, [c_float_p, _i, _i, _i, _i, _i, _i, c_float_p]),
    "vekNeuralCorrelation": (None, [TensorP, TensorP, _i, _i, TensorP]),
    "vekNeuralConvolution": (None, [TensorP, TensorP, _i, _i, TensorP]),
}

ACTIVATIONS = ["vekRelu", "vekLeakyRelu", "vekSigm", "vekTanh", "vekNoAct"]


def bind(lib):
    """Declares the signatures above on the loaded library and returns it."""
    vek_ctypes.bind(lib, SIGNATURES)
    for name in ACTIVATIONS:
        for fn in (getattr(lib, name), getattr(lib, name + "Deriv")):
            fn.restype = ctypes.c_float
            fn.argtypes = [ctypes.c_float]
    return lib


def address(lib, name):
    """The address of a library function, to pass as a callback."""
    return ctypes.cast(getattr(lib, name), ctypes.c_void_p).value


def activation(lib, name):
    """(act, actDeriv) addresses of a named activation ("vekRelu", ...)."""
    return address(lib, name), address(lib, name + "Deriv")


def view(T):
    """A NumPy view of a tensor's values with its shape (writes go to the tensor)."""
    t = T.contents
    shape = tuple(t.dimension[d] for d in range(t.ndimension))
    return np.ctypeslib.as_array(t.val, shape=(t.n,)).reshape(shape)


def new_tensor(lib, array):
    """A new tensor holding a copy of the array (float32)."""
    array = np.ascontiguousarray(array, dtype=np.float32)
    dims = (ctypes.c_int * array.ndim)(*array.shape)
    T = lib.vekCreateTensorWithDimArray(array.ndim, dims)
    if array.size:
        view(T)[...] = array
    return T


def destroy_tensor(lib, T):
    lib.vekDestroyTensor(ctypes.byref(T))


def layer(net, l):
    return net.contents.layers[l].contents


def float_pointer(array):
    return array.ctypes.data_as(c_float_p)


# ---- networks: input layers, passes, training, descriptions ----------------------------------------

def bind_networks(lib):
    """Declares the network functions (and what their tests need) on a handle of the library of its
    own: the data-set, file-set and image records are passed as plain pointers here."""
    bind(lib)
    P = ctypes.c_void_p
    net, lay = NetworkP, LayerP
    signatures = {
        "vekImageLayer": (lay, [net, P]),
        "vekEmptyImageLayer": (lay, [net, _i, _i, _i, _i]),
        "vekEmptyImageLayerForwardOnly": (lay, [net, _i, _i, _i, _i]),
        "vekDataSetLayer": (lay, [net, P]),
        "vekRawDataLayer": (lay, [net, P, P]),
        "vekImageForward": (None, STEP),
        "vekDataSetForward": (None, STEP),
        "vekRawDataForward": (None, STEP),
        "vekImageLayerStatus": (None, [lay, ctypes.c_uint]),
        "vekDataSetLayerStatus": (None, [lay, ctypes.c_uint]),
        "vekFeedEmptyImageLayerImgPath": (_i, [net, ctypes.c_char_p]),
        "vekFeedEmptyImageLayerColorImg": (_i, [net, c_int_p, c_int_p, c_int_p]),
        "vekClearEmptyImageLayerBatch": (None, [net]),
        "vekNetForward": (None, [net]),
        "vekNetBackward": (None, [net]),
        "vekNetUpdateWeight": (None, [net]),
        "vekNeuralNetGradientDescent": (None, [net, _i]),
        "vekNeuralNetClassifyImageSet": (TensorP, [net, P, ctypes.c_ubyte]),
        "vekNeuralNetClassifyDataSet": (None, [net, P, ctypes.c_ubyte]),
        "vekNeuralNetDataSetFeatures": (P, [net, _i]),
        "vekNetworkAllocateSharedBuffers": (None, [net]),
        "vekCreateNeuralNetworkFromJson": (net, [ctypes.c_char_p]),
        "vekCreateWeightedNeuralNetworkFromJson": (
            net, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, _i, ctypes.c_bool]),
        "vekPrintNeuralNet": (None, [net]),
        "vekSquaredLossLayer": (lay, [net, _i]),
        "vekCreateMatrix": (P, [_i, _i]),
        "vekDestroyMatrix": (None, [ctypes.POINTER(P)]),
        "vekCreateDataSet": (P, [_i, _i]),
        "vekDestroyDataSet": (None, [ctypes.POINTER(P)]),
        "vekLoadFileSetFromDirOrCSV": (P, [ctypes.c_char_p, ctypes.c_long, ctypes.c_bool]),
        "vekDestroyFileSet": (None, [ctypes.POINTER(P)]),
    }
    return vek_ctypes.bind(lib, signatures)


def order_of(layer):
    """An input layer's sample order (sampleIdx) as a list."""
    arr = ctypes.cast(layer.sampleIdx, ctypes.POINTER(IntArray)).contents
    return [arr.val[i] for i in range(arr.n)]


def set_layer(net, l, layer):
    net.contents.layers[l] = layer


def write_pnm(path, array):
    """A binary PGM (2-D array, y by x) or PPM (3-D, y by x by 3) of 8-bit values."""
    array = np.ascontiguousarray(array, dtype=np.uint8)
    magic = b"P5" if array.ndim == 2 else b"P6"
    h, w = array.shape[:2]
    with open(path, "wb") as f:
        f.write(magic + b"\n%d %d\n255\n" % (w, h))
        f.write(array.tobytes())
