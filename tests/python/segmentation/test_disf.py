"""DISF superpixels through the module: against a plain Python model of the iterations (voxels of
equal cost leave first in first out, trees of equal relevance as the library's heap hands them
out), the counts and connectivity the callers rely on, masks, and the quality of scikit-image's SLIC
on synthetic scenes."""
import heapq
import sys

import numpy as np
import pytest
from scipy import ndimage as ndi
from skimage.segmentation import find_boundaries, slic

import pyvek
from conftest import run_python
from delineation_ctypes import neighbours
from heap_model import Heap
from module_arrays import array, image, mimage

F32 = np.float32
DBL_MAX = sys.float_info.max


def offsets(A):
    return [tuple(A[i])[:3] for i in range(A.n)]


def mean_distance(f, mean):
    s = 0.0
    for k in range(len(f)):
        d = float(F32(f[k]) - F32(mean[k]))
        s += d * d
    return float(F32(np.sqrt(F32(s))))


def feat_distance(a, b):
    s = F32(0)
    for k in range(len(a)):
        d = F32(a[k]) - F32(b[k])
        s = F32(s + d * d)
    return F32(np.sqrt(s))


class CostQueue:
    """Least cost first, first in first out among equal costs; a voxel whose cost fell is queued
    again and its earlier entry skipped."""

    def __init__(self, cost):
        self.cost = cost
        self.reset()

    def reset(self):
        self.entries, self.count, self.left = [], 0, set()

    def queue(self, p):
        heapq.heappush(self.entries, (self.cost[p], self.count, p))
        self.count += 1

    def remove(self):
        """The next voxel, or None when the queue is empty."""
        while self.entries:
            p = heapq.heappop(self.entries)[2]
            if p not in self.left:
                self.left.add(p)
                return p
        return None


def model_disf(feats, nbrs, grid, domain, n_init, n_sp):
    """The iterations in plain Python."""
    n, m = feats.shape
    cost = [0.0 if domain[p] else -DBL_MAX for p in range(n)]
    seeds = sorted(grid, reverse=True)
    keep = 1.0 - float(F32(n_sp) / F32(n_init))
    H = CostQueue(cost)
    while True:
        N = len(seeds)
        label = [0] * n
        for p in range(n):
            if cost[p] != -DBL_MAX:
                cost[p] = DBL_MAX
        H.reset()
        sums, sizes, pairs = [np.zeros(m, F32) for _ in range(N)], [0] * N, set()
        for i, s in enumerate(seeds):
            cost[s], label[s] = 0.0, i + 1
            H.queue(s)
        while (p := H.remove()) is not None:
            t = label[p] - 1
            sizes[t] += 1
            sums[t] = (sums[t] + feats[p]).astype(F32)
            mean = (sums[t] / F32(sizes[t])).astype(F32)
            for q in nbrs[p]:
                if q in H.left:
                    if label[q] != label[p]:
                        pairs.add((min(t, label[q] - 1), max(t, label[q] - 1)))
                    continue
                offered = max(cost[p], mean_distance(feats[q], mean) if m else 0.0)
                if offered < cost[q]:
                    cost[q], label[q] = offered, label[p]
                    H.queue(q)
        if N <= n_sp:
            return np.array(label)
        means = [(sums[t] / F32(sizes[t])).astype(F32) for t in range(N)]
        nearest = [None] * N
        for a, b in pairs:
            d = feat_distance(means[a], means[b])
            for t in (a, b):
                nearest[t] = d if nearest[t] is None else min(nearest[t], d)
        relevance = [(DBL_MAX if nearest[t] is None else float(nearest[t])) * (sizes[t] / n) for t in range(N)]
        R = Heap([-r for r in relevance])  # most relevant first
        for t in range(N):
            R.insert(t)
        wanted = N * keep
        K = n_sp if wanted <= n_sp else int(min(wanted, N))
        K = min(K, N - 1)
        kept = [seeds[R.remove()] for _ in range(K)]
        seeds = kept[::-1]


def grid_of(M, mask):
    return lambda n_init: np.flatnonzero(np.asarray(pyvek.GridSampling(M, mask, n_init).AsNumPy()).ravel() > 0)


# levels: features drawn from that many values per band (equal costs everywhere, so the order in
# which they leave decides the trees), or 0 for any float. One to four bands live in the voxel
# records, more are read from the image.
@pytest.mark.parametrize("shape, radius, n_init, n_sp, levels, bands", [
    ((1, 16, 16), 1.0, 40, 7, 0, 3),
    ((1, 16, 16), 1.5, 30, 12, 0, 3),
    ((6, 6, 6), 1.0, 27, 5, 0, 3),
    ((1, 16, 16), 1.0, 40, 7, 2, 3),
    ((5, 6, 7), 1.0, 30, 6, 3, 3),
    ((1, 12, 14), 1.0, 30, 6, 0, 1),
    ((1, 12, 14), 1.0, 30, 6, 0, 4),
    ((1, 12, 14), 1.0, 30, 6, 0, 5),
])
def test_disf_follows_the_model_of_its_iterations(shape, radius, n_init, n_sp, levels, bands):
    rng = np.random.default_rng(int(radius * 10) + n_init + bands)
    zs, ys, xs = shape
    n = xs * ys * zs
    feats = (rng.integers(0, levels, (n, bands)) / 2 if levels else rng.random((n, bands))).astype(F32)
    grid = (ys, xs, bands) if zs == 1 else (zs, ys, xs, bands)
    M = mimage(feats.reshape(grid))
    A = pyvek.Circular(radius) if zs == 1 else pyvek.Spheric(radius)
    domain = image(np.ones(grid[:-1], np.int32))
    seeds = grid_of(M, domain)(n_init)
    assert len(seeds) > n_sp
    want = model_disf(feats, neighbours(shape, offsets(A)), seeds, np.ones(n, bool), n_init, n_sp)
    got = array(pyvek.DISF(M, A, n_init, n_sp, None), n)
    np.testing.assert_array_equal(got, want)
    assert set(np.unique(got)) == set(range(1, n_sp + 1))


