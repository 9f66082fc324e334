"""Images and NumPy arrays through the module: layouts, refills, voxel access and the constructors
from arrays, with their exact error texts."""
import ctypes

import numpy as np
import pytest
from PIL import Image as PilImage

import _pyvek
import pyvek
from conftest import assert_refcounts_kept, run_python

RNG = np.random.default_rng(7)


def grey(shape, low=0, high=1000):
    return RNG.integers(low, high, size=shape, dtype=np.int32)


def state(img):
    """Everything FromNumPy may change, for checking that a failed call changed nothing."""
    return (img.xsize, img.ysize, img.zsize, img.n, img.dx, img.dy, img.dz, pyvek.IsColorImage(img),
            img.alpha is None, img.AsNumPy().tobytes())


# ---- CreateImageFromNumPy ---------------------------------------------------------------------

@pytest.mark.parametrize("shape, is3D, sizes, colour", [
    ((5, 4), False, (4, 5, 1), False),
    ((5, 4), True, (4, 5, 1), False),
    ((5, 7, 3), False, (7, 5, 1), True),
    ((5, 6, 1), False, (6, 5, 1), False),
    ((5, 7, 3), True, (3, 7, 5), False),
    ((2, 5, 7, 3), True, (7, 5, 2), True),
    ((2, 5, 7, 1), True, (7, 5, 2), False),
])
def test_create_image_from_numpy_reads_the_shape(shape, is3D, sizes, colour):
    a = grey(shape, high=256)
    img = pyvek.CreateImageFromNumPy(a, is3D)
    assert isinstance(img, pyvek.Image) and img.this.own()
    assert (img.xsize, img.ysize, img.zsize) == sizes and pyvek.IsColorImage(img) == colour
    x, y, z = sizes
    flat = a.ravel()
    if colour:
        assert img.AsNumPy().tolist() == a.tolist()
    else:
        # Grey images take the first voxel count of values, in C order.
        assert [img[p] for p in range(img.n)] == flat[:x * y * z].tolist()


@pytest.mark.parametrize("shape, is3D", [
    ((5, 6, 4), False), ((10, 20, 30), False), ((5, 7, 2), False),
    ((2, 3, 4, 5), False), ((2, 3, 4, 5), True), ((2, 5, 7, 3), False), ((2, 5, 7, 2), True),
])
def test_create_image_from_numpy_refuses_other_channel_layouts(shape, is3D):
    # Read as raw values these would give a grey image of the wrong voxels (the first H*W values of
    # an RGBA array): refused as Image_FromNumPy refuses them, and nothing is made.
    kind = "3D" if is3D else "2D"
    with pytest.raises(RuntimeError, match=rf"^Input does not respect VEK standard for {kind} image$"):
        pyvek.CreateImageFromNumPy(grey(shape), is3D)


def test_create_image_from_numpy_errors():
    with pytest.raises(RuntimeError, match=r"^Image Numpy Array should have 2 or 3 or 4 dimensions. Found: 1$"):
        pyvek.CreateImageFromNumPy(np.zeros(4, np.int32), False)
    with pytest.raises(RuntimeError, match=r"^Image Numpy Array should have 2 or 3 or 4 dimensions. Found: 5$"):
        pyvek.CreateImageFromNumPy(np.zeros((1,) * 5, np.int32), False)
    with pytest.raises(RuntimeError, match=r"^Input numpy array is not contiguous$"):
        pyvek.CreateImageFromNumPy(np.zeros((4, 6), np.int32)[:, ::2], False)
    with pytest.raises(TypeError) as info:
        pyvek.CreateImageFromNumPy(np.zeros((4, 6)), False)
    assert str(info.value) == "Array of type 'int' required.  Array of type 'double' given"
    with pytest.raises(TypeError) as info:
        pyvek.CreateImageFromNumPy([[1, 2]], False)
    assert str(info.value) == "Array of type 'int' required.  A 'list' was given"
    with pytest.raises(TypeError) as info:
        pyvek.CreateImageFromNumPy(np.zeros((2, 2), np.int32), 0)
    assert str(info.value) == "in method 'CreateImageFromNumPy', argument 2 of type 'bool'"


