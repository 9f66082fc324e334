"""Arrays whose sizes the records' int fields cannot hold: every entry that makes or refills a record
from an array refuses one with OverflowError before anything is copied or allocated, and leaves the
record it refills as it was. An empty array with an axis of 2^31 or more holds no values at all; a
zero-stride view of 2^31 or more voxels holds one. The per-sample setters check their array's length
before they copy it, too. The cases run in one interpreter whose allocator refuses a block of more than
1 GiB, so that a copy or an allocation made before the check fails there rather than exhausting the
machine."""
import json
import os

from conftest import run_python

SHAPE = "the array's shape ({}) does not fit an int"

# (entry, the call (Python source over np, pyvek, BIG = 2^31 + 5 and the records of RECORDS), the
# exception, its text).
CASES = [
    ("CreateImageFromNumPy", "pyvek.CreateImageFromNumPy(np.zeros((BIG, 0), np.int32), False)",
     "OverflowError", SHAPE.format("2147483653, 0")),
    ("CreateImageFromNumPy", "pyvek.CreateImageFromNumPy(np.zeros((0, 2, BIG, 3), np.int32), True)",
     "OverflowError", SHAPE.format("0, 2, 2147483653, 3")),
    ("CreateImageFromNumPy", "pyvek.CreateImageFromNumPy(np.broadcast_to(np.int32(0), (65536, 32769)), False)",
     "OverflowError", SHAPE.format("65536, 32769") + " (2147549184 voxels)"),
    ("Image_FromNumPy", "img.FromNumPy(np.zeros((0, BIG), np.int32))", "OverflowError", SHAPE.format("0, 2147483653")),
    ("Image_FromNumPy", "img.FromNumPy(np.broadcast_to(np.int32(0), (2, 32768, 32768, 3)), True)",
     "OverflowError", SHAPE.format("2, 32768, 32768, 3") + " (2147483648 voxels)"),
    ("FImage_FromNumPy", "fimg.FromNumPy(np.zeros((BIG, 1, 0), np.float32))", "OverflowError",
     SHAPE.format("2147483653, 1, 0")),
    ("CreateMImageFromNumPy", "pyvek.CreateMImageFromNumPy(np.zeros((BIG, 0, 2)))", "OverflowError",
     SHAPE.format("2147483653, 0, 2")),
    ("CreateMImageFromNumPy", "pyvek.CreateMImageFromNumPy(np.zeros((1, 0, BIG), np.float32))", "OverflowError",
     SHAPE.format("1, 0, 2147483653")),
    ("CreateMImageFromNumPy", "pyvek.CreateMImageFromNumPy(np.broadcast_to(0.0, (65536, 32769, 1)))",
     "OverflowError", SHAPE.format("65536, 32769, 1") + " (2147549184 voxels)"),
    ("NDArrayToLabelImage", "pyvek.NDArrayToLabelImage(np.broadcast_to(np.float32(0), (1, 65536, 32769)))",
     "OverflowError", SHAPE.format("1, 65536, 32769") + " (2147549184 pixels)"),
    ("CreateDataSetFromNumPy", "pyvek.CreateDataSetFromNumPy(np.zeros((BIG, 0), np.float32), None)",
     "OverflowError", SHAPE.format("2147483653, 0")),
    ("CreateDataSetFromNumPy", "pyvek.CreateDataSetFromNumPy(np.broadcast_to(np.float32(1), (BIG, 1)), None)",
     "OverflowError", SHAPE.format("2147483653, 1")),
    ("CreateDataSetFromNumPy", "pyvek.CreateDataSetFromNumPy(np.broadcast_to(np.float32(0), (1, BIG)), np.ones(1, np.int32))",
     "OverflowError", SHAPE.format("1, 2147483653")),
    ("Matrix_FromNumPy", "matrix.FromNumPy(np.zeros((BIG, 0), np.float32))", "OverflowError",
     SHAPE.format("2147483653, 0")),
    ("IntMatrix_FromNumPy", "imatrix.FromNumPy(np.broadcast_to(np.int32(0), (65536, 32769)))", "OverflowError",
     SHAPE.format("65536, 32769") + " (2147549184 values)"),
    ("CreateColorTableFromNumPy", "pyvek.CreateColorTableFromNumPy(np.broadcast_to(np.int32(0), (BIG, 3)))",
     "OverflowError", SHAPE.format("2147483653, 3")),
    ("PathValue", "pyvek.PathValue(np.broadcast_to(np.float32(0), (1, 65536, 32769)), np.zeros((1, 1), np.int32), 1.0)",
     "OverflowError", SHAPE.format("1, 65536, 32769") + " (2147549184 pixels)"),
    ("Gaussian", "pyvek.Gaussian(np.zeros((1, 1, 1), np.float32), np.broadcast_to(np.int32(0), (65536, 32769)), 1.0)",
     "OverflowError", SHAPE.format("65536, 32769") + " (2147549184 pixels)"),
    # Sizes that fit, but not the record: refused before the copy a strided array is read through.
    ("DataSet_SetGroups", "dataset.SetGroups(np.broadcast_to(np.int32(1), (BIG,)))", "RuntimeError",
     "Numpy array size is different from the number of samples of the Dataset. 2147483653 != 4"),
]

RUN = """
import json
import numpy as np
import pyvek

BIG = 2**31 + 5
img = pyvek.CreateImageFromNumPy(np.arange(12, dtype=np.int32).reshape(3, 4), False)
fimg = pyvek.FImage()
fimg.FromNumPy(np.arange(6, dtype=np.float32).reshape(2, 3))
matrix, imatrix = pyvek.Matrix(), pyvek.IntMatrix()
matrix.FromNumPy(np.ones((2, 3), np.float32))
imatrix.FromNumPy(np.ones((3, 2), np.int32))
dataset = pyvek.CreateDataSetFromNumPy(np.ones((4, 2), np.float32), np.array([1, 2, 1, 2], np.int32))


def state():
    return ([r.AsNumPy().tolist() for r in (img, fimg, matrix, imatrix)] + [dataset.GetGroups().tolist()] +
            [(img.xsize, img.ysize, img.n, fimg.xsize, fimg.n, matrix.nrows, matrix.ncols, imatrix.n)])


before = state()
out = []
for code in CODES:
    try:
        eval(code)
        out.append(["returned", ""])
    except Exception as exc:
        out.append([type(exc).__name__, str(exc)])
    out[-1].append(state() == before)
print(json.dumps(out))
"""


def test_arrays_the_records_cannot_hold_are_refused_before_anything_is_copied():
    limit = "allocator_may_return_null=1:max_allocation_size_mb=1024"
    env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), limit]))}
    done = run_python(f"CODES = {[code for _, code, _, _ in CASES]!r}\n" + RUN, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads(done.stdout.splitlines()[-1])
    for (entry, code, exc, text), (got, message, unchanged) in zip(CASES, results, strict=True):
        assert (got, message) == (exc, f"{entry}: {text}" if exc == "OverflowError" else text), code
        assert unchanged, code
