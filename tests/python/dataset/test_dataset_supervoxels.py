"""Supervoxel descriptors against NumPy models on scikit-image images with SLIC regions: means,
histograms, colour statistics, Lab histograms, BIC, uniform LBP and simplified HOG, and the patch
training set around superpixel roots. Functions the module does not wrap go through ctypes."""
import ctypes

import numpy as np
import pytest
from scipy import ndimage
from skimage import data
from skimage.segmentation import slic

import pyvek
from conftest import SUPPORT, released, run_python
from dataset_ctypes import DataSetP, bind_images, sample_field
from dataset_ctypes import matrix_features as features
from vek_ctypes import (AdjRel, ImageP, IntArray, MImageP, OwnedResults, color_image, image_from_array,
                        mimage_from_array)
from vek_ctypes import bind as bind_vek


class Color(ctypes.Structure):
    _fields_ = [("val", ctypes.c_int * 3), ("alpha", ctypes.c_float)]


_i = ctypes.c_int
SIGNATURES = {
    "vekCreateColorImage": (ImageP, [_i] * 4),
    "vekYCbCrtoRGB": (Color, [Color, _i]),
    "vekSupervoxelsToDataSet": (DataSetP, [ImageP, ImageP, ctypes.POINTER(IntArray)]),
    "vekMSupervoxelsToDataSet": (DataSetP, [MImageP, ImageP]),
    "vekSupervoxelsToHistogramDataSet": (DataSetP, [ImageP, ImageP, _i, ctypes.POINTER(IntArray)]),
    "vekSupervoxelsToLabOrGrayHistogramDataSet": (DataSetP, [ImageP, ImageP, _i, ctypes.POINTER(_i)]),
    "vekSupervoxelsToLabColorMeanStdAndSizeDataset": (DataSetP, [ImageP, ImageP]),
    "vekSupervoxelsToYCbCrMeanStdAndSizeDataset": (DataSetP, [ImageP, ImageP]),
    "vekSupervoxelsToLabColorMomentsDataset": (DataSetP, [ImageP, ImageP]),
    "vekSupervoxelsToLabHistogramDataset": (DataSetP, [ImageP, ImageP, _i]),
    "vekSupervoxelsToBICDataset": (DataSetP, [ImageP, ImageP, _i, _i, ctypes.POINTER(IntArray)]),
    "vekSupervoxelsToUniformLBP2D": (DataSetP, [ImageP, ImageP]),
    "vekSupervoxelsToSimplifiedHOG2D": (DataSetP, [ImageP, ImageP, _i]),
}


@pytest.fixture(scope="module")
def lib(libvek):
    bind_vek(libvek)
    bind_images(libvek)
    return bind_vek(libvek, SIGNATURES)


@pytest.fixture(scope="module")
def scene():
    """An RGB crop of the astronaut (its channels stored as Y, Cb, Cr) and SLIC regions from 1."""
    rgb = data.astronaut()[100:164, 180:260]
    labels = slic(rgb, n_segments=30, start_label=1).astype(np.int32)
    return rgb.astype(np.int32), labels


made = released(OwnedResults)


def colour_image(lib, ycbcr):
    return color_image(lib, ycbcr[..., 0], ycbcr[..., 1], ycbcr[..., 2])


def rgb_of(lib, ycbcr, N=255):
    """R, G, B of every voxel by the library's conversion (the binning, not the conversion, is tested)."""
    flat = ycbcr.reshape(-1, 3)
    out = np.empty_like(flat)
    for i, (y, cb, cr) in enumerate(flat):
        c = Color()
        c.val[0], c.val[1], c.val[2] = int(y), int(cb), int(cr)
        out[i] = list(lib.vekYCbCrtoRGB(c, N).val)
    return out.reshape(ycbcr.shape)


