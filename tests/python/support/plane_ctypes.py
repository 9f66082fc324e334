"""ctypes access to planes, slices, reslicing and the projections along a plane, on a handle of the
shared object of its own (these functions are not in the Python module). Shared by the pytest suite
and the peer benchmarks; the layouts follow include/vekPlane.h and include/vekBasicDataTypes.h."""
import ctypes

import numpy as np

from vek_ctypes import Image, ImageP, MatrixP, bind


class Point(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float), ("z", ctypes.c_float)]


class Plane(ctypes.Structure):
    _fields_ = [("pos", Point), ("normal", Point)]


PlaneP = ctypes.POINTER(Plane)
f, i = ctypes.c_float, ctypes.c_int

SIGNATURES = {
    "vekCreateImage": (ImageP, [i, i, i]),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekCreatePlane": (PlaneP, []),
    "vekDestroyPlane": (None, [ctypes.POINTER(PlaneP)]),
    "vekSetPlanePos": (None, [PlaneP, f, f, f]),
    "vekSetPlaneOrient": (None, [PlaneP, f, f, f]),
    "vekWritePlane": (None, [PlaneP, ctypes.c_char_p]),
    "vekReadPlane": (PlaneP, [ctypes.c_char_p]),
    "vekRotationMatrixToAlignZWithVector": (MatrixP, [Point]),
    "vekDestroyMatrix": (None, [ctypes.POINTER(MatrixP)]),
    "vekGetSlice": (ImageP, [ImageP, PlaneP, i, i]),
    "vekResliceImage": (ImageP, [ImageP, PlaneP, i, i, i]),
    "vekResliceImageSimple": (ImageP, [ImageP, i, i, i, i]),
    "vekProjectMeanValue": (ImageP, [ImageP, PlaneP, i, i, i]),
    "vekProjectMinValue": (ImageP, [ImageP, PlaneP, i, i, i]),
    "vekProjectMaxValue": (ImageP, [ImageP, PlaneP, i, i, i]),
}


def library(path):
    """A handle of its own on the shared object at `path`, with the declarations above."""
    return bind(ctypes.CDLL(path), SIGNATURES)


def image(lib, arr, voxel=(1.0, 1.0, 1.0)):
    """A new vekImage of a (z, y, x) integer array with voxel sizes (dx, dy, dz)."""
    arr = np.ascontiguousarray(arr, dtype=np.int32)
    zs, ys, xs = arr.shape
    img = lib.vekCreateImage(xs, ys, zs)
    ctypes.memmove(img.contents.val, arr.ctypes.data, arr.nbytes)
    img.contents.dx, img.contents.dy, img.contents.dz = voxel
    return img


def take(lib, img):
    """The (z, y, x) values and voxel sizes of an image the library made, which is then destroyed."""
    c = img.contents
    out = np.ctypeslib.as_array(c.val, shape=(c.n,)).copy().reshape(c.zsize, c.ysize, c.xsize)
    voxel = (c.dx, c.dy, c.dz)
    lib.vekDestroyImage(ctypes.byref(img))
    return out, voxel


def plane(lib, pos, normal=(0.0, 0.0, 1.0)):
    p = lib.vekCreatePlane()
    lib.vekSetPlanePos(p, *pos)
    lib.vekSetPlaneOrient(p, *normal)
    return p


def destroy_plane(lib, p):
    lib.vekDestroyPlane(ctypes.byref(p))


def rotation_to_normal(lib, normal):
    """The 4 x 4 float32 matrix of vekRotationMatrixToAlignZWithVector (which prints its angles)."""
    M = lib.vekRotationMatrixToAlignZWithVector(Point(*normal))
    R = np.ctypeslib.as_array(M.contents.val, shape=(16,)).copy().reshape(4, 4)
    lib.vekDestroyMatrix(ctypes.byref(M))
    return R


def slice_points(R, pos, xsize, ysize):
    """The (ysize, xsize) float32 points of a slice's pixels, term by term in float32 as the library
    computes them: R (j - xsize/2, i - ysize/2, 0) + pos."""
    f32 = np.float32
    v, u = np.meshgrid(np.arange(ysize, dtype=f32) - f32(ysize) * f32(0.5),
                       np.arange(xsize, dtype=f32) - f32(xsize) * f32(0.5), indexing="ij")
    return [R[r, 0] * u + R[r, 1] * v + R[r, 2] * f32(0) + R[r, 3] + f32(pos[r]) for r in range(3)]


def round_half_away(v):
    return np.where(v < 0, -np.floor(-v + 0.5), np.floor(v + 0.5)).astype(np.int64)


__all__ = ["Image", "Plane", "PlaneP", "Point", "library", "image", "take", "plane", "destroy_plane",
           "rotation_to_normal", "slice_points", "round_half_away"]
