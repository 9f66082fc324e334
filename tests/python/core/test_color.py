"""Colour conversions of the shared object against scikit-image on the same colours."""
import ctypes

import numpy as np
import pytest
from skimage import color


class Color(ctypes.Structure):
    _fields_ = [("val", ctypes.c_int * 3), ("alpha", ctypes.c_float)]


class FColor(ctypes.Structure):
    _fields_ = [("val", ctypes.c_float * 3)]


@pytest.fixture(scope="module")
def colors(libvek):
    libvek.vekRGBtoLabNorm.restype = FColor
    libvek.vekRGBtoLabNorm.argtypes = [Color, ctypes.c_int]
    libvek.vekRGBtoHSV.restype = Color
    libvek.vekRGBtoHSV.argtypes = [Color, ctypes.c_int]
    rgb = np.random.default_rng(2024).integers(0, 256, (3000, 3))
    # The corners of the cube: black, white, the primaries and their mixtures.
    corners = np.array([[r, g, b] for r in (0, 255) for g in (0, 255) for b in (0, 255)])
    return libvek, np.vstack([corners, rgb])


def as_color(c):
    return Color((ctypes.c_int * 3)(*map(int, c)), 0.0)


def test_lab_of_srgb_matches_scikit_image(colors):
    lib, rgb = colors
    ours = np.array([list(lib.vekRGBtoLabNorm(as_color(c), 255).val) for c in rgb])
    ref = color.rgb2lab(rgb[None].astype(float) / 255.0, illuminant="D65", channel_axis=-1)[0]
    # Same sRGB curve and D65 Lab; the white point and matrix constants differ in the fifth digit.
    np.testing.assert_allclose(ours, ref, atol=0.05)


def test_hue_and_saturation_match_scikit_image(colors):
    lib, rgb = colors
    ours = np.array([list(lib.vekRGBtoHSV(as_color(c), 255).val) for c in rgb])
    ref = color.rgb2hsv(rgb[None].astype(float) / 255.0)[0]
    # Hue in degrees (red is 360 here and 0 there), saturation scaled to 255, both truncated.
    hue_diff = (ours[:, 0] - ref[:, 0] * 360.0 + 180.0) % 360.0 - 180.0
    assert np.abs(hue_diff).max() <= 1.0 + 1e-9
    assert np.abs(ours[:, 1] - ref[:, 1] * 255.0).max() <= 1.0 + 1e-9
    # The value channel is the luminance, not scikit-image's maximum: they agree on greys only.
    greys = (rgb[:, 0] == rgb[:, 1]) & (rgb[:, 1] == rgb[:, 2])
    assert np.array_equal(ours[greys, 2], rgb[greys, 0])
    assert ours[(rgb == [255, 0, 0]).all(axis=1)].tolist() == [[360, 255, 76]]
