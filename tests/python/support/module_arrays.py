"""NumPy arrays into and out of the module's image records, for the tests that build their inputs
through pyvek."""
import ctypes

import numpy as np

import pyvek

# A planar relief of a few basins, small enough to follow a forest over it by hand.
BASINS = np.array([[5, 4, 3, 4, 5, 6],
                   [4, 1, 2, 3, 6, 7],
                   [3, 2, 3, 6, 2, 6],
                   [4, 5, 6, 2, 0, 5]], dtype=np.int32)


def image(values):
    """A module image of a 2-D (y, x) or 3-D (z, y, x) integer array, by CreateImageFromNumPy."""
    values = np.asarray(values)
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, np.int32), values.ndim == 3)


def mimage(features):
    """A module multiband image of a (y, x, bands) or (z, y, x, bands) float array."""
    return pyvek.CreateMImageFromNumPy(np.ascontiguousarray(features, np.float32))


def array(img, shape):
    """A record's values (AsNumPy) in the given shape."""
    return np.asarray(img.AsNumPy()).reshape(shape)


def view(pointer, n, ctype=ctypes.c_int, dtype=np.int32):
    """The n values at `pointer` (a record's val), as a writable array without a copy."""
    return np.frombuffer((ctype * n).from_address(int(pointer)), dtype=dtype)


def module_image(values):
    """A module image (CreateImage) holding a 2-D (y, x) or 3-D (z, y, x) array, written through its
    values."""
    values = np.asarray(values)
    zs, ys, xs = (1,) + values.shape if values.ndim == 2 else values.shape
    img = pyvek.CreateImage(xs, ys, zs)
    view(img.val, img.n)[:] = values.ravel()
    return img


def values(img, shape):
    """A copy of an image's values in the given shape."""
    return view(img.val, img.n).reshape(shape).copy()


def image_values(img):
    """A copy of a planar image's values, shaped (ysize, xsize)."""
    return values(img, (img.ysize, img.xsize))


def fields(s, *names):
    """The named fields of every node of a module linked set (Set, LabeledSet), in list order: the
    value itself for one name, a tuple for more."""
    out = []
    while s is not None:
        out.append(getattr(s, names[0]) if len(names) == 1 else tuple(getattr(s, n) for n in names))
        s = s.next
    return out


def elements(s):
    """The elements of a module set, in list order."""
    return fields(s, "elem")


def pairs(s):
    """(elem, label) of a module labelled set, in list order (the order its voxels are queued in)."""
    return fields(s, "elem", "label")
