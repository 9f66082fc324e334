"""Image preparation for delineation: the adaptive thresholds and the edge enhancement through the
module, against NumPy models; the gradient vector field, the gradient blend, the chroma
enhancement, the voxel distances, the object enhancement and the binarisation by OPF through the
shared object (they are not in the module), against NumPy models and scikit-image's Otsu."""
import ctypes

import numpy as np
import pytest
from scipy import ndimage
from scipy.sparse.csgraph import minimum_spanning_tree
from skimage import data
from skimage.filters import threshold_otsu

import pyvek
import segmentation_ctypes as seg
from conftest import released, run_python
from vek_ctypes import AdjRelP, ImageP, LabeledSetP, MImageP, bind, mimage_from_array as mimage

F32 = np.float32
c_int, c_float = ctypes.c_int, ctypes.c_float
FImagePP = ctypes.POINTER(seg.FImageP)

SIGNATURES = {
    "vekCreateColorImage": (ImageP, [c_int] * 4),
    "vekCreateMImage": (MImageP, [c_int] * 4),
    "vekDestroyMImage": (None, [ctypes.POINTER(MImageP)]),
    "vekRandomSeed": (None, [ctypes.c_uint]),
    "vekImageBasins": (ImageP, [ImageP, AdjRelP]),
    "vekNormalize": (ImageP, [ImageP, ctypes.c_double, ctypes.c_double]),
    "vekGradientVectorField": (FImagePP, [ImageP, ImageP]),
    "vekCombineGradImages": (ImageP, [ImageP, ImageP, c_int, c_float]),
    "vekEnhanceObject": (ImageP, [ImageP, LabeledSetP, c_int]),
    "vekMEnhanceObject": (ImageP, [MImageP, LabeledSetP, c_int]),
    "vekMEnhanceEdges": (ImageP, [MImageP, AdjRelP, LabeledSetP, c_float]),
    "vekBinarizeByOPF": (ImageP, [ImageP, ImageP, c_int, c_float]),
    "vekEnhanceWhenCrIsGreaterThanCb": (ImageP, [ImageP]),
    "vekDistColorVoxelsColorImage": (c_float, [ImageP, c_int, c_int]),
    "vekDistColorVoxelsGreyImage": (c_float, [ImageP, c_int, c_int]),
}


@pytest.fixture(scope="module")
def lib(libvek_path):
    handle = bind(seg.library(libvek_path), SIGNATURES)
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    handle.free = libc.free
    return handle


images = released(seg.Images)


def image(values):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, dtype=np.int32), values.ndim == 3)


def seed_set(seeds):
    return pyvek.CreateLabeledSetFromCoord(np.array([p for p, _ in seeds], np.int32),
                                           np.array([l for _, l in seeds], np.int32))


def labeled_set(lib, seeds):
    S = LabeledSetP()
    for p, l in reversed(list(seeds)):
        lib.vekInsertLabeledSet(ctypes.byref(S), int(p), int(l))
    return S


def colour_image(lib, y, cb, cr):
    shape = y.shape
    zs, ys, xs = (1,) + shape if len(shape) == 2 else shape
    img = lib.vekCreateColorImage(xs, ys, zs, 8)
    n = img.contents.n
    for dst, src, ctype in ((img.contents.val, y, np.int32), (img.contents.Cb, cb, np.uint16),
                            (img.contents.Cr, cr, np.uint16)):
        arr = np.ascontiguousarray(src, dtype=ctype).ravel()
        assert arr.size == n
        ctypes.memmove(dst, arr.ctypes.data, arr.nbytes)
    return img


def shifted(arr, d):
    """arr's value at p + d for each voxel p (axes z, y, x; d given as (dx, dy, dz)) and whether
    p + d lies in the array."""
    a = arr if arr.ndim == 3 else arr[None]
    dz, dy, dx = d[2], d[1], d[0]
    out = np.zeros_like(a)
    inside = np.zeros(a.shape, bool)
    zs, ys, xs = a.shape

    def span(k, size):
        return slice(max(0, -k), min(size, size - k)), slice(max(0, k), min(size, size + k))

    (oz, iz), (oy, iy), (ox, ix) = span(dz, zs), span(dy, ys), span(dx, xs)
    out[oz, oy, ox] = a[iz, iy, ix]
    inside[oz, oy, ox] = True
    return (out, inside) if arr.ndim == 3 else (out[0], inside[0])