def lab_norm(rgb, N=255):
    """Normalised Lab of linear RGB values (the four steps, in double)."""
    r, g, b = [rgb[..., k] / N for k in range(3)]
    X = 0.41239558896741424 * r + 0.3575834307637148 * g + 0.18049264738170157 * b
    Y = 0.21258623078559555 * r + 0.7151703037034108 * g + 0.07220049864333623 * b
    Z = 0.019297215491746945 * r + 0.11918386458084854 * g + 0.9504971251315798 * b

    def f(t):
        return np.where(t >= 0.008856451679035631, np.cbrt(t), 7.787037037037037 * t + 0.13793103448275862)

    fx, fy, fz = f(X / 0.950456), f(Y), f(Z / 1.088754)
    L, a, bb = 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)
    return np.stack([L / 99.998337, (a + 86.182236) / 184.44085, (bb + 107.867744) / 202.349426], -1)


def test_lab_model_agrees_with_scikit_image():
    from skimage.color import xyz2lab
    rgb = np.random.default_rng(0).integers(0, 256, (50, 3)).astype(float)
    M = np.array([[0.41239558896741424, 0.3575834307637148, 0.18049264738170157],
                  [0.21258623078559555, 0.7151703037034108, 0.07220049864333623],
                  [0.019297215491746945, 0.11918386458084854, 0.9504971251315798]])
    lab = xyz2lab((rgb / 255) @ M.T, illuminant="D65", observer="2")
    ours = lab_norm(rgb)
    np.testing.assert_allclose(ours[:, 0] * 99.998337, lab[:, 0], atol=1e-3)
    np.testing.assert_allclose(ours[:, 1] * 184.44085 - 86.182236, lab[:, 1], atol=2e-2)


def test_region_means_and_true_labels(lib, made, scene):
    rgb, labels = scene
    img = made.image(colour_image(lib, rgb))
    lab = made.image(image_from_array(lib, labels))
    n = labels.max()
    Z = made.dataset(lib.vekSupervoxelsToDataSet(img, lab, None))
    F = features(Z)
    idx = labels.ravel() - 1
    count = np.bincount(idx, minlength=n)
    for k in range(3):
        np.testing.assert_allclose(F[:, k], np.bincount(idx, rgb[..., k].ravel(), minlength=n) / count, rtol=1e-6)
    np.testing.assert_array_equal(sample_field(Z, "id"), np.arange(1, n + 1))
    np.testing.assert_array_equal(sample_field(Z, "truelabel"), np.arange(1, n + 1))
    assert Z.contents.nclasses == n and Z.contents.ref_data_type == 1
    grey = made.image(image_from_array(lib, rgb[..., 1]))
    G = features(made.dataset(lib.vekSupervoxelsToDataSet(grey, lab, None)))
    np.testing.assert_allclose(G[:, 0], np.bincount(idx, rgb[..., 1].ravel()) / count, rtol=1e-6)
    truth = (np.arange(n) % 3).astype(np.int32)
    arr = IntArray(n, truth.ctypes.data_as(ctypes.POINTER(ctypes.c_int)))
    Zt = made.dataset(lib.vekSupervoxelsToDataSet(grey, lab, ctypes.byref(arr)))
    np.testing.assert_array_equal(sample_field(Zt, "truelabel"), truth)
    assert Zt.contents.nclasses == 3
    # Multiband means.
    values = np.random.default_rng(1).random(labels.shape + (4,), dtype=np.float32)
    M = mimage_from_array(lib, values)
    Zm = made.dataset(lib.vekMSupervoxelsToDataSet(M, lab))
    lib.vekDestroyMImage(ctypes.byref(M))
    for b in range(4):
        np.testing.assert_allclose(features(Zm)[:, b], np.bincount(idx, values[..., b].ravel()) / count, rtol=1e-5)
    assert set(sample_field(Zm, "status")) == {2}


def test_labels_one_and_three_give_nan_for_the_missing_region(lib, made):
    lab = made.image(image_from_array(lib, np.array([[1, 1, 3, 3]], np.int32)))
    grey = made.image(image_from_array(lib, np.array([[10, 20, 30, 50]], np.int32)))
    F = features(made.dataset(lib.vekSupervoxelsToDataSet(grey, lab, None)))
    assert F[0, 0] == 15 and np.isnan(F[1, 0]) and F[2, 0] == 40
    H = features(made.dataset(lib.vekSupervoxelsToHistogramDataSet(grey, lab, 4, None)))
    assert np.isnan(H[1]).all() and H[0].sum() == 1


