"""Typed arrays, matrices, histograms, colours, sets, voxel arrays and file sets through the module:
NumPy and list conversions, operators and the module's constructors."""
import ctypes

import numpy as np
import pytest

import _pyvek
import pyvek
from conftest import assert_refcounts_kept, run_python

RNG = np.random.default_rng(11)

TYPED = [(pyvek.IntArray, np.int32, "int"), (pyvek.FloatArray, np.float32, "float"),
         (pyvek.DblArray, np.float64, "double")]
MATRICES = [(pyvek.Matrix, np.float32, "float"), (pyvek.DoubleMatrix, np.float64, "double"),
            (pyvek.IntMatrix, np.int32, "int")]


def sample(dtype, shape):
    return (RNG.standard_normal(shape) * 100).astype(dtype)


def matrix(cls, a):
    m = cls()
    m.FromNumPy(a)
    return m


# ---- Typed arrays ------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, dtype, name", TYPED)
def test_typed_array_round_trips(cls, dtype, name):
    create = getattr(pyvek, f"Create{cls.__name__}FromNumPy")
    for n in (0, 1, 17):
        a = sample(dtype, n)
        arr = create(a)
        assert isinstance(arr, cls) and arr.this.own() and arr.n == n
        out = arr.AsNumPy()
        assert out.dtype == dtype and out.tobytes() == a.tobytes() and not np.shares_memory(out, a)
        b = sample(dtype, 5)
        arr.FromNumPy(b)
        assert arr.n == 5 and arr.AsNumPy().tobytes() == b.tobytes()
        arr.FromNumPy(a)
        assert arr.n == n and arr.AsNumPy().tobytes() == a.tobytes()


@pytest.mark.parametrize("cls, dtype, name", TYPED)
def test_typed_array_errors_change_nothing(cls, dtype, name):
    create = getattr(pyvek, f"Create{cls.__name__}FromNumPy")
    arr = create(sample(dtype, 3))
    before = arr.AsNumPy().tobytes()
    other = np.int64 if dtype != np.int64 else np.float32
    for array, exc, text in [
        (np.zeros(3, other), TypeError, f"Array of type '{name}' required.  Array of type 'long' given"),
        ((1, 2), TypeError, f"Array of type '{name}' required.  A 'tuple' was given"),
        (np.zeros(6, dtype)[::2], RuntimeError, "Input numpy array is not contiguous"),
        (np.zeros((2, 2), dtype), RuntimeError, "Input is not a 1D array"),
    ]:
        with pytest.raises(exc) as info:
            arr.FromNumPy(array)
        assert str(info.value) == text and arr.n == 3 and arr.AsNumPy().tobytes() == before
    rank = "Input Integer Array must be 1-dimensional" if name == "int" else "Input Array must be 1-dimensional"
    with pytest.raises(RuntimeError, match=f"^{rank}$"):
        create(np.zeros((2, 2), dtype))
    with pytest.raises(RuntimeError, match="^Input numpy array is not contiguous$"):
        create(np.zeros(6, dtype)[::2])


# ---- Matrices ------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, dtype, name", MATRICES)
def test_matrix_round_trips_and_reshapes(cls, dtype, name):
    for shape in [(0, 0), (1, 1), (3, 4)]:
        a = sample(dtype, shape)
        m = matrix(cls, a)
        assert (m.nrows, m.ncols, m.n) == (*shape, a.size)
        assert m.AsNumPy().dtype == dtype and m.AsNumPy().tobytes() == a.tobytes()
    m = matrix(cls, sample(dtype, (3, 4)))
    same = sample(dtype, (3, 4))
    m.FromNumPy(same)
    assert m.AsNumPy().tobytes() == same.tobytes()
    for shape in [(4, 4), (4, 5), (2, 7)]:
        a = sample(dtype, shape)
        m.FromNumPy(a)
        assert (m.nrows, m.ncols, m.n) == (*shape, a.size) and m.AsNumPy().tobytes() == a.tobytes()
        rows = np.ctypeslib.as_array(ctypes.cast(int(m.tbrow), ctypes.POINTER(
            ctypes.c_int if cls is pyvek.IntMatrix else ctypes.c_long)), shape=(shape[0],))
        assert rows.tolist() == [r * shape[1] for r in range(shape[0])]
    before = m.AsNumPy().tobytes()
    for array, exc, text in [
        (np.zeros((2, 2), np.int64), TypeError, f"Array of type '{name}' required.  Array of type 'long' given"),
        (np.zeros((2, 4), dtype)[:, ::2], RuntimeError, "Input numpy array is not contiguous"),
        (np.zeros(4, dtype), RuntimeError, "Input is not a 2D array"),
    ]:
        with pytest.raises(exc) as info:
            m.FromNumPy(array)
        assert str(info.value) == text and m.AsNumPy().tobytes() == before


