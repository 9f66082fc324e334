"""NIfTI files and float images through the shared object, checked against nibabel and numpy."""
import ctypes
import subprocess
import sys
import textwrap

import nibabel as nib
import numpy as np
import pytest

from vek_ctypes import FImageP as FIMG
from vek_ctypes import ImageP as IMG


@pytest.fixture(scope="module")
def lib(libvek_path):
    lib = ctypes.CDLL(libvek_path)
    lib.vekReadImageNIfTI.restype = IMG
    lib.vekCreateImage.restype = IMG
    lib.vekCreateImage.argtypes = [ctypes.c_int] * 3
    lib.vekDestroyImage.argtypes = [ctypes.POINTER(IMG)]
    lib.vekReadFImage.restype = FIMG
    lib.vekCreateFImage.restype = FIMG
    lib.vekCreateFImage.argtypes = [ctypes.c_int] * 3
    lib.vekDestroyFImage.argtypes = [ctypes.POINTER(FIMG)]
    return lib


def volume_of(img):
    """The image's values as a numpy array indexed [x, y, z] (nibabel's order), and its voxel sizes."""
    im = img.contents
    flat = np.ctypeslib.as_array(im.val, shape=(im.n,)).copy()
    return flat.reshape((im.zsize, im.ysize, im.xsize)).transpose(2, 1, 0), (im.dx, im.dy, im.dz)


def read_nifti(lib, path):
    img = lib.vekReadImageNIfTI(b"%s", str(path).encode())
    try:
        return volume_of(img)
    finally:
        lib.vekDestroyImage(ctypes.byref(img))


def run_child(libvek_path, body):
    code = textwrap.dedent(
        f"""
        import ctypes
        lib = ctypes.CDLL({libvek_path!r})
        """
    ) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True)


LPS = np.diag([-1.0, -1.0, 1.0, 1.0])


def expected_from(values):
    """What the reader makes of real values: the minimum subtracted, rounded half up."""
    v = np.asarray(values, dtype=np.float64)
    return np.floor(v - v.min() + 0.5).astype(np.int64)


DTYPES = {
    "uint8": (0, 255),
    "int8": (-128, 127),
    "int16": (-3000, 3000),
    "uint16": (0, 65535),
    "int32": (-1_000_000_000, 1_000_000_000),
    "float32": (-50.0, 50.0),
}


@pytest.mark.parametrize("ext", [".nii", ".nii.gz"])
@pytest.mark.parametrize("dtype", list(DTYPES))
def test_nibabel_files_read_with_sizes_spacing_and_values(lib, tmp_path, dtype, ext):
    rng = np.random.default_rng(7)
    lo, hi = DTYPES[dtype]
    if dtype == "float32":
        data = rng.uniform(lo, hi, size=(6, 5, 4)).astype(np.float32)
    else:
        data = rng.integers(lo, hi, size=(6, 5, 4), endpoint=True).astype(dtype)
        data[0, 0, 0], data[1, 0, 0] = lo, hi
    affine = LPS @ np.diag([0.5, 1.25, 2.0, 1.0])
    img = nib.Nifti1Image(data, affine)
    img.set_data_dtype(np.dtype(dtype))
    path = tmp_path / f"vol{ext}"
    nib.save(img, path)
    values, spacing = read_nifti(lib, path)
    assert values.shape == (6, 5, 4)
    assert spacing == (0.5, 1.25, 2.0)
    np.testing.assert_array_equal(values, expected_from(nib.load(path).get_fdata()))


def test_float64_only_compressed(lib, libvek_path, tmp_path):
    data = np.array([[[1.0], [2.25]], [[-3.5], [10.0]]])
    img = nib.Nifti1Image(data, LPS)
    img.set_data_dtype(np.float64)
    nib.save(img, tmp_path / "d.nii.gz")
    nib.save(img, tmp_path / "d.nii")
    values, _ = read_nifti(lib, tmp_path / "d.nii.gz")
    np.testing.assert_array_equal(values, expected_from(data))
    proc = run_child(libvek_path, f"lib.vekReadImageNIfTI(b'%s', {str(tmp_path / 'd.nii').encode()!r})")
    assert proc.returncode == 255
    assert b"Error in _vekReadNIfTI1HeaderAndData: \nError: Data format not supported or header is corrupted." in proc.stderr