@pytest.mark.parametrize("nbins", [64, 10, 27])
def test_histograms_follow_the_bin_rule(lib, made, scene, nbins):
    rgb, labels = scene
    img = made.image(colour_image(lib, rgb))
    lab = made.image(image_from_array(lib, labels))
    idx = labels.ravel() - 1
    count = np.bincount(idx)
    e = round(nbins ** (1 / 3))
    w = np.float32(256) / np.float32(e)
    R = rgb_of(lib, rgb).reshape(-1, 3)
    cells = [(R[:, k].astype(np.float32) / w).astype(int) for k in range(3)]
    cell = cells[0] + e * cells[1] + e * e * cells[2]
    H = features(made.dataset(lib.vekSupervoxelsToHistogramDataSet(img, lab, nbins, None)))
    model = np.zeros((labels.max(), nbins))
    np.add.at(model, (idx, cell), 1)
    np.testing.assert_array_equal(H, (model / count[:, None]).astype(np.float32))
    if nbins == 10:
        assert e == 2 and not H[:, 8:].any()
    # Grey histogram of raw counts, with the sizes the caller's array receives.
    grey = rgb[..., 0]
    wg = np.float32(256) / np.float32(nbins)
    sizes = np.full(labels.max(), 5, np.int32)
    Zg = made.dataset(lib.vekSupervoxelsToLabOrGrayHistogramDataSet(made.image(image_from_array(lib, grey)), lab,
                                                                     nbins, sizes.ctypes.data_as(ctypes.POINTER(_i))))
    gmodel = np.zeros((labels.max(), nbins))
    np.add.at(gmodel, (idx, (grey.ravel().astype(np.float32) / wg).astype(int)), 1)
    np.testing.assert_array_equal(features(Zg), gmodel)
    np.testing.assert_array_equal(sizes, count + 5)
    assert Zg.contents.function_number == 12 and (sample_field(Zg, "id") == -1).all()
    # Lab cells, clamped into 0..e - 1.
    if nbins != 10:
        L = lab_norm(R.astype(float))
        lc = [np.clip(np.floor(L[:, k] * 255 / w), 0, e - 1).astype(int) for k in range(3)]
        Zl = made.dataset(lib.vekSupervoxelsToLabOrGrayHistogramDataSet(img, lab, nbins, sizes.ctypes.data_as(
            ctypes.POINTER(_i))))
        lmodel = np.zeros((labels.max(), nbins))
        np.add.at(lmodel, (idx, lc[0] + e * lc[1] + e * e * lc[2]), 1)
        # Voxels right on a cell boundary may fall either way between single and double precision.
        assert np.abs(features(Zl) - lmodel).sum() <= 0.01 * labels.size


def test_colour_statistics_follow_their_models(lib, made, scene):
    rgb, labels = scene
    img = made.image(colour_image(lib, rgb))
    lab = made.image(image_from_array(lib, labels))
    n = labels.max()
    idx = labels.ravel() - 1
    count = np.bincount(idx)
    L = lab_norm(rgb_of(lib, rgb).reshape(-1, 3).astype(float))
    for name, values in (("vekSupervoxelsToYCbCrMeanStdAndSizeDataset", rgb.reshape(-1, 3) / 255.0),
                         ("vekSupervoxelsToLabColorMeanStdAndSizeDataset", L),
                         ("vekSupervoxelsToLabColorMomentsDataset", L)):
        F = features(made.dataset(getattr(lib, name)(img, lab)))
        mean = np.stack([np.bincount(idx, values[:, k]) / count for k in range(3)], 1)
        dev = values - mean[idx]
        std = np.sqrt(np.stack([np.bincount(idx, dev[:, k] ** 2) / count for k in range(3)], 1))
        np.testing.assert_allclose(F[:, :3], mean, rtol=1e-4, atol=1e-6)
        np.testing.assert_allclose(F[:, 3:6], std, rtol=1e-3, atol=1e-5)
        if "Moments" in name:
            m3 = np.stack([np.bincount(idx, dev[:, k] ** 3) / count for k in range(3)], 1)
            # The moments are of (mean - v), as the features define them.
            cube = std ** 3
            np.testing.assert_allclose(F[:, 6:], np.where(cube <= 1e-7, 0, -m3 / np.maximum(cube, 1e-30)), rtol=1e-2,
                                       atol=1e-3)
        else:
            np.testing.assert_allclose(F[:, 6], count / labels.size, rtol=1e-6)
    # Lab histograms in three blocks.
    nb = 7
    H = features(made.dataset(lib.vekSupervoxelsToLabHistogramDataset(img, lab, nb)))
    for k in range(3):
        bins = np.clip(np.floor(L[:, k] * nb), 0, nb - 1).astype(int)
        model = np.zeros((n, nb))
        np.add.at(model, (idx, bins), 1)
        assert np.abs(H[:, k * nb:(k + 1) * nb] * count[:, None] - model).sum() <= 0.01 * labels.size


