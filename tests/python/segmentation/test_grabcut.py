"""GrabCut and its Gaussian mixtures: the mixture fit and densities against numpy and scipy, the
uncertainty maps against OpenCV's GC_* values, and the segmentation against cv2.grabCut on
synthetic colour scenes and on scikit-image's photographs."""
import ctypes
import math
from ctypes import POINTER, c_double, c_int

import cv2
import numpy as np
import pytest
from scipy import stats
from skimage import data

import pyvek


class GMM(ctypes.Structure):
    _fields_ = [(name, POINTER(c_double)) for name in
                ("coefs", "mean", "cov", "inv_cov", "cov_det", "sums", "prods")] + [
        ("sample_counts", POINTER(c_int)), ("total_sample_count", c_int), ("k", c_int)]


@pytest.fixture(scope="module")
def lib(libvek_path):
    lib = ctypes.CDLL(libvek_path)
    lib.vekGMMAddSample.argtypes = [POINTER(GMM), POINTER(ctypes.c_float), c_int]
    lib.vekGMMBuildModel.argtypes = [POINTER(GMM)]
    for name in ("vekGMMPixPDF", "vekGMMPixProb"):
        getattr(lib, name).argtypes = [POINTER(GMM), POINTER(c_double), c_int]
        getattr(lib, name).restype = c_double
    lib.vekGMMPixCDF.argtypes = [POINTER(GMM), POINTER(c_double), c_int, c_double]
    lib.vekGMMPixCDF.restype = c_double
    return lib


class Mixture:
    """A mixture record over numpy arrays, filled through the library."""

    def __init__(self, k):
        self.arrays = {n: np.zeros(k * s) for n, s in
                       (("coefs", 1), ("mean", 3), ("cov", 9), ("inv_cov", 9), ("cov_det", 1), ("sums", 3),
                        ("prods", 9))}
        self.counts = np.zeros(k, np.int32)
        self.rec = GMM(**{n: a.ctypes.data_as(POINTER(c_double)) for n, a in self.arrays.items()},
                       sample_counts=self.counts.ctypes.data_as(POINTER(c_int)), total_sample_count=0, k=k)

    def __getattr__(self, name):
        return self.arrays[name]


def fitted_mixture(lib, samples, groups, k):
    g = Mixture(k)
    for x, c in zip(samples, groups):
        lib.vekGMMAddSample(ctypes.byref(g.rec), np.ascontiguousarray(x, np.float32).ctypes.data_as(
            POINTER(ctypes.c_float)), int(c))
    lib.vekGMMBuildModel(ctypes.byref(g.rec))
    return g


def test_mixture_fit_and_densities_equal_numpy(lib):
    rng = np.random.default_rng(4)
    k = 4
    groups = rng.integers(0, k - 1, 300)  # the last component gets no sample
    samples = (rng.normal(size=(300, 3)) * [5, 2, 1] + groups[:, None] * 7).astype(np.float32)
    # A component of three equal samples: its covariance is raised by 0.01 on the diagonal.
    samples[:3] = [1, 2, 3]
    groups[:3] = 0
    samples[3:][groups[3:] == 0] += rng.normal(size=3).astype(np.float32) * 50
    g = fitted_mixture(lib, samples, groups, k)
    x64 = samples.astype(np.float64)
    for c in range(k):
        sel = x64[groups == c]
        if len(sel) == 0:
            assert g.coefs[c] == 0 and np.all(g.mean[3 * c:3 * c + 3] == 0)
            continue
        assert g.coefs[c] == pytest.approx(len(sel) / 300)
        mu = sel.mean(0)
        # Products are formed in single precision, as the library sums them.
        xs32 = samples[groups == c]
        prods = (xs32[:, :, None] * xs32[:, None, :]).astype(np.float64).sum(0)
        cov = prods / len(sel) - np.outer(mu, mu)
        np.testing.assert_allclose(cov, np.cov(sel.T, bias=True), rtol=1e-4, atol=1e-4)
        if np.linalg.det(cov) < 1e-7:
            cov += 0.01 * np.eye(3)
        np.testing.assert_allclose(g.mean[3 * c:3 * c + 3], mu, rtol=1e-9)
        np.testing.assert_allclose(g.cov[9 * c:9 * c + 9].reshape(3, 3), cov, rtol=1e-6, atol=1e-9)
        assert g.cov_det[c] == pytest.approx(np.linalg.det(cov), rel=1e-6)
        np.testing.assert_allclose(g.inv_cov[9 * c:9 * c + 9].reshape(3, 3), np.linalg.inv(cov), rtol=1e-6)
        for x in rng.normal(size=(5, 3)) * 4 + mu:
            d = x - mu
            m = d @ np.linalg.inv(cov) @ d
            xp = x.ctypes.data_as(POINTER(c_double))
            assert lib.vekGMMPixPDF(ctypes.byref(g.rec), xp, c) == pytest.approx(
                np.exp(-0.5 * m) / np.sqrt(np.linalg.det(cov)), rel=1e-6)
            cdf = lib.vekGMMPixCDF(ctypes.byref(g.rec), xp, c, 0.0)
            wh = 0.5 * math.erfc(-((m / 3) ** (1 / 3) - 0.9259259) / 0.2721655 * 0.7071067811865476)
            assert cdf == pytest.approx(wh, rel=1e-9)
            assert abs(cdf - stats.chi2.cdf(m, 3)) < 6e-3
            prob = lib.vekGMMPixProb(ctypes.byref(g.rec), xp, c)
            assert prob == pytest.approx(lib.vekGMMPixCDF(ctypes.byref(g.rec), xp, c, 0.01)
                                         - lib.vekGMMPixCDF(ctypes.byref(g.rec), xp, c, -0.01), abs=1e-12)
    # The empty component has no density anywhere.
    x = np.zeros(3)
    assert lib.vekGMMPixPDF(ctypes.byref(g.rec), x.ctypes.data_as(POINTER(c_double)), k - 1) == 0
    assert lib.vekGMMPixProb(ctypes.byref(g.rec), x.ctypes.data_as(POINTER(c_double)), k - 1) == 0


