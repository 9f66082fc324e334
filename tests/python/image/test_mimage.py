"""Multiband images through the module, against numpy, scipy and scikit-image on the same data."""
import ctypes

import numpy as np
import pytest
from scipy import ndimage
from skimage import color

import pyvek
from conftest import run_python


def view(pointer, ctype, count):
    """A numpy view of `count` elements at the address a record member points to."""
    return np.ctypeslib.as_array(ctypes.cast(int(pointer), ctypes.POINTER(ctype)), (count,))


def mvalues(mimg):
    """The values of a multiband image, shaped (zsize, ysize, xsize, m)."""
    rows = ctypes.cast(int(mimg.val), ctypes.POINTER(ctypes.POINTER(ctypes.c_float)))
    flat = np.ctypeslib.as_array(rows[0], (mimg.n * mimg.m,)).copy()
    return flat.reshape(mimg.zsize, mimg.ysize, mimg.xsize, mimg.m)


def image_of(array):
    """An integer image holding a 2-D array (rows are y)."""
    h, w = array.shape
    img = pyvek.CreateImage(w, h, 1)
    view(img.val, ctypes.c_int, w * h)[:] = array.ravel()
    return img


def ivalues(img):
    return view(img.val, ctypes.c_int, img.n).reshape(img.zsize, img.ysize, img.xsize).copy()


def mimage_of(array, tmp_path):
    path = tmp_path / "in.npy"
    np.save(path, array)
    return pyvek.ReadMImageFromNumPy(str(path))


@pytest.mark.parametrize("shape", [(5, 7, 3), (2, 5, 7, 4)])
@pytest.mark.parametrize("dtype", [np.float32, np.int32])
def test_numpy_arrays_keep_their_layout(tmp_path, shape, dtype):
    rng = np.random.default_rng(1)
    array = rng.integers(-1000, 1000, shape).astype(dtype)
    img = mimage_of(array, tmp_path)
    sizes = (img.xsize, img.ysize, img.zsize, img.m)
    assert sizes == (shape[-2], shape[-3], shape[0] if len(shape) == 4 else 1, shape[-1])
    assert pyvek.Is3DMImage(img) == (len(shape) == 4)
    np.testing.assert_array_equal(mvalues(img).reshape(shape), array.astype(np.float32))
    out = tmp_path / "out.npy"
    pyvek.WriteMImageAsNumPy(img, str(out))
    back = np.load(out)
    assert back.dtype == np.float32 and back.shape == shape
    np.testing.assert_array_equal(back, array.astype(np.float32))
    # An array stored in Fortran order reads into the same voxel layout.
    fortran = tmp_path / "f.npy"
    np.save(fortran, np.asfortranarray(array))
    np.testing.assert_array_equal(mvalues(pyvek.ReadMImageFromNumPy(str(fortran))).reshape(shape), array)


def test_mig_files_hold_the_values_voxel_major(tmp_path):
    array = np.arange(2 * 3 * 4 * 5, dtype=np.float32).reshape(2, 3, 4, 5) / 7
    img = mimage_of(array, tmp_path)
    img.dx, img.dz = 0.5, 2.25
    path = tmp_path / "a.mimg"
    pyvek.WriteMImage(img, str(path))
    raw = path.read_bytes()
    head = raw[: len(raw) - array.size * 4].decode().split("\n")
    assert head[:3] == ["MIG", "4 3 2 5", "0.500000 1.000000 2.250000"]
    np.testing.assert_array_equal(np.frombuffer(raw[-array.size * 4:], "<f4").reshape(array.shape), array)
    back = pyvek.ReadMImage(str(path))
    np.testing.assert_array_equal(mvalues(back), array)
    assert (back.dx, back.dy, back.dz) == (0.5, 1.0, 2.25)
    with pytest.raises(UnicodeEncodeError):
        pyvek.ReadMImage(str(tmp_path / "é.mimg"))


def test_record_geometry():
    img = pyvek.CreateMImage(4, 3, 2, 5)
    assert (img.n, img.m, img.xsize, img.ysize, img.zsize) == (24, 5, 4, 3, 2)
    v = pyvek.MGetVoxelCoord(img, 23)
    assert (v.x, v.y, v.z) == (3, 2, 1)
    assert pyvek.MValidVoxel(img, v) and pyvek.MGetVoxelIndex_pyvek(img, v) == 23
    v.x = 4
    assert not pyvek.MValidVoxel(img, v)