@pytest.mark.parametrize("ext, text", [
    (".nii", b"Error in _vekReadNIfTI1HeaderAndData: \nError: Data format not supported or header is corrupted.\n"
             b"Data that is NOT supported: Temporal series, Statistical images, or multiple volumes in a single file."),
    (".nii.gz", b"Error in _vekReadNIfTI1HeaderAndDataFromGZip: \nError: Data format not supported, or header is "
                b"corrupted.\nData that is NOT supported: complex, RGB, temporal series and statistical images."),
])
def test_a_big_endian_file_is_refused_for_its_byte_order(libvek_path, tmp_path, ext, text):
    """A volume nibabel writes big-endian (as some of its own sample files are) is refused with the
    reader's text, then its cause: none of the kinds of data that text lists apply."""
    data = np.arange(24, dtype=np.int16).reshape(4, 3, 2)
    img = nib.Nifti1Image(data, LPS, nib.Nifti1Header(endianness=">"))
    nib.save(img, tmp_path / f"big{ext}")
    assert nib.load(tmp_path / f"big{ext}").header.endianness == ">"
    proc = run_child(libvek_path, f"lib.vekReadImageNIfTI(b'%s', {str(tmp_path / f'big{ext}').encode()!r})")
    assert proc.returncode == 255
    assert text + b"\nThe header is big-endian: only little-endian files are read" in proc.stderr, proc.stderr


def test_scaling_ranks_and_pairs(lib, tmp_path):
    data = np.arange(24, dtype=np.int16).reshape(4, 3, 2) - 5
    # nibabel recomputes the scaling of the arrays it saves: a scaled file is assembled by hand.
    hdr = nib.Nifti1Header()
    hdr.set_data_shape(data.shape)
    hdr.set_data_dtype(np.int16)
    hdr.set_slope_inter(2.0, 1.0)
    hdr.set_sform(LPS, code=1)
    hdr["vox_offset"] = 352
    (tmp_path / "s.nii").write_bytes(hdr.binaryblock + bytes(4) + data.tobytes(order="F"))
    scaled = nib.load(tmp_path / "s.nii")
    assert scaled.dataobj.slope == 2.0 and scaled.dataobj.inter == 1.0
    values, _ = read_nifti(lib, tmp_path / "s.nii")
    np.testing.assert_array_equal(values, expected_from(scaled.get_fdata()))

    # NaN in scl_slope and scl_inter, as nibabel keeps them in the headers of unscaled data.
    plain = nib.Nifti1Header()
    plain.set_data_shape(data.shape)
    plain.set_data_dtype(np.int16)
    plain.set_sform(LPS, code=1)
    plain["vox_offset"] = 352
    plain["scl_slope"] = plain["scl_inter"] = np.nan
    (tmp_path / "p.nii").write_bytes(plain.binaryblock + bytes(4) + data.tobytes(order="F"))
    np.testing.assert_array_equal(read_nifti(lib, tmp_path / "p.nii")[0], data + 5)

    flat = np.arange(12, dtype=np.uint8).reshape(4, 3)
    nib.save(nib.Nifti1Image(flat, LPS), tmp_path / "flat.nii")
    values, spacing = read_nifti(lib, tmp_path / "flat.nii")
    assert values.shape == (4, 3, 1) and spacing == (1.0, 1.0, 1.0)
    np.testing.assert_array_equal(values[:, :, 0], flat)

    four = data.reshape(4, 3, 2, 1)
    nib.save(nib.Nifti1Image(four, LPS), tmp_path / "four.nii.gz")
    np.testing.assert_array_equal(read_nifti(lib, tmp_path / "four.nii.gz")[0], data + 5)

    pair = nib.Nifti1Pair(data, LPS @ np.diag([2.0, 3.0, 4.0, 1.0]))
    pair.set_data_dtype(np.int16)
    nib.save(pair, tmp_path / "pair.hdr")
    assert (tmp_path / "pair.img").exists()
    values, spacing = read_nifti(lib, tmp_path / "pair.hdr")
    assert spacing == (2.0, 3.0, 4.0)
    np.testing.assert_array_equal(values, data + 5)


def lps_view(data, affine):
    """The array brought to LPS by nibabel's own orientation tools."""
    ornt = nib.orientations.io_orientation(affine)
    target = nib.orientations.axcodes2ornt(("L", "P", "S"))
    return nib.orientations.apply_orientation(data, nib.orientations.ornt_transform(ornt, target))


