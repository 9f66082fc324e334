"""Matrix products, decompositions and statistics through the shared object, compared with numpy."""
import ctypes
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vek_ctypes import MatrixP as MatrixPtr


@pytest.fixture(scope="module")
def lib(libvek_path):
    # A handle of our own: the argument types set here must not leak into other modules' calls.
    libvek = ctypes.CDLL(libvek_path)
    libvek.vekCreateMatrix.restype = MatrixPtr
    libvek.vekCreateMatrix.argtypes = [ctypes.c_int, ctypes.c_int]
    libvek.vekDestroyMatrix.restype = None
    libvek.vekDestroyMatrix.argtypes = [ctypes.POINTER(MatrixPtr)]
    libvek.vekSingleValueDecomp.restype = None
    libvek.vekSingleValueDecomp.argtypes = [MatrixPtr] + [ctypes.POINTER(MatrixPtr)] * 3
    libvek.vekMultMatricesInPlace.restype = None
    libvek.vekMultMatricesInPlace.argtypes = [MatrixPtr, MatrixPtr, ctypes.c_bool, ctypes.c_bool,
                                              ctypes.POINTER(MatrixPtr)]
    libvek.vekMatrixDeterminant.restype = ctypes.c_double
    libvek.vekMatrixDeterminant.argtypes = [MatrixPtr]
    for name in ("vekInvertMatrix", "vekPseudoInvertMatrix", "vekGeneralizedEigenvalues", "vekCoFactorMatrix",
                 "vekCovarianceMatrix", "vekCentralizeMatrix", "vekUnitNormMatrix", "vekTransposeMatrix"):
        getattr(libvek, name).restype = MatrixPtr
        getattr(libvek, name).argtypes = [MatrixPtr]
    libvek.vekLeastSquares.restype = MatrixPtr
    libvek.vekLeastSquares.argtypes = [MatrixPtr, MatrixPtr]
    return libvek