@pytest.mark.parametrize("shape", [(32, 32), (10, 10, 10)])
def test_superpixels_are_as_many_as_asked_and_each_one_piece(shape):
    rng = np.random.default_rng(1)
    feats = rng.random(shape + (3,)).astype(F32)
    A = pyvek.Circular(1.0) if len(shape) == 2 else pyvek.Spheric(1.0)
    got = array(pyvek.DISF(mimage(feats), A, 100, 20, None), shape)
    assert set(np.unique(got)) == set(range(1, 21))
    st = ndi.generate_binary_structure(len(shape), 1)
    for k in range(1, 21):
        assert ndi.label(got == k, st)[1] == 1


def test_fewer_grid_seeds_than_superpixels_give_one_forest():
    rng = np.random.default_rng(2)
    feats = rng.random((20, 20, 2)).astype(F32)
    M = mimage(feats)
    seeds = grid_of(M, image(np.ones((20, 20), np.int32)))(9)
    got = array(pyvek.DISF(M, pyvek.Circular(1.0), 9, 50, None), 400)
    assert set(np.unique(got)) == set(range(1, len(seeds) + 1))
    assert got[seeds.max()] == 1 and got[seeds.min()] == len(seeds)


def test_masks_limit_the_trees():
    rng = np.random.default_rng(3)
    feats = rng.random((24, 24, 3)).astype(F32)
    M = mimage(feats)
    A = pyvek.Circular(1.0)
    zero = array(pyvek.DISF(M, A, 30, 5, image(np.zeros((24, 24), np.int32))), (24, 24))
    assert not zero.any()
    # A large region and a small separate square: the square holds a single tree, which touches
    # no other, is the most relevant and is kept to the end.
    mask = np.zeros((24, 24), np.int32)
    mask[:, :14] = 1
    mask[18:23, 18:23] = 1
    got = array(pyvek.DISF(M, A, 60, 6, image(mask)), (24, 24))
    assert not got[mask == 0].any()
    assert got[mask == 1].min() >= 1
    square = np.unique(got[18:23, 18:23])
    assert len(square) == 1 and square[0] not in np.unique(got[:, :14])
    assert set(np.unique(got)) == set(range(0, 7))


def test_disf_arguments_are_checked():
    prelude = """
import numpy as np, pyvek
m = pyvek.CreateMImageFromNumPy(np.zeros((8, 8, 1), np.float32))
A = pyvek.Circular(1.0)
"""
    for call, message in [("pyvek.DISF(m, A, 10, 0, None)", "number of superpixels"),
                          ("pyvek.DISF(m, A, 0, 3, None)", "number of initial seeds"),
                          ("pyvek.DISF(m, None, 10, 3, None)", "Adjacency relation is NULL"),
                          ("pyvek.DISF(m, A, 10, 3, pyvek.CreateImageFromNumPy(np.ones((8, 9), np.int32), False))",
                           "different domains")]:
        proc = run_python(prelude + call)
        assert proc.returncode == 255 and "vekDISF" in proc.stderr and message in proc.stderr, (call, proc.stderr)


def piecewise_scene(rng, size=96, regions=9):
    """Voronoi cells of random colours with noise, and their labels."""
    pts = rng.random((regions, 2)) * size
    yy, xx = np.mgrid[:size, :size]
    gt = np.argmin((yy[..., None] - pts[:, 0]) ** 2 + (xx[..., None] - pts[:, 1]) ** 2, axis=2)
    colours = rng.random((regions, 3)) * 200 + 20
    img = colours[gt] + rng.normal(0, 8, (size, size, 3))
    return np.clip(img, 0, 255), gt


def boundary_recall(gt, seg, tolerance=2):
    gtb = find_boundaries(gt, mode="inner")
    sb = ndi.binary_dilation(find_boundaries(seg, mode="inner"), np.ones((2 * tolerance + 1,) * 2, bool))
    return (gtb & sb).sum() / gtb.sum()


def asa(gt, seg):
    total = 0
    for s in np.unique(seg):
        total += np.bincount(gt[seg == s]).max()
    return total / gt.size


def test_quality_is_at_least_that_of_slic():
    rng = np.random.default_rng(5)
    for _ in range(2):
        img, gt = piecewise_scene(rng)
        k = 60
        ours = array(pyvek.DISF(mimage(img), pyvek.Circular(1.0), 600, k, None), gt.shape)
        peer = slic(img / 255.0, n_segments=k, compactness=20, sigma=1, start_label=1)
        assert boundary_recall(gt, ours) >= boundary_recall(gt, peer)
        assert asa(gt, ours) >= asa(gt, peer)
