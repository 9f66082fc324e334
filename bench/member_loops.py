"""Time per assignment of a shared member assigned again and again while the program keeps a view,
at several loop lengths: the cost of one assignment should not depend on how many came before, nor
should the memory the loop leaves behind.

Runs on the Python module of a release build (`make demo` builds one):
    PYTHONPATH=build/release/python/site .venv/bin/python bench/member_loops.py [--counts 1000,4000,10000]

Each loop runs in a fresh interpreter (a subprocess), so that one loop's leftovers do not weigh on
the next. Printed per loop and count: the seconds per assignment, the growth of the resident memory,
and the module's live objects and kept references after the loop against before it (where the
module reports them)."""
import argparse
import os
import subprocess
import sys
import textwrap

# The loops: the records, the view the program keeps, one assignment (step i).
LOOPS = {
    "Z.sample.feat, kept fa = a.sample.feat": (
        "Z, a, b = dataset(0.0), dataset(1.0), dataset(2.0)", "fa = a.sample.feat",
        "Z.sample.feat = a.sample.feat if i % 2 else b.sample.feat"),
    "F.img, kept held = A.label": (
        "F, A, B = forest(0), forest(1), forest(2)", "held = A.label",
        "F.img = A.label if i % 2 else B.label"),
    "F.img, kept old = F.img": (
        "F, A, B = forest(0), forest(1), forest(2); F.img = B.label", "old = F.img",
        "F.img = A.label if i % 2 else B.label"),
    "Z.sample.feat, no kept view": (
        "Z, a, b = dataset(0.0), dataset(1.0), dataset(2.0)", "pass",
        "Z.sample.feat = a.sample.feat if i % 2 else b.sample.feat"),
}

RUN = """
import gc, time
import numpy as np
import pyvek
RP = type(pyvek.Image().this)
counts = getattr(RP, "_runtime_counts", lambda: None)
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
def dataset(fill):
    return pyvek.CreateDataSetFromNumPy(np.full((4, 3), fill, np.float32), np.array([1, 2, 1, 2], np.int32))
def forest(fill):
    F = pyvek.CreateImageForest(pyvek.CreateImage(8, 8, 1), pyvek.Circular(1.0))
    F.label.FromNumPy(np.full((8, 8), fill, np.int32))
    return F
import os
{records}
{keep}
gc.collect()
before, start_rss = counts(), rss()
start = time.perf_counter()
for i in range({n}):
    {step}
took = time.perf_counter() - start
gc.collect()
print(took / {n}, rss() - start_rss, before, counts())
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", default="1000,4000,10000", help="loop lengths, comma-separated")
    parser.add_argument("--timeout", type=float, default=600, help="seconds a loop may take")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    print(f"{'loop':42} {'assignments':>11} {'us/assignment':>14} {'RSS growth':>11}  objects, kept (before -> after)")
    for name, (records, keep, step) in LOOPS.items():
        for n in counts:
            code = textwrap.dedent(RUN).format(records=records, keep=keep, step=step, n=n)
            try:
                out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ,
                                     timeout=args.timeout, check=True).stdout.split(maxsplit=2)
            except subprocess.TimeoutExpired:
                print(f"{name:42} {n:>11} {'> ' + str(args.timeout) + ' s in all':>14}")
                continue
            per, grown, rest = float(out[0]), int(out[1]), out[2].strip()
            print(f"{name:42} {n:>11} {per * 1e6:>14.1f} {grown / 2**20:>9.1f} MB  {rest}")


if __name__ == "__main__":
    main()
