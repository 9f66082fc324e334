"""Fourier transforms and spectral filters against numpy.fft and closed forms.

The transforms are not in the Python module (only the Gabor function is): they are called through
the shared object. Complex images are two-band multiband images, band 0 real and band 1
imaginary; the forward transforms pad every axis with zeros to a power of two."""
import ctypes

import numpy as np
import pytest

import pyvek
from conftest import run_python
from vek_ctypes import ImageP, MImageP, bind

RNG = np.random.default_rng(105)
DoubleP = ctypes.POINTER(ctypes.c_double)
F = ctypes.c_float

SIGNATURES = {
    "vekCreateMImage": (MImageP, [ctypes.c_int] * 4),
    "vekDestroyMImage": (None, [ctypes.POINTER(MImageP)]),
    "vekCreateImage": (ImageP, [ctypes.c_int] * 3),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekFFTImageToMImage": (MImageP, [ImageP]),
    "vekFFTMImageToImage": (ImageP, [MImageP, ImageP]),
    "vekFFT1D": (None, [ctypes.c_int, ctypes.c_long, DoubleP, DoubleP]),
    "vekFFT2D": (MImageP, [MImageP]),
    "vekFFT3D": (MImageP, [MImageP]),
    "vekInvFFT2D": (MImageP, [MImageP]),
    "vekInvFFT3D": (MImageP, [MImageP]),
    "vekViewMagnitude": (ImageP, [MImageP]),
    "vekViewLogMagnitude": (ImageP, [MImageP]),
    "vekViewPhase": (ImageP, [MImageP]),
    "vekMultSpectra": (MImageP, [MImageP, MImageP]),
    "vekButterworthHighPass": (MImageP, [MImageP, ctypes.c_int, F]),
    "vekButterworthLowPass": (MImageP, [MImageP, ctypes.c_int, F]),
    "vekButterworthBandPass": (MImageP, [MImageP, ctypes.c_int, F, F]),
    "vekButterworthBandReject": (MImageP, [MImageP, ctypes.c_int, F, F]),
}


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek, SIGNATURES)


class Owned:
    """Records made by the library, destroyed at the end of a test."""

    def __init__(self, lib):
        self.lib, self.records = lib, []

    def __call__(self, rec):
        self.records.append(rec)
        return rec

    def release(self):
        for rec in self.records:
            kind = self.lib.vekDestroyMImage if isinstance(rec, MImageP) else self.lib.vekDestroyImage
            kind(ctypes.byref(rec))


@pytest.fixture
def own(lib):
    o = Owned(lib)
    yield o
    o.release()


def complex_image(lib, own, a):
    """A two-band image of the complex array a, of shape (z, y, x)."""
    a = np.asarray(a, np.complex64)
    a = a if a.ndim == 3 else a[None]
    img = own(lib.vekCreateMImage(a.shape[2], a.shape[1], a.shape[0], 2))
    bands(img)[:] = np.stack([a.real, a.imag], axis=-1).astype(np.float32)
    return img


def bands(img):
    """The (z, y, x, m) values of a multiband image, a writable view."""
    c = img.contents
    arr = np.ctypeslib.as_array(c.data.contents.val, shape=(c.n * c.m,))
    return arr.reshape(c.zsize, c.ysize, c.xsize, c.m)


def as_complex(img):
    b = bands(img).astype(np.float64)
    return b[..., 0] + 1j * b[..., 1]


def ivalues(img):
    c = img.contents
    return np.ctypeslib.as_array(c.val, shape=(c.n,)).reshape(c.zsize, c.ysize, c.xsize).copy()


def int_image(lib, own, a):
    a = np.asarray(a, np.int32)
    a = a if a.ndim == 3 else a[None]
    img = own(lib.vekCreateImage(a.shape[2], a.shape[1], a.shape[0]))
    np.ctypeslib.as_array(img.contents.val, shape=(a.size,))[:] = a.ravel()
    return img