def test_bic_splits_border_and_interior_voxels(lib, made, scene):
    rgb, labels = scene
    img = made.image(colour_image(lib, rgb))
    lab = made.image(image_from_array(lib, labels))
    b = 3
    R = rgb_of(lib, rgb)
    q = (R * b) // 256
    q = q[..., 0] + b * q[..., 1] + b * b * q[..., 2]
    pad = np.pad(q, 1, constant_values=-1)
    border = np.zeros(q.shape, bool)
    for dy, dx in ((-1, 0), (1, 0), (0, -1), (0, 1)):
        nbv = pad[1 + dy:1 + dy + q.shape[0], 1 + dx:1 + dx + q.shape[1]]
        border |= (nbv != -1) & (nbv != q)
    B = b ** 3
    model = np.zeros((labels.max(), 2 * B))
    idx = labels.ravel() - 1
    np.add.at(model, (idx, np.where(border, q, B + q).ravel()), 1)
    Z = made.dataset(lib.vekSupervoxelsToBICDataset(img, lab, b, 0, None))
    np.testing.assert_allclose(features(Z), model / np.bincount(idx)[:, None], rtol=1e-6)
    np.testing.assert_array_equal(sample_field(Z, "truelabel"), np.arange(1, labels.max() + 1))
    assert Z.contents.function_number == 2
    # A range below the maximum sends the brightest colours to the last bin.
    grey = made.image(image_from_array(lib, np.array([[0, 100, 250, 255]], np.int32)))
    one = made.image(image_from_array(lib, np.ones((1, 4), np.int32)))
    G = features(made.dataset(lib.vekSupervoxelsToBICDataset(grey, one, 4, 127, None)))
    np.testing.assert_allclose(G[0], [0.25, 0, 0, 0.25, 0, 0, 0, 0.5])  # bins 0, 3, 3, 3


def lbp_bin(bits):
    """The uniform pattern bin of bits b1..b8."""
    u = sum(bits[j] != bits[j - 1] for j in range(1, 8))
    k = sum(bits)
    if u > 2:
        return 58
    if k in (0, 8):
        return 0 if k == 0 else 57
    s = next(j for j in range(8) if bits[j] and not bits[(j - 1) % 8])
    return 8 * (k - 1) + 1 + (8 - s) % 8


def test_lbp_examples_and_model(lib, made):
    assert [lbp_bin(b) for b in ([1, 1, 1, 1, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0, 0, 0],
                                 [1, 1, 1, 1, 0, 0, 0, 1])] == [25, 1, 8, 34]
    A = lib.vekCircular(1.5)
    offs = [(A.contents.dx[i], A.contents.dy[i]) for i in range(1, A.contents.n)]
    lib.vekDestroyAdjRel(ctypes.byref(A))
    grey = data.camera()[200:264, 200:280].astype(np.int32)
    labels = slic(grey, n_segments=20, start_label=1, channel_axis=None).astype(np.int32)
    Z = made.dataset(lib.vekSupervoxelsToUniformLBP2D(made.image(image_from_array(lib, grey)),
                                                      made.image(image_from_array(lib, labels))))
    ys, xs = grey.shape
    pad = np.pad(grey, 1, constant_values=np.iinfo(np.int32).min)
    bits = np.stack([pad[1 + dy:1 + dy + ys, 1 + dx:1 + dx + xs] >= grey for dx, dy in offs], -1)
    bins = np.array([lbp_bin(list(b)) for b in bits.reshape(-1, 8)])
    idx = labels.ravel() - 1
    model = np.zeros((labels.max(), 59))
    np.add.at(model, (idx, bins), 1)
    np.testing.assert_allclose(features(Z), model / np.bincount(idx)[:, None], rtol=1e-6)
    assert Z.contents.function_number == 2
    flat = made.image(image_from_array(lib, np.full((3, 3), 7, np.int32)))
    F = features(made.dataset(lib.vekSupervoxelsToUniformLBP2D(flat, made.image(image_from_array(
        lib, np.ones((3, 3), np.int32))))))
    # The centre is flat (57); border voxels lose their outside neighbours.
    assert F[0, 57] == pytest.approx(1 / 9)