def test_byte_swapped_and_misaligned_arrays_keep_their_values():
    a = grey((3, 4))
    swapped = a.astype(">i4")
    assert pyvek.CreateImageFromNumPy(swapped, False).AsNumPy().tolist() == a.tolist()
    raw = np.zeros(a.nbytes + 1, np.uint8)
    misaligned = np.frombuffer(raw.data, dtype=np.int32, count=a.size, offset=1).reshape(3, 4)
    misaligned[...] = a
    assert pyvek.CreateImageFromNumPy(misaligned, False).AsNumPy().tolist() == a.tolist()


# ---- AsNumPy and FromNumPy -------------------------------------------------------------------

def test_volume_layout_is_z_y_x():
    img = pyvek.CreateImage(4, 5, 6)
    values = RNG.integers(-50, 50, size=img.n)
    for p, v in enumerate(values):
        img[p] = (int(v),)
    a = img.AsNumPy()
    assert a.shape == (6, 5, 4) and a.dtype == np.int32 and a.flags.c_contiguous and a.flags.owndata
    for z, y, x in np.ndindex(6, 5, 4):
        assert a[z, y, x] == img[x + 4 * y + 20 * z]
    assert img.GetCoordIndex(3, 4, 5) == 3 + 16 + 100


@pytest.mark.parametrize("shape, is3D", [((5, 4), False), ((5, 4, 3), False), ((3, 5, 4), True),
                                         ((3, 5, 4, 3), True), ((0, 4), False)])
def test_refilling_an_image_from_its_own_array_changes_nothing(shape, is3D):
    img = pyvek.CreateImageFromNumPy(grey(shape, high=256), is3D)
    img.dx, img.dy, img.dz = 0.5, 2.0, 3.0
    before = state(img)
    copy = img.AsNumPy()
    assert not np.shares_memory(copy, img.AsNumPy())
    img.FromNumPy(copy, is3D)
    assert state(img) == before


def test_refill_of_another_size_takes_the_array_geometry():
    img = pyvek.CreateImageFromNumPy(grey((3, 4)), False)
    pyvek.SetImage(img, 0)
    img.dx = img.dy = 0.25
    b = grey((6, 2, 5))
    img.FromNumPy(b, True)
    assert (img.xsize, img.ysize, img.zsize, img.n) == (5, 2, 6, 60)
    assert (img.dx, img.dy, img.dz) == (1.0, 1.0, 1.0) and not pyvek.IsColorImage(img)
    assert img.AsNumPy().tolist() == b.tolist()
    assert img.GetCoordIndex(4, 1, 5) == 4 + 5 + 50
    # Same voxel count, another shape: only the values change.
    c = grey((10, 6))
    img.FromNumPy(c, False)
    assert (img.xsize, img.ysize, img.zsize) == (5, 2, 6)
    assert img.AsNumPy().ravel().tolist() == c.ravel().tolist()


def test_refill_of_colour_images():
    c = pyvek.CreateImageFromNumPy(grey((2, 3, 3), high=200), False)
    bigger = grey((4, 5, 3), high=200)
    c.FromNumPy(bigger, False)
    assert (c.xsize, c.ysize) == (5, 4) and c.AsNumPy().tolist() == bigger.tolist()
    # A grey array of the same size replaces the luminance only.
    lum = grey((4, 5), high=200)
    c.FromNumPy(lum, False)
    assert c.AsNumPy()[..., 0].tolist() == lum.tolist()
    assert c.AsNumPy()[..., 1:].tolist() == bigger[..., 1:].tolist()
    # A grey array of another size: the resized chroma planes hold the neutral chroma of the depth.
    lum = grey((6, 7), high=200)
    c.FromNumPy(lum, False)
    assert pyvek.IsColorImage(c) and c.n == 42
    assert (c.AsNumPy()[..., 1:] == 128).all()
    lum[0, 0] = 4000  # 12 bits
    c.FromNumPy(lum[:5], False)
    assert (c.AsNumPy()[..., 1:] == 2048).all()
    # A colour array on a grey image gives it chroma planes.
    g = pyvek.CreateImageFromNumPy(grey((2, 2)), False)
    col = grey((2, 2, 3), high=200)
    g.FromNumPy(col, False)
    assert pyvek.IsColorImage(g) and g.AsNumPy().tolist() == col.tolist()
    # Chroma kept to 16 bits.
    col[0, 0, 1] = 70000
    g.FromNumPy(col, False)
    assert g[0][1] == 70000 - 65536


