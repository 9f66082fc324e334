"""Every setter, output-argument entry and refill of the module, with every proxy that was reachable
before the call used after it.

The test (module/test_stale_sweep.py) plans the cases from the module's manifest (plan()) and runs
this file as a few worker interpreters (record_sweep.worker: each case in a forked child, a case that
ends its child reported with its status and what it printed). One case:

    roots = the entry's record arguments, valid (record_sweep's builders; a method's self first)
    proxies = the roots, the views of their members and of the members of those, the views their
              borrowed methods hand out, the buffer pointers among them
    before = what each proxy reads: number members, the arrays its methods copy out, the elements
             a buffer pointer's length covers
    make the call; gc.collect(); allocate fillers holding SENTINEL
    use each proxy: read it through its class (a buffer pointer: through an entry that takes one,
             and its elements), then write through it (a refill of the same size, its numbers)
    the fillers read as they were made

Each proxy must read SENTINEL nowhere and either refer to a live record, reading its values from
before the call or what it reads through the same path from its root now, or raise ValueError
"stale reference ...". A case returns its report as JSON: the call's outcome, per proxy its path and
"old", "new" or "stale", and the problems found.
"""
import ctypes
import gc
import json
import math
import sys

import member_sweep
import record_sweep

SENTINEL = -12345
# The sentinel as the element types of buffers read it.
SENTINELS = {SENTINEL, float(SENTINEL), SENTINEL & 0xFFFF}

# Element types of the buffers read through their addresses, by descriptor.
ELEMENTS = {"_p_int": ctypes.c_int, "_p_float": ctypes.c_float, "_p_double": ctypes.c_double,
            "_p_unsigned_short": ctypes.c_ushort, "_p_long": ctypes.c_long}

# Arguments that the record sweep's values do not fit, by entry and parameter (Python source).
ARGS = {
    "AlignBrainByMSP": {"img": "volume()"},
    "BrainMRIPreProcessing": {"mri": "volume()", "mask": "None", "ref_mri": "None", "ref_mask": "None",
                              "msp_in": "None", "nbits": "8", "skip_n4": "True", "skip_median_filter": "True",
                              "skip_hist_matching": "True"},
}

# The refills' variants: an array of the same size (overwritten in place), larger and smaller.
REFILLS = ("same", "larger", "smaller")

# The calls of the entries marked frees= (Python source of the argument list, names as in
# namespace()): "releases" makes the call release or reallocate every member the entry names,
# "keeps" one that leaves them where they are.
FREES = {
    "ResetRobotSegmentation": {"releases": "[robot()]"},
    # The error image is made anew for a segmentation of another domain, and written in place
    # otherwise.
    "RobotUpdateError": {"releases": "[robot(error=(4, 4))]", "keeps": "[robot(error=(6, 8))]"},
    "SetRefData": {"releases": "[with_files(labelled_set()), None, pyvek.VEK_REF_DATA_NULL]"},
    "SetSuperpixelIGraphImplicitAdjacency": {"releases": "[superpixel_graph(), pyvek.Circular(1.0)]"},
    "SetSuperpixelIGraphFeatures": {
        "releases": "[superpixel_graph(), superpixel_features(), pyvek.WeightedL2NormPtr(), 0.5, 2.0]"},
    # The mean path cost makes the seeds' features anew; the root path cost does not touch them.
    "SuperpixelSegmentationByRISF": {
        "releases": "[superpixel_graph(segmented=True), risf_options(pyvek.VEK_ISF_ADD_MEAN_PATHCOST), image()]",
        "keeps": "[superpixel_graph(segmented=True), risf_options(pyvek.VEK_ISF_ADD_ROOT_PATHCOST), image()]"},
    # As many dimensions as features: the projection is the features, made without the engine.
    "DimReductionByTSNE": {"releases": "[projected(labelled_set()), 2, 1.0, 10]"},
    "SeedsSuperpixelBins": {"releases": "[pyvek.CreateLabeledSetFromCoord(np.array([9, 40], np.int32), "
                                        "np.array([1, 2], np.int32)), mimage(), image(), "
                                        "matrix(pyvek.DoubleMatrix, np.float64), "
                                        "pyvek.CreateIntArrayFromNumPy(np.array([1, 2, 3, 4, 5], np.int32))]"},
    # An anchor on a path's voxel splits it; one on no path changes nothing.
    "InsertAnchorAndSplitPaths": {"releases": "[anchors([(1, 1), (4, 1), (3, 3)]), [[11, 12, 13], [14, 24, 34], "
                                              "[33, 32]], image_of(np.zeros((6, 10))), 4, 2]",
                                  "keeps": "[anchors([(1, 1), (4, 1), (3, 3)]), [[11, 12, 13], [14, 24, 34], "
                                           "[33, 32]], image_of(np.zeros((6, 10))), 9, 5]"},
    # Markers 0 and 100000 span more values than the queue's 65536 buckets: it grows.
    "WaterGrayForest": {"releases": "[forest(), image_of(np.arange(48).reshape(6, 8) % 2 * 100000)]",
                        "keeps": "[forest(), image()]"},
    # The forward step from the top path cuts it at the foot of the bump; path 2 has none.
    "AddSecurityAnchors": {"releases": "security(0)", "keeps": "security(2)"},
}


