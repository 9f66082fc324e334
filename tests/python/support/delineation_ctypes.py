"""ctypes access to the delineation operators that the module does not wrap (relaxed dynamic trees,
the float maps of the relaxed egg pipeline, the relaxation of label borders), on a handle of the
shared object of its own. Layouts: include/vekImage.h, include/vekFImage.h, include/vekMImage.h."""
import ctypes

import numpy as np

import vek_ctypes
from vek_ctypes import (AdjRelP, FImage, FImageP, ImageP, LabeledSetP, MImageP, SetP, array_from_image,
                        image_from_array, made_relation_offsets, mimage_from_array)

c_float = ctypes.c_float
c_int = ctypes.c_int

SIGNATURES = {
    "vekCreateImage": (ImageP, [c_int] * 3),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekCreateFImage": (FImageP, [c_int] * 3),
    "vekDestroyFImage": (None, [ctypes.POINTER(FImageP)]),
    "vekCreateMImage": (MImageP, [c_int] * 4),
    "vekDestroyMImage": (None, [ctypes.POINTER(MImageP)]),
    "vekCircular": (AdjRelP, [c_float]),
    "vekSpheric": (AdjRelP, [c_float]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekDynamicTrees": (ImageP, [MImageP, ImageP, ImageP]),
    "vekRelaxedDynamicTrees": (FImageP, [MImageP, ImageP, ImageP, FImageP, FImageP]),
    "vekMin_Max_Normalize": (None, [FImageP, c_int, ctypes.c_bool]),
    "vekCombineSaliencyByAlphaConfidence": (None, [FImageP, FImageP, c_float]),
    "vekRelaxationProcedureOptimized": (None, [FImageP, FImageP, ImageP, ImageP, c_int]),
    "vekFilterSaliencyByAreaIntervalInPlace": (None, [FImageP, c_int, c_int]),
    "vekCopyFImageInPlace": (None, [FImageP, FImageP]),
    "vekRelaxedDelineateEggComp": (FImageP, [ImageP, SetP, MImageP, c_int, ImageP, c_float, c_float, c_float]),
}


def library(path):
    return vek_ctypes.library(path, SIGNATURES)


def shape_of(arr):
    """(xsize, ysize, zsize) of a (y, x) or (z, y, x) array."""
    zs, ys, xs = (1,) + arr.shape if arr.ndim == 2 else arr.shape
    return xs, ys, zs


image = image_from_array
mimage = mimage_from_array  # of a (y, x, bands) or (z, y, x, bands) float array
values = array_from_image  # a copy of an image's (int or float) values with the given shape


def fimage(lib, arr):
    arr = np.ascontiguousarray(arr, dtype=np.float32)
    img = lib.vekCreateFImage(*shape_of(arr))
    ctypes.memmove(img.contents.val, arr.ctypes.data, arr.nbytes)
    return img


def offsets(lib, radius, three_d=False):
    """The displacements of vekCircular(radius) (vekSpheric for 3-D), in stored order."""
    return made_relation_offsets(lib, "vekSpheric" if three_d else "vekCircular", radius)


def neighbours(shape, offs):
    """For a (z, y, x) shape, the in-domain neighbours of every voxel, origin left out, in relation
    order."""
    zs, ys, xs = shape
    out = []
    for p in range(xs * ys * zs):
        z, r = divmod(p, xs * ys)
        y, x = divmod(r, xs)
        nb = []
        for dx, dy, dz in offs[1:]:
            u, v, w = x + dx, y + dy, z + dz
            if 0 <= u < xs and 0 <= v < ys and 0 <= w < zs:
                nb.append(u + v * xs + w * xs * ys)
        out.append(nb)
    return out


def free(lib, *records):
    for r in records:
        if isinstance(r, FImageP):
            lib.vekDestroyFImage(ctypes.byref(r))
        elif isinstance(r, MImageP):
            lib.vekDestroyMImage(ctypes.byref(r))
        else:
            lib.vekDestroyImage(ctypes.byref(r))


__all__ = ["FImage", "FImageP", "AdjRelP", "ImageP", "LabeledSetP", "MImageP", "SetP", "library", "image",
           "fimage", "mimage", "values", "free"]
