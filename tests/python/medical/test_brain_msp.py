"""The mid-sagittal plane: the symmetry score against a NumPy model (ctypes, the score is not in the
module), and the module's search, resampling and plane image on synthetic heads and nibabel's
sample volumes."""
import ctypes
import pathlib

import numpy as np
import pytest
from nibabel import load as load_nifti
from nibabel.testing import data_path as nibabel_data
from scipy import ndimage as ndi

import plane_ctypes
import pyvek
from brain_heads import (brain_mirror, brain_phantom, mirror_correlation, module_image, neck_phantom,
                         outline_phantom, symmetric_phantom, synthetic_head)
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


def plane_values(plane):
    """The point and the normal, (x, y, z) each, that a module plane holds."""
    v = np.array((ctypes.c_float * 6).from_address(int(plane)), np.float64)
    return v[:3], v[3:]


def plane_error(plane, truth, spacing=(1.0, 1.0, 1.0)):
    """Degrees between a module plane and the unit normal truth, in millimetres, either sense: the
    record holds the plane n . p + d = 0 in voxel coordinates, whose normal in millimetres is n
    divided by the voxel sizes."""
    n = plane_values(plane)[1] / np.asarray(spacing, np.float64)
    return np.degrees(np.arccos(min(1.0, abs(n @ truth) / np.linalg.norm(n))))


def in_box(plane, shape):
    """Whether the plane's point lies inside the (z, y, x) volume's box of voxel centres."""
    return all(0 <= c <= size - 1 for c, size in zip(plane_values(plane)[0], shape[::-1]))


def spaced_image(a, spacing):
    """The (z, y, x) array as a module image with voxel sizes (dx, dy, dz)."""
    img = module_image(a)
    img.dx, img.dy, img.dz = spacing
    return img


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


# (shape (z, y, x), voxel sizes (dx, dy, dz), degrees about z, about y, plane's offset from the centre
# in millimetres, seed, fills its field of view, bias gain, bias direction (x, y, z)). Brains cropped
# inside the skull, with no background: the box cuts the head unevenly once the plane is tilted or
# off-centre, and a score that reads the box's own border, or judges a plane by voxels whose mirror
# falls outside, found them up to 37 degrees off. Heads on voxels 1.2 to 3 times longer along z,
# tilted in millimetres: a search in voxel units loses the tilt about y. Heads under a smooth
# multiplicative ramp from 1 - g to 1 + g across the head, left-right and oblique: a score of
# gradient magnitudes followed the bright side, up to 73 degrees off at g = 0.5.
LEFT_RIGHT, OBLIQUE, OBLIQUE_3D = (1, 0, 0), (0.8, 0.6, 0), (0.7, 0.3, 0.65)
BRAINS = [
    ((28, 42, 34), (1, 1, 1), 0, 0, 0, 1, True, 0, LEFT_RIGHT),
    ((28, 42, 34), (1, 1, 1), 0, 0, 1.5, 2, True, 0, LEFT_RIGHT),
    ((28, 42, 34), (1, 1, 1), 10, 0, 1, 3, True, 0, LEFT_RIGHT),
    ((30, 44, 36), (1, 1, 1), 0, -10, 0, 4, True, 0, LEFT_RIGHT),
    ((26, 40, 34), (1, 1, 1), -7, 7, -1.5, 5, True, 0, LEFT_RIGHT),
    ((28, 42, 34), (1, 1, 1), 6, -8, 0, 6, True, 0.5, LEFT_RIGHT),
    ((37, 56, 48), (1, 1, 1.2), 0, 10, 0, 11, False, 0, LEFT_RIGHT),
    ((22, 56, 48), (1, 1, 2), -6, 8, 1, 12, False, 0, LEFT_RIGHT),
    ((18, 56, 48), (1, 1, 2.5), 0, -10, 1.5, 13, False, 0, LEFT_RIGHT),
    ((15, 56, 48), (1, 1, 3), 10, 10, -2, 14, False, 0, LEFT_RIGHT),
    ((15, 56, 48), (1, 1, 3), 0, 0, 0.5, 15, False, 0, LEFT_RIGHT),
    ((40, 56, 48), (1, 1, 1), 0, 0, 0, 21, False, 0.5, LEFT_RIGHT),
    ((40, 56, 48), (1, 1, 1), 8, 0, 1, 22, False, 0.5, (-1, 0, 0)),
    ((40, 56, 48), (1, 1, 1), 0, -8, 0, 23, False, 0.5, OBLIQUE),
    ((40, 56, 48), (1, 1, 1), -6, 6, -1, 24, False, 0.5, OBLIQUE_3D),
]
BRAIN_IDS = ["fill-upright", "fill-half-voxel", "fill-z10", "fill-y10", "fill-zy7", "fill-bias", "dz1.2-y10",
             "dz2-zy", "dz2.5-y10", "dz3-zy10", "dz3-upright", "bias-upright", "bias-z8", "bias-oblique-y8",
             "bias-oblique3d-zy6"]


