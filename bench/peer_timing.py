"""What the per-topic peer scripts share: the shared object under test, a best-of-N timer, and the
ctypes mirrors of the library's records, which are the Python tests' own: import this module first,
then the mirrors by plain name (`from vek_ctypes import Image`)."""
import ctypes
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python" / "support"))


def load_library():
    """The library under test: VEK_LIBRARY, or the release build's shared object."""
    return ctypes.CDLL(os.environ.get("VEK_LIBRARY", str(ROOT / "build" / "release" / "libvek.so")))


def best_of(fn, repeat=3, warm=False):
    """Shortest of `repeat` timed calls; `warm` makes one untimed call first (caches, thread pools,
    the allocator)."""
    if warm:
        fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
