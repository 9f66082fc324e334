"""Similarity measures against scipy, scikit-learn and Python models of their loops: Dice, the
balanced coefficient, the surface distance and the entropy through the module, the rest through
ctypes."""
import heapq
import math

import numpy as np
import pytest
from scipy import ndimage, stats
from scipy.spatial.distance import dice as scipy_dice
from sklearn.metrics import normalized_mutual_info_score

import pyvek
import segmentation_ctypes as sc
from conftest import own_handle, released
from test_segmentation_measures import block_labels, gt_regions, module_image, slic_labels, smooth_field

INT_MAX = 2**31 - 1


lib = own_handle(sc)
images = released(sc.Images)


def blobs(shape, seed, level=0.3, sigma=5.0):
    return (smooth_field(shape, seed, sigma) > level * smooth_field(shape, seed, sigma).std()).astype(np.int32)


# ---- Overlap ------------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [1, 2, 3])
def test_dice_equals_scipy(seed):
    rng = np.random.default_rng(seed)
    a = blobs((70, 90), seed) * rng.integers(1, 4)
    b = blobs((70, 90), seed + 10)
    ours = pyvek.DiceSimilarity(module_image(a), module_image(b))
    assert ours == pytest.approx(1 - scipy_dice(a.ravel() != 0, b.ravel() != 0), rel=1e-12)


def test_dice_per_label_equals_numpy(lib, images):
    a = block_labels((60, 70), 5, 6, 4)
    b = block_labels((60, 70), 5, 6, 5)
    b[b == 6] = 0  # label 6 in the source only
    ours = sc.take_doubles(lib, lib.vekDiceSimilarityMultiLabel(images(a), images(b), 7))
    expected = [2 * ((a == l) & (b == l)).sum() / ((a == l).sum() + (b == l).sum()) for l in range(1, 7)] + [1.0]
    np.testing.assert_allclose(ours[1:], expected, rtol=1e-12)
    assert ours[0] == pytest.approx(np.mean(expected), rel=1e-12)


def test_general_balanced_coefficient_through_the_module():
    target = np.zeros((20, 20), np.int32)
    source = np.zeros((20, 20), np.int32)
    target.ravel()[:100] = 1
    source.ravel()[20:120] = 1
    assert pyvek.GeneralBalancedCoeff(module_image(source), module_image(target)) == pytest.approx(0.64)
    far = np.zeros((20, 20), np.int32)
    far.ravel()[100:200] = 1
    assert pyvek.GeneralBalancedCoeff(module_image(far), module_image(target)) == 0.0
    a, b = blobs((50, 60), 6), blobs((50, 60), 7)
    T, FP, FN = (b != 0).sum(), ((a != 0) & (b == 0)).sum(), ((b != 0) & (a == 0)).sum()
    expected = 0.0 if FP >= T else (T - FN) * (T - FP) / T**2
    assert pyvek.GeneralBalancedCoeff(module_image(a), module_image(b)) == pytest.approx(expected, rel=1e-12)


def test_achievable_segmentation_accuracy_equals_an_overlap_table(lib, images):
    sp = slic_labels((80, 100), 70, 20)
    gt = gt_regions((80, 100), 21)
    M = np.zeros((sp.max() + 1, gt.max() + 1), np.int64)
    np.add.at(M, (sp.ravel(), gt.ravel()), 1)
    assert lib.vekASA(images(sp), images(gt)) == pytest.approx(M[1:].max(axis=1).sum() / gt.size, rel=1e-12)
    assert lib.vekASA(images(gt + 1), images(gt)) == 1.0


# ---- Surface distances --------------------------------------------------------------------------

def border_mask(img):
    """Object voxels with a 4- or 6-neighbour outside the image or of another value."""
    v = img.astype(np.int64)
    padded = np.pad(v, 1, constant_values=np.iinfo(np.int64).min)
    mask = np.zeros(v.shape, bool)
    for axis in range(v.ndim):
        for step in (-1, 1):
            index = [slice(1, -1)] * v.ndim
            index[axis] = slice(1 + step, padded.shape[axis] - 1 + step)
            mask |= padded[tuple(index)] != v
    return mask & (v != 0)