def test_failed_refills_leave_the_image_as_it_was():
    img = pyvek.CreateImageFromNumPy(grey((3, 4, 3), high=200), False)
    before = state(img)
    cases = [
        (np.zeros((3, 4)), False, TypeError, "Array of type 'int' required.  Array of type 'double' given"),
        (np.zeros((3, 8), np.int32)[:, ::2], False, RuntimeError, "Input numpy array is not contiguous"),
        (np.zeros(4, np.int32), False, RuntimeError, "Input does not respect VEK standard for 2D image"),
        (np.zeros((3, 4, 2), np.int32), False, RuntimeError, "Input does not respect VEK standard for 2D image"),
        (np.zeros((3, 4), np.int32), True, RuntimeError, "Input does not respect VEK standard for 3D image"),
        (np.zeros((2, 3, 4, 4), np.int32), True, RuntimeError, "Input does not respect VEK standard for 3D image"),
    ]
    for array, is3D, exc, text in cases:
        with pytest.raises(exc) as info:
            img.FromNumPy(array, is3D)
        assert str(info.value) == text
        assert state(img) == before
    with pytest.raises(TypeError) as info:
        _pyvek.Image_FromNumPy(img)
    assert str(info.value) == "Image_FromNumPy expected at least 2 arguments, got 1"


@pytest.mark.parametrize("entry, doc", [
    ("Image_FromNumPy", "\nImage_FromNumPy(self, input, is3D=False)\n\nParameters\n----------\ninput: PyObject *\n"
                        "is3D: bool\n\n"),
    ("Image_AsNumPy", "Image_AsNumPy(self) -> PyObject *"),
    ("Image_GetVoxel", "\nImage_GetVoxel(self, p) -> Voxel\n\nParameters\n----------\np: int\n\n"),
    ("CreateImageFromNumPy", "\nCreateImageFromNumPy(input, is3D) -> Image\n\nParameters\n----------\n"
                             "input: PyObject *\nis3D: bool\n\n"),
    ("MImage_WriteAsNumPy", "\nMImage_WriteAsNumPy(self, filename)\n\nParameters\n----------\n"
                            "filename: char const *\n\n"),
])
def test_doc_texts_of_hand_written_entries(entry, doc):
    assert getattr(_pyvek, entry).__doc__ == doc


# ---- Voxel sizes -----------------------------------------------------------------------------

def test_voxel_sizes_in_numpy_axis_order():
    img = pyvek.CreateImage(3, 2, 1)
    img.dx, img.dy = 0.5, 0.25
    sizes = img.GetVoxelSizes()
    assert sizes.dtype == np.float32 and sizes.tolist() == [0.25, 0.5]
    img.SetVoxelSizes(np.array([2.0, 3.0], np.float32))
    assert (img.dx, img.dy, img.dz) == (3.0, 2.0, 0.0)
    vol = pyvek.CreateImage(3, 2, 4)
    vol.SetVoxelSizes(np.array([1.5, 2.5, 3.5], np.float32))
    assert (vol.dx, vol.dy, vol.dz) == (3.5, 2.5, 1.5) and vol.GetVoxelSizes().tolist() == [1.5, 2.5, 3.5]
    # A strided array is read element by element, not as if it were contiguous.
    vol.SetVoxelSizes(np.array([4, 0, 5, 0, 6, 0], np.float32)[::2])
    assert (vol.dz, vol.dy, vol.dx) == (4.0, 5.0, 6.0)


