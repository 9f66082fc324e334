"""Times the library's JSON parser and compact printer against Python's json module on the same
50 MB array of numbers and prints the ratio vek/peer (below 1: the library is faster).

Usage: VEK_LIBRARY=build/release/libvek.so python bench/json_peer.py [megabytes]
"""
import ctypes
import json
import random
import sys
from peer_timing import best_of, load_library  # noqa: E402



def main():
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    lib = load_library()
    libc = ctypes.CDLL(None)
    lib.vekJsonParse.restype = ctypes.c_void_p
    lib.vekJsonParse.argtypes = [ctypes.c_char_p]
    lib.vekJsonPrintUnformatted.restype = ctypes.c_void_p
    lib.vekJsonPrintUnformatted.argtypes = [ctypes.c_void_p]
    lib.vekJsonDelete.argtypes = [ctypes.c_void_p]
    libc.free.argtypes = [ctypes.c_void_p]

    rng = random.Random(7)
    values = []
    size = 0
    while size < megabytes << 20:
        v = rng.randrange(-(10**7), 10**7)
        values.append(v if rng.random() < 0.5 else v / 1000)
        size += len(str(values[-1])) + 1
    text = json.dumps(values, separators=(",", ":"))
    data = text.encode()
    print(f"input: {len(data) / 2**20:.1f} MB, {len(values)} numbers")

    tree = lib.vekJsonParse(data)
    assert tree, "the library did not parse the input"

    def vek_print():
        libc.free(lib.vekJsonPrintUnformatted(tree))

    rows = [
        ("parse", best_of(lambda: lib.vekJsonDelete(lib.vekJsonParse(data))), best_of(lambda: json.loads(text))),
        ("print", best_of(vek_print), best_of(lambda: json.dumps(values, separators=(",", ":")))),
    ]
    lib.vekJsonDelete(tree)
    for name, vek_s, peer_s in rows:
        print(f"{name:6s} vek {vek_s * 1000:8.1f} ms   json {peer_s * 1000:8.1f} ms   ratio vek/json {vek_s / peer_s:5.2f}")


if __name__ == "__main__":
    main()
