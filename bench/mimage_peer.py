"""Times multiband-image operations of the shared object against their peers on the same inputs, in
one run, and prints the ratios (vek/peer; below 1: the library is faster):

- vekImageToMImage to Lab (sRGB gamma, LABNorm_CSPACE) of a 4096^2 colour image against
  skimage.color.rgb2lab and cv2.cvtColor (float32 and uint8 input), as throughput;
- vekMGaussianFilter of a 2048^2 x 3 image, radius 3, deviation 1.5, against
  scipy.ndimage.gaussian_filter per band (truncated at radius 3) and cv2.GaussianBlur (7 x 7);
- vekMImageBasins of a 2048^2 x 3 image over vekCircular(1.5) against the same sums in numpy;
- the MIG and NumPy files of a 2048^2 x 64 float32 image against numpy.save and numpy.load (warm
  page cache).

The library runs its OpenMP loops on every core, as do OpenCV and OpenBLAS; scikit-image, SciPy and
numpy run on one.

Usage: VEK_LIBRARY=build/release/libvek.so .venv/bin/python bench/mimage_peer.py
"""
import ctypes
import os
import tempfile
import time

import cv2
import numpy as np
from scipy import ndimage
from skimage import color

from peer_timing import best_of, load_library
from vek_ctypes import Image, Matrix
LAB_NORM = 8  # LABNorm_CSPACE
RGB = 2  # RGB_CSPACE

c_int_p = ctypes.POINTER(ctypes.c_int)


class MImage(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(Matrix)), ("val", ctypes.POINTER(ctypes.POINTER(ctypes.c_float))),
                ("xsize", ctypes.c_int), ("ysize", ctypes.c_int), ("zsize", ctypes.c_int),
                ("dx", ctypes.c_float), ("dy", ctypes.c_float), ("dz", ctypes.c_float),
                ("tby", c_int_p), ("tbz", c_int_p), ("n", ctypes.c_ulong), ("m", ctypes.c_ulong)]


ImagePtr, MImagePtr = ctypes.POINTER(Image), ctypes.POINTER(MImage)


def best(fn, repeats):
    return best_of(fn, repeats, warm=True)


def load():
    lib = load_library()
    for name, res, args in [
        ("vekCreateColorImage", ImagePtr, [ctypes.c_int] * 4),
        ("vekDestroyImage", None, [ctypes.POINTER(ImagePtr)]),
        ("vekCreateMImage", MImagePtr, [ctypes.c_int] * 4),
        ("vekDestroyMImage", None, [ctypes.POINTER(MImagePtr)]),
        ("vekImageToMImage", MImagePtr, [ImagePtr, ctypes.c_int]),
        ("vekMGaussianFilter", MImagePtr, [MImagePtr, ctypes.c_float, ctypes.c_float]),
        ("vekMImageBasins", ImagePtr, [MImagePtr, ctypes.c_void_p]),
        ("vekCircular", ctypes.c_void_p, [ctypes.c_float]),
        ("vekWriteMImage", None, [MImagePtr, ctypes.c_char_p]),
        ("vekReadMImage", MImagePtr, [ctypes.c_char_p]),
        ("vekWriteMImageAsNumPy", None, [MImagePtr, ctypes.c_char_p, ctypes.c_char_p]),
        ("vekReadMImageFromNumPy", MImagePtr, [ctypes.c_char_p, ctypes.c_char_p]),
    ]:
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


def mimage_values(img):
    m = img.contents
    return np.ctypeslib.as_array(m.data.contents.val, (m.zsize, m.ysize, m.xsize, m.m))


def mimage_from(lib, array):
    h, w, b = array.shape
    img = lib.vekCreateMImage(w, h, 1, b)
    mimage_values(img)[0] = array
    return img


def destroy_m(lib, img):
    lib.vekDestroyMImage(ctypes.byref(img))


def destroy(lib, img):
    lib.vekDestroyImage(ctypes.byref(img))


def report(label, ours, peers):
    parts = [f"{name} {t * 1e3:8.1f} ms  ratio {ours / t:5.2f}" for name, t in peers]
    print(f"{label:<34} vek {ours * 1e3:8.1f} ms  |  " + "  |  ".join(parts))


