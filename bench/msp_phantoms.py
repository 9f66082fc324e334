"""The mid-sagittal plane search on symmetric head phantoms: every width of a range, the symmetry
plane on every column within a few of the centre, untilted and tilted about two axes, two textures.
Prints, per width and tilt, the largest angle between the plane found and the truth (over the
offsets and textures), then the largest per tilt and the mean time of one alignment.

    VEK_LIBRARY=build/release/libvek.so .venv/bin/python bench/msp_phantoms.py [--lib OTHER.so ...]

With --outlines, heads of other outlines instead: skulls of height to width 0.85 to 1.15 with flat
and round bases, bumps on the skull, tilted about y by up to 10 degrees, the symmetry plane on the
centre column or 3 or -2 off it (by width), every second width of 48-140 (--widths and --step to
change). A head counts when the true plane's mirror correlation exceeds the upright plane's by at
least 0.05; the table gives, per width and outline, the largest error over the tilts of the heads
that count.

With --brains, the brains of brain_phantom instead, in millimetres: brains that fill their field of
view (cropped inside the skull), heads on voxels of 1 x 1 x 1.2 to 1 x 1 x 3 mm, and heads under a
smooth multiplicative ramp of 1 - g to 1 + g across the head (g 0.3 and 0.5, left-right and
oblique), untilted and tilted up to 10 degrees about z and y, planes off the centre by up to 2 mm;
and the T1 heads with neck and shoulders of neck_phantom (1 x 1 x 3 mm, Rician noise) under a
receive coil's radial field of 1 +- 0.5 (R = 90 mm, its centre up to 60 mm off the brain's along
each axis); per family, how many planes lie within 1 degree (untilted) or 3.5 (tilted) of the
truth, the largest error, how many records hold a point outside the volume, and how many
alignments warned. (A levelling by a log-linear fit, before the polynomial of degree 2, left
planes 20 to 47 degrees off under such coil fields.)

With --coils, the T1 heads of neck_phantom at half size (1 x 1 x 3 mm voxels, Rician noise) under
a receive coil's radial field of 1 +- g (R = 45 mm, half a head coil's 90, its centre up to 30 mm
off the brain's along each axis), for g of 0.5, 0.8, 0.9 and 0.97 (0.97 falls to almost 0 over part
of the head), twelve heads each, untilted and tilted up to 10 degrees about z and y: per gain, how
many planes lie within 1 degree (untilted) or 3.5 (tilted) of the truth, and which alignments
warned, of those off and of those within, with each plane's error.

Each --lib adds a column for another build of the library (say, an older one), run on the same
phantoms, the builds in turn. The times are of one alignment at the threads OpenMP is given
(OMP_NUM_THREADS=1 for one thread per worker). The phantoms are those of
tests/python/support/brain_heads.py."""
import argparse
import ctypes
import itertools
import os
import pathlib
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python" / "support"))
from brain_heads import brain_phantom, mirror_correlation, neck_phantom, outline_phantom, symmetric_phantom  # noqa: E402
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


def align(path, head, spacing=(1.0, 1.0, 1.0)):
    """The unit normal, in millimetres, of the plane the library finds in head of the given voxel
    sizes, whether the record's point lies inside the volume, the seconds the alignment took, and
    whether it warned."""
    lib = _lib(path)
    img = image_from_array(lib, head)
    img.contents.dx, img.contents.dy, img.contents.dz = spacing
    plane = ctypes.c_void_p()
    with tempfile.TemporaryFile() as printed:
        sys.stdout.flush()
        kept = os.dup(1)
        os.dup2(printed.fileno(), 1)
        t0 = time.perf_counter()
        out = lib.vekAlignBrainByMSP(img, ctypes.byref(plane))
        dt = time.perf_counter() - t0
        os.dup2(kept, 1)
        os.close(kept)
        printed.seek(0)
        warned = b"Warning in vekAlignBrainByMSP" in printed.read()
    destroy_image(lib, out)
    destroy_image(lib, img)
    v = np.ctypeslib.as_array(ctypes.cast(plane, ctypes.POINTER(ctypes.c_float)), shape=(6,)).astype(np.float64)
    lib.vekDestroyPlane(ctypes.byref(plane))
    inside = all(0 <= c <= size - 1 for c, size in zip(v[:3], head.shape[::-1]))
    n = v[3:] / np.asarray(spacing)  # the record holds the plane in voxel coordinates
    return n / np.linalg.norm(n), inside, dt, warned


