"""Rows of the core subsystem: sorting with companions.

A row is a generator `row(quick)` that yields a `Case` per input size (`quick` asks for smoke
sizes). It makes a handle of its own with `library(...)` and declares there every library function
it calls; it is listed by name in ROWS (the suite's default run, placed in rows/__init__.py's
ORDER) or EXTRA (run only when named with --rows) at the end of the module."""
import numpy as np
from vek_ctypes import BENCH_SIGNATURES

from .agreement import Agreement
from .common import Case, library


def quick_sort(quick):
    """Sorting values with their companions (the indices of the things they belong to): the library
    sorts both arrays in place, NumPy gives the order and then takes the values in it."""
    lib = library(BENCH_SIGNATURES)
    n = 10**5 if quick else 10**7
    rng = np.random.default_rng(11)
    tables = {"equal ints": np.full(n, 7, dtype=np.int32),
              "random ints": rng.integers(np.iinfo(np.int32).min, np.iinfo(np.int32).max, n, dtype=np.int32)}
    for kind, values in tables.items():
        def vek(values=values):
            v, idx = values.copy(), np.arange(n, dtype=np.int32)
            lib.vekQuickSort(v.ctypes.data, idx.ctypes.data, 0, n - 1, b"\x01")
            return v, idx

        def numpy_sort(values=values):
            order = np.argsort(values, kind="quicksort")
            return values[order], order

        def agree(_peer, mine, theirs, values=values):
            # Both sorted alike, and each companion still names its value (tie orders may differ).
            (v, idx), (w, _order) = mine, theirs
            ok = np.array_equal(v, w) and np.array_equal(values[idx], v) and np.unique(idx).size == n
            return Agreement(bool(ok), "same sorted values, companions with their values" if ok else "differ")

        yield Case(f"quick sort with companions, {kind}", f"{n:.0e}".replace("e+0", "e"), vek,
                   {"np.argsort(kind='quicksort') + take": numpy_sort}, agree, repeats=3)


ROWS = {"quick-sort": quick_sort}
EXTRA = {}