def border_list(img):
    """The border voxels in the order of the library's border set (decreasing index)."""
    return [int(p) for p in np.flatnonzero(border_mask(img))[::-1]]


class Grid:
    """Voxel coordinates and a relation's steps inside a domain (z, y, x)."""

    def __init__(self, shape, steps):
        self.shape = (1,) + shape if len(shape) == 2 else shape
        self.zs, self.ys, self.xs = self.shape
        self.steps = [(dx, dy, dz) for dx, dy, dz in steps if self.zs > 1 or dz == 0]

    def coords(self, p):
        return p % self.xs, (p // self.xs) % self.ys, p // (self.xs * self.ys)

    def around(self, p):
        x, y, z = self.coords(p)
        for dx, dy, dz in self.steps:
            u, v, w = x + dx, y + dy, z + dz
            if 0 <= u < self.xs and 0 <= v < self.ys and 0 <= w < self.zs:
                yield u + self.xs * (v + self.ys * w), (dx, dy, dz)

    def sq(self, q, r):
        (a, b, c), (d, e, f) = self.coords(q), self.coords(r)
        return (a - d) ** 2 + (b - e) ** 2 + (c - f) ** 2


def asd_model(src, tgt, walk):
    """The average surface distance loop: a heap keyed by (cost, insertion count) is the queue."""
    K = int(border_mask(src).sum())
    if K == 0:
        return 0.0
    seeds = border_list(tgt)
    if not seeds:
        return math.inf
    grid, source = Grid(src.shape, walk), border_mask(src).ravel()
    cost, root = [INT_MAX] * src.size, list(range(src.size))
    heap, count, total = [], 0, 0.0
    for s in seeds:
        cost[s] = 0
        heapq.heappush(heap, (0, len(heap), s))
    ticket = len(heap)
    while heap:
        c, _, p = heapq.heappop(heap)
        if c != cost[p]:
            continue
        if source[p]:
            total += float(np.sqrt(np.float32(c)))
            count += 1
            if count == K:
                break
        for q, _ in grid.around(p):
            d = grid.sq(q, root[p])
            if d < cost[q]:
                cost[q], root[q] = d, root[p]
                heapq.heappush(heap, (d, ticket, q))
                ticket += 1
    return total / K


def mean_boundary_model(src, tgt, walk):
    S1, S2 = border_list(src), border_list(tgt)
    if not S1 and not S2:
        return 0.0
    if not S1 or not S2:
        return math.inf
    grid = Grid(src.shape, walk)
    cost, root, side, left = [INT_MAX] * src.size, list(range(src.size)), [0] * src.size, [False] * src.size
    for s in S1:
        cost[s], side[s] = 0, 1
    for s in S2:
        cost[s], side[s] = 0, 2
    heap, queued, ticket = [], set(), 0
    for i in range(max(len(S1), len(S2))):
        for S in (S1, S2):
            if i < len(S) and S[i] not in queued:
                queued.add(S[i])
                heapq.heappush(heap, (0, ticket, S[i]))
                ticket += 1
    k = (len(S1) + len(S2)) // 2
    remaining, total = k, 0.0
    while heap and remaining > 0:
        c, _, p = heapq.heappop(heap)
        if c != cost[p]:
            continue
        left[p] = True
        for q, step in grid.around(p):
            if left[q]:
                if side[q] != side[p]:
                    total += math.sqrt(cost[p]) + math.sqrt(cost[q]) + math.sqrt(sum(s * s for s in step))
                    remaining -= 1
                continue
            d = grid.sq(q, root[p])
            if d < cost[q]:
                cost[q], root[q], side[q] = d, root[p], side[p]
                heapq.heappush(heap, (d, ticket, q))
                ticket += 1
    return float(np.float32(total / k))


def surface_pairs():
    yield blobs((64, 64), 30), blobs((64, 64), 31)
    a = np.zeros((64, 64), np.int32)
    a[10:40, 12:50] = 1
    a[20:25, 20:30] = 0  # a hole: an inner border too
    yield a, np.roll(a, (3, -2), axis=(0, 1))
    yield blobs((64, 64), 32, level=1.0), blobs((64, 64), 33, level=-0.5)
    yield block_labels((64, 64), 8, 2, 34), block_labels((64, 64), 8, 2, 35)


@pytest.mark.parametrize("pair", list(surface_pairs()))
def test_surface_distances_equal_a_model_of_their_loops(lib, images, pair):
    src, tgt = pair
    walk = sc.relation(lib, "vekSpheric", 1.42)[1:]
    there, back = asd_model(src, tgt, walk), asd_model(tgt, src, walk)
    assert lib.vekASD(images(src), images(tgt)) == there
    assert lib.vekASD(images(tgt), images(src)) == back
    # The symmetric form through the module, scaled by the source's dx alone.
    s = module_image(src)
    s.dx, s.dy = 0.5, 3.0
    assert pyvek.ASSD(s, module_image(tgt)) == pytest.approx((there + back) / 2 * 0.5, rel=1e-15)
    walk2 = sc.relation(lib, "vekSpheric", math.sqrt(2))[1:]
    assert lib.vekMeanDistBetweenBoundaries(images(src), images(tgt)) == np.float32(
        mean_boundary_model(src, tgt, walk2))


def test_surface_distances_in_a_volume_equal_the_model(lib, images):
    src = block_labels((10, 12, 14), 4, 1, 40)
    tgt = block_labels((10, 12, 14), 3, 1, 41)
    walk = sc.relation(lib, "vekSpheric", 1.75)[1:]
    assert lib.vekASD(images(src), images(tgt)) == asd_model(src, tgt, walk)
    walk3 = sc.relation(lib, "vekSpheric", math.sqrt(3))[1:]
    assert lib.vekMeanDistBetweenBoundaries(images(src), images(tgt)) == np.float32(
        mean_boundary_model(src, tgt, walk3))


def test_surface_distance_is_close_to_the_exact_one(lib, images):
    """The forest distance against scipy's exact transform, as surface-distance tools compute it."""
    cross = ndimage.generate_binary_structure(2, 1)
    for seed in (50, 51):
        src, tgt = blobs((512, 512), seed, sigma=20), blobs((512, 512), seed + 5, sigma=20)
        sb = src.astype(bool) & ~ndimage.binary_erosion(src, cross, border_value=0)
        tb = tgt.astype(bool) & ~ndimage.binary_erosion(tgt, cross, border_value=0)
        exact = ndimage.distance_transform_edt(~tb)[sb].mean()
        assert lib.vekASD(images(src), images(tgt)) == pytest.approx(exact, rel=0.02)


def test_surface_distances_per_label(lib, images):
    a = block_labels((40, 48), 8, 3, 60)
    b = block_labels((40, 48), 8, 3, 61)
    asd = sc.take_doubles(lib, lib.vekASDMultiLabel(images(a), images(b), 3))
    assd = sc.take_doubles(lib, lib.vekASSDMultiLabel(images(a), images(b), 3))
    walk = sc.relation(lib, "vekSpheric", 1.42)[1:]
    for l in range(1, 4):
        sl, tl = (a == l).astype(np.int32), (b == l).astype(np.int32)
        assert asd[l] == asd_model(sl, tl, walk)
        assert assd[l] == (asd_model(sl, tl, walk) + asd_model(tl, sl, walk)) / 2
    assert asd[0] == pytest.approx(asd[1:].mean(), rel=1e-15)


# ---- Border and gradient ------------------------------------------------------------------------

def influence_model(border, grad, walk, max_dist):
    grid = Grid(grad.shape, walk)
    g = grad.ravel().tolist()
    cost, root, best = [INT_MAX] * grad.size, list(range(grad.size)), {}
    heap = []
    for b in border:
        if cost[b] == 0:
            continue
        cost[b], best[b] = 0, g[b]
        heapq.heappush(heap, (0, len(heap), b))
    ticket = len(heap)
    while heap:
        c, _, p = heapq.heappop(heap)
        if c != cost[p] or max_dist * max_dist < c:
            continue
        best[root[p]] = max(best[root[p]], g[p])
        for q, _ in grid.around(p):
            if c < cost[q]:
                d = grid.sq(q, root[p])
                if d < cost[q]:
                    cost[q], root[q] = d, root[p]
                    heapq.heappush(heap, (d, ticket, q))
                    ticket += 1
    return float(sum(best[b] for b in border))


def test_gradient_matching_scores_equal_their_models(lib, images):
    grad = (np.abs(smooth_field((64, 64), 70, 2.0)) * 1000).astype(np.int32)
    border = border_list(blobs((64, 64), 71))
    S = sc.int_set(lib, border)
    try:
        assert lib.vekBorderGradMatchingScore(S, images(grad)) == float(grad.ravel()[border].sum())
        for radius, max_dist in ((1.0, 2.0), (1.5, 3.5), (1.5, 0.0)):
            A = lib.vekCircular(radius)
            walk = sc.relation(lib, "vekCircular", radius)[1:]
            ours = lib.vekBorderRegionOfInfluenceGradMatchingScore(S, images(grad), A, max_dist)
            lib.vekDestroyAdjRel(sc.ctypes.byref(A))
            assert ours == influence_model(border, grad, walk, max_dist)
    finally:
        lib.vekDestroySet(sc.ctypes.byref(S))


# ---- Information --------------------------------------------------------------------------------

def test_shannon_entropy_equals_scipy():
    rng = np.random.default_rng(80)
    for x in (rng.integers(0, 30, (50, 60)), rng.integers(-5000, 5000, (40, 40)), np.full((4, 4), 7)):
        expected = stats.entropy(np.unique(x, return_counts=True)[1])
        assert pyvek.ShannonEntropy(module_image(x)) == pytest.approx(expected, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("depth", [16, 65536])
def test_joint_entropy_and_nmi_equal_scipy_and_scikit_learn(lib, images, depth):
    """16-bit images too: a table of every pair of values would take 32 GB."""
    rng = np.random.default_rng(depth)
    a = rng.integers(0, depth, (256, 256)).astype(np.int32)
    b = ((a.astype(np.int64) * 7 + rng.integers(0, depth, a.shape)) % depth).astype(np.int32)
    b[:64] = a[:64]
    _, pair_counts = np.unique(a.astype(np.int64) * depth + b, return_counts=True)
    assert lib.vekJointEntropy(images(a), images(b)) == pytest.approx(2 * stats.entropy(pair_counts), rel=1e-9)
    nmi = normalized_mutual_info_score(a.ravel(), b.ravel())
    assert lib.vekNormalizedMutualInformation(images(a), images(b)) == pytest.approx(1 / (2 - nmi), rel=1e-9)


def test_image_euclidean_distance_equals_the_double_sum(lib, images):
    rng = np.random.default_rng(90)
    a, b = rng.integers(0, 256, (12, 12)), rng.integers(0, 256, (12, 12))
    y, x = np.indices(a.shape).reshape(2, -1)
    G = np.exp(-((x[:, None] - x[None]) ** 2 + (y[:, None] - y[None]) ** 2) / 2)
    d = (a - b).ravel().astype(float)
    expected = np.sqrt(np.float32(d @ G @ d / 6.283185307179586))
    assert lib.vekImageEuclideanDistance(images(a), images(b)) == pytest.approx(float(expected), rel=1e-6)


def test_image_euclidean_distance_equals_separable_filters(lib, images):
    rng = np.random.default_rng(91)
    a = (smooth_field((256, 256), 92, 2.0) * 400).astype(np.int32)
    b = a + rng.integers(-20, 20, a.shape).astype(np.int32)
    k = np.arange(-40, 41)
    w = np.exp(-k * k / 2.0)
    d = (a - b).astype(float)
    g = ndimage.correlate1d(ndimage.correlate1d(d, w, axis=1, mode="constant"), w, axis=0, mode="constant")
    expected = np.sqrt(np.float32((d * g).sum() / 6.283185307179586))
    assert lib.vekImageEuclideanDistance(images(a), images(b)) == pytest.approx(float(expected), rel=1e-6)