def errors(paths, head, truth, turn, spacing=(1.0, 1.0, 1.0)):
    """Per library, the degrees between the plane it finds in head and the truth, whether its point
    lies inside, the seconds the alignment took and whether it warned; the libraries run in turn, in reverse order when
    turn is odd, so that each comes first as often (the machine's load changes from one moment to the
    next)."""
    order = list(range(len(paths)))[:: -1 if turn % 2 else 1]
    out = [None] * len(paths)
    for i in order:
        n, inside, dt, warned = align(paths[i], head, spacing)
        out[i] = (np.degrees(np.arccos(min(1.0, abs(float(n @ truth))))), inside, dt, warned)
    return out


def job(args):
    paths, width, offset, tilt, texture = args
    head, truth = symmetric_phantom(width, offset, tilt[0], tilt[1], texture, tilt[2])
    return width, offset, tilt, texture, errors(paths, head, truth, width + offset + tilt[1])


# Outlines (height to width, flat base) and tilts about y of the --outlines sweep.
OUTLINES = [(0.85, True), (0.85, False), (0.95, True), (0.95, False), (1.05, True), (1.05, False), (1.15, True),
            (1.15, False)]
Y_TILTS = [0, 4, -6, 8, -10]
Y_OFFSETS = [0, 3, -2]  # the symmetry column's offset from the centre, by width
MARGIN = 0.05  # by which the true plane's mirror correlation must exceed the upright plane's


def outline_job(args):
    paths, width, outline, offset, tilt = args
    head, truth, point = outline_phantom(width, outline[0], outline[1], offset, tilt, 0.0, texture=width)
    counts = tilt == 0 or mirror_correlation(head, truth, point) >= mirror_correlation(head, (1, 0, 0), point) + MARGIN
    return width, outline, offset, tilt, counts, errors(paths, head, truth, width + tilt)


def outlines(args, paths):
    lo, hi = (int(v) for v in args.widths.split("-"))
    widths = range(lo, hi + 1, args.step)
    jobs = [(paths, w, o, Y_OFFSETS[w % 3], t) for w in widths for o in OUTLINES for t in Y_TILTS]
    worst, times, counted, over = {}, [[] for _ in paths], 0, [[0, 0] for _ in paths]  # over: > 1 upright, > 3.5
    with ProcessPoolExecutor(args.workers, initializer=_quiet) as pool:
        for width, outline, _off, tilt, counts, out in pool.map(outline_job, jobs, chunksize=2):
            for i, (_angle, _inside, dt, _warned) in enumerate(out):
                times[i].append(dt)
            if not counts:
                continue
            counted += 1
            w = worst.setdefault((width, outline), [0.0] * len(paths))
            for i, (angle, _inside, _dt, _warned) in enumerate(out):
                w[i] = max(w[i], angle)
                if angle > (1.0 if tilt == 0 else 3.5):
                    over[i][tilt == 0] += 1
    print(f"largest angle error (degrees) per width and outline (height to width, f flat / r round base), over the "
          f"tilts about y {Y_TILTS} of the {counted} of {len(jobs)} heads whose true plane's "
          f"mirror correlation exceeds the upright plane's by {MARGIN}")
    print("width  " + "  ".join(f"{h:.2f}{'f' if f else 'r'}".center(6 * len(paths)) for h, f in OUTLINES))
    for width in widths:
        cells = ["/".join(f"{a:.1f}" for a in worst[(width, o)]) if (width, o) in worst else "-" for o in OUTLINES]
        print(f"{width:5d}  " + "  ".join(c.center(6 * len(paths)) for c in cells))
    names = [str(pathlib.Path(p).parent) for p in paths]
    for i, p in enumerate(paths):
        big = max([v[i] for (w, _o), v in worst.items() if w >= 58] or [0])
        small = max([v[i] for (w, _o), v in worst.items() if w < 58] or [0])
        print(f"{names[i]}: tilted heads more than 3.5 degrees off {over[i][0]}, upright more than 1 degree off "
              f"{over[i][1]}; largest at widths of 58 and more {big:.2f}, below 58 {small:.2f}")
        print(f"{p}: {len(times[i])} alignments, mean {np.mean(times[i]) * 1e3:.1f} ms, "
              f"median {np.median(times[i]) * 1e3:.1f} ms")


