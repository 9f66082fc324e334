"""NumPy files and matrices through the shared object, compared with numpy itself."""
import ctypes
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from vek_ctypes import DblArray, Matrix

DTYPES = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f4", "f8"]
SHAPES = [(5,), (3, 4), (2, 3, 4), (2, 1, 3, 2), (0,), (4, 0)]


class NumPyHeader(ctypes.Structure):
    _fields_ = [
        ("descr", ctypes.c_char_p),
        ("fortran_order", ctypes.c_bool),
        ("ndim", ctypes.c_size_t),
        ("shape", ctypes.POINTER(ctypes.c_long)),
        ("size", ctypes.c_size_t),
    ]


class IntMatrix(ctypes.Structure):
    _fields_ = [
        ("val", ctypes.POINTER(ctypes.c_int)),
        ("ncols", ctypes.c_int),
        ("nrows", ctypes.c_int),
        ("tbrow", ctypes.POINTER(ctypes.c_int)),
        ("n", ctypes.c_int),
    ]


@pytest.fixture(scope="module")
def lib(libvek):
    libvek.vekReadNumPy.restype = ctypes.c_void_p
    libvek.vekWriteNumPy.restype = None
    libvek.vekDestroyNumPyHeader.restype = None
    libvek.vekReadMatrix.restype = ctypes.POINTER(Matrix)
    libvek.vekWriteMatrix.restype = None
    libvek.vekDestroyMatrix.restype = None
    libvek.vekReadIntMatrix.restype = ctypes.POINTER(IntMatrix)
    libvek.vekDestroyIntMatrix.restype = None
    libvek.vekReadDblArray.restype = ctypes.POINTER(DblArray)
    libvek.vekDestroyDblArray.restype = None
    return libvek


libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]


def read_npy(lib, path):
    """vekReadNumPy: the header's fields and the raw bytes it returned."""
    header = ctypes.POINTER(NumPyHeader)()
    data = lib.vekReadNumPy(b"%s", ctypes.byref(header), str(path).encode())
    h = header.contents
    fields = {
        "descr": h.descr.decode(),
        "fortran_order": h.fortran_order,
        "shape": tuple(h.shape[i] for i in range(h.ndim)),
        "size": h.size,
    }
    raw = ctypes.string_at(data, h.size * int(fields["descr"][1])) if h.size else b""
    return header, data, fields, raw


def free_npy(lib, header, data):
    lib.vekDestroyNumPyHeader(ctypes.byref(header))
    libc.free(data)


def sample(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    if dtype[0] == "f":
        return rng.normal(0, 100, size=shape).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)


def matrix_values(m):
    m = m.contents
    return np.ctypeslib.as_array(m.val, shape=(m.n,)).reshape(m.nrows, m.ncols).copy()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("fortran", [False, True])
def test_numpy_files_read_and_rewrite_unchanged(lib, tmp_path, dtype, fortran):
    for k, shape in enumerate(SHAPES):
        arr = sample(dtype, shape, k)
        if fortran:
            arr = np.asfortranarray(arr)
        src = tmp_path / f"np_{k}.npy"
        np.save(src, arr)
        header, data, fields, raw = read_npy(lib, src)
        assert fields["descr"] == dtype
        assert fields["shape"] == shape
        assert fields["size"] == arr.size
        # Multi-dimensional Fortran arrays are flagged and their data left in file order.
        stored_fortran = fortran and arr.ndim > 1 and arr.flags.f_contiguous and not arr.flags.c_contiguous
        assert fields["fortran_order"] == stored_fortran
        assert raw == arr.tobytes(order="F" if stored_fortran else "C")

        # vek writes what it read under the header it read; numpy must load the same array.
        out = tmp_path / f"vek_{k}.npy"
        lib.vekWriteNumPy(header, ctypes.c_void_p(data), b"%s", str(out).encode())
        free_npy(lib, header, data)
        back = np.load(out)
        assert back.dtype == arr.dtype
        assert back.shape == arr.shape
        np.testing.assert_array_equal(back, arr)
        text = out.read_bytes()
        hlen = int.from_bytes(text[8:10], "little")
        assert (10 + hlen) % 16 == 0 and text[9 + hlen : 10 + hlen] == b"\n"


