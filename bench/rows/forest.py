"""Rows of the forest subsystem: the watersheds and the differential watershed, the Euclidean
distance transform, labelling, reconstructions, component trees and area openings, dilation (and
its thread rule under load), Otsu's threshold, the integral image, region graphs and hierarchies,
farthest-path seeds, skeletons and contour labels.

A row is a generator `row(quick)` that yields a `Case` per input size (`quick` asks for smoke
sizes). It makes a handle of its own with `library(...)` and declares there every library function
it calls; it is listed by name in ROWS (the suite's default run, placed in rows/__init__.py's
ORDER) or EXTRA (run only when named with --rows) at the end of the module."""
import ctypes
import sys

import numpy as np
from scipy import ndimage
from vek_ctypes import (BENCH_SIGNATURES, SIGNATURES, ImageP, array_from_image, destroy_image, image_from_array,
                        int_set, labeled_set)

from .agreement import Agreement, equal, optimal_path_values, same_partition, watershed_agreement
from .common import Case, cached, image_call, library, owned_image_call, quiet_stdout, side, untimed_copy
from .inputs import blobs, disc, grid_markers, natural_rgb, relief, scaled, slic_labels

# The skeleton and contour functions, their float image returned as an address.
SKELETONS = {
    "vekMSSkel2D": (ctypes.c_void_p, [ImageP, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]),
    "vekDestroyFImage": (None, [ctypes.POINTER(ctypes.c_void_p)]),
    "vekLabelContPixel": (ImageP, [ImageP]),
}


def watershed(quick):
    lib = library(SIGNATURES)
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

        yield Case("seeded watershed", side(shape), image_call(lib, lib.vekWatershed, shape, img, None, S, None), peers,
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
    lib = library(SIGNATURES)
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
    lib = library(SIGNATURES, BENCH_SIGNATURES)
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
                   image_call(lib, lib.vekEuclDistTrans, shape, img, None, 1, None, None, None), peers, agree,
                   repeats=5 if len(shape) == 2 else 3, timed_once={"scipy.ndimage.distance_transform_edt"},
                   release=lambda img=img: destroy_image(lib, img))


def labelling(quick):
    lib = library(SIGNATURES, BENCH_SIGNATURES)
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

        yield Case("connected components", side(shape), owned_image_call(lib, lib.vekFastLabelComp, shape, img, None),
                   peers, agree, repeats=5 if len(shape) == 2 else 3, timed_once={"scipy.ndimage.label"},
                   release=lambda img=img: destroy_image(lib, img))


def reconstruction(quick):
    lib = library(SIGNATURES, BENCH_SIGNATURES)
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
    yield Case("reconstruction by dilation", side(shape), image_call(lib, lib.vekInferiorRec, shape, img, down, None),
               {"skimage.morphology.reconstruction": lambda: sk_reconstruction(
                   below, relief_, method="dilation", footprint=cross).astype(np.int32)}, equal, repeats=3,
               timed_once={"skimage.morphology.reconstruction"})
    yield Case("reconstruction by erosion", side(shape), image_call(lib, lib.vekSuperiorRec, shape, img, up, None),
               {"skimage.morphology.reconstruction": lambda: sk_reconstruction(
                   above, relief_, method="erosion", footprint=cross).astype(np.int32)}, equal, repeats=3,
               timed_once={"skimage.morphology.reconstruction"})

    def release():
        for im in (img, up, down, bimg):
            destroy_image(lib, im)

    yield Case(f"fill holes ({100 * binary.mean():.0f}% object)", side(shape),
               image_call(lib, lib.vekCloseBasins, shape, bimg, None, None),
               {"scipy.ndimage.binary_fill_holes": lambda: ndimage.binary_fill_holes(
                   binary, structure=cross).astype(np.int32)}, equal, repeats=5, release=release)


def max_tree(quick):
    lib = library(SIGNATURES)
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
        yield Case(f"area opening {area} ({kind})", side(shape),
                   image_call(lib, lib.vekAreaOpen, shape, img, area, None),
                   {"skimage.morphology.area_opening": lambda arr=arr: area_opening(
                       arr, area_threshold=area + 1, connectivity=1)}, equal,
                   release=lambda img=img: destroy_image(lib, img), **slow)


