"""Morphology, reconstructions, water-gray transforms and regional extrema through the module, and
against scipy.ndimage and scikit-image."""
import ctypes

import numpy as np
import pytest
from scipy import ndimage
from skimage.morphology import local_maxima, local_minima, reconstruction
from skimage.segmentation import watershed

import pyvek
from conftest import run_python
from module_arrays import elements as set_elems
from test_forest import minimax_values

CROSS2 = ndimage.generate_binary_structure(2, 1)
CROSS3 = ndimage.generate_binary_structure(3, 1)
INT_MIN, INT_MAX = np.iinfo(np.int32).min, np.iinfo(np.int32).max


def values_view(img):
    """The image's values as a writable NumPy view, shaped (z, y, x), or (y, x) when planar."""
    flat = np.frombuffer((ctypes.c_int * img.n).from_address(int(img.val)), dtype=np.int32)
    return flat.reshape(img.ysize, img.xsize) if img.zsize == 1 else flat.reshape(img.zsize, img.ysize, img.xsize)


def module_image(values):
    values = np.asarray(values)
    zs, ys, xs = (1,) + values.shape if values.ndim == 2 else values.shape
    img = pyvek.CreateImage(xs, ys, zs)
    values_view(img)[...] = values
    return img


def values_of(img):
    return values_view(img).copy()


def disc(r):
    """The footprint of vekCircular(r): dx^2 + dy^2 <= (int)(r^2 + 0.5)."""
    k = int(r)
    y, x = np.mgrid[-k : k + 1, -k : k + 1]
    return x * x + y * y <= int(r * r + 0.5)


def ball(r):
    k = int(r)
    z, y, x = np.mgrid[-k : k + 1, -k : k + 1, -k : k + 1]
    return x * x + y * y + z * z <= int(r * r + 0.5)


def smooth_image(shape, levels, seed):
    rng = np.random.default_rng(seed)
    field = ndimage.gaussian_filter(rng.random(shape), 2)
    field = (field - field.min()) / (field.max() - field.min())
    return np.round(levels * field).astype(np.int32)


def test_every_entry_runs_through_the_module():
    img = module_image(np.array([[5, 5, 5, 5, 5], [5, 1, 5, 2, 5], [5, 5, 5, 5, 5]]))
    bin_img = module_image(np.array([[0, 0, 0, 0, 0], [0, 1, 1, 1, 0], [0, 0, 0, 0, 0]]))
    A = pyvek.Circular(1.0)
    for name in ["Dilate", "Erode", "Close", "Open", "AsfOC", "AsfCO", "CloseRec", "OpenRec", "AsfOCRec", "AsfCORec"]:
        assert values_of(getattr(pyvek, name)(img, A, None)).shape == (3, 5), name
    assert values_of(pyvek.MorphGrad(img, A)).max() == 4
    for name in ["CloseBin", "OpenBin", "AsfOCBin", "AsfCOBin", "CloseRecBin", "OpenRecBin", "ErodeLabelImage"]:
        assert values_of(getattr(pyvek, name)(bin_img, 1.0)).shape == (3, 5), name
    dilated, border = pyvek.DilateBin(bin_img, None, 1.0)
    assert values_of(dilated).sum() == 11 and border is not None
    eroded, border2 = pyvek.ErodeBin(dilated, border, 1.0)
    # The image's edge is no background: only the corners erode the cross.
    assert values_of(eroded).sum() == 5 and len(set_elems(border2)) > 0
    assert values_of(pyvek.SuperiorRec(img, img, None)).tolist() == values_of(img).tolist()
    assert values_of(pyvek.InferiorRec(img, img, None)).tolist() == values_of(img).tolist()
    assert values_of(pyvek.HClose(img, 10, None)).tolist() == [[11] * 5] * 3
    assert values_of(pyvek.HOpen(img, 0, None)).min() == 0
    assert values_of(pyvek.CloseBasins(img, None, None))[1].tolist() == [5, 5, 5, 5, 5]
    assert values_of(pyvek.OpenDomes(img, None, None)).tolist() == values_of(img).tolist()
    assert values_of(pyvek.Leveling(img, img)).tolist() == values_of(img).tolist()
    assert values_of(pyvek.HBasins(img, 3))[1].tolist() == [0, 3, 0, 3, 0]
    assert values_of(pyvek.HDomes(img, 3)).max() == 3
    assert np.count_nonzero(values_of(pyvek.RegionalMinima(img))) == 2
    assert np.count_nonzero(values_of(pyvek.RegionalMaxima(img))) == 1
    assert np.count_nonzero(values_of(pyvek.RegionalMinimaInRegion(img, bin_img))) == 2
    assert np.count_nonzero(values_of(pyvek.RegionalMaximaInRegion(img, bin_img))) == 1
    basins, marker = pyvek.CopyImage(img), pyvek.CopyImage(img)
    assert values_of(pyvek.WaterGray(basins, marker, A)).max() == 2
    domes, marker = pyvek.CopyImage(img), pyvek.CopyImage(img)
    assert values_of(pyvek.DualWaterGray(domes, marker, A)).max() == 1
    fst = pyvek.CreateImageForest(img, A)
    pyvek.WaterGrayForest(fst, img)
    assert values_of(fst.label).max() == 2
    pyvek.ResetImageForest(fst)
    assert values_of(fst.label).max() == 0