@pytest.mark.parametrize("sizes, text", [
    (np.array([1.0, 2.0]), "Numpy array of voxel sizes should be float32."),
    ([1.0, 2.0], "Numpy array of voxel sizes should be float32."),
    (np.ones((1, 2), np.float32), "Numpy array is not unidimensional."),
    (np.ones(4, np.float32), "Invalid numpy array of voxel sizes. Try an array with 2 or 3 dimensions."),
    (np.ones(3, np.float32), "Image is 2D but the array of voxel sizes does not have 2 elements"),
])
def test_voxel_size_errors_change_nothing(sizes, text):
    img = pyvek.CreateImage(3, 2, 1)
    with pytest.raises(RuntimeError) as info:
        img.SetVoxelSizes(sizes)
    assert str(info.value) == text and (img.dx, img.dy, img.dz) == (1.0, 1.0, 1.0)
    vol = pyvek.CreateImage(3, 2, 2)
    with pytest.raises(RuntimeError, match="^Image is 3D but the array of voxel sizes does not have 3 elements$"):
        vol.SetVoxelSizes(np.ones(2, np.float32))


# ---- Voxel access ------------------------------------------------------------------------------

def test_item_access_and_iteration():
    img = pyvek.CreateImageFromNumPy(np.array([[1, 2, 3]], np.int32), False)
    assert list(img) == [1, 2, 3] and img[2] == 3
    img[1] = (7,)
    img[2] = (8.9, 99)  # int() of the first item; extra items are ignored for grey images
    assert list(img) == [1, 7, 8]
    with pytest.raises(IndexError):
        img[3]
    with pytest.raises(IndexError):
        img[-1] = (0,)
    with pytest.raises(RuntimeError, match="grey image takes a tuple"):
        img[0] = 5
    col = pyvek.CreateImageFromNumPy(np.array([[[10, 20, 30], [40, 50, 60]]], np.int32), False)
    assert list(col) == [(10, 20, 30), (40, 50, 60)]
    col[1] = (1, 2, 3)
    assert col.AsNumPy().tolist() == [[[10, 20, 30], [1, 2, 3]]]
    with pytest.raises(RuntimeError, match="colour image takes a tuple of 3"):
        col[0] = (1,)
    assert col[0] == (10, 20, 30)
    A = pyvek.Circular(1.0)
    assert list(A) == [(0, 0, 0), (-1, 0, 0), (1, 0, 0), (0, -1, 0), (0, 1, 0)] and A[4] == (0, 1, 0)
    with pytest.raises(IndexError):
        A[5]


def test_voxel_indices_and_coordinates():
    img = pyvek.CreateImageFromNumPy(np.arange(24, dtype=np.int32).reshape(2, 3, 4), True)
    v = pyvek.Voxel()
    v.x, v.y, v.z = 3, 2, 1
    assert img.GetVoxelIndex(v) == 23 == img.GetCoordIndex(3, 2, 1)
    assert img.ImgVal(3, 2, 1) == 23 and img.ImgVoxelVal(v) == 23
    u = img.GetVoxel(17)
    assert isinstance(u, pyvek.Voxel) and u.this.own() and (u.x, u.y, u.z, u.t) == (1, 1, 1, 0)
    outside = pyvek.Voxel()
    outside.x = 4
    for call in (lambda: img.GetVoxelIndex(outside), lambda: img.GetCoordIndex(0, 3, 0),
                 lambda: img.ImgVal(0, 0, 2), lambda: img.ImgVoxelVal(outside), lambda: img.ImgVal(-1, 0, 0)):
        with pytest.raises(RuntimeError, match=r"^Voxel \(-?\d+, \d+, \d+\) is outside the image domain"):
            call()
    with pytest.raises(RuntimeError, match=r"^Voxel index 24 out of range \[0, 24\)$"):
        img.GetVoxel(24)
    with pytest.raises(ValueError) as info:
        img.ImgVoxelVal(None)
    assert str(info.value) == "invalid null reference in method 'Image_ImgVoxelVal', argument 2 of type 'vekVoxel'"
    with pytest.raises(ValueError, match="^invalid null reference in method 'Image_GetVoxelIndex', argument 2"):
        img.GetVoxelIndex(None)
    with pytest.raises(ValueError, match="^invalid null reference in method 'Image_AsNumPy', argument 1 of type"):
        _pyvek.Image_AsNumPy(None)


