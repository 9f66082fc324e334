"""A failed allocation of the shared object's standard containers ends in the library's error.

The release object in a child without the sanitizer runtime, under a 4 GiB address-space limit:
there operator new really fails and calls the handler that the library installs (the sanitized
native tests cannot: the sanitizer's operator new aborts on its own). The call asks for 16 GiB of
per-label sums for a label image of one voxel labelled 2^31 - 2; before the handler, std::bad_alloc
left the C function and the process aborted.
"""
import os
import subprocess
import sys

CHILD = r"""
import ctypes, resource, sys
lib = ctypes.CDLL(sys.argv[1])
lib.vekCreateImage.restype = ctypes.c_void_p
lib.vekCreateImage.argtypes = [ctypes.c_int] * 3
lib.vekRemoveSVoxelsByVolAndMeanRegError.restype = ctypes.c_void_p
lib.vekRemoveSVoxelsByVolAndMeanRegError.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_float]

def one_voxel(value):
    img = lib.vekCreateImage(1, 1, 1)
    # val is the record's first field.
    ctypes.cast(img, ctypes.POINTER(ctypes.POINTER(ctypes.c_int)))[0][0] = value
    return img

label = int(sys.argv[2])
limit = 4 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
out = lib.vekRemoveSVoxelsByVolAndMeanRegError(one_voxel(label), one_voxel(1), 1, 0.0)
print("made", int(out is not None), flush=True)
"""


def run(libvek_path, label):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    return subprocess.run([sys.executable, "-c", CHILD, libvek_path, str(label)], env=env, capture_output=True,
                          text=True)


def test_container_of_an_entry_that_cannot_grow_ends_in_the_librarys_error(libvek_path):
    proc = run(libvek_path, 2147483646)
    assert proc.returncode == 255, (proc.returncode, proc.stderr)
    assert "Error in operator new: \nCannot allocate memory space\n" in proc.stderr
    assert "terminate" not in proc.stderr
    # The same call with a small label.
    proc = run(libvek_path, 2)
    assert proc.returncode == 0 and "made 1" in proc.stdout, proc.stderr