@pytest.mark.parametrize("shape, spacing, about_z, about_y, offset, seed, fill, gain, direction", BRAINS,
                         ids=BRAIN_IDS)
def test_the_plane_is_found_in_millimetres(shape, spacing, about_z, about_y, offset, seed, fill, gain, direction,
                                           capfd):
    """Within 3.5 degrees, 1 upright, of the plane the brain is symmetric about in millimetres; the
    record's point inside the volume; no warning, the plane being well inside the search's window."""
    d = np.asarray(direction, np.float64)
    head, truth, _ = brain_phantom(shape, spacing, about_z, about_y, offset, seed, fill, gain, d / np.linalg.norm(d))
    _, plane = pyvek.AlignBrainByMSP(spaced_image(head, spacing), None)
    assert plane_error(plane, truth, spacing) <= (1.0 if about_z == about_y == 0 else 3.5)
    assert in_box(plane, shape), plane_values(plane)[0]
    assert "Warning" not in capfd.readouterr().out


# (degrees about z, about y, plane's offset from the centre in millimetres, seed, the field's centre
# from the brain's (x, y, z, mm)). T1 heads with neck and shoulders on voxels of 1 x 1 x 3 mm, with
# Rician noise, at half a head's size, under a receive coil's radial field of 1 +- 0.5 (R = 45 mm,
# half of a head coil's 90, its centre off the brain's): the field falls from 1.5 to 0.5 across the
# head. A score levelled by a log-linear fit found the two tilted about z and y 50 and 52 degrees off.
NECK_VOXELS = (1.0, 1.0, 3.0)
NECKS = [(0, 0, 0, 900, (-30, -27, 24)), (0, -10, 0.5, 904, (-13, 8, -1)), (7, 7, -0.75, 905, (28, 15, -15)),
         (-10, 6, 0, 906, (27, -25, -3))]


@pytest.mark.parametrize("about_z, about_y, offset, seed, field", NECKS, ids=["upright", "y10", "zy7", "z10-y6"])
def test_the_plane_of_a_head_under_a_coil_field_is_found(about_z, about_y, offset, seed, field, capfd):
    """Within 3 degrees, 1 upright, of the plane; the record's point inside; no warning."""
    spacing = NECK_VOXELS
    head, truth, _ = neck_phantom(spacing, 0.5, about_z, about_y, offset, seed, gain=0.5, field_offset=field,
                                  radius=45.0)
    _, plane = pyvek.AlignBrainByMSP(spaced_image(head, spacing), None)
    assert plane_error(plane, truth, spacing) <= (1.0 if about_z == about_y == 0 else 3.0)
    assert in_box(plane, head.shape), plane_values(plane)[0]
    assert "Warning" not in capfd.readouterr().out


def test_a_field_beyond_the_levelling_is_announced(capfd):
    """The upright head of NECKS under a field of 1 +- 0.9, which falls to a nineteenth of its peak
    across the head: the levelled head's outline no longer mirrors onto itself across the plane the
    search finds, and the search says so. When the bound of 94 % was set, 95 % or more of the
    outline mirrored onto itself on the heads the search found within a degree, 78 to 93 % on
    planes found 4 to 55 degrees off (bench/msp_phantoms.py --coils sweeps such fields)."""
    spacing = NECK_VOXELS
    head, _, _ = neck_phantom(spacing, 0.5, 0, 0, 0, 900, gain=0.9, field_offset=(-30, -27, 24), radius=45.0)
    pyvek.AlignBrainByMSP(spaced_image(head, spacing), None)
    out = capfd.readouterr().out
    assert "Warning in vekAlignBrainByMSP" in out, out
    assert "of the volume's foreground mirrors onto its foreground across the plane found" in out


