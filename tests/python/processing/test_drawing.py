"""Drawing, colourising and plots: through the module against scikit-image's boundaries, and through
ctypes (segments, ROI borders and the polygon mask are not in the module) against NumPy models and
`skimage.draw.polygon2mask`."""
import ctypes

import numpy as np
import pytest
from scipy import ndimage as ndi
from skimage.draw import polygon2mask
from skimage.segmentation import find_boundaries

import pyvek
from conftest import run_python
from vek_ctypes import AdjRelP, ImageP, array_from_image, bind, destroy_image, image_from_array

RNG = np.random.default_rng(4114)


def module_image(a):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(a, dtype=np.int32), False)


def colour(y, cb, cr):
    c = pyvek.Color()
    c.SetValues((int(y), int(cb), int(cr)))
    return c


def region_labels(shape, nseeds, seed=0):
    """Labels 0..nseeds-1 of the nearest of random seeds: regions with straight and oblique borders."""
    rng = np.random.default_rng(seed)
    pts = rng.integers(0, min(shape), size=(nseeds, 2))
    yy, xx = np.indices(shape)
    d = (yy[..., None] - pts[:, 0]) ** 2 + (xx[..., None] - pts[:, 1]) ** 2
    return np.argmin(d, axis=-1).astype(np.int32)


def grey_canvas(shape):
    a = RNG.integers(0, 200, size=shape).astype(np.int32)
    a[0, 0] = 255
    return a


# ---- borders and labels against scikit-image ---------------------------------------------------

def test_borders_with_a_single_voxel_brush_are_the_thick_boundaries():
    for shape, n in [((64, 80), 7), ((33, 47), 3)]:
        label = region_labels(shape, n, seed=n)
        base = grey_canvas(shape)
        img = module_image(base)
        pyvek.DrawBorders(img, module_image(label), pyvek.Circular(1.0), colour(81, 90, 240), pyvek.Circular(0.0))
        out = img.AsNumPy()
        want = find_boundaries(label, connectivity=1, mode="thick")
        painted = (out[..., 0] == 81) & (out[..., 1] == 90) & (out[..., 2] == 240)
        np.testing.assert_array_equal(painted, want)
        # Elsewhere the values stay and the grey canvas took the neutral chroma of 8 bits.
        np.testing.assert_array_equal(out[~want, 0], base[~want])
        assert (out[~want, 1] == 127).all() and (out[~want, 2] == 127).all()


def test_labels_without_fill_paint_the_inner_boundaries():
    label = region_labels((50, 61), 6, seed=3)
    label[label == 2] = 0  # a background region
    table = np.array([[0, 128, 128]] + [[60 + 20 * k, 40, 220 - 10 * k] for k in range(1, 6)], np.int32)
    img = module_image(grey_canvas(label.shape))
    pyvek.DrawLabels(img, module_image(label), pyvek.CreateColorTableFromNumPy(table), pyvek.Circular(1.0), False, 0.5)
    out = img.AsNumPy()
    painted = out[..., 1] != 128
    np.testing.assert_array_equal(painted, find_boundaries(label, connectivity=1, mode="inner"))
    # Each painted voxel carries its own label's colour, back from RGB.
    rgb_round = {l: tuple(pyvek.RGBtoYCbCr(pyvek.YCbCrtoRGB(colour(*table[l]), 255), 255).GetValues()[:3])
                 for l in range(1, 6)}
    for y, x in zip(*np.nonzero(painted)):
        assert tuple(out[y, x]) == rgb_round[label[y, x]]