# ---- Adaptive thresholds ----

def model_adaptive(img, mask, offsets, perc, niters, value, above):
    out = np.zeros(img.shape, np.int64)
    v = img.astype(F32)
    allowed = np.ones(img.shape, bool) if mask is None else mask != 0
    for _ in range(niters):
        blank = (out == 0) & allowed
        total = np.zeros(img.shape, F32)
        count = np.zeros(img.shape, np.int64)
        for d in offsets[1:]:
            vq, inside = shifted(v, d)
            bq, _ = shifted(blank, d)
            take = inside & bq
            total = (total + np.where(take, vq, F32(0))).astype(F32)
            count += take
        mean = np.where(count > 0, total / np.maximum(count, 1).astype(F32), F32(0)).astype(F32)
        bar = (mean * F32(perc)).astype(F32)
        hit = (v > bar) if above else (v < bar)
        mark = np.where(blank & hit, value, 0)
        out = np.maximum(out, mark)
    return out


@pytest.mark.parametrize("shape,radius", [((17, 23), 1.0), ((17, 23), 1.5), ((5, 7, 6), 1.0)])
def test_adaptive_thresholds_match_the_model(lib, shape, radius):
    rng = np.random.default_rng(len(shape) * 10 + int(radius * 2))
    img = rng.integers(0, 60, size=shape).astype(np.int32)
    mask = (rng.random(shape) < 0.8).astype(np.int32)
    planar = len(shape) == 2
    A = pyvek.Circular(radius) if planar else pyvek.Spheric(radius)
    offsets = seg.relation(lib, "vekCircular" if planar else "vekSpheric", radius)
    for fn, above in ((pyvek.AboveAdaptiveThreshold, True), (pyvek.BelowAdaptiveThreshold, False)):
        for m in (None, mask):
            for perc, niters, value in ((1.1, 1, 255), (0.9, 3, 7), (1.0, 0, 255)):
                got = fn(image(img), None if m is None else image(m), A, perc, niters, value).AsNumPy()
                expected = model_adaptive(img, m, offsets, perc, niters, value, above)
                np.testing.assert_array_equal(got.reshape(shape), expected)
                if niters == 0:
                    assert not got.any()


def test_adaptive_threshold_marks_the_rim_of_a_bright_square():
    # A bright square on a dark ground: its rim is brighter than 1.2 times the mean of its
    # neighbours, its inside is not; in the next pass the inside, no longer seeing the marked rim,
    # still sees only its own level.
    img = np.full((12, 12), 10, np.int32)
    img[4:8, 4:8] = 100
    rim = np.zeros_like(img)
    rim[4:8, 4:8] = 255
    rim[5:7, 5:7] = 0
    A = pyvek.Circular(1.5)
    for niters in (1, 2):
        got = pyvek.AboveAdaptiveThreshold(image(img), None, A, 1.2, niters, 255).AsNumPy().reshape(img.shape)
        np.testing.assert_array_equal(got, rim)
    # Below: the dark voxels around the square are darker than 0.9 times their neighbours' mean.
    below = pyvek.BelowAdaptiveThreshold(image(img), None, A, 0.9, 1, 1).AsNumPy().reshape(img.shape)
    ring = ndimage.binary_dilation(img == 100, np.ones((3, 3))) & (img == 10)
    np.testing.assert_array_equal(below, ring.astype(np.int32))


# ---- Edge enhancement ----

def enhance_fixture():
    """A bright disk on a dark ground, blurred, with scribbles inside (label 1) and outside (0)."""
    yy, xx = np.mgrid[0:40, 0:40]
    disk = (yy - 20) ** 2 + (xx - 18) ** 2 < 11 ** 2
    img = ndimage.gaussian_filter(np.where(disk, 200.0, 40.0), 1.5).round().astype(np.int32)
    seeds = [(p, 1) for p in (20 * 40 + np.arange(12, 25))] + [(p, 0) for p in (3 * 40 + np.arange(3, 37))]
    return img, disk, seeds