@pytest.mark.parametrize("cls, dtype, rtol", [(pyvek.Matrix, np.float32, 1e-5), (pyvek.DoubleMatrix, np.float64, 1e-12)])
def test_matrix_operators_against_numpy(cls, dtype, rtol):
    a, b, c = sample(dtype, (5, 3)), sample(dtype, (5, 3)), sample(dtype, (3, 4))
    A, B, C = matrix(cls, a), matrix(cls, b), matrix(cls, c)
    for got, want in [(A + B, a + b), (A - B, a - b), (A * C, a @ c)]:
        assert isinstance(got, cls) and got.this.own()
        np.testing.assert_allclose(got.AsNumPy(), want, rtol=rtol, atol=rtol * 1e3)
    assert A.AsNumPy().tobytes() == a.tobytes() and C.AsNumPy().tobytes() == c.tobytes()
    with pytest.raises(RuntimeError, match="^VekMatrices of different lengths$"):
        A + C
    with pytest.raises(RuntimeError, match="^VekMatrices of different lengths$"):
        A - C
    with pytest.raises(RuntimeError, match="^Number of M1 columns different from M2 rows$"):
        A * B
    with pytest.raises(TypeError, match=f"^in method '{cls.__name__}___add__', argument 2 of type"):
        A + pyvek.CreateIntArray(3)


def test_matrices_of_equal_counts_but_other_shapes():
    a, b = sample(np.float64, (2, 6)), sample(np.float64, (3, 4))
    with pytest.raises(RuntimeError, match=r"^Matrices must have the same dimensions\.$"):
        matrix(pyvek.DoubleMatrix, a) + matrix(pyvek.DoubleMatrix, b)
    # The float matrices leave this check to the library, which ends the process.
    done = run_python("""
        import numpy as np, pyvek
        a, b = pyvek.Matrix(), pyvek.Matrix()
        a.FromNumPy(np.zeros((2, 6), np.float32)); b.FromNumPy(np.zeros((3, 4), np.float32))
        a + b
    """)
    assert done.returncode == 255 and "Matrices must have the same dimensions." in done.stderr


# ---- Histograms --------------------------------------------------------------------------------

def test_histogram_conversions():
    h = pyvek.CreateHist(3)
    assert h.AsNumPy().tolist() == [0.0, 0.0, 0.0] and h.AsList() == [0.0, 0.0, 0.0]
    for n in (0, 4):
        bins = sample(np.float32, n)
        h.FromNumPy(bins)
        assert h.nbins == n and h.AsNumPy().tobytes() == bins.tobytes()
    # Any memory layout: a strided array is read element by element.
    h.FromNumPy(np.arange(8, dtype=np.float32)[::2])
    assert h.AsList() == [0.0, 2.0, 4.0, 6.0]
    h.FromList([1, 2.5, np.float64(3)])
    assert h.nbins == 3 and h.AsList() == [1.0, 2.5, 3.0]
    with pytest.raises(TypeError) as info:
        h.FromNumPy(np.zeros(3))
    assert str(info.value) == "Array of type 'float' required.  Array of type 'double' given"
    with pytest.raises(TypeError) as info:
        h.FromNumPy(np.zeros((1, 3), np.float32))
    assert str(info.value) == "Array must have 1 dimensions.  Given array has 2 dimensions"
    for bad in ((1, 2), [1, "x"]):
        with pytest.raises(RuntimeError, match="^Hist_FromList: "):
            h.FromList(bad)

    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):      # what an item raises is not a wrong item
        h.FromList([1.0, Interrupting()])
    assert h.AsList() == [1.0, 2.5, 3.0]


# ---- Colours and colour tables -----------------------------------------------------------------

def test_colours():
    c = pyvek.Color()
    c.SetValues((1, 2, 3, 4))
    assert c.GetValues() == (1, 2, 3)
    c[2] = 9
    c[5] = 10
    c[-1] = 10
    assert c.GetValues() == (1, 2, 9)
    for bad in ((1, 2), [1, 2, 3], (1, 2.0, 3)):
        with pytest.raises(RuntimeError, match="^Color_SetValues: "):
            c.SetValues(bad)
    assert c.GetValues() == (1, 2, 9)


