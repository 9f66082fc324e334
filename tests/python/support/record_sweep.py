"""Calls every entry of the module that takes records with small valid arguments, then again with
None, with an empty (default-constructed) record, and with a hollow record (default-constructed,
then given the sizes and counts of a valid one but none of its arrays) in each record argument in
turn.

The test (module/test_record_sweep.py) plans the calls from the module's manifest and runs this file as
a few worker interpreters. A worker imports the module once and runs the calls in forked children:
a child goes on from call to call while they return or raise, and a call that ends it (the
library's error, or a crash) is attributed to that call alone, the next child starting warm after
it. The children build their own arguments: the worker never runs library code itself, so no
OpenMP team exists when it forks.

Arguments come from the declared types: BUILDERS makes a valid record per pointer type, SCALARS a
value per scalar kind; PARAMS overrides a value by parameter name where the type alone says too
little. A record type that has no builder is made by a constructor entry of the module whose arguments the
sweep can make (creators()); a type neither way can make fails the test by name, unless it is in
NONE_ONLY (no Python value of that type exists) or its entry is in SKIP.
"""
import json
import os
import re
import signal
import sys
import traceback

# What a sanitizer report starts with.
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|runtime error:")

# ---- Values ------------------------------------------------------------------------------------

SCALARS = {
    "int": 1, "long": 4, "longlong": 4, "uint": 1, "ulong": 1, "ushort": 1, "char": ",",
    "float": 1.5, "double": 1.0, "bool": False, "enum": 0, "text": "sweep.txt",
}

# Scalar and object parameters whose name says more than their type (image sizes matching the
# 8 x 6 images below, counts that must be positive, bands that exist).
PARAMS = {
    "xsize": 8, "ysize": 6, "zsize": 1, "nbands": 3, "nbins": 4, "n_colors": 4, "ncolors": 4,
    "Imax": 255, "maxval": 255, "max_val": 255, "normalization_value": 255, "nsamples": 4,
    "band": 0, "index": 0, "pixel": 0, "p": 0, "first": 0, "last": 0, "zcoord": 0, "ycoord": 0,
    "xcoord": 0, "label": 1, "obj_label": 1, "nkernels": 2, "d_out": 2, "n_iters": 1,
    "bins_per_band": 2, "upper_bound": 1.0, "lower_bound": 0.0, "H": 1, "K": 1, "thres": 1,
    "hex": "#102030", "filename": "sweep.png", "format": "sweep.png", "csv_header": "a,b",
}

# Object parameters (PyObject *) of each entry that does not take the default array.
OBJECTS = {
    "FloatArray_FromNumPy": {"input": "np.ones(3, np.float32)"},
    "DblArray_FromNumPy": {"input": "np.ones(3, np.float64)"},
    "IntArray_FromNumPy": {"input": "np.ones(3, np.int32)"},
    "VoxelArray___setitem__": {"list": "[1, 1, 0]"},
    "VoxelArray_Insert": {"list": "[1, 1, 0]"},
    "Image___setitem__": {"color": "7"},
    "Image_SetVoxelSizes": {"input": "np.array([1.0, 2.0], np.float32)"},
    "Image_SetList": {"list": "[0, 1]"},
    "FImage___setitem__": {"color": "7.0"},
    "FImage_FromNumPy": {"input": "np.ones((6, 8), np.float32)"},
    "FImage_SetList": {"list": "[0, 1]"},
    "Hist_FromList": {"list": "[1.0, 2.0]"},
    "Hist_FromNumPy": {"input": "np.ones(4, np.float32)"},
    "Color_SetValues": {"tuple": "(1, 2, 3)"},
    "Matrix_FromNumPy": {"input": "np.ones((2, 3), np.float32)"},
    "DoubleMatrix_FromNumPy": {"input": "np.ones((2, 3), np.float64)"},
    "IntMatrix_FromNumPy": {"input": "np.ones((2, 3), np.int32)"},
    "ImageFromNumPyMapping": {"reference": "np.array([0, 1, 2])", "label": "np.array([5, 6, 7])"},
    # The data sets below have 4 samples of 1 feature.
    **{f"DataSet_{m}": {"in_npy": "np.arange(4, dtype=np.int32)"}
       for m in ("SetTrueLabels", "SetLabels", "SetId", "SetGroups", "SetStatus")},
    "DataSet_SetWeight": {"input": "np.ones(4, np.float32)"},
    "DataSet_SetData": {"input": "np.ones((4, 1), np.float32)"},
    "DataSet_SetRefData": {"list": "[['a'], ['b'], ['c'], ['d']]"},
    # Supervoxel data-set lists: entry 0 and one supervoxel, both without a data set.
    "BuildRefDataSupervoxelDataSets": {"Zarr": "[None, None]"},
    "WriteSupervoxelDataSets": {"Zarr": "[None, None]"},
}
OBJECT_DEFAULT = "np.arange(48, dtype=np.int32).reshape(6, 8) % 3"

