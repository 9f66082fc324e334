"""Sets every tied member of every class too short and every count that ties one too long, and every
member that decides who releases another, every link and every pinned member record out of line.

The test (module/test_tie_sweep.py) plans the cases from the module's manifest (plan()) and runs this
file as a few worker interpreters (record_sweep.worker: each case in a forked child). One case, on a
record of class C (member_sweep's records, or RECORDS below):

    short   the array member set to a value holding one element fewer than its count gives
    long    a count the ties name set one larger, or a member record whose count they name replaced
            by a larger one (LARGER)
    element the member of an element record that an array's elements tie (a sample's feat), set
            through a view of the array to a value holding one element fewer
    pinned  a member record the record relies on refilled with another size through its view, and
            its count grown
    flag    a member that decides whether (or how) the record releases another set to each value
    link    a link set to the record itself, and a loop of two records closed

A case reports, as JSON, whether each step was refused (and how), the record's counts before and
after, and which tied arrays the record held; then the record is read, released and collected.
"""
import gc
import json
import sys

import member_sweep
import record_sweep
import stale_sweep

# Records whose builder holds too little to tie anything, or no array a tie names (Python source,
# names of namespace()).
RECORDS = {
    "_p_vekSampler": "pyvek.KFold(4, 2)",
    "_p_vekSuperpixelIGraph": "superpixel_graph()",
    "_p_vekDataSet": "with_files(projected(labelled_set()))",
    "_p_vekFileSet": "files(2)",
    "_p_vekMImageArray": "pyvek.ReadMImageBatch(mimage_files(2), 0, 1)",
    "_p_vekCSV": "headed(pyvek.CreateCSV(2, 2), 'a,b')",
}

# A record of each class holding fewer elements than the one a case sets, whose members give the too
# short values of the arrays that typed arrays cannot (records, pointers to pointers, longs, shorts).
SMALLER = {
    "_p_vekImage": "pyvek.CreateImageFromNumPy(np.ones((1, 1, 3), np.int32), False)",
    "_p_vekVoxelArray": "pyvek.CreateVoxelArrayFromNumPy(np.ones((1, 3), np.int32))",
    "_p_vekDataSet": "pyvek.CreateDataSetFromNumPy(np.ones((1, 2), np.float32), None)",
    "_p_vekMKernel": "pyvek.GaussianMKernel2D(1.5, 1.0, 1)",
    "_p_vekMMKernel": "pyvek.RandomMMKernel(pyvek.Circular(1.5), 3, 1)",
    "_p_vekCSV": "headed(pyvek.CreateCSV(1, 1), 'a')",
    "_p_vekColorTable": "pyvek.CreateColorTableFromNumPy(np.zeros((1, 3), np.int32))",
    "_p_vekMatrix": "matrix_of(pyvek.Matrix, np.ones((1, 1), np.float32))",
    "_p_vekDoubleMatrix": "matrix_of(pyvek.DoubleMatrix, np.ones((1, 1)))",
    "_p_vekIntMatrix": "matrix_of(pyvek.IntMatrix, np.ones((1, 1), np.int32))",
    "_p_vekMImage": "pyvek.CreateMImageFromNumPy(np.ones((1, 1, 3), np.float32))",
    "_p_vekSampler": "pyvek.InverseKFold(4, 1)",
    "_p_vekDTForest": "pyvek.CreateDTForest(pyvek.CreateMImageFromNumPy(np.ones((1, 1, 3), np.float32)), "
                      "pyvek.Circular(1.0), pyvek.CreateLabeledSetFromCoord(np.zeros(1, np.int32), "
                      "np.ones(1, np.int32)), 0.0, 1.0)",
    "_p_vekIGraph": "pyvek.ImplicitIGraph(pyvek.CreateMImageFromNumPy(np.ones((1, 1, 3), np.float32)), None, "
                    "pyvek.Circular(1.0))",
    "_p_vekSuperpixelIGraph": "pyvek.InitSuperpixelIGraph(image_of(np.ones((1, 1))))",
    "_p_vekCplGraph": "pyvek.CreateCplGraph(trained(2))",
    "_p_vekMST": "pyvek.CreateMST(trained(2))",
    "_p_vekKnnGraph": "knn_of(trained(2), 1)",
    "_p_vekFileSet": "files(1)",
    "_p_vekMImageArray": "pyvek.ReadMImageBatch(mimage_files(1), 0, 0)",
}

# Member records larger than the builders' (the relations, images and matrices whose counts size
# arrays), by descriptor.
LARGER = {
    "_p_vekAdjRel": "pyvek.Circular(5.0)",
    "_p_vekImage": "image_of(np.zeros((20, 20)))",
    "_p_vekMatrix": "matrix_of(pyvek.Matrix, np.ones((1, 40), np.float32))",
}

