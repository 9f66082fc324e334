"""Rows of the image subsystem: the readers and writer of image files, the Python module's copies
between images and NumPy arrays, and its release of image records.

A row is a generator `row(quick)` that yields a `Case` per input size (`quick` asks for smoke
sizes). It makes a handle of its own with `library(...)` and declares there every library function
it calls; it is listed by name in ROWS (the suite's default run, placed in rows/__init__.py's
ORDER) or EXTRA (run only when named with --rows) at the end of the module."""
import ctypes
import pathlib
import tempfile

import numpy as np
from vek_ctypes import BENCH_SIGNATURES, SIGNATURES

from .agreement import Agreement, equal
from .common import Case, library, owned_image_call, side
from .inputs import natural_rgb


def image_io(quick):
    lib = library(SIGNATURES, BENCH_SIGNATURES)
    import cv2
    import nibabel as nib
    from PIL import Image

    n = 512 if quick else 4096
    vside = 32 if quick else 256
    rng = np.random.default_rng(11)
    rgb = natural_rgb(n, rng)
    grey16 = rgb[..., 1].astype(np.uint16) * 257 + rng.integers(0, 256, size=(n, n), dtype=np.uint16)
    tmpdir = tempfile.TemporaryDirectory(prefix="vek-bench-")
    tmp = pathlib.Path(tmpdir.name)
    png = tmp / "g16.png"
    Image.fromarray(grey16).save(png, compress_level=6)
    rgbpng = tmp / "rgb.png"
    Image.fromarray(rgb).save(rgbpng, compress_level=6)
    jpg = tmp / "grey.jpg"
    grey8 = rgb[..., 1]
    Image.fromarray(grey8).save(jpg, quality=90)
    # a smooth int16 volume (compresses like a scan), declared in the library's own orientation
    zz, yy, xx = np.meshgrid(*(np.arange(vside, dtype=np.float32),) * 3, indexing="ij")
    vol = (1200 + 1000 * np.sin(xx / 9) * np.cos(yy / 13) + 10 * zz).astype(np.int16)
    vol += rng.integers(-8, 8, size=vol.shape, dtype=np.int16)
    del zz, yy, xx
    gz = tmp / "vol.nii.gz"
    nib.save(nib.Nifti1Image(vol.transpose(2, 1, 0), np.diag([-1.0, -1.0, 1.0, 1.0])), gz)

    # the read image is handed to NumPy without a copy, as the peers hand over the arrays they fill
    def read(fn, path, shape):
        return owned_image_call(lib, lambda: fn(b"%s", str(path).encode()), shape)

    def decode_check(tolerance):
        def agree(_peer, mine, theirs):
            diff = int(np.max(np.abs(np.asarray(mine, np.int64) - np.asarray(theirs, np.int64))))
            return Agreement(diff <= tolerance, "equal" if diff == 0 else f"largest difference {diff}")
        return agree

    yield Case("PNG decode, 16-bit grey", side((n, n)), read(lib.vekReadImagePNG, png, (n, n)), {
        "cv2.imread": lambda: cv2.imread(str(png), cv2.IMREAD_UNCHANGED),
        "Pillow": lambda: np.asarray(Image.open(png)),
    }, decode_check(0), repeats=5)

    grey_img = lib.vekReadImagePNG(b"%s", str(png).encode())
    pil_img = Image.fromarray(grey16)
    out = {name: tmp / f"{name}.png" for name in ("vek", "cv2", "pil")}

    def written(path):
        return np.asarray(Image.open(path))

    def vek_write():
        lib.vekWriteImagePNG(grey_img, b"%s", str(out["vek"]).encode())
        return out["vek"]

    def cv_write():
        cv2.imwrite(str(out["cv2"]), grey16, [cv2.IMWRITE_PNG_COMPRESSION, 6])
        return out["cv2"]

    def pil_write():
        pil_img.save(out["pil"], compress_level=6)
        return out["pil"]

    def encode_check(_peer, mine, theirs):
        same = np.array_equal(written(mine), grey16) and np.array_equal(written(theirs), grey16)
        return Agreement(same, "both decode to the input" if same else "a file decodes to other values")

    yield Case("PNG encode, 16-bit grey, zlib 6", side((n, n)), vek_write, {"cv2.imwrite": cv_write,
                                                                         "Pillow": pil_write},
               encode_check, repeats=3, release=lambda: lib.vekDestroyImage(ctypes.byref(grey_img)))

    # colour decoding ends in the library's YCbCr planes: compared through the grey JPEG instead
    yield Case("JPEG decode, 8-bit grey", side((n, n)), read(lib.vekReadImageJPEG, jpg, (n, n)), {
        "cv2.imread": lambda: cv2.imread(str(jpg), cv2.IMREAD_UNCHANGED),
        "Pillow": lambda: np.asarray(Image.open(jpg)),
    }, decode_check(1), repeats=5)

    def release():
        tmpdir.cleanup()

    def shifted(_peer, mine, theirs):
        # the library's reader brings the smallest voxel to 0
        same = np.array_equal(mine, theirs.astype(np.int32) - theirs.min())
        return Agreement(same, "equal after the reader's shift to 0" if same else "other values")

    yield Case(".nii.gz read, int16", side((vside,) * 3), read(lib.vekReadImageNIfTI, gz, vol.shape), {
        "nibabel": lambda: np.asarray(nib.load(gz).dataobj).transpose(2, 1, 0),
    }, shifted, repeats=3, release=release)