# A valid small record per pointer type, as Python source run in the child (names: np, pyvek,
# _pyvek, image, mimage). The records share one 8 x 6 geometry: labels 0..2 in bands, so that one
# image serves as grey image, mask, binary image and label image.
BUILDERS = {
    "_p_vekImage": "image()",
    # A blank volume: its plane is the one through the centre.
    "_p_vekPlane": "pyvek.AlignBrainByMSP(pyvek.CreateImageFromNumPy(np.zeros((4, 8, 8), np.int32), True), None)[1]",
    "_p_vekFImage": "pyvek.ImageToFImage(image())",
    "_p_vekMImage": "mimage()",
    "_p_vekAdjRel": "pyvek.Circular(1.5)",
    "_p_vekSet": "pyvek.CreateSetFromList([9, 10, 40])",
    "_p_vekLabeledSet": "pyvek.CreateLabeledSetFromCoord(np.array([9, 40], np.int32), np.array([1, 2], np.int32))",
    "_p_vekVoxelArray": "pyvek.CreateVoxelArrayFromNumPy(np.array([[1, 1, 0], [5, 4, 0]], np.int32))",
    "_p_vekVoxel": "voxel(1, 1, 0)",
    "_p_vekImageDomain": "pyvek.GetImageDomain(image())",
    "_p_vekBoundingBox": "pyvek.MinBoundingBox(image(), None)",
    # No entry makes a box array: the empty one a caller can construct.
    "_p_vekBoundingBoxArray": "pyvek.BoundingBoxArray()",
    "_p_vekBMap": "pyvek.CreateBMap(48)",
    "_p_vekIntArray": "pyvek.CreateIntArrayFromNumPy(np.array([1, 2], np.int32))",
    "_p_vekFloatArray": "pyvek.CreateFloatArrayFromNumPy(np.array([1, 2], np.float32))",
    "_p_vekDblArray": "pyvek.CreateDblArrayFromNumPy(np.array([1, 2], np.float64))",
    "_p_vekMatrix": "matrix(pyvek.Matrix, np.float32)",
    "_p_vekDoubleMatrix": "matrix(pyvek.DoubleMatrix, np.float64)",
    "_p_vekIntMatrix": "matrix(pyvek.IntMatrix, np.int32)",
    "_p_vekHist": "hist()",
    "_p_vekImageForest": "pyvek.CreateImageForest(keep(image()), keep(pyvek.Circular(1.5)))",
    "_p_vekKernel": "pyvek.GaussianKernel2D(1.5, 1.0)",
    "_p_vekMKernel": "pyvek.GaussianMKernel2D(1.5, 1.0, 3)",
    "_p_vekMMKernel": "pyvek.RandomMMKernel(pyvek.Circular(1.5), 3, 2)",
    "_p_vekCSV": "pyvek.CreateCSV(2, 2)",
    "_p_vekColor": "pyvek.HexaColorToRGB('#102030')",
    "_p_vekColorTable": "pyvek.GrayColorTable(4)",
    "_p_vekFileSet": "file_set('.png', lambda path: pyvek.WriteImageByExt(image(), path))",
    "_p_vekMImageArray": "pyvek.ReadMImageBatch(file_set('.mimg', lambda path: pyvek.WriteMImage(mimage(), path)), 0, 0)",
    "_p_vekCompTree": "pyvek.CreateMaxTree(image())",
    "_p_vekList": "pyvek.MaskToList(image())",
    "_p_vekCplGraph": "cplgraph()",
    "_p_vekMST": "pyvek.CreateMST(labelled_set())",
    "_p_vekKnnGraph": "knngraph()",
    "_p_f_p_vekKnnGraph__float": "pyvek.NormalizedCutPtr()",
    "_p_int": "keep(pyvek.CreateIntArray(4)).val",
    # double vectors (samples, transforms and Gram matrices of the metric learners): four values
    "_p_double": "keep(pyvek.CreateDblArrayFromNumPy(np.ones(4))).val",
    # float vectors (fill values of a feature matrix, one per band): a kernel's nine weights
    "_p_float": "keep(pyvek.GaussianKernel2D(1.5, 1.0)).weight",
    # No entry makes a dynamic set yet: the empty one a caller can construct.
    "_p_vekDynamicSet": "pyvek.DynamicSet()",
    "_p_vekFLIMArch": "flim_arch()",
    "_p_vekFLIMLayer": "keep(flim_arch()).layer",
    "_p_f_p_q_const__double_p_q_const__double_int_double_double__double": "pyvek.MetricLearnKernel(0)",
    "_p_f_p_float_p_float_p_float_int__float": "pyvek.WeightedL2NormPtr()",
}