@pytest.mark.parametrize("offset, warned", [(20, True), (-20, True), (14, False)])
def test_a_plane_at_the_window_limit_is_announced(offset, warned, capfd):
    """A head whose plane lies 20 columns off the middle of a volume 96 wide, beyond the search's
    window of 16, comes back at the window's limit with a warning; at 14 it is found, silently."""
    head, truth = symmetric_phantom(96, offset)
    _, plane = pyvek.AlignBrainByMSP(module_image(head), None)
    out = capfd.readouterr().out
    assert ("Warning in vekAlignBrainByMSP" in out) == warned, out
    if warned:
        assert "within a voxel of the search's limit 48 +- 16.00" in out
    else:
        assert plane_error(plane, truth) <= 1.0


SAME_AT_ANY_THREAD_COUNT = """
import ctypes, hashlib
import pyvek
from brain_heads import brain_phantom, module_image, neck_phantom
spacing = {spacing}
head = {head}[0]
img = module_image(head)
img.dx, img.dy, img.dz = spacing
out, plane = pyvek.AlignBrainByMSP(img, None)
print(bytes((ctypes.c_float * 6).from_address(int(plane))).hex(), hashlib.sha256(out.AsNumPy().tobytes()).hexdigest())
"""
HEADS_AT_THREAD_COUNTS = {
    "biased-brain": ("(1, 1, 2)", "brain_phantom((22, 56, 48), (1, 1, 2), -6, 8, 1, 12, False, 0.5)", (1, 3, 8)),
    "coil-field-neck": (str(NECK_VOXELS), f"neck_phantom({NECK_VOXELS}, 0.5, 7, 7, -0.75, 905, gain=0.5, "
                        "field_offset=(28, 15, -15), radius=45.0)", (1, 2)),
}


@pytest.mark.parametrize("name", HEADS_AT_THREAD_COUNTS)
def test_the_plane_is_the_same_at_any_thread_count(name):
    """The candidates are scored in parallel, each by one thread, and the field fitted in one: the
    plane and the aligned volume have the same bits at every thread count."""
    spacing, head, counts = HEADS_AT_THREAD_COUNTS[name]
    script = SAME_AT_ANY_THREAD_COUNT.format(spacing=spacing, head=head)
    runs = [run_python(script, env={"OMP_NUM_THREADS": str(n)}) for n in counts]
    assert all(r.returncode == 0 for r in runs), [r.stderr[-500:] for r in runs]
    found = {r.stdout.strip().splitlines()[-1] for r in runs}
    assert len(found) == 1, found


def nifti_volume(name, volume=None):
    """One of nibabel's sample files as a (z, y, x) int32 array and its voxel sizes (dx, dy, dz)."""
    img = load_nifti(pathlib.Path(nibabel_data) / name)
    a = np.asanyarray(img.dataobj)
    if volume is not None:
        a = a[..., volume]
    return np.round(a).astype(np.int32).transpose(2, 1, 0).copy(), tuple(float(z) for z in img.header.get_zooms()[:3])


def turned(about_z, about_y):
    """The unit normal at azimuth about_z and elevation about_y degrees: (1, 0, 0) turned toward +z
    by about_y, then about z by about_z."""
    a, b = np.deg2rad(about_z), np.deg2rad(about_y)
    return np.array([np.cos(a) * np.cos(b), np.sin(a) * np.cos(b), np.sin(b)])


class MirrorCorrelation:
    """The correlation of a volume's values with those at their mirror images across a plane, in
    millimetres, read trilinearly, over the voxels (every step-th along each axis) whose mirror lies
    inside the volume."""

    def __init__(self, vol, spacing, step):
        self.vol, self.d = vol.astype(np.float64), np.asarray(spacing, np.float64)
        z, y, x = np.mgrid[0:vol.shape[0]:step, 0:vol.shape[1]:step, 0:vol.shape[2]:step]
        self.p = np.stack([x.ravel(), y.ravel(), z.ravel()], 1) * self.d
        self.a = self.vol[z.ravel(), y.ravel(), x.ravel()]
        self.top = np.array(vol.shape[::-1]) - 1

    def __call__(self, normal, x0):
        """The plane with the unit normal (x, y, z) through column x0 of the centre row and slice."""
        centre = np.array([x0, (self.vol.shape[1] - 1) / 2, (self.vol.shape[0] - 1) / 2]) * self.d
        m = (self.p - 2 * ((self.p - centre) @ normal)[:, None] * normal) / self.d
        keep = ((m >= 0) & (m <= self.top)).all(1)
        b = ndi.map_coordinates(self.vol, m[keep][:, ::-1].T, order=1)
        return np.corrcoef(self.a[keep], b)[0, 1]


