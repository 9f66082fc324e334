"""Oriented and enhanced watersheds through the module, against a plain Python model of their loop
and against scikit-image; the watershed over a data set's feature distance through the shared
object, against the same loop on a port of the library's float heap."""
import ctypes

import numpy as np
import pytest
from skimage.segmentation import watershed as sk_watershed

import dataset_ctypes
import pyvek
from forest_model import seeded_forest
from module_arrays import pairs
from heap_model import BLACK, GRAY, Heap
from vek_ctypes import (AdjRelP, ImageP, LabeledSetP, array_from_image, bind, destroy_image, image_from_array,
                        labeled_set, relation_offsets)

F32 = np.float32


def image(values):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, dtype=np.int32), values.ndim == 3)


def mimage(features, tmp_path):
    """A multiband image of a float array shaped (y, x, bands) or (z, y, x, bands)."""
    path = tmp_path / "m.npy"
    np.save(path, np.ascontiguousarray(features, dtype=np.float32))
    return pyvek.ReadMImageFromNumPy(str(path))


def seed_set(seeds):
    elems = np.array([p for p, _ in seeds], np.int32)
    labels = np.array([l for _, l in seeds], np.int32)
    return pyvek.CreateLabeledSetFromCoord(elems, labels)


def float_array(values):
    return pyvek.CreateFloatArrayFromNumPy(np.array(values, np.float32))


def offsets_of(A):
    return [A[i] for i in range(A.n)]


def model_arc_watershed(shape, offsets, seeds, weight, parity, forbidden=()):
    """The loop in plain Python (forest_model): every neighbour that has not left the queue is
    offered max(value(p), w) (w doubled, plus 1 on object paths, with parity)."""

    def offer(p, q, pathval, label):
        w = weight(p, q, label[p])
        if parity:
            w = 2 * w + (1 if label[p] != 0 else 0)
        return max(pathval[p], w)

    return seeded_forest(shape, offsets, seeds, offer, forbidden)


def band_distance(f, p, q):
    sq = F32(0)
    for k in range(f.shape[1]):
        d = F32(f[q, k] - f[p, k])
        sq = F32(sq + d * d)
    return F32(np.sqrt(sq))


def oriented_weight(img, grad, alpha):
    iv, gv = img.ravel().tolist(), grad.ravel().tolist()

    def w(p, q, l):
        a = F32(alpha[l])
        f = F32(1) + a if iv[q] < iv[p] else F32(1) - a
        return int(F32(f * F32(gv[q])))
    return w


def oriented_cut_weight(img, alpha):
    iv = img.ravel().tolist()

    def w(p, q, l):
        a = F32(alpha[l])
        if iv[q] < iv[p]:
            return int(F32(F32(iv[p] - iv[q]) * (F32(1) + a)))
        return int(F32(F32(iv[q] - iv[p]) * (F32(1) - a)))
    return w


def random_seeds(rng, n, count, nlabels):
    elems = rng.integers(0, n, size=count)
    elems[-1] = elems[0]  # one voxel listed twice
    labels = rng.integers(0, nlabels, size=count)
    labels[:nlabels] = np.arange(nlabels)  # every label present, the background included
    return list(zip(elems.tolist(), labels.tolist()))


CASES = [
    # (shape, value range, given relation radius or None)
    ((32, 32), 50, None),
    ((32, 32), 3, 1.5),
    ((6, 7, 5), 20, None),
]


@pytest.mark.parametrize("shape,high,radius", CASES)
def test_oriented_watershed_and_water_cut_match_the_model(shape, high, radius):
    rng = np.random.default_rng(high)
    n = int(np.prod(shape))
    planar = len(shape) == 2
    A = (pyvek.Circular if planar else pyvek.Spheric)(radius or 1.0)
    offsets = offsets_of(A)
    for alpha in ([0.0, 0.0, 0.0], [0.3, -0.7, 0.5], [-1.0, 1.0, 0.25]):
        img = rng.integers(0, high + 1, size=shape)
        grad = rng.integers(0, high + 1, size=shape)
        seeds = random_seeds(rng, n, 7, 3)
        forbidden = sorted(set(rng.integers(0, n, size=5).tolist()))
        S, F, alphas = seed_set(seeds), pyvek.CreateSetFromList(forbidden), float_array(alpha)
        got = pyvek.OrientedWatershed(image(img), image(grad), A if radius else None, alphas, S, F).AsNumPy()
        expected = model_arc_watershed(shape, offsets, pairs(S), oriented_weight(img, grad, alpha), True, forbidden)
        np.testing.assert_array_equal(got.reshape(shape), expected)
        got = pyvek.OrientedWaterCut(image(img), A if radius else None, alphas, S, F).AsNumPy()
        expected = model_arc_watershed(shape, offsets, pairs(S), oriented_cut_weight(img, alpha), True, forbidden)
        np.testing.assert_array_equal(got.reshape(shape), expected)


