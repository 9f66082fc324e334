"""Superpixel border pictures: a 2-D picture whose red pixels are the label borders (image frame
included) over the image, and for a volume a zip of per-slice pictures and two whole volumes."""
import ctypes
import io
import zipfile

import numpy as np
import pytest
from PIL import Image

from vek_ctypes import ImageP, array_from_image, bind, destroy_image, image_from_array

SIGNATURES = {
    "vekCreateImage": (ImageP, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "vekDestroyImage": (None, [ctypes.POINTER(ImageP)]),
    "vekWriteSuperpixelBorders": (None, [ImageP, ImageP, ctypes.c_char_p]),
    "vekReadImage": (ImageP, [ctypes.c_char_p]),
    "vekSetCbCr": (None, [ImageP, ctypes.c_int]),
}


@pytest.fixture(scope="module")
def lib(libvek_path):
    return bind(ctypes.CDLL(libvek_path), SIGNATURES)


def border_oracle(labels):
    """Voxels of nonzero label with a 4- (2-D) or 6-neighbour (3-D) of another label or on the frame."""
    padded = np.pad(labels, 1, constant_values=-1)
    core = tuple(slice(1, -1) for _ in labels.shape)
    border = np.zeros(labels.shape, bool)
    for axis in range(labels.ndim):
        for step in (-1, 1):
            border |= np.roll(padded, step, axis=axis)[core] != labels
    return border & (labels != 0)


def regions(shape, seed):
    """A label image of rectangles 1..k with a hole of label 0."""
    rng = np.random.default_rng(seed)
    labels = np.zeros(shape, np.int32)
    ys = np.sort(rng.choice(np.arange(3, shape[-2] - 3), 2, replace=False))
    xs = np.sort(rng.choice(np.arange(3, shape[-1] - 3), 2, replace=False))
    k = 0
    for y0, y1 in zip((0, ys[0], ys[1]), (ys[0], ys[1], shape[-2])):
        for x0, x1 in zip((0, xs[0], xs[1]), (xs[0], xs[1], shape[-1])):
            k += 1
            labels[..., y0:y1, x0:x1] = k
    labels[..., ys[0] + 1 : ys[0] + 3, xs[0] + 1 : xs[0] + 3] = 0
    return labels


def write(lib, img, labels, path, chroma=None):
    a, b = image_from_array(lib, img), image_from_array(lib, labels)
    if chroma is not None:
        lib.vekSetCbCr(a, chroma)
    try:
        lib.vekWriteSuperpixelBorders(a, b, str(path).encode())
    finally:
        destroy_image(lib, a)
        destroy_image(lib, b)


def plain(lib, tmp_path, grey, chroma=None, ext=".png"):
    """The picture of a 2-D image without superpixels (no border): the library's own rendering
    of the grey values (with the given chroma), which the border pictures keep off the borders."""
    path = tmp_path / f"plain{ext}"
    write(lib, grey, np.zeros(grey.shape, np.int32), path, chroma)
    return np.asarray(Image.open(path).convert("RGB")).astype(int)


def red_and_rest(rgb, rest, border):
    """Border pixels are red; the others are those of the picture without borders."""
    rgb = rgb.astype(int)
    np.testing.assert_array_equal((rgb[..., 0] - rgb[..., 1]) > 100, border)
    np.testing.assert_array_equal(rgb[~border], rest[~border])
    assert np.all(rgb[border][:, 0] >= 250) and np.all(rgb[border][:, 1:] <= 15)


@pytest.mark.parametrize("ext", [".png", ".ppm"])
def test_2d_picture_paints_exactly_the_borders_red(lib, tmp_path, ext, capfd):
    grey = np.random.default_rng(3).integers(30, 200, (24, 31)).astype(np.int32)
    labels = regions((24, 31), 4)
    write(lib, grey, labels, tmp_path / f"b{ext}")
    assert "should be" not in capfd.readouterr().out
    rgb = np.asarray(Image.open(tmp_path / f"b{ext}").convert("RGB"))
    rest = plain(lib, tmp_path, grey, ext=ext)
    red_and_rest(rgb, rest, border_oracle(labels))


def test_single_label_keeps_a_frame_and_other_extensions_warn(lib, tmp_path, capfd):
    grey = np.full((12, 15), 90, np.int32)
    labels = np.ones((12, 15), np.int32)
    write(lib, grey, labels, tmp_path / "one.jpg")
    assert "Output Pathname should be *.[ppm,png], because the image is 2D" in capfd.readouterr().out
    data = (tmp_path / "one.jpg").read_bytes()
    assert data[:2] == b"\xff\xd8"
    rgb = np.asarray(Image.open(io.BytesIO(data)).convert("RGB")).astype(int)
    frame = border_oracle(labels)
    assert frame.sum() == 2 * (12 + 15) - 4
    # JPEG is lossy: the frame stays far redder than the inside.
    assert (rgb[..., 0] - rgb[..., 1])[frame].mean() > 100
    assert np.abs(rgb[..., 0] - rgb[..., 1])[3:-3, 3:-3].max() < 30


@pytest.mark.parametrize("top", [200, 4000])
def test_volume_archive_holds_slices_and_two_volumes(lib, tmp_path, monkeypatch, top, capfd):
    rng = np.random.default_rng(top)
    vol = rng.integers(0, top, (3, 20, 22)).astype(np.int32)
    vol[0, 0, 0] = top  # the maximum sets the scale
    labels = regions((20, 22), 5)[None].repeat(3, axis=0)
    labels[1] = np.where(labels[1] == 2, 7, labels[1])
    monkeypatch.chdir(tmp_path)
    write(lib, vol, labels, "sp.zip")  # a relative path lands in the caller's directory
    assert "should be" not in capfd.readouterr().out
    with zipfile.ZipFile(tmp_path / "sp.zip") as z:
        names = sorted(z.namelist())
        assert names == sorted([f"slice_{k:06d}.png" for k in range(3)] + ["img_with_borders_3D.scn", "borders_3D.scn"])
        M = 255 if top <= 255 else 4095
        scale = np.float32(255.0 / M)
        for k in range(3):
            png = Image.open(io.BytesIO(z.read(f"slice_{k:06d}.png")))
            assert png.mode in ("RGB", "RGBA")
            scaled = (vol[k].astype(np.float32) * scale).astype(int)
            red_and_rest(np.asarray(png.convert("RGB")), plain(lib, tmp_path, scaled, 128), border_oracle(labels[k]))
            # Neutral chroma for the 8-bit slice: off the borders the picture is grey.
            rgb = np.asarray(png.convert("RGB")).astype(int)
            off = ~border_oracle(labels[k])
            assert np.all(rgb[off][:, 0] == rgb[off][:, 2])
        z.extractall(tmp_path / "out")
    whole = border_oracle(labels)
    b = lib.vekReadImage(b"%s", str(tmp_path / "out" / "borders_3D.scn").encode())
    got = array_from_image(b, vol.shape)
    destroy_image(lib, b)
    np.testing.assert_array_equal(got, whole.astype(np.int32))
    c = lib.vekReadImage(b"%s", str(tmp_path / "out" / "img_with_borders_3D.scn").encode())
    y = array_from_image(c, vol.shape)
    destroy_image(lib, c)
    # The volume keeps its own scale off the borders; the borders are white: one luma near the top
    # of the volume's scale.
    np.testing.assert_array_equal(y[~whole], vol[~whole])
    assert len(np.unique(y[whole])) == 1 and y[whole][0] >= 0.9 * M


def test_volume_with_another_extension_warns(lib, tmp_path, capfd):
    vol = np.ones((2, 8, 9), np.int32)
    write(lib, vol, vol, tmp_path / "v.nii")
    assert "Output Pathname should be *.zip, because the image is 3D" in capfd.readouterr().out
    assert zipfile.is_zipfile(tmp_path / "v.nii")
