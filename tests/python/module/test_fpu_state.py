"""The library must leave the floating-point unit as it found it: code that runs after it in the same
process (numpy's LAPACK, for one) relies on an empty x87 stack."""
import ctypes
import os
import shutil
import subprocess

import numpy as np


def test_every_function_of_the_shared_object_that_uses_mmx_registers_clears_them(libvek_path):
    # A compiler that parks values in MMX registers without EMMS leaves the x87 stack marked in use.
    # The library's own code uses none; the kernels of the OpenBLAS inside it for old processors
    # do, each ending its MMX work with EMMS (FEMMS on AMD's).
    assert shutil.which("objdump"), "objdump (package binutils) is missing"
    # Of the listing's millions of lines the scan below reads only function headers, MMX operands
    # and the clearing instructions: grep passes those on (and more), so that the interpreter loops
    # over thousands of lines. Neither tool is the library's code: they run without the sanitizer's
    # runtime that the tests preload into the interpreter.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    dump = subprocess.Popen(["objdump", "-d", "--no-show-raw-insn", libvek_path], stdout=subprocess.PIPE, env=env)
    kept = subprocess.run(["grep", "-E", r">:$|%mm|emms"], stdin=dump.stdout, capture_output=True, text=True, env=env)
    dump.stdout.close()
    assert dump.wait() == 0 and kept.returncode == 0, kept.stderr
    text = kept.stdout
    uses, clears, function, functions = {}, set(), None, set()
    for line in text.splitlines():
        if line.endswith(">:"):
            function = line.split("<", 1)[1][:-2]
            functions.add(function)
        elif "%mm" in line:
            uses.setdefault(function, line)
        elif line.split("\t")[-1].strip() in ("emms", "femms"):
            clears.add(function)
    # The scan read the library's code: an empty or unparsed listing would find no offender.
    assert "vekCreateImage" in functions, len(functions)
    offenders = {f: first for f, first in uses.items() if f not in clears}
    assert offenders == {}, list(offenders.items())[:5]


def test_lapack_after_writing_a_jpeg_is_still_right(libvek_path, tmp_path):
    lib = ctypes.CDLL(libvek_path)
    lib.vekCreateImage.restype = ctypes.c_void_p
    lib.vekCreateImage.argtypes = [ctypes.c_int] * 3
    lib.vekWriteImageJPEG.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.vekDestroyPyImage.argtypes = [ctypes.c_void_p]
    img = lib.vekCreateImage(48, 32, 1)
    lib.vekWriteImageJPEG(img, b"%s", str(tmp_path / "g.jpg").encode())
    lib.vekDestroyPyImage(img)
    a = np.random.default_rng(1).standard_normal((1, 9))
    s = np.linalg.svd(a, compute_uv=False)
    assert np.isfinite(s).all() and np.isclose(s[0], np.linalg.norm(a))