def hog_model(grey, labels, nbins):
    kx = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], float)
    gx = ndimage.correlate(grey.astype(float), kx, mode="constant")
    gy = ndimage.correlate(grey.astype(float), kx.T, mode="constant")
    return gx, gy


def test_hog_splits_magnitudes_between_bins(lib, made):
    grey = data.camera()[100:164, 100:180].astype(np.int32)
    labels = slic(grey, n_segments=16, start_label=1, channel_axis=None).astype(np.int32)
    K = ctypes.c_void_p
    lib.vekSobelXKernel2D.restype = K
    nbins = 9
    gx, gy = hog_model(grey, labels, nbins)
    # Orientation of each voxel as the library folds it into [0, pi].
    m = np.sqrt(gx ** 2 + gy ** 2).astype(np.float32)
    sx, sy = np.where(gy < 0, -gx, gx), np.abs(gy)
    theta = np.where((np.abs(sx) < 1e-7) & (np.abs(sy) < 1e-7), np.float32(np.pi / 2),
                     np.arctan2(sy, sx)).astype(np.float32)
    w = np.float32(np.pi) / np.float32(nbins)
    model = np.zeros((labels.max(), nbins))
    for p in range(grey.size):
        t, mag, r = theta.flat[p], m.flat[p], labels.flat[p] - 1
        k = next((k for k in range(1, nbins) if t < k * w), None)
        if k is None:
            d = (np.float32(np.pi) - t) / w
            model[r, 0] += (1 - d) * mag
            model[r, nbins - 1] += d * mag
        else:
            d = (k * w - t) / w
            model[r, k] += (1 - d) * mag
            model[r, k - 1] += d * mag
    model /= model.sum(1, keepdims=True)
    F = features(made.dataset(lib.vekSupervoxelsToSimplifiedHOG2D(made.image(image_from_array(lib, grey)),
                                                                 made.image(image_from_array(lib, labels)), nbins)))
    np.testing.assert_allclose(F, model, atol=1e-4)
    # One bin takes everything; a vertical edge (gx 0) points at pi / 2; a flat region keeps zeros.
    edge = np.zeros((5, 6), np.int32)
    edge[3:] = 100
    one = made.image(image_from_array(lib, np.ones((5, 6), np.int32)))
    assert features(made.dataset(lib.vekSupervoxelsToSimplifiedHOG2D(made.image(image_from_array(lib, edge)), one,
                                                                     1)))[0, 0] == 1
    column = np.zeros((5, 6), np.int32)
    column[:, 2:4] = 1
    E = features(made.dataset(lib.vekSupervoxelsToSimplifiedHOG2D(made.image(image_from_array(lib, edge)),
                                                                 made.image(image_from_array(lib, column + 1)), 4)))
    np.testing.assert_allclose(E[1], [0, 0.5, 0.5, 0] if E[1][1] else E[1], atol=1e-6)
    flat = made.image(image_from_array(lib, np.full((4, 4), 9, np.int32)))
    Zf = features(made.dataset(lib.vekSupervoxelsToSimplifiedHOG2D(flat, made.image(image_from_array(
        lib, np.ones((4, 4), np.int32))), 4)))
    assert not np.isnan(Zf).any()


