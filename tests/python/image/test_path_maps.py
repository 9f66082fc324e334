"""Path-value and Gaussian maps over the 4-neighbourhood of NumPy image and marker arrays."""
import numpy as np
import pytest
from scipy import ndimage

import pyvek
from conftest import assert_refcounts_kept

RNG = np.random.default_rng(3)
FLT_MAX = float(np.finfo(np.float32).max)


def markers_at(shape, points):
    m = np.zeros(shape, np.int32)
    for y, x in points:
        m[y, x] = 1
    return m


def test_path_values_on_a_constant_image_are_city_block_distances():
    for shape, count in [((9, 13), 1), ((20, 17), 4), ((1, 7), 2)]:
        points = {(int(RNG.integers(shape[0])), int(RNG.integers(shape[1]))) for _ in range(count)}
        m = markers_at(shape, points)
        image = np.full((2,) + shape, 5.0, np.float32)
        got = pyvek.PathValue(image, m, 1.0)
        assert got.dtype == np.float32 and got.shape == shape and got.flags.c_contiguous
        want = ndimage.distance_transform_cdt(m == 0, metric="taxicab")
        assert got.tolist() == want.astype(np.float32).tolist()
        assert (pyvek.PathValue(image, m, 0.0) == 0).all()


def test_path_values_follow_the_largest_step():
    image = np.zeros((1, 4, 6), np.float32)
    image[0, :, 3:] = 10.0
    m = markers_at((4, 6), [(0, 0), (3, 5)])
    assert (pyvek.PathValue(image, m, 0.0) == 0).all()
    # One marker: crossing into the other region costs the feature jump, a distance in two bands.
    two = np.zeros((2, 1, 3), np.float32)
    two[:, 0, 2] = [3.0, 4.0]
    assert pyvek.PathValue(two, markers_at((1, 3), [(0, 0)]), 0.5).tolist() == [[0.0, 0.5, 5.0]]
    assert (pyvek.PathValue(image, np.zeros((4, 6), np.int32), 1.0) == np.float32(FLT_MAX)).all()


def test_gaussian_of_one_marker_is_the_closed_form():
    h, w, sigma = 23, 31, 7.5
    y0, x0 = 9, 20
    got = pyvek.Gaussian(np.zeros((1, h, w), np.float32), markers_at((h, w), [(y0, x0)]), sigma)
    yy, xx = np.mgrid[0:h, 0:w]
    d2 = ((yy - y0) ** 2 + (xx - x0) ** 2).astype(np.float32)
    want = np.exp(-d2 / np.float32(sigma)).astype(np.float32)
    assert got.dtype == np.float32
    ulps = np.abs(got.view(np.int32).astype(np.int64) - want.view(np.int32).astype(np.int64))
    assert ulps.max() <= 1


def test_gaussian_takes_the_distance_to_the_conquering_root():
    sigma = 4.0
    got = pyvek.Gaussian(np.zeros((3, 5, 5)), markers_at((5, 5), [(1, 1)]), sigma)
    assert got[1, 1] == 1.0 and got[1, 2] == pytest.approx(np.exp(-1 / sigma), rel=1e-6)
    assert got[2, 3] == pytest.approx(np.exp(-5 / sigma), rel=1e-6)
    two = pyvek.Gaussian(np.zeros((1, 1, 9)), markers_at((1, 9), [(0, 0), (0, 8)]), sigma)
    assert two[0, 3] == pytest.approx(np.exp(-9 / sigma), rel=1e-6) and two[0, 5] == two[0, 3]


def test_inputs_are_converted_and_checked():
    image64 = RNG.standard_normal((2, 4, 5))
    markers64 = np.zeros((4, 5), np.int64)
    markers64[2, 2] = 7
    got = pyvek.PathValue(image64, markers64, 1.0)
    assert got.tolist() == pyvek.PathValue(image64.astype(np.float32), markers64.astype(np.int32), 1.0).tolist()
    assert pyvek.PathValue(image64.tolist(), markers64.tolist(), 1).shape == (4, 5)
    wide = np.zeros((1, 3, 5), np.float32)
    for call, text in [
        (lambda: pyvek.PathValue(wide, np.zeros((5, 3), np.int32), 1.0),
         "Array must have shape of [3,5].  Given array has shape of [5,3]"),
        (lambda: pyvek.Gaussian(np.zeros((3, 5), np.float32), np.zeros((3, 5), np.int32), 1.0),
         "Array must have 3 dimensions.  Given array has 2 dimensions"),
        (lambda: pyvek.Gaussian(wide, np.zeros((1, 3, 5), np.int32), 1.0),
         "Array must have 2 dimensions.  Given array has 3 dimensions"),
        (lambda: pyvek.PathValue(np.zeros((1, 3, 10), np.float32)[:, :, ::2], np.zeros((3, 5), np.int32), 1.0),
         "Array must be contiguous.  A non-contiguous array was given"),
        (lambda: pyvek.PathValue(wide, np.zeros((3, 10), np.int32)[:, ::2], 1.0),
         "Array must be contiguous.  A non-contiguous array was given"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
    with pytest.raises(OverflowError, match="^in method 'Gaussian', argument 3 of type 'float'$"):
        pyvek.Gaussian(wide, np.zeros((3, 5), np.int32), 1e39)
    with pytest.raises(ValueError):
        pyvek.PathValue([[1, 2], [3]], np.zeros((1, 1), np.int32), 1.0)


def test_input_arrays_keep_their_reference_counts():
    image, markers = np.zeros((1, 3, 4), np.float32), np.ones((3, 4), np.int32)
    wrong = np.ones((4, 3), np.int32)
    for call, exc, arrays in [
        (lambda: pyvek.PathValue(image, markers, 1.0), None, (image, markers)),
        (lambda: pyvek.Gaussian(image, markers, 1.0), None, (image, markers)),
        (lambda: pyvek.Gaussian(image, wrong, 1.0), TypeError, (image, wrong)),
    ]:
        assert_refcounts_kept(call, exc, arrays)
