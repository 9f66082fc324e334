"""Runs one reader of the shared object on a hostile file in a child process and measures what it
costs: shared by the hostile-file tests.

The child runs under a 4 GiB address-space limit; the growth of its peak resident set (VmHWM,
which a fresh process image starts anew) over what it held before the call is the reader's cost. A
refusal ends the process inside the library, so the peak is also reported from an exit handler.
"""
import json
import os
import subprocess
import sys

CHILD = r"""
import ctypes, json, os, resource, sys

def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024

@ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_void_p)
def at_exit(status, arg):
    print("peak", peak(), flush=True)

ctypes.CDLL(None).on_exit(at_exit, None)
lib = ctypes.CDLL(sys.argv[1])
reader = getattr(lib, sys.argv[2])
reader.restype = ctypes.c_void_p
kinds = {"s": ctypes.c_char_p, "c": ctypes.c_char, "i": ctypes.c_int, "b": ctypes.c_bool}
reader.argtypes = [kinds[k] for k in sys.argv[3]]
args = [a.encode() if isinstance(a, str) else a for a in json.loads(sys.argv[4])]
limit = 4 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
print("before", peak(), flush=True)
made = reader(*args)
print("made", int(made is not None), flush=True)
print("peak", peak(), flush=True)
os._exit(0)
"""


def run_reader(libvek_path, reader, kinds, args, tmpdir=None):
    """Exit status, output and peak resident-set growth in bytes of reader(*args) in a child (whose
    temporary directory is tmpdir, when given). kinds gives the C type of each argument: s text (or
    None), c one character, i int, b bool."""
    # The child loads the uninstrumented release object: the sanitizer runtime would reserve more
    # address space than the limit allows.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)
    proc = subprocess.run([sys.executable, "-c", CHILD, libvek_path, reader, kinds, json.dumps(args)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    marks = dict(line.split() for line in proc.stdout.splitlines() if line.startswith(("before ", "peak ")))
    assert "peak" in marks, proc.stdout
    return proc.returncode, proc.stdout, int(marks["peak"]) - int(marks["before"])