# Types that no Python value has (no entry returns them and no member holds them): None is the
# only thing a caller can pass, so the valid call passes None too.
NONE_ONLY = {
    "_p_p_vekIntArray": "optional outputs of MinimumValuesForLabels",
    "_p_p_vekLabeledSet": "the in-out seed list of ExtractRemovalMarkers",
    "_p_vekStrArray": "no entry makes a string array",
    "_p_void": "untyped reference data: no Python value has this type",
    "_p_vekFastAdjRel": "no entry makes a fast adjacency relation",
    "_p_vekRoiArray": "no entry makes an array of regions of interest",
}

# Entries left out of the sweep, each with its reason.
SKIP = {
}


def creators(manifest):
    """Record type -> a constructor entry for the types without a builder: an entry returning the
    type whose arguments are all numbers, texts or records the sweep can make (the shortest such
    entry whose name starts with Create, else any)."""
    makers = {}
    for e in manifest["entries"]:
        if e["kind"] == "function" and not e.get("overloaded") and e.get("rkey"):
            makers.setdefault(e["rkey"], []).append(e)
    known = set(BUILDERS) | set(NONE_ONLY)
    out = {}
    # Types whose constructors take types made in an earlier round join in the next one.
    while True:
        added = {}
        for key, entries in makers.items():
            if key in known or key in out:
                continue
            usable = [e for e in entries
                      if all(p["kind"] in SCALARS or p["kind"] == "object" or
                             (p["kind"] in ("pointer", "value") and p["key"] in known | set(out) and p["key"] != key)
                             for p in e["params"])]
            if usable:
                best = min(usable, key=lambda e: (not e["name"].startswith("Create"), len(e["params"]), e["name"]))
                added[key] = best["name"]
        if not added:
            return out
        out.update(added)


def forms(entry):
    return entry["forms"] if entry.get("overloaded") else [entry["params"]]


def classes(manifest):
    return {f"_p_{c['record']}": c["name"] for c in manifest["classes"]}