def test_enhance_edges_blends_the_object_basins(lib, images):
    img, _, seeds = enhance_fixture()
    A = pyvek.Circular(1.5)
    basins = pyvek.ImageBasins(image(img), A).AsNumPy().reshape(img.shape).astype(np.float64)
    # The object map's basins, through the shared object.
    cA = lib.vekCircular(1.5)
    S = labeled_set(lib, seeds)
    obj = lib.vekEnhanceObject(images(img), S, 1)
    edges = images.take(lib.vekImageBasins(obj, cA), img.shape).astype(np.float64)
    lib.vekDestroyImage(ctypes.byref(obj))
    lib.vekDestroyLabeledSet(ctypes.byref(S))
    lib.vekDestroyAdjRel(ctypes.byref(cA))
    assert edges.max() > 0
    for alpha in (0.0, 0.3, 1.0):
        got = pyvek.EnhanceEdges(image(img), A, seed_set(seeds), alpha).AsNumPy().reshape(img.shape)
        a = float(F32(alpha))  # the library takes alpha in single precision
        expected = np.trunc(basins * (1.0 - a) + edges * a).astype(np.int32)
        np.testing.assert_array_equal(got, expected)
    # Without seeds, or with background seeds only, the basins come back.
    for S in (None, seed_set([p for p in seeds if p[1] == 0])):
        got = pyvek.EnhanceEdges(image(img), A, S, 0.5).AsNumPy().reshape(img.shape)
        np.testing.assert_array_equal(got, basins.astype(np.int32))


def test_enhance_edges_refuses_a_factor_outside_the_unit_interval():
    for alpha in (-0.1, 1.5):
        proc = run_python(f"""
            import numpy as np, pyvek
            img = pyvek.CreateImageFromNumPy(np.zeros((4, 4), np.int32), False)
            pyvek.EnhanceEdges(img, pyvek.Circular(1.5), None, {alpha})
        """)
        assert proc.returncode == 255
        assert "Error in vekEnhanceEdges: \nCombination factor must be in [0,1]" in proc.stderr


def test_multiband_edge_enhancement_blends_in_single_precision(lib, images):
    img, _, seeds = enhance_fixture()
    M = mimage(lib, img[..., None].astype(np.float32))
    A = lib.vekCircular(1.5)
    S = labeled_set(lib, seeds)
    obj = lib.vekMEnhanceObject(M, S, 1)
    edges = images.take(lib.vekImageBasins(obj, A), img.shape).astype(F32)
    lib.vekDestroyImage(ctypes.byref(obj))
    basins = pyvek.ImageBasins(image(img), pyvek.Circular(1.5)).AsNumPy().reshape(img.shape).astype(F32)
    got = images.take(lib.vekMEnhanceEdges(M, A, S, 0.3), img.shape)
    expected = (basins * F32(0.7) + edges * F32(0.3)).astype(np.int32)
    np.testing.assert_array_equal(got, expected)
    lib.vekDestroyLabeledSet(ctypes.byref(S))
    lib.vekDestroyAdjRel(ctypes.byref(A))
    lib.vekDestroyMImage(ctypes.byref(M))


# ---- Object enhancement and binarisation ----

def test_enhance_object_separates_the_scribbled_object(lib, images):
    img, disk, seeds = enhance_fixture()
    S = labeled_set(lib, seeds)
    got = images.take(lib.vekEnhanceObject(images(img), S, 1), img.shape)
    top = 255  # the normalisation value of the image's 8-bit range
    inside = ndimage.binary_erosion(disk, iterations=3)
    outside = ~ndimage.binary_dilation(disk, iterations=3)
    assert got.max() <= top
    assert (got[inside] >= 0.8 * top).all()
    assert (got[outside] <= 0.2 * top).all()
    lib.vekDestroyLabeledSet(ctypes.byref(S))
    # The same on a one-band multiband image.
    M = mimage(lib, img[..., None].astype(np.float32))
    S = labeled_set(lib, seeds)
    np.testing.assert_array_equal(images.take(lib.vekMEnhanceObject(M, S, 1), img.shape), got)
    lib.vekDestroyLabeledSet(ctypes.byref(S))
    lib.vekDestroyMImage(ctypes.byref(M))


