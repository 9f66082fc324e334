"""A failed allocation of library code ends in the library's error; one of the program's own code
stays the program's.

The release object in a child without the sanitizer runtime, under a 4 GiB address-space limit:
there operator new really fails and calls the handler that the library installs (the sanitized
native tests cannot: the sanitizer's operator new aborts on its own). The call asks for 16 GiB of
per-label sums for a label image of one voxel labelled 2^31 - 2; before the handler, std::bad_alloc
left the C function and the process aborted. A container of an OpenMP worker of the library (the
worker's request refused by a malloc of the test's own, preloaded) ends the same way.

The program's side: a small C++ extension of the test's own, compiled here, allocates with
operator new and reports std::bad_alloc as MemoryError. Its failed allocations are MemoryError
before and after library calls, under the address limit with the release object, and with the
module, whose handler is called as operator new would call it (under the sanitizer runtime).
"""
import os
import subprocess
import sys
import sysconfig

import pytest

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


def plain_env(**extra):
    """The environment without the sanitizer runtime, which the release object does not need."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env.update(extra)
    return env


def run(libvek_path, label):
    return subprocess.run([sys.executable, "-c", CHILD, libvek_path, str(label)], env=plain_env(),
                          capture_output=True, text=True, timeout=120)


def test_container_of_an_entry_that_cannot_grow_ends_in_the_librarys_error(libvek_path):
    proc = run(libvek_path, 2147483646)
    assert proc.returncode == 255, (proc.returncode, proc.stderr)
    assert "Error in operator new: \nCannot allocate memory space\n" in proc.stderr
    assert "terminate" not in proc.stderr
    # The same call with a small label.
    proc = run(libvek_path, 2)
    assert proc.returncode == 0 and "made 1" in proc.stdout, proc.stderr


# Refuses, off the main thread, every request of the size VEK_REFUSED_SIZE names: an allocation of
# an OpenMP worker that the heap cannot make, and nothing else.
REFUSING_MALLOC = r"""
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
static size_t refused;

__attribute__((constructor)) static void readRefusedSize(void) {
    const char *s = getenv("VEK_REFUSED_SIZE");
    refused = s != NULL ? strtoul(s, NULL, 10) : 0;
}

void *malloc(size_t n) {
    if (n == refused && getpid() != syscall(SYS_gettid)) return NULL;
    return __libc_malloc(n);
}
"""

# vekQuantize of a colour image large enough for two workers: each worker holds a vector of
# 3 x 4096 ints (49152 bytes) for its rows.
WORKER_CHILD = r"""
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.vekCreateColorImage.restype = ctypes.c_void_p
lib.vekCreateColorImage.argtypes = [ctypes.c_int] * 4
lib.vekQuantize.restype = ctypes.c_void_p
lib.vekQuantize.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
out = lib.vekQuantize(lib.vekCreateColorImage(1024, 1024, 1, 8), 4, 255)
print("made", int(out is not None), flush=True)
"""

# A host's own C++ code: operator new called directly (a new-expression could be elided), its
# std::bad_alloc reported as MemoryError; and what operator new does when the heap refuses: call
# the installed new-handler, which may throw std::bad_alloc, or throw it when there is none.
HOST_EXTENSION = r"""
#include <Python.h>

#include <new>

static void *volatile kept;

