"""Planes, slices, reslicing and projections along a plane, through ctypes on the shared object,
against the JSON reader, scipy.ndimage and NumPy."""
import ctypes
import json

import numpy as np
import pytest
from scipy import ndimage as ndi

from plane_ctypes import (destroy_plane, image, library, plane, rotation_to_normal, round_half_away, slice_points,
                          take)


@pytest.fixture(scope="module")
def lib(libvek_path):
    return library(libvek_path)


def test_written_plane_is_the_json_object_of_its_two_keys(lib, tmp_path):
    p = plane(lib, (12.25, -3.5, 7.0), (1.0, 2.0, 3.0))
    path = tmp_path / "out" / "plane.json"
    lib.vekWritePlane(p, b"%s", str(path).encode())
    with open(path) as fp:
        data = json.load(fp)
    assert list(data) == ["normal", "reference-point"]
    np.testing.assert_allclose(data["normal"], np.array([1, 2, 3]) / np.sqrt(14), atol=1e-6)
    np.testing.assert_allclose(data["reference-point"], [12.25, -3.5, 7.0], atol=1e-6)
    back = lib.vekReadPlane(b"%s", str(path).encode())
    assert (back.contents.normal.x, back.contents.normal.y, back.contents.normal.z) == (
        p.contents.normal.x, p.contents.normal.y, p.contents.normal.z)
    assert (back.contents.pos.x, back.contents.pos.y, back.contents.pos.z) == (12.25, -3.5, 7.0)
    destroy_plane(lib, back)
    destroy_plane(lib, p)


@pytest.mark.parametrize("normal", [(0.3, -0.5, 0.8), (-0.7, 0.2, -0.4), (0.0, 1.0, 0.0), (1.0, 0.0, 0.0)])
def test_oblique_slice_is_scipy_linear_interpolation(lib, capfd, normal):
    rng = np.random.default_rng(7)
    vol = rng.integers(0, 1000, size=(20, 24, 28))
    img = image(lib, vol)
    pos = (13.3, 11.7, 9.6)
    p = plane(lib, pos, normal)
    xsize, ysize = 31, 27
    mine, _ = take(lib, lib.vekGetSlice(img, p, xsize, ysize))
    mine = mine[0]
    # The plane's stored (unit) normal is what the slice rotates to.
    n = p.contents.normal
    R = rotation_to_normal(lib, (n.x, n.y, n.z))
    P = slice_points(R, pos, xsize, ysize)
    capfd.readouterr()

    # Points at least one voxel inside, where both samplers interpolate.
    inside = np.ones(mine.shape, bool)
    for axis, size in zip(P, (28, 24, 20)):
        inside &= (axis >= 1) & (axis <= size - 2)
    assert inside.sum() > 200
    coords = np.stack([P[2][inside], P[1][inside], P[0][inside]]).astype(np.float64)
    theirs = ndi.map_coordinates(vol.astype(np.float64), coords, order=1)
    diff = mine[inside] - round_half_away(theirs)
    tie = np.abs(theirs - np.floor(theirs) - 0.5) < 1e-3
    assert np.all(diff[~tie] == 0)
    assert np.all(np.abs(diff[tie]) <= 1)

    # Points that round outside the volume are 0.
    outside = np.zeros(mine.shape, bool)
    for axis, size in zip(P, (28, 24, 20)):
        outside |= (axis <= -0.5) | (axis >= size - 0.5)
    assert outside.any() and np.all(mine[outside] == 0)
    destroy_plane(lib, p)
    lib.vekDestroyImage(ctypes.byref(img))


ORDERS = {0: "xyz", 1: "xzy", 2: "yxz", 3: "yzx", 4: "zxy", 5: "zyx"}


def test_simple_reslice_is_numpy_flip_and_transpose(lib):
    rng = np.random.default_rng(3)
    vol = rng.integers(-500, 500, size=(7, 5, 6))  # z, y, x
    voxel = (0.5, 2.0, 3.5)
    img = image(lib, vol, voxel)
    axis_of = {"x": 2, "y": 1, "z": 0}  # NumPy axis of each input axis
    for order, letters in ORDERS.items():
        for signs in range(8):
            inc = [-1 if (signs >> a) & 1 else 1 for a in range(3)]
            flipped = vol
            for a, letter in enumerate("xyz"):
                if inc[a] < 0:
                    flipped = np.flip(flipped, axis_of[letter])
            # NumPy's axes run z, y, x: output z comes first.
            expected = np.transpose(flipped, [axis_of[letters[2]], axis_of[letters[1]], axis_of[letters[0]]])
            out, out_voxel = take(lib, lib.vekResliceImageSimple(img, *inc, order))
            assert np.array_equal(out, expected), (letters, inc)
            assert out_voxel == tuple(voxel["xyz".index(c)] for c in letters)
    lib.vekDestroyImage(ctypes.byref(img))


@pytest.mark.parametrize("z,n", [(5, 2), (1, 3), (8, 1), (4, 0)])
def test_projections_along_z_are_numpy_reductions(lib, capfd, z, n):
    rng = np.random.default_rng(11)
    vol = rng.integers(0, 4000, size=(10, 9, 12))
    img = image(lib, vol)
    lo, hi = max(z - n, 0), min(z + n + 1, vol.shape[0])
    results = {}
    for name in ("Max", "Mean", "Min"):
        p = plane(lib, (6.0, 4.5, float(z)))
        results[name], _ = take(lib, getattr(lib, f"vekProject{name}Value")(img, p, 12, 9, n))
        assert p.contents.pos.z == hi - 1  # the last slice taken
        destroy_plane(lib, p)
    capfd.readouterr()
    assert np.array_equal(results["Max"][0], np.max(vol[lo:hi], 0))
    assert np.array_equal(results["Mean"][0], vol[lo:hi].sum(0) // (2 * n + 1))
    assert np.array_equal(results["Min"][0], np.min(vol[lo:hi], 0))
    lib.vekDestroyImage(ctypes.byref(img))