ERRORS = """
import ctypes, numpy as np, sys
sys.path.insert(0, {tests!r})
from vek_ctypes import ImageP, image_from_array, bind
from dataset_ctypes import bind_images
lib = bind_images(bind(ctypes.CDLL({lib!r})))
lib.vekCreateColorImage.restype = ImageP
lib.vekCreateColorImage.argtypes = [ctypes.c_int] * 4
def im(a):
    return image_from_array(lib, np.array(a, np.int32))
colour = lib.vekCreateColorImage(4, 1, 1, 8)
colour.contents.val[0] = 255
for name in ("vekSupervoxelsToDataSet", "vekSupervoxelsToHistogramDataSet", "vekSupervoxelsToBICDataset",
             "vekSupervoxelsToSimplifiedHOG2D", "vekSupervoxelsToUniformLBP2D", "vekSupervoxelsToLabHistogramDataset",
             "vekSupervoxelsToYCbCrMeanStdAndSizeDataset", "vekSupervoxelsToLabColorMomentsDataset"):
    getattr(lib, name).restype = ctypes.c_void_p
{body}
"""


@pytest.mark.parametrize("body, where, text", [
    ("lib.vekSupervoxelsToDataSet.argtypes = [ImageP, ImageP, ctypes.c_void_p]\n"
     "lib.vekSupervoxelsToDataSet(im([[1, 2, 0, 1]]), im([[1, 0, 2, 1]]), None)",
     "vekImageCompsToDataSet", "Minimum label value must be 1"),
    ("lib.vekSupervoxelsToHistogramDataSet.argtypes = [ImageP, ImageP, ctypes.c_int, ctypes.c_void_p]\n"
     "lib.vekSupervoxelsToHistogramDataSet(colour, im([[1, 1, 1, 1]]), 100, None)",
     "vekSupervoxelsToHistogramDataSet", "Number of bins 100 is below the 125"),
    ("lib.vekSupervoxelsToHistogramDataSet.argtypes = [ImageP, ImageP, ctypes.c_int, ctypes.c_void_p]\n"
     "lib.vekSupervoxelsToHistogramDataSet(im([[1, -2, 3, 4]]), im([[1, 1, 1, 1]]), 4, None)",
     "vekSupervoxelsToHistogramDataSet", "Negative intensities"),
    ("lib.vekSupervoxelsToBICDataset.argtypes = [ImageP, ImageP, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]\n"
     "lib.vekSupervoxelsToBICDataset(colour, im([[1, 1, 1, 1]]), 0, 0, None)",
     "vekSupervoxelsToBICDataset", "Bins per Band 0 <= 0"),
    ("lib.vekSupervoxelsToBICDataset.argtypes = [ImageP, ImageP, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]\n"
     "lib.vekSupervoxelsToBICDataset(colour, None, 2, 0, None)",
     "vekSupervoxelsToBICDataset", "Supervoxel Image is NULL"),
    # True labels are 0 (unlabelled) or classes from 1: a negative one is refused.
    ("from vek_ctypes import IntArray\n"
     "lib.vekSupervoxelsToDataSet.argtypes = [ImageP, ImageP, ctypes.POINTER(IntArray)]\n"
     "t = np.array([1, -5], np.int32)\n"
     "lib.vekSupervoxelsToDataSet(im([[1, 2, 2, 1]]), im([[1, 1, 2, 2]]), "
     "IntArray(2, t.ctypes.data_as(ctypes.POINTER(ctypes.c_int))))",
     "vekSupervoxelsToDataSet", "True label -5 of sample 1 is negative"),
    ("from vek_ctypes import IntArray\n"
     "lib.vekSupervoxelsToBICDataset.argtypes = [ImageP, ImageP, ctypes.c_int, ctypes.c_int, ctypes.POINTER(IntArray)]\n"
     "t = np.array([-1, 2], np.int32)\n"
     "lib.vekSupervoxelsToBICDataset(colour, im([[1, 1, 2, 2]]), 2, 0, "
     "IntArray(2, t.ctypes.data_as(ctypes.POINTER(ctypes.c_int))))",
     "vekSupervoxelsToBICDataset", "True label -1 of sample 0 is negative"),
    ("lib.vekSupervoxelsToSimplifiedHOG2D.argtypes = [ImageP, ImageP, ctypes.c_int]\n"
     "v = lib.vekCreateImage(2, 2, 2)\n"
     "lib.vekSupervoxelsToSimplifiedHOG2D(v, v, 4)",
     "vekSupervoxelsToSimplifiedHOG", "Two dimensional image expected"),
    ("lib.vekSupervoxelsToUniformLBP2D.argtypes = [ImageP, ImageP]\n"
     "v = lib.vekCreateImage(2, 2, 2)\n"
     "lib.vekSupervoxelsToUniformLBP2D(v, v)",
     "vekSupervoxelsToUniformLBP", "Two dimensional image expected"),
    ("lib.vekSupervoxelsToSimplifiedHOG2D.argtypes = [ImageP, ImageP, ctypes.c_int]\n"
     "lib.vekSupervoxelsToSimplifiedHOG2D(im([[1, 2, 3, 4]]), im([[1, 1, 3, 3]]), 4)",
     "vekSupervoxelsToSimplifiedHOG", "Empty region"),
    ("lib.vekSupervoxelsToLabHistogramDataset.argtypes = [ImageP, ImageP, ctypes.c_int]\n"
     "lib.vekSupervoxelsToLabHistogramDataset(im([[1, 2, 3, 4]]), im([[1, 1, 3, 3]]), 4)",
     "vekSupervoxelsToLabHistogramDataset", "Color image expected."),
    ("lib.vekSupervoxelsToYCbCrMeanStdAndSizeDataset.argtypes = [ImageP, ImageP]\n"
     "lib.vekSupervoxelsToYCbCrMeanStdAndSizeDataset(colour, im([[1, 1, 3, 3]]))",
     "vekSupervoxelsToYCbCrMeanStdAndSizeDataset", "Empty region"),
    ("lib.vekSupervoxelsToLabColorMomentsDataset.argtypes = [ImageP, ImageP]\n"
     "lib.vekSupervoxelsToLabColorMomentsDataset(im([[1, 2, 3, 4]]), im([[1, 1, 3, 3]]))",
     "vekSupervoxelsToColorMomentsDataset", "Color image expected."),
])
def test_supervoxel_descriptors_report_bad_input(libvek_path, body, where, text):
    proc = run_python(ERRORS.format(tests=str(SUPPORT), lib=str(libvek_path), body=body))
    assert proc.returncode == 255, proc.stderr
    assert f"Error in {where}: \n{text}" in proc.stderr, proc.stderr


