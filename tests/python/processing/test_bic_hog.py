"""BIC through the module and HOG through ctypes (not in the module), each against a NumPy model of
its definition: quantisation, the 4/6-neighbour interior test and per-label counts for BIC; the
gradient over the radius-5 disk, bilinear votes and block normalisation for HOG
(`skimage.feature.hog` computes a different descriptor, so it is only a benchmark peer)."""
import ctypes

import numpy as np
import pytest

import pyvek
from conftest import run_python
from vek_ctypes import AdjRelP, ImageP, bind, destroy_image, image_from_array, relation_offsets

RNG = np.random.default_rng(4115)


def module_image(a, is3D=False):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), is3D)


def bic_code(x):
    x = np.asarray(x, np.float32)
    bounds = np.array([1, 2, 4, 8, 16, 32, 64, 128], np.float32)
    code = 1 + np.searchsorted(bounds, x, side="right")
    return np.where(np.abs(x) <= 1e-7, 0, code).astype(np.float32)


def bic_model(q, label, nb):
    """Rows 0..max label of border and interior histogram codes of the quantised indices q."""
    border = np.zeros(q.shape, bool)
    for axis in range(q.ndim):
        for shift in (1, -1):
            sl = [slice(None)] * q.ndim
            sl[axis] = slice(None, 1) if shift == 1 else slice(-1, None)
            border[tuple(sl)] = True  # a neighbour outside the image
            nq, nl = np.roll(q, shift, axis), np.roll(label, shift, axis)
            border |= (nq != q) | (nl != label)
    L = int(label.max()) + 1
    out = np.zeros((L, 2 * nb), np.float32)
    for side, where in enumerate([border, ~border]):
        counts = np.zeros((L, nb), np.int64)
        np.add.at(counts, (label[where], q[where]), 1)
        totals = np.maximum(counts.sum(axis=1, keepdims=True), 1)
        share = counts.astype(np.float32) / totals.astype(np.float32)
        out[:, side * nb:(side + 1) * nb] = bic_code(share * np.float32(255))
    return out


