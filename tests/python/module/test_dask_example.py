"""examples/segment_folder.py: a folder of images and a volume, segmented by worker processes of a
local Dask cluster, gives file by file the label images that the demo's watersheds give in this
process; a damaged file among them is reported failed, the others are still written, and the run
ends with a non-zero status."""
import os
import subprocess
import sys

import nibabel
import numpy as np

import pyvek
from conftest import ROOT

sys.path.insert(0, str(ROOT / "examples"))
import demo  # noqa: E402


def test_folder_with_a_damaged_file(tmp_path):
    source, out = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    photo = pyvek.ReadImageByExt(str(demo.PHOTO)).AsNumPy()
    for name, (y, x) in {"a": (0, 0), "b": (96, 96)}.items():
        part = pyvek.CreateImageFromNumPy(np.ascontiguousarray(photo[y:y + 96, x:x + 96]), False)
        pyvek.WriteImageByExt(part, str(source / f"{name}.png"))
    # An uncompressed volume: its labels must come back as .nii, not .nii.gz nor a PNG slice.
    pyvek.WriteImageByExt(pyvek.ReadImageByExt(str(demo.VOLUME)), str(source / "vol.nii"))
    whole = (source / "a.png").read_bytes()
    (source / "cut.png").write_bytes(whole[:len(whole) // 2])
    (source / "notes.txt").write_text("not an image")

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "segment_folder.py"), str(source), str(out),
                           "--workers", "2"], capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 1, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[-1].startswith("4 files, 1 failed, in "), proc.stdout
    by_file = {line.split(":")[0]: line for line in lines[:-1]}
    assert sorted(by_file) == ["a.png", "b.png", "cut.png", "vol.nii"], proc.stdout

    # The truncated file: the reader's error, in the file's own line, and no output for it.
    assert by_file["cut.png"].startswith("cut.png: failed (exit status 255: Error in vek"), by_file["cut.png"]

    for name in ("a", "b"):
        here = demo.segment_photo(pyvek.ReadImageByExt(str(source / f"{name}.png"))).label.AsNumPy()
        there = pyvek.ReadImageByExt(str(out / f"{name}-labels.png")).AsNumPy()
        assert np.array_equal(here, there), name
        assert by_file[f"{name}.png"] == f"{name}.png: {here.max()} regions -> {name}-labels.png"

    here = demo.segment_volume(pyvek.ReadImageByExt(str(source / "vol.nii"))).label.AsNumPy()
    written = nibabel.load(out / "vol-labels.nii")
    assert written.shape == nibabel.load(source / "vol.nii").shape == here.shape[::-1]
    assert np.array_equal(np.asarray(written.dataobj).transpose(), here)
    assert by_file["vol.nii"] == f"vol.nii: {here.max()} regions -> vol-labels.nii"

    assert sorted(p.name for p in out.iterdir()) == ["a-labels.png", "b-labels.png", "vol-labels.nii"]