def plan(manifest):
    """The calls: (entry, form index, variant, parameter index), and the record types that cannot
    be built, each with the entries that need it."""
    known = set(BUILDERS) | set(NONE_ONLY) | set(creators(manifest))
    klass = classes(manifest)
    calls, missing = [], {}
    for e in manifest["entries"]:
        if e["kind"] not in ("function", "method") or e["name"] in SKIP:
            continue
        for f, params in enumerate(forms(e)):
            records = [k for k, p in enumerate(params) if p["kind"] in ("pointer", "value", "output")]
            if not records:
                continue
            unknown = [params[k]["key"] for k in records if params[k]["key"] not in known]
            for key in unknown:
                missing.setdefault(key, []).append(e["name"])
            if unknown:
                continue
            calls.append((e["name"], f, "valid", -1))
            for k in records:
                p = params[k]
                if p["kind"] == "pointer" and p["key"] not in NONE_ONLY:
                    calls.append((e["name"], f, "none", k))
                if p["key"] in klass:
                    calls.append((e["name"], f, "empty", k))
                    calls.append((e["name"], f, "hollow", k))
    return calls, missing


# ---- The worker ------------------------------------------------------------------------------

def child_namespace(manifest):
    import numpy as np

    import _pyvek
    import pyvek

    kept = []

    def keep(x):
        kept.append(x)
        return x

    def image():
        a = (np.arange(48, dtype=np.int32).reshape(6, 8) // 16) % 3
        return pyvek.CreateImageFromNumPy(np.ascontiguousarray(a), False)

    def mimage():
        a = np.linspace(0.0, 1.0, 6 * 8 * 3, dtype=np.float32).reshape(6, 8, 3)
        return pyvek.CreateMImageFromNumPy(a)

    def voxel(x, y, z):
        v = pyvek.Voxel()
        v.x, v.y, v.z = x, y, z
        return v

    def matrix(cls, dtype):
        m = cls()
        m.FromNumPy(np.arange(6, dtype=dtype).reshape(2, 3))
        return m

    def hist():
        h = pyvek.CreateHist(4)
        h.FromNumPy(np.array([1, 2, 3, 4], np.float32))
        return h

    def labelled_set():
        Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2),
                                         np.array([1, 2, 1, 2], np.int32))
        Z.SetStatus(np.full(4, pyvek.VEK_TRAIN | pyvek.VEK_TEST, np.int32))
        return Z

    def cplgraph():
        G = pyvek.CreateCplGraph(labelled_set())
        pyvek.SupTrain(G)
        return G

    def knngraph():
        G = pyvek.CreateKnnGraph(labelled_set(), 2)
        pyvek.UnsupTrain(G, pyvek.NormalizedCutPtr())
        return G

    def file_set(suffix, write):
        folder = "sweep" + suffix.replace(".", "_")
        os.makedirs(folder, exist_ok=True)
        write(os.path.join(folder, "1_0001" + suffix))
        return pyvek.LoadFileSetFromDirBySuffix(folder, suffix, 1)

    def flim_arch():
        with open("sweep_arch.json", "w") as f:
            f.write('{"stdev_factor": 0.1, "nlayers": 1, "layer1": {"conv": {"kernel_size": [3, 3, 1], '
                    '"dilation_rate": [1, 1, 1], "nkernels_per_image": 2, "nkernels_per_marker": 2, '
                    '"noutput_channels": 2}, "relu": true, "pooling": {"type": "no_pool", "size": [1, 1, 1], '
                    '"stride": 1}}}')
        return pyvek.ReadFLIMArch("sweep_arch.json")

    ns = dict(np=np, pyvek=pyvek, _pyvek=_pyvek, keep=keep, image=image, mimage=mimage, voxel=voxel,
              matrix=matrix, hist=hist, file_set=file_set, labelled_set=labelled_set, cplgraph=cplgraph,
              knngraph=knngraph, flim_arch=flim_arch)
    return ns


def count_of(record, text, given=None):
    """The count a `length=` or `inner=` text gives for a record proxy: a product of literals, its
    number members, a member plus a literal ('kmax+1') and number members of its member records
    ('A.n'); None while a member record it names is None. `given` puts values in members' places."""
    given = given or {}
    total = 1
    for factor in text.split("*"):
        name, _, field = factor.partition(".")
        name, _, extra = name.partition("+")
        if factor.isdigit():
            total *= int(factor)
            continue
        value = given[name] if name in given else getattr(record, name)
        if field:
            if value is None:
                return None
            value = getattr(value, field)
        total *= int(value) + (int(extra) if extra else 0)
    return total