def classes(manifest):
    return {c["name"]: c for c in manifest["classes"]}


def class_keys(manifest):
    return {f"_p_{c['record']}": c["name"] for c in manifest["classes"]}


def by_name(manifest):
    return {e["name"]: e for e in manifest["entries"]}


def method_name(manifest, entry):
    klass = class_keys(manifest)[entry["params"][0]["key"]]
    return klass, entry["name"][len(klass) + 1:]


def plan(manifest):
    """The cases [kind, entry, variant]: "setter" for every hand-written Set*/set* method (each record
    parameter that may be None also given None), "refill" for every other method that replaces what its
    record holds, "output" for every function with an output argument (each given a record), "member"
    for every member setter with a hook (a value that fits and one that does not), "frees" for every
    entry marked frees= (the variants of FREES)."""
    cases = []
    keys = class_keys(manifest)
    for e in manifest["entries"]:
        if e["kind"] == "method" and e.get("handwritten") and not e.get("overloaded"):
            _, method = method_name(manifest, e)
            if method.startswith(("Set", "set")):
                nullable = any(p["kind"] == "pointer" and not p["required"] for p in e["params"][1:])
                cases += [["setter", e["name"], v] for v in (("value", "none") if nullable else ("value",))]
            elif e["params"][0].get("replaces"):
                variants = REFILLS if method.startswith("From") else ("insert",)
                cases += [["refill", e["name"], v] for v in variants]
        elif e["kind"] == "function" and any(p["kind"] == "output" for p in e["params"]):
            cases.append(["output", e["name"], "given"])
        elif e["kind"] == "setter" and e.get("hook") and e["params"][1]["key"] in keys:
            cases += [["member", e["name"], v] for v in ("fits",) + (() if e["name"] in ALWAYS_FIT else ("misfits",))]
        if e.get("frees"):
            cases += [["frees", e["name"], v] for v in FREES.get(e["name"], {"releases": None})]
    return cases


# ---- Reading proxies ---------------------------------------------------------------------------

NUMBERS = set(record_sweep.SCALARS) | {"bytes"}


def is_proxy(obj):
    return hasattr(obj, "this") and not hasattr(obj, "own")


def plain(value):
    """A value as comparable data: arrays as lists, proxies left out (they are proxies of their own)."""
    import numpy as np

    if isinstance(value, np.ndarray):
        return plain(value.tolist())
    if isinstance(value, np.generic):
        return plain(value.item())
    if isinstance(value, dict):
        return [[plain(k), plain(v)] for k, v in sorted(value.items(), key=lambda kv: repr(kv[0]))]
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if value is None or isinstance(value, (int, float, str, bool)):
        return value
    return "<proxy>"


def sentinel_in(value):
    if isinstance(value, list):
        return any(sentinel_in(v) for v in value)
    return not isinstance(value, bool) and isinstance(value, (int, float)) and value in SENTINELS


