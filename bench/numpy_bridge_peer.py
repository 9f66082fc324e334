"""Times the module's NumPy bridge of images against numpy's own copy of the same array and prints
the ratios (vek/numpy; below 1: the bridge is faster): `AsNumPy` (a new array copied out of the
image) and `FromNumPy` (an image of the same size refilled from an array) of 4096 x 4096 and
256 x 256 x 256 images, int32 (`Image`) and float32 (`FImage`), each against `ndarray.copy()`.
Both sides copy the whole buffer once; the ratios should stay at or below 1.5.

Usage (a release build of the module, without sanitizers):
    cmake -S . -B build/bench-py -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_PYTHON=ON \\
          -DVEK_BUILD_TESTS=OFF -DPython_EXECUTABLE=$PWD/.venv/bin/python
    cmake --build build/bench-py -j3 --target _pyvek
    PYTHONPATH=build/bench-py/python/site .venv/bin/python bench/numpy_bridge_peer.py
"""
import time

import numpy as np

import pyvek

REPEATS = 9


def best(fn):
    fn()  # warm up the allocator and the pages
    times = []
    for _ in range(REPEATS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def image_of(kind, array):
    if kind == "Image":
        return pyvek.CreateImageFromNumPy(array, array.ndim == 3)
    img = pyvek.FImage()
    img.FromNumPy(array)
    return img


def main():
    rng = np.random.default_rng(0)
    cases = [("Image", (4096, 4096), np.int32), ("FImage", (4096, 4096), np.float32),
             ("Image", (256, 256, 256), np.int32), ("FImage", (256, 256, 256), np.float32)]
    print(f"{'record':8} {'shape':16} {'numpy copy':>11} {'AsNumPy':>9} {'ratio':>6} {'FromNumPy':>10} {'ratio':>6}")
    for kind, shape, dtype in cases:
        array = rng.integers(0, 1000, size=shape).astype(dtype)
        img = image_of(kind, array)
        is3D = len(shape) == 3
        copy = best(array.copy)
        out = best(img.AsNumPy)
        into = best((lambda: img.FromNumPy(array, is3D)) if kind == "Image" else (lambda: img.FromNumPy(array)))
        assert np.array_equal(img.AsNumPy(), array)
        print(f"{kind:8} {str(shape):16} {copy * 1e3:9.2f}ms {out * 1e3:7.2f}ms {out / copy:6.2f} "
              f"{into * 1e3:8.2f}ms {into / copy:6.2f}")


if __name__ == "__main__":
    main()