def test_uncertainty_maps_use_opencv_values():
    assert (cv2.GC_BGD, cv2.GC_FGD, cv2.GC_PR_BGD, cv2.GC_PR_FGD) == (0, 1, 2, 3)
    label = np.zeros((6, 7), np.int32)
    label[1:4, 2:5] = 1
    label[4, 6] = 2
    img = pyvek.CreateImageFromNumPy(label, False)
    A = pyvek.Circular(1.0)
    got = pyvek.LabelToUncertMap(img, A).AsNumPy().reshape(label.shape)
    # Expected: 1/0 by label, 3/2 where a 4-neighbour holds another label value.
    pad = np.pad(label, 1, mode="edge")
    border = np.zeros(label.shape, bool)
    for dy, dx in ((0, 1), (0, -1), (1, 0), (-1, 0)):
        border |= pad[1 + dy:1 + dy + label.shape[0], 1 + dx:1 + dx + label.shape[1]] != label
    expected = np.where(border, np.where(label != 0, cv2.GC_PR_FGD, cv2.GC_PR_BGD),
                        np.where(label != 0, cv2.GC_FGD, cv2.GC_BGD))
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(pyvek.MaybeForeground(img).AsNumPy().reshape(label.shape),
                                  np.where(label != 0, cv2.GC_PR_FGD, cv2.GC_BGD))
    mp = pyvek.CreateImageFromNumPy(np.array([[0, 1, 2, 3]], np.int32), False)
    np.testing.assert_array_equal(pyvek.UncertMapToLabel(mp).AsNumPy().ravel(), [0, 1, 0, 1])
    # Without borders the map is binary.
    flat = pyvek.CreateImageFromNumPy(np.ones((3, 3), np.int32), False)
    assert np.all(pyvek.LabelToUncertMap(flat, A).AsNumPy() == 1)


def colour_scene(shape, seed):
    """One object of one colour family on a background of two others, with noise; returns the
    image (uint8 BGR), the ground truth and a loose rectangle map (0 outside, 3 inside)."""
    rng = np.random.default_rng(seed)
    h, w = shape
    yy, xx = np.indices(shape)
    cy, cx = h / 2 + rng.uniform(-3, 3), w / 2 + rng.uniform(-3, 3)
    gt = ((yy - cy) / (h / 4)) ** 2 + ((xx - cx) / (w / 3.5)) ** 2 < 1
    bg_cols = rng.uniform(0, 255, (2, 3))
    img = np.where((xx < w / 2)[..., None], bg_cols[0], bg_cols[1])
    fg = rng.uniform(0, 255, 3)
    while np.min(np.abs(bg_cols - fg).sum(1)) < 110:
        fg = rng.uniform(0, 255, 3)
    img = np.where(gt[..., None], fg, img) + rng.normal(0, 28, shape + (3,))
    img = np.clip(img, 0, 255).astype(np.uint8)
    ys, xs = np.nonzero(gt)
    rect = np.zeros(shape, np.int32)
    rect[max(ys.min() - 6, 0):ys.max() + 7, max(xs.min() - 6, 0):xs.max() + 7] = 3
    return img, gt, rect


def dice(a, b):
    return 2 * np.logical_and(a, b).sum() / (a.sum() + b.sum())


