"""The rows of the peer benchmark suite: for each operator, its inputs (made from fixed seeds), the
library's call through ctypes (or the Python module for the NumPy bridge), the peers' calls on the
same input, and the check that decides whether a peer's output agrees with the library's.

A row is a function `row(quick)` that yields `Case`s, one per size. Every call returns its output so
that the agreement check sees exactly what was timed; the check runs on the outputs of the first
round, before any time is kept."""
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
from scipy import ndimage

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python" / "support"))
from brain_heads import synthetic_head  # noqa: E402
from vek_ctypes import (  # noqa: E402
    BENCH_SIGNATURES,
    Matrix,
    AdjRelP,
    MImageP,
    CompTreeP,
    ImageP,
    array_from_image,
    array_owning_image,
    bind,
    destroy_image,
    image_from_array,
    int_set,
    labeled_set,
    mimage_from_array,
    relation_offsets,
)

_lib = None


def _library_path():
    """The release shared object, or the one VEK_LIBRARY names."""
    return os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so"))


def _own_handle(module, records):
    """A mirror module's functions on a handle of their own, so that its record mirrors do not meet
    the ones declared on the suite's handle: the module, the handle and records(handle)."""
    lib = module.library(_library_path())
    return module, lib, records(lib)


def library():
    """The release shared object (VEK_LIBRARY names another one), bound once per process."""
    global _lib
    if _lib is None:
        _lib = bind(ctypes.CDLL(_library_path()))
        bind(_lib, BENCH_SIGNATURES)
    return _lib


@dataclass
class Agreement:
    ok: bool
    text: str


@dataclass
class Case:
    """One operator at one size: the library's call and its peers' calls on the same input.

    `repeats` rounds are run; a peer listed in `peer_repeats` (a slow one) takes part in that many
    rounds only, and one listed in `timed_once` (slow, and single-threaded whatever the setting) is
    timed in the first thread setting of a suite run only. `agree(peer, mine, theirs)` judges the first round's outputs. `speed_only` names
    peers that compute something else on purpose, with the reason: their time is shown, their ratio
    is not counted."""

    operator: str
    size: str
    vek: Callable[[], Any]
    peers: dict
    agree: Callable[[str, Any, Any], Agreement]
    repeats: int = 5
    peer_repeats: dict = field(default_factory=dict)
    speed_only: dict = field(default_factory=dict)
    timed_once: set = field(default_factory=set)
    release: Callable[[], None] = lambda: None
    # hooks around each round, for rows whose calls edit kept state
    begin_round: Callable[[int], None] = lambda r: None
    after_vek: Callable[[int, Any], Any] = lambda r, out: out
    end_round: Callable[[int], None] = lambda r: None


def side(shape):
    return " x ".join(map(str, shape)) if len(set(shape)) > 1 else f"{shape[0]}^{len(shape)}"


def image_call(fn, shape, *args):
    """A call of a library operator that returns a new image, copied out to NumPy and released."""
    lib = library()

    def call():
        out = fn(*args)
        values = array_from_image(out, shape)
        destroy_image(lib, out)
        return values

    return call


def owned_image_call(fn, shape, *args):
    """A call of a library operator that returns a new image, handed to NumPy without a copy (the
    array owns the image), as the peers hand over the arrays they fill."""
    lib = library()

    def call():
        return array_owning_image(lib, fn(*args), shape)

    return call


def equal(_peer, mine, theirs):
    same = np.array_equal(np.asarray(mine), np.asarray(theirs))
    if same:
        return Agreement(True, "equal")
    differ = np.count_nonzero(np.asarray(mine) != np.asarray(theirs))
    return Agreement(False, f"differ on {differ} of {np.asarray(mine).size}")


# ---- inputs -------------------------------------------------------------------------------------


def smooth_field(shape, rng, sigma):
    return ndimage.gaussian_filter(rng.random(shape, dtype=np.float32), sigma)


def relief(shape, rng):
    """8-bit gradient magnitude of a smoothed random field: basins with plateaus and ties."""
    field_ = smooth_field(shape, rng, 4)
    grad = ndimage.gaussian_gradient_magnitude(field_, 1.0)
    return np.round(255 * grad / grad.max()).astype(np.int32), field_


def grid_markers(shape, per_axis):
    """One marker voxel per cell of a regular grid, labelled 1, 2, ... in raster order."""
    markers = np.zeros(shape, dtype=np.int32)
    axes = [((2 * np.arange(k) + 1) * s) // (2 * k) for s, k in zip(shape, per_axis)]
    mesh = np.meshgrid(*axes, indexing="ij")
    markers[tuple(mesh)] = np.arange(1, int(np.prod(per_axis)) + 1).reshape(per_axis)
    return markers


def blobs(shape, sigma, keep, rng):
    """Binary blobs: the top `keep` fraction of a smoothed random field."""
    field_ = smooth_field(shape, rng, sigma)
    return (field_ > np.quantile(field_, 1 - keep)).astype(np.int32)


def scaled(shape, rng, sigma, maximum=255):
    field_ = smooth_field(shape, rng, sigma)
    return np.round(maximum * (field_ - field_.min()) / np.ptp(field_)).astype(np.int32)


def natural_rgb(side_, rng):
    """Smooth gradients with texture and a little noise: compresses like a photograph, not like noise."""
    y, x = np.mgrid[0:side_, 0:side_].astype(np.float32) / side_
    r = 127 + 100 * np.sin(6 * x + 3 * y) + 20 * np.sin(90 * x * y)
    g = 127 + 100 * np.cos(5 * y - 2 * x) + 20 * np.sin(70 * (x + y))
    b = 127 + 90 * np.sin(4 * (x - y)) + 20 * np.cos(110 * x)
    rgb = np.stack([r, g, b], axis=-1) + rng.normal(0, 4, size=(side_, side_, 3))
    return np.clip(rgb, 0, 255).astype(np.uint8)


def disc(radius, ndim):
    k = int(radius)
    grid = np.mgrid[(slice(-k, k + 1),) * ndim]
    return (grid**2).sum(axis=0) <= int(radius * radius + 0.5)


# ---- certificates -------------------------------------------------------------------------------


def cached(name, compute):
    """An array computed once per suite run: the parent hands every worker the same scratch directory
    (VEK_BENCH_CACHE), and inputs come from fixed seeds, so a reference that the check of one thread
    setting computed is reused by the next one."""
    folder = os.environ.get("VEK_BENCH_CACHE")
    if not folder:
        return compute()
    path = pathlib.Path(folder) / f"{name}.npy"
    if path.exists():
        return np.load(path)
    value = compute()
    np.save(path, value)
    return value


def optimal_path_values(weights, markers):
    """The lowest max-arc value with which any marker reaches each voxel (4- or 6-adjacency), the
    arc into a voxel weighing that voxel's value and markers starting at 0: a reconstruction by
    erosion of a marker image that is 0 at the markers and the top value elsewhere, computed by
    scikit-image (independently of the library)."""
    from skimage.morphology import reconstruction

    top = int(weights.max())
    seed = np.where(markers > 0, 0, top).astype(np.float64)
    mask = np.where(markers > 0, 0, weights).astype(np.float64)
    cross = ndimage.generate_binary_structure(weights.ndim, 1)
    return reconstruction(seed, mask, method="erosion", footprint=cross).astype(np.int64)


def _shifted_pairs(ndim):
    """(p, q) slices pairing every voxel p with its neighbour q one step along an axis, both ways."""
    for axis in range(ndim):
        lo = [slice(None)] * ndim
        hi = [slice(None)] * ndim
        lo[axis] = slice(0, -1)
        hi[axis] = slice(1, None)
        yield tuple(lo), tuple(hi)
        yield tuple(hi), tuple(lo)


def watershed_certificate(labels, weights, markers, optimal, only=None):
    """None when `labels` is the labelling of an optimum-path forest for the max-arc cost (so that two
    such labellings differ only where path values tie), else what fails. Every marker keeps its
    label; every voxel has a neighbour of its label through which it gets its optimal value (a
    quick necessary test); and every voxel is reached at its optimal value by a path from a marker
    of its label that stays inside that label's region (reconstructions by erosion restricted to
    each region; `only`, a set of labels, limits this exact test to their regions)."""
    from skimage.morphology import reconstruction

    seeds = markers > 0
    if not np.array_equal(labels[seeds], markers[seeds]):
        return "a marker lost its label"
    if np.any(labels <= 0):
        return f"{int(np.count_nonzero(labels <= 0))} voxels without a label"
    w = np.where(seeds, 0, weights).astype(np.int64)
    ok = seeds.copy()
    for p, q in _shifted_pairs(labels.ndim):
        ok[p] |= (labels[p] == labels[q]) & (np.maximum(optimal[q], w[p]) == optimal[p])
    bad = int(np.count_nonzero(~ok))
    if bad:
        return f"{bad} voxels not reached at their optimal value"
    top = float(w.max()) + 1  # a value no optimal path reaches: outside the region
    cross = ndimage.generate_binary_structure(labels.ndim, 1)
    for label, box in enumerate(ndimage.find_objects(labels), start=1):
        if box is None or (only is not None and label not in only):
            continue
        region = labels[box] == label
        start = np.where(region & (markers[box] == label), 0.0, top)
        mask = np.where(region, w[box], top).astype(np.float64)
        reached = reconstruction(start, mask, method="erosion", footprint=cross)
        bad += int(np.count_nonzero(region & (reached != optimal[box])))
    if bad:
        return f"{bad} voxels not reached at their optimal value within their label"
    return None


def watershed_agreement(mine, theirs, weights, markers, optimal, who="peer"):
    """Equal labellings agree; otherwise both must be optimum-path forests on the regions of the
    labels they give the voxels where they differ, so that every difference is a path-value tie.
    `optimal` is called for the optimal path values only when the labellings differ."""
    differ = mine != theirs
    if not differ.any():
        return Agreement(True, "equal")
    optimal = optimal()
    same = f"{100 * (1 - differ.mean()):.2f}% equal"
    bad = watershed_certificate(theirs, weights, markers, optimal, only=set(np.unique(theirs[differ]).tolist()))
    if bad:
        return Agreement(False, f"{who}: {bad}; {same}")
    bad = watershed_certificate(mine, weights, markers, optimal, only=set(np.unique(mine[differ]).tolist()))
    if bad:
        return Agreement(False, f"vek: {bad}; {same}")
    return Agreement(True, f"{same}, rest path-value ties")


def same_partition(mine, theirs):
    """True when two label images cut the same components out of the same foreground, whatever
    their numbering."""
    a = np.asarray(mine).reshape(-1)
    b = np.asarray(theirs).reshape(-1)
    if not np.array_equal(a == 0, b == 0):
        return False
    fg = a != 0
    pairs = np.unique(np.stack([a[fg], b[fg]]).astype(np.int64), axis=1)
    return pairs.shape[1] == len(np.unique(a[fg])) == len(np.unique(b[fg]))


# ---- rows -------------------------------------------------------------------------------------


def watershed(quick):
    lib = library()
    from skimage.segmentation import watershed as sk_watershed

    sizes = [((256, 256), (8, 8)), ((32, 32, 32), (4, 4, 4))] if quick else [
        ((2048, 2048), (32, 32)), ((256, 256, 256), (8, 8, 8))]
    rng = np.random.default_rng(2024)
    for shape, per_axis in sizes:
        basins, field_ = relief(shape, rng)
        markers = grid_markers(shape, per_axis)
        flat = markers.reshape(-1)
        positions = np.flatnonzero(flat)
        img = image_from_array(lib, basins)
        S = labeled_set(lib, zip(positions, flat[positions]))
        peer_input = np.where(markers > 0, 0, basins)

        def optimal(basins=basins, markers=markers, name=f"watershed-{side(shape)}-optimal"):
            return cached(name, lambda: optimal_path_values(basins, markers))

        peers = {
            "skimage.segmentation.watershed": lambda x=peer_input, m=markers: sk_watershed(x, m, connectivity=1),
            "scipy.ndimage.watershed_ift": lambda x=peer_input.astype(np.uint8), m=markers: ndimage.watershed_ift(x, m),
        }
        speed_only = {}
        if len(shape) == 2:
            import cv2

            grey = np.round(255 * (field_ - field_.min()) / np.ptp(field_)).astype(np.uint8)
            colour = cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR)

            def opencv(colour=colour, markers=markers):
                m = markers.copy()
                cv2.watershed(colour, m)
                return m

            peers["cv2.watershed"] = opencv
            speed_only["cv2.watershed"] = "own arc weights (colour differences), watershed lines"

        def agree(_peer, mine, theirs, basins=basins, markers=markers, optimal=optimal):
            return watershed_agreement(mine, theirs, basins, markers, optimal)

        def release(img=img, S=S):
            lib.vekDestroyLabeledSet(ctypes.byref(S))
            destroy_image(lib, img)

        yield Case("seeded watershed", side(shape), image_call(lib.vekWatershed, shape, img, None, S, None), peers,
                   agree, repeats=5 if len(shape) == 2 else 3,
                   peer_repeats={"skimage.segmentation.watershed": 3} if len(shape) == 2 else {
                       "skimage.segmentation.watershed": 2, "scipy.ndimage.watershed_ift": 2},
                   timed_once={"skimage.segmentation.watershed", "scipy.ndimage.watershed_ift"},
                   speed_only=speed_only, release=release)


def forest_labels(fst, shape):
    maps = ctypes.cast(fst, ctypes.POINTER(ImageP * 5)).contents  # pathval, label, root, pred, marker
    return array_from_image(maps[1], shape)


def diff_watershed(quick):
    """One seed planted on a kept forest against a full recomputation with the same seeds; the
    planted tree is taken out again after each round, untimed."""
    lib = library()
    sizes = [((256, 256), (8, 8))] if quick else [((2048, 2048), (32, 32)), ((256, 256, 256), (8, 8, 8))]
    rng = np.random.default_rng(77)
    for shape, per_axis in sizes:
        basins, _ = relief(shape, rng)
        markers = grid_markers(shape, per_axis)
        flat = markers.reshape(-1)
        positions = np.flatnonzero(flat)
        seeds = list(zip(positions.tolist(), flat[positions].tolist()))
        img = image_from_array(lib, basins)
        A = lib.vekCircular(1.0) if len(shape) == 2 else lib.vekSpheric(1.0)
        fst = ctypes.c_void_p(lib.vekCreateImageForest(img, A))
        S = labeled_set(lib, seeds)
        lib.vekDiffWatershed(fst, S, None)
        lib.vekDestroyLabeledSet(ctypes.byref(S))
        # round r plants the r-th seed of a fixed sequence, away from the markers
        edits = rng.choice(np.flatnonzero(flat == 0), size=64, replace=False).tolist()
        new_label = int(flat.max()) + 1
        state = {}

        def begin_round(r, edits=edits, state=state):
            state["p"] = edits[r]

        def edit(fst=fst, state=state):
            seed = labeled_set(lib, [(state["p"], new_label)])
            lib.vekDiffWatershed(fst, seed, None)
            lib.vekDestroyLabeledSet(ctypes.byref(seed))
            return state["p"]

        def after_vek(r, out, fst=fst, shape=shape):
            return forest_labels(fst, shape) if r == 0 else out

        def end_round(r, fst=fst, state=state):
            removal = int_set(lib, [state["p"]])
            lib.vekDiffWatershed(fst, None, removal)
            lib.vekDestroySet(ctypes.byref(removal))

        def full(shape=shape, img=img, A=A, seeds=seeds, state=state):
            S = labeled_set(lib, seeds + [(state["p"], new_label)])
            out = lib.vekWatershed(img, A, S, None)
            lib.vekDestroyLabeledSet(ctypes.byref(S))
            labels = array_from_image(out, shape)
            destroy_image(lib, out)
            return labels

        def agree(_peer, mine, theirs, basins=basins, markers=markers, edits=edits, shape=shape):
            m = markers.copy()
            m.reshape(-1)[edits[0]] = new_label
            return watershed_agreement(mine, theirs, basins, m, lambda: cached(
                f"diff-{side(shape)}-optimal", lambda: optimal_path_values(basins, m)), who="full run")

        def release(fst=fst, img=img, A=A):
            lib.vekDestroyImageForest(ctypes.byref(fst))
            lib.vekDestroyAdjRel(ctypes.byref(A))
            destroy_image(lib, img)

        yield Case("differential watershed, 1 seed", side(shape), edit, {"vekWatershed (full run)": full}, agree,
                   repeats=9 if len(shape) == 2 else 5, release=release, begin_round=begin_round,
                   after_vek=after_vek, end_round=end_round)


def distance(quick):
    lib = library()
    import cv2

    sizes = [((256, 256), 4.0), ((32, 32, 32), 2.0)] if quick else [((2048, 2048), 4.0), ((256, 256, 256), 2.0)]
    rng = np.random.default_rng(2024)
    for shape, sigma in sizes:
        b = blobs(shape, sigma, 0.2, rng)
        img = image_from_array(lib, b)
        background = b == 0
        peers = {"scipy.ndimage.distance_transform_edt": lambda background=background: ndimage.distance_transform_edt(background)}
        if len(shape) == 2:
            u8 = background.astype(np.uint8)
            peers["cv2.distanceTransform"] = lambda u8=u8: cv2.distanceTransform(u8, cv2.DIST_L2, cv2.DIST_MASK_PRECISE)

        def agree(_peer, mine, theirs, background=background):
            # the library keeps squared distances; both peers are exact Euclidean transforms
            got = np.sqrt(mine[background].astype(np.float64))
            exact = theirs[background].astype(np.float64)
            err = got - exact
            off = np.abs(err) > 1e-3
            text = f"exact on {100 * (1 - off.mean()):.3f}% of background, largest excess {err.max():.3f} px"
            # a propagated transform may reach a voxel through a root a little farther away, never nearer
            return Agreement(bool(err.min() > -1e-3 and off.mean() < 1e-3 and err.max() < 1.0), text)

        yield Case("Euclidean distance transform", side(shape),
                   image_call(lib.vekEuclDistTrans, shape, img, None, 1, None, None, None), peers, agree,
                   repeats=5 if len(shape) == 2 else 3, timed_once={"scipy.ndimage.distance_transform_edt"},
                   release=lambda img=img: destroy_image(lib, img))


def labelling(quick):
    lib = library()
    import cv2

    sizes = [((256, 256), 2.0), ((32, 32, 32), 1.5)] if quick else [((2048, 2048), 2.0), ((512, 512, 512), 1.5)]
    rng = np.random.default_rng(2024)
    for shape, sigma in sizes:
        b = blobs(shape, sigma, 0.4, rng)
        img = image_from_array(lib, b)
        structure = np.ones((3,) * b.ndim)
        peers = {"scipy.ndimage.label": lambda b=b, s=structure: ndimage.label(b, structure=s)[0]}
        if b.ndim == 2:
            u8 = b.astype(np.uint8)
            peers["cv2.connectedComponents"] = lambda u8=u8: cv2.connectedComponents(u8, connectivity=8,
                                                                                     ltype=cv2.CV_32S)[1]

        def agree(_peer, mine, theirs):
            if np.array_equal(mine, theirs):
                return Agreement(True, "equal")
            if same_partition(mine, theirs):
                return Agreement(True, "same components, other numbering")
            return Agreement(False, "different components")

        yield Case("connected components", side(shape), owned_image_call(lib.vekFastLabelComp, shape, img, None), peers,
                   agree, repeats=5 if len(shape) == 2 else 3, timed_once={"scipy.ndimage.label"},
                   release=lambda img=img: destroy_image(lib, img))


def reconstruction(quick):
    lib = library()
    from skimage.morphology import reconstruction as sk_reconstruction

    shape = (256, 256) if quick else (2048, 2048)
    rng = np.random.default_rng(2)
    cross = ndimage.generate_binary_structure(len(shape), 1)
    relief_ = scaled(shape, rng, 4)
    noise = rng.integers(0, 40, shape, dtype=np.int32)
    img = image_from_array(lib, relief_)
    above = relief_ + noise
    below = np.maximum(relief_ - noise, 0)
    up = image_from_array(lib, above)
    down = image_from_array(lib, below)
    binary = (scaled(shape, rng, 3) > 128).astype(np.int32)
    bimg = image_from_array(lib, binary)
    yield Case("reconstruction by dilation", side(shape), image_call(lib.vekInferiorRec, shape, img, down, None),
               {"skimage.morphology.reconstruction": lambda: sk_reconstruction(
                   below, relief_, method="dilation", footprint=cross).astype(np.int32)}, equal, repeats=3,
               timed_once={"skimage.morphology.reconstruction"})
    yield Case("reconstruction by erosion", side(shape), image_call(lib.vekSuperiorRec, shape, img, up, None),
               {"skimage.morphology.reconstruction": lambda: sk_reconstruction(
                   above, relief_, method="erosion", footprint=cross).astype(np.int32)}, equal, repeats=3,
               timed_once={"skimage.morphology.reconstruction"})

    def release():
        for im in (img, up, down, bimg):
            destroy_image(lib, im)

    yield Case(f"fill holes ({100 * binary.mean():.0f}% object)", side(shape),
               image_call(lib.vekCloseBasins, shape, bimg, None, None),
               {"scipy.ndimage.binary_fill_holes": lambda: ndimage.binary_fill_holes(
                   binary, structure=cross).astype(np.int32)}, equal, repeats=5, release=release)


def max_tree(quick):
    lib = library()
    from skimage.morphology import area_opening
    from skimage.morphology import max_tree as sk_max_tree

    area = 100
    rng = np.random.default_rng(2024)
    cases = [("smooth", (256, 256) if quick else (2048, 2048)), ("noise", (128, 128) if quick else (1024, 1024))]
    for kind, shape in cases:
        arr = scaled(shape, rng, 8) if kind == "smooth" else rng.integers(0, 256, shape).astype(np.int32)
        img = image_from_array(lib, arr)

        def vek_tree(img=img):
            tree = lib.vekCreateMaxTree(img)
            n = tree.contents.nnodes
            lib.vekDestroyCompTree(ctypes.byref(tree))
            return n

        def sk_tree(arr=arr):
            return sk_max_tree(arr, connectivity=1)[0]

        def nodes(_peer, mine, parent, arr=arr):
            # one node per canonical voxel of the peer's parent image: the root, and every voxel
            # whose parent lies at another level
            flat = arr.reshape(-1)
            parent = parent.reshape(-1)
            theirs = int(np.count_nonzero((parent == np.arange(flat.size)) | (flat[parent] != flat)))
            return Agreement(mine == theirs, f"{mine} and {theirs} nodes")

        # scikit-image's trees take minutes at these sizes: one round, in the 1-thread run only
        slow = {"repeats": 3, "peer_repeats": {"skimage.morphology.max_tree": 1, "skimage.morphology.area_opening": 1},
                "timed_once": {"skimage.morphology.max_tree", "skimage.morphology.area_opening"}}
        yield Case(f"max-tree ({kind})", side(shape), vek_tree, {"skimage.morphology.max_tree": sk_tree}, nodes,
                   **slow)
        yield Case(f"area opening {area} ({kind})", side(shape), image_call(lib.vekAreaOpen, shape, img, area, None),
                   {"skimage.morphology.area_opening": lambda arr=arr: area_opening(
                       arr, area_threshold=area + 1, connectivity=1)}, equal,
                   release=lambda img=img: destroy_image(lib, img), **slow)


def dilation(quick):
    lib = library()
    import cv2

    shape = (256, 256) if quick else (2048, 2048)
    rng = np.random.default_rng(2)
    values = rng.integers(0, 256, shape, dtype=np.int32)
    img = image_from_array(lib, values)
    A = lib.vekCircular(5.0)
    fp = disc(5.0, 2)
    v8 = values.astype(np.uint8)
    kernel = fp.astype(np.uint8)

    def release():
        destroy_image(lib, img)
        lib.vekDestroyAdjRel(ctypes.byref(A))

    yield Case("grey dilation, disc r=5", side(shape), owned_image_call(lib.vekDilate, shape, img, A, None), {
        "scipy.ndimage.grey_dilation": lambda: ndimage.grey_dilation(values, footprint=fp, mode="constant",
                                                                     cval=np.iinfo(np.int32).min),
        # 8-bit input: its default border never wins a maximum either
        "cv2.dilate": lambda: cv2.dilate(v8, kernel).astype(np.int32),
    }, equal, repeats=5, release=release)


class busy_processes:
    """`count` processes that spin on a core each while the block runs (each ends by itself after
    `seconds`, should the block never close)."""

    def __init__(self, count, seconds=900):
        self.count, self.seconds, self.procs = count, seconds, []

    def __enter__(self):
        import subprocess

        spin = f"import time\nend = time.time() + {self.seconds}\nwhile time.time() < end: pass"
        self.procs = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


def dilation_threads(quick):
    """The thread rule under load: a dilation at the default thread count against the same call on
    one thread and against cv2.dilate, on a quiet machine and with four busy processes. Below two
    threads' worth of work the default runs on one thread; the loaded default should stay within
    2x of the one-thread time."""
    lib = library()
    import cv2

    gomp = ctypes.CDLL("libgomp.so.1")
    default = gomp.omp_get_max_threads()

    def one_thread(call):
        def run():
            gomp.omp_set_num_threads(1)
            try:
                return call()
            finally:
                gomp.omp_set_num_threads(default)
        return run

    rng = np.random.default_rng(3)
    sides = (128, 256) if quick else (512, 2048)
    inputs = {}
    for n in sides:
        values = rng.integers(0, 256, (n, n), dtype=np.int32)
        inputs[n] = (values, image_from_array(lib, values))
    relations = {r: lib.vekCircular(float(r)) for r in (1, 5)}
    try:
        for load in (0, 4):
            with busy_processes(load):
                for n in sides:
                    values, img = inputs[n]
                    v8 = values.astype(np.uint8)
                    for r, A in relations.items():
                        kernel = disc(float(r), 2).astype(np.uint8)
                        call = image_call(lib.vekDilate, (n, n), img, A, None)
                        name = f"grey dilation, disc r={r}" + (f", {load} busy processes" if load else "")
                        yield Case(name, side((n, n)), call, {
                            "vek, 1 thread": one_thread(call),
                            "cv2.dilate": lambda v8=v8, kernel=kernel: cv2.dilate(v8, kernel).astype(np.int32),
                        }, equal, repeats=9 if n < 1024 else 5)
    finally:
        for img in (img for _, img in inputs.values()):
            destroy_image(lib, img)
        for A in relations.values():
            lib.vekDestroyAdjRel(ctypes.byref(A))


def image_io(quick):
    lib = library()
    import cv2
    import nibabel as nib
    from PIL import Image

    n = 512 if quick else 4096
    vside = 32 if quick else 256
    rng = np.random.default_rng(11)
    rgb = natural_rgb(n, rng)
    grey16 = rgb[..., 1].astype(np.uint16) * 257 + rng.integers(0, 256, size=(n, n), dtype=np.uint16)
    tmpdir = tempfile.TemporaryDirectory(prefix="vek-bench-")
    tmp = pathlib.Path(tmpdir.name)
    png = tmp / "g16.png"
    Image.fromarray(grey16).save(png, compress_level=6)
    rgbpng = tmp / "rgb.png"
    Image.fromarray(rgb).save(rgbpng, compress_level=6)
    jpg = tmp / "grey.jpg"
    grey8 = rgb[..., 1]
    Image.fromarray(grey8).save(jpg, quality=90)
    # a smooth int16 volume (compresses like a scan), declared in the library's own orientation
    zz, yy, xx = np.meshgrid(*(np.arange(vside, dtype=np.float32),) * 3, indexing="ij")
    vol = (1200 + 1000 * np.sin(xx / 9) * np.cos(yy / 13) + 10 * zz).astype(np.int16)
    vol += rng.integers(-8, 8, size=vol.shape, dtype=np.int16)
    del zz, yy, xx
    gz = tmp / "vol.nii.gz"
    nib.save(nib.Nifti1Image(vol.transpose(2, 1, 0), np.diag([-1.0, -1.0, 1.0, 1.0])), gz)

    # the read image is handed to NumPy without a copy, as the peers hand over the arrays they fill
    def read(fn, path, shape):
        return owned_image_call(lambda: fn(b"%s", str(path).encode()), shape)

    def decode_check(tolerance):
        def agree(_peer, mine, theirs):
            diff = int(np.max(np.abs(np.asarray(mine, np.int64) - np.asarray(theirs, np.int64))))
            return Agreement(diff <= tolerance, "equal" if diff == 0 else f"largest difference {diff}")
        return agree

    yield Case("PNG decode, 16-bit grey", side((n, n)), read(lib.vekReadImagePNG, png, (n, n)), {
        "cv2.imread": lambda: cv2.imread(str(png), cv2.IMREAD_UNCHANGED),
        "Pillow": lambda: np.asarray(Image.open(png)),
    }, decode_check(0), repeats=5)

    grey_img = lib.vekReadImagePNG(b"%s", str(png).encode())
    pil_img = Image.fromarray(grey16)
    out = {name: tmp / f"{name}.png" for name in ("vek", "cv2", "pil")}

    def written(path):
        return np.asarray(Image.open(path))

    def vek_write():
        lib.vekWriteImagePNG(grey_img, b"%s", str(out["vek"]).encode())
        return out["vek"]

    def cv_write():
        cv2.imwrite(str(out["cv2"]), grey16, [cv2.IMWRITE_PNG_COMPRESSION, 6])
        return out["cv2"]

    def pil_write():
        pil_img.save(out["pil"], compress_level=6)
        return out["pil"]

    def encode_check(_peer, mine, theirs):
        same = np.array_equal(written(mine), grey16) and np.array_equal(written(theirs), grey16)
        return Agreement(same, "both decode to the input" if same else "a file decodes to other values")

    yield Case("PNG encode, 16-bit grey, zlib 6", side((n, n)), vek_write, {"cv2.imwrite": cv_write,
                                                                         "Pillow": pil_write},
               encode_check, repeats=3, release=lambda: lib.vekDestroyImage(ctypes.byref(grey_img)))

    # colour decoding ends in the library's YCbCr planes: compared through the grey JPEG instead
    yield Case("JPEG decode, 8-bit grey", side((n, n)), read(lib.vekReadImageJPEG, jpg, (n, n)), {
        "cv2.imread": lambda: cv2.imread(str(jpg), cv2.IMREAD_UNCHANGED),
        "Pillow": lambda: np.asarray(Image.open(jpg)),
    }, decode_check(1), repeats=5)

    def release():
        tmpdir.cleanup()

    def shifted(_peer, mine, theirs):
        # the library's reader brings the smallest voxel to 0
        same = np.array_equal(mine, theirs.astype(np.int32) - theirs.min())
        return Agreement(same, "equal after the reader's shift to 0" if same else "other values")

    yield Case(".nii.gz read, int16", side((vside,) * 3), read(lib.vekReadImageNIfTI, gz, vol.shape), {
        "nibabel": lambda: np.asarray(nib.load(gz).dataobj).transpose(2, 1, 0),
    }, shifted, repeats=3, release=release)


def numpy_bridge(quick):
    """The module's copies between images and arrays: `AsNumPy` (a new array out of the image) and
    `FromNumPy` (the image refilled from an array), each against numpy's own copy of the array."""
    import pyvek

    cases = [((512, 512), np.int32), ((32, 32, 32), np.float32)] if quick else [
        ((4096, 4096), np.int32), ((4096, 4096), np.float32), ((256, 256, 256), np.int32)]
    rng = np.random.default_rng(0)
    for shape, dtype in cases:
        array = rng.integers(0, 1000, size=shape).astype(dtype)
        is3D = array.ndim == 3
        if dtype == np.int32:
            img = pyvek.CreateImageFromNumPy(array, is3D)
            kind = "Image"
            refill = lambda img=img, a=array, is3D=is3D: img.FromNumPy(a, is3D)  # noqa: E731
        else:
            img = pyvek.FImage()
            img.FromNumPy(array)
            kind = "FImage"
            refill = lambda img=img, a=array: img.FromNumPy(a)  # noqa: E731
        size = f"{side(shape)} {np.dtype(dtype).name}"
        yield Case(f"NumPy bridge, {kind}.AsNumPy", size, img.AsNumPy, {"ndarray.copy()": array.copy}, equal,
                   repeats=9)

        def refilled(_peer, _mine, theirs, img=img):
            return equal(_peer, img.AsNumPy(), theirs)

        yield Case(f"NumPy bridge, {kind}.FromNumPy", size, refill, {"ndarray.copy()": array.copy}, refilled,
                   repeats=9)


def dataset_bridge(quick):
    """The module's copies between data sets and arrays: `GetData` (the features out to a new array),
    `SetData` (the features refilled from an array) and `CreateDataSetFromNumPy` (a new data set
    from a feature array), each against numpy's own copy of the array."""
    import pyvek

    rows_, feats = (10_000, 16) if quick else (1_000_000, 16)
    X = np.random.default_rng(4).random((rows_, feats), dtype=np.float32)
    Z = pyvek.CreateDataSetFromNumPy(X, None)
    size = f"{rows_} x {feats} float32"
    yield Case("Data-set bridge, GetData", size, Z.GetData, {"ndarray.copy()": X.copy}, equal, repeats=9)

    def refilled(_peer, _mine, theirs):
        return equal(_peer, Z.GetData(), theirs)

    yield Case("Data-set bridge, SetData", size, lambda: Z.SetData(X), {"ndarray.copy()": X.copy}, refilled,
               repeats=9)

    def created(_peer, mine, theirs):
        return equal(_peer, mine.GetData(), theirs)

    yield Case("Data-set bridge, CreateDataSetFromNumPy", size, lambda: pyvek.CreateDataSetFromNumPy(X, None),
               {"ndarray.copy()": X.copy}, created, repeats=9)


def contour_paths(quick):
    """`GetPaths` walking the contour of a disc that fills the image, cut at 8 anchors, against
    `cv2.findContours` tracing the same disc. Another walk: two work images of the whole domain
    dominate ours. Agreement: the paths hold exactly the contour pixels that OpenCV traces."""
    import cv2
    import pyvek

    n = 256 if quick else 2048
    obj = np.pad(disc(n // 2 - 3, 2).astype(np.int32), 2)
    obj = np.pad(obj, ((0, n - obj.shape[0]), (0, n - obj.shape[1])))
    contour = (obj & ~ndimage.binary_erosion(obj.astype(bool), border_value=0)).astype(np.int32)
    walk = pyvek.GetPaths(pyvek.CreateVoxelArrayFromNumPy(np.array([[int(np.nonzero(contour[n // 2])[0][0]), n // 2, 0]],
                                                                    np.int32)),
                          pyvek.CreateImageFromNumPy(contour, False), pyvek.CreateImageFromNumPy(obj, False))[0]
    points = np.array([[p % n, p // n, 0] for p in walk[:: max(1, len(walk) // 8)][:8]], np.int32)
    anchors = pyvek.CreateVoxelArrayFromNumPy(points)
    contour_img = pyvek.CreateImageFromNumPy(contour, False)
    obj_img = pyvek.CreateImageFromNumPy(obj, False)
    binary = obj.astype(np.uint8)

    def traced(_peer, mine, theirs):
        ours = {p for path in mine for p in path}
        cv = {int(x) + int(y) * n for c in theirs[0] for x, y in c.reshape(-1, 2)}
        return Agreement(ours == cv, f"{len(ours)} contour pixels, OpenCV {len(cv)}")

    yield Case("contour paths, GetPaths (8 anchors)", side((n, n)),
               lambda: pyvek.GetPaths(anchors, contour_img, obj_img),
               {"cv2.findContours": lambda: cv2.findContours(binary, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)},
               traced, repeats=5, speed_only={"cv2.findContours": "another walk over the same disc"})


def _arc_graph(ys, xs, cost):
    """Every 8-neighbour arc p -> q of a ys x xs grid, weighted by cost(l, r) of the voxels on its left
    and right (p standing for one outside): the graph the optimum path searches."""
    import pyvek
    import scipy.sparse as sp

    A = pyvek.Circular(1.5)
    L, R = pyvek.LeftSide(A, 1.0), pyvek.RightSide(A, 1.0)
    yy, xx = np.mgrid[0:ys, 0:xs]
    yy, xx = yy.ravel(), xx.ravel()
    p = yy * xs + xx
    rows, cols, vals = [], [], []
    for i in range(1, A.n):
        (dx, dy), (lx, ly), (rx, ry) = A[i][:2], L[i][:2], R[i][:2]
        qx, qy = xx + dx, yy + dy
        ok = (qx >= 0) & (qx < xs) & (qy >= 0) & (qy < ys)

        def at(sx, sy):
            ux, uy = xx + sx, yy + sy
            return np.where((ux >= 0) & (ux < xs) & (uy >= 0) & (uy < ys), uy * xs + ux, p)

        rows.append(p[ok])
        cols.append((qy * xs + qx)[ok])
        # an explicit zero would be taken for a missing arc
        vals.append(cost(at(lx, ly)[ok], at(rx, ry)[ok]) + 1e-300)
    n = ys * xs
    return sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(n, n))


def optimum_path(quick):
    """`FindOptPath` from corner to corner of a grey image with a bright disc, against scipy's
    Dijkstra on the prebuilt arc graph (the same costs) and skimage's `route_through_array` (node
    costs: another problem, timed for scale). Agreement: the path's cost equals Dijkstra's distance."""
    import pyvek
    from scipy.sparse.csgraph import dijkstra
    from skimage.graph import route_through_array

    rng = np.random.default_rng(31)
    for n in ([256] if quick else [1024, 2048]):
        grey = scaled((n, n), rng, n / 16).astype(np.float32)
        d = disc(n // 3, 2)
        grey[: d.shape[0], : d.shape[1]] += 120 * d.astype(np.float32)
        sigma = 4.0
        flat = grey.ravel().astype(np.float64)
        G = _arc_graph(n, n, lambda l, r: np.maximum(1 - np.abs(flat[l] - flat[r]) / (256 * sigma), 0) ** 256)
        mimg = pyvek.CreateMImageFromNumPy(np.ascontiguousarray(grey[..., None]))
        full = np.full((1, n, n), np.finfo(np.float32).max, np.float32)
        pathval = pyvek.CreateFImage(n, n, 1)
        pred = pyvek.CreateImageFromNumPy(np.full((n, n), -1, np.int32), False)
        node_cost = 1.0 / (1.0 + grey)
        dst = n * n - 1

        def reset(_round, pathval=pathval, full=full):
            pathval.FromNumPy(full)

        def cost_of(_peer, mine, theirs, G=G, dst=dst):
            path = [int(e) for e in mine]
            got = sum(G[a, b] for a, b in zip(path[:-1], path[1:]))
            best = theirs[dst]
            ok = abs(got - best) <= 1e-4 * max(abs(best), 1e-30)
            return Agreement(ok, f"path cost {got:.6g}, Dijkstra {best:.6g}")

        reset(0)
        yield Case("optimum path, FindOptPath corner to corner", side((n, n)),
                   lambda m=mimg, pv=pathval, pr=pred, d=dst, s=sigma: pyvek.FindOptPath(m, 0, d, s, pv, pr).AsNumPy(),
                   {"scipy.sparse.csgraph.dijkstra": lambda G=G: dijkstra(G, indices=0),
                    "skimage.graph.route_through_array":
                        lambda c=node_cost, n=n: route_through_array(c, (0, 0), (n - 1, n - 1), fully_connected=True)},
                   cost_of, repeats=3, begin_round=reset,
                   speed_only={"skimage.graph.route_through_array": "node costs, another path problem"})


def component_labelling(quick):
    """`vekConnCompLabeling` (components of equal values, 8- or 26-connected) against skimage's and
    scipy's labelling of binary blobs. Agreement: equal to skimage (same raster numbering)."""
    from skimage.measure import label as sk_label

    lib = library()
    fn = _declare(lib, "vekConnCompLabeling", ImageP, [ImageP, ctypes.c_void_p])
    rng = np.random.default_rng(7)
    for shape in ([(256, 256), (32, 32, 32)] if quick else [(2048, 2048), (128, 128, 128)]):
        b = blobs(shape, 2.0, 0.4, rng)
        img = image_from_array(lib, b)
        structure = np.ones((3,) * b.ndim)
        peers = {"skimage.measure.label": lambda b=b: sk_label(b, background=0, connectivity=b.ndim),
                 "scipy.ndimage.label": lambda b=b, s=structure: ndimage.label(b, structure=s)[0]}
        yield Case("component labelling, ConnCompLabeling", side(shape), lambda img=img: fn(img, None), peers,
                   lambda _p, mine, theirs: equal(_p, mine, theirs), repeats=3,
                   after_vek=_untimed_copy(lib, shape), release=lambda img=img: destroy_image(lib, img))


def fill_contour(quick):
    """`vekFillContour` of a ring with gaps and noise against `scipy.ndimage.binary_fill_holes`."""
    lib = library()
    fn = _declare(lib, "vekFillContour", ImageP, [ImageP])
    n = 256 if quick else 2048
    rng = np.random.default_rng(13)
    yy, xx = np.mgrid[0:n, 0:n] - n / 2
    r = np.hypot(yy, xx)
    c = ((r <= n / 2 - 4) & (r > n / 2 - 8)).astype(np.int32)
    c[n // 2 - 2 : n // 2 + 2, : n // 4] = 0  # a gap: the inside is reached from the frame
    c |= (rng.random((n, n)) < 0.05).astype(np.int32)
    img = image_from_array(lib, c)
    yield Case("fill contour, FillContour", side((n, n)), lambda: fn(img),
               {"scipy.ndimage.binary_fill_holes": lambda: ndimage.binary_fill_holes(c != 0).astype(np.int32)},
               equal, repeats=3, after_vek=_untimed_copy(lib, (n, n)), release=lambda: destroy_image(lib, img))


def otsu(quick):
    lib = library()
    from skimage.filters import threshold_otsu

    n = 256 if quick else 2048
    rng = np.random.default_rng(2024)
    values = np.where(rng.random(n * n) < 0.6, rng.normal(18000, 3000, n * n), rng.normal(42000, 5000, n * n))
    img16 = np.clip(values, 0, 65535).astype(np.int32).reshape(n, n)
    img = image_from_array(lib, img16)

    def agree(_peer, mine, theirs):
        # skimage returns the centre of its threshold bin: the library's threshold value or the next
        return Agreement(abs(mine - theirs) <= 1, f"{mine} and {theirs:.1f}")

    yield Case("Otsu's threshold, 16-bit", side((n, n)), lambda: lib.vekOtsu(img),
               {"skimage.filters.threshold_otsu": lambda: threshold_otsu(img16, nbins=65536)}, agree,
               release=lambda: destroy_image(lib, img))


def integral_image(quick):
    lib = library()
    import cv2

    lib.vekIntegralImage.restype = ctypes.c_void_p
    lib.vekIntegralImage.argtypes = [ImageP]
    lib.vekDestroyFImage.restype = None
    lib.vekDestroyFImage.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    n = 512 if quick else 4096
    arr = np.random.default_rng(3).integers(0, 256, (n, n)).astype(np.int32)
    img = image_from_array(lib, arr)
    grey = arr.astype(np.uint8)

    def vek():
        out = ctypes.c_void_p(lib.vekIntegralImage(img))
        first = ctypes.cast(out, ctypes.POINTER(ctypes.POINTER(ctypes.c_float))).contents  # the values
        values = np.ctypeslib.as_array(first, shape=(arr.size,)).reshape(arr.shape).copy()
        lib.vekDestroyFImage(ctypes.byref(out))
        return values

    def agree(_peer, mine, theirs):
        exact = np.cumsum(np.cumsum(arr.astype(np.float64), 0), 1)
        worst = max(np.max(np.abs(mine - exact) / np.maximum(exact, 1)),
                    np.max(np.abs(theirs[1:, 1:] - exact) / np.maximum(exact, 1)))
        return Agreement(worst < 1e-6, f"largest relative error {worst:.1e}")

    yield Case("integral image, 8-bit", side((n, n)), vek,
               {"cv2.integral": lambda: cv2.integral(grey, sdepth=cv2.CV_32F)}, agree,
               release=lambda: destroy_image(lib, img))


def seed_grid(shape, per_axis):
    """Seed voxels on a regular grid, labelled 1, 2, ... in raster order, as markers and as (elem, label)."""
    markers = grid_markers(shape, per_axis)
    flat = markers.reshape(-1)
    positions = np.flatnonzero(flat)
    return markers, list(zip(positions.tolist(), flat[positions].tolist()))


def seeded_partition(_peer, mine, theirs, markers):
    """Dynamic trees and the watershed cut different partitions on purpose; both must grow every
    voxel from the same seeds and leave each seed its own label."""
    mine, theirs = np.asarray(mine).reshape(markers.shape), np.asarray(theirs).reshape(markers.shape)
    seeds = markers > 0
    ok = (bool(np.all(mine > 0)) and bool(np.all(theirs > 0)) and np.array_equal(mine[seeds], markers[seeds])
          and np.array_equal(theirs[seeds], markers[seeds]))
    same = 100 * np.mean(mine == theirs)
    return Agreement(ok, f"both label every voxel from the seeds; the same label on {same:.1f}%")


def dynamic_trees(quick):
    """Dynamic-tree delineation (integer costs in a FIFO bucket order; float costs in a heap) against
    a seeded region growing of the same size: the watershed of the Sobel gradient from the same seeds."""
    lib = library()
    from skimage import color, data, transform
    from skimage.filters import sobel
    from skimage.segmentation import watershed as sk_watershed

    side2 = 256 if quick else 2048
    side3 = 32 if quick else 256
    rgb = transform.resize(data.astronaut(), (side2, side2), order=1, anti_aliasing=False)
    grey = color.rgb2gray(rgb)
    lab = color.rgb2lab(rgb).astype(np.float32)
    deep = np.round(65535 * (grey - grey.min()) / np.ptp(grey)).astype(np.uint16)
    rng = np.random.default_rng(2024)
    volume = scaled((side3,) * 3, rng, 3)
    cases = [("LAB", lab, grey, (8, 8), lib.vekCircular(1.0)),
             ("16-bit grey", deep[..., None].astype(np.float32), deep, (5, 4), lib.vekCircular(1.0)),
             ("grey", volume[..., None].astype(np.float32), volume, (4, 4, 4), lib.vekSpheric(1.0))]
    for kind, features, peer_grey, per_axis, A in cases:
        shape = peer_grey.shape
        markers, seeds = seed_grid(shape, per_axis)
        M = mimage_from_array(lib, features)
        S = labeled_set(lib, seeds)
        peers = {"skimage watershed(sobel)": lambda g=peer_grey, m=markers: sk_watershed(sobel(g), m, connectivity=1)}

        def agree(peer, mine, theirs, markers=markers):
            return seeded_partition(peer, mine, theirs, markers)

        def release(M=M, S=S, A=A):
            lib.vekDestroyLabeledSet(ctypes.byref(S))
            lib.vekDestroyMImage(ctypes.byref(M))
            lib.vekDestroyAdjRel(ctypes.byref(A))

        size = f"{side(shape)} {kind}, {len(seeds)} seeds"
        slow = {"skimage watershed(sobel)": 2} if len(shape) == 3 else {}
        yield Case("dynamic sets, root policy", size,
                   image_call(lib.vekDynamicSetRootPolicy, shape, M, A, S, 0, False), peers, agree,
                   repeats=3, peer_repeats=slow, timed_once=set(peers))
        yield Case("dynamic trees, float costs", size,
                   image_call(lib.vekDynTreeRoot, shape, M, A, S, 0, 0.0, None, 0.0), peers, agree,
                   repeats=3, peer_repeats=slow, timed_once=set(peers), release=release)


def _declare(lib, name, restype, argtypes):
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = argtypes
    return fn


def _untimed_copy(lib, shape):
    """An after-round hook that copies a returned image out to NumPy and releases it, outside the
    timed span: the library's time is its call, as the peers' is theirs."""

    def after(_round, out):
        values = array_from_image(out, shape)
        destroy_image(lib, out)
        return values

    return after


def _sample_axis_size(n, s):
    """(int)(|n s| + 0.5), the product in float32: the library's rescaled axis size."""
    return int(abs(float(np.float32(n) * np.float32(s))) + 0.5)


def resampling(quick):
    """Linear rescaling. The library samples output i' at input i'/s (sample 0 on sample 0), as
    `ndi.affine_transform` with the matrix diag(1/s) does; `ndi.zoom` and `cv2.resize` place their
    samples otherwise (corners aligned, or half-pixel centres): same work, other samples."""
    lib = library()
    import cv2

    f = ctypes.c_float
    interp2d = _declare(lib, "vekInterp2D", ImageP, [ImageP, f, f])
    interp = _declare(lib, "vekInterp", ImageP, [ImageP, f, f, f])
    rng = np.random.default_rng(107)
    n2 = 256 if quick else 2048
    n3 = 32 if quick else 128
    planar = scaled((n2, n2), rng, 3)
    volume = scaled((n3,) * 3, rng, 2)
    other = "other sample placement (half-pixel or corner-aligned)"

    def within_one(_peer, mine, theirs):
        if mine.shape != np.shape(theirs):
            return Agreement(False, f"shapes {mine.shape} and {np.shape(theirs)}")
        # integer passes truncate one axis at a time: within one of the float64 samples' floor
        diff = np.abs(mine - np.floor(np.asarray(theirs) + 1e-6))
        return Agreement(bool(diff.max() <= 1), f"{100 * (diff == 0).mean():.2f}% equal to the floor, rest within 1")

    def shape_only(peer, mine, theirs):
        return Agreement(mine.shape == np.shape(theirs), f"same shape, {other}")

    def agree(peer, mine, theirs):
        return within_one(peer, mine, theirs) if peer.startswith("scipy.ndimage.affine") else shape_only(
            peer, mine, theirs)

    for s in (2.0, 0.5):
        img = image_from_array(lib, planar)
        out_shape = (_sample_axis_size(n2, s),) * 2
        grey = planar.astype(np.float32)
        inv = float(np.float32(1) / np.float32(s))
        peers = {
            "scipy.ndimage.affine_transform": lambda g=grey, o=out_shape, i=inv: ndimage.affine_transform(
                g, [i, i], output_shape=o, order=1, mode="nearest"),
            "scipy.ndimage.zoom": lambda g=grey, s=s: ndimage.zoom(g, s, order=1),
            "cv2.resize": lambda g=grey, o=out_shape: cv2.resize(g, o[::-1], interpolation=cv2.INTER_LINEAR),
        }
        yield Case(f"linear rescaling x{s:g}", side((n2, n2)), lambda img=img, s=s: interp2d(img, s, s), peers, agree,
                   speed_only={"scipy.ndimage.zoom": other, "cv2.resize": other},
                   after_vek=_untimed_copy(lib, out_shape), release=lambda img=img: destroy_image(lib, img))

    vol = image_from_array(lib, volume)
    out3 = (_sample_axis_size(n3, 2.0),) * 3
    fvol = volume.astype(np.float32)
    yield Case("linear rescaling x2", side((n3,) * 3), lambda: interp(vol, 2.0, 2.0, 2.0), {
        "scipy.ndimage.affine_transform": lambda: ndimage.affine_transform(fvol, [0.5] * 3, output_shape=out3,
                                                                           order=1, mode="nearest"),
        "scipy.ndimage.zoom": lambda: ndimage.zoom(fvol, 2.0, order=1),
    }, agree, repeats=3, speed_only={"scipy.ndimage.zoom": other}, after_vek=_untimed_copy(lib, out3),
        release=lambda: destroy_image(lib, vol))


def _rotation(axis, degrees):
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    if axis == "x":
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    if axis == "y":
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def geometric(quick):
    """Rotations by backward mapping (output voxel u' samples R^T (u' - output centre) + input
    centre, the centres half the sizes) and flips. The peers get the same inverse map; the library
    rounds its samples, the peers keep floats (cv2 quantises positions to 1/32 pixel)."""
    lib = library()
    import cv2

    f = ctypes.c_float
    rotate = _declare(lib, "vekRotateImage", ImageP, [ImageP, f, f])
    rotate2d = _declare(lib, "vekRotateImage2D", ImageP, [ImageP, f])
    flip = _declare(lib, "vekFlipImage", ImageP, [ImageP, ctypes.c_byte])
    rng = np.random.default_rng(109)

    def interior_agreement(mine, theirs, inside, tol):
        diff = np.abs(mine[inside] - np.asarray(theirs)[inside])
        share = (diff <= tol).mean()
        return Agreement(bool(share > 0.999), f"{100 * share:.3f}% of interior samples within {tol}")

    # volume rotation about X then Y
    n3 = 32 if quick else 128
    volume = scaled((n3,) * 3, rng, 2)
    vol = image_from_array(lib, volume)
    tx, ty = 20.0, 35.0
    m = int(np.sqrt(3 * n3 * n3) + 0.5)
    back = (_rotation("y", ty) @ _rotation("x", tx)).T
    matrix = np.eye(3)[::-1] @ back @ np.eye(3)[::-1]  # (z, y, x) order
    offset = np.full(3, n3 / 2.0) - matrix @ np.full(3, m / 2.0)
    fvol = volume.astype(np.float32)

    def agree3(_peer, mine, theirs):
        grid = np.indices((m,) * 3, dtype=np.float32).reshape(3, -1)
        P = (matrix.astype(np.float32) @ grid + offset[:, None].astype(np.float32)).reshape((3,) + (m,) * 3)
        inside = np.all((P >= 1) & (P <= n3 - 2), axis=0)
        return interior_agreement(mine, np.round(theirs), inside, 1)

    yield Case("rotation about X and Y", side((n3,) * 3), lambda: rotate(vol, tx, ty), {
        "scipy.ndimage.affine_transform": lambda: ndimage.affine_transform(fvol, matrix, offset,
                                                                           output_shape=(m,) * 3, order=1),
    }, agree3, repeats=3, after_vek=_untimed_copy(lib, (m,) * 3), release=lambda: destroy_image(lib, vol))

    # planar rotation
    n2 = 256 if quick else 2048
    planar = scaled((n2, n2), rng, 3)
    img = image_from_array(lib, planar)
    theta = 30.0
    c, s = np.cos(np.radians(theta)), np.sin(np.radians(theta))
    w = int(abs(n2 * c) + abs(n2 * s))
    h = w
    inverse = np.array([[c, s, 0.0], [-s, c, 0.0]])  # output (x, y) to input (x, y), then the centres
    inverse[:, 2] = np.array([n2 / 2.0, n2 / 2.0]) - inverse[:, :2] @ np.array([w / 2.0, h / 2.0])
    grey = planar.astype(np.float32)

    def agree2(_peer, mine, theirs):
        y, x = np.indices((h, w), dtype=np.float64)
        px = inverse[0, 0] * x + inverse[0, 1] * y + inverse[0, 2]
        py = inverse[1, 0] * x + inverse[1, 1] * y + inverse[1, 2]
        inside = (px >= 1) & (px <= n2 - 2) & (py >= 1) & (py <= n2 - 2)
        return interior_agreement(mine, theirs, inside, 2)

    yield Case("planar rotation by 30 degrees", side((n2, n2)), lambda: rotate2d(img, theta), {
        "cv2.warpAffine": lambda: cv2.warpAffine(grey, inverse, (w, h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP),
    }, agree2, after_vek=_untimed_copy(lib, (h, w)), release=lambda: destroy_image(lib, img))

    # flip of a large volume
    n = 64 if quick else 512
    big = rng.integers(0, 4096, (n,) * 3, dtype=np.int32)
    bimg = image_from_array(lib, big)
    yield Case("flip along x", side((n,) * 3), lambda: flip(bimg, 0),
               {"np.flip(...).copy()": lambda: np.flip(big, 2).copy()}, equal, repeats=3,
               after_vek=_untimed_copy(lib, (n,) * 3), release=lambda: destroy_image(lib, bimg))


def quick_sort(quick):
    """Sorting values with their companions (the indices of the things they belong to): the library
    sorts both arrays in place, NumPy gives the order and then takes the values in it."""
    lib = library()
    n = 10**5 if quick else 10**7
    rng = np.random.default_rng(11)
    tables = {"equal ints": np.full(n, 7, dtype=np.int32),
              "random ints": rng.integers(np.iinfo(np.int32).min, np.iinfo(np.int32).max, n, dtype=np.int32)}
    for kind, values in tables.items():
        def vek(values=values):
            v, idx = values.copy(), np.arange(n, dtype=np.int32)
            lib.vekQuickSort(v.ctypes.data, idx.ctypes.data, 0, n - 1, b"\x01")
            return v, idx

        def numpy_sort(values=values):
            order = np.argsort(values, kind="quicksort")
            return values[order], order

        def agree(_peer, mine, theirs, values=values):
            # Both sorted alike, and each companion still names its value (tie orders may differ).
            (v, idx), (w, _order) = mine, theirs
            ok = np.array_equal(v, w) and np.array_equal(values[idx], v) and np.unique(idx).size == n
            return Agreement(bool(ok), "same sorted values, companions with their values" if ok else "differ")

        yield Case(f"quick sort with companions, {kind}", f"{n:.0e}".replace("e+0", "e"), vek,
                   {"np.argsort(kind='quicksort') + take": numpy_sort}, agree, repeats=3)


def _dataset_library():
    from dataset_ctypes import bind as bind_dataset

    lib = library()
    bind_dataset(lib)
    lib.vekZipDirContent.restype = None
    lib.vekZipDirContent.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.vekUnzipFile.restype = None
    lib.vekUnzipFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return lib


def distance_tables(quick):
    """Tables of all pairwise distances between two data sets, and of one with itself: the library's
    generic table (distance 1 with unit weights, the weighted Euclidean distance) against SciPy's
    cdist and pdist, and its Euclidean table by one matrix product against scikit-learn."""
    from scipy.spatial import distance as sd
    from sklearn.metrics.pairwise import euclidean_distances

    from dataset_ctypes import dataset_from_array, destroy_dataset, destroy_table, table_array

    lib = _dataset_library()
    n1, n2, nself = (10000, 500, 2000) if quick else (100000, 500, 10000)
    d = 64
    rng = np.random.default_rng(17)
    X1 = rng.random((n1, d), dtype=np.float32)
    X2 = rng.random((n2, d), dtype=np.float32)
    XS = X1[:nself].copy()
    Z1, Z2, ZS = dataset_from_array(lib, X1), dataset_from_array(lib, X2), dataset_from_array(lib, XS)

    def kept(r, table):
        """Round 0's table becomes an array for the check; every table is released."""
        out = table_array(table) if r == 0 else None
        destroy_table(lib, table)
        return out

    def close(atol):
        def agree(_peer, mine, theirs):
            theirs = np.asarray(theirs)
            if theirs.ndim == 1:  # pdist's condensed form: the rows of the upper triangle
                theirs = sd.squareform(theirs)
            worst = float(np.max(np.abs(mine - theirs)))
            return Agreement(worst <= atol, f"largest difference {worst:.1e}")
        return agree

    def release():
        for Z in (Z1, Z2, ZS):
            destroy_dataset(lib, Z)

    yield Case("distance table, distance 1", f"{n1} x {d} by {n2} x {d}", lambda: lib.vekCompDistanceTable(Z1, Z2),
               {"scipy cdist": lambda: sd.cdist(X1, X2)}, close(1e-5), repeats=3, after_vek=kept)
    yield Case("distance table, same set, distance 1", f"{nself} x {d}", lambda: lib.vekCompDistanceTable(ZS, ZS),
               {"scipy pdist": lambda: sd.pdist(XS)}, close(1e-5), repeats=3, after_vek=kept)
    yield Case("Euclidean table by matrix product", f"{n1} x {d} by {n2} x {d}",
               lambda: lib.vekCompEuclDistanceTable(Z1, Z2),
               {"sklearn euclidean_distances": lambda: euclidean_distances(X1, X2)}, close(1e-4), repeats=3,
               after_vek=kept)
    yield Case("Euclidean table by matrix product, same set", f"{nself} x {d}",
               lambda: lib.vekCompEuclDistanceTable(ZS, ZS),
               {"sklearn euclidean_distances": lambda: euclidean_distances(XS)}, close(1e-4), repeats=3,
               after_vek=kept, release=release)


def dataset_archive(quick):
    """Data-set archives of features, true labels, ids, weights and status bits: the library's reader
    and writer against NumPy's compressed archive of the same arrays, both deflating at zlib's level
    6. The writer packs the archive in memory through libarchive (no external program); its packing
    of the same members from a directory (vekZipDirContent) is timed apart as its own row."""
    from dataset_ctypes import dataset_from_array, destroy_dataset, sample_field
    from sklearn.datasets import load_digits

    lib = _dataset_library()
    tmpdir = tempfile.TemporaryDirectory(prefix="vek-bench-archive-")
    tmp = pathlib.Path(tmpdir.name)

    def arrays(R):
        r = R.contents
        feats = np.ctypeslib.as_array(r.data.contents.val, shape=(r.nsamples * r.nfeats,)).reshape(r.nsamples, r.nfeats)
        return {"feat": feats.copy(), "true_label": sample_field(R, "truelabel", np.int32),
                "id": sample_field(R, "id", np.int32), "weight": sample_field(R, "weight", np.float32),
                "status": sample_field(R, "status", np.uint8)}

    def same(_peer, mine_, theirs_):
        if isinstance(mine_, pathlib.Path):  # written: both archives hold the same arrays
            R = lib.vekReadDataSet(b"%s", str(mine_).encode())
            mine_ = arrays(R)
            destroy_dataset(lib, R)
            with np.load(theirs_) as f:
                theirs_ = {k: f[k] for k in f.files}
        ok = all(np.array_equal(mine_[k], theirs_[k]) for k in theirs_)
        return Agreement(ok, "equal arrays" if ok else "other arrays")

    def labelled(name, X, truelabel):
        """The data set of X with its fields set, its two archive paths and the writers of both."""
        n = X.shape[0]
        rng = np.random.default_rng(23)
        ids = np.arange(n, dtype=np.int32)
        weight = rng.random(n, dtype=np.float32)
        status = rng.choice([2, 4], n).astype(np.uint8)
        Z = dataset_from_array(lib, X, truelabel)
        z = Z.contents
        for i in range(n):
            z.sample[i].id, z.sample[i].weight, z.sample[i].status = int(ids[i]), float(weight[i]), int(status[i])
        mine, theirs = tmp / f"{name}.zip", tmp / f"{name}.npz"

        def np_write():
            np.savez_compressed(theirs, feat=X, true_label=truelabel, id=ids, weight=weight, status=status)
            return theirs

        def vek_write():
            lib.vekWriteDataSet(Z, b"%s", str(mine).encode())
            return mine

        np_write()
        vek_write()
        return Z, mine, theirs, vek_write, np_write

    # The digits set (1,797 images of 8 x 8 grey levels): small, and a repetitive float matrix.
    digits = load_digits()
    Zd, _, _, vek_digits, np_digits = labelled("digits", digits.data.astype(np.float32),
                                               (digits.target + 1).astype(np.int32))
    yield Case("data-set archive write", "1797 x 64 (digits)", vek_digits, {"np.savez_compressed": np_digits}, same,
               repeats=10, release=lambda: destroy_dataset(lib, Zd))

    n, d = (10000, 64) if quick else (100000, 64)
    rng = np.random.default_rng(23)
    Z, mine, theirs, vek_write, np_write = labelled("random", rng.random((n, d), dtype=np.float32),
                                                    rng.integers(1, 11, n).astype(np.int32))

    def np_read():
        with np.load(theirs) as f:
            return {k: f[k] for k in f.files}

    def read_back(r, R):
        out = arrays(R) if r == 0 else None
        destroy_dataset(lib, R)
        return out

    yield Case("data-set archive write", f"{n} x {d}", vek_write, {"np.savez_compressed": np_write}, same,
               repeats=3)
    yield Case("data-set archive read", f"{n} x {d}", lambda: lib.vekReadDataSet(b"%s", str(mine).encode()),
               {"np.load of savez_compressed": np_read}, same, repeats=5, after_vek=read_back)
    members = tmp / "members"
    lib.vekUnzipFile(str(mine).encode(), str(members).encode())
    rezipped = tmp / "again.zip"

    def zip_only():
        lib.vekZipDirContent(str(members).encode(), str(rezipped).encode())
        return rezipped

    def sizes(_peer, mine_, theirs_):
        return Agreement(True, f"zip {mine_.stat().st_size} bytes, npz {theirs_.stat().st_size} bytes")

    yield Case("data-set archive write, members packed from a directory", f"{n} x {d}", zip_only,
               {"np.savez_compressed": np_write}, sizes, repeats=3,
               speed_only={"np.savez_compressed": "packing the written members alone against the whole write"},
               release=lambda: (destroy_dataset(lib, Z), tmpdir.cleanup()))


def _labelled_set(lib, X, fields):
    """A data set over the rows of X whose sample fields are given as arrays (written at once)."""
    from dataset_ctypes import dataset_from_array, samples_view

    Z = dataset_from_array(lib, X)
    view = samples_view(Z)
    for name, values in fields.items():
        view[name] = values
    return Z


def _features(R):
    """The features of a data set whose samples point at the rows of its own matrix, in order."""
    r = R.contents
    return np.ctypeslib.as_array(r.data.contents.val, shape=(r.nsamples * r.nfeats,)).reshape(r.nsamples, r.nfeats)


def dataset_plans(quick):
    """A stratified plan of 10 iterations over 10 classes: the library's (the process's rand(), class
    lists shuffled in place) against scikit-learn's StratifiedShuffleSplit of the same labels. The
    draws differ; the check is the per-class training counts of every iteration and that each
    iteration splits the samples in two."""
    from sklearn.model_selection import StratifiedShuffleSplit

    from dataset_ctypes import destroy_sampler, sampler_rows

    lib = _dataset_library()
    n = 100000 if quick else 1000000
    iters, classes = 10, 10
    rng = np.random.default_rng(41)
    labels = rng.choice(classes, n, p=np.linspace(1, 3, classes) / np.linspace(1, 3, classes).sum()).astype(np.int32)
    n_train = n // 2
    ptr = labels.ctypes.data_as(ctypes.POINTER(ctypes.c_int))

    def vek():
        S = lib.vekStratifiedRandomSubsampling(ptr, n, iters, n_train)
        return S

    def kept(r, S):
        out = sampler_rows(S) if r == 0 else None
        destroy_sampler(lib, S)
        return out

    def peer():
        sss = StratifiedShuffleSplit(n_splits=iters, train_size=n_train, random_state=0)
        return [train for train, _ in sss.split(np.zeros(n), labels)]

    def agree(_peer, rows, trains):
        counts = np.bincount(labels, minlength=classes)
        worst = 0
        for row, train in zip(rows, trains, strict=True):
            if not np.isin(row, (2, 4)).all() or (row == 4).sum() != n_train:
                return Agreement(False, "an iteration is not a split of n_train training samples")
            mine = np.bincount(labels[row == 4], minlength=classes)
            theirs = np.bincount(labels[train], minlength=classes)
            worst = max(worst, int(np.abs(mine - theirs).max()))
            if (mine > counts).any():
                return Agreement(False, "more training samples than a class holds")
        return Agreement(worst <= 1, f"per-class training counts within {worst}")

    yield Case("stratified plan, 10 classes, 10 iterations", f"{n:.0e}".replace("e+0", "e"), vek,
               {"sklearn StratifiedShuffleSplit": peer}, agree, repeats=3, after_vek=kept)


def dataset_scores(quick):
    """The confusion matrix, Cohen's kappa and the macro F-score of a test run against
    scikit-learn's confusion_matrix, cohen_kappa_score and f1_score(average='macro'). Kappa also
    writes its "confusion.csv" (into a scratch directory)."""
    from sklearn.metrics import cohen_kappa_score, confusion_matrix, f1_score

    from dataset_ctypes import destroy_dataset

    lib = _dataset_library()
    n = 100000 if quick else 1000000
    C = 10
    rng = np.random.default_rng(43)
    truth = rng.integers(1, C + 1, n).astype(np.int32)
    pred = np.where(rng.random(n) < 0.8, truth, rng.integers(1, C + 1, n)).astype(np.int32)
    Z = _labelled_set(lib, np.zeros((n, 1), np.float32), {"truelabel": truth, "label": pred, "status": 2})
    Z.contents.nclasses = C
    labels = list(range(1, C + 1))
    tmpdir = tempfile.TemporaryDirectory(prefix="vek-bench-kappa-")
    here = os.getcwd()

    def matrix():
        M = lib.vekComputeConfusionMatrix(Z, False)
        m = M.contents
        out = np.ctypeslib.as_array(m.val, shape=(m.n,)).reshape(m.nrows, m.ncols).copy()
        lib.vekDestroyMatrix(ctypes.byref(M))
        return out

    def kappa():
        os.chdir(tmpdir.name)
        try:
            return lib.vekCohenKappaScore(Z)
        finally:
            os.chdir(here)

    def close(_peer, mine, theirs):
        worst = abs(float(mine) - float(theirs))
        return Agreement(worst <= 1e-5, f"difference {worst:.1e}")

    size = f"{n:.0e} test samples".replace("e+0", "e")
    yield Case("confusion matrix", size, matrix,
               {"sklearn confusion_matrix": lambda: confusion_matrix(truth, pred, labels=labels)}, equal, repeats=5)
    yield Case("Cohen's kappa", size, kappa, {"sklearn cohen_kappa_score": lambda: cohen_kappa_score(truth, pred)},
               close, repeats=5)
    yield Case("macro F-score", size, lambda: lib.vekFscoreMulticlass(Z),
               {"sklearn f1_score(average='macro')": lambda: f1_score(truth, pred, average="macro")}, close,
               repeats=5, release=lambda: (destroy_dataset(lib, Z), tmpdir.cleanup()))


def dataset_ambiguity(quick):
    """Removal of the samples at distance 0 from a sample of another class: the library's scan of all
    pairs (distance 1, the lane kernels) against SciPy's pdist of the same set, from which the same
    samples are found. Features are small integers, so that duplicates exist."""
    from scipy.spatial import distance as sd

    from dataset_ctypes import destroy_dataset, samples_view

    lib = _dataset_library()
    n, d = (5000, 16) if quick else (20000, 16)
    rng = np.random.default_rng(47)
    X = rng.integers(0, 2, (n, d)).astype(np.float32)
    X[: n // 2, 8:] = 0  # half the set in a small corner: many duplicates across classes
    truth = rng.integers(1, 4, n).astype(np.int32)
    Z = _labelled_set(lib, X, {"truelabel": truth, "id": np.arange(n, dtype=np.int32), "status": 2})
    Z.contents.nclasses = 3
    Z.contents.ntrainsamples = 0

    def kept(r, R):
        out = samples_view(R)["id"].copy() if r == 0 else None
        destroy_dataset(lib, R)
        return out

    def agree(_peer, mine, D):
        """The samples that pdist's zero distances between classes leave, against the library's."""
        k = np.flatnonzero(D == 0)
        # condensed index k -> pair (i, j), i < j: row i starts at i n - i (i + 1) / 2
        starts = np.arange(n) * n - np.arange(n) * (np.arange(n) + 1) // 2
        i = np.searchsorted(starts, k, side="right") - 1
        j = k - starts[i] + i + 1
        other = truth[i] != truth[j]
        marked = np.zeros(n, bool)
        marked[i[other]] = marked[j[other]] = True
        return equal(_peer, mine, np.flatnonzero(~marked))

    yield Case("ambiguous-sample removal, distance 1", f"{n} x {d}", lambda: lib.vekEliminateAmbiguousSamples(Z),
               {"scipy pdist": lambda: sd.pdist(X)}, agree, repeats=3, after_vek=kept,
               release=lambda: destroy_dataset(lib, Z))


def dataset_subsets(quick):
    """Subsets by status and pairwise merges: the library's copies (features and every per-sample
    field, in parallel) against NumPy boolean masks and np.concatenate of the same arrays."""
    from dataset_ctypes import destroy_dataset, samples_view

    lib = _dataset_library()
    n, d = (100000, 64) if quick else (1000000, 64)
    rng = np.random.default_rng(53)
    X = rng.random((n, d), dtype=np.float32)
    fields = {"truelabel": rng.integers(1, 11, n).astype(np.int32), "label": rng.integers(1, 11, n).astype(np.int32),
              "id": np.arange(n, dtype=np.int32), "group": rng.integers(0, 4, n).astype(np.int32),
              "weight": rng.random(n, dtype=np.float32), "status": rng.choice([2, 4], n).astype(np.uint32)}
    Z = _labelled_set(lib, X, fields)
    half = n // 2
    A = _labelled_set(lib, X[:half], {k: v[:half] for k, v in fields.items()})
    B = _labelled_set(lib, X[half:], {k: v[half:] for k, v in fields.items()})

    def taken(r, R):
        """Round 0's result becomes arrays for the check (outside the timed call); every result is
        released."""
        out = None
        if r == 0:
            out = {"feat": _features(R).copy()}
            view = samples_view(R)
            out.update({k: view[k].copy() for k in fields if k != "id"})
        destroy_dataset(lib, R)
        return out

    def np_mask():
        mask = (fields["status"] & 4) != 0
        out = {"feat": X[mask]}
        out.update({k: v[mask] for k, v in fields.items() if k != "id"})
        return out

    def np_concat():
        out = {"feat": np.concatenate([X[:half], X[half:]])}
        out.update({k: np.concatenate([v[:half], v[half:]]) for k, v in fields.items() if k != "id"})
        return out

    def same(_peer, mine, theirs):
        ok = all(np.array_equal(mine[k], theirs[k]) for k in theirs)
        return Agreement(ok, "equal arrays" if ok else "other arrays")

    size = f"{n:.0e} x {d}".replace("e+0", "e")
    yield Case("subset by status (vekExtractSamples)", size, lambda: lib.vekExtractSamples(Z, 4),
               {"NumPy boolean masks": np_mask}, same, repeats=5, after_vek=taken)
    yield Case("merge of two halves (vekMergeDataSets)", size, lambda: lib.vekMergeDataSets(A, B),
               {"np.concatenate": np_concat}, same, repeats=5, after_vek=taken,
               release=lambda: [destroy_dataset(lib, S) for S in (Z, A, B)])


# ---- supervised classification and spanning trees over samples ----------------------------------

def _opf_library():
    import opf_ctypes

    lib = _dataset_library()
    opf_ctypes.bind(lib)
    return lib


def _samples(Z):
    """The label and status of every sample, as a NumPy view over the records' own memory."""
    from dataset_ctypes import Sample

    fields = np.dtype({"names": ["label", "status"], "formats": [np.int32, np.uint32],
                       "offsets": [Sample.label.offset, Sample.status.offset], "itemsize": ctypes.sizeof(Sample)})
    n = Z.contents.nsamples
    raw = (ctypes.c_char * (n * fields.itemsize)).from_address(ctypes.addressof(Z.contents.sample.contents))
    return np.frombuffer(raw, dtype=fields, count=n)


def _labelled_sets(lib, X, y, ntrain):
    """A training set of the first ntrain rows (all marked VEK_TRAIN) and a test set of the rest
    (VEK_TEST), with their true labels."""
    from dataset_ctypes import dataset_from_array

    out = []
    for rows, status in ((slice(0, ntrain), 4), (slice(ntrain, None), 2)):
        Z = dataset_from_array(lib, X[rows], y[rows])
        _samples(Z)["status"] = status
        Z.contents.nclasses = int(y.max())
        Z.contents.ntrainsamples = Z.contents.nsamples if status == 4 else 0
        out.append(Z)
    return out


def _sample_labels(Z):
    return _samples(Z)["label"].copy()


def _scan_lengths(G, X, test):
    """The nodes the classification visits for each test row: the scan of the nodes in cost order
    stops at the first node whose cost is not below the best offer so far."""
    from opf_ctypes import graph_state

    g = graph_state(G)
    order = g["ordered"]
    cost = g["pathval"][order].astype(np.float64)
    feats = X[g["sample"][order]].astype(np.float64)
    counts = []
    for x in test:
        offer = np.maximum(cost, np.sqrt(((feats - x) ** 2).sum(1)))
        best = np.minimum.accumulate(offer)
        stop = np.flatnonzero(cost[1:] >= best[:-1])
        counts.append(stop[0] + 1 if len(stop) else len(cost))
    return float(np.mean(counts))


def supervised_opf(quick):
    """Supervised OPF trained on one set and classifying another (vekCreateCplGraph, vekSupTrain,
    vekClassify) against scikit-learn's support vector classifier (fit and predict) on the same
    float32 features; the brute-force nearest neighbour (fit and predict) is shown as the lower
    bound. The check: the library's accuracy within 0.02 of the nearest neighbour's. The text also
    gives the distances the classification computes per test sample (over 500 of them)."""
    from sklearn.datasets import make_classification
    from sklearn.neighbors import KNeighborsClassifier
    from sklearn.svm import SVC

    from dataset_ctypes import destroy_dataset

    lib = _opf_library()
    for ntrain, ntest in [(2000, 2000)] if quick else [(10000, 10000), (20000, 80000)]:
        X, y = make_classification(ntrain + ntest, 64, n_informative=24, n_classes=8, random_state=ntrain)
        X = X.astype(np.float32)
        y = (y + 1).astype(np.int32)
        Xtr, ytr, Xte, yte = X[:ntrain], y[:ntrain], X[ntrain:], y[ntrain:]
        Ztr, Zte = _labelled_sets(lib, X, y, ntrain)
        scanned = {}

        def vek(Ztr=Ztr, Zte=Zte):
            G = lib.vekCreateCplGraph(Ztr)
            lib.vekSupTrain(G)
            lib.vekClassify(G, Zte)
            return G

        def after(r, G, Zte=Zte, Xtr=Xtr, Xte=Xte, scanned=scanned):
            out = None
            if r == 0:
                out = _sample_labels(Zte)
                scanned["mean"] = _scan_lengths(G, Xtr, Xte[:500])
            lib.vekDestroyCplGraph(ctypes.byref(G))
            return out

        def nearest(Xtr=Xtr, ytr=ytr, Xte=Xte, ntrain=ntrain):
            return cached(f"opf-1nn-{ntrain}",
                          lambda: KNeighborsClassifier(1, algorithm="brute").fit(Xtr, ytr).predict(Xte))

        def agree(peer, mine, theirs, yte=yte, nearest=nearest, scanned=scanned):
            acc = float(np.mean(mine == yte))
            lower = float(np.mean(nearest() == yte))
            text = (f"accuracy {acc:.3f}, 1-NN {lower:.3f}, {peer.split()[0]} {np.mean(theirs == yte):.3f}; "
                    f"{scanned['mean']:.0f} distances per test sample")
            return Agreement(abs(acc - lower) <= 0.02, text)

        def release(Ztr=Ztr, Zte=Zte):
            destroy_dataset(lib, Ztr)
            destroy_dataset(lib, Zte)

        svc = "SVC() fit + predict"
        knn = "1-NN brute fit + predict"
        yield Case("supervised OPF, train + classify", f"{ntrain} / {ntest} x 64", vek,
                   {svc: lambda Xtr=Xtr, ytr=ytr, Xte=Xte: SVC().fit(Xtr, ytr).predict(Xte),
                    knn: lambda Xtr=Xtr, ytr=ytr, Xte=Xte: KNeighborsClassifier(1, algorithm="brute").fit(
                        Xtr, ytr).predict(Xte)},
                   agree, repeats=3, peer_repeats={svc: 1}, timed_once={svc}, after_vek=after, release=release,
                   speed_only={knn: "the lower bound: one scan of the training set per test sample"})


def _classifier_library():
    import classifier_ctypes

    lib = _opf_library()
    classifier_ctypes.bind(lib)
    return lib


def generic_knn(quick):
    """The generic classifier's kNN kind (vekPredictGenericClassifier, k 5 set in its record, every
    training distance sorted per test sample) against scikit-learn's brute-force neighbours (fit and
    predict). The check: the labels agree on at least 99% of the test samples (equal distances may
    order neighbours apart)."""
    from sklearn.datasets import make_classification
    from sklearn.neighbors import KNeighborsClassifier

    import classifier_ctypes as cc
    from dataset_ctypes import destroy_dataset

    lib = _classifier_library()
    n = 2000 if quick else 10000
    X, y = make_classification(2 * n, 64, n_informative=24, n_classes=8, random_state=n)
    X = X.astype(np.float32)
    y = (y + 1).astype(np.int32)
    Ztr, Zte = _labelled_sets(lib, X, y, n)
    C = lib.vekCreateGenericClassifier(cc.KNN)
    cc.inner(C, cc.KnnClassifier).contents.k = 5
    lib.vekTrainGenericClassifier(C, Ztr)

    def vek():
        lib.vekPredictGenericClassifier(C, Zte)
        return _sample_labels(Zte)

    def agree(_peer, mine, theirs):
        same = float(np.mean(mine == theirs))
        return Agreement(same >= 0.99, f"{same:.4f} of the labels equal")

    def release():
        cc.destroy_generic(lib, C)
        destroy_dataset(lib, Ztr)
        destroy_dataset(lib, Zte)

    yield Case("generic classifier, kNN predict (k 5)", f"{n} / {n} x 64", vek,
               {"KNeighborsClassifier(5, brute) fit + predict":
                lambda: KNeighborsClassifier(5, algorithm="brute").fit(X[:n], y[:n]).predict(X[n:])},
               agree, repeats=3, release=release)


def logistic_regression(quick):
    """Logistic regression trained on one set and classifying another (vekLogRegTrain,
    vekLogRegClassify: one least-squares fit) against scikit-learn's ridge classifier (fit and
    predict), which solves the same least squares. The check: the labels agree on at least 99%."""
    from sklearn.datasets import make_classification
    from sklearn.linear_model import RidgeClassifier

    import classifier_ctypes as cc
    from dataset_ctypes import destroy_dataset

    lib = _classifier_library()
    ntrain, ntest = (20000, 10000) if quick else (200000, 100000)
    # Six classes of two clusters need at least four informative features.
    X, y = make_classification(ntrain + ntest, 48, n_informative=8, n_redundant=0, n_classes=6, random_state=6)
    X = X.astype(np.float32)
    y = (y + 1).astype(np.int32)
    Ztr, Zte = _labelled_sets(lib, X, y, ntrain)

    def vek():
        m = lib.vekLogRegTrain(Ztr)
        lib.vekLogRegClassify(m, Zte)
        cc.destroy_logreg(lib, m)
        return _sample_labels(Zte)

    def agree(_peer, mine, theirs):
        same = float(np.mean(mine == theirs))
        return Agreement(same >= 0.99, f"{same:.4f} of the labels equal; accuracy {np.mean(mine == y[ntrain:]):.3f}")

    def release():
        destroy_dataset(lib, Ztr)
        destroy_dataset(lib, Zte)

    yield Case("logistic regression, train + classify", f"{ntrain} / {ntest} x 48", vek,
               {"RidgeClassifier(alpha=1e-6) fit + predict":
                lambda: RidgeClassifier(alpha=1e-6).fit(X[:ntrain], y[:ntrain]).predict(X[ntrain:])},
               agree, repeats=3, release=release)


def image_classifier(quick):
    """Pixel classification by OPF (vekTrainImageClassifierByOPF on 500 seeds, then
    vekClassifyImageByOPF of every pixel with its membership map) of a colour image of three
    textured regions, seeds labelled by region, against the
    nearest seed in scikit-image's LAB (scikit-learn's 1-NN, fit and predict), shown for speed: it
    neither cleans the seeds nor weighs paths. The check: at least 85% of the pixels agree."""
    from PIL import Image as PILImage
    from skimage.color import rgb2lab
    from sklearn.neighbors import KNeighborsClassifier

    import classifier_ctypes as cc
    import vek_ctypes as vc

    lib = _classifier_library()
    side_ = 256 if quick else 1024
    # Three bands of distinct hue over a textured background, one class per band.
    region = np.repeat((np.arange(side_) * 3 // side_)[None, :], side_, axis=0)
    hue = np.array([[200, 60, 40], [50, 160, 70], [60, 80, 210]], np.float64)
    texture = natural_rgb(side_, np.random.default_rng(62)).astype(np.float64)
    rgb = np.clip(0.35 * texture + 0.65 * hue[region], 0, 255).astype(np.uint8)
    tmp = tempfile.TemporaryDirectory()
    path = pathlib.Path(tmp.name) / "image.png"
    PILImage.fromarray(rgb).save(path)
    img = lib.vekReadImagePNG(b"%s", str(path).encode())
    rng = np.random.default_rng(63)
    idx = rng.choice(side_ * side_, 500, replace=False)
    labels = 1 + region.reshape(-1)[idx]
    seeds = vc.labeled_set(lib, zip(idx.tolist(), labels.tolist()))
    lab = rgb2lab(rgb).reshape(-1, 3)

    def vek():
        G = lib.vekTrainImageClassifierByOPF(img, seeds, 0.0)
        fuzzy = vc.ImageP()
        out = lib.vekClassifyImageByOPF(img, G, 0.0, 255, ctypes.byref(fuzzy))
        values = array_from_image(out, (side_ * side_,)) + 1
        destroy_image(lib, out)
        destroy_image(lib, fuzzy)
        Z = G.contents.Z
        lib.vekDestroyCplGraph(ctypes.byref(G))
        lib.vekDestroyDataSet(ctypes.byref(Z))
        return values

    def agree(_peer, mine, theirs):
        same = float(np.mean(mine == theirs))
        return Agreement(same >= 0.85, f"{same:.3f} of the pixels as the nearest seed in LAB")

    def release():
        lib.vekDestroyLabeledSet(ctypes.byref(seeds))
        destroy_image(lib, img)
        tmp.cleanup()

    peer = "1-NN on LAB pixels fit + predict"
    yield Case("image classification by OPF, 500 seeds", side((side_, side_)) + " RGB", vek,
               {peer: lambda: KNeighborsClassifier(1).fit(lab[idx], labels).predict(lab)},
               agree, repeats=3, release=release,
               speed_only={peer: "the nearest raw seed, without the cleaning of the seeds or the forest's path costs"})


def cross_validation(quick):
    """10-fold cross-validation of supervised OPF (vekGetKFoldCrossValidationMeanOPFAccuracy, folds in
    parallel) against scikit-learn's cross_val_score of SVC() with n_jobs=-1; the nearest neighbour's
    score is shown. The check: the library's mean OPF accuracy within 0.03 of the nearest
    neighbour's, measured the same way (1 - the mean over classes of the false-positive and
    false-negative rates, halved) on stratified folds of its own (the folds differ)."""
    from sklearn.datasets import make_classification
    from sklearn.model_selection import StratifiedKFold, cross_val_score
    from sklearn.neighbors import KNeighborsClassifier
    from sklearn.svm import SVC

    from dataset_ctypes import dataset_from_array, destroy_dataset

    lib = _opf_library()
    n = 2000 if quick else 10000
    X, y = make_classification(n, 64, n_informative=24, n_classes=8, random_state=n)
    X = X.astype(np.float32)
    Z = dataset_from_array(lib, X, y + 1)
    Z.contents.nclasses = 8

    def vek():
        lib.vekRandomSeed(0)
        return lib.vekGetKFoldCrossValidationMeanOPFAccuracy(Z, 10)

    def opf_accuracy(truth, pred):
        error = 0.0
        for c in np.unique(truth):
            mine = truth == c
            error += np.mean(pred[mine] != c) + np.mean(pred[~mine] == c)
        return 1.0 - error / (2 * len(np.unique(truth)))

    def nearest():
        def compute():
            scores = []
            for train, test in StratifiedKFold(10, shuffle=True, random_state=0).split(X, y):
                pred = KNeighborsClassifier(1, algorithm="brute").fit(X[train], y[train]).predict(X[test])
                scores.append(opf_accuracy(y[test], pred))
            return np.array(np.mean(scores))
        return float(cached(f"cv-1nn-opf-{n}", compute))

    def agree(peer, mine, theirs):
        lower = nearest()
        return Agreement(abs(mine - lower) <= 0.03,
                         f"OPF mean accuracy {mine:.3f}, 1-NN {lower:.3f} (same measure), {peer.split()[0]} "
                         f"accuracy {theirs:.3f}")

    svc = "SVC() cross_val_score(cv=10, n_jobs=-1)"
    knn = "1-NN cross_val_score(cv=10, n_jobs=-1)"
    yield Case("10-fold cross-validation of supervised OPF", f"{n} x 64, 8 classes", vek,
               {svc: lambda: float(cross_val_score(SVC(), X, y, cv=10, n_jobs=-1).mean()),
                knn: lambda: float(cross_val_score(KNeighborsClassifier(1), X, y, cv=10, n_jobs=-1).mean())},
               agree, repeats=2, peer_repeats={svc: 1}, timed_once={svc},
               speed_only={knn: "shown: the nearest neighbour's folds, no training"},
               release=lambda: destroy_dataset(lib, Z))


def graph_file(quick):
    """Write + read of a trained complete graph (vekWriteCplGraph, vekReadCplGraph: a zip of the raw
    dump and the data-set archive, through the zip programs) against numpy.savez + numpy.load of the
    same arrays and features, the lower bound. The check: the read graph's arrays equal the written
    ones, as numpy.load's do."""
    import tempfile

    from dataset_ctypes import dataset_from_array, destroy_dataset
    from opf_ctypes import graph_state

    lib = _opf_library()
    n = 2000 if quick else 10000
    rng = np.random.default_rng(n)
    X = rng.normal(size=(n, 64)).astype(np.float32)
    y = (1 + (X[:, 0] > 0) + 2 * (X[:, 1] > 0)).astype(np.int32)
    Z = dataset_from_array(lib, X, y)
    _samples(Z)["status"] = 4
    Z.contents.nclasses = 4
    G = lib.vekCreateCplGraph(Z)
    lib.vekSupTrain(G)
    state = graph_state(G)
    folder = tempfile.mkdtemp(prefix="vek-bench-graph-")
    path = os.path.join(folder, "graph.zip")

    def vek():
        lib.vekWriteCplGraph(G, path.encode())
        R = lib.vekReadCplGraph(path.encode())
        out = graph_state(R)
        RZ = R.contents.Z
        lib.vekDestroyCplGraph(ctypes.byref(R))
        destroy_dataset(lib, RZ)
        return out

    def numpy_files():
        np.savez(os.path.join(folder, "graph.npz"), pred=state["pred"].astype(np.int32),
                 sample=state["sample"].astype(np.int32), length=state["pathLength"].astype(np.int32),
                 pathval=state["pathval"], ordered=state["ordered"].astype(np.int32), feats=X, truelabel=y,
                 label=_samples(Z)["label"], status=_samples(Z)["status"].astype(np.uint8))
        with np.load(os.path.join(folder, "graph.npz")) as f:
            return {"pred": f["pred"], "sample": f["sample"], "pathLength": f["length"], "pathval": f["pathval"],
                    "ordered": f["ordered"]}

    def agree(_peer, mine, theirs):
        same = all(np.array_equal(mine[k], state[k]) and np.array_equal(theirs[k], state[k]) for k in state)
        return Agreement(same, "equal" if same else "the arrays read back differ")

    def release():
        lib.vekDestroyCplGraph(ctypes.byref(G))
        destroy_dataset(lib, Z)
        import shutil
        shutil.rmtree(folder, ignore_errors=True)

    yield Case("complete-graph file, write + read", f"{n} nodes x 64", vek,
               {"numpy.savez + numpy.load": numpy_files}, agree, repeats=5, release=release)


def spanning_tree(quick):
    """The minimum spanning tree of the complete graph of the samples (vekCreateMST) against SciPy's
    minimum_spanning_tree of scikit-learn's pairwise distances. The check: the same total weight
    (relative 1e-5) and the same arcs."""
    from scipy.sparse.csgraph import minimum_spanning_tree
    from sklearn.datasets import make_classification
    from sklearn.metrics import pairwise_distances

    from dataset_ctypes import destroy_dataset
    from opf_ctypes import tree_state

    lib = _opf_library()
    n = 1000 if quick else 5000
    X, y = make_classification(n, 64, n_informative=24, n_classes=8, random_state=5)
    X = X.astype(np.float32)
    (Z,) = _labelled_sets(lib, X, (y + 1).astype(np.int32), n)[:1]

    def after(r, T):
        out = None
        if r == 0:
            nodes = tree_state(T)
            out = {tuple(sorted((nodes[i][0], nodes[j][0]))) for i, node in enumerate(nodes) for j in node[1]}
        lib.vekDestroyMST(ctypes.byref(T))
        return out

    def agree(_peer, mine, theirs):
        coo = theirs.tocoo()
        arcs = {tuple(sorted((int(a), int(b)))) for a, b in zip(coo.row, coo.col)}
        mine_total = float(sum(np.linalg.norm(X[a].astype(np.float64) - X[b]) for a, b in mine))
        peer_total = float(coo.data.sum())
        same = abs(mine_total - peer_total) <= 1e-5 * peer_total
        return Agreement(same and arcs == mine,
                         f"total weight {mine_total:.4f} / {peer_total:.4f}, {len(arcs ^ mine) // 2} arcs differ")

    yield Case("minimum spanning tree of samples", f"{n} x 64", lambda: lib.vekCreateMST(Z),
               {"scipy MST of sklearn pairwise_distances": lambda: minimum_spanning_tree(pairwise_distances(X))},
               agree, repeats=3, after_vek=after, release=lambda: destroy_dataset(lib, Z))


def nearest_pair_training(quick):
    """Supervised OPF from the mutual nearest pairs across classes (vekSupTrain2): its time and
    peak memory, which holds no n x n matrix; the peer fills that matrix (scikit-learn's pairwise
    distances) for comparison. The check: the forest reaches every class."""
    from sklearn.datasets import make_classification
    from sklearn.metrics import pairwise_distances

    from dataset_ctypes import destroy_dataset

    lib = _opf_library()
    n = 1000 if quick else 5000
    X, y = make_classification(n, 64, n_informative=24, n_classes=8, random_state=6)
    X = X.astype(np.float32)
    y = (y + 1).astype(np.int32)
    (Z,) = _labelled_sets(lib, X, y, n)[:1]

    def vek():
        G = lib.vekCreateCplGraph(Z)
        # The prototype count goes to standard output: kept out of the suite's.
        sys.stdout.flush()
        saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        try:
            lib.vekSupTrain2(G)
            ctypes.CDLL(None).fflush(None)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)
        return G

    def after(r, G):
        out = _sample_labels(Z) if r == 0 else None
        lib.vekDestroyCplGraph(ctypes.byref(G))
        return out

    def agree(_peer, mine, _theirs):
        reached = float(np.mean(mine == y))
        return Agreement(reached == 1.0, f"{reached:.3f} of the samples reached by their class")

    yield Case("supervised OPF by nearest pairs (train)", f"{n} x 64", vek,
               {"sklearn pairwise_distances (the n x n matrix)": lambda: pairwise_distances(X)}, agree, repeats=3,
               after_vek=after, release=lambda: destroy_dataset(lib, Z),
               speed_only={"sklearn pairwise_distances (the n x n matrix)":
                           "the matrix the search would otherwise hold, for its memory"})


# ---- unsupervised OPF on the kNN graph ----------------------------------------------------------

def _knn_library():
    import knn_ctypes

    lib = _opf_library()
    knn_ctypes.bind(lib)
    return lib


def _training_set(lib, X):
    from dataset_ctypes import dataset_from_array

    Z = dataset_from_array(lib, X)
    _samples(Z)["status"] = 4
    Z.contents.ntrainsamples = Z.contents.nsamples
    return Z


def _arc_table(G):
    """Each node's arc list as a row of node indices."""
    from knn_ctypes import arcs

    g = G.contents
    return np.array([[a for a, _ in arcs(g.node[i])] for i in range(g.nnodes)], np.int64)


def _rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def knn_graph(quick):
    """The kNN graph of the training samples (vekCreateKnnGraph, kmax 30: distances of one node to
    all at a time, never a matrix) against scikit-learn's brute-force NearestNeighbors(31) on the
    same float32 features. The check: the same neighbour sets on at least 99% of the rows (rows
    whose 30th and 31st distances tie within rounding may differ)."""
    from sklearn.datasets import make_blobs
    from sklearn.neighbors import NearestNeighbors

    from dataset_ctypes import destroy_dataset

    lib = _knn_library()
    n = 4000 if quick else 20000
    X = make_blobs(n, 16, centers=10, random_state=0)[0].astype(np.float32)
    Z = _training_set(lib, X)

    def after(r, G):
        out = _arc_table(G) if r == 0 else None
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        return out

    def agree(_peer, mine, theirs):
        ind = theirs[1]
        same = np.mean([set(a) == set(b[b != i][:30]) for i, (a, b) in enumerate(zip(mine, ind))])
        return Agreement(same >= 0.99, f"{same:.4f} of the rows hold the same 30 neighbours")

    yield Case("kNN graph (vekCreateKnnGraph, kmax 30)", f"{n} x 16", lambda: lib.vekCreateKnnGraph(Z, 30),
               {"NearestNeighbors(31, brute).kneighbors": lambda: NearestNeighbors(
                   n_neighbors=31, algorithm="brute").fit(X).kneighbors(X)},
               agree, repeats=3, after_vek=after, release=lambda: destroy_dataset(lib, Z))


def unsupervised_opf(quick):
    """Unsupervised OPF: the graph and the fast best-k search (vekCreateKnnGraph + vekFastUnsupTrain,
    kmax 30) against KMeans(10, n_init=10) on make_blobs of 10 centres; then the exhaustive search
    alone (vekUnsupTrain, 30 values of k) on a built graph, KMeans shown. The check: no cluster
    joins two blobs (the adjusted Rand index against the blobs is shown)."""
    from sklearn.cluster import KMeans
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score

    from dataset_ctypes import destroy_dataset
    import knn_ctypes

    lib = _knn_library()
    n = 4000 if quick else 20000
    X, y = make_blobs(n, 16, centers=10, random_state=0)
    X = X.astype(np.float32)
    Z = _training_set(lib, X)
    cut = knn_ctypes.cut_pointer(lib)
    groups = lambda: _sample_field(Z, "group")  # noqa: E731

    def graph_and_fast():
        G = lib.vekCreateKnnGraph(Z, 30)
        lib.vekFastUnsupTrain(G, cut)
        return G

    def after(r, G):
        out = (groups(), G.contents.k) if r == 0 else None
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        return out

    def agree(_peer, mine, theirs):
        # Unsupervised OPF may split a blob, never join two: every cluster lies in one blob.
        labels, k = mine
        pure = all(len(set(y[labels == g])) == 1 for g in np.unique(labels))
        ari = adjusted_rand_score(y, labels)
        peer = adjusted_rand_score(y, theirs.labels_)
        return Agreement(pure, f"{len(np.unique(labels))} clusters, each in one blob: {pure}; ARI {ari:.3f} "
                               f"(best k {k}), KMeans {peer:.3f}")

    kmeans = "KMeans(10, n_init=10).fit"
    yield Case("unsupervised OPF, graph + fast best k", f"{n} x 16", graph_and_fast,
               {kmeans: lambda: KMeans(10, n_init=10, random_state=0).fit(X)}, agree, repeats=3, after_vek=after)

    G = lib.vekCreateKnnGraph(Z, 30)

    def exhaustive_after(r, clusters):
        return (groups(), G.contents.k) if r == 0 else None

    def release():
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        destroy_dataset(lib, Z)

    yield Case("unsupervised OPF, exhaustive best k (30 values)", f"{n} x 16", lambda: lib.vekUnsupTrain(G, cut),
               {kmeans: lambda: KMeans(10, n_init=10, random_state=0).fit(X)}, agree, repeats=2,
               after_vek=exhaustive_after, release=release,
               speed_only={kmeans: "another clusterer, shown for scale"})


def _sample_field(Z, name):
    from dataset_ctypes import sample_field

    return sample_field(Z, name, np.int32)


def knn_graph_1d(quick):
    """The one-dimensional kNN graph of the grey levels of an image (vekCreateKnnGraphInt1D, kmax 15:
    one sort, then a window per node), its time and the memory of its arcs (one cell per arc);
    NumPy's stable argsort of the values is shown for scale. The check: every node's arcs are the
    window of 15 sorted positions around its value, on a sample of nodes."""
    from dataset_ctypes import destroy_dataset, dataset_from_array
    from knn_ctypes import arcs

    lib = _knn_library()
    rng = np.random.default_rng(0)
    memory = {}
    for side_ in [256] if quick else [1024, 2048]:
        vals = relief((side_, side_), rng)[0].ravel().astype(np.int32)
        Z = dataset_from_array(lib, vals.reshape(-1, 1).astype(np.float32))
        _samples(Z)["status"] = 4
        Z.contents.ntrainsamples = Z.contents.nsamples
        # The constructor wants grey levels: the image kind is all it reads of the reference data.
        Z.contents.ref_data_type = 1

        def after(r, G, memory=memory, side_=side_):
            out = None
            if r == 0:
                g = G.contents
                picks = np.random.default_rng(1).integers(0, g.nnodes, 200)
                out = {int(i): [a for a, _ in arcs(g.node[int(i)])] for i in picks}
                before = _rss_kib()
                lib.vekDestroyKnnGraph(ctypes.byref(G))
                memory[side_] = before - _rss_kib()
                return out
            lib.vekDestroyKnnGraph(ctypes.byref(G))
            return out

        def agree(_peer, mine, theirs, vals=vals, memory=memory, side_=side_):
            sv = vals[theirs]
            n = len(vals)
            ok = True
            for i, got in mine.items():
                lo = int(np.searchsorted(sv, vals[i], "left"))
                hi = int(np.searchsorted(sv, vals[i], "right"))
                reach = max(sv[min(n - 1, hi + 15)] - vals[i], vals[i] - sv[max(0, lo - 15)])
                ok &= len(got) == 15 and bool((np.abs(vals[got] - vals[i]) <= reach).all())
            return Agreement(bool(ok), f"arcs within the window; graph memory {memory.get(side_, 0) / 1024:.0f} MiB "
                                       f"({memory.get(side_, 0) * 1024 / (n * 15):.1f} bytes per arc)")

        def release(Z=Z):
            Z.contents.ref_data_type = 0
            destroy_dataset(lib, Z)

        yield Case("one-dimensional kNN graph (kmax 15)", f"{side_}^2", lambda Z=Z: lib.vekCreateKnnGraphInt1D(Z, 15),
                   {"np.argsort(stable) of the values": lambda vals=vals: np.argsort(vals, kind="stable")}, agree,
                   repeats=3, after_vek=after, release=release,
                   speed_only={"np.argsort(stable) of the values": "the sort alone, for scale"})


def one_class_opf(quick):
    """One-class OPF (vekClassifyByOneClassOPF) of test samples that are all outliers, so that each
    scans every node, against scikit-learn's brute-force NearestNeighbors(1).kneighbors. The check:
    every sample an outlier (label 2) in the group of its nearest training sample."""
    from sklearn.datasets import make_blobs
    from sklearn.neighbors import NearestNeighbors

    from dataset_ctypes import dataset_from_array, destroy_dataset
    import knn_ctypes

    lib = _knn_library()
    n = 1000 if quick else 5000
    X = make_blobs(n, 64, centers=8, random_state=2)[0].astype(np.float32)
    Xt = (make_blobs(n, 64, centers=8, random_state=3)[0] * 4 + 200).astype(np.float32)
    Z = _training_set(lib, X)
    G = lib.vekCreateKnnGraph(Z, 10)
    lib.vekUnsupTrain(G, knn_ctypes.cut_pointer(lib))
    Zt = dataset_from_array(lib, Xt)
    _samples(Zt)["status"] = 2
    group = _sample_field(Z, "group")

    def after(r, _none):
        return (_sample_field(Zt, "label"), _sample_field(Zt, "group")) if r == 0 else None

    def agree(_peer, mine, theirs):
        labels, groups = mine
        nearest = theirs[1][:, 0]
        same = float(np.mean(groups == group[nearest]))
        return Agreement(bool((labels == 2).all()) and same >= 0.999,
                         f"{np.mean(labels == 2):.3f} outliers, {same:.4f} in their nearest sample's group")

    def release():
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        destroy_dataset(lib, Z)
        destroy_dataset(lib, Zt)

    yield Case("one-class OPF, every test sample an outlier", f"{n} x {n} x 64",
               lambda: lib.vekClassifyByOneClassOPF(Zt, G, 0.5),
               {"NearestNeighbors(1, brute).kneighbors": lambda: NearestNeighbors(
                   n_neighbors=1, algorithm="brute").fit(X).kneighbors(Xt)},
               agree, repeats=3, after_vek=after, release=release)


# ---- neural-network layers against PyTorch (CPU) ------------------------------------------------


def _torch():
    """PyTorch on the suite's thread count (the child's OMP_NUM_THREADS)."""
    import torch

    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1)))
    return torch


def _nn_library():
    import nn_ctypes

    return nn_ctypes, nn_ctypes.bind(library())


def _within(rtol):
    """Outputs equal up to rtol times the largest magnitude of each: the rounding of long sums (a
    gradient adds up a whole minibatch) scales with the sums, not with each entry."""

    def agree(_peer, mine, theirs):
        mine = mine if isinstance(mine, tuple) else (mine,)
        theirs = theirs if isinstance(theirs, tuple) else (theirs,)
        worst = 0.0
        for a, b in zip(mine, theirs):
            b = b.detach().numpy() if hasattr(b, "detach") else np.asarray(b)
            worst = max(worst, float(np.max(np.abs(a - b)) / max(float(np.max(np.abs(b))), 1e-30)))
        return Agreement(worst <= rtol, f"largest difference {worst:.1e} of the largest value")

    return agree


def _conv_case(quick, backward):
    torch = _torch()
    F = torch.nn.functional
    nn, lib = _nn_library()
    mb, nin, nout, side_, k = (4, 16, 16, 28, 3) if quick else (32, 64, 64, 56, 3)
    pad = 0 if backward else 1
    rng = np.random.default_rng(21)
    net = lib.vekCreateNeuralNetwork(1, mb)
    # The backward pass is timed without an activation: the gradient of a rectified output flips
    # wherever rounding moves a value across 0, which says nothing about either implementation.
    act = "vekNoAct" if backward else "vekRelu"
    L = lib.vekConvolutionLayer2D(net, side_, side_, nin, k, k, 1, 1, nout, pad, *nn.activation(lib, act))
    lib.vekAppendLayer(net, L)
    layer = L.contents
    x = rng.standard_normal((mb, nin, side_, side_)).astype(np.float32)
    w = (rng.standard_normal((nout, nin, k, k)) * 0.05).astype(np.float32)
    b = rng.standard_normal(nout).astype(np.float32) * 0.1
    nn.view(layer.data)[...] = x
    nn.view(layer.weight)[...] = w
    nn.view(layer.bias)[...] = b
    xt, wt, bt = (torch.from_numpy(a) for a in (x, w, b))
    out_side = side_ + 2 * pad - k + 1
    g = rng.standard_normal((mb, nout, out_side, out_side)).astype(np.float32)
    gt = torch.from_numpy(g)

    def release():
        lib.vekDestroyNeuralNetwork(ctypes.byref(net))

    size = f"{mb} x {nin} x {side_}^2 -> {nout}, k {k}, pad {pad}"
    if not backward:
        def vek():
            lib.vekConvolutionForward(net, 0)
            return nn.view(layer.out)

        def peer():
            with torch.no_grad():
                return F.relu(F.conv2d(xt, wt, bt, 1, pad))

        return Case("convolution forward", size, vek, {"torch conv2d": peer}, _within(1e-5), release=release)

    def begin_round(_r):
        nn.view(layer.outError)[...] = g  # the backward pass scales it in place

    def vek():
        lib.vekConvolutionForward(net, 0)
        lib.vekConvolutionBackward(net, 0)
        return nn.view(layer.weightUpdate), nn.view(layer.biasUpdate), nn.view(layer.error)

    def peer():
        xg, wg, bg = (t.clone().requires_grad_() for t in (xt, wt, bt))
        F.conv2d(xg, wg, bg).backward(gt)
        return wg.grad, bg.grad, xg.grad

    return Case("convolution forward+backward", size, vek, {"torch conv2d + autograd": peer},
                _within(1e-4), repeats=3, begin_round=begin_round, release=release)


def convnet(quick):
    """A two-layer network of kernel banks (5 x 5 -> 32 with max pooling 3 / 2, then 3 x 3 -> 64,
    rectified) on a three-band image, against torch's conv2d + relu + max_pool2d on the valid
    region. The library gathers each layer's patch matrix through its index positions and makes
    one product; torch picks its own convolution."""
    import tempfile

    import convnet_ctypes as cn

    torch = _torch()
    F = torch.nn.functional
    lib = bind(library(), cn.SIGNATURES)
    text = ("CONVNET\nNLAYERS 2\nINPUT_NORM_ADJ_PARAM 0\nINPUT_XSIZE {n}\nINPUT_YSIZE {n}\nINPUT_ZSIZE 1\n"
            "INPUT_NBANDS 3\nK_BANK_ADJ_PARAM 5 3\nNKERNELS 32 64\nACTIV_OPTION 1 1\n"
            "ACTIV_THRES 0.000000 0.000000\nPOOLING_ADJ_PARAM 3 0\nSTRIDE 2 1\nALPHA 100.000000 1.000000\n"
            "NORM_ADJ_PARAM 0 0\nRESCALE 0\nWITH_WEIGHTS 0\n")
    for n in (64,) if quick else (256, 1024):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "net.convnet")
            with open(path, "w") as f:
                f.write(text.format(n=n))
            lib.vekRandomSeed(5)
            net = lib.vekReadConvNetwork(path.encode())
        rng = np.random.default_rng(n)
        banks = [net.contents.k_bank[i] for i in range(2)]
        biases = []
        for K in banks:
            b = (rng.standard_normal(K.contents.nkernels) * 0.1).astype(np.float32)
            for k, v in enumerate(b):
                K.contents.bias[k] = float(v)
            biases.append(torch.from_numpy(-b))
        weights = [cn.torch_weights(K, torch) for K in banks]
        x = rng.random((n, n, 3), dtype=np.float32)
        mimg = mimage_from_array(lib, x)
        xt = torch.from_numpy(x.transpose(2, 0, 1).copy())[None]

        def vek(mimg=mimg, net=net):
            out = lib.vekApplyConvNetwork(mimg, net)
            values = cn.as_array(out)
            cn.destroy(lib, out)
            return values

        def peer(xt=xt, weights=weights, biases=biases):
            with torch.no_grad():
                h = F.max_pool2d(F.relu(F.conv2d(xt, weights[0], biases[0])), 3, 2)
                return F.relu(F.conv2d(h, weights[1], biases[1]))[0].permute(1, 2, 0)

        def release(mimg=mimg, net=net):
            cn.destroy(lib, mimg)
            lib.vekDestroyConvNetwork(ctypes.byref(net))

        yield Case("convnet application", f"{side((n, n))} x 3, 5x5->32 + max pool 3/2, 3x3->64", vek,
                   {"torch conv2d + relu + max_pool2d": peer}, _within(1e-5), repeats=3, release=release)


def conv_forward(quick):
    yield _conv_case(quick, backward=False)


def conv_backward(quick):
    yield _conv_case(quick, backward=True)


def fully_connected(quick):
    torch = _torch()
    F = torch.nn.functional
    nn, lib = _nn_library()
    mb, nin, nout = (32, 256, 128) if quick else (256, 2048, 1024)
    rng = np.random.default_rng(22)
    net = lib.vekCreateNeuralNetwork(1, mb)
    L = lib.vekFullyConnectedLayer(net, nin, nout, *nn.activation(lib, "vekNoAct"))  # see the convolution
    lib.vekAppendLayer(net, L)
    layer = L.contents
    x = rng.standard_normal((mb, nin)).astype(np.float32)
    b = rng.standard_normal(nout).astype(np.float32)
    g = rng.standard_normal((mb, nout)).astype(np.float32)
    nn.view(layer.data)[...] = x
    nn.view(layer.bias)[...] = b
    xt, wt, bt, gt = (torch.from_numpy(a.copy()) for a in (x, nn.view(layer.weight), b, g))

    def begin_round(_r):
        nn.view(layer.outError)[...] = g

    def vek():
        lib.vekFullyConnectedForward(net, 0)
        lib.vekFullyConnectedBackward(net, 0)
        return nn.view(layer.out), nn.view(layer.weightUpdate), nn.view(layer.error)

    def peer():
        xg, wg, bg = (t.clone().requires_grad_() for t in (xt, wt, bt))
        y = F.linear(xg, wg, bg)
        y.backward(gt)
        return y.detach(), wg.grad, xg.grad

    yield Case("fully connected forward+backward", f"{mb} x {nin} -> {nout}", vek,
               {"torch linear + autograd": peer}, _within(1e-4), begin_round=begin_round,
               release=lambda: lib.vekDestroyNeuralNetwork(ctypes.byref(net)))


def tensor_product(quick):
    nn, lib = _nn_library()
    a_shape, b_shape = ((4, 64, 128), (128, 64)) if quick else ((16, 256, 512), (512, 256))
    rng = np.random.default_rng(23)
    a = rng.standard_normal(a_shape).astype(np.float32)
    b = rng.standard_normal(b_shape).astype(np.float32)
    A, B = nn.new_tensor(lib, a), nn.new_tensor(lib, b)
    kept = []

    def vek():
        while kept:
            nn.destroy_tensor(lib, kept.pop())
        C = lib.vekMultTensors(A, B)
        kept.append(C)
        return nn.view(C)

    def release():
        for T in kept + [A, B]:
            nn.destroy_tensor(lib, T)

    yield Case("tensor product", f"{side(a_shape)} . {side(b_shape)}", vek, {"numpy.matmul": lambda: np.matmul(a, b)},
               _within(1e-5), release=release)


def max_pooling(quick):
    torch = _torch()
    F = torch.nn.functional
    nn, lib = _nn_library()
    mb, nin, side_ = (4, 16, 56) if quick else (32, 64, 112)
    rng = np.random.default_rng(24)
    net = lib.vekCreateNeuralNetwork(1, mb)
    L = lib.vekMaxPoolingLayer2D(net, nin, side_, side_, 3, 2)
    lib.vekAppendLayer(net, L)
    layer = L.contents
    x = rng.standard_normal((mb, nin, side_, side_)).astype(np.float32)
    nn.view(layer.data)[...] = x
    xt = torch.from_numpy(x)

    def vek():
        lib.vekMaxPoolingForward(net, 0)
        return nn.view(layer.out)

    def peer():
        with torch.no_grad():
            return F.max_pool2d(xt, 3, 2)

    yield Case("max pooling 3/2", f"{mb} x {nin} x {side_}^2", vek, {"torch max_pool2d": peer}, _within(0),
               release=lambda: lib.vekDestroyNeuralNetwork(ctypes.byref(net)))

# ---- filters and transforms ----------------------------------------------------------------------


# ---- whole networks against PyTorch (CPU) -------------------------------------------------------


def _digits_28(count):
    """sklearn's digits upsampled to 28 x 28 (bilinear), repeated to `count` images, as float32 rows
    of 784 values with their one-hot classes."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    images = ndimage.zoom(digits.images.astype(np.float32), (1, 3.5, 3.5), order=1)
    reps = -(-count // len(images))
    X = np.tile(images.reshape(len(images), -1), (reps, 1))[:count]
    # Upsampling leaves plateaus of equal values, whose pooling windows hold ties that the two
    # implementations' rounding breaks apart differently; a faint fixed noise removes them.
    X = X + np.random.default_rng(33).uniform(0, 0.01, X.shape).astype(np.float32)
    Y = np.eye(10, dtype=np.float32)[np.tile(digits.target, reps)[:count]]
    return np.ascontiguousarray(X, dtype=np.float32), Y


def _lenet(torch):
    """conv 5x5 -> 8 + ReLU, pool 2/2, conv 3x3 -> 16 + ReLU, pool 2/2, fc -> 10 + sigmoid."""
    F = torch.nn.functional

    class LeNet(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = torch.nn.Conv2d(1, 8, 5)
            self.conv2 = torch.nn.Conv2d(8, 16, 3)
            self.fc = torch.nn.Linear(400, 10)

        def forward(self, x):
            x = F.max_pool2d(F.relu(self.conv1(x)), 2, 2)
            x = F.max_pool2d(F.relu(self.conv2(x)), 2, 2)
            return torch.sigmoid(self.fc(x.flatten(1)))

    return LeNet()


def _lenet_layers(model):
    return [model.conv1, model.conv2, model.fc]


def lenet_epoch(quick):
    """One epoch of minibatch gradient descent (squared loss, the library's step lr/mb on summed
    gradients) over a raw-data input layer, against the same network and SGD step in torch, fed the
    same minibatches in the library's sample order. The weights after the epoch agree to 5e-3 of the
    largest: each step's rounding differences, where they move a value across a ReLU kink or change a
    pooling window's maximum, grow over the 57 steps."""
    torch = _torch()
    nn, lib = _nn_library()
    nn.bind_networks(lib)
    import rand_model

    count, mb, lr = (256 if quick else 1797), 32, 0.1
    X, Y = _digits_28(count)
    torch.manual_seed(31)
    model = _lenet(torch)
    net = lib.vekCreateNeuralNetwork(7, mb)
    relu, sigm = nn.activation(lib, "vekRelu"), nn.activation(lib, "vekSigm")
    mats = []
    for a in (X, Y):
        M = lib.vekCreateMatrix(a.shape[1], a.shape[0])
        ctypes.memmove(ctypes.cast(M, ctypes.POINTER(Matrix)).contents.val, a.ctypes.data, a.nbytes)
        mats.append(M)
    layers = [lib.vekRawDataLayer(net, *mats),
              lib.vekConvolutionLayer2D(net, 28, 28, 1, 5, 5, 1, 1, 8, 0, *relu),
              lib.vekMaxPoolingLayer2D(net, 8, 24, 24, 2, 2),
              lib.vekConvolutionLayer2D(net, 12, 12, 8, 3, 3, 1, 1, 16, 0, *relu),
              lib.vekMaxPoolingLayer2D(net, 16, 10, 10, 2, 2),
              lib.vekFullyConnectedLayer(net, 400, 10, *sigm),
              lib.vekSquaredLossLayer(net, 10)]
    for l, L in enumerate(layers):
        nn.set_layer(net, l, L)
    net.contents.learnRate = lr
    trained = [nn.layer(net, l) for l in (1, 3, 5)]
    start = [p.detach().numpy().copy() for m in _lenet_layers(model) for p in (m.weight, m.bias)]
    order_values = ctypes.cast(nn.layer(net, 0).sampleIdx, ctypes.POINTER(nn.IntArray)).contents.val
    first = np.array([order_values[i] for i in range(count)], dtype=np.int64)
    # The walk reshuffles when it wraps inside the epoch's last minibatch: seeded per round, modelled
    # on the C library's rand() for the peer.
    rand_model.seed(77)
    second = list(first)
    rand_model.shuffle(second)
    steps = -(-count // mb)
    order = np.concatenate([first, np.array(second)[: steps * mb - count]])

    def begin_round(_r):
        for L, (w, b) in zip(trained, zip(start[0::2], start[1::2])):
            nn.view(L.weight)[...] = w
            nn.view(L.bias)[...] = b
        for i, v in enumerate(first):
            order_values[i] = int(v)
        nn.layer(net, 0).idxCounter = 0
        lib.vekRandomSeed(77)
        with torch.no_grad():
            for p, v in zip([p for m in _lenet_layers(model) for p in (m.weight, m.bias)], start):
                p.copy_(torch.from_numpy(v))

    xt, yt = torch.from_numpy(X).reshape(count, 1, 28, 28), torch.from_numpy(Y)

    def vek():
        lib.vekNeuralNetGradientDescent(net, 1)
        assert net.contents.iteration == steps
        return tuple(nn.view(L.weight).copy() for L in trained)

    def peer():
        params = [p for m in _lenet_layers(model) for p in (m.weight, m.bias)]
        for s in range(steps):
            batch = torch.from_numpy(order[s * mb:(s + 1) * mb])
            loss = 0.5 * ((model(xt[batch]) - yt[batch]) ** 2).sum()
            for p in params:
                p.grad = None
            loss.backward()
            with torch.no_grad():
                for p in params:
                    p -= (lr / mb) * p.grad
        return tuple(m.weight for m in _lenet_layers(model))

    def release():
        lib.vekDestroyNeuralNetwork(ctypes.byref(net))
        for M in mats:
            lib.vekDestroyMatrix(ctypes.byref(ctypes.c_void_p(M)))

    yield Case("LeNet-like training epoch", f"{count} digits 28^2, mb {mb}", vek,
               {"torch same net + SGD": peer}, _within(5e-3), repeats=3, begin_round=begin_round,
               release=release)


def lenet_inference(quick):
    """Forward-only inference of the LeNet-like network built from a description and a weights file
    (shared ping-pong storage), minibatches of 256, against torch under no_grad."""
    torch = _torch()
    nn, lib = _nn_library()
    nn.bind_networks(lib)
    import json

    count, mb = (1024 if quick else 10000), 256
    X, _ = _digits_28(count)
    torch.manual_seed(32)
    model = _lenet(torch)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vek-bench-net-"))
    with open(folder / "w.bin", "wb") as f:
        for m in _lenet_layers(model):
            m.bias.detach().numpy().tofile(f)
            m.weight.detach().numpy().tofile(f)
    nbytes = [4 * (m.weight.numel() + m.bias.numel()) for m in _lenet_layers(model)]
    layers = [{"layer_type": "image_layer"},
              {"layer_type": "conv_layer", "kernel_size": 5, "stride": 1, "n_kernels": 8, "activ_func": "relu",
               "weights_nbytes": nbytes[0]},
              {"layer_type": "max_pooling_layer", "pool_size": 2, "stride": 2},
              {"layer_type": "conv_layer", "kernel_size": 3, "stride": 1, "n_kernels": 16, "activ_func": "relu",
               "weights_nbytes": nbytes[1]},
              {"layer_type": "max_pooling_layer", "pool_size": 2, "stride": 2},
              {"layer_type": "fc_layer", "units": 10, "activ_func": "sigmoid", "weights_nbytes": nbytes[2]}]
    doc = {"n_layers": len(layers), "minibatch_size": float(mb), "x_size": 28, "y_size": 28, "z_size": 1,
           "n_bands": 1, "layers": {f"layer_{i + 1}": L for i, L in enumerate(layers)}}
    (folder / "net.json").write_text(json.dumps(doc))
    net = lib.vekCreateWeightedNeuralNetworkFromJson(str(folder / "net.json").encode(),
                                                     str(folder / "w.bin").encode(), None, 0, True)
    first, last = nn.layer(net, 0), nn.layer(net, len(layers) - 1)
    xt = torch.from_numpy(X).reshape(count, 1, 28, 28)

    def vek():
        out = np.empty((count, 10), np.float32)
        slot = first.out
        for s in range(0, count, mb):
            n = min(mb, count - s)
            ctypes.memmove(slot.contents.val, X[s:s + n].ctypes.data, n * 784 * 4)  # what feeding writes
            lib.vekNetForward(net)
            out[s:s + n] = nn.view(last.out)[:n]
        return out

    def peer():
        with torch.no_grad():
            return torch.cat([model(xt[s:s + mb]) for s in range(0, count, mb)])

    def release():
        lib.vekDestroyNeuralNetwork(ctypes.byref(net))
        for p in folder.iterdir():
            p.unlink()
        folder.rmdir()

    yield Case("LeNet-like forward-only inference", f"{count} digits 28^2, mb {mb}", vek,
               {"torch no_grad": peer}, _within(1e-4), repeats=3, release=release)


def _filter_library():
    lib = library()
    V, f, i, P = ctypes.c_void_p, ctypes.c_float, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)
    for name, restype, argtypes in [
        ("vekRectangular", V, [i, i]), ("vekCuboid", V, [i, i, i]), ("vekCircular", V, [f]),
        ("vekSpheric", V, [f]), ("vekUniformKernel", V, [V]), ("vekDestroyKernel", None, [P]),
        ("vekLinearFilter", ImageP, [ImageP, V]), ("vekMedianFilter", ImageP, [ImageP, V]),
        ("vekSobelGradientMagnitude", ImageP, [ImageP]), ("vekFastBilateralFilter2D", ImageP, [ImageP, i, f]),
        ("vekCreateMImage", V, [i, i, i, i]), ("vekDestroyMImage", None, [P]), ("vekFFT2D", V, [V]),
        ("vekFFT3D", V, [V]), ("vekMMLinearFilter", V, [V, V]), ("vekRandomMMKernel", V, [V, i, i]),
        ("vekDestroyMMKernel", None, [P]), ("vekDestroyAdjRel", None, [P]), ("vekMMKernelToMatrix", V, [V]),
        ("vekDestroyMatrix", None, [P]),
    ]:
        _declare(lib, name, restype, argtypes)
    return lib


def _destroy(fn, ptr):
    fn(ctypes.byref(ctypes.c_void_p(ptr)))


class _MImageHead(ctypes.Structure):
    # the leading members of vekMImage: its value matrix (voxels x bands) comes first
    _fields_ = [("data", ctypes.c_void_p)]


class _MatrixHead(ctypes.Structure):
    _fields_ = [("nrows", ctypes.c_int), ("ncols", ctypes.c_int), ("n", ctypes.c_long),
                ("val", ctypes.POINTER(ctypes.c_float))]


def _matrix_values(ptr):
    head = _MatrixHead.from_address(ptr)
    return np.ctypeslib.as_array(head.val, shape=(head.n,))


def _mimage_values(ptr):
    return _matrix_values(_MImageHead.from_address(ptr).data)


def _mimage_of(lib, a):
    """A multiband image of a (z, y, x, m) float array."""
    z, y, x, m = a.shape
    img = lib.vekCreateMImage(x, y, z, m)
    _mimage_values(img)[:] = a.ravel()
    return img


def _mimage_call(lib, fn, shape, *args):
    def call():
        out = fn(*args)
        values = _mimage_values(out).reshape(shape).copy()
        _destroy(lib.vekDestroyMImage, out)
        return values

    return call


def _displacements(A):
    """The count and the dx, dy, dz arrays of a relation (vekAdjRel: four array pointers, then n)."""
    n = ctypes.c_int.from_address(A + 32).value
    return n, [np.ctypeslib.as_array(ctypes.cast(ctypes.c_void_p.from_address(A + 8 * k).value,
                                                  ctypes.POINTER(ctypes.c_int)), shape=(n,)) for k in range(3)]


def _rounded_sums(_peer, mine, theirs):
    """The peer's float sums rounded half away from zero; one off only next to a half-integer, where
    single-precision sums and the peer's may fall on either side."""
    theirs = np.asarray(theirs, np.float64)
    want = np.where(theirs < 0, np.trunc(theirs - 0.5), np.trunc(theirs + 0.5))
    near = np.abs(np.abs(theirs - np.trunc(theirs)) - 0.5) < 1e-3
    bad = (mine != want) & ~(near & (np.abs(mine - want) <= 1))
    if bad.any():
        return Agreement(False, f"differ on {np.count_nonzero(bad)}")
    return Agreement(True, f"{100 * np.mean(mine == want):.3f}% equal, the rest within 1 next to a half-integer")


def linear_filters(quick):
    """Kernel correlation of an integer image, out-of-domain neighbours left out (mode='constant'
    with 0); cv2.filter2D correlates float32 with a constant border too."""
    lib = _filter_library()
    import cv2

    rng = np.random.default_rng(41)
    n2, n3 = (256, 32) if quick else (2048, 256)
    planar = rng.integers(0, 256, (n2, n2), dtype=np.int32)
    volume = rng.integers(0, 256, (n3,) * 3, dtype=np.int32)
    g = np.exp(-((np.arange(29) - 14) ** 2) / (2 * 5.0 ** 2))
    gauss = np.float32(np.outer(g, g) / np.outer(g, g).sum())
    for name, rel, weights, data in [
            ("5x5 box", lambda: lib.vekRectangular(5, 5), np.ones((5, 5), np.float32), planar),
            ("29x29 Gaussian", lambda: lib.vekRectangular(29, 29), gauss, planar),
            ("3x3x3 box", lambda: lib.vekCuboid(3, 3, 3), np.ones((3, 3, 3), np.float32), volume)]:
        A = rel()
        K = lib.vekUniformKernel(A)
        n, (dx, dy, dz) = _displacements(A)
        weight = np.ctypeslib.as_array(ctypes.cast(ctypes.c_void_p.from_address(K + 8).value,
                                                   ctypes.POINTER(ctypes.c_float)), shape=(n,))
        r = [s // 2 for s in weights.shape]
        weight[:] = weights[dz + r[0], dy + r[1], dx + r[2]] if weights.ndim == 3 else weights[dy + r[0], dx + r[1]]
        img = image_from_array(lib, data)
        fdata = data.astype(np.float64)
        peers = {"scipy.ndimage.correlate": lambda d=fdata, w=weights: ndimage.correlate(d, w.astype(np.float64),
                                                                                        mode="constant")}
        if data.ndim == 2:
            f32 = data.astype(np.float32)
            peers["cv2.filter2D"] = lambda d=f32, w=weights: cv2.filter2D(d, -1, w, borderType=cv2.BORDER_CONSTANT)

        def release(img=img, K=K, A=A):
            destroy_image(lib, img)
            _destroy(lib.vekDestroyKernel, K)
            _destroy(lib.vekDestroyAdjRel, A)

        yield Case(f"linear filter, {name}", side(data.shape), image_call(lib.vekLinearFilter, data.shape, img, K),
                   peers, _rounded_sums, repeats=3, release=release)


def median_filters(quick):
    """Medians of the in-domain neighbours; scipy pads with 0 and cv2 repeats the border, so the
    outputs are compared one radius inside the border."""
    lib = _filter_library()
    import cv2

    rng = np.random.default_rng(42)
    n2, n3 = (256, 32) if quick else (2048, 256)
    planar = rng.integers(0, 256, (n2, n2), dtype=np.int32)
    volume = rng.integers(0, 256, (n3,) * 3, dtype=np.int32)

    def inside(r):
        def agree(_peer, mine, theirs):
            cut = tuple(slice(r, -r) for _ in range(mine.ndim))
            same = np.array_equal(mine[cut], np.asarray(theirs)[cut])
            return Agreement(same, f"equal {r} voxel(s) inside the border" if same else "differ inside the border")
        return agree

    for name, rel, fp, data, r in [
            ("3x3", lambda: lib.vekRectangular(3, 3), np.ones((3, 3), bool), planar, 1),
            ("5x5", lambda: lib.vekRectangular(5, 5), np.ones((5, 5), bool), planar, 2),
            ("disk r=2", lambda: lib.vekCircular(2.0), disc(2.0, 2), planar, 2),
            ("sphere r=1", lambda: lib.vekSpheric(1.0), disc(1.0, 3), volume, 1)]:
        A = rel()
        img = image_from_array(lib, data)
        peers = {"scipy.ndimage.median_filter": lambda d=data, fp=fp: ndimage.median_filter(d, footprint=fp,
                                                                                           mode="constant")}
        if data.ndim == 2 and name in ("3x3", "5x5"):
            f32 = data.astype(np.float32)
            peers["cv2.medianBlur"] = lambda d=f32, k=fp.shape[0]: cv2.medianBlur(d, k).astype(np.int32)

        def release(img=img, A=A):
            destroy_image(lib, img)
            _destroy(lib.vekDestroyAdjRel, A)

        yield Case(f"median filter, {name}", side(data.shape), image_call(lib.vekMedianFilter, data.shape, img, A),
                   peers, inside(r), repeats=3, peer_repeats={"scipy.ndimage.median_filter": 1}, release=release)


def sobel(quick):
    lib = _filter_library()
    import cv2

    n = 256 if quick else 2048
    data = np.random.default_rng(43).integers(0, 256, (n, n), dtype=np.int32)
    img = image_from_array(lib, data)
    f64, f32 = data.astype(np.float64), data.astype(np.float32)

    def agree(peer, mine, theirs):
        theirs = np.asarray(theirs, np.float64)
        if peer.startswith("cv2"):  # single precision: one off where the root is next to an integer
            ok = np.abs(mine - np.trunc(theirs)) <= 1
            return Agreement(bool(ok.all()), "within 1 of the truncated float32 magnitude")
        return equal(peer, mine, np.trunc(theirs))

    yield Case("Sobel gradient magnitude", side((n, n)), image_call(lib.vekSobelGradientMagnitude, (n, n), img), {
        "scipy.ndimage.sobel + hypot": lambda: np.hypot(ndimage.sobel(f64, 0, mode="constant"),
                                                        ndimage.sobel(f64, 1, mode="constant")),
        "cv2.Sobel + cv2.magnitude": lambda: cv2.magnitude(
            cv2.Sobel(f32, cv2.CV_32F, 1, 0, borderType=cv2.BORDER_CONSTANT),
            cv2.Sobel(f32, cv2.CV_32F, 0, 1, borderType=cv2.BORDER_CONSTANT)),
    }, agree, repeats=5, release=lambda: destroy_image(lib, img))


def bilateral(quick):
    """The bilateral grid against OpenCV's direct bilateral filter: the same kind of smoothing, not
    the same values (a down-sampled grid against exact neighbourhood sums), so only the times count."""
    lib = _filter_library()
    import cv2

    n = 256 if quick else 2048
    rng = np.random.default_rng(44)
    data = (scaled((n, n), rng, 4) + rng.integers(-20, 20, (n, n))).clip(0, 255).astype(np.int32)
    img = image_from_array(lib, data)
    u8 = data.astype(np.uint8)

    def agree(_peer, mine, theirs):
        return Agreement(mine.shape == np.shape(theirs), "same shape")

    yield Case("fast bilateral filter, s=16 r=0.1", side((n, n)),
               image_call(lib.vekFastBilateralFilter2D, (n, n), img, 16, 0.1),
               {"cv2.bilateralFilter": lambda: cv2.bilateralFilter(u8, -1, 25.5, 16)}, agree, repeats=3,
               peer_repeats={"cv2.bilateralFilter": 1},
               speed_only={"cv2.bilateralFilter": "exact neighbourhood sums, not a down-sampled grid"},
               release=lambda: destroy_image(lib, img))


def fourier(quick):
    """Forward transforms of a real image held as a complex one (band 1 zero); the library pads to
    powers of two, which these sizes are."""
    lib = _filter_library()
    import cv2
    import scipy.fft

    rng = np.random.default_rng(45)
    for shape, fn in [((256, 256) if quick else (2048, 2048), lib.vekFFT2D),
                      ((32,) * 3 if quick else (256,) * 3, lib.vekFFT3D)]:
        data = rng.random(shape)
        z = data if data.ndim == 3 else data[None]
        mimg = _mimage_of(lib, np.stack([z, np.zeros_like(z)], axis=-1).astype(np.float32))
        if data.ndim == 2:
            peers = {"scipy.fft.fft2": lambda d=data: scipy.fft.fft2(d), "numpy.fft.fft2": lambda d=data: np.fft.fft2(d),
                     "cv2.dft": lambda d=data.astype(np.float32): cv2.dft(d, flags=cv2.DFT_COMPLEX_OUTPUT)}
        else:
            peers = {"scipy.fft.fftn": lambda d=data: scipy.fft.fftn(d), "numpy.fft.fftn": lambda d=data: np.fft.fftn(d)}

        def agree(_peer, mine, theirs):
            theirs = np.asarray(theirs)
            if theirs.dtype.kind == "f":  # cv2: real and imaginary planes last
                theirs = theirs[..., 0] + 1j * theirs[..., 1]
            mine = (mine[..., 0] + 1j * mine[..., 1]).reshape(theirs.shape)
            err = np.abs(mine - theirs).max() / np.abs(theirs).max()
            return Agreement(bool(err < 1e-5), f"largest error {err:.1e} of the largest coefficient")

        yield Case(f"FFT {data.ndim}D", side(shape), _mimage_call(lib, fn, z.shape + (2,), mimg), peers, agree,
                   repeats=3, release=lambda m=mimg: _destroy(lib.vekDestroyMImage, m))


def matrix_filter(quick):
    """A bank of 32 kernels over 3 x 3 on 16 bands by one product, against im2col and a matmul."""
    lib = _filter_library()
    n = 128 if quick else 512
    rng = np.random.default_rng(46)
    data = rng.random((1, n, n, 16), dtype=np.float32)
    mimg = _mimage_of(lib, data)
    A = lib.vekRectangular(3, 3)
    bank = lib.vekRandomMMKernel(A, 16, 32)
    km = lib.vekMMKernelToMatrix(bank)
    W = _matrix_values(km).reshape(32, 16, 9).copy()  # band-major rows
    _destroy(lib.vekDestroyMatrix, km)
    _, (dx, dy, _) = _displacements(A)
    order = np.argsort((dy + 1) * 3 + (dx + 1))  # the relation's displacements in window order
    Wm = W[:, :, order].transpose(2, 1, 0).reshape(9 * 16, 32)  # (window position, band) rows

    def peer():
        win = np.lib.stride_tricks.sliding_window_view(data[0], (3, 3), axis=(0, 1))  # (n-2, n-2, 16, 3, 3)
        cols = win.transpose(0, 1, 3, 4, 2).reshape(-1, 9 * 16)
        return (cols @ Wm).reshape(n - 2, n - 2, 32)

    def agree(_peer, mine, theirs):
        err = np.abs(mine.reshape(theirs.shape) - theirs).max() / np.abs(theirs).max()
        return Agreement(bool(err < 1e-5), f"largest error {err:.1e} of the largest response")

    def release():
        _destroy(lib.vekDestroyMImage, mimg)
        _destroy(lib.vekDestroyMMKernel, bank)
        _destroy(lib.vekDestroyAdjRel, A)

    yield Case("multiband filter bank, 32 kernels 3x3", f"{side((n, n))} x 16 bands",
               _mimage_call(lib, lib.vekMMLinearFilter, (n - 2, n - 2, 32), mimg, bank),
               {"numpy im2col + matmul": peer}, agree, repeats=3, release=release)



# ---- images to data sets and back -----------------------------------------------------------------

# The 48-byte sample record as NumPy sees it (include/vekDataSet.h).
SAMPLE_DTYPE = np.dtype([("feat", np.uintp), ("projection", np.uintp), ("truelabel", "i4"), ("label", "i4"),
                         ("id", "i4"), ("group", "i4"), ("isSupervised", "u1"), ("isLabelPropagated", "u1"),
                         ("numberTimesChecked", "i4"), ("weight", "f4"), ("status", "u4")], align=True)


def _dataset_arrays(Z):
    """A data set's feature matrix and sample records, copied out in one piece each."""
    z = Z.contents
    feats = np.ctypeslib.as_array(z.data.contents.val, shape=(z.nsamples * z.nfeats,)).reshape(z.nsamples, z.nfeats)
    raw = ctypes.string_at(ctypes.cast(z.sample, ctypes.c_void_p), z.nsamples * SAMPLE_DTYPE.itemsize)
    return feats.copy(), np.frombuffer(raw, SAMPLE_DTYPE)


def dataset_images(quick):
    """Images to data sets and back: a multiband image voxel by voxel (against NumPy building the same
    content: the features, a copy of the image and a record per voxel) and by region (against SciPy's
    per-label means and centres of mass), neighbourhood features (against a zero-padded sliding
    window copied out), and a label image painted by component (against NumPy's fancy index)."""
    from numpy.lib.stride_tricks import sliding_window_view
    from skimage.segmentation import slic

    from dataset_ctypes import bind_images, destroy_dataset

    lib = _dataset_library()
    bind_images(lib)
    side_ = 512 if quick else 2048
    shape = (side_, side_)
    rng = np.random.default_rng(41)
    values = natural_rgb(side_, rng).astype(np.float32)
    n = values.shape[0] * values.shape[1]
    M = mimage_from_array(lib, values)
    labels = cached(f"dataset-images-slic-{side_}",
                    lambda: slic(values / 255.0, n_segments=1000, start_label=1, channel_axis=-1).astype(np.int32))
    L = image_from_array(lib, labels)
    index = np.unique(labels)

    def kept(r, Z):
        out = _dataset_arrays(Z) if r == 0 else None
        destroy_dataset(lib, Z)
        return out

    # voxel by voxel
    def numpy_voxels():
        feats = values.reshape(-1, 3).copy()
        image = values.copy()
        records = np.zeros(n, SAMPLE_DTYPE)
        records["feat"] = feats.ctypes.data + np.arange(n, dtype=np.uintp) * feats.strides[0]
        records["id"] = np.arange(n, dtype=np.int32)
        records["status"] = 2
        return feats, records, image

    def same_voxels(_peer, mine, theirs):
        ok = np.array_equal(mine[0], theirs[0]) and np.array_equal(mine[1]["id"], theirs[1]["id"]) and \
            np.array_equal(mine[1]["status"], theirs[1]["status"])
        return Agreement(bool(ok), "same features, ids and status" if ok else "differ")

    yield Case("multiband image to data set, per voxel", f"{side(shape)} x 3",
               lambda: lib.vekMImageToDataSet(M, None, ctypes.c_float(0.0)),
               {"numpy features + image copy + records": numpy_voxels}, same_voxels, repeats=5, after_vek=kept)

    # by region
    ones = np.ones(shape)

    def scipy_regions():
        means = np.stack([ndimage.mean(values[..., b], labels, index) for b in range(3)], axis=1)
        centres = np.array(ndimage.center_of_mass(ones, labels, index))
        return means, centres

    def same_regions(_peer, mine, theirs):
        means, centres = theirs
        worst = float(np.max(np.abs(mine[0] - means) / np.maximum(np.abs(means), 1e-6)))
        rounded = np.where(centres >= 0, np.floor(centres + 0.5), np.ceil(centres - 0.5)).astype(np.int64)
        at = np.ravel_multi_index((rounded[:, 0], rounded[:, 1]), shape)
        own = labels.ravel()[at] == index
        ids = mine[1]["id"]
        ok = worst <= 1e-5 and np.array_equal(ids[own], at[own]) and bool(np.all(labels.ravel()[ids] == index))
        return Agreement(ok, f"means within {worst:.1e}, ids at the centres where they carry their label")

    yield Case(f"multiband image to data set, {index.size} regions", f"{side(shape)} x 3",
               lambda: lib.vekMImageToDataSet(M, L, ctypes.c_float(0.0)),
               {"scipy.ndimage.mean x3 + center_of_mass": scipy_regions}, same_regions, repeats=5, after_vek=kept)

    # neighbourhood features: 3 x 3 windows, the relation's order against the window's raster order
    def window_columns(A, bands):
        order = [(dy + 1) * 3 + (dx + 1) for dx, dy, _ in relation_offsets(A)]
        return np.array([b * 9 + o for b in range(bands) for o in order])

    small = values[:side_ // 2, :side_ // 2].copy()
    Ms = mimage_from_array(lib, small)
    A = lib.vekCircular(1.5)
    cols = window_columns(A, 3)

    def windows(array, bands, columns):
        def peer():
            padded = np.pad(array.reshape(array.shape[:2] + (bands,)), ((1, 1), (1, 1), (0, 0)))
            win = sliding_window_view(padded, (3, 3), axis=(0, 1))
            return win.reshape(array.shape[0] * array.shape[1], bands * 9).astype(np.float32)

        def agree(_peer, mine, theirs):
            ok = np.array_equal(mine[0], theirs[:, columns])
            return Agreement(bool(ok), "equal features" if ok else "differ")
        return peer, agree

    peer, agree = windows(small, 3, cols)
    yield Case("multiband image to data set, 3 x 3 neighbourhoods", f"{side(small.shape[:2])} x 3",
               lambda: lib.vekMImageToDataSetUsingAdjacency(Ms, A),
               {"sliding_window_view + copy": peer}, agree, repeats=5, after_vek=kept)

    grey = values[..., 0].astype(np.int32)
    G = image_from_array(lib, grey)
    Ad = lib.vekCircular(1.4142135)
    peer, agree = windows(grey, 1, window_columns(Ad, 1))
    yield Case("grey image to data set, 3 x 3 neighbourhoods", side(shape),
               lambda: lib.vekImageToDataSetByAdjacencyFeats(G, None, None),
               {"sliding_window_view + copy": peer}, agree, repeats=5, after_vek=kept)

    # painting by component
    R = lib.vekMImageToDataSet(M, L, ctypes.c_float(0.0))
    chosen = rng.integers(1, 100, index.size).astype(np.int32)
    z = R.contents
    for i in range(z.nsamples):
        z.sample[i].label = int(chosen[i])
    z.nclasses = 99

    def release():
        destroy_dataset(lib, R)
        for img in (L, G):
            destroy_image(lib, img)
        for m in (M, Ms):
            lib.vekDestroyMImage(ctypes.byref(m))
        for rel in (A, Ad):
            lib.vekDestroyAdjRel(ctypes.byref(rel))

    yield Case("data set to label image, by component", side(shape),
               image_call(lib.vekDataSetToLabelImage, shape, R, L, False, 1),
               {"values[comp - 1]": lambda: chosen[labels - 1]}, equal, repeats=5, release=release)


def _read_colour(lib, rgb):
    """A colour vekImage of an RGB uint8 array, through a PNG file."""
    from PIL import Image as PILImage

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rgb.png")
        PILImage.fromarray(rgb).save(path)
        return lib.vekReadImagePNG(b"%s", path.encode())


class _ContribPeer:
    """A peer served by a script of bench/ in the OpenCV contrib environment (proc is None when the
    environment cannot be made): the input array is saved once as name.npy and loaded by the
    script; a call is one command over a pipe, which the script answers with "done"."""

    def __init__(self, name, array, args, who):
        sys.path.insert(0, str(ROOT / "bench"))
        import opencv_contrib_peer

        self.proc = None
        self.who = who
        py = opencv_contrib_peer.ensure()
        if py is None:
            return
        self.tmp = tempfile.TemporaryDirectory()
        path = os.path.join(self.tmp.name, f"{name}.npy")
        np.save(path, array)
        self.proc = subprocess.Popen([str(py), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._say(f"load {path}")

    def _say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "done":
            raise RuntimeError(f"{self.who} stopped")

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()
            self.tmp.cleanup()


class _ContribSLIC(_ContribPeer):
    """OpenCV's SLIC from opencv-contrib, served by bench/opencv_contrib_peer.py."""

    def __init__(self, lab, region_size, iterations):
        super().__init__("lab", np.ascontiguousarray(lab, np.float32),
                         [str(ROOT / "bench" / "opencv_contrib_peer.py"), str(region_size), "10", str(iterations)],
                         "the OpenCV contrib peer")

    def __call__(self):
        out = os.path.join(self.tmp.name, "labels.npy")
        self._say(f"run {out}")
        return np.load(out)


def superpixels(quick):
    """ISF superpixels (the root-feature driver: alpha 0.12, beta 12, 10 iterations) against SLIC at an
    equal superpixel count (scikit-image, and OpenCV's contrib SLIC on Lab with region size 64 in 2-D),
    with Felzenszwalb's graph segmentation, quick shift and a compact watershed as context. A third case
    measures the three against the cells of a mosaic of photographs: boundary recall, corrected
    undersegmentation error and achievable segmentation accuracy."""
    lib = library()
    from skimage import color, data, filters, segmentation, transform
    from superpixel_measures import mosaic, quality

    extract = _declare(lib, "vekExtract_ISF_MIX_ROOT_Superpixels", ImageP,
                       [ImageP, ctypes.c_int, ctypes.c_float, ctypes.c_float, ctypes.c_int, ctypes.c_int])
    side2, side3 = (256, 32) if quick else (2048, 256)
    n2, n3 = (64, 64) if quick else (1000, 2000)
    rgb = np.round(255 * transform.resize(data.astronaut(), (side2, side2), order=1, anti_aliasing=False)).astype(np.uint8)
    gt_rgb, gt = mosaic(256 if quick else 1024, 30)

    def counted(_peer, mine, theirs):
        mine, theirs = np.asarray(mine), np.asarray(theirs)
        ok = bool(mine.min() >= 1 and theirs.min() >= 0)
        return Agreement(ok, f"{len(np.unique(mine))} superpixels; the peer {len(np.unique(theirs))}")

    def against_cells(_peer, mine, theirs):
        a, b = quality(np.asarray(mine).reshape(gt.shape), gt), quality(np.asarray(theirs).reshape(gt.shape), gt)
        return Agreement(True, "recall, CUE, ASA: vek %.3f %.3f %.3f; peer %.3f %.3f %.3f (%d and %d superpixels)"
                         % (*a, *b, len(np.unique(mine)), len(np.unique(theirs))))

    for name, picture, agree in (("astronaut", rgb, counted), ("mosaic of 30 cells", gt_rgb, against_cells)):
        shape = picture.shape[:2]
        img = _read_colour(lib, picture)
        n = n2 if picture is rgb else max(16, n2 * shape[0] * shape[1] // (side2 * side2))
        region = max(4, int(round(np.sqrt(shape[0] * shape[1] / n))))
        lab = color.rgb2lab(picture).astype(np.float32)
        grey = color.rgb2gray(picture)
        contrib = _ContribSLIC(lab, region, 10)
        peers = {"skimage slic": lambda p=picture, n=n: segmentation.slic(p, n_segments=n, compactness=10, start_label=1)}
        if contrib.proc is not None:
            peers[f"cv2 SLIC(region {region})"] = contrib
        peers.update({
            "felzenszwalb": lambda p=picture: segmentation.felzenszwalb(p, scale=100, sigma=0.5, min_size=50),
            "quickshift": lambda p=picture: segmentation.quickshift(p, kernel_size=3, max_dist=6, ratio=0.5),
            "compact watershed": lambda g=grey, n=n: segmentation.watershed(filters.sobel(g), markers=n,
                                                                            compactness=0.001),
        })
        context = "another kind of segmentation, shown for context"

        def release(img=img, contrib=contrib):
            destroy_image(lib, img)
            contrib.close()

        yield Case("ISF superpixels, root features", f"{side(shape)} RGB {name}, {n} asked",
                   image_call(extract, shape, img, n, 0.12, 12.0, 10, 0), peers, agree, repeats=2,
                   peer_repeats={"quickshift": 1}, timed_once={"quickshift"},
                   speed_only={"felzenszwalb": context, "quickshift": context, "compact watershed": context},
                   release=release)

    rng = np.random.default_rng(2024)
    volume = scaled((side3,) * 3, rng, 3)
    vol = image_from_array(lib, volume)
    yield Case("ISF superpixels, root features", f"{side(volume.shape)} grey, {n3} asked",
               image_call(extract, volume.shape, vol, n3, 0.12, 12.0, 10, 0),
               {"skimage slic": lambda: segmentation.slic(volume.astype(np.float64), n_segments=n3, compactness=10,
                                                          channel_axis=None, start_label=1)},
               counted, repeats=1, release=lambda: destroy_image(lib, vol))



def risf_superpixels(quick):
    """Recursive ISF on a pixel graph (graph, colour features and forest timed together: grid seeds,
    root features, alpha 0.5, beta 12, 10 iterations) against scikit-image's SLIC at the same count;
    then a second level on the region adjacency of those superpixels against higra's area watershed
    hierarchy on mean-colour edge weights, cut at the same number of regions."""
    import higra as hg
    from skimage import color, data, segmentation, transform

    lib = library()
    MatrixP = ctypes.c_void_p
    GraphP = ctypes.c_void_p
    init = _declare(lib, "vekInitSuperpixelIGraph", GraphP, [ImageP])
    destroy = _declare(lib, "vekDestroySuperpixelIGraph", None, [ctypes.POINTER(GraphP)])
    means = _declare(lib, "vekComputeSuperpixelFeaturesByColorSpaceMean", MatrixP, [ImageP, ImageP, ctypes.c_int])
    destroy_matrix = _declare(lib, "vekDestroyMatrix", None, [ctypes.POINTER(MatrixP)])
    set_feats = _declare(lib, "vekSetSuperpixelIGraphFeatures", None,
                         [GraphP, MatrixP, ctypes.c_void_p, ctypes.c_float, ctypes.c_float])
    implicit = _declare(lib, "vekSetSuperpixelIGraphImplicitAdjacency", None, [GraphP, AdjRelP])
    explicit = _declare(lib, "vekSetSuperpixelIGraphExplicitRAG", None, [GraphP, AdjRelP])
    options = _declare(lib, "vekInitISFOptions", ctypes.c_void_p, [ctypes.c_int] * 3 + [ctypes.c_float] + [ctypes.c_int] * 3)
    destroy_options = _declare(lib, "vekDestroyISFOptions", None, [ctypes.POINTER(ctypes.c_void_p)])
    risf = _declare(lib, "vekSuperpixelSegmentationByRISF", ImageP, [GraphP, ctypes.c_void_p, ImageP])
    distance1 = ctypes.cast(lib.vekDistance1, ctypes.c_void_p)
    labnorm, grid, root, medoid = 8, 1, 1, 1

    side_ = 512 if quick else 2048
    n1, n2 = (200, 20) if quick else (2000, 200)
    rgb = np.round(255 * transform.resize(data.astronaut(), (side_, side_), order=1, anti_aliasing=False)).astype(np.uint8)
    img = _read_colour(lib, rgb)
    ident = image_from_array(lib, np.arange(1, side_ * side_ + 1, dtype=np.int32).reshape(side_, side_))
    A = lib.vekCircular(1.0)

    def segment(ref, n, adjacency):
        g = init(ref)
        feats = means(ref, img, labnorm)
        set_feats(g, feats, distance1, 0.5, 12.0)
        destroy_matrix(ctypes.byref(ctypes.c_void_p(feats)))
        adjacency(g, A)
        opt = options(n, 10, 0, 0.0, grid, root, medoid)
        out = risf(g, opt, img)
        destroy_options(ctypes.byref(ctypes.c_void_p(opt)))
        destroy(ctypes.byref(ctypes.c_void_p(g)))
        values = array_from_image(out, (side_, side_))
        destroy_image(lib, out)
        return values

    def counted(_peer, mine, theirs):
        mine, theirs = np.asarray(mine), np.asarray(theirs)
        ok = bool(mine.min() >= 1 and theirs.min() >= 0)
        return Agreement(ok, f"{len(np.unique(mine))} superpixels; the peer {len(np.unique(theirs))}")

    yield Case("RISF superpixels, pixel graph", f"{side((side_, side_))} RGB astronaut, {n1} asked",
               lambda: segment(ident, n1, implicit),
               {"skimage slic": lambda: segmentation.slic(rgb, n_segments=n1, compactness=10, start_label=1)},
               counted, repeats=2)

    first = segment(ident, n1, implicit)
    regions = image_from_array(lib, first)
    lab = color.rgb2lab(rgb)

    def higra_cut():
        rag = hg.make_region_adjacency_graph_from_labelisation(hg.get_4_adjacency_graph(first.shape), first)
        vertex = hg.CptRegionAdjacencyGraph.get_vertex_map(rag)
        nv = rag.num_vertices()
        flat = np.asarray(vertex).reshape(-1)
        count = np.bincount(flat, minlength=nv)
        mean = np.stack([np.bincount(flat, lab[..., c].reshape(-1), nv) for c in range(3)], 1) / count[:, None]
        weights = hg.weight_graph(rag, mean, hg.WeightFunction.L2)
        tree, altitudes = hg.watershed_hierarchy_by_area(rag, weights)
        # The cut comes back on the pixels (higra projects the region graph's vertices onto them).
        return np.asarray(hg.labelisation_horizontal_cut_from_num_regions(tree, altitudes, n2))

    def release():
        destroy_image(lib, regions)
        destroy_image(lib, ident)
        destroy_image(lib, img)
        lib.vekDestroyAdjRel(ctypes.byref(A))

    yield Case("RISF superpixels, second level on the region graph",
               f"{side((side_, side_))}, {len(np.unique(first))} regions to {n2}",
               lambda: segment(regions, n2, explicit),
               {"higra watershed_hierarchy_by_area cut": higra_cut}, counted, repeats=3, release=release)


def _sobel_grey(side_):
    """The astronaut at side_^2 in grey, and the Sobel gradient of it scaled to 0..255 (int32)."""
    from skimage import color, data, transform
    from skimage.filters import sobel

    rgb = transform.resize(data.astronaut(), (side_, side_), order=1, anti_aliasing=False)
    grey = color.rgb2gray(rgb)
    grad = sobel(grey)
    return rgb, grey, np.round(255 * grad / grad.max()).astype(np.int32)


def igraph_watershed(quick):
    """The differential watershed on an image graph (node weights the Sobel gradient of a grey image,
    markers on a grid): its first call against scikit-image's watershed of the same gradient, then one
    edit (one marker's tree removed, one marker added) against that first call."""
    lib = library()
    from skimage.segmentation import watershed as sk_watershed

    vp = ctypes.c_void_p
    graph = _declare(lib, "vekImplicitIGraph", vp, [vp, ImageP, vp])
    set_weight = _declare(lib, "vekIGraphSetWeight", None, [vp, ImageP])
    label_of = _declare(lib, "vekIGraphLabel", ImageP, [vp])
    init = _declare(lib, "vekIGraphInitDiffWatershed", vp, [vp, ctypes.POINTER(ctypes.c_double)])
    reset = _declare(lib, "vekIGraphResetWatershed", None, [vp, vp])
    diff = _declare(lib, "vekIGraphDiffWatershed", None, [vp, vp, vp, vp])
    destroy_graph = _declare(lib, "vekDestroyIGraph", None, [ctypes.POINTER(vp)])
    destroy_heap = _declare(lib, "vekDestroyDHeap", None, [ctypes.POINTER(vp)])
    side_ = 256 if quick else 2048
    _, _, grad = _sobel_grey(side_)
    shape = grad.shape
    n = grad.size
    markers, seeds = seed_grid(shape, (16, 16))
    # Markers on the gradient's floor: a flooding that starts each marker at its own value (the
    # peer's) then reaches every voxel at the same minimax value as paths that start at 0 (the
    # library's, which never reads a marker's own weight).
    grad[markers > 0] = 0
    M = mimage_from_array(lib, np.zeros(shape + (1,), np.float32))
    W = image_from_array(lib, grad)
    A = lib.vekCircular(1.0)

    def session():
        g = vp(graph(M, None, A))
        set_weight(g, W)
        cost = (ctypes.c_double * n)()
        return g, cost, vp(init(g, cost))

    def call(g, H, marks, removed=()):
        S = labeled_set(lib, marks) if marks else None
        R = int_set(lib, removed) if removed else None
        diff(g, ctypes.cast(S, vp) if S else None, ctypes.cast(R, vp) if R else None, H)  # R is consumed
        if S:
            lib.vekDestroyLabeledSet(ctypes.byref(S))

    def labels(g):
        out = label_of(g)
        values = array_from_image(out, shape)
        destroy_image(lib, out)
        return values

    edited, fresh = session(), session()
    rng = np.random.default_rng(2024)
    gone = seeds[int(rng.integers(len(seeds)))]
    added = (int(rng.choice(np.flatnonzero(markers.reshape(-1) == 0))), len(seeds) + 1)
    after = [s for s in seeds if s != gone] + [added]
    after_markers = markers.copy()
    after_markers.reshape(-1)[gone[0]] = 0
    after_markers.reshape(-1)[added[0]] = added[1]

    def first(state=fresh, marks=seeds):
        call(state[0], state[2], marks)

    def agree_first(_peer, mine, theirs):
        return watershed_agreement(mine, theirs, grad, markers, lambda: optimal_path_values(grad, markers))

    # The heap and maps are reset outside the timed span: the call is what an interactive session
    # pays for its first delineation.
    yield Case("image-graph differential watershed, first call", f"{side(shape)} grey, {len(seeds)} markers",
               first, {"skimage watershed(connectivity=1)": lambda: sk_watershed(grad, markers, connectivity=1)},
               agree_first, repeats=3, timed_once={"skimage watershed(connectivity=1)"},
               begin_round=lambda _r: reset(fresh[0], fresh[2]), after_vek=lambda _r, _out: labels(fresh[0]))

    def edit():
        call(edited[0], edited[2], [added], [gone[0]])

    def release():
        for g, _cost, H in (edited, fresh):
            destroy_heap(ctypes.byref(H))
            destroy_graph(ctypes.byref(g))
        destroy_image(lib, W)
        lib.vekDestroyMImage(ctypes.byref(M))
        lib.vekDestroyAdjRel(ctypes.byref(A))

    def first_after():
        reset(fresh[0], fresh[2])
        first(fresh, after)

    def agree_edit(_peer, mine, _theirs):
        theirs = labels(fresh[0])  # the first call's forest for the edited markers, left in its graph
        return watershed_agreement(mine, theirs, grad, after_markers,
                                   lambda: optimal_path_values(grad, after_markers), who="first call")

    yield Case("image-graph differential watershed, 1 tree removed + 1 marker",
               f"{side(shape)} grey, {len(seeds)} markers", edit, {"first call (with its reset)": first_after},
               agree_edit, repeats=5, begin_round=lambda _r: (reset(edited[0], edited[2]), first(edited)),
               after_vek=lambda _r, _out: labels(edited[0]), release=release)


def _igraph_of(lib, features, weights, radius):
    """An IMPLICIT image graph over every voxel (features a (y, x, bands) array, node weights an int
    image or None), with its own relation; returns the graph and a release function."""
    vp = ctypes.c_void_p
    graph = _declare(lib, "vekImplicitIGraph", vp, [vp, ImageP, vp])
    set_weight = _declare(lib, "vekIGraphSetWeight", None, [vp, ImageP])
    destroy_graph = _declare(lib, "vekDestroyIGraph", None, [ctypes.POINTER(vp)])
    M = mimage_from_array(lib, features)
    A = lib.vekCircular(radius)
    g = vp(graph(M, None, A))
    lib.vekDestroyMImage(ctypes.byref(M))
    lib.vekDestroyAdjRel(ctypes.byref(A))
    if weights is not None:
        set_weight(g, weights)
    return g, lambda: destroy_graph(ctypes.byref(g))


def igraph_max_tree(quick):
    """Max-trees and area openings of the node weights of an image graph (every pixel a node, 4-adjacent)
    against scikit-image, with the library's image versions as the measure of the graph's overhead."""
    lib = library()
    from skimage import data, transform
    from skimage.morphology import area_opening
    from skimage.morphology import max_tree as sk_max_tree

    vp = ctypes.c_void_p
    tree_of = _declare(lib, "vekIGraphCreateMaxTree", CompTreeP, [vp])
    area_open = _declare(lib, "vekIGraphAreaOpen", ctypes.POINTER(ctypes.c_float), [vp, ctypes.c_int])
    set_weight = _declare(lib, "vekIGraphSetWeight", None, [vp, ImageP])
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [vp]
    area = 100
    rng = np.random.default_rng(2024)
    big, small = (256, 128) if quick else (2048, 1024)
    camera = np.round(transform.resize(data.camera().astype(np.float64), (big, big), order=1)).astype(np.int32)
    for kind, arr in (("camera", camera), ("noise", rng.integers(0, 256, (small, small)).astype(np.int32))):
        shape = arr.shape
        img = image_from_array(lib, arr)
        g, release_graph = _igraph_of(lib, np.zeros(shape + (1,), np.float32), img, 1.0)

        def graph_tree(g=g):
            tree = tree_of(g)
            n = tree.contents.nnodes
            lib.vekDestroyCompTree(ctypes.byref(tree))
            return n

        def image_tree(img=img):
            tree = lib.vekCreateMaxTree(img)
            n = tree.contents.nnodes
            lib.vekDestroyCompTree(ctypes.byref(tree))
            return n

        def nodes(_peer, mine, theirs, arr=arr):
            if not isinstance(theirs, int):  # the peer's parent image: one node per canonical pixel
                flat, parent = arr.reshape(-1), theirs.reshape(-1)
                theirs = int(np.count_nonzero((parent == np.arange(flat.size)) | (flat[parent] != flat)))
            return Agreement(mine == theirs, f"{mine} and {theirs} nodes")

        def graph_open(g=g, shape=shape):
            marker = area_open(g, area)
            out = np.ctypeslib.as_array(marker, shape=(arr.size,)).reshape(shape).astype(np.int32)
            libc.free(marker)
            return out

        def release(img=img, release_graph=release_graph):
            release_graph()
            destroy_image(lib, img)

        slow = {"repeats": 3, "peer_repeats": {"skimage.morphology.max_tree": 1, "skimage.morphology.area_opening": 1},
                "timed_once": {"skimage.morphology.max_tree", "skimage.morphology.area_opening"}}
        yield Case(f"image-graph max-tree ({kind})", side(shape), graph_tree,
                   {"skimage.morphology.max_tree": lambda arr=arr: sk_max_tree(arr, connectivity=1)[0],
                    "vekCreateMaxTree (image)": image_tree}, nodes, **slow)
        # The opening raises the weights: they are set back before each round, untimed.
        yield Case(f"image-graph area opening {area} ({kind})", side(shape), graph_open,
                   {"skimage.morphology.area_opening": lambda arr=arr: area_opening(
                       arr, area_threshold=area + 1, connectivity=1),
                    "vekAreaOpen (image)": image_call(lib.vekAreaOpen, shape, img, area, None)}, equal,
                   begin_round=lambda _r, g=g, img=img: set_weight(g, img), release=release, **slow)


def igraph_mst(quick):
    """The minimum spanning tree of an 8-adjacent image graph of an RGB image (feature distances)
    against scipy's on the same edge matrix, whose construction is not timed. Zero distances are kept
    in the matrix by adding 1e-9 to every edge, taken off the peer's total."""
    lib = library()
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import minimum_spanning_tree
    from skimage import data, transform

    vp = ctypes.c_void_p
    mst = _declare(lib, "vekIGraphMST", vp, [vp])
    destroy_graph = _declare(lib, "vekDestroyIGraph", None, [ctypes.POINTER(vp)])
    side_ = 128 if quick else 512
    rgb = np.round(transform.resize(data.astronaut(), (side_, side_), order=1) * 255).astype(np.float32)
    g, release_graph = _igraph_of(lib, rgb, None, 1.5)
    n = side_ * side_
    flat = rgb.reshape(-1, 3)
    idx = np.arange(n).reshape(side_, side_)
    rows_, cols = [], []
    for dy, dx in ((0, 1), (1, -1), (1, 0), (1, 1)):
        a = idx[:side_ - dy, max(0, -dx):side_ - max(0, dx)].ravel()
        rows_.append(a)
        cols.append(a + dy * side_ + dx)
    rows_, cols = np.concatenate(rows_), np.concatenate(cols)
    d = np.sqrt(((flat[rows_] - flat[cols]) ** 2).sum(axis=1, dtype=np.float32), dtype=np.float32)
    W = coo_matrix((d.astype(np.float64) + 1e-9, (rows_, cols)), shape=(n, n)).tocsr()

    def vek_mst():
        t = vp(mst(g))
        pvalue = ctypes.cast(t, ctypes.POINTER(_IGraphHead)).contents.pvalue
        total = float(np.ctypeslib.as_array(pvalue, shape=(n,)).sum())
        destroy_graph(ctypes.byref(t))
        return total

    def agree(_peer, mine, theirs):
        return Agreement(abs(mine - theirs) <= 1e-5 * theirs, f"total weight {mine:.6g} and {theirs:.6g}")

    yield Case("image-graph minimum spanning tree", f"{side((side_, side_))} RGB, 8-adjacent", vek_mst,
               {"scipy minimum_spanning_tree": lambda: minimum_spanning_tree(W).sum() - (n - 1) * 1e-9}, agree,
               repeats=3, release=release_graph)


class _IGraphHead(ctypes.Structure):
    """The members of vekIGraph up to the path values."""
    _fields_ = [("node", ctypes.c_void_p), ("nnodes", ctypes.c_int), ("nfeats", ctypes.c_int),
                ("index", ctypes.c_void_p), ("feat", ctypes.c_void_p), ("label", ctypes.c_void_p),
                ("marker", ctypes.c_void_p), ("root", ctypes.c_void_p), ("pred", ctypes.c_void_p),
                ("pvalue", ctypes.POINTER(ctypes.c_double))]


def dynamic_forest(quick):
    """The dynamic forest's one-shot delineation (a tree per marker, arc weights against the trees'
    running means) on LAB features against scikit-image's watershed of the Sobel gradient from the
    same markers; then one marker removal and the differential run against that first run."""
    lib = library()
    from skimage import color
    from skimage.filters import sobel
    from skimage.segmentation import watershed as sk_watershed

    vp = ctypes.c_void_p
    one_shot = _declare(lib, "vekDynamicTreesRoot", ImageP, [vp, vp, vp])
    create = _declare(lib, "vekCreateDynamicForest", vp, [vp, vp])
    destroy = _declare(lib, "vekDestroyDynamicForest", None, [ctypes.POINTER(vp)])
    reset = _declare(lib, "vekResetDynamicForest", None, [vp])
    add = _declare(lib, "vekAddMarkersToDynamicForest", None, [vp, vp])
    remove = _declare(lib, "vekRemMarkersFromDynamicForest", None, [vp, vp])
    run = _declare(lib, "vekDiffDynamicVEK", None, [vp])
    side_ = 256 if quick else 2048
    rgb, grey, _ = _sobel_grey(side_)
    lab = color.rgb2lab(rgb).astype(np.float32)
    shape = grey.shape
    markers, seeds = seed_grid(shape, (8, 8))
    M = mimage_from_array(lib, lab)
    A = lib.vekCircular(1.0)
    S = labeled_set(lib, seeds)
    F = vp(create(ctypes.cast(M, vp), ctypes.cast(A, vp)))
    gone = seeds[27]
    R = int_set(lib, [gone[0]])
    kept = markers.copy()
    kept.reshape(-1)[gone[0]] = 0

    def label_image():
        # label is the third member of the forest record, after the cost image and the heap
        return ctypes.cast(ctypes.cast(F.value + 2 * ctypes.sizeof(vp), ctypes.POINTER(vp))[0], ImageP)

    def begin(_r):
        reset(F)
        add(F, ctypes.cast(S, vp))
        run(F)

    def removal():
        remove(F, ctypes.cast(R, vp))
        run(F)

    def agree_first(peer, mine, theirs):
        return seeded_partition(peer, mine, theirs, markers)

    def agree_removal(_peer, mine, theirs):
        mine = np.asarray(mine)
        ok = bool(np.all(mine > 0)) and not np.any(mine == gone[1]) and np.array_equal(
            mine[kept > 0], kept[kept > 0])
        same = 100 * np.mean(mine == np.asarray(theirs))
        return Agreement(ok, f"every voxel grown from the surviving markers; the first run's label on {same:.1f}%")

    def release():
        destroy(ctypes.byref(F))
        lib.vekDestroySet(ctypes.byref(R))
        lib.vekDestroyLabeledSet(ctypes.byref(S))
        lib.vekDestroyMImage(ctypes.byref(M))
        lib.vekDestroyAdjRel(ctypes.byref(A))

    size = f"{side(shape)} LAB, {len(seeds)} markers"
    first = image_call(one_shot, shape, ctypes.cast(M, vp), ctypes.cast(S, vp), ctypes.cast(A, vp))
    yield Case("dynamic forest, one-shot", size, first,
               {"skimage watershed(sobel)": lambda: sk_watershed(sobel(grey), markers, connectivity=1)},
               agree_first, repeats=3, timed_once={"skimage watershed(sobel)"})
    yield Case("dynamic forest, 1 marker removed + run", size, removal, {"first run (one-shot)": first},
               agree_removal, repeats=3, begin_round=begin,
               after_vek=lambda _r, _out: array_from_image(label_image(), shape), release=release)


# ---- segmentation scores ------------------------------------------------------------------------


def _segmentation_library():
    """The measures on a handle of their own (segmentation_ctypes), so that their record mirrors do
    not meet the ones declared on the suite's handle."""
    import segmentation_ctypes

    return _own_handle(segmentation_ctypes, segmentation_ctypes.Images)


def _close_to(rtol):
    def agree(_peer, mine, theirs):
        err = abs(float(mine) - float(theirs)) / max(abs(float(theirs)), 1e-300)
        return Agreement(bool(err <= rtol), f"relative difference {err:.1e}")

    return agree


def surface_distance(quick):
    """The symmetric surface distance between two blob images: the library's forest from each border
    (stopping once the other border is reached) against the exact-transform pipeline of surface
    distance tools (borders by erosion with the cross, scipy's exact transform from each border read
    at the other). The forest distance is within 2% of the exact one."""
    _, lib, images = _segmentation_library()
    sizes = [(256, 256), (32, 32, 32)] if quick else [(512, 512), (2048, 2048), (128, 128, 128)]
    rng = np.random.default_rng(57)
    for shape in sizes:
        # A segmentation and its reference: one smooth field cut at one level, with and without a
        # perturbation of a finer field.
        sigma = max(shape) / 40
        f, g = smooth_field(shape, rng, sigma), smooth_field(shape, rng, sigma / 2)
        level = np.quantile(f, 0.7)
        a = (f > level).astype(np.int32)
        b = (f + 0.3 * f.std() / g.std() * (g - g.mean()) > level).astype(np.int32)
        ia, ib = images(a), images(b)
        cross = ndimage.generate_binary_structure(a.ndim, 1)

        def peer(a=a.astype(bool), b=b.astype(bool), cross=cross):
            sa = a & ~ndimage.binary_erosion(a, cross, border_value=0)
            sb = b & ~ndimage.binary_erosion(b, cross, border_value=0)
            there = ndimage.distance_transform_edt(~sb)[sa].mean()
            back = ndimage.distance_transform_edt(~sa)[sb].mean()
            return (there + back) / 2

        yield Case("symmetric surface distance", side(shape), lambda ia=ia, ib=ib: lib.vekASSD(ia, ib),
                   {"scipy EDT pipeline": peer}, _close_to(0.02), repeats=5 if len(shape) == 2 else 3,
                   release=images.close)


def overlap_information(quick):
    """Dice of two binary images against numpy, and the normalised mutual information of two label
    images against scikit-learn's (the library's is 1 / (2 - scikit-learn's): its joint entropy is
    doubled)."""
    from sklearn.metrics import normalized_mutual_info_score

    _, lib, images = _segmentation_library()
    shape = (512, 512) if quick else (2048, 2048)
    rng = np.random.default_rng(58)
    a, b = blobs(shape, 8, 0.3, rng), blobs(shape, 8, 0.3, rng)
    ia, ib = images(a), images(b)

    def dice():  # from the same integer images: objects are their non-zero voxels
        an, bn = a != 0, b != 0
        return 2 * np.count_nonzero(an & bn) / (np.count_nonzero(an) + np.count_nonzero(bn))

    yield Case("Dice", side(shape), lambda: lib.vekDiceSimilarity(ia, ib), {"numpy": dice}, _close_to(1e-12))
    la, lb = scaled(shape, rng, 6, 63), scaled(shape, rng, 6, 63)
    la = np.where(rng.random(shape) < 0.5, la, lb).astype(np.int32)
    ila, ilb = images(la), images(lb)
    yield Case("normalised mutual information", side(shape), lambda: lib.vekNormalizedMutualInformation(ila, ilb),
               {"sklearn normalized_mutual_info_score": lambda: 1 / (2 - normalized_mutual_info_score(la.ravel(),
                                                                                                     lb.ravel()))},
               _close_to(1e-9), release=images.close)


def border_image(quick):
    """The label border image (4- or 6-neighbourhood, each border voxel keeping its label) against
    scikit-image's inner boundaries times the labels."""
    from skimage.segmentation import find_boundaries

    sc, lib, images = _segmentation_library()
    sizes = [(256, 256), (32, 32, 32)] if quick else [(2048, 2048), (128, 128, 128)]
    rng = np.random.default_rng(59)
    for shape in sizes:
        labels = ndimage.label(blobs(shape, max(shape) / 100, 0.5, rng))[0].astype(np.int32)
        img = images(labels)
        yield Case("label border image", side(shape),
                   lambda img=img, shape=shape: images.take(lib.vekBorderImage(img, False), shape),
                   {"skimage find_boundaries": lambda labels=labels: labels * find_boundaries(labels, connectivity=1,
                                                                                               mode="inner")},
                   equal, release=images.close)


def _region_contacts(labels):
    """(own region, neighbour's region) keys of every 4-neighbour pair of two regions, both ways."""
    keys = []
    big = np.int64(labels.max() + 1)
    for p, q in _shifted_pairs(labels.ndim):
        a, b = labels[p], labels[q]
        hit = a != b
        keys.append(a[hit].astype(np.int64) * big + b[hit])
    return np.concatenate(keys), big


def topology_model(labels):
    """The topology measure from sparse contact counts (numpy), regions on the frame left out."""
    frame = np.unique(np.concatenate([labels[0], labels[-1], labels[:, 0], labels[:, -1]]))
    keys, big = _region_contacts(labels)
    keys = keys[~np.isin(keys // big, frame)]
    pair, count = np.unique(keys, return_counts=True)
    own = pair // big
    starts = np.flatnonzero(np.r_[True, own[1:] != own[:-1]])
    mean = np.add.reduceat(count, starts) / np.diff(np.r_[starts, own.size])
    return np.abs(count - np.repeat(mean, np.diff(np.r_[starts, own.size]))).sum() / count.size


def compactness_model(labels):
    """The compactness from the border image with margins and 8-neighbour pairs (numpy)."""
    from skimage.segmentation import find_boundaries

    padded = np.pad(labels, 1, constant_values=labels.max() + 1)
    border = np.pad((padded * find_boundaries(padded, connectivity=1, mode="inner"))[1:-1, 1:-1], 1)
    ys, xs = labels.shape
    centre = border[1:-1, 1:-1]
    steps = np.zeros((2, labels.max() + 1))
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dx or dy:
                q = border[1 + dy:1 + dy + ys, 1 + dx:1 + dx + xs]
                same = (centre == q) & (centre > 0)
                steps[int(dx != 0 and dy != 0)] += np.bincount(centre[same], minlength=labels.max() + 1)
    perimeter = (0.9016 * steps[0] + 1.289 * steps[1]) / 2
    area = np.bincount(labels.ravel(), minlength=labels.max() + 1).astype(float)
    keep = perimeter > 0
    return (4 * np.pi * area[keep] / perimeter[keep] ** 2 * area[keep] / labels.size).sum()


def region_scores(quick):
    """Topology and compactness of SLIC superpixels (2 x 10^4 regions at 2048^2): linear in the voxels
    whatever the number of regions; against numpy models over sparse counts."""
    from skimage.segmentation import slic

    _, lib, images = _segmentation_library()
    side_, n = (512, 1250) if quick else (2048, 20000)

    def make():
        rgb = natural_rgb(side_, np.random.default_rng(60))
        return slic(rgb, n_segments=n, compactness=10, start_label=1).astype(np.int32)

    labels = cached(f"slic-{side_}-{n}", make)
    img = images(labels)
    size = f"{side_}^2, {labels.max()} regions"
    yield Case("topology measure", size, lambda: lib.vekTopologyMeasure(img),
               {"numpy sparse counts": lambda: topology_model(labels)}, _close_to(1e-5), repeats=3)
    yield Case("compactness", size, lambda: lib.vekCompactness2D(img),
               {"numpy border pairs": lambda: compactness_model(labels)}, _close_to(1e-5), repeats=3,
               release=images.close)


def image_euclidean_distance(quick):
    """The image Euclidean distance: the library's separable Gaussian sum against the same sum by
    scipy's 1-D correlations (the direct double sum is quadratic in the voxels)."""
    _, lib, images = _segmentation_library()
    shape = (128, 128) if quick else (512, 512)
    rng = np.random.default_rng(61)
    a, b = scaled(shape, rng, 3), scaled(shape, rng, 3)
    ia, ib = images(a), images(b)
    w = np.exp(-np.arange(-40, 41) ** 2 / 2.0)

    def peer():
        d = (a - b).astype(np.float64)
        g = ndimage.correlate1d(ndimage.correlate1d(d, w, axis=1, mode="constant"), w, axis=0, mode="constant")
        return float(np.sqrt(np.float32((d * g).sum() / (2 * np.pi))))

    yield Case("image Euclidean distance", side(shape), lambda: lib.vekImageEuclideanDistance(ia, ib),
               {"scipy correlate1d": peer}, _close_to(1e-6), release=images.close)


# ---- feature extraction ------------------------------------------------------------------------


def _layer_library():
    lib = _filter_library()
    V, f, i, P = ctypes.c_void_p, ctypes.c_float, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)
    for name, restype, argtypes in [
        ("vekCreateMatrix", V, [i, i]), ("vekMConvolution", V, [V, V, V, i]), ("vekMMaxPooling", V, [V, f, i]),
        ("vekLocalBinaryPattern", ImageP, [ImageP, V]), ("vekVLBP", ImageP, [ImageP]),
        ("vek3DLBPTOP", V, [ImageP]), ("vekDestroyImageArray", None, [P]),
    ]:
        _declare(lib, name, restype, argtypes)
    return lib


def _relative(tol):
    def agree(_peer, mine, theirs):
        theirs = np.asarray(theirs)
        err = np.abs(np.asarray(mine).reshape(theirs.shape) - theirs).max() / max(np.abs(theirs).max(), 1e-30)
        return Agreement(bool(err <= tol), f"largest error {err:.1e} of the largest value")

    return agree


def multiband_convolution(quick):
    """64 kernels over the 3 x 3 box on 64 bands by one product, at strides 1 and 2 (outside
    neighbours 0), against im2col and a matmul over the kept windows and torch's conv2d."""
    torch = _torch()
    lib = _layer_library()
    n, m, nk = (64, 16, 16) if quick else (256, 64, 64)
    rng = np.random.default_rng(61)
    data = rng.standard_normal((1, n, n, m), dtype=np.float32)
    mimg = _mimage_of(lib, data)
    A = lib.vekRectangular(3, 3)
    nA, (dx, dy, _) = _displacements(A)
    K = rng.standard_normal((nA * m, nk), dtype=np.float32)
    km = lib.vekCreateMatrix(nk, nA * m)
    _matrix_values(km)[:] = K.ravel()
    # The same weights by window position: W[wy, wx, b, k] = K[j * m + b, k] for displacement j.
    W = np.zeros((3, 3, m, nk), np.float32)
    for j in range(nA):
        W[dy[j] + 1, dx[j] + 1] = K[j * m:(j + 1) * m]
    padded = np.pad(data[0], ((1, 1), (1, 1), (0, 0)))
    xt = torch.from_numpy(np.ascontiguousarray(data[0].transpose(2, 0, 1)))[None]
    wt = torch.from_numpy(np.ascontiguousarray(W.transpose(3, 2, 0, 1)))
    for stride in (1, 2):
        k = -(-n // stride)

        def im2col(stride=stride):
            win = np.lib.stride_tricks.sliding_window_view(padded, (3, 3), axis=(0, 1))[::stride, ::stride]
            cols = win.transpose(0, 1, 3, 4, 2).reshape(-1, 9 * m)
            return (cols @ W.reshape(9 * m, nk)).reshape(k, k, nk)

        def conv2d(stride=stride):
            with torch.no_grad():
                return torch.nn.functional.conv2d(xt, wt, padding=1, stride=stride)[0].permute(1, 2, 0).numpy()

        yield Case(f"multiband convolution, {nk} kernels 3x3, stride {stride}", f"{side((n, n))} x {m} bands",
                   _mimage_call(lib, lib.vekMConvolution, (k, k, nk), mimg, A, km, stride),
                   {"numpy im2col + matmul": im2col, "torch conv2d": conv2d}, _relative(1e-5), repeats=5,
                   release=(lambda: (_destroy(lib.vekDestroyMImage, mimg), _destroy(lib.vekDestroyMatrix, km),
                                     _destroy(lib.vekDestroyAdjRel, A))) if stride == 2 else (lambda: None))


def multiband_max_pooling(quick):
    """Max pooling of every band over the disk of radius 1.5 (the 3 x 3 box), outside neighbours
    left out, against ndimage's maximum filter band by band and OpenCV's dilation of all bands."""
    import cv2

    cv2.setNumThreads(int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1)))
    lib = _layer_library()
    n, m = (128, 8) if quick else (1024, 64)
    rng = np.random.default_rng(62)
    data = rng.standard_normal((1, n, n, m), dtype=np.float32)
    mimg = _mimage_of(lib, data)
    box = np.ones((3, 3), bool)

    def ndi_bands():
        return np.stack([ndimage.maximum_filter(data[0, ..., b], footprint=box, mode="constant", cval=-np.inf)
                         for b in range(m)], axis=-1)

    def dilate():
        return cv2.dilate(data[0], box.astype(np.uint8))

    yield Case("multiband max pooling, radius 1.5", f"{side((n, n))} x {m} bands",
               _mimage_call(lib, lib.vekMMaxPooling, (n, n, m), mimg, 1.5, 1),
               {"ndimage maximum_filter per band": ndi_bands, "cv2 dilate": dilate}, _relative(0), repeats=5,
               peer_repeats={"ndimage maximum_filter per band": 2},
               release=lambda: _destroy(lib.vekDestroyMImage, mimg))


def _lbp_model(a, offsets):
    """The codes written with NumPy: bit j - 1 when neighbour j lies inside and is strictly greater."""
    code = np.zeros(a.shape, np.int32)
    for j, (ox, oy, oz) in enumerate(offsets[1:]):
        src, dst = [], []
        for size, k in zip(a.shape, (oz, oy, ox)):
            src.append(slice(max(0, k), min(size, size + k)))
            dst.append(slice(max(0, -k), min(size, size - k)))
        greater = np.zeros(a.shape, bool)
        greater[tuple(dst)] = a[tuple(src)] > a[tuple(dst)]
        code |= greater.astype(np.int32) << j
    return code


_VLBP = [(0, 0, 0), (0, 0, -1)] + [d for dz in (-1, 0, 1) for d in ((1, 0, dz), (0, -1, dz), (-1, 0, dz),
                                                                    (0, 1, dz))] + [(0, 0, 1)]


def local_binary_patterns(quick):
    """LBP codes: VLBP and LBP-TOP of a volume against their vectorised NumPy models; the planar
    code over the 8-neighbour disk against scikit-image's local_binary_pattern(P=8, R=1), which codes
    interpolated circular samples in its own order (its time only)."""
    from skimage.feature import local_binary_pattern

    lib = _layer_library()
    rng = np.random.default_rng(63)
    side3 = 64 if quick else 256
    vol = rng.integers(0, 16, (side3,) * 3).astype(np.int32)
    img = image_from_array(lib, vol)
    yield Case("VLBP codes", side(vol.shape), image_call(lib.vekVLBP, vol.shape, img),
               {"numpy model": lambda: _lbp_model(vol, _VLBP)}, equal, repeats=3)

    disk = lib.vekCircular(1.4142135)
    n, (dx, dy, _) = _displacements(disk)
    planes = [[(int(dx[j]), int(dy[j]), 0) for j in range(n)], [(int(dy[j]), 0, int(dx[j])) for j in range(n)],
              [(0, int(dx[j]), int(dy[j])) for j in range(n)]]

    def top():
        arr = lib.vek3DLBPTOP(img)
        heads = ctypes.cast(ctypes.c_void_p.from_address(arr + 8).value, ctypes.POINTER(ImageP))
        out = np.stack([array_from_image(heads[k], vol.shape) for k in range(3)])
        _destroy(lib.vekDestroyImageArray, arr)
        return out

    yield Case("LBP-TOP codes", side(vol.shape), top,
               {"numpy model": lambda: np.stack([_lbp_model(vol, p) for p in planes])}, equal, repeats=3,
               release=lambda: destroy_image(lib, img))

    side2 = 256 if quick else 2048
    plane = rng.integers(0, 256, (side2, side2)).astype(np.int32)
    pimg = image_from_array(lib, plane)
    yield Case("LBP codes, 8 neighbours", side(plane.shape),
               image_call(lib.vekLocalBinaryPattern, plane.shape, pimg, disk),
               {"skimage local_binary_pattern P=8 R=1": lambda: local_binary_pattern(plane, 8, 1)},
               lambda *_: Agreement(True, "other codes"), repeats=3,
               speed_only={"skimage local_binary_pattern P=8 R=1": "circular samples of its own order and rounding"},
               release=lambda: (destroy_image(lib, pimg), _destroy(lib.vekDestroyAdjRel, disk)))


def farthest_path(quick):
    """Farthest-path seeds: each new seed is the voxel whose least sum of intensity steps to the
    seeds before it is greatest. The library keeps one forest and updates it from each new seed; the
    peer runs SciPy's Dijkstra from each new seed and keeps the minimum of the maps. Distinct values
    make every step weigh at least 1 (SciPy takes a missing entry for a missing edge)."""
    lib = library()
    from scipy import sparse
    from scipy.sparse.csgraph import dijkstra

    class IntArray(ctypes.Structure):
        _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(ctypes.c_int))]

    sample = _declare(lib, "vekGridSamplingByMaxPathValues", ctypes.POINTER(IntArray), [ImageP, ImageP, ctypes.c_long])
    destroy = _declare(lib, "vekDestroyIntArray", None, [ctypes.POINTER(ctypes.POINTER(IntArray))])
    n_side = 128 if quick else 512
    n_seeds = 50 if quick else 200
    rng = np.random.default_rng(2024)
    values = rng.permutation(n_side * n_side).astype(np.int32).reshape(n_side, n_side)
    img = image_from_array(lib, values)
    idx = np.arange(values.size).reshape(values.shape)
    pairs = [(idx[:, :-1], idx[:, 1:]), (idx[:-1, :], idx[1:, :])]
    rows_ = np.concatenate([a.ravel() for a, _ in pairs])
    cols = np.concatenate([b.ravel() for _, b in pairs])
    weights = np.abs(values.ravel()[rows_].astype(np.int64) - values.ravel()[cols]).astype(float)
    G = sparse.coo_matrix((weights, (rows_, cols)), shape=(values.size,) * 2).tocsr()
    centre = min((n_side + 1) // 2, n_side - 1) * (n_side + 1)

    def mine():
        with _quiet_stdout():  # the sampler prints its name
            out = sample(img, None, n_seeds)
        seeds = [out.contents.val[i] for i in range(out.contents.n)]
        destroy(ctypes.byref(out))
        return seeds

    def peer():
        seeds, d = [centre], None
        while True:
            one = dijkstra(G, directed=False, indices=seeds[-1])
            d = one if d is None else np.minimum(d, one)
            if len(seeds) == n_seeds:
                return seeds
            seeds.append(int(np.argmax(d)))

    def agree(_peer, mine_, theirs):
        if mine_ == theirs:
            return Agreement(True, "same seeds")
        if len(mine_) != n_seeds or mine_[0] != centre:
            return Agreement(False, "another count or start")
        d = dijkstra(G, directed=False, indices=mine_[0])
        for i, s in enumerate(mine_[1:], 1):
            if d[s] != d.max():
                return Agreement(False, f"seed {i} is not farthest from the seeds before it")
            d = np.minimum(d, dijkstra(G, directed=False, indices=s))
        return Agreement(True, "each seed farthest from the seeds before it")

    yield Case(f"farthest-path sampling, {n_seeds} seeds", side(values.shape), mine,
               {"scipy dijkstra per seed": peer}, agree, repeats=3, peer_repeats={"scipy dijkstra per seed": 1},
               timed_once={"scipy dijkstra per seed"}, release=lambda: destroy_image(lib, img))


def _released(lib, copy_out):
    """An after-round hook: round 0's data set becomes arrays for the check (outside the timed call);
    every returned data set is released."""
    from dataset_ctypes import destroy_dataset

    def hook(r, Z):
        out = copy_out(Z) if r == 0 else None
        destroy_dataset(lib, Z)
        return out
    return hook


def _close(atol, relative=False, up_to_sign=False):
    def agree(_peer, mine, theirs):
        theirs = np.asarray(theirs, np.float64)
        mine = np.asarray(mine, np.float64)
        if mine.shape != theirs.shape:
            return Agreement(False, f"shapes {mine.shape} and {theirs.shape}")
        if up_to_sign:
            theirs = theirs * np.where(np.sum(mine * theirs, axis=0) < 0, -1.0, 1.0)
        scale = float(np.abs(theirs).max()) if relative else 1.0
        worst = float(np.max(np.abs(mine - theirs))) / scale
        kind = "relative to the largest value" if relative else ""
        return Agreement(worst <= atol, f"largest difference {worst:.1e} {kind}".strip())
    return agree


def dataset_normalisation(quick):
    """Z-score normalisation (a new normalised set from the training samples) and min-max scaling
    (in place, on a fresh copy each round) against scikit-learn's StandardScaler().fit_transform and
    MinMaxScaler().fit_transform of the same float32 array."""
    from sklearn.preprocessing import MinMaxScaler, StandardScaler

    from dataset_ctypes import dataset_from_array, destroy_dataset, features_of

    lib = _dataset_library()
    n, d = (100000, 64) if quick else (1000000, 64)
    rng = np.random.default_rng(59)
    X = (rng.normal(size=(n, d)) * rng.uniform(0.5, 5, d) + rng.uniform(-5, 5, d)).astype(np.float32)
    Z = dataset_from_array(lib, X)
    lib.vekSetStatus(Z, 4)
    state = {}

    def fresh(_r):
        state["Z"] = lib.vekCopyDataSet(Z, True)

    def minmax():
        lib.vekMinMaxFeatureScale(state["Z"])
        return state.pop("Z")

    lo, hi = X.min(0), X.max(0)
    size = f"{n:.0e} x {d}".replace("e+0", "e")
    # The library's means and deviations are single-precision sums in sample order (its contract),
    # the peer's are accumulated in double: over a million samples the normalised values differ by
    # about 1e-3.
    yield Case("z-score normalisation", size, lambda: lib.vekNormalizeDataSetByZScore(Z, 0.0),
               {"sklearn StandardScaler": lambda: StandardScaler().fit_transform(X)},
               _close(1e-4 if quick else 5e-3), repeats=5,
               after_vek=_released(lib, features_of))
    # The library adds 1e-5 to both terms of the quotient: the peer's output is compared with the
    # library's formula applied to it.
    yield Case("min-max scaling", size, minmax, {"sklearn MinMaxScaler": lambda: MinMaxScaler().fit_transform(X)},
               lambda _p, mine, theirs: _close(1e-5)(_p, mine, (np.asarray(theirs, np.float64) * (hi - lo)
                                                                + 1e-5) / (hi.astype(np.float64) - lo + 1e-5)),
               repeats=5, begin_round=fresh, after_vek=_released(lib, features_of),
               release=lambda: destroy_dataset(lib, Z))


def dataset_projections(quick):
    """PCA (rotation from the covariance, then the transform of every sample by one product) and
    linear discriminant analysis of 10 classes against scikit-learn's PCA(svd_solver='full') and
    LinearDiscriminantAnalysis(solver='svd') on the same float32 array."""
    from sklearn.decomposition import PCA
    from sklearn.discriminant_analysis import LinearDiscriminantAnalysis

    from dataset_ctypes import dataset_from_array, destroy_dataset, destroy_matrix, features_of, matrix_array

    lib = _dataset_library()
    n, d, C = (20000, 64, 10) if quick else (100000, 64, 10)
    rng = np.random.default_rng(61)
    y = rng.integers(0, C, n)
    X = (rng.normal(size=(n, d)) @ rng.normal(size=(d, d)) + rng.normal(size=(C, d))[y] * 3).astype(np.float32)
    Z = dataset_from_array(lib, X, y + 1)
    lib.vekSetStatus(Z, 4)
    Z.contents.nclasses = C
    Zc = lib.vekCentralizeDataSet(Z)

    def pca():
        """The centred set's projection on all its components, as the peer's fit_transform."""
        return lib.vekTransFeatSpaceByPCA(Zc, d)

    def lda_matrix(r, M):
        out = matrix_array(M) if r == 0 else None
        destroy_matrix(lib, M)
        return out

    def lda_agree(_peer, mine, theirs):
        ref = theirs.scalings_[:, :C - 1]
        ref = ref * np.where(np.sum(mine * ref, axis=0) < 0, -1.0, 1.0) * np.linalg.norm(mine) / np.linalg.norm(ref)
        worst = float(np.max(np.abs(mine - ref)) / np.abs(mine).max())
        return Agreement(worst <= 1e-3, f"largest relative difference {worst:.1e} (up to sign and a common factor)")

    size = f"{n:.0e} x {d}".replace("e+0", "e")
    yield Case("PCA, all components", size, pca,
               {"sklearn PCA(svd_solver='full')": lambda: PCA(svd_solver="full").fit_transform(X)},
               _close(2e-4, relative=True, up_to_sign=True), repeats=3, after_vek=_released(lib, features_of))
    yield Case("LDA, 10 classes", size, lambda: lib.vekLinearDiscriminantAnalysis(Z),
               {"sklearn LinearDiscriminantAnalysis": lambda: LinearDiscriminantAnalysis(solver="svd").fit(X, y)},
               lda_agree, repeats=3, after_vek=lda_matrix,
               release=lambda: (destroy_dataset(lib, Z), destroy_dataset(lib, Zc)))


def _blob_kmeans(operator, n, d, k, passes, tolerance, seed, noun, repeats, **peer_options):
    """vekKMeans against scikit-learn's Lloyd k-means from the same seeds on k Gaussian blobs of n
    samples in d dimensions: nearly every sample must land in the same cluster."""
    from sklearn.cluster import KMeans

    from dataset_ctypes import VectorDistanceFun, dataset_from_array, destroy_dataset, sample_field

    lib = _dataset_library()
    rng = np.random.default_rng(seed)
    X = (rng.normal(size=(n, d)) + rng.normal(size=(k, d))[rng.integers(0, k, n)] * 2).astype(np.float32)
    seeds = rng.choice(n, k, replace=False).astype(np.int32)
    Z = dataset_from_array(lib, X)
    cseeds = seeds.ctypes.data_as(ctypes.POINTER(ctypes.c_int))

    def kmeans():
        lib.vekKMeans(Z, k, passes, cseeds, None, VectorDistanceFun(), tolerance)
        return sample_field(Z, "group", np.int32) - 1

    def agree(_peer, mine, theirs):
        same = float(np.mean(mine == theirs.labels_))
        # Exact float32 distances against the peer's distances by a matrix product
        # (|x|^2 - 2 x.c + |c|^2, larger rounding errors), so near ties may go either way, and a
        # sample that changes sides moves both centroids; nearly every sample must agree.
        return Agreement(same >= 0.97, f"{same:.2%} of the {noun} in the same cluster")

    size = f"{n:.0e} x {d}, k = {k}".replace("e+0", "e") if n >= 10000 else f"{n} x {d}, k = {k}"
    yield Case(operator, size, kmeans,
               {"sklearn KMeans lloyd": lambda: KMeans(k, init=X[seeds], n_init=1, algorithm="lloyd",
                                                       **peer_options).fit(X)},
               agree, repeats=repeats, release=lambda: destroy_dataset(lib, Z))


def dataset_kmeans(quick):
    """K-means from the same seeds, 20 passes of assignment and update, exact float32 distances
    (the library keeps every sample's nearest centroid bit for bit, sets of running means in double)
    against scikit-learn's KMeans(init=C0, n_init=1, max_iter=20, tol=0, algorithm='lloyd')."""
    n = 20000 if quick else 100000
    yield from _blob_kmeans("k-means, 20 passes", n, 64, 100, 20, 1e-30, 67, "samples", 3, max_iter=20, tol=0)


def flim_marker_kmeans(quick):
    """The per-marker k-means of FLIM learning: the 3x3 patches of 500 marked voxels of a three-band
    image (27 values each) grouped into 8 kernels, 100 passes at most, tolerance 0.001, from the same
    seeds as scikit-learn's KMeans(8, init=C0, n_init=1, algorithm='lloyd')."""
    yield from _blob_kmeans("FLIM per-marker k-means", 500, 27, 8, 100, 1e-3, 68, "patches", 20, tol=1e-3)


def kmeans_family(quick):
    """The k-means family on data sets. vekClusterDataSetByKMeans (exact float32 squared distances,
    20 updates, tolerance 0) and vekKmeansRun (the full n x k table; its peak is n k 4 bytes) from
    the same seeds as scikit-learn's KMeans(init=C0, n_init=1, max_iter=20, tol=0,
    algorithm='lloyd') on make_blobs; vekSphericalKmeansRun against NumPy running the same loop; and
    the boundary samples of a foreign data set (all pairs within the graph's mean radius), against a
    blocked NumPy search."""
    from sklearn.cluster import KMeans
    from sklearn.datasets import make_blobs

    import rand_model
    from dataset_ctypes import dataset_from_array, destroy_dataset, features_of, sample_field
    from kmeans_ctypes import bind as bind_kmeans
    from dataset_ctypes import DataSetP
    from knn_ctypes import KnnGraphP, bind as bind_knn

    lib = _dataset_library()
    bind_kmeans(lib)
    bind_knn(lib)
    lib.vekGraphBoundaryReduction.restype = DataSetP
    lib.vekGraphBoundaryReduction.argtypes = [KnnGraphP, DataSetP]
    n, d, k = (20000, 64, 100) if quick else (100000, 64, 100)
    X, _ = make_blobs(n, d, centers=100, random_state=5)
    X = X.astype(np.float32)
    Z = dataset_from_array(lib, X)
    rand_model.seed(11)
    seeds = rand_model.lottery(range(n), [5] * n, k)
    size = f"{n:.0e} x {d}, k = {k}".replace("e+0", "e")

    def cluster():
        lib.vekRandomSeed(11)
        lib.vekClusterDataSetByKMeans(Z, k, 20, False, False, False, 0.0)
        return sample_field(Z, "group", np.int32) - 1

    def same_means(_peer, mine, theirs):
        # The groups are those of the last update (the peer's labels come from one more assignment),
        # so their means are the peer's final centres, except where a cluster emptied: the library
        # removes it, the peer moves it to a far sample, and the clusters near it part ways.
        groups = np.unique(mine)
        means = np.array([X[mine == g].astype(np.float64).mean(axis=0) for g in groups])
        D = np.abs(means[:, None, :] - theirs.cluster_centers_[None, :, :]).max(axis=2)
        same = float(np.mean(D.min(axis=1) <= 1e-3))
        return Agreement(same >= 0.9, f"{same:.0%} of the {len(groups)} group means are peer centres (1e-3)")

    def peer():
        return KMeans(k, init=X[seeds], n_init=1, max_iter=20, tol=0, algorithm="lloyd").fit(X)

    yield Case("k-means on a data set, 20 updates", size, cluster, {"sklearn KMeans lloyd": peer}, same_means,
               repeats=3)

    C0 = X[seeds]

    def run():
        Cp = ctypes.pointer(dataset_from_array(lib, C0))
        lib.vekKmeansRun(0, Z, Cp, 20, -1e30)
        destroy_dataset(lib, Cp.contents)
        return sample_field(Z, "label", np.int32) - 1

    yield Case(f"k-means with a centroid set, 20 passes (table {n * k * 4 / 2**20:.0f} MiB)", size, run,
               {"sklearn KMeans lloyd": peer}, lambda _p, mine, theirs: Agreement(True, "not compared"), repeats=3,
               speed_only={"sklearn KMeans lloyd": "redraws every centroid when one loses its members, and "
                                                   "passes that fail do not count: another amount of work"})

    ns, ks, its = (20000 if quick else 100000), 100, 10
    rng = np.random.default_rng(7)
    Xs = rng.normal(size=(ns, d)).astype(np.float32)
    Zs = dataset_from_array(lib, Xs)
    S0 = rng.normal(size=(ks, d)).astype(np.float32)

    def spherical():
        Cp = ctypes.pointer(dataset_from_array(lib, S0))
        lib.vekSphericalKmeansRun(Zs, Cp, its)
        out = features_of(Cp.contents)
        destroy_dataset(lib, Cp.contents)
        return out

    def spherical_numpy():
        C = S0 / np.sqrt((S0 * S0).sum(axis=1, keepdims=True) + 1e-7)
        for _ in range(its):
            S = Xs @ C.T
            a = np.argmax(np.abs(S), axis=1)
            acc = np.zeros_like(C)
            np.add.at(acc, a, S[np.arange(ns), a][:, None] * Xs)
            C = acc / np.sqrt((acc * acc).sum(axis=1, keepdims=True) + 1e-7)
        return C

    def same_centroids(_peer, mine, theirs):
        worst = float(np.max(np.abs(mine - theirs)))
        return Agreement(worst <= 1e-3, f"largest centroid difference {worst:.1e}")

    yield Case(f"spherical k-means, {its} passes", f"{ns:.0e} x {d}, k = {ks}".replace("e+0", "e"), spherical,
               {"numpy, same loop": spherical_numpy}, same_centroids, repeats=3)

    nb, db = (5000, 16) if quick else (20000, 16)
    rng = np.random.default_rng(8)
    Xb = rng.normal(size=(nb, db)).astype(np.float32)
    lb = rng.integers(1, 4, nb).astype(np.int32)
    Zb = dataset_from_array(lib, Xb)
    for i in range(nb):
        Zb.contents.sample[i].label = int(lb[i])
    Xg = rng.normal(size=(2000, db)).astype(np.float32)
    Zg = dataset_from_array(lib, Xg)
    for i in range(2000):
        Zg.contents.sample[i].status = 4
    G = lib.vekCreateKnnGraph(Zg, 5)
    radius = np.float32(sum(np.float32(G.contents.node[i].maxarcw) for i in range(2000)) / np.float32(2000))

    def boundary():
        B = lib.vekGraphBoundaryReduction(G, Zb)
        out = B.contents.nsamples
        destroy_dataset(lib, B)
        return out

    def boundary_numpy():
        mark = np.zeros(nb, bool)
        sq = (Xb * Xb).sum(axis=1)
        for i0 in range(0, nb, 2048):
            blk = Xb[i0:i0 + 2048]
            D = np.sqrt(np.maximum(sq[i0:i0 + 2048, None] + sq[None, :] - 2 * blk @ Xb.T, 0))
            hit = (D <= radius) & (lb[i0:i0 + 2048, None] != lb[None, :])
            mark[i0:i0 + 2048] |= hit.any(axis=1)
        return int(mark.sum())

    def similar_count(_peer, mine, theirs):
        return Agreement(abs(mine - theirs) <= max(5, theirs // 100), f"{mine} and {theirs} boundary samples")

    yield Case("boundary samples of a foreign data set", f"{nb:.0e} x {db}".replace("e+0", "e"), boundary,
               {"numpy, blocked pairs": boundary_numpy}, similar_count, repeats=3,
               release=lambda: (lib.vekDestroyKnnGraph(ctypes.byref(G)), destroy_dataset(lib, Zg),
                                destroy_dataset(lib, Zb), destroy_dataset(lib, Zs), destroy_dataset(lib, Z)))


def _region_library():
    """Region graphs and hierarchies on a handle of their own (region_ctypes)."""
    import region_ctypes

    return _own_handle(region_ctypes, region_ctypes.Records)


def _slic_labels(side_, n, seed, name, sequential=False):
    """SLIC superpixels (labels from 1) of the natural RGB image of that seed, cached under name;
    sequential relabels them 1..k."""
    from skimage.segmentation import relabel_sequential, slic

    def make():
        labels = slic(natural_rgb(side_, np.random.default_rng(seed)), n_segments=n, compactness=10, start_label=1)
        return (relabel_sequential(labels)[0] if sequential else labels).astype(np.int32)

    return cached(f"{name}-{side_}-{n}", make)


def _slic_regions(side_, n):
    labels = _slic_labels(side_, n, 61, "slic-sequential", sequential=True)
    return labels, natural_rgb(side_, np.random.default_rng(61)).astype(np.float64) / 255.0


def _undirected_pairs(a, b):
    a, b = np.asarray(a, np.int64), np.asarray(b, np.int64)
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    return np.unique(lo * (1 << 32) + hi)


def region_graph(quick):
    """Region adjacency graph of SLIC superpixels (10^4 regions at 2048^2) under the 4-neighbourhood
    against higra's and scikit-image's: the same undirected edge sets."""
    import higra as hg
    from skimage import graph as skgraph

    rc, lib, made = _region_library()
    side_, n = (512, 625) if quick else (2048, 10000)
    labels, _ = _slic_regions(side_, n)
    nregions = int(labels.max())
    L, A = made.image(labels), made.adjacency(1.0)
    Z = made.dataset(np.zeros((nregions, 1), np.float32))

    def mine():
        return lib.vekRegionGraphFromLabelImage(L, Z, A)

    def arcs_of(_r, g):
        arcs, _ = rc.graph_arcs(g)
        lib.vekDestroyRegionGraph(ctypes.byref(g))
        pairs = np.array(sorted(arcs), np.int64).reshape(-1, 2) + 1
        return _undirected_pairs(pairs[:, 0], pairs[:, 1])

    def higra_rag():
        rag = hg.make_region_adjacency_graph_from_labelisation(hg.get_4_adjacency_graph(labels.shape), labels)
        return rag, hg.CptRegionAdjacencyGraph.get_vertex_map(rag)

    def same_edges(peer, mine_, theirs):
        if peer.startswith("higra"):
            rag, vertex = theirs
            label_of = np.zeros(rag.num_vertices(), np.int64)
            label_of[np.asarray(vertex).reshape(-1)] = labels.reshape(-1)
            s, t = rag.edge_list()
            theirs = _undirected_pairs(label_of[s], label_of[t])
        else:
            edges = np.array(list(theirs.edges()), np.int64).reshape(-1, 2)
            theirs = _undirected_pairs(edges[:, 0], edges[:, 1])
        same = np.array_equal(mine_, theirs)
        return Agreement(same, f"{len(mine_)} edges" if same else f"{len(mine_)} edges, the peer {len(theirs)}")

    yield Case("region adjacency graph, 4-neighbourhood", f"{side((side_, side_))}, {nregions} regions", mine,
               {"higra make_region_adjacency_graph_from_labelisation": higra_rag,
                "skimage graph.RAG(connectivity=1)": lambda: skgraph.RAG(labels, connectivity=1)},
               same_edges, repeats=5, peer_repeats={"skimage graph.RAG(connectivity=1)": 2},
               after_vek=arcs_of, release=made.close)


def _merge_distances(rc, rh, labels, rgb):
    """The distance between the mean colours of the two subtrees of every merge, by merge step."""
    n = int(labels.max())
    index = np.arange(1, n + 1)
    total = np.stack([ndimage.sum(rgb[..., c], labels, index) for c in range(3)], axis=1)
    count = ndimage.sum(np.ones(labels.shape), labels, index)
    dist = np.zeros(n)
    sums = {}
    stack = [(rh.contents.root, False)]
    while stack:
        node, seen = stack.pop()
        x = node.contents
        if not x.left:
            sums[ctypes.addressof(x)] = (total[x.region].copy(), count[x.region])
        elif not seen:
            stack.extend([(node, True), (x.left, False), (x.right, False)])
        else:
            (tl, cl), (tr, cr) = sums[ctypes.addressof(x.left.contents)], sums[ctypes.addressof(x.right.contents)]
            dist[x.merge_step] = np.linalg.norm(tl / cl - tr / cr)
            sums[ctypes.addressof(x)] = (tl + tr, cl + cr)
    return dist[1:]


def region_hierarchy(quick):
    """Region hierarchy of 10^4 SLIC regions (closest adjacent pair first, means, deviations and
    sizes merged) against scikit-image's merge_hierarchical on the mean-colour RAG, which must stop at
    the same cut at a threshold between two increasing merge distances; higra's average-linkage
    binary partition tree for its time."""
    import higra as hg
    from skimage import graph as skgraph

    rc, lib, made = _region_library()
    side_, n = (256, 400) if quick else (1024, 10000)
    labels, rgb = _slic_regions(side_, n)
    nregions = int(labels.max())
    index = np.arange(1, nregions + 1)
    feats = np.concatenate([
        np.stack([ndimage.mean(rgb[..., c], labels, index) for c in range(3)], axis=1),
        np.stack([ndimage.standard_deviation(rgb[..., c], labels, index) for c in range(3)], axis=1),
        ndimage.sum(np.ones(labels.shape), labels, index)[:, None]], axis=1).astype(np.float32)
    Z = made.dataset(feats, label_image=labels, alpha=[1, 1, 1, 0, 0, 0, 0])
    A = made.adjacency(1.0)
    merge = rc.merge_function(lib)
    matrix = Z.contents.data.contents.val

    def reset_features(_r):
        ctypes.memmove(matrix, feats.ctypes.data, feats.nbytes)

    # One untimed build picks the cut: after k merges, with every earlier merge distance below the
    # next one by a clear gap, both must stop at the same partition.
    reset_features(0)
    rh = lib.vekCreateRegionHierarchy(Z, A, merge)
    dist = _merge_distances(rc, rh, labels, rgb)
    lib.vekDestroyRegionHierarchy(ctypes.byref(rh))
    before = np.maximum.accumulate(dist)  # before[j]: the largest of the first j + 1 merges
    steps = np.arange(nregions // 4, nregions // 2)
    k = int(steps[np.argmax(dist[steps] - before[steps - 1])])
    thresh = (before[k - 1] + dist[k]) / 2

    def mine():
        return lib.vekCreateRegionHierarchy(Z, A, merge)

    def cut_of(_r, h):
        out = lib.vekFlattenRegionHierarchy(h, nregions - k)
        values = rc.image_array(out, labels.shape)
        lib.vekDestroyImage(ctypes.byref(out))
        lib.vekDestroyRegionHierarchy(ctypes.byref(h))
        return values

    def merge_mean_color(g, src, dst):
        g.nodes[dst]["total color"] += g.nodes[src]["total color"]
        g.nodes[dst]["pixel count"] += g.nodes[src]["pixel count"]
        g.nodes[dst]["mean color"] = g.nodes[dst]["total color"] / g.nodes[dst]["pixel count"]

    def weight_mean_color(g, src, dst, nbr):
        return {"weight": np.linalg.norm(g.nodes[dst]["mean color"] - g.nodes[nbr]["mean color"])}

    def merge_hierarchical():
        rag = skgraph.rag_mean_color(rgb, labels, connectivity=1)
        return skgraph.merge_hierarchical(labels, rag, thresh=thresh, rag_copy=False, in_place_merge=True,
                                          merge_func=merge_mean_color, weight_func=weight_mean_color)

    rag = hg.make_region_adjacency_graph_from_labelisation(hg.get_4_adjacency_graph(labels.shape), labels)
    vertex = np.asarray(hg.CptRegionAdjacencyGraph.get_vertex_map(rag)).reshape(-1)
    means = np.zeros((nregions, 3))
    means[vertex] = feats[labels.reshape(-1) - 1, :3]
    s, t = rag.edge_list()
    weights = np.linalg.norm(means[s] - means[t], axis=1)
    sizes = np.zeros(nregions)
    sizes[vertex] = feats[labels.reshape(-1) - 1, 6]

    def same_cut(peer, mine_, theirs):
        if peer.startswith("higra"):
            return Agreement(True, "speed only")
        same = same_partition(np.asarray(mine_) + 1, np.asarray(theirs) + 1)
        return Agreement(same, f"same {nregions - k} regions" if same else "other partitions")

    yield Case("region hierarchy, mean colour", f"{side((side_, side_))}, {nregions} regions, cut after {k} merges",
               mine, {"skimage merge_hierarchical": merge_hierarchical,
                      "higra binary_partition_tree_average_linkage": lambda: hg.binary_partition_tree_average_linkage(
                          rag, weights, np.ones_like(weights))},
               same_cut, repeats=3, peer_repeats={"skimage merge_hierarchical": 1},
               speed_only={"higra binary_partition_tree_average_linkage":
                           "average linkage of the arc weights, not distances between merged mean colours"},
               begin_round=reset_features, after_vek=cut_of, release=made.close)


class _quiet_stdout:
    """Sends what the library prints on standard output (the slicing code prints its rotation angles
    once per slice) to /dev/null for the duration of a call."""

    def __enter__(self):
        self.libc = ctypes.CDLL(None)
        self.libc.fflush(None)
        self.saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)

    def __exit__(self, *exc):
        self.libc.fflush(None)
        os.dup2(self.saved, 1)
        os.close(self.saved)


def _plane_library():
    """The suite's handle with the plane, slicing and projection functions declared."""
    from plane_ctypes import SIGNATURES as PLANE_SIGNATURES

    declared = {"vekCreateImage", "vekDestroyImage"}  # already, with the suite's own image mirror
    return bind(library(), {name: sig for name, sig in PLANE_SIGNATURES.items() if name not in declared})


def _plane_at(lib, pos, normal):
    p = lib.vekCreatePlane()
    lib.vekSetPlanePos(p, *pos)
    lib.vekSetPlaneOrient(p, *normal)
    return p


def oblique_reslice(quick):
    """A volume resliced along an oblique normal into a cube of its own size: every output voxel
    is a trilinear sample at R (j - n/2, i - n/2, 0) + pos0 - N n/2 + N k. The peer samples the same
    points (computed once, untimed) with linear interpolation; the library rounds its samples."""
    from plane_ctypes import rotation_to_normal, round_half_away, slice_points

    lib = _plane_library()
    rng = np.random.default_rng(113)
    n = 32 if quick else 128
    volume = scaled((n,) * 3, rng, 2)
    vol = image_from_array(lib, volume)
    centre = (n / 2.0,) * 3
    plane = _plane_at(lib, centre, (0.3, -0.4, 0.866))
    normal = plane.contents.normal
    N = np.array([normal.x, normal.y, normal.z], dtype=np.float32)
    with _quiet_stdout():
        R = rotation_to_normal(lib, tuple(N))
    f32 = np.float32
    P = np.empty((3, n, n, n), dtype=np.float32)
    for k in range(n):
        pk = [f32(centre[r]) - N[r] * f32(n / 2.0) + N[r] * f32(k) for r in range(3)]
        xs, ys, zs = slice_points(R, pk, n, n)
        P[0, k], P[1, k], P[2, k] = zs, ys, xs
    coords = P.reshape(3, -1)
    fvol = volume.astype(np.float32)

    def call():
        lib.vekSetPlanePos(plane, *centre)
        with _quiet_stdout():
            return lib.vekResliceImage(vol, plane, n, n, n)

    def agree(_peer, mine, theirs):
        theirs = np.asarray(theirs).reshape((n,) * 3)
        inside = np.all((P >= 1) & (P <= n - 2), axis=0)
        diff = mine[inside] - round_half_away(theirs[inside])
        tie = np.abs(theirs[inside] - np.floor(theirs[inside]) - 0.5) < 1e-3
        ok = bool(np.all(diff[~tie] == 0) and np.all(np.abs(diff) <= 1))
        return Agreement(ok, f"{inside.sum()} interior samples equal to the rounded peer, {tie.sum()} ties within 1")

    yield Case("oblique reslice", side((n,) * 3), call, {
        "scipy.ndimage.map_coordinates order=1": lambda: ndimage.map_coordinates(fvol, coords, order=1),
    }, agree, repeats=3, after_vek=_untimed_copy(lib, (n,) * 3),
        release=lambda: (destroy_image(lib, vol), lib.vekDestroyPlane(ctypes.byref(plane))))


def axis_reslice(quick):
    """A volume's axes permuted (each order) with x reversed: a blocked copy, bandwidth-bound."""
    lib = _plane_library()
    n = 64 if quick else 512
    rng = np.random.default_rng(127)
    big = rng.integers(0, 4096, (n,) * 3, dtype=np.int32)
    bimg = image_from_array(lib, big)
    axis_of = {"x": 2, "y": 1, "z": 0}
    for order, letters in enumerate(("xyz", "xzy", "yxz", "yzx", "zxy", "zyx")):
        axes = [axis_of[letters[2]], axis_of[letters[1]], axis_of[letters[0]]]
        yield Case(f"axis reslice {letters.upper()}, x reversed", side((n,) * 3),
                   lambda o=order: lib.vekResliceImageSimple(bimg, -1, 1, 1, o),
                   {"np.ascontiguousarray(np.transpose(np.flip(...)))":
                    lambda a=axes: np.ascontiguousarray(np.transpose(np.flip(big, 2), a))},
                   equal, repeats=3, after_vek=_untimed_copy(lib, (n,) * 3),
                   release=(lambda: destroy_image(lib, bimg)) if order == 5 else (lambda: None))


def plane_projection(quick):
    """Maximum over the 2n + 1 slices around a plane normal to z: the library samples each slice
    (trilinear, exact at voxel centres), the peer reduces the slab directly."""
    lib = _plane_library()
    side_ = 64 if quick else 256
    n = 4 if quick else 10
    rng = np.random.default_rng(131)
    volume = rng.integers(0, 4096, (side_,) * 3, dtype=np.int32)
    vol = image_from_array(lib, volume)
    centre = (side_ / 2.0,) * 3
    plane = _plane_at(lib, centre, (0.0, 0.0, 1.0))
    z = side_ // 2

    def call():
        lib.vekSetPlanePos(plane, *centre)
        with _quiet_stdout():
            return lib.vekProjectMaxValue(vol, plane, side_, side_, n)

    yield Case(f"maximum projection, n = {n}", side((side_,) * 3), call,
               {"np.max over the slab": lambda: np.max(volume[z - n:z + n + 1], 0)[None]}, equal, repeats=3,
               after_vek=_untimed_copy(lib, (1, side_, side_)),
               release=lambda: (destroy_image(lib, vol), lib.vekDestroyPlane(ctypes.byref(plane))))


def _watershed_variants_library():
    """The oriented and enhanced watersheds, the vector field and the region absorption on a handle
    of their own (segmentation_ctypes), with the float arrays and float images they take."""
    import segmentation_ctypes as sc

    lib = sc.library(_library_path())
    FloatArrayP, FImageP = sc.FloatArrayP, sc.FImageP
    for name, restype, argtypes in (
            ("vekCreateFloatArray", FloatArrayP, [ctypes.c_long]),
            ("vekWatershed", ImageP, [ImageP, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]),
            ("vekOrientedWatershed", ImageP, [ImageP, ImageP, ctypes.c_void_p, FloatArrayP, ctypes.c_void_p,
                                              ctypes.c_void_p]),
            ("vekEnhancedWatershed", ImageP, [ImageP, ImageP, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_float]),
            ("vekImageBasins", ImageP, [ImageP, ctypes.c_void_p]),
            ("vekGradientVectorField", ctypes.POINTER(FImageP), [ImageP, ImageP]),
            ("vekSelectAndPropagateRegionsAboveArea", ImageP, [ImageP, ctypes.c_int]),
            ("vekSelectAndPropagateRegionsAboveAreaByColor", ImageP, [ImageP, ImageP, ctypes.c_int])):
        _declare(lib, name, restype, argtypes)
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    return sc, lib, sc.Images(lib), libc.free


def _seed_list(lib, labels):
    """The seeds of a marker image whose unmarked voxels are -1."""
    flat = labels.reshape(-1)
    positions = np.flatnonzero(flat >= 0)
    return labeled_set(lib, zip(positions, flat[positions]))


def watershed_variants(quick):
    """The oriented watershed (every label's factor 0, so that its doubled weights and odd object costs
    order paths as the basins do) and the enhanced watershed (alpha 0.5: half the basins, half the
    gradient of an object map) against scikit-image's watershed of the same weights from the same
    markers, with the library's plain watershed of those weights shown for context."""
    from skimage.segmentation import watershed as sk_watershed

    sc, lib, images, _ = _watershed_variants_library()
    sizes = [((256, 256), (8, 8)), ((32, 32, 32), (4, 4, 4))] if quick else [
        ((512, 512), (16, 16)), ((2048, 2048), (32, 32)), ((128, 128, 128), (4, 4, 4))]
    rng = np.random.default_rng(59)
    for shape, per_axis in sizes:
        basins, field_ = relief(shape, rng)
        intensity = np.round(255 * (field_ - field_.min()) / np.ptp(field_)).astype(np.int32)
        objmap = 255 * blobs(shape, max(shape) / 40, 0.4, rng)
        markers = grid_markers(shape, per_axis)
        # The library's labels start at 0 (the first marker is the oriented watershed's background,
        # one factor per label); the peer's at 1.
        S = _seed_list(lib, markers - 1)
        alpha = lib.vekCreateFloatArray(int(markers.max()))
        img, grad, obj = images(intensity), images(basins), images(objmap)
        # The object map's gradient under the enhanced watershed's default relation.
        A = lib.vekCircular(1.0) if len(shape) == 2 else lib.vekSpheric(1.0)
        gradient = images.take(lib.vekImageBasins(obj, A), shape)
        lib.vekDestroyAdjRel(ctypes.byref(A))
        blended = np.trunc(np.float32(0.5) * gradient.astype(np.float32)
                           + np.float32(0.5) * basins.astype(np.float32)).astype(np.int32)
        weights_img = images(blended)
        for name, weights, call in (
                ("oriented watershed", basins,
                 lambda: images.take(lib.vekOrientedWatershed(img, grad, None, alpha, S, None), shape) + 1),
                ("enhanced watershed", blended,
                 lambda: images.take(lib.vekEnhancedWatershed(grad, obj, None, S, 0.5), shape) + 1)):
            def optimal(weights=weights, markers=markers, name=f"{name}-{side(shape)}-optimal"):
                return cached(name.replace(" ", "-"), lambda: optimal_path_values(weights, markers))

            def agree(peer, mine, theirs, weights=weights, markers=markers, optimal=optimal):
                return watershed_agreement(mine, theirs, weights, markers, optimal)

            own = weights_img if weights is blended else grad
            peer_input = np.where(markers > 0, 0, weights)
            yield Case(name, side(shape), call,
                       {"skimage.segmentation.watershed":
                        lambda x=peer_input, m=markers: sk_watershed(x, m, connectivity=1),
                        "vekWatershed of the same weights":
                        lambda own=own: images.take(lib.vekWatershed(own, None, S, None), shape) + 1},
                       agree, repeats=3 if len(shape) == 2 else 2,
                       peer_repeats={"skimage.segmentation.watershed": 2},
                       speed_only={"vekWatershed of the same weights": "the library's own plain watershed"})
        lib.vekDestroyLabeledSet(ctypes.byref(S))
        lib.vekDestroyFloatArray(ctypes.byref(alpha))
        images.close()


def _vector_field_model(planes, offsets):
    """The gradient vector field in NumPy: per plane, the weighted signed differences to every
    neighbour inside the image; per component, the largest sum over the planes."""
    mx, my, mz = (max(abs(d[k]) for d in offsets) for k in range(3))
    K = np.float32(2 * (mx * mx + my * my + mz * mz) / 9)
    best = None
    for v in planes:
        v = v.astype(np.float32)
        v3 = v if v.ndim == 3 else v[None]
        comps = [np.zeros(v3.shape, np.float32) for _ in range(3)]
        zs, ys, xs = v3.shape
        for d in offsets[1:]:
            length = np.float32(np.sqrt(d[0] ** 2 + d[1] ** 2 + d[2] ** 2))
            w = np.float32(np.exp(-length / K) / length)
            (oz, iz), (oy, iy), (ox, ix) = ((slice(max(0, -k), min(n, n - k)), slice(max(0, k), min(n, n + k)))
                                            for k, n in ((d[2], zs), (d[1], ys), (d[0], xs)))
            diff = (v3[iz, iy, ix] - v3[oz, oy, ox]) * w
            for k in range(3):
                if d[k]:
                    comps[k][oz, oy, ox] += np.float32(d[k]) * diff
        best = comps if best is None else [np.maximum(b, c) for b, c in zip(best, comps)]
    return np.stack([c.reshape(planes[0].shape) for c in best])


def vector_field(quick):
    """The gradient vector field (8- or 26-neighbourhood, weights e^(-|d|/K)/|d|) of a colour picture,
    the largest signed sum of Y, Cb and Cr per component, and of a grey volume, against the same sums
    written in NumPy."""
    sc, lib, images, free = _watershed_variants_library()
    rng = np.random.default_rng(7)
    side2, side3 = (256, 32) if quick else (2048, 128)
    colour = _read_colour(library(), natural_rgb(side2, rng))
    c = colour.contents
    planes = [np.ctypeslib.as_array(ptr, shape=(c.n,)).astype(np.int32).reshape(side2, side2)
              for ptr in (c.val, c.Cb, c.Cr)]
    volume = scaled((side3,) * 3, rng, 3)
    vol = images(volume)

    def call(img, shape):
        def run():
            field_ = lib.vekGradientVectorField(img, None)
            out = np.stack([sc.take_fimage(lib, field_[k], shape) for k in range(3)])
            free(ctypes.cast(field_, ctypes.c_void_p))
            return out
        return run

    def agree(_peer, mine, theirs):
        err = float(np.max(np.abs(mine - theirs)) / max(float(np.max(np.abs(theirs))), 1e-30))
        return Agreement(bool(np.allclose(mine, theirs, rtol=1e-4, atol=1e-3 * np.abs(theirs).max())),
                         f"largest difference {err:.1e} of the largest value")

    for img, shape, what, planes_, relation in ((colour, (side2, side2), "RGB", planes, ("vekCircular", np.sqrt(2))),
                                                 (vol, volume.shape, "grey", [volume], ("vekSpheric", np.sqrt(3)))):
        offsets = sc.relation(lib, *relation)
        yield Case("gradient vector field", f"{side(shape)} {what}", call(img, shape),
                   {"numpy": lambda p=planes_, o=offsets: _vector_field_model(p, o)}, agree, repeats=3,
                   peer_repeats={"numpy": 1})
    destroy_image(library(), colour)
    images.close()


def region_absorption(quick):
    """Absorption of the regions below 50 voxels of a SLIC partition (about 20000 superpixels of a
    2048^2 picture, many cut into small pieces by the relabelling): by the largest kept neighbour,
    and by a max-arc flooding over colour differences. scikit-image's removal of small objects and
    label expansion grow kept regions into the freed voxels by distance, another rule, shown for
    context."""
    from skimage.morphology import remove_small_objects
    from skimage.segmentation import expand_labels, slic

    sc, lib, images, _ = _watershed_variants_library()
    rng = np.random.default_rng(5)
    side_, n = (256, 400) if quick else (2048, 20000)
    rgb = natural_rgb(side_, rng)
    labels = cached(f"slic-{side_}-{n}", lambda: slic(rgb, n_segments=n, compactness=10, start_label=1,
                                                      enforce_connectivity=False).astype(np.int32))
    colour = _read_colour(library(), rgb)
    shape = labels.shape

    def peer(labels=labels):
        kept = remove_small_objects(labels, max_size=49)
        return expand_labels(kept, distance=side_)

    def counted(_peer, mine, theirs):
        sizes = np.bincount(np.asarray(mine).ravel())
        small = int(np.count_nonzero((sizes > 0) & (sizes < 50)))
        return Agreement(True, f"{len(np.unique(mine))} regions ({small} below 50 voxels); "
                               f"the peer {len(np.unique(theirs))}")

    # SLIC labels start at 1, so the absorption leaves the label image as it is and every round can
    # take the same one.
    work = images(labels)

    def absorb(by_colour):
        def run():
            out = lib.vekSelectAndPropagateRegionsAboveAreaByColor(colour, work, 50) if by_colour else \
                lib.vekSelectAndPropagateRegionsAboveArea(work, 50)
            return images.take(out, shape)
        return run

    for what, by_colour in (("largest neighbour", False), ("colour flooding", True)):
        yield Case(f"region absorption, {what}", f"{side(shape)}, {len(np.unique(labels))} SLIC regions",
                   absorb(by_colour), {"skimage remove_small_objects + expand_labels": peer}, counted, repeats=3,
                   speed_only={"skimage remove_small_objects + expand_labels": "another absorption rule"})
    destroy_image(library(), colour)
    images.close()


# ---- iterative OPF and IDT superpixels ----------------------------------------------------------

def _iopf_library():
    import iopf_ctypes

    lib = library()
    iopf_ctypes.bind(lib)
    return lib


def iterated_watersheds(quick):
    """Iterated watersheds (vekIteratedWatersheds on a complete graph: 64 centres, up to 100
    iterations, max-arc paths, centres moved by features) against KMeans(64, n_init=1,
    max_iter=100) as the reference clustering time, on the digits with noise. The check: 64
    distinct centres and every sample in one of the 64 trees of the last forest."""
    from sklearn.cluster import KMeans
    from sklearn.datasets import load_digits

    import iopf_ctypes
    from dataset_ctypes import dataset_from_array, destroy_dataset

    lib = _iopf_library()
    n = 500 if quick else 2000
    rng = np.random.default_rng(64)
    digits = load_digits().data
    X = (digits[rng.integers(0, len(digits), n)] + rng.normal(0, 1, (n, 64))).astype(np.float32)
    Z = dataset_from_array(lib, X)
    _samples(Z)["status"] = 4
    Z.contents.ntrainsamples = n
    forests = []

    def run():
        lib.vekRandomSeed(1)
        G = lib.vekCreateGraph(Z)
        G.contents.is_complete = b"\x01"
        lib.vekIteratedWatersheds(G, 64, 100, 0, 0, True)
        return G

    def after(r, G):
        st = iopf_ctypes.graph_state(G, 64)
        forests.append(len(st["hist"]))
        out = (st["centers"], _sample_field(Z, "group")) if r == 0 else None
        lib.vekDestroyGraph(ctypes.byref(G))
        return out

    def agree(_peer, mine, theirs):
        centers, groups = mine
        ok = len(set(centers)) == 64 and set(np.unique(groups)) == set(range(1, 65))
        return Agreement(ok, f"64 distinct centres and 64 trees: {ok}; {forests[0]} forests "
                             f"(KMeans: {theirs.n_iter_} iterations)")

    yield Case("iterated watersheds, complete graph, 64 centres", f"{n} x 64",
               run, {"KMeans(64, n_init=1, max_iter=100).fit": lambda: KMeans(
                   64, n_init=1, max_iter=100, random_state=0).fit(X)},
               agree, repeats=2, after_vek=after, release=lambda: destroy_dataset(lib, Z))


def idt_superpixels(quick):
    """IDT superpixels (vekSuperpixelSegmentationByIDT: 1000 random seeds, 10 iterations, eleven
    whole forests on the library's binary heap) against skimage's SLIC at the same count, on a LAB
    image. The check: labels 1..1000, each superpixel one 4-connected region."""
    from skimage import color, data, transform
    from skimage.segmentation import slic

    lib = _iopf_library()
    side_ = 256 if quick else 1024
    rgb = transform.resize(data.astronaut(), (side_, side_), order=1, anti_aliasing=False)
    lab = color.rgb2lab(rgb).astype(np.float32)
    M = mimage_from_array(lib, lab)
    A = lib.vekCircular(1.0)

    def run():
        lib.vekRandomSeed(5)
        return ctypes.c_void_p(lib.vekSuperpixelSegmentationByIDT(M, None, A, 1000, 10))

    def after(r, g):
        out = None
        if r == 0:
            L = lib.vekIGraphLabel(g)
            out = array_from_image(L, (side_, side_))
            destroy_image(lib, L)
        lib.vekDestroyIGraph(ctypes.byref(g))
        return out

    def agree(_peer, mine, theirs):
        labels = np.unique(mine)
        ok = labels.tolist() == list(range(1, 1001))
        connected = ok and all(ndimage.label(mine == v)[1] == 1 for v in labels[:: max(1, len(labels) // 100)])
        return Agreement(ok and connected, f"{len(labels)} labels, sampled superpixels 4-connected: {connected}; "
                                          f"SLIC: {len(np.unique(theirs))} segments")

    def release():
        lib.vekDestroyAdjRel(ctypes.byref(A))
        lib.vekDestroyMImage(ctypes.byref(M))

    yield Case("IDT superpixels, 1000 seeds, 10 iterations", f"{side_}^2 LAB", run,
               {"skimage slic(n_segments=1000)": lambda: slic(rgb, n_segments=1000, start_label=1)},
               agree, repeats=2, after_vek=after, release=release)


# The suite's rows in order; `extra` rows run only when asked for with --rows.

def _skeleton_library():
    lib = library()
    return {
        "msskel2d": _declare(lib, "vekMSSkel2D", ctypes.c_void_p,
                             [ImageP, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]),
        "destroy_fimage": _declare(lib, "vekDestroyFImage", None, [ctypes.POINTER(ctypes.c_void_p)]),
        "label_cont_pixel": _declare(lib, "vekLabelContPixel", ImageP, [ImageP]),
    }


def _fimage_values(pointer, n):
    """The n floats of a vekFImage (its value array is the record's first member)."""
    val = ctypes.cast(pointer, ctypes.POINTER(ctypes.POINTER(ctypes.c_float))).contents
    return np.ctypeslib.as_array(val, shape=(n,)).copy()


def _ellipses(n, count, rng):
    """Filled rotated ellipses, apart and away from the border, semi-axes of 10 pixels or more."""
    import cv2

    b = np.zeros((n, n), np.uint8)
    cell = n // int(np.ceil(np.sqrt(count)))
    for k in range(count):
        cy, cx = (k // (n // cell)) * cell + cell // 2, (k % (n // cell)) * cell + cell // 2
        a, c = rng.integers(10, cell // 2 - 4, 2)
        cv2.ellipse(b, (int(cx), int(cy)), (int(max(a, c)), int(min(a, c))), float(rng.uniform(0, 180)), 0, 360,
                    1, -1)
    return b


def msskel_2d(quick):
    """`vekMSSkel2D` (multiscale skeleton from contour lengths, circle of radius sqrt(2), interior)
    against scikit-image's medial axis with its distance map: another skeleton, timed for speed
    only. The check: the skeleton lies in the objects, 0 on the contour, and reaches 100."""
    from skimage.morphology import medial_axis

    lib = library()
    fns = _skeleton_library()
    rng = np.random.default_rng(31)
    for n in [256] if quick else [1024, 2048]:
        b = blobs((n, n), n / 64, 0.45, rng)
        img = image_from_array(lib, b)

        def mine(img=img):
            return fns["msskel2d"](img, None, 0, None, None)

        def copy_out(_r, out, n=n):
            values = _fimage_values(out, n * n).reshape(n, n)
            fns["destroy_fimage"](ctypes.byref(ctypes.c_void_p(out)))
            return values

        def agree(_peer, s, theirs, b=b):
            skel, _dist = theirs
            ok = not s[b == 0].any() and np.isclose(s.max(), 100) and skel[b == 0].sum() == 0
            return Agreement(bool(ok), "inside the objects, maximum 100" if ok else "salience outside the objects")

        peer = "skimage medial_axis with distance"
        yield Case("multiscale skeleton 2-D, MSSkel2D", side((n, n)), mine,
                   {peer: lambda b=b: medial_axis(b > 0, return_distance=True)}, agree, repeats=3,
                   speed_only={peer: "a medial axis by thinning, not contour-length salience"},
                   after_vek=copy_out, release=lambda img=img: destroy_image(lib, img))


def contour_labelling(quick):
    """`vekLabelContPixel` (outer contours numbered along a walk) of filled rotated ellipses against
    OpenCV's contour tracer (RETR_EXTERNAL, every point). OpenCV only traces; the check: the same
    pixel sets."""
    import cv2

    lib = library()
    fns = _skeleton_library()
    rng = np.random.default_rng(37)
    n = 256 if quick else 2048
    b = _ellipses(n, 16 if quick else 256, rng)
    img = image_from_array(lib, b.astype(np.int32))

    def peer():
        contours, _ = cv2.findContours(b, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
        return contours

    def agree(_peer, labels, contours):
        theirs = np.zeros(b.shape, bool)
        for c in contours:
            theirs[c[:, 0, 1], c[:, 0, 0]] = True
        same = np.array_equal(labels > 0, theirs)
        return Agreement(same, "same contour pixels" if same else "other contour pixels")

    yield Case("contour labelling, LabelContPixel", side((n, n)), lambda: fns["label_cont_pixel"](img),
               {"cv2.findContours": peer}, agree, repeats=3, after_vek=_untimed_copy(lib, (n, n)),
               release=lambda: destroy_image(lib, img))
class _Voxel(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("z", ctypes.c_int), ("t", ctypes.c_int)]


class _Color(ctypes.Structure):
    _fields_ = [("val", ctypes.c_int * 3), ("alpha", ctypes.c_float)]


class _Features(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_float)), ("n", ctypes.c_int)]


def _nearest_seed_labels(shape, nseeds, rng):
    """Labels of the nearest of random seeds (by a distance transform of the seed image)."""
    seeds = np.zeros(shape, np.int32)
    pts = rng.integers(0, min(shape), size=(nseeds, 2))
    seeds[pts[:, 0], pts[:, 1]] = np.arange(1, nseeds + 1)
    _, (iy, ix) = ndimage.distance_transform_edt(seeds == 0, return_indices=True)
    return seeds[iy, ix] - 1


def drawing(quick):
    """Label borders painted with a single-voxel brush (`vekDrawBorders` over the 4-neighbourhood)
    against `find_boundaries(mode='thick')`, and the filled polygon mask against `polygon2mask`
    (the outline drawn by integer midpoints: the masks agree within a line's rasterisation)."""
    from skimage.draw import polygon2mask
    from skimage.segmentation import find_boundaries

    lib = _filter_library()
    borders = _declare(lib, "vekDrawBorders", None, [ImageP, ImageP, ctypes.c_void_p, _Color, ctypes.c_void_p])
    polygon = _declare(lib, "vekMaskImageFromPolygon2D", ImageP,
                       [ctypes.POINTER(_Voxel), ctypes.c_int, ctypes.c_int, ctypes.c_int])
    circular = lib.vekCircular
    rng = np.random.default_rng(4114)
    n = 256 if quick else 2048
    label = _nearest_seed_labels((n, n), 400, rng)
    canvas = np.zeros((n, n), np.int32)
    canvas[0, 0] = 255
    img, lab = image_from_array(lib, canvas), image_from_array(lib, label)
    A, dot = circular(1.0), circular(0.0)
    red = _Color((82, 90, 240), 0.0)

    def painted(_round, _out):
        return array_from_image(img, (n, n)) == 82

    yield Case("label borders, DrawBorders", side((n, n)), lambda: borders(img, lab, A, red, dot),
               {"skimage find_boundaries thick": lambda: find_boundaries(label, connectivity=1, mode="thick")},
               equal, repeats=5, after_vek=painted,
               release=lambda: (destroy_image(lib, img), destroy_image(lib, lab),
                                _destroy(lib.vekDestroyAdjRel, A), _destroy(lib.vekDestroyAdjRel, dot)))

    angles = np.sort(rng.uniform(0, 2 * np.pi, size=24))
    r = rng.uniform(0.3 * n, 0.48 * n, size=angles.size)
    pts = np.clip(np.stack([n / 2 + r * np.cos(angles), n / 2 + r * np.sin(angles)], 1).round().astype(int), 0, n - 1)
    arr = (_Voxel * len(pts))(*[_Voxel(int(x), int(y), 0, 0) for x, y in pts])

    def near_outline(_peer, mine, theirs):
        mine, theirs = np.asarray(mine) != 0, np.asarray(theirs)
        iou = (mine & theirs).sum() / (mine | theirs).sum()
        near = ndimage.distance_transform_edt(~find_boundaries(mine, mode="inner")) <= 3.0
        ok = iou >= 0.98 and not ((mine ^ theirs) & ~near).any()
        return Agreement(ok, f"IoU {iou:.4f}, differences on the outline" if ok else f"IoU {iou:.4f}")

    yield Case("polygon mask, MaskImageFromPolygon2D", side((n, n)), lambda: polygon(arr, len(pts), n, n),
               {"skimage polygon2mask": lambda: polygon2mask((n, n), pts[:, ::-1])}, near_outline, repeats=5,
               after_vek=_untimed_copy(lib, (n, n)))


def _bic_model(q, label, nb):
    border = np.zeros(q.shape, bool)
    border[0, :] = border[-1, :] = border[:, 0] = border[:, -1] = True
    for axis in range(2):
        for shift in (1, -1):
            border |= (np.roll(q, shift, axis) != q) | (np.roll(label, shift, axis) != label)
    L = int(label.max()) + 1
    out = np.zeros((L, 2 * nb), np.float32)
    bounds = np.array([1, 2, 4, 8, 16, 32, 64, 128], np.float32)
    for k, where in enumerate([border, ~border]):
        counts = np.bincount(label[where] * nb + q[where], minlength=L * nb).reshape(L, nb)
        share = counts.astype(np.float32) / np.maximum(counts.sum(1, keepdims=True), 1).astype(np.float32) * 255
        out[:, k * nb:(k + 1) * nb] = np.where(share <= 1e-7, 0, 1 + np.searchsorted(bounds, share, side="right"))
    return out


def descriptors(quick):
    """HOG of a 2-D image (8 x 8 cells, 2 x 2 blocks, 9 bins) against skimage's hog, which votes and
    normalises differently (its time only); per-label colour BIC at 4 bins per channel against its
    NumPy model (quantised RGB, 4-neighbour interior test, per-label counts)."""
    from skimage.feature import hog as sk_hog
    from vek_ctypes import Matrix

    lib = _filter_library()
    _declare(lib, "vekDestroyHog", None, [ctypes.POINTER(ctypes.c_void_p)])
    set_chroma = _declare(lib, "vekSetCbCr", None, [ImageP, ctypes.c_int])
    create = _declare(lib, "vekCreateHog2D", ctypes.c_void_p, [ctypes.c_int] * 4)
    extract = _declare(lib, "vekExtractHOG2D", ctypes.POINTER(_Features), [ctypes.c_void_p, ImageP])
    free_features = _declare(lib, "vekDestroyFeatures", None, [ctypes.POINTER(ctypes.POINTER(_Features))])
    bic = _declare(lib, "vekExtractBICForLabels", ctypes.c_void_p, [ImageP, ImageP, ctypes.c_int])
    quantize = _declare(lib, "vekQuantize", ImageP, [ImageP, ctypes.c_int, ctypes.c_int])
    rng = np.random.default_rng(4115)
    n = 256 if quick else 1024
    plane = scaled((n, n), rng, 3)
    img = image_from_array(lib, plane)
    hog = create(8, 2, 1, 9)

    def run_hog():
        f = extract(hog, img)
        out = np.ctypeslib.as_array(f.contents.val, shape=(f.contents.n,)).copy()
        free_features(ctypes.byref(f))
        return out

    peer = "skimage hog 9 bins, 8 x 8 cells, 2 x 2 blocks"
    yield Case("HOG, ExtractHOG2D", side((n, n)), run_hog,
               {peer: lambda: sk_hog(plane, orientations=9, pixels_per_cell=(8, 8), cells_per_block=(2, 2))},
               lambda *_: Agreement(True, "other votes and normalisation"), repeats=3,
               speed_only={peer: "votes and block normalisation of its own"},
               release=lambda: (destroy_image(lib, img), _destroy(lib.vekDestroyHog, hog)))

    m = 256 if quick else 2048
    # Smooth colour fields taken as YCbCr: the library quantises their RGB.
    ycbcr = natural_rgb(m, rng).astype(np.int32)
    cimg = image_from_array(lib, ycbcr[..., 0])
    set_chroma(cimg, 0)
    for k, plane_name in ((1, "Cb"), (2, "Cr")):
        chroma = np.ascontiguousarray(ycbcr[..., k], np.uint16)  # alive until copied
        ctypes.memmove(getattr(cimg.contents, plane_name), chroma.ctypes.data, chroma.nbytes)
    label = _nearest_seed_labels((m, m), 200, rng)
    lab = image_from_array(lib, label)
    nv = 255 if ycbcr[..., 0].max() <= 255 else 4095
    qimg = quantize(cimg, 4, nv)
    q = array_from_image(qimg, (m, m))
    destroy_image(lib, qimg)

    def run_bic():
        M = bic(cimg, lab, 4)
        h = ctypes.cast(M, ctypes.POINTER(Matrix)).contents
        out = np.ctypeslib.as_array(h.val, shape=(h.nrows * h.ncols,)).reshape(h.nrows, h.ncols).copy()
        _destroy(lib.vekDestroyMatrix, M)
        return out

    yield Case("colour BIC per label, ExtractBICForLabels 4 bins", side((m, m)), run_bic,
               {"numpy model": lambda: _bic_model(q, label, 64)}, equal, repeats=3,
               release=lambda: (destroy_image(lib, cimg), destroy_image(lib, lab)))

# ---- support vector machines over libsvm -------------------------------------------------------------

def _svm_library():
    import svm_ctypes

    lib = _opf_library()
    svm_ctypes.bind(lib)
    lib.vekWriteSVMInfo.restype = None
    lib.vekWriteSVMInfo.argtypes = [svm_ctypes.SVMP, ctypes.c_char_p]
    return lib, svm_ctypes.load_libsvm()


def svm_train_classify(quick):
    """One-versus-one RBF SVM trained on one set and classifying another (vekSVMTrain,
    vekSVMClassify) against the same libsvm driven through ctypes on the same dense node arrays,
    built inside the timed call (the front end's own work is that conversion; the library also
    classifies in parallel), and scikit-learn's SVC (its dense fork, shown). The check: the same
    labels as libsvm."""
    from sklearn.datasets import make_classification
    from sklearn.svm import SVC

    import svm_ctypes
    from dataset_ctypes import destroy_dataset

    lib, libsvm = _svm_library()
    for ntrain, ntest in [(600, 400)] if quick else [(6000, 4000)]:
        X, y = make_classification(ntrain + ntest, 64, n_informative=20, n_classes=4, random_state=7)
        X = X.astype(np.float32)
        y = (y + 1).astype(np.int32)
        Xtr, ytr, Xte = X[:ntrain], y[:ntrain], X[ntrain:]
        Ztr, Zte = _labelled_sets(lib, X, y, ntrain)
        gamma = 1.0 / 64

        def vek(Ztr=Ztr, Zte=Zte):
            svm = lib.vekCreateSVM(1, 0, 1.0, gamma)
            with _quiet_stdout():
                lib.vekSVMTrain(svm, Ztr)
            lib.vekSVMClassify(svm, Zte, 2)
            lib.vekDestroySVM(svm)
            return _sample_labels(Zte)

        def peer(Xtr=Xtr, ytr=ytr, Xte=Xte):
            with _quiet_stdout():
                p = svm_ctypes.Peer(libsvm, Xtr, ytr, svm_ctypes.RBF, C=1.0, gamma=gamma)
            out = p.predict(Xte)
            p.close()
            return out

        def agree(name, mine, theirs):
            same = float(np.mean(mine == theirs))
            return Agreement(name.startswith("SVC") or same == 1.0, f"{100 * same:.2f}% equal labels")

        def release(Ztr=Ztr, Zte=Zte):
            destroy_dataset(lib, Ztr)
            destroy_dataset(lib, Zte)

        svc = "SVC(C=1, gamma=1/64, tol=1e-5) fit + predict"
        yield Case("SVM one-versus-one RBF, train + classify", f"{ntrain} / {ntest} x 64, 4 classes", vek,
                   {"libsvm through ctypes": peer,
                    svc: lambda Xtr=Xtr, ytr=ytr, Xte=Xte: SVC(C=1.0, gamma=gamma, tol=1e-5).fit(Xtr, ytr).predict(Xte)},
                   agree, repeats=3, peer_repeats={svc: 1}, release=release,
                   speed_only={svc: "scikit-learn's dense fork of libsvm: another solver"})


def kernelize_dataset(quick):
    """A data set kernelized against itself (vekKernelizeDataSet, linear kernel: every pair's dot
    product, a new data set of n x n features) against NumPy's float32 X @ X.T. The check: equal
    within float rounding."""
    from dataset_ctypes import dataset_from_array, destroy_dataset, features_of

    lib, _ = _svm_library()
    for n in [500] if quick else [5000]:
        X = np.random.default_rng(n).normal(size=(n, 64)).astype(np.float32)
        Z = dataset_from_array(lib, X)

        def vek(Z=Z):
            return lib.vekKernelizeDataSet(Z, Z, 0, False, None)

        def after(r, K):
            out = features_of(K) if r == 0 else None
            destroy_dataset(lib, K)
            return out

        def agree(name, mine, theirs):
            err = float(np.abs(mine - theirs).max() / np.abs(theirs).max())
            return Agreement(err < 1e-5, f"largest difference {err:.1e} of the largest value")

        yield Case("kernelized data set (linear)", f"{n} x 64", vek, {"numpy X @ X.T": lambda X=X: X @ X.T}, agree,
                   after_vek=after, release=lambda Z=Z: destroy_dataset(lib, Z))


def svm_file(quick):
    """The model file of an RBF machine with 10^4 support vectors (vekWriteSVM, then vekReadSVM: the
    header, libsvm's model text, the indices and training parameters, zipped) against libsvm's own
    writer and reader around the same zip and unzip programs. The check: the read machine's support
    vectors and coefficients equal those libsvm reads."""
    import shutil

    import svm_ctypes

    lib, libsvm = _svm_library()
    n = 2000 if quick else 12000
    rng = np.random.default_rng(3)
    X = rng.normal(size=(n, 64)).astype(np.float32)
    y = rng.integers(1, 3, n).astype(np.int32)  # random classes: nearly every sample a support vector
    Z, Zempty = _labelled_sets(lib, X, y, n)
    svm = lib.vekCreateSVM(1, 0, 1.0, 1.0 / 64)
    with _quiet_stdout():
        lib.vekSVMTrainOVO(svm, Z, None)
    nsv = svm.contents.model[0].contents.l
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="svm_bench_"))

    def vek():
        path = str(tmp / "machine.zip").encode()
        lib.vekWriteSVM(svm, path)
        back = lib.vekReadSVM(path)
        m = back.contents.model[0].contents
        out = np.array([m.sv_coef[0][i] for i in range(m.l)])
        lib.vekDestroySVM(back)
        return out

    def peer():
        d = tmp / "peer"
        d.mkdir(exist_ok=True)
        libsvm.svm_save_model(str(d / "model.txt").encode(), svm.contents.model[0])
        subprocess.run(["zip", "-q", "-r", str(tmp / "peer.zip"), "."], cwd=d, check=True)
        shutil.rmtree(d)
        d.mkdir()
        subprocess.run(["unzip", "-q", "-o", str(tmp / "peer.zip"), "-d", str(d)], check=True)
        m = libsvm.svm_load_model(str(d / "model.txt").encode())
        out = np.array([m.contents.sv_coef[0][i] for i in range(m.contents.l)])
        libsvm.svm_free_and_destroy_model(ctypes.byref(m))
        shutil.rmtree(d)
        (tmp / "peer.zip").unlink()
        return out

    def agree(name, mine, theirs):
        return Agreement(np.array_equal(mine, theirs), f"{len(mine)} coefficients")

    def release():
        lib.vekDestroySVM(svm)
        from dataset_ctypes import destroy_dataset
        destroy_dataset(lib, Z)
        destroy_dataset(lib, Zempty)
        shutil.rmtree(tmp, ignore_errors=True)

    yield Case("SVM model file, write + read", f"{nsv} support vectors x 64", vek,
               {"svm_save_model + svm_load_model + zip": peer}, agree, repeats=3, release=release)


# ---- saliency priors and tensor scale ----------------------------------------------------------


def _saliency_library():
    """Saliency arrays, priors and tensor scale on a handle of their own (saliency_ctypes)."""
    import saliency_ctypes

    return _own_handle(saliency_ctypes, saliency_ctypes.Records)


def _slic_superpixels(side_, n):
    return _slic_labels(side_, n, 62, "slic-saliency")


def tensor_scale(quick):
    """The tensor scale of SLIC superpixels (24 line pairs, holes closed for superpixels of 400 to
    3000 voxels, each on a crop of its box) against regionprops' moment ellipses. The two methods
    fit different ellipses: the check asks that the median major semi-axes agree within a factor 2."""
    from skimage.measure import regionprops

    sc, lib, rec = _saliency_library()
    combos = [(512, 600)] if quick else [(512, 600), (512, 2500), (2048, 600), (2048, 2500)]
    for side_, n in combos:
        labels = _slic_superpixels(side_, n)
        L = rec.image(labels)

        def mine(L=L):
            ts = lib.vekSuperpixelToTensorScale(L, 24, 400, 3000)
            t = ts.contents
            out = np.stack([np.ctypeslib.as_array(getattr(t, k).contents.val, shape=(t.nsuperpixels,)).copy()
                            for k in ("major_axis", "minor_axis", "orientation")], axis=1)
            lib.vekDestroyTensorScale(ctypes.byref(ts))
            return out

        def peer(labels=labels):
            return np.array([(p.axis_major_length, p.axis_minor_length, p.orientation) for p in regionprops(labels)])

        def agree(_peer, mine_, theirs):
            ratio = float(np.median(mine_[:, 0]) / np.median(theirs[:, 0] / 2))
            return Agreement(0.5 <= ratio <= 2.0, f"median major semi-axis ratio {ratio:.2f}")

        yield Case("tensor scale", f"{side_}^2, {labels.max()} superpixels", mine,
                   {"skimage regionprops": peer}, agree, repeats=3, release=rec.close)


def saliency_priors(quick):
    """Every prior on SLIC superpixels of a 512^2 image against numpy and scipy models of its steps
    (the means by scipy.ndimage, the focus contacts by shifted arrays, the foreground distance by
    brute force over the foreground centres)."""
    sc, lib, rec = _saliency_library()
    side_ = 128 if quick else 512
    labels = _slic_superpixels(side_, 2500)
    rng = np.random.default_rng(63)
    rgb = natural_rgb(side_, rng).astype(np.float32)
    yy, xx = np.mgrid[0:side_, 0:side_]
    blob = np.exp(-((xx - side_ * 0.6) ** 2 + (yy - side_ * 0.4) ** 2) / (2 * (side_ / 6) ** 2))
    saliency = (blob * 255 + rng.integers(0, 20, blob.shape)).clip(0, 255).astype(np.int32)
    L, S, M = rec.image(labels), rec.image(saliency), rec.mimage(rgb)
    size = f"{side_}^2, {labels.max()} superpixels"
    x, y = sc.positions(labels.shape)

    def values(sal):
        out = np.ctypeslib.as_array(sal.contents.val, shape=(sal.contents.n,)).copy()
        lib.vekDestroySaliencyArray(ctypes.byref(sal))
        return out

    def close(_peer, mine, theirs):
        err = float(np.max(np.abs(mine - theirs)))
        return Agreement(err <= 1e-4, f"largest difference {err:.1e}")

    B_img = lib.vekBorderProbImage(M)
    T = lib.vekOtsu(B_img)
    B = np.ctypeslib.as_array(B_img.contents.val, shape=(B_img.contents.n,)).copy().reshape(labels.shape)
    lib.vekDestroyImage(ctypes.byref(B_img))
    offsets = [(0, 0, 0)] + [(dx, dy, 0) for dy in range(-2, 3) for dx in range(-2, 3) if (dx, dy) != (0, 0)]
    centres = rec.centres(L)
    Ts = lib.vekOtsu(S)

    def centre_model():
        cx, cy = (0.5 * side_ - 1) / (side_ - 1), (0.5 * side_ - 1) / (side_ - 1)
        return sc.minmax(np.exp(-sc.per_label(np.hypot(x - cx, y - cy), labels) / 0.3))

    def focus_model():
        contact, strong = sc.focus_contacts(labels, B, T, offsets)
        return sc.minmax(np.exp(strong / (contact * 0.2)))

    def xray_model():
        t = np.floor(float(np.float32(T)) + 0.5)
        s = sc.per_label(np.where((B >= t) & (B <= B.max()), 255, 0), labels, ndimage.sum)
        return sc.minmax(1 - np.exp(-s / (max(0.0, s.max()) * 0.4)))

    def foreground_model():
        share = sc.per_label((saliency >= Ts).astype(float), labels)
        fg = np.array([centres[k] for k in range(1, labels.max() + 1) if share[k - 1] > 0.5], np.float64)
        fg /= side_ - 1
        best = np.full(labels.shape, np.inf)
        for cx, cy in fg:
            np.minimum(best, np.hypot(x - cx, y - cy), out=best)
        return sc.minmax(np.exp(-sc.per_label(best, labels, ndimage.minimum) / 0.02))

    def feature_model():
        s = (saliency.astype(np.float32) - saliency.min()) / np.float32(saliency.max() - saliency.min())
        F = saliency >= Ts
        w = np.sqrt(((rgb[F] - s[F][:, None].astype(np.float64)) ** 2).sum(axis=0)) / F.sum()
        w = 2 * (w - w.min()) / (max(0.0, w.max()) - w.min()) - 1
        v = sc.per_label((rgb.astype(np.float64) * w).sum(axis=-1), labels) / 3
        return np.exp(-sc.minmax(v, start=-np.finfo(np.float32).max) / 0.05)

    cases = [
        ("prior from image", lambda: values(lib.vekSaliencyPriorFromImage(L, S)),
         "scipy ndimage.mean", lambda: sc.minmax(sc.per_label(saliency, labels))),
        ("image-centre prior", lambda: values(lib.vekImageCenterSaliencyPrior(L, 0.3)), "numpy model", centre_model),
        ("focus prior", lambda: values(lib.vekFocusPrior(L, M, 0.2)), "numpy model", focus_model),
        ("focus X-ray prior", lambda: values(lib.vekFocusXRayPrior(L, M, 0.4, 1.0)), "numpy model", xray_model),
        ("foreground-distance prior", lambda: values(lib.vekForegroundDistanceSaliencyPrior(L, S, 0.02)),
         "numpy brute force", foreground_model),
        ("foreground-feature prior", lambda: values(lib.vekForegroundFeatureDistanceSaliencyPrior(L, S, M, 0.05)),
         "numpy model", feature_model),
    ]
    for name, mine, peer_name, peer in cases:
        yield Case(name, size, mine, {peer_name: peer}, close, repeats=3)
    ts_peer_labels = labels

    def ellipse_model():
        ts = rec.tensor_scale(lib.vekSuperpixelToTensorScale(L, 20, 400, 3000))
        i = ts_peer_labels - 1
        fa, fb = ts["focus_a"][i].astype(np.float32), ts["focus_b"][i].astype(np.float32)
        xf, yf = xx.astype(np.float32), yy.astype(np.float32)
        d = np.sqrt((xf - fa[..., 0]) ** 2 + (yf - fa[..., 1]) ** 2) + np.sqrt((xf - fb[..., 0]) ** 2 + (yf - fb[..., 1]) ** 2)
        share = sc.per_label((d <= 2 * ts["major_axis"][i]).astype(float), labels)
        ok = (ts["area"] >= 400) & (ts["area"] <= 3000)
        v = np.exp(share / 0.02)
        v[~ok] = v[ok].min() if ok.any() else np.finfo(np.float32).max
        return sc.minmax(v)

    yield Case("ellipse-matching prior", size, lambda: values(lib.vekEllipseMatchingSaliencyPrior(L, 400, 3000, 0.02)),
               {"numpy model on the tensor scale": ellipse_model}, close, repeats=3, release=rec.close)


def scribble_prior(quick):
    """The scribble-distance prior with 5000 object-scribble voxels: the library's exact planar
    transform from the scribbles against scipy's exact transform and per-superpixel means (the
    prior's own loop is voxels x scribble voxels)."""
    sc, lib, rec = _saliency_library()
    for side_ in ([256] if quick else [512, 2048]):
        labels = _slic_superpixels(side_, 2500)
        rng = np.random.default_rng(64)
        obj = np.zeros(labels.shape, bool)
        cells = rng.choice(labels.size, 5000, replace=False)
        obj.ravel()[cells] = True
        L = rec.image(labels)
        seeds = rec.seeds([(int(p), 1) for p in cells])
        d_scale = (1 / (side_ - 1), 1 / (side_ - 1))

        def mine(L=L, seeds=seeds):
            sal = lib.vekImageScribbleDistanceSaliencyPrior(L, seeds, 0.1)
            out = np.ctypeslib.as_array(sal.contents.val, shape=(sal.contents.n,)).copy()
            lib.vekDestroySaliencyArray(ctypes.byref(sal))
            return out

        def peer(obj=obj, labels=labels):
            d = ndimage.distance_transform_edt(~obj, sampling=d_scale)
            return sc.minmax(np.exp(-sc.per_label(d, labels) / 0.1))

        def close(_peer, m, t):
            err = float(np.max(np.abs(m - t)))
            return Agreement(err <= 1e-4, f"largest difference {err:.1e}")

        yield Case("scribble-distance prior", f"{side_}^2, 5000 scribble voxels", mine,
                   {"scipy distance_transform_edt + ndimage.mean": peer}, close, repeats=3, release=rec.close)


# ---- graph cut and GrabCut ----------------------------------------------------------------------


def _cut_scene(shape, rng):
    """A smooth blob object on a noisy background, its gradient (0..255), the ground truth and
    seeds: a few object voxels inside, the image corners as background."""
    field = smooth_field(shape, rng, max(shape) / 16)
    gt = field > np.quantile(field, 0.7)
    img = np.where(gt, 170.0, 80.0) + rng.normal(0, 20, shape)
    grad = np.zeros(shape)
    for axis in range(len(shape)):
        grad = np.maximum(grad, np.abs(ndimage.sobel(ndimage.gaussian_filter(img, 1.0), axis=axis)))
    grad = (grad / grad.max() * 255).astype(np.int32)
    inner = ndimage.binary_erosion(gt, iterations=max(2, max(shape) // 64))
    idx = np.flatnonzero(inner)
    fg = idx[rng.choice(len(idx), min(len(idx), 20), replace=False)]
    corners = [np.ravel_multi_index(tuple(c * (s - 1) for c, s in zip(corner, shape)), shape)
               for corner in np.ndindex(*(2,) * len(shape))]
    return img, grad, gt, [(int(p), 1) for p in fg] + [(int(p), 0) for p in corners]


def _pymaxflow_grid_cut(grad, seeds, beta):
    """PyMaxflow on the graph vekGraphCut builds: 8-/26-neighbour pairs with capacity
    (1 - (g(p) + g(q)) / 2)^beta, g the gradient over its maximum, seeds tied with FLT_MAX."""
    import maxflow

    shape = grad.shape
    g = (grad.ravel().astype(np.float32) / np.float32(grad.max()))
    idx = np.arange(grad.size).reshape(shape)
    P, Q = [], []
    for off in np.ndindex(*(3,) * len(shape)):
        d = tuple(o - 1 for o in off)
        if d <= (0,) * len(shape):
            continue  # each unordered pair once
        src = tuple(slice(max(0, -k), s - max(0, k)) for k, s in zip(d, shape))
        dst = tuple(slice(max(0, k), s - max(0, -k)) for k, s in zip(d, shape))
        P.append(idx[src].ravel())
        Q.append(idx[dst].ravel())
    P, Q = np.concatenate(P), np.concatenate(Q)
    w = ((np.float32(1) - (g[P] + g[Q]) * np.float32(0.5)) ** np.float32(beta)).astype(np.float64)
    G = maxflow.GraphFloat()
    G.add_nodes(grad.size)
    G.add_edges(P, Q, w, w)
    big = float(np.finfo(np.float32).max)
    for p, l in seeds:
        G.add_tedge(p, big if l else 0.0, 0.0 if l else big)
    G.maxflow()
    return 1 - G.get_grid_segments(idx).astype(np.int32)


def _dice(a, b):
    a, b = np.asarray(a) != 0, np.asarray(b) != 0
    return 2 * np.logical_and(a, b).sum() / max(1, a.sum() + b.sum())


def graph_cut(quick):
    lib = library()
    lib.vekGraphCut.restype = ImageP
    lib.vekGraphCut.argtypes = [ImageP, ctypes.c_void_p, ctypes.c_int]
    sizes = [(128, 128), (16, 16, 16)] if quick else [(512, 512), (1024, 1024), (2048, 2048), (128, 128, 128)]
    rng = np.random.default_rng(113)
    beta = 4
    for shape in sizes:
        img, grad, gt, seeds = _cut_scene(shape, rng)
        G = image_from_array(lib, grad)
        S = labeled_set(lib, seeds)
        peers = {"PyMaxflow": lambda grad=grad, seeds=seeds: _pymaxflow_grid_cut(grad, seeds, beta)}
        speed_only = {}
        if len(shape) == 2 and shape[0] == 512:
            from skimage.segmentation import random_walker

            markers = np.zeros(shape, np.int32)
            for p, l in seeds:
                markers.ravel()[p] = 1 if l else 2
            peers["skimage random_walker"] = lambda img=img, markers=markers: (
                random_walker(img, markers, beta=130, mode="cg_j") == 1).astype(np.int32)
            speed_only["skimage random_walker"] = "a different segmentation model: Dice against the ground truth shown"

        def agree(peer, mine, theirs, gt=gt):
            if peer == "PyMaxflow":
                differ = np.count_nonzero(mine != theirs)
                return Agreement(differ <= mine.size * 1e-4, f"same cut but {differ} voxels")
            return Agreement(True, f"Dice to truth vek {_dice(mine, gt):.3f}, peer {_dice(theirs, gt):.3f}")

        yield Case("graph cut (max-flow)", side(shape), image_call(lib.vekGraphCut, shape, G, S, beta), peers, agree,
                   repeats=3, speed_only=speed_only, timed_once=set(peers),
                   release=lambda G=G, S=S: (destroy_image(lib, G), lib.vekDestroyLabeledSet(ctypes.byref(S))))


def grabcut(quick):
    import cv2

    lib = library()
    lib.vekGrabCut.restype = ImageP
    lib.vekGrabCut.argtypes = [ctypes.POINTER(ctypes.c_char), ImageP, ctypes.c_double, ctypes.c_int]
    sizes = [(128, 128)] if quick else [(512, 512), (1024, 1024)]
    rng = np.random.default_rng(114)
    for shape in sizes:
        h, w = shape
        yy, xx = np.indices(shape)
        gt = ((yy - h / 2) / (h / 4)) ** 2 + ((xx - w / 2) / (w / 3.5)) ** 2 < 1
        bg = np.where((xx < w / 2)[..., None], [40, 150, 90], [200, 60, 30])
        bgr = np.clip(np.where(gt[..., None], [60, 80, 220], bg) + rng.normal(0, 28, shape + (3,)), 0, 255)
        bgr = bgr.astype(np.uint8)
        rect = np.zeros(shape, np.int32)
        ys, xs = np.nonzero(gt)
        rect[ys.min() - h // 40:ys.max() + h // 40, xs.min() - w // 40:xs.max() + w // 40] = 3
        f = bgr.astype(np.float64)
        beta = 1 / np.concatenate([np.sqrt(((f[:, 1:] - f[:, :-1]) ** 2).sum(-1)).ravel(),
                                   np.sqrt(((f[1:] - f[:-1]) ** 2).sum(-1)).ravel()]).mean()
        M = mimage_from_array(lib, bgr.astype(np.float32))
        R = image_from_array(lib, rect)
        Mc = ctypes.cast(M, ctypes.POINTER(ctypes.c_char))

        def vek(Mc=Mc, R=R, beta=beta, shape=shape):
            lib.vekRandomSeed(7)
            out = lib.vekGrabCut(Mc, R, beta, 5)
            values = array_from_image(out, shape)
            destroy_image(lib, out)
            return values

        def opencv(bgr=bgr, rect=rect):
            mask = rect.astype(np.uint8)
            cv2.grabCut(bgr, mask, None, np.zeros((1, 65)), np.zeros((1, 65)), 5, cv2.GC_INIT_WITH_MASK)
            return (mask & 1).astype(np.int32)

        def agree(_peer, mine, theirs, gt=gt):
            dm, dt = _dice(mine, gt), _dice(theirs, gt)
            return Agreement(dm >= dt - 0.02, f"Dice to truth vek {dm:.3f}, cv2 {dt:.3f}")

        yield Case("GrabCut (5 iterations)", side(shape), vek, {"cv2.grabCut": opencv}, agree, repeats=2,
                   release=lambda M=M, R=R: (lib.vekDestroyMImage(ctypes.byref(M)), destroy_image(lib, R)))


# ---- ITSELF saliency -------------------------------------------------------------------------------


def _itself_library():
    """The ITSELF graph, integrations and pipeline on a handle of their own (itself_ctypes)."""
    import itself_ctypes

    return _own_handle(itself_ctypes, itself_ctypes.Records)


def itself_integration(quick):
    """The cuboid integration of 13 saliency maps (one iteration, lambda 0.05, the disk of radius
    sqrt(2)) against a vectorised numpy implementation of the automaton (the same Otsu thresholds)."""
    ic, lib, rec = _itself_library()
    rng = np.random.default_rng(64)
    for side_ in ([256] if quick else [512, 2048]):
        maps = [scaled((side_, side_), rng, side_ / 40) for _ in range(13)]
        arr = (ic.ImageP * 13)(*[rec.image(m) for m in maps])
        A = rec.adj(float(np.sqrt(2)))

        def mine(arr=arr, A=A):
            img = lib.vekCuboidSaliencyIntegration(arr, 13, A, 1, 0.05)
            out = np.ctypeslib.as_array(img.contents.val, shape=(img.contents.n,)).copy().reshape(side_, side_)
            lib.vekDestroyImage(ctypes.byref(img))
            return out

        def otsu(a):
            return lib.vekOtsu(rec.image(a))

        def peer(maps=maps):
            return ic.cuboid_model(otsu, maps, 1, 0.05)

        def agree(_peer, m, t):
            err = int(np.abs(m.astype(np.int64) - t).max())
            return Agreement(err <= 1, f"largest difference {err} grey level(s)")

        yield Case("cuboid integration", f"13 maps of {side_}^2", mine, {"numpy": peer}, agree, repeats=3,
                   release=rec.close if side_ == (256 if quick else 2048) else (lambda: None))


def itself_graph(quick):
    """The saliency graph of SLIC superpixels (build, then one dissimilarity under a background
    query) against a numpy model of both: contacts from shifted label arrays, two steps by a matrix
    product, superpixel means by scipy, and the dense weights of the dissimilarity."""
    from skimage.segmentation import slic

    ic, lib, rec = _itself_library()
    side_ = 256 if quick else 512
    rgb = natural_rgb(side_, np.random.default_rng(65)).astype(np.float32) / 255
    labels = cached(f"slic-itself-{side_}", lambda: slic(rgb, n_segments=2500, compactness=10,
                                                         start_label=1).astype(np.int32))
    n = int(labels.max())
    yy, xx = np.mgrid[0:side_, 0:side_]
    sal = (255 * np.exp(-((xx - side_ / 2) ** 2 + (yy - side_ / 2) ** 2) / (2 * (side_ / 6) ** 2))).astype(np.int32)
    L, S, M = rec.image(labels), rec.image(sal), rec.mimage(rgb)

    def mine():
        g = ic.GraphP()
        lib.vekCreateOrUpdateSaliencyGraph(ctypes.byref(g), M, L, M, float(np.sqrt(2)))
        lib.vekSetSaliencyQuery(L, g, 7, 2, S)
        s = lib.vekSaliencyPriorFromImage(L, S)
        d = lib.vekComputeSuperpixelGraphDissimilarityNew(g, s, 0.8, 0.5)
        out = np.ctypeslib.as_array(d.contents.val, shape=(n,)).copy()
        for x in (s, d):
            lib.vekDestroySaliencyArray(ctypes.byref(x))
        lib.vekDestroySaliencyGraph(ctypes.byref(g))
        return out

    def peer():
        C = np.zeros((n, n), bool)
        for dx, dy in ic.disk(float(np.sqrt(2))):
            a = labels[max(0, -dy):side_ - max(0, dy), max(0, -dx):side_ - max(0, dx)]
            b = labels[max(0, dy):side_ + min(0, dy) or None, max(0, dx):side_ + min(0, dx) or None]
            C[a.ravel() - 1, b.ravel() - 1] = True
        np.fill_diagonal(C, False)
        Ci = C.astype(np.float32)
        adj = C | ((Ci @ Ci) > 0)
        np.fill_diagonal(adj, False)
        idx = np.arange(1, n + 1)
        feats = np.stack([ndimage.mean(rgb[..., b], labels, idx) for b in range(3)], axis=1)
        T = lib.vekOtsu(S)
        size = np.bincount(labels.ravel(), minlength=n + 1)[1:]
        below = np.bincount(labels.ravel(), (sal < T).ravel(), minlength=n + 1)[1:]
        mark = (below / size >= 0.5).astype(int)
        means = ndimage.mean(sal, labels, idx)
        s = (means - means.min()) / (max(0, means.max()) - means.min())
        val, _flat = ic.dissimilarity_model(feats, adj.astype(float), mark, 0.0, s, size, labels.size, 0.8, 0.5)
        return val

    def agree(_peer, m, t):
        err = float(np.abs(m - t).max())
        return Agreement(err <= 1e-4, f"largest difference {err:.1e}")

    yield Case("saliency graph + dissimilarity", f"{side_}^2, {n} superpixels", mine, {"numpy": peer}, agree,
               repeats=3, release=rec.close)


class _ContribSaliency(_ContribPeer):
    """cv2.saliency's static methods, served by bench/opencv_saliency_peer.py."""

    def __init__(self, bgr):
        super().__init__("bgr", np.ascontiguousarray(bgr, np.uint8), [str(ROOT / "bench" / "opencv_saliency_peer.py")],
                         "the OpenCV saliency peer")

    def method(self, name):
        def run():
            out = os.path.join(self.tmp.name, f"{name}.npy")
            self._say(f"{name} {out}")
            return np.load(out)
        return run


def sess(quick):
    """SESS (ITSELF, 12 iterations, the U2-Net set) on skimage's chelsea with a centred Gaussian
    initial map and on a synthetic 512^2 scene with a blurred map of its object's core, against
    cv2.saliency's fine-grained and spectral-residual static maps. The methods differ (SESS refines
    a given map): the peers' times are shown, and the agreement text gives each one's mean absolute
    error against the scene's ground truth where there is one."""
    from skimage import data as skdata

    ic, lib, rec = _itself_library()
    scenes = []
    chelsea = skdata.chelsea()
    h, w = chelsea.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w]
    gauss = (255 * np.exp(-((xx - w / 2) ** 2 / (2 * (w / 5) ** 2) + (yy - h / 2) ** 2 / (2 * (h / 5) ** 2))))
    scenes.append(("chelsea", chelsea, gauss.astype(np.int32), None))
    if not quick:
        side_ = 512
        yy, xx = np.mgrid[0:side_, 0:side_]
        rng = np.random.default_rng(66)
        gt = ((xx - 280) / 120.0) ** 2 + ((yy - 240) / 90.0) ** 2 <= 1
        base = natural_rgb(side_, rng).astype(np.float64) * 0.35
        rgb = np.clip(base + np.where(gt[..., None], [200, 60, 40], [30, 90, 140]), 0, 255).astype(np.uint8)
        core = ((xx - 280) / 70.0) ** 2 + ((yy - 240) / 55.0) ** 2 <= 1
        init = ndimage.gaussian_filter(core * 255.0, 12)
        scenes.append(("512^2 scene", rgb, (init / init.max() * 255).astype(np.int32), gt))
    for name, rgb, init, gt in scenes:
        ycc = rgb2ycbcr_int(rgb)
        img = rec.image(ycc[..., 0], ycc[..., 1], ycc[..., 2])
        S = rec.image(init)
        peers = _ContribSaliency(rgb[..., ::-1])

        def mine(img=img, S=S):
            p = lib.vekInitializeITSELFParametersByDefault()
            out = lib.vekSESS(img, S, p, None)
            y = np.ctypeslib.as_array(out.contents.val, shape=(out.contents.n,)).copy().reshape(init.shape)
            lib.vekDestroyImage(ctypes.byref(out))
            lib.vekDestroyITSELFParameters(ctypes.byref(p))
            return y

        def agree(peer_name, m, t, gt=gt, init=init):
            if gt is None:
                return Agreement(True, f"no ground truth; mean |SESS - {peer_name}| {np.abs(m - t).mean():.1f}")
            truth = gt * 255.0
            return Agreement(True, f"MAE vs truth: SESS {np.abs(m - truth).mean():.1f}, initial "
                                   f"{np.abs(init - truth).mean():.1f}, {peer_name} {np.abs(t - truth).mean():.1f}")

        cv = {} if peers.proc is None else {"cv2 fine-grained": peers.method("fine"),
                                            "cv2 spectral residual": peers.method("spectral")}
        yield Case("SESS (12 iterations)", f"{name} {init.shape[1]}x{init.shape[0]}", mine, cv, agree, repeats=1,
                   speed_only={k: "another method (no initial map)" for k in cv},
                   release=peers.close)


def rgb2ycbcr_int(rgb):
    """The library's 8-bit YCbCr of an RGB array, voxel by voxel through vekRGBtoYCbCr's formula."""
    r, g, b = (rgb[..., i].astype(np.float64) for i in range(3))
    y = 0.257 * r + 0.504 * g + 0.098 * b + 16
    cb = -0.148 * r - 0.291 * g + 0.439 * b + 128
    cr = 0.439 * r - 0.368 * g - 0.071 * b + 128
    return np.clip(np.stack([y, cb, cr], -1), 0, 255).astype(np.int32)

# The suite's rows in order; `extra` rows run only when asked for with --rows.

def supervoxel_features(quick):
    """Region descriptors of SLIC superpixels: mean colours (against scikit-image's regionprops_table
    and NumPy's bincount), means, deviations and shares (against bincount), joint colour histograms
    (against bincount of the same bin rule), and band sums of an 8-band image for region merging
    (against one bincount per band)."""
    from skimage.measure import regionprops_table
    from skimage.segmentation import slic

    from dataset_ctypes import DataSetP, bind_images, destroy_dataset

    lib = _dataset_library()
    bind_images(lib)
    _declare(lib, "vekCreateColorImage", ImageP, [ctypes.c_int] * 4)
    for name, args in (("vekSupervoxelsToDataSet", [ImageP, ImageP, ctypes.c_void_p]),
                       ("vekSupervoxelsToYCbCrMeanStdAndSizeDataset", [ImageP, ImageP]),
                       ("vekSupervoxelsToHistogramDataSet", [ImageP, ImageP, ctypes.c_int, ctypes.c_void_p]),
                       ("vekRegionMergingDataSet", [ctypes.c_void_p, ImageP])):
        _declare(lib, name, DataSetP, args)
    side_ = 512 if quick else 2048
    shape = (side_, side_)
    rgb = natural_rgb(side_, np.random.default_rng(43)).astype(np.int32)
    labels = cached(f"supervoxel-features-slic-{side_}",
                    lambda: slic(rgb / 255.0, n_segments=1000, start_label=1, channel_axis=-1).astype(np.int32))
    n = int(labels.max())
    img = lib.vekCreateColorImage(side_, side_, 1, 8)
    for dst, k, ctype in ((img.contents.val, 0, np.int32), (img.contents.Cb, 1, np.uint16),
                          (img.contents.Cr, 2, np.uint16)):
        arr = np.ascontiguousarray(rgb[..., k], dtype=ctype)
        ctypes.memmove(dst, arr.ctypes.data, arr.nbytes)
    L = image_from_array(lib, labels)
    idx = labels.ravel() - 1
    planes = [rgb[..., k].ravel().astype(np.float64) for k in range(3)]

    def kept(_r, Z):
        z = Z.contents
        out = np.ctypeslib.as_array(z.data.contents.val, shape=(z.nsamples, z.nfeats)).copy()
        destroy_dataset(lib, Z)
        return out

    def bincount_means():
        count = np.bincount(idx, minlength=n)
        return np.stack([np.bincount(idx, p, minlength=n) / count for p in planes], 1)

    def regionprops_means():
        t = regionprops_table(labels, rgb, properties=("intensity_mean",))
        return np.stack([t[f"intensity_mean-{k}"] for k in range(3)], 1)

    def close(_peer, mine, theirs):
        ok = mine.shape == theirs.shape and np.allclose(mine, theirs, rtol=1e-5, atol=1e-6)
        return Agreement(bool(ok), "equal within 1e-5" if ok else "differ")

    size = f"{side(shape)} RGB, {n} regions"
    yield Case("supervoxel mean colours", size, lambda: lib.vekSupervoxelsToDataSet(img, L, None),
               {"regionprops_table": regionprops_means, "np.bincount": bincount_means}, close, repeats=5,
               after_vek=kept)

    def bincount_stats():
        count = np.bincount(idx, minlength=n)
        vals = [p / 255.0 for p in planes]
        means = [np.bincount(idx, v, minlength=n) / count for v in vals]
        devs = [np.sqrt(np.bincount(idx, (v - m[idx]) ** 2, minlength=n) / count) for v, m in zip(vals, means)]
        return np.stack(means + devs + [count / idx.size], 1)

    def close_stats(_peer, mine, theirs):
        ok = np.allclose(mine, theirs, rtol=1e-4, atol=1e-6)
        return Agreement(bool(ok), "equal within 1e-4" if ok else "differ")

    yield Case("supervoxel YCbCr mean, deviation and size", size,
               lambda: lib.vekSupervoxelsToYCbCrMeanStdAndSizeDataset(img, L), {"np.bincount": bincount_stats},
               close_stats, repeats=5, after_vek=kept)

    # Joint histograms of 64 bins over the stored channels read as a grey image's bins are the
    # grey form: 4 x 4 x 4 cells of the library's RGB need its conversion, so the row bins Y.
    grey = image_from_array(lib, rgb[..., 0])
    width = np.float32(256) / np.float32(64)

    def bincount_hist():
        bins = (rgb[..., 0].ravel().astype(np.float32) / width).astype(np.int64)
        h = np.bincount(idx * 64 + bins, minlength=n * 64).reshape(n, 64)
        return h / np.bincount(idx, minlength=n)[:, None]

    yield Case("supervoxel grey histograms, 64 bins", size,
               lambda: lib.vekSupervoxelsToHistogramDataSet(grey, L, 64, None), {"np.bincount": bincount_hist},
               close, repeats=5, after_vek=kept)

    bands = np.random.default_rng(44).random(shape + (8,), dtype=np.float32)
    M = mimage_from_array(lib, bands)

    def bincount_sums():
        sums = [np.bincount(idx, bands[..., b].ravel(), minlength=n) for b in range(8)]
        return np.stack(sums + [np.bincount(idx, minlength=n)], 1)

    yield Case("region-merging band sums", f"{side(shape)} x 8 bands, {n} regions",
               lambda: lib.vekRegionMergingDataSet(M, L), {"np.bincount per band": bincount_sums}, close,
               repeats=5, after_vek=kept,
               release=lambda: (destroy_image(lib, grey), destroy_image(lib, L), destroy_image(lib, img),
                                lib.vekDestroyMImage(ctypes.byref(M))))


# ---- unsupervised OPF at scale and on disk -------------------------------------------------------

def _knn_file_library():
    import knn_ctypes

    lib = _knn_library()
    lib.vekWriteKnnGraph.restype = None
    lib.vekWriteKnnGraph.argtypes = [knn_ctypes.KnnGraphP, ctypes.c_char_p, ctypes.c_char_p]
    lib.vekReadKnnGraph.restype = knn_ctypes.KnnGraphP
    lib.vekReadKnnGraph.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.vekUnsupTrainWithCClusters.restype = ctypes.c_int
    lib.vekUnsupTrainWithCClusters.argtypes = [knn_ctypes.KnnGraphP, ctypes.c_int]
    lib.vekDivideAndConquerUnsupOPF2Levels.restype = None
    lib.vekDivideAndConquerUnsupOPF2Levels.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                                       ctypes.c_bool, ctypes.c_float, ctypes.c_float]
    lib.vekUnsupFeatSelecByMSPS.restype = None
    lib.vekUnsupFeatSelecByMSPS.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.vekSetDataSetIDsincrementally.argtypes = [ctypes.c_void_p]
    return lib


def knn_graph_file(quick):
    """Writing and reading a trained kNN graph file (vekWriteKnnGraph + vekReadKnnGraph: the data set
    and the JSON member, zipped) against json.dump + json.load of the same dictionary in Python. The
    check: the graph read back holds the written arcs."""
    import json
    import tempfile

    from dataset_ctypes import destroy_dataset
    import knn_ctypes

    lib = _knn_file_library()
    n = 4000 if quick else 20000
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 8)).astype(np.float32)
    Z = _training_set(lib, X)
    G = lib.vekCreateKnnGraph(Z, 30)
    lib.vekFastUnsupTrain(G, knn_ctypes.cut_pointer(lib))
    st = knn_ctypes.graph_state(G)
    info = {"nnodes": n, "k": st["k"], "kmax": 30, "pathval": st["pathval"].tolist(),
            "maxarcw": st["maxarcw"].tolist(), "ordered_nodes": st["ordered"].tolist(),
            "nodes": {str(i): {"maxarcw": float(st["radius"][i]), "root": int(st["root"][i]),
                               "sample": int(st["sample"][i]), "pred": int(st["pred"][i]),
                               "predWeight": float(st["predWeight"][i]), "adjplat": st["plat"][i],
                               "adj": [[float(a), float(w)] for a, w in zip(st["adj"][i], st["w"][i])]}
                      for i in range(n)}}
    tmp = tempfile.mkdtemp(prefix="vek-bench-knnfile-")
    path = os.path.join(tmp, "graph.zip").encode()

    def write_read():
        lib.vekWriteKnnGraph(G, b"%s", path)
        H = lib.vekReadKnnGraph(b"%s", path)
        arcs = _arc_table(H)
        destroy_dataset(lib, H.contents.Z)
        lib.vekDestroyKnnGraph(ctypes.byref(H))
        return arcs

    def peer():
        with open(os.path.join(tmp, "info.json"), "w") as f:
            json.dump(info, f)
        with open(os.path.join(tmp, "info.json")) as f:
            return json.load(f)

    def agree(_peer, mine, theirs):
        same = np.array_equal(mine, np.array(st["adj"]))
        return Agreement(same and len(theirs["nodes"]) == n, f"arcs read back equal: {same}")

    def release():
        import shutil

        lib.vekDestroyKnnGraph(ctypes.byref(G))
        destroy_dataset(lib, Z)
        shutil.rmtree(tmp, ignore_errors=True)

    yield Case("kNN-graph file write + read (kmax 30)", f"{n} nodes", write_read, {"json.dump + json.load": peer},
               agree, repeats=3, release=release)


def divide_and_conquer(quick):
    """Two-level divide-and-conquer clustering (vekDivideAndConquerUnsupOPF2Levels, 20 partitions of
    2000 training samples each, kmax 10 at the first level and 5% of the roots at the second)
    against one graph over as many samples (a fifth of them, kmax 10) with vekFastUnsupTrain, the
    alternative it replaces, which must be slower; KMeans and MiniBatchKMeans shown. The check: the
    adjusted Rand index against the blobs."""
    from sklearn.cluster import KMeans, MiniBatchKMeans
    from sklearn.datasets import make_blobs
    from sklearn.metrics import adjusted_rand_score

    from dataset_ctypes import destroy_dataset
    import knn_ctypes

    lib = _knn_file_library()
    n = 20000 if quick else 200000
    X, y = make_blobs(n, 8, centers=6, random_state=0)
    X = X.astype(np.float32)
    Z = _training_set(lib, X)
    lib.vekSetDataSetIDsincrementally(Z)
    cut = knn_ctypes.cut_pointer(lib)
    sub = _training_set(lib, X[: n // 5])

    def dc():
        lib.vekRandomSeed(0)
        lib.vekDivideAndConquerUnsupOPF2Levels(Z, 20, n // 100, cut, False, 10.0, 0.05)
        return _sample_field(Z, "group")

    def one_graph():
        G = lib.vekCreateKnnGraph(sub, 10)
        lib.vekFastUnsupTrain(G, cut)
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        return _sample_field(sub, "group")

    def agree(peer, mine, theirs):
        ari = adjusted_rand_score(y, mine)
        other = adjusted_rand_score(y[: n // 5], theirs) if peer.startswith("one graph") else \
            adjusted_rand_score(y, theirs.labels_)
        return Agreement(ari > 0.9, f"ARI {ari:.3f} ({len(np.unique(mine))} groups); peer {other:.3f}")

    def release():
        destroy_dataset(lib, Z)
        destroy_dataset(lib, sub)

    km, mb = "KMeans(6, n_init=10).fit", "MiniBatchKMeans(6).fit"
    yield Case("divide-and-conquer OPF, 2 levels, 20 partitions", f"{n} x 8", dc,
               {f"one graph + vekFastUnsupTrain over {n // 5}": one_graph,
                km: lambda: KMeans(6, n_init=10, random_state=0).fit(X),
                mb: lambda: MiniBatchKMeans(6, random_state=0).fit(X)},
               agree, repeats=1, release=release,
               speed_only={km: "another clusterer, shown", mb: "another clusterer, shown"})


def c_groups_1d(quick):
    """Clustering the grey levels of an image into 8 groups over the one-dimensional graph
    (vekCreateKnnGraphInt1D, kmax 15, then vekUnsupTrainWithCClusters) against KMeans(8, n_init=1) on
    the grey values; time and the memory the call adds. The check: 8 groups, each an interval of
    grey levels."""
    from sklearn.cluster import KMeans

    from dataset_ctypes import dataset_from_array, destroy_dataset

    lib = _knn_file_library()
    side_ = 256 if quick else 1024
    vals = relief((side_, side_), np.random.default_rng(0))[0].ravel().astype(np.int32)
    Z = dataset_from_array(lib, vals.reshape(-1, 1).astype(np.float32))
    _samples(Z)["status"] = 4
    Z.contents.ntrainsamples = Z.contents.nsamples
    Z.contents.ref_data_type = 1
    memory = {}

    def mine():
        before = _rss_kib()
        G = lib.vekCreateKnnGraphInt1D(Z, 15)
        c = lib.vekUnsupTrainWithCClusters(G, 8)
        memory["vek"] = max(memory.get("vek", 0), _rss_kib() - before)
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        return c, _sample_field(Z, "group").copy()

    def peer():
        before = _rss_kib()
        out = KMeans(8, n_init=1, random_state=0).fit(vals.reshape(-1, 1).astype(np.float32))
        memory["peer"] = max(memory.get("peer", 0), _rss_kib() - before)
        return out

    def agree(_peer, got, theirs):
        c, group = got
        spans = sorted((vals[group == g].min(), vals[group == g].max()) for g in range(1, c + 1))
        ok = c == 8 and all(a[1] < b[0] for a, b in zip(spans, spans[1:]))
        return Agreement(ok, f"{c} groups, intervals: {ok}; RSS added {memory.get('vek', 0) / 1024:.0f} MiB, "
                             f"KMeans {memory.get('peer', 0) / 1024:.0f} MiB")

    def release():
        Z.contents.ref_data_type = 0
        destroy_dataset(lib, Z)

    yield Case("8 grey-level groups (1-D graph, kmax 15)", f"{side_}^2", mine,
               {"KMeans(8, n_init=1).fit": peer}, agree, repeats=2, release=release)


def feature_weighting(quick):
    """Unsupervised feature weighting (vekUnsupFeatSelecByMSPS, kmax 20): the whole search, with the
    number of fitness evaluations and the time per evaluation in the check's text; no peer computes
    it, one vekUnsupTrain of the same graph is shown for scale."""
    from dataset_ctypes import destroy_dataset
    import knn_ctypes

    lib = _knn_file_library()
    n = 300 if quick else 1000
    rng = np.random.default_rng(1)
    X = np.hstack([np.repeat(np.arange(4), n // 4)[:, None] * 5 + rng.normal(size=(n, 2)),
                   rng.normal(scale=4, size=(n, 6))]).astype(np.float32)
    Z = _training_set(lib, X)
    cut = knn_ctypes.cut_pointer(lib)
    count = {}

    def search():
        # The driver's steps with a counting fitness: the same search, its evaluations counted.
        import time

        from dataset_ctypes import DataSet

        fitness_t = ctypes.CFUNCTYPE(ctypes.c_float, ctypes.c_void_p, ctypes.POINTER(ctypes.c_float))
        lib.vekCreateUnsupFeatSelProb.restype = ctypes.c_void_p
        lib.vekCreateUnsupFeatSelProb.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.vekDestroyUnsupFeatSelProb.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        lib.vekUnsupFeatSelecMSPSFitness.restype = ctypes.c_float
        lib.vekUnsupFeatSelecMSPSFitness.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float)]
        lib.vekCreateMSPS.restype = ctypes.POINTER(ctypes.c_void_p * 5)
        lib.vekCreateMSPS.argtypes = [ctypes.c_int, ctypes.c_int, fitness_t, ctypes.c_void_p]
        lib.vekUnsupFeatSelecMSDeltas.argtypes = [ctypes.c_void_p, ctypes.c_float]
        lib.vekMSPSMin.restype = ctypes.c_float
        lib.vekMSPSMin.argtypes = [ctypes.c_void_p]
        lib.vekDestroyMSPS.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        alpha = ctypes.cast(Z, ctypes.POINTER(DataSet)).contents.alpha
        for i in range(8):
            alpha[i] = 1.0
        prob = ctypes.c_void_p(lib.vekCreateUnsupFeatSelProb(Z, 20))
        count["evaluations"] = 0

        def fit(p, theta):
            count["evaluations"] += 1
            return lib.vekUnsupFeatSelecMSPSFitness(p, theta)

        callback = fitness_t(fit)
        t = time.perf_counter()
        M = lib.vekCreateMSPS(8, 3, callback, prob)
        params = ctypes.cast(M.contents[3], ctypes.POINTER(ctypes.c_float))  # fitness, problem, n|m, params
        for i in range(8):
            params[i] = 1.0
        lib.vekUnsupFeatSelecMSDeltas(M, 3.0)
        lib.vekMSPSMin(M)
        count["seconds"] = time.perf_counter() - t
        best = [min(max(params[i], 0.0), 1.0) for i in range(8)]
        lib.vekDestroyMSPS(ctypes.byref(ctypes.c_void_p(ctypes.cast(M, ctypes.c_void_p).value)))
        lib.vekDestroyUnsupFeatSelProb(ctypes.byref(prob))
        return best

    def one_training():
        import time

        G = lib.vekCreateKnnGraph(Z, 20)
        t = time.perf_counter()
        lib.vekUnsupTrain(G, cut)
        count["one"] = time.perf_counter() - t
        lib.vekDestroyKnnGraph(ctypes.byref(G))
        return None

    def agree(_peer, alpha, _theirs):
        ok = all(0 <= a <= 1 for a in alpha) and sum(alpha) > 0
        evals = count.get("evaluations", 0)
        per = count.get("seconds", 0) / max(evals, 1)
        return Agreement(ok, "alpha " + " ".join(f"{a:.3f}" for a in alpha) +
                         f"; {evals} evaluations, {per * 1000:.1f} ms each")

    yield Case("unsupervised feature weighting (kmax 20)", f"{n} x 8", search,
               {"one vekUnsupTrain (scale)": one_training}, agree, repeats=1,
               release=lambda: destroy_dataset(lib, Z),
               speed_only={"one vekUnsupTrain (scale)": "one evaluation's training, shown for scale"})


# ---- t-SNE ----------------------------------------------------------------------------------------

def _tsne_library():
    from tsne_ctypes import bind as bind_tsne

    return bind_tsne(_dataset_library())


def _captured_stdout(call):
    """Runs call with the process's standard output (the engine's report line) sent to a file;
    returns the call's result and what it printed."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as out:
        os.dup2(out.fileno(), 1)
        try:
            result = call()
            ctypes.CDLL(None).fflush(None)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        return result, out.read().decode()


def _tsne_error(text):
    import re

    m = re.findall(r"Iteration (\d+): error is (-?[0-9.]+)", text)
    return float(m[-1][1]) if m else float("nan")


def _tsne_quality(X, E, sample=2000):
    """Trustworthiness (10 neighbours) of an embedding on a fixed subsample of at most `sample`
    points: the measure holds an n x n table."""
    from sklearn.manifold import trustworthiness

    idx = np.random.default_rng(0).permutation(len(X))[:sample]
    return trustworthiness(X[idx], E[idx], n_neighbors=10)


def tsne_barnes_hut(quick):
    """Barnes-Hut t-SNE of make_blobs data (64 features, perplexity 30, 1000 iterations, theta 0.5)
    against scikit-learn's TSNE(method='barnes_hut', angle=0.5) with one thread (the engine is
    single-threaded); openTSNE's Barnes-Hut with one worker is shown. Over N = 2.5k .. 20k the time
    should grow near N log N. The check: trustworthiness within 0.02 of the peer's and the final
    error within 15 % of its kl_divergence_ (the schedules differ: exaggeration ends at iteration
    100 against 250)."""
    from sklearn.datasets import make_blobs
    from sklearn.manifold import TSNE
    from threadpoolctl import threadpool_limits

    lib = _tsne_library()
    sizes = [2500] if quick else [2500, 5000, 10000, 20000]
    iters = 250 if quick else 1000
    for n in sizes:
        X, _ = make_blobs(n_samples=n, n_features=64, centers=10, random_state=3)
        Y0 = np.random.default_rng(4).normal(scale=1e-4, size=(n, 2))

        def vek(X=X, Y0=Y0, n=n):
            from tsne_ctypes import ptr

            Xc, Y = X.copy(), Y0.copy()
            lib.vekRandomSeed(1)
            _, text = _captured_stdout(lambda: lib.run_tsne(ptr(Xc), n, 64, ptr(Y), 2, iters, 30.0, 0.5, 0.5, 0.8,
                                                            200.0, 100, 250))
            return Y, _tsne_error(text)

        def sklearn_bh(X=X):
            with threadpool_limits(limits=1):
                t = TSNE(perplexity=30, early_exaggeration=12, learning_rate=200, max_iter=iters, init="random",
                         method="barnes_hut", angle=0.5, random_state=0).fit(X)
            return t.embedding_, t.kl_divergence_

        def open_tsne(X=X):
            import openTSNE

            e = openTSNE.TSNE(perplexity=30, early_exaggeration=12, learning_rate=200, n_iter=max(iters - 250, 0),
                              early_exaggeration_iter=250, initialization="random", theta=0.5,
                              negative_gradient_method="bh", n_jobs=1, random_state=0).fit(X)
            return np.asarray(e), e.kl_divergence

        def agree(peer, mine, theirs, X=X):
            tw_mine, tw_peer = _tsne_quality(X, mine[0]), _tsne_quality(X, theirs[0])
            rel = abs(mine[1] - theirs[1]) / theirs[1]
            ok = tw_mine > tw_peer - 0.02 and rel <= 0.15
            return Agreement(ok, f"trustworthiness {tw_mine:.4f} against {tw_peer:.4f}; "
                                 f"error {mine[1]:.4f} against {theirs[1]:.4f}")

        yield Case("t-SNE Barnes-Hut (1000 iterations)", f"{n} x 64", vek,
                   {"sklearn TSNE barnes_hut, 1 thread": sklearn_bh, "openTSNE bh, 1 worker": open_tsne},
                   agree, repeats=1, timed_once={"sklearn TSNE barnes_hut, 1 thread", "openTSNE bh, 1 worker"},
                   speed_only={"openTSNE bh, 1 worker": "another implementation, shown for scale"})


def tsne_exact(quick):
    """Exact t-SNE (theta = 0: the full n x n affinities, distances and similarities) at n = 2000
    against scikit-learn's TSNE(method='exact'): time, and the peak memory of each in the suite's
    column (three n x n double arrays here). The check as for the Barnes-Hut row."""
    from sklearn.datasets import make_blobs
    from sklearn.manifold import TSNE
    from threadpoolctl import threadpool_limits

    lib = _tsne_library()
    n = 500 if quick else 2000
    iters = 250 if quick else 1000
    X, _ = make_blobs(n_samples=n, n_features=64, centers=10, random_state=3)
    Y0 = np.random.default_rng(4).normal(scale=1e-4, size=(n, 2))

    def vek():
        from tsne_ctypes import ptr

        Xc, Y = X.copy(), Y0.copy()
        _, text = _captured_stdout(lambda: lib.run_tsne(ptr(Xc), n, 64, ptr(Y), 2, iters, 30.0, 0.0, 0.5, 0.8, 200.0,
                                                        100, 250))
        return Y, _tsne_error(text)

    def sklearn_exact():
        with threadpool_limits(limits=1):
            t = TSNE(perplexity=30, early_exaggeration=12, learning_rate=200, max_iter=iters, init="random",
                     method="exact", random_state=0).fit(X)
        return t.embedding_, t.kl_divergence_

    def agree(_peer, mine, theirs):
        tw_mine, tw_peer = _tsne_quality(X, mine[0]), _tsne_quality(X, theirs[0])
        rel = abs(mine[1] - theirs[1]) / theirs[1]
        ok = tw_mine > tw_peer - 0.02 and rel <= 0.15
        return Agreement(ok, f"trustworthiness {tw_mine:.4f} against {tw_peer:.4f}; error {mine[1]:.4f} against "
                             f"{theirs[1]:.4f}")

    yield Case("t-SNE exact (1000 iterations)", f"{n} x 64", vek, {"sklearn TSNE exact, 1 thread": sklearn_exact},
               agree, repeats=1, timed_once={"sklearn TSNE exact, 1 thread"})


def tsne_neighbours(quick):
    """The vantage-point tree of the Barnes-Hut engine: build and search of the K = 90 nearest
    neighbours of every point of 10k uniform points in 50 dimensions (computeGaussianPerplexity2,
    which also calibrates each row, perplexity 30) against NearestNeighbors(n_neighbors=91,
    algorithm='ball_tree') fit and query. The check: the same neighbour sets."""
    from sklearn.neighbors import NearestNeighbors

    from tsne_ctypes import sparse_affinities

    lib = _tsne_library()
    n = 2000 if quick else 10000
    X = np.random.default_rng(5).uniform(size=(n, 50))

    def vek():
        lib.vekRandomSeed(1)
        return sparse_affinities(lib, X, 30.0, 90)

    def ball_tree():
        return NearestNeighbors(n_neighbors=91, algorithm="ball_tree").fit(X).kneighbors(X)[1]

    def agree(_peer, mine, theirs):
        same = np.mean([set(mine.cols[i * 90:(i + 1) * 90].tolist()) == set(theirs[i, 1:].tolist())
                        for i in range(n)])
        return Agreement(same == 1.0, f"{same:.2%} of the points with the same 90 neighbours")

    yield Case("t-SNE neighbours: vantage-point tree, K = 90", f"{n} x 50", vek,
               {"sklearn NearestNeighbors ball_tree (91)": ball_tree}, agree, repeats=3)

# ---- FLIM networks ---------------------------------------------------------------------------------


def _flim_arch_text(layers, stdev_factor=0.0, per_marker=None):
    """An architecture file: layers as (kernel, outputs, pool type, pool size, stride, kernel depth);
    learning keeps `per_marker` kernels per marker (the outputs when None) and the outputs per image."""
    import json

    doc = {"stdev_factor": stdev_factor, "nlayers": len(layers)}
    for i, (k, nout, pool, psize, stride, kz) in enumerate(layers):
        doc[f"layer{i + 1}"] = {
            "conv": {"kernel_size": [k, k, kz], "dilation_rate": [1, 1, 1], "nkernels_per_image": nout,
                     "nkernels_per_marker": per_marker or nout, "noutput_channels": nout},
            "relu": True, "pooling": {"type": pool, "size": [psize, psize, psize], "stride": stride}}
    return json.dumps(doc)


def _write_mig(path, a):
    """A MIG file of a (y, x, m) or (z, y, x, m) float array, as numpy writes it."""
    z, y, x, m = (1,) + a.shape if a.ndim == 3 else a.shape
    with open(path, "wb") as f:
        f.write(f"MIG\n{x} {y} {z} {m}\n1.000000 1.000000 1.000000\n".encode())
        np.ascontiguousarray(a, np.float32).tofile(f)


def _read_mig(path):
    with open(path, "rb") as f:
        f.readline()
        x, y, z, m = (int(v) for v in f.readline().split())
        f.readline()
        a = np.fromfile(f, np.float32, x * y * z * m)
    return a.reshape(y, x, m) if z == 1 else a.reshape(z, y, x, m)


def _flim_model(folder, layers, nbands, rng, fortran=False):
    """Banks of the given layers (normal weights), mean 0 and deviation 1 (so that normalising
    twice changes nothing): the torch weights of each layer alongside."""
    weights = []
    cin = nbands
    for i, (k, nout, *_rest) in enumerate(layers):
        kz = _rest[-1]
        taps = k * k * (kz if kz > 1 else 1)
        K = (rng.standard_normal((taps * cin, nout)) / np.sqrt(taps * cin)).astype(np.float32)
        np.save(os.path.join(folder, f"conv{i + 1}-kernels.npy"), K)
        for name, v in (("mean", 0.0), ("stdev", 1.0)):
            with open(os.path.join(folder, f"conv{i + 1}-{name}.txt"), "w") as f:
                f.write("%f " % v * cin)
        shape = (kz, k, k) if kz > 1 else (k, k)
        w = K.reshape(*shape, cin, nout)
        weights.append(np.ascontiguousarray(np.moveaxis(np.moveaxis(w, -1, 0), -1, 1)))
        cin = nout
    return weights


def flim_extraction(quick):
    """FLIM extraction of a set of images (vekFLIMExtractFeatures: reading the MIG files, two layers,
    3x3 -> 32 with max pooling 3 / stride 2 and 3x3 -> 64, writing the activations), against the same
    layers in torch with numpy reading and writing the same files."""
    import pyvek

    torch = _torch()
    F = torch.nn.functional
    count, n = (2, 128) if quick else (8, 512)
    layers = [(3, 32, "max_pool", 3, 2, 1), (3, 64, "no_pool", 1, 1, 1)]
    rng = np.random.default_rng(71)
    tmp = tempfile.TemporaryDirectory()
    root = tmp.name
    for d in ("images", "model", "vek", "peer"):
        os.makedirs(os.path.join(root, d))
    names = [f"im{i}.mimg" for i in range(count)]
    for name in names:
        _write_mig(os.path.join(root, "images", name), rng.uniform(0, 1, (n, n, 3)).astype(np.float32))
    with open(os.path.join(root, "list.csv"), "w") as f:
        f.write("".join(name + "\n" for name in names))
    with open(os.path.join(root, "arch.json"), "w") as f:
        f.write(_flim_arch_text(layers))
    weights = [torch.from_numpy(w) for w in _flim_model(os.path.join(root, "model"), layers, 3, rng)]
    arch = pyvek.ReadFLIMArch(os.path.join(root, "arch.json"))

    def vek():
        with open(os.devnull, "w") as null:
            saved = os.dup(1)
            os.dup2(null.fileno(), 1)
            try:
                pyvek.FLIMExtractFeatures(os.path.join(root, "images"), os.path.join(root, "list.csv"), arch,
                                          os.path.join(root, "model"), os.path.join(root, "vek"), None, -1)
            finally:
                os.dup2(saved, 1)
                os.close(saved)
        return "vek"

    def peer():
        with torch.no_grad():
            for name in names:
                x = torch.from_numpy(_read_mig(os.path.join(root, "images", name))).permute(2, 0, 1)[None]
                o = F.relu(F.conv2d(x, weights[0], padding=1))
                o = F.max_pool2d(o, 3, 1, 1)[..., ::2, ::2]
                o = F.relu(F.conv2d(o, weights[1], padding=1))
                _write_mig(os.path.join(root, "peer", name), o[0].permute(1, 2, 0).contiguous().numpy())
        return "peer"

    def agree(_peer, mine, theirs):
        worst = 0.0
        for name in names:
            a = _read_mig(os.path.join(root, mine, name))
            b = _read_mig(os.path.join(root, theirs, name))
            worst = max(worst, float(np.abs(a - b).max() / max(np.abs(b).max(), 1e-30)))
        return Agreement(worst <= 1e-4, f"largest difference {worst:.1e} of the largest value")

    yield Case("FLIM extraction, 3x3 -> 32 (max pool 3/2), 3x3 -> 64, files", f"{count} x {side((n, n))} x 3",
               vek, {"torch + numpy files": peer}, agree, repeats=3, release=tmp.cleanup)


def flim_volume_layer(quick):
    """One FLIM layer on a volume (FLIMConvolutionalLayer, 3x3x3 -> 32, ReLU, no pooling) against
    torch's conv3d."""
    torch = _torch()
    F = torch.nn.functional
    lib = _layer_library()
    n = 48 if quick else 128
    layers = [(3, 32, "no_pool", 1, 1, 3)]
    rng = np.random.default_rng(72)
    tmp = tempfile.TemporaryDirectory()
    with open(os.path.join(tmp.name, "arch.json"), "w") as f:
        f.write(_flim_arch_text(layers))
    weights = [torch.from_numpy(w) for w in _flim_model(tmp.name, layers, 1, rng)]
    V, i, P = ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)
    _declare(lib, "vekReadFLIMArch", V, [ctypes.c_char_p])
    _declare(lib, "vekDestroyFLIMArch", None, [P])
    layer = _declare(lib, "FLIMConvolutionalLayer", ctypes.POINTER(V), [P, i, V, V, i, i, i, ctypes.c_char_p])
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [V]
    arch = lib.vekReadFLIMArch(os.path.join(tmp.name, "arch.json").encode())
    data = rng.uniform(0, 1, (n, n, n, 1)).astype(np.float32)
    mimg = _mimage_of(lib, data)
    inputs = (V * 1)(mimg)
    xt = torch.from_numpy(np.ascontiguousarray(data[..., 0]))[None, None]

    def vek():
        out = layer(inputs, 1, None, arch, 0, 1, 1, tmp.name.encode())
        img = out[0]
        libc.free(out)
        return img

    def after_vek(_round, img):
        # The copy out to NumPy is not part of the layer's time, as torch's view is not of its.
        values = _mimage_values(img).reshape(n, n, n, 32).copy()
        _destroy(lib.vekDestroyMImage, img)
        return values

    def conv3d():
        with torch.no_grad():
            return F.relu(F.conv3d(xt, weights[0], padding=1))[0].permute(1, 2, 3, 0).numpy()

    def release():
        _destroy(lib.vekDestroyMImage, mimg)
        _destroy(lib.vekDestroyFLIMArch, arch)
        tmp.cleanup()

    yield Case("FLIM layer 3x3x3 -> 32 on a volume", side((n, n, n)), vek, {"torch conv3d": conv3d},
               _relative(1e-5), repeats=3, release=release, after_vek=after_vek)


def _decoder_model(v, labels, probability):
    """The label decoders in numpy and scipy: local band sums by correlation with the 3x3 box, the
    local variance from the sums of squares."""
    hi = v.reshape(-1, v.shape[-1]).max(0)
    v = np.where(hi > 1e-7, v / np.where(hi > 1e-7, hi, 1), v)
    box = np.ones((3, 3))
    inside = ndimage.correlate(np.ones(v.shape[:2]), box, mode="constant")
    out = []
    for lab in range(1, labels.max() + 1):
        w = np.where(labels == lab, 1.0, -1.0)
        means, variances = [], []
        for g in (w > 0, w <= 0):
            cnt = int(g.sum())
            s = ndimage.correlate(v[..., g].sum(-1, dtype=np.float64), box, mode="constant")
            q = ndimage.correlate((v[..., g].astype(np.float64) ** 2).sum(-1), box, mode="constant")
            mean = s / (9 * cnt)
            var = (q - 2 * mean * s + inside * cnt * mean ** 2) / (9 * cnt)
            means.append(mean[..., None])
            variances.append(np.where(var <= 1e-7, 1.0, var)[..., None])
        if probability:
            lp = np.exp(-(v - means[0]) ** 2 / (2 * variances[0]))
            ln = np.exp(-(v - means[1]) ** 2 / (2 * variances[1]))
            sign = ((w > 0) & (lp > ln)).astype(np.float32) - ((w < 0) & (ln > lp)).astype(np.float32)
        else:
            sign = ((means[0] > means[1]) & (w > 0)).astype(np.float32) - \
                   ((means[0] < means[1]) & (w < 0)).astype(np.float32)
        out.append(np.maximum((v * sign).sum(-1), 0.0))
    return np.stack(out, -1)


def _quiet(call):
    """Runs call with the process's standard output sent to /dev/null (learning reports progress)."""
    with open(os.devnull, "w") as null:
        saved = os.dup(1)
        os.dup2(null.fileno(), 1)
        try:
            return call()
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def flim_learning(quick):
    """Whole-model FLIM learning (vekFLIMLearnModel) of three layers, 3x3 -> 16 (max pool 3/2),
    3x3 -> 32 (max pool 3/2), 3x3 -> 64, from 10 three-band images with 500 marked voxels each (five
    strokes of 100), 8 kernels per marker. Learning runs every layer at full resolution over the
    training images to give the next layer its input; the comparison row times those layer passes
    alone (the learned model applied by vekFLIMExtractFeatures with every stride 1), so the two
    times give the split between the layer passes and learning proper (patches, k-means, consensus,
    statistics and the scratch files)."""
    import json

    import pyvek

    count, n = (2, 128) if quick else (10, 512)
    layers = [(3, 16, "max_pool", 3, 2, 1), (3, 32, "max_pool", 3, 2, 1), (3, 64, "no_pool", 1, 1, 1)]
    rng = np.random.default_rng(68)
    tmp = tempfile.TemporaryDirectory()
    root = tmp.name
    for d in ("images", "markers", "model", "passes"):
        os.makedirs(os.path.join(root, d))
    names = [f"im{i}" for i in range(count)]
    for name in names:
        # Smooth colour regions with noise, so that the marked patches differ between strokes.
        a = ndimage.gaussian_filter(rng.uniform(0, 1, (n, n, 3)), (4, 4, 0)) + rng.normal(0, 0.02, (n, n, 3))
        _write_mig(os.path.join(root, "images", name + ".mimg"), a.astype(np.float32))
        rows = rng.choice(np.arange(2, n - 2), 5, replace=False)
        pts = [(int(x0) + k, int(y)) for y, x0 in zip(rows, rng.integers(2, n - 102, 5)) for k in range(100)]
        with open(os.path.join(root, "markers", name + "-seeds.txt"), "w") as f:
            f.write(f"{len(pts)} {n} {n}\n" + "".join(f"{x} {y} 1 1 0\n" for x, y in pts))
    with open(os.path.join(root, "list.csv"), "w") as f:
        f.write("".join(name + ".mimg\n" for name in names))
    with open(os.path.join(root, "arch.json"), "w") as f:
        f.write(_flim_arch_text(layers, 0.001, per_marker=8))
    # The passes of learning: the same layers with every stride 1 (learning keeps full resolution).
    full = json.loads(_flim_arch_text(layers, 0.001, per_marker=8))
    for l in range(len(layers)):
        full[f"layer{l + 1}"]["pooling"]["stride"] = 1
    with open(os.path.join(root, "passes.json"), "w") as f:
        f.write(json.dumps(full))
    passes_arch = pyvek.ReadFLIMArch(os.path.join(root, "passes.json"))
    model = os.path.join(root, "model")

    def learn():
        arch = pyvek.ReadFLIMArch(os.path.join(root, "arch.json"))
        _quiet(lambda: pyvek.FLIMLearnModel(os.path.join(root, "images"), os.path.join(root, "markers"), model,
                                            arch))
        return [np.load(os.path.join(model, f"conv{l + 1}-kernels.npy")) for l in range(len(layers))]

    def passes():
        _quiet(lambda: pyvek.FLIMExtractFeatures(os.path.join(root, "images"), os.path.join(root, "list.csv"),
                                                 passes_arch, model, os.path.join(root, "passes"), None, -1))
        return [_read_mig(os.path.join(root, "passes", name + ".mimg")).shape for name in names]

    def agree(_peer, banks, shapes):
        want = [(9 * cin, nout) for cin, (_k, nout, *_r) in zip([3] + [l[1] for l in layers], layers)]
        ok = [b.shape for b in banks] == want and all(s == (n, n, layers[-1][1]) for s in shapes)
        return Agreement(ok, f"banks {[b.shape for b in banks]}, activations {shapes[0]}")

    yield Case("FLIM whole-model learning, 3 layers", f"{count} x {side((n, n))} x 3, 500 marked voxels each", learn,
               {"its layer passes alone": passes}, agree, repeats=3, release=tmp.cleanup,
               speed_only={"its layer passes alone": "the library's own layer passes inside learning: the split"})


def flim_decoders(quick):
    """The label decoders of FLIM activations (probability and mean based, two labels over 64
    bands) against the numpy and scipy model."""
    import pyvek

    n, m = (128, 16) if quick else (512, 64)
    rng = np.random.default_rng(73)
    act = np.maximum(rng.normal(0.5, 1.0, (n, n, m)), 0).astype(np.float32)
    labels = rng.integers(1, 3, m)
    tmp = tempfile.TemporaryDirectory()
    with open(os.path.join(tmp.name, "conv1-labels.txt"), "w") as f:
        f.write(f"{m}\n" + " ".join(map(str, labels)))
    # Decoding rescales the bands by their maxima, which leaves rescaled bands as they are.
    mimg = pyvek.CreateMImageFromNumPy(act / act.reshape(-1, m).max(0))
    for probability, decode, name in ((True, pyvek.ProbabilityBasedAdaptiveDecoder, "probability based"),
                                      (False, pyvek.MeanBasedAdaptiveDecoder, "mean based")):
        def vek(decode=decode):
            return decode(mimg, tmp.name, "img", 1).AsNumPy()[0]

        def model(probability=probability):
            return _decoder_model(act, labels, probability)

        yield Case(f"FLIM decoder, {name}", f"{side((n, n))} x {m} bands", vek, {"numpy + scipy model": model},
                   _relative(1e-5), repeats=3, release=tmp.cleanup if not probability else (lambda: None))
# ---- Delineation by dynamic trees from seed images, and DISF superpixels -----------------------


def _scribble_scene(shape, rng):
    """Colour balls (disks in 2-D) on a background with noise, their labels, and scribbles: each
    object's ground truth eroded well inside it and the eroded background."""
    ndim = len(shape)
    gt = np.zeros(shape, np.int32)
    grids = np.ogrid[tuple(slice(0, s) for s in shape)]
    colours = [(200, 40, 40), (40, 180, 60), (60, 60, 210), (210, 200, 60)]
    for k in range(1, 5):
        centre = [rng.uniform(0.25, 0.75) * s for s in shape]
        radius = rng.uniform(0.1, 0.18) * min(shape)
        gt[sum((g - c) ** 2 for g, c in zip(grids, centre)) <= radius ** 2] = k
    img = np.empty(shape + (3,), np.float32)
    img[...] = (120, 120, 120)
    for k in range(1, 5):
        img[gt == k] = colours[k - 1]
    img += rng.normal(0, 12, img.shape).astype(np.float32)
    st = ndimage.generate_binary_structure(ndim, 1)
    depth = max(2, min(shape) // 48)
    markers = np.zeros(shape, np.int32)
    for k in range(1, 5):
        markers[ndimage.binary_erosion(gt == k, st, iterations=depth)] = k + 1
    markers[ndimage.binary_erosion(gt == 0, st, iterations=depth)] = 1
    return np.clip(img, 0, 255), gt, markers


def _dice_per_label(labels, gt):
    out = []
    for k in range(1, int(gt.max()) + 1):
        a, b = labels == k, gt == k
        out.append(2.0 * np.count_nonzero(a & b) / max(np.count_nonzero(a) + np.count_nonzero(b), 1))
    return out


def seed_image_dynamic_trees(quick):
    """Dynamic trees from object and background seed images (scribbles) against the watershed of
    the Sobel gradient of the grey image from the same markers, and the random walker at 512^2:
    per-object Dice against the ground truth, which must be at least the peer's minus 0.01."""
    lib = library()
    from skimage.filters import sobel
    from skimage.segmentation import random_walker
    from skimage.segmentation import watershed as sk_watershed

    fn = _declare(lib, "vekDynamicTrees", ImageP, [MImageP, ImageP, ImageP])
    rng = np.random.default_rng(58)
    sizes = [(128, 128)] if quick else [(512, 512), (2048, 2048), (128, 128, 128)]
    for shape in sizes:
        img, gt, markers = _scribble_scene(shape, rng)
        M = mimage_from_array(lib, img)
        seeds_in = image_from_array(lib, np.where(markers > 1, markers - 1, 0))
        seeds_out = image_from_array(lib, (markers == 1).astype(np.int32))
        grey = img.mean(axis=-1)
        peers = {"skimage watershed(sobel)": lambda g=grey, m=markers: sk_watershed(sobel(g), m) - 1}
        if shape == (512, 512) or quick:
            peers["skimage random_walker"] = lambda g=grey, m=markers: random_walker(g, m, beta=130, mode="cg_j") - 1

        def agree(_peer, mine, theirs, gt=gt):
            a = _dice_per_label(np.asarray(mine).reshape(gt.shape), gt)
            b = _dice_per_label(np.asarray(theirs).reshape(gt.shape), gt)
            ok = all(x >= y - 0.01 for x, y in zip(a, b))
            return Agreement(ok, "Dice vek " + " ".join(f"{x:.3f}" for x in a) + "; peer " +
                             " ".join(f"{y:.3f}" for y in b))

        def release(M=M, si=seeds_in, so=seeds_out):
            lib.vekDestroyMImage(ctypes.byref(M))
            destroy_image(lib, si)
            destroy_image(lib, so)

        slow = {p: 1 for p in peers} if len(shape) == 3 or shape[0] > 1024 else {}
        yield Case("dynamic trees from seed images", f"{side(shape)} RGB, scribbles",
                   image_call(fn, shape, M, seeds_in, seeds_out), peers, agree, repeats=3,
                   peer_repeats=slow, timed_once=set(slow), release=release)


def _boundary_recall(gt, seg, tolerance=2):
    from skimage.segmentation import find_boundaries

    gtb = find_boundaries(gt, mode="inner")
    near = ndimage.binary_dilation(find_boundaries(seg, mode="inner"),
                                   np.ones((2 * tolerance + 1,) * gt.ndim, bool))
    return np.count_nonzero(gtb & near) / max(np.count_nonzero(gtb), 1)


def disf_superpixels(quick):
    """DISF (8000 grid seeds down to 500 superpixels: about 43 forests) against SLIC at 500 segments,
    on the astronaut (512^2 and 2048^2) and on a mosaic of photographs whose cells give a ground
    truth for the boundary recall (2-voxel tolerance) of both; and a 128^3 volume from 3 x 10^4 seeds
    down to 2000, for time and peak memory."""
    lib = library()
    from skimage import color, data, segmentation, transform
    from superpixel_measures import mosaic

    fn = _declare(lib, "vekDISF", ImageP, [MImageP, AdjRelP, ctypes.c_int, ctypes.c_int, ImageP])
    A2, A3 = lib.vekCircular(1.0), lib.vekSpheric(1.0)
    gt_rgb, gt = mosaic(256 if quick else 1024, 30)
    pictures = [("astronaut", None, 512), ("mosaic of 30 cells", gt_rgb, None)]
    if not quick:
        pictures.append(("astronaut", None, 2048))
    for name, picture, size in pictures:
        if picture is None:
            picture = np.round(255 * transform.resize(data.astronaut(), (size, size), order=1,
                                                      anti_aliasing=False)).astype(np.uint8)
        shape = picture.shape[:2]
        lab = color.rgb2lab(picture).astype(np.float32)
        M = mimage_from_array(lib, lab)
        truth = gt if picture is gt_rgb else None
        peers = {"skimage slic(500)": lambda p=picture: segmentation.slic(p, n_segments=500, start_label=1)}

        def agree(_peer, mine, theirs, truth=truth, shape=shape):
            mine, theirs = np.asarray(mine).reshape(shape), np.asarray(theirs).reshape(shape)
            ok = len(np.unique(mine)) == 500 and mine.min() == 1
            text = f"{len(np.unique(mine))} superpixels; the peer {len(np.unique(theirs))}"
            if truth is not None:
                text += (f"; boundary recall vek {_boundary_recall(truth, mine):.3f}, "
                         f"peer {_boundary_recall(truth, theirs):.3f}")
            return Agreement(ok, text)

        yield Case("DISF superpixels, 8000 seeds to 500", f"{side(shape)} RGB {name}",
                   image_call(fn, shape, M, A2, 8000, 500, None), peers, agree, repeats=2,
                   release=lambda M=M: lib.vekDestroyMImage(ctypes.byref(M)))
    side3 = 32 if quick else 128
    volume = scaled((side3,) * 3, np.random.default_rng(7), 3).astype(np.float32)
    V = mimage_from_array(lib, volume[..., None])
    n3, k3 = (3000, 200) if quick else (30000, 2000)

    def counted(_peer, mine, theirs):
        mine = np.asarray(mine)
        return Agreement(len(np.unique(mine)) == k3, f"{len(np.unique(mine))} supervoxels; the peer "
                         f"{len(np.unique(np.asarray(theirs)))}")

    yield Case(f"DISF supervoxels, {n3} seeds to {k3}", f"{side(volume.shape)} grey",
               image_call(fn, volume.shape, V, A3, n3, k3, None),
               {"skimage slic": lambda v=volume: segmentation.slic(v, n_segments=k3, channel_axis=None,
                                                                   start_label=1)},
               counted, repeats=1, peer_repeats={"skimage slic": 1}, timed_once={"skimage slic"},
               release=lambda: lib.vekDestroyMImage(ctypes.byref(V)))


def _loo_knn(Z, y, k):
    D = ((Z[:, None, :] - Z[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(D, np.inf)
    votes = y[np.argsort(D, axis=1, kind="stable")[:, :k]]
    return float(np.mean([np.bincount(v).argmax() == t for v, t in zip(votes, y)]))


def large_margin(quick):
    """Large-margin component analysis (vekLMCompAnalysis) on the standardised digits, 64 features to
    16, three targets, 50 iterations, against scikit-learn's NeighborhoodComponentsAnalysis with the
    same output size and iteration budget (another loss; the cost reference). The check: the
    leave-one-out 3-NN accuracy in the learned space is within 0.02 of the peer's or above it."""
    from sklearn.datasets import load_digits
    from sklearn.neighbors import NeighborhoodComponentsAnalysis
    from sklearn.preprocessing import StandardScaler

    lib = ctypes.CDLL(library()._name)
    f = lib.vekLMCompAnalysis
    f.restype = ctypes.c_void_p
    f.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p] + [ctypes.c_int] * 4 + \
        [ctypes.c_double, ctypes.c_int, ctypes.c_bool]
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    Xd, yd = load_digits(return_X_y=True)
    n = 400 if quick else len(yd)
    X = np.ascontiguousarray(StandardScaler().fit_transform(Xd[:n]))
    y = np.ascontiguousarray(yd[:n].astype(np.int32))
    d, d_out, iters = X.shape[1], 16, 10 if quick else 50

    def vek():
        ptr = f(X.ctypes.data, y.ctypes.data, None, n, d, d_out, 3, 1e-3, iters, False)
        L = np.ctypeslib.as_array((ctypes.c_double * (d_out * d)).from_address(ptr)).copy().reshape(d_out, d)
        libc.free(ptr)
        return X @ L.T

    def peer():
        nca = NeighborhoodComponentsAnalysis(n_components=d_out, max_iter=iters, random_state=0)
        return nca.fit(X, y).transform(X)

    def agree(_peer, mine, theirs):
        a, b = _loo_knn(mine, y, 3), _loo_knn(theirs, y, 3)
        return Agreement(a >= b - 0.02, f"leave-one-out 3-NN accuracy {a:.4f} (peer {b:.4f})")

    yield Case("Large-margin component analysis, 50 iterations", f"{n} x {d} -> {d_out}, K 3", vek,
               {f"NeighborhoodComponentsAnalysis(n_components={d_out}, max_iter={iters})": peer}, agree, repeats=1)


# ---- brain MRI ---------------------------------------------------------------------------------


def _msp_peer(volume):
    """The same three-stage search in NumPy: the same linear rescaling and face-neighbour gradient, the
    same candidates, each scored over every edge voxel at once; returns (normal, centre x)."""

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

    def edges(vol, perc):
        # The mean absolute difference to the six face neighbours inside the volume, rounded.
        vol = vol.astype(np.float32)
        grad = np.zeros(vol.shape, np.float32)
        for axis in range(3):
            d = np.abs(np.diff(vol, axis=axis))
            lo, hi = [slice(None)] * 3, [slice(None)] * 3
            lo[axis], hi[axis] = slice(0, -1), slice(1, None)
            grad[tuple(lo)] += d
            grad[tuple(hi)] += d
        grad = np.floor(grad / np.float32(6) + np.float32(0.5)).astype(np.int64)
        acc = np.cumsum((np.bincount(grad.ravel()) / grad.size).astype(np.float32))
        thr = max(1, int(np.argmax(acc > perc)))
        return grad >= thr

    def find(vol, perc, step, ranges):
        e = edges(vol, perc)
        zs, ys, xs = vol.shape
        z, y, x = np.nonzero(e)
        p = np.stack([x, y, z], 1).astype(np.float32)
        tol, cx, cy, cz = xs / 6.0, xs // 2, ys // 2, zs // 2
        best, best_count = None, 0
        axes = [np.arange(int(lo), int(np.floor(hi)) + 1, step) for lo, hi in ranges]
        for x1 in axes[0]:
            for x2 in axes[1]:
                for x3 in axes[2]:
                    P1 = np.array([x1, 0, 0], np.float32)
                    n = np.cross(np.array([x2, ys - 1, 0], np.float32) - P1, np.array([x3, 0, zs - 1], np.float32) - P1)
                    n = n / np.linalg.norm(n)
                    d = -n @ P1
                    if abs(cx - (-(n[1] * cy + n[2] * cz + d) / n[0])) > tol:
                        continue
                    dist = p @ n + d
                    m = p - 2 * dist[:, None] * n
                    m = np.where(m >= 0, np.floor(m + 0.5), np.ceil(m - 0.5)).astype(np.int64)
                    ok = (np.abs(dist) >= 1) & (m >= 0).all(1) & (m[:, 0] < xs) & (m[:, 1] < ys) & (m[:, 2] < zs)
                    count = np.count_nonzero(e[m[ok, 2], m[ok, 1], m[ok, 0]])
                    if count > best_count:
                        best, best_count = (n, d), count
        return best

    zs, ys, xs = volume.shape
    plane = None
    for scale, perc, step in ((0.25, 0.92, 2), (0.5, 0.95, 1), (1.0, 0.95, 1)):
        vol = volume if scale == 1 else rescale(volume.astype(np.float32), scale)
        if plane is None:
            s = int(xs * scale)
            ranges = [(0, s - 1)] * 3
        else:
            n, d = plane
            d = d * 2  # the point of the plane scaled by 2: the bias doubles
            xat = lambda yy, zz: -(n[1] * yy + n[2] * zz + d) / n[0]  # noqa: E731
            b = int((2 if scale == 0.5 else 1) * 2)
            ranges = [(xat(0, 0) - b, xat(0, 0) + b), (xat(int(ys * scale) - 1, 0) - b, xat(int(ys * scale) - 1, 0) + b),
                      (xat(0, int(zs * scale) - 1) - b, xat(0, int(zs * scale) - 1) + b)]
        plane = find(vol, perc, step, ranges)
    n, d = plane
    return n, -(n[1] * ys / 2 + n[2] * zs / 2 + d) / n[0]


def msp_alignment(quick):
    """`vekAlignBrainByMSP` (the three-stage plane search and the resampling) against the same search
    with a vectorised NumPy scorer of the same candidates; agreement: normals within 2 degrees and
    centres within 1.5 voxels."""
    lib = library()
    _declare(lib, "vekCreatePlane", ctypes.c_void_p, [])
    fn = _declare(lib, "vekAlignBrainByMSP", ImageP, [ImageP, ctypes.POINTER(ctypes.c_void_p)])
    destroy_plane = _declare(lib, "vekDestroyPlane", None, [ctypes.POINTER(ctypes.c_void_p)])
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

    lib = library()
    fn = _declare(lib, "vekN4BiasFieldCorrection", ImageP, [ImageP, ImageP, ctypes.c_int, ctypes.c_void_p])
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
               image_call(fn, biased.shape, img, None, 4, None),
               {"the program alone": program_alone, "SimpleITK N4 in process": in_process}, agree, repeats=1,
               peer_repeats={"the program alone": 1, "SimpleITK N4 in process": 1}, release=release)


def mean_asymmetry(quick):
    """`vekMeanBrainAsymMap` of a set of NIfTI volumes against nibabel and NumPy: each volume read, its
    mirror difference added to a float32 mean divided by the count, the mean rounded half up."""
    import nibabel as nib

    lib = library()
    count, shape = (5, (91, 109, 91)) if quick else (20, (182, 218, 182))
    _declare(lib, "vekLoadFileSetFromDirBySuffix", ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int])
    _declare(lib, "vekDestroyFileSet", None, [ctypes.POINTER(ctypes.c_void_p)])
    fn = _declare(lib, "vekMeanBrainAsymMap", ImageP, [ctypes.c_void_p, ctypes.c_bool])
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
        mean = np.zeros(shape, np.float32)
        for p in paths:
            v = np.asarray(nib.load(p).dataobj, dtype=np.int32)
            mean += np.abs(v - v[::-1]).astype(np.float32) / np.float32(count)
        return np.floor(mean + 0.5).astype(np.int32).transpose(2, 1, 0)

    def release():
        lib.vekDestroyFileSet(ctypes.byref(fset))
        scratch.cleanup()

    yield Case(f"mean asymmetry map of {count} NIfTI volumes", f"{side(shape)} int16",
               image_call(fn, shape[::-1], fset, False), {"nibabel + NumPy": peer}, equal, repeats=3, release=release)


def _float_rows(ptr, count):
    return np.ctypeslib.as_array(ctypes.cast(ptr, ctypes.POINTER(ctypes.c_float)), shape=(count,)).copy()


def supervoxel_histogram_datasets(quick):
    """`vekExtractSupervoxelHistRegErrorsFeats` (training error maps read in parallel, one per worker,
    the per-label histograms of each volume at once) against nibabel and NumPy: each file read, its
    values clamped to 4095 and counted per supervoxel with one bincount. 64 bins, supervoxels in
    blocks. Writing the data sets (one archive per supervoxel) is a row of its own, against np.savez
    of the same matrices."""
    import nibabel as nib

    lib = library()
    count, shape, block = (8, (91, 109, 91), 7) if quick else (30, (182, 218, 182), 14)
    nbins = 64
    _declare(lib, "vekLoadFileSetFromDirBySuffix", ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int])
    _declare(lib, "vekDestroyFileSet", None, [ctypes.POINTER(ctypes.c_void_p)])
    fn = _declare(lib, "vekExtractSupervoxelHistRegErrorsFeats", ctypes.POINTER(ctypes.c_void_p),
                  [ImageP, ImageP, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)])
    destroy = _declare(lib, "vekDestroyDataSetArray", None,
                       [ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)), ctypes.c_int, ctypes.c_bool])
    write = _declare(lib, "vekWriteSupervoxelDataSets", None,
                     [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.c_char_p])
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
    lib = library()
    fn = _declare(lib, "vekComputeLinearAttenuationWeightsByEDT", ctypes.c_void_p, [ImageP, ctypes.c_float])
    destroy_f = _declare(lib, "vekDestroyFImage", None, [ctypes.POINTER(ctypes.c_void_p)])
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
    lib = library()
    shape = (91, 109, 91) if quick else (182, 218, 182)
    _declare(lib, "vekCreateDblArray", ctypes.c_void_p, [ctypes.c_long])
    _declare(lib, "vekCreateIntArray", ctypes.c_void_p, [ctypes.c_long])
    _declare(lib, "vekDestroyDblArray", None, [ctypes.POINTER(ctypes.c_void_p)])
    _declare(lib, "vekDestroyIntArray", None, [ctypes.POINTER(ctypes.c_void_p)])
    fn = _declare(lib, "vekISFOnRegErrors", ImageP, [ImageP, ImageP, ImageP, ImageP] + [ctypes.c_void_p] * 5)
    single = _declare(lib, "_vekISFOnRegErrorsSingleObject", ImageP,
                      [ImageP, MImageP, ImageP, ctypes.c_int] + [ctypes.c_float] * 4)
    template_m = _declare(lib, "vekBuildImageTemplateMImage", MImageP, [ImageP, ImageP])
    _declare(lib, "vekExtractObject", ImageP, [ImageP, ctypes.c_int])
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
                with _quiet_stdout():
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


def tsne_table(quick):
    """Exact t-SNE over a precomputed distance table (vekTSNE: dense single-precision matrices, the
    products by SGEMM) against scikit-learn's exact TSNE on the same table with a random start, both
    for the same number of iterations. The check: trustworthiness (5 neighbours) of the library's
    embedding within 0.03 of the peer's or above it."""
    from sklearn.manifold import TSNE, trustworthiness

    lib = ctypes.CDLL(library()._name)  # a handle of its own: the signatures below are this row's
    TableP = ctypes.c_void_p
    lib.vekCreateDistanceTable.restype, lib.vekCreateDistanceTable.argtypes = TableP, [ctypes.c_int] * 2
    lib.vekDestroyDistanceTable.restype, lib.vekDestroyDistanceTable.argtypes = None, [ctypes.POINTER(ctypes.c_void_p)]
    lib.vekTSNE.restype = ctypes.c_void_p
    lib.vekTSNE.argtypes = [TableP, ctypes.c_int, ctypes.c_int, ctypes.c_double]
    lib.vekDestroyMatrix.restype, lib.vekDestroyMatrix.argtypes = None, [ctypes.POINTER(ctypes.c_void_p)]
    n, iters = (200, 250) if quick else (1000, 1000)
    rng = np.random.default_rng(3)
    centres = rng.normal(size=(10, 20)) * 4
    X = centres[rng.integers(0, 10, n)] + rng.normal(size=(n, 20))
    D = np.sqrt(((X[:, None, :] - X[None, :, :]) ** 2).sum(-1)).astype(np.float32)
    t = lib.vekCreateDistanceTable(n, n)
    rows_p = ctypes.cast(t, ctypes.POINTER(ctypes.POINTER(ctypes.POINTER(ctypes.c_float))))[0]
    for i in range(n):
        ctypes.memmove(rows_p[i], D[i].ctypes.data, 4 * n)

    def vek():
        with _quiet_stdout():
            M = lib.vekTSNE(t, 2, iters, 30.0)
        # vekMatrix: nrows, ncols (ints), n (long), then val.
        val = ctypes.cast(M + 16, ctypes.POINTER(ctypes.POINTER(ctypes.c_float)))[0]
        Y = np.ctypeslib.as_array(val, (n * 2,)).copy().reshape(n, 2)
        holder = ctypes.c_void_p(M)
        lib.vekDestroyMatrix(ctypes.byref(holder))
        return Y

    def peer():
        return TSNE(metric="precomputed", method="exact", init="random", max_iter=iters,
                    random_state=0).fit_transform(D.astype(np.float64))

    def agree(_peer, mine, theirs):
        a, b = trustworthiness(X, mine, n_neighbors=5), trustworthiness(X, theirs, n_neighbors=5)
        return Agreement(a >= b - 0.03, f"trustworthiness {a:.4f} (peer {b:.4f})")

    def release():
        holder = ctypes.c_void_p(t)
        lib.vekDestroyDistanceTable(ctypes.byref(holder))

    yield Case(f"exact t-SNE over a distance table, {iters} iterations", f"{n} x {n} float32", vek,
               {"TSNE(metric='precomputed', method='exact', init='random')": peer}, agree, repeats=1,
               release=release)


ROWS = {
    "watershed": watershed,
    "diff-watershed": diff_watershed,
    "edt": distance,
    "labelling": labelling,
    "reconstruction": reconstruction,
    "max-tree": max_tree,
    "dilation": dilation,
    "image-io": image_io,
    "numpy-bridge": numpy_bridge,
    "dataset-bridge": dataset_bridge,
    "dynamic-trees": dynamic_trees,
    "quick-sort": quick_sort,
    "resampling": resampling,
    "geometric": geometric,
}
EXTRA = {"otsu": otsu, "dilation-threads": dilation_threads, "integral-image": integral_image,
         "superpixels": superpixels, "distance-tables": distance_tables, "dataset-archive": dataset_archive,
         "dataset-plans": dataset_plans, "dataset-scores": dataset_scores, "dataset-ambiguity": dataset_ambiguity,
         "dataset-subsets": dataset_subsets, "dataset-images": dataset_images,
         "dataset-normalisation": dataset_normalisation, "dataset-projections": dataset_projections,
         "dataset-kmeans": dataset_kmeans, "kmeans-family": kmeans_family,
         "flim-marker-kmeans": flim_marker_kmeans, "flim-learning": flim_learning,
         "conv-forward": conv_forward, "convnet": convnet, "conv-backward": conv_backward,
         "fully-connected": fully_connected, "tensor-product": tensor_product, "max-pooling": max_pooling,
         "linear-filter": linear_filters, "median-filter": median_filters, "sobel": sobel, "bilateral": bilateral,
         "fft": fourier, "matrix-filter": matrix_filter,
         "surface-distance": surface_distance, "overlap-information": overlap_information,
         "border-image": border_image, "region-scores": region_scores, "imed": image_euclidean_distance,
         "multiband-convolution": multiband_convolution, "multiband-max-pooling": multiband_max_pooling,
         "local-binary-patterns": local_binary_patterns, "oblique-reslice": oblique_reslice,
         "axis-reslice": axis_reslice, "plane-projection": plane_projection, "igraph-watershed": igraph_watershed,
         "igraph-max-tree": igraph_max_tree, "igraph-mst": igraph_mst,
         "dynamic-forest": dynamic_forest, "supervised-opf": supervised_opf, "spanning-tree": spanning_tree,
         "cross-validation": cross_validation, "graph-file": graph_file,
         "nearest-pair-training": nearest_pair_training, "region-graph": region_graph,
         "region-hierarchy": region_hierarchy, "contour-paths": contour_paths, "knn-graph": knn_graph,
         "unsupervised-opf": unsupervised_opf, "knn-graph-1d": knn_graph_1d, "one-class-opf": one_class_opf,
         "optimum-path": optimum_path, "component-labelling": component_labelling, "fill-contour": fill_contour,
         "farthest-path": farthest_path, "iterated-watersheds": iterated_watersheds,
         "idt-superpixels": idt_superpixels, "watershed-variants": watershed_variants, "vector-field": vector_field,
         "region-absorption": region_absorption, "tensor-scale": tensor_scale, "saliency-priors": saliency_priors,
         "itself-integration": itself_integration, "itself-graph": itself_graph, "sess": sess,
         "scribble-prior": scribble_prior, "svm": svm_train_classify, "kernelize-dataset": kernelize_dataset,
         "svm-file": svm_file, "drawing": drawing, "descriptors": descriptors, "msskel-2d": msskel_2d,
         "contour-labelling": contour_labelling, "graph-cut": graph_cut, "grabcut": grabcut,
         "supervoxel-features": supervoxel_features,
         "knn-graph-file": knn_graph_file, "divide-and-conquer": divide_and_conquer, "c-groups-1d": c_groups_1d,
         "feature-weighting": feature_weighting, "seed-dynamic-trees": seed_image_dynamic_trees,
         "disf": disf_superpixels, "flim-extraction": flim_extraction, "flim-volume-layer": flim_volume_layer,
         "flim-decoders": flim_decoders, "risf": risf_superpixels, "msp-alignment": msp_alignment,
         "n4-correction": n4_correction, "mean-asymmetry": mean_asymmetry, "generic-knn": generic_knn,
         "supervoxel-histogram-datasets": supervoxel_histogram_datasets, "attenuation-weights": attenuation_weights,
         "isf-on-reg-errors": isf_on_reg_errors,
         "logistic-regression": logistic_regression, "image-classifier": image_classifier,
         "lenet-epoch": lenet_epoch, "lenet-inference": lenet_inference, "large-margin": large_margin,
         "tsne-table": tsne_table, "tsne-barnes-hut": tsne_barnes_hut, "tsne-exact": tsne_exact,
         "tsne-neighbours": tsne_neighbours}