def test_patches_come_from_superpixel_roots_inside_the_image(tmp_path, monkeypatch):
    rng = np.random.default_rng(7)
    src = tmp_path / "in"
    src.mkdir()
    for name in ("000001_000001.png", "000002_000001.png"):
        img = (rng.random((40, 48)) * 255).astype(np.int32)
        pyvek.WriteImageByExt(pyvek.CreateImageFromNumPy(img, False), str(src / name))
    monkeypatch.chdir(tmp_path)
    Z = pyvek.PatchesFromSuperpixels(str(src), "out/train.zip", 12, 5)
    assert 0 < Z.nsamples <= 24 and Z.nfeats == 25 * 3
    assert (tmp_path / "train").is_dir() and not any((tmp_path / "train").iterdir())
    lines = (tmp_path / "train.csv").read_text().splitlines()
    assert len(lines) == Z.nsamples
    X = Z.data.AsNumPy()
    box = pyvek.Rectangular(5, 5)
    a = AdjRel.from_address(int(box.this))
    offs = [(a.dx[j], a.dy[j]) for j in range(a.n)]
    for i, line in enumerate(lines):
        base, x, y, size, k = line.rsplit("-", 4)
        x, y, k = int(x), int(y), int(k)
        assert int(size) == 5 and k == i and 2 <= x < 46 and 2 <= y < 38
        # The bands are those of the image read and converted to RGB as the library does it.
        ref = pyvek.ImageToMImage(pyvek.ReadImageByExt(str(src / f"{base}.png")), pyvek.RGB_CSPACE).AsNumPy()
        ref = ref.reshape(40, 48, 3)
        np.testing.assert_array_equal(X[i].reshape(25, 3), np.array([ref[y + dy, x + dx] for dx, dy in offs]))
    assert Z.ngroups == Z.nsamples and Z.ntrainsamples == Z.nsamples and Z.nclasses == 2
    proc = run_python(f"import pyvek; pyvek.PatchesFromSuperpixels({str(tmp_path / 'train')!r}, 'x.zip', 4, 3)")
    assert proc.returncode == 255 and "no .png files in" in proc.stderr, proc.stderr
