"""Rescaling and geometric transforms, through the module and the shared object, against
scipy.ndimage and NumPy.

Conventions that differ from the peers, checked here on their own terms:
- vek places output sample i' of an axis rescaled by s at input position i'/s (float32), sample 0
  on sample 0, with no half-voxel centring; `ndi.zoom` spreads the samples over the whole axis, so
  the peer is `ndi.map_coordinates` at those positions (order 1, the edge sample repeated).
- integer images truncate after every one-axis pass (x, then y, then z); the peer works in float64,
  so a vek sample may differ by one where the exact value lies within 1e-3 of an integer.
- the point samplers round half away from zero, and the trilinear one takes the truncated voxel on
  the last column, row or slice: the transforms are compared on points at least one voxel inside.
- the shape-based rescaler places the object's edge on its border voxels (0 there, signed
  distances to them elsewhere), not half a voxel outside as edt(obj) - edt(~obj) would."""
import ctypes

import numpy as np
import pytest
from scipy import ndimage as ndi

import pyvek
from conftest import run_python
from vek_ctypes import ImageP, Matrix

RNG = np.random.default_rng(30)


def module_image(a, is3D=None):
    a = np.ascontiguousarray(a, dtype=np.int32)
    return pyvek.CreateImageFromNumPy(a, a.ndim == 3 if is3D is None else is3D)


def size_of(n, s):
    """(int)(|n s| + 0.5), the product in float32."""
    return int(abs(float(np.float32(n) * np.float32(s))) + 0.5)


def positions(n, s):
    return np.arange(size_of(n, s), dtype=np.float32) / np.float32(s)


def peer_pass(a, axis, s):
    """One linear pass as scipy computes it: samples at i'/s along `axis`, the edge repeated."""
    grids = [np.arange(k, dtype=np.float64) for k in a.shape]
    grids[axis] = positions(a.shape[axis], s).astype(np.float64)
    coords = np.meshgrid(*grids, indexing="ij")
    return ndi.map_coordinates(np.asarray(a, np.float64), coords, order=1, mode="nearest")


def assert_truncation_of(mine, peer):
    """mine is floor(peer), except one off where peer lies within 1e-3 of an integer (not on one)."""
    mine, peer = np.asarray(mine), np.asarray(peer)
    assert mine.shape == peer.shape
    floor = np.floor(peer)
    near = (np.abs(peer - np.round(peer)) < 1e-3) & (peer != np.round(peer))
    ok = (mine == floor) | (near & (np.abs(mine - floor) <= 1))
    assert ok.all(), f"{np.count_nonzero(~ok)} of {ok.size} samples differ, first at {np.argwhere(~ok)[0]}"


