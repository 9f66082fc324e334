"""The twelve distance functions against float32 loops written from their stated order and
precision (bit for bit) and against SciPy's distances; distance tables against SciPy's cdist and
pdist and scikit-learn's euclidean_distances; the distance-table file."""
import ctypes
import math
import struct

import numpy as np
import pytest
from scipy.spatial import distance as sd
from scipy.stats import pearsonr
from sklearn.metrics.pairwise import euclidean_distances

from dataset_ctypes import (
    ArcWeightFun,
    bind,
    dataset_from_array,
    destroy_dataset,
    destroy_table,
    minkowski,
    table_array,
)

f32 = np.float32
# The C library's single-precision power, which the functions call (NumPy's vector power rounds
# some results differently).
_libm = ctypes.CDLL("libm.so.6")
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]


def powf(x, y):
    return f32(_libm.powf(float(x), float(y)))


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek)


# ---- the functions as written: one float32 (or double) step at a time ----------------------------


def weighted_squares(u, v, w):
    acc = f32(0)
    for a, b, x in zip(u, v, w):
        d = a - b
        acc = acc + x * (d * d)
    return acc


def weighted_powers(u, v, w):
    acc = f32(0)
    for a, b, x in zip(u, v, w):
        acc = acc + powf(np.abs(a - b), x)
    return acc


def mean(x):
    acc = f32(0)
    for a in x:
        acc = acc + a
    return acc / f32(len(x))


def var(x):
    m, acc = mean(x), f32(0)
    for a in x:
        acc = acc + (a - m) * (a - m)
    return acc / f32(len(x))


def cov(x, y):
    mx, my, acc = mean(x), mean(y), f32(0)
    for a, b in zip(x, y):
        acc = acc + (a - mx) * (b - my)
    return acc / f32(len(x))


def model(number, u, v, w, table=None):
    if number == 1:
        return np.sqrt(weighted_squares(u, v, w))
    if number == 2:
        return f32(math.log(float(np.sqrt(weighted_squares(u, v, w))) + 1.0) * 4095.0)
    if number == 3:
        return weighted_powers(u, v, w)
    if number == 4:
        return f32(math.log(float(weighted_powers(u, v, w)) + 1.0) * 4095.0)
    if number == 5:
        return f32(1.0 - math.exp(-float(np.sqrt(weighted_squares(u, v, w))) / 20.0))
    if number == 6:
        acc = f32(0)
        for a, b, x in zip(u, v, w):
            acc = acc + x * a * b
        return f32(0.5 - 0.5 * float(acc))
    if number == 7:
        vals, res, expo = table
        m, acc = f32(res), f32(0)
        for a, b, x in zip(u, v, w):
            k = np.trunc((b - a) * m)
            term = vals[res + int(k)] if -res <= k <= res else powf(np.abs(k / m), expo)
            acc = acc + x * term
        return acc
    if number == 8:
        r = np.abs(cov(u, v) / np.sqrt(var(u) * var(v)))
        return f32(1.0 - float(r))
    if number == 9:
        a, b = var(u), var(v)
        r = cov(u, v) / np.sqrt(a * b)
        s = a + b
        radicand = max(s * s - f32(4) * a * b * (f32(1) - r * r), f32(0))
        return s - np.sqrt(radicand)
    if number == 10:
        acc = f32(0)
        for a, b in zip(u, v):
            d = a - b
            acc = f32(float(acc) + float(d * d) / (float(a) + float(b) + 1e-7))
        return acc
    if number == 11:
        acc = f32(0)
        for a, b in zip(u[::-1], v[::-1]):
            d = f32(math.sqrt(float(a)) - math.sqrt(float(b)))
            acc = acc + d * d
        return f32(0.707106781 * math.sqrt(float(acc)))
    if number == 12:
        acc = f32(0)
        for a, b in zip(u[::-1], v[::-1]):
            acc = acc + np.sqrt(a * b)
        return acc
    raise ValueError(number)


def call(lib, number, u, v, w):
    fp = ctypes.POINTER(ctypes.c_float)
    args = [np.ascontiguousarray(x, dtype=np.float32) for x in (u, v, w)]
    ptrs = [a.ctypes.data_as(fp) for a in args]
    return f32(getattr(lib, f"vekDistance{number}")(*ptrs, len(u)))


def same_bits(a, b):
    return np.asarray(a, np.float32).view(np.uint32) == np.asarray(b, np.float32).view(np.uint32)


@pytest.fixture
def minkowski_table(lib):
    lib.vekSetMinkowskiTable(50, 1.5)
    t = minkowski(lib)
    yield np.ctypeslib.as_array(t.val, shape=(t.n,)).copy(), t.resolution, f32(t.exponent)
    lib.vekDestroyMinkowskiTable()


def test_every_function_matches_its_stated_order_and_precision(lib, minkowski_table):
    rng = np.random.default_rng(7)
    vals, res, expo = minkowski_table
    # the table itself: |(i - m) / m|^e with the quotient in float32
    i = np.arange(2 * res + 1)
    expected = np.array([powf(q, expo) for q in np.abs((i - res).astype(f32) / f32(res))], dtype=f32)
    assert np.array_equal(vals.view(np.uint32), expected.view(np.uint32))
    for d in range(1, 65):
        u, v = (rng.random(d, dtype=np.float32) for _ in range(2))
        w = (rng.random(d, dtype=np.float32) + f32(0.5)).astype(np.float32)
        for number in range(1, 13):
            got = call(lib, number, u, v, w)
            with np.errstate(invalid="ignore", divide="ignore"):  # one feature: no correlation
                want = model(number, list(u), list(v), list(w), minkowski_table)
            assert same_bits(got, want) or (np.isnan(got) and np.isnan(want)), (number, d, got, want)


