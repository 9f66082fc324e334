"""Region feature data sets against NumPy models: the merging vectors (mean-size, selective search,
band sums) with their distances and merges. The functions the module does not wrap are called
through the shared object with ctypes."""
import ctypes

import numpy as np
import pytest

from conftest import SUPPORT, released, run_python
from dataset_ctypes import DataSetP, bind_images, sample_field
from dataset_ctypes import matrix_features as features
from vek_ctypes import ImageP, MImageP, OwnedResults, c_float_p, image_from_array, mimage_from_array
from vek_ctypes import bind as bind_vek
from vek_ctypes import color_image as colour_image

FLOAT_FN = (ctypes.c_float, [c_float_p, c_float_p, c_float_p, ctypes.c_int])
MERGE_FN = (c_float_p, [c_float_p, c_float_p, c_float_p, ctypes.c_int])
SIGNATURES = {
    "vekCreateColorImage": (ImageP, [ctypes.c_int] * 4),
    "vekSupervoxelsToMeanSizeDataSet": (DataSetP, [ImageP, ImageP, ctypes.c_int]),
    "vekSupervoxelsToSelectiveSearchDataset": (DataSetP, [ImageP, ImageP, ctypes.c_int, ctypes.c_int]),
    "vekRegionMergingDataSet": (DataSetP, [MImageP, ImageP]),
    "vekDistMeanSizeSupervoxel": FLOAT_FN,
    "vekDistSelectiveSearchSupervoxel": FLOAT_FN,
    "vekRegionMergingDist": FLOAT_FN,
    "vekMergeMeanSizeSupervoxel": MERGE_FN,
    "vekMergeSelectiveSearchSupervoxel": MERGE_FN,
    "vekRegionMergingFeat": MERGE_FN,
    "vekMergeVector": MERGE_FN,
}
YCbCr, RGB, LAB = 0, 2, 7
LIBC = ctypes.CDLL(None)
LIBC.free.argtypes = [ctypes.c_void_p]


@pytest.fixture(scope="module")
def lib(libvek):
    bind_vek(libvek)
    bind_images(libvek)
    return bind_vek(libvek, SIGNATURES)


own = released(OwnedResults)


def ids(Z):
    return sample_field(Z, "id")


def random_colour(rng, shape):
    return (rng.integers(16, 236, shape), rng.integers(16, 241, shape), rng.integers(16, 241, shape))


def blocks(shape, n, rng):
    """A label image of n regions (1..n) with every label present."""
    lab = rng.integers(1, n + 1, shape).astype(np.int32)
    lab.flat[:n] = np.arange(1, n + 1)
    return lab


def call_vector(lib, name, f1, f2, alpha=None):
    f1 = np.ascontiguousarray(f1, np.float32)
    f2 = np.ascontiguousarray(f2, np.float32)
    a = np.ascontiguousarray(np.ones(f1.size) if alpha is None else alpha, np.float32)
    args = [x.ctypes.data_as(c_float_p) for x in (f1, f2, a)] + [f1.size]
    out = getattr(lib, name)(*args)
    if SIGNATURES[name] is FLOAT_FN:
        return out
    vec = np.ctypeslib.as_array(out, (f1.size,)).copy()
    LIBC.free(ctypes.cast(out, ctypes.c_void_p))
    return vec


def test_mean_size_vectors_are_sums_and_merge_exactly(lib, own):
    rng = np.random.default_rng(1)
    y, cb, cr = random_colour(rng, (20, 24))
    lab = blocks((20, 24), 9, rng)
    img = own.image(colour_image(lib, y, cb, cr))
    Z = own.dataset(lib.vekSupervoxelsToMeanSizeDataSet(img, own.image(image_from_array(lib, lab)), YCbCr))
    F = features(Z)
    idx = lab.ravel() - 1
    for k, ch in enumerate((y, cb, cr)):
        np.testing.assert_array_equal(F[:, k], np.bincount(idx, ch.ravel()))
    size = np.bincount(idx)
    np.testing.assert_array_equal(F[:, 4], size)
    np.testing.assert_array_equal(F[:, 3], (size.astype(np.float32) / np.float32(480)).astype(np.float32))
    np.testing.assert_array_equal(ids(Z), np.arange(1, 10))
    assert Z.contents.function_number == -1 and Z.contents.sample[0].status == 2  # VEK_TEST
    # merge(v(A), v(B)) is the vector of A u B built directly, in every colour space.
    joined = np.where(lab == 9, 8, lab).astype(np.int32)
    for space, exact in ((YCbCr, True), (RGB, True), (LAB, False)):
        Zs = own.dataset(lib.vekSupervoxelsToMeanSizeDataSet(img, own.image(image_from_array(lib, lab)), space))
        Zj = own.dataset(lib.vekSupervoxelsToMeanSizeDataSet(img, own.image(image_from_array(lib, joined)), space))
        Fs, Fj = features(Zs), features(Zj)
        merged = call_vector(lib, "vekMergeMeanSizeSupervoxel", Fs[7], Fs[8])
        if exact:
            np.testing.assert_array_equal(merged, Fj[7])
        else:
            np.testing.assert_allclose(merged, Fj[7], rtol=1e-4)
        d = call_vector(lib, "vekDistMeanSizeSupervoxel", merged, Fs[0], np.array([1, 2, 3, 4, 0], np.float32))
        m1, m2 = merged[:3] / merged[4], Fs[0][:3] / Fs[0][4]
        model = ((m1 - m2) ** 2 * [1, 2, 3]).sum() + 4 * (merged[3] + Fs[0][3]) ** 2
        np.testing.assert_allclose(d, model, rtol=1e-5)