def brute_force_plane(vol, spacing):
    """The plane of the highest mirror correlation (on about 15,000 voxels), by exhaustive search on
    grids: the column of the upright plane, then tilts up to 12 degrees about z and y by 2 around it
    and its neighbours, then +-1.5 degrees by 0.5 and the column by a quarter around the best; its
    unit normal (x, y, z)."""
    corr = MirrorCorrelation(vol, spacing, max(1, round((vol.size / 15000) ** (1 / 3))))
    xs = vol.shape[2]
    x0 = max(np.arange(xs / 3, 2 * xs / 3 + 0.5, 1.0), key=lambda x: corr(turned(0, 0), x))
    grid = [(a, b, x) for a in np.arange(-12, 12.5, 2) for b in np.arange(-12, 12.5, 2) for x in (x0 - 1, x0, x0 + 1)]
    a0, b0, x0 = max(grid, key=lambda g: corr(turned(g[0], g[1]), g[2]))
    grid = [(a, b, x) for a in np.arange(a0 - 1.5, a0 + 1.75, 0.5) for b in np.arange(b0 - 1.5, b0 + 1.75, 0.5)
            for x in np.arange(x0 - 0.5, x0 + 0.75, 0.25)]
    a, b, _ = max(grid, key=lambda g: corr(turned(g[0], g[1]), g[2]))
    return turned(a, b)


def test_the_upright_plane_of_a_brain_that_fills_its_field_of_view():
    """nibabel's anatomical.nii, 33 x 41 x 25 voxels of 2 mm cropped inside the head: its plane is
    upright (the score of gradient strengths found one 45 degrees off, through a point outside)."""
    vol, spacing = nifti_volume("anatomical.nii")
    _, plane = pyvek.AlignBrainByMSP(spaced_image(vol, spacing), None)
    assert plane_error(plane, np.array([1.0, 0.0, 0.0]), spacing) <= 1.0
    assert in_box(plane, vol.shape)


@pytest.mark.parametrize("name, volume", [("example4d.nii.gz", 1), ("reoriented_anat_moved.nii", None)])
def test_the_plane_of_a_sample_volume_maximises_its_mirror_correlation(name, volume):
    """Within 2 degrees, in millimetres, of the plane a brute-force search of the mirror correlation
    finds: volume 1 of example4d.nii.gz (2 x 2 x 2.2 mm) and reoriented_anat_moved.nii, a brain
    turned by about 13 degrees."""
    vol, spacing = nifti_volume(name, volume)
    _, plane = pyvek.AlignBrainByMSP(spaced_image(vol, spacing), None)
    assert plane_error(plane, brute_force_plane(vol, spacing), spacing) <= 2.0
    assert in_box(plane, vol.shape)


def test_the_message_of_an_empty_stage_names_the_plane_returned(capfd):
    """nibabel's functional.nii, 17 x 21 x 3 voxels of 4 x 4 x 8 mm: at a quarter of the size no
    candidate scores, and the search goes on from the centre; the warning gives the plane returned,
    where it crosses the centre row and slice in the volume's own voxels, not a column of the quarter-size
    volume."""
    vol, spacing = nifti_volume("functional.nii", 0)
    _, plane = pyvek.AlignBrainByMSP(spaced_image(vol, spacing), None)
    out = capfd.readouterr().out
    pos, normal = plane_values(plane)
    zs, ys, _ = vol.shape
    x = pos[0] - (normal[1] * (ys // 2 - pos[1]) + normal[2] * (zs // 2 - pos[2])) / normal[0]
    assert ("No candidate plane scored above 0 at a quarter of the size: the search went on around the plane through "
            f"the centre, and the plane found crosses the centre row and slice at x = {x:.2f}") in out, out
    assert "through the centre is used" not in out
    assert in_box(plane, vol.shape)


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