def value_of(ns, manifest, made, entry, p):
    kind, name = p["kind"], p["name"]
    if kind in ("pointer", "value", "output"):
        key = p["key"]
        if key in NONE_ONLY:
            return None
        if key in BUILDERS:
            return eval(BUILDERS[key], ns)
        maker = next(e for e in manifest["entries"] if e["name"] == made[key])
        return getattr(ns["_pyvek"], maker["name"])(*[value_of(ns, manifest, made, maker, q)
                                                       for q in maker["params"]])
    if kind == "object":
        return eval(OBJECTS.get(entry["name"], {}).get(name, OBJECT_DEFAULT), ns)
    if name in PARAMS and (kind == "text") == isinstance(PARAMS[name], str):
        return PARAMS[name]
    return SCALARS[kind]


def run_call(manifest, made, entry, form, variant, k):
    ns = child_namespace(manifest)
    _pyvek = ns["_pyvek"]
    params = forms(entry)[form]
    args = [value_of(ns, manifest, made, entry, p) for p in params]
    if variant == "none":
        args[k] = None
    elif variant == "empty":
        args[k] = getattr(_pyvek, "new_" + classes(manifest)[params[k]["key"]])()
    elif variant == "hollow":
        args[k] = hollow(manifest, _pyvek, classes(manifest)[params[k]["key"]], args[k])
    fn = getattr(_pyvek, entry["name"])
    return fn(args[0]) if entry["style"] == "O" else fn(*args)


def hollow(manifest, _pyvek, klass, valid):
    """A new record of the class with the numbers of a valid one and none of its arrays: what a
    caller makes by setting sizes on a default-constructed record."""
    record = getattr(_pyvek, "new_" + klass)()
    members = next(c for c in manifest["classes"] if c["name"] == klass)["members"]
    for m in members:
        if m["kind"] in SCALARS and m["kind"] not in ("text", "char"):
            getattr(_pyvek, f"{klass}_{m['name']}_set")(record, getattr(_pyvek, f"{klass}_{m['name']}_get")(valid))
    return record


def call_entry(manifest, made, by_name, case):
    name, form, variant, k = case
    run_call(manifest, made, by_name[name], form, variant, k)


def run_child(manifest, made, run, cases, first, write, err_path):
    """In a forked child: runs cases[first:] in order (run(manifest, made, case) for each), each
    outcome (with what the call printed) sent as one line on `write`, until one of them ends the
    process. run's result, when it is a str, is added to the outcome."""
    # What a call prints goes with its errors: a few writers report on standard output.
    fd = os.open(err_path, os.O_RDWR | os.O_CREAT | os.O_TRUNC)
    os.dup2(fd, 2)
    os.dup2(fd, 1)
    os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
    for i in range(first, len(cases)):
        os.ftruncate(fd, 0)
        os.lseek(fd, 0, os.SEEK_SET)
        signal.alarm(60)
        try:
            said = run(manifest, made, cases[i])
            outcome = "returned" + (f" {said}" if isinstance(said, str) else "")
        except Exception as exc:  # noqa: BLE001  (any Python exception is an accepted outcome)
            outcome = f"raised {type(exc).__name__}: {exc}"
            if not isinstance(exc, (TypeError, ValueError, RuntimeError, OverflowError, IndexError)):
                outcome += "\n" + traceback.format_exc()
        signal.alarm(0)
        sys.stdout.flush()
        sys.stderr.flush()
        printed = os.pread(fd, 3000, max(0, os.fstat(fd).st_size - 3000)).decode(errors="replace")
        os.write(write, (json.dumps({"outcome": outcome, "stderr": printed}) + "\n").encode())
    # Leave without the interpreter's finalisation: the parent owns it.
    os._exit(0)