class Reader:
    def __init__(self, manifest):
        self.manifest = manifest
        self.classes = classes(manifest)
        self.entries = by_name(manifest)
        self.setters = member_setters(manifest)
        self.methods = {}
        for e in manifest["entries"]:
            if e["kind"] == "method" and e.get("handwritten") and not e.get("overloaded"):
                klass, method = method_name(manifest, e)
                self.methods.setdefault(klass, []).append((method, e))

    def klass(self, obj):
        return self.classes.get(type(obj).__name__)

    def readers(self, klass):
        """Methods that read a record of the class and take nothing else: copies out, counts."""
        for method, e in self.methods.get(klass["name"], []):
            if e.get("min", e["nargs"]) == 1 and not e.get("borrowed") and \
                    (method.startswith(("As", "Get")) or method in ("__len__", "Sum")):
                yield method

    def views(self, obj):
        """(step, view) for every record, array or pointer member and every borrowed method of obj."""
        klass = self.klass(obj)
        for m in klass["members"] if klass else ():
            if m["kind"] in ("pointer", "embedded", "array") and m["ownership"] not in ("function", "copied"):
                yield m["name"], getattr(obj, m["name"])
        for method, e in self.methods.get(klass["name"], []) if klass else ():
            if e.get("borrowed") and e.get("min", e["nargs"]) == 1:
                try:
                    got = getattr(obj, method)()
                except RuntimeError:
                    continue
                for key, view in (sorted(got.items()) if isinstance(got, dict) else [(None, got)]):
                    yield (f"{method}()" if key is None else f"{method}()[{key}]"), view

    def length(self, parent, step):
        """The element count of the array the member `step` of parent points to, when known."""
        klass = self.klass(parent)
        if klass is None:
            return None
        getter = self.entries.get(f"{klass['name']}_{step}_get")
        if not getter or not getter.get("length"):
            return None
        return record_sweep.count_of(parent, getter["length"])

    def read(self, obj, key=None, count=None):
        """What obj reads: numbers and copies of a record, the elements of a buffer. int() first, which
        a stale object refuses."""
        if is_proxy(obj):
            int(obj.this)
            klass = self.klass(obj)
            out = {}
            for m in klass["members"] if klass else ():
                if m["kind"] in NUMBERS:
                    out[m["name"]] = plain(getattr(obj, m["name"]))
            for method in self.readers(klass) if klass else ():
                try:
                    out[method] = plain(getattr(obj, method)())
                except RuntimeError as exc:  # the module's own check of what the record holds
                    out[method] = f"RuntimeError: {exc}"
            return out
        address = int(obj)
        kind = ELEMENTS.get(key)
        if kind is None or count is None or address == 0:
            return {}
        return {"elements": plain(list((kind * min(count, 4096)).from_address(address)))}


# ---- A case ------------------------------------------------------------------------------------

