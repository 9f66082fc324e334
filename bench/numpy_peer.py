"""Times reading a 200 MB float32 .npy file (10000 x 5000) with vekReadMatrix, with numpy.load and
by copying the file to /dev/null, on a warm page cache, and prints the ratios (vek/peer).

Usage: VEK_LIBRARY=build/release/libvek.so .venv/bin/python bench/numpy_peer.py
"""
import ctypes
import os
import tempfile

import numpy as np

from peer_timing import best_of, load_library
from vek_ctypes import Matrix

REPEATS = 7


def best(fn):
    return best_of(fn, REPEATS, warm=True)


def main():
    lib = load_library()
    lib.vekReadMatrix.restype = ctypes.POINTER(Matrix)
    lib.vekDestroyMatrix.restype = None
    with tempfile.TemporaryDirectory(prefix="vek-bench-npy-") as tmp:
        path = os.path.join(tmp, "matrix.npy")
        arr = (np.arange(10000 * 5000, dtype=np.float32) % 1000).reshape(10000, 5000)
        np.save(path, arr)
        del arr

        def vek():
            m = lib.vekReadMatrix(b"%s", path.encode())
            lib.vekDestroyMatrix(ctypes.byref(m))

        def numpy_load():
            np.load(path)

        def devnull():
            with open(path, "rb", buffering=0) as f:
                while f.read(1 << 20):
                    pass

        t_vek, t_np, t_cat = best(vek), best(numpy_load), best(devnull)
        mb = os.path.getsize(path) / 1e6
        print(f"file {mb:.0f} MB, best of {REPEATS}")
        print(f"vekReadMatrix  {t_vek * 1e3:8.1f} ms")
        print(f"numpy.load     {t_np * 1e3:8.1f} ms   ratio vek/numpy {t_vek / t_np:.2f}")
        print(f"to /dev/null   {t_cat * 1e3:8.1f} ms   ratio vek/devnull {t_vek / t_cat:.2f}")


if __name__ == "__main__":
    main()
