"""Rows of the medical subsystem (brain MRI): mid-sagittal plane alignment, N4 bias-field
correction, the mean asymmetry map, supervoxel histogram data sets, attenuation weights, and ISF
on registration errors.

A row is a generator `row(quick)` that yields a `Case` per input size (`quick` asks for smoke
sizes). It makes a handle of its own with `library(...)` and declares there every library function
it calls; it is listed by name in ROWS (the suite's default run, placed in rows/__init__.py's
ORDER) or EXTRA (run only when named with --rows) at the end of the module."""
import ctypes
import itertools
import os
import subprocess
import tempfile

import numpy as np
from brain_heads import brain_mirror, synthetic_head
from scipy import ndimage
from vek_ctypes import SIGNATURES, ImageP, MImageP, array_from_image, destroy_image, image_from_array

from .agreement import Agreement, equal
from .common import ROOT, Case, image_call, library, quiet_stdout, require_program, side

V = ctypes.c_void_p

# A file set of the volumes of a directory, by suffix.
FILE_SETS = {"vekLoadFileSetFromDirBySuffix": (V, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
             "vekDestroyFileSet": (None, [ctypes.POINTER(V)])}


def _msp_peer(volume):
    """The same three-stage search in NumPy: the same linear rescaling, levelled volume and
    candidates, each candidate's mirror correlation computed over the sub-grid at once; returns
    (normal, centre x). Voxels of size 1."""

    def rescale(vol, s):
        # One linear pass per axis (x, then y, then z): sample i' at t = i'/s, truncated toward zero.
        for axis in (2, 1, 0):
            n = vol.shape[axis]
            t = np.arange(int(abs(n * s) + 0.5)) / np.float32(s)
            i0 = t.astype(np.int64)
            w = (t - i0).astype(np.float32)
            i1 = np.minimum(i0 + 1, n - 1)
            a, b = np.take(vol, i0, axis=axis), np.take(vol, i1, axis=axis)
            shape = [1, 1, 1]
            shape[axis] = -1
            vol = np.trunc(a + w.reshape(shape) * (b - a)).astype(np.float32)
        return vol

    def step_for(shape, most):
        # The step of the regular sub-grid that holds at most `most` voxels.
        k = 1
        while np.prod([-(-n // k) for n in shape]) > most:
            k += 1
        return k

    def blurred(vol):
        # Blurred by (1 4 6 4 1) / 16 along each axis, the ends repeated.
        g = vol.astype(np.float32)
        for axis in range(3):
            g = ndimage.convolve1d(g, np.array([1, 4, 6, 4, 1], np.float32) / 16, axis=axis, mode="nearest")
        return g

    def terms(shape, k):
        # The terms x, y, z, x^2, y^2, z^2, xy, xz, yz of the voxels of the sub-grid of step k, each
        # coordinate scaled to [-1, 1] over the box, x fastest.
        units = [2.0 * np.arange(0, n, k) / (n - 1) - 1 if n > 1 else np.zeros(len(range(0, n, k))) for n in shape]
        z, y, x = np.meshgrid(*units, indexing="ij")
        x, y, z = x.ravel(), y.ravel(), z.ravel()
        return np.stack([x, y, z, x * x, y * y, z * z, x * y, x * z, y * z], 1)

    def fit_field(vol):
        # The log of the field, a polynomial of degree 2 fitted three times to the log of the
        # foreground (at least half the mean of the values above the mean, on the values levelled by
        # the fit before) less its voxels within two steps of the sub-grid of the background (the
        # box's outside counting as foreground); kept within the range it takes there. None when there
        # is no foreground to fit.
        g = blurred(vol)
        k = step_for(g.shape, 1 << 20)
        sub = g[::k, ::k, ::k].astype(np.float64)
        t = terms(g.shape, k)
        v = sub.ravel()
        field = None
        for _ in range(3):
            poly = np.zeros(len(v)) if field is None else np.clip(t @ field[0], field[1], field[2])
            lv = np.where(v > 0, v * np.exp(-poly), 0.0)
            bright = lv[(lv > 0) & (lv >= lv.mean())]
            if bright.size == 0:
                break
            fg = (lv >= 0.5 * bright.mean()).reshape(sub.shape)
            core, padded = fg.copy(), np.pad(fg, 2, constant_values=True)
            nz, ny, nx = fg.shape
            for r in (1, 2):
                for dz, dy, dx in ((r, 0, 0), (-r, 0, 0), (0, r, 0), (0, -r, 0), (0, 0, r), (0, 0, -r)):
                    core &= padded[2 + dz:2 + dz + nz, 2 + dy:2 + dy + ny, 2 + dx:2 + dx + nx]
            core = core.ravel()
            if core.sum() < 22:
                break
            coef = np.linalg.lstsq(np.column_stack([np.ones(core.sum()), t[core]]), np.log(v[core]), rcond=None)[0][1:]
            values = t[core] @ coef
            field = (coef, values.min(), values.max())
        return field

    def levelled(vol, field):
        # Blurred, then divided by the field.
        g = blurred(vol)
        if field is None:
            return g
        return g * np.exp(-np.clip(terms(g.shape, 1) @ field[0], field[1], field[2])).astype(np.float32).reshape(g.shape)

    def trilinear(g, m):
        # The volume at the points m (x, y, z), all inside its box.
        top = np.array(g.shape[::-1]) - 1
        i = np.minimum(m.astype(np.int64), top)
        f = (m - i).astype(np.float32)
        acc = np.zeros(len(m), np.float32)
        for dz, dy, dx in itertools.product((0, 1), repeat=3):
            w = (f[:, 0] if dx else 1 - f[:, 0]) * (f[:, 1] if dy else 1 - f[:, 1]) * (f[:, 2] if dz else 1 - f[:, 2])
            acc += w * g[np.minimum(i[:, 2] + dz, top[2]), np.minimum(i[:, 1] + dy, top[1]),
                         np.minimum(i[:, 0] + dx, top[0])]
        return acc

    def scorer(vol, most, field):
        # The weighted mirror correlation of the levelled volume over the voxels of the sub-grid whose
        # mirror lies inside, each weighted by min(1, max(0, |dist| - 1/2)); 0 when they weigh less
        # than half the sub-grid.
        g = levelled(vol, field)
        k = step_for(g.shape, most)
        first = (k - 1) // 2
        z, y, x = np.mgrid[first:g.shape[0]:k, first:g.shape[1]:k, first:g.shape[2]:k]
        p = np.stack([x.ravel(), y.ravel(), z.ravel()], 1).astype(np.float32)
        a = g[z.ravel(), y.ravel(), x.ravel()].astype(np.float64)
        ref = a.mean()
        flat = 1e-9 * ((a - ref) ** 2).mean()
        top = np.array(g.shape[::-1], np.float32) - 1

        def score(n, d):
            dist = p @ n + d
            w = np.clip(np.abs(dist) - 0.5, 0, 1)
            m = p - 2 * dist[:, None] * n
            keep = (w > 0) & (m >= 0).all(1) & (m <= top).all(1)
            w = w[keep].astype(np.float64)
            if w.sum() < 0.5 * len(p):
                return 0.0
            av, bv = a[keep] - ref, trilinear(g, m[keep]) - ref
            ma, mb = (w * av).sum() / w.sum(), (w * bv).sum() / w.sum()
            va, vb = (w * av * av).sum() / w.sum() - ma * ma, (w * bv * bv).sum() / w.sum() - mb * mb
            return 0.0 if va <= flat or vb <= flat else ((w * av * bv).sum() / w.sum() - ma * mb) / np.sqrt(va * vb)

        return score

    def find(vol, score, windows):
        # The first of the highest score over the windows' candidates (each met once, in window
        # order), and the first of the highest score among the vertical ones (x1 = x2 = x3).
        zs, ys, xs = vol.shape
        tol, cx, cy, cz = xs / 6.0, xs // 2, ys // 2, zs // 2
        best, best_score, vertical, vertical_score, seen = None, 0.0, None, 0.0, set()
        best_key = vertical_key = None
        for step, ranges in windows:
            axes = [lo + step * np.arange(int(np.floor((hi - lo) / step + 1e-6)) + 1) for lo, hi in ranges]
            for key in itertools.product(*axes):
                x1, x2, x3 = (float(v) for v in key)
                if (x1, x2, x3) in seen:
                    continue
                seen.add((x1, x2, x3))
                P1 = np.array([x1, 0, 0], np.float32)
                n = np.cross(np.array([x2, ys - 1, 0], np.float32) - P1, np.array([x3, 0, zs - 1], np.float32) - P1)
                n = n / np.linalg.norm(n)
                d = -n @ P1
                if abs(cx - (-(n[1] * cy + n[2] * cz + d) / n[0])) > tol:
                    continue
                value = score(n, d)
                if value > best_score:
                    best, best_score, best_key = (n, d), value, (x1, x2, x3)
                if x1 == x2 == x3 and value > vertical_score:
                    vertical, vertical_score, vertical_key = (n, d), value, (x1, x2, x3)
        return best, (vertical if vertical_key != best_key else None), best_key, best_score

    zs, ys, xs = volume.shape
    planes = None
    field = fit_field(volume.astype(np.float32))  # fitted at full size, levelling every stage
    for scale, step in ((0.25, 2), (0.5, 1), (1.0, 1)):
        vol = volume.astype(np.float32) if scale == 1 else rescale(volume.astype(np.float32), scale)
        score = scorer(vol, 1 << 15 if scale == 1 else 1 << 13, field)
        if planes is None:
            s = int(xs * scale)
            windows = [(step, [(0, s - 1)] * 3)]
        else:
            # Windows around the previous stage's best plane and (after stage 1) its best vertical one.
            windows = []
            for n, d in planes:
                d = d * 2  # the point of the plane scaled by 2: the bias doubles
                xat = lambda yy, zz: -(n[1] * yy + n[2] * zz + d) / n[0]  # noqa: E731
                b = int((2 if scale == 0.5 else 1) * 2)
                windows.append((step, [(int(xat(0, 0) - b), xat(0, 0) + b),
                                       (int(xat(int(ys * scale) - 1, 0) - b), xat(int(ys * scale) - 1, 0) + b),
                                       (int(xat(0, int(zs * scale) - 1) - b), xat(0, int(zs * scale) - 1) + b)]))
        best, vertical, key, value = find(vol, score, windows)
        if scale == 1.0:
            # At full size the window moves to a best candidate on its edge while the score grows,
            # then the best plane is refined on half and quarter positions around it.
            step, ranges = windows[0]
            for _ in range(8):
                if key is None or not any(k in (lo, np.floor(hi)) for k, (lo, hi) in zip(key, ranges)):
                    break
                ranges = [(k - 2, k + 2) for k in key]
                moved = find(vol, score, [(step, ranges)])
                if moved[3] <= value:
                    break
                best, _, key, value = moved
            for fine in (0.5, 0.25):
                if key is None:
                    break
                finer = find(vol, score, [(fine, [(k - fine, k + fine) for k in key])])
                if finer[3] > value:
                    best, _, key, value = finer
        planes = [best] + ([vertical] if scale == 0.25 and vertical is not None else [])
    plane = planes[0]
    n, d = plane
    return n, -(n[1] * ys / 2 + n[2] * zs / 2 + d) / n[0]


def msp_alignment(quick):
    """`vekAlignBrainByMSP` (the three-stage plane search and the resampling) against the same search
    with a vectorised NumPy scorer of the same candidates; agreement: normals within 2 degrees and
    centres within 1.5 voxels."""
    lib = library(SIGNATURES, {"vekAlignBrainByMSP": (ImageP, [ImageP, ctypes.POINTER(V)]),
                               "vekDestroyPlane": (None, [ctypes.POINTER(V)])})
    fn, destroy_plane = lib.vekAlignBrainByMSP, lib.vekDestroyPlane
    shape = (80, 128, 128) if quick else (160, 256, 256)
    head = synthetic_head(shape, cx=shape[2] / 2 + 1, tilt=4.0)
    img = image_from_array(lib, head)

    def mine():
        plane = ctypes.c_void_p()
        out = fn(img, ctypes.byref(plane))
        destroy_image(lib, out)
        values = np.ctypeslib.as_array(ctypes.cast(plane, ctypes.POINTER(ctypes.c_float)), shape=(6,)).copy()
        destroy_plane(ctypes.byref(plane))
        pos, n = values[:3], values[3:] / np.linalg.norm(values[3:])
        return n, pos[0] - (n[1] * (shape[1] / 2 - pos[1]) + n[2] * (shape[0] / 2 - pos[2])) / n[0]

    def agree(_peer, m, t):
        cosang = abs(float(np.dot(m[0], t[0])))
        ang = np.degrees(np.arccos(min(1.0, cosang)))
        return Agreement(ang <= 2.0 and abs(m[1] - t[1]) <= 1.5, f"normals {ang:.2f} degrees apart, centres "
                         f"{m[1]:.2f} and {t[1]:.2f}")

    yield Case("mid-sagittal plane alignment", f"{side(shape[::-1])} head", mine,
               {"NumPy scorer of the same candidates": lambda: _msp_peer(head)}, agree, repeats=1,
               peer_repeats={"NumPy scorer of the same candidates": 1},
               timed_once={"NumPy scorer of the same candidates"}, release=lambda: destroy_image(lib, img))


def _n4_program():
    return ROOT / "build" / "zadade" / "externals" / "ANTs" / "Linux" / "N4BiasFieldCorrection"


def n4_correction(quick):
    """`vekN4BiasFieldCorrection` (shrink 4) of an int16 head times a smooth field, through the program
    that scripts/setup installs, against that program run alone on the same NIfTI file (the ratio is
    1 + the library's overhead: writing the input, reading the output) and against SimpleITK's N4 in
    process with the same settings. Agreement: corrected brains within 2% of each other (median
    relative difference over the head)."""
    import SimpleITK as sitk

    require_program(_n4_program())  # the library runs it, and it is the first peer
    lib = library(SIGNATURES, {"vekN4BiasFieldCorrection": (ImageP, [ImageP, ImageP, ctypes.c_int, V])})
    fn = lib.vekN4BiasFieldCorrection
    os.environ["ZADADE_DIR"] = str(ROOT / "build" / "zadade")
    n = 96 if quick else 256
    head = synthetic_head((n, n, n)).astype(np.float32)
    z, y, x = np.mgrid[0:n, 0:n, 0:n].astype(np.float32) / (n - 1)
    biased = np.round(head * (0.8 + 0.48 * (0.6 * x + 0.25 * y + 0.15 * z))).astype(np.int16)
    img = image_from_array(lib, biased)
    scratch = tempfile.TemporaryDirectory()
    src = os.path.join(scratch.name, "input_img.nii.gz")
    sitk.WriteImage(sitk.GetImageFromArray(biased), src)
    head_mask = biased > 0

    def program_alone():
        out = os.path.join(scratch.name, "output_img.nii.gz")
        subprocess.run([str(_n4_program()), "--input-image", src, "--image-dimensionality", "3", "--shrink-factor",
                        "4", "--convergence", "[50x50x50x50,", "0.0001]", "--output", out], check=True)
        return sitk.GetArrayFromImage(sitk.ReadImage(out))

    def in_process():
        im = sitk.GetImageFromArray(biased.astype(np.float32))
        f = sitk.N4BiasFieldCorrectionImageFilter()
        f.SetMaximumNumberOfIterations([50] * 4)
        f.SetConvergenceThreshold(1e-4)
        m = sitk.Cast(im > 0, sitk.sitkUInt8)
        f.Execute(sitk.Shrink(im, [4] * 3), sitk.Shrink(m, [4] * 3))
        return sitk.GetArrayFromImage(im / sitk.Exp(f.GetLogBiasFieldAsImage(im)))

    def agree(_peer, mine, theirs):
        rel = np.abs(mine[head_mask] - theirs[head_mask]) / np.maximum(theirs[head_mask], 1)
        med = float(np.median(rel))
        return Agreement(med <= 0.02, f"median relative difference {med:.4f}")

    def release():
        destroy_image(lib, img)
        scratch.cleanup()

    yield Case("N4 bias-field correction, int16", side((n, n, n)),
               image_call(lib, fn, biased.shape, img, None, 4, None),
               {"the program alone": program_alone, "SimpleITK N4 in process": in_process}, agree, repeats=1,
               peer_repeats={"the program alone": 1, "SimpleITK N4 in process": 1}, release=release)


def mean_asymmetry(quick):
    """`vekMeanBrainAsymMap` of a set of NIfTI volumes against nibabel and NumPy: each volume read, its
    difference from its brain mirror (column x against 2 (xsize // 2) - x) added to a float32 mean
    divided by the count, the mean rounded half up."""
    import nibabel as nib

    lib = library(SIGNATURES, FILE_SETS, {"vekMeanBrainAsymMap": (ImageP, [V, ctypes.c_bool])})
    count, shape = (5, (91, 109, 91)) if quick else (20, (182, 218, 182))
    fn = lib.vekMeanBrainAsymMap
    scratch = tempfile.TemporaryDirectory()
    rng = np.random.default_rng(2026)
    base = synthetic_head(shape[::-1]).transpose(2, 1, 0)  # nibabel's arrays are (x, y, z)
    paths = []
    for i in range(count):
        vol = np.clip(base + rng.integers(-20, 21, size=base.shape), 0, None).astype(np.int16)
        vol[0, 0, 0] = 0
        path = os.path.join(scratch.name, f"vol{i:02d}.nii.gz")
        nib.save(nib.Nifti1Image(vol, np.diag([-1.0, -1.0, 1.0, 1.0])), path)
        paths.append(path)
    fset = ctypes.c_void_p(lib.vekLoadFileSetFromDirBySuffix(scratch.name.encode(), b".nii.gz", 1))

    def peer():
        mean = np.zeros(shape[::-1], np.float32)
        for p in paths:
            v = np.asarray(nib.load(p).dataobj, dtype=np.int32).transpose(2, 1, 0)  # (z, y, x)
            mean += np.abs(v - brain_mirror(v)).astype(np.float32) / np.float32(count)
        return np.floor(mean + 0.5).astype(np.int32)

    def release():
        lib.vekDestroyFileSet(ctypes.byref(fset))
        scratch.cleanup()

    yield Case(f"mean asymmetry map of {count} NIfTI volumes", f"{side(shape)} int16",
               image_call(lib, fn, shape[::-1], fset, False), {"nibabel + NumPy": peer}, equal, repeats=3,
               release=release)


def _float_rows(ptr, count):
    return np.ctypeslib.as_array(ctypes.cast(ptr, ctypes.POINTER(ctypes.c_float)), shape=(count,)).copy()


def supervoxel_histogram_datasets(quick):
    """`vekExtractSupervoxelHistRegErrorsFeats` (training error maps read in parallel, one per worker,
    the per-label histograms of each volume at once) against nibabel and NumPy: each file read, its
    values clamped to 4095 and counted per supervoxel with one bincount. 64 bins, supervoxels in
    blocks. Writing the data sets (one archive per supervoxel) is a row of its own, against np.savez
    of the same matrices."""
    import nibabel as nib

    lib = library(SIGNATURES, FILE_SETS, {
        "vekExtractSupervoxelHistRegErrorsFeats": (ctypes.POINTER(V), [ImageP, ImageP, V, ctypes.c_int,
                                                                       ctypes.POINTER(ctypes.c_int)]),
        "vekDestroyDataSetArray": (None, [ctypes.POINTER(ctypes.POINTER(V)), ctypes.c_int, ctypes.c_bool]),
        "vekWriteSupervoxelDataSets": (None, [ctypes.POINTER(V), ctypes.c_int, ctypes.c_char_p])})
    count, shape, block = (8, (91, 109, 91), 7) if quick else (30, (182, 218, 182), 14)
    nbins = 64
    fn, destroy, write = lib.vekExtractSupervoxelHistRegErrorsFeats, lib.vekDestroyDataSetArray, \
        lib.vekWriteSupervoxelDataSets
    scratch = tempfile.TemporaryDirectory()
    rng = np.random.default_rng(104)
    xs, ys, zs = shape
    x, y, z = np.meshgrid(np.arange(xs) // block, np.arange(ys) // block, np.arange(zs) // block, indexing="ij")
    nx, ny = -(-xs // block), -(-ys // block)
    labels_xyz = (x + nx * y + nx * ny * z + 1).astype(np.int32)  # nibabel's arrays are (x, y, z)
    nlabels = int(labels_xyz.max())
    base = synthetic_head(shape[::-1]).transpose(2, 1, 0)
    paths = []
    for i in range(count):
        err = np.abs(rng.normal(0, 40, size=shape)).astype(np.int16) + (base // 8).astype(np.int16)
        err[rng.random(shape) < 0.001] = 6000  # a few errors above the histograms' bound
        err[0, 0, 0] = 0
        path = os.path.join(scratch.name, f"err{i:02d}.nii.gz")
        nib.save(nib.Nifti1Image(err, np.diag([-1.0, -1.0, 1.0, 1.0])), path)
        paths.append(path)
    test_xyz = np.asarray(nib.load(paths[0]).dataobj, dtype=np.int32)
    test = image_from_array(lib, test_xyz.transpose(2, 1, 0))
    svox = image_from_array(lib, labels_xyz.transpose(2, 1, 0))
    fset = ctypes.c_void_p(lib.vekLoadFileSetFromDirBySuffix(scratch.name.encode(), b".nii.gz", 1))
    flat_labels = labels_xyz.ravel()
    sizes = np.maximum(np.bincount(flat_labels, minlength=nlabels + 1), 1).astype(np.float64)

    def matrices(Zarr):
        # Entry l's first sample points at row 0 of its (count + 1) x nbins feature matrix.
        out = np.empty((nlabels, count + 1, nbins), np.float32)
        for l in range(1, nlabels + 1):
            sample = ctypes.cast(Zarr[l], ctypes.POINTER(ctypes.c_void_p))[0]
            feat = ctypes.cast(sample, ctypes.POINTER(ctypes.c_void_p))[0]
            out[l - 1] = _float_rows(feat, (count + 1) * nbins).reshape(count + 1, nbins)
        return out

    def mine():
        n = ctypes.c_int()
        Zarr = fn(test, svox, fset, nbins, ctypes.byref(n))
        out = matrices(Zarr)
        destroy(ctypes.byref(Zarr), n.value + 1, True)
        return out

    def histograms(values):
        b = np.minimum(values.ravel(), 4095) // (4096 // nbins)
        h = np.bincount(flat_labels * nbins + b, minlength=(nlabels + 1) * nbins).reshape(nlabels + 1, nbins)
        return (h / sizes[:, None]).astype(np.float32)[1:]

    def peer():
        rows = [histograms(np.asarray(nib.load(p).dataobj, dtype=np.int32)) for p in paths]
        rows.append(histograms(test_xyz))
        return np.stack(rows, axis=1)

    def agree(_peer, m, t):
        ok = m.shape == t.shape and np.allclose(m, t, rtol=1e-6, atol=0)
        return Agreement(ok, f"largest difference {np.abs(m - t).max():.2e}" if m.shape == t.shape else "shapes")

    yield Case(f"supervoxel histogram data sets from {count} NIfTI error maps", f"{side(shape)} int16, "
               f"{nlabels} supervoxels, {nbins} bins", mine, {"nibabel + NumPy bincount": peer}, agree, repeats=1,
               peer_repeats={"nibabel + NumPy bincount": 1})

    n = ctypes.c_int()
    Zarr = fn(test, svox, fset, nbins, ctypes.byref(n))
    feats = matrices(Zarr)
    rounds = iter(range(1000))

    def write_mine():
        out = os.path.join(scratch.name, f"vek{next(rounds)}")
        write(Zarr, n.value, out.encode())
        return sorted(os.listdir(out))

    def write_peer():
        out = os.path.join(scratch.name, f"np{next(rounds)}")
        os.makedirs(out)
        for l in range(1, nlabels + 1):
            np.savez(os.path.join(out, f"supervoxel_{l:04d}.npz"), feats=feats[l - 1])
        return [f.replace(".npz", ".zip") for f in sorted(os.listdir(out))]

    def release():
        destroy(ctypes.byref(Zarr), n.value + 1, True)
        destroy_image(lib, test)
        destroy_image(lib, svox)
        lib.vekDestroyFileSet(ctypes.byref(fset))
        scratch.cleanup()

    yield Case("writing the supervoxel data sets, one archive each", f"{nlabels} x {count + 1} x {nbins} float32",
               write_mine, {"np.savez per supervoxel": write_peer}, equal, repeats=1,
               peer_repeats={"np.savez per supervoxel": 1}, release=release)


def attenuation_weights(quick):
    """`vekComputeLinearAttenuationWeightsByEDT` (interior distance transform, per-object maxima,
    weights) against scipy.ndimage.distance_transform_edt of the same objects followed by the same
    weights in NumPy (a cost anchor: scipy's distance counts from the background, the library's from
    the object's border voxels). Agreement: mean weight difference below 0.05."""
    lib = library(SIGNATURES, {"vekComputeLinearAttenuationWeightsByEDT": (V, [ImageP, ctypes.c_float]),
                               "vekDestroyFImage": (None, [ctypes.POINTER(V)])})
    fn, destroy_f = lib.vekComputeLinearAttenuationWeightsByEDT, lib.vekDestroyFImage
    n = 128 if quick else 256
    z, y, x = np.mgrid[0:n, 0:n, 0:n].astype(np.float32) / n
    labels = np.zeros((n, n, n), np.int32)
    for l, (cz, cy, cx, r) in enumerate([(0.3, 0.3, 0.3, 0.22), (0.7, 0.7, 0.3, 0.2), (0.5, 0.5, 0.75, 0.2),
                                         (0.75, 0.25, 0.7, 0.12)], start=1):
        labels[(z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 < r * r] = l
    img = image_from_array(lib, labels)
    f = 0.5

    def mine():
        w = fn(img, f)
        # vekFImage: val first.
        out = _float_rows(ctypes.cast(w, ctypes.POINTER(ctypes.c_void_p))[0], labels.size).reshape(labels.shape)
        holder = ctypes.c_void_p(w)
        destroy_f(ctypes.byref(holder))
        return out

    def peer():
        d2 = ndimage.distance_transform_edt(labels != 0) ** 2
        maxd = np.asarray(ndimage.maximum(d2, labels, np.arange(labels.max() + 1)))
        r = np.where(labels > 0, d2 / np.maximum(maxd[labels], 1e-12), 0)
        return np.where(labels > 0, 1 - (1 - r) * f, 0).astype(np.float32)

    def agree(_peer, m, t):
        diff = float(np.abs(m - t)[labels > 0].mean())
        return Agreement(diff < 0.05, f"mean weight difference {diff:.4f}")

    yield Case("linear attenuation weights of 4 objects", side((n, n, n)), mine,
               {"scipy distance_transform_edt + NumPy": peer}, agree, repeats=3, release=lambda: destroy_image(lib, img))


def isf_on_reg_errors(quick):
    """`vekISFOnRegErrors` on 4 objects (the quarters of a head's brain), objects in parallel, against
    the same four single-object calls one after another (`_vekISFOnRegErrorsSingleObject`, shifted as
    the library shifts them). The time is ISF's; the suite's thread settings show what running the
    objects in parallel gives. Agreement: each result's labels lie in one object each, numbered
    consecutively object after object."""
    lib = library(SIGNATURES, {
        "vekCreateDblArray": (V, [ctypes.c_long]), "vekCreateIntArray": (V, [ctypes.c_long]),
        "vekDestroyDblArray": (None, [ctypes.POINTER(V)]), "vekDestroyIntArray": (None, [ctypes.POINTER(V)]),
        "vekISFOnRegErrors": (ImageP, [ImageP, ImageP, ImageP, ImageP] + [V] * 5),
        "_vekISFOnRegErrorsSingleObject": (ImageP, [ImageP, MImageP, ImageP, ctypes.c_int] + [ctypes.c_float] * 4),
        "vekBuildImageTemplateMImage": (MImageP, [ImageP, ImageP]),
        "vekExtractObject": (ImageP, [ImageP, ctypes.c_int])})
    shape = (91, 109, 91) if quick else (182, 218, 182)
    fn, single = lib.vekISFOnRegErrors, lib._vekISFOnRegErrorsSingleObject
    template_m = lib.vekBuildImageTemplateMImage
    zs, ys, xs = shape
    head = synthetic_head(shape)
    rng = np.random.default_rng(10103)
    lesions = np.zeros(shape, np.int32)
    zz, yy, xx = np.indices(shape)
    for _ in range(12):
        c = rng.uniform(0.3, 0.7, 3) * shape
        lesions[((zz - c[0]) ** 2 + (yy - c[1]) ** 2 + (xx - c[2]) ** 2) < (rng.uniform(3, 6) * zs / 182) ** 2] = 150
    tmpl = head
    vol = np.where(head > 0, head + lesions, 0).astype(np.int32)
    err = np.abs(vol - tmpl)
    brain = (head > 0) & (head < 400)
    labels = np.where(brain, 1 + (xx >= xs // 2) + 2 * (yy >= ys // 2), 0).astype(np.int32)
    imgs = [image_from_array(lib, a) for a in (vol, err, tmpl, labels)]
    params = {"alphas": (ctypes.c_double, 0.06), "betas": (ctypes.c_double, 12.0), "thres": (ctypes.c_double, 1.0),
              "dists": (ctypes.c_double, 0.0), "seeds": (ctypes.c_int, 100)}
    arrays = {}
    for k, (ct, v) in params.items():
        a = lib.vekCreateDblArray(5) if ct is ctypes.c_double else lib.vekCreateIntArray(5)
        vals = ctypes.cast(ctypes.cast(a + 8, ctypes.POINTER(ctypes.c_void_p))[0], ctypes.POINTER(ct))
        for i in range(5):
            vals[i] = v
        arrays[k] = a
    mimg = template_m(imgs[0], imgs[2])
    masks = [lib.vekExtractObject(imgs[3], i) for i in range(1, 5)]
    scratch = tempfile.TemporaryDirectory()
    here = os.getcwd()

    def in_scratch(call):
        def run():
            os.chdir(scratch.name)  # debug images go to tmp/ of the working directory
            try:
                with quiet_stdout():
                    return call()
            finally:
                os.chdir(here)
        return run

    def mine():
        out = fn(*imgs, *(arrays[k] for k in params))
        values = array_from_image(out, shape)
        destroy_image(lib, out)
        return values

    def one_after_another():
        out, shift = np.zeros(shape, np.int32), 0
        for m in masks:
            r = single(imgs[1], mimg, m, 100, 0.06, 12.0, 1.0, 0.0)
            v = array_from_image(r, shape)
            destroy_image(lib, r)
            out[v > 0] = v[v > 0] + shift
            shift += int(v.max())
        return out

    def agree(_peer, m, t):
        for res in (m, t):
            top = 0
            for o in range(1, 5):
                got = np.unique(res[labels == o])
                got = got[got > 0]
                if got.size == 0 or got[0] != top + 1 or got[-1] != top + got.size:
                    return Agreement(False, f"object {o} holds labels {got[:3]}..., after {top}")
                top += got.size
            if res[labels == 0].any():
                return Agreement(False, "labels outside the objects")
        return Agreement(True, f"{int(m.max())} and {int(t.max())} supervoxels, numbered object after object")

    def release():
        for a in imgs + masks:
            destroy_image(lib, a)
        lib.vekDestroyMImage(ctypes.byref(mimg))
        for k, a in arrays.items():
            holder = ctypes.c_void_p(a)
            (lib.vekDestroyDblArray if params[k][0] is ctypes.c_double else lib.vekDestroyIntArray)(ctypes.byref(holder))
        scratch.cleanup()

    yield Case("ISF supervoxels on registration errors, 4 objects", f"{side(shape[::-1])} head", in_scratch(mine),
               {"the single-object calls one after another": in_scratch(one_after_another)}, agree, repeats=1,
               peer_repeats={"the single-object calls one after another": 1}, release=release)


ROWS = {"mean-asymmetry": mean_asymmetry}
EXTRA = {"msp-alignment": msp_alignment, "n4-correction": n4_correction,
         "supervoxel-histogram-datasets": supervoxel_histogram_datasets, "attenuation-weights": attenuation_weights,
         "isf-on-reg-errors": isf_on_reg_errors}