def bench_lab(lib):
    side = 4096
    rng = np.random.default_rng(1)
    img = lib.vekCreateColorImage(side, side, 1, 8)
    c = img.contents
    n = side * side
    np.ctypeslib.as_array(c.val, (n,))[:] = rng.integers(16, 236, n)
    np.ctypeslib.as_array(c.Cb, (n,))[:] = rng.integers(16, 241, n)
    np.ctypeslib.as_array(c.Cr, (n,))[:] = rng.integers(16, 241, n)
    # The peers get the very colours the library converts: its RGB of the same image.
    rgb_img = lib.vekImageToMImage(img, RGB)
    rgb8 = mimage_values(rgb_img)[0].astype(np.uint8)
    destroy_m(lib, rgb_img)
    rgbf = rgb8.astype(np.float32) / 255.0

    def ours():
        out = lib.vekImageToMImage(img, LAB_NORM)
        destroy_m(lib, out)

    t = best(ours, 5)
    peers = [("skimage", best(lambda: color.rgb2lab(rgbf), 2)),
             ("cv2 f32", best(lambda: cv2.cvtColor(rgbf, cv2.COLOR_RGB2LAB), 5)),
             ("cv2 u8", best(lambda: cv2.cvtColor(rgb8, cv2.COLOR_RGB2LAB), 5))]
    report("ImageToMImage Lab 4096^2", t, peers)
    print(f"{'':<34} vek {n / t / 1e6:8.1f} Mpixel/s")
    destroy(lib, img)


def bench_gaussian_and_basins(lib):
    rng = np.random.default_rng(2)
    array = rng.random((2048, 2048, 3), dtype=np.float32) * 255
    img = mimage_from(lib, array)

    def ours():
        out = lib.vekMGaussianFilter(img, 3.0, 1.5)
        destroy_m(lib, out)

    def scipy_bands():
        for b in range(3):
            ndimage.gaussian_filter(array[..., b], 1.5, truncate=2.0)

    t = best(ours, 5)
    peers = [("scipy", best(scipy_bands, 3)), ("cv2", best(lambda: cv2.GaussianBlur(array, (7, 7), 1.5), 5))]
    report("MGaussianFilter 2048^2x3 r=3", t, peers)

    A = lib.vekCircular(1.5)

    def basins():
        out = lib.vekMImageBasins(img, A)
        destroy(lib, out)

    # The same sums in numpy: eight shifted absolute differences with their weights.
    shifts = [(dy, dx) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dy, dx) != (0, 0)]
    w = np.array([np.sqrt(2) / np.hypot(dy, dx) for dy, dx in shifts])
    w /= w.sum()

    def numpy_basins():
        padded = np.pad(array, ((1, 1), (1, 1), (0, 0)), mode="edge")
        total = np.zeros(array.shape[:2], np.float64)
        for (dy, dx), wi in zip(shifts, w):
            total += wi * np.abs(padded[1 + dy:2049 + dy, 1 + dx:2049 + dx] - array).sum(-1)
        return np.floor(total + 0.5).astype(np.int32)

    report("MImageBasins 2048^2x3", best(basins, 5), [("numpy", best(numpy_basins, 3))])
    destroy_m(lib, img)


def interleaved(fns, repeats):
    """Best time of each function, their runs interleaved: big writes are throttled by the dirty pages
    that the previous ones left behind, which would otherwise favour whichever runs first."""
    for fn in fns:
        fn()
    times = [[] for _ in fns]
    for _ in range(repeats):
        for k, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t)
    return [min(t) for t in times]


def bench_files(lib):
    rng = np.random.default_rng(3)
    array = rng.random((2048, 2048, 64), dtype=np.float32)
    img = mimage_from(lib, array)
    with tempfile.TemporaryDirectory(prefix="vek-bench-mimage-") as tmp:
        mig = os.path.join(tmp, "a.mimg").encode()
        npy = os.path.join(tmp, "a.npy")
        peer = os.path.join(tmp, "peer.npy")

        def read_mig():
            destroy_m(lib, lib.vekReadMImage(mig))

        def read_npy():
            destroy_m(lib, lib.vekReadMImageFromNumPy(b"%s", npy.encode()))

        write_mig, write_npy, np_save = interleaved([lambda: lib.vekWriteMImage(img, mig),
                                                     lambda: lib.vekWriteMImageAsNumPy(img, b"%s", npy.encode()),
                                                     lambda: np.save(peer, array)], 4)
        report("WriteMImage 2048^2x64 (1 GiB)", write_mig, [("np.save", np_save)])
        report("WriteMImageAsNumPy 2048^2x64", write_npy, [("np.save", np_save)])
        read_mig_t, read_npy_t, np_load = interleaved([read_mig, read_npy, lambda: np.load(peer)], 4)
        report("ReadMImage 2048^2x64", read_mig_t, [("np.load", np_load)])
        report("ReadMImageFromNumPy 2048^2x64", read_npy_t, [("np.load", np_load)])
    destroy_m(lib, img)


def main():
    lib = load()
    bench_lab(lib)
    bench_gaussian_and_basins(lib)
    bench_files(lib)


if __name__ == "__main__":
    main()
