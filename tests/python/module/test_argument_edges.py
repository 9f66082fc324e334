"""Arguments at their edges, for every wrapped function that takes them: a text of None or one that
holds a NUL, and an enumeration value outside its constants. Each call ends in a Python exception,
a result or the library's error (which ends the process: each call runs in a forked child), never
in a crash, a sanitizer's report or a file of another name."""
import numpy as np
import pytest

import pyvek
import text_arguments
from conftest import run_python
from forked_calls import run_cases

SANITIZER_REPORTS = ("runtime error:", "AddressSanitizer", "LeakSanitizer")


def library_error(r):
    return r["end"] == {"exit": 255} and r["outcome"] is None and "\nError in " in r["stderr"]


def finished(r):
    """The call returned or raised in Python, the interpreter going on with a sound runtime."""
    return r["end"] == {"exit": 0} and r["outcome"] is not None and r["problems"] == []


def sound(r):
    return not any(s in r["stderr"] for s in SANITIZER_REPORTS) and (finished(r) or library_error(r))


# Entries that read or write a file by the name they are given.
FILE_ENTRY = ("Read", "Write", "MRead", "MWrite", "Load", "Image_Write", "FImage_Write", "MImage_WriteAsNumPy")


def test_a_null_text_ends_in_an_exception_or_the_library_error(tmp_path):
    results = run_cases(run_python, text_arguments.text_cases("None"), tmp_path)
    assert len(results) > 60
    unsound = [r for r in results if not sound(r)]
    assert unsound == []
    # Nothing is written under a name made of the missing text.
    assert [r for r in results if any("(null)" in f for f in r["files"])] == []
    for r in results:
        if r["id"].startswith(FILE_ENTRY):
            # A file entry given no name reads or writes nothing: it raises or stops.
            assert r["outcome"] != "returned" and r["files"] == [], r


# The library's own text for a null file name, also where the name is a base for several files.
NULL_PATHS = [
    ("pyvek.WriteHistogram(pyvek.CreateHist(4), None)", "vekWriteHistogram", "Pathname is NULL"),
    ("pyvek.ReadHistogram(None)", "vekReadHistogram", "Pathname is NULL"),
    ("pyvek.WriteRawMatrix(pyvek.CreateMatrix(2, 2), None)", "vekWriteRawMatrix", "Pathname is NULL"),
    ("pyvek.ReadRawMatrix(None)", "vekReadRawMatrix", "Pathname is NULL"),
    ("pyvek.WriteMImageBands(pyvek.CreateMImage(2, 2, 1, 3), None)", "vekWriteMImageBands", "Pathname is NULL"),
    ("pyvek.ReadCSV(None, ',')", "vekReadCSV", "Pathname is NULL"),
    (f"pyvek.WriteCplGraph(pyvek.CreateCplGraph({text_arguments.TRAINING}), None)", "vekWriteCplGraph",
     "Out Pathname is NULL"),
]


def test_a_null_file_name_is_the_library_error(tmp_path):
    cases = [{"id": f"{f}: \n{message}", "code": code} for code, f, message in NULL_PATHS]
    for r in run_cases(run_python, cases, tmp_path):
        assert library_error(r), r
        assert r["stderr"].endswith(f"\nError in {r['id']}\n"), r
        assert r["files"] == []


def test_a_text_with_a_nul_is_refused_before_the_call(tmp_path):
    results = run_cases(run_python, text_arguments.text_cases(repr("a\x00b.txt")), tmp_path)
    for r in results:
        assert finished(r) and r["files"] == [], r
        entry, position = r["id"].rsplit("-", 1)
        assert r["outcome"] == (f"ValueError: embedded null character in method '{entry}', argument {position} "
                                f"of type 'char const *'"), r


def test_a_text_with_a_nul_is_refused_in_process(tmp_path):
    h = pyvek.CreateHist(3)
    for call in (lambda: pyvek.WriteHistogram(h, str(tmp_path / "hist\x00.txt")),
                 lambda: pyvek.ReadHistogram(str(tmp_path / "hist\x00.x")),
                 lambda: pyvek.WriteCSV(pyvek.CreateCSV(1, 1), str(tmp_path / "c\x00.csv"), ","),
                 lambda: pyvek.WriteDataSet(pyvek.CreateDataSet(2, 2), str(tmp_path / "z\x00.zip"))):
        with pytest.raises(ValueError, match="^embedded null character in method"):
            call()
    assert list(tmp_path.iterdir()) == []
    # A text member refuses one too, and keeps its value.
    csv = pyvek.CreateCSV(1, 1)
    pyvek.SetCSVHeader(csv, "a")
    with pytest.raises(ValueError, match="^embedded null character"):
        pyvek.SetCSVHeader(csv, "b\x00c")


ENUM_VALUES = [-1, 7, 64, 999]


def test_enumeration_values_outside_the_constants(tmp_path):
    results = run_cases(run_python, text_arguments.enum_cases(ENUM_VALUES), tmp_path)
    # Sixteen enumeration parameters, each with four values.
    assert len(results) == 16 * len(ENUM_VALUES)
    assert [r for r in results if not sound(r)] == []


@pytest.mark.parametrize("axis", [-1, 0, 7, 64, 999, -2**31, 2**31 - 1])
def test_flip_along_x_for_any_axis_but_y_and_z(axis):
    a = np.arange(12, dtype=np.int32).reshape(3, 4)
    img = pyvek.CreateImageFromNumPy(a, False)
    assert pyvek.FlipImage(img, axis).AsNumPy().tolist() == a[:, ::-1].tolist()
    assert pyvek.FlipImage(img, pyvek.VEK_AXIS_Y).AsNumPy().tolist() == a[::-1, :].tolist()


def test_enumeration_conversion_is_that_of_int():
    img = pyvek.CreateImage(2, 2, 1)
    with pytest.raises(OverflowError, match="^in method 'ImageToMImage', argument 2 of type 'vekColorSpace'$"):
        pyvek.ImageToMImage(img, 2**31)
    with pytest.raises(TypeError, match="^in method 'ImageToMImage', argument 2 of type 'vekColorSpace'$"):
        pyvek.ImageToMImage(img, 1.0)
