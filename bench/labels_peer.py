"""Times the library's label-image operators against their peers on the same 4096^2 label image
of 1e5 labels and prints the ratio vek/peer (below 1: the library is faster):
vekRelabelImage against skimage.segmentation.relabel_sequential, vekGetObjectLabels against
numpy.unique, vekCountLabelSpels against numpy.bincount and vekMinLabelsBoundingBox (every label)
against scipy.ndimage.find_objects.

Usage: VEK_LIBRARY=build/release/libvek.so python bench/labels_peer.py [side] [labels]
"""
import ctypes
import sys

import numpy as np
from scipy import ndimage
from skimage.segmentation import relabel_sequential

from peer_timing import best_of, load_library
from vek_ctypes import Image


class IntArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(ctypes.c_int))]


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    nlabels = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    lib = load_library()
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    img_p, arr_p = ctypes.POINTER(Image), ctypes.POINTER(IntArray)
    lib.vekCreateImage.restype = img_p
    lib.vekCreateImage.argtypes = [ctypes.c_int] * 3
    lib.vekDestroyImage.argtypes = [ctypes.POINTER(img_p)]
    lib.vekDestroyIntArray.argtypes = [ctypes.POINTER(arr_p)]
    for name in ("vekRelabelImage",):
        getattr(lib, name).restype = img_p
        getattr(lib, name).argtypes = [img_p]
    for name in ("vekGetObjectLabels", "vekCountLabelSpels"):
        getattr(lib, name).restype = arr_p
        getattr(lib, name).argtypes = [img_p]
    lib.vekMinLabelsBoundingBox.restype = ctypes.c_void_p
    lib.vekMinLabelsBoundingBox.argtypes = [img_p, arr_p, ctypes.c_void_p]

    rng = np.random.default_rng(7)
    labels = (rng.integers(0, nlabels, (side, side)) * 8).astype(np.int32)
    img = lib.vekCreateImage(side, side, 1)
    ctypes.memmove(img.contents.val, labels.ctypes.data, labels.nbytes)
    listed = lib.vekGetObjectLabels(img)
    print(f"input: {side}x{side} int32 label image, {listed.contents.n} labels up to {labels.max()}")

    def release_image(fn):
        def run():
            out = fn()
            lib.vekDestroyImage(ctypes.byref(out))
        return run

    def release_array(fn):
        def run():
            out = fn()
            lib.vekDestroyIntArray(ctypes.byref(out))
        return run

    rows = [
        ("vekRelabelImage", "relabel_sequential", release_image(lambda: lib.vekRelabelImage(img)),
         lambda: relabel_sequential(labels)),
        ("vekGetObjectLabels", "numpy.unique", release_array(lambda: lib.vekGetObjectLabels(img)),
         lambda: np.unique(labels)),
        ("vekCountLabelSpels", "numpy.bincount", release_array(lambda: lib.vekCountLabelSpels(img)),
         lambda: np.bincount(labels.ravel())),
        ("vekMinLabelsBoundingBox", "find_objects", lambda: libc.free(lib.vekMinLabelsBoundingBox(img, listed, None)),
         lambda: ndimage.find_objects(labels)),
    ]
    for vek_name, peer_name, vek_fn, peer_fn in rows:
        vek_s, peer_s = best_of(vek_fn), best_of(peer_fn)
        print(f"{vek_name:24s} {vek_s * 1000:9.1f} ms   {peer_name:18s} {peer_s * 1000:9.1f} ms   "
              f"ratio vek/peer {vek_s / peer_s:6.3f}")
    lib.vekDestroyIntArray(ctypes.byref(listed))
    lib.vekDestroyImage(ctypes.byref(img))


if __name__ == "__main__":
    main()
