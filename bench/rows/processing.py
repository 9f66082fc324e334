"""Rows of the processing subsystem: resampling and geometric transforms, linear, median, Sobel and
bilateral filters, FFTs, kernel banks and multiband layers, binary patterns, reslicing and
projections along planes, drawing, and the HOG and BIC descriptors.

A row is a generator `row(quick)` that yields a `Case` per input size (`quick` asks for smoke
sizes). It makes a handle of its own with `library(...)` and declares there every library function
it calls; it is listed by name in ROWS (the suite's default run, placed in rows/__init__.py's
ORDER) or EXTRA (run only when named with --rows) at the end of the module."""
import ctypes
import os

import numpy as np
from scipy import ndimage
from vek_ctypes import SIGNATURES, ImageP, array_from_image, destroy_image, image_from_array

from .agreement import Agreement, equal, relative
from .common import Case, image_call, library, quiet_stdout, side, suite_torch, untimed_copy
from .inputs import disc, natural_rgb, scaled
from .pointers import FILTERS, LAYERS, destroy, matrix_values, mimage_call, mimage_of, untimed_mimage_copy


def _sample_axis_size(n, s):
    """(int)(|n s| + 0.5), the product in float32: the library's rescaled axis size."""
    return int(abs(float(np.float32(n) * np.float32(s))) + 0.5)


def resampling(quick):
    """Linear rescaling. The library samples output i' at input i'/s (sample 0 on sample 0), as
    `ndi.affine_transform` with the matrix diag(1/s) does; `ndi.zoom` and `cv2.resize` place their
    samples otherwise (corners aligned, or half-pixel centres): same work, other samples."""
    f = ctypes.c_float
    lib = library(SIGNATURES, {"vekInterp2D": (ImageP, [ImageP, f, f]), "vekInterp": (ImageP, [ImageP, f, f, f])})
    import cv2

    interp2d, interp = lib.vekInterp2D, lib.vekInterp
    rng = np.random.default_rng(107)
    n2 = 256 if quick else 2048
    n3 = 32 if quick else 128
    planar = scaled((n2, n2), rng, 3)
    volume = scaled((n3,) * 3, rng, 2)
    other = "other sample placement (half-pixel or corner-aligned)"

    def within_one(_peer, mine, theirs):
        if mine.shape != np.shape(theirs):
            return Agreement(False, f"shapes {mine.shape} and {np.shape(theirs)}")
        # integer passes truncate one axis at a time: within one of the float64 samples' floor
        diff = np.abs(mine - np.floor(np.asarray(theirs) + 1e-6))
        return Agreement(bool(diff.max() <= 1), f"{100 * (diff == 0).mean():.2f}% equal to the floor, rest within 1")

    def shape_only(peer, mine, theirs):
        return Agreement(mine.shape == np.shape(theirs), f"same shape, {other}")

    def agree(peer, mine, theirs):
        return within_one(peer, mine, theirs) if peer.startswith("scipy.ndimage.affine") else shape_only(
            peer, mine, theirs)

    for s in (2.0, 0.5):
        img = image_from_array(lib, planar)
        out_shape = (_sample_axis_size(n2, s),) * 2
        grey = planar.astype(np.float32)
        inv = float(np.float32(1) / np.float32(s))
        peers = {
            "scipy.ndimage.affine_transform": lambda g=grey, o=out_shape, i=inv: ndimage.affine_transform(
                g, [i, i], output_shape=o, order=1, mode="nearest"),
            "scipy.ndimage.zoom": lambda g=grey, s=s: ndimage.zoom(g, s, order=1),
            "cv2.resize": lambda g=grey, o=out_shape: cv2.resize(g, o[::-1], interpolation=cv2.INTER_LINEAR),
        }
        yield Case(f"linear rescaling x{s:g}", side((n2, n2)), lambda img=img, s=s: interp2d(img, s, s), peers, agree,
                   speed_only={"scipy.ndimage.zoom": other, "cv2.resize": other},
                   after_vek=untimed_copy(lib, out_shape), release=lambda img=img: destroy_image(lib, img))

    vol = image_from_array(lib, volume)
    out3 = (_sample_axis_size(n3, 2.0),) * 3
    fvol = volume.astype(np.float32)
    yield Case("linear rescaling x2", side((n3,) * 3), lambda: interp(vol, 2.0, 2.0, 2.0), {
        "scipy.ndimage.affine_transform": lambda: ndimage.affine_transform(fvol, [0.5] * 3, output_shape=out3,
                                                                           order=1, mode="nearest"),
        "scipy.ndimage.zoom": lambda: ndimage.zoom(fvol, 2.0, order=1),
    }, agree, repeats=3, speed_only={"scipy.ndimage.zoom": other}, after_vek=untimed_copy(lib, out3),
        release=lambda: destroy_image(lib, vol))