# Typed arrays that hold a given number of elements, by descriptor of the element.
TYPED = {
    "_p_int": "pyvek.CreateIntArrayFromNumPy(np.zeros({n}, np.int32))",
    "_p_float": "pyvek.CreateFloatArrayFromNumPy(np.zeros({n}, np.float32))",
    "_p_double": "pyvek.CreateDblArrayFromNumPy(np.zeros({n}))",
}


def namespace(manifest):
    ns = stale_sweep.namespace(manifest)
    pyvek, np, image = ns["pyvek"], ns["np"], ns["image"]

    def matrix_of(cls, values):
        m = cls()
        m.FromNumPy(values)
        return m

    def trained(n):
        Z = pyvek.CreateDataSetFromNumPy(np.arange(2 * n, dtype=np.float32).reshape(n, 2),
                                         np.arange(n, dtype=np.int32) % 2 + 1)
        Z.SetStatus(np.full(n, pyvek.VEK_TRAIN, np.int32))
        return Z

    def knn_of(Z, k):
        G = pyvek.CreateKnnGraph(Z, k)
        pyvek.UnsupTrain(G, pyvek.NormalizedCutPtr())
        return G

    def headed(csv, names):
        pyvek.SetCSVHeader(csv, names)
        return csv

    def files(n, suffix=".png", write=None):
        import os

        folder = f"ties{n}{suffix.replace('.', '_')}"
        os.makedirs(folder, exist_ok=True)
        for i in range(n):
            (write or (lambda path: pyvek.WriteImageByExt(image(), path)))(os.path.join(folder, f"{i + 1}_0001{suffix}"))
        return pyvek.LoadFileSetFromDirBySuffix(folder, suffix, 1)

    def mimage_files(n):
        return files(n, ".mimg", lambda path: pyvek.WriteMImage(ns["mimage"](), path))

    ns.update(matrix_of=matrix_of, trained=trained, knn_of=knn_of, headed=headed, files=files, mimage_files=mimage_files)
    return ns


classes = stale_sweep.classes


def key_of(c):
    return f"_p_{c['record']}"


def named(factor):
    return factor.partition(".")[0].partition("+")[0]


def ties(c):
    """The class's tied arrays: (array member, shown array, count text), own lengths first."""
    members = c["members"]
    out = [(m, m["name"], m["length"]) for m in members if m["kind"] == "pointer" and m.get("length")]
    return out + [(m, f"{m['name']}[i]" + (f".{m['inner']['member']}" if m["inner"]["member"] else ""),
                   m["inner"]["count"]) for m in members if m.get("inner")]


def plan(manifest):
    """The cases [kind, class, member]: "short" for every pointer member with length=, "long" for every
    member a tie's count names, "element" for every member an array's elements tie, "pinned" for every
    pinned member record, "flag" for every member that decides who releases another, "link" for
    every link to a record of its own class."""
    cases = []
    for c in manifest["classes"]:
        k = c["name"]
        factors = dict.fromkeys(named(f) for _, _, count in ties(c) for f in count.split("*") if not f.isdigit())
        cases += [["short", k, m["name"]] for m in c["members"] if m["kind"] == "pointer" and m.get("length")]
        cases += [["long", k, f] for f in factors]
        cases += [["element", k, m["name"]] for m in c["members"] if m.get("element")]
        cases += [["pinned", k, m["name"]] for m in c["members"] if m.get("pins")]
        cases += [["flag", k, m["name"]] for m in c["members"] if m.get("decided_by") or m.get("released_as")]
        cases += [["link", k, m["name"]] for m in c["members"] if m.get("links")]
    return cases


def record_of(ns, manifest, made, key):
    if key in RECORDS:
        return eval(RECORDS[key], ns)
    return member_sweep.record_of(ns, manifest, made, key)


def attempt(call):
    """'accepted', or 'refused: <message>' for a ValueError."""
    try:
        call()
        return "accepted"
    except ValueError as exc:
        return f"refused: {exc}"


def numbers(c):
    return {m["name"]: m for m in c["members"] if m["kind"] in record_sweep.SCALARS and m["kind"] not in ("text",)}


def state(c, record):
    """What the case must not change: the record's number members and the addresses of its members."""
    out = {}
    for m in c["members"]:
        if m["kind"] in ("int", "long", "longlong", "uint", "ulong", "ushort", "char", "bool", "enum", "float"):
            out[m["name"]] = getattr(record, m["name"])
        elif m["kind"] == "pointer" and m["ownership"] != "function":
            value = getattr(record, m["name"])
            out[m["name"]] = None if value is None else int(value.this if hasattr(value, "this") else value)
    return out


