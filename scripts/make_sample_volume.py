#!/usr/bin/env python3
"""Writes data/blobs.nii.gz, the small synthetic volume of `make demo`.

Six bright ellipsoids of different grey levels on a dark background, 64 x 64 x 64 voxels, with
Gaussian noise. The random generator is seeded, so the file comes out the same on every run. The
volume is written by the library itself, so the demo reads exactly what the library writes.

Run from the repository root with the module on the path, e.g. after `make demo`:
    PYTHONPATH=build/release/python/site .venv/bin/python scripts/make_sample_volume.py
"""
import pathlib
import sys

import numpy as np

import pyvek

SIZE = 64
BACKGROUND = 40
NOISE = 10.0
# centre (z, y, x), semi-axes (z, y, x), grey level
BLOBS = [
    ((18, 20, 20), (10, 8, 9), 120),
    ((20, 44, 22), (8, 11, 8), 200),
    ((44, 20, 44), (9, 9, 12), 160),
    ((46, 46, 46), (11, 9, 9), 230),
    ((16, 40, 48), (6, 6, 6), 90),
    ((46, 16, 16), (7, 10, 7), 180),
]


def blob_masks():
    """One boolean array (z, y, x) per blob, in the order of BLOBS."""
    z, y, x = np.mgrid[0:SIZE, 0:SIZE, 0:SIZE].astype(np.float64)
    return [((z - cz) / az) ** 2 + ((y - cy) / ay) ** 2 + ((x - cx) / ax) ** 2 <= 1.0
            for (cz, cy, cx), (az, ay, ax), _ in BLOBS]


def make_volume(seed=20240):
    """The volume as int32 values (z, y, x)."""
    vol = np.full((SIZE, SIZE, SIZE), float(BACKGROUND))
    for inside, (_, _, level) in zip(blob_masks(), BLOBS):
        vol[inside] = level
    vol += np.random.default_rng(seed).normal(0.0, NOISE, vol.shape)
    return np.clip(np.rint(vol), 0, 255).astype(np.int32)


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "data/blobs.nii.gz")
    img = pyvek.CreateImageFromNumPy(np.ascontiguousarray(make_volume()), True)
    pyvek.WriteImageByExt(img, str(out))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