def namespace(manifest):
    ns = member_sweep.namespace(manifest)
    np, pyvek = ns["np"], ns["pyvek"]
    ns["volume"] = lambda: pyvek.CreateImageFromNumPy(np.zeros((4, 8, 8), np.int32), True)
    image, made_robot = ns["image"], ns["robot"]

    def image_of(values=None):
        return image() if values is None else pyvek.CreateImageFromNumPy(np.asarray(values, np.int32), False)

    def robot(error=None):
        bot = made_robot()
        if error is not None:
            bot.setSegm(image())
            bot.setError(image_of(np.ones(error)))
        return bot

    def forest():
        return pyvek.CreateImageForest(ns["keep"](image()), ns["keep"](pyvek.Circular(1.5)))

    def with_files(Z):
        Z.SetRefData([[f"f{i}"] for i in range(Z.nsamples)])
        return Z

    def projected(Z):
        P = pyvek.DoubleMatrix()
        P.FromNumPy(np.ones((Z.nsamples, 2)))
        Z.projection = P
        return Z

    def superpixel_graph(segmented=False):
        labels = np.arange(48).reshape(6, 8) // 4 + 1  # 12 regions of 4 pixels
        g = pyvek.InitSuperpixelIGraph(image_of(labels))
        pyvek.SetSuperpixelIGraphImplicitAdjacency(g, pyvek.Circular(1.5))
        pyvek.SetSuperpixelIGraphFeatures(g, superpixel_features(), pyvek.WeightedL2NormPtr(), 0.5, 2.0)
        if segmented:
            pyvek.SuperpixelSegmentationByRISF(g, risf_options(pyvek.VEK_ISF_ADD_MEAN_PATHCOST), image())
        return g

    def superpixel_features():
        return pyvek.ComputeSuperpixelFeaturesByGeometricCenter(image_of(np.arange(48).reshape(6, 8) // 4 + 1))

    def risf_options(cost):
        return pyvek.InitISFOptions(3, 2, 0, 0.0, pyvek.VEK_ISF_GRID_SAMPLING, cost, pyvek.VEK_ISF_MEDOID_SEEDRECOMP)

    def anchors(points):
        return pyvek.CreateVoxelArrayFromNumPy(np.array([[x, y, 0] for x, y in points], np.int32).reshape(-1, 3))

    def security(index):
        # A rectangle, and the same rectangle with a bump on its top edge; the paths of both contours
        # cut at the corners.
        from scipy import ndimage

        source = np.zeros((48, 48), np.int32)
        source[14:40, 6:42] = 1
        target = source.copy()
        target[4:14, 16:32] = 1
        corners = [(6, 14), (41, 14), (41, 39), (6, 39)]

        def paths(obj):
            contour = obj & ~ndimage.binary_erosion(obj.astype(bool), border_value=0)
            walk = pyvek.GetPaths(anchors(corners[:1]), image_of(contour), image_of(obj))[0]
            cuts = [walk.index(x + y * 48) for x, y in corners]
            return contour, [walk[a:b] for a, b in zip(cuts, cuts[1:] + [len(walk)])]

        (sc, sp), (tc, tp) = paths(source), paths(target)
        return [image_of(source), image_of(target), image_of(sc), image_of(tc), index, sp, tp, anchors(corners),
                anchors(corners)]

    ns.update(image_of=image_of, robot=robot, forest=forest, with_files=with_files, projected=projected, superpixel_graph=superpixel_graph,
              superpixel_features=superpixel_features, risf_options=risf_options, anchors=anchors,
              security=security)
    return ns


def argument(ns, manifest, made, entry, p):
    override = ARGS.get(entry["name"], {}).get(p["name"])
    if override is not None:
        return eval(override, ns)
    if p["kind"] == "output":
        return record_sweep.value_of(ns, manifest, made, entry, dict(p, kind="pointer"))
    return record_sweep.value_of(ns, manifest, made, entry, p)


def refill_input(np, current, variant, as_list):
    a = np.asarray(current)
    if variant == "same":
        out = (a + 1).astype(a.dtype)
    elif variant == "larger":
        out = np.concatenate([a, (a + 2).astype(a.dtype)], axis=0)
    else:
        out = np.ascontiguousarray(a[: max(1, a.shape[0] // 2)])
    return out.tolist() if as_list else out


# What a member setter's hook refuses a value that does not fit with, where it is not the
# module's own RuntimeError: an image graph's index that disagrees with its nodes, a multiband
# image's matrix of another shape, a forest's path-value map of another domain (its vetting).
MISFITS = {"IGraph_index_set": ValueError, "MImage_data_set": ValueError, "ImageForest_pathval_set": ValueError}
# Member setters whose hook takes every value: a dynamic set's member list (its end and size follow).
ALWAYS_FIT = {"DynamicSet_begin_set"}


def call_args(ns, manifest, made, case):
    """The entry's arguments for the case, and the call's expected failure (None: it returns)."""
    kind, name, variant = case
    entry = by_name(manifest)[name]
    np = ns["np"]
    if kind == "member":
        record = member_sweep.record_of(ns, manifest, made, entry["params"][0]["key"])
        value = member_sweep.record_of(ns, manifest, made, entry["params"][1]["key"])
        if name == "IGraph_index_set":
            # The graph's own index, or one that maps voxel 0 past the nodes.
            index = record.index.AsNumPy()
            if variant == "misfits":
                index.flat[0] = record.nnodes
            value.FromNumPy(index)
        elif name == "MImage_data_set":
            # A row of m bands per voxel, or one row too many.
            value.FromNumPy(np.ones((record.n + (variant == "misfits"), record.m), np.float32))
        elif name == "ImageForest_pathval_set":
            # A map of the forest's domain, or of one row more.
            value.FromNumPy(np.ones((record.img.ysize + (variant == "misfits"), record.img.xsize), np.int32))
        elif name in ALWAYS_FIT:
            pass
        else:
            # A matrix of a row per sample (and nfeats columns for the features), or one row too many.
            rows = record.nsamples + (variant == "misfits")
            cols = record.nfeats if entry["params"][1]["name"] == "data" else 2
            value.FromNumPy(np.ones((rows, cols), value.AsNumPy().dtype))
        return [record, value], (MISFITS.get(name, RuntimeError) if variant == "misfits" else None)
    if kind == "frees":
        return eval(FREES[name][variant], ns), None
    args = []
    for i, p in enumerate(entry["params"]):
        if kind != "output" and i == 0:
            args.append(member_sweep.record_of(ns, manifest, made, p["key"]))
        elif variant == "none" and p["kind"] == "pointer" and not p["required"]:
            args.append(None)
        elif kind == "refill" and p["kind"] == "object":
            reader = args[0].AsNumPy if hasattr(args[0], "AsNumPy") else None
            if variant == "insert":
                args.append([1, 1, 0])
            else:
                current = reader() if reader else args[0].AsList()
                args.append(refill_input(np, current, variant, entry["name"].endswith("FromList")))
        else:
            args.append(argument(ns, manifest, made, entry, p))
    return args, None


def walk(roots, path):
    """The object that path reaches from its root now (None when a step refuses or is None)."""
    obj = roots[path[0]]
    for step in path[1:]:
        if obj is None:
            return None
        name, _, key = step.partition("()")
        obj = getattr(obj, name)() if step.endswith(")") or key else getattr(obj, name)
        if key:
            obj = obj.get(int(key.strip("[]"))) if obj is not None else None
    return obj


def run_case(manifest, made, case):
    kind, name, variant = case
    ns = namespace(manifest)
    np, pyvek, _pyvek = ns["np"], ns["pyvek"], ns["_pyvek"]
    reader = Reader(manifest)
    entry = by_name(manifest)[name]
    args, fails = call_args(ns, manifest, made, case)
    names = [p["name"] for p in entry["params"]]
    given = [(n, a) for n, a in zip(names, args) if a is not None and (is_proxy(a) or hasattr(a, "own"))]
    roots = [a for _, a in given]

    # Every proxy reachable from the roots, parents first, with how it was reached.
    proxies = []

    def visit(path, obj, key, count, depth):
        proxies.append({"path": path, "obj": obj, "key": key, "count": count})
        if depth == 0 or not is_proxy(obj):
            return
        klass = reader.klass(obj)
        members = {m["name"]: m for m in klass["members"]} if klass else {}
        for step, view in reader.views(obj):
            if view is not None:
                m = members.get(step)
                visit(path + [step], view, m and m["key"], m and reader.length(obj, step), depth - 1)

    for i, root in enumerate(roots):
        visit([i], root, None, None, 2)
    for p in proxies:
        p["before"] = reader.read(p["obj"], p["key"], p["count"])
        p["address"] = int(p["obj"].this) if is_proxy(p["obj"]) else int(p["obj"])

    outcome = "returned"
    fn = getattr(_pyvek, name)
    try:
        fn(args[0]) if entry["style"] == "O" else fn(*args)
    except Exception as exc:  # noqa: BLE001  (reported; a refusal the case expects is an outcome)
        outcome = f"raised {type(exc).__name__}: {exc}"
        if fails is None or not isinstance(exc, fails):
            raise
    del fn
    gc.collect()
    fillers = make_fillers(ns, reader, proxies)
    filled = [reader.read(f) for f in fillers]

    report = {"outcome": outcome, "roots": [n for n, _ in given], "proxies": [], "problems": [],
              "addresses": [p["address"] for p in proxies]}
    problem = report["problems"].append
    # Reads first, all of them, then the writes: a write through one proxy changes what another one
    # of the same record reads.
    for p in proxies:
        shown = "/".join(str(s) for s in p["path"])
        try:
            after = reader.read(p["obj"], p["key"], p["count"])
        except ValueError as exc:
            if not str(exc).startswith("stale reference"):
                problem(f"{shown}: ValueError that is no stale reference: {exc}")
            p["state"] = "stale"
            report["proxies"].append([p["path"], "stale"])
            continue
        if sentinel_in(list(after.values())):
            problem(f"{shown}: reads the fillers' sentinel: {after}")
        # What the path from the root reads now: the record the proxy referred to, or another one
        # that took its place.
        try:
            now = walk(roots, p["path"])
            count = p["count"] and len(p["path"]) > 1 and reader.length(walk(roots, p["path"][:-1]), p["path"][-1])
            current = reader.read(now, p["key"], count or None) if now is not None else None
        except ValueError:
            current = None
        if after == p["before"]:
            # "kept": it keeps reading its record while its path leads elsewhere (a record let go of).
            p["state"] = "old" if current == after else "kept"
        else:
            p["state"] = "new" if after == current else "changed"
            if p["state"] == "changed":
                problem(f"{shown}: reads neither its old values nor what its path reads now: "
                        f"{p['before']} -> {after}")
        report["proxies"].append([p["path"], p["state"]])
    for p in proxies:
        if p["state"] != "stale":
            write(ns, reader, p, problem)
    for f, before in zip(fillers, filled):
        if reader.read(f) != before:
            problem(f"a filler {type(f).__name__} changed")
    return json.dumps(report)


def write(ns, reader, p, problem):
    """Writes through a live proxy what it holds, changed where the write can be read back."""
    np, pyvek = ns["np"], ns["pyvek"]
    obj, shown = p["obj"], "/".join(str(s) for s in p["path"])
    if is_proxy(obj):
        klass = reader.klass(obj)
        methods = dict(reader.methods.get(klass["name"], [])) if klass else {}
        if "FromNumPy" in methods and "AsNumPy" in methods and methods["AsNumPy"].get("min", 1) == 1:
            a = obj.AsNumPy()
            if a.size and a.ndim >= 1 and not (type(obj).__name__ == "Image" and a.ndim == 3):
                b = (a + 1).astype(a.dtype)
                try:
                    obj.FromNumPy(b)
                except ValueError as exc:
                    # An image graph's index image takes only values that map the graph's nodes.
                    if "nodes and index disagreeing" not in str(exc):
                        raise
                    b = a
                    obj.FromNumPy(b)
                if not np.array_equal(obj.AsNumPy(), b, equal_nan=a.dtype.kind == "f"):
                    problem(f"{shown}: a refill of the same size does not read back")
        for m in klass["members"] if klass else ():
            if m["kind"] in NUMBERS and m["kind"] not in ("bytes", "text", "char"):
                setattr(obj, m["name"], getattr(obj, m["name"]))
        return
    # A buffer: an entry that writes an int through it, one that reads floats through it, or a
    # member setter that takes its type (which resolves it).
    if p["key"] == "_p_int" and p["count"]:
        try:
            pyvek.MaxAdjShifts(pyvek.Circular(1.0), obj, obj, obj)
        except ValueError as exc:
            # The values of an image graph's index are written only where they keep mapping its nodes,
            # and the offsets a record's values are found by (an image's tby) never.
            if "points into member 'index' of an image graph" not in str(exc) and \
                    "points to the offsets its record's values are found by" not in str(exc):
                raise
            return
        if ctypes.c_int.from_address(int(obj)).value != 0:  # the last shift written, dz
            problem(f"{shown}: MaxAdjShifts does not write through it")
    elif p["key"] == "_p_float" and p["count"]:
        # Outside the image the feature matrix holds the fill values, one per band.
        m = min(p["count"], 3)
        out = pyvek.MImageToFeatureMatrix(pyvek.CreateMImageFromNumPy(np.ones((1, 1, m), np.float32)),
                                          pyvek.Circular(1.0), obj).AsNumPy().ravel().tolist()
        fill = list((ctypes.c_float * m).from_address(int(obj)))
        if sentinel_in(plain(out)) or not set(plain(fill)) <= set(plain(out)) <= set(plain(fill)) | {1.0}:
            problem(f"{shown}: MImageToFeatureMatrix reads {out} through it, fill {fill}")
    elif p["key"] in reader.setters:
        # Any member setter of its type resolves it; a view is refused when the member takes over.
        klass, member = reader.setters[p["key"]]
        try:
            setattr(getattr(pyvek, klass)(), member, obj)
        except ValueError as exc:
            if "takes its value over" not in str(exc):
                problem(f"{shown}: {exc}")


def member_setters(manifest):
    """A class and member per pointer type that some class's member holds (the first one listed)."""
    out = {}
    for c in manifest["classes"]:
        for m in c["members"]:
            if m["kind"] == "pointer" and m["ownership"] in ("owned", "shared"):
                out.setdefault(m["key"], (c["name"], m["name"]))
    return out


def make_fillers(ns, reader, proxies):
    """Records like those the proxies refer to, holding the sentinel where a record holds values."""
    np, pyvek = ns["np"], ns["pyvek"]
    shapes = {}
    for p in proxies:
        obj = p["obj"]
        if is_proxy(obj) and hasattr(obj, "AsNumPy") and "AsNumPy" in p["before"]:
            a = np.asarray(p["before"]["AsNumPy"])
            if a.size and a.dtype != object:
                shapes.setdefault(type(obj).__name__, set()).add(a.shape)
        if p["count"]:
            shapes.setdefault(p["key"], set()).add((p["count"],))
    made = []
    for _ in range(20):
        for name, found in shapes.items():
            for shape in found:
                made += filler(np, pyvek, name, shape)
        made.append(pyvek.CreateSetFromList([SENTINEL] * 3))
        made.append(pyvek.CreateLabeledSetFromCoord(np.full(3, SENTINEL, np.int32), np.full(3, SENTINEL, np.int32)))
        made.append(pyvek.CreateVoxelArrayFromNumPy(np.full((3, 3), SENTINEL)))
    return made


def filler(np, pyvek, name, shape):
    full = lambda dtype: np.full(shape, SENTINEL, dtype)  # noqa: E731
    if name == "Image" and len(shape) in (2, 3) and (len(shape) == 2 or shape[-1] != 3):
        return [pyvek.CreateImageFromNumPy(full(np.int32), len(shape) == 3)]
    if name in ("FImage", "Matrix", "DoubleMatrix", "IntMatrix", "Hist") and len(shape) in (1, 2):
        record = {"FImage": lambda: pyvek.ImageToFImage(pyvek.CreateImage(1, 1, 1)),
                  "Hist": lambda: pyvek.CreateHist(1)}.get(name, getattr(pyvek, name))()
        dtype = {"DoubleMatrix": np.float64, "IntMatrix": np.int32}.get(name, np.float32)
        record.FromNumPy(full(dtype))
        return [record]
    arrays = {"_p_int": ("CreateIntArrayFromNumPy", np.int32), "IntArray": ("CreateIntArrayFromNumPy", np.int32),
              "_p_float": ("CreateFloatArrayFromNumPy", np.float32),
              "FloatArray": ("CreateFloatArrayFromNumPy", np.float32),
              "_p_double": ("CreateDblArrayFromNumPy", np.float64), "DblArray": ("CreateDblArrayFromNumPy", np.float64)}
    if name in arrays and len(shape) == 1:
        make, dtype = arrays[name]
        return [getattr(pyvek, make)(full(dtype))]
    return []


if __name__ == "__main__":
    record_sweep.worker(sys.argv[1], json.load(sys.stdin), run_case)
