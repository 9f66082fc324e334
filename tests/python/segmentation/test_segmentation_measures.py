"""Segmentation measures, the label border image and the relaxation weights against scikit-image,
scikit-learn and numpy models: the border image and the box overlap through the module, the rest
through ctypes."""
import numpy as np
import pytest
from scipy import ndimage
from skimage.segmentation import find_boundaries, slic
from sklearn.metrics import f1_score, fbeta_score, jaccard_score

import pyvek
import segmentation_ctypes as sc
from conftest import own_handle, released


lib = own_handle(sc)
images = released(sc.Images)


def smooth_field(shape, seed, sigma=3.0):
    return ndimage.gaussian_filter(np.random.default_rng(seed).standard_normal(shape), sigma)


def slic_labels(shape, n_segments, seed):
    rgb = np.stack([smooth_field(shape, seed + i) for i in range(3)], axis=-1)
    rgb = (rgb - rgb.min()) / (rgb.max() - rgb.min())
    return slic(rgb, n_segments=n_segments, compactness=10, start_label=1, channel_axis=-1).astype(np.int32)


def gt_regions(shape, seed):
    """Connected regions of a smooth field above 0, labelled from 1, background 0."""
    return ndimage.label(smooth_field(shape, seed, 6.0) > 0)[0].astype(np.int32)