# (family, brain_phantom's keywords) of the --brains sweep.
def brain_jobs():
    tilts = [(0, 0), (6, 0), (-10, 0), (0, 8), (0, -10), (7, 7), (-10, 6), (10, -10)]
    jobs = []
    for i, (shape, (tz, ty)) in enumerate(itertools.product([(30, 44, 36), (26, 40, 34), (28, 46, 38), (24, 36, 31)],
                                                            tilts)):
        jobs.append(("fill", dict(shape=shape, tilt_z=tz, tilt_y=ty, offset=[0, 2, -1.5][i % 3], seed=i, fill=True)))
    for i, (dz, (tz, ty)) in enumerate(itertools.product([1.2, 2.0, 2.5, 3.0], tilts)):
        jobs.append(("anisotropic", dict(shape=(int(round(50 / dz)), 66, 58), spacing=(1, 1, dz), tilt_z=tz, tilt_y=ty,
                                         offset=[0, 1.5, -2][i % 3], seed=100 + i)))
    directions = [(1, 0, 0), (-1, 0, 0), (0.8, 0.6, 0), (0.7, 0.3, 0.648)]
    for i, (g, d, (tz, ty)) in enumerate(itertools.product([0.3, 0.5], directions, tilts[:4] + [(-6, 6)])):
        d = tuple(np.asarray(d) / np.linalg.norm(d))
        jobs.append(("bias", dict(shape=(48, 64, 56), tilt_z=tz, tilt_y=ty, offset=[0, 1, -2][i % 3], seed=200 + i,
                                  bias=g, bias_dir=d)))
        if g == 0.5 and d == directions[0]:
            jobs.append(("bias, filling", dict(shape=(30, 44, 36), tilt_z=tz, tilt_y=ty, seed=300 + i, fill=True, bias=g)))
    rng = np.random.default_rng(7)
    for i, (tz, ty) in enumerate(tilts + [(4, -8), (0, 0), (-5, 9), (9, 3)]):
        field = tuple(float(v) for v in rng.uniform(-60, 60, 3))
        jobs.append(("neck, coil field", dict(neck=True, spacing=(1, 1, 3), tilt_z=tz, tilt_y=ty, offset=[0, 2, -3][i % 3],
                                              seed=400 + i, gain=0.5, field_offset=field)))
    return jobs


# The gains of the --coils sweep, and its heads: (degrees about z, about y) and, drawn per head, the
# plane's offset and the field's centre.
COIL_GAINS = [0.5, 0.8, 0.9, 0.97]
COIL_TILTS = [(0, 0), (6, 0), (-10, 0), (0, 8), (0, -10), (7, 7), (-10, 6), (10, -10), (4, -8), (0, 0), (-5, 9),
              (9, 3)]


def coil_jobs():
    jobs = []
    for gain in COIL_GAINS:
        rng = np.random.default_rng(11)  # the same heads and fields at every gain
        for i, (tz, ty) in enumerate(COIL_TILTS):
            field = tuple(float(v) for v in rng.uniform(-30, 30, 3))
            jobs.append((f"1 +- {gain}", dict(neck=True, spacing=(1, 1, 3), scale=0.5, tilt_z=tz, tilt_y=ty,
                                               offset=[0, 1, -1.5][i % 3], seed=500 + i, gain=gain, field_offset=field,
                                               radius=45.0)))
    return jobs