def test_writer_matches_numpy_header_rules(lib, tmp_path):
    out = tmp_path / "five.npy"
    arr = np.arange(5, dtype=np.float32)
    header, data, fields, _ = read_npy(lib, _saved(tmp_path / "src.npy", arr))
    lib.vekWriteNumPy(header, ctypes.c_void_p(data), b"%s", str(out).encode())
    free_npy(lib, header, data)
    text = out.read_bytes()
    assert text[:80] == (
        b"\x93NUMPY\x01\x00\x46\x00{'descr': '<f4', 'fortran_order': False, 'shape': (5,)}" + b" " * 14 + b"\n"
    )
    assert text[80:] == arr.tobytes()


def _saved(path, arr):
    np.save(path, arr)
    return path


@pytest.mark.parametrize("dtype", DTYPES)
def test_matrix_readers_convert_like_numpy(lib, tmp_path, dtype):
    for fortran in (False, True):
        arr = sample(dtype, (7, 5), 3)
        if dtype[0] == "f":
            arr = np.clip(arr, -1e6, 1e6).astype(dtype)  # in range for the int conversion
        if fortran:
            arr = np.asfortranarray(arr)
        path = _saved(tmp_path / "m.npy", arr)
        m = lib.vekReadMatrix(b"%s", str(path).encode())
        np.testing.assert_array_equal(matrix_values(m), arr.astype(np.float32))
        lib.vekDestroyMatrix(ctypes.byref(m))
        im = lib.vekReadIntMatrix(b"%s", str(path).encode())
        i = im.contents
        got = np.ctypeslib.as_array(i.val, shape=(i.n,)).reshape(i.nrows, i.ncols)
        # Plain value conversion: integers keep their low 32 bits, reals truncate toward zero.
        np.testing.assert_array_equal(got, np.trunc(arr).astype(np.int64).astype(np.int32) if dtype[0] == "f"
                                      else arr.astype(np.int32))
        lib.vekDestroyIntMatrix(ctypes.byref(im))


def test_matrix_writer_loads_in_numpy(lib, tmp_path):
    arr = sample("f4", (4, 6), 9)
    path = _saved(tmp_path / "in.npy", arr)
    m = lib.vekReadMatrix(b"%s", str(path).encode())
    out = tmp_path / "out.npy"
    lib.vekWriteMatrix(m, b"%s", str(out).encode())
    lib.vekDestroyMatrix(ctypes.byref(m))
    back = np.load(out)
    assert back.dtype == np.float32 and back.shape == (4, 6)
    np.testing.assert_array_equal(back, arr)


@pytest.mark.parametrize("dtype", DTYPES)
def test_double_array_reader(lib, tmp_path, dtype):
    arr = sample(dtype, (33,), 5)
    path = _saved(tmp_path / "v.npy", arr)
    a = lib.vekReadDblArray(b"%s", str(path).encode())
    got = np.ctypeslib.as_array(a.contents.val, shape=(a.contents.n,)).copy()
    lib.vekDestroyDblArray(ctypes.byref(a))
    np.testing.assert_array_equal(got, arr.astype(np.float64))


def run_child(libvek_path, body):
    code = textwrap.dedent(
        f"""
        import ctypes
        lib = ctypes.CDLL({libvek_path!r})
        lib.vekReadNumPy.restype = ctypes.c_void_p
        header = ctypes.c_void_p()
        """
    ) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True)


@pytest.mark.parametrize(
    "arr, message",
    [
        (np.arange(3, dtype=">f4"), b"Error in _vekGetNumpyDType: \nBig-Endian not support yet\n"),
        (np.arange(3, dtype=np.float16), b"Unsupported datatype: <f2\n"),
        (np.arange(3, dtype=np.complex64), b"Unsupported datatype: <c8\n"),
        (np.array([True, False]), b"Unsupported datatype: |b1\n"),
    ],
)
def test_numpy_files_of_other_dtypes_are_refused(libvek_path, tmp_path, arr, message):
    path = _saved(tmp_path / "x.npy", arr)
    proc = run_child(libvek_path, f"lib.vekReadNumPy(b'%s', ctypes.byref(header), {str(path).encode()!r})\n")
    assert proc.returncode == 255
    assert message in proc.stderr
