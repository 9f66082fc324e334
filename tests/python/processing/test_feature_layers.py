"""Convolution, pooling, activation, kernel banks and alpha pooling through the module, against
scipy.ndimage and NumPy; the local batch centralisation (no module entry) through the shared object.

Strided results keep the voxels at the multiples of the stride: a[::s, ::s] (and [::s] along z for
volumes). The convolution is a correlation computed as one single-precision product, so it agrees
with the double-precision peer within 1e-5 of the largest value; pooling agrees exactly."""
import ctypes
import gc
import time

import numpy as np
import pytest
from scipy import ndimage as ndi

import pyvek
import vek_ctypes as vc
from conftest import run_python
from test_filtering import footprint, offsets

RNG = np.random.default_rng(57)


def mimage(a):
    """a of shape (z, y, x, m) or (y, x, m)."""
    return pyvek.CreateMImageFromNumPy(np.ascontiguousarray(a, dtype=np.float32))


def bands(img):
    """(z, y, x, m) values of a multiband image."""
    return np.asarray(img.AsNumPy())


def matrix(a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    M = pyvek.CreateMatrix(a.shape[1], a.shape[0])
    M.FromNumPy(a)
    return M


def strided(a, s):
    """a (z, y, x, ...) at the multiples of the stride."""
    s = max(s, 1)
    return a[::s, ::s, ::s]


def array_of(images):
    """An MImageArray of equally sized (z, y, x, m) arrays."""
    z, y, x, m = images[0].shape
    return pyvek.MatrixToMImageArray(matrix(np.concatenate([a.reshape(-1, m) for a in images])), len(images),
                                     x, y, z, m, "c")


# ---- Convolution ----

@pytest.mark.parametrize("shape, m, nk, stride, sphere", [
    ((1, 33, 27), 3, 4, 1, False), ((1, 33, 27), 3, 5, 2, False), ((9, 12, 10), 2, 3, 3, True),
    ((1, 20, 21), 1, 2, 4, False)])
def test_convolution_is_the_sum_of_band_correlations(shape, m, nk, stride, sphere):
    A = pyvek.Spheric(1.5) if sphere else pyvek.Circular(2.0)
    offs = offsets(A)
    vol = RNG.standard_normal(shape + (m,)).astype(np.float32)
    K = RNG.standard_normal((m * A.n, nk)).astype(np.float32)
    got = bands(pyvek.MConvolution(mimage(vol), A, matrix(K), stride))
    want = np.stack([sum(ndi.correlate(vol[..., b].astype(np.float64),
                                       footprint(offs, [K[j * m + b, k] for j in range(A.n)]), mode="constant")
                         for b in range(m)) for k in range(nk)], axis=-1)
    want = strided(want, stride)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5 * np.abs(want).max())
    # The array form: one product for all images, the same results.
    more = [vol, 2 * vol - 1]
    arr = pyvek.MConvolutionArray(array_of([v.reshape(shape + (m,)) for v in more]), A, matrix(K), stride)
    for i in range(2):
        one = bands(pyvek.MConvolution(mimage(more[i]), A, matrix(K), stride))
        np.testing.assert_allclose(bands(arr[i]), one, rtol=0, atol=1e-6 * np.abs(one).max())


def test_strided_sizes_round_up_and_planes_keep_their_slice():
    A = pyvek.Rectangular(3, 3)
    K = np.zeros((A.n, 1), np.float32)
    K[0, 0] = 1  # the origin: the result is the input where the stride keeps it
    a = np.arange(25, dtype=np.float32).reshape(1, 5, 5, 1)
    got = bands(pyvek.MConvolution(mimage(a), A, matrix(K), 2))
    np.testing.assert_array_equal(got, a[:, ::2, ::2])
    vol = np.zeros((10, 4, 4, 1), np.float32)
    S = pyvek.Spheric(1.0)
    assert bands(pyvek.MConvolution(mimage(vol), S, matrix(np.zeros((S.n, 2))), 3)).shape == (4, 2, 2, 2)
    assert bands(pyvek.MConvolution(mimage(a), A, matrix(K), 9)).shape == (1, 1, 1, 1)


def test_kernels_of_another_row_count_stop_in_the_product():
    r = run_python("""
        import numpy as np, pyvek
        img = pyvek.CreateMImageFromNumPy(np.zeros((5, 5, 2), np.float32))
        M = pyvek.CreateMatrix(1, 9)
        pyvek.MConvolution(img, pyvek.Rectangular(3, 3), M, 2)
    """)
    assert r.returncode == 255 and "Error in vekMultMatrices: \nCannot multiply matrices (25,18) * (9,1)" in r.stderr


# ---- Pooling ----

@pytest.mark.parametrize("shape, radius, stride, lo, hi", [
    ((1, 31, 29), 1.5, 1, -1, 1), ((1, 31, 29), 2.0, 3, -1, 1), ((8, 9, 10), 1.0, 2, -1, 1),
    ((1, 16, 17), 1.5, 2, -9, -1)])
