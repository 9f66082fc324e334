"""Image files, slices, float images and stacked bands through the module."""
import nibabel as nib
import numpy as np
import pytest

import pyvek
from conftest import ROOT, run_python

RNG = np.random.default_rng(11)


def image(values):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, dtype=np.int32), values.ndim == 3)


def test_images_by_extension_round_trip(tmp_path):
    values = RNG.integers(0, 256, (6, 9), dtype=np.int32)
    for name in ["a.png", "b.pgm", "c.scn"]:
        pyvek.WriteImageByExt(image(values), str(tmp_path / name))
        np.testing.assert_array_equal(pyvek.ReadImageByExt(str(tmp_path / name)).AsNumPy(), values)
    with pytest.raises(UnicodeEncodeError):
        pyvek.WriteImageByExt(image(values), str(tmp_path / "é.png"))
    with pytest.raises(UnicodeEncodeError):
        pyvek.ReadImageByExt(str(tmp_path / "é.png"))


@pytest.mark.parametrize("name", ["c.nii", "c.nii.gz", "c.hdr", "COL.NII.GZ"])
def test_colour_image_is_not_written_as_nifti_or_analyze(tmp_path, name):
    # The converter, which takes colour images of other names, writes neither format: the name is
    # refused with the library's error before anything is made.
    target = tmp_path / "out" / name
    proc = run_python(f"""
        import pyvek
        photo = pyvek.ReadImageByExt({str(ROOT / "data" / "astronaut.png")!r})
        pyvek.WriteImageByExt(photo, {str(target)!r})
    """)
    assert proc.returncode == 255, proc.stderr
    assert " ".join(proc.stderr.split()) == (
        f"Error in vekWriteImageByExt: Cannot write colour image {target}: NIfTI and Analyze files are written from "
        "grey images only, and the converter writes neither format")
    assert proc.stdout == "" and list(tmp_path.iterdir()) == []
    if name.islower():  # a grey image of that name is written, in the format nibabel expects of it
        values = RNG.permutation(6 * 9).reshape(6, 9).astype(np.int32)
        pyvek.WriteImageByExt(image(values), str(target))
        assert sorted(np.asarray(nib.load(target).dataobj).ravel()) == list(range(6 * 9))
        np.testing.assert_array_equal(pyvek.ReadImageByExt(str(target)).AsNumPy(), values)


def test_gray_image_set_as_int_matrix(tmp_path):
    stack = RNG.integers(0, 256, (3, 4, 5), dtype=np.int32)
    names = []
    for i, values in enumerate(stack):
        names.append(str(tmp_path / f"img{i}.pgm"))
        pyvek.WriteImageByExt(image(values), names[-1])
    listing = tmp_path / "images.csv"
    listing.write_text("\n".join(names) + "\n")
    fs = pyvek.LoadFileSetFromDirOrCSV(str(listing), 0, False)
    m = pyvek.ReadGrayImageSetAsIntMatrix(fs)
    np.testing.assert_array_equal(m.AsNumPy(), stack.reshape(3, -1))


def test_slices_of_a_volume():
    vol = np.arange(4 * 3 * 5, dtype=np.int32).reshape(4, 3, 5)  # (z, y, x)
    img = image(vol)
    np.testing.assert_array_equal(pyvek.GetXYSlice(img, 2).AsNumPy(), vol[2])
    # (u, v) of the ZX slice is voxel (x=v, y, z=u); (u, v) of the YZ slice is voxel (x, y=u, z=v).
    np.testing.assert_array_equal(pyvek.GetZXSlice(img, 1).AsNumPy(), vol[:, 1, :].T)
    np.testing.assert_array_equal(pyvek.GetYZSlice(img, 3).AsNumPy(), vol[:, :, 3])
    plane = RNG.integers(0, 9, (3, 5), dtype=np.int32)
    pyvek.PutXYSlice(img, image(plane), 0)
    expected = vol.copy()
    expected[0] = plane
    np.testing.assert_array_equal(img.AsNumPy(), expected)