@pytest.mark.parametrize("shape,high,radius", CASES)
def test_colour_and_enhanced_water_cuts_match_the_model(tmp_path, shape, high, radius):
    rng = np.random.default_rng(high + 1)
    n = int(np.prod(shape))
    planar = len(shape) == 2
    A = (pyvek.Circular if planar else pyvek.Spheric)(radius or 1.0)
    offsets = offsets_of(A)
    for beta, alpha in ((0.0, 0.0), (0.6, 0.5), (-1.0, 1.0)):
        features = rng.uniform(0, high, size=tuple(shape) + (3,)).astype(np.float32)
        f = features.reshape(n, 3)
        orient = rng.integers(0, 4, size=shape)
        obj = rng.integers(0, 255, size=shape)
        seeds = random_seeds(rng, n, 6, 3)
        S = seed_set(seeds)
        mimg = mimage(features, tmp_path)
        ov, objv = orient.ravel().tolist(), obj.ravel().tolist()
        b = F32(beta)

        def colour(p, q, _):
            d = band_distance(f, p, q)
            if ov[q] < ov[p]:
                return int(F32((F32(1) + b) * d))
            if ov[q] > ov[p]:
                return int(F32((F32(1) - b) * d))
            return int(d)

        got = pyvek.OrientedColorWaterCut(mimg, image(orient), A if radius else None, beta, S).AsNumPy()
        np.testing.assert_array_equal(got.reshape(shape), model_arc_watershed(shape, offsets, pairs(S), colour, True))
        a = F32(alpha)

        def enhanced(p, q, _):
            o = F32(abs(F32(objv[p]) - F32(objv[q])))
            return int(F32(F32(a * o) + F32((F32(1) - a) * band_distance(f, p, q))))

        got = pyvek.EnhancedWaterCut(mimg, image(obj), A if radius else None, S, alpha).AsNumPy()
        np.testing.assert_array_equal(got.reshape(shape), model_arc_watershed(shape, offsets, pairs(S), enhanced, False))


def test_oriented_watershed_edge_cases():
    seeds = [(0, 1), (32 * 32 - 1, 0)]
    S = seed_set(seeds)
    flat = np.zeros((32, 32), np.int32)
    # alpha 0 on a flat gradient: every tie goes to the background, the object keeps its seed alone.
    got = pyvek.OrientedWatershed(image(flat), image(flat), None, float_array([0.0, 0.0]), S, None).AsNumPy()
    expected = np.zeros((32, 32), np.int32)
    expected.flat[0] = 1
    np.testing.assert_array_equal(got, expected)
    # A forbidden wall keeps label 0 and is never crossed, even by the background.
    wall = [int(p) for p in np.ravel_multi_index((np.arange(32), np.full(32, 16)), (32, 32))]
    got = pyvek.OrientedWatershed(image(flat), image(flat), None, float_array([0.0, 0.0]),
                                  seed_set([(0, 1), (31, 0), (32 * 32 - 1, 1)]), pyvek.CreateSetFromList(wall))
    got = got.AsNumPy()
    assert (got[:, 16] == 0).all() and (got[:, :16] == 1).all()
    # Right of the wall: the object seed at the corner and the background seed at (0, 31) meet.
    assert got[31, 31] == 1 and got[0, 31] == 0

    # Two parallel edges of equal strength and opposite polarity: a brighter band between two
    # darker sides, the object seeded on the left and the background on the right.
    img = np.full((12, 30), 100, np.int32)
    img[:, 10:20] = 200
    grad = np.zeros_like(img)
    grad[:, [9, 10, 19, 20]] = 50
    band = np.s_[:, 11:19]
    S = seed_set([(0, 1), (29, 0)])
    holds = {}
    for a in (0.5, -0.5, 0.0):
        got = pyvek.OrientedWatershed(image(img), image(grad), None, float_array([0.0, a]), S, None).AsNumPy()
        assert (got[:, :9] == 1).all() and (got[:, 21:] == 0).all()
        holds[a] = np.unique(got[band]).tolist()
    # Going up into the band is cheap for a positive alpha (the border holds on the far, falling
    # edge), dear for a negative one; with alpha 0 both edges cost the same and the tie is the
    # background's.
    assert holds == {0.5: [1], -0.5: [0], 0.0: [0]}


