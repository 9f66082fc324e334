"""The mid-sagittal plane: the symmetry score against a NumPy model (ctypes, the score is not in the
module), and the module's search, resampling and plane image on a tilted synthetic head."""
import ctypes

import numpy as np
import pytest
from scipy import ndimage as ndi

import plane_ctypes
import pyvek
from brain_heads import (brain_mirror, mirror_correlation, module_image, outline_phantom, symmetric_phantom,
                         synthetic_head)
from conftest import run_python

RNG = np.random.default_rng(1011)


class IntArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(ctypes.c_int))]


@pytest.fixture(scope="module")
def lib(libvek_path):
    lib = plane_ctypes.library(libvek_path)
    lib.vekCreateIntArray.restype = ctypes.POINTER(IntArray)
    lib.vekCreateIntArray.argtypes = [ctypes.c_long]
    lib.vekDestroyIntArray.argtypes = [ctypes.POINTER(ctypes.POINTER(IntArray))]
    lib._vekSymmetricScoreBin.restype = ctypes.c_float
    lib._vekSymmetricScoreBin.argtypes = [plane_ctypes.ImageP, ctypes.POINTER(IntArray), plane_ctypes.PlaneP]
    return lib


def score_model(bin_zyx, n, pos):
    """The share of object voxels at least 1 from the plane whose rounded mirror is an object voxel."""
    n, pos = np.asarray(n, np.float32), np.asarray(pos, np.float32)
    z, y, x = np.nonzero(bin_zyx)
    p = np.stack([x, y, z], 1).astype(np.float32)
    d = np.float32(-(n @ pos))
    dist = (p * n).sum(1, dtype=np.float32) + d
    m = p - np.float32(2) * dist[:, None] * n
    m = np.where(m >= 0, np.floor(m + np.float32(0.5)), np.ceil(m - np.float32(0.5))).astype(int)
    zs, ys, xs = bin_zyx.shape
    inside = (m >= 0).all(1) & (m[:, 0] < xs) & (m[:, 1] < ys) & (m[:, 2] < zs)
    hit = np.zeros(len(p), bool)
    hit[inside] = bin_zyx[m[inside, 2], m[inside, 1], m[inside, 0]] != 0
    return np.count_nonzero(hit & (np.abs(dist) >= 1)) / len(p)


def test_symmetric_score_equals_a_numpy_model(lib):
    b = (RNG.random((9, 11, 14)) < 0.3).astype(np.int32)
    img = plane_ctypes.image(lib, b)
    flat = np.flatnonzero(b.ravel())
    arr = lib.vekCreateIntArray(len(flat))
    for i, v in enumerate(flat[::-1]):
        arr.contents.val[i] = int(v)
    plane = lib.vekCreatePlane()
    try:
        for pos, normal in [((6.5, 5, 4), (1, 0, 0)), ((7, 5, 4), (1, 0.2, -0.1)), ((3, 2, 1), (0.6, 0.8, 0)),
                            ((7, 5, 4), (0.3, 0.9, 0.3))]:
            lib.vekSetPlanePos(plane, *pos)
            lib.vekSetPlaneOrient(plane, *normal)
            c = plane.contents
            n = (c.normal.x, c.normal.y, c.normal.z)
            assert lib._vekSymmetricScoreBin(img, arr, plane) == np.float32(score_model(b, n, pos))
    finally:
        lib.vekDestroyPlane(ctypes.byref(plane))
        lib.vekDestroyIntArray(ctypes.byref(arr))
        lib.vekDestroyImage(ctypes.byref(img))


def test_alignment_through_the_module():
    head = synthetic_head((40, 64, 64), cx=33.0, tilt=5.0)
    img = module_image(head)
    aligned, plane = pyvek.AlignBrainByMSP(img, None)
    out = aligned.AsNumPy()
    before = np.abs(head - brain_mirror(head)).sum()
    after = np.abs(out - brain_mirror(out)).sum()
    assert 2 * after <= before
    # The same resampling by the plane found, and the plane's voxels around the tilted midline.
    assert (pyvek.RotateImageToMSP(img, plane, pyvek.VEK_LINEAR_INTERPOLATION).AsNumPy() == out).all()
    drawn = pyvek.MSPAsImage(plane, img).AsNumPy()
    assert drawn.sum() == head.shape[0] * head.shape[1]
    z, y, x = np.nonzero(drawn)
    expected = 33 - np.tan(np.deg2rad(5.0)) * (y - 32)
    assert np.abs(x - expected).max() <= 2


