"""Image arithmetic, histograms, radiometric transforms, basins, channels and the kernel filter through the module."""
import ctypes

import numpy as np
import pytest
from skimage.exposure import match_histograms

import pyvek


def values(img):
    return list((ctypes.c_int * img.n).from_address(int(img.val)))


def image_of(xs, ys, vals):
    img = pyvek.CreateImage(xs, ys, 1)
    (ctypes.c_int * img.n).from_address(int(img.val))[:] = vals
    return img


def colour_of(xs, ys, vals, cb, cr):
    img = image_of(xs, ys, vals)
    pyvek.SetCbCr(img, 0)
    (ctypes.c_ushort * img.n).from_address(int(img.Cb))[:] = cb
    (ctypes.c_ushort * img.n).from_address(int(img.Cr))[:] = cr
    return img


def test_arithmetic():
    a, b = image_of(3, 1, [0, 3, 10]), image_of(3, 1, [5, 3, 2])
    assert values(pyvek.Add(a, b)) == [5, 6, 12]
    assert values(pyvek.Sub(a, b)) == [-5, 0, 8]
    assert values(pyvek.SubReLU(a, b)) == [0, 0, 8]
    assert values(pyvek.AbsSub(a, b)) == [5, 0, 8]
    assert values(pyvek.Abs(pyvek.Sub(a, b))) == [5, 0, 8]
    assert values(pyvek.And(a, b)) == [0, 3, 2]
    assert values(pyvek.Or(a, b)) == [5, 3, 10]
    assert values(pyvek.Xor(a, b)) == [1, 0, 1]
    assert values(pyvek.Mult(a, b)) == [0, 9, 20]
    assert values(pyvek.MultByIntScalar(a, -2)) == [0, -6, -20]
    assert values(pyvek.Intersec(a, b)) == [0, 3, 0]
    assert values(pyvek.Complement(a)) == [10, 7, 0]
    assert values(pyvek.ComplementToAnUpperBound(a, 5)) == [5, 2, 0]
    assert values(pyvek.ReLUImage(pyvek.Sub(a, b))) == [0, 0, 8]
    assert values(pyvek.Mask(a, image_of(3, 1, [1, 0, 1]))) == [0, 0, 10]
    assert values(pyvek.Binarize(a)) == [0, 1, 1]
    assert values(pyvek.BinaryFrom1To255(pyvek.Binarize(a))) == [0, 255, 255]
    assert values(pyvek.AddValue(a, 4)) == [4, 7, 14]
    assert pyvek.MeanValue(a, None) == pytest.approx(13 / 3)
    # The float image comes back as a proxy of its class that owns it.
    root = pyvek.SQRT(image_of(2, 1, [9, 16]))
    assert isinstance(root, pyvek.FImage) and root.this.own()
    assert root.AsNumPy().tolist() == [[3.0, 4.0]]
    assert values(pyvek.RoundFImage(root)) == [3, 4]


def test_colour_rules_through_the_module():
    c = colour_of(2, 1, [1, 2], [10, 20], [30, 40])
    g = image_of(2, 1, [1, 1])
    s = pyvek.Add(c, g)
    assert pyvek.IsColorImage(s) and list((ctypes.c_ushort * 2).from_address(int(s.Cb))) == [10, 20]
    x = pyvek.Xor(c, g)
    assert list((ctypes.c_ushort * 2).from_address(int(x.Cb))) == [128, 128]


def test_histograms(tmp_path):
    img = image_of(4, 1, [0, 1, 1, 3])
    h = pyvek.CalcGrayImageHist(img, None, 4, 3, False)
    assert isinstance(h, pyvek.Hist) and h.nbins == 4
    assert list((ctypes.c_float * 4).from_address(int(h.val))) == [1.0, 2.0, 0.0, 1.0]
    assert pyvek.HistMode(h, False) == 1 and pyvek.HistArgMax(h, False) == 1
    assert pyvek.HistArgMin(h, True) == 2 and pyvek.HistMedian(h, False) == 1
    assert pyvek.HistMean(h, False) == pytest.approx(5 / 4)
    assert pyvek.HistArgGreaterThan(h, 1.5, False) == 1
    n = pyvek.NormalizeHist(h)
    acc = pyvek.CalcAccHist(n)
    assert (ctypes.c_float * 4).from_address(int(acc.val))[3] == pytest.approx(1.0)
    s = pyvek.AddHists(h, h)
    pyvek.AddHistsInPlace(h, s)
    assert list((ctypes.c_float * 4).from_address(int(s.val))) == [3.0, 6.0, 0.0, 3.0]
    path = str(tmp_path / "h.txt")
    pyvek.WriteHistogram(h, path)
    assert open(path).read() == "4\n1.00 2.00 0.00 1.00 "
    back = pyvek.ReadHistogram(path)
    assert back.nbins == 4
    empty = pyvek.CreateHist(2)
    assert empty.nbins == 2
    labels = pyvek.CalcGrayImageHistForLabels(img, image_of(4, 1, [0, 1, 1, 2]), 4, 3, True, None)
    assert "vekHist **" in repr(labels) and labels.own()
    # Labels 0 to 2: three histograms, each released with the array when the object goes.
    third = ctypes.c_void_p.from_address(int(labels) + 2 * ctypes.sizeof(ctypes.c_void_p)).value
    assert (ctypes.c_float * 4).from_address(ctypes.c_void_p.from_address(third + 8).value)[:] == [0, 0, 0, 1]
    colour = colour_of(2, 1, [16, 235], [128, 128], [128, 128])
    ch = pyvek.CalcColorImageHist(colour, None, 8, False)
    assert ch.nbins == 8


