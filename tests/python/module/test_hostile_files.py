"""Hostile files against the readers of the shared object: each is refused, or read, within the
memory that the README's "Malformed input" section promises for its kind of file, as measured by
hostile_runner. The inputs are the regressions kept for the fuzz targets, plus CSV files too large
to keep.
"""
import pytest

from conftest import ROOT
from hostile_runner import run_reader

REGRESSIONS = ROOT / "tests" / "fuzz" / "regressions"
MiB = 1 << 20


# Refused files: reader, regression file and the message of the refusal. Each costs little: none of
# them holds more than a few hundred bytes of data (the JPEG's rows are 48 bytes), and before the
# mends they cost 8 GB of tables, a bit map of negative size and a 5 MB image.
REFUSED = [
    ("vekReadFImage", "fuzz_npy_images/shape_huge_by_zero.npy",
     "Error in vekReadFImage: \nArray shape (2147483647, 0) exceeds the record's limits"),
    ("vekReadFImage", "fuzz_npy_images/shape_huge_by_one_by_zero.npy",
     "Error in vekReadFImage: \nArray shape (2147483647, 1, 0) exceeds the record's limits"),
    ("vekReadBMap", "fuzz_vekReadBMap/negative_count", "Error in vekReadBMap: \nError when reading the Bit Map Size"),
    ("vekReadImageJPEG", "fuzz_vekReadImageJPEG/truncated_tall.jpg",
     "Error in vekReadImageJPEG: \nPremature end of JPEG file"),
]


@pytest.mark.parametrize("reader,name,message", REFUSED, ids=[r[1] for r in REFUSED])
def test_hostile_file_is_refused_within_bounds(libvek_path, reader, name, message):
    status, out, growth = run_reader(libvek_path, reader, "ss", ["%s", str(REGRESSIONS / name)])
    assert status == 255, out
    assert message in out
    # The process's own exit path and the reader's fixed state come to about half a megabyte.
    assert growth <= 2 * MiB, f"{growth / MiB:.1f} MiB"


# CSV files of empty cells: a table costs its text once plus a pointer per cell and per row.
CSV_FILES = [
    ("separators", "," * (4 * MiB), 9),
    ("empty_lines", "\n" * (2 * MiB), 17),
    ("numbers", "0.123456,1.234567,-3.456789\n" * (MiB // 8), 3),
]


@pytest.mark.parametrize("text,times", [c[1:] for c in CSV_FILES], ids=[c[0] for c in CSV_FILES])
def test_csv_memory_follows_the_file(libvek_path, tmp_path, text, times):
    path = tmp_path / "t.csv"
    path.write_text(text)
    status, out, growth = run_reader(libvek_path, "vekReadCSV", "sc", [str(path), ","])
    assert status == 0, out
    assert growth <= times * len(text) + MiB, f"{growth / len(text):.1f} times the file"