@pytest.mark.parametrize("n", [1, 2, 8, 64, 1024])
def test_one_dimensional_transform_equals_numpy(lib, n):
    x = RNG.normal(size=n) + 1j * RNG.normal(size=n)
    re, im = x.real.copy(), x.imag.copy()
    lib.vekFFT1D(1, n, re.ctypes.data_as(DoubleP), im.ctypes.data_as(DoubleP))
    want = np.fft.fft(x)
    np.testing.assert_allclose(re + 1j * im, want, rtol=0, atol=1e-12 * max(1.0, np.abs(want).max()))
    lib.vekFFT1D(-1, n, re.ctypes.data_as(DoubleP), im.ctypes.data_as(DoubleP))
    np.testing.assert_allclose(re + 1j * im, x, rtol=0, atol=1e-12 * max(1.0, np.abs(x).max()))


@pytest.mark.parametrize("real", [False, True])
@pytest.mark.parametrize("shape", [(3, 5), (17, 30), (64, 64), (1, 9), (40, 1)])
def test_planar_transform_equals_numpy_with_padding(lib, own, shape, real):
    a = RNG.normal(size=shape) + (0 if real else 1j * RNG.normal(size=shape))
    spectrum = own(lib.vekFFT2D(complex_image(lib, own, a)))
    H, W = (1 << (s - 1).bit_length() for s in shape)
    want = np.fft.fft2(a.astype(np.complex64), s=(H, W))
    mine = as_complex(spectrum)
    assert mine.shape == (1, H, W)
    np.testing.assert_allclose(mine[0], want, rtol=0, atol=1e-5 * np.abs(want).max())
    back = as_complex(own(lib.vekInvFFT2D(spectrum)))[0]
    np.testing.assert_allclose(back[: shape[0], : shape[1]], a, atol=1e-5 * np.abs(a).max())
    np.testing.assert_allclose(back[shape[0]:], 0, atol=1e-5)
    np.testing.assert_allclose(back[:, shape[1]:], 0, atol=1e-5)


def test_volume_transform_equals_numpy(lib, own):
    a = RNG.normal(size=(5, 6, 9))
    spectrum = own(lib.vekFFT3D(complex_image(lib, own, a)))
    want = np.fft.fftn(a, s=(8, 8, 16), axes=(0, 1, 2))
    np.testing.assert_allclose(as_complex(spectrum), want, rtol=0, atol=1e-5 * np.abs(want).max())
    back = as_complex(own(lib.vekInvFFT3D(spectrum)))
    np.testing.assert_allclose(back[:5, :6, :9].real, a, atol=1e-5 * np.abs(a).max())
    # the planar transform reads the first slice only
    flat = as_complex(own(lib.vekFFT2D(complex_image(lib, own, a))))[0]
    np.testing.assert_allclose(flat, np.fft.fft2(a[0], s=(8, 16)), atol=1e-5 * np.abs(flat).max())


def test_conversions_and_the_spectrum_of_an_impulse(lib, own):
    a = RNG.integers(0, 50, (3, 5))
    c = own(lib.vekFFTImageToMImage(int_image(lib, own, a)))
    np.testing.assert_array_equal(bands(c)[0, ..., 0], a)
    assert not bands(c)[..., 1].any()
    spectrum = own(lib.vekFFT2D(c))
    assert (spectrum.contents.xsize, spectrum.contents.ysize) == (8, 4)
    assert as_complex(spectrum)[0, 0, 0] == pytest.approx(a.sum())
    impulse = np.zeros((4, 8))
    impulse[0, 0] = 1
    flat = own(lib.vekFFT2D(complex_image(lib, own, impulse)))
    np.testing.assert_array_equal(as_complex(flat), 1)
    np.testing.assert_array_equal(ivalues(own(lib.vekViewMagnitude(flat))), 255)
    # magnitude scaled to [0, 255] over a grey reference's domain, to [0, 1] over a binary one
    mag = own(lib.vekFFTMImageToImage(spectrum, int_image(lib, own, np.full((3, 5), 200))))
    m = np.abs(np.fft.fft2(a.astype(np.float32), s=(4, 8))).astype(np.float32)
    want = np.trunc((m - m.min()) * np.float32(255) / (m.max() - m.min()))[:3, :5]
    got = ivalues(mag)[0]
    assert np.abs(got - want).max() <= 1
    binary = ivalues(own(lib.vekFFTMImageToImage(spectrum, int_image(lib, own, np.ones((3, 5))))))[0]
    np.testing.assert_array_equal(binary, (m[:3, :5] == m.max()).astype(int))
    assert not ivalues(own(lib.vekFFTMImageToImage(flat, int_image(lib, own, np.zeros((2, 2)))))).any()