def test_colour_tables(libvek):
    rows = np.array([[1, 2, 3], [200, 100, 50], [-1, 0, 70000]], np.int32)
    t = pyvek.CreateColorTableFromNumPy(rows)
    assert isinstance(t, pyvek.ColorTable) and t.ncolors == 3
    assert t.AsNumPy().dtype == np.int32 and t.AsNumPy().tolist() == rows.tolist()

    class Color(ctypes.Structure):
        _fields_ = [("val", ctypes.c_int * 3), ("alpha", ctypes.c_float)]

    libvek.vekRGBtoYCbCr.restype, libvek.vekRGBtoYCbCr.argtypes = Color, [Color, ctypes.c_int]
    white = libvek.vekRGBtoYCbCr(Color((255, 255, 255), 0.0), 255)
    t[1] = "#FFFFFF"
    t[2] = "#ff0000"
    red = libvek.vekRGBtoYCbCr(Color((255, 0, 0), 0.0), 255)
    assert t.AsNumPy().tolist() == [[1, 2, 3], list(white.val), list(red.val)]
    for idx in (-1, 3):
        with pytest.raises(RuntimeError, match="^Index out of vekColorTable range$"):
            t[idx] = "#000000"
    with pytest.raises(ValueError, match="^invalid null reference in method 'ColorTable___setitem__', argument 3"):
        t[0] = None
    for array, text in [
        (np.zeros(3, np.int32), "Color Numpy Array must have 2 dimensions. Found: 1"),
        (np.zeros((2, 4), np.int32), "Number of Channels in the Color Number Array must have 3. Found: 4"),
        (np.zeros((2, 6), np.int32)[:, ::2], "Input numpy array is not contiguous"),
    ]:
        with pytest.raises(RuntimeError) as info:
            pyvek.CreateColorTableFromNumPy(array)
        assert str(info.value) == text
    done = run_python("import numpy as np, pyvek; pyvek.CreateColorTableFromNumPy(np.zeros((0, 3), np.int32))")
    assert done.returncode == 255 and "vekCreateColorTable" in done.stderr


# ---- Sets and labelled sets ----------------------------------------------------------------------

def test_sets_from_lists_and_as_arrays():
    s = pyvek.CreateSetFromList([1, 2, 3])
    assert isinstance(s, pyvek.Set) and s.AsNumPy().tolist() == [3, 2, 1] and s.AsNumPy().dtype == np.int32
    assert pyvek.CreateSetFromList([]) is None
    assert _pyvek.Set_AsNumPy(None).tolist() == []
    for bad in ((1, 2), "12"):
        with pytest.raises(RuntimeError) as info:
            pyvek.CreateSetFromList(bad)
        assert str(info.value) == 'Input "input" must be a list.'
    img = pyvek.CreateImageFromNumPy(np.array([[10, 11, 12, 13]], np.int32), False)
    f = pyvek.FImage()
    f.FromNumPy(np.array([[0.5, 1.5, 2.5, 3.5]], np.float32))
    assert s.AsNumPy(img).tolist() == [13, 12, 11] and s.AsNumPy(f).tolist() == [3.5, 2.5, 1.5]
    assert s.AsNumPy(f).dtype == np.float32
    with pytest.raises(RuntimeError, match=r"^Set_AsNumPy: element 9 is not a voxel index in \[0, 4\)$"):
        pyvek.CreateSetFromList([9]).AsNumPy(img)
    with pytest.raises(TypeError) as info:
        s.AsNumPy(3)
    text = str(info.value)
    assert text.startswith("in method 'Set_AsNumPy', argument 2 of type 'vekImage const *'\nAdditional information:\n"
                           "Wrong number or type of arguments for overloaded function 'Set_AsNumPy'.\n")
    assert "Set_AsNumPy(self)\n" in text and "Set_AsNumPy(self, vekFImage const *fimg)" in text
    with pytest.raises(TypeError) as info:
        _pyvek.Set_AsNumPy(s, img, img)
    assert str(info.value).startswith("Wrong number or type of arguments for overloaded function 'Set_AsNumPy'.")


def test_set_operations_with_images():
    a, b = pyvek.CreateSetFromList([1, 2]), pyvek.CreateSetFromList([7, 8, 9])
    assert (a + b).AsNumPy().tolist() == [7, 8, 9, 1, 2]
    assert a.AsNumPy().tolist() == [2, 1] and b.AsNumPy().tolist() == [9, 8, 7]
    assert _pyvek.Set___add__(None, None) is None
    mask = pyvek.CreateImageFromNumPy(np.array([[0, 1, 0], [1, 1, 0]], np.int32), False)
    s = pyvek.CreateSetFromList([0, 1, 3, 4, 5])
    assert s.InsideMask(mask).AsNumPy().tolist() == [1, 3, 4]
    assert pyvek.CreateSetFromList([0]).InsideMask(mask) is None
    va = s.AsVoxelArray(mask)
    assert isinstance(va, pyvek.VoxelArray) and va.AsList() == [[2, 1, 0], [1, 1, 0], [0, 1, 0], [1, 0, 0], [0, 0, 0]]
    assert va.AsSet(mask).AsNumPy().tolist() == [0, 1, 3, 4, 5]
    for call in (lambda: pyvek.CreateSetFromList([6]).InsideMask(mask),
                 lambda: pyvek.CreateSetFromList([-1]).AsVoxelArray(mask)):
        with pytest.raises(RuntimeError, match="is not a voxel index"):
            call()