def opf_certainty_model(values, seeds):
    """The object map of a supervised OPF over grey seed values (labels 0 background, 1 object),
    for voxel values whose best offers differ across the classes. Training: prototypes at the ends
    of the spanning-tree arcs that join the classes (all arc weights distinct), then the minimax
    path cost from them inside each class. Each voxel takes the class of its cheapest offer
    max(cost, |v - s|) and the certainty c2 / (c1 + c2), c2 the cheapest offer of the other class;
    object voxels are painted (w - min) / (max - min) x 255 over all weights, in float32."""
    s = np.array([float(v) for v, _ in seeds])
    cls = np.array([c for _, c in seeds])
    n = len(s)
    d = np.abs(s[:, None] - s[None, :])
    protos = set()
    for e in np.transpose(minimum_spanning_tree(d).nonzero()):
        if cls[e[0]] != cls[e[1]]:
            protos.update(int(x) for x in e)
    cost = np.full(n, np.inf)
    for p in protos:
        cost[p] = 0.0
    for _ in range(n):  # Bellman-Ford on the minimax cost inside each class
        for i in range(n):
            for j in range(n):
                if cls[i] == cls[j]:
                    cost[j] = min(cost[j], max(cost[i], d[i, j]))
    offers = np.maximum(cost[None, :], np.abs(values.astype(np.float64).ravel()[:, None] - s[None, :]))
    best = [offers[:, cls == c].min(1) for c in (0, 1)]
    assert (best[0] != best[1]).all(), "a voxel ties across the classes"
    obj = best[1] < best[0]
    c1, c2 = (np.where(obj, best[1], best[0]).astype(F32), np.where(obj, best[0], best[1]).astype(F32))
    w = np.where(np.abs(c1 + c2) <= 1e-7, F32(0.5), c2 / (c1 + c2)).astype(F32)
    lo, hi = w.min(), w.max()
    painted = ((w - lo) / (hi - lo) * F32(255)).astype(F32).astype(np.int32)
    return np.where(obj, painted, 0).reshape(values.shape), cost


def test_enhance_object_certainties_follow_the_opf_model(lib, images):
    # Seed values whose spanning tree is the chain of sorted values, with distinct gaps: the
    # prototypes are 64 and 150, the other seeds cost their heaviest gap to them.
    bg, ob = [10, 23, 41, 64], [150, 171, 197]
    rng = np.random.default_rng(8)
    img = rng.choice(np.arange(0, 221, 2), size=(12, 14)).astype(np.int32)
    voxels = rng.choice(img.size, size=len(bg) + len(ob), replace=False)
    seeds = []
    for p, (v, c) in zip(voxels, [(v, 0) for v in bg] + [(v, 1) for v in ob]):
        img.flat[p] = v
        seeds.append((int(p), c))
    want, cost = opf_certainty_model(img, [(img.flat[p], c) for p, c in seeds])
    assert sorted(cost.tolist()) == [0, 0, 21, 23, 23, 23, 26]
    assert (want > 0).sum() > 20 and (want == 0).sum() > 20
    S = labeled_set(lib, seeds)
    np.testing.assert_array_equal(images.take(lib.vekEnhanceObject(images(img), S, 1), img.shape), want)
    M = mimage(lib, img[..., None].astype(np.float32))
    np.testing.assert_array_equal(images.take(lib.vekMEnhanceObject(M, S, 1), img.shape), want)
    lib.vekDestroyMImage(ctypes.byref(M))
    lib.vekDestroyLabeledSet(ctypes.byref(S))