def test_bic_for_labels_equals_the_model_on_grey_images_and_volumes():
    for shape, top, bins in [((40, 50), 255, 4), ((37, 29), 4000, 6), ((9, 11, 13), 255, 3)]:
        img = RNG.integers(0, 4, size=shape) * (top // 3)
        img += RNG.integers(0, 2, size=shape) * (top // 10)
        label = np.repeat(RNG.integers(0, 5, size=shape[:-1] + (shape[-1] // 3 + 1,)), 3, axis=-1)[..., :shape[-1]]
        got = pyvek.ExtractBICForLabels(module_image(img, len(shape) == 3), module_image(label, len(shape) == 3),
                                        bins).AsNumPy()
        nv = next(v for v in (1, 255, 4095, 65535) if img.max() <= v)
        q = img * bins // (nv + 1)
        np.testing.assert_array_equal(got, bic_model(q, label, bins))


def test_bic_for_labels_of_colour_images_quantises_rgb():
    palette = RNG.integers(0, 256, size=(6, 3))
    ycbcr = []
    for rgb in palette:
        c = pyvek.Color()
        c.SetValues(tuple(int(v) for v in rgb))
        ycbcr.append(pyvek.RGBtoYCbCr(c, 255).GetValues()[:3])
    ycbcr = np.array(ycbcr, np.int32)
    back = []
    for v in ycbcr:
        c = pyvek.Color()
        c.SetValues(tuple(int(x) for x in v))
        back.append(pyvek.YCbCrtoRGB(c, 255).GetValues()[:3])
    back = np.array(back)
    index = np.repeat(RNG.integers(0, 6, size=(30, 12)), 3, axis=1)
    img = ycbcr[index]
    img[0, 0, 0] = 255  # the luminance maximum decides the normalisation value
    ycbcr_img = module_image(img)
    label = (np.indices((30, 36))[0] // 10).astype(np.int32)
    got = pyvek.ExtractBICForLabels(ycbcr_img, module_image(label), 3).AsNumPy()
    rgb = back[index]
    c = pyvek.Color()
    c.SetValues(tuple(int(x) for x in img[0, 0]))
    rgb[0, 0] = pyvek.YCbCrtoRGB(c, 255).GetValues()[:3]
    qc = rgb * 3 // 256
    q = qc[..., 0] + 3 * qc[..., 1] + 9 * qc[..., 2]
    np.testing.assert_array_equal(got, bic_model(q, label, 27))


def test_bic_errors_name_the_function():
    for setup, text in [("img[0, 0] = -3", "Invalid negative value -3"), ("lab[1, 1] = -1", "Invalid negative label -1")]:
        proc = run_python(f"""
            import numpy as np, pyvek
            img = np.full((4, 5), 10, np.int32)
            lab = np.ones((4, 5), np.int32)
            {setup}
            pyvek.ExtractBICForLabels(pyvek.CreateImageFromNumPy(img, False), pyvek.CreateImageFromNumPy(lab, False), 4)
        """)
        assert proc.returncode == 255 and "Error in vekExtractBICForLabels" in proc.stderr and text in proc.stderr


# ---- HOG through ctypes ------------------------------------------------------------------------

class Features(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_float)), ("n", ctypes.c_int)]


FeaturesP = ctypes.POINTER(Features)
SIGNATURES = {
    "vekCreateImage": (ImageP, [ctypes.c_int] * 3),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekCircular": (AdjRelP, [ctypes.c_float]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekCreateHog2D": (ctypes.c_void_p, [ctypes.c_int] * 4),
    "vekDestroyHog": (None, [ctypes.POINTER(ctypes.c_void_p)]),
    "vekExtractHOG2D": (FeaturesP, [ctypes.c_void_p, ImageP]),
    "vekDestroyFeatures": (None, [ctypes.POINTER(FeaturesP)]),
}


@pytest.fixture(scope="module")
def lib(libvek_path):
    return bind(ctypes.CDLL(libvek_path), SIGNATURES)


def gradient(img, offsets):
    """The sum over the disk's displacements (stored order, origin left out) of the unit displacement
    times the difference, in float32 as the library sums it."""
    H, W = img.shape
    gx = np.zeros((H, W), np.float32)
    gy = np.zeros((H, W), np.float32)
    for dx, dy, _ in offsets[1:]:
        length = np.sqrt(np.float32(dx * dx + dy * dy))
        ux, uy = np.float32(dx) / length, np.float32(dy) / length
        d = np.zeros((H, W), np.float32)
        ys, yd = slice(max(0, -dy), H - max(0, dy)), slice(max(0, dy), H - max(0, -dy))
        xs, xd = slice(max(0, -dx), W - max(0, dx)), slice(max(0, dx), W - max(0, -dx))
        d[ys, xs] = (img[yd, xd] - img[ys, xs]).astype(np.float32)
        inside = np.zeros((H, W), bool)
        inside[ys, xs] = True
        gx[inside] += ux * d[inside]
        gy[inside] += uy * d[inside]
    return gx, gy


def hog_model(img, offsets, cs, bs, nbins):
    H, W = img.shape
    ncx, ncy = W // cs, H // cs
    gx, gy = gradient(img, offsets)
    mag = np.sqrt(gx * gx + gy * gy)
    ang = ((np.arctan2(gy.astype(np.float64), gx.astype(np.float64)) + np.pi) * 57.29577951308232).astype(np.float32)
    w = np.float32(360.0) / np.float32(nbins)
    Wi = 360 // nbins
    hist = np.zeros((ncx * ncy, nbins), np.float32)

    def rnd(v):
        return int(np.floor(v + np.float32(0.5))) if v >= 0 else -int(np.floor(-v + np.float32(0.5)))

    for y in range(ncy * cs):
        for x in range(ncx * cs):
            m, a = mag[y, x], ang[y, x]
            if not m > 0:
                continue
            cx, cy = rnd(np.float32(x) / np.float32(cs)), rnd(np.float32(y) / np.float32(cs))
            r = rnd(a / w)
            lower, upper = np.float32(r) * w - w / 2, np.float32(r) * w + w / 2
            lower = np.float32(360) - w / 2 if lower < 0 else lower
            upper = w / 2 if upper > 360 else upper
            for kx, ky in [(-0.5, -0.5), (0.5, -0.5), (-0.5, 0.5), (0.5, 0.5)]:
                u = int(np.float32(cs) * (np.float32(cx) + np.float32(kx)))
                t = int(np.float32(cs) * (np.float32(cy) + np.float32(ky)))
                index = int(t / cs) * ncx + int(u / cs)
                if not 0 <= index < ncx * ncy:
                    continue
                s = np.float32(abs(u - x)) * m / np.float32(cs) * np.float32(abs(t - y)) / np.float32(cs)
                hist[index, int(lower / np.float32(Wi))] += s * abs(lower - a) / np.float32(Wi)
                hist[index, int(upper / np.float32(Wi))] += s * abs(upper - a) / np.float32(Wi)
    out = np.zeros((ncx * ncy, nbins), np.float64)
    count = np.zeros(ncx * ncy)
    for bx in range(ncx):
        for by in range(ncy):
            cells = [cx + cy * ncx for cy in range(by, min(ncy, by + bs)) for cx in range(bx, min(ncx, bx + bs))]
            norm = np.sqrt((hist[cells].astype(np.float64) ** 2).sum()) + 1e-7
            out[cells] += hist[cells] / norm
            count[cells] += 1
    return (out / count[:, None]).ravel()


def test_hog_equals_the_model(lib):
    disk = lib.vekCircular(5.0)
    offsets = relation_offsets(disk)
    lib.vekDestroyAdjRel(ctypes.byref(disk))
    for (H, W), cs, bs, nbins in [((40, 56), 8, 2, 9), ((30, 27), 6, 3, 12)]:
        yy, xx = np.indices((H, W))
        img = (100 + 60 * np.sin(xx / 5.0) * np.cos(yy / 7.0) + RNG.integers(0, 20, size=(H, W))).astype(np.int32)
        hog = lib.vekCreateHog2D(cs, bs, 1, nbins)
        vimg = image_from_array(lib, img)
        f = lib.vekExtractHOG2D(hog, vimg)
        got = np.ctypeslib.as_array(f.contents.val, shape=(f.contents.n,)).copy()
        lib.vekDestroyFeatures(ctypes.byref(f))
        destroy_image(lib, vimg)
        lib.vekDestroyHog(ctypes.byref(ctypes.c_void_p(hog)))
        assert got.size == (W // cs) * (H // cs) * nbins
        np.testing.assert_allclose(got, hog_model(img, offsets, cs, bs, nbins), atol=1e-5)