def test_sets_and_voxel_arrays_with_multiband_images():
    bands = RNG.standard_normal((3, 4, 2)).astype(np.float32)  # (y, x, m)
    mimg = pyvek.CreateMImageFromNumPy(bands)
    flat = bands.reshape(12, 2)
    s = pyvek.CreateSetFromList([0, 5, 11])  # lists 11, 5, 0
    rows = s.AsNumPy(mimg)
    assert rows.dtype == np.float32 and rows.tolist() == flat[[11, 5, 0]].tolist()
    mean = s.CumulativeMean(mimg)
    assert mean.dtype == np.float64
    np.testing.assert_allclose(mean, np.cumsum(flat[[11, 5, 0]].astype(np.float64), axis=0) / [[1], [2], [3]],
                               rtol=1e-12)
    assert pyvek.CreateSetFromList([7]).CumulativeMean(mimg).tolist() == [flat[7].astype(np.float64).tolist()]
    assert _pyvek.Set_CumulativeMean(None, mimg).shape == (0, 2)
    with pytest.raises(RuntimeError, match="^Set_CumulativeMean: element 12 is not a voxel index"):
        pyvek.CreateSetFromList([12]).CumulativeMean(mimg)

    # Patch features: the band vectors of the relation's neighbours in its order, an outside
    # neighbour repeating the previous inside one (the voxel itself when none came before).
    A = pyvek.Rectangular(3, 3)
    shifts = list(A)
    voxels = np.array([[x, y, 0] for y in range(3) for x in range(4)])
    va = pyvek.CreateVoxelArrayFromNumPy(voxels)
    got = va.AsNumPy(mimg, A)
    assert got.dtype == np.float64 and got.shape == (12, len(shifts) * 2)
    for i, (x, y, _) in enumerate(voxels):
        last, want = (y, x), []
        for dx, dy, _ in shifts:
            if 0 <= x + dx < 4 and 0 <= y + dy < 3:
                last = (y + dy, x + dx)
            want += bands[last].astype(np.float64).tolist()
        assert got[i].tolist() == want
    bad = pyvek.CreateVoxelArrayFromNumPy([[0, 0, 0], [4, 1, 0]])
    with pytest.raises(RuntimeError) as info:
        bad.AsNumPy(mimg, A)
    assert str(info.value) == "Voxel (4, 1, 0), on index 1 is not valid for this vekMImage"


def test_labelled_sets_from_coordinates():
    S = pyvek.CreateLabeledSetFromCoord(np.array([4, 5, 6], np.int32), np.array([1, 2, 3], np.int32))
    assert isinstance(S, pyvek.LabeledSet)
    got = []
    while S is not None:
        got.append((S.elem, S.label, S.marker, S.handicap))
        S = S.next
    assert got == [(6, 3, -1, 0), (5, 2, -1, 0), (4, 1, -1, 0)]
    e = np.array([], np.int32)
    assert pyvek.CreateLabeledSetFromCoord(e, e) is None
    one = np.array([1], np.int32)
    for args, exc, text in [
        ((one, np.array([1])), TypeError, "Array of type 'int' required.  Array of type 'long' given"),
        ((np.zeros((1, 1), np.int32), one), RuntimeError, "Input must be a 1-dimensional array"),
        ((np.zeros(4, np.int32)[::2], np.zeros(2, np.int32)), RuntimeError, "Inputs array is not contiguous"),
        ((np.zeros(2, np.int32), one), RuntimeError, "Inputs must have the same length"),
    ]:
        with pytest.raises(exc) as info:
            pyvek.CreateLabeledSetFromCoord(*args)
        assert str(info.value) == text


# ---- Voxel arrays ------------------------------------------------------------------------------------