def test_equal_colours_leave_only_the_share_term(lib):
    v = np.array([100.0, 50, 20, 0.01, 10], np.float32)
    assert call_vector(lib, "vekDistMeanSizeSupervoxel", v, v) == pytest.approx(0.0004, rel=1e-5)


def circle_offsets(lib):
    A = lib.vekCircular(1.4142135)
    out = [(A.contents.dx[i], A.contents.dy[i]) for i in range(A.contents.n)]
    lib.vekDestroyAdjRel(ctypes.byref(A))
    return out


def test_selective_search_vectors_follow_their_model(lib, own):
    rng = np.random.default_rng(2)
    y, cb, cr = random_colour(rng, (14, 17))
    lab = blocks((14, 17), 5, rng)
    img = own.image(colour_image(lib, y, cb, cr))
    nb = 25
    Z = own.dataset(lib.vekSupervoxelsToSelectiveSearchDataset(img, own.image(image_from_array(lib, lab)), nb, YCbCr))
    F = features(Z)
    assert F.shape == (5, 341) and (F[:, -1] == 25).all()
    assert (ids(Z) == -1).all()
    u = np.float32(256) / np.float32(nb)
    offs = circle_offsets(lib)[1:]
    ys, xs = y.shape
    codes = np.zeros((ys, xs), int)
    pad = np.pad(y, 1, constant_values=np.iinfo(np.int32).max)
    for j, (dx, dy) in enumerate(offs):
        darker = pad[1 + dy:1 + dy + ys, 1 + dx:1 + dx + xs] < y
        codes += darker.astype(int) << (len(offs) - 1 - j)
    yy, xx = np.indices((ys, xs))
    for r in range(1, 6):
        m = lab == r
        f = F[r - 1]
        model = [y[m].sum(), cb[m].sum(), cr[m].sum()]
        np.testing.assert_array_equal(f[:3], model)
        assert f[4] == m.sum()
        assert list(f[5:9]) == [xx[m].max(), yy[m].max(), xx[m].min(), yy[m].min()]
        for k, ch in enumerate((y, cb, cr)):
            bins = np.floor(ch[m].astype(np.float32) / u).astype(int)
            np.testing.assert_array_equal(f[9 + k * nb:9 + (k + 1) * nb], np.bincount(bins, minlength=nb))
        np.testing.assert_array_equal(f[9 + 3 * nb:-1], np.bincount(codes[m], minlength=256))
    # Merge: sums, enclosing box, nb kept; then the distance against a model of its terms.
    f1, f2 = F[0], F[1]
    merged = call_vector(lib, "vekMergeSelectiveSearchSupervoxel", f1, f2)
    np.testing.assert_array_equal(merged[:5], f1[:5] + f2[:5])
    assert list(merged[5:9]) == [max(f1[5], f2[5]), max(f1[6], f2[6]), min(f1[7], f2[7]), min(f1[8], f2[8])]
    np.testing.assert_array_equal(merged[9:-1], f1[9:-1] + f2[9:-1])
    assert merged[-1] == 25
    alpha = np.array([1, 1, 1, 1, 0.5, 2, 3] + [1] * 334, np.float32)
    s1, s2, p1, p2 = f1[4], f2[4], f1[3], f2[3]
    D = ((f1[:3] / s1 - f2[:3] / s2) ** 2).sum() + (p1 + p2) ** 2
    hc = np.minimum(f1[9:84] / np.floor(s1), f2[9:84] / np.floor(s2)).sum() / 3
    ht = np.minimum(f1[84:-1] / np.floor(s1), f2[84:-1] / np.floor(s2)).sum()
    box = (max(f1[5], f2[5]) - min(f1[7], f2[7]) + 1) * (max(f1[6], f2[6]) - min(f1[8], f2[8]) + 1)
    fill = box / ((s1 + s2) / (p1 + p2)) - p1 - p2
    model = np.sqrt(D) + 0.5 * (1 - hc) + 2 * (1 - ht) + 3 * fill
    np.testing.assert_allclose(call_vector(lib, "vekDistSelectiveSearchSupervoxel", f1, f2, alpha), model, rtol=1e-4)
    same = call_vector(lib, "vekDistSelectiveSearchSupervoxel", f1, f1)
    w = (f1[5] - f1[7] + 1) * (f1[6] - f1[8] + 1)
    np.testing.assert_allclose(same, 2 * p1 + (w / (s1 / p1) - 2 * p1), rtol=1e-4)