def test_objects_roots_points_and_seeds():
    shape = (20, 24)
    obj = np.zeros(shape, np.int32)
    obj[5:9, 3:12] = 1
    img = module_image(grey_canvas(shape))
    pyvek.DrawObject(img, module_image(obj), colour(200, 10, 20), pyvek.Circular(1.0))
    out = img.AsNumPy()
    grown = ndi.binary_dilation(obj, structure=ndi.generate_binary_structure(2, 1))
    np.testing.assert_array_equal(out[..., 1] == 10, grown)

    root = np.arange(obj.size, dtype=np.int32).reshape(shape)
    root[obj == 0] = 0
    canvas = module_image(grey_canvas(shape))
    canvas.FromNumPy(np.dstack([grey_canvas(shape), np.full(shape, 60, np.int32), np.full(shape, 70, np.int32)]))
    pyvek.DrawRoots(canvas, module_image(root), colour(1, 2, 3), pyvek.Circular(0.0))
    out = canvas.AsNumPy()
    roots = (root == np.arange(obj.size).reshape(shape))
    np.testing.assert_array_equal(out[..., 1] == 2, roots)
    assert (out[~roots, 1:] == 127).all()  # the colour image was made grey first

    pts = module_image(grey_canvas(shape))
    pyvek.DrawPoints(pts, pyvek.CreateSetFromList([0, 30, 479]), colour(5, 6, 7), pyvek.Circular(0.0))
    assert sorted(np.flatnonzero(pts.AsNumPy()[..., 1] == 6)) == [0, 30, 479]

    seeds = module_image(grey_canvas(shape))
    elems, labels = np.array([3, 40, 41, 100, 200], np.int32), np.array([1, 2, 2, 0, 1], np.int32)
    pyvek.DrawSeeds(seeds, pyvek.CreateLabeledSetFromCoord(elems, labels))
    flat = seeds.AsNumPy().reshape(-1, 3)
    assert tuple(flat[40]) == tuple(flat[41]) and tuple(flat[3]) == tuple(flat[200])
    others = np.setdiff1d(np.arange(flat.shape[0]), elems)
    assert (flat[others, 1:] == 127).all()


def test_colourisers():
    label = np.array([[0, 1, 4], [5, 4, 5]], np.int32)
    orig = np.array([[10, 20, 30], [40, 50, 200]], np.int32)
    table = np.array([[100, 11, 21], [100, 12, 22], [100, 13, 23], [100, 14, 24], [100, 15, 25]], np.int32)
    out = pyvek.ColorizeImageByLabels(module_image(orig), module_image(label),
                                      pyvek.CreateColorTableFromNumPy(table)).AsNumPy()
    np.testing.assert_array_equal(out[..., 0], orig)
    # Entry label mod 4: 4 takes entry 0, 5 entry 1, entry 4 is never used.
    np.testing.assert_array_equal(out[..., 1], [[127, 12, 11], [12, 11, 12]])
    np.testing.assert_array_equal(out[..., 2], [[127, 22, 21], [22, 21, 22]])

    comp = pyvek.ColorizeComp(module_image(label)).AsNumPy()
    assert tuple(comp[0, 0]) == (255, 128, 128)
    assert tuple(comp[0, 2]) == tuple(comp[1, 1]) and tuple(comp[1, 0]) == tuple(comp[1, 2])
    over = pyvek.ColorizeCompOverImage(module_image(orig), module_image(label)).AsNumPy()
    np.testing.assert_array_equal(over[..., 0], orig)
    assert tuple(over[0, 0, 1:]) == (127, 127)
    assert tuple(over[0, 2, 1:]) == tuple(over[1, 1, 1:])


def test_bounding_box_borders_in_place():
    img = module_image(grey_canvas((8, 9)))
    bb = pyvek.BoundingBox()
    bb.begin.x, bb.begin.y = 2, 1
    bb.end.x, bb.end.y = 6, 5
    pyvek.DrawBoundingBoxBordersInPlace(img, bb, colour(9, 8, 7), pyvek.Circular(0.0), True)
    painted = img.AsNumPy()[..., 1] == 8
    want = np.zeros((8, 9), bool)
    want[1, 2:7] = want[5, 2:7] = want[1:6, 2] = want[1:6, 6] = True
    want[3, 4] = True  # the centre ((2 + 6 + 1) / 2, (1 + 5 + 1) / 2)
    np.testing.assert_array_equal(painted, want)