def lesioned_head(shape, tilt):
    """A head symmetric about a plane through the column xsize // 2 tilted by `tilt` degrees, blurred
    as a scanner's point spread would (its edges stay steps otherwise, which resampling by a plane
    found to within a voxel turns into asymmetries larger than any lesion), with a bright ball on one
    side; the ball's mask."""
    zs, ys, xs = shape
    head = ndi.gaussian_filter(synthetic_head(shape, cx=xs // 2, tilt=tilt).astype(np.float64), 1.0)
    z, y, x = np.mgrid[0:zs, 0:ys, 0:xs]
    t = np.deg2rad(tilt)
    # Inside the left hemisphere, 0.2 of the width from the plane, in the head's own frame.
    u, v = 0.2 * xs, -0.1 * ys
    cx, cy = xs // 2 + np.cos(t) * u - np.sin(t) * v, ys / 2 + np.sin(t) * u + np.cos(t) * v
    ball = (x - cx) ** 2 + (y - cy) ** 2 + (z - zs / 2) ** 2 <= 9
    return np.round(np.where(ball, head + 150, head)).astype(np.int32), ball


@pytest.mark.parametrize("shape", [(28, 48, 48), (28, 48, 47)], ids=["even", "odd"])
def test_the_asymmetry_of_an_aligned_head_is_its_lesion(shape):
    """Aligned, the head is its own mirror again but for the lesion: of the k highest voxels of the
    asymmetry map, k the voxels of the lesion and of its mirror, most lie on one of the two (about
    0.95; 0.1 to 0.2 when the maps mirrored about (xsize - 1) / 2 and the plane went to xsize / 2)."""
    head, ball = lesioned_head(shape, 6.0)
    aligned, plane = pyvek.AlignBrainByMSP(module_image(head), None)
    asym = pyvek.BrainAsymMap(aligned, None).AsNumPy().ravel()
    # Where the lesion went: its mask resampled by the plane found, and the mask's mirror.
    moved = pyvek.RotateImageToMSP(module_image(ball.astype(np.int32) * 100), plane,
                                   pyvek.VEK_NEAREST_NEIGHBOR_INTERPOLATION).AsNumPy() > 0
    pair = moved | brain_mirror(moved)
    assert not (moved & brain_mirror(moved)).any()
    k = int(pair.sum())
    top = np.argsort(-asym, kind="stable")[:k]
    share = pair.ravel()[top].mean()
    assert share >= 0.8, share


def plane_error(plane, truth):
    """Degrees between the normal of a module plane and the unit vector truth, either sense."""
    n = np.array((ctypes.c_float * 6).from_address(int(plane))[3:], np.float64)  # pos, then normal
    return np.degrees(np.arccos(min(1.0, abs(n @ truth) / np.linalg.norm(n))))


# (width, symmetry column - width // 2, degrees about z, about y, about x, texture, largest error).
# The symmetry column is 2 modulo 4, so that at a quarter of the size the plane falls between two
# columns of the coarsest stage's grid (an oblique plane through the centre then won and upright
# heads came out 30 to 44 degrees off): upright heads, heads tilted about z while nodding about x
# (the three-point grid and the windows bound the precision there) and heads tilted about y, alone
# or with z (half-size search favours the upright plane there, and they came out 4.4 to 6.1 degrees
# off until the full-size window followed the count).
PHANTOMS = [
    (60, 0, 0, 0, 0, 0, 1.0), (61, 0, 0, 0, 0, 1, 1.0), (68, 0, 0, 0, 0, 0, 1.0), (69, 0, 0, 0, 0, 1, 1.0),
    (58, 1, 0, 0, 0, 0, 1.0), (66, -3, 0, 0, 0, 1, 1.0), (90, -3, 0, 0, 0, 0, 1.0),
    (62, -1, -10, 0, 7, 0, 3.5), (70, 3, 6, 0, -8, 1, 3.5), (66, 1, 10, 0, 10, 0, 3.5), (60, 0, -8, 6, 0, 0, 3.5),
    (64, 0, 0, 10, 0, 0, 3.5), (72, 2, 10, 10, 0, 0, 3.5), (80, 0, 5, -4, 0, 1, 3.5),
]


@pytest.mark.parametrize("width, offset, about_z, about_y, about_x, texture, largest", PHANTOMS)
def test_the_plane_of_a_symmetric_head_is_found(width, offset, about_z, about_y, about_x, texture, largest):
    head, truth = symmetric_phantom(width, offset, about_z, about_y, texture, about_x)
    _, plane = pyvek.AlignBrainByMSP(module_image(head), None)
    assert plane_error(plane, truth) <= largest


# (width, height to width, flat base, symmetry column - width // 2, degrees about y): heads whose
# coronal outline is near a circle, where the skull mirrors almost as well across the upright plane
# as across the true one, so that only the bumps and the cut base tell them apart; a score that
# rounds each mirror to a voxel favours the upright plane there (the head of width 70 by 8 degrees).
OUTLINE_HEADS = [
    (70, 0.95, False, 0, 8), (58, 0.85, True, 2, -10), (64, 1.15, False, -3, 6), (84, 1.05, True, 0, -8),
    (100, 0.95, True, 3, 10), (124, 1.05, False, -2, 4), (140, 1.15, True, 1, -6), (76, 0.95, False, -1, 0),
    (108, 0.85, False, 2, 0),
]


@pytest.mark.parametrize("width, height, flat, offset, about_y", OUTLINE_HEADS)
def test_the_plane_of_a_head_of_another_outline_is_found(width, height, flat, offset, about_y):
    head, truth, point = outline_phantom(width, height, flat, offset, about_y, texture=width)
    if about_y != 0:
        # The head is clearly more symmetric about its true plane than about the upright one.
        assert mirror_correlation(head, truth, point) >= mirror_correlation(head, (1, 0, 0), point) + 0.05
    _, plane = pyvek.AlignBrainByMSP(module_image(head), None)
    assert plane_error(plane, truth) <= (1.0 if about_y == 0 else 3.5)


# A plane found on a small head, one of its six floats (position, then normal) replaced.
BROKEN_PLANE = """
import ctypes, pyvek
from brain_heads import module_image, synthetic_head
img = module_image(synthetic_head((20, 24, 24)))
_, plane = pyvek.AlignBrainByMSP(img, None)
(ctypes.c_float * 6).from_address(int(plane))[{index}] = float("{value}")
"""


@pytest.mark.parametrize("index, value, call, function, named", [
    (4, "nan", "pyvek.RotateImageToMSP(img, plane, pyvek.VEK_LINEAR_INTERPOLATION)", "vekRotateImageToMSP",
     "Plane normal y nan"),
    (3, "inf", "pyvek.MSPAsImage(plane, img)", "vekMSPAsImage", "Plane normal x inf"),
    (2, "nan", "pyvek.RotateImageToMSP(img, plane, pyvek.VEK_NEAREST_NEIGHBOR_INTERPOLATION)", "vekRotateImageToMSP",
     "Plane position z nan"),
    (0, "-inf", "pyvek.MSPAsImage(plane, img)", "vekMSPAsImage", "Plane position x -inf"),
], ids=["rotate-normal-nan", "draw-normal-inf", "rotate-position-nan", "draw-position-inf"])
def test_a_plane_that_is_not_a_number_is_refused(index, value, call, function, named):
    proc = run_python(BROKEN_PLANE.format(index=index, value=value) + call + "\nprint('no error')\n")
    assert proc.returncode == 255, (proc.returncode, proc.stdout[-500:], proc.stderr)
    assert f"Error in {function}" in proc.stderr and f"{named} is not a finite number" in proc.stderr, proc.stderr
    assert "no error" not in proc.stdout