def test_views_are_centred(lib, own):
    a = RNG.normal(size=(8, 16)) + 1j * RNG.normal(size=(8, 16))
    a[0, 0] = 0
    s = complex_image(lib, own, a)
    z = a.astype(np.complex64)
    mag = np.sqrt(z.real ** 2 + z.imag ** 2, dtype=np.float32)
    want = np.trunc(np.fft.fftshift(mag * np.float32(255) / mag.max()))
    assert np.abs(ivalues(own(lib.vekViewMagnitude(s)))[0] - want).max() <= 1
    lg = np.log(np.float32(1) + mag)
    want = np.trunc(np.fft.fftshift(lg * np.float32(255) / lg.max()))
    assert np.abs(ivalues(own(lib.vekViewLogMagnitude(s)))[0] - want).max() <= 1
    with np.errstate(invalid="ignore"):
        ph = np.arctan(z.imag / z.real)
    ph = np.where(np.isnan(ph), np.float32(0), ph)  # 0 + 0i has phase 0
    want = np.trunc(np.fft.fftshift(np.float32(255) / (ph.max() - ph.min()) * (ph - ph.min())))
    assert np.abs(ivalues(own(lib.vekViewPhase(s)))[0] - want).max() <= 1
    zero = complex_image(lib, own, np.zeros((4, 4)))
    for view in (lib.vekViewMagnitude, lib.vekViewLogMagnitude, lib.vekViewPhase):
        assert not ivalues(own(view(zero))).any()


def test_spectrum_product(lib, own):
    a, b = (RNG.normal(size=(2, 3, 4)) + 1j * RNG.normal(size=(2, 3, 4)) for _ in range(2))
    prod = as_complex(own(lib.vekMultSpectra(complex_image(lib, own, a), complex_image(lib, own, b))))
    np.testing.assert_allclose(prod, a.astype(np.complex64) * b.astype(np.complex64), rtol=1e-5)