def test_feature_space_plot():
    X = np.array([[-3, 0], [5, 10], [1, 5], [2, 2]], np.float32)
    Z = pyvek.CreateDataSetFromNumPy(X, np.array([1, 2, 1, 2], np.int32))
    pyvek.SetStatus(Z, pyvek.VEK_TRAIN)
    plot = pyvek.Draw2DFeatureSpace(Z, pyvek.VEK_CLASS, pyvek.VEK_TRAIN).AsNumPy()
    assert plot.shape == (544, 544, 3)
    table = pyvek.CategoricalColorTable(2).AsNumPy()
    assert tuple(plot[5, 5]) == tuple(table[0])        # the smallest feature 0 in column 5
    assert tuple(plot[525, 525]) == tuple(table[1])    # the largest in column 525
    white = tuple(pyvek.RGBtoYCbCr(colour(255, 255, 255), 255).GetValues()[:3])
    assert tuple(plot[100, 100]) == white
    # A status without any of the samples' bits shows none of them.
    empty = pyvek.Draw2DFeatureSpace(Z, pyvek.VEK_CLASS, pyvek.VEK_TEST).AsNumPy()
    assert (empty == np.array(white)).all()


def test_drawing_errors_name_their_functions():
    cases = [
        ("pyvek.DrawBorders(img(4, 4), img(5, 4), pyvek.Circular(1.0), c, pyvek.Circular(0.0))",
         "vekDrawBorders", "Images must have the same domain"),
        ("pyvek.ColorizeImageByLabels(img(4, 4), img(4, 4), pyvek.CreateColorTable(1))",
         "vekColorizeImageByLabels", "at least 2 colors"),
        ("pyvek.Draw2DFeatureSpace(pyvek.CreateDataSet(3, 3), pyvek.VEK_CLASS, pyvek.VEK_TRAIN)",
         "vekDraw2DFeatureSpace", "Feature space must be 2D"),
        ("pyvek.DrawSeeds(img(4, 4), pyvek.CreateLabeledSetFromCoord(np.array([16], np.int32), "
         "np.array([1], np.int32)))", "vekDrawSeeds", "Point is outside the image domain"),
        ("pyvek.DrawLabels(img(4, 4), img(4, 4, 3), pyvek.CreateColorTable(3), None, False, 0.5)",
         "vekDrawLabels", "There is no color for the label 3"),
    ]
    for call, fn, text in cases:
        proc = run_python(f"""
            import numpy as np, pyvek
            def img(w, h, v=0):
                return pyvek.CreateImageFromNumPy(np.full((h, w), v, np.int32), False)
            c = pyvek.Color()
            {call}
        """)
        assert proc.returncode == 255, (call, proc.stderr)
        assert f"Error in {fn}" in proc.stderr and text in proc.stderr, proc.stderr


# ---- segments, ROI borders and polygons through ctypes -----------------------------------------

class Voxel(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("z", ctypes.c_int), ("t", ctypes.c_int)]


class Color(ctypes.Structure):
    _fields_ = [("val", ctypes.c_int * 3), ("alpha", ctypes.c_float)]


class Roi(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(Voxel)), ("label", ctypes.c_int)]


SIGNATURES = {
    "vekCreateImage": (ImageP, [ctypes.c_int] * 3),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekCircular": (AdjRelP, [ctypes.c_float]),
    "vekDestroyAdjRel": (None, [ctypes.POINTER(AdjRelP)]),
    "vekDrawLine": (None, [ImageP, Voxel, Voxel, Color, AdjRelP]),
    "vekDrawRoiBordersInPlace": (None, [ImageP, ctypes.POINTER(Roi), Color, AdjRelP, ctypes.c_bool]),
    "vekMaskImageFromPolygon2D": (ImageP, [ctypes.POINTER(Voxel), ctypes.c_int, ctypes.c_int, ctypes.c_int]),
}


@pytest.fixture(scope="module")
def lib(libvek_path):
    return bind(ctypes.CDLL(libvek_path), SIGNATURES)


