"""Times the library's image readers and writers against Pillow, OpenCV and numpy on the same files in
one run and prints the ratios vek/peer (below 1: the library is faster).

- PNG encode and decode of a 4096^2 RGB 8-bit and a 4096^2 grey 16-bit image, zlib level 6 for all
  (the library's default, Pillow's compress_level=6, OpenCV's IMWRITE_PNG_COMPRESSION=6);
- JPEG decode of a 4096^2 colour image (quality 90, written once by Pillow);
- scene 512^3 unsigned 16-bit read and write against numpy.fromfile / ndarray.tofile.

Inputs are made at run time in a temporary directory.

Usage: VEK_LIBRARY=build/release/libvek.so python bench/imageio_peer.py [side] [volume_side]
"""
import ctypes
import os
import pathlib
import sys
import tempfile
import time

import cv2
import numpy as np
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[1]


class VekImage(ctypes.Structure):
    _fields_ = [
        ("val", ctypes.POINTER(ctypes.c_int)),
        ("Cb", ctypes.POINTER(ctypes.c_ushort)),
        ("Cr", ctypes.POINTER(ctypes.c_ushort)),
        ("alpha", ctypes.POINTER(ctypes.c_ushort)),
        ("xsize", ctypes.c_int),
        ("ysize", ctypes.c_int),
        ("zsize", ctypes.c_int),
        ("dx", ctypes.c_float),
        ("dy", ctypes.c_float),
        ("dz", ctypes.c_float),
        ("tby", ctypes.POINTER(ctypes.c_int)),
        ("tbz", ctypes.POINTER(ctypes.c_int)),
        ("n", ctypes.c_int),
    ]


ImageP = ctypes.POINTER(VekImage)


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def natural_rgb(side, rng):
    """Smooth gradients with texture and a little noise: compresses like a photograph, not like noise."""
    y, x = np.mgrid[0:side, 0:side].astype(np.float32) / side
    r = 127 + 100 * np.sin(6 * x + 3 * y) + 20 * np.sin(90 * x * y)
    g = 127 + 100 * np.cos(5 * y - 2 * x) + 20 * np.sin(70 * (x + y))
    b = 127 + 90 * np.sin(4 * (x - y)) + 20 * np.cos(110 * x)
    rgb = np.stack([r, g, b], axis=-1) + rng.normal(0, 4, size=(side, side, 3))
    return np.clip(rgb, 0, 255).astype(np.uint8)


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    vside = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    lib = ctypes.CDLL(os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so")))
    for name in ["vekReadImagePNG", "vekReadImageJPEG", "vekReadImage"]:
        getattr(lib, name).restype = ImageP
    lib.vekDestroyPyImage.argtypes = [ImageP]
    rng = np.random.default_rng(11)
    rgb = natural_rgb(side, rng)
    grey16 = (rgb[..., 1].astype(np.uint16) * 257 + rng.integers(0, 256, size=(side, side), dtype=np.uint16))
    volume = rng.integers(0, 4096, size=(vside, vside, vside), dtype=np.uint16)

    def vek_read(fn, path):
        def run():
            lib.vekDestroyPyImage(getattr(lib, fn)(b"%s", str(path).encode()))
        return run

    def vek_write(fn, img, path):
        return lambda: getattr(lib, fn)(img, b"%s", str(path).encode())

    rows = []
    with tempfile.TemporaryDirectory(prefix="vek-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        Image.fromarray(rgb).save(tmp / "rgb.png", compress_level=6)
        Image.fromarray(grey16).save(tmp / "g16.png", compress_level=6)
        Image.fromarray(rgb).save(tmp / "rgb.jpg", quality=90)
        vol_header = f"SCN\n{vside} {vside} {vside}\n1.000000 1.000000 1.000000\n16\n".encode()
        with open(tmp / "v.scn", "wb") as f:
            f.write(vol_header)
            volume.tofile(f)
        png6 = [cv2.IMWRITE_PNG_COMPRESSION, 6]

        for label, png, pil_img, cv_img in [
            ("rgb8", tmp / "rgb.png", Image.fromarray(rgb), cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR)),
            ("grey16", tmp / "g16.png", Image.fromarray(grey16), grey16),
        ]:
            vek_s = best_of(vek_read("vekReadImagePNG", png))
            pil_s = best_of(lambda: Image.open(png).load())
            cv_s = best_of(lambda: cv2.imread(str(png), cv2.IMREAD_UNCHANGED))
            rows.append((f"PNG decode {label}", vek_s, pil_s, cv_s))
            img = lib.vekReadImagePNG(b"%s", str(png).encode())
            vek_s = best_of(vek_write("vekWriteImagePNG", img, tmp / "out.png"))
            lib.vekDestroyPyImage(img)
            pil_s = best_of(lambda: pil_img.save(tmp / "pil.png", compress_level=6))
            cv_s = best_of(lambda: cv2.imwrite(str(tmp / "cv.png"), cv_img, png6))
            rows.append((f"PNG encode {label}", vek_s, pil_s, cv_s))

        jpg = tmp / "rgb.jpg"
        rows.append(("JPEG decode rgb8", best_of(vek_read("vekReadImageJPEG", jpg)),
                     best_of(lambda: Image.open(jpg).load()), best_of(lambda: cv2.imread(str(jpg)))))

        scn = tmp / "v.scn"
        vek_s = best_of(vek_read("vekReadImage", scn))
        np_s = best_of(lambda: np.fromfile(scn, dtype="<u2", offset=len(vol_header)))
        rows.append(("scene read u16", vek_s, np_s, None))
        img = lib.vekReadImage(b"%s", str(scn).encode())
        vek_s = best_of(vek_write("vekWriteImage", img, tmp / "out.scn"))
        lib.vekDestroyPyImage(img)

        def np_write():
            with open(tmp / "np.scn", "wb") as f:
                f.write(vol_header)
                volume.tofile(f)

        rows.append(("scene write u16", vek_s, best_of(np_write), None))

    print(f"inputs: {side}x{side} images, {vside}^3 volume; best of 3 runs")
    for name, vek_s, peer_s, cv_s in rows:
        peer = "numpy " if cv_s is None else "Pillow"
        line = f"{name:20s} vek {vek_s * 1000:8.1f} ms   {peer} {peer_s * 1000:8.1f} ms  ratio {vek_s / peer_s:5.2f}"
        if cv_s is not None:
            line += f"   OpenCV {cv_s * 1000:8.1f} ms  ratio {vek_s / cv_s:5.2f}"
        print(line)


if __name__ == "__main__":
    main()