def test_max_and_min_pooling_equal_the_rank_filters(shape, radius, stride, lo, hi):
    vol = RNG.uniform(lo, hi, shape + (3,)).astype(np.float32)
    A = pyvek.Circular(radius) if shape[0] == 1 else pyvek.Spheric(radius)
    fp = footprint(offsets(A)) > 0
    img = mimage(vol)
    peers = [(pyvek.MMaxPooling, ndi.maximum_filter, -np.inf), (pyvek.MMinPooling, ndi.minimum_filter, np.inf)]
    for ours, peer, cval in peers:
        want = np.stack([peer(vol[..., b], footprint=fp, mode="constant", cval=cval) for b in range(3)], axis=-1)
        np.testing.assert_array_equal(bands(ours(img, radius, stride)), strided(want, stride))
    # "max_pool" starts at 0; "avg_pool" divides the correlation by the relation's size.
    want = np.stack([ndi.maximum_filter(vol[..., b], footprint=fp, mode="constant", cval=-np.inf) for b in range(3)],
                    axis=-1)
    np.testing.assert_array_equal(bands(pyvek.MPooling(img, "max_pool", A, stride)), strided(np.maximum(0, want), stride))
    avg = np.stack([ndi.correlate(vol[..., b], fp.astype(np.float32), mode="constant") for b in range(3)], axis=-1) / A.n
    np.testing.assert_allclose(bands(pyvek.MPooling(img, "avg_pool", A, stride)), strided(avg, stride), rtol=1e-5,
                               atol=1e-6)
    for name in ("no_pool", "other"):
        np.testing.assert_array_equal(bands(pyvek.MPooling(img, name, A, stride)), strided(vol, stride))


def test_array_forms_pool_each_image():
    A = pyvek.Circular(1.5)
    images = [RNG.standard_normal((1, 9, 8, 2)).astype(np.float32) for _ in range(3)]
    arr = array_of(images)
    forms = [(pyvek.MMaxPoolingArray(arr, 1.5, 2), lambda m: pyvek.MMaxPooling(m, 1.5, 2)),
             (pyvek.MMinPoolingArray(arr, 1.0, 1), lambda m: pyvek.MMinPooling(m, 1.0, 1)),
             (pyvek.MPoolingArray(arr, "avg_pool", A, 3), lambda m: pyvek.MPooling(m, "avg_pool", A, 3))]
    for out, one in forms:
        assert out.n == 3
        for i, a in enumerate(images):
            np.testing.assert_array_equal(bands(out[i]), bands(one(mimage(a))))


@pytest.mark.parametrize("entry, image", [("MMaxPoolingRoi", "img"), ("MMaxPoolingRoiArray", "arr")])
def test_region_pooling_wants_regions(entry, image):
    # No entry of the module makes an array of regions: None is refused by the library.
    r = run_python(f"""
        import numpy as np, pyvek
        img = pyvek.CreateMImageFromNumPy(np.zeros((3, 3, 1), np.float32))
        M = pyvek.CreateMatrix(1, 9)
        arr = pyvek.MatrixToMImageArray(M, 1, 3, 3, 1, 1, "c")
        pyvek.{entry}({image}, None, 1)
    """)
    assert r.returncode == 255 and f"Error in vek{entry}: \nROI array is NULL" in r.stderr


# ---- Activation ----

def test_relu_adds_the_bias_and_clamps_keeping_nan():
    vol = RNG.standard_normal((1, 6, 5, 3)).astype(np.float32)
    vol[0, 0, 0, 1] = np.nan
    bias = np.float32([-1.0, 0.5, 0.0])
    b = pyvek.CreateFloatArrayFromNumPy(bias)
    img = mimage(vol)
    out = pyvek.MReLU(img, b.val, False)
    assert out is not img
    np.testing.assert_array_equal(bands(out), np.maximum(vol + bias, 0))  # NaN compares equal to NaN here
    np.testing.assert_array_equal(bands(img), vol)
    np.testing.assert_array_equal(bands(pyvek.MReLU(img, None, False)), np.maximum(vol, 0))
    # In place: the argument's own object comes back, and one owner releases the image once.
    same = pyvek.MReLU(img, b.val, True)
    assert same is img
    np.testing.assert_array_equal(bands(img), np.maximum(vol + bias, 0))
    del same, img
    gc.collect()
    arr = array_of([vol, -vol])
    copy = pyvek.MReLUArray(arr, None, False)
    np.testing.assert_array_equal(bands(copy[1]), np.maximum(-vol, 0))
    assert pyvek.MReLUArray(arr, b.val, True) is arr
    np.testing.assert_array_equal(bands(arr[0]), np.maximum(vol + bias, 0))


