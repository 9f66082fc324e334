"""Times the seeded watershed of vek (through ctypes on the release shared object) and of its peers
on the same input in one run, and prints each peer's time with the ratio vek / peer.

  2-D: 2048 x 2048 basins, 1024 markers (grid points or regional minima), 4-adjacency:
       skimage.segmentation.watershed, scipy.ndimage.watershed_ift, cv2.watershed (speed only:
       cv2 computes its own arc weights from the image).
  3-D: 256 x 256 x 256 basins, 512 grid markers, 6-adjacency: skimage and scipy.

Usage: python bench/watershed_peer.py [--only 2d|3d] [--seeds grid|minima] [--repeat N]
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
from vek_ctypes import array_from_image, bind, destroy_image, image_from_array, labeled_set  # noqa: E402


def relief(shape, rng):
    """8-bit gradient magnitude of a smoothed random field: basins with plateaus and ties."""
    field = ndimage.gaussian_filter(rng.random(shape, dtype=np.float32), 4)
    grad = ndimage.gaussian_gradient_magnitude(field, 1.0)
    return np.round(255 * grad / grad.max()).astype(np.uint8), field


def grid_markers(shape, per_axis):
    markers = np.zeros(shape, dtype=np.int32)
    axes = [((2 * np.arange(k) + 1) * s) // (2 * k) for s, k in zip(shape, per_axis)]
    mesh = np.meshgrid(*axes, indexing="ij")
    markers[tuple(mesh)] = np.arange(1, int(np.prod(per_axis)) + 1).reshape(per_axis)
    return markers


def minima_markers(basins, count, rng):
    """count regional minima of the basins (one voxel each), labelled 1..count."""
    footprint = ndimage.generate_binary_structure(basins.ndim, basins.ndim)
    is_min = basins == ndimage.minimum_filter(basins, footprint=footprint)
    comps, n = ndimage.label(is_min, structure=footprint)
    firsts = ndimage.find_objects(comps)
    picks = rng.choice(n, size=min(count, n), replace=False)
    markers = np.zeros(basins.shape, dtype=np.int32)
    for label, k in enumerate(picks, start=1):
        sl = firsts[k]
        idx = tuple(s.start for s in sl)
        markers[idx] = label
    return markers


def run(lib, basins, markers, field, repeat, peers):
    """Times vek and each peer in turn, `repeat` rounds, so that a change of machine load during the
    run affects all of them alike; reports the best time of each."""
    flat = markers.reshape(-1)
    seeds = [(p, flat[p]) for p in np.flatnonzero(flat)]
    img = image_from_array(lib, basins.astype(np.int32))
    S = labeled_set(lib, seeds)

    def vek():
        out = lib.vekWatershed(img, None, S, None)
        labels = array_from_image(out, basins.shape)
        destroy_image(lib, out)
        return labels

    peer_input = np.where(markers > 0, 0, basins)
    calls = {"vek": vek}
    if "skimage" in peers:
        from skimage.segmentation import watershed

        calls["skimage"] = lambda: watershed(peer_input, markers, connectivity=1)
    if "scipy" in peers:
        calls["scipy"] = lambda: ndimage.watershed_ift(peer_input.astype(np.uint8), markers)
    if "cv2" in peers:
        import cv2

        grey = np.round(255 * (field - field.min()) / np.ptp(field)).astype(np.uint8)
        colour = cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR)

        def opencv():
            m = markers.copy()
            cv2.watershed(colour, m)
            return m

        calls["cv2"] = opencv

    best = {name: float("inf") for name in calls}
    results = {}
    for _ in range(repeat):
        for name, fn in calls.items():
            t = time.perf_counter()
            results[name] = fn()
            best[name] = min(best[name], time.perf_counter() - t)
    print(f"  vek      {best['vek']:8.3f} s")
    for name in peers:
        line = f"  {name:8s} {best[name]:8.3f} s   vek/peer {best['vek'] / best[name]:6.3f}"
        if name == "skimage":
            line += f"   labels agree on {100 * np.mean(results[name] == results['vek']):.3f}%"
        print(line)
    lib.vekDestroyLabeledSet(ctypes.byref(S))
    destroy_image(lib, img)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=["2d", "3d"])
    parser.add_argument("--seeds", choices=["grid", "minima"], default="grid")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    path = os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so"))
    lib = bind(ctypes.CDLL(path))
    rng = np.random.default_rng(2024)
    if args.only in (None, "2d"):
        basins, field = relief((2048, 2048), rng)
        markers = grid_markers(basins.shape, (32, 32)) if args.seeds == "grid" else minima_markers(basins, 1024, rng)
        print(f"2-D 2048 x 2048, {int((markers > 0).sum())} {args.seeds} markers, 4-adjacency")
        run(lib, basins, markers, field, args.repeat, ["skimage", "scipy", "cv2"])
    if args.only in (None, "3d"):
        basins, field = relief((256, 256, 256), rng)
        markers = grid_markers(basins.shape, (8, 8, 8)) if args.seeds == "grid" else minima_markers(basins, 512, rng)
        print(f"3-D 256 x 256 x 256, {int((markers > 0).sum())} {args.seeds} markers, 6-adjacency")
        run(lib, basins, markers, field, args.repeat, ["skimage", "scipy"])


if __name__ == "__main__":
    main()
