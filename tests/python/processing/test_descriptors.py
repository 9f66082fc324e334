"""Feature vectors, colour quantisation and local binary patterns against NumPy and SciPy oracles.

The per-label histograms are module entries; the rest of the topic is reached through the shared
object with ctypes (it has no module entries). Codes are checked against the definition written
with NumPy: bit j - 1 from displacement j of the relation, set when that neighbour lies in the
domain and is strictly greater than the centre. scikit-image's local_binary_pattern codes circular
samples of another order and interpolation, so it is no like-for-like peer."""
import ctypes
import os
import struct

import numpy as np
import pytest
from scipy import ndimage as ndi

import pyvek
import vek_ctypes as vc
from conftest import run_python
from test_filtering import shifted

RNG = np.random.default_rng(41)


class Features(ctypes.Structure):
    _fields_ = [("val", ctypes.POINTER(ctypes.c_float)), ("n", ctypes.c_int)]


class ImageArray(ctypes.Structure):
    _fields_ = [("n", ctypes.c_long), ("val", ctypes.POINTER(vc.ImageP))]


class Point(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float), ("z", ctypes.c_float)]


FeaturesP = ctypes.POINTER(Features)
ImageArrayP = ctypes.POINTER(ImageArray)

SIGNATURES = {
    "vekCreateFeatures": (FeaturesP, [ctypes.c_int]),
    "vekDestroyFeatures": (None, [ctypes.POINTER(FeaturesP)]),
    "vekReadFeatures": (FeaturesP, [ctypes.c_char_p]),
    "vekWriteFeatures": (None, [FeaturesP, ctypes.c_char_p]),
    "vekWriteFeaturesInFile": (None, [FeaturesP, ctypes.c_int, ctypes.c_void_p]),
    "vekQuantize": (vc.ImageP, [vc.ImageP, ctypes.c_int, ctypes.c_int]),
    "vekIntensityProfile": (FeaturesP, [vc.ImageP, Point, Point]),
    "vekLocalBinaryPattern": (vc.ImageP, [vc.ImageP, vc.AdjRelP]),
    "vekVLBP": (vc.ImageP, [vc.ImageP]),
    "vek3DLBPTOP": (ImageArrayP, [vc.ImageP]),
    "vekDestroyImageArray": (None, [ctypes.POINTER(ImageArrayP)]),
    "vekExtract3DLBPTOPFeats": (FeaturesP, [vc.ImageP, vc.ImageP, ctypes.c_int, ctypes.c_bool]),
    "vekExtractVLBPFeats": (FeaturesP, [vc.ImageP, vc.ImageP, ctypes.c_int, ctypes.c_bool]),
}


@pytest.fixture(scope="module")
def lib(libvek):
    vc.bind(libvek)
    return vc.bind(libvek, SIGNATURES)


def features(lib, f):
    """The values of a vekFeatures record, which is then released."""
    out = np.ctypeslib.as_array(f.contents.val, shape=(f.contents.n,)).copy() if f.contents.n else np.zeros(0, np.float32)
    lib.vekDestroyFeatures(ctypes.byref(f))
    return out


def codes_of(lib, fn, arr, *args):
    img = vc.image_from_array(lib, arr)
    out = fn(img, *args)
    got = vc.array_from_image(out, arr.shape)
    vc.destroy_image(lib, out)
    vc.destroy_image(lib, img)
    return got


def lbp_oracle(a, offsets):
    """The codes of a (z, y, x) under the displacements (the first one, the origin, left out)."""
    a = a.astype(np.int64)
    code = np.zeros(a.shape, np.int64)
    for j, d in enumerate(offsets[1:]):
        code |= (shifted(a, d, np.iinfo(np.int64).min) > a).astype(np.int64) << j
    return code


VLBP = [(0, 0, 0), (0, 0, -1)] + [d for dz in (-1, 0, 1) for d in ((1, 0, dz), (0, -1, dz), (-1, 0, dz), (0, 1, dz))] + \
    [(0, 0, 1)]


# ---- Local binary patterns ----