# Calls that read a multiband image's bands, some through its rows (val), some through its matrix (data).
READS = {
    "MImageToImage": lambda M: pyvek.MImageToImage(M, 255, 1).AsNumPy(),
    "__getitem__": lambda M: M[2].AsNumPy(),
    "MImageCentralize": lambda M: pyvek.MImageCentralize(M).AsNumPy(),
    "Set.AsNumPy": lambda M: pyvek.CreateSetFromList([0, 5, 11]).AsNumPy(M),
    "MImageGradient": lambda M: pyvek.MImageGradient(M, pyvek.Circular(1.5), 255).AsNumPy(),
    "AsNumPy": lambda M: M.AsNumPy(),
    "MGaussianFilter": lambda M: pyvek.MGaussianFilter(M, 1.5, 1.0).AsNumPy(),
}


def matrix(values):
    D = pyvek.Matrix()
    D.FromNumPy(np.ascontiguousarray(values, np.float32))
    return D


@pytest.mark.parametrize("read", READS)
def test_an_assigned_value_matrix_is_what_every_call_reads(read):
    before = np.arange(36, dtype=np.float32).reshape(3, 4, 3)
    after = (before * 7) % 5 + np.arange(3, dtype=np.float32)
    M = pyvek.CreateMImageFromNumPy(before)
    old = M.data
    M.data = matrix(after.reshape(12, 3))
    np.testing.assert_array_equal(READS[read](M), READS[read](pyvek.CreateMImageFromNumPy(after)))
    # The former matrix is left to the process: a view read before still reads its values.
    np.testing.assert_array_equal(old.AsNumPy(), before.reshape(12, 3))


@pytest.mark.parametrize("shape", [(12, 2), (11, 3), (3, 12), (36, 1)])
def test_a_value_matrix_of_another_shape_is_refused(shape):
    before = np.arange(36, dtype=np.float32).reshape(3, 4, 3)
    M = pyvek.CreateMImageFromNumPy(before)
    D = matrix(np.ones(shape))
    with pytest.raises(ValueError) as info:
        M.data = D
    assert str(info.value) == ("in method 'MImage_data_set', member 'data' must hold a row of m = 3 bands for each "
                               f"of the n = 12 voxels, and the value has {shape[0]} rows of {shape[1]}")
    assert D.this.own()
    np.testing.assert_array_equal(pyvek.MImageToImage(M, 33, 0).AsNumPy(), before[..., 0].astype(np.int32))
    np.testing.assert_array_equal(M.AsNumPy()[0], before)


def test_batches_and_their_errors(tmp_path):
    a = pyvek.CreateMImageFromNumPy(np.arange(12, dtype=np.float32).reshape(2, 3, 2))
    pyvek.WriteMImage(a, str(tmp_path / "1_0001.mimg"))
    fs = pyvek.LoadFileSetFromDirBySuffix(str(tmp_path), ".mimg", 1)
    batch = pyvek.ReadMImageBatch(fs, 0, 0)
    assert batch.n == 1 and np.array_equal(mvalues(batch[0]), mvalues(a))
    # An empty range writes nothing; an empty batch, a missing record or a range beyond the set
    # is refused.
    (tmp_path / "out").mkdir()
    assert pyvek.WriteMImageBatch(batch, fs, 1, 0, str(tmp_path / "out")) is None
    assert not any((tmp_path / "out").iterdir())
    code = f"import pyvek; fs = pyvek.LoadFileSetFromDirBySuffix({str(tmp_path)!r}, '.mimg', 1); "
    for call, text in [
        ("pyvek.ReadMImageBatch(fs, 1, 0)",
         "Error in vekCreateMImageArray: \nThe number of mimages in the array must be >= 0 (n=0)"),
        ("pyvek.ReadMImageBatch(None, 0, 0)", "Error in vekReadMImageBatch: \nFile Set is NULL"),
        ("pyvek.ReadMImageBatch(fs, 0, 1)",
         "Error in vekReadMImageBatch: \nInvalid file range [0, 1] for a set of 1 files"),
        ("pyvek.WriteMImageBatch(None, fs, 0, 0, 'out')", "Error in vekWriteMImageBatch: \nBatch is NULL"),
    ]:
        proc = run_python(code + call)
        assert proc.returncode == 255 and text in proc.stderr, (call, proc.stderr)


