"""Times vek's morphology (through ctypes on the release shared object) and its peers on the same
input in one run, and prints each peer's time with the ratio vek / peer.

  flat dilation, disc of radius 5 (ball in 3-D): vekDilate against scipy.ndimage.grey_dilation and,
      in 2-D, cv2.dilate;
  reconstruction by erosion of a raised marker: vekSuperiorRec against
      skimage.morphology.reconstruction (cross footprint);
  reconstruction by dilation of a lowered marker: vekInferiorRec against the same, method='dilation';
  hole filling of a binary image: vekCloseBasins against scipy.ndimage.binary_fill_holes (cross).
Sizes 2048 x 2048 and 256 x 256 x 256.

Usage: python bench/morphology_peer.py [--only 2d|3d] [--repeat N] [--skip-slow]
The library is build/release/libvek.so unless VEK_LIBRARY names another one. --skip-slow leaves
out scipy's 3-D grey dilation with a ball, which takes minutes."""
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
from vek_ctypes import AdjRelP, ImageP, SetP, array_from_image, bind, destroy_image, image_from_array  # noqa: E402


def bind_morphology(lib):
    bind(lib)
    for name, argtypes in {
        "vekDilate": [ImageP, AdjRelP, ImageP],
        "vekSuperiorRec": [ImageP, ImageP, ImageP],
        "vekInferiorRec": [ImageP, ImageP, ImageP],
        "vekCloseBasins": [ImageP, SetP, ImageP],
    }.items():
        fn = getattr(lib, name)
        fn.restype = ImageP
        fn.argtypes = argtypes
    return lib


def footprint(r, ndim):
    k = int(r)
    grid = np.mgrid[(slice(-k, k + 1),) * ndim]
    return (grid**2).sum(axis=0) <= int(r * r + 0.5)


def smooth(shape, rng, sigma=4):
    field = ndimage.gaussian_filter(rng.random(shape, dtype=np.float32), sigma)
    return np.round(255 * (field - field.min()) / np.ptp(field)).astype(np.int32)


def timed(calls, repeat):
    """Best time of each call over `repeat` rounds that interleave the calls, so that a change of
    machine load affects all of them alike."""
    best = {name: float("inf") for name in calls}
    results = {}
    for _ in range(repeat):
        for name, fn in calls.items():
            t = time.perf_counter()
            results[name] = fn()
            best[name] = min(best[name], time.perf_counter() - t)
    return best, results


def report(best, results):
    print(f"    vek      {best['vek']:8.3f} s")
    for name in best:
        if name == "vek":
            continue
        same = np.array_equal(results[name], results["vek"])
        print(f"    {name:8s} {best[name]:8.3f} s   vek/peer {best['vek'] / best[name]:7.3f}   equal {same}")


def vek_call(lib, fn, shape, *args):
    def call():
        out = fn(*args)
        values = array_from_image(out, shape)
        destroy_image(lib, out)
        return values

    return call


def bench(lib, shape, repeat, skip_slow):
    rng = np.random.default_rng(len(shape))
    ndim = len(shape)
    label = " x ".join(map(str, shape))

    values = rng.integers(0, 256, shape, dtype=np.int32)
    img = image_from_array(lib, values)
    A = lib.vekCircular(5.0) if ndim == 2 else lib.vekSpheric(5.0)
    fp = footprint(5.0, ndim)
    calls = {"vek": vek_call(lib, lib.vekDilate, shape, img, A, None)}
    if ndim == 2 or not skip_slow:
        calls["scipy"] = lambda: ndimage.grey_dilation(values, footprint=fp, mode="constant", cval=np.iinfo(np.int32).min)
    if ndim == 2:
        import cv2

        # cv2 takes 8-bit images; its default border never wins a maximum either.
        v8 = values.astype(np.uint8)
        kernel = fp.astype(np.uint8)
        calls["cv2"] = lambda: cv2.dilate(v8, kernel).astype(np.int32)
    print(f"{label}: flat dilation, {'disc' if ndim == 2 else 'ball'} of radius 5 ({int(fp.sum())} displacements)")
    report(*timed(calls, repeat))
    destroy_image(lib, img)
    lib.vekDestroyAdjRel(ctypes.byref(A))

    from skimage.morphology import reconstruction

    relief = smooth(shape, rng)
    marker = relief + rng.integers(0, 40, shape, dtype=np.int32)
    cross = ndimage.generate_binary_structure(ndim, 1)
    img = image_from_array(lib, relief)
    mk = image_from_array(lib, marker)
    calls = {
        "vek": vek_call(lib, lib.vekSuperiorRec, shape, img, mk, None),
        "skimage": lambda: reconstruction(marker, relief, method="erosion", footprint=cross).astype(np.int32),
    }
    print(f"{label}: reconstruction by erosion")
    report(*timed(calls, repeat))
    destroy_image(lib, img)
    destroy_image(lib, mk)

    # A generator of its own keeps the inputs of the other rows as they were.
    marker = relief - np.random.default_rng(10 + ndim).integers(0, 40, shape, dtype=np.int32)
    mk = image_from_array(lib, marker)
    img = image_from_array(lib, relief)
    calls = {
        "vek": vek_call(lib, lib.vekInferiorRec, shape, img, mk, None),
        "skimage": lambda: reconstruction(marker, relief, method="dilation", footprint=cross).astype(np.int32),
    }
    print(f"{label}: reconstruction by dilation")
    report(*timed(calls, repeat))
    destroy_image(lib, img)
    destroy_image(lib, mk)

    binary = (smooth(shape, rng, 3) > 128).astype(np.int32)
    img = image_from_array(lib, binary)
    calls = {
        "vek": vek_call(lib, lib.vekCloseBasins, shape, img, None, None),
        "scipy": lambda: ndimage.binary_fill_holes(binary, structure=cross).astype(np.int32),
    }
    print(f"{label}: hole filling ({100 * binary.mean():.0f}% object)")
    report(*timed(calls, repeat))
    destroy_image(lib, img)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=["2d", "3d"])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-slow", action="store_true")
    args = parser.parse_args()
    path = os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so"))
    lib = bind_morphology(ctypes.CDLL(path))
    if args.only in (None, "2d"):
        bench(lib, (2048, 2048), args.repeat, args.skip_slow)
    if args.only in (None, "3d"):
        bench(lib, (256, 256, 256), args.repeat, args.skip_slow)


if __name__ == "__main__":
    main()