def test_enhanced_watershed_blends_the_gradients():
    rng = np.random.default_rng(5)
    basins = rng.integers(0, 60, size=(32, 32))
    obj = np.zeros((32, 32), np.int32)
    obj[8:24, 10:26] = 255
    seeds = [(0, 1), (16 * 32 + 17, 2), (31 * 32 + 3, 1)]
    S = seed_set(seeds)
    A4 = pyvek.Circular(1.0)
    plain = pyvek.Watershed(image(basins), None, S, None).AsNumPy()
    for A in (None, A4):
        got = pyvek.EnhancedWatershed(image(basins), image(obj), A, S, 1.0).AsNumPy()
        np.testing.assert_array_equal(got, plain)
    G = pyvek.ImageBasins(image(obj), A4).AsNumPy()
    half = pyvek.Watershed(image((G + basins) // 2), None, S, None).AsNumPy()
    np.testing.assert_array_equal(pyvek.EnhancedWatershed(image(basins), image(obj), None, S, 0.5).AsNumPy(), half)
    only_obj = pyvek.Watershed(image(G), None, S, None).AsNumPy()
    np.testing.assert_array_equal(pyvek.EnhancedWatershed(image(basins), image(obj), None, S, 0.0).AsNumPy(),
                                  only_obj)


def test_enhanced_watershed_agrees_with_scikit_image_off_the_ridge():
    basins = np.zeros((32, 32), np.int32)
    basins[:, 15] = 100
    basins[10, 4] = 30
    obj = np.zeros_like(basins)
    seeds = [(0, 1), (31, 2)]
    ours = pyvek.EnhancedWatershed(image(basins), image(obj), None, seed_set(seeds), 1.0).AsNumPy()
    markers = np.zeros_like(basins)
    markers.flat[[0, 31]] = [1, 2]
    ref = sk_watershed(basins, markers, connectivity=1)
    off_ridge = basins != 100
    np.testing.assert_array_equal(ours[off_ridge], ref[off_ridge])
    assert set(np.unique(ours[:, 15])) <= {1, 2}


def model_voxel_dist_watershed(features, offsets, seeds):
    """The float-valued loop on the port of the library's heap: values start at the largest float,
    seeds at 0 in list order (a repeated seed is taken out and queued again); the arc weight is the
    Euclidean distance between features (the data set's distance 1, unit weights), a path's value
    its largest arc; a queued voxel that takes a better value moves up in the heap."""
    zs, ys, xs = features.shape[:-1] if features.ndim == 4 else (1,) + features.shape[:-1]
    f = features.reshape(-1, features.shape[-1]).astype(np.float32)
    n = f.shape[0]
    value = [float(np.finfo(np.float32).max)] * n
    label = [0] * n
    H = Heap(value)
    for p, lab in seeds:
        if H.color[p] == GRAY:
            H.remove_elem(p)
        label[p], value[p] = lab, 0.0
        H.queue(p)
    while H.node:
        p = H.remove()
        z, rem = divmod(p, xs * ys)
        y, x = divmod(rem, xs)
        for dx, dy, dz in offsets[1:]:
            u, v, t = x + dx, y + dy, z + dz
            if not (0 <= u < xs and 0 <= v < ys and 0 <= t < zs) or H.color[u + xs * (v + ys * t)] == BLACK:
                continue
            q = u + xs * (v + ys * t)
            diff = (f[p] - f[q]).astype(np.float32)
            w = float(np.sqrt(np.float32(np.dot(diff, diff))))
            tmp = max(value[p], w)
            if tmp < value[q]:
                label[q], value[q] = label[p], tmp
                H.queue(q)
    return np.array(label).reshape(features.shape[:-1])


@pytest.fixture(scope="module")
def dvek(libvek):
    bind(libvek)
    dataset_ctypes.bind(libvek)
    libvek.vekWatershedOnVoxelDist.restype = ImageP
    libvek.vekWatershedOnVoxelDist.argtypes = [dataset_ctypes.DataSetP, AdjRelP, LabeledSetP]
    return libvek


@pytest.mark.parametrize("shape,levels,radius", [((32, 32), 4, None), ((32, 32), 50, 1.5), ((6, 5, 7), 3, None)])
def test_watershed_on_voxel_dist_matches_the_heap_model(dvek, shape, levels, radius):
    rng = np.random.default_rng(levels)
    n = int(np.prod(shape))
    ref = image_from_array(dvek, np.zeros(shape, np.int32))
    planar = len(shape) == 2
    A = dvek.vekCircular(radius or 1.0) if planar else dvek.vekSpheric(radius or 1.0)
    for _ in range(3):
        # Few distinct levels: equal path values are common, so the heap's order shows.
        features = rng.integers(0, levels, size=tuple(shape) + (2,)).astype(np.float32)
        Z = dataset_ctypes.dataset_from_array(dvek, features.reshape(n, 2))
        dvek.vekSetRefData(Z, ref, 1)
        seeds = random_seeds(rng, n, 6, 3)
        S = labeled_set(dvek, seeds)
        out = dvek.vekWatershedOnVoxelDist(Z, A if radius else None, S)
        got = array_from_image(out, shape)
        assert (out.contents.dx, out.contents.dy, out.contents.dz) == (1.0, 1.0, 1.0)
        destroy_image(dvek, out)
        np.testing.assert_array_equal(got, model_voxel_dist_watershed(features, relation_offsets(A), seeds))
        dvek.vekDestroyLabeledSet(ctypes.byref(S))
        dataset_ctypes.destroy_dataset(dvek, Z)
    dvek.vekDestroyAdjRel(ctypes.byref(A))
    destroy_image(dvek, ref)


# ---- Absorption of small regions and the superpixel vote ----


def relabel(values, connectivity):
    """Connected regions of equal value (every value, -1 included), numbered from 1 in raster order
    of their first voxel, as the library's relabelling numbers them."""
    from skimage.measure import label as sk_label
    regions = sk_label(values, background=-(2**40), connectivity=connectivity)
    _, first = np.unique(regions.ravel(), return_index=True)
    order = np.argsort(np.argsort(first))
    return (order + 1)[np.searchsorted(np.unique(regions.ravel()), regions)]


def neighbour_offsets(ndim):
    rng = (-1, 0, 1)
    if ndim == 2:
        return [(dx, dy, 0) for dy in rng for dx in rng if (dx, dy) != (0, 0)]
    return [(dx, dy, dz) for dz in rng for dy in rng for dx in rng if (dx, dy, dz) != (0, 0, 0)]


def model_absorption(label, area, offsets, step=None):
    """The absorption on the port of the float heap: kept voxels queued in raster order at M - area
    (at 0 with a step cost), free ones at 2^31; a free neighbour above p's value takes the offer."""
    shape = label.shape
    zs, ys, xs = shape if len(shape) == 3 else (1,) + shape
    base = label + 1 if label.min() == 0 else label.copy()
    regions = relabel(base, label.ndim).ravel()
    sizes = np.bincount(regions)
    M = int(sizes.max())
    marked = np.where(sizes[regions] < area, -1, regions)
    result = (regions if step else marked).copy().tolist()
    n = regions.size
    value = [2.0**31] * n
    H = Heap(value)
    for p in range(n):
        if marked[p] != -1:
            value[p] = 0.0 if step else float(np.float32(M - sizes[regions[p]]))
            H.queue(p)
    while H.node:
        p = H.remove()
        z, rem = divmod(p, xs * ys)
        y, x = divmod(rem, xs)
        for dx, dy, dz in offsets:
            u, v, t = x + dx, y + dy, z + dz
            if not (0 <= u < xs and 0 <= v < ys and 0 <= t < zs):
                continue
            q = u + xs * (v + ys * t)
            if marked[q] != -1 or not value[q] > value[p]:
                continue
            tmp = step(p, q, value[p]) if step else value[p]
            if tmp < value[q]:
                result[q], value[q] = result[p], tmp
                H.queue(q)
    return relabel(np.array(result).reshape(shape), label.ndim), base


@pytest.fixture(scope="module")
def avek(libvek):
    bind(libvek)
    libvek.vekSelectAndPropagateRegionsAboveArea.restype = ImageP
    libvek.vekSelectAndPropagateRegionsAboveArea.argtypes = [ImageP, ctypes.c_int]
    return libvek


@pytest.mark.parametrize("shape,nlabels,area", [((32, 32), 2, 0), ((32, 32), 3, 1), ((32, 32), 2, 6),
                                                ((32, 32), 4, 30), ((8, 7, 6), 3, 5)])
def test_absorption_matches_the_model(avek, shape, nlabels, area):
    rng = np.random.default_rng(area + nlabels)
    label = rng.integers(0, nlabels, size=shape).astype(np.int32)
    label[: shape[0] // 2] //= nlabels  # a large region of zeros beside small speckles
    img = image_from_array(avek, label)
    out = avek.vekSelectAndPropagateRegionsAboveArea(img, area)
    got = array_from_image(out, shape)
    changed = array_from_image(img, shape)
    destroy_image(avek, out)
    destroy_image(avek, img)
    expected, base = model_absorption(label, area, neighbour_offsets(len(shape)))
    # The caller's image is shifted by one when its smallest value is 0.
    np.testing.assert_array_equal(changed, base)
    np.testing.assert_array_equal(got, expected)
    if area <= 1:
        np.testing.assert_array_equal(got, relabel(label, len(shape)))


@pytest.mark.parametrize("shape,area", [((32, 32), 8), ((32, 32), 1), ((6, 7, 5), 4)])
def test_absorption_by_colour_matches_the_model(shape, area):
    rng = np.random.default_rng(area)
    label = rng.integers(0, 3, size=shape).astype(np.int32)
    label[: shape[0] // 2] = 0
    grey = rng.integers(0, 255, size=shape).astype(np.int32)
    gv = grey.ravel().tolist()

    def step(p, q, vp):
        return max(vp, float(np.float32(abs(gv[q] - gv[p]))))

    lab = image(label)
    got = pyvek.SelectAndPropagateRegionsAboveAreaByColor(image(grey), lab, area).AsNumPy().reshape(shape)
    expected, base = model_absorption(label, area, neighbour_offsets(len(shape)), step)
    np.testing.assert_array_equal(lab.AsNumPy().reshape(shape), base)
    np.testing.assert_array_equal(got, expected)


def test_superpixel_majority_vote_matches_numpy():
    rng = np.random.default_rng(3)
    comp = rng.integers(-2, 40, size=(32, 32)).astype(np.int32)
    obj = rng.integers(0, 256, size=(32, 32)).astype(np.int32)
    for t in (0.0, 0.3, 0.5, 0.99):
        votes = np.where(F32(t) < obj.astype(np.float32) / F32(obj.max()), 1, -1)
        total = np.bincount((comp - comp.min()).ravel(), weights=votes.ravel())
        expected = (total[(comp - comp.min())] >= 1).astype(np.int32)
        got = pyvek.SuperPixelMajorityVote(image(comp), image(obj), t).AsNumPy()
        np.testing.assert_array_equal(got, expected)
    # An even split is no majority.
    comp = np.zeros((2, 4), np.int32)
    obj = np.array([[255, 255, 255, 255], [0, 0, 0, 0]], np.int32)
    assert (pyvek.SuperPixelMajorityVote(image(comp), image(obj), 0.5).AsNumPy() == 0).all()
    obj[1, 0] = 255
    assert (pyvek.SuperPixelMajorityVote(image(comp), image(obj), 0.5).AsNumPy() == 1).all()
