"""The normal-table index and the ray clipping of the renderers, through ctypes on the shared object
(these functions are not in the Python module), against NumPy models of their definitions."""
import ctypes

import numpy as np
import pytest

from plane_ctypes import Point
from vek_ctypes import bind

c_void_p, c_int, c_float = ctypes.c_void_p, ctypes.c_int, ctypes.c_float

SIGNATURES = {
    "vekCreateFImage": (c_void_p, [c_int, c_int, c_int]),
    "vekDestroyFImage": (None, [ctypes.POINTER(c_void_p)]),
    "vekCreateGraphicalContext": (c_void_p, [c_void_p, c_void_p]),
    "vekDestroyGraphicalContext": (None, [ctypes.POINTER(c_void_p)]),
    "vekSetViewDir": (None, [c_void_p, c_float, c_float]),
    "vekGetNormalIndex": (c_int, [Point]),
    "vekCreateNormalTable": (ctypes.POINTER(c_float), []),
    "vekIntersectionPoints": (ctypes.c_bool, [c_void_p, ctypes.POINTER(Point), ctypes.POINTER(Point), Point, Point]),
}


@pytest.fixture(scope="module")
def lib(libvek_path):
    return bind(ctypes.CDLL(libvek_path), SIGNATURES)


def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + np.float32(0.5))


def normal_index(N):
    """The table index by its definition: elevation and azimuth in whole degrees toward zero."""
    N = N.astype(np.float64)
    e = np.trunc(np.degrees(np.arcsin(np.clip(N[:, 2], -1, 1)))).astype(int)
    a = np.trunc(np.degrees(np.arctan2(N[:, 1], N[:, 0]))).astype(int)
    a[a < 0] += 360
    return a + 360 * e + 32401


def test_normal_index_is_the_quantised_direction_of_random_unit_vectors(lib):
    rng = np.random.default_rng(11)
    N = rng.normal(size=(3000, 3))
    N = (N / np.linalg.norm(N, axis=1, keepdims=True)).astype(np.float32)
    got = np.array([lib.vekGetNormalIndex(Point(*map(float, n))) for n in N])
    np.testing.assert_array_equal(got, normal_index(N))
    # The table entry of each index lies within the quantisation of the vector.
    table = lib.vekCreateNormalTable()
    T = np.ctypeslib.as_array(table, shape=(65161 * 3,)).reshape(-1, 3).copy()
    ctypes.CDLL(None).free(ctypes.cast(table, c_void_p))
    assert np.all(np.sum(T[got] * N, axis=1) > np.cos(np.radians(1.5)))
    e = np.radians(np.arange(-90, 91), dtype=np.float64).astype(np.float32).astype(np.float64)
    az = np.radians(np.arange(360), dtype=np.float64).astype(np.float32).astype(np.float64)
    model = np.stack([np.outer(np.cos(e), np.cos(az)), np.outer(np.cos(e), np.sin(az)),
                      np.repeat(np.sin(e)[:, None], 360, axis=1)], axis=-1).reshape(-1, 3).astype(np.float32)
    np.testing.assert_array_equal(T[1:], model)
    np.testing.assert_array_equal(T[0], 0)


def faces_of(X, Y, Z):
    f = np.float32
    half = lambda s: f(s * 0.5)
    return [((half(X), half(Y), f(0)), (0, 0, -1)), ((half(X), half(Y), f(Z - 1)), (0, 0, 1)),
            ((half(X), f(0), half(Z)), (0, -1, 0)), ((half(X), f(Y - 1), half(Z)), (0, 1, 0)),
            ((f(0), half(Y), half(Z)), (-1, 0, 0)), ((f(X - 1), half(Y), half(Z)), (1, 0, 0))]


def dot32(a, b):
    return np.float32(np.float32(np.float32(a[0] * b[0]) + np.float32(a[1] * b[1])) + np.float32(a[2] * b[2]))


def clip_model(sizes, P0, d):
    """The face test in single precision: a face counts when the hit point rounds inside."""
    P0 = np.asarray(P0, np.float32)
    d = np.asarray(d, np.float32)
    lo, hi = np.float32(np.finfo(np.float32).max), -np.float32(np.finfo(np.float32).max)
    for c, n in faces_of(*sizes):
        c, n = np.asarray(c, np.float32), np.asarray(n, np.float32)
        s = dot32(n, d)
        if not abs(float(s)) > 1e-7:
            continue
        lam = np.float32(dot32(c - P0, n) / s)
        X = round_half_away(P0 + lam * d)
        if np.all(X >= 0) and np.all(X < np.asarray(sizes)):
            lo, hi = min(lo, lam), max(hi, lam)
    if hi > lo:
        return True, round_half_away(P0 + lo * d), round_half_away(P0 + hi * d)
    return False, np.zeros(3), np.zeros(3)


@pytest.mark.parametrize("sizes", [(12, 9, 7), (5, 16, 3)])
def test_intersection_points_equal_the_face_model_on_random_rays(lib, sizes):
    scene = c_void_p(lib.vekCreateFImage(*sizes))
    gc = c_void_p(lib.vekCreateGraphicalContext(scene, None))
    rng = np.random.default_rng(sum(sizes))
    centre = np.asarray(sizes, np.float32) / 2
    hits = 0
    for k in range(400):
        P0 = (centre + rng.uniform(-25, 25, 3)).astype(np.float32)
        target = centre + rng.uniform(-1, 1, 3) * np.asarray(sizes) * 0.7
        d = (target - P0)
        if k % 5 == 0:
            d[rng.integers(3)] = 0  # parallel to two faces
        d = (d / np.linalg.norm(d)).astype(np.float32)
        P1, Pn = Point(), Point()
        met = lib.vekIntersectionPoints(gc, ctypes.byref(P1), ctypes.byref(Pn), Point(*map(float, P0)),
                                        Point(*map(float, d)))
        want, W1, Wn = clip_model(sizes, P0, d)
        assert met == want, (P0, d)
        np.testing.assert_array_equal([P1.x, P1.y, P1.z], W1)
        np.testing.assert_array_equal([Pn.x, Pn.y, Pn.z], Wn)
        hits += met
    assert 100 < hits < 400
    lib.vekDestroyGraphicalContext(ctypes.byref(gc))
    lib.vekDestroyFImage(ctypes.byref(scene))
