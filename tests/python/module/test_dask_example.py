"""examples/segment_folder.py: a folder of images segmented by worker processes of a local Dask
cluster gives, file by file, the label images that the demo's watershed gives in this process."""
import os
import subprocess
import sys

import numpy as np

import pyvek
from conftest import ROOT

sys.path.insert(0, str(ROOT / "examples"))
import demo  # noqa: E402


def test_folder_is_segmented_by_two_worker_processes(tmp_path):
    photo = pyvek.ReadImageByExt(str(demo.PHOTO)).AsNumPy()
    (tmp_path / "in").mkdir()
    corners = {"a": (0, 0), "b": (0, 96), "c": (96, 0), "d": (96, 96), "e": (48, 48)}
    for name, (y, x) in corners.items():
        part = pyvek.CreateImageFromNumPy(np.ascontiguousarray(photo[y:y + 96, x:x + 96]), False)
        pyvek.WriteImageByExt(part, str(tmp_path / "in" / f"{name}.png"))
    (tmp_path / "in" / "notes.txt").write_text("not an image")

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "segment_folder.py"), str(tmp_path / "in"),
                           str(tmp_path / "out"), "--workers", "2"], capture_output=True, text=True, env=env,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[-1].startswith("5 files in ") and "worker processes" in lines[-1]
    for name, line in zip(sorted(corners), lines):
        here = demo.segment_photo(pyvek.ReadImageByExt(str(tmp_path / "in" / f"{name}.png"))).label.AsNumPy()
        there = pyvek.ReadImageByExt(str(tmp_path / "out" / f"{name}-labels.png")).AsNumPy()
        assert np.array_equal(here, there), name
        assert line == f"{name}.png: {here.max()} regions"
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [f"{n}-labels.png" for n in sorted(corners)]
