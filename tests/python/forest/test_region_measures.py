"""Integral images through the module and against NumPy's cumulative sums; component sizes against
SciPy's labelling and NumPy's counts."""
import ctypes

import numpy as np
from scipy import ndimage

import pyvek
from vek_ctypes import ImageP, destroy_image, image_from_array


def module_image(values):
    values = np.asarray(values, dtype=np.int32)
    ys, xs = values.shape
    img = pyvek.CreateImage(xs, ys, 1)
    np.frombuffer((ctypes.c_int * img.n).from_address(int(img.val)), dtype=np.int32)[:] = values.ravel()
    return img


def float_values(fimg):
    return [[fimg[x + fimg.xsize * y] for x in range(fimg.xsize)] for y in range(fimg.ysize)]


def test_integral_image_and_box_sums_through_the_module():
    ones = module_image(np.ones((3, 4)))
    integral = pyvek.IntegralImage(ones)
    assert float_values(integral) == [[1, 2, 3, 4], [2, 4, 6, 8], [3, 6, 9, 12]]
    boxes = pyvek.CumValueInRegion(integral, 0, 0, 0, 1, 1, 1)
    assert float_values(boxes) == [[0, 0, 0, 0], [0, 4, 4, 0], [0, 0, 0, 0]]


class FImage(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_float)), ("xsize", ctypes.c_int), ("ysize", ctypes.c_int),
                ("zsize", ctypes.c_int), ("dx", ctypes.c_float), ("dy", ctypes.c_float), ("dz", ctypes.c_float),
                ("tby", ctypes.POINTER(ctypes.c_int)), ("tbz", ctypes.POINTER(ctypes.c_int)), ("n", ctypes.c_int)]


def test_integral_image_equals_numpy_cumsum(libvek):
    libvek.vekCreateImage.restype = ImageP
    libvek.vekCreateImage.argtypes = [ctypes.c_int] * 3
    libvek.vekDestroyImage.argtypes = [ctypes.POINTER(ImageP)]
    libvek.vekIntegralImage.restype = ctypes.POINTER(FImage)
    libvek.vekIntegralImage.argtypes = [ImageP]
    libvek.vekDestroyFImage.argtypes = [ctypes.POINTER(ctypes.POINTER(FImage))]
    rng = np.random.default_rng(11)
    for arr in (rng.integers(0, 256, (512, 512)), rng.integers(0, 4096, (64, 48, 40))):
        img = image_from_array(libvek, arr)
        out = libvek.vekIntegralImage(img)
        got = np.ctypeslib.as_array(out.contents.val, shape=(arr.size,)).reshape(arr.shape).astype(np.float64)
        expected = arr.astype(np.float64)
        for axis in range(arr.ndim):
            expected = np.cumsum(expected, axis=axis)
        # one rounding to single precision: within half a unit in the last place
        np.testing.assert_allclose(got, expected, rtol=2.0**-24, atol=0)
        libvek.vekDestroyFImage(ctypes.byref(out))
        destroy_image(libvek, img)


def test_component_sizes_equal_bincount_of_the_labels(libvek):
    libvek.vekComponentSizes.restype = ImageP
    libvek.vekComponentSizes.argtypes = [ImageP]
    rng = np.random.default_rng(5)
    for shape in ((300, 200), (40, 30, 20)):
        binary = (rng.random(shape) < 0.3).astype(np.int32)
        lab, _ = ndimage.label(binary, structure=np.ones((3,) * binary.ndim))  # 8- or 26-connected
        img = image_from_array(libvek, binary)
        out = libvek.vekComponentSizes(img)
        got = np.ctypeslib.as_array(out.contents.val, shape=(binary.size,)).reshape(shape).copy()
        np.testing.assert_array_equal(got, np.bincount(lab.ravel())[lab])
        destroy_image(libvek, out)
        destroy_image(libvek, img)
