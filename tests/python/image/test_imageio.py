"""Image files against Pillow, numpy and netpbm, through the shared object."""
import ctypes
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image as PilImage
from vek_ctypes import ImageP, bind


class VekColor(ctypes.Structure):
    _fields_ = [("val", ctypes.c_int * 3), ("alpha", ctypes.c_float)]


@pytest.fixture(scope="module")
def vek(libvek):
    sigs = {
        "vekCreateImage": (ImageP, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
        "vekCreateColorImage": (ImageP, [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
        "vekDestroyPyImage": (None, [ImageP]),
        "vekSetAlpha": (None, [ImageP, ctypes.c_int]),
        "vekConvertRGBImagetoYCbCrImage": (None, [ImageP, ctypes.c_int]),
        "vekRGBtoYCbCrBT2020": (VekColor, [VekColor, ctypes.c_int, ctypes.c_int]),
        "vekRGBtoYCbCr": (VekColor, [VekColor, ctypes.c_int]),
        "vekYCbCrtoRGB": (VekColor, [VekColor, ctypes.c_int]),
    }
    bind(libvek, sigs)
    # The readers and writers take a printf-style path: the name always goes in through "%s".
    for name in ["vekReadImagePNG", "vekReadImageJPEG", "vekReadImageP5", "vekReadImageP2", "vekReadImageP6",
                 "vekReadImage", "vekReadImageByExt"]:
        getattr(libvek, name).restype = ImageP
    return libvek


def read(vek, reader, path):
    img = getattr(vek, reader)(b"%s", str(path).encode())
    assert img, f"{reader} returned null"
    return img


def write(vek, writer, img, path):
    getattr(vek, writer)(img, b"%s", str(path).encode())


def plane(img, name, dtype=np.int64):
    ptr = getattr(img.contents, name)
    if not ptr:
        return None
    c = img.contents
    return np.ctypeslib.as_array(ptr, shape=(c.n,)).astype(dtype).reshape(c.ysize, c.xsize)


def grey_image(vek, values):
    values = np.asarray(values)
    img = vek.vekCreateImage(values.shape[1], values.shape[0], 1)
    np.ctypeslib.as_array(img.contents.val, shape=(img.contents.n,))[:] = values.ravel()
    return img


def rgb_as_planes(vek, rgb):
    """A colour image holding R, G, B in its val, Cb and Cr planes (not yet converted)."""
    h, w, _ = rgb.shape
    img = vek.vekCreateColorImage(w, h, 1, 8)
    n = img.contents.n
    np.ctypeslib.as_array(img.contents.val, shape=(n,))[:] = rgb[..., 0].ravel()
    np.ctypeslib.as_array(img.contents.Cb, shape=(n,))[:] = rgb[..., 1].ravel()
    np.ctypeslib.as_array(img.contents.Cr, shape=(n,))[:] = rgb[..., 2].ravel()
    return img


def studio_swing(vek, rgb):
    """The library's RGB->YCbCr at 255 of an RGB array, as an (h, w, 3) array."""
    img = rgb_as_planes(vek, rgb)
    vek.vekConvertRGBImagetoYCbCrImage(img, 255)
    out = np.stack([plane(img, "val"), plane(img, "Cb"), plane(img, "Cr")], axis=-1)
    vek.vekDestroyPyImage(img)
    return out


def ycbcr_of(img):
    return np.stack([plane(img, "val"), plane(img, "Cb"), plane(img, "Cr")], axis=-1)


def bt2020(vek, rgb, rgb_depth, ycbcr_depth):
    out = np.zeros(rgb.shape, dtype=np.int64)
    for idx in np.ndindex(rgb.shape[:2]):
        c = VekColor((ctypes.c_int * 3)(*[int(v) for v in rgb[idx]]), 0.0)
        out[idx] = list(vek.vekRGBtoYCbCrBT2020(c, rgb_depth, ycbcr_depth).val)
    return out


RNG = np.random.default_rng(20240611)


# ---- PNG ------------------------------------------------------------------------------------------

def test_pillow_16bit_grey_png_reads_identically(vek, tmp_path):
    values = RNG.integers(0, 65536, size=(5, 7), dtype=np.uint16)
    PilImage.fromarray(values).save(tmp_path / "g16.png")
    img = read(vek, "vekReadImagePNG", tmp_path / "g16.png")
    assert np.array_equal(plane(img, "val"), values)
    assert not img.contents.Cb and not img.contents.alpha
    vek.vekDestroyPyImage(img)


@pytest.mark.parametrize("top", [255, 65535])
def test_library_grey_png_opens_in_pillow_identically(vek, tmp_path, top):
    values = RNG.integers(0, top + 1, size=(6, 9))
    values[0, 0] = top
    img = grey_image(vek, values)
    write(vek, "vekWriteImagePNG", img, tmp_path / "g.png")
    vek.vekDestroyPyImage(img)
    with PilImage.open(tmp_path / "g.png") as pil:
        assert pil.mode == ("L" if top == 255 else "I;16")
        assert np.array_equal(np.array(pil).astype(np.int64), values)


def test_palette_png_with_transparency_arrives_as_colour_and_alpha(vek, tmp_path):
    pal = PilImage.new("P", (4, 2))
    pal.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 90, 90, 90] + [0] * 756)
    pal.putdata([0, 1, 2, 3, 3, 2, 1, 0])
    pal.info["transparency"] = bytes([0, 128, 255, 40])
    pal.save(tmp_path / "pal.png", transparency=bytes([0, 128, 255, 40]))
    with PilImage.open(tmp_path / "pal.png") as pil:
        rgba = np.array(pil.convert("RGBA")).astype(np.int64)
    img = read(vek, "vekReadImagePNG", tmp_path / "pal.png")
    assert np.array_equal(plane(img, "alpha"), rgba[..., 3])
    assert np.array_equal(ycbcr_of(img), bt2020(vek, rgba[..., :3], 8, 8))
    vek.vekDestroyPyImage(img)


def test_interlaced_and_grey_alpha_pngs(vek, tmp_path):
    la = RNG.integers(0, 256, size=(6, 5, 2), dtype=np.uint8)
    PilImage.fromarray(la, mode="LA").save(tmp_path / "la.png")
    img = read(vek, "vekReadImagePNG", tmp_path / "la.png")
    assert np.array_equal(plane(img, "val"), la[..., 0]) and np.array_equal(plane(img, "alpha"), la[..., 1])
    write(vek, "vekWriteImagePNG", img, tmp_path / "la_back.png")
    vek.vekDestroyPyImage(img)
    with PilImage.open(tmp_path / "la_back.png") as pil:
        assert pil.mode == "LA"
        assert np.array_equal(np.array(pil), la)
    bits = RNG.integers(0, 2, size=(5, 11)).astype(bool)
    PilImage.fromarray(bits).save(tmp_path / "one.png")
    img = read(vek, "vekReadImagePNG", tmp_path / "one.png")
    assert np.array_equal(plane(img, "val"), bits * 255)
    vek.vekDestroyPyImage(img)


@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_rgb_png_read_and_written_back_keeps_colours(vek, tmp_path, mode):
    data = RNG.integers(0, 256, size=(16, 16, len(mode)), dtype=np.uint8)
    data[0, 0, :3] = (0, 255, 0)
    PilImage.fromarray(data, mode=mode).save(tmp_path / "in.png")
    img = read(vek, "vekReadImagePNG", tmp_path / "in.png")
    write(vek, "vekWriteImagePNG", img, tmp_path / "out.png")
    vek.vekDestroyPyImage(img)
    with PilImage.open(tmp_path / "out.png") as pil:
        assert pil.mode == mode
        back = np.array(pil).astype(np.int64)
    # BT.2020 with truncation at 8 bits loses up to 4 levels on the way there and back; alpha is exact.
    assert np.abs(back[..., :3] - data[..., :3]).max() <= 4
    assert back[0, 0, 1] >= 251
    if mode == "RGBA":
        assert np.array_equal(back[..., 3], data[..., 3])


# ---- JPEG -----------------------------------------------------------------------------------------

def test_greyscale_jpeg_reads_as_pillow_decodes_it(vek, tmp_path):
    values = (np.add.outer(np.arange(24), np.arange(40)) * 3 % 256).astype(np.uint8)
    PilImage.fromarray(values).save(tmp_path / "g.jpg", quality=90)
    with PilImage.open(tmp_path / "g.jpg") as pil:
        want = np.array(pil).astype(np.int64)
    img = read(vek, "vekReadImageJPEG", tmp_path / "g.jpg")
    assert not img.contents.Cb
    assert np.array_equal(plane(img, "val"), want)
    assert (img.contents.dx, img.contents.dy, img.contents.dz) == (1.0, 1.0, 1.0)
    vek.vekDestroyPyImage(img)


def test_colour_jpeg_reads_as_studio_swing_of_pillows_rgb(vek, tmp_path):
    rgb = RNG.integers(0, 256, size=(20, 30, 3), dtype=np.uint8)
    PilImage.fromarray(rgb).save(tmp_path / "c.jpg", quality=90)
    with PilImage.open(tmp_path / "c.jpg") as pil:
        decoded = np.array(pil.convert("RGB")).astype(np.int64)
    img = read(vek, "vekReadImageJPEG", tmp_path / "c.jpg")
    assert np.array_equal(ycbcr_of(img), studio_swing(vek, decoded))
    vek.vekDestroyPyImage(img)


def test_colour_image_written_as_jpeg_opens_in_pillow_with_its_colours(vek, tmp_path):
    colours = np.array([[0, 255, 0], [255, 0, 0], [0, 0, 255], [250, 250, 250], [30, 60, 90], [200, 120, 40]])
    rgb = np.repeat(np.repeat(colours.reshape(2, 3, 3), 16, axis=0), 16, axis=1)
    img = rgb_as_planes(vek, rgb)
    vek.vekConvertRGBImagetoYCbCrImage(img, 255)
    write(vek, "vekWriteImageJPEG", img, tmp_path / "c.jpg")
    vek.vekDestroyPyImage(img)
    with PilImage.open(tmp_path / "c.jpg") as pil:
        back = np.array(pil).astype(np.int64)
    centres = back[8::16, 8::16]
    # Studio swing to RGB costs up to 2 levels, quality 100 with subsampled chroma a few more.
    assert np.abs(centres - colours.reshape(2, 3, 3)).max() <= 5


def test_writing_a_jpeg_leaves_the_floating_point_unit_usable(vek, tmp_path):
    # The JPEG library's SIMD encoder works on the MMX registers, which alias the x87 stack; left in
    # that state, the next x87 arithmetic in the process gives NaN (numpy's SVD of a row, here).
    img = vek.vekCreateColorImage(32, 32, 1, 8)
    write(vek, "vekWriteImageJPEG", img, tmp_path / "c.jpg")
    vek.vekDestroyPyImage(img)
    row = np.arange(1.0, 10.0).reshape(1, 9)
    np.testing.assert_allclose(np.linalg.svd(row, compute_uv=False), [np.sqrt((row**2).sum())])


# ---- PNM ------------------------------------------------------------------------------------------

def test_pillow_and_netpbm_grey_pnm_files(vek, tmp_path):
    g8 = RNG.integers(0, 256, size=(4, 6), dtype=np.uint8)
    g16 = RNG.integers(0, 65536, size=(4, 6), dtype=np.uint16)
    PilImage.fromarray(g8).save(tmp_path / "g8.pgm")
    PilImage.fromarray(g16).save(tmp_path / "g16.pgm")
    for name, want in [("g8.pgm", g8), ("g16.pgm", g16)]:
        img = read(vek, "vekReadImageByExt", tmp_path / name)
        assert np.array_equal(plane(img, "val"), want), name
        assert (img.contents.dx, img.contents.dy, img.contents.dz) == (1.0, 1.0, 0.0)
        vek.vekDestroyPyImage(img)
    # Comments right after the magic, as other tools write them.
    (tmp_path / "c.pgm").write_bytes(b"P5\n# CREATOR: a tool\n6 4\n255\n" + g8.tobytes())
    img = read(vek, "vekReadImageP5", tmp_path / "c.pgm")
    assert np.array_equal(plane(img, "val"), g8)
    vek.vekDestroyPyImage(img)
    assert shutil.which("pnmtoplainpnm") and shutil.which("pamdepth"), "netpbm (package netpbm) is missing"
    plain = subprocess.run(["pnmtoplainpnm", str(tmp_path / "g8.pgm")], capture_output=True, check=True).stdout
    (tmp_path / "plain.pgm").write_bytes(plain)
    img = read(vek, "vekReadImageByExt", tmp_path / "plain.pgm")
    assert np.array_equal(plane(img, "val"), g8)
    vek.vekDestroyPyImage(img)
    deep = subprocess.run(["pamdepth", "65535", str(tmp_path / "g8.pgm")], capture_output=True, check=True).stdout
    (tmp_path / "deep.pgm").write_bytes(deep)
    img = read(vek, "vekReadImageP5", tmp_path / "deep.pgm")
    assert np.array_equal(plane(img, "val"), g8.astype(np.int64) * 257)
    vek.vekDestroyPyImage(img)


@pytest.mark.parametrize("maxval,in_depth,out_depth", [(255, None, None), (1023, 10, 12), (4095, 12, 16),
                                                       (65535, 16, 16)])
def test_ppm_files_at_each_maxval(vek, tmp_path, maxval, in_depth, out_depth):
    rgb8 = RNG.integers(0, 256, size=(3, 4, 3), dtype=np.uint8)
    PilImage.fromarray(rgb8).save(tmp_path / "c.ppm")
    path = tmp_path / "c.ppm"
    rgb = rgb8.astype(np.int64)
    if maxval != 255:
        assert shutil.which("pamdepth"), "netpbm (package netpbm) is missing"
        deep = subprocess.run(["pamdepth", str(maxval), str(path)], capture_output=True, check=True).stdout
        path = tmp_path / "deep.ppm"
        path.write_bytes(deep)
        header_end = deep.index(b"\n", deep.index(str(maxval).encode())) + 1
        rgb = np.frombuffer(deep[header_end:], dtype=">u2").reshape(3, 4, 3).astype(np.int64)
        want = bt2020(vek, rgb, in_depth, out_depth)
    else:
        want = studio_swing(vek, rgb)
    img = read(vek, "vekReadImageByExt", path)
    assert np.array_equal(ycbcr_of(img), want)
    vek.vekDestroyPyImage(img)


@pytest.mark.parametrize("top", [255, 4000, 65535])
def test_library_pgm_files_open_in_pillow(vek, tmp_path, top):
    values = RNG.integers(0, top + 1, size=(5, 8))
    values[0, 0] = top
    img = grey_image(vek, values)
    write(vek, "vekWriteImageP5", img, tmp_path / "b.pgm")
    write(vek, "vekWriteImageP2", img, tmp_path / "t.pgm")
    for name in ["b.pgm", "t.pgm"]:
        back = read(vek, "vekReadImageByExt", tmp_path / name)
        assert np.array_equal(plane(back, "val"), values), name
        vek.vekDestroyPyImage(back)
        with PilImage.open(tmp_path / name) as pil:
            got = np.array(pil).astype(np.int64)
        # Pillow rescales a maxval other than 255 or 65535 (the text file's 4095) to 16 bits.
        maxval = {"b.pgm": 255 if top == 255 else 65535, "t.pgm": {255: 255, 4000: 4095, 65535: 65535}[top]}[name]
        want = values if maxval in (255, 65535) else np.round(values * 65535 / maxval)
        assert np.array_equal(got, want), name
    vek.vekDestroyPyImage(img)


def test_ppm_written_and_read_back_within_the_conversions_rounding(vek, tmp_path):
    rgb = RNG.integers(0, 256, size=(6, 7, 3))
    img = rgb_as_planes(vek, rgb)
    vek.vekConvertRGBImagetoYCbCrImage(img, 255)
    write(vek, "vekWriteImageP6", img, tmp_path / "c.ppm")
    with PilImage.open(tmp_path / "c.ppm") as pil:
        assert np.abs(np.array(pil).astype(np.int64) - rgb).max() <= 4
    back = read(vek, "vekReadImageP6", tmp_path / "c.ppm")
    assert np.abs(ycbcr_of(back) - ycbcr_of(img)).max() <= 4
    vek.vekDestroyPyImage(back)
    vek.vekDestroyPyImage(img)


# ---- Scene ----------------------------------------------------------------------------------------

def test_scene_values_are_what_numpy_reads(vek, tmp_path):
    vol = RNG.integers(0, 65536, size=(3, 4, 5))
    img = vek.vekCreateImage(5, 4, 3)
    np.ctypeslib.as_array(img.contents.val, shape=(60,))[:] = vol.ravel()
    write(vek, "vekWriteImage", img, tmp_path / "v.scn")
    vek.vekDestroyPyImage(img)
    data = (tmp_path / "v.scn").read_bytes()
    header = b"SCN\n5 4 3\n1.000000 1.000000 1.000000\n16\n"
    assert data.startswith(header)
    assert np.array_equal(np.frombuffer(data[len(header):], dtype="<u2").reshape(3, 4, 5), vol)