def to_vek(lib, a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    M = lib.vekCreateMatrix(a.shape[1], a.shape[0])
    if a.size:
        ctypes.memmove(M.contents.val, a.ctypes.data, a.nbytes)
    return M


def from_vek(lib, M, destroy=True):
    m = M.contents
    out = np.ctypeslib.as_array(m.val, shape=(m.n,)).copy().reshape(m.nrows, m.ncols) if m.n else \
        np.zeros((m.nrows, m.ncols), np.float32)
    if destroy:
        lib.vekDestroyMatrix(ctypes.byref(M))
    return out


def call(lib, name, *arrays):
    args = [to_vek(lib, a) for a in arrays]
    result = getattr(lib, name)(*args)
    for M in args:
        lib.vekDestroyMatrix(ctypes.byref(M))
    return from_vek(lib, result) if result else None


RNG = np.random.default_rng(1234)


@pytest.mark.parametrize("shape", [(1, 1), (1, 9), (9, 1), (4, 7), (7, 4), (16, 16), (30, 50), (50, 30), (100, 3)])
def test_svd_matches_numpy(lib, shape):
    a = RNG.standard_normal(shape).astype(np.float32)
    A = to_vek(lib, a)
    U, S, Vt = MatrixPtr(), MatrixPtr(), MatrixPtr()
    lib.vekSingleValueDecomp(A, ctypes.byref(U), ctypes.byref(S), ctypes.byref(Vt))
    lib.vekDestroyMatrix(ctypes.byref(A))
    u, s, vt = from_vek(lib, U), from_vek(lib, S)[0], from_vek(lib, Vt)
    m, n = shape
    p = min(m, n)
    ref = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    np.testing.assert_allclose(s, ref, rtol=1e-5, atol=1e-5 * ref[0])
    assert u.shape == (m, p) and vt.shape == (p, n)
    # The rows of U are the left vectors for m <= n, its columns for m > n.
    left = u.T if m <= n else u
    np.testing.assert_allclose((left * s) @ vt, a, atol=2e-5 * ref[0])
    np.testing.assert_allclose(vt @ vt.T, np.eye(p), atol=1e-5)


@pytest.mark.parametrize("ta,tb", [(False, False), (True, False), (False, True), (True, True)])
def test_products_match_numpy(lib, ta, tb):
    for m, n, k in [(1, 1, 1), (1, 50, 3), (50, 1, 3), (33, 17, 65), (128, 96, 200)]:
        a = RNG.standard_normal((k, m) if ta else (m, k)).astype(np.float32)
        b = RNG.standard_normal((n, k) if tb else (k, n)).astype(np.float32)
        A, B, C = to_vek(lib, a), to_vek(lib, b), MatrixPtr()
        lib.vekMultMatricesInPlace(A, B, ta, tb, ctypes.byref(C))
        lib.vekDestroyMatrix(ctypes.byref(A))
        lib.vekDestroyMatrix(ctypes.byref(B))
        ref = (a.T if ta else a).astype(np.float64) @ (b.T if tb else b).astype(np.float64)
        scale = np.abs(a.T if ta else a).astype(np.float64) @ np.abs(b.T if tb else b).astype(np.float64)
        assert np.all(np.abs(from_vek(lib, C) - ref) <= 1e-4 * scale)


def test_inverse_determinant_cofactors(lib):
    # Sizes past a few rows are factorised rather than expanded (12! terms would take hours).
    for n in (1, 2, 3, 4, 5, 12):
        a = (RNG.standard_normal((n, n)) + 3 * np.eye(n)).astype(np.float32)
        a64 = a.astype(np.float64)
        np.testing.assert_allclose(call(lib, "vekInvertMatrix", a), np.linalg.inv(a64), rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(call(lib, "vekPseudoInvertMatrix", a), np.linalg.inv(a64), rtol=1e-4, atol=1e-5)
        A = to_vek(lib, a)
        det = lib.vekMatrixDeterminant(A)
        lib.vekDestroyMatrix(ctypes.byref(A))
        assert det == pytest.approx(np.linalg.det(a64), rel=1e-5)
        # The cofactor matrix is det(A) times the transposed inverse ([1] for a 1x1 matrix).
        cof = np.linalg.det(a64) * np.linalg.inv(a64).T
        np.testing.assert_allclose(call(lib, "vekCoFactorMatrix", a), cof, rtol=1e-4, atol=1e-4 * max(1, abs(det)))


def test_eigenvalues_and_least_squares(lib):
    for n in (1, 2, 5, 12):
        x = RNG.standard_normal((n, n))
        s = ((x + x.T) / 2).astype(np.float32)
        w = call(lib, "vekGeneralizedEigenvalues", s)
        np.testing.assert_allclose(w[:, 0], np.linalg.eigvalsh(s.astype(np.float64)), atol=1e-5)
    assert call(lib, "vekGeneralizedEigenvalues", np.array([[1, 2], [0, 1]])) is None

    a = RNG.standard_normal((40, 3)).astype(np.float32)
    b = RNG.standard_normal((40, 2)).astype(np.float32)
    ref = np.linalg.lstsq(a.astype(np.float64), b.astype(np.float64), rcond=None)[0]
    np.testing.assert_allclose(call(lib, "vekLeastSquares", a, b), ref, atol=1e-4)


def test_statistics_match_numpy(lib):
    x = (RNG.standard_normal((5000, 9)) * 4 + 10).astype(np.float32)
    x64 = x.astype(np.float64)
    np.testing.assert_allclose(call(lib, "vekCentralizeMatrix", x), x64 - x64.mean(0), atol=1e-5)
    np.testing.assert_allclose(call(lib, "vekUnitNormMatrix", x), x64 / np.linalg.norm(x64, axis=0), rtol=1e-5)
    np.testing.assert_allclose(call(lib, "vekCovarianceMatrix", x), np.cov(x64, rowvar=False), rtol=1e-3)
    np.testing.assert_array_equal(call(lib, "vekTransposeMatrix", x), x.T)


def test_singular_inverse_ends_the_process(libvek_path):
    code = textwrap.dedent(
        f"""
        import ctypes
        class Matrix(ctypes.Structure):
            _fields_ = [("nrows", ctypes.c_int), ("ncols", ctypes.c_int), ("n", ctypes.c_long),
                        ("val", ctypes.POINTER(ctypes.c_float))]
        lib = ctypes.CDLL({libvek_path!r})
        lib.vekCreateMatrix.restype = ctypes.POINTER(Matrix)
        M = lib.vekCreateMatrix(2, 2)
        for i, v in enumerate([1, 2, 2, 4]):
            M.contents.val[i] = v
        lib.vekInvertMatrix(M)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True)
    assert proc.returncode == 255
    assert proc.stdout == b"0.000000\n"
    assert proc.stderr == b"\nError in vekInvertMatrix: \nMatrix is not invertible\n"