def dilation(quick):
    lib = library(SIGNATURES, BENCH_SIGNATURES)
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

    yield Case("grey dilation, disc r=5", side(shape), owned_image_call(lib, lib.vekDilate, shape, img, A, None), {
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
    lib = library(SIGNATURES, BENCH_SIGNATURES)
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
                        call = image_call(lib, lib.vekDilate, (n, n), img, A, None)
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


def otsu(quick):
    lib = library(SIGNATURES, BENCH_SIGNATURES)
    from skimage.filters import threshold_otsu

    n = 256 if quick else 2048
    rng = np.random.default_rng(2024)
    values = np.where(rng.random(n * n) < 0.6, rng.normal(18000, 3000, n * n), rng.normal(42000, 5000, n * n))
    img16 = np.clip(values, 0, 65535).astype(np.int32).reshape(n, n)
    img = image_from_array(lib, img16)

    # Otsu's criterion on the exact histogram: the between-class variance (times the voxel count) of
    # the split into values <= t and > t, for every integer t.
    counts = np.bincount(img16.ravel()).astype(np.float64)
    below = np.cumsum(counts)
    below_sum = np.cumsum(counts * np.arange(counts.size))
    with np.errstate(divide="ignore", invalid="ignore"):
        between = (below_sum[-1] * below / below[-1] - below_sum) ** 2 / (below * (below[-1] - below))
    best = np.nanmax(between)

    def agree(_peer, mine, theirs):
        # The library's threshold must maximise the criterion exactly. skimage spreads the value
        # range over its 65536 bins, whose centres are not integers, so its threshold is a bin
        # centre near the maximiser: it passes when its split reaches the largest variance to 1e-7.
        ours = between[int(mine)] / best
        peers = between[int(np.floor(theirs))] / best
        return Agreement(ours == 1.0 and peers >= 1 - 1e-7,
                         f"{mine} (the maximiser of the exact criterion: {ours:.9f} of the largest) and "
                         f"{theirs:.1f} ({peers:.9f})")

    yield Case("Otsu's threshold, 16-bit", side((n, n)), lambda: lib.vekOtsu(img),
               {"skimage.filters.threshold_otsu": lambda: threshold_otsu(img16, nbins=65536)}, agree,
               release=lambda: destroy_image(lib, img))


def integral_image(quick):
    lib = library(SIGNATURES, {"vekIntegralImage": (ctypes.c_void_p, [ImageP]),
                               "vekDestroyFImage": (None, [ctypes.POINTER(ctypes.c_void_p)])})
    import cv2

    n = 512 if quick else 4096
    arr = np.random.default_rng(3).integers(0, 256, (n, n)).astype(np.int32)
    img = image_from_array(lib, arr)
    grey = arr.astype(np.uint8)

    def taken(_round, out):
        out = ctypes.c_void_p(out)
        first = ctypes.cast(out, ctypes.POINTER(ctypes.POINTER(ctypes.c_float))).contents  # the values
        values = np.ctypeslib.as_array(first, shape=(arr.size,)).reshape(arr.shape).copy()
        lib.vekDestroyFImage(ctypes.byref(out))
        return values

    def agree(_peer, mine, theirs):
        # The library's float image holds each exact sum rounded once (half an ulp of float32); the
        # peer's double sums are exact.
        exact = np.cumsum(np.cumsum(arr.astype(np.float64), 0), 1)
        mine_err = np.max(np.abs(mine - exact) / np.maximum(exact, 1))
        theirs_err = np.max(np.abs(theirs[1:, 1:] - exact))
        ok = mine_err <= 2.0 ** -24 and theirs_err == 0
        return Agreement(bool(ok), f"library within {mine_err:.1e} of the exact sums, peer off by {theirs_err:g}")

    yield Case("integral image, 8-bit", side((n, n)), lambda: lib.vekIntegralImage(img),
               {"cv2.integral, 64-bit sums": lambda: cv2.integral(grey, sdepth=cv2.CV_64F)}, agree,
               after_vek=taken, release=lambda: destroy_image(lib, img))


def farthest_path(quick):
    """Farthest-path seeds: each new seed is the voxel whose least sum of intensity steps to the
    seeds before it is greatest. The library keeps one forest and updates it from each new seed; the
    peer runs SciPy's Dijkstra from each new seed and keeps the minimum of the maps. Distinct values
    make every step weigh at least 1 (SciPy takes a missing entry for a missing edge)."""
    from scipy import sparse
    from scipy.sparse.csgraph import dijkstra

    class IntArray(ctypes.Structure):
        _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(ctypes.c_int))]

    lib = library(SIGNATURES, {
        "vekGridSamplingByMaxPathValues": (ctypes.POINTER(IntArray), [ImageP, ImageP, ctypes.c_long]),
        "vekDestroyIntArray": (None, [ctypes.POINTER(ctypes.POINTER(IntArray))])})
    sample, destroy = lib.vekGridSamplingByMaxPathValues, lib.vekDestroyIntArray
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
        with quiet_stdout():  # the sampler prints its name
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