def worker(manifest_path, cases, run=None):
    """Runs the cases in forked children, one child for a run of calls that return or raise: a
    call that ends its child is reported with its status and what it printed, and the next child
    starts after it. Prints one JSON line per case. run(manifest, made, case) runs a case; by
    default a case is a call of an entry (plan())."""
    with open(manifest_path) as f:
        manifest = json.load(f)
    by_name = {e["name"]: e for e in manifest["entries"]}
    made = creators(manifest)
    if run is None:
        def run(manifest, made, case):
            return call_entry(manifest, made, by_name, case)
    import numpy  # noqa: F401  (imported once here, inherited by every child)

    import _pyvek  # noqa: F401
    import pyvek  # noqa: F401

    err_path = "calls.err"
    first = 0
    while first < len(cases):
        read, write = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            run_child(manifest, made, run, cases, first, write, err_path)
        os.close(write)
        with os.fdopen(read, "rb") as lines:
            for line in lines:
                done = json.loads(line)
                print(json.dumps({"case": cases[first], "status": 0, **done}), flush=True)
                first += 1
        _, status = os.waitpid(pid, 0)
        if first < len(cases):
            # The call that ended the child: its status and what it printed.
            with open(err_path, errors="replace") as f:
                err = f.read()
            print(json.dumps({"case": cases[first], "status": status, "outcome": "", "stderr": err[-3000:]}),
                  flush=True)
            first += 1
    if os.path.exists(err_path):
        os.unlink(err_path)


def run_workers(script, manifest_path, cases, workers, make_cwd):
    """Runs `script` (a file whose main calls worker() on the manifest path given and the cases on
    its standard input) as `workers` interpreters, each over a share of the cases in a directory of
    its own (make_cwd(i)); returns one result per case."""
    import subprocess

    shares = [cases[i::workers] for i in range(workers)]
    procs = []
    for i, share in enumerate(shares):
        p = subprocess.Popen([sys.executable, script, os.path.abspath(manifest_path)], cwd=make_cwd(i),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
        procs.append((p, share))
    results = []
    for p, share in procs:
        out, err = p.communicate(json.dumps(share), timeout=900)
        assert p.returncode == 0, f"sweep worker failed:\n{err[-3000:]}"
        done = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        assert len(done) == len(share), f"sweep worker stopped early:\n{err[-3000:]}"
        results += done
    return results


def sweep(script, cases, tmp_path_factory, name, workers=3):
    """Runs the cases of a sweep (a file whose main calls worker()) as a few worker interpreters, each
    in a directory of its own: the results by case."""
    workers = max(1, min(workers, os.cpu_count() or 2))
    results = run_workers(script, manifest_path(), cases, workers, lambda i: tmp_path_factory.mktemp(f"{name}{i}"))
    assert len(results) == len(cases)
    return {tuple(r["case"]): r for r in results}


def returned(result):
    """The JSON report a case returned, or None when it returned none."""
    if not result["outcome"].startswith("returned {"):
        return None
    return json.loads(result["outcome"][len("returned "):])


def reported(result):
    """(the case's JSON report, None) when it returned one, else (None, what went wrong)."""
    crashed = crash(result)
    if crashed:
        return None, crashed
    got = returned(result)
    return (got, None) if got is not None else (None, "no report")


def crash(result):
    """What ended a case badly: a sanitizer report, a signal or an exit status other than 0 (None
    when it ended as a case should)."""
    if SANITIZER.search(result["stderr"]):
        return "sanitizer report"
    status = result["status"]
    if os.WIFSIGNALED(status):
        return f"killed by signal {os.WTERMSIG(status)}"
    if os.WEXITSTATUS(status) != 0:
        return f"exit status {os.WEXITSTATUS(status)}"
    return None


def manifest_path():
    """The generated manifest next to the built module."""
    import _pyvek

    return os.path.join(os.path.dirname(_pyvek.__file__), os.pardir, "_pyvek_generated", "_pyvek_manifest.json")


if __name__ == "__main__":
    worker(sys.argv[1], json.load(sys.stdin))
