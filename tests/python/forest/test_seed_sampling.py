"""Seed samplers: the grid vote loop, its radius estimate, proportional sampling of components,
patch centres and boxes, the farthest-path, hybrid and saliency samplers; against pure-Python and
NumPy models, SciPy's Dijkstra and k-d tree, and scikit-image."""
import ctypes
import heapq
import math

import numpy as np
import pytest
from scipy import ndimage, sparse
from scipy.sparse.csgraph import dijkstra
from scipy.spatial import cKDTree
from skimage import data as skdata
from skimage.measure import label as sk_label

import pyvek
from conftest import released
from module_arrays import fields
from vek_ctypes import AdjRelP, ImageP, LabeledSetP, SetP, bind, image_from_array, array_from_image


def view(pointer, n):
    return np.frombuffer((ctypes.c_int * n).from_address(int(pointer)), dtype=np.int32)


def module_image(values):
    """A module image holding a 2-D (y, x) or 3-D (z, y, x) array."""
    values = np.asarray(values)
    zs, ys, xs = (1,) + values.shape if values.ndim == 2 else values.shape
    img = pyvek.CreateImage(xs, ys, zs)
    view(img.val, img.n)[:] = values.ravel()
    return img


def ints(arr):
    return arr.AsNumPy().tolist() if arr is not None else []


def blobs(shape, sigma, keep, seed):
    rng = np.random.default_rng(seed)
    x = ndimage.gaussian_filter(rng.random(shape), sigma)
    return (x > np.quantile(x, 1 - keep)).astype(np.int32)


# ---- ctypes for the functions that only native programs call --------------------------------

class IntArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(ctypes.c_int))]


class GQueue(ctypes.Structure):
    _fields_ = [
        ("first", ctypes.c_void_p), ("last", ctypes.c_void_p), ("nbuckets", ctypes.c_int),
        ("minvalue", ctypes.c_int), ("maxvalue", ctypes.c_int), ("tiebreak", ctypes.c_char),
        ("removal_policy", ctypes.c_char), ("elem", ctypes.c_void_p), ("nelems", ctypes.c_int),
        ("value", ctypes.c_void_p), ("value_data", ctypes.c_void_p), ("value_function", ctypes.c_void_p),
    ]


IntArrayP = ctypes.POINTER(IntArray)
GQueueP = ctypes.POINTER(GQueue)