def test_inplace_results_share_one_owner_in_a_fresh_interpreter():
    # Were the result a second owner, the image would be released twice at exit.
    r = run_python("""
        import gc, numpy as np, pyvek
        img = pyvek.CreateMImageFromNumPy(np.full((4, 4, 2), -1, np.float32))
        out = pyvek.MReLU(img, None, True)
        del img
        gc.collect()
        print(float(np.asarray(out.AsNumPy()).sum()))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0.0"


# ---- Kernel banks ----

def test_random_kernel_banks_are_centred_unit_columns_seeded_by_the_clock():
    for _ in range(5):
        before = int(time.time())
        K1 = pyvek.RandomKernelBankAsMatrix(9, 4, 6).AsNumPy()
        K2 = pyvek.RandomKernelBankAsMatrix(9, 4, 6).AsNumPy()
        if int(time.time()) == before:
            break
    pyvek.RandomSeed(0)
    assert K1.shape == (36, 6)
    np.testing.assert_array_equal(K1, K2)
    np.testing.assert_allclose(K1.mean(axis=0), 0, atol=1e-6)
    np.testing.assert_allclose(np.linalg.norm(K1, axis=0), 1, rtol=1e-5)


# ---- Alpha pooling ----

def interp_pass(a, s, axis):
    """The library's linear pass along an axis by an integer factor s: output i at t = i / s (single
    precision), v[i0] + w (v[i0 + 1] - v[i0]) truncated toward zero, the last sample past the end."""
    a = np.moveaxis(a, axis, -1)
    N = a.shape[-1]
    n = int(N * s + 0.5)
    t = np.arange(n, dtype=np.float32) / np.float32(s)
    i0 = t.astype(np.int64)
    w = t - i0.astype(np.float32)
    last = i0 >= N - 1
    i0c = np.minimum(i0, N - 1)
    i1 = np.minimum(i0 + 1, N - 1)
    fa, fb = a[..., i0c].astype(np.float32), a[..., i1].astype(np.float32)
    v = np.trunc(fa + w * (fb - fa)).astype(np.int64)
    v = np.clip(v, np.minimum(a[..., i0c], a[..., i1]), np.maximum(a[..., i0c], a[..., i1]))
    v = np.where((w == 0) | last, a[..., i0c], v)
    return np.moveaxis(v, -1, axis)


@pytest.mark.parametrize("alpha", [1.0, 2.0])
def test_alpha_pooling_equals_the_numpy_model(alpha):
    a = RNG.integers(0, 50, (100, 100)).astype(np.int32)
    A = pyvek.Rectangular(3, 3)
    got = np.asarray(pyvek.AlphaPooling(pyvek.CreateImageFromNumPy(a, False), A, 3, alpha).AsNumPy())
    got = got.reshape(got.shape[-2:]) if got.ndim > 2 else got
    # 33 x 33 samples of the interior at (1 + 3i, 1 + 3j), their alpha-norms over the box (0 outside),
    # rounded, then enlarged three times: 99 x 99.
    S = a[1::3, 1::3][:33, :33].astype(np.float32)
    P = np.pad(S, 1) ** np.float32(alpha)
    R = sum(P[1 + dy:34 + dy, 1 + dx:34 + dx] for dx, dy, _ in offsets(A)).astype(np.float32)
    N = np.trunc(R ** np.float32(1 / alpha) + np.float32(0.5)).astype(np.int64)
    want = interp_pass(interp_pass(N, 3, 1), 3, 0)
    assert got.shape == (99, 99)
    np.testing.assert_array_equal(got, want)


# ---- Local batch centralisation ----

def test_batch_centralisation_weighs_every_class_mean_alike(libvek, tmp_path):
    # Class 1 with one image, class 2 with three: the batch mean is the average of the two class
    # means of the 3 x 3 box sums.
    vc.bind(libvek)
    libvek.vekLoadFileSetFromDir.restype = ctypes.c_void_p
    libvek.vekLoadFileSetFromDir.argtypes = [ctypes.c_char_p, ctypes.c_long]
    libvek.vekLocalBatchCentralization.restype = ctypes.c_void_p
    libvek.vekLocalBatchCentralization.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    libvek.vekDestroyFileSet.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    names = {"000001_000001": 1, "000002_000001": 2, "000002_000002": 2, "000002_000003": 2}
    images = {}
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    for name in names:
        images[name] = RNG.integers(0, 200, (7, 9)).astype(np.int32)
        pyvek.WriteImageByExt(pyvek.CreateImageFromNumPy(images[name], False), str(tmp_path / "in" / f"{name}.pgm"))
    fs = libvek.vekLoadFileSetFromDir(str(tmp_path / "in").encode(), 1)
    out = libvek.vekLocalBatchCentralization(fs, 3, str(tmp_path / "out").encode(), 4)  # GRAY_CSPACE
    box = np.ones((3, 3), np.float32)
    local = {n: ndi.correlate(a.astype(np.float32), box, mode="constant") for n, a in images.items()}
    mean1 = local["000001_000001"] / 9
    mean2 = sum(local[n] for n in names if names[n] == 2) / (9 * 3)
    batch = (mean1 + mean2) / 2
    for name, a in images.items():
        got = np.asarray(pyvek.ReadMImage(str(tmp_path / "out" / f"{name}.mimg")).AsNumPy())[0, ..., 0]
        np.testing.assert_allclose(got, a - batch, rtol=0, atol=1e-5 * np.abs(a - batch).max())
    for p in (fs, out):
        libvek.vekDestroyFileSet(ctypes.byref(ctypes.c_void_p(p)))