def block_labels(shape, block, nlabels, seed, zero=True):
    small = np.random.default_rng(seed).integers(0 if zero else 1, nlabels + 1, [-(-s // block) for s in shape])
    big = small
    for axis in range(len(shape)):
        big = np.repeat(big, block, axis=axis)
    return np.ascontiguousarray(big[tuple(slice(0, s) for s in shape)], dtype=np.int32)


def module_image(arr):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(arr, dtype=np.int32), arr.ndim == 3)


# ---- Border image -------------------------------------------------------------------------------

@pytest.mark.parametrize("labels", [
    block_labels((48, 64), 4, 5, 1),
    slic_labels((60, 50), 40, 2),
    block_labels((10, 12, 14), 3, 4, 3),
], ids=["blocks", "slic", "volume"])
def test_border_image_equals_find_boundaries(labels):
    """Without margins the inner boundaries; with margins the same on the image padded with a label of
    its own, cropped (labels touch the frame in every case)."""
    ours = pyvek.BorderImage(module_image(labels), False).AsNumPy()
    np.testing.assert_array_equal(ours, labels * find_boundaries(labels, connectivity=1, mode="inner"))
    padded = np.pad(labels, 1, constant_values=labels.max() + 1)
    crop = tuple(slice(1, -1) for _ in labels.shape)
    expected = (padded * find_boundaries(padded, connectivity=1, mode="inner"))[crop]
    np.testing.assert_array_equal(pyvek.BorderImage(module_image(labels), True).AsNumPy(), expected)


def test_border_image_of_a_square():
    labels = np.zeros((5, 5), np.int32)
    labels[1:4, 1:4] = 1
    expected = labels.copy()
    expected[2, 2] = 0
    np.testing.assert_array_equal(pyvek.BorderImage(module_image(labels), False).AsNumPy(), expected)


# ---- Relaxation weights -------------------------------------------------------------------------

def test_smooth_weights_and_norm_factor_equal_numpy(lib, images):
    basins = np.random.default_rng(4).integers(0, 1000, (64, 80)).astype(np.int32)
    beta = np.float32(0.37)
    w = sc.take_fimage(lib, lib.vekSmoothWeightImage(images(basins), beta), basins.shape)
    expected = (1.0 / (1.0 + (beta * basins.astype(np.float32)).astype(np.float64))).astype(np.float32)
    np.testing.assert_allclose(w, expected, rtol=1e-6)

    A = lib.vekCircular(1.5)
    fimg = lib.vekSmoothWeightImage(images(basins), beta)
    norm = sc.take_fimage(lib, lib.vekWeightNormFactor(fimg, A), basins.shape)
    lib.vekDestroyFImage(sc.ctypes.byref(fimg))
    lib.vekDestroyAdjRel(sc.ctypes.byref(A))
    padded = np.pad(expected, 1)
    model = np.zeros_like(expected)
    for dx, dy, _ in sc.relation(lib, "vekCircular", 1.5)[1:]:
        model += padded[1 + dy:1 + dy + basins.shape[0], 1 + dx:1 + dx + basins.shape[1]]
    np.testing.assert_allclose(norm, model, rtol=1e-6)


# ---- Overlap scores -----------------------------------------------------------------------------

def overlap_pairs():
    rng = np.random.default_rng(7)
    a = block_labels((40, 50), 5, 3, 8)
    yield a, block_labels((40, 50), 5, 3, 9)
    yield a, a
    yield (rng.random((30, 30)) < 0.3).astype(np.int32), (rng.random((30, 30)) < 0.6).astype(np.int32) * 4
    yield np.zeros((6, 6), np.int32), np.zeros((6, 6), np.int32)
    yield np.zeros((6, 6), np.int32), np.ones((6, 6), np.int32)


@pytest.mark.parametrize("pair", list(overlap_pairs()))
def test_fbeta_and_jaccard_equal_scikit_learn(lib, images, pair):
    label, gt = pair
    l, g = label.ravel() != 0, gt.ravel() != 0
    for beta in (0.5, 1.0, 2.0):
        ours = lib.vekFBetaScore(images(label), images(gt), beta)
        assert ours == pytest.approx(fbeta_score(g, l, beta=beta, zero_division=1.0), rel=1e-6)
    assert lib.vekJaccard(images(label), images(gt)) == pytest.approx(jaccard_score(g, l, zero_division=0), rel=1e-6)


@pytest.mark.parametrize("seed", [20, 21])
def test_fscore_equals_scikit_learn(lib, images, seed):
    rng = np.random.default_rng(seed)
    # Binary images of one value: label equality is agreement on the non-zero voxels.
    g = (smooth_field((60, 70), seed) > 0).astype(np.int32) * 3
    l = (smooth_field((60, 70), seed) + 0.3 * rng.standard_normal((60, 70)) > 0).astype(np.int32) * 3
    expected = f1_score(g.ravel() != 0, l.ravel() != 0, zero_division=1.0)
    assert lib.vekFScore(images(l), images(g)) == pytest.approx(expected, rel=1e-6)
    # Label images: the counts follow label equality, entries per label follow scikit-learn's.
    gl, ll = block_labels((60, 70), 5, 4, seed), block_labels((60, 70), 5, 5, seed + 1)
    e = lib.vekSegmentationErrors(images(gl), images(ll))
    right = (ll == gl) & (gl != 0)
    assert (e.tp, e.fp, e.fn, e.tn) == (right.sum(), ((gl == 0) & (ll != 0)).sum(), ((gl != 0) & ~right).sum(),
                                        ((gl == 0) & (ll == 0)).sum())
    per_label = sc.take_floats(lib, lib.vekFScoreMultiLabel(images(gl), images(ll), 6))
    expected = f1_score(gl.ravel(), ll.ravel(), labels=range(1, 7), average=None, zero_division=1.0)
    np.testing.assert_allclose(per_label[1:], expected, rtol=1e-6)
    assert per_label[0] == pytest.approx(expected.mean(), rel=1e-6)


@pytest.mark.parametrize("radius", [1.0, 1.5, 2.5])
def test_boundary_recall_equals_a_dilation(lib, images, radius):
    gt = find_boundaries(gt_regions((80, 90), 10), connectivity=1, mode="inner").astype(np.int32)
    border = find_boundaries(slic_labels((80, 90), 60, 11), connectivity=1, mode="inner").astype(np.int32)
    offsets = sc.relation(lib, "vekCircular", radius)
    r = max(max(abs(dx), abs(dy)) for dx, dy, _ in offsets)
    disk = np.zeros((2 * r + 1, 2 * r + 1), bool)
    for dx, dy, _ in offsets:
        disk[r + dy, r + dx] = True
    expected = (gt.astype(bool) & ndimage.binary_dilation(border.astype(bool), disk)).sum() / gt.sum()
    assert lib.vekBoundaryRecall(images(gt), images(border), radius) == pytest.approx(expected, rel=1e-6)


# ---- Superpixel scores --------------------------------------------------------------------------

def under_segmentation_models(gt, sp, threshold):
    """Both errors over the dense tables of (ground-truth value, superpixel)."""
    n = sp.size
    sizes = np.bincount(sp.ravel())
    err, slic_sum = 0, 0
    for g in range(0, gt.max() + 1):
        o = np.bincount(sp[gt == g], minlength=sizes.size)
        err += np.minimum(o, sizes - o)[1:].sum()
        with np.errstate(invalid="ignore", divide="ignore"):
            ratio = o.astype(np.float32) / sizes.astype(np.float32)
        slic_sum += sizes[1:][ratio[1:] >= np.float32(threshold)].sum()
    return err / n, (slic_sum - n) / n


@pytest.mark.parametrize("threshold", [0.05, 0.25, 0.0])
def test_under_segmentation_equals_numpy_models(lib, images, threshold):
    gt = gt_regions((90, 100), 12)
    sp = slic_labels((90, 100), 80, 13)
    err, slic_err = under_segmentation_models(gt, sp, threshold)
    assert lib.vekUnderSegmentation(images(gt), images(sp)) == pytest.approx(err, rel=1e-6)
    assert lib.vekUnderSegmentationSLIC(images(gt), images(sp), threshold) == pytest.approx(slic_err, rel=1e-6)


def border_with_margins(labels):
    padded = np.pad(labels, 1, constant_values=labels.max() + 1)
    return (padded * find_boundaries(padded, connectivity=1, mode="inner"))[1:-1, 1:-1]


def compactness_model(labels):
    border = np.pad(border_with_margins(labels), 1)
    ys, xs = labels.shape
    centre = border[1:-1, 1:-1]
    axis, diag = np.zeros(labels.max() + 1), np.zeros(labels.max() + 1)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dx == dy == 0:
                continue
            q = border[1 + dy:1 + dy + ys, 1 + dx:1 + dx + xs]
            same = (centre == q) & (centre > 0)
            np.add.at(axis if dx * dy == 0 else diag, centre[same], 1)
    perimeter = (0.9016 * axis + 1.289 * diag) / 2
    area = np.bincount(labels.ravel(), minlength=labels.max() + 1).astype(float)
    keep = (perimeter > 0) & (np.arange(labels.max() + 1) > 0)
    return (4 * np.pi * area[keep] / perimeter[keep] ** 2 * area[keep] / labels.size).sum()


def topology_model(labels):
    """Contacts counted in a dense matrix (own region, neighbour's region) over the 4- or 6-neighbours."""
    nl = labels.max() + 1
    frame = np.zeros(labels.shape, bool)
    for axis in range(labels.ndim):
        index = [slice(None)] * labels.ndim
        for end in (0, -1):
            index[axis] = end
            frame[tuple(index)] = True
    excluded = np.zeros(nl, bool)
    excluded[np.unique(labels[frame])] = True
    M = np.zeros((nl, nl))
    padded = np.pad(labels, 1)
    centre = padded[tuple(slice(1, -1) for _ in labels.shape)]
    for axis in range(labels.ndim):
        for step in (-1, 1):
            index = [slice(1, -1)] * labels.ndim
            index[axis] = slice(1 + step, padded.shape[axis] - 1 + step)
            q = padded[tuple(index)]
            hit = (centre > 0) & ~excluded[centre] & (q > 0) & (q != centre)
            np.add.at(M, (centre[hit], q[hit]), 1)
    spread, pairs = 0.0, 0
    for i in range(1, nl):
        c = M[i][M[i] > 0]
        if not excluded[i] and c.size:
            spread += np.abs(c - c.mean()).sum()
            pairs += c.size
    return spread / pairs


def test_compactness_and_topology_equal_numpy_models(lib, images):
    for seed in (14, 15):
        labels = slic_labels((100, 120), 90, seed)
        assert lib.vekCompactness2D(images(labels)) == pytest.approx(compactness_model(labels), rel=1e-5)
        assert lib.vekTopologyMeasure(images(labels)) == pytest.approx(topology_model(labels), rel=1e-5)
    volume = block_labels((12, 14, 16), 3, 30, 16, zero=False)
    assert lib.vekTopologyMeasure(images(volume)) == pytest.approx(topology_model(volume), rel=1e-5)


# ---- Boxes --------------------------------------------------------------------------------------

def module_box(begin, end):
    bb = pyvek.BoundingBox()
    bb.begin.x, bb.begin.y, bb.begin.z = begin
    bb.end.x, bb.end.y, bb.end.z = end
    return bb


@pytest.mark.parametrize("a, b, expected", [
    (((0, 0, 0), (10, 10, 0)), ((0, 0, 0), (10, 10, 0)), 1.0),
    (((0, 0, 0), (10, 10, 0)), ((5, 5, 0), (15, 15, 0)), 25 / 175),
    (((0, 0, 0), (10, 10, 10)), ((5, 5, 5), (15, 15, 15)), 125 / 1875),
    (((0, 0, 0), (10, 10, 10)), ((0, 0, 10), (10, 10, 20)), 0.0),
    (((0, 0, 0), (10, 10, 0)), ((10, 10, 0), (20, 20, 0)), 0.0),
])
def test_box_overlap_through_the_module(a, b, expected):
    assert pyvek.GetIoUDetection(module_box(*a), module_box(*b)) == pytest.approx(expected, rel=1e-6)
