"""Times connected-component labelling, the Euclidean distance transform and Otsu's threshold of
vek (through ctypes on the release shared object) and of their peers on the same input in one run,
and prints each peer's time with the ratio vek / peer (below 1: the library is faster).

  labelling, binary random blobs: 2048 x 2048 (8-adjacency) against scipy.ndimage.label,
      skimage.measure.label and cv2.connectedComponents; 512 x 512 x 512 (26-adjacency) against
      scipy and skimage. vekFastLabelComp and vekLabelComp both.
  distance transform of the background, squared: 2048 x 2048 against
      scipy.ndimage.distance_transform_edt and cv2.distanceTransform(DIST_L2, DIST_MASK_PRECISE)
      (an exact linear-time transform; the library's output is fixed by its propagation);
      256 x 256 x 256 against scipy.
  Otsu's threshold of a 16-bit 2048 x 2048 image against skimage.filters.threshold_otsu.

Usage: python bench/labeling_peer.py [--only label|edt|otsu] [--repeat N]
The library is build/release/libvek.so unless VEK_LIBRARY names another one; its OpenMP team
follows OMP_NUM_THREADS."""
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
from vek_ctypes import AdjRelP, ImageP, array_from_image, bind, destroy_image, image_from_array  # noqa: E402


def blobs(shape, sigma, keep, rng):
    field = ndimage.gaussian_filter(rng.random(shape, dtype=np.float32), sigma)
    return (field > np.quantile(field, 1 - keep)).astype(np.int32)


def timed(calls, repeat):
    """Runs every call in turn, `repeat` rounds, so that a change of machine load during the run
    affects all of them alike; returns the best time and the last result of each."""
    best = {name: float("inf") for name in calls}
    results = {}
    for _ in range(repeat):
        for name, fn in calls.items():
            t = time.perf_counter()
            results[name] = fn()
            best[name] = min(best[name], time.perf_counter() - t)
    return best, results


def report(best, mine, peers):
    for name in mine:
        print(f"  {name:22s} {best[name]:8.4f} s")
    for name in peers:
        ratios = "  ".join(f"{m}/peer {best[m] / best[name]:6.3f}" for m in mine)
        print(f"  {name:22s} {best[name]:8.4f} s   {ratios}")


def vek_call(lib, fn, img, shape, *args):
    def call():
        out = fn(img, *args)
        values = array_from_image(out, shape)
        destroy_image(lib, out)
        return values

    return call


def labelling(lib, rng, repeat):
    import cv2
    from skimage.measure import label as sk_label

    for shape, sigma in (((2048, 2048), 2.0), ((512, 512, 512), 1.5)):
        b = blobs(shape, sigma, 0.4, rng)
        img = image_from_array(lib, b)
        mine = {"vekFastLabelComp": vek_call(lib, lib.vekFastLabelComp, img, shape, None),
                "vekLabelComp": vek_call(lib, lib.vekLabelComp, img, shape, None)}
        structure = np.ones((3,) * b.ndim)
        peers = {"scipy.ndimage.label": lambda: ndimage.label(b, structure=structure)[0],
                 "skimage.measure.label": lambda: sk_label(b, connectivity=b.ndim)}
        if b.ndim == 2:
            u8 = b.astype(np.uint8)
            peers["cv2.connectedComponents"] = lambda: cv2.connectedComponents(u8, connectivity=8, ltype=cv2.CV_32S)[1]
        best, results = timed({**mine, **peers}, repeat)
        print(f"labelling {' x '.join(map(str, shape))}, {b.mean():.0%} foreground, "
              f"{results['vekFastLabelComp'].max()} components")
        report(best, list(mine), list(peers))
        same = all(np.array_equal(results[m], results["skimage.measure.label"]) for m in mine)
        print(f"  labels equal to skimage's: {same}")
        destroy_image(lib, img)
        del results


def distance(lib, rng, repeat):
    import cv2

    for shape, sigma in (((2048, 2048), 4.0), ((256, 256, 256), 2.0)):
        b = blobs(shape, sigma, 0.2, rng)
        img = image_from_array(lib, b)
        mine = {"vekEuclDistTrans": vek_call(lib, lib.vekEuclDistTrans, img, shape, None, 1, None, None, None)}
        peers = {"scipy.distance_transform_edt": lambda: ndimage.distance_transform_edt(b == 0)}
        if b.ndim == 2:
            u8 = (b == 0).astype(np.uint8)
            peers["cv2.distanceTransform"] = lambda: cv2.distanceTransform(u8, cv2.DIST_L2, cv2.DIST_MASK_PRECISE)
        best, results = timed({**mine, **peers}, repeat)
        exact = np.rint(results["scipy.distance_transform_edt"] ** 2).astype(np.int64)
        background = b == 0
        off = (results["vekEuclDistTrans"] != exact) & background
        print(f"distance transform {' x '.join(map(str, shape))}, {background.mean():.0%} background")
        report(best, list(mine), list(peers))
        print(f"  equal to scipy's squared distances on {100 * (1 - off.sum() / background.sum()):.4f}% of the "
              f"background ({int(off.sum())} voxels a little farther)")
        destroy_image(lib, img)


def otsu(lib, rng, repeat):
    from skimage.filters import threshold_otsu

    n = 2048 * 2048
    values = np.where(rng.random(n) < 0.6, rng.normal(18000, 3000, n), rng.normal(42000, 5000, n))
    img16 = np.clip(values, 0, 65535).astype(np.int32).reshape(2048, 2048)
    img = image_from_array(lib, img16)
    best, results = timed({"vekOtsu": lambda: lib.vekOtsu(img),
                           "skimage.threshold_otsu": lambda: threshold_otsu(img16, nbins=65536)}, repeat)
    print("Otsu's threshold, 16-bit 2048 x 2048")
    report(best, ["vekOtsu"], ["skimage.threshold_otsu"])
    print(f"  thresholds: vek {results['vekOtsu']}, skimage {results['skimage.threshold_otsu']:.1f}")
    destroy_image(lib, img)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=["label", "edt", "otsu"])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    lib = bind(ctypes.CDLL(os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so"))))
    for name in ("vekFastLabelComp", "vekLabelComp"):
        getattr(lib, name).restype = ImageP
        getattr(lib, name).argtypes = [ImageP, AdjRelP]
    lib.vekEuclDistTrans.restype = ImageP
    lib.vekEuclDistTrans.argtypes = [ImageP, AdjRelP, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    lib.vekOtsu.restype = ctypes.c_int
    lib.vekOtsu.argtypes = [ImageP]
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
    rng = np.random.default_rng(2024)
    if args.only in (None, "label"):
        labelling(lib, rng, args.repeat)
    if args.only in (None, "edt"):
        distance(lib, rng, args.repeat)
    if args.only in (None, "otsu"):
        otsu(lib, rng, args.repeat)


if __name__ == "__main__":
    main()
