"""Times the library's image readers and writers against Pillow, OpenCV and numpy on the same files in
one run and prints the ratios vek/peer (below 1: the library is faster).

- PNG encode and decode of a 4096^2 RGB 8-bit image, zlib level 6 for all (the library's default,
  Pillow's compress_level=6, OpenCV's IMWRITE_PNG_COMPRESSION=6);
- JPEG decode of a 4096^2 colour image (quality 90, written once by Pillow);
- scene 512^3 unsigned 16-bit read and write against numpy.fromfile / ndarray.tofile.
The 16-bit grey PNG and the grey JPEG are rows of the peer suite (bench/suite.py), with their
outputs compared.

Inputs are made at run time in a temporary directory.

Usage: VEK_LIBRARY=build/release/libvek.so python bench/imageio_peer.py [side] [volume_side]
"""
import pathlib
import sys
import tempfile

import cv2
import numpy as np
from PIL import Image

from peer_timing import best_of, load_library
from rows.inputs import natural_rgb
from vek_ctypes import ImageP


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    vside = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    lib = load_library()
    for name in ["vekReadImagePNG", "vekReadImageJPEG", "vekReadImage"]:
        getattr(lib, name).restype = ImageP
    lib.vekDestroyPyImage.argtypes = [ImageP]
    rng = np.random.default_rng(11)
    rgb = natural_rgb(side, rng)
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
        Image.fromarray(rgb).save(tmp / "rgb.jpg", quality=90)
        vol_header = f"SCN\n{vside} {vside} {vside}\n1.000000 1.000000 1.000000\n16\n".encode()
        with open(tmp / "v.scn", "wb") as f:
            f.write(vol_header)
            volume.tofile(f)
        png6 = [cv2.IMWRITE_PNG_COMPRESSION, 6]

        for label, png, pil_img, cv_img in [
            ("rgb8", tmp / "rgb.png", Image.fromarray(rgb), cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR)),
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