def test_print_hist(capfd):
    h = pyvek.CreateHist(2)
    pyvek.PrintHist(h)
    assert capfd.readouterr().out == "hist = [0.0000, 0.0000]\n"


def test_radiometric():
    img = image_of(3, 1, [10, 15, 20])
    assert values(pyvek.Normalize(img, 0, 255)) == [0, 127, 255]
    assert values(pyvek.LinearStretch(img, 10, 20, 0, 100)) == [0, 50, 100]
    assert values(pyvek.NormalizeWithNoOutliers(img, 0, 255, 2.0)) == [0, 127, 255]
    region = image_of(3, 1, [1, 1, 0])
    assert values(pyvek.NormalizeWithNoOutliersInRegion(img, region, 0, 100, 2.0)) == [0, 100, 100]
    ramp = pyvek.CreateImage(16, 16, 1)
    (ctypes.c_int * 256).from_address(int(ramp.val))[:] = list(range(256))
    assert values(pyvek.MatchHistogram(ramp, None, ramp, None)) == list(range(256))


def template_like(shape, seed):
    """A (z, y, x) volume as a brain template holds it: a background of 0 around an ellipsoid of
    tissue at levels 28..255."""
    rng = np.random.default_rng(seed)
    z, y, x = np.mgrid[0:shape[0], 0:shape[1], 0:shape[2]]
    inside = sum(((c - s / 2) / (0.4 * s)) ** 2 for c, s in zip((z, y, x), shape)) < 1
    tissue = 140 + 80 * np.cos(x / 3) * np.sin(y / 4) + 20 * rng.standard_normal(shape)
    return np.where(inside, np.clip(np.round(tissue), 28, 255), 0).astype(np.int32)


def match(img, ref):
    return pyvek.MatchHistogram(pyvek.CreateImageFromNumPy(img, True), None,
                                pyvek.CreateImageFromNumPy(ref, True), None).AsNumPy()


def test_match_histogram_gives_the_reference_levels():
    six = np.array([[0, 0, 0, 100, 100, 200]], np.int32)
    assert match(six, six).tolist() == six.tolist()
    template = template_like((24, 28, 24), 3)
    # The template matched to itself, and deeper copies of it (12 and 16 bits) matched to it, give
    # it back, as scikit-image's matching does: every level's cumulative share is one of the
    # template's, where its interpolation and the library's search must agree.
    for img in (template, template * 16, template * 257):
        assert (match(img, template) == template).all()
        assert (match_histograms(img, template) == template).all()
    # A scan of it under a smooth bias, stretched back to 8 bits: every voxel on a level the
    # template holds, in the scan's order, and the background, of the template's share, at 0.
    z, y, x = np.mgrid[0:24, 0:28, 0:24] / 24
    scan = template * (0.8 + 0.4 * (0.6 * x + 0.25 * y + 0.15 * z))
    scan = np.round(scan * 255 / scan.max()).astype(np.int32)
    out = match(scan, template)
    assert set(np.unique(out)) <= set(np.unique(template))
    order = np.argsort(scan, axis=None, kind="stable")
    assert (np.diff(out.ravel()[order]) >= 0).all()
    assert (out[template == 0] == 0).all()


def test_basins_gradients_and_channels():
    img = image_of(3, 3, [0, 0, 0, 0, 100, 0, 0, 0, 0])
    assert values(pyvek.ImageBasins(img, None)) == [10, 15, 10, 15, 100, 15, 10, 15, 10]
    assert values(pyvek.ImageGradientMagnitude(img, pyvek.Circular(1.0)))[4] == 0
    assert values(pyvek.ImageGray(img)) == values(img)
    c = colour_of(2, 1, [16, 235], [100, 128], [110, 128])
    assert values(pyvek.ImageCb(c)) == [100, 128] and values(pyvek.ImageCr(c)) == [110, 128]
    assert values(pyvek.ImageRed(c))[1] == 255
    assert values(pyvek.ImageGreen(c))[1] == 255 and values(pyvek.ImageBlue(c))[1] == 255
    labels = image_of(3, 1, [1, 1, 2])
    assert values(pyvek.RegionBorders(labels)) == [0, 1, 2]


def elements(S):
    arr = pyvek.SetToArray(S)
    return list((ctypes.c_int * arr.n).from_address(int(arr.val))) if arr.n else []


def test_labeled_path_sides_return_both_sets():
    label = pyvek.CreateImage(10, 10, 1)
    (ctypes.c_int * 100).from_address(int(label.val))[:] = [1 if p % 10 < 5 else 0 for p in range(100)]
    # A vertical path along x = 5, the labelled voxels on one side.
    path = pyvek.Set()
    path.elem = 5 + 10 * 2
    node = path
    for y in range(3, 8):
        nxt = pyvek.Set()
        nxt.elem = 5 + 10 * y
        node.next = nxt
        node = node.next

    def sides():
        pyvek.RandomSeed(3)
        return pyvek.GetLabeledPathSides(label, path, None, None)

    first, second = sides(), sides()
    assert len(first) == 2 and all(isinstance(s, pyvek.Set) for s in first)
    obj, bkg = elements(first[0]), elements(first[1])
    assert obj and bkg
    assert all(p % 10 < 5 for p in obj) and all(p % 10 >= 5 for p in bkg)
    assert [elements(s) for s in second] == [obj, bkg]  # the same after the same seed
    assert pyvek.GetLabeledPathSides(label, None, None, None) == []


def test_linear_filter():
    K = pyvek.GaussianKernel2D(1.0, 1.0)
    img = pyvek.CreateImage(5, 5, 1)
    pyvek.SetImage(img, 90)
    out = pyvek.LinearFilter(img, K)
    assert values(out)[12] == 90 and values(out)[0] < 90
