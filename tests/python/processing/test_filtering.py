"""Neighbourhood filters, patch matrices and edge-preserving smoothing, through the module, against
scipy.ndimage and NumPy oracles.

Conventions that differ from the peers, checked on their own terms:
- neighbours outside the domain are left out (ndimage's mode='constant' with cval 0 for sums; a
  NaN padding that the oracle drops for ranks), and integer results round half away from zero;
- sums are single precision in displacement order, so a result may differ by one from the
  double-precision peer only where the exact sum lies within 1e-4 of a half-integer;
- the matrix converters take the integer part of value + 0.5 (-2.7 -> -2)."""
import ctypes

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view
from scipy import ndimage as ndi
from scipy import signal

import pyvek
from conftest import run_python

RNG = np.random.default_rng(31)


# ---- Helpers ----

def image(a, is3D=None):
    a = np.ascontiguousarray(a, dtype=np.int32)
    return pyvek.CreateImageFromNumPy(a, a.ndim == 3 if is3D is None else is3D)


def fimage(a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    zs, ys, xs = (1,) + a.shape if a.ndim == 2 else a.shape
    f = pyvek.CreateFImage(xs, ys, zs)
    f.FromNumPy(a)
    return f


def mimage(a):
    """a of shape (z, y, x, m) or (y, x, m)."""
    return pyvek.CreateMImageFromNumPy(np.ascontiguousarray(a, dtype=np.float32))


def values(img, shape):
    return np.asarray(img.AsNumPy()).reshape(shape)


def offsets(A):
    return [tuple(A[i]) for i in range(A.n)]


def kernel(A, weights):
    """A kernel over A with the given weights (the module builds kernels over a relation only
    through a Gabor kernel, whose weights are then replaced)."""
    K = pyvek.Gabor2D(1, 1, 0, 0, 0, 0, 0, A)
    floats(K.weight, A.n)[:] = np.asarray(weights, np.float32)
    return K


def floats(pointer, n):
    """The n floats a member pointer points to, as a writable array."""
    return np.ctypeslib.as_array((ctypes.c_float * n).from_address(int(pointer)))


def ushorts(pointer, n):
    """A chroma plane (unsigned short *) as a writable array."""
    return np.ctypeslib.as_array((ctypes.c_ushort * n).from_address(int(pointer)))


def colour_image(y, cb, cr):
    img = image(y)
    pyvek.SetCbCr(img, 128)
    ushorts(img.Cb, y.size)[:] = np.ravel(cb)
    ushorts(img.Cr, y.size)[:] = np.ravel(cr)
    return img


def band_weights(bands, nbands, n):
    """The weights of a list of bands (vekBand *: one float pointer each), as (nbands, n) views."""
    address = int(bands.this) if hasattr(bands, "this") else int(bands)
    ptrs = (ctypes.c_void_p * nbands).from_address(address)
    return [np.ctypeslib.as_array((ctypes.c_float * n).from_address(ptrs[b])) for b in range(nbands)]


def bank_weights(bank):
    rows = (ctypes.c_void_p * bank.nkernels).from_address(int(bank.weight))
    return np.array([[w for w in band_weights(rows[k], bank.nbands, bank.A.n)] for k in range(bank.nkernels)])


def footprint(offs, weights=None):
    """The kernel as a dense (z, y, x) array centred on the origin, for ndimage."""
    r = max(max(abs(c) for c in d) for d in offs)
    W = np.zeros((2 * r + 1,) * 3)
    for i, (dx, dy, dz) in enumerate(offs):
        W[dz + r, dy + r, dx + r] = 1.0 if weights is None else weights[i]
    return W


def round_half_away(s):
    return np.where(s < 0, np.trunc(s - 0.5), np.trunc(s + 0.5)).astype(np.int64)


def shifted(a, d, fill):
    """a[p + d] with `fill` where p + d leaves the domain; a is (z, y, x)."""
    out = np.full(a.shape, fill, dtype=a.dtype)
    src, dst = [], []
    for size, k in zip(a.shape, (d[2], d[1], d[0])):
        src.append(slice(max(0, k), min(size, size + k)))
        dst.append(slice(max(0, -k), min(size, size - k)))
    out[tuple(dst)] = a[tuple(src)]
    return out


def rank_oracle(a, offs):
    """The value of rank c // 2 among the c in-domain neighbours (NaN padding dropped)."""
    stack = np.stack([shifted(a.astype(np.float64), d, np.nan) for d in offs])
    c = np.sum(~np.isnan(stack), axis=0)
    srt = np.sort(stack, axis=0)  # NaN last
    return np.take_along_axis(srt, (c // 2)[None], axis=0)[0]


def assert_rounded(mine, exact, exact_weights):
    """mine is exact rounded half away; with inexact weights one off only near a half-integer."""
    want = round_half_away(exact)
    if exact_weights:
        np.testing.assert_array_equal(mine, want)
        return
    near = np.abs(np.abs(exact - np.trunc(exact)) - 0.5) < 1e-4
    bad = (mine != want) & ~(near & (np.abs(mine - want) <= 1))
    assert not bad.any(), f"{bad.sum()} values differ, first at {np.argwhere(bad)[0]}"


def shift_relation(dx):
    """A relation of the single displacement (dx, 0, 0)."""
    A = pyvek.CreateAdjRel(1)
    (ctypes.c_int * 1).from_address(int(A.dx))[0] = dx
    return A


def relation(kind, r):
    return pyvek.Spheric(r) if kind == "sphere" else pyvek.Circular(r)


# ---- Patch and feature matrices ----

def test_adjacency_patch_matrix_is_the_padded_window_gather():
    a = RNG.integers(-50, 50, (7, 10))
    A = pyvek.Circular(1.5)
    M = pyvek.ImageAdjToMatrix(image(a), A).AsNumPy()
    want = np.stack([shifted(a[None], d, 0)[0].ravel() for d in offsets(A)])
    np.testing.assert_array_equal(M, want.astype(np.float32))


def _matrix(a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    M = pyvek.CreateMatrix(a.shape[1], a.shape[0])
    M.FromNumPy(a)
    return M


@pytest.mark.parametrize("shape, r, fill", [((5, 6), 1.0, None), ((3, 4, 5), 1.0, [1.5, -2.0, 7.0]),
                                             ((6, 5), 2.0, [9.0, 8.0, 7.0])])
def test_feature_matrix_is_neighbour_major(shape, r, fill):
    a = RNG.normal(size=shape + (3,)).astype(np.float32)
    A = pyvek.Spheric(r) if len(shape) == 3 else pyvek.Circular(r)
    vol = a if len(shape) == 3 else a[None]
    cols = [shifted(vol[..., b], d, np.float32(0 if fill is None else fill[b])).ravel()
            for d in offsets(A) for b in range(3)]
    want = np.stack(cols, axis=1)
    # a kernel's weights serve as the float vector of fill values
    holder = kernel(pyvek.CreateAdjRel(3), fill) if fill is not None else None
    M = pyvek.MImageToFeatureMatrix(mimage(a), A, holder.weight if holder is not None else None)
    np.testing.assert_array_equal(M.AsNumPy(), want)
    if fill is None:
        two = np.concatenate([vol.reshape(-1, 3), 2 * vol.reshape(-1, 3)])
        arr = pyvek.MatrixToMImageArray(_matrix(two), 2, *reversed(vol.shape[:3]), 3, "c")
        M2 = pyvek.MImageArrayToFeatureMatrix(arr, A).AsNumPy()
        np.testing.assert_array_equal(M2, np.concatenate([want, 2 * want]))


def test_kernel_matrices_and_converters():
    A = pyvek.Circular(1.0)
    K = kernel(A, [1, 2, 3, 4, 5])
    np.testing.assert_array_equal(pyvek.KernelToMatrix(K).AsNumPy(), [[1, 2, 3, 4, 5]])
    bank = pyvek.RandomMMKernel(A, 3, 4)
    Mb = pyvek.MMKernelToMatrix(bank).AsNumPy()
    want = bank_weights(bank).reshape(4, 15)
    np.testing.assert_array_equal(Mb, want)
    MK = pyvek.GaussianMKernel2D(1.0, 1.0, 2)
    for b, w in enumerate(band_weights(MK.weight, 2, MK.A.n)):
        w[:] = 10 * b + np.arange(5)
    np.testing.assert_array_equal(pyvek.MKernelToMatrix(MK).AsNumPy(), [[0, 1, 2, 3, 4, 10, 11, 12, 13, 14]])
    # integer part of value + 0.5
    row = _matrix([[-0.6, 0.49, 2.5, -2.7]])
    np.testing.assert_array_equal(values(pyvek.MatrixToImage(row, 4, 1, 1), (4,)), [0, 0, 3, -2])
    np.testing.assert_array_equal(pyvek.MatrixToFImage(row, 2, 2, 1).AsNumPy().ravel(), np.float32([-0.6, 0.49, 2.5, -2.7]))
    data = RNG.normal(size=(3, 8)).astype(np.float32)  # 3 bands of 8 voxels
    byrow = pyvek.MatrixToMImage(_matrix(data), 4, 2, 1, 3, "r").AsNumPy()
    np.testing.assert_array_equal(byrow.reshape(8, 3), data.T)
    bycol = pyvek.MatrixToMImage(_matrix(data.T), 4, 2, 1, 3, "c").AsNumPy()
    np.testing.assert_array_equal(bycol.reshape(8, 3), data.T)
    assert not pyvek.MatrixToMImage(_matrix(data), 4, 2, 1, 3, "x").AsNumPy().any()
    arr = pyvek.MatrixToMImageArray(_matrix(data), 2, 2, 2, 1, 3, "r")
    for i in range(2):
        np.testing.assert_array_equal(arr[i].AsNumPy().reshape(4, 3), data.T[4 * i:4 * i + 4])


def test_fast_filters_equal_one_product():
    a = RNG.integers(0, 200, (24, 31))
    W = RNG.integers(-3, 4, (5, 5))
    A = pyvek.Rectangular(5, 5)
    offs = offsets(A)
    K = kernel(A, [W[dy + 2, dx + 2] for dx, dy, _ in offs])
    crop = values(pyvek.FastLinearFilter(image(a), K, "\x01"), (20, 27))
    np.testing.assert_array_equal(crop, np.trunc(signal.correlate2d(a, W, "valid") + 0.5))
    full = values(pyvek.FastLinearFilter(image(a), K, "\x00"), a.shape)
    direct = values(pyvek.LinearFilter(image(a), K), a.shape)
    s = ndi.correlate(a.astype(float), W, mode="constant")
    np.testing.assert_array_equal(full[s >= 0], direct[s >= 0])
    np.testing.assert_array_equal(full, np.trunc(s + 0.5))
    # float: without crop the frame is 0
    ff = pyvek.FastFLinearFilter(fimage(a), K, "\x00").AsNumPy().reshape(a.shape)
    np.testing.assert_allclose(ff[2:-2, 2:-2], s[2:-2, 2:-2], rtol=1e-5)
    assert not ff[:2].any() and not ff[:, :2].any()


def test_multiband_products_equal_an_einsum():
    a = RNG.normal(size=(20, 20, 4)).astype(np.float32)
    A = pyvek.Rectangular(5, 5)
    bank = pyvek.RandomMMKernel(A, 4, 3)
    out = pyvek.MMLinearFilter(mimage(a), bank).AsNumPy()
    assert out.shape == (1, 16, 16, 3)
    offs = offsets(A)
    Wk = np.zeros((3, 5, 5, 4), np.float64)
    bw = bank_weights(bank)
    for i, (dx, dy, _) in enumerate(offs):
        Wk[:, dy + 2, dx + 2, :] = bw[:, :, i]
    win = sliding_window_view(a.astype(np.float64), (5, 5), axis=(0, 1))  # (16, 16, 4, 5, 5)
    want = np.einsum("yxbij,kijb->yxk", win, Wk)
    np.testing.assert_allclose(out[0], want, rtol=1e-5, atol=1e-5)
    MK = pyvek.GaussianMKernel2D(2.0, 1.0, 4)
    one = pyvek.MLinearFilter(mimage(a), MK).AsNumPy()
    assert one.shape == (1, 16, 16, 1)
    mw = band_weights(MK.weight, 4, MK.A.n)
    want1 = sum(ndi.correlate(a[..., b].astype(np.float64), footprint(offsets(MK.A), mw[b])[2], mode="constant")
                for b in range(4))
    np.testing.assert_allclose(one[0, ..., 0], want1[2:-2, 2:-2], rtol=1e-4, atol=1e-5)


# ---- Kernel filters ----

@pytest.mark.parametrize("shape, kind, r, weights", [
    ((40, 37), "circle", 2.0, "int"), ((40, 37), "circle", 1.5, "dyadic"), ((40, 37), "circle", 3.0, "real"),
    ((9, 12, 11), "sphere", 1.8, "int"), ((9, 12, 11), "sphere", 1.0, "real")])
def test_kernel_correlation_against_ndimage(shape, kind, r, weights):
    A = relation(kind, r)
    offs = offsets(A)
    if weights == "int":
        w = RNG.integers(-4, 5, len(offs))
    elif weights == "dyadic":
        w = RNG.integers(-16, 17, len(offs)) / 8.0
    else:
        w = RNG.normal(size=len(offs)).astype(np.float32)
    K = kernel(A, w)
    a = RNG.integers(-300, 300, shape)
    vol = a if a.ndim == 3 else a[None]
    exact = ndi.correlate(vol.astype(np.float64), footprint(offs, np.float32(w).astype(np.float64)), mode="constant")
    mine = values(pyvek.LinearFilter(image(a), K), vol.shape)
    assert_rounded(mine, exact, weights != "real")
    # float images: the unrounded sums, voxel sizes 1
    f = fimage(a)
    f.dx = 0.5
    ff = pyvek.FLinearFilter(f, K)
    assert ff.dx == 1.0
    np.testing.assert_allclose(ff.AsNumPy().reshape(vol.shape), exact, rtol=1e-5, atol=1e-3)
    # in a region: the input outside the mask
    mask = RNG.integers(0, 2, shape)
    reg = values(pyvek.LinearFilterInRegion(image(a), image(mask), K), vol.shape)
    m3 = (mask if mask.ndim == 3 else mask[None]) != 0
    np.testing.assert_array_equal(reg[m3], mine[m3])
    np.testing.assert_array_equal(reg[~m3], vol[~m3])
    freg = pyvek.FLinearFilterInRegion(f, image(mask), K)
    assert freg.dx == 0.5
    fr = freg.AsNumPy().reshape(vol.shape)
    np.testing.assert_array_equal(fr[~m3], vol[~m3])
    np.testing.assert_array_equal(fr[m3], ff.AsNumPy().reshape(vol.shape)[m3])


def test_colour_images_are_filtered_in_every_plane():
    y = RNG.integers(0, 256, (16, 18))
    cb, cr = RNG.integers(0, 256, (2, 16, 18))
    A = pyvek.Circular(1.0)
    K = kernel(A, [4, -1, -1, -1, -1])
    out = pyvek.LinearFilter(colour_image(y, cb, cr), K)
    W = footprint(offsets(A), [4, -1, -1, -1, -1])[1]
    luminance = np.ctypeslib.as_array((ctypes.c_int * y.size).from_address(int(out.val)))
    planes = (luminance, ushorts(out.Cb, y.size), ushorts(out.Cr, y.size))
    for plane, src, mask in zip(planes, (y, cb, cr), (-1, 0xFFFF, 0xFFFF)):
        want = round_half_away(ndi.correlate(src.astype(float), W, mode="constant")) & mask
        np.testing.assert_array_equal(np.asarray(plane).reshape(y.shape), want)


# ---- Mean, rank and mode ----

@pytest.mark.parametrize("shape, A", [((33, 29), None), ((7, 9, 8), None), ((30, 31), "box5"), ((25, 26), "disk2")])
def test_mean_and_median_against_oracles(shape, A):
    a = RNG.integers(0, 40, shape)  # many ties
    vol = a if a.ndim == 3 else a[None]
    if A is None:
        rel = None
        offs = offsets(pyvek.Spheric(1.0) if a.ndim == 3 else pyvek.Circular(1.0))
    else:
        rel = pyvek.Rectangular(5, 5) if A == "box5" else pyvek.Circular(2.0)
        offs = offsets(rel)
    fp = footprint(offs)
    S = ndi.correlate(vol.astype(np.int64), fp.astype(np.int64), mode="constant")
    c = ndi.correlate(np.ones_like(vol), fp.astype(np.int64), mode="constant")
    mean = round_half_away((np.float32(S) / np.float32(c)).astype(np.float64))
    np.testing.assert_array_equal(values(pyvek.MeanFilter(image(a), rel), vol.shape), mean)
    med = values(pyvek.MedianFilter(image(a), rel), vol.shape)
    np.testing.assert_array_equal(med, rank_oracle(vol, offs))
    inner = tuple(slice(r, -r) if r else slice(None) for r in ((fp.shape[0] // 2 if vol.shape[0] > 1 else 0),
                                                              fp.shape[1] // 2, fp.shape[2] // 2))
    peer = ndi.median_filter(vol, footprint=fp if vol.shape[0] > 1 else fp[fp.shape[0] // 2][None], mode="constant")
    np.testing.assert_array_equal(med[inner], peer[inner])
    # float and multiband medians: the same ranks, per band
    A2 = rel if rel is not None else (pyvek.Spheric(1.0) if a.ndim == 3 else pyvek.Circular(1.0))
    fa = RNG.normal(size=vol.shape).astype(np.float32)
    np.testing.assert_array_equal(pyvek.FMedianFilter(fimage(fa if a.ndim == 3 else fa[0]), A2).AsNumPy().reshape(vol.shape),
                                  rank_oracle(fa, offs).astype(np.float32))
    bands = RNG.normal(size=vol.shape + (2,)).astype(np.float32)
    mm = pyvek.MMedianFilter(mimage(bands if a.ndim == 3 else bands[0]), A2).AsNumPy().reshape(vol.shape + (2,))
    for b in range(2):
        np.testing.assert_array_equal(mm[..., b], rank_oracle(bands[..., b], offs).astype(np.float32))


def test_median_of_even_counts_and_colour():
    img = image([[1, 2], [3, 4]])
    # the 2x2 corner of a 3x3 box: four values, the upper middle one
    assert values(pyvek.MedianFilter(img, pyvek.Rectangular(3, 3)), (2, 2))[0, 0] == 3
    cb = RNG.integers(0, 255, (6, 7))
    col = colour_image(RNG.integers(0, 255, (6, 7)), cb, 77)
    med = pyvek.MedianFilter(col, None)
    np.testing.assert_array_equal(ushorts(med.Cb, 42), cb.ravel())  # the input's chroma, unfiltered
    assert (ushorts(pyvek.MeanFilter(col, None).Cb, 42) == 128).all()  # neutral chroma


def upper_median_of_numbers(window):
    """The median the float filters give a window: rank k // 2 of its k numbers (NaN and the padding
    beyond the domain passed over), NaN when it holds none."""
    v = np.sort(window[~np.isnan(window)])
    return v[len(v) // 2] if len(v) else np.nan


@pytest.mark.parametrize("radius", [1.0, 1.5, 5.0], ids=["4-neighbourhood", "3x3", "disk-81"])
def test_float_medians_pass_over_a_nan(radius):
    """One NaN: every window that holds it gives the median of its other values, as SciPy's generic
    filter with that rule gives it (the NaN reached one neighbouring output and was passed over by
    the others), and windows without it are SciPy's median filter; the band without it is untouched."""
    a = RNG.normal(size=(24, 19)).astype(np.float32)
    a[9, 11] = np.nan
    A = pyvek.Circular(radius)
    W = footprint(offsets(A))
    fp = W[W.shape[0] // 2]  # the plane of the disk
    want = ndi.generic_filter(a.astype(np.float64), upper_median_of_numbers, footprint=fp, mode="constant",
                              cval=np.nan)
    got = values(pyvek.FMedianFilter(fimage(a), A), a.shape)
    assert not np.isnan(got).any()
    np.testing.assert_array_equal(got, want.astype(np.float32))
    # Away from the NaN and the border (an odd count of values), the plain median.
    r = fp.shape[0] // 2
    holds = ndi.binary_dilation(np.isnan(a), structure=fp > 0)
    plain = ndi.median_filter(np.nan_to_num(a), footprint=fp, mode="constant")
    inner = np.zeros_like(holds)
    inner[r:-r, r:-r] = True
    np.testing.assert_array_equal(got[inner & ~holds], plain[inner & ~holds])
    bands = np.stack([a, -np.nan_to_num(a)], axis=-1)
    m = values(pyvek.MMedianFilter(mimage(bands), A), a.shape + (2,))
    np.testing.assert_array_equal(m[..., 0], got)
    np.testing.assert_array_equal(m[..., 1], values(pyvek.FMedianFilter(fimage(bands[..., 1]), A), a.shape))


def test_voxels_without_neighbours_keep_their_values():
    a = RNG.normal(size=(4, 5)).astype(np.float32)
    far = shift_relation(3)  # no origin: the last columns have no in-domain neighbour
    f = pyvek.FMedianFilter(fimage(a), far).AsNumPy().reshape(4, 5)
    np.testing.assert_array_equal(f[:, :2], a[:, 3:])
    np.testing.assert_array_equal(f[:, 2:], a[:, 2:])
    m = pyvek.MMedianFilter(mimage(a[..., None]), far).AsNumPy().reshape(4, 5)
    np.testing.assert_array_equal(m, f)
    ia = RNG.integers(0, 9, (4, 5))
    mean = values(pyvek.MeanFilter(image(ia), far), (4, 5))
    np.testing.assert_array_equal(mean[:, 2:], ia[:, 2:])


def mode_oracle(a, offs):
    vol = a if a.ndim == 3 else a[None]
    out = np.empty(vol.shape, np.int64)
    for p in np.ndindex(vol.shape):
        seen = []
        for dx, dy, dz in offs:
            q = (p[0] + dz, p[1] + dy, p[2] + dx)
            if all(0 <= q[k] < vol.shape[k] for k in range(3)):
                seen.append(vol[q])
        best, mode = 0, -1
        for v in dict.fromkeys(seen):  # first occurrences, in adjacency order
            if seen.count(v) > best:
                best, mode = seen.count(v), v
        out[p] = mode
    return out


def test_mode_breaks_ties_in_adjacency_order():
    a = RNG.integers(0, 4, (9, 11))
    A = pyvek.Circular(1.5)
    np.testing.assert_array_equal(values(pyvek.ModaFilter(image(a), A), (1, 9, 11)), mode_oracle(a, offsets(A)))
    distinct = np.arange(20).reshape(4, 5)
    np.testing.assert_array_equal(values(pyvek.ModaFilter(image(distinct), pyvek.Circular(1.0)), (4, 5)), distinct)


# ---- Sobel, local normalisation ----

@pytest.mark.parametrize("shape", [(30, 41), (8, 10, 9)])
def test_sobel_magnitude_against_ndimage(shape):
    a = RNG.integers(0, 256, shape).astype(np.float64)
    s = sum(ndi.sobel(a, axis=k, mode="constant") ** 2 for k in range(a.ndim))
    img = image(a)
    img.dx = 2.0
    out = pyvek.SobelGradientMagnitude(img)
    np.testing.assert_array_equal(values(out, shape), np.trunc(np.sqrt(s)))
    assert out.dx == (2.0 if len(shape) == 3 else 1.0)


def test_local_normalisation():
    out = values(pyvek.NormalizeImage(image(np.full((6, 7), 5)), pyvek.Circular(1.0), 255), (6, 7))
    assert (out[1:-1, 1:-1] == 0).all()
    assert out[0, 0] == out.max() == 255
    assert not values(pyvek.NormalizeImage(image(np.zeros((4, 4))), pyvek.Circular(1.0), 255), (4, 4)).any()
    a = RNG.integers(0, 100, (12, 13))
    A = pyvek.Circular(1.5)
    offs = offsets(A)
    N = np.trunc(np.sqrt(ndi.correlate(a.astype(np.float64) ** 2, footprint(offs)[1], mode="constant")) + 0.5)
    h = np.where(N > 0, a / np.where(N > 0, N, 1), 0)
    lo, hi = h[N > 0].min(), h[N > 0].max()
    np.testing.assert_array_equal(values(pyvek.NormalizeImage(image(a), A, 1000), a.shape),
                                  np.trunc((h - lo) * 1000 / (hi - lo)))


# ---- Edge-preserving smoothing ----

def smooth_oracle(a, offs, sigma, mask=None):
    vol = (a if a.ndim == 3 else a[None]).astype(np.float32)
    d2 = np.array([dx * dx + dy * dy + dz * dz for dx, dy, dz in offs], np.float64)
    spatial = (1.0 / (np.float32(d2) + np.float32(1))) if mask is not None else np.float32((d2.sum() - d2) / d2.sum())
    scale = np.float32(2.0 * float(np.float32(sigma)) ** 2)
    sw = np.zeros(vol.shape, np.float32)
    sv = np.zeros(vol.shape, np.float32)
    for i, d in enumerate(offs):
        q = shifted(vol, d, np.nan)
        diff = q - vol
        w = np.float32(spatial[i]) * np.where(diff == 0, np.float32(1), np.exp(-(diff * diff) / scale))
        inside = ~np.isnan(q)
        sw = np.where(inside, sw + w, sw)
        sv = np.where(inside, sv + w * q, sv)
    return (sv / sw).astype(np.float64)


def test_smoothing_against_a_weight_table_oracle():
    a = np.where(RNG.random((30, 28)) < 0.5, 60, 140) + RNG.integers(-10, 10, (30, 28))
    A = pyvek.Circular(2.0)
    mine = values(pyvek.SmoothImage(image(a), A, 12.0), (1, 30, 28))
    assert_rounded(mine, smooth_oracle(a, offsets(A), 12.0), False)
    mask = RNG.integers(0, 2, a.shape)
    reg = values(pyvek.SmoothImageInRegion(image(a), image(mask), A, 12.0), (1, 30, 28))[0]
    want = smooth_oracle(a, offsets(A), 12.0, mask)[0]
    assert_rounded(reg[mask != 0], want[mask != 0], False)
    np.testing.assert_array_equal(reg[mask == 0], a[mask == 0])
    # a step of 200 survives: its range weight is exp(-200) = 0 in single precision
    step = np.where(np.arange(20)[None] < 10, 0, 200).repeat(6, axis=0)
    np.testing.assert_array_equal(values(pyvek.SmoothImage(image(step), A, 10.0), step.shape), step)
    const = np.full((5, 6), 77)
    np.testing.assert_array_equal(values(pyvek.SmoothImageInRegion(image(const), image(np.ones((5, 6))), A, 3.0), (5, 6)), const)


def bilateral_model(chan, s, r):
    """Splat, blur and slice of the grid in float32, in the engine's order of operations."""
    H, W, c = chan.shape
    v = np.clip(chan.astype(np.float32), 0, 1)
    f32 = np.float32
    sw, sh, sd = (W - 1) // s + 5, (H - 1) // s + 5, int(f32(1) / f32(r)) + 5
    grid = np.zeros((sd, sh, sw, c, 2), np.float32)
    ys, xs = np.mgrid[0:H, 0:W]
    gx = (xs.astype(f32) / f32(s) + f32(0.5)).astype(int) + 2
    gy = (ys.astype(f32) / f32(s) + f32(0.5)).astype(int) + 2
    for k in range(c):
        gz = (v[..., k] / f32(r) + f32(0.5)).astype(int) + 2
        np.add.at(grid[..., k, 0], (gz.ravel(), gy.ravel(), gx.ravel()), v[..., k].ravel())
        np.add.at(grid[..., k, 1], (gz.ravel(), gy.ravel(), gx.ravel()), f32(1))
    for axis in (2, 1, 0):
        out = np.zeros_like(grid)
        inner = tuple(slice(1, n - 1) for n in grid.shape[:3])
        lo = [slice(1, n - 1) for n in grid.shape[:3]]
        hi = [slice(1, n - 1) for n in grid.shape[:3]]
        lo[axis] = slice(0, grid.shape[axis] - 2)
        hi[axis] = slice(2, grid.shape[axis])
        out[inner] = (grid[tuple(lo)] + f32(2) * grid[inner] + grid[tuple(hi)]) * f32(0.25)
        grid = out
    xf = xs.astype(f32) / f32(s) + f32(2)
    yf = ys.astype(f32) / f32(s) + f32(2)
    ix, iy = xf.astype(int), yf.astype(int)
    fx, fy = xf - ix.astype(f32), yf - iy.astype(f32)
    res = np.empty_like(v)
    for k in range(c):
        zf = v[..., k] / f32(r) + f32(2)
        iz = zf.astype(int)
        fz = zf - iz.astype(f32)
        val = np.zeros((H, W), f32)
        wgt = np.zeros((H, W), f32)
        for dz in (0, 1):
            wz = fz if dz else f32(1) - fz
            for dy in (0, 1):
                wy = fy if dy else f32(1) - fy
                w0 = (f32(1) - fx) * wy * wz
                w1 = fx * wy * wz
                c0 = grid[iz + dz, iy + dy, ix, k]
                c1 = grid[iz + dz, iy + dy, ix + 1, k]
                val = val + (w0 * c0[..., 0] + w1 * c1[..., 0])
                wgt = wgt + (w0 * c0[..., 1] + w1 * c1[..., 1])
        res[..., k] = val / wgt
    return res, (sw, sh, sd)


def test_bilateral_grid_against_a_numpy_model():
    a = (np.add.outer(np.arange(90), np.arange(70)) % 120 + np.where(RNG.random((90, 70)) < 0.3, 100, 0)).clip(0, 255)
    out = values(pyvek.FastBilateralFilter2D(image(a), 8, 0.1), a.shape)
    model, dims = bilateral_model((a / np.float32(255)).astype(np.float32)[..., None], 8, 0.1)
    exact = model[..., 0] * np.float32(255)
    floor = np.trunc(exact)
    near = np.abs(exact - np.round(exact)) < 1e-3
    assert ((out == floor) | (near & (np.abs(out - floor) <= 1))).all()
    assert out.min() >= 0 and out.max() <= 255
    # a 640 x 480 image at s 16, r 0.1 is filtered on a grid of 44 x 34 x 15 cells
    big = (np.add.outer(np.arange(480) // 3, np.arange(640) // 5) % 256).astype(np.int32)
    model, dims = bilateral_model((big / np.float32(255)).astype(np.float32)[..., None], 16, 0.1)
    assert dims == (44, 34, 15)
    out = values(pyvek.FastBilateralFilter2D(image(big), 16, 0.1), big.shape)
    exact = model[..., 0] * np.float32(255)
    near = np.abs(exact - np.round(exact)) < 1e-3
    assert ((out == np.trunc(exact)) | (near & (np.abs(out - np.trunc(exact)) <= 1))).all()


def test_multiband_bilateral_keeps_each_band_range():
    band = np.linspace(-5, 5, 40 * 30, dtype=np.float32).reshape(30, 40)
    a = np.stack([band, np.full_like(band, 3.25), band[::-1] * 2], axis=-1)
    out = pyvek.FastMBilateralFilter2D(mimage(a), 4, 0.2).AsNumPy()[0]
    assert out[..., 0].min() >= -5 - 1e-4 and out[..., 0].max() <= 5 + 1e-4
    np.testing.assert_array_equal(out[..., 1], np.float32(3.25))  # a constant band comes back
    u = (a[..., 0] + 5) / np.float32(10)
    model, _ = bilateral_model(np.stack([u, np.zeros_like(u), (a[..., 2] + 10) / np.float32(20)], axis=-1), 4, 0.2)
    np.testing.assert_allclose(out[..., 0], 10 * model[..., 0] - 5, atol=1e-4)


# ---- Failures ----

def test_bad_input_stops_with_the_library_message():
    cases = {
        "MatrixToImage(CreateMatrix(3, 2), 3, 1, 1)": "Incompatible image dimensions",
        "MatrixToImage(CreateMatrix(3, 2), 3, 2, 1)": "Invalid matrix for convertion",
        "MatrixToMImage(CreateMatrix(4, 2), 2, 2, 1, 2, 'c')": "Invalid matrix for convertion",
        "MLinearFilter(CreateMImage(5, 5, 1, 2), GaussianMKernel2D(1.0, 1.0, 3))": "Incompatible input",
        "MMLinearFilter(CreateMImage(5, 5, 1, 2), RandomMMKernel(Circular(1.0), 3, 2))": "Incompatible input",
        "MMLinearFilter(CreateMImage(4, 9, 1, 1), RandomMMKernel(Rectangular(5, 5), 1, 2))":
            "Image is smaller than the adjacency relation",
        "FastLinearFilter(CreateImage(4, 4, 1), GaussianKernel2D(2.0, 1.0), '\\x01')":
            "Image is smaller than the adjacency relation",
        "FastBilateralFilter2D(CreateImage(4, 4, 2), 4, 0.1)": "Fast bilateral filtering is only defined for 2D images",
        "FastMBilateralFilter2D(CreateMImage(4, 4, 3, 1), 4, 0.1)": "Fast bilateral filtering is only defined for 2D images",
        "FastBilateralFilter2D(CreateImageFromNumPy(np.full((3, 3), 300, np.int32), False), 4, 0.1)": "from 0 to 255",
        "FastBilateralFilter2D(CreateImage(4, 4, 1), 0, 0.1)": "spatial sigma",
        "FastBilateralFilter2D(CreateImage(4, 4, 1), 2, float('nan'))": "Range sigma nan is not a finite number",
        "FastBilateralFilter2D(CreateImage(4, 4, 1), 2, 1e-12)": "Memory alignment failed",
        "ModaFilter(CreateImageFromNumPy(np.array([[1, -2]], np.int32), False), Circular(1.0))": "non-negative",
        "MedianFilter(CreateImage(3, 1, 1), _far())": "k cannot be larger than the size of the array",
        "LinearFilterInRegion(CreateImage(4, 4, 1), CreateImage(4, 3, 1), GaussianKernel2D(1.0, 1.0))":
            "Images with different domains",
    }
    for call, text in cases.items():
        done = run_python(f"import ctypes\nimport numpy as np\nfrom pyvek import *\n"
                          f"def _far():\n    A = CreateAdjRel(1)\n"
                          f"    (ctypes.c_int * 1).from_address(int(A.dx))[0] = 5\n    return A\n{call}\n")
        assert done.returncode == 255, (call, done.stderr)
        assert text in done.stderr, (call, done.stderr)
