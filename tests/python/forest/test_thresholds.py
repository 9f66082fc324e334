"""Thresholds and Otsu's threshold through the module, against scikit-image."""
import ctypes

import numpy as np
import pytest
from skimage.filters import threshold_otsu

import pyvek
from conftest import run_python


def module_image(values):
    values = np.asarray(values, np.int32).reshape(1, -1) if np.ndim(values) == 1 else np.asarray(values, np.int32)
    ys, xs = values.shape
    img = pyvek.CreateImage(xs, ys, 1)
    np.frombuffer((ctypes.c_int * img.n).from_address(int(img.val)), dtype=np.int32)[:] = values.ravel()
    return img


def image_values(img):
    return np.frombuffer((ctypes.c_int * img.n).from_address(int(img.val)), dtype=np.int32).copy()


def otsu_of_histogram(counts):
    """scikit-image's threshold on the histogram of levels 0..M: the highest level of the lower class."""
    return int(threshold_otsu(hist=(np.asarray(counts), np.arange(len(counts)))))


@pytest.mark.parametrize("seed", range(6))
def test_otsu_matches_scikit_image_on_bimodal_images(seed):
    rng = np.random.default_rng(seed)
    depth = 255 if seed % 2 == 0 else 4095
    a = rng.normal(depth * rng.uniform(0.15, 0.4), depth * 0.05, 6000)
    b = rng.normal(depth * rng.uniform(0.6, 0.85), depth * 0.08, 4000)
    img = np.clip(np.concatenate([a, b]), 0, depth).astype(np.int32).reshape(100, 100)
    counts = np.bincount(img.ravel())
    t = pyvek.Otsu(module_image(img))
    assert t == otsu_of_histogram(counts)
    assert 0 < t < img.max()


def test_otsu_search_range_and_constants():
    # Two levels: scikit-image puts the threshold at 0; the search here starts with the lower class
    # 0..1, which already separates them.
    assert otsu_of_histogram([5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7]) == 0
    assert pyvek.Otsu(module_image([0] * 5 + [10] * 7)) == 1
    assert pyvek.Otsu(module_image([7] * 9)) == 1
    assert pyvek.Otsu(module_image([1] * 9)) == 0


def test_interval_thresholds():
    img = module_image([[0, 5, 7], [5, 9, -2]])
    assert image_values(pyvek.Threshold(img, 5, 5, 3)).tolist() == [0, 3, 0, 3, 0, 0]
    assert image_values(pyvek.Threshold(img, 8, 2, 1)).tolist() == [0] * 6


def test_negative_values_in_a_histogram_end_the_process():
    proc = run_python("""
        import ctypes, pyvek
        img = pyvek.CreateImage(3, 1, 1)
        (ctypes.c_int * 3).from_address(int(img.val))[:] = [4, -1, 9]
        pyvek.Otsu(img)
    """)
    assert proc.returncode == 255
    assert proc.stderr == "\nError in vekOtsu: \nImage holds the negative value -1: histograms need values >= 0\n"