def test_functions_agree_with_scipy(lib):
    rng = np.random.default_rng(11)
    ones = lambda d: np.ones(d, np.float32)  # noqa: E731
    for d in range(1, 65):
        u, v = (rng.random(d, dtype=np.float32) for _ in range(2))
        w = rng.random(d, dtype=np.float32) + f32(0.5)
        u64, v64 = u.astype(np.float64), v.astype(np.float64)
        close = lambda got, want, atol=1e-6: np.testing.assert_allclose(got, want, rtol=1e-5, atol=atol)  # noqa
        close(call(lib, 1, u, v, w), sd.euclidean(u64, v64, w=w.astype(np.float64)))
        close(call(lib, 3, u, v, ones(d)), sd.cityblock(u64, v64))
        close(call(lib, 3, u, v, 2 * ones(d)), sd.sqeuclidean(u64, v64))
        close(call(lib, 11, u, v, ones(d)), sd.euclidean(np.sqrt(u64), np.sqrt(v64)) / math.sqrt(2))
        un, vn = (x / np.linalg.norm(x) for x in (u, v))
        close(call(lib, 6, un, vn, ones(d)), 0.5 * sd.cosine(un.astype(np.float64), vn.astype(np.float64)))
        if d >= 3:
            close(call(lib, 8, u, v, ones(d)), 1 - abs(pearsonr(u64, v64)[0]), atol=1e-5)
            c = np.cov([u64, v64], bias=True)
            scale = float(c[0, 0] + c[1, 1])
            close(call(lib, 9, u, v, ones(d)), 2 * np.linalg.eigvalsh(c)[0], atol=1e-5 * scale)


def test_tables_agree_with_cdist_and_pdist(lib):
    rng = np.random.default_rng(3)
    X1 = rng.random((120, 17), dtype=np.float32)
    X2 = rng.random((45, 17), dtype=np.float32)
    Z1, Z2 = dataset_from_array(lib, X1), dataset_from_array(lib, X2)
    try:
        T = lib.vekCompDistanceTable(Z1, Z2)
        np.testing.assert_allclose(table_array(T), sd.cdist(X1, X2), rtol=1e-5, atol=1e-6)
        destroy_table(lib, T)
        S = lib.vekCompDistanceTable(Z1, Z1)
        same = table_array(S)
        np.testing.assert_allclose(same, sd.squareform(sd.pdist(X1)), rtol=1e-5, atol=1e-6)
        assert np.array_equal(same, same.T) and not same.diagonal().any()
        destroy_table(lib, S)
        E = lib.vekCompEuclDistanceTable(Z1, Z2)
        eucl = table_array(E)
        assert not np.isnan(eucl).any()
        np.testing.assert_allclose(eucl, euclidean_distances(X1, X2), rtol=0, atol=1e-4)
        destroy_table(lib, E)
        E = lib.vekCompEuclDistanceTable(Z1, Z1)
        eucl = table_array(E)
        assert not np.isnan(eucl).any() and np.array_equal(eucl, eucl.T) and not eucl.diagonal().any()
        np.testing.assert_allclose(eucl, euclidean_distances(X1), rtol=0, atol=1e-4)
        destroy_table(lib, E)
    finally:
        destroy_dataset(lib, Z1)
        destroy_dataset(lib, Z2)


def test_same_set_table_takes_the_upper_triangle_of_a_callers_function(lib):
    calls = []

    @ArcWeightFun
    def towards(f1, f2, alpha, n):
        calls.append((f1[0], f2[0]))
        return f2[0] - f1[0]  # not symmetric

    X = np.array([[0], [1], [4], [9]], dtype=np.float32)
    Z = dataset_from_array(lib, X)
    try:
        Z.contents.vekArcWeight = ctypes.cast(towards, ctypes.c_void_p)
        Z.contents.function_number = 0
        T = lib.vekCompDistanceTable(Z, Z)
        got = table_array(T)
        destroy_table(lib, T)
    finally:
        destroy_dataset(lib, Z)
    upper = X[:, 0][None, :] - X[:, 0][:, None]
    want = np.triu(upper) + np.triu(upper).T
    assert np.array_equal(got, want)
    assert sorted(calls) == sorted((float(X[i, 0]), float(X[j, 0])) for i in range(4) for j in range(i + 1, 4))


def test_table_file_layout(lib, tmp_path):
    A = np.array([[0.5, 1.5, 2.5], [3.5, -4.5, 5.25]], dtype=np.float32)
    T = lib.vekCreateDistanceTable(2, 3)
    for r in range(2):
        for c in range(3):
            T.contents.distance_table[r][c] = A[r, c]
    path = tmp_path / "table.bin"
    lib.vekWriteDistanceTable(T, str(path).encode())
    destroy_table(lib, T)
    assert path.read_bytes() == struct.pack("<ii", 2, 3) + A.astype("<f4").tobytes()
    back = lib.vekReadDistanceTable(str(path).encode())
    assert np.array_equal(table_array(back), A)
    destroy_table(lib, back)
