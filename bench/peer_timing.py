"""What the per-topic peer scripts share: the shared object under test and a best-of-N timer."""
import ctypes
import os
import pathlib
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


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