def numpy_bridge(quick):
    """The module's copies between images and arrays: `AsNumPy` (a new array out of the image) and
    `FromNumPy` (the image refilled from an array), each against numpy's own copy of the array."""
    import pyvek

    cases = [((512, 512), np.int32), ((32, 32, 32), np.float32)] if quick else [
        ((4096, 4096), np.int32), ((4096, 4096), np.float32), ((256, 256, 256), np.int32)]
    rng = np.random.default_rng(0)
    for shape, dtype in cases:
        array = rng.integers(0, 1000, size=shape).astype(dtype)
        is3D = array.ndim == 3
        if dtype == np.int32:
            img = pyvek.CreateImageFromNumPy(array, is3D)
            kind = "Image"
            refill = lambda img=img, a=array, is3D=is3D: img.FromNumPy(a, is3D)  # noqa: E731
        else:
            img = pyvek.FImage()
            img.FromNumPy(array)
            kind = "FImage"
            refill = lambda img=img, a=array: img.FromNumPy(a)  # noqa: E731
        size = f"{side(shape)} {np.dtype(dtype).name}"
        yield Case(f"NumPy bridge, {kind}.AsNumPy", size, img.AsNumPy, {"ndarray.copy()": array.copy}, equal,
                   repeats=9)

        def refilled(_peer, _mine, theirs, img=img):
            return equal(_peer, img.AsNumPy(), theirs)

        yield Case(f"NumPy bridge, {kind}.FromNumPy", size, refill, {"ndarray.copy()": array.copy}, refilled,
                   repeats=9)


def record_release(quick):
    """The module's release of image records one by one while many are alive: `delete_Image` of
    each of n live 4 x 4 images (which asks whether a call holds the record or another record refers
    to it) against dropping the last reference to each proxy (its collection releases the record),
    with the other batch alive meanwhile."""
    import _pyvek
    import pyvek

    n = 10**4 if quick else 10**5
    values = np.zeros((4, 4), np.int32)
    batches = {}

    def make(_round):
        for name in ("delete_", "drop"):
            batches[name] = [pyvek.CreateImageFromNumPy(values, False) for _ in range(n)]

    def delete():
        batch = batches.pop("delete_")
        for img in batch:
            _pyvek.delete_Image(img)
        return batch

    def released(_round, batch):
        # Outside the timed span: every object gave its record up (and refuses further use).
        return sum(not img.this.own() and "(stale)" in repr(img.this) for img in batch)

    def drop():
        batch = batches.pop("drop")
        count = len(batch)
        batch.clear()
        return count

    def every_one(_peer, mine, theirs):
        ok = mine == theirs == n
        return Agreement(ok, f"{n} records released" if ok else f"{mine} deleted, {theirs} dropped of {n}")

    yield Case("Record release, delete_Image one by one", f"{n:.0e} live 4 x 4 images".replace("e+0", "e"), delete,
               {"dropping the proxies": drop}, every_one, repeats=5, begin_round=make, after_vek=released)


ROWS = {"image-io": image_io, "numpy-bridge": numpy_bridge}
EXTRA = {"record-release": record_release}