@pytest.mark.parametrize("shape,radius", [((512, 480), 5.0), ((40, 48, 44), 3.0)])
def test_flat_filters_equal_scipy_grey_morphology(shape, radius):
    values = np.random.default_rng(1).integers(-1000, 1000, shape, dtype=np.int32)
    img = module_image(values)
    planar = len(shape) == 2
    A = pyvek.Circular(radius) if planar else pyvek.Spheric(radius)
    footprint = disc(radius) if planar else ball(radius)
    # Neighbours outside the image take no part: the padding never wins.
    dil = ndimage.grey_dilation(values, footprint=footprint, mode="constant", cval=INT_MIN)
    ero = ndimage.grey_erosion(values, footprint=footprint, mode="constant", cval=INT_MAX)
    np.testing.assert_array_equal(values_of(pyvek.Dilate(img, A, None)), dil)
    np.testing.assert_array_equal(values_of(pyvek.Erode(img, A, None)), ero)
    np.testing.assert_array_equal(values_of(pyvek.MorphGrad(img, A)), dil - ero)


@pytest.mark.parametrize("radius", [1.5, 4.0, 7.3])
def test_binary_dilation_marks_the_euclidean_disc(radius):
    rng = np.random.default_rng(int(radius * 10))
    bin_values = (ndimage.gaussian_filter(rng.random((300, 280)), 4) > 0.53).astype(np.int32)
    dilated, border = pyvek.DilateBin(module_image(bin_values), None, radius)
    ours = values_of(dilated) != 0
    expected = ndimage.distance_transform_edt(bin_values == 0) ** 2 <= radius * radius
    grown = np.count_nonzero(expected & (bin_values == 0))
    # The propagation over the 8-neighbourhood may miss its nearest border voxel now and then.
    assert np.count_nonzero(ours != expected) <= 0.002 * grown
    # The returned border lies just beyond the radius.
    beyond = np.unravel_index(set_elems(border), bin_values.shape)
    assert not ours[beyond].any()


@pytest.mark.parametrize("shape", [(256, 240), (30, 34, 32)])
def test_reconstructions_equal_skimage(shape):
    rng = np.random.default_rng(len(shape))
    values = smooth_image(shape, 200, len(shape))
    img = module_image(values)
    cross = CROSS2 if len(shape) == 2 else CROSS3
    above = values + rng.integers(0, 40, shape).astype(np.int32)
    below = values - rng.integers(0, 40, shape).astype(np.int32)
    np.testing.assert_array_equal(
        values_of(pyvek.SuperiorRec(img, module_image(above), None)),
        reconstruction(above, values, method="erosion", footprint=cross),
    )
    np.testing.assert_array_equal(
        values_of(pyvek.InferiorRec(img, module_image(below), None)),
        reconstruction(below, values, method="dilation", footprint=cross),
    )
    for H in (3, 17):
        np.testing.assert_array_equal(
            values_of(pyvek.HClose(img, H, None)), reconstruction(values + H, values, method="erosion", footprint=cross)
        )