def _rotation(axis, degrees):
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    if axis == "x":
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    if axis == "y":
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def geometric(quick):
    """Rotations by backward mapping (output voxel u' samples R^T (u' - output centre) + input
    centre, the centres half the sizes) and flips. The peers get the same inverse map; the library
    rounds its samples, the peers keep floats (cv2 quantises positions to 1/32 pixel)."""
    f = ctypes.c_float
    lib = library(SIGNATURES, {"vekRotateImage": (ImageP, [ImageP, f, f]), "vekRotateImage2D": (ImageP, [ImageP, f]),
                               "vekFlipImage": (ImageP, [ImageP, ctypes.c_byte])})
    import cv2

    rotate, rotate2d, flip = lib.vekRotateImage, lib.vekRotateImage2D, lib.vekFlipImage
    rng = np.random.default_rng(109)

    def interior_agreement(mine, theirs, inside, tol):
        diff = np.abs(mine[inside] - np.asarray(theirs)[inside])
        share = (diff <= tol).mean()
        return Agreement(bool(share > 0.999), f"{100 * share:.3f}% of interior samples within {tol}")

    # volume rotation about X then Y
    n3 = 32 if quick else 128
    volume = scaled((n3,) * 3, rng, 2)
    vol = image_from_array(lib, volume)
    tx, ty = 20.0, 35.0
    m = int(np.sqrt(3 * n3 * n3) + 0.5)
    back = (_rotation("y", ty) @ _rotation("x", tx)).T
    matrix = np.eye(3)[::-1] @ back @ np.eye(3)[::-1]  # (z, y, x) order
    offset = np.full(3, n3 / 2.0) - matrix @ np.full(3, m / 2.0)
    fvol = volume.astype(np.float32)

    def agree3(_peer, mine, theirs):
        grid = np.indices((m,) * 3, dtype=np.float32).reshape(3, -1)
        P = (matrix.astype(np.float32) @ grid + offset[:, None].astype(np.float32)).reshape((3,) + (m,) * 3)
        inside = np.all((P >= 1) & (P <= n3 - 2), axis=0)
        return interior_agreement(mine, np.round(theirs), inside, 1)

    yield Case("rotation about X and Y", side((n3,) * 3), lambda: rotate(vol, tx, ty), {
        "scipy.ndimage.affine_transform": lambda: ndimage.affine_transform(fvol, matrix, offset,
                                                                           output_shape=(m,) * 3, order=1),
    }, agree3, repeats=3, after_vek=untimed_copy(lib, (m,) * 3), release=lambda: destroy_image(lib, vol))

    # planar rotation
    n2 = 256 if quick else 2048
    planar = scaled((n2, n2), rng, 3)
    img = image_from_array(lib, planar)
    theta = 30.0
    c, s = np.cos(np.radians(theta)), np.sin(np.radians(theta))
    w = int(abs(n2 * c) + abs(n2 * s))
    h = w
    inverse = np.array([[c, s, 0.0], [-s, c, 0.0]])  # output (x, y) to input (x, y), then the centres
    inverse[:, 2] = np.array([n2 / 2.0, n2 / 2.0]) - inverse[:, :2] @ np.array([w / 2.0, h / 2.0])
    grey = planar.astype(np.float32)

    def agree2(_peer, mine, theirs):
        y, x = np.indices((h, w), dtype=np.float64)
        px = inverse[0, 0] * x + inverse[0, 1] * y + inverse[0, 2]
        py = inverse[1, 0] * x + inverse[1, 1] * y + inverse[1, 2]
        inside = (px >= 1) & (px <= n2 - 2) & (py >= 1) & (py <= n2 - 2)
        return interior_agreement(mine, theirs, inside, 2)

    yield Case("planar rotation by 30 degrees", side((n2, n2)), lambda: rotate2d(img, theta), {
        "cv2.warpAffine": lambda: cv2.warpAffine(grey, inverse, (w, h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP),
    }, agree2, after_vek=untimed_copy(lib, (h, w)), release=lambda: destroy_image(lib, img))

    # flip of a large volume
    n = 64 if quick else 512
    big = rng.integers(0, 4096, (n,) * 3, dtype=np.int32)
    bimg = image_from_array(lib, big)
    yield Case("flip along x", side((n,) * 3), lambda: flip(bimg, 0),
               {"np.flip(...).copy()": lambda: np.flip(big, 2).copy()}, equal, repeats=3,
               after_vek=untimed_copy(lib, (n,) * 3), release=lambda: destroy_image(lib, bimg))


def _displacements(A):
    """The count and the dx, dy, dz arrays of a relation (vekAdjRel: four array pointers, then n)."""
    n = ctypes.c_int.from_address(A + 32).value
    return n, [np.ctypeslib.as_array(ctypes.cast(ctypes.c_void_p.from_address(A + 8 * k).value,
                                                  ctypes.POINTER(ctypes.c_int)), shape=(n,)) for k in range(3)]


def _rounded_sums(_peer, mine, theirs):
    """The peer's float sums rounded half away from zero; one off only next to a half-integer, where
    single-precision sums and the peer's may fall on either side."""
    theirs = np.asarray(theirs, np.float64)
    want = np.where(theirs < 0, np.trunc(theirs - 0.5), np.trunc(theirs + 0.5))
    near = np.abs(np.abs(theirs - np.trunc(theirs)) - 0.5) < 1e-3
    bad = (mine != want) & ~(near & (np.abs(mine - want) <= 1))
    if bad.any():
        return Agreement(False, f"differ on {np.count_nonzero(bad)}")
    return Agreement(True, f"{100 * np.mean(mine == want):.3f}% equal, the rest within 1 next to a half-integer")


def linear_filters(quick):
    """Kernel correlation of an integer image, out-of-domain neighbours left out (mode='constant'
    with 0); cv2.filter2D correlates float32 with a constant border too."""
    lib = library(SIGNATURES, FILTERS)
    import cv2

    rng = np.random.default_rng(41)
    n2, n3 = (256, 32) if quick else (2048, 256)
    planar = rng.integers(0, 256, (n2, n2), dtype=np.int32)
    volume = rng.integers(0, 256, (n3,) * 3, dtype=np.int32)
    g = np.exp(-((np.arange(29) - 14) ** 2) / (2 * 5.0 ** 2))
    gauss = np.float32(np.outer(g, g) / np.outer(g, g).sum())
    # A call of a few milliseconds takes 21 rounds (the slow scipy peer 3): the first five to ten
    # calls of a process at 8 threads take ten times longer on this kind of machine, while the
    # kernel finds fresh huge pages for the outputs, and a short median keeps them.
    for name, rel, weights, data, rounds in [
            ("5x5 box", lambda: lib.vekRectangular(5, 5), np.ones((5, 5), np.float32), planar, 21),
            ("29x29 Gaussian", lambda: lib.vekRectangular(29, 29), gauss, planar, 3),
            ("3x3x3 box", lambda: lib.vekCuboid(3, 3, 3), np.ones((3, 3, 3), np.float32), volume, 3)]:
        A = rel()
        K = lib.vekUniformKernel(A)
        n, (dx, dy, dz) = _displacements(A)
        weight = np.ctypeslib.as_array(ctypes.cast(ctypes.c_void_p.from_address(K + 8).value,
                                                   ctypes.POINTER(ctypes.c_float)), shape=(n,))
        r = [s // 2 for s in weights.shape]
        weight[:] = weights[dz + r[0], dy + r[1], dx + r[2]] if weights.ndim == 3 else weights[dy + r[0], dx + r[1]]
        img = image_from_array(lib, data)
        fdata = data.astype(np.float64)
        peers = {"scipy.ndimage.correlate": lambda d=fdata, w=weights: ndimage.correlate(d, w.astype(np.float64),
                                                                                        mode="constant")}
        if data.ndim == 2:
            f32 = data.astype(np.float32)
            peers["cv2.filter2D"] = lambda d=f32, w=weights: cv2.filter2D(d, -1, w, borderType=cv2.BORDER_CONSTANT)

        def release(img=img, K=K, A=A):
            destroy_image(lib, img)
            destroy(lib.vekDestroyKernel, K)
            destroy(lib.vekDestroyAdjRel, A)

        yield Case(f"linear filter, {name}", side(data.shape), lambda img=img, K=K: lib.vekLinearFilter(img, K),
                   peers, _rounded_sums, repeats=rounds, peer_repeats={"scipy.ndimage.correlate": 3},
                   after_vek=untimed_copy(lib, data.shape), release=release)


def median_filters(quick):
    """Medians of the in-domain neighbours; scipy pads with 0 and cv2 repeats the border, so the
    outputs are compared one radius inside the border. The values are 8-bit: cv2 takes them as
    uint8, as a user holding such an image would. 21 rounds (scipy's one): the first five to ten calls
    of a process at 8 threads meet the first faults of fresh huge pages, which a short median keeps."""
    lib = library(SIGNATURES, FILTERS)
    import cv2

    rng = np.random.default_rng(42)
    n2, n3 = (256, 32) if quick else (2048, 256)
    planar = rng.integers(0, 256, (n2, n2), dtype=np.int32)
    volume = rng.integers(0, 256, (n3,) * 3, dtype=np.int32)

    def inside(r):
        def agree(_peer, mine, theirs):
            cut = tuple(slice(r, -r) for _ in range(mine.ndim))
            same = np.array_equal(mine[cut], np.asarray(theirs)[cut])
            return Agreement(same, f"equal {r} voxel(s) inside the border" if same else "differ inside the border")
        return agree

    for name, rel, fp, data, r in [
            ("3x3", lambda: lib.vekRectangular(3, 3), np.ones((3, 3), bool), planar, 1),
            ("5x5", lambda: lib.vekRectangular(5, 5), np.ones((5, 5), bool), planar, 2),
            ("disk r=2", lambda: lib.vekCircular(2.0), disc(2.0, 2), planar, 2),
            ("sphere r=1", lambda: lib.vekSpheric(1.0), disc(1.0, 3), volume, 1)]:
        A = rel()
        img = image_from_array(lib, data)
        peers = {"scipy.ndimage.median_filter": lambda d=data, fp=fp: ndimage.median_filter(d, footprint=fp,
                                                                                           mode="constant")}
        if data.ndim == 2 and name in ("3x3", "5x5"):
            u8 = data.astype(np.uint8)
            peers["cv2.medianBlur"] = lambda d=u8, k=fp.shape[0]: cv2.medianBlur(d, k)

        def release(img=img, A=A):
            destroy_image(lib, img)
            destroy(lib.vekDestroyAdjRel, A)

        yield Case(f"median filter, {name}", side(data.shape), lambda img=img, A=A: lib.vekMedianFilter(img, A),
                   peers, inside(r), repeats=21, peer_repeats={"scipy.ndimage.median_filter": 1},
                   after_vek=untimed_copy(lib, data.shape), release=release)


def sobel(quick):
    lib = library(SIGNATURES, FILTERS)
    import cv2

    n = 256 if quick else 2048
    data = np.random.default_rng(43).integers(0, 256, (n, n), dtype=np.int32)
    img = image_from_array(lib, data)
    f64, f32 = data.astype(np.float64), data.astype(np.float32)

    def agree(peer, mine, theirs):
        theirs = np.asarray(theirs, np.float64)
        if peer.startswith("cv2"):  # single precision: one off where the root is next to an integer
            ok = np.abs(mine - np.trunc(theirs)) <= 1
            return Agreement(bool(ok.all()), "within 1 of the truncated float32 magnitude")
        return equal(peer, mine, np.trunc(theirs))

    yield Case("Sobel gradient magnitude", side((n, n)), lambda: lib.vekSobelGradientMagnitude(img), {
        "scipy.ndimage.sobel + hypot": lambda: np.hypot(ndimage.sobel(f64, 0, mode="constant"),
                                                        ndimage.sobel(f64, 1, mode="constant")),
        "cv2.Sobel + cv2.magnitude": lambda: cv2.magnitude(
            cv2.Sobel(f32, cv2.CV_32F, 1, 0, borderType=cv2.BORDER_CONSTANT),
            cv2.Sobel(f32, cv2.CV_32F, 0, 1, borderType=cv2.BORDER_CONSTANT)),
    }, agree, repeats=5, after_vek=untimed_copy(lib, (n, n)), release=lambda: destroy_image(lib, img))


def bilateral(quick):
    """The bilateral grid against OpenCV's direct bilateral filter: the same kind of smoothing, not
    the same values (a down-sampled grid against exact neighbourhood sums), so only the times count."""
    lib = library(SIGNATURES, FILTERS)
    import cv2

    n = 256 if quick else 2048
    rng = np.random.default_rng(44)
    data = (scaled((n, n), rng, 4) + rng.integers(-20, 20, (n, n))).clip(0, 255).astype(np.int32)
    img = image_from_array(lib, data)
    u8 = data.astype(np.uint8)

    def agree(_peer, mine, theirs):
        return Agreement(mine.shape == np.shape(theirs), "same shape")

    yield Case("fast bilateral filter, s=16 r=0.1", side((n, n)),
               image_call(lib, lib.vekFastBilateralFilter2D, (n, n), img, 16, 0.1),
               {"cv2.bilateralFilter": lambda: cv2.bilateralFilter(u8, -1, 25.5, 16)}, agree, repeats=3,
               peer_repeats={"cv2.bilateralFilter": 1},
               speed_only={"cv2.bilateralFilter": "exact neighbourhood sums, not a down-sampled grid"},
               release=lambda: destroy_image(lib, img))


def fourier(quick):
    """Forward transforms of a real image held as a complex one (band 1 zero); the library pads to
    powers of two, which these sizes are. The peers are called as a user calls them on that data
    (float64, one worker for scipy.fft by default); the library's spectrum is copied out after its
    call, as the peers hand over the arrays they fill."""
    lib = library(SIGNATURES, FILTERS)
    import cv2
    import scipy.fft

    rng = np.random.default_rng(45)
    for shape, fn in [((256, 256) if quick else (2048, 2048), lib.vekFFT2D),
                      ((32,) * 3 if quick else (256,) * 3, lib.vekFFT3D)]:
        data = rng.random(shape)
        z = data if data.ndim == 3 else data[None]
        mimg = mimage_of(lib, np.stack([z, np.zeros_like(z)], axis=-1).astype(np.float32))
        if data.ndim == 2:
            peers = {"scipy.fft.fft2": lambda d=data: scipy.fft.fft2(d), "numpy.fft.fft2": lambda d=data: np.fft.fft2(d),
                     "cv2.dft": lambda d=data.astype(np.float32): cv2.dft(d, flags=cv2.DFT_COMPLEX_OUTPUT)}
        else:
            peers = {"scipy.fft.fftn": lambda d=data: scipy.fft.fftn(d), "numpy.fft.fftn": lambda d=data: np.fft.fftn(d)}

        def agree(_peer, mine, theirs):
            theirs = np.asarray(theirs)
            if theirs.dtype.kind == "f":  # cv2: real and imaginary planes last
                theirs = theirs[..., 0] + 1j * theirs[..., 1]
            mine = (mine[..., 0] + 1j * mine[..., 1]).reshape(theirs.shape)
            err = np.abs(mine - theirs).max() / np.abs(theirs).max()
            return Agreement(bool(err < 1e-5), f"largest error {err:.1e} of the largest coefficient")

        yield Case(f"FFT {data.ndim}D", side(shape), lambda f=fn, m=mimg: f(m), peers, agree, repeats=5,
                   after_vek=untimed_mimage_copy(lib, z.shape + (2,)), release=lambda m=mimg: destroy(lib.vekDestroyMImage, m))


def matrix_filter(quick):
    """A bank of 32 kernels over 3 x 3 on 16 bands by one product, against im2col and a matmul. The
    library's output is copied out after its call, as the peer hands over the array it fills."""
    lib = library(SIGNATURES, FILTERS)
    n = 128 if quick else 512
    rng = np.random.default_rng(46)
    data = rng.random((1, n, n, 16), dtype=np.float32)
    mimg = mimage_of(lib, data)
    A = lib.vekRectangular(3, 3)
    bank = lib.vekRandomMMKernel(A, 16, 32)
    km = lib.vekMMKernelToMatrix(bank)
    W = matrix_values(km).reshape(32, 16, 9).copy()  # band-major rows
    destroy(lib.vekDestroyMatrix, km)
    _, (dx, dy, _) = _displacements(A)
    order = np.argsort((dy + 1) * 3 + (dx + 1))  # the relation's displacements in window order
    Wm = W[:, :, order].transpose(2, 1, 0).reshape(9 * 16, 32)  # (window position, band) rows

    def peer():
        win = np.lib.stride_tricks.sliding_window_view(data[0], (3, 3), axis=(0, 1))  # (n-2, n-2, 16, 3, 3)
        cols = win.transpose(0, 1, 3, 4, 2).reshape(-1, 9 * 16)
        return (cols @ Wm).reshape(n - 2, n - 2, 32)

    def agree(_peer, mine, theirs):
        err = np.abs(mine.reshape(theirs.shape) - theirs).max() / np.abs(theirs).max()
        return Agreement(bool(err < 1e-5), f"largest error {err:.1e} of the largest response")

    def release():
        destroy(lib.vekDestroyMImage, mimg)
        destroy(lib.vekDestroyMMKernel, bank)
        destroy(lib.vekDestroyAdjRel, A)

    yield Case("multiband filter bank, 32 kernels 3x3", f"{side((n, n))} x 16 bands",
               lambda: lib.vekMMLinearFilter(mimg, bank), {"numpy im2col + matmul": peer}, agree, repeats=3,
               after_vek=untimed_mimage_copy(lib, (n - 2, n - 2, 32)), release=release)


def multiband_convolution(quick):
    """64 kernels over the 3 x 3 box on 64 bands by one product, at strides 1 and 2 (outside
    neighbours 0), against im2col and a matmul over the kept windows and torch's conv2d. The
    library's output is copied out after its call, as the peers hand over the arrays they fill."""
    torch = suite_torch()
    lib = library(SIGNATURES, FILTERS, LAYERS)
    n, m, nk = (64, 16, 16) if quick else (256, 64, 64)
    rng = np.random.default_rng(61)
    data = rng.standard_normal((1, n, n, m), dtype=np.float32)
    mimg = mimage_of(lib, data)
    A = lib.vekRectangular(3, 3)
    nA, (dx, dy, _) = _displacements(A)
    K = rng.standard_normal((nA * m, nk), dtype=np.float32)
    km = lib.vekCreateMatrix(nk, nA * m)
    matrix_values(km)[:] = K.ravel()
    # The same weights by window position: W[wy, wx, b, k] = K[j * m + b, k] for displacement j.
    W = np.zeros((3, 3, m, nk), np.float32)
    for j in range(nA):
        W[dy[j] + 1, dx[j] + 1] = K[j * m:(j + 1) * m]
    padded = np.pad(data[0], ((1, 1), (1, 1), (0, 0)))
    xt = torch.from_numpy(np.ascontiguousarray(data[0].transpose(2, 0, 1)))[None]
    wt = torch.from_numpy(np.ascontiguousarray(W.transpose(3, 2, 0, 1)))
    for stride in (1, 2):
        k = -(-n // stride)

        def im2col(stride=stride):
            win = np.lib.stride_tricks.sliding_window_view(padded, (3, 3), axis=(0, 1))[::stride, ::stride]
            cols = win.transpose(0, 1, 3, 4, 2).reshape(-1, 9 * m)
            return (cols @ W.reshape(9 * m, nk)).reshape(k, k, nk)

        def conv2d(stride=stride):
            with torch.no_grad():
                return torch.nn.functional.conv2d(xt, wt, padding=1, stride=stride)[0].permute(1, 2, 0).numpy()

        yield Case(f"multiband convolution, {nk} kernels 3x3, stride {stride}", f"{side((n, n))} x {m} bands",
                   lambda stride=stride: lib.vekMConvolution(mimg, A, km, stride),
                   {"numpy im2col + matmul": im2col, "torch conv2d": conv2d}, relative(1e-5), repeats=5,
                   after_vek=untimed_mimage_copy(lib, (k, k, nk)),
                   release=(lambda: (destroy(lib.vekDestroyMImage, mimg), destroy(lib.vekDestroyMatrix, km),
                                     destroy(lib.vekDestroyAdjRel, A))) if stride == 2 else (lambda: None))


def multiband_max_pooling(quick):
    """Max pooling of every band over the disk of radius 1.5 (the 3 x 3 box), outside neighbours
    left out, against ndimage's maximum filter band by band and OpenCV's dilation of all bands. The
    library's output is copied out after its call, as the peers hand over the arrays they fill."""
    import cv2

    cv2.setNumThreads(int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1)))
    lib = library(SIGNATURES, FILTERS, LAYERS)
    n, m = (128, 8) if quick else (1024, 64)
    rng = np.random.default_rng(62)
    data = rng.standard_normal((1, n, n, m), dtype=np.float32)
    mimg = mimage_of(lib, data)
    box = np.ones((3, 3), bool)

    def ndi_bands():
        return np.stack([ndimage.maximum_filter(data[0, ..., b], footprint=box, mode="constant", cval=-np.inf)
                         for b in range(m)], axis=-1)

    def dilate():
        return cv2.dilate(data[0], box.astype(np.uint8))

    yield Case("multiband max pooling, radius 1.5", f"{side((n, n))} x {m} bands",
               lambda: lib.vekMMaxPooling(mimg, 1.5, 1),
               {"ndimage maximum_filter per band": ndi_bands, "cv2 dilate": dilate}, relative(0), repeats=5,
               after_vek=untimed_mimage_copy(lib, (n, n, m)),
               peer_repeats={"ndimage maximum_filter per band": 2},
               release=lambda: destroy(lib.vekDestroyMImage, mimg))


def _lbp_model(a, offsets):
    """The codes written with NumPy: bit j - 1 when neighbour j lies inside and is strictly greater."""
    code = np.zeros(a.shape, np.int32)
    for j, (ox, oy, oz) in enumerate(offsets[1:]):
        src, dst = [], []
        for size, k in zip(a.shape, (oz, oy, ox)):
            src.append(slice(max(0, k), min(size, size + k)))
            dst.append(slice(max(0, -k), min(size, size - k)))
        greater = np.zeros(a.shape, bool)
        greater[tuple(dst)] = a[tuple(src)] > a[tuple(dst)]
        code |= greater.astype(np.int32) << j
    return code


_VLBP = [(0, 0, 0), (0, 0, -1)] + [d for dz in (-1, 0, 1) for d in ((1, 0, dz), (0, -1, dz), (-1, 0, dz),
                                                                    (0, 1, dz))] + [(0, 0, 1)]


def local_binary_patterns(quick):
    """LBP codes: VLBP and LBP-TOP of a volume against their vectorised NumPy models; the planar
    code over the 8-neighbour disk against scikit-image's local_binary_pattern(P=8, R=1), which codes
    interpolated circular samples in its own order (its time only)."""
    from skimage.feature import local_binary_pattern

    lib = library(SIGNATURES, FILTERS, LAYERS)
    rng = np.random.default_rng(63)
    side3 = 64 if quick else 256
    vol = rng.integers(0, 16, (side3,) * 3).astype(np.int32)
    img = image_from_array(lib, vol)
    yield Case("VLBP codes", side(vol.shape), image_call(lib, lib.vekVLBP, vol.shape, img),
               {"numpy model": lambda: _lbp_model(vol, _VLBP)}, equal, repeats=3)

    disk = lib.vekCircular(1.4142135)
    n, (dx, dy, _) = _displacements(disk)
    planes = [[(int(dx[j]), int(dy[j]), 0) for j in range(n)], [(int(dy[j]), 0, int(dx[j])) for j in range(n)],
              [(0, int(dx[j]), int(dy[j])) for j in range(n)]]

    def top():
        arr = lib.vek3DLBPTOP(img)
        heads = ctypes.cast(ctypes.c_void_p.from_address(arr + 8).value, ctypes.POINTER(ImageP))
        out = np.stack([array_from_image(heads[k], vol.shape) for k in range(3)])
        destroy(lib.vekDestroyImageArray, arr)
        return out

    yield Case("LBP-TOP codes", side(vol.shape), top,
               {"numpy model": lambda: np.stack([_lbp_model(vol, p) for p in planes])}, equal, repeats=3,
               release=lambda: destroy_image(lib, img))

    side2 = 256 if quick else 2048
    plane = rng.integers(0, 256, (side2, side2)).astype(np.int32)
    pimg = image_from_array(lib, plane)
    yield Case("LBP codes, 8 neighbours", side(plane.shape),
               image_call(lib, lib.vekLocalBinaryPattern, plane.shape, pimg, disk),
               {"skimage local_binary_pattern P=8 R=1": lambda: local_binary_pattern(plane, 8, 1)},
               lambda *_: Agreement(True, "other codes"), repeats=3,
               speed_only={"skimage local_binary_pattern P=8 R=1": "circular samples of its own order and rounding"},
               release=lambda: (destroy_image(lib, pimg), destroy(lib.vekDestroyAdjRel, disk)))


def _plane_library():
    """A handle with the plane, slicing and projection functions declared (plane_ctypes)."""
    import plane_ctypes

    return library(SIGNATURES, plane_ctypes.SIGNATURES)


def _plane_at(lib, pos, normal):
    p = lib.vekCreatePlane()
    lib.vekSetPlanePos(p, *pos)
    lib.vekSetPlaneOrient(p, *normal)
    return p


def _oblique_plane(lib, n):
    """The centre of an n^3 volume, a plane through it along a fixed oblique normal, that normal as
    the library stores it (float32) and the rotation that brings z onto it."""
    from plane_ctypes import rotation_to_normal

    centre = (n / 2.0,) * 3
    plane = _plane_at(lib, centre, (0.3, -0.4, 0.866))
    normal = plane.contents.normal
    N = np.array([normal.x, normal.y, normal.z], dtype=np.float32)
    with quiet_stdout():
        R = rotation_to_normal(lib, tuple(N))
    return centre, plane, N, R


def oblique_reslice(quick):
    """A volume resliced along an oblique normal into a cube of its own size: every output voxel
    is a trilinear sample at R (j - n/2, i - n/2, 0) + pos0 - N n/2 + N k. The peer samples the same
    points (computed once, untimed) with linear interpolation; the library rounds its samples."""
    from plane_ctypes import round_half_away, slice_points

    lib = _plane_library()
    rng = np.random.default_rng(113)
    n = 32 if quick else 128
    volume = scaled((n,) * 3, rng, 2)
    vol = image_from_array(lib, volume)
    centre, plane, N, R = _oblique_plane(lib, n)
    f32 = np.float32
    P = np.empty((3, n, n, n), dtype=np.float32)
    for k in range(n):
        pk = [f32(centre[r]) - N[r] * f32(n / 2.0) + N[r] * f32(k) for r in range(3)]
        xs, ys, zs = slice_points(R, pk, n, n)
        P[0, k], P[1, k], P[2, k] = zs, ys, xs
    coords = P.reshape(3, -1)
    fvol = volume.astype(np.float32)

    def call():
        lib.vekSetPlanePos(plane, *centre)
        with quiet_stdout():
            return lib.vekResliceImage(vol, plane, n, n, n)

    def agree(_peer, mine, theirs):
        theirs = np.asarray(theirs).reshape((n,) * 3)
        inside = np.all((P >= 1) & (P <= n - 2), axis=0)
        diff = mine[inside] - round_half_away(theirs[inside])
        tie = np.abs(theirs[inside] - np.floor(theirs[inside]) - 0.5) < 1e-3
        ok = bool(np.all(diff[~tie] == 0) and np.all(np.abs(diff) <= 1))
        return Agreement(ok, f"{inside.sum()} interior samples equal to the rounded peer, {tie.sum()} ties within 1")

    yield Case("oblique reslice", side((n,) * 3), call, {
        "scipy.ndimage.map_coordinates order=1": lambda: ndimage.map_coordinates(fvol, coords, order=1),
    }, agree, repeats=3, after_vek=untimed_copy(lib, (n,) * 3),
        release=lambda: (destroy_image(lib, vol), lib.vekDestroyPlane(ctypes.byref(plane))))


def axis_reslice(quick):
    """A volume's axes permuted (each order) with x reversed: a blocked copy, bandwidth-bound."""
    lib = _plane_library()
    n = 64 if quick else 512
    rng = np.random.default_rng(127)
    big = rng.integers(0, 4096, (n,) * 3, dtype=np.int32)
    bimg = image_from_array(lib, big)
    axis_of = {"x": 2, "y": 1, "z": 0}
    for order, letters in enumerate(("xyz", "xzy", "yxz", "yzx", "zxy", "zyx")):
        axes = [axis_of[letters[2]], axis_of[letters[1]], axis_of[letters[0]]]
        yield Case(f"axis reslice {letters.upper()}, x reversed", side((n,) * 3),
                   lambda o=order: lib.vekResliceImageSimple(bimg, -1, 1, 1, o),
                   {"np.ascontiguousarray(np.transpose(np.flip(...)))":
                    lambda a=axes: np.ascontiguousarray(np.transpose(np.flip(big, 2), a))},
                   equal, repeats=3, after_vek=untimed_copy(lib, (n,) * 3),
                   release=(lambda: destroy_image(lib, bimg)) if order == 5 else (lambda: None))


def plane_projection(quick):
    """Maximum over the 2n + 1 slices around a tilted plane: slice k samples the volume on the plane
    moved by k normals (trilinear, rounded). The peer samples the same points (computed once,
    untimed) with scipy's linear interpolation and takes the maximum over the slices."""
    from plane_ctypes import round_half_away, slice_points

    lib = _plane_library()
    side_ = 64 if quick else 256
    n = 4 if quick else 10
    rng = np.random.default_rng(131)
    volume = rng.integers(0, 4096, (side_,) * 3, dtype=np.int32)
    vol = image_from_array(lib, volume)
    centre, plane, N, R = _oblique_plane(lib, side_)
    f32 = np.float32
    P = np.empty((3, 2 * n + 1, side_, side_), dtype=np.float32)
    for j, k in enumerate(range(-n, n + 1)):
        pk = [f32(centre[r]) + f32(k) * N[r] for r in range(3)]
        xs, ys, zs = slice_points(R, pk, side_, side_)
        P[0, j], P[1, j], P[2, j] = zs, ys, xs
    coords = P.reshape(3, -1)
    fvol = volume.astype(np.float32)

    def call():
        lib.vekSetPlanePos(plane, *centre)
        with quiet_stdout():
            return lib.vekProjectMaxValue(vol, plane, side_, side_, n)

    def peer():
        return ndimage.map_coordinates(fvol, coords, order=1).reshape(2 * n + 1, side_, side_).max(0)

    def agree(_peer, mine, theirs):
        # Rounding is monotonic, so the rounded maximum is the maximum of the rounded samples.
        inside = np.all((P >= 1) & (P <= side_ - 2), axis=(0, 1))
        mine, theirs = mine[0][inside], np.asarray(theirs)[inside]
        diff = mine - round_half_away(theirs)
        tie = np.abs(theirs - np.floor(theirs) - 0.5) < 1e-3
        ok = bool(np.all(diff[~tie] == 0) and np.all(np.abs(diff) <= 1))
        return Agreement(ok, f"{inside.sum()} interior pixels equal to the rounded peer, {tie.sum()} ties within 1")

    yield Case(f"maximum projection, n = {n}, tilted plane", side((side_,) * 3), call,
               {"scipy.ndimage.map_coordinates order=1, max over slices": peer}, agree, repeats=3,
               after_vek=untimed_copy(lib, (1, side_, side_)),
               release=lambda: (destroy_image(lib, vol), lib.vekDestroyPlane(ctypes.byref(plane))))


class _Voxel(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("z", ctypes.c_int), ("t", ctypes.c_int)]


class _Color(ctypes.Structure):
    _fields_ = [("val", ctypes.c_int * 3), ("alpha", ctypes.c_float)]


class _Features(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_float)), ("n", ctypes.c_int)]


