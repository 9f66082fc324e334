"""A reader that runs out of memory says so, wherever its memory runs out: its own allocations, the
parse of the JSON text it reads, the dictionary made of it, libarchive's and zlib's inflating of the
members of a model file, or the OpenMP runtime's.

Each reader runs in a child of the release object (without the sanitizer runtime) under an
address-space limit stepped through its whole failure window, from the room the read needs above
what the child holds down to no room at all (limit_steps, as the writers' test does). The file is
written before, by a process of its own. Every run ends with status 0 (the record made), with the
library's "Cannot allocate memory space" (status 255), or with libgomp's own end ("Out of memory
allocating ...", status 1): never with a message that blames a good file, and never by a signal.
"""

import limit_steps
import pytest
from conftest import SUPPORT

STEP = 16 << 10

CHILD = r"""
import ctypes, json, os, sys

sys.path.insert(0, sys.argv[4])
import limit_steps, plain_records

P, S = ctypes.c_void_p, ctypes.c_char_p
lib = plain_records.bind(ctypes.CDLL(sys.argv[1]), plain_records.SIGNATURES + [
    ("vekWriteKnnGraph", None, [P, S, S]), ("vekWriteCplGraph", None, [P, S]), ("vekReadJson", P, [S, S]),
    ("vekReadKnnGraph", P, [S, S]), ("vekReadCplGraph", P, [S])])
name, folder, step = sys.argv[2], sys.argv[3], int(sys.argv[5])
SAMPLES = 1000

# A document of every kind of member the dictionary takes: numbers, strings, arrays and matrices of
# each kind, and objects, one of them of many members.
DOCUMENT = {
    "name": "a network description", "count": 40, "scale": 0.5, "on": True, "none": None,
    "sizes": list(range(300)), "rates": [i / 7 for i in range(300)], "names": [f"band {i}" for i in range(100)],
    "weights": [[(r * 11 + c) / 13 for c in range(16)] for r in range(60)],
    "codes": [[r * c for c in range(8)] for r in range(30)], "labels": [["a", "b"], ["c", "d"]],
    "layers": {f"layer_{i}": {"kernels": [[0.25 * k, 0.5] for k in range(12)], "stride": 2, "activation": "relu",
                              "dilation": [1, 2], "scale": 1.5}
               for i in range(400)},
}
path = os.path.join(folder, {"json": "doc.json", "knn_graph": "knn.zip", "complete_graph": "cpl.zip"}[name])
if name == "json":
    with open(path, "w") as f:
        json.dump(DOCUMENT, f)
elif name == "knn_graph":
    knn = lambda: lib.vekCreateKnnGraph(plain_records.dataset(lib, SAMPLES), 8)
    plain_records.made_apart(lambda: lib.vekWriteKnnGraph(knn(), b"%s", path.encode()))
else:
    cpl = lambda: plain_records.trained_complete_graph(lib, SAMPLES)
    plain_records.made_apart(lambda: lib.vekWriteCplGraph(cpl(), path.encode()))

READ = {
    "json": lambda: lib.vekReadJson(b"%s", path.encode()),
    "knn_graph": lambda: lib.vekReadKnnGraph(b"%s", path.encode()),
    "complete_graph": lambda: lib.vekReadCplGraph(path.encode()),
}[name]

def attempt(room):
    return limit_steps.run_limited(room, os.path.join(folder, "output"), lambda: None, lambda _: READ())

limit_steps.report(attempt, step)
"""


@pytest.mark.parametrize("name", ["json", "knn_graph", "complete_graph"])
def test_a_reader_out_of_memory_says_so_at_every_step(libvek_path, tmp_path, name):
    need, runs = limit_steps.stepped(CHILD, [libvek_path, name, tmp_path, SUPPORT, STEP], timeout=900)
    for run in limit_steps.whole_window(need, runs, STEP):
        where = f"room {run['room']}: {run}"
        if run["status"] == 255:
            assert "Cannot allocate memory space" in run["stderr"], where
        elif run["status"] != 0:
            assert run["status"] == 1 and "libgomp: Out of memory allocating" in run["stderr"], where