def _region_library():
    """Region graphs and hierarchies on a handle with region_ctypes' record mirrors: the module, the
    handle and the records made through it."""
    import region_ctypes

    lib = library(region_ctypes.SIGNATURES)
    return region_ctypes, lib, region_ctypes.Records(lib)


def _slic_regions(side_, n):
    labels = slic_labels(side_, n, 61, "slic-sequential", sequential=True)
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

    lib = library(SIGNATURES, SKELETONS)
    rng = np.random.default_rng(31)
    for n in [256] if quick else [1024, 2048]:
        b = blobs((n, n), n / 64, 0.45, rng)
        img = image_from_array(lib, b)

        def mine(img=img):
            return lib.vekMSSkel2D(img, None, 0, None, None)

        def copy_out(_r, out, n=n):
            values = _fimage_values(out, n * n).reshape(n, n)
            lib.vekDestroyFImage(ctypes.byref(ctypes.c_void_p(out)))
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

    lib = library(SIGNATURES, SKELETONS)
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

    yield Case("contour labelling, LabelContPixel", side((n, n)), lambda: lib.vekLabelContPixel(img),
               {"cv2.findContours": peer}, agree, repeats=3, after_vek=untimed_copy(lib, (n, n)),
               release=lambda: destroy_image(lib, img))


def shared_member(quick):
    """The module's assignment of a member that its record only refers to, a forest's image, at two
    counts: the member keeps the image it holds and lets go of the one before it, so that the time
    per assignment is the same at either count (a member that kept every value it was given would
    take longer per assignment the more it had been given). The peer assigns the same images to an
    attribute of a plain Python object."""
    import pyvek

    frames = [pyvek.CreateImageFromNumPy(np.full((64, 64), k, np.int32), False) for k in range(2)]
    forest = pyvek.CreateImageForest(frames[0], pyvek.Circular(1.0))

    class Holder:
        img = None

    holder = Holder()
    for n in (10**3, 8 * 10**3) if quick else (10**5, 8 * 10**5):

        def assign(n=n):
            for k in range(n):
                forest.img = frames[k & 1]
            return forest.img.AsNumPy()

        def attribute(n=n):
            for k in range(n):
                holder.img = frames[k & 1]
            return holder.img.AsNumPy()

        yield Case("Shared member assignment, ImageForest.img", f"{n:.0e} assignments".replace("e+0", "e"), assign,
                   {"a Python attribute": attribute}, equal, repeats=5)


ROWS = {"watershed": watershed, "diff-watershed": diff_watershed, "edt": distance, "labelling": labelling,
        "reconstruction": reconstruction, "max-tree": max_tree, "dilation": dilation}
EXTRA = {"otsu": otsu, "dilation-threads": dilation_threads, "integral-image": integral_image,
         "region-graph": region_graph, "region-hierarchy": region_hierarchy, "farthest-path": farthest_path,
         "msskel-2d": msskel_2d, "contour-labelling": contour_labelling, "shared-member": shared_member}