def test_enhance_object_without_background_seeds_gives_null(lib, images, capfd):
    img, _, seeds = enhance_fixture()
    # Seeds of label 1 are the object only beside seeds of label 0: alone, they are the background.
    objects = [s for s in seeds if s[1] == 1]
    for kept, text in (([(p, 2) for p, _ in objects], "Markers make no clusters for background"),
                       (objects, "Markers make no clusters for object 1"),
                       ([s for s in seeds if s[1] == 0], "Markers make no clusters for object 1")):
        S = labeled_set(lib, kept)
        capfd.readouterr()
        assert not lib.vekEnhanceObject(images(img), S, 1)
        out = capfd.readouterr()
        assert f"Warning in vekEnhanceObject: \n{text}" in out.out + out.err
        lib.vekDestroyLabeledSet(ctypes.byref(S))


def test_enhance_object_above_500_seeds_repeats_after_the_seed(lib, images):
    rng = np.random.default_rng(5)
    img = rng.integers(0, 256, size=(48, 48)).astype(np.int32)
    voxels = rng.choice(img.size, size=900, replace=False)
    # Labels 0 and 2: no seed of label 1, so the object's class sits above an empty one.
    seeds = [(int(p), 2 if img.flat[p] > 128 else 0) for p in voxels]
    S = labeled_set(lib, seeds)
    runs = []
    for _ in range(2):
        lib.vekRandomSeed(11)
        runs.append(images.take(lib.vekEnhanceObject(images(img), S, 1), img.shape))
    np.testing.assert_array_equal(runs[0], runs[1])
    bright = img > 128
    assert runs[0][bright].mean() > 4 * max(runs[0][~bright].mean(), 1)
    lib.vekDestroyLabeledSet(ctypes.byref(S))


def test_binarize_by_opf_agrees_with_the_threshold_on_coins(lib, images):
    coins = data.coins().astype(np.int32)
    T = int(threshold_otsu(data.coins()))
    got = images.take(lib.vekBinarizeByOPF(images(coins), images(coins), T, 0.01), coins.shape)
    assert set(np.unique(got)) <= {0, 255}
    assert ((got == 255) == (coins <= T)).mean() >= 0.95


# ---- Gradient vector field ----

def model_vector_field(planes, mask, offsets):
    ndim = planes[0].ndim
    mx, my, mz = (max(abs(d[k]) for d in offsets) for k in range(3))
    K = F32(2.0) * F32(mx * mx + my * my + mz * mz) / F32(9.0)
    best = None
    for v in planes:
        v = v.astype(F32)
        comps = [np.zeros(v.shape, F32) for _ in range(3)]
        for d in offsets[1:]:
            length = np.sqrt(F32(d[0] ** 2 + d[1] ** 2 + d[2] ** 2))
            w = F32(np.exp(-length / K) / length)
            vq, inside = shifted(v, d)
            diff = np.where(inside, (vq - v) * w, F32(0)).astype(F32)
            for k in range(3):
                comps[k] += F32(d[k]) * diff
        best = comps if best is None else [np.maximum(b, c) for b, c in zip(best, comps)]
    if mask is not None:
        best = [np.where(mask != 0, c, F32(0)) for c in best]
    assert all(c.ndim == ndim for c in best)
    return best


def take_field(lib, field, shape):
    out = [seg.take_fimage(lib, field[k], shape) for k in range(3)]
    lib.free(ctypes.cast(field, ctypes.c_void_p))
    return out


@pytest.mark.parametrize("shape", [(19, 23), (6, 7, 5)])
def test_gradient_vector_field_matches_the_model(lib, images, shape):
    rng = np.random.default_rng(len(shape))
    planar = len(shape) == 2
    offsets = seg.relation(lib, "vekCircular" if planar else "vekSpheric", np.sqrt(2.0) if planar else np.sqrt(3.0))
    assert len(offsets) == (9 if planar else 27)
    y = rng.integers(0, 256, size=shape)
    mask = (rng.random(shape) < 0.6).astype(np.int32)
    cb, cr = rng.integers(0, 256, size=shape), rng.integers(0, 256, size=shape)
    grey = images(y, dx=2.5)
    colour = colour_image(lib, y, cb, cr)
    for img, planes in ((grey, [y]), (colour, [y, cb, cr])):
        for m in (None, mask):
            field = lib.vekGradientVectorField(img, images(m) if m is not None else None)
            assert field[0].contents.dx == img.contents.dx
            got = take_field(lib, field, shape)
            expected = model_vector_field(planes, m, offsets)
            for g, e in zip(got, expected):
                np.testing.assert_allclose(g, e, rtol=1e-5, atol=1e-4)
    lib.vekDestroyImage(ctypes.byref(colour))
    # A ramp along x: the field points along x, with no y (or z) component.
    ramp = np.tile(np.arange(9, dtype=np.int32), (7, 1))
    gx, gy, gz = take_field(lib, lib.vekGradientVectorField(images(ramp), None), ramp.shape)
    assert (gx[1:-1, 1:-1] > 0).all() and np.allclose(gy[1:-1, 1:-1], 0) and not gz.any()