@pytest.mark.parametrize("shape, radius", [((1, 17, 23), 1.5), ((1, 12, 9), 2.0), ((6, 7, 8), 1.8)])
def test_lbp_codes_equal_the_definition(lib, shape, radius):
    A = (lib.vekCircular if shape[0] == 1 else lib.vekSpheric)(radius)
    a = RNG.integers(0, 4, shape)
    got = codes_of(lib, lib.vekLocalBinaryPattern, a, A)
    np.testing.assert_array_equal(got, lbp_oracle(a, vc.relation_offsets(A)))
    lib.vekDestroyAdjRel(ctypes.byref(A))


def test_lbp_top_codes_every_slice_of_each_orientation(lib):
    vol = RNG.integers(0, 6, (5, 6, 7))
    disk = lib.vekCircular(1.4142135)
    offs = [(dx, dy) for dx, dy, _ in vc.relation_offsets(disk)]
    lib.vekDestroyAdjRel(ctypes.byref(disk))
    img = vc.image_from_array(lib, vol)
    arr = lib.vek3DLBPTOP(img)
    got = [vc.array_from_image(arr.contents.val[k], vol.shape) for k in range(3)]
    lib.vekDestroyImageArray(ctypes.byref(arr))
    vc.destroy_image(lib, img)

    def planar(s):  # the 2-D codes of slice s (rows v, columns u)
        return lbp_oracle(s[None], [(u, v, 0) for u, v in offs])[0]

    # XY slice z: (u, v) = (x, y); ZX slice y: (u, v) = (z, x); YZ slice x: (u, v) = (y, z).
    for z in range(vol.shape[0]):
        np.testing.assert_array_equal(got[0][z], planar(vol[z]))
    for y in range(vol.shape[1]):
        np.testing.assert_array_equal(got[1][:, y, :].T, planar(vol[:, y, :].T))
    for x in range(vol.shape[2]):
        np.testing.assert_array_equal(got[2][:, :, x], planar(vol[:, :, x]))


def test_vlbp_codes_fourteen_neighbours(lib):
    one = np.zeros((3, 3, 3), np.int32)
    one[2, 1, 1] = 5  # (x, y, z + 1) of the centre: bit 13
    assert codes_of(lib, lib.vekVLBP, one)[1, 1, 1] == 8192
    vol = RNG.integers(0, 3, (6, 5, 7))
    np.testing.assert_array_equal(codes_of(lib, lib.vekVLBP, vol), lbp_oracle(vol, VLBP))


def test_lbp_top_histograms_and_their_bin_counts(lib, capfd):
    vol = RNG.integers(0, 9, (4, 6, 5))
    img = vc.image_from_array(lib, vol)
    f = features(lib, lib.vekExtract3DLBPTOPFeats(img, None, 256, False))
    assert f.shape == (768,)
    arr = lib.vek3DLBPTOP(img)
    for k in range(3):
        codes = vc.array_from_image(arr.contents.val[k], vol.shape)
        np.testing.assert_array_equal(f[256 * k:256 * (k + 1)], np.bincount(codes.ravel(), minlength=256))
    lib.vekDestroyImageArray(ctypes.byref(arr))
    capfd.readouterr()
    wide = features(lib, lib.vekExtract3DLBPTOPFeats(img, None, 300, True))
    assert wide.shape == (900,) and "Number of Bins 300 > max_val + 1: 256" in capfd.readouterr().out
    np.testing.assert_allclose(wide.reshape(3, 300).sum(axis=1), 1.0, rtol=1e-6)
    vlbp = features(lib, lib.vekExtractVLBPFeats(img, None, 0, False))
    assert vlbp.shape == (16384,) and vlbp.sum() == vol.size
    vc.destroy_image(lib, img)


