"""Flips, rotations and scaling through the module, against NumPy and scipy.ndimage.

vek maps every output voxel u' back to P = M (u' - output centre) + input centre, the centres being
half the sizes as reals, and samples P with its point samplers: bilinear (2-D) or trilinear (3-D),
rounded half away from zero, 0 where P rounds outside, and the truncated voxel on the last column,
row or slice. `ndi.affine_transform` takes input coordinates = matrix @ output + offset in (z, y, x)
order and interpolates in float64, so the comparisons keep to points at least one voxel inside the
input and allow one off where the peer's value is a tie (within 1e-3 of .5)."""
import numpy as np
import pytest
from scipy import ndimage as ndi

import pyvek
from conftest import run_python

RNG = np.random.default_rng(109)


def module_image(a, is3D=None):
    a = np.ascontiguousarray(a, dtype=np.int32)
    return pyvek.CreateImageFromNumPy(a, a.ndim == 3 if is3D is None else is3D)


def smooth(shape, top=255):
    field = ndi.gaussian_filter(RNG.random(shape), 2)
    return np.round(top * (field - field.min()) / np.ptp(field)).astype(np.int32)


def assert_rounding_of(mine, peer, where):
    """mine equals peer rounded half away from zero on `where`, one off at ties."""
    peer = peer[where]
    rounded = np.where(peer < 0, np.ceil(peer - 0.5), np.floor(peer + 0.5))
    tie = np.abs(np.abs(peer - np.trunc(peer)) - 0.5) < 1e-3
    diff = np.abs(mine[where] - rounded)
    assert where.any()
    assert ((diff == 0) | (tie & (diff <= 1))).all(), f"{np.count_nonzero(diff > 0)} of {diff.size} differ"


# ---- flips -------------------------------------------------------------------------------------

def test_flips_equal_numpy():
    v = RNG.integers(-50, 300, size=(3, 4, 5))
    vol = module_image(v)
    for axis, np_axis in [(pyvek.VEK_AXIS_X, 2), (pyvek.VEK_AXIS_Y, 1), (pyvek.VEK_AXIS_Z, 0), (7, 2)]:
        out = pyvek.FlipImage(vol, axis)
        assert out.AsNumPy().tolist() == np.flip(v, np_axis).tolist()
        assert pyvek.FlipImage(out, axis).AsNumPy().tolist() == v.tolist()
    colour = RNG.integers(0, 256, size=(4, 6, 3))
    img = module_image(colour, False)
    flipped = pyvek.FlipImage(img, pyvek.VEK_AXIS_Y)
    assert flipped.AsNumPy().tolist() == np.flip(colour, 0).tolist()
    assert pyvek.FlipImage(flipped, pyvek.VEK_AXIS_Y).AsNumPy().tolist() == colour.tolist()


# ---- rotations ---------------------------------------------------------------------------------

def test_planar_rotation_by_a_quarter_turn_is_rot90_with_one_empty_column():
    for shape in [(4, 6), (5, 8), (7, 7)]:
        a = RNG.integers(1, 256, size=shape)
        img = module_image(a)
        img.dx, img.dy = 0.5, 2.0
        assert pyvek.RotateImage2D(img, 0.0).AsNumPy().tolist() == a.tolist()
        out = pyvek.RotateImage2D(img, 90.0)
        # Output (x', y') reads input (y', ysize - x'): the input's first row falls one past the
        # last output column, and output column 0 maps to row ysize, outside.
        r = out.AsNumPy()
        assert r.shape == (shape[1], shape[0])
        assert (r[:, 0] == 0).all()
        assert r[:, 1:].tolist() == np.rot90(a, -1)[:, :-1].tolist()
        assert (out.dx, out.dy) == pytest.approx((-2.0, 0.5), abs=1e-6)
    diamond = pyvek.RotateImage2D(module_image(RNG.integers(1, 256, size=(10, 10))), 45.0).AsNumPy()
    assert diamond.shape == (14, 14)
    assert diamond[0, 0] == diamond[0, -1] == diamond[-1, 0] == diamond[-1, -1] == 0
    assert diamond[7, 7] > 0


def rotation(axis, degrees):
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    if axis == "x":
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


@pytest.mark.parametrize("tx, ty", [(30.0, 0.0), (0.0, -50.0), (25.0, 70.0)])
def test_volume_rotation_matches_affine_transform(tx, ty):
    v = smooth((12, 16, 20)).astype(np.float64)  # (z, y, x)
    out = pyvek.RotateImage(module_image(v), tx, ty)
    m = int(np.sqrt(12 * 12 + 16 * 16 + 20 * 20) + 0.5)
    mine = out.AsNumPy()
    assert mine.shape == (m, m, m)
    back = (rotation("y", ty) @ rotation("x", tx)).T  # in (x, y, z) order
    flip = np.eye(3)[::-1]
    matrix = flip @ back @ flip  # in (z, y, x) order
    centre_in = np.array([12, 16, 20]) / 2.0
    offset = centre_in - matrix @ np.full(3, m / 2.0)
    peer = ndi.affine_transform(v, matrix, offset, output_shape=(m, m, m), order=1)
    grid = np.indices((m, m, m)).reshape(3, -1).astype(np.float64)
    P = (matrix @ grid + offset[:, None]).reshape((3, m, m, m))
    inside = np.all([(P[k] >= 1) & (P[k] <= n - 2) for k, n in enumerate(v.shape)], axis=0)
    assert_rounding_of(mine, peer, inside)
    sizes = rotation("y", ty) @ rotation("x", tx) @ np.array([1.0, 1.0, 1.0])
    assert (out.dx, out.dy, out.dz) == pytest.approx(tuple(sizes), abs=1e-5)


