"""Through the module, in a child process each: one NaN or infinity in an image handed to an
integer conversion, a normalisation by global statistics, a gradient or a superpixel method is the
library's error naming the voxel (and band); a non-finite deviation, stretch bound or weight of a
cut or of a superpixel cost, a negative size (of a matrix, an array or an image), a count of
superpixels or neighbours below 1 and an image without voxels name the argument. Local filters keep
IEEE arithmetic in-process: the NaN stays where it was."""
import numpy as np
import pytest

import pyvek
from conftest import run_python

SETUP = """
import numpy as np, pyvek
a = np.random.default_rng(4).random((5, 6, 3)).astype(np.float32)
a[1, 2, 1] = {value}          # voxel 1 * 6 + 2 = 8, band 1
mimg = pyvek.CreateMImageFromNumPy(a)
img = pyvek.CreateImageFromNumPy((np.arange(30, dtype=np.int32) * 7).reshape(5, 6), False)
A = pyvek.Circular(1.0)
"""

CASES = [
    ("to-integer", "np.nan", "pyvek.MImageToImage(mimg, 255, 1)", "vekMImageToImage",
     "Voxel 8 has a non-finite value in band 1"),
    ("centring", "np.inf", "pyvek.MImageCentralize(mimg)", "vekMImageCentralize",
     "Voxel 8 has a non-finite value in band 1"),
    ("gradient", "-np.inf", "pyvek.MImageGradient(mimg, A, 255)", "vekMImageGradient",
     "Voxel 8 has a non-finite value in band 1"),
    ("disf", "np.nan", "pyvek.DISF(mimg, A, 8, 2, None)", "vekDISF", "Voxel 8 has a non-finite value in band 1"),
    ("smoothing-deviation", "0", "pyvek.SmoothImage(img, A, float('nan'))", "vekSmoothImage",
     "Sigma nan is not a finite number"),
    ("gaussian-filter-deviation", "0", "pyvek.MGaussianFilter(mimg, 1.5, float('inf'))", "vekMGaussianFilter",
     "Standard deviation inf is not a finite number"),
    ("gaussian-kernel-deviation", "0", "pyvek.GaussianKernel2D(3.0, float('inf'))", "vekGaussianKernel2D",
     "Standard deviation inf is not a finite number"),
    ("stretch-bound", "0", "pyvek.LinearStretch(img, 0, float('-inf'), 0, 255)", "vekLinearStretch",
     "Bound f2 -inf is not a finite number"),
    ("matrix-columns", "0", "pyvek.CreateMatrix(-1, 3)", "vekCreateMatrix", "Invalid number of columns: -1 < 0"),
    ("int-array", "0", "pyvek.CreateIntArray(-1)", "vekCreateIntArray", "Invalid number of elements: -1 < 0"),
    ("isf-count", "0", "pyvek.Extract_ISF_MIX_ROOT_Superpixels(img, -5, 0.12, 12.0, 2, 0)",
     "vekExtract_ISF_MIX_ROOT_Superpixels", "The number of superpixels must be at least 1, not -5"),
    ("knn-kmax", "0", "Z = pyvek.CreateDataSetFromNumPy(a.reshape(30, 3)[10:], None)\n"
     "pyvek.SetStatus(Z, pyvek.VEK_TRAIN)\npyvek.CreateKnnGraph(Z, 0)", "vekCreateKnnGraph",
     "Invalid number kmax of arcs 0"),
    ("no-voxels", "0", "pyvek.MImageGradient(pyvek.CreateMImage(0, 5, 1, 3), A, 255)", "vekMImageGradient",
     "Image has no voxels"),
    # A GrabCut of NaN capacities never ended: the timeout below only catches such a hang.
    ("grabcut-beta-nan", "0.5", "pyvek.GrabCut(mimg, pyvek.CreateImageFromNumPy(np.where(np.arange(30).reshape(5, 6) "
     "% 6 < 3, 3, 0).astype(np.int32), False), float('nan'), 3)", "vekGrabCut", "Beta nan is not a finite number"),
    ("grabcut-beta-inf", "0.5", "pyvek.GrabCut(mimg, pyvek.CreateImageFromNumPy(np.where(np.arange(30).reshape(5, 6) "
     "% 6 < 3, 3, 0).astype(np.int32), False), float('-inf'), 3)", "vekGrabCut", "Beta -inf is not a finite number"),
    ("isf-alpha", "0", "pyvek.Extract_ISF_MIX_ROOT_Superpixels(img, 4, float('nan'), 12.0, 5, 2)",
     "vekExtract_ISF_MIX_ROOT_Superpixels", "Alpha nan is not a finite number"),
    ("isf-beta", "0", "pyvek.Extract_ISF_MIX_MEAN_Superpixels(img, 4, 0.12, float('inf'), 5, 2)",
     "vekExtract_ISF_MIX_MEAN_Superpixels", "Beta inf is not a finite number"),
    ("image-xsize", "0", "pyvek.CreateImage(-3, 4, 1)", "vekCreateImage", "Invalid xsize: -3 < 0"),
    ("fimage-ysize", "0", "pyvek.CreateFImage(5, -2, 1)", "vekCreateFImage", "Invalid ysize: -2 < 0"),
    ("mimage-bands", "0", "pyvek.CreateMImage(4, 4, 1, -1)", "vekCreateMImage", "Invalid nbands: -1 < 0"),
]


@pytest.mark.parametrize("value, call, function, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_non_finite_values_and_impossible_arguments_are_refused(value, call, function, message):
    proc = run_python(SETUP.format(value=value) + call + "\nprint('no error')\n", timeout=120)
    assert proc.returncode == 255, (proc.returncode, proc.stdout, proc.stderr)
    assert f"Error in {function}" in proc.stderr and message in proc.stderr, proc.stderr
    assert "no error" not in proc.stdout


def test_a_float_image_with_an_infinity_is_not_converted(tmp_path):
    values = np.arange(30, dtype=np.float32).reshape(5, 6)
    values[4, 5] = np.inf
    np.save(tmp_path / "f.npy", values)
    proc = run_python(f"import pyvek\nf = pyvek.ReadFImage({str(tmp_path / 'f.npy')!r})\npyvek.FImageToImage(f, 255)\n")
    assert proc.returncode == 255, (proc.returncode, proc.stderr)
    assert "Error in vekFImageToImage" in proc.stderr and "Voxel 29 has a non-finite value" in proc.stderr


def test_local_filters_keep_a_nan_where_it_was():
    a = np.random.default_rng(4).random((5, 6, 2)).astype(np.float32)
    clean = np.asarray(pyvek.MGaussianFilter(pyvek.CreateMImageFromNumPy(a), 1.0, 1.0).AsNumPy())
    a[2, 3, 0] = np.nan
    out = np.asarray(pyvek.MGaussianFilter(pyvek.CreateMImageFromNumPy(a), 1.0, 1.0).AsNumPy())
    out, clean = out.reshape(clean.shape), clean
    nan = np.isnan(out)
    assert nan[..., 0].reshape(5, 6)[2, 3] and not nan[..., 1].any()
    # Only the voxel and its four neighbours (the circle of radius 1) see it.
    expected = np.zeros((5, 6), bool)
    for dy, dx in ((0, 0), (1, 0), (-1, 0), (0, 1), (0, -1)):
        expected[2 + dy, 3 + dx] = True
    np.testing.assert_array_equal(nan[..., 0].reshape(5, 6), expected)
    np.testing.assert_array_equal(out[~nan], clean[~nan])
