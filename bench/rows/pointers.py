"""The rows that hand the library's records over as plain addresses (filters, kernel banks, FFTs,
multiband layers and binary patterns, drawing, descriptors; in processing and features): the
declarations of those functions with void pointers, and NumPy views of the values behind an
address. Their handles declare FILTERS (and LAYERS) after vek_ctypes.SIGNATURES, so that these
functions take and return addresses while the images keep their record mirror."""
import ctypes

import numpy as np
from vek_ctypes import ImageP

V, f, i, P = ctypes.c_void_p, ctypes.c_float, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)

FILTERS = {
    "vekRectangular": (V, [i, i]), "vekCuboid": (V, [i, i, i]), "vekCircular": (V, [f]),
    "vekSpheric": (V, [f]), "vekUniformKernel": (V, [V]), "vekDestroyKernel": (None, [P]),
    "vekLinearFilter": (ImageP, [ImageP, V]), "vekMedianFilter": (ImageP, [ImageP, V]),
    "vekSobelGradientMagnitude": (ImageP, [ImageP]), "vekFastBilateralFilter2D": (ImageP, [ImageP, i, f]),
    "vekCreateMImage": (V, [i, i, i, i]), "vekDestroyMImage": (None, [P]), "vekFFT2D": (V, [V]),
    "vekFFT3D": (V, [V]), "vekMMLinearFilter": (V, [V, V]), "vekRandomMMKernel": (V, [V, i, i]),
    "vekDestroyMMKernel": (None, [P]), "vekDestroyAdjRel": (None, [P]), "vekMMKernelToMatrix": (V, [V]),
    "vekDestroyMatrix": (None, [P]),
}

LAYERS = {
    "vekCreateMatrix": (V, [i, i]), "vekMConvolution": (V, [V, V, V, i]), "vekMMaxPooling": (V, [V, f, i]),
    "vekLocalBinaryPattern": (ImageP, [ImageP, V]), "vekVLBP": (ImageP, [ImageP]),
    "vek3DLBPTOP": (V, [ImageP]), "vekDestroyImageArray": (None, [P]),
}


def destroy(fn, ptr):
    """fn(&ptr): a destroy function of the library called on a record held as an address."""
    fn(ctypes.byref(ctypes.c_void_p(ptr)))


class _MImageHead(ctypes.Structure):
    # the leading members of vekMImage: its value matrix (voxels x bands) comes first
    _fields_ = [("data", ctypes.c_void_p)]


class _MatrixHead(ctypes.Structure):
    _fields_ = [("nrows", ctypes.c_int), ("ncols", ctypes.c_int), ("n", ctypes.c_long),
                ("val", ctypes.POINTER(ctypes.c_float))]


def matrix_values(ptr):
    head = _MatrixHead.from_address(ptr)
    return np.ctypeslib.as_array(head.val, shape=(head.n,))


def mimage_values(ptr):
    return matrix_values(_MImageHead.from_address(ptr).data)


def mimage_of(lib, a):
    """A multiband image of a (z, y, x, m) float array."""
    z, y, x, m = a.shape
    img = lib.vekCreateMImage(x, y, z, m)
    mimage_values(img)[:] = a.ravel()
    return img


def mimage_call(lib, fn, shape, *args):
    """A call of a library operator that returns a new multiband image, copied out to NumPy and
    released."""

    def call():
        out = fn(*args)
        values = mimage_values(out).reshape(shape).copy()
        destroy(lib.vekDestroyMImage, out)
        return values

    return call


def untimed_mimage_copy(lib, shape):
    """An after-round hook that copies a returned multiband image out to NumPy and releases it,
    outside the timed span: the library's time is its call, as the peers' is theirs."""

    def after(_round, out):
        values = mimage_values(out).reshape(shape).copy()
        destroy(lib.vekDestroyMImage, out)
        return values

    return after