SIGNATURES = {
    "vekCreateImage": (ImageP, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekCircular": (AdjRelP, [ctypes.c_float]),
    "vekSpheric": (AdjRelP, [ctypes.c_float]),
    "vekDestroySet": (None, [ctypes.POINTER(SetP)]),
    "vekInsertLabeledSet": (None, [ctypes.POINTER(LabeledSetP), ctypes.c_int, ctypes.c_int]),
    "vekDestroyLabeledSet": (None, [ctypes.POINTER(LabeledSetP)]),
    "vekDestroyIntArray": (None, [ctypes.POINTER(IntArrayP)]),
    "vekRandomSeed": (None, [ctypes.c_uint]),
    "vekGridSamplingOnMask": (IntArrayP, [ImageP, ctypes.c_float, ctypes.c_int, ctypes.c_long]),
    "vekEstimateGridOnMaskSamplingRadius": (ctypes.c_float, [ImageP, ctypes.c_int, ctypes.c_int]),
    "_vekFindBestAdjRelForGridSampling": (AdjRelP, [ctypes.c_bool, ctypes.c_float]),
    "vekMultiLabelGridSamplingOnMaskByArea": (SetP, [ImageP, ImageP, ctypes.c_int]),
    "vekGridSamplingByMaxPathValues": (IntArrayP, [ImageP, ImageP, ctypes.c_long]),
    "_vekPerformDVEKForGridSampling": (None, [ImageP, LabeledSetP, AdjRelP, GQueueP, ImageP, ImageP, GQueueP]),
    "vekCreateGQueue": (GQueueP, [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]),
    "vekInsertGQueue": (None, [ctypes.POINTER(GQueueP), ctypes.c_int]),
    "vekRemoveGQueue": (ctypes.c_int, [GQueueP]),
    "vekDestroyGQueue": (None, [ctypes.POINTER(GQueueP)]),
    "vekHybridGridSamplingOnMask": (IntArrayP, [ImageP, ImageP, ctypes.c_int]),
    "vekHybridGridSamplingOnMaskISFCostFunction": (IntArrayP, [ImageP, ImageP, ctypes.c_int]),
    "vekObjSalMapSamplByHighestValue": (SetP, [ImageP, ImageP, ctypes.c_int, ctypes.c_float]),
    "vekSamplingByOSMOX": (ImageP, [ImageP, ImageP, ctypes.c_int, ctypes.c_float, ctypes.c_float]),
}


@pytest.fixture(scope="module")
def vek(libvek_path):
    # A handle of its own: ctypes keeps one declaration per function and handle, and other tests
    # declare some of these functions with their own record mirrors.
    return bind(ctypes.CDLL(libvek_path), SIGNATURES)


class Native:
    """Native records made through ctypes, released at the end of a test."""

    def __init__(self, lib):
        self.lib = lib
        self.images = []

    def image(self, arr):
        img = image_from_array(self.lib, arr)
        self.images.append(img)
        return img

    def take(self, arr):
        """The values of a returned int array, which is released."""
        out = [arr.contents.val[i] for i in range(arr.contents.n)]
        self.lib.vekDestroyIntArray(ctypes.byref(arr))
        return out

    def take_set(self, S):
        out = []
        node = S
        while node:
            out.append(node.contents.elem)
            node = node.contents.next
        self.lib.vekDestroySet(ctypes.byref(S))
        return out

    def close(self):
        for img in self.images:
            self.lib.vekDestroyImage(ctypes.byref(img))


native = released(Native, "vek")


# ---- The grid vote loop ---------------------------------------------------------------------

def displacements(A):
    return [A[i] for i in range(A.n)]


def walking_relation(is3d, radius):
    """The sampler's relation written from its description: the first circle (sphere) of radius
    radius + 0.1 c whose boundary under the 8- (26-) neighbourhood lies at least radius away."""
    unit = [(dx, dy, dz) for dz in ((-1, 0, 1) if is3d else (0,)) for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
    c = 0
    while True:
        r = np.float32(radius) + np.float32(0.1) * np.float32(c)
        R = displacements(pyvek.Spheric(float(r)) if is3d else pyvek.Circular(float(r)))
        inside = set(R)
        lengths = [np.float32(math.sqrt(dx * dx + dy * dy + dz * dz)) for (dx, dy, dz) in R
                   if any((dx + ux, dy + uy, dz + uz) not in inside for (ux, uy, uz) in unit)]
        if min(lengths, default=np.float32(np.finfo(np.float32).max)) >= np.float32(radius):
            return R
        c += 1


def vote_model(mask, radius, start):
    """The grid samples of a (y, x) or (z, y, x) mask: a maximum-first queue over votes whose ties
    leave in the order the voxels reached their vote."""
    shape = (1,) + mask.shape if mask.ndim == 2 else mask.shape
    zs, ys, xs = shape
    flat = mask.ravel()
    R = walking_relation(mask.ndim == 3, radius)
    dist = [np.float32(math.sqrt(np.float32(dx * dx + dy * dy + dz * dz))) for (dx, dy, dz) in R]
    radius = np.float32(radius)
    V = np.zeros(flat.size, np.int64)
    K = np.zeros(flat.size, np.int64)
    stamp = {}  # waiting voxel -> its entry's tie stamp
    heap, clock = [], 0

    def insert(q):
        nonlocal clock
        clock += 1
        stamp[q] = clock
        heapq.heappush(heap, (-V[q], clock, q))

    V[start] = 1
    insert(start)
    out, a = [], 1
    while True:
        while heap and stamp.get(heap[0][2]) != heap[0][1]:
            heapq.heappop(heap)
        if not heap:
            return out
        _, _, p = heapq.heappop(heap)
        del stamp[p]
        out.append(p)
        z, rem = divmod(p, xs * ys)
        y, x = divmod(rem, xs)
        for (dx, dy, dz), d in zip(R, dist):
            u, v, w = x + dx, y + dy, z + dz
            if not (0 <= u < xs and 0 <= v < ys and 0 <= w < zs):
                continue
            q = u + v * xs + w * xs * ys
            if flat[q] == 0 or K[q] != 0:
                continue
            if radius > d:
                K[q] = a
                if q in stamp:
                    del stamp[q]
                    V[q] = 0
            else:
                stamp.pop(q, None)
                V[q] += 1
                insert(q)
        a += 1


@pytest.mark.parametrize("shape,radius,start", [((31, 27), 3.0, -1), ((40, 36), 4.6, 700), ((23, 19), 1.5, -1),
                                                ((12, 11, 10), 2.5, -1), ((14, 13, 9), 3.2, 500)])
def test_grid_sampling_equals_the_vote_loop(shape, radius, start, vek):
    mask = blobs(shape, 2, 0.6, seed=sum(shape))
    if start >= 0 and mask.ravel()[start] == 0:
        start = int(np.flatnonzero(mask.ravel())[len(np.flatnonzero(mask)) // 2])
    first = start if start >= 0 else int(np.flatnonzero(mask.ravel())[0])
    got = ints(pyvek.GridSamplingOnMask(module_image(mask), radius, start, 0))
    assert got == vote_model(mask, radius, first)
    A = vek._vekFindBestAdjRelForGridSampling(mask.ndim == 3, radius)
    mine = [(A.contents.dx[i], A.contents.dy[i], A.contents.dz[i]) for i in range(A.contents.n)]
    vek.vekDestroyAdjRel(ctypes.byref(A))
    assert mine == walking_relation(mask.ndim == 3, radius)


def masks_of_scikit_image():
    horse = (skdata.horse() == 0).astype(np.int32)  # the horse is dark on white
    coins = skdata.coins()[::2, ::2]
    coins = (coins > 100).astype(np.int32)
    blobs_ = skdata.binary_blobs(length=64, n_dim=3, volume_fraction=0.4, rng=1).astype(np.int32)
    return [("horse", horse), ("coins", coins), ("blobs3d", blobs_)]


@pytest.mark.parametrize("name,mask", masks_of_scikit_image())
def test_grid_samples_lie_on_the_mask_at_least_the_radius_apart(name, mask, capfd):
    img = module_image(mask)
    flat = mask.ravel()
    objects = np.flatnonzero(flat)
    for radius, start in ((6.0, -1), (11.5, int(objects[len(objects) // 3]))):
        got = np.array(ints(pyvek.GridSamplingOnMask(img, radius, start, 0)))
        assert got[0] == (objects[0] if start < 0 else start)
        assert (flat[got] != 0).all() and len(set(got.tolist())) == len(got)
        pts = np.stack(np.unravel_index(got, mask.shape), axis=1).astype(float)
        assert not cKDTree(pts).query_pairs(radius - 1e-6)
    # A partial request draws a subset that repeats for the same seed; a full one warns.
    full = ints(pyvek.GridSamplingOnMask(img, 6.0, -1, 0))
    pyvek.RandomSeed(11)
    part = ints(pyvek.GridSamplingOnMask(img, 6.0, -1, 5))
    pyvek.RandomSeed(11)
    assert ints(pyvek.GridSamplingOnMask(img, 6.0, -1, 5)) == part
    assert len(part) == 5 and set(part) <= set(full)
    capfd.readouterr()
    assert ints(pyvek.GridSamplingOnMask(img, 6.0, -1, len(full))) == full
    out = capfd.readouterr().out
    assert out == (f"Warning: Number of required samples {len(full)} is >= total number of sampling voxels "
                   f"{len(full)}\nAll sampling points will be considered\n")


def bisection_model(count, n_samples, area, is3d):
    """The radius search written from its description; count(r) samples at radius r."""
    if n_samples == 1:
        return 0.0
    r = (3 * area / (4 * math.pi * n_samples)) ** (1 / 3) if is3d else math.sqrt(area / (n_samples * math.pi))
    r *= 1.5707963267948966
    lo, hi, big = 0.0, 3.4028234663852886e38, 3.4028234663852886e38
    best, best_err = None, 2 ** 31 - 1
    tol = 5 if n_samples < 120 else n_samples // 20
    while True:
        k = count(float(np.float32(r)))
        err = abs(n_samples - k)
        if err < best_err:
            best, best_err = r, err
        if k < n_samples:
            hi = min(hi, r)
        if k > n_samples:
            lo = max(lo, r)
        if best_err <= tol or hi - lo <= 1e-7:
            return float(np.float32(best))
        r = (lo + hi) / 2 if hi < big else 2 * r


@pytest.mark.parametrize("name,mask,n", [("square", np.ones((200, 200), np.int32), 100),
                                         ("horse", (skdata.horse() == 0).astype(np.int32), 150),
                                         ("disc", None, 7), ("ball", None, 40)])
def test_radius_estimate_lands_within_its_tolerance(name, mask, n, vek, native):
    if name == "disc":
        yy, xx = np.mgrid[:60, :70]
        mask = ((yy - 30) ** 2 + (xx - 33) ** 2 < 400).astype(np.int32)
    if name == "ball":
        zz, yy, xx = np.mgrid[:30, :32, :34]
        mask = ((zz - 15) ** 2 + (yy - 16) ** 2 + (xx - 17) ** 2 < 144).astype(np.int32)
    img = native.image(mask)
    r = vek.vekEstimateGridOnMaskSamplingRadius(img, -1, n)

    def count(radius):
        return len(native.take(vek.vekGridSamplingOnMask(img, radius, -1, 0)))

    assert r == bisection_model(count, n, float(mask.sum()), mask.ndim == 3)
    assert vek.vekEstimateGridOnMaskSamplingRadius(img, -1, 1) == 0.0


def test_components_are_sampled_in_proportion_to_their_area(vek, native):
    lab = sk_label(blobs((90, 120), 3, 0.45, seed=5), connectivity=2).astype(np.int32)
    lab[lab > 0] = lab[lab > 0] % 3 + 1
    mask = np.ones(lab.shape, np.int32)
    mask[:, :30] = 0
    comps = sk_label(lab, background=0, connectivity=2)
    F = int((comps > 0).sum())
    n = 40
    got = set(native.take_set(vek.vekMultiLabelGridSamplingOnMaskByArea(native.image(lab), native.image(mask), n)))
    want = set()
    for c in range(1, comps.max() + 1):
        a = int((comps == c).sum())
        share = np.float32(a) / np.float32(F) * np.float32(min(n, F))
        k = int(math.floor(share + 0.5))
        if k == 0:
            continue
        alone = native.image((comps == c).astype(np.int32))
        r = vek.vekEstimateGridOnMaskSamplingRadius(alone, -1, k)
        want |= {p for p in native.take(vek.vekGridSamplingOnMask(alone, r, -1, 0)) if mask.flat[p]}
    assert got == want and got


# ---- Patches and boxes ------------------------------------------------------------------------

def domain(xs, ys, zs):
    d = pyvek.ImageDomain()
    d.xsize, d.ysize, d.zsize = xs, ys, zs
    return d


def test_patch_centres_and_boxes():
    got = ints(pyvek.GridSamplingForPatchExtraction(domain(10, 10, 1), 3, 3, 0, 2, 2, 0))
    assert got == [x + 10 * y for y in (1, 3, 5, 7, 9) for x in (1, 3, 5, 7, 9)] and got[0] == 11
    vol = ints(pyvek.GridSamplingForPatchExtraction(domain(7, 6, 8), 3, 2, 5, 3, 4, 2))
    assert vol == [x + 7 * y + 42 * z for z in (2, 4, 6) for y in (1, 5) for x in (1, 4)]
    # A patch wider than the image leaves no room; a patch of 1 puts centres on every stride.
    assert ints(pyvek.GridSamplingForPatchExtraction(domain(4, 4, 1), 9, 3, 0, 1, 1, 0)) == []
    assert ints(pyvek.GridSamplingForPatchExtraction(domain(4, 2, 1), 1, 1, 0, 2, 1, 0)) == [0, 2, 4, 6]

    img = pyvek.CreateImage(8, 6, 1)
    idx = pyvek.CreateIntArray(3)
    idx.FromNumPy(np.array([0, 3 + 8 * 2, 47], np.int32))
    boxes = pyvek.BoundingBoxesAroundVoxels(img, idx, 5)
    assert boxes.n == 3
    corners = (ctypes.c_int * (8 * 3)).from_address(ctypes.c_void_p.from_address(int(boxes.this)).value)
    got = [tuple(corners[8 * i + k] for k in (0, 1, 2, 4, 5, 6)) for i in range(3)]
    assert got == [(0, 0, 0, 2, 2, 0), (1, 0, 0, 5, 4, 0), (5, 3, 0, 7, 5, 0)]


# ---- Farthest-path sampling -----------------------------------------------------------------

def step_graph(values, inside=None):
    """The 4- (6-) neighbour graph of a (y, x) or (z, y, x) array, weighted |I(p) - I(q)|, within
    `inside` when given."""
    n = values.size
    idx = np.arange(n).reshape(values.shape)
    rows, cols, w = [], [], []
    for axis in range(values.ndim):
        a = [slice(None)] * values.ndim
        b = [slice(None)] * values.ndim
        a[axis], b[axis] = slice(None, -1), slice(1, None)
        p, q = idx[tuple(a)].ravel(), idx[tuple(b)].ravel()
        keep = np.ones(p.size, bool) if inside is None else (inside.ravel()[p] & inside.ravel()[q])
        rows.append(p[keep])
        cols.append(q[keep])
        w.append(np.abs(values.ravel()[p[keep]].astype(np.int64) - values.ravel()[q[keep]]))
    return sparse.coo_matrix((np.concatenate(w).astype(float), (np.concatenate(rows), np.concatenate(cols))),
                             shape=(n, n)).tocsr()


def distinct_image(shape, seed):
    """Values no two voxels share, so that no step weighs 0 (SciPy drops zero weights)."""
    rng = np.random.default_rng(seed)
    return rng.choice(50 * int(np.prod(shape)), size=shape, replace=False).astype(np.int32)


@pytest.mark.parametrize("shape", [(24, 21), (9, 8, 7)])
def test_farthest_path_costs_are_least_paths_after_every_seed(shape, vek, native):
    values = distinct_image(shape, seed=len(shape))
    n = values.size
    G = step_graph(values)
    img = native.image(values)
    cost = native.image(np.full(shape, 2 ** 31 - 1, np.int32))
    label = native.image(np.zeros(shape, np.int32))
    A = vek.vekCircular(1.0) if len(shape) == 2 else vek.vekSpheric(1.0)
    Q = vek.vekCreateGQueue(4, n, cost.contents.val)
    Q2 = vek.vekCreateGQueue(4, n, cost.contents.val)
    Q2.contents.removal_policy = b"\x01"
    size = shape[::-1] + (1,) * (3 - len(shape))
    centre = [min((s + 1) // 2, s - 1) for s in size]
    s = centre[0] + size[0] * (centre[1] + size[1] * centre[2])
    cost.contents.val[s] = 0
    vek.vekInsertGQueue(ctypes.byref(Q2), s)
    seeds = []
    for i in range(15):
        p = vek.vekRemoveGQueue(Q2)
        seeds.append(p)
        label.contents.val[p] = i + 1
        S = LabeledSetP()
        vek.vekInsertLabeledSet(ctypes.byref(S), p, i + 1)
        vek._vekPerformDVEKForGridSampling(img, S, A, Q, cost, label, Q2)
        vek.vekDestroyLabeledSet(ctypes.byref(S))
        want = dijkstra(G, directed=False, indices=seeds, min_only=True)
        assert np.array_equal(array_from_image(cost, shape).ravel(), want.astype(np.int64))
        if i > 0:
            before = dijkstra(G, directed=False, indices=seeds[:-1], min_only=True)
            assert before[p] == before.max()
    for q in (Q, Q2):
        vek.vekDestroyGQueue(ctypes.byref(q))
    vek.vekDestroyAdjRel(ctypes.byref(A))
    assert native.take(vek.vekGridSamplingByMaxPathValues(img, None, 15)) == seeds


def test_farthest_path_on_a_constant_image_starts_at_the_centre(vek, native, capfd):
    img = native.image(np.full((5, 7), 3, np.int32))
    got = native.take(vek.vekGridSamplingByMaxPathValues(img, None, 6))
    assert capfd.readouterr().out == "vekGridSamplingByMaxPathValues\n"
    # The centre (4, 3), again (it went back at cost 0 first), then its 4-neighbours in the
    # relation's order, first in first out.
    centre = 4 + 7 * 3
    around = [centre + dx + 7 * dy for dx, dy, _ in displacements(pyvek.Circular(1.0))[1:]]
    assert got == [centre, centre] + around


# ---- Hybrids ----------------------------------------------------------------------------------

def grid_half(vek, native, mask_img, n_samples):
    vek.vekRandomSeed(3)
    k = n_samples // 2
    r = vek.vekEstimateGridOnMaskSamplingRadius(mask_img, -1, k)
    return native.take(vek.vekGridSamplingOnMask(mask_img, r, -1, k))


def test_hybrid_far_voxels_are_the_first_argmax_of_each_tree(vek, native, capfd):
    shape = (30, 34)
    values = distinct_image(shape, seed=9)
    mask = blobs(shape, 3, 0.7, seed=2).astype(bool)
    G = step_graph(values, mask)
    img, mimg = native.image(values), native.image(mask.astype(np.int32))
    grid = grid_half(vek, native, mimg, 14)
    vek.vekRandomSeed(3)
    capfd.readouterr()
    got = native.take(vek.vekHybridGridSamplingOnMask(img, mimg, 14))
    assert capfd.readouterr().out.startswith("vekHybridGridSamplingOnMask\n")
    m = len(grid)
    assert len(got) == 2 * m and got[:m] == grid
    dist, _, source = dijkstra(G, directed=False, indices=grid, min_only=True, return_predecessors=True)
    far = []
    for g in grid:
        mine = np.flatnonzero((source == g) & mask.ravel())
        far.append(int(mine[np.argmax(dist[mine])]))
    assert got[m:] == far


def isf_model(values, mask, grid):
    """The forest of the ISF cost from the grid and each tree's far voxel, as NumPy float32."""
    ys, xs = values.shape
    flat = values.ravel().astype(np.int64)
    F = np.where(mask.ravel(), np.float32(2147483648.0), np.float32(-2147483648.0)).astype(np.float32)
    R = np.full(flat.size, -1)
    L = np.zeros(flat.size, np.int64)
    heap = []
    for i, s in enumerate(grid):
        F[s], R[s], L[s] = 0, s, i + 1
        heapq.heappush(heap, (np.float32(0), s))
    k = np.float32(0.08)
    while heap:
        c, p = heapq.heappop(heap)
        if c != F[p]:
            continue
        y, x = divmod(p, xs)
        for dx, dy in ((-1, 0), (0, -1), (1, 0), (0, 1)):
            u, v = x + dx, y + dy
            if not (0 <= u < xs and 0 <= v < ys):
                continue
            q = u + v * xs
            a = k * np.float32(abs(flat[q] - flat[R[p]]))
            tmp = a * a * a + np.float32(1)
            if F[q] > tmp:
                F[q], R[q], L[q] = tmp, R[p], L[p]
                heapq.heappush(heap, (tmp, q))
    far = []
    for label in range(1, len(grid) + 1):
        best, choice = -2 ** 31, 0
        for p in np.flatnonzero(L == label):
            if F[p] > np.float32(best):
                best, choice = int(F[p]), int(p)
        far.append(choice)
    return far


def test_hybrid_with_the_isf_cost_follows_its_model(vek, native):
    shape = (22, 26)
    values = np.random.default_rng(4).integers(0, 2000, shape).astype(np.int32)
    mask = blobs(shape, 2, 0.8, seed=6).astype(bool)
    img, mimg = native.image(values), native.image(mask.astype(np.int32))
    grid = grid_half(vek, native, mimg, 10)
    vek.vekRandomSeed(3)
    got = native.take(vek.vekHybridGridSamplingOnMaskISFCostFunction(img, mimg, 10))
    assert got[:len(grid)] == grid
    assert got[len(grid):] == isf_model(values, mask, grid)


# ---- Saliency -------------------------------------------------------------------------------

def round_half_away(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def saliency_model(objsm, mask, n_seeds, sigma_ratio):
    """The picks of the saliency sampler in the order chosen."""
    ys, xs = objsm.shape
    N = int((mask != 0).sum())
    if n_seeds == 0 or N == 0:
        return []
    r = round_half_away(float(np.sqrt(np.float32(N) / np.float32(n_seeds))))
    sigma = np.float32(r) / np.float32(sigma_ratio)
    A1 = displacements(pyvek.Circular(float(r)))
    A2 = displacements(pyvek.Circular(float(np.sqrt(np.float32(r)))))
    padded = np.pad(objsm.astype(np.float64), xs + ys)
    off = xs + ys
    score = np.zeros(objsm.shape)
    for dx, dy, _ in A2:
        score += padded[off + dy:off + dy + ys, off + dx:off + dx + xs]
    score[mask == 0] = -1
    damping = [np.float32(1) - np.exp(-np.float32(dx * dx + dy * dy) / (np.float32(2) * sigma * sigma))
               for dx, dy, _ in A1]
    picks = []
    while len(picks) < n_seeds and (score != -1).any():
        y, x = np.unravel_index(np.argmax(np.where(score != -1, score, -np.inf)), score.shape)
        picks.append(int(x + xs * y))
        score[y, x] = -1
        for (dx, dy, _), f in list(zip(A1, damping))[1:]:
            u, v = x + dx, y + dy
            if 0 <= u < xs and 0 <= v < ys and score[v, u] != -1:
                score[v, u] *= float(f)
    return picks


def test_saliency_picks_follow_the_model_and_osmox_splits_the_budget(vek, native):
    rng = np.random.default_rng(8)
    objsm = rng.choice(10 ** 6, size=(26, 30), replace=False).astype(np.int32)
    objsm = ndimage.uniform_filter(objsm, 3).astype(np.int32) * 7 + rng.integers(0, 7, objsm.shape).astype(np.int32)
    mask = blobs(objsm.shape, 2, 0.75, seed=1)
    sm, mk = native.image(objsm), native.image(mask)
    for n, sigma_ratio in ((9, 2.0), (25, 3.0), (1, 1.0)):
        got = native.take_set(vek.vekObjSalMapSamplByHighestValue(sm, mk, n, sigma_ratio))
        assert got[::-1] == saliency_model(objsm, mask, n, sigma_ratio)
    # As many seeds as mask voxels: every mask voxel.
    every = native.take_set(vek.vekObjSalMapSamplByHighestValue(sm, mk, int(mask.sum()), 2.0))
    assert sorted(every) == np.flatnonzero(mask).tolist()
    assert not vek.vekObjSalMapSamplByHighestValue(sm, mk, 0, 2.0)

    # OSMOX: round(7 x 0.5) = 4 object seeds (half away from zero), 3 on the complement.
    img = vek.vekSamplingByOSMOX(sm, mk, 7, 0.5, 2.0)
    marked = np.flatnonzero(array_from_image(img, objsm.shape))
    vek.vekDestroyImage(ctypes.byref(img))
    obj = saliency_model(objsm, mask, 4, 2.0)
    rest = mask.copy()
    rest.flat[obj] = 0
    bkg = saliency_model(objsm.max() - objsm, rest, 3, 2.0)
    assert marked.tolist() == sorted(obj + bkg) and len(marked) == 7
    # A constant map: everything on the object side.
    flat = native.image(np.full((12, 10), 5, np.int32))
    img = vek.vekSamplingByOSMOX(flat, None, 6, 0.0, 2.0)
    marked = np.flatnonzero(array_from_image(img, (12, 10)))
    vek.vekDestroyImage(ctypes.byref(img))
    assert marked.tolist() == sorted(native.take_set(vek.vekObjSalMapSamplByHighestValue(flat, None, 6, 2.0)))


# ---- Seeds from labels and data sets, frame components ---------------------------------------

def labelled(elems, labels):
    return pyvek.CreateLabeledSetFromCoord(np.array(elems, np.int32), np.array(labels, np.int32))


def triples(S):
    return fields(S, "elem", "label", "marker")


def test_flat_zones_take_the_label_of_their_first_seed():
    rng = np.random.default_rng(2)
    comp = rng.integers(0, 3, (20, 24)).astype(np.int32)
    zones = sk_label(comp, background=-1, connectivity=2)
    elems = rng.choice(comp.size, 30, replace=False)
    labels = rng.integers(1, 9, 30)
    S = labelled(elems, labels)  # pushed at the head: the last one comes first
    got = pyvek.LabelComponentsBySeeds(module_image(comp), S, True).AsNumPy()
    want = np.zeros(comp.size, np.int64)
    named = set()
    for e, l in zip(elems[::-1], labels[::-1]):
        z = zones.flat[e]
        if z not in named:
            named.add(z)
            want[zones.ravel() == z] = l + 1
    assert got.ravel().tolist() == want.tolist()


def test_frame_components_match_scikit_image():
    from skimage.segmentation import clear_border
    for seed, shape in enumerate([(60, 70), (33, 41)]):
        b = blobs(shape, 2, 0.4, seed=seed) * 5
        img = module_image(b)
        for d in (0, 2, 5):
            got = pyvek.RemoveCompNearFrame(img, d, d, -1).AsNumPy()
            assert np.array_equal(got.reshape(shape), clear_border(b, buffer_size=d))
        comps = sk_label(b, connectivity=2)
        first = set(comps[0, :]) | set(comps[:, 0])
        want = np.where(np.isin(comps, list(first - {0})), 0, b)
        assert np.array_equal(pyvek.RemoveFrameComp(img).AsNumPy().reshape(shape), want)
        pyvek.RemoveFrameCompInPlace(img)
        assert np.array_equal(img.AsNumPy().reshape(shape), want)


def test_seeds_from_data_sets_clusters_and_groups():
    from dataset_ctypes import DataSet
    Z = pyvek.CreateDataSet(4, 2)
    z = DataSet.from_address(int(Z.this))
    for i, (ident, truelabel, group) in enumerate([(7, 1, 1), (3, 0, 1), (9, 2, 2), (5, 2, 2)]):
        z.sample[i].id, z.sample[i].truelabel, z.sample[i].group = ident, truelabel, group
    z.nclasses, z.ngroups, z.ntrainsamples = 2, 2, 4
    z.ref_data_type = pyvek.VEK_REF_DATA_IMAGE
    try:
        assert triples(pyvek.DataSetToLabeledSeeds(Z, None)) == [(5, 1, -1), (9, 1, -1), (7, 0, -1)]
        regions = module_image(np.array([[0, 3, 3], [1, 2, 4]], np.int32))
        assert triples(pyvek.DataSetToLabeledSeeds(Z, regions)) == [(5, 1, -1), (3, 0, -1), (2, 1, -1), (1, 1, -1)]
        # Group 2 is all class 2, group 1 half class 1.
        assert [e for e, _, _ in triples(pyvek.PropagateSeedsToCluster(Z, 2, 0.9))] == [5, 9]
        assert [e for e, _, _ in triples(pyvek.PropagateSeedsToCluster(Z, 1, 0.4))] == [3, 7]
    finally:
        z.ref_data_type = pyvek.VEK_REF_DATA_NULL

    groups = module_image(np.array([[1, 1, 1, 1], [2, 2, 2, 2]], np.int32))
    seeds = labelled([0, 1, 2, 3, 4, 5, 6, 7], [1, 1, 1, 2, 2, 2, 2, 1])
    kept = sorted(e for e, _, _ in triples(pyvek.SelectSeedsForEnhancement(seeds, groups, 1, 0.3)))
    assert kept == [0, 1, 2, 4, 5, 6]


def test_seed_features_bins_drawing_and_connection():
    feats = np.arange(12, dtype=np.float32).reshape(6, 2)
    mimg = pyvek.CreateMImageFromNumPy(feats.reshape(2, 3, 2))
    seeds = labelled([4, 1, 5], [1, 0, 1])  # listed 5, 1, 4
    F = pyvek.SeedsFeatures(seeds, mimg, -1)
    assert F.AsNumPy().tolist() == feats[[4, 1, 5]].tolist()
    assert pyvek.SeedsFeatures(seeds, mimg, 1).AsNumPy().tolist() == feats[[4, 5]].tolist()
    data, lab = pyvek.CreateDoubleMatrix(1, 1), pyvek.CreateIntArray(1)
    sp = module_image(np.array([[0, 0, 1], [3, 3, 3]], np.int32))
    pyvek.SeedsSuperpixelBins(seeds, mimg, sp, data, lab)
    assert data.AsNumPy().tolist() == [(feats[1] / 2).tolist(), ((feats[4] + feats[5]) / 4).tolist()]
    assert ints(lab) == [0, 1]

    grey = module_image(np.full((5, 6), 200, np.int32))
    table = pyvek.CreateColorTable(3)
    painted = pyvek.DrawDilatedSeeds(grey, labelled([8], [2]), pyvek.Circular(1.0), table)
    colour = table.AsNumPy()[2]
    assert [painted[p] for p in (8, 2, 7, 9, 14)] == [tuple(int(c) for c in colour[:3])] * 5
    assert painted[0] == (200, 128, 128)

    band = np.zeros((10, 14), np.int32)
    band[3:6, 1:13] = 255
    a, b = 1 + 14 * 4, 12 + 14 * 4
    S = labelled([a, 7 * 14 + 6, b], [1, 0, 1])
    S.marker = 2  # b, the head, gets its own marker; a keeps -1
    joined = triples(pyvek.ConnectObjectSeeds(module_image(band), S))
    added = [e for e, l, m in joined[:-3]]
    assert joined[-3:] == [(a, 1, -1), (7 * 14 + 6, 0, -1), (b, 1, 2)]
    # The flood starts from b; a's marker, -1, is reached and joined.
    assert {(l, m) for _, l, m in joined[:-3]} == {(1, -1)}
    assert set(range(a + 1, b)) <= set(added)
