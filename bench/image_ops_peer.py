"""Times vek's basins image, grey histogram and voxel-wise sum and absolute difference against
numpy, scipy.ndimage and OpenCV on the same inputs in one run, and prints the ratios (vek/peer).

The peers compute comparable, not identical, work: the basins image is a weighted sum of absolute
differences over the 8-neighbourhood (6 in 3-D), the peers a Sobel gradient magnitude.

Usage: VEK_LIBRARY=build/release/libvek.so .venv/bin/python bench/image_ops_peer.py
With OMP_NUM_THREADS=k, OpenCV is given k threads as well.
"""
import ctypes
import os

import cv2
import numpy as np
import scipy.ndimage as ndi

from peer_timing import best_of, load_library
from vek_ctypes import Image
REPEATS = 5


class Hist(ctypes.Structure):
    _fields_ = [("nbins", ctypes.c_long), ("val", ctypes.POINTER(ctypes.c_float))]


def best(fn):
    return best_of(fn, REPEATS, warm=True)


class Vek:
    def __init__(self):
        self.lib = load_library()
        for name in ("vekCreateImage", "vekImageBasins", "vekAdd", "vekAbsSub"):
            getattr(self.lib, name).restype = ctypes.POINTER(Image)
        self.lib.vekCalcGrayImageHist.restype = ctypes.POINTER(Hist)
        self.lib.vekCalcGrayImageHist.argtypes = [ctypes.POINTER(Image), ctypes.c_void_p, ctypes.c_long, ctypes.c_int,
                                                  ctypes.c_bool]
        self.lib.vekDestroyImage.restype = None
        self.lib.vekDestroyHist.restype = None

    def image(self, arr, cb=None, cr=None):
        """A vek image holding arr (z, y, x or y, x) and, for a colour image, its chroma planes."""
        zs, ys, xs = arr.shape if arr.ndim == 3 else (1,) + arr.shape
        img = self.lib.vekCreateImage(xs, ys, zs)
        data = np.ascontiguousarray(arr, dtype=np.int32)
        ctypes.memmove(img.contents.val, data.ctypes.data, data.nbytes)
        if cb is not None:
            self.lib.vekSetCbCr(img, 128)
            for plane, values in ((img.contents.Cb, cb), (img.contents.Cr, cr)):
                v = np.ascontiguousarray(values, dtype=np.uint16)
                ctypes.memmove(plane, v.ctypes.data, v.nbytes)
        return img

    def values(self, img):
        n = img.contents.n
        return np.ctypeslib.as_array(img.contents.val, shape=(n,)).copy()

    def timed(self, name, *args):
        fn = getattr(self.lib, name)

        def run():
            out = fn(*args)
            self.lib.vekDestroyImage(ctypes.byref(out))
        return best(run)

    def destroy(self, img):
        self.lib.vekDestroyImage(ctypes.byref(img))


def report(title, t_vek, peers):
    print(f"{title}")
    print(f"  vek            {t_vek * 1e3:9.1f} ms")
    for name, t in peers:
        print(f"  {name:<14} {t * 1e3:9.1f} ms   ratio vek/peer {t_vek / t:.2f}")


def sobel_magnitude_cv(img):
    gx = cv2.Sobel(img, cv2.CV_32F, 1, 0, ksize=3)
    gy = cv2.Sobel(img, cv2.CV_32F, 0, 1, ksize=3)
    return cv2.magnitude(gx, gy)


def main():
    if "OMP_NUM_THREADS" in os.environ:
        cv2.setNumThreads(int(os.environ["OMP_NUM_THREADS"]))
    vek = Vek()
    rng = np.random.default_rng(7)
    print(f"best of {REPEATS}; OpenMP threads: {os.environ.get('OMP_NUM_THREADS', os.cpu_count())}, "
          f"OpenCV threads: {cv2.getNumThreads()}, scipy: 1")

    grey = rng.integers(0, 256, size=(4096, 4096), dtype=np.int32)
    img = vek.image(grey)
    f32 = grey.astype(np.float32)
    report("basins, 4096^2 grey", vek.timed("vekImageBasins", img, None),
           [("OpenCV Sobel", best(lambda: sobel_magnitude_cv(f32))),
            ("scipy", best(lambda: ndi.generic_gradient_magnitude(f32, ndi.sobel)))])

    cb = rng.integers(0, 256, size=grey.shape, dtype=np.uint16)
    cr = rng.integers(0, 256, size=grey.shape, dtype=np.uint16)
    colour = vek.image(grey, cb, cr)
    rgb = np.stack([f32, cb.astype(np.float32), cr.astype(np.float32)], axis=-1)
    report("basins, 4096^2 colour", vek.timed("vekImageBasins", colour, None),
           [("OpenCV Sobel", best(lambda: sobel_magnitude_cv(rgb))),
            ("scipy", best(lambda: sum(ndi.generic_gradient_magnitude(rgb[..., c], ndi.sobel) for c in range(3))))])
    vek.destroy(colour)

    vol = rng.integers(0, 256, size=(256, 256, 256), dtype=np.int32)
    vimg = vek.image(vol)
    vf32 = vol.astype(np.float32)
    report("basins, 256^3 grey", vek.timed("vekImageBasins", vimg, None),
           [("scipy", best(lambda: ndi.generic_gradient_magnitude(vf32, ndi.sobel)))])
    vek.destroy(vimg)

    def vek_hist():
        h = vek.lib.vekCalcGrayImageHist(img, None, 256, 255, False)
        vek.lib.vekDestroyHist(ctypes.byref(h))
    u8 = grey.astype(np.uint8)
    h = vek.lib.vekCalcGrayImageHist(img, None, 256, 255, False)
    assert np.array_equal(np.ctypeslib.as_array(h.contents.val, shape=(256,)), np.bincount(grey.ravel(), minlength=256))
    vek.lib.vekDestroyHist(ctypes.byref(h))
    report("histogram, 4096^2, 256 bins", best(vek_hist),
           [("numpy.bincount", best(lambda: np.bincount(grey.ravel(), minlength=256))),
            ("cv2.calcHist", best(lambda: cv2.calcHist([u8], [0], None, [256], [0, 256])))])

    other = rng.integers(0, 256, size=grey.shape, dtype=np.int32)
    img2 = vek.image(other)
    s = vek.lib.vekAdd(img, img2)
    assert np.array_equal(vek.values(s), (grey + other).ravel())
    vek.destroy(s)
    report("vekAdd, 4096^2", vek.timed("vekAdd", img, img2), [("numpy a + b", best(lambda: grey + other))])
    report("vekAbsSub, 4096^2", vek.timed("vekAbsSub", img, img2),
           [("numpy |a - b|", best(lambda: np.abs(grey - other)))])
    vek.destroy(img)
    vek.destroy(img2)


if __name__ == "__main__":
    main()
