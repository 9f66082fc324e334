"""Times the scene normals of the renderers (vekSetSceneNormal: the gradient summed over the 123
displacements of the radius-3 ball, made unit and quantised to the normal table) against the floor
of np.gradient plus normalisation on the same 256^3 float32 scene, and prints the ratio vek/peer.
No peer computes the same normals: the floor is the cheapest gradient direction there is (3
central differences per voxel), so the ratio says what the wider ball and the table cost.

Usage: VEK_LIBRARY=build/release/libvek.so python bench/graphics_peer.py [--small]
"""
import ctypes
import sys

import numpy as np

from peer_timing import best_of, load_library
from vek_ctypes import Image as VekImage

c_void_p, c_int, c_float = ctypes.c_void_p, ctypes.c_int, ctypes.c_float
IMG = ctypes.POINTER(VekImage)


def scene_of(n):
    z, y, x = np.mgrid[0:n, 0:n, 0:n].astype(np.float32)
    d = np.sqrt((x - 0.4 * n) ** 2 + (y - 0.45 * n) ** 2 + (z - 0.5 * n) ** 2)
    return (200.0 / (1.0 + np.exp(np.minimum((d - 0.2 * n) * 0.8, 60.0)))).astype(np.float32)


def main():
    n = 96 if "--small" in sys.argv else 256
    lib = load_library()
    lib.vekCreateFImage.restype = c_void_p
    lib.vekCreateFImage.argtypes = [c_int] * 3
    lib.vekDestroyFImage.argtypes = [ctypes.POINTER(c_void_p)]
    lib.vekCreateImage.restype = IMG
    lib.vekCreateImage.argtypes = [c_int] * 3
    lib.vekDestroyImage.argtypes = [ctypes.POINTER(IMG)]
    lib.vekCreateGraphicalContext.restype = c_void_p
    lib.vekCreateGraphicalContext.argtypes = [c_void_p, c_void_p]
    lib.vekDestroyGraphicalContext.argtypes = [ctypes.POINTER(c_void_p)]
    lib.vekSetSceneOpacity.argtypes = [c_void_p, IMG, c_int, c_float, c_float, c_float]
    lib.vekSetSceneNormal.argtypes = [c_void_p]

    vol = scene_of(n)
    scene = c_void_p(lib.vekCreateFImage(n, n, n))
    val = ctypes.cast(scene, ctypes.POINTER(ctypes.POINTER(c_float)))[0]
    np.ctypeslib.as_array(val, shape=(vol.size,))[:] = vol.ravel()
    gc = c_void_p(lib.vekCreateGraphicalContext(scene, None))
    # Opacity 0.5 on every voxel but one: normals everywhere, as the peer computes them.
    grad = lib.vekCreateImage(n, n, n)
    g = np.ctypeslib.as_array(grad.contents.val, shape=(vol.size,))
    g[:] = 1
    g[0] = 2
    lib.vekSetSceneOpacity(gc, grad, 0, -1.0, 1000.0, 1.0)

    mine = best_of(lambda: lib.vekSetSceneNormal(gc), repeat=3, warm=True)

    def peer():
        gz, gy, gx = np.gradient(vol)
        norm = np.sqrt(gx * gx + gy * gy + gz * gz)
        norm[norm == 0] = 1
        return gx / norm, gy / norm, gz / norm

    theirs = best_of(peer, repeat=3, warm=True)
    print(f"scene normals {n}^3: vek {mine * 1e3:.0f} ms, np.gradient + normalisation {theirs * 1e3:.0f} ms, "
          f"ratio {mine / theirs:.2f}")
    lib.vekDestroyGraphicalContext(ctypes.byref(gc))
    lib.vekDestroyImage(ctypes.byref(grad))
    lib.vekDestroyFImage(ctypes.byref(scene))


if __name__ == "__main__":
    main()
