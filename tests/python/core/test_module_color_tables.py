"""Colours and colour tables through the module."""
import ctypes

import numpy as np
import pytest
from skimage import color

import pyvek


def make_color(rgb):
    c = pyvek.Color()
    c.SetValues(tuple(int(v) for v in rgb))
    return c


def rgb_of(table):
    return pyvek.ConvertYCbCrColorTableToRGBColorTable(table, 255).AsNumPy()


def test_ycbcr_conversions_match_scikit_image():
    rgb = np.random.default_rng(7).integers(0, 256, (200, 3))
    ours = np.array([pyvek.RGBtoYCbCr(make_color(c), 255).GetValues() for c in rgb])
    ref = color.rgb2ycbcr(rgb[None].astype(float) / 255.0)[0]
    assert np.abs(ours - ref).max() <= 1.0
    back = np.array([pyvek.YCbCrtoRGB(make_color(c), 255).GetValues() for c in ours])
    assert np.abs(back - rgb).max() <= 3  # truncated both ways


def test_hexa_colors():
    assert pyvek.HexaColorToRGB("#ff8000").GetValues() == (255, 128, 0)
    assert pyvek.HexaColorToRGB("#1F77B4").GetValues() == (31, 119, 180)


NAMED = ["GrayColorTable", "IronColorTable", "HotColorTable", "RainbowColorTable", "ReverseRainbowColorTable",
         "HeatMapColorTable", "RedHotColorTable", "GreenHotColorTable", "BlueHotColorTable",
         "RedYellowHotColorTable", "RedToBlueColorTable", "ViridisColorTable", "PlasmaColorTable",
         "Category10ColorTable", "Category21ColorTable", "CategoricalColorTable", "BlueToRedColorTable"]


@pytest.mark.parametrize("name", NAMED)
def test_named_tables_have_their_size_and_valid_colours(name):
    table = getattr(pyvek, name)(9)
    assert table.ncolors == 9
    rgb = rgb_of(table)
    assert rgb.shape == (9, 3) and rgb.min() >= 0 and rgb.max() <= 255
    # A table is a run of distinct colours.
    assert len({tuple(c) for c in rgb}) > 1


def test_gray_and_categorical_anchors():
    gray = rgb_of(pyvek.GrayColorTable(5))
    assert (np.abs(gray - gray[:, :1]) <= 2).all()  # r, g and b agree up to rounding
    assert np.all(np.diff(gray[:, 0]) > 0) and gray[0].max() <= 1 and gray[-1].min() >= 252
    first = rgb_of(pyvek.Category10ColorTable(3))[0]
    assert np.abs(first - [0x1f, 0x77, 0xb4]).max() <= 3  # stored as YCbCr, truncated both ways


def test_table_conversions_in_both_directions():
    table = pyvek.ViridisColorTable(12)
    ycbcr = table.AsNumPy()
    rgb = pyvek.ConvertYCbCrColorTableToRGBColorTable(table, 255)
    np.testing.assert_array_equal(table.AsNumPy(), ycbcr)  # the source table stays
    pyvek.ConvertRGBColorTableToYCbCrColorTable(rgb, 255)
    assert np.abs(rgb.AsNumPy() - ycbcr).max() <= 2


def test_random_and_gradient_tables():
    for table in (pyvek.CreateColorTable(30), pyvek.CreateRandomColorTable(30, 255),
                  pyvek.CreateGradientColorTable(None, 30)):
        values = table.AsNumPy()
        assert table.ncolors == 30 and values.min() >= 0 and values.max() <= 255
        assert len({tuple(c) for c in values}) > 1


class FColorMatrix(ctypes.Structure):
    _fields_ = [("color", ctypes.c_void_p), ("ncolors", ctypes.c_int)]


def test_float_color_matrix_is_a_bare_pointer():
    m = pyvek.CreateFColorMatrix(4)
    assert "vekFColorMatrix *" in repr(m)
    record = FColorMatrix.from_address(int(m))
    assert record.ncolors == 4
    assert list((ctypes.c_float * 12).from_address(record.color)) == [0.0] * 12


def test_grey_image_coloured_through_a_table():
    table = pyvek.ViridisColorTable(8)
    img = pyvek.CreateImageFromNumPy(np.array([[0, 100, 255]], np.int32), False)
    coloured = pyvek.GrayImageToColorImage(img, table)
    assert pyvek.IsColorImage(coloured)
    colours = table.AsNumPy()
    # Maximum 255: N = 255, so v takes colour trunc(v / 255 * 7): 0, 2 and 7.
    np.testing.assert_array_equal(coloured.AsNumPy().reshape(-1, 3), colours[[0, 2, 7]])
