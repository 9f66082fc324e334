"""Synthetic heads for the brain MRI tests and benchmark rows: an ellipsoidal skull around a brain
with a dark fissure between the hemispheres, two ventricles and a smooth grey/white pattern,
mirror-symmetric about a plane through (cx, ysize/2, zsize/2) tilted by `tilt` degrees about z."""
import numpy as np


def synthetic_head(shape, cx=None, tilt=0.0):
    """A (z, y, x) int32 head; cx defaults to the column xsize // 2, the centre of the library's
    brain mirror, about which an untilted head is exactly its own mirror image (brain_mirror)."""
    zs, ys, xs = shape
    cx = xs // 2 if cx is None else cx
    t = np.deg2rad(tilt)
    z, y, x = np.mgrid[0:zs, 0:ys, 0:xs].astype(np.float32)
    dx, dy = x - cx, y - ys / 2
    u, v, w = np.cos(t) * dx + np.sin(t) * dy, -np.sin(t) * dx + np.cos(t) * dy, z - zs / 2
    a, b, c = 0.36 * xs, 0.42 * ys, 0.42 * zs
    r = (u / a) ** 2 + (v / b) ** 2 + (w / c) ** 2
    head = np.where(r < 1, 180 + np.round(40 * np.cos(w / c * 3) * np.cos(v / b * 2)), 0)
    head[(r < 1) & (np.abs(u) < 0.9) & (v < 0.45 * b)] = 40
    vent = ((np.abs(u) - 0.32 * a) / (0.12 * a)) ** 2 + (v / (0.3 * b)) ** 2 + (w / (0.25 * c)) ** 2 < 1
    head[(r < 0.72) & vent] = 60
    head[(r >= 0.72) & (r < 1)] = 420
    return head.astype(np.int32)


def brain_mirror(v):
    """v (z, y, x) mirrored as the brain operators pair columns: x with 2c - x, c = xsize // 2 (for an
    odd width v[..., ::-1]); column 0 of an even width has no partner and keeps its own value."""
    xs = v.shape[-1]
    cols = 2 * (xs // 2) - np.arange(xs)
    cols[cols >= xs] = np.flatnonzero(cols >= xs)
    return v[..., cols]


def module_image(a):
    """The (z, y, x) array as a module image of int32 voxels."""
    import pyvek  # here, so that the benchmark rows can use the heads without the module

    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), True)
