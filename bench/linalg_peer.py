"""Times the library's matrix product (cblas_sgemm through vekMultMatricesInPlace, result reused) on
1024 x 1024 float32 matrices against numpy's `@`, and vekCentralizeMatrix on a 1e6 x 64 float32
matrix against numpy's `X - X.mean(0)`, on the same inputs, and prints the ratios (vek/numpy; below
1: the library is faster). Both products run on OpenBLAS, so their ratio should be near 1.

Usage: VEK_LIBRARY=build/release/libvek.so .venv/bin/python bench/linalg_peer.py
"""
import ctypes

import numpy as np

from peer_timing import best_of, load_library
from vek_ctypes import Matrix

REPEATS = 7


MatrixPtr = ctypes.POINTER(Matrix)


def best(fn):
    return best_of(fn, REPEATS, warm=True)


def to_vek(lib, a):
    M = lib.vekCreateMatrix(a.shape[1], a.shape[0])
    ctypes.memmove(M.contents.val, a.ctypes.data, a.nbytes)
    return M


def main():
    lib = load_library()
    lib.vekCreateMatrix.restype = MatrixPtr
    lib.vekCreateMatrix.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.vekDestroyMatrix.argtypes = [ctypes.POINTER(MatrixPtr)]
    lib.vekDestroyMatrix.restype = None
    lib.vekMultMatricesInPlace.argtypes = [MatrixPtr, MatrixPtr, ctypes.c_bool, ctypes.c_bool,
                                           ctypes.POINTER(MatrixPtr)]
    lib.vekMultMatricesInPlace.restype = None
    lib.vekCentralizeMatrix.argtypes = [MatrixPtr]
    lib.vekCentralizeMatrix.restype = MatrixPtr

    rng = np.random.default_rng(0)
    rows = []

    a = rng.standard_normal((1024, 1024), dtype=np.float32)
    b = rng.standard_normal((1024, 1024), dtype=np.float32)
    A, B, C = to_vek(lib, a), to_vek(lib, b), MatrixPtr()
    out = np.empty((1024, 1024), np.float32)

    def vek_product():
        lib.vekMultMatricesInPlace(A, B, False, False, ctypes.byref(C))

    vek_product()
    got = np.ctypeslib.as_array(C.contents.val, shape=(1024 * 1024,)).reshape(1024, 1024)
    assert np.allclose(got, a @ b, atol=1e-3), "the library's product differs from numpy's"
    rows.append(("sgemm 1024^3", best(vek_product), best(lambda: np.matmul(a, b, out=out))))
    for M in (A, B, C):
        lib.vekDestroyMatrix(ctypes.byref(M))

    x = rng.standard_normal((1_000_000, 64), dtype=np.float32)
    X = to_vek(lib, x)

    def vek_centre():
        Y = lib.vekCentralizeMatrix(X)
        lib.vekDestroyMatrix(ctypes.byref(Y))

    rows.append(("centre 1e6 x 64", best(vek_centre), best(lambda: x - x.mean(0))))
    lib.vekDestroyMatrix(ctypes.byref(X))

    for name, vek_s, peer_s in rows:
        print(f"{name:16s} vek {vek_s * 1000:8.2f} ms   numpy {peer_s * 1000:8.2f} ms   ratio vek/numpy {vek_s / peer_s:5.2f}")


if __name__ == "__main__":
    main()