def photo(shape, levels=24):
    """A smooth 8-bit field quantised into plateaus: many equal neighbours, as in photographs."""
    field = ndi.gaussian_filter(RNG.random(shape), 3)
    field = (field - field.min()) / np.ptp(field)
    return (np.round(field * levels) * (255 // levels)).astype(np.int32)


# ---- linear rescaling --------------------------------------------------------------------------

@pytest.mark.parametrize("s", [0.37, 0.5, 1.7, 2.0, 3.3])
def test_one_axis_passes_match_the_peer(s):
    a = photo((23, 41))
    img = module_image(a)
    along_x = pyvek.Interp2D(img, s, 1.0).AsNumPy()
    along_y = pyvek.Interp2D(img, 1.0, s).AsNumPy()
    assert_truncation_of(along_x, peer_pass(a, 1, s))
    assert_truncation_of(along_y, peer_pass(a, 0, s))
    # A constant image stays constant (equal neighbours give their own value).
    flat = pyvek.Interp2D(module_image(np.full((5, 7), 206)), 1.7, s).AsNumPy()
    assert (flat == 206).all()


def test_planar_and_volume_rescaling_chain_truncated_passes():
    a = photo((19, 27))
    img = module_image(a)
    sx, sy = 1.6, 0.55
    x_only = pyvek.Interp2D(img, sx, 1.0).AsNumPy()
    both = pyvek.Interp2D(img, sx, sy)
    assert (both.xsize, both.ysize, both.zsize) == (size_of(27, sx), size_of(19, sy), 1)
    assert_truncation_of(both.AsNumPy(), peer_pass(x_only, 0, sy))
    assert both.dx == pytest.approx(1 / sx) and both.dy == pytest.approx(1 / sy)

    v = photo((9, 11, 13))
    vol = module_image(v)
    f = (1.3, 0.7, 2.1)
    after_x = pyvek.Interp(vol, f[0], 1.0, 1.0).AsNumPy()
    after_xy = pyvek.Interp(vol, f[0], f[1], 1.0).AsNumPy()
    out = pyvek.Interp(vol, *f)
    assert out.AsNumPy().shape == (size_of(9, f[2]), size_of(11, f[1]), size_of(13, f[0]))
    assert_truncation_of(after_x, peer_pass(v, 2, f[0]))
    assert_truncation_of(after_xy, peer_pass(after_x, 1, f[1]))
    assert_truncation_of(out.AsNumPy(), peer_pass(after_xy, 0, f[2]))


def test_colour_images_interpolate_their_chroma_in_2d_only():
    ycbcr = np.stack([photo((12, 15)), photo((12, 15), 8), photo((12, 15), 5)], axis=-1)
    img = module_image(ycbcr, False)
    out = pyvek.Interp2D(img, 1.5, 1.0).AsNumPy()
    assert out.shape == (12, size_of(15, 1.5), 3)
    for c in range(3):
        assert_truncation_of(out[..., c], peer_pass(ycbcr[..., c], 1, 1.5))
    vol = module_image(np.stack([photo((3, 4, 5))] * 3, axis=-1), True)
    assert pyvek.IsColorImage(vol)
    assert not pyvek.IsColorImage(pyvek.Interp(vol, 1.0, 1.0, 2.0))
    assert pyvek.IsColorImage(pyvek.Interp(vol, 1.0, 1.0, 1.0))


def test_resize_image_turns_sizes_into_factors():
    a = photo((10, 10))
    out = pyvek.ResizeImage(module_image(a), 20, 5, 7)
    assert (out.xsize, out.ysize, out.zsize) == (20, 5, 1)
    assert out.AsNumPy().tolist() == pyvek.Interp2D(module_image(a), 2.0, 0.5).AsNumPy().tolist()
    v = photo((4, 6, 8))
    out3 = pyvek.ResizeImage(module_image(v), 12, 3, 6)
    assert out3.AsNumPy().shape == (6, 3, 12)
    assert out3.AsNumPy().tolist() == pyvek.Interp(module_image(v), 1.5, 0.5, 1.5).AsNumPy().tolist()


# ---- float and multiband images, through the shared object ----------------------------------------

class FImage(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_float)), ("xsize", ctypes.c_int), ("ysize", ctypes.c_int),
                ("zsize", ctypes.c_int), ("dx", ctypes.c_float), ("dy", ctypes.c_float), ("dz", ctypes.c_float),
                ("tby", ctypes.POINTER(ctypes.c_int)), ("tbz", ctypes.POINTER(ctypes.c_int)), ("n", ctypes.c_int)]


class MImage(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(Matrix)), ("val", ctypes.POINTER(ctypes.POINTER(ctypes.c_float))),
                ("xsize", ctypes.c_int), ("ysize", ctypes.c_int), ("zsize", ctypes.c_int), ("dx", ctypes.c_float),
                ("dy", ctypes.c_float), ("dz", ctypes.c_float), ("tby", ctypes.POINTER(ctypes.c_int)),
                ("tbz", ctypes.POINTER(ctypes.c_int)), ("n", ctypes.c_ulong), ("m", ctypes.c_ulong)]


FImageP, MImageP = ctypes.POINTER(FImage), ctypes.POINTER(MImage)