@pytest.mark.parametrize("shape", [(16, 16, 1), (9, 12, 1), (8, 8, 4)])
def test_butterworth_functions_against_the_closed_form(lib, own, shape):
    W, H, D = shape
    s = own(lib.vekCreateMImage(W, H, D, 2))
    zz, yy, xx = np.mgrid[0:D, 0:H, 0:W]
    d = np.sqrt((xx - W // 2) ** 2 + (yy - H // 2) ** 2 + (zz - D // 2) ** 2)
    Dmax = np.sqrt(W * (W // 2) // 2 + H * (H // 2) // 2 + D * (D // 2) // 2)
    axes = (1, 2) if D == 1 else (0, 1, 2)

    def closed(order, cutoff, high):
        D0 = np.float32(cutoff) * Dmax
        with np.errstate(divide="ignore"):
            v = 1 / (0.414 * ((D0 / d) if high else (d / D0)) ** (2 * order) + 1)
        v[d < 1e-7] = 0 if high else 1
        return np.fft.ifftshift(v, axes=axes)

    low = bands(own(lib.vekButterworthLowPass(s, 2, 0.3)))
    high = bands(own(lib.vekButterworthHighPass(s, 2, 0.3)))
    np.testing.assert_allclose(low[..., 0], closed(2, 0.3, False), atol=1e-6)
    np.testing.assert_allclose(high[..., 0], closed(2, 0.3, True), atol=1e-6)
    assert not low[..., 1].any() and low[0, 0, 0, 0] == 1 and high[0, 0, 0, 0] == 0
    band = bands(own(lib.vekButterworthBandPass(s, 1, 0.3, 0.2)))[..., 0]
    np.testing.assert_allclose(band, np.float32(closed(1, 0.3, False)) * np.float32(closed(1, 0.2, True)), atol=1e-6)
    assert band[0, 0, 0] == 0
    rej = bands(own(lib.vekButterworthBandReject(s, 1, 0.2, 0.3)))[..., 0]
    np.testing.assert_allclose(rej, np.float32(closed(1, 0.2, False)) + np.float32(closed(1, 0.3, True)), atol=1e-6)


def test_gabor_function_through_the_module():
    s = pyvek.CreateMImage(12, 10, 2, 2)
    g = pyvek.GaborFilter2D(s, 0.1, 0.05, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0).AsNumPy()
    assert g.shape == (2, 10, 12, 2)
    np.testing.assert_allclose(np.hypot(g[..., 0], g[..., 1]), 1, rtol=1e-6)
    yy, xx = np.mgrid[0:10, 0:12]
    cx, cy = xx - 6, yy - 5
    theta, a, b, x0, y0 = 0.4, 0.1, 0.2, 1.0, -2.0
    g = pyvek.GaborFilter2D(s, 0.1, 0.05, 0.3, x0, y0, a, b, theta).AsNumPy()
    e, f = cx - x0, cy - y0
    xr, yr = e * np.cos(theta) + f * np.sin(theta), -e * np.sin(theta) + f * np.cos(theta)
    K = np.exp(-np.pi * (a ** 2 * xr ** 2 + b ** 2 * yr ** 2))
    t = 2 * np.pi * (0.1 * cx + 0.05 * cy) + 0.3
    for z in range(2):
        np.testing.assert_allclose(g[z, ..., 0], K * np.cos(t), atol=1e-6)
        np.testing.assert_allclose(g[z, ..., 1], K * np.sin(t), atol=1e-6)


def test_bad_spectra_stop_with_the_library_message(libvek_path):
    cases = {
        "vekButterworthBandPass(M(4, 4, 1, 2), 1, F(0.2), F(0.3))": "Bandpass filter requires Dl > Dh",
        "vekButterworthBandReject(M(4, 4, 1, 2), 1, F(0.3), F(0.2))": "Bandreject filter requires Dl < Dh",
        "vekFFT1D(1, 6, (ctypes.c_double * 6)(), (ctypes.c_double * 6)())": "power of two",
        "vekInvFFT2D(M(6, 4, 1, 2))": "powers of two",
        "vekMultSpectra(M(4, 4, 1, 2), M(4, 4, 2, 2))": "Images with different domains",
        "vekFFTMImageToImage(M(4, 4, 1, 2), I(5, 4, 1))": "Images with different domains",
        "vekFFT2D(M(4, 4, 1, 1))": "not complex",
    }
    for call, text in cases.items():
        done = run_python(f"""
            import ctypes
            lib = ctypes.CDLL({libvek_path!r})
            F = ctypes.c_float
            lib.vekCreateMImage.restype = lib.vekCreateImage.restype = ctypes.c_void_p
            M = lambda *a: ctypes.c_void_p(lib.vekCreateMImage(*a))
            I = lambda *a: ctypes.c_void_p(lib.vekCreateImage(*a))
            lib.{call}
        """)
        assert done.returncode == 255, (call, done.stderr)
        assert text in done.stderr, (call, done.stderr)
