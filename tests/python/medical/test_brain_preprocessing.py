"""Brain MRI pre-processing: bias-field correction through the stand-in program that scripts/setup
installs (found with ZADADE_DIR=build/zadade) against SimpleITK's N4 run in process, and the
pipeline through the module."""
import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

import pyvek
from conftest import ROOT
from brain_heads import module_image, synthetic_head
from vek_ctypes import Image, array_from_image, bind, destroy_image, image_from_array

ImageP = ctypes.POINTER(Image)
ZADADE = ROOT / "build" / "zadade"


@pytest.fixture(scope="module")
def lib(libvek_path):
    return bind(ctypes.CDLL(libvek_path), {
        "vekCreateImage": (ImageP, [ctypes.c_int] * 3),
        "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
        "vekN4BiasFieldCorrection": (ImageP, [ImageP, ImageP, ctypes.c_int, ctypes.POINTER(ImageP)]),
    })


def biased_head(size=64):
    head = synthetic_head((size, size, size)).astype(np.float64)
    z, y, x = np.mgrid[0:size, 0:size, 0:size] / (size - 1)
    field = 0.8 + 0.48 * (0.6 * x + 0.25 * y + 0.15 * z)  # smooth, max/min = 1.6
    return head, np.round(head * field).astype(np.int32)


# SimpleITK's N4 with the settings the library passes (shrink 4, four levels of 50 iterations,
# threshold 1e-4, the voxels above 0 as mask), in a process of its own.
PEER = """
import sys
import numpy as np
import SimpleITK as sitk
img = sitk.GetImageFromArray(np.load(sys.argv[1]).astype(np.float32))
n4 = sitk.N4BiasFieldCorrectionImageFilter()
n4.SetMaximumNumberOfIterations([50] * 4)
n4.SetConvergenceThreshold(1e-4)
mask = sitk.Cast(img > 0, sitk.sitkUInt8)
n4.Execute(sitk.Shrink(img, [4] * 3), sitk.Shrink(mask, [4] * 3))
np.save(sys.argv[2], sitk.GetArrayFromImage(img / sitk.Exp(n4.GetLogBiasFieldAsImage(img))))
"""


def brain_cv(values, tissue):
    v = values[tissue].astype(np.float64)
    return v.std() / v.mean()


def test_correction_through_the_installed_program_matches_simpleitk(lib, monkeypatch, tmp_path):
    assert (ZADADE / "externals" / "ANTs" / "Linux" / "N4BiasFieldCorrection").is_file(), "run scripts/setup"
    monkeypatch.setenv("ZADADE_DIR", str(ZADADE))
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    # The program and the peer run outside the sanitizers' preload, one ITK thread each: threads
    # only contend on a busy machine for a volume this small.
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    monkeypatch.setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", "1")
    head, biased = biased_head()
    tissue = (head >= 140) & (head <= 220)

    img = image_from_array(lib, biased)
    bias = ImageP()
    out = lib.vekN4BiasFieldCorrection(img, None, 4, ctypes.byref(bias))
    try:
        corrected = array_from_image(out, biased.shape)
        field = array_from_image(bias, biased.shape) / 1000.0
    finally:
        for p in (img, out, bias):
            destroy_image(lib, p)

    strong = biased >= 100
    assert np.all(np.abs(corrected * field - biased)[strong] <= 0.01 * biased[strong])

    np.save(tmp_path / "biased.npy", biased)
    subprocess.run([sys.executable, "-c", PEER, str(tmp_path / "biased.npy"), str(tmp_path / "peer.npy")], check=True,
                   env=dict(os.environ))
    peer = np.load(tmp_path / "peer.npy")

    before, mine, theirs = brain_cv(biased, tissue), brain_cv(corrected, tissue), brain_cv(peer, tissue)
    assert mine < before
    assert abs(mine - theirs) <= 0.05 * theirs


def test_pipeline_entry_stretches_and_aligns():
    head = synthetic_head((14, 20, 24)) * 5
    img = module_image(head)
    out, plane = pyvek.BrainMRIPreProcessing(img, 12, None, None, None, None, True, True, False, True, None)
    # The alignment ran on the stretched volume: aligning it again by the plane found gives the same.
    stretched = pyvek.BrainMRIPreProcessing(img, 12, None, None, None, None, True, True, True, True, None)[0]
    assert stretched.AsNumPy().max() == 4095
    again = pyvek.RotateImageToMSP(stretched, plane, pyvek.VEK_LINEAR_INTERPOLATION).AsNumPy()
    assert (out.AsNumPy() == again).all()
    # The last step matches the histogram to the reference, inside the masks.
    ref = module_image(synthetic_head((14, 20, 24)) * 2 + 7)
    mask = module_image((head > 0).astype(np.int32))
    matched = pyvek.BrainMRIPreProcessing(img, 0, None, mask, ref, mask, True, True, True, False, None)[0]
    assert (matched.AsNumPy() == pyvek.MatchHistogram(img, mask, ref, mask).AsNumPy()).all()