def label_hists(codes, labels, nbins, top):
    """vekCalcGrayImageHistForLabels: bin floor(v / ((top + 1) / nbins)), per label 0 .. L."""
    w = (top + 1) / nbins
    bins = np.minimum((codes // 1 / w).astype(np.int64), nbins - 1)
    L = labels.max()
    out = np.zeros((L + 1, nbins), np.float32)
    np.add.at(out, (labels.ravel(), bins.ravel()), 1)
    return out


def test_per_label_histograms_through_the_module(lib, tmp_path, monkeypatch):
    vol = RNG.integers(0, 5, (4, 7, 6)).astype(np.int32)
    labels = RNG.integers(0, 4, vol.shape).astype(np.int32)
    img, lab = pyvek.CreateImageFromNumPy(vol, True), pyvek.CreateImageFromNumPy(labels, True)
    top = codes_lbp_top(lib, vol)
    M = pyvek.Extract3DLBPTOPFeatsForLabels(img, lab, 32, False).AsNumPy()
    assert M.shape == (4, 96)
    want = np.hstack([label_hists(top[k], labels, 32, 255) for k in range(3)])
    np.testing.assert_array_equal(M, want)
    # VLBP per label: 16384 bins for n_bins 0, the code image left in tmp/ of the working directory.
    monkeypatch.chdir(tmp_path)
    V = pyvek.ExtractVLBPFeatsForLabels(img, lab, 0, True).AsNumPy()
    assert V.shape == (4, 16384)
    codes = lbp_oracle(vol, VLBP)
    want = label_hists(codes, labels, 16384, 16384)
    np.testing.assert_allclose(V, want / np.bincount(labels.ravel())[:, None], rtol=1e-6)
    side = pyvek.ReadImageByExt(str(tmp_path / "tmp" / "vlbp.nii.gz"))
    np.testing.assert_array_equal(np.asarray(side.AsNumPy()).reshape(vol.shape), codes)


def codes_lbp_top(lib, vol):
    img = vc.image_from_array(lib, vol)
    arr = lib.vek3DLBPTOP(img)
    out = [vc.array_from_image(arr.contents.val[k], vol.shape) for k in range(3)]
    lib.vekDestroyImageArray(ctypes.byref(arr))
    vc.destroy_image(lib, img)
    return out


def test_refused_inputs_stop_with_the_library_message():
    r = run_python("""
        import numpy as np, pyvek
        img = pyvek.CreateImageFromNumPy(np.zeros((4, 4), np.int32), False)
        pyvek.Extract3DLBPTOPFeatsForLabels(img, img, 8, False)
    """)
    assert r.returncode == 255 and "Error in vek3DLBPTOP" not in r.stderr
    assert "Error in vekExtract3DLBPTOPFeatsForLabels: \nInput image is no 3D." in r.stderr
    r = run_python("""
        import numpy as np, pyvek
        img = pyvek.CreateImageFromNumPy(np.zeros((3, 4, 4), np.int32), True)
        pyvek.Extract3DLBPTOPFeatsForLabels(img, img, 0, False)
    """)
    assert r.returncode == 255 and "Invalid nbins: 0 <= 0" in r.stderr


# ---- Feature files ----

def test_feature_files_are_raw_little_endian_floats(lib, tmp_path, capfd):
    v = np.float32([1.5, -2.0, 3.25, 1e-3])
    f = lib.vekCreateFeatures(len(v))
    ctypes.memmove(f.contents.val, v.ctypes.data, v.nbytes)
    path = tmp_path / "f.bin"
    lib.vekWriteFeatures(f, str(path).encode())
    assert path.read_bytes() == np.asarray(v, "<f4").tobytes()
    # A file written by NumPy reads back, with its size on standard output.
    other = tmp_path / "numpy.bin"
    (2 * v).astype("<f4").tofile(other)
    capfd.readouterr()
    np.testing.assert_array_equal(features(lib, lib.vekReadFeatures(str(other).encode())), 2 * v)
    assert capfd.readouterr().out == "file_size: 16 bytes\n"
    (tmp_path / "empty.bin").write_bytes(b"")
    assert features(lib, lib.vekReadFeatures(str(tmp_path / "empty.bin").encode())).shape == (0,)
    # Labelled records appended to an open stream.
    libc = ctypes.CDLL(None)
    libc.fopen.restype, libc.fopen.argtypes = ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_char_p]
    libc.fclose.argtypes = [ctypes.c_void_p]
    records = tmp_path / "records.bin"
    fp = libc.fopen(str(records).encode(), b"wb")
    lib.vekWriteFeaturesInFile(f, 7, fp)
    lib.vekWriteFeaturesInFile(f, -2, fp)
    libc.fclose(fp)
    one = lambda label: struct.pack("<ii", 0, label) + np.asarray(v, "<f4").tobytes()
    assert records.read_bytes() == one(7) + one(-2)
    lib.vekDestroyFeatures(ctypes.byref(f))
    (tmp_path / "odd.bin").write_bytes(b"x" * 13)
    r = run_python(f"""
        import ctypes
        lib = ctypes.CDLL({lib._name!r})
        lib.vekReadFeatures({str(tmp_path / "odd.bin")!r}.encode())
    """)
    assert r.returncode == 255
    assert "Error in vekReadFeatures: \nFeatures stored seems not to be floats\nSize of the file" in r.stderr


# ---- Colour quantisation and profiles ----

def test_quantised_indices_of_grey_and_colour_images(lib):
    grey = np.int32([[63, 64, 0, 255]])
    np.testing.assert_array_equal(codes_of(lib, lib.vekQuantize, grey, 4, 255), [[0, 1, 0, 3]])
    # A colour image made from RGB values by the library's conversion; the oracle quantises the RGB
    # that the conversion gives back.
    rgb = np.vstack([[[255, 0, 0], [0, 0, 255]], RNG.integers(0, 256, (40, 3))]).astype(np.int32)
    ycbcr = np.array([pyvek.RGBtoYCbCr(color(c), 255).GetValues() for c in rgb])
    back = np.array([pyvek.YCbCrtoRGB(color(c), 255).GetValues() for c in ycbcr])
    img = lib.vekCreateImage(len(rgb), 1, 1)
    planes = []
    for k, name in enumerate(("val", "Cb", "Cr")):
        buf = (ctypes.c_ushort * len(rgb))(*ycbcr[:, k]) if k else None
        planes.append(buf)
    ctypes.memmove(img.contents.val, np.ascontiguousarray(ycbcr[:, 0], np.int32).ctypes.data, 4 * len(rgb))
    img.contents.Cb, img.contents.Cr = ctypes.cast(planes[1], vc.c_ushort_p), ctypes.cast(planes[2], vc.c_ushort_p)
    for b in (4, 7):
        q = lib.vekQuantize(img, b, 255)
        got = vc.array_from_image(q, (len(rgb),))
        vc.destroy_image(lib, q)
        c = back * b // 256
        np.testing.assert_array_equal(got, c[:, 0] + b * c[:, 1] + b * b * c[:, 2])
        if b == 4:
            assert got[0] == 3 and got[1] == 48
    img.contents.Cb = img.contents.Cr = None  # the planes belong to Python
    vc.destroy_image(lib, img)


def color(values):
    c = pyvek.Color()
    c.SetValues(tuple(int(v) for v in values))
    return c


def round_half_away(s):
    return np.where(s < 0, np.trunc(s - 0.5), np.trunc(s + 0.5))


@pytest.mark.parametrize("P1, P2", [((0.5, 1.0, 0.25), (6.0, 4.5, 3.0)), ((7.2, 0.0, 4.0), (1.0, 5.3, 0.6)),
                                    ((3.0, 5.0, 0.0), (3.4, 0.2, 4.9))])
def test_profiles_sample_trilinearly_along_the_dominant_axis(lib, P1, P2):
    vol = RNG.integers(0, 100, (6, 7, 9)).astype(np.int32)
    img = vc.image_from_array(lib, vol)
    got = features(lib, lib.vekIntensityProfile(img, Point(*P1), Point(*P2)))
    vc.destroy_image(lib, img)
    d = np.float32(P2) - np.float32(P1)
    k = int(np.argmax(np.abs(d))) if abs(d[0]) < max(abs(d[1]), abs(d[2])) else 0
    if k == 1 and abs(d[1]) < abs(d[2]):
        k = 2
    step = d / np.float32(abs(d[k]))
    step[k] = np.sign(d[k])
    n = int(abs(d[k]) + 1.0)
    assert got.shape == (n,)
    pts = np.float32(P1)[None] + np.arange(n, dtype=np.float32)[:, None] * step[None]
    want = round_half_away(ndi.map_coordinates(vol.astype(np.float64), pts[:, ::-1].T.astype(np.float64), order=1))
    # Off the last column, row and slice, where the sampler takes the floor voxel instead.
    inner = np.all(pts.astype(int) + 1 < np.array(vol.shape[::-1]), axis=1)
    assert inner.sum() >= n - 1
    np.testing.assert_array_equal(got[inner], want[inner])
