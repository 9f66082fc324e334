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


def _json_handle():
    """The handle of the JSON rows: the reader, the writer of the check and the release."""
    import ctypes

    P, S = ctypes.c_void_p, ctypes.c_char_p
    return library({"vekReadJson": (P, [S, S]), "vekWriteJsonMinified": (None, [P, S, S]),
                    "vekDestroyDict": (None, [ctypes.POINTER(P)])})


def _json_object_case(lib, tmp, operator, size, doc):
    """A case that reads the JSON file of the object doc into a dictionary (vekReadJson) against
    Python's json.load of the same file; the check: the dictionary written back
    (vekWriteJsonMinified) loads as the same object."""
    import ctypes
    import json
    import os

    name = f"{operator} {size}".replace(" ", "-").replace(",", "")
    path = os.path.join(tmp, f"{name}.json")
    with open(path, "w") as f:
        json.dump(doc, f)

    def vek():
        return lib.vekReadJson(b"%s", path.encode())

    def written_back(r, d):
        # The first round's dictionary as Python reads what the library writes of it.
        out = None
        if r == 0:
            again = os.path.join(tmp, f"again-{name}.json")
            lib.vekWriteJsonMinified(d, b"%s", again.encode())
            with open(again) as f:
                out = json.load(f)
        lib.vekDestroyDict(ctypes.byref(ctypes.c_void_p(d)))
        return out

    def json_load():
        with open(path) as f:
            return json.load(f)

    def agree(_peer, mine, theirs):
        same = mine == theirs
        return Agreement(same, f"same {len(theirs)} members and values" if same else "members or values differ")

    return Case(operator, size, vek, {"json.load": json_load}, agree, repeats=3, after_vek=written_back)


def json_object_members(quick):
    """Reading a JSON file that holds one object of many members into a dictionary (vekReadJson: the
    parse, then one dictionary entry per member) against Python's json.load of the same file. The
    time should grow with the member count, not its square."""
    import tempfile

    lib = _json_handle()
    scratch = tempfile.TemporaryDirectory(prefix="vek-bench-json-")  # removed with the generator
    for n in (10**3, 10**4) if quick else (10**4, 10**5, 250000):
        doc = {f"member {i:06d}": i * 0.5 for i in range(n)}
        yield _json_object_case(lib, scratch.name, "JSON object of many members read into a dictionary",
                                f"{n} members", doc)


def _keys_made_to_collide(n):
    """n keys of four 5-letter lower-case chunks whose 64-bit FNV-1a hashes share their low 20 bits,
    as a file can make them against an unseeded hash masked to a power of two: each byte's step
    keeps the low bits a function of the low bits before it, and each chunk is one of those that
    lead from the state before it to the state most chunks reach."""
    import itertools

    mask = (1 << 20) - 1
    prime = np.uint32(1099511628211 & mask)
    codes = np.arange(26**5, dtype=np.uint32)
    letters = [(codes // 26**(4 - k)) % 26 + ord("a") for k in range(5)]
    state = 14695981039346656037 & mask
    layers = []
    for _ in range(4):
        h = np.full(codes.size, state, dtype=np.uint32)
        for letter in letters:
            h = ((h ^ letter) * prime) & np.uint32(mask)
        target = int(np.bincount(h, minlength=mask + 1).argmax())
        chosen = codes[h == target]
        layers.append(["".join(chr(int(letter[c])) for letter in letters) for c in chosen])
        state = target
    return ["".join(parts) for parts in itertools.islice(itertools.product(*layers), n)]


def json_keys_made_to_collide(quick):
    """Reading a JSON object whose keys a file made to collide in an unseeded hash of the key text,
    beside one of ordinary keys of the same length, into a dictionary (vekReadJson) against
    Python's json.load (whose hash is seeded per process). The library indexes an object's
    members by sorted keys: both should take about the same time."""
    import tempfile

    lib = _json_handle()
    scratch = tempfile.TemporaryDirectory(prefix="vek-bench-json-keys-")  # removed with the generator
    rng = np.random.default_rng(5)
    sizes = (2000,) if quick else (20000, 100000)
    made = _keys_made_to_collide(max(sizes))
    for n in sizes:
        colliding = made[:n]
        ordinary = ["".join(chr(c) for c in row) for row in rng.integers(ord("a"), ord("z") + 1, (n, 20))]
        for kind, keys in (("ordinary keys", ordinary), ("keys made to collide", colliding)):
            doc = {key: i for i, key in enumerate(keys)}
            yield _json_object_case(lib, scratch.name, f"JSON object of 20-letter {kind} read into a dictionary",
                                    f"{n} members", doc)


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
EXTRA = {"json-object-members": json_object_members, "json-keys-made-to-collide": json_keys_made_to_collide,
         "set-walk": set_walk}