def _nearest_seed_labels(shape, nseeds, rng):
    """Labels of the nearest of random seeds (by a distance transform of the seed image)."""
    seeds = np.zeros(shape, np.int32)
    pts = rng.integers(0, min(shape), size=(nseeds, 2))
    seeds[pts[:, 0], pts[:, 1]] = np.arange(1, nseeds + 1)
    _, (iy, ix) = ndimage.distance_transform_edt(seeds == 0, return_indices=True)
    return seeds[iy, ix] - 1


def drawing(quick):
    """Label borders painted with a single-voxel brush (`vekDrawBorders` over the 4-neighbourhood)
    against `find_boundaries(mode='thick')`, and the filled polygon mask against `polygon2mask`
    (the outline drawn by integer midpoints: the masks agree within a line's rasterisation)."""
    from skimage.draw import polygon2mask
    from skimage.segmentation import find_boundaries

    lib = library(SIGNATURES, FILTERS, {
        "vekDrawBorders": (None, [ImageP, ImageP, ctypes.c_void_p, _Color, ctypes.c_void_p]),
        "vekMaskImageFromPolygon2D": (ImageP, [ctypes.POINTER(_Voxel), ctypes.c_int, ctypes.c_int, ctypes.c_int])})
    borders, polygon = lib.vekDrawBorders, lib.vekMaskImageFromPolygon2D
    circular = lib.vekCircular
    rng = np.random.default_rng(4114)
    n = 256 if quick else 2048
    label = _nearest_seed_labels((n, n), 400, rng)
    canvas = np.zeros((n, n), np.int32)
    canvas[0, 0] = 255
    img, lab = image_from_array(lib, canvas), image_from_array(lib, label)
    A, dot = circular(1.0), circular(0.0)
    red = _Color((82, 90, 240), 0.0)

    def painted(_round, _out):
        return array_from_image(img, (n, n)) == 82

    yield Case("label borders, DrawBorders", side((n, n)), lambda: borders(img, lab, A, red, dot),
               {"skimage find_boundaries thick": lambda: find_boundaries(label, connectivity=1, mode="thick")},
               equal, repeats=5, after_vek=painted,
               release=lambda: (destroy_image(lib, img), destroy_image(lib, lab),
                                destroy(lib.vekDestroyAdjRel, A), destroy(lib.vekDestroyAdjRel, dot)))

    angles = np.sort(rng.uniform(0, 2 * np.pi, size=24))
    r = rng.uniform(0.3 * n, 0.48 * n, size=angles.size)
    pts = np.clip(np.stack([n / 2 + r * np.cos(angles), n / 2 + r * np.sin(angles)], 1).round().astype(int), 0, n - 1)
    arr = (_Voxel * len(pts))(*[_Voxel(int(x), int(y), 0, 0) for x, y in pts])

    def near_outline(_peer, mine, theirs):
        mine, theirs = np.asarray(mine) != 0, np.asarray(theirs)
        iou = (mine & theirs).sum() / (mine | theirs).sum()
        near = ndimage.distance_transform_edt(~find_boundaries(mine, mode="inner")) <= 3.0
        ok = iou >= 0.98 and not ((mine ^ theirs) & ~near).any()
        return Agreement(ok, f"IoU {iou:.4f}, differences on the outline" if ok else f"IoU {iou:.4f}")

    yield Case("polygon mask, MaskImageFromPolygon2D", side((n, n)), lambda: polygon(arr, len(pts), n, n),
               {"skimage polygon2mask": lambda: polygon2mask((n, n), pts[:, ::-1])}, near_outline, repeats=5,
               after_vek=untimed_copy(lib, (n, n)))