def grabcut(img, rect, iters):
    """GrabCut of img from the map rect, beta from GraphCutBeta."""
    m = pyvek.CreateMImageFromNumPy(np.ascontiguousarray(img, np.float32))
    beta = pyvek.GraphCutBeta(m)
    return pyvek.GrabCut(m, pyvek.CreateImageFromNumPy(rect, False), beta, iters).AsNumPy().reshape(rect.shape)


def opencv_grabcut(bgr, rect):
    mask = rect.astype(np.uint8)
    bgd, fgd = np.zeros((1, 65)), np.zeros((1, 65))
    cv2.setRNGSeed(0)
    cv2.grabCut(bgr, mask, None, bgd, fgd, 5, cv2.GC_INIT_WITH_MASK)
    return (mask & 1) == 1


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_grabcut_matches_opencv_on_colour_scenes(seed):
    img, gt, rect = colour_scene((64, 72), seed)
    cv_dice = dice(opencv_grabcut(img, rect), gt)
    pyvek.RandomSeed(7)
    seg = grabcut(img, rect, 5)
    assert np.all(seg[rect == 0] == 0)
    assert dice(seg == 1, gt) >= cv_dice - 0.02
    pyvek.RandomSeed(7)
    np.testing.assert_array_equal(grabcut(img, rect, 5), seg)


# Photographs nobody here drew, each with a rectangle a user could drag around the object, and the
# least Dice against cv2.grabCut from the same rectangle (5 iterations, beta from GraphCutBeta). The
# 4-neighbourhood and the k-means start differ from OpenCV's, so the masks do not coincide; with a
# contrast term in the units of GraphCutBeta they follow the same edges (0.91, 0.86 and 0.65 here),
# where a contrast term that ignores edges gave blobs hugging the rectangle (0.83, 0.78 and 0.60).
PHOTOGRAPHS = [
    ("astronaut", (slice(5, 507), slice(5, 380)), 0.85),
    ("chelsea", (slice(10, 300), slice(10, 420)), 0.85),
    ("coffee", (slice(40, 320), slice(150, 470)), 0.62),
]


@pytest.mark.parametrize("name, box, least", PHOTOGRAPHS, ids=[p[0] for p in PHOTOGRAPHS])
def test_grabcut_follows_opencv_on_photographs(name, box, least):
    rgb = getattr(data, name)()
    rect = np.zeros(rgb.shape[:2], np.int32)
    rect[box] = 3
    theirs = opencv_grabcut(np.ascontiguousarray(rgb[..., ::-1]), rect)
    pyvek.RandomSeed(7)
    ours = grabcut(rgb, rect, 5) == 1
    assert not ours[rect == 0].any()
    assert dice(ours, theirs) >= least, dice(ours, theirs)


def test_grabcut_edge_cases():
    img, gt, rect = colour_scene((40, 44), 9)
    regions = rect.copy()
    regions[gt & (np.indices(gt.shape)[1] < 20)] = 1  # a fixed object part
    pyvek.RandomSeed(3)
    np.testing.assert_array_equal(grabcut(img, regions, 0), (regions & ~2) == 1)
    pyvek.RandomSeed(3)
    seg = grabcut(img, regions, 3)
    assert np.all(seg[regions == 1] == 1) and np.all(seg[regions == 0] == 0)
    # Three colours only: k-means finds fewer than five groups in the object.
    flat = np.zeros((20, 20, 3), np.uint8)
    flat[:, :, 0] = 200
    flat[5:15, 5:8] = (10, 200, 30)
    flat[5:15, 8:12] = (40, 40, 220)
    flat[5:15, 12:15] = (220, 220, 30)
    r = np.zeros((20, 20), np.int32)
    r[3:17, 3:17] = 3
    pyvek.RandomSeed(1)
    seg = grabcut(flat, r, 2)
    assert seg[10, 10] == 1 and seg[0, 0] == 0


def test_gmm_dataset_density():
    rng = np.random.default_rng(2)
    bands = rng.normal(100, 20, (12, 14, 3)).astype(np.float32)
    m = pyvek.CreateMImageFromNumPy(bands)
    train = pyvek.MImageToDataSet(m, None, 0.0)
    pyvek.RandomSeed(5)
    dens = pyvek.GMMDataSetDist(train, m, 3).AsNumPy().ravel()
    assert dens.shape == (12 * 14,) and np.all(np.isfinite(dens)) and np.all(dens > 0)
    assert 1 <= train.ngroups <= 3
    # The density falls off away from the data.
    far = pyvek.CreateMImageFromNumPy(np.full((2, 2, 3), 400, np.float32))
    pyvek.RandomSeed(5)
    assert np.all(pyvek.GMMDataSetDist(train, far, 3).AsNumPy() < dens.min())
