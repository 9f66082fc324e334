"""The mid-sagittal plane search on symmetric head phantoms: every width of a range, the symmetry
plane on every column within a few of the centre, untilted and tilted about two axes, two textures.
Prints, per width and tilt, the largest angle between the plane found and the truth (over the
offsets and textures), then the largest per tilt and the mean time of one alignment.

    VEK_LIBRARY=build/release/libvek.so .venv/bin/python bench/msp_phantoms.py [--lib OTHER.so ...]

Each --lib adds a column for another build of the library (say, an older one), run on the same
phantoms. The phantoms are those of tests/python/support/brain_heads.py."""
import argparse
import ctypes
import os
import pathlib
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python" / "support"))
from brain_heads import symmetric_phantom  # noqa: E402
from vek_ctypes import SIGNATURES, ImageP, destroy_image, image_from_array, library  # noqa: E402

# (about z, about y, about x) in degrees: untilted; the plane turned about z with the head nodding
# about x (which leaves the plane in place); the plane turned about z and about y.
TILTS = [(0, 0, 0), (10, 0, 10), (-10, 0, 7), (6, 0, -8), (3, 0, 10), (-10, 0, -10), (8, 0, 4),
         (10, 0, 0), (5, -4, 0), (0, 6, 0), (0, 10, 0), (-8, 6, 0), (10, 10, 0)]
_LIBS = {}


def _lib(path):
    if path not in _LIBS:
        _LIBS[path] = library(path, {"vekAlignBrainByMSP": (ImageP, [ImageP, ctypes.POINTER(ctypes.c_void_p)]),
                                     "vekDestroyPlane": (None, [ctypes.POINTER(ctypes.c_void_p)])} | SIGNATURES)
    return _LIBS[path]


def _quiet():
    """Standard output to /dev/null for the rest of the worker (the search prints its stages)."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)


def align(path, head):
    """The normal of the plane the library finds in head, and the seconds the alignment took."""
    lib = _lib(path)
    img = image_from_array(lib, head)
    plane = ctypes.c_void_p()
    t0 = time.perf_counter()
    out = lib.vekAlignBrainByMSP(img, ctypes.byref(plane))
    dt = time.perf_counter() - t0
    destroy_image(lib, out)
    destroy_image(lib, img)
    n = np.ctypeslib.as_array(ctypes.cast(plane, ctypes.POINTER(ctypes.c_float)), shape=(6,))[3:].astype(np.float64)
    lib.vekDestroyPlane(ctypes.byref(plane))
    return n / np.linalg.norm(n), dt


def job(args):
    paths, width, offset, tilt, texture = args
    head, truth = symmetric_phantom(width, offset, tilt[0], tilt[1], texture, tilt[2])
    out = []
    for path in paths:
        n, dt = align(path, head)
        out.append((np.degrees(np.arccos(min(1.0, abs(float(n @ truth))))), dt))
    return width, offset, tilt, texture, out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lib", action="append", default=[], help="another build of the library to compare")
    ap.add_argument("--widths", default="58-96")
    ap.add_argument("--offsets", type=int, default=3, help="symmetry columns width // 2 +- this many")
    ap.add_argument("--workers", type=int, default=6)
    args = ap.parse_args()
    paths = [os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so"))] + args.lib
    lo, hi = (int(v) for v in args.widths.split("-"))
    jobs = [(paths, w, o, t, tex) for w in range(lo, hi + 1) for o in range(-args.offsets, args.offsets + 1)
            for t in TILTS for tex in (0, 1)]
    worst = {}  # (width, tilt) -> per library the largest angle
    times = [[] for _ in paths]
    with ProcessPoolExecutor(args.workers, initializer=_quiet) as pool:
        for width, _offset, tilt, _texture, out in pool.map(job, jobs, chunksize=4):
            w = worst.setdefault((width, tilt), [0.0] * len(paths))
            for i, (angle, dt) in enumerate(out):
                w[i] = max(w[i], angle)
                times[i].append(dt)
    names = [str(pathlib.Path(p).parent) for p in paths]
    print("largest angle error (degrees) per width and tilt (about z/y/x), over offsets and textures")
    print("width  " + "  ".join("/".join(f"{a:+d}" for a in t).center(8 * len(paths)) for t in TILTS))
    for width in range(lo, hi + 1):
        cells = ["/".join(f"{a:.1f}" for a in worst[(width, t)]).center(8 * len(paths)) for t in TILTS]
        print(f"{width:5d}  " + "  ".join(cells))
    print("largest over the widths, per tilt:")
    for t in TILTS:
        print("  " + "/".join(f"{a:+d}" for a in t) + ": " + ", ".join(
            f"{names[i]} {max(worst[(w, t)][i] for w in range(lo, hi + 1)):.2f}" for i in range(len(paths))))
    for i, p in enumerate(paths):
        print(f"{p}: {len(times[i])} alignments, mean {np.mean(times[i]) * 1e3:.1f} ms, "
              f"median {np.median(times[i]) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