def test_orientations_follow_the_affine(lib, libvek_path, tmp_path):
    data = np.arange(5 * 4 * 3, dtype=np.uint8).reshape(5, 4, 3)
    swap = np.array([[0, -1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]])
    for name, affine in [("lps", LPS), ("ras", np.eye(4)), ("swap", swap), ("flipyz", np.diag([1.0, -1, -1, 1]))]:
        img = nib.Nifti1Image(data, affine)
        nib.save(img, tmp_path / f"{name}.nii")
        values, _ = read_nifti(lib, tmp_path / f"{name}.nii")
        np.testing.assert_array_equal(values, lps_view(data, affine), err_msg=name)
    # RAS is read reversed along x and y.
    ras, _ = read_nifti(lib, tmp_path / "ras.nii")
    np.testing.assert_array_equal(ras, data[::-1, ::-1, :])

    # qform only, with qfac +1 and -1.
    for qfac, affine in [(1, np.eye(4)), (-1, np.diag([1.0, 1, -1, 1]))]:
        img = nib.Nifti1Image(data, None)
        img.set_qform(affine, code=1)
        img.set_sform(None, code=0)
        nib.save(img, tmp_path / "q.nii")
        hdr = nib.load(tmp_path / "q.nii").header
        assert hdr["sform_code"] == 0 and hdr["qform_code"] == 1 and hdr["pixdim"][0] == qfac
        values, _ = read_nifti(lib, tmp_path / "q.nii")
        np.testing.assert_array_equal(values, lps_view(data, affine), err_msg=f"qfac {qfac}")

    # No orientation: warning, file order kept. Analyze files have none either.
    img = nib.Nifti1Image(data, None)
    img.set_qform(None, code=0)
    img.set_sform(None, code=0)
    nib.save(img, tmp_path / "none.nii")
    nib.save(nib.AnalyzeImage(data, np.eye(4)), tmp_path / "an.hdr")
    for name in ["none.nii", "an.hdr"]:
        proc = run_child(
            libvek_path,
            f"""
            lib.vekReadImageNIfTI.restype = ctypes.c_void_p
            assert lib.vekReadImageNIfTI(b'%s', {str(tmp_path / name).encode()!r})
            """,
        )
        assert proc.returncode == 0, proc.stderr
        assert b"There is no Orientation Information" in proc.stdout
    np.testing.assert_array_equal(read_nifti(lib, tmp_path / "an.hdr")[0], data)


@pytest.mark.parametrize(
    "lo,hi,dtype",
    [(0, 255, np.uint8), (-100, 27, np.int8), (0, 4000, np.uint16), (-10, 200, np.int16), (-5, 100000, np.int32)],
)
@pytest.mark.parametrize("ext", [".nii", ".nii.gz", ".hdr"])
def test_written_volumes_open_in_nibabel(lib, tmp_path, lo, hi, dtype, ext):
    rng = np.random.default_rng(3)
    values = rng.integers(lo, hi, size=(7, 6, 5), endpoint=True)
    values[0, 0, 0], values[-1, -1, -1] = lo, hi
    img = lib.vekCreateImage(7, 6, 5)
    im = img.contents
    np.ctypeslib.as_array(im.val, shape=(im.n,))[:] = values.transpose(2, 1, 0).ravel()
    im.dx, im.dy, im.dz = 0.5, 0.75, 2.5
    path = tmp_path / f"out{ext}"
    write = lib.vekWriteImageNIfTIGZip if ext == ".nii.gz" else lib.vekWriteImageNIfTI
    write(img, b"%s", str(path).encode())
    lib.vekDestroyImage(ctypes.byref(img))

    loaded = nib.load(path)
    assert loaded.get_data_dtype() == np.dtype(dtype)
    assert loaded.shape == (7, 6, 5)
    np.testing.assert_allclose(loaded.header["pixdim"][1:4], [0.5, 0.75, 2.5])
    assert nib.aff2axcodes(loaded.affine) == ("L", "P", "S")
    np.testing.assert_allclose(np.abs(np.diag(loaded.affine))[:3], [0.5, 0.75, 2.5])
    np.testing.assert_array_equal(np.asanyarray(loaded.dataobj), values)


def test_float_images_and_numpy(lib, tmp_path):
    rng = np.random.default_rng(11)
    vol = rng.standard_normal((3, 4, 5)).astype(np.float32)  # (z, y, x)
    plane = rng.standard_normal((4, 5)).astype(np.float32)  # (y, x)
    cases = {
        "vol.npy": (vol, vol),
        "plane.npy": (plane, plane),
        "fortran.npy": (np.asfortranarray(vol), vol),
        "fplane.npy": (np.asfortranarray(plane), plane),
        "ints.npy": (np.arange(-6, 6, dtype=np.int32).reshape(3, 4), np.arange(-6, 6).reshape(3, 4)),
    }
    for name, (stored, expected) in cases.items():
        np.save(tmp_path / name, stored)
        fimg = lib.vekReadFImage(b"%s", str(tmp_path / name).encode())
        f = fimg.contents
        got = np.ctypeslib.as_array(f.val, shape=(f.n,)).copy()
        shape = (f.zsize, f.ysize, f.xsize) if expected.ndim == 3 else (f.ysize, f.xsize)
        assert shape == expected.shape and (expected.ndim == 3 or f.zsize == 1), name
        np.testing.assert_array_equal(got.reshape(expected.shape), expected, err_msg=name)

        # Written back: C order, float32, the same shape and values.
        out = tmp_path / "written" / name
        lib.vekWriteFImage(fimg, b"%s", str(out).encode())
        lib.vekDestroyFImage(ctypes.byref(fimg))
        back = np.load(out)
        assert back.dtype == np.float32 and back.flags["C_CONTIGUOUS"]
        np.testing.assert_array_equal(back, expected.astype(np.float32), err_msg=name)