def typed(ns, key, count):
    """The buffer of a typed array of `count` elements of descriptor key (None for other types)."""
    if key not in TYPED:
        return None
    return ns["keep"](eval(TYPED[key].format(n=count), ns)).val


def run_case(manifest, made, case):
    kind, klass, name = case
    ns = namespace(manifest)
    c = classes(manifest)[klass]
    record = record_of(ns, manifest, made, key_of(c))
    members = {m["name"]: m for m in c["members"]}
    report = {"steps": [], "held": [], "skipped": None}
    step = lambda what, call: report["steps"].append([what, attempt(call)])  # noqa: E731
    before = state(c, record)

    if kind == "short":
        m = members[name]
        count = record_sweep.count_of(record, m["length"])
        smaller = eval(SMALLER[key_of(c)], ns) if key_of(c) in SMALLER else None
        value = typed(ns, m["key"], count - 1) if count else None
        if value is None and smaller is not None and count:
            value = getattr(smaller, name)
            if value is not None and record_sweep.count_of(smaller, m["length"]) >= count:
                value = None
        if value is None:
            report["skipped"] = f"no value holds fewer than {count} elements"
        else:
            step(f"{name} = fewer than {count}", lambda: setattr(record, name, value))
    elif kind == "long":
        report["held"] = [shown for m, shown, count in ties(c) if name in [named(f) for f in count.split("*")] and
                          getattr(record, m["name"]) is not None]
        if name in numbers(c):
            current = getattr(record, name)
            step(f"{name} = {current + 1}", lambda: setattr(record, name, current + 1))
            step(f"{name} = {current}", lambda: setattr(record, name, current))  # the same count passes
        else:
            larger = eval(LARGER[members[name]["key"]], ns)
            step(f"{name} = a larger record", lambda: setattr(record, name, larger))
    elif kind == "element":
        array = next(m for m in c["members"] if m["name"] == name)
        owner_name, array_name = array["element"]["array"].split(".")
        owner = record_of(ns, manifest, made, key_of(classes(manifest)[owner_name]))
        view = getattr(owner, array_name)
        count = record_sweep.count_of(owner, array["element"]["count"])
        value = typed(ns, array["key"], count - 1)
        step(f"{array_name}[0].{name} = fewer than {count}", lambda: setattr(view, name, value))
        record = owner  # the record the tie belongs to is read and released below
        c = classes(manifest)[owner_name]
        before = state(c, record)
    elif kind == "pinned":
        view = getattr(record, name)
        if view is None:
            report["skipped"] = "the record holds none"
        else:
            vc = classes(manifest)[type(view).__name__]
            if hasattr(view, "FromNumPy"):
                a = view.AsNumPy()
                bigger = ns["np"].concatenate([a, a], axis=0)
                step(f"{name}.FromNumPy(another size)", lambda: view.FromNumPy(bigger))
                step(f"{name}.FromNumPy(the same size)", lambda: view.FromNumPy(a))
            counts = dict.fromkeys(named(f) for _, _, count in ties(vc) for f in count.split("*")
                                   if not f.isdigit() and named(f) in numbers(vc))
            for count in counts:
                current = getattr(view, count)
                step(f"{name}.{count} = {current + 1}", lambda: setattr(view, count, current + 1))
    elif kind == "flag":
        m = members[name]
        flag = m["decided_by"][0] if m.get("decided_by") else m["released_as"]
        if getattr(record, name) is None:
            report["skipped"] = "the record holds none"
        else:
            current = getattr(record, flag)
            if isinstance(current, bool):
                values = [True, False]
            elif isinstance(current, str):
                values = [chr(i) for i in range(4)]
            else:
                values = list(range(8))
            for v in values:
                step(f"{flag} = {v!r}", lambda: setattr(record, flag, v))
                if getattr(record, flag) != current:
                    setattr(record, flag, current)  # a value that changes nothing was taken: back
    elif kind == "link":
        step(f"{name} = the record", lambda: setattr(record, name, record))
        other = record_of(ns, manifest, made, key_of(c))
        setattr(record, name, other)
        step(f"{name} of its {name} = the record", lambda: setattr(other, name, record))
        before = state(c, record)

    report["same"] = state(c, record) == before
    # The record is read as it is now, then released with what refers to it.
    member_sweep.read(manifest, record)
    for m in c["members"]:
        if m["kind"] == "pointer" and m["ownership"] != "function":
            member_sweep.read(manifest, getattr(record, m["name"]))
    del record
    gc.collect()
    return json.dumps(report)


if __name__ == "__main__":
    record_sweep.worker(sys.argv[1], json.load(sys.stdin), run_case)