@pytest.fixture(scope="module")
def lib(libvek_path):
    """A handle of our own: the declarations below do not touch other tests' mirrors."""
    lib = ctypes.CDLL(libvek_path)
    f, i = ctypes.c_float, ctypes.c_int
    for name, res, args in [
        ("vekCreateFImage", FImageP, [i, i, i]), ("vekDestroyFImage", None, [ctypes.POINTER(FImageP)]),
        ("vekCreateMImage", MImageP, [i, i, i, i]), ("vekDestroyMImage", None, [ctypes.POINTER(MImageP)]),
        ("vekCreateImage", ImageP, [i, i, i]), ("vekDestroyImage", None, [ctypes.POINTER(ImageP)]),
        ("vekFInterp2D", FImageP, [FImageP, f, f]), ("vekFInterp", FImageP, [FImageP, f, f, f]),
        ("vekMInterp2D", MImageP, [MImageP, f, f]), ("vekMInterp", MImageP, [MImageP, f, f, f]),
        ("vekShapeBasedInterp2D", ImageP, [ImageP, f, f]), ("vekShapeBasedInterp", ImageP, [ImageP, f, f, f]),
    ]:
        getattr(lib, name).restype = res
        getattr(lib, name).argtypes = args
    return lib


def grid_shape(img):
    c = img.contents
    return (c.ysize, c.xsize) if c.zsize == 1 else (c.zsize, c.ysize, c.xsize)


def fimage(lib, a):
    zs, ys, xs = (1,) + a.shape if a.ndim == 2 else a.shape
    img = lib.vekCreateFImage(xs, ys, zs)
    np.ctypeslib.as_array(img.contents.val, shape=(a.size,))[:] = a.ravel()
    return img


def fvalues(lib, img):
    out = np.ctypeslib.as_array(img.contents.val, shape=(img.contents.n,)).copy().reshape(grid_shape(img))
    lib.vekDestroyFImage(ctypes.byref(img))
    return out


def mimage(lib, a):
    """Bands last: (y, x, m) or (z, y, x, m)."""
    shape = a.shape[:-1]
    zs, ys, xs = (1,) + shape if len(shape) == 2 else shape
    img = lib.vekCreateMImage(xs, ys, zs, a.shape[-1])
    np.ctypeslib.as_array(img.contents.data.contents.val, shape=(a.size,))[:] = a.ravel()
    return img


def mvalues(lib, img):
    c = img.contents
    out = np.ctypeslib.as_array(c.data.contents.val, shape=(c.n * c.m,)).copy().reshape(grid_shape(img) + (c.m,))
    lib.vekDestroyMImage(ctypes.byref(img))
    return out


def peer_rescale(a, factors):
    """Every pass in float64 (float images do not truncate): the passes along the last axes first."""
    for axis, s in zip(range(a.ndim - 1, -1, -1), factors):
        if s != 1.0:
            a = peer_pass(a, axis, s)
    return a


@pytest.mark.parametrize("shape, factors", [((14, 17), (1.7, 0.6)), ((7, 9, 11), (0.8, 2.3, 1.4))])
def test_float_and_multiband_rescaling_match_the_peer(lib, shape, factors):
    a = (RNG.random(shape) * 100 - 30).astype(np.float32)
    bands = np.stack([a, 2 * a + 5, -a], axis=-1).astype(np.float32)
    if len(shape) == 2:
        f = fvalues(lib, lib.vekFInterp2D(img := fimage(lib, a), *factors))
        m_in = mimage(lib, bands)
        m = mvalues(lib, lib.vekMInterp2D(m_in, *factors))
    else:
        f = fvalues(lib, lib.vekFInterp(img := fimage(lib, a), *factors))
        m_in = mimage(lib, bands)
        m = mvalues(lib, lib.vekMInterp(m_in, *factors))
    lib.vekDestroyFImage(ctypes.byref(img))
    lib.vekDestroyMImage(ctypes.byref(m_in))
    peer = peer_rescale(a.astype(np.float64), factors)
    scale = np.abs(a).max()
    assert f.shape == peer.shape
    np.testing.assert_allclose(f, peer, rtol=0, atol=1e-6 * scale)
    for b in range(3):
        np.testing.assert_allclose(m[..., b], peer_rescale(bands[..., b].astype(np.float64), factors), rtol=0,
                                   atol=1e-6 * 2 * scale + 1e-5)


# ---- nearest neighbour -------------------------------------------------------------------------

def nearest_indices(n, s):
    return np.minimum(n - 1, np.floor(positions(n, s).astype(np.float64) + 0.5).astype(int))


