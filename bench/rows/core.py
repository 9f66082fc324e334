"""Rows of the core subsystem: sorting with companions, JSON objects of many members, walks along
linked sets from Python.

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


def json_object_members(quick):
    """Reading a JSON file that holds one object of many members into a dictionary (vekReadJson: the
    parse, then one dictionary entry per member) against Python's json.load of the same file. The
    time should grow with the member count, not its square. The check: the dictionary written back
    (vekWriteJsonMinified) loads as the same object."""
    import ctypes
    import json
    import os
    import tempfile

    P, S = ctypes.c_void_p, ctypes.c_char_p
    lib = library({"vekReadJson": (P, [S, S]), "vekWriteJsonMinified": (None, [P, S, S]),
                   "vekDestroyDict": (None, [ctypes.POINTER(P)])})
    scratch = tempfile.TemporaryDirectory(prefix="vek-bench-json-")  # removed with the generator
    tmp = scratch.name
    for n in (10**3, 10**4) if quick else (10**4, 10**5, 250000):
        doc = {f"member {i:06d}": i * 0.5 for i in range(n)}
        path = os.path.join(tmp, f"object-{n}.json")
        with open(path, "w") as f:
            json.dump(doc, f)

        def vek(path=path):
            return lib.vekReadJson(b"%s", path.encode())

        def written_back(r, d, n=n):
            # The first round's dictionary as Python reads what the library writes of it.
            out = None
            if r == 0:
                again = os.path.join(tmp, f"again-{n}.json")
                lib.vekWriteJsonMinified(d, b"%s", again.encode())
                with open(again) as f:
                    out = json.load(f)
            lib.vekDestroyDict(ctypes.byref(P(d)))
            return out

        def json_load(path=path):
            with open(path) as f:
                return json.load(f)

        def agree(_peer, mine, theirs):
            same = mine == theirs
            return Agreement(same, f"same {len(theirs)} members and values" if same else "members or values differ")

        yield Case("JSON object of many members read into a dictionary", f"{n} members", vek,
                   {"json.load": json_load}, agree, repeats=3, after_vek=written_back)


def set_walk(quick):
    """A Python walk along a linked set through `.next`: each step reads the element of a view read
    through the view before it, so the walk makes a chain of views as long as the set. Against the
    same reads from a Python list of as many set proxies, which make no chain."""
    import pyvek

    n = 10**4 if quick else 10**5
    head = pyvek.CreateSetFromList(list(range(n)))
    proxies = [pyvek.CreateSetFromList([i]) for i in range(n)]

    def walk():
        node, total = head, 0
        while node is not None:
            total += node.elem
            node = node.next
        return total

    def listed():
        return sum(s.elem for s in proxies)

    def same(_peer, mine, theirs):
        ok = mine == theirs == n * (n - 1) // 2
        return Agreement(ok, "same sum of elements" if ok else f"{mine} against {theirs}")

    yield Case("walk along a linked set, node.elem and node.next", f"{n:.0e} nodes".replace("e+0", "e"), walk,
               {"a list of set proxies, s.elem": listed}, same, repeats=5)


ROWS = {"quick-sort": quick_sort}
EXTRA = {"json-object-members": json_object_members, "set-walk": set_walk}
