"""File names: plain paths whatever the library function's form, and the strict ASCII form."""
import pytest

import _pyvek_twin as twin
import pyvek
from conftest import run_python


def test_printf_paths_are_plain_paths(tmp_path):
    b = pyvek.CreateBMap(12)
    pyvek.BMapSet1(b, 2)
    pyvek.BMapSet1(b, 11)
    path = tmp_path / "a%d%s.bmap"
    pyvek.WriteBMap(b, str(path))
    assert path.read_bytes() == b"12\n\x04\x08"
    back = pyvek.ReadBMap(str(path))
    assert (back.n, back.nbytes) == (12, 2)
    assert [i for i in range(12) if pyvek.BMapValue(back, i)] == [2, 11]


def test_variadic_entries_ignore_further_arguments(tmp_path):
    path = tmp_path / "bits.bmap"
    pyvek.WriteBMap(pyvek.CreateBMap(3), str(path), "ignored", 7)
    assert pyvek.ReadBMap(str(path), 1, 2).n == 3


def test_utf8_paths_reach_the_library(tmp_path):
    path = tmp_path / "é.bmap"
    pyvek.WriteBMap(pyvek.CreateBMap(9), str(path))
    assert path.read_bytes()[:2] == b"9\n"


def test_ascii_file_names():
    assert twin.TwinPathLength("abc.png") == 7
    with pytest.raises(UnicodeEncodeError):
        twin.TwinPathLength("é.png")
    with pytest.raises(TypeError, match="^in method 'TwinPathLength', argument 1 of type 'char const \\*'$"):
        twin.TwinPathLength(None)


def test_read_image_by_ext_paths(tmp_path):
    img = pyvek.CreateImage(3, 2, 1)
    pyvek.SetImage(img, 9)
    path = tmp_path / "a%d.png"
    pyvek.WriteImageByExt(img, str(path))
    assert path.exists() and [p.name for p in tmp_path.iterdir()] == ["a%d.png"]
    # The file of that very name, whatever '%' would mean to a format; further arguments are ignored.
    back = pyvek.ReadImageByExt(str(path), "ignored", 3)
    assert (back.xsize, back.ysize) == (3, 2) and back.AsNumPy().tolist() == [[9, 9, 9], [9, 9, 9]]
    with pytest.raises(UnicodeEncodeError):
        pyvek.ReadImageByExt(str(tmp_path / "é%d.png"))


def test_library_errors_end_the_process(tmp_path):
    proc = run_python(f"""
        import pyvek
        pyvek.ReadBMap({str(tmp_path / 'missing.bmap')!r})
        print("not reached")
    """)
    assert proc.returncode == 255
    assert proc.stderr.startswith("\nError in vekReadBMap: \n") and proc.stdout == ""