@pytest.mark.parametrize("shape", [(300, 280), (40, 36, 38)])
def test_closing_of_basins_on_a_binary_image_fills_holes(shape):
    rng = np.random.default_rng(7)
    bin_values = (ndimage.gaussian_filter(rng.random(shape), 2) > 0.5).astype(np.int32)
    cross = CROSS2 if len(shape) == 2 else CROSS3
    ours = values_of(pyvek.CloseBasins(module_image(bin_values), None, None))
    np.testing.assert_array_equal(ours, ndimage.binary_fill_holes(bin_values, structure=cross).astype(np.int32))


def first_voxels(mask, cross):
    """The first raster voxel of each connected plateau of a boolean mask."""
    comp, n = ndimage.label(mask, structure=cross)
    flat = comp.reshape(-1)
    order = np.flatnonzero(flat)
    _, first = np.unique(flat[order], return_index=True)
    out = np.zeros(mask.size, dtype=np.int32)
    out[order[first]] = 255
    return out.reshape(mask.shape)


@pytest.mark.parametrize("shape,levels", [((200, 180), 12), ((200, 180), 2000), ((24, 26, 22), 6)])
def test_regional_extrema_mark_the_first_voxel_of_each_plateau(shape, levels):
    values = smooth_image(shape, levels, 3)
    img = module_image(values)
    cross = CROSS2 if len(shape) == 2 else CROSS3
    np.testing.assert_array_equal(values_of(pyvek.RegionalMinima(img)), first_voxels(local_minima(values, connectivity=1), cross))
    np.testing.assert_array_equal(values_of(pyvek.RegionalMaxima(img)), first_voxels(local_maxima(values, connectivity=1), cross))
    np.testing.assert_array_equal(values_of(img), values)


@pytest.mark.parametrize("size,levels,seed", [(128, 20, 1), (384, 6, 2), (512, 40, 3)])
def test_water_gray_agrees_with_skimage_from_the_regional_minima(size, levels, seed):
    basins = smooth_image((size, size), levels, seed)
    A = pyvek.Circular(1.0)
    # The transform overwrites both of its images: it gets copies.
    labels = values_of(pyvek.WaterGray(module_image(basins), module_image(basins), A))
    minima = local_minima(basins, connectivity=1)
    nminima = ndimage.label(minima, structure=CROSS2)[1]
    assert labels.max() == nminima
    # Each region's root is the first voxel of its minimum: the peer floods from those voxels.
    roots = first_voxels(minima, CROSS2) != 0
    markers = np.where(roots, labels, 0)
    theirs = watershed(basins, markers, connectivity=1).reshape(-1)
    mine = labels.reshape(-1)
    differ = np.flatnonzero(mine != theirs)
    assert len(differ) < 0.1 * size * size
    rng = np.random.default_rng(seed)
    sample = rng.choice(np.flatnonzero(markers.reshape(-1) == 0), 500, replace=False)
    voxels = np.concatenate([differ, sample])
    a, b = mine[voxels], theirs[voxels]
    keys = np.unique(np.concatenate([a, b]))
    values = minimax_values(basins, markers, keys, voxels)
    best = values[None]
    per_label = np.stack([values[k] for k in keys])
    column = np.arange(len(voxels))
    # Where the two disagree, both labels reach the voxel with the optimal max-arc value.
    np.testing.assert_array_equal(per_label[np.searchsorted(keys, a), column], best)
    np.testing.assert_array_equal(per_label[np.searchsorted(keys, b), column], best)


@pytest.mark.parametrize("call", ["DilateBin(img, None, {r})", "ErodeBin(img, None, {r})", "CloseBin(img, {r})",
                                  "OpenBin(img, {r})"])
@pytest.mark.parametrize("radius,refusal", [("float('nan')", "Radius nan is not a finite number"),
                                            ("float('inf')", "Radius inf is not a finite number"),
                                            ("-float('inf')", "Radius -inf is not a finite number"),
                                            ("-1.0", "Radius -1.000000 must not be negative")])
def test_binary_morphology_refuses_a_radius_that_is_not_a_finite_non_negative_number(call, radius, refusal):
    proc = run_python(f"""
import pyvek
img = pyvek.CreateImage(6, 6, 1)
pyvek.{call.format(r=radius)}
""", timeout=60)
    name = "vek" + call.split("(")[0]
    assert proc.returncode == 255 and f"Error in {name}: \n{refusal}\n" in proc.stderr, proc.stderr