@pytest.mark.parametrize("factors", [(2.0, 1.0, 1.0), (0.6, 1.7, 2.5), (1.25, 0.4, 0.5)])
def test_nearest_neighbour_picks_rounded_positions(factors):
    v = RNG.integers(0, 1000, size=(5, 7, 9)).astype(np.int32)
    sx, sy, sz = factors
    out = pyvek.InterpByNearestNeighbor(module_image(v), sx, sy, sz).AsNumPy()
    expected = v[np.ix_(nearest_indices(5, sz), nearest_indices(7, sy), nearest_indices(9, sx))]
    assert out.tolist() == expected.tolist()
    plane = v[0]
    out2 = pyvek.Interp2DByNearestNeighbor(module_image(plane), sx, sy)
    assert out2.AsNumPy().tolist() == plane[np.ix_(nearest_indices(7, sy), nearest_indices(9, sx))].tolist()
    assert (out2.dx, out2.dy, out2.dz) == pytest.approx((1 / sx, 1 / sy, 1.0))
    row = pyvek.InterpByNearestNeighbor(module_image(np.array([[3, 5, 8]])), 2.0, 1.0, 1.0).AsNumPy()
    assert row.tolist() == [[3, 5, 5, 8, 8, 8]]


# ---- shape-based rescaling ---------------------------------------------------------------------

def ball(shape, centre, radius):
    grid = np.indices(shape)
    return sum((g - c) ** 2 for g, c in zip(grid, centre)) <= radius * radius


def reference_object(label, value, factors, out_shape):
    """The object of one label as the rescaler defines it, computed with scipy: on the label's box,
    0 on the border voxels (those with a 4-/6-neighbour outside the nonzero voxels or the box),
    signed distances to them elsewhere, rescaled linearly at i'/s per axis; placed at the box's
    corner times the factors."""
    box = ndi.find_objects((label == value).astype(int))[0]
    obj = label[box] != 0
    cross = ndi.generate_binary_structure(obj.ndim, 1)
    inner = ndi.binary_erosion(np.pad(obj, 1), cross)[(slice(1, -1),) * obj.ndim]
    border = obj & ~inner
    dist = ndi.distance_transform_edt(~border)
    signed = np.where(obj, dist, -dist)
    grids = [positions(n, s).astype(np.float64) for n, s in zip(obj.shape, factors)]
    rescaled = ndi.map_coordinates(signed, np.meshgrid(*grids, indexing="ij"), order=1, mode="nearest") >= 0
    out = np.zeros(out_shape, bool)
    begin = [min(int(np.floor(float(np.float32(b.start) * np.float32(s)) + 0.5)), n - 1)
             for b, s, n in zip(box, factors, out_shape)]
    stop = [min(b + k, n) for b, k, n in zip(begin, rescaled.shape, out_shape)]
    out[tuple(slice(b, e) for b, e in zip(begin, stop))] = rescaled[tuple(slice(0, e - b) for b, e in zip(begin, stop))]
    return out


def iou(a, b):
    return np.count_nonzero(a & b) / np.count_nonzero(a | b)


@pytest.mark.parametrize("radius, factor", [(5, 2.0), (7, 1.5), (9, 0.6), (12, 1.3)])
def test_shape_based_rescaling_of_disks_and_balls(lib, radius, factor):
    for ndim in (2, 3):
        side = 2 * radius + 9
        label = ball((side,) * ndim, (radius + 3,) * ndim, radius).astype(np.int32)
        shape = label.shape if ndim == 3 else (1,) + label.shape
        img = lib.vekCreateImage(shape[2], shape[1], shape[0])
        np.ctypeslib.as_array(img.contents.val, shape=(label.size,))[:] = label.ravel()
        out = (lib.vekShapeBasedInterp2D(img, factor, factor) if ndim == 2 else
               lib.vekShapeBasedInterp(img, factor, factor, factor))
        lib.vekDestroyImage(ctypes.byref(img))
        mine = np.ctypeslib.as_array(out.contents.val, shape=(out.contents.n,)).copy().reshape(grid_shape(out))
        lib.vekDestroyImage(ctypes.byref(out))
        if ndim == 2:
            mine = mine.reshape(mine.shape[-2:])
        out_shape = tuple(size_of(n, factor) for n in label.shape)
        assert mine.shape == out_shape
        assert set(np.unique(mine).tolist()) <= {0, 1}
        assert iou(mine == 1, reference_object(label, 1, (factor,) * ndim, out_shape)) >= 0.97, ndim