def test_band_sums_merge_and_measure(lib, own):
    rng = np.random.default_rng(3)
    values = rng.random((16, 18, 4), dtype=np.float32)
    lab = blocks((16, 18), 7, rng)
    mimg = own.mimage(mimage_from_array(lib, values))
    Z = own.dataset(lib.vekRegionMergingDataSet(mimg, own.image(image_from_array(lib, lab))))
    F = features(Z)
    idx = lab.ravel() - 1
    for b in range(4):
        np.testing.assert_allclose(F[:, b], np.bincount(idx, values[..., b].ravel().astype(np.float64)), rtol=1e-6)
    np.testing.assert_array_equal(F[:, 4], np.bincount(idx))
    np.testing.assert_array_equal(ids(Z), np.arange(1, 8))
    merged = call_vector(lib, "vekRegionMergingFeat", F[2], F[3])
    np.testing.assert_array_equal(merged, F[2] + F[3])
    np.testing.assert_array_equal(call_vector(lib, "vekMergeVector", F[2], F[3]), (F[2] + F[3]) * np.float32(0.5))
    alpha = np.array([1, 2, 0.5, 3, 1], np.float32)
    model = (alpha[:4] * (F[2][:4] / F[2][4] - F[3][:4] / F[3][4]) ** 2).sum()
    np.testing.assert_allclose(call_vector(lib, "vekRegionMergingDist", F[2], F[3], alpha), model, rtol=1e-5)
    assert call_vector(lib, "vekRegionMergingDist", F[2][:1], F[3][:1]) == 0.0


ERRORS = """
import ctypes, numpy as np, sys
sys.path.insert(0, {tests!r})
from vek_ctypes import ImageP, MImageP, image_from_array, mimage_from_array, bind
from dataset_ctypes import bind_images
lib = bind_images(bind(ctypes.CDLL({lib!r})))
lib.vekCreateColorImage.restype = ImageP
lib.vekCreateColorImage.argtypes = [ctypes.c_int] * 4
lab = image_from_array(lib, np.array([[1, 1, 3, 3]], np.int32))
{body}
"""


@pytest.mark.parametrize("body, where, text", [
    ("lib.vekRegionMergingDataSet.argtypes = [MImageP, ImageP]\n"
     "lib.vekRegionMergingDataSet(mimage_from_array(lib, np.zeros((1, 4, 2), np.float32)), lab)",
     "vekRegionGraphDataSet", "Missing region 2 from 1 to 3 labels\n"),
    ("lib.vekSupervoxelsToMeanSizeDataSet.argtypes = [ImageP, ImageP, ctypes.c_int]\n"
     "lib.vekSupervoxelsToMeanSizeDataSet(lib.vekCreateColorImage(4, 1, 1, 8), lab, 2)",
     "vekSupervoxelsToMeanSizeDataSet", "Empty region"),
    ("lib.vekSupervoxelsToMeanSizeDataSet.argtypes = [ImageP, ImageP, ctypes.c_int]\n"
     "lib.vekSupervoxelsToMeanSizeDataSet(image_from_array(lib, np.zeros((1, 4), np.int32)), lab, 2)",
     "vekSupervoxelsToMeanSizeDataSet", "Color image expected."),
    ("lib.vekSupervoxelsToMeanSizeDataSet.argtypes = [ImageP, ImageP, ctypes.c_int]\n"
     "lib.vekSupervoxelsToMeanSizeDataSet(lib.vekCreateColorImage(4, 1, 1, 8), lab, 1)",
     "vekSupervoxelsToMeanSizeDataSet", "Invalid colorspace."),
    ("lib.vekSupervoxelsToSelectiveSearchDataset.argtypes = [ImageP, ImageP, ctypes.c_int, ctypes.c_int]\n"
     "lib.vekSupervoxelsToSelectiveSearchDataset(lib.vekCreateColorImage(4, 1, 1, 8), lab, 0, 0)",
     "vekSupervoxelsToSelectiveSearchDataset", "Invalid number of bins"),
    ("lib.vekSupervoxelsToSelectiveSearchDataset.argtypes = [ImageP, ImageP, ctypes.c_int, ctypes.c_int]\n"
     "lib.vekSupervoxelsToSelectiveSearchDataset(lib.vekCreateColorImage(4, 1, 1, 8), "
     "image_from_array(lib, np.array([[1, 0, 1, 1]], np.int32)), 4, 0)",
     "vekSupervoxelsToSelectiveSearchDataset", "Minimum label value must be 1"),
])
def test_region_merging_builders_report_bad_input(libvek_path, body, where, text):
    proc = run_python(ERRORS.format(tests=str(SUPPORT), lib=str(libvek_path), body=body))
    assert proc.returncode == 255, proc.stderr
    assert f"Error in {where}: \n{text}" in proc.stderr, proc.stderr
