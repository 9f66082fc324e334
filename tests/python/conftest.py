import ctypes
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

# The project's root, for the tests that reach files outside their folder: tests import it from here
# rather than counting parents of their own path.
ROOT = pathlib.Path(__file__).resolve().parents[2]
# The ctypes mirrors and models shared by the tests and the benchmark, imported by plain name.
SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
if str(SUPPORT) not in sys.path:
    sys.path.insert(0, str(SUPPORT))
# The module and its proxy package are built into the test build's site directory; the Makefile
# puts it on PYTHONPATH, this default serves a plain `pytest tests/python` after `make test-build`.
SITE = ROOT / "build" / "test" / "python" / "site"
if str(SITE) not in sys.path and not any(p.endswith(os.path.join("python", "site")) for p in sys.path):
    sys.path.insert(0, str(SITE))


@pytest.fixture(scope="session")
def libvek_path():
    path = os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so"))
    if not os.path.exists(path):
        pytest.fail(f"shared object not built: {path}")
    return path


@pytest.fixture(scope="session")
def libvek(libvek_path):
    return ctypes.CDLL(libvek_path)


@pytest.fixture(scope="session")
def libc():
    """The C library, for free() of what the library hands over and fflush() of its streams."""
    c = ctypes.CDLL(None)
    c.free.argtypes = [ctypes.c_void_p]
    c.fflush.argtypes = [ctypes.c_void_p]
    return c


@pytest.fixture(scope="session")
def manifest():
    """What the generator says the module holds: entries, classes, constants."""
    import _pyvek

    path = pathlib.Path(_pyvek.__file__).parent.parent / "_pyvek_generated" / "_pyvek_manifest.json"
    return json.loads(path.read_text())


def run_python(code, env=None, timeout=None):
    """Runs code in a fresh interpreter that sees the module; returns the completed process. A
    timeout (seconds) ends a call that hangs, which then fails the test as TimeoutExpired."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


def assert_refcounts_kept(call, exc, arrays, times=1000):
    """Calls `call` `times` times (each call raising `exc`, unless it is None) and checks that the
    reference counts of `arrays` are what they were: the calls neither leak nor steal references."""
    before = [sys.getrefcount(a) for a in arrays]
    for _ in range(times):
        if exc is None:
            call()
        else:
            with pytest.raises(exc):
                call()
    assert [sys.getrefcount(a) for a in arrays] == before


def live(address):
    """Whether a heap block starts at address (the sanitizers' allocator, which the test build
    preloads, tells; freed blocks stay quarantined, so an address is not reused at once)."""
    try:
        owned = ctypes.CDLL(None).__sanitizer_get_ownership
    except AttributeError:
        pytest.fail("needs the sanitizer runtime of the test build, preloaded as `make test` does")
    owned.argtypes, owned.restype = [ctypes.c_void_p], ctypes.c_int
    return bool(owned(address))


def own_handle(module):
    """A module-scoped fixture: a handle of the shared object of its own, with the declarations of
    the ctypes module `module` (its library(path))."""

    @pytest.fixture(scope="module")
    def handle(libvek_path):
        return module.library(libvek_path)

    return handle


def released(make, handle="lib"):
    """A fixture that yields make(<the fixture `handle`>), a keeper of library records, and closes
    it after the test."""

    @pytest.fixture
    def records(request):
        made = make(request.getfixturevalue(handle))
        yield made
        made.close()

    return records