def test_set_list_value_and_sum():
    img = pyvek.CreateImage(4, 1, 1)
    img.SetList([0, 2, 2], 5)
    assert list(img) == [5, 0, 5, 0]
    for bad in ([0, 4], [1, -1], [0, 1.0], (0, 1)):
        with pytest.raises(RuntimeError, match="^Image_SetList: "):
            img.SetList(bad, 9)
        assert list(img) == [5, 0, 5, 0]
    img.SetValue(2**31 - 1)
    assert img.Sum() == 4 * (2**31 - 1)


# ---- Plots and files ---------------------------------------------------------------------------

def test_to_plot():
    img = pyvek.CreateImageFromNumPy(np.array([[0, 2, 4]], np.int32), False)
    plot = img.ToPlot()
    assert plot.shape == (1, 3, 3) and plot.dtype == np.float32
    assert plot[0, :, 0].tolist() == [0.0, 0.5, 1.0] and (plot[..., 0] == plot[..., 2]).all()
    assert np.isnan(pyvek.CreateImage(2, 2, 1).ToPlot()).all()  # 0 / 0
    # Studio-swing black and white at 8 bits.
    col = pyvek.CreateImageFromNumPy(np.array([[[16, 128, 128], [235, 128, 128]]], np.int32), False)
    assert col.ToPlot().tolist() == [[[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]]
    with pytest.raises(RuntimeError, match="ToPlot takes a 2D image"):
        pyvek.CreateImage(2, 2, 2).ToPlot()


def test_write_gives_a_file_of_the_image(tmp_path):
    a = grey((4, 6), high=256)
    pyvek.CreateImageFromNumPy(a, False).Write(str(tmp_path / "g%d.png"))
    with PilImage.open(tmp_path / "g%d.png") as pil:
        assert np.array(pil).tolist() == a.tolist()
    f = pyvek.FImage()
    f.FromNumPy(np.array([[0.0, 0.5, 1.0]], np.float32))
    f.Write(str(tmp_path / "f.pgm"))
    with PilImage.open(tmp_path / "f.pgm") as pil:
        assert np.array(pil).tolist() == [[0, 127, 255]]


# ---- Float images ------------------------------------------------------------------------------

def test_float_image_round_trips_and_arithmetic():
    f = pyvek.FImage()
    vol = RNG.standard_normal((3, 4, 5)).astype(np.float32)
    f.FromNumPy(vol)
    assert (f.xsize, f.ysize, f.zsize, f.n) == (5, 4, 3, 60) and f.AsNumPy().tolist() == vol.tolist()
    f.dx = 0.5
    same = RNG.standard_normal((12, 5)).astype(np.float32)
    f.FromNumPy(same)  # same count: values only
    assert (f.xsize, f.ysize, f.zsize, f.dx) == (5, 4, 3, 0.5) and f.AsNumPy().ravel().tolist() == same.ravel().tolist()
    flat = RNG.standard_normal((4, 5)).astype(np.float32)
    f.FromNumPy(flat)
    f.FromNumPy(flat[:2])
    assert (f.xsize, f.ysize, f.zsize, f.dx) == (5, 2, 1, 1.0) and f.AsNumPy().tolist() == flat[:2].tolist()
    expected = flat[:2].copy()
    for op, fn in [("Add", np.add), ("Sub", np.subtract), ("Mult", np.multiply), ("Div", np.divide)]:
        getattr(f, op)(1.5)
        expected = fn(expected, np.float32(1.5))
        assert f.AsNumPy().tobytes() == expected.tobytes()
    f.Div(0.0)
    assert np.isinf(f.AsNumPy()).any() or np.isnan(f.AsNumPy()).any()
    f[0] = 2
    f[1] = np.float64(0.25)
    assert f[0] == 2.0 and f[1] == 0.25 and list(f)[:2] == [2.0, 0.25]
    with pytest.raises(IndexError):
        f[10]
    v = f.GetVoxel(7)
    assert (v.x, v.y, v.z) == (2, 1, 0) and f.GetVoxelIndex(v) == 7
    with pytest.raises(RuntimeError):
        f.GetVoxel(10)


def test_float_image_masks_and_lists():
    f = pyvek.FImage()
    f.FromNumPy(np.zeros((2, 3), np.float32))
    mask = pyvek.CreateImageFromNumPy(np.array([[1, 0, 0], [0, 0, 2]], np.int32), False)
    f.SetMask(mask, 4.0)
    assert f.AsNumPy().tolist() == [[4, 0, 0], [0, 0, 4]]
    f.SetInfinityNeg(mask)
    assert f[0] == -3.4028234663852886e38 and f[1] == 0.0
    f.SetInfinity(None)
    assert (f.AsNumPy() == np.float32(3.4028234663852886e38)).all()
    f.SetList([1, 1, 4], -1.0)
    assert f.AsNumPy().ravel().tolist().count(-1.0) == 2
    before = f.AsNumPy()
    other = pyvek.CreateImage(3, 2, 2)
    for call in (lambda: f.SetMask(other, 0.0), lambda: f.SetInfinity(other), lambda: f.SetInfinityNeg(other)):
        with pytest.raises(RuntimeError, match="^Float image and mask have different domains$"):
            call()
    with pytest.raises(RuntimeError, match="^FImage_SetList: "):
        f.SetList([0, 6], 0.0)
    assert f.AsNumPy().tolist() == before.tolist()
    with pytest.raises(ValueError, match="^invalid null reference in method 'FImage_SetMask', argument 2"):
        f.SetMask(None, 1.0)


def test_float_image_errors_and_plot():
    f = pyvek.FImage()
    f.FromNumPy(np.array([[1.0, 4.0]], np.float32))
    for array, exc, text in [
        (np.zeros(3, np.float32), RuntimeError, "Input does not respect VEK standard for float image"),
        (np.zeros((2, 2, 2, 2), np.float32), RuntimeError, "Input does not respect VEK standard for float image"),
        (np.zeros((2, 4), np.float32)[:, ::2], RuntimeError, "Input numpy array is not contiguous"),
        ([1.0], TypeError, "Array of type 'float' required.  A 'list' was given"),
        (np.zeros((2, 2)), TypeError, "Array of type 'float' required.  Array of type 'double' given"),
    ]:
        with pytest.raises(exc) as info:
            f.FromNumPy(array)
        assert str(info.value) == text and f.AsNumPy().tolist() == [[1.0, 4.0]]
    plot = f.ToPlot()
    assert plot.shape == (1, 2, 3) and plot[0, :, 1].tolist() == [0.25, 1.0]


# ---- Constructors from arrays ----------------------------------------------------------------

def test_label_image_from_channels():
    a = np.full((3, 2, 2), -2.0)
    a[0, 0, 0], a[1, 0, 0] = 5.0, 5.0  # tie: the earlier channel
    a[1, 0, 1], a[2, 0, 1] = np.nan, 0.5  # NaN never wins
    a[2, 1, 0] = -1.0  # not above -1
    labels = pyvek.NDArrayToLabelImage(a)
    assert (labels.xsize, labels.ysize, labels.zsize) == (2, 2, 1)
    assert labels.AsNumPy().tolist() == [[0, 2], [-1, -1]]
    # Any array-like converts; strided float64 too.
    ref = RNG.random((4, 3, 5))
    assert pyvek.NDArrayToLabelImage(ref.tolist()).AsNumPy().tolist() == np.argmax(ref, axis=0).tolist()
    with pytest.raises(RuntimeError, match=r"^Image Numpy Array must have 3 dimensions, 2 found.$"):
        pyvek.NDArrayToLabelImage(np.zeros((2, 2)))
    assert pyvek.NDArrayToLabelImage(np.zeros((0, 2, 3))).AsNumPy().tolist() == [[-1] * 3] * 2


def test_images_from_index_and_mapping_arrays():
    img = pyvek.ImageFromNumPyLabelIndex([5, 0, 5], np.array([1, 2, 2**32 + 3]), 3, 2, 1, False)
    assert img.AsNumPy().tolist() == [[2, 0, 0], [0, 0, 3]]
    whole = pyvek.ImageFromNumPyLabelIndex(np.arange(4), np.arange(4) * 10, 2, 2, 1, True)
    assert whole.AsNumPy().tolist() == [[0, 10], [20, 30]]
    for args, text in [
        ((np.arange(4)[::2], [1, 2], 3, 2, 1, False), "Inputs must be contiguous array"),
        ((np.zeros((2, 1)), [1, 2], 3, 2, 1, False), "Inputs must be one dimensional arrays"),
        (([0, 1], [1, 2], 3, 2, 1, True), "Array size must be equal to image frame"),
        (([0, 1], [1], 3, 2, 1, False), "Inputs must have the same length"),
    ]:
        with pytest.raises(RuntimeError) as info:
            pyvek.ImageFromNumPyLabelIndex(*args)
        assert str(info.value) == text
    with pytest.raises(RuntimeError, match="outside the image"):
        pyvek.ImageFromNumPyLabelIndex([6], [1], 3, 2, 1, False)
    comps = pyvek.CreateImageFromNumPy(np.array([[1, 2], [2, 3]], np.int32), False)
    out = pyvek.ImageFromNumPyMapping(comps, [2, 0, 1], [7, 8, 9])
    assert out.AsNumPy().tolist() == [[9, 7], [7, 8]]
    with pytest.raises(RuntimeError, match="^Component label 3 of voxel 3 is outside"):
        pyvek.ImageFromNumPyMapping(comps, [2, 0], [7, 8, 9])
    with pytest.raises(RuntimeError, match="^Reference 5 of component 1 is outside"):
        pyvek.ImageFromNumPyMapping(comps, [5, 0, 1], [7, 8, 9])
    with pytest.raises(RuntimeError, match="^Inputs must be one dimensional arrays$"):
        pyvek.ImageFromNumPyMapping(comps, [[1]], [7])


# ---- Multiband images --------------------------------------------------------------------------

def test_multiband_images_cross_with_four_axes(tmp_path):
    flat = RNG.standard_normal((4, 5, 3)).astype(np.float32)
    img = pyvek.CreateMImageFromNumPy(flat)
    assert isinstance(img, pyvek.MImage) and (img.xsize, img.ysize, img.zsize, img.m) == (5, 4, 1, 3)
    a = img.AsNumPy()
    assert a.shape == (1, 4, 5, 3) and a.dtype == np.float32 and a[0].tolist() == flat.tolist()
    again = pyvek.CreateMImageFromNumPy(a)
    assert (again.xsize, again.ysize, again.zsize, again.m) == (5, 4, 1, 3) and again.AsNumPy().tolist() == a.tolist()
    # The bridge and the library's own NumPy writer agree on the layout.
    img.WriteAsNumPy(str(tmp_path / "m%s.npy"))
    assert np.load(tmp_path / "m%s.npy").tolist() == flat.tolist()
    vol = RNG.standard_normal((2, 3, 4, 2))
    v = pyvek.CreateMImageFromNumPy(vol.tolist())  # any array-like, converted to float32
    assert (v.xsize, v.ysize, v.zsize, v.m, v.n) == (4, 3, 2, 2, 24)
    assert v.AsNumPy().tolist() == vol.astype(np.float32).tolist()
    with pytest.raises(RuntimeError, match=r"^Image Numpy Array must have 3 or 4 dimensions, 2 found.$"):
        pyvek.CreateMImageFromNumPy(np.zeros((3, 3), np.float32))
    with pytest.raises(RuntimeError, match="^Input numpy array is not contiguous$"):
        pyvek.CreateMImageFromNumPy(np.zeros((2, 3, 4), np.float32)[:, :, ::2])
    with pytest.raises(UnicodeEncodeError):
        img.WriteAsNumPy(str(tmp_path / "\u00e9.npy"))
    with pytest.raises(TypeError, match="^in method 'MImage_WriteAsNumPy', argument 2 of type 'char const \\*'$"):
        img.WriteAsNumPy(None)


def test_multiband_bands_as_images():
    bands = np.stack([np.arange(6, dtype=np.float32).reshape(2, 3), np.full((2, 3), 2.0, np.float32)], axis=-1)
    img = pyvek.CreateMImageFromNumPy(bands)
    band = img[0]
    assert isinstance(band, pyvek.Image) and band.this.own()
    assert band.AsNumPy().tolist() == [[0, 51, 102], [153, 204, 255]]
    assert len(list(img)) == 2
    img[1] = pyvek.CreateImageFromNumPy(np.array([[7, 8, 9], [1, 2, 3]], np.int32), False)
    assert img.AsNumPy()[0, ..., 1].tolist() == [[7, 8, 9], [1, 2, 3]]
    before = img.AsNumPy().tolist()
    with pytest.raises(RuntimeError, match="^Index out of MImage bands$"):
        img[2] = pyvek.CreateImage(3, 2, 1)
    with pytest.raises(RuntimeError, match="does not fit the multiband image"):
        img[0] = pyvek.CreateImage(4, 2, 1)
    assert img.AsNumPy().tolist() == before
    done = run_python("import numpy as np, pyvek; pyvek.CreateMImageFromNumPy(np.zeros((2, 2, 2), np.float32))[2]")
    assert done.returncode == 255 and "Invalid band" in done.stderr


def test_multiband_image_arrays(tmp_path):
    first, second = RNG.standard_normal((2, 3, 2)), RNG.standard_normal((3, 2, 4))
    for name, array in (("a.mig", first), ("b.mig", second)):
        pyvek.WriteMImage(pyvek.CreateMImageFromNumPy(array), str(tmp_path / name))
    files = pyvek.LoadFileSetFromDirBySuffix(str(tmp_path), ".mig", 1)
    batch = pyvek.ReadMImageBatch(files, 0, 1)
    got = sorted(img.AsNumPy().shape for img in batch)
    assert got == [(1, 2, 3, 2), (1, 3, 2, 4)]
    copy = batch[0]
    slot0 = ctypes.cast(int(batch.val), ctypes.POINTER(ctypes.c_void_p))[0]
    assert isinstance(copy, pyvek.MImage) and copy.this.own() and int(copy.this) != slot0
    for index in (-1, 2):
        with pytest.raises(RuntimeError, match=r"^Index out of bonds\.$"):
            batch[index]


# ---- References ------------------------------------------------------------------------------

def test_input_arrays_keep_their_reference_counts():
    good = grey((4, 5))
    bad = np.zeros((4, 5))
    strided = grey((4, 10))[:, ::2]
    img = pyvek.CreateImage(5, 4, 1)
    f = pyvek.FImage()
    fgood = np.zeros((4, 5), np.float32)
    calls = [
        (good, lambda: img.FromNumPy(good), None),
        (good, lambda: pyvek.CreateImageFromNumPy(good, False), None),
        (fgood, lambda: f.FromNumPy(fgood), None),
        (bad, lambda: img.FromNumPy(bad), TypeError),
        (strided, lambda: img.FromNumPy(strided), RuntimeError),
        (bad, lambda: pyvek.NDArrayToLabelImage(bad), RuntimeError),
        (bad, lambda: pyvek.PathValue(bad, bad, 1.0), TypeError),
    ]
    for array, call, exc in calls:
        assert_refcounts_kept(call, exc, [array])
