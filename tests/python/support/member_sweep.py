"""Assigns every settable record, array or pointer member of every class from a second live record,
then releases the two records in both orders, reading what is left in between.

The test (test_member_sweep.py) plans the cases from the module's manifest and runs this file as a
few worker interpreters (record_sweep.worker: each case in a forked child, a case that ends its
child reported with its status and what it printed). One case, for member m of class C:

    r1, r2 = two records of C (record_sweep.BUILDERS, a constructor entry, or RECORDS below)
    old = r2.m                  # a proxy of the member, obtained before the assignment
    r2.m = r1.m                 # or, with source "fresh", a new record of the member's type
    read old, r2.m and the value
    release r1 (or r2), collect, read the survivor's member and old; release the other, collect

A refusal by ValueError is an accepted outcome; the case reports "assigned" or "refused".
"""
import gc
import json
import sys

import record_sweep

# Records of the classes that neither the record sweep's builders nor a constructor entry make,
# with their pointer members set, so that the assignment has something to move.
RECORDS = {
    # A sample whose feature vector is a row of someone else's (the sample only refers to it).
    "_p_vekSample": "sample()",
    # A band owning its values: the weights of a Gabor filter, which it takes over.
    "_p_vekBand": "band()",
    "_p_vekCharArray": "char_array('sweep')",
    # A robot over an image and its ground truth written here; its seeds and relations set.
    "_p_vekRobot": "robot()",
}

# Members that the source "fresh" leaves out: a new record of the member's type would not be what
# the record says it holds.
NOT_FRESH = {
    ("MKernel", "weight"): "an array of nbands bands, released band by band",
}

# Members whose setter refuses a value that does not fit the record (its hook): the fresh value's
# shape, from the record (Python source, names: record, np).
FITTING = {
    ("DataSet", "data"): "np.ones((record.nsamples, record.nfeats), np.float32)",
    ("DataSet", "projection"): "np.ones((record.nsamples, 2))",
    ("MImage", "data"): "np.ones((record.n, record.m), np.float32)",
    # A graph's index must map its nodes: a copy of the graph's own.
    ("IGraph", "index"): "record.index.AsNumPy()",
}


def namespace(manifest):
    ns = record_sweep.child_namespace(manifest)
    pyvek, np, keep = ns["pyvek"], ns["np"], ns["keep"]

    def sample():
        s = pyvek.Sample()
        s.feat = keep(pyvek.CreateFloatArrayFromNumPy(np.arange(3, dtype=np.float32))).val
        return s

    def band():
        b = pyvek.Band()
        b.val = pyvek.GaborFilter(pyvek.Circular(1.0), 0.0, 0.5, 1, 1)
        return b

    def char_array(text):
        c = pyvek.CharArray()
        c.n = len(text) + 1
        c.val = text
        return c

    def robot():
        pyvek.WriteImageByExt(ns["image"](), "sweep_orig.png")
        pyvek.WriteImageByExt(ns["image"](), "sweep_gt.png")
        r = pyvek.CreateRobot("sweep_orig.png", "sweep_gt.png", 1, 0.5)
        r.setSeeds(pyvek.CreateLabeledSetFromCoord(np.array([9, 40], np.int32), np.array([1, 2], np.int32)))
        r.setMarkerRadius(pyvek.Circular(1.5))
        r.setMarkerMaxRadius(pyvek.Circular(2.5))
        return r

    ns.update(sample=sample, band=band, char_array=char_array, robot=robot)
    return ns


def record_of(ns, manifest, made, key):
    """A new record of descriptor key, owned by its proxy."""
    if key in RECORDS:
        return eval(RECORDS[key], ns)
    return record_sweep.value_of(ns, manifest, made, None, {"kind": "pointer", "key": key, "name": ""})


def buildable(manifest, key):
    return key in RECORDS or key in record_sweep.BUILDERS or key in record_sweep.creators(manifest)


def plan(manifest):
    """The cases [class, member, source, order]: every record, array, text or pointer member, its
    value taken from the other record's member and, for a pointer member of a class type that
    can be made, from a new record of its own; each with both release orders."""
    classes = {f"_p_{c['record']}" for c in manifest["classes"]}
    cases = []
    for c in manifest["classes"]:
        for m in c["members"]:
            if m["kind"] not in ("pointer", "embedded", "array", "bytes"):
                continue
            sources = ["member"]
            if m["kind"] == "pointer" and m["key"] in classes and buildable(manifest, m["key"]) and \
                    (c["name"], m["name"]) not in NOT_FRESH:
                sources.append("fresh")
            for source in sources:
                for order in ("r1 first", "r2 first"):
                    cases.append([c["name"], m["name"], source, order])
    return cases


def read(manifest, obj):
    """Reads what obj holds: every number member of a record proxy (through its record), the
    address of a bare record pointer."""
    if obj is None or isinstance(obj, (str, int, float)):
        return
    if hasattr(obj, "this") and not hasattr(obj, "own"):
        klass = next((c for c in manifest["classes"] if c["name"] == type(obj).__name__), None)
        for m in klass["members"] if klass else ():
            if m["kind"] not in ("pointer", "embedded", "array", "bytes"):
                getattr(obj, m["name"])
        return
    int(obj)
    repr(obj)


def run_case(manifest, made, case):
    klass, member, source, order = case
    ns = namespace(manifest)
    c = next(c for c in manifest["classes"] if c["name"] == klass)
    key = f"_p_{c['record']}"
    records = {"r1": record_of(ns, manifest, made, key), "r2": record_of(ns, manifest, made, key)}
    old = getattr(records["r2"], member)
    read(manifest, old)
    if source == "member":
        value = getattr(records["r1"], member)
    else:
        value = record_of(ns, manifest, made, next(m for m in c["members"] if m["name"] == member)["key"])
        if (klass, member) in FITTING:
            value.FromNumPy(eval(FITTING[klass, member], dict(ns, record=records["r2"])))
    try:
        setattr(records["r2"], member, value)
        outcome = "assigned"
    except ValueError as exc:
        outcome = f"refused: {exc}"
    for obj in (old, getattr(records["r2"], member), value):
        read(manifest, obj)
    del value
    first, second = ("r1", "r2") if order == "r1 first" else ("r2", "r1")
    del records[first]
    gc.collect()
    read(manifest, getattr(records[second], member))
    read(manifest, old)
    del records[second]
    gc.collect()
    read(manifest, old)
    del old
    gc.collect()
    return outcome


if __name__ == "__main__":
    record_sweep.worker(sys.argv[1], json.load(sys.stdin), run_case)