def coils(args, paths):
    jobs = [(paths, family, kw) for family, kw in coil_jobs()]
    rows = {}  # family -> per library a list of (angle, upright, warned)
    with ProcessPoolExecutor(args.workers, initializer=_quiet) as pool:
        for family, upright, out in pool.map(brain_job, jobs):
            r = rows.setdefault(family, [[] for _ in paths])
            for i, (angle, _inside, _dt, warned) in enumerate(out):
                r[i].append((angle, upright, warned))
    for family, r in rows.items():
        print(f"coil field {family}:")
        for i, p in enumerate(paths):
            off = [(a, w) for a, up, w in r[i] if a > (1.0 if up else 3.5)]
            within = [(a, w) for a, up, w in r[i] if a <= (1.0 if up else 3.5)]
            print(f"  {p}: {len(within)} of {len(r[i])} within; warned for {sum(w for _, w in off)} of the {len(off)} "
                  f"off and {sum(w for _, w in within)} of the {len(within)} within")
            print("    degrees off (* warned): " + ", ".join(f"{a:.1f}{'*' if w else ''}" for a, _up, w in r[i]))


def brain_job(args):
    paths, family, kw = args
    kw = dict(kw)
    head, truth, _ = neck_phantom(**kw) if kw.pop("neck", False) else brain_phantom(**kw)
    spacing = kw.get("spacing", (1.0, 1.0, 1.0))
    upright = kw["tilt_z"] == 0 and kw["tilt_y"] == 0
    return family, upright, errors(paths, head, truth, kw["seed"], spacing)


def brains(args, paths):
    jobs = [(paths, family, kw) for family, kw in brain_jobs()]
    rows = {}  # family -> per library [heads, within, largest, outside, seconds, warned]
    with ProcessPoolExecutor(args.workers, initializer=_quiet) as pool:
        for family, upright, out in pool.map(brain_job, jobs):
            r = rows.setdefault(family, [[0, 0, 0.0, 0, [], 0] for _ in paths])
            for i, (angle, inside, dt, warned) in enumerate(out):
                r[i][0] += 1
                r[i][1] += angle <= (1.0 if upright else 3.5)
                r[i][2] = max(r[i][2], angle)
                r[i][3] += not inside
                r[i][4].append(dt)
                r[i][5] += warned
    for family, r in rows.items():
        print(f"{family}:")
        for i, p in enumerate(paths):
            heads, within, largest, outside, seconds, warned = r[i]
            print(f"  {p}: {within} of {heads} within, largest {largest:.2f} degrees, {outside} points outside, "
                  f"{warned} warned, median {np.median(seconds) * 1e3:.0f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lib", action="append", default=[], help="another build of the library to compare")
    ap.add_argument("--widths", default=None, help="first-last (58-96; with --outlines 48-140)")
    ap.add_argument("--offsets", type=int, default=3, help="symmetry columns width // 2 +- this many")
    ap.add_argument("--outlines", action="store_true", help="the heads of other outlines tilted about y")
    ap.add_argument("--brains", action="store_true", help="cropped, anisotropic and biased brains, in millimetres")
    ap.add_argument("--coils", action="store_true", help="heads at half size under coil fields of 1 +- 0.5 to 0.97")
    ap.add_argument("--step", type=int, default=2, help="between the widths of --outlines")
    ap.add_argument("--workers", type=int, default=6)
    args = ap.parse_args()
    paths = [os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so"))] + args.lib
    if args.outlines:
        args.widths = args.widths or "48-140"
        return outlines(args, paths)
    if args.brains:
        return brains(args, paths)
    if args.coils:
        return coils(args, paths)
    lo, hi = (int(v) for v in (args.widths or "58-96").split("-"))
    jobs = [(paths, w, o, t, tex) for w in range(lo, hi + 1) for o in range(-args.offsets, args.offsets + 1)
            for t in TILTS for tex in (0, 1)]
    worst = {}  # (width, tilt) -> per library the largest angle
    times = [[] for _ in paths]
    with ProcessPoolExecutor(args.workers, initializer=_quiet) as pool:
        for width, _offset, tilt, _texture, out in pool.map(job, jobs, chunksize=4):
            w = worst.setdefault((width, tilt), [0.0] * len(paths))
            for i, (angle, _inside, dt, _warned) in enumerate(out):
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
