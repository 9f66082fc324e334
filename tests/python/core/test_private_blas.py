"""The library's BLAS is its own: a serial OpenBLAS inside the shared object, with no thread.

Under an address-space limit stepped over the window where OpenBLAS cannot map its 128 MiB work
buffer, every product and inversion ends: made, or the library's allocation error; OpenBLAS alone
would try the mapping again for ever. A product on a team whose members cannot all map their
buffers ends with that error too, while the others multiply. The release object is loaded through
ctypes in a child without the sanitizer runtime (whose reservations the limit would starve). OPENBLAS_CORETYPE still chooses
the kernels of the library's OpenBLAS, as the README and the tests run under it rely on.
"""
import os
import subprocess
import sys

import pytest

CHILD = r"""
import ctypes, resource, sys
lib = ctypes.CDLL(sys.argv[1])
P = ctypes.c_void_p
lib.vekIdentityMatrix.restype = P
lib.vekIdentityMatrix.argtypes = [ctypes.c_int]
lib.vekMultMatrices.restype = P
lib.vekMultMatrices.argtypes = [P, P]
lib.vekPseudoInvertMatrix.restype = P
lib.vekPseudoInvertMatrix.argtypes = [P]
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
limit = held + (int(sys.argv[2]) << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
A = lib.vekIdentityMatrix(300)
C = lib.vekMultMatrices(A, A)
inv = lib.vekPseudoInvertMatrix(C)
print("made", flush=True)
"""


def plain_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env.update(extra)
    return env


def test_products_under_an_address_limit_end_made_or_with_the_librarys_error(libvek_path):
    ends = {}
    for extra_mib in range(0, 257, 16):
        try:
            proc = subprocess.run([sys.executable, "-c", CHILD, libvek_path, str(extra_mib)], env=plain_env(),
                                  capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{extra_mib} MiB above what the child holds: no end within 60 s")
        if proc.returncode == 0:
            assert "made" in proc.stdout, proc.stderr
            ends[extra_mib] = "made"
        else:
            assert proc.returncode == 255, (extra_mib, proc.returncode, proc.stderr)
            assert "Cannot allocate memory space" in proc.stderr, (extra_mib, proc.stderr)
            ends[extra_mib] = proc.stderr.split("Error in ")[1].split(":")[0]
    # The steps cross the window: some runs end where the BLAS's buffer cannot be mapped, later
    # ones are made.
    assert "blas_memory_alloc" in ends.values(), ends
    assert ends[256] == "made", ends


TEAM_CHILD = r"""
import ctypes, resource, sys
lib = ctypes.CDLL(sys.argv[1])
P = ctypes.c_void_p
lib.vekCreateMatrix.restype = P
lib.vekCreateMatrix.argtypes = [ctypes.c_int, ctypes.c_int]
lib.vekMultMatrices.restype = P
lib.vekMultMatrices.argtypes = [P, P]
A = lib.vekCreateMatrix(2000, 2000)
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
limit = held + (500 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
C = lib.vekMultMatrices(A, A)
print("made", flush=True)
"""


def test_a_product_on_six_threads_under_an_address_limit_ends_with_the_librarys_error(libvek_path):
    # A 2000 x 2000 product runs on a team of six, each member with a work buffer of 128 MiB: 500 MiB
    # above what the child holds leave room for some buffers, so that members fail to map theirs
    # while others multiply. Every run ends with the library's error alone: a member that ended
    # the process through exit() ran OpenBLAS's destructor under the others (SIGSEGV).
    for run in range(20):
        try:
            proc = subprocess.run([sys.executable, "-c", TEAM_CHILD, libvek_path], env=plain_env(OMP_NUM_THREADS="6"),
                                  capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"run {run}: no end within 60 s")
        assert proc.returncode == 255, (run, proc.returncode, proc.stdout, proc.stderr)
        assert proc.stderr == "\nError in blas_memory_alloc: \nCannot allocate memory space\n", (run, proc.stderr)


@pytest.mark.parametrize("core", ["Haswell", "Prescott"])
def test_openblas_coretype_chooses_the_kernels_of_the_librarys_blas(libvek_path, core):
    # Loading the library starts its OpenBLAS, which names the kernels it chose when asked to.
    proc = subprocess.run([sys.executable, "-c", "import ctypes, sys; ctypes.CDLL(sys.argv[1])", libvek_path],
                          env=plain_env(OPENBLAS_CORETYPE=core, OPENBLAS_VERBOSE="2"), capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert f"Core: {core}" in proc.stdout + proc.stderr