def test_float_images():
    f = pyvek.CreateFImage(4, 3, 1)
    assert (f.xsize, f.ysize, f.zsize) == (4, 3, 1) and not f.AsNumPy().any()
    c = pyvek.CreateConstantFImage(4, 3, 1, 1.5)
    assert (c.AsNumPy() == 1.5).all()
    pyvek.FSetImage(f, -2.0)
    pyvek.FImageSetValue(f, pyvek.CreateSetFromList([0, 5, 11]), 7.25)
    expected = np.full((3, 4), -2.0, np.float32)
    expected.flat[[0, 5, 11]] = 7.25
    np.testing.assert_array_equal(f.AsNumPy(), expected)
    assert (pyvek.FMaximumValue(f), pyvek.FMinimumValue(f)) == (7.25, -2.0)
    copy = pyvek.FCopyImage(f)
    pyvek.FSetImage(f, 0.0)
    np.testing.assert_array_equal(copy.AsNumPy(), expected)
    values = RNG.integers(0, 64, (3, 4), dtype=np.int32)
    values[0, 0], values[0, 1] = 0, 64  # a range of 64: the scaling below is exact
    as_float = pyvek.ImageToFImage(image(values))
    np.testing.assert_array_equal(as_float.AsNumPy(), values.astype(np.float32))
    # ((v - min) / (max - min)) * Imax, truncated.
    np.testing.assert_array_equal(pyvek.FImageToImage(as_float, 128).AsNumPy(), values * 2)


def test_read_float_image_from_npy(tmp_path):
    values = RNG.random((2, 3, 4)).astype(np.float64)
    path = tmp_path / "v%d.npy"  # '%' is an ordinary character of the name
    np.save(path, values)
    f = pyvek.ReadFImage(str(path))
    assert (f.xsize, f.ysize, f.zsize) == (4, 3, 2)
    np.testing.assert_allclose(f.AsNumPy(), values.astype(np.float32))


def test_stack_gray_images_takes_n_further_images():
    a = RNG.integers(0, 99, (3, 4), dtype=np.int32)
    b = RNG.integers(0, 99, (3, 4), dtype=np.int32)
    stacked = pyvek.StackGrayImages(2, image(a), image(b))
    assert stacked.m == 2
    np.testing.assert_array_equal(stacked.AsNumPy(), np.stack([a, b], axis=-1)[None].astype(np.float32))
    one = pyvek.StackGrayImages(1, image(a))
    np.testing.assert_array_equal(one.AsNumPy()[0, :, :, 0], a)


@pytest.mark.parametrize("args, exc, text", [
    ((2,), TypeError, "StackGrayImages expected 3 arguments, got 1"),
    ((1, "img", "img"), TypeError, "StackGrayImages expected 2 arguments, got 3"),
    ((1, None), ValueError, "invalid null reference in method 'StackGrayImages', argument 2 of type 'vekImage *'"),
    ((2, "img", "fimg"), TypeError, "in method 'StackGrayImages', argument 3 of type 'vekImage *'"),
    ((1.0, "img"), TypeError, "in method 'StackGrayImages', argument 1 of type 'int'"),
    ((), TypeError, "StackGrayImages expected 1 argument, got 0"),
])
def test_stack_gray_images_checks_its_images(args, exc, text):
    given = {"img": image(np.zeros((2, 2), np.int32)), "fimg": pyvek.CreateFImage(2, 2, 1)}
    with pytest.raises(exc) as info:
        pyvek.StackGrayImages(*[given.get(a, a) if isinstance(a, str) else a for a in args])
    assert str(info.value) == text


def test_stack_gray_images_leaves_counts_below_one_to_the_library():
    proc = run_python("""
        import pyvek
        pyvek.StackGrayImages(0)
    """)
    assert proc.returncode == 255
    assert "Invalid number of Gray Images 0 <= 0" in proc.stderr
