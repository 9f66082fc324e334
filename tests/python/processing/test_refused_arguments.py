"""Arguments that used to be accepted with a meaningless result are refused with the library's
error, naming the function and the value: a convolution or pooling stride below 1, a Gaussian
kernel of deviation 0, an interpolation to an image of no pixel, a rotation of an image or a volume
by a NaN angle, a data-set file that does not exist."""
import numpy as np
import pytest

import pyvek
from conftest import run_python

IMAGE = """
import numpy as np, pyvek
img = pyvek.CreateImageFromNumPy(np.arange(48, dtype=np.int32).reshape(6, 8), False)
vol = pyvek.CreateImageFromNumPy(np.arange(60, dtype=np.int32).reshape(3, 4, 5), True)
mimg = pyvek.CreateMImageFromNumPy(np.ones((6, 8, 2), np.float32))
A = pyvek.Circular(1.0)
K = pyvek.CreateMatrix(3, 2 * A.n)
"""

CASES = [
    ("stride-0", "pyvek.MConvolution(mimg, A, K, 0)", "vekMConvolution", "Stride 0 must be at least 1"),
    ("stride-negative", "pyvek.MConvolution(mimg, A, K, -2)", "vekMConvolution", "Stride -2 must be at least 1"),
    ("array-stride-0", "pyvek.MConvolutionArray(pyvek.MatrixToMImageArray(pyvek.CreateMatrix(2, 48), 1, 8, 6, 1, 2, 'c'), "
     "A, K, 0)", "vekMConvolutionArray", "Stride 0 must be at least 1"),
    ("max-pooling-stride-0", "pyvek.MMaxPooling(mimg, 1.5, 0)", "vekMMaxPooling", "Stride 0 must be at least 1"),
    ("min-pooling-stride-negative", "pyvek.MMinPooling(mimg, 1.5, -2)", "vekMMinPooling",
     "Stride -2 must be at least 1"),
    ("named-pooling-stride-0", "pyvek.MPooling(mimg, 'avg_pool', A, 0)", "vekMPooling", "Stride 0 must be at least 1"),
    ("alpha-pooling-stride-0", "pyvek.AlphaPooling(img, A, 0, 2.0)", "vekAlphaPooling",
     "Stride 0 must be at least 1"),
    ("gaussian-deviation-0", "pyvek.GaussianKernel2D(3.0, 0.0)", "vekGaussianKernel2D",
     "Standard deviation 0.000000 must be positive"),
    ("gaussian-deviation-negative", "pyvek.GaussianKernel2D(3.0, -1.0)", "vekGaussianKernel2D",
     "Standard deviation -1.000000 must be positive"),
    ("interpolation-to-nothing", "pyvek.Interp2D(img, 1e-3, 1e-3)", "vekInterp2D",
     "Scale factors (0.001000, 0.001000) give an empty image of 0 x 0 pixels"),
    ("interpolation-to-no-row", "pyvek.Interp2D(img, 2.0, 0.05)", "vekInterp2D",
     "Scale factors (2.000000, 0.050000) give an empty image of 16 x 0 pixels"),
    ("rotation-by-nan", "pyvek.RotateImage2D(img, float('nan'))", "vekRotateImage2D",
     "Rotation angle nan is not a finite number"),
    ("rotation-by-infinity", "pyvek.RotateImage2D(img, float('-inf'))", "vekRotateImage2D",
     "Rotation angle -inf is not a finite number"),
    ("volume-rotation-by-nan", "pyvek.RotateImage(vol, float('nan'), 0.0)", "vekRotateImage",
     "Rotation angle theta_x = nan is not a finite number"),
    ("volume-rotation-by-infinity", "pyvek.RotateImage(vol, 30.0, float('inf'))", "vekRotateImage",
     "Rotation angle theta_y = inf is not a finite number"),
]


@pytest.mark.parametrize("call, function, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_meaningless_arguments_are_refused(call, function, message):
    proc = run_python(IMAGE + call + "\nprint('no error')\n")
    assert proc.returncode == 255, (proc.returncode, proc.stdout, proc.stderr)
    assert f"Error in {function}" in proc.stderr and message in proc.stderr, proc.stderr
    assert "no error" not in proc.stdout


def test_a_missing_data_set_file_is_named_before_unpacking(tmp_path):
    missing = tmp_path / "no such set.zip"
    proc = run_python(f"import pyvek\npyvek.ReadDataSet({str(missing)!r})\n")
    assert proc.returncode == 255, proc
    assert "Error in vekReadDataSet" in proc.stderr and f"Cannot open file {missing}" in proc.stderr, proc.stderr
    assert "unzip" not in proc.stderr.lower()
    # A directory is not a data-set file either.
    proc = run_python(f"import pyvek\npyvek.ReadDataSet({str(tmp_path)!r})\n")
    assert f"Cannot open file {tmp_path}" in proc.stderr, proc.stderr


def test_small_factors_still_interpolate():
    img = pyvek.CreateImageFromNumPy(np.arange(48, dtype=np.int32).reshape(6, 8), False)
    small = pyvek.Interp2D(img, 0.125, 1 / 6)  # one pixel is still an image
    assert (small.xsize, small.ysize) == (1, 1)