def _bic_model(q, label, nb):
    border = np.zeros(q.shape, bool)
    border[0, :] = border[-1, :] = border[:, 0] = border[:, -1] = True
    for axis in range(2):
        for shift in (1, -1):
            border |= (np.roll(q, shift, axis) != q) | (np.roll(label, shift, axis) != label)
    L = int(label.max()) + 1
    out = np.zeros((L, 2 * nb), np.float32)
    bounds = np.array([1, 2, 4, 8, 16, 32, 64, 128], np.float32)
    for k, where in enumerate([border, ~border]):
        counts = np.bincount(label[where] * nb + q[where], minlength=L * nb).reshape(L, nb)
        share = counts.astype(np.float32) / np.maximum(counts.sum(1, keepdims=True), 1).astype(np.float32) * 255
        out[:, k * nb:(k + 1) * nb] = np.where(share <= 1e-7, 0, 1 + np.searchsorted(bounds, share, side="right"))
    return out


def descriptors(quick):
    """HOG of a 2-D image (8 x 8 cells, 2 x 2 blocks, 9 bins) against skimage's hog, which votes and
    normalises differently (its time only); per-label colour BIC at 4 bins per channel against its
    NumPy model (quantised RGB, 4-neighbour interior test, per-label counts)."""
    from skimage.feature import hog as sk_hog
    from vek_ctypes import Matrix

    lib = library(SIGNATURES, FILTERS, {
        "vekDestroyHog": (None, [ctypes.POINTER(ctypes.c_void_p)]),
        "vekSetCbCr": (None, [ImageP, ctypes.c_int]),
        "vekCreateHog2D": (ctypes.c_void_p, [ctypes.c_int] * 4),
        "vekExtractHOG2D": (ctypes.POINTER(_Features), [ctypes.c_void_p, ImageP]),
        "vekDestroyFeatures": (None, [ctypes.POINTER(ctypes.POINTER(_Features))]),
        "vekExtractBICForLabels": (ctypes.c_void_p, [ImageP, ImageP, ctypes.c_int]),
        "vekQuantize": (ImageP, [ImageP, ctypes.c_int, ctypes.c_int])})
    set_chroma, create, extract = lib.vekSetCbCr, lib.vekCreateHog2D, lib.vekExtractHOG2D
    free_features, bic, quantize = lib.vekDestroyFeatures, lib.vekExtractBICForLabels, lib.vekQuantize
    rng = np.random.default_rng(4115)
    n = 256 if quick else 1024
    plane = scaled((n, n), rng, 3)
    img = image_from_array(lib, plane)
    hog = create(8, 2, 1, 9)

    def run_hog():
        f = extract(hog, img)
        out = np.ctypeslib.as_array(f.contents.val, shape=(f.contents.n,)).copy()
        free_features(ctypes.byref(f))
        return out

    peer = "skimage hog 9 bins, 8 x 8 cells, 2 x 2 blocks"
    yield Case("HOG, ExtractHOG2D", side((n, n)), run_hog,
               {peer: lambda: sk_hog(plane, orientations=9, pixels_per_cell=(8, 8), cells_per_block=(2, 2))},
               lambda *_: Agreement(True, "other votes and normalisation"), repeats=3,
               speed_only={peer: "votes and block normalisation of its own"},
               release=lambda: (destroy_image(lib, img), destroy(lib.vekDestroyHog, hog)))

    m = 256 if quick else 2048
    # Smooth colour fields taken as YCbCr: the library quantises their RGB.
    ycbcr = natural_rgb(m, rng).astype(np.int32)
    cimg = image_from_array(lib, ycbcr[..., 0])
    set_chroma(cimg, 0)
    for k, plane_name in ((1, "Cb"), (2, "Cr")):
        chroma = np.ascontiguousarray(ycbcr[..., k], np.uint16)  # alive until copied
        ctypes.memmove(getattr(cimg.contents, plane_name), chroma.ctypes.data, chroma.nbytes)
    label = _nearest_seed_labels((m, m), 200, rng)
    lab = image_from_array(lib, label)
    nv = 255 if ycbcr[..., 0].max() <= 255 else 4095
    qimg = quantize(cimg, 4, nv)
    q = array_from_image(qimg, (m, m))
    destroy_image(lib, qimg)

    def run_bic():
        M = bic(cimg, lab, 4)
        h = ctypes.cast(M, ctypes.POINTER(Matrix)).contents
        out = np.ctypeslib.as_array(h.val, shape=(h.nrows * h.ncols,)).reshape(h.nrows, h.ncols).copy()
        destroy(lib.vekDestroyMatrix, M)
        return out

    yield Case("colour BIC per label, ExtractBICForLabels 4 bins", side((m, m)), run_bic,
               {"numpy model": lambda: _bic_model(q, label, 64)}, equal, repeats=3,
               release=lambda: (destroy_image(lib, cimg), destroy_image(lib, lab)))


ROWS = {"resampling": resampling, "geometric": geometric, "drawing": drawing}
EXTRA = {"linear-filter": linear_filters, "median-filter": median_filters, "sobel": sobel, "bilateral": bilateral,
         "fft": fourier, "matrix-filter": matrix_filter, "multiband-convolution": multiband_convolution,
         "multiband-max-pooling": multiband_max_pooling, "local-binary-patterns": local_binary_patterns,
         "oblique-reslice": oblique_reslice, "axis-reslice": axis_reslice, "plane-projection": plane_projection,
         "descriptors": descriptors}