def test_colour_spaces_against_scikit_image():
    rng = np.random.default_rng(7)
    h, w = 16, 20
    ycbcr = np.stack([rng.integers(16, 236, (h, w)), rng.integers(16, 241, (h, w)), rng.integers(16, 241, (h, w))], -1)
    img = image_of(ycbcr[..., 0])
    pyvek.SetCbCr(img, 0)
    view(img.Cb, ctypes.c_ushort, h * w)[:] = ycbcr[..., 1].ravel()
    view(img.Cr, ctypes.c_ushort, h * w)[:] = ycbcr[..., 2].ravel()
    rgb = mvalues(pyvek.ImageToMImage(img, pyvek.RGB_CSPACE))[0]
    lab = mvalues(pyvek.ImageToMImage(img, pyvek.LABNorm_CSPACE))[0]
    ref = color.rgb2lab(rgb.astype(float) / 255.0, illuminant="D65")
    np.testing.assert_allclose(lab, ref, atol=0.05)
    # The studio-swing YCbCr of BT.601 against scikit-image's inverse of it (RGB truncated here).
    ref_rgb = color.ycbcr2rgb(ycbcr.astype(float)) * 255.0
    assert np.abs(rgb - np.clip(ref_rgb, 0, 255)).max() <= 1.5
    gray = pyvek.ImageToMImage(img, pyvek.GRAY_CSPACE)
    assert gray.m == 1
    np.testing.assert_array_equal(mvalues(gray)[0, ..., 0], ycbcr[..., 0])
    band = pyvek.MImageToImage(pyvek.ImageToMImage(img, pyvek.YCbCr_CSPACE), 255, 2)
    np.testing.assert_array_equal(ivalues(band)[0], ((ycbcr[..., 2] - ycbcr[..., 2].min()) * 255
                                                    // (ycbcr[..., 2].max() - ycbcr[..., 2].min())))


def test_gaussian_filter_against_scipy(tmp_path):
    rng = np.random.default_rng(3)
    array = rng.random((40, 50, 3), dtype=np.float32) * 100
    img = mimage_of(array, tmp_path)
    out = mvalues(pyvek.MGaussianFilter(img, 3.0, 1.5))[0]
    dy, dx = np.mgrid[-3:4, -3:4]
    kernel = np.where(dx**2 + dy**2 <= 9, np.exp(-(dx**2 + dy**2) / (2 * 1.5**2)), 0.0)
    kernel /= kernel.sum()
    for b in range(3):
        ref = ndimage.correlate(array[..., b].astype(float), kernel, mode="constant", cval=0.0)
        np.testing.assert_allclose(out[..., b], ref, rtol=1e-5, atol=1e-3)


def test_band_transforms(tmp_path):
    array = np.array([[[0.1, 10.0], [0.3, 20.0], [0.99, 30.0]]], dtype=np.float32)
    img = mimage_of(array, tmp_path)
    quantised = mvalues(pyvek.ColorQuantization(img, 0.0, 1.0, 4))[0, 0, :, 0]
    np.testing.assert_array_equal(quantised, [0.125, 0.375, 0.875])
    centred = mvalues(pyvek.MImageCentralize(img))[0, 0]
    np.testing.assert_allclose(centred, array[0] - array[0].mean(axis=0), atol=1e-6)
    pyvek.RescaleMImage(img, False)
    np.testing.assert_allclose(mvalues(img)[0, 0, :, 1], [0.5, 1.0, 1.5])
    both = pyvek.ExtendMImageByMImage(img, img)
    assert both.m == 4
    np.testing.assert_array_equal(mvalues(both)[..., 2:], mvalues(img))


def test_basins_gradient_and_features(tmp_path):
    rng = np.random.default_rng(5)
    array = rng.integers(0, 255, (30, 40, 2)).astype(np.float32)
    img = mimage_of(array, tmp_path)
    A = pyvek.Circular(1.0)
    basins = ivalues(pyvek.MImageBasins(img, A))[0]
    # Four weights of 1/4: the mean absolute difference to the neighbours inside the image.
    padded = np.pad(array, ((1, 1), (1, 1), (0, 0)), constant_values=np.nan)
    total = np.zeros(array.shape[:2])
    for sy, sx in ((0, 1), (2, 1), (1, 0), (1, 2)):
        d = np.abs(padded[sy:sy + 30, sx:sx + 40] - array).sum(-1)
        total += np.nan_to_num(d) / 4
    np.testing.assert_array_equal(basins, np.floor(total + 0.5))
    grad = ivalues(pyvek.MImageGradient(img, A, 100))
    assert grad.min() == 0 and grad.max() == 100
    gray = pyvek.MImageToImage(img, 255, 0)
    feats = pyvek.ExtractImageFeatures(gray, None, A, True)
    assert feats.m == 5 + 10


def test_seed_samplers(tmp_path):
    img = mimage_of(np.ones((100, 100, 1), np.float32), tmp_path)
    mask = pyvek.CreateImage(100, 100, 1)
    pyvek.SetImage(mask, 1)
    grid = ivalues(pyvek.GridSampling(img, mask, 100))[0]
    ys, xs = np.nonzero(grid)
    assert sorted(set(xs)) == list(range(5, 100, 10)) and len(xs) == 100
    mixed = pyvek.AltMixedSampling(img, mask, 100)
    assert pyvek.NumberOfElements(mixed) > 0
    pyvek.RandomSeed(11)
    first = ivalues(pyvek.SelectNSamplesFromMask(img, mask, 20))
    pyvek.RandomSeed(11)
    second = ivalues(pyvek.SelectNSamplesFromMask(img, mask, 20))
    np.testing.assert_array_equal(first, second)
    assert 0 < first.sum() <= 20


def test_metric_learning_transforms(tmp_path):
    K = pyvek.MetricLearnKernel(pyvek.KERNEL_LINEAR)
    assert type(K).__name__ == "RecordPointer" and not K.own()
    data = pyvek.CreateDoubleMatrix(3, 4)
    view(data.val, ctypes.c_double, 12)[:] = np.arange(12.0)
    gram = pyvek.GramMatrix(data, K, 0.0, 0.0)
    X = np.arange(12.0).reshape(4, 3)
    assert (gram.nrows, gram.ncols) == (4, 4)
    np.testing.assert_array_equal(view(gram.val, ctypes.c_double, 16).reshape(4, 4), X @ X.T)
    omega = pyvek.CreateDoubleMatrix(4, 2)
    view(omega.val, ctypes.c_double, 8)[:] = [1, 0, 0, 0, 0, 0.5, 0, -1]
    embedded = pyvek.GramTransform(gram, omega)
    Om = np.array([[1, 0, 0, 0], [0, 0.5, 0, -1]])
    np.testing.assert_allclose(view(embedded.val, ctypes.c_double, 8).reshape(4, 2), (X @ X.T) @ Om.T)
    img = mimage_of(np.arange(2 * 3 * 3, dtype=np.float32).reshape(2, 3, 3), tmp_path)
    out = mvalues(pyvek.KernelTransformMImage(img, data, omega, K, 0.0, 0.0, 0.5))[0]
    pixels = np.arange(18.0).reshape(6, 3)
    np.testing.assert_allclose(out.reshape(6, 2), 0.5 * (pixels @ X.T) @ Om.T, rtol=1e-6)
    with pytest.raises(TypeError):
        pyvek.GramMatrix(data, pyvek.CreateIntArray(1), 0.0, 0.0)


def test_nca_from_voxel_sets(tmp_path):
    rng = np.random.default_rng(9)
    img = mimage_of(rng.random((6, 8, 3), dtype=np.float32), tmp_path)

    def chain(elems):
        head = None
        for e in reversed(elems):
            s = pyvek.Set()
            s.elem = e
            if head is not None:
                s.next = head  # the link owns the rest of the chain now
            head = s
        return head

    pyvek.RandomSeed(4)
    out = pyvek.BinarySetsNCA(img, chain([0, 1, 2, 9]), chain([40, 41, 47]), 2, 10, 0.01)
    assert out.m == 2 and (out.xsize, out.ysize) == (8, 6)
    assert np.isfinite(mvalues(out)).all()


def test_band_files(tmp_path):
    img = pyvek.CreateMImage(3, 2, 1, 2)
    pyvek.WriteMImageBands(img, str(tmp_path / "b"))
    for b in (0, 1):
        data = (tmp_path / f"b-{b}.pgm").read_bytes()
        assert data.startswith(b"P5") and data.endswith(bytes(6))
