"""The runtime as a native caller sees it through the shared object."""
import ctypes
import subprocess
import sys
import textwrap


def run_child(libvek_path, body):
    """Runs a Python child that loads the library and executes body; returns the completed process."""
    code = textwrap.dedent(
        f"""
        import ctypes
        libc = ctypes.CDLL(None)
        lib = ctypes.CDLL({libvek_path!r})
        """
    ) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True)


def test_error_flushes_stdout_then_exits_255(libvek_path):
    # The C-level printf is buffered (stdout is a pipe): vekError must flush it before exiting.
    proc = run_child(
        libvek_path,
        """
        libc.printf(b"before the error\\n")
        lib.vekError(b"Value %d is odd", b"vekFoo", ctypes.c_int(3))
        libc.printf(b"never printed\\n")
        """,
    )
    assert proc.returncode == 255
    assert proc.stderr == b"\nError in vekFoo: \nValue 3 is odd\n"
    assert proc.stdout == b"before the error\n"


def test_warning_goes_to_stdout_and_returns(libvek_path):
    proc = run_child(
        libvek_path,
        """
        lib.vekWarning(b"Value %d is odd", b"vekFoo", ctypes.c_int(3))
        libc.printf(b"after\\n")
        libc.fflush(None)
        """,
    )
    assert proc.returncode == 0
    assert proc.stdout == b"\nWarning in vekFoo: \nValue 3 is odd\nafter\n"
    assert proc.stderr == b""


def test_allocators_and_sizes(libvek):
    libvek.vekAllocIntArray.restype = ctypes.POINTER(ctypes.c_int)
    libvek.vekAllocIntArray.argtypes = [ctypes.c_size_t]
    buf = libvek.vekAllocIntArray(5)
    assert list(buf[:5]) == [0] * 5
    ctypes.CDLL(None).free(buf)
    libvek.vekMemoryUsedByArray.restype = ctypes.c_double
    libvek.vekMemoryUsedByArray.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_char]
    assert libvek.vekMemoryUsedByArray(1024, 4, b"k") == 4.0
