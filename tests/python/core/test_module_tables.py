"""CSV tables, paths, raw matrices and file sets through the module."""
import struct

import numpy as np
import pytest

import pyvek
from conftest import run_python

TABLE = "name,age\nann,42\nbob,7\n"


def test_csv_read_write_copy_merge(tmp_path):
    src = tmp_path / "people.csv"
    src.write_text(TABLE)
    csv = pyvek.ReadCSV(str(src), ",")
    # The first line is a header: its cells begin with letters and the next line holds a number.
    assert (csv.nrows, csv.ncols) == (2, 2) and csv.header is not None
    out = tmp_path / "out.csv"
    pyvek.WriteCSV(csv, str(out), ",")
    assert out.read_text() == TABLE
    copy = pyvek.CopyCSV(csv)
    pyvek.WriteCSV(copy, str(out), ";")
    assert out.read_text() == TABLE.replace(",", ";")
    merged = pyvek.MergeCSVs(csv, copy)
    assert (merged.nrows, merged.ncols) == (4, 2)
    pyvek.WriteCSV(merged, str(out), ",")
    assert out.read_text() == TABLE + TABLE.split("\n", 1)[1]
    pyvek.SetCSVHeader(merged, "first,second")
    pyvek.WriteCSV(merged, str(out), ",")
    assert out.read_text().splitlines()[0] == "first,second"


def test_created_csv_and_print(tmp_path, capfd):
    csv = pyvek.CreateCSV(2, 3)
    assert (csv.nrows, csv.ncols, csv.header) == (2, 3, None)
    pyvek.SetCSVHeader(csv, "a,b,c")
    out = tmp_path / "blank.csv"
    pyvek.WriteCSV(csv, str(out), ",")
    assert out.read_text() == "a,b,c\n,,\n,,\n"
    capfd.readouterr()
    pyvek.PrintCSV(pyvek.ReadCSV(str(out), ","))
    # A header needs a number on the second line: this file reads as three plain rows.
    assert capfd.readouterr().out == "nrows: 3, ncols: 3\na,b,c\n,,\n,,\n\n"


def test_csv_file_names_are_strict_ascii(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        pyvek.WriteCSV(pyvek.CreateCSV(1, 1), str(tmp_path / "é.csv"), ",")
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("call, expected", [
    (lambda: pyvek.Filename("/a/b/img.png", ".png"), "img"),
    (lambda: pyvek.Filename("/a/b/img.png", None), "img.png"),
    (lambda: pyvek.Filename("a/b/", None), ""),
    (lambda: pyvek.Dirname("a/b/c"), "a/b"),
    (lambda: pyvek.Dirname("/c"), ""),
    (lambda: pyvek.FileExt("dir/img.nii.gz"), ".nii.gz"),
    (lambda: pyvek.FileExt(".hidden"), ""),
    (lambda: pyvek.Basename("dir/img.nii.gz"), "dir/img"),
    (lambda: pyvek.Basename("dir/noext"), "dir/noext"),
])
def test_paths(call, expected):
    assert call() == expected


def test_raw_matrices_and_printing(tmp_path, capfd):
    values = np.array([[1.5, -2.0, 3.25], [0.0, 4.0, -0.5]], dtype=np.float32)
    m = pyvek.CreateMatrix(3, 2)
    assert (m.nrows, m.ncols) == (2, 3) and not m.AsNumPy().any()
    m.FromNumPy(values)
    path = tmp_path / "m.raw"
    pyvek.WriteRawMatrix(m, str(path))
    assert path.read_bytes() == struct.pack("<ii", 3, 2) + values.astype("<f4").tobytes()
    np.testing.assert_array_equal(pyvek.ReadRawMatrix(str(path)).AsNumPy(), values)
    capfd.readouterr()
    pyvek.PrintMatrix(m)
    assert capfd.readouterr().out == "\n1.500000 -2.000000 3.250000 \n0.000000 4.000000 -0.500000 \n"
    im = pyvek.CreateIntMatrix(2, 3)
    assert (im.nrows, im.ncols) == (3, 2) and not im.AsNumPy().any()
    im.FromNumPy(np.array([[1, 2], [3, 4], [5, 6]], dtype=np.int32))
    pyvek.PrintIntMatrix(im)
    lines = capfd.readouterr().out.splitlines()
    assert [line.split(" = ")[0] for line in lines] == ["[0]", "[1]", "[2]"]
    assert [[int(v) for v in line.split("[")[2].strip(" ]").split(",")] for line in lines] == [[1, 2], [3, 4], [5, 6]]


def test_file_sets_from_a_directory_or_a_list(tmp_path):
    root = tmp_path / "tree"
    (root / "sub").mkdir(parents=True)
    for name in ["b.txt", "a.txt", "sub/c.txt"]:
        (root / name).write_text("x")
    # A directory's own files sorted by path, then its subdirectories'.
    fs = pyvek.LoadFileSetFromDirOrCSV(str(root), 0, False)
    assert fs.GetPaths() == [str(root / n) for n in ["a.txt", "b.txt", "sub/c.txt"]]
    listing = tmp_path / "list.csv"
    listing.write_text(f"{root / 'b.txt'}\n{root / 'a.txt'}\n")
    assert pyvek.LoadFileSetFromDirOrCSV(str(listing), 0, False).GetPaths() == \
        [str(root / "b.txt"), str(root / "a.txt")]
    assert pyvek.LoadFileSetFromDirOrCSV(str(listing), 0, True).GetPaths() == \
        [str(root / "a.txt"), str(root / "b.txt")]


def test_a_table_past_the_memory_is_refused_before_it_is_made():
    # 10^10 cells of 4096 bytes.
    proc = run_python("import pyvek\npyvek.CreateCSV(1000000, 10000)", timeout=60)
    assert proc.returncode == 255 and "Error in vekCreateCSV: \nThe table needs " in proc.stderr, proc.stderr
    assert "bytes of memory of this machine" in proc.stderr