# ---- Gradient blend, chroma enhancement and voxel distances ----

def test_combine_grad_images(lib, images):
    rng = np.random.default_rng(2)
    g1, g2 = rng.integers(0, 40, size=(9, 11)), rng.integers(5, 700, size=(9, 11))
    np.testing.assert_array_equal(images.take(lib.vekCombineGradImages(images(g1), images(g2), 255, 0.0), g1.shape), g2)
    np.testing.assert_array_equal(images.take(lib.vekCombineGradImages(images(g1), images(g2), 255, 1.0), g1.shape), g1)
    n1 = images.take(lib.vekNormalize(images(g1), 0.0, 1000.0), g1.shape).astype(np.float64)
    n2 = images.take(lib.vekNormalize(images(g2), 0.0, 1000.0), g1.shape).astype(np.float64)
    # Each gradient is stretched to the full range before the blend.
    assert n1.min() == n2.min() == 0 and n1.max() == n2.max() == 1000
    blend = np.float32(0.3).astype(np.float64) * n1 + (1 - np.float32(0.3).astype(np.float64)) * n2
    expected = np.where(blend >= 0, np.floor(blend + 0.5), np.ceil(blend - 0.5))
    got = images.take(lib.vekCombineGradImages(images(g1), images(g2), 1000, 0.3), g1.shape)
    np.testing.assert_array_equal(got, expected)


def test_chroma_enhancement(lib, images, capfd):
    rng = np.random.default_rng(4)
    y, cb, cr = (rng.integers(0, 256, size=(8, 9)) for _ in range(3))
    img = colour_image(lib, y, cb, cr)
    got = images.take(lib.vekEnhanceWhenCrIsGreaterThanCb(img), y.shape)
    expected = np.where(cr > cb, (cr - cb) * 255 // np.maximum(cr + cb, 1), 0)
    np.testing.assert_array_equal(got, expected)
    lib.vekDestroyImage(ctypes.byref(img))
    # Cr never above Cb: a copy of the image, with the warning.
    img = colour_image(lib, y, cb, np.minimum(cr, cb))
    capfd.readouterr()
    copy = lib.vekEnhanceWhenCrIsGreaterThanCb(img)
    out = capfd.readouterr()
    assert "No differences between color channels" in out.out + out.err
    assert copy.contents.Cb and copy.contents.Cr
    np.testing.assert_array_equal(images.take(copy, y.shape), y)
    lib.vekDestroyImage(ctypes.byref(img))


def test_voxel_distances(lib, images):
    rng = np.random.default_rng(6)
    y, cb, cr = (rng.integers(0, 256, size=(5, 6)) for _ in range(3))
    img = colour_image(lib, y, cb, cr)
    grey = images(y)
    for p, q in ((0, 29), (7, 7), (12, 3)):
        d = [a.flat[q].astype(np.float64) - a.flat[p] for a in (y, cb, cr)]
        expected = np.sqrt(F32(0.2 * d[0] ** 2 + d[1] ** 2 + d[2] ** 2))
        assert lib.vekDistColorVoxelsColorImage(img, p, q) == expected
        assert lib.vekDistColorVoxelsGreyImage(grey, p, q) == abs(d[0])
    lib.vekDestroyImage(ctypes.byref(img))
