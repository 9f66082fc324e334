"""Times vek's max-tree and area opening (through ctypes on the release shared object) against
scikit-image on the same input in one run, and prints each time with the ratio vek / peer:

  2048 x 2048 smooth 8-bit and 16-bit images, 1024 x 1024 uniform 8-bit noise (4-adjacency) and a
  256 x 256 x 256 smooth 8-bit volume (6-adjacency): vekCreateMaxTree against
  skimage.morphology.max_tree, vekAreaOpen and vekFastAreaOpen against
  skimage.morphology.area_opening (area threshold t + 1, the same filter).
  4096 x 4096 8-bit image: vekIntegralImage against cv2.integral.

Usage: python bench/comptree_peer.py [--only trees|integral] [--repeat N] [--area T]
The library is build/release/libvek.so unless VEK_LIBRARY names another one."""
import argparse
import ctypes
import os
import pathlib
import sys
import time

import numpy as np
from scipy import ndimage

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from vek_ctypes import ImageP, array_from_image, bind, destroy_image, image_from_array  # noqa: E402


def smooth(shape, maximum, rng):
    field = ndimage.gaussian_filter(rng.random(shape, dtype=np.float32), 8)
    return np.round(maximum * (field - field.min()) / np.ptp(field)).astype(np.int32)


def best_of(calls, repeat):
    """Runs the calls in turn, `repeat` rounds, so that load changes hit all alike; best times."""
    best = {name: float("inf") for name in calls}
    results = {}
    for _ in range(repeat):
        for name, fn in calls.items():
            t = time.perf_counter()
            results[name] = fn()
            best[name] = min(best[name], time.perf_counter() - t)
    return best, results


def report(best, pairs):
    for ours, peer in pairs:
        print(f"  {ours:16s} {best[ours]:8.3f} s   {peer:22s} {best[peer]:8.3f} s   vek/peer {best[ours] / best[peer]:6.3f}")


def trees(lib, arr, t, repeat):
    from skimage.morphology import area_opening, max_tree

    img = image_from_array(lib, arr)

    def vek_tree():
        tree = lib.vekCreateMaxTree(img)
        n = tree.contents.nnodes
        lib.vekDestroyCompTree(ctypes.byref(tree))
        return n

    def vek_filter(fn, *args):
        def run():
            out = fn(img, t, *args)
            res = array_from_image(out, arr.shape)
            destroy_image(lib, out)
            return res

        return run

    calls = {
        "vekCreateMaxTree": vek_tree,
        "skimage max_tree": lambda: max_tree(arr, connectivity=1),
        "vekAreaOpen": vek_filter(lib.vekAreaOpen, None),
        "vekFastAreaOpen": vek_filter(lib.vekFastAreaOpen),
        "skimage area_opening": lambda: area_opening(arr, area_threshold=t + 1, connectivity=1),
    }
    best, results = best_of(calls, repeat)
    report(best, [("vekCreateMaxTree", "skimage max_tree"), ("vekAreaOpen", "skimage area_opening"),
                  ("vekFastAreaOpen", "skimage area_opening")])
    for name in ("vekAreaOpen", "vekFastAreaOpen"):
        same = np.array_equal(results[name], results["skimage area_opening"])
        print(f"  {name} equals skimage: {same}")
    destroy_image(lib, img)


def integral(lib, repeat):
    import cv2

    lib.vekIntegralImage.restype = ctypes.c_void_p
    lib.vekIntegralImage.argtypes = [ImageP]
    lib.vekDestroyFImage.restype = None
    lib.vekDestroyFImage.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    arr = np.random.default_rng(3).integers(0, 256, (4096, 4096)).astype(np.int32)
    img = image_from_array(lib, arr)
    grey = arr.astype(np.uint8)

    def as_array(out):
        first = ctypes.cast(out, ctypes.POINTER(ctypes.POINTER(ctypes.c_float))).contents
        return np.ctypeslib.as_array(first, shape=(arr.size,)).reshape(arr.shape)

    def vek():
        # the library call and the release only: cv2 hands its result over without a copy either
        out = ctypes.c_void_p(lib.vekIntegralImage(img))
        lib.vekDestroyFImage(ctypes.byref(out))

    best, _ = best_of({"vekIntegralImage": vek, "cv2.integral": lambda: cv2.integral(grey, sdepth=cv2.CV_32F)},
                      repeat)
    report(best, [("vekIntegralImage", "cv2.integral")])
    out = ctypes.c_void_p(lib.vekIntegralImage(img))
    got = as_array(out).astype(np.float64)
    lib.vekDestroyFImage(ctypes.byref(out))
    ref = np.cumsum(np.cumsum(arr.astype(np.float64), 0), 1)
    print(f"  largest relative error against float64: {np.max(np.abs(got - ref) / np.maximum(ref, 1)):.2e}")
    destroy_image(lib, img)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=["trees", "integral"])
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--area", type=int, default=100)
    args = parser.parse_args()
    path = os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so"))
    lib = bind(ctypes.CDLL(path))
    rng = np.random.default_rng(2024)
    if args.only in (None, "trees"):
        cases = [
            ("2048 x 2048 smooth 8-bit", smooth((2048, 2048), 255, rng)),
            ("2048 x 2048 smooth 16-bit", smooth((2048, 2048), 65535, rng)),
            ("1024 x 1024 uniform 8-bit noise", rng.integers(0, 256, (1024, 1024)).astype(np.int32)),
            ("256 x 256 x 256 smooth 8-bit", smooth((256, 256, 256), 255, rng)),
        ]
        for title, arr in cases:
            print(f"{title}, area threshold {args.area}")
            trees(lib, arr, args.area, args.repeat)
    if args.only in (None, "integral") and hasattr(lib, "vekIntegralImage"):
        print("4096 x 4096 8-bit integral image")
        integral(lib, args.repeat)


if __name__ == "__main__":
    main()