# ---- scaling -----------------------------------------------------------------------------------

@pytest.mark.parametrize("factors", [(2.0, 2.0, 2.0), (0.7, 1.6, 1.3)])
def test_volume_scaling_matches_affine_transform(factors):
    v = smooth((8, 10, 12)).astype(np.float64)
    sx, sy, sz = factors
    out = pyvek.ScaleImage(module_image(v), sx, sy, sz)
    shape = tuple(int(abs(float(np.float32(n) * np.float32(s))) + 0.5) for n, s in zip(v.shape, (sz, sy, sx)))
    mine = out.AsNumPy()
    assert mine.shape == shape
    inverse = np.array([np.float32(1) / np.float32(s) for s in (sz, sy, sx)], dtype=np.float64)
    peer = ndi.affine_transform(v, np.diag(inverse), 0.0, output_shape=shape, order=1)
    P = np.indices(shape).astype(np.float64) * inverse[:, None, None, None]
    inside = np.all([P[k] < n - 1 for k, n in enumerate(v.shape)], axis=0)
    assert_rounding_of(mine, peer, inside)
    assert (out.dx, out.dy, out.dz) == pytest.approx((1 / sx, 1 / sy, 1 / sz))


@pytest.mark.parametrize("factors", [(2.0, 2.0), (0.6, 1.7)])
def test_planar_scaling_matches_affine_transform(factors):
    # A planar image given to the volume scaler is scaled in 2-D (bilinear), after a warning.
    a = smooth((30, 40)).astype(np.float64)
    sx, sy = factors
    out = pyvek.ScaleImage(module_image(a), sx, sy, 1.0)
    shape = tuple(int(abs(float(np.float32(n) * np.float32(s))) + 0.5) for n, s in zip(a.shape, (sy, sx)))
    mine = out.AsNumPy()
    assert mine.shape == shape
    inverse = np.array([np.float32(1) / np.float32(s) for s in (sy, sx)], dtype=np.float64)
    peer = ndi.affine_transform(a, np.diag(inverse), 0.0, output_shape=shape, order=1)
    P = np.indices(shape).astype(np.float64) * inverse[:, None, None]
    inside = np.all([P[k] < n - 1 for k, n in enumerate(a.shape)], axis=0)
    assert_rounding_of(mine, peer, inside)
    assert (out.dx, out.dy) == pytest.approx((1 / sx, 1 / sy))


def test_planar_scaling_warnings_and_errors_in_a_subprocess():
    # The warning goes to the C standard output, flushed when the error ends the process.
    proc = run_python("""
        import numpy as np, pyvek
        img = pyvek.CreateImageFromNumPy(np.array([[10, 20], [30, 40]], np.int32), False)
        print(pyvek.ScaleImage(img, 2.0, 1.0, 3.0).AsNumPy().tolist(), flush=True)
        vol = pyvek.CreateImageFromNumPy(np.zeros((2, 3, 4), np.int32), True)
        pyvek.RotateImage2D(vol, 10.0)
    """)
    assert proc.returncode == 255
    assert "[[10, 15, 20, 0], [30, 30, 40, 0]]" in proc.stdout
    assert "\nWarning in vekScaleImage: \nInput Image is 2D. Then, using function vekScaleImage2D instead\n" in proc.stdout
    assert proc.stderr == "\nError in vekRotateImage2D: \nImage must be 2D\n"


# ---- alignment ---------------------------------------------------------------------------------

def test_align_object_turns_an_ellipse_along_y_onto_x():
    from skimage.measure import regionprops

    yy, xx = np.indices((61, 61))
    mask = (((xx - 30) / 7.0) ** 2 + ((yy - 30) / 22.0) ** 2 <= 1).astype(np.int32)
    assert abs(regionprops(mask)[0].orientation) < 1e-6  # along the rows
    for value in (1, 255):
        out = pyvek.AlignObject(module_image(mask * value)).AsNumPy()
        assert set(np.unique(out)) == {0, value}
        (props,) = regionprops((out > 0).astype(np.int32))
        assert abs(abs(props.orientation) - np.pi / 2) < 0.02
        assert abs(props.area - mask.sum()) < 0.1 * mask.sum()  # bilinear samples, rounded
    proc = run_python("""
        import numpy as np, pyvek
        pyvek.AlignObject(pyvek.CreateImageFromNumPy(np.zeros((5, 5), np.int32), False))
    """)
    assert proc.returncode == 255 and "Error in vekAlignObject" in proc.stderr
    assert "No object inside the image" in proc.stderr