static PyObject *allocate(PyObject *, PyObject *arg) {
    const Py_ssize_t bytes = PyLong_AsSsize_t(arg);
    if (bytes < 0) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_ValueError, "negative size");
    try {
        kept = ::operator new(static_cast<size_t>(bytes));
        ::operator delete(kept);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

static PyObject *refuse(PyObject *, PyObject *) {
    try {
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE; // the handler returned, as one that made room would
}

static PyMethodDef methods[] = {{"allocate", allocate, METH_O, nullptr},
                                {"refuse", refuse, METH_NOARGS, nullptr},
                                {nullptr, nullptr, 0, nullptr}};
static PyModuleDef module = {PyModuleDef_HEAD_INIT, "hostalloc", nullptr, -1, methods};

PyMODINIT_FUNC PyInit_hostalloc() { return PyModule_Create(&module); }
"""

HOST_CHILD = r"""
import ctypes, resource, sys
sys.path.insert(0, sys.argv[1])
import hostalloc


def attempt():
    try:
        hostalloc.allocate(8 << 30)
        return "made"
    except MemoryError:
        return "MemoryError"


lib = ctypes.CDLL(sys.argv[2])
lib.vekCreateImage.restype = ctypes.c_void_p
lib.vekCreateImage.argtypes = [ctypes.c_int] * 3
lib.vekDestroyImage.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
limit = 4 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
seen = [attempt()]
for _ in range(2):
    img = ctypes.c_void_p(lib.vekCreateImage(2, 2, 1))
    lib.vekDestroyImage(ctypes.byref(img))
    seen.append(attempt())
print(" ".join(seen), flush=True)
"""

MODULE_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import hostalloc
import pyvek


def attempt():
    try:
        hostalloc.refuse()
        return "returned"
    except MemoryError:
        return "MemoryError"


seen = [attempt()]
img = pyvek.CreateImage(2, 2, 1)
seen.append(attempt())
del img
print(" ".join(seen), flush=True)
"""


def compile_shared(source, path, compiler, *flags):
    src = path.with_suffix(".cpp" if compiler == "c++" else ".c")
    src.write_text(source)
    proc = subprocess.run([compiler, "-shared", "-fPIC", "-O1", *flags, str(src), "-o", str(path)], env=plain_env(),
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return path


@pytest.fixture(scope="module")
def host_extension(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostalloc")
    compile_shared(HOST_EXTENSION, folder / ("hostalloc" + sysconfig.get_config_var("EXT_SUFFIX")), "c++",
                   "-I" + sysconfig.get_paths()["include"])
    return folder


def test_container_of_a_worker_that_cannot_grow_ends_in_the_librarys_error(libvek_path, tmp_path):
    shim = compile_shared(REFUSING_MALLOC, tmp_path / "refusing_malloc.so", "cc")
    env = plain_env(OMP_NUM_THREADS="2", LD_PRELOAD=str(shim))
    proc = subprocess.run([sys.executable, "-c", WORKER_CHILD, libvek_path], capture_output=True, text=True,
                          env=dict(env, VEK_REFUSED_SIZE=str(3 * 4096 * 4)), timeout=120)
    assert proc.returncode == 255, (proc.returncode, proc.stderr)
    assert "Error in operator new: \nCannot allocate memory space\n" in proc.stderr
    assert "terminate" not in proc.stderr
    # The same call when the worker's request is served.
    proc = subprocess.run([sys.executable, "-c", WORKER_CHILD, libvek_path], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0 and "made 1" in proc.stdout, proc.stderr


def test_hosts_failed_allocation_is_memory_error_before_and_after_library_calls(libvek_path, host_extension):
    proc = subprocess.run([sys.executable, "-c", HOST_CHILD, str(host_extension), libvek_path], env=plain_env(),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr)
    assert proc.stdout.split() == ["MemoryError"] * 3


def test_modules_handler_throws_for_the_hosts_code(host_extension):
    # The module as the tests load it: sanitized, under the sanitizer runtime the session preloads.
    # That runtime finds the C++ runtime's exception throw when it starts, or never: the C++ runtime
    # is preloaded after it, as a C++ program would have it from its start.
    env = dict(os.environ)
    if env.get("LD_PRELOAD"):
        cxx = subprocess.run(["c++", "-print-file-name=libstdc++.so.6"], capture_output=True, text=True).stdout.strip()
        env["LD_PRELOAD"] += " " + cxx
    proc = subprocess.run([sys.executable, "-c", MODULE_CHILD, str(host_extension)], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr)
    assert proc.stdout.split() == ["MemoryError", "MemoryError"]
