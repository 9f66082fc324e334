"""Times the library's volume readers, reslicing and axis switches against nibabel and numpy on the
same inputs and prints the ratio vek/peer (below 1: the library is faster).

- .nii 512^3 float32 read: vekReadImageNIfTI against numpy.fromfile;
- reslicing a 256^3 volume to the library's orientation (x and y reversed; x and y swapped and
  reversed): vekResliceImageByTransMatrix against nib.as_closest_canonical plus np.asarray, and plus
  np.ascontiguousarray (np.asarray of an in-memory image is a reversed view and copies nothing, while
  the library makes a new volume);
- axis switches of a 512^3 int32 volume: vekSwitchXByY, vekSwitchXByZ, vekSwitchYByZ and vekInvertX
  against np.ascontiguousarray of the same transposed (and reversed) view.

The .nii.gz read is a row of the peer suite (bench/suite.py). Inputs are made at run time in a temporary directory. Usage:
VEK_LIBRARY=build/release/libvek.so python bench/volume_peer.py [--small]
"""
import ctypes
import os
import pathlib
import sys
import tempfile

import nibabel as nib
import numpy as np

from peer_timing import best_of, load_library
from vek_ctypes import Image as VekImage, Matrix as VekMatrix


IMG = ctypes.POINTER(VekImage)
MAT = ctypes.POINTER(VekMatrix)


def volume_library():
    lib = load_library()
    lib.vekReadImageNIfTI.restype = IMG
    lib.vekCreateImage.restype = IMG
    lib.vekCreateImage.argtypes = [ctypes.c_int] * 3
    lib.vekDestroyImage.argtypes = [ctypes.POINTER(IMG)]
    lib.vekCreateMatrix.restype = MAT
    lib.vekCreateMatrix.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.vekDestroyMatrix.argtypes = [ctypes.POINTER(MAT)]
    lib.vekResliceImageByTransMatrix.restype = IMG
    lib.vekResliceImageByTransMatrix.argtypes = [IMG, MAT]
    for name in ["vekSwitchXByY", "vekSwitchXByZ", "vekSwitchYByZ", "vekInvertX"]:
        getattr(lib, name).restype = IMG
        getattr(lib, name).argtypes = [IMG]
    return lib


def vek_image(lib, array_zyx):
    """A library image holding a C-order array indexed [z, y, x]."""
    z, y, x = array_zyx.shape
    img = lib.vekCreateImage(x, y, z)
    np.ctypeslib.as_array(img.contents.val, shape=(img.contents.n,))[:] = array_zyx.ravel()
    return img


def destroy(lib, img):
    lib.vekDestroyImage(ctypes.byref(img))


def timed_vek(lib, make):
    def run():
        destroy(lib, make())

    return best_of(run)


def report(name, vek_s, peer_name, peer_s):
    print(f"{name:34s} vek {vek_s * 1000:9.1f} ms   {peer_name:18s} {peer_s * 1000:9.1f} ms   ratio {vek_s / peer_s:5.2f}")


def main():
    small = "--small" in sys.argv
    n_raw, n_re, n_sw = (128, 64, 128) if small else (512, 256, 512)
    lib = volume_library()
    rng = np.random.default_rng(5)
    lps = np.diag([-1.0, -1.0, 1.0, 1.0])
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)

        raw = tmp / "vol.nii"
        data = rng.standard_normal((n_raw, n_raw, n_raw), dtype=np.float32) * 100
        nib.save(nib.Nifti1Image(data, lps), raw)
        del data
        report(
            f".nii {n_raw}^3 float32 read",
            timed_vek(lib, lambda: lib.vekReadImageNIfTI(b"%s", str(raw).encode())),
            "numpy.fromfile",
            best_of(lambda: np.fromfile(raw, dtype="<f4", offset=352).reshape((n_raw,) * 3, order="F")),
        )
        os.remove(raw)

        # Reslicing: a volume declared RAS (x and y reversed to reach LPS), and one whose x and y
        # axes are swapped as well; nibabel brings both to its canonical RAS, the library to LPS.
        vol = rng.integers(0, 4096, size=(n_re,) * 3, dtype=np.int32)
        img = vek_image(lib, vol)
        swap_ras = np.array([[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]])
        for label, affine, rows in [
            ("flip x, y", np.eye(4), [[-1, 0, 0, 0], [0, -1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]),
            ("swap and flip x, y", swap_ras, [[0, -1, 0, 0], [-1, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]),
        ]:
            M = lib.vekCreateMatrix(4, 4)
            np.ctypeslib.as_array(M.contents.val, shape=(16,))[:] = np.asarray(rows, dtype=np.float32).ravel()
            nimg = nib.Nifti1Image(vol.transpose(2, 1, 0), affine)
            vek_s = timed_vek(lib, lambda: lib.vekResliceImageByTransMatrix(img, M))
            report(f"reslice {n_re}^3 ({label})", vek_s, "canonical+asarray",
                   best_of(lambda: np.asarray(nib.as_closest_canonical(nimg).dataobj)))
            report(f"reslice {n_re}^3 ({label})", vek_s, "canonical+contig.",
                   best_of(lambda: np.ascontiguousarray(nib.as_closest_canonical(nimg).dataobj)))
            lib.vekDestroyMatrix(ctypes.byref(M))
        destroy(lib, img)
        del vol

        # Axis switches: the numpy peer copies the same transposed, reversed view into C order.
        big = vek_image(lib, rng.integers(0, 1 << 20, size=(n_sw,) * 3, dtype=np.int32))
        a = np.ctypeslib.as_array(big.contents.val, shape=(n_sw,) * 3)  # [z, y, x], shared
        peers = {
            # output (ysize-1-y, x, z): out[z][x][Y-1-y]
            "vekSwitchXByY": lambda: np.ascontiguousarray(a.transpose(0, 2, 1)[:, :, ::-1]),
            # output (z, ysize-1-y, x): out[x][Y-1-y][z]
            "vekSwitchXByZ": lambda: np.ascontiguousarray(a.transpose(2, 1, 0)[:, ::-1, :]),
            # output (xsize-1-x, z, y): out[y][z][X-1-x]
            "vekSwitchYByZ": lambda: np.ascontiguousarray(a.transpose(1, 0, 2)[:, :, ::-1]),
            # output (xsize-1-x, y, z)
            "vekInvertX": lambda: np.ascontiguousarray(a[:, :, ::-1]),
        }
        for name, peer in peers.items():
            fn = getattr(lib, name)
            out = fn(big)
            same = np.array_equal(np.ctypeslib.as_array(out.contents.val, shape=(out.contents.n,)), peer().ravel())
            destroy(lib, out)
            assert same, f"{name} differs from its numpy peer"
            report(f"{name} {n_sw}^3", timed_vek(lib, lambda: fn(big)), "np.ascontiguousarray", best_of(peer))
        destroy(lib, big)


if __name__ == "__main__":
    main()
