"""OpenCV's SLIC (cv2.ximgproc, in opencv-contrib) as a peer of the superpixel row, served from its own
environment: the contrib wheel and the plain OpenCV wheel of the main environment both install the
module cv2, so they cannot share one. The row starts this script under that environment's Python
and sends it one command per line:

  load <path>     read a (H, W, 3) float32 Lab image from a .npy file
  run <path>      createSuperpixelSLIC(lab, region_size, ruler).iterate(iterations); write the labels
                  (int32, from 1) to a .npy file; answer "done"

The environment is made once by `ensure()` (python -m venv, then pip install of
bench/requirements-contrib.txt) in the user's cache folder ($XDG_CACHE_HOME, or ~/.cache, then
vek-bench/opencv-contrib-env), outside the checkout: it is shared by every checkout of the user."""
import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ENV = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache") / "vek-bench" / "opencv-contrib-env"


def python_of_env():
    return ENV / "bin" / "python"


def ensure():
    """The environment's Python, made on first use; None when it cannot be made (no registry). The
    environment counts as made once its requirements are installed: one left half-made by a failed
    install (its Python there, cv2 not) is removed, and the next use tries again."""
    py = python_of_env()
    stamp = ENV / "installed-requirements.txt"
    want = (HERE / "requirements-contrib.txt").read_text()
    if stamp.exists() and stamp.read_text() == want:
        return py
    try:
        ENV.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([sys.executable, "-m", "venv", str(ENV)], check=True, capture_output=True)
        subprocess.run([str(py), "-m", "pip", "install", "-q", "-r", str(HERE / "requirements-contrib.txt")],
                       check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        shutil.rmtree(ENV, ignore_errors=True)
        return None
    stamp.write_text(want)
    return py


def serve(region_size, ruler, iterations):
    import cv2
    import numpy as np

    lab = None
    for line in sys.stdin:
        command, _, path = line.strip().partition(" ")
        if command == "load":
            lab = np.load(path)
        elif command == "run":
            slic = cv2.ximgproc.createSuperpixelSLIC(lab, cv2.ximgproc.SLIC, region_size, ruler)
            slic.iterate(iterations)
            np.save(path, slic.getLabels().astype(np.int32) + 1)
        print("done", flush=True)


if __name__ == "__main__":
    serve(int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]))