def test_voxel_arrays_from_numpy():
    assert pyvek.CreateVoxelArrayFromNumPy([[4], [5]]).AsList() == [[4, 0, 0], [5, 0, 0]]
    assert pyvek.CreateVoxelArrayFromNumPy(np.array([[1.9, 2], [3, 4]])).AsList() == [[1, 2, 0], [3, 4, 0]]
    va = pyvek.CreateVoxelArrayFromNumPy(np.arange(9).reshape(3, 3))
    assert va.AsList() == [[0, 1, 2], [3, 4, 5], [6, 7, 8]] and len(va) == 3 and list(va) == va.AsList()
    for array, text in [
        (np.zeros((2, 4)), "Voxel Numpy Array must have length between (1, 3) on its second dimension, 4 found."),
        (np.zeros((2, 0)), "Voxel Numpy Array must have length between (1, 3) on its second dimension, 0 found."),
        (np.zeros(3), "Voxel Numpy Array must have 2 dimensions, 1 found."),
        (np.zeros((3, 4), np.int64)[:, ::2], "Input numpy array is not contiguous"),
    ]:
        with pytest.raises(RuntimeError) as info:
            pyvek.CreateVoxelArrayFromNumPy(array)
        assert str(info.value) == text


def test_voxel_array_editing():
    a, b = pyvek.CreateVoxelArrayFromNumPy([[1, 1, 0]]), pyvek.CreateVoxelArrayFromNumPy([[2, 2, 0], [3, 3, 0]])
    c = a + b
    assert c.AsList() == [[1, 1, 0], [2, 2, 0], [3, 3, 0]] and c.this.own()
    assert a.AsList() == [[1, 1, 0]] and b.AsList() == [[2, 2, 0], [3, 3, 0]]
    assert c[1] == [2, 2, 0]
    c[1] = [7, 8, 9]
    same = c.Insert(3, [4, 5, 6])
    assert int(same.this) == int(c.this) and not same.this.own()
    del c
    assert same.AsList() == [[1, 1, 0], [7, 8, 9], [3, 3, 0], [4, 5, 6]]  # the view keeps its record alive
    c = same
    c.Insert(0, [0, 0, 0]).Remove(2)
    assert c.AsList() == [[0, 0, 0], [1, 1, 0], [3, 3, 0], [4, 5, 6]]
    for _ in range(4):
        c.Remove(0)
    assert len(c) == 0 and c.AsList() == []
    c.Insert(0, [1, 2, 3])
    assert c.AsList() == [[1, 2, 3]] and c.val.t == 0
    for call, text in [
        (lambda: c[1], "Index 1, out of range [0, 1)\n"),
        (lambda: c.__setitem__(-1, [1, 2, 3]), "Index -1, out of range [0, 1)\n"),
        (lambda: c.__setitem__(0, [1, 2]), "Expected a list of three ints [x, y, z]"),
        (lambda: c.Insert(2, [1, 2, 3]), "Index out of range"),
        (lambda: c.Insert(0, (1, 2, 3)), "Expected PyList"),
        (lambda: c.Remove(1), "Index out of range"),
    ]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == text and c.AsList() == [[1, 2, 3]]
    with pytest.raises(RuntimeError, match="outside the image"):
        c.AsSet(pyvek.CreateImage(2, 2, 2))


# ---- File sets ---------------------------------------------------------------------------------------

def test_file_set_paths(tmp_path):
    for name in ("b.txt", "a.txt", "c.dat"):
        (tmp_path / name).write_text("x")
    fs = pyvek.LoadFileSetFromDirBySuffix(str(tmp_path), ".txt", 1)
    assert isinstance(fs, pyvek.FileSet)
    assert sorted(fs.GetPaths()) == sorted(str(tmp_path / n) for n in ("a.txt", "b.txt"))
    assert _pyvek.FileSet_GetPaths(None) == []


# ---- References ------------------------------------------------------------------------------------

def test_input_arrays_keep_their_reference_counts():
    ints, floats = np.arange(6, dtype=np.int32), np.arange(6, dtype=np.float32).reshape(2, 3)
    strided = np.arange(12, dtype=np.int32)[::2]
    arr, m, h = pyvek.CreateIntArray(1), pyvek.Matrix(), pyvek.CreateHist(1)
    for array, call, exc in [
        (ints, lambda: arr.FromNumPy(ints), None),
        (ints, lambda: pyvek.CreateIntArrayFromNumPy(ints), None),
        (floats, lambda: m.FromNumPy(floats), None),
        (strided, lambda: arr.FromNumPy(strided), RuntimeError),
        (ints, lambda: m.FromNumPy(ints), TypeError),
        (ints, lambda: pyvek.CreateVoxelArrayFromNumPy(ints), RuntimeError),
        (floats, lambda: h.FromNumPy(floats), TypeError),
    ]:
        assert_refcounts_kept(call, exc, [array])