def painted_values(lib, shape, draw):
    img = image_from_array(lib, np.zeros(shape, np.int32))
    dot = lib.vekCircular(0.0)
    try:
        draw(img, dot)
        return array_from_image(img, shape)
    finally:
        lib.vekDestroyAdjRel(ctypes.byref(dot))
        destroy_image(lib, img)


def dda(a, b):
    """The segment's voxels by the analyser: float32 steps along the major axis, ties to x then y."""
    a, b = np.array(a), np.array(b)
    D = (b - a).astype(np.float32)
    if not D.any():
        return {tuple(a)}
    major = int(np.argmax(np.abs(D)))  # argmax keeps the first of equal values
    n = int(abs(D[major])) + 1
    step = D / np.float32(abs(D[major]))
    step[major] = 1 if D[major] >= 0 else -1
    pos = a.astype(np.float32)
    out = set()
    for _ in range(n):
        p = pos.astype(np.float64)
        out.add(tuple(int(v) for v in np.sign(p) * np.floor(np.abs(p) + 0.5)))
        pos = (pos + step).astype(np.float32)
    return out


def test_lines_equal_the_analyser_model(lib):
    red = Color((82, 90, 240), 0.0)
    for _ in range(60):
        a, b = RNG.integers(0, 30, size=2), RNG.integers(0, 30, size=2)
        out = painted_values(lib, (30, 30), lambda img, B: lib.vekDrawLine(
            img, Voxel(int(a[0]), int(a[1]), 0, 0), Voxel(int(b[0]), int(b[1]), 0, 0), red, B))
        got = {(int(x), int(y), 0) for y, x in zip(*np.nonzero(out == 82))}
        assert got == dda((a[0], a[1], 0), (b[0], b[1], 0)), (a, b)


def test_roi_borders_are_the_inner_boundaries_of_the_roi(lib):
    mask = np.zeros((24, 30), bool)
    mask[3:15, 0:11] = True
    mask[8:20, 6:25] = True
    ys, xs = np.nonzero(mask)
    voxels = (Voxel * len(xs))(*[Voxel(int(x), int(y), 0, 0) for x, y in zip(xs, ys)])
    roi = Roi(len(xs), voxels, 1)
    out = painted_values(lib, mask.shape, lambda img, B: lib.vekDrawRoiBordersInPlace(
        img, ctypes.byref(roi), Color((82, 90, 240), 0.0), B, False))
    np.testing.assert_array_equal(out == 82, find_boundaries(mask, connectivity=1, mode="inner"))


def test_polygon_masks_agree_with_polygon2mask(lib):
    def mask_of(points, shape):
        arr = (Voxel * len(points))(*[Voxel(int(x), int(y), 0, 0) for x, y in points])
        img = lib.vekMaskImageFromPolygon2D(arr, len(points), shape[1], shape[0])
        try:
            return array_from_image(img, shape)
        finally:
            destroy_image(lib, img)

    square = mask_of([(2, 2), (7, 2), (7, 7), (2, 7)], (10, 10))
    want = np.zeros((10, 10), np.int32)
    want[2:8, 2:8] = 1
    np.testing.assert_array_equal(square, want)
    # The outline is drawn by integer midpoints, polygon2mask tests pixel centres: the two differ
    # only within a line's rasterisation of the outline.
    H, W = 512, 512
    for k in range(3):
        angles = np.sort(RNG.uniform(0, 2 * np.pi, size=7 + 3 * k))
        r = RNG.uniform(170, 250, size=angles.size)
        pts = np.stack([W / 2 + r * np.cos(angles), H / 2 + r * np.sin(angles)], axis=1).round().astype(int)
        pts = np.clip(pts, 0, [W - 1, H - 1])
        got = mask_of(pts, (H, W)).astype(bool)
        peer = polygon2mask((H, W), pts[:, ::-1])
        iou = (got & peer).sum() / (got | peer).sum()
        assert iou >= 0.98, iou
        near = ndi.distance_transform_edt(~find_boundaries(got, mode="inner")) <= 3.0
        assert not ((got ^ peer) & ~near).any()
